/*
 * Checks how printer status is collected at job start, handed to item 4191 of the model library,
 * and brought back into the settings words and the job status pair. A typical test alters lines of
 * the model, puts values into bidi or printer data, gathers, and then compares settings_, the pair
 * and the request the library recorded. settings_ lives through a whole test, so words left by one
 * gathering are the input of the next. Bidi answers are preferred, with printer data as the
 * fallback, and a port connected to a shared printer moves the reading to that printer.
 */
#include "driver/settings/printer_status.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "driver/settings/spooler_utils.h"
#include "platform/win_base.h"
#include "tests/driver/settings/bidi_fixture.h"

namespace {

constexpr char16_t kLocalOnShare[] = u"Local On Share";
constexpr char16_t kShared[] = u"Shared Printer";
// Serves both as the port of the local printer and as the share name of the other one; the equal
// strings are what link the two.
constexpr char16_t kSharePort[] = u"\\\\srv\\share";

// Ties the model library's record of its last status request to a settings block with recognisable
// contents, and checks that no test leaves a spooler handle open.
class PrinterStatus : public BidiFixture {
 protected:
  void SetUp() override {
    BidiFixture::SetUp();
    last_ = ProcAs<QldLastStatusRequestProc>(GetProcAddress(model_, "QLD_LastStatusRequest"));
    ASSERT_NE(last_, nullptr);
    // Gives each word its own value, so a word that was not touched can be told from one that was:
    // word 106 starts as 1106 and word 200 as 1200.
    for (uint32_t i = 0; i < kPrivateSettingsWords; ++i) settings_.ps_Words[i] = 1000 + i;
    // Counted after the base setup, so handles opened there belong to the baseline and only those
    // a test adds can make TearDown fail.
    handles_ = RarivaSpoolerOpenHandles();
  }
  void TearDown() override {
    // Compared before the base teardown runs, because that may close handles of its own and upset
    // the count.
    EXPECT_EQ(RarivaSpoolerOpenHandles(), handles_);
    BidiFixture::TearDown();
  }
  void SetDword(HANDLE printer, const char16_t* name, uint32_t value) {
    ASSERT_EQ(SetPrinterDataExW(printer, kPrinterDriverDataKey, name, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                                4),
              ERROR_SUCCESS);
  }
  // With terminated false the byte count leaves out the closing null, so the stored value ends at
  // its last character: "tray" takes 10 bytes with the null and 8 without.
  void SetText(HANDLE printer, const char16_t* name, const std::u16string& text, bool terminated = true) {
    ASSERT_EQ(SetPrinterDataExW(printer, kPrinterDriverDataKey, name, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                                static_cast<DWORD>((text.size() + (terminated ? 1 : 0)) * sizeof(WCHAR))),
              ERROR_SUCCESS);
  }
  // Gathers into the shared settings_, for printer_ unless another handle is given. A caller that
  // needs known input words has to set them first.
  int Gather(uint32_t mode, JobStatusPair* pair, HANDLE printer = nullptr) {
    return GatherStartOfJobStatus(printer != nullptr ? printer : printer_, model_, data_file_.c_str(), mode, pair,
                                  &settings_, nullptr);
  }
  QldStatusRequest Last() {
    QldStatusRequest r{};
    last_(&r);
    return r;
  }
  // A local printer whose port is a connection to a shared printer; handle to the local one.
  HANDLE InstallSharedPort() {
    // The local printer's port is the share name given to the second printer below, which is how
    // the driver can get from one to the other.
    InstallPrinter(kLocalOnShare, kSharePort, nullptr);
    RarivaPrinterSetup setup{};
    setup.printer_name = kShared;
    setup.share_name = kSharePort;
    setup.port_name = u"USB001";
    setup.driver_name = kTestDriver;
    setup.data_file = data_file_.c_str();
    setup.attributes = PRINTER_ATTRIBUTE_LOCAL;
    EXPECT_TRUE(RarivaSpoolerAddPrinter(&setup));
    HANDLE h = nullptr;
    // Opened with admin_ because the tests write printer data through this handle. The caller
    // closes it, or the handle count in TearDown no longer matches.
    EXPECT_TRUE(OpenPrinterW(kLocalOnShare, &h, &admin_));
    return h;
  }
  QldLastStatusRequestProc last_ = nullptr;
  PrivateSettings settings_{};
  DWORD handles_ = 0;
};

TEST_F(PrinterStatus, PairStartsAsNothingReported) {
  JobStatusPair* pair = AllocJobStatusPair();
  ASSERT_NE(pair, nullptr);
  EXPECT_EQ(pair->jsp_First, 999u);
  EXPECT_EQ(pair->jsp_Second, 999u);
  EXPECT_EQ(FreeJobStatusPair(pair), 1);
  EXPECT_EQ(FreeJobStatusPair(nullptr), 1);
  // A null record list is accepted whatever the count says, so cleanup after an empty gathering
  // needs no check.
  EXPECT_EQ(FreePrinterStatusRecords(nullptr, 3), 1);
}

// The pair keeps words 106 and 109 as item 4191 left them; later gatherings feed it back.
TEST_F(PrinterStatus, FirstGatheringFillsThePairAndLaterOnesFeedItBack) {
  UseAlteredModel({{"root 112", "root 112 : u32 231"}, {"drv 4191", "drv 4191 : status"}});
  const std::vector<BYTE> ink = DwordBytes(42);
  ASSERT_TRUE(RarivaBidiSetStatus(kTestPrinter, 231, 1, 0, ink.data(), 4));
  // Starts with values other than 999, so the 999 found in words 143 and 108 below shows that a
  // first gathering ignores what the pair held.
  JobStatusPair pair{1, 2};
  ASSERT_EQ(Gather(kGatherFirst, &pair), 1);
  // The echo model set 106 to the record count and 109 to the first record's value.
  EXPECT_EQ(pair.jsp_First, 1u);
  EXPECT_EQ(pair.jsp_Second, 42u);
  EXPECT_EQ(settings_.ps_Words[143], 999u);
  EXPECT_EQ(settings_.ps_Words[108], 999u);
  EXPECT_EQ(settings_.ps_Words[106], 1u);
  EXPECT_EQ(settings_.ps_Words[109], 42u);
  EXPECT_EQ(settings_.ps_Words[200], 1200u);
  ASSERT_EQ(Gather(kGatherLater, &pair), 1);
  // The first member of the pair goes to word 143 and the second to word 108, so the record count
  // 1 and the ink value 42 come back in that order.
  EXPECT_EQ(settings_.ps_Words[143], 1u);
  EXPECT_EQ(settings_.ps_Words[108], 42u);
  EXPECT_EQ(Last().requests, 4u);  // a probe and a read each time
  // With nothing to report and both words 999, the pair reads 999 twice.
  UseAlteredModel({{"drv 4191", "drv 4191 : status"}});
  // The words still hold 1 and 42 from the gatherings above. The pair is copied from them even
  // when there is no record to change them, so they are set by hand here.
  settings_.ps_Words[106] = 999;
  settings_.ps_Words[109] = 999;
  ASSERT_EQ(Gather(kGatherFirst, &pair), 1);
  EXPECT_EQ(pair.jsp_First, 999u);
  EXPECT_EQ(pair.jsp_Second, 999u);
  EXPECT_EQ(Last().record_count, 0u);
  EXPECT_EQ(ThreadIdentity(), identity_);
}

TEST_F(PrinterStatus, LaterGatheringBeforeAnyFirstFeedsNothingReported) {
  JobStatusPair* pair = AllocJobStatusPair();
  // Passes the newly allocated pair untouched: its two 999 values are what reach words 143 and
  // 108, while word 106 keeps its starting 1106.
  ASSERT_EQ(Gather(kGatherLater, pair), 1);  // shipped model: item 4191 echoes the settings
  EXPECT_EQ(settings_.ps_Words[143], 999u);
  EXPECT_EQ(settings_.ps_Words[108], 999u);
  EXPECT_EQ(settings_.ps_Words[106], 1106u);
  FreeJobStatusPair(pair);
}

TEST_F(PrinterStatus, FailuresOfTheGathering) {
  JobStatusPair pair{7, 8};
  const PrivateSettings before = settings_;
  EXPECT_EQ(GatherStartOfJobStatus(printer_, nullptr, data_file_.c_str(), kGatherFirst, &pair, &settings_, nullptr), 0);
  EXPECT_EQ(GatherStartOfJobStatus(printer_, model_, data_file_.c_str(), kGatherFirst, &pair, nullptr, nullptr), 0);
  EXPECT_EQ(Gather(2, &pair), 0);
  EXPECT_EQ(Gather(kGatherLater, nullptr), 0);
  EXPECT_EQ(Gather(kGatherFirst, nullptr), 0);
  // One comparison covers the five refused calls above: a null model, null settings, an unknown
  // mode, and a null pair in both modes leave the settings as they were.
  EXPECT_EQ(std::memcmp(&before, &settings_, sizeof before), 0);
  // A database of a version this driver does not know fails the page start.
  UseAlteredModel({{"root 5", "root 5 : u32 146"}});
  EXPECT_EQ(Gather(kGatherFirst, &pair), 0);
  EXPECT_EQ(Gather(kGatherLater, &pair), 0);
  // The library has counted no request, so the unknown version stops the gathering before item
  // 4191 is asked.
  EXPECT_EQ(Last().requests, 0u);
}

// Only a whole block from item 4191 replaces the settings.
TEST_F(PrinterStatus, AnswersShorterThanTheBlockLeaveTheSettings) {
  const std::vector<BYTE> ink = DwordBytes(5);
  ASSERT_TRUE(RarivaBidiSetStatus(kTestPrinter, 231, 1, 0, ink.data(), 4));
  struct Case {
    const char* line;
    bool replaced;
  };
  // The limit is 944 bytes. An answer of 944 or 1000 is taken, while 943 is one byte short and is
  // ignored like an empty one. The gathering itself succeeds in each case.
  const Case kCases[] = {
      {"drv 4191 : status 944", true}, {"drv 4191 : status 1000", true}, {"drv 4191 : status 943", false},
      {"drv 4191 : status 4", false},  {"drv 4191 : empty", false},      {"", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.line);
    UseAlteredModel({{"root 112", "root 112 : u32 231"}, {"drv 4191", c.line}});
    PrivateSettings before = settings_;
    // Expects the feedback in advance: the pair {8, 7} puts 8 in word 143 and 7 in word 108
    // whether or not the answer is accepted. With these already set, any other difference comes
    // from item 4191.
    before.ps_Words[108] = 7;
    before.ps_Words[143] = 8;
    settings_ = before;
    JobStatusPair pair{8, 7};
    ASSERT_EQ(Gather(kGatherLater, &pair), 1);
    if (c.replaced) {
      EXPECT_EQ(settings_.ps_Words[106], 1u);
      EXPECT_EQ(settings_.ps_Words[109], 5u);
      // Puts back the two words the echo changed, so the comparison below can cover the whole
      // block and show that the rest came through unaltered. It also keeps them from carrying over
      // into the next case.
      settings_.ps_Words[106] = before.ps_Words[106];
      settings_.ps_Words[109] = before.ps_Words[109];
    }
    EXPECT_EQ(std::memcmp(&before, &settings_, sizeof before), 0);
  }
}

TEST_F(PrinterStatus, StartPrintingValueIsReadOnTheFirstGatheringOnly) {
  UseAlteredModel({{"root 89", "root 89 : u32 1"}});
  JobStatusPair pair{0, 0};
  ASSERT_EQ(Gather(kGatherFirst, &pair), 1);
  EXPECT_EQ(RarivaSpoolerValueReads(kStartPrintingValue), 1u);
  ASSERT_EQ(Gather(kGatherLater, &pair), 1);
  // The read counter is cumulative, so a total that stays at 1 means this gathering did not read
  // the value.
  EXPECT_EQ(RarivaSpoolerValueReads(kStartPrintingValue), 1u);
  UseAlteredModel({});
  ASSERT_EQ(Gather(kGatherFirst, &pair), 1);
  EXPECT_EQ(RarivaSpoolerValueReads(kStartPrintingValue), 1u);  // item 89 not answered
}

TEST_F(PrinterStatus, BidiAnsweringFewerRecordsFallsBackToPrinterData) {
  UseAlteredModel({{"root 112", "root 112 : u32 231 334 602"}, {"drv 4191", "drv 4191 : status"}});
  SetDword(printer_, u"ZorInkStatus", 11);
  SetText(printer_, u"ZorTrayStatus", u"tray");
  const std::vector<BYTE> v = DwordBytes(99);
  // Only two of the three requested ids get a bidi answer. That is enough to discard the two good
  // ones as well, so the first record carries 11 from printer data and not 99.
  ASSERT_TRUE(RarivaBidiSetStatus(kTestPrinter, 231, 1, 0, v.data(), 4));
  ASSERT_TRUE(RarivaBidiSetStatus(kTestPrinter, 334, 1, 0, v.data(), 4));
  JobStatusPair pair{};
  ASSERT_EQ(Gather(kGatherFirst, &pair), 1);
  const QldStatusRequest r = Last();
  ASSERT_EQ(r.record_count, 3u);
  EXPECT_EQ(r.records[0].id, 231u);
  EXPECT_EQ(r.records[0].type, REG_DWORD);
  EXPECT_EQ(r.records[0].size, 4u);
  EXPECT_EQ(r.records[0].data[0], 11);
  EXPECT_EQ(r.records[1].id, 334u);
  EXPECT_EQ(r.records[1].type, REG_SZ);
  // Four characters and the null make five UTF-16 units, or 10 bytes.
  EXPECT_EQ(r.records[1].size, 10u);
  EXPECT_EQ(std::memcmp(r.records[1].data, u"tray", 10), 0);
  EXPECT_EQ(r.records[2].id, 602u);
  // No source holds a value for 602, yet it keeps its place in the list as a record marked
  // missing, so positions still follow the order of item 112.
  EXPECT_EQ(r.records[2].missing, 1u);
  EXPECT_EQ(r.records[2].has_data, 0u);
  // With all three answered, the bidi records are the ones reported.
  ASSERT_TRUE(RarivaBidiSetStatus(kTestPrinter, 602, 1, 0, v.data(), 4));
  ASSERT_EQ(Gather(kGatherFirst, &pair), 1);
  EXPECT_EQ(Last().records[0].data[0], 99);
  EXPECT_EQ(Last().records[2].missing, 0u);
  EXPECT_EQ(pair.jsp_Second, 99u);
  // A malformed last datum drops the bidi list: printer data again.
  const std::vector<BYTE> bad(12, 0xEE);
  ASSERT_TRUE(RarivaBidiSetOutput(kTestPrinter, u"\\Printer.Mirel.VQ.Info.PrinterStatus:Value", 2, BIDI_BLOB,
                                  bad.data(), 12));
  // The values for 231 and 334 are still good, but one bad datum costs the whole list, and 11 is
  // reported again.
  ASSERT_EQ(Gather(kGatherFirst, &pair), 1);
  EXPECT_EQ(Last().records[0].data[0], 11);
  // Neither 112 nor 281: the library is asked with no records.
  UseAlteredModel({{"drv 4191", "drv 4191 : status"}});
  ASSERT_EQ(Gather(kGatherFirst, &pair), 1);
  EXPECT_EQ(Last().record_count, 0u);
  EXPECT_EQ(Last().printer.access, PRINTER_ACCESS_USE);
  EXPECT_EQ(Last().second.present, 0u);
}

TEST_F(PrinterStatus, FsiStatusFromPrinterData) {
  CapabilityDatabase* db = static_cast<CapabilityDatabase*>(GlobalAlloc(GPTR, sizeof(CapabilityDatabase)));
  ASSERT_TRUE(BindCapabilityDatabase(printer_, model_, data_file_.c_str(), db));
  UseAlteredModel({{"root 281", "root 281 : u32 1 0"}});
  struct Case {
    std::u16string text;
    bool terminated;
    int32_t fsi;  // -1: no records
  };
  // The number after FSI is read as hexadecimal, so 1A gives 16 + 10 = 26, and FFFFFFFF is held at
  // the largest signed value. The key may be in lower case and the text may lack its null. A
  // negative number gives no records, just as a missing key does.
  const Case kCases[] = {
      {u"MFG:X;FSI:1A;", true, 26}, {u"MFG:X;FSI:1A", false, 26}, {u"FSI:-1", true, -1},
      {u"MFG:X;", true, -1},        {u"fsi:FFFFFFFF", false, 0x7FFFFFFF},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.text.begin(), c.text.end()));
    SetText(printer_, u"ZorDeviceId", c.text, c.terminated);
    // Starts at a value no case expects, so the 0 checked below must have been written by the
    // call.
    uint32_t count = 77;
    PrinterStatusRecord* records =
        GatherPrinterDataStatus(printer_, printer_, nullptr, db, &settings_, 112, &count, 281);
    if (c.fsi < 0) {
      EXPECT_EQ(records, nullptr);
      EXPECT_EQ(count, 0u);
      continue;
    }
    ASSERT_NE(records, nullptr);
    // The status takes one record, with id 238, and an all-zero record follows it that is included
    // in the count.
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(records[0].psr_ValueId, 238u);
    EXPECT_EQ(records[0].psr_Type, REG_DWORD);
    EXPECT_EQ(records[0].psr_Size, 4u);
    EXPECT_EQ(records[0].psr_Missing, 0u);
    EXPECT_EQ(*reinterpret_cast<const int32_t*>(static_cast<uintptr_t>(records[0].psr_Data)), c.fsi);
    const PrinterStatusRecord zero{};
    EXPECT_EQ(std::memcmp(&records[1], &zero, sizeof zero), 0);
    FreePrinterStatusRecords(records, static_cast<int32_t>(count));
  }
  uint32_t count = 0;
  EXPECT_EQ(GatherPrinterDataStatus(nullptr, printer_, nullptr, db, &settings_, 112, &count, 281), nullptr);
  EXPECT_EQ(GatherPrinterDataStatus(printer_, printer_, nullptr, db, &settings_, 112, nullptr, 281), nullptr);
  CloseCapabilityDatabase(db);
}

