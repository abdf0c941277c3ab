/*
 * Loads zorqld64.dll from the folder of the running test binary and checks what its capability
 * exports answer. The fixture resolves the entries and a hook that names a model file, and keeps
 * one request record that the tests alter between calls. Ask runs the two-call size protocol on
 * that record, and AskWords views its bytes as 32-bit words. The request holds only the address of
 * the parameter block, so a test can bind its settings once and then change them in place.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "driver/imaging/photo_corr.h"
#include "driver/settings/capability_catalogue.h"
#include "driver/settings/capability_database.h"
#include "driver/settings/devmode.h"
#include "platform/win_base.h"
#include "platform/win_path.h"

namespace {

std::string BinFolder() {
  // readlink writes no terminator, so one byte is held back for it. On failure the path becomes
  // empty, rfind finds no slash and the result is an empty string.
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  path[n > 0 ? n : 0] = 0;
  std::string s(path);
  return s.substr(0, s.rfind('/'));
}

class DataFile : public ::testing::Test {
 protected:
  void SetUp() override {
    module_ = LoadLibraryExW(HostPathToWin(BinFolder() + "/zorqld64.dll").c_str(), nullptr, 0);
    ASSERT_NE(module_, nullptr);
    for (int i = 0; i < 4; ++i) {
      entries_[i] = ProcAs<CapabilityEntry>(GetProcAddress(module_, kCapabilityExportNames[i]));
      ASSERT_NE(entries_[i], nullptr);
    }
    use_ = ProcAs<void (*)(const char*)>(GetProcAddress(module_, "QLD_UseModelFile"));
    ASSERT_NE(use_, nullptr);
    // The chosen model outlives a single call, so a null name is passed before and after each test
    // to keep one test's file from reaching the next.
    use_(nullptr);
    std::memset(&request_, 0, sizeof request_);
    request_.cr_Size = kCapabilityRequestSize;
    request_.cr_Version = kCapabilityRequestVersion;
  }
  void TearDown() override {
    use_(nullptr);
    FreeLibrary(module_);
  }

  // The block is not copied and has to outlive the calls that read it. The count is in 32-bit
  // words, not bytes.
  void WithParameters(const void* block, uint32_t words) {
    request_.cr_Parameters = reinterpret_cast<uintptr_t>(block);
    request_.cr_WordCount = words;
  }

  // The answer by the size protocol; empty when not answered.
  std::vector<uint8_t> Ask(int db, uint32_t item) {
    uint32_t size = 0;
    // The first call offers no buffer and must report the size needed; the second must fill
    // exactly that many bytes. A refusal, a zero size or a size that changes between the calls all
    // come back as an empty vector.
    if (entries_[db](item, &request_, 0, nullptr, &size) != kCapabilityBufferTooSmall || size == 0) return {};
    std::vector<uint8_t> out(size);
    uint32_t got = 0;
    if (entries_[db](item, &request_, size, out.data(), &got) != kCapabilityAnswered || got != size) return {};
    return out;
  }
  std::vector<uint32_t> AskWords(int db, uint32_t item) {
    std::vector<uint8_t> b = Ask(db, item);
    // Bytes beyond the last whole word are dropped, so 10 bytes give 2 words. Tests of byte-sized
    // answers use Ask instead.
    std::vector<uint32_t> w(b.size() / 4);
    if (!w.empty()) std::memcpy(w.data(), b.data(), w.size() * 4);
    return w;
  }

  HMODULE module_ = nullptr;
  CapabilityEntry entries_[4] = {};
  void (*use_)(const char*) = nullptr;
  CapabilityRequest request_;
};

}  // namespace

TEST_F(DataFile, ProtocolAndRanges) {
  uint32_t size = 0;
  uint32_t word = 0;
  EXPECT_EQ(entries_[0](144, &request_, 0, nullptr, &size), kCapabilityBufferTooSmall);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(entries_[0](144, &request_, 4, &word, &size), kCapabilityAnswered);
  EXPECT_EQ(word, 1u);
  // One word of room for an item of two: the call must refuse and report 8 bytes rather than fill
  // half the answer.
  uint32_t pair[1];
  EXPECT_EQ(entries_[1](4104, &request_, 4, pair, &size), kCapabilityBufferTooSmall);
  EXPECT_EQ(size, 8u);
  // Each database answers its own range only; the root has no item 297.
  EXPECT_NE(entries_[0](4104, &request_, 0, nullptr, &size), kCapabilityBufferTooSmall);
  EXPECT_NE(entries_[1](144, &request_, 0, nullptr, &size), kCapabilityBufferTooSmall);
  EXPECT_NE(entries_[0](297, &request_, 0, nullptr, &size), kCapabilityBufferTooSmall);
  // A request that is not ours is refused.
  request_.cr_Size = 64;
  // 87 is ERROR_INVALID_PARAMETER; a wrong record size and a null request get the same code.
  EXPECT_EQ(entries_[0](144, &request_, 4, &word, &size), 87u);
  EXPECT_EQ(entries_[0](144, nullptr, 4, &word, &size), 87u);
}

TEST_F(DataFile, AnswersFollowTheSettings) {
  PrivateSettings s{};
  WithParameters(&s, kPrivateSettingsWords);
  s.ps_Words[ps_PrintQuality] = 1;
  EXPECT_EQ(AskWords(1, 4104), (std::vector<uint32_t>{300, 300}));
  s.ps_Words[ps_PrintQuality] = 2;
  EXPECT_EQ(AskWords(1, 4104), (std::vector<uint32_t>{600, 600}));
  s.ps_Words[ps_OutputPaperSize] = 9;
  EXPECT_EQ(AskWords(1, 4099), (std::vector<uint32_t>{21000, 29700}));
  // The paper size still holds 9, yet the custom size decides here. A border of 300 on both sides
  // leaves 15000 - 600 = 14400 and 20000 - 600 = 19400.
  s.ps_Words[ps_OutputCustomWidth] = 15000;
  s.ps_Words[ps_OutputCustomHeight] = 20000;
  EXPECT_EQ(AskWords(1, 4100), (std::vector<uint32_t>{300, 14400, 300, 19400}));
  s.ps_Words[ps_JobId] = 1234;
  std::vector<uint8_t> echo = Ask(1, 4191);
  ASSERT_EQ(echo.size(), sizeof s);
  EXPECT_EQ(std::memcmp(echo.data(), &s, sizeof s), 0);

  uint32_t value_id[5] = {409, 0, 0, 0, 0};
  WithParameters(value_id, 5);
  std::vector<uint8_t> name = Ask(0, 8);
  ASSERT_EQ(name.size() % 8, 0u);  // whole wide-string units
  // The string ends at its first zero character, so padding up to the 8-byte unit does not enter
  // the comparison.
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(name.data())), u"ZorDevmodeSaved");
  value_id[0] = 12345;
  EXPECT_TRUE(Ask(0, 8).empty());
  WithParameters(nullptr, 5);
  EXPECT_TRUE(Ask(0, 8).empty());  // no block: no condition holds
}

TEST_F(DataFile, MainPathItemsAreAnsweredInWholeElements) {
  PrivateSettings s{};
  s.ps_Words[ps_OutputPaperSize] = 1;
  s.ps_Words[ps_PaperSize] = 1;
  WithParameters(&s, kPrivateSettingsWords);
  const uint32_t driver_items[] = {4097, 4098, 4099, 4100, 4101, 4102, 4104, 4105, 4107, 4110,
                                   4112, 4113, 4114, 4118, 4131, 4136, 4152, 4217};
  for (uint32_t item : driver_items) {
    const std::vector<uint8_t> a = Ask(1, item);
    // Emptiness is tested first because an empty answer would pass the remainder check below.
    ASSERT_FALSE(a.empty()) << item;
    const CapabilityItemCatalogue* row = FindCapabilityCatalogueRow(kCatalogueGeneral, item);
    ASSERT_NE(row, nullptr) << item;
    EXPECT_EQ(a.size() % CapabilityElementBytes(*row), 0u) << item;
  }
  EXPECT_EQ(Ask(0, 304).size(), 24u);
  EXPECT_EQ(Ask(1, 4152).size(), 32u);
  EXPECT_EQ(AskWords(1, 4152)[0] & 0x10000u, 0u);  // 24-bit colour bands stay 24-bit
  // Each list the defaults rely on has a default entry, and the paper lists hold paper 1.
  for (uint32_t item : {4110u, 4114u, 4118u}) {
    const std::vector<uint32_t> w = AskWords(1, item);
    bool marked = false;
    // Entries are five words long with the default mark in the last, so words 4, 9, 14 and so on
    // are looked at.
    for (size_t i = 4; i < w.size(); i += 5) marked = marked || w[i] == 1;
    EXPECT_TRUE(marked) << item;
  }
  for (uint32_t item : {4112u, 4113u}) EXPECT_EQ(AskWords(1, item)[0], 1u) << item;
}

TEST_F(DataFile, ABrokenOrMissingModelAnswersNothing) {
  char tmpl[] = "/tmp/rariva-model-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string broken = std::string(tmpl) + "/broken.model";
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // module reads it. Item 5 is well formed, but the bad line after it voids the whole file.
  std::ofstream(broken) << "root 5 : u32 140\nroot 6 u32 1\n";  // second line lacks its ':'
  use_(broken.c_str());
  EXPECT_TRUE(Ask(0, 5).empty());
  use_((std::string(tmpl) + "/absent.model").c_str());
  EXPECT_TRUE(Ask(0, 5).empty());
  const std::string good = std::string(tmpl) + "/good.model";
  // Covers comment lines, trailing comments, hex numbers and byte lists. Root items are asked
  // through entry 0 and uj items through entry 3.
  std::ofstream(good) << "# one item\nroot 5 : u32 0x91   # hex\nuj 16385 : bytes 01 02 ff\n";
  use_(good.c_str());
  EXPECT_EQ(AskWords(0, 5), (std::vector<uint32_t>{0x91}));
  EXPECT_EQ(Ask(3, 16385), (std::vector<uint8_t>{1, 2, 0xFF}));
  (void)std::system(("rm -rf '" + std::string(tmpl) + "'").c_str());
}

namespace {

// The option blob of the photo correction's second stage: answered for photo media only,
// and sound as the second stage reads it (length, checksum, every table inside it).
TEST_F(DataFile, PhotoMediaCarryASoundOptionBlob) {
  PrivateSettings s{};
  WithParameters(&s, kPrivateSettingsWords);
  s.ps_Words[ps_MediaType] = 1;
  EXPECT_TRUE(Ask(1, 4166).empty());
  s.ps_Words[ps_MediaType] = 2;
  const std::vector<uint8_t> blob = Ask(1, 4166);
  ASSERT_GE(blob.size(), 7u);
  // The first two bytes hold the length of the whole blob, low byte first, and count themselves.
  EXPECT_EQ(blob[0] | (blob[1] << 8), static_cast<int>(blob.size()));
  PhotoCorrContext* ctx = nullptr;
  ASSERT_EQ(PhotoCorrCreate(&ctx), 0);
  ASSERT_EQ(PhotoCorrSetOptions(ctx, kPhotoOptSecondStage, blob.data(), static_cast<uint32_t>(blob.size())), 0);
  // Every measurement reaches a record or finds that no class fits (bright sources).
  int built = 0;
  for (uint16_t top : {120, 199, 230, 255}) {
    for (uint16_t weighted : {0, 2900, 9000}) {
      for (uint16_t dark : {0, 1900, 9000}) {
        PhotoCorrToneStats st{};
        st.topLevel = top;
        st.weightedShare = weighted;
        st.darkShare = dark;
        const int16_t r = PhotoCorrSelectCurve(ctx, &st, PhotoCorrRootTable());
        if (top >= 250) {
          EXPECT_EQ(r, -7);
        } else {
          EXPECT_GE(r, 0) << top << " " << weighted << " " << dark;
          ++built;
        }
      }
    }
  }
  // Of the four top levels only 255 reaches 250, which leaves 3 x 3 x 3 = 27 combinations that
  // must find a curve.
  EXPECT_EQ(built, 27);
  PhotoCorrDestroy(ctx);
}

}  // namespace
