// Files, folders and searches on the Linux filesystem through Windows paths.
#include "platform/win_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/kernel_objects.h"
#include "platform/spooler/spool_testing.h"
#include "platform/testing.h"
#include "platform/wide_string.h"
#include "platform/win_path.h"

// Carries out Win32 file calls as POSIX ones: a Windows name becomes a host path, checks that
// Linux does not make run first, then comes the system call, whose errno is turned into a last
// error. An open file is a FileObject behind a kernel handle and also an entry in a process-wide
// list, which the sharing tests for opening, deleting and renaming walk. KernelLock() guards that
// list, the kept attributes, the write rules and the creation records, while the hooks for stopped
// and sparse writes have mutexes of their own. A search copies its matches when it starts and
// hands them out one by one.
BOOL KernelCloseFindHandle(HANDLE h);  // win_base_core.cpp
bool SecurityDescriptorText(const void* descriptor, std::u16string* text);  // win_security.cpp

namespace {

using FileId = std::pair<dev_t, ino_t>;

// base has to stay the first member, because the kernel layer passes KernelObject pointers that
// are cast back to this type. id (device and inode) recognises the same file under another name;
// path is the name used at the open, which the test hooks match and delete-on-close unlinks.
struct FileObject {
  KernelObject base;
  int fd;
  DWORD access;
  DWORD share;
  FileId id;
  std::string path;
  bool delete_on_close;
};

// st describes the target when the name is a link that resolves, otherwise the name itself.
struct FindEntry {
  std::u16string name;
  struct stat st;
  bool link;
};

// entries is a snapshot, and next is the index of the first entry not yet handed out.
struct FindObject {
  KernelObject base;
  std::vector<FindEntry> entries;
  size_t next;
};

// Open files of this process (for share modes) and the attributes Linux has no bits for.
std::vector<FileObject*>& OpenFiles() {
  // Allocated once and not freed, so the list still exists while static objects are destroyed at
  // exit. The other tables below are built the same way.
  static auto* files = new std::vector<FileObject*>();
  return *files;
}
// Keyed by inode rather than name, so the attributes follow a file through a rename. Entries have
// to go when the file does, since the file system may give its inode number to a new file.
std::map<FileId, DWORD>& KeptAttributes() {
  static auto* attrs = new std::map<FileId, DWORD>();
  return *attrs;
}
// FILE_ATTRIBUTE_READONLY is absent because the permission bits carry it.
constexpr DWORD kKeptAttributeMask = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_TEMPORARY;

// ULLONG_MAX means no override: GetDiskFreeSpaceExW then reports the real figures.
std::atomic<ULONGLONG> g_disk_free_override{ULLONG_MAX};
std::atomic<bool> g_grow_free_on_delete{false};

// PlatformFailFileCalls: guarded by KernelLock().
constexpr DWORD kErrorSeek = 25, kErrorReadFault = 30;
std::string g_fail_name;
DWORD g_fail_mask = 0;
bool FailsCall(const std::string& path, DWORD bit) {
  return (g_fail_mask & bit) != 0 && path.find(g_fail_name) != std::string::npos;
}

// Who may change what, who made what, and how many changing calls each identity made; all
// guarded by KernelLock(). Paths are Linux paths.
struct WriteRule {
  std::string folder;
  std::u16string identity;
};
struct CreationRecord {
  std::u16string identity;
  std::u16string descriptor;
};
std::vector<WriteRule>& WriteRules() {
  static auto* rules = new std::vector<WriteRule>();
  return *rules;
}
std::map<std::string, CreationRecord>& CreationRecords() {
  static auto* records = new std::map<std::string, CreationRecord>();
  return *records;
}
std::map<std::u16string, DWORD>& ChangesBy() {
  static auto* changes = new std::map<std::u16string, DWORD>();
  return *changes;
}

// Asked before KernelLock() is taken: the spooler stand-in has a lock of its own.
std::u16string CallerIdentity() {
  WCHAR name[260] = {};
  const DWORD n = RarivaSpoolerThreadIdentity(name, 260);
  return std::u16string(name, n);
}

// Counts a changing call on path and tells whether the rules allow it (lock held).
bool ChangeAllowed(const std::string& path, const std::u16string& who) {
  // Counted before the rules are looked at, so refused calls are included in the total.
  ++ChangesBy()[who];
  for (const WriteRule& r : WriteRules()) {
    // A rule covers what lies below its folder, not the folder itself. For /srv/a it matches
    // /srv/a/x, but neither /srv/a nor /srv/ab, because the character after the prefix must be a
    // slash.
    if (r.identity == who && path.size() > r.folder.size() && path.compare(0, r.folder.size(), r.folder) == 0 &&
        path[r.folder.size()] == '/') {
      return false;
    }
  }
  return true;
}

// A later creation under the same path replaces the record. Without attributes the descriptor
// stays empty.
void RecordCreation(const std::string& path, const std::u16string& who, const SECURITY_ATTRIBUTES* attrs) {
  CreationRecord r{who, {}};
  if (attrs != nullptr) SecurityDescriptorText(attrs->lpSecurityDescriptor, &r.descriptor);
  CreationRecords()[path] = r;
}

// Leaves the list before the object is freed, so that no sharing test can meet a dangling pointer.
// Closing the descriptor gives up the lock taken by LockAcrossProcesses.
void FileDestroy(KernelObject* o) {
  auto* f = reinterpret_cast<FileObject*>(o);
  auto& open = OpenFiles();
  open.erase(std::remove(open.begin(), open.end(), f), open.end());
  if (f->delete_on_close) unlink(f->path.c_str());
  close(f->fd);
  delete f;
}
constexpr KernelObjectOps kFileOps = {ObjectKind::File, nullptr, nullptr, FileDestroy};

void FindDestroy(KernelObject* o) { delete reinterpret_cast<FindObject*>(o); }
constexpr KernelObjectOps kFindOps = {ObjectKind::Find, nullptr, nullptr, FindDestroy};

// "/a/b" gives "/a", "/a" gives "/", and a bare "a" gives ".".
std::string ParentOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool IsDirectory(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Last error for a failed call on path: a missing file in a missing folder is 3.
void SetErrorFor(int err, const std::string& path) {
  // IsDirectory makes a system call that can change errno, which is why the error arrives as an
  // argument.
  if (err == ENOENT && !IsDirectory(ParentOf(path))) {
    SetLastError(ERROR_PATH_NOT_FOUND);
  } else {
    SetLastError(WinErrorFromErrno(err));
  }
}

std::string HostName(LPCWSTR name) {
  // A null name becomes an empty path, which the callers treat as a path that was not found.
  if (name == nullptr) return {};
  return WinPathToHost(name);
}

// Whether a new open (access, share) may coexist with every open of the same file.
bool SharingAllows(const FileId& id, DWORD access, DWORD share) {
  for (const FileObject* f : OpenFiles()) {
    if (f->id != id) continue;
    // The test runs both ways: the new access against what earlier opens share, then their access
    // against what the new one shares. If a file is open for writing with FILE_SHARE_READ, a
    // reader that shares only reading passes the first half but fails the second, as it does not
    // share writing.
    if ((access & GENERIC_READ) != 0 && (f->share & FILE_SHARE_READ) == 0) return false;
    if ((access & GENERIC_WRITE) != 0 && (f->share & FILE_SHARE_WRITE) == 0) return false;
    if ((access & DELETE_ACCESS) != 0 && (f->share & FILE_SHARE_DELETE) == 0) return false;
    if ((f->access & GENERIC_READ) != 0 && (share & FILE_SHARE_READ) == 0) return false;
    if ((f->access & GENERIC_WRITE) != 0 && (share & FILE_SHARE_WRITE) == 0) return false;
    if ((f->access & DELETE_ACCESS) != 0 && (share & FILE_SHARE_DELETE) == 0) return false;
  }
  return true;
}

// Share modes between processes: an open that shares neither reading nor writing holds an
// exclusive lock of its open file description, every other open a shared one, so another
// process's open of a file held without sharing fails (and the other way round). An open
// whose descriptor cannot carry the lock it needs (no read or write access) takes none.
bool LockAcrossProcesses(int fd, bool reads, bool writes, DWORD share) {
  struct stat st{};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return true;
  const bool exclusive = (share & (FILE_SHARE_READ | FILE_SHARE_WRITE)) == 0;
  short type = F_UNLCK;
  if (exclusive) {
    // fcntl grants a write lock only on a descriptor open for writing and a read lock only on one
    // open for reading, so the type depends on the access as well as on the share mode.
    type = writes ? F_WRLCK : reads ? F_RDLCK : F_UNLCK;
  } else if (reads) {
    type = F_RDLCK;
  }
  if (type == F_UNLCK) return true;
  // Zero start and length cover the whole file, however far it grows, and open file description
  // locks require l_pid to be zero.
  struct flock lock{};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  if (fcntl(fd, F_OFD_SETLK, &lock) == 0) return true;
  return errno != EAGAIN && errno != EACCES;  // a file system without such locks: no guard
}

// Deleting or renaming an open file needs every open to share delete access.
bool DeleteAllowed(const std::string& path) {
  struct stat st{};
  if (stat(path.c_str(), &st) != 0) return true;
  // Passing every share flag makes the second half of the test pass, so only the sharing granted
  // by the existing opens decides.
  return SharingAllows({st.st_dev, st.st_ino}, DELETE_ACCESS, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
}

// FILETIME counts units of 100 nanoseconds from 1601. The Unix epoch becomes 116444736000000000,
// and half a second adds 5000000.
FILETIME ToFileTime(const timespec& ts) {
  constexpr uint64_t kEpochDifference = 11644473600ULL;  // seconds from 1601 to 1970
  constexpr uint64_t kTicksPerSecond = 10000000;
  const uint64_t t = (static_cast<uint64_t>(ts.tv_sec) + kEpochDifference) * kTicksPerSecond +
                     static_cast<uint64_t>(ts.tv_nsec) / 100;
  return {static_cast<DWORD>(t), static_cast<DWORD>(t >> 32)};
}

// st describes the target of a link; link says whether the name itself was one.
DWORD AttributesOf(const struct stat& st, bool link = false) {
  DWORD a = link ? FILE_ATTRIBUTE_REPARSE_POINT : 0;
  if (S_ISDIR(st.st_mode)) a |= FILE_ATTRIBUTE_DIRECTORY;
  // Read-only means that nobody may write: mode 0444 has the attribute, 0644 does not.
  if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) a |= FILE_ATTRIBUTE_READONLY;
  auto it = KeptAttributes().find({st.st_dev, st.st_ino});
  if (it != KeptAttributes().end()) a |= it->second;
  // FILE_ATTRIBUTE_NORMAL is valid only alone, so it appears just when no other attribute does.
  return a == 0 ? FILE_ATTRIBUTE_NORMAL : a;
}

// Takes KernelLock() itself for the kept attributes, so callers must not hold it.
void FillFindData(const FindEntry& e, WIN32_FIND_DATAW* data) {
  *data = WIN32_FIND_DATAW{};
  {
    std::lock_guard<std::mutex> lk(KernelLock());
    data->dwFileAttributes = AttributesOf(e.st, e.link);
  }
  // stat has no birth time; the inode's last status change is reported in its place.
  data->ftCreationTime = ToFileTime(e.st.st_ctim);
  data->ftLastAccessTime = ToFileTime(e.st.st_atim);
  data->ftLastWriteTime = ToFileTime(e.st.st_mtim);
  const auto size = S_ISDIR(e.st.st_mode) ? uint64_t{0} : static_cast<uint64_t>(e.st.st_size);
  // A file of 5 GiB is 0x140000000 bytes, giving 1 in the high word and 0x40000000 in the low one.
  data->nFileSizeHigh = static_cast<DWORD>(size >> 32);
  data->nFileSizeLow = static_cast<DWORD>(size);
  // A longer name is cut; the terminator comes from the zeroed structure.
  const size_t n = std::min<size_t>(e.name.size(), MAX_PATH - 1);
  std::copy_n(e.name.begin(), n, data->cFileName);
}

char16_t FoldCase(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c; }

// '*' matches any run, '?' one character; ASCII letters match either case.
bool WildcardMatch(std::u16string_view pattern, std::u16string_view name) {
  // star remembers the latest asterisk and resume the place in name where its run ends. On a
  // mismatch the run grows by one character and matching restarts behind the asterisk: "*.tmp"
  // against "a.b.tmp" first tries the dot after a, fails at b, and succeeds from the second dot.
  // Going back to earlier asterisks is not needed.
  size_t p = 0, n = 0, star = std::u16string_view::npos, resume = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == u'?' || FoldCase(pattern[p]) == FoldCase(name[n]))) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == u'*') {
      star = p++;
      resume = n;
    } else if (star != std::u16string_view::npos) {
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == u'*') ++p;
  return p == pattern.size();
}

