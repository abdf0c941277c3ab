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

// Hides (or shows again) one export of a built-in module, as if the module lacked it.
// FALSE when the module or the export is unknown.
RARIVA_EXPORT BOOL PlatformHideExport(const char* module, const char* name, BOOL hidden);

// Moves the "C:\" root to path (a Linux folder, made when missing); null goes back to
// RARIVA_WINROOT or the default folder.
RARIVA_EXPORT void PlatformSetRoot(const char* path);

// Makes GetDiskFreeSpaceExW report bytes free on every volume; ULLONG_MAX restores the
// real figures.
RARIVA_EXPORT void PlatformSetDiskFreeSpace(ULONGLONG bytes);
