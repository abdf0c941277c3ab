#include "platform/win_color.h"

#include <cstring>

#include "platform/win_base.h"
#include "platform/win_path.h"

RARIVA_EXPORT BOOL GetColorDirectoryW(LPCWSTR server, LPWSTR buffer, DWORD* size) {
  static constexpr char16_t kColorDirectory[] = u"C:\\Windows\\System32\\spool\\drivers\\color";
  if (server != nullptr || size == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (buffer == nullptr || *size < sizeof kColorDirectory) {
    *size = sizeof kColorDirectory;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  MakeHostDirectories(WinPathToHost(kColorDirectory));
  std::memcpy(buffer, kColorDirectory, sizeof kColorDirectory);
  *size = sizeof kColorDirectory;
  return TRUE;
}
