// Memory-block descriptor: the holder of every working buffer of the image engines.
// A descriptor owns its block; the component that stores a block frees it through it.
#pragma once

#include <cstddef>
#include <cstdint>

struct ImageBufferDesc {
  void* ibd_Block;       // fixed, zero-filled GlobalAlloc block, or null
  uint64_t ibd_Reserved;  // always 0
  uint16_t ibd_Flags;     // 0 whenever a block is stored
};
static_assert(sizeof(ImageBufferDesc) == 24 && offsetof(ImageBufferDesc, ibd_Reserved) == 8 &&
              offsetof(ImageBufferDesc, ibd_Flags) == 16);

// Allocates bytes of fixed, zero-filled memory into an empty desc. False (desc unchanged)
// when memory is lacking.
bool AllocImageBufferDesc(ImageBufferDesc* desc, size_t bytes);
// Frees the block when one is stored, then zeroes all three fields.
void ResetImageBufferDesc(ImageBufferDesc* desc);
// The block pointer; the only lock step (there is nothing to unlock).
void* GetImageBufferData(const ImageBufferDesc* desc);
// True when all three fields are zero.
bool IsDescriptorEmpty(const ImageBufferDesc* desc);
