/*
 * Translates between an application's public DEVMODEW fields and the driver's private settings
 * words, in both directions. MapPublicFieldsToSettings folds the fields marked in dmFields into
 * the settings; DeriveDevmodeFromSettings goes the other way, rewriting the public fields and
 * filling the private record with paper, margin, quality and placement values. Both open the
 * capability database, lend it to the helpers and close it before returning. Most helpers look the
 * wanted value up in a printer answer, and many fall back on a default entry. Their order matters,
 * because later steps read what earlier ones wrote: media before quality, both papers before
 * scaling, margins before n-up.
 */
#include "driver/settings/public_fields.h"

#include <algorithm>
#include <cstring>

#include "driver/settings/capability_queries.h"
#include "driver/settings/devmode_store.h"
#include "driver/settings/page_placement.h"
#include "driver/settings/paper_list.h"
#include "driver/settings/settings_resolution.h"
#include "platform/win_base.h"

namespace {

// These three bits are tested in the record's pv_ExternalFlags, the next three in the settings
// word ps_ExternalFlags. The two sets are not interchangeable.
constexpr uint16_t kExternalSettingsBit = 0x2;
constexpr uint16_t kExternalBindingBit = 0x4;
constexpr uint16_t kExternalGrayBit = 0x10;
constexpr uint32_t kBindingLongBit = 0x10000;
constexpr uint32_t kBindingFourSidesBit = 0x20000;
constexpr uint32_t kPaperSourceBit = 0x80000;
constexpr uint32_t kFlagDefault = 1;
// The table entry for this amount is the reference for the borderless deltas, and the amount is
// also the divisor when a lone entry is scaled down to a smaller amount.
constexpr uint32_t kBorderlessBaseAmount = 3;
constexpr uint32_t kMaxBorderlessAmount = 3;
constexpr int32_t kNupGap = 50;
constexpr uint32_t kNupResolution = 2540;
constexpr uint32_t kBookletLayout = 4;
constexpr uint32_t kNupLayout = 2;
constexpr uint32_t kScaledLayout = 1;
constexpr uint32_t kMinPercent = 20, kMaxPercent = 400;
constexpr uint32_t kFitRatioUnity = 10000;
// The DMRES codes are negative, from -4 (high) to -1 (draft). Positive values of dmPrintQuality
// are resolutions in dots per inch and fall outside this range.
constexpr SHORT kDmResFirst = DMRES_HIGH, kDmResLast = DMRES_DRAFT;
constexpr uint32_t kItemMedia = 4110, kItemMediaFilter = 4200, kItemSources = 4114, kItemQualities = 4118;
constexpr uint32_t kItemQualityLevels = 4116, kItemResolution = 4104, kItem4103 = 4103;
constexpr uint32_t kItemBorderless = 4211, kItemTurnRule = 4199;

// An item's answer as words, freed with the record.
struct Words {
  uint32_t* w = nullptr;
  uint32_t n = 0;  // words
  // The object owns the block, so pointers taken from Entry or FindEntry end with it, and a copy
  // of the object would free the block twice.
  ~Words() {
    if (w != nullptr) GlobalFree(w);
  }
  // Call once per object, since a second answer would overwrite the pointer to the first. The
  // length comes from the byte size rounded down to whole words; the element count is not used.
  bool Ask(HANDLE p, CapabilityDatabase* db, uint32_t item, const PrivateSettings* s) {
    uint32_t count = 0, bytes = 0;
    w = static_cast<uint32_t*>(QueryCapabilityItem(item, p, db, s, &count, &bytes));
    n = bytes / sizeof(uint32_t);
    return w != nullptr;
  }
  uint32_t Entries(uint32_t words_each) const { return n / words_each; }
  const uint32_t* Entry(uint32_t i, uint32_t words_each) const { return w + i * words_each; }
};

// Owns a filtered list in the same way as Words, but count is in entries, not words.
struct Lists {
  uint32_t* list = nullptr;
  uint32_t count = 0;
  ~Lists() {
    if (list != nullptr) GlobalFree(list);
  }
};

// Media list: item 4110 filtered by 4200.
bool AskMedia(HANDLE p, CapabilityDatabase* db, const PrivateSettings* s, Lists* out) {
  out->list = static_cast<uint32_t*>(QueryCapabilityIntersection(kItemMedia, kItemMediaFilter, p, db, s, &out->count));
  // An unknown count becomes zero, so the searches find nothing instead of walking a list of
  // unknown length. The call still succeeds as long as there is a list.
  if (out->count == kElementCountUnknown) out->count = 0;
  return out->list != nullptr;
}

// Compares the first word of each entry and returns a pointer into the list. A null list gives
// null, so callers may pass the result of a query that failed.
const uint32_t* FindEntry(const uint32_t* list, uint32_t count, uint32_t value) {
  for (uint32_t i = 0; list != nullptr && i < count; ++i) {
    if (list[i * kCapabilityListEntryWords] == value) return list + i * kCapabilityListEntryWords;
  }
  return nullptr;
}
// Tests word 4 for equality, so an entry with another non-zero flag does not match. The first
// match wins.
const uint32_t* FindFlagged(const uint32_t* list, uint32_t count, uint32_t flag) {
  for (uint32_t i = 0; list != nullptr && i < count; ++i) {
    if (list[i * kCapabilityListEntryWords + 4] == flag) return list + i * kCapabilityListEntryWords;
  }
  return nullptr;
}

uint32_t DocList(PrinterContext* c, CapabilityDatabase* db, const PrivateSettings* s) {
  return HasSeparateDocumentPaper(c, db, s) ? kPaperListDocument : kPaperListOutput;
}

// Owns a paper list. Records found in it point into the block, so the Papers object must outlive
// their use.
struct Papers {
  PaperRecord* r = nullptr;
  uint32_t count = 0;
  ~Papers() {
    if (r != nullptr) GlobalFree(r);
  }
  // An empty list counts as failure, so callers go on only with at least one record.
  bool Get(PrinterContext* c, CapabilityDatabase* db, uint32_t list, const PrivateSettings* s) {
    r = GetPaperList(c, GetPrinterContextHandle(c), db, list, s, &count);
    return r != nullptr && count > 0;
  }
};

// With the external settings bit, gray comes from the gray bit together with pv_ForceGray, or from
// a public monochrome request, and a public color request does not undo mode 1. Without it, a
// public color request turns mode 1 back to 0. pv_ColorRequest follows each change: 1 for gray, 2
// for color.
void MapColorToSettings(DriverDevmode* dm, PrivateSettings* s) {
  DevmodePrivate& p = dm->dm_Private;
  const DEVMODEW& pub = dm->dm_Public;
  uint32_t* w = s->ps_Words;
  const bool color_one = (pub.dmFields & DM_COLOR) != 0 && pub.dmColor == DMCOLOR_MONOCHROME;
  bool gray;
  if ((p.pv_ExternalFlags & kExternalSettingsBit) != 0) {
    gray = ((p.pv_ExternalFlags & kExternalGrayBit) != 0 && (p.pv_ForceGray & 1) != 0) || color_one;
  } else {
    gray = color_one;
    if ((pub.dmFields & DM_COLOR) != 0 && pub.dmColor == DMCOLOR_COLOR && w[ps_ColorMode] == 1) {
      w[ps_ColorMode] = 0;
      p.pv_ColorRequest = 2;
    }
  }
  // Only mode 0 is turned to gray; any other mode stays as the user interface left it.
  if (gray && w[ps_ColorMode] == 0) {
    w[ps_ColorMode] = 1;
    p.pv_ColorRequest = 1;
  }
}

// A media type the printer does not list is ignored and still counts as success; only a missing
// list fails. The changed flag makes MapPrintQualityToSettings start again from the default
// quality, because the quality list depends on the settings and so on the media.
bool MapMediaTypeToSettings(PrinterContext* c, CapabilityDatabase* db, DriverDevmode* dm, PrivateSettings* s,
                            bool* changed) {
  *changed = false;
  if ((dm->dm_Public.dmFields & DM_MEDIATYPE) == 0) return true;
  if (dm->dm_Public.dmMediaType == s->ps_Words[ps_MediaType]) return true;
  Lists media;
  if (!AskMedia(GetPrinterContextHandle(c), db, s, &media)) return false;
  if (FindEntry(media.list, media.count, dm->dm_Public.dmMediaType) != nullptr) {
    s->ps_Words[ps_MediaType] = dm->dm_Public.dmMediaType;
    *changed = true;
  }
  return true;
}

// With both external bits set, the source comes from item 4257, or from item 67 asked without
// settings. If neither answers, the public field is used as in the ordinary case.
bool MapPaperSourceToSettings(PrinterContext* c, CapabilityDatabase* db, DriverDevmode* dm, PrivateSettings* s) {
  HANDLE p = GetPrinterContextHandle(c);
  uint32_t* w = s->ps_Words;
  if ((dm->dm_Private.pv_ExternalFlags & kExternalSettingsBit) != 0 && (w[ps_ExternalFlags] & kPaperSourceBit) != 0) {
    bool answered = false;
    uint32_t v = QueryFirstWord(p, db, 4257, s, &answered);
    if (!answered) v = QueryFirstWord(p, db, 67, nullptr, &answered);
    if (answered) {
      w[ps_PaperSource] = v;
      return true;
    }
  }
  const DEVMODEW& pub = dm->dm_Public;
  // The public field has 16 bits, so only the low halves are compared. A raw source of 1 shields
  // the stored source from the public field.
  if ((pub.dmFields & DM_DEFAULTSOURCE) == 0 || w[ps_RawPaperSource] == 1 ||
      static_cast<uint16_t>(pub.dmDefaultSource) == static_cast<uint16_t>(w[ps_PaperSource])) {
    return true;
  }
  Words sources;
  if (!sources.Ask(p, db, kItemSources, s)) return false;
  // Sign extension makes a negative source number match list entries held as 32-bit words. An
  // unlisted number leaves the old source and is no error.
  const auto wanted = static_cast<uint32_t>(static_cast<int32_t>(pub.dmDefaultSource));
  if (FindEntry(sources.w, sources.Entries(kCapabilityListEntryWords), wanted) != nullptr) w[ps_PaperSource] = wanted;
  return true;
}

// Turns a DMRES code into a quality entry. In these entries word 0 is the quality, word 1 its
// level, word 2 the DMRES code and word 4 the default flag. The search goes from the current
// quality, to an entry with the same code, to neighboring codes, and last to the default entry.
bool MapPrintQualityToSettings(PrinterContext* c, CapabilityDatabase* db, DriverDevmode* dm, PrivateSettings* s,
                               bool media_changed) {
  HANDLE p = GetPrinterContextHandle(c);
  DevmodePrivate& pv = dm->dm_Private;
  uint32_t* w = s->ps_Words;
  Words q;
  const bool answered = q.Ask(p, db, kItemQualities, s);
  const uint32_t n = q.Entries(kCapabilityListEntryWords);
  auto entry = [&](uint32_t i) { return q.Entry(i, kCapabilityListEntryWords); };
  const uint32_t* def = answered ? FindFlagged(q.w, n, kFlagDefault) : nullptr;
  // After a media change the old quality may not exist for the new media, so the default replaces
  // it and the public quality is not looked at. A level of zero stays zero.
  if (media_changed) {
    if (def == nullptr) return false;
    w[ps_PrintQuality] = def[0];
    pv.pv_QualityValue = def[0];
    if (pv.pv_QualityLevel != 0) pv.pv_QualityLevel = def[1];
    return true;
  }
  const DEVMODEW& pub = dm->dm_Public;
  if ((pub.dmFields & DM_PRINTQUALITY) == 0 || pub.dmPrintQuality < kDmResFirst || pub.dmPrintQuality > kDmResLast) {
    return true;
  }
  const auto code = static_cast<uint32_t>(static_cast<int32_t>(pub.dmPrintQuality));
  const bool strict = IsRootItem302Set(p);
  bool matched = false;
  for (uint32_t i = 0; i < n && !matched; ++i) {
    // The current quality already has the requested code, so it is kept even if another entry with
    // that code comes earlier in the list.
    if (entry(i)[0] == w[ps_PrintQuality] && entry(i)[2] == code) {
      matched = true;
      if (pv.pv_QualityLevel == 0) pv.pv_QualityValue = entry(i)[0];
    }
  }
  // Accepts an entry. Strict mode copies its level whatever the old one was; otherwise a zero
  // level stays zero and the value is stored instead.
  auto take = [&](const uint32_t* e) {
    w[ps_PrintQuality] = e[0];
    if (strict) {
      pv.pv_QualityLevel = e[1];
      if (e[1] == 0) pv.pv_QualityValue = e[0];
    } else if (pv.pv_QualityLevel == 0) {
      pv.pv_QualityValue = e[0];
    } else {
      pv.pv_QualityLevel = e[1];
    }
    matched = true;
  };
  for (uint32_t i = 0; i < n && !matched; ++i) {
    if (entry(i)[2] == code && entry(i)[1] != 0) take(entry(i));
  }
  const int32_t q0 = pub.dmPrintQuality;
  // The first pass walks toward high quality, the second toward draft. For -3 the order is -3, -4,
  // then -3, -2, -1; the start itself was already tried by the loop above, so the nearest better
  // code wins over a worse one.
  for (int pass = 0; pass < 2 && !matched; ++pass) {
    const int32_t step = pass == 0 ? -1 : 1;
    for (int32_t k = q0; !matched && k >= kDmResFirst && k <= kDmResLast; k += step) {
      for (uint32_t i = 0; i < n; ++i) {
        if (static_cast<int32_t>(entry(i)[2]) == k && entry(i)[1] != 0) {
          // Without strict mode the first entry of a code is kept. In strict mode the scan goes
          // on, so the last entry with that code wins.
          if (matched && !strict) break;
          take(entry(i));
        }
      }
    }
  }
  // A matched entry with level zero is complete without a default. With a non-zero level the value
  // must be the default's, and with no match the default supplies everything, so a list without a
  // default entry fails here.
  if (pv.pv_QualityLevel != 0 || !matched) {
    if (def == nullptr) return false;
    if (matched) {
      if (pv.pv_QualityLevel != 0) pv.pv_QualityValue = def[0];
    } else {
      w[ps_PrintQuality] = def[0];
      pv.pv_QualityValue = def[0];
      if (strict || pv.pv_QualityLevel != 0) pv.pv_QualityLevel = def[1];
    }
  }
  return true;
}

// Chooses the document paper from the public size, custom dimensions or form name, in that order
// of preference between number and name. Without a separate document paper the output paper is set
// to the same one. If none of these fields is marked, the paper stays as it is.
bool MapPaperToSettings(PrinterContext* c, CapabilityDatabase* db, DriverDevmode* dm, PrivateSettings* s) {
  HANDLE p = GetPrinterContextHandle(c);
  DevmodePrivate& pv = dm->dm_Private;
  const DEVMODEW& pub = dm->dm_Public;
  uint32_t* w = s->ps_Words;
  const bool separate = HasSeparateDocumentPaper(c, db, s) != 0;
  uint32_t max[2], min[2];
  {
    Words mx, mn;
    // The limits are read before anything is written, so a printer that does not answer leaves the
    // paper unchanged. Word 0 limits the width and word 1 the height.
    if (!mx.Ask(p, db, separate ? 4132 : 4101, s) || mx.n < 2 || !mn.Ask(p, db, 4102, s) || mn.n < 2) return false;
    max[0] = mx.w[0], max[1] = mx.w[1], min[0] = mn.w[0], min[1] = mn.w[1];
  }
  const uint16_t old_doc = pv.pv_DocPaperId;
  const DWORD f = pub.dmFields;
  // The public fields are in tenths of a millimeter and the settings in hundredths: 2100 becomes
  // 21000. A custom size needs all three field bits and two non-zero dimensions.
  const int64_t cw = 10 * int64_t{pub.dmPaperWidth}, ch = 10 * int64_t{pub.dmPaperLength};
  const bool custom = (f & DM_PAPERSIZE) && (f & DM_PAPERLENGTH) && (f & DM_PAPERWIDTH) &&
                      (pub.dmPaperSize == 0 || pub.dmPaperSize == static_cast<SHORT>(kCustomPaperId)) && cw != 0 &&
                      ch != 0;
  if (custom) {
    // Works in 64 bits, so a negative dimension is raised to the minimum instead of wrapping to a
    // huge unsigned value.
    const auto clampv = [](int64_t v, uint32_t lo, uint32_t hi) {
      return static_cast<uint32_t>(std::min<int64_t>(std::max<int64_t>(v, lo), hi));
    };
    w[ps_PaperSize] = kCustomPaperId;
    w[ps_CustomWidth] = clampv(cw, min[0], max[0]);
    w[ps_CustomHeight] = clampv(ch, min[1], max[1]);
    pv.pv_DocPaperId = kCustomPaperId;
    if (!separate) {
      w[ps_OutputCustomWidth] = w[ps_CustomWidth];
      w[ps_OutputCustomHeight] = w[ps_CustomHeight];
      w[ps_OutputPaperSize] = kCustomPaperId;
      pv.pv_OutPaperId = kCustomPaperId;
    }
  } else if ((f & DM_PAPERSIZE) || (f & DM_FORMNAME)) {
    Papers papers;
    if (!papers.Get(c, db, separate ? kPaperListDocument : kPaperListOutput, s)) return false;
    const PaperRecord* r = nullptr;
    if (f & DM_PAPERSIZE) {
      r = FindPaperByNumber(papers.r, papers.count, static_cast<uint16_t>(pub.dmPaperSize));
      if (r == nullptr) {
        // The application's number is only trusted as a form index within the form list.
        uint32_t forms_count = 0;
        const FORM_INFO_1W* forms = GetPrinterFormsCached(c, p, &forms_count);
        // The number is a one-based index here, so 1 means forms[0]. The bounds test must come
        // before the array access.
        if (forms != nullptr && pub.dmPaperSize >= 1 && static_cast<uint32_t>(pub.dmPaperSize) <= forms_count) {
          const FORM_INFO_1W& form = forms[pub.dmPaperSize - 1];
          if (form.Flags == FORM_PRINTER) {
            for (uint32_t i = 0; i < papers.count && r == nullptr; ++i) {
              const PaperRecord& cand = papers.r[i];
              // Form sizes are in thousandths of a millimeter and paper records in hundredths, so
              // 210000 / 10 matches a width of 21000. Both flags must be set for a record to
              // qualify.
              if ((cand.pr_Flags & (kPaperFromItem | kPaperMatchedForm)) == (kPaperFromItem | kPaperMatchedForm) &&
                  cand.pr_Width == static_cast<uint32_t>(form.Size.cx / 10) &&
                  cand.pr_Height == static_cast<uint32_t>(form.Size.cy / 10)) {
                r = &cand;
              }
            }
          }
        }
      }
    } else {
      // The name must agree in length and in every character, including case. An empty form name
      // matches nothing and leads to the default paper.
      const size_t len = DevmodeNameLength(pub.dmFormName);
      for (uint32_t i = 0; i < papers.count && r == nullptr; ++i) {
        const size_t rl = DevmodeTextLength(papers.r[i].pr_Name, kPaperNameChars);
        if (len > 0 && rl == len && std::memcmp(papers.r[i].pr_Name, pub.dmFormName, len * sizeof(WCHAR)) == 0) {
          r = &papers.r[i];
        }
      }
    }
    // Declared outside the branch because r may point to it until the end of the block. An unknown
    // paper is replaced by the default and is not an error.
    PaperRecord def{};
    if (r == nullptr) {
      if (!GetDefaultOutputPaperRecord(c, db, s, &def)) return false;
      r = &def;
    }
    // A record carries two identifiers: pr_PaperId goes into the settings words, while
    // pr_PaperNumber is the one used in the private record and in dmPaperSize. Do not mix them.
    w[ps_PaperSize] = r->pr_PaperId;
    pv.pv_DocPaperId = r->pr_PaperNumber;
    if (!separate) {
      w[ps_OutputPaperSize] = r->pr_PaperId;
      pv.pv_OutPaperId = r->pr_PaperNumber;
    }
  }
  // The scale depends on both papers, so it is computed again only when the document paper changed
  // and can differ from the output paper.
  if (pv.pv_DocPaperId != old_doc && separate) w[ps_ScalePercent] = ComputePaperScalePercent(c, db, &pv);
  return true;
}

// Sides 0 and 2 belong to DMDUP_HORIZONTAL, sides 1 and 3 to DMDUP_VERTICAL. When both external
// bits are set, the side is built from the settings' flags and the public duplex field is ignored;
// the requested duplex state is not touched.
void MapDuplexToSettings(PrinterContext* c, CapabilityDatabase* db, DriverDevmode* dm, PrivateSettings* s) {
  uint32_t* w = s->ps_Words;
  const uint16_t ext = dm->dm_Private.pv_ExternalFlags;
  if ((ext & kExternalSettingsBit) && (ext & kExternalBindingBit)) {
    const bool long_bit = (w[ps_ExternalFlags] & kBindingLongBit) != 0;
    uint32_t side;
    if (IsRoot70ForSettings(GetPrinterContextHandle(c), db, s) && (w[ps_ExternalFlags] & kBindingFourSidesBit)) {
      side = long_bit ? 3 : 2;
    } else {
      side = long_bit ? 1 : 0;
    }
    w[ps_BindingSide] = w[ps_BindingSideRequested] = side;
    return;
  }
  const DEVMODEW& pub = dm->dm_Public;
  if ((pub.dmFields & DM_DUPLEX) == 0 || !IsDuplexAvailable(c, db, s)) return;
  uint32_t& side = w[ps_BindingSideRequested];
  if (pub.dmDuplex == DMDUP_SIMPLEX) {
    w[ps_DuplexRequested] = 0;
  } else if (pub.dmDuplex == DMDUP_VERTICAL) {
    w[ps_DuplexRequested] = 1;
    // A side that already suits the requested binding is kept, so 3 stays 3, while 0 and 2 become
    // 1.
    if (side != 1 && side != 3) side = 1;
  } else if (pub.dmDuplex == DMDUP_HORIZONTAL) {
    w[ps_DuplexRequested] = 1;
    if (side != 0 && side != 2) side = 0;
  }
}

// Public paper and the document's geometry from its record.
bool SetPublicPaper(PrinterContext* c, CapabilityDatabase* db, DriverDevmode* dm, PrivateSettings* s) {
  DevmodePrivate& pv = dm->dm_Private;
  DEVMODEW& pub = dm->dm_Public;
  if (pub.dmFields & DM_PAPERSIZE) pub.dmPaperSize = static_cast<SHORT>(pv.pv_DocPaperId);
  PrivateSettings list_settings = *s;
  // The list is asked with the duplex method cleared, so the geometry stored here is that of the
  // paper without it. SetFitRatio later asks with the real settings and relates the two areas.
  if (IsAutoDuplexWithWord114(s)) list_settings.ps_Words[ps_DuplexMethod] = 0;
  Papers papers;
  if (!papers.Get(c, db, DocList(c, db, s), &list_settings)) return false;
  const PaperRecord* r = FindPaperByNumber(papers.r, papers.count, pv.pv_DocPaperId);
  PaperRecord def{};
  if (r == nullptr) {
    if (!GetDefaultOutputPaperRecord(c, db, s, &def)) return false;
    r = &def;
    // The fallback paper is written to both the record and the settings, so later lookups by
    // number find the same paper.
    pv.pv_DocPaperId = def.pr_PaperNumber;
    s->ps_Words[ps_PaperSize] = def.pr_PaperId;
  }
  // An inverted area is refused here because the differences below are stored as unsigned values
  // and would wrap.
  if (r->pr_Right < r->pr_Left || r->pr_Bottom < r->pr_Top) return false;
  // Converts hundredths of a millimeter to tenths, rounding to nearest: 21590 gives 2159 and 27945
  // gives 2795.
  pub.dmPaperWidth = static_cast<SHORT>((r->pr_Width + 5) / 10);
  pub.dmPaperLength = static_cast<SHORT>((r->pr_Height + 5) / 10);
  pv.pv_PaperWidth = r->pr_Width;
  pv.pv_PaperHeight = r->pr_Height;
  pv.pv_MarginTop = static_cast<uint32_t>(r->pr_Top);
  pv.pv_MarginLeft = static_cast<uint32_t>(r->pr_Left);
  pv.pv_PrintableWidth = static_cast<uint32_t>(r->pr_Right - r->pr_Left);
  pv.pv_PrintableHeight = static_cast<uint32_t>(r->pr_Bottom - r->pr_Top);
  pv.pv_DocPaperFlags = r->pr_Flags;
  // Old paper bits are cleared first so that the marked fields describe one paper in one way: by
  // dimensions for the custom size, by number and form name for a listed one.
  pub.dmFields &= ~(DM_PAPERSIZE | DM_PAPERLENGTH | DM_PAPERWIDTH | DM_FORMNAME);
  if (pv.pv_DocPaperId == kCustomPaperId) {
    pub.dmFields |= DM_PAPERSIZE | DM_PAPERLENGTH | DM_PAPERWIDTH;
    std::memset(pub.dmFormName, 0, sizeof pub.dmFormName);
  } else {
    pub.dmFields |= DM_PAPERSIZE | DM_FORMNAME;
    CopyDevmodeText(pub.dmFormName, CCHFORMNAME, r->pr_Name, kPaperNameChars);
    // Clears the rest of the name field, so no characters of a longer earlier name remain behind
    // the new one.
    std::memset(pub.dmFormName + DevmodeNameLength(pub.dmFormName), 0,
                (CCHFORMNAME - DevmodeNameLength(pub.dmFormName)) * sizeof(WCHAR));
  }
  return true;
}

// A raw source is copied without a lookup. Otherwise an unlisted source falls back to the default
// entry in the public field only; the settings word keeps its value.
bool SetPublicPaperSource(PrinterContext* c, CapabilityDatabase* db, DriverDevmode* dm, const PrivateSettings* s) {
  DEVMODEW& pub = dm->dm_Public;
  if ((pub.dmFields & DM_DEFAULTSOURCE) == 0) return true;
  if (s->ps_Words[ps_RawPaperSource] == 1) {
    pub.dmDefaultSource = static_cast<SHORT>(s->ps_Words[ps_PaperSource]);
    return true;
  }
  Words src;
  if (!src.Ask(GetPrinterContextHandle(c), db, kItemSources, s)) return false;
  const uint32_t n = src.Entries(kCapabilityListEntryWords);
  const uint32_t* e = FindEntry(src.w, n, s->ps_Words[ps_PaperSource]);
  if (e == nullptr) e = FindFlagged(src.w, n, kFlagDefault);
  if (e == nullptr) return false;
  pub.dmDefaultSource = static_cast<SHORT>(e[0]);
  return true;
}

bool SetPublicMediaType(PrinterContext* c, CapabilityDatabase* db, DriverDevmode* dm, const PrivateSettings* s) {
  DEVMODEW& pub = dm->dm_Public;
  if ((pub.dmFields & DM_MEDIATYPE) == 0) return true;
  Lists media;
  // The result can be ignored because both searches accept a null list; the function then fails at
  // the last null test.
  AskMedia(GetPrinterContextHandle(c), db, s, &media);
  const uint32_t* e = FindEntry(media.list, media.count, s->ps_Words[ps_MediaType]);
  if (e == nullptr) e = FindFlagged(media.list, media.count, kFlagDefault);
  if (e == nullptr) return false;
  pub.dmMediaType = e[0];
  return true;
}

// Writes the DMRES code of the current quality and brings the record's level or value into step
// with it. A non-zero level means the level is refreshed, a zero level means the value is.
bool SetPublicPrintQuality(PrinterContext* c, CapabilityDatabase* db, DriverDevmode* dm, const PrivateSettings* s) {
  DEVMODEW& pub = dm->dm_Public;
  DevmodePrivate& pv = dm->dm_Private;
  if ((pub.dmFields & DM_PRINTQUALITY) == 0) return true;
  Words q;
  q.Ask(GetPrinterContextHandle(c), db, kItemQualities, s);
  const uint32_t n = q.Entries(kCapabilityListEntryWords);
  const uint32_t* e = FindEntry(q.w, n, s->ps_Words[ps_PrintQuality]);
  if (e != nullptr) {
    pub.dmPrintQuality = static_cast<SHORT>(e[2]);
    // A record still marked as not chosen takes level, value and preset together, after which the
    // other two branches apply on later calls.
    if (pv.pv_QualityLevel == kQualityNotChosen) {
      pv.pv_QualityLevel = e[1];
      pv.pv_QualityValue = e[0];
      pv.pv_QualityPreset = s->ps_Words[ps_QualityLevel];
    } else if (pv.pv_QualityLevel != 0) {
      pv.pv_QualityLevel = e[1];
    } else {
      pv.pv_QualityValue = e[0];
    }
    return true;
  }
  e = FindFlagged(q.w, n, kFlagDefault);
  if (e == nullptr) return false;
  pub.dmPrintQuality = static_cast<SHORT>(e[2]);
  if (pv.pv_QualityLevel != 0) pv.pv_QualityLevel = e[1];
  pv.pv_QualityValue = e[0];
  return true;
}

// Does for the output paper what SetPublicPaper does for the document paper, and also derives the
// right and bottom margins. It can replace pv_OutPaperId, so it must run before the paper scale is
// computed.
bool SetOutputPaper(PrinterContext* c, CapabilityDatabase* db, DriverDevmode* dm, PrivateSettings* s) {
  DevmodePrivate& pv = dm->dm_Private;
  Papers papers;
  if (!papers.Get(c, db, kPaperListOutput, s)) return false;
  const PaperRecord* r = FindPaperByNumber(papers.r, papers.count, pv.pv_OutPaperId);
  PaperRecord def{};
  if (r == nullptr) {
    if (!GetDefaultOutputPaperRecord(c, db, s, &def)) return false;
    r = &def;
    pv.pv_OutPaperId = def.pr_PaperNumber;
    s->ps_Words[ps_OutputPaperSize] = def.pr_PaperId;
  }
  if (r->pr_Right < r->pr_Left || r->pr_Bottom < r->pr_Top) return false;
  pv.pv_OutPaperWidth = r->pr_Width;
  pv.pv_OutPaperHeight = r->pr_Height;
  pv.pv_OutMarginTop = r->pr_Top;
  pv.pv_OutMarginLeft = r->pr_Left;
  pv.pv_OutPrintableWidth = static_cast<uint32_t>(r->pr_Right - r->pr_Left);
  pv.pv_OutPrintableHeight = static_cast<uint32_t>(r->pr_Bottom - r->pr_Top);
  // What remains of the width after the printable part and the left margin. With width 21000, left
  // 340 and right 20660, the printable width is 20320 and the right margin 340.
  pv.pv_OutMarginRight = static_cast<int32_t>(r->pr_Width - pv.pv_OutPrintableWidth - static_cast<uint32_t>(r->pr_Left));
  pv.pv_OutMarginBottom = static_cast<int32_t>(r->pr_Height - pv.pv_OutPrintableHeight - static_cast<uint32_t>(r->pr_Top));
  pv.pv_OutPaperFlags = r->pr_Flags;
  s->ps_Words[ps_OutputPaperWidth] = pv.pv_OutPaperWidth;
  s->ps_Words[ps_OutputPaperHeight] = pv.pv_OutPaperHeight;
  return true;
}

// The reverse of MapDuplexToSettings, but based on the effective duplex word and not the requested
// one. A booklet without duplex is still reported as two-sided, with the binding taken from the
// output orientation.
void SetPublicDuplex(DriverDevmode* dm, const PrivateSettings* s) {
  DEVMODEW& pub = dm->dm_Public;
  const uint32_t* w = s->ps_Words;
  pub.dmFields |= DM_DUPLEX;
  if (w[ps_Duplex] == 1) {
    if (w[ps_BindingSide] == 0 || w[ps_BindingSide] == 2) pub.dmDuplex = DMDUP_HORIZONTAL;
    if (w[ps_BindingSide] == 1 || w[ps_BindingSide] == 3) pub.dmDuplex = DMDUP_VERTICAL;
  } else if (w[ps_LayoutKind] == kBookletLayout) {
    pub.dmDuplex = GetOutputOrientationClass(&dm->dm_Private) == 1 ? DMDUP_HORIZONTAL : DMDUP_VERTICAL;
  } else {
    pub.dmDuplex = DMDUP_SIMPLEX;
  }
}

// Makes sure the stored quality value and preset are ones the printer lists. An unlisted one is
// replaced by the first entry with a non-zero flag, and stays as it is if there is none. It runs
// after SetPublicPrintQuality, whose level it reads.
bool SetQualityRecord(PrinterContext* c, CapabilityDatabase* db, DevmodePrivate* pv, const PrivateSettings* s) {
  HANDLE p = GetPrinterContextHandle(c);
  const uint32_t* w = s->ps_Words;
  const bool root144_zero = IsRoot144Zero(p, db);
  if (pv->pv_QualityLevel == 0) {
    pv->pv_QualityPreset = w[ps_QualityLevel];
  } else {
    Words q;
    q.Ask(p, db, kItemQualities, s);
    const uint32_t n = q.Entries(kCapabilityListEntryWords);
    if (FindEntry(q.w, n, pv->pv_QualityValue) == nullptr) {
      for (uint32_t i = 0; i < n; ++i) {
        if (q.Entry(i, kCapabilityListEntryWords)[4] != 0) {
          pv->pv_QualityValue = q.Entry(i, kCapabilityListEntryWords)[0];
          break;
        }
      }
    }
  }
  if (root144_zero) {
    Words levels;
    levels.Ask(p, db, kItemQualityLevels, s);
    const uint32_t n = levels.Entries(kCapabilityListEntryWords);
    if (FindEntry(levels.w, n, pv->pv_QualityPreset) == nullptr) {
      for (uint32_t i = 0; i < n; ++i) {
        if (levels.Entry(i, kCapabilityListEntryWords)[4] != 0) {
          pv->pv_QualityPreset = levels.Entry(i, kCapabilityListEntryWords)[0];
          break;
        }
      }
    }
  } else {
    pv->pv_QualityPreset = w[ps_QualityLevel];
  }
  // Done last, because the level decides above whether the quality value is checked against the
  // list.
  if (pv->pv_QualityLevel != 0 && w[ps_QualityLevel] != 3 && root144_zero) pv->pv_QualityLevel = 0;
  return true;
}

// Fills the placement margins, held in the order top, left, right, bottom, and the applied
// printable area. It needs the geometry from SetOutputPaper, and in the borderless case it
// replaces the output margins and printable size.
bool SetMargins(PrinterContext* c, CapabilityDatabase* db, DevmodePrivate* pv, PrivateSettings* s) {
  HANDLE p = GetPrinterContextHandle(c);
  if (s->ps_Words[ps_Borderless] != 1) {
    pv->pv_PlaceMargins[0] = pv->pv_OutMarginTop;
    pv->pv_PlaceMargins[1] = pv->pv_OutMarginLeft;
    pv->pv_PlaceMargins[2] = pv->pv_OutMarginRight;
    pv->pv_PlaceMargins[3] = pv->pv_OutMarginBottom;
    pv->pv_AppliedWidth = pv->pv_OutPrintableWidth;
    pv->pv_AppliedHeight = pv->pv_OutPrintableHeight;
    uint32_t turned = 0;
    IsBackSideTurned(p, db, 0, s, &turned);
    // Turning the sheet by half swaps opposite sides, which in this order is a reversal: top,
    // left, right, bottom becomes bottom, right, left, top.
    for (int i = 0; i < 4; ++i) pv->pv_AppliedMargins[i] = pv->pv_PlaceMargins[turned ? 3 - i : i];
    return true;
  }
  const auto pw = static_cast<int32_t>(pv->pv_OutPaperWidth), ph = static_cast<int32_t>(pv->pv_OutPaperHeight);
  int32_t e[kBorderlessEntryWords] = {};
  int32_t d[4] = {};
  uint32_t turned = 0;
  if (!ComputeBorderlessMargins(p, db, s, pw, ph, e, d, &turned)) return false;
  const int32_t top = e[1], left = e[2];
  // Width and height must be positive before they are converted to unsigned values.
  if (e[3] <= 0 || e[4] <= 0) return false;
  const auto width = static_cast<uint32_t>(e[3]), height = static_cast<uint32_t>(e[4]);
  pv->pv_OutPrintableWidth = pv->pv_AppliedWidth = width;
  pv->pv_OutPrintableHeight = pv->pv_AppliedHeight = height;
  int32_t rt = 0, rb = 0, rl = 0, rr = 0, scale = 0;
  if (!ComputeFitScale(top, left, width, height, pw, ph, &rt, &rb, &rl, &rr, &scale)) return false;
  // How far the image runs past the bottom and right paper edges. With top -300, height 30300 and
  // paper height 29700, b is 300, which becomes a bottom margin of -300; negative margins lie
  // outside the paper.
  const int32_t b = top + e[4] - ph, r = left + e[3] - pw;
  const int32_t m[4] = {turned ? -b : top, turned ? -r : left, turned ? left : -r, turned ? top : -b};
  pv->pv_OutMarginTop = pv->pv_PlaceMargins[0] = m[0];
  pv->pv_OutMarginLeft = pv->pv_PlaceMargins[1] = m[1];
  pv->pv_OutMarginRight = pv->pv_PlaceMargins[2] = m[2];
  pv->pv_OutMarginBottom = pv->pv_PlaceMargins[3] = m[3];
  // Here the applied margins stay unturned and the placement margins take the turn, the reverse of
  // the bordered case above.
  pv->pv_AppliedMargins[0] = top;
  pv->pv_AppliedMargins[1] = left;
  pv->pv_AppliedMargins[2] = -r;
  pv->pv_AppliedMargins[3] = -b;
  int32_t* pl = pv->pv_PlacementWords;
  pl[0] = scale;
  pl[1] = turned ? rb : rt;
  pl[2] = turned ? rr : rl;
  // The deltas are in the order top, left, right, bottom, so a turned sheet takes the right and
  // bottom ones in place of left and top.
  pl[3] = turned ? d[2] : d[1];
  pl[4] = turned ? d[3] : d[0];
  pl[5] = rt;
  pl[6] = rb;
  pl[7] = rl;
  pl[8] = rr;
  return true;
}

// Describes the page by its image area and the sheet by the applied area, runs the n-up layout and
// keeps just the cell scale. SetMargins must have run first, since the sheet values come from it.
bool SetNupScale(DevmodePrivate* pv, const PrivateSettings* s) {
  const uint32_t* w = s->ps_Words;
  NupLayoutInput in{};
  in.pages_per_sheet = w[ps_PagesPerSheet];
  in.page_width = static_cast<int32_t>(pv->pv_PaperWidth);
  in.page_height = static_cast<int32_t>(pv->pv_PaperHeight);
  in.page_top = pv->pv_ImageTop;
  in.page_left = pv->pv_ImageLeft;
  in.page_printable_width = pv->pv_ImageWidth;
  in.page_printable_height = pv->pv_ImageHeight;
  in.sheet_width = static_cast<int32_t>(pv->pv_OutPaperWidth);
  in.sheet_height = static_cast<int32_t>(pv->pv_OutPaperHeight);
  in.sheet_top = static_cast<uint32_t>(pv->pv_PlaceMargins[0]);
  in.sheet_left = pv->pv_PlaceMargins[1];
  in.sheet_printable_width = pv->pv_AppliedWidth;
  in.sheet_printable_height = pv->pv_AppliedHeight;
  in.gap_x = in.gap_y = kNupGap;
  in.resolution = kNupResolution;
  in.landscape = w[ps_Orientation] == DMORIENT_LANDSCAPE ? 1 : 0;
  in.rotation_mode = kRotationChoose;
  in.binding_side = w[ps_BindingSide];
  in.binding_margin = w[ps_Feature132];
  in.table_c = 0;
  in.long_edge = w[ps_Feature189] == 0 ? 1 : 0;
  NupLayoutResult out{};
  if (!ComputeNupLayout(in, &out)) return false;
  pv->pv_PlacementWords[kNupScalePlacementWord] = NupCellScale(out, in.page_width);
  return true;
}

// Stores how much the image must shrink or grow to fit the paper area under the real duplex
// settings, in units of 1/10000. Without that duplex mode the ratio is 10000, meaning unchanged.
bool SetFitRatio(PrinterContext* c, CapabilityDatabase* db, DevmodePrivate* pv, const PrivateSettings* s) {
  if (!IsAutoDuplexWithWord114(s)) {
    pv->pv_FitRatio = kFitRatioUnity;
    return true;
  }
  Papers papers;
  if (!papers.Get(c, db, DocList(c, db, s), s)) return false;
  const PaperRecord* r = FindPaperByNumber(papers.r, papers.count, pv->pv_DocPaperId);
  if (r == nullptr || pv->pv_ImageWidth == 0 || pv->pv_ImageHeight == 0) return false;
  // Computes one extra digit and then drops it: an area of 20000 over an image of 20320 gives
  // 98425, then 9842. MulDiv returns -1 on overflow, which the division turns into 0 and the test
  // below rejects.
  const int rx = MulDiv(100000, r->pr_Right - r->pr_Left, static_cast<int>(pv->pv_ImageWidth)) / 10;
  const int ry = MulDiv(100000, r->pr_Bottom - r->pr_Top, static_cast<int>(pv->pv_ImageHeight)) / 10;
  const int ratio = std::min(rx, ry);
  if (ratio <= 0) return false;
  pv->pv_FitRatio = static_cast<uint32_t>(ratio);
  return true;
}

}  // namespace

