/*
 * Gathers the printer's status and lets the driver library turn it into new settings.
 * GatherStartOfJobStatus puts the two fed-back words into the settings and then calls
 * GatherPrinterStatus, which binds a database, opens the handles, collects records from printer
 * data and over bidi, and submits one of the two sets to the status item. The fed-back words must
 * be in place before that query, because the settings are its input as well as the target of its
 * answer. The records, handles and database must outlive the query and are released after it.
 */
#include "driver/settings/printer_status.h"

#include <cstring>

#include "driver/settings/spooler_utils.h"
#include "platform/win_base.h"
#include "platform/win_security.h"

namespace {

// A bound database record for one gathering; null when the library cannot serve it.
CapabilityDatabase* BindDatabase(HANDLE printer, HMODULE module, const WCHAR* path) {
  auto* db = static_cast<CapabilityDatabase*>(GlobalAlloc(GPTR, sizeof(CapabilityDatabase)));
  if (db == nullptr) return nullptr;
  if (!BindCapabilityDatabase(printer, module, path, db)) {
    // A record whose binding failed is given up through the same call as one that was in use, so
    // callers see either a bound database or null.
    CloseCapabilityDatabase(db);
    return nullptr;
  }
  return db;
}

// A root item's array of words; *count whole words of the answer.
uint32_t* QueryWords(HANDLE printer, CapabilityDatabase* db, uint16_t item, const PrivateSettings* settings,
                     uint32_t* count) {
  *count = 0;
  uint32_t elements = 0;
  uint32_t bytes = 0;
  // The count is taken from the bytes and not from the reported elements, so a loop over it stays
  // inside the answer: 10 bytes give 2 words. The caller frees the array with GlobalFree.
  auto* words = static_cast<uint32_t*>(QueryCapabilityItem(item, printer, db, settings, &elements, &bytes));
  if (words != nullptr) *count = bytes / sizeof(uint32_t);
  return words;
}

void CloseIfOpen(HANDLE h) {
  if (h != nullptr) ClosePrinterHandle(h);
}

// Value 301 as a terminated wide text, whatever the stored value's length.
WCHAR* ReadDeviceIdText(HANDLE reader, CapabilityDatabase* db) {
  uint32_t type = 0;
  uint32_t size = 0;
  void* value = GetPrinterDataById(reader, db, kPrinterDriverDataKey, kDeviceIdValueId, &type, &size);
  if (value == nullptr) return nullptr;
  const size_t chars = size / sizeof(WCHAR);
  // One character more than the value holds, zeroed by GPTR, provides the terminator. A value of 7
  // bytes gives 3 characters in a block of 4; an empty value gives an empty text, not null.
  auto* text = static_cast<WCHAR*>(GlobalAlloc(GPTR, (chars + 1) * sizeof(WCHAR)));
  if (text != nullptr && chars != 0) std::memcpy(text, value, chars * sizeof(WCHAR));
  GlobalFree(value);
  return text;
}

// The thread's user, to see that work done as another user gave the identity back.
struct UserName {
  WCHAR un_Name[UNLEN + 1];
  bool un_Known;
};

UserName ThreadUser() {
  UserName user{};
  DWORD size = UNLEN + 1;
  user.un_Known = GetUserNameW(user.un_Name, &size) != FALSE;
  return user;
}

// Comparing the whole arrays works because ThreadUser zeroes the record before the name is
// written. A name that could not be read equals nothing, so a failed lookup counts as a changed
// identity.
bool SameUser(const UserName& a, const UserName& b) {
  return a.un_Known && b.un_Known && std::memcmp(a.un_Name, b.un_Name, sizeof a.un_Name) == 0;
}

// Asks for at least one byte, so null means a failed allocation and not an empty request. The
// records start zeroed, which leaves psr_Data at 0 until a value is attached.
PrinterStatusRecord* NewRecords(uint32_t count) {
  const size_t bytes = static_cast<size_t>(count) * sizeof(PrinterStatusRecord);
  return static_cast<PrinterStatusRecord*>(GlobalAlloc(GPTR, bytes != 0 ? bytes : 1));
}

}  // namespace

