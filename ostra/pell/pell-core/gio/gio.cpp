// What every stream kind shares: the errno rule, formatted output, the one-allocation
// stream object and the forward-only positioning test.
#include "ostra/pell/pell-core/gio/gio.h"

#include <cerrno>
#include <cstring>

#include "ostra/pell/pell-core/gio/gio-priv.h"
#include "ostra/pell/pell-core/gmm/gmm.h"

int32_t gio_windows_errno(int host_errno) {
  // The codes GIO passes on are the Windows runtime's; Linux agrees with it below 35
  // and numbers the name-length and not-implemented errors differently.
  switch (host_errno) {
    case 0: case ENOENT: case EBADF: case ENOMEM: case EACCES: case EFAULT: case ENOTDIR:
    case EINVAL: case ENFILE: case EMFILE: case EFBIG: case ENOSPC: case ERANGE:
      return host_errno;
    // Linux numbers ENAMETOOLONG 36 and ENOSYS 38, so both are matched by name: passed through
    // raw, 38 would be read as a name that cannot be used.
    case ENAMETOOLONG:
      return GIO_ENAMETOOLONG;
    case ENOSYS:
      return GIO_ENOSYS;
    default:
      return kGioNoWindowsErrno;
  }
}

// Narrows the result to the codes GIO names. ENOTDIR (20) gets through gio_windows_errno but has
// no case here, so it comes out as GIO_ERR_OTHER.
int32_t GIO_errno_code(int host_errno) {
  const int32_t e = gio_windows_errno(host_errno);
  switch (e) {
    case GIO_OK: case GIO_ENOENT: case GIO_EBADF: case GIO_ENOMEM: case GIO_EACCES:
    case GIO_EFAULT: case GIO_EINVAL: case GIO_ENFILE: case GIO_EMFILE: case GIO_EFBIG:
    case GIO_ENOSPC: case GIO_ERANGE: case GIO_ENAMETOOLONG: case GIO_ENOSYS:
      return e;
    default:
      return GIO_ERR_OTHER;
  }
}

int32_t GIO_vprintf(GIO_Stream* stream, const char* format, va_list args) {
  return stream->gs_Ops->gso_Vprintf(stream->gs_Impl, format, args);
}

int32_t GIO_printf(GIO_Stream* stream, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int32_t n = GIO_vprintf(stream, format, args);
  va_end(args);
  return n;
}

GIO_Stream* gio_stream_alloc(GMM_Inst* gmm, size_t impl_size, const GIO_StreamOps* ops,
                             uint32_t flags) {
  // With 16-byte alignment the 24-byte descriptor puts the record at offset 32; a 40-byte record
  // ends at 72, which puts the table at 80, and 80 + 160 bytes are asked for.
  constexpr size_t kAlign = alignof(std::max_align_t);
  const size_t impl_offset = (sizeof(GIO_Stream) + kAlign - 1) / kAlign * kAlign;
  const size_t ops_offset = (impl_offset + impl_size + kAlign - 1) / kAlign * kAlign;
  auto* base = static_cast<uint8_t*>(GMM_calloc(gmm, ops_offset + sizeof(GIO_StreamOps), 0));
  if (base == nullptr) return nullptr;
  auto* stream = reinterpret_cast<GIO_Stream*>(base);
  auto* own_ops = reinterpret_cast<GIO_StreamOps*>(base + ops_offset);
  std::memcpy(own_ops, ops, sizeof(GIO_StreamOps));
  stream->gs_Impl = base + impl_offset;
  stream->gs_Flags = flags;
  stream->gs_Ops = own_ops;
  return stream;
}

// An offset below zero is refused for every origin, while `current` counts for origin 0 alone: at
// position 100, offset 99 from the start fails and 100 passes.
bool gio_forward_only_allows(uint32_t flags, int64_t offset, int32_t origin, int64_t current) {
  if ((flags & GIO_FLAG_FORWARD_ONLY) == 0) return true;
  if (offset < 0 || (origin == 0 && offset < current)) {
    errno = EINVAL;
    return false;
  }
  return true;
}
