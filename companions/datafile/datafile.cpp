// The model's data-file library: answers capability items from a plain text model file.
//
// Model file, one item a line ('#' starts a comment):
//   <db> <item> [w<N>=<V> ...] : <shape> <values>
// db is root, drv, mnt or uj. The conditions compare words of the request's parameter block
// (the settings for driver items, the value-id block for root item 8); the first line of an
// item whose conditions all hold answers. Shapes:
//   u32 v ...   little-endian words; a value is a number (decimal, 0x hex, negative) or
//               w<N>, w<N>+<k>, w<N>-<k> (a parameter word); '|' only groups for the eye
//   wstr text   the rest of the line as a terminated wide string, padded to 8-byte units
//   bytes hh .. raw bytes in hex
//   echo        the parameter block itself
//   empty       "answered" with no bytes (a faulty library's reply, for tests)
//   status [n]  the parameter block with word 106 set to the request's status-record count
//               and word 109 to its first record's DWORD (else that record's id), both left
//               alone without records; n bytes long (cut or zero-padded) when given
// An item without a matching line is not answered.

#include <dlfcn.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "companions/datafile/model_library.h"
#include "driver/settings/bidi.h"
#include "driver/settings/capability_database.h"
#include "platform/registry/win_reg_types.h"
#include "platform/spooler/spool_testing.h"
#include "platform/spooler/win_spool.h"
#include "platform/wide_string.h"
#include "platform/win_types.h"

