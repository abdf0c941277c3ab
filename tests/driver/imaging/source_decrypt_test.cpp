// Enciphered source rows against an encipherer written apart over OpenSSL's EVP calls.
#include "driver/imaging/source_decrypt.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "platform/registry/win_reg.h"
#include "platform/testing.h"
#include "tests/support/source_encipher.h"

namespace {

using namespace source_cipher;

// Deciphers rows that a separate encipherer produced and compares every byte, both inside the span
// that should change and around it. Output buffers are filled beforehand, mostly with 0xEE, so
// stray writes show. The tests go from raw rows and the bare keystream to whole surfaces with
// destination, source and clip rectangles, and end with the initial counter read from the
// registry. The reported system version is shared state that decides whether deciphering is
// allowed, so the fixture resets it around each test.
const Block kValueA = Bytes16({'r', 'a', 'r', 'i', 'v', 'a', '-', 's', 'o', 'u', 'r', 'c', 'e', 'k', 'e', 'y'});
// A zero byte sits in the middle with 0x55 after it, so both sides must treat the bytes behind a
// zero alike or the round trips fail.
const Block kValueB = Bytes16({0x11, 0x22, 0x33, 0x00, 0x55});
const Block kCounterA = Bytes16({0xf0, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa, 0xfb, 0xfc, 0xfd, 0xfe, 0xff});
// The low half one block from wrapping: the carry must reach the high half.
const Block kCounterB = Bytes16({0, 0, 0, 0, 0, 0, 0, 1, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff});

class SourceDecrypt : public ::testing::Test {
 protected:
  void SetUp() override { PlatformSetVersion(10, 0); }
  // Needed because some tests leave an older version set, which would reach tests outside this
  // fixture.
  void TearDown() override { PlatformSetVersion(10, 0); }
};

TEST_F(SourceDecrypt, OracleEnciphersFips197) {
  // The oracle's AES itself: FIPS 197 C.1.
  uint8_t key[16], plain[16], out[16];
  // Key bytes run from 0x00 to 0x0f and plain bytes from 0x00 to 0xff in steps of 0x11.
  for (int i = 0; i < 16; ++i) key[i] = static_cast<uint8_t>(i), plain[i] = static_cast<uint8_t>(i * 0x11);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  ASSERT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key, nullptr), 1);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  // One whole block with padding off comes out of this call complete, so no final call is needed.
  ASSERT_EQ(EVP_EncryptUpdate(ctx, out, &n, plain, 16), 1);
  EVP_CIPHER_CTX_free(ctx);
  const uint8_t kExpected[] = {0x69, 0xc4, 0xe0, 0xd8, 0x6a, 0x7b, 0x04, 0x30,
                               0xd8, 0xcd, 0xb7, 0x80, 0x70, 0xb4, 0xc5, 0x5a};
  EXPECT_EQ(std::memcmp(out, kExpected, 16), 0);
}

