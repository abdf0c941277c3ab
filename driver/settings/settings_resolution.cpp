/*
 * Brings a device mode's private settings block into a state that the printer's capability
 * database and the print processor accept. ResolveSettings is the full pass: it builds the
 * database's defaults, resets words outside fixed ranges, then settles colour, layout, papers,
 * copies, N-up, duplex and the model-dependent options. The order matters, because later steps
 * read words that earlier ones have settled. ApplyChangedSettingsWord is the shorter pass after a
 * change, and ApplyDerivedSetting recomputes one effective word, usually from its request word.
 * All of them edit the block in place, so a false return can leave it partly changed.
 */
#include "driver/settings/settings_resolution.h"

#include <cstring>
#include <iterator>

#include "driver/settings/capability_catalogue.h"
#include "driver/settings/capability_queries.h"
#include "driver/settings/colour_profiles.h"
#include "driver/settings/devmode_store.h"
#include "driver/settings/job_accounting.h"
#include "driver/settings/output_paper.h"
#include "driver/settings/default_settings.h"
#include "driver/settings/paper_list.h"
#include "driver/settings/settings_checks.h"
#include "driver/settings/wide_text.h"
#include "driver/settings/spooler_utils.h"
#include "platform/win_base.h"

namespace {

// In layout 0 this word must be 1 for the document to have a paper of its own; the other layouts
// decide that without it.
constexpr uint32_t kWordSeparatePlain = 166;
constexpr uint32_t kRootAnyLayoutOutputPaper = 341;  // answering 2: an output paper with any layout
constexpr uint32_t kPatternLayout = 8;
constexpr uint32_t kDriverItem4871 = 4871;  // 1: the option may follow its request
constexpr uint32_t kItemMedia = 4110, kItemMediaFilter = 4200;
constexpr uint32_t kWordOfItem4108 = 4;  // the word item 4108's list governs
constexpr uint32_t kItemColourModes = 4161, kItemFeature106Values = 4196, kItemFlag4136 = 4136;
// The upper bound for a default layout; 6 lies below it but is refused separately in
// ValidateLayoutKindWith.
constexpr uint32_t kMaxLayout = 8;
constexpr uint32_t kMaxCopies = 999;
constexpr uint32_t kMinScale = 20, kMaxScale = 400;

// Both bounds are inclusive and signed, though the words are stored unsigned; word is an index
// into ps_Words.
struct Range {
  uint32_t word;
  int32_t low, high;
};
// Words reset to their defaults outside these ranges.
constexpr Range kRanges[] = {
    {ps_ColorMode, 0, 2},          {ps_ColorAdjustManual, 0, 1}, {ps_ColorAdjust11, -50, 50},
    {ps_ColorAdjust12, -50, 50},   {ps_ColorAdjust13, -50, 50},  {ps_ColorAdjust14, -50, 50},
    {ps_ColorAdjust15, -50, 50},   {ps_ColorAdjust16, 0, 3},     {ps_Orientation, 1, 2},
    {ps_ScalePercent, kMinScale, kMaxScale}, {ps_Copies, 1, kMaxCopies}, {ps_Item4136Flag, 0, 1},
    {ps_NupOption33, 0, 1},        {ps_Duplex, 0, 1},            {ps_AutoDuplex, 0, 1},
    {ps_Word83, 0, 2},             {ps_BorderlessExtension, 0, 3}, {ps_Feature85, 0, 1},
    {ps_Feature106Requested, 0, 1}, {ps_Feature119Requested, 0, 1}, {ps_Feature119, 0, 1},
    {ps_Word135, 0, 1},            {ps_Feature37, 0, 1},         {ps_Feature189Requested, 0, 1},
    {ps_ColorAdjust146, -50, 50},  {ps_ColorAdjust147, -50, 50}, {ps_IcmIntent, 1, 4},
    {ps_Word161, 0, 7},            {ps_ColorAdjust160, 0, 1},    {ps_Word172, 0, 1},
    {ps_Word173, 0, 1},            {ps_Word175, 0, 2},           {ps_Word176, 0, 1},
    {ps_Word167, 0, 1},            {ps_Word192, 0, 1},           {ps_Word218, -5000, 5000},
    {ps_Word219, -5000, 5000},     {ps_Word220, -5000, 5000},    {ps_Word221, -5000, 5000},
    {ps_ColorAdjust203, -50, 50},  {ps_Word169, 0, 3},           {ps_PhotoOption45, -1, 3},
    {ps_PhotoHuePreset, 0, 4},     {ps_PhotoHueStep, 1, 120},    {ps_PhotoOption42, 0, 1},
};

// The cast lets negative values take part: a stored 0xFFFFFFCE reads as -50 and passes -50..50,
// while 0xFFFFFFFF reads as -1 and fails 0..1. The default is copied without a range test of its
// own.
void ResetOutside(uint32_t* w, const uint32_t* d, const Range& r) {
  const auto v = static_cast<int32_t>(w[r.word]);
  if (v < r.low || v > r.high) w[r.word] = d[r.word];
}

// Text fields from outside must end inside their fields; an unterminated one is cleared.
// The two job texts this library does not check are carried as they are; readers bound them.
void TerminateTexts(DevmodePrivate* p) {
  // chars is the whole capacity of the field, terminator included, so it must equal the array size
  // in DevmodePrivate.
  struct Text {
    WCHAR* field;
    size_t chars;
  };
  const Text texts[] = {{p->pv_Text158, 65},   {p->pv_Text1204, 65}, {p->pv_ProfileUrl, 261},
                        {p->pv_FormName, 65},  {p->pv_FormPath, 261}, {p->pv_JobText1, 21},
                        {p->pv_Text2636, 129}, {p->pv_Text2894, 65}, {p->pv_ProfileName, 261}};
  for (const Text& t : texts) {
    // A length equal to the capacity means no terminator was found. The whole field is then
    // zeroed, not cut short, so no part of a damaged text is carried on.
    if (DevmodeTextLength(t.field, t.chars) == t.chars) std::memset(t.field, 0, t.chars * sizeof(WCHAR));
  }
}

// The paper is kept when the list has it (custom: by its paper number); else the default.
bool ResolvePaper(PrinterContext* c, CapabilityDatabase* db, uint32_t list, PrivateSettings* s, uint32_t size_word,
                  uint16_t* paper_id, bool drop_beyond_maximum) {
  // Returns false when the list cannot be had or no default record exists. The size word and
  // *paper_id change together, so that both describe the same record.
  uint32_t count = 0;
  PaperRecord* records = GetPaperList(c, GetPrinterContextHandle(c), db, list, s, &count);
  if (records == nullptr) return false;
  const uint32_t value = s->ps_Words[size_word];
  // Output-list records never carry the beyond-the-maximum flag: the custom size itself decides.
  const bool beyond = drop_beyond_maximum && value == kCustomPaperId &&
                      IsCustomSizeBeyondMaximum(GetPrinterContextHandle(c), db, s) != 0;
  bool kept = false;
  for (uint32_t i = 0; i < count && !kept; ++i) {
    if (value == kCustomPaperId) {
      // A custom paper is identified by id and paper number together, because the id alone would
      // accept any custom record. A size beyond the maximum makes every record fail and leads to
      // the default.
      kept = records[i].pr_PaperId == kCustomPaperId && records[i].pr_PaperNumber == *paper_id && !beyond;
    } else {
      kept = records[i].pr_PaperId == value;
      // For an ordinary paper the id decides and the number is taken from the list, so a stale
      // number that came with a valid id is corrected.
      if (kept) *paper_id = records[i].pr_PaperNumber;
    }
  }
  GlobalFree(records);
  if (kept) return true;
  // The same default record serves the document and the output paper; size_word decides which of
  // the two is written. The custom width and height words are left alone.
  PaperRecord def{};
  if (!GetDefaultOutputPaperRecord(c, db, s, &def)) return false;
  s->ps_Words[size_word] = def.pr_PaperId;
  *paper_id = def.pr_PaperNumber;
  return true;
}

// Layouts the model, processor and settings refuse fall back; unknown ones take the default.
void ValidateLayoutKindWith(PrinterContext* context, CapabilityDatabase* db, PrivateSettings* s,
                            uint32_t default_layout) {
  uint32_t* w = s->ps_Words;
  const uint32_t layout = w[ps_LayoutKind];
  // Stays true for layouts 0 and 8 and for unknown ones: they are settled inside the switch and
  // must not reach the fallback below.
  bool allowed = true;
  switch (layout) {
    case 0: break;
    case 1: case 7: allowed = IsLayout1Or7Allowed(context, db, s); break;
    case 2: allowed = IsLayout2Allowed(context, db, s); break;
    case 3: allowed = IsLayout3Allowed(context, db, s); break;
    case 4: allowed = IsLayout4Allowed(context, db, s); break;
    case 5: allowed = IsLayout5Allowed(context, db, s); break;
    // Goes straight to 0, because GetFallbackLayoutKind answers 8 for layout 8 unless a rule
    // blocks it, which would keep the refused layout.
    case kPatternLayout: if (!IsLayout8Allowed(context, db, s)) w[ps_LayoutKind] = 0; break;
    // Layout 6 has no case and lands here too. With layout 12 a default of 2 gives 2, while a
    // default of 6 or 9 gives 0.
    default: w[ps_LayoutKind] = default_layout <= kMaxLayout && default_layout != 6 ? default_layout : 0; break;
  }
  // The refused layout is one of 1 to 5 or 7 here, so the answer is 0 or 7.
  if (!allowed) w[ps_LayoutKind] = GetFallbackLayoutKind(context, db, layout, s);
}

}  // namespace

