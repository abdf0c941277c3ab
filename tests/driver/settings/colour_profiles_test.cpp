/*
 * Checks how a colour profile's path is put together and which profiles are listed. An entry of
 * item 4223 leads to a file name from item 4224, then to a folder, and finally to a test for the
 * file on disk. The registry, the profile folders and the altered model are shared by successive
 * cases, so each listing case resets them before it asks.
 */
#include "driver/settings/colour_profiles.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "driver/settings/default_settings.h"
#include "platform/registry/win_reg.h"
#include "tests/driver/settings/settings_fixture.h"

namespace {

constexpr char16_t kColorFolder[] = u"C:\\Windows\\System32\\spool\\drivers\\color";  // 39 characters

class ColourProfiles : public SettingsFixture {
 protected:
  // Creates the key if it is missing. The size is in bytes and includes the terminator: the 11
  // characters of C:\Profiles take (11 + 1) * 2 = 24.
  void SetProfilePath(const std::u16string& folder) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Mirel\\VQ", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key, u"ProfilePath", 0, REG_SZ, reinterpret_cast<const BYTE*>(folder.c_str()),
                             static_cast<DWORD>((folder.size() + 1) * 2)),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }
  static void Touch(const std::u16string& win) {
    const std::string host = WinPathToHost(win);
    // Opening a stream does not create missing folders, so the parent has to exist first.
    MakeHostDirectories(host.substr(0, host.rfind('/')));
    std::ofstream(host) << "profile";
  }
  std::vector<uint32_t> Ids(bool check) {
    PrivateSettings s = DefaultSettingsTable();
    // Starts at 99 so that the zero expected with a null list shows the call wrote it.
    uint32_t count = 99;
    ColorProfileEntry* list = ListColorProfiles(printer_, nullptr, &s, check, &count);
    std::vector<uint32_t> ids;
    for (uint32_t i = 0; list != nullptr && i < count; ++i) ids.push_back(list[i].cp_Id);
    // The caller owns the list. A null list ends up as an empty vector.
    if (list != nullptr) GlobalFree(list);
    if (list == nullptr) {
      EXPECT_EQ(count, 0u);
    }
    return ids;
  }
};

}  // namespace

TEST_F(ColourProfiles, PathsFitWithTheirSeparatorOrAreRefused) {
  SetProfilePath(u"C:\\Profiles");
  struct Case {
    std::u16string name;
    // Folder kind 1 is the system colour folder and 2 the registry's ProfilePath. Name kind 1 is
    // appended to that folder, while 2 is taken as a full path. Kind 3 is refused for either.
    uint32_t folder_kind, name_kind;
    std::u16string path;  // empty: refused
  };
  // Four characters are left for ".icm", which makes the full names 220 and 221 long, just within
  // and just over the limit of 260 for the whole path.
  const std::u16string n220(220 - 4, u'p'), n221(221 - 4, u'p');
  const Case kCases[] = {
      {u"a.icm", 1, 1, std::u16string(kColorFolder) + u"\\a.icm"},
      {n220 + u".icm", 1, 1, std::u16string(kColorFolder) + u"\\" + n220 + u".icm"},  // 39 + 1 + 220 = 260
      {n221 + u".icm", 1, 1, u""},                                                    // 261
      {u"a.icm", 2, 1, u"C:\\Profiles\\a.icm"},
      {u"D:\\p\\x.icm", 1, 2, u"D:\\p\\x.icm"},
      {std::u16string(260, u'q'), 1, 2, std::u16string(260, u'q')},
      {std::u16string(261, u'q'), 1, 2, u""},  // would name another file when cut
      {u"a.icm", 3, 1, u""},
      {u"a.icm", 1, 3, u""},
      {u"", 1, 1, u""},
  };
  for (const Case& c : kCases) {
    WCHAR* p = BuildColorProfilePath(printer_, nullptr, c.name.c_str(), c.folder_kind, c.name_kind);
    if (c.path.empty()) {
      EXPECT_EQ(p, nullptr) << c.name.size();
    } else {
      ASSERT_NE(p, nullptr) << c.name.size();
      EXPECT_EQ(std::u16string(p), c.path);
      // The returned path belongs to the caller.
      GlobalFree(p);
    }
  }
  // A folder of 20 characters and a name of 250: 271 characters are refused.
  SetProfilePath(u"C:\\" + std::u16string(17, u'f'));
  // 20 + 1 + 250 = 271, so the limit holds for the registry folder too.
  EXPECT_EQ(BuildColorProfilePath(printer_, nullptr, std::u16string(250, u'n').c_str(), 2, 1), nullptr);
  // With ProfilePath gone, folder kind 2 has no folder, and even a short name is refused.
  RarivaRegistryReset();
  EXPECT_EQ(BuildColorProfilePath(printer_, nullptr, u"a.icm", 2, 1), nullptr);
}

