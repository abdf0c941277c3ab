/*
 * Answers yes-or-no questions about a device mode and settles the settings words that depend on a
 * changed one, both by matching values against lists the printer's capability items return for the
 * current settings. The checks share no state: each one queries, searches and releases its list
 * with GlobalFree, and some open a database just for the call. ResolveDependentWords is the part
 * that changes settings. It applies the changed word, takes the words after it from the chain item
 * and settles them in chain order, so a later word's list is queried with the earlier results in
 * place.
 */
#include "driver/settings/settings_checks.h"

#include <cstring>

#include "driver/settings/capability_catalogue.h"
#include "driver/settings/capability_queries.h"
#include "driver/settings/default_settings.h"
#include "driver/settings/paper_list.h"
#include "driver/settings/settings_resolution.h"
#include "driver/settings/wide_text.h"
#include "driver/settings/work_folders.h"
#include "platform/win_base.h"
#include "platform/win_color.h"

namespace {

constexpr uint32_t kItemChain = 4107;
constexpr uint32_t kItemFixedModes = 4174;
constexpr uint32_t kItemFixedLists = 4177;
constexpr uint32_t kItemMedia = 4110, kItemMediaFilter = 4200;
constexpr uint32_t kWordLayoutPlainPaper = 166;
constexpr uint32_t kSettingsBlockBytes = kPrivateSettingsWords * sizeof(uint32_t);  // 944
constexpr uint32_t kProfileChars = 261;
// Packs the first character into the top byte, so 'R','G','B',' ' gives 0x52474220, the order in
// which the profile header fields are compared. The uint8_t casts stop a negative char from
// spreading sign bits over the other bytes.
constexpr uint32_t FourCcBig(char a, char b, char c, char d) {
  return uint32_t(uint8_t(a)) << 24 | uint32_t(uint8_t(b)) << 16 | uint32_t(uint8_t(c)) << 8 | uint8_t(d);
}

bool ListHasPaper(PrinterContext* context, HANDLE printer, const PrivateSettings* s, uint32_t list, uint32_t id) {
  uint32_t count = 0;
  PaperRecord* records = GetPaperList(context, printer, nullptr, list, s, &count);
  const bool found = FindPaperById(records, count, id) != nullptr;
  if (records != nullptr) GlobalFree(records);
  return found;
}

// A database for the call: the caller's or one loaded here.
struct CallDb {
  CapabilityDatabase* db = nullptr;
  // Opens a database of its own each time, and db stays null when that fails, so users must test
  // it before querying.
  explicit CallDb(HANDLE printer) : db(OpenCapabilityDatabase(printer)) {}
  ~CallDb() {
    if (db != nullptr) CloseCapabilityDatabase(db);
  }
  // A copy would close the same database twice.
  CallDb(const CallDb&) = delete;
  CallDb& operator=(const CallDb&) = delete;
};

}  // namespace

// Without a separate document paper, ps_PaperSize is looked up in the output list instead of the
// document list. Null settings give 0.
int IsDocumentPaperInList(PrinterContext* context, HANDLE printer, const PrivateSettings* s) {
  if (s == nullptr) return 0;
  const uint32_t list = HasSeparateDocumentPaper(context, nullptr, s) ? kPaperListDocument : kPaperListOutput;
  return ListHasPaper(context, printer, s, list, s->ps_Words[ps_PaperSize]) ? 1 : 0;
}

int IsOutputPaperInList(PrinterContext* context, HANDLE printer, const PrivateSettings* s) {
  if (s == nullptr) return 0;
  return ListHasPaper(context, printer, s, kPaperListOutput, s->ps_Words[ps_OutputPaperSize]) ? 1 : 0;
}

