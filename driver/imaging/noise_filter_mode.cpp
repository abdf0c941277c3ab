// Filter mode of the noise filter: each pixel becomes the mean of a near and a far ring of
// samples in Y, Cr and Cb (the median of the near ring where the luminance mean strays),
// with a tight chroma ring where the wide one is not uniform and extrapolated far samples
// near the edges.
#include <immintrin.h>

#include <algorithm>

#include "driver/imaging/noise_filter_priv.h"

namespace {

constexpr uint32_t kSamplesPerPlane = 17;
constexpr int32_t kLumaMeanReach = 8;     // a mean further from the centre gives the median
constexpr int32_t kChromaUniform = 15;    // near chroma mean within this of the centre: wide ring kept
constexpr int32_t kChromaSourceReach = 2; // far chroma sample near enough to extrapolate from

// Distance sets: near luma h, far luma h, near chroma h, far chroma h, near luma v, far
// luma v, near chroma v, far chroma v, chroma fallback h, chroma fallback v.
constexpr uint32_t kSets[2][10] = {{1, 2, 4, 8, 1, 2, 4, 8, 1, 1}, {0, 1, 1, 4, 0, 1, 1, 4, 0, 0}};

// Indices into nfk_Cur.
enum { kNearLumaH, kNearChromaH, kNearLumaV, kNearChromaV, kFarLumaH, kFarChromaH, kFarLumaV, kFarChromaV };
// Indices into nfk_Set.
enum {
  kSetNearLumaH,
  kSetFarLumaH,
  kSetNearChromaH,
  kSetFarChromaH,
  kSetNearLumaV,
  kSetFarLumaV,
  kSetNearChromaV,
  kSetFarChromaV,
  kSetFallbackH,
  kSetFallbackV
};

// Slots: near even/odd, clamped near even/odd, far even/odd, clamped far even/odd.
enum { kSlotNear = 0, kSlotNearClamped = 2, kSlotFar = 4, kSlotFarClamped = 6 };

inline uint8_t At(const NoiseFilterKernel* k, int32_t row, uint32_t plane, int32_t col) {
  return k->nfk_Rows[kNoiseCentreLine + row][plane * k->nfk_Width + static_cast<uint32_t>(col)];
}

void NearRing(NoiseFilterKernel* k, bool clamped) {
  const int32_t x = static_cast<int32_t>(k->nfk_X);
  for (uint32_t p = 0; p < 3; ++p) {
    const bool luma = p == 0;
    int32_t d = static_cast<int32_t>(k->nfk_Cur[luma ? kNearLumaH : kNearChromaH]);
    int32_t v = static_cast<int32_t>(k->nfk_Cur[luma ? kNearLumaV : kNearChromaV]);
    int32_t up = v, down = v, left = d, right = d;
    if (clamped) {
      up = std::min<int32_t>(v, static_cast<int32_t>(k->nfk_Above));
      down = std::min<int32_t>(v, static_cast<int32_t>(k->nfk_Below));
      left = std::min<int32_t>(d, static_cast<int32_t>(k->nfk_Left));
      right = std::min<int32_t>(d, static_cast<int32_t>(k->nfk_Right));
    }
    uint16_t* s = k->nfk_Samples + p * kSamplesPerPlane;
    s[0] = At(k, 0, p, x);
    s[1] = At(k, -up, p, x - left);
    s[2] = At(k, -up, p, x);
    s[3] = At(k, -up, p, x + right);
    s[4] = At(k, 0, p, x - left);
    s[5] = At(k, 0, p, x + right);
    s[6] = At(k, down, p, x - left);
    s[7] = At(k, down, p, x);
    s[8] = At(k, down, p, x + right);
  }
}

void FetchNeighbourhood3x3(NoiseFilterKernel* k) { NearRing(k, false); }
void FetchNeighbourhood3x3Clamped(NoiseFilterKernel* k) { NearRing(k, true); }

// Far distances of plane p.
void FarDistances(const NoiseFilterKernel* k, uint32_t p, int32_t* D, int32_t* V) {
  *D = static_cast<int32_t>(k->nfk_Cur[p == 0 ? kFarLumaH : kFarChromaH]);
  *V = static_cast<int32_t>(k->nfk_Cur[p == 0 ? kFarLumaV : kFarChromaV]);
}

// A far sample derived from a raw one: extrapolated to full distance on its own side, or
// mirrored to the opposite side (reach a > 0, nominal distance n, centre c).
inline int32_t Extrapolate(int32_t s, int32_t a, int32_t n, int32_t c) { return (s * n - (n - a) * c) / a; }
inline int32_t Mirror(int32_t s, int32_t a, int32_t n, int32_t c) { return ((a + n) * c - s * n) / a; }

struct Reaches {
  int32_t t, b, l, r;
  uint32_t kTL, kTR, kBR, kBL;
};

Reaches ReachesOf(const NoiseFilterKernel* k, int32_t D, int32_t V) {
  Reaches e;
  e.t = std::min<int32_t>(V, static_cast<int32_t>(k->nfk_Above));
  e.b = std::min<int32_t>(V, static_cast<int32_t>(k->nfk_Below));
  e.l = std::min<int32_t>(D, static_cast<int32_t>(k->nfk_Left));
  e.r = std::min<int32_t>(D, static_cast<int32_t>(k->nfk_Right));
  const auto u = [](int32_t v) { return static_cast<uint32_t>(v - 1); };
  e.kTL = u(e.t) ^ u(e.l);
  e.kTR = u(e.r) ^ u(e.t);
  e.kBR = u(e.b) ^ u(e.r);
  e.kBL = u(e.b) ^ u(e.l);
  return e;
}

// Raw far samples of plane p at the clamped positions.
void RawFar(const NoiseFilterKernel* k, uint32_t p, const Reaches& e, bool odd, int32_t raw[17]) {
  const int32_t x = static_cast<int32_t>(k->nfk_X);
  if (!odd) {
    raw[9] = At(k, -e.t, p, x - e.l);
    raw[10] = At(k, -e.t, p, x);
    raw[11] = At(k, -e.t, p, x + e.r);
    raw[12] = At(k, 0, p, x - e.l);
    raw[13] = At(k, 0, p, x + e.r);
    raw[14] = At(k, e.b, p, x - e.l);
    raw[15] = At(k, e.b, p, x);
    raw[16] = At(k, e.b, p, x + e.r);
  } else {
    raw[9] = At(k, -e.t, p, x - e.l / 2);
    raw[10] = At(k, -e.t, p, x + e.r / 2);
    raw[11] = At(k, -e.t / 2, p, x - e.l);
    raw[12] = At(k, -e.t / 2, p, x + e.r);
    raw[13] = At(k, e.b / 2, p, x - e.l);
    raw[14] = At(k, e.b / 2, p, x + e.r);
    raw[15] = At(k, e.b, p, x - e.l / 2);
    raw[16] = At(k, e.b, p, x + e.r / 2);
  }
}

// The far ring at its nominal distances: the raw layout with every reach at full length.
void FarRing(NoiseFilterKernel* k, bool odd) {
  for (uint32_t p = 0; p < 3; ++p) {
    int32_t D, V;
    FarDistances(k, p, &D, &V);
    int32_t raw[17];
    RawFar(k, p, Reaches{V, V, D, D, 0, 0, 0, 0}, odd, raw);
    uint16_t* s = k->nfk_Samples + p * kSamplesPerPlane;
    for (int i = 9; i <= 16; ++i) s[i] = static_cast<uint16_t>(raw[i]);
  }
}

void FetchFarRingEven(NoiseFilterKernel* k) { FarRing(k, false); }
void FetchFarRingOdd(NoiseFilterKernel* k) { FarRing(k, true); }

// How one opposite pair (u on the first side with reach au, v on the second with reach av,
// nominal n) is derived.
enum class PairFrom { kFirst, kSecond, kOwn };

struct PairOut {
  int32_t u, v;    // derived values
  int32_t su, sv;  // raw samples they were derived from
};

PairOut DerivePair(PairFrom from, int32_t su, int32_t sv, int32_t au, int32_t av, int32_t n, int32_t c) {
  switch (from) {
    case PairFrom::kFirst: return {Extrapolate(su, au, n, c), Mirror(su, au, n, c), su, su};
    case PairFrom::kSecond: return {Mirror(sv, av, n, c), Extrapolate(sv, av, n, c), sv, sv};
    default: return {Extrapolate(su, au, n, c), Extrapolate(sv, av, n, c), su, sv};
  }
}

// The pair choices of one plane: [0] pair 9/16, [1] pair 11/14, [2] pair 10/15, [3] pair 12/13
// (the even pattern's 10/15 and 12/13 are single samples and handled apart).
struct PairPlan {
  PairFrom from[4];
};

PairPlan PlanEven(const Reaches& e) {
  PairPlan plan{};
  // 9/16 by kTL against kBR, 11/14 by kTR against kBL.
  const auto choose = [&](uint32_t first_key, uint32_t second_key) {
    if (e.b == 0 || (e.t > 0 && first_key < second_key)) return PairFrom::kFirst;
    if (e.t == 0 || first_key > second_key) return PairFrom::kSecond;
    return PairFrom::kOwn;
  };
  plan.from[0] = choose(e.kTL, e.kBR);
  plan.from[1] = choose(e.kTR, e.kBL);
  return plan;
}

PairPlan PlanOdd(const Reaches& e) {
  PairPlan plan{};
  if (e.kTL < e.kBR || e.b == 0 || e.r == 0) {
    plan.from[0] = e.t == 0 ? PairFrom::kSecond : PairFrom::kFirst;
    plan.from[1] = e.l == 0 ? PairFrom::kSecond : PairFrom::kFirst;
  } else if (e.kBR < e.kTL || e.t == 0 || e.l == 0) {
    plan.from[0] = plan.from[1] = PairFrom::kSecond;
  } else {
    plan.from[0] = plan.from[1] = PairFrom::kOwn;
  }
  if (e.kTR < e.kBL || e.b == 0 || e.l == 0) {
    plan.from[2] = e.t == 0 ? PairFrom::kSecond : PairFrom::kFirst;
    plan.from[3] = e.r == 0 ? PairFrom::kSecond : PairFrom::kFirst;
  } else if (e.kBL < e.kTR || e.t == 0 || e.r == 0) {
    plan.from[2] = plan.from[3] = PairFrom::kSecond;
  } else {
    plan.from[2] = plan.from[3] = PairFrom::kOwn;
  }
  return plan;
}

// Pairs: sample indices (first, second), which reaches and nominal distance they use.
struct PairShape {
  int first, second;
  bool vertical;  // reaches t/b and n = V, else l/r (or r/l) and n = D
  bool right_first;  // horizontal pair whose first member lies right (12/13 of the odd pattern)
};

constexpr PairShape kEvenPairs[2] = {{9, 16, true, false}, {11, 14, true, false}};
constexpr PairShape kOddPairs[4] = {{9, 16, true, false}, {11, 14, false, false}, {10, 15, true, false},
                                    {12, 13, false, true}};

void ReachesOfPair(const PairShape& s, const Reaches& e, int32_t D, int32_t V, int32_t* au, int32_t* av, int32_t* n) {
  if (s.vertical) {
    *au = e.t;
    *av = e.b;
    *n = V;
  } else if (s.right_first) {
    *au = e.r;
    *av = e.l;
    *n = D;
  } else {
    *au = e.l;
    *av = e.r;
    *n = D;
  }
}

// A derived value kept within 0..254, else the raw sample it came from.
inline int32_t KeepOrRaw(int32_t v, int32_t raw) { return (v < 0 || v > 254) ? raw : v; }

void FarLumaClamped(NoiseFilterKernel* k, bool odd) {
  int32_t D, V;
  FarDistances(k, 0, &D, &V);
  const Reaches e = ReachesOf(k, D, V);
  int32_t raw[17];
  RawFar(k, 0, e, odd, raw);
  uint16_t* s = k->nfk_Samples;
  const int32_t c = s[0];
  if (!odd) {
    int32_t out[17];
    out[10] = e.t > 0 ? Extrapolate(raw[10], e.t, V, c) : Mirror(raw[15], e.b, V, c);
    out[15] = e.b > 0 ? Extrapolate(raw[15], e.b, V, c) : Mirror(raw[10], e.t, V, c);
    out[12] = e.l > 0 ? Extrapolate(raw[12], e.l, D, c) : Mirror(raw[13], e.r, D, c);
    out[13] = e.r > 0 ? Extrapolate(raw[13], e.r, D, c) : Mirror(raw[12], e.l, D, c);
    const PairPlan plan = PlanEven(e);
    for (int i = 0; i < 2; ++i) {
      const PairShape& ps = kEvenPairs[i];
      const PairOut o = DerivePair(plan.from[i], raw[ps.first], raw[ps.second], e.t, e.b, V, c);
      out[ps.first] = o.u;
      out[ps.second] = o.v;
    }
    for (int i = 9; i <= 16; ++i) s[i] = static_cast<uint16_t>(std::clamp(out[i], 0, 255));
    return;
  }
  const PairPlan plan = PlanOdd(e);
  for (int i = 0; i < 4; ++i) {
    const PairShape& ps = kOddPairs[i];
    int32_t au, av, n;
    ReachesOfPair(ps, e, D, V, &au, &av, &n);
    const PairOut o = DerivePair(plan.from[i], raw[ps.first], raw[ps.second], au, av, n, c);
    s[ps.first] = static_cast<uint16_t>(KeepOrRaw(o.u, o.su));
    s[ps.second] = static_cast<uint16_t>(KeepOrRaw(o.v, o.sv));
  }
}

inline bool NearCentre(int32_t cr, int32_t cb, int32_t ccr, int32_t ccb) {
  return cr - ccr >= -kChromaSourceReach && cr - ccr <= kChromaSourceReach && cb - ccb >= -kChromaSourceReach &&
         cb - ccb <= kChromaSourceReach;
}

void FarChromaClamped(NoiseFilterKernel* k, bool odd) {
  int32_t D, V;
  FarDistances(k, 1, &D, &V);
  const Reaches e = ReachesOf(k, D, V);
  int32_t raw[2][17];
  RawFar(k, 1, e, odd, raw[0]);
  RawFar(k, 2, e, odd, raw[1]);
  uint16_t* s[2] = {k->nfk_Samples + kSamplesPerPlane, k->nfk_Samples + 2 * kSamplesPerPlane};
  const int32_t c[2] = {s[0][0], s[1][0]};
  const auto usable = [&](int idx) { return NearCentre(raw[0][idx], raw[1][idx], c[0], c[1]); };

  const PairShape* shapes = odd ? kOddPairs : kEvenPairs;
  const int pairs = odd ? 4 : 2;
  const PairPlan plan = odd ? PlanOdd(e) : PlanEven(e);
  if (!odd) {
    for (int q = 0; q < 2; ++q) {
      for (int idx : {10, 12, 13, 15}) s[q][idx] = static_cast<uint16_t>(raw[q][idx]);
    }
  }
  for (int i = 0; i < pairs; ++i) {
    const PairShape& ps = shapes[i];
    int32_t au, av, n;
    ReachesOfPair(ps, e, D, V, &au, &av, &n);
    for (int q = 0; q < 2; ++q) {
      const int32_t su = raw[q][ps.first], sv = raw[q][ps.second];
      int32_t u = su, v = sv;
      switch (plan.from[i]) {
        case PairFrom::kFirst:
          if (usable(ps.first)) {
            u = KeepOrRaw(Extrapolate(su, au, n, c[q]), su);
            v = KeepOrRaw(Mirror(su, au, n, c[q]), su);
          }
          break;
        case PairFrom::kSecond:
          if (usable(ps.second)) {
            u = KeepOrRaw(Mirror(sv, av, n, c[q]), sv);
            v = KeepOrRaw(Extrapolate(sv, av, n, c[q]), sv);
          }
          break;
        case PairFrom::kOwn:
          if (usable(ps.first)) u = KeepOrRaw(Extrapolate(su, au, n, c[q]), su);
          if (usable(ps.second)) v = KeepOrRaw(Extrapolate(sv, av, n, c[q]), sv);
          break;
      }
      s[q][ps.first] = static_cast<uint16_t>(u);
      s[q][ps.second] = static_cast<uint16_t>(v);
    }
  }
}

void FetchFarRingEvenClamped(NoiseFilterKernel* k) {
  FarLumaClamped(k, false);
  FarChromaClamped(k, false);
}

void FetchFarRingOddClamped(NoiseFilterKernel* k) {
  FarLumaClamped(k, true);
  FarChromaClamped(k, true);
}

uint32_t SumOf(const uint16_t* s, int from, int to) {
  uint32_t sum = 0;
  for (int i = from; i <= to; ++i) sum += s[i];
  return sum;
}

void LoadDistances(NoiseFilterKernel* k) {
  const uint32_t* set = k->nfk_Set;
  k->nfk_Cur[kNearLumaH] = set[kSetNearLumaH];
  k->nfk_Cur[kNearChromaH] = set[kSetNearChromaH];
  k->nfk_Cur[kNearLumaV] = set[kSetNearLumaV];
  k->nfk_Cur[kNearChromaV] = set[kSetNearChromaV];
  k->nfk_Cur[kFarLumaH] = set[kSetFarLumaH];
  k->nfk_Cur[kFarChromaH] = set[kSetFarChromaH];
  k->nfk_Cur[kFarLumaV] = set[kSetFarLumaV];
  k->nfk_Cur[kFarChromaV] = set[kSetFarChromaV];
}

void Pixel(NoiseFilterKernel* k, uint8_t* out, bool edge) {
  LoadDistances(k);
  const NoiseFetchFn near = k->nfk_Slots[(edge ? kSlotNearClamped : kSlotNear) + k->nfk_Parity];
  near(k);
  if (k->nfk_Cur[kNearChromaH] != k->nfk_Set[kSetFallbackH]) {
    const uint16_t* cr = k->nfk_Samples + kSamplesPerPlane;
    const uint16_t* cb = k->nfk_Samples + 2 * kSamplesPerPlane;
    const int32_t dcr = static_cast<int32_t>(SumOf(cr, 1, 8) >> 3) - cr[0];
    const int32_t dcb = static_cast<int32_t>(SumOf(cb, 1, 8) >> 3) - cb[0];
    if (dcr < -kChromaUniform || dcr > kChromaUniform || dcb < -kChromaUniform || dcb > kChromaUniform) {
      k->nfk_Cur[kNearChromaH] = k->nfk_Set[kSetFallbackH];
      k->nfk_Cur[kNearChromaV] = k->nfk_Set[kSetFallbackV];
      near(k);
    }
  }
  k->nfk_Slots[(edge ? kSlotFarClamped : kSlotFar) + k->nfk_Parity](k);
  out[0] = static_cast<uint8_t>(NoiseFilterLuma(k->nfk_Samples));
  out[1] = static_cast<uint8_t>(SumOf(k->nfk_Samples + kSamplesPerPlane, 0, 15) >> 4);
  out[2] = static_cast<uint8_t>(SumOf(k->nfk_Samples + 2 * kSamplesPerPlane, 0, 15) >> 4);
}

// An interior pixel, where no reach is cut: the slots' work with every distance fixed for
// the line, the samples in locals and no calls through the slot table. It gives exactly
// what Pixel gives with the default slots.
// Ring rows of each plane, centre-relative: rows[p][8 + r] is row r of plane p.
using PlaneRows = const uint8_t* [3][kNoiseRingFilterLines];

#if defined(__GNUC__)
#define NOISE_INLINE inline __attribute__((always_inline))
#else
#define NOISE_INLINE inline
#endif

// The eight samples around x at (d, v): above left to below right, the centre left out.
NOISE_INLINE void RingOf(const uint8_t* const* r, int32_t x, int32_t d, int32_t v, uint16_t* q) {
  const uint8_t* up = r[kNoiseCentreLine - v];
  const uint8_t* mid = r[kNoiseCentreLine];
  const uint8_t* down = r[kNoiseCentreLine + v];
  q[0] = up[x - d];
  q[1] = up[x];
  q[2] = up[x + d];
  q[3] = mid[x - d];
  q[4] = mid[x + d];
  q[5] = down[x - d];
  q[6] = down[x];
  q[7] = down[x + d];
}

NOISE_INLINE void NearOf(const uint8_t* const* r, int32_t x, int32_t d, int32_t v, uint16_t* q) {
  q[0] = r[kNoiseCentreLine][x];
  RingOf(r, x, d, v, q + 1);
}

template <bool kOdd>
NOISE_INLINE void FarOf(const uint8_t* const* r, int32_t x, int32_t D, int32_t V, uint16_t* q) {
  if constexpr (!kOdd) {
    RingOf(r, x, D, V, q + 9);
  } else {
    const uint8_t* top = r[kNoiseCentreLine - V];
    const uint8_t* bottom = r[kNoiseCentreLine + V];
    const uint8_t* upper = r[kNoiseCentreLine - V / 2];
    const uint8_t* lower = r[kNoiseCentreLine + V / 2];
    q[9] = top[x - D / 2];
    q[10] = top[x + D / 2];
    q[11] = upper[x - D];
    q[12] = upper[x + D];
    q[13] = lower[x - D];
    q[14] = lower[x + D];
    q[15] = bottom[x - D / 2];
    q[16] = bottom[x + D / 2];
  }
}

// An interior pixel, where no reach is cut: the slots' work with every distance fixed for
// the line, the samples in locals and no calls through the slot table. It gives exactly
// what Pixel gives with the default slots.
template <bool kOdd>
void InteriorPixel(const uint32_t* set, const PlaneRows& rows, int32_t x, uint8_t* out) {
  uint16_t s[3][kSamplesPerPlane];
  const auto d = [set](int i) { return static_cast<int32_t>(set[i]); };
  NearOf(rows[0], x, d(kSetNearLumaH), d(kSetNearLumaV), s[0]);
  NearOf(rows[1], x, d(kSetNearChromaH), d(kSetNearChromaV), s[1]);
  NearOf(rows[2], x, d(kSetNearChromaH), d(kSetNearChromaV), s[2]);
  if (set[kSetNearChromaH] != set[kSetFallbackH]) {
    const int32_t dcr = static_cast<int32_t>(SumOf(s[1], 1, 8) >> 3) - s[1][0];
    const int32_t dcb = static_cast<int32_t>(SumOf(s[2], 1, 8) >> 3) - s[2][0];
    if (dcr < -kChromaUniform || dcr > kChromaUniform || dcb < -kChromaUniform || dcb > kChromaUniform) {
      NearOf(rows[1], x, d(kSetFallbackH), d(kSetFallbackV), s[1]);
      NearOf(rows[2], x, d(kSetFallbackH), d(kSetFallbackV), s[2]);
    }
  }
  FarOf<kOdd>(rows[0], x, d(kSetFarLumaH), d(kSetFarLumaV), s[0]);
  FarOf<kOdd>(rows[1], x, d(kSetFarChromaH), d(kSetFarChromaV), s[1]);
  FarOf<kOdd>(rows[2], x, d(kSetFarChromaH), d(kSetFarChromaV), s[2]);
  out[0] = static_cast<uint8_t>(NoiseFilterLuma(s[0]));
  out[1] = static_cast<uint8_t>(SumOf(s[1], 0, 15) >> 4);
  out[2] = static_cast<uint8_t>(SumOf(s[2], 0, 15) >> 4);
}

// Median9's network, for the lanes.
constexpr int kMedianPairs[19][2] = {{1, 2}, {4, 5}, {7, 8}, {0, 1}, {3, 4}, {6, 7}, {1, 2}, {4, 5}, {7, 8}, {0, 3},
                                     {5, 8}, {4, 7}, {3, 6}, {1, 4}, {2, 5}, {4, 7}, {4, 2}, {6, 4}, {4, 2}};

// Eight interior pixels x..x+7 at once, in 16-bit lanes (SSE2, every x86-64).
struct Sse2Lanes {
  using Vec = __m128i;
  static constexpr int kLanes = 8;
  static Vec Load(const uint8_t* row, int32_t at) {
    return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + at)), _mm_setzero_si128());
  }
  static Vec Add(Vec a, Vec b) { return _mm_add_epi16(a, b); }
  static Vec Sub(Vec a, Vec b) { return _mm_sub_epi16(a, b); }
  template <int n>
  static Vec Shift(Vec a) { return _mm_srli_epi16(a, n); }
  static Vec Min(Vec a, Vec b) { return _mm_min_epi16(a, b); }
  static Vec Max(Vec a, Vec b) { return _mm_max_epi16(a, b); }
  static Vec Greater(Vec a, Vec b) { return _mm_cmpgt_epi16(a, b); }
  static Vec Or(Vec a, Vec b) { return _mm_or_si128(a, b); }
  static Vec Select(Vec mask, Vec yes, Vec no) { return _mm_or_si128(_mm_and_si128(mask, yes), _mm_andnot_si128(mask, no)); }
  static Vec Splat(int16_t v) { return _mm_set1_epi16(v); }
  static Vec Zero() { return _mm_setzero_si128(); }
  // Every other lane set, lane 0 first when odd_first.
  static Vec Alternate(bool odd_first) {
    return odd_first ? _mm_set_epi16(0, -1, 0, -1, 0, -1, 0, -1) : _mm_set_epi16(-1, 0, -1, 0, -1, 0, -1, 0);
  }
  static void Store(uint16_t* to, Vec v) { _mm_store_si128(reinterpret_cast<__m128i*>(to), v); }
};

