// Stored images decoded back: lossless tiles exactly, lossy tiles against the system's
// libjpeg decoding the same data; scans written by libjpeg decoded by ours; and
// recompression that replaces an image whole or not at all.
#include <gtest/gtest.h>

#include <csetjmp>

#include "ostra/arr/ac/acej/acej-dcmp.h"
#include "tests/ostra/arr/ac/acej/acej-jfif.h"
#include "tests/ostra/arr/ac/achd/achd-cmp-img-fixture.h"
#include "tests/ostra/arr/ac/achd/achd-content.h"

namespace {

using namespace achd_test;

// Our decoder's samples are 11-bit (the coder's 2047/255 gain) and its conversions round
// toward minus infinity; libjpeg's are 8-bit and rounded. Smooth tiles agree within 2;
// pixel noise, whose blocks clip, within 3.
constexpr int kLibjpegSpread = 3;

struct JErr {
  jpeg_error_mgr mgr;
  jmp_buf jump;
};

// libjpeg's own RGB decode (no smoothing upsampling, islow IDCT).
bool libjpeg_rgb(const Bytes& data, Bytes* out) {
  jpeg_decompress_struct c;
  JErr err;
  c.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = [](j_common_ptr p) { std::longjmp(reinterpret_cast<JErr*>(p->err)->jump, 1); };
  err.mgr.output_message = [](j_common_ptr) {};
  jpeg_create_decompress(&c);
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&c);
    return false;
  }
  jpeg_mem_src(&c, data.data(), static_cast<unsigned long>(data.size()));
  jpeg_read_header(&c, TRUE);
  c.out_color_space = JCS_RGB;
  c.do_fancy_upsampling = FALSE;
  c.dct_method = JDCT_ISLOW;
  jpeg_start_decompress(&c);
  out->assign(64 * 64 * 3, 0);
  while (c.output_scanline < c.output_height) {
    JSAMPROW row = out->data() + c.output_scanline * 64 * 3;
    jpeg_read_scanlines(&c, &row, 1);
  }
  jpeg_finish_decompress(&c);
  jpeg_destroy_decompress(&c);
  return true;
}

struct Coded {
  Bytes source, mask;
  bool lossy_part = false;
};

// Codes a page of tiles, keeping each tile's source and lossy mask.
std::vector<Coded> code_page(ImageStore& st, uint32_t mode, const std::vector<Bytes>& tiles, uint16_t q = 30) {
  std::vector<Coded> out;
  st.describe(3, 8, static_cast<uint32_t>(tiles.size()));
  EXPECT_TRUE(st.begin(mode, static_cast<uint32_t>(tiles.size()), q, ACHD_BMP_BASELINE, 1));
  for (uint32_t t = 0; t < tiles.size(); ++t) {
    EXPECT_TRUE(st.tile(t, tiles[t]));
    auto* c = static_cast<ACHD_CmpImgCluster*>(st.handle.ach_Cluster);
    Coded k{tiles[t], Bytes(64 * 64, 0), false};
    if (c->aic_EdgeState == ACHD_EDGE_NONE) k.mask.assign(64 * 64, 1);
    else if (c->aic_EdgeState == ACHD_EDGE_TWO_SIDED) k.mask.assign(c->aic_LossySource.ajt_HoleMask, c->aic_LossySource.ajt_HoleMask + 64 * 64);
    out.push_back(k);
  }
  EXPECT_TRUE(st.end());
  return out;
}

Bytes decode_tile(ImageStore& st, ACHD_DcmpHandle& h, uint32_t t, bool* ok) {
  Bytes out(64 * 64 * 3, 0xCD);
  uint8_t has = 0;
  *ok = ACHD_dcmp_image_tile(st.achd, &h, t, out.data(), 64 * 3, &has) && has;
  return out;
}

// Channel 1 of a tile wrapped as JFIF and decoded by libjpeg.
Bytes libjpeg_of_tile(ImageStore& st, uint32_t t) {
  Bytes c1 = st.channel(t, 1);
  if (c1.size() >= 2 && c1[c1.size() - 2] == 0xFF) {
    c1.pop_back();
    c1.pop_back();
  }
  const Bytes jpeg = acej_test::jfif_wrap([&](uint8_t slot) { return ACHD_qtable_get(st.achd, &st.job, slot); }, st.job, c1);
  Bytes rgb;
  EXPECT_TRUE(libjpeg_rgb(jpeg, &rgb));
  return rgb;
}

