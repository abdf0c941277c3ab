#include "driver/settings/paper_list.h"

#include <cstring>

#include "driver/settings/capability_queries.h"
#include "driver/settings/default_settings.h"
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
constexpr uint32_t kMaxFormIndex = 255;  // forms from this index on are never matched
constexpr int32_t kFormUnitsPerHundredth = 10;

// The first words of a driver item for the settings; false unless it answers that many.
bool AskWords(HANDLE printer, CapabilityDatabase* db, uint32_t item, const PrivateSettings* s, uint32_t* out,
              uint32_t n) {
  uint32_t count = 0, bytes = 0;
  void* answer = QueryCapabilityItem(item, printer, db, s, &count, &bytes);
  if (answer == nullptr) return false;
  const bool ok = bytes >= n * sizeof(uint32_t);
  if (ok) std::memcpy(out, answer, n * sizeof(uint32_t));
  GlobalFree(answer);
  return ok;
}

// Printable area {left, width, top, height} of items 4100 and 4146.
bool AskArea(HANDLE printer, CapabilityDatabase* db, uint32_t item, const PrivateSettings* s, PaperRecord* r) {
  uint32_t a[4];
  if (!AskWords(printer, db, item, s, a, 4)) return false;
  r->pr_Left = static_cast<int32_t>(a[0]);
  r->pr_Top = static_cast<int32_t>(a[2]);
  r->pr_Right = static_cast<int32_t>(a[0] + a[1]);
  r->pr_Bottom = static_cast<int32_t>(a[2] + a[3]);
  return true;
}

bool FillRecord(HANDLE printer, CapabilityDatabase* db, uint32_t item, const uint32_t* entry, PrivateSettings* copy,
                PaperRecord* r) {
  uint32_t* w = copy->ps_Words;
  r->pr_ListWord1 = entry[1];
  r->pr_ListWord2 = entry[2];
  r->pr_PaperId = entry[0];
  r->pr_PaperNumber = static_cast<uint16_t>(entry[0]);
  r->pr_DefaultMark = entry[4];
  w[ps_OutputPaperSize] = entry[0];
  if (entry[0] == kCustomPaperId) {
    const uint32_t save29 = w[ps_OutputCustomWidth], save30 = w[ps_OutputCustomHeight];
    bool ok;
    if (item == kItemDocumentPapers) {
      r->pr_Width = w[ps_CustomWidth];
      r->pr_Height = w[ps_CustomHeight];
      uint32_t maximum[2];
      if (AskWords(printer, db, kItemCustomMaximum, copy, maximum, 2) &&
          (w[ps_CustomWidth] > maximum[0] || w[ps_CustomHeight] > maximum[1])) {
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
      ok = false;
    }
    w[ps_OutputCustomWidth] = save29;
    w[ps_OutputCustomHeight] = save30;
    r->pr_Flags |= kPaperFromItem | kPaperCustom;
    return ok;
  }
  uint32_t size[2];
  if (!AskWords(printer, db, kItemPaperSize, copy, size, 2)) return false;
  r->pr_Width = size[0];
  r->pr_Height = size[1];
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
    r->pr_Left = static_cast<int32_t>(margins[1]);
    r->pr_Top = static_cast<int32_t>(margins[0]);
    r->pr_Right = static_cast<int32_t>(margins[1] + printable[0]);
    r->pr_Bottom = static_cast<int32_t>(margins[0] + printable[1]);
  }
  r->pr_Flags |= kPaperFromItem;
  if (entry[3] == 1) r->pr_Flags |= kPaperSpecial;
  return true;
}

