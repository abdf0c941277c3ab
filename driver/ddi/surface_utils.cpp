// Surface, rectangle, palette and source-row services.
#include "driver/ddi/surface_utils.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "platform/win_base.h"

// Takes the address of the caller's pointer so that it can be cleared after the free; a second
// call on the same variable then does nothing.
void MemFreeIndirect(void** block) {
  if (block == nullptr || *block == nullptr) return;
  GlobalFree(*block);
  *block = nullptr;
}

// The bitmap is returned locked and belongs to the caller, who gives it back through
// TempBitmapDelete. Passing no bits makes the engine allocate the pixel memory. If the lock fails,
// the bitmap is deleted here, since the caller would have no handle to it.
SURFOBJ* TempBitmapCreate(SIZEL size, LONG stride, ULONG format, FLONG flags) {
  HBITMAP bitmap = EngCreateBitmap(size, stride, format, flags, nullptr);
  if (bitmap == nullptr) return nullptr;
  SURFOBJ* surface = EngLockSurface(bitmap);
  if (surface == nullptr) EngDeleteSurface(bitmap);
  return surface;
}

void TempBitmapDelete(SURFOBJ* surface) {
  if (surface == nullptr) return;
  // The handle must be read before the unlock, because the SURFOBJ may no longer be used after it,
  // and the delete needs the handle.
  HSURF handle = surface->hsurf;
  EngUnlockSurface(surface);
  EngDeleteSurface(handle);
}

// Makes a clip in band coordinates: the whole band without a rectangle, otherwise the rectangle
// cut to the band. The caller owns the result and releases it with EngDeleteClip. Null when the
// engine cannot create one.
CLIPOBJ* BandClipCreate(const Pdev* pdev, const RECTL* rect) {
  CLIPOBJ* clip = EngCreateClip();
  if (clip == nullptr) return nullptr;
  // The band size is unsigned in the record while RECTL is signed, so it is capped first; a huge
  // value would otherwise turn negative.
  const LONG cx = static_cast<LONG>(std::min<uint32_t>(pdev->pd_BandCx, INT32_MAX));
  const LONG cy = static_cast<LONG>(std::min<uint32_t>(pdev->pd_BandCy, INT32_MAX));
  RECTL bounds = {0, 0, cx, cy};
  if (rect != nullptr) {
    bounds = {std::max<LONG>(rect->left, 0), std::max<LONG>(rect->top, 0), std::min(rect->right, cx),
              std::min(rect->bottom, cy)};
    // A rectangle outside the band gives an empty clip, never an inverted one.
    bounds.right = std::max(bounds.right, bounds.left);
    // With a band 4000 wide, a rectangle from 5000 to 6000 first becomes left 5000, right 4000;
    // raising right to 5000 leaves it zero wide. The same is done for the height.
    bounds.bottom = std::max(bounds.bottom, bounds.top);
  }
  clip->rclBounds = bounds;
  clip->iDComplexity = DC_RECT;
  clip->iFComplexity = FC_RECT;
  clip->iMode = TC_RECTANGLES;
  return clip;
}

// The answer travels in a freshly allocated BRUSHOBJ: iSolidColor is 1 when the brush paints the
// erase colour and 0 when it does not, so it is not a colour to draw with. Null means a missing or
// patterned brush, a realized one, or no memory. The caller must free the block with GlobalFree.
BRUSHOBJ* IsEraseColourBrush(const Pdev* pdev, const BRUSHOBJ* brush) {
  if (brush == nullptr || brush->iSolidColor == kPatternBrush || brush->pvRbrush != nullptr) return nullptr;
  auto* out = static_cast<BRUSHOBJ*>(GlobalAlloc(GPTR, sizeof(BRUSHOBJ)));
  if (out == nullptr) return nullptr;
  // Brush colours are pixel values of the band: compared in its depth.
  const uint32_t bits = pdev->pd_BitsPerPixel;
  // Depths of 32 and 0 are handled apart because a shift by 32 is undefined. At 24 bits the mask
  // is 0xFFFFFF, so a difference in the top byte is ignored.
  const ULONG mask = bits >= 32 || bits == 0 ? 0xFFFFFFFFu : (1u << bits) - 1;
  out->iSolidColor = (brush->iSolidColor & mask) == (pdev->pd_EraseColor & mask) ? 1 : 0;
  return out;
}

