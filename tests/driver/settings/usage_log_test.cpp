// The usage log: its counting rules, the merge into the counter file, the journal that keeps
// the file whole, and the record handed to the writer library.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "companions/usagelog/usagelog_writer.h"
#include "driver/ddi/pdev.h"
#include "platform/win_file.h"
#include "tests/driver/settings/usage_log_support.h"

namespace {

using Counts = std::map<std::string, uint32_t>;
// One settings word to overwrite before the rules run. word indexes ps_Words, so both the ps_
// names and bare numbers such as 213 work, and a case's edits are applied in list order.
struct Edit {
  uint32_t word, value;
};

// Two routes lead to the counter file here. FlushCounts fills a block by hand and flushes it,
// which isolates the merge and journal rules, while MakeRecord prepares a Pdev so that the Pdev
// functions open, count and close as a job does.
class UsageLogTest : public UsageLogFixture {
 protected:
  void SetUp() override {
    SettingsFixture::SetUp();
    // A fixed date makes the stored date word and the log name predictable: 2024, 5, 17 packs to
    // 0x07E80511 and gives a name ending in 2405. Tests that need another day call SetClock again.
    SetClock(2024, 5, 17);
  }
  void TearDown() override {
    // The clock call comes before the base class teardown, the reverse of the order in SetUp.
    PlatformSetClock(nullptr, 0);
    SettingsFixture::TearDown();
  }

  // The ASSERT macros return from this helper alone, so after a failed registry call the calling
  // test still runs on, already marked as failed.
  void Configure(const std::u16string& library) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Mirel\\VQDWX", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    // The size is in bytes and counts the terminator: a bare name of 11 characters is stored as
    // (11 + 1) * 2 = 24 bytes.
    ASSERT_EQ(RegSetValueExW(key, u"LIBRARY", 0, REG_SZ, reinterpret_cast<const BYTE*>(library.c_str()),
                             static_cast<DWORD>((library.size() + 1) * 2)),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }
  void ConfigureWriter() { Configure(HostPathToWin(BinFolder() + "/" + kUsageWriterFile)); }
  // The model answers the record's items.
  void AnswerRecordItems() {
    // The altered lines supply the device name and the model number. Later checks see them as
    // DevID VQ-100 and as the rs in the log name, which is 1000 in base 36 (27 * 36 + 28). Call
    // this before MakeRecord or Open, because those take the model_ handle as it is at that
    // moment.
    UseAlteredModel({{"root 155", "root 155 : wstr VQ-100"}, {"drv 4153", "drv 4153 : u32 1000"}});
  }
  std::string CounterPath() { return DrvlogHostFolder() + "/dwxlog1"; }

  // A device record of an open job over the fixture's printer and the given settings.
  void MakeRecord(Pdev* pdev, DRIVER_INFO_3W* info, PrivateSettings* settings) {
    // The record borrows these pointers and copies nothing, so info, settings and data_file_ must
    // outlive it. Sharing the settings words is also what lets a test check that counting put back
    // the values it changed.
    info->pDataFile = const_cast<WCHAR*>(data_file_.c_str());
    pdev->pd_Printer = printer_;
    pdev->pd_DriverInfo = info;
    pdev->pd_DataFileLibrary = model_;
    pdev->pd_Settings = settings->ps_Words;
    pdev->pd_SettingsCount = kPrivateSettingsWords;
  }
  // A writer file that cannot be opened reads as empty text, so an empty result stands for nothing
  // sent.
  std::string Records() { return ReadHostFile(WinPathToHost(kUsageWriterRecords)); }

