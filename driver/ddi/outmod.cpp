#include "driver/ddi/outmod.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "platform/ole/win_guid.h"
#include "platform/registry/win_reg.h"
#include "platform/spooler/win_spool.h"
#include "platform/win_base.h"
#include "platform/win_file.h"

namespace {

constexpr size_t kJobNameUnits = 512;  // wide characters taken of each job name
constexpr uint32_t kWord528 = 0x0401A768;
constexpr uint32_t kWord568 = 3000;
constexpr uint16_t kHalf534 = 13;
constexpr uint16_t kHalf534PrintFlags = 14;
constexpr uint32_t kTimeCodePlain = 2;
constexpr size_t kGuidTextChars = 36;
constexpr char16_t kCheckKeysKey[] = u"SOFTWARE\\Mirel\\VQ";
constexpr char16_t kCheckKey1Value[] = u"JobIdCheckKey1";
constexpr char16_t kCheckKey2Value[] = u"JobIdCheckKey2";
constexpr char16_t kReplacement = 0xFFFD;

constexpr uint32_t Bit(unsigned n) { return 1u << n; }

size_t WideLen(const WCHAR* s, size_t limit) {
  size_t n = 0;
  while (n < limit && s[n] != 0) ++n;
  return n;
}

void FormatGuid(const GUID& g, char (&text)[kOutModJobIdBytes]) {
  std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.Data1,
                static_cast<unsigned>(g.Data2), static_cast<unsigned>(g.Data3), g.Data4[0], g.Data4[1], g.Data4[2],
                g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ParseHex(const char* text, size_t digits, uint64_t* value) {
  uint64_t v = 0;
  for (size_t i = 0; i < digits; ++i) {
    const int d = HexDigit(text[i]);
    if (d < 0) return false;
    v = v << 4 | static_cast<uint64_t>(d);
  }
  *value = v;
  return true;
}

uint16_t ReadKey(HKEY key, const char16_t* name, uint16_t fallback) {
  DWORD value = 0;
  DWORD type = 0;
  DWORD size = sizeof value;
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS ||
      type != REG_DWORD || size != sizeof value || value > 0xFFFF)
    return fallback;
  return static_cast<uint16_t>(value);
}

bool ValidModuleName(const WCHAR* name, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (name[i] == u'\\' || name[i] == u'/' || name[i] == u':') return false;
    if (name[i] == u'.' && i + 1 < n && name[i + 1] == u'.') return false;
  }
  return true;
}

template <typename Fn>
bool Resolve(HMODULE module, const char* name, Fn* out) {
  *out = ProcAs<Fn>(GetProcAddress(module, name));
  return *out != nullptr;
}

void FreeTable(OutputModuleTable* table) {
  if (table->omt_Module != nullptr) FreeLibrary(table->omt_Module);
  GlobalFree(table);
}

}  // namespace

