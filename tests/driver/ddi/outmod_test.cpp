/*
 * Tests how the output module is located, loaded and driven through the calls that take its table
 * and job handle as arguments. Path building, text conversion and job ids are checked directly
 * with tables of cases; the OutMod fixture runs jobs through the real module on a spool and reads
 * the result back. A job needs its spool first, then the load, the document, the page and its
 * data, and the ends in reverse. The unload writes the final record, so the spool must outlive the
 * module. The registry is shared by the whole process, so the key test resets it before and after.
 */
#include "driver/ddi/outmod.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "platform/registry/win_reg.h"
#include "platform/win_file.h"
#include "platform/win_path.h"
#include "tests/companions/outmod/outmod_stream.h"
#include "tests/driver/ddi/spool_fixture.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kJobFailed = 0x10000000;

// Resolved from the folder of the test binary, not the working directory, so the tests can be
// started from anywhere.
std::u16string BinFile(const char* name) {
  return HostPathToWin((fs::read_symlink("/proc/self/exe").parent_path() / name).string());
}

TEST(OutModPath, FolderOfTheDriverPlusASafeName) {
  struct Case {
    const char16_t* driver;
    const char16_t* name;
    const char16_t* expect;  // null: refused
  };
  // 257 characters would fit on their own; with the 7 of "C:\drv\" they make 264, over the 260 of
  // MAX_PATH. The refusal therefore has to come from the joined length.
  const std::u16string long_name(MAX_PATH - 3, u'a');  // with the folder: over the limit
  // A null and an empty name both select vovozez.dll, and a driver path without a folder gives the
  // bare name. Names that could lead out of the driver's folder are refused: a backslash, a slash,
  // a drive colon or two dots in a row, the last even inside "a..dll".
  const Case kCases[] = {
      {u"C:\\drv\\zorkw64.dll", nullptr, u"C:\\drv\\vovozez.dll"},
      {u"C:\\drv\\zorkw64.dll", u"", u"C:\\drv\\vovozez.dll"},
      {u"C:\\drv\\zorkw64.dll", u"other.dll", u"C:\\drv\\other.dll"},
      {u"zorkw64.dll", u"other.dll", u"other.dll"},
      {u"C:\\drv\\zorkw64.dll", u"..\\evil.dll", nullptr},
      {u"C:\\drv\\zorkw64.dll", u"sub/evil.dll", nullptr},
      {u"C:\\drv\\zorkw64.dll", u"D:evil.dll", nullptr},
      {u"C:\\drv\\zorkw64.dll", u"a..dll", nullptr},
      {u"C:\\drv\\zorkw64.dll", long_name.c_str(), nullptr},
  };
  for (const Case& c : kCases) {
    WCHAR path[MAX_PATH];
    const bool ok = OutModGetPath(c.driver, c.name, path, MAX_PATH);
    EXPECT_EQ(ok, c.expect != nullptr);
    // EXPECT_EQ does not stop the test, so both conditions are needed: a wrongly accepted name
    // would otherwise build a string from the null expectation.
    if (ok && c.expect != nullptr) {
      EXPECT_EQ(std::u16string(path), std::u16string(c.expect));
    }
  }
  // The default result "C:\drv\vovozez.dll" needs 18 characters and a terminator, so 8 must be
  // refused rather than cut short.
  WCHAR small[8];
  EXPECT_FALSE(OutModGetPath(u"C:\\drv\\zorkw64.dll", nullptr, small, 8));
}

TEST(OutModText, Utf8IsCutAtACodePointAndTerminated) {
  struct Case {
    const char16_t* text;
    size_t size;
    const char* expect;
  };
  // The size includes the terminator: size 4 leaves three bytes of "abcdef". The surrogate pair of
  // U+1F600 becomes one four-byte character, which fills size 5 exactly and drops the "x".
  const Case kCases[] = {
      {u"abc", 8, "abc"},
      {u"abcdef", 4, "abc"},
      {u"a\u00e9", 3, "a"},             // é needs two bytes: only 'a' fits with the NUL
      {u"a\u00e9", 4, "a\xc3\xa9"},
      {u"\u20ac\u20ac", 6, "\xe2\x82\xac"},  // the second euro sign would cut
      {u"\U0001F600x", 5, "\xf0\x9f\x98\x80"},
      {u"\xd800x", 8, "\xef\xbf\xbdx"},  // unpaired surrogate
      {nullptr, 4, ""},
  };
  for (const Case& c : kCases) {
    char out[16];
    // Filled with a non-zero byte so that a missing terminator shows up as extra characters in the
    // comparison.
    std::memset(out, 0x55, sizeof out);
    Utf8FromWideBounded(c.text, 512, out, c.size);
    EXPECT_STREQ(out, c.expect);
  }
}

