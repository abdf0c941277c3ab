// The driver's device mode: the public DEVMODEW followed by the private part with its
// signature, geometry, texts, the 236 settings words and an Adler-32 over the private bytes.
// It is stored as printer data and exchanged with the user-interface library, so its layout
// is fixed byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/spooler/win_devmode.h"
#include "platform/win_types.h"

constexpr uint32_t kPrivateSettingsWords = 236;
constexpr uint16_t kDevmodePublicSize = 220;
constexpr uint16_t kDevmodePrivateSize = 4924;
constexpr uint32_t kDriverDevmodeSize = kDevmodePublicSize + kDevmodePrivateSize;  // 5144
constexpr uint16_t kDevmodeSpecVersion = 0x401;
constexpr uint16_t kDevmodeDriverVersion = 0x0C0B;
constexpr uint32_t kDevmodePrivateVersion = 0x0C0B;
constexpr uint32_t kDevmodeSettingsOffset = 3756;  // of PrivateSettings in the private part
constexpr uint32_t kDevmodeChecksumSpan = 4920;    // private bytes the checksum covers
constexpr char kDevmodeSignature[4] = {'K', 'W', 'D', 'M'};
constexpr DWORD kDriverDevmodeFields = 0x03815F0F;
constexpr uint32_t kQualityNotChosen = 0xFFFFFFFF;
constexpr uint16_t kItem4103Unanswered = 0xFFFF;
constexpr size_t kDeviceNameWriteLimit = CCHDEVICENAME - 1;  // written names keep a terminator

