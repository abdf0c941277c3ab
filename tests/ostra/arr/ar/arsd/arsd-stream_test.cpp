// Whole pages of real stores written as the software fillmap stream and read back by
// the independent reader: record order and sizes, the model against the stores,
// q-tables through the codec's own reader, repeatability and a failure sweep.
#include <cstring>
#include <string>

#include "ostra/arr/ac/achd/achd.h"
#include "ostra/arr/ar/arsd/arsd.h"
#include "ostra/pell/pell-core/gio/gio-mem.h"
#include "tests/ostra/arr/ar/arsd/arsd-page-fixture.h"
#include "tests/support/sw_fillmap_stream.h"

namespace {

using arsd_test::Holder;
using arsd_test::Page;
using arsd_test::PageOptions;
using arsd_test::VecStream;

// Serialises the page's canvases (the face, then its band when banded).
bool write_page(Page& p, VecStream& s, Holder& err) {
  // The face comes first and a failure there ends the page, so the band is not written behind an
  // incomplete face section.
  if (!AR_serialise_fillmap(p.receptor.get(), &p.face, &s.pub, err.get(), nullptr, 16)) return false;
  return !p.o.banded || AR_serialise_fillmap(p.receptor.get(), &p.band, &s.pub, err.get(), nullptr, 16);
}

swfm::Side side_of(const Page& p) {
  swfm::Side side;
  const auto* rec = static_cast<const ACDI_CompressedRecord*>(acdi_get_image_by_id(p.images, p.image, true));
  // A page without a compressed image record still gets a block size, so the reader can be set up
  // for it.
  side.block_size = rec ? rec->acr_Job.aij_Partition.asj_BlockSize : 4096;
  side.banded_images = p.o.banded;
  return side;
}

// The chain of a channel of a job as the store holds it, block by block.
std::vector<uint8_t> store_chain(ASBD_Inst* store, const ASBD_Job* job, uint8_t channel) {
  std::vector<uint8_t> out;
  // The chain ends at id 0 or at one of the two highest ids, and also where a block has no data.
  // Whole blocks are copied, the link word at their end included, because the partitions of the
  // stream are compared with this byte by byte.
  for (uint32_t id = job->asj_FirstBlock[channel]; id != 0 && id != 0xFFFFFFFFu && id != 0xFFFFFFFEu;) {
    const uint8_t* d = ASBD_block_data(store, id);
    if (!d) break;
    out.insert(out.end(), d, d + job->asj_BlockSize);
    id = ASBD_block_next(store, job, id);
  }
  return out;
}

size_t canvas_size(uint16_t v, size_t strips) {
  // 179 at V = 301 with an empty name, no channel names and 4 strips; 142 at V = 0.
  if (v == 0) return 142;
  // The block with the strip classes holds one byte for each strip, so the 4 strips within the 179
  // are exchanged for the real number: 2 strips give 177 bytes. Below major version 2 the record
  // is nine bytes shorter. Version 0 has no such block and its size does not depend on the strips.
  size_t n = 179 - 4 + strips;
  if (v / 100 < 2) n -= 9;
  return n;
}

struct Case {
  uint16_t version;
  bool lossless;
  bool banded;
};

class PageStream : public ::testing::TestWithParam<Case> {};

TEST_P(PageStream, ReadsBackRecordByRecordAndMatchesTheStores) {
  const Case c = GetParam();
  Page p(PageOptions{c.version, c.lossless, c.banded, 128});
  ASSERT_TRUE(p.ok) << p.err.message();
  // What the stores hold before writing changes their marks.
  auto* rec = static_cast<ACDI_CompressedRecord*>(acdi_get_image_by_id(p.images, p.image, true));
  ASSERT_NE(rec, nullptr);
  const uint8_t levels = rec->acr_Job.aij_Quality;
  std::vector<std::vector<uint8_t>> chains;
  // The chains are copied ahead of the write, so the comparison further down is with the store as
  // it was and not with what the writer left of it.
  for (uint8_t l = 0; l < levels; ++l) chains.push_back(store_chain(rec->acr_Asbd, &rec->acr_Job.aij_Partition, l));
  VecStream s;
  Holder err;
  ASSERT_TRUE(write_page(p, s, err)) << err.message();
  swfm::Stream m;
  std::string why;
  swfm::Side side = side_of(p);
  side.levels_mode13 = levels;
  ASSERT_TRUE(swfm::parse(s.bytes, side, &m, &why)) << why;
  ASSERT_EQ(m.sections.size(), c.banded ? 2u : 1u);
  const swfm::Section& f = m.sections[0];
  EXPECT_TRUE(f.face);
  EXPECT_EQ(f.banded_face, c.banded);
  EXPECT_EQ(f.version, c.version);
  EXPECT_EQ(f.canvas.size, canvas_size(c.version, p.ar->ars_StripCount));
  EXPECT_EQ(f.canvas.document, 1u);
  EXPECT_EQ(f.canvas.face, 2u);
  EXPECT_EQ(f.canvas.geometry[0], 128u);
  if (c.version >= 1) {
    EXPECT_EQ(f.canvas.strip_classes.size(), p.ar->ars_StripCount);
  }
  // Chunk values: 1..4 at least 1 and 5..7 one up to major version 3.
  for (int i = 1; i <= 4; ++i) EXPECT_GE(f.canvas.element_chunks[i], 1u);
  for (int i = 5; i < 8; ++i) EXPECT_EQ(f.canvas.element_chunks[i], 1u);
  // For a banded page the face section holds just the canvas, and the records checked from here on
  // are in the band's section.
  const swfm::Section& body = c.banded ? m.sections[1] : m.sections[0];
  if (c.banded) {
    EXPECT_EQ(f.tags, (std::vector<uint8_t>{3})) << "a banded store writes no groups";
    EXPECT_EQ(body.band.size, 100u);
    EXPECT_EQ(body.band.band, 0u);
    EXPECT_EQ(std::vector<uint32_t>(body.band.element_chunks, body.band.element_chunks + 8),
              (std::vector<uint32_t>{0, 1, 1, 1, 1, 0, 0, 0}));
  }
  EXPECT_TRUE(body.ended) << "one end byte after the last record";
  // Levels: the reserved elements and the flattened image's, each once.
  ASSERT_FALSE(body.levels.empty());
  // Each level appearance of these pages takes the same size, 49 bytes from version 1 on and 27 at
  // version 0, so one odd record would show up.
  for (const swfm::Level& l : body.levels) EXPECT_EQ(l.size, c.version >= 1 ? 49u : 27u);
  // The fill: one bitmap fill of the image.
  ASSERT_EQ(body.fills.size(), 1u);
  const swfm::Fill& bf = body.fills[0];
  EXPECT_EQ(bf.kind, 2u);
  const auto* fill = reinterpret_cast<const ARFS_BitmapFill*>(ARFS_get_fill(p.ar->ars_FillStore, p.fill));
  // The fill record carries the serial id without its top four bits, while the tasks of the
  // schedule below carry it whole.
  EXPECT_EQ(bf.id, fill->abf_Head.afl_SerialId & 0x0FFFFFFFu);
  EXPECT_EQ(bf.image_id, p.image);
  // Version 0 has the shortest record. Otherwise bit 2 of the flags adds a part of 16 bytes from
  // version 200 on (101 against 85) and of 8 bytes below it (93).
  EXPECT_EQ(bf.size, c.version == 0 ? 82u : (bf.flags1 & 4) ? (c.version >= 200 ? 101u : 93u) : 85u);
  // MDCS records: element serial numbers of the stacks.
  ARCM_MdcsStore* ms = p.fs.afs_ElementManager->aci_Mdcs;
  ASSERT_FALSE(body.mdcs.empty());
  for (const swfm::Mdcs& md : body.mdcs) {
    ARCM_Mdcs* rec_m = nullptr;
    ASSERT_TRUE(arcm_mdcs_lookup(ms, md.id, 0, &rec_m)) << md.id;
    ASSERT_EQ(md.elements.size(), rec_m->amd_Count);
    for (size_t i = 0; i < md.elements.size(); ++i) {
      const uint32_t* el = arcm_element_lookup(p.ar->ars_ElementManager->aci_Elements, arcm_mdcs_ids(rec_m)[i]);
      // The stack in the store holds element ids, but the stream holds serial numbers, which are
      // the second word of the element; so each id is looked up before the comparison.
      EXPECT_EQ(md.elements[i], el[1]);
    }
  }
  // The schedule's tasks name the fill's serial id.
  ASSERT_TRUE(body.has_schedule);
  size_t tasks = 0;
  for (const swfm::Strip& st : body.schedule.strips) {
    for (const swfm::Task& t : st.tasks) {
      EXPECT_EQ(t.fill, fill->abf_Head.afl_SerialId);
      ++tasks;
    }
  }
  EXPECT_EQ(tasks, p.arim->ari_Lists[ARIM_LIST_STRIPS].atl_Strips ? tasks : 0u);
  // A schedule without tasks would pass the loop above without a single check, so at least one is
  // demanded.
  EXPECT_GT(tasks, 0u);
  // Images: the one compressed image with its partitions as the store holds them.
  ASSERT_TRUE(body.has_images);
  ASSERT_EQ(body.images.roc.size(), 1u);
  const swfm::RocImage& ri = body.images.roc[0];
  // Tiles are 64 pixels wide and high, so the page of 128 pixels has 2 across and 2 down.
  EXPECT_EQ(ri.across, 2u);
  EXPECT_EQ(ri.down, 2u);
  ASSERT_EQ(ri.partitions.size(), levels);
  if (!c.banded) {
    for (uint8_t l = 0; l < levels; ++l) EXPECT_EQ(ri.partitions[l].blocks, chains[l]) << "level " << int(l);
  }
  EXPECT_TRUE(rec->acr_Info.aii_Flags & 0x100) << "bit 8 stays set in the record";
  if (c.banded) {
    EXPECT_EQ(rec->acr_MarkedLists[0], nullptr) << "the band's list is freed once written";
  }
  // The fillmap data: tiles of the page.
  ASSERT_TRUE(body.has_fillmap);
  EXPECT_EQ(body.fillmap.across, 2u);
  EXPECT_EQ(body.fillmap.down, 2u);
}

// Each run builds its page anew, since writing changes marks in the stores. Equal bytes then show
// that no addresses or leftover memory get into the stream.
TEST_P(PageStream, TheSamePageGivesTheSameBytes) {
  const Case c = GetParam();
  std::vector<uint8_t> first;
  for (int run = 0; run < 2; ++run) {
    Page p(PageOptions{c.version, c.lossless, c.banded, 128});
    ASSERT_TRUE(p.ok) << p.err.message();
    VecStream s;
    Holder err;
    ASSERT_TRUE(write_page(p, s, err)) << err.message();
    if (run == 0) {
      first = s.bytes;
    } else {
      EXPECT_EQ(s.bytes, first);
    }
  }
}

// The versions lie in the major versions 0, 1, 2 and 3, where record sizes and blocks differ.
// Lossy images are run once without bands, at 301, and once with them, at 250.
const Case kCases[] = {
    {0, true, false},   {150, true, false}, {250, true, false}, {301, true, false}, {301, false, false},
    {0, true, true},    {150, true, true},  {250, false, true}, {301, true, true},
};
INSTANTIATE_TEST_SUITE_P(Versions, PageStream, ::testing::ValuesIn(kCases));

TEST(PageStreamShape, OpeningBytes) {
  struct Row {
    uint16_t version;
    std::vector<uint8_t> head;
  } rows[] = {{0, {0x01, 0x00, 0x03}}, {301, {0x01, 0x00, 0x10, 0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x2D, 0x01}}};
  for (const Row& r : rows) {
    Page p(PageOptions{r.version, true, false, 64});
    ASSERT_TRUE(p.ok) << p.err.message();
    VecStream s;
    Holder err;
    ASSERT_TRUE(write_page(p, s, err)) << err.message();
    ASSERT_GE(s.bytes.size(), r.head.size());
    EXPECT_EQ(std::vector<uint8_t>(s.bytes.begin(), s.bytes.begin() + r.head.size()), r.head) << r.version;
    EXPECT_EQ(s.bytes.back(), 0x02);
  }
}

TEST(PageStreamShape, EndMarkerWritesOneByte) {
  Page p(PageOptions{301, true, true, 64});
  ASSERT_TRUE(p.ok) << p.err.message();
  ARR_Canvas end = p.band;
  // This band id stands for the end of the page and not for a band: the writer puts out the end
  // byte alone, even though no face was written to this stream.
  end.acv_BandId = 0xFFFFFFFEu;
  VecStream s;
  Holder err;
  ASSERT_TRUE(AR_serialise_fillmap(p.receptor.get(), &end, &s.pub, err.get(), nullptr, 16));
  EXPECT_EQ(s.bytes, (std::vector<uint8_t>{0x02}));
}

// Tickets through a fake hook: one record 15 for each, after the canvas.
TEST(PageStreamShape, ColourTicketsThroughTheHook) {
  for (bool refuse : {false, true}) {
    Page p(PageOptions{301, true, false, 64});
    ASSERT_TRUE(p.ok) << p.err.message();
    p.render.apc_RendererCanCSC = ARCS_CONVERSION_ENABLED;
    static int tickets[3] = {7, 8, 9};
    void* table[3] = {&tickets[0], &tickets[1], &tickets[2]};
    ARFS_Inst* fills = p.ar->ars_FillStore;
    // The table is on the stack, so the store's own pointer and count are kept and put back right
    // after the write, before an assertion can leave the loop body.
    void** saved = fills->afs_Tickets;
    const uint32_t saved_count = fills->afs_TicketCount;
    fills->afs_Tickets = table;
    fills->afs_TicketCount = 3;
    ARR_SerialiseHook hook{};
    // The plus sign turns both lambdas into plain function pointers; without it the two branches
    // would have different types and the conditional would not compile.
    hook.ash_WriteTicket = refuse ? +[](void*, GIO_Stream*, void*, bool) { return false; }
                                  : +[](void* t, GIO_Stream* s, void*, bool) {
                                      const uint8_t b = static_cast<uint8_t>(*static_cast<int*>(t));
                                      return GIO_write(s, &b, 1, 1) == 1;
                                    };
    p.receptor->arc_Optional[2] = &hook;
    VecStream s;
    Holder err;
    const bool ok = write_page(p, s, err);
    fills->afs_Tickets = saved;
    fills->afs_TicketCount = saved_count;
    if (refuse) {
      EXPECT_FALSE(ok);
      // A hook that returns false makes the whole write fail with the general code 0x20003.
      EXPECT_EQ(err.code(), 0x20003u);
      continue;
    }
    ASSERT_TRUE(ok) << err.message();
    swfm::Side side = side_of(p);
    // The hook wrote one byte for a ticket, and the reader has to take exactly that byte or it
    // would lose its place in the stream.
    side.ticket = [](swfm::Reader& r) {
      uint8_t b;
      return r.u8(&b);
    };
    swfm::Stream m;
    std::string why;
    ASSERT_TRUE(swfm::parse(s.bytes, side, &m, &why)) << why;
    // The records are numbered by position in the table, 0 to 2; the contents 7, 8 and 9 are the
    // hook's business.
    EXPECT_EQ(m.sections[0].tickets, (std::vector<uint16_t>{0, 1, 2}));
    EXPECT_EQ(m.sections[0].tags[1], 15u) << "records 15 follow the canvas";
  }
}

// The banded ROC section: refused below version 100, else framed by 18, 17 and 2.
TEST(PageStreamShape, BandedRocSection) {
  {
    Page p(PageOptions{99, true, false, 64});
    ASSERT_TRUE(p.ok) << p.err.message();
    // One band before printing is what makes the writer choose the banded section in place of the
    // ordinary images.
    p.render.apc_NBandsBeforePrint = 1;
    VecStream s;
    Holder err;
    EXPECT_FALSE(write_page(p, s, err));
    EXPECT_EQ(err.code(), 0x20003u);
    EXPECT_EQ(err.message(), "AR_serialise_fillmap - could not write banded ROC image at version 99");
    // 0x12 is the tag 18 that would open the section. The bytes written before it are still there,
    // so the test looks at the last byte and not for an empty stream.
    EXPECT_NE(s.bytes.back(), 0x12) << "nothing of the section is written";
  }
  Page p(PageOptions{301, true, false, 64});
  ASSERT_TRUE(p.ok) << p.err.message();
  p.render.apc_NBandsBeforePrint = 1;
  p.render.apc_BandedRocSizeLimit = 0x1234;
  static int bands;
  bands = 0;
  const ARSD_BandedRocWriters writers{
      [](ACDI_Inst*, GIO_Stream* s, GER_Inst*) { return GIO_write(s, "H", 1, 1) == 1; },
      [](ACDI_Inst*, GIO_Stream* s, GER_Inst*, bool* last) {
        *last = ++bands == 2;
        return GIO_write(s, "B", 1, 1) == 1;
      }};
  arsd_banded_roc_writers_set(&writers);
  VecStream s;
  Holder err;
  const bool ok = write_page(p, s, err);
  // The writers are registered for the whole process and point at a local object, so they are
  // taken out before an assertion can end the test.
  arsd_banded_roc_writers_set(nullptr);
  ASSERT_TRUE(ok) << err.message();
  swfm::Side side = side_of(p);
  side.roc_header = [](swfm::Reader& r) {
    uint8_t b;
    return r.u8(&b) && b == 'H';
  };
  side.roc_band = [](swfm::Reader& r, bool* last) {
    // The counter outlives the test run, so it is used modulo 2: the second band is the last one
    // again when the test is repeated.
    static int n = 0;
    uint8_t b;
    *last = ++n % 2 == 0;
    return r.u8(&b) && b == 'B';
  };
  swfm::Stream m;
  std::string why;
  ASSERT_TRUE(swfm::parse(s.bytes, side, &m, &why)) << why;
  EXPECT_TRUE(m.sections[0].roc_section);
  EXPECT_EQ(m.sections[0].roc_limits, (std::vector<uint32_t>{0x1234, 0x1234}));
  EXPECT_FALSE(m.sections[0].has_images);
}

// The q-table block read by the codec's own reader gives the store's tables.
TEST(PageStreamRoundTrip, QTablesThroughTheCodecReader) {
  Page p(PageOptions{301, false, false, 128});
  ASSERT_TRUE(p.ok) << p.err.message();
  VecStream s;
  Holder err;
  ASSERT_TRUE(write_page(p, s, err)) << err.message();
  swfm::Stream m;
  std::string why;
  swfm::Side side = side_of(p);
  ASSERT_TRUE(swfm::parse(s.bytes, side, &m, &why)) << why;
  const swfm::Images& im = m.sections[0].images;
  ASSERT_GT(im.qtables.size(), 0u) << "a lossy image keeps its tables";
  // The new codec starts with no tables from the page, so what it returns below must have come
  // from the stream.
  ACHD_Inst* fresh = ACHD_create(&p.alloc, p.tios, 0, 1, nullptr, 0, 0, err.get(), &p.render.apc_RocCaps, 301, 0);
  ASSERT_NE(fresh, nullptr) << err.message();
  GIO_Stream* in = nullptr;
  // The reader notes where the table block lies, and just those bytes are cut out; the codec's
  // reader is not given the rest of the stream.
  std::vector<uint8_t> block(s.bytes.begin() + im.qtable_offset, s.bytes.begin() + im.qtable_offset + im.qtable_bytes);
  ASSERT_EQ(GIO_stream_open_buffer(block.data(), block.size(), TIMM_get_gmm(&p.alloc), &in), 0);
  ASSERT_TRUE(ACHD_q_tables_deserialise(fresh, in, err.get())) << err.message();
  GIO_close(in);
  const auto* rec = static_cast<const ACDI_CompressedRecord*>(acdi_get_image_by_id(p.images, p.image, true));
  for (uint32_t slot = 0; slot < kAchdQTableSlots; ++slot) {
    const uint16_t* mine = ACHD_qtable_get(p.images->adi_Achd, &rec->acr_Job, slot);
    const uint16_t* back = ACHD_qtable_get(fresh, &rec->acr_Job, slot);
    // Both codecs must agree on which slots are empty before the contents are compared, as memcmp
    // may not be given a null pointer.
    ASSERT_EQ(mine == nullptr, back == nullptr) << slot;
    if (mine) {
      EXPECT_EQ(std::memcmp(mine, back, kAchdQTableBytes), 0) << slot;
    }
  }
  ACHD_destroy(fresh);
}

// A stream refusing its k-th write, for every k: false, ARR 5 for a refused output
// and 0x20003 for another failure, the bytes a prefix of the whole stream, nothing leaked.
TEST(PageStreamFailure, EveryWriteRefusedInTurn) {
  for (bool banded : {false, true}) {
    std::vector<uint8_t> full;
    long writes = 0;
    {
      Page p(PageOptions{301, true, banded, 64});
      ASSERT_TRUE(p.ok) << p.err.message();
      VecStream s;
      Holder err;
      ASSERT_TRUE(write_page(p, s, err)) << err.message();
      full = s.bytes;
      // The complete run gives the number of writes, so the sweep below reaches each of them, and
      // the full stream to compare the broken ones with.
      writes = s.writes;
    }
    for (long k = 0; k < writes; ++k) {
      for (int32_t code : {108, 28}) {
        // A page cannot be used twice, because a failed write may already have marked records as
        // written; each attempt builds its own.
        Page p(PageOptions{301, true, banded, 64});
        ASSERT_TRUE(p.ok);
        VecStream s;
        s.refuse_at = k;
        s.errcode = code;
        Holder err;
        ASSERT_FALSE(write_page(p, s, err)) << k;
        // Error 108 of the stream stands for refused output and is passed on as 5; 28 stands here
        // for another failure and ends as the general code.
        EXPECT_EQ(err.code(), code == 108 ? 5u : 0x20003u) << "write " << k << " code " << code;
        // The length is checked first, since std::equal would otherwise read past the end of the
        // full stream.
        ASSERT_LE(s.bytes.size(), full.size());
        EXPECT_TRUE(std::equal(s.bytes.begin(), s.bytes.end(), full.begin())) << k;
      }
    }
  }
}

}  // namespace

