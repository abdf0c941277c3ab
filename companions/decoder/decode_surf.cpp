// The image decoder that lies beside the driver: "DecodeSurf" decodes a JPEG (libjpeg) or
// PNG (libpng) pass-through source into the driver's 24-bit bitmap (B, G, R bytes, rows
// line_step apart from the first scan line) and reports the encoded image's depth.
//
// The rows written stop at the image's height and at the source rectangle's bottom, and the
// pixels at the image's width and at the line step: the caller's bitmap holds the source
// rectangle, the decoder never learns more of it.
// The stand-in's types first: libjpeg defines TRUE and FALSE as macros.
#include "platform/win_gdi.h"

#include <png.h>
#include <jpeglib.h>

#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <new>

namespace {

constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr size_t kPngDepthOffset = 24, kPngTypeOffset = 25, kPngHeaderBytes = 26;
// A progressive or multi-scan JPEG keeps its whole image's coefficients while it is read. A
// frame header of a few bytes may claim 60000 x 60000 pixels (7.2 GB); past this bound the
// decode fails through the error exit. A 1200 dpi A3 page in 4:2:0 needs 0.83 GiB.
constexpr long kJpegWholeImageBytes = 1L << 30;

struct Target {
  uint8_t* first;      // first scan line
  int64_t step;        // signed
  uint32_t max_rows;   // rows the bitmap holds for us
  uint32_t max_width;  // pixels a row holds
};

uint8_t* Row(const Target& t, uint32_t y) { return t.first + static_cast<int64_t>(y) * t.step; }

void CopyRgbAsBgr(uint8_t* dst, const uint8_t* rgb, uint32_t width) {
  for (uint32_t x = 0; x < width; ++x) {
    dst[3 * x] = rgb[3 * x + 2];
    dst[3 * x + 1] = rgb[3 * x + 1];
    dst[3 * x + 2] = rgb[3 * x];
  }
}

struct JpegError {
  jpeg_error_mgr mgr;
  jmp_buf jump;
};

void JpegFail(j_common_ptr info) { longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1); }

int DecodeJpeg(const uint8_t* data, size_t bytes, const Target& t, uint32_t* depth) {
  jpeg_decompress_struct info;
  JpegError error;
  uint8_t* volatile row = nullptr;  // read after a longjmp
  info.err = jpeg_std_error(&error.mgr);
  error.mgr.error_exit = JpegFail;
  if (setjmp(error.jump) != 0) {
    jpeg_destroy_decompress(&info);
    delete[] row;
    return 0;
  }
  jpeg_create_decompress(&info);
  info.mem->max_memory_to_use = kJpegWholeImageBytes;
  jpeg_mem_src(&info, data, static_cast<unsigned long>(bytes));
  jpeg_read_header(&info, TRUE);
  info.out_color_space = JCS_RGB;
  jpeg_start_decompress(&info);
  *depth = 8u * static_cast<uint32_t>(info.num_components);
  const uint32_t width = info.output_width < t.max_width ? info.output_width : t.max_width;
  row = new (std::nothrow) uint8_t[static_cast<size_t>(info.output_width) * 3];
  if (row == nullptr) longjmp(error.jump, 1);
  // No row past the bitmap's is decoded: a frame header may claim tens of thousands of rows
  // that a few bytes of data fill, and nobody would keep them.
  while (info.output_scanline < info.output_height && info.output_scanline < t.max_rows) {
    const uint32_t y = info.output_scanline;
    JSAMPROW rows[1] = {row};
    if (jpeg_read_scanlines(&info, rows, 1) != 1) longjmp(error.jump, 1);
    CopyRgbAsBgr(Row(t, y), row, width);
  }
  if (info.output_scanline == info.output_height) jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  delete[] row;
  return 1;
}

int DecodePng(const uint8_t* data, size_t bytes, const Target& t, uint32_t* depth) {
  if (bytes < kPngHeaderBytes) return 0;
  const uint32_t bit_depth = data[kPngDepthOffset];
  uint32_t channels = 0;
  switch (data[kPngTypeOffset]) {
    case 0: case 3: channels = 1; break;
    case 2: channels = 3; break;
    case 4: channels = 2; break;
    case 6: channels = 4; break;
    default: return 0;
  }
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, data, bytes)) return 0;
  image.format = PNG_FORMAT_BGR;
  const size_t stride = PNG_IMAGE_ROW_STRIDE(image);
  const size_t size = PNG_IMAGE_BUFFER_SIZE(image, stride);
  auto* pixels = new (std::nothrow) uint8_t[size];
  if (pixels == nullptr) {
    png_image_free(&image);
    return 0;
  }
  // Alpha is composed over white, as paper shows it.
  png_color white = {255, 255, 255};
  const int ok = png_image_finish_read(&image, &white, pixels, static_cast<png_int_32>(stride), nullptr);
  if (ok) {
    const uint32_t width = image.width < t.max_width ? image.width : t.max_width;
    const uint32_t rows = image.height < t.max_rows ? image.height : t.max_rows;
    for (uint32_t y = 0; y < rows; ++y) std::memcpy(Row(t, y), pixels + y * stride, static_cast<size_t>(width) * 3);
    *depth = bit_depth * channels;
  }
  delete[] pixels;
  png_image_free(&image);
  return ok ? 1 : 0;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int DecodeSurf(void* bits, const void* encoded, const RECTL* dest,
                                                                  const RECTL* source, const RECTL* clip,
                                                                  uint32_t encoded_bytes, int32_t line_step,
                                                                  uint32_t* depth_given, uint32_t* depth) {
  if (bits == nullptr || encoded == nullptr || dest == nullptr || source == nullptr || clip == nullptr ||
      depth_given == nullptr || depth == nullptr || encoded_bytes == 0 || line_step == 0 || source->bottom <= 0)
    return 0;
  const int64_t abs_step = line_step < 0 ? -static_cast<int64_t>(line_step) : line_step;
  const Target t = {static_cast<uint8_t*>(bits), line_step, static_cast<uint32_t>(source->bottom),
                    static_cast<uint32_t>(abs_step / 3)};
  const auto* data = static_cast<const uint8_t*>(encoded);
  *depth_given = 0;
  uint32_t found = 0;
  int ok = 0;
  if (encoded_bytes >= sizeof kPngSignature && std::memcmp(data, kPngSignature, sizeof kPngSignature) == 0)
    ok = DecodePng(data, encoded_bytes, t, &found);
  else if (encoded_bytes >= 2 && data[0] == 0xFF && data[1] == 0xD8)
    ok = DecodeJpeg(data, encoded_bytes, t, &found);
  if (ok) {
    *depth_given = 1;
    *depth = found;
  }
  return ok;
}