namespace sse2 {
using Ops = Sse2Lanes;
#define NOISE_LANES_TARGET
#include "driver/imaging/noise_filter_lanes.inc"
#undef NOISE_LANES_TARGET
}  // namespace sse2

// Eight pixels x..x+7 of a top or bottom edge row, away from the side edges, in 32-bit
// lanes (AVX2): there every reach is cut by the row alone, so each slot's choices (clamped
// distances, which pairs derive from which side) are the row's, taken from the scalar
// helpers once a row, and only the samples and their arithmetic run in lanes. Divisions are
// in single precision: numerators stay below 2^13 and divisors 1..8, so the truncated
// quotient is the integer one.
#define NOISE_AVX2 __attribute__((target("avx2")))
using Lane8 = __m256i;

// What an edge row's lanes take from the scalar slots, both parities.
struct EdgeRowPlan {
  const uint8_t* rows[3][kNoiseRingFilterLines];  // centre-relative, null outside the image
  int32_t above, below;
  Reaches luma[2], chroma[2];  // far reaches by parity (identical, kept apart for clarity)
  PairPlan luma_plan[2], chroma_plan[2];
  int32_t D[3], V[3];  // far distances by plane
};

NOISE_AVX2 inline Lane8 At8(const EdgeRowPlan& r, uint32_t p, int32_t row, int32_t col) {
  return _mm256_cvtepu8_epi32(
      _mm_loadl_epi64(reinterpret_cast<const __m128i*>(r.rows[p][kNoiseCentreLine + row] + col)));
}

