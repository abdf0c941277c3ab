#include "driver/ddi/render_feed.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "driver/ddi/outmod.h"
#include "tests/driver/ddi/tapo_fake.h"

namespace {

// The bytes are copied because the callback's data pointer is not assumed to stay valid once the
// callback returns.
struct Chunk {
  std::string bytes;
  bool last;
};
// Global because RecordChunk is a plain function pointer in the module table and never looks at
// its job argument.
std::vector<Chunk> g_chunks;
bool g_refuse = false;

// Returning 0 tells the feed that the chunk was refused. The refusal comes before the push, so a
// refused chunk leaves no trace in g_chunks.
uint64_t RecordChunk(const void* data, void*, OutModDataDescriptor* d) {
  if (g_refuse) return 0;
  g_chunks.push_back({std::string(static_cast<const char*>(data), d->odd_Count), d->odd_LastOfPage != 0});
  return 1;
}

class RenderFeed : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeTapoReset();
    g_chunks.clear();
    g_refuse = false;
    table_.omt_Function = RecordChunk;
    pdev_.pd_Magic = kPdevMagic;
    pdev_.pd_Version = kPdevVersion;
    pdev_.pd_OutMod = &table_;
    pdev_.pd_OutModJob = &job_;
    pdev_.pd_ResX = 600;
    pdev_.pd_ResY = 300;
  }
  // Runs for tests that never opened session_ or already closed it, which works because closing
  // null succeeds. The context count then catches any engine context that a failure path left
  // open.
  void TearDown() override {
    RenderCloseSession(session_);
    EXPECT_EQ(FakeTapo().contexts_open, 0u);
  }
  void Open(uint32_t size = 1 << 20, uint32_t limit = 1 << 20) {
    ASSERT_TRUE(RenderOpenSession(&pdev_, &session_, size, limit, FALSE));
  }
  // The bytes the output module received for the pages so far, and the last flags.
  std::string Received() const {
    std::string all;
    for (const Chunk& c : g_chunks) all += c.bytes;
    return all;
  }
  // Pixels in memory order: blue first, red last.
  static std::string Bgr(uint8_t b, uint8_t g, uint8_t r, size_t pixels) {
    std::string s;
    for (size_t i = 0; i < pixels; ++i) s += {static_cast<char>(b), static_cast<char>(g), static_cast<char>(r)};
    return s;
  }

  Pdev pdev_{};
  OutputModuleTable table_{};
  int job_ = 0;
  RenderSession* session_ = nullptr;
};

TEST_F(RenderFeed, SixHundredRowsGoAsTwoFullBatchesAndOneOfEightyEight) {
  Open();
  ASSERT_TRUE(RenderStartPage(session_, 50, 600, kRenderPageBgr));
  // 600 rows in batches of 256 round up to 3: 256 + 256 + 88.
  EXPECT_EQ(session_->rs_BatchesExpected, 3u);
  // A row of 50 pixels is 150 bytes, padded to a stride of 152. The memset below fills only the
  // 150, with the row number modulo 256, so a swapped or skewed row would show.
  std::vector<uint8_t> rows(600 * 152, 0);
  for (size_t y = 0; y < 600; ++y) std::memset(&rows[y * 152], static_cast<int>(y & 0xFF), 150);
  ASSERT_TRUE(RenderPutRows(session_, rows.data(), 50, 600, 152));
  ASSERT_EQ(FakeTapo().pages.size(), 1u);
  // All 600 rows are in, yet the page must stay open until RenderEndPage.
  EXPECT_FALSE(FakeTapo().pages[0].finished);
  ASSERT_TRUE(RenderEndPage(session_));
  const FakeTapoPage& page = FakeTapo().pages[0];
  EXPECT_EQ(page.puts, (std::vector<uint32_t>{256, 256, 88}));
  EXPECT_TRUE(page.finished);
  EXPECT_EQ(page.format, TAPO_FORMAT_BGR);
  EXPECT_EQ(page.row_step, 152u);
  // What the output module got is exactly what the engine gave the callback, and only the
  // final chunk is flagged last.
  EXPECT_EQ(Received(), page.delivered);
  ASSERT_FALSE(g_chunks.empty());
  // Written as i + 1 < size so that the unsigned arithmetic cannot wrap; the final chunk is
  // checked separately.
  for (size_t i = 0; i + 1 < g_chunks.size(); ++i) EXPECT_FALSE(g_chunks[i].last) << i;
  EXPECT_TRUE(g_chunks.back().last);
  std::string expect;
  for (size_t y = 0; y < 600; ++y) expect += std::string(150, static_cast<char>(y & 0xFF));
  EXPECT_EQ(FakeTapoPixels(page), expect);
  // The engine's first axis is the horizontal resolution.
  EXPECT_EQ(FakeTapo().params.tp_ResX, 600);
  EXPECT_EQ(FakeTapo().params.tp_ResY, 300);
  EXPECT_EQ(FakeTapo().params.tp_MaxWidth, kRenderMaxWidth);
  EXPECT_EQ(FakeTapo().params.tp_FillmapVersion, 300);
}

