// The driver's working folders: a tree of hidden folders under the machine-wide application
// data folder, shared by every user who prints:
//   depth 0  <common application data>\MirelKW
//   depth 1  ...\VQPrinter                    page temporary files
//   depth 2  ...\ZOR<last component of the Windows folder>
//   depth 3  ...\<driver name>                with "Form\<user>" and "Drvlog\<printer>" below
// Levels this code creates carry a fixed access list and are hidden. A level that exists but
// is not a plain directory (a file, a link) is refused, and names from outside (driver, user
// and printer names) that could leave the tree form no path.
#pragma once

#include <cstdint>

#include "platform/win_types.h"

constexpr uint32_t kWorkPathChars = 261;  // every path buffer of this module, terminator included
constexpr uint32_t kWorkFolderCreate = 0x1;

constexpr int kWorkFolderOk = 0;
constexpr int kWorkFolderTooSmall = -1;   // the path does not fit the caller's buffer
constexpr int kWorkFolderNotMade = -2;    // a level could not be created, or is no plain folder
constexpr int kWorkFolderFailed = -3;     // anything else

// Access lists of created levels: Windows 5.1 and later, and earlier.
extern const char16_t kWorkFolderSddl51[];
extern const char16_t kWorkFolderSddl50[];

// True on Windows 5.1 or later (the access lists differ before).
bool IsWindows51OrLater();

// 1 when name, with trailing blanks removed, is usable as one path component: not empty, not
// "." or "..", without \ / : * ? " < > | or characters below 0x20, shorter than limit.
int IsSafeFolderName(const WCHAR* name, uint32_t limit);
// 1 for a character a Windows path may hold inside a name or as a separator (not / : * ? " < > |
// nor one below 0x20).
int IsPathNameCharacter(WCHAR c);

// The path of the tree at depth (0 to 3); name (depth 3) loses its trailing blanks. With
// kWorkFolderCreate missing levels are made. The path (no trailing backslash, under 260
// characters) is copied with its terminator when capacity_bytes holds both. Returns one of
// the kWorkFolder codes; nothing is written on failure.
int BuildWorkFolderPathEx(const WCHAR* name, WCHAR* out, uint32_t capacity_bytes, uint32_t depth, uint32_t flags);
int BuildWorkFolderPathCreate(const WCHAR* name, WCHAR* out, uint32_t capacity_bytes, uint32_t depth);

// Non-zero when path names an existing directory (a trailing backslash not after a colon is
// ignored).
int IsExistingDirectory(const WCHAR* path);
// Adds FILE_ATTRIBUTE_HIDDEN to the path's attributes.
BOOL SetHiddenAttribute(const WCHAR* path);

// The printer's driver name (DRIVER_INFO_1). Copies it with its terminator and returns its
// length when out is given and capacity (characters) holds both; otherwise writes nothing
// and returns length + 1. 0 when the spooler cannot say.
uint32_t GetPrinterDriverName(HANDLE printer, WCHAR* out, uint32_t capacity);

// The paths below the depth-3 folder of the printer's driver. Each writes out (capacity in
// characters, at most kWorkPathChars used) only with a whole path that fits; otherwise out
// stays as given.
// "...\Form", made (default security); false when the path cannot be had.
BOOL GetFormWorkFolder(HANDLE printer, WCHAR* out, uint32_t capacity);
// "...\Form\<user>", made; user null takes the calling thread's user name. Always 1.
int GetUserWorkFolder(HANDLE printer, const WCHAR* user, WCHAR* out, uint32_t capacity);
// "...\Drvlog" (not made); false when the path cannot be had.
BOOL GetDrvlogFolder(HANDLE printer, WCHAR* out, uint32_t capacity);
// "...\Drvlog\<printer>" for a printer of this machine whose name is a safe folder name, else
// "...\Drvlog"; out untouched when even that cannot be had. Always 1.
int GetDrvlogFolderForPrinter(HANDLE printer, WCHAR* out, uint32_t capacity);

// The folder of module's file with its trailing backslash, into out of MAX_PATH characters;
// false (out untouched) when the file name cannot be read whole.
BOOL GetModuleFolder(HMODULE module, WCHAR* out);
// What follows the last backslash of path (all of it without one). 0 when copied with its
// terminator (capacity in characters above its length), else its length + 1; -1 for a
// missing or empty path or one ending in a backslash.
int GetFileNamePart(const WCHAR* path, WCHAR* out, uint32_t capacity);