NOISE_AVX2 inline Lane8 Div8(Lane8 num, int32_t a) {
  return _mm256_cvttps_epi32(_mm256_div_ps(_mm256_cvtepi32_ps(num), _mm256_set1_ps(static_cast<float>(a))));
}
NOISE_AVX2 inline Lane8 Extrapolate8(Lane8 s, int32_t a, int32_t n, Lane8 c) {
  return Div8(_mm256_sub_epi32(_mm256_mullo_epi32(s, _mm256_set1_epi32(n)), _mm256_mullo_epi32(c, _mm256_set1_epi32(n - a))), a);
}
NOISE_AVX2 inline Lane8 Mirror8(Lane8 s, int32_t a, int32_t n, Lane8 c) {
  return Div8(_mm256_sub_epi32(_mm256_mullo_epi32(c, _mm256_set1_epi32(a + n)), _mm256_mullo_epi32(s, _mm256_set1_epi32(n))), a);
}
NOISE_AVX2 inline Lane8 KeepOrRaw8(Lane8 v, Lane8 raw) {
  const Lane8 out = _mm256_or_si256(_mm256_cmpgt_epi32(_mm256_setzero_si256(), v), _mm256_cmpgt_epi32(v, _mm256_set1_epi32(254)));
  return _mm256_blendv_epi8(v, raw, out);
}
NOISE_AVX2 inline Lane8 Select8(Lane8 mask, Lane8 yes, Lane8 no) { return _mm256_blendv_epi8(no, yes, mask); }

