// Bitmap fills (finalise, set-up, codes, band marking), the fill-format code, the
// flat-colour classes and the element store's hash lookup.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "ostra/arr/ac/acdi/acdi.h"
#include "ostra/arr/ar/arcm/arcm.h"
#include "ostra/arr/ar/arfs/arfs-priv.h"
#include "ostra/arr/ar/arif/arif.h"
#include "ostra/arr/ar/arut/ar-matrix.h"

namespace {

constexpr const char* kSourceFile = "ostra/arr/ar/arfs/arfs-bitmap-builder-driver";
constexpr uint32_t kLocNoFill = 1064401132;
constexpr uint32_t kLocNoImageStore = 1064401133;
// Serialisation versions below this value and those from it upwards get different codes in
// arfs_image_format_code for the same key.
constexpr uint32_t kVersionSplit = 200;
constexpr uint32_t kMaskFormatBits = 8;
constexpr uint16_t kFull16 = 65535;

struct KeyCode {
  uint32_t key;
  uint32_t code;
};
// Keys use the packing built in arfs_image_format_code. For example 0x1950303 is a three-channel,
// 8-bit additive image without alpha going to a three-channel, 8-bit additive fill with alpha, and
// gives code 16. A key that is absent here goes on to the switch and then to the computed rows.
constexpr KeyCode kExactKeys[] = {
    {0x1910303, 14}, {0x1930300, 2},  {0x1930301, 7},  {0x1930303, 15}, {0x1930400, 18},
    {0x1950101, 0},  {0x1950301, 8},  {0x1950303, 16}, {0x1970101, 1},  {0x1970300, 3},
    {0x1970301, 9},  {0x1970303, 17}, {0x1970400, 19}, {0x1110301, 59}, {0x1150301, 59},
    {0x110401, 22},  {0x110404, 28},  {0x130401, 23},  {0x130404, 29},  {0x150401, 24},
    {0x150404, 30},  {0x170401, 25},  {0x170404, 31},
};

// Declared ahead because arfs_bitmap_fill_setup uses it before its definition further down.
uint32_t composite_code(const AR_Store* ar, uint8_t flags, uint8_t mask, const ARR_PixelFormat& p);

// Used on the failure paths of finalising, once the writers have been begun. A null array is
// accepted and does nothing.
void flush(ACDI_WriteHandle* writers, uint8_t n) {
  if (writers) ACDI_flattened_image_flush(writers, n);
}

void raise_no_fill(GER_Inst* err) {
  arfs_raise(err, kLocNoFill, kAseuOutOfMemory, "ARFS - Could not allocate enough memory for a bitmap fill.",
             "arfs_flattened_bitmap_fill_finalise", kSourceFile);
}

// Step 4 of finalising: the record as a finished flattened fill shows it.
void make_fill(ARFS_Inst* s, ARFS_BitmapFill* f, uint32_t image_id, const ACDI_ImageInfo& info,
               const ARR_PixelFormat* format, const double* transform, uint8_t mask) {
  // This must come first: it zeroes the record behind the common head, so anything assigned
  // earlier to those fields would be lost.
  arfs_bitmap_fill_init(f, transform);
  f->abf_Flags1 |= kArfsBmpCreated;
  f->abf_ImageId = image_id;
  f->abf_NoMargin = 1;
  f->abf_One = 1;
  ++s->afs_Finalised;
  f->abf_Reserved = 0;
  f->abf_MaskFlag = mask;
  f->abf_MaxSample = format->csi_BitDepth == 8 ? 255 : 65535;
  // Three tiles across at 32 bits per pixel give 3 * 32 * 8 = 768. The tile count is widened to 32
  // bits before the multiplication.
  f->abf_TiledRowBytes = uint32_t{info.aii_TilesAcross} * info.aii_BitsPerPixel * 8;
  f->abf_Strips[0] = f->abf_Strips[1] = kAcdiNoImage;
  f->abf_ArimMarks = 0;
  f->abf_ArimInUse = 0;
  // The composite code worked out in here depends on abf_Flags1 and abf_MaskFlag, so both have to
  // be set by now. It also fills in abf_BitsPerPixel, which the next step reads.
  arfs_bitmap_fill_setup(s, f, image_id, &info, format);
  // A running maximum over raw images; compressed ones leave it as it is.
  if (info.aii_Kind != kAcdiKindCompressed) {
    s->afs_MaxRawBitsPerPixel = std::max(s->afs_MaxRawBitsPerPixel, f->abf_BitsPerPixel);
  }
}

// Scales a value of the given depth to 16 bits by repeating its bit pattern, so full scale maps to
// full scale. With 8 bits, 0xAB becomes 0xAB00 and then 0xABAB; with 4 bits, 0xA grows through
// 0xAA00 to 0xAAAA. Deeper values lose their low bits instead. The depth must be at least 1,
// because the loop doubles its step from it.
uint16_t to16(uint32_t d, uint32_t bits) {
  if (bits >= 16) return static_cast<uint16_t>(d >> (bits - 16));
  d <<= 16 - bits;
  for (uint32_t b = bits; b < 16; b *= 2) d |= d >> b;
  return static_cast<uint16_t>(d);
}

// Colour channel k (1..4) of a 16-bit integer colour, as a signed value.
int32_t ch(const ARR_ColourValue& c, int k) { return c.cv_Values[k]; }

}  // namespace

