// Binding of the image decoder that lies beside the driver: JPEG and PNG pass-through
// sources decoded into a new 24-bit bitmap.
#pragma once

#include <cstdint>

#include "driver/ddi/pdev.h"
#include "platform/win_gdi.h"

// The decoder's export "DecodeSurf": decodes encoded_bytes at encoded into the bitmap whose
// first scan line is bits (line_step apart, 24 bpp); *depth_given non-zero when *depth
// reports the encoded image's depth. Non-zero on success.
using DecodeSurfProc = int (*)(void* bits, const void* encoded, const RECTL* dest, const RECTL* source,
                               const RECTL* clip, uint32_t encoded_bytes, int32_t line_step, uint32_t* depth_given,
                               uint32_t* depth);

// At pd_DecodeSurf (16 bytes, zero-filled).
struct DecodeSurfBinding {
  HMODULE dsb_Module;
  DecodeSurfProc dsb_Decode;
};
static_assert(sizeof(DecodeSurfBinding) == 16 && offsetof(DecodeSurfBinding, dsb_Decode) == 8);

constexpr uint32_t kDecodePathChars = 261;

// The decoder's path: the driver path with the fifth character of its file name made 'C'
// ("zorkw64.dll" -> "zorkC64.dll"). A new GlobalAlloc block of kDecodePathChars characters,
// or null without a driver path, a backslash, or a file name of five characters.
WCHAR* DecodeSurfBuildPath(const Pdev* pdev);
// Binds the decoder once (system 5.1, or 6 and later). 1 when bound, 0 otherwise.
int DecodeSurfLoad(Pdev* pdev);
// Decodes source into a new locked 24-bit bitmap of its size (*decoded, TempBitmapDelete) and
// gives the format code of the depth the decoder reports (5 when it reports none). 1 when
// decoded, 0 otherwise (nothing is handed out).
int DecodeSurfDecode(Pdev* pdev, SURFOBJ** decoded, uint32_t* format, const SURFOBJ* source, const RECTL* dest,
                     const RECTL* source_rect, const RECTL* clip, uint32_t encoded_bytes);
// Frees the decoder and its binding; 1.
int DecodeSurfUnload(Pdev* pdev);
// The format code of a reported depth (exposed for the hooks' use of it).
uint32_t DecodeSurfFormatOf(uint32_t depth_given, uint32_t depth);
