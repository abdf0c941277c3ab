// Small JPEG and PNG files written by the system's libjpeg and libpng, for tests and seeds
// that need real image headers. Include after the project's own headers: libjpeg defines
// TRUE and FALSE as macros when they are not.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <vector>

#include <jpeglib.h>
#include <png.h>

namespace sample_images {

using Bytes = std::vector<unsigned char>;

// Samples of a fixed noise: data that does not compress away, so that a cut lands in it.
inline void FillNoise(std::vector<unsigned char>* row, uint32_t* seed) {
  for (unsigned char& v : *row) {
    *seed = *seed * 1103515245u + 12345u;
    v = static_cast<unsigned char>(*seed >> 16);
  }
}

// A side x side JPEG of flat mid-grey samples (or of noise).
inline Bytes MakeJpeg(int side, int components, J_COLOR_SPACE space, bool progressive, bool noisy = false) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = static_cast<JDIMENSION>(side);
  c.image_height = static_cast<JDIMENSION>(side);
  c.input_components = components;
  c.in_color_space = space;
  jpeg_set_defaults(&c);
  if (progressive) jpeg_simple_progression(&c);
  jpeg_start_compress(&c, TRUE);
  std::vector<unsigned char> row(static_cast<size_t>(side) * components, 0x80);
  uint32_t seed = 7;
  while (c.next_scanline < c.image_height) {
    if (noisy) FillNoise(&row, &seed);
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  Bytes bytes(out, out + size);
  std::free(out);
  return bytes;
}

inline void PngWrite(png_structp png, png_bytep data, png_size_t n) {
  auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + n);
}
inline void PngFlush(png_structp) {}

// A side x side 8-bit PNG of zero samples (or of noise) in the given colour type (a
// two-entry palette for palette images).
inline Bytes MakePng(int side, int colour_type, bool noisy = false) {
  Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(png, &out, PngWrite, PngFlush);
  png_set_IHDR(png, info, static_cast<png_uint_32>(side), static_cast<png_uint_32>(side), 8, colour_type,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_color palette[2] = {{0, 0, 0}, {255, 255, 255}};
  if (colour_type == PNG_COLOR_TYPE_PALETTE) png_set_PLTE(png, info, palette, 2);
  png_write_info(png, info);
  const int channels = colour_type == PNG_COLOR_TYPE_RGB ? 3 : colour_type == PNG_COLOR_TYPE_RGBA ? 4
                       : colour_type == PNG_COLOR_TYPE_GRAY_ALPHA ? 2 : 1;
  std::vector<unsigned char> row(static_cast<size_t>(side) * channels, 0);
  uint32_t seed = 11;
  for (int y = 0; y < side; ++y) {
    if (noisy) {
      FillNoise(&row, &seed);
      if (colour_type == PNG_COLOR_TYPE_PALETTE)
        for (unsigned char& v : row) v &= 1;
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

// The same JPEG with its frame header claiming width x height pixels (the scans are left as
// they are: a file that a few bytes make claim a huge image). `first_sampling` replaces the
// first component's sampling byte where it is not 0 (0x11 with MakeJpeg's colour files
// makes them 4:4:4). Empty when there is no frame header.
inline Bytes WithJpegFrame(Bytes jpeg, uint16_t width, uint16_t height, uint8_t first_sampling = 0) {
  for (size_t at = 2; at + 11 < jpeg.size(); ++at) {
    if (jpeg[at] != 0xFF || (jpeg[at + 1] != 0xC0 && jpeg[at + 1] != 0xC2)) continue;
    jpeg[at + 5] = static_cast<unsigned char>(height >> 8);
    jpeg[at + 6] = static_cast<unsigned char>(height);
    jpeg[at + 7] = static_cast<unsigned char>(width >> 8);
    jpeg[at + 8] = static_cast<unsigned char>(width);
    if (first_sampling != 0) jpeg[at + 11] = first_sampling;
    return jpeg;
  }
  return {};
}

// The same PNG with its header claiming width x height pixels, the header's CRC made good
// again (so that only the image data is short of what the header says).
inline Bytes WithPngSize(Bytes png, uint32_t width, uint32_t height) {
  if (png.size() < 33) return {};
  for (int i = 0; i < 4; ++i) {
    png[16 + i] = static_cast<unsigned char>(width >> (24 - 8 * i));
    png[20 + i] = static_cast<unsigned char>(height >> (24 - 8 * i));
  }
  uint32_t crc = 0xFFFFFFFFu;  // CRC-32 of the chunk's type and data
  for (size_t i = 12; i < 29; ++i) {
    crc ^= png[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  crc ^= 0xFFFFFFFFu;
  for (int i = 0; i < 4; ++i) png[29 + i] = static_cast<unsigned char>(crc >> (24 - 8 * i));
  return png;
}

}  // namespace sample_images
