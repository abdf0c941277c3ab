/*
 * Checks how the accounting id of a print job is found and stored, and the helpers that build the
 * accounting registry key, turn file URLs into paths and replace text. The fixture stands up a
 * simulated spooler, registry and account list whose identity and failures the tests switch on and
 * off. An id test prepares those sources, impersonates the printing user, prefills the id field
 * and then compares what the read left there. The key and text helpers return memory that the
 * tests release with GlobalFree.
 */
#include "driver/settings/job_accounting.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "driver/settings/spooler_utils.h"
#include "driver/settings/wide_text.h"
#include "platform/registry/win_reg.h"
#include "platform/win_net.h"
#include "platform/win_security.h"
#include "tests/driver/settings/settings_fixture.h"

namespace {

constexpr char16_t kSystem[] = u"SYSTEM";
constexpr char16_t kUser[] = u"PrintUser";
constexpr char16_t kKey[] = u"Software\\Mirel\\Dozor\\PrinterDriver\\Accounting\\Rariva Test Printer\\";
// Prefilled into the id field before a read; finding it afterwards means that no id was stored.
constexpr char16_t kBefore[] = u"Before";

std::vector<BYTE> Bytes(const std::u16string& s, bool terminated) {
  // The vector starts zeroed, so a terminator only needs room for one more unit: abc takes 8 bytes
  // with it and 6 without.
  std::vector<BYTE> b((s.size() + (terminated ? 1 : 0)) * sizeof(WCHAR), 0);
  std::memcpy(b.data(), s.data(), s.size() * sizeof(WCHAR));
  return b;
}

class JobAccounting : public SettingsFixture {
 protected:
  void SetUp() override {
    SettingsFixture::SetUp();
    RarivaSpoolerSetProcessIdentity(kSystem);
    PlatformSetAccounts(nullptr, 0);
  }
  // The switches are set through free functions and outlive the test object, so they are cleared
  // here. The base teardown comes last and then runs without impersonation or forced failures.
  void TearDown() override {
    SetThreadToken(nullptr, nullptr);
    RarivaSpoolerRefuseAccess(0);
    RarivaSpoolerFailRevertToSelf(FALSE);
    RarivaSpoolerFailImpersonate(FALSE);
    PlatformSetAccounts(nullptr, 0);
    SettingsFixture::TearDown();
  }
  void AsUser() {
    ASSERT_TRUE(ImpersonateUser(kUser));
  }
  void SetUserKey(const char16_t* user, const std::vector<BYTE>& value, DWORD type = REG_SZ) {
    HKEY key = nullptr;
    ASSERT_EQ(RarivaRegistryUserKey(user, kKey, &key), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key, u"ZorAccountingId", 0, type, value.data(), static_cast<DWORD>(value.size())),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }
  // A flag of 0xFFFFFFFF is not written, but an older one is not removed either, so a caller that
  // wants it absent deletes it first.
  void SetShared(const std::u16string& id, DWORD shared_flag) {
    const auto b = Bytes(id, true);
    ASSERT_EQ(SetPrinterDataExW(printer_, kPrinterDriverDataKey, u"ZorAccountingId", REG_SZ, b.data(),
                                static_cast<DWORD>(b.size())),
              ERROR_SUCCESS);
    if (shared_flag != 0xFFFFFFFF) {
      ASSERT_EQ(SetPrinterDataExW(printer_, kPrinterDriverDataKey, u"ZorAccountingShared", REG_DWORD,
                                  reinterpret_cast<const BYTE*>(&shared_flag), 4),
                ERROR_SUCCESS);
    }
  }
  // 250 accounts with the printing user at position at (or not at all for -1).
  static void Accounts(int at) {
    std::vector<std::u16string> names;
    for (int i = 0; i < 250; ++i) names.push_back(i == at ? kUser : u"user" + Utf8ToWide(std::to_string(i)));
    std::vector<LPCWSTR> ptrs;
    // Pointers are taken once names is complete, because growth could move the strings and leave
    // earlier pointers dangling.
    for (const auto& n : names) ptrs.push_back(n.c_str());
    PlatformSetAccounts(ptrs.data(), static_cast<DWORD>(ptrs.size()));
  }
};

// What the printing user's hive holds: Key stores KeyId, Unloaded stores it and then unloads the
// hive, and the other two leave the user without a key.
enum class Hive { None, Key, Unloaded, ServiceOnly };

}  // namespace

