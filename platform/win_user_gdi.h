// The user-mode GDI calls a driver makes outside the engine: bitmap resources of a module
// (LoadImageW), the screen's device context and device-independent bits (GetDIBits).
// A bitmap made here is an engine bitmap (HBITMAP is an HSURF), so the surface counters
// of the stand-in see it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/win_gdi.h"
#include "platform/win_types.h"

struct HDC__;
using HDC = HDC__*;
using HWND = void*;
using HGDIOBJ = void*;

struct BITMAPINFOHEADER {
  DWORD biSize;  // 40
  LONG biWidth;
  LONG biHeight;  // positive: rows stored bottom-up
  WORD biPlanes;
  WORD biBitCount;
  DWORD biCompression;
  DWORD biSizeImage;
  LONG biXPelsPerMeter;
  LONG biYPelsPerMeter;
  DWORD biClrUsed;
  DWORD biClrImportant;
};
struct RGBQUAD {
  uint8_t rgbBlue, rgbGreen, rgbRed, rgbReserved;
};
struct BITMAPINFO {
  BITMAPINFOHEADER bmiHeader;
  RGBQUAD bmiColors[1];
};
static_assert(sizeof(BITMAPINFOHEADER) == 40 && offsetof(BITMAPINFOHEADER, biSizeImage) == 20);
static_assert(sizeof(RGBQUAD) == 4 && sizeof(BITMAPINFO) == 44);

constexpr DWORD ERROR_RESOURCE_NAME_NOT_FOUND = 1814;
constexpr DWORD BI_RGB = 0;
constexpr UINT DIB_RGB_COLORS = 0;
constexpr UINT IMAGE_BITMAP = 0;
constexpr UINT LR_DEFAULTCOLOR = 0x0;
constexpr UINT LR_CREATEDIBSECTION = 0x2000;
constexpr uintptr_t kResourceTypeBitmap = 2;  // RT_BITMAP

inline LPCWSTR MAKEINTRESOURCEW(uint16_t id) { return reinterpret_cast<LPCWSTR>(static_cast<uintptr_t>(id)); }

// A module's resources: the module exports kPlatformResourceExport, a function returning
// a table that ends with a zero type. A bitmap's data is a packed DIB as Windows stores
// RT_BITMAP: the 40-byte header, the colour table, the rows.
struct PlatformResource {
  uintptr_t type;  // kResourceTypeBitmap
  uint32_t id;
  const void* data;
  uint32_t size;
};
using PlatformResourceTableProc = const PlatformResource* (*)();
constexpr char kPlatformResourceExport[] = "RarivaResourceTable";

// The bitmap resource id (MAKEINTRESOURCEW) of module as a 1-, 4-, 8- or 24-bit engine
// bitmap; null with ERROR_RESOURCE_NAME_NOT_FOUND when the module has no such resource,
// ERROR_INVALID_DATA for a damaged one. Other image types and named resources are not
// served (ERROR_NOT_SUPPORTED).
RARIVA_EXPORT HANDLE LoadImageW(HINSTANCE module, LPCWSTR name, UINT type, int cx, int cy, UINT flags);
// The screen's device context (window null only); ReleaseDC returns 1 for it.
RARIVA_EXPORT HDC GetDC(HWND window);
RARIVA_EXPORT int ReleaseDC(HWND window, HDC dc);
// With bits null and biBitCount 0: fills the header (size, bottom-up height, depth, image
// size) and returns 1. Otherwise copies lines rows from start (counted from the bottom for
// a positive biHeight, from the top for a negative one) at the bitmap's own depth, with the
// colour table for 8 bits or fewer; returns the rows copied, 0 on failure.
RARIVA_EXPORT int GetDIBits(HDC dc, HBITMAP bitmap, UINT start, UINT lines, LPVOID bits, BITMAPINFO* info,
                            UINT usage);
// Deletes a bitmap from LoadImageW; FALSE for anything else.
RARIVA_EXPORT BOOL DeleteObject(HGDIOBJ object);
