// Converter selection: format codes to (S, F, D, swaps) and the dispatch tables.
#include "ostra/convert/pixconv-kernels.h"
#include "ostra/convert/pixconv-priv.h"

using namespace pixconv;

namespace {

// F at 8 x (source has no alpha) + 4 x (source not premultiplied)
//      + 2 x (destination has no alpha) + (destination not premultiplied).
constexpr uint8_t kAlphaModeTable[16] = {3, 7, 2, 6, 5, 3, 4, 2, 1, 1, 0, 0, 1, 1, 0, 0};

// D at destination model + 6 x source model.
constexpr uint8_t kConversionTable[kArrColourModelCount * kArrColourModelCount] = {
    10, 11, 6,  12, 13, 8,   //
    11, 10, 7,  13, 12, 9,   //
    2,  2,  0,  5,  5,  1,   //
    24, 25, 22, 26, 27, 20,  //
    25, 24, 23, 27, 26, 21,  //
    3,  3,  1,  4,  4,  0,   //
};

// Packed-to-byte slots without swaps for D 2 and 5, where the 1-bit expander
// replaces the table's kernel.
constexpr uint32_t kExpandGraySlot3 = pixconv_slot(0, 1, 0, 2, 0);
// Both slots have alpha mode 0 and no swap on either side. They differ only in conversion, 2
// against 5.
constexpr uint32_t kExpandGraySlot4 = pixconv_slot(0, 1, 0, 5, 0);
// Pins the slot numbering: a change to the layout of pixconv_slot that moves either slot stops the
// build here, instead of quietly putting the 1-bit expander on another conversion.
static_assert(kExpandGraySlot3 == 452 && kExpandGraySlot4 == 458);

// The three kernel families that fill the tables before any special kernel is placed.
enum class Generic { kFloat, kPacked, kInt };

// A pair is 4 x source class + destination class, so the division and remainder recover both.
// Float is tested before packed, which sends pair 3 (source 0, destination 3) to the float kernel.
// Pair 6 splits into 1 and 2 and gets the integer one.
constexpr Generic generic_of(uint32_t pair) {
  const uint32_t src = pair / 4, dst = pair % 4;
  if (src == 3 || dst == 3) return Generic::kFloat;
  if (src == 0 || dst == 0) return Generic::kPacked;
  return Generic::kInt;
}

// Calls fn once for each combination of the five slot parts. The pair is passed beside the slot
// because the generic kernel depends on nothing else.
template <class Fn>
constexpr void each_slot(Fn&& fn) {
  for (uint32_t ss = 0; ss < 2; ++ss)
    for (uint32_t pair = 0; pair < kArrDepthPairCount; ++pair)
      for (uint32_t f = 0; f < kArrAlphaModeCount; ++f)
        for (uint32_t d = 0; d < kArrConversionCount; ++d)
          for (uint32_t ds = 0; ds < 2; ++ds) fn(pixconv_slot(ss, pair, f, d, ds), pair);
}

// Generic kernel of each depth pair, then the specials in their slots.
template <class T>
constexpr std::array<T, kInterleavedSlots> make_colour_table(T fl, T pk, T in,
                                                             T PixconvSpecial::*special) {
  std::array<T, kInterleavedSlots> t{};
  // This pass covers every combination, so no reachable slot keeps the null pointer left by the
  // value initialisation above.
  each_slot([&](uint32_t slot, uint32_t pair) {
    const Generic g = generic_of(pair);
    t[slot] = g == Generic::kFloat ? fl : (g == Generic::kPacked ? pk : in);
  });
  // Must follow the generic pass, which would otherwise overwrite the specials. Each special takes
  // all four swap combinations of its pair, alpha mode and conversion, so its kernel is also
  // chosen for swapped data. If two entries share a key, the later one wins.
  for (const PixconvSpecial& s : kPixconvSpecials)
    for (uint32_t ss = 0; ss < 2; ++ss)
      for (uint32_t ds = 0; ds < 2; ++ds)
        t[pixconv_slot(ss, s.pair, s.alpha_mode, s.conversion, ds)] = s.*special;
  return t;
}

// Numbered as generic_of splits them: 1 is class 0 to 1, 6 is class 1 to 2, 9 is class 2 to 1.
constexpr uint32_t kPairPackedToByte = 1, kPairByteToWord = 6, kPairWordToByte = 9;

// Depth slots depend on pair and alpha mode alone, with no conversion or swap part.
template <class T>
constexpr std::array<T, kDepthSlots> make_depth(T fl, T pk, T in, T pk8, T w16, T n8) {
  std::array<T, kDepthSlots> t{};
  for (uint32_t pair = 0; pair < kArrDepthPairCount; ++pair)
    for (uint32_t f = 0; f < kArrAlphaModeCount; ++f) {
      T k = generic_of(pair) == Generic::kFloat    ? fl
            : generic_of(pair) == Generic::kPacked ? pk
                                                   : in;
      // Mode 0 means that neither side has alpha. The three dedicated kernels are used just there;
      // the same pairs in other modes keep their generic kernel.
      if (f == 0 && pair == kPairPackedToByte) k = pk8;
      if (f == 0 && pair == kPairByteToWord) k = w16;
      if (f == 0 && pair == kPairWordToByte) k = n8;
      t[pixconv_depth_slot(pair, f)] = k;
    }
  return t;
}

bool valid_code(int32_t code) { return code >= 0 && code < kArrDepthCodeCount; }
bool valid_model(int32_t model) { return model >= 0 && model < kArrColourModelCount; }
// Any value other than the native order counts as swapped, including one that names no known
// order.
uint32_t swap_flag(int32_t byte_order) { return byte_order != kArrNativeByteOrder ? 1u : 0u; }

// Writes a kind-0 record; returns its slot.
uint32_t fill_colour(ARR_PixelConverter* out, int32_t src_depth, int32_t dst_depth, uint32_t f,
                     uint32_t d, uint32_t src_swap, uint32_t dst_swap, const uint32_t* option,
                     const float* weights) {
  // Depth codes must be checked before this point, since the pair becomes part of a table index.
  const uint32_t pair = static_cast<uint32_t>(depth_pair(src_depth, dst_depth));
  const uint32_t slot = pixconv_slot(src_swap, pair, f, d, dst_swap);
  *out = ARR_PixelConverter{};
  out->kind = ARR_CONVERTER_COLOUR;
  out->src_depth = static_cast<uint32_t>(src_depth);
  out->dst_depth = static_cast<uint32_t>(dst_depth);
  out->alpha_mode = f;
  // The pointer is stored, not the data behind it, so the caller's option must outlive the use of
  // the record. The weights below are copied.
  out->option = option;
  for (int i = 0; i < 3; ++i) out->gray_weights[i] = weights[i];
  out->src_swap = src_swap;
  out->conversion = d;
  out->dst_swap = dst_swap;
  // Both pointers come from the same slot, so the plain and the chmap kernel belong to the same
  // conversion.
  out->convert_fn = pixconv_table_interleaved[slot];
  out->convert_chmap_fn = pixconv_table_chmap[slot];
  return slot;
}

}  // namespace

