#include "driver/settings/work_folders.h"

#include <cstring>

#include "driver/settings/wide_text.h"
#include "platform/spooler/win_spool.h"
#include "platform/win_base.h"
#include "platform/win_file.h"
#include "platform/win_security.h"

const char16_t kWorkFolderSddl51[] =
    u"D:(A;OICI;GR;;;WD)(A;OICI;GA;;;SY)(A;OICI;GA;;;BA)(A;OICI;GA;;;BU)(A;OICI;GA;;;BG)(A;OICI;GA;;;CO)"
    u"(A;OICI;GA;;;PU)(A;OICI;GA;;;LS)";
const char16_t kWorkFolderSddl50[] =
    u"D:(A;OICI;GR;;;WD)(A;OICI;GA;;;SY)(A;OICI;GA;;;BA)(A;OICI;GA;;;BU)(A;OICI;GA;;;BG)(A;OICI;GA;;;CO)"
    u"(A;OICI;GA;;;PU)";

namespace {

constexpr uint32_t kUserNameLimit = 256;
constexpr char16_t kRootLevel[] = u"MirelKW";
constexpr char16_t kPageLevel[] = u"VQPrinter";
constexpr char16_t kInstallPrefix[] = u"ZOR";
constexpr char16_t kFormLevel[] = u"Form";
constexpr char16_t kDrvlogLevel[] = u"Drvlog";

// A path of at most kWorkPathChars units with its terminator; every append is bounded.
struct WorkPath {
  WCHAR text[kWorkPathChars];
  uint32_t length;
};

bool Append(WorkPath* p, const WCHAR* s, size_t n) {
  if (n >= kWorkPathChars - p->length) return false;
  std::memcpy(p->text + p->length, s, n * sizeof(WCHAR));
  p->length += static_cast<uint32_t>(n);
  p->text[p->length] = 0;
  return true;
}
bool Append(WorkPath* p, const WCHAR* s) { return Append(p, s, BoundedWideLength(s, kWorkPathChars)); }
bool AppendLevel(WorkPath* p, const WCHAR* s, size_t n) { return Append(p, u"\\", 1) && Append(p, s, n); }
bool AppendLevel(WorkPath* p, const WCHAR* s) { return AppendLevel(p, s, BoundedWideLength(s, kWorkPathChars)); }

size_t TrimmedLength(const WCHAR* s, size_t n) {
  while (n > 0 && s[n - 1] == u' ') --n;
  return n;
}

bool IsPlainDirectory(DWORD attributes) {
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
         (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

// An existing level must be a plain folder: a link or junction planted in this shared tree
// would send every later file elsewhere. A missing one is made (when asked) and hidden.
int CheckLevel(const WCHAR* path, bool create, SECURITY_ATTRIBUTES* attrs, bool hide) {
  const DWORD a = GetFileAttributesW(path);
  if (a != INVALID_FILE_ATTRIBUTES) return IsPlainDirectory(a) ? kWorkFolderOk : kWorkFolderNotMade;
  if (!create) return kWorkFolderOk;
  if (CreateDirectoryW(path, attrs)) {
    if (hide) SetHiddenAttribute(path);
    return kWorkFolderOk;
  }
  // Another job may have made it a moment ago; what is there must still be a plain folder.
  if (GetLastError() == ERROR_ALREADY_EXISTS && IsPlainDirectory(GetFileAttributesW(path))) return kWorkFolderOk;
  return kWorkFolderNotMade;
}

// The last component of the Windows folder, empty for "C:\" or "C:\.".
bool WindowsFolderLeaf(WorkPath* leaf) {
  WCHAR folder[kWorkPathChars] = {};
  const UINT n = GetSystemWindowsDirectoryW(folder, kWorkPathChars);
  if (n == 0 || n >= kWorkPathChars) return false;
  size_t end = n;
  while (end > 0 && folder[end - 1] == u'\\') --end;
  size_t start = end;
  while (start > 0 && folder[start - 1] != u'\\' && folder[start - 1] != u':') --start;
  leaf->length = 0;
  leaf->text[0] = 0;
  if (end - start == 1 && folder[start] == u'.') return true;
  return Append(leaf, folder + start, end - start);
}

// The depth-3 path of the printer's driver, made; false when it cannot be had.
bool DriverFolder(HANDLE printer, WorkPath* path) {
  WCHAR name[kWorkPathChars] = {};
  const uint32_t needed = GetPrinterDriverName(printer, nullptr, 0);
  if (needed == 0 || needed > kWorkPathChars || GetPrinterDriverName(printer, name, kWorkPathChars) == 0) return false;
  if (BuildWorkFolderPathCreate(name, path->text, sizeof path->text, 3) != kWorkFolderOk) return false;
  path->length = static_cast<uint32_t>(BoundedWideLength(path->text, kWorkPathChars));
  return true;
}

bool CopyPathOut(const WorkPath& path, WCHAR* out, uint32_t capacity) {
  if (out == nullptr || path.length + 1 > capacity || path.length + 1 > kWorkPathChars) return false;
  std::memcpy(out, path.text, (path.length + 1) * sizeof(WCHAR));
  return true;
}

}  // namespace

bool IsWindows51OrLater() {
  OSVERSIONINFOEXW info{};
  info.dwOSVersionInfoSize = sizeof info;
  info.dwMajorVersion = 5;
  info.dwMinorVersion = 1;
  ULONGLONG mask = VerSetConditionMask(0, VER_MAJORVERSION, VER_GREATER_EQUAL);
  mask = VerSetConditionMask(mask, VER_MINORVERSION, VER_GREATER_EQUAL);
  return VerifyVersionInfoW(&info, VER_MAJORVERSION | VER_MINORVERSION, mask) != FALSE;
}

int IsSafeFolderName(const WCHAR* name, uint32_t limit) {
  if (name == nullptr) return 0;
  const size_t raw = BoundedWideLength(name, limit + 1);
  if (raw > limit) return 0;
  const size_t n = TrimmedLength(name, raw);
  if (n == 0 || (n == 1 && name[0] == u'.') || (n == 2 && name[0] == u'.' && name[1] == u'.')) return 0;
  for (size_t i = 0; i < n; ++i) {
    if (name[i] == u'\\' || !IsPathNameCharacter(name[i])) return 0;
  }
  return 1;
}

int IsPathNameCharacter(WCHAR c) {
  if (c < 0x20) return 0;
  for (const char16_t* bad = u"/:*?\"<>|"; *bad != 0; ++bad) {
    if (c == *bad) return 0;
  }
  return 1;
}

int BuildWorkFolderPathEx(const WCHAR* name, WCHAR* out, uint32_t capacity_bytes, uint32_t depth, uint32_t flags) {
  if (out == nullptr || depth > 3) return kWorkFolderFailed;
  if (depth == 3 && !IsSafeFolderName(name, kWorkPathChars - 1)) return kWorkFolderFailed;
  const bool create = (flags & kWorkFolderCreate) != 0;
  void* descriptor = nullptr;
  SECURITY_ATTRIBUTES attrs{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  SECURITY_ATTRIBUTES* use_attrs = nullptr;  // default security when the list cannot be made
  if (create && ConvertStringSecurityDescriptorToSecurityDescriptorW(
                    IsWindows51OrLater() ? kWorkFolderSddl51 : kWorkFolderSddl50, SDDL_REVISION_1, &descriptor,
                    nullptr)) {
    attrs.lpSecurityDescriptor = descriptor;
    use_attrs = &attrs;
  }
  int result = kWorkFolderFailed;
  WorkPath path{};
  do {
    if (SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA | (create ? CSIDL_FLAG_CREATE : 0), nullptr, 0, path.text) !=
        S_OK) {
      break;
    }
    path.text[kWorkPathChars - 1] = 0;
    path.length = static_cast<uint32_t>(BoundedWideLength(path.text, kWorkPathChars - 1));
    if (path.length == 0) break;
    if (path.text[path.length - 1] != u'\\' && !Append(&path, u"\\", 1)) break;
    if (!Append(&path, kRootLevel)) break;
    if ((result = CheckLevel(path.text, create, use_attrs, true)) != kWorkFolderOk) break;
    result = kWorkFolderFailed;
    if (depth >= 1) {
      if (!AppendLevel(&path, kPageLevel)) break;
      if ((result = CheckLevel(path.text, create, use_attrs, true)) != kWorkFolderOk) break;
      result = kWorkFolderFailed;
    }
    if (depth >= 2) {
      WorkPath leaf{};
      if (!WindowsFolderLeaf(&leaf) || !AppendLevel(&path, kInstallPrefix) || !Append(&path, leaf.text, leaf.length)) {
        break;
      }
      if ((result = CheckLevel(path.text, create, use_attrs, true)) != kWorkFolderOk) break;
      result = kWorkFolderFailed;
    }
    if (depth == 3) {
      if (!AppendLevel(&path, name, TrimmedLength(name, BoundedWideLength(name, kWorkPathChars)))) break;
      if ((result = CheckLevel(path.text, create, use_attrs, true)) != kWorkFolderOk) break;
      result = kWorkFolderFailed;
    }
    if (path.length >= MAX_PATH) break;
    if (capacity_bytes / sizeof(WCHAR) < path.length + 1) {
      result = kWorkFolderTooSmall;
      break;
    }
    std::memcpy(out, path.text, (path.length + 1) * sizeof(WCHAR));
    result = kWorkFolderOk;
  } while (false);
  if (descriptor != nullptr) LocalFree(descriptor);
  return result;
}

int BuildWorkFolderPathCreate(const WCHAR* name, WCHAR* out, uint32_t capacity_bytes, uint32_t depth) {
  return BuildWorkFolderPathEx(name, out, capacity_bytes, depth, kWorkFolderCreate);
}

int IsExistingDirectory(const WCHAR* path) {
  if (path == nullptr) return 0;
  WCHAR copy[kWorkPathChars] = {};
  const size_t n = BoundedWideLength(path, kWorkPathChars);
  if (n == 0 || n >= kWorkPathChars) return 0;
  std::memcpy(copy, path, n * sizeof(WCHAR));
  if (n > 1 && copy[n - 1] == u'\\' && copy[n - 2] != u':') copy[n - 1] = 0;
  const DWORD a = GetFileAttributesW(copy);
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0 ? 1 : 0;
}

BOOL SetHiddenAttribute(const WCHAR* path) {
  const DWORD a = GetFileAttributesW(path);
  if (a == INVALID_FILE_ATTRIBUTES) return FALSE;
  return SetFileAttributesW(path, (a & ~FILE_ATTRIBUTE_NORMAL) | FILE_ATTRIBUTE_HIDDEN);
}

uint32_t GetPrinterDriverName(HANDLE printer, WCHAR* out, uint32_t capacity) {
  DWORD needed = 0;
  if (GetPrinterDriverW(printer, nullptr, 1, nullptr, 0, &needed) || GetLastError() != ERROR_INSUFFICIENT_BUFFER ||
      needed < sizeof(DRIVER_INFO_1W)) {
    return 0;
  }
  auto* info = static_cast<BYTE*>(GlobalAlloc(GPTR, needed));
  if (info == nullptr) return 0;
  uint32_t result = 0;
  if (GetPrinterDriverW(printer, nullptr, 1, info, needed, &needed)) {
    const WCHAR* name = reinterpret_cast<const DRIVER_INFO_1W*>(info)->pName;
    if (name != nullptr) {
      // The name lies inside the block the spooler filled.
      const size_t limit = (needed - sizeof(DRIVER_INFO_1W)) / sizeof(WCHAR);
      const size_t n = BoundedWideLength(name, limit);
      if (out != nullptr && capacity >= n + 1) {
        std::memcpy(out, name, n * sizeof(WCHAR));
        out[n] = 0;
        result = static_cast<uint32_t>(n);
      } else {
        result = static_cast<uint32_t>(n + 1);
      }
    }
  }
  GlobalFree(info);
  return result;
}

BOOL GetFormWorkFolder(HANDLE printer, WCHAR* out, uint32_t capacity) {
  WorkPath path{};
  if (out == nullptr || !DriverFolder(printer, &path) || !AppendLevel(&path, kFormLevel)) return FALSE;
  // A failed creation is left to the opens that follow; a planted link is not.
  if (CheckLevel(path.text, true, nullptr, false) != kWorkFolderOk &&
      GetFileAttributesW(path.text) != INVALID_FILE_ATTRIBUTES) {
    return FALSE;
  }
  return CopyPathOut(path, out, capacity) ? TRUE : FALSE;
}

int GetUserWorkFolder(HANDLE printer, const WCHAR* user, WCHAR* out, uint32_t capacity) {
  WCHAR name[kUserNameLimit + 1] = {};
  if (user != nullptr) {
    if (!IsSafeFolderName(user, kUserNameLimit)) return 1;
    std::memcpy(name, user, BoundedWideLength(user, kUserNameLimit) * sizeof(WCHAR));
  } else {
    DWORD size = kUserNameLimit + 1;
    if (!GetUserNameW(name, &size) || !IsSafeFolderName(name, kUserNameLimit)) return 1;
  }
  WorkPath path{};
  if (out == nullptr || !GetFormWorkFolder(printer, path.text, kWorkPathChars)) return 1;
  path.length = static_cast<uint32_t>(BoundedWideLength(path.text, kWorkPathChars));
  if (!AppendLevel(&path, name, TrimmedLength(name, BoundedWideLength(name, kUserNameLimit)))) return 1;
  if (CheckLevel(path.text, true, nullptr, false) != kWorkFolderOk &&
      GetFileAttributesW(path.text) != INVALID_FILE_ATTRIBUTES) {
    return 1;
  }
  CopyPathOut(path, out, capacity);
  return 1;
}

BOOL GetDrvlogFolder(HANDLE printer, WCHAR* out, uint32_t capacity) {
  WorkPath path{};
  if (out == nullptr || !DriverFolder(printer, &path) || !AppendLevel(&path, kDrvlogLevel)) return FALSE;
  return CopyPathOut(path, out, capacity) ? TRUE : FALSE;
}

int GetDrvlogFolderForPrinter(HANDLE printer, WCHAR* out, uint32_t capacity) {
  WorkPath path{};
  if (out == nullptr || !GetDrvlogFolder(printer, path.text, kWorkPathChars)) return 1;
  path.length = static_cast<uint32_t>(BoundedWideLength(path.text, kWorkPathChars));
  WorkPath with_printer = path;
  DWORD needed = 0;
  BYTE* info = nullptr;
  if (!GetPrinterW(printer, 4, nullptr, 0, &needed) && GetLastError() == ERROR_INSUFFICIENT_BUFFER &&
      needed >= sizeof(PRINTER_INFO_4W) && (info = static_cast<BYTE*>(GlobalAlloc(GPTR, needed))) != nullptr &&
      GetPrinterW(printer, 4, info, needed, &needed)) {
    const auto* p4 = reinterpret_cast<const PRINTER_INFO_4W*>(info);
    const WCHAR* name = p4->pPrinterName;
    const bool remote = p4->pServerName != nullptr && name != nullptr && name[0] == u'\\' && name[1] == u'\\';
    // A name that is not one plain component ('/', "..", a remote "\\server\name") gets no folder.
    if (!remote && IsSafeFolderName(name, kWorkPathChars - 1) &&
        !AppendLevel(&with_printer, name, TrimmedLength(name, BoundedWideLength(name, kWorkPathChars)))) {
      with_printer = path;
    }
  }
  if (info != nullptr) GlobalFree(info);
  if (!CopyPathOut(with_printer, out, capacity)) CopyPathOut(path, out, capacity);
  return 1;
}

BOOL GetModuleFolder(HMODULE module, WCHAR* out) {
  if (out == nullptr) return FALSE;
  WCHAR path[MAX_PATH] = {};
  const DWORD n = GetModuleFileNameW(module, path, MAX_PATH);
  // A name that fills the buffer may have been cut.
  if (n == 0 || n >= MAX_PATH) return FALSE;
  const int leaf = GetFileNamePart(path, nullptr, 0);
  if (leaf <= 0 || static_cast<DWORD>(leaf - 1) >= n) return FALSE;
  const DWORD folder = n - static_cast<DWORD>(leaf - 1);
  std::memcpy(out, path, folder * sizeof(WCHAR));
  out[folder] = 0;
  return TRUE;
}

int GetFileNamePart(const WCHAR* path, WCHAR* out, uint32_t capacity) {
  if (path == nullptr || path[0] == 0) return -1;
  const size_t n = BoundedWideLength(path, 0x7FFFFFFF);
  size_t start = n;
  while (start > 0 && path[start - 1] != u'\\') --start;
  const size_t len = n - start;
  if (len == 0) return -1;
  if (out == nullptr || capacity <= len) return static_cast<int>(len + 1);
  std::memcpy(out, path + start, len * sizeof(WCHAR));
  out[len] = 0;
  return 0;
}
