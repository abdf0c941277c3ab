#include "driver/settings/user_file_ops.h"

#include <cstring>

#include "driver/settings/locale_defaults.h"
#include "driver/settings/wide_text.h"
#include "driver/settings/work_folders.h"
#include "platform/spooler/win_spool.h"
#include "platform/win_file.h"
#include "platform/win_security.h"

namespace {

constexpr char16_t kSpoolerLibrary[] = u"\\spoolss.dll";

bool ValidObject(const SpoolerImpersonation* object) {
  return object != nullptr && object->si_Size == kSpoolerImpersonationSize;
}

// false (ERROR_ACCESS_DENIED) when the path, or any folder on the way to it, is a link: the
// folders are shared by every user, so a link there may name anything.
bool NoLinkOnTheWay(const WCHAR* path) {
  WCHAR prefix[MAX_PATH] = {};
  const size_t n = BoundedWideLength(path, MAX_PATH - 1);
  constexpr size_t kDriveRoot = 3;  // "X:\"
  for (size_t i = kDriveRoot; i <= n; ++i) {
    if (i != n && path[i] != u'\\') continue;
    std::memcpy(prefix, path, i * sizeof(WCHAR));
    prefix[i] = 0;
    const DWORD a = GetFileAttributesW(prefix);
    if (a == INVALID_FILE_ATTRIBUTES) break;  // nothing further exists either
    if ((a & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      SetLastError(ERROR_ACCESS_DENIED);
      return false;
    }
  }
  return true;
}

bool CheckWorkPath(const WCHAR* path) {
  if (!IsPlainWorkPath(path)) {
    SetLastError(ERROR_INVALID_NAME);
    return false;
  }
  return NoLinkOnTheWay(path);
}

WCHAR FoldAscii(WCHAR c) { return c >= u'a' && c <= u'z' ? static_cast<WCHAR>(c - 32) : c; }

// A component Windows opens as a device wherever it stands: the reserved names, alone or
// with any extension ("nul.txt"), blanks before the extension ignored.
bool IsDeviceComponent(const WCHAR* name, size_t len) {
  size_t base = 0;
  while (base < len && name[base] != u'.') ++base;
  while (base > 0 && name[base - 1] == u' ') --base;
  WCHAR up[8] = {};
  if (base < 3 || base > 7) return false;
  for (size_t i = 0; i < base; ++i) up[i] = FoldAscii(name[i]);
  static constexpr const char16_t* kThree[] = {u"CON", u"PRN", u"AUX", u"NUL"};
  for (const char16_t* n : kThree) {
    if (base == 3 && std::memcmp(up, n, 3 * sizeof(WCHAR)) == 0) return true;
  }
  if (base == 4 && (std::memcmp(up, u"COM", 6) == 0 || std::memcmp(up, u"LPT", 6) == 0)) {
    const WCHAR d = up[3];
    return (d >= u'0' && d <= u'9') || d == 0xB9 || d == 0xB2 || d == 0xB3;  // superscripts count too
  }
  return (base == 6 && std::memcmp(up, u"CONIN$", 12) == 0) || (base == 7 && std::memcmp(up, u"CONOUT$", 14) == 0);
}

// The job's owner into name (UNLEN + 1 characters); false when the job cannot be read.
bool JobOwner(HANDLE printer, DWORD job_id, WCHAR* name) {
  DWORD needed = 0;
  if (GetJobW(printer, job_id, 1, nullptr, 0, &needed) != FALSE || needed < sizeof(JOB_INFO_1W)) return false;
  auto* info = static_cast<JOB_INFO_1W*>(GlobalAlloc(GPTR, needed));
  if (info == nullptr) return false;
  bool ok = GetJobW(printer, job_id, 1, reinterpret_cast<BYTE*>(info), needed, &needed) != FALSE &&
            info->pUserName != nullptr && BoundedWideLength(info->pUserName, UNLEN + 1) <= UNLEN;
  if (ok) {
    const size_t n = BoundedWideLength(info->pUserName, UNLEN);
    std::memcpy(name, info->pUserName, n * sizeof(WCHAR));
    name[n] = 0;
  }
  GlobalFree(info);
  return ok;
}

bool CheckHolder(ImpersonationHolder* holder) {
  if (holder != nullptr) return true;
  SetLastError(ERROR_INVALID_PARAMETER);
  return false;
}

}  // namespace

SpoolerImpersonation* CreateSpoolerImpersonation() {
  WCHAR path[MAX_PATH] = {};
  const UINT n = GetSystemDirectoryW(path, MAX_PATH);
  constexpr size_t kLeaf = sizeof kSpoolerLibrary / sizeof(WCHAR);  // with its terminator
  if (n == 0 || n + kLeaf > MAX_PATH) return nullptr;
  std::memcpy(path + n, kSpoolerLibrary, sizeof kSpoolerLibrary);
  HMODULE module = LoadLibraryExW(path, nullptr, 0);
  if (module == nullptr) return nullptr;
  auto revert = ProcAs<RevertToPrinterSelfProc>(GetProcAddress(module, "RevertToPrinterSelf"));
  auto impersonate = ProcAs<ImpersonatePrinterClientProc>(GetProcAddress(module, "ImpersonatePrinterClient"));
  SpoolerImpersonation* object = nullptr;
  if (revert != nullptr && impersonate != nullptr) {
    object = static_cast<SpoolerImpersonation*>(GlobalAlloc(GPTR, sizeof(SpoolerImpersonation)));
  }
  if (object == nullptr) {
    FreeLibrary(module);
    return nullptr;
  }
  object->si_Size = kSpoolerImpersonationSize;
  object->si_Module = module;
  object->si_ImpersonatePrinterClient = impersonate;
  object->si_RevertToPrinterSelf = revert;
  return object;
}

bool FreeSpoolerImpersonation(SpoolerImpersonation* object) {
  if (!ValidObject(object)) return false;
  if (object->si_Module != nullptr) FreeLibrary(object->si_Module);
  GlobalFree(object);
  return true;
}

HANDLE RevertToPrinterSelfVia(SpoolerImpersonation* object) {
  if (!ValidObject(object) || object->si_RevertToPrinterSelf == nullptr) return nullptr;
  return object->si_RevertToPrinterSelf();
}

bool ImpersonatePrinterClientVia(SpoolerImpersonation* object, HANDLE token) {
  if (!ValidObject(object) || object->si_ImpersonatePrinterClient == nullptr || token == nullptr) return false;
  return object->si_ImpersonatePrinterClient(token) != FALSE;
}

bool CreatePdevImpersonation(ImpersonationHolder* holder) {
  if (holder == nullptr) return false;
  if (*holder != nullptr) return true;
  *holder = CreateSpoolerImpersonation();
  return *holder != nullptr;
}

int ReleasePdevImpersonation(ImpersonationHolder* holder) {
  if (holder != nullptr && *holder != nullptr) {
    FreeSpoolerImpersonation(static_cast<SpoolerImpersonation*>(*holder));
    *holder = nullptr;
  }
  return 1;
}

int IsPlainWorkPath(const WCHAR* path) {
  if (path == nullptr) return 0;
  const size_t n = BoundedWideLength(path, MAX_PATH);
  if (n >= MAX_PATH || n < 4) return 0;
  const WCHAR drive = path[0] & ~0x20;
  if (drive < u'A' || drive > u'Z' || path[1] != u':' || path[2] != u'\\') return 0;
  size_t start = 3;
  for (size_t i = 3; i <= n; ++i) {
    if (i < n && path[i] != u'\\') {
      if (!IsPathNameCharacter(path[i])) return 0;
      continue;
    }
    const size_t len = i - start;
    if (len == 0) return 0;
    if (path[start] == u'.' && (len == 1 || (len == 2 && path[start + 1] == u'.'))) return 0;
    start = i + 1;
  }
  return 1;
}

int IsUserSuppliedPath(const WCHAR* path) {
  if (!IsPlainWorkPath(path)) return 0;
  const size_t n = BoundedWideLength(path, MAX_PATH);
  size_t start = 3;  // after "X:\"
  for (size_t i = 3; i <= n; ++i) {
    if (i < n && path[i] != u'\\') continue;
    const WCHAR last = path[i - 1];
    if (last == u'.' || last == u' ' || IsDeviceComponent(path + start, i - start)) return 0;
    start = i + 1;
  }
  return 1;
}

int IsPrintingUserThread(HANDLE printer, DWORD job_id) {
  WCHAR thread_user[UNLEN + 1] = {};
  DWORD size = UNLEN + 1;
  if (!GetUserNameW(thread_user, &size) || IsRunningAsSystem()) return 0;
  if (printer == nullptr || job_id == 0) return 1;
  WCHAR owner[UNLEN + 1] = {};
  // A job that cannot be read leaves only the spooler test: its owner is unknown, not another.
  if (!JobOwner(printer, job_id, owner)) return 1;
  return WideEqualsNoCase(thread_user, owner) ? 1 : 0;
}

HANDLE CreateUserNamedFile(const WCHAR* path, DWORD access, DWORD share, DWORD disposition, DWORD flags,
                           HANDLE printer, DWORD job_id) {
  if (!IsUserSuppliedPath(path)) {
    SetLastError(ERROR_INVALID_NAME);
    return INVALID_HANDLE_VALUE;
  }
  if (!IsPrintingUserThread(printer, job_id)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  return CreateFileW(path, access, share, nullptr, disposition, flags, nullptr);
}

HANDLE CreateFileWithSelfFallback(const WCHAR* name, DWORD access, DWORD share, SECURITY_ATTRIBUTES* attrs,
                                  DWORD disposition, DWORD flags, HANDLE template_file, ImpersonationHolder* holder) {
  if (!CheckHolder(holder) || !CheckWorkPath(name)) return INVALID_HANDLE_VALUE;
  return CreateFileW(name, access, share, attrs, disposition, flags | FILE_FLAG_OPEN_REPARSE_POINT, template_file);
}

BOOL CreateDirectoryWithSelfFallback(const WCHAR* path, SECURITY_ATTRIBUTES* attrs, ImpersonationHolder* holder) {
  if (!CheckHolder(holder) || !CheckWorkPath(path)) return FALSE;
  if (CreateDirectoryW(path, attrs)) return TRUE;
  const DWORD error = GetLastError();
  if (error == ERROR_ALREADY_EXISTS) {
    const DWORD a = GetFileAttributesW(path);
    if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
        (a & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
      SetLastError(ERROR_ALREADY_EXISTS);
      return TRUE;
    }
  }
  SetLastError(error);
  return FALSE;
}

BOOL DeleteFileWithSelfFallback(const WCHAR* path, ImpersonationHolder* holder) {
  if (!CheckHolder(holder) || !CheckWorkPath(path)) return FALSE;
  return DeleteFileW(path);
}

UINT GetTempFileNameWithSelfFallback(const WCHAR* folder, const WCHAR* prefix, UINT unique, WCHAR* out,
                                     ImpersonationHolder* holder) {
  if (!CheckHolder(holder) || !CheckWorkPath(folder)) return 0;
  for (size_t i = 0; prefix != nullptr && i < 3 && prefix[i] != 0; ++i) {
    if (!IsPathNameCharacter(prefix[i]) || prefix[i] == u'\\' || prefix[i] == u'.') {
      SetLastError(ERROR_INVALID_NAME);
      return 0;
    }
  }
  return GetTempFileNameW(folder, prefix, unique, out);
}

BOOL MoveFileWithSelfFallback(const WCHAR* from, const WCHAR* to, ImpersonationHolder* holder) {
  if (!CheckHolder(holder) || !CheckWorkPath(from) || !CheckWorkPath(to)) return FALSE;
  return MoveFileW(from, to);
}

namespace {
// Long enough for any folder sweep; bounded so that a stuck first instance cannot stall jobs.
constexpr DWORD kCleanupWaitMs = 30000;
}  // namespace

bool ClaimFirstInstanceCleanup(const WCHAR* name, HANDLE* mutex) {
  *mutex = CreateMutexW(nullptr, TRUE, name);
  if (*mutex == nullptr) return false;
  if (GetLastError() != ERROR_ALREADY_EXISTS) return true;
  const DWORD waited = WaitForSingleObject(*mutex, kCleanupWaitMs);
  if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) (void)ReleaseMutex(*mutex);
  return false;
}

void EndFirstInstanceCleanup(HANDLE mutex) { (void)ReleaseMutex(mutex); }
