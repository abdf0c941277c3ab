/*
 * Checks how the driver asks its capability library for items and how it copes with missing, empty
 * or odd answers. The tests reach the library through an installed printer's data file, and
 * UseAlteredModel changes single model lines to make it answer differently. A query takes an open
 * database handle or null, in which case it opens one for itself. Answers come back as blocks the
 * caller frees with GlobalFree, while handles go to CloseCapabilityDatabase. Further tests cover
 * the data file path, the colour profile folder, port names and the Pdev functions, which work on
 * a caller's module and settings copy.
 */
#include "driver/settings/capability_client.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "driver/settings/capability_pdev.h"
#include "driver/settings/devmode.h"
#include "driver/settings/spooler_utils.h"
#include "platform/win_file.h"
#include "tests/driver/settings/settings_fixture.h"

namespace {

// Copies an answer into whole 32-bit words and drops any bytes left over. Zero bytes give an empty
// vector without touching the pointer, so a null answer may be passed with size 0.
std::vector<uint32_t> Words(const void* p, uint32_t bytes) {
  std::vector<uint32_t> w(bytes / 4);
  if (!w.empty()) std::memcpy(w.data(), p, w.size() * 4);
  return w;
}

class CapabilityClient : public SettingsFixture {
 protected:
  // Asks the loaded library itself for its call counter, so a difference between two readings
  // shows whether a query really reached it.
  uint64_t Calls() { return ProcAs<QldCallCountProc>(GetProcAddress(model_, "QLD_CallCount"))(); }
};

}  // namespace

TEST_F(CapabilityClient, SizeProbeProtocol) {
  CapabilityDatabase* db = OpenCapabilityDatabase(printer_);
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(std::u16string(db->cd_DataFilePath), data_file_);

  // Answered at once into a fixed 4-byte buffer.
  uint32_t value = 99;
  // No settings are passed here; this item is answered without them.
  EXPECT_EQ(QueryCapabilityByKind(kQueryKindRoot, 144, printer_, db, nullptr, &value), 1);
  EXPECT_EQ(value, 1u);

  // A list needs the probe and a second call.
  uint32_t count = 0, bytes = 0;
  PrivateSettings colour{};
  void* media = QueryCapabilityItem(4110, printer_, db, &colour, &count, &bytes);
  ASSERT_NE(media, nullptr);
  EXPECT_EQ(count, 3u);
  // Three entries in 60 bytes make 20 bytes, or five words, for each entry. Index 4 below is
  // therefore the last word of the first entry.
  EXPECT_EQ(bytes, 60u);
  EXPECT_EQ(Words(media, bytes)[0], 1u);
  EXPECT_EQ(Words(media, bytes)[4], 1u);  // the default mark
  GlobalFree(media);

  // Settings decide driver answers.
  PrivateSettings settings{};
  settings.ps_Words[ps_PrintQuality] = 3;
  void* res = QueryCapabilityItem(4104, printer_, db, &settings, &count, &bytes);
  ASSERT_NE(res, nullptr);
  EXPECT_EQ(Words(res, bytes), (std::vector<uint32_t>{1200, 1200}));
  GlobalFree(res);

  // Unanswered: no buffer; the single-word form stores 0 and still succeeds.
  EXPECT_EQ(QueryCapabilityItem(297, printer_, db, nullptr, &count, &bytes), nullptr);
  EXPECT_EQ(bytes, 0u);
  value = 99;
  // Success with a stored 0 means that a caller of this form cannot tell an unanswered item from
  // one whose value is 0.
  EXPECT_EQ(QueryCapabilityByKind(kQueryKindRoot, 297, printer_, db, nullptr, &value), 1);
  EXPECT_EQ(value, 0u);
  // Kind 9 is refused outright, unlike an unanswered item of a valid kind.
  EXPECT_EQ(QueryCapabilityByKind(9, 144, printer_, db, nullptr, &value), 0);

  // Read but not catalogued: the buffer comes back with an unknown count.
  void* any = QueryCapabilityItem(153, printer_, db, nullptr, &count, &bytes);
  ASSERT_NE(any, nullptr);
  EXPECT_EQ(count, kElementCountUnknown);
  EXPECT_EQ(bytes, 4u);
  GlobalFree(any);

  // Items outside the four ranges are never sent to the library.
  const uint64_t before = Calls();
  // The multiples of 4096 try the edges of the ranges. 70000 is 4464 when cut to 16 bits, close to
  // driver items that are answered, so the number has to be tested at its full width.
  for (uint32_t item : {0u, 4096u, 8192u, 10000u, 12288u, 16384u, 20480u, 70000u}) {
    EXPECT_EQ(QueryCapabilityItem(item, printer_, db, nullptr, &count, &bytes), nullptr) << item;
  }
  EXPECT_EQ(Calls(), before);
  CloseCapabilityDatabase(db);
}