TEST_F(RenderFeed, ExactlyOneLastChunkOnEveryPageOfManyChunks) {
  Open(0, 0);  // the floor: 64 KiB chunks
  // 512 is exactly two batches with no remainder, 700 leaves a partial batch of 188, and 64 and 1
  // never fill one. The last flag must come out once in each case.
  for (uint32_t height : {512u, 700u, 64u, 1u}) {
    // Cleared for each page because the session stays open over all four and the count below is
    // per page.
    g_chunks.clear();
    ASSERT_TRUE(RenderStartPage(session_, 2000, height, kRenderPageBgr)) << height;
    std::vector<uint8_t> rows(size_t{height} * 6000, 0x40);
    ASSERT_TRUE(RenderPutRows(session_, rows.data(), 2000, height, 6000));
    ASSERT_TRUE(RenderEndPage(session_));
    size_t lasts = 0;
    for (const Chunk& c : g_chunks) lasts += c.last;
    EXPECT_EQ(lasts, 1u) << height;
    EXPECT_TRUE(g_chunks.back().last) << height;
    EXPECT_EQ(Received(), FakeTapo().pages.back().delivered) << height;
    EXPECT_EQ(FakeTapo().pages.back().rows, height);
  }
}

TEST_F(RenderFeed, OutputBufferHasAFloorAndTheLimitKeepsTheAnswer) {
  struct Case {
    uint32_t answer;
    uint32_t buffer;
  };
  // The first two answers are raised to the 65536 floor, the third sits on it and the last is
  // above it. The job limit must still be the raw answer, so 1000 gives a buffer of 65536 and a
  // limit of 1000.
  for (const Case& c : {Case{0, 65536}, Case{1000, 65536}, Case{65536, 65536}, Case{1 << 20, 1 << 20}}) {
    FakeTapoReset();
    RenderSession* s = nullptr;
    ASSERT_TRUE(RenderOpenSession(&pdev_, &s, c.answer, c.answer, FALSE));
    ASSERT_TRUE(RenderStartPage(s, 8, 1, kRenderPageBgr));
    EXPECT_EQ(FakeTapo().pages[0].buffer_size, c.buffer) << c.answer;
    EXPECT_EQ(FakeTapo().pages[0].job_limit, c.answer);
    RenderCloseSession(s);
  }
}

