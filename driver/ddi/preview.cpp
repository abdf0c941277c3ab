// Print preview files: the previewer's header, the page-information record and the page's
// BMP, written band by band. Offsets come from a file the user names, so every position is
// checked against the file and the BMP's size before anything is written, and all sizes
// and positions are 64-bit.
#include "driver/ddi/preview.h"

#include <algorithm>
#include <cstring>

#include "driver/ddi/spool_output.h"
#include "driver/settings/user_file_ops.h"
#include "platform/win_base.h"
#include "platform/win_file.h"

namespace {

constexpr char kPreviewMagic[4] = {'Z', 'R', 'P', 'V'};
constexpr uint32_t kItemPreviewCurves = 4221;  // also the grey conversion's mode
constexpr uint32_t kGreyModeWeighted = 2;
constexpr uint64_t kFourGiB = uint64_t{1} << 32;
constexpr uint32_t kMaxPaletteEntries = 256;
constexpr uint32_t kMaxHeaderBytes = kBmpHeaderBytes + 4 * kMaxPaletteEntries;

void Put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
  Put16(p, v);
  Put16(p + 2, v >> 16);
}
uint32_t Get32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

bool SeekTo(HANDLE file, uint64_t position) {
  if (position > static_cast<uint64_t>(INT64_MAX)) return false;
  LARGE_INTEGER at{static_cast<int64_t>(position)};
  return SetFilePointerEx(file, at, nullptr, FILE_BEGIN) != FALSE;
}

bool WriteAll(HANDLE file, const void* data, uint64_t bytes) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (bytes > 0) {
    const DWORD chunk = static_cast<DWORD>(std::min<uint64_t>(bytes, 1u << 30));
    DWORD written = 0;
    if (!WriteFile(file, p, chunk, &written, nullptr) || written != chunk) return false;
    p += chunk;
    bytes -= chunk;
  }
  return true;
}

// Reads up to bytes; the count read (short at the end of the file).
uint32_t ReadUpTo(HANDLE file, uint8_t* out, uint32_t bytes) {
  uint32_t done = 0;
  while (done < bytes) {
    DWORD got = 0;
    if (!ReadFile(file, out + done, bytes - done, &got, nullptr) || got == 0) break;
    done += got;
  }
  return done;
}

bool Landscape(const Pdev* pdev) { return (pdev->pd_Orientation & kOrientLandscape) != 0; }
bool BandDrawn(const Pdev* pdev) { return (pdev->pd_StateFlags & kStateBandErased) != 0; }

uint32_t GreyMode(const Pdev* pdev) {
  uint32_t mode = 0, returned = 0;
  if (!PdevQueryCapability(PdevSourceOf(pdev), kItemPreviewCurves, sizeof mode, &mode, &returned) ||
      returned < sizeof mode) {
    return 0;
  }
  return mode;
}

// [a, a + an) and [b, b + bn) share a byte.
bool Overlap(uint64_t a, uint64_t an, uint64_t b, uint64_t bn) { return a < b + bn && b < a + an; }

// One pixel of a row of the given depth (1 and 4 bits from the high end of each byte).
uint32_t GetPixel(const uint8_t* row, uint32_t x, uint32_t bits) {
  switch (bits) {
    case 1: return (row[x >> 3] >> (7 - (x & 7))) & 1;
    case 4: return (row[x >> 1] >> ((x & 1) != 0 ? 0 : 4)) & 0xF;
    case 8: return row[x];
    default: return row[3 * x] | row[3 * x + 1] << 8 | row[3 * x + 2] << 16;
  }
}

void SetPixel(uint8_t* row, uint32_t x, uint32_t bits, uint32_t v) {
  switch (bits) {
    case 1: {
      const uint8_t bit = static_cast<uint8_t>(0x80 >> (x & 7));
      row[x >> 3] = static_cast<uint8_t>((v & 1) != 0 ? row[x >> 3] | bit : row[x >> 3] & ~bit);
      break;
    }
    case 4: {
      const int shift = (x & 1) != 0 ? 0 : 4;
      row[x >> 1] = static_cast<uint8_t>((row[x >> 1] & ~(0xF << shift)) | (v & 0xF) << shift);
      break;
    }
    case 8: row[x] = static_cast<uint8_t>(v); break;
    default:
      row[3 * x] = static_cast<uint8_t>(v);
      row[3 * x + 1] = static_cast<uint8_t>(v >> 8);
      row[3 * x + 2] = static_cast<uint8_t>(v >> 16);
      break;
  }
}

