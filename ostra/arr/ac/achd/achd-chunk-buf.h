// The chunk buffer of the hardware serialisers: an output image of known offsets
// built from aligned reservations filled in place and references to data kept
// elsewhere. A consumer walks the chunks in order: each chunk's content (used bytes),
// then its gap of zero bytes.
#pragma once

#include <cstdint>

struct TIMM_Inst;

enum : uint64_t {
  ACHD_CHUNK_DATA = 0,
  ACHD_CHUNK_ZERO = 1,      // a span of zero bytes (written by consumers, made by none here)
  ACHD_CHUNK_EXTERNAL = 2,  // bytes that live elsewhere
};

struct ACHD_Chunk {
  ACHD_Chunk* ack_Next;
  uint64_t ack_Kind;
  uint64_t ack_Capacity;  // bytes of the data area (0 for an external reference)
  uint64_t ack_Gap;       // zero bytes after the content
  uint64_t ack_Used;      // bytes of content, never above the capacity of a data chunk
  const uint8_t* ack_External;  // kind 2; the data area of kind 0 follows the header
};

struct ACHD_ChunkBuffer {
  TIMM_Inst* acb_Alloc;
  uint64_t acb_Offset;       // output offset of the next byte reserved
  uint64_t acb_DefaultSize;  // capacity of ordinary chunks
  ACHD_Chunk* acb_Last;
  ACHD_Chunk* acb_First;
};

// The data area of a data chunk.
uint8_t* achd_chunk_data(ACHD_Chunk* chunk);

// A buffer with one zero-filled data chunk of default_size. False (and *head null)
// when memory is lacking.
bool ACHD_chunk_buf_create(TIMM_Inst* alloc, ACHD_ChunkBuffer** head, uint64_t default_size);
// Frees every chunk and the head. Null is ignored.
void ACHD_chunk_buf_delete(ACHD_ChunkBuffer* head);
// Reserves n bytes at an offset aligned to `alignment` (a power of two), in a new
// chunk of at least the default size when the last one has no room. False on a lack
// of memory (the alignment is kept).
bool ACHD_chunk_buf_alloc_aligned(ACHD_ChunkBuffer* head, uint64_t n, uint64_t alignment, uint64_t* offset,
                                  uint8_t** pointer);
// As above; a new chunk has exactly n bytes.
bool ACHD_chunk_buf_alloc_aligned_exact(ACHD_ChunkBuffer* head, uint64_t n, uint64_t alignment,
                                        uint64_t* offset, uint8_t** pointer);
// Reserves n bytes at the next offset.
bool ACHD_chunk_buf_alloc(ACHD_ChunkBuffer* head, uint64_t n, uint64_t* offset, uint8_t** pointer);
// Moves the offset up to a multiple of alignment, the padding being zero bytes: the
// last chunk's content when it has room, else its trailing gap.
void achd_chunk_buf_align(ACHD_ChunkBuffer* head, uint64_t alignment);
// Appends a reference to n external bytes followed by `extra` zero bytes, at an
// offset aligned to `alignment`. False when the chunk header cannot be had.
bool ACHD_chunk_buf_add_external(ACHD_ChunkBuffer* head, uint64_t n, uint64_t alignment, uint64_t extra,
                                 const uint8_t* external, uint64_t* offset);
// The address of output offset `offset` inside a data chunk's content, or null (past
// the end, in a gap, or in an external or zero chunk).
uint8_t* ACHD_chunk_buf_ptr_at(ACHD_ChunkBuffer* head, uint64_t offset);