TEST_F(RenderFeed, GreyPagesConvertBgrRows) {
  Open();
  ASSERT_TRUE(RenderStartPage(session_, 4, 2, kRenderPageGrey));
  EXPECT_EQ(FakeTapo().pages[0].format, TAPO_FORMAT_GREY);
  EXPECT_EQ(FakeTapo().pages[0].colour_mode, TAPO_OUTPUT_GREY);
  // White, blue, green, red; then black and a mid grey.
  const uint8_t rows[2][12] = {{255, 255, 255, 255, 0, 0, 0, 255, 0, 0, 0, 255}, {0, 0, 0, 128, 128, 128, 0, 0, 0}};
  // The two rows lie back to back in the array, so a stride of 12 from rows[0] reaches the second.
  ASSERT_TRUE(RenderPutRows(session_, rows[0], 4, 2, 12));
  ASSERT_TRUE(RenderEndPage(session_));
  const std::string px = FakeTapoPixels(FakeTapo().pages[0]);
  ASSERT_EQ(px.size(), 8u);
  // The weights are in 16384ths: green 9616, red 4900 and the remaining 1868 for blue, where 1868
  // * 255 >> 14 = 29. Green gives 149 and red 76. The second row lists only three pixels; the
  // fourth is zero-filled, hence the final 0.
  const uint8_t expect[8] = {255, 29, (9616 * 255) >> 14, (4900 * 255) >> 14, 0, 128, 0, 0};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(static_cast<uint8_t>(px[i]), expect[i]) << i;
}

TEST_F(RenderFeed, BlankPagesAreWhite) {
  Open();
  ASSERT_TRUE(RenderStartPage(session_, 33, 300, kRenderPageBgr));
  // The first call already runs past a batch of 256, and the second supplies just the one row
  // still due, so blank rows must add up across calls.
  ASSERT_TRUE(RenderPutBlankRows(session_, 299));
  ASSERT_TRUE(RenderPutBlankRows(session_, 1));
  ASSERT_TRUE(RenderEndPage(session_));
  EXPECT_EQ(FakeTapoPixels(FakeTapo().pages[0]), std::string(33 * 3 * 300, '\xFF'));
}

// Bands below 24 bits are converted by their palette, and nothing beyond the given width
// is read or copied: the source's padding never reaches the page.
TEST_F(RenderFeed, IndexedAndNarrowRowsAreConvertedWithinTheirWidth) {
  Open();
  const uint32_t mono[2] = {0x000000, 0xFFFFFF};
  const uint32_t four[3] = {0x000000, 0x0000FF, 0xFF0000};  // black, red, blue (red low)
  uint32_t grey[256];
  for (uint32_t i = 0; i < 256; ++i) grey[i] = i * 0x010101;
  struct Case {
    uint32_t bits;
    const uint32_t* palette;
    uint32_t entries;
    std::vector<uint8_t> row;  // 8-byte stride, padded with 0xA5 past the width
    uint32_t width;
    std::string bgr;  // expected page pixels (page width 6)
  };
  const std::string white = Bgr(255, 255, 255, 1);
  // 0xA0 is 1010 in binary, so white, black, white, black. In the 4-bit row, 0x12 0x0A gives
  // indexes 1, 2, 0; the low nibble 0xA is past the width and also past the three palette entries.
  // Page pixels beyond the given width must be white.
  const Case cases[] = {
      {1, mono, 2, {0xA0, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5}, 4,
       white + Bgr(0, 0, 0, 1) + white + Bgr(0, 0, 0, 1) + white + white},
      {4, four, 3, {0x12, 0x0A, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5}, 3, Bgr(0, 0, 255, 1) +
                                                                           Bgr(255, 0, 0, 1) + Bgr(0, 0, 0, 1) +
                                                                           white + white + white},
      {8, grey, 256, {10, 20, 30, 40, 50, 0xA5, 0xA5, 0xA5}, 5,
       Bgr(10, 10, 10, 1) + Bgr(20, 20, 20, 1) + Bgr(30, 30, 30, 1) + Bgr(40, 40, 40, 1) + Bgr(50, 50, 50, 1) + white},
      {24, nullptr, 0, {1, 2, 3, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5}, 1, Bgr(1, 2, 3, 1) + white + white + white + white + white},
  };
  for (const Case& c : cases) {
    // Drops the earlier pages so that pages[0] is this case's page, while the session stays open.
    FakeTapoClearPages();
    ASSERT_TRUE(RenderStartPage(session_, 6, 1, kRenderPageBgr));
    ASSERT_TRUE(RenderSetSourceFormat(session_, c.bits, c.palette, c.entries)) << c.bits;
    std::vector<uint8_t> row = c.row;
    ASSERT_TRUE(RenderPutRows(session_, row.data(), c.width, 1, 8)) << c.bits;
    ASSERT_TRUE(RenderEndPage(session_));
    EXPECT_EQ(FakeTapoPixels(FakeTapo().pages[0]), c.bgr) << c.bits;
  }
  // The grey page of an 8-bit grey band keeps the grey values; of a 1-bit band 0 and 255.
  FakeTapoClearPages();
  ASSERT_TRUE(RenderStartPage(session_, 6, 2, kRenderPageGrey));
  ASSERT_TRUE(RenderSetSourceFormat(session_, 8, grey, 256));
  const uint8_t g[8] = {0, 1, 127, 254, 255, 0xA5, 0xA5, 0xA5};
  ASSERT_TRUE(RenderPutRows(session_, g, 5, 1, 8));
  // The source format may change between bands of one page. The bits of 0x55 start 0, 1, 0, 1, 0,
  // 1, which become 0 and 255 in turn.
  ASSERT_TRUE(RenderSetSourceFormat(session_, 1, mono, 2));
  const uint8_t m[1] = {0x55};
  ASSERT_TRUE(RenderPutRows(session_, m, 6, 1, 1));
  ASSERT_TRUE(RenderEndPage(session_));
  EXPECT_EQ(FakeTapoPixels(FakeTapo().pages[0]),
            std::string("\x00\x01\x7F\xFE\xFF\xFF", 6) + std::string("\x00\xFF\x00\xFF\x00\xFF", 6));
  // 16 bits has no conversion, and an indexed depth needs a palette, unlike the 24-bit case above
  // that passes null.
  EXPECT_FALSE(RenderSetSourceFormat(session_, 16, grey, 256));
  EXPECT_FALSE(RenderSetSourceFormat(session_, 8, nullptr, 0));
}