// The shared flag or administrator access selects the printer data at once; next comes the user's
// own key, and last the account list, where being listed selects the printer data again. When
// nothing decides, the read still returns 1 and leaves the id as it was. Failing to take the
// user's identity back after the search returns 0.
TEST_F(JobAccounting, WhereTheIdComesFrom) {
  struct Case {
    const char* what;
    DWORD shared;  // value 167, 0xFFFFFFFF for absent
    bool admin;
    Hive hive;
    int listed_at;  // account position of the printing user, -1 not listed
    DWORD refuse_page;
    bool fail_revert, fail_restore, stall;
    int result;
    const char16_t* id;
  };
  const Case kCases[] = {
      {"value 167 makes the printer data the source", 1, false, Hive::Key, 5, 0, false, false, false, 1, u"SharedId"},
      {"an administrator on a local printer", 0xFFFFFFFF, true, Hive::Key, -1, 0, false, false, false, 1, u"SharedId"},
      {"the user's own key", 0, false, Hive::Key, 5, 0, false, false, false, 1, u"KeyId"},
      {"listed on page 2 of 3", 0, false, Hive::None, 150, 0, false, false, false, 1, u"SharedId"},
      {"listed on page 3", 0xFFFFFFFF, false, Hive::None, 249, 0, false, false, false, 1, u"SharedId"},
      {"not listed", 0, false, Hive::None, -1, 0, false, false, false, 1, kBefore},
      {"access denied on page 1", 0, false, Hive::None, 5, 1, false, false, false, 1, kBefore},
      {"another error on page 2", 0, false, Hive::None, 150, 2, false, false, false, 1, kBefore},
      {"hive not loaded", 0, false, Hive::Unloaded, 5, 0, false, false, false, 1, u"SharedId"},
      {"only the service's hive", 0, false, Hive::ServiceOnly, -1, 0, false, false, false, 1, kBefore},
      {"revert failing skips the search", 0, false, Hive::None, 5, 0, true, false, false, 1, kBefore},
      {"restore failing", 0, false, Hive::None, 5, 0, false, true, false, 0, kBefore},
      {"pages that do not move on", 0, false, Hive::None, 249, 0, false, false, true, 1, kBefore},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    RarivaRegistryReset();
    // The case before normally ends with the thread still impersonating the user; dropping the
    // token lets the setup run as the service.
    SetThreadToken(nullptr, nullptr);
    DeletePrinterDataExW(printer_, kPrinterDriverDataKey, u"ZorAccountingShared");
    SetShared(u"SharedId", c.shared);
    RarivaSpoolerRefuseAccess(c.admin ? 0 : PRINTER_ACCESS_ADMINISTER);
    if (c.hive == Hive::Key || c.hive == Hive::Unloaded) SetUserKey(kUser, Bytes(u"KeyId", true));
    if (c.hive == Hive::Unloaded) RarivaRegistryUnloadHive(kUser, TRUE);
    SetUserKey(kSystem, Bytes(u"WrongId", true));  // HKEY_CURRENT_USER of the service
    Accounts(c.listed_at);
    // Code 5 is access denied and 59 an unexpected network error. The refused page is the one that
    // would have shown the user, and the id stays unchanged.
    if (c.refuse_page != 0) PlatformRefuseAccountPage(c.refuse_page, c.refuse_page == 1 ? 5 : 59);
    PlatformStallAccountPages(c.stall);
    AsUser();
    // Set only after AsUser, so that the failures strike the read under test and not its
    // preparation.
    RarivaSpoolerFailRevertToSelf(c.fail_revert);
    RarivaSpoolerFailImpersonate(c.fail_restore);
    DevmodePrivate pv{};
    std::memcpy(pv.pv_JobText1, kBefore, sizeof kBefore);
    EXPECT_EQ(ReadJobAccountingUserId(printer_, nullptr, &pv), c.result);
    RarivaSpoolerFailRevertToSelf(FALSE);
    RarivaSpoolerFailImpersonate(FALSE);
    EXPECT_EQ(std::u16string(pv.pv_JobText1), c.id);
    if (c.result == 1) {
      EXPECT_EQ(ThreadIdentity(), kUser);
    }
    // The accounts are listed only as the spooler, and only when there is no key.
    EXPECT_EQ(PlatformAccountQueriesBy(kUser), 0u);
    // The search is the last resort and needs a successful revert. An unloaded hive counts as
    // having no key, so that case searches, and so does the one where only the restore fails.
    const bool searched = c.shared != 1 && !c.admin && c.hive != Hive::Key && !c.fail_revert;
    EXPECT_EQ(PlatformAccountQueriesBy(kSystem) != 0, searched);
    // Pages that do not move on would otherwise be requested without end; the limit stops the
    // search.
    EXPECT_LE(PlatformAccountQueriesBy(kSystem), kAccountPageLimit);
    EXPECT_EQ(PlatformNetBuffersOutstanding(), 0u);
    RarivaRegistryUnloadHive(kUser, FALSE);
  }
}

