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

// Records whose content is GDI's own; only their addresses pass here.
struct DEVMODEW;
struct COLORADJUSTMENT;
// Drawing records, defined with the drawing services below.
struct CLIPOBJ;
struct BRUSHOBJ;
struct BLENDOBJ;
struct TRIVERTEX;
struct STROBJ;
struct PATHOBJ;
struct LINEATTRS;

using FIX = LONG;  // 28.4 fixed point
struct POINTFIX {
  FIX x, y;
};
struct FONTOBJ;
// What DrvQueryPerBandInfo reports: the next band's size in device pixels.
struct PERBANDINFO {
  BOOL bRepeatThisBand;
  SIZEL szlBand;
  ULONG ulHorzRes;
  ULONG ulVertRes;
};
static_assert(sizeof(PERBANDINFO) == 20 && offsetof(PERBANDINFO, szlBand) == 4);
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

// ---- drawing: clips, brushes, blending, gradients, text and paths ----

// The region a drawing may touch. iDComplexity says how much of it is public: DC_TRIVIAL
// (everything), DC_RECT (rclBounds) or DC_COMPLEX (rectangles only the enumeration knows).
struct CLIPOBJ {
  ULONG iUniq;
  RECTL rclBounds;     // bounds of the region, [left, right) x [top, bottom)
  BYTE iDComplexity;   // DC_*
  BYTE iFComplexity;   // FC_*
  BYTE iMode;          // TC_*
  BYTE fjOptions;      // OC_*
};
constexpr BYTE DC_TRIVIAL = 0;
constexpr BYTE DC_RECT = 1;
constexpr BYTE DC_COMPLEX = 3;
constexpr BYTE FC_RECT = 1;
constexpr BYTE FC_RECT4 = 2;
constexpr BYTE FC_COMPLEX = 3;
constexpr BYTE TC_RECTANGLES = 0;
constexpr BYTE TC_PATHOBJ = 2;
constexpr BYTE OC_BANK_CLIP = 1;

// CLIPOBJ_cEnumStart types and directions.
constexpr ULONG CT_RECTANGLES = 0;
constexpr ULONG CD_RIGHTDOWN = 0;
constexpr ULONG CD_LEFTDOWN = 1;
constexpr ULONG CD_RIGHTUP = 2;
constexpr ULONG CD_LEFTUP = 3;
constexpr ULONG CD_ANY = 4;
constexpr ULONG kClipEnumTooMany = 0xFFFFFFFF;  // cEnumStart: more rectangles than the limit

// What CLIPOBJ_bEnum writes: a count and that many rectangles.
struct ENUMRECTS {
  ULONG c;
  RECTL arcl[1];
};

// A brush: solid when iSolidColor is not 0xFFFFFFFF (a pixel value of the target),
// otherwise pvRbrush points at its realisation (an ENGBRUSH).
struct BRUSHOBJ {
  ULONG iSolidColor;
  PVOID pvRbrush;
  FLONG flColorType;
};
constexpr ULONG kPatternBrush = 0xFFFFFFFF;  // iSolidColor of a pattern brush

// The engine's realisation of a pattern brush: a pattern in the target's format, tiled
// from the brush origin.
struct ENGBRUSH {
  ULONG iBitmapFormat;  // BMF_*, the target's
  SIZEL sizlPattern;
  LONG lDelta;          // signed step between pattern rows
  PVOID pvScan0;        // first pattern row
};

struct BLENDFUNCTION {
  BYTE BlendOp;              // AC_SRC_OVER
  BYTE BlendFlags;
  BYTE SourceConstantAlpha;  // 0 transparent ... 255 opaque
  BYTE AlphaFormat;          // 0 or AC_SRC_ALPHA (premultiplied 32-bit source)
};
struct BLENDOBJ {
  BLENDFUNCTION BlendFunction;
};
constexpr BYTE AC_SRC_OVER = 0;
constexpr BYTE AC_SRC_ALPHA = 1;