// The smaller of the two ratios is used so that both dimensions fit. A document of 20320 by 29000
// on 10160 by 14000 gives 50 and 48, so 48. A zero or negative document dimension gives 0, which
// is raised to 20.
uint32_t FitPercent(int32_t doc_width, int32_t doc_height, int32_t out_width, int32_t out_height) {
  const int64_t dw = doc_width > 0 ? doc_width : 0, dh = doc_height > 0 ? doc_height : 0;
  const int64_t px = dw != 0 ? 100 * int64_t{out_width} / dw : 0;
  const int64_t py = dh != 0 ? 100 * int64_t{out_height} / dh : 0;
  return static_cast<uint32_t>(std::clamp<int64_t>(std::min(px, py), kMinPercent, kMaxPercent));
}

// Compares the printable areas of the document and output papers. The lists are asked with the
// settings held inside the record, not with a caller's own copy. If a list, a paper or a usable
// area is missing, the result is 100, so callers get no error.
uint32_t ComputePaperScalePercent(PrinterContext* c, CapabilityDatabase* db, const DevmodePrivate* pv) {
  const PrivateSettings* s = &pv->pv_Settings;
  Papers in, out;
  if (!in.Get(c, db, kPaperListDocument, s) || !out.Get(c, db, kPaperListOutput, s)) return 100;
  const PaperRecord* d = FindPaperByNumber(in.r, in.count, pv->pv_DocPaperId);
  const PaperRecord* o = FindPaperByNumber(out.r, out.count, pv->pv_OutPaperId);
  if (d == nullptr || o == nullptr) return 100;
  const int64_t dw = int64_t{d->pr_Right} - d->pr_Left, dh = int64_t{d->pr_Bottom} - d->pr_Top;
  const int64_t ow = int64_t{o->pr_Right} - o->pr_Left, oh = int64_t{o->pr_Bottom} - o->pr_Top;
  if (dw <= 0 || dh <= 0 || ow <= 0 || oh <= 0 || dw > INT32_MAX || dh > INT32_MAX || ow > INT32_MAX || oh > INT32_MAX) {
    return 100;
  }
  return FitPercent(static_cast<int32_t>(dw), static_cast<int32_t>(dh), static_cast<int32_t>(ow),
                    static_cast<int32_t>(oh));
}