// Continues after short writes and interruptions. On failure *done still tells how much reached
// the file, which WriteFile reports to its caller.
bool WriteAll(int fd, const unsigned char* data, size_t count, size_t* done) {
  *done = 0;
  while (*done < count) {
    const ssize_t n = write(fd, data + *done, count - *done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    *done += static_cast<size_t>(n);
  }
  return true;
}

bool CopyContents(const std::string& from, const std::string& to, bool fail_if_exists) {
  const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    SetErrorFor(errno, from);
    return false;
  }
  struct stat st{};
  fstat(in, &st);
  // Opening the source itself (by any of its names) as the target would truncate it
  // before a byte is read; Windows refuses such a copy as a sharing violation.
  struct stat target{};
  if (stat(to.c_str(), &target) == 0 && target.st_dev == st.st_dev && target.st_ino == st.st_ino) {
    close(in);
    SetLastError(ERROR_SHARING_VIOLATION);
    return false;
  }
  // O_EXCL joins the test for an existing target and its creation in one step. A new target takes
  // the source's permission bits, less the umask.
  const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | (fail_if_exists ? O_EXCL : 0),
                       st.st_mode & 0777);
  if (out < 0) {
    // Saved because closing the source may overwrite errno.
    const int err = errno;
    close(in);
    if (err == EEXIST) {
      SetLastError(ERROR_FILE_EXISTS);
    } else {
      SetErrorFor(err, to);
    }
    return false;
  }
  unsigned char buf[65536];
  bool ok = true;
  for (;;) {
    const ssize_t n = read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    size_t done = 0;
    if (!WriteAll(out, buf, static_cast<size_t>(n), &done)) {
      ok = false;
      break;
    }
  }
  // errno is read before the closes below can change it.
  if (!ok) SetLastError(WinErrorFromErrno(errno));
  close(in);
  // close can report a write error that came late, so its result counts too; a copy that failed is
  // removed rather than left half written.
  if (close(out) != 0) ok = false;
  if (!ok) unlink(to.c_str());
  return ok;
}

}  // namespace