// The paper flag matters just when ps_LayoutKind is 0 and word 166 is 1; the answer is then 1 if
// there is a separate document paper and it is flagged. With any other layout, the separate-paper
// result is passed through unchanged.
int IsPlainLayoutPaperFlagged(PrinterContext* context, HANDLE printer, CapabilityDatabase* db, const PrivateSettings* s,
                              uint16_t doc_paper_number) {
  if (s == nullptr) return 0;
  const int separate = HasSeparateDocumentPaper(context, db, s);
  if (s->ps_Words[ps_LayoutKind] != 0 || s->ps_Words[kWordLayoutPlainPaper] != 1) return separate;
  return separate != 0 && IsDocumentPaperFlagged(context, printer, db, s, doc_paper_number) != 0 ? 1 : 0;
}

// Needs two answers: an entry of item 4174 whose first word is 1, and at least one whole entry in
// item 4177. A database that does not open counts as supported, while a null device mode or a
// missing list counts as unsupported.
int IsFixedListModeSupported(HANDLE printer, const DriverDevmode* dm) {
  if (dm == nullptr) return 0;
  CallDb call(printer);
  if (call.db == nullptr) return 1;
  const PrivateSettings* s = &dm->dm_Private.pv_Settings;
  uint32_t count = 0, bytes = 0;
  auto* modes = static_cast<uint32_t*>(QueryCapabilityItem(kItemFixedModes, printer, call.db, s, &count, &bytes));
  bool one = false;
  // The entry count comes from the byte size, so a trailing partial entry is dropped and never
  // read.
  for (uint32_t i = 0; modes != nullptr && i < bytes / kCapabilityListEntryBytes; ++i) {
    one = one || modes[i * kCapabilityListEntryWords] == 1;
  }
  if (modes != nullptr) GlobalFree(modes);
  if (!one) return 0;
  auto* lists = QueryCapabilityItem(kItemFixedLists, printer, call.db, s, &count, &bytes);
  const bool any = lists != nullptr && bytes >= kCapabilityListEntryBytes;
  if (lists != nullptr) GlobalFree(lists);
  return any ? 1 : 0;
}

// Looks for the public dmMediaType, not the settings word, though the list itself is queried with
// the private settings. As in IsFixedListModeSupported, no database means yes; no list means no.
int IsMediaTypeAllowed(HANDLE printer, const DriverDevmode* dm) {
  if (dm == nullptr) return 0;
  CallDb call(printer);
  if (call.db == nullptr) return 1;
  uint32_t count = 0;
  auto* media = static_cast<uint32_t*>(QueryCapabilityIntersection(kItemMedia, kItemMediaFilter, printer, call.db,
                                                                   &dm->dm_Private.pv_Settings, &count));
  bool found = false;
  for (uint32_t i = 0; media != nullptr && i < count; ++i) {
    found = found || media[i * kCapabilityListEntryWords] == dm->dm_Public.dmMediaType;
  }
  if (media != nullptr) GlobalFree(media);
  return found ? 1 : 0;
}

// Returns the chain words that follow the given one, in a block the caller frees with GlobalFree.
// A null result has two meanings: with *flag 0 nothing follows the word, with *flag 1 the list
// could not be produced. For a chain {4, 7, 8}, word 7 gives {8} with count 1, and word 8 gives
// null with *flag 0. Null arguments return before *flag is written.
uint32_t* GetWordsAfterInChain(HANDLE printer, CapabilityDatabase* db, const PrivateSettings* s, uint32_t word,
                               int32_t* count, uint32_t* flag) {
  if (s == nullptr || count == nullptr || flag == nullptr) return nullptr;
  *flag = 1;
  *count = 0;
  uint32_t n = 0, bytes = 0;
  auto* chain = static_cast<uint32_t*>(QueryCapabilityItem(kItemChain, printer, db, s, &n, &bytes));
  const uint32_t entries = chain != nullptr ? bytes / sizeof(uint32_t) : 0;
  uint32_t from = 0;
  if (entries > 0 && word != kWholeChain) {
    uint32_t at = 0;
    while (at < entries && chain[at] != word) ++at;
    if (at + 1 >= entries) {  // not in the chain, or its last word
      *flag = 0;
      GlobalFree(chain);
      return nullptr;
    }
    from = at + 1;
  }
  // Sized for every remaining word; skipped ones leave unused room at the end, so callers must go
  // by *count.
  uint32_t* out = entries > from ? static_cast<uint32_t*>(GlobalAlloc(GPTR, (entries - from) * sizeof(uint32_t)))
                                 : nullptr;
  int32_t k = 0;
  for (uint32_t i = from; out != nullptr && i < entries; ++i) {
    // A word the block does not have is no word to resolve.
    if (chain[i] < kPrivateSettingsWords) out[k++] = chain[i];
  }
  if (chain != nullptr) GlobalFree(chain);
  // If every word was skipped, the result is null with *flag still 1, which ResolveDependentWords
  // treats as a failure.
  if (out != nullptr && k == 0) {
    GlobalFree(out);
    out = nullptr;
  }
  *count = k;
  return out;
}