// Drops the options a print helper process does not carry, and must run before the layout is
// validated and the page options are derived. The two request words are cleared along with the
// options, since ApplyDerivedSetting would otherwise rebuild the options from them.
void ClearPrintHelperOptions(PrivateSettings* settings, uint32_t default_layout) {
  uint32_t* w = settings->ps_Words;
  w[ps_PosterOption55] = w[ps_PageOption65] = w[ps_PageOption68] = 0;
  w[ps_PageOptionRequest89] = w[ps_PageOptionRequest92] = 0;
  // A default that is itself the pattern layout cannot serve as the replacement, so 0 is used
  // then.
  if (w[ps_LayoutKind] == kPatternLayout) w[ps_LayoutKind] = default_layout == kPatternLayout ? 0 : default_layout;
}

// Decides which paper list governs the document paper, so the layout must be settled first. Null
// settings, a blocking rule, layout 5 and unknown layouts all answer 0.
int HasSeparateDocumentPaper(PrinterContext* context, CapabilityDatabase* db, const PrivateSettings* s) {
  if (s == nullptr) return 0;
  const uint32_t* w = s->ps_Words;
  const uint32_t layout = w[ps_LayoutKind];
  // Borderless printing rules out a separate paper except in the pattern layout: borderless with
  // layout 2 gives 0, with layout 8 the test goes on to the rule.
  if (w[ps_Borderless] == 1 && layout != kPatternLayout) return 0;
  if (IsBlockedByRule(GetPrinterContextHandle(context), db, s)) return 0;
  switch (layout) {
    case 0: return w[kWordSeparatePlain] == 1 ? 1 : 0;
    case 1: case 2: case 3: case 4: case 6: case 7: case 8: return 1;
    default: return 0;
  }
}

// Layouts 0 and 2 are answered without a query. For the others the model decides, and a root value
// of 2 admits any layout number.
int IsPlainOrNupLayout(HANDLE printer, CapabilityDatabase* db, const PrivateSettings* s) {
  if (s == nullptr) return 0;
  const uint32_t layout = s->ps_Words[ps_LayoutKind];
  if (layout == 0 || layout == 2) return 1;
  return QueryRootValue(printer, db, kRootAnyLayoutOutputPaper) == 2 ? 1 : 0;
}

int IsDocumentPaperFlagged(PrinterContext* context, HANDLE printer, CapabilityDatabase* db, const PrivateSettings* s,
                           uint16_t doc_paper_number) {
  if (s == nullptr) return 0;
  // Picks the list by the same test ResolveSettings uses for the document paper, so a paper kept
  // there is looked up in the list it came from.
  const uint32_t list = HasSeparateDocumentPaper(context, db, s) ? kPaperListDocument : kPaperListOutput;
  uint32_t count = 0;
  PaperRecord* records = GetPaperList(context, printer, db, list, s, &count);
  // A missing list counts as not flagged, which OutputPaperFollowsDocument takes as permission to
  // follow.
  if (records == nullptr) return 0;
  const uint32_t paper = s->ps_Words[ps_PaperSize];
  const PaperRecord* r = nullptr;
  for (uint32_t i = 0; i < count && r == nullptr; ++i) {
    // Custom papers are told apart by their number, as in ResolvePaper; the first match ends the
    // search.
    const bool match = paper == kCustomPaperId
                           ? records[i].pr_PaperId == kCustomPaperId && records[i].pr_PaperNumber == doc_paper_number
                           : records[i].pr_PaperId == paper;
    if (match) r = &records[i];
  }
  // r points into records, so the flag has to be read before the list is freed. A paper that was
  // not found counts as not flagged.
  const int flagged = r != nullptr && (r->pr_Flags & kPaperSpecial) != 0 ? 1 : 0;
  GlobalFree(records);
  return flagged;
}

// Answers 1 when the output paper should simply copy the document paper: the layout admits it, the
// fallback word is 1 and the document paper's record is not flagged.
int OutputPaperFollowsDocument(PrinterContext* context, HANDLE printer, CapabilityDatabase* db,
                               const PrivateSettings* s, uint16_t doc_paper_number) {
  if (s == nullptr || !IsPlainOrNupLayout(printer, db, s)) return 0;
  // ResolveSettings sets this word to 1 for layout 0 before it asks, so the incoming value matters
  // there for layout 2, or for other layouts when root item 341 answers 2.
  if (s->ps_Words[ps_LayoutFallbackNormal] != 1) return 0;
  return IsDocumentPaperFlagged(context, printer, db, s, doc_paper_number) == 0 ? 1 : 0;
}

// The tests run from strongest to weakest: a blocking rule gives 0 even for layout 8, then layout
// 8 keeps itself, then borderless, layout 5 or the alternative duplex rule give 0, and what is
// left gives 7. A refused layout 3 thus becomes 7, or 0 if borderless is on.
uint32_t GetFallbackLayoutKind(PrinterContext* context, CapabilityDatabase* db, uint32_t layout,
                               const PrivateSettings* s) {
  if (IsBlockedByRule(GetPrinterContextHandle(context), db, s)) return 0;
  if (layout == kPatternLayout) return kPatternLayout;
  if (s->ps_Words[ps_Borderless] == 1 || layout == 5) return 0;
  if (UsesAltDuplexRule(context, db, s)) return 0;
  return 7;
}