// How one band's rows become BMP rows: which rows of the image they are and where each
// BMP pixel comes from.
struct BandPlacement {
  uint64_t first_row;  // counted from the image's bottom
  uint32_t rows;       // BMP rows the band gives
  uint32_t width;      // pixels of a BMP row
  uint32_t height;     // BMP rows of the page
};

// The band's BMP rows by orientation: 0 the page as drawn, 1 its columns as rows (each read
// from the bottom up), 2 and 3 the same turned by 180 degrees. The first row (nearest the
// image's bottom) is the band's extent before it in the direction the rows are counted.
bool PlaceBand(const Pdev* pdev, const PreviewBmpLayout& layout, BandPlacement* out) {
  const int64_t iw = pdev->pd_ImageWidth, ih = pdev->pd_ImageHeight;
  const int64_t left = pdev->pd_BandLeft, top = pdev->pd_BandTop;
  const int64_t cx = pdev->pd_BandCx, cy = pdev->pd_BandCy;
  int64_t first = 0;
  switch (pdev->pd_Orientation & (kOrientLandscape | kOrientTurned)) {
    case 0: first = ih - top - cy; break;
    case 1: first = iw - left - cx; break;
    case 2: first = top; break;
    default: first = left; break;
  }
  const int64_t rows = Landscape(pdev) ? cx : cy;
  if (first < 0 || rows <= 0 || first + rows > layout.pbl_Height) return false;
  *out = {static_cast<uint64_t>(first), static_cast<uint32_t>(rows), layout.pbl_Width, layout.pbl_Height};
  return true;
}

// The page position (x, y) of BMP pixel (column c, row r from the top).
void PagePoint(const Pdev* pdev, int64_t c, int64_t r, int64_t* x, int64_t* y) {
  const int64_t iw = pdev->pd_ImageWidth, ih = pdev->pd_ImageHeight;
  switch (pdev->pd_Orientation & (kOrientLandscape | kOrientTurned)) {
    case 0: *x = c, *y = r; break;
    case 1: *x = r, *y = ih - 1 - c; break;
    case 2: *x = iw - 1 - c, *y = ih - 1 - r; break;
    default: *x = iw - 1 - r, *y = c; break;
  }
}

// One BMP row (row r from the top) of a drawn band: each pixel from the band, turned to
// grey where the output is 8-bit and the band 24-bit; pixels off the band keep the fill.
void TurnRow(const Pdev* pdev, const SURFOBJ* band, uint32_t out_bits, uint32_t grey_mode, int64_t r,
             uint32_t width, uint8_t* out) {
  const uint32_t in_bits = pdev->pd_BitsPerPixel;
  const auto* scan0 = static_cast<const uint8_t*>(band->pvScan0);
  const int64_t cx = pdev->pd_BandCx, cy = pdev->pd_BandCy;
  const bool grey = in_bits == 24 && out_bits == 8;
  for (uint32_t c = 0; c < width; ++c) {
    int64_t x = 0, y = 0;
    PagePoint(pdev, c, r, &x, &y);
    x -= pdev->pd_BandLeft;
    y -= pdev->pd_BandTop;
    if (x < 0 || y < 0 || x >= cx || y >= cy) continue;
    const uint8_t* row = scan0 + y * band->lDelta;
    uint32_t v = GetPixel(row, static_cast<uint32_t>(x), in_bits);
    if (grey) {
      uint8_t g = 0;
      PreviewRowToGray(row + 3 * x, &g, 3, 1, grey_mode);
      v = g;
    }
    SetPixel(out, c, out_bits, v);
  }
}

uint8_t FillByte(const Pdev* pdev, bool packed) {
  if (packed) return pdev->pd_EraseColor == 0 ? 0x00 : 0xFF;
  return static_cast<uint8_t>(pdev->pd_EraseColor);
}

