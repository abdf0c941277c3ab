// The driver package's usage-log writer, stood in: it keeps what it is given where tests
// can read it back.
#include "companions/usagelog/usagelog_writer.h"

#include <atomic>
#include <mutex>
#include <string>

#include "platform/wide_string.h"
#include "platform/win_base.h"
#include "platform/win_file.h"

namespace {

std::atomic<int> g_result{1};
std::mutex g_append;  // one record a line, even from concurrent jobs of this process

}  // namespace

RARIVA_EXPORT void ZorulSetResult(int result) { g_result = result; }

RARIVA_EXPORT int WriteAppInfoW(const WCHAR* log_name, int reserved, const WCHAR* xml) {
  (void)reserved;
  if (log_name == nullptr || xml == nullptr) return 0;
  const std::string line = WideToUtf8(log_name) + "\t" + WideToUtf8(xml) + "\n";
  const std::lock_guard<std::mutex> lock(g_append);
  HANDLE file = CreateFileW(kUsageWriterRecords, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 0;
  DWORD written = 0;
  const bool ok = SetFilePointer(file, 0, nullptr, FILE_END) != INVALID_SET_FILE_POINTER &&
                  WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  CloseHandle(file);
  return ok ? g_result.load() : 0;
}