namespace {

// The top byte is widened before the shift, because as an int it could be shifted into the sign
// bit.
uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t{p[3]} << 24; }

// A job rebuilt from the image entry's partition bytes alone, in a fresh job data store.
struct Rebuilt {
  ASBD_Inst* store = nullptr;
  ACHD_ImgJob job{};
  bool build(Page& p, const ACDI_CompressedRecord* original, const swfm::RocImage& e, uint32_t block_size) {
    store = ASBD_create(&p.alloc, p.tios, nullptr, p.err.get());
    if (!store) return false;
    job = original->acr_Job;  // the job's description; its data comes from the stream below
    ASBD_Job& j = job.aij_Partition;
    // The copied partition data still points into the original store, so it is cleared and then
    // filled from the stream's entry. Just the address bits are taken over from the original.
    j = ASBD_Job{};
    j.asj_Closed = 1;
    j.asj_ChannelCount = j.asj_LiveChannels = static_cast<uint8_t>(e.partitions.size());
    j.asj_AddressBits = original->acr_Job.aij_Partition.asj_AddressBits;
    j.asj_BlockSize = block_size;
    // The last 4 bytes of a block hold the id of the next one, so that much less is left for image
    // data.
    j.asj_BlockPayload = block_size - 4;
    j.asj_TileCount = uint32_t{e.across} * e.down;
    GMM_Inst* gmm = TIMM_get_gmm(&p.alloc);
    for (size_t c = 0; c < e.partitions.size(); ++c) {
      const swfm::Partition& part = e.partitions[c];
      j.asj_Present[c] = j.asj_HoldsData[c] = 1;
      j.asj_FirstBlock[c] = part.first;
      j.asj_TableBlock[c] = part.table;
      // The table block: the addresses, then a size table the stream does not carry.
      auto* table = static_cast<uint8_t*>(GMM_calloc(gmm, uint64_t{j.asj_TileCount} * 8 + 64, 0));
      std::memcpy(table, part.addresses.data(), part.addresses.size() * 4);
      if (!attach(part.table, table)) return false;
      j.asj_AddressTable[c] = table;
      j.asj_SizeTable[c] = reinterpret_cast<uint32_t*>(table + uint64_t{j.asj_TileCount} * 4);
      for (size_t at = 0; at < part.blocks.size(); at += block_size) {
        // The first block's id is in the partition; that of a later block is in the last 4 bytes
        // of the block before it. The blocks must therefore be walked in stream order.
        const uint32_t id = at == 0 ? part.first : le32(&part.blocks[at - 4]);
        auto* memory = static_cast<uint8_t*>(GMM_alloc(gmm, block_size, 0));
        std::memcpy(memory, &part.blocks[at], block_size);
        if (!attach(id, memory)) return false;
      }
    }
    return true;
  }
  // The element of the block pool holds the pointer to the block's memory, so the pointer's own
  // bytes are copied in. The store reaches the block by this id from then on, and the test does
  // not free the memory itself.
  bool attach(uint32_t id, uint8_t* memory) {
    void* e = ASGS_idx_element_alloc_having_id(&store->asi_Blocks, id);
    if (!e) return false;
    std::memcpy(e, &memory, sizeof memory);
    return true;
  }
  ~Rebuilt() {
    if (store) ASBD_delete(store);
  }
};