namespace {

struct FormatBits {
  ULONG format;
  uint32_t bits;
};
// The run-length formats carry the depth of their decoded pixels. Code that needs addressable rows
// must therefore test the format as well as the depth, as SourceRowReaderInit does.
constexpr FormatBits kFormatBits[] = {
    {BMF_1BPP, 1},   {BMF_4BPP, 4},   {BMF_8BPP, 8},  {BMF_16BPP, 16},
    {BMF_24BPP, 24}, {BMF_32BPP, 32}, {BMF_4RLE, 4},  {BMF_8RLE, 8},
};

struct CodePageCharset {
  USHORT code_page;
  uint8_t charset;
};
constexpr CodePageCharset kCharsets[] = {
    {1250, 238}, {1251, 204}, {1252, 0},   {1253, 161}, {1254, 162}, {1255, 177}, {1256, 178},
    {1257, 186}, {874, 222},  {932, 128},  {936, 134},  {949, 129},  {950, 136},  {1361, 130},
};

}  // namespace

// Returns 0 for a null surface and for a format that is not in the table, so callers can treat 0
// as "not usable".
uint32_t SurfaceBitsPerPixel(const SURFOBJ* surface) {
  if (surface == nullptr) return 0;
  for (const FormatBits& row : kFormatBits) {
    if (row.format == surface->iBitmapFormat) return row.bits;
  }
  return 0;
}

void NormaliseRect(RECTL* out, const RECTL* in) {
  // The input is copied first so that out and in may be the same rectangle.
  const RECTL r = *in;
  out->left = std::min(r.left, r.right);
  out->right = std::max(r.left, r.right);
  out->top = std::min(r.top, r.bottom);
  out->bottom = std::max(r.top, r.bottom);
}

void CopyRect4(RECTL* out, const RECTL* in) { *out = *in; }

void SetRect4(RECTL* out, LONG left, LONG top, LONG right, LONG bottom) { *out = {left, top, right, bottom}; }

void UnionRect(RECTL* out, const RECTL* a, const RECTL* b) {
  // Both inputs are copied before the write, since out may be one of them; DrawnRectAdd relies on
  // this. Empty rectangles are not skipped, their edges count like any others.
  const RECTL x = *a, y = *b;
  *out = {std::min(x.left, y.left), std::min(x.top, y.top), std::max(x.right, y.right), std::max(x.bottom, y.bottom)};
}

// Grows the record's drawn rectangle by a rectangle given in band coordinates, using the fallback
// when rect is null. FALSE, with the record unchanged, when both are null.
BOOL DrawnRectAdd(Pdev* pdev, const RECTL* rect, const RECTL* fallback) {
  const RECTL* source = rect != nullptr ? rect : fallback;
  if (source == nullptr) return FALSE;
  // The drawn rectangle is kept across bands, so the band's position and origin are added first.
  // With a band top of 512 and an origin of 0, rows 10 to 20 are recorded as 522 to 532.
  const LONG dx = pdev->pd_BandLeft + pdev->pd_BandOriginX;
  const LONG dy = pdev->pd_BandTop + pdev->pd_BandOriginY;
  const RECTL moved = {source->left + dx, source->top + dy, source->right + dx, source->bottom + dy};
  UnionRect(&pdev->pd_DrawnRect, &pdev->pd_DrawnRect, &moved);
  return TRUE;
}

// Converts hundredths of a millimetre to pixels, rounding down. For example, 21000 (210 mm) at a
// scale of 60000 (600 dpi) gives 1260000000 / 254000 = 4960. The product is formed in 64 bits,
// where two 32-bit values always fit, and the result is capped rather than wrapped.
uint32_t LengthToPixels(uint32_t length, uint32_t scale) {
  constexpr uint64_t kUnitsPerInchTimes100 = 254000;  // 2540 units an inch, scale in dpi x 100
  const uint64_t pixels = static_cast<uint64_t>(length) * scale / kUnitsPerInchTimes100;
  return static_cast<uint32_t>(std::min<uint64_t>(pixels, std::numeric_limits<uint32_t>::max()));
}