namespace {

constexpr uint32_t kItemWord164 = 4234;
// The entry length in words, used as the stride through the list; just the first word of an entry
// is compared.
constexpr uint32_t kWord164EntryWords = 28;
constexpr uint32_t kRootJobAccounting = 330;
constexpr uint32_t kRootWord212 = 329;

// Whether value is the first word of one of the item's entries of entry_words words.
bool FirstWordListed(HANDLE printer, CapabilityDatabase* db, uint32_t item, const PrivateSettings* s,
                     uint32_t entry_words, uint32_t value) {
  // An unanswered item reads as "not listed", so callers then fall back to the default.
  uint32_t count = 0, bytes = 0;
  auto* list = static_cast<uint32_t*>(QueryCapabilityItem(item, printer, db, s, &count, &bytes));
  // Entries are counted from the byte size and a trailing partial entry is ignored: 120 bytes with
  // entries of 28 words (112 bytes) give one entry.
  const uint32_t n = list != nullptr ? bytes / (entry_words * sizeof(uint32_t)) : 0;
  bool found = false;
  for (uint32_t i = 0; i < n && !found; ++i) found = list[i * entry_words] == value;
  if (list != nullptr) GlobalFree(list);
  return found;
}

// Item 4212 pairs each mode with settings words; the lists of 4213 and 4214 hold the values
// allowed for two of those words.
constexpr uint32_t kItemModeTable = 4212, kItemModeWordsA = 4213, kItemModeWordsB = 4214;
constexpr uint32_t kModeEntryWords = 4;

// Whether value is the first word of one of the item's 20-byte entries; false (and *answered
// false) when the item gives no entries.
bool ItemLists(HANDLE printer, CapabilityDatabase* db, uint32_t item, const PrivateSettings* s, uint32_t value,
               bool* answered) {
  // Reports separately whether there was a list at all, because ResolveModeTable fails on a
  // missing list but merely resets a value that is not listed.
  uint32_t count = 0, bytes = 0;
  auto* list = static_cast<uint32_t*>(QueryCapabilityItem(item, printer, db, s, &count, &bytes));
  const uint32_t n = list != nullptr ? bytes / kCapabilityListEntryBytes : 0;
  *answered = n > 0;
  bool found = false;
  for (uint32_t i = 0; i < n && !found; ++i) found = list[i * kCapabilityListEntryWords] == value;
  if (list != nullptr) GlobalFree(list);
  return found;
}

}  // namespace

// Needs the colour mode to be settled already, because the pattern mode is derived from it. Root
// item 153 decides whether mode 2 may be used.
void ResolvePatternMode(HANDLE printer, CapabilityDatabase* db, const PrivateSettings* defaults, PrivateSettings* settings) {
  const uint32_t* d = defaults->ps_Words;
  uint32_t* w = settings->ps_Words;
  const bool p = QueryRootItem153(printer, db) != 0;
  uint32_t& mode = w[ps_PatternMode];
  switch (mode) {
    case 0:
      // With colour mode 1, mode 0 is raised to 2 where root item 153 is set and to 1 where it is
      // not; with other colour modes it stays 0.
      if (w[ps_ColorMode] == 1) mode = p ? 2 : 1;
      break;
    case 1: break;
    case 2:
      // Mode 2 without root item 153 takes the default. With the item it stays for colour modes
      // other than 0 and drops to 0 for colour mode 0.
      if (!p) {
        mode = d[ps_PatternMode];
      } else if (w[ps_ColorMode] == 0) {
        mode = 0;
      }
      break;
    default: mode = d[ps_PatternMode]; break;
  }
}

// Settles words that depend mainly on single root items, in two ways: gate turns an option off,
// reset_unless brings back the default. The choice matters where a default is not 0.
void ResolveRootItemWords(HANDLE printer, CapabilityDatabase* db, const PrivateSettings* defaults,
                          PrivateSettings* settings) {
  const uint32_t* d = defaults->ps_Words;
  uint32_t* w = settings->ps_Words;
  // An option the model does not offer is off.
  auto gate = [w](uint32_t word, bool offered) {
    // Anything other than exactly 1 becomes 0, so a stray 2 switches the option off even on a
    // model that offers it.
    if (!(w[word] == 1 && offered)) w[word] = 0;
  };
  auto reset_unless = [w, d](uint32_t word, bool keep) {
    if (!keep) w[word] = d[word];
  };
  const bool root95 = QueryRoot95(printer, db) != 0;
  gate(ps_Feature148, root95);
  // Relies on the three value words having consecutive indexes. They need both the root item and a
  // signed value from -50 to 50.
  for (uint32_t word = ps_Feature148Value149; word <= ps_Feature148Value151; ++word) {
    const auto v = static_cast<int32_t>(w[word]);
    reset_unless(word, root95 && v >= -50 && v <= 50);
  }
  gate(ps_IcmByDriver, QueryRoot98(printer, db) != 0);
  gate(ps_RawPaperSource, QueryRoot102(printer, db) != 0);
  gate(ps_Feature168, HasItem4242Or4244(printer, db, settings));
  gate(ps_Feature162, QueryRoot116(printer, db) != 0);
  // This word depends on no model item; 1 is not among the accepted values and is reset like any
  // number above 3.
  reset_unless(ps_ColorAdjust159, w[ps_ColorAdjust159] == 0 || w[ps_ColorAdjust159] == 2 || w[ps_ColorAdjust159] == 3);
  gate(ps_Feature163, HasRootItem120(printer, db));
  reset_unless(ps_Word187, IsRoot144One(printer, db) && w[ps_Word187] < 2);
  reset_unless(ps_Word188, QueryRoot145(printer, db) != 0 && w[ps_Word188] < 2);
  reset_unless(ps_Word193, QueryRoot151(printer, db) != 0 && w[ps_Word193] < 2);
  gate(ps_Feature209, QueryRoot301(printer, db) != 0);
}

void ResolveDecodeWords(HANDLE printer, CapabilityDatabase* db, const PrivateSettings* defaults,
                        PrivateSettings* settings) {
  constexpr uint32_t kRootDecode = 134, kRootWord182Values = 137, kDecodeWords = 4;
  const uint32_t* d = defaults->ps_Words;
  uint32_t* w = settings->ps_Words;
  // The item must be answered and be 0 for all six words to be reset. An unanswered item goes on
  // to the separate checks below, so absence is not treated as refusal.
  if (IsItemAnswered(printer, db, kRootDecode, nullptr) && QueryRootValue(printer, db, kRootDecode) == 0) {
    w[ps_Word167] = d[ps_Word167];
    w[ps_Word182] = d[ps_Word182];
    // Covers four consecutive words starting at ps_DecodeValue; on the other path they stay as
    // they came.
    for (uint32_t i = 0; i < kDecodeWords; ++i) w[ps_DecodeValue + i] = d[ps_DecodeValue + i];
    return;
  }
  if (w[ps_Word167] > 1) w[ps_Word167] = d[ps_Word167];
  // A word equal to its default is accepted without a query, even if the list does not name it.
  if (w[ps_Word182] != d[ps_Word182] &&
      !FirstWordListed(printer, db, kRootWord182Values, nullptr, 1, w[ps_Word182])) {
    w[ps_Word182] = d[ps_Word182];
  }
}

