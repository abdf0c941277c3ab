// Source-image reads: direct copies (with differing row lengths and 16-bit swapping),
// callback reads that fail, over-read or stall, cropped reads against a model, and the
// finish of a read with its buffer handed back.
#include <gtest/gtest.h>

#include <vector>

#include "tests/ostra/arr/ac/acdi/acdi-fixture.h"

namespace {

using acdi_test::Acdi;
using Bytes = std::vector<uint8_t>;

// A callback source over a byte vector: delivers at most `chunk` bytes a call, or what
// `script` says for the call (a count above what was asked over-reads, 0 stalls, -1 fails).
struct Source {
  ACDI_SourceImage img{};
  Bytes data;
  // Moves on by the bytes copied, not by the count reported, so an over-read leaves it at the end
  // of what was really delivered.
  size_t at = 0;
  uint64_t chunk = 1 << 30;
  // Indexed by call number. Calls past its end go back to the chunk rule, so an empty script means
  // plain delivery.
  std::vector<int64_t> script;
  size_t calls = 0;
  int finishes = 0;
  bool finish_ok = true;
  std::vector<void*> released;
  // The public part has to stay the first member, because the release callback gets a pointer to
  // it and casts that back to the whole Owner.
  struct Owner {
    ACDI_BufferOwner pub;
    std::vector<void*>* released;
  };
  ACDI_BufferOwnerOps ops{nullptr, [](ACDI_BufferOwner* o, void* b) { reinterpret_cast<Owner*>(o)->released->push_back(b); }};
  // Holds the addresses of ops and released, which are declared earlier and so are already built
  // when this is initialised.
  Owner owner{{&ops}, &released};
  explicit Source(Bytes d) : data(std::move(d)) {
    // The image and the owner keep pointers into this very object, so a Source must stay where it
    // was built. A copy would still call back into the first one.
    img.agi_Context = this;
    img.agi_Owner = &owner.pub;
    img.agi_Read = [](ACDI_SourceImage*, void* ctx, uint32_t, uint8_t* dest, uint64_t wanted, uint32_t, uint64_t* read,
                      uint32_t, uint32_t, uint32_t, uint32_t) {
      auto* s = static_cast<Source*>(ctx);
      const size_t call = s->calls++;
      // Once the data is used up this gives 0, which the reader sees as a stall if it still wants
      // bytes.
      int64_t n = static_cast<int64_t>(std::min<uint64_t>({wanted, s->chunk, s->data.size() - s->at}));
      if (call < s->script.size()) n = s->script[call];
      // A failing call leaves the read count unwritten and the position where it was.
      if (n < 0) return false;
      *read = static_cast<uint64_t>(n);
      // An over-read is reported but never written: with 30 bytes wanted and 31 scripted, 30 are
      // copied and 31 are claimed, so the destination is not overrun.
      const uint64_t copy = std::min<uint64_t>(static_cast<uint64_t>(n), wanted);
      std::copy_n(s->data.begin() + static_cast<long>(s->at), copy, dest);
      s->at += copy;
      return true;
    };
    img.agi_Finish = [](ACDI_SourceImage*, void* ctx) {
      auto* s = static_cast<Source*>(ctx);
      ++s->finishes;
      return s->finish_ok;
    };
  }
};

Bytes ramp(size_t n) {
  Bytes b(n);
  // A step of 7 repeats only after 256 bytes, so a row copied from the wrong place shows. With
  // 10-byte rows, row 0 starts with 3 and row 1 with 73.
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + 3);
  return b;
}