  // A hand-made context whose block holds counts, flushed.
  int FlushCounts(const Counts& counts) {
    HandContext h;
    h.Open(printer_, model_, data_file_);
    for (const auto& [name, n] : counts) {
      // The scan finds the word by its name. A name that matches no counter is skipped without a
      // failure, so a misspelt one shows up only in the later comparison.
      for (uint32_t w = kUsageFirstCounter; w < kUsageWords; ++w) {
        if (UsageCounterName(w) == name) h.context.ul_Block[w] = n;
      }
    }
    const int result = FlushUsageLog(&h.context);
    // HandContext's destructor frees any block that is not null, so leaving the old pointer here
    // would free the same memory twice.
    h.context.ul_Block = nullptr;  // the flush freed it
    return result;
  }
};

// Runs the job rules once and returns what they counted. The block stays with the context, so
// callers can go on to check its header words, and a second call on the same context would start
// from the counts already there.
Counts CountJob(HandContext& h) {
  EXPECT_TRUE(CountJobUsage(&h.context));
  return NonZeroCounters(h.context.ul_Block);
}

// Every case starts from settings that are all 0, and the whole map of non-zero counters is
// compared, so a counter too many fails just as a missing one does.
TEST_F(UsageLogTest, JobRulesAddTheirCounters) {
  struct Case {
    std::vector<Edit> edits;
    Counts expected;
  };
  // These are the counters that untouched settings give. The fixture's printer supplies the USB
  // port, and a colour mode of 0 counts as colour.
  const Counts base{{"IF_USB", 1}, {"PS_OTHER", 1}, {"PRN_COLOR", 1}, {"CAL_CUSTOM", 1}};
  // merge brings in only names that c does not hold yet, so an extra entry can add a counter but
  // cannot change a base count. Cases that lose a base counter spell out their whole map instead.
  auto with = [&](Counts extra) {
    Counts c = base;
    c.merge(extra);
    return c;
  };
  // The ps_Word169 rows show the widest effect: 1 and 2 add CLR_ counters to the base, while 3
  // leaves CLR_FORM alone and suppresses even the copy and duplex counters set beside it. Other
  // rows pin conditions that must hold together: collate counts only with more than one copy, and
  // a borderless extension only when borderless is on.
  const Case kCases[] = {
      {{}, base},
      {{{ps_Word169, 3}, {ps_Copies, 5}, {ps_DuplexMethod, 1}}, {{"CLR_FORM", 1}}},
      {{{ps_ColorMode, 1}, {ps_ColorAdjust18, 5}}, {{"IF_USB", 1}, {"PS_OTHER", 1}, {"PRN_GRAYSCALE", 1}, {"CAL_CUSTOM", 1}}},
      {{{ps_Feature82, 1}, {ps_ColorCorrection, 1}}, with({{"CAL_VIVID", 1}, {"CAL_ICM", 1}})},
      {{{ps_ColorCorrection, 2}, {ps_ColorAdjust18, 1}}, with({{"CAL_NONE", 1}})},
      {{{ps_ColorAdjust18, 5}}, with({{"CAL_PRO", 1}})},
      {{{ps_ColorAdjust18, 4}}, with({{"CAL_LINEAR", 1}})},
      {{{ps_ColorAdjustManual, 1}, {ps_ColorCorrection, 1}}, {{"IF_USB", 1}, {"PS_OTHER", 1}, {"PRN_COLOR", 1}}},
      {{{ps_Borderless, 1}, {ps_BorderlessExtension, 7}}, with({{"BDLS_L", 1}})},
      {{{ps_Borderless, 1}, {ps_BorderlessExtension, 0}}, with({{"BDLS_ZERO", 1}})},
      {{{ps_Borderless, 0}, {ps_BorderlessExtension, 2}}, base},
      {{{ps_DuplexMethod, 1}}, with({{"PRN_DUPLEX", 1}, {"PRN_MDUPLEX", 1}})},
      {{{ps_DuplexMethod, 2}}, with({{"PRN_DUPLEX", 1}})},
      {{{ps_Copies, 2}, {ps_Collate, 1}}, with({{"PRN_COPY", 1}, {"PRN_COLLATE", 1}})},
      {{{ps_Copies, 1}, {ps_Collate, 1}}, base},
      {{{ps_Copies, 0xFFFFFFFF}, {ps_Collate, 1}}, base},  // signed: -1 copies
      {{{ps_LayoutKind, 2}, {ps_Word164, 4000}}, with({{"PRN_LAYOUT", 1}, {"PSET_PHOTO", 1}})},
      {{{ps_LayoutKind, 5}, {ps_Word164, 5000}}, base},
      {{{ps_Feature216, 1}, {ps_Word220, 5}}, with({{"PRN_START_POSITION", 1}})},
      {{{ps_Feature216, 1}}, base},
      {{{ps_Word169, 2}, {ps_Word174, 1}, {ps_Word173, 1}},
       with({{"CLR_CMP", 1}, {"CLR_CMP_PATTERN", 1}, {"CLR_CMP_PAGE", 1}})},
      {{{ps_Word169, 1}}, with({{"CLR_ALL", 1}})},
      {{{ps_PaperSource, 283}}, {{"IF_USB", 1}, {"PS_CAS_CAS1", 1}, {"PRN_COLOR", 1}, {"CAL_CUSTOM", 1}}},
      {{{213, 1}, {229, 1}, {ps_Feature226Requested, 2}, {ps_Word212, 2}, {ps_Feature132, 9}},
       with({{"PRN_SAVE_TO_PRNTER", 1}, {"PRN_1PAGE_LAYOUT_1IN1", 1}, {"PRN_AGM_PRNT", 1}, {"PRN_USEINK_BK", 1},
             {"PRN_SPECIFYMARGIN", 1}})},
  };
  for (const Case& c : kCases) {
    // A fresh context per case gives zeroed settings and a zeroed block, so no count leaks from
    // one row into the next.
    HandContext h;
    h.Open(printer_, model_, data_file_);
    for (const Edit& e : c.edits) h[e.word] = e.value;
    EXPECT_EQ(CountJob(h), c.expected) << "first edit word " << (c.edits.empty() ? 0 : c.edits[0].word);
    // Open leaves the block zeroed, so these two header words must have been written by the
    // counting itself. Word 1 equals the number of words in the block.
    EXPECT_EQ(h.context.ul_Block[0], 39u);
    EXPECT_EQ(h.context.ul_Block[1], 676u);
    EXPECT_EQ(h.context.ul_Block[2], 0u);  // the date is the flush's
  }
}

TEST_F(UsageLogTest, FormModeAutoCountsOnceWhenAllowed) {
  // The value 0 stands twice in this list, yet the counter may rise by just 1. The second model's
  // list has no 0, and there the counter must stay away.
  UseAlteredModel({{"drv 4247", "drv 4247 : u32 1 0 2 0"}});
  HandContext h;
  h.Open(printer_, model_, data_file_);
  EXPECT_EQ(CountJob(h).count("CLR_AUTO"), 1u);
  // count on a map says only whether the name is present, so the value needs its own check to rule
  // out a 2.
  EXPECT_EQ(h.context.ul_Block[UsageWord("CLR_AUTO")], 1u);
  UseAlteredModel({{"drv 4247", "drv 4247 : u32 1 2"}});
  // The first context still holds the earlier model's handle, so the altered model needs a newly
  // opened one.
  HandContext none;
  none.Open(printer_, model_, data_file_);
  EXPECT_EQ(CountJob(none).count("CLR_AUTO"), 0u);
}

TEST_F(UsageLogTest, PortAndServerCounters) {
  // The first port carries the TCP/IP wording in its description and the second has tcpmon.dll as
  // its monitor. Either is enough for IF_P9100, while the LPT9 port has neither and falls to
  // IF_OTHER.
  ASSERT_TRUE(RarivaSpoolerAddPort(u"10.0.0.7", u"Other Monitor", u"standard tcp/ip port"));
  ASSERT_TRUE(RarivaSpoolerAddPort(u"IP_10.0.0.8", u"tcpmon.dll", u"Network port"));
  ASSERT_TRUE(RarivaSpoolerAddPort(u"LPT9", u"Local Port", u"Local Port"));
  struct Case {
    const char16_t* port;
    const char* counter;
  };
  const Case kCases[] = {
      {u"USB001", "IF_USB"},   {u"USB1", "IF_OTHER"},     {u"usb001", "IF_OTHER"}, {u"BTH001", "IF_BT_M"},
      {u"TBP1", "IF_BT_T"},    {u"ZRKWNP_1", "IF_KWNP"},  {u"IR", "IF_IR"},        {u"WSD-1234", "IF_WSD"},
      {u"WSD-", "IF_WSD"},     {u"\\\\host\\q", "IF_ADDPORT"}, {u"FILE:", "IF_FILE"}, {u"FILE", "IF_OTHER"},
      {u"", ""},  /* the spooler reports no port as a null name: no counter */
      {u"10.0.0.7", "IF_P9100"}, {u"ip_10.0.0.8", "IF_P9100"}, {u"LPT9", "IF_OTHER"},
      {u"USB001,USB002", "IF_USB"},
  };
  int i = 0;
  for (const Case& c : kCases) {
    // The running number gives each case a printer of its own, from Port printer 0 upwards.
    const std::u16string name = u"Port printer " + Utf8ToWide(std::to_string(i++));
    InstallPrinter(name.c_str(), c.port, nullptr);
    HANDLE printer = nullptr;
    ASSERT_TRUE(OpenPrinterW(name.c_str(), &printer, &admin_));
    EXPECT_EQ(UsageCounterName(GetPortCounter(printer)), c.counter) << WideToUtf8(c.port);
    ClosePrinter(printer);
  }
  EXPECT_EQ(GetPortCounter(nullptr), 0u);  // no printer information: no port counter
  EXPECT_FALSE(IsLocalPrinterForLog(nullptr));

  // The last argument names a server. This printer has one and counts PRN_SHARE; the fixture's
  // printer is the contrast below and must not.
  InstallPrinter(u"Shared printer", u"USB003", u"\\\\server");
  HANDLE shared = nullptr;
  ASSERT_TRUE(OpenPrinterW(u"Shared printer", &shared, &admin_));
  HandContext h;
  h.Open(shared, model_, data_file_);
  EXPECT_EQ(CountJob(h).count("PRN_SHARE"), 1u);
  // The context outlives this handle, which is fine because its destructor touches only the
  // counter block.
  ClosePrinter(shared);
  HandContext local;
  local.Open(printer_, model_, data_file_);
  EXPECT_EQ(CountJob(local).count("PRN_SHARE"), 0u);
}

// The page rules read two inputs beside the settings, the page value and the weekday, so each case
// gives both by hand.
TEST_F(UsageLogTest, PageRulesAddTheirCounters) {
  struct Case {
    std::vector<Edit> edits;
    uint32_t pages;
    uint8_t weekday;
    Counts expected;
  };
  // Page value 0 leaves PRN_P out, 2 adds 2 to the 2M counter and 3 adds only 1. Weekday 0 is
  // Sunday, 5 Friday and 6 Saturday, 3 falls under ADAY_WEEK, and 255 counts no day. Custom
  // heights are in hundredths of a millimetre and the limits are exclusive: 67600 is exactly 676
  // mm and not over it, 67601 is. A named size such as 9 ignores the custom height altogether.
  const Case kCases[] = {
      {{}, 0, 255, {{"MT_OTHER", 1}, {"SIZE_OTHER", 1}, {"PRN_P_COLOR", 1}}},
      {{}, 2, 255, {{"MT_OTHER", 1}, {"SIZE_OTHER", 1}, {"PRN_P_COLOR", 1}, {"PRN_P", 1}, {"PRN_P_2M_SIMPLEX", 2}}},
      {{}, 3, 255, {{"MT_OTHER", 1}, {"SIZE_OTHER", 1}, {"PRN_P_COLOR", 1}, {"PRN_P", 1}, {"PRN_P_2M_SIMPLEX", 1}}},
      {{{ps_DuplexMethod, 1}}, 1, 255, {{"MT_OTHER", 1}, {"SIZE_OTHER", 1}, {"PRN_P_COLOR", 1}, {"PRN_P_MDUPLEX", 1}}},
      {{{ps_DuplexMethod, 2}}, 2, 255,
       {{"MT_OTHER", 1}, {"SIZE_OTHER", 1}, {"PRN_P_COLOR", 1}, {"PRN_P_ADUPLEX", 1}, {"PRN_P_2M_ADUPLEX", 2}}},
      {{{ps_DuplexMethod, 3}}, 2, 255, {{"MT_OTHER", 1}, {"SIZE_OTHER", 1}, {"PRN_P_COLOR", 1}}},
      {{{ps_Word169, 3}, {ps_LayoutKind, 2}, {ps_PagesPerSheet, 4}, {ps_MediaType, 1}, {ps_Borderless, 1}}, 2, 5,
       {{"PRN_LAYOUT_4IN1", 1}, {"ADAY_FRI", 1}, {"MT_PLAIN_BDLS", 1}}},
      {{{ps_Word169, 3}, {ps_LayoutKind, 2}, {ps_PagesPerSheet, 2}}, 1, 3, {{"PRN_LAYOUT_2IN1", 1}, {"ADAY_WEEK", 1}}},
      {{{ps_Word169, 3}, {ps_LayoutKind, 2}, {ps_PagesPerSheet, 6}}, 1, 0, {{"PRN_LAYOUT_OTHER", 1}, {"ADAY_SUN", 1}}},
      {{{ps_Word169, 3}}, 1, 6, {{"ADAY_SAT", 1}}},
      {{{ps_OutputPaperSize, 256}, {ps_OutputCustomHeight, 67600}}, 0, 255,
       {{"MT_OTHER", 1}, {"SIZE_CUSTOM", 1}, {"SIZE_CUSTOM_OVER_355_6MM", 1}, {"PRN_P_COLOR", 1}}},
      {{{ps_OutputPaperSize, 256}, {ps_OutputCustomHeight, 67601}}, 0, 255,
       {{"MT_OTHER", 1}, {"SIZE_CUSTOM", 1}, {"SIZE_CUSTOM_OVER_676MM", 1}, {"SIZE_CUSTOM_OVER_355_6MM", 1},
        {"PRN_P_COLOR", 1}}},
      {{{ps_OutputPaperSize, 256}, {ps_OutputCustomHeight, 35560}}, 0, 255,
       {{"MT_OTHER", 1}, {"SIZE_CUSTOM", 1}, {"PRN_P_COLOR", 1}}},
      {{{ps_OutputPaperSize, 9}, {ps_OutputCustomHeight, 90000}}, 0, 255,
       {{"MT_OTHER", 1}, {"SIZE_A4", 1}, {"PRN_P_COLOR", 1}}},
      {{{ps_OutputPaperSize, 9}, {ps_MediaType, 295}, {ps_PrintQuality, 2}}, 0, 255,
       {{"MT_SG1_D", 1}, {"SIZE_A4", 1}, {"ST_A4L_SG1", 1}, {"PRN_P_COLOR", 1}}},
      {{{ps_OutputPaperSize, 9}, {ps_MediaType, 295}, {ps_Borderless, 1}}, 0, 255,
       {{"MT_SG1_O", 1}, {"SIZE_A4_BDLS", 1}, {"ST_A4L_SG1", 1}, {"PRN_P_COLOR", 1}}},
      {{{ps_OutputPaperSize, 278}, {ps_MediaType, 293}}, 0, 255,
       {{"MT_FAPR_O", 1}, {"SIZE_L", 1}, {"PRN_P_COLOR", 1}}},
      {{{ps_OutputPaperSize, 333}, {ps_MediaType, 9353}, {ps_ColorMode, 2}}, 0, 255,
       {{"MT_GP1_O", 1}, {"SIZE_ART", 1}, {"ST_A3P_GP1", 1}, {"PRN_P_GRAYSCALE", 1}}},
      {{{ps_MediaType, 1}, {ps_PrintQuality, 3}}, 0, 255, {{"MT_PLAIN_3", 1}, {"SIZE_OTHER", 1}, {"PRN_P_COLOR", 1}}},
  };
  for (const Case& c : kCases) {
    HandContext h;
    h.Open(printer_, model_, data_file_);
    for (const Edit& e : c.edits) h[e.word] = e.value;
    // These come after Open, which sets the weekday to unknown and would overwrite a value given
    // earlier.
    h.context.ul_PageValue = c.pages;
    h.context.ul_Weekday = c.weekday;
    EXPECT_TRUE(CountPageUsage(&h.context));
    EXPECT_EQ(NonZeroCounters(h.context.ul_Block), c.expected)
        << "pages " << c.pages << " first edit word " << (c.edits.empty() ? 0 : c.edits[0].word);
  }
}

// A media type usually has two counters, _D when the job's quality is the model's default and _O
// otherwise. Plain paper is split by the quality number instead, with unlisted numbers going to
// MT_PLAIN_5. Unknown types from 1000 up become MT_ADD2, but 0x80000000 does not, so the type is
// not compared as a plain unsigned number.
TEST_F(UsageLogTest, MediaCounterFollowsTheDefaultQuality) {
  struct Case {
    uint32_t media, quality;
    const char* counter;
  };
  // The shipped model flags quality 2 as the default.
  const Case kCases[] = {
      {9319, 2, "MT_GL1_D"}, {9319, 1, "MT_GL1_O"}, {262, 2, "MT_HGK_D"},   {262, 3, "MT_HGK_O"},
      {1, 3, "MT_PLAIN_3"},  {1, 1, "MT_PLAIN_1"},  {1, 7, "MT_PLAIN_5"},   {1, 0, "MT_PLAIN_5"},
      {500, 2, "MT_OTHER"},  {999, 2, "MT_OTHER"},  {1000, 2, "MT_ADD2"},   {1500, 2, "MT_ADD2"},
      {0x80000000u, 2, "MT_OTHER"}, {17448, 2, "MT_BRT_D"}, {352, 9, "MT_G_LABEL_O"}, {324, 2, "MT_HGKA_D"},
  };
  for (const Case& c : kCases) {
    HandContext h;
    h.Open(printer_, model_, data_file_);
    h[ps_MediaType] = c.media;
    h[ps_PrintQuality] = c.quality;
    EXPECT_EQ(UsageCounterName(GetMediaCounter(&h.context)), c.counter) << c.media << "/" << c.quality;
  }
  UseAlteredModel({{"drv 4118", "drv 4118 : u32 1 1 -2 0 0 | 2 2 -3 0 0"}});  // nothing flagged: D = 3
  // With the fallback default of 3 the results for media 295 turn round: quality 3 now gives _D
  // and 2 gives _O, where the shipped model gives _D for 2.
  HandContext h;
  h.Open(printer_, model_, data_file_);
  h[ps_MediaType] = 295;
  h[ps_PrintQuality] = 3;
  EXPECT_EQ(UsageCounterName(GetMediaCounter(&h.context)), "MT_SG1_D");
  h[ps_PrintQuality] = 2;
  EXPECT_EQ(UsageCounterName(GetMediaCounter(&h.context)), "MT_SG1_O");
}

// Sweeps many setting values, most of them unknown to the tables, to show that each lookup falls
// back inside its own family and does not return a counter of another kind.
TEST_F(UsageLogTest, CounterFunctionsStayInTheirFamilies) {
  HandContext h;
  h.Open(printer_, model_, data_file_);
  // Every value up to 400 is tried, then every 37th up to 19973. The odd step also keeps v & 1
  // alternating, so borderless goes on switching in the sparse part.
  for (uint32_t v = 0; v < 20000; v += (v < 400 ? 1 : 37)) {
    h[ps_MediaType] = v;
    h[ps_OutputPaperSize] = v;
    h[ps_PaperSource] = v;
    h[ps_Borderless] = v & 1;
    EXPECT_EQ(UsageCounterName(GetMediaCounter(&h.context)).substr(0, 3), "MT_") << v;
    const std::string_view size = UsageCounterName(GetPaperSizeCounter(&h.context));
    EXPECT_EQ(size.substr(0, 5), "SIZE_") << v;
    // A _U word holds the high half of the counter before it. Counting a sheet there would add
    // 65536 instead of 1.
    EXPECT_EQ(size.find("_U"), std::string_view::npos) << v;
    EXPECT_EQ(UsageCounterName(GetPaperSourceCounter(&h.context)).substr(0, 3), "PS_") << v;
  }
  // The sweep ends on 19973, an odd value, which leaves borderless on. The envelope names below
  // are those without borderless.
  h[ps_Borderless] = 0;
  const char* kKaku[] = {"SIZE_ENV_KAKU4", "SIZE_ENV_KAKU5", "SIZE_ENV_KAKU6", "SIZE_ENV_KAKU7", "SIZE_ENV_KAKU8"};
  // The five codes map in order, 348 to KAKU4 up to 352 to KAKU8, and 353 just past them must fall
  // to SIZE_OTHER.
  for (uint32_t v = 348; v <= 352; ++v) {
    h[ps_OutputPaperSize] = v;
    EXPECT_EQ(UsageCounterName(GetPaperSizeCounter(&h.context)), kKaku[v - 348]);
  }
  h[ps_OutputPaperSize] = 353;
  EXPECT_EQ(UsageCounterName(GetPaperSizeCounter(&h.context)), "SIZE_OTHER");
  h.context.ul_Settings = nullptr;  // incomplete: no counter, nothing counted
  EXPECT_EQ(GetMediaCounter(&h.context), 0u);
  EXPECT_FALSE(CountJobUsage(&h.context));
  EXPECT_FALSE(CountPageUsage(&h.context));
  EXPECT_TRUE(NonZeroCounters(h.context.ul_Block).empty());
}

// Steps 7 and 8 as the file's readers see them: 16-bit stored counters, pairs split at
// 65536, a stored word above the limit read as the limit.
void ModelMerge(std::vector<uint64_t>& b, const std::vector<uint64_t>& f, bool merge, uint32_t today) {
  // A reset is modelled as a merge with a file full of zeros, so one loop serves both cases.
  auto stored = [&](uint32_t i) { return merge ? std::min<uint64_t>(f[i], 65535) : 0; };
  b[2] = merge && f[2] != 0 ? f[2] : today;
  // Words 0 to 3 are the header and take no sums. The model works in 64 bits, so adding a stored
  // 65535 to a full 32-bit count cannot wrap here.
  for (uint32_t i = 4; i < 676; ++i) {
    const uint64_t s = b[i] + stored(i);
    // Pairing is derived from the names: a word is paired when the next one has the same name plus
    // _U. The bound comes first because the last word, 675, has no successor to look up.
    const bool paired = i + 1 < 676 && UsageCounterName(i + 1) == std::string(UsageCounterName(i)) + "_U";
    // Without an overflow the low word is finished here, and its _U partner is merged by the next
    // pass of the loop as an ordinary unpaired word.
    if (s <= 65535) {
      b[i] = s;
    } else if (paired) {
      // The carry goes into the high word: 1000 + 65000 = 66000 leaves 464 in the low word and
      // adds 1 to the high one.
      uint64_t high = b[i + 1] + stored(i + 1) + s / 65536;
      // This test needs the high part before it is capped. If the pair as a whole is too large,
      // both words stop at 65535, so the total stays at its maximum and does not fall back to a
      // small low part.
      b[i] = high > 65535 ? 65535 : s % 65536;
      b[i + 1] = std::min<uint64_t>(high, 65535);
      // The partner has just been merged. Visiting it again would add its stored value a second
      // time.
      ++i;
    } else {
      b[i] = 65535;
    }
  }
}

// The seed is fixed and the raw generator is used without a distribution, so a failing round
// number leads to the same blocks on another run.
TEST(UsageMerge, MatchesTheModelOverRandomBlocks) {
  std::mt19937 rng(41);
  // Uniform 32-bit values would hardly ever land near the limit, so the cases favour it: 65533 to
  // 65535, the band from 65000 to 66999 where two values overflow together, zeros, small counts,
  // and full 32-bit words.
  auto pick = [&]() -> uint32_t {
    switch (rng() % 6) {
      case 0: return 0;
      case 1: return rng() % 10;
      case 2: return 65535 - rng() % 3;
      case 3: return 65000 + rng() % 2000;
      case 4: return rng() % 200000;
      default: return rng();
    }
  };
  for (int round = 0; round < 300; ++round) {
    std::vector<uint32_t> block(676), file(676);
    for (uint32_t i = 4; i < 676; ++i) {
      block[i] = pick();
      file[i] = pick();
    }
    block[0] = file[0] = 39;
    block[1] = file[1] = 676;
    // The zero date comes every third round and the reset every fourth, so each run of twelve
    // rounds covers all four combinations of the two.
    file[2] = round % 3 == 0 ? 0 : DateWord(2023, 1, 2);
    const bool merge = round % 4 != 0;
    // The expected block is worked out first, because the functions under test change block in
    // place.
    std::vector<uint64_t> want(block.begin(), block.end());
    ModelMerge(want, std::vector<uint64_t>(file.begin(), file.end()), merge, DateWord(2024, 5, 17));
    if (merge) {
      MergeUsageBlock(block.data(), file.data(), DateWord(2024, 5, 17));
    } else {
      ResetUsageBlock(block.data(), DateWord(2024, 5, 17));
    }
    // Whole blocks are compared, so header words that should stay as they were are covered too.
    // The first mismatch ends the test.
    ASSERT_EQ(std::vector<uint64_t>(block.begin(), block.end()), want) << "round " << round;
  }
}

TEST(UsageMerge, WorkedExamples) {
  struct Case {
    const char* word;
    uint32_t block_low, block_high, file_low, file_high;
    uint32_t low, high;  // after the merge
  };
  // In the third row the stored word is read as 65535, so 7 + 65535 = 65542, which is 65536 + 6:
  // low 6 and a carry of 1. The last row has no overflow, and its halves add up separately, 30 +
  // 40 and 4 + 5.
  const Case kCases[] = {
      {"PRN_P", 1000, 0, 65000, 0, 464, 1},
      {"PRN_P", 2, 0, 65534, 65535, 65535, 65535},  // the high part would pass the limit
      {"PRN_P", 7, 0, 0xFFFFFFFF, 0, 6, 1},          // a stored word above the limit reads as 65535
      {"PRN_COPY", 2, 0, 65535, 0, 65535, 0},        // unpaired: stops at the limit
      {"PRN_COPY", 2, 0, 0xFFFFFFFF, 0, 65535, 0},   // not 1 from a 32-bit wrap
      {"ADAY_SUN_U", 70000, 0, 1, 0, 65535, 0},      // the last word has no partner
      {"SIZE_A4", 30, 4, 40, 5, 70, 9},
  };
  for (const Case& c : kCases) {
    std::vector<uint32_t> block(676), file(676);
    block[0] = file[0] = 39;
    block[1] = file[1] = 676;
    file[2] = DateWord(2023, 12, 1);
    const uint32_t w = [&] {
      for (uint32_t i = 4; i < 676; ++i) {
        if (UsageCounterName(i) == c.word) return i;
      }
      // Counters start at word 4, so 0 can stand for a name that was not found.
      return 0u;
    }();
    ASSERT_NE(w, 0u);
    block[w] = c.block_low;
    file[w] = c.file_low;
    if (w + 1 < 676) {
      block[w + 1] = c.block_high;
      file[w + 1] = c.file_high;
    }
    MergeUsageBlock(block.data(), file.data(), DateWord(2024, 5, 17));
    EXPECT_EQ(block[w], c.low) << c.word;
    // For an unpaired word the next one is a different counter, so the row's high value says
    // nothing about it. The bound keeps the last word from reading past the block.
    if (w + 1 < 676 && UsageWordHasHighPart(w)) {
      EXPECT_EQ(block[w + 1], c.high) << c.word;
    }
    // The date already in the file wins over the one passed to the merge, since it marks the first
    // use.
    EXPECT_EQ(block[2], DateWord(2023, 12, 1));
  }
}

TEST(UsageRecord, GoldenTextAndLogNames) {
  std::vector<uint32_t> block(676);
  block[0] = 39;
  block[1] = 676;
  // The packed date reads as 0x07E8 = 2024, 05 and 0x11 = 17, and appears in the text as 2024-5-17
  // without leading zeros.
  block[2] = 0x07E80511;
  block[UsageWord("PRN_COLOR")] = 1;
  block[UsageWord("SIZE_A4")] = 255;
  block[UsageWord("ADAY_FRI")] = 2;
  uint32_t n = 0, chars = 0;
  MeasureUsageBlock(block.data(), &n, &chars);
  EXPECT_EQ(n, 3u);
  // The measure adds up the name lengths of the non-zero counters, each name once: PRN_COLOR 9,
  // SIZE_A4 7 and ADAY_FRI 8. Zero counters add neither to the number nor to the length.
  EXPECT_EQ(chars, 9u + 7u + 8u);
  // The number and length must come from measuring this same block, since the text is sized from
  // them. Counter values are written in lower-case hexadecimal, so 255 becomes ff. The caller
  // frees the text with GlobalFree.
  WCHAR* xml = BuildUsageXml(block.data(), n, chars, u"VQ-100", u"AB12", u"1.40.0");
  ASSERT_NE(xml, nullptr);
  const std::string golden =
      "<Application Name=\"GDIPrinterDriver\"><LogVer>27</LogVer><FirstTime>2024-5-17</FirstTime><DevID>VQ-100"
      "</DevID><PrinterSerial1>AB12</PrinterSerial1><Version>1.40.0</Version><DriverArchitecture>V3GDI"
      "</DriverArchitecture><PRN_COLOR>1</PRN_COLOR><SIZE_A4>ff</SIZE_A4><ADAY_FRI>2</ADAY_FRI></Application>";
  EXPECT_EQ(golden.size(), 298u);
  EXPECT_EQ(WideToUtf8(xml), golden);
  GlobalFree(xml);

  // Texts from the printer and the data file are escaped, and sized after escaping.
  xml = BuildUsageXml(block.data(), n, chars, u"A&B", u"<x>'\"", u"1<2");
  ASSERT_NE(xml, nullptr);
  const std::string text = WideToUtf8(xml);
  // All five special characters occur across the three texts. Escaping lengthens them, A&B from 3
  // to 7 characters for example, so a buffer sized from the raw texts would be too short.
  EXPECT_NE(text.find("<DevID>A&amp;B</DevID><PrinterSerial1>&lt;x&gt;&apos;&quot;</PrinterSerial1>"
                      "<Version>1&lt;2</Version>"),
            std::string::npos);
  GlobalFree(xml);
  // A count that does not describe the block gives no text rather than a long one.
  EXPECT_EQ(BuildUsageXml(block.data(), 0, 0, u"VQ-100", nullptr, u"1.40.0"), nullptr);

  struct Name {
    uint32_t model, year, month;
    const char* name;
  };
  // The name is a fixed stem, the model number in base 36, then two digits each for year and
  // month. 35 is the single digit z, 0 still gives one digit, and 2009 with month 12 gives 0912.
  const Name kNames[] = {{1000, 2024, 5, "GDIPrinterDriverrs2405"},
                         {0, 2024, 5, "GDIPrinterDriver02405"},
                         {0xFFFFFFFF, 2024, 5, "GDIPrinterDriver1z141z32405"},
                         {35, 2009, 12, "GDIPrinterDriverz0912"}};
  for (const Name& c : kNames) {
    // The longest name here has 16 + 7 + 4 = 27 characters, so it fits in 33 with its terminator.
    WCHAR out[33] = {};
    BuildUsageLogName(c.model, c.year, c.month, out);
    EXPECT_EQ(WideToUtf8(out), c.name);
  }
}

// The serial is the text between PSE: and the next semicolon. The key must be in capitals, the
// first one wins, and a missing semicolon or an empty value gives none. The bytes are read as
// UTF-8.
TEST(UsageRecord, SerialFromTheDeviceIdText) {
  struct Case {
    std::string text;
    const char* serial;  // null: none
  };
  const Case kCases[] = {
      {"MFG:X;PSE:AB12;", "AB12"},        {"MFG:X;PSE:AB12;CMD:Y;", "AB12"}, {"PSE:\xC3\xA9Z;", "\xC3\xA9Z"},
      {"MFG:X;", nullptr},                {"MFG:X;PSE:AB12", nullptr},       {"MFG:X;PSE:;", nullptr},
      {"pse:AB12;", nullptr},             {"", nullptr},                      {"PSE:A;PSE:B;", "A"},
      // A NUL ends the serial's text; one at its start leaves none (fuzz input registry_value/serial_starts_with_nul).
      {std::string("PSE:\0" "12CD;", 10), nullptr}, {std::string("PSE:AB\0" "CD;", 10), "AB"},
  };
  for (const Case& c : kCases) {
    // The length is passed along with the bytes, so a NUL inside the text does not hide from the
    // parser what follows it.
    WCHAR* serial = ParseDeviceIdSerial(reinterpret_cast<const uint8_t*>(c.text.data()),
                                        static_cast<uint32_t>(c.text.size()));
    if (c.serial == nullptr) {
      EXPECT_EQ(serial, nullptr) << c.text;
    } else {
      ASSERT_NE(serial, nullptr) << c.text;
      EXPECT_EQ(WideToUtf8(serial), c.serial);
    }
    if (serial != nullptr) GlobalFree(serial);
  }
}

// Without a usable writer library there is no context, and the count and close calls then do
// nothing and return 0. A printer set up without logging must not gain a Drvlog folder either.
TEST_F(UsageLogTest, WithoutTheLibraryNothingIsCountedOrWritten) {
  Pdev pdev{};
  pdev.pd_Printer = printer_;
  EXPECT_FALSE(PdevOpenUsageLog(&pdev));
  EXPECT_EQ(pdev.pd_UsageLog, nullptr);
  EXPECT_EQ(PdevCountJobUsage(&pdev), 0);
  EXPECT_EQ(PdevCloseUsageLog(&pdev), 0);
  // A library without the writer's export, and a bare name, give no context either.
  Configure(data_file_);
  EXPECT_FALSE(PdevOpenUsageLog(&pdev));
  Configure(u"zorul64.dll");
  EXPECT_FALSE(PdevOpenUsageLog(&pdev));
  // Failed opens must leave no reference to the writer library behind.
  EXPECT_EQ(PlatformModuleRefs(kUsageWriterFile), 0u);
  EXPECT_EQ(access(DrvlogHostFolder().c_str(), F_OK), -1);
}

// The value's type is not looked at and its data need not end in a terminator, even at an
// odd length.
TEST_F(UsageLogTest, LibraryPathWithoutTerminatorLoads) {
  const std::u16string library = HostPathToWin(BinFolder() + "/" + kUsageWriterFile);
  // With 0 extra bytes the value stops right after the last character. With 1 it has an odd
  // length, and the stray byte must not turn into part of the path.
  for (const DWORD extra : {0u, 1u}) {
    std::vector<BYTE> data(library.size() * 2 + extra, 0);
    std::memcpy(data.data(), library.data(), library.size() * 2);
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Mirel\\VQDWX", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key, u"LIBRARY", 0, REG_BINARY, data.data(), static_cast<DWORD>(data.size())),
              ERROR_SUCCESS);
    RegCloseKey(key);
    WCHAR* path = ReadUsageLogLibraryPath(printer_);
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(std::u16string(path), library);
    // The path is allocated for the caller, who releases it with GlobalFree.
    GlobalFree(path);
    Pdev pdev{};
    pdev.pd_Printer = printer_;
    EXPECT_TRUE(PdevOpenUsageLog(&pdev));
    EXPECT_EQ(PdevCloseUsageLog(&pdev), 1);
  }
}

