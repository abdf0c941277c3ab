// Codec settings: defaults, the tuning-parameter file "roc.cfg" and the capability
// record's overrides.
#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cstring>

#include "ostra/arr/ac/achd/achd-settings.h"
#include "ostra/arr/ap/apcr/apcr-caps.h"
#include "ostra/pell/pell-core/gio/gio.h"

namespace {

// The limits are 64 bits wide so that kI32Max + 1 and the negation of a parsed number cannot
// overflow.
constexpr int64_t kI32Min = INT32_MIN;
constexpr int64_t kI32Max = INT32_MAX;
// A value is part of one line, so a buffer of a full line plus the terminator never cuts it.
constexpr uint32_t kValueBytes = kAceeParamLineBytes + 1;
constexpr uint16_t kU16Max = UINT16_MAX;

// Fields not set here, such as achs_RestartMarkers and achs_CompressFillmap2, keep whatever the
// record already holds.
void store_defaults(ACHD_CodecSettings* s) {
  s->achs_ImgEdgeMetric = 12;
  s->achs_FmpEdgeMetric = 1;
  s->achs_AttEdgeMetric = 1;
  s->achs_ShortEdgesImg = 32;
  s->achs_ShortEdgesFmp = 128;
  s->achs_ShortEdgesAtt = 128;
  s->achs_ReservedA = 255;
  s->achs_ReservedB = 0;
  s->achs_StreamImage = 0;
  s->achs_StreamFillmap = 0;
  s->achs_HiContrast = 1;
  s->achs_VeryLowContrast = 0;
  s->achs_HadFillmap = 0;
  s->achs_CompressFillmap = 0;
  s->achs_DebugCmp = 0;
  s->achs_DebugDcmp = 0;
  s->achs_Lossy = ACEJ_Settings{1, 0, 30, 10, 80, 10, 1};
  s->achs_InvalidValue = 255;
  s->achs_PalColours = 16;
  // Must agree with the 16 colours above: the highest index, 15, takes 4 bits.
  s->achs_PalIndexBits = 4;
  s->achs_PalOffsetsThreshold = 340;
  s->achs_PalThresholdPower = 9;
  s->achs_ReservedC = 12;
  s->achs_PalDebugCmp = 0;
  s->achs_PalDebugDcmp = 0;
  s->achs_ReservedD = 1;
  s->achs_AcerMode = ARR_USE_ACER_FOR_SWDEC;
  s->achs_LmarCompatible = 0;
  s->achs_ReservedWord = 65535;
  s->achs_ReservedE = 15;
  s->achs_LargeJobs = 0;
  s->achs_CapByteF = 1;
}

// The bits of v: 0 for 0, 8 for 255.
uint8_t bit_width(uint8_t v) { return static_cast<uint8_t>(std::bit_width(static_cast<unsigned>(v))); }

// The value of key held to [lo, hi]; false when the key is absent.
bool get_ranged(GIO_Stream* stream, const char* key, int64_t lo, int64_t hi, int64_t* out) {
  char value[kValueBytes];
  ACEE_param_lookup(stream, key, value, sizeof value);
  // Absence is signalled by the text itself, so a file value spelled like kAceeNoValue also counts
  // as absent.
  if (std::strcmp(value, kAceeNoValue) == 0) return false;
  *out = std::clamp<int64_t>(acee_param_to_i32(value), lo, hi);
  return true;
}

// The 32-bit number of a key, its low bits kept in the destination.
template <typename T>
bool get_low_bits(GIO_Stream* stream, const char* key, T* out) {
  int64_t v;
  // Numbers too large for the field wrap instead of being clamped: for a uint8_t, 300 becomes 44
  // and -1 becomes 255. An absent key leaves the destination alone, which is how defaults survive.
  if (!out || !get_ranged(stream, key, kI32Min, kI32Max, &v)) return false;
  *out = static_cast<T>(v);
  return true;
}

// Unlike the low-bits getters this clamps: 70000 is stored as 65535, and anything under lo as lo.
void get_u16_ranged(GIO_Stream* stream, const char* key, uint16_t lo, uint16_t* field) {
  int64_t v;
  if (get_ranged(stream, key, lo, kU16Max, &v)) *field = static_cast<uint16_t>(v);
}

void get_u32_ranged(GIO_Stream* stream, const char* key, uint32_t lo, uint32_t hi, uint32_t* field) {
  int64_t v;
  if (get_ranged(stream, key, lo, hi, &v)) *field = static_cast<uint32_t>(v);
}

}  // namespace

// Reads leading white space, one optional sign and then digits up to the first other character.
// "12abc" gives 12, and text without digits gives 0.
int32_t acee_param_to_i32(const char* text) {
  const char* p = text;
  while (*p && std::isspace(static_cast<unsigned char>(*p))) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  int64_t v = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    // Saturate early: the value cannot come back below the 32-bit range.
    v = std::min<int64_t>(v * 10 + (*p - '0'), kI32Max + 1);
  }
  // The loop stops at 2147483648, one above the maximum, so that a negated value can still reach
  // INT32_MIN. The clamp below brings a positive one back to 2147483647.
  if (negative) v = -v;
  return static_cast<int32_t>(std::clamp(v, kI32Min, kI32Max));
}