// ---- bitmap fills ----

void arfs_bitmap_fill_init(ARFS_BitmapFill* f, const double* m) {
  // Only the part behind the common head is cleared, so the pool id, serial id and other head
  // fields set at allocation survive. This relies on the head being the first member.
  std::memset(reinterpret_cast<uint8_t*>(f) + sizeof(ARFS_Fill), 0, sizeof *f - sizeof(ARFS_Fill));
  f->abf_Head.afl_Kind = ARFS_FK_BITMAP;
  for (int i = 0; i < 6; ++i) f->abf_Transform[i] = static_cast<float>(m[i]);
  // The determinant and the inverse are computed in double and narrowed to float only when stored,
  // which keeps rounding small.
  const double det = m[0] * m[3] - m[1] * m[2];
  if (det == 0) {
    // A singular matrix has no inverse, so the forward matrix is stored in its place. Readers of
    // abf_Inverse cannot tell the two cases apart from that field alone.
    for (int i = 0; i < 6; ++i) f->abf_Inverse[i] = static_cast<float>(m[i]);
  } else {
    // For the matrix 2, 0, 0, 4, 10, 20 the determinant is 8, the inverse scales are 4/8 = 0.5 and
    // 2/8 = 0.25, and both translations come out as -5.
    const double ia = m[3] / det, ib = -m[1] / det, ic = -m[2] / det, id = m[0] / det;
    f->abf_Inverse[0] = static_cast<float>(ia);
    f->abf_Inverse[1] = static_cast<float>(ib);
    f->abf_Inverse[2] = static_cast<float>(ic);
    f->abf_Inverse[3] = static_cast<float>(id);
    // The inverse's own translation, so that the stored record is the true inverse.
    f->abf_Inverse[4] = static_cast<float>(-(ia * m[4] + ic * m[5]));
    f->abf_Inverse[5] = static_cast<float>(-(ib * m[4] + id * m[5]));
  }
  // The "none" markers are written explicitly, after the clearing above, because later code
  // compares these ids with them before using an image or a converter.
  f->abf_Strips[0] = f->abf_Strips[1] = kAcdiNoImage;
  f->abf_ImageId = kAcdiNoImage;
  f->abf_ConverterId = kArfsNoFill;
}

