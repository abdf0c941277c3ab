// Photo-correction analysis: photograph test, shadow and highlight points, scene lists,
// colour-axis rotation, tone curves and the 17 x 17 x 17 correction table.
#include <algorithm>
#include <cstring>
#include <limits>

#include "driver/imaging/photo_corr.h"
#include "driver/imaging/photo_corr_priv.h"

namespace {

using i64 = int64_t;
using i128 = __int128;

// The walk covers levels 0..95. If the share is not reached by then the index ends at 96 and the
// shadow becomes level 97, still inside the 256 statistics.
constexpr int kShadowWalk = 96;       // levels the shadow search looks at
constexpr int kMinAxisSpan = 60;      // highlight at least this far above the shadow
constexpr int kMinShadowPixels = 10;  // lumCount at the shadow level
constexpr int kMinHighlightPixels = 5;
constexpr int kMinRunPixels = 400;    // short-run pixels a photograph has at least
constexpr int32_t kQ20 = 1 << 20;
constexpr int16_t kNegativeSlope = -1;     // axis curve results
constexpr int16_t kFlatHighlight = -2;

// PhotoCorrIntSqrt takes 32 bits, so wider squares are saturated rather than wrapped. A wrapped
// square could turn negative, and its root would then come back as 0.
int32_t Saturate32(i64 v) {
  return static_cast<int32_t>(std::clamp<i64>(v, std::numeric_limits<int32_t>::min(),
                                              std::numeric_limits<int32_t>::max()));
}

int32_t Saturate128(i128 v) {
  return static_cast<int32_t>(std::clamp<i128>(v, std::numeric_limits<int32_t>::min(),
                                               std::numeric_limits<int32_t>::max()));
}

// A chroma mean cannot leave -255..255 in whole units, which is 261,120 in Q10. With both
// components at that limit, squares and their sums stay near 10^11 and fit 64 bits.
constexpr i64 kMaxChromaQ10 = 255 * 1024;
i64 ClampChroma(i64 v) { return std::clamp(v, -kMaxChromaQ10, kMaxChromaQ10); }

int32_t Root0(i64 x) { return PhotoCorrIntSqrt(Saturate32(x), 0); }
int32_t Root1(i64 x) { return PhotoCorrIntSqrt(Saturate32(x), 1); }

// Clears bits 13..15 of the mask: second stage, chroma smoothing and first stage. The low option
// bits, such as sharpening and tint, stay allowed.
void NotAPhotograph(PhotoCorrContext* ctx) { ctx->allowedMask = kPhotoMaskNotPhoto; }

// ---- highlight search ----------------------------------------------------------------

// Slope of the smoothed histogram at i against its lower neighbour: positive where the
// counts fall towards i, negative where they rise.
int SlopeMark(const uint64_t* s, int i, uint64_t threshold) {
  // The tests run from the steepest ratio to the mildest, so their order matters. With here = 100,
  // a lower neighbour of 250 gives 3, 160 gives 2 and 120 gives 1; 40 gives -3, 60 gives -2 and 90
  // gives -1. Counts at or under the threshold give 0, so sparse bins do not vote.
  const uint64_t here = s[i], below = s[i - 1];
  if (here <= threshold) return 0;
  if (below > 2 * here) return 3;
  if (below > 3 * here / 2) return 2;
  if (below > here) return 1;
  if (2 * below < here) return -3;
  if (3 * below / 2 < here) return -2;
  if (below < here) return -1;
  return 0;
}

// ---- scene lists -----------------------------------------------------------------------

// What the rules of the scene lists test.
struct SceneInputs {
  int32_t cs, ch, cd;     // shadow chroma, highlight chroma, their distance (whole units)
  int16_t hh, hs;         // hues of highlight and shadow, -100 when neutral
  int32_t dh;             // hue distance 0..180, -100 when either is neutral
  int32_t n;              // nearLevel in whole levels
  uint32_t vh, vl, c;     // hue variance, level-hue variance, mean chroma
  // Shadow chroma relative to highlight chroma in Q10: 1024 means equal, 8192 eight times as much.
  // It is set to 0 when ch is 0, so a neutral highlight cannot meet a rule that asks for a high
  // ratio.
  int32_t rho;            // (cs << 10) / ch
  // The first list compares hues as unsigned (neutral lies above every bound), the
  // second as signed (neutral lies below every bound).
  uint16_t uh() const { return static_cast<uint16_t>(hh); }
  // The neutral code -100 becomes 65,436 here, so a range test such as 90..165 or an upper bound
  // such as 145 fails for a neutral point without a separate check.
  uint16_t us() const { return static_cast<uint16_t>(hs); }
};

struct SceneRule {
  bool (*holds)(const SceneInputs& s);
  uint16_t scene;
  uint16_t kind;  // 0: hand over to the second list
};

bool InU(uint16_t v, int lo, int hi) { return v >= lo && v <= hi; }

// The first rule that holds wins, so later rules rely on what earlier ones took: 5106 sees ch from
// 20 to 79 because 5105 has claimed 80 and above. With c = 75 and cd = 85 both of the first two
// rules hold and 5102 is chosen. Reordering changes scenes, and the last rule must hold
// unconditionally because the search has no end test.
constexpr SceneRule kFirstList[] = {
    {[](const SceneInputs& s) { return s.c >= 55 && s.cd >= 80; }, 5102, 5000},
    {[](const SceneInputs& s) { return s.c >= 70 && s.cd >= 20; }, 5103, 5000},
    {[](const SceneInputs& s) { return s.cs >= 50; }, 5104, 5000},
    {[](const SceneInputs& s) { return InU(s.uh(), 80, 130) && s.ch >= 80; }, 5105, 5000},
    {[](const SceneInputs& s) { return InU(s.uh(), 80, 130) && s.ch >= 20; }, 5106, 5003},
    {[](const SceneInputs& s) { return InU(s.us(), 90, 165) && s.cs >= 30; }, 5107, 5000},
    {[](const SceneInputs& s) { return InU(s.us(), 90, 165) && s.cs >= 8 && InU(s.uh(), 130, 165) && s.ch >= 20; },
     5108, 5003},
    {[](const SceneInputs& s) { return InU(s.us(), 90, 165) && s.cs >= 8 && s.uh() <= 145 && s.ch <= 10; }, 5109,
     5000},
    {[](const SceneInputs& s) { return InU(s.us(), 90, 165) && s.cs >= 8 && s.cd >= 50; }, 5110, 5000},
    {[](const SceneInputs& s) {
       return InU(s.us(), 90, 165) && s.cs >= 8 && s.cd >= 30 && s.dh >= 100 && s.c >= 20;
     },
     5111, 5000},
    {[](const SceneInputs& s) { return InU(s.uh(), 130, 165) && s.ch >= 50 && s.c <= 50; }, 5112, 5000},
    {[](const SceneInputs& s) { return InU(s.uh(), 130, 165) && s.ch >= 50 && (s.cs == 0 || s.cs >= 20); }, 5113,
     5000},
    {[](const SceneInputs& s) { return InU(s.uh(), 130, 165) && s.ch < 50 && s.ch >= 20 && s.cd >= 20; }, 5114,
     5003},
    {[](const SceneInputs& s) { return InU(s.us(), 300, 359) && s.cs >= 20 && s.c < 30; }, 5115, 5000},
    {[](const SceneInputs& s) { return InU(s.uh(), 300, 340) && s.ch >= 10 && s.dh > 100; }, 5117, 5003},
    {[](const SceneInputs& s) { return InU(s.uh(), 300, 340) && s.hs == -100 && s.ch >= 30; }, 5116, 5003},
    {[](const SceneInputs& s) { return s.uh() <= 100 && s.cs + s.ch <= 12; }, 5118, 5000},
    {[](const SceneInputs& s) { return s.cs + s.ch == 0; }, 5119, 5000},
    {[](const SceneInputs& s) { return s.vh <= 25 || (s.vh <= 40 && s.cd >= 40); }, 5120, 5000},
    {[](const SceneInputs& s) { return s.vh <= 50 && s.vl <= 50; }, 5121, 5000},
    {[](const SceneInputs& s) { return s.vh <= 50 && s.vl <= 80; }, 5122, 5003},
    {[](const SceneInputs& s) { return s.vl <= 10; }, 5121, 5000},
    {[](const SceneInputs&) { return true; }, 0, 0},
};

// Reached only after the first list has let the source through, so cs is below 50 here and cs and
// ch are not both 0. Hues are compared signed: a neutral highlight passes hh <= 300 and fails hh
// >= 300. The closing rule again stops the search.
constexpr SceneRule kSecondList[] = {
    {[](const SceneInputs& s) { return s.rho >= 8192 && s.cd >= 35; }, 5124, 5000},
    {[](const SceneInputs& s) { return s.rho >= 8192; }, 5125, 5003},
    {[](const SceneInputs& s) {
       // The ratios are Q10: 3072 is three times the highlight chroma and 2560 two and a half
       // times. The weaker ratio needs less distance but a lower hue variance and a mean chroma of
       // at least 40.
       return (s.rho >= 3072 && s.cd >= 30 && s.vh <= 1000) ||
              (s.rho >= 2560 && s.cd >= 15 && s.vh <= 700 && s.c >= 40);
     },
     5126, 5000},
    {[](const SceneInputs& s) { return s.cd >= 70 && s.vh >= 250 && s.vh <= 5000 && s.hh <= 200; }, 5129, 5000},
    {[](const SceneInputs& s) { return s.cd >= 70 && s.vh >= 250 && s.vh <= 5000 && s.vl >= 500; }, 5130, 5003},
    {[](const SceneInputs& s) { return s.ch >= 40 && s.vh >= 1000 && s.vl >= 300 && s.cs == 0; }, 5133, 5000},
    {[](const SceneInputs& s) { return s.ch >= 40 && s.vh >= 1000 && s.vl >= 300; }, 5123, 5001},
    {[](const SceneInputs& s) { return s.ch >= 25 && s.hh <= 300 && s.c >= 58; }, 5132, 5000},
    {[](const SceneInputs& s) { return s.ch >= 20 && s.hh >= 300 && s.c <= 25 && s.n <= -30; }, 5123, 5001},
    {[](const SceneInputs& s) {
       return s.cs == 0 && s.ch >= 18 && (s.vh <= 200 || (s.vh >= 7000 && s.vl >= 7000));
     },
     5127, 5000},
    {[](const SceneInputs& s) { return s.cs == 0 && s.ch >= 18 && s.hh <= 300; }, 5128, 5003},
    {[](const SceneInputs& s) { return s.n >= 500 && s.vh <= 400 && s.hh <= 300; }, 5131, 5000},
    {[](const SceneInputs& s) { return s.hh >= 300 && s.ch >= 25 && s.vh <= 100; }, 5134, 5000},
    {[](const SceneInputs& s) { return s.hh >= 300 && s.ch >= 10 && s.vl >= 700 && s.n >= 400; }, 5135, 5000},
    {[](const SceneInputs& s) {
       return s.hh >= 300 && s.ch >= 10 && s.vl >= 700 && s.vl <= 1500 && s.n < 400 && s.c <= 20;
     },
     5136, 5000},
    {[](const SceneInputs& s) { return s.ch == 0 && s.cs >= 10; }, 5137, 5003},
    {[](const SceneInputs& s) { return s.hh <= 170 && s.vl <= 230 && s.n <= -150; }, 5140, 5003},
    {[](const SceneInputs&) { return true; }, 5101, 5001},
};

// Walks without a length, so a list that lacks an unconditional last rule would be read past its
// end.
const SceneRule& FirstRule(const SceneRule* list, const SceneInputs& s) {
  while (!list->holds(s)) ++list;
  return *list;
}

// A square s reduced by powers of 4 into the root's precise range; n counts the halvings
// of the root that undo it.
int32_t ReducedRoot1(i128 s, int* n) {
  *n = 0;
  // Small squares go straight to the root with n = 0. From 1,000,000 up at least one division by 4
  // takes place: 1,000,000 becomes 250,000 with n = 1, its root times 1024 is 512,000, and the
  // caller's factor 2^n restores 1,024,000, which is 1000 x 1024.
  if (s < 1000000) return Root1(static_cast<i64>(s));
  do {
    s >>= 2;
    ++*n;
  } while (s >= 100000000);
  return Root1(static_cast<i64>(s));
}

// ---- correction table --------------------------------------------------------------------

int GridValue(int n) { return n == kPhotoLutGrid - 1 ? 255 : 16 * n; }

uint8_t Clamp255(i64 v) { return static_cast<uint8_t>(std::clamp<i64>(v, 0, 255)); }

}  // namespace

