// Stand-in for the driver's user-interface library as the private escapes call it: device-mode
// editing, the settings manager and the maintenance entries. The library is loaded and freed
// around every call, so it keeps nothing in memory: every call appends a line to the call
// log "C:\zorkui64-calls.log" (the function, its values and the bytes behind its pointers,
// in hex, up to the sizes the caller gives), results come from "C:\zorkui64-results.txt"
// (lines "<function> <result>"; 0 when absent), and handles are ids listed in
// "C:\zorkui64-handles.txt", never dereferenced.
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/win_base.h"
#include "platform/win_file.h"

namespace {

constexpr char16_t kLog[] = u"C:\\zorkui64-calls.log";
constexpr char16_t kResults[] = u"C:\\zorkui64-results.txt";
constexpr char16_t kHandles[] = u"C:\\zorkui64-handles.txt";
constexpr uint32_t kVersion = 0x00010002;
constexpr uint32_t kBadHandle = 6;
constexpr uint32_t kDevmodeBytes = 220;
constexpr uint32_t kItemRecordBytes = 8;  // what one maintenance item fills in an area

std::string ReadAll(const char16_t* path) {
  std::string text;
  HANDLE h = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return text;
  char buf[4096];
  DWORD got = 0;
  while (ReadFile(h, buf, sizeof buf, &got, nullptr) && got > 0) text.append(buf, got);
  CloseHandle(h);
  return text;
}

void Append(const char16_t* path, const std::string& line) {
  HANDLE h = CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  SetFilePointer(h, 0, nullptr, FILE_END);
  DWORD done = 0;
  WriteFile(h, line.data(), static_cast<DWORD>(line.size()), &done, nullptr);
  CloseHandle(h);
}

uint32_t ResultOf(const char* function) {
  const std::string script = ReadAll(kResults);
  const std::string key = std::string(function) + " ";
  for (size_t at = 0; at < script.size();) {
    size_t end = script.find('\n', at);
    if (end == std::string::npos) end = script.size();
    if (script.compare(at, key.size(), key) == 0) {
      return static_cast<uint32_t>(std::strtoul(script.c_str() + at + key.size(), nullptr, 0));
    }
    at = end + 1;
  }
  return 0;
}

std::string Hex(const void* p, size_t n) {
  if (p == nullptr) return "null";
  std::string s;
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", static_cast<const unsigned char*>(p)[i]);
    s += b;
  }
  return s.empty() ? "-" : s;
}

std::string Num(uint64_t v) {
  char b[24];
  std::snprintf(b, sizeof b, "%llu", static_cast<unsigned long long>(v));
  return b;
}

void Log(const char* function, const std::string& rest) { Append(kLog, std::string(function) + rest + "\n"); }

bool KnownHandle(uint64_t h) {
  const std::string table = ReadAll(kHandles);
  const std::string key = Num(h) + "\n";
  return h != 0 && (table.compare(0, key.size(), key) == 0 || table.find("\n" + key) != std::string::npos);
}

uint64_t NewHandle() {
  const std::string table = ReadAll(kHandles);
  uint64_t lines = 0;
  for (char c : table) lines += c == '\n' ? 1 : 0;
  const uint64_t h = 0x100000000ull * (lines + 1) + 0x10 + lines;  // both halves used
  Append(kHandles, Num(h) + "\n");
  return h;
}

}  // namespace

// Device-mode editing: (printer, 32-byte area, 264-byte area, kind, value, output data, flag word).
RARIVA_EXPORT uint32_t KWDeviceMode(HANDLE printer, void* area32, void* area264, uint32_t kind, uint32_t value,
                                    void* data, void* flag) {
  Log("KWDeviceMode", " printer=" + Num(reinterpret_cast<uintptr_t>(printer) != 0) + " a=" + Hex(area32, 32) +
                          " b=" + Hex(area264, 264) + " kind=" + Num(kind) + " value=" + Num(value) +
                          " data=" + (data != nullptr ? "set" : "null") + " flag=" + (flag != nullptr ? "set" : "null"));
  return ResultOf("KWDeviceMode");
}