// Copies the image's layout into the record and derives both codes from it. fill_format describes
// the destination, while abf_Format receives the image's own format. The caller must have set
// abf_Flags1 and abf_MaskFlag beforehand.
void arfs_bitmap_fill_setup(ARFS_Inst* store, ARFS_BitmapFill* f, uint32_t image_id,
                            const ACDI_ImageInfo* info, const ARR_PixelFormat* fill_format) {
  f->abf_ImageId = image_id;
  f->abf_Format = info->aii_Format;
  f->abf_BitsPerPixel = static_cast<uint8_t>(info->aii_BitsPerPixel & 0xFF);
  f->abf_Word = 0;
  f->abf_Zero = 0;
  const ARR_PixelFormat& im = info->aii_Format;
  const uint32_t samples = im.csi_NumNonalphaChans + (im.csi_HasAlpha ? 1 : 0);
  // An image of 32 bits per pixel with three colour channels and alpha has 4 samples of 8 bits. An
  // image without samples yields 0 rather than a division by zero.
  f->abf_ImageBitsPerSample = static_cast<uint8_t>(samples ? info->aii_BitsPerPixel / samples : 0);
  const AR_Store* ar = store->afs_ArStore;
  arfs_image_format_code(ar, &f->abf_ImageFormatCode, im.csi_NumNonalphaChans, im.csi_HasAlpha,
                         fill_format->csi_NumNonalphaChans, fill_format->csi_HasAlpha,
                         f->abf_ImageBitsPerSample, fill_format->csi_BitDepth,
                         im.csi_ColorSpaceType == GCM_CST_ADDITIVE,
                         fill_format->csi_ColorSpaceType == GCM_CST_ADDITIVE);
  // Alpha is recorded twice, as a bitmap flag and in the common head, so code that knows only the
  // head can still see that the fill is transparent.
  if (im.csi_HasAlpha) {
    f->abf_Flags2 |= kArfsBmpAlpha;
    f->abf_Head.afl_Transparent = 1;
  } else {
    f->abf_Head.afl_Transparent = 0;
  }
  f->abf_CompositeCode = composite_code(ar, f->abf_Flags1, f->abf_MaskFlag, *fill_format);
}

// Recomputes the code from the stored record. It uses abf_Format, the image's format, whereas
// set-up passes the fill's format, so the two can differ when the pixel widths differ.
uint32_t arfs_composite_code(const AR_Store* ar, const ARFS_BitmapFill* f) {
  return composite_code(ar, f->abf_Flags1, f->abf_MaskFlag, f->abf_Format);
}

namespace {

// Picks the code from the flag byte, a mask taking precedence over everything else. Only the flag
// values listed in the switch are matched exactly; the rest fall into ranges or the default 104.
uint32_t composite_code(const AR_Store* ar, uint8_t flags, uint8_t mask, const ARR_PixelFormat& p) {
  if (mask) return flags == 9 ? 10 : 11;
  // Bytes per pixel with the channel count rounded up to a multiple of four. Three colours at 8
  // bits give 4, four colours plus alpha give 8, and three colours at 16 bits also give 8, so the
  // tests for w >= 5 below mean "wider than four bytes".
  const uint32_t w = ((p.csi_NumNonalphaChans + 3 + (p.csi_HasAlpha ? 1 : 0)) & ~3u) *
                     (p.csi_BitDepth > 8 ? 2 : 1);
  // Without a store the version counts as 0, which selects the older alternatives below.
  const uint32_t v = ar ? ar->ars_SerFillmapVersion : 0;
  switch (flags) {
    case 1: return 4;
    case 2: return v != 0 ? 6 : 9;
    case 3:
    case 11: return 9;
    case 9:
    case 65:
    case 97: return w >= 5 && v != 0 ? 107 : 5;
    case 10:
    case 66: return w >= 5 && v != 0 ? 108 : 7;
    default: break;
  }
  const auto in = [flags](uint32_t lo, uint32_t hi) { return flags >= lo && flags <= hi; };
  // These ranges are the flag values with bit 2 set and bits 4 to 6 clear; bits 0, 1, 3 and 7 do
  // not matter.
  if (in(4, 7) || in(12, 15) || in(132, 135) || in(140, 143)) return 18;
  // Here bits 2 and 4 are both set and bits 5 to 7 are clear.
  if (in(20, 23) || in(28, 31)) return 20;
  return 104;
}

}  // namespace

// Gives the answer composite_code gives for a mask, but without looking at abf_MaskFlag, so the
// caller decides that the fill is to be treated as one.
uint32_t arfs_mask_composite_code(void*, const ARFS_BitmapFill* fill) {
  return fill->abf_Flags1 == 9 ? 10 : 11;
}