TEST_F(Acdi, DirectReadsCopyRowsAndSwapSixteenBitSamples) {
  // 3 rows of 10 source bytes into a load buffer of 12-byte rows, then into 8-byte rows.
  const Bytes src = ramp(30);
  struct Case {
    uint32_t row_step;
  };
  for (const Case& c : {Case{12}, Case{8}, Case{10}}) {
    ACDI_SourceImage img{};
    img.agi_Direct = src.data();
    // The 30 source bytes go no higher than 29 * 7 + 3 = 206, so the filler 0xEE (238) can't be
    // mistaken for a copied byte.
    Bytes out(3 * c.row_step, 0xEE);
    ASSERT_TRUE(acdi_load_image(store, &img, c.row_step, 3 * c.row_step, 10, out.data(), false, nullptr, 0,
                                &err.gid_Base, nullptr));
    for (uint32_t r = 0; r < 3; ++r) {
      for (uint32_t x = 0; x < c.row_step; ++x) {
        // With 12-byte rows, columns 10 and 11 keep the filler. With 8-byte rows, the last two
        // bytes of each source row are dropped, yet the source still moves on by 10 a row.
        const uint8_t want = x < 10 ? src[r * 10 + x] : 0xEE;
        ASSERT_EQ(out[r * c.row_step + x], want) << c.row_step << " " << r << "," << x;
      }
    }
    EXPECT_EQ(img.agi_Direct, src.data() + 30) << "the source advances by its own rows";
  }
  // 16-bit samples swap only with the byte-order flag and at most one single sample.
  struct Swap {
    uint16_t depth, single;
    int16_t order;
    bool swapped;
  };
  // The flag is the top bit of the order: -1 and 0x8000 have it and swap, while 0x7FFF has all the
  // other bits and does not.
  for (const Swap& w : {Swap{4, 1, -1, true}, Swap{4, 0, int16_t(0x8000), true}, Swap{4, 2, -1, false},
                        Swap{4, 1, 0x7FFF, false}, Swap{3, 1, -1, false}}) {
    ACDI_SourceDescriptor d{w.depth, w.single, {0, 0, 0}, w.order};
    const Bytes two = {1, 2, 3, 4};
    ACDI_SourceImage img{&d, two.data(), nullptr, nullptr, nullptr, nullptr};
    Bytes out(4);
    ASSERT_TRUE(acdi_load_image(store, &img, 4, 4, 4, out.data(), false, nullptr, 0, &err.gid_Base, nullptr));
    EXPECT_EQ(out, w.swapped ? (Bytes{2, 1, 4, 3}) : two) << w.depth << " " << w.single << " " << w.order;
  }
}

TEST_F(Acdi, CallbackReadsStopAtFailureOverReadOrNothing) {
  struct Case {
    std::vector<int64_t> script;
    bool ok;
    uint64_t position;
  };
  // The position is the count of good bytes before the bad call. In the over-read case the first
  // call gives 10, and the 31 claimed by the second are not added.
  const Case kCases[] = {
      {{}, true, 0},          // whole at once
      {{10, 10, 20}, true, 0},
      {{10, 0}, false, 10},   // nothing read while bytes are still wanted: an error, not a loop
      {{10, 31}, false, 10},  // more than was still wanted
      {{-1}, false, 0},
  };
  for (const Case& c : kCases) {
    Source s(ramp(40));
    s.script = c.script;
    Bytes out(40, 0);
    uint64_t position = 777;
    // Resets the holder so that the number and message checked below come from this case and not
    // from the one before.
    GER_with_diag_init(&err);
    const bool ok = acdi_load_image(store, &s.img, 10, 40, 10, out.data(), false, nullptr, 0, &err.gid_Base, &position);
    EXPECT_EQ(ok, c.ok) << c.script.size();
    if (ok) {
      EXPECT_EQ(out, s.data);
      EXPECT_EQ(position, 777u) << "untouched on success";
    } else {
      EXPECT_EQ(position, c.position);
      EXPECT_EQ(err.gid_Base.ger_Number, 6u);
      EXPECT_STREQ(GER_get_string_property(&err.gid_Base, GER_key_message, ""),
                   "ACDI: GOP image read function failed or over-read data or no data is read.");
    }
  }
  // A single read takes what one call gives.
  Source s(ramp(40));
  // The call below sets the single-read flag, so 16 of the 40 wanted bytes are a success. Without
  // the flag a short read is followed by further calls, as the 10, 10, 20 script shows.
  s.chunk = 16;
  Bytes out(40, 0);
  ASSERT_TRUE(acdi_load_image(store, &s.img, 10, 40, 10, out.data(), true, nullptr, 0, &err.gid_Base, nullptr));
  EXPECT_EQ(s.calls, 1u);
  EXPECT_EQ(s.at, 16u);
}

