// The parts of the GDI driver interface that the driver's entry points use: the enable
// data, the hook indexes, surfaces and colour translations. Records passed across the
// interface keep Windows' 64-bit layout.
#pragma once

#include <cstddef>

#include "platform/win_base.h"

using DHPDEV = void*;  // the driver's device record, as GDI holds it
using DHSURF = void*;
using HSURF = void*;
using HDEV = void*;
using HPALETTE = void*;
using PFN = void (*)();
using ROP4 = ULONG;
using MIX = ULONG;
using PBYTE = BYTE*;

// Records whose content later hooks define; only their addresses pass here.
struct DEVMODEW;
struct CLIPOBJ;
struct BRUSHOBJ;
struct COLORADJUSTMENT;

using FIX = LONG;  // 28.4 fixed point
struct POINTFIX {
  FIX x, y;
};
struct BLENDOBJ;
struct TRIVERTEX;
struct STROBJ;
struct FONTOBJ;
struct PATHOBJ;
struct LINEATTRS;
struct PERBANDINFO;
struct LOGCOLORSPACEW;

constexpr ULONG DDI_DRIVER_VERSION_NT5 = 0x20000;
constexpr DWORD DRVQUERY_USERMODE = 1;

// Bitmap formats.
constexpr ULONG BMF_1BPP = 1;
constexpr ULONG BMF_4BPP = 2;
constexpr ULONG BMF_8BPP = 3;
constexpr ULONG BMF_16BPP = 4;
constexpr ULONG BMF_24BPP = 5;
constexpr ULONG BMF_32BPP = 6;
constexpr ULONG BMF_4RLE = 7;
constexpr ULONG BMF_8RLE = 8;
constexpr ULONG BMF_JPEG = 9;
constexpr ULONG BMF_PNG = 10;

// XLATEOBJ flags.
constexpr FLONG XO_TRIVIAL = 0x1;
constexpr FLONG XO_TABLE = 0x2;
constexpr FLONG XO_TO_MONO = 0x4;
constexpr FLONG XO_FROM_CMYK = 0x8;
constexpr FLONG XO_DEVICE_ICM = 0x10;
constexpr FLONG XO_HOST_ICM = 0x20;

// DrvQueryDeviceSupport query types.
constexpr ULONG QDS_CHECKJPEGFORMAT = 0;
constexpr ULONG QDS_CHECKPNGFORMAT = 1;

// DrvDitherColor result that lets GDI halftone the colour.
constexpr ULONG DCR_HALFTONE = 2;

// DDI function indexes.
constexpr ULONG INDEX_DrvEnablePDEV = 0;
constexpr ULONG INDEX_DrvCompletePDEV = 1;
constexpr ULONG INDEX_DrvDisablePDEV = 2;
constexpr ULONG INDEX_DrvEnableSurface = 3;
constexpr ULONG INDEX_DrvDisableSurface = 4;
constexpr ULONG INDEX_DrvResetPDEV = 7;
constexpr ULONG INDEX_DrvDitherColor = 13;
constexpr ULONG INDEX_DrvStrokePath = 14;
constexpr ULONG INDEX_DrvFillPath = 15;
constexpr ULONG INDEX_DrvStrokeAndFillPath = 16;
constexpr ULONG INDEX_DrvPaint = 17;
constexpr ULONG INDEX_DrvBitBlt = 18;
constexpr ULONG INDEX_DrvCopyBits = 19;
constexpr ULONG INDEX_DrvStretchBlt = 20;
constexpr ULONG INDEX_DrvTextOut = 23;
constexpr ULONG INDEX_DrvEscape = 24;
constexpr ULONG INDEX_DrvLineTo = 31;
constexpr ULONG INDEX_DrvSendPage = 32;
constexpr ULONG INDEX_DrvStartPage = 33;
constexpr ULONG INDEX_DrvEndDoc = 34;
constexpr ULONG INDEX_DrvStartDoc = 35;
constexpr ULONG INDEX_DrvStartBanding = 57;
constexpr ULONG INDEX_DrvNextBand = 58;
constexpr ULONG INDEX_DrvIcmCreateColorTransform = 64;
constexpr ULONG INDEX_DrvIcmDeleteColorTransform = 65;
constexpr ULONG INDEX_DrvIcmCheckBitmapBits = 66;
constexpr ULONG INDEX_DrvGradientFill = 68;
constexpr ULONG INDEX_DrvStretchBltROP = 69;
constexpr ULONG INDEX_DrvPlgBlt = 70;
constexpr ULONG INDEX_DrvAlphaBlend = 71;
constexpr ULONG INDEX_DrvTransparentBlt = 74;
constexpr ULONG INDEX_DrvQueryPerBandInfo = 75;
constexpr ULONG INDEX_DrvQueryDeviceSupport = 76;

