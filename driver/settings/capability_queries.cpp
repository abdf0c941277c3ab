/*
 * Decides which print options may be offered by combining numbered database items with the current
 * settings words, the printer's spooler data and its print processor's capabilities. Small readers
 * fetch one item and reduce it to a word, a list lookup or a yes or no; the rules further down
 * combine those readers and one another. Item answers are not kept between calls, so a rule that
 * needs an item twice asks for it twice. A missing answer or null settings read as 0 in the word
 * readers, so a test for 0 also accepts those cases.
 */
#include "driver/settings/capability_queries.h"

#include <cstring>

#include "driver/settings/paper_list.h"
#include "driver/settings/spooler_utils.h"
#include "platform/win_base.h"
#include "platform/win_version.h"

namespace {

constexpr uint32_t kWordBytes = 4;
constexpr uint32_t kAutoDuplexBit = 0x2;
constexpr uint32_t kManualDuplexBit = 0x1;
constexpr uint32_t kItem4105Unavailable = 0xFFFFFFFF;
constexpr uint32_t kCustomPaper = 256;
constexpr uint32_t kPaperSource263 = 263;
constexpr uint32_t kMaintenanceRecordWords = 6;
constexpr uint32_t kMaintenanceRecordId = 16900;
constexpr uint32_t kMaintenanceCapacity = 256;  // words of item 12297 read at most
constexpr uint32_t kAdjustRangeWords = 5;
constexpr int32_t kDefaultAdjustRange[kAdjustRangeWords] = {1, 100, -100, 50, -50};

// Values compared with ps_LayoutKind. Null settings read as 0 and so count as kLayoutNormal.
enum : uint32_t {
  kLayoutNormal = 0,
  kLayoutScaled = 1,
  kLayoutNup = 2,
  kLayoutPoster = 3,
  kLayoutBooklet = 4,
  kLayoutFive = 5,
  kLayoutSix = 6,
  kLayoutFit = 7,
  kLayoutPattern = 8,
};

// Null settings give 0 for any word, which lets the rules run without settings. The index must lie
// inside ps_Words.
uint32_t W(const PrivateSettings* s, uint32_t index) { return s != nullptr ? s->ps_Words[index] : 0; }
uint32_t Layout(const PrivateSettings* s) { return W(s, ps_LayoutKind); }

// An item's answer with its length; null when not answered.
struct Answer {
  void* data = nullptr;
  uint32_t count = 0;
  uint32_t bytes = 0;
  // Frees the block on every way out, early returns included. Pass an Answer by pointer, as Ask
  // does: a copy would free the same block a second time.
  ~Answer() {
    if (data != nullptr) GlobalFree(data);
  }
  uint32_t Word(uint32_t i) const {
    // Reading past the end gives 0. With 8 bytes, word 1 needs (1 + 1) * 4 = 8 and is read, while
    // word 2 needs 12 and gives 0. The 64-bit sum keeps a large index from wrapping round to a
    // small offset.
    if (data == nullptr || (uint64_t{i} + 1) * kWordBytes > bytes) return 0;
    uint32_t v;
    std::memcpy(&v, static_cast<const uint8_t*>(data) + uint64_t{i} * kWordBytes, sizeof v);
    return v;
  }
  // Words and Entries round down, so a partial tail is ignored: 50 bytes make 12 words but only 2
  // list entries.
  uint32_t Words() const { return bytes / kWordBytes; }
  uint32_t Entries() const { return bytes / kCapabilityListEntryBytes; }
};

void Ask(Answer* a, HANDLE printer, CapabilityDatabase* db, uint32_t item, const PrivateSettings* settings) {
  // Overwrites the pointer without freeing an earlier block, so use each Answer for one question
  // only.
  a->data = QueryCapabilityItem(item, printer, db, settings, &a->count, &a->bytes);
}

}  // namespace

// An answer of 0 and no answer look the same here. Use QueryFirstWord or IsItemAnswered where the
// difference matters.
uint32_t QueryRootValue(HANDLE printer, CapabilityDatabase* db, uint32_t item) {
  bool answered = false;
  return QueryFirstWord(printer, db, item, nullptr, &answered);
}

uint32_t QueryDriverValue(HANDLE printer, CapabilityDatabase* db, uint32_t item, const PrivateSettings* settings) {
  bool answered = false;
  return QueryFirstWord(printer, db, item, settings, &answered);
}

bool IsItemAnswered(HANDLE printer, CapabilityDatabase* db, uint32_t item, const PrivateSettings* settings) {
  Answer a;
  Ask(&a, printer, db, item, settings);
  // Any block counts, even an answer shorter than one word, for which QueryFirstWord would report
  // false.
  return a.data != nullptr;
}

