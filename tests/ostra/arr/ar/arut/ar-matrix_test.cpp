/*
 * Checks the matrix helpers for float, double and fixed-point matrices against values worked out
 * by hand: bounding boxes, classification codes, quarter turns, products, decompositions and
 * packed inverses. A matrix maps (x, y) to (A*x + C*y + Tx, B*x + D*y + Ty). In the fixed-point
 * form A to D are 16.16 and Tx, Ty are 24.8, so 1.0 is 65536 in the first four fields and 256 in
 * the last two. Many checks compare raw bits, so a change in rounding, widening or saturation
 * shows up even when the value is nearly the same.
 */
#include "ostra/arr/ar/arut/ar-matrix.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <cmath>
#include <limits>
#include <random>

namespace {

// Moves v by n neighbouring representable values, so the distance is counted in ulps at whatever
// magnitude v has. From zero the steps are denormals, and once infinity is reached further steps
// stay there.
template <typename F>
F steps(F v, int n, F toward) {
  for (int i = 0; i < n; ++i) v = std::nextafter(v, toward);
  return v;
}

constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(ArMatrixBbox, IdentityUnitSquareGrowsByTwelveUlps) {
  const AR_MatrixF32 id = {1, 0, 0, 1, 0, 0};
  const AR_RectF32 r = {0, 0, 1, 1};
  AR_RectF32 out;
  EXPECT_EQ(AR_matrix_transform_bbox_f32(&out, &id, &r), &out);
  EXPECT_EQ(std::bit_cast<uint32_t>(out.arc_X0), 0x8000000Cu);  // 12 negative denormals
  EXPECT_EQ(std::bit_cast<uint32_t>(out.arc_Y0), 0x8000000Cu);
  // 1.0f has the bits 0x3F800000, and adding 12 to the bits of a positive float is the same as 12
  // steps up.
  EXPECT_EQ(std::bit_cast<uint32_t>(out.arc_X1), 0x3F80000Cu);
  EXPECT_EQ(out.arc_Y1, steps(1.0f, 12, kInf));

  const AR_MatrixF64 id64 = {1, 0, 0, 1, 0, 0};
  const AR_RectF64 r64 = {0, 0, 1, 1};
  AR_RectF64 out64;
  AR_matrix_transform_bbox_f64(&out64, &id64, &r64);
  // The double version also widens by 12 steps of its own, much finer, format; it does not reuse
  // the float margin.
  EXPECT_EQ(std::bit_cast<uint64_t>(out64.arc_X0), 0x800000000000000Cull);
  EXPECT_EQ(out64.arc_X1, steps(1.0, 12, std::numeric_limits<double>::infinity()));
}

struct BboxCase {
  AR_MatrixF32 m;
  AR_RectF32 r;
  AR_RectF32 exact;  // hand-computed box before widening
};

// The turned and mirrored rows make the corners change order, so the result must be sorted again.
// In the first row y = 5 gives the smaller x, -5 + 10 = 5, and y = 2 the larger, -2 + 10 = 8. The
// inputs are small enough for exact float arithmetic, so the 12 steps can be counted from the
// hand-computed box.
const BboxCase kBboxCases[] = {
    // Quarter turn with translation: (x, y) -> (-y + 10, x + 20).
    {{0, 1, -1, 0, 10, 20}, {1, 2, 3, 5}, {5, 21, 8, 23}},
    // Scale 2, mirror in y, translation: (x, y) -> (2x + 1, -3y).
    {{2, 0, 0, -3, 1, 0}, {-1, -1, 4, 2}, {-1, -6, 9, 3}},
    // Shear: (x, y) -> (x + 0.5y, y).
    {{1, 0, 0.5f, 1, 0, 0}, {0, 0, 4, 2}, {0, 0, 5, 2}},
    // A point rectangle.
    {{1, 0, 0, 1, -3, 4}, {2, 2, 2, 2}, {-1, 6, -1, 6}},
};

TEST(ArMatrixBbox, HandComputedBoxesWidenedOutward) {
  for (const BboxCase& c : kBboxCases) {
    AR_RectF32 out;
    AR_matrix_transform_bbox_f32(&out, &c.m, &c.r);
    EXPECT_EQ(out.arc_X0, steps(c.exact.arc_X0, 12, -kInf));
    EXPECT_EQ(out.arc_Y0, steps(c.exact.arc_Y0, 12, -kInf));
    EXPECT_EQ(out.arc_X1, steps(c.exact.arc_X1, 12, kInf));
    EXPECT_EQ(out.arc_Y1, steps(c.exact.arc_Y1, 12, kInf));

    AR_RectF32 tol;
    AR_matrix_transform_bbox_tol_f32(&tol, &c.m, &c.r, 0.5f);
    // The tolerance is not added in full: 0.5 widens the box by a tenth of it, 0.05, on each side
    // checked.
    EXPECT_FLOAT_EQ(tol.arc_X0, c.exact.arc_X0 - 0.05f);
    EXPECT_FLOAT_EQ(tol.arc_Y1, c.exact.arc_Y1 + 0.05f);
  }
}

TEST(ArMatrixBbox, EmptyRectsSignCrossingAndInfinities) {
  const AR_MatrixF32 m = {3, 1, 2, 5, 7, 9};
  // X0 = 2 lies right of X1 = 1, which makes the rectangle empty. It must come back byte for byte,
  // neither transformed nor widened, although this matrix would move it.
  const AR_RectF32 empty = {2, 0, 1, 1};
  AR_RectF32 out;
  AR_matrix_transform_bbox_f32(&out, &m, &empty);
  EXPECT_EQ(std::memcmp(&out, &empty, sizeof out), 0);

  const AR_MatrixF32 id = {1, 0, 0, 1, 0, 0};
  // 5 steps above zero goes 7 steps below it; 5 steps below goes 7 above.
  const AR_RectF32 tiny = {std::bit_cast<float>(5u), std::bit_cast<float>(0x80000005u),
                           std::bit_cast<float>(0x80000005u) * -1.0f, 1};
  AR_matrix_transform_bbox_f32(&out, &id, &tiny);
  // Zero is crossed by counting denormals: 5 - 12 = -7 gives 0x80000007, -5 - 12 = -17 gives
  // 0x80000011, and for X1, which is +5 after the multiplication by -1, 5 + 12 = 17 gives 0x11.
  EXPECT_EQ(std::bit_cast<uint32_t>(out.arc_X0), 0x80000007u);
  EXPECT_EQ(std::bit_cast<uint32_t>(out.arc_Y0), 0x80000011u);
  EXPECT_EQ(std::bit_cast<uint32_t>(out.arc_X1), 0x00000011u);

  const AR_RectF32 wide = {-kInf, 0, std::numeric_limits<float>::max(), 1};
  AR_matrix_transform_bbox_f32(&out, &id, &wide);
  EXPECT_EQ(out.arc_X0, -kInf);
  EXPECT_EQ(out.arc_X1, kInf);  // past the largest finite value, not a NaN
}

struct ClassifyCase {
  AR_MatrixF64 m;
  uint32_t code;
};

// The codes add up from parts, as the rows show: 2 for a translation, 4 for a scale other than
// one, 8 for a mirrored form, and 96, 160 or 224 for a quarter, half or three-quarter turn. So {0,
// -1, 1, 0, 5, 0} is 96 + 2 = 98 and {2, 0, 0, -3, 0, 0} is 8 + 4 = 12. Three codes stand alone: 1
// for the identity, 256 for a general matrix and 0 for the zero matrix.
const ClassifyCase kClassifyCases[] = {
    {{0, -1, 1, 0, 5, 0}, 98},
    {{0, -1, 1, 0, 0, 0}, 96},
    {{0, 1, -1, 0, 0, 0}, 224},
    {{1, 0, 0, 1, 0.005, 0}, 1},
    {{1, 0, 0, 1, 0, 0.5}, 2},
    {{2, 0, 0, 3, 0, 0}, 4},
    {{2, 0, 0, 3, 1, 1}, 6},
    {{-1, 0, 0, -1, 0, 0}, 160},
    {{1, 0, 0, -1, 0, 0}, 8},
    {{-1, 0, 0, 1, 0, 0}, 168},
    {{0, 1, 1, 0, 0, 0}, 104},
    {{0, -1, -1, 0, 0, 0}, 232},
    {{0, -2, 3, 0, 0, 0}, 100},
    {{0, 2, -3, 0, 0, 0}, 228},
    {{-2, 0, 0, -3, 0, 0}, 164},
    {{2, 0, 0, -3, 0, 0}, 12},
    {{-2, 0, 0, 3, 0, 0}, 172},
    {{0, 2, 3, 0, 0, 0}, 108},
    {{0, -2, -3, 0, 0, 0}, 236},
    {{1, 0.5, 0, 1, 0, 0}, 256},
    {{0, 0, 0, 0, 0, 0}, 0},
    {{0.9995, 0.0005, 0, 1.0005, 0, 0}, 1},  // within the thresholds
};

TEST(ArMatrixClassify, CodesOfEachForm) {
  for (const ClassifyCase& c : kClassifyCases) {
    EXPECT_EQ(AR_matrix_classify_f64(&c.m), c.code) << c.m.am_A << " " << c.m.am_B;
    EXPECT_EQ(AR_matrix_classify_f64_single(&c.m), c.code);
    const AR_MatrixF32 f = {float(c.m.am_A), float(c.m.am_B), float(c.m.am_C),
                            float(c.m.am_D), float(c.m.am_Tx), float(c.m.am_Ty)};
    EXPECT_EQ(AR_matrix_classify_f32(&f), c.code);
    // Rounding to fixed point must not change the class. The translation 0.005 becomes 1.28,
    // rounded to 1 raw unit, and 0.0005 becomes 32.77, rounded to 33; both still have to pass as
    // zero.
    const AR_MatrixFx x = {int32_t(std::lround(c.m.am_A * 65536)),
                           int32_t(std::lround(c.m.am_B * 65536)),
                           int32_t(std::lround(c.m.am_C * 65536)),
                           int32_t(std::lround(c.m.am_D * 65536)),
                           int32_t(std::lround(c.m.am_Tx * 256)),
                           int32_t(std::lround(c.m.am_Ty * 256))};
    EXPECT_EQ(AR_matrix_classify_fx(&x), c.code);
  }
}

TEST(ArMatrixRotate, QuarterTurns) {
  const AR_MatrixF32 m = {1, 2, 3, 4, 5, 6};
  // Whole turns, including zero and negative ones, must leave the matrix bit-identical, so the
  // count is reduced modulo 4 and no trigonometry may creep in.
  for (int q : {4, -4, 0, 8}) {
    AR_MatrixF32 r = m;
    AR_matrix_rotate_quadrants_f32(&r, q);
    EXPECT_EQ(std::memcmp(&r, &m, sizeof r), 0) << q;
  }
  AR_MatrixF32 one = m;
  AR_matrix_rotate_quadrants_f32(&one, 1);
  // One turn takes each pair (p, q) to (-q, p): (1, 2) becomes (-2, 1), and the translation (5, 6)
  // turns along with the rest to (-6, 5).
  const AR_MatrixF32 expect_one = {-2, 1, -4, 3, -6, 5};
  EXPECT_EQ(std::memcmp(&one, &expect_one, sizeof one), 0);
  AR_MatrixF32 back = m, three = m;
  AR_matrix_rotate_quadrants_f32(&back, -1);
  AR_matrix_rotate_quadrants_f32(&three, 3);
  EXPECT_EQ(std::memcmp(&back, &three, sizeof back), 0);
  const AR_MatrixF32 expect_three = {2, -1, 4, -3, 6, -5};
  EXPECT_EQ(std::memcmp(&three, &expect_three, sizeof three), 0);

  // Two turns negate every element, whichever way round they go, so -2 needs no separate expected
  // matrix.
  AR_MatrixF64 d = {1, 2, 3, 4, 5, 6};
  AR_matrix_rotate_quadrants_f64(&d, -2);
  EXPECT_EQ(d.am_A, -1);
  EXPECT_EQ(d.am_Ty, -6);
  AR_MatrixFx x = {65536, 0, 0, 65536, std::numeric_limits<int32_t>::min(), 256};
  AR_matrix_rotate_quadrants_fx(&x, 2);  // negating the most negative value does not trap
  EXPECT_EQ(x.am_A, -65536);
  EXPECT_EQ(x.am_Ty, -256);
}

constexpr int32_t kOne = 65536;

TEST(ArMatrixFx, MultiplyAndScale) {
  const AR_MatrixFx id = {kOne, 0, 0, kOne, 0, 0};
  AR_MatrixFx out;
  EXPECT_EQ(AR_matrix_multiply_fx(&id, &id, &out), 0u);
  EXPECT_EQ(std::memcmp(&out, &id, sizeof out), 0);

  // Scale 2 with translation (3, -1), then a quarter turn with translation (0.5, 0):
  // a = 0, b = 2, c = -2, d = 0, tx = 3*0 + -1*-1 + 0.5 = 1.5, ty = 3*1 + 0 = 3.
  const AR_MatrixFx first = {2 * kOne, 0, 0, 2 * kOne, 3 * 256, -256};
  const AR_MatrixFx second = {0, kOne, -kOne, 0, 128, 0};
  EXPECT_EQ(AR_matrix_multiply_fx(&first, &second, &out), 0u);
  const AR_MatrixFx expect = {0, 2 * kOne, -2 * kOne, 0, 384, 768};
  EXPECT_EQ(std::memcmp(&out, &expect, sizeof out), 0);

  // Nearly 32768 squared is about 2^30, far beyond the 16.16 range. Only the flag is checked here,
  // not the stored element.
  const AR_MatrixFx huge = {0x7FFFFFFF, 0, 0, kOne, 0, 0};
  EXPECT_NE(AR_matrix_multiply_fx(&huge, &huge, &out) & kArMatrixFlagOverflow, 0u);

  // Loss of significance: 1/65536 squared.
  const AR_MatrixFx tiny = {1, 0, 0, kOne, 0, 0};
  // The exact product is 2^-32, while the smallest 16.16 step is 2^-16, so a nonzero product
  // vanishes and the loss flag has to tell.
  EXPECT_NE(AR_matrix_multiply_fx(&tiny, &tiny, &out) & kArMatrixFlagLoss, 0u);

  // The first factor scales the x outputs A, C and Tx, the second the y outputs B, D and Ty. With
  // 0.5 and 1 the first group is halved, 4 to 2, 2 to 1 and 10 to 5, and the second stays.
  AR_MatrixFx s = {4 * kOne, 6 * kOne, 2 * kOne, 8 * kOne, 10 * 256, 12 * 256};
  EXPECT_EQ(AR_matrix_scale_fx(&s, kOne / 2, kOne), 0u);
  const AR_MatrixFx halved = {2 * kOne, 6 * kOne, kOne, 8 * kOne, 5 * 256, 12 * 256};
  EXPECT_EQ(std::memcmp(&s, &halved, sizeof s), 0);
}

// The narrowing is exact on both sides: the most negative value of each format is a
// result like any other, one step further is an overflow on either side.
TEST(ArMatrixFx, RangeOfResultsIsExactOnBothSides) {
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  constexpr int32_t kHalf = 1 << 30;  // 16384.0 in 16.16, 4194304.0 in 24.8
  struct Case {
    const char* what;
    int32_t value;   // raw, in A and in Tx
    int32_t factor;  // 16.16
    bool overflow;
    int32_t result;  // raw, when no overflow
  };
  // The raw result is value * factor / 65536. For 2^30 times 2.0 that is 2^31, one more than an
  // int32_t holds, while 2^30 times -2.0 is -2^31, which still fits. One raw unit below -2^30,
  // doubled, gives -2^31 - 2 and overflows.
  const Case cases[] = {
      {"+2^31 exactly", kHalf, 2 * kOne, true, 0},
      {"-2^31 exactly", kHalf, -2 * kOne, false, kMin},
      {"-2^31 from a negative value", -kHalf, 2 * kOne, false, kMin},
      {"2^31 - 2", kHalf - 1, 2 * kOne, false, 0x7FFFFFFE},
      {"-2^31 - 2", -kHalf - 1, 2 * kOne, true, 0},
      {"+2^32", kHalf, 4 * kOne, true, 0},
  };
  for (const Case& c : cases) {
    // The same raw number goes into A and Tx although their formats differ. The factor is 16.16
    // for both, so both products drop 16 bits and must reach the same raw result and the same
    // limit.
    const AR_MatrixFx first = {c.value, 0, 0, kOne, c.value, 0};
    const AR_MatrixFx second = {c.factor, 0, 0, kOne, 0, 0};
    AR_MatrixFx out{};
    const uint32_t multiplied = AR_matrix_multiply_fx(&first, &second, &out);
    EXPECT_EQ((multiplied & kArMatrixFlagOverflow) != 0, c.overflow) << c.what;
    if (!c.overflow) {
      EXPECT_EQ(out.am_A, c.result) << c.what;
      EXPECT_EQ(out.am_Tx, c.result) << c.what;
    }
    // Scaling takes another entry point to the same arithmetic, so it has to agree with the
    // product on results and on the overflow flag.
    AR_MatrixFx scaled = first;
    const uint32_t flags = AR_matrix_scale_fx(&scaled, c.factor, kOne);
    EXPECT_EQ((flags & kArMatrixFlagOverflow) != 0, c.overflow) << c.what;
    if (!c.overflow) {
      EXPECT_EQ(scaled.am_A, c.result) << c.what;
      EXPECT_EQ(scaled.am_Tx, c.result) << c.what;
    }
  }
}

TEST(ArMatrixFx, DecomposeTransformRectAndInverse) {
  const AR_MatrixFx singular = {0, 0, 0, 0, 5, 5};
  // These starting values are markers: for a singular matrix only the invertible byte may be
  // written, and callers find their outputs as they were.
  int32_t sx = 11, sy = 12, shear = 13, tangent = 14;
  uint8_t invertible = 9;
  AR_matrix_decompose_fx(&singular, &sx, &sy, &shear, &tangent, &invertible);
  EXPECT_EQ(invertible, 0);
  EXPECT_EQ(sx, 11);
  EXPECT_EQ(tangent, 14);
  uint32_t packed[4] = {1, 2, 3, 4};
  AR_matrix_packed_inverse_fx(&singular, packed, &invertible);
  EXPECT_EQ(invertible, 0);
  EXPECT_EQ(packed[0], 1u);
  EXPECT_EQ(packed[3], 4u);

  const AR_MatrixFx scale = {2 * kOne, 0, 0, 3 * kOne, 0, 0};
  EXPECT_EQ(AR_matrix_decompose_fx(&scale, &sx, &sy, &shear, &tangent, &invertible), 0u);
  EXPECT_EQ(invertible, 1);
  EXPECT_EQ(sy, 3 * kOne);
  EXPECT_EQ(sx, 2 * kOne);
  EXPECT_EQ(shear, 0);
  EXPECT_EQ(tangent, 0);

  // b = 3, d = 4: sy = 5 by the square root, det = 2*4 - 3*0 = 8, sx = 8 / 5.
  const AR_MatrixFx rot = {2 * kOne, 3 * kOne, 0, 4 * kOne, 0, 0};
  AR_matrix_decompose_fx(&rot, &sx, &sy, &shear, &tangent, &invertible);
  EXPECT_EQ(sy, 5 * kOne);
  // 1.6 is 104857.6 in raw units and cannot be held exactly, hence the margin of 2 raw units.
  EXPECT_NEAR(sx, 1.6 * kOne, 2);
  EXPECT_NEAR(shear, 6.0 / 8 * kOne, 2);  // (a*b + c*d) / |det|
  EXPECT_EQ(tangent, 3 * kOne / 4);

  const AR_MatrixFx shift = {kOne, 0, 0, kOne, 256, -128};
  int32_t corners[8], box[4];
  // The rectangle is given in whole units and the results are 24.8: x = 2 gives 2 * 256 + 256 =
  // 768, y = 3 gives 3 * 256 - 128 = 640. Corners run (0,0), (2,0), (2,3), (0,3); the box is
  // minimum x, y, then maximum x, y.
  EXPECT_EQ(AR_matrix_transform_rect_fx(&shift, 0, 0, 2, 3, corners, box), 0u);
  const int32_t expect_corners[8] = {256, -128, 768, -128, 768, 640, 256, 640};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(corners[i], expect_corners[i]) << i;
  EXPECT_EQ(box[0], 256);
  EXPECT_EQ(box[1], -128);
  EXPECT_EQ(box[2], 768);
  EXPECT_EQ(box[3], 640);
  // 2^24 units are 2^32 in 24.8, too large for 32 bits. The corner array may be null when only the
  // box is wanted.
  EXPECT_EQ(AR_matrix_transform_rect_fx(&shift, 0, 0, 1 << 24, 1, nullptr, box) &
                kArMatrixFlagOverflow,
            kArMatrixFlagOverflow);

  // Inverse of diag(2, 0.5): {d, -b, -c, a} / det = {0.25, 0, 0, 2 -> saturated}.
  const AR_MatrixFx diag = {2 * kOne, 0, 0, kOne / 2, 0, 0};
  const uint32_t flags = AR_matrix_packed_inverse_fx(&diag, packed, &invertible);
  // Saturation does not make the matrix singular: the inverse is reported as existing, and the
  // overflow flag alone tells that an element was clamped.
  EXPECT_EQ(invertible, 1);
  EXPECT_EQ(AR_unpack_matrix_coefficient(packed[0]), 0.5);  // d / det = 0.5 / 1
  EXPECT_EQ(AR_unpack_matrix_coefficient(packed[1]), 0.0);
  EXPECT_EQ(packed[3], 0xFFFF1u);  // a / det = 2 does not fit [-2, 2)
  EXPECT_EQ(flags & kArMatrixFlagOverflow, kArMatrixFlagOverflow);
}

TEST(ArMatrixPack, KnownValuesLimitsAndRoundTrip) {
  // The determinant is a product of two 16.16 values and so has 32 fraction bits; this is 1.0.
  constexpr int64_t kDetOne = int64_t{1} << 32;
  uint8_t overflow = 7;
  // The low 4 bits hold the exponent e and the 17 bits above them a signed mantissa m; the value
  // is m * 2^(e - 16). 0x80001 has m = 0x8000 and e = 1, so 32768 / 32768 = 1. The clamped 0xFFFF1
  // is 65535 / 32768, just under 2, and 0x100001 is -65536 / 32768 = -2.
  EXPECT_EQ(AR_pack_matrix_coefficient(kOne, kDetOne, 0, &overflow), 0x80001u);
  EXPECT_EQ(overflow, 0);
  EXPECT_EQ(AR_pack_matrix_coefficient(kOne / 2, kDetOne, 0, &overflow), 0x80000u);
  EXPECT_EQ(AR_pack_matrix_coefficient(2 * kOne, kDetOne, 0, &overflow), 0xFFFF1u);
  EXPECT_EQ(overflow, 1);
  EXPECT_EQ(AR_pack_matrix_coefficient(-3 * kOne, kDetOne, 0, &overflow), 0x100001u);
  EXPECT_EQ(overflow, 1);
  EXPECT_EQ(AR_unpack_matrix_coefficient(0x100001u), -2.0);
  // -2 exactly fits the wide range but not the narrow one.
  EXPECT_EQ(AR_pack_matrix_coefficient(-2 * kOne, kDetOne, 0, &overflow), 0x100001u);
  EXPECT_EQ(overflow, 0);
  AR_pack_matrix_coefficient(-2 * kOne, kDetOne, 1, &overflow);
  EXPECT_EQ(overflow, 1);
  // Negative exponents are stored as e & 15 and decode back.
  const uint32_t quarter = AR_pack_matrix_coefficient(kOne / 4, kDetOne, 0, &overflow);
  EXPECT_EQ(quarter & 15u, 15u);  // e = -1
  EXPECT_EQ(AR_unpack_matrix_coefficient(quarter), 0.25);

  std::mt19937 rng(7);
  // Both ends stay one raw unit inside -2 and 2, so no value drawn may report overflow. The fixed
  // seed repeats the same values in each run.
  std::uniform_int_distribution<int32_t> dist(-2 * kOne + 1, 2 * kOne - 1);
  for (int i = 0; i < 2000; ++i) {
    const int32_t v = dist(rng);
    const uint32_t p = AR_pack_matrix_coefficient(v, kDetOne, 0, &overflow);
    ASSERT_EQ(overflow, 0);
    // 17 mantissa bits and 4 exponent bits leave nothing above bit 20.
    ASSERT_LT(p, 1u << 21);
    const double want = v / 65536.0;
    // 17-bit mantissa: relative error below 2^-15, absolute below the smallest step.
    EXPECT_NEAR(AR_unpack_matrix_coefficient(p), want, std::fabs(want) * 0x1p-15 + 0x1p-30) << v;
  }
}

TEST(ArMatrixDecompose, ToleranceAndExact) {
  const double kAngle = 0.5235987755982988;  // 30 degrees
  // Scales of 2 and 3 followed by a turn of 30 degrees: (A, B) has length 2, (C, D) has length 3,
  // and the two are perpendicular, so the shear must vanish.
  const AR_MatrixF64 m = {2 * std::cos(kAngle), 2 * std::sin(kAngle), -3 * std::sin(kAngle),
                          3 * std::cos(kAngle), 7, 8};
  double sx, sy, shear, cs, sn, tx, ty;
  EXPECT_TRUE(AR_matrix_decompose_f64(&m, &sx, &sy, &shear, &cs, &sn, &tx, &ty, 1.0, 0.01));
  EXPECT_NEAR(sx, 2, 1e-12);
  EXPECT_NEAR(sy, 3, 1e-12);
  EXPECT_NEAR(shear, 0, 1e-12);
  EXPECT_NEAR(cs, std::cos(kAngle), 1e-12);
  EXPECT_NEAR(sn, std::sin(kAngle), 1e-12);
  EXPECT_EQ(tx, 7);
  EXPECT_EQ(ty, 8);

  const AR_MatrixF64 flat = {0.0001, 0, 0, 0.0001, 0, 0};
  EXPECT_FALSE(AR_matrix_decompose_f64(&flat, &sx, &sy, &shear, &cs, &sn, &tx, &ty, 1.0, 0.01));
  // A refused matrix still gets a usable rotation, the identity with cosine 1 and sine 0.
  EXPECT_EQ(cs, 1);
  EXPECT_EQ(sn, 0);

  uint8_t fault = 9;
  EXPECT_TRUE(AR_matrix_decompose_exact_f64(&m, &sx, &sy, &shear, &cs, &sn, &tx, &ty, &fault));
  EXPECT_EQ(fault, 0);
  EXPECT_NEAR(sy, 3, 1e-12);
  // (A, B) is zero, so there is no inverse, but that is not an arithmetic fault. sy is still
  // written, as the length of (0, 2).
  const AR_MatrixF64 zero_row = {0, 0, 0, 2, 0, 0};
  EXPECT_FALSE(
      AR_matrix_decompose_exact_f64(&zero_row, &sx, &sy, &shear, &cs, &sn, &tx, &ty, &fault));
  EXPECT_EQ(fault, 0);
  EXPECT_EQ(sy, 2);
  // 1e300 squared exceeds the largest double, about 1.8e308. The fault byte separates this failure
  // from a matrix that is merely singular.
  const AR_MatrixF64 overflowing = {1e300, 0, 0, 1e300, 0, 0};
  EXPECT_FALSE(
      AR_matrix_decompose_exact_f64(&overflowing, &sx, &sy, &shear, &cs, &sn, &tx, &ty, &fault));
  EXPECT_EQ(fault, 1);

  const AR_MatrixF32 f = {2, 0, 0, 4, 1, 1};
  float fsx, fsy, fsh, fc, fs, ftx, fty;
  EXPECT_TRUE(AR_matrix_decompose_exact_f32(&f, &fsx, &fsy, &fsh, &fc, &fs, &ftx, &fty, &fault));
  EXPECT_EQ(fsx, 2);
  EXPECT_EQ(fsy, 4);
  EXPECT_TRUE(AR_matrix_decompose_f32(&f, &fsx, &fsy, &fsh, &fc, &fs, &ftx, &fty, 1, 0.1f));
}

}  // namespace