// Item 4105 gives one slot per control, and a control that is unavailable or out of bounds goes
// back to its default. False means the item gave no answer, and nothing has been changed then.
bool ResolveColorAdjustments(HANDLE printer, CapabilityDatabase* db, const PrivateSettings* defaults,
                             PrivateSettings* settings, DevmodePrivate* priv) {
  constexpr uint32_t kSlots = 16;
  constexpr uint32_t kUnavailable = 0xFFFFFFFF;
  uint32_t count = 0, bytes = 0;
  auto* slots = static_cast<uint32_t*>(QueryCapabilityItem(4105, printer, db, settings, &count, &bytes));
  if (slots == nullptr) return false;
  bool available[kSlots] = {};
  // The size test comes first so that a short answer is not read past its end: with 40 bytes there
  // are 10 slots, and slots 10 to 15 count as unavailable.
  for (uint32_t i = 0; i < kSlots; ++i) available[i] = i < bytes / sizeof(uint32_t) && slots[i] != kUnavailable;
  GlobalFree(slots);
  const uint32_t* d = defaults->ps_Words;
  uint32_t* w = settings->ps_Words;
  auto keep_if = [w, d](uint32_t word, bool keep) {
    if (!keep) w[word] = d[word];
  };
  auto in_range = [w](uint32_t word, int32_t low, int32_t high) {
    const auto v = static_cast<int32_t>(w[word]);
    return v >= low && v <= high;
  };
  const PrivateSettings asked = *settings;  // the lists are asked with the settings as they came
  // Colour correction is kept only in colour mode 0, so the colour mode must have passed its range
  // check before this call.
  keep_if(ps_ColorCorrection, available[0] && w[ps_ColorMode] == 0 &&
                                  FirstWordListed(printer, db, 4222, &asked, 2, w[ps_ColorCorrection]));
  // Stays false when the slot is unavailable or no profiles come back, which sends the profile
  // word to its default.
  bool profile_listed = false;
  if (available[1]) {
    uint32_t n = 0;
    ColorProfileEntry* profiles = ListColorProfiles(printer, db, &asked, true, &n);
    for (uint32_t i = 0; profiles != nullptr && i < n; ++i) profile_listed |= profiles[i].cp_Id == w[ps_ColorProfile];
    if (profiles != nullptr) GlobalFree(profiles);
  }
  keep_if(ps_ColorProfile, profile_listed);
  keep_if(ps_ColorAdjust18, available[2] && FirstWordListed(printer, db, 4158, &asked, 2, w[ps_ColorAdjust18]));
  // Slots 3 to 6 belong to words 11 to 14 in the same order.
  for (uint32_t i = 0; i < 4; ++i) keep_if(ps_ColorAdjust11 + i, available[3 + i] && in_range(ps_ColorAdjust11 + i, -50, 50));
  const bool root153 = QueryRootItem153(printer, db) != 0;
  // Slot 7 serves two alternatives: word 146 where root item 153 is absent, and words 194 and 195
  // where it is set. The side not in use is reset to defaults.
  keep_if(ps_ColorAdjust146, available[7] && in_range(ps_ColorAdjust146, -50, 50) && !root153);
  // Filled only when the && chain below gets as far as the query; otherwise ranged is false and
  // the zeros are never compared.
  int32_t range[5] = {};
  const bool ranged = available[7] && root153 && GetAdjustRange4276(printer, db, &asked, range);
  // {flag, first max, first min, second max, second min}
  keep_if(ps_ColorAdjust194, ranged && in_range(ps_ColorAdjust194, range[2], range[1]));
  // In each pair the maximum comes before the minimum, hence index 4 as the low bound and 3 as the
  // high one.
  keep_if(ps_ColorAdjust195, ranged && in_range(ps_ColorAdjust195, range[4], range[3]));
  keep_if(ps_ColorAdjust15, available[8] && in_range(ps_ColorAdjust15, -50, 50));
  keep_if(ps_ColorAdjust147, available[9] && in_range(ps_ColorAdjust147, -50, 50));
  keep_if(ps_ColorAdjust17, available[10] && FirstWordListed(printer, db, 4159, &asked, 2, w[ps_ColorAdjust17]));
  keep_if(ps_ColorAdjust16, available[11] && w[ps_ColorAdjust16] < 4);
  keep_if(ps_IcmIntent, available[12] && in_range(ps_IcmIntent, 1, 4));
  // A caller may pass no private part; the words are still settled and the profile name is
  // skipped.
  if (priv != nullptr) {
    const bool terminated = BoundedWideLength(priv->pv_ProfileName, std::size(priv->pv_ProfileName)) <
                            std::size(priv->pv_ProfileName);
    // The order of the tests keeps IsValidPrinterRgbProfile from being given an unterminated name.
    // An empty name is accepted as no profile and is not checked further.
    if (!available[13] || !terminated || (priv->pv_ProfileName[0] != 0 && !IsValidPrinterRgbProfile(priv->pv_ProfileName, 0))) {
      std::memset(priv->pv_ProfileName, 0, sizeof priv->pv_ProfileName);
    }
  }
  keep_if(ps_ColorAdjust203, available[15] && in_range(ps_ColorAdjust203, -50, 50));
  return true;
}

// Without root item 148 the photo options are switched off or set to defaults. With it, the values
// are checked and the hue is worked out from the preset or the step.
void ResolvePhotoSettings(HANDLE printer, CapabilityDatabase* db, const PrivateSettings* defaults,
                          PrivateSettings* settings) {
  const uint32_t* d = defaults->ps_Words;
  uint32_t* w = settings->ps_Words;
  const bool photo = IsRoot148Set(printer, db);
  auto on_only = [w](uint32_t word, bool allowed) {
    if (!(allowed && w[word] == 1)) w[word] = 0;
  };
  on_only(ps_PhotoOption41, photo);
  // Read as signed because -1 is a valid choice and is stored as 0xFFFFFFFF.
  const auto option45 = static_cast<int32_t>(w[ps_PhotoOption45]);
  if (!photo || option45 < -1 || option45 > 3) w[ps_PhotoOption45] = d[ps_PhotoOption45];
  on_only(ps_PhotoOption43, photo);
  if (!photo || w[ps_PhotoHuePreset] >= 5) w[ps_PhotoHuePreset] = d[ps_PhotoHuePreset];
  if (!photo || w[ps_PhotoHueStep] < 1 || w[ps_PhotoHueStep] > 120) w[ps_PhotoHueStep] = d[ps_PhotoHueStep];
  // The incoming hue is never used: it is the default here and is replaced below when photo
  // settings are available.
  w[ps_PhotoHue] = d[ps_PhotoHue];
  if (photo) {
    static constexpr uint32_t kPresetSteps[] = {0, 49, 98, 15, 75};
    const uint32_t preset = w[ps_PhotoHuePreset];
    // The preset may just have been replaced by the default, so it is checked again before it
    // indexes the table of five.
    if (preset <= 4) {
      const uint32_t step = preset == 0 ? w[ps_PhotoHueStep] : kPresetSteps[preset];
      // A step stands for 3 degrees, wrapped at 360. Preset 1 gives 3 * 49 = 147; preset 0 with
      // step 120 gives 360, which becomes 0.
      w[ps_PhotoHue] = (3 * step) % 360;
    }
  }
  on_only(ps_Feature82, QueryDriver4172(printer, db) != 0);
  on_only(ps_PhotoOption38, photo);
  on_only(ps_PhotoOption39, photo);
  on_only(ps_PhotoOption40, photo);
  // Where item 4166 is answered and 4165 is not, option 51 takes over the value of option 39. This
  // comes after option 39 has been settled and before option 51 is gated.
  if (IsItemAnswered(printer, db, 4166, settings) && !IsItemAnswered(printer, db, 4165, settings) &&
      w[ps_PhotoOption39] <= 1) {
    w[ps_PhotoOption51] = w[ps_PhotoOption39];
  }
  on_only(ps_PhotoOption51, photo);
  on_only(ps_PhotoOption98, IsRoot148AndItem4187(printer, db, settings));
  uint32_t count = 0, bytes = 0;
  auto* list = static_cast<uint32_t*>(QueryCapabilityItem(4187, printer, db, settings, &count, &bytes));
  const uint32_t entries = list != nullptr ? bytes / (2 * sizeof(uint32_t)) : 0;
  bool listed = false;
  // Entries are pairs of words and the first is the value, so index 2 * i steps from one value to
  // the next.
  for (uint32_t i = 0; i < entries && !listed; ++i) listed = list[2 * i] == w[ps_PhotoOption99];
  if (list != nullptr) GlobalFree(list);
  if (!listed) w[ps_PhotoOption99] = d[ps_PhotoOption99];
  // With no values to choose from, option 98 is forced off even if the test above allowed it.
  if (entries == 0) w[ps_PhotoOption98] = 0;
  if (w[ps_PhotoOption42] >= 2) w[ps_PhotoOption42] = d[ps_PhotoOption42];
}

void ResolvePosterAndBookletWords(HANDLE printer, CapabilityDatabase* db, const PrivateSettings* defaults,
                                  PrivateSettings* settings) {
  const uint32_t* d = defaults->ps_Words;
  uint32_t* w = settings->ps_Words;
  // The poster words are checked in layout 3 alone; in other layouts they keep what they came
  // with.
  if (w[ps_LayoutKind] == 3) {
    if (w[ps_PosterOption54] >= 4) w[ps_PosterOption54] = d[ps_PosterOption54];
    if (w[ps_PosterOption55] >= 2) w[ps_PosterOption55] = d[ps_PosterOption55];
    if (w[ps_PosterOption56] >= 2) w[ps_PosterOption56] = d[ps_PosterOption56];
  }
  // Without a duplex unit all five words are reset whatever the layout. With one, they are checked
  // only in layout 4.
  if (!AnyDuplexUnit(printer, db)) {
    for (uint32_t i = ps_BookletOption58; i <= ps_BookletOption62; ++i) w[i] = d[i];
  } else if (w[ps_LayoutKind] == 4) {
    for (uint32_t i : {ps_BookletOption58, ps_BookletOption59, ps_BookletOption60, ps_BookletOption62}) {
      if (w[i] >= 2) w[i] = d[i];
    }
    // This word is a number, not a switch like the other four: 0 to 30 are accepted.
    if (w[ps_BookletOption61] >= 31) w[ps_BookletOption61] = d[ps_BookletOption61];
  }
}

