// The chunk buffer: aligned reservations and external references in output order.
#include <cstdint>

#include "ostra/arr/ac/achd/achd-chunk-buf.h"
#include "ostra/pell/pell-core/gmm/gmm.h"
#include "ostra/ti/timm/timm.h"

namespace {

constexpr uint32_t kChannel = 0;

GMM_Inst* gmm_of(const ACHD_ChunkBuffer* head) { return TIMM_get_gmm(head->acb_Alloc); }

ACHD_Chunk* data_chunk_new(ACHD_ChunkBuffer* head, uint64_t capacity) {
  // A size whose header would wrap the allocation size is refused, not truncated.
  if (capacity > UINT64_MAX - sizeof(ACHD_Chunk)) return nullptr;
  auto* c = static_cast<ACHD_Chunk*>(GMM_calloc(gmm_of(head), sizeof(ACHD_Chunk) + capacity, kChannel));
  if (!c) return nullptr;
  c->ack_Kind = ACHD_CHUNK_DATA;
  c->ack_Capacity = capacity;
  return c;
}

void link_last(ACHD_ChunkBuffer* head, ACHD_Chunk* c) {
  head->acb_Last->ack_Next = c;
  head->acb_Last = c;
}

// Content goes before a chunk's gap: a chunk that already has one takes no more.
bool no_room(const ACHD_Chunk* last, uint64_t n) {
  // Compared against what is left, so that no size wraps the sum.
  return last->ack_Kind != ACHD_CHUNK_DATA || last->ack_Gap != 0 || last->ack_Used >= last->ack_Capacity ||
         n >= last->ack_Capacity - last->ack_Used;
}

// Takes n bytes from the last chunk, opening a chunk of new_capacity first when
// `need_new` says the last one cannot take them.

bool reserve(ACHD_ChunkBuffer* head, uint64_t n, bool need_new, uint64_t new_capacity, uint64_t* offset,
             uint8_t** pointer) {
  if (n > UINT64_MAX - head->acb_Offset) return false;  // the output offset would wrap
  if (need_new) {
    ACHD_Chunk* c = data_chunk_new(head, new_capacity);
    if (!c) return false;
    link_last(head, c);
  }
  ACHD_Chunk* last = head->acb_Last;
  if (pointer) *pointer = achd_chunk_data(last) + last->ack_Used;
  if (offset) *offset = head->acb_Offset;
  head->acb_Offset += n;
  last->ack_Used += n;
  return true;
}

bool reserve_aligned(ACHD_ChunkBuffer* head, uint64_t n, uint64_t alignment, bool exact, uint64_t* offset,
                     uint8_t** pointer) {
  if (!head) return false;
  achd_chunk_buf_align(head, alignment);
  const ACHD_Chunk* last = head->acb_Last;
  // A chunk is left before its last byte: "equal to" opens a new one too.
  const bool need_new = no_room(last, n);
  const uint64_t capacity = exact ? n : (n > head->acb_DefaultSize ? n : head->acb_DefaultSize);
  return reserve(head, n, need_new, capacity, offset, pointer);
}

}  // namespace

uint8_t* achd_chunk_data(ACHD_Chunk* chunk) { return reinterpret_cast<uint8_t*>(chunk + 1); }

bool ACHD_chunk_buf_create(TIMM_Inst* alloc, ACHD_ChunkBuffer** out, uint64_t default_size) {
  if (!out) return false;
  *out = nullptr;
  if (!alloc) return false;
  auto* head = static_cast<ACHD_ChunkBuffer*>(GMM_calloc(TIMM_get_gmm(alloc), sizeof(ACHD_ChunkBuffer), kChannel));
  if (!head) return false;
  head->acb_Alloc = alloc;
  head->acb_DefaultSize = default_size;
  ACHD_Chunk* first = data_chunk_new(head, default_size);
  if (!first) {
    GMM_free(TIMM_get_gmm(alloc), head);
    return false;
  }
  head->acb_First = head->acb_Last = first;
  *out = head;
  return true;
}

