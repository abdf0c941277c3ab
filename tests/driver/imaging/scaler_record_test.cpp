// A record of the scaler's output over fixed scenes, ratios, pixel sizes, layouts, combine
// modes and windows: the digests below were taken from the plain per-pixel writers, so any
// speed-up of the kernels must leave every byte as it was.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <vector>

#include "tests/driver/imaging/scaler_harness.h"
#include "tests/support/byte_record.h"
#include "tests/support/photo_scene.h"

namespace {

// Builds a repeatable source image for each row of a case table, runs the scaler over it window by
// window through its line protocol, and hashes the results into one 64-bit digest that must equal
// the row's last field. MakeScene makes the pixels, Record drives the scaler, and the test
// compares. Within Record one scaler serves all windows of a case: geometry, window, lines and
// release are repeated for each, and the scaler is destroyed once at the end.
enum class Scene { kPhoto, kGraphic, kText, kNoise };

ScalerImage MakeScene(Scene scene, uint32_t w, uint32_t h, uint32_t ch) {
  ScalerImage im;
  im.w = w, im.h = h, im.ch = ch;
  im.px.resize(static_cast<size_t>(w) * h * ch);
  // The seed depends on the size alone (61 x 37 gives 8028), and the standard fixes the mt19937
  // sequence, so noise scenes repeat exactly and their digests can be recorded.
  std::mt19937 rng(w * 131 + h);
  PhotoScene ps;
  if (scene == Scene::kPhoto) ps = MakePhotoScene(static_cast<int>(w), static_cast<int>(h), 11);
  if (scene == Scene::kGraphic) ps = MakeGraphicScene(static_cast<int>(w), static_cast<int>(h));
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t rgb[4] = {};
      if (scene == Scene::kPhoto || scene == Scene::kGraphic) {
        const uint8_t* p = ps.at(static_cast<int>(x), static_cast<int>(y));
        rgb[0] = p[0], rgb[1] = p[1], rgb[2] = p[2];
      } else if (scene == Scene::kText) {
        // Strokes and dots of two levels, as text and line art are.
        const bool ink = (x * x + 3 * y) % 17 < 5 || (x / 3 + y / 2) % 7 == 0;
        rgb[0] = rgb[1] = rgb[2] = ink ? 20 : 235;
      } else {
        // Four values are drawn per pixel whatever ch is, so the one-channel noise image equals
        // the second channel of the three-channel one of the same size.
        for (uint8_t& v : rgb) v = static_cast<uint8_t>(rng());
      }
      // Replaces whatever the scene left in the fourth byte; a four-channel image therefore has a
      // last channel tied to its first and third.
      rgb[3] = static_cast<uint8_t>((rgb[0] + rgb[2]) / 2);
      uint8_t* o = &im.px[(static_cast<size_t>(y) * w + x) * ch];
      // One channel takes the middle component as it is, with no weighting of the three.
      if (ch == 1) o[0] = rgb[1];
      else for (uint32_t p = 0; p < ch; ++p) o[p] = rgb[p];
    }
  }
  return im;
}

// Rows are filled by position. A window of 0 stands for the full destination height, and layout 0
// feeds interleaved pixels while other values feed separate planes.
struct Case {
  Scene scene;
  uint32_t sw, sh, dw, dh, ch, layout, combine, window, orientation;
  uint64_t digest;
};

// Digest of every output line and protocol result of the whole destination, window by window.
uint64_t Record(const Case& c) {
  const ScalerImage src = MakeScene(c.scene, c.sw, c.sh, c.ch);
  ByteRecord rec;
  Scaler* s = nullptr;
  EXPECT_EQ(ScalerCreate(&s, 0, 0, c.orientation), kScalerOk);
  // The failed expectation is already reported; returning here keeps the null scaler from being
  // used below.
  if (s == nullptr) return 0;
  const uint32_t window = c.window == 0 ? c.dh : c.window;
  // Planes are padded to a multiple of 4: a width of 122 takes 124 bytes, so three channels need
  // 372.
  const size_t out_plane = (c.dw + 3u) & ~3u;
  std::vector<uint8_t> out(out_plane * c.ch), in;
  for (uint32_t y0 = 0; y0 < c.dh; y0 += window) {
    // The last window takes what is left: 148 lines in windows of 64 make 64, 64 and 20.
    const uint32_t wh = c.dh - y0 < window ? c.dh - y0 : window;
    EXPECT_EQ(ScalerSetGeometry(s, c.sw, c.sh, c.dw, c.dh, c.ch, c.ch * 8, c.layout, c.combine), kScalerOk);
    uint32_t first = 0, below = 0, cols = 0, lines = 0;
    EXPECT_EQ(ScalerSetWindow(s, 0, y0, c.dw, wh, &first, &below, &cols, &lines), kScalerOk);
    const size_t in_plane = (cols + 3u) & ~3u;
    in.assign(in_plane * c.ch, 0);
    // First source row to feed, counted from the top: of 37 rows with 10 left below and 15 wanted,
    // rows 12 to 26 are fed.
    uint32_t sy = c.sh - below - lines;
    const uint32_t end = sy + lines;
    // Reads the row sy stands at when called and overwrites the one input buffer, so sy must be
    // advanced first and an earlier line is gone afterwards.
    auto feed = [&]() {
      for (uint32_t x = 0; x < cols; ++x) {
        for (uint32_t p = 0; p < c.ch; ++p) {
          const uint8_t v = src.at(first + x, sy, p);
          if (c.layout == 0) in[x * c.ch + p] = v;
          else in[p * in_plane + x] = v;
        }
      }
      return in.data();
    };
    const uint8_t* line = feed();
    // A bound for a scaler that never reports done: 148 lines from 37 rows allow 804 calls. The
    // counter also varies the fill pattern from call to call.
    for (uint32_t guard = 0; guard < 4 * (c.dh + c.sh) + 64; ++guard) {
      // OR and AND combine into what is there: start each line from a pattern.
      for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i * 29 + guard * 7);
      const int r = ScalerProcessLine(s, line, out.data());
      // Hashed before the exit test, so the closing or failing result counts too, and a changed
      // order of requests alters the digest even if the pixels agree.
      rec.Add(static_cast<uint32_t>(r));
      if (r == kScalerDone || r < 1 || r > 3) break;
      // A fed line is handed over once; later calls pass null until bit 0 of a result asks for the
      // next one.
      line = nullptr;
      // Takes in the padding as well, so a kernel writing beyond the pixels changes the digest.
      if (r & 2) rec.Add(out.data(), out.size());
      if (r & 1) {
        if (++sy >= end) break;
        line = feed();
      }
    }
    ScalerRelease(s);
  }
  ScalerDestroy(s);
  return rec.h;
}