// Replaces the code chosen at set-up with one that also depends on which buffer is in use. Unlike
// composite_code, a mask gets 11 here even when its flags are 9.
void arfs_bitmap_fill_bind_code(ARFS_BitmapFill* f) {
  const uint8_t flags = f->abf_Flags1;
  uint32_t code;
  if (f->abf_MaskFlag) {
    code = 11;
  } else {
    // Both bits together must be tested before bit 2 alone, since the weaker test would also
    // accept them.
    const bool both = (flags & 0x14) == 0x14;
    if (f->abf_Flags2 & kArfsBmpSecondBuffer) {
      code = both ? 21 : (flags & 0x04) == 0 ? 17 : 19;
    } else if (both) {
      code = 20;
    } else if (flags & 0x04) {
      // Past this point bit 2 is clear. Flags 9 (bits 0 and 3) give 105 and flags 10 (bits 1 and
      // 3) give 106, but 11 has both low bits set and falls through to 9.
      code = 18;
    } else if ((flags & 3) != 3 && (flags & 9) == 9) {
      code = 105;
    } else if ((flags & 3) != 3 && (flags & 10) == 10) {
      code = 106;
    } else {
      code = 9;
    }
  }
  f->abf_CompositeCode = code;
  // Set last; the choice above worked on the flags as they stood on entry.
  f->abf_Flags1 |= kArfsBmpBound;
}

// Chooses the conversion code in three stages: exact keys first, then a few keys that depend on
// the version or on one-bit images, then a code computed from a base and a row. Combinations that
// fit none of them get 56.
void arfs_image_format_code(const AR_Store* ar, uint32_t* code, uint32_t image_channels,
                            uint8_t image_alpha, uint32_t fill_channels, uint8_t fill_alpha,
                            uint32_t image_bits, uint32_t fill_bits, uint8_t image_additive,
                            uint8_t fill_additive) {
  const uint32_t v = ar ? ar->ars_SerFillmapVersion : 0;
  // Layout: image channels in bits 0-7, fill channels in 8-15, fill alpha at 16, image alpha at
  // 17, image depth at 18-19, fill depth at 20-21, and the additive marks at 23 and 24. Depths of
  // 8 and 16 become 1 and 2, and anything below 8 becomes 0. An image without colour channels
  // counts as additive on both sides, so colour type cannot split its keys.
  const uint32_t key = (image_channels & 0xFF) | (fill_channels & 0xFF) << 8 | (fill_alpha ? 1u : 0) << 16 |
                       (image_alpha ? 1u : 0) << 17 | ((image_bits >> 3) & 3) << 18 |
                       ((fill_bits >> 3) & 3) << 20 |
                       (image_additive || image_channels == 0 ? 1u : 0) << 23 |
                       (fill_additive || image_channels == 0 ? 1u : 0) << 24;
  for (const KeyCode& k : kExactKeys) {
    if (k.key == key) {
      *code = k.code;
      return;
    }
  }
  switch (key) {
    case 0x1910101: *code = v < kVersionSplit ? 48 : 65; return;
    // Depths below 8 share one key, so one-bit images have to be told apart by the real depth.
    case 0x1910301: *code = image_bits == 1 && v >= kVersionSplit ? 58 : 6; return;
    case 0x910401:
    case 0x950401: *code = v < kVersionSplit ? 56 : 62; return;
    default: break;
  }
  // The computed rows cover only matching colour types and fills of 8 or 16 bits. An image without
  // colour channels matches either type.
  const bool same = image_channels == 0 || (image_additive != 0) == (fill_additive != 0);
  if (!same || (fill_bits != 8 && fill_bits != 16)) {
    *code = 56;
    return;
  }
  // Rows: image channels 0, 1, then equal to the fill's (the first that applies).
  const uint32_t base = fill_bits == 8 ? (fill_channels != 4 ? 44 : 32) : (fill_channels != 4 ? 50 : 38);
  uint32_t row;
  if (image_channels == 0) {
    row = 0;
  } else if (image_channels == 1) {
    row = 1;
  } else if (image_channels == fill_channels) {
    row = 2;
  } else {
    *code = 56;
    return;
  }
  *code = base + row + (fill_alpha ? 3 : 0);
}