uint32_t QueryFirstWord(HANDLE printer, CapabilityDatabase* db, uint32_t item, const PrivateSettings* settings,
                        bool* answered) {
  Answer a;
  Ask(&a, printer, db, item, settings);
  if (answered != nullptr) *answered = a.data != nullptr && a.bytes >= kWordBytes;
  return a.Word(0);
}

bool ListHasValue(HANDLE printer, CapabilityDatabase* db, uint32_t item, const PrivateSettings* settings,
                  uint32_t value) {
  Answer a;
  Ask(&a, printer, db, item, settings);
  for (uint32_t i = 0; i < a.Entries(); ++i) {
    // Only the first word of an entry is its value, so the index steps by 5: entry 2 is read at
    // word 10. The mark and the three words before it are not compared.
    if (a.Word(i * kCapabilityListEntryWords) == value) return true;
  }
  return false;
}

uint32_t ItemEntryCount(HANDLE printer, CapabilityDatabase* db, uint32_t item, const PrivateSettings* settings) {
  Answer a;
  Ask(&a, printer, db, item, settings);
  return a.Entries();
}

uint32_t QueryRoot151(HANDLE printer, CapabilityDatabase* db) {
  // Root item 302 takes precedence: when it is set, item 151 is not asked and the result is 0.
  if (IsRootItem302Set(printer)) return 0;
  return QueryRootValue(printer, db, 151);
}
uint32_t QueryRootItem342(HANDLE printer, CapabilityDatabase* db) { return QueryRootValue(printer, db, 342); }
uint32_t QueryDriver4172(HANDLE printer, CapabilityDatabase* db) { return QueryDriverValue(printer, db, 4172, nullptr); }
uint32_t QueryDriver4182(HANDLE printer, CapabilityDatabase* db) { return QueryDriverValue(printer, db, 4182, nullptr); }
uint32_t QueryDriverItem4106(HANDLE printer, CapabilityDatabase* db, const PrivateSettings* settings) {
  return QueryDriverValue(printer, db, 4106, settings);
}
uint32_t QueryDriver4258(HANDLE printer, CapabilityDatabase* db, const PrivateSettings* settings) {
  return QueryDriverValue(printer, db, 4258, settings);
}

bool HasRootItem42(HANDLE p, CapabilityDatabase* db) { return IsItemAnswered(p, db, 42, nullptr); }
bool HasRootItem72(HANDLE p, CapabilityDatabase* db) { return IsItemAnswered(p, db, 72, nullptr); }
bool HasRootItem120(HANDLE p, CapabilityDatabase* db) { return IsItemAnswered(p, db, 120, nullptr); }
bool HasRootItem329(HANDLE p, CapabilityDatabase* db) { return IsItemAnswered(p, db, 329, nullptr); }
bool HasRootItem342(HANDLE p, CapabilityDatabase* db) { return IsItemAnswered(p, db, 342, nullptr); }
bool IsRoot144One(HANDLE p, CapabilityDatabase* db) { return QueryRootValue(p, db, 144) == 1; }
bool IsRoot341Two(HANDLE p, CapabilityDatabase* db) { return QueryRootValue(p, db, 341) == 2; }
// Also true when item 144 is unanswered. It is not the opposite of IsRoot144One: a value of 2
// makes both false.
bool IsRoot144Zero(HANDLE p, CapabilityDatabase* db) { return QueryRootValue(p, db, 144) == 0; }
bool IsRoot148Set(HANDLE p, CapabilityDatabase* db) { return QueryRootValue(p, db, 148) != 0; }

// Item 15 is a bit mask: 1 means the manual unit, 2 the automatic one and 3 both.
bool HasAutoDuplexUnit(HANDLE p, CapabilityDatabase* db) { return (QueryRootValue(p, db, 15) & kAutoDuplexBit) != 0; }
bool HasManualDuplexUnit(HANDLE p, CapabilityDatabase* db) {
  return (QueryRootValue(p, db, 15) & kManualDuplexBit) != 0;
}
bool AnyDuplexUnit(HANDLE p, CapabilityDatabase* db) {
  if ((QueryRootValue(p, db, 15) & kManualDuplexBit) != 0) return true;
  return (QueryRootValue(p, db, 15) & kAutoDuplexBit) != 0;
}