// Accepts a profile that opens, validates, has printer class and works in RGB. With path_flag 0
// the name is a single file in the system colour directory; otherwise it is used as a path
// unchanged.
int IsValidPrinterRgbProfile(const WCHAR* name, uint32_t path_flag) {
  if (name == nullptr || name[0] == 0) return 0;
  WCHAR path[kProfileChars] = {};
  const size_t n = BoundedWideLength(name, kProfileChars);
  if (path_flag == 0) {
    // A name from the device mode: one file of the colour directory, nothing above it.
    if (!IsSafeFolderName(name, kProfileChars - 1) || name[n - 1] == u' ') return 0;
    // GetColorDirectoryW takes the buffer size in bytes, not characters.
    DWORD size = sizeof path;
    if (!GetColorDirectoryW(nullptr, path, &size)) return 0;
    const size_t folder = BoundedWideLength(path, kProfileChars - 1);
    // Folder, separator and name may fill at most 260 characters. With a folder of 40, a name of
    // 219 fits and one of 220 is refused. The copy below adds no terminator and relies on the last
    // element staying zero.
    if (folder + 1 + n > kProfileChars - 1) return 0;
    path[folder] = u'\\';
    std::memcpy(path + folder + 1, name, n * sizeof(WCHAR));
  } else {
    // A length of 261 means no terminator was found within the buffer's size, so the path cannot
    // fit.
    if (n >= kProfileChars) return 0;
    std::memcpy(path, name, n * sizeof(WCHAR));
  }
  // The data size is in bytes and includes the terminating zero, hence the length plus one, times
  // two.
  PROFILE profile{PROFILE_FILENAME, path, static_cast<DWORD>((BoundedWideLength(path, kProfileChars) + 1) * 2)};
  HPROFILE h = OpenColorProfileW(&profile, PROFILE_READ, FILE_SHARE_READ, OPEN_EXISTING);
  if (h == nullptr) return 0;
  BOOL valid = FALSE;
  PROFILEHEADER header{};
  // The return value tells whether the check ran and valid tells its outcome, so both are needed.
  bool ok = IsColorProfileValid(h, &valid) && valid && GetColorProfileHeader(h, &header);
  if (ok) {
    // The major version is the top byte: 0x04200000 gives 4. It is restricted to 2 or 4 from
    // Windows Vista on; earlier systems take any version here.
    const uint32_t major = header.phVersion >> 24;
    ok = (!IsWindowsVistaOrLater() || major == 2 || major == 4) && header.phClass == FourCcBig('p', 'r', 't', 'r') &&
         header.phDataColorSpace == FourCcBig('R', 'G', 'B', ' ');
  }
  CloseColorProfile(h);
  return ok ? 1 : 0;
}

// A known structure size outranks the version field: dmSize 188 gives 0x320 even if dmSpecVersion
// says 0x401. Other sizes fall back to the field.
uint16_t GetSpecVersionFromSize(const DriverDevmode* dm) {
  if (dm == nullptr) return 0;
  switch (dm->dm_Public.dmSize) {
    case 188: return 0x320;
    case 212: return 0x400;
    case 220: return 0x401;
    default: return dm->dm_Public.dmSpecVersion;
  }
}

