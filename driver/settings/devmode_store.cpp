/*
 * Moves the driver's 5144-byte device mode between printer data, callers and the settings code: it
 * reads and validates stored modes, builds defaults, merges foreign public fields and converts
 * other layouts. Most paths end in ResolveDevmodeSettings, which settles the settings words,
 * derives the other fields from them and reseals the checksum, so a mode changed by hand needs
 * that call or RefreshDevmodeChecksum before it can validate. Steps that can fail mostly work on a
 * zeroed heap copy and write back only on success. Device modes returned by pointer belong to the
 * caller, who releases them with GlobalFree. Code that uses the fixed private offsets depends on
 * an earlier IsDriverDevmode, while foreign modes are read through their own dmSize and header
 * counts.
 */
#include "driver/settings/devmode_store.h"

#include <cstring>

#include "driver/settings/capability_queries.h"
#include "driver/settings/default_settings.h"
#include "driver/settings/paper_list.h"
#include "driver/settings/public_fields.h"
#include "driver/settings/settings_checks.h"
#include "driver/settings/settings_resolution.h"
#include "driver/settings/spooler_utils.h"
#include "platform/win_base.h"

namespace {

constexpr uint16_t kDriverExtraMinimum = 36;  // up to the settings counts of a private part
// Versions that agree in their top six bits count as one family: 0x0C0B & 0xFC00 is 0x0C00, so
// 0x0C00 to 0x0FFF are compatible with this driver.
constexpr uint16_t kVersionFamilyMask = 0xFC00;
constexpr uint16_t kExternalMonochromeBit = 0x2;
constexpr uint32_t kPaperFlagsRejected = 0x30;
// The public part up to and including dmFields (offset 72, four bytes), the least a source needs
// before its field bits can be read.
constexpr uint16_t kMergeMinimumSize = 76;
// Bits outside this mask are dropped from the target's dmFields before a merge, among them
// DM_SCALE, DM_YRESOLUTION and DM_DITHERTYPE. Of these three only DM_DITHERTYPE has a row in
// kMergedFields and can come back from the source.
constexpr DWORD kMergeKeptFields = 0xE381DF8F;
constexpr uint16_t kMergeNameBytes = 64;
constexpr uint32_t kPatternLayout = 8;
constexpr uint32_t kPaperLetter = 1;
constexpr uint32_t kPaperA4 = 9;
constexpr uint32_t kFormNameFromRecord = 0x2;
constexpr uint32_t kColorMirrorSlot10 = 10;
constexpr uint32_t kColorMirrorSlot11 = 11;
constexpr uint16_t kPublicSize188 = 188, kPublicSize212 = 212;
constexpr WORD kSpecVersion188 = 0x320, kSpecVersion212 = 0x400;
constexpr uint16_t kDevmodeHeaderBytes = offsetof(DEVMODEW, dmFields);  // up to dmDriverExtra
constexpr uint32_t kMaxResolution = kMaxDevmodeResolution;
constexpr uint32_t kMaxPaperLength = 1000000;  // 10 m in 0.01 mm
constexpr uint32_t kMinScalePercent = 20, kMaxScalePercent = 400;
constexpr int64_t kPercent = 100;
constexpr int64_t kZoomUnity = 10000;

// The private part starts at the mode's own dmSize, not at sizeof(DEVMODEW): a mode with a
// 188-byte public part has it at byte 188. The caller must already know that those bytes are
// readable.
const uint8_t* PrivateBytes(const DEVMODEW* dm) { return reinterpret_cast<const uint8_t*>(dm) + dm->dmSize; }

uint32_t ReadU32(const uint8_t* p) {
  uint32_t v;
  // Copied bytewise because a foreign dmSize or settings offset need not leave the word aligned.
  std::memcpy(&v, p, sizeof v);
  return v;
}

// A public part with its names rewritten as strings of at most 32 units (zero after them).
void NormalisedPublic(const DEVMODEW& in, DEVMODEW* out) {
  std::memcpy(out, &in, sizeof *out);
  // Clearing the field first keeps leftovers behind a terminator from making two equal names
  // differ in the byte comparison. RefreshDevmodeChecksum stores pv_PublicCopy with its names in
  // the same form.
  std::memset(out->dmDeviceName, 0, sizeof out->dmDeviceName);
  std::memcpy(out->dmDeviceName, in.dmDeviceName, DevmodeNameLength(in.dmDeviceName) * sizeof(WCHAR));
  std::memset(out->dmFormName, 0, sizeof out->dmFormName);
  std::memcpy(out->dmFormName, in.dmFormName, DevmodeNameLength(in.dmFormName) * sizeof(WCHAR));
}

bool ExactPublicEqual(const DEVMODEW& a, const DEVMODEW& b) {
  // dmSize is the length of the comparison below, so zero would match anything and more than
  // sizeof(DEVMODEW) would read past the two local copies.
  if (a.dmSize == 0 || a.dmSize != b.dmSize || a.dmSize > sizeof(DEVMODEW)) return false;
  DEVMODEW na, nb;
  NormalisedPublic(a, &na);
  NormalisedPublic(b, &nb);
  return std::memcmp(&na, &nb, a.dmSize) == 0;
}

// Detects a public part edited since the last checksum refresh. Strict mode accepts no difference.
// Lenient mode accepts other copies and collate values if the settings allow them: dmCopies 3
// against a stored 1 passes when IsCopiesAllowed agrees.
bool PublicMatchesCopy(PrinterContext* context, uint32_t mode, const DriverDevmode* dm) {
  const DEVMODEW& copy = dm->dm_Private.pv_PublicCopy;
  if ((mode & kValidateLenient) == 0) return ExactPublicEqual(dm->dm_Public, copy);
  DEVMODEW lenient = dm->dm_Public;
  const PrivateSettings* s = &dm->dm_Private.pv_Settings;
  if (dm->dm_Public.dmCopies > 1 && !IsCopiesAllowed(context, s)) return false;
  if (dm->dm_Public.dmCollate == 1 && !IsCollateAllowedForLayout(s)) return false;
  // Taking both fields from the copy cancels their differences, so the exact comparison still
  // catches a change in any other public field.
  lenient.dmCopies = copy.dmCopies;
  lenient.dmCollate = copy.dmCollate;
  return ExactPublicEqual(lenient, copy);
}

// Tests 10 and 11: media and papers listed for the settings under the strict rules.
bool StrictListsPass(PrinterContext* context, const DriverDevmode* dm) {
  HANDLE printer = GetPrinterContextHandle(context);
  const bool strict = IsRootItem302Set(printer);
  // With neither root item present there are no lists to enforce. Item 297 alone brings in the
  // media test, and item 302 adds the paper tests.
  if (!strict && !HasRootItem297File(printer)) return true;
  // Each question loads the database itself and passes when it cannot.
  if (IsMediaTypeAllowed(printer, dm) == 0) return false;
  if (!strict) return true;
  const PrivateSettings* s = &dm->dm_Private.pv_Settings;
  return IsDocumentPaperInList(context, printer, s) != 0 && IsOutputPaperInList(context, printer, s) != 0 &&
         (s->ps_Words[ps_Borderless] != 1 || IsFixedListModeSupported(printer, dm) != 0);
}

// Pattern print and these options are never carried into the print helper process.
void CleanForPrintHelper(PrinterContext* context, DriverDevmode* dm) {
  PrivateSettings defaults;
  const bool have = GetDefaultSettings(context, nullptr, &defaults, kPrivateSettingsWords) != 0;
  // Without readable defaults, layout kind 0 is handed over as the fallback.
  ClearPrintHelperOptions(&dm->dm_Private.pv_Settings, have ? defaults.ps_Words[ps_LayoutKind] : 0);
  // The settings words lie inside the checksummed bytes, so the validation that follows in the
  // read functions would reject the mode without this.
  RefreshDevmodeChecksum(dm);
}

// Returns a GlobalAlloc block that the caller frees, or null. Only the size is tested here; the
// content may still be anything, so callers run IsDriverDevmode before using the private part.
DriverDevmode* ReadDevmodeValue(PrinterContext* context, CapabilityDatabase* db, uint16_t value_id) {
  uint32_t size = 0;
  void* data =
      GetPrinterBinaryDataById(GetPrinterContextHandle(context), db, kPrinterDriverDataKey, value_id, &size);
  if (data == nullptr) return nullptr;
  // An exact match is required because the block is then used as the fixed structure; a stored
  // mode of another layout counts as absent.
  if (size != kDriverDevmodeSize) {
    GlobalFree(data);
    return nullptr;
  }
  return static_cast<DriverDevmode*>(data);
}

DriverDevmode* NewDevmode() { return static_cast<DriverDevmode*>(GlobalAlloc(GPTR, sizeof(DriverDevmode))); }

// Forces a private header to this driver's layout: after any copy the counts describe it.
void ForceDriverHeader(DevmodePrivate* priv) {
  priv->pv_PrivateSize = kDevmodePrivateSize;
  std::memcpy(priv->pv_Signature, kDevmodeSignature, sizeof kDevmodeSignature);
  priv->pv_PrivateVersion = kDevmodePrivateVersion;
  priv->pv_SettingsOffset = kDevmodeSettingsOffset;
  priv->pv_SettingsWords = kPrivateSettingsWords;
  priv->pv_SettingsCopyWords = kPrivateSettingsWords;
}

// The private-part header fields that compatibility reads, each bounded by dmDriverExtra.
struct PrivateHeader {
  // size and offset are in bytes, words and copy_words in 32-bit units. The 64-bit type leaves
  // room for the arithmetic done with them.
  uint64_t size, offset, words, copy_words;
};
// Checks that the settings area described by the header lies inside the private part. For this
// driver's layout the room is (4924 - 3756) / 4 = 292 words, so 236 fits. It trusts dmSize and
// dmDriverExtra, which the caller must have compared with the real buffer.
bool ReadPrivateHeader(const DEVMODEW* dm, PrivateHeader* h) {
  if (dm->dmDriverExtra < kDriverExtraMinimum) return false;
  const uint8_t* p = PrivateBytes(dm);
  uint16_t size16;
  std::memcpy(&size16, p, sizeof size16);
  h->size = size16;
  h->offset = ReadU32(p + offsetof(DevmodePrivate, pv_SettingsOffset));
  h->words = ReadU32(p + offsetof(DevmodePrivate, pv_SettingsWords));
  h->copy_words = ReadU32(p + offsetof(DevmodePrivate, pv_SettingsCopyWords));
  // The offset must be tested before the subtraction below, which would otherwise wrap to a huge
  // room and let any count through.
  if (h->size > dm->dmDriverExtra || h->offset > h->size) return false;
  const uint64_t room = (h->size - h->offset) / sizeof(uint32_t);
  return h->words <= room && h->copy_words <= room;
}

}  // namespace

