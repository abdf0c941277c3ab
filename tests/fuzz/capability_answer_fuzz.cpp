// Answers of the model's data-file library, as the capability client and its readers take
// them: a scripted library behind a capability handle answers each call from the input,
// with any result, any announced size, any bytes and any returned length. Every reader
// must stay inside the blocks it is given and keep the counts it reports within them.
//
// Script, one record a call: a control byte (low two bits the result; bit 2 announces one
// of the largest sizes, which the client must refuse before allocating; bit 3 returns the
// payload's true length), a 16-bit announced size, a 16-bit payload length and the payload,
// then, unless bit 3, a 32-bit returned length. Sizes between 64 KiB and the largest are not
// drawn: a library may ask for them, and they only cost memory. An ended script answers 1.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "driver/settings/capability_catalogue.h"
#include "driver/settings/capability_client.h"
#include "driver/settings/capability_queries.h"
#include "driver/settings/devmode_store.h"
#include "driver/settings/paper_list.h"
#include "driver/settings/printer_context.h"
#include "driver/settings/spooler_utils.h"
#include "platform/win_base.h"
#include "tests/fuzz/fuzz_printer.h"

namespace {

constexpr uint8_t kResultBits = 0x3;
constexpr uint8_t kLargestSizeBit = 0x4;
constexpr uint8_t kTrueLengthBit = 0x8;
constexpr uint32_t kLargestSizes = 4;  // UINT32_MAX - 3 to UINT32_MAX
constexpr uint32_t kNoAnswer = 1;
constexpr uint32_t kMaintenanceWords = 8;

struct Script {
  const uint8_t* data = nullptr;
  size_t size = 0;
  size_t at = 0;