// Writes the answer to turned, and to ps_Word140 if store is non-zero; the return value is 1 on
// every path. A caller that must not alter its settings passes store 0 or a copy.
int IsBackSideTurned(HANDLE printer, CapabilityDatabase* db, int store, PrivateSettings* settings, uint32_t* turned) {
  uint32_t* w = settings->ps_Words;
  bool answered = false;
  const uint32_t k = QueryFirstWord(printer, db, kItemTurnRule, settings, &answered);
  uint32_t base = 0;
  if ((k == 2 && w[ps_Word111] == 1) || ((k == 1 || k == 3) && w[ps_Word111] == 2)) base = IsPageRotated(settings);
  const bool a = IsDriver4208And4873(printer, db, settings);
  const bool b = w[ps_Feature37] == 1;
  // Two conditions each flip the answer, so together they cancel: with base 1, one of them gives 0
  // and both give 1.
  const uint32_t result = (a != b) ? (base ^ 1) : base;
  if (store) w[ps_Word140] = result;
  if (turned != nullptr) *turned = result == 1 ? 1 : 0;
  return 1;
}

// Derives the entry for a smaller amount from the base entry, whose words 1 to 4 are top, left,
// width and height. Word 0 is copied and so still holds the base amount. The two arrays must not
// overlap, since entry is read after scaled is written.
bool ScaleBorderlessEntry(uint32_t amount, int32_t paper_width, int32_t paper_height, const int32_t* entry,
                          int32_t* scaled) {
  if (amount > kMaxBorderlessAmount) return false;
  const int64_t a10 = 10 * int64_t{amount};
  std::memcpy(scaled, entry, kBorderlessEntryWords * sizeof(int32_t));
  auto md = [](int64_t x, int64_t y) { return static_cast<int32_t>(PlacementScale(x / 10, y, kBorderlessBaseAmount)); };
  const int32_t top = md(a10, entry[1]);
  const int32_t left = md(a10, entry[2]);
  scaled[1] = top;
  scaled[2] = left;
  // Only the part beyond the paper is scaled, then the paper width and the scaled left are added
  // back. With paper 21000, left -300 and width 21600, the scaled part is 900.
  scaled[3] = md(a10, int64_t{entry[3]} - paper_width - entry[2]) + paper_width + left;
  scaled[4] = md(a10, int64_t{entry[4]} - entry[1] - paper_height) + paper_height + top;
  return true;
}