using COLOR16 = USHORT;  // a colour channel in 16 bits (8 bits in the high byte)
struct TRIVERTEX {
  LONG x, y;
  COLOR16 Red, Green, Blue, Alpha;
};
struct GRADIENT_RECT {
  ULONG UpperLeft, LowerRight;  // vertex indexes
};
struct GRADIENT_TRIANGLE {
  ULONG Vertex1, Vertex2, Vertex3;
};
constexpr ULONG GRADIENT_FILL_RECT_H = 0;
constexpr ULONG GRADIENT_FILL_RECT_V = 1;
constexpr ULONG GRADIENT_FILL_TRIANGLE = 2;

// A glyph image: 1 bit a pixel, rows padded to whole bytes, most significant bit first.
struct GLYPHBITS {
  POINTL ptlOrigin;  // top-left of the image relative to the glyph's position
  SIZEL sizlBitmap;
  BYTE aj[1];
};
union GLYPHDEF {
  GLYPHBITS* pgb;
  PATHOBJ* ppo;
};
using HGLYPH = ULONG;
struct GLYPHPOS {
  HGLYPH hg;
  GLYPHDEF* pgdf;
  POINTL ptl;  // the glyph's position on the target
};
struct STROBJ {
  ULONG cGlyphs;
  FLONG flAccel;
  ULONG ulCharInc;
  RECTL rclBkGround;
  GLYPHPOS* pgp;  // all glyphs at once; null: enumerate them
  LPWSTR pwszOrg;
};

// A path of 28.4 points in subpaths; only PATHOBJ_bEnum reads its points.
struct PATHOBJ {
  FLONG fl;
  ULONG cCurves;
};
struct PATHDATA {
  FLONG flags;  // PD_*
  ULONG count;  // points in pptfx
  POINTFIX* pptfx;
};
constexpr FLONG PD_BEGINSUBPATH = 0x1;
constexpr FLONG PD_ENDSUBPATH = 0x2;
constexpr FLONG PD_RESETSTYLE = 0x4;
constexpr FLONG PD_CLOSEFIGURE = 0x8;
constexpr FLONG PD_BEZIERS = 0x10;

// EngFillPath options.
constexpr FLONG FP_ALTERNATEMODE = 0x1;
constexpr FLONG FP_WINDINGMODE = 0x2;

using FLOATL = float;
union FLOAT_LONG {
  FLOATL e;
  LONG l;
};
struct LINEATTRS {
  FLONG fl;              // LA_*
  ULONG iJoin;
  ULONG iEndCap;
  FLOAT_LONG elWidth;    // cosmetic lines: width in pixels (l)
  FLOATL eMiterLimit;
  ULONG cstyle;          // entries in pstyle (0: solid)
  FLOAT_LONG* pstyle;
  FLOAT_LONG elStyleState;
};
constexpr FLONG LA_GEOMETRIC = 0x1;
constexpr FLONG LA_ALTERNATE = 0x2;
constexpr FLONG LA_STARTGAP = 0x4;
constexpr FLONG LA_STYLED = 0x8;

struct ENG_TIME_FIELDS {
  USHORT usYear, usMonth, usDay, usHour, usMinute, usSecond, usMilliseconds, usWeekday;
};

// Raster operations (the low byte of a rop4 applies where the mask is 1).
constexpr ROP4 kRopSrcCopy = 0xCCCC;
constexpr ROP4 kRopPatCopy = 0xF0F0;
// Mixes (ROP2 codes 1 ... 16).
constexpr MIX R2_BLACK = 1;
constexpr MIX R2_NOT = 6;
constexpr MIX R2_XORPEN = 7;
constexpr MIX R2_NOP = 11;
constexpr MIX R2_COPYPEN = 13;
constexpr MIX R2_WHITE = 16;

static_assert(sizeof(CLIPOBJ) == 24 && offsetof(CLIPOBJ, rclBounds) == 4 && offsetof(CLIPOBJ, iDComplexity) == 20 &&
              offsetof(CLIPOBJ, iMode) == 22);