  bool Byte(uint8_t* v) {
    if (at >= size) return false;
    *v = data[at++];
    return true;
  }
  uint32_t Take(size_t n) {  // little-endian, 0 past the end
    uint32_t v = 0;
    for (size_t i = 0; i < n && at < size; ++i) v |= uint32_t{data[at++]} << (8 * i);
    return v;
  }
};

Script g_script;

uint32_t ScriptedEntry(uint32_t, CapabilityRequest* request, uint32_t size, void* buffer, uint32_t* returned) {
  FUZZ_CHECK(request != nullptr && request->cr_Size == kCapabilityRequestSize);
  if (returned != nullptr) *returned = 0;
  uint8_t control = 0;
  if (!g_script.Byte(&control)) return kNoAnswer;
  const uint32_t result = control & kResultBits;
  uint32_t announced = g_script.Take(2);
  if ((control & kLargestSizeBit) != 0) announced = UINT32_MAX - announced % kLargestSizes;
  const uint32_t length = g_script.Take(2);
  const size_t available = g_script.size - g_script.at;
  const size_t payload = length < available ? length : available;
  const uint8_t* bytes = g_script.data + g_script.at;
  g_script.at += payload;
  const uint32_t claimed = (control & kTrueLengthBit) != 0 ? static_cast<uint32_t>(payload) : g_script.Take(4);
  if (buffer == nullptr) {
    if (returned != nullptr) *returned = announced;
    return result;
  }
  // A library that writes past the size it was given is beyond any client: stay inside it.
  std::memcpy(buffer, bytes, payload < size ? payload : size);
  if (returned != nullptr) *returned = claimed;
  return result;
}

struct CapabilityFuzzState {
  PrinterContext* context = nullptr;
  CapabilityDatabase db{};          // the general client's copy
  CapabilityDatabase feature_db{};  // the feature tests' copy: other element shapes
  PrivateSettings settings{};  // the printer's default settings
};

CapabilityFuzzState& State() {
  static CapabilityFuzzState* state = [] {
    auto* s = new CapabilityFuzzState();
    s->context = FuzzPrinterContext();
    DriverDevmode dm{};
    FuzzDefaultDevmode(s->context, &dm);
    s->settings = dm.dm_Private.pv_Settings;
    for (CapabilityDatabase* db : {&s->db, &s->feature_db}) {
      for (CapabilityEntry& e : db->cd_Entries) e = ScriptedEntry;
    }
    s->db.cd_Catalogue = kCatalogueGeneral;
    s->feature_db.cd_Catalogue = kCatalogueFeatureTests;
    return s;
  }();
  return *state;
}

// Reads every byte a block is said to hold, so that a length past its end shows.
uint32_t Touch(const void* block, size_t bytes) {
  const auto* p = static_cast<const uint8_t*>(block);
  uint32_t sum = 0;
  for (size_t i = 0; i < bytes; ++i) sum += p[i];
  return sum;
}

void AskItems(HANDLE printer, CapabilityDatabase* db, const PrivateSettings* s) {
  // Words, bytes and wide strings of the catalogue, each database, and an item it lacks.
  constexpr uint32_t kItems[] = {5, 8, 78, 297, 298, 4104, 4110, 4113, 12297, 16385, 1000};
  for (const uint32_t item : kItems) {
    uint32_t count = 0;
    uint32_t bytes = 0;
    void* answer = QueryCapabilityItem(item, printer, db, s, &count, &bytes);
    if (answer != nullptr) {
      (void)Touch(answer, bytes);
      const auto catalogue = static_cast<CapabilityCatalogueId>(db->cd_Catalogue);
      const CapabilityItemCatalogue* row = FindCapabilityCatalogueRow(catalogue, item);
      if (row != nullptr && count != kElementCountUnknown) {
        FUZZ_CHECK(uint64_t{count} * CapabilityElementBytes(*row) <= bytes);
      }
    } else {
      FUZZ_CHECK(count == 0 && bytes == 0);
    }
    GlobalFree(answer);
  }
}

void AskLists(PrinterContext* context, HANDLE printer, CapabilityDatabase* db, const PrivateSettings* s) {
  uint32_t count = 0;
  void* list = QueryCapabilityIntersection(4110, 4200, printer, db, s, &count);
  if (list != nullptr) {
    FUZZ_CHECK(count > 0);
    (void)Touch(list, size_t{count} * kCapabilityListEntryBytes);
  }
  GlobalFree(list);

  (void)ListHasValue(printer, db, 4115, s, 263);
  (void)ItemEntryCount(printer, db, 4177, s);
  (void)HasItem4242Or4244(printer, db, s);
  int32_t range[5];
  (void)GetAdjustRange4276(printer, db, s, range);

  for (const uint32_t list_kind : {kPaperListDocument, kPaperListOutput}) {
    uint32_t papers = 0;
    PaperRecord* records = GetPaperList(context, printer, db, list_kind, s, &papers);
    if (records != nullptr) {
      (void)Touch(records, size_t{papers} * sizeof(PaperRecord));
      GlobalFree(records);
    }
  }
  PaperRecord record{};
  (void)GetDefaultOutputPaperRecord(context, db, s, &record);
}

void AskWords(HANDLE printer, CapabilityDatabase* db, const PrivateSettings* s) {
  (void)CheckCapabilityDatabaseVersion(printer, db, kCapabilityVersionMax, kCapabilityVersionItem);
  for (uint32_t kind = kQueryKindRoot; kind <= kQueryKindMaintenance; ++kind) {
    uint32_t value = 0;
    (void)QueryCapabilityByKind(kind, kind == kQueryKindDriver ? 4104 : 5, printer, db, s, &value);
  }
  bool answered = false;
  (void)QueryFirstWord(printer, db, 4106, s, &answered);
  uint32_t words[kMaintenanceWords] = {};
  FUZZ_CHECK(QueryMaintenanceWords(printer, db, 12297, nullptr, 0, words, kMaintenanceWords) <= kMaintenanceWords);
  (void)QueryMaintenanceWords(printer, db, 12297, nullptr, 0, nullptr, 0);
  (void)HasMaintenanceRecord16900(printer, db);
}

void AskTexts(HANDLE printer, CapabilityDatabase* db) {
  WCHAR* name = QueryPrinterDataValueName(printer, db, kSavedDevmodeValueId);
  if (name != nullptr) FUZZ_CHECK(name[0] != 0);
  GlobalFree(name);
  WCHAR* key = BuildPrinterDataKeyById(printer, 3, db);
  GlobalFree(key);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CapabilityFuzzState& state = State();
  HANDLE printer = GetPrinterContextHandle(state.context);
  g_script = Script{data, size, 0};
  AskWords(printer, &state.db, &state.settings);
  AskItems(printer, &state.db, &state.settings);
  AskItems(printer, &state.feature_db, &state.settings);
  AskTexts(printer, &state.db);
  AskLists(state.context, printer, &state.db, &state.settings);
  g_script = Script{};
  return 0;
}