// Every tile of a job decoded into a raster of the image's size.
bool decode(ACHD_Inst* achd, ACHD_ImgJob* job, ASBD_Inst* store, uint32_t size, std::vector<uint8_t>* out,
            GER_Inst* err) {
  ACHD_DcmpHandle h{};
  if (!ACHD_dcmp_image_begin(achd, job, store, -1, &h, err)) return false;
  // The image is taken to be square with a side that is a multiple of 64.
  const uint32_t across = size / 64;
  out->assign(size_t{size} * size * 3, 0);
  bool ok = true;
  for (uint32_t t = 0; t < across * across && ok; ++t) {
    uint8_t has = 0;
    // Tile 3 of a 128-pixel image lies in row 1 and column 1, so it starts at (64 * 128 + 64) * 3
    // = 24768. The decoder gets the full row length as its stride and writes straight into the
    // raster.
    uint8_t* at = out->data() + (size_t{t / across} * 64 * size + size_t{t % across} * 64) * 3;
    ok = ACHD_dcmp_image_tile(achd, &h, t, at, size * 3, &has);
  }
  // The handle is ended after a failed tile as well, since the loop stops without returning.
  ACHD_dcmp_image_end(achd, &h);
  return ok;
}

// The image data read back from the stream alone decodes to the raster fed in
// (lossless exactly; lossy as the store's own job decodes, and near the raster).
TEST(PageStreamRoundTrip, ImageDataDecodesFromItsPartitionBytes) {
  for (bool lossless : {true, false}) {
    for (uint16_t v : {0, 150, 250, 301}) {
      SCOPED_TRACE(testing::Message() << "V " << v << (lossless ? " lossless" : " lossy"));
      Page p(PageOptions{v, lossless, false, 128});
      ASSERT_TRUE(p.ok) << p.err.message();
      auto* rec = static_cast<ACDI_CompressedRecord*>(acdi_get_image_by_id(p.images, p.image, true));
      ASSERT_NE(rec, nullptr);
      std::vector<uint8_t> from_store;
      // The store's own job is decoded before the page is written, which gives the reference for
      // the rebuilt one.
      ASSERT_TRUE(decode(p.images->adi_Achd, &rec->acr_Job, rec->acr_Asbd, 128, &from_store, p.err.get()))
          << p.err.message();
      VecStream s;
      Holder err;
      ASSERT_TRUE(write_page(p, s, err)) << err.message();
      swfm::Side side = side_of(p);
      side.levels_mode13 = rec->acr_Job.aij_Quality;
      swfm::Stream m;
      std::string why;
      ASSERT_TRUE(swfm::parse(s.bytes, side, &m, &why)) << why;
      ASSERT_EQ(m.sections[0].images.roc.size(), 1u);
      Rebuilt r;
      ASSERT_TRUE(r.build(p, rec, m.sections[0].images.roc[0], side.block_size));
      std::vector<uint8_t> back;
      // The codec is the page's own, so the quantisation tables come from there and the test is of
      // the partition bytes; the tables have their own test above.
      ASSERT_TRUE(decode(p.images->adi_Achd, &r.job, r.store, 128, &back, p.err.get())) << p.err.message();
      // This must hold for lossy images too: the same data through the same codec gives the same
      // pixels, however far they are from the source.
      EXPECT_EQ(back, from_store);
      if (lossless) {
        EXPECT_EQ(back, p.pixels);
      } else {
        double total = 0;
        for (size_t i = 0; i < back.size(); ++i) total += std::abs(int(back[i]) - int(p.pixels[i]));
        // The bound is the mean difference of a channel value out of 255. It is loose, and serves
        // to catch an image that is garbled in the store and in the stream alike.
        EXPECT_LT(total / back.size(), 40.0);
      }
    }
  }
}

}  // namespace