int max_diff_on(const Bytes& a, const Bytes& b, const Bytes& mask, bool where) {
  int worst = 0;
  for (uint32_t p = 0; p < 64 * 64; ++p) {
    if ((mask[p] != 0) != where) continue;
    for (int k = 0; k < 3; ++k) worst = std::max(worst, std::abs(a[p * 3 + k] - b[p * 3 + k]));
  }
  return worst;
}

TEST(AchdDcmpImage, StoredPagesComeBack) {
  for (uint32_t mode : {ACHD_CMP_MODE_ALL, ACHD_CMP_MODE_LOSSLESS, ACHD_CMP_MODE_LOSSY}) {
    for (int k = 0; k < kContentClasses; ++k) {
      SCOPED_TRACE(testing::Message() << "mode " << mode << " " << kClasses[k]);
      ImageStore st;
      std::vector<Bytes> tiles;
      for (uint32_t t = 0; t < 3; ++t) tiles.push_back(class_tile(k, 50 + t));
      const std::vector<Coded> coded = code_page(st, mode, tiles);
      ACHD_DcmpHandle h{};
      ASSERT_TRUE(ACHD_dcmp_image_begin(st.achd, &st.job, st.s.store, -1, &h, &st.s.err.gid_Base));
      for (uint32_t t = 0; t < tiles.size(); ++t) {
        bool ok = false;
        const Bytes got = decode_tile(st, h, t, &ok);
        ASSERT_TRUE(ok) << t;
        const Coded& c = coded[t];
        // Lossless pixels exactly.
        EXPECT_EQ(max_diff_on(got, c.source, c.mask, false), 0) << t;
        if (std::count(c.mask.begin(), c.mask.end(), 1) > 0) {
          const Bytes lib = libjpeg_of_tile(st, t);
          EXPECT_LE(max_diff_on(got, lib, c.mask, true), kLibjpegSpread) << "tile " << t << " against libjpeg";
        }
      }
      ASSERT_TRUE(ACHD_dcmp_image_end(st.achd, &h));
    }
  }
}

TEST(AchdDcmpImage, RawTilesAndNarrowMarkers) {
  struct Case {
    uint16_t version;
    int32_t word_h;
    uint32_t mode;
  };
  for (const Case c : {Case{300, 1, ACHD_CMP_MODE_ALL}, Case{300, 1, ACHD_CMP_MODE_LOSSLESS}, Case{199, 2048, ACHD_CMP_MODE_ALL},
                       Case{199, 2048, ACHD_CMP_MODE_LOSSLESS}}) {
    SCOPED_TRACE(testing::Message() << c.version << " H " << c.word_h << " mode " << c.mode);
    ImageStore st;
    st.render.apc_RocCaps.acc_ReservedWordH = c.word_h;
    st.make(c.version);
    std::vector<Bytes> tiles = {class_tile(2, 1), class_tile(1, 2), class_tile(0, 3), class_tile(3, 4)};
    const std::vector<Coded> coded = code_page(st, c.mode, tiles);
    if (c.word_h == 1) {
      EXPECT_EQ(st.channel(0, 0)[0] & 3, 2) << "raw marker";
    }
    ACHD_DcmpHandle h{};
    ASSERT_TRUE(ACHD_dcmp_image_begin(st.achd, &st.job, st.s.store, -1, &h, &st.s.err.gid_Base));
    for (uint32_t t = 0; t < tiles.size(); ++t) {
      bool ok = false;
      const Bytes got = decode_tile(st, h, t, &ok);
      ASSERT_TRUE(ok) << t;
      EXPECT_EQ(max_diff_on(got, coded[t].source, coded[t].mask, false), 0) << t;
    }
    ASSERT_TRUE(ACHD_dcmp_image_end(st.achd, &h));
  }
}