static bool Item4105SlotAvailable(HANDLE p, CapabilityDatabase* db, const PrivateSettings* s, uint32_t slot) {
  Answer a;
  Ask(&a, p, db, 4105, s);
  // Slots count from 0, so slot 12 needs an answer of at least 13 words. The length test is needed
  // because Word gives 0 past the end, which would pass as available.
  return a.Words() > slot && a.Word(slot) != kItem4105Unavailable;
}
bool Item4105Slot1Available(HANDLE p, CapabilityDatabase* db, const PrivateSettings* s) {
  return Item4105SlotAvailable(p, db, s, 1);
}
bool Item4105Slot12Available(HANDLE p, CapabilityDatabase* db, const PrivateSettings* s) {
  return Item4105SlotAvailable(p, db, s, 12);
}
bool Item4105Slot13Available(HANDLE p, CapabilityDatabase* db, const PrivateSettings* s) {
  return Item4105SlotAvailable(p, db, s, 13);
}
bool Item4174HasOne(HANDLE p, CapabilityDatabase* db, const PrivateSettings* s) { return ListHasValue(p, db, 4174, s, 1); }
bool HasItem4177Entries(HANDLE p, CapabilityDatabase* db, const PrivateSettings* s) {
  return ItemEntryCount(p, db, 4177, s) > 0;
}
bool HasItem4242Or4244(HANDLE p, CapabilityDatabase* db, const PrivateSettings* s) {
  Answer a;
  Ask(&a, p, db, 4242, s);
  // An unknown count is ruled out explicitly, as it does not prove that there are entries. Like a
  // count of 0, it leaves the decision to item 4244.
  if (a.data != nullptr && a.count != kElementCountUnknown && a.count > 0) return true;
  return IsItemAnswered(p, db, 4244, s);
}
bool HasPaperSource263(HANDLE p, CapabilityDatabase* db, const PrivateSettings* s) {
  return ListHasValue(p, db, 4115, s, kPaperSource263);
}
bool IsRoot148AndItem4187(HANDLE p, CapabilityDatabase* db, const PrivateSettings* s) {
  return IsRoot148Set(p, db) && IsItemAnswered(p, db, 4187, s);
}
bool IsRoot70ForSettings(HANDLE p, CapabilityDatabase* db, const PrivateSettings* s) {
  bool answered = false;
  const uint32_t v = QueryFirstWord(p, db, 70, s, &answered);
  // An answer shorter than one word counts as no.
  return answered && v != 0;
}
uint32_t IsRoot50Driver4183(HANDLE p, CapabilityDatabase* db, const PrivateSettings* s) {
  // Passes on the driver item's own value, not just 0 or 1, and asks for it only when the root
  // item is non-zero.
  return QueryRootValue(p, db, 50) != 0 ? QueryDriverValue(p, db, 4183, s) : 0;
}
uint32_t IsRoot332Driver4277(HANDLE p, CapabilityDatabase* db, const PrivateSettings* s) {
  return QueryRootValue(p, db, 332) != 0 ? QueryDriverValue(p, db, 4277, s) : 0;
}
bool IsRoot337AndDriver4869(HANDLE p, CapabilityDatabase* db, const PrivateSettings* s) {
  return QueryRootValue(p, db, 337) != 0 && QueryDriverValue(p, db, 4869, s) == 1;
}
bool IsRoot340AndDriver4870(HANDLE p, CapabilityDatabase* db, const PrivateSettings* s) {
  return QueryRootValue(p, db, 340) != 0 && QueryDriverValue(p, db, 4870, s) == 1 &&
         W(s, ps_Feature214Requested) == 0;
}
bool IsDriver4208And4873(HANDLE p, CapabilityDatabase* db, const PrivateSettings* s) {
  return IsItemAnswered(p, db, 4208, s) && QueryDriverValue(p, db, 4873, s) != 0;
}
// Either pair is enough to block an option. Unanswered items read as 0 and therefore do not block.
bool IsBlockedByRule(HANDLE p, CapabilityDatabase* db, const PrivateSettings* s) {
  return IsRoot50Driver4183(p, db, s) != 0 || IsRoot332Driver4277(p, db, s) != 0;
}

bool QuerySettingsFlags4208Or4873(HANDLE printer, HMODULE module, const PrivateSettings* settings) {
  auto* db = static_cast<CapabilityDatabase*>(GlobalAlloc(GPTR, sizeof(CapabilityDatabase)));
  if (db == nullptr) return false;
  bool result = false;
  // The handle borrows the device record's module: closing it leaves the module loaded.
  if (BindCapabilityDatabase(printer, module, nullptr, db)) {
    // One of the two items is enough, but its value must be exactly 1. IsDriver4208And4873
    // differs: it needs both, takes any answer to 4208 and any non-zero value of 4873.
    result = QueryDriverValue(printer, db, 4208, settings) == 1 || QueryDriverValue(printer, db, 4873, settings) == 1;
  }
  CloseCapabilityDatabase(db);
  return result;
}