// On success the caller owns the stream and has to close it; on failure *stream is null.
bool ACEE_param_file_open(GIO_Stream** stream, GMM_Inst* gmm, const char* file_name) {
  if (!stream) return false;
  *stream = nullptr;
  if (!file_name || !gmm) return false;
  // Only a regular file of a tuning file's size: a device never ends, a FIFO blocks the open.
  struct stat st {};
  if (stat(file_name, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kAceeParamFileMaxBytes) return false;
  if (GIO_stream_open_file(file_name, GIO_MODE_READ, 1, gmm, stream) != 0) {
    *stream = nullptr;
    return false;
  }
  return true;
}

// Scans the lines for the first one whose first word is the key and answers with its second word.
// Each scan ends by rewinding, so keys may be looked up in any order. The stream's position is
// shared state, so two lookups must not overlap on one stream.
void ACEE_param_lookup(GIO_Stream* stream, const char* key, char* value, uint32_t size) {
  if (!value || size == 0) return;
  auto answer = [&](const char* text, size_t n) {
    n = std::min<size_t>(n, size - 1);
    std::memcpy(value, text, n);
    value[n] = '\0';
  };
  // Written before any check, so every later exit leaves a terminated answer in the buffer.
  answer(kAceeNoValue, std::strlen(kAceeNoValue));
  if (!stream || !key) return;
  const GIO_StreamOps* ops = stream->gs_Ops;
  char line[kAceeParamLineBytes + 1];
  const size_t key_length = std::strlen(key);
  while (!ops->gso_Eof(stream->gs_Impl)) {
    // A failed read that is not the end of the file would loop for ever: stop.
    if (!ops->gso_Gets(line, sizeof line, stream->gs_Impl)) break;
    // Only a # in the first column marks a comment line.
    if (line[0] == '#') continue;
    const char* p = line;
    while (*p == ' ') ++p;
    const char* first = p;
    while (*p && *p != ' ') ++p;
    // Comparing lengths first keeps a key from matching a longer word that starts with it, such as
    // PalDebug against PalDebugCmp.
    if (static_cast<size_t>(p - first) != key_length || std::memcmp(first, key, key_length) != 0) continue;
    while (*p == ' ') ++p;
    const char* second = p;
    while (*p && *p != ' ') ++p;
    // A key with nothing after it is no value: go on as for a line that does not match.
    if (p == second) continue;
    // The value ends at the next space and the rest of the line is ignored: "PalColSize 32 note"
    // answers "32".
    answer(second, static_cast<size_t>(p - second));
    break;
  }
  // Without this the next lookup would begin after the matched line and miss keys above it.
  ops->gso_Seek(stream->gs_Impl, 0, 0);
}

bool ACEE_param_get_u8(GIO_Stream* stream, const char* key, uint8_t* out) { return get_low_bits(stream, key, out); }

bool ACEE_param_get_u16(GIO_Stream* stream, const char* key, uint16_t* out) { return get_low_bits(stream, key, out); }

bool ACEE_param_get_u32(GIO_Stream* stream, const char* key, uint32_t* out) { return get_low_bits(stream, key, out); }

// Tests the whole number and not its low byte, so 256 counts as true.
bool ACEE_param_get_bool(GIO_Stream* stream, const char* key, uint8_t* out) {
  int64_t v;
  if (!out || !get_ranged(stream, key, kI32Min, kI32Max, &v)) return false;
  *out = v != 0 ? 1 : 0;
  return true;
}

// Defaults go in first and the file then overrides single fields, so a missing file or key is no
// error and leaves the default.
void achd_codec_settings_load(ACHD_CodecSettings* s, const char* file_name, GMM_Inst* gmm) {
  if (!s) return;
  store_defaults(s);
  if (!file_name) return;
  GIO_Stream* f = nullptr;
  if (!ACEE_param_file_open(&f, gmm, file_name)) return;
  s->achs_ParamStream = f;
  // Values that engines divide by or size arrays with are held to their ranges here.
  get_u16_ranged(f, "RegImgEdgeMetric", kAchdEdgeMetricMin, &s->achs_ImgEdgeMetric);
  get_u16_ranged(f, "RegFmpEdgeMetric", kAchdEdgeMetricMin, &s->achs_FmpEdgeMetric);
  get_u16_ranged(f, "RegAttEdgeMetric", kAchdEdgeMetricMin, &s->achs_AttEdgeMetric);
  get_u32_ranged(f, "NumShortEdgeKeptImg", kAchdShortEdgesMin, kAchdShortEdgesMax, &s->achs_ShortEdgesImg);
  get_u32_ranged(f, "NumShortEdgeKeptFmp", kAchdShortEdgesMin, kAchdShortEdgesMax, &s->achs_ShortEdgesFmp);
  get_u32_ranged(f, "NumShortEdgeKeptAtt", kAchdShortEdgesMin, kAchdShortEdgesMax, &s->achs_ShortEdgesAtt);
  ACEE_param_get_bool(f, "AceeUseHiContrastAssessment", &s->achs_HiContrast);
  ACEE_param_get_bool(f, "AceeUseVeryLowContrastAssessment", &s->achs_VeryLowContrast);
  ACEE_param_get_bool(f, "AceeDebugCmp", &s->achs_DebugCmp);
  ACEE_param_get_bool(f, "AceeDebugDcmp", &s->achs_DebugDcmp);
  ACEE_param_get_bool(f, "AceeStreamImage", &s->achs_StreamImage);
  int64_t colours;
  // Read through a wider local, so the number is clamped before it is narrowed to the 8-bit field.
  if (get_ranged(f, "PalColSize", kAchdPalColoursMin, kAchdPalColoursMax, &colours)) {
    s->achs_PalColours = static_cast<uint8_t>(colours);
  }
  // Derived from the clamped palette size whether or not the key was present, so the two fields
  // agree. 16 colours give 15, which takes 4 bits; 17 give 16, which takes 5.
  s->achs_PalIndexBits = bit_width(static_cast<uint8_t>(s->achs_PalColours - 1));
  // Keys are matched byte for byte, so a tuning file has to spell this one exactly as here.
  ACEE_param_get_u16(f, "PalOffsetsThresahold", &s->achs_PalOffsetsThreshold);
  ACEE_param_get_u8(f, "PalThresholdPower", &s->achs_PalThresholdPower);
  ACEE_param_get_u8(f, "InvalidValue", &s->achs_InvalidValue);
  ACEE_param_get_bool(f, "PalDebugCmp", &s->achs_PalDebugCmp);
  ACEE_param_get_bool(f, "PalDebugDcmp", &s->achs_PalDebugDcmp);
  GIO_close(f);
}

// Overwrites some fields that the loader also sets, such as achs_StreamImage and
// achs_VeryLowContrast, so whichever of the two runs last decides them. Edge metrics and palette
// fields are left alone.
void achd_codec_settings_apply_caps(ACHD_CodecSettings* s, const ARR_RocCapabilities* c,
                                    uint16_t ser_fillmap_ver, uint8_t large_jobs) {
  if (!s || !c) return;
  ACEJ_Settings& l = s->achs_Lossy;
  l.ajs_UseYcc = c->acc_UseYcc ? 1 : 0;
  l.ajs_QFactorDefault = c->acc_QFactorDefault;
  l.ajs_QFactorMin = c->acc_QFactorMin;
  l.ajs_QFactorMax = c->acc_QFactorMax;
  l.ajs_QFactorFlattening = c->acc_QFactorFlattening;
  l.ajs_LossyByte = c->acc_ReservedLossy;
  // Either capability alone is enough to switch this on.
  l.ajs_SecondLossy = (c->acc_ReservedByteI || c->acc_LmarCompatible) ? 1 : 0;
  // Streaming needs both a non-zero fillmap version and a mode other than ARR_NON_STREAM_IMAGE.
  s->achs_StreamImage = (ser_fillmap_ver != 0 && c->acc_StreamImageMode != ARR_NON_STREAM_IMAGE) ? 1 : 0;
  s->achs_StreamFillmap = c->acc_StreamFillmap ? 1 : 0;
  s->achs_CompressFillmap = c->acc_CompressFillmap ? 1 : 0;
  // Copied from the line above so that both fields hold the same normalised 0 or 1.
  s->achs_CompressFillmap2 = s->achs_CompressFillmap;
  s->achs_VeryLowContrast = c->acc_ACDIStorageCapability != ARR_IMAGE_STORE_METHOD_SELECTION_FORCE_RAW ? 1 : 0;
  // The integer division compares the hundreds only: versions from 200 on qualify, while 199 gives
  // 1 and does not.
  s->achs_HadFillmap = (ser_fillmap_ver / 100 >= 2 && c->acc_LmarCompatible) ? 1 : 0;
  s->achs_LmarCompatible = c->acc_LmarCompatible ? 1 : 0;
  s->achs_PixelRunSse = c->acc_EnableAchdPixelRunSSE ? 1 : 0;
  s->achs_StreamImageMode = c->acc_StreamImageMode;
  s->achs_AcerMode = c->acc_UseAcerMode;
  // Passed on unnormalised; achd_cmp_lossy_cluster_create hands this setting to the engine it
  // creates.
  s->achs_RestartMarkers = c->acc_ReservedByteI;
  s->achs_CapWordH = static_cast<uint32_t>(c->acc_ReservedWordH);
  s->achs_CapByteG = c->acc_ReservedByteG;
  s->achs_CapByteF = c->acc_ReservedByteF;
  s->achs_LargeJobs = large_jobs;
}