// Check words computed from the text's own last eight bytes, independently of the code.
void CheckWords(const std::string& text, const OutModCheckKeys& keys, uint16_t* k1, uint16_t* k2) {
  uint8_t d[8];
  // In the 8-4-4-4-12 layout the fourth group starts at 19 and the fifth at 24; skipping the dash
  // between them leaves 16 hex digits, which are eight bytes.
  const std::string hex = text.substr(19, 4) + text.substr(24, 12);
  // For a text ending in 0123-456789ABCDEF and key1 0x1234, k1 is (0x45 + 0xCD) * 256 + 0x67 +
  // 0xAB + 0x1234 = 0x12546, cut to 0x2546. The sums may pass 16 bits; the casts keep the low
  // half.
  for (int i = 0; i < 8; ++i) d[i] = static_cast<uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
  *k1 = static_cast<uint16_t>((d[2] + d[6]) * 256 + d[3] + d[5] + keys.key1);
  *k2 = static_cast<uint16_t>((d[0] + d[4]) * 256 + d[1] + d[7] + keys.key2);
}

TEST(OutModJobId, CheckWordsAndTheirKeys) {
  const OutModCheckKeys keys = {0x1234, 0xFEDC};
  for (int i = 0; i < 50; ++i) {
    char text[kOutModJobIdBytes];
    // With 1 as the first argument, the second and third groups of the id must be the check words
    // of its last eight bytes; with 0 they must not be; 2 is refused below.
    ASSERT_TRUE(OutModFillJobId(1, keys, text));
    const std::string t(text);
    ASSERT_EQ(t.size(), 36u);
    GUID g{};
    ASSERT_TRUE(GuidFromText(text, &g));
    uint16_t k1 = 0, k2 = 0;
    CheckWords(t, keys, &k1, &k2);
    EXPECT_EQ(g.Data2, k1);
    EXPECT_EQ(g.Data3, k2);
    ASSERT_TRUE(OutModFillJobId(0, keys, text));
    ASSERT_TRUE(GuidFromText(text, &g));
    CheckWords(text, keys, &k1, &k2);
    // One word may match by chance in an id without check words, so only both matching together
    // counts as a failure.
    EXPECT_FALSE(g.Data2 == k1 && g.Data3 == k2);
  }
  char text[kOutModJobIdBytes];
  EXPECT_FALSE(OutModFillJobId(2, keys, text));
  GUID g{};
  // The refused texts are, in turn, one digit short, with a plus sign in place of a dash, and with
  // a letter that is no hex digit. The lower-case digits after them must be accepted.
  EXPECT_FALSE(GuidFromText("01234567-89AB-CDEF-0123-456789ABCDE", &g));
  EXPECT_FALSE(GuidFromText("01234567-89AB-CDEF-0123+456789ABCDEF", &g));
  EXPECT_FALSE(GuidFromText("0123456G-89AB-CDEF-0123-456789ABCDEF", &g));
  ASSERT_TRUE(GuidFromText("01234567-89ab-CDEF-0123-456789ABCDEF", &g));
  EXPECT_EQ(g.Data1, 0x01234567u);
  EXPECT_EQ(g.Data2, 0x89ABu);
  // Data4 takes the last two groups in text order, so its first byte is 01 and its last EF.
  EXPECT_EQ(g.Data4[0], 0x01);
  EXPECT_EQ(g.Data4[7], 0xEF);
}