// Writes a one-tile lossy job whose channel 1 holds the given bytes and decodes it.
Bytes decode_scan(ImageStore& st, const Bytes& scan, bool* ok) {
  achd_job_release(st.s.store, &st.job.aij_Partition);
  st.job.aij_Partition.asj_TileCount = 1;
  ASBD_PartitionWriter* w = ASBD_partition_writer_create(st.s.store, 1 << 16, 2, 1, &st.job.aij_Partition, 0);
  EXPECT_TRUE(asbd_partition_tile_begin(w, 0));
  EXPECT_TRUE(ASBD_write_bits(w, 0, 0x09, 8));
  for (uint8_t b : scan) EXPECT_TRUE(ASBD_write_bits(w, 1, b, 8));
  EXPECT_TRUE(asbd_partition_tile_end(w));
  ASBD_partition_writer_close(w);
  ACHD_DcmpHandle h{};
  EXPECT_TRUE(ACHD_dcmp_image_begin(st.achd, &st.job, st.s.store, -1, &h, &st.s.err.gid_Base));
  const Bytes got = decode_tile(st, h, 0, ok);
  EXPECT_TRUE(ACHD_dcmp_image_end(st.achd, &h));
  return got;
}

// A scan that libjpeg writes (4:4:4, the Annex K luminance tables for every component,
// the job's quantisation tables) decodes through our decoder close to libjpeg's own.
TEST(AchdDcmpImage, LibjpegScansDecodeThroughOurDecoder) {
  for (int k : {4, 5, 6}) {
    SCOPED_TRACE(kClasses[k]);
    ImageStore st;
    st.describe(3, 8, 1);
    ASSERT_TRUE(st.begin(ACHD_CMP_MODE_LOSSY, 1, 30));
    ASSERT_TRUE(st.end());  // the job's tables and layout, no tiles yet
    st.job.aij_ColourTransform = 1;
    const Bytes src = class_tile(k, 7);
    // libjpeg: our tables, luminance Huffman tables everywhere.
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* mem = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &mem, &size);
    c.image_width = c.image_height = 64;
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c);
    c.dct_method = JDCT_ISLOW;
    for (int i = 0; i < 3; ++i) {
      c.comp_info[i].h_samp_factor = c.comp_info[i].v_samp_factor = 1;
      c.comp_info[i].dc_tbl_no = c.comp_info[i].ac_tbl_no = 0;
      c.comp_info[i].quant_tbl_no = i;
    }
    unsigned int table[64];
    for (int i = 0; i < 3; ++i) {
      const uint16_t* q = ACHD_qtable_get(st.achd, &st.job, static_cast<uint32_t>(i));
      for (int j = 0; j < 64; ++j) table[j] = q[j];
      jpeg_add_quant_table(&c, i, table, 100, TRUE);
    }
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < 64) {
      JSAMPROW row = const_cast<uint8_t*>(src.data()) + c.next_scanline * 64 * 3;
      jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    Bytes file(mem, mem + size);
    std::free(mem);
    Bytes lib;
    ASSERT_TRUE(libjpeg_rgb(file, &lib));
    // The scan: after the SOS segment, up to the EOI.
    size_t at = 2;
    while (!(file[at] == 0xFF && file[at + 1] == 0xDA)) at += 2 + (file[at + 2] << 8 | file[at + 3]);
    at += 2 + (file[at + 2] << 8 | file[at + 3]);
    const Bytes scan(file.begin() + static_cast<long>(at), file.end() - 2);
    // Into a tile of the job: marker 1, method 2 on channel 0, the scan on channel 1.
    bool ok = false;
    const Bytes got = decode_scan(st, scan, &ok);
    ASSERT_TRUE(ok);
    EXPECT_LE(max_diff_on(got, lib, Bytes(64 * 64, 1), true), kLibjpegSpread);
  }
}

