// File operations on the driver's own working files (page files, form files, the usage log),
// run once under the calling thread's identity. The working folders are writable by every
// user, so these never retry as the spooler, never follow a link in any component of the
// path and refuse names that are not plain absolute paths. A path the user supplies is
// opened with plain CreateFileW instead.
//
// A holder (the device record or the usage-log context) keeps at most one
// SpoolerImpersonation, reached here through the address of the holder's field.
#pragma once

#include <cstdint>
#include <cstddef>

#include "platform/win_base.h"
#include "platform/win_types.h"

using RevertToPrinterSelfProc = HANDLE (*)();
using ImpersonatePrinterClientProc = BOOL (*)(HANDLE token);

// The spooler's impersonation calls (GlobalAlloc'ed, zero-filled).
struct SpoolerImpersonation {
  uint32_t si_Size;  // kSpoolerImpersonationSize; any other value is refused
  uint32_t si_Reserved;
  HMODULE si_Module;  // "spoolss.dll" from the system folder
  ImpersonatePrinterClientProc si_ImpersonatePrinterClient;
  RevertToPrinterSelfProc si_RevertToPrinterSelf;
};
constexpr uint32_t kSpoolerImpersonationSize = 32;
static_assert(sizeof(SpoolerImpersonation) == kSpoolerImpersonationSize);
static_assert(offsetof(SpoolerImpersonation, si_Module) == 8 &&
              offsetof(SpoolerImpersonation, si_ImpersonatePrinterClient) == 16 &&
              offsetof(SpoolerImpersonation, si_RevertToPrinterSelf) == 24);

// The holder's field (pd_Impersonation of the device record, or the usage-log context's).
using ImpersonationHolder = void*;

// Loads "spoolss.dll" from the system folder and finds both calls; NULL (library freed) when
// any step fails.
SpoolerImpersonation* CreateSpoolerImpersonation();
// Frees the library and the object; false for null or a wrong size field (nothing freed).
bool FreeSpoolerImpersonation(SpoolerImpersonation* object);
// The spooler's RevertToPrinterSelf: the thread becomes the spooler; the token stands for the
// identity it had. NULL on failure or for a bad object.
HANDLE RevertToPrinterSelfVia(SpoolerImpersonation* object);
// Gives the thread the token's identity again (and releases the token); false on failure.
bool ImpersonatePrinterClientVia(SpoolerImpersonation* object, HANDLE token);
// Creates the holder's object when it has none; true when it has one afterwards.
bool CreatePdevImpersonation(ImpersonationHolder* holder);
// Frees the holder's object, if any, and clears the field. Always 1.
int ReleasePdevImpersonation(ImpersonationHolder* holder);

// 1 when path is a plain absolute path ("X:\..." with no "." or ".." component, no empty
// component, no wildcard, quote, bar, angle bracket, stray colon or control character,
// shorter than MAX_PATH).
int IsPlainWorkPath(const WCHAR* path);

// The five operations. Each fails at once (ERROR_INVALID_PARAMETER) without a holder, with
// ERROR_INVALID_NAME for a path that is not plain and with ERROR_ACCESS_DENIED when a
// component of a path is a link; otherwise the Windows call runs once and its result and
// last error are returned.
// CreateFileW's arguments; the last component is never followed when it is a link.
HANDLE CreateFileWithSelfFallback(const WCHAR* name, DWORD access, DWORD share, SECURITY_ATTRIBUTES* attrs,
                                  DWORD disposition, DWORD flags, HANDLE template_file, ImpersonationHolder* holder);
// A folder that exists already as a plain folder counts as made.
BOOL CreateDirectoryWithSelfFallback(const WCHAR* path, SECURITY_ATTRIBUTES* attrs, ImpersonationHolder* holder);
BOOL DeleteFileWithSelfFallback(const WCHAR* path, ImpersonationHolder* holder);
// GetTempFileNameW's result (0 on failure); out holds MAX_PATH characters.
UINT GetTempFileNameWithSelfFallback(const WCHAR* folder, const WCHAR* prefix, UINT unique, WCHAR* out,
                                     ImpersonationHolder* holder);
BOOL MoveFileWithSelfFallback(const WCHAR* from, const WCHAR* to, ImpersonationHolder* holder);

// The first-instance cleanup of a working folder, claimed through the named mutex (into
// *mutex, which the caller keeps open for its job). True only for the first claimer, which
// then owns the mutex until EndFirstInstanceCleanup. A later claimer waits for that cleanup
// to end before it returns false, so that no file it makes afterwards is swept away.
bool ClaimFirstInstanceCleanup(const WCHAR* name, HANDLE* mutex);
void EndFirstInstanceCleanup(HANDLE mutex);

// 1 when path may name a file the application or the user chose (a preview file, a form
// file): a plain absolute path as IsPlainWorkPath takes it, with no component that Windows
// reads as a device ("CON", "nul.txt", "COM1", ...) and none ending in a dot or a blank
// (Windows drops those, so "C:\a.\b" is "C:\a\b").
int IsUserSuppliedPath(const WCHAR* path);
// 1 when the calling thread runs as the printing user: it is not the spooler ("SYSTEM") and,
// when the job can be read (printer and a non-zero job id), its name is the job's owner.
int IsPrintingUserThread(HANDLE printer, DWORD job_id);
// CreateFileW once on a path the user supplied, under the thread's identity and never
// retried as the spooler. INVALID_HANDLE_VALUE with ERROR_INVALID_NAME for a path
// IsUserSuppliedPath refuses and ERROR_ACCESS_DENIED when the thread is not the printing
// user (IsPrintingUserThread); nothing is opened then.
HANDLE CreateUserNamedFile(const WCHAR* path, DWORD access, DWORD share, DWORD disposition, DWORD flags,
                           HANDLE printer, DWORD job_id);
