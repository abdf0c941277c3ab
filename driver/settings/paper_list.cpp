/*
 * Turns a paper item of the capability database into an array of PaperRecord. SelectPaperListItem
 * picks the item, BuildPaperRecords asks for the size and area of each entry, and BuildPaperList
 * then ties the records to the printer's forms and appends the user forms. GetPaperList wraps this
 * in a sizing call and a filling call, and GetDefaultOutputPaperRecord chooses one record from its
 * result. Database answers depend on the settings, so a question about a given paper is put by
 * changing words in a private copy of them; the caller's settings stay untouched.
 */
#include "driver/settings/paper_list.h"

#include <cstring>

#include "driver/settings/capability_catalogue.h"
#include "driver/settings/capability_queries.h"
#include "driver/settings/default_settings.h"
#include "driver/settings/locale_defaults.h"
#include "platform/wide_string.h"
#include "platform/win_base.h"

namespace {

constexpr uint32_t kItemDocumentPapers = 4113;
constexpr uint32_t kItemOutputPapers = 4112;
constexpr uint32_t kItemBorderlessPapers = 4180;
constexpr uint32_t kItemAltDuplexPapers = 4202;
constexpr uint32_t kItemPrintableSize = 4097;
constexpr uint32_t kItemMargins = 4098;
constexpr uint32_t kItemPaperSize = 4099;
constexpr uint32_t kItemOutputCustomArea = 4100;
constexpr uint32_t kItemCustomMaximum = 4101;
constexpr uint32_t kItemDocumentCustomArea = 4146;
// Form indexes 0 to 254 are walked, so paper numbers made from a form run from 1 to 255.
constexpr uint32_t kMaxFormIndex = 255;  // forms from this index on are never matched
// Form sizes are in thousandths of a millimetre and records in hundredths: 210000 in a form is
// 21000 in a record.
constexpr int32_t kFormUnitsPerHundredth = 10;

// The first words of a driver item for the settings; false unless it answers that many.
bool AskWords(HANDLE printer, CapabilityDatabase* db, uint32_t item, const PrivateSettings* s, uint32_t* out,
              uint32_t n) {
  uint32_t count = 0, bytes = 0;
  void* answer = QueryCapabilityItem(item, printer, db, s, &count, &bytes);
  if (answer == nullptr) return false;
  // A longer answer is accepted and cut to n words. A shorter one leaves out unwritten, and the
  // answer block is freed either way.
  const bool ok = bytes >= n * sizeof(uint32_t);
  if (ok) std::memcpy(out, answer, n * sizeof(uint32_t));
  GlobalFree(answer);
  return ok;
}

// Printable area {left, width, top, height} of items 4100 and 4146.
bool AskArea(HANDLE printer, CapabilityDatabase* db, uint32_t item, const PrivateSettings* s, PaperRecord* r) {
  uint32_t a[4];
  if (!AskWords(printer, db, item, s, a, 4)) return false;
  // The answer gives start and extent, the record keeps edges: {500, 20000, 300, 29000} becomes
  // left 500, top 300, right 20500, bottom 29300.
  r->pr_Left = static_cast<int32_t>(a[0]);
  r->pr_Top = static_cast<int32_t>(a[2]);
  r->pr_Right = static_cast<int32_t>(a[0] + a[1]);
  r->pr_Bottom = static_cast<int32_t>(a[2] + a[3]);
  return true;
}

// Fills one record from a list entry: word 0 is the paper id, word 3 selects how the area is
// asked, word 4 is the default mark. The record must arrive zeroed, because flags are only ORed in
// and the name is not set. On return copy still names this paper as output size, but its
// custom-size words are back to what they were.
bool FillRecord(HANDLE printer, CapabilityDatabase* db, uint32_t item, const uint32_t* entry, PrivateSettings* copy,
                PaperRecord* r) {
  uint32_t* w = copy->ps_Words;
  r->pr_ListWord1 = entry[1];
  r->pr_ListWord2 = entry[2];
  r->pr_PaperId = entry[0];
  r->pr_PaperNumber = static_cast<uint16_t>(entry[0]);
  r->pr_DefaultMark = entry[4];
  // The queries below get only an item code and the copy, so the paper must be set here before any
  // of them is made.
  w[ps_OutputPaperSize] = entry[0];
  if (entry[0] == kCustomPaperId) {
    const uint32_t save29 = w[ps_OutputCustomWidth], save30 = w[ps_OutputCustomHeight];
    bool ok;
    if (item == kItemDocumentPapers) {
      r->pr_Width = w[ps_CustomWidth];
      r->pr_Height = w[ps_CustomHeight];
      // A document custom size within the maximum is lent to the output custom words, as item 4100
      // is asked about those. A size beyond it is asked through item 4146 with the document words
      // as they stand, and the record is marked special.
      if (IsCustomSizeBeyondMaximum(printer, db, copy) != 0) {
        r->pr_Flags |= kPaperSpecial;
        ok = AskArea(printer, db, kItemDocumentCustomArea, copy, r);
      } else {
        w[ps_OutputCustomWidth] = r->pr_Width;
        w[ps_OutputCustomHeight] = r->pr_Height;
        ok = AskArea(printer, db, kItemOutputCustomArea, copy, r);
      }
    } else if (item == kItemOutputPapers) {
      r->pr_Width = w[ps_OutputCustomWidth];
      r->pr_Height = w[ps_OutputCustomHeight];
      ok = AskArea(printer, db, kItemOutputCustomArea, copy, r);
    } else {
      // A custom entry in any other item, such as the borderless list, has no size to take; the
      // failure makes BuildPaperRecords give up the whole list.
      ok = false;
    }
    // Restored even when the query failed, since the same copy serves the entries that follow.
    w[ps_OutputCustomWidth] = save29;
    w[ps_OutputCustomHeight] = save30;
    r->pr_Flags |= kPaperFromItem | kPaperCustom;
    return ok;
  }
  uint32_t size[2];
  if (!AskWords(printer, db, kItemPaperSize, copy, size, 2)) return false;
  r->pr_Width = size[0];
  r->pr_Height = size[1];
  // For these entries the area comes from item 4146, so the paper's own size stands in the
  // document custom words during the query and the user's values return afterwards, before the
  // result is tested.
  if (entry[3] != 0) {
    const uint32_t save25 = w[ps_CustomWidth], save26 = w[ps_CustomHeight];
    w[ps_CustomWidth] = size[0];
    w[ps_CustomHeight] = size[1];
    const bool ok = AskArea(printer, db, kItemDocumentCustomArea, copy, r);
    w[ps_CustomWidth] = save25;
    w[ps_CustomHeight] = save26;
    if (!ok) return false;
  } else {
    uint32_t margins[2], printable[2];
    if (!AskWords(printer, db, kItemMargins, copy, margins, 2) ||
        !AskWords(printer, db, kItemPrintableSize, copy, printable, 2)) {
      return false;
    }
    // Margins come top first, then left, while the printable size comes width first. Margins {300,
    // 500} with size {20000, 29000} give left 500, top 300, right 20500, bottom 29300.
    r->pr_Left = static_cast<int32_t>(margins[1]);
    r->pr_Top = static_cast<int32_t>(margins[0]);
    r->pr_Right = static_cast<int32_t>(margins[1] + printable[0]);
    r->pr_Bottom = static_cast<int32_t>(margins[0] + printable[1]);
  }
  r->pr_Flags |= kPaperFromItem;
  // Only the value 1 marks the paper special; other nonzero values share the area query above but
  // not the flag.
  if (entry[3] == 1) r->pr_Flags |= kPaperSpecial;
  return true;
}

constexpr uint32_t kItemCustomMinimum = 4102;
constexpr uint64_t kRecordBytes = sizeof(PaperRecord);

// A form name into the record's field: at most 31 characters and the terminator.
void SetRecordName(PaperRecord* r, const WCHAR* name) {
  // Clearing the whole field supplies the terminator and removes the rest of a longer earlier
  // name, as BuildPaperList may name the same record more than once.
  std::memset(r->pr_Name, 0, sizeof r->pr_Name);
  for (uint32_t c = 0; name != nullptr && c + 1 < kPaperNameChars && name[c] != 0; ++c) r->pr_Name[c] = name[c];
}

// The first item record (never one made from a user form) of the form's size, cut to
// hundredths; null when none.
PaperRecord* MatchItemRecord(PaperRecord* records, uint32_t count, const FORM_INFO_1W& form) {
  // Truncated, not rounded: 215909 becomes 21590. The comparison is then exact, so a form with
  // width and height swapped does not match.
  const auto fw = static_cast<uint32_t>(form.Size.cx / kFormUnitsPerHundredth);
  const auto fh = static_cast<uint32_t>(form.Size.cy / kFormUnitsPerHundredth);
  for (uint32_t i = 0; i < count; ++i) {
    PaperRecord& r = records[i];
    // The item's custom record is passed over: its size is whatever the settings hold, so an equal
    // form would match only by chance.
    if ((r.pr_Flags & kPaperCustom) == 0 && r.pr_Width == fw && r.pr_Height == fh) return &r;
  }
  return nullptr;
}

// Custom-size limits in the forms' thousandths of a millimetre, in 64 bits.
struct FormLimits {
  uint64_t min_w, min_h, max_w, max_h;
};
// Both limits are inclusive. With a minimum width of 10000 hundredths, so 100000 here, a form
// 99999 wide is refused and one of 100000 passes. Negative sizes are refused before the cast could
// turn them into huge ones.
bool WithinLimits(const FormLimits& l, const FORM_INFO_1W& form) {
  if (form.Size.cx < 0 || form.Size.cy < 0) return false;
  const auto w = static_cast<uint64_t>(form.Size.cx), h = static_cast<uint64_t>(form.Size.cy);
  return w >= l.min_w && w <= l.max_w && h >= l.min_h && h <= l.max_h;
}

// A custom record for a user form; false when item 4100 does not answer for its size.
bool MakeUserFormRecord(HANDLE printer, CapabilityDatabase* db, PrivateSettings* copy, const FORM_INFO_1W& form,
                        uint32_t index, PaperRecord* r) {
  *r = PaperRecord{};
  SetRecordName(r, form.pName);
  r->pr_PaperId = kCustomPaperId;
  r->pr_PaperNumber = static_cast<uint16_t>(index + 1);
  // Adding 5 rounds to the nearest hundredth: 215904 gives 21590 and 215905 gives 21591. The sum
  // is made in 64 bits so that a size near the 32-bit limit cannot overflow.
  r->pr_Width = static_cast<uint32_t>((static_cast<int64_t>(form.Size.cx) + 5) / kFormUnitsPerHundredth);
  r->pr_Height = static_cast<uint32_t>((static_cast<int64_t>(form.Size.cy) + 5) / kFormUnitsPerHundredth);
  // All user-form records share paper id 256, so the paper number is what tells them apart.
  // kPaperCustom and kPaperFromItem stay clear here.
  r->pr_Flags = kPaperMatchedForm | kPaperUserForm;
  uint32_t* w = copy->ps_Words;
  // These words are not put back: the next user form overwrites them, and BuildPaperList has
  // finished its item records by the time it comes here.
  w[ps_OutputPaperSize] = kCustomPaperId;
  w[ps_OutputCustomWidth] = r->pr_Width;
  w[ps_OutputCustomHeight] = r->pr_Height;
  return AskArea(printer, db, kItemOutputCustomArea, copy, r);
}

// A database for the call when the caller gave none.
struct CallDatabase {
  // Owns a database only when none was given. Copying is barred because db may point into own, and
  // a second destructor would unload the same database again.
  CapabilityDatabase own{};
  CapabilityDatabase* db = nullptr;
  bool loaded = false;
  CallDatabase(HANDLE printer, CapabilityDatabase* given) : db(given) {
    if (db == nullptr) {
      // Set before the load, so the destructor also runs the unload after a failed load. In that
      // case db stays null, which both users test before going on.
      loaded = true;
      db = LoadCapabilityDatabase(printer, &own) ? &own : nullptr;
    }
  }
  ~CallDatabase() {
    if (loaded) UnloadCapabilityDatabase(&own);
  }
  CallDatabase(const CallDatabase&) = delete;
  CallDatabase& operator=(const CallDatabase&) = delete;
};

}  // namespace

