// File services of the Windows stand-in. Paths are Windows paths (see win_path.h);
// file handles live in the one handle space and close with CloseHandle.
#pragma once

#include "platform/win_base.h"

constexpr DWORD GENERIC_READ = 0x80000000;
constexpr DWORD GENERIC_WRITE = 0x40000000;
constexpr DWORD DELETE_ACCESS = 0x00010000;  // Windows' DELETE access right

constexpr DWORD FILE_SHARE_READ = 0x1;
constexpr DWORD FILE_SHARE_WRITE = 0x2;
constexpr DWORD FILE_SHARE_DELETE = 0x4;

constexpr DWORD CREATE_NEW = 1;
constexpr DWORD CREATE_ALWAYS = 2;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD OPEN_ALWAYS = 4;
constexpr DWORD TRUNCATE_EXISTING = 5;

constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x1;
constexpr DWORD FILE_ATTRIBUTE_HIDDEN = 0x2;
constexpr DWORD FILE_ATTRIBUTE_SYSTEM = 0x4;
constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr DWORD FILE_ATTRIBUTE_ARCHIVE = 0x20;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
constexpr DWORD FILE_ATTRIBUTE_TEMPORARY = 0x100;
constexpr DWORD FILE_ATTRIBUTE_REPARSE_POINT = 0x400;  // a symbolic link (its target's bits besides)
constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF;
constexpr DWORD FILE_FLAG_DELETE_ON_CLOSE = 0x04000000;
constexpr DWORD FILE_FLAG_OPEN_REPARSE_POINT = 0x00200000;  // never follow a link in the last component

constexpr DWORD FILE_BEGIN = 0;
constexpr DWORD FILE_CURRENT = 1;
constexpr DWORD FILE_END = 2;
constexpr DWORD INVALID_SET_FILE_POINTER = 0xFFFFFFFF;
constexpr DWORD INVALID_FILE_SIZE = 0xFFFFFFFF;

constexpr DWORD MOVEFILE_REPLACE_EXISTING = 0x1;
constexpr DWORD MOVEFILE_COPY_ALLOWED = 0x2;

constexpr DWORD MAX_PATH = 260;

struct ULARGE_INTEGER { uint64_t QuadPart; };
struct OVERLAPPED;  // overlapped I/O is not offered: pass null

struct WIN32_FIND_DATAW {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwReserved0;
  DWORD dwReserved1;
  WCHAR cFileName[MAX_PATH];
  WCHAR cAlternateFileName[14];
};
static_assert(sizeof(WIN32_FIND_DATAW) == 592 && offsetof(WIN32_FIND_DATAW, cFileName) == 44);

// Opens or creates a file. Dispositions as on Windows: CREATE_NEW fails with 80 when the
// file exists; CREATE_ALWAYS and OPEN_ALWAYS succeed with last error 183 when it existed
// (0 otherwise); OPEN_EXISTING and TRUNCATE_EXISTING fail with 2 (3 when the folder is
// missing). With FILE_FLAG_OPEN_REPARSE_POINT a link as the last component is not followed:
// the open fails with 5 (80 for CREATE_NEW). A share mode that an open of the same file in this process does not allow,
// or that does not allow it, fails with 32; across processes an open without read or write sharing excludes
// every other open (and fails with 32 while one exists). A name of a folder or of anything
// but a plain file (a FIFO, a device) fails with 5 at once, never waiting on it; the test is
// made on the opened object too. INVALID_HANDLE_VALUE on failure.
RARIVA_EXPORT HANDLE CreateFileW(LPCWSTR name, DWORD access, DWORD share, SECURITY_ATTRIBUTES* attrs,
                                 DWORD disposition, DWORD flags, HANDLE template_file);
