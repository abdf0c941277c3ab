// Bitmap resources and device-independent bits: LoadImageW reads a packed DIB from a
// module's resource table into an engine bitmap (rows top-down) and keeps its colour table
// beside it; GetDIBits hands the rows back as a DIB.
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "platform/win_base.h"
#include "platform/win_user_gdi.h"

namespace {

// Serves bitmaps to callers that know them only by handle. LoadImageW checks a resource, copies
// its rows into a new surface and enters the handle in the shared table; GetDIBits and
// DeleteObject accept only handles found there. The lock guards the table alone, not the pixels,
// and is released before surface calls are made.
struct DibState {
  std::mutex lock;
  std::map<HBITMAP, std::vector<RGBQUAD>> colours;  // every bitmap LoadImageW made
};
DibState& Dib() {
  // Never deleted, so the table stays usable while other static objects are destroyed at exit.
  static DibState* state = new DibState();
  return *state;
}

// A token that is compared but never dereferenced.
HDC__* const kScreenDc = reinterpret_cast<HDC__*>(static_cast<uintptr_t>(0x5C00));

ULONG FormatFor(WORD bits) {
  switch (bits) {
    case 1: return BMF_1BPP;
    case 4: return BMF_4BPP;
    case 8: return BMF_8BPP;
    case 24: return BMF_24BPP;
    default: return 0;
  }
}

// Rows are padded to 4 bytes: 5 pixels of 24 bits are 120 bits, (120 + 31) / 32 = 4 words, so 16
// bytes.
uint64_t DibStride(uint64_t width, uint32_t bits) { return ((width * bits + 31) / 32) * 4; }

const PlatformResource* FindResource(HINSTANCE module, uintptr_t type, uint32_t id) {
  auto table_proc = reinterpret_cast<PlatformResourceTableProc>(GetProcAddress(module, kPlatformResourceExport));
  if (table_proc == nullptr) return nullptr;
  // The table ends at the entry whose type is 0, and the first match wins.
  for (const PlatformResource* r = table_proc(); r != nullptr && r->type != 0; ++r) {
    if (r->type == type && r->id == id) return r;
  }
  return nullptr;
}

}  // namespace

