// The chunk buffer: reservations, alignment, external references, offsets to
// pointers, and a walk of the output after exact-size and full chunks.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ostra/arr/ac/achd/achd-chunk-buf.h"
#include "ostra/ti/timm/timm.h"

namespace {

struct Buffer {
  TIMM_Inst* alloc = TIMM_create(nullptr, 0, 0, "chunk test");
  ACHD_ChunkBuffer* head = nullptr;
  explicit Buffer(uint64_t size) { EXPECT_TRUE(ACHD_chunk_buf_create(alloc, &head, size)); }
  ~Buffer() {
    ACHD_chunk_buf_delete(head);
    TIMM_destroy(alloc);
  }
  // The consumer's walk: each chunk's content, then its gap. A data chunk never
  // holds more content than its capacity.
  std::vector<uint8_t> output() const {
    std::vector<uint8_t> out;
    for (ACHD_Chunk* c = head->acb_First; c; c = c->ack_Next) {
      if (c->ack_Kind == ACHD_CHUNK_DATA) {
        EXPECT_LE(c->ack_Used, c->ack_Capacity);
        const uint8_t* d = achd_chunk_data(c);
        out.insert(out.end(), d, d + c->ack_Used);
      } else if (c->ack_Kind == ACHD_CHUNK_EXTERNAL) {
        out.insert(out.end(), c->ack_External, c->ack_External + c->ack_Used);
      } else {
        out.insert(out.end(), c->ack_Used, 0);
      }
      out.insert(out.end(), c->ack_Gap, 0);
    }
    return out;
  }
  uint32_t chunks() const {
    uint32_t n = 0;
    for (ACHD_Chunk* c = head->acb_First; c; c = c->ack_Next) ++n;
    return n;
  }
};

TEST(AchdChunkBuf, AChunkIsLeftBeforeItsLastByte) {
  Buffer a(16);
  uint8_t* p;
  uint64_t off;
  ASSERT_TRUE(ACHD_chunk_buf_alloc_aligned(a.head, 15, 1, &off, &p));
  EXPECT_EQ(a.chunks(), 1u);
  Buffer b(16);
  ASSERT_TRUE(ACHD_chunk_buf_alloc_aligned(b.head, 16, 1, &off, &p));
  EXPECT_EQ(b.chunks(), 2u);
  EXPECT_EQ(off, 0u);
}

TEST(AchdChunkBuf, AlignmentPadsWithZeroBytes) {
  Buffer b(64);
  uint8_t* p;
  uint64_t off;
  ASSERT_TRUE(ACHD_chunk_buf_alloc(b.head, 5, &off, &p));
  std::memset(p, 0xAA, 5);
  ASSERT_TRUE(ACHD_chunk_buf_alloc_aligned(b.head, 4, 4, &off, &p));
  EXPECT_EQ(off, 8u);
  EXPECT_EQ(b.head->acb_First->ack_Used, 12u);  // 5 + 3 padding + 4
  std::memset(p, 0xBB, 4);
  ASSERT_TRUE(ACHD_chunk_buf_alloc_aligned(b.head, 4, 4, &off, &p));
  EXPECT_EQ(off, 12u);  // already aligned
  EXPECT_EQ(ACHD_chunk_buf_ptr_at(b.head, 8), achd_chunk_data(b.head->acb_First) + 8);
  const std::vector<uint8_t> out = b.output();
  ASSERT_EQ(out.size(), 16u);
  EXPECT_EQ(out[4], 0xAA);
  EXPECT_EQ(out[5], 0);
  EXPECT_EQ(out[8], 0xBB);
}

TEST(AchdChunkBuf, ExternalReferences) {
  Buffer b(256);
  uint8_t* p;
  uint64_t off;
  ASSERT_TRUE(ACHD_chunk_buf_alloc(b.head, 10, &off, &p));
  std::vector<uint8_t> ext(100, 0xEE);
  uint64_t ext_off;
  ASSERT_TRUE(ACHD_chunk_buf_add_external(b.head, 100, 1, 28, ext.data(), &ext_off));
  EXPECT_EQ(ext_off, 10u);
  // After an external reference even one byte opens a new data chunk.
  ASSERT_TRUE(ACHD_chunk_buf_alloc(b.head, 1, &off, &p));
  EXPECT_EQ(off, 138u);
  EXPECT_EQ(b.chunks(), 3u);
  *p = 0x11;
  // The pointer of an offset inside the external chunk or its gap is null.
  EXPECT_EQ(ACHD_chunk_buf_ptr_at(b.head, 50), nullptr);
  EXPECT_EQ(ACHD_chunk_buf_ptr_at(b.head, 120), nullptr);
  EXPECT_EQ(ACHD_chunk_buf_ptr_at(b.head, 138), p);
  EXPECT_EQ(ACHD_chunk_buf_ptr_at(b.head, 139), nullptr);  // the end
  EXPECT_EQ(ACHD_chunk_buf_ptr_at(b.head, 5000), nullptr);
  // Aligning after the external chunk charges its gap.
  ASSERT_TRUE(ACHD_chunk_buf_add_external(b.head, 3, 1, 0, ext.data(), &ext_off));
  achd_chunk_buf_align(b.head, 8);
  EXPECT_EQ(b.head->acb_Last->ack_Gap, 2u);  // 142 up to 144
  const std::vector<uint8_t> out = b.output();
  EXPECT_EQ(out.size(), 144u);
  EXPECT_EQ(out[10], 0xEE);
  EXPECT_EQ(out[110], 0);
  EXPECT_EQ(out[138], 0x11);
}

// An exact-size chunk is full to its last byte: the next alignment pads it as
// trailing zeros, never as content beyond its data area.
TEST(AchdChunkBuf, WalkAfterAnExactSizeChunk) {
  Buffer b(64);
  uint8_t* p;
  uint64_t off;
  ASSERT_TRUE(ACHD_chunk_buf_alloc(b.head, 3, &off, &p));
  std::memset(p, 1, 3);
  ASSERT_TRUE(ACHD_chunk_buf_alloc_aligned_exact(b.head, 100, 1, &off, &p));
  EXPECT_EQ(off, 3u);
  std::memset(p, 2, 100);
  EXPECT_EQ(b.head->acb_Last->ack_Capacity, 100u);
  ASSERT_TRUE(ACHD_chunk_buf_alloc_aligned(b.head, 8, 16, &off, &p));
  EXPECT_EQ(off, 112u);
  std::memset(p, 3, 8);
  const std::vector<uint8_t> out = b.output();
  ASSERT_EQ(out.size(), 120u);
  EXPECT_EQ(out[102], 2);
  for (int i = 103; i < 112; ++i) EXPECT_EQ(out[i], 0) << i;
  EXPECT_EQ(out[112], 3);
  EXPECT_EQ(ACHD_chunk_buf_ptr_at(b.head, 112), p);
  EXPECT_EQ(ACHD_chunk_buf_ptr_at(b.head, 105), nullptr);  // in the padding gap
}

// Padding that did not fit went to a chunk's trailing gap: that chunk takes no more
// content, or a small reservation would land before the gap instead of at its offset.
TEST(AchdChunkBuf, NoContentAfterAPaddingGap) {
  struct Case {
    uint64_t first, align, n;
    bool aligned_call;  // the reservation aligns itself, or follows an explicit align
  };
  // Chunks of 60 bytes: the aligned offset 64 lies beyond the first chunk's data area.
  const Case cases[] = {{58, 8, 1, true}, {57, 16, 2, true}, {57, 8, 2, false}, {58, 16, 1, false}};
  for (const Case& k : cases) {
    Buffer b(60);
    uint8_t* p;
    uint64_t off;
    ASSERT_TRUE(ACHD_chunk_buf_alloc(b.head, k.first, &off, &p));
    std::memset(p, 1, k.first);
    if (k.aligned_call) {
      ASSERT_TRUE(ACHD_chunk_buf_alloc_aligned(b.head, k.n, k.align, &off, &p));
    } else {
      achd_chunk_buf_align(b.head, k.align);
      ASSERT_TRUE(ACHD_chunk_buf_alloc(b.head, k.n, &off, &p));
    }
    const uint64_t expect = (k.first + k.align - 1) / k.align * k.align;
    EXPECT_EQ(off, expect) << k.first;
    std::memset(p, 7, k.n);
    EXPECT_EQ(ACHD_chunk_buf_ptr_at(b.head, off), p) << k.first;
    const std::vector<uint8_t> out = b.output();
    ASSERT_EQ(out.size(), expect + k.n) << k.first;
    for (uint64_t i = k.first; i < expect; ++i) EXPECT_EQ(out[i], 0) << k.first << " " << i;
    for (uint64_t i = expect; i < expect + k.n; ++i) EXPECT_EQ(out[i], 7) << k.first << " " << i;
  }
}

TEST(AchdChunkBuf, OversizeReservationsAndNullOutputs) {
  Buffer b(16);
  ASSERT_TRUE(ACHD_chunk_buf_alloc_aligned(b.head, 40, 8, nullptr, nullptr));
  EXPECT_EQ(b.head->acb_Last->ack_Capacity, 40u);
  ASSERT_TRUE(ACHD_chunk_buf_alloc_aligned(b.head, 1, 8, nullptr, nullptr));
  EXPECT_EQ(b.head->acb_Offset, 41u);
  EXPECT_EQ(b.output().size(), 41u);
  // Sizes that would wrap the room test, the allocation or the output offset are
  // refused and change nothing (the last chunk holds 1 of its 16 bytes).
  const uint64_t chunks = [&] {
    uint64_t n = 0;
    for (ACHD_Chunk* c = b.head->acb_First; c; c = c->ack_Next) ++n;
    return n;
  }();
  for (uint64_t n : {UINT64_MAX, UINT64_MAX - 8, UINT64_MAX - 40}) {
    uint8_t* p = nullptr;
    EXPECT_FALSE(ACHD_chunk_buf_alloc(b.head, n, nullptr, &p)) << n;
    EXPECT_EQ(p, nullptr) << n;
    EXPECT_FALSE(ACHD_chunk_buf_alloc_aligned(b.head, n, 1, nullptr, nullptr)) << n;
  }
  uint64_t off = 7;
  const uint8_t external[4] = {1, 2, 3, 4};
  EXPECT_FALSE(ACHD_chunk_buf_add_external(b.head, UINT64_MAX, 1, 1, external, &off));
  EXPECT_FALSE(ACHD_chunk_buf_add_external(b.head, 1, 1, UINT64_MAX, external, &off));
  EXPECT_FALSE(ACHD_chunk_buf_add_external(b.head, UINT64_MAX - 41, 1, 1, external, &off));
  EXPECT_EQ(off, 7u);
  EXPECT_EQ(b.head->acb_Offset, 41u);
  EXPECT_EQ(b.output().size(), 41u);
  uint64_t after = 0;
  for (ACHD_Chunk* c = b.head->acb_First; c; c = c->ack_Next) ++after;
  EXPECT_EQ(after, chunks);
  ACHD_ChunkBuffer* none = reinterpret_cast<ACHD_ChunkBuffer*>(1);
  EXPECT_FALSE(ACHD_chunk_buf_create(nullptr, &none, 16));
  EXPECT_EQ(none, nullptr);
}

}  // namespace
