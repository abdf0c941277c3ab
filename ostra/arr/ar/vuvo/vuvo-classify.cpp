// Strip classification of 8-bit RGB rows sixteen pixels a round (SSSE3): the pixels'
// channels taken apart into three registers, each pixel tested as the scalar rule tests
// it, and the classes met gathered as lane masks. The class of a strip is the highest
// met, so the order in which pixels are seen does not matter.
#include "ostra/arr/ar/vuvo/vuvo-classify-priv.h"

#include <algorithm>

#include "ostra/arr/ar/arif/arif.h"
#include "ostra/pell/pell-core/gos/gsi.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VUVO_CLASSIFY_X86 1
#endif

#ifdef VUVO_CLASSIFY_X86
namespace {

constexpr uint8_t kZeroLane = 0x80;  // pshufb: this byte becomes 0

// Byte i of the channel plane c (pixel i, i < 16) from the sixteen bytes of register r.
constexpr uint8_t Pick(int r, int c, int i) {
  const int at = 3 * i + c - 16 * r;
  return at >= 0 && at < 16 ? static_cast<uint8_t>(at) : kZeroLane;
}
#define VUVO_PICKS(r, c)                                                                                     \
  {Pick(r, c, 0),  Pick(r, c, 1),  Pick(r, c, 2),  Pick(r, c, 3),  Pick(r, c, 4),  Pick(r, c, 5),            \
   Pick(r, c, 6),  Pick(r, c, 7),  Pick(r, c, 8),  Pick(r, c, 9),  Pick(r, c, 10), Pick(r, c, 11),           \
   Pick(r, c, 12), Pick(r, c, 13), Pick(r, c, 14), Pick(r, c, 15)}
alignas(16) constexpr uint8_t kPicks[3][3][16] = {
    {VUVO_PICKS(0, 0), VUVO_PICKS(1, 0), VUVO_PICKS(2, 0)},
    {VUVO_PICKS(0, 1), VUVO_PICKS(1, 1), VUVO_PICKS(2, 1)},
    {VUVO_PICKS(0, 2), VUVO_PICKS(1, 2), VUVO_PICKS(2, 2)},
};
#undef VUVO_PICKS

__attribute__((target("ssse3"))) inline __m128i Plane(const __m128i v[3], int c) {
  const auto* p = reinterpret_cast<const __m128i*>(kPicks[c]);
  return _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(v[0], _mm_load_si128(p)), _mm_shuffle_epi8(v[1], _mm_load_si128(p + 1))),
                      _mm_shuffle_epi8(v[2], _mm_load_si128(p + 2)));
}

__attribute__((target("ssse3"))) inline __m128i AbsDiff(__m128i a, __m128i b) {
  return _mm_or_si128(_mm_subs_epu8(a, b), _mm_subs_epu8(b, a));
}

// All ones in the lanes where a >= b.
__attribute__((target("ssse3"))) inline __m128i AtLeast(__m128i a, __m128i b) {
  return _mm_cmpeq_epi8(_mm_max_epu8(a, b), a);
}

}  // namespace
#endif

bool vuvo_classify_vector_on() {
#ifdef VUVO_CLASSIFY_X86
  static const bool has = __builtin_cpu_supports("ssse3");
  return (GSI_feature_mask() & GSI_FEATURE_SSSE3) != 0 && has;
#else
  return false;
#endif
}

#ifdef VUVO_CLASSIFY_X86
__attribute__((target("ssse3"))) uint32_t vuvo_classify_rgb8_ssse3(const VUVO_Rgb8Rule* rule, const uint8_t* row,
                                                                   uint32_t width, uint32_t* done) {
  const __m128i tol = _mm_set1_epi8(static_cast<char>(std::min<uint32_t>(rule->vrr_Tolerance, 255)));
  __m128i white_at[3], black_at[3];
  for (int c = 0; c < 3; ++c) {
    white_at[c] = _mm_set1_epi8(static_cast<char>(rule->vrr_White[c]));
    black_at[c] = _mm_set1_epi8(static_cast<char>(rule->vrr_Black[c]));
  }
  const __m128i zero = _mm_setzero_si128();
  __m128i any_white = zero, any_black = zero, any_near = zero, any_grey = zero;
  uint32_t x = 0;
  for (; x + 16 <= width; x += 16) {
    const auto* p = reinterpret_cast<const __m128i*>(row + 3 * x);
    const __m128i v[3] = {_mm_loadu_si128(p), _mm_loadu_si128(p + 1), _mm_loadu_si128(p + 2)};
    const __m128i r = Plane(v, 0), g = Plane(v, 1), b = Plane(v, 2);
    // absdiff > tol exactly where the saturating difference is not zero.
    const __m128i over = _mm_or_si128(_mm_or_si128(_mm_subs_epu8(AbsDiff(r, g), tol), _mm_subs_epu8(AbsDiff(r, b), tol)),
                                      _mm_subs_epu8(AbsDiff(g, b), tol));
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(over, zero)) != 0xFFFF) return AR_CLASS_COLOUR;
    const __m128i white = _mm_and_si128(_mm_and_si128(AtLeast(r, white_at[0]), AtLeast(g, white_at[1])),
                                        AtLeast(b, white_at[2]));
    const __m128i black = _mm_cmpeq_epi8(_mm_or_si128(_mm_or_si128(r, g), b), zero);
    // Near black: below all three, i.e. not at or above any.
    const __m128i above = _mm_or_si128(_mm_or_si128(AtLeast(r, black_at[0]), AtLeast(g, black_at[1])),
                                       AtLeast(b, black_at[2]));
    any_white = _mm_or_si128(any_white, white);
    const __m128i rest = _mm_andnot_si128(white, _mm_cmpeq_epi8(zero, zero));  // not white
    any_black = _mm_or_si128(any_black, _mm_and_si128(rest, black));
    const __m128i other = _mm_andnot_si128(black, rest);  // neither white nor black
    any_near = _mm_or_si128(any_near, _mm_andnot_si128(above, other));
    any_grey = _mm_or_si128(any_grey, _mm_and_si128(above, other));
  }
  *done = x;
  auto met = [](__m128i m) { return _mm_movemask_epi8(m) != 0; };
  if (met(any_grey)) return AR_CLASS_GREY;
  if (met(any_near)) return AR_CLASS_NEAR_BLACK;
  if (met(any_black)) return AR_CLASS_BLACK;
  if (met(any_white)) return AR_CLASS_WHITE;
  return AR_CLASS_NONE;
}
#else
uint32_t vuvo_classify_rgb8_ssse3(const VUVO_Rgb8Rule*, const uint8_t*, uint32_t, uint32_t* done) {
  *done = 0;
  return AR_CLASS_NONE;
}
#endif