int BuildPaperRecords(HANDLE printer, CapabilityDatabase* db, uint32_t item, const PrivateSettings* settings,
                      uint32_t buffer_size, PaperRecord* buffer, uint32_t* bytes, uint32_t* count) {
  if (settings == nullptr) return -1;
  if (bytes == nullptr || count == nullptr) return 0;
  CallDatabase call(printer, db);
  if (call.db == nullptr) return 0;
  uint32_t n = 0, answer_bytes = 0;
  auto* entries = static_cast<uint32_t*>(QueryCapabilityItem(item, printer, call.db, settings, &n, &answer_bytes));
  if (entries == nullptr) return 0;
  uint32_t entry_count = GetCapabilityElementCount(item, answer_bytes);
  // The count is held to the whole entries that the answer's bytes can contain, so the loop below
  // never reads past the answer.
  if (entry_count == kElementCountUnknown || entry_count > answer_bytes / kCapabilityListEntryBytes) {
    entry_count = answer_bytes / kCapabilityListEntryBytes;
  }
  // Computed in 64 bits, as the product could wrap in 32; a list whose size does not fit the
  // 32-bit *bytes fails.
  const uint64_t needed = kRecordBytes * entry_count;
  int result = 0;
  if (needed <= UINT32_MAX) {
    *bytes = static_cast<uint32_t>(needed);
    *count = entry_count;
    result = 1;
    if (buffer != nullptr) {
      // Filled in a block of our own, so that a failure leaves the caller's buffer as it was.
      PaperRecord* records = nullptr;
      // The sizes are already written at this point, so a caller with too small a buffer gets 0
      // but can still read what is needed.
      if (buffer_size < needed) {
        result = 0;
      } else if (entry_count > 0 &&
                 (records = static_cast<PaperRecord*>(GlobalAlloc(GPTR, static_cast<SIZE_T>(needed)))) == nullptr) {
        result = 0;
      }
      PrivateSettings copy = *settings;
      for (uint32_t i = 0; result == 1 && i < entry_count; ++i) {
        // One entry that cannot be filled fails the whole list; no partial list is handed out.
        if (!FillRecord(printer, call.db, item, entries + i * kCapabilityListEntryWords, &copy, &records[i])) result = 0;
      }
      if (result == 1 && entry_count > 0) std::memcpy(buffer, records, static_cast<size_t>(needed));
      if (records != nullptr) GlobalFree(records);
    }
  }
  GlobalFree(entries);
  return result;
}