// Only the ANSI code page decides; the OEM one is fetched because the call delivers both. A code
// page outside the table gets 0, the same answer as 1252.
uint8_t CharsetFromCodePage() {
  USHORT oem = 0, ansi = 0;
  EngGetCurrentCodePage(&oem, &ansi);
  for (const CodePageCharset& row : kCharsets) {
    if (row.code_page == ansi) return row.charset;
  }
  return 0;
}

namespace {

constexpr uint32_t kMaxPaletteEntries = 256;
constexpr uint8_t kWhite = 255;

// The weights add up to 16, so the shift by 4 is the exact division and white stays 255. Pure red
// gives 5 * 255 >> 4 = 79.
uint8_t GreyOf(uint32_t r, uint32_t g, uint32_t b) { return static_cast<uint8_t>((9 * g + 5 * r + 2 * b) >> 4); }

}  // namespace

// Turns the translation's source palette into one grey byte per entry; with plain FALSE the bytes
// are inverted, so white becomes 0. At most 256 entries are written, however large count is. On
// FALSE nothing has been written to out.
BOOL PaletteToGrey(uint8_t* out, uint32_t count, XLATEOBJ* xlate, BOOL plain) {
  ULONG entries[kMaxPaletteEntries] = {};
  count = std::min(count, kMaxPaletteEntries);
  if (XLATEOBJ_cGetPalette(xlate, XO_SRCPALETTE, count, entries) == 0) return FALSE;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t grey = GreyOf(entries[i] & 0xFF, (entries[i] >> 8) & 0xFF, (entries[i] >> 16) & 0xFF);
    out[i] = plain ? grey : static_cast<uint8_t>(kWhite - grey);
  }
  return TRUE;
}

// Reduces a translation to one kind for choosing a row converter. 0 means that no translation is
// needed. A source type that names itself is returned as it is; otherwise a table counts as
// indexed (1), and the remaining cases are told apart by their colour masks.
uint32_t GetXlateKind(XLATEOBJ* xlate) {
  if (xlate == nullptr || (xlate->flXlate & XO_TRIVIAL)) return 0;
  const uint32_t type = xlate->iSrcType;
  if (type == PAL_INDEXED || type == PAL_BITFIELDS || type == PAL_RGB || type == PAL_BGR) return type;
  if (xlate->flXlate & XO_TABLE) return 1;
  ULONG masks[3] = {};
  if (XLATEOBJ_cGetPalette(xlate, XO_SRCBITFIELDS, 3, masks) != 3) return kXlateUnknown;
  // Red in the lowest byte is the RGB order and blue in the lowest byte the BGR order. Any other
  // set of three masks, such as 16-bit fields, stays PAL_BITFIELDS.
  if (masks[0] == 0xFF && masks[1] == 0xFF00 && masks[2] == 0xFF0000) return PAL_RGB;
  if (masks[0] == 0xFF0000 && masks[1] == 0xFF00 && masks[2] == 0xFF) return PAL_BGR;
  return PAL_BITFIELDS;
}

// ---- source rows ----

// Reader flags.
constexpr uint32_t kReaderGrey = 0x1;
constexpr uint32_t kReaderInvert = 0x2;
constexpr uint32_t kReader32Bit = 0x4;

using RowConverter = const uint8_t* (*)(SourceRowReader* reader, const uint8_t* row, uint32_t x, uint32_t count);

// State of one row conversion, allocated together with its two row buffers, which follow the
// structure in the same block; a single GlobalFree releases everything. The translation object is
// only borrowed and must outlive the reader.
struct SourceRowReader {
  uint32_t flags;
  uint32_t capacity;      // pixels of the output and index rows
  uint32_t source_width;  // pixels of a source row
  uint32_t source_bits;
  // Pixels given by the last read, which may be fewer than were asked for.
  uint32_t delivered;
  uint8_t* out;          // capacity x 3 bytes
  uint8_t* index;        // capacity bytes
  uint32_t palette[kMaxPaletteEntries];  // 0x00BBGGRR, or grey bytes in the low byte
  XLATEOBJ* xlate;
  RowConverter convert;
};