// Smooths the histogram, then compares the weight of levels 241..255 with that of 226..240. A
// dominant top gives fixed values (2); a merely heavy top looks for a falling edge near white and
// moves start (3); otherwise a falling edge further down sets cap (1). When no edge is found the
// result is 0, with cap at 255 and start at its default or at the peak.
int16_t PhotoCorrFindHighlight(const uint32_t hist[256], uint32_t total, uint8_t* cap, uint8_t* start) {
  *cap = 255;
  *start = 255;
  // Five 32-bit counts can add up past 32 bits, hence the wide sums. Levels 2..253 use a five-bin
  // mean; the two bins at either end lack neighbours, so the outermost stay raw and the next ones
  // average the bins beside them.
  uint64_t s[256];
  s[0] = hist[0];
  s[1] = (uint64_t{hist[0]} + hist[2]) / 2;
  for (int i = 2; i <= 253; ++i) {
    s[i] = (uint64_t{hist[i - 2]} + hist[i - 1] + hist[i] + hist[i + 1] + hist[i + 2]) / 5;
  }
  s[254] = (uint64_t{hist[253]} + hist[255]) / 2;
  s[255] = hist[255];
  uint64_t top = 0, band = 0;
  for (int i = 241; i <= 255; ++i) top += s[i];
  for (int i = 226; i <= 240; ++i) band += s[i];
  // Bins holding no more than a thousandth of the pixels get no slope mark. Below 1000 pixels this
  // is 0 and just empty bins are ignored.
  const uint64_t threshold = total / 1000;
  int m[256] = {};
  // The first condition asks for more than about 1.2 % of the pixels near white: for a total of
  // 25,500, top must pass 300. An empty histogram fails here and, with no marks set, ends in the
  // last return with 0.
  if (top > uint64_t{3} * total / 255 && top > 3 * band) {
    *cap = 254;
    *start = 245;
    return 2;
  }
  if (top > 2 * band) {
    int peak = 0;
    for (int i = 1; i < 256; ++i) {
      if (s[i] > s[peak]) peak = i;
    }
    for (int i = 255; i >= 236; --i) m[i] = SlopeMark(s, i, threshold);
    *cap = 255;
    *start = static_cast<uint8_t>(peak > 240 ? peak : 245);
    // Four neighbouring marks must add up to 2, so a single mild drop does not count. The lowest
    // index read is 238, within the marks computed down to 236.
    for (int k = *start; k >= 241; --k) {
      if (m[k - 3] + m[k - 2] + m[k - 1] + m[k] >= 2) {
        *start = static_cast<uint8_t>(k);
        return 3;
      }
    }
    return 0;
  }
  for (int i = 255; i >= 116; --i) m[i] = SlopeMark(s, i, threshold);
  for (int k = 255; k >= 121; --k) {
    // Five marks adding up to 4 mean a sustained fall, and cap becomes the lowest level of that
    // window. Marks of 1 at 200..203 and 0 from 204 up are found at k = 204 and give cap = 200.
    if (m[k - 4] + m[k - 3] + m[k - 2] + m[k - 1] + m[k] >= 4) {
      *cap = static_cast<uint8_t>(k - 4);
      return 1;
    }
  }
  return 0;
}

