// Helpers shared by the photo-correction files only.
#pragma once

#include <cstdint>

#include "driver/imaging/photo_corr.h"

// Not null, the right magic and the created bit.
bool PhotoCorrContextValid(const PhotoCorrContext* ctx);

// Luminance of 8-bit channels.
inline int PhotoCorrLuminance(int r, int g, int b) { return (5 * r + 9 * g + 2 * b) >> 4; }

// Counters of merged or shared contexts may pass 32 bits: they wrap as the stored words
// do instead of overflowing a signed add.
inline void PhotoCorrAddSigned(int32_t* sum, int64_t v) {
  *sum = static_cast<int32_t>(static_cast<uint32_t>(*sum) + static_cast<uint32_t>(v));
}

// A fixed, zero-filled scratch block freed at the end of the scope.
struct PhotoCorrScratch {
  void* block = nullptr;
  explicit PhotoCorrScratch(size_t bytes);
  ~PhotoCorrScratch();
  PhotoCorrScratch(const PhotoCorrScratch&) = delete;
  PhotoCorrScratch& operator=(const PhotoCorrScratch&) = delete;
  uint32_t* words() const { return static_cast<uint32_t*>(block); }
};