TEST_F(SourceDecrypt, RoundTripsTheEnciphersRows) {
  struct Case {
    int32_t step, offset, count, rows;
    Block value, counter;
  };
  const Case kCases[] = {
      {64, 0, 20, 3, kValueA, kCounterA},    // one block and a 4-byte tail
      {64, 37, 20, 2, kValueA, kCounterA},   // starts 5 bytes early at byte 32
      {64, 37, 3, 2, kValueA, kCounterA},    // no whole block: the zero keystream
      {48, 1, 30, 4, kValueB, kCounterB},    // tail of 12, carry into the high half
      {-96, 17, 70, 5, kValueA, kCounterB},  // bottom-up rows
      {96, 0, 96, 2, kValueB, kCounterA},    // whole rows
      {96, 50, 46, 3, kValueA, kCounterA},   // ends at the row's end
      {32, 4, 4, 7, kValueB, kCounterB},     // tail of 8
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "step " << c.step << " offset " << c.offset << " count " << c.count);
    const int32_t abs_step = c.step < 0 ? -c.step : c.step;
    const size_t bytes = static_cast<size_t>(abs_step) * c.rows;
    std::vector<uint8_t> plain(bytes), cipher, out(bytes, 0xEE);
    // Adjacent rows get different bytes (64 bytes on, the value has moved by 192), so rows mixed
    // up with their neighbours do not pass.
    for (size_t i = 0; i < bytes; ++i) plain[i] = static_cast<uint8_t>(i * 7 + 3);
    cipher = plain;
    // With a negative step the first row lies last in memory: five rows of 96 bytes start at byte
    // 384 and walk down to 0.
    const int64_t first = c.step < 0 ? static_cast<int64_t>(bytes) - abs_step : 0;
    Encipherer(c.value, c.counter).Rows(cipher.data() + first, c.step, c.offset, c.count, c.rows);
    ASSERT_EQ(SourceDecryptAesCtr(out.data() + first, cipher.data() + first, c.value.data(), c.counter.data(),
                                  c.step, c.offset, c.count, c.rows),
              1);
    // The span starts at the 16-byte boundary below the offset and its length is rounded up to 4.
    // Offset 37 with 20 bytes gives 32 to 60; with 3 bytes it gives 32 to 40.
    const int start = c.offset / 16 * 16, end = start + (c.count + c.offset - start + 3) / 4 * 4;
    for (int y = 0; y < c.rows; ++y) {
      const size_t row = static_cast<size_t>(y) * abs_step;
      for (int x = 0; x < abs_step; ++x) {
        // Bytes ahead of the offset but inside the span must be deciphered too; everything else in
        // the row keeps its fill.
        const uint8_t want = x >= start && x < end ? plain[row + x] : 0xEE;
        ASSERT_EQ(out[row + x], want) << "row " << y << " byte " << x;
      }
    }
  }
}

// Keystream bytes made visible: zero source rows decipher to the keystream itself.
std::vector<uint8_t> Keystream(const Block& value, const Block& counter, int offset, int count, int rows,
                               int step = 64) {
  // The output starts as zeros, so bytes outside the span read as 0 and not as keystream.
  std::vector<uint8_t> zeros(static_cast<size_t>(step) * rows), out(zeros.size());
  EXPECT_EQ(SourceDecryptAesCtr(out.data(), zeros.data(), value.data(), counter.data(), step, offset, count, rows), 1);
  return out;
}

TEST_F(SourceDecrypt, KeystreamLayout) {
  const Encipherer e(kValueA, kCounterA);
  // 20 bytes at offset 0: block 0, then its bytes 4-7 for the tail.
  std::vector<uint8_t> k = Keystream(kValueA, kCounterA, 0, 20, 2);
  const Block k0 = e.Keystream(0);
  EXPECT_EQ(std::memcmp(k.data(), k0.data(), 16), 0);
  EXPECT_EQ(std::memcmp(k.data() + 16, k0.data() + 4, 4), 0);
  // Every row restarts at the same counter.
  EXPECT_EQ(std::memcmp(k.data(), k.data() + 64, 20), 0);
  // Offset 37: the counter advances 2 blocks and the span starts at byte 32.
  k = Keystream(kValueA, kCounterA, 37, 20, 1);
  const Block k2 = e.Keystream(2);
  EXPECT_TRUE(e.ok);
  EXPECT_EQ(std::memcmp(k.data() + 32, k2.data(), 16), 0);
  // The 32 bytes ahead of the span must not have been written.
  for (int x = 0; x < 32; ++x) EXPECT_EQ(k[x], 0) << x;
  // A key value whose first byte is 0 hashes no data, whatever follows.
  EXPECT_EQ(Keystream(Bytes16({0, 1, 2, 3}), kCounterA, 0, 16, 1),
            Keystream(Bytes16({0, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9}), kCounterA, 0, 16, 1));
  // With a first byte other than 0 the later bytes do count: changing only the third gives another
  // keystream.
  EXPECT_NE(Keystream(Bytes16({1, 2, 3}), kCounterA, 0, 16, 1), Keystream(Bytes16({1, 2, 4}), kCounterA, 0, 16, 1));
}