namespace {

// Returns a pointer into the caller's own row without copying. It is chosen only when source and
// destination have the same depth, 8 or 24 bits, so the division by 8 is exact.
const uint8_t* ReadPassThrough(SourceRowReader* reader, const uint8_t* row, uint32_t x, uint32_t) {
  return row + static_cast<size_t>(x) * (reader->source_bits / 8);
}

uint8_t MaybeInvert(const SourceRowReader* reader, uint8_t grey) {
  return (reader->flags & kReaderInvert) ? static_cast<uint8_t>(kWhite - grey) : grey;
}

// Source bytes lie in blue, green, red order, hence p[2] is passed as red. At 32 bits the fourth
// byte is skipped. Output is one byte a pixel for grey and three otherwise.
const uint8_t* ReadTrueColour(SourceRowReader* reader, const uint8_t* row, uint32_t x, uint32_t count) {
  const uint32_t step = (reader->flags & kReader32Bit) ? 4 : 3;
  const uint8_t* p = row + static_cast<size_t>(x) * step;
  uint8_t* o = reader->out;
  for (uint32_t i = 0; i < count; ++i, p += step) {
    if (reader->flags & kReaderGrey) {
      *o++ = MaybeInvert(reader, GreyOf(p[2], p[1], p[0]));
    } else {
      *o++ = p[0], *o++ = p[1], *o++ = p[2];
    }
  }
  return reader->out;
}

// Works in two passes: the packed pixels are first unpacked into the index row, then looked up in
// the palette. The grey palette was already inverted where needed when the reader was made, so no
// inversion happens here.
const uint8_t* ReadIndexed(SourceRowReader* reader, const uint8_t* row, uint32_t x, uint32_t count) {
  const uint32_t bits = reader->source_bits;
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t pos = static_cast<uint64_t>(x + i) * bits;
    const uint8_t byte = row[pos / 8];
    // At 4 bits, pixel 3 starts at bit 12: byte 1, offset 4, shift 0, which is the low nibble. At
    // 1 bit, pixel 10 is in byte 1 with a shift of 5. At 8 bits the shift is always 0.
    const uint32_t shift = 8 - bits - static_cast<uint32_t>(pos % 8);  // most significant first
    reader->index[i] = static_cast<uint8_t>((byte >> shift) & ((1u << bits) - 1));
  }
  uint8_t* o = reader->out;
  for (uint32_t i = 0; i < count; ++i) {
    // A colour entry holds red in its low byte while the output is blue first, so the bytes go out
    // from the highest down.
    const uint32_t entry = reader->palette[reader->index[i]];
    if (reader->flags & kReaderGrey) {
      *o++ = static_cast<uint8_t>(entry);
    } else {
      *o++ = static_cast<uint8_t>(entry >> 16), *o++ = static_cast<uint8_t>(entry >> 8);
      *o++ = static_cast<uint8_t>(entry);
    }
  }
  return reader->out;
}

// Each pixel is assembled from two bytes, low byte first, and translated by the engine one at a
// time. The grey flag is not looked at because this converter is chosen only for 24-bit
// destinations.
const uint8_t* ReadBitFields16(SourceRowReader* reader, const uint8_t* row, uint32_t x, uint32_t count) {
  const uint8_t* p = row + static_cast<size_t>(x) * 2;
  uint8_t* o = reader->out;
  for (uint32_t i = 0; i < count; ++i, p += 2) {
    const ULONG value = XLATEOBJ_iXlate(reader->xlate, static_cast<ULONG>(p[0] | (p[1] << 8)));
    *o++ = static_cast<uint8_t>(value), *o++ = static_cast<uint8_t>(value >> 8), *o++ = static_cast<uint8_t>(value >> 16);
  }
  return reader->out;
}

}  // namespace