struct DRVFN {
  ULONG iFunc;  // DDI function index
  PFN pfn;
};

struct DRVENABLEDATA {
  ULONG iDriverVersion;
  ULONG c;           // entries in pdrvfn
  DRVFN* pdrvfn;
};

struct SURFOBJ {
  DHSURF dhsurf;
  HSURF hsurf;
  DHPDEV dhpdev;     // the driver's device record behind the surface
  HDEV hdev;
  SIZEL sizlBitmap;
  ULONG cjBits;
  PVOID pvBits;
  PVOID pvScan0;     // first scan line
  LONG lDelta;       // signed step between scan lines in bytes
  ULONG iUniq;
  ULONG iBitmapFormat;  // BMF_*
  USHORT iType;
  USHORT fjBitmap;
};

struct XLATEOBJ {
  ULONG iUniq;
  FLONG flXlate;     // XO_*
  USHORT iSrcType;
  USHORT iDstType;
  ULONG cEntries;
  ULONG* pulXlate;
};

struct XFORMOBJ {
  ULONG ulReserved;
};

static_assert(sizeof(DRVFN) == 16 && offsetof(DRVFN, pfn) == 8);
static_assert(sizeof(DRVENABLEDATA) == 16 && offsetof(DRVENABLEDATA, pdrvfn) == 8);
static_assert(sizeof(SURFOBJ) == 80 && offsetof(SURFOBJ, dhpdev) == 16 && offsetof(SURFOBJ, pvScan0) == 56 &&
              offsetof(SURFOBJ, iBitmapFormat) == 72 && offsetof(SURFOBJ, fjBitmap) == 78);
static_assert(sizeof(XLATEOBJ) == 24 && offsetof(XLATEOBJ, flXlate) == 4 && offsetof(XLATEOBJ, pulXlate) == 16);

// ---- surfaces, palettes and device information ----

using HBITMAP = HSURF;

// EngCreateBitmap flags.
constexpr FLONG BMF_TOPDOWN = 0x1;     // row 0 is the top row (pvScan0 = pvBits, lDelta > 0)
constexpr FLONG BMF_NOZEROINIT = 0x2;  // the bits need not be cleared
constexpr FLONG BMF_DONTCACHE = 0x4;
constexpr FLONG BMF_USERMEM = 0x8;     // bits from user-mode memory

// SURFOBJ.iType.
constexpr USHORT STYPE_BITMAP = 0;
constexpr USHORT STYPE_DEVICE = 1;

// EngAssociateSurface hook flags (the drawing calls GDI routes to the driver).
constexpr FLONG HOOK_BITBLT = 0x1;
constexpr FLONG HOOK_STRETCHBLT = 0x2;
constexpr FLONG HOOK_PLGBLT = 0x4;
constexpr FLONG HOOK_TEXTOUT = 0x8;
constexpr FLONG HOOK_PAINT = 0x10;
constexpr FLONG HOOK_STROKEPATH = 0x20;
constexpr FLONG HOOK_FILLPATH = 0x40;
constexpr FLONG HOOK_STROKEANDFILLPATH = 0x80;
constexpr FLONG HOOK_LINETO = 0x100;
constexpr FLONG HOOK_COPYBITS = 0x400;
constexpr FLONG HOOK_STRETCHBLTROP = 0x2000;
constexpr FLONG HOOK_TRANSPARENTBLT = 0x8000;
constexpr FLONG HOOK_ALPHABLEND = 0x10000;
constexpr FLONG HOOK_GRADIENTFILL = 0x20000;

// EngCreatePalette modes.
constexpr ULONG PAL_INDEXED = 0x1;
constexpr ULONG PAL_BITFIELDS = 0x2;
constexpr ULONG PAL_RGB = 0x4;
constexpr ULONG PAL_BGR = 0x8;

