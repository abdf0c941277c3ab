// Set-up of the spooler stand-in for hosts and tests: these are not Windows services.
// The spooler's state (printers, their data, jobs, ports, forms) belongs to the stand-in's
// root folder: under a new root the spooler starts empty, and RarivaSpoolerReset empties
// the current one. A job's bytes go to a file under the root
// ("C:\Windows\System32\spool\PRINTERS\<id>.SPL"). The spooler caches a job's latest
// bytes: the file holds every byte stored after EndDocPrinter, ClosePrinter, a failed
// WritePrinter and RarivaSpoolerJobFile.
#pragma once

#include <cstddef>

#include "platform/spooler/win_spool.h"
#include "platform/win_types.h"

// Between those points a job's file lacks at most this many of its latest bytes.
constexpr size_t kRarivaSpoolerCacheBytes = 256 << 10;

struct RarivaPrinterSetup {
  LPCWSTR printer_name;
  LPCWSTR server_name;  // null for a printer of this machine
  LPCWSTR share_name;   // "\\server\share" names open the printer too
  LPCWSTR port_name;
  LPCWSTR driver_name;
  LPCWSTR driver_path;
  LPCWSTR data_file;        // the model's data-file library
  LPCWSTR config_file;      // the user-interface library
  LPCWSTR dependent_files;  // strings separated by '\n', or null
  LPCWSTR print_processor;
  DWORD attributes;
  const DEVMODEW* devmode;  // the printer's default, dmSize + dmDriverExtra bytes; may be null
};

// Adds a printer (replacing one of the same name). FALSE without a name. A printer of the
// standard processor "winprint" has its "PrintProcCaps_EMF" value (N-up 1, 2, 4, 6, 9, 16,
// reverse order, 999 copies).
RARIVA_EXPORT BOOL RarivaSpoolerAddPrinter(const RarivaPrinterSetup* setup);
// Adds a port to EnumPortsW's list.
RARIVA_EXPORT BOOL RarivaSpoolerAddPort(LPCWSTR name, LPCWSTR monitor, LPCWSTR description);
// Adds a form (size in 0.001 mm, imageable area the whole sheet).
RARIVA_EXPORT BOOL RarivaSpoolerAddForm(LPCWSTR name, DWORD flags, LONG width, LONG height);
// Forgets every printer, value, job, token and set-up below; built-in forms and ports stay.
RARIVA_EXPORT void RarivaSpoolerReset();
// OpenPrinterW fails with ERROR_ACCESS_DENIED when the access asked has any of these bits.
RARIVA_EXPORT void RarivaSpoolerRefuseAccess(DWORD mask);
// WritePrinter stores at most this many more bytes, then fails (short write); ~0 never fails.
RARIVA_EXPORT void RarivaSpoolerFailWritesAfter(ULONGLONG bytes);
// Linux path of a job's file, which then holds every byte the job stored so far; length
// written (0 for an unknown job or a small buffer).
RARIVA_EXPORT DWORD RarivaSpoolerJobFile(DWORD job_id, char* path, DWORD size);
// Sets a job's status word (GetJobW reports it).
RARIVA_EXPORT BOOL RarivaSpoolerSetJobStatus(DWORD job_id, DWORD status);
// The identity a thread has when it impersonates nobody (default "PrintUser").
RARIVA_EXPORT void RarivaSpoolerSetProcessIdentity(LPCWSTR user);
// The printing user: RevertToPrinterSelf hands out tokens of this user (default "PrintUser").
RARIVA_EXPORT void RarivaSpoolerSetClientUser(LPCWSTR user);
// A token of user (released by ImpersonatePrinterClient or RarivaSpoolerReleaseToken).
RARIVA_EXPORT HANDLE RarivaSpoolerCreateToken(LPCWSTR user);
RARIVA_EXPORT BOOL RarivaSpoolerReleaseToken(HANDLE token);
// Tokens alive (created, duplicated or opened and not yet released or closed).
RARIVA_EXPORT DWORD RarivaSpoolerOpenTokens();
// The process's identity (what a thread that impersonates nobody has); length written.
RARIVA_EXPORT DWORD RarivaSpoolerProcessIdentity(WCHAR* buffer, DWORD chars);
// The calling thread's identity; length written.
RARIVA_EXPORT DWORD RarivaSpoolerThreadIdentity(WCHAR* buffer, DWORD chars);
// SetThreadToken(null, null) fails while this is set (to test identity restore paths).
RARIVA_EXPORT void RarivaSpoolerFailRevert(BOOL fail);
// RevertToPrinterSelf answers null while this is set.
RARIVA_EXPORT void RarivaSpoolerFailRevertToSelf(BOOL fail);
// ImpersonatePrinterClient fails (the thread stays the spooler, the token is kept) while set.
RARIVA_EXPORT void RarivaSpoolerFailImpersonate(BOOL fail);
// What an open printer handle was granted, and the identity that opened it.
RARIVA_EXPORT BOOL RarivaSpoolerHandleInfo(HANDLE printer, DWORD* access, WCHAR* identity, DWORD chars);
// Reads of printer-data values of this name (GetPrinterData[Ex]W, probes included) on any
// printer since the last reset.
RARIVA_EXPORT DWORD RarivaSpoolerValueReads(LPCWSTR name);
// Open printer handles (for leak checks).
RARIVA_EXPORT DWORD RarivaSpoolerOpenHandles();