// Builds the rotation from axis and angle: the axis is the cross product of a and b, and sine and
// cosine come from the products divided by both lengths. For a = (1024, 0, 0) and b = (0, 0, 1024)
// the cosine is 0 and the sine 2^20, so m[6] is 2^20 and a ends up wholly on the third axis. On
// failure m is left untouched.
int16_t PhotoCorrRotationMatrix(const int32_t a[3], const int32_t b[3], int32_t m[9]) {
  const i128 k[3] = {(i128{a[1]} * b[2] - i128{a[2]} * b[1]) >> 10, (i128{a[2]} * b[0] - i128{a[0]} * b[2]) >> 10,
                     (i128{a[0]} * b[1] - i128{a[1]} * b[0]) >> 10};
  const i128 kk = k[0] * k[0] + k[1] * k[1] + k[2] * k[2];
  int n = 0;
  const i128 k_root = ReducedRoot1(kk, &n);
  // ReducedRoot1 returns the Q10 length times 1024; after undoing the halvings and one more factor
  // of 1024, big_k is the axis length in Q30. The divisions below depend on this scale.
  const i128 big_k = k_root * (i128{1} << n) * 1024;
  const i128 aa = i128{a[0]} * a[0] + i128{a[1]} * a[1] + i128{a[2]} * a[2];
  const i128 bb = i128{b[0]} * b[0] + i128{b[1]} * b[1] + i128{b[2]} * b[2];
  const i128 ab = i128{a[0]} * b[0] + i128{a[1]} * b[1] + i128{a[2]} * b[2];
  const bool on_axis = b[0] == 0 && b[1] == 0;
  // When b lies on the third axis its length is simply b[2], so full precision is kept and q comes
  // out in Q30. The general case drops ten bits from each square and q is Q20, which is why the
  // cosine and sine below use different factors for the two cases.
  const i128 p = on_axis ? aa * b[2] * b[2] : (bb >> 10) * (aa >> 10);
  const i128 p_root = ReducedRoot1(p, &n);
  const i128 q = p_root * (i128{1} << n);
  // Tested before any division: q is 0 for a null vector, and big_k is 0 for parallel vectors,
  // which define no rotation axis.
  if (q == 0 || big_k == 0) return kPhotoCorrNoCorrection;
  const i128 cs = on_axis ? i128{b[2]} * a[2] * (i128{1} << 30) / q : ab * kQ20 / q;
  const i128 sn = on_axis ? big_k * kQ20 / q : big_k * 1024 / q;
  i128 u[3];
  // The unit axis has ten fraction bits only: rounded rather than truncated, which keeps
  // M a rotation to within 3 x 2^-10 (truncation leaves det off by more than 4 x 2^-10).
  for (int i = 0; i < 3; ++i) {
    const i128 scaled = k[i] * (i128{1} << 30);
    u[i] = (scaled + (scaled < 0 ? -big_k / 2 : big_k / 2)) / big_k;
  }
  // The sum of three parts: (1 - cos) times the outer product of the axis, cos on the diagonal,
  // and sin times the cross-product matrix of the axis. The shifts bring each part back to Q20.
  const i128 t = kQ20 - cs;
  auto tuu = [&](int i, int j) { return t * u[i] * u[j] >> 20; };
  auto su = [&](int i) { return sn * u[i] >> 10; };
  const i128 r[9] = {tuu(0, 0) + cs,    tuu(0, 1) - su(2), tuu(0, 2) + su(1),
                     tuu(0, 1) + su(2), tuu(1, 1) + cs,    tuu(1, 2) - su(0),
                     tuu(0, 2) - su(1), tuu(1, 2) + su(0), tuu(2, 2) + cs};
  for (int i = 0; i < 9; ++i) m[i] = Saturate32(static_cast<i64>(r[i]));
  return kPhotoCorrOk;
}