// With a null handle the query opens the database, asks and closes it again. The block it returns
// must not depend on that handle.
TEST_F(CapabilityClient, QueryWithoutHandleOpensItsOwn) {
  uint32_t count = 0;
  void* papers = QueryCapabilityItem(4112, printer_, nullptr, nullptr, &count);
  ASSERT_NE(papers, nullptr);
  EXPECT_EQ(count, 4u);
  GlobalFree(papers);
  EXPECT_EQ(QueryRootItem325(printer_), 1u);
}

TEST_F(CapabilityClient, VersionCheck) {
  struct Case {
    const char* line;  // the model's version line; empty: not answered
    bool accepted;
  };
  // Versions 100 to 145 pass at both ends, and a library that does not answer passes too. 245 has
  // the same last two digits as 145, so comparing just those would wrongly let it in.
  const Case cases[] = {
      {"root 5 : u32 146", false}, {"root 5 : u32 99", false}, {"root 5 : u32 145", true},
      {"root 5 : u32 100", true},  {"", true},                  {"root 5 : u32 245", false},
  };
  for (const Case& c : cases) {
    UseAlteredModel({{"root 5", c.line}});
    CapabilityDatabase* db = OpenCapabilityDatabase(printer_);
    EXPECT_EQ(db != nullptr, c.accepted) << c.line;
    if (db != nullptr) CloseCapabilityDatabase(db);
  }
  // The raw check's three answers.
  UseAlteredModel({{"root 5", "root 5 : u32 146"}});
  auto* db = static_cast<CapabilityDatabase*>(GlobalAlloc(GPTR, sizeof(CapabilityDatabase)));
  // Binding refuses version 146 but leaves the handle filled in far enough for the raw check to
  // ask through it. The handle still has to be closed by the test.
  ASSERT_TRUE(BindCapabilityDatabase(printer_, model_, nullptr, db) == false);
  // With the model at 146, a limit of 145 gives -1 and a limit of 199 gives 1. Item 297 is not
  // answered, which gives 0, so the three outcomes stay distinct.
  EXPECT_EQ(CheckCapabilityDatabaseVersion(printer_, db, 145, 5), -1);
  EXPECT_EQ(CheckCapabilityDatabaseVersion(printer_, db, 199, 5), 1);
  EXPECT_EQ(CheckCapabilityDatabaseVersion(printer_, db, 145, 297), 0);
  CloseCapabilityDatabase(db);
}

TEST_F(CapabilityClient, MissingLibraryOrExportFails) {
  // The path names no file, so the library cannot be loaded. Opening and list queries then give
  // null, while item 325 falls back to 1.
  InstallPrinter(u"No Library", u"USB001", nullptr, u"Z:\\nonexistent\\zorqld64.dll");
  HANDLE other = nullptr;
  ASSERT_TRUE(OpenPrinterW(u"No Library", &other, nullptr));
  EXPECT_EQ(OpenCapabilityDatabase(other), nullptr);
  uint32_t count = 0;
  EXPECT_EQ(QueryCapabilityItem(4110, other, nullptr, nullptr, &count), nullptr);
  EXPECT_EQ(QueryRootItem325(other), 1u);
  ClosePrinter(other);

  auto* db = static_cast<CapabilityDatabase*>(GlobalAlloc(GPTR, sizeof(CapabilityDatabase)));
  // kernel32 is a valid module but lacks the library's exports, so binding has to fail on the
  // lookup rather than on a null module.
  EXPECT_FALSE(BindCapabilityDatabase(printer_, reinterpret_cast<HMODULE>(GetModuleHandleW(u"kernel32")), nullptr, db));
  CloseCapabilityDatabase(db);
}