// Finds the borderless entry for the chosen amount and its distance from the base entry on each
// side. It fails if the base entry is missing, even when the chosen amount has its own entry,
// because the deltas are measured from it.
bool ComputeBorderlessMargins(HANDLE printer, CapabilityDatabase* db, const PrivateSettings* settings,
                              int32_t paper_width, int32_t paper_height, int32_t* entry, int32_t* deltas,
                              uint32_t* turned) {
  // The turn state is stored in a copy, so the table query sees it while the caller's settings
  // stay unchanged.
  PrivateSettings copy = *settings;
  IsBackSideTurned(printer, db, 1, &copy, turned);
  Words table;
  if (!table.Ask(printer, db, kItemBorderless, &copy)) return false;
  const uint32_t n = table.Entries(kBorderlessEntryWords);
  const int32_t* base = nullptr;
  for (uint32_t i = 0; i < n && base == nullptr; ++i) {
    if (table.Entry(i, kBorderlessEntryWords)[0] == kBorderlessBaseAmount) {
      base = reinterpret_cast<const int32_t*>(table.Entry(i, kBorderlessEntryWords));
    }
  }
  if (base == nullptr) return false;
  const uint32_t amount = settings->ps_Words[ps_BorderlessExtension];
  // A table with one entry is scaled to the amount. A longer table must contain the exact amount;
  // nothing is interpolated.
  if (n == 1) {
    if (!ScaleBorderlessEntry(amount, paper_width, paper_height, base, entry)) return false;
  } else {
    const int32_t* e = nullptr;
    for (uint32_t i = 0; i < n && e == nullptr; ++i) {
      if (table.Entry(i, kBorderlessEntryWords)[0] == amount) {
        e = reinterpret_cast<const int32_t*>(table.Entry(i, kBorderlessEntryWords));
      }
    }
    if (e == nullptr) return false;
    std::memcpy(entry, e, kBorderlessEntryWords * sizeof(int32_t));
  }
  // Order top, left, right, bottom. With base left -300 and width 21600 against left -100 and
  // width 21200, the left delta is 200 and the right one 21600 - 21200 - 200 = 200.
  deltas[0] = entry[1] - base[1];
  deltas[1] = entry[2] - base[2];
  deltas[2] = base[3] - entry[3] - deltas[1];
  deltas[3] = base[4] - entry[4] - deltas[0];
  return true;
}