// GDIINFO values.
constexpr ULONG GDI_DRIVER_VERSION = 0x600;
constexpr ULONG DT_RASPRINTER = 2;
constexpr ULONG PRIMARY_ORDER_CBA = 4;
constexpr ULONG HT_PATSIZE_8x8_M = 7;
constexpr ULONG HT_FORMAT_1BPP = 0;
constexpr ULONG HT_FORMAT_4BPP = 2;
constexpr ULONG HT_FORMAT_8BPP = 4;
constexpr ULONG HT_FORMAT_24BPP = 6;
constexpr FLONG HT_FLAG_HAS_BLACK_DYE = 0x2;
constexpr FLONG HT_FLAG_OUTPUT_CMY = 0x100;
constexpr FLONG HT_FLAG_ADDITIVE_PRIMS = 0x4;
constexpr FLONG HT_FLAG_USE_8BPP_BITMASK = 0x8;
constexpr FLONG HT_FLAG_8BPP_CMY332_MASK = 0x400;

struct CIECHROMA {
  LONG x, y, Y;
};

struct COLORINFO {
  CIECHROMA Red, Green, Blue, Cyan, Magenta, Yellow, AlignmentWhite;
  LONG RedGamma, GreenGamma, BlueGamma;
  LONG MagentaInCyanDye, YellowInCyanDye, CyanInMagentaDye, YellowInMagentaDye, CyanInYellowDye,
      MagentaInYellowDye;
};

// What a driver tells GDI about its device at DrvEnablePDEV.
struct GDIINFO {
  ULONG ulVersion;
  ULONG ulTechnology;
  ULONG ulHorzSize;  // negative: micrometres
  ULONG ulVertSize;
  ULONG ulHorzRes;   // printable pixels
  ULONG ulVertRes;
  ULONG cBitsPixel;
  ULONG cPlanes;
  ULONG ulNumColors;
  ULONG flRaster;
  ULONG ulLogPixelsX;
  ULONG ulLogPixelsY;
  ULONG flTextCaps;
  ULONG ulDACRed, ulDACGreen, ulDACBlue;
  ULONG ulAspectX, ulAspectY, ulAspectXY;
  LONG xStyleStep, yStyleStep, denStyleStep;
  POINTL ptlPhysOffset;
  SIZEL szlPhysSize;
  ULONG ulNumPalReg;
  COLORINFO ciDevice;
  ULONG ulDevicePelsDPI;
  ULONG ulPrimaryOrder;
  ULONG ulHTPatternSize;
  ULONG ulHTOutputFormat;
  ULONG flHTFlags;
  ULONG ulVRefresh;
  ULONG ulBltAlignment;
  ULONG ulPanningHorzRes, ulPanningVertRes;
  ULONG xPanningAlignment, yPanningAlignment;
  ULONG cxHTPat, cyHTPat;
  BYTE* pHTPatA;
  BYTE* pHTPatB;
  BYTE* pHTPatC;
  ULONG flShadeBlend;
  ULONG ulPhysicalPixelCharacteristics;
  ULONG ulPhysicalPixelGamma;
};

constexpr size_t LF_FACESIZE = 32;
struct LOGFONTW {
  LONG lfHeight, lfWidth, lfEscapement, lfOrientation, lfWeight;
  BYTE lfItalic, lfUnderline, lfStrikeOut, lfCharSet, lfOutPrecision, lfClipPrecision, lfQuality,
      lfPitchAndFamily;
  WCHAR lfFaceName[LF_FACESIZE];
};

// The driver's graphics capabilities, fonts, dither format and default palette.
struct DEVINFO {
  FLONG flGraphicsCaps;
  LOGFONTW lfDefaultFont;
  LOGFONTW lfAnsiVarFont;
  LOGFONTW lfAnsiFixFont;
  ULONG cFonts;
  ULONG iDitherFormat;
  USHORT cxDither;
  USHORT cyDither;
  HPALETTE hpalDefault;
  FLONG flGraphicsCaps2;
};

struct PALETTEENTRY {
  BYTE peRed, peGreen, peBlue, peFlags;
};

static_assert(sizeof(COLORINFO) == 120 && sizeof(LOGFONTW) == 92 && sizeof(PALETTEENTRY) == 4);
static_assert(offsetof(GDIINFO, ptlPhysOffset) == 88 && offsetof(GDIINFO, ulNumPalReg) == 104);
static_assert(offsetof(GDIINFO, ciDevice) == 108 && offsetof(GDIINFO, ulPrimaryOrder) == 232);
static_assert(offsetof(GDIINFO, flHTFlags) == 244 && offsetof(GDIINFO, pHTPatA) == 280);
static_assert(sizeof(GDIINFO) == 320);
static_assert(offsetof(DEVINFO, lfDefaultFont) == 4 && offsetof(DEVINFO, cFonts) == 280);
static_assert(offsetof(DEVINFO, iDitherFormat) == 284 && offsetof(DEVINFO, hpalDefault) == 296);
static_assert(offsetof(DEVINFO, flGraphicsCaps2) == 304 && sizeof(DEVINFO) == 312);