TEST(ScalerRecord, OutputBytesMatchTheRecord) {
  using enum Scene;
  // The first bottom-up row has the same digest as the first row of the table: for that case
  // orientation 1 must change neither bytes nor results.
  const Case kCases[] = {
      // The blit's form: BGR interleaved, stored; integer and odd ratios, bands.
      {kPhoto, 61, 37, 244, 148, 3, 0, 2, 0, 0, 0x167cd46453bf18cfull},
      {kPhoto, 61, 37, 244, 148, 3, 0, 2, 64, 0, 0x6cc49773464b24d2ull},
      {kPhoto, 61, 37, 122, 74, 3, 0, 2, 7, 0, 0xc891afd7be7dd2b0ull},
      {kPhoto, 61, 37, 183, 111, 3, 0, 2, 0, 0, 0x4512480e77b66ef1ull},
      {kPhoto, 61, 37, 305, 185, 3, 0, 2, 0, 0, 0xdf723600f35107fdull},
      {kPhoto, 61, 37, 200, 97, 3, 0, 2, 0, 0, 0x77bcad38fc042660ull},
      {kPhoto, 40, 30, 480, 360, 3, 0, 2, 0, 0, 0x8f75619f0153aa22ull},
      {kPhoto, 13, 11, 260, 220, 3, 0, 2, 0, 0, 0x7b6fdf413376348bull},
      {kPhoto, 13, 11, 273, 253, 3, 0, 2, 64, 0, 0x93d314fae2a724c3ull},
      {kText, 61, 37, 244, 148, 3, 0, 2, 0, 0, 0xcd3831adeb5721b0ull},
      {kText, 61, 37, 427, 259, 3, 0, 2, 0, 0, 0x3a597855d9132b33ull},
      {kGraphic, 61, 37, 244, 148, 3, 0, 2, 0, 0, 0x9987adde47616bd9ull},
      {kNoise, 61, 37, 244, 148, 3, 0, 2, 0, 0, 0xf42b16b034685982ull},
      {kNoise, 61, 37, 150, 111, 3, 0, 2, 0, 0, 0x356a199141a2a639ull},
      // Grey and four channels.
      {kPhoto, 61, 37, 244, 148, 1, 0, 2, 0, 0, 0xc60c531d9ae7e150ull},
      {kText, 61, 37, 183, 148, 1, 0, 2, 0, 0, 0x2b6347aad8ceab8full},
      {kNoise, 61, 37, 244, 185, 1, 0, 2, 0, 0, 0x71567a20a1a9e7cull},
      {kPhoto, 61, 37, 244, 148, 4, 0, 2, 0, 0, 0xbe0855bb20ed9740ull},
      // Planar lines, OR and AND combine.
      {kPhoto, 61, 37, 244, 148, 3, 1, 2, 0, 0, 0x290a9cd36cca71a3ull},
      {kNoise, 61, 37, 183, 111, 3, 2, 0, 0, 0, 0x2bb78d6b92ac75abull},
      {kPhoto, 61, 37, 244, 148, 3, 0, 0, 0, 0, 0x3659590e83815b01ull},
      {kText, 61, 37, 244, 148, 3, 0, 1, 0, 0, 0xc63ab734e2e7f558ull},
      {kPhoto, 13, 11, 260, 220, 1, 1, 1, 0, 0, 0x2b605c9159963abull},
      // Bottom-up.
      {kPhoto, 61, 37, 244, 148, 3, 0, 2, 0, 1, 0x167cd46453bf18cfull},
      {kNoise, 61, 37, 183, 111, 1, 0, 2, 0, 1, 0x767591fe3c1b59edull},
      // Reducing in one or both directions.
      {kPhoto, 61, 37, 30, 18, 3, 0, 2, 0, 0, 0xc13e7e6c00a2b435ull},
      {kNoise, 61, 37, 122, 18, 3, 0, 2, 0, 0, 0x7e31aaa2f9e6cde2ull},
      {kNoise, 61, 37, 20, 111, 3, 0, 2, 0, 0, 0xa4677b1898fd0a90ull},
      {kText, 61, 37, 29, 148, 1, 1, 0, 0, 0, 0x3f7eadbfad10a41dull},
  };
  for (const Case& c : kCases) {
    const uint64_t got = Record(c);
    // The digest found is printed as a hex literal with its suffix, the form used in the table.
    EXPECT_EQ(got, c.digest) << "scene " << static_cast<int>(c.scene) << " " << c.sw << "x" << c.sh << " -> " << c.dw
                             << "x" << c.dh << " ch " << c.ch << " layout " << c.layout << " combine " << c.combine
                             << " window " << c.window << " orientation " << c.orientation << ": "
                             << std::hex << "0x" << got << "ull";
  }
}

}  // namespace