// The near ring of plane p at (d, v), clamped by the row.
NOISE_AVX2 void NearLanes8(const EdgeRowPlan& r, uint32_t p, int32_t x, int32_t d, int32_t v, Lane8 s[9]) {
  const int32_t up = std::min(v, r.above), down = std::min(v, r.below);
  s[0] = At8(r, p, 0, x);
  s[1] = At8(r, p, -up, x - d), s[2] = At8(r, p, -up, x), s[3] = At8(r, p, -up, x + d);
  s[4] = At8(r, p, 0, x - d), s[5] = At8(r, p, 0, x + d);
  s[6] = At8(r, p, down, x - d), s[7] = At8(r, p, down, x), s[8] = At8(r, p, down, x + d);
}

// RawFar in lanes.
NOISE_AVX2 void RawFar8(const EdgeRowPlan& r, uint32_t p, int32_t x, const Reaches& e, bool odd, Lane8 raw[17]) {
  if (!odd) {
    raw[9] = At8(r, p, -e.t, x - e.l), raw[10] = At8(r, p, -e.t, x), raw[11] = At8(r, p, -e.t, x + e.r);
    raw[12] = At8(r, p, 0, x - e.l), raw[13] = At8(r, p, 0, x + e.r);
    raw[14] = At8(r, p, e.b, x - e.l), raw[15] = At8(r, p, e.b, x), raw[16] = At8(r, p, e.b, x + e.r);
  } else {
    raw[9] = At8(r, p, -e.t, x - e.l / 2), raw[10] = At8(r, p, -e.t, x + e.r / 2);
    raw[11] = At8(r, p, -e.t / 2, x - e.l), raw[12] = At8(r, p, -e.t / 2, x + e.r);
    raw[13] = At8(r, p, e.b / 2, x - e.l), raw[14] = At8(r, p, e.b / 2, x + e.r);
    raw[15] = At8(r, p, e.b, x - e.l / 2), raw[16] = At8(r, p, e.b, x + e.r / 2);
  }
}