// Computed during compilation, so selection works even before dynamic initialisation has run.
constexpr std::array<ARR_PixelConvertFn, kInterleavedSlots> pixconv_table_interleaved =
    make_colour_table<ARR_PixelConvertFn>(pixconv_generic_float, pixconv_generic_packed,
                                          pixconv_generic_int, &PixconvSpecial::fn);
constexpr std::array<ARR_PixelConvertChmapFn, kInterleavedSlots> pixconv_table_chmap =
    make_colour_table<ARR_PixelConvertChmapFn>(
        pixconv_generic_float_chmap, pixconv_generic_packed_chmap, pixconv_generic_int_chmap,
        &PixconvSpecial::chmap_fn);
constexpr std::array<ARR_PixelDepthConvertFn, kDepthSlots> pixconv_depth_table =
    make_depth<ARR_PixelDepthConvertFn>(pixconv_depth_generic_float, pixconv_depth_generic_packed,
                                        pixconv_depth_generic_int, pixconv_depth_packed_to_8,
                                        pixconv_depth_8_to_16, pixconv_depth_16_to_8);
constexpr std::array<ARR_PixelDepthConvertChmapFn, kDepthSlots> pixconv_depth_table_chmap =
    make_depth<ARR_PixelDepthConvertChmapFn>(
        pixconv_depth_generic_float_chmap, pixconv_depth_generic_packed_chmap,
        pixconv_depth_generic_int_chmap, pixconv_depth_packed_to_8_chmap,
        pixconv_depth_8_to_16_chmap, pixconv_depth_16_to_8_chmap);

// Example: a source with alpha, not premultiplied, and a premultiplied destination with alpha give
// index 4, mode 5. Without source alpha the premultiplied flags have no effect: indices 8, 9, 12
// and 13 all give 1.
uint32_t ARR_alpha_mode_of(bool src_alpha, bool src_premultiplied, bool dst_alpha,
                           bool dst_premultiplied) {
  const uint32_t i =
      8u * !src_alpha + 4u * !src_premultiplied + 2u * !dst_alpha + 1u * !dst_premultiplied;
  return kAlphaModeTable[i];
}

// Does no range check; callers validate both models first. Source 0 and destination 2 read entry
// 2, which is 6.
uint32_t ARR_conversion_of(ARR_ColourModel src_model, ARR_ColourModel dst_model) {
  return kConversionTable[dst_model + kArrColourModelCount * src_model];
}

