// Records of the software fillmap stream against hand-computed bytes, the readers of
// colour values and stops, and the records' conditions on stores filled by hand.
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "ostra/arr/ar/arsd/arsd.h"
#include "ostra/pell/pell-core/gio/gio-mem.h"
#include "tests/ostra/arr/ar/arsd/arsd-page-fixture.h"
#include "tests/support/sw_fillmap_stream.h"

namespace {

using arsd_test::Holder;
using arsd_test::Page;
using arsd_test::PageOptions;
using arsd_test::VecStream;
using Bytes = std::vector<uint8_t>;

// Value 0 is kept for alpha whether or not the colour has one, so channel i goes to cv_Values[i +
// 1], while cv_NumChannels counts alpha just when it is present. colour(8, true, {9}, 200) gives
// the values 200, 9 and a count of 2; colour(8, false, {1, 2, 3}) gives 0, 1, 2, 3 and a count of
// 3. Eleven channels reach the last of the 12 values, so a longer list must not be passed.
ARR_ColourValue colour(uint8_t bits, bool alpha, std::vector<uint16_t> channels, uint16_t a = 0) {
  ARR_ColourValue c{};
  c.cv_Bits = bits;
  c.cv_HasAlpha = alpha ? 1 : 0;
  c.cv_NumChannels = static_cast<uint16_t>(channels.size() + (alpha ? 1 : 0));
  c.cv_Values[0] = a;
  for (size_t i = 0; i < channels.size(); ++i) c.cv_Values[i + 1] = channels[i];
  return c;
}

// A read stream over bytes.
struct In {
  Bytes bytes;
  GIO_Stream* s = nullptr;
  Page* page;
  // The bytes are moved into the member before the stream is opened, so the pointer handed over
  // belongs to a buffer that lives as long as this object. If the open leaves s null, the
  // destructor has nothing to close.
  In(Page& p, Bytes b) : bytes(std::move(b)), page(&p) {
    EXPECT_EQ(GIO_stream_open_buffer(bytes.data(), bytes.size(), TIMM_get_gmm(&p.alloc), &s), 0);
  }
  // The stream is closed while its bytes are still there, because members are destroyed after this
  // body has run.
  ~In() {
    if (s) GIO_close(s);
  }
};

// A colour starts with three bytes: bits per value, the channel count without alpha, and the alpha
// flag. 8-bit values follow in index order, alpha first (200, 9). 16-bit values come alpha first
// too, low byte first (0xABCD as CD AB), but the channels then run backwards: 0x3333, 0x2222,
// 0x1111.
TEST(ArsdColourValue, HandVectorsAndReadBack) {
  struct Case {
    ARR_ColourValue c;
    Bytes bytes;
  } cases[] = {
      {colour(8, false, {1, 2, 3}), {0x08, 0x03, 0x00, 0x01, 0x02, 0x03}},
      {colour(16, false, {0x1111, 0x2222, 0x3333}), {0x10, 0x03, 0x00, 0x33, 0x33, 0x22, 0x22, 0x11, 0x11}},
      {colour(16, true, {0x1111, 0x2222, 0x3333}, 0xABCD),
       {0x10, 0x03, 0x01, 0xCD, 0xAB, 0x33, 0x33, 0x22, 0x22, 0x11, 0x11}},
      {colour(8, true, {9}, 200), {0x08, 0x01, 0x01, 200, 9}},
  };
  Page p(PageOptions{301, true, false, 64});
  ASSERT_TRUE(p.ok);
  for (const Case& c : cases) {
    VecStream s;
    Holder err;
    ASSERT_TRUE(ASUS_serialise_colour_value(&c.c, &s.pub, err.get()));
    EXPECT_EQ(s.bytes, c.bytes);
    // The size function is checked against the bytes really written, so that the two cannot drift
    // apart.
    EXPECT_EQ(ASUS_colour_value_size(&c.c), c.bytes.size());
    In in(p, s.bytes);
    ARR_ColourValue back{};
    ASSERT_TRUE(ASUS_deserialise_colour_value(&back, in.s, err.get()));
    EXPECT_TRUE(ARR_colour_equal(&back, &c.c));
    // The channel count is compared separately, because the record holds it without alpha and the
    // reader has to add the alpha back: a record count of 3 with the flag set becomes 4.
    EXPECT_EQ(back.cv_NumChannels, c.c.cv_NumChannels);
  }
}

TEST(ArsdColourValue, ReaderRefusesWhatTheRecordCannotHold) {
  Page p(PageOptions{301, true, false, 64});
  ASSERT_TRUE(p.ok);
  const Bytes cases[] = {
      {0x08, 12, 0x01},                 // 12 channels and alpha: 13 values
      {0x08, 11, 0x00},                 // channel 11 would be value 11 of 12: fits, but short
      {0x00, 0x01, 0x00, 0x05},         // 0 bits
      {0x11, 0x01, 0x00, 0x05, 0x00},   // 17 bits
      {0x20, 0x06, 0x00},               // 6 float channels beside the alpha slot
      {0x08, 0x03, 0x00, 0x01, 0x02},   // ends inside a value
      {0x10, 0x01, 0x00, 0x01},         // ends inside a 16-bit value
  };
  for (const Bytes& b : cases) {
    In in(p, b);
    Holder err;
    ARR_ColourValue c{};
    // 0x5A is a bit count that none of the cases carries, so a reader that stores its header
    // before checking the rest would be seen to overwrite it.
    c.cv_Bits = 0x5A;
    EXPECT_FALSE(ASUS_deserialise_colour_value(&c, in.s, err.get())) << int(b[1]);
    EXPECT_EQ(err.code(), 3u);
    EXPECT_EQ(c.cv_Bits, 0x5A) << "nothing is stored on failure";
  }
}

// Three equal channels give the three channels the same slope, which keeps expected values easy to
// work out. The positions go in as doubles through arr_F; a test of fixed-point fills has to set
// arr_Fx afterwards. The list links stay null, so the result is a complete list of one stop.
ARFS_GradientStop stop(uint16_t start_value, uint16_t end_value, double start, double end) {
  ARFS_GradientStop s{};
  s.ags_Start = colour(8, false, {start_value, start_value, start_value});
  s.ags_End = colour(8, false, {end_value, end_value, end_value});
  s.ags_StartPos.arr_F = start;
  s.ags_EndPos.arr_F = end;
  return s;
}

TEST(ArsdStops, ListsBlocksAndReadBack) {
  ARFS_GradientStop a = stop(0, 10, 0.0, 0.5), b = stop(10, 20, 0.5, 0.75), c = stop(20, 30, 0.75, 1.0);
  // Two 8-bit colours of 3 + 3 bytes and two 8-byte positions make 28 bytes. A flag byte stands
  // before each record, so one stop takes 29 bytes and three take 87.
  const size_t rec = 6 + 6 + 16;
  {
    VecStream s;
    Holder err;
    ASSERT_TRUE(arsd_serialise_gradient_stops(&s.pub, &a, err.get()));
    ASSERT_EQ(s.bytes.size(), 1 + rec);
    EXPECT_EQ(s.bytes[0], 0);
  }
  // Both directions are linked, because the writer is later handed the middle stop and needs
  // ags_Prev to get back to the head.
  a.ags_Next = &b;
  b.ags_Prev = &a;
  b.ags_Next = &c;
  c.ags_Prev = &b;
  VecStream s;
  Holder err;
  ASSERT_TRUE(arsd_serialise_gradient_stops(&s.pub, &b, err.get())) << "from any record of the list";
  ASSERT_EQ(s.bytes.size(), 3 * (1 + rec));
  // The flag byte is 1 when another record follows and 0 before the last one; the flags of the
  // three records lie at offsets 0, 29 and 58.
  EXPECT_EQ(s.bytes[0], 1);
  EXPECT_EQ(s.bytes[1 + rec], 1);
  EXPECT_EQ(s.bytes[2 * (1 + rec)], 0);
  // Read back through the store's scratch chain: three stops, four positions.
  Page p(PageOptions{301, true, false, 64});
  ASSERT_TRUE(p.ok);
  // The second round reads the same bytes into the same store, so it also shows that a chain left
  // over from an earlier read does no harm to the next.
  for (int round = 0; round < 2; ++round) {
    In in(p, s.bytes);
    uint32_t count = 0;
    ARFS_GradientStop* list = nullptr;
    ASSERT_TRUE(arsd_deserialise_gradient_stops_float(&count, &list, p.ar->ars_FillStore, in.s, err.get()));
    // The count is of positions and not of records: three adjoining stops have the four positions
    // 0, 0.5, 0.75 and 1.
    EXPECT_EQ(count, 4u);
    const ARFS_GradientStop* r = list;
    for (const ARFS_GradientStop* want : {&a, &b, &c}) {
      ASSERT_NE(r, nullptr);
      EXPECT_TRUE(ARR_colour_equal(&r->ags_Start, &want->ags_Start));
      EXPECT_EQ(r->ags_EndPos.arr_F, want->ags_EndPos.arr_F);
      // Slope 0 belongs to alpha, so slope 1 is that of the first channel. The value rises by 10
      // in each stop: over 0.5 that is a slope of 20, over 0.25 it is 40.
      EXPECT_DOUBLE_EQ(r->ags_Slopes[1].arr_F, 10.0 / (want->ags_EndPos.arr_F - want->ags_StartPos.arr_F));
      r = r->ags_Next;
    }
  }
  VecStream b9;
  ASSERT_TRUE(arsd_serialise_fill_block9(&b9.pub, err.get()));
  // A block is the byte 0x10, a 32-bit payload length, a 16-bit kind and a byte 1, then the
  // payload. Here the length is 1 and the kind 9, which makes 8 + 1 = 9 bytes.
  EXPECT_EQ(b9.bytes, (Bytes{0x10, 0x01, 0x00, 0x00, 0x00, 0x09, 0x00, 0x01, 0x01}));
  VecStream b8;
  ASSERT_TRUE(arsd_serialise_two_colour_block(&a, &c, &b8.pub, err.get()));
  ASSERT_EQ(b8.bytes.size(), 64u);
  // This is the low byte of the payload length: 8 bytes of block head and 56 of payload are the 64
  // bytes above.
  EXPECT_EQ(b8.bytes[1], 56u);
}

TEST(ArsdStops, FlatStopsGetTheSteepestFiniteSlopeAndWideStopsAreRefused) {
  Page p(PageOptions{301, true, false, 64});
  ASSERT_TRUE(p.ok);
  // Start and end lie at the same position, so the plain quotient would be 255 / 0. The reader has
  // to put a huge finite slope in its place, as an infinite one would turn into NaN when
  // multiplied by a distance of 0.
  ARFS_GradientStop flat = stop(0, 255, 0.5, 0.5);
  VecStream s;
  Holder err;
  ASSERT_TRUE(arsd_serialise_gradient_stop(&s.pub, &flat, err.get()));
  In in(p, s.bytes);
  ARFS_GradientStop r{};
  ASSERT_TRUE(arsd_deserialise_gradient_stop_float(&r, in.s, err.get()));
  EXPECT_TRUE(std::isfinite(r.ags_Slopes[1].arr_F));
  EXPECT_GT(r.ags_Slopes[1].arr_F, 1e300);
  EXPECT_EQ(r.ags_Slopes[0].arr_F, 0.0) << "neither colour has alpha";
  // The three colour channels use slopes 1 to 3; the slots after them must be cleared and not left
  // as they were.
  for (int i = 4; i < 11; ++i) EXPECT_EQ(r.ags_Slopes[i].arr_F, 0.0) << i;
  // A stop of 11 channels would need 12 slopes.
  ARFS_GradientStop wide{};
  wide.ags_Start = colour(8, false, std::vector<uint16_t>(11, 1));
  wide.ags_End = wide.ags_Start;
  VecStream w;
  // The writer accepts the wide stop, since the colour itself holds 11 channels. It is the reader
  // that has to refuse it, because alpha's slot and 11 channels do not fit the 11 slopes.
  ASSERT_TRUE(arsd_serialise_gradient_stop(&w.pub, &wide, err.get()));
  In in2(p, w.bytes);
  Holder err2;
  EXPECT_FALSE(arsd_deserialise_gradient_stop_float(&r, in2.s, err2.get()));
  EXPECT_EQ(err2.code(), 3u);
}

TEST(ArsdTransfer, TablesIdentityOnFailureAndApply) {
  Page p(PageOptions{301, true, false, 64});
  ASSERT_TRUE(p.ok);
  ARFS_Inst* fills = p.ar->ars_FillStore;
  // The lambda is passed as a plain function pointer and so can capture nothing; a static counter
  // is reachable without a capture. It is set to 0 in a separate statement because the initial
  // value of a static is not applied again when the test is repeated in one process.
  static uint32_t calls;
  calls = 0;
  // The callback gets k tables of n entries and fills them with the inverse, so entry 0 becomes
  // 255 and entry 255 becomes 0.
  auto invert = [](void*, uint8_t** t, uint32_t, uint32_t, uint32_t n, uint32_t k, uint8_t) {
    ++calls;
    for (uint32_t j = 0; j < k; ++j) {
      for (uint32_t i = 0; i < n; ++i) t[j][i] = static_cast<uint8_t>(255 - i);
    }
    return true;
  };
  auto refuse = [](void*, uint8_t** t, uint32_t, uint32_t, uint32_t, uint32_t, uint8_t) {
    t[0][0] = 99;  // half-done work is undone
    return false;
  };
  int user = 0;
  VecStream s;
  Holder err;
  ASSERT_TRUE(arsd_serialise_transfer_fn_context(&s.pub, fills, &user, invert, 1, err.get()));
  // One leading byte and four tables of 256 entries make 1025 bytes. Byte 1 is the first entry of
  // the first table and byte 1024 the last entry of the last, so the two ends show that the single
  // call reached the outer tables.
  ASSERT_EQ(s.bytes.size(), 1025u);
  EXPECT_EQ(s.bytes[0], 1);
  EXPECT_EQ(s.bytes[1], 255);
  EXPECT_EQ(s.bytes[1024], 0);
  EXPECT_EQ(calls, 1u);
  // A 16-bit sample is looked up by its high byte, and the result is repeated in both bytes.
  // 0x1234 uses entry 0x12 = 18, which holds 237, and gives 237 * 0x101 = 0xEDED. The other two
  // samples show that the low byte has no influence: 0xFF00 gives 0 and 0x00FF gives 0xFFFF.
  uint16_t samples[3] = {0x1234, 0xFF00, 0x00FF};
  uint8_t* channel[1] = {reinterpret_cast<uint8_t*>(samples)};
  EXPECT_TRUE(arsd_transfer_fn_apply(fills->afs_Transfer, channel, 2, 16, 3, 1));
  EXPECT_EQ(samples[0], (255 - 0x12) * 0x101);
  EXPECT_EQ(samples[1], 0);
  EXPECT_EQ(samples[2], 0xFFFF);
  VecStream s2;
  // A refusing callback does not make the writer fail. The tables fall back to the identity, and
  // entry 0 must read 0 again and not the 99 stored before the refusal.
  ASSERT_TRUE(arsd_serialise_transfer_fn_context(&s2.pub, fills, &user, refuse, 0, err.get()));
  for (int i = 0; i < 1024; ++i) ASSERT_EQ(s2.bytes[1 + i], i % 256) << i;
}

// Raw images with hand-chosen pool ids: the id coding and the counts.
TEST(ArsdImages, RawIdsAndCounts) {
  // An id is written as a 16-bit difference from the one before it, starting from 0: 3, 5 gives 3,
  // 2. A difference that does not fit is written as FF FF and then the full 32-bit id with bit 30
  // set, so 0x20000 becomes 00 00 02 40. A difference of exactly 0xFFFF would look like that
  // escape, so it has to take the long form as well.
  struct Case {
    std::vector<uint32_t> ids;
    Bytes heads;  // the id bytes of each entry, in order
  } cases[] = {
      {{5}, {0x05, 0x00}},
      {{3, 5, 0x20000}, {0x03, 0x00, 0x02, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0x02, 0x40}},
      {{1, 0x10000}, {0x01, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0x01, 0x40}},  // a difference of exactly 0xFFFF
  };
  for (const Case& c : cases) {
    Page p(PageOptions{301, true, false, 64});
    ASSERT_TRUE(p.ok);
    ACDI_Inst* s = p.images;
    for (uint32_t id : c.ids) {
      // The pool is asked for a given id, since the coding under test depends on the gaps between
      // ids and ordinary allocation would not give these gaps.
      auto* r = static_cast<ACDI_RawRecord*>(ASGS_idx_element_alloc_having_id(&s->adi_Pools.ajs_Raw, id));
      ASSERT_NE(r, nullptr);
      std::memset(r, 0, sizeof *r);
      r->arr_Info.aii_Kind = kAcdiKindRaw;
      r->arr_Id = id | kAcdiRawPoolBit;
      r->arr_HashKey = kAcdiNoImage;
      r->arr_Data = static_cast<uint8_t*>(GMM_alloc(TIMM_get_gmm(&p.alloc), 3, 0));
      std::memcpy(r->arr_Data, "abc", 3);
      r->arr_DataSize = 3;
      // The store's count has to follow the pool by hand here, because the records go into the
      // pool directly; the end of the loop shows that a mismatch is refused.
      ++s->adi_RawCount;
    }
    s->adi_RawChanged = 1;
    VecStream out;
    Holder err;
    ASSERT_TRUE(ACDI_software_serialise(s, &out.pub, 0, err.get())) << err.message();
    // u8 flag, u32 count, then entries of (id, u32 3, u16 0, "abc").
    ASSERT_GE(out.bytes.size(), 5u);
    EXPECT_EQ(out.bytes[0], 1);
    EXPECT_EQ(out.bytes[1], c.ids.size());
    Bytes heads;
    size_t at = 5;
    for (size_t i = 0; i < c.ids.size(); ++i) {
      // The head is 6 bytes after the escape and 2 otherwise. The 9 bytes behind it are the same
      // for each entry, so the walk can check them and step to the next head.
      const size_t n = out.bytes[at] == 0xFF && out.bytes[at + 1] == 0xFF ? 6 : 2;
      heads.insert(heads.end(), out.bytes.begin() + at, out.bytes.begin() + at + n);
      at += n;
      EXPECT_EQ(Bytes(out.bytes.begin() + at, out.bytes.begin() + at + 9),
                (Bytes{3, 0, 0, 0, 0, 0, 'a', 'b', 'c'}));
      at += 9;
    }
    EXPECT_EQ(heads, c.heads);
    // A count that differs from the pool is refused before it is written.
    ++s->adi_RawCount;
    VecStream bad;
    Holder err2;
    EXPECT_FALSE(ACDI_software_serialise(s, &bad.pub, 0, err2.get()));
    EXPECT_EQ(err2.code(), 3u);
    EXPECT_TRUE(bad.bytes.empty());
    // The count is put back so that the store agrees with its pool again when the page is
    // destroyed.
    --s->adi_RawCount;
  }
}

TEST(ArsdImages, AnEmptyStoreWritesThirteenBytes) {
  Page p(PageOptions{301, true, false, 64});
  ASSERT_TRUE(p.ok);
  // The empty store is hung into copies of the canvas and of the face store, so the page keeps its
  // own image store and its teardown is not affected.
  ACDI_Inst empty{};
  // The allocator has to be in place before the init call, which is given nothing but the store
  // itself.
  empty.adi_Alloc = &p.alloc;
  ASSERT_TRUE(acdi_job_store_init(&empty));
  ARR_Canvas c = p.face;
  AR_FaceStore fs = p.fs;
  fs.afs_Images = &empty;
  c.acv_FaceStore = &fs;
  VecStream s;
  Holder err;
  ASSERT_TRUE(arsd_serialise_images(&c, &s.pub, err.get()));
  EXPECT_EQ(s.bytes, (Bytes{0x09, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  // The page knows nothing of this store, so the test must release its two pools.
  ASGS_idx_inst_delete(&empty.adi_Pools.ajs_Compressed);
  ASGS_idx_inst_delete(&empty.adi_Pools.ajs_Raw);
}

// Parses the page's whole stream after `tune` changed its stores.
template <typename Tune>
swfm::Stream page_stream(Page& p, Tune tune, bool* ok, Holder* err) {
  tune(p);
  VecStream s;
  swfm::Stream m;
  *ok = AR_serialise_fillmap(p.receptor.get(), &p.face, &s.pub, err->get(), nullptr, 16);
  if (!*ok) return m;
  swfm::Side side;
  // The block size and the number of levels are taken from the store's image record and given to
  // the reader through side.
  const auto* rec = static_cast<const ACDI_CompressedRecord*>(acdi_get_image_by_id(p.images, p.image, true));
  side.block_size = rec->acr_Job.aij_Partition.asj_BlockSize;
  side.levels_mode13 = rec->acr_Job.aij_Quality;
  std::string why;
  EXPECT_TRUE(swfm::parse(s.bytes, side, &m, &why)) << why;
  return m;
}

TEST(ArsdCanvas, DocumentNames) {
  struct Case {
    std::string name;
    bool unterminated;
    size_t bytes;
  } cases[] = {{"", false, 1}, {std::string(255, 'n'), false, 256}, {"", true, 256}};
  // The size read back includes the terminator: an empty name takes 1 byte and 255 characters take
  // 256. A field filled with x up to its end has no terminator, so the writer must stop at 255
  // characters and add the zero itself.
  for (const Case& c : cases) {
    Page p(PageOptions{301, true, false, 64});
    ASSERT_TRUE(p.ok);
    bool ok;
    Holder err;
    const swfm::Stream m = page_stream(p, [&](Page& q) {
      if (c.unterminated) {
        std::memset(q.face.acv_DocumentName, 'x', sizeof q.face.acv_DocumentName);
      } else {
        std::memcpy(q.face.acv_DocumentName, c.name.c_str(), c.name.size() + 1);
      }
    }, &ok, &err);
    ASSERT_TRUE(ok) << err.message();
    EXPECT_EQ(m.sections[0].canvas.name.size(), c.bytes);
    EXPECT_EQ(m.sections[0].canvas.name.back(), 0);
  }
}

TEST(ArsdCanvas, ClassificationBlockAndChunkValuesByVersion) {
  Page p(PageOptions{301, true, false, 64});
  ASSERT_TRUE(p.ok);
  p.ar->ars_GreyDetection = 1;
  p.ar->ars_BiLevelDetection = 0;
  p.ar->ars_PageClass = 0x105;
  const uint32_t saved = p.ar->ars_StripCount;
  ASSERT_GE(saved, 3u);
  // Three strips keep the expected bytes short. The check above makes sure that three class
  // entries exist, and the true count is put back before the page is destroyed.
  p.ar->ars_StripCount = 3;
  uint32_t* classes = AR_store_strip_classes(p.ar);
  classes[0] = 1;
  classes[1] = 4;
  classes[2] = 0x205;
  VecStream s;
  Holder err;
  ASSERT_TRUE(arsd_serialise_canvas_block(&p.face, &s.pub, err.get()));
  // The payload is 10 bytes: the grey flag 1, the bi-level flag 0, the page class, the strip count
  // as 32 bits and one byte for each strip. Classes are cut to their low byte, so 0x105 and 0x205
  // are both written as 5.
  EXPECT_EQ(s.bytes, (Bytes{0x10, 0x0A, 0, 0, 0, 0x03, 0x00, 0x01, 1, 0, 0x05, 3, 0, 0, 0, 1, 4, 5}));
  p.ar->ars_StripCount = saved;
  // The major version is the version divided by 100, so 300 is the last round number of major
  // version 3 and 400 the first version beyond it.
  for (uint16_t v : {300, 400}) {
    Page q(PageOptions{v, true, false, 64});
    ASSERT_TRUE(q.ok);
    bool ok;
    const swfm::Stream m = page_stream(q, [](Page&) {}, &ok, &err);
    ASSERT_TRUE(ok);
    const uint32_t* ch = m.sections[0].canvas.element_chunks;
    for (int i = 5; i < 8; ++i) EXPECT_EQ(ch[i], v == 300 ? 1u : 0u) << v << " value " << i;
    EXPECT_EQ(ch[2], v == 300 ? 1u : 0u) << "no kind-2 records: 1 only up to major version 3";
  }
}

// Level appearances: render codes of old versions, the shared record once and last, a
// later canvas of the same store writes none.
TEST(ArsdLevels, RenderCodesSharedRecordAndSecondCanvas) {
  // Code 132 has to be written as 116 at version 100 and unchanged at 101, which pins the limit to
  // a single version.
  for (uint16_t v : {100, 101}) {
    Page p(PageOptions{v, true, false, 64});
    ASSERT_TRUE(p.ok);
    bool ok;
    Holder err;
    uint32_t marked = 0;
    const swfm::Stream m = page_stream(p, [&](Page& q) {
      uint32_t pos, kind;
      uint32_t* rec;
      uint8_t valid;
      ARCM_ElementStore* es = q.ar->ars_ElementManager->aci_Elements;
      arcm_start_la_iter(es, &pos, &rec, &kind, &valid);
      auto* la = reinterpret_cast<ARCM_LevelAppearance*>(rec);
      la->ala_RenderCode = 132;
      marked = 1;
    }, &ok, &err);
    ASSERT_TRUE(ok) << err.message();
    ASSERT_EQ(marked, 1u);
    EXPECT_EQ(m.sections[0].levels[0].render, v == 100 ? 116 : 132) << v;
  }
  Page p(PageOptions{301, true, false, 64});
  ASSERT_TRUE(p.ok);
  bool ok;
  Holder err;
  size_t total = 0;
  const swfm::Stream m = page_stream(p, [&](Page& q) {
    uint32_t pos, kind;
    uint32_t* rec;
    uint8_t valid;
    ARCM_ElementStore* es = q.ar->ars_ElementManager->aci_Elements;
    int shared = 0;
    for (arcm_start_la_iter(es, &pos, &rec, &kind, &valid); valid; arcm_next_la_iter(es, &pos, &rec, &kind, &valid)) {
      auto* la = reinterpret_cast<ARCM_LevelAppearance*>(rec);
      ++total;
      // The first record stays unshared so that something stands before the shared one. Up to
      // three later records of kind 0 get the codes 200, 201 and 202; the writer keeps the last of
      // them, so two records fewer than total are expected and 202 comes at the end.
      if (kind == 0 && shared < 3 && total >= 2) {
        la->ala_SerialFlags |= kArcmSerShared;
        la->ala_RenderCode = static_cast<uint16_t>(200 + shared++);
      }
    }
  }, &ok, &err);
  ASSERT_TRUE(ok) << err.message();
  const auto& levels = m.sections[0].levels;
  ASSERT_EQ(levels.size(), total - 2) << "three shared records: one written";
  EXPECT_EQ(levels.back().render, 202) << "the last of them, after the rest";
  // The same store's level appearances once written are not written again.
  VecStream again;
  ASSERT_TRUE(arsd_serialise_level_appearances(&p.face, &again.pub, err.get()));
  // Writing marks the records in the store, so this call succeeds without output.
  EXPECT_TRUE(again.bytes.empty());
}

// The operand map of fixed-point gradients, idempotent.
TEST(ArsdLevels, OperandMapMovesFixedPointKinds) {
  Page p(PageOptions{301, true, false, 64});
  ASSERT_TRUE(p.ok);
  ARFS_Inst* fills = p.ar->ars_FillStore;
  // Kinds 5 and 6 become 1 and 4. Codes 120 and 145 both drop by 43, to 77 and 102, while 103 and
  // 113 pass through although their fills are moved as well.
  struct Case {
    uint32_t kind, code, new_kind, new_code;
  } cases[] = {{5, 120, 1, 77}, {6, 145, 4, 102}, {5, 103, 1, 103}, {6, 113, 4, 113}};
  for (const Case& c : cases) {
    uint32_t pool = 0;
    auto* f = static_cast<ARFS_Fill*>(ASGS_idx_element_alloc(&fills->afs_Tables[c.kind], &pool));
    ASSERT_NE(f, nullptr);
    // The size is looked up by kind because the record is larger than the common head; sizeof *f
    // would leave the part behind the head uncleared.
    std::memset(f, 0, kArfsKindBytes[c.kind]);
    f->afl_Kind = c.kind;
    f->afl_PoolId = pool;
    f->afl_Written = 0xFFFF;
    f->afl_SerialId = ARFS_fill_id_make(c.kind, 7);
    const uint32_t id = ARFS_fill_id_make(c.kind, pool);
    // The second round starts again from the original code, so it passes just if the first call
    // left the fill itself unchanged.
    for (int round = 0; round < 2; ++round) {
      uint32_t code = c.code;
      uint8_t mark = 0;
      EXPECT_EQ(arsd_la_operator_map(fills, id, &code, &mark), ARFS_fill_id_make(c.new_kind, 7));
      EXPECT_EQ(code, c.new_code);
      EXPECT_EQ(mark, 1);
    }
    ASGS_idx_element_delete_no_callback(&fills->afs_Tables[c.kind], pool);
  }
  // The page's own fill is a bitmap fill and takes the other path: its serial id comes back, the
  // code is kept, and the mark is set to 0 over the 9 put there beforehand.
  uint32_t code = 50;
  uint8_t mark = 9;
  EXPECT_EQ(arsd_la_operator_map(fills, p.fill, &code, &mark), ARFS_get_fill(fills, p.fill)->afl_SerialId);
  EXPECT_EQ(mark, 0);
  EXPECT_EQ(code, 50u);
}

// Fills filled by hand: flat, kind 0, gradients of each kind (fixed-point ones in
// their f64 form with block 9), groups; only flat and bitmap fills for the ROC format;
// a fill written once; a bitmap fill of a band without strip words refused.
TEST(ArsdFills, EveryKindByHand) {
  for (bool roc : {false, true}) {
    Page p(PageOptions{301, true, false, 64});
    ASSERT_TRUE(p.ok);
    ARFS_Inst* fills = p.ar->ars_FillStore;
    ARR_ColourValue red = colour(8, false, {255, 0, 0});
    ARFS_FillId flat = 0;
    ASSERT_TRUE(ARFS_add_fill(fills, &red, &flat, &p.ar->ars_SourceFormat));
    std::vector<std::pair<uint32_t, uint32_t>> made;
    // The store will point into this array, indexed by kind, so it has to outlast the writing; it
    // ends before the page does, which is why the pointers are cleared below.
    ARFS_GradientStop stops[kArfsFillKinds][1] = {};
    for (uint32_t kind : {0u, 1u, 4u, 5u, 6u}) {
      uint32_t pool = 0;
      auto* f = static_cast<ARFS_Fill*>(ASGS_idx_element_alloc(&fills->afs_Tables[kind], &pool));
      ASSERT_NE(f, nullptr);
      std::memset(f, 0, kArfsKindBytes[kind]);
      f->afl_Kind = kind;
      f->afl_PoolId = pool;
      // A fill carrying 0xFFFF here is still to be written; after the first pass the same fill is
      // skipped.
      f->afl_Written = 0xFFFF;
      // The serial number differs from the pool id, so the check for 45 on the kind-5 fill shows
      // which of the two goes into the stream.
      f->afl_SerialId = ARFS_fill_id_make(kind, 40 + kind);
      if (kind == 0) {
        auto* pc = reinterpret_cast<ARFS_PerChannelFill*>(f);
        pc->apc_Channels = 3;
        pc->apc_Base = red;
      } else {
        auto* g = reinterpret_cast<ARFS_GradientFill*>(f);
        ARFS_GradientStop& st = stops[kind][0];
        st = stop(0, 255, 0, 1);
        if (kind >= 5) {
          // Fixed-point values have 22 fraction bits. stop() stored doubles in the same union, so
          // the positions must be set again: 1 << 22 is 1.0 and 3 << 21 is 1.5.
          st.ags_StartPos.arr_Fx = 0;
          st.ags_EndPos.arr_Fx = int64_t{1} << 22;  // 1.0
          g->agf_Matrix[0].arr_Fx = int64_t{3} << 21;  // 1.5
        } else {
          g->agf_Matrix[0].arr_F = 1.5;
        }
        g->agf_Stops = &st;
        // One stop record counts as 2, because positions are counted and not records.
        g->agf_StopCount = 2;
        g->agf_Type = 2;
        if (kind == 4 || kind == 6) reinterpret_cast<ARFS_GradientExtFill*>(f)->agx_Colour = red;
      }
      made.push_back({kind, pool});
    }
    if (roc) p.render.apc_FillmapFormatType = ARR_FILLMAP_ROC;
    VecStream s;
    Holder err;
    // Written for band 0, the fills are not written again for band 1.
    ASSERT_TRUE(arsd_serialise_fills(&p.band, &s.pub, nullptr, 301, err.get())) << err.message();
    ARR_Canvas band1 = p.band;
    band1.acv_BandId = 1;
    VecStream again;
    ASSERT_TRUE(arsd_serialise_fills(&band1, &again.pub, nullptr, 301, err.get()));
    EXPECT_TRUE(again.bytes.empty()) << "a fill is written once";
    // Read them through the stream reader inside a minimal whole-face frame.
    swfm::Side side;
    swfm::Stream m;
    std::string why;
    // The frame opens with 01 00 and a block of kind 1 whose 2-byte payload is the version, 0x012D
    // = 301. The canvas record and the fills follow, then the 13 bytes of an empty image store and
    // the end byte 02.
    Bytes frame = {0x01, 0x00, 0x10, 0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x2D, 0x01};
    VecStream canvas;
    ASSERT_TRUE(arsd_serialise_canvas(&p.face, p.receptor.get(), &canvas.pub, err.get()));
    frame.insert(frame.end(), canvas.bytes.begin(), canvas.bytes.end());
    frame.insert(frame.end(), s.bytes.begin(), s.bytes.end());
    frame.insert(frame.end(), {0x09, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02});
    ASSERT_TRUE(swfm::parse(frame, side, &m, &why)) << why;
    const auto& f = m.sections[0].fills;
    std::vector<uint8_t> kinds;
    for (const swfm::Fill& x : f) kinds.push_back(x.kind);
    if (roc) {
      EXPECT_EQ(kinds, (std::vector<uint8_t>{3, 2}));
    } else {
      // Flat and bitmap fills come first, then the tables in the order of their kinds. The last 1
      // and 4 are the former kinds 5 and 6, changed to their floating-point forms, so f[5] and
      // f[6] are the fills to check for block 9.
      EXPECT_EQ(kinds, (std::vector<uint8_t>{3, 2, 0, 1, 4, 1, 4}));
      ASSERT_EQ(f.size(), 7u);
      EXPECT_EQ(f[3].matrix[0], 1.5);
      EXPECT_EQ(f[5].matrix[0], 1.5) << "fixed point times 2^-22";
      EXPECT_EQ(f[5].stops.at(0).end_pos, 1.0);
      EXPECT_EQ(f[5].id, 45u);
      ASSERT_EQ(f[5].blocks.size(), 2u);
      EXPECT_EQ(f[5].blocks[0].kind, 5u);
      EXPECT_EQ(f[5].blocks[1].kind, 9u);
      EXPECT_EQ(f[6].blocks.back().kind, 9u);
      EXPECT_EQ(f[3].blocks.size(), 1u) << "block 5 only for a plain type-1 fill";
    }
    // A flat fill is 6 bytes and its colour another 6, for three 8-bit channels.
    EXPECT_EQ(f[0].size, 6u + 6u);
    EXPECT_EQ(f[1].size, 85u);
    // The store releases the fills; the stops are the test's own.
    for (auto [kind, pool] : made) {
      if (kind == 0) continue;
      auto* g = static_cast<ARFS_GradientFill*>(ASGS_idx_element_get(&fills->afs_Tables[kind], pool));
      // The stops live in the test's own array, so the store must not find them when it is
      // destroyed with the page.
      g->agf_Stops = nullptr;
    }
  }
  // A marked band without strip words (b = 2) refuses its bitmap fill.
  Page p(PageOptions{301, true, false, 64});
  ASSERT_TRUE(p.ok);
  p.arim->ari_Band = 2;
  VecStream s;
  Holder err;
  EXPECT_FALSE(arsd_serialise_fills(&p.face, &s.pub, nullptr, 301, err.get()));
  EXPECT_EQ(err.code(), 3u);
}

TEST(ArsdSchedule, StripRecordsTasksAndSlotOrder) {
  for (uint16_t v : {199, 200}) {
    Page p(PageOptions{v, true, false, 128});
    ASSERT_TRUE(p.ok);
    bool ok;
    Holder err;
    const swfm::Stream m = page_stream(p, [&](Page& q) {
      ARIM_Inst* a = q.arim;
      // The counts are made different so that their order can be read off. Version 199 writes
      // class 5 first (15) and then class 0 (10); from version 200 on the order is that of the
      // classes, 10 and 11.
      for (uint32_t i = 0; i < kArimClasses; ++i) a->ari_SlotCounts[i] = 10 + i;
      ARIM_StripTasks& st = a->ari_Lists[ARIM_LIST_STRIPS].atl_Strips[0];
      ASSERT_GE(st.ast_Count, 1u);
      st.ast_Tasks[0].adt_Kind = ARIM_TASK_PATTERN_BAND;
      // A negative start is written as its 32-bit two's complement, so -2 reads back as
      // 0xFFFFFFFE.
      st.ast_Tasks[0].adt_Start = -2;
      // A strip of the tile list with two marks and no tasks.
      ARIM_StripTasks& marks = a->ari_Lists[ARIM_LIST_TILES].atl_Strips[1];
      // Marks count as entries of a strip even when no task record follows, so the reader must see
      // 2 entries and an empty task list.
      marks.ast_Count = 0;
      marks.ast_Marks = 2;
    }, &ok, &err);
    ASSERT_TRUE(ok) << err.message();
    const swfm::Schedule& s = m.sections[0].schedule;
    EXPECT_EQ(s.slots[0], v == 199 ? 15u : 10u);
    EXPECT_EQ(s.slots[1], v == 199 ? 10u : 11u);
    const swfm::Strip& first = s.strips.at(0);
    EXPECT_EQ(first.list, 1);
    EXPECT_EQ(first.tasks.at(0).tag, 14);
    EXPECT_EQ(first.tasks.at(0).start, 0xFFFFFFFEu);
    bool found = false;
    for (const swfm::Strip& st : s.strips) {
      if (st.list == 0 && st.strip == 1) {
        found = true;
        EXPECT_EQ(st.entries, 2u);
        EXPECT_TRUE(st.tasks.empty());
      }
    }
    EXPECT_TRUE(found);
  }
  // No decompression manager: no record 10; geometry height 0: no record 4.
  Page p(PageOptions{301, true, false, 64});
  ASSERT_TRUE(p.ok);
  ARIM_Inst* a = p.fs.afs_ElementManager->aci_Arim;
  bool ok;
  Holder err;
  const swfm::Stream m = page_stream(p, [](Page& q) {
    q.fs.afs_ElementManager->aci_Arim = nullptr;
    q.face.acv_Geometry[5] = 0;
  }, &ok, &err);
  // The pointer is put back before the next assertion can leave the test, so that the page can
  // still release what it points to.
  p.fs.afs_ElementManager->aci_Arim = a;
  ASSERT_TRUE(ok) << err.message();
  EXPECT_FALSE(m.sections[0].has_schedule);
  EXPECT_FALSE(m.sections[0].has_fillmap);
}

}  // namespace

namespace {

// Kind-1 and node records, which this system never makes, from records added by hand.
TEST(ArsdLevels, ReservedAndNodeRecordsBySize) {
  struct Case {
    uint16_t version;
    size_t kind1;
  } cases[] = {{0, 27 + 4 + 2 + 2 + 2}, {150, 26 + 4 + 2 + 2}, {301, 26 + 4 + 2 + 2 + 2}};
  for (const Case& c : cases) {
    Page p(PageOptions{c.version, true, false, 64});
    ASSERT_TRUE(p.ok);
    bool ok;
    Holder err;
    const swfm::Stream m = page_stream(p, [](Page& q) {
      ASSERT_TRUE(arcm_element_add_bare(q.ar->ars_ElementManager, 1));
      ASSERT_TRUE(arcm_element_add_bare(q.ar->ars_ElementManager, 3));
      // Bare records come marked 0x0008 (not written): make them eligible.
      uint32_t pos, kind;
      uint32_t* rec;
      uint8_t valid;
      ARCM_ElementStore* es = q.ar->ars_ElementManager->aci_Elements;
      for (arcm_start_la_iter(es, &pos, &rec, &kind, &valid); valid; arcm_next_la_iter(es, &pos, &rec, &kind, &valid)) {
        if (kind == 1 || kind == 3) reinterpret_cast<ARCM_LevelAppearance*>(rec)->ala_SerialFlags = 0;
      }
    }, &ok, &err);
    ASSERT_TRUE(ok) << err.message();
    const auto& levels = m.sections[0].levels;
    std::vector<uint8_t> kinds;
    for (const swfm::Level& l : levels) kinds.push_back(l.kind);
    ASSERT_GE(levels.size(), 3u);
    // Kind 0 records, then kind 1, then the node.
    EXPECT_EQ(kinds[kinds.size() - 2], 1u);
    EXPECT_EQ(kinds.back(), 3u);
    EXPECT_EQ(levels[levels.size() - 2].size, c.kind1) << c.version;
    // The node record has the same 16 bytes at the three versions, unlike the kind-1 record before
    // it.
    EXPECT_EQ(levels.back().size, 16u);
  }
}

TEST(ArsdFills, GroupRecordsBySize) {
  for (uint16_t v : {0, 301}) {
    Page p(PageOptions{v, true, false, 64});
    ASSERT_TRUE(p.ok);
    ARFS_Inst* fills = p.ar->ars_FillStore;
    uint32_t id = 0;
    auto* g = static_cast<ARFS_Group*>(ASGS_idx_element_alloc(&fills->afs_Groups, &id));
    ASSERT_NE(g, nullptr);
    std::memset(g, 0, sizeof *g);
    g->agr_Id = id;
    g->agr_Parent = 0xFFFFFFFFu;
    // The formats are taken from the store, because the cleared record would otherwise describe no
    // real pixel format.
    g->agr_FormatA = p.ar->ars_SourceFormat;
    g->agr_FormatB = p.ar->ars_RowFormat;
    VecStream s;
    Holder err;
    ASSERT_TRUE(arsd_serialise_groups(&p.face, &s.pub, err.get()));
    EXPECT_EQ(s.bytes.size(), v == 0 ? 55u : 50u);
    EXPECT_EQ(s.bytes[0], 6);
    EXPECT_EQ(s.bytes[1], 1);
  }
}

}  // namespace

namespace {

TEST(ArsdCanvas, ChunkCountsNeverWrap) {
  const struct {
    uint32_t n;
    int32_t chunks;
  } cases[] = {{0, 0}, {1, 1}, {256, 1}, {257, 2}, {0xFFFFFF00u, 0xFFFFFF}, {0xFFFFFFFFu, 0x1000000}};
  for (const auto& c : cases) EXPECT_EQ(arcm_chunks_for_count(c.n), c.chunks) << c.n;
}

}  // namespace