static_assert(sizeof(ENUMRECTS) == 20 && offsetof(ENUMRECTS, arcl) == 4);
static_assert(sizeof(BRUSHOBJ) == 24 && offsetof(BRUSHOBJ, pvRbrush) == 8 && offsetof(BRUSHOBJ, flColorType) == 16);
static_assert(sizeof(ENGBRUSH) == 24 && offsetof(ENGBRUSH, pvScan0) == 16);
static_assert(sizeof(BLENDOBJ) == 4 && offsetof(BLENDFUNCTION, SourceConstantAlpha) == 2);
static_assert(sizeof(TRIVERTEX) == 16 && offsetof(TRIVERTEX, Red) == 8 && offsetof(TRIVERTEX, Alpha) == 14);
static_assert(sizeof(GRADIENT_RECT) == 8 && sizeof(GRADIENT_TRIANGLE) == 12);
static_assert(offsetof(GLYPHBITS, aj) == 16 && sizeof(GLYPHPOS) == 24 && offsetof(GLYPHPOS, ptl) == 16);
static_assert(sizeof(STROBJ) == 48 && offsetof(STROBJ, rclBkGround) == 12 && offsetof(STROBJ, pgp) == 32);
static_assert(sizeof(PATHOBJ) == 8 && sizeof(PATHDATA) == 16 && offsetof(PATHDATA, pptfx) == 8);
static_assert(sizeof(LINEATTRS) == 40 && offsetof(LINEATTRS, elWidth) == 12 && offsetof(LINEATTRS, pstyle) == 24);
static_assert(sizeof(ENG_TIME_FIELDS) == 16);

// ---- the engine's drawing services ----
// Each draws into a bitmap surface within the clip (null: the whole target) and returns
// FALSE, drawing nothing, for what it cannot do exactly: a bad argument, a source or mask
// rectangle reaching outside its surface, a format it has no rule for.

// A clip object for the caller to fill (DC_TRIVIAL, empty bounds); freed with EngDeleteClip.
RARIVA_EXPORT CLIPOBJ* EngCreateClip();
RARIVA_EXPORT void EngDeleteClip(CLIPOBJ* clip);
// Starts an enumeration of the clip's rectangles; returns their count, kClipEnumTooMany
// when there are more than limit (0: no limit).
RARIVA_EXPORT ULONG CLIPOBJ_cEnumStart(CLIPOBJ* clip, BOOL all, ULONG type, ULONG direction, ULONG limit);
// Writes the next rectangles into out (an ENUMRECTS of bytes bytes); TRUE while more follow.
RARIVA_EXPORT BOOL CLIPOBJ_bEnum(CLIPOBJ* clip, ULONG bytes, ULONG* out);
// The colour of a solid brush (its pixel value: the RGB on a 24-bit target); 0xFFFFFFFF for
// a pattern brush or none.
RARIVA_EXPORT ULONG BRUSHOBJ_ulGetBrushColor(BRUSHOBJ* brush);
RARIVA_EXPORT void STROBJ_vEnumStart(STROBJ* text);
RARIVA_EXPORT BOOL STROBJ_bEnum(STROBJ* text, ULONG* count, GLYPHPOS** glyphs);
RARIVA_EXPORT void PATHOBJ_vEnumStart(PATHOBJ* path);
RARIVA_EXPORT BOOL PATHOBJ_bEnum(PATHOBJ* path, PATHDATA* data);

// Fills rect with colour truncated to the target's depth.
RARIVA_EXPORT BOOL EngEraseSurface(SURFOBJ* target, RECTL* rect, ULONG colour);
RARIVA_EXPORT BOOL EngBitBlt(SURFOBJ* target, SURFOBJ* source, SURFOBJ* mask, CLIPOBJ* clip, XLATEOBJ* xlate,
                             RECTL* dest, POINTL* source_origin, POINTL* mask_origin, BRUSHOBJ* brush,
                             POINTL* brush_origin, ROP4 rop);