// Indexes of the named settings words (byte offset = 4 x index). Words not named here are
// carried unchanged. Signed settings are stored as their two's-complement u32.
enum PrivateSettingsWord : uint32_t {
  ps_MediaType = 5,
  ps_QualityLevel = 6,
  ps_PaperSource = 7,
  ps_PrintQuality = 8,
  ps_ColorMode = 9,  // 0 colour, 1 grayscale, 2 monochrome
  ps_ColorAdjustManual = 10,
  ps_ColorAdjust11 = 11,
  ps_ColorAdjust12 = 12,
  ps_ColorAdjust13 = 13,
  ps_ColorAdjust14 = 14,
  ps_ColorAdjust15 = 15,
  ps_ColorAdjust16 = 16,
  ps_ColorAdjust17 = 17,
  ps_ColorAdjust18 = 18,
  ps_Orientation = 20,
  ps_ScaledLayout = 22,
  ps_ScalePercent = 23,
  ps_PaperSize = 24,
  ps_CustomWidth = 25,
  ps_CustomHeight = 26,
  ps_CustomPaper27 = 27,
  ps_OutputPaperSize = 28,
  ps_OutputCustomWidth = 29,
  ps_OutputCustomHeight = 30,
  ps_OutputCustom31 = 31,
  ps_PagesPerSheet = 32,
  ps_NupOption33 = 33,
  ps_Copies = 34,
  ps_Collate = 35,
  ps_ReverseOrder = 36,
  ps_Feature37 = 37,
  ps_PhotoOption38 = 38,
  ps_PhotoOption39 = 39,
  ps_PhotoOption40 = 40,
  ps_PhotoOption41 = 41,
  ps_PhotoOption42 = 42,
  ps_PhotoOption43 = 43,
  ps_PhotoHue = 44,
  ps_PhotoOption45 = 45,
  ps_Item4136Flag = 46,
  ps_PrinterAttributes = 47,
  ps_PhotoHuePreset = 48,
  ps_PhotoHueStep = 49,
  ps_PhotoOption51 = 51,
  ps_LayoutKind = 52,
  ps_NupOrder = 53,
  ps_PosterOption54 = 54,
  ps_PosterOption55 = 55,
  ps_PosterOption56 = 56,
  ps_PosterOption57 = 57,
  ps_BookletOption58 = 58,
  ps_BookletOption59 = 59,
  ps_BookletOption60 = 60,
  ps_BookletOption61 = 61,
  ps_BookletOption62 = 62,
  ps_PageOption65 = 65,
  ps_PageOption66 = 66,
  ps_PageOption67 = 67,
  ps_PageOption68 = 68,
  ps_PageOption69 = 69,
  ps_Duplex = 70,
  ps_BindingSide = 71,
  ps_ExternalFlags = 79,
  ps_Borderless = 81,
  ps_Feature82 = 82,
  ps_Word83 = 83,
  ps_BorderlessExtension = 84,
  ps_Feature85 = 85,
  ps_Feature85Requested = 86,
  ps_DuplexRequested = 87,
  ps_BindingSideRequested = 88,
  ps_PageOptionRequest89 = 89,
  ps_PageOptionRequest90 = 90,
  ps_PageOptionRequest91 = 91,
  ps_PageOptionRequest92 = 92,
  ps_PageOptionRequest93 = 93,
  ps_Feature121Requested = 94,
  ps_Feature95 = 95,
  ps_OutputPaperWidth = 96,
  ps_OutputPaperHeight = 97,
  ps_PhotoOption98 = 98,
  ps_PhotoOption99 = 99,
  ps_Word100 = 100,
  ps_Word101 = 101,
  ps_Word102 = 102,
  ps_Word103 = 103,
  ps_AutoDuplex = 104,
  ps_AutoDuplexRequested = 105,
  ps_Feature106 = 106,
  ps_Feature106Requested = 107,
  ps_Word111 = 111,
  ps_DuplexMethod = 112,  // 0 one-sided, 1 manual, 2 automatic two-sided
  ps_Word114 = 114,
  ps_Feature119 = 119,
  ps_Feature119Requested = 120,
  ps_Feature121 = 121,
  ps_ModeSelector = 131,
  ps_Feature132 = 132,
  ps_Feature132Value = 133,
  ps_Word135 = 135,
  ps_Feature37Requested = 139,
  ps_Word140 = 140,
  ps_ColorCorrection = 144,
  ps_ColorProfile = 145,
  ps_ColorAdjust146 = 146,
  ps_ColorAdjust147 = 147,
  ps_Feature148 = 148,
  ps_Feature148Value149 = 149,
  ps_Feature148Value150 = 150,
  ps_Feature148Value151 = 151,
  ps_Word152 = 152,
  ps_IcmByDriver = 154,
  ps_IcmIntent = 155,
  ps_RawPaperSource = 156,
  ps_Word157 = 157,
  ps_ColorAdjust159 = 159,
  ps_ColorAdjust160 = 160,
  ps_Word161 = 161,
  ps_Feature162 = 162,
  ps_Feature163 = 163,
  ps_Word164 = 164,
  ps_Word167 = 167,
  ps_Feature168 = 168,
  ps_Word169 = 169,
  ps_Word172 = 172,
  ps_Word173 = 173,
  ps_Word174 = 174,
  ps_Word175 = 175,
  ps_Word176 = 176,
  ps_PatternMode = 178,
  ps_Word179 = 179,
  ps_Word182 = 182,
  ps_DecodeValue = 183,  // four words, 183 to 186
  ps_Word187 = 187,
  ps_Word188 = 188,
  ps_Feature189 = 189,
  ps_Feature189Requested = 190,
  ps_ReverseOrderRequested = 191,
  ps_Word192 = 192,
  ps_Word193 = 193,
  ps_ColorAdjust194 = 194,
  ps_ColorAdjust195 = 195,
  ps_Word198 = 198,
  ps_ColorAdjust203 = 203,
  ps_Word204 = 204,
  ps_Word205 = 205,
  ps_Word206 = 206,
  ps_Word207 = 207,
  ps_Word208 = 208,
  ps_Feature209 = 209,
  ps_LayoutFallbackNormal = 210,
  ps_JobId = 211,
  ps_Word212 = 212,
  ps_Feature214 = 214,
  ps_Feature214Requested = 215,
  ps_Feature216 = 216,
  ps_Feature216Requested = 217,
  ps_Word218 = 218,
  ps_Word219 = 219,
  ps_Word220 = 220,
  ps_Word221 = 221,
  ps_Feature222 = 222,
  ps_Feature222Requested = 223,
  ps_Feature226 = 226,
  ps_Feature226Requested = 227,
  ps_Word228 = 228,
};
constexpr uint32_t kDecodeValueWords = 4;

