// 2D affine transforms in float, double and fixed point. A point (x, y) maps to
// (a*x + c*y + tx, b*x + d*y + ty). Fixed point: a..d in 16.16, tx and ty in 24.8;
// fixed operations answer or-ed kArMatrixFlag* bits instead of failing.
#pragma once

#include <cstdint>

struct AR_MatrixF32 {
  float am_A, am_B, am_C, am_D, am_Tx, am_Ty;
};
struct AR_MatrixF64 {
  double am_A, am_B, am_C, am_D, am_Tx, am_Ty;
};
struct AR_MatrixFx {
  int32_t am_A, am_B, am_C, am_D;  // 16.16
  int32_t am_Tx, am_Ty;            // 24.8
};
using AR_Matrix = AR_MatrixF32;

// {x0, y0, x1, y1}; empty when x0 > x1 or y0 > y1.
struct AR_RectF32 {
  float arc_X0, arc_Y0, arc_X1, arc_Y1;
};
struct AR_RectF64 {
  double arc_X0, arc_Y0, arc_X1, arc_Y1;
};

static_assert(sizeof(AR_MatrixF32) == 24 && sizeof(AR_MatrixF64) == 48 && sizeof(AR_MatrixFx) == 24);

inline constexpr uint32_t kArMatrixFlagOverflow = 1;
inline constexpr uint32_t kArMatrixFlagLoss = 2;       // a nonzero result became 0
inline constexpr uint32_t kArMatrixFlagDivZero = 4;
inline constexpr uint32_t kArMatrixFlagSqrtOverflow = 8;

// Classification codes; rotations and mirrors combine the bits, plus 2 when translating.
inline constexpr uint32_t kArMatrixZero = 0;
inline constexpr uint32_t kArMatrixIdentity = 1;
inline constexpr uint32_t kArMatrixTranslates = 2;
inline constexpr uint32_t kArMatrixScaled = 4;
inline constexpr uint32_t kArMatrixMirrored = 8;
inline constexpr uint32_t kArMatrixRotate90 = 96;
inline constexpr uint32_t kArMatrixRotate180 = 160;
inline constexpr uint32_t kArMatrixRotate270 = 224;
inline constexpr uint32_t kArMatrixGeneral = 256;

// The bounding box of rect transformed by m, each side moved outward by 12 units in the
// last place (across zero where needed; infinities stay). An empty rect comes back as
// it is. Returns out.
AR_RectF32* AR_matrix_transform_bbox_f32(AR_RectF32* out, const AR_MatrixF32* m,
                                         const AR_RectF32* rect);
AR_RectF64* AR_matrix_transform_bbox_f64(AR_RectF64* out, const AR_MatrixF64* m,
                                         const AR_RectF64* rect);
// As above, widened by tolerance / 10 on each side instead.
AR_RectF32* AR_matrix_transform_bbox_tol_f32(AR_RectF32* out, const AR_MatrixF32* m,
                                             const AR_RectF32* rect, float tolerance);
AR_RectF64* AR_matrix_transform_bbox_tol_f64(AR_RectF64* out, const AR_MatrixF64* m,
                                             const AR_RectF64* rect, double tolerance);

// Classification code of m (kArMatrix* values).
uint32_t AR_matrix_classify_f32(const AR_MatrixF32* m);
uint32_t AR_matrix_classify_f64(const AR_MatrixF64* m);
// Double arithmetic with the single-precision thresholds.
uint32_t AR_matrix_classify_f64_single(const AR_MatrixF64* m);
uint32_t AR_matrix_classify_fx(const AR_MatrixFx* m);

// Rotates m in place by quarter turns (any sign).
void AR_matrix_rotate_quadrants_f32(AR_MatrixF32* m, int32_t quarter_turns);
void AR_matrix_rotate_quadrants_f64(AR_MatrixF64* m, int32_t quarter_turns);
void AR_matrix_rotate_quadrants_fx(AR_MatrixFx* m, int32_t quarter_turns);

// out = first applied, then second. Returns flags.
uint32_t AR_matrix_multiply_fx(const AR_MatrixFx* first, const AR_MatrixFx* second,
                               AR_MatrixFx* out);

// Applies the scale (16.16) after m, in place. Returns flags.
uint32_t AR_matrix_scale_fx(AR_MatrixFx* m, int32_t sx, int32_t sy);

// Scales, shear and rotation of m with a tolerance of (measured / reference) / 10.
// True when m is invertible within the tolerance.
bool AR_matrix_decompose_f32(const AR_MatrixF32* m, float* sx, float* sy, float* shear, float* cos,
                             float* sin, float* tx, float* ty, float reference, float measured);
bool AR_matrix_decompose_f64(const AR_MatrixF64* m, double* sx, double* sy, double* shear,
                             double* cos, double* sin, double* tx, double* ty, double reference,
                             double measured);
// Without tolerance; a floating-point exception (invalid, division by zero, overflow,
// underflow) ends it with *fault = 1 and false.
bool AR_matrix_decompose_exact_f32(const AR_MatrixF32* m, float* sx, float* sy, float* shear,
                                   float* cos, float* sin, float* tx, float* ty, uint8_t* fault);
bool AR_matrix_decompose_exact_f64(const AR_MatrixF64* m, double* sx, double* sy, double* shear,
                                   double* cos, double* sin, double* tx, double* ty,
                                   uint8_t* fault);
// Column-based fixed decomposition (outputs 16.16). A singular m sets *invertible = 0
// and leaves the other outputs alone. Returns flags.
uint32_t AR_matrix_decompose_fx(const AR_MatrixFx* m, int32_t* sx, int32_t* sy, int32_t* shear,
                                int32_t* tangent, uint8_t* invertible);

// Transforms the integer rectangle's corners (x0,y0), (x1,y0), (x1,y1), (x0,y1) into
// 24.8 pairs (corners: 8 values, or null) and their bounding box {min x, min y, max x,
// max y} (box: 4 values, or null). Returns flags.
uint32_t AR_matrix_transform_rect_fx(const AR_MatrixFx* m, int32_t x0, int32_t y0, int32_t x1,
                                     int32_t y1, int32_t* corners, int32_t* box);

// The inverse of m's 2x2 part as four packed coefficients {d, -b, -c, a} / det.
// A singular m sets *invertible = 0 and writes no word. Returns flags.
uint32_t AR_matrix_packed_inverse_fx(const AR_MatrixFx* m, uint32_t* packed, uint8_t* invertible);
uint32_t AR_matrix_packed_inverse_range_fx(const AR_MatrixFx* m, uint32_t* packed,
                                           uint8_t* invertible, uint8_t narrow_range);

// Packs value (16.16) / det (32.32) into 21 bits: a 4-bit exponent field (0 and 1 as
// they are, 2..15 meaning -14..-1) and a 17-bit two's complement mantissa m, the value
// being m * 2^(e - 16). Saturates with *overflow = 1.
uint32_t AR_pack_matrix_coefficient(int32_t value, int64_t det, uint8_t narrow_range,
                                    uint8_t* overflow);

// The value of a packed coefficient.
double AR_unpack_matrix_coefficient(uint32_t packed);