TEST_F(ColourProfiles, OnlyProfilesWhoseFilesExist) {
  const std::pair<std::string, std::string> names[] = {
      {"drv 4224", "drv 4224 w145=5 : wstr five.icm\ndrv 4224 w145=6 : wstr six.icm\ndrv 4224 w145=7 : wstr ..\\x.icm"}};
  struct Case {
    const char* list;
    bool five, six, registry;
    // Checked lists keep only profiles whose file is found; unchecked ones keep every entry. Id 0
    // stays in both without any file.
    std::vector<uint32_t> checked, unchecked;
  };
  const Case kCases[] = {
      {"drv 4223 : u32 0 0 1 | 5 0 1 | 6 0 2", false, false, true, {0}, {0, 5, 6}},
      {"drv 4223 : u32 0 0 1 | 5 0 1 | 6 0 2", true, false, true, {0, 5}, {0, 5, 6}},
      {"drv 4223 : u32 0 0 1 | 5 0 1 | 6 0 2", true, true, true, {0, 5, 6}, {0, 5, 6}},
      {"drv 4223 : u32 0 0 1 | 5 0 1 | 6 0 2", true, true, false, {0, 5}, {0, 5, 6}},  // no "ProfilePath"
      {"drv 4223 : u32 5 0 1 | 6 0 2", false, false, true, {}, {5, 6}},
      {"drv 4223 : u32 8 0 1", true, true, true, {}, {8}},  // no name for 8
      {"", true, true, true, {}, {}},
  };
  for (const Case& c : kCases) {
    RarivaRegistryReset();
    // Files touched by an earlier case would otherwise still be found, and the cases that expect
    // them missing would fail.
    std::filesystem::remove_all(root_ + "/Windows/System32/spool/drivers/color");
    std::filesystem::remove_all(root_ + "/Profiles");
    // Stored with a trailing separator here and without one in the path test; both forms must lead
    // to the right file.
    if (c.registry) SetProfilePath(u"C:\\Profiles\\");
    if (c.five) Touch(std::u16string(kColorFolder) + u"\\five.icm");
    // Entry 6 has 2 as its third word, so its file is looked for in the ProfilePath folder.
    // Without that registry value it drops out of the checked list although the file exists.
    if (c.six) Touch(u"C:\\Profiles\\six.icm");
    UseAlteredModel({{"drv 4223", c.list}, names[0]});
    EXPECT_EQ(Ids(true), c.checked) << c.list;
    EXPECT_EQ(Ids(false), c.unchecked) << c.list;
  }
  // Slot 1 of item 4105 not available: no list at all.
  UseAlteredModel({{"drv 4223", "drv 4223 : u32 0 0 1"},
                   {"drv 4105", "drv 4105 : u32 1 0xFFFFFFFF 1 1 1 1 1 0xFFFFFFFF 1 1 1 1 1 0xFFFFFFFF 0xFFFFFFFF"}});
  // Slot 1, counted from 0, holds 0xFFFFFFFF. That suppresses even entry 0 in an unchecked list.
  EXPECT_EQ(Ids(false), std::vector<uint32_t>{});
}