// Begins the colour image, wraps it in a new fill, and does the same for a mask if one is wanted.
// Ids are returned through the pointers as the steps succeed. When a later step fails, writers
// that were already begun are flushed before false is returned.
bool arfs_flattened_bitmap_fill_finalise(AR_Store* ar, const ARR_PixelFormat* format,
                                         uint8_t lossless, uint32_t* fill_id, uint32_t* image_id,
                                         uint8_t n, uint8_t use_second_store,
                                         ACDI_WriteHandle* writers, uint32_t* mask_fill_id,
                                         uint32_t* mask_image_id, ACDI_WriteHandle* mask_writers,
                                         uint32_t width, uint32_t height, const double* transform,
                                         GER_Inst* err) {
  ARFS_Inst* s = ar->ars_FillStore;
  ACDI_Inst* images = s->afs_Images;
  if (!images) {
    arfs_raise(err, kLocNoImageStore, kAseuInvalidInput, "ARFS - The fill store has no image store.",
               "arfs_flattened_bitmap_fill_finalise", kSourceFile);
    return false;
  }
  if (!ACDI_flattened_image_begin(images, writers, n, format, width, height, lossless != 0,
                                  use_second_store != 0, err)) {
    return false;
  }
  *image_id = writers[0].awh_ImageId;
  // The image must have been begun before it can be queried, since the fill record is built from
  // its actual tile count and bit layout.
  ACDI_ImageInfo info{};
  ACDI_get_image_info(images, *image_id, &info);
  ARFS_BitmapFill* f = arfs_bitmap_fill_alloc(s, fill_id);
  if (!f) {
    raise_no_fill(err);
    flush(writers, n);
    return false;
  }
  make_fill(s, f, *image_id, info, format, transform, 0);
  // A null mask_fill_id means no mask is wanted; the other mask arguments are then not used.
  if (!mask_fill_id) return true;
  const ARR_PixelFormat mask_format{kMaskFormatBits, 0, 0, 1, GCM_CST_ADDITIVE};
  // The mask is requested as lossless whatever the caller chose for the colour image.
  if (!ACDI_flattened_image_begin(images, mask_writers, n, &mask_format, width, height, true,
                                  use_second_store != 0, err)) {
    // Only the colour writers are flushed, because beginning the mask image has just failed.
    flush(writers, n);
    return false;
  }
  *mask_image_id = mask_writers[0].awh_ImageId;
  ACDI_ImageInfo mask_info{};
  ACDI_get_image_info(images, *mask_image_id, &mask_info);
  ARFS_BitmapFill* m = arfs_bitmap_fill_alloc(s, mask_fill_id);
  if (!m) {
    raise_no_fill(err);
    flush(writers, n);
    flush(mask_writers, n);
    return false;
  }
  // The final 1 marks the record as a mask before set-up runs, which leads composite_code to its
  // mask branch.
  make_fill(s, m, *mask_image_id, mask_info, &mask_format, transform, 1);
  return true;
}

// Maps the band's rectangle back into image space for raw images and marks those it touches. The
// geometry decides only whether an image is marked: the marking call is the same as for
// whole-image fills and does not use the clipped rectangle.
void arfs_bitmap_fills_mark_bands(ARFS_Inst* store, ACDI_Inst* images, float x0, float y0,
                                  float x1, float y1, uint8_t band) {
  ASGS_Iter it;
  uint32_t id;
  for (void* e = ASGS_idx_iter_first(&store->afs_Tables[ARFS_FK_BITMAP], &it, __FILE__, __LINE__, &id); e;
       e = ASGS_idx_iter_next(&it, &id)) {
    auto* f = static_cast<ARFS_BitmapFill*>(e);
    if (f->abf_ImageId == kAcdiNoImage) continue;
    ACDI_ImageInfo info{};
    if (!ACDI_get_image_info(images, f->abf_ImageId, &info) || info.aii_Kind != kAcdiKindRaw) continue;
    // Such a fill needs the image in this band wherever the rectangle falls, so the transform is
    // not consulted.
    if (f->abf_Flags1 & kArfsBmpWholeImage) {
      acdi_image_mark_band(images, f->abf_ImageId, 0, kAcdiNoImage, band);
      continue;
    }
    const float* m = f->abf_Transform;
    // The inverse is worked out from abf_Transform because abf_Inverse holds the forward matrix
    // when there is no inverse. Those singular fills are skipped.
    const float det = m[0] * m[3] - m[1] * m[2];
    if (det == 0) continue;
    AR_MatrixF32 inv{m[3] / det, -m[1] / det, -m[2] / det, m[0] / det, 0, 0};
    inv.am_Tx = -(inv.am_A * m[4] + inv.am_C * m[5]);
    inv.am_Ty = -(inv.am_B * m[4] + inv.am_D * m[5]);
    const AR_RectF32 rect{x0, y0, x1, y1};
    AR_RectF32 r;
    AR_matrix_transform_bbox_f32(&r, &inv, &rect);
    // Clips to the extents in abf_Strips[2] and [3]. With a plain scale of 2, a band from y 40 to
    // 60 maps to 20 to 30; if the extent is 15, the bottom is clipped to 15, above the top at 20,
    // and the image is not marked.
    r.arc_X0 = std::max(r.arc_X0, 0.0f);
    r.arc_Y0 = std::max(r.arc_Y0, 0.0f);
    r.arc_X1 = std::min(r.arc_X1, static_cast<float>(f->abf_Strips[2]));
    r.arc_Y1 = std::min(r.arc_Y1, static_cast<float>(f->abf_Strips[3]));
    // The comparison includes equality, so a rectangle that merely touches the image's edge still
    // marks it.
    if (r.arc_X0 <= r.arc_X1 && r.arc_Y0 <= r.arc_Y1) {
      acdi_image_mark_band(images, f->abf_ImageId, 0, kAcdiNoImage, band);
    }
  }
  ASGS_iter_end(&it);
}