TEST(AchdDcmpImage, RecompressionReplacesWholeOrNotAtAll) {
  std::vector<Bytes> tiles;
  for (uint32_t t = 0; t < 4; ++t) tiles.push_back(class_tile(static_cast<int>(t + 2), t));
  // Success: mode 0 recompressed to mode 2.
  {
    ImageStore st;
    code_page(st, ACHD_CMP_MODE_ALL, tiles);
    uint16_t q = 50;
    ASSERT_TRUE(ACHD_recompress_image(st.achd, &st.job, st.s.store, ACHD_CMP_MODE_LOSSY, 2, &q, 0, 1,
                                      &st.s.err.gid_Base, 0));
    EXPECT_EQ(st.job.aij_CmpMode, ACHD_CMP_MODE_LOSSY);
    for (uint32_t t = 0; t < tiles.size(); ++t) EXPECT_EQ(st.channel(t, 0), (Bytes{0x09})) << t;
    ACHD_DcmpHandle h{};
    ASSERT_TRUE(ACHD_dcmp_image_begin(st.achd, &st.job, st.s.store, -1, &h, &st.s.err.gid_Base));
    for (uint32_t t = 0; t < tiles.size(); ++t) {
      bool ok = false;
      const Bytes got = decode_tile(st, h, t, &ok);
      ASSERT_TRUE(ok);
      EXPECT_LE(max_diff_on(got, libjpeg_of_tile(st, t), Bytes(64 * 64, 1), true), kLibjpegSpread);
    }
    ASSERT_TRUE(ACHD_dcmp_image_end(st.achd, &h));
  }
  // Every allocation of the thread allocator and the instance allocator refused in turn.
  for (int64_t n = 0;; ++n) {
    ASSERT_LT(n, 400);
    ImageStore st;
    code_page(st, ACHD_CMP_MODE_ALL, tiles);
    std::vector<Bytes> before;
    for (uint32_t t = 0; t < tiles.size(); ++t) before.push_back(st.channel(t, 0));
    const ACHD_ImgJob saved = st.job;
    CountingHeap heap;
    GMM_MaHeap mh = heap.ma_heap();
    GMM_MaConfig cfg{1, "refusing"};
    TIMM_Inst counted{};
    counted.tim_Allocator = GMM_ma_create_on_heap(&cfg, &mh);
    heap.left = n;
    ASTS_set(st.s.tios, 0, &counted);
    uint16_t q = 50;
    Holder err;
    const bool ok = ACHD_recompress_image(st.achd, &st.job, st.s.store, ACHD_CMP_MODE_LOSSY, 2, &q, 0, 1, err.get(), 0);
    ASTS_set(st.s.tios, 0, st.s.alloc);
    if (ok) {
      EXPECT_EQ(st.job.aij_CmpMode, ACHD_CMP_MODE_LOSSY);
      GMM_delete(counted.tim_Allocator);
      break;
    }
    SCOPED_TRACE(n);
    EXPECT_EQ(std::memcmp(&saved, &st.job, sizeof saved), 0);
    for (uint32_t t = 0; t < tiles.size(); ++t) EXPECT_EQ(st.channel(t, 0), before[t]) << t;
    EXPECT_EQ(heap.live, 1);  // only the allocator's own area is left
    GMM_delete(counted.tim_Allocator);
  }
}

TEST(AchdDcmpImage, TransformAndConverterVectors) {
  acej_test::Services s;
  ACEJ_DcmpInst* inst = ACEJ_dcmp_inst_create(s.alloc, &s.err.gid_Base, &s.settings);
  ASSERT_NE(inst, nullptr);
  uint16_t ones[64];
  for (uint16_t& q : ones) q = 1;
  struct Case {
    int32_t dc;
    uint16_t sample;
  };
  for (const Case c : {Case{0, 1028}, Case{581, 1610}, Case{-1016, 12}, Case{2000, 2047}, Case{-1200, 0}}) {
    int32_t coef[64] = {};
    coef[0] = c.dc;
    uint16_t out[64];
    acej_idct_11bit(coef, ones, out, inst);
    for (uint16_t v : out) ASSERT_EQ(v, c.sample) << c.dc;
  }
  for (const Case c : {Case{0, 32768}, Case{800, 32868}, Case{-800, 32667}}) {
    int32_t coef[64] = {};
    coef[0] = c.dc;
    uint16_t refine[64] = {}, out[64];
    acej_idct_16bit(coef, refine, ones, out);
    for (uint16_t v : out) ASSERT_EQ(v, c.sample) << c.dc;
  }
  // The 11-bit transform against the double-precision T.81 inverse (gain 8, +1028); the
  // fixed-point constants leave it up to about 7 units away on the 11-bit scale.
  std::mt19937 rng(3);
  for (int round = 0; round < 200; ++round) {
    int32_t coef[64] = {};
    for (int i = 0; i < 10; ++i) coef[rng() % 64] = static_cast<int32_t>(rng() % 601) - 300;
    coef[0] = static_cast<int32_t>(rng() % 1601) - 800;
    double ref[64];
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 8; ++x) {
        double sum = 0;
        for (int v = 0; v < 8; ++v)
          for (int u = 0; u < 8; ++u) {
            const double cu = u ? 1 : std::sqrt(0.5), cv = v ? 1 : std::sqrt(0.5);
            sum += cu * cv * coef[v * 8 + u] * std::cos((2 * x + 1) * u * M_PI / 16) * std::cos((2 * y + 1) * v * M_PI / 16);
          }
        ref[y * 8 + x] = std::clamp(sum / 4 * 8 + 1028.0, 0.0, 2047.0);  // gain 8 against T.81
      }
    uint16_t out[64];
    int32_t copy[64];
    std::memcpy(copy, coef, sizeof copy);
    acej_idct_11bit(copy, ones, out, inst);
    // 11-bit samples are eight times the 8-bit scale: within one 8-bit level.
    for (int i = 0; i < 64; ++i) ASSERT_NEAR(out[i], ref[i], 8.0) << round << " " << i;
  }
  ACEJ_dcmp_inst_destroy(inst);
}