// A bitmap of size in format (BMF_1BPP ... BMF_32BPP); stride is the signed-free row
// length in bytes (0: the format's own, rounded to 4 bytes). Without bits given it owns
// zero-filled bits. Null with ERROR_INVALID_PARAMETER for a bad size, format or stride,
// ERROR_NOT_ENOUGH_MEMORY when the memory cannot be had.
RARIVA_EXPORT HBITMAP EngCreateBitmap(SIZEL size, LONG stride, ULONG format, FLONG flags, PVOID bits);
// A device surface: GDI draws into it only through the driver's hooks. dhsurf is the
// driver's handle of it (its device record).
RARIVA_EXPORT HSURF EngCreateDeviceSurface(DHSURF dhsurf, SIZEL size, ULONG format);
// Links a surface to a device: its SURFOBJ then carries hdev and the device record that
// GDI got for hdev (dhpdev); hooks are the drawing calls routed to the driver.
RARIVA_EXPORT BOOL EngAssociateSurface(HSURF surface, HDEV hdev, FLONG hooks);
// Marks a device surface for GDI's banding.
RARIVA_EXPORT BOOL EngMarkBandingSurface(HSURF surface);
// The surface's SURFOBJ, or null for an unknown handle. Each lock is released once.
RARIVA_EXPORT SURFOBJ* EngLockSurface(HSURF surface);
RARIVA_EXPORT void EngUnlockSurface(SURFOBJ* surface);
// Frees a bitmap (its own bits with it) or a device surface. FALSE for an unknown handle.
RARIVA_EXPORT BOOL EngDeleteSurface(HSURF surface);
// A palette: PAL_INDEXED with count 0x00BBGGRR entries, PAL_BITFIELDS with the three masks,
// PAL_RGB or PAL_BGR without entries. Null for a bad mode or missing entries.
RARIVA_EXPORT HPALETTE EngCreatePalette(ULONG mode, ULONG count, ULONG* colours, FLONG red, FLONG green,
                                        FLONG blue);
RARIVA_EXPORT BOOL EngDeletePalette(HPALETTE palette);
// GDI's OEM and ANSI code pages.
RARIVA_EXPORT void EngGetCurrentCodePage(USHORT* oem, USHORT* ansi);
// GDI's 8-bit halftone mask palette into entries (256 when entries is non-null); returns
// the entry count. Entry 0 comes back 0 when the mask palette cannot be made.
RARIVA_EXPORT LONG HT_Get8BPPMaskPalette(PALETTEENTRY* entries, BOOL use_mask, BYTE cmy_mask, USHORT red_gamma,
                                         USHORT green_gamma, USHORT blue_gamma);

// XLATEOBJ_cGetPalette selectors.
constexpr ULONG XO_SRCPALETTE = 1;
constexpr ULONG XO_DESTPALETTE = 2;
constexpr ULONG XO_SRCBITFIELDS = 4;
constexpr ULONG XO_DESTBITFIELDS = 5;

// The translation's palette entries (0x00BBGGRR) or its three bit-field masks into out (at
// most count); returns the number written, 0 when the translation has none of that kind.
RARIVA_EXPORT ULONG XLATEOBJ_cGetPalette(XLATEOBJ* xlate, ULONG which, ULONG count, ULONG* out);
// A source pixel in the destination's format (0x00RRGGBB for an RGB or BGR destination);
// 0xFFFFFFFF when it cannot be translated.
RARIVA_EXPORT ULONG XLATEOBJ_iXlate(XLATEOBJ* xlate, ULONG colour);

// Blit modes.
constexpr ULONG BLACKONWHITE = 1;
constexpr ULONG WHITEONBLACK = 2;
constexpr ULONG COLORONCOLOR = 3;
constexpr ULONG HALFTONE = 4;

// Maps source_rect of source onto the parallelogram points[0..2] of target (the images of
// its upper-left, upper-right and lower-left corners, 28.4 fixed point).
RARIVA_EXPORT BOOL EngPlgBlt(SURFOBJ* target, SURFOBJ* source, SURFOBJ* mask, CLIPOBJ* clip, XLATEOBJ* xlate,
                             COLORADJUSTMENT* adjust, POINTL* brush_origin, POINTFIX* points, RECTL* source_rect,
                             POINTL* mask_origin, ULONG mode);