// A fill kind other than bitmap owns sixteen consecutive codes from its base: offsets 0-7 for the
// shallower depths and 8-15 for 16 bits, with alpha adding one to an even offset.
uint32_t arfs_fill_format_code(uint32_t kind, uint8_t channels, int32_t bits, uint8_t has_alpha) {
  if (kind == ARFS_FK_BITMAP) return 3;
  if (kind >= kArfsFillKinds) return 104;
  static constexpr uint32_t kBase[kArfsFillKinds] = {55, 71, 0, 39, 87, 114, 130};
  // Three channels at 16 bits with alpha give 3 + 256 + 512 = 771, hence offset 11; on a base of
  // 71 that is code 82.
  const uint32_t key = channels + 256u * ((bits >> 4) & 1) + 512u * (has_alpha ? 1 : 0);
  uint32_t offset;
  switch (key) {
    case 1: offset = 0; break;
    case 513: offset = 1; break;
    case 3: offset = 2; break;
    case 515: offset = 3; break;
    case 4: offset = 4; break;
    case 516: offset = 5; break;
    case 257: offset = 8; break;
    case 769: offset = 9; break;
    case 259: offset = 10; break;
    case 771: offset = 11; break;
    case 260: offset = 12; break;
    case 772: offset = 13; break;
    // Channel counts other than 1, 3 and 4 share the last pair of codes of their half.
    default: offset = (bits == 8 ? 6 : 14) + (has_alpha ? 1 : 0); break;
  }
  return kBase[kind] + offset;
}

// ---- colour classes ----

int32_t arfs_colour_model(const ARR_ColourValue* colour, const ARR_PixelFormat* format) {
  const uint32_t c = colour->cv_NumChannels - (colour->cv_HasAlpha ? 1 : 0);
  if (c == 0) return 6;
  if (c == 1) return 2;
  if (format->csi_ColorSpaceType == GCM_CST_ADDITIVE && c == 3) return 0;
  if (format->csi_ColorSpaceType == GCM_CST_SUBTRACTIVE && c == 4) return 3;
  return kArfsNoModel;
}

namespace {

// Converts a copy, so the caller's colour keeps its depth. Models outside 0 to 5, failed
// conversions and colours that are not opaque all give false, which makes such a colour neither
// dark nor light.
bool opaque16(const ARR_ColourValue* colour, int32_t model, ARR_ColourValue* out) {
  if (model < 0 || model > 5) return false;
  ARR_colour_copy(out, colour);
  if (!ARR_colour_set_depth(out, 16)) return false;
  return ARR_colour_is_opaque(out);
}

}  // namespace