TEST_F(SourceDecrypt, RefusesBadSpansPointersAndOldSystems) {
  std::vector<uint8_t> a(256), b(256);
  const uint8_t* v = kValueA.data();
  const uint8_t* c = kCounterA.data();
  struct Case {
    int32_t step, offset, count, rows;
    int want;
  };
  // The rounded span is what must fit the row: 22 bytes round to 24 and pass in a 24-byte row.
  // Negative arguments are refused, while a count or row number of 0 succeeds.
  const Case kCases[] = {
      {24, 0, 24, 2, 1}, {24, 0, 22, 2, 1},
      {22, 0, 21, 2, 0},   // rounded to 24 bytes, past a 22-byte row
      {-22, 16, 5, 2, 0},  // 16 + 8 bytes past a 22-byte row
      {24, -1, 4, 1, 0}, {24, 0, -4, 1, 0}, {24, 0, 4, -1, 0},
      {24, 0, 0, 3, 1}, {24, 0, 4, 0, 1},  // nothing to do
  };
  for (const Case& k : kCases) {
    // A negative step walks towards lower addresses, so these cases start in the middle of the
    // buffer to stay inside it.
    uint8_t* start = k.step < 0 ? b.data() + 128 : b.data();
    const uint8_t* from = k.step < 0 ? a.data() + 128 : a.data();
    EXPECT_EQ(SourceDecryptAesCtr(start, from, v, c, k.step, k.offset, k.count, k.rows), k.want)
        << k.step << " " << k.offset << " " << k.count << " " << k.rows;
  }
  EXPECT_EQ(SourceDecryptAesCtr(nullptr, a.data(), v, c, 24, 0, 4, 1), 0);
  EXPECT_EQ(SourceDecryptAesCtr(b.data(), nullptr, v, c, 24, 0, 4, 1), 0);
  EXPECT_EQ(SourceDecryptAesCtr(b.data(), a.data(), nullptr, c, 24, 0, 4, 1), 0);
  EXPECT_EQ(SourceDecryptAesCtr(b.data(), a.data(), v, nullptr, 24, 0, 4, 1), 0);
  struct Version {
    DWORD major, minor;
    int want;
  };
  // The change lies between 5.0, which is refused, and 5.1, which is accepted; the span used is
  // valid, so only the version decides.
  for (const Version& ver : {Version{4, 10, 0}, Version{5, 0, 0}, Version{5, 1, 1}, Version{5, 2, 1},
                             Version{6, 0, 1}}) {
    PlatformSetVersion(ver.major, ver.minor);
    EXPECT_EQ(SourceDecryptAesCtr(b.data(), a.data(), v, c, 24, 0, 16, 1), ver.want) << ver.major << "." << ver.minor;
  }
}

struct Surface {
  HBITMAP bitmap = nullptr;
  SURFOBJ* so = nullptr;
  // The flags choose the row order: BMF_TOPDOWN gives a positive lDelta and 0 a negative one.
  Surface(LONG cx, LONG cy, ULONG format, FLONG flags) {
    bitmap = EngCreateBitmap(SIZEL{cx, cy}, 0, format, flags, nullptr);
    so = bitmap != nullptr ? EngLockSurface(reinterpret_cast<HSURF>(bitmap)) : nullptr;
  }
  ~Surface() {
    // The lock is given back before the bitmap it refers to is deleted.
    if (so != nullptr) EngUnlockSurface(so);
    if (bitmap != nullptr) EngDeleteSurface(reinterpret_cast<HSURF>(bitmap));
  }
  // Row 0 is the top row in either order, since pvScan0 points at it and lDelta carries the sign.
  uint8_t* Row(LONG y) const { return static_cast<uint8_t*>(so->pvScan0) + static_cast<int64_t>(y) * so->lDelta; }
};