// FarLumaClamped in lanes, one parity for all lanes.
NOISE_AVX2 void FarLuma8(const EdgeRowPlan& r, int32_t x, bool odd, Lane8 c, Lane8 s[17]) {
  const Reaches& e = r.luma[odd];
  const int32_t D = r.D[0], V = r.V[0];
  Lane8 raw[17];
  RawFar8(r, 0, x, e, odd, raw);
  if (!odd) {
    Lane8 out[17];
    out[10] = e.t > 0 ? Extrapolate8(raw[10], e.t, V, c) : Mirror8(raw[15], e.b, V, c);
    out[15] = e.b > 0 ? Extrapolate8(raw[15], e.b, V, c) : Mirror8(raw[10], e.t, V, c);
    out[12] = e.l > 0 ? Extrapolate8(raw[12], e.l, D, c) : Mirror8(raw[13], e.r, D, c);
    out[13] = e.r > 0 ? Extrapolate8(raw[13], e.r, D, c) : Mirror8(raw[12], e.l, D, c);
    for (int i = 0; i < 2; ++i) {
      const PairShape& ps = kEvenPairs[i];
      const Lane8 su = raw[ps.first], sv = raw[ps.second];
      switch (r.luma_plan[0].from[i]) {
        case PairFrom::kFirst: out[ps.first] = Extrapolate8(su, e.t, V, c), out[ps.second] = Mirror8(su, e.t, V, c); break;
        case PairFrom::kSecond: out[ps.first] = Mirror8(sv, e.b, V, c), out[ps.second] = Extrapolate8(sv, e.b, V, c); break;
        case PairFrom::kOwn: out[ps.first] = Extrapolate8(su, e.t, V, c), out[ps.second] = Extrapolate8(sv, e.b, V, c); break;
      }
    }
    for (int i = 9; i <= 16; ++i) {
      s[i] = _mm256_min_epi32(_mm256_max_epi32(out[i], _mm256_setzero_si256()), _mm256_set1_epi32(255));
    }
    return;
  }
  for (int i = 0; i < 4; ++i) {
    const PairShape& ps = kOddPairs[i];
    int32_t au, av, n;
    ReachesOfPair(ps, e, D, V, &au, &av, &n);
    const Lane8 su = raw[ps.first], sv = raw[ps.second];
    switch (r.luma_plan[1].from[i]) {
      case PairFrom::kFirst:
        s[ps.first] = KeepOrRaw8(Extrapolate8(su, au, n, c), su), s[ps.second] = KeepOrRaw8(Mirror8(su, au, n, c), su);
        break;
      case PairFrom::kSecond:
        s[ps.first] = KeepOrRaw8(Mirror8(sv, av, n, c), sv), s[ps.second] = KeepOrRaw8(Extrapolate8(sv, av, n, c), sv);
        break;
      case PairFrom::kOwn:
        s[ps.first] = KeepOrRaw8(Extrapolate8(su, au, n, c), su), s[ps.second] = KeepOrRaw8(Extrapolate8(sv, av, n, c), sv);
        break;
    }
  }
}

