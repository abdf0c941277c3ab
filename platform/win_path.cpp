// Mapping between Windows paths and the Linux filesystem.
#include "platform/win_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/testing.h"
#include "platform/wide_string.h"
#include "platform/win_base.h"

namespace {

std::mutex& RootLock() {
  static std::mutex* lock = new std::mutex();
  return *lock;
}

// Empty means that no override is set. Hold RootLock while using the reference.
std::string& RootOverride() {
  static std::string* root = new std::string();
  return *root;
}

std::string DefaultRoot() {
  // An empty variable counts as unset.
  if (const char* env = std::getenv("RARIVA_WINROOT"); env != nullptr && env[0] != 0) return env;
  return "/tmp/rariva-winroot-" + std::to_string(getuid());
}

// Stops at one character, so "///" becomes "/" and not an empty name.
std::string StripTrailingSlashes(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

bool IsLetter(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }
// Expects a character that IsLetter accepted; others may not survive the cast to char.
char UpperLetter(char16_t c) { return static_cast<char>(c >= u'a' ? c - u'a' + 'A' : c); }

// Begins with the slash, so it is appended straight to the root, without JoinHost.
constexpr std::string_view kDrivePrefix = "/.drive-";

// Rest of a Windows path after its drive: separators turned to '/', no leading slash.
std::string TailToHost(std::u16string_view tail) {
  std::string s = WideToUtf8(tail);
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  // Leading separators go because JoinHost puts its own slash between base and tail.
  size_t i = 0;
  while (i < s.size() && s[i] == '/') ++i;
  return s.substr(i);
}

std::string JoinHost(const std::string& base, const std::string& tail) {
  if (tail.empty()) return base;
  // Without this case "Z:\etc" would become "//etc".
  if (base == "/") return "/" + tail;
  return base + "/" + tail;
}

std::u16string HostTailToWin(std::string_view tail) {
  std::u16string w = Utf8ToWide(tail);
  for (char16_t& c : w) {
    if (c == u'/') c = u'\\';
  }
  return w;
}

}  // namespace

void FileStateForgetAll();  // win_file.cpp

RARIVA_EXPORT void PlatformSetRoot(const char* path) {
  {
    // The inner scope releases the lock before the file state is dropped. The mutex is not
    // recursive, so code that asks for the root while it is held would deadlock.
    std::lock_guard<std::mutex> lk(RootLock());
    RootOverride() = path != nullptr ? StripTrailingSlashes(path) : std::string();
  }
  // Another machine: what was kept about the old root's files must not stick to new files
  // that happen to reuse their inode numbers.
  FileStateForgetAll();
}

std::string PlatformRootName() {
  std::lock_guard<std::mutex> lk(RootLock());
  // The override wins over the environment, which wins over the /tmp default. The result is a copy
  // made under the lock.
  return RootOverride().empty() ? StripTrailingSlashes(DefaultRoot()) : RootOverride();
}

std::string PlatformRoot() {
  std::string root = PlatformRootName();
  // Runs on each call and outside the lock, so a root folder deleted in the meantime is made
  // again.
  MakeHostDirectories(root);
  return root;
}

bool MakeHostDirectories(const std::string& folder) {
  if (folder.empty()) return false;
  struct stat st{};
  if (stat(folder.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  // Starts at 1 so that the leading slash never yields an empty name: "/a/b" makes "/a", then
  // "/a/b".
  for (size_t pos = 1; pos <= folder.size(); ++pos) {
    if (pos == folder.size() || folder[pos] == '/') {
      const std::string part = folder.substr(0, pos);
      // EEXIST is accepted because parents usually exist and another process may create the same
      // folder at this moment.
      if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
  }
  // EEXIST is also what mkdir gives for a plain file of that name, so only this check proves that
  // a folder is there.
  return stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string WinPathToHost(std::u16string_view win) {
  if (win.empty()) return {};
  if (win[0] == u'/') return WideToUtf8(win);  // already a Linux path
  if (win.size() >= 2 && win[1] == u':') {
    if (!IsLetter(win[0])) return {};
    const char drive = UpperLetter(win[0]);
    // The tail loses its leading separators, so "C:dir" and "C:\dir" give the same path.
    const std::string tail = TailToHost(win.substr(2));
    // Decided before PlatformRoot is called, so a Z: path does not create the root folder.
    if (drive == 'Z') return JoinHost("/", tail);
    if (drive == 'C') return JoinHost(PlatformRoot(), tail);
    // "d:\x" becomes root + "/.drive-D/x". Only the root itself is created here, not the drive's
    // folder.
    return JoinHost(PlatformRoot() + std::string(kDrivePrefix) + drive, tail);
  }
  // Must come before the single-backslash test below, which would also match these names.
  if (win.size() >= 2 && win[0] == u'\\' && win[1] == u'\\') {
    // A UNC name "\\server\share\..." lives under the root's ".unc" folder.
    return JoinHost(PlatformRoot() + "/.unc", TailToHost(win.substr(2)));
  }
  if (win[0] == u'\\') return JoinHost(PlatformRoot(), TailToHost(win));  // rooted on the current drive C:
  std::string rel = WideToUtf8(win);
  for (char& c : rel) {
    if (c == '\\') c = '/';
  }
  return rel;
}

size_t WinPathToHostUtf8(const char* win, char* out, size_t size) {
  if (win == nullptr || out == nullptr || size == 0) return 0;
  const std::string host = WinPathToHost(Utf8ToWide(win));
  // The >= keeps room for the terminator: a 10-byte path needs size 11. The copy below takes
  // size() + 1 bytes to include it.
  if (host.empty() || host.size() >= size) return 0;
  std::memcpy(out, host.data(), host.size() + 1);
  return host.size();
}

std::u16string HostPathToWin(std::string_view host) {
  std::string abs(host);
  if (abs.empty() || abs[0] != '/') {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == nullptr) return {};
    abs = JoinHost(cwd, abs);
  }
  const std::string root = PlatformRoot();
  auto under = [&abs](const std::string& base) {
    // The character after the base must be a slash or the end, or "/tmp/root2" would count as
    // lying under "/tmp/root".
    return abs.size() >= base.size() && abs.compare(0, base.size(), base) == 0 &&
           (abs.size() == base.size() || abs[base.size()] == '/');
  };
  if (under(root)) {
    std::string rest = abs.substr(root.size());  // "" or "/..."
    const std::string drives = std::string(kDrivePrefix);
    // Exactly one character may follow the prefix before a slash or the end. "/.drive-D/x" gives
    // "D:\x", while "/.drive-Dx" is an ordinary folder on C:.
    if (rest.size() > drives.size() && rest.compare(0, drives.size(), drives) == 0 &&
        (rest.size() == drives.size() + 1 || rest[drives.size() + 1] == '/')) {
      const char drive = rest[drives.size()];
      std::u16string w(1, static_cast<char16_t>(drive));
      w += u":\\";
      // The prefix has 8 characters, the letter is at 8 and the slash at 9, so the tail starts at
      // 10. A bare "/.drive-D" has no tail and gives "D:\".
      return w + HostTailToWin(rest.size() > drives.size() + 2 ? rest.substr(drives.size() + 2) : std::string());
    }
    // For the root itself rest is empty, and substr(1) on it would throw.
    return u"C:\\" + HostTailToWin(rest.empty() ? rest : rest.substr(1));
  }
  return u"Z:\\" + HostTailToWin(abs.substr(1));
}

DWORD WinErrorFromErrno(int err) {
  switch (err) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
    // Windows refuses to open a folder as a file with access denied, so EISDIR joins the
    // permission errors.
    case EISDIR: return ERROR_ACCESS_DENIED;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case ENOSPC: return ERROR_DISK_FULL;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EBADF: return ERROR_INVALID_HANDLE;
    case EXDEV: return ERROR_NOT_SAME_DEVICE;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case EBUSY: return ERROR_SHARING_VIOLATION;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    // Any errno not listed, such as EIO, ends here, so a failure never turns into ERROR_SUCCESS.
    default: return ERROR_INVALID_FUNCTION;
  }
}