RARIVA_EXPORT HANDLE LoadImageW(HINSTANCE module, LPCWSTR name, UINT type, int, int, UINT) {
  const auto id = reinterpret_cast<uintptr_t>(name);
  // The name must be an integer resource id carried in the pointer value. A larger value would be
  // a pointer to a string, which is refused and never read.
  if (module == nullptr || type != IMAGE_BITMAP || id > 0xFFFF) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  const PlatformResource* r = FindResource(module, kResourceTypeBitmap, static_cast<uint32_t>(id));
  if (r == nullptr || r->data == nullptr) {
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
  }
  BITMAPINFOHEADER h{};
  if (r->size < sizeof h) {
    SetLastError(ERROR_INVALID_DATA);
    return nullptr;
  }
  // Copied out so that the resource data needs no particular alignment.
  std::memcpy(&h, r->data, sizeof h);
  const ULONG format = FormatFor(h.biBitCount);
  const bool top_down = h.biHeight < 0;
  // Widened before the sign changes, because the lowest 32-bit height has no positive counterpart;
  // the INT32_MAX test below then refuses it.
  const int64_t height = top_down ? -int64_t{h.biHeight} : h.biHeight;
  // A count of 0 stands for the full table, 256 entries at 8 bits.
  const uint64_t palette = h.biBitCount <= 8 ? (h.biClrUsed != 0 ? h.biClrUsed : 1u << h.biBitCount) : 0;
  const uint64_t stride = h.biWidth > 0 ? DibStride(static_cast<uint64_t>(h.biWidth), h.biBitCount) : 0;
  // The order matters: an unsupported depth stops at format == 0, before the depth is used as a
  // shift count. The size test covers header, colour table and rows, so the copies below stay
  // inside the resource.
  if (h.biSize != sizeof h || format == 0 || h.biPlanes != 1 || h.biCompression != BI_RGB || h.biWidth <= 0 ||
      height <= 0 || height > INT32_MAX || palette > (1u << h.biBitCount) ||
      h.biSize + palette * 4 + stride * static_cast<uint64_t>(height) > r->size) {
    SetLastError(ERROR_INVALID_DATA);
    return nullptr;
  }
  HBITMAP bitmap = EngCreateBitmap({h.biWidth, static_cast<LONG>(height)}, static_cast<LONG>(stride), format,
                                   BMF_TOPDOWN, nullptr);
  SURFOBJ* so = bitmap != nullptr ? EngLockSurface(bitmap) : nullptr;
  if (so == nullptr) {
    if (bitmap != nullptr) EngDeleteSurface(bitmap);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  const auto* bytes = static_cast<const uint8_t*>(r->data);
  std::vector<RGBQUAD> colours(palette);
  if (palette != 0) std::memcpy(colours.data(), bytes + h.biSize, palette * 4);
  const uint8_t* rows = bytes + h.biSize + palette * 4;
  for (int64_t y = 0; y < height; ++y) {
    // A bottom-up DIB stores its last row first: with 3 rows, y = 0 reads stored row 2.
    const int64_t from = top_down ? y : height - 1 - y;
    std::memcpy(static_cast<uint8_t*>(so->pvScan0) + y * so->lDelta, rows + from * stride, stride);
  }
  EngUnlockSurface(so);
  // The handle enters the table only once its pixels are complete.
  std::lock_guard<std::mutex> lk(Dib().lock);
  Dib().colours[bitmap] = std::move(colours);
  return bitmap;
}

RARIVA_EXPORT HDC GetDC(HWND window) {
  if (window != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return kScreenDc;
}

RARIVA_EXPORT int ReleaseDC(HWND, HDC dc) { return dc == kScreenDc ? 1 : 0; }

RARIVA_EXPORT int GetDIBits(HDC dc, HBITMAP bitmap, UINT start, UINT lines, LPVOID bits, BITMAPINFO* info, UINT usage) {
  if (dc == nullptr || info == nullptr || info->bmiHeader.biSize < sizeof(BITMAPINFOHEADER) ||
      usage != DIB_RGB_COLORS) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::vector<RGBQUAD> colours;
  {
    std::lock_guard<std::mutex> lk(Dib().lock);
    auto it = Dib().colours.find(bitmap);
    if (it == Dib().colours.end()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return 0;
    }
    // Copied so that the lock need not be held during the surface work.
    colours = it->second;
  }
  SURFOBJ* so = EngLockSurface(bitmap);
  if (so == nullptr) return 0;
  WORD depth = 0;
  switch (so->iBitmapFormat) {
    case BMF_1BPP: depth = 1; break;
    case BMF_4BPP: depth = 4; break;
    case BMF_8BPP: depth = 8; break;
    // LoadImageW makes only 1, 4, 8 and 24 bit surfaces, so the rest is 24.
    default: depth = 24; break;
  }
  const LONG width = so->sizlBitmap.cx, height = so->sizlBitmap.cy;
  const uint64_t stride = DibStride(static_cast<uint64_t>(width), depth);
  BITMAPINFOHEADER& h = info->bmiHeader;
  int result = 0;
  // No buffer and a zero bit count ask for the bitmap's description alone; the header is filled in
  // and no colours are written.
  if (bits == nullptr && h.biBitCount == 0) {
    h.biWidth = width;
    h.biHeight = height;
    h.biPlanes = 1;
    h.biBitCount = depth;
    h.biCompression = BI_RGB;
    h.biSizeImage = static_cast<DWORD>(stride * static_cast<uint64_t>(height));
    h.biClrUsed = 0;
    h.biClrImportant = 0;
    result = 1;
  } else if (h.biBitCount != depth || h.biWidth != width || (h.biHeight != height && h.biHeight != -height)) {
    // Only the bitmap's own shape and depth are served.
    SetLastError(ERROR_INVALID_PARAMETER);
  } else {
    const bool top_down = h.biHeight < 0;
    const UINT first = start < static_cast<UINT>(height) ? start : static_cast<UINT>(height);
    const UINT count = lines < static_cast<UINT>(height) - first ? lines : static_cast<UINT>(height) - first;
    if (bits != nullptr) {
      for (UINT i = 0; i < count; ++i) {
        const int64_t dib_row = first + i;  // in the DIB's own order
        // The surface is top-down, so in a bottom-up DIB of 10 rows, row 0 is surface row 9.
        const int64_t y = top_down ? dib_row : height - 1 - dib_row;
        std::memcpy(static_cast<uint8_t*>(bits) + i * stride,
                    static_cast<const uint8_t*>(so->pvScan0) + y * so->lDelta, stride);
      }
    }
    if (depth <= 8) {
      // The whole table is written whatever the number of rows, so info needs room for 2, 16 or
      // 256 colours. Entries the bitmap lacks become zero.
      for (size_t i = 0; i < (size_t{1} << depth); ++i) {
        info->bmiColors[i] = i < colours.size() ? colours[i] : RGBQUAD{};
      }
    }
    h.biSizeImage = static_cast<DWORD>(stride * static_cast<uint64_t>(height));
    // Without a buffer this is still the number of rows that would have been copied.
    result = static_cast<int>(count);
  }
  EngUnlockSurface(so);
  return result;
}

RARIVA_EXPORT BOOL DeleteObject(HGDIOBJ object) {
  auto* bitmap = static_cast<HBITMAP>(object);
  {
    std::lock_guard<std::mutex> lk(Dib().lock);
    // Erasing first means that of two deletes of one handle only one reaches EngDeleteSurface; the
    // other gets ERROR_INVALID_HANDLE.
    if (Dib().colours.erase(bitmap) == 0) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
  }
  return EngDeleteSurface(bitmap);
}