NOISE_AVX2 inline Lane8 Beyond8(Lane8 v, int32_t limit) {
  return _mm256_cmpgt_epi32(_mm256_abs_epi32(v), _mm256_set1_epi32(limit));
}

// NearCentre in lanes: the far chroma sample idx lies near the centre in both planes.
NOISE_AVX2 inline Lane8 Usable8(const Lane8 raw[2][17], const Lane8 c[2], int idx) {
  const Lane8 off = _mm256_or_si256(Beyond8(_mm256_sub_epi32(raw[0][idx], c[0]), kChromaSourceReach),
                                    Beyond8(_mm256_sub_epi32(raw[1][idx], c[1]), kChromaSourceReach));
  return _mm256_xor_si256(off, _mm256_set1_epi32(-1));
}

// FarChromaClamped in lanes, one parity for all lanes: s[0] and s[1] are Cr and Cb.
NOISE_AVX2 void FarChroma8(const EdgeRowPlan& r, int32_t x, bool odd, const Lane8 c[2], Lane8 s[2][17]) {
  const Reaches& e = r.chroma[odd];
  const int32_t D = r.D[1], V = r.V[1];
  Lane8 raw[2][17];
  RawFar8(r, 1, x, e, odd, raw[0]);
  RawFar8(r, 2, x, e, odd, raw[1]);
  const PairShape* shapes = odd ? kOddPairs : kEvenPairs;
  const int pairs = odd ? 4 : 2;
  const PairPlan& plan = r.chroma_plan[odd];
  if (!odd) {
    for (int q = 0; q < 2; ++q) {
      for (int idx : {10, 12, 13, 15}) s[q][idx] = raw[q][idx];
    }
  }
  for (int i = 0; i < pairs; ++i) {
    const PairShape& ps = shapes[i];
    int32_t au, av, n;
    ReachesOfPair(ps, e, D, V, &au, &av, &n);
    const Lane8 first_ok = Usable8(raw, c, ps.first), second_ok = Usable8(raw, c, ps.second);
    for (int q = 0; q < 2; ++q) {
      const Lane8 su = raw[q][ps.first], sv = raw[q][ps.second];
      Lane8 u = su, v = sv;
      switch (plan.from[i]) {
        case PairFrom::kFirst:
          u = Select8(first_ok, KeepOrRaw8(Extrapolate8(su, au, n, c[q]), su), su);
          v = Select8(first_ok, KeepOrRaw8(Mirror8(su, au, n, c[q]), su), sv);
          break;
        case PairFrom::kSecond:
          u = Select8(second_ok, KeepOrRaw8(Mirror8(sv, av, n, c[q]), sv), su);
          v = Select8(second_ok, KeepOrRaw8(Extrapolate8(sv, av, n, c[q]), sv), sv);
          break;
        case PairFrom::kOwn:
          u = Select8(first_ok, KeepOrRaw8(Extrapolate8(su, au, n, c[q]), su), su);
          v = Select8(second_ok, KeepOrRaw8(Extrapolate8(sv, av, n, c[q]), sv), sv);
          break;
      }
      s[q][ps.first] = u;
      s[q][ps.second] = v;
    }
  }
}

NOISE_AVX2 inline Lane8 Sum8(const Lane8* s, int from, int to) {
  Lane8 sum = s[from];
  for (int i = from + 1; i <= to; ++i) sum = _mm256_add_epi32(sum, s[i]);
  return sum;
}

// Median9's network in 32-bit lanes.
NOISE_AVX2 Lane8 Median9Lanes8(Lane8 p[9]) {
#pragma GCC unroll 19
  for (const auto& ij : kMedianPairs) {
    const Lane8 lo = _mm256_min_epi32(p[ij[0]], p[ij[1]]), hi = _mm256_max_epi32(p[ij[0]], p[ij[1]]);
    p[ij[0]] = lo, p[ij[1]] = hi;
  }
  return p[4];
}


// Pixel's work (edge variant, default slots) for lanes x..x+7 of an edge row.
NOISE_AVX2 void EdgeRowLanes(const uint32_t* set, const EdgeRowPlan& r, int32_t x, uint32_t y, uint8_t* out,
                             size_t bpp) {
  const auto d = [set](int i) { return static_cast<int32_t>(set[i]); };
  const Lane8 odd = ((static_cast<uint32_t>(x) + y) & 1) != 0 ? _mm256_setr_epi32(-1, 0, -1, 0, -1, 0, -1, 0)
                                                               : _mm256_setr_epi32(0, -1, 0, -1, 0, -1, 0, -1);
  Lane8 s[3][17];
  NearLanes8(r, 0, x, d(kSetNearLumaH), d(kSetNearLumaV), s[0]);
  NearLanes8(r, 1, x, d(kSetNearChromaH), d(kSetNearChromaV), s[1]);
  NearLanes8(r, 2, x, d(kSetNearChromaH), d(kSetNearChromaV), s[2]);
  if (set[kSetNearChromaH] != set[kSetFallbackH]) {
    const Lane8 dev = _mm256_or_si256(
        Beyond8(_mm256_sub_epi32(_mm256_srli_epi32(Sum8(s[1], 1, 8), 3), s[1][0]), kChromaUniform),
        Beyond8(_mm256_sub_epi32(_mm256_srli_epi32(Sum8(s[2], 1, 8), 3), s[2][0]), kChromaUniform));
    if (!_mm256_testz_si256(dev, dev)) {
      for (uint32_t p = 1; p < 3; ++p) {
        Lane8 q[9];
        NearLanes8(r, p, x, d(kSetFallbackH), d(kSetFallbackV), q);
        for (int i = 1; i <= 8; ++i) s[p][i] = Select8(dev, q[i], s[p][i]);
      }
    }
  }
  // Far rings of both parities, chosen lane by lane.
  Lane8 luma[2][17], chroma[2][2][17];
  const Lane8 centre[2] = {s[1][0], s[2][0]};
  for (int par = 0; par < 2; ++par) {
    FarLuma8(r, x, par == 1, s[0][0], luma[par]);
    FarChroma8(r, x, par == 1, centre, chroma[par]);
  }
  for (int i = 9; i <= 15; ++i) {
    s[0][i] = Select8(odd, luma[1][i], luma[0][i]);
    s[1][i] = Select8(odd, chroma[1][0][i], chroma[0][0][i]);
    s[2][i] = Select8(odd, chroma[1][1][i], chroma[0][1][i]);
  }
  const Lane8 mean = _mm256_srli_epi32(Sum8(s[0], 0, 15), 4);
  const Lane8 use_median = Beyond8(_mm256_sub_epi32(mean, s[0][0]), kLumaMeanReach);
  Lane8 near[9];
  std::copy_n(s[0], 9, near);
  const Lane8 y_out = Select8(use_median, Median9Lanes8(near), mean);
  const Lane8 cr_out = _mm256_srli_epi32(Sum8(s[1], 0, 15), 4);
  const Lane8 cb_out = _mm256_srli_epi32(Sum8(s[2], 0, 15), 4);
  alignas(32) int32_t lanes[3][8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes[0]), y_out);
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes[1]), cr_out);
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes[2]), cb_out);
  for (int i = 0; i < 8; ++i, out += bpp) {
    out[0] = static_cast<uint8_t>(lanes[0][i]);
    out[1] = static_cast<uint8_t>(lanes[1][i]);
    out[2] = static_cast<uint8_t>(lanes[2][i]);
  }
}

