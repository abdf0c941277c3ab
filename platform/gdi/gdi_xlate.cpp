// GDI's colour translations: the palettes behind an XLATEOBJ and single-pixel translation.
#include <bit>
#include <vector>

#include "platform/gdi/gdi_internal.h"

namespace {

// Converts single pixel values from a source format to a destination format through an XLATEOBJ.
// Creation copies both palettes into a record, precomputes a table when the source is indexed, and
// enters the record in a live set under its XLATEOBJ address. Later calls find the record through
// that set, and deletion takes it out before freeing it. Where no flag settles the answer, a value
// is split into 8-bit red, green and blue by the source format and rebuilt in the destination's.
struct Xlate {
  XLATEOBJ xo{};  // what the driver sees
  ULONG type = 0;  // the source palette's kind
  std::vector<ULONG> source;  // indexed entries or the three bit-field masks
  ULONG dst_type = PAL_BGR;
  std::vector<ULONG> dest;    // indexed entries or the three bit-field masks
  std::vector<ULONG> table;   // pulXlate: each source index in the destination's format
  // Used on the XO_TRIVIAL path alone, where no palette is consulted; all ones keep every bit.
  ULONG dst_mask = 0xFFFFFFFF;  // the destination's depth
};

constexpr ULONG kBitFieldMasks = 3;
// Stands in for a pixel when there is no result; gdi::Translate turns it into kFail.
constexpr ULONG kNoTranslation = 0xFFFFFFFF;

gdi::LiveSet<Xlate>& Table() {
  static gdi::LiveSet<Xlate> t;
  return t;
}

// Our record behind a translation, null for one made elsewhere (only its public fields count).
Xlate* FromObject(XLATEOBJ* xlate) { return Table().Find(xlate); }

// The masked field widened to 8 bits.
ULONG Field(ULONG pixel, ULONG mask) {
  if (mask == 0) return 0;
  // Shift and bit count describe the field correctly only for a mask of adjacent bits. With 0xF800
  // they are 11 and 5, so a field value of 16 widens to 16 * 255 / 31 = 131.
  const int shift = std::countr_zero(mask);
  const int width = std::popcount(mask);
  const ULONG v = (pixel & mask) >> shift;
  if (width >= 8) return v >> (width - 8);
  return v * 255 / ((1u << width) - 1);
}

// An 8-bit channel scaled into the mask's field.
ULONG Pack(ULONG c, ULONG mask) {
  if (mask == 0) return 0;
  const int shift = std::countr_zero(mask);
  const int width = std::popcount(mask);
  // 64 bits keep both the shift and the product below from overflowing with a mask of up to 32
  // bits. Adding 127 rounds to nearest: 131 in a 5-bit field gives (131 * 31 + 127) / 255 = 16,
  // the value Field widened to 131.
  const uint64_t max = (uint64_t{1} << width) - 1;
  return static_cast<ULONG>((c * max + 127) / 255) << shift;
}

// Smallest squared distance over the three channels. The strict comparison lets the lowest index
// win a tie. The largest distance, 3 * 255 * 255 = 195075, lies below the starting best_d, so a
// palette with entries always yields a real match; ToDestination keeps empty ones out.
ULONG NearestIndex(const std::vector<ULONG>& pal, ULONG r, ULONG g, ULONG b) {
  ULONG best = 0, best_d = 0xFFFFFFFF;
  for (ULONG i = 0; i < pal.size(); ++i) {
    const int dr = int(pal[i] & 0xFF) - int(r), dg = int((pal[i] >> 8) & 0xFF) - int(g),
              db = int((pal[i] >> 16) & 0xFF) - int(b);
    const ULONG d = ULONG(dr * dr + dg * dg + db * db);
    if (d < best_d) best_d = d, best = i;
    // An exact match cannot be beaten, and a later duplicate would lose the tie anyway.
    if (d == 0) break;
  }
  return best;
}

// Channels arrive as 8-bit values. For r 0x11, g 0x22, b 0x33, PAL_RGB gives 0x332211 and the
// default branch, which serves PAL_BGR, gives 0x112233.
ULONG ToDestination(const Xlate* x, ULONG r, ULONG g, ULONG b) {
  switch (x->dst_type) {
    case PAL_RGB: return r | (g << 8) | (b << 16);
    case PAL_INDEXED: return x->dest.empty() ? kNoTranslation : NearestIndex(x->dest, r, g, b);
    case PAL_BITFIELDS:
      if (x->dest.size() != kBitFieldMasks) return kNoTranslation;
      return Pack(r, x->dest[0]) | Pack(g, x->dest[1]) | Pack(b, x->dest[2]);
    default: return (r << 16) | (g << 8) | b;
  }
}

ULONG DepthOf(ULONG dst_type, const std::vector<ULONG>& dest) {
  switch (dst_type) {
    // The entry count is rounded up to an index width of 1, 4, 8 or 16 bits: 17 entries already
    // give 0xFF.
    case PAL_INDEXED: return dest.size() <= 2 ? 0x1 : dest.size() <= 16 ? 0xF : dest.size() <= 256 ? 0xFF : 0xFFFF;
    case PAL_BITFIELDS: return dest.size() == kBitFieldMasks ? dest[0] | dest[1] | dest[2] : 0xFFFFFFFF;
    case PAL_RGB:
    case PAL_BGR: return 0xFFFFFF;
    default: return 0xFFFFFFFF;
  }
}

// By the source palette, ignoring the flags.
ULONG ByPalettes(const Xlate* x, ULONG colour) {
  ULONG r = 0, g = 0, b = 0;
  switch (x->type) {
    case PAL_INDEXED:
      // An index past the palette has no colour, so it fails instead of being clamped.
      if (colour >= x->source.size()) return kNoTranslation;
      r = x->source[colour] & 0xFF;
      g = (x->source[colour] >> 8) & 0xFF;
      b = (x->source[colour] >> 16) & 0xFF;
      break;
    case PAL_BITFIELDS:
      if (x->source.size() != kBitFieldMasks) return kNoTranslation;
      r = Field(colour, x->source[0]);
      g = Field(colour, x->source[1]);
      b = Field(colour, x->source[2]);
      break;
    case PAL_RGB:
      r = colour & 0xFF, g = (colour >> 8) & 0xFF, b = (colour >> 16) & 0xFF;
      break;
    case PAL_BGR:
      b = colour & 0xFF, g = (colour >> 8) & 0xFF, r = (colour >> 16) & 0xFF;
      break;
    default:
      return kNoTranslation;
  }
  return ToDestination(x, r, g, b);
}

}  // namespace