namespace {

constexpr uint32_t kNotAnswered = 1;
constexpr uint32_t kBadRequest = 87;
constexpr uint32_t kWideUnit = 8;  // wide answers come in whole 8-byte elements
constexpr uint32_t kPrinterStatusItem = 4191;
constexpr uint32_t kStatusWordFirst = 106;
constexpr uint32_t kStatusWordSecond = 109;

enum class Shape { Words, Wide, Bytes, Echo, Empty, Status };

struct Operand {
  bool from_word = false;
  uint32_t word = 0;
  int64_t value = 0;  // the number, or the offset added to the word
};

struct Condition {
  uint32_t word;
  uint32_t value;
};

struct Line {
  std::vector<Condition> conditions;
  Shape shape = Shape::Words;
  std::vector<Operand> words;
  std::u16string text;
  std::vector<uint8_t> bytes;
  int64_t length = -1;  // status: the answer's length, -1 for the block's own
};

struct Model {
  std::mutex lock;
  bool loaded = false;
  std::string path;  // empty: beside this library
  std::map<uint32_t, std::vector<Line>> items[4];
  uint64_t calls = 0;
  QldStatusRequest last_status{};
};

// A plain static: the model goes with the library when the driver unloads it.
Model& M() {
  static Model m;
  return m;
}

bool ParseNumber(const std::string& token, int64_t* out) {
  if (token.empty()) return false;
  char* end = nullptr;
  const long long v = std::strtoll(token.c_str(), &end, 0);
  if (end == nullptr || *end != 0) {
    // Values above INT64_MAX do not occur; unsigned 32-bit hex passes through strtoll.
    return false;
  }
  *out = v;
  return true;
}

bool ParseOperand(const std::string& token, Operand* out) {
  if (!token.empty() && token[0] == 'w') {
    size_t at = 1;
    while (at < token.size() && token[at] >= '0' && token[at] <= '9') ++at;
    if (at == 1) return false;
    out->from_word = true;
    out->word = static_cast<uint32_t>(std::strtoul(token.substr(1, at - 1).c_str(), nullptr, 10));
    out->value = 0;
    if (at == token.size()) return true;
    if (token[at] != '+' && token[at] != '-') return false;
    int64_t k = 0;
    if (!ParseNumber(token.substr(at + 1), &k)) return false;
    out->value = token[at] == '-' ? -k : k;
    return true;
  }
  out->from_word = false;
  return ParseNumber(token, &out->value);
}

int DatabaseIndex(const std::string& name) {
  if (name == "root") return 0;
  if (name == "drv") return 1;
  if (name == "mnt") return 2;
  if (name == "uj") return 3;
  return -1;
}

// One model line; false for a line that cannot be read (the file is then refused whole).
bool ParseLine(const std::string& raw, Model& m) {
  std::string line = raw.substr(0, raw.find('#'));
  const size_t colon = line.find(':');
  std::istringstream head(line.substr(0, colon));
  std::string db_name;
  if (!(head >> db_name)) return true;  // blank or comment only
  if (colon == std::string::npos) return false;
  const int db = DatabaseIndex(db_name);
  uint32_t item = 0;
  if (db < 0 || !(head >> item)) return false;
  Line out;
  std::string cond;
  while (head >> cond) {
    const size_t eq = cond.find('=');
    int64_t v = 0;
    if (cond.size() < 4 || cond[0] != 'w' || eq == std::string::npos || !ParseNumber(cond.substr(eq + 1), &v)) {
      return false;
    }
    out.conditions.push_back({static_cast<uint32_t>(std::strtoul(cond.substr(1, eq - 1).c_str(), nullptr, 10)),
                              static_cast<uint32_t>(v)});
  }
  std::string body = line.substr(colon + 1);
  std::istringstream rest(body);
  std::string shape;
  if (!(rest >> shape)) return false;
  if (shape == "u32") {
    out.shape = Shape::Words;
    std::string token;
    while (rest >> token) {
      if (token == "|") continue;
      Operand op;
      if (!ParseOperand(token, &op)) return false;
      out.words.push_back(op);
    }
  } else if (shape == "wstr") {
    out.shape = Shape::Wide;
    std::string text = body.substr(body.find("wstr") + 4);
    const size_t first = text.find_first_not_of(" \t");
    const size_t last = text.find_last_not_of(" \t\r");
    text = first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
    out.text = Utf8ToWide(text);
  } else if (shape == "bytes") {
    out.shape = Shape::Bytes;
    std::string token;
    while (rest >> token) out.bytes.push_back(static_cast<uint8_t>(std::strtoul(token.c_str(), nullptr, 16)));
  } else if (shape == "echo") {
    out.shape = Shape::Echo;
  } else if (shape == "status") {
    out.shape = Shape::Status;
    std::string token;
    if (rest >> token && !ParseNumber(token, &out.length)) return false;
  } else if (shape == "empty") {
    out.shape = Shape::Empty;
  } else {
    return false;
  }
  m.items[db][item].push_back(std::move(out));
  return true;
}

std::string DefaultModelPath() {
  if (const char* env = std::getenv(kModelFileVariable); env != nullptr && *env != 0) return env;
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&DefaultModelPath), &info) == 0 || info.dli_fname == nullptr) {
    return kModelFile;
  }
  std::string self = info.dli_fname;
  const size_t slash = self.rfind('/');
  return (slash == std::string::npos ? std::string() : self.substr(0, slash + 1)) + kModelFile;
}

void LoadLocked(Model& m) {
  if (m.loaded) return;
  m.loaded = true;
  for (auto& db : m.items) db.clear();
  std::ifstream in(m.path.empty() ? DefaultModelPath() : m.path);
  std::string line;
  bool ok = in.good();
  while (ok && std::getline(in, line)) ok = ParseLine(line, m);
  // A broken model answers nothing rather than half of itself.
  if (!ok) {
    for (auto& db : m.items) db.clear();
  }
}

bool ParameterWord(const CapabilityRequest* r, uint32_t index, uint32_t* out) {
  if (r->cr_Parameters == 0 || index >= r->cr_WordCount) return false;
  std::memcpy(out, reinterpret_cast<const uint8_t*>(r->cr_Parameters) + 4 * static_cast<size_t>(index), sizeof *out);
  return true;
}

bool Matches(const Line& line, const CapabilityRequest* r) {
  for (const Condition& c : line.conditions) {
    uint32_t w = 0;
    if (!ParameterWord(r, c.word, &w) || w != c.value) return false;
  }
  return true;
}

