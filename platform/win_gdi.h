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
struct DEVINFO;
struct CLIPOBJ;
struct BRUSHOBJ;
struct COLORADJUSTMENT;
struct POINTFIX;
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