void ResolveQualityLevel(HANDLE printer, CapabilityDatabase* db, const PrivateSettings* defaults,
                         PrivateSettings* settings) {
  constexpr uint32_t kRootQuality = 144, kItemQualities = 4116;
  if (QueryRootValue(printer, db, kRootQuality) == 0) return;
  uint32_t* w = settings->ps_Words;
  const uint32_t* d = defaults->ps_Words;
  uint32_t count = 0, bytes = 0;
  auto* list = static_cast<uint32_t*>(QueryCapabilityItem(kItemQualities, printer, db, settings, &count, &bytes));
  const uint32_t n = list != nullptr ? bytes / kCapabilityListEntryBytes : 0;
  // What an unselectable level is replaced with: the default, unless an entry marked in word 4
  // overrides it. If several are marked, the last one wins.
  uint32_t chosen = d[ps_QualityLevel];
  bool unselectable = false;  // the current level is listed as one the user may not pick
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t* e = list + i * kCapabilityListEntryWords;
    if (e[4] != 0) chosen = e[0];
    // An entry is refused when words 3 and 4 are both 0. If level 1 is listed so and level 2 is
    // marked, level 1 becomes 2.
    if (e[0] == w[ps_QualityLevel] && e[3] == 0 && e[4] == 0) unselectable = true;
  }
  if (list != nullptr) GlobalFree(list);
  if (unselectable) {
    w[ps_QualityLevel] = chosen;
  } else if (w[ps_QualityLevel] < 1 || w[ps_QualityLevel] > 3) {
    w[ps_QualityLevel] = d[ps_QualityLevel];
  }
}

// Each table entry holds a mode followed by three word indexes: one word to reset, one to check
// against item 4213 and one against 4214. False means null arguments or a missing list.
bool ResolveModeTable(HANDLE printer, CapabilityDatabase* db, PrivateSettings* s, const PrivateSettings* defaults) {
  if (s == nullptr || defaults == nullptr) return false;
  uint32_t count = 0, bytes = 0;
  auto* table = static_cast<uint32_t*>(QueryCapabilityItem(kItemModeTable, printer, db, s, &count, &bytes));
  // A model without the table has nothing to settle, so this counts as success and the mode
  // selector stays as it came.
  if (table == nullptr) return true;
  const uint32_t n = bytes / (kModeEntryWords * sizeof(uint32_t));
  uint32_t* w = s->ps_Words;
  const uint32_t* d = defaults->ps_Words;
  const PrivateSettings before = *s;  // the lists are asked as the settings came in
  bool listed = false;
  for (uint32_t i = 0; i < n; ++i) listed = listed || table[i * kModeEntryWords] == w[ps_ModeSelector];
  if (!listed) w[ps_ModeSelector] = d[ps_ModeSelector];
  bool ok = true;
  // Covers the entries of all modes, not just the selected one, so that words belonging to other
  // modes are settled as well.
  for (uint32_t i = 0; ok && i < n; ++i) {
    const uint32_t* e = table + i * kModeEntryWords;
    // An entry naming a word the block does not have names nothing to resolve.
    if (e[1] >= kPrivateSettingsWords || e[2] >= kPrivateSettingsWords || e[3] >= kPrivateSettingsWords) continue;
    // The first named word is reset unconditionally; only the second and third are looked up in
    // lists.
    w[e[1]] = d[e[1]];
    PrivateSettings mode = before;
    // The copy asks as if the entry's mode were selected, so the words are tested against that
    // mode's own lists. The real selector is not touched.
    mode.ps_Words[ps_ModeSelector] = e[0];
    bool answered_a = false, answered_b = false;
    const bool a = ItemLists(printer, db, kItemModeWordsA, &mode, w[e[2]], &answered_a);
    const bool b = ItemLists(printer, db, kItemModeWordsB, &mode, w[e[3]], &answered_b);
    if (!answered_a || !answered_b) {
      // Leaves the loop instead of returning, so that the table is still freed. Words changed for
      // earlier entries stay changed.
      ok = false;
      break;
    }
    if (!a) w[e[2]] = d[e[2]];
    if (!b) w[e[3]] = d[e[3]];
  }
  GlobalFree(table);
  return ok;
}

void ResolveWords204To208(HANDLE printer, CapabilityDatabase* db, const PrivateSettings* defaults,
                          PrivateSettings* s) {
  if (defaults == nullptr || s == nullptr) return;
  // word is the setting, root the item asked about negative values, and limit the first value that
  // is too large.
  struct Limit {
    uint32_t word, root;
    int32_t limit;
  };
  static constexpr Limit kLimits[] = {{ps_Word204, 285, 6}, {ps_Word205, 286, 2}, {ps_Word208, 300, 2},
                                      {ps_Word206, 287, 3}, {ps_Word207, 288, 2}};
  for (const Limit& l : kLimits) {
    const auto v = static_cast<int32_t>(s->ps_Words[l.word]);
    // Too large a value is always reset, but a negative one only when the root item is nonzero.
    // For word 204, 5 stays and 6 is reset, while -1 stays if item 285 answers 0.
    if (v >= l.limit || (v < 0 && QueryRootValue(printer, db, l.root) != 0)) {
      s->ps_Words[l.word] = defaults->ps_Words[l.word];
    }
  }
}

namespace {

constexpr uint32_t kMaxFeature132Value = 3000;
constexpr uint16_t kLongEdgeValueId = 23;  // printer-data word that stands for word 198 = 0

// The printer's own long-edge choice: 0 asks for option 189, 1 refuses it, -1 when the value
// is missing or not one word.
int ReadLongEdgeWord(HANDLE printer, CapabilityDatabase* db) {
  uint32_t type = 0, size = 0;
  void* value = GetPrinterDataById(printer, db, kPrinterDriverDataKey, kLongEdgeValueId, &type, &size);
  if (value == nullptr) return -1;
  // Starts at a value that is neither answer, so data of the wrong size falls through to -1.
  uint32_t word = 2;
  if (size == sizeof word) std::memcpy(&word, value, sizeof word);
  GlobalFree(value);
  return word <= 1 ? static_cast<int>(word) : -1;
}

void ResolveFeature189(PrinterContext* context, HANDLE printer, CapabilityDatabase* db, PrivateSettings* s,
                       const PrivateSettings* defaults) {
  uint32_t* w = s->ps_Words;
  if (w[ps_Word198] > 1) w[ps_Word198] = defaults->ps_Words[ps_Word198];
  // The printer's stored choice replaces the incoming request only when word 198 is 0 and the
  // maintenance record exists; otherwise the request stands.
  if (w[ps_Word198] == 0 && HasMaintenanceRecord16900(printer, db)) {
    const int word = ReadLongEdgeWord(printer, db);
    // The stored word has the opposite sense of the request: 0 gives 1, 1 gives 0, and an
    // unreadable value gives the default.
    w[ps_Feature189Requested] = word == 0 ? 1 : word == 1 ? 0 : defaults->ps_Words[ps_Feature189Requested];
  }
  // Must come last, since the effective word is derived from the request just settled.
  ApplyDerivedSetting(context, printer, db, ps_Feature189, s);
}

}  // namespace