JobStatusPair* AllocJobStatusPair() {
  auto* pair = static_cast<JobStatusPair*>(GlobalAlloc(GPTR, sizeof(JobStatusPair)));
  if (pair == nullptr) return nullptr;
  pair->jsp_First = kJobStatusNothing;
  pair->jsp_Second = kJobStatusNothing;
  return pair;
}

int FreeJobStatusPair(JobStatusPair* pair) {
  if (pair != nullptr) GlobalFree(pair);
  return 1;
}

int FreePrinterStatusRecords(PrinterStatusRecord* records, int32_t count) {
  if (records == nullptr) return 1;
  // A negative count is taken as 0: the array is still freed, but no record's data is visited.
  FreeStatusRecordData(records, count > 0 ? static_cast<uint32_t>(count) : 0);
  GlobalFree(records);
  return 1;
}

int ReadStartPrintingValue(HANDLE printer, HANDLE read_handle, HMODULE module, const WCHAR* data_file,
                           PrivateSettings* settings) {
  CapabilityDatabase* db = BindDatabase(printer, module, data_file);
  if (db == nullptr) return 0;
  uint32_t count = 0;
  void* answer = QueryCapabilityItem(kStartPrintingItem, printer, db, settings, &count);
  if (answer != nullptr) {
    // The spooler's read of the value is what matters; what it holds is not used.
    BYTE value[sizeof(uint32_t)] = {};
    DWORD type = REG_NONE;
    DWORD needed = 0;
    (void)GetPrinterDataW(read_handle, kStartPrintingValue, &type, value, sizeof value, &needed);
    GlobalFree(answer);
  }
  CloseCapabilityDatabase(db);
  return 1;
}

// Two sources exclude each other: if the id item yields any words, the printer-data values are
// read one by one; the FSI entries are used only when it yields none. *count is set only together
// with a returned array.
PrinterStatusRecord* GatherPrinterDataStatus(HANDLE printer, HANDLE first, HANDLE second, CapabilityDatabase* db,
                                             PrivateSettings* settings, uint16_t ids_item, uint32_t* count,
                                             uint16_t fsi_item) {
  if (printer == nullptr || count == nullptr) return nullptr;
  *count = 0;
  uint32_t id_count = 0;
  uint32_t entry_count = 0;
  uint32_t* ids = QueryWords(printer, db, ids_item, settings, &id_count);
  uint32_t* entries = QueryWords(printer, db, fsi_item, settings, &entry_count);
  PrinterStatusRecord* records = nullptr;
  if (id_count != 0) {
    records = NewRecords(id_count);
    for (uint32_t i = 0; records != nullptr && i < id_count; ++i) {
      const uint32_t id = ids[i];
      PrinterStatusRecord& r = records[i];
      r.psr_ValueId = id;
      // Each record starts as missing and is changed only by a successful read, so the array keeps
      // one record per id, in the order of the ids, even when some values are absent.
      r.psr_Missing = 1;
      // These two ids are read through the second handle where one was opened; without it they
      // fall back to the first like the other ids.
      const HANDLE reader =
          (id == kTrayStatusValueId || id == kPaperStatusValueId) && second != nullptr ? second : first;
      uint32_t type = 0;
      uint32_t size = 0;
      // Value ids are 16-bit in the database; a larger one names nothing.
      void* data = id <= UINT16_MAX ? GetPrinterDataById(reader, db, kPrinterDriverDataKey,
                                                         static_cast<uint16_t>(id), &type, &size)
                                    : nullptr;
      if (data != nullptr) {
        r.psr_Type = type;
        r.psr_Size = size;
        // The record takes over the block from here; FreePrinterStatusRecords releases it with the
        // array.
        r.psr_Data = reinterpret_cast<uintptr_t>(data);
        r.psr_Missing = 0;
      }
    }
    if (records != nullptr) *count = id_count;
  } else if (entry_count != 0) {
    WCHAR* text = ReadDeviceIdText(second != nullptr ? second : first, db);
    if (text != nullptr) {
      records = NewRecords(entry_count);
      // A 0 answer discards the array while *count is still 0, so the caller gets a filled set or
      // null.
      if (records != nullptr && FillFsiStatusRecords(entries, entry_count, text, records) == 0) {
        GlobalFree(records);
        records = nullptr;
      }
      if (records != nullptr) *count = entry_count;
      GlobalFree(text);
    }
  }
  if (ids != nullptr) GlobalFree(ids);
  if (entries != nullptr) GlobalFree(entries);
  return records;
}