int BuildPaperList(PrinterContext* context, HANDLE printer, CapabilityDatabase* db, uint32_t item, bool fixed_list,
                   const PrivateSettings* settings, uint32_t buffer_size, PaperRecord* buffer, uint32_t* bytes,
                   uint32_t* count) {
  if (settings == nullptr || bytes == nullptr || count == nullptr) return kPaperListFailed;
  CallDatabase call(printer, db);
  if (call.db == nullptr) return kPaperListFailed;
  PrivateSettings copy = *settings;
  uint32_t maximum[2], minimum[2];
  // Asked with the settings as given, before user forms change the copy. Both answers are required
  // even for a fixed list, because printer forms are tested against the limits too.
  if (!AskWords(printer, call.db, kItemCustomMaximum, &copy, maximum, 2) ||
      !AskWords(printer, call.db, kItemCustomMinimum, &copy, minimum, 2)) {
    return kPaperListFailed;
  }
  const FormLimits limits{uint64_t{minimum[0]} * kFormUnitsPerHundredth, uint64_t{minimum[1]} * kFormUnitsPerHundredth,
                          uint64_t{maximum[0]} * kFormUnitsPerHundredth, uint64_t{maximum[1]} * kFormUnitsPerHundredth};
  uint32_t item_bytes = 0, item_count = 0;
  // An item without entries counts as a failure, so items below is never an empty block.
  if (BuildPaperRecords(printer, call.db, item, &copy, 0, nullptr, &item_bytes, &item_count) != 1 || item_count < 1) {
    return kPaperListFailed;
  }
  auto* items = static_cast<PaperRecord*>(GlobalAlloc(GPTR, item_bytes));
  if (items == nullptr) return kPaperListFailed;
  int result = kPaperListFailed;
  PaperRecord* extra = nullptr;
  uint32_t extra_count = 0;
  do {
    // The size measured above is passed as the buffer size, so a list that has grown in between
    // fails instead of overrunning the block.
    if (BuildPaperRecords(printer, call.db, item, &copy, item_bytes, items, &item_bytes, &item_count) != 1) break;
    uint32_t forms_count = 0;
    const FORM_INFO_1W* forms = GetPrinterFormsCached(context, printer, &forms_count);
    const uint32_t walked = forms == nullptr ? 0 : (forms_count < kMaxFormIndex ? forms_count : kMaxFormIndex);
    // Room for the extreme case in which every walked form is a user form.
    if (walked > 0 && (extra = static_cast<PaperRecord*>(GlobalAlloc(GPTR, walked * sizeof(PaperRecord)))) == nullptr) {
      break;
    }
    int user_forms_allowed = -1;  // root item 302, asked when a user form first needs it
    bool ok = true;
    // Walks from the last form to the first, so when several forms match one record, the lowest
    // index writes last and wins: with equal sizes at indexes 8 and 3, the number is first 9, then
    // 4. User forms are therefore appended in descending index order.
    for (uint32_t k = walked; ok && k-- > 0;) {
      const FORM_INFO_1W& form = forms[k];
      if (form.Flags == FORM_BUILTIN) {
        if (PaperRecord* r = MatchItemRecord(items, item_count, form)) {
          SetRecordName(r, form.pName);
          r->pr_PaperNumber = static_cast<uint16_t>(k + 1);
          // Drops the printer-form mark that a form of higher index may have left; the bits from
          // FillRecord survive.
          r->pr_Flags = (r->pr_Flags & ~uint32_t{kPaperPrinterForm | kPaperUserForm}) | kPaperMatchedForm;
        }
      } else if (form.Flags == FORM_USER) {
        if (fixed_list || !WithinLimits(limits, form)) continue;
        // Asked at most once per call; a set item 302 means that no user forms are added.
        if (user_forms_allowed < 0) user_forms_allowed = IsRootItem302Set(printer) ? 0 : 1;
        if (user_forms_allowed == 0) continue;
        ok = MakeUserFormRecord(printer, call.db, &copy, form, k, &extra[extra_count]);
        if (ok) ++extra_count;
      } else if (form.Flags == FORM_PRINTER && WithinLimits(limits, form)) {
        if (PaperRecord* r = MatchItemRecord(items, item_count, form)) {
          r->pr_PaperNumber = static_cast<uint16_t>(k + 1);
          SetRecordName(r, form.pName);
          r->pr_Flags = (r->pr_Flags & ~uint32_t{kPaperUserForm}) | kPaperMatchedForm | kPaperPrinterForm;
        }
      }
    }
    // A single user form without a printable area fails the list. The break leads to the frees
    // after the loop.
    if (!ok) break;
    // For 40 item records and 3 user forms, the total is 43 records and 4816 bytes.
    const uint64_t total = uint64_t{item_count} + extra_count;
    const uint64_t needed = kRecordBytes * total;
    if (needed > UINT32_MAX) break;
    *bytes = static_cast<uint32_t>(needed);
    *count = static_cast<uint32_t>(total);
    if (buffer == nullptr || buffer_size < needed) {
      result = kPaperListSizesOnly;
      break;
    }
    // Item records come first, so a search from the front meets them before any user form.
    std::memcpy(buffer, items, item_count * sizeof(PaperRecord));
    if (extra_count > 0) std::memcpy(buffer + item_count, extra, extra_count * sizeof(PaperRecord));
    result = kPaperListFilled;
  } while (false);
  if (extra != nullptr) GlobalFree(extra);
  GlobalFree(items);
  return result;
}