// Copies color settings into the record's mirror, cut to 16 bits. The two skip arguments name
// slots to leave alone; kColorMirrorSlots matches no slot and skips nothing.
void FillColorMirror(DevmodePrivate* priv, const PrivateSettings* settings, uint32_t skip_a, uint32_t skip_b) {
  // The position in this table is the slot number, so the order must not change.
  // DeriveDevmodeFromSettings refers to slots 1 to 3 by number.
  static constexpr uint32_t kMirrorWords[kColorMirrorSlots] = {
      ps_ColorCorrection, ps_ColorProfile,   ps_IcmIntent,      ps_ColorAdjust18,  ps_ColorAdjust159, ps_ColorAdjust160,
      ps_ColorAdjust11,   ps_ColorAdjust12,  ps_ColorAdjust13,  ps_ColorAdjust14,  ps_ColorAdjust194, ps_ColorAdjust195,
      ps_ColorAdjust146,  ps_ColorAdjust15,  ps_ColorAdjust147, ps_ColorAdjust17,  ps_ColorAdjust16,  ps_ColorAdjust203};
  for (uint32_t i = 0; i < kColorMirrorSlots; ++i) {
    if (i == skip_a || i == skip_b) continue;
    priv->pv_ColorMirror[i] = static_cast<uint16_t>(settings->ps_Words[kMirrorWords[i]]);
  }
}