// Follows one job through the record functions: open, count the job, move the context to a new
// record, count pages, close. Then it checks both outputs, the counter file and the record given
// to the writer.
TEST_F(UsageLogTest, JobThroughTheDeviceRecordReachesFileAndWriter) {
  ConfigureWriter();
  AnswerRecordItems();
  const char serial[] = "MFG:X;PSE:AB<12;";
  // The data is stored as 16 bytes without the literal's terminator, so the parser has to rely on
  // the length. The less-than sign in the serial tests the escaping along the whole route.
  ASSERT_EQ(SetPrinterDataW(printer_, u"ZorLM_DeviceIDCache", REG_BINARY, reinterpret_cast<const BYTE*>(serial),
                            sizeof serial - 1),
            ERROR_SUCCESS);
  DRIVER_INFO_3W info{};
  PrivateSettings settings{};
  settings.ps_Words[ps_ColorMode] = 1;
  settings.ps_Words[ps_Copies] = 1;
  settings.ps_Words[ps_OutputPaperSize] = 9;
  Pdev pdev{};
  MakeRecord(&pdev, &info, &settings);
  // These fields differ from the settings on purpose. Job counting must use them, which gives
  // PRN_COLOR, PRN_COPY and PRN_COLLATE although the settings say mode 1 and one copy, and must
  // then put the settings back. Page counting reads the settings themselves and so gives
  // PRN_P_GRAYSCALE.
  pdev.pd_PrevColourPrint = 1;
  pdev.pd_JobCopies = 3;
  pdev.pd_ProcessorCopies = 1;
  SetClock(2024, 5, 17, 0);  // a Friday
  ASSERT_TRUE(PdevOpenUsageLog(&pdev));
  EXPECT_EQ(PdevCountJobUsage(&pdev), 1);
  EXPECT_EQ(settings.ps_Words[ps_ColorMode], 1u);  // restored
  EXPECT_EQ(settings.ps_Words[ps_Copies], 1u);
  EXPECT_EQ(settings.ps_Words[ps_Collate], 0u);
  // DrvResetPDEV: the context moves, counting goes on in the same block.
  Pdev next = pdev;
  // next was copied from pdev and already held the pointer. Clearing it first proves that the
  // rebind is what sets it.
  next.pd_UsageLog = nullptr;
  EXPECT_TRUE(PdevRebindUsageLog(&pdev, &next));
  EXPECT_EQ(next.pd_UsageLog, pdev.pd_UsageLog);
  // From here one record alone owns the context. If both kept the pointer, closing both would
  // release it twice.
  pdev.pd_UsageLog = nullptr;
  next.pd_SheetCount[0] = 2;
  EXPECT_EQ(PdevCountPageUsage(&next), 1);
  // Closing does the remaining work: it merges the block into the file, sends the record, clears
  // the record's pointer and lets go of the writer library.
  EXPECT_EQ(PdevCloseUsageLog(&next), 1);
  EXPECT_EQ(next.pd_UsageLog, nullptr);
  EXPECT_EQ(PlatformModuleRefs(kUsageWriterFile), 0u);

  const std::vector<uint32_t> words = ReadCounterWords(CounterPath());
  ASSERT_EQ(words.size(), 676u);
  EXPECT_EQ(words[0], 39u);
  EXPECT_EQ(words[1], 676u);
  // The same date as a plain number: 2024 * 65536 + 5 * 256 + 17.
  EXPECT_EQ(words[2], 132646161u);
  const Counts expected{{"IF_USB", 1},     {"PS_OTHER", 1},   {"PRN_COLOR", 1},   {"CAL_CUSTOM", 1},
                        {"PRN_COPY", 1},   {"PRN_COLLATE", 1}, {"MT_OTHER", 1},   {"SIZE_A4", 1},
                        {"ST_A4L_GL1", 0}, {"PRN_P", 1},       {"PRN_P_2M_SIMPLEX", 2}, {"PRN_P_GRAYSCALE", 1},
                        {"ADAY_FRI", 1}};
  Counts want;
  // NonZeroCounters leaves zeros out, so the ST_A4L_GL1 entry has to be dropped before comparing.
  // It is listed to show that A4 alone, without a matching media type, does not count there.
  for (const auto& [k, v] : expected) {
    if (v != 0) want[k] = v;
  }
  EXPECT_EQ(NonZeroCounters(words.data()), want);
  const std::string records = Records();
  // The log name stands before the first tab of the writer's line.
  EXPECT_EQ(records.substr(0, records.find('\t')), "GDIPrinterDriverrs2405");
  EXPECT_NE(records.find("<DevID>VQ-100</DevID><PrinterSerial1>AB&lt;12</PrinterSerial1><Version>1.40.0</Version>"),
            std::string::npos);
  EXPECT_NE(records.find("<PRN_P_2M_SIMPLEX>2</PRN_P_2M_SIMPLEX>"), std::string::npos);
  EXPECT_EQ(std::count(records.begin(), records.end(), '\n'), 1);
}

