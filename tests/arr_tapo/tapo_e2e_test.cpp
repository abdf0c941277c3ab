// Whole pages through the front door and the real engine: the hardware fillmap stream
// that reaches the output callback is read back by the independent reader and checked
// against the input raster (geometry, strip colour classes, registers, tile tables).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "arr_tapo/tapo.h"
#include "tests/support/fillmap_stream.h"
#include "wyn/dudu/impl/dudu.h"
#include "ostra/arr/ap/aphr/aphr.h"
#include "ostra/pell/pell-core/ger/ger.h"

namespace {

// Feeds synthetic pages through TAPO_open, TAPO_set_parameters, TAPO_start_page and TAPO_put_lines
// with the real engine behind them, and checks the bytes that come out. Source builds the raster
// from Pixel, RunPage feeds it in blocks of rows, and on_output appends each accepted buffer to
// the Output passed as the user pointer. The tests parse those bytes and compare them with values
// worked out from the page size and from ModelClasses. An Output must outlive the page writing to
// it, and its buffer_size must be set before the start, because the page header is delivered
// during that call.
struct Output {
  std::vector<uint8_t> bytes;
  std::vector<uint32_t> chunks;  // valid bytes of each delivered buffer
  uint32_t buffer_size = 0;
  bool refuse = false;
};

bool on_output(TAPO_OutputChunk* c) {
  Output* o = static_cast<Output*>(c->toc_User);
  EXPECT_LE(c->toc_Filled, c->toc_Size);
  // This callback keeps the buffer it is given and swaps in no other, so each chunk must still
  // have the size registered at the start.
  EXPECT_EQ(c->toc_Size, o->buffer_size);
  if (o->refuse) return false;
  o->bytes.insert(o->bytes.end(), c->toc_Data, c->toc_Data + c->toc_Filled);
  o->chunks.push_back(c->toc_Filled);
  return true;
}

// Globals, because on_classes receives no user pointer. They hold the latest report only, and -1
// means that no page has reported yet.
std::vector<int32_t> g_reported;
int32_t g_reported_page = -1;
bool on_classes(int32_t page_class, uint32_t, int32_t count, const int32_t* classes) {
  g_reported_page = page_class;
  g_reported.assign(classes, classes + count);
  return true;
}

// Office-like content in the engine's order: white paper, black text bars, a grey
// rule, a coloured block, a few rows of noise.
void Pixel(uint32_t x, uint32_t y, uint8_t rgb[3]) {
  uint8_t v = 255;
  rgb[0] = rgb[1] = rgb[2] = 255;
  // Bars fill rows 8 to 15 of each 40, with a white gap at columns 18 to 23 of each 42.
  if ((y / 8) % 5 == 1 && (x / 6) % 7 != 3) v = 0;
  // The rule overrides a bar: row 50 lies in the bar of rows 48 to 55 and still comes out 128
  // across its whole width, gaps included.
  if (y % 97 == 50) v = 128;
  rgb[0] = rgb[1] = rgb[2] = v;
  if (y > 130 && y < 190 && x > 20 && x < 90) {
    rgb[0] = 200, rgb[1] = 30, rgb[2] = 60;
  }
  if (y > 300 && y < 308) {
    // The noise depends on x and y alone, with unsigned wrap-around, so building a page twice
    // gives the same raster.
    uint32_t h = (x * 2654435761u) ^ (y * 40503u);
    rgb[0] = uint8_t(h), rgb[1] = uint8_t(h >> 8), rgb[2] = uint8_t(h >> 16);
  }
}

struct Page {
  uint32_t w, h, format, mode;
  bool margin = false;  // white paper around the content: the first tiles hold no lossy data
};

// The source rows as the driver hands them (4-byte aligned rows).
std::vector<uint8_t> Source(const Page& p, uint32_t* step) {
  // Both colour orders take three bytes a pixel. A row of 2479 pixels is 7437 bytes and is rounded
  // up to a step of 7440.
  uint32_t comps = p.format == TAPO_FORMAT_GREY ? 1 : 3;
  *step = (p.w * comps + 3) & ~3u;
  // The zero fill gives the padding bytes at the end of each row a fixed value.
  std::vector<uint8_t> src(size_t(*step) * p.h, 0);
  for (uint32_t y = 0; y < p.h; ++y)
    for (uint32_t x = 0; x < p.w; ++x) {
      uint8_t rgb[3];
      Pixel(x, y, rgb);
      // Margin pages: white paper, halftone dots, and the content only away from tile 0,
      // so the first tiles are coded without lossy data.
      if (p.margin && (x < 200 || y < 70 || x + 150 > p.w)) {
        // One 2x2 cell in three is black, along diagonals. On the page 1000 wide this pattern
        // covers columns 0 to 199 and 851 to 999, and rows 0 to 69.
        rgb[0] = rgb[1] = rgb[2] = ((x / 2 + y / 2) % 3 == 0) ? 0 : 255;
      }
      uint8_t* d = &src[size_t(y) * *step + size_t(x) * comps];
      if (p.format == TAPO_FORMAT_GREY) {
        // Equal components pass through unchanged; the coloured block becomes (200 + 30 + 60) / 3
        // = 96, a plain grey.
        d[0] = rgb[0] == rgb[1] && rgb[1] == rgb[2] ? rgb[0] : uint8_t((rgb[0] + rgb[1] + rgb[2]) / 3);
      } else if (p.format == TAPO_FORMAT_BGR) {
        d[0] = rgb[2], d[1] = rgb[1], d[2] = rgb[0];
      } else {
        d[0] = rgb[0], d[1] = rgb[1], d[2] = rgb[2];
      }
    }
  return src;
}

// The class of one output pixel, with the front door's thresholds (black 0, white 255,
// grey tolerance 0).
int PixelClass(const uint8_t* px, bool grey) {
  if (!grey && (px[0] != px[1] || px[1] != px[2])) return 5;
  // The results rise from white 1 through black 2 and grey 4 to colour 5, so ModelClasses can take
  // the maximum as the class of a whole strip.
  if (px[0] == 255) return 1;
  if (px[0] == 0) return 2;
  return 4;
}

// The strip classes of the page from the source raster: strips of `strip` rows.
std::vector<uint8_t> ModelClasses(const Page& p, const std::vector<uint8_t>& src, uint32_t step,
                                  uint32_t strip) {
  const bool grey_out = p.mode == TAPO_OUTPUT_GREY;
  const uint32_t comps = p.format == TAPO_FORMAT_GREY ? 1 : 3;
  // Rounds up so that a short last strip gets its own entry: 257 rows in strips of 8 give 33.
  // strip must not be zero.
  std::vector<uint8_t> out((p.h + strip - 1) / strip, 0);
  for (uint32_t y = 0; y < p.h; ++y)
    for (uint32_t x = 0; x < p.w; ++x) {
      const uint8_t* s = &src[size_t(y) * step + size_t(x) * comps];
      uint8_t px[3];
      if (comps == 1) {
        px[0] = px[1] = px[2] = s[0];
      } else if (p.format == TAPO_FORMAT_BGR) {
        px[0] = s[2], px[1] = s[1], px[2] = s[0];
      } else {
        px[0] = s[0], px[1] = s[1], px[2] = s[2];
      }
      // An empty result tells the caller to skip the class check. The 300x320 BGR page with grey
      // output ends here at its coloured block.
      if (grey_out && !(px[0] == px[1] && px[1] == px[2])) return {};  // no exact grey model
      uint8_t& c = out[y / strip];
      c = std::max<uint8_t>(c, uint8_t(PixelClass(px, grey_out)));
    }
  return out;
}

struct PageRun {
  Output out;
  // Bytes already delivered when TAPO_start_page returns, before a row has been fed.
  uint32_t after_start = 0;
  bool ok = false;
  uint32_t status = 0;
};

PageRun RunPage(const Page& p, const std::vector<uint8_t>& src, uint32_t step, uint32_t buffer_size,
            uint32_t feed = 256) {
  PageRun run;
  TAPO_Context* ctx = nullptr;
  uint32_t status = 0;
  EXPECT_TRUE(TAPO_open(&ctx, &status));
  TAPO_Parameters params{65472, 0xFFFFFFFFu, 32, 300, 600, 600, {0, 0, 0}, {0xFFFF, 0xFFFF, 0xFFFF}, 0};
  EXPECT_TRUE(TAPO_set_parameters(ctx, &params, &status));
  TAPO_PageDescriptor d{p.w, p.h, step, p.format, {}};
  TAPO_OutputOptions o{0, 10, p.mode, 0};
  std::vector<uint8_t> buffer(buffer_size);
  run.out.buffer_size = buffer_size;
  run.ok = TAPO_start_page(ctx, &d, &o, on_output, &run.out, buffer.data(), buffer_size, on_classes, &status);
  run.after_start = uint32_t(run.out.bytes.size());
  // Stops at the first refused block, so status keeps the reason from that call. A failed start
  // skips the loop and keeps its own status.
  for (uint32_t y = 0; run.ok && y < p.h; y += feed) {
    // The last block may be shorter: 600 rows go in as 256, 256 and 88.
    uint32_t n = std::min(feed, p.h - y);
    run.ok = TAPO_put_lines(ctx, src.data() + size_t(y) * step, n, &status);
  }
  run.status = status;
  TAPO_close(ctx);
  return run;
}

constexpr uint32_t kBandRows = 256;

TEST(TapoEndToEnd, PagesReadBackFromTheStream) {
  // The sizes sit on and around the limits: 64 fills a tile exactly, 100 needs padding, 257 rows
  // leave one row for a second band, 4096 rows make 16 bands, and 65472 is the maximum width set
  // in RunPage.
  const Page kPages[] = {
      {64, 64, TAPO_FORMAT_BGR, TAPO_OUTPUT_COLOUR},   {100, 100, TAPO_FORMAT_BGR, TAPO_OUTPUT_COLOUR},
      {100, 256, TAPO_FORMAT_GREY, TAPO_OUTPUT_GREY},  {64, 257, TAPO_FORMAT_BGR, TAPO_OUTPUT_COLOUR},
      {4961, 100, TAPO_FORMAT_BGR, TAPO_OUTPUT_COLOUR}, {256, 1000, TAPO_FORMAT_GREY, TAPO_OUTPUT_GREY},
      {64, 4096, TAPO_FORMAT_BGR, TAPO_OUTPUT_COLOUR}, {65472, 64, TAPO_FORMAT_GREY, TAPO_OUTPUT_GREY},
      {300, 320, TAPO_FORMAT_BGR, TAPO_OUTPUT_GREY},   {128, 130, TAPO_FORMAT_RGB, TAPO_OUTPUT_COLOUR},
      {2479, 600, TAPO_FORMAT_BGR, TAPO_OUTPUT_COLOUR, true}, {1000, 300, TAPO_FORMAT_GREY, TAPO_OUTPUT_GREY, true},
  };
  for (const Page& p : kPages) {
    SCOPED_TRACE(testing::Message() << p.w << "x" << p.h << " format " << p.format << " mode " << p.mode);
    uint32_t step = 0;
    std::vector<uint8_t> src = Source(p, &step);
    const uint32_t kBuffer = 1u << 16;
    // Kept to prove that the engine, which works on the strips it is given, leaves the caller's
    // rows alone.
    const std::vector<uint8_t> original = src;
    PageRun run = RunPage(p, src, step, kBuffer);
    for (size_t i = 0; i < src.size(); ++i) {
      if (src[i] != original[i]) {
        ADD_FAILURE() << "the caller's rows changed first at row " << i / step << " byte " << i % step << ": "
                      << int(original[i]) << " -> " << int(src[i]);
        break;
      }
    }
    ASSERT_TRUE(run.ok) << "status " << run.status;
    EXPECT_EQ(run.after_start, 76u) << "the page header is delivered when the page starts";
    for (uint32_t c : run.out.chunks) EXPECT_LE(c, kBuffer);

    fillmap_stream::Stream s;
    fillmap_stream::Reader reader(run.out.bytes);
    ASSERT_TRUE(reader.Parse(&s)) << reader.error();
    EXPECT_EQ(s.page.bytes, 76u);
    EXPECT_EQ(s.page.version, 300);
    // A power of 6 is a tile width of 64, the divisor used for across and down below.
    EXPECT_EQ(s.page.tile_width_power, 6u);
    EXPECT_EQ(s.page.width, p.w);
    EXPECT_EQ(s.page.depth, 8u);
    EXPECT_EQ(s.page.channels, p.mode == TAPO_OUTPUT_GREY ? 1u : 3u);
    EXPECT_EQ(s.page.res_x, 600u);

    const uint32_t bands = (p.h + kBandRows - 1) / kBandRows;
    ASSERT_EQ(s.bands.size(), bands);
    size_t total = s.page.bytes;
    for (uint32_t i = 0; i < bands; ++i) {
      const fillmap_stream::Band& b = s.bands[i];
      SCOPED_TRACE(testing::Message() << "band " << i);
      total += b.total;
      EXPECT_EQ(b.last, i + 1 == bands ? 1u : 0u);
      // On the page of 257 rows, band 0 has 256 rows and band 1 has a single one.
      const uint32_t rows = std::min(kBandRows, p.h - i * kBandRows);
      EXPECT_EQ(b.y, i * kBandRows);
      EXPECT_EQ(b.band_height, rows);
      EXPECT_EQ(b.width, p.w);
      EXPECT_EQ(b.class_version, 100);
      EXPECT_EQ(b.class_flags, 3);
      // Registers: 15 pairs in slot order, then the address word and 4.
      const std::vector<std::pair<uint32_t, uint32_t>> regs = {
          {32, 1},          {48, 2},          {64, 0},           {80, 0},
          {96, i * kBandRows / 64}, {112, p.w}, {128, rows},     {144, 0},
          {224, 0x20020},   {240, 0x11111111}, {256, 0x03020100}, {272, 0},
          {288, 0},         {304, 0},          {512, 0}};
      EXPECT_EQ(b.registers, regs);
      EXPECT_EQ(b.trailer, (std::vector<uint32_t>{2, 4}));
      ASSERT_EQ(b.images.size(), 1u);
      const fillmap_stream::RocImage& img = b.images[0];
      EXPECT_EQ(img.across, (p.w + 63) / 64);
      EXPECT_EQ(img.down, (rows + 63) / 64);
      EXPECT_EQ(img.channels, p.mode == TAPO_OUTPUT_GREY ? 1u : 3u);
      EXPECT_EQ(img.depth_code, 0u);
      // A tile may be empty in plane 0 or in plane 1, but not in both.
      for (size_t t = 0; t < img.tiles[0].size(); ++t) {
        EXPECT_FALSE(reader.Tile(b, img, 0, t).empty() && reader.Tile(b, img, 1, t).empty())
            << "tile " << t << " has no data";
      }
      // Strip classes from the input.
      std::vector<uint8_t> model = ModelClasses(p, src, step, b.strip_height);
      if (!model.empty()) {
        ASSERT_EQ(b.strip_height, 8u);
        const uint32_t first = b.y / b.strip_height;
        // The model covers the whole page, so this cuts out one band. For 257 rows, band 1 starts
        // at strip 32 and the minimum stops it at the model's 33 entries.
        std::vector<uint8_t> want(model.begin() + first,
                                  model.begin() + std::min<size_t>(model.size(), first + kBandRows / 8));
        EXPECT_EQ(b.classes, want);
      }
    }
    EXPECT_EQ(total, run.out.bytes.size()) << "bytes received = 76 + the band totals";
    // One flush a band (each band fits the buffer here), after the page header's.
    if (run.out.bytes.size() < kBuffer) {
      EXPECT_EQ(run.out.chunks.size(), size_t(bands) + 1);
    }

    // The same page again: the same bytes.
    PageRun again = RunPage(p, src, step, kBuffer, 64);
    // The sizes must match before the loop below, which indexes both runs but is bounded by the
    // first. This run fed 64 rows a call instead of 256, so the block size must not affect the
    // stream.
    ASSERT_EQ(again.out.bytes.size(), run.out.bytes.size());
    size_t diff = 0;
    while (diff < run.out.bytes.size() && again.out.bytes[diff] == run.out.bytes[diff]) ++diff;
    EXPECT_EQ(diff, run.out.bytes.size()) << "first difference at byte " << diff;
  }
}

TEST(TapoEndToEnd, SmallBuffersCarryTheSameBytes) {
  const Page p{700, 600, TAPO_FORMAT_BGR, TAPO_OUTPUT_COLOUR};
  uint32_t step = 0;
  std::vector<uint8_t> src = Source(p, &step);
  PageRun big = RunPage(p, src, step, 1u << 20);
  // The 76-byte header still fits in 100 bytes, but larger bands have to be split over several
  // deliveries.
  PageRun small = RunPage(p, src, step, 100);
  ASSERT_TRUE(big.ok && small.ok);
  EXPECT_EQ(small.out.bytes, big.out.bytes);
  for (uint32_t c : small.out.chunks) EXPECT_LE(c, 100u);
  EXPECT_GT(small.out.chunks.size(), 100u);
  EXPECT_GE(g_reported_page, 0);
}

TEST(TapoEndToEnd, RefusedOutputFailsThePage) {
  const Page p{128, 300, TAPO_FORMAT_GREY, TAPO_OUTPUT_GREY};
  uint32_t step = 0;
  std::vector<uint8_t> src = Source(p, &step);
  TAPO_Context* ctx = nullptr;
  uint32_t status = 0;
  ASSERT_TRUE(TAPO_open(&ctx, &status));
  TAPO_Parameters params{65472, 0xFFFFFFFFu, 32, 300, 600, 600, {0, 0, 0}, {0xFFFF, 0xFFFF, 0xFFFF}, 0};
  ASSERT_TRUE(TAPO_set_parameters(ctx, &params, &status));
  TAPO_PageDescriptor d{p.w, p.h, step, p.format, {}};
  TAPO_OutputOptions o{0, 10, p.mode, 0};
  Output out;
  std::vector<uint8_t> buffer(4096);
  out.buffer_size = 4096;
  ASSERT_TRUE(TAPO_start_page(ctx, &d, &o, on_output, &out, buffer.data(), 4096, nullptr, &status));
  // Set only after the start, since refusing the page header would make the start itself fail.
  out.refuse = true;
  bool ok = TAPO_put_lines(ctx, src.data(), 256, &status);
  // The failure may surface in either call. Once the first has failed the second is skipped, so
  // status is not overwritten.
  ok = ok && TAPO_put_lines(ctx, src.data() + 256 * step, 44, &status);
  EXPECT_FALSE(ok);
  EXPECT_NE(status, 0u);
  // The instance takes the next page.
  out.refuse = false;
  // The failed page left its header here, and the reader must see one stream only.
  out.bytes.clear();
  ASSERT_TRUE(TAPO_start_page(ctx, &d, &o, on_output, &out, buffer.data(), 4096, nullptr, &status));
  EXPECT_TRUE(TAPO_put_lines(ctx, src.data(), 300, &status)) << status;
  fillmap_stream::Stream s;
  fillmap_stream::Reader reader(out.bytes);
  EXPECT_TRUE(reader.Parse(&s)) << reader.error();
  TAPO_close(ctx);
}

// Takes the place of the receptor's hardware creation. It raises an error as well as returning
// null, because the page's status is derived from the raised code.
APHR_Inst* refuse_create(TIMM_Inst*, GER_Inst* err) {
  GER_Diag d{1, "refused", "refuse_create", __FILE__, nullptr};
  GER_raise(err, "ARR_ErrNum", 1u << 16, &d);
  return nullptr;
}

// The receptor's creation fails after it took the sink over: the sink is freed once
// (by the receptor's release), the status says why, and the next page works.
TEST(TapoEndToEnd, ReceptorCreationFailureFreesTheSinkOnce) {
  const Page p{64, 64, TAPO_FORMAT_GREY, TAPO_OUTPUT_GREY};
  uint32_t step = 0;
  std::vector<uint8_t> src = Source(p, &step);
  // Only the creation entry is replaced; the others stay the real functions.
  const DUDU_HardwareOps failing = {refuse_create, APHR_destroy, APHR_serialise_fillmap_page_header,
                                    APHR_serialise_fillmap};
  dudu_set_hardware_ops(&failing);
  PageRun bad = RunPage(p, src, step, 4096);
  // Null restores the default table, which the good page below depends on.
  dudu_set_hardware_ops(nullptr);
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.status, TAPO_STATUS_NO_MEMORY);
  // Creation fails before the page header is written, so the callback must have received nothing.
  EXPECT_TRUE(bad.out.bytes.empty());
  PageRun good = RunPage(p, src, step, 4096);
  EXPECT_TRUE(good.ok) << good.status;
}

}  // namespace