// The settings words; the capability database evaluates its driver items against them.
struct PrivateSettings {
  uint32_t ps_Words[kPrivateSettingsWords];
};
static_assert(sizeof(PrivateSettings) == 944);

constexpr uint32_t kColorMirrorSlots = 18;

// The private part; offsets are from the end of the public part.
struct DevmodePrivate {
  uint16_t pv_PrivateSize;  // 4924
  uint16_t pv_Reserved2;
  char pv_Signature[4];  // "KWDM"
  uint32_t pv_PrivateVersion;
  uint32_t pv_Reserved12;
  uint32_t pv_SettingsOffset;     // 3756
  uint32_t pv_SettingsWords;      // 236
  uint32_t pv_SettingsCopyWords;  // words that conversion carries over: 236
  uint8_t pv_Reserved28[8];
  uint32_t pv_Flag36;  // 1 in a device mode the driver built
  uint32_t pv_PaperWidth;  // document paper, 0.01 mm like every length below
  uint32_t pv_PaperHeight;
  uint32_t pv_MarginTop;
  uint32_t pv_MarginLeft;
  uint32_t pv_PrintableWidth;
  uint32_t pv_PrintableHeight;
  uint32_t pv_ImageTop;  // the image words copy the printable area
  uint32_t pv_ImageLeft;
  uint32_t pv_ImageWidth;
  uint32_t pv_ImageHeight;
  uint32_t pv_OutPaperWidth;
  uint32_t pv_OutPaperHeight;
  int32_t pv_OutMarginTop;
  int32_t pv_OutMarginLeft;
  int32_t pv_OutMarginRight;
  int32_t pv_OutMarginBottom;
  uint32_t pv_OutPrintableWidth;
  uint32_t pv_OutPrintableHeight;
  int32_t pv_PlaceMargins[4];    // top, left, right, bottom as placed
  int32_t pv_AppliedMargins[4];  // margins the renderer uses
  uint32_t pv_AppliedWidth;
  uint32_t pv_AppliedHeight;
  uint16_t pv_ResolutionY;   // dpi, second word of driver item 4104
  uint16_t pv_ResolutionX;   // dpi, first word of item 4104
  uint16_t pv_Item4103Value;  // 0xFFFF when not answered
  WCHAR pv_Text158[65];
  uint8_t pv_Reserved288[1204 - 288];
  WCHAR pv_Text1204[65];
  uint8_t pv_Reserved1334[6];
  uint16_t pv_ExternalFlags;  // written by the user-interface library
  uint8_t pv_Reserved1342[2];
  uint8_t pv_ForceGray;
  uint8_t pv_Reserved1345[1372 - 1345];
  int32_t pv_PlacementWords[11];  // word 9 is the preview value, word 10 the N-up cell scale
  uint32_t pv_FitRatio;           // 1/100 percent
  WCHAR pv_ProfileUrl[261];
  WCHAR pv_FormName[65];
  WCHAR pv_FormPath[261];
  WCHAR pv_JobText1[21];
  WCHAR pv_Text2636[129];
  WCHAR pv_Text2894[65];
  WCHAR pv_JobText3[65];
  WCHAR pv_JobText2[5];
  uint32_t pv_QualityLevel;  // 0xFFFFFFFF until a quality entry is chosen
  uint32_t pv_QualityValue;
  uint32_t pv_QualityPreset;
  uint16_t pv_ColorMirror[kColorMirrorSlots];
  uint8_t pv_Reserved3212[4];
  WCHAR pv_ProfileName[261];
  uint16_t pv_DocPaperId;
  uint16_t pv_OutPaperId;
  uint8_t pv_Reserved3742[2];
  uint32_t pv_DocPaperFlags;
  uint32_t pv_OutPaperFlags;
  uint16_t pv_ColorRequest;  // 1 grayscale, 2 colour
  uint8_t pv_Reserved3754[2];
  PrivateSettings pv_Settings;
  DEVMODEW pv_PublicCopy;  // the public part as of the last checksum refresh
  uint32_t pv_Checksum;    // Adler-32 of private bytes 0 to 4919
};

