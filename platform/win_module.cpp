// Module loading: shared objects by their Windows file names, and the built-in system
// modules that the stand-in serves from name tables.
#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/testing.h"
#include "platform/wide_string.h"
#include "platform/win_base.h"
#include "platform/win_path.h"

struct HINSTANCE__ {
  enum class Kind { Host, Builtin, Shared } kind;
  std::string host_path;     // Linux path of the file (Host and Shared)
  std::u16string win_path;   // Windows form
  std::string key;           // lower-case name for built-ins
  void* dl = nullptr;        // dlopen handle (Host and Shared)
  int refs = 0;
};

namespace {

struct BuiltinExport {
  FARPROC proc;
  bool hidden;
};

struct LoaderState {
  std::recursive_mutex lock;  // DllMain may load further modules
  std::vector<HMODULE> shared;
  std::map<std::string, HMODULE> builtins;                       // key: lower-case name with ".dll"
  std::map<std::string, std::map<std::string, BuiltinExport>> exports;  // per built-in key
  std::map<std::string, std::set<std::string>> hidden_shared;            // by lower-case file name
  HMODULE host = nullptr;
};

LoaderState& Loader() {
  static LoaderState* state = new LoaderState();  // modules may be freed during static destruction
  return *state;
}

constexpr char16_t kSystemDirectory[] = u"C:\\Windows\\System32";
constexpr char16_t kWindowsDirectory[] = u"C:\\Windows";
std::mutex g_windows_directory_lock;
std::u16string g_windows_directory = kWindowsDirectory;  // NOLINT: set by tests
bool g_windows_directory_fails = false;

std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// "kernel32" and "KERNEL32.DLL" name the same module.
std::string BuiltinKey(std::string name) {
  name = Lower(std::move(name));
  if (name.find('.') == std::string::npos) name += ".dll";
  return name;
}

bool HasSeparator(std::u16string_view s) {
  return s.find(u'\\') != std::u16string_view::npos || s.find(u'/') != std::u16string_view::npos ||
         s.find(u':') != std::u16string_view::npos;
}

bool IsRegularFile(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
}

// Path of the module holding code address addr, or empty.
std::string ModulePathOfAddress(const void* addr) {
  Dl_info info{};
  if (addr == nullptr || dladdr(addr, &info) == 0 || info.dli_fname == nullptr) return {};
  std::string path = info.dli_fname;
  if (path.empty() || path[0] != '/') {
    char exe[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return {};
    exe[n] = 0;
    path = exe;
  }
  return path;
}

std::string HostExecutablePath() {
  char exe[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return {};
  exe[n] = 0;
  return exe;
}

// A symbol the module itself defines: dlsym on a handle also searches the module's
// dependencies, but a Windows module exports only its own names.
void* OwnSymbol(void* dl, const char* name) {
  void* p = dlsym(dl, name);
  if (p == nullptr) return nullptr;
  link_map* map = nullptr;
  Dl_info info{};
  if (dlinfo(dl, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr || dladdr(p, &info) == 0) return nullptr;
  return info.dli_fbase != nullptr && info.dli_fname != nullptr && std::strcmp(info.dli_fname, map->l_name) == 0
             ? p
             : nullptr;
}

HMODULE FindShared(const std::string& real) {
  for (HMODULE m : Loader().shared) {
    if (m->host_path == real) return m;
  }
  return nullptr;
}

bool ModuleLive(HMODULE m) {
  LoaderState& L = Loader();
  if (m == L.host) return true;
  if (std::find(L.shared.begin(), L.shared.end(), m) != L.shared.end()) return true;
  for (const auto& [key, b] : L.builtins) {
    if (b == m) return true;
  }
  return false;
}

HMODULE HostModule() {
  LoaderState& L = Loader();
  if (L.host == nullptr) {
    auto* m = new HINSTANCE__{};
    m->kind = HINSTANCE__::Kind::Host;
    m->host_path = HostExecutablePath();
    m->win_path = HostPathToWin(m->host_path);
    m->dl = dlopen(nullptr, RTLD_NOW);
    L.host = m;
  }
  return L.host;
}

HMODULE BuiltinModule(const std::string& key) {
  auto it = Loader().builtins.find(key);
  return it == Loader().builtins.end() ? nullptr : it->second;
}

// The built-in module that a full name in the system folder stands for, as in
// "C:\Windows\System32\spoolss.dll" (in any case), or null.
HMODULE BuiltinBySystemPath(std::u16string_view name) {
  const std::string lower = Lower(WideToUtf8(name));
  const std::string folder = Lower(WideToUtf8(kSystemDirectory)) + "\\";
  if (lower.size() <= folder.size() || lower.compare(0, folder.size(), folder) != 0) return nullptr;
  const std::string leaf = lower.substr(folder.size());
  if (leaf.find_first_of("\\/") != std::string::npos) return nullptr;
  return BuiltinModule(BuiltinKey(leaf));
}

HMODULE LoadFromPath(const std::string& path) {
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) == nullptr || !IsRegularFile(resolved)) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  if (HMODULE m = FindShared(resolved)) {
    ++m->refs;
    SetLastError(ERROR_SUCCESS);
    return m;
  }
  void* dl = dlopen(resolved, RTLD_NOW | RTLD_LOCAL);
  if (dl == nullptr) {
    SetLastError(ERROR_BAD_EXE_FORMAT);
    return nullptr;
  }
  auto* m = new HINSTANCE__{};
  m->kind = HINSTANCE__::Kind::Shared;
  m->host_path = resolved;
  m->win_path = HostPathToWin(resolved);
  m->dl = dl;
  m->refs = 1;
  Loader().shared.push_back(m);
  if (auto entry = reinterpret_cast<DllMainProc>(OwnSymbol(dl, "DllMain"))) {
    if (entry(m, DLL_PROCESS_ATTACH, nullptr) == FALSE) {
      // As on Windows: a refused attach is followed by a detach, then the module goes.
      entry(m, DLL_PROCESS_DETACH, nullptr);
      auto& list = Loader().shared;
      list.erase(std::remove(list.begin(), list.end(), m), list.end());
      dlclose(dl);
      delete m;
      SetLastError(ERROR_DLL_INIT_FAILED);
      return nullptr;
    }
  }
  SetLastError(ERROR_SUCCESS);
  return m;
}

// Finds and loads a module by its Windows name; caller is the return address of the
// exported entry that was called, whose module's folder is searched for bare names.
HMODULE LoadModule(std::u16string_view file, const void* caller) {
  if (file.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::lock_guard<std::recursive_mutex> lk(Loader().lock);
  std::u16string name(file);
  // Windows appends ".dll" to a name without an extension (a trailing '.' means none).
  const size_t last_sep = name.find_last_of(u"\\/");
  const size_t dot = name.find_last_of(u'.');
  if (dot == std::u16string::npos || (last_sep != std::u16string::npos && dot < last_sep)) {
    name += u".dll";
  } else if (dot == name.size() - 1) {
    name.pop_back();
  }
  if (HMODULE b = BuiltinBySystemPath(name)) {
    ++b->refs;
    SetLastError(ERROR_SUCCESS);
    return b;
  }
  if (HasSeparator(name)) return LoadFromPath(WinPathToHost(name));
  const std::string bare = WideToUtf8(name);
  if (HMODULE b = BuiltinModule(BuiltinKey(bare))) {
    ++b->refs;
    SetLastError(ERROR_SUCCESS);
    return b;
  }
  const std::string caller_path = ModulePathOfAddress(caller);
  std::vector<std::string> candidates;
  if (!caller_path.empty()) candidates.push_back(FolderOf(caller_path) + "/" + bare);
  candidates.push_back(WinPathToHost(kSystemDirectory) + "/" + bare);
  for (const std::string& c : candidates) {
    if (IsRegularFile(c)) return LoadFromPath(c);
  }
  SetLastError(ERROR_MOD_NOT_FOUND);
  return nullptr;
}

DWORD CopyOut(const std::u16string& s, LPWSTR buffer, DWORD size) {
  if (buffer == nullptr || size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  if (s.size() + 1 > size) {  // truncated and terminated, as Windows does
    std::copy_n(s.begin(), size - 1, buffer);
    buffer[size - 1] = 0;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  std::copy(s.begin(), s.end(), buffer);
  buffer[s.size()] = 0;
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(s.size());
}

// The size needed (with terminator) when the buffer is too small, else the length.
UINT CopyDirectory(const char16_t* dir, LPWSTR buffer, UINT size) {
  const size_t n = WideLength(dir);
  if (buffer == nullptr || size < n + 1) return static_cast<UINT>(n + 1);
  std::copy_n(dir, n + 1, buffer);
  return static_cast<UINT>(n);
}

const PlatformExport kKernel32Exports[] = {
    {"InitializeConditionVariable", reinterpret_cast<FARPROC>(&InitializeConditionVariable)},
    {"SleepConditionVariableCS", reinterpret_cast<FARPROC>(&SleepConditionVariableCS)},
    {"WakeConditionVariable", reinterpret_cast<FARPROC>(&WakeConditionVariable)},
    {"WakeAllConditionVariable", reinterpret_cast<FARPROC>(&WakeAllConditionVariable)},
    {"GetTickCount64", reinterpret_cast<FARPROC>(&GetTickCount64)},
    {"QueryPerformanceCounter", reinterpret_cast<FARPROC>(&QueryPerformanceCounter)},
    {"QueryPerformanceFrequency", reinterpret_cast<FARPROC>(&QueryPerformanceFrequency)},
    {"GetSystemInfo", reinterpret_cast<FARPROC>(&GetSystemInfo)},
    {nullptr, nullptr},
};

// Registers the built-in modules before any load can ask for them.
struct BuiltinsAtStart {
  BuiltinsAtStart() { PlatformRegisterBuiltinModule("kernel32.dll", kKernel32Exports); }
};
const BuiltinsAtStart g_builtins_at_start;

}  // namespace

RARIVA_EXPORT BOOL PlatformRegisterBuiltinModule(const char* name, const PlatformExport* table) {
  if (name == nullptr || table == nullptr || name[0] == 0) return FALSE;
  LoaderState& L = Loader();
  std::lock_guard<std::recursive_mutex> lk(L.lock);
  const std::string key = BuiltinKey(name);
  if (BuiltinModule(key) == nullptr) {
    auto* m = new HINSTANCE__{};
    m->kind = HINSTANCE__::Kind::Builtin;
    m->key = key;
    m->win_path = std::u16string(kSystemDirectory) + u"\\" + Utf8ToWide(key);
    L.builtins[key] = m;
  }
  auto& exports = L.exports[key];
  for (const PlatformExport* e = table; e->name != nullptr; ++e) exports[e->name] = {e->proc, false};
  return TRUE;
}

RARIVA_EXPORT BOOL PlatformHideExport(const char* module, const char* name, BOOL hidden) {
  if (module == nullptr || name == nullptr) return FALSE;
  LoaderState& L = Loader();
  std::lock_guard<std::recursive_mutex> lk(L.lock);
  auto mod = L.exports.find(BuiltinKey(module));
  if (mod == L.exports.end()) {
    // A shared module, by its file name: hidden from the next lookups, loaded or not.
    auto& names = L.hidden_shared[BuiltinKey(module)];
    if (hidden != FALSE) {
      names.insert(name);
    } else {
      names.erase(name);
    }
    return TRUE;
  }
  auto it = mod->second.find(name);
  if (it == mod->second.end()) return FALSE;
  it->second.hidden = hidden != FALSE;
  return TRUE;
}

RARIVA_EXPORT HMODULE LoadLibraryW(LPCWSTR file) {
  return LoadModule(file != nullptr ? std::u16string_view(file) : std::u16string_view(), __builtin_return_address(0));
}

RARIVA_EXPORT HMODULE LoadLibraryExW(LPCWSTR file, HANDLE, DWORD) {
  // The altered search path only matters for a module's own dependencies, which the
  // dynamic linker finds through the module's run path.
  return LoadModule(file != nullptr ? std::u16string_view(file) : std::u16string_view(), __builtin_return_address(0));
}

RARIVA_EXPORT HMODULE LoadLibraryA(LPCSTR file) {
  const std::u16string wide = file != nullptr ? Utf8ToWide(file) : std::u16string();
  return LoadModule(wide, __builtin_return_address(0));
}

RARIVA_EXPORT BOOL FreeLibrary(HMODULE module) {
  LoaderState& L = Loader();
  std::lock_guard<std::recursive_mutex> lk(L.lock);
  if (module == nullptr || !ModuleLive(module)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (module->kind != HINSTANCE__::Kind::Shared) {  // never unloaded, but its loads are counted
    if (module->refs > 0) --module->refs;
    return TRUE;
  }
  if (--module->refs > 0) return TRUE;
  if (auto entry = reinterpret_cast<DllMainProc>(OwnSymbol(module->dl, "DllMain"))) {
    entry(module, DLL_PROCESS_DETACH, nullptr);
  }
  L.shared.erase(std::remove(L.shared.begin(), L.shared.end(), module), L.shared.end());
  dlclose(module->dl);
  delete module;
  return TRUE;
}

RARIVA_EXPORT FARPROC GetProcAddress(HMODULE module, LPCSTR name_or_ordinal) {
  LoaderState& L = Loader();
  std::lock_guard<std::recursive_mutex> lk(L.lock);
  if (module == nullptr || !ModuleLive(module)) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  if (name_or_ordinal == nullptr) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  constexpr uintptr_t kOrdinalLimit = 0x10000;
  const auto raw = reinterpret_cast<uintptr_t>(name_or_ordinal);
  if (module->kind == HINSTANCE__::Kind::Builtin) {
    if (raw < kOrdinalLimit) {
      SetLastError(ERROR_PROC_NOT_FOUND);
      return nullptr;
    }
    const auto& exports = L.exports[module->key];
    auto it = exports.find(name_or_ordinal);
    if (it == exports.end() || it->second.hidden) {
      SetLastError(ERROR_PROC_NOT_FOUND);
      return nullptr;
    }
    return it->second.proc;
  }
  const char* symbol = name_or_ordinal;
  if (raw < kOrdinalLimit) {
    symbol = nullptr;
    const auto* table = static_cast<const RarivaOrdinalEntry*>(OwnSymbol(module->dl, "RarivaOrdinalTable"));
    for (const RarivaOrdinalEntry* e = table; e != nullptr && e->name != nullptr; ++e) {
      if (e->ordinal == raw) {
        symbol = e->name;
        break;
      }
    }
    if (symbol == nullptr) {
      SetLastError(ERROR_PROC_NOT_FOUND);
      return nullptr;
    }
  }
  if (module->kind == HINSTANCE__::Kind::Shared) {
    auto hidden = L.hidden_shared.find(Lower(module->host_path.substr(module->host_path.rfind('/') + 1)));
    if (hidden != L.hidden_shared.end() && hidden->second.count(symbol) != 0) {
      SetLastError(ERROR_PROC_NOT_FOUND);
      return nullptr;
    }
  }
  void* p = module->kind == HINSTANCE__::Kind::Host ? dlsym(module->dl, symbol) : OwnSymbol(module->dl, symbol);
  if (p == nullptr) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<FARPROC>(p);
}

RARIVA_EXPORT DWORD GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD size) {
  LoaderState& L = Loader();
  std::lock_guard<std::recursive_mutex> lk(L.lock);
  if (module == nullptr) module = HostModule();
  if (!ModuleLive(module)) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return 0;
  }
  return CopyOut(module->win_path, buffer, size);
}

RARIVA_EXPORT BOOL GetModuleHandleExW(DWORD flags, LPCWSTR name, HMODULE* module) {
  if (module == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *module = nullptr;
  LoaderState& L = Loader();
  std::lock_guard<std::recursive_mutex> lk(L.lock);
  HMODULE m = nullptr;
  if ((flags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) != 0) {
    const std::string path = ModulePathOfAddress(name);
    char resolved[PATH_MAX];
    if (!path.empty() && realpath(path.c_str(), resolved) != nullptr) m = FindShared(resolved);
    // Code of the host or of a library it was linked with stays for the whole process.
    if (m == nullptr && !path.empty()) m = HostModule();
  } else {
    m = GetModuleHandleW(name);
  }
  if (m == nullptr) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return FALSE;
  }
  if ((flags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT) == 0 && m->kind == HINSTANCE__::Kind::Shared) ++m->refs;
  *module = m;
  return TRUE;
}

RARIVA_EXPORT HMODULE GetModuleHandleW(LPCWSTR name) {
  LoaderState& L = Loader();
  std::lock_guard<std::recursive_mutex> lk(L.lock);
  if (name == nullptr) return HostModule();
  std::u16string n(name);
  if (n.find(u'.') == std::u16string::npos) n += u".dll";
  if (HMODULE b = BuiltinBySystemPath(n)) return b;
  if (HasSeparator(n)) {
    char resolved[PATH_MAX];
    if (realpath(WinPathToHost(n).c_str(), resolved) != nullptr) {
      if (HMODULE m = FindShared(resolved)) return m;
    }
  } else {
    const std::string key = BuiltinKey(WideToUtf8(n));
    if (HMODULE b = BuiltinModule(key)) return b;
    for (HMODULE m : L.shared) {
      if (Lower(m->host_path.substr(m->host_path.rfind('/') + 1)) == key) return m;
    }
  }
  SetLastError(ERROR_MOD_NOT_FOUND);
  return nullptr;
}

RARIVA_EXPORT UINT GetSystemDirectoryW(LPWSTR buffer, UINT size) { return CopyDirectory(kSystemDirectory, buffer, size); }
RARIVA_EXPORT UINT GetSystemWindowsDirectoryW(LPWSTR buffer, UINT size) {
  std::u16string folder;
  {
    std::lock_guard<std::mutex> lk(g_windows_directory_lock);
    if (g_windows_directory_fails) {
      SetLastError(ERROR_PATH_NOT_FOUND);
      return 0;
    }
    folder = g_windows_directory;
  }
  return CopyDirectory(folder.c_str(), buffer, size);
}

RARIVA_EXPORT void PlatformSetWindowsDirectory(LPCWSTR folder, BOOL fail) {
  std::lock_guard<std::mutex> lk(g_windows_directory_lock);
  g_windows_directory = folder != nullptr ? std::u16string(folder) : std::u16string(kWindowsDirectory);
  g_windows_directory_fails = fail != FALSE;
}

RARIVA_EXPORT DWORD PlatformModuleRefs(const char* name) {
  if (name == nullptr) return 0;
  LoaderState& L = Loader();
  std::lock_guard<std::recursive_mutex> lk(L.lock);
  const std::string key = BuiltinKey(name);
  if (HMODULE b = BuiltinModule(key)) return static_cast<DWORD>(b->refs);
  for (HMODULE m : L.shared) {
    if (Lower(m->host_path.substr(m->host_path.rfind('/') + 1)) == key) return static_cast<DWORD>(m->refs);
  }
  return 0;
}