TEST_F(CapabilityClient, BoundHandleNeverUnloadsTheModule) {
  // The module is already loaded, so this returns the same handle and adds one reference, which
  // belongs to the test.
  HMODULE mine = LoadLibraryExW(data_file_.c_str(), nullptr, 0);
  ASSERT_EQ(mine, model_);
  auto* db = static_cast<CapabilityDatabase*>(GlobalAlloc(GPTR, sizeof(CapabilityDatabase)));
  ASSERT_TRUE(BindCapabilityDatabase(printer_, mine, u"C:\\given\\path.dll", db));
  EXPECT_EQ(std::u16string(db->cd_DataFilePath), u"C:\\given\\path.dll");
  CloseCapabilityDatabase(db);
  // Our reference is still ours to drop; after it the fixture's keeps the module alive.
  EXPECT_TRUE(FreeLibrary(mine));
  // GetModuleHandleW adds no reference, so it only reports that the module is still loaded. If
  // closing the handle had dropped a reference, the count would now be one too low.
  EXPECT_EQ(GetModuleHandleW(data_file_.c_str()), model_);
  uint32_t value = 0;
  EXPECT_EQ(QueryCapabilityByKind(kQueryKindRoot, 144, printer_, nullptr, nullptr, &value), 1);
  EXPECT_EQ(value, 1u);
}

TEST_F(CapabilityClient, StringAnswersAlwaysEnd) {
  // A library that answers a value name without its terminator.
  UseAlteredModel({{"root 8", "root 8 w0=409 : bytes 41 00 42 00 43 00 44 00"}});
  WCHAR* name = QueryPrinterDataValueName(printer_, nullptr, 409);
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(std::u16string(name), u"ABCD");
  GlobalFree(name);
  EXPECT_EQ(QueryPrinterDataValueName(printer_, nullptr, 408), nullptr);
  // An odd-sized answer still ends inside its block.
  UseAlteredModel({{"root 8", "root 8 w0=409 : bytes 41 00 42"}});
  name = QueryPrinterDataValueName(printer_, nullptr, 409);
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(std::u16string(name), u"AB");
  GlobalFree(name);
}

TEST_F(CapabilityClient, EmptyAnswerCountsAsUnanswered) {
  UseAlteredModel({{"drv 4110", "drv 4110 : empty"}});
  // Both start at 7, so the 0 expected in bytes has to be written by the query.
  uint32_t count = 7, bytes = 7;
  EXPECT_EQ(QueryCapabilityItem(4110, printer_, nullptr, nullptr, &count, &bytes), nullptr);
  EXPECT_EQ(bytes, 0u);
}

// Entries match on their first word, and a match is returned as S's whole entry, so 3 and 1 keep
// the 30 and 10 that S gave them. The sides are not alike: with S unanswered or empty F's list is
// returned, but with F unanswered there is nothing to return.
TEST_F(CapabilityClient, IntersectionCases) {
  struct Case {
    const char* what;
    std::string s_line;  // item S = 4110
    std::string f_line;  // item F = 4200
    std::vector<uint32_t> want;  // whole entries; empty: null
  };
  const Case cases[] = {
      {"S unanswered: F's list", "", "drv 4200 : u32 1 0 0 0 1 | 2 0 0 0 0", {1, 0, 0, 0, 1, 2, 0, 0, 0, 0}},
      {"S empty: F's list", "drv 4110 : empty", "drv 4200 : u32 4 0 0 0 0", {4, 0, 0, 0, 0}},
      {"no common value", "drv 4110 : u32 7 0 0 0 1", "drv 4200 : u32 1 0 0 0 0 | 2 0 0 0 0", {}},
      {"common values in S's order", "drv 4110 : u32 3 30 0 0 0 | 9 90 0 0 0 | 1 10 0 0 1",
       "drv 4200 : u32 1 0 0 0 0 | 2 0 0 0 0 | 3 0 0 0 0", {3, 30, 0, 0, 0, 1, 10, 0, 0, 1}},
      {"F unanswered", "drv 4110 : u32 1 0 0 0 1", "", {}},
      {"both unanswered", "", "", {}},
  };
  for (const Case& c : cases) {
    UseAlteredModel({{"drv 4110", c.s_line}, {"drv 4200", c.f_line}});
    uint32_t count = 99;
    // F's item comes first in the call and S's second, the reverse of the order in the table.
    void* list = QueryCapabilityIntersection(4200, 4110, printer_, nullptr, nullptr, &count);
    if (c.want.empty()) {
      EXPECT_EQ(list, nullptr) << c.what;
      EXPECT_EQ(count, 0u) << c.what;
    } else {
      ASSERT_NE(list, nullptr) << c.what;
      // The expected lists are flat words, so ten words are two entries; each is 20 bytes long.
      EXPECT_EQ(count, c.want.size() / 5) << c.what;
      EXPECT_EQ(Words(list, count * 20), c.want) << c.what;
    }
    GlobalFree(list);
  }
  uint32_t count = 0;
  // The counts claim one entry each, but the pointers are null and must not be read.
  EXPECT_EQ(IntersectCapabilityLists(nullptr, 1, nullptr, 1, &count), nullptr);
}