// Makes a Q10 line, or two lines joined at a knee, from rotated luminance above the shadow to
// output level. ctx->sceneCode must already be final, and ctx->highlightLevel must still hold the
// level measured before any adjustment. toneCurve is written after the slopes have been checked,
// so a failure leaves it as it was.
int16_t PhotoCorrBuildAxisCurve(PhotoCorrContext* ctx, const PhotoCorrAxis* axis, const int32_t m[9], uint8_t hs) {
  const i128 hi = axis->highlight, sh = axis->shadow, raw = ctx->highlightLevel;
  // The output level for the highlight rises slowly with its input: 92 gives 224, 200 gives 238
  // and 244 gives 244. From 245 up the full 255 is used.
  i128 top = hi < 245 ? ((hi - 92) * 140 >> 10) + 224 : 255;
  // The chosen highlight was pulled far below the measured one, so the pixels between them still
  // need room above it; the target is lowered to 200 or 220.
  if (raw - hi > 30) {
    if (hi < 180) {
      top = 200;
    } else if (hi < 200) {
      top = 220;
    }
  }
  if (ctx->sceneCode == 5138) top = hi;
  const i128 black = hs == 255 ? 10 : 0;
  // The third matrix row turns the shadow-to-highlight vector into its new luminance, Q20 times
  // Q10 shifted back to Q10. This is the curve's input at the highlight and divides the basic
  // slope, so 0 has to be refused first.
  const i128 lr = (i128{m[8]} * ((hi - sh) * 1024) + i128{m[7]} * (axis->highlightBY - axis->shadowBY) +
                  i128{m[6]} * (axis->highlightRY - axis->shadowRY)) >>
                 20;
  if (lr == 0) return kFlatHighlight;
  const i128 nl0 = axis->nearLevel, nr = axis->nearRotated;
  i128 nl = nl0;
  const i128 gap = (nl - nr) >> 10;
  const i128 delta = gap < 0 ? -gap : gap;
  // Plain line from black to top, kept wherever the near point gives no better one. With black 0,
  // top 255 and a rotated span of 200 levels the slope is 1305, and input 200 yields 254 after
  // truncation.
  const i128 g0 = (top - black) * kQ20 / lr;
  const i128 b1024 = black * 1024;
  // 128 bits: slopes through a rotated highlight near the near point grow without bound.
  // A zero divisor leaves no usable slope.
  auto div = [](i128 x, i128 y, bool* ok) -> i128 {
    if (y == 0) {
      *ok = false;
      return 0;
    }
    return x / y;
  };
  bool ok = true;
  i128 g = g0, o = b1024;         // lower (or only) segment
  i128 g2 = -1, o2 = 0, knee = -1;  // upper segment of the knee form
  // Line through the near point (nr, nl) and the highlight (lr, top). The offset is solved from
  // the highlight end, so the line still meets top when the slope was truncated.
  auto through_top = [&](i128* gg, i128* oo) {
    *gg = div((top * 1024 - nl) * 1024, lr - nr, &ok);
    *oo = ((top << 20) - lr * *gg) >> 10;
  };
  if (nr >= lr) {
    // The near point lies at or beyond the highlight. If the rotation moved it by less than 30
    // levels the line is aimed through it from black; otherwise the plain line stands.
    if (delta < 30) g = div((nl - b1024) * 1024, nr, &ok);
  } else if ((nr >> 10) < -300) {
    // The near point is far below the shadow, so it is ignored. The line starts 5 levels under
    // zero, and the slope carries the same 5 levels so that it still reaches top at the highlight.
    o = -5120;
    g = div((top + 5) * kQ20, lr, &ok);
  } else if (nr < 1024) {
    if (delta <= 30) {
      through_top(&g, &o);
      // An offset above black would lift the shadows, so the plain line is taken back.
      if (o > b1024) {
        g = g0;
        o = b1024;
      }
    }
  } else if ((nl >> 10) >= top) {
    if (delta < 15) g = div((nl - b1024) * 1024, nr, &ok);
  } else if ((nl >> 10) > black) {
    // Below 192 levels the near point's output is capped at black plus 1.5 times its input, which
    // keeps the lower slope at or under 1536 in Q10. The cap must precede both slopes, since the
    // upper line starts from the same point.
    if ((nr >> 10) < 192) nl = std::min(nl, b1024 + 3 * nr / 2);
    g = div((nl - b1024) * 1024, nr, &ok);
    through_top(&g2, &o2);
    knee = nr >> 10;
  } else {
    through_top(&g, &o);
  }
  // A negative slope would invert tones, and a zero divisor leaves a placeholder slope that must
  // not be used. The upper slope counts only when a knee was set.
  if (!ok || g < 0 || (knee >= 0 && g2 < 0)) return kNegativeSlope;
  for (i128 x = 0; x < kPhotoToneEntries; ++x) {
    const bool upper = knee >= 0 && x >= knee;
    // The knee entry itself belongs to the upper line. Values may lie below 0 or above 255 here;
    // they are limited just enough to fit 16 bits, and PhotoCorrBuildLut deals with the excess.
    i128 v = (x * (upper ? g2 : g) + (upper ? o2 : o)) >> 10;
    if (v >= 32767) v = 32767;
    if (v < -32768) v = -32767;
    ctx->toneCurve[x] = static_cast<int16_t>(v);
  }
  return kPhotoCorrOk;
}

// Maps the shadow to 10 and the highlight to 245, or the measured highlight to 255 when that lies
// higher. For shadow 20 and highlight 220 the slope is 1203: level 20 gives 10 and level 220 gives
// 244 after truncation. Entries from 256 up keep the values they had.
int16_t PhotoCorrBuildStretchCurve(PhotoCorrContext* ctx, const PhotoCorrAxis* axis) {
  i64 hi = axis->highlight, top = 245;
  const i64 sh = axis->shadow;
  if (ctx->highlightLevel > hi) {
    hi = ctx->highlightLevel;
    top = 255;
  }
  if (hi <= sh) return kPhotoCorrOk;  // no span to stretch: the identity stays
  const i64 g = (top - 10) * 1024 / (hi - sh);
  for (i64 i = 0; i < 256; ++i) ctx->toneCurve[i] = Clamp255((i * g + 10240 - sh * g) >> 10);
  return kPhotoCorrOk;
}

