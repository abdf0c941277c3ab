// Every kernel the selection can reach, interleaved and channel-list, against
// the independent model; and hand-computed values.
#include "pixconv_reference.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ostra/convert/pixconv-kernels.h"
#include "ostra/convert/pixconv.h"

namespace {

struct AlphaFlags {
  bool sa, sp, da, dp;
};
// One flag set for each alpha mode 0..7.
constexpr AlphaFlags kAlphaByMode[8] = {
    {false, false, false, false}, {false, false, true, false}, {true, false, false, false},
    {true, false, true, false},   {true, false, false, true},  {true, false, true, true},
    {true, true, false, false},   {true, true, true, false},
};

float under_half(float k) { return k * 0.75f; }
float black_square(float k) { return k * k; }

struct BlackTables {
  std::vector<uint8_t> bytes = std::vector<uint8_t>(512);
  std::vector<uint16_t> words = std::vector<uint16_t>(131072);
  explicit BlackTables(std::mt19937& rng) {
    for (auto& b : bytes) b = static_cast<uint8_t>(rng());
    for (auto& w : words) w = static_cast<uint16_t>(rng());
  }
};

ARR_BlackGeneration make_option(uint32_t mode, const BlackTables& t) {
  ARR_BlackGeneration bg{};
  bg.bg_Mode = mode;
  switch (mode) {
    case 1: bg.bg_ByteTable = t.bytes.data(); break;
    case 2: bg.bg_WordTable = t.words.data(); break;
    case 3:
      bg.bg_Undercolour = under_half;
      bg.bg_Black = black_square;
      break;
    default: bg.bg_Fraction = 0.25f; break;
  }
  return bg;
}

ref::Black model_option(uint32_t mode, const BlackTables& t) {
  ref::Black b;
  b.mode = mode;
  b.fraction = 0.25f;
  b.bytes = t.bytes.data();
  b.words = t.words.data();
  b.under = under_half;
  b.black = black_square;
  return b;
}

// A rectangle of pixels of one format inside a padded buffer.
struct Side {
  ref::Format f;
  int n;  // samples a pixel
  int sample_bits;
  int64_t pixel_bits;
  int32_t bit;
  int32_t stride;
  std::vector<uint8_t> buf;
  int64_t pos(uint32_t x, int i) const {
    return bit + int64_t(x) * pixel_bits + int64_t(i) * sample_bits;
  }
};

Side make_side(const ref::Format& f, uint32_t width, uint32_t height, std::mt19937& rng) {
  Side s;
  s.f = f;
  const int model = f.model == 6 ? 2 : f.model;
  s.n = ref::channels_of(model) + ((f.alpha && f.model != 6) ? 1 : 0);
  s.sample_bits = ref::bits_of(f.code);
  s.pixel_bits = int64_t(s.n) * s.sample_bits;
  s.bit = ref::packed(f.code) ? int32_t((rng() % (8 / s.sample_bits)) * s.sample_bits) : 0;
  s.stride = int32_t((s.bit + width * s.pixel_bits + 7) / 8 + rng() % 3);
  s.buf.resize(size_t(s.stride) * height + 8);
  for (auto& b : s.buf) b = static_cast<uint8_t>(rng());
  return s;
}

void fill_floats(Side& s, uint32_t width, uint32_t height, std::mt19937& rng) {
  std::uniform_real_distribution<float> dist(-0.25f, 1.25f);
  for (uint32_t r = 0; r < height; ++r)
    for (uint32_t x = 0; x < width; ++x)
      for (int i = 0; i < s.n; ++i)
        ref::write_sample(s.buf.data() + size_t(r) * s.stride, s.pos(x, i), 5, false,
                          ref::float_bits(dist(rng)));
}

// The model applied to the whole rectangle of src, written over a copy of dst.
std::vector<uint8_t> model_rect(const Side& src, const Side& dst, uint32_t width, uint32_t height,
                                const ref::Black& bg, const float* w) {
  std::vector<uint8_t> out = dst.buf;
  for (uint32_t r = 0; r < height; ++r) {
    const uint8_t* srow = src.buf.data() + size_t(r) * src.stride;
    uint8_t* drow = out.data() + size_t(r) * dst.stride;
    for (uint32_t x = 0; x < width; ++x) {
      std::vector<uint32_t> in;
      for (int i = 0; i < src.n; ++i)
        in.push_back(ref::read_sample(srow, src.pos(x, i), src.f.code, src.f.swap));
      const std::vector<uint32_t> o = ref::convert_pixel(src.f, dst.f, in, bg, w);
      for (int i = 0; i < dst.n; ++i)
        ref::write_sample(drow, dst.pos(x, i), dst.f.code, dst.f.swap, o[size_t(i)]);
    }
  }
  return out;
}

struct Lists {
  std::vector<const uint8_t*> src;
  std::vector<uint8_t*> dst;
  std::vector<int32_t> src_bits, dst_bits;
};

// Channel lists that address the interleaved buffers.
Lists interleaved_lists(const Side& s, Side& d) {
  Lists l;
  for (int i = 0; i < s.n; ++i) {
    const int64_t p = s.pos(0, i);
    l.src.push_back(s.buf.data() + p / 8);
    l.src_bits.push_back(int32_t(p % 8));
  }
  for (int i = 0; i < d.n; ++i) {
    const int64_t p = d.pos(0, i);
    l.dst.push_back(d.buf.data() + p / 8);
    l.dst_bits.push_back(int32_t(p % 8));
  }
  return l;
}

std::string describe(const ref::Format& s, const ref::Format& d, uint32_t f) {
  char b[160];
  std::snprintf(b, sizeof b, "models %d->%d codes %d->%d swaps %d,%d F %u alpha %d%d%d%d", s.model,
                d.model, s.code, d.code, s.swap, d.swap, f, s.alpha, s.premultiplied, d.alpha,
                d.premultiplied);
  return b;
}

TEST(PixconvReference, EveryReachableSlotAgreesWithTheModel) {
  std::mt19937 rng(20261227);
  const BlackTables tables(rng);
  constexpr uint32_t kWidth = 5, kHeight = 2;
  int failures = 0;
  int runs = 0;
  for (int sm = 0; sm <= 6 && failures < 8; ++sm) {
    for (int dm = 0; dm <= 6; ++dm) {
      if ((sm == 6) != (dm == 6)) continue;
      const bool generation = ref::channels_of(sm) == 3 && ref::channels_of(dm) == 4 && sm < 6;
      for (uint32_t mode = 0; mode < (generation ? 4u : 1u); ++mode) {
        for (uint32_t f = 0; f < 8; ++f) {
          AlphaFlags a = kAlphaByMode[f];
          if (sm == 6) a = {true, (f & 1) != 0, true, (f & 2) != 0};
          if (sm == 6 && f >= 4) continue;
          for (int sc = 0; sc < 6; ++sc) {
            for (int dc = 0; dc < 6; ++dc) {
              for (int swaps = 0; swaps < 4; ++swaps) {
                const bool ss = swaps & 1, ds = (swaps & 2) != 0;
                // Swap flags only change 16-bit sides; other sides take one at random.
                if ((ss && sc != 4 && (rng() & 1)) || (ds && dc != 4 && (rng() & 1))) continue;
                const ref::Format sf{sm, a.sa, a.sp, sc, ss};
                const ref::Format df{dm, a.da, a.dp, dc, ds};
                const ARR_BlackGeneration option = make_option(mode, tables);
                ARR_PixelConverter conv;
                ASSERT_TRUE(ARR_pixel_converter_select(
                    sm, a.sa, a.sp, sc, ss ? 0 : 1, dm, a.da, a.dp, dc, ds ? 0 : 1,
                    reinterpret_cast<const uint32_t*>(&option), &conv))
                    << describe(sf, df, f);
                ASSERT_TRUE(ARR_pixel_converter_is_valid(&conv));
                Side src = make_side(sf, kWidth, kHeight, rng);
                if (sc == 5) fill_floats(src, kWidth, kHeight, rng);
                Side dst = make_side(df, kWidth, kHeight, rng);
                const std::vector<uint8_t> want = model_rect(
                    src, dst, kWidth, kHeight, model_option(mode, tables), conv.gray_weights);
                Side dst2 = dst;
                conv.convert_fn(src.buf.data(), dst.buf.data(), src.stride, dst.stride, src.bit,
                                dst.bit, int32_t(conv.src_depth), int32_t(conv.dst_depth),
                                conv.conversion, conv.alpha_mode, conv.src_swap, conv.dst_swap,
                                conv.option, conv.gray_weights, kWidth, kHeight);
                Lists l = interleaved_lists(src, dst2);
                conv.convert_chmap_fn(l.src.data(), l.dst.data(), src.stride, dst2.stride,
                                      l.src_bits.data(), l.dst_bits.data(), int32_t(src.pixel_bits),
                                      int32_t(dst2.pixel_bits), int32_t(conv.src_depth),
                                      int32_t(conv.dst_depth), conv.conversion, conv.alpha_mode,
                                      conv.src_swap, conv.dst_swap, conv.option, conv.gray_weights,
                                      kWidth, kHeight);
                ++runs;
                if (dst.buf != want) {
                  ADD_FAILURE() << "interleaved " << describe(sf, df, f) << " D " << conv.conversion
                                << " mode " << mode;
                  ++failures;
                }
                if (dst2.buf != want) {
                  ADD_FAILURE() << "channel list " << describe(sf, df, f) << " D "
                                << conv.conversion << " mode " << mode;
                  ++failures;
                }
              }
            }
          }
        }
      }
    }
  }
  EXPECT_GT(runs, 10000);
}

// ---- hand-computed values ----

std::vector<uint8_t> f32(std::initializer_list<float> v) {
  std::vector<uint8_t> b;
  for (float x : v) {
    uint8_t t[4];
    std::memcpy(t, &x, 4);
    b.insert(b.end(), t, t + 4);
  }
  return b;
}

struct Known {
  const char* what;
  int sm, sc, sorder;
  bool sa, sp;
  int dm, dc, dorder;
  bool da, dp;
  uint32_t width;
  int32_t src_bit;
  std::vector<uint8_t> in, want;
};

TEST(PixconvReference, HandComputedValues) {
  // clang-format off
  const std::vector<Known> cases = {
      {"white RGB to gray", 0, 3, 1, false, false, 2, 3, 1, false, false, 1, 0, {255, 255, 255}, {255}},
      {"BGR blue to gray", 1, 3, 1, false, false, 2, 3, 1, false, false, 1, 0, {0, 0, 255}, {77}},
      {"RGB blue to gray", 0, 3, 1, false, false, 2, 3, 1, false, false, 1, 0, {0, 0, 255}, {28}},
      {"8 to 16 bits", 2, 3, 1, false, false, 2, 4, 1, false, false, 2, 0, {0x80, 0xFF}, {0x80, 0x80, 0xFF, 0xFF}},
      {"16 to 8 keeps the high byte", 2, 4, 1, false, false, 2, 3, 1, false, false, 1, 0, {0x12, 0x34}, {0x34}},
      {"16 to 8 swapped", 2, 4, 0, false, false, 2, 3, 1, false, false, 1, 0, {0x12, 0x34}, {0x12}},
      {"swapped 16 to swapped 16", 2, 4, 0, false, false, 2, 4, 0, false, false, 1, 0, {0x12, 0x34}, {0x12, 0x34}},
      {"unpremultiply alpha 0", 2, 3, 1, true, true, 2, 3, 1, false, false, 2, 0, {0, 0, 7, 0}, {255, 255}},
      {"unpremultiply 16-bit 1/2", 2, 4, 1, true, true, 2, 4, 1, true, false, 1, 0, {1, 0, 2, 0}, {0x00, 0x80, 2, 0}},
      {"premultiply 8-bit", 2, 3, 1, true, false, 2, 3, 1, false, true, 3, 0, {255, 128, 1, 127, 1, 128}, {128, 0, 1}},
      {"alpha added at a packed side", 2, 3, 1, false, false, 2, 2, 1, true, false, 1, 0, {0x00}, {0x0F}},
      {"float to 8 bits", 2, 5, 1, false, false, 2, 3, 1, false, false, 7, 0,
       f32({1.0f, 0.999f, 0.5f, 0.004f, 1.5f, -0.2f, std::nanf("")}), {255, 255, 127, 1, 255, 0, 0}},
      {"float CMYK to 8-bit RGB", 3, 5, 1, false, false, 0, 3, 1, false, false, 1, 0, f32({0.6f, 0.6f, 0.6f, 0.6f}), {0, 0, 0}},
      {"1-bit gray to RGBA", 2, 0, 1, false, false, 0, 3, 1, true, false, 2, 0, {0x80},
       {255, 255, 255, 255, 0, 0, 0, 255}},
      {"2-bit gray row", 2, 1, 1, false, false, 2, 3, 1, false, false, 4, 0, {0x1B}, {0, 85, 170, 255}},
      {"2-bit gray from bit 4", 2, 1, 1, false, false, 2, 3, 1, false, false, 2, 4, {0x1B}, {170, 255}},
      {"unpremultiply float by the smallest alpha above 1e-30", 2, 5, 1, true, true, 2, 5, 1, false, false, 1, 0,
       f32({1e-31f, 1e-30f}), f32({1e-31f / 1e-30f})},
      {"CMYK to K clamps", 3, 3, 1, false, false, 5, 3, 1, false, false, 1, 0, {255, 255, 255, 255}, {255}},
      {"16-bit CMYK to gray", 3, 4, 1, false, false, 2, 4, 1, false, false, 1, 0,
       {255, 255, 255, 255, 255, 255, 255, 255}, {0, 0}},
      {"CMYK to YMCK", 3, 3, 1, false, false, 4, 3, 1, false, false, 1, 0, {1, 2, 3, 4}, {3, 2, 1, 4}},
      {"CMYK to gray", 3, 3, 1, false, false, 2, 3, 1, false, false, 8, 0,
       {255, 0, 0, 0, 0, 255, 0, 0, 0, 0, 255, 0, 255, 255, 255, 0, 100, 100, 100, 100,
        10, 20, 30, 40, 5, 0, 0, 0, 0, 0, 0, 0},
       {178, 105, 227, 0, 55, 197, 253, 255}},
      {"gray to three and four channels", 2, 3, 1, false, false, 0, 3, 1, false, false, 1, 0, {128}, {128, 128, 128}},
      {"gray to CMYK", 2, 3, 1, false, false, 3, 3, 1, false, false, 1, 0, {128}, {0, 0, 0, 127}},
      {"byte to word, native", 2, 3, 1, false, false, 2, 4, 1, false, false, 1, 0, {0x12}, {0x12, 0x12}},
      {"byte to word, swapped", 2, 3, 1, false, false, 2, 4, 0, false, false, 1, 0, {0x12}, {0x12, 0x12}},
      {"word gray as K", 2, 4, 1, false, false, 3, 3, 1, false, false, 1, 0, {0x34, 0x12}, {0, 0, 0, 0xED}},
  };  // clang-format on

  for (const Known& k : cases) {
    ARR_PixelConverter conv;
    ASSERT_TRUE(ARR_pixel_converter_select(k.sm, k.sa, k.sp, k.sc, k.sorder, k.dm, k.da, k.dp, k.dc,
                                           k.dorder, nullptr, &conv))
        << k.what;
    std::vector<uint8_t> out(k.want.size() + 4, 0);
    conv.convert_fn(k.in.data(), out.data(), 0, 0, k.src_bit, 0, int32_t(conv.src_depth),
                    int32_t(conv.dst_depth), conv.conversion, conv.alpha_mode, conv.src_swap,
                    conv.dst_swap, conv.option, conv.gray_weights, k.width, 1);
    out.resize(k.want.size());
    EXPECT_EQ(out, k.want) << k.what;
  }
}

TEST(PixconvReference, PackedDestinationKeepsForeignBits) {
  // 8-bit gray 0xFF, 0x00 into 2-bit samples starting at bit 2: bits 0-1 and 6-7 stay.
  ARR_PixelConverter conv;
  ASSERT_TRUE(ARR_pixel_converter_select(2, 0, 0, 3, 1, 2, 0, 0, 1, 1, nullptr, &conv));
  const uint8_t in[2] = {0xFF, 0x00};
  uint8_t out[1] = {0xA5};  // 10 10 01 01
  conv.convert_fn(in, out, 0, 0, 0, 2, 3, 1, conv.conversion, 0, 0, 0, nullptr, conv.gray_weights,
                  2, 1);
  EXPECT_EQ(out[0], 0xB1);  // 10 11 00 01
}

TEST(PixconvReference, InPlaceMatchesSeparateBuffers) {
  // RGB to RGBA grows (backwards walk), RGBA to RGB shrinks (forwards), equal strides.
  std::mt19937 rng(7);
  for (const bool grow : {true, false}) {
    const uint32_t w = 63, h = 3;
    const int32_t stride = 4 * w;
    std::vector<uint8_t> buf(size_t(stride) * h);
    for (auto& b : buf) b = static_cast<uint8_t>(rng());
    ARR_PixelConverter conv;
    ASSERT_TRUE(ARR_pixel_converter_select(0, !grow, 0, 3, 1, 0, grow, 0, 3, 1, nullptr, &conv));
    std::vector<uint8_t> sep(buf.size());
    conv.convert_fn(buf.data(), sep.data(), stride, stride, 0, 0, 3, 3, conv.conversion,
                    conv.alpha_mode, 0, 0, nullptr, conv.gray_weights, w, h);
    conv.convert_fn(buf.data(), nullptr, stride, stride, 0, 0, 3, 3, conv.conversion,
                    conv.alpha_mode, 0, 0, nullptr, conv.gray_weights, w, h);
    const size_t row = (grow ? 4 : 3) * w;
    for (uint32_t r = 0; r < h; ++r)
      EXPECT_EQ(0, std::memcmp(buf.data() + r * stride, sep.data() + r * stride, row)) << grow;
  }
}

}  // namespace
