// The driver's device record (PDEV): one zero-filled GlobalAlloc block per DrvEnablePDEV,
// alive until DrvDisablePDEV. Identity first, then state, geometry in device pixels, the
// band format and surface, counters and the job's component objects; a copy of the job's
// settings words follows the fixed part.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/spooler/win_spool.h"
#include "platform/win_gdi.h"

constexpr uint32_t kPdevMagic = 0x4B574D50;  // 'KWMP' as a little-endian u32
constexpr uint32_t kPdevVersion = 0x10000;
constexpr uint32_t kPdevSettingsWords = 236;  // the record always holds this many words

// pd_StateFlags bits.
constexpr uint32_t kStateRendererOpen = 0x1;
constexpr uint32_t kStateJobOpen = 0x2;
constexpr uint32_t kStateDocumentOpen = 0x4;
constexpr uint32_t kStateBandErased = 0x10;
constexpr uint32_t kStatePageOpen = 0x20;
constexpr uint32_t kStatePageOption = 0x40;
constexpr uint32_t kStateMonochrome = 0x80;
constexpr uint32_t kStateStatusGathered = 0x100;
constexpr uint32_t kStatePreviewStatusGathered = 0x200;
constexpr uint32_t kStateBandCopyDrawing = 0x1000;
constexpr uint32_t kStateReplaying = 0x10000;
constexpr uint32_t kStatePhotoPass = 0x200000;
constexpr uint32_t kStateThreadedSpool = 0x400000;
constexpr uint32_t kStateAnalysingPass = 0x1000000;
constexpr uint32_t kStateSourcesAnalysed = 0x2000000;
constexpr uint32_t kStatePassMayContinue = 0x4000000;
constexpr uint32_t kStateJobFailed = 0x10000000;
constexpr uint32_t kStateIgnoreDrawing = 0x20000000;
constexpr uint32_t kStatePosterDocStarted = 0x40000000;
constexpr uint32_t kStateNoOutput = 0x80000000;
constexpr uint32_t kStateInitial = kStateIgnoreDrawing;
// What belongs to the job rather than to one record: handed over by DrvResetPDEV.
constexpr uint32_t kStateJobScoped = kStateRendererOpen | kStateJobOpen | kStateDocumentOpen | kStatePageOpen |
                                     kStatePageOption | kStateStatusGathered | kStateReplaying | kStateThreadedSpool |
                                     kStateAnalysingPass | kStateSourcesAnalysed | kStatePassMayContinue |
                                     kStateJobFailed | kStatePosterDocStarted | kStateNoOutput;

// pd_Options bits.
constexpr uint32_t kOptScaler = 1u << 4;
constexpr uint32_t kOptNoiseFilter = 1u << 5;
constexpr uint32_t kOptMaskPalette = 1u << 8;
constexpr uint32_t kOptBandMask = 1u << 9;
constexpr uint32_t kOpt12 = 1u << 12;
constexpr uint32_t kOptEncodedSources = 1u << 13;
constexpr uint32_t kOpt16 = 1u << 16;
constexpr uint32_t kOpt17 = 1u << 17;
constexpr uint32_t kOptPhotoBands = 1u << 18;
constexpr uint32_t kOptPerBandSize = 1u << 20;
constexpr uint32_t kOptBandShrunk = 1u << 21;
constexpr uint32_t kOpt27 = 1u << 27;
constexpr uint32_t kOpt29 = 1u << 29;
constexpr uint32_t kOpt31 = 1u << 31;
// Image-processing options that need a 24-bit band.
constexpr uint32_t kOptNeed24Bit = kOpt12 | kOpt16 | kOpt17 | kOptPhotoBands | kOpt29 | kOpt31;

// pd_ColorMode values.
enum PdevColorMode : uint16_t {
  kColorBgr24 = 1,
  kColorMono1 = 2,
  kColorMask8 = 3,  // GDI's 8-bit mask palette; handled, never chosen by the constructor
  kColorGrey8 = 4,
  kColorPalette4 = 5,
};