int16_t PhotoCorrFixedCurve(uint8_t out[256]) {
  static constexpr uint8_t kFixed[256] = {
      0,   3,   5,   8,   10,  12,  15,  17,  20,  22,  24,  27,  29,  31,  33,  36,  38,  40,  42,  44,  46,  48,
      50,  52,  54,  56,  58,  60,  62,  64,  66,  67,  69,  71,  73,  74,  76,  78,  79,  81,  83,  84,  86,  87,
      89,  91,  92,  94,  95,  96,  98,  99,  101, 102, 103, 105, 106, 107, 109, 110, 111, 113, 114, 115, 116, 117,
      119, 120, 121, 122, 123, 124, 125, 126, 127, 128, 129, 130, 131, 132, 133, 134, 135, 136, 137, 138, 139, 140,
      140, 141, 142, 143, 144, 145, 145, 146, 147, 148, 149, 149, 150, 151, 151, 152, 153, 154, 154, 155, 156, 156,
      157, 158, 158, 159, 159, 160, 161, 161, 162, 162, 163, 164, 164, 165, 165, 166, 166, 167, 167, 168, 168, 169,
      170, 170, 171, 171, 172, 172, 173, 173, 174, 174, 175, 175, 176, 176, 176, 177, 177, 178, 178, 179, 179, 180,
      180, 181, 181, 182, 182, 183, 183, 184, 184, 185, 185, 186, 186, 187, 187, 188, 188, 189, 189, 190, 190, 191,
      191, 192, 192, 193, 193, 194, 194, 195, 196, 196, 197, 197, 198, 198, 199, 200, 200, 201, 201, 202, 203, 203,
      204, 205, 205, 206, 207, 207, 208, 209, 210, 210, 211, 212, 212, 213, 214, 215, 216, 216, 217, 218, 219, 220,
      221, 222, 222, 223, 224, 225, 226, 227, 228, 229, 230, 231, 232, 233, 234, 235, 236, 237, 238, 239, 240, 241,
      242, 243, 244, 245, 246, 247, 248, 249, 250, 251, 252, 253, 254, 255,
  };
  std::memcpy(out, kFixed, sizeof kFixed);
  return kPhotoCorrOk;
}

// Needs the final option word, curves, matrix and shadow values in the context, because it bakes
// them into the table. Blue varies fastest: grid point (1, 2, 3) is entry 289 + 34 + 3 = 326, at
// byte 978.
int16_t PhotoCorrBuildLut(PhotoCorrContext* ctx) {
  auto* lut = static_cast<uint8_t*>(GetImageBufferData(&ctx->lut));
  if (lut == nullptr) return kPhotoCorrBadContext;
  const bool second = (ctx->apply.options & kPhotoOptSecondStage) != 0;
  const bool matrix = ctx->curveKind == kPhotoCurveAxis || ctx->curveKind == kPhotoCurveAxisFixed;
  // The output curve: fixed brightening for 5002, then the second stage when it is on.
  uint8_t out_curve[256];
  if (ctx->curveKind == kPhotoCurveAxisFixed) {
    PhotoCorrFixedCurve(out_curve);
  } else {
    for (int i = 0; i < 256; ++i) out_curve[i] = static_cast<uint8_t>(i);
  }
  if (second) {
    // Applied on top of what is already in out_curve, so for 5002 the second curve is indexed by
    // the fixed curve's output, not by the raw level.
    for (uint8_t& v : out_curve) v = ctx->secondCurve[v];
  }
  const int16_t* mx = ctx->colourMatrix;
  uint8_t* e = lut;
  for (int ir = 0; ir < kPhotoLutGrid; ++ir) {
    for (int ig = 0; ig < kPhotoLutGrid; ++ig) {
      for (int ib = 0; ib < kPhotoLutGrid; ++ib, e += 3) {
        const int r = GridValue(ir), g = GridValue(ig), b = GridValue(ib);
        // No rotation is in force, so each channel runs through toneCurve by itself. The narrowing
        // to 8 bits relies on entries 0..255 holding levels, as the identity and the stretch curve
        // do.
        if (!matrix) {
          e[0] = out_curve[static_cast<uint8_t>(ctx->toneCurve[r])];
          e[1] = out_curve[static_cast<uint8_t>(ctx->toneCurve[g])];
          e[2] = out_curve[static_cast<uint8_t>(ctx->toneCurve[b])];
          continue;
        }
        uint8_t rgb[3] = {255, 255, 255};
        // On this grid the next brightest sum is 750, so the test excludes pure white alone, which
        // keeps its 255s before the output curve.
        if (r + g + b < 764) {
          const int y = PhotoCorrLuminance(r, g, b);
          // Colour is expressed relative to the shadow point, the origin of the rotation. The
          // matrix then gives new R - Y and B - Y in Q10 and a luminance index limited to the 300
          // curve entries.
          const i64 u = static_cast<int16_t>(r - ctx->shadowRY - y);
          const i64 v = static_cast<int16_t>(b - ctx->shadowBY - y);
          const i64 w = static_cast<int16_t>(y - ctx->shadowLevel);
          const i64 p = mx[0] * u + mx[1] * v + mx[2] * w;
          const i64 q = mx[3] * u + mx[4] * v + mx[5] * w;
          const i64 l = std::clamp<i64>((mx[6] * u + mx[7] * v + mx[8] * w) >> 10, 0, kPhotoToneEntries - 1);
          const i64 yc = ctx->toneCurve[l];
          // A luminance of 0 drops the chroma so that black stays neutral. Green is derived so
          // that 5(R - Y) + 9(G - Y) + 2(B - Y) remains 0: an R - Y of 18 with B - Y of 0 lowers
          // green by 10. A curve value of 300 or more leaves the point white.
          if (yc == 0) {
            rgb[0] = rgb[1] = rgb[2] = 0;
          } else if (yc < 300) {
            rgb[0] = Clamp255(yc + (p >> 10));
            rgb[1] = Clamp255(yc - ((5 * p + 2 * q) / 9 >> 10));
            rgb[2] = Clamp255(yc + (q >> 10));
          }
        }
        for (int c = 0; c < 3; ++c) e[c] = out_curve[rgb[c]];
      }
    }
  }
  return kPhotoCorrOk;
}