TEST(AchdDcmpImage, ByteReaderSkipsFillAndMarkers) {
  ImageStore st;
  const std::vector<Coded> coded = code_page(st, ACHD_CMP_MODE_LOSSY, {class_tile(4, 9)});
  const Bytes scan = st.channel(0, 1);  // ends with its restart marker FF D0
  ASSERT_GE(std::count(scan.begin(), scan.end(), 0xFF), 2);
  bool ok = false;
  const Bytes plain = decode_scan(st, scan, &ok);
  ASSERT_TRUE(ok);
  // FF 00 -> FF FF FF 00, and a marker FF D3 between two data bytes: the same pixels.
  Bytes padded;
  for (size_t i = 0; i < scan.size(); ++i) {
    if (i == 10) padded.insert(padded.end(), {0xFF, 0xD3});
    if (scan[i] == 0xFF && i + 1 < scan.size() && scan[i + 1] == 0x00) {
      padded.insert(padded.end(), {0xFF, 0xFF, 0xFF});
      continue;
    }
    padded.push_back(scan[i]);
  }
  ASSERT_NE(padded, scan);
  const Bytes again = decode_scan(st, padded, &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(again, plain);
}

TEST(AchdDcmpImage, FlatGreyDecodesNeutral) {
  for (uint8_t v : {0, 60, 128, 200, 255}) {
    ImageStore st;
    Bytes tile(64 * 64 * 3, v);
    code_page(st, ACHD_CMP_MODE_LOSSY, {tile}, 10);
    ACHD_DcmpHandle h{};
    ASSERT_TRUE(ACHD_dcmp_image_begin(st.achd, &st.job, st.s.store, -1, &h, &st.s.err.gid_Base));
    bool ok = false;
    const Bytes got = decode_tile(st, h, 0, &ok);
    ASSERT_TRUE(ok);
    ASSERT_TRUE(ACHD_dcmp_image_end(st.achd, &h));
    for (uint32_t p = 0; p < 64 * 64; ++p) {
      ASSERT_EQ(got[p * 3], got[p * 3 + 1]) << int(v);  // no colour cast
      ASSERT_EQ(got[p * 3 + 2], got[p * 3 + 1]) << int(v);
      ASSERT_LE(std::abs(got[p * 3] - v), 1) << int(v);
    }
  }
}

// Spectral levels decode to exactly what the sequential layout gives for the same tile;
// with the quality lowered the tile still decodes, coarser.
TEST(AchdDcmpImage, LevelsMatchSequentialAndSurviveLowering) {
  const Bytes src = class_tile(4, 21);
  Bytes decoded[2];
  for (int method = 0; method < 2; ++method) {
    ImageStore st;
    st.describe(3, 8, 1);
    ASSERT_TRUE(st.begin(ACHD_CMP_MODE_LOSSY, 1, 30, static_cast<uint32_t>(method), 1, 12));
    ASSERT_TRUE(st.tile(0, src));
    ASSERT_TRUE(st.end());
    ACHD_DcmpHandle h{};
    ASSERT_TRUE(ACHD_dcmp_image_begin(st.achd, &st.job, st.s.store, -1, &h, &st.s.err.gid_Base));
    bool ok = false;
    decoded[method] = decode_tile(st, h, 0, &ok);
    ASSERT_TRUE(ok);
    ASSERT_TRUE(ACHD_dcmp_image_end(st.achd, &h));
    if (method == 1) {
      uint64_t a = 0, b = 0;
      ACHD_cmp_lower_quality(st.achd, &st.job, st.s.store, 3, &a, &b);
      EXPECT_GT(a + b, 0u);
      ASSERT_TRUE(ACHD_dcmp_image_begin(st.achd, &st.job, st.s.store, -1, &h, &st.s.err.gid_Base));
      const Bytes low = decode_tile(st, h, 0, &ok);
      ASSERT_TRUE(ok);
      ASSERT_TRUE(ACHD_dcmp_image_end(st.achd, &h));
      EXPECT_NE(low, decoded[1]);
      double err = 0;
      for (size_t i = 0; i < src.size(); ++i) err += std::abs(low[i] - src[i]);
      EXPECT_LT(err / static_cast<double>(src.size()), 40.0);
    }
  }
  EXPECT_EQ(decoded[0], decoded[1]);
}

// 16-bit samples at full precision: the refinement bytes keep negative low-frequency
// coefficients right.
TEST(AchdDcmpImage, SixteenBitRefinementKeepsTheSign) {
  ImageStore st;
  st.render.apc_RocCaps.acc_ReservedByteI = 0;
  st.render.apc_RocCaps.acc_LmarCompatible = false;
  st.make(300);
  ASSERT_EQ(st.achd->ahi_Settings.achs_Lossy.ajs_SecondLossy, 0);
  st.describe(3, 16, 1);
  ASSERT_TRUE(st.begin(ACHD_CMP_MODE_LOSSY, 1, 30, ACHD_BMP_BASELINE, 1));
  Bytes src(64 * 64 * 6);
  for (uint32_t y = 0; y < 64; ++y)
    for (uint32_t x = 0; x < 64; ++x)
      for (uint32_t c = 0; c < 3; ++c) {
        // A dark gradient: the DC and first AC coefficients are negative.
        const uint16_t v = static_cast<uint16_t>(2000 + x * 90 + y * 40 + c * 500);
        std::memcpy(&src[(y * 64 + x) * 6 + c * 2], &v, 2);
      }
  ASSERT_TRUE(ACHD_cmp_image_tile(st.achd, &st.handle, 0, Bytes(src).data(), 64 * 6, &st.s.err.gid_Base));
  ASSERT_TRUE(st.end());
  ACHD_DcmpHandle h{};
  ASSERT_TRUE(ACHD_dcmp_image_begin(st.achd, &st.job, st.s.store, -1, &h, &st.s.err.gid_Base));
  Bytes out(64 * 64 * 6, 0);
  uint8_t has = 0;
  ASSERT_TRUE(ACHD_dcmp_image_tile(st.achd, &h, 0, out.data(), 64 * 6, &has));
  ASSERT_TRUE(ACHD_dcmp_image_end(st.achd, &h));
  int worst = 0;
  for (uint32_t i = 0; i < 64 * 64 * 3; ++i) {
    uint16_t a, b;
    std::memcpy(&a, &src[i * 2], 2);
    std::memcpy(&b, &out[i * 2], 2);
    worst = std::max(worst, std::abs(int{a} - int{b}));
  }
  // Measured: 47 with signed refinement, 208 when a negative coefficient loses 256.
  EXPECT_LT(worst, 100);
}

// Lossy jobs in every sampling code and colour family decode close to libjpeg's decode of
// the same data (plain samples compared without libjpeg's colour conversion).
TEST(AchdDcmpImage, SamplingCodesAndPlainSamplesAgainstLibjpeg) {
  struct Case {
    int32_t sampling;
    bool ycc;
  };
  for (const Case c : {Case{2, true}, Case{3, true}, Case{4, true}, Case{1, false}}) {
    SCOPED_TRACE(testing::Message() << "sampling " << c.sampling << (c.ycc ? " ycc" : " plain"));
    ImageStore st;
    st.render.apc_RocCaps.acc_UseYcc = c.ycc;
    st.make(300);
    st.describe(3, 8, 1);
    ASSERT_TRUE(st.begin(ACHD_CMP_MODE_LOSSY, 1, 30, ACHD_BMP_BASELINE, c.sampling));
    const Bytes src = class_tile(5, 4);
    ASSERT_TRUE(st.tile(0, src));
    ASSERT_TRUE(st.end());
    ACHD_DcmpHandle h{};
    ASSERT_TRUE(ACHD_dcmp_image_begin(st.achd, &st.job, st.s.store, -1, &h, &st.s.err.gid_Base));
    bool ok = false;
    const Bytes got = decode_tile(st, h, 0, &ok);
    ASSERT_TRUE(ok);
    ASSERT_TRUE(ACHD_dcmp_image_end(st.achd, &h));
    Bytes lib;
    if (c.ycc) {
      lib = libjpeg_of_tile(st, 0);
    } else {
      Bytes c1 = st.channel(0, 1);
      c1.pop_back();
      c1.pop_back();
      const Bytes jpeg = acej_test::jfif_wrap([&](uint8_t slot) { return ACHD_qtable_get(st.achd, &st.job, slot); }, st.job, c1);
      long warnings = 0;
      ASSERT_TRUE(acej_test::decode(jpeg, 3, &lib, &warnings));  // no colour conversion
    }
    EXPECT_LE(max_diff_on(got, lib, Bytes(64 * 64, 1), true), kLibjpegSpread);
  }
}

// Four-channel jobs whose samples are inverted around the coding come back the right way up.
TEST(AchdDcmpImage, FourChannelJobsInvertBack) {
  for (uint8_t desc : {0, 1}) {
    ImageStore st;
    st.describe(4, 8, 1);
    st.job.aij_DescFlag = desc;
    ASSERT_TRUE(st.begin(ACHD_CMP_MODE_LOSSY, 1, 10, ACHD_BMP_BASELINE, 1));
    Bytes src(64 * 64 * 4);
    for (uint32_t i = 0; i < 64 * 64; ++i)
      for (uint32_t c = 0; c < 4; ++c) src[i * 4 + c] = static_cast<uint8_t>(30 + 40 * c + (i % 64) / 4);
    ASSERT_TRUE(ACHD_cmp_image_tile(st.achd, &st.handle, 0, Bytes(src).data(), 64 * 4, &st.s.err.gid_Base));
    ASSERT_TRUE(st.end());
    ACHD_DcmpHandle h{};
    ASSERT_TRUE(ACHD_dcmp_image_begin(st.achd, &st.job, st.s.store, -1, &h, &st.s.err.gid_Base));
    Bytes out(64 * 64 * 4, 0);
    uint8_t has = 0;
    ASSERT_TRUE(ACHD_dcmp_image_tile(st.achd, &h, 0, out.data(), 64 * 4, &has));
    ASSERT_TRUE(ACHD_dcmp_image_end(st.achd, &h));
    int worst = 0;
    for (size_t i = 0; i < src.size(); ++i) worst = std::max(worst, std::abs(out[i] - src[i]));
    EXPECT_LE(worst, 4) << int(desc);
  }
}

// Damaged data: random bytes behind every marker and method, in every form the decoders
// read. A tile may fail; nothing may be read or written outside its buffers (ASan).
TEST(AchdDcmpImage, DamagedTilesFailWithoutHarm) {
  std::mt19937 rng(77);
  for (int round = 0; round < 200; ++round) {
    ImageStore st;
    const uint32_t mode = round % 3 == 0 ? ACHD_CMP_MODE_ALL : round % 3 == 1 ? ACHD_CMP_MODE_LOSSLESS : ACHD_CMP_MODE_LOSSY;
    std::vector<Bytes> tiles = {class_tile(round % kContentClasses, static_cast<uint32_t>(round))};
    code_page(st, mode, tiles);
    if (round % 2) st.job.aij_StreamImage = 1;  // read as the streamed form too
    st.job.aij_MaxRegions = 1 + rng() % 4096;
    achd_job_release(st.s.store, &st.job.aij_Partition);
    st.job.aij_Partition.asj_TileCount = 1;
    ASBD_PartitionWriter* w = ASBD_partition_writer_create(st.s.store, 1 << 16, 2, 1, &st.job.aij_Partition, 0);
    ASSERT_TRUE(asbd_partition_tile_begin(w, 0));
    const uint32_t n0 = 1 + rng() % 600, n1 = rng() % 600;
    ASSERT_TRUE(ASBD_write_bits(w, 0, rng() % 16, 4));  // any marker and method
    for (uint32_t i = 0; i < n0; ++i) ASSERT_TRUE(ASBD_write_bits(w, 0, rng() & 0xFF, 8));
    for (uint32_t i = 0; i < n1; ++i) ASSERT_TRUE(ASBD_write_bits(w, 1, rng() & 0xFF, 8));
    ASSERT_TRUE(asbd_partition_tile_end(w));
    ASBD_partition_writer_close(w);
    ACHD_DcmpHandle h{};
    ASSERT_TRUE(ACHD_dcmp_image_begin(st.achd, &st.job, st.s.store, -1, &h, &st.s.err.gid_Base));
    bool ok = false;
    decode_tile(st, h, 0, &ok);
    ASSERT_TRUE(ACHD_dcmp_image_end(st.achd, &h));
  }
}

// Packed pixels go through the cluster's bit reader: one-bit mode-3 tiles (regions of 0 on
// a background of 1) and four-bit lossless tiles come back exactly.
TEST(AchdDcmpImage, PackedPixelTilesRoundTrip) {
  struct Case {
    uint32_t mode;
    uint8_t bits;
  };
  for (const Case c : {Case{ACHD_CMP_MODE_EDGE, 1}, Case{ACHD_CMP_MODE_LOSSLESS, 4}, Case{ACHD_CMP_MODE_LOSSLESS, 1}}) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << " bits " << int(c.bits));
    ImageStore st;
    st.describe(1, c.bits, 3);
    ASSERT_TRUE(st.begin(c.mode, 3));
    const uint32_t step = 64 * c.bits / 8;
    std::mt19937 rng(c.bits);
    std::vector<Bytes> sources;
    for (uint32_t t = 0; t < 3; ++t) {
      Bytes px(step * 64, 0);
      for (uint32_t y = 0; y < 64; ++y) {
        for (uint32_t x = 0; x < 64; ++x) {
          const uint32_t v = ((x / 7 + y / 5 + t) % 3 == 0) ? 0 : (rng() % 9 == 0 ? rng() : 0xFF) & ((1u << c.bits) - 1);
          const uint32_t bit = x * c.bits;
          px[y * step + bit / 8] |= static_cast<uint8_t>(v << (8 - c.bits - bit % 8));
        }
      }
      sources.push_back(px);
      ASSERT_TRUE(ACHD_cmp_image_tile(st.achd, &st.handle, t, Bytes(px).data(), step, &st.s.err.gid_Base)) << t;
    }
    ASSERT_TRUE(st.end());
    ACHD_DcmpHandle h{};
    ASSERT_TRUE(ACHD_dcmp_image_begin(st.achd, &st.job, st.s.store, -1, &h, &st.s.err.gid_Base));
    for (uint32_t t = 0; t < 3; ++t) {
      Bytes out(step * 64, 0x5A);
      uint8_t has = 0;
      ASSERT_TRUE(ACHD_dcmp_image_tile(st.achd, &h, t, out.data(), step, &has)) << t;
      EXPECT_EQ(out, sources[t]) << t;
    }
    ASSERT_TRUE(ACHD_dcmp_image_end(st.achd, &h));
  }
}