TEST_F(JobAccounting, IdIsBoundedWhateverTheValueHolds) {
  RarivaSpoolerRefuseAccess(PRINTER_ACCESS_ADMINISTER);
  AsUser();
  struct Case {
    std::vector<BYTE> value;
    DWORD type;
    const char16_t* id;
  };
  // 21 units fill the 42-byte read exactly, so the last one gives way to a terminator. By
  // contrast, 25 units with a terminator need 52 bytes, and the id stays untouched.
  const std::u16string twenty_one(21, u'x');
  const Case kCases[] = {
      {Bytes(twenty_one, false), REG_BINARY, u"xxxxxxxxxxxxxxxxxxxx"},     // 42 bytes, no terminator: 20 kept
      {Bytes(std::u16string(25, u'y'), true), REG_SZ, kBefore},            // does not fit the 42-byte read
      {Bytes(u"abc", false), REG_BINARY, u"abc"},
      {{1, 0, 0, 0}, REG_DWORD, u"\x0001"},
      {{}, REG_SZ, u""},
  };
  for (const Case& c : kCases) {
    RarivaRegistryReset();
    SetUserKey(kUser, c.value, c.type);
    DevmodePrivate pv{};
    std::memcpy(pv.pv_JobText1, kBefore, sizeof kBefore);
    // Units after the 7 of Before and its terminator become 0x5555, so a missing terminator cannot
    // be hidden by zeros already there.
    std::memset(&pv.pv_JobText1[7], 0x55, sizeof pv.pv_JobText1 - 7 * sizeof(WCHAR));
    ASSERT_EQ(ReadJobAccountingUserId(printer_, nullptr, &pv), 1);
    EXPECT_EQ(std::u16string(pv.pv_JobText1, BoundedWideLength(pv.pv_JobText1, 21)), c.id);
    // Any value that was read leaves unit 20 zero, even one as short as abc; only the oversized
    // value leaves the filler in place.
    EXPECT_EQ(pv.pv_JobText1[20] == 0 || std::u16string(c.id) == kBefore, true);
  }
  EXPECT_EQ(ReadJobAccountingUserId(printer_, nullptr, nullptr), 0);
}

TEST_F(JobAccounting, AccountingKeyOfThePrinterName) {
  EXPECT_EQ(CanOpenPrinterWithFullAccess(printer_), true);
  WCHAR* key = BuildAccountingKey(printer_);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(std::u16string(key), kKey);
  GlobalFree(key);
  struct Case {
    const char16_t* printer;
    const char16_t* ds_name;  // "printerName" under "DsSpooler", null for none
    const char16_t* key;      // after the fixed part; null for no key
  };
  // With the CSR| prefix, a backslash after the server and a stored printerName, the prefix is
  // dropped and the share name replaced: \\CSR|srv\x becomes \\srv\Office. An empty server still
  // counts, leaving three backslashes in a row. Another prefix such as CSX| keeps the name as it
  // is, although Office is stored for it too.
  const Case kCases[] = {
      {u"\\\\CSR|srv\\x", u"Office", u"\\\\srv\\Office\\"},
      {u"\\\\CSR|srv\\x", nullptr, u"\\\\CSR|srv\\x\\"},  // the probe does not answer 234: the name stays
      {u"\\\\CSR|srv", u"Office", nullptr},                // no backslash after the server
      {u"\\\\CSR|\\y", u"Office", u"\\\\\\Office\\"},
      {u"\\\\CSX|srv\\x", u"Office", u"\\\\CSX|srv\\x\\"},
  };
  for (const Case& c : kCases) {
    InstallPrinter(c.printer, u"USB002", nullptr);
    HANDLE p = nullptr;
    ASSERT_TRUE(OpenPrinterW(c.printer, &p, &admin_)) << WideToUtf8(c.printer);
    if (c.ds_name != nullptr) {
      const auto b = Bytes(c.ds_name, true);
      ASSERT_EQ(SetPrinterDataExW(p, u"DsSpooler", u"printerName", REG_SZ, b.data(), static_cast<DWORD>(b.size())),
                ERROR_SUCCESS);
    }
    WCHAR* k = BuildAccountingKey(p);
    if (c.key == nullptr) {
      EXPECT_EQ(k, nullptr);
    } else {
      ASSERT_NE(k, nullptr);
      EXPECT_EQ(std::u16string(k), std::u16string(u"Software\\Mirel\\Dozor\\PrinterDriver\\Accounting\\") + c.key);
      GlobalFree(k);
    }
    ClosePrinter(p);
  }
  EXPECT_EQ(BuildAccountingKey(reinterpret_cast<HANDLE>(0x1234)), nullptr);
  RarivaSpoolerRefuseAccess(PRINTER_ACCESS_ADMINISTER);
  EXPECT_EQ(CanOpenPrinterWithFullAccess(printer_), false);
}