// Turns the axis into rule inputs, picks a scene, rotates the axis for kind 5001 and builds the
// matching curve. It fills axis->nearLevel and axis->nearRotated for the curve builder. Kind 5000
// ends in -4 even though a scene was recognised.
int16_t PhotoCorrClassifyScene(PhotoCorrContext* ctx, PhotoCorrAxis* axis, uint32_t hue_var, uint32_t level_hue_var,
                               uint32_t mean_chroma, uint8_t hs) {
  // Means of R - Y and B - Y lie within +-255 (Q10); sums that wrapped in a shared context
  // must not carry the products below past 64 bits.
  const i64 srY = ClampChroma(axis->shadowRY), sbY = ClampChroma(axis->shadowBY);
  const i64 hrY = ClampChroma(axis->highlightRY), hbY = ClampChroma(axis->highlightBY);
  const i64 sh = axis->shadow, hi = axis->highlight;
  const i64 d1 = hrY - srY, d2 = hbY - sbY, dl = (hi - sh) * 1024;
  SceneInputs in{};
  // The shifts undo the scaling: a chroma of 50 is 51,200 in Q10, its square shifted by 10 is
  // 2,560,000, the root times 1024 is 1,638,400, and shifting by 15 returns 50.
  in.cs = Root1((srY * srY + sbY * sbY) >> 10) >> 15;
  in.ch = Root1((hrY * hrY + hbY * hbY) >> 10) >> 15;
  in.cd = Root0((d1 * d1 + d2 * d2) >> 10) >> 5;
  in.hh = PhotoCorrHueAngle(Saturate32(hrY), Saturate32(hbY));
  in.hs = PhotoCorrHueAngle(Saturate32(srY), Saturate32(sbY));
  if (in.hh == -100 || in.hs == -100) {
    in.dh = -100;
  } else {
    in.dh = std::abs(in.hh - in.hs);
    // Takes the shorter way round the hue circle: 350 and 20 differ by 330, which becomes 30.
    if (in.dh > 180) in.dh = 360 - in.dh;
  }
  // The axis point nearest to neutral. The products reach 10^13: 64 bits throughout, and
  // the level saturates where shadow and highlight chroma almost coincide.
  i128 nry = 0, nby = 0, near = 0;
  const i64 q = (d1 * d1 + d2 * d2) >> 10;
  if ((d1 != 0 || d2 != 0) && q != 0) {
    // Foot of the perpendicular from neutral onto the line through shadow and highlight in the
    // chroma plane; its luminance is interpolated along the same line. With R - Y running from 10
    // to -10, B - Y at 0, shadow 20 and a span of 200 levels, it lies halfway, at level 120. If
    // the two chromas coincide the values stay 0.
    nry = ((i128{(d2 * srY - d1 * sbY) >> 10}) * d2) / q;
    nby = ((i128{(d1 * sbY - d2 * srY) >> 10}) * d1) / q;
    if (d2 != 0) {
      near = (nby - sbY) * dl / d2 + sh * 1024;
    } else {
      near = sh * 1024 - i128{dl} * srY / d1;
    }
  }
  axis->nearLevel = Saturate128(near);
  in.n = axis->nearLevel >> 10;
  const i64 a_len = Root1((dl * dl + d1 * d1 + d2 * d2) >> 10) >> 5;
  in.vh = hue_var;
  in.vl = level_hue_var;
  in.c = mean_chroma;
  in.rho = in.ch == 0 ? 0 : (in.cs << 10) / in.ch;

  const SceneRule* rule = &FirstRule(kFirstList, in);
  if (rule->kind == 0) rule = &FirstRule(kSecondList, in);
  uint16_t scene = rule->scene, kind = rule->kind;
  ctx->sceneCode = scene;

  int32_t m[9] = {kQ20, 0, 0, 0, kQ20, 0, 0, 0, kQ20};
  // Rotation normally carries the axis onto pure luminance, making its ends equally neutral. Scene
  // 5123 keeps half of the colour shift and picks b[2] so that the length is preserved: for (60,
  // 0, 200) the target is about (30, 0, 206.6).
  if (kind == kPhotoCurveAxis) {
    const int32_t a[3] = {Saturate32(d1), Saturate32(d2), Saturate32(dl)};
    int32_t b[3] = {0, 0, 1024};
    if (scene == 5123) {
      const i64 h1 = d1 / 2, h2 = d2 / 2;
      b[0] = Saturate32(h1);
      b[1] = Saturate32(h2);
      b[2] = Root1((a_len * a_len - h1 * h1 - h2 * h2) >> 10) >> 5;
    }
    // Returns before curveKind is assigned, so the kind set by the caller remains.
    if (PhotoCorrRotationMatrix(a, b, m) != kPhotoCorrOk) return kPhotoCorrNoCorrection;
  }
  axis->nearRotated =
      Saturate128((i128{m[6]} * (nry - srY) + i128{m[7]} * (nby - sbY) + i128{m[8]} * (near - sh * 1024)) >> 20);
  if (scene == 5101) {
    if (hs < 255 && hi < 180 && axis->nearLevel > 70) {
      scene = 5138;
      kind = kPhotoCurveAxisFixed;
    } else if (in.cd > 70 && hi < 150) {
      scene = 5139;
      kind = kPhotoCurveAxisFixed;
    }
    // Stored before the curve is built, because PhotoCorrBuildAxisCurve reads the scene code to
    // choose the top level for 5138.
    ctx->sceneCode = scene;
  }
  ctx->curveKind = kind;
  if (kind == kPhotoCurveAxis || kind == kPhotoCurveAxisFixed) {
    if (PhotoCorrBuildAxisCurve(ctx, axis, m, hs) != kPhotoCorrOk) return kPhotoCorrNoCorrection;
    for (int c = 0; c < 3; ++c) {
      // The gain scales the two chroma rows only; the luminance row keeps the plain rotation so
      // that dull sources gain colour without a change in tone scale.
      ctx->colourMatrix[c] = static_cast<int16_t>((i64{ctx->saturationGain} * m[c]) >> 20);
      ctx->colourMatrix[3 + c] = static_cast<int16_t>((i64{ctx->saturationGain} * m[3 + c]) >> 20);
      ctx->colourMatrix[6 + c] = static_cast<int16_t>(m[6 + c] >> 10);
    }
    return kPhotoCorrOk;
  }
  if (kind == kPhotoCurveStretch) return PhotoCorrBuildStretchCurve(ctx, axis);
  return kPhotoCorrNoCorrection;
}

