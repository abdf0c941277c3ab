// Codec settings: the defaults, "roc.cfg" read by its relative name from the working
// folder (a table of files and the settings that result), the ranges its values are
// held to, and the capability record's overrides.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "ostra/arr/ac/achd/achd-settings.h"
#include "ostra/arr/ap/apcr/apcr-caps.h"
#include "ostra/pell/pell-core/gmm/gmm.h"
#include "ostra/ti/timm/timm.h"

namespace {

// Each test runs in a fresh folder of its own: the file is opened by relative name.
class RocCfg : public ::testing::Test {
 public:
  std::filesystem::path saved_, dir_;
  TIMM_Inst* alloc_ = nullptr;
  void SetUp() override {
    saved_ = std::filesystem::current_path();
    char tmpl[] = "/tmp/roc-cfg-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::filesystem::current_path(dir_);
    alloc_ = TIMM_create(nullptr, 0, 0, "roc.cfg test");
  }
  void TearDown() override {
    TIMM_destroy(alloc_);
    std::filesystem::current_path(saved_);
    std::filesystem::remove_all(dir_);
  }
  void write(const std::string& text) {
    FILE* f = std::fopen(kAchdParamFileName, "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  ACHD_CodecSettings load() {
    ACHD_CodecSettings s;
    std::memset(&s, 0xAB, sizeof s);
    s.achs_SerFillmapVersion = 201;
    s.achs_Compress = 1;
    s.achs_Decompress = 0;
    achd_codec_settings_load(&s, kAchdParamFileName, TIMM_get_gmm(alloc_));
    return s;
  }
};

void expect_defaults_except_file_keys(const ACHD_CodecSettings& s) {
  EXPECT_EQ(s.achs_ReservedA, 255);
  EXPECT_EQ(s.achs_ReservedB, 0);
  EXPECT_EQ(s.achs_StreamFillmap, 0);
  EXPECT_EQ(s.achs_HadFillmap, 0);
  EXPECT_EQ(s.achs_Lossy.ajs_UseYcc, 1);
  EXPECT_EQ(s.achs_Lossy.ajs_QFactorDefault, 30);
  EXPECT_EQ(s.achs_Lossy.ajs_QFactorMin, 10);
  EXPECT_EQ(s.achs_Lossy.ajs_QFactorMax, 80);
  EXPECT_EQ(s.achs_Lossy.ajs_QFactorFlattening, 10);
  EXPECT_EQ(s.achs_Lossy.ajs_LossyByte, 1);
  EXPECT_EQ(s.achs_ReservedC, 12);
  EXPECT_EQ(s.achs_ReservedD, 1);
  EXPECT_EQ(s.achs_AcerMode, ARR_USE_ACER_FOR_SWDEC);
  EXPECT_EQ(s.achs_ReservedWord, 65535);
  EXPECT_EQ(s.achs_ReservedE, 15);
  EXPECT_EQ(s.achs_CapByteF, 1);
  EXPECT_EQ(s.achs_SerFillmapVersion, 201);  // the constructor's, kept
  EXPECT_EQ(s.achs_Compress, 1);
  EXPECT_EQ(s.achs_Decompress, 0);
}

struct Expect {
  uint16_t img_metric = 12, fmp_metric = 1, att_metric = 1;
  uint32_t short_img = 32, short_fmp = 128, short_att = 128;
  uint8_t hi = 1, very_low = 0, dbg_c = 0, dbg_d = 0, stream = 0;
  uint8_t colours = 16, index_bits = 4;
  uint16_t offsets = 340;
  uint8_t power = 9, invalid = 255, pal_dbg_c = 0, pal_dbg_d = 0;
};

struct FileCase {
  const char* name;
  std::string text;  // null-free file contents; "\x01" marks a case without a file
  Expect e;
};

Expect with(Expect e, auto f) {
  f(e);
  return e;
}

const std::string kLongLine = "RegImgEdgeMetric " + std::string(5000, '7') + "\n";

const FileCase kFiles[] = {
    {"absent", "\x01", {}},
    {"empty", "", {}},
    {"every key",
     "RegImgEdgeMetric 20\nRegFmpEdgeMetric 3\nRegAttEdgeMetric 4\nNumShortEdgeKeptImg 64\nNumShortEdgeKeptFmp 100\n"
     "NumShortEdgeKeptAtt 7\nAceeUseHiContrastAssessment 0\nAceeUseVeryLowContrastAssessment 5\nAceeDebugCmp 1\n"
     "AceeDebugDcmp 1\nAceeStreamImage 1\nPalColSize 17\nPalOffsetsThresahold 500\nPalThresholdPower 7\n"
     "InvalidValue 3\nPalDebugCmp 1\nPalDebugDcmp 2\n",
     {20, 3, 4, 64, 100, 7, 0, 1, 1, 1, 1, 17, 5, 500, 7, 3, 1, 1}},
    // Values engines divide by or size arrays with stay in their ranges.
    {"out of range",
     "RegImgEdgeMetric 0\nRegFmpEdgeMetric 70000\nRegAttEdgeMetric -3\nNumShortEdgeKeptImg 0\n"
     "NumShortEdgeKeptFmp 99999999999\nNumShortEdgeKeptAtt -1\nPalColSize 256\n",
     with(Expect{}, [](Expect& e) {
       e.img_metric = 1, e.fmp_metric = 65535, e.att_metric = 1, e.short_img = 1, e.short_fmp = 4096, e.short_att = 1;
       e.colours = 255, e.index_bits = 8;
     })},
    {"palette of 0 and of 1", "PalColSize 0\n", with(Expect{}, [](Expect& e) { e.colours = 2, e.index_bits = 1; })},
    {"palette of 1", "PalColSize 1\n", with(Expect{}, [](Expect& e) { e.colours = 2, e.index_bits = 1; })},
    // Fields without a range keep the low bits of the 32-bit saturated number.
    {"wide numbers", "InvalidValue 99999999999\nPalOffsetsThresahold 65537\nPalThresholdPower -1\n",
     with(Expect{}, [](Expect& e) { e.invalid = 0xFF, e.offsets = 1, e.power = 0xFF; })},
    {"garbage", "\x7f\xfe garbage\n\n   \nRegImgEdgeMetric abc\nNumShortEdgeKeptImg 12xyz\n#PalColSize 3\n",
     with(Expect{}, [](Expect& e) { e.img_metric = 1, e.short_img = 12; })},
    // An empty value token "\n" reads as 0: the clamp covers it.
    {"empty value", "NumShortEdgeKeptImg  \nRegImgEdgeMetric \n",
     with(Expect{}, [](Expect& e) { e.img_metric = 1, e.short_img = 1; })},
    {"key at the end without value", "PalColSize", {}},
    {"line longer than any buffer", kLongLine + "PalColSize 8\n",
     with(Expect{}, [](Expect& e) { e.img_metric = 65535, e.colours = 8, e.index_bits = 3; })},
    {"comments, spaces and tabs", "#RegImgEdgeMetric 5\n RegFmpEdgeMetric 6\nRegAttEdgeMetric\t7\n",
     with(Expect{}, [](Expect& e) { e.fmp_metric = 6; })},
    {"first of two lines and first of two values", "RegImgEdgeMetric 5 7\nRegImgEdgeMetric 9\n",
     with(Expect{}, [](Expect& e) { e.img_metric = 5; })},
    {"no final line feed and signs", "InvalidValue +7\nPalThresholdPower   -0", with(Expect{}, [](Expect& e) {
       e.invalid = 7, e.power = 0;
     })},
};

TEST_F(RocCfg, TableOfFiles) {
  for (const FileCase& c : kFiles) {
    std::filesystem::remove(kAchdParamFileName);
    if (c.text != "\x01") write(c.text);
    const ACHD_CodecSettings s = load();
    SCOPED_TRACE(c.name);
    expect_defaults_except_file_keys(s);
    const Expect& e = c.e;
    EXPECT_EQ(s.achs_ImgEdgeMetric, e.img_metric);
    EXPECT_EQ(s.achs_FmpEdgeMetric, e.fmp_metric);
    EXPECT_EQ(s.achs_AttEdgeMetric, e.att_metric);
    EXPECT_EQ(s.achs_ShortEdgesImg, e.short_img);
    EXPECT_EQ(s.achs_ShortEdgesFmp, e.short_fmp);
    EXPECT_EQ(s.achs_ShortEdgesAtt, e.short_att);
    EXPECT_EQ(s.achs_HiContrast, e.hi);
    EXPECT_EQ(s.achs_VeryLowContrast, e.very_low);
    EXPECT_EQ(s.achs_DebugCmp, e.dbg_c);
    EXPECT_EQ(s.achs_DebugDcmp, e.dbg_d);
    EXPECT_EQ(s.achs_StreamImage, e.stream);
    EXPECT_EQ(s.achs_PalColours, e.colours);
    EXPECT_EQ(s.achs_PalIndexBits, e.index_bits);
    EXPECT_EQ(s.achs_PalOffsetsThreshold, e.offsets);
    EXPECT_EQ(s.achs_PalThresholdPower, e.power);
    EXPECT_EQ(s.achs_InvalidValue, e.invalid);
    EXPECT_EQ(s.achs_PalDebugCmp, e.pal_dbg_c);
    EXPECT_EQ(s.achs_PalDebugDcmp, e.pal_dbg_d);
  }
}

// Loads in a child process: true when the load ended within 30 seconds (room for a loaded
// machine) with the defaults in place (a file that never ends or never opens would hang the
// caller).
bool LoadsDefaultsPromptly(RocCfg* t, ACHD_CodecSettings (RocCfg::*load)()) {
  const pid_t child = fork();
  if (child == 0) {
    const ACHD_CodecSettings s = (t->*load)();
    _exit(s.achs_ImgEdgeMetric == 12 ? 0 : 3);
  }
  for (int waited = 0; waited < 3000; ++waited) {
    int status = 0;
    if (waitpid(child, &status, WNOHANG) == child) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    usleep(10000);
  }
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  return false;
}

TEST_F(RocCfg, OnlyARegularFileOfBoundedSizeIsRead) {
  struct Case {
    const char* name;
    void (*make)();
  };
  const Case cases[] = {
      {"link to /dev/zero", [] { ASSERT_EQ(symlink("/dev/zero", kAchdParamFileName), 0); }},
      {"FIFO", [] { ASSERT_EQ(mkfifo(kAchdParamFileName, 0600), 0); }},
      {"folder", [] { ASSERT_EQ(mkdir(kAchdParamFileName, 0700), 0); }},
      {"past the size bound",
       [] {
         std::string text = "RegImgEdgeMetric 20\n";
         text.resize(static_cast<size_t>(kAceeParamFileMaxBytes) + 1, '#');
         FILE* f = std::fopen(kAchdParamFileName, "wb");
         ASSERT_NE(f, nullptr);
         std::fwrite(text.data(), 1, text.size(), f);
         std::fclose(f);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(kAchdParamFileName);
    c.make();
    EXPECT_TRUE(LoadsDefaultsPromptly(this, &RocCfg::load));
  }
  // A link to a regular file is read as that file.
  std::filesystem::remove_all(kAchdParamFileName);
  {
    FILE* f = std::fopen("real.cfg", "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("RegImgEdgeMetric 20\n", f);
    std::fclose(f);
  }
  ASSERT_EQ(symlink("real.cfg", kAchdParamFileName), 0);
  EXPECT_EQ(load().achs_ImgEdgeMetric, 20);
}

TEST_F(RocCfg, NoFileNameKeepsTheDefaults) {
  write("RegImgEdgeMetric 5\n");
  ACHD_CodecSettings s{};
  achd_codec_settings_load(&s, nullptr, TIMM_get_gmm(alloc_));
  EXPECT_EQ(s.achs_ImgEdgeMetric, 12);
}

// Random files of key fragments, digits, spaces, line feeds and any other bytes never
// overrun or crash, and always leave the guarded fields in their ranges.
TEST_F(RocCfg, RandomFilesStayInRange) {
  const char* pieces[] = {"RegImgEdgeMetric", "NumShortEdgeKeptImg", "PalColSize", "#", " ", "  ", "\n", "\t",
                          "-", "+", "0", "99999999999", "256", "\xff", "\r\n"};
  uint32_t seed = 99;
  auto next = [&seed] { return (seed = seed * 1664525u + 1013904223u) >> 16; };
  for (int n = 0; n < 200; ++n) {
    std::string text;
    const uint32_t parts = next() % 400;
    for (uint32_t i = 0; i < parts; ++i) {
      if (next() % 5 == 0) {
        text.push_back(static_cast<char>(next() & 0xFF));
      } else {
        text += pieces[next() % (sizeof pieces / sizeof *pieces)];
      }
    }
    write(text);
    const ACHD_CodecSettings st = load();
    ASSERT_GE(st.achs_ImgEdgeMetric, kAchdEdgeMetricMin);
    ASSERT_GE(st.achs_ShortEdgesImg, kAchdShortEdgesMin);
    ASSERT_LE(st.achs_ShortEdgesImg, kAchdShortEdgesMax);
    ASSERT_GE(st.achs_PalColours, kAchdPalColoursMin);
    ASSERT_EQ(st.achs_PalIndexBits, std::bit_width(static_cast<unsigned>(st.achs_PalColours - 1)));
  }
}

TEST(AceeParam, DecimalConversionSaturatesAt32Bits) {
  struct Case {
    const char* text;
    int32_t v;
  };
  const Case cases[] = {{"99999999999", INT32_MAX}, {"-99999999999", INT32_MIN}, {"  42abc", 42}, {"abc", 0},
                        {"\n", 0},                  {"-17", -17},                {"+5", 5},       {"2147483648", INT32_MAX}};
  for (const Case& c : cases) EXPECT_EQ(acee_param_to_i32(c.text), c.v) << c.text;
}

// The capability record wins over the defaults and the file where they disagree.
TEST_F(RocCfg, CapabilityRecordOverridesDefaultsAndFile) {
  write("AceeStreamImage 1\nAceeUseVeryLowContrastAssessment 0\n");
  ACHD_CodecSettings s = load();
  ARR_RocCapabilities caps{};
  caps.acc_UseYcc = false;
  caps.acc_QFactorDefault = 40;
  caps.acc_QFactorMin = 20;
  caps.acc_QFactorMax = 70;
  caps.acc_QFactorFlattening = 15;
  caps.acc_ReservedLossy = 0;
  caps.acc_StreamImageMode = ARR_STREAM_IMAGE_FOR_HWDEC;
  caps.acc_ACDIStorageCapability = ARR_IMAGE_STORE_METHOD_SELECTION_AUTO;
  caps.acc_UseAcerMode = ARR_USE_ACER_FOR_HWDEC;
  caps.acc_ReservedByteI = 1;
  caps.acc_ReservedWordH = -1;
  caps.acc_ReservedByteG = 3;
  caps.acc_ReservedByteF = 0;
  caps.acc_CompressFillmap = true;
  caps.acc_LmarCompatible = true;
  achd_codec_settings_apply_caps(&s, &caps, 0, 1);
  EXPECT_EQ(s.achs_Lossy.ajs_UseYcc, 0);
  EXPECT_EQ(s.achs_Lossy.ajs_QFactorDefault, 40);
  EXPECT_EQ(s.achs_Lossy.ajs_QFactorMin, 20);
  EXPECT_EQ(s.achs_Lossy.ajs_QFactorMax, 70);
  EXPECT_EQ(s.achs_Lossy.ajs_QFactorFlattening, 15);
  EXPECT_EQ(s.achs_Lossy.ajs_LossyByte, 0);          // default 1
  EXPECT_EQ(s.achs_Lossy.ajs_SecondLossy, 1);        // byte I
  EXPECT_EQ(s.achs_StreamImage, 0);                  // file said 1; version 0 streams nothing
  EXPECT_EQ(s.achs_VeryLowContrast, 1);              // file said 0; not forced raw
  EXPECT_EQ(s.achs_AcerMode, ARR_USE_ACER_FOR_HWDEC);  // default 1
  EXPECT_EQ(s.achs_RestartMarkers, 1);
  EXPECT_EQ(s.achs_CapWordH, 0xFFFFFFFFu);
  EXPECT_EQ(s.achs_CapByteG, 3);
  EXPECT_EQ(s.achs_CapByteF, 0);                     // default 1
  EXPECT_EQ(s.achs_HadFillmap, 0);                   // version 0
  EXPECT_EQ(s.achs_CompressFillmap2, 1);
  EXPECT_EQ(s.achs_LargeJobs, 1);

  achd_codec_settings_apply_caps(&s, &caps, 200, 0);
  EXPECT_EQ(s.achs_StreamImage, 1);
  EXPECT_EQ(s.achs_HadFillmap, 1);
  caps.acc_ACDIStorageCapability = ARR_IMAGE_STORE_METHOD_SELECTION_FORCE_RAW;
  achd_codec_settings_apply_caps(&s, &caps, 199, 0);
  EXPECT_EQ(s.achs_HadFillmap, 0);
  EXPECT_EQ(s.achs_VeryLowContrast, 0);
}

}  // namespace