// pd_Orientation bits.
constexpr uint16_t kOrientLandscape = 0x1;
constexpr uint16_t kOrientTurned = 0x2;

struct SpoolObject;
struct JobStatusPair;
struct OutputModuleTable;
struct DrawTracker;
struct RenderSession;

struct Pdev {
  // Identity and state
  uint32_t pd_Magic;    // kPdevMagic
  uint32_t pd_Version;  // kPdevVersion
  uint32_t pd_StateFlags;
  uint32_t pd_Reserved0;

  // Handles of the device
  HANDLE pd_Printer;
  HPALETTE pd_Palette;
  HDEV pd_Hdev;
  DRIVER_INFO_3W* pd_DriverInfo;
  HMODULE pd_DataFileLibrary;
  void* pd_Impersonation;  // SpoolerImpersonation of the file operations

  // Geometry (pixels)
  uint32_t pd_Zoom;  // hundredths of a percent
  uint32_t pd_ResX, pd_ResY;
  uint32_t pd_PaperWidth, pd_PaperHeight;
  uint32_t pd_OffsetX, pd_OffsetY;
  uint32_t pd_OverhangX, pd_OverhangY;
  uint32_t pd_MarginLeft, pd_MarginTop;
  uint32_t pd_PaperExtentX, pd_PaperExtentY;
  int32_t pd_ShiftX, pd_ShiftY;
  uint32_t pd_ImageWidth, pd_ImageHeight;
  uint32_t pd_PrintableWidth, pd_PrintableHeight;
  uint32_t pd_Copies;
  uint32_t pd_CopyIndex;

  // Decisions
  uint8_t pd_ColourPrint;
  uint8_t pd_BackRotated;
  uint16_t pd_Duplex;  // 0 none, 1 or 2
  uint8_t pd_Rotate180;
  uint8_t pd_LongEdgeFlip;
  uint8_t pd_JournalAllowed;
  uint8_t pd_Monochrome;
  uint8_t pd_BandingMarked;
  uint8_t pd_SelfBanding;
  uint8_t pd_ZoomDown;
  uint8_t pd_PassthroughAllowed;
  uint8_t pd_MirroredFeed;
  uint8_t pd_PosterLayout;
  int16_t pd_ResDivisor;  // 1 to 12
  uint8_t pd_AlphaOption;
  uint8_t pd_Reserved1[3];

  // Band format
  uint16_t pd_ColorMode;  // PdevColorMode
  uint16_t pd_BitmapFormat;
  uint16_t pd_BitsPerPixel;
  uint16_t pd_Orientation;
  uint16_t pd_OptionParam1, pd_OptionParam2, pd_OptionParam3;
  uint16_t pd_Reserved2;
  uint32_t pd_EraseColor;
  uint32_t pd_SettingsCount;
  uint32_t* pd_Settings;  // the copy after the fixed part

  // Band surface and position
  HSURF pd_DeviceSurface;
  uint32_t pd_BandWidth, pd_BandHeight;
  HBITMAP pd_BandBitmap;
  SURFOBJ* pd_BandSurface;
  SURFOBJ* pd_BandMask;
  uint32_t pd_BandCount;
  int32_t pd_BandLeft, pd_BandTop;
  uint32_t pd_ErasedLeft, pd_ErasedTop;
  uint32_t pd_BandCx, pd_BandCy;
  int32_t pd_BandOriginX, pd_BandOriginY;
  uint32_t pd_Reserved3;
  uint64_t pd_PassOrigin;
  uint64_t pd_PassBandSize;
  uint32_t pd_PassStart[2];
  RECTL pd_DrawnRect;