bool Render(const Line& line, const CapabilityRequest* r, std::vector<uint8_t>* out) {
  out->clear();
  switch (line.shape) {
    case Shape::Words:
      for (const Operand& op : line.words) {
        int64_t v = op.value;
        if (op.from_word) {
          uint32_t w = 0;
          if (!ParameterWord(r, op.word, &w)) return false;
          v += static_cast<int32_t>(w);
        }
        const uint32_t word = static_cast<uint32_t>(v);
        const auto* p = reinterpret_cast<const uint8_t*>(&word);
        out->insert(out->end(), p, p + sizeof word);
      }
      return true;
    case Shape::Wide: {
      const size_t bytes = (line.text.size() + 1) * sizeof(char16_t);
      out->assign((bytes + kWideUnit - 1) / kWideUnit * kWideUnit, 0);
      std::memcpy(out->data(), line.text.c_str(), line.text.size() * sizeof(char16_t));
      return true;
    }
    case Shape::Bytes: *out = line.bytes; return true;
    case Shape::Empty: return true;
    case Shape::Status: {
      if (r->cr_Parameters == 0 || r->cr_WordCount <= kStatusWordSecond) return false;
      std::vector<uint32_t> words(r->cr_WordCount);
      std::memcpy(words.data(), reinterpret_cast<const void*>(r->cr_Parameters), 4 * words.size());
      const auto* records = reinterpret_cast<const PrinterStatusRecord*>(r->cr_StatusList);
      if (records != nullptr && r->cr_StatusCount != 0) {
        words[kStatusWordFirst] = r->cr_StatusCount;
        const PrinterStatusRecord& first = records[0];
        uint32_t second = first.psr_ValueId;
        if (first.psr_Type == REG_DWORD && first.psr_Size == 4 && first.psr_Data != 0) {
          std::memcpy(&second, reinterpret_cast<const void*>(first.psr_Data), 4);
        }
        words[kStatusWordSecond] = second;
      }
      const auto* p = reinterpret_cast<const uint8_t*>(words.data());
      out->assign(p, p + 4 * words.size());
      if (line.length >= 0) out->resize(static_cast<size_t>(line.length), 0);
      return true;
    }
    case Shape::Echo:
      if (r->cr_Parameters == 0 || r->cr_WordCount == 0) return false;
      out->assign(reinterpret_cast<const uint8_t*>(r->cr_Parameters),
                  reinterpret_cast<const uint8_t*>(r->cr_Parameters) + 4 * static_cast<size_t>(r->cr_WordCount));
      return true;
  }
  return false;
}

void CopyHandle(uint64_t value, QldPrinterHandleCopy* out) {
  *out = {};
  HANDLE h = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value));
  if (h == nullptr) return;
  out->present = 1;
  DWORD access = 0;
  if (RarivaSpoolerHandleInfo(h, &access, out->identity, sizeof out->identity / sizeof(char16_t))) out->access = access;
  DWORD needed = 0;
  if (GetPrinterW(h, 2, nullptr, 0, &needed) || needed == 0) return;
  std::vector<uint8_t> info(needed);
  if (!GetPrinterW(h, 2, info.data(), needed, &needed)) return;
  const char16_t* name = reinterpret_cast<const PRINTER_INFO_2W*>(info.data())->pPrinterName;
  for (size_t i = 0; name != nullptr && name[i] != 0 && i + 1 < sizeof out->name / sizeof(char16_t); ++i) {
    out->name[i] = name[i];
  }
}

// Keeps what a printer-status request carried, so that tests see it reach the library.
void RecordStatusRequest(const CapabilityRequest* r) {
  QldStatusRequest copy{};
  CopyHandle(r->cr_Printer, &copy.printer);
  CopyHandle(r->cr_SecondPrinter, &copy.second);
  const auto* records = reinterpret_cast<const PrinterStatusRecord*>(r->cr_StatusList);
  copy.record_count = records != nullptr ? r->cr_StatusCount : 0;
  for (uint32_t i = 0; i < copy.record_count && i < kQldStatusRecordsKept; ++i) {
    QldStatusRecordCopy& c = copy.records[i];
    c.id = records[i].psr_ValueId;
    c.type = records[i].psr_Type;
    c.size = records[i].psr_Size;
    c.missing = records[i].psr_Missing;
    if (records[i].psr_Data != 0) {
      c.has_data = 1;
      std::memcpy(c.data, reinterpret_cast<const void*>(records[i].psr_Data),
                  records[i].psr_Size < kQldStatusDataKept ? records[i].psr_Size : kQldStatusDataKept);
    }
  }
  Model& m = M();
  std::lock_guard<std::mutex> lk(m.lock);
  copy.requests = m.last_status.requests + 1;
  m.last_status = copy;
}