TEST_F(RenderFeed, RowsBeyondThePageAndShortPagesAreRefused) {
  Open();
  ASSERT_TRUE(RenderStartPage(session_, 4, 100, kRenderPageGrey));
  std::vector<uint8_t> rows(101 * 12, 0);
  // One row too many refuses the whole call: no row is taken, and the page still accepts the 99
  // rows that follow.
  EXPECT_FALSE(RenderPutRows(session_, rows.data(), 4, 101, 12));
  EXPECT_TRUE(FakeTapo().pages[0].puts.empty());
  ASSERT_TRUE(RenderPutRows(session_, rows.data(), 4, 99, 12));
  // One row short: the page is dropped, never sent half with a last chunk.
  g_chunks.clear();
  EXPECT_FALSE(RenderEndPage(session_));
  EXPECT_TRUE(g_chunks.empty());
  // The failed end closed the page, so there is none to add rows to. Zero rows, two lines down,
  // still succeed because there is nothing to do.
  EXPECT_FALSE(RenderPutBlankRows(session_, 1));
  EXPECT_FALSE(RenderPutRows(nullptr, rows.data(), 4, 1, 12));
  EXPECT_TRUE(RenderPutRows(session_, rows.data(), 4, 0, 12));
  // The next page starts on a fresh context.
  ASSERT_TRUE(RenderStartPage(session_, 4, 1, kRenderPageGrey));
  ASSERT_TRUE(RenderPutBlankRows(session_, 1));
  EXPECT_TRUE(RenderEndPage(session_));
}

TEST_F(RenderFeed, EngineAndOutputFailuresFailTheFeed) {
  Open();
  FakeTapo().fail_put_after = 1;
  ASSERT_TRUE(RenderStartPage(session_, 4, 600, kRenderPageBgr));
  std::vector<uint8_t> rows(600 * 12, 0);
  EXPECT_FALSE(RenderPutRows(session_, rows.data(), 4, 600, 12));
  // The failure sticks: ending the page cannot turn it into a success or send a last chunk.
  EXPECT_FALSE(RenderEndPage(session_));
  size_t lasts = 0;
  for (const Chunk& c : g_chunks) lasts += c.last;
  EXPECT_EQ(lasts, 0u);

  // The output module refusing a chunk fails the page; nothing more of it is sent.
  FakeTapoClearPages();
  g_chunks.clear();
  ASSERT_TRUE(RenderStartPage(session_, 2000, 600, kRenderPageBgr));
  std::vector<uint8_t> big(600 * 6000, 0);
  g_refuse = true;
  EXPECT_FALSE(RenderPutRows(session_, big.data(), 2000, 600, 6000));
  // Accepting again before the end is deliberate: if RenderEndPage tried to send more of the
  // failed page, the chunk would now be recorded and the empty check would catch it.
  g_refuse = false;
  EXPECT_FALSE(RenderEndPage(session_));
  EXPECT_TRUE(g_chunks.empty());
}