bool ProcessorDoesCopies(PrinterContext* context) {
  const PRINTPROCESSOR_CAPS_1* caps = GetPrintProcCapsCached(context);
  // The processor must make at least two copies by itself; a limit of 1 means it leaves repetition
  // to others.
  return caps != nullptr && caps->dwNumberOfCopies >= 2;
}
bool ProcessorPrintsReverse(PrinterContext* context) {
  const PRINTPROCESSOR_CAPS_1* caps = GetPrintProcCapsCached(context);
  // Bit 0 of the page-order flags is REVERSE_PRINT.
  return caps != nullptr && (caps->dwPageOrderFlags & 1) != 0;
}
bool UsesOwnPrintProcessor(PrinterContext* context, CapabilityDatabase* db) {
  const PRINTER_INFO_2W* info = GetPrinterInfo2Cached(context);
  if (info == nullptr || info->pPrintProcessor == nullptr) return false;
  Answer a;
  Ask(&a, GetPrinterContextHandle(context), db, 35, nullptr);
  if (a.data == nullptr) return false;
  // The client leaves zero bytes after every answer, so the text ends inside the block.
  const auto* name = static_cast<const WCHAR*>(a.data);
  size_t i = 0;
  for (; name[i] != 0 && info->pPrintProcessor[i] != 0; ++i) {
    if (name[i] != info->pPrintProcessor[i]) return false;
  }
  // The loop ends where either text ends, so this last compare tells equal names from a prefix:
  // "ab" against "abc" stops at index 2 and fails. Upper and lower case count as different.
  return name[i] == info->pPrintProcessor[i];
}
static uint32_t NupBitCount(PrinterContext* context) {
  const PRINTPROCESSOR_CAPS_1* caps = GetPrintProcCapsCached(context);
  if (caps == nullptr) return 0;
  uint32_t n = 0;
  // Each step clears the lowest set bit, so the loop runs once per bit: binary 1011 becomes 1010,
  // 1000 and 0, which gives 3.
  for (uint32_t m = caps->dwNupOptions & kProcessorNupMask; m != 0; m &= m - 1) ++n;
  return n;
}
bool ProcessorSupportsNup(PrinterContext* context, CapabilityDatabase* db) {
  // Two set bits guarantee a value above one page per sheet, since only bit 0 stands for a single
  // page. The processor must also be the one named by root item 35.
  return UsesOwnPrintProcessor(context, db) && NupBitCount(context) >= 2;
}
uint32_t ListProcessorNupValues(PrinterContext* context, uint32_t* values) {
  const PRINTPROCESSOR_CAPS_1* caps = GetPrintProcCapsCached(context);
  // Without capabilities the list is the single value 1. Capabilities with an empty mask give 0
  // entries instead, so callers must handle an empty list.
  if (caps == nullptr) {
    if (values != nullptr) values[0] = 1;
    return 1;
  }
  uint32_t n = 0;
  const uint32_t mask = caps->dwNupOptions & kProcessorNupMask;
  // Bit k stands for k + 1 pages per sheet: bits 0, 1 and 3 give 1, 2 and 4. The list comes out in
  // rising order and stops at kMaxNupValues, the room a caller's array needs; null only counts.
  for (uint32_t k = 0; k < 32 && n < kMaxNupValues; ++k) {
    if ((mask & (1u << k)) != 0) {
      if (values != nullptr) values[n] = k + 1;
      ++n;
    }
  }
  return n;
}
uint32_t GetPrinterAttributes(PrinterContext* context) {
  const PRINTER_INFO_2W* info = GetPrinterInfo2Cached(context);
  return info != nullptr ? info->Attributes : 0;
}

bool Uses4198Rule(PrinterContext* context, CapabilityDatabase* db, const PrivateSettings* s) {
  HANDLE p = GetPrinterContextHandle(context);
  Answer a;
  Ask(&a, p, db, 4198, s);
  if (a.data == nullptr) return false;
  // An answer to item 4198 is enough unless HasRootItem297File holds; then an answer of the single
  // word 0 is refused. In that case {0} gives false, while {5} and {0, 7} give true.
  return !HasRootItem297File(p) || a.Words() != 1 || a.Word(0) != 0;
}
bool UsesAltDuplexRule(PrinterContext* context, CapabilityDatabase* db, const PrivateSettings* s) {
  // When this holds, both duplex methods, the binding side, reverse order, feature 132 and layouts
  // 1 to 5 and 7 are refused by their own rules.
  return Uses4198Rule(context, db, s) && (W(s, ps_Word111) == 1 || W(s, ps_Word111) == 2);
}

static bool DuplexLayoutAllowed(const PrivateSettings* s, bool booklet_allowed) {
  const uint32_t layout = Layout(s);
  // Booklets pass only on the caller's word. IsDuplexAvailable passes false, and layout 4 relies
  // on IsBookletDuplexAvailable instead.
  return layout != kLayoutPoster && layout != kLayoutFive && (layout != kLayoutBooklet || booklet_allowed);
}

