// Operations on named files. Every name goes through gio_host_name before the host sees
// it; nothing is left open on any path.
#include "ostra/pell/pell-core/gio/gio-fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ostra/pell/pell-core/gio/gio-uri.h"
#include "ostra/pell/pell-core/gio/gio.h"

namespace {

// Also the value GIO_block_size reports, so changing it changes what callers see.
constexpr size_t kCopyBlock = 512;

using HostName = char[kGioHostNameMax];

// Called after a failure, so errno 0 must not come out as success.
int32_t code_of(int e) { return e == 0 ? GIO_ERR_OTHER : GIO_errno_code(e); }

// The array is taken by reference so that sizeof gives its full size; as a plain parameter it
// would decay to a pointer.
int32_t host_of(const char* name, HostName& host) { return gio_host_name(name, host, sizeof host); }

// Copies between host paths; `exclusive` creates the target only when it does not exist.
int32_t copy_host(const char* source, const char* target, bool exclusive) {
  FILE* in = std::fopen(source, "rb");
  if (in == nullptr) return code_of(errno);
  struct stat src{};
  struct stat dst{};
  if (fstat(fileno(in), &src) != 0) {
    // Saved because fclose may overwrite errno before it is translated.
    const int e = errno;
    std::fclose(in);
    return code_of(e);
  }
  if (S_ISDIR(src.st_mode)) {
    std::fclose(in);
    return GIO_EACCES;  // the host opens folders for reading; a copy of one is refused
  }
  // "wb" on the source itself (same name, a ".." form or a hard link) would empty it.
  if (stat(target, &dst) == 0 && dst.st_dev == src.st_dev && dst.st_ino == src.st_ino) {
    std::fclose(in);
    return GIO_EACCES;
  }
  // With "x" the host creates the file or fails in one step, so a target that appears after the
  // caller's own check is still not overwritten. That case is reported as GIO_EACCES, like the
  // other refusals to overwrite.
  FILE* out = std::fopen(target, exclusive ? "wbx" : "wb");
  if (out == nullptr) {
    const int e = errno;
    std::fclose(in);
    return exclusive && e == EEXIST ? GIO_EACCES : code_of(e);
  }
  int32_t code = GIO_OK;
  char block[kCopyBlock];
  for (;;) {
    const size_t n = std::fread(block, 1, sizeof block, in);
    if (n > 0 && std::fwrite(block, 1, n, out) != n) {
      code = code_of(errno);
      break;
    }
    // A short block ends the loop, and ferror separates a read error from the end. 1300 bytes come
    // as 512, 512 and 276; 1024 bytes need a third read of 0, which the n > 0 test keeps from
    // being written.
    if (n < sizeof block) {
      if (std::ferror(in)) code = code_of(errno);
      break;
    }
  }
  std::fclose(in);
  // A failed close can lose the last bytes: it fails the copy like a failed write.
  if (std::fclose(out) != 0 && code == GIO_OK) code = code_of(errno);
  // Opening the target emptied or created it, so after a failure it holds a partial copy at best
  // and is removed.
  if (code != GIO_OK) unlink(target);
  return code;
}

// Tries the host's rename first and falls back in two steps: link and unlink where no-replace is
// unsupported, copy and unlink across volumes. Errors from link feed the same EEXIST and EXDEV
// tests below.
int32_t rename_host(const char* source, const char* target, bool overwrite) {
  int r = overwrite ? rename(source, target) : renameat2(AT_FDCWD, source, AT_FDCWD, target, RENAME_NOREPLACE);
  if (r != 0 && !overwrite && (errno == EINVAL || errno == ENOSYS)) {
    // A file system without the no-replace rename: a link is never made over a name.
    r = link(source, target);
    // If the old name cannot be removed, the new link is taken away again, so the file keeps its
    // original name alone.
    if (r == 0 && unlink(source) != 0) {
      unlink(target);
      return GIO_ERR_OS;
    }
  }
  if (r == 0) return GIO_OK;
  if (!overwrite && errno == EEXIST) return GIO_EACCES;
  if (errno == EXDEV) {
    // Another volume: copy, then remove the source.
    const int32_t code = copy_host(source, target, !overwrite);
    // A refusal stays recognisable as GIO_EACCES; other copy failures are folded into the general
    // rename error.
    if (code != GIO_OK) return code == GIO_EACCES ? code : GIO_ERR_OS;
    return unlink(source) == 0 ? GIO_OK : GIO_ERR_OS;
  }
  return GIO_ERR_OS;
}

// False also when the name cannot be converted, and *st is meaningful only after true. stat
// follows symbolic links, so a link counts as what it points to.
bool exists(const char* name, struct stat* st) {
  HostName host;
  return host_of(name, host) == GIO_OK && stat(host, st) == 0;
}

// Settles the final target before touching anything. A null destination means the source's file
// name with no folder, an existing folder receives that file name inside it, and any other
// destination is used as given. Copying "in/a.txt" to an existing folder "out" targets
// "out\a.txt".
int32_t move_or_copy(const char* source, const char* destination, uint8_t overwrite, bool copy) {
  if (source == nullptr) return GIO_EINVAL;
  char joined[kGioPathRoom];
  const char* target = destination;
  bool was_joined = false;
  if (destination == nullptr) {
    const int32_t code = gio_path_join(source, nullptr, joined);
    if (code != GIO_OK) return code;
    target = joined;
    was_joined = true;
  } else {
    const size_t n = strnlen(destination, kGioPathRoom);
    struct stat st{};
    // An empty or overlong destination is not probed; it passes on to host_of, which decides its
    // code.
    if (n >= 1 && n < kGioPathRoom && exists(destination, &st)) {
      if (!S_ISDIR(st.st_mode)) {
        if (!overwrite) return GIO_EACCES;
      } else {
        const int32_t code = gio_path_join(source, destination, joined);
        if (code != GIO_OK) return code;
        target = joined;
        was_joined = true;
      }
    }
  }
  struct stat st{};
  // A joined name has not been looked up yet, unlike a destination given as a file.
  if (was_joined && !overwrite && exists(target, &st)) return GIO_EACCES;
  HostName from;
  HostName to;
  int32_t code = host_of(source, from);
  if (code == GIO_OK) code = host_of(target, to);
  if (code != GIO_OK) return copy ? code : GIO_ERR_OS;
  // The no-overwrite rule is passed down as well, because the target may come into being after the
  // checks above.
  return copy ? copy_host(from, to, !overwrite) : rename_host(from, to, overwrite != 0);
}

}  // namespace