void ACHD_chunk_buf_delete(ACHD_ChunkBuffer* head) {
  if (!head) return;
  GMM_Inst* gmm = gmm_of(head);
  for (ACHD_Chunk* c = head->acb_First; c;) {
    ACHD_Chunk* next = c->ack_Next;
    GMM_free(gmm, c);
    c = next;
  }
  GMM_free(gmm, head);
}

void achd_chunk_buf_align(ACHD_ChunkBuffer* head, uint64_t alignment) {
  if (!head || alignment <= 1) return;
  const uint64_t mask = alignment - 1;
  if ((head->acb_Offset & mask) == 0) return;
  const uint64_t aligned = (head->acb_Offset + alignment) & ~mask;
  const uint64_t g = aligned - head->acb_Offset;
  head->acb_Offset = aligned;
  ACHD_Chunk* last = head->acb_Last;
  // Padding inside the data area only while it fits; a full chunk (an exact one, or
  // one filled to its capacity) takes it as trailing zero bytes instead, so that no
  // walker reads past its data area.
  if (last->ack_Kind == ACHD_CHUNK_DATA && last->ack_Used + g <= last->ack_Capacity) {
    last->ack_Used += g;
  } else {
    last->ack_Gap += g;
  }
}

bool ACHD_chunk_buf_alloc_aligned(ACHD_ChunkBuffer* head, uint64_t n, uint64_t alignment, uint64_t* offset,
                                  uint8_t** pointer) {
  return reserve_aligned(head, n, alignment, false, offset, pointer);
}

bool ACHD_chunk_buf_alloc_aligned_exact(ACHD_ChunkBuffer* head, uint64_t n, uint64_t alignment,
                                        uint64_t* offset, uint8_t** pointer) {
  return reserve_aligned(head, n, alignment, true, offset, pointer);
}

bool ACHD_chunk_buf_alloc(ACHD_ChunkBuffer* head, uint64_t n, uint64_t* offset, uint8_t** pointer) {
  if (!head) return false;
  const ACHD_Chunk* last = head->acb_Last;
  const bool need_new = no_room(last, n);
  return reserve(head, n, need_new, n > head->acb_DefaultSize ? n : head->acb_DefaultSize, offset, pointer);
}

bool ACHD_chunk_buf_add_external(ACHD_ChunkBuffer* head, uint64_t n, uint64_t alignment, uint64_t extra,
                                 const uint8_t* external, uint64_t* offset) {
  if (!head || n > UINT64_MAX - extra) return false;
  achd_chunk_buf_align(head, alignment);
  if (n + extra > UINT64_MAX - head->acb_Offset) return false;  // the output offset would wrap
  auto* c = static_cast<ACHD_Chunk*>(GMM_calloc(gmm_of(head), sizeof(ACHD_Chunk), kChannel));
  if (!c) return false;
  c->ack_Kind = ACHD_CHUNK_EXTERNAL;
  c->ack_Gap = extra;
  c->ack_Used = n;
  c->ack_External = external;
  link_last(head, c);
  if (offset) *offset = head->acb_Offset;
  head->acb_Offset += n + extra;
  return true;
}

uint8_t* ACHD_chunk_buf_ptr_at(ACHD_ChunkBuffer* head, uint64_t offset) {
  if (!head) return nullptr;
  uint64_t r = offset;
  ACHD_Chunk* c = head->acb_First;
  while (c && c->ack_Used <= r) {
    // An offset inside the trailing gap has no bytes behind it.
    if (r - c->ack_Used < c->ack_Gap) return nullptr;
    r -= c->ack_Used + c->ack_Gap;
    c = c->ack_Next;
  }
  if (!c || c->ack_Kind != ACHD_CHUNK_DATA) return nullptr;
  return achd_chunk_data(c) + r;
}