int SelectPaperList(PrinterContext* context, HANDLE printer, CapabilityDatabase* db, uint32_t list,
                    const PrivateSettings* settings, uint32_t buffer_size, PaperRecord* buffer, uint32_t* bytes,
                    uint32_t* count) {
  bool fixed = false;
  const uint32_t item = SelectPaperListItem(context, db, list, settings, &fixed);
  if (item == 0) return kPaperListFailed;
  return BuildPaperList(context, printer, db, item, fixed, settings, buffer_size, buffer, bytes, count);
}

uint32_t SelectPaperListItem(PrinterContext* context, CapabilityDatabase* db, uint32_t list,
                             const PrivateSettings* settings, bool* fixed_list) {
  if (fixed_list != nullptr) *fixed_list = false;
  if (list != kPaperListDocument && list != kPaperListOutput) return 0;
  // Borderless is tested before the duplex rule and wins when both apply. Both give a fixed list,
  // which keeps user forms out.
  if (settings != nullptr && settings->ps_Words[ps_Borderless] == 1) {
    if (fixed_list != nullptr) *fixed_list = true;
    return kItemBorderlessPapers;
  }
  if (UsesAltDuplexRule(context, db, settings)) {
    if (fixed_list != nullptr) *fixed_list = true;
    return kItemAltDuplexPapers;
  }
  return list == kPaperListDocument ? kItemDocumentPapers : kItemOutputPapers;
}

