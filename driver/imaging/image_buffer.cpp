#include "driver/imaging/image_buffer.h"

#include "platform/win_base.h"

bool AllocImageBufferDesc(ImageBufferDesc* desc, size_t bytes) {
  void* block = GlobalAlloc(GPTR, bytes);
  if (block == nullptr) return false;
  desc->ibd_Block = block;
  desc->ibd_Reserved = 0;
  desc->ibd_Flags = 0;
  return true;
}

void ResetImageBufferDesc(ImageBufferDesc* desc) {
  if (desc->ibd_Block != nullptr) GlobalFree(desc->ibd_Block);
  desc->ibd_Block = nullptr;
  desc->ibd_Reserved = 0;
  desc->ibd_Flags = 0;
}

void* GetImageBufferData(const ImageBufferDesc* desc) { return desc->ibd_Block; }

bool IsDescriptorEmpty(const ImageBufferDesc* desc) {
  return desc->ibd_Block == nullptr && desc->ibd_Reserved == 0 && desc->ibd_Flags == 0;
}