// ACER mode 1 writes raw tiles as marker 1 with the method value 2: decoded as raw in the
// lossless modes, and never chosen in mode 0, where that method means "lossy only".
TEST(AchdDcmpImage, AcerOneRawTiles) {
  for (uint32_t mode : {ACHD_CMP_MODE_LOSSLESS, ACHD_CMP_MODE_ALL}) {
    ImageStore st;
    st.render.apc_RocCaps.acc_UseAcerMode = ARR_USE_ACER_FOR_SWDEC;
    st.render.apc_RocCaps.acc_ReservedWordH = 1;
    st.make(300);
    const std::vector<Coded> coded = code_page(st, mode, {class_tile(2, 5)});
    const uint8_t head = st.channel(0, 0)[0];
    if (mode == ACHD_CMP_MODE_LOSSLESS) {
      EXPECT_EQ(head & 0x0F, 0x09) << "marker 1, method 2";
      EXPECT_EQ(st.channel(0, 0).size(), 1u + 64 * 64 * 3);
    } else {
      EXPECT_NE(head & 0x0F, 0x09) << "no raw tile in mode 0 under ACER 1";
    }
    ACHD_DcmpHandle h{};
    ASSERT_TRUE(ACHD_dcmp_image_begin(st.achd, &st.job, st.s.store, -1, &h, &st.s.err.gid_Base));
    bool ok = false;
    const Bytes got = decode_tile(st, h, 0, &ok);
    ASSERT_TRUE(ok);
    ASSERT_TRUE(ACHD_dcmp_image_end(st.achd, &h));
    EXPECT_EQ(max_diff_on(got, coded[0].source, coded[0].mask, false), 0) << mode;
  }
}

}  // namespace