TEST(OutModJobId, KeysComeFromTheSettingWithTheirDefaults) {
  // Starts from an empty registry, so the first two checks see the defaults and not a value left
  // by another test.
  RarivaRegistryReset();
  EXPECT_EQ(OutModReadCheckKeys().key1, kOutModCheckKeysDefault.key1);
  EXPECT_EQ(OutModReadCheckKeys().key2, kOutModCheckKeysDefault.key2);
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Mirel\\VQ", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                            nullptr),
            ERROR_SUCCESS);
  const DWORD one = 0x1111;
  // One more than 16 bits can hold. The key is expected to fall back to its default, not to be cut
  // to 0, while the valid first key is still taken.
  const DWORD too_big = 0x10000;
  ASSERT_EQ(RegSetValueExW(key, u"JobIdCheckKey1", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4), 0);
  ASSERT_EQ(RegSetValueExW(key, u"JobIdCheckKey2", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&too_big), 4), 0);
  RegCloseKey(key);
  EXPECT_EQ(OutModReadCheckKeys().key1, 0x1111);
  EXPECT_EQ(OutModReadCheckKeys().key2, kOutModCheckKeysDefault.key2);
  RarivaRegistryReset();
}

// Keeps the module's table and job handle in members of its own, where the tests on the device
// record keep them in the Pdev.
class OutMod : public PrinterJobFixture {
 protected:
  void TearDown() override {
    // A successful or failed unload clears table_, so a test that has unloaded its module is not
    // unloaded twice. The module goes before the spool because it still writes through it.
    if (table_ != nullptr) OutModUnload(&pdev_, &table_, &job_handle_);
    if (pdev_.pd_Spool != nullptr) SpoolDestroy(&pdev_);
    PrinterJobFixture::TearDown();
  }
  // The least a load needs; everything else is zero, and tests change single fields of the copy.
  // It reads job_, so the job must have been started.
  OutModJobInputs Inputs() const {
    OutModJobInputs in{};
    in.printer = printer_;
    in.job_id = job_;
    in.keys = kOutModCheckKeysDefault;
    return in;
  }
  void CreateSpool(bool threaded, bool buffered = true) {
    SpoolSetup setup{};
    setup.printer = printer_;
    setup.threaded = threaded;
    setup.direct_buffered = buffered;
    // Smaller than the largest chunk of the job test, which may reach 100000 bytes, so the
    // threaded spool also has to pass chunks that do not fit into its ring at once.
    setup.ring_size = 65536;
    ASSERT_TRUE(SpoolObjectCreate(&pdev_, setup, &pdev_.pd_Spool));
  }

  OutputModuleTable* table_ = nullptr;
  void* job_handle_ = nullptr;
};