// The row's choices, from the scalar helpers with the reaches of any pixel away from the
// side edges (left and right reach at least 8, beyond every distance).
void PlanEdgeRow(const NoiseFilterKernel* k, EdgeRowPlan* r) {
  const uint32_t W = k->nfk_Width;
  for (uint32_t p = 0; p < 3; ++p) {
    for (uint32_t row = 0; row < kNoiseRingFilterLines; ++row) {
      r->rows[p][row] = k->nfk_Rows[row] != nullptr ? k->nfk_Rows[row] + p * W : nullptr;
    }
  }
  NoiseFilterKernel probe = *k;
  probe.nfk_Above = k->nfk_Y;
  probe.nfk_Below = k->nfk_Height - k->nfk_Y - 1;
  probe.nfk_Left = probe.nfk_Right = kNoiseCentreLine;
  LoadDistances(&probe);
  r->above = static_cast<int32_t>(probe.nfk_Above);
  r->below = static_cast<int32_t>(probe.nfk_Below);
  for (uint32_t p = 0; p < 3; ++p) FarDistances(&probe, p, &r->D[p], &r->V[p]);
  for (int par = 0; par < 2; ++par) {
    r->luma[par] = ReachesOf(&probe, r->D[0], r->V[0]);
    r->chroma[par] = ReachesOf(&probe, r->D[1], r->V[1]);
  }
  r->luma_plan[0] = PlanEven(r->luma[0]);
  r->luma_plan[1] = PlanOdd(r->luma[1]);
  r->chroma_plan[0] = PlanEven(r->chroma[0]);
  r->chroma_plan[1] = PlanOdd(r->chroma[1]);
}

// Sixteen interior pixels x..x+15 at once (AVX2): the eight-lane steps twice as wide.
struct Avx2Lanes {
  using Vec = __m256i;
  static constexpr int kLanes = 16;
  NOISE_AVX2 static Vec Load(const uint8_t* row, int32_t at) {
    return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + at)));
  }
  NOISE_AVX2 static Vec Add(Vec a, Vec b) { return _mm256_add_epi16(a, b); }
  NOISE_AVX2 static Vec Sub(Vec a, Vec b) { return _mm256_sub_epi16(a, b); }
  template <int n>
  NOISE_AVX2 static Vec Shift(Vec a) { return _mm256_srli_epi16(a, n); }
  NOISE_AVX2 static Vec Min(Vec a, Vec b) { return _mm256_min_epi16(a, b); }
  NOISE_AVX2 static Vec Max(Vec a, Vec b) { return _mm256_max_epi16(a, b); }
  NOISE_AVX2 static Vec Greater(Vec a, Vec b) { return _mm256_cmpgt_epi16(a, b); }
  NOISE_AVX2 static Vec Or(Vec a, Vec b) { return _mm256_or_si256(a, b); }
  NOISE_AVX2 static Vec Select(Vec mask, Vec yes, Vec no) {
    return _mm256_or_si256(_mm256_and_si256(mask, yes), _mm256_andnot_si256(mask, no));
  }
  NOISE_AVX2 static Vec Splat(int16_t v) { return _mm256_set1_epi16(v); }
  NOISE_AVX2 static Vec Zero() { return _mm256_setzero_si256(); }
  NOISE_AVX2 static Vec Alternate(bool odd_first) {
    return odd_first ? _mm256_set_epi16(0, -1, 0, -1, 0, -1, 0, -1, 0, -1, 0, -1, 0, -1, 0, -1)
                     : _mm256_set_epi16(-1, 0, -1, 0, -1, 0, -1, 0, -1, 0, -1, 0, -1, 0, -1, 0);
  }
  NOISE_AVX2 static void Store(uint16_t* to, Vec v) { _mm256_store_si256(reinterpret_cast<__m256i*>(to), v); }
};

namespace avx2 {
using Ops = Avx2Lanes;
#define NOISE_LANES_TARGET NOISE_AVX2
#include "driver/imaging/noise_filter_lanes.inc"
#undef NOISE_LANES_TARGET
}  // namespace avx2

bool HasDefaultSlots(const NoiseFilterKernel* k) {
  return k->nfk_Slots[kSlotNear] == FetchNeighbourhood3x3 && k->nfk_Slots[kSlotNear + 1] == FetchNeighbourhood3x3 &&
         k->nfk_Slots[kSlotFar] == FetchFarRingEven && k->nfk_Slots[kSlotFar + 1] == FetchFarRingOdd;
}

}  // namespace

// The fifth smallest of nine by a 19-exchange network, in selects rather than branches.
uint16_t NoiseFilterMedian9(const uint16_t* s) {
  uint16_t p[9];
  std::copy_n(s, 9, p);
  const auto order = [&p](int i, int j) {
    const uint16_t lo = std::min(p[i], p[j]), hi = std::max(p[i], p[j]);
    p[i] = lo;
    p[j] = hi;
  };
  order(1, 2), order(4, 5), order(7, 8), order(0, 1), order(3, 4), order(6, 7), order(1, 2), order(4, 5);
  order(7, 8), order(0, 3), order(5, 8), order(4, 7), order(3, 6), order(1, 4), order(2, 5), order(4, 7);
  order(4, 2), order(6, 4), order(4, 2);
  return p[4];
}

uint16_t NoiseFilterLuma(const uint16_t* s) {
  const int32_t m = static_cast<int32_t>(SumOf(s, 0, 15) >> 4);
  const int32_t d = m - s[0];
  if (d >= -kLumaMeanReach && d <= kLumaMeanReach) return static_cast<uint16_t>(m);
  return NoiseFilterMedian9(s);
}