// Returns a pointer into pv itself, so it lives as long as pv and must not be freed.
PrivateSettings* GetPrivateBlockPointer(DevmodePrivate* pv) {
  if (pv == nullptr) return nullptr;
  const uint32_t offset = pv->pv_SettingsOffset;
  // The offset must be word-aligned and leave room for the whole block. The subtraction is done on
  // the constants because offset + 944 could wrap: 0xFFFFFFFC would become 940 and pass.
  if (offset % sizeof(uint32_t) != 0 || offset > kDevmodePrivateSize - kSettingsBlockBytes) return nullptr;
  return reinterpret_cast<PrivateSettings*>(reinterpret_cast<uint8_t*>(pv) + offset);
}

// Returns 1 when the adjustment words equal the printer's defaults. What is compared after the
// fixed list depends on ps_ColorCorrection: 0 adds ps_ColorAdjust18, 1 adds the slots item 4105
// offers, and higher values add nothing. Defaults that cannot be obtained count as no match.
int AdjustmentWordsMatchDefaults(HANDLE printer, const WCHAR* text, const PrivateSettings* settings) {
  if (settings == nullptr) return 0;
  PrinterContext* context = CreatePrinterContext(printer);
  if (context == nullptr) return 0;
  PrivateSettings defaults{};
  const bool have = GetDefaultSettings(context, nullptr, &defaults, kPrivateSettingsWords) != 0;
  DestroyPrinterContext(context);
  if (!have) return 0;
  const uint32_t* w = settings->ps_Words;
  const uint32_t* d = defaults.ps_Words;
  static constexpr uint32_t kWords[] = {11, 12, 13, 14, 15, 16, 17, 144, 146, 147, 194, 195, 203};
  for (uint32_t i : kWords) {
    if (w[i] != d[i]) return 0;
  }
  constexpr uint32_t kPattern = 8;
  // Only being 8 or not matters: kinds 1 and 2 match each other, 8 and 1 do not.
  if ((w[ps_LayoutKind] == kPattern) != (d[ps_LayoutKind] == kPattern)) return 0;
  const uint32_t correction = w[ps_ColorCorrection];
  if (correction == 0) return w[ps_ColorAdjust18] == d[ps_ColorAdjust18] ? 1 : 0;
  if (correction > 1) return 1;
  CallDb call(printer);
  uint32_t count = 0, bytes = 0;
  auto* slots = call.db != nullptr
                    ? static_cast<uint32_t*>(QueryCapabilityItem(4105, printer, call.db, settings, &count, &bytes))
                    : nullptr;
  // A slot beyond the reply or holding 0xFFFFFFFF is absent. With no database or no reply all
  // slots are absent, so nothing differs and the result is 1.
  auto present = [slots, bytes](uint32_t slot) {
    return slots != nullptr && slot < bytes / sizeof(uint32_t) && slots[slot] != 0xFFFFFFFF;
  };
  // The text has no default to compare with; any non-empty text counts as a difference when slot
  // 13 is present.
  const bool differs = (present(12) && w[ps_IcmIntent] != d[ps_IcmIntent]) ||
                       (present(1) && w[ps_ColorProfile] != d[ps_ColorProfile]) ||
                       (present(13) && text != nullptr && text[0] != 0);
  if (slots != nullptr) GlobalFree(slots);
  return differs ? 0 : 1;
}