bool arfs_colour_is_dark(const ARR_ColourValue* colour, int32_t model, const uint16_t t[3]) {
  ARR_ColourValue c;
  if (!opaque16(colour, model, &c)) return false;
  // Single-channel models have one value to compare with three thresholds; the smallest is used,
  // the strictest choice for darkness.
  const int32_t r0 = t[0], r1 = t[1], r2 = t[2], m = std::min({r0, r1, r2});
  switch (model) {
    case 0: return ch(c, 1) <= r0 && ch(c, 2) <= r1 && ch(c, 3) <= r2;
    case 1: return ch(c, 1) <= r2 && ch(c, 2) <= r1 && ch(c, 3) <= r0;
    case 2: return ch(c, 1) <= m;
    case 3:
      // Subtractive darkness is a colour channel plus channel 4, compared with the inverted
      // threshold. With a threshold of 5535 the limit is 60000, so 20000 + 45000 passes. The sum
      // may exceed 65535, which is why it is formed in 32 bits.
      return ch(c, 1) + ch(c, 4) >= kFull16 - r0 && ch(c, 2) + ch(c, 4) >= kFull16 - r1 &&
             ch(c, 3) + ch(c, 4) >= kFull16 - r2;
    case 4:
      return ch(c, 1) + ch(c, 4) >= kFull16 - r2 && ch(c, 2) + ch(c, 4) >= kFull16 - r1 &&
             ch(c, 3) + ch(c, 4) >= kFull16 - r0;
    default: return ch(c, 1) >= kFull16 - m;
  }
}

// The mirror image of arfs_colour_is_dark, with the comparisons reversed. For one channel the
// smallest threshold is now the most lenient. Models 1 and 4 pair the first and third channels
// with the opposite thresholds.
bool arfs_colour_is_light(const ARR_ColourValue* colour, int32_t model, const uint16_t t[3]) {
  ARR_ColourValue c;
  if (!opaque16(colour, model, &c)) return false;
  const int32_t r0 = t[0], r1 = t[1], r2 = t[2], m = std::min({r0, r1, r2});
  switch (model) {
    case 0: return ch(c, 1) >= r0 && ch(c, 2) >= r1 && ch(c, 3) >= r2;
    case 1: return ch(c, 1) >= r2 && ch(c, 2) >= r1 && ch(c, 3) >= r0;
    case 2: return ch(c, 1) >= m;
    case 3:
      return ch(c, 1) + ch(c, 4) <= kFull16 - r0 && ch(c, 2) + ch(c, 4) <= kFull16 - r1 &&
             ch(c, 3) + ch(c, 4) <= kFull16 - r2;
    case 4:
      return ch(c, 1) + ch(c, 4) <= kFull16 - r2 && ch(c, 2) + ch(c, 4) <= kFull16 - r1 &&
             ch(c, 3) + ch(c, 4) <= kFull16 - r0;
    default: return ch(c, 1) <= kFull16 - m;
  }
}

// Grey means that channels 1 to 3 lie within the tolerance of one another; channel 4 of a
// subtractive colour has no influence. The tolerance is on the 16-bit scale, so an 8-bit
// difference of 2 is widened to 0x0202 = 514 before the comparison.
bool arfs_colour_is_grey(const ARR_ColourValue* c, int32_t model, uint16_t tolerance) {
  if (model == 2 || model == 5) return true;
  if (model != 0 && model != 1 && model != 3 && model != 4) return false;
  if (c->cv_Bits == 32) {
    const float t = static_cast<float>(tolerance) / 65535.0f;
    const float* v = c->cv_FloatValues;
    // All three pairs are tested, because two neighbouring differences within the tolerance can
    // add up to one that exceeds it.
    return std::fabs(v[1] - v[2]) <= t && std::fabs(v[1] - v[3]) <= t && std::fabs(v[2] - v[3]) <= t;
  }
  const auto d = [c](int i, int j) {
    const int32_t x = c->cv_Values[i] - c->cv_Values[j];
    return static_cast<uint32_t>(x < 0 ? -x : x);
  };
  const uint32_t bits = c->cv_Bits;
  return to16(d(1, 2), bits) <= tolerance && to16(d(1, 3), bits) <= tolerance &&
         to16(d(2, 3), bits) <= tolerance;
}

// Stricter than arfs_colour_is_grey: there is no tolerance parameter, and a subtractive colour
// must have its first three channels empty, leaving only channel 4. Equal amounts in those
// channels do not qualify.
bool arfs_colour_is_neutral(const ARR_ColourValue* c, int32_t model) {
  if (model == 2 || model == 5) return true;
  const bool additive = model == 0 || model == 1;
  const bool subtractive = model == 3 || model == 4;
  if (!additive && !subtractive) return false;
  if (c->cv_Bits == 32) {
    // Float channels get a small slack, while integer channels must match exactly.
    constexpr float kEps = 1.53e-5f;
    const float* v = c->cv_FloatValues;
    if (additive) {
      return std::fabs(v[1] - v[2]) <= kEps && std::fabs(v[1] - v[3]) <= kEps &&
             std::fabs(v[2] - v[3]) <= kEps;
    }
    return std::fabs(v[1]) <= kEps && std::fabs(v[2]) <= kEps && std::fabs(v[3]) <= kEps;
  }
  const uint16_t* v = c->cv_Values;
  if (additive) return v[1] == v[2] && v[2] == v[3];
  return v[1] == 0 && v[2] == 0 && v[3] == 0;
}