// The date in word 2 is that of the first flush. Later flushes keep it and add to the counters, 2
// + 3 = 5 and then 6, and only a stored 0 is replaced by the current day.
TEST_F(UsageLogTest, DateAndHeaderRules) {
  ASSERT_EQ(FlushCounts({{"PRN_COLOR", 2}}), 1);
  const std::string path = CounterPath();
  EXPECT_EQ(ReadCounterWords(path)[2], DateWord(2024, 5, 17));
  SetClock(2025, 1, 2);
  ASSERT_EQ(FlushCounts({{"PRN_COLOR", 3}}), 1);
  std::vector<uint32_t> words = ReadCounterWords(path);
  EXPECT_EQ(words[2], DateWord(2024, 5, 17));  // kept
  EXPECT_EQ(words[UsageWord("PRN_COLOR")], 5u);
  words[2] = 0;
  WriteHostFile(path, words.data(), kUsageBlockBytes);
  ASSERT_EQ(FlushCounts({{"PRN_COLOR", 1}}), 1);
  words = ReadCounterWords(path);
  EXPECT_EQ(words[2], DateWord(2025, 1, 2));  // a stored 0 takes today's
  EXPECT_EQ(words[UsageWord("PRN_COLOR")], 6u);

  // A foreign header or a short file is overwritten with this job's block alone.
  struct Case {
    uint32_t word0;
    size_t bytes;
  };
  // Three files that cannot be merged: a different first header word, one byte too few, and no
  // content at all.
  for (const Case c : {Case{38, kUsageBlockBytes}, Case{39, kUsageBlockBytes - 1}, Case{39, 0}}) {
    // The filler of 7 would betray a merge, since PRN_SHARE would come out as 11 instead of 4 and
    // other counters as 7.
    std::vector<uint32_t> old(676, 7);
    old[0] = c.word0;
    old[1] = 676;
    WriteHostFile(path, old.data(), c.bytes);
    ASSERT_EQ(FlushCounts({{"PRN_SHARE", 4}}), 1);
    words = ReadCounterWords(path);
    ASSERT_EQ(words.size(), 676u);
    EXPECT_EQ(words[0], 39u);
    EXPECT_EQ(words[2], DateWord(2025, 1, 2));
    EXPECT_EQ(NonZeroCounters(words.data()), (Counts{{"PRN_SHARE", 4}})) << c.word0 << "/" << c.bytes;
  }
}