TEST_F(CapabilityClient, SetPrinterDataByIdWritesUnderTheDatabaseName) {
  const uint8_t data[] = {1, 2, 3, 4, 5};
  // The caller gives the number 409, and the library supplies the value name it stands for.
  // Reading back under the literal name shows that the lookup was used.
  ASSERT_TRUE(SetPrinterDataById(printer_, nullptr, kPrinterDriverDataKey, 409, data, sizeof data));
  DWORD type = 0, needed = 0;
  uint8_t back[8] = {};
  ASSERT_EQ(GetPrinterDataExW(printer_, kPrinterDriverDataKey, u"ZorDevmodeSaved", &type, back, sizeof back, &needed),
            ERROR_SUCCESS);
  EXPECT_EQ(type, REG_BINARY);
  EXPECT_EQ(needed, sizeof data);
  EXPECT_EQ(std::memcmp(back, data, sizeof data), 0);
  // 999 has no name in the library and the next call has no data; both are refused.
  EXPECT_FALSE(SetPrinterDataById(printer_, nullptr, kPrinterDriverDataKey, 999, data, sizeof data));
  EXPECT_FALSE(SetPrinterDataById(printer_, nullptr, kPrinterDriverDataKey, 409, nullptr, 0));
}

TEST_F(CapabilityClient, DataFilePathMustFitOnePathLimit) {
  const std::u16string fits = u"C:\\" + std::u16string(253, u'p') + u".dl";  // 259 characters
  const std::u16string too_long = fits + u"l";                             // 260 characters
  InstallPrinter(u"Fits", u"USB001", nullptr, fits.c_str());
  InstallPrinter(u"Too Long", u"USB001", nullptr, too_long.c_str());
  HANDLE a = nullptr, b = nullptr;
  ASSERT_TRUE(OpenPrinterW(u"Fits", &a, nullptr));
  ASSERT_TRUE(OpenPrinterW(u"Too Long", &b, nullptr));
  // One element more than kMaxPath. The longer path would fit here with its terminator, so it is
  // refused by the limit and not for lack of room, and the last element must keep its fill.
  WCHAR path[kMaxPath + 1];
  std::memset(path, 0xEE, sizeof path);
  EXPECT_TRUE(GetDriverDataFilePath(a, path, kMaxPath + 1));
  EXPECT_EQ(std::u16string(path), fits);
  std::memset(path, 0xEE, sizeof path);
  EXPECT_FALSE(GetDriverDataFilePath(b, path, kMaxPath + 1));
  EXPECT_EQ(path[kMaxPath], 0xEEEE);
  // The path itself is acceptable, but 100 characters of room cannot hold its 259.
  EXPECT_FALSE(GetDriverDataFilePath(a, path, 100));
  ClosePrinter(a);
  ClosePrinter(b);
}

