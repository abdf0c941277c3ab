#include "driver/settings/output_paper.h"

#include <cstring>

#include "driver/settings/capability_queries.h"
#include "driver/settings/default_settings.h"
#include "driver/settings/public_fields.h"
#include "platform/win_base.h"

namespace {

constexpr uint32_t kItemCustomMaximum = 4101;
constexpr uint32_t kWordPlainPaper = 166;
constexpr uint32_t kWordSizeClass = 180;
constexpr uint32_t kLayoutPattern = 8;
constexpr float kPatternWidth = 4720.0f, kPatternHeight = 7800.0f;

PaperSize Printable(const PaperRecord& r) { return {r.pr_Right - r.pr_Left, r.pr_Bottom - r.pr_Top}; }

const PaperRecord* ByNumber(const PaperRecord* records, int32_t count, uint32_t number) {
  return records != nullptr && count > 0 ? FindPaperByNumber(records, static_cast<uint32_t>(count), number) : nullptr;
}

bool Holds(PaperSize have, PaperSize need) { return have.width >= need.width && have.height >= need.height; }

PaperRecord* List(PrinterContext* c, CapabilityDatabase* db, uint32_t list, const PrivateSettings* s, int32_t* count) {
  uint32_t n = 0;
  PaperRecord* r = GetPaperList(c, GetPrinterContextHandle(c), db, list, s, &n);
  *count = r != nullptr ? static_cast<int32_t>(n) : 0;
  return r;
}

// Step 7's choice: the record with the default's paper id, else the first.
const PaperRecord* DefaultRecord(const PaperRecord* out, int32_t out_count, uint32_t default_paper_id) {
  const PaperRecord* r = FindPaperById(out, static_cast<uint32_t>(out_count), default_paper_id);
  return r != nullptr ? r : &out[0];
}

// Step 8: the fit scale of the document's printable area on the chosen record, and the size
// class. Without a document record there is no document size to fit: the scale stays.
void ApplyOutputPaper(PrinterContext* context, const DevmodePrivate* pv, uint32_t* w, const PaperRecord* doc,
                      int32_t doc_count, const PaperRecord* chosen, const PaperRecord* out, int32_t out_count) {
  const PaperRecord* d = ByNumber(doc, doc_count, pv->pv_DocPaperId);
  if (d != nullptr) {
    const PaperSize ds = Printable(*d), os = Printable(*chosen);
    w[ps_ScalePercent] = FitPercent(ds.width, ds.height, os.width, os.height);
  }
  w[kWordSizeClass] = static_cast<uint32_t>(GetPaperSizeClass(context, pv, doc, doc_count, out, out_count));
}

}  // namespace

int32_t ClassifyFittedSize(PaperSize document, PaperSize output) {
  if (output.width <= 0 || output.height <= 0) return -1;
  const float rx = static_cast<float>(document.width) / static_cast<float>(output.width);
  const float ry = static_cast<float>(document.height) / static_cast<float>(output.height);
  const float r = rx > ry ? rx : ry;
  if (!(r > 0.0f)) return -1;
  const auto fw = static_cast<float>(static_cast<int32_t>(static_cast<float>(document.width) / r));
  const auto fh = static_cast<float>(static_cast<int32_t>(static_cast<float>(document.height) / r));
  if (fw * 0.11811024f >= 1394.0f && fh * 0.11072665f >= 2159.0f) return 0;
  if (fw * 0.16978346f >= 1394.0f && fh * 0.15916955f >= 2159.0f) return 1;
  return 2;
}

int32_t GetPaperSizeClass(PrinterContext* context, const DevmodePrivate* pv, const PaperRecord* doc, int32_t doc_count,
                          const PaperRecord* out, int32_t out_count) {
  PrivateSettings defaults{};
  const int32_t fallback = GetDefaultSettings(context, nullptr, &defaults, kPrivateSettingsWords)
                               ? static_cast<int32_t>(defaults.ps_Words[kWordSizeClass])
                               : 0;
  if (pv == nullptr) return fallback;
  const PaperRecord* d = ByNumber(doc, doc_count, pv->pv_DocPaperId);
  const PaperRecord* o = ByNumber(out, out_count, pv->pv_OutPaperId);
  if (d == nullptr || o == nullptr) return fallback;
  const PaperSize ds = Printable(*d);
  const PaperSize os = (o->pr_Flags & kPaperCustom) != 0 ? ds : Printable(*o);
  const int32_t cls = ClassifyFittedSize(ds, os);
  return cls == 0 ? 1 : cls;
}