bool IsManualDuplexAvailable(PrinterContext* context, CapabilityDatabase* db, const PrivateSettings* s,
                             bool booklet_allowed) {
  HANDLE p = GetPrinterContextHandle(context);
  // Manual duplex needs the driver's own print processor, which IsAutoDuplexAllowed does not ask
  // for; that rule checks the output paper instead.
  return HasManualDuplexUnit(p, db) && QueryDriverValue(p, db, 4171, s) != 0 && DuplexLayoutAllowed(s, booklet_allowed) &&
         !UsesAltDuplexRule(context, db, s) && ProcessorSupportsNup(context, db);
}

static bool OutputPaperAllowsAutoDuplex(PrinterContext* context, CapabilityDatabase* db, const PrivateSettings* s) {
  HANDLE p = GetPrinterContextHandle(context);
  Answer a;
  Ask(&a, p, db, 4872, s);
  if (a.data == nullptr) return true;  // unanswered: the earlier conditions decide
  // Item 4872 is searched as plain words, one paper id each, not as 20-byte list entries.
  auto listed = [&](uint32_t value) {
    for (uint32_t i = 0; i < a.Words(); ++i) {
      if (a.Word(i) == value) return true;
    }
    return false;
  };
  const uint32_t paper = W(s, ps_OutputPaperSize);
  // An ordinary size is decided by its id alone. Only size 256 goes on to the paper list, where it
  // is matched by its dimensions.
  if (paper != kCustomPaper) return listed(paper);
  uint32_t count = 0;
  PaperRecord* records = GetPaperList(context, p, db, kPaperListOutput, s, &count);
  bool found = false;
  for (uint32_t i = 0; records != nullptr && i < count && !found; ++i) {
    // The custom size passes when a paper named in item 4872 has exactly the same width and
    // height. Orientation counts: a record of 100 by 200 does not match 200 by 100. A null list
    // leaves the result false.
    found = listed(records[i].pr_PaperId) && records[i].pr_Width == W(s, ps_OutputCustomWidth) &&
            records[i].pr_Height == W(s, ps_OutputCustomHeight);
  }
  if (records != nullptr) GlobalFree(records);
  return found;
}