  // Counters and job values
  uint32_t pd_JobPageCount, pd_DocPageCount, pd_SheetSide, pd_PageNumber;
  uint32_t pd_CapFlags;
  uint32_t pd_Options;
  uint8_t pd_ProcessorCopies;
  uint8_t pd_Reserved4[3];
  uint32_t pd_ReplayCopies, pd_JobCopies, pd_CopyNumber;
  uint32_t pd_RenderMs;
  uint16_t pd_BandStartTime[8];  // year, month, day, hour, minute, second, ms, weekday
  uint32_t pd_JobId;
  uint16_t pd_PrintFlags;
  uint16_t pd_CopyMode;
  uint32_t pd_SheetCount[3];
  uint32_t pd_PreviewPages;
  uint32_t pd_DrawKinds;

  // Component objects, owned
  SpoolObject* pd_Spool;
  void* pd_Scaler;
  JobStatusPair* pd_JobStatus;
  void* pd_OutModJob;
  void* pd_AddOnJob;
  DrawTracker* pd_DrawTracker;
  void* pd_PhotoSources;
  void* pd_NoiseFilter;
  OutputModuleTable* pd_OutMod;
  WCHAR* pd_AddOnPath;
  void* pd_UsageLog;
  void* pd_FormWriter;
  void* pd_FormReader;
  void* pd_PatternPrint;
  void* pd_DecodeSurf;
  RenderSession* pd_RenderSession;

  // Owned copies of the device mode's strings (null when empty)
  WCHAR* pd_FormName;
  WCHAR* pd_FormPath;
  WCHAR* pd_ProfilePath;
  WCHAR* pd_ProfileName;
  WCHAR* pd_JobText1;
  WCHAR* pd_JobText2;
  WCHAR* pd_JobText3;
  uint8_t* pd_DecodeValue;  // 16 bytes

  // Pattern print
  uint16_t pd_PatternKind, pd_PatternCount, pd_PatternStep;
  uint16_t pd_PatternValues[8];  // settings 44, 48, 52, 60, 588, then 68, 776, 780 for kind 2

  uint8_t pd_PrevColourPrint;
  uint8_t pd_ResetRotated;     // a reset changed the orientation
  uint8_t pd_MultiPageLayout;  // layout kind 2 or 4
  uint8_t pd_PageToTempFile;
  uint8_t pd_BandWritten;

  // Preview
  uint8_t pd_PreviewMode;
  uint8_t pd_PreviewLutsBuilt;  // the three tables below hold this page's colour adjustment
  WCHAR* pd_PreviewName;
  HANDLE pd_PreviewFile;
  uint8_t pd_PreviewLutRed[256], pd_PreviewLutGreen[256], pd_PreviewLutBlue[256];
  uint32_t pd_PreviewOffset;

  // Placement (1/2540 inch)
  uint32_t pd_ImageSizeX, pd_ImageSizeY;
  uint32_t pd_PlacementMargins[4];

  // Page feed
  uint32_t pd_BlankRowsBefore, pd_BlankRowsAfter, pd_PadLeft, pd_PadRight;
  uint64_t pd_BandStartTick;  // monotonic milliseconds at the band start (elapsed times)
};
static_assert(offsetof(Pdev, pd_Magic) == 0 && offsetof(Pdev, pd_Version) == 4);
static_assert(offsetof(Pdev, pd_StateFlags) == 8 && offsetof(Pdev, pd_Printer) == 16);
static_assert(sizeof(Pdev) % alignof(uint64_t) == 0, "the settings copy follows aligned");
constexpr size_t kPdevBytes = sizeof(Pdev) + 4 * kPdevSettingsWords;

// The device-record test that every hook runs before it touches a record: the pointer is
// not null, then its magic, then its version. Returns the record, or null with last error
// ERROR_INVALID_PARAMETER (nothing in the record is read beyond the two words).
Pdev* PdevCheck(DHPDEV dhpdev);
// The same for the record behind a surface (a null surface fails).
Pdev* PdevCheckSurface(const SURFOBJ* surface);

// The settings word at a settings byte offset of the record's copy; 0 beyond it.
uint32_t PdevSetting(const Pdev* pdev, uint32_t byte);
inline int32_t PdevSettingSigned(const Pdev* pdev, uint32_t byte) {
  return static_cast<int32_t>(PdevSetting(pdev, byte));
}