// Closing with a page still open: the engine's teardown delivers what it holds into the
// output buffer while the session still owns it, and the feed sends none of it.
TEST_F(RenderFeed, CloseWithAnOpenPageSendsNothingMore) {
  Open();
  ASSERT_TRUE(RenderStartPage(session_, 100, 600, kRenderPageBgr));
  // 256 rows of 300 bytes are one full batch, so the engine already holds data when the session
  // closes.
  std::vector<uint8_t> rows(256 * 300, 7);
  ASSERT_TRUE(RenderPutRows(session_, rows.data(), 100, 256, 300));
  const size_t before = g_chunks.size();
  EXPECT_TRUE(RenderCloseSession(session_));
  // Keeps TearDown from closing the same session twice.
  session_ = nullptr;
  EXPECT_EQ(g_chunks.size(), before);
  EXPECT_GT(FakeTapo().pages[0].delivered.size(), 16u);  // the teardown did flush
  for (const Chunk& c : g_chunks) EXPECT_FALSE(c.last);
}

TEST_F(RenderFeed, ResetTakesTheNewRecordsResolutionsByOrientation) {
  Open();
  Pdev next = pdev_;
  next.pd_ResX = 1200;
  next.pd_ResY = 600;
  next.pd_Orientation = kOrientLandscape;  // exchanged: 1200 is the paper's vertical
  ASSERT_TRUE(RenderResetSession(&next, session_));
  EXPECT_EQ(session_->rs_Pdev, &next);
  // Landscape swaps the axes: the engine's horizontal value comes from pd_ResY and its vertical
  // one from pd_ResX.
  EXPECT_EQ(FakeTapo().params.tp_ResX, 600);
  EXPECT_EQ(FakeTapo().params.tp_ResY, 1200);
  EXPECT_FALSE(RenderResetSession(nullptr, session_));
  EXPECT_FALSE(RenderStartPage(nullptr, 1, 1, 0));
  EXPECT_TRUE(RenderCloseSession(nullptr));
  RenderSession* none = nullptr;
  EXPECT_FALSE(RenderOpenSession(nullptr, &none, 0, 0, FALSE));
  EXPECT_FALSE(RenderOpenSession(&pdev_, nullptr, 0, 0, FALSE));
  FakeTapo().fail_open = 1;
  EXPECT_FALSE(RenderOpenSession(&pdev_, &none, 0, 0, FALSE));
  EXPECT_EQ(none, nullptr);
}

TEST_F(RenderFeed, ChunksFromAnotherThreadArriveInOrder) {
  FakeTapo().threaded = true;
  Open(0, 0);
  ASSERT_TRUE(RenderStartPage(session_, 3000, 300, kRenderPageBgr));
  std::vector<uint8_t> rows(300 * 9000);
  // A row of 9000 bytes advances the pattern by 9000 * 7 modulo 256 = 24, so neighbouring rows
  // differ.
  for (size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<uint8_t>(i * 7);
  ASSERT_TRUE(RenderPutRows(session_, rows.data(), 3000, 300, 9000));
  ASSERT_TRUE(RenderEndPage(session_));
  // g_chunks has no lock, so it is read only after RenderEndPage has returned, by which time the
  // last chunk must have arrived.
  EXPECT_EQ(Received(), FakeTapo().pages[0].delivered);
  EXPECT_TRUE(g_chunks.back().last);
}

}  // namespace