struct DriverDevmode {
  DEVMODEW dm_Public;
  DevmodePrivate dm_Private;
};

static_assert(sizeof(DevmodePrivate) == kDevmodePrivateSize);
static_assert(sizeof(DriverDevmode) == kDriverDevmodeSize);
static_assert(offsetof(DriverDevmode, dm_Private) == kDevmodePublicSize);
static_assert(offsetof(DevmodePrivate, pv_Signature) == 4 && offsetof(DevmodePrivate, pv_PrivateVersion) == 8);
static_assert(offsetof(DevmodePrivate, pv_SettingsOffset) == 16 && offsetof(DevmodePrivate, pv_SettingsWords) == 20);
static_assert(offsetof(DevmodePrivate, pv_SettingsCopyWords) == 24 && offsetof(DevmodePrivate, pv_Flag36) == 36);
static_assert(offsetof(DevmodePrivate, pv_PaperWidth) == 40 && offsetof(DevmodePrivate, pv_PaperHeight) == 44);
static_assert(offsetof(DevmodePrivate, pv_MarginTop) == 48 && offsetof(DevmodePrivate, pv_MarginLeft) == 52);
static_assert(offsetof(DevmodePrivate, pv_PrintableWidth) == 56 && offsetof(DevmodePrivate, pv_PrintableHeight) == 60);
static_assert(offsetof(DevmodePrivate, pv_ImageTop) == 64 && offsetof(DevmodePrivate, pv_ImageHeight) == 76);
static_assert(offsetof(DevmodePrivate, pv_OutPaperWidth) == 80 && offsetof(DevmodePrivate, pv_OutPaperHeight) == 84);
static_assert(offsetof(DevmodePrivate, pv_OutMarginTop) == 88 && offsetof(DevmodePrivate, pv_OutMarginLeft) == 92);
static_assert(offsetof(DevmodePrivate, pv_OutMarginRight) == 96 && offsetof(DevmodePrivate, pv_OutMarginBottom) == 100);
static_assert(offsetof(DevmodePrivate, pv_OutPrintableWidth) == 104);
static_assert(offsetof(DevmodePrivate, pv_OutPrintableHeight) == 108);
static_assert(offsetof(DevmodePrivate, pv_PlaceMargins) == 112 && offsetof(DevmodePrivate, pv_AppliedMargins) == 128);
static_assert(offsetof(DevmodePrivate, pv_AppliedWidth) == 144 && offsetof(DevmodePrivate, pv_AppliedHeight) == 148);
static_assert(offsetof(DevmodePrivate, pv_ResolutionY) == 152 && offsetof(DevmodePrivate, pv_ResolutionX) == 154);
static_assert(offsetof(DevmodePrivate, pv_Item4103Value) == 156 && offsetof(DevmodePrivate, pv_Text158) == 158);
static_assert(offsetof(DevmodePrivate, pv_Text1204) == 1204 && offsetof(DevmodePrivate, pv_ExternalFlags) == 1340);
static_assert(offsetof(DevmodePrivate, pv_ForceGray) == 1344 && offsetof(DevmodePrivate, pv_PlacementWords) == 1372);
static_assert(offsetof(DevmodePrivate, pv_FitRatio) == 1416 && offsetof(DevmodePrivate, pv_ProfileUrl) == 1420);
static_assert(offsetof(DevmodePrivate, pv_FormName) == 1942 && offsetof(DevmodePrivate, pv_FormPath) == 2072);
static_assert(offsetof(DevmodePrivate, pv_JobText1) == 2594 && offsetof(DevmodePrivate, pv_Text2636) == 2636);
static_assert(offsetof(DevmodePrivate, pv_Text2894) == 2894 && offsetof(DevmodePrivate, pv_JobText3) == 3024);
static_assert(offsetof(DevmodePrivate, pv_JobText2) == 3154 && offsetof(DevmodePrivate, pv_QualityLevel) == 3164);
static_assert(offsetof(DevmodePrivate, pv_QualityValue) == 3168 && offsetof(DevmodePrivate, pv_QualityPreset) == 3172);
static_assert(offsetof(DevmodePrivate, pv_ColorMirror) == 3176 && offsetof(DevmodePrivate, pv_ProfileName) == 3216);
static_assert(offsetof(DevmodePrivate, pv_DocPaperId) == 3738 && offsetof(DevmodePrivate, pv_OutPaperId) == 3740);
static_assert(offsetof(DevmodePrivate, pv_DocPaperFlags) == 3744 && offsetof(DevmodePrivate, pv_OutPaperFlags) == 3748);
static_assert(offsetof(DevmodePrivate, pv_ColorRequest) == 3752);
static_assert(offsetof(DevmodePrivate, pv_Settings) == kDevmodeSettingsOffset);
static_assert(offsetof(DevmodePrivate, pv_PublicCopy) == 4700);
static_assert(offsetof(DevmodePrivate, pv_Checksum) == kDevmodeChecksumSpan);