// Runs once over finished statistics: it replaces the gray and flat-run counts by shares and
// releases the occupancy bitmap. The order is photograph test, measurements, first stage, second
// stage, table, since each step reads what the one before stored.
int16_t PhotoCorrAnalyse(PhotoCorrContext* ctx) {
  if (!PhotoCorrContextValid(ctx)) return kPhotoCorrBadContext;
  ctx->sceneCode = kPhotoCurveNone;
  ctx->curveKind = kPhotoCurveNone;
  ctx->occupancyBits = static_cast<uint32_t*>(GetImageBufferData(&ctx->occupancy));
  if (ctx->occupancyBits == nullptr) return kPhotoCorrNoMemory;
  PhotoCorrLevelStats* const lv = ctx->levelStats;

  // Photograph test: enough coloured pixels, few flat runs and grays for the colours used.
  if (ctx->pixelFormat != kPhotoPixel555) {
    const i64 n = ctx->sampleCount;
    // At least 46 % of the pixels must be neither pure black nor pure white. The n <= 0 test comes
    // first because n divides here and below.
    if (n <= 0 || i64{ctx->colouredCount} * 100 / n < 46) {
      NotAPhotograph(ctx);
      return kPhotoCorrNoCorrection;
    }
    const i64 g = i64{ctx->grayCount} * 10000 / n;
    const i64 f = i64{ctx->flatRunCount} * 10000 / n;
    ctx->grayCount = static_cast<int32_t>(g);
    ctx->flatRunCount = static_cast<int32_t>(f);
    i64 colours = 0;
    for (size_t w = 0; w < kPhotoOccupancyBytes / 4; ++w) colours += PhotoCorrPopCount(ctx->occupancyBits[w]);
    const i64 d = colours;
    // Shares are per 10,000, so 250 flat runs, or 2.5 %, reject a source however many colours it
    // has. Smaller shares reject only together with a low colour count: 18 % grays need 10,000
    // colours or fewer, 6 % need 1,500 or fewer.
    if (f >= 250 || (f >= 100 && d <= 3800) || (f >= 50 && d <= 1500) || (f >= 40 && g >= 1001 && d <= 4000) ||
        (g >= 1800 && d <= 10000) || (g >= 1200 && d <= 3000) || (g >= 600 && d <= 1500)) {
      NotAPhotograph(ctx);
      return kPhotoCorrNoCorrection;
    }
  }
  ResetImageBufferDesc(&ctx->occupancy);
  ctx->occupancyBits = nullptr;

  // Mean chroma and the saturation gain for dull sources.
  uint64_t chroma_sum = 0, chroma_n = 0;
  for (int i = 0; i < 256; ++i) {
    chroma_sum += uint64_t{lv[i].chromaHist} * i;
    chroma_n += lv[i].chromaHist;
  }
  const uint32_t c = chroma_n == 0 ? 1000 : static_cast<uint32_t>(chroma_sum / chroma_n);
  // Mean chroma below 20 is raised by about 1.2 and below 30 by about 1.15. Without samples c is
  // 1000, which means no gain and a source treated as colourful by the rules.
  ctx->saturationGain = static_cast<int16_t>(c < 20 ? 1229 : (c < 30 ? 1178 : 1024));

  uint8_t hc = 255, hs = 255;
  {
    PhotoCorrScratch temp(256 * sizeof(uint32_t));
    if (temp.block == nullptr) return kPhotoCorrNoMemory;
    uint64_t total = 0;
    for (int i = 0; i < 256; ++i) {
      temp.words()[i] = lv[i].shortRunMeanHist;
      total += lv[i].shortRunMeanHist;
    }
    PhotoCorrFindHighlight(temp.words(), static_cast<uint32_t>(std::min<uint64_t>(total, UINT32_MAX)), &hc, &hs);
  }

  // Hue variance; 64-bit sums, a shared context's counts pass 32 bits.
  uint32_t vh = 1000;
  {
    uint64_t w = 0, moment = 0;
    for (int i = 0; i < 360; ++i) {
      w += ctx->hueHist[i];
      moment += uint64_t{ctx->hueHist[i]} * i;
    }
    if (w != 0) {
      // The mean is taken on plain degrees, not around the circle: equal counts at 10 and 350 have
      // mean 180 and variance 28,900. The limits in the scene rules refer to variances measured
      // this way.
      const i64 mean = static_cast<i64>(moment / w);
      uint64_t spread = 0;
      for (int i = 0; i < 360; ++i) spread += uint64_t{ctx->hueHist[i]} * static_cast<uint64_t>((i - mean) * (i - mean));
      vh = static_cast<uint32_t>(spread / w);
    }
  }

  // Level hues and their variance.
  uint64_t runs = 0;
  i64 hue_levels = 0, hue_sum = 0;
  int16_t level_hue[256];
  for (int i = 0; i < 256; ++i) {
    runs += lv[i].shortRunHist;
    level_hue[i] = -101;  // no hue
    if (lv[i].lumCount >= static_cast<uint32_t>(kMinShadowPixels)) {
      level_hue[i] = PhotoCorrHueAngle(lv[i].sumRY, lv[i].sumBY);
      // A neutral level (-100) counts in the divisor but adds to neither sum nor spread, whereas a
      // level with too few pixels (-101) is left out altogether.
      ++hue_levels;
      if (level_hue[i] >= 0) hue_sum += level_hue[i];
    }
  }
  if (runs < kMinRunPixels) {
    NotAPhotograph(ctx);
    return kPhotoCorrNoCorrection;
  }
  uint32_t vl = 1000;
  if (hue_levels != 0) {
    const i64 mean = hue_sum / hue_levels;
    i64 spread = 0;
    for (int i = 0; i < 256; ++i) {
      if (level_hue[i] >= 0) spread += (level_hue[i] - mean) * (level_hue[i] - mean);
    }
    vl = static_cast<uint32_t>(spread / hue_levels);
  }

  // Shadow: the level below which 0.5 % of the short-run pixels lie.
  const uint64_t t = runs * 5 / 1000;
  int i = 0;
  for (uint64_t sum = 0; i < kShadowWalk; ++i) {
    sum += lv[i].shortRunHist;
    if (sum >= t) break;
  }
  const int sh = i + 1;
  // Checked before the means are formed, since lumCount is their divisor.
  if (lv[sh].lumCount < static_cast<uint32_t>(kMinShadowPixels)) {
    NotAPhotograph(ctx);
    return kPhotoCorrNoCorrection;
  }
  const i64 srY = ClampChroma(i64{lv[sh].sumRY} * 1024 / lv[sh].lumCount);
  const i64 sbY = ClampChroma(i64{lv[sh].sumBY} * 1024 / lv[sh].lumCount);

  // Highlight: bins from 255 downwards, counted from the start level Hs.
  int j = hs;
  for (uint64_t sum = 0; j >= 2; --j) {
    sum += lv[255 - (hs - j)].shortRunHist;
    if (sum >= t) break;
  }
  const int raw = j - 1;
  int hi = std::max(raw, 92);
  // The edge found by the highlight search replaces the measured level only for a source with some
  // colour and widely scattered level hues, and only when it lowers the highlight by less than 50.
  if (c > 15 && hc < hi && hi < hc + 50 && vl > 2500) hi = hc;
  if (lv[hi].lumCount < static_cast<uint32_t>(kMinHighlightPixels)) {
    NotAPhotograph(ctx);
    return kPhotoCorrNoCorrection;
  }
  i64 hrY = ClampChroma(i64{lv[hi].sumRY} * 1024 / lv[hi].lumCount);
  i64 hbY = ClampChroma(i64{lv[hi].sumBY} * 1024 / lv[hi].lumCount);
  if (raw < 70) {
    // Dark sources: lift the highlight with the colour distance of the axis.
    const i64 e1 = (hrY - srY) >> 10, e2 = (hbY - sbY) >> 10;
    const int e = std::min(50, Root0(e1 * e1 + e2 * e2));
    // The distance e is limited to 50, so the lifted highlight lies between 150 and 250; e = 20
    // gives 190. Its chroma must be read again at the new level, and counts as neutral when too
    // few pixels are there.
    if (hi <= 2 * e + 150) hi = 2 * e + 150;
    hi %= 256;
    hrY = hbY = 0;
    if (lv[hi].lumCount >= static_cast<uint32_t>(kMinHighlightPixels)) {
      hrY = ClampChroma(i64{lv[hi].sumRY} * 1024 / lv[hi].lumCount);
      hbY = ClampChroma(i64{lv[hi].sumBY} * 1024 / lv[hi].lumCount);
    }
  }
  if (hi - sh < kMinAxisSpan) {
    NotAPhotograph(ctx);
    return kPhotoCorrNoCorrection;
  }

  PhotoCorrAxis axis{};
  axis.shadowRY = static_cast<int32_t>(srY);
  axis.shadowBY = static_cast<int32_t>(sbY);
  axis.highlightRY = static_cast<int32_t>(hrY);
  axis.highlightBY = static_cast<int32_t>(hbY);
  axis.shadow = static_cast<uint8_t>(sh);
  axis.highlight = static_cast<uint8_t>(hi);
  // The measured level is stored first because the curve builders compare it with the chosen
  // highlight; on success it is replaced by the chosen one below.
  ctx->highlightLevel = static_cast<uint8_t>(std::clamp(raw, 0, 255));
  ctx->shadowLevel = static_cast<uint8_t>(sh);
  // The identity must be in place before classification: a curve that is not built, or covers only
  // 256 entries, leaves these values standing.
  for (int x = 0; x < kPhotoToneEntries; ++x) ctx->toneCurve[x] = static_cast<int16_t>(x);

  int16_t code = kPhotoCorrOk;
  if (PhotoCorrClassifyScene(ctx, &axis, vh, vl, c, hs) == kPhotoCorrOk) {
    ctx->state |= kPhotoCorrAnalysed;
    // The table builder subtracts these from pixel differences in whole units, hence the shift out
    // of Q10. The levels are stored before the second stage, whose histogram stretch reads them.
    ctx->shadowRY = static_cast<int16_t>(axis.shadowRY >> 10);
    ctx->shadowBY = static_cast<int16_t>(axis.shadowBY >> 10);
    ctx->shadowLevel = axis.shadow;
    ctx->highlightLevel = axis.highlight;
  } else {
    ctx->allowedMask = kPhotoMaskNoFirstStage;
    code = kPhotoCorrFirstStageFailed;
  }
  // Stays 0 when no entry reaches 255.
  ctx->curveTopIndex = 0;
  for (int x = 0; x < kPhotoToneEntries; ++x) {
    if (ctx->toneCurve[x] >= 255) {
      ctx->curveTopIndex = static_cast<uint16_t>(x);
      break;
    }
  }

  uint16_t& options = ctx->apply.options;
  // A second stage that was not requested counts as failed in the decisions below. Results of 0 or
  // more are curve indices, so 0 is a success.
  int16_t second = kPhotoCorrNoCurve;
  if ((options & kPhotoOptSecondStage) != 0) {
    second = PhotoCorrSecondStage(ctx, code);
    if (second < 0) {
      ctx->allowedMask &= static_cast<uint16_t>(~kPhotoOptSecondStage);
      // The option bit must be cleared as well as the mask, because PhotoCorrBuildLut looks at the
      // option word to decide whether to apply secondCurve.
      options &= static_cast<uint16_t>(~kPhotoOptSecondStage);
    } else {
      ctx->state |= kPhotoCorrAnalysed;
    }
  }
  if ((ctx->state & kPhotoCorrOptionsSet) != 0) {
    if ((options & kPhotoOptFirstStage) == 0) {
      // With the first stage switched off and no second curve there is nothing to apply, so the
      // call ends before a table is allocated.
      if (second < 0) return kPhotoCorrNoCorrection;
    } else if (code == kPhotoCorrFirstStageFailed) {
      constexpr uint16_t kRing = kPhotoOptChromaSmooth | kPhotoOptFirstStage;
      ctx->allowedMask &= static_cast<uint16_t>(~kRing);
      options &= static_cast<uint16_t>(~kRing);
      if (second < 0) return kPhotoCorrNoCorrection;
    } else {
      // A mild first stage already does what these second-stage curves would.
      const bool blob_weight_15 = ctx->optionBlob != nullptr && ctx->optionBlobSize > 2 && ctx->optionBlob[2] == 15;
      if (ctx->highlightLevel <= 220 && second >= 0 && !blob_weight_15 &&
          (ctx->curveKind == kPhotoCurveAxis || ctx->curveKind == kPhotoCurveStretch) &&
          (second <= 11 || (second >= 18 && second <= 24))) {
        ctx->allowedMask &= static_cast<uint16_t>(~kPhotoOptSecondStage);
        options &= static_cast<uint16_t>(~kPhotoOptSecondStage);
      }
    }
  }
  // Allocated after the last early exit, and filled after the option bits are settled. A failed
  // first stage with a usable table still returns -5, not 0.
  if (!AllocImageBufferDesc(&ctx->lut, kPhotoLutBytes)) return kPhotoCorrNoMemory;
  return PhotoCorrBuildLut(ctx) == kPhotoCorrOk ? code : kPhotoCorrNoCorrection;
}
