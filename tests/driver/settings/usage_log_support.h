// Shared pieces of the usage-log tests: a context built by hand over the fixture's printer,
// the counter file's host path and its words.
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "driver/settings/devmode.h"
#include "driver/settings/usage_log.h"
#include "driver/settings/work_folders.h"
#include "platform/win_path.h"
#include "tests/driver/settings/settings_fixture.h"
#include "tests/support/spawn_self.h"

inline int IgnoreRecord(const WCHAR*, int, const WCHAR*) { return 1; }

struct HandContext {
  PrivateSettings settings{};
  UsageLogContext context{};

  void Open(HANDLE printer, HMODULE model, const std::u16string& data_file) {
    context.ul_Printer = printer;
    context.ul_SettingsCount = kPrivateSettingsWords;
    context.ul_Settings = &settings;
    context.ul_DataFileLibrary = model;
    context.ul_DataFilePath = data_file.c_str();
    context.ul_WriteAppInfo = IgnoreRecord;
    context.ul_BlockSize = kUsageBlockBytes;
    context.ul_Block = static_cast<uint32_t*>(GlobalAlloc(GPTR, kUsageBlockBytes));
    context.ul_Kind = kUsageKindCurrent;
    context.ul_Weekday = kUsageWeekdayUnknown;
  }
  ~HandContext() {
    if (context.ul_Block != nullptr) GlobalFree(context.ul_Block);
  }
  uint32_t& operator[](uint32_t word) { return settings.ps_Words[word]; }
};

// The counters of a block that are not 0, by name.
inline std::map<std::string, uint32_t> NonZeroCounters(const uint32_t* block) {
  std::map<std::string, uint32_t> out;
  for (uint32_t w = kUsageFirstCounter; w < kUsageWords; ++w) {
    if (block[w] != 0) out[std::string(UsageCounterName(w))] = block[w];
  }
  return out;
}

inline std::string DrvlogHostFolder() {
  WCHAR folder[kWorkPathChars] = {};
  if (BuildWorkFolderPathEx(kTestDriver, folder, sizeof folder, 3, 0) != kWorkFolderOk) return {};
  return WinPathToHost(std::u16string(folder) + u"\\Drvlog");
}

inline std::string ReadHostFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void WriteHostFile(const std::string& path, const void* data, size_t size) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(static_cast<const char*>(data), size);
}

inline std::vector<uint32_t> ReadCounterWords(const std::string& path) {
  const std::string bytes = ReadHostFile(path);
  std::vector<uint32_t> words(bytes.size() / 4);
  std::memcpy(words.data(), bytes.data(), words.size() * 4);
  return words;
}

inline uint32_t DateWord(uint32_t year, uint32_t month, uint32_t day) { return year << 16 | month << 8 | day; }

inline void SetClock(WORD year, WORD month, WORD day, LONG offset_minutes = 0) {
  SYSTEMTIME t{};
  t.wYear = year;
  t.wMonth = month;
  t.wDay = day;
  t.wHour = 12;
  PlatformSetClock(&t, offset_minutes);
}

// A settings fixture that a child process can move into its parent's stand-in root.
class UsageLogFixture : public SettingsFixture {
 protected:
  // The spooler keeps its printers under the root: the printer is installed there again.
  void MoveToRoot(const char* root) {
    ClosePrinter(printer_);
    printer_ = nullptr;
    PlatformSetRoot(root);
    RarivaSpoolerReset();
    InstallPrinter(kTestPrinter, u"USB001", nullptr);
    ASSERT_TRUE(OpenPrinterW(kTestPrinter, &printer_, &admin_));
  }
  // Back to the fixture's own root, which TearDown removes.
  void MoveBack() {
    ClosePrinter(printer_);
    printer_ = nullptr;
    PlatformSetRoot(root_.c_str());
  }
};