RARIVA_EXPORT uint32_t KWDeviceMode2(HANDLE printer, void* area32, void* area264, uint32_t kind, uint32_t value,
                                     void* data, void* flag) {
  Log("KWDeviceMode2", " printer=" + Num(reinterpret_cast<uintptr_t>(printer) != 0) + " a=" + Hex(area32, 32) +
                           " b=" + Hex(area264, 264) + " kind=" + Num(kind) + " value=" + Num(value) +
                           " data=" + (data != nullptr ? "set" : "null") + " flag=" + (flag != nullptr ? "set" : "null"));
  return ResultOf("KWDeviceMode2");
}

// ---- settings manager ----------------------------------------------------------------------

// The settings manager and the maintenance library open, close and answer their version
// alike; only the logged entry name differs.
namespace {

uint32_t OpenCall(const char* name, const void* argument, uint64_t* handle) {
  Log(name, " arg=" + Hex(argument, 4));
  if (handle != nullptr) *handle = NewHandle();
  return ResultOf(name);
}

uint32_t CloseCall(const char* name, uint64_t handle) {
  Log(name, " handle=" + Num(handle));
  return KnownHandle(handle) ? ResultOf(name) : kBadHandle;
}

uint32_t VersionCall(const char* name, uint32_t* version) {
  Log(name, "");
  if (version != nullptr) *version = kVersion;
  return ResultOf(name);
}

}  // namespace

RARIVA_EXPORT uint32_t OpenMgr(const void* argument, uint64_t* handle) { return OpenCall("OpenMgr", argument, handle); }

RARIVA_EXPORT uint32_t CloseMgr(uint64_t handle) { return CloseCall("CloseMgr", handle); }

RARIVA_EXPORT uint32_t MgrGetVersion(uint32_t* version) { return VersionCall("MgrGetVersion", version); }

RARIVA_EXPORT uint32_t MgrSetDriverDefault(uint64_t handle, const void* argument, uint32_t value) {
  Log("MgrSetDriverDefault", " handle=" + Num(handle) + " arg=" + Hex(argument, 4) + " value=" + Num(value));
  return KnownHandle(handle) ? ResultOf("MgrSetDriverDefault") : kBadHandle;
}

RARIVA_EXPORT uint32_t MgrResetDriverDefault(uint64_t handle, uint32_t value) {
  Log("MgrResetDriverDefault", " handle=" + Num(handle) + " value=" + Num(value));
  return KnownHandle(handle) ? ResultOf("MgrResetDriverDefault") : kBadHandle;
}

// Copies the input public device mode into the output one with its copies field doubled.
RARIVA_EXPORT uint32_t MgrUpdateDevmode(uint64_t handle, const void* argument, const void* in, void* out) {
  Log("MgrUpdateDevmode", " handle=" + Num(handle) + " arg=" + Hex(argument, 4) + " in=" + Hex(in, kDevmodeBytes) +
                              " out=" + (out != nullptr ? "set" : "null"));
  if (!KnownHandle(handle)) return kBadHandle;
  if (in != nullptr && out != nullptr) {
    std::memmove(out, in, kDevmodeBytes);
    constexpr size_t kCopiesOffset = 74;  // DEVMODEW.dmCopies
    int16_t copies = 0;
    std::memcpy(&copies, static_cast<const unsigned char*>(in) + kCopiesOffset, sizeof copies);
    copies = static_cast<int16_t>(copies * 2);
    std::memcpy(static_cast<unsigned char*>(out) + kCopiesOffset, &copies, sizeof copies);
  }
  return ResultOf("MgrUpdateDevmode");
}

// ---- maintenance ---------------------------------------------------------------------------