// The u32 at a private-part byte offset (bounded to the part; 0 beyond it).
uint32_t DevmodePrivateWord(const DevmodePrivate* priv, size_t offset);

// True when the public header names this driver's device mode and the private part has its
// signature, size, settings offset and both settings counts; a mode that passes can be read
// through DriverDevmode without running past its end.
bool IsDriverDevmode(const DEVMODEW* dm);

// The public spec version the driver writes: 0x401.
WORD DevmodeSpecVersion();

// Adler-32 (RFC 1950) of length bytes; 1 for a null pointer.
uint32_t Adler32(const void* bytes, size_t length);

// Copies the public part into pv_PublicCopy (name fields rewritten as strings, zero after
// the terminator) and stores the checksum of private bytes 0 to 4919. False, and nothing
// written, unless dm is a driver device mode.
bool RefreshDevmodeChecksum(DriverDevmode* dm);

// True when pv_Checksum matches the private bytes it covers.
bool IsDevmodeChecksumValid(const DriverDevmode* dm);

// Copies a name into a 32-unit public name field: at most 31 units and a terminator, the
// rest zero. Returns the source length, or length + 1 when it was cut.
size_t CopyDevmodeName(WCHAR* field, const WCHAR* name);

// Length of a public name field, bounded to its 32 units (it may be unterminated).
size_t DevmodeNameLength(const WCHAR* field);

// Length of a text field of capacity units (21, 65, 5, 261 ...); a device mode from outside
// may leave it unterminated, so every reader bounds it by its field.
size_t DevmodeTextLength(const WCHAR* field, size_t capacity);

// Copies a text field into out (out_chars units), cut to both sizes and terminated.
// Returns the units copied; 0 and an empty out for a null field.
size_t CopyDevmodeText(WCHAR* out, size_t out_chars, const WCHAR* field, size_t capacity);

// Sets dmDeviceName from the printer's driver name (DRIVER_INFO_2 pName), bounded to
// min(capacity, 32) with a terminator. Returns the name length, length + 1 when the name was
// cut, 0 when the driver information cannot be read.
size_t SetDevmodeDeviceNameFromPrinter(HANDLE printer, DEVMODEW* dm, size_t capacity);