// Reads up to count bytes; *read < count only at end of file. overlapped must be null.
RARIVA_EXPORT BOOL ReadFile(HANDLE file, void* buffer, DWORD count, DWORD* read, OVERLAPPED* overlapped);
// Writes all count bytes or fails (112 when the disk is full); *written says how many went.
RARIVA_EXPORT BOOL WriteFile(HANDLE file, const void* buffer, DWORD count, DWORD* written, OVERLAPPED* overlapped);
// Moves the file pointer; returns the low 32 bits of the new position (high ones in
// *high when given), INVALID_SET_FILE_POINTER with a last error on failure (131 for a
// position before the start).
RARIVA_EXPORT DWORD SetFilePointer(HANDLE file, LONG distance, LONG* high, DWORD method);
RARIVA_EXPORT BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, LARGE_INTEGER* position, DWORD method);
RARIVA_EXPORT BOOL SetEndOfFile(HANDLE file);  // cuts or extends the file at the pointer
RARIVA_EXPORT DWORD GetFileSize(HANDLE file, DWORD* high);  // INVALID_FILE_SIZE + error on failure
RARIVA_EXPORT BOOL GetFileSizeEx(HANDLE file, LARGE_INTEGER* size);
RARIVA_EXPORT BOOL FlushFileBuffers(HANDLE file);
// Fails with 32 while the file is open in this process without FILE_SHARE_DELETE.
RARIVA_EXPORT BOOL DeleteFileW(LPCWSTR name);
// Fails with 183 when the target exists.
RARIVA_EXPORT BOOL MoveFileW(LPCWSTR from, LPCWSTR to);
// MOVEFILE_REPLACE_EXISTING replaces a target; MOVEFILE_COPY_ALLOWED copies across volumes.
RARIVA_EXPORT BOOL MoveFileExW(LPCWSTR from, LPCWSTR to, DWORD flags);
RARIVA_EXPORT BOOL CopyFileW(LPCWSTR from, LPCWSTR to, BOOL fail_if_exists);
// FALSE with 183 when the folder exists, 3 when its parent is missing. CreateDirectoryW and
// CreateFileW record the caller's identity and the descriptor string of attrs for what they
// make, and refuse (5) what a PlatformDenyWrites rule denies the caller (see testing.h).
RARIVA_EXPORT BOOL CreateDirectoryW(LPCWSTR name, SECURITY_ATTRIBUTES* attrs);
RARIVA_EXPORT BOOL RemoveDirectoryW(LPCWSTR name);
// INVALID_FILE_ATTRIBUTES with 2 or 3 for a missing name. A symbolic link reports
// FILE_ATTRIBUTE_REPARSE_POINT with its target's attributes (FindFirstFileW likewise). READONLY follows the file's
// write permission; HIDDEN, SYSTEM and TEMPORARY are kept by this process.
RARIVA_EXPORT DWORD GetFileAttributesW(LPCWSTR name);
RARIVA_EXPORT BOOL SetFileAttributesW(LPCWSTR name, DWORD attributes);
// Lists a folder's names matching the last component of pattern ('*' any run, '?' one
// character, compared without regard to ASCII case). INVALID_HANDLE_VALUE with 2 when
// nothing matches, 3 when the folder is missing. FindNextFileW fails with 18 at the end.
RARIVA_EXPORT HANDLE FindFirstFileW(LPCWSTR pattern, WIN32_FIND_DATAW* data);
RARIVA_EXPORT BOOL FindNextFileW(HANDLE find, WIN32_FIND_DATAW* data);
RARIVA_EXPORT BOOL FindClose(HANDLE find);
// unique 0: creates an empty file folder\ + up to 3 characters of prefix + 4 hex digits
// + ".tmp" that did not exist, and returns its number (non-zero). Otherwise only forms
// the name from the low 16 bits of unique. out must hold MAX_PATH characters. 0 on failure.
RARIVA_EXPORT UINT GetTempFileNameW(LPCWSTR folder, LPCWSTR prefix, UINT unique, LPWSTR out);
// Free bytes of the volume holding folder (see PlatformSetDiskFreeSpace); any out pointer may be null.
RARIVA_EXPORT BOOL GetDiskFreeSpaceExW(LPCWSTR folder, ULARGE_INTEGER* free_to_caller, ULARGE_INTEGER* total,
                                       ULARGE_INTEGER* total_free);