bool IsAutoDuplexAllowed(PrinterContext* context, CapabilityDatabase* db, const PrivateSettings* s,
                         bool booklet_allowed) {
  HANDLE p = GetPrinterContextHandle(context);
  return HasAutoDuplexUnit(p, db) && QueryDriverValue(p, db, 4171, s) != 0 && DuplexLayoutAllowed(s, booklet_allowed) &&
         !UsesAltDuplexRule(context, db, s) && OutputPaperAllowsAutoDuplex(context, db, s);
}
bool IsDuplexAvailable(PrinterContext* context, CapabilityDatabase* db, const PrivateSettings* s) {
  return IsManualDuplexAvailable(context, db, s, false) || IsAutoDuplexAllowed(context, db, s, false);
}
bool IsBookletDuplexAvailable(PrinterContext* context, CapabilityDatabase* db, const PrivateSettings* s) {
  HANDLE p = GetPrinterContextHandle(context);
  // Either duplex unit will do. The current layout and output paper are not looked at, so the
  // result does not depend on whether booklet is already selected.
  return AnyDuplexUnit(p, db) && QueryDriverValue(p, db, 4171, s) != 0 && ProcessorSupportsNup(context, db);
}
bool IsDuplexCapable(PrinterContext* context, CapabilityDatabase* db, const PrivateSettings* s) {
  HANDLE p = GetPrinterContextHandle(context);
  if (AnyDuplexUnit(p, db)) return true;
  // Without any duplex unit, root item 302 together with a non-zero item 70 still makes the
  // printer count as capable.
  return IsRootItem302Set(p) && IsRoot70ForSettings(p, db, s);
}
bool IsBindingSideSelectable(PrinterContext* context, CapabilityDatabase* db, const PrivateSettings* s) {
  HANDLE p = GetPrinterContextHandle(context);
  if (!IsDuplexCapable(context, db, s) || UsesAltDuplexRule(context, db, s)) return false;
  // Item 70 splits the rule in two. Without it, duplex must be available and switched on. With it,
  // layouts 0, 2, 6 and 7 allow a binding side even for single-sided printing, while layouts 1 and
  // 8 still need duplex.
  if (!IsRoot70ForSettings(p, db, s)) return IsDuplexAvailable(context, db, s) && W(s, ps_Duplex) == 1;
  if (W(s, ps_Borderless) == 1 && W(s, ps_Duplex) == 0) return false;
  if (IsBlockedByRule(p, db, s)) return false;
  switch (Layout(s)) {
    case kLayoutNormal: case kLayoutNup: case kLayoutSix: case kLayoutFit: return true;
    case kLayoutScaled: case kLayoutPattern: return W(s, ps_Duplex) != 0;
    default: return false;
  }
}
uint32_t GetBindingSideChoices(PrinterContext* context, CapabilityDatabase* db, const PrivateSettings* s,
                               uint32_t* choices) {
  static constexpr uint32_t kTwo[] = {1, 0};
  static constexpr uint32_t kFour[] = {1, 3, 0, 2};
  const bool four = IsRoot70ForSettings(GetPrinterContextHandle(context), db, s);
  const uint32_t* list = four ? kFour : kTwo;
  const uint32_t n = four ? 4 : 2;
  // The array must have room for four words, as the count depends on item 70. Passing null returns
  // the count alone.
  if (choices != nullptr) std::memcpy(choices, list, n * sizeof(uint32_t));
  return n;
}
bool IsCopiesAllowed(PrinterContext* context, const PrivateSettings* s) {
  // Outside layout 5, copies are refused only when duplex method 2 meets a processor that cannot
  // make copies itself.
  return Layout(s) != kLayoutFive && (ProcessorDoesCopies(context) || W(s, ps_DuplexMethod) != 2);
}
bool IsCollateAllowedForLayout(const PrivateSettings* s) {
  return Layout(s) != kLayoutBooklet && Layout(s) != kLayoutFive;
}
bool IsReverseOrderAllowed(PrinterContext* context, CapabilityDatabase* db, const PrivateSettings* s) {
  const uint32_t layout = Layout(s);
  return layout != kLayoutPoster && layout != kLayoutBooklet && layout != kLayoutFive && W(s, ps_Duplex) != 1 &&
         !UsesAltDuplexRule(context, db, s);
}
bool IsPageOptionAllowed(PrinterContext* context, CapabilityDatabase* db, const PrivateSettings* s) {
  return ProcessorSupportsNup(context, db) && Layout(s) != kLayoutFive && W(s, ps_Borderless) != 1 &&
         !IsBlockedByRule(GetPrinterContextHandle(context), db, s);
}
bool IsRoot90Feature(PrinterContext* context, CapabilityDatabase* db, const PrivateSettings* s) {
  HANDLE p = GetPrinterContextHandle(context);
  return QueryRoot90(p, db) != 0 && Layout(s) != kLayoutFive && !IsBlockedByRule(p, db, s);
}
bool IsRoot4182WithProcessorCopies(PrinterContext* context, CapabilityDatabase* db) {
  return QueryDriver4182(GetPrinterContextHandle(context), db) != 0 && ProcessorDoesCopies(context);
}
bool IsRoot338WithProcessorCopies(PrinterContext* context, CapabilityDatabase* db, const PrivateSettings* s) {
  const PRINTPROCESSOR_CAPS_1* caps = GetPrintProcCapsCached(context);
  // The same copy test as ProcessorDoesCopies, with the extra condition that word 179 is 0.
  return QueryRootValue(GetPrinterContextHandle(context), db, 338) != 0 && caps != nullptr &&
         caps->dwNumberOfCopies > 1 && W(s, ps_Word179) == 0;
}
bool IsRoot342WithProcessorCopies(PrinterContext* context, CapabilityDatabase* db) {
  return HasRootItem342(GetPrinterContextHandle(context), db) && ProcessorDoesCopies(context);
}
bool IsFeature85Allowed(PrinterContext* context, CapabilityDatabase* db, const PrivateSettings* s) {
  if (W(s, ps_Word169) == 3 || Layout(s) == kLayoutPattern) return false;
  HANDLE p = GetPrinterContextHandle(context);
  // The version test applies to WSD ports only; on any other port the first half of the condition
  // already passes.
  return HasRootItem42(p, db) && IsLocalPrinter(p) && ProcessorSupportsNup(context, db) &&
         (!IsWsdPort(p) || IsWindowsVistaSp1OrLater());
}
bool IsFeature132Allowed(PrinterContext* context, CapabilityDatabase* db, const PrivateSettings* s) {
  HANDLE p = GetPrinterContextHandle(context);
  const uint32_t layout = Layout(s);
  // Of the named layouts this leaves 0, 2, 6 and 7, the same four that IsBindingSideSelectable
  // accepts without duplex.
  if (layout == kLayoutScaled || layout == kLayoutPoster || layout == kLayoutBooklet || layout == kLayoutFive ||
      layout == kLayoutPattern) {
    return false;
  }
  return IsRoot70ForSettings(p, db, s) && !UsesAltDuplexRule(context, db, s) && W(s, ps_Borderless) != 1 &&
         !IsBlockedByRule(p, db, s) && ProcessorSupportsNup(context, db);
}
bool IsLayout1Or7Allowed(PrinterContext* context, CapabilityDatabase* db, const PrivateSettings* s) {
  // The layout in force matters: while pattern is selected, layouts 1 to 5 and 7 are refused, so
  // the layout word must change before they can be offered.
  return W(s, ps_Borderless) != 1 && !IsBlockedByRule(GetPrinterContextHandle(context), db, s) &&
         !UsesAltDuplexRule(context, db, s) && Layout(s) != kLayoutPattern;
}
bool IsLayout2Allowed(PrinterContext* context, CapabilityDatabase* db, const PrivateSettings* s) {
  // Counts the bits directly because ProcessorSupportsNup would also demand the driver's own print
  // processor, which this layout does not need.
  return IsLayout1Or7Allowed(context, db, s) && NupBitCount(context) >= 2;
}
static bool Layout3Conditions(PrinterContext* context, CapabilityDatabase* db, const PrivateSettings* s) {
  // These tests match IsLayout1Or7Allowed, so a change to a condition they share belongs in both.
  return W(s, ps_Borderless) != 1 && !IsBlockedByRule(GetPrinterContextHandle(context), db, s) &&
         !UsesAltDuplexRule(context, db, s) && Layout(s) != kLayoutPattern;
}
bool IsLayout3Allowed(PrinterContext* context, CapabilityDatabase* db, const PrivateSettings* s) {
  return Layout3Conditions(context, db, s) && ProcessorSupportsNup(context, db);
}
bool IsLayout4Allowed(PrinterContext* context, CapabilityDatabase* db, const PrivateSettings* s) {
  return AnyDuplexUnit(GetPrinterContextHandle(context), db) && Layout3Conditions(context, db, s) &&
         IsBookletDuplexAvailable(context, db, s);
}
bool IsLayout5Allowed(PrinterContext* context, CapabilityDatabase* db, const PrivateSettings* s) {
  return IsLayout1Or7Allowed(context, db, s) && QueryDriverItem4106(GetPrinterContextHandle(context), db, s) != 0;
}
bool IsLayout8Allowed(PrinterContext* context, CapabilityDatabase* db, const PrivateSettings* s) {
  // Pattern print is never carried into the print helper process.
  if (IsSplwow64Process()) return false;
  HANDLE p = GetPrinterContextHandle(context);
  // Borderless printing and the alternative duplex rule are not tested here, unlike for layouts 1
  // to 5 and 7.
  return QueryDriverValue(p, db, 4221, s) != 0 && !IsBlockedByRule(p, db, s) && ProcessorSupportsNup(context, db);
}
bool IsAutoDuplexWithWord114(const PrivateSettings* s) { return W(s, ps_DuplexMethod) == 2 && W(s, ps_Word114) == 1; }