namespace {

constexpr uint32_t kItemQuality = 4116;
constexpr uint32_t kItemSources = 4173, kItemSourcesFilter = 4201;
constexpr uint32_t kItemFormModes = 4247, kItemFormModeMark = 4254;
constexpr uint32_t kWordPrintQuality = 8;
// Without item 4116 the one quality level the printer always has.
constexpr uint32_t kQualityReplacement[kCapabilityListEntryWords] = {3, 0, 0, 1, kListMarkDefault};
constexpr uint32_t kMediaDependentWords[] = {ps_Word204, ps_Word205, ps_Word207, ps_Word208};

// The form modes of item 4247 (single words) as list entries, each marked by item 4254's
// {value, mark} where the values agree. Both items must answer.
uint32_t* FormModeEntries(HANDLE printer, CapabilityDatabase* db, const PrivateSettings* s, uint32_t* count) {
  uint32_t n = 0, bytes = 0, mark_bytes = 0;
  auto* values = static_cast<uint32_t*>(QueryCapabilityItem(kItemFormModes, printer, db, s, &n, &bytes));
  auto* mark = static_cast<uint32_t*>(QueryCapabilityItem(kItemFormModeMark, printer, db, s, &n, &mark_bytes));
  const uint32_t entries = values != nullptr ? bytes / sizeof(uint32_t) : 0;
  uint32_t* out = nullptr;
  if (entries > 0 && mark != nullptr && mark_bytes >= 2 * sizeof(uint32_t)) {
    // GPTR zeroes the block, so words 1 to 3 of each entry stay 0. With values {1, 2} and mark {2,
    // m}, the entry for 2 carries m and the entry for 1 carries 0.
    out = static_cast<uint32_t*>(GlobalAlloc(GPTR, entries * kCapabilityListEntryWords * sizeof(uint32_t)));
    for (uint32_t i = 0; out != nullptr && i < entries; ++i) {
      out[i * kCapabilityListEntryWords] = values[i];
      out[i * kCapabilityListEntryWords + 4] = values[i] == mark[0] ? mark[1] : 0;
    }
  }
  if (values != nullptr) GlobalFree(values);
  if (mark != nullptr) GlobalFree(mark);
  *count = out != nullptr ? entries : 0;
  return out;
}

// The allowed list of a word's item as whole entries in a new block; null when there is none.
uint32_t* AllowedEntries(uint32_t item, HANDLE printer, CapabilityDatabase* db, const PrivateSettings* s,
                         uint32_t* count) {
  *count = 0;
  if (item == kItemFormModes) return FormModeEntries(printer, db, s, count);
  uint32_t n = 0, bytes = 0;
  uint32_t* list = nullptr;
  // Media and source lists are narrowed by a filter item. An unknown element count is reported as
  // 0 while the block is still returned, so the caller must free it even when the count is 0.
  if (item == kItemMedia || item == kItemSources) {
    list = static_cast<uint32_t*>(
        QueryCapabilityIntersection(item, item == kItemMedia ? kItemMediaFilter : kItemSourcesFilter, printer, db, s, &n));
    *count = list != nullptr && n != kElementCountUnknown ? n : 0;
    return list;
  }
  list = static_cast<uint32_t*>(QueryCapabilityItem(item, printer, db, s, &n, &bytes));
  if (list == nullptr && item == kItemQuality) {
    // Copied into a GlobalAlloc block so the caller can free it like a queried list.
    list = static_cast<uint32_t*>(GlobalAlloc(GPTR, sizeof kQualityReplacement));
    if (list != nullptr) std::memcpy(list, kQualityReplacement, sizeof kQualityReplacement);
    bytes = sizeof kQualityReplacement;
  }
  *count = list != nullptr ? bytes / (kCapabilityListEntryWords * sizeof(uint32_t)) : 0;
  return list;
}

// Settles one word of the chain against its list; false when the list is missing or empty.
bool SettleChainWord(PrinterContext* context, HANDLE printer, CapabilityDatabase* db, DevmodePrivate* priv,
                     PrivateSettings* s, uint32_t word, uint32_t changed, uint32_t kept_media) {
  // A word with no list item has nothing to be checked against and is left as it is.
  const uint32_t item = GetListItemForSettingsWord(word);
  if (item == 0) return true;
  uint32_t count = 0;
  uint32_t* list = AllowedEntries(item, printer, db, s, &count);
  if (list == nullptr || count == 0) {
    if (list != nullptr) GlobalFree(list);
    return false;
  }
  // The preferred entry wins over the default, and the default over the first entry. For entries 3
  // unmarked, 5 default and 7 preferred, a disallowed 9 becomes 7; without the preferred mark it
  // becomes 5, and with no marks 3. If a mark repeats, the last one counts.
  const uint32_t* preferred = nullptr;
  const uint32_t* fallback = list;
  bool allowed = false;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t* e = list + i * kCapabilityListEntryWords;
    if (e[4] == kListMarkPreferred) preferred = e;
    if (e[4] == kListMarkDefault) fallback = e;
    allowed = allowed || e[0] == s->ps_Words[word];
  }
  // The values are copied out here because preferred and fallback point into the list freed just
  // below.
  const uint32_t default_value = fallback[0];
  const uint32_t choice = preferred != nullptr ? preferred[0] : default_value;
  GlobalFree(list);
  uint32_t* w = s->ps_Words;
  if (!allowed) {
    w[word] = choice;
    return ApplyChangedSettingsWord(context, printer, db, word, priv, s);
  }
  // Compares with the media type from the start of the resolution, so a change made by an earlier
  // chain word is noticed too.
  const bool media_changed = w[ps_MediaType] != kept_media;
  if (changed != 4 && changed != ps_MediaType && !media_changed) return true;
  if (media_changed) {
    for (uint32_t m : kMediaDependentWords) w[m] = 0;
  }
  // After such a change, print quality goes back to the default entry even if its value is
  // allowed, and the preferred mark is ignored: an allowed 5 with default 3 becomes 3. Other
  // allowed words keep their value.
  if (word != kWordPrintQuality) return true;
  w[word] = default_value;
  return ApplyChangedSettingsWord(context, printer, db, word, priv, s);
}

}  // namespace