TEST_F(SourceDecrypt, RowsDecipherTheDrawnPartClampedToSourceAndSurface) {
  struct Case {
    RECTL dest, source, clip;
    LONG x0, y0, x1, y1;  // the deciphered pixels, worked out by hand
    FLONG flags;
  };
  // The clip is mapped into the source and widened by 8 pixels a side: 110 to 120 becomes 10 to
  // 20, then 2 to 28. The halved case maps 9 to 12 onto 18 to 24, then 10 to 32. Swapped
  // destination corners give the same area as ordered ones, so the mapping is not mirrored.
  const Case kCases[] = {
      {{100, 100, 137, 130}, {0, 0, 37, 30}, {110, 110, 120, 115}, 2, 2, 28, 23, BMF_TOPDOWN},
      {{137, 130, 100, 100}, {0, 0, 37, 30}, {110, 110, 120, 115}, 2, 2, 28, 23, 0},  // flipped, bottom-up
      // The margin stops at the source rectangle's left and top, not only at zero.
      {{0, 0, 20, 20}, {10, 5, 30, 25}, {0, 0, 20, 20}, 10, 5, 30, 25, BMF_TOPDOWN},
      // A source rectangle past the surface stops at the surface.
      {{0, 0, 30, 20}, {20, 20, 50, 40}, {0, 0, 30, 20}, 20, 20, 37, 30, 0},
      // Halved: the clip maps to twice its size.
      {{0, 0, 18, 15}, {0, 0, 36, 30}, {9, 5, 12, 10}, 10, 2, 32, 28, BMF_TOPDOWN},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "source " << c.source.left << "," << c.source.top);
    Surface source(37, 30, BMF_24BPP, c.flags), copy(37, 30, BMF_24BPP, c.flags);
    ASSERT_NE(source.so, nullptr);
    const LONG row_bytes = 37 * 3;
    for (LONG y = 0; y < 30; ++y) {
      for (LONG x = 0; x < row_bytes; ++x) source.Row(y)[x] = static_cast<uint8_t>(x * 5 + y * 11);
      std::memset(copy.Row(y), 0xEE, row_bytes);
    }
    std::vector<uint8_t> plain(static_cast<size_t>(30) * row_bytes);
    // Kept before the next step enciphers the source in place.
    for (LONG y = 0; y < 30; ++y) std::memcpy(plain.data() + y * row_bytes, source.Row(y), row_bytes);
    // Only the expected area is enciphered, with columns turned into bytes at 3 per pixel; an area
    // worked out differently would give wrong bytes or disturb the fill.
    Encipherer(kValueA, kCounterA).Rows(source.Row(c.y0), source.so->lDelta, c.x0 * 3, (c.x1 - c.x0) * 3, c.y1 - c.y0);
    ASSERT_TRUE(SourceDecryptRows(copy.so, source.so, kValueA.data(), kCounterA.data(), &c.dest, &c.source, &c.clip));
    // The same rounding as for raw rows, in bytes: columns 2 to 28 are bytes 6 to 84, so the span
    // runs from 0 to 84.
    const LONG start = c.x0 * 3 / 16 * 16, end = start + ((c.x1 - c.x0) * 3 + c.x0 * 3 - start + 3) / 4 * 4;
    for (LONG y = 0; y < 30; ++y) {
      for (LONG x = 0; x < row_bytes; ++x) {
        const bool inside = y >= c.y0 && y < c.y1 && x >= start && x < end;
        // Rounding may write these bytes although they belong to pixels outside the expected area,
        // so neither the plain value nor the fill is demanded of them.
        if (inside && (x < c.x0 * 3 || x >= c.x1 * 3)) continue;  // margin bytes of the span
        ASSERT_EQ(copy.Row(y)[x], inside ? plain[y * row_bytes + x] : 0xEE) << "row " << y << " byte " << x;
      }
    }
  }
}