// The first 72 bytes must be present before dmSize and dmDriverExtra can be read at all. A driver
// mode needs 220 + 4924 = 5144 bytes, so a size of 5143 fails.
bool IsDevmodeWithinSize(const DEVMODEW* dm, size_t size) {
  if (dm == nullptr || size < offsetof(DEVMODEW, dmFields)) return false;
  return size_t{dm->dmSize} + dm->dmDriverExtra <= size;
}

// Looks only at the numbers in the private part and asks nothing of the printer, so it can run
// both before and after a resolution. Call it only on a part whose layout is already confirmed.
bool IsDevmodeGeometrySound(const DevmodePrivate* p) {
  const uint32_t* w = p->pv_Settings.ps_Words;
  if (p->pv_ResolutionX == 0 || p->pv_ResolutionY == 0 || p->pv_ResolutionX > kMaxResolution ||
      p->pv_ResolutionY > kMaxResolution) {
    return false;
  }
  if (w[ps_ScalePercent] < kMinScalePercent || w[ps_ScalePercent] > kMaxScalePercent) return false;
  if (p->pv_FitRatio == 0) return false;
  // The cast turns a negative value into a very large one, so the single upper limit rejects both;
  // 0 is allowed.
  const uint32_t preview = static_cast<uint32_t>(p->pv_PlacementWords[kPreviewPlacementWord]);
  if (preview > kMaxResolution) return false;
  // Arguments widen to 64 bits so that margin + printable cannot wrap. A paper width of 21000 with
  // margin 300 and printable 20400 passes, as 20700 stays within 21000.
  auto inside = [](uint64_t paper, uint64_t margin, uint64_t printable) {
    return paper > 0 && paper <= kMaxPaperLength && margin + printable <= paper && printable > 0;
  };
  if (!inside(p->pv_PaperWidth, p->pv_MarginLeft, p->pv_PrintableWidth) ||
      !inside(p->pv_PaperHeight, p->pv_MarginTop, p->pv_PrintableHeight)) {
    return false;
  }
  if (p->pv_OutPaperWidth == 0 || p->pv_OutPaperHeight == 0 || p->pv_OutPaperWidth > kMaxPaperLength ||
      p->pv_OutPaperHeight > kMaxPaperLength || p->pv_OutPrintableWidth == 0 || p->pv_OutPrintableHeight == 0) {
    return false;
  }
  // A borderless printable area may be larger than the output paper, so the paper limit of the
  // other branch is not applied; the scale and the reaches are tested instead.
  if (w[ps_Borderless] == 1) {
    // The zoom comes from the borderless scale here, not from the fit ratio.
    if (p->pv_PlacementWords[0] <= 0) return false;
    // The renderer narrows the printable size by the reaches: they must leave some of it.
    const int64_t reach_x = int64_t{p->pv_PlacementWords[7]} + p->pv_PlacementWords[8];
    // Words 5 and 6 add up vertically, 7 and 8 horizontally. The sums are 64-bit because two int32
    // values could overflow.
    const int64_t reach_y = int64_t{p->pv_PlacementWords[5]} + p->pv_PlacementWords[6];
    if (p->pv_PlacementWords[5] < 0 || p->pv_PlacementWords[6] < 0 || p->pv_PlacementWords[7] < 0 ||
        p->pv_PlacementWords[8] < 0 || reach_x >= p->pv_OutPrintableWidth || reach_y >= p->pv_OutPrintableHeight) {
      return false;
    }
    // The same against the document's printable size at the zoom the device record uses.
    const int64_t zoom = int64_t{w[ps_ScalePercent]} * p->pv_PlacementWords[0] / kPercent;  // ten-thousandths
    // Cross-multiplied so that no division loses a fraction. With scale 100 and placement word
    // 10300 the zoom is 10300 (1.03), and an image width of 20000 allows any reach below 20600. A
    // zoom that truncates to 0 fails too, since the reaches are not negative.
    if (reach_x * kZoomUnity >= int64_t{p->pv_ImageWidth} * zoom ||
        reach_y * kZoomUnity >= int64_t{p->pv_ImageHeight} * zoom) {
      return false;
    }
  } else if (p->pv_OutPrintableWidth > p->pv_OutPaperWidth || p->pv_OutPrintableHeight > p->pv_OutPaperHeight) {
    return false;
  }
  return true;
}