TEST_F(UsageLogTest, UnansweredItemsWriteTheFileAndSendNothing) {
  ConfigureWriter();
  struct Case {
    std::vector<std::pair<std::string, std::string>> model;
    bool sent;
  };
  // The device name, the version and the model number are each left unanswered in turn. One
  // missing item is enough to hold the record back, but it must not stop the counter file from
  // being updated.
  const Case kCases[] = {
      {{{"drv 4153", "drv 4153 : u32 7"}}, false},                                      // no DevID
      {{{"root 155", "root 155 : wstr D"}, {"drv 4153", "drv 4153 : u32 7"}, {"root 2", ""}}, false},  // no version
      {{{"root 155", "root 155 : wstr D"}}, false},                                     // no model number
      {{{"root 155", "root 155 : wstr D"}, {"drv 4153", "drv 4153 : u32 7"}}, true},
  };
  uint32_t flushes = 0;
  for (const Case& c : kCases) {
    UseAlteredModel(c.model);
    DRIVER_INFO_3W info{};
    PrivateSettings settings{};
    Pdev pdev{};
    MakeRecord(&pdev, &info, &settings);
    ASSERT_TRUE(PdevOpenUsageLog(&pdev));
    PdevCountJobUsage(&pdev);
    EXPECT_EQ(PdevCloseUsageLog(&pdev), 1);
    ++flushes;
    // The file carries over from case to case, so IF_USB climbs from 1 to 4 even though the first
    // three cases send nothing.
    EXPECT_EQ(ReadCounterWords(CounterPath())[UsageWord("IF_USB")], flushes);
    // The writer's file also carries over. This check works because the one case that sends is the
    // last; a case expecting nothing after it would find the earlier record.
    EXPECT_EQ(Records().empty(), !c.sent);
  }
}

