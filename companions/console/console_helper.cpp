// Stand-in for the driver package's console-session helper: the session of the user logged
// on at the console and a token of that user, as the terminal services would give them. The
// console session and its user are set by tests (RarivaConsoleSet) while they keep the
// library loaded.
#include <mutex>
#include <string>

#include "platform/spooler/spool_testing.h"
#include "platform/win_base.h"
#include "platform/win_security.h"

namespace {

constexpr DWORD kNoSession = 0xFFFFFFFF;

struct Console {
  std::mutex lock;
  DWORD session = 1;
  std::u16string user = u"ConsoleUser";
};
// A plain static: the library is unloaded after every use, and its state goes with it.
Console& C() {
  static Console c;
  return c;
}

}  // namespace

// The active console session, 0xFFFFFFFF when nobody is logged on there.
RARIVA_EXPORT DWORD MyWTSGetActiveConsoleSessionId() {
  Console& c = C();
  std::lock_guard<std::mutex> lk(c.lock);
  return c.session;
}

// A token of the session's user (closed with CloseHandle). As with the terminal services,
// only the system may ask: anyone else gets ERROR_ACCESS_DENIED.
RARIVA_EXPORT BOOL MyWTSQueryUserToken(DWORD session, HANDLE* token) {
  if (token == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *token = nullptr;
  WCHAR caller[UNLEN + 1] = {};
  DWORD size = UNLEN + 1;
  if (!GetUserNameW(caller, &size) || std::u16string(caller) != u"SYSTEM") {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  std::u16string user;
  {
    Console& c = C();
    std::lock_guard<std::mutex> lk(c.lock);
    if (session == kNoSession || session != c.session) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return FALSE;
    }
    user = c.user;
  }
  *token = RarivaSpoolerCreateToken(user.c_str());
  return *token != nullptr;
}

// Not part of the helper's interface: the console session (0xFFFFFFFF for none) and its user.
RARIVA_EXPORT void RarivaConsoleSet(DWORD session, LPCWSTR user) {
  Console& c = C();
  std::lock_guard<std::mutex> lk(c.lock);
  c.session = session;
  c.user = user != nullptr ? std::u16string(user) : std::u16string(u"ConsoleUser");
}
