// The output image of a chunk buffer as a consumer sees it: every chunk's content,
// then its gap of zero bytes.
#pragma once

#include <cstdint>
#include <vector>

#include "ostra/arr/ac/achd/achd-chunk-buf.h"

inline std::vector<uint8_t> ChunkBufferBytes(const ACHD_ChunkBuffer* b) {
  std::vector<uint8_t> out;
  for (const ACHD_Chunk* c = b->acb_First; c; c = c->ack_Next) {
    if (c->ack_Kind == ACHD_CHUNK_ZERO) {
      out.insert(out.end(), c->ack_Used, 0);
    } else {
      const uint8_t* p = c->ack_Kind == ACHD_CHUNK_EXTERNAL ? c->ack_External
                                                            : achd_chunk_data(const_cast<ACHD_Chunk*>(c));
      out.insert(out.end(), p, p + c->ack_Used);
    }
    out.insert(out.end(), c->ack_Gap, 0);
  }
  return out;
}