void GetPatternPrintMinimumSize(HANDLE printer, CapabilityDatabase* db, const PrivateSettings* settings,
                                PaperSize document, PaperSize* out) {
  if (out == nullptr || settings == nullptr) return;
  const float rx = static_cast<float>(document.width) / kPatternWidth;
  const float ry = static_cast<float>(document.height) / kPatternHeight;
  PaperSize minimum{};
  if (ry >= rx && rx > 0.0f) {
    minimum = {static_cast<int32_t>(kPatternWidth), static_cast<int32_t>(static_cast<float>(document.height) / rx)};
  } else if (ry < rx && ry > 0.0f) {
    minimum = {static_cast<int32_t>(static_cast<float>(document.width) / ry), static_cast<int32_t>(kPatternHeight)};
  } else {
    return;
  }
  // No minimum beyond what the largest custom size can print.
  PrivateSettings copy = *settings;
  uint32_t count = 0, bytes = 0;
  auto* maximum = static_cast<uint32_t*>(QueryCapabilityItem(kItemCustomMaximum, printer, db, &copy, &count, &bytes));
  if (maximum != nullptr && bytes >= 2 * sizeof(uint32_t)) {
    copy.ps_Words[ps_OutputPaperSize] = kCustomPaperId;
    copy.ps_Words[ps_OutputCustomWidth] = maximum[0];
    copy.ps_Words[ps_OutputCustomHeight] = maximum[1];
    copy.ps_Words[ps_OutputCustom31] = 0;
    PaperRecord area{};
    if (QueryCustomPrintableArea(printer, db, &copy, &area)) {
      const PaperSize limit = Printable(area);
      if (minimum.width > limit.width) minimum.width = limit.width;
      if (minimum.height > limit.height) minimum.height = limit.height;
    }
  }
  if (maximum != nullptr) GlobalFree(maximum);
  *out = minimum;
}

int PaperFitsSize(const DevmodePrivate* pv, PaperSize size, const PaperRecord* doc, int32_t doc_count,
                  const PaperRecord* record) {
  if (pv == nullptr || record == nullptr) return 0;
  const uint32_t f = record->pr_Flags;
  if ((f & kPaperFromItem) != 0 && (f & kPaperCustom) != 0) {
    for (int32_t i = 0; doc != nullptr && i < doc_count; ++i) {
      const PaperRecord& d = doc[i];
      if (d.pr_PaperNumber == pv->pv_DocPaperId && (d.pr_Flags & kPaperCustom) != 0 &&
          (d.pr_Flags & kPaperSpecial) == 0 && Holds(Printable(d), size)) {
        return 1;
      }
    }
    return 0;
  }
  if ((f & kPaperFromItem) == 0 && ((f & kPaperMatchedForm) == 0 || record->pr_PaperNumber != pv->pv_DocPaperId)) {
    return 0;
  }
  return Holds(Printable(*record), size) ? 1 : 0;
}

PaperRecord* FilterPaperListForPatternPrint(PrinterContext* context, HANDLE, CapabilityDatabase* db,
                                            const DevmodePrivate* pv, const PrivateSettings* settings,
                                            PaperRecord* records, int32_t* count) {
  int32_t doc_count = 0;
  PaperRecord* doc = settings != nullptr ? List(context, db, kPaperListDocument, settings, &doc_count) : nullptr;
  PaperRecord* kept = nullptr;
  int32_t k = 0;
  if (doc != nullptr && pv != nullptr && count != nullptr && *count > 0 && records != nullptr) {
    const PaperRecord* d = ByNumber(doc, doc_count, pv->pv_DocPaperId);
    PaperSize minimum{};
    GetPatternPrintMinimumSize(GetPrinterContextHandle(context), db, settings, d != nullptr ? Printable(*d) : PaperSize{},
                               &minimum);
    kept = static_cast<PaperRecord*>(GlobalAlloc(GPTR, static_cast<size_t>(*count) * sizeof(PaperRecord)));
    for (int32_t i = 0; kept != nullptr && i < *count; ++i) {
      if (PaperFitsSize(pv, minimum, doc, doc_count, &records[i])) kept[k++] = records[i];
    }
  }
  if (records != nullptr) GlobalFree(records);
  if (doc != nullptr) GlobalFree(doc);
  if (count != nullptr) *count = k;
  if (kept != nullptr && k == 0) {
    GlobalFree(kept);
    kept = nullptr;
  }
  return kept;
}

