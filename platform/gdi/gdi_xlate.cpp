// GDI's colour translations: the palettes behind an XLATEOBJ and single-pixel translation.
#include <bit>
#include <vector>

#include "platform/gdi/gdi_testing.h"

namespace {

struct Xlate {
  XLATEOBJ xo{};  // first: the driver sees only this
  ULONG type = 0;  // the source palette's kind
  std::vector<ULONG> source;  // indexed entries or the three bit-field masks
};

constexpr ULONG kBitFieldMasks = 3;
constexpr ULONG kNoTranslation = 0xFFFFFFFF;

Xlate* FromObject(XLATEOBJ* xlate) { return reinterpret_cast<Xlate*>(xlate); }

// The masked field widened to 8 bits.
ULONG Field(ULONG pixel, ULONG mask) {
  if (mask == 0) return 0;
  const int shift = std::countr_zero(mask);
  const int width = std::popcount(mask);
  const ULONG v = (pixel & mask) >> shift;
  if (width >= 8) return v >> (width - 8);
  return v * 255 / ((1u << width) - 1);
}

}  // namespace

XLATEOBJ* RarivaGdiCreateXlate(FLONG flags, ULONG src_type, const ULONG* entries, ULONG count, ULONG dst_type,
                               BOOL report_type) {
  auto* x = new Xlate;
  x->xo.flXlate = flags;
  x->type = src_type;
  x->xo.iSrcType = report_type ? static_cast<USHORT>(src_type) : 0;
  x->xo.iDstType = static_cast<USHORT>(dst_type);
  if (entries != nullptr) x->source.assign(entries, entries + count);
  x->xo.cEntries = src_type == PAL_INDEXED ? count : 0;
  return &x->xo;
}

void RarivaGdiDeleteXlate(XLATEOBJ* xlate) { delete FromObject(xlate); }

ULONG XLATEOBJ_cGetPalette(XLATEOBJ* xlate, ULONG which, ULONG count, ULONG* out) {
  if (xlate == nullptr || out == nullptr) return 0;
  const Xlate* x = FromObject(xlate);
  bool wanted = false;
  if (which == XO_SRCPALETTE) wanted = x->type == PAL_INDEXED;
  if (which == XO_SRCBITFIELDS) wanted = x->type == PAL_BITFIELDS && x->source.size() == kBitFieldMasks;
  if (!wanted) return 0;
  ULONG n = 0;
  for (; n < count && n < x->source.size(); ++n) out[n] = x->source[n];
  return n;
}

ULONG XLATEOBJ_iXlate(XLATEOBJ* xlate, ULONG colour) {
  if (xlate == nullptr) return kNoTranslation;
  const Xlate* x = FromObject(xlate);
  ULONG r = 0, g = 0, b = 0;
  switch (x->type) {
    case PAL_INDEXED:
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
  return (r << 16) | (g << 8) | b;
}