PaperRecord* GetPaperList(PrinterContext* context, HANDLE printer, CapabilityDatabase* db, uint32_t list,
                          const PrivateSettings* settings, uint32_t* count) {
  if (count != nullptr) *count = 0;
  if (settings == nullptr || count == nullptr) return nullptr;
  uint32_t bytes = 0, n = 0;
  // Without a buffer, success is reported as kPaperListSizesOnly, so any other result is a failure
  // here.
  if (SelectPaperList(context, printer, db, list, settings, 0, nullptr, &bytes, &n) != kPaperListSizesOnly ||
      bytes == 0) {
    return nullptr;
  }
  auto* records = static_cast<PaperRecord*>(GlobalAlloc(GPTR, bytes));
  if (records == nullptr) return nullptr;
  // A list that has grown since the first call reports kPaperListSizesOnly and is treated as a
  // failure. On success the caller owns the block and releases it with GlobalFree.
  if (SelectPaperList(context, printer, db, list, settings, bytes, records, &bytes, &n) != kPaperListFilled) {
    GlobalFree(records);
    return nullptr;
  }
  *count = n;
  return records;
}

FORM_INFO_1W* CopyFormEntry(PrinterContext* context, HANDLE printer, uint32_t index) {
  uint32_t forms_count = 0;
  const FORM_INFO_1W* forms = GetPrinterFormsCached(context, printer, &forms_count);
  if (forms == nullptr || index >= forms_count) return nullptr;
  const FORM_INFO_1W& form = forms[index];
  const size_t name_chars = form.pName != nullptr ? WideLength(form.pName) : 0;
  // One zeroed block holds the structure, the name and its terminator, so a single GlobalFree
  // releases everything.
  auto* copy = static_cast<FORM_INFO_1W*>(GlobalAlloc(GPTR, sizeof(FORM_INFO_1W) + (name_chars + 1) * sizeof(WCHAR)));
  if (copy == nullptr) return nullptr;
  *copy = form;
  // The name lives in the copy's own block: the cached list may go before the copy does.
  auto* name = reinterpret_cast<WCHAR*>(copy + 1);
  if (name_chars > 0) std::memcpy(name, form.pName, name_chars * sizeof(WCHAR));
  // Replaces the pointer into the cached list that the structure copy brought along; a form
  // without a name keeps null.
  copy->pName = form.pName != nullptr ? name : nullptr;
  return copy;
}