int ResolvePatternOutputPaper(PrinterContext* context, CapabilityDatabase* db, DevmodePrivate* pv, PrivateSettings* s,
                              uint32_t default_paper_id) {
  if (!IsPrinterContextValid(context) || pv == nullptr || s == nullptr) return 0;
  uint32_t* w = s->ps_Words;
  int32_t doc_count = 0, out_count = 0;
  PaperRecord* out = List(context, db, kPaperListOutput, s, &out_count);
  if (out != nullptr) {
    out = FilterPaperListForPatternPrint(context, GetPrinterContextHandle(context), db, pv, s, out, &out_count);
  }
  if (out == nullptr) return 0;
  const uint32_t value = w[ps_OutputPaperSize];
  for (int32_t i = 0; i < out_count; ++i) {
    const bool custom = value == kCustomPaperId;
    if (out[i].pr_PaperId == value && (!custom || out[i].pr_PaperNumber == pv->pv_OutPaperId)) {
      if (!custom) pv->pv_OutPaperId = out[i].pr_PaperNumber;
      GlobalFree(out);
      return 1;
    }
  }
  // Not offered: the default's paper when it fits, else the first that does, with its fit.
  const PaperRecord* r = DefaultRecord(out, out_count, default_paper_id);
  w[ps_OutputPaperSize] = r->pr_PaperId;
  pv->pv_OutPaperId = r->pr_PaperNumber;
  PaperRecord* doc = List(context, db, kPaperListDocument, s, &doc_count);
  ApplyOutputPaper(context, pv, w, doc, doc_count, r, out, out_count);
  if (doc != nullptr) GlobalFree(doc);
  GlobalFree(out);
  return 1;
}

int ResolveOutputPaper(PrinterContext* context, DevmodePrivate* pv) {
  if (!IsPrinterContextValid(context) || pv == nullptr) return 1;
  HANDLE printer = GetPrinterContextHandle(context);
  CapabilityDatabase* db = OpenCapabilityDatabase(printer);
  if (db == nullptr) return 1;
  PrivateSettings* s = &pv->pv_Settings;
  uint32_t* w = s->ps_Words;
  int32_t doc_count = 0, out_count = 0;
  PaperRecord* doc = List(context, db, kPaperListDocument, s, &doc_count);
  PaperRecord* out = List(context, db, kPaperListOutput, s, &out_count);
  if (w[ps_LayoutKind] == kLayoutPattern && out != nullptr) {
    out = FilterPaperListForPatternPrint(context, printer, db, pv, s, out, &out_count);
  }
  const PaperRecord* chosen = nullptr;
  PaperRecord custom{};
  bool apply = false;
  const bool out_listed = ByNumber(out, out_count, pv->pv_OutPaperId) != nullptr;
  const PaperRecord* d = ByNumber(doc, doc_count, pv->pv_DocPaperId);
  bool to_default = false;
  if (w[ps_LayoutKind] != 0 && out_listed) {
    // The layout keeps an output paper the list offers.
  } else if (d == nullptr) {
    to_default = true;
  } else if ((d->pr_Flags & kPaperSpecial) == 0) {
    const bool changed = w[ps_OutputPaperSize] != d->pr_PaperId || pv->pv_OutPaperId != d->pr_PaperNumber;
    if (changed) {
      w[ps_OutputPaperSize] = d->pr_PaperId;
      pv->pv_OutPaperId = d->pr_PaperNumber;
    }
    chosen = d;
    if ((d->pr_Flags & kPaperCustom) != 0 &&
        (w[ps_OutputCustomWidth] != w[ps_CustomWidth] || w[ps_OutputCustomHeight] != w[ps_CustomHeight])) {
      w[ps_OutputCustomWidth] = w[ps_CustomWidth];
      w[ps_OutputCustomHeight] = w[ps_CustomHeight];
      w[ps_OutputCustom31] = w[ps_CustomPaper27];
      custom = *d;
      QueryCustomPrintableArea(printer, db, s, &custom);
      chosen = &custom;
      apply = true;
    } else {
      apply = changed;
    }
  } else if (!(w[ps_LayoutKind] == 0 && w[kWordPlainPaper] == 1 && out_listed)) {
    to_default = true;
  }
  if (to_default && out != nullptr && out_count > 0) {
    PrivateSettings defaults{};
    const bool have = GetDefaultSettings(context, db, &defaults, kPrivateSettingsWords) != 0;
    const PaperRecord* r = DefaultRecord(out, out_count, have ? defaults.ps_Words[ps_OutputPaperSize] : 0);
    if (w[ps_OutputPaperSize] != r->pr_PaperId || pv->pv_OutPaperId != r->pr_PaperNumber) {
      w[ps_OutputPaperSize] = r->pr_PaperId;
      pv->pv_OutPaperId = r->pr_PaperNumber;
      chosen = r;
      apply = true;
    }
  }
  if (apply && chosen != nullptr) ApplyOutputPaper(context, pv, w, doc, doc_count, chosen, out, out_count);
  if (doc != nullptr) GlobalFree(doc);
  if (out != nullptr) GlobalFree(out);
  CloseCapabilityDatabase(db);
  return 1;
}