// A whole job through the module and both spool paths: the job read back from the
// printer holds every event and every chunk of page data byte for byte.
TEST_F(OutMod, JobThroughTheModuleReadsBackChunkByChunk) {
  const std::u16string module = BinFile("vovozez.dll");
  for (const bool threaded : {false, true}) {
    SCOPED_TRACE(threaded ? "threaded" : "direct");
    StartJob();
    CreateSpool(threaded);
    ASSERT_TRUE(OutModLoad(module.c_str(), Inputs(), &pdev_, &table_, &job_handle_));
    OutModDocRecord doc{};
    doc.odr_Version = kOutModRecordVersion;
    ASSERT_TRUE(OutModStartDoc(table_, job_handle_, &doc));
    const uint32_t settings[kOutModMinSettingsWords] = {};
    OutModPageRecord page{};
    page.opr_PageNumber = 1;
    // One word too few is refused. The record count below leaves room for one PAGE record only, so
    // the refused call must not have written anything.
    EXPECT_FALSE(OutModStartPage(table_, job_handle_, &page, settings, kOutModMinSettingsWords - 1));
    ASSERT_TRUE(OutModStartPage(table_, job_handle_, &page, settings, kOutModMinSettingsWords));
    std::vector<std::string> chunks;
    std::mt19937 rng(threaded ? 1 : 2);
    for (int i = 0; i < 40; ++i) {
      std::string c(1 + rng() % 100000, '\0');
      for (char& ch : c) ch = static_cast<char>(rng());
      chunks.push_back(c);
    }
    // Page data arrives on another thread while this one waits, as from the serialiser.
    bool sent = true;
    std::thread serialiser([&] {
      // The send stands before the && so that later chunks are still sent after a failure, while
      // the result stays false once any send has failed.
      for (size_t i = 0; i < chunks.size(); ++i)
        sent = OutModSendData(chunks[i].data(), static_cast<uint32_t>(chunks[i].size()), i + 1 == chunks.size(),
                              table_, job_handle_) && sent;
    });
    // chunks and sent are shared with the thread without a lock; the join is what makes it correct
    // to read sent here and to end the page after the last chunk.
    serialiser.join();
    ASSERT_TRUE(sent);
    ASSERT_TRUE(OutModEndPage(table_, job_handle_));
    ASSERT_TRUE(OutModEndDoc(table_, job_handle_));
    ASSERT_TRUE(OutModUnload(&pdev_, &table_, &job_handle_));
    EXPECT_EQ(table_, nullptr);
    // Closed before the job is read back, so that nothing still buffered in the spool is missed.
    ASSERT_TRUE(SpoolDestroy(&pdev_));

    const OutModStream s = ParseOutModStream(JobBytes(job_));
    ASSERT_TRUE(s.ok);
    EXPECT_EQ(s.job_id.size(), 36u);
    // JOBS, DOCS and PAGE come before the data and EPAG, EDOC and EJOB after it, so 40 chunks give
    // 46 records.
    ASSERT_EQ(s.records.size(), chunks.size() + 6);
    EXPECT_EQ(s.records[0].tag, "JOBS");
    // The length is given because the payload contains zero bytes: 11 + 10 + 7 = 28 with the three
    // terminators. Without it the string would end after the first name.
    EXPECT_EQ(s.records[0].payload, std::string("Spool test\0PrintUser\0RARIVA\0", 28));
    EXPECT_EQ(s.records[1].tag, "DOCS");
    EXPECT_EQ(s.records[2].tag, "PAGE");
    for (size_t i = 0; i < chunks.size(); ++i) {
      EXPECT_EQ(s.records[3 + i].tag, i + 1 == chunks.size() ? "DATL" : "DATA");
      EXPECT_TRUE(s.records[3 + i].payload == chunks[i]);
    }
    EXPECT_EQ(s.records[s.records.size() - 3].tag, "EPAG");
    EXPECT_EQ(s.records[s.records.size() - 2].tag, "EDOC");
    EXPECT_EQ(s.records.back().tag, "EJOB");
  }
}

// A module without the seven entry points fails the load and leaves nothing; the calls
// need their table and handle.
TEST_F(OutMod, IncompleteModuleAndMissingPiecesFail) {
  CreateSpool(false);
  const std::u16string datafile = BinFile("zorqld64.dll");
  EXPECT_FALSE(OutModLoad(datafile.c_str(), Inputs(), &pdev_, &table_, &job_handle_));
  EXPECT_EQ(table_, nullptr);
  EXPECT_FALSE(OutModLoad(u"C:\\nowhere\\vovozez.dll", Inputs(), &pdev_, &table_, &job_handle_));
  OutModJobInputs bad = Inputs();
  // The module itself is complete here, so the load must fail on this value alone and still leave
  // table_ null.
  bad.word167 = 2;
  EXPECT_FALSE(OutModLoad(BinFile("vovozez.dll").c_str(), bad, &pdev_, &table_, &job_handle_));
  EXPECT_EQ(table_, nullptr);
  EXPECT_FALSE(OutModEndDoc(nullptr, nullptr));
  EXPECT_FALSE(OutModSendData("x", 1, 0, nullptr, nullptr));
  EXPECT_FALSE(SpoolWriteCallback(nullptr, "x", 1, nullptr));
  // With nothing loaded, the unload has nothing to do and reports success.
  EXPECT_TRUE(OutModUnload(&pdev_, &table_, &job_handle_));
}

// The end of job that cannot be written is a failure of the job, not a quiet success.
TEST_F(OutMod, FailedEndOfJobFailsTheJob) {
  // Direct and unbuffered, so a failed write reaches the caller at once instead of waiting in a
  // buffer.
  CreateSpool(false, false);
  ASSERT_TRUE(OutModLoad(BinFile("vovozez.dll").c_str(), Inputs(), &pdev_, &table_, &job_handle_));
  // Set after the load, so that the load's own writes succeed and the first byte written by the
  // unload is the one that fails.
  RarivaSpoolerFailWritesAfter(0);
  EXPECT_FALSE(OutModUnload(&pdev_, &table_, &job_handle_));
  // Cleared in spite of the failure, which keeps TearDown from trying the unload again.
  EXPECT_EQ(table_, nullptr);
  EXPECT_NE(pdev_.pd_StateFlags & kJobFailed, 0u);
}