bool HasMaintenanceRecord16900(HANDLE printer, CapabilityDatabase* db) {
  uint32_t length = 0;
  // Item 12298 gives the record length in words. The search below steps by 6, so with another
  // length it would read ids from the wrong places.
  if (QueryMaintenanceWords(printer, db, 12298, nullptr, 0, &length, 1) == 0 || length != kMaintenanceRecordWords) {
    return false;
  }
  // A null buffer makes this a size question: the result is the number of words the item needs.
  const uint32_t needed = QueryMaintenanceWords(printer, db, 12297, nullptr, 0, nullptr, 0);
  if (needed == 0) return false;
  const uint32_t capacity = needed < kMaintenanceCapacity ? needed : kMaintenanceCapacity;
  auto* words = static_cast<uint32_t*>(GlobalAlloc(GPTR, capacity * sizeof(uint32_t)));
  if (words == nullptr) return false;
  const uint32_t got = QueryMaintenanceWords(printer, db, 12297, nullptr, 0, words, capacity);
  bool found = false;
  // Only whole records are examined, by their first word. With 14 words the loop looks at 0 and 6
  // and leaves the last two; a full 256 words hold 42 records.
  for (uint32_t i = 0; i + kMaintenanceRecordWords <= got && !found; i += kMaintenanceRecordWords) {
    found = words[i] == kMaintenanceRecordId;
  }
  GlobalFree(words);
  return found;
}

bool SettingsNeedNup(const PrivateSettings* s) {
  const uint32_t layout = Layout(s);
  // Duplex without the automatic method counts as a need. The cast makes feature 132 signed, so
  // 0xFFFFFFFF is -1 and does not count.
  return (W(s, ps_Duplex) == 1 && W(s, ps_AutoDuplex) == 0) || layout == kLayoutPoster ||
         layout == kLayoutBooklet || layout == kLayoutPattern || W(s, ps_PageOption65) == 1 ||
         W(s, ps_PageOption68) == 1 || W(s, ps_Feature85) == 1 || static_cast<int32_t>(W(s, ps_Feature132)) > 0;
}
bool SettingsNeedProcessorCopies(const PrivateSettings* s) {
  // Several copies matter only when collated: 3 copies with collate 0 do not need the processor on
  // that ground.
  return (W(s, ps_Copies) > 1 && W(s, ps_Collate) == 1) || W(s, ps_ReverseOrder) == 1 || Layout(s) == kLayoutNup ||
         W(s, ps_Feature121) != 0;
}