// Recomputes the effective word named by index. False means null settings or an index with no rule
// here, and then nothing has changed. Some rules read other effective words, so callers go in the
// order duplex, automatic duplex, binding side, duplex method.
bool ApplyDerivedSetting(PrinterContext* context, HANDLE printer, CapabilityDatabase* db, uint32_t index,
                         PrivateSettings* s) {
  if (s == nullptr) return false;
  uint32_t* w = s->ps_Words;
  switch (index) {
    case ps_ReverseOrder:
      w[index] = w[ps_ReverseOrderRequested] == 1 && IsReverseOrderAllowed(context, db, s) ? 1 : 0;
      return true;
    case ps_Feature37:
      w[index] = QueryRoot90(printer, db) != 0 && IsRoot90Feature(context, db, s) && w[ps_Feature37Requested] == 1;
      return true;
    case ps_PageOption65: case ps_PageOption67: case ps_PageOption68: case ps_PageOption69:
      // Maps an option to its request by its distance from the first option: two past
      // ps_PageOption65 reads two past ps_PageOptionRequest89.
      w[index] = w[index - ps_PageOption65 + ps_PageOptionRequest89] == 1 && IsPageOptionAllowed(context, db, s);
      return true;
    case ps_PageOption66:
      // This option is inverted: it is 0 only when the request is 0 and the option is allowed, and
      // 1 otherwise. A refusal therefore gives 1, unlike its neighbours.
      w[index] = w[ps_PageOptionRequest90] == 0 && IsPageOptionAllowed(context, db, s) ? 0 : 1;
      return true;
    case ps_Duplex:
      // The alternative duplex rule forces two-sided printing even without a request.
      w[index] = UsesAltDuplexRule(context, db, s) ||
                 (w[ps_DuplexRequested] == 1 && IsDuplexAvailable(context, db, s));
      return true;
    case ps_BindingSide:
      // Where the side cannot be chosen it is fixed at 1. A selectable side takes the request if
      // that is 3 or less, and a larger request leaves the current side in place.
      if (UsesAltDuplexRule(context, db, s) || !IsBindingSideSelectable(context, db, s)) {
        w[index] = 1;
      } else if (w[ps_BindingSideRequested] <= 3) {
        w[index] = w[ps_BindingSideRequested];
      }
      return true;
    case ps_Feature85:
      w[index] = w[ps_Feature85Requested] == 1 && IsFeature85Allowed(context, db, s);
      return true;
    // May also change the duplex words, the request and the layout, so it has to run before the
    // binding side and the duplex method are derived.
    case ps_AutoDuplex: {
      const bool alt = UsesAltDuplexRule(context, db, s);
      if (alt) {
        w[index] = 1;
      } else if (!IsManualDuplexAvailable(context, db, s, true)) {
        // Without manual duplex only the automatic kind remains, so the request is rewritten as
        // well and later passes agree.
        w[index] = w[ps_AutoDuplexRequested] = 1;
      } else if (IsAutoDuplexAllowed(context, db, s, true)) {
        // If automatic duplex is not allowed here, neither branch applies and the word keeps its
        // current value.
        if (w[ps_AutoDuplexRequested] <= 1) w[index] = w[ps_AutoDuplexRequested];
      }
      // Automatic duplex that is on but not allowed takes two-sided printing with it. Layout 4
      // cannot remain then and becomes 0 or 7, depending on the fallback word.
      if (!alt && w[index] == 1 && !IsAutoDuplexAllowed(context, db, s, true)) {
        w[ps_Duplex] = w[ps_DuplexRequested] = 0;
        if (w[ps_LayoutKind] == 4) w[ps_LayoutKind] = w[ps_LayoutFallbackNormal] == 1 ? 0 : 7;
      }
      return true;
    }
    case ps_DuplexMethod: {
      // Layout 4 counts as two-sided even when the duplex word is 0.
      const bool two_sided = w[ps_Duplex] == 1 || w[ps_LayoutKind] == 4;
      if (UsesAltDuplexRule(context, db, s) || (w[ps_AutoDuplex] == 1 && two_sided)) {
        w[index] = 2;
      } else {
        // The results are 2 for the alternative rule or automatic two-sided printing, 1 for
        // two-sided printing with automatic duplex off, and 0 for one-sided.
        w[index] = w[ps_AutoDuplex] == 0 && two_sided ? 1 : 0;
      }
      return true;
    }
    case ps_Feature119:
      w[index] = w[ps_Feature119Requested] == 1 && QueryRoot69(printer, db) != 0;
      return true;
    case ps_Feature121: {
      const uint32_t request = w[ps_Feature121Requested];
      // The request is passed on as the value 1 or 2, not reduced to a flag.
      w[index] = (request == 1 || request == 2) && IsRoot4182WithProcessorCopies(context, db) ? request : 0;
      return true;
    }
    case ps_Feature132:
      // Carries a value instead of a switch. It is not limited here: ResolveSettings caps
      // ps_Feature132Value before it asks for this word.
      w[index] = IsRoot70ForSettings(printer, db, s) && IsFeature132Allowed(context, db, s)
                     ? w[ps_Feature132Value] : 0;
      return true;
    case ps_Feature189: {
      const uint32_t layout = w[ps_LayoutKind];
      // The three steps override each other in order. A request of 1 is cancelled when item 4258
      // answers 1, yet word 111 at 1 or 2, or layout 4 or 8, sets it to 1 again.
      w[index] = w[ps_Feature189Requested] == 1 ? 1 : 0;
      if (QueryDriver4258(printer, db, s) == 1) w[index] = 0;
      if (w[ps_Word111] == 1 || w[ps_Word111] == 2 || layout == kPatternLayout || layout == 4) w[index] = 1;
      return true;
    }
    default:
      return false;
  }
}

namespace {

// The option follows its request only where the model, a copying print processor, the colour
// correction and the layout all allow it.
void ResolveFeature226(PrinterContext* context, HANDLE printer, CapabilityDatabase* db, PrivateSettings* s) {
  uint32_t* w = s->ps_Words;
  const uint32_t request = w[ps_Feature226Requested];
  const bool allowed = IsRoot342WithProcessorCopies(context, db) && w[ps_ColorCorrection] != 1 &&
                       w[ps_ColorCorrection] != 2 && w[ps_LayoutKind] != 2 && w[ps_LayoutKind] != 3 &&
                       QueryDriverValue(printer, db, kDriverItem4871, s) == 1;
  // A granted request keeps its own value, so a request of 2 gives 2 and not 1.
  w[ps_Feature226] = request != 0 && HasRootItem342(printer, db) && allowed ? request : 0;
}

}  // namespace

void ClampWord169(PrivateSettings* s, const PrivateSettings* defaults) {
  // The comparison is unsigned, so a value stored as negative is reset too.
  if (s->ps_Words[ps_Word169] > 3) s->ps_Words[ps_Word169] = defaults->ps_Words[ps_Word169];
}

void ApplyGrayscaleRequest(HANDLE printer, CapabilityDatabase* db, const DevmodePrivate* priv, PrivateSettings* s) {
  // Works in one direction only: it can set colour mode 1 but never takes it back, and it does
  // nothing where the model does not list that mode.
  if (priv->pv_ColorRequest == 1 && ListHasValue(printer, db, kItemColourModes, s, 1)) s->ps_Words[ps_ColorMode] = 1;
}

// Keeps a listed media type and otherwise picks a preferred one. False, with the settings
// unchanged, when the intersection is missing, empty or of unknown length.
bool ChooseMediaType(HANDLE printer, CapabilityDatabase* db, PrivateSettings* s) {
  uint32_t count = 0;
  auto* list = static_cast<uint32_t*>(QueryCapabilityIntersection(kItemMedia, kItemMediaFilter, printer, db, s, &count));
  if (list == nullptr) return false;
  if (count == kElementCountUnknown || count == 0) {
    GlobalFree(list);
    return false;
  }
  uint32_t* w = s->ps_Words;
  const uint32_t* flagged2 = nullptr;
  const uint32_t* flagged1 = nullptr;
  bool listed = false;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t* e = list + i * kCapabilityListEntryWords;
    listed = listed || e[0] == w[ps_MediaType];
    // The last entry with each mark is remembered, so a later one replaces an earlier one.
    if (e[4] == 2) flagged2 = e;
    if (e[4] == 1) flagged1 = e;
  }
  // Mark 2 goes before mark 1, and the first entry is the last resort. With marks 0, 1, 2 in
  // order, an unlisted type becomes the third entry; the count test above guarantees that a first
  // entry exists.
  if (!listed) w[ps_MediaType] = (flagged2 != nullptr ? flagged2 : flagged1 != nullptr ? flagged1 : list)[0];
  GlobalFree(list);
  return true;
}

