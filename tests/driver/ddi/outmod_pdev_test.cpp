/*
 * Tests the output module and spool calls that take their inputs from a Pdev instead of separate
 * arguments. The fixture hangs a settings array, driver info and the printer job on pdev_; the
 * tests change single settings words or fields and check the records filled from them. The job
 * test runs the whole sequence of spool, module, document, page and data, moves it to a second
 * Pdev halfway and parses what reached the printer. The module has to be unloaded before its spool
 * is destroyed, in the tests as in TearDown.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include "driver/ddi/outmod.h"
#include "platform/win_path.h"
#include "tests/companions/outmod/outmod_stream.h"
#include "tests/driver/ddi/spool_fixture.h"

namespace {

namespace fs = std::filesystem;

TEST(OutModTables, PaperCodesAndMediaNames) {
  struct Paper {
    uint32_t id;
    int code;  // -1: not in the table
  };
  // Ids and codes follow no fixed offset: 256 gives 255, but 352 gives 121 and 14 gives 86. The
  // ids 2 and 0 must be refused.
  const Paper kPapers[] = {{11, 8}, {9, 7}, {256, 255}, {352, 121}, {14, 86}, {2, -1}, {0, -1}};
  for (const Paper& p : kPapers) {
    uint16_t code = 0;
    EXPECT_EQ(OutModPaperCode(p.id, &code), p.code >= 0) << p.id;
    if (p.code >= 0) {
      EXPECT_EQ(code, p.code) << p.id;
    }
  }
  struct Media {
    uint32_t id;
    bool table_b;
    const char* name;  // null: not in the table
  };
  // The id alone does not settle the name: 322 is mirel-12 with table_b false and mirel-36 with it
  // true.
  const Media kMedia[] = {
      {1, false, "stationery"},
      {501, true, "photographic"},
      {303, false, "custom-media-type-mirel-3"},
      {322, false, "custom-media-type-mirel-12"},
      {322, true, "custom-media-type-mirel-36"},
      {323, true, "custom-media-type-mirel-38"},
      {352, true, "custom-media-type-mirel-68"},
      {999, false, nullptr},
  };
  for (const Media& m : kMedia) {
    char out[48] = {};
    EXPECT_EQ(OutModMediaName(m.id, m.table_b, out, sizeof out), m.name != nullptr) << m.id;
    if (m.name != nullptr) {
      EXPECT_STREQ(out, m.name);
    }
  }
}

// pdev_ holds pointers into this fixture's own members, so settings_, driver_path_ and
// driver_info_ must stay in place until TearDown has finished with pdev_.
class OutModPdev : public PrinterJobFixture {
 protected:
  void SetUp() override {
    // Runs first because it provides the printer_ and job_ that are copied into pdev_ below.
    PrinterJobFixture::SetUp();
    pdev_.pd_Settings = settings_;
    pdev_.pd_SettingsCount = kPdevSettingsWords;
    // Built from the folder of the running test binary, so the module beside it is found whatever
    // the working directory is.
    driver_path_ = HostPathToWin((fs::read_symlink("/proc/self/exe").parent_path() / "zorkw64.dll").string());
    driver_info_.pDriverPath = driver_path_.data();
    pdev_.pd_DriverInfo = &driver_info_;
    pdev_.pd_Printer = printer_;
    pdev_.pd_JobId = job_;
    pdev_.pd_ColorMode = kColorBgr24;
    Setting(112, 11);  // output paper: a known id
  }
  void TearDown() override {
    // The module goes first because unloading it still writes the end of the job through the
    // spool. Both calls also run after tests that loaded nothing, so their results are not
    // checked.
    OutModUnload(&pdev_);
    SpoolDestroy(&pdev_);
    PrinterJobFixture::TearDown();
  }
  // Takes a byte offset, not an index: Setting(112, 11) writes settings_[28]. The offset should be
  // a multiple of 4 inside the array; nothing checks it.
  void Setting(uint32_t byte, uint32_t value) { settings_[byte / 4] = value; }

  uint32_t settings_[kPdevSettingsWords] = {};
  std::u16string driver_path_;
  DRIVER_INFO_3W driver_info_{};
};

TEST_F(OutModPdev, DocumentRecordFromTheDeviceRecord) {
  struct Format {
    uint16_t mode;
    uint32_t erase;
    int code;  // -1: refused
  };
  const Format kFormats[] = {{kColorBgr24, 0xFFFFFFFF, 6}, {kColorMono1, 1, 1}, {kColorGrey8, 255, 3},
                             {kColorMask8, 0, 4},          {kColorPalette4, 7, 2}, {7, 0, -1}};
  OutModDocRecord r{};
  OutModDocStrings st{};
  for (const Format& f : kFormats) {
    pdev_.pd_ColorMode = f.mode;
    pdev_.pd_EraseColor = f.erase;
    // The record is reused from one format to the next, so its code is compared only after a
    // successful fill; after a refusal it could be left from the format before.
    EXPECT_EQ(OutModFillDocRecord(&pdev_, &r, &st), f.code >= 0);
    if (f.code >= 0) {
      EXPECT_EQ(r.odr_BandFormat, f.code);
    }
  }
  // The loop ends on mode 7, which is refused, so a valid mode must be put back before the next
  // fill.
  pdev_.pd_ColorMode = kColorBgr24;
  pdev_.pd_Orientation = kOrientLandscape;
  pdev_.pd_LongEdgeFlip = 1;
  pdev_.pd_ImageWidth = 4800;
  pdev_.pd_ResX = 600;
  pdev_.pd_Duplex = 1;
  Setting(320, 7);
  Setting(316, 1u << 22);
  Setting(16, 1);
  Setting(36, 1);
  ASSERT_TRUE(OutModFillDocRecord(&pdev_, &r, &st));
  EXPECT_EQ(r.odr_Version, kOutModRecordVersion);
  EXPECT_EQ(r.odr_Orientation, 5);
  EXPECT_EQ(r.odr_ImageWidth, 4800u);
  EXPECT_EQ(r.odr_ResX, 600u);
  EXPECT_EQ(r.odr_PaperCode, 8);
  EXPECT_EQ(r.odr_Words228[0], 1u);
  EXPECT_EQ(r.odr_Words228[1], 7u);
  EXPECT_EQ(r.odr_Half164, 1);
  EXPECT_EQ(r.odr_Half166, 0);  // exactly one of bits 20 and 22
  EXPECT_EQ(r.odr_Half128, 4);
  EXPECT_EQ(r.odr_Half172, 5);
  EXPECT_EQ(r.odr_Half360, 2);
  EXPECT_EQ(r.odr_Half240, 2);
  EXPECT_EQ(r.odr_Word260, 1u);
  // Everything else is unchanged since the fill that succeeded, so only the paper id can cause
  // this refusal.
  Setting(112, 2);  // a paper id outside the table
  EXPECT_FALSE(OutModFillDocRecord(&pdev_, &r, &st));
}

TEST_F(OutModPdev, PageRecordFromTheDeviceRecord) {
  pdev_.pd_PageNumber = 3;
  pdev_.pd_Orientation = kOrientTurned;
  pdev_.pd_CopyIndex = 1;
  pdev_.pd_Copies = 2;
  pdev_.pd_PrintFlags = 1;
  Setting(28, 287);
  Setting(16, 4);
  Setting(904, 1);
  OutModPageRecord r{};
  OutModFillPageRecord(&pdev_, &r);
  EXPECT_EQ(r.opr_PageNumber, 3u);
  EXPECT_EQ(r.opr_Turned, 1u);
  EXPECT_EQ(r.opr_MoreCopies, 1u);
  EXPECT_EQ(r.opr_FeedKind, 2);
  EXPECT_EQ(r.opr_Byte24, 2);
  Setting(16, 2);
  Setting(28, 4);
  // The copy index counts from 1: copy 1 of 2 gave opr_MoreCopies 1 above, and copy 2 of 2 must
  // give 0.
  pdev_.pd_CopyIndex = 2;
  OutModFillPageRecord(&pdev_, &r);
  EXPECT_EQ(r.opr_MoreCopies, 0u);
  EXPECT_EQ(r.opr_FeedKind, 1);
  EXPECT_EQ(r.opr_Byte24, 3);
}

// Only a profile name that is given can be "none of the driver's profiles".
TEST_F(OutModPdev, ColourMatchingWithAnEmptyProfileName) {
  struct Case {
    const char16_t* name;
    uint32_t expect;
  };
  const Case kCases[] = {{nullptr, 1}, {u"", 1}, {u"ZRKWPRN.icm", 1}, {u"other.icm", 2}};
  for (const Case& c : kCases) {
    Setting(628, 1);  // leave the first rule out
    // OutModSelectColorMatching writes its answer into this same word, so it is put back to 0 in
    // every round; otherwise the answer of the previous case could pass for this one.
    Setting(468, 0);
    Setting(576, 1);
    pdev_.pd_ProfileName = const_cast<WCHAR*>(c.name);
    OutModSelectColorMatching(&pdev_);
    EXPECT_EQ(settings_[468 / 4], c.expect);
  }
  pdev_.pd_ProfileName = nullptr;
}

// A whole job on the device record: spool output, module, a reset to a new record in the
// middle, and the job read back with every chunk in place.
TEST_F(OutModPdev, JobOnTheDeviceRecordSurvivesAReset) {
  // SpoolCreate is given nothing but the record, so the choice of the threaded spool must be in it
  // beforehand.
  pdev_.pd_StateFlags = kStateThreadedSpool;
  ASSERT_TRUE(SpoolCreate(&pdev_));
  ASSERT_NE(pdev_.pd_Spool, nullptr);
  ASSERT_TRUE(OutModLoad(&pdev_));
  ASSERT_TRUE(SpoolPoll(&pdev_, 0x2));
  ASSERT_TRUE(OutModStartDoc(&pdev_));
  ASSERT_TRUE(OutModStartPage(&pdev_));
  // The fixed seed gives the same chunks of 1 to 50000 bytes on every run, so a failure can be
  // repeated.
  std::mt19937 rng(8);
  std::vector<std::string> chunks;
  for (int i = 0; i < 12; ++i) {
    std::string c(1 + rng() % 50000, '\0');
    for (char& ch : c) ch = static_cast<char>(rng());
    chunks.push_back(c);
  }
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(OutModSendData(chunks[i].data(), static_cast<uint32_t>(chunks[i].size()), 0, &pdev_));

  // Only the magic and version are set. Whatever else the second half of the job needs must arrive
  // through the two moves or the assignments after them.
  Pdev next{};
  next.pd_Magic = kPdevMagic;
  next.pd_Version = kPdevVersion;
  ASSERT_TRUE(SpoolMoveToPdev(&pdev_, &next));
  EXPECT_EQ(pdev_.pd_Spool, nullptr);
  ASSERT_TRUE(OutModMoveToPdev(pdev_.pd_OutMod, &next));
  // The test carries the module's table and job handle over itself. Clearing them in the old
  // record keeps TearDown from unloading, through pdev_, a module that now belongs to next.
  next.pd_OutMod = pdev_.pd_OutMod;
  next.pd_OutModJob = pdev_.pd_OutModJob;
  pdev_.pd_OutMod = nullptr;
  pdev_.pd_OutModJob = nullptr;
  for (int i = 6; i < 12; ++i)
    ASSERT_TRUE(OutModSendData(chunks[i].data(), static_cast<uint32_t>(chunks[i].size()), i == 11, &next));
  ASSERT_TRUE(OutModEndPage(&next));
  ASSERT_TRUE(OutModEndDoc(&next));
  // TearDown knows only pdev_, so the module and spool now held by next are released here, in the
  // same order.
  ASSERT_TRUE(OutModUnload(&next));
  ASSERT_TRUE(SpoolDestroy(&next));

  const OutModStream s = ParseOutModStream(JobBytes(job_));
  ASSERT_TRUE(s.ok);
  // Three records precede the data and three follow it, so 12 chunks make 18 records and chunk i
  // is record 3 + i.
  ASSERT_EQ(s.records.size(), chunks.size() + 6);
  for (size_t i = 0; i < chunks.size(); ++i) EXPECT_TRUE(s.records[3 + i].payload == chunks[i]);
}

// Without a spool object the record writes unbuffered; a failure there fails the job.
TEST_F(OutModPdev, UnbufferedRecordWritesAndFails) {
  uint32_t written = 0;
  ASSERT_TRUE(SpoolWrite(&pdev_, "abc", 3, &written));
  EXPECT_EQ(written, 3u);
  EXPECT_TRUE(SpoolPoll(&pdev_, 0x1));
  // The limit counts bytes: one more gets through, so "def" leaves only its "d" and the job ends
  // as "abcd" below.
  RarivaSpoolerFailWritesAfter(1);
  EXPECT_FALSE(SpoolWrite(&pdev_, "def", 3, &written));
  EXPECT_NE(pdev_.pd_StateFlags & kStateJobFailed, 0u);
  EXPECT_FALSE(SpoolWrite(&pdev_, "g", 1, &written));
  RarivaSpoolerFailWritesAfter(~0ull);
  EXPECT_EQ(JobBytes(job_), "abcd");
  EXPECT_FALSE(SpoolDestroy(&pdev_));  // no object, but the job failed
  // With the flag cleared by hand the same call succeeds, which shows that the flag alone caused
  // the failure above.
  pdev_.pd_StateFlags &= ~kStateJobFailed;
  EXPECT_TRUE(SpoolDestroy(&pdev_));  // no object and a sound job
  EXPECT_FALSE(SpoolMoveToPdev(&pdev_, &pdev_));
}

}  // namespace