TEST_F(CapabilityClient, StrictRulesItem) {
  EXPECT_FALSE(IsRootItem302Set(printer_));
  UseAlteredModel({{"root 302", "root 302 : u32 1"}});
  EXPECT_TRUE(IsRootItem302Set(printer_));
  UseAlteredModel({{"root 325", "root 325 : u32 7"}});
  EXPECT_EQ(QueryRootItem325(printer_), 7u);
  // An empty line takes the answer away, and the value falls back to 1; an answer of 7 is passed
  // on as it is.
  UseAlteredModel({{"root 325", ""}});
  EXPECT_EQ(QueryRootItem325(printer_), 1u);
}

TEST_F(CapabilityClient, ProfileFolderFromTheRegistry) {
  auto set = [](DWORD type, const std::u16string& text, bool terminated) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Mirel\\VQ", 0, nullptr, 0, KEY_WRITE, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    // The size is in bytes, and the terminator is counted only on request, so a value can be
    // stored without one.
    const DWORD size = static_cast<DWORD>((text.size() + (terminated ? 1 : 0)) * sizeof(WCHAR));
    ASSERT_EQ(RegSetValueExW(key, u"ProfilePath", 0, type, reinterpret_cast<const BYTE*>(text.c_str()), size),
              ERROR_SUCCESS);
    RegCloseKey(key);
  };
  WCHAR buffer[261];
  uint32_t size = sizeof buffer;
  EXPECT_EQ(GetColorProfileFolder(buffer, &size), ERROR_INVALID_PARAMETER);  // no key

  set(REG_SZ, u"C:\\Profiles", true);
  size = 0;
  EXPECT_EQ(GetColorProfileFolder(nullptr, &size), ERROR_INSUFFICIENT_BUFFER);
  // "C:\Profiles" takes 12 characters with its terminator, and one more is reserved for a closing
  // backslash: 13 characters, 26 bytes.
  EXPECT_EQ(size, 26u);  // 12 characters with the terminator, plus one
  size = 100;
  // A null buffer with a nonzero size is a wrong argument rather than a request for the size, but
  // the size needed is still reported.
  EXPECT_EQ(GetColorProfileFolder(nullptr, &size), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(size, 26u);
  size = sizeof buffer;
  EXPECT_EQ(GetColorProfileFolder(buffer, &size), ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(buffer), u"C:\\Profiles\\");

  set(REG_SZ, u"C:\\Profiles\\", true);
  size = sizeof buffer;
  EXPECT_EQ(GetColorProfileFolder(buffer, &size), ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(buffer), u"C:\\Profiles\\");

  set(REG_SZ, u"", true);
  size = sizeof buffer;
  EXPECT_EQ(GetColorProfileFolder(buffer, &size), ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(buffer), u"\\");

  // 260 characters without a terminator in the 522-byte buffer: never written past it.
  set(REG_SZ, std::u16string(260, u'x'), false);
  // 261 characters are announced and four more lie behind them as a guard. The 260 characters, a
  // backslash and a terminator need 262, one more than announced.
  std::vector<WCHAR> exact(261 + 4, 0xEEEE);
  size = 522;
  EXPECT_EQ(GetColorProfileFolder(exact.data(), &size), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(exact[261], 0xEEEE);

  set(REG_DWORD, u"ab", false);
  size = sizeof buffer;
  EXPECT_EQ(GetColorProfileFolder(buffer, &size), ERROR_INVALID_PARAMETER);
}

// A match is 0 and a mismatch -1, so the result must not be used as a truth value. At least one
// character has to follow the prefix, and the prefix is case-sensitive.
TEST(WsdPortName, Prefix) {
  EXPECT_EQ(IsWsdPortName(u"WSD-1234"), 0);
  EXPECT_EQ(IsWsdPortName(u"WSD-"), -1);
  EXPECT_EQ(IsWsdPortName(u"wsd-12"), -1);
  EXPECT_EQ(IsWsdPortName(u"USB001"), -1);
  EXPECT_EQ(IsWsdPortName(nullptr), -1);
}

class PdevCapability : public SettingsFixture {};

TEST_F(PdevCapability, AsksWithTheRecordsSettingsAndJobId) {
  BYTE info[2048];
  DWORD needed = 0;
  ASSERT_TRUE(GetPrinterDriverW(printer_, nullptr, 3, info, sizeof info, &needed));
  // The record points into info, so that buffer has to outlive the source built from it.
  const auto* di = reinterpret_cast<const DRIVER_INFO_3W*>(info);
  HMODULE module = nullptr;
  ASSERT_TRUE(PdevLoadCapabilityDatabase(&module, di));
  ASSERT_NE(module, nullptr);
  std::vector<uint32_t> settings(kPrivateSettingsWords, 0);
  // Starts at a value other than the 42 given in the source, so the overwriting can be seen.
  settings[ps_JobId] = 5;
  settings[ps_PrintQuality] = 1;
  PdevCapabilitySource src{module, printer_, di, settings.data(), kPrivateSettingsWords, 42};

  uint32_t res[2] = {};
  uint32_t returned = 99;
  EXPECT_TRUE(PdevQueryCapability(src, 4104, sizeof res, res, &returned));
  EXPECT_EQ(returned, 8u);
  EXPECT_EQ(res[0], 300u);
  EXPECT_EQ(settings[ps_JobId], 42u);  // overwritten before the driver item

  // The status item echoes the block it was given, job id included.
  std::vector<uint32_t> echo(kPrivateSettingsWords, 0);
  EXPECT_TRUE(PdevQueryCapability(src, 4191, 944, echo.data(), &returned));
  EXPECT_EQ(echo[ps_JobId], 42u);

  uint32_t word = 0;
  EXPECT_TRUE(PdevQueryCapability(src, 325, 4, &word, &returned));
  EXPECT_EQ(word, 1u);
  // A buffer too small is no answer, but the size needed comes back.
  EXPECT_FALSE(PdevQueryCapability(src, 4104, 4, res, &returned));
  EXPECT_EQ(returned, 8u);
  EXPECT_FALSE(PdevQueryCapability(src, 12297, 64, res, &returned));
  EXPECT_EQ(returned, 0u);
  // A settings copy without room for the job id is not written.
  PdevCapabilitySource short_src = src;
  // The copy shares the same settings block but claims only 100 words, too few to reach the job
  // id. The query has to fail without writing, and the 1 set next would show a write.
  short_src.settings_count = 100;
  settings[ps_JobId] = 1;
  EXPECT_FALSE(PdevQueryCapability(short_src, 4104, sizeof res, res, &returned));
  EXPECT_EQ(settings[ps_JobId], 1u);

  EXPECT_TRUE(PdevFreeCapabilityDatabase(&module));
  EXPECT_EQ(module, nullptr);
  // The first call cleared the handle, so freeing again finds null and still succeeds.
  EXPECT_TRUE(PdevFreeCapabilityDatabase(&module));
}

TEST_F(CapabilityClient, FileBesideTheDataFile) {
  // A copy of the library in a driver folder of its own, with a model that names a file.
  const std::string folder = root_ + "/drivers";
  ASSERT_TRUE(MakeHostDirectories(folder));
  ASSERT_EQ(std::system(("cp '" + BinFolder() + "/zorqld64.dll' '" + folder + "/'").c_str()), 0);
  std::ifstream in(BinFolder() + "/zorqld64.model");
  std::stringstream model;
  // The shipped model has no answer for item 297, so appending this line adds one without clashing
  // with another.
  model << in.rdbuf() << "root 297 : wstr quality.tbl\n";
  // The temporary stream closes at the end of the statement, so the model is complete on disk
  // before the library is used.
  std::ofstream(folder + "/zorqld64.model") << model.str();
  const std::u16string copy = HostPathToWin(folder + "/zorqld64.dll");
  InstallPrinter(u"Copy", u"USB001", nullptr, copy.c_str());
  HANDLE h = nullptr;
  ASSERT_TRUE(OpenPrinterW(u"Copy", &h, nullptr));

  EXPECT_FALSE(HasRootItem297File(h));  // named, but not there
  std::ofstream(folder + "/quality.tbl") << "x";
  EXPECT_TRUE(HasRootItem297File(h));
  // The test leaves no handle open: the file can go at once.
  const std::u16string file = HostPathToWin(folder + "/quality.tbl");
  EXPECT_TRUE(DeleteFileW(file.c_str()));
  EXPECT_FALSE(HasRootItem297File(printer_));  // the shipped model names no file
  EXPECT_EQ(FileExists(file.c_str()), 0);
  EXPECT_EQ(FileExists(nullptr), 0);
  ClosePrinter(h);
}