TEST_F(Acdi, CroppedReadsTakeTheBoxFromEitherSource) {
  // A 20 x 12 source of 3-byte pixels; crop x 4..11, y 3..9, read in two calls of 4 rows.
  constexpr uint32_t kRow = 60;
  const Bytes src = ramp(kRow * 12);
  // Right and bottom are exclusive: 11 - 4 = 7 pixels, or 21 bytes a row, and 9 - 3 = 6 rows. The
  // model's 12 is the left edge, 4 pixels of 3 bytes.
  const ACDI_CropBox crop{4, 3, 11, 9};
  const auto model = [&](uint32_t row, uint32_t i) { return src[row * kRow + 12 + i]; };
  for (bool direct : {true, false}) {
    Source s(src);
    s.chunk = 7;  // callback rows come in pieces
    if (direct) s.img.agi_Direct = src.data();
    Bytes out(8 * 30, 0xEE);
    uint32_t lines = 0;
    // The callback can't seek, so the 180 bytes of rows 0 to 2 have to be read and dropped before
    // row 3 arrives. The second call goes on with the same source and must follow this one.
    ASSERT_TRUE(acdi_load_cropped_image(store, &s.img, &crop, kRow, 24, out.data(), 30, 2, &lines, 3, 4, nullptr, 0,
                                        &err.gid_Base, nullptr));
    EXPECT_EQ(lines, 4u);
    ASSERT_TRUE(acdi_load_cropped_image(store, &s.img, &crop, kRow, 24, out.data() + 4 * 30, 30, 2, &lines, 7, 4,
                                        nullptr, 0, &err.gid_Base, nullptr));
    // The count adds up over the calls: rows 3 to 6 gave 4, and of rows 7 to 10 only 7 and 8 lie
    // in the box. The last two output rows keep their filler.
    EXPECT_EQ(lines, 6u) << "not past the crop bottom";
    for (uint32_t r = 0; r < 8; ++r) {
      for (uint32_t x = 0; x < 30; ++x) {
        const bool inside = r < 6 && x >= 2 && x < 2 + 21;
        ASSERT_EQ(out[r * 30 + x], inside ? model(3 + r, x - 2) : 0xEE) << direct << " " << r << "," << x;
      }
    }
  }
  // A box beyond the source rows is refused before anything is read.
  Source s(src);
  // The right edge is 30 pixels of 3 bytes, 90 bytes, while a source row has 60.
  const ACDI_CropBox wide{10, 0, 30, 2};
  Bytes out(100);
  uint32_t lines = 0;
  EXPECT_FALSE(acdi_load_cropped_image(store, &s.img, &wide, kRow, 24, out.data(), 100, 0, &lines, 0, 2, nullptr, 0,
                                       &err.gid_Base, nullptr));
  EXPECT_EQ(s.calls, 0u);
}

TEST_F(Acdi, FinishingAReadHandsTheBufferBack) {
  Source s(ramp(4));
  int buffer = 0;
  EXPECT_TRUE(acdi_release_gop_image(store, &s.img, &buffer, 0, true, nullptr, 0, &err.gid_Base));
  EXPECT_EQ(s.finishes, 0) << "nothing read, nothing to finish";
  EXPECT_TRUE(acdi_release_gop_image(store, &s.img, &buffer, 4, false, nullptr, 0, &err.gid_Base));
  EXPECT_EQ(s.finishes, 1);
  // Neither call gave the buffer back: the first asked for it but had read nothing, and the second
  // had read 4 bytes but did not ask.
  EXPECT_TRUE(s.released.empty());
  s.finish_ok = false;
  EXPECT_FALSE(acdi_release_gop_image(store, &s.img, &buffer, 4, true, nullptr, 0, &err.gid_Base));
  EXPECT_STREQ(GER_get_string_property(&err.gid_Base, GER_key_message, ""),
               "ACDI: Failed to finish GOP image read callback.");
  ASSERT_EQ(s.released.size(), 1u) << "the buffer goes back even then";
  EXPECT_EQ(s.released[0], &buffer);
}

