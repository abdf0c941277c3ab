#include "driver/settings/user_file_ops.h"

#include <cstring>

#include "driver/settings/wide_text.h"
#include "driver/settings/work_folders.h"
#include "platform/win_file.h"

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