// Folds one more colour into the running class kept in the store. Colour is final: once reached,
// later calls return early. The other classes depend on which detections are switched on.
void arfs_colour_class_update(AR_Store* ar, const ARR_ColourValue* colour,
                              const ARR_PixelFormat* format, uint8_t skip_bilevel) {
  int32_t& cls = ar->ars_FlatClass;
  if (!ar->ars_GreyDetection && !ar->ars_BiLevelDetection) {
    cls = AR_CLASS_COLOUR;
    return;
  }
  if (cls == AR_CLASS_COLOUR) return;
  int32_t model = arfs_colour_model(colour, format);
  if (model == kArfsNoModel) {
    cls = AR_CLASS_COLOUR;
    return;
  }
  const uint32_t c = colour->cv_NumChannels - (colour->cv_HasAlpha ? 1 : 0);
  // A single channel cannot differ from itself, so only colours with two or more channels are
  // tested.
  if (ar->ars_GreyDetection && c >= 2) {
    const uint16_t tol = format->csi_ColorSpaceType == GCM_CST_ADDITIVE ? ar->ars_GreyTolerance
                                                                       : ar->ars_GreyToleranceSub;
    // Passing 0 in place of 3 does not change the outcome, since both models compare the same
    // three channels.
    if (!arfs_colour_is_grey(colour, model == 3 ? 0 : model, tol)) {
      cls = AR_CLASS_COLOUR;
      return;
    }
  }
  if (!skip_bilevel && ar->ars_BiLevelDetection) {
    static constexpr uint16_t kZero[3] = {0, 0, 0};
    // Pure black counts as black only while nothing near-black has been seen. On a near-black page
    // this test is skipped and the next one keeps the class at near-black.
    if (cls < AR_CLASS_NEAR_BLACK && arfs_colour_is_dark(colour, model, kZero)) {
      cls = AR_CLASS_BLACK;
      return;
    }
    if (cls < AR_CLASS_GREY && arfs_colour_is_dark(colour, model, ar->ars_BlackThresholds)) {
      cls = AR_CLASS_NEAR_BLACK;
      return;
    }
    // White paper adds nothing to a black or near-black page: a light colour keeps
    // the class it finds.
    if (cls < AR_CLASS_GREY && arfs_colour_is_light(colour, model, ar->ars_WhiteThresholds)) {
      cls = std::max(cls, int32_t{AR_CLASS_WHITE});
      return;
    }
  }
  // Whatever is left is a shade between the thresholds, or any shade once the page is grey.
  // Without grey detection there is no class for it but colour.
  cls = ar->ars_GreyDetection ? AR_CLASS_GREY : AR_CLASS_COLOUR;
}

// ---- the element store's hash lookup ----

uint32_t arcm_hash_lookup(void*, ARCM_HashTable* table, uint32_t mask, const uint32_t* key,
                          ARCM_HashPredicate equal, uint32_t* fill_class, bool* needs_compositing,
                          uint32_t*** slot) {
  const auto* k = reinterpret_cast<const ARCM_LevelAppearance*>(key);
  // The mask must be a power of two less one, for it also wraps the index: hash 13 with mask 7
  // starts at 5 and goes on to 6, 7 and 0. The loop ends only at a match or an empty slot, so the
  // table must never be completely full.
  for (uint32_t i = k->ala_Hash & mask;; i = (i + 1) & mask) {
    uint32_t** s = arcm_hash_slot(table, i);
    *slot = s;
    if (!*s) return kArcmNone;
    if (equal(key, *s)) {
      const auto* e = reinterpret_cast<const ARCM_LevelAppearance*>(*s);
      *fill_class = e->ala_FillClass;
      *needs_compositing = e->ala_NeedsCompositing != 0;
      return e->ala_Id;
    }
  }
}