// Runs the tests in order and stops at the first failure, without changing the mode. The mode
// argument only affects how the public part is compared with its copy; every other test is the
// same for stored and incoming modes.
int ValidateDriverDevmode(PrinterContext* context, uint32_t mode, const DEVMODEW* dm) {
  // This has to come first: everything below reads the private part at this driver's fixed
  // offsets.
  if (dm == nullptr || !IsDriverDevmode(dm)) return kDevmodeInvalid;
  const auto* d = reinterpret_cast<const DriverDevmode*>(dm);
  const DevmodePrivate& p = d->dm_Private;
  const PrivateSettings* s = &p.pv_Settings;
  const uint32_t* w = s->ps_Words;
  if (((p.pv_DocPaperFlags | p.pv_OutPaperFlags) & kPaperFlagsRejected) != 0) return kDevmodeInvalid;
  if (!PublicMatchesCopy(context, mode, d)) return kDevmodeInvalid;
  if (SettingsNeedNup(s) && !ProcessorSupportsNup(context, nullptr)) return kDevmodeInvalid;
  if (SettingsNeedProcessorCopies(s) && !ProcessorDoesCopies(context)) return kDevmodeInvalid;
  if (w[ps_ColorProfile] != 0) return kDevmodeInvalid;
  // In splwow64, the Windows process that lets 32-bit applications use 64-bit printer drivers, a
  // mode with any of these options set is refused. Stored modes pass through CleanForPrintHelper
  // before they get here.
  if (IsSplwow64Process() && (w[ps_PageOption65] != 0 || w[ps_PageOptionRequest89] != 0 || w[ps_PageOption68] != 0 ||
                              w[ps_PageOptionRequest92] != 0 || w[ps_PosterOption55] != 0 ||
                              w[ps_LayoutKind] == kPatternLayout)) {
    return kDevmodeInvalid;
  }
  if ((p.pv_ExternalFlags & kExternalMonochromeBit) != 0) return kDevmodeInvalid;
  // The checksum covers private bytes only, including pv_PublicCopy; the comparison above is what
  // ties the live public part to it. That is why a leniently accepted copies change does not break
  // the checksum.
  if (!IsDevmodeChecksumValid(d)) return kDevmodeInvalid;
  if (!IsDevmodeGeometrySound(&p)) return kDevmodeInvalid;
  if (!StrictListsPass(context, d)) return kDevmodeInvalid;
  return kDevmodeValid;
}