// Makes a reader that delivers rows in the destination's layout, 24-bit colour or 8-bit grey, for
// up to the given number of pixels a read. Null means that the combination of formats and
// translation has no converter, or that memory or the palette could not be had; the caller needs
// another way to draw then.
SourceRowReader* SourceRowReaderInit(const SURFOBJ* dest, const SURFOBJ* source, XLATEOBJ* xlate, uint32_t pixels) {
  if (dest == nullptr || source == nullptr || pixels == 0) return nullptr;
  const uint32_t dest_bits = SurfaceBitsPerPixel(dest);
  const uint32_t source_bits = SurfaceBitsPerPixel(source);
  if (dest_bits != 24 && dest_bits != 8) return nullptr;
  if (source->iBitmapFormat == BMF_4RLE || source->iBitmapFormat == BMF_8RLE) return nullptr;
  const bool grey = dest_bits == 8;
  const Pdev* pdev = static_cast<const Pdev*>(dest->dhpdev);
  // An erase colour of 0 on a grey band means that 0 stands for blank paper, so grey values have
  // to be turned round.
  const bool invert = grey && pdev != nullptr && pdev->pd_EraseColor == 0;

  const uint32_t kind = GetXlateKind(xlate);
  RowConverter convert = nullptr;
  // The source is already in blue, green, red order or needs no translation, so only the depth
  // decides. Equal depths are tested first to avoid a copy.
  if (kind == 0 || kind == PAL_BGR) {
    if (source_bits == dest_bits) {
      convert = ReadPassThrough;
    } else if (source_bits == 24 || source_bits == 32) {
      convert = ReadTrueColour;
    }
  } else if (kind == 1) {
    if (source_bits == 1 || source_bits == 4 || source_bits == 8) convert = ReadIndexed;
  } else if (kind == PAL_BITFIELDS) {
    if (source_bits == 16 && dest_bits == 24) convert = ReadBitFields16;
  }
  if (convert == nullptr) return nullptr;

  // Four bytes a pixel: three for the output row and one for the index row. For 100 pixels the
  // index row starts 300 bytes into the buffers.
  const size_t bytes = sizeof(SourceRowReader) + static_cast<size_t>(pixels) * 4;
  auto* reader = static_cast<SourceRowReader*>(GlobalAlloc(GPTR, bytes));
  if (reader == nullptr) return nullptr;
  reader->flags = (grey ? kReaderGrey : 0) | (invert ? kReaderInvert : 0) | (source_bits == 32 ? kReader32Bit : 0);
  reader->capacity = pixels;
  // A width that is not positive becomes 0, which makes every read return null.
  reader->source_width = source->sizlBitmap.cx > 0 ? static_cast<uint32_t>(source->sizlBitmap.cx) : 0;
  reader->source_bits = source_bits;
  reader->out = reinterpret_cast<uint8_t*>(reader + 1);
  reader->index = reader->out + static_cast<size_t>(pixels) * 3;
  reader->xlate = xlate;
  reader->convert = convert;
  if (convert == ReadIndexed) {
    const uint32_t entries = 1u << source_bits;
    bool ok;
    if (grey) {
      uint8_t greys[kMaxPaletteEntries] = {};
      ok = PaletteToGrey(greys, entries, xlate, invert ? FALSE : TRUE) != FALSE;
      for (uint32_t i = 0; i < entries; ++i) reader->palette[i] = greys[i];
    } else {
      ok = XLATEOBJ_cGetPalette(xlate, XO_SRCPALETTE, entries, reinterpret_cast<ULONG*>(reader->palette)) != 0;
    }
    if (!ok) {
      GlobalFree(reader);
      return nullptr;
    }
  }
  return reader;
}

// Returns the converted pixels from x on, or null when there are none. The result points into the
// reader's buffer or into row itself, so it is to be used before the next read and while row is
// still valid.
const uint8_t* SourceRowReaderRead(SourceRowReader* reader, const uint8_t* row, uint32_t x, uint32_t count) {
  if (reader == nullptr || row == nullptr) return nullptr;
  reader->delivered = 0;
  if (x >= reader->source_width) return nullptr;
  // The x test above keeps the subtraction from wrapping. With a source width of 100 and a
  // capacity of 64, asking for 50 pixels at x = 80 delivers 20; callers learn this through
  // SourceRowReaderCount.
  count = std::min({count, reader->capacity, reader->source_width - x});
  if (count == 0) return nullptr;
  reader->delivered = count;
  return reader->convert(reader, row, x, count);
}