int IsCustomSizeBeyondMaximum(HANDLE printer, CapabilityDatabase* db, const PrivateSettings* settings) {
  if (settings == nullptr) return 0;
  uint32_t maximum[2];
  // With no answer there is no known maximum, and the size counts as not beyond it.
  if (!AskWords(printer, db, kItemCustomMaximum, settings, maximum, 2)) return 0;
  // Either dimension is enough, and a size equal to the maximum is still within it.
  return settings->ps_Words[ps_CustomWidth] > maximum[0] || settings->ps_Words[ps_CustomHeight] > maximum[1] ? 1 : 0;
}

int QueryCustomPrintableArea(HANDLE printer, CapabilityDatabase* db, const PrivateSettings* settings,
                             PaperRecord* record) {
  if (settings == nullptr || record == nullptr) return 0;
  PrivateSettings copy = *settings;
  copy.ps_Words[ps_OutputPaperSize] = kCustomPaperId;
  // Works on a copy, so a failed query leaves the caller's record unchanged. On success its name,
  // flags, id and number are kept; only size and area are replaced.
  PaperRecord r = *record;
  if (!AskArea(printer, db, kItemOutputCustomArea, &copy, &r)) return 0;
  r.pr_Width = settings->ps_Words[ps_OutputCustomWidth];
  r.pr_Height = settings->ps_Words[ps_OutputCustomHeight];
  *record = r;
  return 1;
}