// Built-in forms give the records of their size their names and form numbers; the walk runs
// from the last form to the first, so the lowest-numbered form wins.
void MatchBuiltInForms(PrinterContext* context, HANDLE printer, PaperRecord* records, uint32_t count) {
  uint32_t forms_count = 0;
  const FORM_INFO_1W* forms = GetPrinterFormsCached(context, printer, &forms_count);
  for (uint32_t k = forms_count; forms != nullptr && k-- > 0;) {
    if (k >= kMaxFormIndex || forms[k].Flags != FORM_BUILTIN || forms[k].pName == nullptr) continue;
    const uint32_t fw = static_cast<uint32_t>(forms[k].Size.cx / kFormUnitsPerHundredth);
    const uint32_t fh = static_cast<uint32_t>(forms[k].Size.cy / kFormUnitsPerHundredth);
    for (uint32_t i = 0; i < count; ++i) {
      PaperRecord& r = records[i];
      if ((r.pr_Flags & kPaperCustom) != 0 || r.pr_Width != fw || r.pr_Height != fh) continue;
      std::memset(r.pr_Name, 0, sizeof r.pr_Name);
      for (uint32_t c = 0; c + 1 < kPaperNameChars && forms[k].pName[c] != 0; ++c) r.pr_Name[c] = forms[k].pName[c];
      r.pr_PaperNumber = static_cast<uint16_t>(k + 1);
      r.pr_Flags = (r.pr_Flags & ~uint32_t{kPaperPrinterForm | kPaperUserForm}) | kPaperMatchedForm;
      break;
    }
  }
}

}  // namespace

uint32_t SelectPaperListItem(PrinterContext* context, CapabilityDatabase* db, uint32_t list,
                             const PrivateSettings* settings, bool* fixed_list) {
  if (fixed_list != nullptr) *fixed_list = false;
  if (list != kPaperListDocument && list != kPaperListOutput) return 0;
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
  const uint32_t item = SelectPaperListItem(context, db, list, settings, nullptr);
  if (item == 0) return nullptr;
  uint32_t n = 0, bytes = 0;
  auto* entries = static_cast<uint32_t*>(QueryCapabilityItem(item, printer, db, settings, &n, &bytes));
  if (entries == nullptr) return nullptr;
  const uint32_t entry_count = bytes / kCapabilityListEntryBytes;
  PaperRecord* records = nullptr;
  if (entry_count > 0) records = static_cast<PaperRecord*>(GlobalAlloc(GPTR, entry_count * sizeof(PaperRecord)));
  bool ok = records != nullptr;
  PrivateSettings copy = *settings;
  for (uint32_t i = 0; ok && i < entry_count; ++i) {
    ok = FillRecord(printer, db, item, entries + i * kCapabilityListEntryWords, &copy, &records[i]);
  }
  GlobalFree(entries);
  if (!ok) {
    if (records != nullptr) GlobalFree(records);
    return nullptr;
  }
  MatchBuiltInForms(context, printer, records, entry_count);
  *count = entry_count;
  return records;
}

int GetDefaultOutputPaperRecord(PrinterContext* context, CapabilityDatabase* db, const PrivateSettings* settings,
                                PaperRecord* out) {
  if (settings == nullptr || out == nullptr) return 0;
  PrivateSettings defaults;
  if (!GetDefaultSettings(context, db, &defaults, kPrivateSettingsWords)) return 0;
  const uint32_t wanted = defaults.ps_Words[ps_PaperSize];
  uint32_t count = 0;
  PaperRecord* records =
      GetPaperList(context, GetPrinterContextHandle(context), db, kPaperListOutput, settings, &count);
  if (records == nullptr) return 0;
  const PaperRecord* chosen = nullptr;
  for (uint32_t i = 0; i < count; ++i) {
    if (records[i].pr_PaperId == wanted) chosen = &records[i];
  }
  if (settings->ps_Words[ps_Borderless] == 1) {
    const PaperRecord* marked = nullptr;
    for (uint32_t i = 0; i < count; ++i) {
      if (records[i].pr_DefaultMark != 0) marked = &records[i];
    }
    if (marked != nullptr) chosen = marked;
  }
  if (chosen == nullptr && count > 0) chosen = &records[0];
  const int result = chosen != nullptr ? 1 : 0;
  if (chosen != nullptr) *out = *chosen;
  GlobalFree(records);
  return result;
}

const PaperRecord* FindPaperByNumber(const PaperRecord* records, uint32_t count, uint32_t number) {
  for (uint32_t i = 0; records != nullptr && i < count; ++i) {
    if (records[i].pr_PaperNumber == number) return &records[i];
  }
  return nullptr;
}

const PaperRecord* FindPaperById(const PaperRecord* records, uint32_t count, uint32_t id) {
  for (uint32_t i = 0; records != nullptr && i < count; ++i) {
    if (records[i].pr_PaperId == id) return &records[i];
  }
  return nullptr;
}