TEST_F(PrinterStatus, DeviceIdOverBidiBeatsPrinterData) {
  UseAlteredModel({{"root 281", "root 281 : u32 1 0"}, {"drv 4191", "drv 4191 : status"}});
  SetText(printer_, u"ZorDeviceId", u"FSI:2;");
  ASSERT_TRUE(RarivaBidiSetDeviceId(kTestPrinter, "QBTT", "MFG:Mirel;FSI:1A;", 0, 0));
  JobStatusPair pair{};
  ASSERT_EQ(Gather(kGatherFirst, &pair), 1);
  // This is the record count, the FSI record plus the zero one, and not the FSI:2 stored in
  // printer data. The source shows in the second word: 26 is 1A from bidi, and after the refused
  // reply it becomes 2.
  EXPECT_EQ(pair.jsp_First, 2u);
  EXPECT_EQ(pair.jsp_Second, 26u);
  // A reply the driver refuses: the printer's data give the status.
  ASSERT_TRUE(RarivaBidiSetDeviceId(kTestPrinter, "QBTT", "MFG:Mirel;FSI:1A;", 1, 0));
  ASSERT_EQ(Gather(kGatherFirst, &pair), 1);
  EXPECT_EQ(pair.jsp_Second, 2u);
  EXPECT_EQ(ThreadIdentity(), identity_);
}