// Reads one stored value and returns it only if it passes the strict validation. Unlike
// ReadSavedDevmode it makes no attempt to repair, so null means absent, of another size or
// rejected.
DriverDevmode* ReadStoredDevmode(PrinterContext* context, CapabilityDatabase* db, uint16_t value_id) {
  if (!IsPrinterContextValid(context)) return nullptr;
  DriverDevmode* dm = ReadDevmodeValue(context, db, value_id);
  if (dm == nullptr) return nullptr;
  if (IsSplwow64Process()) {
    // The cleaning writes into the settings words at their fixed place, so the layout must be
    // confirmed before it, not only in the validation below.
    if (!IsDriverDevmode(&dm->dm_Public)) {
      GlobalFree(dm);
      return nullptr;
    }
    CleanForPrintHelper(context, dm);
  }
  if (ValidateDriverDevmode(context, kValidateStored, &dm->dm_Public) != kDevmodeValid) {
    GlobalFree(dm);
    return nullptr;
  }
  return dm;
}

// Returns the user's saved mode, repairing it when strict validation rejects it. The repair needs
// administer access to the printer; without it the result is null and callers fall back to a
// default.
DriverDevmode* ReadSavedDevmode(PrinterContext* context, CapabilityDatabase* db) {
  if (!IsPrinterContextValid(context)) return nullptr;
  DriverDevmode* dm = ReadDevmodeValue(context, db, kSavedDevmodeValueId);
  if (dm == nullptr) return nullptr;
  if (!IsDriverDevmode(&dm->dm_Public)) {
    GlobalFree(dm);
    return nullptr;
  }
  if (IsSplwow64Process()) CleanForPrintHelper(context, dm);
  HANDLE printer = GetPrinterContextHandle(context);
  // Without either root item the mode is returned on the strength of its header alone. Checksum
  // and geometry are then for the caller to test, as AcceptStoredDevmode does.
  if (!HasRootItem297File(printer) && !IsRootItem302Set(printer)) return dm;
  if (ValidateDriverDevmode(context, kValidateStored, &dm->dm_Public) == kDevmodeValid) return dm;
  // Repair: resolve and save again through a handle of our own, with the one right that
  // writing printer data needs. The repaired mode replaces the value in one write; nothing
  // is deleted first, so a mode that cannot be resolved or written stays as it was.
  bool repaired = false;
  const PRINTER_INFO_2W* info = GetPrinterInfo2Cached(context);
  HANDLE admin = nullptr;
  PRINTER_DEFAULTSW defaults{nullptr, nullptr, PRINTER_ACCESS_ADMINISTER};
  if (info != nullptr && info->pPrinterName != nullptr && OpenPrinterW(info->pPrinterName, &admin, &defaults)) {
    PrinterContext* temp = CreatePrinterContext(admin);
    if (temp != nullptr) {
      // The save runs only after a successful resolution, which also refreshed the checksum. If
      // the write fails, the resolved mode is discarded as well, so the caller does not work with
      // settings that differ from the stored ones.
      repaired = ResolveDevmodeSettings(temp, kPrivateSettingsWords, dm) && SaveDevmode(temp, nullptr, dm);
      // The context was created on this handle, so it is destroyed before the handle is closed.
      DestroyPrinterContext(temp);
    }
    ClosePrinter(admin);
  }
  if (!repaired) {
    GlobalFree(dm);
    return nullptr;
  }
  return dm;
}

// Geometry is tested twice because the resolution recomputes it from the settings. After false, do
// not use dm: if only the second test failed, it already holds the resolved values.
bool AcceptStoredDevmode(PrinterContext* context, DriverDevmode* dm) {
  if (dm == nullptr || !IsDriverDevmode(&dm->dm_Public) || !IsDevmodeChecksumValid(dm) ||
      !IsDevmodeGeometrySound(&dm->dm_Private)) {
    return false;
  }
  // Resolution works on a copy: a mode it cannot settle is left as it was.
  return ResolveDevmodeSettings(context, kPrivateSettingsWords, dm) && IsDevmodeGeometrySound(&dm->dm_Private);
}

bool DeleteSavedDevmode(PrinterContext* context) {
  if (!IsPrinterContextValid(context)) return false;
  const uint32_t r =
      DeletePrinterDataById(GetPrinterContextHandle(context), nullptr, kPrinterDriverDataKey, kSavedDevmodeValueId);
  // A value that is already gone counts as deleted, so the call can be repeated.
  return r == ERROR_SUCCESS || r == ERROR_FILE_NOT_FOUND;
}

// Only the header is checked, and the checksum is written as it stands. The caller must have
// sealed the mode first, or the next strict read will reject it.
bool SaveDevmode(PrinterContext* context, CapabilityDatabase* db, const DriverDevmode* dm) {
  if (!IsPrinterContextValid(context) || dm == nullptr || !IsDriverDevmode(&dm->dm_Public)) return false;
  return SetPrinterDataById(GetPrinterContextHandle(context), db, kPrinterDriverDataKey, kSavedDevmodeValueId, dm,
                            kDriverDevmodeSize);
}