TEST_F(SourceDecrypt, RowsRefuseWhatTheyCannotDecipher) {
  // Surfaces made with flags 0 are bottom-up; the one named other is top-down, so its lDelta has
  // the opposite sign.
  Surface s24(16, 8, BMF_24BPP, 0), c24(16, 8, BMF_24BPP, 0), s8(16, 8, BMF_8BPP, 0), c8(16, 8, BMF_8BPP, 0),
      other(16, 8, BMF_24BPP, BMF_TOPDOWN), s32(16, 8, BMF_32BPP, 0), c32(16, 8, BMF_32BPP, 0);
  const RECTL r = {0, 0, 16, 8}, empty = {5, 0, 5, 8};
  const uint8_t* v = kValueA.data();
  const uint8_t* k = kCounterA.data();
  // The 24 and 32 bit pairs are accepted first, which shows that the arguments shared by the
  // refusals below are good.
  EXPECT_TRUE(SourceDecryptRows(c24.so, s24.so, v, k, &r, &r, &r));
  EXPECT_TRUE(SourceDecryptRows(c32.so, s32.so, v, k, &r, &r, &r));
  EXPECT_FALSE(SourceDecryptRows(c8.so, s8.so, v, k, &r, &r, &r));
  EXPECT_FALSE(SourceDecryptRows(other.so, s24.so, v, k, &r, &r, &r));  // opposite line step
  EXPECT_FALSE(SourceDecryptRows(nullptr, s24.so, v, k, &r, &r, &r));
  EXPECT_FALSE(SourceDecryptRows(c24.so, nullptr, v, k, &r, &r, &r));
  EXPECT_FALSE(SourceDecryptRows(c24.so, s24.so, nullptr, k, &r, &r, &r));
  EXPECT_FALSE(SourceDecryptRows(c24.so, s24.so, v, nullptr, &r, &r, &r));
  // A destination without width or height draws nothing: nothing to decipher, success.
  std::memset(c24.Row(7), 0xEE, 48);
  EXPECT_TRUE(SourceDecryptRows(c24.so, s24.so, v, k, &empty, &r, &r));
  EXPECT_EQ(c24.Row(7)[0], 0xEE);
  // The version limit must also come through the surface call, here as FALSE.
  PlatformSetVersion(5, 0);
  EXPECT_FALSE(SourceDecryptRows(c24.so, s24.so, v, k, &r, &r, &r));
}

TEST_F(SourceDecrypt, InitialCounterIsTheInstallersSetting) {
  const WCHAR* kDriver = u"Counter Test Driver";
  uint8_t counter[16];
  // A known fill, so that the check after the failed reads can tell whether they left the caller's
  // buffer alone.
  std::memset(counter, 0xAB, sizeof counter);
  // Must come before the key is created: this is the case with no setting at all.
  EXPECT_FALSE(SourceReadInitialCounter(kDriver, counter));
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Mirel\\Dozor\\PrinterDriverInstaller\\Counter Test Driver",
                            0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            0);
  // One byte short of a counter, though of the right type.
  ASSERT_EQ(RegSetValueExW(key, u"SourceCounter", 0, REG_BINARY, kCounterA.data(), 15), 0);
  EXPECT_FALSE(SourceReadInitialCounter(kDriver, counter));  // short
  // Now the length is right and only the type is wrong, so the two conditions are tested apart.
  ASSERT_EQ(RegSetValueExW(key, u"SourceCounter", 0, REG_DWORD, kCounterA.data(), 16), 0);
  EXPECT_FALSE(SourceReadInitialCounter(kDriver, counter));  // wrong type
  EXPECT_EQ(counter[0], 0xAB);
  // Replaces the value under the same name; with type and length both right, all 16 bytes must
  // arrive unchanged.
  ASSERT_EQ(RegSetValueExW(key, u"SourceCounter", 0, REG_BINARY, kCounterA.data(), 16), 0);
  EXPECT_TRUE(SourceReadInitialCounter(kDriver, counter));
  EXPECT_EQ(std::memcmp(counter, kCounterA.data(), 16), 0);
  RegCloseKey(key);
}

}  // namespace
