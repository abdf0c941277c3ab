#include "ostra/arr/ar/arut/ar-fill.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Every element of the run equals the sample; the bytes around it are untouched.
void expect_run(const std::vector<unsigned char>& buf, size_t offset, const unsigned char* sample,
                size_t size, size_t count) {
  for (size_t i = 0; i < offset; ++i) EXPECT_EQ(buf[i], 0xEE);
  for (size_t k = 0; k < count; ++k)
    EXPECT_EQ(std::memcmp(buf.data() + offset + k * size, sample, size), 0) << size << " " << k;
  for (size_t i = offset + size * count; i < buf.size(); ++i) EXPECT_EQ(buf[i], 0xEE);
}

TEST(ArFill, EverySizeAndCountThroughTheTable) {
  const unsigned char sample[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  for (uint32_t size = 1; size <= 12; ++size) {
    for (uint32_t count : {0u, 1u, 2u, 3u, 5u, 8u, 33u}) {
      for (size_t offset : {0u, 1u, 3u}) {  // unaligned destinations too
        std::vector<unsigned char> buf(offset + size * count + 8, 0xEE);
        AR_fill(buf.data() + offset, sample + 1, size, count);  // unaligned sample
        expect_run(buf, offset, sample + 1, size, count);
      }
    }
  }
}

TEST(ArFill, TableEntries) {
  EXPECT_EQ(AR_FillBySize.afs_Any, &ar_fill_any);
  EXPECT_EQ(AR_FillBySize.afs_Sized[1], &ar_fill_1);
  EXPECT_EQ(AR_FillBySize.afs_Sized[2], &ar_fill_2);
  EXPECT_EQ(AR_FillBySize.afs_Sized[4], &ar_fill_4);
  EXPECT_EQ(AR_FillBySize.afs_Sized[8], &ar_fill_8);
  for (int empty : {0, 3, 5, 6, 7}) EXPECT_EQ(AR_FillBySize.afs_Sized[empty], nullptr);
  unsigned char buf[8];
  const uint32_t value = 0xA1B2C3D4;
  EXPECT_EQ(ar_fill_4(buf, &value, 2), value);
}

TEST(ArFill, GeneralFillFromASampleInsideTheDestination) {
  // A 3-byte sample that is the destination's own first element.
  std::vector<unsigned char> buf(15, 0);
  buf[0] = 'x';
  buf[1] = 'y';
  buf[2] = 'z';
  ar_fill_any(buf.data(), buf.data(), 3, 5);
  EXPECT_EQ(std::string(buf.begin(), buf.end()), "xyzxyzxyzxyzxyz");
  // Overlapping by one byte: the first copy must be a move.
  std::vector<unsigned char> shifted = {'a', 'b', 'c', 'd', 0, 0, 0, 0, 0};
  ar_fill_any(shifted.data() + 1, shifted.data(), 4, 2);
  EXPECT_EQ(std::string(shifted.begin(), shifted.end()), std::string("aabcdabcd"));
}

}  // namespace