void ResolveFeature106(HANDLE printer, CapabilityDatabase* db, PrivateSettings* s) {
  uint32_t* w = s->ps_Words;
  if (QueryRoot64(printer, db) == 0) {
    // The request is cleared with the option, so that a model without the feature cannot bring it
    // back on a later pass.
    w[ps_Feature106] = w[ps_Feature106Requested] = 0;
  } else if (w[ps_Feature106] == 0 && w[ps_Feature106Requested] == 1 &&
             ListHasValue(printer, db, kItemFeature106Values, s, 1)) {
    // The option is only ever raised here: one that is already on stays on even when the request
    // is 0.
    w[ps_Feature106] = 1;
  }
}

// Builds the defaults itself for callers that have none at hand. Replacing a refused layout still
// counts as success; false means null settings or no defaults.
bool ValidateLayoutKind(PrinterContext* context, CapabilityDatabase* db, PrivateSettings* s) {
  PrivateSettings defaults;
  if (s == nullptr || !BuildDefaultSettings(context, db, &defaults, kPrivateSettingsWords)) return false;
  ValidateLayoutKindWith(context, db, s, defaults.ps_Words[ps_LayoutKind]);
  return true;
}

// Repeats the checks that depend on the changed word; index equal to kPrivateSettingsWords stands
// for the whole block.
bool ApplyChangedSettingsWord(PrinterContext* context, HANDLE printer, CapabilityDatabase* db, uint32_t index,
                              DevmodePrivate* priv, PrivateSettings* s) {
  // The test is > and not >=, because the index just past the last word is the whole-block
  // request.
  if (s == nullptr || priv == nullptr || index > kPrivateSettingsWords) return false;
  const bool all = index == kPrivateSettingsWords;
  if (index == ps_PaperSource) return ValidateLayoutKind(context, db, s);
  if (index == ps_Word169) {
    PrivateSettings defaults;
    if (!BuildDefaultSettings(context, db, &defaults, kPrivateSettingsWords)) return false;
    ClampWord169(s, &defaults);
    return true;
  }
  // Other words have nothing depending on them here, so they succeed without a query.
  if (!all && index != kWordOfItem4108 && index != ps_MediaType) return true;
  if (all) {
    // Comes first because the later capability queries are asked with these settings, including
    // the media type.
    if ((HasRootItem297File(printer) || IsRootItem302Set(printer)) && !ChooseMediaType(printer, db, s)) return false;
    // On models with root item 302, borderless is withdrawn if either item 4174 or item 4177 does
    // not support it.
    if (IsRootItem302Set(printer) && (!Item4174HasOne(printer, db, s) || !HasItem4177Entries(printer, db, s)) &&
        s->ps_Words[ps_Borderless] == 1) {
      s->ps_Words[ps_Borderless] = 0;
    }
  }
  if (all || index == kWordOfItem4108) ApplyGrayscaleRequest(printer, db, priv, s);
  ResolveFeature106(printer, db, s);
  bool answered = false;
  const uint32_t flag = QueryFirstWord(printer, db, kItemFlag4136, s, &answered);
  if (!answered) return false;
  s->ps_Words[ps_Item4136Flag] = flag != 0 ? 1 : 0;
  // Comes last because the borderless and colour words may have changed above, and the fallback
  // layout depends on borderless.
  return ValidateLayoutKind(context, db, s);
}

