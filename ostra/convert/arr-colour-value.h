#pragma once
// Single colour values: one pixel's colour held outside a raster (a flat
// fill's colour, a tolerance, a background).
#include <cstddef>
#include <cstdint>

#include "ostra/convert/pixconv.h"

inline constexpr int kArrColourIntValues = 12;
inline constexpr int kArrColourFloatValues = 6;

// Value 0 is the alpha slot (in use only with cv_HasAlpha); colour channel k
// (1..n, in the colour model's order) is value k.
struct ARR_ColourValue {
  uint16_t cv_NumChannels;  // values in use, alpha included
  uint8_t cv_Bits;          // 1..16 integer, 32 float
  uint8_t cv_HasAlpha;
  union {
    uint16_t cv_Values[kArrColourIntValues];
    float cv_FloatValues[kArrColourFloatValues];
  };
};
static_assert(sizeof(ARR_ColourValue) == 28);
static_assert(offsetof(ARR_ColourValue, cv_Bits) == 2);
static_assert(offsetof(ARR_ColourValue, cv_HasAlpha) == 3);
static_assert(offsetof(ARR_ColourValue, cv_Values) == 4);

// Copies the whole record.
void ARR_colour_copy(ARR_ColourValue* dst, const ARR_ColourValue* src);
// Same colour: equal colour-channel counts, compared at the deeper depth (float
// deepest); a missing alpha counts as opaque. Float values within 1e-9.
bool ARR_colour_equal(const ARR_ColourValue* a, const ARR_ColourValue* b);
// True without alpha, else alpha at its maximum (1.0 for float).
bool ARR_colour_is_opaque(const ARR_ColourValue* c);
// Converts every value in use to `bits` in place (1..16 integer, 32 float).
// Returns true when the value is at that depth afterwards; false, unchanged,
// for a depth outside those, or for widening to float a value with more than
// five colour channels (a float value has room for six values only).
bool ARR_colour_set_depth(ARR_ColourValue* c, uint32_t bits);
// 8 bytes and the channel count's values (4 bytes each for float, else 2).
uint32_t ARR_colour_used_size(const ARR_ColourValue* c);
// Integer values only (false for float): every colour channel at its maximum
// (true when there is none); every value in use at its maximum; every colour
// channel 0; alpha and every colour channel 0 (with alpha only).
bool ARR_colour_is_max(const ARR_ColourValue* c);
bool ARR_colour_is_max_all(const ARR_ColourValue* c);
bool ARR_colour_is_zero(const ARR_ColourValue* c);
bool ARR_colour_is_transparent_zero(const ARR_ColourValue* c);
// out = a + b per value in use of a (integers capped at the maximum). out takes
// a's layout and may be a or b.
void ARR_colour_add(const ARR_ColourValue* a, const ARR_ColourValue* b, ARR_ColourValue* out);
// Average of two values, or three when c is not null.
void ARR_colour_average(const ARR_ColourValue* a, const ARR_ColourValue* b,
                        const ARR_ColourValue* c, ARR_ColourValue* out);
// Weighted average in single precision; integer results truncated.
void ARR_colour_blend(const ARR_ColourValue* a, const ARR_ColourValue* b, const ARR_ColourValue* c,
                      float wa, float wb, float wc, ARR_ColourValue* out);
// Largest absolute difference per value in use of a: integer in its own units,
// float scaled to 0..65535.
int32_t ARR_colour_max_difference(const ARR_ColourValue* a, const ARR_ColourValue* b);
// The same on the 0..1 scale.
float ARR_colour_max_difference_norm(const ARR_ColourValue* a, const ARR_ColourValue* b);
// Colour channels times alpha (values with alpha only).
void ARR_colour_premultiply(ARR_ColourValue* c);
// Colour channels divided by alpha; nothing happens with alpha 0 (unlike the
// kernels, which give the maximum there).
void ARR_colour_unpremultiply(ARR_ColourValue* c);
// Integer values with alpha: composites the colour over a background by its
// alpha (bg_first for channel 1, bg_rest for the others), rounded to nearest;
// alpha stays. Alpha at the maximum leaves the colour, alpha 0 gives the background.
void ARR_colour_composite(ARR_ColourValue* c, uint32_t bg_first, uint32_t bg_rest);
// The inverse of compositing (integer values with a non-zero alpha).
void ARR_colour_uncomposite(ARR_ColourValue* c, uint32_t bg_first, uint32_t bg_rest);
// Colour channels times factor (integers stored by their low 16 bits).
void ARR_colour_scale(ARR_ColourValue* c, float factor);
// False for null, for too many channels for the depth, or for values out of range.
bool ARR_colour_is_valid(const ARR_ColourValue* c);

// One value through the integer (8 and 16-bit) or float pixel pipeline with
// depth codes, D, F, option and gray weights as the kernels take them. dst may
// be null (in place) or another record, which is zero-filled first. Returns
// false, and writes nothing, for codes out of range or an unusable option.
bool ARR_colour_convert_value_int(const ARR_ColourValue* src, ARR_ColourValue* dst,
                                  int32_t src_depth, int32_t dst_depth, uint32_t conversion,
                                  uint32_t alpha_mode, const uint32_t* option,
                                  const float* gray_weights);
bool ARR_colour_convert_value_float(const ARR_ColourValue* src, ARR_ColourValue* dst,
                                    int32_t src_depth, int32_t dst_depth, uint32_t conversion,
                                    uint32_t alpha_mode, const uint32_t* option,
                                    const float* gray_weights);

// Converts one colour value between models the way a converter converts a
// pixel; dst null converts in place. Returns false, and leaves the values
// unchanged, for a model or depth it cannot serve or D 12/13 without an option.
bool ARR_colour_convert(ARR_ColourValue* src, ARR_ColourValue* dst, ARR_ColourModel src_model,
                        ARR_ColourModel dst_model, uint8_t src_premultiplied,
                        uint8_t dst_premultiplied, uint8_t dst_alpha, int32_t dst_bits,
                        const uint32_t* option);
// The same, three channels to gray with the caller's weights.
bool ARR_colour_convert_gray_weights(ARR_ColourValue* src, ARR_ColourValue* dst,
                                     uint8_t src_premultiplied, uint8_t dst_premultiplied,
                                     uint8_t dst_alpha, int32_t dst_bits,
                                     const float* gray_weights);