int GetDefaultOutputPaperRecord(PrinterContext* context, CapabilityDatabase* db, const PrivateSettings* settings,
                                PaperRecord* out) {
  if (settings == nullptr || out == nullptr) return 0;
  PrivateSettings defaults;
  if (!GetDefaultSettings(context, db, &defaults, kPrivateSettingsWords)) return 0;
  HANDLE printer = GetPrinterContextHandle(context);
  const bool borderless = settings->ps_Words[ps_Borderless] == 1;
  uint32_t wanted = defaults.ps_Words[ps_PaperSize];
  bool from_locale = false;
  uint32_t locale_paper = 0;
  // For borderless settings the locale's paper, when there is one, takes the place of the default
  // settings' paper.
  if (borderless && GetLocaleDefaultPaper(printer, db, settings, &locale_paper)) {
    wanted = locale_paper;
    from_locale = true;
  }
  uint32_t count = 0;
  PaperRecord* records = GetPaperList(context, printer, db, kPaperListOutput, settings, &count);
  if (records == nullptr) return 0;
  const PaperRecord* matching = nullptr;
  const PaperRecord* marked = nullptr;
  // Neither search stops at a hit, so among several equal ids or default marks the last record
  // counts.
  for (uint32_t i = 0; i < count; ++i) {
    if (records[i].pr_PaperId == wanted) matching = &records[i];
    if (records[i].pr_DefaultMark != 0) marked = &records[i];
  }
  const PaperRecord* chosen = nullptr;
  // Borderless prefers the locale's paper if it is in the list, then the marked record. If the
  // locale names paper 9 and the list lacks it, the marked record is chosen. Otherwise the wanted
  // id decides, and the first record is the last resort.
  if (borderless) chosen = (from_locale && matching != nullptr) ? matching : marked;
  if (chosen == nullptr) chosen = matching;
  if (chosen == nullptr && count > 0) chosen = &records[0];
  const int result = chosen != nullptr ? 1 : 0;
  // Copied before the free below, since chosen points into that array.
  if (chosen != nullptr) *out = *chosen;
  GlobalFree(records);
  return result;
}

// The result points into the caller's array and lives no longer than it. Numbers may repeat, as
// unmatched records keep the low bits of their list id while matched ones carry form index + 1;
// the first hit is returned.
const PaperRecord* FindPaperByNumber(const PaperRecord* records, uint32_t count, uint32_t number) {
  for (uint32_t i = 0; records != nullptr && i < count; ++i) {
    if (records[i].pr_PaperNumber == number) return &records[i];
  }
  return nullptr;
}

// For id 256 the item's own custom record, if the list has one, is found before the user forms,
// because those are appended at the end.
const PaperRecord* FindPaperById(const PaperRecord* records, uint32_t count, uint32_t id) {
  for (uint32_t i = 0; records != nullptr && i < count; ++i) {
    if (records[i].pr_PaperId == id) return &records[i];
  }
  return nullptr;
}
