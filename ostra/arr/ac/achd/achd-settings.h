// ACHD codec settings: the fixed defaults, the optional tuning-parameter file and the
// fields that the receptor's compression capability record overrides. The edge codec
// takes the whole record, the lossy codec its ACEJ_Settings part.
#pragma once

#include <cstdint>

struct GIO_Stream;
struct GMM_Inst;
struct ARR_RocCapabilities;

// The lossy codec's settings, handed to both lossy codec instances.
struct ACEJ_Settings {
  uint8_t ajs_UseYcc;          // code colour images in Y, Cb, Cr
  uint8_t ajs_SecondLossy;     // 16-bit samples are coded at 11-bit precision
  uint16_t ajs_QFactorDefault;
  uint16_t ajs_QFactorMin;
  uint16_t ajs_QFactorMax;
  uint16_t ajs_QFactorFlattening;
  uint8_t ajs_LossyByte;       // copied from the capability record's byte after the ACER mode
};

struct ACHD_CodecSettings {
  uint16_t achs_ImgEdgeMetric;
  uint16_t achs_FmpEdgeMetric;
  uint16_t achs_AttEdgeMetric;
  uint32_t achs_ShortEdgesImg;
  uint32_t achs_ShortEdgesFmp;
  uint32_t achs_ShortEdgesAtt;
  uint8_t achs_ReservedA;        // colour byte of region colour mode 1
  uint8_t achs_ReservedB;        // colour byte of region colour mode 2
  uint8_t achs_StreamImage;
  uint8_t achs_StreamFillmap;
  uint8_t achs_HiContrast;       // high-contrast assessment
  uint8_t achs_VeryLowContrast;  // very-low-contrast assessment; also "image compression allowed"
  uint8_t achs_HadFillmap;
  uint8_t achs_CompressFillmap;
  uint8_t achs_DebugCmp;
  uint8_t achs_DebugDcmp;
  ACEJ_Settings achs_Lossy;
  uint8_t achs_ChannelByte;      // palette engines' partition channel (their copies)
  uint8_t achs_InvalidValue;
  uint8_t achs_PalColours;       // palette capacity
  uint8_t achs_PalIndexBits;     // bits of (capacity - 1)
  uint16_t achs_PalOffsetsThreshold;
  uint8_t achs_PalThresholdPower;
  uint8_t achs_ReservedC;        // bits of a pixel offset in the tile (palette copies)
  uint8_t achs_PalDebugCmp;
  uint8_t achs_PalDebugDcmp;
  uint8_t achs_ReservedD;
  uint32_t achs_AcerMode;        // ARR_AcerMode
  uint8_t achs_LmarCompatible;
  uint16_t achs_SerFillmapVersion;  // set by the constructor before the defaults, kept
  uint16_t achs_ReservedWord;
  uint8_t achs_ReservedE;
  uint8_t achs_Compress;         // set by the constructor, kept
  uint8_t achs_Decompress;       // set by the constructor, kept
  uint8_t achs_CompressFillmap2;
  uint8_t achs_LargeJobs;
  GIO_Stream* achs_ParamStream;  // the parameter file while it is read
  uint8_t achs_PixelRunSse;
  uint8_t achs_CapByteF;
  uint8_t achs_CapByteG;
  uint32_t achs_CapWordH;
  uint32_t achs_StreamImageMode; // ARR_StreamImageMode
  uint8_t achs_RestartMarkers;   // the lossy engine appends a restart marker after every tile
};

// The parameter file's name as the stores pass it.
inline constexpr const char* kAchdParamFileName = "roc.cfg";
// The lookup's answer for a key that is not in the file.
inline constexpr const char* kAceeNoValue = "NO_VALUE_FOUND";
// Longest piece of a line that one read takes (a longer line is read in pieces).
inline constexpr uint32_t kAceeParamLineBytes = 256;
inline constexpr int64_t kAceeParamFileMaxBytes = 1 << 20;  // a larger "roc.cfg" is not read

// Ranges that the file's values are held to, so that no file makes a later engine
// divide by zero or size an array from a nonsense count.
inline constexpr uint16_t kAchdEdgeMetricMin = 1;
inline constexpr uint32_t kAchdShortEdgesMin = 1;
inline constexpr uint32_t kAchdShortEdgesMax = 4096;   // regions of a 64 x 64 tile at most
inline constexpr uint8_t kAchdPalColoursMin = 2;
inline constexpr uint8_t kAchdPalColoursMax = 255;

// Stores the defaults (keeping the serialised fillmap version and the compress and
// decompress flags), then, when file_name is given and opens, reads its keys (the
// stream comes from gmm). A file that does not open leaves the defaults; nothing fails.
void achd_codec_settings_load(ACHD_CodecSettings* settings, const char* file_name, GMM_Inst* gmm);

// Applies the capability record over the defaults and the file (the manager's
// constructor calls it when it has a record). Stream image needs a non-zero
// serialised fillmap version.
void achd_codec_settings_apply_caps(ACHD_CodecSettings* settings, const ARR_RocCapabilities* caps,
                                    uint16_t ser_fillmap_ver, uint8_t large_jobs);

// Opens the file for reading in text mode; false (and *stream null) when it does not open.
bool ACEE_param_file_open(GIO_Stream** stream, GMM_Inst* gmm, const char* file_name);
// Copies the value text of `key` (at most size - 1 bytes, terminated) into value, or
// "NO_VALUE_FOUND"; the stream is rewound afterwards.
void ACEE_param_lookup(GIO_Stream* stream, const char* key, char* value, uint32_t size);
// Typed getters: true when the key was found and the destination written (the number
// saturated to 32 bits, then its low bits kept); false leaves it unchanged.
bool ACEE_param_get_u8(GIO_Stream* stream, const char* key, uint8_t* out);
bool ACEE_param_get_u16(GIO_Stream* stream, const char* key, uint16_t* out);
bool ACEE_param_get_u32(GIO_Stream* stream, const char* key, uint32_t* out);
bool ACEE_param_get_bool(GIO_Stream* stream, const char* key, uint8_t* out);
// The decimal conversion of the value text: white space, sign, digits; 0 without digits;
// saturated to [-2^31, 2^31 - 1].
int32_t acee_param_to_i32(const char* text);