// False means unusable arguments or a list the printer did not supply. Callers must not count on
// the block being as it came after a false return, since many steps have already written to it by
// then.
bool ResolveSettings(PrinterContext* context, CapabilityDatabase* db, DevmodePrivate* priv, PrivateSettings* s,
                     uint32_t word_count) {
  // The word count must match exactly, because the steps below index the whole block.
  if (!IsPrinterContextValid(context) || priv == nullptr || s == nullptr || word_count != kPrivateSettingsWords) {
    return false;
  }
  // Words are reset from the database's defaults: the printer's saved mode comes from outside
  // and must not decide what a bad word becomes.
  PrivateSettings defaults;
  if (!BuildDefaultSettings(context, db, &defaults, kPrivateSettingsWords)) return false;
  const uint32_t* d = defaults.ps_Words;
  uint32_t* w = s->ps_Words;
  HANDLE printer = GetPrinterContextHandle(context);

  if (IsSplwow64Process()) ClearPrintHelperOptions(s, d[ps_LayoutKind]);
  // Runs before anything else reads these words, since the queries and tests that follow depend on
  // values such as the colour mode.
  for (const Range& r : kRanges) ResetOutside(w, d, r);
  if (!ResolveColorAdjustments(printer, db, &defaults, s, priv)) return false;

  // The layout must be final before the papers, because it decides whether the document has a list
  // of its own.
  ValidateLayoutKindWith(context, db, s, d[ps_LayoutKind]);

  const bool separate = HasSeparateDocumentPaper(context, db, s) != 0;
  // The test for an oversized custom paper is switched on only when the document paper comes from
  // the output list.
  if (!ResolvePaper(context, db, separate ? kPaperListDocument : kPaperListOutput, s, ps_PaperSize,
                    &priv->pv_DocPaperId, !separate)) {
    return false;
  }
  // Only a layout that admits a document-sized output paper, other than 0, keeps its incoming
  // value; for the rest the word is forced to 1.
  if (w[ps_LayoutKind] == 0 || !IsPlainOrNupLayout(printer, db, s)) w[ps_LayoutFallbackNormal] = 1;
  // The pattern print offers only papers large enough for its pattern; when none is, the
  // default record serves as for other layouts.
  const bool pattern_paper = w[ps_LayoutKind] == kPatternLayout &&
                             ResolvePatternOutputPaper(context, db, priv, s, d[ps_OutputPaperSize]) != 0;
  // Short-circuits when the pattern print has found its paper, so the general check does not
  // replace that choice.
  if (!pattern_paper &&
      !ResolvePaper(context, db, kPaperListOutput, s, ps_OutputPaperSize, &priv->pv_OutPaperId, false)) {
    return false;
  }
  // Whether the papers may differ decides only the document list: in a normal or N-up layout
  // the application's paper is the sheet unless its record asks for one of its own.
  const bool pattern_custom = w[ps_LayoutKind] == kPatternLayout && w[ps_OutputPaperSize] == kCustomPaperId;
  if (pattern_custom || OutputPaperFollowsDocument(context, printer, db, s, priv->pv_DocPaperId)) {
    // The size word and the paper number are copied together; one without the other would name a
    // different custom paper.
    w[ps_OutputPaperSize] = w[ps_PaperSize];
    priv->pv_OutPaperId = priv->pv_DocPaperId;
    // The custom measurements have a meaning only with the custom id, so for ordinary papers the
    // output's own stay untouched.
    if (w[ps_PaperSize] == kCustomPaperId) {
      w[ps_OutputCustomWidth] = w[ps_CustomWidth];
      w[ps_OutputCustomHeight] = w[ps_CustomHeight];
      w[ps_OutputCustom31] = w[ps_CustomPaper27];
    }
  }

  if (w[ps_Copies] > 1 && !IsCopiesAllowed(context, s)) w[ps_Copies] = 1;
  if (!IsCollateAllowedForLayout(s)) w[ps_Collate] = d[ps_Collate];
  // Both the print processor and the settings must permit reverse order.
  const bool reverse_ok = ProcessorPrintsReverse(context) && IsReverseOrderAllowed(context, db, s);
  if (w[ps_ReverseOrderRequested] == 0) {
    w[ps_ReverseOrder] = 0;
  } else if (w[ps_ReverseOrderRequested] == 1) {
    w[ps_ReverseOrder] = reverse_ok ? 1 : 0;
  } else {
    // A request that is neither 0 nor 1 takes the default of the effective word, and only where
    // reverse order is possible.
    w[ps_ReverseOrder] = reverse_ok ? d[ps_ReverseOrder] : 0;
  }
  ResolvePhotoSettings(printer, db, &defaults, s);
  w[ps_PrinterAttributes] = GetPrinterAttributes(context);
  w[ps_ScaledLayout] = w[ps_LayoutKind] == 1 ? 1 : 0;

  uint32_t nup[kMaxNupValues];
  const uint32_t nup_count = ListProcessorNupValues(context, nup);
  // Even a single page per sheet has to be listed, so an empty answer is a failure and not a
  // reason for the default.
  if (nup_count == 0) return false;
  bool nup_listed = false;
  for (uint32_t i = 0; i < nup_count; ++i) nup_listed = nup_listed || nup[i] == w[ps_PagesPerSheet];
  if (!nup_listed) w[ps_PagesPerSheet] = d[ps_PagesPerSheet];
  // Orders 2 to 9 belong to more than two pages, 0 and 1 to one or two. Four pages with order 1
  // become order 2, and two pages with order 5 become order 0.
  if (w[ps_PagesPerSheet] > 2) {
    if (w[ps_NupOrder] < 2 || w[ps_NupOrder] > 9) w[ps_NupOrder] = 2;
  } else if (w[ps_NupOrder] > 1) {
    w[ps_NupOrder] = 0;
  }
  ResolvePosterAndBookletWords(printer, db, &defaults, s);

  for (uint32_t i = 0; i < 5; ++i) {
    // The request is reduced to 0 or 1 before the option is derived; this matters for the second
    // option, whose rule tests for 0.
    if (w[ps_PageOptionRequest89 + i] != 1) w[ps_PageOptionRequest89 + i] = 0;
    ApplyDerivedSetting(context, printer, db, ps_PageOption65 + i, s);
  }

  // Either kind of duplex unit is enough here; which one is used is settled by the automatic
  // duplex word below.
  if (!(w[ps_DuplexRequested] == 1 && (HasAutoDuplexUnit(printer, db) || HasManualDuplexUnit(printer, db)))) {
    w[ps_DuplexRequested] = 0;
  }
  ApplyDerivedSetting(context, printer, db, ps_Duplex, s);
  if (!(w[ps_AutoDuplexRequested] == 1 && HasAutoDuplexUnit(printer, db))) w[ps_AutoDuplexRequested] = 0;
  ApplyDerivedSetting(context, printer, db, ps_AutoDuplex, s);
  uint32_t sides[4];
  // Asked after the duplex words are settled, as the available sides are determined from the
  // current settings.
  const uint32_t side_count = GetBindingSideChoices(context, db, s, sides);
  bool side_listed = false;
  for (uint32_t i = 0; i < side_count; ++i) side_listed = side_listed || sides[i] == w[ps_BindingSideRequested];
  if (!side_listed) w[ps_BindingSideRequested] = d[ps_BindingSideRequested];
  ApplyDerivedSetting(context, printer, db, ps_BindingSide, s);
  ApplyDerivedSetting(context, printer, db, ps_DuplexMethod, s);
  if (!(w[ps_Feature85Requested] == 1 && HasRootItem42(printer, db))) w[ps_Feature85Requested] = 0;
  ApplyDerivedSetting(context, printer, db, ps_Feature85, s);
  {
    // The option needs item 4182 and a print processor that makes the copies.
    const bool refused = IsItemAnswered(printer, db, 4182, nullptr) && QueryDriver4182(printer, db) == 0;
    // Only an item that is answered with 0 refuses at this point; an unanswered one leaves the
    // request to the test in ApplyDerivedSetting.
    if (w[ps_Feature121Requested] < 1 || w[ps_Feature121Requested] > 2 || refused) w[ps_Feature121Requested] = 0;
    ApplyDerivedSetting(context, printer, db, ps_Feature121, s);
  }
  if (!(w[ps_Feature95] == 1 && QueryRoot55(printer, db) != 0)) w[ps_Feature95] = 0;
  if (w[ps_Word114] >= 2 || !HasAutoDuplexUnit(printer, db)) w[ps_Word114] = d[ps_Word114];
  ApplyDerivedSetting(context, printer, db, ps_Feature119, s);
  // These four words are set to 127 whatever they came with.
  for (uint32_t i = ps_Word100; i <= ps_Word103; ++i) w[i] = 127;

  // The preview value becomes both resolutions of the device record: one no printer has
  // means no preview.
  if (static_cast<uint32_t>(priv->pv_PlacementWords[kPreviewPlacementWord]) > kMaxDevmodeResolution) {
    // The unsigned comparison sends negative values here as well.
    priv->pv_PlacementWords[kPreviewPlacementWord] = 0;
  }
  if (!ResolveModeTable(printer, db, s, &defaults)) return false;
  // Limits the value before Feature132 is derived, because the derivation copies it unchanged.
  if (w[ps_Feature132Value] > kMaxFeature132Value || !IsRoot70ForSettings(printer, db, s)) {
    w[ps_Feature132Value] = d[ps_Feature132Value];
  }
  ApplyDerivedSetting(context, printer, db, ps_Feature132, s);
  {
    if (!(w[ps_Feature37Requested] == 1 && QueryRoot90(printer, db) != 0)) w[ps_Feature37Requested] = 0;
    ApplyDerivedSetting(context, printer, db, ps_Feature37, s);
  }
  ResolveFeature189(context, printer, db, s, &defaults);
  if (!(QueryRoot96(printer, db) != 0 && (w[ps_Word152] == 5 || w[ps_Word152] == 10 || w[ps_Word152] == 15))) {
    w[ps_Word152] = d[ps_Word152];
  }
  // The list is searched by whole thousands, but the word keeps its exact value: 12345 is looked
  // up as 12000 and stays 12345 when that is listed.
  if (!FirstWordListed(printer, db, kItemWord164, s, kWord164EntryWords, w[ps_Word164] / 1000 * 1000)) {
    w[ps_Word164] = d[ps_Word164];
  }
  ResolveRootItemWords(printer, db, &defaults, s);
  // Accepts 0 to 4 and 7; 5, 6 and anything above 7 are reset.
  if (w[ps_Word174] > 4 && w[ps_Word174] != 7) w[ps_Word174] = d[ps_Word174];
  ResolveDecodeWords(printer, db, &defaults, s);
  ResolveQualityLevel(printer, db, &defaults, s);
  // The pattern mode is checked in the pattern layout alone, and after the colour mode has been
  // settled.
  if (w[ps_LayoutKind] == kPatternLayout) ResolvePatternMode(printer, db, &defaults, s);
  // The accounting id travels only where the model asks for it, and then the user's own.
  if (QueryRootValue(printer, db, kRootJobAccounting) == 1) {
    // If the model asks for an accounting id and it cannot be read, the whole resolution fails.
    if (!ReadJobAccountingUserId(printer, db, priv)) return false;
  } else {
    std::memset(priv->pv_JobText1, 0, sizeof priv->pv_JobText1);
  }
  ResolveWords204To208(printer, db, &defaults, s);
  if (HasRootItem329(printer, db) && !FirstWordListed(printer, db, kRootWord212, nullptr, 2, w[ps_Word212])) {
    w[ps_Word212] = d[ps_Word212];
  }
  // Each of these effective words is rebuilt from its request, so an incoming value without a
  // granted request becomes 0.
  w[ps_Feature214] = w[ps_Feature214Requested] == 1 && IsRoot337AndDriver4869(printer, db, s) ? 1 : 0;
  w[ps_Feature222] = w[ps_Feature222Requested] == 1 && IsRoot340AndDriver4870(printer, db, s) ? 1 : 0;
  w[ps_Feature216] = w[ps_Feature216Requested] == 1 && IsRoot338WithProcessorCopies(context, db, s) ? 1 : 0;
  ResolveFeature226(context, printer, db, s);
  // Comes after the steps that may fill or clear text fields, so that the final contents are
  // checked.
  TerminateTexts(priv);
  return true;
}