void MapCopiesAndCollateToSettings(PrinterContext* context, const DEVMODEW& pub, PrivateSettings* s) {
  uint32_t* w = s->ps_Words;
  if (pub.dmFields & DM_COPIES) w[ps_Copies] = static_cast<uint32_t>(static_cast<int32_t>(pub.dmCopies));
  // Collation is taken over only if the print processor makes the copies, and only for the values
  // 0 and 1.
  if (ProcessorDoesCopies(context) && (pub.dmFields & DM_COLLATE) && pub.dmCollate >= 0 && pub.dmCollate < 2) {
    w[ps_Collate] = static_cast<uint32_t>(pub.dmCollate);
  }
}

// On failure the settings may already be partly changed, since each step writes directly into them
// and the first failing step stops the rest.
bool MapPublicFieldsToSettings(PrinterContext* context, DriverDevmode* dm, PrivateSettings* s) {
  if (!IsPrinterContextValid(context) || dm == nullptr || s == nullptr) return false;
  CapabilityDatabase* db = OpenCapabilityDatabase(GetPrinterContextHandle(context));
  if (db == nullptr) return false;
  const DEVMODEW& pub = dm->dm_Public;
  uint32_t* w = s->ps_Words;
  if (pub.dmFields & DM_ORIENTATION) w[ps_Orientation] = static_cast<uint32_t>(static_cast<int32_t>(pub.dmOrientation));
  MapColorToSettings(dm, s);
  bool media_changed = false;
  // Media must come before quality, which needs to know whether the media changed. The paper
  // source comes in between and does not affect that flag.
  bool ok = MapMediaTypeToSettings(context, db, dm, s, &media_changed) && MapPaperSourceToSettings(context, db, dm, s) &&
            MapPrintQualityToSettings(context, db, dm, s, media_changed) && MapPaperToSettings(context, db, dm, s);
  if (ok) {
    MapCopiesAndCollateToSettings(context, pub, s);
    // Accepts the same range that DeriveDevmodeFromSettings requires, so a public intent outside
    // it cannot make the later derivation fail.
    if ((pub.dmFields & DM_ICMINTENT) && pub.dmICMIntent >= 1 && pub.dmICMIntent <= 4) w[ps_IcmIntent] = pub.dmICMIntent;
    MapDuplexToSettings(context, db, dm, s);
  }
  CloseCapabilityDatabase(db);
  return ok;
}