// A flush ended at any byte of its journal or of the file leaves the counters as before or
// as after; the next flush then adds its own counts once.
TEST_F(UsageLogTest, InterruptedWritesNeverTearTheCounters) {
  ASSERT_EQ(FlushCounts({{"PRN_COLOR", 10}, {"SIZE_A4", 3}}), 1);
  const std::string path = CounterPath();
  const std::string journal = path + ".new";
  const std::vector<uint32_t> before = ReadCounterWords(path);
  std::vector<uint32_t> after = before;
  // This is the state the interrupted flush was heading for: PRN_COLOR 15 and IF_FILE 1.
  after[UsageWord("PRN_COLOR")] += 5;
  after[UsageWord("IF_FILE")] += 1;
  std::vector<uint8_t> whole(kUsageJournalBytes);
  // A journal is the complete new block followed by its Adler-32 checksum. The checksum is what
  // tells a finished journal from a partial one.
  std::memcpy(whole.data(), after.data(), kUsageBlockBytes);
  const uint32_t check = UsageAdler32(whole.data(), kUsageBlockBytes);
  std::memcpy(whole.data() + kUsageBlockBytes, &check, 4);

  // Each cut within the first 24 bytes is tried and then every 61st, which keeps the number of
  // flushes down while still cutting at uneven places inside words.
  for (uint32_t k = 0; k <= kUsageJournalBytes; k += (k < 24 || k > kUsageJournalBytes - 24 ? 1 : 61)) {
    // Ended while writing the journal: the file is untouched, a partial journal is dropped.
    WriteHostFile(path, before.data(), kUsageBlockBytes);
    WriteHostFile(journal, whole.data(), k);
    ASSERT_EQ(FlushCounts({{"PRN_SHARE", 1}}), 1);
    // Only the complete journal counts as a finished flush and is replayed. With any shorter one
    // the earlier counters stand, and in both cases the new flush adds its own 1.
    std::vector<uint32_t> want = k == kUsageJournalBytes ? after : before;
    want[UsageWord("PRN_SHARE")] += 1;
    ASSERT_EQ(ReadCounterWords(path), want) << "journal cut at " << k;
    EXPECT_EQ(access(journal.c_str(), F_OK), -1);
    // The counter file has no checksum behind its block, so longer cuts exist only for the
    // journal.
    if (k > kUsageBlockBytes) continue;
    // Ended while writing the file over the old one: the whole journal is replayed.
    std::vector<uint8_t> torn(kUsageBlockBytes);
    std::memcpy(torn.data(), before.data(), kUsageBlockBytes);
    // The first k bytes are new and the rest old, so a cut can fall within a word and leave a
    // value that belongs to neither state. Only the journal can repair that.
    std::memcpy(torn.data(), after.data(), k);
    WriteHostFile(path, torn.data(), kUsageBlockBytes);
    WriteHostFile(journal, whole.data(), kUsageJournalBytes);
    ASSERT_EQ(FlushCounts({{"PRN_SHARE", 1}}), 1);
    want = after;
    want[UsageWord("PRN_SHARE")] += 1;
    ASSERT_EQ(ReadCounterWords(path), want) << "file cut at " << k;
    EXPECT_EQ(access(journal.c_str(), F_OK), -1);
  }
  // A journal whose checksum does not match is not replayed.
  whole[100] ^= 1;
  WriteHostFile(path, before.data(), kUsageBlockBytes);
  WriteHostFile(journal, whole.data(), kUsageJournalBytes);
  // The empty flush adds no counts of its own, so the file must equal the earlier state word for
  // word.
  ASSERT_EQ(FlushCounts({}), 1);
  EXPECT_EQ(ReadCounterWords(path), before);
}

