// Stored images decoded back through the codecs' decoder, and what changes them after
// the fact: degrading, recompression, squeeze, size-limit fitting and the banded ROC output.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "ostra/arr/ac/achd/achd.h"
#include "ostra/arr/ar/arut/arr-mem-estimator.h"
#include "tests/ostra/arr/ac/achd/achd-fixture.h"
#include "tests/ostra/arr/ac/acdi/acdi-fixture.h"

namespace {

using acdi_test::Acdi;
using Bytes = std::vector<uint8_t>;

// Stores generated pages as compressed images, changes them through the store's fitting,
// squeezing, recompression and band calls, and decodes them again to see that they are still
// whole. A page goes in by 64-row strips, and its image id then leads to the record, whose sizes,
// quality and levels the tests compare before and after a call. Decoding follows the chain of
// parts and measures the largest difference from the page: none for a lossless image, some for a
// lossy one. A store allows one open read at a time, so each read is ended before the next begins.
constexpr uint32_t kTile = 64;

// A page of `channels` bytes a pixel: flat areas, hard edges, a gradient and a noisy corner,
// so that raw, palette, edge and (lossy jobs) lossy tiles all occur.
Bytes page(uint32_t w, uint32_t h, uint32_t channels, uint32_t seed) {
  Bytes p(uint64_t{w} * h * channels);
  uint32_t x = seed;
  for (uint32_t r = 0; r < h; ++r) {
    for (uint32_t c = 0; c < w; ++c) {
      for (uint32_t k = 0; k < channels; ++k) {
        uint8_t v;
        if (r < h / 3) {
          // The jump at half the width is the hard edge; on both sides of it the samples are
          // constant.
          v = static_cast<uint8_t>(c < w / 2 ? 0x30 + 10 * k : 0xE0);
        } else if (r < 2 * h / 3) {
          // Rises by 2 a column and wraps at 256, so a wide page also gets a sharp step every 128
          // columns.
          v = static_cast<uint8_t>((c * 2 + r + 40 * k) & 0xFF);
        } else {
          // The 32-bit product wraps on purpose, and the top byte is taken because the low bits of
          // such a generator repeat quickly. The same seed gives the same page.
          v = static_cast<uint8_t>((x = x * 1664525u + 1013904223u) >> 24);
        }
        p[(uint64_t{r} * w + c) * channels + k] = v;
      }
    }
  }
  return p;
}

// Stores the page through 64-row strips of the builder's own buffer (padded to a whole tile
// width), as the image builder does; answers the image id.
ACDI_ImageId flatten(Acdi& t, const Bytes& px, uint32_t w, uint32_t h, const ARR_PixelFormat& f, bool lossless) {
  const uint32_t channels = f.csi_NumNonalphaChans + (f.csi_HasAlpha ? 1 : 0);
  // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and this function
  // returns an id. A failure is recorded and the function goes on.
  ACDI_WriteHandle wh{};
  EXPECT_TRUE(ACDI_flattened_image_begin(t.store, &wh, 1, &f, w, h, lossless, false, &t.err.gid_Base))
      << GER_get_string_property(&t.err.gid_Base, GER_key_message, "");
  // Counted in pixels: a width of 300 gives 320, and 200 gives 256.
  const uint32_t stride = (w + kTile - 1) / kTile * kTile;
  for (uint32_t top = 0; top < h; top += kTile) {
    // The last strip may be short: a height of 200 gives 64, 64, 64 and 8 rows. The buffer is
    // still 64 rows high, with zeros below the page's rows.
    const uint32_t rows = std::min(kTile, h - top);
    Bytes strip(uint64_t{stride} * kTile * channels, 0);
    for (uint32_t r = 0; r < rows; ++r) {
      std::copy_n(px.begin() + static_cast<long>((uint64_t{top} + r) * w * channels), uint64_t{w} * channels,
                  strip.begin() + static_cast<long>(uint64_t{r} * stride * channels));
    }
    // Every part (the alpha part too) reads its samples out of the same whole pixels.
    for (ACDI_WriteHandle* part = &wh; part; part = part->awh_Next) {
      EXPECT_TRUE(acdi_image_tiles_pad_and_store(part, strip.data(), top, w, rows, stride, kTile, &t.err.gid_Base))
          << GER_get_string_property(&t.err.gid_Base, GER_key_message, "") << " " << t.err.gid_Base.ger_Location;
    }
  }
  // The flush has to come before any read, since an image still being written can't be opened.
  EXPECT_TRUE(ACDI_flattened_image_flush(&wh, 1));
  return wh.awh_ImageId;
}

// The early failures return a difference of 0, so the difference means nothing until ok has been
// checked.
struct Decoded {
  bool ok = true;
  uint32_t worst = 0;  // largest sample difference inside the image
};

// Every tile of every part decoded by the codecs' decoder through the store's read entry,
// compared with the page.
Decoded decode_and_compare(Acdi& t, ACDI_ImageId id, const Bytes& px, uint32_t w, uint32_t h, uint32_t channels) {
  Decoded d;
  for (ACDI_ImageId part = id; part != kAcdiNoImage;) {
    auto* rec = static_cast<ACDI_CompressedRecord*>(acdi_get_image_by_id(t.store, part, true));
    if (!rec) return Decoded{false, 0};
    const uint32_t n = rec->acr_Job.aij_Channels;
    // A part holds a run of the pixel's samples. This is where the run starts: a part stored after
    // three colour samples would start at 3.
    const uint32_t first = rec->acr_Job.aij_SamplesBefore;
    ACHD_DcmpHandle rh{};
    if (!ACDI_read_achd_image_begin(t.store, part, &rh, &t.err.gid_Base)) return Decoded{false, 0};
    Bytes out(uint64_t{kTile} * kTile * channels);
    const uint32_t across = rec->acr_Info.aii_TilesAcross;
    for (uint32_t tile = 0; tile < rec->acr_Job.aij_TileCount; ++tile) {
      uint8_t has = 0;
      // A tile that decodes without error but reports no data counts as a failure too. The row
      // step covers whole pixels, so a part lands at its own samples' places.
      if (!ACHD_dcmp_image_tile(t.store->adi_Achd, &rh, tile, out.data(), kTile * channels, &has) || !has) d.ok = false;
      // With 5 tiles across, tile 7 is column 2 of row 1, so its corner is at x 128, y 64.
      const uint32_t x0 = tile % across * kTile, y0 = tile / across * kTile;
      // Edge tiles reach past the page, and the padding there has nothing to be compared with.
      for (uint32_t r = 0; r < kTile && y0 + r < h; ++r) {
        for (uint32_t c = 0; c < kTile && x0 + c < w; ++c) {
          for (uint32_t k = 0; k < n; ++k) {
            const int want = px[((uint64_t{y0} + r) * w + x0 + c) * channels + first + k];
            const int got = out[(uint64_t{r} * kTile + c) * channels + first + k];
            d.worst = std::max<uint32_t>(d.worst, static_cast<uint32_t>(std::abs(want - got)));
          }
        }
      }
    }
    // Bad tiles clear ok without leaving the loop, so the read is ended even then. Left open, it
    // would make the begin for the next part fail.
    if (!ACDI_read_deferred_image_end(t.store, part, &rh)) d.ok = false;
    part = rec->acr_NextPart;
  }
  return d;
}

TEST_F(Acdi, StoredTilesDecodeBackExactlyWhenLossless) {
  struct Case {
    uint32_t w, h;
    ARR_PixelFormat f;
  };
  // 300 x 200 needs 5 x 4 tiles with a partly filled last column and row. 513 rows are eight full
  // strips and a ninth of a single row.
  const Case kCases[] = {
      {300, 200, {8, 0, 0, 3, GCM_CST_ADDITIVE}},   // partial tile column and row
      {256, 256, {8, 0, 0, 1, GCM_CST_ADDITIVE}},   // one band of whole tiles
      {64, 513, {8, 0, 0, 4, GCM_CST_SUBTRACTIVE}}, // a tall band-crossing strip stack
  };
  for (const Case& c : kCases) {
    const uint32_t channels = c.f.csi_NumNonalphaChans + (c.f.csi_HasAlpha ? 1 : 0);
    const Bytes px = page(c.w, c.h, channels, c.w * 31 + c.h);
    const ACDI_ImageId id = flatten(*this, px, c.w, c.h, c.f, true);
    ASSERT_NE(id, kAcdiNoImage);
    const Decoded d = decode_and_compare(*this, id, px, c.w, c.h, channels);
    EXPECT_TRUE(d.ok) << c.w << "x" << c.h;
    EXPECT_EQ(d.worst, 0u) << c.w << "x" << c.h;
    EXPECT_EQ(ACDI_dec_ref(store, id), 0);
  }
  // Each image was released down to a count of 0, so the store's total must have come back to
  // nothing.
  EXPECT_EQ(store->adi_ImageMemory, 0u);
}

TEST_F(Acdi, OnlyOneReadIsOpenAndOnlyOfAFinishedImage) {
  const ARR_PixelFormat grey{8, 0, 0, 1, GCM_CST_ADDITIVE};
  ACDI_WriteHandle wh{};
  ASSERT_TRUE(ACDI_flattened_image_begin(store, &wh, 1, &grey, 64, 64, true, false, &err.gid_Base));
  ACHD_DcmpHandle h{}, other{};
  EXPECT_FALSE(ACDI_read_achd_image_begin(store, wh.awh_ImageId, &h, &err.gid_Base)) << "still being written";
  Bytes strip(64 * 64, 7);
  ASSERT_TRUE(acdi_image_tiles_pad_and_store(&wh, strip.data(), 0, 64, 64, 64, 64, &err.gid_Base));
  ASSERT_TRUE(ACDI_flattened_image_flush(&wh, 1));
  ASSERT_TRUE(ACDI_read_achd_image_begin(store, wh.awh_ImageId, &h, &err.gid_Base));
  EXPECT_FALSE(ACDI_read_achd_image_begin(store, wh.awh_ImageId, &other, &err.gid_Base));
  // A refused end must leave the first read open, which the check of the store's open handle
  // confirms.
  EXPECT_FALSE(ACDI_read_deferred_image_end(store, wh.awh_ImageId, &other)) << "not the open one";
  // Deleting the store ends the open read (TearDown checks that nothing leaks).
  EXPECT_EQ(store->adi_OpenRead, &h);
  // The store still points at h, so h has to live until this returns. The pointer is then cleared
  // because TearDown deletes again, and that call is expected to succeed on null.
  EXPECT_TRUE(ACDI_delete(store));
  store = nullptr;
}

// A lossy page under 1 MiB: baseline, at the level floor, so that fitting must recompress.
struct Fit : Acdi {
  static constexpr uint32_t kW = 512, kH = 512;
  // Runs before the store is made. The 12 is where the level starts, and fitting can lower it from
  // there.
  void adjust(ARR_ReceptorCapabilities* c) override { c->apc_RocCaps.acc_MaxNumSpectralPartitions = 12; }
  // 512 x 512 pixels of 3 bytes are 786432 bytes, below the 1048576 of a MiB.
  Bytes px = page(kW, kH, 3, 5);
  ACDI_ImageId id = kAcdiNoImage;
  ARR_MemEstimator est{};
  ACDI_CompressedRecord* record() { return static_cast<ACDI_CompressedRecord*>(acdi_get_image_by_id(store, id, true)); }
  // Each test calls this first: before it there is no image to look up and the estimator is not
  // set up for the store.
  void make() {
    id = flatten(*this, px, kW, kH, ARR_PixelFormat{8, 0, 0, 3, GCM_CST_ADDITIVE}, false);
    acdi_estimator_init(store, &est);
  }
  uint64_t measure() {
    // Starting from a reset estimator makes the results of two calls comparable.
    ARR_mem_estimator_reset(&est);
    return acdi_mem_estimate(store, false, 0, &est);
  }
};

TEST_F(Fit, WithinTheLimitNothingChanges) {
  make();
  ACDI_CompressedRecord* r = record();
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(store->adi_Degradable, 0);
  ASSERT_EQ(r->acr_Job.aij_Quality, 2);
  // A copy, not a reference, because recompression would change the record's own partition and the
  // comparison would see no difference.
  const ASBD_Job before = r->acr_Job.aij_Partition;
  const uint64_t size = measure();
  uint8_t ok = 0;
  // At the limit counts as within it.
  ASSERT_TRUE(acdi_fit_to_limit(store, &est, size, false, false, 0, false, &ok, true, &err.gid_Base));
  EXPECT_EQ(ok, 1);
  for (uint32_t c = 0; c < kAsbdMaxChannels; ++c) EXPECT_EQ(r->acr_Job.aij_Partition.asj_DataBytes[c], before.asj_DataBytes[c]);
  EXPECT_EQ(r->acr_Recompressed, 0);
  EXPECT_EQ(store->adi_MaxLevel, caps.apc_RocCaps.acc_MaxNumSpectralPartitions);
}

TEST_F(Fit, ASmallLimitIsMetAndTheImageStillDecodes) {
  make();
  ACDI_CompressedRecord* r = record();
  ASSERT_NE(r, nullptr);
  const uint64_t size = measure();
  const uint64_t memory = store->adi_ImageMemory;
  // A quarter of the image memory has to go: with 400000 bytes held, the limit lies 100000 below
  // the present estimate.
  const uint64_t limit = size - memory / 4;
  uint8_t ok = 0;
  ASSERT_TRUE(acdi_fit_to_limit(store, &est, limit, false, false, 0, false, &ok, true, &err.gid_Base))
      << GER_get_string_property(&err.gid_Base, GER_key_message, "");
  EXPECT_EQ(ok, 1);
  // Measures again, so the result does not rest on the flag alone.
  EXPECT_LE(measure(), limit);
  EXPECT_LT(store->adi_ImageMemory, memory);
  EXPECT_GE(r->acr_Job.aij_Quality, 1);
  EXPECT_LE(r->acr_QFactor, store->adi_Achd->ahi_Settings.achs_Lossy.ajs_QFactorMax);
  EXPECT_GE(store->adi_MaxLevel, 1u);
  const Decoded d = decode_and_compare(*this, id, px, kW, kH, 3);
  EXPECT_TRUE(d.ok);
  EXPECT_LT(d.worst, 256u);
  EXPECT_EQ(ACDI_dec_ref(store, id), 0);
  EXPECT_EQ(store->adi_ImageMemory, 0u);
}

TEST_F(Fit, AnUnreachableLimitEndsAtTheFloorWithoutOk) {
  make();
  uint8_t ok = 1;
  // The return value says that the run had no error, and the flag says whether the limit was met.
  // A limit of 1 byte gives true with a flag of 0.
  ASSERT_TRUE(acdi_fit_to_limit(store, &est, 1, false, false, 0, false, &ok, true, &err.gid_Base))
      << GER_get_string_property(&err.gid_Base, GER_key_message, "");
  EXPECT_EQ(ok, 0);
  EXPECT_LE(store->adi_MaxLevel, 2u);
  ACDI_CompressedRecord* r = record();
  EXPECT_EQ(r->acr_RecompressedLossy, 1);
  EXPECT_TRUE(decode_and_compare(*this, id, px, kW, kH, 3).ok);
}

TEST_F(Fit, DegradableBytesNeverExceedWhatTheImagesHold) {
  make();
  // A second, lossless image: nothing of it is degradable.
  const Bytes small = page(200, 100, 1, 9);
  const ACDI_ImageId other = flatten(*this, small, 200, 100, ARR_PixelFormat{8, 0, 0, 1, GCM_CST_ADDITIVE}, true);
  uint64_t held = 0;
  for (ACDI_ImageId i : {id, other}) {
    auto* r = static_cast<ACDI_CompressedRecord*>(acdi_get_image_by_id(store, i, true));
    // What both images hold, with bytes still pending, is the most that degrading could ever free.
    held += r->acr_Info.aii_Memory + ACHD_job_pending_bytes(&r->acr_Job);
  }
  uint64_t previous = 0;
  // Goes from the highest level down, carrying the last amount along, so each step is checked
  // against the one before it.
  for (int32_t level = 12; level >= 1; --level) {
    const uint64_t plain = acdi_degradable_bytes(store, &est, level, false, false, 0);
    const uint64_t with = acdi_degradable_bytes(store, &est, level, true, false, 0);
    EXPECT_LE(plain, held) << level;
    EXPECT_LE(with, held) << level << ": a forecast above the second level's share frees nothing, never 2^64";
    EXPECT_GE(plain, previous) << "lower levels free at least as much";
    previous = plain;
  }
  // After the loop this is the amount at level 1. Without this check, zeros at all levels would
  // pass the bounds above.
  EXPECT_GT(previous, 0u);
  // Only band-marked images count when asked to.
  EXPECT_EQ(acdi_degradable_bytes(store, &est, 2, false, true, 0), 0u);
}

TEST_F(Fit, SqueezeEdgeCases) {
  make();
  ACDI_CompressedRecord* r = record();
  const ASBD_Job before = r->acr_Job.aij_Partition;
  // Compares the data sizes channel by channel, not the bytes themselves.
  const auto unchanged = [&] {
    for (uint32_t c = 0; c < kAsbdMaxChannels; ++c) {
      if (r->acr_Job.aij_Partition.asj_DataBytes[c] != before.asj_DataBytes[c]) return false;
    }
    return true;
  };
  uint8_t degraded = 9, satisfied = 9;
  // Nothing needed: satisfied, nothing done.
  ASSERT_TRUE(ACDI_squeeze_images(store, &est, nullptr, nullptr, 0, 1 << 20, kW * kH, false, 0, &degraded, &satisfied,
                                  &err.gid_Base));
  EXPECT_EQ(satisfied, 1);
  EXPECT_EQ(degraded, 0);
  EXPECT_TRUE(unchanged());
  // More needed than the images hold in all: nothing done.
  ASSERT_TRUE(ACDI_squeeze_images(store, &est, nullptr, nullptr, store->adi_ImageMemory + 1, 1 << 20, kW * kH, false,
                                  0, &degraded, &satisfied, &err.gid_Base));
  EXPECT_EQ(satisfied, 0);
  EXPECT_TRUE(unchanged());
  // Images that are a small share of the memory, or that cover many pages' area, are not recompressed.
  const uint64_t need = store->adi_ImageMemory - 1;
  // The first pair makes the images half of the memory. The second halves the page area, so one
  // 512 x 512 image covers two pages. The third gives no memory total at all.
  for (const auto& [total_mem, total_pixel] : {std::pair<uint64_t, uint64_t>{store->adi_ImageMemory * 2, kW * kH},
                                               std::pair<uint64_t, uint64_t>{store->adi_ImageMemory, kW * kH / 2}, 
                                               std::pair<uint64_t, uint64_t>{0, kW * kH}}) {
    if (acdi_degradable_bytes(store, &est, 5, false, false, 0) >= need) break;  // degrading would serve instead
    ASSERT_TRUE(ACDI_squeeze_images(store, &est, nullptr, nullptr, need, total_mem, total_pixel, false, 0, &degraded,
                                    &satisfied, &err.gid_Base));
    EXPECT_EQ(degraded, 0) << total_mem << " " << total_pixel;
    EXPECT_TRUE(unchanged());
  }
  // A store with no progressive image has nothing to degrade.
  const uint64_t memory = store->adi_ImageMemory;
  ASSERT_TRUE(ACDI_squeeze_images(store, &est, nullptr, nullptr, memory / 20, memory, kW * kH, false, 0, &degraded,
                                  &satisfied, &err.gid_Base));
  EXPECT_EQ(degraded, 0);
  EXPECT_TRUE(unchanged());
  // Set by hand because the image made here leaves it at 0. Otherwise the missing progressive
  // image, and not the level, could be what stops the squeeze.
  store->adi_Degradable = 1;
  // At level 5 squeezing does nothing.
  store->adi_MaxLevel = 5;
  const uint64_t at5 = store->adi_ImageMemory;
  ASSERT_TRUE(ACDI_squeeze_images(store, &est, nullptr, nullptr, at5 / 2, at5, kW * kH, false, 0, &degraded, &satisfied,
                                  &err.gid_Base));
  EXPECT_EQ(degraded, 0);
  EXPECT_EQ(store->adi_ImageMemory, at5);
  EXPECT_TRUE(decode_and_compare(*this, id, px, kW, kH, 3).ok);
}

TEST_F(Fit, RecompressionClampsTheQFactorAndRefusesBusyImages) {
  make();
  ACDI_CompressedRecord* r = record();
  const uint16_t qmax = store->adi_Achd->ahi_Settings.achs_Lossy.ajs_QFactorMax;
  // Asks for 40 above the maximum. The call succeeds with a lowered factor instead of failing.
  ASSERT_TRUE(acdi_recompress_image(store, r, &est, r->acr_Job.aij_CmpMode, static_cast<uint16_t>(qmax + 40), 64,
                                    &err.gid_Base))
      << GER_get_string_property(&err.gid_Base, GER_key_message, "");
  EXPECT_LE(r->acr_QFactor, qmax);
  EXPECT_EQ(r->acr_Recompressed, 1);
  EXPECT_EQ(store->adi_EdgeMetric, 64);
  EXPECT_EQ(store->adi_ImageMemory, r->acr_Info.aii_Memory) << "the image memory follows the record";
  // Written by hand to stand for an image in the middle of processing. It is put back to 2 below
  // so that the final decode can open the image.
  r->acr_Info.aii_State = 1;
  EXPECT_FALSE(acdi_recompress_image(store, r, &est, 0, 10, 0, &err.gid_Base));
  EXPECT_STREQ(GER_get_string_property(&err.gid_Base, GER_key_message, ""),
               "Cannot recompress an image that is being processed.");
  r->acr_Info.aii_State = 2;
  EXPECT_TRUE(decode_and_compare(*this, id, px, kW, kH, 3).ok);
}

TEST_F(Acdi, BandedRocBuildsEveryBandThenWritesThemInTurn) {
  // 256 x 300: 4 x 5 tiles; bands of 2 tile rows: 8, 8 and a last band of 4 tiles.
  const Bytes px = page(256, 300, 3, 17);
  const ACDI_ImageId id = flatten(*this, px, 256, 300, ARR_PixelFormat{8, 0, 0, 3, GCM_CST_ADDITIVE}, true);
  auto* r = static_cast<ACDI_CompressedRecord*>(acdi_get_image_by_id(store, id, true));
  ASSERT_NE(r, nullptr);
  ARR_MemEstimator est;
  acdi_estimator_init(store, &est);
  // The store was made with a pointer to these capabilities, so switches set now still reach it.
  caps.apc_BandedRocDegradeEnabled = true;
  caps.apc_BandedRocRecompressEnabled = true;
  // The limit of 2^40 bytes is far above the image, so this run builds the lists without lowering
  // anything. 300 rows make 5 tile rows, and at 2 to a band that is 3 bands.
  ASSERT_TRUE(ACDI_banded_roc_fit_to_band_size(store, &est, 2, uint64_t{1} << 40, &err.gid_Base));
  ASSERT_EQ(r->acr_BandEntries, 3u);
  for (uint32_t b = 0; b < 3; ++b) {
    auto* list = static_cast<ASBD_VirtualJob*>(r->acr_BandLists[b]);
    ASSERT_NE(list, nullptr) << b;
    EXPECT_EQ(list->avj_TileCount, b < 2 ? 8u : 4u) << "the last band ends at the image's last tile";
  }
  EXPECT_EQ(store->adi_MaxLevel, caps.apc_RocCaps.acc_MaxNumSpectralPartitions) << "nothing lowered";
  achd_test::TestStream out;
  ASSERT_TRUE(acdi_banded_roc_header_serialise(store, &out.pub, &err.gid_Base));
  ASSERT_GE(out.bytes.size(), 8u);
  // Four 16-bit words with the low byte first: 1, 2, 64 and 64.
  EXPECT_EQ(Bytes(out.bytes.begin(), out.bytes.begin() + 8), (Bytes{1, 0, 2, 0, 64, 0, 64, 0}));
  EXPECT_EQ(store->adi_BandCount, 3);
  uint8_t last = 0;
  for (uint32_t b = 0; b < 3; ++b) {
    const size_t before = out.bytes.size();
    // No band number is passed: the store keeps its own place, so the header comes first and the
    // bands follow in order. The last flag turns 1 with the third.
    ASSERT_TRUE(ACDI_banded_roc_serialise_one_band(store, &out.pub, &last, &err.gid_Base));
    EXPECT_EQ(last, b == 2 ? 1 : 0);
    EXPECT_GT(out.bytes.size(), before);
    EXPECT_EQ(r->acr_BandLists[b], nullptr) << "written and freed";
  }
  // A write the stream refuses fails the band.
  ASSERT_TRUE(ACDI_banded_roc_fit_to_band_size(store, &est, 2, uint64_t{1} << 40, &err.gid_Base));
  achd_test::TestStream refusing;
  refusing.accept = 0;
  EXPECT_FALSE(acdi_banded_roc_header_serialise(store, &refusing.pub, &err.gid_Base));
  // Over the limit: without degrading allowed it fails at once; a lossless image has no level
  // to drop, and without recompression allowed that fails too.
  struct Case {
    bool degrade, recompress;
    const char* message;
  };
  for (const Case& c : {Case{false, true, "ACDI_banded_roc_fit_to_band_size - Failed to meet band size limit"},
                        Case{true, false,
                             "ACDI_banded_roc_fit_to_band_size - Re-compression not enabled. Failed to achieve band "
                             "size target"}}) {
    caps.apc_BandedRocDegradeEnabled = c.degrade;
    caps.apc_BandedRocRecompressEnabled = c.recompress;
    // Both cases expect number 2, so a holder left from the first would hide a second failure that
    // reports nothing.
    GER_with_diag_init(&err);
    // No band fits in 1 byte, so which message comes back depends on the two switches alone.
    EXPECT_FALSE(ACDI_banded_roc_fit_to_band_size(store, &est, 2, 1, &err.gid_Base));
    // The holder keeps the message's first 80 characters.
    EXPECT_EQ(std::string(GER_get_string_property(&err.gid_Base, GER_key_message, "")).substr(0, 60),
              std::string(c.message).substr(0, 60));
    EXPECT_EQ(err.gid_Base.ger_Number, 2u);
  }
  EXPECT_FALSE(ACDI_banded_roc_fit_to_band_size(store, &est, 0, 1000, &err.gid_Base)) << "no band of 0 tiles";
  EXPECT_EQ(ACDI_dec_ref(store, id), 0) << "the record's band lists go with it (LeakSanitizer)";
}

}  // namespace