// Rebuilds the record from the settings in dependent steps. Fallbacks also write corrected paper
// identifiers back into the settings, so s is both input and output. After a failure the remaining
// steps are skipped and the record is partly updated.
bool DeriveDevmodeFromSettings(PrinterContext* context, DriverDevmode* dm, PrivateSettings* s) {
  if (!IsPrinterContextValid(context) || dm == nullptr || s == nullptr) return false;
  HANDLE p = GetPrinterContextHandle(context);
  CapabilityDatabase* db = OpenCapabilityDatabase(p);
  if (db == nullptr) return false;
  DEVMODEW& pub = dm->dm_Public;
  DevmodePrivate& pv = dm->dm_Private;
  uint32_t* w = s->ps_Words;
  bool ok = true;
  if (pub.dmFields & DM_ORIENTATION) pub.dmOrientation = static_cast<SHORT>(w[ps_Orientation]);
  ok = SetPublicPaper(context, db, dm, s);
  if (ok && (pub.dmFields & DM_COPIES)) pub.dmCopies = static_cast<SHORT>(w[ps_Copies]);
  ok = ok && SetPublicPaperSource(context, db, dm, s) && SetPublicMediaType(context, db, dm, s) &&
       SetPublicPrintQuality(context, db, dm, s);
  if (ok) {
    pub.dmFields |= DM_COLOR;
    if (!ProcessorDoesCopies(context)) {
      pub.dmFields &= ~DM_COLLATE;
      pub.dmCollate = 0;
    } else if (pub.dmFields & DM_COLLATE) {
      pub.dmCollate = static_cast<SHORT>(w[ps_Collate]);
    }
    // The methods written are 2 for color management by the system, 3 by the driver and 1 for
    // none. The system is chosen only outside color modes 1 and 2.
    if (w[ps_ColorMode] != 1 && w[ps_ColorMode] != 2 && w[ps_ColorCorrection] == 1 && w[ps_Word157] != 0) {
      pub.dmICMMethod = 2;
    } else {
      pub.dmICMMethod = w[ps_IcmByDriver] == 1 ? 3 : 1;
    }
    pub.dmFields |= DM_ICMMETHOD;
    ok = w[ps_IcmIntent] >= 1 && w[ps_IcmIntent] <= 4;
    pub.dmICMIntent = w[ps_IcmIntent];
    pub.dmFields |= DM_ICMINTENT | DM_TTOPTION;
    pub.dmTTOption = 1;
    pub.dmDitherType = 1;
  }
  ok = ok && SetOutputPaper(context, db, dm, s);
  if (ok) {
    SetPublicDuplex(dm, s);
    // A percentage set for the scaled layout is kept; in other cases it is computed from the two
    // papers, which are final by now.
    if (!(w[ps_LayoutKind] == kScaledLayout && w[ps_ScaledLayout] == 1)) {
      w[ps_ScalePercent] = ComputePaperScalePercent(context, db, &pv);
    }
    if (!HasRootItem342(p, db) || w[ps_Word228] == 0) {
      Words res;
      // Both resolutions must be non-zero and fit in 16 bits, because the record stores them in
      // 16-bit fields.
      ok = res.Ask(p, db, kItemResolution, s) && res.n >= 2 && res.w[0] != 0 && res.w[1] != 0 &&
           res.w[0] <= UINT16_MAX && res.w[1] <= UINT16_MAX;
      if (ok) {
        pv.pv_ResolutionX = static_cast<uint16_t>(res.w[0]);
        pv.pv_ResolutionY = static_cast<uint16_t>(res.w[1]);
      }
    }
    bool answered = false;
    const uint32_t v4103 = QueryFirstWord(p, db, kItem4103, s, &answered);
    pv.pv_Item4103Value = answered ? static_cast<uint16_t>(v4103) : kItem4103Unanswered;
  }
  ok = ok && SetQualityRecord(context, db, &pv, s);
  if (ok) {
    if (w[ps_ColorMode] == 1) pv.pv_ColorRequest = 1;
    if (w[ps_ColorMode] == 0) pv.pv_ColorRequest = 2;
    if (w[ps_ColorAdjustManual] != 0) {
      // Manual adjustments keep their saved slots; only the method's own slots follow.
      const uint32_t cc = w[ps_ColorCorrection];
      for (uint32_t slot = 1; slot <= 3; ++slot) {
        // Correction 0 refreshes slots 1 and 2, correction 1 refreshes slot 3, and other values
        // refresh all three.
        const bool refresh = cc == 0 ? slot != 3 : cc == 1 ? slot == 3 : true;
        if (refresh) {
          // The mirror is filled in a copy so that one slot can be taken from it without
          // overwriting the saved ones.
          DevmodePrivate tmp = pv;
          FillColorMirror(&tmp, s, kColorMirrorSlots, kColorMirrorSlots);
          pv.pv_ColorMirror[slot] = tmp.pv_ColorMirror[slot];
        }
      }
    } else {
      FillColorMirror(&pv, s, kColorMirrorSlots, kColorMirrorSlots);
    }
    // The image area starts as the document's printable area. SetNupScale and SetFitRatio below
    // read it, so it must be set before them.
    pv.pv_ImageTop = pv.pv_MarginTop;
    pv.pv_ImageLeft = pv.pv_MarginLeft;
    pv.pv_ImageWidth = pv.pv_PrintableWidth;
    pv.pv_ImageHeight = pv.pv_PrintableHeight;
    ok = SetMargins(context, db, &pv, s);
  }
  if (ok && w[ps_LayoutKind] == kNupLayout) ok = SetNupScale(&pv, s);
  ok = ok && SetFitRatio(context, db, &pv, s);
  CloseCapabilityDatabase(db);
  return ok;
}