// The job record's fields from the job and the inputs.
TEST_F(OutMod, JobRecordFields) {
  OutModJobInputs in = Inputs();
  // All bits are set in the first four words, so each zero bit in the results below is one the
  // fill cleared: bits 4 and 5 in FeatureC, 3 and 4 in FeatureD. The fifth word must pass through
  // unchanged.
  in.features[0] = 0xFFFFFFFF;
  in.features[1] = 0xFFFFFFFF;
  in.features[2] = 0xFFFFFFFF;
  in.features[3] = 0xFFFFFFFF;
  in.features[4] = 0x12345678;
  in.print_flags = 1;
  in.job_text1 = u"T1";
  in.job_text2 = u"\u00e9\u00e9\u00e9";
  in.job_text3 = u"three";
  in.byte852 = 1;
  in.duplex_method = 1;
  in.paper_source = 287;
  in.item4265 = true;
  in.item4265_read = true;
  in.item4275 = 1;
  OutModJobRecord r{};
  OutModJobStrings st{};
  ASSERT_TRUE(OutModFillJobRecord(in, &r, &st));
  EXPECT_EQ(r.ojr_Version, kOutModRecordVersion);
  EXPECT_EQ(r.ojr_TimeCode, 2u);
  EXPECT_STREQ(r.ojr_DocumentName, "Spool test");
  EXPECT_STREQ(r.ojr_MachineName, "RARIVA");
  EXPECT_EQ(r.ojr_FeatureA, 0xFFFFFBFFu);  // bit 10 cleared
  EXPECT_EQ(r.ojr_FeatureB, 0xFFFFFFFBu);  // bit 2 cleared without item 4262
  EXPECT_EQ(r.ojr_FeatureC, 0xFFFFFFCFu);
  EXPECT_EQ(r.ojr_FeatureD, 0xFFFFFFE7u);
  EXPECT_EQ(r.ojr_FeatureE, 0x12345678u);
  EXPECT_EQ(r.ojr_Half534, 14);
  EXPECT_EQ(r.ojr_Half560, 1);
  EXPECT_EQ(r.ojr_Half564, 1);
  EXPECT_EQ(r.ojr_Half566, 1);
  EXPECT_EQ(r.ojr_Word528, 0x0401A768u);
  EXPECT_EQ(r.ojr_Word568, 3000u);
  ASSERT_EQ(r.ojr_EntryCount, 1);
  EXPECT_STREQ(r.ojr_Entries->oje_Key, "id1");
  EXPECT_STREQ(r.ojr_Entries->oje_Value, "T1");
  EXPECT_STREQ(r.ojr_JobText2, "\xc3\xa9");  // one two-byte character fits 4 bytes with its NUL
  EXPECT_STREQ(r.ojr_JobText3, "three");

  in.byte852 = 0;
  in.job_text1 = nullptr;
  in.paper_source = 0;
  in.features[2] = 0;
  // Fills the same record again, so values from the first fill must not survive: the entry's "T1"
  // has to become an empty string, and ojr_JobText2 has to be null although job_text2 is still
  // set.
  ASSERT_TRUE(OutModFillJobRecord(in, &r, &st));
  EXPECT_EQ(r.ojr_FeatureA, 0xFFFE73FFu);  // and bits 11, 15, 16
  EXPECT_EQ(r.ojr_FeatureB & 0x48u, 0u);   // bit 3 (paper source) and bit 6 (no duplex answer)
  EXPECT_EQ(r.ojr_Half564, 0);
  EXPECT_STREQ(r.ojr_Entries->oje_Value, "");
  EXPECT_EQ(r.ojr_JobText2, nullptr);

  // No job has this id, and the record takes the document name from the job, so the fill must
  // fail.
  in.job_id = 9999;
  EXPECT_FALSE(OutModFillJobRecord(in, &r, &st));
}

}  // namespace