// Assembles a mode from nothing: public header, private header, default settings, paper ids, then
// a full resolution. Once the work block is allocated, failure leaves the target all zero, which
// IsDriverDevmode refuses; the earlier returns leave it untouched.
bool BuildDefaultDevmode(PrinterContext* context, DriverDevmode* target, uint32_t variant) {
  if (!IsPrinterContextValid(context) || target == nullptr) return false;
  (void)variant;
  DriverDevmode* dm = NewDevmode();
  if (dm == nullptr) return false;
  HANDLE printer = GetPrinterContextHandle(context);
  DEVMODEW& pub = dm->dm_Public;
  pub.dmSpecVersion = kDevmodeSpecVersion;
  pub.dmDriverVersion = kDevmodeDriverVersion;
  pub.dmSize = kDevmodePublicSize;
  pub.dmDriverExtra = kDevmodePrivateSize;
  // DM_COLLATE is not in the constant and is announced only if the print processor makes the
  // copies; MergeInto applies the same rule.
  pub.dmFields = kDriverDevmodeFields | (ProcessorDoesCopies(context) ? DM_COLLATE : 0);
  pub.dmScale = 100;
  pub.dmColor = DMCOLOR_COLOR;
  pub.dmDuplex = DMDUP_SIMPLEX;
  // DMTT_BITMAP here and DMDITHER_NONE on the next line; both have the value 1.
  pub.dmTTOption = 1;
  pub.dmDitherType = 1;
  bool ok = false;
  CapabilityDatabase* db = OpenCapabilityDatabase(printer);
  if (db != nullptr) {
    SetDevmodeDeviceNameFromPrinter(printer, &pub, CCHDEVICENAME);
    DevmodePrivate& p = dm->dm_Private;
    // The header must be complete before ResolveDevmodeSettings, which refuses anything that
    // IsDriverDevmode does not recognise.
    ForceDriverHeader(&p);
    p.pv_Flag36 = 1;
    PrivateSettings* s = &p.pv_Settings;
    ok = BuildDefaultSettings(context, db, s, kPrivateSettingsWords) != 0;
    if (ok) {
      // The default paper must appear in the list that applies to document paper on this printer.
      // If it is missing, the whole build fails.
      const uint32_t list = HasSeparateDocumentPaper(context, db, s) ? kPaperListDocument : kPaperListOutput;
      uint32_t count = 0;
      PaperRecord* records = GetPaperList(context, printer, db, list, s, &count);
      const PaperRecord* r = FindPaperById(records, count, s->ps_Words[ps_PaperSize]);
      ok = r != nullptr;
      // Without the flag, dmFormName stays empty at this point, as the block was zeroed. The name
      // must be copied before the records are freed, because r points into them.
      if (ok && (r->pr_Flags & kFormNameFromRecord) != 0) CopyDevmodeName(pub.dmFormName, r->pr_Name);
      if (records != nullptr) GlobalFree(records);
    }
    if (ok) {
      const uint32_t paper = s->ps_Words[ps_PaperSize];
      // Letter and A4 are stored under their own ids. With any other default paper the number
      // comes from the default output paper's record, and failing to get that record fails the
      // build.
      if (paper == kPaperLetter || paper == kPaperA4) {
        p.pv_DocPaperId = static_cast<uint16_t>(paper);
      } else {
        PaperRecord def{};
        ok = GetDefaultOutputPaperRecord(context, db, s, &def) != 0;
        p.pv_DocPaperId = def.pr_PaperNumber;
      }
    }
    if (ok) {
      p.pv_OutPaperId = static_cast<uint16_t>(s->ps_Words[ps_OutputPaperSize]);
      p.pv_QualityLevel = kQualityNotChosen;
      FillColorMirror(&p, s, kColorMirrorSlot10, kColorMirrorSlot11);
    }
    // Closed before the resolution, which opens a database of its own.
    CloseCapabilityDatabase(db);
  }
  ok = ok && ResolveDevmodeSettings(context, kPrivateSettingsWords, dm);
  if (ok) {
    std::memcpy(target, dm, sizeof *dm);
  } else {
    std::memset(target, 0, sizeof *target);
  }
  GlobalFree(dm);
  return ok;
}

// Copies the context's cached default and builds a new one only if there is none, or if variant is
// 1 and paper source 263 applies. The cached mode is neither changed nor freed here.
bool LoadDefaultDevmode(PrinterContext* context, CapabilityDatabase* db, DriverDevmode* target, uint32_t variant) {
  if (!IsPrinterContextValid(context) || target == nullptr) return false;
  const DriverDevmode* cached = GetDefaultDevmodeCached(context, db, kDefaultSavedThenStored);
  if (cached != nullptr) {
    if (variant == 1 && HasPaperSource263(GetPrinterContextHandle(context), db, &cached->dm_Private.pv_Settings)) {
      return BuildDefaultDevmode(context, target, variant);
    }
    std::memcpy(target, cached, sizeof *target);
    return true;
  }
  return BuildDefaultDevmode(context, target, variant);
}

bool GetDefaultDevmodeWithPrinterFields(PrinterContext* context, uint32_t size, DriverDevmode* target) {
  if (size < kDriverDevmodeSize || !LoadDefaultDevmode(context, nullptr, target, 0)) return false;
  const PRINTER_INFO_2W* info = GetPrinterInfo2Cached(context);
  if (info != nullptr && info->pDevMode != nullptr) {
    const DEVMODEW* pdm = info->pDevMode;
    // PRINTER_INFO_2W gives no length for pDevMode, so the length comes from the mode's own
    // header.
    MergePublicDevmodeFields(context, target, pdm, size_t{pdm->dmSize} + pdm->dmDriverExtra);
  }
  // A merge that fails and finds no default zeroes the target, so it is tested again before
  // success is reported.
  return IsDriverDevmode(&target->dm_Public);
}

// Layers three sources, the later one winning: the driver default, the printer's own device mode,
// then the caller's source. A null source simply leaves out the last layer.
DriverDevmode* GetPrinterDefaultDevmode(PrinterContext* context, const DEVMODEW* source, size_t source_size) {
  DriverDevmode* dm = NewDevmode();
  if (dm == nullptr) return nullptr;
  if (!GetDefaultDevmodeWithPrinterFields(context, kDriverDevmodeSize, dm)) {
    GlobalFree(dm);
    return nullptr;
  }
  if (source != nullptr) MergePublicDevmodeFields(context, dm, source, source_size);
  if (!IsDriverDevmode(&dm->dm_Public)) {
    GlobalFree(dm);
    return nullptr;
  }
  return dm;
}