// The child side of the test below: stops at the given write or flush of the counter file
// or its journal, ending the process there.
TEST_F(UsageLogTest, ChildStopsMidFlush) {
  // The parent passes its root and the stop point through the environment. In an ordinary run
  // these are unset and the test skips itself.
  const char* root = std::getenv("RARIVA_USAGE_STOP_ROOT");
  const char* call = std::getenv("RARIVA_USAGE_STOP_CALL");
  const char* bytes = std::getenv("RARIVA_USAGE_STOP_BYTES");
  if (root == nullptr || call == nullptr || bytes == nullptr) GTEST_SKIP() << "run by StoppedFlushes...";
  MoveToRoot(root);
  // TRUE makes the stop end the process, so nothing after the stop point runs, as in a crash.
  PlatformStopAtWrite(u"dwxlog1", static_cast<DWORD>(std::atoi(call)), static_cast<DWORD>(std::atoi(bytes)), TRUE);
  FlushCounts({{"PRN_COLOR", 5}, {"IF_FILE", 1}});
  // Reached only when call is higher than the number of points in the flush. The flush then
  // completes and the child exits normally.
  PlatformStopAtWrite(nullptr, 0, 0, FALSE);
  MoveBack();
}

// A flush stopped at any write or flush point, in the middle of a write or failing there,
// leaves the counters as before or as after; the next flush adds its own counts once and
// nothing is counted twice.
TEST_F(UsageLogTest, StoppedFlushesLeaveOldOrNewCounters) {
  ASSERT_EQ(FlushCounts({{"PRN_COLOR", 10}, {"SIZE_A4", 3}}), 1);
  const std::string path = CounterPath();
  const std::vector<uint32_t> first = ReadCounterWords(path);
  uint32_t share = 0;  // PRN_SHARE: one for each checking flush
  uint32_t stops_seen = 0;
  for (const bool end_process : {true, false}) {
    // The flush has five points, so the sixth call never comes. That round checks that an
    // undisturbed flush ends in the new state.
    for (uint32_t call = 1; call <= 6; ++call) {
      for (const uint32_t bytes : {0u, 1u, 1000u, kUsageBlockBytes - 1}) {
        // Read afresh each round, because the round before may have ended in either state and its
        // checking flush has added to PRN_SHARE.
        const std::vector<uint32_t> before = ReadCounterWords(path);
        std::vector<uint32_t> after = before;
        after[UsageWord("PRN_COLOR")] += 5;
        after[UsageWord("IF_FILE")] += 1;
        if (end_process) {
          const int status = RunSelf("UsageLogTest.ChildStopsMidFlush",
                                     {"RARIVA_USAGE_STOP_ROOT=" + root_, "RARIVA_USAGE_STOP_CALL=" + std::to_string(call),
                                      "RARIVA_USAGE_STOP_BYTES=" + std::to_string(bytes)});
          // An exit status of 0 means the stop point was not reached. Any other status is a
          // failure of the child itself.
          ASSERT_TRUE(status == kStoppedProcessExit || status == 0) << status;
          stops_seen += status == kStoppedProcessExit ? 1 : 0;
        } else {
          PlatformStopAtWrite(u"dwxlog1", call, bytes, FALSE);
          // The result is not checked, because the flush may fail here. What matters is the state
          // of the file after the next flush.
          FlushCounts({{"PRN_COLOR", 5}, {"IF_FILE", 1}});
          // The stop must be cleared before the checking flush, which would otherwise run into it
          // as well.
          PlatformStopAtWrite(nullptr, 0, 0, FALSE);
        }
        // This flush settles what the stopped one left behind, by replaying a whole journal or
        // dropping a partial one, before it adds its own count.
        ASSERT_EQ(FlushCounts({{"PRN_SHARE", 1}}), 1);
        ++share;
        std::vector<uint32_t> now = ReadCounterWords(path);
        ASSERT_EQ(now.size(), 676u);
        EXPECT_EQ(now[0], 39u);
        EXPECT_EQ(now[1], 676u);
        EXPECT_EQ(now[UsageWord("PRN_SHARE")], share);
        // With the checking flush's own count taken out, the remaining words must match one of the
        // two states as a whole. A flush applied twice would show PRN_COLOR 10 higher and match
        // neither.
        now[UsageWord("PRN_SHARE")] = before[UsageWord("PRN_SHARE")];
        const bool old_state = now == before, new_state = now == after;
        EXPECT_TRUE(old_state || new_state) << "call " << call << " bytes " << bytes << " end " << end_process;
        EXPECT_EQ(access((path + ".new").c_str(), F_OK), -1);
      }
    }
  }
  // Each of the five points is hit with four byte counts, so at least 20 of the 24 child runs must
  // have been stopped. Without this check the test would pass even if no stop ever took effect.
  EXPECT_GE(stops_seen, 5u * 4u);  // the flush has five write and flush points
  // No flush in the loop counts A4, so its 3 from the first flush must have survived all the
  // rounds.
  EXPECT_EQ(ReadCounterWords(path)[UsageWord("SIZE_A4")], first[UsageWord("SIZE_A4")]);
}

}  // namespace