TEST(AcdiCodes, TransformCodesBySizeAndForAnySetting) {
  // Settings from the mode count upwards have no table entry of their own and fall back by
  // channels: 1 for three, 12 for four, otherwise 0.
  for (uint32_t setting = 0; setting < 9; ++setting) {
    for (uint32_t ch : {1u, 3u, 4u}) {
      const uint32_t want = setting == ARR_JPEG_SUBSAMPLE_NONE ? 0
                            : setting < ARR_JPEG_SUBSAMPLE_N_MODES ? acdi_transform_code(setting, ch)
                            : ch == 3 ? 1 : ch == 4 ? 12 : 0;
      EXPECT_EQ(acdi_transform_code_any(setting, ch), want) << setting << "/" << ch;
    }
  }
  ARR_ReceptorCapabilities caps{};
  // A zeroed instance with two fields set is enough here, as choosing a code needs no opened
  // store.
  ACDI_Inst s{};
  s.adi_RenderCaps = &caps;
  s.adi_TransformsEnabled = 1;
  struct Case {
    bool ycc;
    ARR_JpegSubSample sub;
    uint32_t channels;
    uint8_t size_class;
    uint64_t bytes;
    uint32_t code;
  };
  // Automatic subsampling depends on size. Class 8 changes code above 52428800 bytes (50 MiB) and
  // class 9 above twice that, with the limit itself still on the lower side. The rows with a fixed
  // mode give a code even for 1 byte.
  const Case kCases[] = {
      {false, ARR_JPEG_SUBSAMPLE_2x2, 3, 0, 1, 0},
      {true, ARR_JPEG_SUBSAMPLE_AUTO, 3, 8, 52428800, 1},
      {true, ARR_JPEG_SUBSAMPLE_AUTO, 3, 8, 52428801, 4},
      {true, ARR_JPEG_SUBSAMPLE_AUTO, 3, 9, 104857600, 1},
      {true, ARR_JPEG_SUBSAMPLE_AUTO, 4, 9, 104857600, 0},
      {true, ARR_JPEG_SUBSAMPLE_AUTO, 4, 9, 104857601, 13},
      {true, ARR_JPEG_SUBSAMPLE_1x2, 3, 0, 1, 3},
      {true, ARR_JPEG_SUBSAMPLE_1x2, 4, 0, 1, 14},
      {true, ARR_JPEG_SUBSAMPLE_2x1, 4, 0, 1, 15},
      {true, ARR_JPEG_SUBSAMPLE_2x2, 3, 0, 1, 4},
      {true, ARR_JPEG_SUBSAMPLE_NONE, 3, 0, 1, 0},
      {true, ARR_JPEG_SUBSAMPLE_1x1, 4, 0, 1, 12},
      {true, ARR_JPEG_SUBSAMPLE_1x1, 1, 0, 1, 0},
  };
  for (const Case& c : kCases) {
    // The instance points at these capabilities, so changing them in place is enough for the next
    // call to see the case.
    caps.apc_RocCaps.acc_UseYcc = c.ycc;
    caps.apc_RocCaps.acc_JpegSubSampleSize = c.sub;
    EXPECT_EQ(acdi_transform_code_by_size(&s, c.channels, c.size_class, c.bytes), c.code)
        << c.sub << " " << c.channels << " " << int(c.size_class) << " " << c.bytes;
  }
  s.adi_TransformsEnabled = 0;
  EXPECT_EQ(acdi_transform_code_by_size(&s, 3, 0, 1), 0u);
  uint8_t buf[12] = {};
  acdi_fill_ff_pixels(buf, 2, 3);
  // Two rows of 2 bytes, 3 bytes apart, so the third byte of each row stays 0. The call before it
  // fills 2 pixels of 3 bytes without a gap.
  acdi_fill_ff_rows(buf + 6, 2, 2, 3);
  EXPECT_EQ(Bytes(buf, buf + 12), (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0xFF, 0xFF, 0}));
}

}  // namespace