uint32_t SourceRowReaderCount(const SourceRowReader* reader) { return reader != nullptr ? reader->delivered : 0; }

void SourceRowReaderFree(SourceRowReader* reader) {
  if (reader != nullptr) GlobalFree(reader);
}

// TRUE only when the object is signalled in time; a timeout, a failed wait and an abandoned mutex
// all give FALSE. A timeout of 0 just tests the state.
BOOL WaitDone(HANDLE handle, DWORD timeout_ms) {
  if (handle == nullptr) return FALSE;
  return WaitForSingleObject(handle, timeout_ms) == WAIT_OBJECT_0 ? TRUE : FALSE;
}

// ---- band copies ----

namespace {

// The pixel value w repeated across a row of the given depth.
void FillRows(SURFOBJ* s, uint32_t bits, uint32_t w) {
  uint8_t pattern[4];
  size_t period = 1;
  switch (bits) {
    case 1: pattern[0] = (w & 1) ? 0xFF : 0x00; break;
    // Multiplying by 0x11 puts the same nibble in both halves of the byte: 0xA becomes 0xAA.
    case 4: pattern[0] = static_cast<uint8_t>((w & 0xF) * 0x11); break;
    case 8: pattern[0] = static_cast<uint8_t>(w); break;
    default:
      period = bits / 8;
      std::memcpy(pattern, &w, period);
      break;
  }
  // lDelta is negative when the rows run upwards in memory. The fill starts at pvBits, the lowest
  // address, so only the length of a row matters.
  const size_t row_bytes = static_cast<size_t>(s->lDelta < 0 ? -s->lDelta : s->lDelta);
  auto* bytes = static_cast<uint8_t*>(s->pvBits);
  // The pattern restarts at each row because rows are padded. Five 24-bit pixels take 15 bytes in
  // a row of 16; without the restart, the second row would begin with the wrong colour byte.
  for (size_t i = 0; i < static_cast<size_t>(s->cjBits); ++i) bytes[i] = pattern[(i % row_bytes) % period];
}

constexpr LONG kFix = 16;  // 28.4 fixed point

// Runs a blit into a band copy with state bit kStateBandCopyDrawing set, so that the drawing
// hooks do not take it for page drawing; the bit is as before afterwards.
template <typename Blit>
BOOL DrawIntoCopy(Pdev* pdev, Blit blit) {
  const uint32_t drawing = pdev->pd_StateFlags & kStateBandCopyDrawing;
  pdev->pd_StateFlags |= kStateBandCopyDrawing;
  const BOOL ok = blit();
  // Only this one bit is put back, so other state bits changed during the blit survive, and a
  // nested call leaves the bit set for the outer one.
  pdev->pd_StateFlags = (pdev->pd_StateFlags & ~kStateBandCopyDrawing) | drawing;
  return ok;
}

// The copy of a band turned by the record's rotation onto a bitmap with pads; fills it
// with the erase colour first when asked.
SURFOBJ* RotateCopy(SURFOBJ* band, uint32_t pad_left, uint32_t pad_right, bool fill) {
  Pdev* pdev = band != nullptr ? PdevCheck(band->dhpdev) : nullptr;
  if (pdev == nullptr) return nullptr;
  const bool landscape = pdev->pd_Orientation & kOrientLandscape;
  const uint64_t along = landscape ? pdev->pd_BandCy : pdev->pd_BandCx;  // becomes the copy's width
  const uint64_t across = landscape ? pdev->pd_BandCx : pdev->pd_BandCy;
  const uint64_t width = pad_left + along + pad_right;
  // The corner points are given in 1/16 pixel, so each side must still fit a LONG after the
  // multiplication by 16.
  if (along == 0 || across == 0 || width > INT32_MAX / kFix || across > INT32_MAX / kFix) return nullptr;
  SURFOBJ* copy = TempBitmapCreate({static_cast<LONG>(width), static_cast<LONG>(across)}, 0, band->iBitmapFormat,
                                   band->fjBitmap);
  if (copy == nullptr) return nullptr;
  if (fill) FillRows(copy, SurfaceBitsPerPixel(copy), pdev->pd_EraseColor);

  // Corners of the unit square in order; the band's upper-left, upper-right and lower-left
  // corners land on corners r, r + d and r - d.
  static constexpr LONG kCorners[4][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  uint32_t r = pdev->pd_Orientation & (kOrientLandscape | kOrientTurned);
  int d = 1;
  if (pdev->pd_MirroredFeed) {
    r ^= kOrientLandscape;
    d = -1;
  }
  POINTFIX points[3];
  const int order[3] = {0, d, -d};
  for (int i = 0; i < 3; ++i) {
    // The added 4 keeps the index from going below zero: for r = 0 and a step of -1 it gives
    // corner 3. With r = 0 and d = 1 the corners are 0, 1 and 3, which is the band unturned.
    const LONG* c = kCorners[(r + 4 + order[i]) % 4];
    // The left pad moves every corner, while the right pad only widens the bitmap. With along 100
    // and a pad of 8, a corner at x = 1 lands on (100 + 8) * 16 = 1728.
    points[i] = {static_cast<LONG>((c[0] * along + pad_left) * kFix), static_cast<LONG>(c[1] * across * kFix)};
  }
  RECTL source = {0, 0, static_cast<LONG>(pdev->pd_BandCx), static_cast<LONG>(pdev->pd_BandCy)};
  const BOOL ok = DrawIntoCopy(pdev, [&] {
    return EngPlgBlt(copy, band, nullptr, nullptr, nullptr, nullptr, nullptr, points, &source, nullptr, COLORONCOLOR);
  });
  if (!ok) {
    TempBitmapDelete(copy);
    return nullptr;
  }
  return copy;
}

}  // namespace

// The fill is needed here because the blit does not reach the pads. The caller releases the copy
// with TempBitmapDelete.
SURFOBJ* BandRotateCopy(SURFOBJ* band, uint32_t pad_left, uint32_t pad_right) {
  return RotateCopy(band, pad_left, pad_right, true);
}

// Without pads the turned band covers the whole copy, so filling it first would be wasted work.
SURFOBJ* BandRotateCopyPlain(SURFOBJ* band) { return RotateCopy(band, 0, 0, false); }

// Enlarges the band by the record's resolution divisor in both directions: 2400 x 256 with a
// divisor of 2 becomes 4800 x 512. The caller owns the copy; null means a bad argument, an empty
// or too large size, or a failed creation or blit.
SURFOBJ* BandZoomUpCopy(SURFOBJ* band, Pdev* pdev) {
  if (band == nullptr || pdev == nullptr || pdev->pd_ResDivisor < 1) return nullptr;
  const uint64_t divisor = static_cast<uint64_t>(pdev->pd_ResDivisor);
  const uint64_t cx = uint64_t{pdev->pd_BandCx} * divisor, cy = uint64_t{pdev->pd_BandCy} * divisor;
  if (cx == 0 || cy == 0 || cx > INT32_MAX || cy > INT32_MAX) return nullptr;
  SURFOBJ* copy = TempBitmapCreate({static_cast<LONG>(cx), static_cast<LONG>(cy)}, 0, band->iBitmapFormat,
                                   band->fjBitmap);
  // Two cases leave here: a failed creation returns null, and a band not marked as erased returns
  // the new bitmap without copying the band into it.
  if (copy == nullptr || !(pdev->pd_StateFlags & kStateBandErased)) return copy;
  RECTL target = {0, 0, static_cast<LONG>(cx), static_cast<LONG>(cy)};
  RECTL source = {0, 0, static_cast<LONG>(pdev->pd_BandCx), static_cast<LONG>(pdev->pd_BandCy)};
  const BOOL ok = DrawIntoCopy(pdev, [&] {
    return EngStretchBlt(copy, band, nullptr, nullptr, nullptr, nullptr, nullptr, &target, &source, nullptr,
                         COLORONCOLOR);
  });
  if (!ok) {
    TempBitmapDelete(copy);
    return nullptr;
  }
  return copy;
}
