// The spooler stand-in: one process-wide table of printers, values, forms, ports and jobs.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/gdi/gdi_internal.h"
#include "platform/registry/fold_case.h"
#include "platform/spooler/spool_testing.h"
#include "platform/spooler/win_spool.h"
#include "platform/testing.h"
#include "platform/win_base.h"
#include "platform/win_path.h"

namespace {

using U16 = std::u16string;

constexpr char16_t kDefaultDataKey[] = u"PrinterDriverData";
constexpr char16_t kStandardProcessor[] = u"winprint";
constexpr char16_t kProcessorCapsValue[] = u"PrintProcCaps_EMF";
constexpr char16_t kDefaultUser[] = u"PrintUser";
constexpr char16_t kSpoolerUser[] = u"SYSTEM";
constexpr char16_t kJobFolder[] = u"C:\\Windows\\System32\\spool\\PRINTERS";
constexpr char16_t kMachineName[] = u"\\\\RARIVA";
constexpr ULONGLONG kNeverFail = ~0ULL;
constexpr uint32_t kHandleMagic = 0x53504C48;  // 'SPLH'
constexpr uint32_t kTokenMagic = 0x544F4B4E;   // 'TOKN'
constexpr size_t kPointerAlign = 8;
// A job's latest bytes wait in memory until this many have come, as a spooler caches its
// spool file: the file then grows by whole blocks instead of by every call.
constexpr size_t kJobCache = kRarivaSpoolerCacheBytes;

U16 Wide(LPCWSTR s) { return s != nullptr ? U16(s) : U16(); }

U16 Lower(U16 s) { return FoldCase(std::move(s)); }

struct Value {
  U16 name;
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
};
using ValueMap = std::map<U16, Value>;  // by lower-case name

struct Printer {
  U16 name, server, share, port, driver, driver_path, data_file, config_file, processor;
  U16 dependent;  // strings each ending with a NUL, then one more NUL
  DWORD attributes = 0;
  std::vector<BYTE> devmode;
  std::map<U16, ValueMap> keys;  // by lower-case key
};

struct Job {
  DWORD id = 0;
  U16 printer, document, user, datatype;
  DWORD status = 0;
  std::string file;
  int fd = -1;  // open from StartDocPrinterW to EndDocPrinter, as a spooler keeps its spool file
  std::vector<BYTE> cache;  // stored bytes not yet in the file, kJobCache at most
  ULONGLONG size = 0;       // bytes stored, cached ones included
};

struct PrinterHandle {
  uint32_t magic = kHandleMagic;
  U16 printer;  // lower-case name
  DWORD access = 0;
  U16 identity;
  DWORD job = 0;
};

struct Token {
  uint32_t magic = kTokenMagic;
  U16 user;
};

struct Form {
  U16 name;
  DWORD flags;
  LONG width, height;
};

struct Port {
  U16 name, monitor, description;
};

// The built-in forms stand in the order of the DMPAPER numbers, as the spooler's do: the
// form at index n - 1 is paper number n, which is how device modes name their paper.
std::vector<Form> BuiltinForms() {
  return {{u"Letter", FORM_BUILTIN, 215900, 279400},      {u"Letter Small", FORM_BUILTIN, 215900, 279400},
          {u"Tabloid", FORM_BUILTIN, 279400, 431800},     {u"Ledger", FORM_BUILTIN, 431800, 279400},
          {u"Legal", FORM_BUILTIN, 215900, 355600},       {u"Statement", FORM_BUILTIN, 139700, 215900},
          {u"Executive", FORM_BUILTIN, 184150, 266700},   {u"A3", FORM_BUILTIN, 297000, 420000},
          {u"A4", FORM_BUILTIN, 210000, 297000},          {u"A4 Small", FORM_BUILTIN, 210000, 297000},
          {u"A5", FORM_BUILTIN, 148000, 210000},          {u"B4 (JIS)", FORM_BUILTIN, 257000, 364000},
          {u"B5 (JIS)", FORM_BUILTIN, 182000, 257000},    {u"4 x 6 in", FORM_PRINTER, 101600, 152400}};
}

std::vector<Port> BuiltinPorts() { return {{u"USB001", u"USB Monitor", u"Virtual printer port for USB"}}; }

struct Spooler {
  std::mutex lock;
  std::map<U16, Printer> printers;  // by lower-case name
  std::map<DWORD, Job> jobs;
  std::set<PrinterHandle*> handles;
  std::set<Token*> tokens;
  std::map<U16, DWORD> value_reads;  // by lower-case value name, any key, probes included
  std::vector<Form> forms = BuiltinForms();
  std::vector<Port> ports = BuiltinPorts();
  DWORD next_job = 1;
  DWORD refused = 0;
  ULONGLONG write_budget = kNeverFail;
  bool fail_revert = false;
  bool fail_revert_to_self = false;
  bool fail_impersonate = false;
  U16 process_identity = kDefaultUser;
  U16 client_user = kDefaultUser;
};

// Each root folder is a machine of its own: a test that moves the root starts from a clean
// spooler. States live as long as the process (handles may outlive statics).
struct SpoolerRoots {
  std::mutex lock;
  std::map<std::string, std::unique_ptr<Spooler>> by_root;
};

Spooler& S() {
  static SpoolerRoots* roots = new SpoolerRoots;
  const std::string root = PlatformRootName();  // WritePrinter comes here for every chunk
  std::lock_guard<std::mutex> lk(roots->lock);
  std::unique_ptr<Spooler>& state = roots->by_root[root];
  if (!state) state = std::make_unique<Spooler>();
  return *state;
}

thread_local bool t_impersonating = false;
thread_local U16 t_identity;

U16 CurrentIdentity(const Spooler& s) { return t_impersonating ? t_identity : s.process_identity; }

PrinterHandle* HandleOf(Spooler& s, HANDLE h) {
  auto* p = static_cast<PrinterHandle*>(h);
  return s.handles.count(p) != 0 ? p : nullptr;
}

Printer* PrinterOf(Spooler& s, HANDLE h) {
  PrinterHandle* ph = HandleOf(s, h);
  if (ph == nullptr) return nullptr;
  auto it = s.printers.find(ph->printer);
  return it != s.printers.end() ? &it->second : nullptr;
}

Token* TokenOf(Spooler& s, HANDLE h) {
  auto* t = static_cast<Token*>(h);
  return s.tokens.count(t) != 0 ? t : nullptr;
}

// Builds a self-contained information block: fixed records first, then the strings and
// blobs they point at; pointers are fixed up for the caller's buffer on delivery.
class InfoBuilder {
 public:
  explicit InfoBuilder(size_t fixed) : bytes_(fixed) {}