// Puts the file name of name behind folder; a null or empty folder gives the bare file name. out
// needs kGioPathRoom bytes and is written only on success.
int32_t gio_path_join(const char* name, const char* folder, char* out) {
  if (name == nullptr || out == nullptr) return GIO_EINVAL;
  const size_t name_length = strnlen(name, kGioNameMax + 1);
  if (name_length > kGioNameMax) return GIO_ENAMETOOLONG;
  size_t start = name_length;
  while (start > 0 && name[start - 1] != '\\' && name[start - 1] != '/') --start;
  const char* file = name + start;
  const size_t file_length = name_length - start;
  // Names ending in a separator, "." and ".." name no file, so they are refused.
  if (file_length == 0 || (file_length == 1 && file[0] == '.') ||
      (file_length == 2 && file[0] == '.' && file[1] == '.')) {
    return GIO_EINVAL;
  }
  const size_t folder_length = folder != nullptr ? strnlen(folder, kGioPathRoom) : 0;
  const bool separator =
      folder_length > 0 && folder[folder_length - 1] != '\\' && folder[folder_length - 1] != '/';
  // For "in/a.txt" and "out", start is 3 and the file name has 5 characters: 3 + 1 + 5 = 9, the
  // name is copied to offset 4 and the terminator goes to offset 9. A folder with no end within
  // kGioPathRoom counts as that length and fails the next test.
  const size_t total = folder_length + (separator ? 1 : 0) + file_length;
  if (total >= kGioPathRoom) return GIO_ENAMETOOLONG;
  if (folder_length > 0) std::memcpy(out, folder, folder_length);
  if (separator) out[folder_length] = '\\';
  std::memcpy(out + total - file_length, file, file_length);
  out[total] = 0;
  return GIO_OK;
}

// Plain copy for callers that already have the exact target: an existing file is replaced, and a
// folder as target is not expanded.
int32_t gio_file_copy_data(const char* source, const char* target) {
  if (source == nullptr || target == nullptr) return GIO_EINVAL;
  HostName from;
  HostName to;
  int32_t code = host_of(source, from);
  if (code == GIO_OK) code = host_of(target, to);
  return code == GIO_OK ? copy_host(from, to, false) : code;
}

int32_t GIO_remove(const char* path) {
  if (path == nullptr) return GIO_EINVAL;
  HostName host;
  const int32_t code = host_of(path, host);
  if (code != GIO_OK) return code;
  // On this host remove also deletes an empty folder.
  return std::remove(host) == 0 ? GIO_OK : code_of(errno);
}

int32_t GIO_rename(const char* source, const char* destination, uint8_t overwrite) {
  return move_or_copy(source, destination, overwrite, false);
}

int32_t GIO_copy(const char* source, const char* destination, uint8_t overwrite) {
  return move_or_copy(source, destination, overwrite, true);
}

// The flag is set to 0 once the arguments pass, so a later failure leaves it 0. A name that cannot
// be converted counts as not found.
int32_t GIO_is_directory(const char* path, uint8_t* is_directory) {
  if (path == nullptr || is_directory == nullptr) return GIO_EINVAL;
  const size_t n = strnlen(path, kGioPathRoom);
  if (n == 0 || n >= kGioPathRoom) return GIO_EINVAL;
  *is_directory = 0;
  HostName host;
  if (host_of(path, host) != GIO_OK) return GIO_ENOENT;
  struct stat st{};
  if (stat(host, &st) != 0) {
    switch (errno) {
      case ENOENT: case ENOTDIR: case ENAMETOOLONG: case ELOOP: return GIO_ENOENT;
      case EACCES: case EPERM: case EBUSY: return GIO_EACCES;
      default: return GIO_ERR_OTHER;
    }
  }
  *is_directory = S_ISDIR(st.st_mode) ? 1 : 0;
  return GIO_OK;
}

// Follows symbolic links, and leaves *size untouched on failure.
int32_t GIO_file_size(const char* path, uint64_t* size) {
  if (path == nullptr || size == nullptr) return GIO_EINVAL;
  HostName host;
  const int32_t code = host_of(path, host);
  if (code != GIO_OK) return code;
  struct stat st{};
  if (stat(host, &st) != 0) return code_of(errno);
  *size = static_cast<uint64_t>(st.st_size);
  return GIO_OK;
}

int32_t GIO_eof_value() { return -1; }
int32_t GIO_block_size() { return static_cast<int32_t>(kCopyBlock); }
