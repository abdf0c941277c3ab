// Hooks for tests and for later stand-ins: these are not Windows services.
#pragma once

#include "platform/win_types.h"

// One named export of a built-in module; a table ends with {nullptr, nullptr}.
struct PlatformExport {
  const char* name;
  FARPROC proc;
};

// Serves name (e.g. "spoolss.dll"; ".dll" may be left out, case does not matter) from
// table when a bare module name is loaded. A second registration under the same name
// adds to the module's table; a name already in it is replaced. The table must outlive
// the process. FALSE for a null name or table.
RARIVA_EXPORT BOOL PlatformRegisterBuiltinModule(const char* name, const PlatformExport* table);

// Hides (or shows again) one export of a built-in module, as if the module lacked it; for any
// other name, of the shared modules with that file name (e.g. "zorkui64.dll"). FALSE when a
// built-in module lacks the export.
RARIVA_EXPORT BOOL PlatformHideExport(const char* module, const char* name, BOOL hidden);

// Moves the "C:\" root to path (a Linux folder, made when missing); null goes back to
// RARIVA_WINROOT or the default folder.
RARIVA_EXPORT void PlatformSetRoot(const char* path);

// Makes GetDiskFreeSpaceExW report bytes free on every volume; ULLONG_MAX restores the
// real figures.
RARIVA_EXPORT void PlatformSetDiskFreeSpace(ULONGLONG bytes);

// Stops GetSystemTime at utc and GetLocalTime at utc plus local_offset_minutes (a time zone
// east of UTC is positive); null goes back to the real clock.
RARIVA_EXPORT void PlatformSetClock(const SYSTEMTIME* utc, LONG local_offset_minutes);

// Stops the call-th WriteFile or FlushFileBuffers (counted together) on files whose host path
// contains name_part: a write first writes at most bytes of its data. With end_process the
// process then ends with kStoppedProcessExit, else the call fails (112 for a write, 29 for a
// flush). Null name_part stops nothing; setting starts the count again.
constexpr int kStoppedProcessExit = 86;
RARIVA_EXPORT void PlatformStopAtWrite(LPCWSTR name_part, DWORD call, DWORD bytes, BOOL end_process);

// Makes file calls on paths containing name_part fail (null name_part: none): ReadFile
// (ERROR_READ_FAULT), SetFilePointer(Ex) (ERROR_SEEK), DeleteFileW (ERROR_ACCESS_DENIED),
// CreateFileW of an existing file (ERROR_SHARING_VIOLATION), as the mask's bits say.
constexpr DWORD kPlatformFailRead = 0x1, kPlatformFailSeek = 0x2, kPlatformFailDelete = 0x4, kPlatformFailOpen = 0x8;
RARIVA_EXPORT void PlatformFailFileCalls(LPCWSTR name_part, DWORD mask);
// While set, WriteFile on files whose host path contains name_part (null: none) writes
// nothing: it moves the file position on by the count and grows the file to it, leaving a
// hole, so a test can make a file of gigabytes without using the disk.
RARIVA_EXPORT void PlatformSparseWrites(LPCWSTR name_part);
// Files of this process open now (handles on them not yet closed).
RARIVA_EXPORT DWORD PlatformOpenFileCount();
// While set, and while PlatformSetDiskFreeSpace holds a figure, each deleted file's size is
// added to it.
RARIVA_EXPORT void PlatformGrowFreeSpaceOnDelete(BOOL grow);

// The version GetVersionExW and VerifyVersionInfoW report (10.0 until set), e.g. 5, 0.
RARIVA_EXPORT void PlatformSetVersion(DWORD major, DWORD minor);
// The folder GetSystemWindowsDirectoryW answers (null: "C:\Windows"); with fail it answers 0.
RARIVA_EXPORT void PlatformSetWindowsDirectory(LPCWSTR folder, BOOL fail);
// SHGetFolderPathW fails with E_FAIL while set.
RARIVA_EXPORT void PlatformFailFolderPath(BOOL fail);
// The common application-data folder SHGetFolderPathW answers (a Windows path shorter than
// MAX_PATH; null: "C:\ProgramData"). FALSE, nothing changed, for one too long or empty.
RARIVA_EXPORT BOOL PlatformSetCommonAppData(LPCWSTR folder);
// On the calling thread, after `after` more successful GlobalAlloc calls every further one
// fails with ERROR_NOT_ENOUGH_MEMORY; ULLONG_MAX (the default) never fails.
RARIVA_EXPORT void PlatformFailGlobalAllocAfter(ULONGLONG after);
// ConvertStringSecurityDescriptorToSecurityDescriptorW fails while set.
RARIVA_EXPORT void PlatformFailSecurityDescriptors(BOOL fail);
// Denies identity (a user name of the spooler stand-in) creating, writing, deleting or
// renaming anything below folder (a Windows path): ERROR_ACCESS_DENIED. Null folder forgets
// every rule.
RARIVA_EXPORT void PlatformDenyWrites(LPCWSTR folder, LPCWSTR identity);
// Who made path through CreateFileW or CreateDirectoryW, and the descriptor string its
// security attributes carried (empty for default security). FALSE when the stand-in made
// no record of it.
RARIVA_EXPORT BOOL PlatformCreationRecord(LPCWSTR path, WCHAR* identity, DWORD identity_chars, WCHAR* descriptor,
                                          DWORD descriptor_chars);
// The file calls that change something (create, open for writing, delete, rename, new
// folder) the stand-in has seen under identity, whether or not they succeeded.
RARIVA_EXPORT DWORD PlatformFileChangesBy(LPCWSTR identity);
// Loads minus frees of a module by its bare name (built-in modules included); 0 when unknown.
RARIVA_EXPORT DWORD PlatformModuleRefs(const char* name);
// The user-locale strings GetLocaleInfoW answers for identity (paper size, measurement,
// country); a null string makes that query fail. Null identity forgets every row.
RARIVA_EXPORT void PlatformSetUserLocale(LPCWSTR identity, LPCWSTR paper_size, LPCWSTR measure, LPCWSTR country);
RARIVA_EXPORT void PlatformSetSystemLcid(LCID lcid);
// The machine's user accounts NetQueryDisplayInformation lists (also forgets refusals, the
// stall and the call counts); the page starting at account (page - 1) x 100 answers error;
// with stall every entry's usri1_next_index points back at its page's start.
RARIVA_EXPORT void PlatformSetAccounts(const LPCWSTR* names, DWORD count);
RARIVA_EXPORT void PlatformRefuseAccountPage(DWORD page, DWORD error);
RARIVA_EXPORT void PlatformStallAccountPages(BOOL stall);
// NetQueryDisplayInformation calls made under identity, and buffers not yet freed.
RARIVA_EXPORT DWORD PlatformAccountQueriesBy(LPCWSTR identity);
RARIVA_EXPORT DWORD PlatformNetBuffersOutstanding();
