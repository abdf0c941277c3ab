// Single colour values.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "ostra/convert/arr-colour-value.h"
#include "ostra/convert/pixconv-tables.h"
#include "ostra/convert/pixconv.h"

namespace {

ARR_ColourValue int_value(uint8_t bits, bool alpha, std::initializer_list<uint16_t> values) {
  ARR_ColourValue c;
  std::memset(&c, 0, sizeof c);
  c.cv_Bits = bits;
  c.cv_HasAlpha = alpha;
  int i = alpha ? 0 : 1;
  for (uint16_t v : values) c.cv_Values[i++] = v;
  c.cv_NumChannels = static_cast<uint16_t>(values.size());
  return c;
}

ARR_ColourValue float_value(bool alpha, std::initializer_list<float> values) {
  ARR_ColourValue c;
  std::memset(&c, 0, sizeof c);
  c.cv_Bits = 32;
  c.cv_HasAlpha = alpha;
  int i = alpha ? 0 : 1;
  for (float v : values) c.cv_FloatValues[i++] = v;
  c.cv_NumChannels = static_cast<uint16_t>(values.size());
  return c;
}

TEST(ArrColourValue, SetDepth) {
  ARR_ColourValue c = int_value(8, false, {0x80, 0xFF});
  ASSERT_TRUE(ARR_colour_set_depth(&c, 16));
  EXPECT_EQ(c.cv_Values[1], 0x8080);
  EXPECT_EQ(c.cv_Values[2], 0xFFFF);
  ASSERT_TRUE(ARR_colour_set_depth(&c, 8));
  EXPECT_EQ(c.cv_Values[1], 0x80);
  c = int_value(16, false, {0x12F0});
  ASSERT_TRUE(ARR_colour_set_depth(&c, 8));
  EXPECT_EQ(c.cv_Values[1], 0x12);

  struct Widen {
    uint8_t from, to;
    uint16_t v, want;
  } const kWiden[] = {
      {4, 8, 0xA, 0xAA}, {1, 8, 1, 255}, {5, 8, 22, 181}, {2, 16, 1, 0x5555}, {8, 4, 0xAB, 0xA}};
  for (const Widen& w : kWiden) {
    c = int_value(w.from, false, {w.v});
    ASSERT_TRUE(ARR_colour_set_depth(&c, w.to));
    EXPECT_EQ(c.cv_Values[1], w.want) << int(w.from) << "->" << int(w.to);
  }

  c = float_value(false, {0.5f, 1.0f, 1.5f, -0.2f});
  ASSERT_TRUE(ARR_colour_set_depth(&c, 8));
  EXPECT_EQ(c.cv_Bits, 8);
  EXPECT_EQ(c.cv_Values[1], 127);
  EXPECT_EQ(c.cv_Values[2], 255);
  EXPECT_EQ(c.cv_Values[3], 255);
  EXPECT_EQ(c.cv_Values[4], 0);

  c = int_value(8, true, {255, 255, 0});
  ASSERT_TRUE(ARR_colour_set_depth(&c, 32));
  EXPECT_EQ(c.cv_FloatValues[0], 1.0f);
  EXPECT_EQ(c.cv_FloatValues[1], 1.0f);
  EXPECT_EQ(c.cv_FloatValues[2], 0.0f);

  for (uint32_t bad : {0u, 17u}) {
    c = int_value(8, false, {7});
    EXPECT_FALSE(ARR_colour_set_depth(&c, bad));
    EXPECT_EQ(c.cv_Bits, 8);
    EXPECT_EQ(c.cv_Values[1], 7);
  }
}

TEST(ArrColourValue, WideningToFloatRefusesMoreThanFiveChannels) {
  // The record with guard bytes behind it: six float values fill it exactly.
  struct Guarded {
    ARR_ColourValue c;
    uint8_t guard[16];
  } g;
  std::memset(g.guard, 0x77, sizeof g.guard);
  g.c = int_value(16, false, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  const ARR_ColourValue before = g.c;
  EXPECT_FALSE(ARR_colour_set_depth(&g.c, 32));
  EXPECT_EQ(0, std::memcmp(&g.c, &before, sizeof before));
  g.c = int_value(16, true, {65535, 1, 2, 3, 4, 5, 6});  // alpha and six colours
  EXPECT_FALSE(ARR_colour_set_depth(&g.c, 32));
  g.c = int_value(16, true, {65535, 0, 65535, 0, 65535, 0});  // alpha and five colours: fits
  ASSERT_TRUE(ARR_colour_set_depth(&g.c, 32));
  EXPECT_EQ(g.c.cv_FloatValues[0], 1.0f);
  EXPECT_EQ(g.c.cv_FloatValues[5], 0.0f);
  for (uint8_t b : g.guard) EXPECT_EQ(b, 0x77);
  // Equality with a float value simply fails for such a wide value.
  ARR_ColourValue wide = int_value(8, false, {1, 2, 3, 4, 5, 6});
  ARR_ColourValue f = float_value(false, {0, 0, 0, 0, 0});
  f.cv_NumChannels = 6;
  EXPECT_FALSE(ARR_colour_equal(&wide, &f));
}

TEST(ArrColourValue, EqualityAndTests) {
  ARR_ColourValue a = int_value(8, false, {255, 0, 0});
  ARR_ColourValue b = int_value(16, false, {65535, 0, 0});
  EXPECT_TRUE(ARR_colour_equal(&a, &b));
  EXPECT_EQ(a.cv_Bits, 8);  // inputs unchanged
  ARR_ColourValue gray = int_value(8, false, {255});
  EXPECT_FALSE(ARR_colour_equal(&gray, &a));
  ARR_ColourValue with_alpha = int_value(8, true, {255, 255, 0, 0});
  EXPECT_TRUE(ARR_colour_equal(&a, &with_alpha));
  with_alpha.cv_Values[0] = 254;
  EXPECT_FALSE(ARR_colour_equal(&a, &with_alpha));
  ARR_ColourValue fa = float_value(false, {1.0f, 0.0f, 0.0f});
  EXPECT_TRUE(ARR_colour_equal(&a, &fa));
  fa.cv_FloatValues[2] = 1e-6f;
  EXPECT_FALSE(ARR_colour_equal(&a, &fa));

  EXPECT_FALSE(ARR_colour_is_opaque(&with_alpha));
  ARR_ColourValue w16 = int_value(16, true, {65534, 1});
  EXPECT_FALSE(ARR_colour_is_opaque(&w16));
  ARR_ColourValue fo = float_value(true, {1.0f, 0.3f});
  EXPECT_TRUE(ARR_colour_is_opaque(&fo));
  EXPECT_TRUE(ARR_colour_is_opaque(&a));

  EXPECT_TRUE(ARR_colour_is_max(&gray));
  EXPECT_FALSE(ARR_colour_is_max(&a));
  EXPECT_FALSE(ARR_colour_is_max(&fo));
  ARR_ColourValue none = int_value(8, true, {3});
  EXPECT_TRUE(ARR_colour_is_max(&none));
  EXPECT_FALSE(ARR_colour_is_max_all(&none));
  ARR_ColourValue zero = int_value(8, true, {0, 0, 0});
  EXPECT_TRUE(ARR_colour_is_zero(&zero));
  EXPECT_TRUE(ARR_colour_is_transparent_zero(&zero));
  zero.cv_Values[0] = 1;
  EXPECT_FALSE(ARR_colour_is_transparent_zero(&zero));
  EXPECT_EQ(ARR_colour_used_size(&a), 8u + 2 * 3);
  EXPECT_EQ(ARR_colour_used_size(&fo), 8u + 4 * 2);
}

TEST(ArrColourValue, Arithmetic) {
  ARR_ColourValue a = int_value(8, true, {200, 100, 250});
  ARR_ColourValue b = int_value(8, true, {100, 51, 10});
  ARR_ColourValue c = int_value(8, true, {0, 0, 3});
  ARR_ColourValue out;
  ARR_colour_add(&a, &b, &out);
  EXPECT_EQ(out.cv_Values[0], 255);
  EXPECT_EQ(out.cv_Values[1], 151);
  EXPECT_EQ(out.cv_Values[2], 255);
  ARR_colour_average(&a, &b, nullptr, &out);
  EXPECT_EQ(out.cv_Values[1], 75);
  ARR_colour_average(&a, &b, &c, &out);
  EXPECT_EQ(out.cv_Values[2], 87);
  ARR_colour_blend(&a, &b, nullptr, 1.0f, 3.0f, 0.0f, &out);
  EXPECT_EQ(out.cv_Values[1], 63);  // (100 + 153) / 4 = 63.25
  ARR_colour_add(&a, &b, &a);       // output may be an input
  EXPECT_EQ(a.cv_Values[1], 151);
  EXPECT_EQ(ARR_colour_max_difference(&a, &b), 245);
  EXPECT_FLOAT_EQ(ARR_colour_max_difference_norm(&a, &b), 245.0f / 255.0f);
  ARR_ColourValue fx = float_value(false, {0.25f, 1.0f});
  ARR_ColourValue fy = float_value(false, {0.75f, 0.9f});
  EXPECT_EQ(ARR_colour_max_difference(&fx, &fy), 32767);
  ARR_ColourValue s = int_value(8, false, {100, 200});
  ARR_colour_scale(&s, 1.5f);
  EXPECT_EQ(s.cv_Values[1], 150);
  EXPECT_EQ(s.cv_Values[2], 300);  // no bound: low 16 bits
}

TEST(ArrColourValue, FloatArithmetic) {
  ARR_ColourValue a = float_value(true, {1.0f, 0.5f, 0.25f});
  ARR_ColourValue b = float_value(true, {0.5f, 0.75f, 1.0f});
  ARR_ColourValue c = float_value(true, {0.0f, 0.25f, 0.0f});
  ARR_ColourValue out;
  ARR_colour_add(&a, &b, &out);
  EXPECT_EQ(out.cv_FloatValues[2], 1.25f);  // float sums are not capped
  ARR_colour_average(&a, &b, nullptr, &out);
  EXPECT_EQ(out.cv_FloatValues[1], 0.625f);
  ARR_colour_average(&a, &b, &c, &out);
  EXPECT_EQ(out.cv_FloatValues[0], 0.5f);
  ARR_colour_blend(&a, &b, &c, 1.0f, 1.0f, 2.0f, &out);
  EXPECT_EQ(out.cv_FloatValues[1], 0.4375f);  // (0.5 + 0.75 + 0.5) / 4
  EXPECT_EQ(ARR_colour_max_difference_norm(&a, &b), 0.75f);
  ARR_colour_premultiply(&b);
  EXPECT_EQ(b.cv_FloatValues[1], 0.375f);
  ARR_colour_scale(&a, 2.0f);
  EXPECT_EQ(a.cv_FloatValues[0], 1.0f);  // alpha is not scaled
  EXPECT_EQ(a.cv_FloatValues[2], 0.5f);
  // Zero weights give no number; the integer result is defined all the same.
  ARR_ColourValue i = int_value(8, false, {9});
  ARR_colour_blend(&i, &i, nullptr, 0.0f, 0.0f, 0.0f, &out);
  EXPECT_EQ(out.cv_Values[1], 0);
}

TEST(ArrColourValue, PremultiplyAndUnpremultiply) {
  ARR_ColourValue c = int_value(8, true, {128, 255});
  ARR_colour_premultiply(&c);
  EXPECT_EQ(c.cv_Values[1], 128);
  c = int_value(8, true, {0, 9});
  ARR_colour_unpremultiply(&c);
  EXPECT_EQ(c.cv_Values[1], 9);  // alpha 0 leaves the value (the kernels give 255)
  for (uint32_t a : {1u, 2u, 3u, 255u, 4097u, 54431u, 65534u, 65535u}) {
    for (uint32_t v : {0u, 1u, a / 3, a - 1, a, a + 1, 65535u}) {
      if (v > 65535) continue;
      c = int_value(16, true, {uint16_t(a), uint16_t(v)});
      ARR_colour_unpremultiply(&c);
      EXPECT_EQ(c.cv_Values[1], v >= a ? 65535u : pixconv_unpremultiply16(v, a)) << v << "/" << a;
    }
  }
  c = int_value(16, true, {2, 1});
  ARR_colour_unpremultiply(&c);
  EXPECT_EQ(c.cv_Values[1], 32768);
  c = int_value(4, true, {8, 15});
  ARR_colour_premultiply(&c);
  EXPECT_EQ(c.cv_Values[1], 8);  // trunc(120 / 15 + 0.5)
  ARR_colour_unpremultiply(&c);
  EXPECT_EQ(c.cv_Values[1], 15);
  ARR_ColourValue f = float_value(true, {0.5f, 0.25f});
  ARR_colour_unpremultiply(&f);
  EXPECT_EQ(f.cv_FloatValues[1], 0.5f);
}

// Rounded composite of colour c over background bg with alpha a, in exact arithmetic.
int64_t exact_composite(int64_t c, int64_t bg, int64_t a, int64_t m) {
  const long double x = static_cast<long double>((c - bg) * a) / m;
  return static_cast<int64_t>(std::floor(x + 0.5L)) + bg;
}

TEST(ArrColourValue, CompositeIsRoundedAndDoesNotOverflow) {
  // The 16-bit case where a 32-bit numerator wraps.
  ARR_ColourValue c = int_value(16, true, {54431, 0});
  ARR_colour_composite(&c, 39658, 0);
  EXPECT_EQ(c.cv_Values[1], exact_composite(0, 39658, 54431, 65535));
  EXPECT_EQ(c.cv_Values[1], 6719);
  // Opaque keeps the colour, transparent gives the background, at every 8-bit pair.
  for (uint32_t v = 0; v < 256; ++v) {
    for (uint32_t bg = 0; bg < 256; ++bg) {
      ARR_ColourValue o = int_value(8, true, {255, uint16_t(v), uint16_t(v)});
      ARR_colour_composite(&o, bg, 255 - bg);
      ASSERT_EQ(o.cv_Values[1], v);
      ASSERT_EQ(o.cv_Values[2], v);
      ARR_ColourValue t = int_value(8, true, {0, uint16_t(v)});
      ARR_colour_composite(&t, bg, 0);
      ASSERT_EQ(t.cv_Values[1], bg);
    }
  }
  std::mt19937 rng(5);
  for (int i = 0; i < 20000; ++i) {
    const uint16_t a = uint16_t(rng()), v = uint16_t(rng()), bg = uint16_t(rng());
    ARR_ColourValue r = int_value(16, true, {a, v});
    ARR_colour_composite(&r, bg, 0);
    ASSERT_EQ(r.cv_Values[1], exact_composite(v, bg, a, 65535)) << v << " " << bg << " " << a;
    ARR_ColourValue m = int_value(16, true, {65535, v});
    ARR_colour_composite(&m, bg, 0);
    ASSERT_EQ(m.cv_Values[1], v);
  }
  // Uncomposite brings an opaque colour back as it was.
  ARR_ColourValue u = int_value(8, true, {255, 10, 240});
  ARR_colour_uncomposite(&u, 100, 100);
  EXPECT_EQ(u.cv_Values[1], 10);
  EXPECT_EQ(u.cv_Values[2], 240);
  u = int_value(8, true, {128, 200});
  ARR_colour_uncomposite(&u, 100, 0);  // t = 100 * 255 > 155 * 128: saturates
  EXPECT_EQ(u.cv_Values[1], 255);
}

TEST(ArrColourValue, Validity) {
  EXPECT_FALSE(ARR_colour_is_valid(nullptr));
  ARR_ColourValue c = int_value(8, false, {1, 2, 3});
  EXPECT_TRUE(ARR_colour_is_valid(&c));
  c = int_value(4, false, {16});
  EXPECT_FALSE(ARR_colour_is_valid(&c));
  c = int_value(8, false, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
  EXPECT_FALSE(ARR_colour_is_valid(&c));
  c = int_value(8, true, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
  EXPECT_TRUE(ARR_colour_is_valid(&c));
  ARR_ColourValue f = float_value(true, {1.5f, 0, 0, 0, 0});
  EXPECT_FALSE(ARR_colour_is_valid(&f));
  f = float_value(false, {0, 0, 0, 0, 0});
  EXPECT_FALSE(ARR_colour_is_valid(&f));
  c.cv_Bits = 20;
  EXPECT_FALSE(ARR_colour_is_valid(&c));
}

// One value through the single-value converters equals one pixel through the kernel.
TEST(ArrColourValue, ValueConversionMatchesTheKernels) {
  std::mt19937 rng(6);
  const int kCodes[] = {3, 4, 5};
  for (int sm = 0; sm < 6; ++sm) {
    for (int dm = 0; dm < 6; ++dm) {
      for (uint32_t flags = 0; flags < 16; ++flags) {
        const bool sa = flags & 8, sp = flags & 4, da = flags & 2, dp = flags & 1;
        for (int sc : kCodes) {
          for (int dc : kCodes) {
            ARR_BlackGeneration bg{};
            bg.bg_Fraction = 0.5f;
            ARR_PixelConverter conv;
            ASSERT_TRUE(ARR_pixel_converter_select(sm, sa, sp, sc, 1, dm, da, dp, dc, 1,
                                                   &bg.bg_Mode, &conv));
            const int ns = sm == 2 || sm == 5 ? 1 : (sm < 2 ? 3 : 4);
            ARR_ColourValue v;
            std::memset(&v, 0, sizeof v);
            v.cv_Bits = uint8_t(sc == 5 ? 32 : 8 << (sc - 3));
            v.cv_HasAlpha = sa;
            v.cv_NumChannels = uint16_t(ns + sa);
            uint8_t pixel[32] = {}, out[32] = {};
            const int bytes = sc == 5 ? 4 : (sc == 4 ? 2 : 1);
            for (int i = 0; i < ns + sa; ++i) {
              const int slot = i < ns ? 1 + i : 0;
              if (sc == 5) {
                const float f = float(rng() % 1000) / 999.0f;
                v.cv_FloatValues[slot] = f;
                std::memcpy(pixel + i * bytes, &f, 4);
              } else {
                const uint16_t x = uint16_t(rng() & (sc == 4 ? 0xFFFF : 0xFF));
                v.cv_Values[slot] = x;
                std::memcpy(pixel + i * bytes, &x, size_t(bytes));
              }
            }
            conv.convert_fn(pixel, out, 0, 0, 0, 0, sc, dc, conv.conversion, conv.alpha_mode, 0, 0,
                            conv.option, conv.gray_weights, 1, 1);
            ARR_ColourValue r;
            const bool use_float = sc == 5 || dc == 5;
            ASSERT_TRUE((use_float ? ARR_colour_convert_value_float : ARR_colour_convert_value_int)(
                &v, &r, sc, dc, conv.conversion, conv.alpha_mode, conv.option, conv.gray_weights));
            const int nd = dm == 2 || dm == 5 ? 1 : (dm < 2 ? 3 : 4);
            const int obytes = dc == 5 ? 4 : (dc == 4 ? 2 : 1);
            ASSERT_EQ(r.cv_NumChannels, nd + da);
            for (int i = 0; i < nd + da; ++i) {
              const int slot = i < nd ? 1 + i : 0;
              if (dc == 5) {
                float f;
                std::memcpy(&f, out + i * obytes, 4);
                ASSERT_EQ(r.cv_FloatValues[slot], f) << sm << dm << flags << sc << dc;
              } else {
                uint16_t x = 0;
                std::memcpy(&x, out + i * obytes, size_t(obytes));
                ASSERT_EQ(r.cv_Values[slot], x)
                    << sm << " " << dm << " " << flags << " " << sc << " " << dc;
              }
            }
          }
        }
      }
    }
  }
}

TEST(ArrColourValue, ValuesPastTheirDepthAreRefused) {
  struct Case {
    const char* name;
    ARR_ColourValue value;
    int32_t depth;  // code for the value conversion
  };
  const Case cases[] = {
      {"1-bit value 1000", int_value(1, false, {1000, 0, 0}), ARR_DEPTH_1},
      {"4-bit value 16", int_value(4, false, {16, 3, 3}), ARR_DEPTH_4},
      {"8-bit alpha 300", int_value(8, true, {300, 10, 20, 30}), ARR_DEPTH_8},
      {"8-bit value 256", int_value(8, false, {256, 1, 1}), ARR_DEPTH_8},
  };
  const uint32_t with_alpha = ARR_alpha_mode_of(true, false, true, false);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ARR_ColourValue src = k.value, out;
    std::memset(&out, 0x5A, sizeof out);
    const ARR_ColourValue out_before = out;
    const uint32_t f = k.value.cv_HasAlpha ? with_alpha : 0;
    EXPECT_FALSE(ARR_colour_convert_value_int(&src, &out, k.depth, ARR_DEPTH_8, 0, f, nullptr, nullptr));
    EXPECT_FALSE(ARR_colour_convert_value_float(&src, &out, k.depth, ARR_DEPTH_FLOAT, 0, f, nullptr, nullptr));
    EXPECT_EQ(0, std::memcmp(&out, &out_before, sizeof out));
    EXPECT_FALSE(ARR_colour_convert(&src, &out, ARR_CM_RGB, ARR_CM_GRAY, 0, 0, 1, 8, nullptr));
    EXPECT_FALSE(ARR_colour_convert(&src, nullptr, ARR_CM_RGB, ARR_CM_BGR, 0, 0, 0, 16, nullptr));
    EXPECT_EQ(0, std::memcmp(&src, &k.value, sizeof src));
  }
  // The largest values of each depth still convert.
  ARR_ColourValue top = int_value(8, true, {255, 255, 255, 255});
  EXPECT_TRUE(ARR_colour_convert_value_int(&top, nullptr, ARR_DEPTH_8, ARR_DEPTH_8, 0, with_alpha, nullptr, nullptr));
  ARR_ColourValue one = int_value(1, false, {1, 1, 1});
  EXPECT_TRUE(ARR_colour_convert(&one, nullptr, ARR_CM_RGB, ARR_CM_GRAY, 0, 0, 0, 8, nullptr));
}

TEST(ArrColourValue, ModelConversion) {
  // A 4-bit gray widens to 8 bits, converts, and narrows back to 4 bits.
  ARR_ColourValue g = int_value(4, false, {0xA});
  ARR_ColourValue out;
  ASSERT_TRUE(ARR_colour_convert(&g, &out, ARR_CM_GRAY, ARR_CM_RGB, 0, 0, 0, 4, nullptr));
  EXPECT_EQ(out.cv_Bits, 4);
  EXPECT_EQ(out.cv_NumChannels, 3);
  EXPECT_EQ(out.cv_Values[1], 0xA);
  EXPECT_EQ(out.cv_Values[3], 0xA);
  EXPECT_EQ(g.cv_Bits, 4);  // the source stays
  // In place, 8-bit B,G,R blue to 16-bit gray with alpha added.
  ARR_ColourValue b = int_value(8, false, {255, 0, 0});
  ASSERT_TRUE(ARR_colour_convert(&b, nullptr, ARR_CM_BGR, ARR_CM_GRAY, 0, 0, 1, 16, nullptr));
  EXPECT_EQ(b.cv_Bits, 16);
  EXPECT_EQ(b.cv_HasAlpha, 1);
  EXPECT_EQ(b.cv_NumChannels, 2);
  EXPECT_EQ(b.cv_Values[0], 65535);
  // Worked at 16 bits: the blue sample is 65535 before the weights.
  EXPECT_EQ(b.cv_Values[1], uint16_t(std::trunc(0.5 + double(65535.0f * 0.11f))));
  // Caller's weights.
  const float w[3] = {0.0f, 0.0f, 1.0f};
  ARR_ColourValue rgb = int_value(8, false, {10, 20, 30});
  ASSERT_TRUE(ARR_colour_convert_gray_weights(&rgb, &out, 0, 0, 0, 8, w));
  EXPECT_EQ(out.cv_Values[1], 30);
  // Refused: three channels to four without an option, a model out of range.
  ARR_ColourValue keep = rgb;
  EXPECT_FALSE(ARR_colour_convert(&rgb, nullptr, ARR_CM_RGB, ARR_CM_CMYK, 0, 0, 0, 8, nullptr));
  EXPECT_FALSE(ARR_colour_convert(&rgb, nullptr, 9, ARR_CM_RGB, 0, 0, 0, 8, nullptr));
  EXPECT_EQ(0, std::memcmp(&rgb, &keep, sizeof rgb));
}

}  // namespace