// Returns 1 when the words after the changed one are settled or none follow it, and 0 on failure.
// The caller must already have stored the new value in s, as only the word's index is passed.
int ResolveDependentWords(PrinterContext* context, CapabilityDatabase* db, DevmodePrivate* priv, PrivateSettings* s,
                          uint32_t changed) {
  if (priv == nullptr || s == nullptr || !IsPrinterContextValid(context)) return 0;
  HANDLE printer = GetPrinterContextHandle(context);
  // Every failure after the first change puts the block back as it came.
  PrivateSettings kept;
  std::memcpy(&kept, s, sizeof kept);
  const uint32_t kept_media = s->ps_Words[ps_MediaType];
  auto fail = [&]() {
    std::memcpy(s, &kept, sizeof kept);
    return 0;
  };
  // Applied before the chain is read, because the chain query itself takes the settings as input.
  if (!ApplyChangedSettingsWord(context, printer, db, changed, priv, s)) return fail();
  int32_t count = 0;
  uint32_t flag = 0;
  uint32_t* chain = GetWordsAfterInChain(printer, db, s, changed, &count, &flag);
  if (flag == 0) return 1;
  // A null chain with flag 1 means it could not be read, unlike the flag 0 case above, which is a
  // success.
  if (chain == nullptr || count <= 0) {
    if (chain != nullptr) GlobalFree(chain);
    return fail();
  }
  bool ok = LoadSettingFromPrinterData(printer, db, s) != 0;
  // Stops at the first word that cannot be settled; the restore then undoes the words settled
  // before it.
  for (int32_t i = 0; ok && i < count; ++i) {
    ok = SettleChainWord(context, printer, db, priv, s, chain[i], changed, kept_media);
  }
  GlobalFree(chain);
  if (!ok) return fail();
  // kept_media already holds the new value when the caller changed the media type, so
  // SettleChainWord sees no difference and these words have to be cleared here.
  if (changed == ps_MediaType) {
    for (uint32_t m : kMediaDependentWords) s->ps_Words[m] = 0;
  }
  return 1;
}