RARIVA_EXPORT uint32_t QDMNT_Open(const void* argument, uint64_t* handle) {
  return OpenCall("QDMNT_Open", argument, handle);
}

RARIVA_EXPORT uint32_t QDMNT_Close(uint64_t handle) { return CloseCall("QDMNT_Close", handle); }

RARIVA_EXPORT uint32_t QDMNT_GetVersion(uint32_t* version) { return VersionCall("QDMNT_GetVersion", version); }

// Fills as many 8-byte item records {id, flags} as the area holds, at most three.
RARIVA_EXPORT uint32_t QDMNT_EnumMaintenanceItems(uint64_t handle, void* area, uint32_t area_size, uint32_t* count) {
  Log("QDMNT_EnumMaintenanceItems", " handle=" + Num(handle) + " area=" + (area != nullptr ? "set" : "null") +
                                        " size=" + Num(area_size));
  if (!KnownHandle(handle)) return kBadHandle;
  uint32_t n = 0;
  for (; area != nullptr && n < 3 && (n + 1) * kItemRecordBytes <= area_size; ++n) {
    const uint32_t record[2] = {100 + n, 1};
    std::memcpy(static_cast<unsigned char*>(area) + n * kItemRecordBytes, record, sizeof record);
  }
  if (count != nullptr) *count = n;
  return ResultOf("QDMNT_EnumMaintenanceItems");
}

RARIVA_EXPORT uint32_t QDMNT_EnumMaintenanceItemParams(uint64_t handle, uint32_t item, void* area, uint32_t area_size,
                                                       uint32_t* count) {
  Log("QDMNT_EnumMaintenanceItemParams", " handle=" + Num(handle) + " item=" + Num(item) +
                                             " area=" + (area != nullptr ? "set" : "null") + " size=" + Num(area_size));
  if (!KnownHandle(handle)) return kBadHandle;
  if (area != nullptr && area_size > 0) std::memset(area, static_cast<int>(item & 0xFF), area_size);
  if (count != nullptr) *count = area_size;
  return ResultOf("QDMNT_EnumMaintenanceItemParams");
}

RARIVA_EXPORT uint32_t QDMNT_ExecuteMaintenance(uint64_t handle, uint32_t item, uint32_t parameter) {
  Log("QDMNT_ExecuteMaintenance", " handle=" + Num(handle) + " item=" + Num(item) + " param=" + Num(parameter));
  return KnownHandle(handle) ? ResultOf("QDMNT_ExecuteMaintenance") : kBadHandle;
}

RARIVA_EXPORT uint32_t QDMNT_QuerySupportEidFromTRKIT(uint64_t handle, const void* argument, uint32_t* value) {
  Log("QDMNT_QuerySupportEidFromTRKIT", " handle=" + Num(handle) + " arg=" + Hex(argument, 4));
  if (!KnownHandle(handle)) return kBadHandle;
  if (value != nullptr) *value = 0x7E;
  return ResultOf("QDMNT_QuerySupportEidFromTRKIT");
}

RARIVA_EXPORT uint32_t QDMNT_ExecuteEidFromTRKIT(uint64_t handle, const void* argument, uint32_t a, uint32_t b,
                                                 uint32_t c) {
  Log("QDMNT_ExecuteEidFromTRKIT", " handle=" + Num(handle) + " arg=" + Hex(argument, 4) + " values=" + Num(a) + "," +
                                       Num(b) + "," + Num(c));
  return KnownHandle(handle) ? ResultOf("QDMNT_ExecuteEidFromTRKIT") : kBadHandle;
}

// Loads and frees show in the log too, so that a test sees whether an escape loaded the library.
RARIVA_EXPORT BOOL DllMain(HMODULE, DWORD reason, void*) {
  if (reason == DLL_PROCESS_ATTACH) Log("load", "");
  if (reason == DLL_PROCESS_DETACH) Log("free", "");
  return TRUE;
}
