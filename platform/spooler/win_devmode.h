// The public device mode as applications, GDI and the spooler exchange it: 220 bytes,
// little-endian, wide strings of 16-bit units. A driver's private bytes follow it.
#pragma once

#include <cstddef>

#include "platform/win_types.h"

// Fixes the byte layout of a print-settings record that separately built code passes around as raw
// memory. The DM_* bits say which settings in the structure count, and the DMORIENT_*, DMCOLOR_*,
// DMDUP_*, DMPAPER_* and DMRES_* constants are values for the matching members. The static_asserts
// at the end tie size and offsets to fixed numbers, so a changed member type, order or packing
// stops the build instead of silently shifting data.
constexpr size_t CCHDEVICENAME = 32;
constexpr size_t CCHFORMNAME = 32;

// dmFields bits
constexpr DWORD DM_ORIENTATION = 0x00000001;
constexpr DWORD DM_PAPERSIZE = 0x00000002;
constexpr DWORD DM_PAPERLENGTH = 0x00000004;
constexpr DWORD DM_PAPERWIDTH = 0x00000008;
constexpr DWORD DM_SCALE = 0x00000010;
constexpr DWORD DM_COPIES = 0x00000100;
constexpr DWORD DM_DEFAULTSOURCE = 0x00000200;
constexpr DWORD DM_PRINTQUALITY = 0x00000400;
constexpr DWORD DM_COLOR = 0x00000800;
constexpr DWORD DM_DUPLEX = 0x00001000;
constexpr DWORD DM_YRESOLUTION = 0x00002000;
constexpr DWORD DM_TTOPTION = 0x00004000;
constexpr DWORD DM_COLLATE = 0x00008000;
constexpr DWORD DM_FORMNAME = 0x00010000;
constexpr DWORD DM_LOGPIXELS = 0x00020000;
// Out of numeric order here; it is a single bit like the others, so they can all be combined with
// OR.
constexpr DWORD DM_NUP = 0x00000040;
constexpr DWORD DM_ICMMETHOD = 0x00800000;
constexpr DWORD DM_ICMINTENT = 0x01000000;
constexpr DWORD DM_MEDIATYPE = 0x02000000;
constexpr DWORD DM_DITHERTYPE = 0x04000000;

constexpr SHORT DMORIENT_PORTRAIT = 1;
constexpr SHORT DMORIENT_LANDSCAPE = 2;
constexpr SHORT DMCOLOR_MONOCHROME = 1;
constexpr SHORT DMCOLOR_COLOR = 2;
constexpr SHORT DMDUP_SIMPLEX = 1;
constexpr SHORT DMDUP_VERTICAL = 2;
constexpr SHORT DMDUP_HORIZONTAL = 3;
constexpr SHORT DMPAPER_A4 = 9;
// The named qualities are negative so that they can share dmPrintQuality with real resolutions:
// 600 means dots per inch, -4 means DMRES_HIGH.
constexpr SHORT DMRES_DRAFT = -1;
constexpr SHORT DMRES_LOW = -2;
constexpr SHORT DMRES_MEDIUM = -3;
constexpr SHORT DMRES_HIGH = -4;

struct DEVMODEW {
  // Takes 64 bytes, which leaves 31 units for a name when one holds the terminating null.
  WCHAR dmDeviceName[CCHDEVICENAME];
  WORD dmSpecVersion;
  WORD dmDriverVersion;
  WORD dmSize;         // bytes of this public part: 220
  // A whole device mode takes dmSize + dmDriverExtra bytes, e.g. 220 + 100 = 320; copying only
  // sizeof(DEVMODEW) loses the private part.
  WORD dmDriverExtra;  // bytes of the driver's private part that follows
  // Test the bit before reading a member: 0x00000003 marks only dmOrientation and dmPaperSize as
  // set.
  DWORD dmFields;      // which of the fields below are meaningful (DM_*)
  SHORT dmOrientation;
  SHORT dmPaperSize;
  // A4 is 2970 long and 2100 wide; a SHORT ends at 32767, about 3.27 m.
  SHORT dmPaperLength;  // 0.1 mm
  SHORT dmPaperWidth;   // 0.1 mm
  SHORT dmScale;        // percent
  SHORT dmCopies;
  SHORT dmDefaultSource;
  SHORT dmPrintQuality;  // DMRES_* or dots per inch
  SHORT dmColor;
  SHORT dmDuplex;
  SHORT dmYResolution;
  SHORT dmTTOption;
  SHORT dmCollate;
  WCHAR dmFormName[CCHFORMNAME];
  // Fills bytes 166 and 167, so the DWORDs after it start at 168, a multiple of 4, without
  // padding.
  WORD dmLogPixels;
  DWORD dmBitsPerPel;
  DWORD dmPelsWidth;
  DWORD dmPelsHeight;
  DWORD dmNup;  // shares its place with the display flags of screen device modes
  DWORD dmDisplayFrequency;
  DWORD dmICMMethod;
  DWORD dmICMIntent;
  DWORD dmMediaType;
  DWORD dmDitherType;
  DWORD dmReserved1;
  DWORD dmReserved2;
  DWORD dmPanningWidth;
  DWORD dmPanningHeight;
};

static_assert(sizeof(DEVMODEW) == 220);
static_assert(offsetof(DEVMODEW, dmSpecVersion) == 64 && offsetof(DEVMODEW, dmDriverVersion) == 66);
static_assert(offsetof(DEVMODEW, dmSize) == 68 && offsetof(DEVMODEW, dmDriverExtra) == 70);
static_assert(offsetof(DEVMODEW, dmFields) == 72 && offsetof(DEVMODEW, dmOrientation) == 76);
static_assert(offsetof(DEVMODEW, dmPaperSize) == 78 && offsetof(DEVMODEW, dmPaperLength) == 80);
static_assert(offsetof(DEVMODEW, dmPaperWidth) == 82 && offsetof(DEVMODEW, dmScale) == 84);
static_assert(offsetof(DEVMODEW, dmCopies) == 86 && offsetof(DEVMODEW, dmDefaultSource) == 88);
static_assert(offsetof(DEVMODEW, dmPrintQuality) == 90 && offsetof(DEVMODEW, dmColor) == 92);
static_assert(offsetof(DEVMODEW, dmDuplex) == 94 && offsetof(DEVMODEW, dmYResolution) == 96);
static_assert(offsetof(DEVMODEW, dmTTOption) == 98 && offsetof(DEVMODEW, dmCollate) == 100);
static_assert(offsetof(DEVMODEW, dmFormName) == 102 && offsetof(DEVMODEW, dmLogPixels) == 166);
static_assert(offsetof(DEVMODEW, dmBitsPerPel) == 168 && offsetof(DEVMODEW, dmPelsWidth) == 172);
static_assert(offsetof(DEVMODEW, dmPelsHeight) == 176 && offsetof(DEVMODEW, dmNup) == 180);
static_assert(offsetof(DEVMODEW, dmDisplayFrequency) == 184 && offsetof(DEVMODEW, dmICMMethod) == 188);
static_assert(offsetof(DEVMODEW, dmICMIntent) == 192 && offsetof(DEVMODEW, dmMediaType) == 196);
// dmReserved2 has no check of its own, but its neighbours at 204 and 212 hold it at 208.
static_assert(offsetof(DEVMODEW, dmDitherType) == 200 && offsetof(DEVMODEW, dmReserved1) == 204);
static_assert(offsetof(DEVMODEW, dmPanningWidth) == 212 && offsetof(DEVMODEW, dmPanningHeight) == 216);
