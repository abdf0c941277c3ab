/*
 * Produces a printer's default settings words, either copied from its default device mode or built
 * up step by step from a constant table. The build runs on a local block in
 * BuildWholeDefaultSettings and reaches the caller only if it succeeds. Its order matters: the
 * block is also the parameter of the database queries, so locale words come before the default
 * entries, those before the paper size, and the derived words last.
 */
#include "driver/settings/default_settings.h"

#include <cstring>

#include "driver/settings/capability_queries.h"
#include "driver/settings/locale_defaults.h"
#include "driver/settings/settings_resolution.h"
#include "driver/settings/spooler_utils.h"
#include "platform/win_base.h"

namespace {

constexpr uint32_t kItemDefaultEntries = 4131;
constexpr uint32_t kItemPaperSize = 4099;
constexpr uint32_t kWordPatternFlags = 177;
constexpr uint32_t kWordRoot153 = 197;
constexpr uint32_t kItemStoredSettingName = 73;  // asked with {0, 1, 0, 0, 0}
constexpr uint32_t kWordStoredSetting = 135;

int BuildWholeDefaultSettings(PrinterContext* context, CapabilityDatabase* db, PrivateSettings* out);

struct TableEntry {
  uint16_t index;
  uint32_t value;
};
constexpr TableEntry kDefaultWords[] = {
    {6, 3},     {10, 1},    {16, 3},    {17, 1},    {20, 1},    {23, 100},  {24, 1},    {27, 1},    {28, 1},
    {31, 1},    {32, 2},    {34, 1},    {44, 147},  {48, 1},    {49, 1},    {50, 1},    {55, 1},    {56, 1},
    {57, 65535}, {61, 10},  {66, 1},    {71, 1},    {78, 1},    {80, 65535}, {84, 3},   {88, 1},    {90, 1},
    {99, 1},    {100, 127}, {101, 127}, {102, 127}, {103, 127}, {108, 999}, {109, 255}, {118, 1},   {135, 1},
    {138, 10},  {143, 999}, {152, 5},   {153, 1},   {155, 2},   {157, 2},   {158, 1},   {164, 1000}, {166, 1},
    {168, 1},   {171, 2},   {175, 1},   {180, 1},   {181, 1},   {189, 1},   {190, 1},   {196, 1},   {201, 4},
    {202, 100}, {210, 1},   {212, 4},
};

// Words without an entry in kDefaultWords stay 0. The table is built at compile time, so an index
// outside the block stops the build.
constexpr PrivateSettings MakeTable() {
  PrivateSettings s{};
  for (const TableEntry& e : kDefaultWords) s.ps_Words[e.index] = e.value;
  return s;
}
constexpr PrivateSettings kTable = MakeTable();

// Limits a caller's count to the block: 100 stays 100, while 300 becomes 236.
uint32_t Clip(uint32_t word_count) { return word_count < kPrivateSettingsWords ? word_count : kPrivateSettingsWords; }

}  // namespace

const PrivateSettings& DefaultSettingsTable() { return kTable; }

int GetDefaultSettings(PrinterContext* context, CapabilityDatabase* db, PrivateSettings* out, uint32_t word_count) {
  return GetDefaultSettingsEx(context, db, out, word_count, kDefaultSavedThenStored);
}

int GetDefaultSettingsEx(PrinterContext* context, CapabilityDatabase* db, PrivateSettings* out, uint32_t word_count,
                         uint32_t mode) {
  if (!IsPrinterContextValid(context) || out == nullptr) return 0;
  // Words from the device mode are copied as they are, with none of the build steps applied to
  // them. The device mode comes from a cache and is not freed here.
  const DriverDevmode* dm = GetDefaultDevmodeCached(context, db, mode);
  if (dm != nullptr) {
    std::memcpy(out->ps_Words, dm->dm_Private.pv_Settings.ps_Words, Clip(word_count) * sizeof(uint32_t));
    return 1;
  }
  return BuildDefaultSettings(context, db, out, word_count);
}

// An unanswered item 72 means there is nothing to load and counts as success. A printer without
// the named value also succeeds and keeps the word it had; only a missing name fails, which makes
// the whole build fail.
int LoadSettingFromPrinterData(HANDLE printer, CapabilityDatabase* db, PrivateSettings* settings) {
  if (settings == nullptr) return 0;
  if (!HasRootItem72(printer, db)) return 1;
  WCHAR* name = QueryRootTextWithWord(printer, db, kItemStoredSettingName, 1, 1);
  if (name == nullptr) return 0;
  uint32_t value = 0;
  if (GetPrinterDataDword(printer, name, &value)) settings->ps_Words[kWordStoredSetting] = value;
  GlobalFree(name);
  return 1;
}