void Utf8FromWideBounded(const WCHAR* s, size_t max_units, char* out, size_t size) {
  if (out == nullptr || size == 0) return;
  size_t at = 0;
  const size_t n = s != nullptr ? WideLen(s, max_units) : 0;
  for (size_t i = 0; i < n;) {
    uint32_t cp = s[i++];
    if (cp >= 0xD800 && cp <= 0xDBFF && i < n && s[i] >= 0xDC00 && s[i] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<uint32_t>(s[i++]) - 0xDC00);
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = kReplacement;
    }
    char buf[4];
    size_t len = 0;
    if (cp < 0x80) {
      buf[len++] = static_cast<char>(cp);
    } else if (cp < 0x800) {
      buf[len++] = static_cast<char>(0xC0 | cp >> 6);
      buf[len++] = static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      buf[len++] = static_cast<char>(0xE0 | cp >> 12);
      buf[len++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      buf[len++] = static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      buf[len++] = static_cast<char>(0xF0 | cp >> 18);
      buf[len++] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      buf[len++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      buf[len++] = static_cast<char>(0x80 | (cp & 0x3F));
    }
    if (at + len > size - 1) break;
    std::memcpy(out + at, buf, len);
    at += len;
  }
  out[at] = '\0';
}

OutModCheckKeys OutModReadCheckKeys() {
  OutModCheckKeys keys = kOutModCheckKeysDefault;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kCheckKeysKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return keys;
  keys.key1 = ReadKey(key, kCheckKey1Value, keys.key1);
  keys.key2 = ReadKey(key, kCheckKey2Value, keys.key2);
  RegCloseKey(key);
  return keys;
}

bool OutModGetPath(const WCHAR* driver_path, const WCHAR* module_name, WCHAR* path, size_t chars) {
  if (driver_path == nullptr || path == nullptr || chars == 0) return false;
  const WCHAR* name = module_name != nullptr && module_name[0] != 0 ? module_name : kOutModDefaultFile;
  const size_t name_len = WideLen(name, MAX_PATH);
  const size_t driver_len = WideLen(driver_path, MAX_PATH);
  if (name_len >= MAX_PATH || driver_len >= MAX_PATH || !ValidModuleName(name, name_len)) return false;
  size_t folder = 0;
  for (size_t i = 0; i < driver_len; ++i)
    if (driver_path[i] == u'\\') folder = i + 1;
  const size_t total = folder + name_len;
  if (total >= MAX_PATH || total + 1 > chars) return false;
  std::memcpy(path, driver_path, folder * sizeof(WCHAR));
  std::memcpy(path + folder, name, name_len * sizeof(WCHAR));
  path[total] = 0;
  return true;
}

bool GuidFromText(const char* text, GUID* guid) {
  if (text == nullptr || guid == nullptr || strnlen(text, kGuidTextChars + 1) != kGuidTextChars) return false;
  static constexpr size_t kGroups[] = {8, 4, 4, 4, 12};
  uint64_t parts[5] = {};
  size_t at = 0;
  for (size_t g = 0; g < 5; ++g) {
    if (!ParseHex(text + at, kGroups[g], &parts[g])) return false;
    at += kGroups[g];
    if (g < 4 && text[at++] != '-') return false;
  }
  guid->Data1 = static_cast<uint32_t>(parts[0]);
  guid->Data2 = static_cast<uint16_t>(parts[1]);
  guid->Data3 = static_cast<uint16_t>(parts[2]);
  guid->Data4[0] = static_cast<uint8_t>(parts[3] >> 8);
  guid->Data4[1] = static_cast<uint8_t>(parts[3]);
  for (int i = 0; i < 6; ++i) guid->Data4[2 + i] = static_cast<uint8_t>(parts[4] >> (8 * (5 - i)));
  return true;
}

bool OutModFillJobId(uint32_t word167, const OutModCheckKeys& keys, char (&text)[kOutModJobIdBytes]) {
  std::memset(text, 0, sizeof text);
  if (word167 > 1) return false;
  GUID made{};
  if (CoCreateGuid(&made) != S_OK) return false;
  FormatGuid(made, text);
  GUID g{};
  if (!GuidFromText(text, &g)) return false;
  const uint8_t* d = g.Data4;
  const auto k1 = static_cast<uint16_t>((d[2] + d[6]) * 256 + d[3] + d[5] + keys.key1);
  const auto k2 = static_cast<uint16_t>((d[0] + d[4]) * 256 + d[1] + d[7] + keys.key2);
  if (word167 == 1) {
    g.Data2 = k1;
    g.Data3 = k2;
    FormatGuid(g, text);
  } else if (g.Data2 == k1 && g.Data3 == k2) {
    ++g.Data4[7];
    FormatGuid(g, text);
  }
  return true;
}

bool OutModFillJobRecord(const OutModJobInputs& in, OutModJobRecord* r, OutModJobStrings* storage) {
  if (r == nullptr || storage == nullptr) return false;
  std::memset(r, 0, sizeof *r);
  std::memset(storage, 0, sizeof *storage);
  DWORD needed = 0;
  if (GetJobW(in.printer, in.job_id, 2, nullptr, 0, &needed) != FALSE || needed < sizeof(JOB_INFO_2W)) return false;
  auto* info = static_cast<JOB_INFO_2W*>(GlobalAlloc(GPTR, needed));
  if (info == nullptr) return false;
  if (GetJobW(in.printer, in.job_id, 2, reinterpret_cast<BYTE*>(info), needed, &needed) == FALSE) {
    GlobalFree(info);
    return false;
  }
  // A name the spooler leaves out is an empty name.
  Utf8FromWideBounded(info->pDocument, kJobNameUnits, r->ojr_DocumentName, sizeof r->ojr_DocumentName);
  Utf8FromWideBounded(info->pUserName, kJobNameUnits, r->ojr_UserName, sizeof r->ojr_UserName);
  const WCHAR* machine = info->pMachineName;
  if (machine != nullptr && machine[0] == u'\\' && machine[1] == u'\\') machine += 2;
  Utf8FromWideBounded(machine, kJobNameUnits, r->ojr_MachineName, sizeof r->ojr_MachineName);
  GlobalFree(info);

  if (!OutModFillJobId(in.word167, in.keys, storage->job_id)) return false;
  r->ojr_Version = kOutModRecordVersion;
  r->ojr_TimeCode = kTimeCodePlain;
  if (in.stamp_time) {
    SYSTEMTIME t{};
    GetLocalTime(&t);
    r->ojr_TimeCode = (((t.wHour % 10u) * 100u + t.wMinute) * 100u + t.wSecond) * 1000u + t.wMilliseconds;
  }
  r->ojr_Word492 = 1;
  const bool jobtext1 = in.job_text1 != nullptr && in.job_text1[0] != 0;
  uint32_t a = in.features[0] & ~Bit(10);
  if (in.byte852 == 0) a &= ~(Bit(15) | Bit(16));
  if (!jobtext1) a &= ~Bit(11);
  uint32_t b = in.features[1];
  if (!in.item4262) b &= ~Bit(2);
  if (!in.item4265_read) b &= ~Bit(5);
  if (in.paper_source != 287 && in.paper_source != 288) b &= ~Bit(3);
  const uint32_t c = in.features[2] & ~(Bit(4) | Bit(5));
  const uint32_t d = in.features[3] & ~(Bit(3) | Bit(4));
  uint16_t half564 = 0;
  if ((b & Bit(6)) != 0) {
    half564 = in.duplex_method == 1 && (in.byte852 == 1 || in.item4279) ? 1 : 0;
    const bool keep = (c & Bit(3)) != 0 && (in.paper_source == 263 || in.paper_source == 287);
    if (half564 == 0 && !keep) b &= ~Bit(6);
  }
  r->ojr_FeatureA = a;
  r->ojr_FeatureB = b;
  r->ojr_FeatureC = c;
  r->ojr_FeatureD = d;
  r->ojr_FeatureE = in.features[4];
  r->ojr_JobId = storage->job_id;
  r->ojr_Word528 = kWord528;
  r->ojr_Half534 = in.print_flags == 1 ? kHalf534PrintFlags : kHalf534;
  r->ojr_EntryCount = 1;
  std::memcpy(storage->entry.oje_Key, "id1", 4);
  if ((a & Bit(11)) != 0) Utf8FromWideBounded(in.job_text1, kJobNameUnits, storage->entry.oje_Value, kOutModEntryTextBytes);
  r->ojr_Entries = &storage->entry;
  r->ojr_Half560 = in.item4265 ? 1 : 0;
  r->ojr_Half564 = half564;
  r->ojr_Half566 = (b & Bit(3)) != 0 && in.item4275 == 1 ? 1 : 0;
  r->ojr_Word568 = kWord568;
  if (in.byte852 != 0) {
    Utf8FromWideBounded(in.job_text2, kJobNameUnits, storage->text2, sizeof storage->text2);
    Utf8FromWideBounded(in.job_text3, kJobNameUnits, storage->text3, sizeof storage->text3);
    r->ojr_JobText2 = storage->text2;
    r->ojr_JobText3 = storage->text3;
  }
  return true;
}

bool OutModLoad(const WCHAR* path, const OutModJobInputs& inputs, Pdev* pdev, OutputModuleTable** table_out,
                void** job_out) {
  if (path == nullptr || pdev == nullptr || table_out == nullptr || job_out == nullptr) return false;
  auto* table = static_cast<OutputModuleTable*>(GlobalAlloc(GPTR, sizeof(OutputModuleTable)));
  if (table == nullptr) return false;
  table->omt_Module = LoadLibraryExW(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  const HMODULE m = table->omt_Module;
  const bool resolved = m != nullptr && Resolve(m, "ComDmpStartJobCmd", &table->omt_StartJob) &&
                        Resolve(m, "ComDmpEndJobCmd", &table->omt_EndJob) &&
                        Resolve(m, "ComDmpStartDocCmd", &table->omt_StartDoc) &&
                        Resolve(m, "ComDmpEndDocCmd", &table->omt_EndDoc) &&
                        Resolve(m, "ComDmpStartPageCmd", &table->omt_StartPage) &&
                        Resolve(m, "ComDmpEndPageCmd", &table->omt_EndPage) &&
                        Resolve(m, "ComDmpFunctionCmd", &table->omt_Function);
  if (!resolved) {
    FreeTable(table);
    return false;
  }
  table->omt_Pdev = pdev;
  // Record and strings live only for the call: the module copies what it keeps.
  auto* record = static_cast<OutModJobRecord*>(GlobalAlloc(GPTR, sizeof(OutModJobRecord)));
  auto* strings = static_cast<OutModJobStrings*>(GlobalAlloc(GPTR, sizeof(OutModJobStrings)));
  void* job = nullptr;
  if (record != nullptr && strings != nullptr && OutModFillJobRecord(inputs, record, strings)) {
    record->ojr_Context = &table->omt_Pdev;
    record->ojr_WriteCallback = SpoolWriteCallback;
    job = table->omt_StartJob(record);
  }
  if (record != nullptr) GlobalFree(record);
  if (strings != nullptr) GlobalFree(strings);
  if (job == nullptr) {
    FreeTable(table);
    return false;
  }
  *table_out = table;
  *job_out = job;
  return true;
}

bool OutModUnload(Pdev* pdev, OutputModuleTable** table, void** job) {
  if (table == nullptr || *table == nullptr) return true;
  bool ok = true;
  if (job != nullptr && *job != nullptr) {
    ok = (*table)->omt_EndJob != nullptr && (*table)->omt_EndJob(*job) != FALSE;
    *job = nullptr;
  }
  FreeTable(*table);
  *table = nullptr;
  if (!ok && pdev != nullptr) pdev->pd_StateFlags |= kStateJobFailed;
  return ok;
}

bool OutModStartDoc(OutputModuleTable* table, void* job, OutModDocRecord* doc) {
  if (table == nullptr || table->omt_StartDoc == nullptr || job == nullptr || doc == nullptr) return false;
  return table->omt_StartDoc(doc, job, nullptr) != FALSE;
}

bool OutModEndDoc(OutputModuleTable* table, void* job) {
  if (table == nullptr || table->omt_EndDoc == nullptr || job == nullptr) return false;
  return table->omt_EndDoc(job, nullptr) != FALSE;
}

bool OutModStartPage(OutputModuleTable* table, void* job, OutModPageRecord* page, const uint32_t* settings,
                     uint32_t settings_count) {
  if (table == nullptr || table->omt_StartPage == nullptr || job == nullptr || page == nullptr ||
      settings == nullptr || settings_count < kOutModMinSettingsWords)
    return false;
  return table->omt_StartPage(page, job, settings, table) != FALSE;
}

bool OutModEndPage(OutputModuleTable* table, void* job) {
  if (table == nullptr || table->omt_EndPage == nullptr || job == nullptr) return false;
  return table->omt_EndPage(job) != FALSE;
}

bool OutModSendData(const void* data, uint32_t size, uint32_t last, OutputModuleTable* table, void* job) {
  if (data == nullptr || table == nullptr || table->omt_Function == nullptr || job == nullptr) return false;
  OutModDataDescriptor descriptor{};
  descriptor.odd_Count = size;
  descriptor.odd_LastOfPage = last != 0 ? 1 : 0;
  return static_cast<uint32_t>(table->omt_Function(data, job, &descriptor)) != 0;
}

bool OutModMoveToPdev(OutputModuleTable* table, Pdev* pdev) {
  if (table == nullptr || pdev == nullptr) return false;
  table->omt_Pdev = pdev;
  return true;
}

BOOL SpoolWriteCallback(void* context, const void* data, uint32_t count, uint32_t* written) {
  if (context == nullptr) return FALSE;
  Pdev* pdev = *static_cast<Pdev**>(context);
  if (pdev == nullptr) return FALSE;
  return SpoolWrite(pdev, data, count, written) ? TRUE : FALSE;
}
