/*
 * Checks the printer settings helpers against a spooler whose printers, identities and failures
 * the tests control through InstallPrinter and the RarivaSpooler calls. Most tests store a value
 * or install a printer, call one helper, then compare the result, the out parameters and the state
 * left behind. Values are reached either by key and name or by a numeric id that the capability
 * database turns into a name. The later tests follow handles: where a printer is, which user
 * opened it, and which identity the thread has afterwards.
 */
#include "driver/settings/spooler_utils.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/driver/settings/settings_fixture.h"

namespace {

class SpoolerUtils : public SettingsFixture {
 protected:
  // ASSERT_EQ returns only from this helper, so after a failed write the calling test carries on
  // and its later reads fail too.
  void Set(const char16_t* key, const char16_t* name, DWORD type, const void* data, DWORD size) {
    ASSERT_EQ(SetPrinterDataExW(printer_, key, name, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
  }
  std::u16string Identity() {
    WCHAR buf[64] = {};
    RarivaSpoolerThreadIdentity(buf, 64);
    return buf;
  }
  // EXPECT_TRUE is used because a fatal assertion cannot return from a function with a non-void
  // result. The access pointer may be null when only the user matters.
  std::u16string Opener(HANDLE h, DWORD* access) {
    WCHAR buf[64] = {};
    EXPECT_TRUE(RarivaSpoolerHandleInfo(h, access, buf, 64));
    return buf;
  }
};

}  // namespace

TEST_F(SpoolerUtils, ReadsValuesIntoNewBlocks) {
  const char16_t text[] = u"hello";
  Set(kPrinterDriverDataKey, u"Text", REG_SZ, text, sizeof text);
  uint32_t type = 0, size = 0;
  void* any = GetPrinterDataExAlloc(printer_, kPrinterDriverDataKey, u"Text", &type, &size);
  ASSERT_NE(any, nullptr);
  EXPECT_EQ(type, REG_SZ);
  // The size is in bytes and includes the terminator: "hello" is 6 units of 2 bytes, so 12.
  EXPECT_EQ(size, sizeof text);
  EXPECT_EQ(std::u16string(static_cast<const char16_t*>(any)), u"hello");
  // The returned block belongs to the caller, who releases it with GlobalFree.
  GlobalFree(any);
  // The same value that was just read is refused here because it is REG_SZ and not REG_BINARY.
  EXPECT_EQ(GetPrinterBinaryDataAlloc(printer_, kPrinterDriverDataKey, u"Text", &size), nullptr);
  EXPECT_EQ(GetPrinterDataExAlloc(printer_, kPrinterDriverDataKey, u"Absent", &type, &size), nullptr);
  // The value exists, so the null result comes from the missing type pointer alone.
  EXPECT_EQ(GetPrinterDataExAlloc(printer_, kPrinterDriverDataKey, u"Text", nullptr, &size), nullptr);

  // By value id: the database names the value.
  const uint8_t blob[] = {9, 8, 7};
  Set(kPrinterDriverDataKey, u"ZorDevmodeDefault", REG_BINARY, blob, sizeof blob);
  void* bin = GetPrinterBinaryDataById(printer_, nullptr, kPrinterDriverDataKey, 408, &size);
  ASSERT_NE(bin, nullptr);
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(std::memcmp(bin, blob, 3), 0);
  GlobalFree(bin);
  void* typed = GetPrinterDataById(printer_, nullptr, kPrinterDriverDataKey, 408, &type, &size);
  ASSERT_NE(typed, nullptr);
  EXPECT_EQ(type, REG_BINARY);
  GlobalFree(typed);
  EXPECT_EQ(GetPrinterBinaryDataById(printer_, nullptr, kPrinterDriverDataKey, 999, &size), nullptr);
}

TEST_F(SpoolerUtils, DeletesById) {
  const uint8_t blob[] = {1};
  Set(kPrinterDriverDataKey, u"ZorDevmodeSaved", REG_BINARY, blob, 1);
  // Three outcomes are kept apart: the value is removed, then id 409 still has a name but no
  // stored value, and id 999 cannot be resolved to a name at all.
  EXPECT_EQ(DeletePrinterDataById(printer_, nullptr, kPrinterDriverDataKey, 409), ERROR_SUCCESS);
  EXPECT_EQ(DeletePrinterDataById(printer_, nullptr, kPrinterDriverDataKey, 409), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(DeletePrinterDataById(printer_, nullptr, kPrinterDriverDataKey, 999), ERROR_INVALID_PARAMETER);
}

TEST_F(SpoolerUtils, DwordValuesMustBeExactlyOneDword) {
  const uint32_t four = 4;
  const uint64_t eight = 8;
  Set(kPrinterDriverDataKey, u"Four", REG_DWORD, &four, 4);
  // This value has the right type but 8 bytes, and the next one has 4 bytes but the wrong type, so
  // type and size are each tested alone.
  Set(kPrinterDriverDataKey, u"Eight", REG_DWORD, &eight, 8);
  Set(kPrinterDriverDataKey, u"Binary", REG_BINARY, &four, 4);
  Set(u"PrinterDriverData\\Sub", u"Four", REG_DWORD, &four, 4);
  uint32_t v = 0;
  EXPECT_EQ(GetPrinterDataDword(printer_, u"Four", &v), 1);
  EXPECT_EQ(v, 4u);
  EXPECT_EQ(GetPrinterDataDword(printer_, u"Eight", &v), 0);
  EXPECT_EQ(GetPrinterDataDword(printer_, u"Binary", &v), 0);
  EXPECT_EQ(GetPrinterDataExDword(printer_, u"PrinterDriverData\\Sub", u"Four", &v), 1);
  // Eight was stored only in the parent key, so this shows that a subkey lookup does not fall back
  // to the parent.
  EXPECT_EQ(GetPrinterDataExDword(printer_, u"PrinterDriverData\\Sub", u"Eight", &v), 0);
  EXPECT_EQ(IsPrinterDataMissing(printer_, nullptr, u"Four"), 0);
  EXPECT_EQ(IsPrinterDataMissing(printer_, nullptr, u"Nothing"), 1);
  EXPECT_EQ(IsPrinterDataMissing(printer_, u"PrinterDriverData\\Sub", u"Four"), 0);
}

TEST_F(SpoolerUtils, DwordById) {
  CapabilityDatabase* db = OpenCapabilityDatabase(printer_);
  ASSERT_NE(db, nullptr);
  // Neither start value is a result expected from the first call, so an untouched value and a
  // written flag can both be recognised.
  uint32_t value = 77, missing = 9;
  // Absent with a missing flag: success, flag set, value untouched; without it: failure.
  EXPECT_EQ(GetPrinterDataDwordById(printer_, db, nullptr, 167, &value, &missing), 1);
  EXPECT_EQ(missing, 1u);
  EXPECT_EQ(value, 77u);
  EXPECT_EQ(GetPrinterDataDwordById(printer_, db, nullptr, 167, &value, nullptr), 0);
  const uint32_t one = 1;
  ASSERT_EQ(SetPrinterDataW(printer_, u"ZorAccountingShared", REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4),
            ERROR_SUCCESS);
  EXPECT_EQ(GetPrinterDataDwordById(printer_, db, nullptr, 167, &value, &missing), 1);
  EXPECT_EQ(value, 1u);
  EXPECT_EQ(missing, 0u);
  // An id the database does not know is a failure even with a missing flag, unlike a known id
  // whose value is absent.
  EXPECT_EQ(GetPrinterDataDwordById(printer_, db, nullptr, 12345, &value, &missing), 0);
  CloseCapabilityDatabase(db);

  // With a subkey named by items 77 and 78, the value is read there.
  UseAlteredModel({{"root 77", "root 77 w0=23 : u32 0x10005"}, {"root 78", "root 78 w2=5 : wstr Feed"}});
  db = OpenCapabilityDatabase(printer_);
  ASSERT_NE(db, nullptr);
  WCHAR* key = BuildPrinterDataKeyById(printer_, 5, db);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(std::u16string(key), u"PrinterDriverData\\Feed");
  GlobalFree(key);
  const uint32_t three = 3;
  Set(u"PrinterDriverData\\Feed", u"ZorLongEdgeFlip", REG_DWORD, &three, 4);
  EXPECT_EQ(GetPrinterDataDwordById(printer_, db, nullptr, 23, &value, &missing), 1);
  EXPECT_EQ(value, 3u);
  // No subkey name was supplied for 6, and the result is null rather than the bare parent key.
  EXPECT_EQ(BuildPrinterDataKeyById(printer_, 6, db), nullptr);
  CloseCapabilityDatabase(db);
}

TEST_F(SpoolerUtils, WhereThePrinterIs) {
  struct Case {
    const char16_t* port;
    const char16_t* server;
    int local, shared, wsd;
  };
  // A printer with a server is not local, whatever its port. A port starting with two backslashes
  // counts as a shared connection, and the WSD- prefix needs something after it.
  const Case cases[] = {
      {u"USB001", nullptr, 1, 0, 0},
      {u"\\\\server\\share", nullptr, 1, 1, 0},
      {u"WSD-0f3a", nullptr, 1, 0, 1},
      {u"WSD-", nullptr, 1, 0, 0},
      {u"USB001", u"\\\\printhost", 0, 0, 0},
  };
  for (const Case& c : cases) {
    // Each pass reuses the name Probe, so the open below must see the port and server of the
    // current row.
    InstallPrinter(u"Probe", c.port, c.server);
    HANDLE h = nullptr;
    ASSERT_TRUE(OpenPrinterW(u"Probe", &h, nullptr));
    EXPECT_EQ(IsLocalPrinter(h), c.local);
    WCHAR port[kPortNameChars] = {};
    EXPECT_EQ(GetSharedConnectionPort(h, port), c.shared);
    if (c.shared) {
      EXPECT_EQ(std::u16string(port), c.port);
    }
    EXPECT_EQ(IsLocalPrinterOnSharedPort(h), c.local && c.shared);
    EXPECT_EQ(IsWsdPort(h), c.wsd);
    ClosePrinter(h);
  }
  EXPECT_EQ(IsLocalPrinter(nullptr), 0);
  EXPECT_EQ(IsSplwow64Process(), 0);
}

TEST(PrintHost, FileNameIsComparedExactly) {
  struct Case {
    const char16_t* path;
    int host;
  };
  // Only the part after the last backslash is compared, with case: C:\splwow64.exe\a.exe is judged
  // by a.exe and gives 0.
  const Case cases[] = {
      {u"C:\\Windows\\splwow64.exe", 1}, {u"splwow64.exe", 1},          {u"C:\\Windows\\SPLWOW64.EXE", 0},
      {u"C:\\Windows\\splwow64.exe.bak", 0}, {u"C:\\x\\splwow64", 0}, {u"C:\\splwow64.exe\\a.exe", 0},
      {u"", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(IsSplwow64FileName(c.path), c.host) << WideToUtf8(c.path);
  EXPECT_EQ(IsSplwow64FileName(nullptr), 0);
}

TEST_F(SpoolerUtils, PortNameIsCutToItsBuffer) {
  // The port is 9 + 400 = 409 characters long. The call still succeeds, keeping 259 of them plus a
  // terminator.
  const std::u16string port = u"\\\\server\\" + std::u16string(400, u's');
  InstallPrinter(u"Long Port", port.c_str(), nullptr);
  HANDLE h = nullptr;
  ASSERT_TRUE(OpenPrinterW(u"Long Port", &h, nullptr));
  // The extra element is a guard: filled with 0xEE bytes it reads 0xEEEE, and a write past
  // kPortNameChars would change it.
  WCHAR buffer[kPortNameChars + 1];
  std::memset(buffer, 0xEE, sizeof buffer);
  EXPECT_EQ(GetSharedConnectionPort(h, buffer), 1);
  EXPECT_EQ(std::u16string(buffer).size(), 259u);
  EXPECT_EQ(buffer[kPortNameChars], 0xEEEE);
  ClosePrinter(h);
}

TEST_F(SpoolerUtils, SecondHandleStaysWithThePrintingUser) {
  RarivaSpoolerSetProcessIdentity(u"alice");
  PRINTER_DEFAULTSW admin{nullptr, nullptr, PRINTER_ACCESS_ADMINISTER | PRINTER_ACCESS_USE};
  HANDLE h = OpenPrinterAsSpooler(printer_, &admin);
  ASSERT_NE(h, nullptr);
  DWORD access = 0;
  EXPECT_EQ(Opener(h, &access), u"alice");
  // Administer access was requested too, but the handle ends up with use access only.
  EXPECT_EQ(access, PRINTER_ACCESS_USE);
  EXPECT_EQ(Identity(), u"alice");
  ClosePrinterHandle(h);
  // Where users may not administer the printer, the open still works.
  RarivaSpoolerRefuseAccess(PRINTER_ACCESS_ADMINISTER);
  h = OpenPrinterAsSpooler(printer_, &admin);
  ASSERT_NE(h, nullptr);
  ClosePrinterHandle(h);
}

TEST_F(SpoolerUtils, SharedConnectionIsOpenedThroughThePort) {
  // A local printer whose port connects to a shared printer of this stand-in.
  InstallPrinter(u"Remote", u"USB001", u"\\\\host");
  RarivaPrinterSetup share{};
  share.printer_name = u"Shared Queue";
  share.share_name = u"\\\\host\\queue";
  share.port_name = u"USB001";
  ASSERT_TRUE(RarivaSpoolerAddPrinter(&share));
  // The port equals the share name registered above, which is what links the two printers.
  InstallPrinter(u"Connected", u"\\\\host\\queue", nullptr);
  HANDLE c = nullptr;
  ASSERT_TRUE(OpenPrinterW(u"Connected", &c, nullptr));
  HANDLE h = OpenPortPrinter(c, nullptr);
  ASSERT_NE(h, nullptr);
  BYTE info[512];
  DWORD needed = 0;
  ASSERT_TRUE(GetPrinterW(h, 4, info, sizeof info, &needed));
  // The name pointer refers to memory inside info, so it is read while that buffer is still in
  // scope.
  EXPECT_EQ(std::u16string(reinterpret_cast<PRINTER_INFO_4W*>(info)->pPrinterName), u"Shared Queue");
  ClosePrinter(h);
  EXPECT_EQ(OpenPortPrinter(printer_, nullptr), nullptr);  // USB port: no connection
  ClosePrinter(c);
}

TEST_F(SpoolerUtils, OpenAsUserRestoresTheThreadOrFails) {
  HANDLE token = RarivaSpoolerCreateToken(u"bob");
  HANDLE h = OpenPrinterAsUser(printer_, nullptr, token);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(Opener(h, nullptr), u"bob");
  // The handle keeps bob as its opener while the thread is already back to its earlier identity.
  EXPECT_EQ(Identity(), u"PrintUser");
  ClosePrinter(h);

  // When the identity cannot be given back, no handle is kept and the call fails.
  const DWORD open_before = RarivaSpoolerOpenHandles();
  RarivaSpoolerFailRevert(TRUE);
  EXPECT_EQ(OpenPrinterAsUser(printer_, nullptr, token), nullptr);
  EXPECT_EQ(RarivaSpoolerOpenHandles(), open_before);
  RarivaSpoolerFailRevert(FALSE);
  // Removes any impersonation the failed revert left on the thread before the token is released.
  ASSERT_TRUE(SetThreadToken(nullptr, nullptr));
  RarivaSpoolerReleaseToken(token);
}

TEST_F(SpoolerUtils, ItemDataDropsTheCount) {
  void* list = QueryCapabilityItemData(printer_, nullptr, 4114, nullptr);
  ASSERT_NE(list, nullptr);
  uint32_t first = 0;
  std::memcpy(&first, list, 4);
  // The block starts with the first list element, 7, and not with the number of elements.
  EXPECT_EQ(first, 7u);
  GlobalFree(list);
}