XLATEOBJ* RarivaGdiCreateXlateTo(FLONG flags, ULONG src_type, const ULONG* entries, ULONG count, ULONG dst_type,
                                 const ULONG* dst_entries, ULONG dst_count, BOOL report_type) {
  auto* x = new Xlate;
  x->xo.flXlate = flags;
  x->type = src_type;
  x->xo.iSrcType = report_type ? static_cast<USHORT>(src_type) : 0;
  x->xo.iDstType = static_cast<USHORT>(dst_type);
  // A null pointer leaves the list empty whatever count says; an indexed source then gets a null
  // pulXlate and cEntries 0.
  if (entries != nullptr) x->source.assign(entries, entries + count);
  x->dst_type = dst_type;
  if (dst_entries != nullptr) x->dest.assign(dst_entries, dst_entries + dst_count);
  // Has to follow the copy of dst_entries, because the mask is derived from their number or their
  // bits.
  x->dst_mask = DepthOf(dst_type, x->dest);
  if (src_type == PAL_INDEXED) {
    x->table.resize(x->source.size());
    // ByPalettes reads type, source, dst_type and dest, so all four must be filled in before this
    // loop.
    for (ULONG i = 0; i < x->table.size(); ++i) x->table[i] = ByPalettes(x, i);
    // Points into the record's own vector: resizing table after this would leave the driver with a
    // dangling pointer.
    x->xo.pulXlate = x->table.empty() ? nullptr : x->table.data();
  }
  x->xo.cEntries = src_type == PAL_INDEXED ? static_cast<ULONG>(x->table.size()) : 0;
  Table().Add(&x->xo, x);
  return &x->xo;
}

// Without destination entries, a PAL_INDEXED or PAL_BITFIELDS destination makes ToDestination
// answer kNoTranslation; PAL_RGB and PAL_BGR need none.
XLATEOBJ* RarivaGdiCreateXlate(FLONG flags, ULONG src_type, const ULONG* entries, ULONG count, ULONG dst_type,
                               BOOL report_type) {
  return RarivaGdiCreateXlateTo(flags, src_type, entries, count, dst_type, nullptr, 0, report_type);
}

