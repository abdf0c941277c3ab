// Second-stage tone curve: measures the luminance histogram, walks the option blob's
// decision tables to one curve record and builds secondCurve from it. The blob comes from
// the model's data file and is read as untrusted input: every read stays inside its
// declared length and the bytes the caller actually has.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "driver/imaging/photo_corr.h"
#include "driver/imaging/photo_corr_priv.h"

namespace {

constexpr size_t kHistBytes = 256 * sizeof(uint32_t);
constexpr int kBlobHeader = 6;        // length, dark weight, low, high, class count
constexpr int kMaxKneeLevel = 213;    // the blend reaches 12P / 10, which must stay <= 255
constexpr int kSpikeFirst = 230;
constexpr int kSpikesKept = 7;
constexpr int64_t kDecimalCap = 100000000000000000;  // 10^17: far past every clamp below

// The readable part of a blob: bytes before the checksum byte.
struct Blob {
  const uint8_t* data;
  uint32_t end;  // L - 1
  bool has(uint32_t off, uint32_t n) const { return off <= end && n <= end - off; }
};

// Checks the declared length against the bytes held and the checksum. False: malformed.
bool OpenBlob(const PhotoCorrContext* ctx, Blob* out) {
  const uint8_t* b = ctx->optionBlob;
  const uint32_t size = ctx->optionBlobSize;
  if (b == nullptr || size < 2) return false;
  const uint32_t len = b[0] | (static_cast<uint32_t>(b[1]) << 8);
  if (len < kBlobHeader + 1 || len > size) return false;
  uint32_t sum = 0;
  for (uint32_t i = 0; i + 1 < len; ++i) sum += b[i];
  if ((sum & 0xFF) != b[len - 1]) return false;
  out->data = b;
  out->end = len - 1;
  return true;
}

// Bytes of a curve record of this type, 0 for an unknown type.
uint32_t RecordLength(uint8_t type) {
  switch (type) {
    case 1: return 2;
    case 2: return 3;
    case 3: return 26;
    default: return 0;
  }
}

int64_t Clamp(int64_t v, int64_t lo, int64_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

// An accumulator of the polynomial: a 64-bit mantissa, so that terms brought to exponent
// -4 cannot overflow it (the 32-bit sum did above about 214,748).
struct WideDecimal {
  int64_t mantissa;
  int32_t exponent;
};

// Brings v to exponent -4 by steps of ten, rounding as the normalisation does.
void ToFourDecimals(WideDecimal* v) {
  while (v->exponent > -4) {
    v->mantissa = Clamp(v->mantissa * 10, -kDecimalCap, kDecimalCap);
    --v->exponent;
  }
  while (v->exponent < -4) {
    v->mantissa = (v->mantissa + 5) / 10;
    ++v->exponent;
  }
}

// Adds x to acc; a zero term leaves acc untouched (also its exponent).
void DecimalAdd(WideDecimal* acc, PhotoCorrDecimal x) {
  if (x.mantissa == 0) return;
  WideDecimal w{x.mantissa, x.exponent};
  ToFourDecimals(acc);
  ToFourDecimals(&w);
  acc->mantissa += w.mantissa;
}

}  // namespace

PhotoCorrDecimal PhotoCorrDecimalNormalise(int64_t mantissa, int32_t exponent) {
  while (mantissa > 10000 || mantissa < -10000) {
    mantissa = (mantissa + 5) / 10;
    ++exponent;
  }
  return PhotoCorrDecimal{static_cast<int32_t>(mantissa),
                          static_cast<int16_t>(Clamp(exponent, INT16_MIN, INT16_MAX))};
}

PhotoCorrDecimal PhotoCorrDecimalMultiply(PhotoCorrDecimal x, PhotoCorrDecimal y) {
  return PhotoCorrDecimalNormalise(static_cast<int64_t>(x.mantissa) * y.mantissa,
                                   static_cast<int32_t>(x.exponent) + y.exponent);
}

const uint16_t* PhotoCorrRootTable() {
  static const struct Table {
    uint16_t v[256];
    Table() : v{} {
      for (int i = 1; i < 256; ++i) v[i] = static_cast<uint16_t>(std::lround(10000.0 * std::pow(i, 0.01)));
    }
  } table;
  return table.v;
}

int16_t PhotoCorrStretchHistogram(const PhotoCorrContext* ctx, uint32_t hist[256]) {
  const int sh = ctx->shadowLevel;
  const int d = ctx->highlightLevel - sh;
  if (d <= 0) return kPhotoCorrBadRecord;
  const int64_t step = 255000 / d;
  std::memset(hist, 0, kHistBytes);
  for (int k = 0; k <= d; ++k) hist[k * step / 1000] = ctx->levelStats[sh + k].shortRunHist + 1;
  // Ramps across the empty bins; past the last filled bin the value carries on to bin 255.
  int i = 0;
  while (i < 255) {
    int j = i + 1;
    while (j <= 255 && hist[j] == 0) ++j;
    if (j > 255) {
      hist[i + 1] = hist[i];
      ++i;
      continue;
    }
    if (j - i >= 2) {
      const uint32_t lo = hist[i], hi = hist[j];
      const uint32_t delta = (lo < hi ? hi - lo : lo - hi) / static_cast<uint32_t>(j - i);
      for (int m = 1; m < j - i; ++m) {
        hist[i + m] = lo < hi ? lo + m * delta : lo - m * delta;
      }
    }
    i = j;
  }
  for (int b = 0; b < 256; ++b) hist[b] -= 1;
  return kPhotoCorrOk;
}

int16_t PhotoCorrSuppressSpikes(const PhotoCorrContext*, uint32_t hist[256]) {
  uint64_t total = 0;
  for (int i = 0; i < 256; ++i) total += hist[i];
  // The seven largest non-zero bins of the bright end, largest first.
  int kept[kSpikesKept];
  int n = 0;
  for (int level = kSpikeFirst; level < 256; ++level) {
    if (hist[level] == 0) continue;
    int at = n;
    while (at > 0 && hist[kept[at - 1]] < hist[level]) --at;
    if (at >= kSpikesKept) continue;
    for (int m = std::min(n, kSpikesKept - 1); m > at; --m) kept[m] = kept[m - 1];
    kept[at] = level;
    n = std::min(n + 1, kSpikesKept);
  }
  if (total == 0) return kPhotoCorrBadRecord;
  uint64_t kept_sum = 0;
  for (int m = 0; m < n; ++m) kept_sum += hist[kept[m]];
  if (kept_sum * 10000 / total >= 3000) return kPhotoCorrOk;  // a real highlight, not spikes
  uint64_t bright = 0;
  for (int level = kSpikeFirst; level < 256; ++level) bright += hist[level];
  const uint64_t a = bright / 19;
  for (int m = 0; m < n; ++m) {
    if (static_cast<uint64_t>(hist[kept[m]]) * 10 > a * 15) hist[kept[m]] = static_cast<uint32_t>(a);
  }
  return kPhotoCorrOk;
}

int16_t PhotoCorrToneShares(const PhotoCorrContext* ctx, const uint32_t hist[256],
                            PhotoCorrToneStats* stats) {
  // Bytes 2..4 of the blob, when it holds them; a malformed blob is refused later.
  if (ctx->optionBlob != nullptr && ctx->optionBlobSize >= 5) {
    stats->darkWeight = ctx->optionBlob[2];
    stats->lowLevel = ctx->optionBlob[3];
    stats->highLevel = ctx->optionBlob[4];
  }
  uint64_t total = 0;
  for (int i = 0; i < 256; ++i) total += hist[i];
  if (total == 0) return kPhotoCorrBadRecord;
  uint64_t sum = 0;
  for (int i = 255; i >= 0; --i) {
    sum += hist[i];
    if (sum * 10000 / total > 100) {
      stats->topLevel = static_cast<uint16_t>(i);
      break;
    }
  }
  uint64_t dark = 0, mid = 0;
  for (int i = 0; i < 256; ++i) {
    if (i <= stats->lowLevel) {
      dark += hist[i];
    } else if (i <= stats->highLevel) {
      mid += hist[i];
    }
  }
  stats->darkShare = static_cast<uint16_t>(dark * 10000 / total);
  stats->midShare = static_cast<uint16_t>(mid * 10000 / total);
  // w x 1000 passes 16 bits for a dark weight above 65; the entry thresholds are bytes.
  const uint64_t weighted = (stats->darkWeight * dark * 1000 + mid * 10000) / total;
  stats->weightedShare = static_cast<uint16_t>(std::min<uint64_t>(weighted, 65535));
  return kPhotoCorrOk;
}

int16_t PhotoCorrSelectCurve(PhotoCorrContext* ctx, PhotoCorrToneStats* stats, const uint16_t* roots) {
  Blob blob{};
  if (!OpenBlob(ctx, &blob)) return kPhotoCorrBadContext;
  const uint8_t* b = blob.data;
  const uint32_t classes = b[5];
  if (!blob.has(kBlobHeader, classes)) return kPhotoCorrBadContext;
  uint32_t entries = 0;
  for (uint32_t i = 0; i < classes; ++i) entries += b[kBlobHeader + i];
  const uint32_t counts_at = kBlobHeader + classes;
  const uint32_t class_thresholds_at = counts_at + entries;
  const uint32_t pairs_at = class_thresholds_at + classes;
  const uint32_t records_at = pairs_at + 2 * entries;
  if (!blob.has(counts_at, records_at - counts_at)) return kPhotoCorrBadContext;

  uint32_t cls = 0;
  while (cls < classes && b[class_thresholds_at + cls] <= stats->topLevel) ++cls;
  if (cls == classes) return kPhotoCorrNoCurve;
  uint32_t first_entry = 0;
  for (uint32_t i = 0; i < cls; ++i) first_entry += b[kBlobHeader + i];
  const uint32_t class_end = first_entry + b[kBlobHeader + cls];
  uint32_t entry = first_entry;
  while (entry < class_end && b[pairs_at + 2 * entry] <= stats->weightedShare / 100) ++entry;
  // No entry leaves no curve value, and the curves divide by it.
  if (entry == class_end) return kPhotoCorrNoCurve;
  stats->curveValue = b[pairs_at + 2 * entry + 1];

  uint32_t at = records_at;
  int32_t index = 0;
  for (uint32_t e = 0; e < entry; ++e) {
    for (uint32_t r = 0; r < b[counts_at + e]; ++r, ++index) {
      if (!blob.has(at, 2)) return kPhotoCorrBadContext;
      const uint32_t len = RecordLength(b[at + 1]);
      if (len == 0) return kPhotoCorrBadRecord;
      if (!blob.has(at, len)) return kPhotoCorrBadContext;
      at += len;
    }
  }
  const uint8_t* record = nullptr;
  for (uint32_t r = 0; r < b[counts_at + entry]; ++r) {
    if (!blob.has(at, 2)) return kPhotoCorrBadContext;
    const uint32_t len = RecordLength(b[at + 1]);
    if (len == 0 || !blob.has(at, len)) return kPhotoCorrBadContext;
    if (b[at] > stats->darkShare / 100) {
      record = b + at;
      break;
    }
    at += len;
    ++index;
  }
  // No record: nothing was built, and an all-zero curve would print black.
  if (record == nullptr) return kPhotoCorrNoCurve;

  int16_t built = kPhotoCorrOk;
  switch (record[1]) {
    case 1:
      if (stats->curveValue == 100) return kPhotoCorrNoCurve;  // the identity needs no stage
      built = PhotoCorrPowerCurve(ctx, stats, roots);
      break;
    case 2:
      stats->kneeLevel = record[2];
      built = PhotoCorrKneeCurve(ctx, stats, roots);
      break;
    default:
      for (int k = 0; k < 6; ++k) {
        const uint8_t* c = record + 2 + 4 * k;
        int32_t m = (c[0] << 16) | (c[1] << 8) | c[2];
        if (m & 0x800000) m -= 0x1000000;
        stats->coeff[k] = PhotoCorrDecimal{m, static_cast<int8_t>(c[3])};
      }
      built = PhotoCorrPolyCurve(ctx, stats, roots);
      break;
  }
  return built < 0 ? built : static_cast<int16_t>(index);
}

int16_t PhotoCorrPowerCurve(PhotoCorrContext* ctx, const PhotoCorrToneStats* stats, const uint16_t* roots) {
  const int64_t g = stats->curveValue;
  if (g == 0) return kPhotoCorrNoCurve;
  const int64_t p = 10000 / g - 1;
  ctx->secondCurve[0] = 0;
  for (int i = 1; i < 256; ++i) {
    int64_t v = (roots[i] * int64_t{10000} + 5000) / roots[255];
    const int64_t r = v;
    for (int64_t n = 1; n < p; ++n) v = (v * r + 5000) / 10000;
    ctx->secondCurve[i] = static_cast<uint8_t>(Clamp((v * 255 + 5000) / 10000, 0, 255));
  }
  return kPhotoCorrOk;
}

int16_t PhotoCorrKneeCurve(PhotoCorrContext* ctx, const PhotoCorrToneStats* stats, const uint16_t* roots) {
  const int knee = stats->kneeLevel;
  const int64_t g = stats->curveValue;
  if (g == 0) return kPhotoCorrNoCurve;
  for (int i = 0; i <= std::min(knee, 255); ++i) ctx->secondCurve[i] = static_cast<uint8_t>(i);
  if (knee == 0 || knee > kMaxKneeLevel) return kPhotoCorrBadRecord;
  const int64_t p = 10000 / g;
  const int64_t d = roots[255 - knee];
  for (int i = knee + 1; i < 256; ++i) {
    int64_t v = roots[i - knee] * int64_t{10000} / d;
    const int64_t r = v;
    for (int64_t n = 1; n < p - 1; ++n) v = (v * r + 5000) / 10000;
    ctx->secondCurve[i] = static_cast<uint8_t>(Clamp(((255 - knee) * v + 5000) / 10000 + knee, 0, 255));
  }
  // A quadratic through the curve at 0.8 P, a point near the knee and the curve at 1.2 P.
  const int64_t a = 8 * knee / 10, b = 12 * knee / 10;
  const int64_t ya = ctx->secondCurve[a], yb = ctx->secondCurve[b];
  // 64 bits: s squared passes 32 bits for steep curves at low knees.
  const int64_t s = (50000 / (2 * knee)) * (yb - ya);
  const int64_t w = s * s / 10000;
  const int64_t n = 10 * (w + 10000);
  const int64_t c = (s + 9 * w + 100000) * knee / n;
  const int64_t yc = (s + 10 * w + 90000) * knee / n;
  if ((a - b) * (a - c) == 0 || (b - a) * (b - c) == 0 || (c - a) * (c - b) == 0) {
    return kPhotoCorrBadRecord;
  }
  for (int64_t x = a; x <= b; ++x) {
    const int64_t v = ((x - b) * (x - a) * 10000 / ((c - a) * (c - b)) * yc +
                       (x - b) * (x - c) * 10000 / ((a - b) * (a - c)) * ya +
                       (x - a) * (x - c) * 10000 / ((b - a) * (b - c)) * yb) /
                      10000;
    ctx->secondCurve[x] = static_cast<uint8_t>(Clamp(v, 0, 255));
  }
  return kPhotoCorrOk;
}

int16_t PhotoCorrPolyCurve(PhotoCorrContext* ctx, const PhotoCorrToneStats* stats, const uint16_t*) {
  PhotoCorrDecimal coeff[6];
  coeff[0] = stats->coeff[0];  // c0 enters the sum exactly as read
  for (int k = 1; k < 6; ++k) coeff[k] = PhotoCorrDecimalNormalise(stats->coeff[k].mantissa, stats->coeff[k].exponent);
  ctx->secondCurve[0] = 0;
  for (int x = 1; x < 256; ++x) {
    const PhotoCorrDecimal xd{x, 0};
    WideDecimal acc{coeff[0].mantissa, coeff[0].exponent};
    PhotoCorrDecimal power = xd;
    for (int k = 1; k < 6; ++k) {
      if (k > 1) power = PhotoCorrDecimalMultiply(power, xd);
      DecimalAdd(&acc, PhotoCorrDecimalMultiply(power, coeff[k]));
    }
    const int64_t v = acc.mantissa + 5000;
    ctx->secondCurve[x] = v >= 2560000 ? 255 : static_cast<uint8_t>(v < 0 ? 0 : v / 10000);
  }
  return kPhotoCorrOk;
}

int16_t PhotoCorrSecondStage(PhotoCorrContext* ctx, int16_t first_stage_code) {
  if (!PhotoCorrContextValid(ctx)) return kPhotoCorrBadContext;
  PhotoCorrScratch a(kHistBytes);
  if (a.block == nullptr) return kPhotoCorrNoMemory;
  uint32_t* hist = a.words();
  PhotoCorrScratch b((ctx->apply.options & kPhotoOptFirstStage) != 0 && first_stage_code == 0 ? kHistBytes : 0);
  if ((ctx->apply.options & kPhotoOptFirstStage) != 0 && first_stage_code == 0) {
    // The first stage moved shadow and highlight: measure the levels as it will print them.
    if (b.block == nullptr) return kPhotoCorrNoMemory;
    hist = b.words();
    PhotoCorrStretchHistogram(ctx, hist);
  } else {
    for (int i = 0; i < 256; ++i) hist[i] = ctx->levelStats[i].shortRunHist;
  }
  PhotoCorrSuppressSpikes(ctx, hist);
  PhotoCorrToneStats stats{};
  PhotoCorrToneShares(ctx, hist, &stats);
  return PhotoCorrSelectCurve(ctx, &stats, PhotoCorrRootTable());
}