TEST_F(JobAccounting, FileUrlsAndReplacement) {
  struct Case {
    const char16_t* text;
    const char16_t* path;  // null for none
  };
  const Case kCases[] = {
      {u"file:///C:/My%20Files/a.icm", u"C:\\My Files\\a.icm"},
      {u"C:/x/y", u"C:\\x\\y"},
      {u"File:///C:/a", u"File:\\\\\\C:\\a"},
      {u"", nullptr},
      {u"file:///", nullptr},
      {u"C:", u"C:"},
      {u"a%20%20b", u"a  b"},
      {u"%2", u"%2"},
  };
  for (const Case& c : kCases) {
    WCHAR* p = FileUrlToPath(c.text);
    if (c.path == nullptr) {
      EXPECT_EQ(p, nullptr) << WideToUtf8(c.text);
    } else {
      ASSERT_NE(p, nullptr) << WideToUtf8(c.text);
      EXPECT_EQ(std::u16string(p), c.path);
      GlobalFree(p);
    }
  }
  const std::u16string long_text(300, u'q');
  WCHAR* p = FileUrlToPath(long_text.c_str());
  ASSERT_NE(p, nullptr);
  // Of the 300 units 260 are kept, and the cut is not reported.
  EXPECT_EQ(std::u16string(p), std::u16string(260, u'q'));
  GlobalFree(p);

  struct Replace {
    const char16_t* text;
    uint32_t length;
    const char16_t* find;
    const char16_t* with;
    const char16_t* out;
  };
  // Matches are taken from left to right without overlap, so aaaa gives two and aaa gives one with
  // an a left over. In %20%20 cut to 4 units the second match is incomplete and only its %
  // remains. A text without a match comes back as a copy, but a search string longer than the
  // length, or an empty search or replacement, gives null.
  const Replace kReplace[] = {
      {u"ab%20", 4, u"%20", u" ", u"ab%2"},  // an occurrence ending past the length is not one
      {u"a%20b", 5, u"%20", u" ", u"a b"},
      {u"%20%20", 4, u"%20", u" ", u" %"},
      {u"aaaa", 4, u"aa", u"b", u"bb"},
      {u"aaa", 3, u"aa", u"xyz", u"xyza"},
      {u"abc", 10, u"b", u"BB", u"aBBc"},  // a length past the text's end stops at the end
      {u"abc", 2, u"abc", u"x", nullptr},
      {u"abc", 3, u"", u"x", nullptr},
      {u"abc", 3, u"b", u"", nullptr},
  };
  for (const Replace& r : kReplace) {
    WCHAR* out = ReplaceAll(r.text, r.length, r.find, r.with);
    if (r.out == nullptr) {
      EXPECT_EQ(out, nullptr);
    } else {
      ASSERT_NE(out, nullptr);
      EXPECT_EQ(std::u16string(out), r.out) << WideToUtf8(r.text);
      GlobalFree(out);
    }
  }
  EXPECT_EQ(ReplaceAll(nullptr, 3, u"a", u"b"), nullptr);
}