  template <typename T>
  void Put(size_t offset, const T& value) {
    std::memcpy(bytes_.data() + offset, &value, sizeof value);
  }
  void String(size_t slot, const U16* s) {
    if (s == nullptr) return;
    Blob(slot, s->c_str(), (s->size() + 1) * sizeof(char16_t));
  }
  void StringOrNull(size_t slot, const U16& s) { String(slot, s.empty() ? nullptr : &s); }
  void Blob(size_t slot, const void* data, size_t size) {
    Align();
    fixups_.push_back({slot, bytes_.size()});
    const auto* p = static_cast<const BYTE*>(data);
    bytes_.insert(bytes_.end(), p, p + size);
  }
  BOOL Deliver(BYTE* buffer, DWORD size, DWORD* needed) {
    Align();
    if (needed != nullptr) *needed = static_cast<DWORD>(bytes_.size());
    if (buffer == nullptr || size < bytes_.size()) {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return FALSE;
    }
    std::memcpy(buffer, bytes_.data(), bytes_.size());
    for (const auto& [slot, target] : fixups_) {
      BYTE* p = buffer + target;
      std::memcpy(buffer + slot, &p, sizeof p);
    }
    return TRUE;
  }

 private:
  void Align() { bytes_.resize((bytes_.size() + kPointerAlign - 1) / kPointerAlign * kPointerAlign); }
  std::vector<BYTE> bytes_;
  std::vector<std::pair<size_t, size_t>> fixups_;
};

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// A wide string as the spooler stores it ('\n'-separated list to a NUL-separated one).
U16 MultiString(LPCWSTR list) {
  U16 out;
  if (list != nullptr) {
    for (const char16_t* p = list; *p != 0; ++p) out += *p == u'\n' ? u'\0' : *p;
    out += u'\0';
  }
  out += u'\0';
  return out;
}

DWORD GetValue(Spooler& s, HANDLE h, const U16& key, LPCWSTR name, DWORD* type, BYTE* buffer, DWORD size,
               DWORD* needed) {
  Printer* p = PrinterOf(s, h);
  if (p == nullptr) return ERROR_INVALID_HANDLE;
  if (name == nullptr || needed == nullptr) return ERROR_INVALID_PARAMETER;
  ++s.value_reads[Lower(name)];
  auto k = p->keys.find(Lower(key));
  if (k == p->keys.end()) return ERROR_FILE_NOT_FOUND;
  auto v = k->second.find(Lower(name));
  if (v == k->second.end()) return ERROR_FILE_NOT_FOUND;
  if (type != nullptr) *type = v->second.type;
  *needed = static_cast<DWORD>(v->second.data.size());
  if (buffer == nullptr || size < v->second.data.size()) return ERROR_MORE_DATA;
  if (!v->second.data.empty()) std::memcpy(buffer, v->second.data.data(), v->second.data.size());
  return ERROR_SUCCESS;
}

DWORD SetValue(Spooler& s, HANDLE h, const U16& key, LPCWSTR name, DWORD type, const BYTE* data, DWORD size) {
  PrinterHandle* ph = HandleOf(s, h);
  Printer* p = PrinterOf(s, h);
  if (p == nullptr) return ERROR_INVALID_HANDLE;
  if (name == nullptr || (data == nullptr && size != 0)) return ERROR_INVALID_PARAMETER;
  // Changing a printer's data is an administrator's right, as on Windows.
  if ((ph->access & PRINTER_ACCESS_ADMINISTER) == 0) return ERROR_ACCESS_DENIED;
  Value& v = p->keys[Lower(key)][Lower(name)];
  v.name = name;
  v.type = type;
  v.data.assign(data, data + size);
  return ERROR_SUCCESS;
}

// Writes all of size bytes unless the disk refuses; the count stored.
size_t WriteAll(int fd, const void* data, size_t size) {
  const auto* p = static_cast<const BYTE*>(data);
  size_t put = 0;
  while (put < size) {
    const ssize_t n = ::write(fd, p + put, size - put);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    put += static_cast<size_t>(n);
  }
  return put;
}

// Puts the job's cached bytes into its file. False when the disk refused some: those are
// lost, and the call that flushed reports the failure.
bool FlushJob(Job& job) {
  if (job.cache.empty()) return true;
  const bool ok = job.fd >= 0 && WriteAll(job.fd, job.cache.data(), job.cache.size()) == job.cache.size();
  job.cache.clear();
  return ok;
}

// Stores size bytes of the job: through the cache, or, when the cache is empty and they
// fill it, straight into the file. False when the disk refused a write.
bool StoreJobBytes(Job& job, const BYTE* data, size_t size) {
  while (size > 0) {
    if (job.cache.empty() && size >= kJobCache) return WriteAll(job.fd, data, size) == size;
    if (job.cache.capacity() < kJobCache) job.cache.reserve(kJobCache);
    const size_t take = std::min(size, kJobCache - job.cache.size());
    job.cache.insert(job.cache.end(), data, data + take);
    data += take;
    size -= take;
    if (job.cache.size() == kJobCache && !FlushJob(job)) return false;
  }
  return true;
}

// Ends a job's writing: its file, with every byte stored, stays for the tests and the print
// processor to read.
bool CloseJobFile(Job& job) {
  if (job.fd < 0) return true;
  const bool flushed = FlushJob(job);
  std::vector<BYTE>().swap(job.cache);
  const bool closed = ::close(job.fd) == 0;
  job.fd = -1;
  return flushed && closed;
}

std::string JobFilePath(DWORD id) {
  char leaf[32];
  std::snprintf(leaf, sizeof leaf, "\\%05u.SPL", static_cast<unsigned>(id));
  U16 win = U16(kJobFolder) + U16(leaf, leaf + std::strlen(leaf));
  return WinPathToHost(win);
}

}  // namespace

