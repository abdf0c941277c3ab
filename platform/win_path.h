// Windows paths on this machine. "C:\" is the stand-in's root folder (RARIVA_WINROOT, or
// PlatformSetRoot, else a per-user folder under /tmp); another drive letter X is the
// root's sub-folder ".drive-X"; "Z:\" is the Linux filesystem's "/". Every Linux path has
// a Windows form and back. Names keep their case.
#pragma once

#include <string>
#include <string_view>

#include "platform/win_types.h"

// The root folder (no trailing slash), made on first use.
std::string PlatformRoot();
// The same name without touching the file system (for lookups keyed by the root).
std::string PlatformRootName();

// Linux form of a Windows path. Linux absolute paths ("/...") pass unchanged; relative
// names stay relative with '/' separators. Empty for a name that has no Linux form
// (empty input, a drive without a letter).
std::string WinPathToHost(std::u16string_view win);
// WinPathToHost over UTF-8 text into out (size bytes with the terminator): the length
// written, or 0 when the name has no Linux form or does not fit.
size_t WinPathToHostUtf8(const char* win, char* out, size_t size);
// Windows form of a Linux path (made absolute against the current folder first).
std::u16string HostPathToWin(std::string_view host);

// mkdir -p; true when the folder exists afterwards.
bool MakeHostDirectories(const std::string& folder);

// Windows error for a Linux errno from a file-system call.
DWORD WinErrorFromErrno(int err);