RARIVA_EXPORT void PlatformSetDiskFreeSpace(ULONGLONG bytes) { g_disk_free_override.store(bytes); }

// Tests by name come first, then the open, then tests on the descriptor, because the name can
// change hands in between. KernelLock() is held throughout, so two threads cannot both pass the
// sharing test before either is listed.
RARIVA_EXPORT HANDLE CreateFileW(LPCWSTR name, DWORD access, DWORD share, SECURITY_ATTRIBUTES* attrs,
                                 DWORD disposition, DWORD flags, HANDLE) {
  const std::string path = HostName(name);
  // The range test relies on the dispositions being consecutive, from CREATE_NEW to
  // TRUNCATE_EXISTING.
  if (path.empty() || disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING ||
      (disposition == TRUNCATE_EXISTING && (access & GENERIC_WRITE) == 0)) {
    SetLastError(path.empty() ? ERROR_PATH_NOT_FOUND : ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  const bool no_follow = (flags & FILE_FLAG_OPEN_REPARSE_POINT) != 0;
  const std::u16string who = CallerIdentity();
  std::lock_guard<std::mutex> lk(KernelLock());
  struct stat st{};
  const bool existed = (no_follow ? lstat(path.c_str(), &st) : stat(path.c_str(), &st)) == 0;
  const bool creates = !existed && disposition != OPEN_EXISTING && disposition != TRUNCATE_EXISTING;
  // A plain read of an existing file is not counted as a change. CREATE_ALWAYS counts whatever the
  // access, since it empties the file.
  if ((creates || (access & (GENERIC_WRITE | DELETE_ACCESS)) != 0 || disposition == CREATE_ALWAYS) &&
      !ChangeAllowed(path, who)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  // st can describe a link only when no_follow is set. CREATE_NEW is let through here so that it
  // reports ERROR_FILE_EXISTS further down.
  if (existed && S_ISLNK(st.st_mode) && disposition != CREATE_NEW) {
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  // Folders, and anything that is not a plain file (a FIFO, a device, a socket), are not
  // opened as files: a FIFO would block the caller and a device would read something else.
  if (existed && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  if (existed && FailsCall(path, kPlatformFailOpen)) {
    SetLastError(ERROR_SHARING_VIOLATION);
    return INVALID_HANDLE_VALUE;
  }
  if (existed && disposition == CREATE_NEW) {
    SetLastError(ERROR_FILE_EXISTS);
    return INVALID_HANDLE_VALUE;
  }
  // Checked before anything is truncated.
  if (existed && !SharingAllows({st.st_dev, st.st_ino}, access, share)) {
    SetLastError(ERROR_SHARING_VIOLATION);
    return INVALID_HANDLE_VALUE;
  }
  // Non-blocking until the opened object is known to be a plain file: the name may have
  // been replaced by a FIFO since the test above.
  int oflags = O_CLOEXEC | O_NONBLOCK | (no_follow ? O_NOFOLLOW : 0);
  const bool reads = (access & GENERIC_READ) != 0, writes = (access & GENERIC_WRITE) != 0;
  // Linux has no open without access, so a request for neither reading nor writing becomes
  // O_RDONLY; ReadFile still refuses it, because it looks at the access stored in the object.
  oflags |= (reads && writes) ? O_RDWR : writes ? O_WRONLY : O_RDONLY;
  // Truncation waits until the other processes' share modes are known to allow the open.
  switch (disposition) {
    case CREATE_NEW: oflags |= O_CREAT | O_EXCL; break;
    case CREATE_ALWAYS: oflags |= O_CREAT; break;
    case OPEN_ALWAYS: oflags |= O_CREAT; break;
    default: break;
  }
  // The mode applies to later opens, so a new read-only file can still be written through the
  // handle that creates it.
  const mode_t mode = (flags & FILE_ATTRIBUTE_READONLY) != 0 ? 0444 : 0666;
  const int fd = open(path.c_str(), oflags, mode);
  if (fd < 0) {
    if (errno == EEXIST) {
      SetLastError(ERROR_FILE_EXISTS);
    } else if (errno == ELOOP && no_follow) {
      SetLastError(ERROR_ACCESS_DENIED);  // a link appeared in the last component meanwhile
    } else if (errno == ENXIO || errno == EISDIR) {
      SetLastError(ERROR_ACCESS_DENIED);  // a FIFO without a reader, or a folder, came in its place
    } else {
      SetErrorFor(errno, path);
    }
    return INVALID_HANDLE_VALUE;
  }
  struct stat opened{};
  if (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
    close(fd);
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  // The object is known to be a plain file now, so the flag that guarded the open is taken off
  // again.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  if (!LockAcrossProcesses(fd, reads, writes, share)) {
    close(fd);
    SetLastError(ERROR_SHARING_VIOLATION);
    return INVALID_HANDLE_VALUE;
  }
  if ((disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING) && ftruncate(fd, 0) != 0) {
    SetErrorFor(errno, path);
    close(fd);
    return INVALID_HANDLE_VALUE;
  }
  // Read again because st is still empty for a file this call created, and its inode is needed as
  // the id.
  fstat(fd, &st);
  auto* f = new FileObject{{&kFileOps, 0, {}}, fd, access, share, {st.st_dev, st.st_ino}, path,
                           (flags & FILE_FLAG_DELETE_ON_CLOSE) != 0};
  OpenFiles().push_back(f);
  if (!existed) RecordCreation(path, who, attrs);
  // New and overwritten files take the attributes given here, and the erase drops any left by an
  // earlier owner of the inode. OPEN_ALWAYS on an existing file leaves them alone.
  if (!existed || disposition == CREATE_ALWAYS) {
    const DWORD kept = flags & kKeptAttributeMask;
    if (kept != 0) {
      KeptAttributes()[f->id] = kept;
    } else {
      KeptAttributes().erase(f->id);
    }
  }
  HANDLE h = KernelHandleNew(&f->base);
  // The call succeeds either way; the last error is how a caller learns that the file was already
  // there.
  const bool reports_existing = existed && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS);
  SetLastError(reports_existing ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return h;
}

namespace {
// The checks ReadFile and WriteFile share: synchronous I/O, a buffer, the access right.
bool TransferAllowed(const FileObject* f, const void* buffer, DWORD count, OVERLAPPED* overlapped, DWORD right) {
  if (overlapped != nullptr || (buffer == nullptr && count > 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  if ((f->access & right) == 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  return true;
}
}  // namespace

RARIVA_EXPORT BOOL ReadFile(HANDLE file, void* buffer, DWORD count, DWORD* read_count, OVERLAPPED* overlapped) {
  if (read_count != nullptr) *read_count = 0;
  KernelRef ref(file, ObjectKind::File);
  if (!ref) return FALSE;
  auto* f = ref.as<FileObject>();
  if (!TransferAllowed(f, buffer, count, overlapped, GENERIC_READ)) return FALSE;
  {
    // The lock covers only the hook test, so a long read does not hold up other file calls.
    std::lock_guard<std::mutex> lk(KernelLock());
    if (FailsCall(f->path, kPlatformFailRead)) {
      SetLastError(kErrorReadFault);
      return FALSE;
    }
  }
  DWORD done = 0;
  auto* out = static_cast<unsigned char*>(buffer);
  while (done < count) {
    // Repeats until count bytes have arrived, the file ends or an error occurs. After an error
    // *read_count holds what was read before it.
    const ssize_t n = read(f->fd, out + done, count - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (read_count != nullptr) *read_count = done;
      SetLastError(WinErrorFromErrno(errno));
      return FALSE;
    }
    if (n == 0) break;  // end of file: success with a short count
    done += static_cast<DWORD>(n);
  }
  if (read_count != nullptr) *read_count = done;
  return TRUE;
}

namespace {
// PlatformStopAtWrite: the files it watches, the call it stops at, and how.
std::mutex g_stop_mutex;
std::string g_stop_name;
DWORD g_stop_call = 0, g_stop_bytes = 0, g_stop_calls_seen = 0;
BOOL g_stop_ends_process = FALSE;

// True when this write or flush of f is the one to stop at, with how to stop.
bool StopsHere(const FileObject* f, DWORD* bytes, bool* end_process) {
  const std::lock_guard<std::mutex> lock(g_stop_mutex);
  if (g_stop_call == 0 || f->path.find(g_stop_name) == std::string::npos) return false;
  *bytes = g_stop_bytes;
  *end_process = g_stop_ends_process != FALSE;
  // Only calls on matching files are counted, writes and flushes together. With g_stop_call 3, the
  // first two pass, the third stops, and the fourth passes again because the test is for equality.
  return ++g_stop_calls_seen == g_stop_call;
}
}  // namespace

RARIVA_EXPORT void PlatformStopAtWrite(LPCWSTR name_part, DWORD call, DWORD bytes, BOOL end_process) {
  const std::lock_guard<std::mutex> lock(g_stop_mutex);
  g_stop_name = name_part != nullptr ? WideToUtf8(name_part) : std::string();
  g_stop_call = name_part != nullptr ? call : 0;
  g_stop_bytes = bytes;
  g_stop_ends_process = end_process;
  // Each setting starts a fresh count, so call is relative to this point. A null name switches the
  // hook off through g_stop_call.
  g_stop_calls_seen = 0;
}

namespace {
// PlatformSparseWrites: the files whose writes only leave holes.
std::mutex g_sparse_mutex;
std::string g_sparse_name;
std::atomic<bool> g_sparse{false};

bool SparseHere(const FileObject* f) {
  // Keeps ordinary writes off the mutex while the hook is off. The flag is read again under the
  // mutex, since PlatformSparseWrites may have changed it together with the name in the meantime.
  if (!g_sparse.load()) return false;
  const std::lock_guard<std::mutex> lock(g_sparse_mutex);
  return g_sparse.load() && f->path.find(g_sparse_name) != std::string::npos;
}

// Moves fd's position on by count, growing the file to it (no data is written).
bool SkipWrite(int fd, DWORD count) {
  struct stat st{};
  const off_t at = lseek(fd, 0, SEEK_CUR);
  if (at < 0 || fstat(fd, &st) != 0) return false;
  // At position 100 of a 100-byte file, a count of 50 grows the file to 150 and moves there. At
  // position 10 the size stays 100, the old bytes remain and the position becomes 60.
  const off_t end = at + static_cast<off_t>(count);
  if (end > st.st_size && ftruncate(fd, end) != 0) return false;
  return lseek(fd, end, SEEK_SET) == end;
}
}  // namespace

RARIVA_EXPORT void PlatformSparseWrites(LPCWSTR name_part) {
  const std::lock_guard<std::mutex> lock(g_sparse_mutex);
  g_sparse.store(name_part != nullptr);
  g_sparse_name = name_part != nullptr ? WideToUtf8(name_part) : std::string();
}

RARIVA_EXPORT BOOL WriteFile(HANDLE file, const void* buffer, DWORD count, DWORD* written, OVERLAPPED* overlapped) {
  if (written != nullptr) *written = 0;
  KernelRef ref(file, ObjectKind::File);
  if (!ref) return FALSE;
  auto* f = ref.as<FileObject>();
  if (!TransferAllowed(f, buffer, count, overlapped, GENERIC_WRITE)) return FALSE;
  size_t done = 0;
  DWORD stop_bytes = 0;
  bool stop_ends = false;
  if (StopsHere(f, &stop_bytes, &stop_ends)) {
    // With count 100 and stop_bytes 30, 30 bytes reach the file. Then the process ends through
    // _exit, without destructors or exit handlers, or the call fails as a full disk with 30 in
    // *written.
    WriteAll(f->fd, static_cast<const unsigned char*>(buffer), count < stop_bytes ? count : stop_bytes, &done);
    if (stop_ends) _exit(kStoppedProcessExit);
    if (written != nullptr) *written = static_cast<DWORD>(done);
    SetLastError(ERROR_DISK_FULL);
    return FALSE;
  }
  if (SparseHere(f)) {
    if (!SkipWrite(f->fd, count)) {
      SetLastError(WinErrorFromErrno(errno));
      return FALSE;
    }
    if (written != nullptr) *written = count;
    return TRUE;
  }
  const bool ok = WriteAll(f->fd, static_cast<const unsigned char*>(buffer), count, &done);
  if (written != nullptr) *written = static_cast<DWORD>(done);
  if (!ok) {
    SetLastError(WinErrorFromErrno(errno));
    return FALSE;
  }
  return TRUE;
}

RARIVA_EXPORT BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, LARGE_INTEGER* position, DWORD method) {
  KernelRef ref(file, ObjectKind::File);
  if (!ref) return FALSE;
  // An unknown method maps to -1, which serves as the mark for refusal because the three SEEK
  // values are not negative.
  const int whence = method == FILE_BEGIN ? SEEK_SET : method == FILE_CURRENT ? SEEK_CUR : method == FILE_END ? SEEK_END : -1;
  if (whence < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  {
    std::lock_guard<std::mutex> lk(KernelLock());
    if (FailsCall(ref.as<FileObject>()->path, kPlatformFailSeek)) {
      SetLastError(kErrorSeek);
      return FALSE;
    }
  }
  // lseek refuses a negative result with EINVAL, which is Windows' 87 (a "negative seek").
  const off_t pos = lseek(ref.as<FileObject>()->fd, static_cast<off_t>(distance.QuadPart), whence);
  if (pos < 0) {
    SetLastError(errno == EINVAL ? ERROR_NEGATIVE_SEEK : WinErrorFromErrno(errno));
    return FALSE;
  }
  if (position != nullptr) position->QuadPart = pos;
  return TRUE;
}

// high supplies the upper half of the distance and receives that of the new position. A distance
// of -1 without it means one byte back; with *high at 0 the same bits mean 4294967295 bytes
// forward. On failure *high is left as it was.
RARIVA_EXPORT DWORD SetFilePointer(HANDLE file, LONG distance, LONG* high, DWORD method) {
  // Without a high word the distance is a signed 32-bit value.
  const int64_t d = high != nullptr ? static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(*high)) << 32) |
                                                           static_cast<uint32_t>(distance))
                                    : static_cast<int64_t>(distance);
  LARGE_INTEGER pos{};
  if (!SetFilePointerEx(file, LARGE_INTEGER{d}, &pos, method)) return INVALID_SET_FILE_POINTER;
  if (high != nullptr) *high = static_cast<LONG>(pos.QuadPart >> 32);
  SetLastError(ERROR_SUCCESS);  // a low word of 0xFFFFFFFF is then told from a failure
  return static_cast<DWORD>(pos.QuadPart);
}

RARIVA_EXPORT BOOL SetEndOfFile(HANDLE file) {
  KernelRef ref(file, ObjectKind::File);
  if (!ref) return FALSE;
  const int fd = ref.as<FileObject>()->fd;
  // The current position becomes the size: the file is cut there, or extended with zeros when the
  // position lies beyond the end. The position itself does not move.
  const off_t pos = lseek(fd, 0, SEEK_CUR);
  if (pos < 0 || ftruncate(fd, pos) != 0) {
    SetLastError(WinErrorFromErrno(errno));
    return FALSE;
  }
  return TRUE;
}

RARIVA_EXPORT BOOL GetFileSizeEx(HANDLE file, LARGE_INTEGER* size) {
  KernelRef ref(file, ObjectKind::File);
  if (!ref) return FALSE;
  struct stat st{};
  if (size == nullptr || fstat(ref.as<FileObject>()->fd, &st) != 0) {
    SetLastError(size == nullptr ? ERROR_INVALID_PARAMETER : WinErrorFromErrno(errno));
    return FALSE;
  }
  size->QuadPart = st.st_size;
  return TRUE;
}

RARIVA_EXPORT DWORD GetFileSize(HANDLE file, DWORD* high) {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file, &size)) return INVALID_FILE_SIZE;
  if (high != nullptr) *high = static_cast<DWORD>(static_cast<uint64_t>(size.QuadPart) >> 32);
  // A size whose low word is 0xFFFFFFFF looks like INVALID_FILE_SIZE; a cleared last error tells
  // the two apart.
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(size.QuadPart);
}

RARIVA_EXPORT BOOL FlushFileBuffers(HANDLE file) {
  KernelRef ref(file, ObjectKind::File);
  if (!ref) return FALSE;
  DWORD stop_bytes = 0;
  bool stop_ends = false;
  // A flush uses the same counter as the writes, so after two writes a stop at call 3 falls on the
  // flush. The byte count has no use here.
  if (StopsHere(ref.as<FileObject>(), &stop_bytes, &stop_ends)) {
    if (stop_ends) _exit(kStoppedProcessExit);
    SetLastError(ERROR_WRITE_FAULT);
    return FALSE;
  }
  if (fsync(ref.as<FileObject>()->fd) != 0) {
    SetLastError(WinErrorFromErrno(errno));
    return FALSE;
  }
  return TRUE;
}

RARIVA_EXPORT BOOL DeleteFileW(LPCWSTR name) {
  const std::string path = HostName(name);
  const std::u16string who = CallerIdentity();
  std::lock_guard<std::mutex> lk(KernelLock());
  struct stat st{};
  if (path.empty() || stat(path.c_str(), &st) != 0) {
    SetErrorFor(path.empty() ? ENOENT : errno, path);
    return FALSE;
  }
  // Comes after the lookup, so deleting a name that does not exist is not counted as a change.
  if (!ChangeAllowed(path, who)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (S_ISDIR(st.st_mode)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (!DeleteAllowed(path)) {
    SetLastError(ERROR_SHARING_VIOLATION);
    return FALSE;
  }
  if (FailsCall(path, kPlatformFailDelete)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (unlink(path.c_str()) != 0) {
    SetErrorFor(errno, path);
    return FALSE;
  }
  if (g_grow_free_on_delete.load()) {
    ULONGLONG now = g_disk_free_override.load();
    // A failed exchange reloads now, so the size is added to the current figure, and the loop ends
    // if the override was removed meanwhile. With 1000 bytes free, deleting a 200-byte file leaves
    // 1200.
    while (now != ULLONG_MAX && !g_disk_free_override.compare_exchange_weak(now, now + st.st_size)) {
    }
  }
  KeptAttributes().erase({st.st_dev, st.st_ino});
  return TRUE;
}

RARIVA_EXPORT BOOL MoveFileExW(LPCWSTR from, LPCWSTR to, DWORD flags) {
  const std::string src = HostName(from), dst = HostName(to);
  const std::u16string who = CallerIdentity();
  std::lock_guard<std::mutex> lk(KernelLock());
  struct stat st{};
  // lstat is used because rename moves a link itself, so a link with a missing target can be moved
  // too.
  if (src.empty() || dst.empty() || lstat(src.c_str(), &st) != 0) {
    SetErrorFor(src.empty() || dst.empty() ? ENOENT : errno, src);
    return FALSE;
  }
  // Evaluated separately so that both names are counted even when the source is refused; a rename
  // adds 2 to the caller's changes.
  const bool src_allowed = ChangeAllowed(src, who);
  if (!ChangeAllowed(dst, who) || !src_allowed) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if ((flags & MOVEFILE_REPLACE_EXISTING) == 0 && access(dst.c_str(), F_OK) == 0) {
    SetLastError(ERROR_ALREADY_EXISTS);
    return FALSE;
  }
  // A target that does not exist passes, as DeleteAllowed finds nothing to protect.
  if (!DeleteAllowed(src) || !DeleteAllowed(dst)) {
    SetLastError(ERROR_SHARING_VIOLATION);
    return FALSE;
  }
  // Without replace the move must not take a name another process made since the test
  // above: renameat2 refuses an existing target in the same step; where the file system
  // lacks it, a hard link does the same for files.
  const bool no_replace = (flags & MOVEFILE_REPLACE_EXISTING) == 0;
  int moved = no_replace ? renameat2(AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE)
                         : rename(src.c_str(), dst.c_str());
  // EINVAL is how renameat2 reports a file system without RENAME_NOREPLACE. Folders are left out
  // because they cannot be hard linked. link fails with EEXIST on a taken name, which the test
  // below turns into the same error as renameat2 would.
  if (moved != 0 && no_replace && errno == EINVAL && !S_ISDIR(st.st_mode)) {
    moved = link(src.c_str(), dst.c_str());
    if (moved == 0) unlink(src.c_str());
  }
  if (moved == 0) return TRUE;
  if (errno == EEXIST) {
    SetLastError(ERROR_ALREADY_EXISTS);
    return FALSE;
  }
  if (errno != EXDEV) {
    SetErrorFor(errno, dst);
    return FALSE;
  }
  if ((flags & MOVEFILE_COPY_ALLOWED) == 0 || S_ISDIR(st.st_mode)) {
    SetLastError(ERROR_NOT_SAME_DEVICE);
    return FALSE;
  }
  // Reached only across file systems, where rename cannot work. The source is unlinked after a
  // complete copy, so a failed one leaves it in place, with the last error set by CopyContents.
  if (!CopyContents(src, dst, no_replace)) return FALSE;
  unlink(src.c_str());
  return TRUE;
}

RARIVA_EXPORT BOOL MoveFileW(LPCWSTR from, LPCWSTR to) { return MoveFileExW(from, to, MOVEFILE_COPY_ALLOWED); }

RARIVA_EXPORT BOOL CopyFileW(LPCWSTR from, LPCWSTR to, BOOL fail_if_exists) {
  const std::string src = HostName(from), dst = HostName(to);
  if (src.empty() || dst.empty()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  return CopyContents(src, dst, fail_if_exists != FALSE) ? TRUE : FALSE;
}

RARIVA_EXPORT BOOL CreateDirectoryW(LPCWSTR name, SECURITY_ATTRIBUTES* attrs) {
  const std::string path = HostName(name);
  const std::u16string who = CallerIdentity();
  std::lock_guard<std::mutex> lk(KernelLock());
  if (!path.empty() && !ChangeAllowed(path, who)) {
    struct stat st{};
    // A caller without the right to write still learns that the folder exists, so code that
    // creates a folder only if missing can carry on.
    SetLastError(lstat(path.c_str(), &st) == 0 ? ERROR_ALREADY_EXISTS : ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (path.empty() || mkdir(path.c_str(), 0777) != 0) {
    const int err = path.empty() ? ENOENT : errno;
    // mkdir reports ENOENT for a missing parent, never for the folder about to be made, hence the
    // path error.
    SetLastError(err == EEXIST ? ERROR_ALREADY_EXISTS : err == ENOENT ? ERROR_PATH_NOT_FOUND : WinErrorFromErrno(err));
    return FALSE;
  }
  RecordCreation(path, who, attrs);
  return TRUE;
}

RARIVA_EXPORT BOOL RemoveDirectoryW(LPCWSTR name) {
  const std::string path = HostName(name);
  if (path.empty() || rmdir(path.c_str()) != 0) {
    SetErrorFor(path.empty() ? ENOENT : errno, path);
    return FALSE;
  }
  return TRUE;
}

RARIVA_EXPORT DWORD GetFileAttributesW(LPCWSTR name) {
  const std::string path = HostName(name);
  struct stat st{};
  if (path.empty() || lstat(path.c_str(), &st) != 0) {
    SetErrorFor(path.empty() ? ENOENT : errno, path);
    return INVALID_FILE_ATTRIBUTES;
  }
  const bool link = S_ISLNK(st.st_mode);
  if (link) {
    struct stat target{};
    // A link that resolves is described by its target: one to a folder shows both the reparse
    // point and the directory attribute. A dangling one keeps its own status and is reported as a
    // reparse point alone.
    st = stat(path.c_str(), &target) == 0 ? target : st;
  }
  std::lock_guard<std::mutex> lk(KernelLock());
  return link && S_ISLNK(st.st_mode) ? FILE_ATTRIBUTE_REPARSE_POINT : AttributesOf(st, link);
}

RARIVA_EXPORT BOOL SetFileAttributesW(LPCWSTR name, DWORD attributes) {
  const std::string path = HostName(name);
  struct stat st{};
  if (path.empty() || stat(path.c_str(), &st) != 0) {
    SetErrorFor(path.empty() ? ENOENT : errno, path);
    return FALSE;
  }
  const mode_t writable = S_IWUSR;
  // Setting read-only takes away all three write bits, while clearing it gives back only the
  // owner's: 0664 becomes 0444 and then 0644.
  const mode_t mode = (attributes & FILE_ATTRIBUTE_READONLY) != 0 ? (st.st_mode & ~(S_IWUSR | S_IWGRP | S_IWOTH))
                                                                  : (st.st_mode | writable);
  if (chmod(path.c_str(), mode & 07777) != 0) {
    SetErrorFor(errno, path);
    return FALSE;
  }
  std::lock_guard<std::mutex> lk(KernelLock());
  const DWORD kept = attributes & kKeptAttributeMask;
  // The set is replaced as a whole, so a kept attribute missing from the argument is dropped.
  if (kept != 0) {
    KeptAttributes()[{st.st_dev, st.st_ino}] = kept;
  } else {
    KeptAttributes().erase({st.st_dev, st.st_ino});
  }
  return TRUE;
}

RARIVA_EXPORT HANDLE FindFirstFileW(LPCWSTR pattern, WIN32_FIND_DATAW* data) {
  if (pattern == nullptr || data == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  const std::u16string win(pattern);
  // "C:\logs\*.txt" splits into the folder "C:\logs\" and the leaf "*.txt". Without a separator
  // the current folder is searched.
  const size_t sep = win.find_last_of(u"\\/:");
  const std::u16string leaf = sep == std::u16string::npos ? win : win.substr(sep + 1);
  const std::string folder = sep == std::u16string::npos ? std::string(".") : WinPathToHost(win.substr(0, sep + 1));
  DIR* dir = folder.empty() ? nullptr : opendir(folder.c_str());
  if (dir == nullptr) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  auto* find = new FindObject{{&kFindOps, 0, {}}, {}, 0};
  // The whole folder is read now, so later changes do not show up in the search. Entries keep the
  // order readdir gives, and "." and ".." are included when the pattern matches them.
  while (const dirent* d = readdir(dir)) {
    const std::u16string name = Utf8ToWide(d->d_name);
    if (!WildcardMatch(leaf, name)) continue;
    FindEntry e{name, {}, false};
    if (fstatat(dirfd(dir), d->d_name, &e.st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // vanished meanwhile
    e.link = S_ISLNK(e.st.st_mode);
    if (e.link) fstatat(dirfd(dir), d->d_name, &e.st, 0);  // a dangling link keeps its own status
    find->entries.push_back(std::move(e));
  }
  closedir(dir);
  // A folder without a match is ERROR_FILE_NOT_FOUND, while one that cannot be opened was
  // ERROR_PATH_NOT_FOUND above.
  if (find->entries.empty()) {
    delete find;
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  FillFindData(find->entries[0], data);
  find->next = 1;
  std::lock_guard<std::mutex> lk(KernelLock());
  return KernelHandleNew(&find->base);
}

RARIVA_EXPORT BOOL FindNextFileW(HANDLE h, WIN32_FIND_DATAW* data) {
  FindEntry entry;
  {
    std::lock_guard<std::mutex> lk(KernelLock());
    auto* find = reinterpret_cast<FindObject*>(KernelHandleGet(h, ObjectKind::Find));
    if (find == nullptr) return FALSE;
    if (data == nullptr) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    if (find->next >= find->entries.size()) {
      SetLastError(ERROR_NO_MORE_FILES);
      return FALSE;
    }
    // Copied under the lock, so closing the search from another thread cannot free the entry while
    // it is in use. The lock is released first because FillFindData takes it.
    entry = find->entries[find->next++];
  }
  FillFindData(entry, data);
  return TRUE;
}

RARIVA_EXPORT BOOL FindClose(HANDLE find) { return KernelCloseFindHandle(find); }

RARIVA_EXPORT UINT GetTempFileNameW(LPCWSTR folder, LPCWSTR prefix, UINT unique, LPWSTR out) {
  if (folder == nullptr || out == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  constexpr size_t kPrefixChars = 3;
  constexpr UINT kNumberMask = 0xFFFF;
  std::u16string base(folder);
  if (!base.empty() && base.back() != u'\\' && base.back() != u'/') base += u'\\';
  // Only three characters of the prefix are used: "report" with number 0x1A2B gives rep1A2B.tmp.
  base += std::u16string(prefix != nullptr ? prefix : u"").substr(0, kPrefixChars);
  auto name_for = [&base](UINT n) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "%X", n & kNumberMask);
    return base + Utf8ToWide(hex) + u".tmp";
  };
  auto copy_out = [out](const std::u16string& s) {
    // out is taken to hold MAX_PATH characters, terminator included.
    if (s.size() >= MAX_PATH) return false;
    std::copy(s.begin(), s.end(), out);
    out[s.size()] = 0;
    return true;
  };
  // A number chosen by the caller only forms the name; no file is created and none is looked for.
  if (unique != 0) {
    if (!copy_out(name_for(unique))) {
      SetLastError(ERROR_FILENAME_EXCED_RANGE);
      return 0;
    }
    return unique & kNumberMask;
  }
  static std::atomic<UINT> next{0};
  // The counter separates calls within the same tick, and the tick count varies the start from one
  // run to the next.
  UINT start = next.fetch_add(1) + GetTickCount();
  for (UINT tries = 0; tries <= kNumberMask; ++tries) {
    const UINT n = (start + tries) & kNumberMask;
    // Zero is the failure result, so it cannot be used as a number. The other 65535 values are
    // each tried once.
    if (n == 0) continue;
    const std::u16string name = name_for(n);
    if (name.size() >= MAX_PATH) {
      SetLastError(ERROR_FILENAME_EXCED_RANGE);
      return 0;
    }
    // CREATE_NEW claims the name in one step, so two callers cannot receive the same one. The
    // empty file stays behind to hold it.
    HANDLE h = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      CloseHandle(h);
      copy_out(name);
      SetLastError(ERROR_SUCCESS);
      return n;
    }
    if (GetLastError() != ERROR_FILE_EXISTS) return 0;  // the folder's fault: trying further will not help
  }
  return 0;
}

RARIVA_EXPORT BOOL GetDiskFreeSpaceExW(LPCWSTR folder, ULARGE_INTEGER* free_to_caller, ULARGE_INTEGER* total,
                                       ULARGE_INTEGER* total_free) {
  const std::string path = folder != nullptr ? WinPathToHost(folder) : std::string(".");
  struct statvfs vfs{};
  if (path.empty() || statvfs(path.c_str(), &vfs) != 0) {
    SetErrorFor(path.empty() ? ENOENT : errno, path);
    return FALSE;
  }
  // f_bavail leaves out the blocks reserved for the superuser and f_bfree includes them; both are
  // counted in units of f_frsize.
  uint64_t avail = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  uint64_t free_all = static_cast<uint64_t>(vfs.f_bfree) * vfs.f_frsize;
  uint64_t size = static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize;
  const ULONGLONG forced = g_disk_free_override.load();
  if (forced != ULLONG_MAX) {
    avail = free_all = forced;
    // The total is raised where needed so that free space does not exceed it: forcing 200 on a
    // disk of 100 reports a total of 200.
    size = std::max<uint64_t>(size, forced);
  }
  if (free_to_caller != nullptr) free_to_caller->QuadPart = avail;
  if (total != nullptr) total->QuadPart = size;
  if (total_free != nullptr) total_free->QuadPart = free_all;
  return TRUE;
}

void FileStateForgetAll() {
  std::lock_guard<std::mutex> lk(KernelLock());
  // Attributes of files still open stay: their inodes cannot be reused.
  std::map<FileId, DWORD> open_kept;
  for (const FileObject* f : OpenFiles()) {
    auto it = KeptAttributes().find(f->id);
    // insert ignores a repeated id, so a file opened several times is carried over once.
    if (it != KeptAttributes().end()) open_kept.insert(*it);
  }
  KeptAttributes().swap(open_kept);
  // The write rules and the change counts are not touched here.
  CreationRecords().clear();
}

RARIVA_EXPORT void PlatformFailFileCalls(LPCWSTR name_part, DWORD mask) {
  std::lock_guard<std::mutex> lk(KernelLock());
  g_fail_name = name_part != nullptr ? WideToUtf8(name_part) : std::string();
  g_fail_mask = name_part != nullptr ? mask : 0;
}

RARIVA_EXPORT DWORD PlatformOpenFileCount() {
  std::lock_guard<std::mutex> lk(KernelLock());
  return static_cast<DWORD>(OpenFiles().size());
}

RARIVA_EXPORT void PlatformGrowFreeSpaceOnDelete(BOOL grow) { g_grow_free_on_delete.store(grow != FALSE); }

RARIVA_EXPORT void PlatformDenyWrites(LPCWSTR folder, LPCWSTR identity) {
  std::lock_guard<std::mutex> lk(KernelLock());
  // A null folder clears the rules for every identity; any other call adds one to those in force.
  if (folder == nullptr) {
    WriteRules().clear();
    return;
  }
  // The slashes at the end are stripped because ChangeAllowed expects a slash right after the
  // folder's text.
  std::string host = HostName(folder);
  while (host.size() > 1 && host.back() == '/') host.pop_back();
  WriteRules().push_back({host, identity != nullptr ? std::u16string(identity) : std::u16string()});
}

RARIVA_EXPORT BOOL PlatformCreationRecord(LPCWSTR path, WCHAR* identity, DWORD identity_chars, WCHAR* descriptor,
                                          DWORD descriptor_chars) {
  const std::string host = HostName(path);
  std::lock_guard<std::mutex> lk(KernelLock());
  auto it = CreationRecords().find(host);
  if (it == CreationRecords().end()) return FALSE;
  auto copy = [](const std::u16string& s, WCHAR* out, DWORD chars) {
    // Each text is optional: a null or zero-length buffer is skipped, and a short one gets a cut
    // but terminated text.
    if (out == nullptr || chars == 0) return;
    const size_t n = std::min<size_t>(s.size(), chars - 1);
    std::copy_n(s.begin(), n, out);
    out[n] = 0;
  };
  copy(it->second.identity, identity, identity_chars);
  copy(it->second.descriptor, descriptor, descriptor_chars);
  return TRUE;
}

RARIVA_EXPORT DWORD PlatformFileChangesBy(LPCWSTR identity) {
  if (identity == nullptr) return 0;
  std::lock_guard<std::mutex> lk(KernelLock());
  // find is used instead of the index operator, so asking about an unknown identity adds no entry.
  auto it = ChangesBy().find(identity);
  return it == ChangesBy().end() ? 0 : it->second;
}