// Both depth paths: the band's rows at their place in the BMP, written upwards from the
// row nearest the image's bottom.
bool WriteRows(SURFOBJ* band, Pdev* pdev, HANDLE file, bool packed) {
  PreviewBmpLayout layout{};
  BandPlacement place{};
  if (!PreviewLayout(pdev, &layout) || !PlaceBand(pdev, layout, &place)) return false;
  const uint32_t out_bits = layout.pbl_BitCount;
  if (packed != (out_bits < 8) || (!packed && pdev->pd_BitsPerPixel < out_bits)) return false;
  const bool drawn = BandDrawn(pdev);
  if (drawn && (band == nullptr || band->pvScan0 == nullptr)) return false;
  const uint64_t row_bytes = layout.pbl_RowBytes;
  auto* row = static_cast<uint8_t*>(GlobalAlloc(GMEM_FIXED, row_bytes));
  if (row == nullptr) return false;
  const bool luts = pdev->pd_PreviewMode && out_bits == 24 && pdev->pd_PreviewLutsBuilt;
  const uint32_t grey_mode = drawn && pdev->pd_BitsPerPixel == 24 && out_bits == 8 ? GreyMode(pdev) : 0;
  const uint8_t fill = FillByte(pdev, packed);
  bool ok = SeekTo(file, uint64_t{pdev->pd_PreviewOffset} + place.first_row * row_bytes);
  for (uint32_t k = 0; ok && k < place.rows; ++k) {
    std::memset(row, fill, row_bytes);
    const uint64_t from_bottom = place.first_row + k;
    if (drawn) TurnRow(pdev, band, out_bits, grey_mode, place.height - 1 - from_bottom, place.width, row);
    if (luts) PreviewApplyLuts(pdev, row, place.width);
    ok = WriteAll(file, row, row_bytes);
  }
  GlobalFree(row);
  return ok;
}

}  // namespace

bool PreviewLayout(const Pdev* pdev, PreviewBmpLayout* layout) {
  uint32_t bits = 0, entries = 0;
  switch (pdev->pd_ColorMode) {
    case kColorMono1: bits = 1, entries = 2; break;
    case kColorPalette4: bits = 4, entries = 16; break;
    case kColorMask8:
    case kColorGrey8: bits = 8, entries = 256; break;
    case kColorBgr24:
      if (pdev->pd_ColourPrint) {
        bits = 24;
      } else {
        bits = 8, entries = 256;
      }
      break;
    default: return false;
  }
  uint64_t w = pdev->pd_ImageWidth, h = pdev->pd_ImageHeight;
  if (Landscape(pdev)) std::swap(w, h);
  if (w == 0 || h == 0 || w > INT32_MAX || h > INT32_MAX) return false;
  const uint64_t row = ((bits * w + 31) / 8) & ~uint64_t{3};
  const uint64_t header = kBmpHeaderBytes + 4 * uint64_t{entries};
  const uint64_t file = row * h + header;
  if (file > 0xFFFFFFFF) return false;
  *layout = {bits, entries, static_cast<uint32_t>(w), static_cast<uint32_t>(h), row, header, file};
  return true;
}

HANDLE PreviewOpenFile(const WCHAR* path, uint32_t* record_offset, uint32_t* image_offset, Pdev* pdev) {
  if (record_offset == nullptr || image_offset == nullptr || pdev == nullptr) return INVALID_HANDLE_VALUE;
  HANDLE file = CreateUserNamedFile(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, pdev->pd_Printer, pdev->pd_JobId);
  if (file == INVALID_HANDLE_VALUE) return INVALID_HANDLE_VALUE;
  uint8_t header[kPreviewHeaderBytes] = {};
  PreviewBmpLayout layout{};
  LARGE_INTEGER size{};
  bool ok = ReadUpTo(file, header, sizeof header) == sizeof header &&
            std::memcmp(header + kPreviewMagicOffset, kPreviewMagic, sizeof kPreviewMagic) == 0 &&
            PreviewLayout(pdev, &layout) && GetFileSizeEx(file, &size) && size.QuadPart >= 0;
  const uint64_t record = Get32(header + kPreviewRecordOffsetField);
  const uint64_t image = Get32(header + kPreviewImageOffsetField);
  if (ok) {
    const uint64_t file_bytes = static_cast<uint64_t>(size.QuadPart);
    const uint64_t bmp = layout.pbl_FileBytes;
    ok = image != kPreviewRefusedPage && record >= kPreviewHeaderBytes && image >= kPreviewHeaderBytes &&
         record <= file_bytes && image <= std::max(file_bytes, record + kPreviewInfoBytes) &&
         !Overlap(record, kPreviewInfoBytes, image, bmp) && image + bmp <= kFourGiB;
  }
  if (!ok) {
    CloseHandle(file);
    return INVALID_HANDLE_VALUE;
  }
  *record_offset = static_cast<uint32_t>(record);
  *image_offset = static_cast<uint32_t>(image);
  return file;
}

bool PreviewWriteInfo(Pdev* pdev, HANDLE file, uint32_t record_offset) {
  if (pdev == nullptr || file == nullptr || file == INVALID_HANDLE_VALUE) return false;
  uint8_t record[kPreviewInfoBytes] = {};
  Put32(record + 0, kPreviewInfoBytes);
  Put32(record + 4, pdev->pd_PaperExtentY);
  Put32(record + 8, pdev->pd_PaperExtentX);
  Put32(record + 12, static_cast<uint32_t>(pdev->pd_ShiftX));
  Put32(record + 16, static_cast<uint32_t>(pdev->pd_ShiftY));
  return SeekTo(file, record_offset) && WriteAll(file, record, sizeof record);
}