// The database questions are asked for printer, but the bidi request goes to target. As with
// printer data, the FSI entries count only when no ids are given.
PrinterStatusList* GatherBidiStatus(HANDLE printer, HANDLE port_printer, CapabilityDatabase* db,
                                    PrivateSettings* settings, uint16_t ids_item, uint16_t fsi_item, HANDLE token) {
  if (printer == nullptr) return nullptr;
  const HANDLE target = port_printer != nullptr ? port_printer : printer;
  if (IsBidiAllowed(target, 0) == 0) return nullptr;
  uint32_t id_count = 0;
  uint32_t entry_count = 0;
  uint32_t* ids = QueryWords(printer, db, ids_item, settings, &id_count);
  uint32_t* entries = QueryWords(printer, db, fsi_item, settings, &entry_count);
  PrinterStatusList* list = nullptr;
  if (id_count != 0) {
    // Multiplied in 64 bits so that the range test sees the true size before it is narrowed to the
    // 32-bit parameter.
    const uint64_t bytes = static_cast<uint64_t>(id_count) * sizeof(uint32_t);
    if (bytes <= UINT32_MAX &&
        BidiGetPrinterStatus(target, nullptr, static_cast<uint32_t>(bytes), ids, &list, token) != 0 &&
        list->psl_Count != id_count) {
      // The list is returned below, so this relies on FreePrinterStatusList setting the pointer to
      // null: 4 records for 5 ids end as no list at all.
      FreePrinterStatusList(&list);
    }
  } else if (entry_count != 0) {
    if (BidiGetDeviceIdStatus(target, nullptr, entry_count, entries, &list, token) != 0 &&
        list->psl_Count != entry_count) {
      FreePrinterStatusList(&list);
    }
  }
  if (ids != nullptr) GlobalFree(ids);
  if (entries != nullptr) GlobalFree(entries);
  return list;
}