namespace {

// One public field that a merge can carry: its dmFields bit, and its byte offset and width in
// DEVMODEW.
struct MergedField {
  DWORD bit;
  uint16_t offset;
  uint16_t width;
};
constexpr MergedField kMergedFields[] = {
    {DM_ORIENTATION, offsetof(DEVMODEW, dmOrientation), 2}, {DM_PAPERSIZE, offsetof(DEVMODEW, dmPaperSize), 2},
    {DM_PAPERLENGTH, offsetof(DEVMODEW, dmPaperLength), 2}, {DM_PAPERWIDTH, offsetof(DEVMODEW, dmPaperWidth), 2},
    {DM_FORMNAME, offsetof(DEVMODEW, dmFormName), 64},      {DM_COPIES, offsetof(DEVMODEW, dmCopies), 2},
    {DM_DEFAULTSOURCE, offsetof(DEVMODEW, dmDefaultSource), 2}, {DM_COLOR, offsetof(DEVMODEW, dmColor), 2},
    {DM_MEDIATYPE, offsetof(DEVMODEW, dmMediaType), 4},     {DM_PRINTQUALITY, offsetof(DEVMODEW, dmPrintQuality), 2},
    {DM_COLLATE, offsetof(DEVMODEW, dmCollate), 2},         {DM_TTOPTION, offsetof(DEVMODEW, dmTTOption), 2},
    {DM_DITHERTYPE, offsetof(DEVMODEW, dmDitherType), 4},   {DM_ICMMETHOD, offsetof(DEVMODEW, dmICMMethod), 4},
    {DM_ICMINTENT, offsetof(DEVMODEW, dmICMIntent), 4},     {DM_DUPLEX, offsetof(DEVMODEW, dmDuplex), 2},
};

// Changes work in place and may leave it half merged on failure, so the caller passes a scratch
// copy. Public fields are merged before the private part is handled, so they win over the settings
// words that come with it.
bool MergeInto(PrinterContext* context, DriverDevmode* work, const DEVMODEW* source) {
  const auto* src = reinterpret_cast<const uint8_t*>(source);
  auto* dst = reinterpret_cast<uint8_t*>(&work->dm_Public);
  const DWORD fields = source->dmFields;
  work->dm_Public.dmFields &= kMergeKeptFields;
  // The device name occupies the first 64 bytes and has no dmFields bit, so it is taken over
  // unconditionally.
  std::memcpy(dst, src, kMergeNameBytes);
  const bool processor_copies = ProcessorDoesCopies(context);
  for (const MergedField& f : kMergedFields) {
    // A field is taken only if the source announces it and is long enough to hold it. dmICMMethod
    // ends at byte 192, so a source with dmSize 188 cannot supply it even with the bit set.
    if ((fields & f.bit) == 0 || source->dmSize < f.offset + f.width) continue;
    if (f.bit == DM_COLLATE && !processor_copies) continue;
    std::memcpy(dst + f.offset, src + f.offset, f.width);
    work->dm_Public.dmFields |= f.bit;
  }
  // A compatible private part brings its settings along, and ConvertPrivatePart does the mapping
  // and resolution itself. Otherwise the target keeps its own settings and only the merged public
  // fields are mapped onto them.
  if (IsPrivatePartCompatible(source, &work->dm_Public)) return ConvertPrivatePart(context, source, work);
  return MapPublicFieldsToSettings(context, work, &work->dm_Private.pv_Settings) &&
         ResolveDevmodeSettings(context, kPrivateSettingsWords, work);
}

}  // namespace

// A source that is null, outside its buffer or too short leaves the target as it was. A merge that
// starts and fails replaces the target with the default mode, or with zeros if there is none, so
// callers must check the target afterwards.
void MergePublicDevmodeFields(PrinterContext* context, DriverDevmode* target, const DEVMODEW* source,
                              size_t source_size) {
  if (target == nullptr || source == nullptr) return;
  if (!IsDevmodeWithinSize(source, source_size) || source->dmSize < kMergeMinimumSize) return;
  DriverDevmode* work = NewDevmode();
  bool ok = work != nullptr && IsDriverDevmode(&target->dm_Public);
  if (ok) {
    std::memcpy(work, target, sizeof *work);
    ok = MergeInto(context, work, source);
  }
  if (ok) {
    std::memcpy(target, work, sizeof *target);
  } else if (!LoadDefaultDevmode(context, nullptr, target, 0)) {
    std::memset(target, 0, sizeof *target);
  }
  if (work != nullptr) GlobalFree(work);
}

// Settles a private part that has no public part beside it. It works in place and does not refresh
// the checksum, so callers pass a scratch copy and finish with ResolveDevmodeSettings.
bool ResolvePrivatePart(PrinterContext* context, DevmodePrivate* priv, PrivateSettings* settings,
                        uint32_t word_count) {
  if (!IsPrinterContextValid(context) || priv == nullptr || settings == nullptr) return false;
  CapabilityDatabase* db = OpenCapabilityDatabase(GetPrinterContextHandle(context));
  if (db == nullptr) return false;
  const bool ok = ResolveDependentWords(context, db, priv, settings, kWholeChain) != 0 &&
                  ResolveSettings(context, db, priv, settings, word_count);
  CloseCapabilityDatabase(db);
  return ok;
}

bool ResolveDevmodeSettings(PrinterContext* context, uint32_t word_count, DriverDevmode* dm) {
  if (!IsPrinterContextValid(context) || dm == nullptr || word_count != kPrivateSettingsWords ||
      !IsDriverDevmode(&dm->dm_Public)) {
    return false;
  }
  CapabilityDatabase* db = OpenCapabilityDatabase(GetPrinterContextHandle(context));
  if (db == nullptr) return false;
  // Work on a copy: a failed step leaves the caller's device mode as it was.
  DriverDevmode* work = NewDevmode();
  bool ok = work != nullptr;
  if (ok) {
    std::memcpy(work, dm, sizeof *work);
    PrivateSettings* s = &work->dm_Private.pv_Settings;
    // The order matters: dependent words first, then the settings, then the fields derived from
    // them, and the checksum last because it covers what the earlier steps wrote.
    ok = ResolveDependentWords(context, db, &work->dm_Private, s, kWholeChain) != 0 &&
         ResolveSettings(context, db, &work->dm_Private, s, word_count) && DeriveDevmodeFromSettings(context, work, s) &&
         RefreshDevmodeChecksum(work);
  }
  CloseCapabilityDatabase(db);
  if (ok) std::memcpy(dm, work, sizeof *dm);
  if (work != nullptr) GlobalFree(work);
  return ok;
}