RARIVA_EXPORT BOOL EngCopyBits(SURFOBJ* target, SURFOBJ* source, CLIPOBJ* clip, XLATEOBJ* xlate, RECTL* dest,
                               POINTL* source_origin);
RARIVA_EXPORT BOOL EngStretchBlt(SURFOBJ* target, SURFOBJ* source, SURFOBJ* mask, CLIPOBJ* clip, XLATEOBJ* xlate,
                                 COLORADJUSTMENT* adjust, POINTL* halftone_origin, RECTL* dest, RECTL* source_rect,
                                 POINTL* mask_origin, ULONG mode);
RARIVA_EXPORT BOOL EngStretchBltROP(SURFOBJ* target, SURFOBJ* source, SURFOBJ* mask, CLIPOBJ* clip,
                                    XLATEOBJ* xlate, COLORADJUSTMENT* adjust, POINTL* halftone_origin, RECTL* dest,
                                    RECTL* source_rect, POINTL* mask_origin, ULONG mode, BRUSHOBJ* brush, DWORD rop);
RARIVA_EXPORT BOOL EngAlphaBlend(SURFOBJ* target, SURFOBJ* source, CLIPOBJ* clip, XLATEOBJ* xlate, RECTL* dest,
                                 RECTL* source_rect, BLENDOBJ* blend);
RARIVA_EXPORT BOOL EngGradientFill(SURFOBJ* target, CLIPOBJ* clip, XLATEOBJ* xlate, TRIVERTEX* vertices,
                                   ULONG vertex_count, PVOID mesh, ULONG mesh_count, RECTL* bounds,
                                   POINTL* dither_origin, ULONG mode);
RARIVA_EXPORT BOOL EngTransparentBlt(SURFOBJ* target, SURFOBJ* source, CLIPOBJ* clip, XLATEOBJ* xlate,
                                     RECTL* dest, RECTL* source_rect, ULONG transparent_colour, ULONG reserved);
RARIVA_EXPORT BOOL EngTextOut(SURFOBJ* target, STROBJ* text, FONTOBJ* font, CLIPOBJ* clip, RECTL* extra,
                              RECTL* opaque_rect, BRUSHOBJ* fore, BRUSHOBJ* opaque, POINTL* brush_origin, MIX mix);
RARIVA_EXPORT BOOL EngStrokePath(SURFOBJ* target, PATHOBJ* path, CLIPOBJ* clip, XFORMOBJ* xform, BRUSHOBJ* brush,
                                 POINTL* brush_origin, LINEATTRS* line, MIX mix);
RARIVA_EXPORT BOOL EngFillPath(SURFOBJ* target, PATHOBJ* path, CLIPOBJ* clip, BRUSHOBJ* brush,
                               POINTL* brush_origin, MIX mix, FLONG options);
RARIVA_EXPORT BOOL EngStrokeAndFillPath(SURFOBJ* target, PATHOBJ* path, CLIPOBJ* clip, XFORMOBJ* xform,
                                        BRUSHOBJ* stroke, LINEATTRS* line, BRUSHOBJ* fill, POINTL* brush_origin,
                                        MIX mix, FLONG options);
RARIVA_EXPORT BOOL EngPaint(SURFOBJ* target, CLIPOBJ* clip, BRUSHOBJ* brush, POINTL* brush_origin, MIX mix);
RARIVA_EXPORT BOOL EngLineTo(SURFOBJ* target, CLIPOBJ* clip, BRUSHOBJ* brush, LONG x1, LONG y1, LONG x2, LONG y2,
                             RECTL* bounds, MIX mix);
// TRUE when the job was cancelled (never, here).
RARIVA_EXPORT BOOL EngCheckAbort(SURFOBJ* surface);
RARIVA_EXPORT void EngQueryLocalTime(ENG_TIME_FIELDS* time);
