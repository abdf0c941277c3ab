/*
 * Names the system colour directory and reads the fixed 128-byte header of colour profile files.
 * Opening a profile copies its header and file size into a heap block and closes the file at once,
 * so the later calls work from that copy and do not see changes on disk. The block's address is
 * the handle; its magic number is checked on each use, and CloseColorProfile must free it.
 */
#include "platform/win_color.h"

#include <cstring>

#include "platform/win_base.h"
#include "platform/win_file.h"
#include "platform/win_path.h"

// The path has 39 characters, so with its terminator it needs 80 bytes. A null buffer serves as a
// size query: *size becomes 80 and the call fails. The directory is created on the host only when
// the path is really returned.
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

namespace {

struct OpenProfile {
  uint32_t magic;
  uint8_t header[128];
  uint64_t file_size;
};
constexpr uint32_t kProfileMagic = 0x50524F46;  // 'PROF'

// The bytes 00 00 02 0C give 0x20C, which is 524, on a host of either byte order.
uint32_t BigEndian(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

OpenProfile* ProfileOf(HPROFILE h) {
  auto* p = static_cast<OpenProfile*>(h);
  return p != nullptr && p->magic == kProfileMagic ? p : nullptr;
}

}  // namespace

RARIVA_EXPORT HPROFILE OpenColorProfileW(const PROFILE* profile, DWORD, DWORD, DWORD) {
  if (profile == nullptr || profile->dwType != PROFILE_FILENAME || profile->pProfileData == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  HANDLE file = CreateFileW(static_cast<LPCWSTR>(profile->pProfileData), GENERIC_READ, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return nullptr;
  // GPTR zeroes the block, so a file shorter than 128 bytes leaves zeros in the rest of the
  // header. Such a file still opens; IsColorProfileValid is what turns it down.
  auto* p = static_cast<OpenProfile*>(GlobalAlloc(GPTR, sizeof(OpenProfile)));
  if (p != nullptr) {
    p->magic = kProfileMagic;
    LARGE_INTEGER size{};
    GetFileSizeEx(file, &size);
    p->file_size = static_cast<uint64_t>(size.QuadPart);
    DWORD read = 0;
    ReadFile(file, p->header, sizeof p->header, &read, nullptr);
  }
  CloseHandle(file);
  return p;
}

// The return value only says whether the question could be answered; the verdict is in *valid.
// Bytes beyond the size the header states are accepted.
RARIVA_EXPORT BOOL IsColorProfileValid(HPROFILE profile, BOOL* valid) {
  OpenProfile* p = ProfileOf(profile);
  if (p == nullptr || valid == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *valid = p->file_size >= sizeof p->header && std::memcmp(p->header + 36, "acsp", 4) == 0 &&
           BigEndian(p->header) <= p->file_size;
  return TRUE;
}

RARIVA_EXPORT BOOL GetColorProfileHeader(HPROFILE profile, PROFILEHEADER* header) {
  OpenProfile* p = ProfileOf(profile);
  if (p == nullptr || header == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::memset(header, 0, sizeof *header);
  header->phSize = BigEndian(p->header);
  header->phCMMType = BigEndian(p->header + 4);
  header->phVersion = BigEndian(p->header + 8);
  header->phClass = BigEndian(p->header + 12);
  header->phDataColorSpace = BigEndian(p->header + 16);
  header->phConnectionSpace = BigEndian(p->header + 20);
  // These 104 bytes, 24 to 127, are copied as they are, so numbers in them stay big-endian.
  std::memcpy(header->phRest, p->header + 24, sizeof header->phRest);
  return TRUE;
}

RARIVA_EXPORT BOOL CloseColorProfile(HPROFILE profile) {
  OpenProfile* p = ProfileOf(profile);
  if (p == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  p->magic = 0;
  GlobalFree(p);
  return TRUE;
}