TEST_F(PrinterStatus, APortConnectionReadsThroughTheSharedPrinter) {
  HANDLE local = InstallSharedPort();
  ASSERT_NE(local, nullptr);
  HANDLE shared = nullptr;
  ASSERT_TRUE(OpenPrinterW(kShared, &shared, &admin_));
  UseAlteredModel({{"root 89", "root 89 : u32 1"},
                   {"root 112", "root 112 : u32 231 334 602"},
                   {"drv 4191", "drv 4191 : status"}});
  // The two printers hold different tray values, so record 1 tells which was read: 2 means the
  // shared printer, 1 would mean the local one.
  SetDword(local, u"ZorTrayStatus", 1);  // the local printer's own copy is not the one read
  SetDword(shared, u"ZorTrayStatus", 2);
  SetDword(shared, u"ZorPaperStatus", 3);
  SetDword(shared, u"ZorInkStatus", 4);
  // The thread impersonates the printing user, as while the spooler calls the driver.
  RarivaSpoolerSetProcessIdentity(u"SYSTEM");
  ASSERT_TRUE(ImpersonateUser(u"Carol"));
  JobStatusPair pair{};
  ASSERT_EQ(GatherStartOfJobStatus(local, model_, data_file_.c_str(), kGatherFirst, &pair, &settings_, nullptr), 1);
  EXPECT_EQ(ThreadIdentity(), u"Carol");
  // Item 89 is answered and this is a first gathering, which gives one read for printer_, but
  // through the port connection the value is not read.
  EXPECT_EQ(RarivaSpoolerValueReads(kStartPrintingValue), 0u);
  const QldStatusRequest r = Last();
  ASSERT_EQ(r.record_count, 3u);
  EXPECT_EQ(r.records[1].data[0], 2);
  EXPECT_EQ(r.records[2].data[0], 3);
  ASSERT_EQ(r.second.present, 1u);
  EXPECT_EQ(std::u16string(r.second.name), kShared);
  EXPECT_EQ(r.second.access, PRINTER_ACCESS_USE);
  EXPECT_EQ(std::u16string(r.second.identity), u"Carol");
  EXPECT_EQ(r.printer.access, PRINTER_ACCESS_USE);
  EXPECT_EQ(std::u16string(r.printer.identity), u"Carol");
  // Bidi went to the shared printer as the caller.
  const auto calls = Calls();
  // Without this check the loop would pass on an empty list and prove nothing about the device or
  // the identity.
  ASSERT_FALSE(calls.empty());
  for (const auto& c : calls) {
    EXPECT_EQ(std::u16string(c.device), kShared);
    EXPECT_EQ(std::u16string(c.identity), u"Carol");
  }
  ClosePrinter(shared);
  ClosePrinter(local);
}

