// Second process for the named-mutex test: creates the mutex named by argv[1] and exits
// 183 when it already existed, 0 when it was new, 1 on failure.
#include "platform/win_base.h"
#include "platform/wide_string.h"

int main(int argc, char** argv) {
  if (argc < 2) return 1;
  const std::u16string name = Utf8ToWide(argv[1]);
  HANDLE m = CreateMutexW(nullptr, FALSE, name.c_str());
  if (m == nullptr) return 1;
  const DWORD err = GetLastError();
  CloseHandle(m);
  return err == ERROR_ALREADY_EXISTS ? 183 : 0;
}