bool PreviewWriteBmpHeader(Pdev* pdev, HANDLE file) {
  PreviewBmpLayout layout{};
  if (pdev == nullptr || file == nullptr || file == INVALID_HANDLE_VALUE || !PreviewLayout(pdev, &layout)) {
    return false;
  }
  if (layout.pbl_BitCount >= 8) {
    PreviewBuildAdjustLuts(pdev, layout.pbl_BitCount == 24);
  } else {
    PreviewFreeLuts(pdev);
  }
  uint8_t h[kMaxHeaderBytes] = {};
  uint32_t res_x = pdev->pd_ResX, res_y = pdev->pd_ResY;
  if (Landscape(pdev)) std::swap(res_x, res_y);
  h[0] = 'B', h[1] = 'M';
  Put32(h + 2, static_cast<uint32_t>(layout.pbl_FileBytes));
  Put32(h + 10, static_cast<uint32_t>(layout.pbl_HeaderBytes));
  uint8_t* info = h + kBmpFileHeaderBytes;
  Put32(info + 0, kBmpInfoHeaderBytes);
  Put32(info + 4, layout.pbl_Width);
  Put32(info + 8, layout.pbl_Height);
  Put16(info + 12, 1);
  Put16(info + 14, layout.pbl_BitCount);
  // Compression 0, image size 0; the resolutions in dots per inch, as the previewer reads them.
  Put32(info + 24, res_x);
  Put32(info + 28, res_y);
  uint8_t* palette = h + kBmpHeaderBytes;
  for (uint32_t i = 0; i < layout.pbl_PaletteEntries; ++i) {
    uint8_t* e = palette + 4 * i;
    if (layout.pbl_PaletteEntries == 2) {
      e[0] = e[1] = e[2] = i == 0 ? 0 : 255;
    } else if (layout.pbl_PaletteEntries == 16) {
      const uint32_t k = i & 7;  // bit 0 red, 1 green, 2 blue; 8 to 15 repeat 0 to 7
      e[0] = (k & 4) != 0 ? 255 : 0;
      e[1] = (k & 2) != 0 ? 255 : 0;
      e[2] = (k & 1) != 0 ? 255 : 0;
    } else {
      const uint32_t k = pdev->pd_EraseColor == 0 ? 255 - i : i;  // white is 0 in such a band
      const bool luts = pdev->pd_PreviewLutsBuilt != 0;
      e[0] = luts ? pdev->pd_PreviewLutBlue[k] : static_cast<uint8_t>(k);
      e[1] = luts ? pdev->pd_PreviewLutGreen[k] : static_cast<uint8_t>(k);
      e[2] = luts ? pdev->pd_PreviewLutRed[k] : static_cast<uint8_t>(k);
    }
  }
  // The rows are placed from pd_PreviewOffset, so the headers go there too, even at 0.
  if (!SeekTo(file, pdev->pd_PreviewOffset) || !WriteAll(file, h, layout.pbl_HeaderBytes)) return false;
  pdev->pd_PreviewOffset += static_cast<uint32_t>(layout.pbl_HeaderBytes);
  return true;
}

bool PreviewWriteBand(SURFOBJ* band, Pdev* pdev, HANDLE file) {
  if (pdev == nullptr || file == nullptr || file == INVALID_HANDLE_VALUE) return false;
  switch (pdev->pd_BitsPerPixel) {
    case 1:
    case 4: return WriteRows(band, pdev, file, true);
    case 8:
    case 24: return WriteRows(band, pdev, file, false);
    default: return false;  // no colour mode has a 32-bit BMP
  }
}

void PreviewRowToGray(const uint8_t* source, uint8_t* out, uint32_t step, uint32_t pixels, uint32_t mode) {
  for (uint32_t i = 0; i < pixels; ++i, source += step) {
    const uint32_t b = source[0], g = source[1], r = source[2];
    out[i] = static_cast<uint8_t>(mode == kGreyModeWeighted ? (g * 9617 + r * 4899 + b * 1868) >> 14
                                                            : (3 * r + 6 * g + b) / 10);
  }
}

bool CloseHandleIfValid(HANDLE handle) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return true;
  return CloseHandle(handle) != FALSE;
}

void PreviewClosePage(Pdev* pdev) {
  CloseHandleIfValid(pdev->pd_PreviewFile);
  pdev->pd_PreviewFile = nullptr;
  PreviewFreeLuts(pdev);
}