int NoiseFilterKernelSetup(NoiseFilterKernel* k, uint32_t width, uint32_t height, uint32_t set, uint32_t planes) {
  if (set != 1 && set != 2) return kNoiseBadArgument;
  *k = NoiseFilterKernel{};
  k->nfk_Width = width;
  k->nfk_Height = height;
  k->nfk_Planes = planes;
  k->nfk_WindowRows = kNoiseRingFilterLines;
  k->nfk_Margin = kNoiseCentreLine;
  std::copy_n(kSets[set - 1], 10, k->nfk_Set);
  k->nfk_Slots[kSlotNear] = k->nfk_Slots[kSlotNear + 1] = FetchNeighbourhood3x3;
  k->nfk_Slots[kSlotNearClamped] = k->nfk_Slots[kSlotNearClamped + 1] = FetchNeighbourhood3x3Clamped;
  k->nfk_Slots[kSlotFar] = FetchFarRingEven;
  k->nfk_Slots[kSlotFar + 1] = FetchFarRingOdd;
  k->nfk_Slots[kSlotFarClamped] = FetchFarRingEvenClamped;
  k->nfk_Slots[kSlotFarClamped + 1] = FetchFarRingOddClamped;
  return kNoiseOk;
}

void NoiseFilterPixel(NoiseFilterKernel* k, uint8_t* out) { Pixel(k, out, false); }

void NoiseFilterPixelEdge(NoiseFilterKernel* k, uint8_t* out) {
  k->nfk_Above = k->nfk_Y;
  k->nfk_Below = k->nfk_Height - k->nfk_Y - 1;
  k->nfk_Left = k->nfk_X;
  k->nfk_Right = k->nfk_Width - k->nfk_X - 1;
  Pixel(k, out, true);
}

void NoiseFilterLine(NoiseFilterKernel* k, const NoiseFilterRing* ring, uint8_t* out, uint32_t y, uint16_t bpp) {
  const uint32_t W = k->nfk_Width, H = k->nfk_Height;
  const uint32_t below = H - y - 1;
  const bool interior = y >= 8 && below >= 8 && W >= 17;
  std::fill_n(k->nfk_Rows, 17, nullptr);
  const uint32_t first = interior ? 0 : (y < 8 ? 8 - y : 0);
  const uint32_t last = interior ? 16 : (below < 8 ? 8 + below : 16);
  for (uint32_t r = first; r <= last; ++r) k->nfk_Rows[r] = NoiseFilterRingLine(ring, static_cast<uint16_t>(r));
  k->nfk_Y = y;
  const bool fast = interior && HasDefaultSlots(k);
  PlaneRows rows{};
  if (fast) {
    for (uint32_t p = 0; p < 3; ++p) {
      for (uint32_t r = 0; r < kNoiseRingFilterLines; ++r) rows[p][r] = k->nfk_Rows[r] + p * W;
    }
  }
  const bool lanes = fast && NoiseFilterVectorOn();
  // Top and bottom rows away from the side edges in lanes, with the row's choices.
  const bool edge_lanes = !interior && W >= 24 && HasDefaultSlots(k) && NoiseFilterAvx2On();
  const bool wide = lanes && NoiseFilterAvx2On();
  EdgeRowPlan plan;
  if (edge_lanes) PlanEdgeRow(k, &plan);
  for (uint32_t x = 0; x < W; ++x, out += bpp) {
    if (wide && x >= 8 && x + 23 < W) {
      avx2::InteriorLanes(k->nfk_Set, rows, static_cast<int32_t>(x), y, out, bpp);
      x += 15, out += 15 * static_cast<size_t>(bpp);
      continue;
    }
    if (lanes && x >= 8 && x + 15 < W) {
      sse2::InteriorLanes(k->nfk_Set, rows, static_cast<int32_t>(x), y, out, bpp);
      x += 7, out += 7 * static_cast<size_t>(bpp);
      continue;
    }
    if (edge_lanes && x >= 8 && x + 15 < W) {
      EdgeRowLanes(k->nfk_Set, plan, static_cast<int32_t>(x), y, out, bpp);
      x += 7, out += 7 * static_cast<size_t>(bpp);
      continue;
    }
    if (fast && x >= 8 && x + 8 < W) {
      if ((x + y) % 2 != 0) {
        InteriorPixel<true>(k->nfk_Set, rows, static_cast<int32_t>(x), out);
      } else {
        InteriorPixel<false>(k->nfk_Set, rows, static_cast<int32_t>(x), out);
      }
      continue;
    }
    k->nfk_X = x;
    k->nfk_Parity = (x + y) % 2;
    if (interior && x >= 8 && x + 8 < W) {
      NoiseFilterPixel(k, out);
    } else {
      NoiseFilterPixelEdge(k, out);
    }
  }
}

uint16_t NoiseFilterRunFilter(NoiseFilterHandle* handle, const uint8_t* input, uint8_t* output) {
  auto* ring = static_cast<NoiseFilterRing*>(GetImageBufferData(&handle->nfh_Ring));
  auto* kernel = static_cast<NoiseFilterKernel*>(GetImageBufferData(&handle->nfh_Kernel));
  const uint16_t H = ring->nfr_Height;
  const uint16_t last = handle->nfh_LastResult;
  if (handle->nfh_LinesOut + 1 > H) return kNoiseDone;
  constexpr uint16_t kNewest = kNoiseRingFilterLines - 1;
  NoiseFilterRingRotate(ring, 1, kNewest, -1);
  NoiseFilterRingSetPos(ring, kNewest, kNoisePosIndex);
  uint16_t result;
  if (last & kNoiseInputTaken) {
    if (input == nullptr || NoiseFilterRingPut(ring, input, 0, ring->nfr_Width, 0, kNoisePutAtPosition) != kNoiseOk) {
      return kNoiseDone;
    }
    const uint16_t n_in = ++handle->nfh_LinesIn;
    result = n_in < H ? kNoiseInputTaken : 0;
    if (n_in > 8) {
      result = n_in < H ? kNoiseInputTaken | kNoiseOutputWritten : kNoiseOutputWritten;
    } else if (n_in == H && handle->nfh_LinesOut == 0) {
      // A rectangle of at most 8 lines: its line 0 moves to the centre line at once.
      NoiseFilterRingRotate(ring, static_cast<uint16_t>(17 - H), kNewest, static_cast<int16_t>(H - 9));
      result = kNoiseOutputWritten;
    }
  } else {
    result = (last & kNoiseOutputWritten) ? kNoiseOutputWritten : kNoiseDone;
  }
  if (result & kNoiseOutputWritten) {
    NoiseFilterLine(kernel, ring, output, handle->nfh_LinesOut, ring->nfr_Bpp);
    if (handle->nfh_Output != nullptr) {
      handle->nfh_Output(output, output, ring->nfr_Width, 0, kNoisePlanes, ring->nfr_Width, ring->nfr_Bpp);
    }
    ++handle->nfh_LinesOut;
  }
  return result;
}