// Decides whether the source's settings words can be read as this driver's. Both modes must
// already be known to fit their buffers; only the source's signature is compared.
bool IsPrivatePartCompatible(const DEVMODEW* source, const DEVMODEW* target) {
  if (source == nullptr || target == nullptr) return false;
  PrivateHeader hs, ht;
  if (!ReadPrivateHeader(source, &hs) || !ReadPrivateHeader(target, &ht)) return false;
  if ((source->dmDriverVersion & kVersionFamilyMask) != (target->dmDriverVersion & kVersionFamilyMask)) return false;
  const uint32_t vs = ReadU32(PrivateBytes(source) + offsetof(DevmodePrivate, pv_PrivateVersion));
  const uint32_t vt = ReadU32(PrivateBytes(target) + offsetof(DevmodePrivate, pv_PrivateVersion));
  // The private version is 32 bits wide but the mask only 16, so its upper half is ignored.
  if ((vs & kVersionFamilyMask) != (vt & kVersionFamilyMask)) return false;
  return std::memcmp(PrivateBytes(source) + offsetof(DevmodePrivate, pv_Signature), kDevmodeSignature,
                     sizeof kDevmodeSignature) == 0;
}

// Brings the source's private settings into target, whole if the layout is identical and otherwise
// only the settings words. The public fields already in target are then mapped over them, so the
// caller must set the public part first.
bool ConvertPrivatePart(PrinterContext* context, const DEVMODEW* source, DriverDevmode* target) {
  if (source == nullptr || target == nullptr || !IsDriverDevmode(&target->dm_Public)) return false;
  PrivateHeader hs;
  if (!ReadPrivateHeader(source, &hs)) return false;
  DriverDevmode* work = NewDevmode();
  if (work == nullptr) return false;
  std::memcpy(work, target, sizeof *work);
  DevmodePrivate& wp = work->dm_Private;
  const uint8_t* sp = PrivateBytes(source);
  const uint32_t source_version = ReadU32(sp + offsetof(DevmodePrivate, pv_PrivateVersion));
  bool ok = true;
  if (source->dmDriverExtra == kDevmodePrivateSize && source->dmDriverVersion == kDevmodeDriverVersion &&
      source_version == wp.pv_PrivateVersion) {
    // The source is never written: a foreign printer's settings are resolved in a copy.
    DevmodePrivate* copy = static_cast<DevmodePrivate*>(GlobalAlloc(GPTR, sizeof(DevmodePrivate)));
    ok = copy != nullptr;
    if (ok) {
      std::memcpy(copy, sp, sizeof *copy);
      // The source's counts and offset only had to fit its own part; after the copy they must
      // describe the structure used here.
      ForceDriverHeader(copy);
      // The device name in the sealed public copy tells which printer the settings were made for.
      // Settings from the same printer are taken as they are, others are resolved for this one
      // first.
      const bool same_printer = std::memcmp(copy->pv_PublicCopy.dmDeviceName, wp.pv_PublicCopy.dmDeviceName,
                                            sizeof wp.pv_PublicCopy.dmDeviceName) == 0;
      const bool resolved = same_printer || ResolvePrivatePart(context, copy, &copy->pv_Settings, kPrivateSettingsWords);
      if (resolved) std::memcpy(&wp, copy, sizeof wp);  // else the target keeps its own part
      GlobalFree(copy);
    }
  } else {
    // Other layouts: carry the smaller settings copy, kept inside both private parts.
    uint64_t words = hs.copy_words < wp.pv_SettingsCopyWords ? hs.copy_words : wp.pv_SettingsCopyWords;
    const uint64_t source_room = (hs.size - hs.offset) / sizeof(uint32_t);
    // The smaller count carries over: with 200 source words, words 200 to 235 keep the target's
    // values.
    if (words > source_room) words = source_room;
    // For a full copy this is 3756 + 236 x 4 = 4700, within the 4924 private bytes.
    if (uint64_t{wp.pv_SettingsOffset} + words * sizeof(uint32_t) > kDevmodePrivateSize) {
      ok = false;
    } else {
      std::memcpy(reinterpret_cast<uint8_t*>(&wp) + wp.pv_SettingsOffset, sp + hs.offset, words * sizeof(uint32_t));
      ok = ResolvePrivatePart(context, &wp, &wp.pv_Settings, kPrivateSettingsWords);
    }
  }
  if (ok) {
    work->dm_Public.dmDriverVersion = kDevmodeDriverVersion;
    wp.pv_PrivateVersion = kDevmodePrivateVersion;
    ok = MapPublicFieldsToSettings(context, work, &wp.pv_Settings) &&
         ResolveDevmodeSettings(context, kPrivateSettingsWords, work);
  }
  if (ok) std::memcpy(target, work, sizeof *target);
  GlobalFree(work);
  return ok;
}

