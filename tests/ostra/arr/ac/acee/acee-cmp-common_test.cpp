// The edge codec's bit layer: accumulator, step and run codes, widths, the bit cache
// and the active list.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "tests/ostra/arr/ac/acee/acee-bits-fixture.h"

namespace {

using acee_test::BitJob;

// The bits a sequence of steps leaves in the stream, in stream order.
std::string stream_bits(uint8_t x, uint16_t width, const std::vector<std::pair<int16_t, uint16_t>>& steps,
                        uint32_t* total) {
  BitJob b(x, width);
  for (const auto& [step, col] : steps) EXPECT_TRUE(acee_put_x_step(&b.acc, b.w, &b.job, step, col));
  *total = b.written_bits() + b.acc.aba_Count;
  b.to_reading();
  std::string out;
  for (uint32_t i = 0; i < *total; ++i) out += ASBD_read_bits(b.r, 0, 1) ? '1' : '0';
  return out;
}

TEST(AceeBits, StepCodesInStreamOrder) {
  struct Case {
    int16_t step;
    uint16_t column;
    uint8_t x;
    const char* bits;
  };
  const Case cases[] = {
      {0, 5, 8, "0"},         {1, 6, 8, "100"},      {2, 7, 8, "1100"},          {3, 8, 8, "11100"},
      {-1, 4, 8, "101"},      {-2, 3, 8, "1101"},    {-3, 7, 8, "11101"},        // 10 -> 7
      {4, 9, 8, "111110010000"},                                                 // 5 -> 9: escape, 9 in 8 bits
      {-40, 22, 6, "1111011010"},                                                // 6 column bits
  };
  for (const Case& c : cases) {
    uint32_t n = 0;
    EXPECT_EQ(stream_bits(c.x, c.x == 8 ? 256 : 64, {{c.step, c.column}}, &n), c.bits) << c.step;
  }
  // Fields follow each other without gaps: +1, 0, -3.
  uint32_t n = 0;
  EXPECT_EQ(stream_bits(8, 256, {{1, 1}, {0, 1}, {-3, 0}}, &n), "100011101");
  EXPECT_EQ(n, 9u);
}

TEST(AceeBits, AccumulatorEmitsWholeWords) {
  BitJob b(8, 256);
  for (int i = 0; i < 31; ++i) ASSERT_TRUE(acee_acc_put(&b.acc, b.w, 1, 1));
  EXPECT_EQ(b.written_bits(), 0u);  // nothing reaches the writer before 32 bits
  EXPECT_EQ(b.acc.aba_Count, 31);
  ASSERT_TRUE(acee_acc_put(&b.acc, b.w, 0b110, 3));
  EXPECT_EQ(b.written_bits(), 32u);  // one 32-bit write
  EXPECT_EQ(b.acc.aba_Count, 2);
  EXPECT_EQ(b.acc.aba_Value, 0b11u);
  // A value wider than its field is masked.
  ASSERT_TRUE(acee_acc_put(&b.acc, b.w, 0xFFFF, 2));
  EXPECT_EQ(b.acc.aba_Value, 0b1111u);
  b.to_reading();
  uint32_t v = 0;
  ASSERT_TRUE(acee_cache_read(&b.cache, 32, &v));  // a full word from an empty cache
  EXPECT_EQ(v, 0x7FFFFFFFu);
  ASSERT_TRUE(acee_cache_read(&b.cache, 4, &v));
  EXPECT_EQ(v, 0b1111u);
}

TEST(AceeBits, ReaderWrapsAtEightColumnBitsAndRefusesColumnsOutsideTheTile) {
  struct Case {
    uint8_t x;
    uint16_t width, previous;
    int16_t step;
    uint16_t escape_column;
    bool ok;
    uint16_t column;
  };
  const Case cases[] = {
      {8, 256, 255, 2, 0, true, 1},     // 255 + 2 keeps to 8 bits
      {8, 256, 1, -3, 0, true, 254},
      {6, 64, 0, -1, 0, false, 0},      // damaged: column -1
      {6, 64, 63, 1, 0, false, 0},      // damaged: column 64
      {6, 64, 62, 1, 0, true, 63},
      {8, 200, 199, 1, 0, false, 0},    // beyond a narrower tile
      {8, 200, 10, 99, 230, false, 0},  // escape beyond the tile
      {8, 200, 10, 99, 199, true, 199},
  };
  for (const Case& c : cases) {
    BitJob b(c.x, c.width);
    ASSERT_TRUE(acee_put_x_step(&b.acc, b.w, &b.job, c.step, c.escape_column));
    b.to_reading();
    uint16_t col = 0xBEEF;
    EXPECT_EQ(acee_get_x_step(&b.cache, c.x, c.width, c.previous, &col), c.ok) << c.previous << " " << c.step;
    if (c.ok) {
      EXPECT_EQ(col, c.column) << c.previous << " " << c.step;
    }
  }
}

// Random steps, runs and raw fields written and read back, across many words and blocks.
TEST(AceeBits, RandomSequencesRoundTrip) {
  struct Geometry {
    uint8_t x;
    uint16_t width;
  };
  for (const Geometry g : {Geometry{6, 64}, Geometry{8, 256}, Geometry{8, 130}}) {
    for (uint32_t seed : {1u, 2u, 3u}) {
      std::mt19937 rng(seed);
      struct Op {
        int kind;  // 0 step, 1 run, 2 raw
        uint32_t value;
        uint8_t n;
      };
      std::vector<Op> ops;
      BitJob b(g.x, g.width);
      uint16_t col = 0;
      for (int i = 0; i < 30000; ++i) {
        const int kind = static_cast<int>(rng() % 3);
        if (kind == 0) {
          // Mostly short moves, sometimes a jump.
          int32_t next = rng() % 4 == 0 ? static_cast<int32_t>(rng() % g.width) : col + static_cast<int32_t>(rng() % 7) - 3;
          next = std::clamp<int32_t>(next, 0, g.width - 1);
          ASSERT_TRUE(acee_put_x_step(&b.acc, b.w, &b.job, static_cast<int16_t>(next - col), static_cast<uint16_t>(next)));
          col = static_cast<uint16_t>(next);
          ops.push_back({0, col, 0});
        } else if (kind == 1) {
          const uint32_t k = rng() % (1u << g.x);
          ASSERT_TRUE(acee_put_run(&b.acc, b.w, &b.job, k));
          ops.push_back({1, k, g.x});
        } else {
          const uint8_t n = static_cast<uint8_t>(rng() % (kAceeMaxFieldBits + 1));
          const uint32_t v = n == 0 ? 0 : static_cast<uint32_t>(rng()) & ((1u << n) - 1);
          ASSERT_TRUE(acee_acc_put(&b.acc, b.w, v, n));
          ops.push_back({2, v, n});
        }
      }
      b.to_reading();
      uint16_t prev = 0;
      for (size_t i = 0; i < ops.size(); ++i) {
        const Op& op = ops[i];
        if (op.kind == 0) {
          uint16_t got = 0;
          ASSERT_TRUE(acee_get_x_step(&b.cache, g.x, g.width, prev, &got)) << i;
          ASSERT_EQ(got, op.value) << i;
          prev = got;
        } else {
          uint32_t got = 0;
          ASSERT_TRUE(acee_cache_read(&b.cache, op.n, &got)) << i;
          ASSERT_EQ(got, op.value) << i;
        }
      }
    }
  }
}

TEST(AceeBits, CountWidths) {
  struct Case {
    uint32_t count;
    uint8_t bits;
  };
  const Case cases[] = {{0, 1}, {1, 1}, {2, 1}, {3, 2}, {4, 2}, {5, 3}, {8, 3}, {9, 4}, {129, 8}, {200, 8}, {256, 8}};
  for (const Case& c : cases) EXPECT_EQ(acee_index_bits(c.count), c.bits) << c.count;
  EXPECT_EQ(acee_count_bits(6, 64, false, 5), 3);
  EXPECT_EQ(acee_count_bits(6, 64, true, 5), 6);    // HAD fillmaps and streamed forms: full width
  EXPECT_EQ(acee_count_bits(6, 64, false, 64), 6);  // not below the tile width
  EXPECT_EQ(acee_count_bits(8, 256, false, 255), 8);
}

struct Desc {
  int tag;
};

std::vector<int> walk(const ACEE_ActiveList& l) {
  std::vector<int> out;
  for (uint16_t n = l.aal_Nodes[0].aln_Next; n != 0; n = l.aal_Nodes[n].aln_Next) {
    out.push_back(*static_cast<int*>(l.aal_Nodes[n].aln_Shape));
  }
  return out;
}

TEST(AceeList, InsertRemoveAndFreeOrder) {
  ACEE_ListNode nodes[7];
  ACEE_ActiveList l;
  acee_edge_list_init(&l, nodes, 3, false, nullptr, 0, 0);
  EXPECT_EQ(l.aal_FreeHead, 1);
  EXPECT_EQ(nodes[6].aln_Next, kAceeNoNode);
  for (int i = 1; i <= 6; ++i) EXPECT_EQ(nodes[i].aln_Spare, kAceeSpare);
  int a = 1, b = 2, c = 3, d = 4;
  const uint16_t na = acee_list_insert_before(&l, &a, 0);
  const uint16_t nc = acee_list_insert_before(&l, &c, 0);
  const uint16_t nb = acee_list_insert_before(&l, &b, nc);
  EXPECT_EQ((std::vector<uint16_t>{na, nc, nb}), (std::vector<uint16_t>{1, 2, 3}));
  EXPECT_EQ(walk(l), (std::vector<int>{1, 2, 3}));
  acee_list_remove(&l, nb);
  EXPECT_EQ(nodes[nb].aln_Prev, kAceeNoNode);
  EXPECT_EQ(l.aal_FreeHead, nb);  // a freed node is reused first
  acee_list_remove(&l, nb);       // a second removal changes nothing
  EXPECT_EQ(walk(l), (std::vector<int>{1, 3}));
  EXPECT_EQ(acee_list_insert_before(&l, &d, na), nb);
  EXPECT_EQ(walk(l), (std::vector<int>{4, 1, 3}));
  for (int i = 0; i < 3; ++i) EXPECT_NE(acee_list_insert_before(&l, &a, 0), kAceeNoNode);
  EXPECT_EQ(acee_list_insert_before(&l, &a, 0), kAceeNoNode);  // all 2W nodes in use
}

TEST(AceeList, DescriptorsAreHandedOutWithTheirNodes) {
  ACEE_ListNode nodes[9];
  Desc descs[7];
  for (int i = 0; i < 7; ++i) descs[i].tag = 10 + i;
  ACEE_ActiveList l;
  acee_edge_list_init(&l, nodes, 4, true, descs, sizeof(Desc), 7);  // node 8 has none
  for (int i = 1; i <= 7; ++i) EXPECT_EQ(nodes[i].aln_Shape, &descs[i - 1]);
  EXPECT_EQ(nodes[8].aln_Shape, nullptr);
  for (int i = 0; i < 7; ++i) {
    const uint16_t n = acee_list_insert_before(&l, nullptr, 0);
    ASSERT_EQ(n, i + 1);
    EXPECT_EQ(nodes[n].aln_Shape, &descs[i]);  // the node keeps its own descriptor
  }
  EXPECT_EQ(acee_list_insert_before(&l, nullptr, 0), kAceeNoNode);  // never a node without one
}

}  // namespace
