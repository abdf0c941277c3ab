// Lossy tiles wrapped as baseline JFIF (SOI, DQT from the given tables in zigzag order,
// SOF0, DHT with T.81 Tables K.3 and K.5 for every component, optional DRI, SOS, the
// scan, EOI) and decoded with the system's libjpeg: the independent oracle of the lossy
// coder for every test that codes lossy tiles.
#pragma once

#include <csetjmp>
#include <cstdio>
#include <vector>

#include "ostra/arr/ac/acej/acej-cmp.h"
#include "tests/ostra/arr/ac/acej/acej-fixture.h"

// After our headers: jpeglib defines TRUE and FALSE.
#include <jpeglib.h>

namespace acej_test {

inline void put16(std::vector<uint8_t>& o, uint32_t v) {
  o.push_back(static_cast<uint8_t>(v >> 8));
  o.push_back(static_cast<uint8_t>(v));
}

// SOI, DQT (one table per component slot), SOF0, DHT (the coder's K.3 and K.5 for
// every component), DRI when restarts are asked for, SOS, the scan, EOI. Tiles stack
// vertically: `tiles` tiles make a 64-pixel-wide image.
template <typename Tables>
std::vector<uint8_t> jfif_wrap(Tables table, const ACHD_ImgJob& job, const std::vector<uint8_t>& scan,
                               uint32_t tiles = 1, uint32_t restart_interval = 0) {
  const uint32_t n = job.aij_Channels;
  std::vector<uint8_t> o = {0xFF, 0xD8};
  o.insert(o.end(), {0xFF, 0xDB});
  put16(o, 2 + 65 * n);
  for (uint32_t t = 0; t < n; ++t) {
    o.push_back(static_cast<uint8_t>(t));
    for (uint32_t k = 0; k < 64; ++k) o.push_back(static_cast<uint8_t>(table(static_cast<uint8_t>(t))[kAcejZigzag[k]]));
  }
  o.insert(o.end(), {0xFF, 0xC0});
  put16(o, 8 + 3 * n);
  o.push_back(8);
  put16(o, kTile * tiles);
  put16(o, kTile);
  o.push_back(static_cast<uint8_t>(n));
  const uint32_t h = job.aij_McuWidth / 8, v = job.aij_McuHeight / 8;
  for (uint32_t c = 0; c < n; ++c) {
    o.push_back(static_cast<uint8_t>(c + 1));
    o.push_back(static_cast<uint8_t>(c == 0 ? (h << 4 | v) : 0x11));
    o.push_back(static_cast<uint8_t>(c));
  }
  o.insert(o.end(), {0xFF, 0xC4});
  put16(o, 2 + 17 + 12 + 17 + 162);
  o.push_back(0x00);
  o.insert(o.end(), kAcejDcBits, kAcejDcBits + 16);
  o.insert(o.end(), kAcejDcValues, kAcejDcValues + 12);
  o.push_back(0x10);
  o.insert(o.end(), kAcejAcBits, kAcejAcBits + 16);
  o.insert(o.end(), kAcejAcValues, kAcejAcValues + 162);
  if (restart_interval) {
    o.insert(o.end(), {0xFF, 0xDD});
    put16(o, 4);
    put16(o, restart_interval);
  }
  o.insert(o.end(), {0xFF, 0xDA});
  put16(o, 6 + 2 * n);
  o.push_back(static_cast<uint8_t>(n));
  for (uint32_t c = 0; c < n; ++c) {
    o.push_back(static_cast<uint8_t>(c + 1));
    o.push_back(0x00);
  }
  o.insert(o.end(), {0, 63, 0});
  o.insert(o.end(), scan.begin(), scan.end());
  o.insert(o.end(), {0xFF, 0xD9});
  return o;
}

struct JpegError {
  jpeg_error_mgr mgr;
  jmp_buf jump;
};

// Decodes into YCbCr (or grey) without colour conversion or smoothing upsampling.
// False on a libjpeg error; warnings are counted.
inline bool decode(const std::vector<uint8_t>& data, uint32_t channels, std::vector<uint8_t>* out, long* warnings,
            uint32_t tiles = 1) {
  jpeg_decompress_struct cinfo;
  JpegError err;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = [](j_common_ptr c) { std::longjmp(reinterpret_cast<JpegError*>(c->err)->jump, 1); };
  err.mgr.output_message = [](j_common_ptr) {};
  jpeg_create_decompress(&cinfo);
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_mem_src(&cinfo, data.data(), static_cast<unsigned long>(data.size()));
  jpeg_read_header(&cinfo, TRUE);
  cinfo.out_color_space = channels == 1 ? JCS_GRAYSCALE : JCS_YCbCr;
  cinfo.do_fancy_upsampling = FALSE;
  cinfo.dct_method = JDCT_ISLOW;
  jpeg_start_decompress(&cinfo);
  out->assign(kTile * kTile * channels * tiles, 0);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = out->data() + cinfo.output_scanline * kTile * channels;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  *warnings = err.mgr.num_warnings;
  jpeg_destroy_decompress(&cinfo);
  return true;
}

// The JFIF colour transform in double precision, independent of the coder's tables;
// chroma averaged over the MCU's subsampling groups as the coder does.
inline std::vector<double> reference(const std::vector<uint8_t>& rgb, uint32_t channels, uint32_t sx, uint32_t sy) {
  std::vector<double> ref(kTile * kTile * channels);
  if (channels == 1) {
    for (size_t i = 0; i < rgb.size(); ++i) ref[i] = rgb[i];
    return ref;
  }
  auto at = [&](uint32_t x, uint32_t y, uint32_t c) { return static_cast<double>(rgb[(y * kTile + x) * 3 + c]); };
  for (uint32_t y = 0; y < kTile; ++y) {
    for (uint32_t x = 0; x < kTile; ++x) {
      const double r = at(x, y, 0), g = at(x, y, 1), b = at(x, y, 2);
      ref[(y * kTile + x) * 3] = 0.299 * r + 0.587 * g + 0.114 * b;
      double cb = 0, cr = 0;
      const uint32_t x0 = x / sx * sx, y0 = y / sy * sy;
      for (uint32_t dy = 0; dy < sy; ++dy) {
        for (uint32_t dx = 0; dx < sx; ++dx) {
          const double rr = at(x0 + dx, y0 + dy, 0), gg = at(x0 + dx, y0 + dy, 1), bb = at(x0 + dx, y0 + dy, 2);
          cb += -0.168736 * rr - 0.331264 * gg + 0.5 * bb + 128;
          cr += 0.5 * rr - 0.418688 * gg - 0.081312 * bb + 128;
        }
      }
      ref[(y * kTile + x) * 3 + 1] = cb / (sx * sy);
      ref[(y * kTile + x) * 3 + 2] = cr / (sx * sy);
    }
  }
  return ref;
}

}  // namespace acej_test
