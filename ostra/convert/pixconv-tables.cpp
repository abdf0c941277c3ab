// The tables are computed at compile time from their rules.
#include "ostra/convert/pixconv-tables.h"

namespace {

// Builds the converters' lookup tables in constexpr functions, so the finished arrays are
// constants and nothing has to run before their first use. The make_ functions in the unnamed
// namespace each fill one array by looping over its indexes, and the definitions below give the
// results their public names. The static_asserts then check sample entries, stopping the build if
// a rule changes them.
constexpr uint32_t kMax8 = 255;
constexpr uint64_t kReciprocalNumerator = 65535ull << 32;

constexpr std::array<uint8_t, 65536> make_unpremultiply_u8() {
  std::array<uint8_t, 65536> t{};
  for (uint32_t a = 0; a < 256; ++a) {
    for (uint32_t c = 0; c < 256; ++c) {
      uint32_t v = kMax8;
      if (a != 0) {
        // Adding a / 2 rounds to nearest: c = 64, a = 128 gives (16320 + 64) / 128 = 128. A colour
        // above its alpha would pass 255, hence the cap.
        v = (c * kMax8 + a / 2) / a;
        if (v > kMax8) v = kMax8;
      }
      t[a * 256 + c] = static_cast<uint8_t>(v);
    }
  }
  return t;
}

// Adding a - 1 rounds up. The sum stays within 48 bits, so the part above the low 16 fits a
// uint32_t.
constexpr uint64_t reciprocal48(uint64_t a) { return (kReciprocalNumerator + a - 1) / a; }

constexpr std::array<uint32_t, 65536> make_hi32() {
  std::array<uint32_t, 65536> t{};
  // Starting at 1 avoids dividing by zero. pixconv_unpremultiply16 returns before the lookup when
  // a is 0.
  for (uint64_t a = 1; a < 65536; ++a) t[a] = static_cast<uint32_t>(reciprocal48(a) >> 16);
  return t;
}

constexpr std::array<uint16_t, 65536> make_lo16() {
  std::array<uint16_t, 65536> t{};
  for (uint64_t a = 1; a < 65536; ++a) t[a] = static_cast<uint16_t>(reciprocal48(a) & 0xFFFF);
  return t;
}

constexpr uint32_t code_bits(int code) { return 1u << code; }
constexpr uint32_t code_max(int code) { return (1u << code_bits(code)) - 1; }

constexpr PixconvMaskTable make_mask(bool clear) {
  PixconvMaskTable t{};
  for (int w = 0; w < kMaskWidths; ++w) {
    for (int p = 0; p < kBitPositions; ++p) {
      // Width 2 at position 3 gives 0x1F & ~0x07 = 0x18. The end is clamped to 8, so bits running
      // past the byte are dropped.
      const uint32_t m = (0xFFu >> p) & ~(0xFFu >> (p + w > 8 ? 8 : p + w)) & 0xFFu;
      t[w][p] = clear ? (0xFFu ^ m) : m;
    }
  }
  return t;
}

constexpr PixconvScaleTable make_scale() {
  PixconvScaleTable t{};
  for (int s = 0; s < kPackedDepthCodes; ++s) {
    for (int d = 0; d < kPackedScaleTargets; ++d) {
      for (uint32_t v = 0; v < kPackedValues; ++v) {
        uint32_t r = kUnusedTableEntry;
        if (v <= code_max(s)) {
          if (d >= s) {
            // The division is exact because the narrower maximum divides the wider one: 2-bit 2 to
            // 4 bits is 2 * 15 / 3 = 10.
            r = v * code_max(d) / code_max(s);
          } else {
            r = v >> (code_bits(s) - code_bits(d));
          }
        }
        t[s][d][v] = r;
      }
    }
  }
  return t;
}

constexpr PixconvAlphaTable make_alpha(bool premultiply) {
  PixconvAlphaTable t{};
  for (int s = 0; s < kPackedDepthCodes; ++s) {
    const uint32_t m = code_max(s);
    for (uint32_t a = 0; a < kPackedValues; ++a) {
      for (uint32_t c = 0; c < kPackedValues; ++c) {
        uint32_t r = kUnusedTableEntry;
        if (a <= m && c <= m) {
          if (premultiply) {
            r = (c * a + m / 2) / m;
          } else if (a == 0) {
            r = m;
          } else {
            // With m = 15, c = 3 and a = 5 give 47 / 5 = 9.
            r = (c * m + a / 2) / a;
            if (r > m) r = m;
          }
        }
        t[s][a][c] = r;
      }
    }
  }
  return t;
}

}  // namespace

// The header's extern declarations give these constexpr arrays external linkage; without them they
// would be local to this source.
constexpr std::array<uint8_t, 65536> unpremultiply_table_u8 = make_unpremultiply_u8();
constexpr std::array<uint32_t, 65536> reciprocal_table_hi32 = make_hi32();
constexpr std::array<uint16_t, 65536> reciprocal_table_lo16 = make_lo16();
constexpr PixconvMaskTable sample_mask_table = make_mask(false);
constexpr PixconvMaskTable sample_clear_mask_table = make_mask(true);
constexpr PixconvScaleTable depth_scale_table_packed = make_scale();
constexpr PixconvAlphaTable premultiply_table_packed = make_alpha(true);
constexpr PixconvAlphaTable unpremultiply_table_packed = make_alpha(false);

static_assert(reciprocal_table_hi32[1] == 0xFFFF0000u && reciprocal_table_lo16[1] == 0);
static_assert(reciprocal_table_hi32[2] == 0x7FFF8000u && reciprocal_table_lo16[2] == 0);
static_assert(reciprocal_table_hi32[3] == 0x55550000u && reciprocal_table_lo16[3] == 0);
// Of the reciprocals checked here, only this one has a remainder, so it tests the rounding up.
static_assert(reciprocal_table_hi32[65534] == 0x10001u && reciprocal_table_lo16[65534] == 3);
static_assert(reciprocal_table_hi32[65535] == 0x10000u && reciprocal_table_lo16[65535] == 0);
static_assert(depth_scale_table_packed[1][3][1] == 0x55 &&
              depth_scale_table_packed[2][4][0xA] == 0xAAAA);