uint32_t QueryMaintenanceWords(HANDLE printer, CapabilityDatabase* db, uint32_t item, const void* parameters,
                               uint32_t word_count, uint32_t* buffer, uint32_t capacity) {
  // At most one parameter word is accepted. The result 0 stands for a refused call, a failure and
  // an empty answer alike.
  if (word_count >= 2 || CapabilityDatabaseForItem(item) != kCapabilityDbMaintenance) return 0;
  CapabilityDatabase* own = nullptr;
  // A handle opened here belongs to this call, so every path after this block must reach the close
  // at the end.
  if (db == nullptr) {
    own = OpenCapabilityDatabase(printer);
    if (own == nullptr) return 0;
    db = own;
  }
  uint32_t result = 0;
  CapabilityRequest request;
  if (InitCapabilityRequest(&request, kCapabilityDbMaintenance, printer, db, parameters) &&
      db->cd_Entries[kCapabilityDbMaintenance - 1] != nullptr) {
    // Set after InitCapabilityRequest so that the caller's count is the one that reaches the
    // entry.
    request.cr_WordCount = word_count;
    uint32_t returned = 0;
    const uint32_t size = buffer != nullptr ? capacity * kWordBytes : 0;
    const uint32_t r = db->cd_Entries[kCapabilityDbMaintenance - 1](item, &request, size, buffer, &returned);
    // Too small is the expected reply to a size question with a null buffer. With a real buffer it
    // leaves the result at 0.
    if (r == kCapabilityAnswered || (buffer == nullptr && r == kCapabilityBufferTooSmall)) {
      result = returned / kWordBytes;
      // Callers use the result as a loop limit over their buffer, so it must not exceed the
      // capacity even if the entry reports more.
      if (buffer != nullptr && result > capacity) result = capacity;
    }
  }
  if (own != nullptr) CloseCapabilityDatabase(own);
  return result;
}

bool GetAdjustRange4276(HANDLE printer, CapabilityDatabase* db, const PrivateSettings* s, int32_t* out) {
  if (out == nullptr || QueryRootItem153(printer, db) == 0) return false;
  Answer a;
  Ask(&a, printer, db, 4276, s);
  for (uint32_t i = 0; i < kAdjustRangeWords; ++i) {
    // The five values come from one source, never mixed: an answer of 16 bytes has 4 words, so all
    // five defaults are used. The caller's array needs five places and stays untouched when the
    // function returns false.
    out[i] = a.Words() >= kAdjustRangeWords ? static_cast<int32_t>(a.Word(i)) : kDefaultAdjustRange[i];
  }
  return true;
}

uint32_t GetOutputOrientationClass(const DevmodePrivate* priv) {
  const bool paper_portrait = priv->pv_OutPaperWidth <= priv->pv_OutPaperHeight;
  const bool area_portrait = priv->pv_OutPrintableWidth <= priv->pv_OutPrintableHeight;
  // 1 means that paper and printable area lie the same way, 2 that one is turned. Paper of 210 by
  // 297 with an area of 287 by 200 gives 2. A square counts as portrait.
  return paper_portrait == area_portrait ? 1 : 2;
}

int ReturnTrue() { return 1; }
namespace {

bool ReadVersion(OSVERSIONINFOEXW* v) {
  std::memset(v, 0, sizeof *v);
  // GetVersionExW uses this size to recognise the extended structure, so it must be set before the
  // call. The service pack number exists only in that form.
  v->dwOSVersionInfoSize = sizeof *v;
  return GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(v)) && v->dwPlatformId == VER_PLATFORM_WIN32_NT;
}

}  // namespace

bool IsWindowsXpOrLater() {
  OSVERSIONINFOEXW v;
  // Version 5.0 fails while 5.1 and 5.2 pass. A failed version read counts as too old.
  return ReadVersion(&v) && (v.dwMajorVersion > 5 || (v.dwMajorVersion == 5 && v.dwMinorVersion >= 1));
}
bool IsWindowsVistaOrLater() {
  OSVERSIONINFOEXW v;
  return ReadVersion(&v) && v.dwMajorVersion >= 6;
}
bool IsWindowsVistaSp1OrLater() {
  OSVERSIONINFOEXW v;
  if (!ReadVersion(&v)) return false;
  if (v.dwMajorVersion != 6) return v.dwMajorVersion > 6;
  // Within major version 6, only 6.0 depends on the service pack: 6.0 without one fails, 6.0 with
  // pack 1 passes, and 6.1 passes with none.
  return v.dwMinorVersion > 0 || v.wServicePackMajor >= 1;
}