int BuildDefaultSettings(PrinterContext* context, CapabilityDatabase* db, PrivateSettings* out, uint32_t word_count) {
  if (!IsPrinterContextValid(context) || out == nullptr) return 0;
  // Every step works on a whole block, whatever the caller's count; the caller gets its words
  // only when all steps succeeded.
  PrivateSettings local = kTable;
  const int result = BuildWholeDefaultSettings(context, db, &local);
  if (result) std::memcpy(out->ps_Words, local.ps_Words, Clip(word_count) * sizeof(uint32_t));
  return result;
}

namespace {

int BuildWholeDefaultSettings(PrinterContext* context, CapabilityDatabase* db, PrivateSettings* out) {
  HANDLE printer = GetPrinterContextHandle(context);
  CapabilityDatabase* own = nullptr;
  // A handle opened here serves all the queries below and must be closed on every way out, while
  // one passed in stays open for the caller.
  if (db == nullptr) {
    own = OpenCapabilityDatabase(printer);
    if (own == nullptr) return 0;
    db = own;
  }
  int result = 0;
  uint32_t count = 0, bytes = 0;
  uint32_t* entries = nullptr;
  // Both locale steps must succeed before item 4131 is asked. If either fails, entries stays null
  // and the function returns 0.
  if (ApplyLocaleDefaults(printer, db, out) && SetCustomSizeUnitWords(printer, db, out)) {
    entries = static_cast<uint32_t*>(QueryCapabilityItem(kItemDefaultEntries, printer, db, out, &count, &bytes));
  }
  if (entries != nullptr) {
    uint32_t* w = out->ps_Words;
    // The answer is a run of index and value pairs. With five words the loop takes pairs 0 and 2
    // and leaves the unpaired fifth; an empty answer writes nothing. If an index occurs twice, the
    // later value stays.
    for (uint32_t i = 0; i + 1 < bytes / sizeof(uint32_t); i += 2) {
      // Entries name words by index; one outside the block is not written.
      if (entries[i] < kPrivateSettingsWords) w[entries[i]] = entries[i + 1];
    }
    GlobalFree(entries);
    if (!LoadSettingFromPrinterData(printer, db, out)) {
      if (own != nullptr) CloseCapabilityDatabase(own);
      return 0;
    }
    uint32_t size_bytes = 0;
    // Asked only now because the answer is for the settings as the default entries left them.
    // Without two words of size the custom sizes keep their values and the build still succeeds.
    auto* size = static_cast<uint32_t*>(QueryCapabilityItem(kItemPaperSize, printer, db, out, &count, &size_bytes));
    if (size != nullptr && size_bytes >= 2 * sizeof(uint32_t)) {
      w[ps_CustomWidth] = w[ps_OutputCustomWidth] = size[0];
      w[ps_CustomHeight] = w[ps_OutputCustomHeight] = size[1];
    }
    if (size != nullptr) GlobalFree(size);
    // Each option adds its bit only when its word is exactly 1: the first page option and the
    // poster option together give 1 + 4 = 5. Computed after the default entries, which may change
    // these words.
    w[kWordPatternFlags] = (w[ps_PageOptionRequest89] == 1 ? 1 : 0) + (w[ps_PageOptionRequest92] == 1 ? 2 : 0) +
                           (w[ps_PosterOption55] == 1 ? 4 : 0);
    // When item 153 is 0 the word is not cleared but keeps what the table or an entry gave it.
    if (QueryRootItem153(printer, db) != 0) w[kWordRoot153] = 1;
    if (IsSplwow64Process()) {
      // The printer's default layout when its device mode can be had; pattern print is never
      // kept in this process either way.
      const DriverDevmode* dm = GetDefaultDevmodeCached(context, db, kDefaultSavedThenStored);
      ClearPrintHelperOptions(out, dm != nullptr ? dm->dm_Private.pv_Settings.ps_Words[ps_LayoutKind] : 0);
    }
    // Replaces whatever the default entries put in these two words, with 0 when item 342 is not
    // answered.
    w[ps_Feature226] = w[ps_Feature226Requested] = QueryRootItem342(printer, db);
    result = 1;
  }
  if (own != nullptr) CloseCapabilityDatabase(own);
  return result;
}

}  // namespace