// Returns the bytes written, 0 for a null pointer or lack of memory, and -1 if the modes cannot be
// converted. The output is also an input: its header must already state the layout wanted, and
// input and output must both be readable to their stated sizes.
int CopyDevmodeFields(PrinterContext* context, const DEVMODEW* input, DEVMODEW* output, uint32_t* out_size) {
  if (input == nullptr || output == nullptr) return 0;
  const uint16_t in_size = input->dmSize;
  // An unusual public size is accepted only if the mode at least states a spec version.
  if (in_size != kPublicSize188 && in_size != kPublicSize212 && in_size != kDevmodePublicSize &&
      input->dmSpecVersion == 0) {
    return -1;
  }
  // The output keeps its own layout: its sizes, its driver version, and the dmSpecVersion
  // its public size stands for.
  const WORD size = output->dmSize, extra = output->dmDriverExtra, drv = output->dmDriverVersion;
  // The header fields restored below must lie inside the output's public part.
  if (size < kDevmodeHeaderBytes) return -1;
  WORD spec = output->dmSpecVersion;
  if (size == kPublicSize188) spec = kSpecVersion188;
  if (size == kPublicSize212) spec = kSpecVersion212;
  if (size == kDevmodePublicSize) spec = kDevmodeSpecVersion;
  if (spec == 0) return -1;
  const size_t total = size_t{size} + extra;
  // A failure leaves the output as it was: the conversion is made in a copy.
  auto* work = static_cast<uint8_t*>(GlobalAlloc(GPTR, total > sizeof(DriverDevmode) ? total : sizeof(DriverDevmode)));
  if (work == nullptr) return 0;
  std::memcpy(work, output, total);
  auto* pub = reinterpret_cast<DEVMODEW*>(work);
  // Only the common length is copied: from a 188-byte input to a 220-byte output, bytes 188 to 219
  // keep the output's values. The copy overwrites the output's header too, so the four fields are
  // put back after it.
  std::memcpy(work, input, in_size < size ? in_size : size);
  pub->dmSpecVersion = spec;
  pub->dmDriverVersion = drv;
  pub->dmSize = size;
  pub->dmDriverExtra = extra;
  bool ok = true;
  // If the parts are incompatible, the output's private part is kept and only the public fields
  // change.
  if (IsPrivatePartCompatible(input, pub)) {
    ok = IsDriverDevmode(pub) && ConvertPrivatePart(context, input, reinterpret_cast<DriverDevmode*>(work));
  }
  // The public part has changed, so its private copy and the checksum must follow; output in
  // another layout has neither to refresh.
  if (ok && IsDriverDevmode(pub)) ok = RefreshDevmodeChecksum(reinterpret_cast<DriverDevmode*>(work));
  if (ok) {
    std::memcpy(output, work, total);
    if (out_size != nullptr) *out_size = static_cast<uint32_t>(total);
  }
  GlobalFree(work);
  return ok ? static_cast<int>(total) : -1;
}

// Returns 1 after a conversion, 2 when only the size was asked for and the given one was enough,
// and 0 on failure, with the code in the last error and in *error. When the buffer is too small,
// *size receives the size needed: a query with 0 gets 5144 back.
int DevmodeConvert(PrinterContext* context, const DEVMODEW* input, DEVMODEW* output, uint32_t* size, uint32_t mode,
                   uint32_t* error) {
  auto fail = [&](uint32_t code) {
    SetLastError(code);
    if (error != nullptr) *error = code;
    return 0;
  };
  if (size == nullptr) return fail(ERROR_INVALID_PARAMETER);
  switch (mode) {
    case kConvertDriverDefaultSize: {
      const uint32_t given = *size;
      *size = kDriverDevmodeSize;
      return given < kDriverDevmodeSize ? fail(ERROR_INSUFFICIENT_BUFFER) : 2;
    }
    case kConvertDevmode: {
      if (output == nullptr || input == nullptr) return fail(ERROR_INVALID_PARAMETER);
      // The output's own header gives the size it needs: a buffer too small to hold that
      // header cannot be asked, and needs the header first.
      if (*size < kDevmodeHeaderBytes) {
        *size = kDevmodeHeaderBytes;
        return fail(ERROR_INSUFFICIENT_BUFFER);
      }
      const uint32_t needed = uint32_t{output->dmSize} + output->dmDriverExtra;
      if (*size < needed) {
        *size = needed;
        return fail(ERROR_INSUFFICIENT_BUFFER);
      }
      uint32_t written = 0;
      if (CopyDevmodeFields(context, input, output, &written) <= 0) return fail(ERROR_INVALID_PARAMETER);
      *size = written;
      return 1;
    }
    case kConvertOldDevmode: {
      if (output == nullptr || input == nullptr) return fail(ERROR_INVALID_PARAMETER);
      if (*size < kDriverDevmodeSize) {
        *size = kDriverDevmodeSize;
        return fail(ERROR_INSUFFICIENT_BUFFER);
      }
      auto* out = reinterpret_cast<DriverDevmode*>(output);
      DriverDevmode* saved = NewDevmode();
      if (saved == nullptr) return fail(ERROR_NOT_ENOUGH_MEMORY);
      // The default written next overwrites the caller's buffer, so its bytes are kept to be put
      // back if either step fails.
      std::memcpy(saved, out, sizeof *saved);
      uint32_t written = 0;
      // The default must be loaded first: it gives the output the header that CopyDevmodeFields
      // reads its layout from, so in this mode the caller's buffer need not hold one.
      const bool ok = LoadDefaultDevmode(context, nullptr, out, 0) && CopyDevmodeFields(context, input, output, &written) > 0;
      if (!ok) std::memcpy(out, saved, sizeof *out);
      GlobalFree(saved);
      if (!ok) return fail(ERROR_INVALID_PARAMETER);
      *size = written;
      return 1;
    }
    default:
      return fail(ERROR_INVALID_PARAMETER);
  }
}

// Gives a print job a mode of its own, which the caller frees. A source that fails validation or
// resolution is not refused outright: its public fields are merged into the printer's default
// instead.
DriverDevmode* PrepareDevmodeForPrinting(PrinterContext* context, const DEVMODEW* source, size_t source_size) {
  if (!IsPrinterContextValid(context)) return nullptr;
  // The order protects the reads: the stated and actual sizes are compared before anything looks
  // at the private part.
  const bool usable = source != nullptr && IsDevmodeWithinSize(source, source_size) &&
                      source_size >= kDriverDevmodeSize && IsDriverDevmode(source) &&
                      ValidateDriverDevmode(context, kValidateLenient, source) == kDevmodeValid;
  if (usable) {
    // Settings words are brought into their ranges on a private copy of every incoming mode.
    DriverDevmode* dm = NewDevmode();
    if (dm == nullptr) return nullptr;
    std::memcpy(dm, source, sizeof *dm);
    // The lenient check lets an application change copies and collate without resealing:
    // they are carried into the settings, or the resolution would write the old ones back.
    MapCopiesAndCollateToSettings(context, dm->dm_Public, &dm->dm_Private.pv_Settings);
    // On failure dm is dropped and control falls through to the default path below.
    if (ResolveDevmodeSettings(context, kPrivateSettingsWords, dm)) return dm;
    GlobalFree(dm);
  }
  return GetPrinterDefaultDevmode(context, source, source_size);
}