void RarivaGdiDeleteXlate(XLATEOBJ* xlate) {
  delete Table().Remove(xlate);
}

// Copies at most count values and returns how many were written, not how many exist. A selector
// that does not fit the record's source or destination type gives 0, as does a translation without
// a record.
ULONG XLATEOBJ_cGetPalette(XLATEOBJ* xlate, ULONG which, ULONG count, ULONG* out) {
  const Xlate* x = xlate != nullptr ? FromObject(xlate) : nullptr;
  if (x == nullptr || out == nullptr) return 0;
  const std::vector<ULONG>* from = nullptr;
  if (which == XO_SRCPALETTE && x->type == PAL_INDEXED) from = &x->source;
  if (which == XO_SRCBITFIELDS && x->type == PAL_BITFIELDS && x->source.size() == kBitFieldMasks) from = &x->source;
  if (which == XO_DESTPALETTE && x->dst_type == PAL_INDEXED) from = &x->dest;
  if (which == XO_DESTBITFIELDS && x->dst_type == PAL_BITFIELDS && x->dest.size() == kBitFieldMasks) from = &x->dest;
  if (from == nullptr) return 0;
  ULONG n = 0;
  for (; n < count && n < from->size(); ++n) out[n] = (*from)[n];
  return n;
}

ULONG XLATEOBJ_iXlate(XLATEOBJ* xlate, ULONG colour) {
  if (xlate == nullptr) return kNoTranslation;
  const Xlate* x = FromObject(xlate);
  // XO_TRIVIAL is tested before XO_TABLE and wins when both are set. Without a record the depth is
  // unknown, so the value passes unmasked.
  if (xlate->flXlate & XO_TRIVIAL) return colour & (x != nullptr ? x->dst_mask : 0xFFFFFFFF);
  if (xlate->flXlate & XO_TABLE) {
    // This branch reads public fields only, so it also serves translations that have no record
    // here.
    if (xlate->pulXlate == nullptr || colour >= xlate->cEntries) return kNoTranslation;
    return xlate->pulXlate[colour];
  }
  return x != nullptr ? ByPalettes(x, colour) : kNoTranslation;
}

namespace gdi {

uint32_t Translate(XLATEOBJ* xlate, uint32_t v, uint32_t target_bpp) {
  if (TrivialXlate(xlate)) return v & DepthMask(target_bpp);
  const ULONG out = XLATEOBJ_iXlate(xlate, v);
  // Failure is tested before masking; cut down to a narrow target, the all-ones marker would look
  // like an ordinary pixel.
  return out == kNoTranslation ? kFail : out & DepthMask(target_bpp);
}

// Fills rgb with 8-bit red, green and blue in that order. It returns false, leaving rgb untouched,
// for a trivial translation, one without a record, or a value the source palette cannot resolve.
bool SourceRgb(XLATEOBJ* xlate, uint32_t v, uint32_t rgb[3]) {
  if (TrivialXlate(xlate)) return false;
  const Xlate* x = FromObject(xlate);
  if (x == nullptr) return false;
  switch (x->type) {
    case PAL_INDEXED:
      if (v >= x->source.size()) return false;
      rgb[0] = x->source[v] & 0xFF, rgb[1] = (x->source[v] >> 8) & 0xFF, rgb[2] = (x->source[v] >> 16) & 0xFF;
      return true;
    case PAL_BITFIELDS:
      if (x->source.size() != kBitFieldMasks) return false;
      rgb[0] = Field(v, x->source[0]), rgb[1] = Field(v, x->source[1]), rgb[2] = Field(v, x->source[2]);
      return true;
    case PAL_RGB: rgb[0] = v & 0xFF, rgb[1] = (v >> 8) & 0xFF, rgb[2] = (v >> 16) & 0xFF; return true;
    case PAL_BGR: rgb[0] = (v >> 16) & 0xFF, rgb[1] = (v >> 8) & 0xFF, rgb[2] = v & 0xFF; return true;
    default: return false;
  }
}

// The entries pointer is borrowed from the record and ends with RarivaGdiDeleteXlate. A
// translation without a record reports PAL_BGR and null entries.
ULONG DestinationType(XLATEOBJ* xlate, const std::vector<ULONG>** entries) {
  const Xlate* x = FromObject(xlate);
  *entries = x != nullptr && x->dst_type == PAL_INDEXED ? &x->dest : nullptr;
  return x != nullptr ? x->dst_type : PAL_BGR;
}

}  // namespace gdi
