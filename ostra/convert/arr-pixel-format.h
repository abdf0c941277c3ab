#pragma once
// The pixel format of faces, stores, images, bitmap fills and groups.
#include <cstddef>
#include <cstdint>

enum GCM_ColorSpaceType : uint32_t {
  GCM_CST_ADDITIVE = 0,
  GCM_CST_SUBTRACTIVE = 1,
  GCM_CST_OTHER = 2,
};

struct ARR_PixelFormat {
  uint32_t csi_BitDepth;  // bits per component
  uint8_t csi_HasAlpha;
  uint8_t csi_IsPremultiplied;
  uint32_t csi_NumNonalphaChans;  // colour components, alpha not counted
  uint32_t csi_ColorSpaceType;    // GCM_CST_*
};
static_assert(sizeof(ARR_PixelFormat) == 16);
static_assert(offsetof(ARR_PixelFormat, csi_HasAlpha) == 4);
static_assert(offsetof(ARR_PixelFormat, csi_IsPremultiplied) == 5);
static_assert(offsetof(ARR_PixelFormat, csi_NumNonalphaChans) == 8);
static_assert(offsetof(ARR_PixelFormat, csi_ColorSpaceType) == 12);