bool ARR_pixel_converter_select(ARR_ColourModel src_model, uint8_t src_alpha,
                                uint8_t src_premultiplied, ARR_DepthCode src_depth,
                                int32_t src_byte_order, ARR_ColourModel dst_model,
                                uint8_t dst_alpha, uint8_t dst_premultiplied,
                                ARR_DepthCode dst_depth, int32_t dst_byte_order,
                                const uint32_t* option, ARR_PixelConverter* out) {
  if (out == nullptr) return false;
  if (src_model == ARR_CM_ALPHA && dst_model == ARR_CM_ALPHA && src_alpha && dst_alpha) {
    // The alpha plane converts as a gray plane without alpha.
    src_model = dst_model = ARR_CM_GRAY;
    // With both flags zero the index is 10, 11, 14 or 15, so the mode is 0 whatever the
    // premultiplied flags say.
    src_alpha = dst_alpha = 0;
  }
  // Comes before the lookups, which index tables with these values. On this and the next failure
  // *out is left untouched.
  if (!valid_model(src_model) || !valid_model(dst_model) || !valid_code(src_depth) ||
      !valid_code(dst_depth))
    return false;
  const uint32_t f = ARR_alpha_mode_of(src_alpha, src_premultiplied, dst_alpha, dst_premultiplied);
  uint32_t d = ARR_conversion_of(src_model, dst_model);
  // May replace d according to the option, so the slot has to be computed afterwards.
  if (!refine_conversion(&d, option)) return false;
  const uint32_t slot = fill_colour(out, src_depth, dst_depth, f, d, swap_flag(src_byte_order),
                                    swap_flag(dst_byte_order), option, kDefaultWeights);
  // Only convert_fn changes; convert_chmap_fn keeps the table's kernel.
  if (slot == kExpandGraySlot3 || slot == kExpandGraySlot4)
    out->convert_fn = pixconv_1_to_8_gray_expand;
  return true;
}

bool ARR_pixel_converter_select_gray_weights(uint8_t src_alpha, uint8_t src_premultiplied,
                                             ARR_DepthCode src_depth, int32_t src_byte_order,
                                             uint8_t dst_alpha, uint8_t dst_premultiplied,
                                             ARR_DepthCode dst_depth, int32_t dst_byte_order,
                                             const float* gray_weights, ARR_PixelConverter* out) {
  if (out == nullptr || gray_weights == nullptr || !valid_code(src_depth) || !valid_code(dst_depth))
    return false;
  // The value kConversionTable holds for source model 0 and destination model 2. It lies outside
  // 12 to 19, so the null option passed below is accepted by ARR_pixel_converter_is_valid.
  constexpr uint32_t kRgbToGray = 6;
  const uint32_t f = ARR_alpha_mode_of(src_alpha, src_premultiplied, dst_alpha, dst_premultiplied);
  fill_colour(out, src_depth, dst_depth, f, kRgbToGray, swap_flag(src_byte_order),
              swap_flag(dst_byte_order), nullptr, gray_weights);
  return true;
}

bool ARR_pixel_converter_select_depth(uint32_t channels, uint8_t src_alpha,
                                      uint8_t src_premultiplied, ARR_DepthCode src_depth,
                                      uint8_t dst_alpha, uint8_t dst_premultiplied,
                                      ARR_DepthCode dst_depth, ARR_PixelConverter* out) {
  if (out == nullptr || !valid_code(src_depth) || !valid_code(dst_depth)) return false;
  const uint32_t f = ARR_alpha_mode_of(src_alpha, src_premultiplied, dst_alpha, dst_premultiplied);
  const uint32_t slot =
      pixconv_depth_slot(static_cast<uint32_t>(depth_pair(src_depth, dst_depth)), f);
  *out = ARR_PixelConverter{};
  out->kind = ARR_CONVERTER_DEPTH;
  out->src_depth = static_cast<uint32_t>(src_depth);
  out->dst_depth = static_cast<uint32_t>(dst_depth);
  out->alpha_mode = f;
  // Stored as given; ARR_pixel_converter_is_valid judges its range.
  out->channel_count = channels;
  out->depth_fn = pixconv_depth_table[slot];
  out->depth_chmap_fn = pixconv_depth_table_chmap[slot];
  return true;
}

// Checks a record's fields before use. Any kind other than colour is held to the depth rules.
bool ARR_pixel_converter_is_valid(const ARR_PixelConverter* conv) {
  if (conv == nullptr || conv->alpha_mode >= kArrAlphaModeCount) return false;
  if (conv->src_depth >= static_cast<uint32_t>(kArrDepthCodeCount) ||
      conv->dst_depth >= static_cast<uint32_t>(kArrDepthCodeCount))
    return false;
  if (conv->kind == ARR_CONVERTER_COLOUR) {
    if (conv->src_swap >= 2 || conv->dst_swap >= 2 || conv->conversion >= kArrConversionCount)
      return false;
    if (conv->convert_fn == nullptr || conv->convert_chmap_fn == nullptr) return false;
    // Conversions 12 to 19 require an option; the others pass without one.
    if (conv->conversion >= 12 && conv->conversion <= 19 && conv->option == nullptr) return false;
    return true;
  }
  const bool sa = src_has_alpha(conv->alpha_mode), da = dst_has_alpha(conv->alpha_mode);
  const uint32_t n = conv->channel_count;
  // Counts 1 to 8 suit every alpha mode, 0 needs alpha on both sides, and 9 needs it on neither.
  const bool count_ok = (n >= 1 && n <= 8) || (n == 0 && sa && da) || (n == 9 && !sa && !da);
  return count_ok && conv->depth_fn != nullptr && conv->depth_chmap_fn != nullptr;
}
