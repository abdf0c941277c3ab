/*
 * Walks one registry key through its life: create, store typed values, reopen by other spellings,
 * query, delete and close. The fixture empties the registry around the test, as its content would
 * otherwise outlast it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/registry/win_reg.h"
#include "platform/win_base.h"

namespace {

class Registry : public ::testing::Test {
 protected:
  void SetUp() override { RarivaRegistryReset(); }
  void TearDown() override { RarivaRegistryReset(); }
};

}  // namespace

TEST_F(Registry, KeysAndTypedValues) {
  HKEY key = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Mirel\\VQ", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
  DWORD disposition = 0;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Mirel\\VQ", 0, nullptr, 0, KEY_WRITE, nullptr, &key,
                            &disposition),
            ERROR_SUCCESS);
  // A disposition of 1 reports that the key was created and not merely opened.
  EXPECT_EQ(disposition, 1u);
  const char16_t text[] = u"C:\\Profiles";
  const uint32_t word = 7;
  const BYTE blob[] = {1, 2, 3};
  // Sizes are in bytes and include the terminator: 12 characters of two bytes make 24.
  ASSERT_EQ(RegSetValueExW(key, u"ProfilePath", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof text),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(key, u"Word", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&word), 4), ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(key, u"Blob", 0, REG_BINARY, blob, 3), ERROR_SUCCESS);
  RegCloseKey(key);

  // Parents exist too; paths compare without case.
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"software\\MIREL", 0, KEY_READ, &key), ERROR_SUCCESS);
  HKEY child = nullptr;
  ASSERT_EQ(RegOpenKeyExW(key, u"vq", 0, KEY_READ, &child), ERROR_SUCCESS);
  // The child key stays usable after the parent it was opened from is closed.
  RegCloseKey(key);

  DWORD type = 0, size = 0;
  // Without a data buffer the call reports type and size only, which is how a caller learns how
  // much to allocate.
  ASSERT_EQ(RegQueryValueExW(child, u"profilepath", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(size, sizeof text);
  char16_t small[4];
  size = sizeof small;
  // The 8 bytes offered are too few for 24. The call fails but still writes the needed size.
  EXPECT_EQ(RegQueryValueExW(child, u"ProfilePath", nullptr, &type, reinterpret_cast<BYTE*>(small), &size),
            ERROR_MORE_DATA);
  EXPECT_EQ(size, sizeof text);
  uint32_t back = 0;
  // Set again before the call, because size is both the buffer size going in and the value size
  // coming out.
  size = 4;
  ASSERT_EQ(RegQueryValueExW(child, u"Word", nullptr, &type, reinterpret_cast<BYTE*>(&back), &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_DWORD);
  EXPECT_EQ(back, 7u);
  EXPECT_EQ(RegQueryValueExW(child, u"Absent", nullptr, &type, nullptr, &size), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteValueW(child, u"Blob"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValueW(child, u"Blob"), ERROR_FILE_NOT_FOUND);
  RegCloseKey(child);
  // A closed key is refused.
  EXPECT_EQ(RegCloseKey(child), ERROR_INVALID_HANDLE);

  // The two roots are separate trees.
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"SOFTWARE\\Mirel\\VQ", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
  RarivaRegistryReset();
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Mirel\\VQ", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
}