int GatherPrinterStatus(HANDLE printer, HMODULE module, const WCHAR* data_file, PrivateSettings* settings,
                        HANDLE token) {
  CapabilityDatabase* db = BindDatabase(printer, module, data_file);
  if (db == nullptr) return 0;
  // Taken before the first handle is opened with the token, because it is the identity the thread
  // must show again at the end. Without a token no comparison is made.
  const UserName caller = token != nullptr ? ThreadUser() : UserName{};
  // Reading data and handing a handle to the library need use rights only.
  PRINTER_DEFAULTSW defaults{nullptr, nullptr, PRINTER_ACCESS_USE};
  auto open = [&](PRINTER_DEFAULTSW* d) {
    return token != nullptr ? OpenPrinterAsUser(printer, d, token) : OpenPrinterAsSpooler(printer, d);
  };
  HANDLE h1 = open(&defaults);
  HANDLE h2 = nullptr;
  HANDLE h3 = nullptr;
  // Only a local printer on a shared port gets the second and third handles. Otherwise both stay
  // null, and the gatherers fall back to h1 for printer data and to printer for bidi.
  if (IsLocalPrinterOnSharedPort(printer) != 0) {
    h2 = open(&defaults);
    h3 = token != nullptr ? OpenPortPrinterAsUser(printer, nullptr, token) : OpenPortPrinter(printer, nullptr);
  }
  uint32_t record_count = 0;
  PrinterStatusRecord* records = GatherPrinterDataStatus(printer, h1, h2, db, settings, kStatusValueIdsItem,
                                                         &record_count, kFsiEntriesItem);
  PrinterStatusList* list = GatherBidiStatus(printer, h3, db, settings, kStatusValueIdsItem, kFsiEntriesItem, token);
  const PrinterStatusRecord* chosen = nullptr;
  uint32_t chosen_count = 0;
  // Bidi records win over printer data when there is at least one. The two sets are not merged,
  // and if both are empty the item is still asked, with null and 0.
  if (list != nullptr && list->psl_Records != 0 && list->psl_Count > 0) {
    chosen = StatusRecords(list);
    chosen_count = list->psl_Count;
  } else if (records != nullptr && record_count >= 1) {
    chosen = records;
    chosen_count = record_count;
  }
  uint32_t count = 0;
  uint32_t bytes = 0;
  void* answer = QueryCapabilityItemEx(kPrinterStatusItem, h1 != nullptr ? h1 : printer, h2, db, settings, &count,
                                       chosen, chosen_count, &bytes);
  // Only a whole block replaces the settings: a partial copy would mix old and new words.
  if (answer != nullptr && bytes >= sizeof(PrivateSettings)) std::memcpy(settings, answer, sizeof(PrivateSettings));
  if (answer != nullptr) GlobalFree(answer);
  CloseIfOpen(h1);
  CloseIfOpen(h2);
  CloseIfOpen(h3);
  // chosen points into one of these two sets, so neither may be freed before the query above has
  // returned.
  FreePrinterStatusRecords(records, static_cast<int32_t>(record_count));
  FreePrinterStatusList(&list);
  CloseCapabilityDatabase(db);
  // A thread left as the token's user must not go on printing as if nothing happened.
  if (token != nullptr && !SameUser(caller, ThreadUser())) return 0;
  return 1;
}

int GatherStartOfJobStatus(HANDLE printer, HMODULE module, const WCHAR* data_file, uint32_t mode,
                           JobStatusPair* pair, PrivateSettings* settings, HANDLE token) {
  if (module == nullptr || settings == nullptr) return 0;
  uint32_t* words = settings->ps_Words;
  if (mode == kGatherFirst) {
    PRINTER_DEFAULTSW defaults{nullptr, nullptr, PRINTER_ACCESS_USE};
    HANDLE reader = OpenPrinterAsSpooler(printer, &defaults);
    // The start value is read before the status is gathered, and only for a printer that is not a
    // local one on a shared port. Its result is ignored, so a failure here does not stop the
    // gathering.
    if (IsLocalPrinterOnSharedPort(printer) == 0) {
      ReadStartPrintingValue(printer, reader != nullptr ? reader : printer, module, data_file, settings);
    }
    int result = 0;
    if (pair != nullptr) {
      pair->jsp_First = kJobStatusNothing;
      pair->jsp_Second = kJobStatusNothing;
      // There is no earlier gathering to report, so both fed-back words say "nothing" (999) and
      // stale values in the settings cannot pass for a previous status.
      words[kWordStatusFirstBefore] = kJobStatusNothing;
      words[kWordStatusSecondBefore] = kJobStatusNothing;
      if (GatherPrinterStatus(printer, module, data_file, settings, token) != 0) {
        // Taken from the settings after the update. If the item gave no whole answer, these are
        // the words the settings already held, and the result is still 1.
        pair->jsp_First = words[kWordStatusFirst];
        pair->jsp_Second = words[kWordStatusSecond];
        result = 1;
      }
    }
    CloseIfOpen(reader);
    return result;
  }
  if (mode == kGatherLater) {
    if (pair == nullptr) return 0;
    // The pair is only read in this mode: each later gathering is fed the values kept by the first
    // one, not those of the gathering before it.
    words[kWordStatusFirstBefore] = pair->jsp_First;
    words[kWordStatusSecondBefore] = pair->jsp_Second;
    return GatherPrinterStatus(printer, module, data_file, settings, token);
  }
  return 0;
}