uint32_t Answer(int db, uint32_t first, uint32_t last, uint32_t item, CapabilityRequest* request, uint32_t size,
                void* buffer, uint32_t* returned) {
  {
    std::lock_guard<std::mutex> lk(M().lock);
    ++M().calls;
  }
  if (returned != nullptr) *returned = 0;
  if (request == nullptr || request->cr_Size != kCapabilityRequestSize || returned == nullptr) return kBadRequest;
  if (item < first || item > last) return kNotAnswered;
  if (db == 1 && item == kPrinterStatusItem) RecordStatusRequest(request);
  std::vector<uint8_t> answer;
  {
    Model& m = M();
    std::lock_guard<std::mutex> lk(m.lock);
    LoadLocked(m);
    auto it = m.items[db].find(item);
    if (it == m.items[db].end()) return kNotAnswered;
    const Line* chosen = nullptr;
    for (const Line& line : it->second) {
      if (Matches(line, request)) {
        chosen = &line;
        break;
      }
    }
    if (chosen == nullptr || !Render(*chosen, request, &answer)) return kNotAnswered;
    if (answer.empty() && chosen->shape != Shape::Empty) return kNotAnswered;
  }
  if (answer.empty()) return kCapabilityAnswered;
  *returned = static_cast<uint32_t>(answer.size());
  if (buffer == nullptr || size < answer.size()) return kCapabilityBufferTooSmall;
  std::memcpy(buffer, answer.data(), answer.size());
  return kCapabilityAnswered;
}

}  // namespace

RARIVA_EXPORT uint32_t QLD_Access2RootDataBase(uint32_t item, CapabilityRequest* request, uint32_t size, void* buffer,
                                               uint32_t* returned) {
  return Answer(0, kRootItemFirst, kRootItemLast, item, request, size, buffer, returned);
}

RARIVA_EXPORT uint32_t QLD_Access2DrvDataBase(uint32_t item, CapabilityRequest* request, uint32_t size, void* buffer,
                                              uint32_t* returned) {
  return Answer(1, kDriverItemFirst, kDriverItemLast, item, request, size, buffer, returned);
}

RARIVA_EXPORT uint32_t QLD_Access2MntDataBase(uint32_t item, CapabilityRequest* request, uint32_t size, void* buffer,
                                              uint32_t* returned) {
  return Answer(2, kMaintenanceItemFirst, kMaintenanceItemLast, item, request, size, buffer, returned);
}

RARIVA_EXPORT uint32_t QLD_Access2UJDataBase(uint32_t item, CapabilityRequest* request, uint32_t size, void* buffer,
                                             uint32_t* returned) {
  return Answer(3, kUjItemFirst, kUjItemLast, item, request, size, buffer, returned);
}

// Not part of the database interface: makes the library answer from another model file (a
// Linux path; null goes back to the default beside the library). Read at the next call.
RARIVA_EXPORT void QLD_UseModelFile(const char* path) {
  Model& m = M();
  std::lock_guard<std::mutex> lk(m.lock);
  m.path = path != nullptr ? path : "";
  m.loaded = false;
  m.last_status = {};
}

// Not part of the database interface: calls answered or refused so far (tests use it to see
// that an item was never sent).
RARIVA_EXPORT uint64_t QLD_CallCount() {
  Model& m = M();
  std::lock_guard<std::mutex> lk(m.lock);
  return m.calls;
}

// Not part of the database interface: what the last printer-status request carried.
RARIVA_EXPORT void QLD_LastStatusRequest(QldStatusRequest* out) {
  if (out == nullptr) return;
  Model& m = M();
  std::lock_guard<std::mutex> lk(m.lock);
  *out = m.last_status;
}