TEST_F(PrinterStatus, ATokenIsUsedForOpensAndRequestsAndTheIdentityComesBack) {
  UseAlteredModel({{"root 112", "root 112 : u32 231"}, {"drv 4191", "drv 4191 : status"}});
  const std::vector<BYTE> v = DwordBytes(6);
  ASSERT_TRUE(RarivaBidiSetStatus(kTestPrinter, 231, 1, 0, v.data(), 4));
  RarivaSpoolerSetProcessIdentity(u"SYSTEM");
  ASSERT_TRUE(ImpersonateUser(u"Carol"));
  HANDLE dave = RarivaSpoolerCreateToken(u"Dave");
  // Counted again now that the test itself holds Dave's token, so that token is part of the
  // baseline and not something left over.
  tokens_ = RarivaSpoolerOpenTokens();
  ASSERT_EQ(GatherPrinterStatus(printer_, model_, data_file_.c_str(), &settings_, dave), 1);
  EXPECT_EQ(ThreadIdentity(), u"Carol");
  EXPECT_EQ(std::u16string(Last().printer.identity), u"Dave");
  // Impersonation covers binding and sending; results are read and the objects released
  // as the caller again.
  for (const auto& c : Calls()) {
    // UnbindDevice is the one call expected under Carol; the other recorded methods have to run as
    // Dave.
    const bool covered = std::u16string(c.method) != u"UnbindDevice";
    EXPECT_EQ(std::u16string(c.identity), covered ? u"Dave" : u"Carol") << std::string(c.method, c.method + 4);
  }
  EXPECT_EQ(settings_.ps_Words[109], 6u);
  ExpectNothingLeft();
  // A thread that cannot be given its identity back fails the gathering.
  SetThreadToken(nullptr, nullptr);
  RarivaSpoolerFailRevert(TRUE);
  EXPECT_EQ(GatherPrinterStatus(printer_, model_, data_file_.c_str(), &settings_, dave), 0);
  RarivaSpoolerFailRevert(FALSE);
  // After a failed return the thread may still carry the token it was given, so it is cleared
  // before the checks. Failing reverts has to be switched off before this point.
  SetThreadToken(nullptr, nullptr);
  ExpectNothingLeft();
  RarivaSpoolerReleaseToken(dave);
  // Releasing Dave's token lowers the number of open tokens, so the baseline is taken once more
  // before teardown.
  tokens_ = RarivaSpoolerOpenTokens();
}

}  // namespace