// ---- printers ---------------------------------------------------------------------------

RARIVA_EXPORT BOOL OpenPrinterW(LPCWSTR name, HANDLE* printer, PRINTER_DEFAULTSW* defaults) {
  if (printer == nullptr || name == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  *printer = nullptr;
  Spooler& s = S();
  std::lock_guard<std::mutex> lk(s.lock);
  const U16 wanted = Lower(name);
  const Printer* found = nullptr;
  for (const auto& [key, p] : s.printers) {
    if (key == wanted || (!p.share.empty() && Lower(p.share) == wanted)) {
      found = &p;
      break;
    }
  }
  if (found == nullptr) return Fail(ERROR_INVALID_NAME);
  const DWORD access = defaults != nullptr && defaults->DesiredAccess != 0 ? defaults->DesiredAccess : PRINTER_ACCESS_USE;
  if ((access & s.refused) != 0) return Fail(ERROR_ACCESS_DENIED);
  auto* h = new PrinterHandle;
  h->printer = Lower(found->name);
  h->access = access;
  h->identity = CurrentIdentity(s);
  s.handles.insert(h);
  *printer = h;
  return TRUE;
}

RARIVA_EXPORT BOOL ClosePrinter(HANDLE printer) {
  Spooler& s = S();
  std::lock_guard<std::mutex> lk(s.lock);
  PrinterHandle* h = HandleOf(s, printer);
  if (h == nullptr) return Fail(ERROR_INVALID_HANDLE);
  if (auto it = s.jobs.find(h->job); it != s.jobs.end()) CloseJobFile(it->second);
  s.handles.erase(h);
  delete h;
  return TRUE;
}

RARIVA_EXPORT BOOL GetPrinterW(HANDLE printer, DWORD level, BYTE* buffer, DWORD size, DWORD* needed) {
  Spooler& s = S();
  std::lock_guard<std::mutex> lk(s.lock);
  Printer* p = PrinterOf(s, printer);
  if (p == nullptr) return Fail(ERROR_INVALID_HANDLE);
  if (needed == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  switch (level) {
    case 2: {
      InfoBuilder b(sizeof(PRINTER_INFO_2W));
      PRINTER_INFO_2W info{};
      info.Attributes = p->attributes;
      info.cJobs = static_cast<DWORD>(std::count_if(s.jobs.begin(), s.jobs.end(), [&](const auto& j) {
        return Lower(j.second.printer) == Lower(p->name);
      }));
      b.Put(0, info);
      b.StringOrNull(offsetof(PRINTER_INFO_2W, pServerName), p->server);
      b.StringOrNull(offsetof(PRINTER_INFO_2W, pPrinterName), p->name);
      b.StringOrNull(offsetof(PRINTER_INFO_2W, pShareName), p->share);
      b.StringOrNull(offsetof(PRINTER_INFO_2W, pPortName), p->port);
      b.StringOrNull(offsetof(PRINTER_INFO_2W, pDriverName), p->driver);
      b.StringOrNull(offsetof(PRINTER_INFO_2W, pPrintProcessor), p->processor);
      const U16 raw = u"RAW";
      b.String(offsetof(PRINTER_INFO_2W, pDatatype), &raw);
      if (!p->devmode.empty()) b.Blob(offsetof(PRINTER_INFO_2W, pDevMode), p->devmode.data(), p->devmode.size());
      return b.Deliver(buffer, size, needed);
    }
    case 4: {
      InfoBuilder b(sizeof(PRINTER_INFO_4W));
      PRINTER_INFO_4W info{};
      info.Attributes = p->attributes;
      b.Put(0, info);
      b.StringOrNull(offsetof(PRINTER_INFO_4W, pPrinterName), p->name);
      b.StringOrNull(offsetof(PRINTER_INFO_4W, pServerName), p->server);
      return b.Deliver(buffer, size, needed);
    }
    case 5: {
      InfoBuilder b(sizeof(PRINTER_INFO_5W));
      PRINTER_INFO_5W info{};
      info.Attributes = p->attributes;
      b.Put(0, info);
      b.StringOrNull(offsetof(PRINTER_INFO_5W, pPrinterName), p->name);
      b.StringOrNull(offsetof(PRINTER_INFO_5W, pPortName), p->port);
      return b.Deliver(buffer, size, needed);
    }
    default: return Fail(ERROR_INVALID_LEVEL);
  }
}

namespace {

// The fields of a level-2 driver record, with which a level-3 record begins.
template <class Info>
void DriverInfo2(InfoBuilder& b, const Printer* p, const U16& env) {
  constexpr DWORD kDriverVersion = 3;
  Info info{};
  info.cVersion = kDriverVersion;
  b.Put(0, info);
  b.StringOrNull(offsetof(Info, pName), p->driver);
  b.String(offsetof(Info, pEnvironment), &env);
  b.StringOrNull(offsetof(Info, pDriverPath), p->driver_path);
  b.StringOrNull(offsetof(Info, pDataFile), p->data_file);
  b.StringOrNull(offsetof(Info, pConfigFile), p->config_file);
}

}  // namespace

RARIVA_EXPORT BOOL GetPrinterDriverW(HANDLE printer, LPCWSTR, DWORD level, BYTE* buffer, DWORD size, DWORD* needed) {
  Spooler& s = S();
  std::lock_guard<std::mutex> lk(s.lock);
  Printer* p = PrinterOf(s, printer);
  if (p == nullptr) return Fail(ERROR_INVALID_HANDLE);
  if (needed == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  const U16 env = u"Windows x64";
  switch (level) {
    case 1: {
      InfoBuilder b(sizeof(DRIVER_INFO_1W));
      b.StringOrNull(offsetof(DRIVER_INFO_1W, pName), p->driver);
      return b.Deliver(buffer, size, needed);
    }
    case 2: {
      InfoBuilder b(sizeof(DRIVER_INFO_2W));
      DriverInfo2<DRIVER_INFO_2W>(b, p, env);
      return b.Deliver(buffer, size, needed);
    }
    case 3: {
      InfoBuilder b(sizeof(DRIVER_INFO_3W));
      DriverInfo2<DRIVER_INFO_3W>(b, p, env);
      b.Blob(offsetof(DRIVER_INFO_3W, pDependentFiles), p->dependent.data(), p->dependent.size() * sizeof(char16_t));
      const U16 raw = u"RAW";
      b.String(offsetof(DRIVER_INFO_3W, pDefaultDataType), &raw);
      return b.Deliver(buffer, size, needed);
    }
    default: return Fail(ERROR_INVALID_LEVEL);
  }
}

// ---- printer data ------------------------------------------------------------------------

RARIVA_EXPORT DWORD GetPrinterDataW(HANDLE printer, LPCWSTR name, DWORD* type, BYTE* buffer, DWORD size,
                                    DWORD* needed) {
  Spooler& s = S();
  std::lock_guard<std::mutex> lk(s.lock);
  return GetValue(s, printer, kDefaultDataKey, name, type, buffer, size, needed);
}

RARIVA_EXPORT DWORD GetPrinterDataExW(HANDLE printer, LPCWSTR key, LPCWSTR name, DWORD* type, BYTE* buffer,
                                      DWORD size, DWORD* needed) {
  if (key == nullptr) return ERROR_INVALID_PARAMETER;
  Spooler& s = S();
  std::lock_guard<std::mutex> lk(s.lock);
  return GetValue(s, printer, key, name, type, buffer, size, needed);
}

RARIVA_EXPORT DWORD SetPrinterDataW(HANDLE printer, LPCWSTR name, DWORD type, const BYTE* data, DWORD size) {
  Spooler& s = S();
  std::lock_guard<std::mutex> lk(s.lock);
  return SetValue(s, printer, kDefaultDataKey, name, type, data, size);
}

RARIVA_EXPORT DWORD SetPrinterDataExW(HANDLE printer, LPCWSTR key, LPCWSTR name, DWORD type, const BYTE* data,
                                      DWORD size) {
  if (key == nullptr) return ERROR_INVALID_PARAMETER;
  Spooler& s = S();
  std::lock_guard<std::mutex> lk(s.lock);
  return SetValue(s, printer, key, name, type, data, size);
}

RARIVA_EXPORT DWORD DeletePrinterDataExW(HANDLE printer, LPCWSTR key, LPCWSTR name) {
  if (key == nullptr || name == nullptr) return ERROR_INVALID_PARAMETER;
  Spooler& s = S();
  std::lock_guard<std::mutex> lk(s.lock);
  PrinterHandle* h = HandleOf(s, printer);
  Printer* p = PrinterOf(s, printer);
  if (p == nullptr) return ERROR_INVALID_HANDLE;
  if ((h->access & PRINTER_ACCESS_ADMINISTER) == 0) return ERROR_ACCESS_DENIED;
  auto k = p->keys.find(Lower(key));
  if (k == p->keys.end() || k->second.erase(Lower(name)) == 0) return ERROR_FILE_NOT_FOUND;
  return ERROR_SUCCESS;
}

// ---- forms and ports ---------------------------------------------------------------------

RARIVA_EXPORT BOOL EnumFormsW(HANDLE printer, DWORD level, BYTE* buffer, DWORD size, DWORD* needed,
                              DWORD* returned) {
  Spooler& s = S();
  std::lock_guard<std::mutex> lk(s.lock);
  if (PrinterOf(s, printer) == nullptr) return Fail(ERROR_INVALID_HANDLE);
  if (level != 1) return Fail(ERROR_INVALID_LEVEL);
  if (needed == nullptr || returned == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  *returned = 0;
  InfoBuilder b(s.forms.size() * sizeof(FORM_INFO_1W));
  for (size_t i = 0; i < s.forms.size(); ++i) {
    const Form& f = s.forms[i];
    FORM_INFO_1W info{};
    info.Flags = f.flags;
    info.Size = {f.width, f.height};
    info.ImageableArea = {0, 0, f.width, f.height};
    const size_t at = i * sizeof(FORM_INFO_1W);
    b.Put(at, info);
    b.String(at + offsetof(FORM_INFO_1W, pName), &f.name);
  }
  if (!b.Deliver(buffer, size, needed)) return FALSE;
  *returned = static_cast<DWORD>(s.forms.size());
  return TRUE;
}

RARIVA_EXPORT BOOL EnumPortsW(LPCWSTR, DWORD level, BYTE* buffer, DWORD size, DWORD* needed, DWORD* returned) {
  Spooler& s = S();
  std::lock_guard<std::mutex> lk(s.lock);
  if (level != 2) return Fail(ERROR_INVALID_LEVEL);
  if (needed == nullptr || returned == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  *returned = 0;
  InfoBuilder b(s.ports.size() * sizeof(PORT_INFO_2W));
  for (size_t i = 0; i < s.ports.size(); ++i) {
    const size_t at = i * sizeof(PORT_INFO_2W);
    b.Put(at, PORT_INFO_2W{});
    b.String(at + offsetof(PORT_INFO_2W, pPortName), &s.ports[i].name);
    b.String(at + offsetof(PORT_INFO_2W, pMonitorName), &s.ports[i].monitor);
    b.String(at + offsetof(PORT_INFO_2W, pDescription), &s.ports[i].description);
  }
  if (!b.Deliver(buffer, size, needed)) return FALSE;
  *returned = static_cast<DWORD>(s.ports.size());
  return TRUE;
}

// ---- jobs ------------------------------------------------------------------------------------

RARIVA_EXPORT DWORD StartDocPrinterW(HANDLE printer, DWORD level, BYTE* doc_info) {
  Spooler& s = S();
  std::lock_guard<std::mutex> lk(s.lock);
  PrinterHandle* h = HandleOf(s, printer);
  Printer* p = PrinterOf(s, printer);
  if (p == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  if (level != 1 || h->job != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const auto* doc = reinterpret_cast<const DOC_INFO_1W*>(doc_info);
  Job job;
  job.id = s.next_job++;
  job.printer = p->name;
  job.document = doc != nullptr ? Wide(doc->pDocName) : U16();
  job.datatype = doc != nullptr && doc->pDatatype != nullptr ? Wide(doc->pDatatype) : U16(u"RAW");
  job.user = CurrentIdentity(s);
  job.file = JobFilePath(job.id);
  const size_t slash = job.file.rfind('/');
  if (job.file.empty() || (slash != std::string::npos && !MakeHostDirectories(job.file.substr(0, slash)))) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return 0;
  }
  job.fd = ::open(job.file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (job.fd < 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return 0;
  }
  h->job = job.id;
  s.jobs[job.id] = job;
  return job.id;
}

RARIVA_EXPORT BOOL EndDocPrinter(HANDLE printer) {
  Spooler& s = S();
  std::lock_guard<std::mutex> lk(s.lock);
  PrinterHandle* h = HandleOf(s, printer);
  if (h == nullptr) return Fail(ERROR_INVALID_HANDLE);
  if (h->job == 0) return Fail(ERROR_INVALID_PARAMETER);
  auto it = s.jobs.find(h->job);
  h->job = 0;
  if (it != s.jobs.end() && !CloseJobFile(it->second)) return Fail(ERROR_DISK_FULL);
  return TRUE;
}

RARIVA_EXPORT BOOL WritePrinter(HANDLE printer, const void* buffer, DWORD size, DWORD* written) {
  Spooler& s = S();
  std::lock_guard<std::mutex> lk(s.lock);
  if (written != nullptr) *written = 0;
  PrinterHandle* h = HandleOf(s, printer);
  if (h == nullptr) return Fail(ERROR_INVALID_HANDLE);
  if (written == nullptr || (buffer == nullptr && size != 0)) return Fail(ERROR_INVALID_PARAMETER);
  auto it = s.jobs.find(h->job);
  if (it == s.jobs.end()) return Fail(ERROR_INVALID_PARAMETER);
  Job& job = it->second;
  DWORD take = size;
  if (s.write_budget != kNeverFail && take > s.write_budget) take = static_cast<DWORD>(s.write_budget);
  if (job.fd < 0) return Fail(ERROR_ACCESS_DENIED);
  if (!StoreJobBytes(job, static_cast<const BYTE*>(buffer), take)) return Fail(ERROR_DISK_FULL);
  job.size += take;
  if (s.write_budget != kNeverFail) s.write_budget -= take;
  *written = take;
  if (take != size) {
    // A short write: what was taken is in the file when the caller learns of the failure.
    (void)FlushJob(job);
    return Fail(ERROR_DISK_FULL);
  }
  return TRUE;
}

RARIVA_EXPORT BOOL GetJobW(HANDLE printer, DWORD job_id, DWORD level, BYTE* buffer, DWORD size, DWORD* needed) {
  Spooler& s = S();
  std::lock_guard<std::mutex> lk(s.lock);
  Printer* p = PrinterOf(s, printer);
  if (p == nullptr) return Fail(ERROR_INVALID_HANDLE);
  if (needed == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  auto it = s.jobs.find(job_id);
  if (it == s.jobs.end() || Lower(it->second.printer) != Lower(p->name)) return Fail(ERROR_INVALID_PARAMETER);
  const Job& j = it->second;
  const U16 machine = kMachineName;
  if (level == 1) {
    InfoBuilder b(sizeof(JOB_INFO_1W));
    JOB_INFO_1W info{};
    info.JobId = j.id;
    info.Status = j.status;
    b.Put(0, info);
    b.String(offsetof(JOB_INFO_1W, pPrinterName), &j.printer);
    b.String(offsetof(JOB_INFO_1W, pMachineName), &machine);
    b.String(offsetof(JOB_INFO_1W, pUserName), &j.user);
    b.String(offsetof(JOB_INFO_1W, pDocument), &j.document);
    b.String(offsetof(JOB_INFO_1W, pDatatype), &j.datatype);
    return b.Deliver(buffer, size, needed);
  }
  if (level == 2) {
    InfoBuilder b(sizeof(JOB_INFO_2W));
    JOB_INFO_2W info{};
    info.JobId = j.id;
    info.Status = j.status;
    info.Size = static_cast<DWORD>(j.size);
    b.Put(0, info);
    b.String(offsetof(JOB_INFO_2W, pPrinterName), &j.printer);
    b.String(offsetof(JOB_INFO_2W, pMachineName), &machine);
    b.String(offsetof(JOB_INFO_2W, pUserName), &j.user);
    b.String(offsetof(JOB_INFO_2W, pDocument), &j.document);
    b.String(offsetof(JOB_INFO_2W, pDatatype), &j.datatype);
    b.StringOrNull(offsetof(JOB_INFO_2W, pPrintProcessor), p->processor);
    b.StringOrNull(offsetof(JOB_INFO_2W, pDriverName), p->driver);
    return b.Deliver(buffer, size, needed);
  }
  return Fail(ERROR_INVALID_LEVEL);
}

RARIVA_EXPORT BOOL EnumJobsW(HANDLE printer, DWORD first, DWORD count, DWORD level, BYTE* buffer, DWORD size,
                             DWORD* needed, DWORD* returned) {
  Spooler& s = S();
  std::lock_guard<std::mutex> lk(s.lock);
  Printer* p = PrinterOf(s, printer);
  if (p == nullptr) return Fail(ERROR_INVALID_HANDLE);
  if (level != 1) return Fail(ERROR_INVALID_LEVEL);
  if (needed == nullptr || returned == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  *returned = 0;
  std::vector<const Job*> list;
  DWORD index = 0;
  for (const auto& [id, j] : s.jobs) {
    if (Lower(j.printer) != Lower(p->name)) continue;
    if (index++ >= first && list.size() < count) list.push_back(&j);
  }
  InfoBuilder b(list.size() * sizeof(JOB_INFO_1W));
  for (size_t i = 0; i < list.size(); ++i) {
    const size_t at = i * sizeof(JOB_INFO_1W);
    JOB_INFO_1W info{};
    info.JobId = list[i]->id;
    info.Status = list[i]->status;
    info.Position = static_cast<DWORD>(i + 1);
    b.Put(at, info);
    b.String(at + offsetof(JOB_INFO_1W, pPrinterName), &list[i]->printer);
    b.String(at + offsetof(JOB_INFO_1W, pUserName), &list[i]->user);
    b.String(at + offsetof(JOB_INFO_1W, pDocument), &list[i]->document);
  }
  if (!b.Deliver(buffer, size, needed)) return FALSE;
  *returned = static_cast<DWORD>(list.size());
  return TRUE;
}

// ---- identity ------------------------------------------------------------------------------

RARIVA_EXPORT HANDLE RevertToPrinterSelf() {
  Spooler& s = S();
  std::lock_guard<std::mutex> lk(s.lock);
  if (s.fail_revert_to_self) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  auto* t = new Token;
  t->user = t_impersonating ? t_identity : s.client_user;
  s.tokens.insert(t);
  t_impersonating = true;
  t_identity = kSpoolerUser;
  return t;
}

RARIVA_EXPORT BOOL ImpersonatePrinterClient(HANDLE token) {
  Spooler& s = S();
  std::lock_guard<std::mutex> lk(s.lock);
  Token* t = TokenOf(s, token);
  if (t == nullptr) return Fail(ERROR_INVALID_HANDLE);
  if (s.fail_impersonate) return Fail(ERROR_ACCESS_DENIED);
  t_impersonating = true;
  t_identity = t->user;
  s.tokens.erase(t);
  delete t;
  return TRUE;
}

RARIVA_EXPORT BOOL SetThreadToken(HANDLE* thread, HANDLE token) {
  if (thread != nullptr) return Fail(ERROR_NOT_SUPPORTED);
  Spooler& s = S();
  std::lock_guard<std::mutex> lk(s.lock);
  if (token == nullptr) {
    if (s.fail_revert) return Fail(ERROR_ACCESS_DENIED);
    t_impersonating = false;
    t_identity.clear();
    return TRUE;
  }
  Token* t = TokenOf(s, token);
  if (t == nullptr) return Fail(ERROR_INVALID_HANDLE);
  t_impersonating = true;
  t_identity = t->user;
  return TRUE;
}

// ---- tokens of the security calls -------------------------------------------------------------

RARIVA_EXPORT BOOL DuplicateTokenEx(HANDLE token, DWORD, void*, int, int, HANDLE* duplicate) {
  if (duplicate == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  *duplicate = nullptr;
  Spooler& s = S();
  std::lock_guard<std::mutex> lk(s.lock);
  Token* t = TokenOf(s, token);
  if (t == nullptr) return Fail(ERROR_INVALID_HANDLE);
  auto* copy = new Token;
  copy->user = t->user;
  s.tokens.insert(copy);
  *duplicate = copy;
  return TRUE;
}

RARIVA_EXPORT BOOL ImpersonateLoggedOnUser(HANDLE token) {
  Spooler& s = S();
  std::lock_guard<std::mutex> lk(s.lock);
  Token* t = TokenOf(s, token);
  if (t == nullptr) return Fail(ERROR_INVALID_HANDLE);
  t_impersonating = true;
  t_identity = t->user;
  return TRUE;
}

RARIVA_EXPORT BOOL RevertToSelf() {
  Spooler& s = S();
  std::lock_guard<std::mutex> lk(s.lock);
  if (s.fail_revert) return Fail(ERROR_ACCESS_DENIED);
  t_impersonating = false;
  t_identity.clear();
  return TRUE;
}

RARIVA_EXPORT BOOL OpenThreadToken(HANDLE, DWORD, BOOL, HANDLE* token) {
  if (token == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  *token = nullptr;
  Spooler& s = S();
  std::lock_guard<std::mutex> lk(s.lock);
  if (!t_impersonating) return Fail(ERROR_NO_TOKEN);
  auto* t = new Token;
  t->user = t_identity;
  s.tokens.insert(t);
  *token = t;
  return TRUE;
}

// CloseHandle's way to tokens, which live here rather than among the kernel objects.
bool SpoolerCloseToken(HANDLE token) {
  Spooler& s = S();
  std::lock_guard<std::mutex> lk(s.lock);
  Token* t = TokenOf(s, token);
  if (t == nullptr) return false;
  s.tokens.erase(t);
  delete t;
  return true;
}

RARIVA_EXPORT DWORD RarivaSpoolerOpenTokens() {
  Spooler& s = S();
  std::lock_guard<std::mutex> lk(s.lock);
  return static_cast<DWORD>(s.tokens.size());
}

// ---- set-up for hosts and tests --------------------------------------------------------------

RARIVA_EXPORT BOOL RarivaSpoolerAddPrinter(const RarivaPrinterSetup* setup) {
  if (setup == nullptr || setup->printer_name == nullptr || setup->printer_name[0] == 0) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  Printer p;
  p.name = Wide(setup->printer_name);
  p.server = Wide(setup->server_name);
  p.share = Wide(setup->share_name);
  p.port = Wide(setup->port_name);
  p.driver = Wide(setup->driver_name);
  p.driver_path = Wide(setup->driver_path);
  p.data_file = Wide(setup->data_file);
  p.config_file = Wide(setup->config_file);
  p.dependent = MultiString(setup->dependent_files);
  p.processor = Wide(setup->print_processor);
  p.attributes = setup->attributes;
  // The spooler answers the standard processor's capabilities as a value of the default key.
  if (FoldCase(p.processor) == kStandardProcessor) {
    constexpr DWORD kNupOneTwoFourSixNineSixteen = 0x812B;
    constexpr DWORD kReverseOrder = 1;
    constexpr DWORD kMaxCopies = 999;
    const PRINTPROCESSOR_CAPS_1 caps{1, kNupOneTwoFourSixNineSixteen, kReverseOrder, kMaxCopies};
    Value& v = p.keys[Lower(kDefaultDataKey)][Lower(kProcessorCapsValue)];
    v.name = kProcessorCapsValue;
    v.type = REG_BINARY;
    v.data.assign(reinterpret_cast<const BYTE*>(&caps), reinterpret_cast<const BYTE*>(&caps) + sizeof caps);
  }
  if (setup->devmode != nullptr) {
    const auto* bytes = reinterpret_cast<const BYTE*>(setup->devmode);
    p.devmode.assign(bytes, bytes + setup->devmode->dmSize + setup->devmode->dmDriverExtra);
  }
  Spooler& s = S();
  std::lock_guard<std::mutex> lk(s.lock);
  s.printers[Lower(p.name)] = std::move(p);
  return TRUE;
}

RARIVA_EXPORT BOOL RarivaSpoolerAddPort(LPCWSTR name, LPCWSTR monitor, LPCWSTR description) {
  if (name == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  Spooler& s = S();
  std::lock_guard<std::mutex> lk(s.lock);
  s.ports.push_back({Wide(name), Wide(monitor), Wide(description)});
  return TRUE;
}

RARIVA_EXPORT BOOL RarivaSpoolerAddForm(LPCWSTR name, DWORD flags, LONG width, LONG height) {
  if (name == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  Spooler& s = S();
  std::lock_guard<std::mutex> lk(s.lock);
  s.forms.push_back({Wide(name), flags, width, height});
  return TRUE;
}

RARIVA_EXPORT void RarivaSpoolerReset() {
  Spooler& s = S();
  std::lock_guard<std::mutex> lk(s.lock);
  for (PrinterHandle* h : s.handles) delete h;
  for (Token* t : s.tokens) delete t;
  for (auto& [id, job] : s.jobs) {
    job.cache.clear();  // the file goes
    CloseJobFile(job);
    std::remove(job.file.c_str());
  }
  s.handles.clear();
  s.tokens.clear();
  s.value_reads.clear();
  s.printers.clear();
  s.jobs.clear();
  s.forms = BuiltinForms();
  s.ports = BuiltinPorts();
  s.next_job = 1;
  s.refused = 0;
  s.write_budget = kNeverFail;
  s.fail_revert = false;
  s.fail_revert_to_self = false;
  s.fail_impersonate = false;
  s.process_identity = kDefaultUser;
  s.client_user = kDefaultUser;
  t_impersonating = false;
  t_identity.clear();
}

RARIVA_EXPORT void RarivaSpoolerRefuseAccess(DWORD mask) {
  Spooler& s = S();
  std::lock_guard<std::mutex> lk(s.lock);
  s.refused = mask;
}

RARIVA_EXPORT void RarivaSpoolerFailWritesAfter(ULONGLONG bytes) {
  Spooler& s = S();
  std::lock_guard<std::mutex> lk(s.lock);
  s.write_budget = bytes;
}

RARIVA_EXPORT DWORD RarivaSpoolerJobFile(DWORD job_id, char* path, DWORD size) {
  Spooler& s = S();
  std::lock_guard<std::mutex> lk(s.lock);
  auto it = s.jobs.find(job_id);
  if (it == s.jobs.end() || path == nullptr || size <= it->second.file.size()) return 0;
  (void)FlushJob(it->second);
  std::memcpy(path, it->second.file.c_str(), it->second.file.size() + 1);
  return static_cast<DWORD>(it->second.file.size());
}

// EngCheckAbort of the GDI stand-in asks this for a device bound to a job.
namespace gdi {
bool SpoolerJobDeleting(DWORD job_id) {
  Spooler& s = S();
  std::lock_guard<std::mutex> lk(s.lock);
  auto it = s.jobs.find(job_id);
  return it != s.jobs.end() && (it->second.status & JOB_STATUS_DELETING) != 0;
}
}  // namespace gdi

RARIVA_EXPORT BOOL RarivaSpoolerSetJobStatus(DWORD job_id, DWORD status) {
  Spooler& s = S();
  std::lock_guard<std::mutex> lk(s.lock);
  auto it = s.jobs.find(job_id);
  if (it == s.jobs.end()) return Fail(ERROR_INVALID_PARAMETER);
  it->second.status = status;
  return TRUE;
}

RARIVA_EXPORT void RarivaSpoolerSetProcessIdentity(LPCWSTR user) {
  Spooler& s = S();
  std::lock_guard<std::mutex> lk(s.lock);
  s.process_identity = user != nullptr ? U16(user) : U16(kDefaultUser);
}

RARIVA_EXPORT void RarivaSpoolerSetClientUser(LPCWSTR user) {
  Spooler& s = S();
  std::lock_guard<std::mutex> lk(s.lock);
  s.client_user = user != nullptr ? U16(user) : U16(kDefaultUser);
}

RARIVA_EXPORT HANDLE RarivaSpoolerCreateToken(LPCWSTR user) {
  Spooler& s = S();
  std::lock_guard<std::mutex> lk(s.lock);
  auto* t = new Token;
  t->user = Wide(user);
  s.tokens.insert(t);
  return t;
}

RARIVA_EXPORT BOOL RarivaSpoolerReleaseToken(HANDLE token) {
  Spooler& s = S();
  std::lock_guard<std::mutex> lk(s.lock);
  Token* t = TokenOf(s, token);
  if (t == nullptr) return Fail(ERROR_INVALID_HANDLE);
  s.tokens.erase(t);
  delete t;
  return TRUE;
}

static DWORD CopyOut(const U16& text, WCHAR* buffer, DWORD chars) {
  if (buffer == nullptr || chars <= text.size()) return 0;
  std::memcpy(buffer, text.c_str(), (text.size() + 1) * sizeof(char16_t));
  return static_cast<DWORD>(text.size());
}

RARIVA_EXPORT DWORD RarivaSpoolerProcessIdentity(WCHAR* buffer, DWORD chars) {
  Spooler& s = S();
  std::lock_guard<std::mutex> lk(s.lock);
  return CopyOut(s.process_identity, buffer, chars);
}

RARIVA_EXPORT DWORD RarivaSpoolerThreadIdentity(WCHAR* buffer, DWORD chars) {
  Spooler& s = S();
  std::lock_guard<std::mutex> lk(s.lock);
  return CopyOut(CurrentIdentity(s), buffer, chars);
}

RARIVA_EXPORT void RarivaSpoolerFailRevert(BOOL fail) {
  Spooler& s = S();
  std::lock_guard<std::mutex> lk(s.lock);
  s.fail_revert = fail != FALSE;
}

RARIVA_EXPORT void RarivaSpoolerFailRevertToSelf(BOOL fail) {
  Spooler& s = S();
  std::lock_guard<std::mutex> lk(s.lock);
  s.fail_revert_to_self = fail != FALSE;
}

RARIVA_EXPORT void RarivaSpoolerFailImpersonate(BOOL fail) {
  Spooler& s = S();
  std::lock_guard<std::mutex> lk(s.lock);
  s.fail_impersonate = fail != FALSE;
}

RARIVA_EXPORT BOOL RarivaSpoolerHandleInfo(HANDLE printer, DWORD* access, WCHAR* identity, DWORD chars) {
  Spooler& s = S();
  std::lock_guard<std::mutex> lk(s.lock);
  PrinterHandle* h = HandleOf(s, printer);
  if (h == nullptr) return Fail(ERROR_INVALID_HANDLE);
  if (access != nullptr) *access = h->access;
  if (identity != nullptr) CopyOut(h->identity, identity, chars);
  return TRUE;
}

RARIVA_EXPORT DWORD RarivaSpoolerValueReads(LPCWSTR name) {
  Spooler& s = S();
  std::lock_guard<std::mutex> lk(s.lock);
  auto it = s.value_reads.find(Lower(Wide(name)));
  return it != s.value_reads.end() ? it->second : 0;
}

RARIVA_EXPORT DWORD RarivaSpoolerOpenHandles() {
  Spooler& s = S();
  std::lock_guard<std::mutex> lk(s.lock);
  return static_cast<DWORD>(s.handles.size());
}

// The spooler's own library, where the driver also looks its impersonation calls up by name.
namespace {
const PlatformExport kSpoolssExports[] = {
    {"RevertToPrinterSelf", reinterpret_cast<FARPROC>(&RevertToPrinterSelf)},
    {"ImpersonatePrinterClient", reinterpret_cast<FARPROC>(&ImpersonatePrinterClient)},
    {nullptr, nullptr},
};
[[maybe_unused]] const bool kSpoolssRegistered = PlatformRegisterBuiltinModule("spoolss.dll", kSpoolssExports) != FALSE;
}  // namespace
