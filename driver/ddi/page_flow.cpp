// The document, page and band flow: the three stages, page set-up and finish, the band
// hand-off and the seven page hooks.
#include "driver/ddi/page_flow.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>

#include "driver/ddi/ddi_hooks.h"
#include "driver/ddi/draw_track.h"
#include "driver/ddi/forms.h"
#include "driver/ddi/outmod.h"
#include "driver/ddi/page_files.h"
#include "driver/ddi/pdev_internal.h"
#include "driver/ddi/photo_record.h"
#include "driver/ddi/photo_gates.h"
#include "driver/ddi/preview.h"
#include "driver/ddi/render_feed.h"
#include "driver/ddi/spool_output.h"
#include "driver/ddi/surface_utils.h"
#include "driver/imaging/addon.h"
#include "driver/imaging/decode_surf.h"
#include "driver/imaging/noise_filter.h"
#include "driver/imaging/pattern_print.h"
#include "driver/imaging/photo_corr_sources.h"
#include "driver/imaging/scaler.h"
#include "driver/settings/capability_pdev.h"
#include "driver/settings/devmode.h"
#include "driver/settings/printer_status.h"
#include "driver/settings/spooler_utils.h"
#include "driver/settings/usage_log.h"
#include "driver/settings/user_file_ops.h"
#include "platform/win_base.h"

namespace {

// Settings bytes.
constexpr uint32_t kSetMediaType = ps_MediaType * 4;  // 20
// The setting constants are byte offsets while pd_Settings is indexed in 32-bit words, so
// SetSettingByte divides by 4 first: 452 selects word 113.
constexpr uint32_t kSetMonoGuardA = 56;
constexpr uint32_t kSetMonoGuardB = 60;
constexpr uint32_t kSetLayoutKind = 208;
constexpr uint32_t kSetBackSide = 452;
constexpr uint32_t kSetBackRotated = 460;
constexpr uint32_t kSetFeature148 = 592;
constexpr uint32_t kSetFormMode = 676;
constexpr uint32_t kSetOverlayMode = 680;
constexpr uint32_t kLayoutPatternPrint = 8;
constexpr uint32_t kFormModeOverlay = 2;
constexpr uint32_t kFormModeRegister = 3;
constexpr uint32_t kOverlayNoOutput = 3;

// Capability items.
constexpr uint32_t kItemDataFile = 100;
constexpr uint32_t kItemRenderer = 304;
constexpr uint32_t kItemGreyPages = 335;
constexpr uint32_t kItemPatternConfig = 4105;
constexpr uint32_t kItemMirroredFeed = 4136;
constexpr uint32_t kItemBandCaps = 4152;
constexpr uint32_t kItemCapFlags = 4219;
constexpr uint32_t kItemThreadedSpool = 4220;
constexpr uint32_t kRendererBytes = 24;
constexpr uint32_t kRendererSizeWord = 4;    // offset 16
constexpr uint32_t kRendererFlagBelow = 101;  // first word below this: the engine's flag
constexpr uint32_t kCapBandMask = 1u << 20;
constexpr uint32_t kAddOnPathChars = 261;

// State bits the flow clears at each page start (tracking failed, photo correction off,
// drawing ignored).
constexpr uint32_t kStatePageStartClear = kStateTrackingFailed | kStatePhotoPass | kStateIgnoreDrawing;
// One bit for each stage that DrvStartPage opens. PdevCloseStages clears the three together after
// its closing calls, even when one of those calls failed.
constexpr uint32_t kStageBits = kStateRendererOpen | kStateJobOpen | kStateDocumentOpen;

constexpr uint16_t kPrintFlagNoCount = 0x2;  // pd_PrintFlags bit 1
constexpr uint16_t kDuplexKindBack = 0x2;    // pd_Duplex bit 1: back sides are framed
constexpr uint16_t kDuplexKindSingle = 0x1;
constexpr uint32_t kDrawKindShrink = 32;
// A band position of -1 in both coordinates means that no band is left. The hooks report it at the
// end of a page, and the loop in DrvSendPage stops on it.
constexpr LONG kNoBand = -1;
constexpr ULONG kPerBandFailed = 0xFFFFFFFF;

// True when at least one of the given bits is set, not when all of them are. DrvEndDoc depends on
// this when it asks about a failed job and a job without output in one call.
bool Has(const Pdev* pdev, uint32_t bits) { return (pdev->pd_StateFlags & bits) != 0; }
void Set(Pdev* pdev, uint32_t bits) { pdev->pd_StateFlags |= bits; }
void Clear(Pdev* pdev, uint32_t bits) { pdev->pd_StateFlags &= ~bits; }
// Replaces the whole 32-bit word at the byte offset, not a single byte. A missing settings block
// or an offset past its end is ignored without an error.
void SetSettingByte(Pdev* pdev, uint32_t byte, uint32_t value) {
  if (pdev->pd_Settings != nullptr && byte / 4 < pdev->pd_SettingsCount) pdev->pd_Settings[byte / 4] = value;
}

// Words of an item into words (up to n); the count answered, 0 when it is not.
uint32_t QueryWords(const Pdev* pdev, uint32_t item, uint32_t* words, uint32_t n) {
  uint32_t returned = 0;
  // Clearing first lets callers read words that a short answer did not reach as 0.
  std::memset(words, 0, n * sizeof *words);
  if (!PdevQueryCapability(PdevSourceOf(pdev), item, n * 4, words, &returned)) return 0;
  // Counts whole words only and never more than the caller's room: with n = 6, an answer of 10
  // bytes gives 2 and one of 40 bytes gives 6.
  return std::min(returned / 4, n);
}
bool QueryWord(const Pdev* pdev, uint32_t item, uint32_t* value) { return QueryWords(pdev, item, value, 1) == 1; }

bool Landscape(const Pdev* pdev) { return (pdev->pd_Orientation & kOrientLandscape) != 0; }
// Copies count as made by the processor only with at least two job copies and bit 0 of pd_Duplex
// clear. The page flow then looks for stored pages under the key pd_ReplayCopies.
bool ProcessorCopies(const Pdev* pdev) {
  return pdev->pd_ProcessorCopies && pdev->pd_JobCopies >= 2 && !(pdev->pd_Duplex & kDuplexKindSingle);
}

void ReportOrigin(const Pdev* pdev, POINTL* origin) {
  if (origin == nullptr) return;
  // The end marker must pass through unshifted. With a band origin of 100, adding it would turn -1
  // into 99 and the caller would not see the end of the page.
  if (pdev->pd_BandLeft == kNoBand && pdev->pd_BandTop == kNoBand) {
    *origin = {kNoBand, kNoBand};
  } else {
    *origin = {pdev->pd_BandLeft + pdev->pd_BandOriginX, pdev->pd_BandTop + pdev->pd_BandOriginY};
  }
}
void ReportNoBand(POINTL* origin) {
  if (origin != nullptr) *origin = {kNoBand, kNoBand};
}
// A stored band position pair (first value in the low half) becomes the band position.
void TakeStoredOrigin(Pdev* pdev, uint64_t pair) {
  // Each half goes through uint32_t before it becomes signed, so negative positions survive: a
  // pair with all bits set gives -1, -1, the end marker. AnalysingPassStep packs pd_PassOrigin in
  // the same layout.
  pdev->pd_BandLeft = static_cast<int32_t>(static_cast<uint32_t>(pair));
  pdev->pd_BandTop = static_cast<int32_t>(static_cast<uint32_t>(pair >> 32));
}

// The add-on data file beside the driver: the driver's folder and item 100's file name.
WCHAR* BuildAddOnPath(const Pdev* pdev) {
  // The block holds 261 characters and a terminator. It goes to pd_AddOnPath, and
  // StageCloseRenderer releases it there.
  auto* path = static_cast<WCHAR*>(GlobalAlloc(GPTR, (kAddOnPathChars + 1) * sizeof(WCHAR)));
  if (path == nullptr) return nullptr;
  const WCHAR* driver = pdev->pd_DriverInfo != nullptr ? pdev->pd_DriverInfo->pDriverPath : nullptr;
  size_t n = 0;
  if (driver != nullptr) {
    size_t cut = 0;
    for (size_t i = 0; driver[i] != 0 && i < kAddOnPathChars; ++i) {
      if (driver[i] == u'\\') cut = i + 1;
    }
    std::memcpy(path, driver, cut * sizeof(WCHAR));
    n = cut;
  }
  WCHAR name[kAddOnPathChars + 1] = {};
  uint32_t returned = 0;
  // The query is offered one character less than the array holds, so the zeroed last element still
  // ends the name when the answer fills the room. When the query fails, the path is just the
  // folder.
  if (PdevQueryCapability(PdevSourceOf(pdev), kItemDataFile, kAddOnPathChars * sizeof(WCHAR), name, &returned)) {
    // The shared limit on n cuts a long folder and name at 261 characters and keeps the last
    // element for the terminator.
    for (size_t i = 0; name[i] != 0 && n < kAddOnPathChars; ++i) path[n++] = name[i];
  }
  path[n] = 0;
  return path;
}

// The band palette's colours (red in the low byte) for the feed's conversion of bands
// below 24 bits.
uint32_t BandColours(const Pdev* pdev, uint32_t* colours) {
  // The caller's array must have room for 256 entries. A return of 0 means the depth needs no
  // palette, and PageSetup then passes a null palette to the renderer.
  switch (pdev->pd_BitsPerPixel) {
    case 1:
      colours[0] = 0x000000;
      colours[1] = 0xFFFFFF;
      return 2;
    case 4: {
      static constexpr uint32_t kFourBit[] = {0x000000, 0x0000FF, 0x00FF00, 0x00FFFF,
                                              0xFF0000, 0xFF00FF, 0xFFFF00, 0xFFFFFF};
      // Indexes 0 to 7 take the table's colours; 8 to 15 have no colour of their own here and
      // become white.
      for (uint32_t i = 0; i < 16; ++i) colours[i] = i < 8 ? kFourBit[i] : 0xFFFFFF;
      return 16;
    }
    case 8:
      // The grey band, or the inverted grey of a band whose white is 0.
      for (uint32_t i = 0; i < 256; ++i) {
        // With an erase colour of 0, index 0 must come out as white: 255 - 0 gives 0xFFFFFF.
        // Otherwise the index is the grey level itself, and the multiplication copies it to all
        // three channels, so 0x80 becomes 0x808080.
        const uint32_t g = pdev->pd_EraseColor == 0 ? 255 - i : i;
        colours[i] = g * 0x010101;
      }
      return 256;
    default: return 0;
  }
}

// ---- band mask ----

void BandMaskPrepare(Pdev* pdev) {
  // The mask is kept from band to band. Its size is compared only when bands may change size, and
  // a mask that no longer fits is dropped here and made again below.
  const bool resize = (pdev->pd_Options & kOptPerBandSize) && pdev->pd_BandMask != nullptr &&
                      (static_cast<uint32_t>(pdev->pd_BandMask->sizlBitmap.cx) != pdev->pd_BandWidth ||
                       static_cast<uint32_t>(pdev->pd_BandMask->sizlBitmap.cy) != pdev->pd_BandHeight);
  if (resize) {
    TempBitmapDelete(pdev->pd_BandMask);
    pdev->pd_BandMask = nullptr;
  }
  if (pdev->pd_BandMask == nullptr) {
    // Rows of one bit per pixel are rounded up to whole 32-bit words: a width of 100 gives 131 /
    // 32 = 4 words, or 16 bytes. The sum is done in 64 bits so that a large width cannot wrap.
    const LONG stride = static_cast<LONG>((static_cast<uint64_t>(pdev->pd_BandWidth) + 31) / 32 * 4);
    pdev->pd_BandMask = TempBitmapCreate({static_cast<LONG>(pdev->pd_BandWidth), static_cast<LONG>(pdev->pd_BandHeight)},
                                         stride, BMF_1BPP, BMF_TOPDOWN | BMF_NOZEROINIT);
  }
  if (pdev->pd_BandMask == nullptr) {
    // Failing to get a mask does not fail the band. The option is switched off instead, so
    // BandErase stops asking for a mask until PdevGatherStatus sets the option again.
    pdev->pd_Options &= ~kOptBandMask;
    return;
  }
  // The bitmap is created without clearing, so this erase gives it its first defined contents. It
  // covers the current band's extent, which can be smaller than the full band size the bitmap was
  // made for.
  RECTL r = {0, 0, static_cast<LONG>(pdev->pd_BandCx), static_cast<LONG>(pdev->pd_BandCy)};
  EngEraseSurface(pdev->pd_BandMask, &r, 1);
}

// ---- status at job start ----

BOOL PdevGatherStatus(Pdev* pdev) {
  // Preview and printing each keep their own bit, so the first gathering of either kind uses
  // kGatherFirst even after the other has run. The bit is set before the call, so a failed attempt
  // also makes the next one a later one.
  const uint32_t bit = pdev->pd_PreviewMode ? kStatePreviewStatusGathered : kStateStatusGathered;
  const uint32_t mode = Has(pdev, bit) ? kGatherLater : kGatherFirst;
  Set(pdev, bit);
  const WCHAR* data_file = pdev->pd_DriverInfo != nullptr ? pdev->pd_DriverInfo->pDataFile : nullptr;
  if (!GatherStartOfJobStatus(pdev->pd_Printer, pdev->pd_DataFileLibrary, data_file, mode, pdev->pd_JobStatus,
                              reinterpret_cast<PrivateSettings*>(pdev->pd_Settings), nullptr)) {
    return FALSE;
  }
  uint32_t caps[2] = {};
  // The dedicated item wins; the second word of the band item is the fallback. When neither
  // answers, pd_CapFlags keeps the value it had.
  if (QueryWord(pdev, kItemCapFlags, &caps[0])) {
    pdev->pd_CapFlags = caps[0];
  } else if (QueryWords(pdev, kItemBandCaps, caps, 2) == 2) {
    pdev->pd_CapFlags = caps[1];
  }
  const uint16_t mode_c = pdev->pd_ColorMode;
  // A mask is considered only for three band formats, with both guard settings not negative, and
  // not for pattern layouts, previews or zoomed-down bands. This function only adds the option; it
  // does not take an earlier one away.
  const bool mask_wanted = (mode_c == kColorBgr24 || mode_c == kColorMask8 || mode_c == kColorGrey8) &&
                           PdevSettingSigned(pdev, kSetMonoGuardA) >= 0 && PdevSettingSigned(pdev, kSetMonoGuardB) >= 0 &&
                           PdevSetting(pdev, kSetLayoutKind) != kLayoutPatternPrint && !pdev->pd_PreviewMode &&
                           !pdev->pd_ZoomDown;
  if (mask_wanted && (pdev->pd_CapFlags & kCapBandMask)) pdev->pd_Options |= kOptBandMask;
  uint32_t mirrored = 0;
  // An item that is not answered counts as not mirrored.
  pdev->pd_MirroredFeed = QueryWord(pdev, kItemMirroredFeed, &mirrored) && mirrored != 0;
  return TRUE;
}

// ---- the page hooks' shared steps ----

// After a page's last band: a page fed to its end, or dropped when it failed.
BOOL FinishPage(Pdev* pdev, bool ok) { return PageFinish(pdev, !ok || Has(pdev, kStateJobFailed)) && ok; }

// The replay of stored copies (page files, form writer). Neither exists yet, so a replay
// step only happens when one of them says it holds the page.
BOOL ReplayStep(Pdev* pdev, POINTL* origin) {
  // With several copies, one call handles at most one stored copy. DrvNextBand enters with the
  // index at 2, so for three copies the first finished replay moves it to 3 and starts that copy's
  // output, and the second finds no copy left and ends the page.
  if (pdev->pd_Copies > 1) {
    bool done = false;
    if (pdev->pd_FormWriter == nullptr) {
      if (!SpoolPageFileReplay(pdev, 1, &done)) {
        ReportNoBand(origin);
        return FALSE;
      }
    } else {
      // With a form writer there is nothing to replay from a page file, so the copy counts as done
      // at once.
      done = true;
    }
    if (done) {
      if (!SpoolPoll(pdev, kSpoolPollBoundary)) {
        ReportNoBand(origin);
        return FALSE;
      }
      if (pdev->pd_CopyIndex < pdev->pd_Copies) {
        ++pdev->pd_CopyIndex;
        if (!PageBeginOutput(pdev)) {
          ReportNoBand(origin);
          return FALSE;
        }
      } else {
        // The last copy is out: replaying ends, the stored page is deleted, and the end marker
        // tells the caller to stop asking for bands.
        Clear(pdev, kStateReplaying | kStatePageOption);
        SpoolPageFileDelete(pdev, 1);
        ReportNoBand(origin);
        return TRUE;
      }
    }
    // A real position is reported although nothing will be drawn there. It keeps the caller coming
    // back until the remaining copies have been replayed.
    ReportOrigin(pdev, origin);
    return TRUE;
  }
  bool done = false;
  // With a single copy the stored page is replayed completely within this one call, in as many
  // steps as it needs.
  while (!done) {
    if (!SpoolPageFileReplay(pdev, static_cast<int32_t>(pdev->pd_ReplayCopies), &done)) {
      ReportNoBand(origin);
      return FALSE;
    }
  }
  // The page is finished while the replaying bit is still set, because PageFinish then skips the
  // renderer, for which PageSetup started no page. Clearing the bit first would send it down that
  // path.
  PageFinish(pdev, false);
  Clear(pdev, kStateReplaying);
  ReportNoBand(origin);
  return TRUE;
}

// The analysing pass of the photo correction: bands are drawn for their sources only;
// at its end the same bands are drawn again for output.
BOOL AnalysingPassStep(Pdev* pdev, POINTL* origin) {
  // The start position and band size are saved once, at the first band of the pass, since
  // BandAdvance moves the position. The end of the pass restores them so that output starts from
  // the same band.
  if (!Has(pdev, kStatePassSaved)) {
    pdev->pd_PassOrigin = static_cast<uint32_t>(pdev->pd_BandLeft) | uint64_t{static_cast<uint32_t>(pdev->pd_BandTop)} << 32;
    pdev->pd_PassBandSize = pdev->pd_BandCx | uint64_t{pdev->pd_BandCy} << 32;
    Set(pdev, kStatePassSaved);
  }
  // Overwritten at every step, so after the pass it holds the last band analysed. DrvNextBand
  // compares against it to learn when the output pass has used the collected sources for the last
  // time.
  pdev->pd_PassStart[0] = static_cast<uint32_t>(pdev->pd_BandLeft);
  pdev->pd_PassStart[1] = static_cast<uint32_t>(pdev->pd_BandTop);
  const bool end = BandAdvance(pdev) != FALSE;
  // The pass goes on only while bands remain, the photo pass bit is clear and either the continue
  // bit or the option asks for more. The continue bit is used up here, so it has to be set again
  // for each further band.
  if (!end && !Has(pdev, kStatePhotoPass) && (Has(pdev, kStatePassMayContinue) || (pdev->pd_Options & kOpt12))) {
    Clear(pdev, kStatePassMayContinue);
    BandClip(pdev);
  } else {
    // When the photo pass bit is already set, the sources are not analysed and the flow just goes
    // back to the first band for output.
    if (!Has(pdev, kStatePhotoPass)) {
      Set(pdev, kStateSourcesAnalysed);
      if (!PhotoCorrAnalyseSources(pdev)) {
        ReportNoBand(origin);
        return FALSE;
      }
    }
    TakeStoredOrigin(pdev, pdev->pd_PassOrigin);
    pdev->pd_BandCx = static_cast<uint32_t>(pdev->pd_PassBandSize);
    pdev->pd_BandCy = static_cast<uint32_t>(pdev->pd_PassBandSize >> 32);
    Clear(pdev, kStateAnalysingPass | kStatePassMayContinue | kStatePassSaved);
  }
  // The next drawing must start on a fresh band. With the erased bit cleared, BandErase will erase
  // again instead of returning early, and the old drawn area no longer counts.
  SetRect4(&pdev->pd_DrawnRect, 0, 0, 0, 0);
  Clear(pdev, kStateBandErased | kStateBandMaskOff);
  ReportOrigin(pdev, origin);
  return TRUE;
}

}  // namespace

// ---- geometry ----

BOOL PageFeedCompute(const Pdev* pdev, PageFeed* feed) {
  const uint32_t rotation = pdev->pd_Orientation;
  // Only the four quarter turns 0 to 3 are accepted; a value with further bits set is refused
  // before it can select a wrong side below.
  if (rotation > 3) return FALSE;
  const bool landscape = Landscape(pdev);
  // The engine page lies in the feed direction: its width across the paper at the
  // horizontal resolution, its height along the paper at the vertical one. After the
  // landscape exchange the record's X values are the paper's vertical ones.
  const uint64_t size_w = landscape ? pdev->pd_ImageSizeY : pdev->pd_ImageSizeX;
  const uint64_t res_w = landscape ? pdev->pd_ResY : pdev->pd_ResX;
  const uint64_t size_h = landscape ? pdev->pd_ImageSizeX : pdev->pd_ImageSizeY;
  const uint64_t res_h = landscape ? pdev->pd_ResX : pdev->pd_ResY;
  const uint64_t band_w = landscape ? pdev->pd_ImageHeight : pdev->pd_ImageWidth;
  const uint64_t band_h = landscape ? pdev->pd_ImageWidth : pdev->pd_ImageHeight;
  // The page is never smaller than the band area, so the subtractions below cannot go under zero.
  // A size of 21000 at resolution 600 gives 12600000 / 2540 = 4960; were the bands 5000 wide, the
  // page would be 5000 wide as well.
  const uint64_t w = std::max(size_w * res_w / 2540, band_w);
  const uint64_t h = std::max(size_h * res_h / 2540, band_h);
  if (w == 0 || h == 0 || w > kRenderMaxWidth || h > kRenderMaxHeight) return FALSE;
  feed->pf_Width = static_cast<uint32_t>(w);
  feed->pf_Height = static_cast<uint32_t>(h);
  feed->pf_BandWidth = static_cast<uint32_t>(band_w);
  feed->pf_BandRows = static_cast<uint32_t>(band_h);
  const uint32_t rows = static_cast<uint32_t>(h - band_h), pad = static_cast<uint32_t>(w - band_w);
  // Which side takes the blank rows and pads follows the turn of the band into the feed.
  const bool before = rotation == 2 || (rotation == 1 && pdev->pd_LongEdgeFlip) || (rotation == 3 && !pdev->pd_LongEdgeFlip);
  // The whole difference goes to one end and is never split. With a page of 7016 rows and bands
  // covering 6800, the 216 blank rows come first for rotation 2 and last for rotation 0.
  feed->pf_BlankBefore = before ? rows : 0;
  feed->pf_BlankAfter = before ? 0 : rows;
  feed->pf_PadLeft = before ? pad : 0;
  feed->pf_PadRight = before ? 0 : pad;
  // Mirroring exchanges left and right only; the blank rows before and after the bands stay where
  // they are.
  if (pdev->pd_MirroredFeed) std::swap(feed->pf_PadLeft, feed->pf_PadRight);
  return TRUE;
}

// ---- elapsed time ----

void FlowMarkBandStart(Pdev* pdev) {
  ENG_TIME_FIELDS now{};
  EngQueryLocalTime(&now);
  // The record keeps the time as raw storage, so the copy is valid only while both sizes agree.
  // The build stops if they ever differ.
  static_assert(sizeof now == sizeof pdev->pd_BandStartTime);
  std::memcpy(pdev->pd_BandStartTime, &now, sizeof now);
  pdev->pd_BandStartTick = GetTickCount64();
}

// Adds the time since the last FlowMarkBandStart to the page's total, which PageSetup sets back to
// 0. A clock reading before the mark adds nothing, and the total stays at the 32-bit maximum
// instead of wrapping.
void FlowAddElapsed(Pdev* pdev) {
  const uint64_t now = GetTickCount64();
  const uint64_t elapsed = now >= pdev->pd_BandStartTick ? now - pdev->pd_BandStartTick : 0;
  pdev->pd_RenderMs = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{pdev->pd_RenderMs} + elapsed, UINT32_MAX));
}

// ---- stages ----

BOOL StageOpenRenderer(Pdev* pdev) {
  pdev->pd_JobPageCount = 0;
  pdev->pd_SheetSide = 0;
  pdev->pd_PageNumber = 0;
  // Each step runs only if the ones before it succeeded, so a failure falls through to one common
  // clean-up instead of needing its own exit.
  bool ok = (pdev->pd_JobStatus = AllocJobStatusPair()) != nullptr;
  if (ok) ok = (pdev->pd_AddOnPath = BuildAddOnPath(pdev)) != nullptr;
  if (ok) ok = AddOnCreateJobSession(pdev) != FALSE;
  uint32_t renderer[kRendererBytes / 4] = {};
  // Word 4 is read below, so the answer must hold at least five words; a shorter one fails the
  // stage.
  if (ok) ok = QueryWords(pdev, kItemRenderer, renderer, kRendererBytes / 4) > kRendererSizeWord;
  if (ok) {
    const uint32_t size = renderer[kRendererSizeWord];
    ok = RenderOpenSession(pdev, &pdev->pd_RenderSession, size, size, renderer[0] < kRendererFlagBelow) != FALSE;
  }
  // The stage must clean up after itself on failure. DrvStartPage sets the stage bit only on
  // success, and PdevCloseStages skips a stage whose bit is not set. The job and document stages
  // follow the same rule.
  if (!ok) StageCloseRenderer(pdev);
  return ok ? TRUE : FALSE;
}

// Also runs on a half-opened stage, so the optional objects are tested before they are released.
// Fields are set to null afterwards so that a later close does not release them twice.
BOOL StageCloseRenderer(Pdev* pdev) {
  PreviewClosePage(pdev);
  FreeJobStatusPair(pdev->pd_JobStatus);
  pdev->pd_JobStatus = nullptr;
  MemFreeIndirect(&pdev->pd_AddOnPath);
  if (pdev->pd_PhotoSources != nullptr) PhotoCorrFreeSources(pdev);
  pdev->pd_PhotoSources = nullptr;
  if (pdev->pd_Impersonation != nullptr) ReleasePdevImpersonation(&pdev->pd_Impersonation);
  pdev->pd_Impersonation = nullptr;
  if (pdev->pd_DecodeSurf != nullptr) DecodeSurfUnload(pdev);
  pdev->pd_DecodeSurf = nullptr;
  // Both sessions are closed before the results are combined; joining the calls with && would
  // leave the render session open when the add-on failed to close.
  const bool addon = AddOnCloseJobSession(pdev) != FALSE;
  const bool render = RenderCloseSession(pdev->pd_RenderSession) != FALSE;
  pdev->pd_RenderSession = nullptr;
  return addon && render ? TRUE : FALSE;
}

BOOL StageOpenJob(Pdev* pdev) {
  pdev->pd_PreviewPages = 0;
  uint32_t threaded = 0;
  // Threaded spooling needs all three: the item is answered, its value is exactly 1, and the
  // printer is local. Otherwise the bit is cleared, so a value from an earlier job does not
  // linger.
  if (QueryWord(pdev, kItemThreadedSpool, &threaded) && threaded == 1 && IsLocalPrinter(pdev->pd_Printer)) {
    Set(pdev, kStateThreadedSpool);
  } else {
    Clear(pdev, kStateThreadedSpool);
  }
  bool ok = SpoolCreate(pdev);
  const uint32_t form_mode = PdevSetting(pdev, kSetFormMode);
  const uint32_t overlay_mode = PdevSetting(pdev, kSetOverlayMode);
  // Three ways to run a job: without output, registering a form, or normal printing with an
  // optional overlay. The output module is loaded only in the third, and only if the overlay did
  // not turn output off.
  if (ok && overlay_mode == kOverlayNoOutput && form_mode != kFormModeRegister) {
    SpoolPoll(pdev, kSpoolPollBoundary);
    Set(pdev, kStateNoOutput);
  } else if (ok && form_mode == kFormModeRegister) {
    const uint32_t r = FormStartRegister(pdev, &pdev->pd_FormWriter);
    // The no-output bits are tested before the failure value, so such a result keeps the stage
    // successful even when no writer was created.
    if (r & kFormNoOutputBits) {
      Set(pdev, kStateNoOutput);
    } else if (r == kFormFailed || pdev->pd_FormWriter == nullptr) {
      Set(pdev, kStateJobFailed);
      ok = false;
    }
  } else if (ok) {
    if (form_mode == kFormModeOverlay) {
      const uint32_t r = FormOpenOverlay(pdev, &pdev->pd_FormReader);
      if (r & kFormNoOutputBits) {
        Set(pdev, kStateNoOutput);
      } else if (r != 0) {
        ok = false;
      }
    }
    if (ok && !Has(pdev, kStateNoOutput)) ok = OutModLoad(pdev);
  }
  // Without its object the job goes on without the pattern.
  if (ok && PdevSetting(pdev, kSetLayoutKind) == kLayoutPatternPrint) PatternPrintCreate(pdev);
  if (ok && !Has(pdev, kStateNoOutput)) {
    // The usage log never fails a job.
    if (PdevOpenUsageLog(pdev)) PdevCountJobUsage(pdev);
  }
  if (!ok) StageCloseJob(pdev);
  return ok ? TRUE : FALSE;
}

// A failing step makes the result FALSE but does not stop the later ones, so the spool output and
// the usage log are closed in any case. With a form writer, finishing the form takes the place of
// closing the overlay and unloading the output module.
BOOL StageCloseJob(Pdev* pdev) {
  bool ok = true;
  if (pdev->pd_FormWriter == nullptr) {
    if (pdev->pd_FormReader != nullptr) FormOverlayClose(pdev->pd_FormReader);
    pdev->pd_FormReader = nullptr;
    if (pdev->pd_OutMod != nullptr && !OutModUnload(pdev)) ok = false;
  } else {
    if (!FormFinishRegister(pdev->pd_FormWriter, pdev)) {
      Set(pdev, kStateJobFailed);
      ok = false;
    }
    pdev->pd_FormWriter = nullptr;
  }
  if (pdev->pd_PatternPrint != nullptr) PatternPrintDestroy(pdev->pd_PatternPrint);
  pdev->pd_PatternPrint = nullptr;
  if (!SpoolDestroy(pdev)) ok = false;
  if (pdev->pd_UsageLog != nullptr) PdevCloseUsageLog(pdev);
  pdev->pd_UsageLog = nullptr;
  return ok ? TRUE : FALSE;
}

BOOL StageOpenDoc(Pdev* pdev) {
  pdev->pd_DocPageCount = 0;
  if (Has(pdev, kStateNoOutput) || pdev->pd_PreviewMode) return TRUE;
  // The form mode may differ from the one under which the reader was opened. A reader left over
  // from an overlay document would otherwise still be applied to this document's bands.
  if (PdevSetting(pdev, kSetFormMode) != kFormModeOverlay && pdev->pd_FormReader != nullptr) {
    FormOverlayClose(pdev->pd_FormReader);
    pdev->pd_FormReader = nullptr;
  }
  bool ok = true;
  // With a poster layout the output module's document is started once; the bit makes later
  // documents of the job skip this step.
  if (!Has(pdev, kStatePosterDocStarted) && pdev->pd_FormWriter == nullptr && !(pdev->pd_PrintFlags & kPrintFlagNoCount)) {
    ok = OutModStartDoc(pdev);
    if (ok && pdev->pd_PosterLayout) Set(pdev, kStatePosterDocStarted);
  }
  if (ok) ok = SpoolPoll(pdev, kSpoolPollBoundary);
  if (ok && pdev->pd_PatternPrint != nullptr) {
    uint32_t words[16] = {};
    // Word 7 is read next, so fewer than eight words fail the document.
    ok = QueryWords(pdev, kItemPatternConfig, words, 16) >= 8;
    const bool flag = ok && words[7] == 1 && (PdevSetting(pdev, kSetFeature148) != 1 || pdev->pd_PatternKind == 2);
    // A layout the pattern print refuses drops the object (it clears the field itself) and the
    // job goes on without the pattern.
    if (ok) PatternPrintConfigure(pdev, flag ? TRUE : FALSE);
  }
  if (!ok) StageCloseDoc(pdev);
  return ok ? TRUE : FALSE;
}

BOOL StageCloseDoc(Pdev* pdev) {
  bool ok = true;
  // The same condition under which StageOpenDoc returned early, so the output module is not asked
  // to end a document that was never started. The scaler, tracker and preview file below are
  // released in every mode.
  if (!Has(pdev, kStateNoOutput) && !pdev->pd_PreviewMode) {
    if (pdev->pd_FormWriter == nullptr && pdev->pd_OutMod != nullptr && !OutModEndDoc(pdev)) ok = false;
    if (!SpoolPoll(pdev, kSpoolPollBoundary)) ok = false;
  }
  if (pdev->pd_Scaler != nullptr) ScalerDestroy(static_cast<Scaler*>(pdev->pd_Scaler));
  pdev->pd_Scaler = nullptr;
  DrawTrackDestroy(&pdev->pd_DrawTracker);
  PreviewClosePage(pdev);
  return ok ? TRUE : FALSE;
}

// Closes in the reverse of the opening order: an open page is abandoned first, then document, job
// and renderer. A failure is remembered, but the outer stages are still closed.
BOOL PdevCloseStages(Pdev* pdev) {
  if (Has(pdev, kStatePageOpen)) PageFinish(pdev, true);
  bool ok = true;
  if (Has(pdev, kStateDocumentOpen) && !StageCloseDoc(pdev)) ok = false;
  if (Has(pdev, kStateJobOpen) && !StageCloseJob(pdev)) ok = false;
  if (Has(pdev, kStateRendererOpen) && !StageCloseRenderer(pdev)) ok = false;
  Clear(pdev, kStageBits);
  return ok ? TRUE : FALSE;
}

// ---- pages ----

BOOL PageBeginOutput(Pdev* pdev) {
  if (pdev->pd_PrintFlags & kPrintFlagNoCount) return TRUE;
  // These settings are written before OutModStartPage so that they are in place when the page
  // starts. Sides 1, 2, 3 give the back-side values 0, 1, 0.
  if (pdev->pd_Duplex & kDuplexKindBack) {
    SetSettingByte(pdev, kSetBackRotated, pdev->pd_BackRotated);
    SetSettingByte(pdev, kSetBackSide, pdev->pd_SheetSide % 2 == 0 ? 1 : 0);
  }
  // The order matters: the output module starts the page, then the overlay is read, and the page
  // is counted only once both have succeeded.
  if (!OutModStartPage(pdev) || !SpoolPoll(pdev, kSpoolPollBoundary)) return FALSE;
  if (pdev->pd_FormReader != nullptr && !FormReadPageStart(pdev->pd_FormReader)) return FALSE;
  PdevCountPageUsage(pdev);  // the log never fails a page
  return TRUE;
}

BOOL PageSetup(Pdev* pdev) {
  pdev->pd_PreviewOffset = 0;
  if (!AddOnPreparePage(pdev)) return FALSE;
  if (pdev->pd_PreviewMode) {
    PreviewClosePage(pdev);  // a page abandoned before its end left its file open
    uint32_t record = 0, image = 0;
    HANDLE file = PreviewOpenFile(pdev->pd_PreviewName, &record, &image, pdev);
    if (file == INVALID_HANDLE_VALUE) return FALSE;
    pdev->pd_PreviewFile = file;
    pdev->pd_PreviewOffset = image;
    if (!PreviewWriteInfo(pdev, file, record) || !PreviewWriteBmpHeader(pdev, file)) {
      PreviewClosePage(pdev);
      return FALSE;
    }
  } else if (!Has(pdev, kStateNoOutput)) {
    ++pdev->pd_PageNumber;
    if (pdev->pd_FormWriter == nullptr && !PageBeginOutput(pdev)) return FALSE;
    // Set only after the page's output has begun. From here on, a failing step leaves the bit set,
    // and PdevCloseStages then abandons the page.
    Set(pdev, kStatePageOpen);
    pdev->pd_RenderMs = 0;
    // A replayed page comes from storage, so it gets no new page file, no feed figures and no
    // renderer page.
    if (!Has(pdev, kStateReplaying)) {
      if (pdev->pd_FormWriter != nullptr) {
        const uint32_t key = pdev->pd_ReplayCopies != 0 ? pdev->pd_ReplayCopies : pdev->pd_PageNumber;
        if (!FormWritePageStart(pdev->pd_FormWriter, pdev->pd_ReplayCopies != 0, key, pdev)) return FALSE;
      } else if (pdev->pd_FormReader == nullptr || !FormReaderMultiPage(pdev->pd_FormReader)) {
        // The first of several copies is offered to a page file for later replay. When
        // SpoolPageFileMayCreate refuses, as the stub in page_files_stub.cpp does, DrvNextBand has
        // the page drawn again for each further copy.
        if (pdev->pd_Copies >= 2 && pdev->pd_CopyIndex == 1) {
          if (SpoolPageFileMayCreate(pdev, 0, 0)) SpoolPageFileOpen(pdev, 1);
        } else if (ProcessorCopies(pdev) && pdev->pd_ReplayCopies != 0) {
          const int32_t key = static_cast<int32_t>(pdev->pd_ReplayCopies);
          if (SpoolPageFileMayCreate(pdev, key, 1) && !SpoolPageFileIsComplete(pdev, key)) SpoolPageFileOpen(pdev, key);
        }
      }
      if (pdev->pd_FormWriter == nullptr && !SpoolPageFileIsOpen(pdev) && pdev->pd_PageToTempFile) {
        SpoolPageFileOpen(pdev, -1);
        pdev->pd_BandWritten = 1;
      }
      PageFeed feed{};
      if (!PageFeedCompute(pdev, &feed)) return FALSE;
      pdev->pd_BlankRowsBefore = feed.pf_BlankBefore;
      pdev->pd_BlankRowsAfter = feed.pf_BlankAfter;
      pdev->pd_PadLeft = feed.pf_PadLeft;
      pdev->pd_PadRight = feed.pf_PadRight;
      uint32_t grey_pages = 0;
      const bool grey = QueryWord(pdev, kItemGreyPages, &grey_pages) && grey_pages == 1 && !pdev->pd_ColourPrint &&
                        PdevSetting(pdev, kSetMediaType) == 1;
      RenderSession* session = pdev->pd_RenderSession;
      // A job registered as a form stores its bands and prints nothing: it has no engine page.
      const bool engine = pdev->pd_FormWriter == nullptr;
      if (engine && !RenderStartPage(session, feed.pf_Width, feed.pf_Height, grey ? kRenderPageGrey : kRenderPageBgr)) {
        return FALSE;
      }
      uint32_t colours[256];
      const uint32_t entries = BandColours(pdev, colours);
      // The renderer must know the source format before rows arrive, and the leading blank rows
      // must come before the first band. If either fails, the page started above is abandoned
      // here.
      if (engine && (!RenderSetSourceFormat(session, pdev->pd_BitsPerPixel, entries != 0 ? colours : nullptr, entries) ||
                     !RenderPutBlankRows(session, pdev->pd_BlankRowsBefore))) {
        RenderAbandonPage(session);
        return FALSE;
      }
    }
    if (!SpoolPoll(pdev, kSpoolPollPageStart)) return FALSE;
    if (pdev->pd_PatternPrint != nullptr) PatternPrintResetPage(pdev);
  }
  // Reached by preview and no-output pages too, because they also walk through bands from the
  // start.
  BandReset(pdev);
  if (pdev->pd_Options & kOptNoiseFilter) NoiseFilterStartPage(pdev);
  return TRUE;
}

BOOL PageFinish(Pdev* pdev, bool abandon) {
  // The add-on and the noise filter end their page first and in every mode, before the early
  // returns, to match their start in PageSetup.
  AddOnEndPage(pdev);
  if (pdev->pd_Options & kOptNoiseFilter) NoiseFilterEndPage(pdev);
  if (pdev->pd_PreviewMode) {
    PreviewClosePage(pdev);
    return TRUE;
  }
  if (Has(pdev, kStateNoOutput)) return TRUE;
  bool ok = true;
  // The renderer part runs only for a page that was opened and drawn. A second call finds the open
  // bit cleared and does not end the page twice.
  if (!Has(pdev, kStateReplaying) && Has(pdev, kStatePageOpen)) {
    RenderSession* session = pdev->pd_RenderSession;
    const bool engine = pdev->pd_FormWriter == nullptr;
    if (abandon) {
      // A failed band or a cancelled job: the page stays unfinished and nothing more of it
      // reaches the printer.
      if (engine) RenderAbandonPage(session);
      // An abandoned page counts as failed, so the job is marked failed below and the later hooks
      // refuse to go on.
      ok = false;
    } else {
      // The trailing blank rows bring the row count up to the height given to RenderStartPage:
      // rows before, plus bands, plus rows after. They have to be put before RenderEndPage.
      ok = !engine || (RenderPutBlankRows(session, pdev->pd_BlankRowsAfter) && RenderEndPage(session));
      if (!ok) RenderAbandonPage(session);
      if (ok && pdev->pd_FormWriter == nullptr) {
        ok = OutModEndPage(pdev);
        if (ok && pdev->pd_FormReader != nullptr) ok = FormReadPageEnd(pdev->pd_FormReader);
      } else if (ok) {
        const uint64_t position = static_cast<uint32_t>(pdev->pd_BandLeft) |
                                  uint64_t{static_cast<uint32_t>(pdev->pd_BandTop)} << 32;
        ok = FormWritePageEnd(pdev->pd_FormWriter, position);
      }
    }
    if (SpoolPageFileIsOpen(pdev)) SpoolPageFileClose(pdev);
    if (ok && pdev->pd_PageToTempFile) {
      // The stored page is looked for under -1 first, then under the processor's copy number, and
      // last under 1.
      int32_t key = 1;
      if (SpoolPageFileIsComplete(pdev, -1)) {
        key = -1;
      } else if (ProcessorCopies(pdev) && SpoolPageFileIsComplete(pdev, static_cast<int32_t>(pdev->pd_ReplayCopies))) {
        key = static_cast<int32_t>(pdev->pd_ReplayCopies);
      }
      // Starts as done when no complete file exists under the key, so the loop does not run.
      // Otherwise it ends when the replay reports done or fails.
      bool done = !SpoolPageFileIsComplete(pdev, key);
      while (!done && SpoolPageFileReplay(pdev, key, &done)) {
      }
      if (key == -1) SpoolPageFileDelete(pdev, -1);
    }
    if (!ok) Set(pdev, kStateJobFailed);
  }
  // Reset only now, because the search for the stored page above still needs it as a key.
  pdev->pd_ReplayCopies = 0;
  Clear(pdev, kStatePageOpen);
  if (pdev->pd_CopyIndex >= pdev->pd_Copies) Clear(pdev, kStatePageOption);
  if (!abandon && !SpoolPoll(pdev, kSpoolPollBoundary)) ok = false;
  return ok ? TRUE : FALSE;
}

// ---- bands ----

BOOL BandErase(SURFOBJ* band) {
  Pdev* pdev = band != nullptr ? PdevCheck(band->dhpdev) : nullptr;
  if (pdev == nullptr) return FALSE;
  // Erasing happens once per band, on demand. The bit also records that the band holds something:
  // BandOutput sends a band without it as blank rows and does not read its pixels.
  if (Has(pdev, kStateBandErased)) return TRUE;
  SpoolPoll(pdev, kSpoolPollBandErase);
  RECTL r = {0, 0, static_cast<LONG>(pdev->pd_BandCx), static_cast<LONG>(pdev->pd_BandCy)};
  if (!EngEraseSurface(band, &r, pdev->pd_EraseColor)) return FALSE;
  if ((pdev->pd_Options & kOptBandMask) && !Has(pdev, kStateBandMaskOff) && pdev->pd_PatternPrint == nullptr) {
    BandMaskPrepare(pdev);
  }
  Set(pdev, kStateBandErased);
  // Records which band position this erase belongs to.
  pdev->pd_ErasedLeft = static_cast<uint32_t>(pdev->pd_BandLeft);
  pdev->pd_ErasedTop = static_cast<uint32_t>(pdev->pd_BandTop);
  DrawTrackResetBand(pdev->pd_DrawTracker);
  return TRUE;
}

BOOL BandOutput(Pdev* pdev, SURFOBJ* band) {
  if (!AddOnProcessBand(pdev, band)) {
    Set(pdev, kStateJobFailed);
    return FALSE;
  }
  if (pdev->pd_PatternPrint != nullptr) {
    // The pattern is put on every band, even one nothing was drawn on, so the surface must be
    // erased first. This also sets the erased bit, and the band is then sent as pixels instead of
    // blank rows.
    BandErase(band);
    if (!PatternPrintRenderBand(band, pdev)) {
      PatternPrintDestroy(pdev->pd_PatternPrint);
      pdev->pd_PatternPrint = nullptr;
      return TRUE;
    }
  }
  if (pdev->pd_PreviewMode) return PreviewWriteBand(band, pdev, pdev->pd_PreviewFile) ? TRUE : FALSE;
  if (Has(pdev, kStateNoOutput)) return TRUE;
  if (!SpoolPoll(pdev, kSpoolPollBandEnd)) return FALSE;
  if (pdev->pd_PageToTempFile) pdev->pd_BandWritten = 1;
  if (pdev->pd_FormWriter != nullptr) {
    // Forms are stored at the full resolution: a zoomed-down band is scaled up first.
    const bool zoom = pdev->pd_ZoomDown && pdev->pd_ResDivisor > 1;
    // Only a drawn band needs a scaled copy; an empty one just has its size multiplied. With a
    // divisor of 2, a band of 2400 by 128 is stored as 4800 by 256.
    const uint32_t scale = zoom ? static_cast<uint32_t>(pdev->pd_ResDivisor) : 1;
    const bool drawn = Has(pdev, kStateBandErased);
    SURFOBJ* source = zoom && drawn ? BandZoomUpCopy(band, pdev) : band;
    const bool stored = source != nullptr &&
                        FormWriteRows(pdev->pd_FormWriter, source->pvScan0, source->lDelta, pdev->pd_BandCx * scale,
                                      pdev->pd_BandCy * scale, drawn, pdev->pd_BitmapFormat);
    // The scaled copy belongs to this function, while the band itself belongs to the device record
    // and must not be deleted.
    if (source != band) TempBitmapDelete(source);
    if (!stored) {
      Set(pdev, kStateJobFailed);
      return FALSE;
    }
    return TRUE;
  }
  if (pdev->pd_FormReader != nullptr && !FormOverlayBand(pdev->pd_FormReader, pdev, band)) return FALSE;
  // Read after the overlay step, so a band that was erased during that step counts as drawn.
  const bool drawn = Has(pdev, kStateBandErased);
  RenderSession* session = pdev->pd_RenderSession;
  // Rows are counted along the feed. In landscape the band's width lies along the feed, so its
  // width is the number of blank rows.
  if (!drawn) return RenderPutBlankRows(session, Landscape(pdev) ? pdev->pd_BandCx : pdev->pd_BandCy);
  // A band that needs no turn, mirroring or padding goes to the renderer directly from the
  // surface. Every other case pays for a temporary copy in feed orientation.
  if (pdev->pd_Orientation == 0 && !pdev->pd_MirroredFeed && pdev->pd_PadLeft == 0 && pdev->pd_PadRight == 0) {
    return RenderPutRows(session, static_cast<const uint8_t*>(band->pvScan0), pdev->pd_BandCx, pdev->pd_BandCy,
                         band->lDelta);
  }
  SURFOBJ* copy = BandRotateCopy(band, pdev->pd_PadLeft, pdev->pd_PadRight);
  if (copy == nullptr) return FALSE;
  const BOOL ok = RenderPutRows(session, static_cast<const uint8_t*>(copy->pvScan0),
                                static_cast<uint32_t>(copy->sizlBitmap.cx), static_cast<uint32_t>(copy->sizlBitmap.cy),
                                copy->lDelta);
  TempBitmapDelete(copy);
  return ok;
}

extern "C" {

BOOL DrvStartDoc(SURFOBJ* surface, LPWSTR doc_name, DWORD job_id) {
  Pdev* pdev = PdevCheckSurface(surface);
  if (pdev == nullptr || Has(pdev, kStateJobFailed)) return FALSE;
  // A job number of 0 leaves the earlier one in place.
  if (job_id != 0) pdev->pd_JobId = job_id;
  if (pdev->pd_PreviewMode) {
    static constexpr char16_t kPreviewPrefix[] = u"ZorPV\n";
    constexpr size_t kPrefix = std::size(kPreviewPrefix) - 1;
    const bool prefixed = doc_name != nullptr && std::char_traits<char16_t>::compare(doc_name, kPreviewPrefix, kPrefix) == 0 &&
                          std::char_traits<char16_t>::length(doc_name) >= kPrefix;
    // The prefix is six characters long, so everything after its line feed is the preview file's
    // name. A name without the prefix is accepted only when an earlier call has already stored
    // one.
    if (prefixed) {
      const WCHAR* rest = doc_name + kPrefix;
      const size_t n = std::char_traits<char16_t>::length(rest);
      auto* copy = static_cast<WCHAR*>(GlobalAlloc(GMEM_FIXED, (n + 1) * sizeof(WCHAR)));
      if (copy == nullptr) return FALSE;
      std::memcpy(copy, rest, (n + 1) * sizeof(WCHAR));
      // The old name is released only after the new copy exists, so a failed allocation leaves the
      // record unchanged.
      MemFreeIndirect(&pdev->pd_PreviewName);
      pdev->pd_PreviewName = copy;
    } else if (pdev->pd_PreviewName == nullptr) {
      return FALSE;
    }
  }
  // The next DrvStartPage sees the cleared bit and opens the document stage again, while the
  // renderer and job stages stay open for the whole job.
  Clear(pdev, kStateDocumentOpen);
  return TRUE;
}

BOOL DrvStartPage(SURFOBJ* surface) {
  Pdev* pdev = PdevCheckSurface(surface);
  if (pdev == nullptr) return FALSE;
  bool ok = !Has(pdev, kStateJobFailed);
  bool gathered = false;
  // Stages are opened on demand at the first page that needs them, and each bit is set only after
  // its stage succeeded. Later pages skip straight to PageSetup.
  if (ok && !Has(pdev, kStateRendererOpen)) {
    ok = StageOpenRenderer(pdev) != FALSE;
    if (ok) Set(pdev, kStateRendererOpen);
  }
  if (ok && !pdev->pd_PreviewMode && !Has(pdev, kStateJobOpen)) {
    ok = PdevGatherStatus(pdev) && StageOpenJob(pdev);
    // Remembers that the status was just read for the job stage, so the document stage below does
    // not read it a second time for the same page.
    gathered = true;
    if (ok) Set(pdev, kStateJobOpen);
  }
  if (ok && !Has(pdev, kStateDocumentOpen)) {
    ok = (gathered || PdevGatherStatus(pdev)) && StageOpenDoc(pdev);
    if (ok) Set(pdev, kStateDocumentOpen);
  }
  if (ok) {
    pdev->pd_CopyIndex = 1;
    if (pdev->pd_PreviewMode) {
      ++pdev->pd_PreviewPages;
      if (Landscape(pdev) && pdev->pd_LongEdgeFlip) pdev->pd_Orientation |= kOrientTurned;
    } else {
      if (pdev->pd_PrintFlags < 2) {
        ++pdev->pd_JobPageCount;
        ++pdev->pd_DocPageCount;
        // With bit 1 of pd_Duplex set the sides are counted on, so odd numbers are fronts and even
        // ones backs. Otherwise each page is side 1.
        pdev->pd_SheetSide = (pdev->pd_Duplex & kDuplexKindBack) ? pdev->pd_SheetSide + 1 : 1;
      }
      if (pdev->pd_SheetCount[2] != 0 && pdev->pd_SheetCount[1] == pdev->pd_SheetCount[0]) pdev->pd_SheetCount[0] = 0;
      if (pdev->pd_Monochrome && pdev->pd_JobCopies == pdev->pd_CopyNumber) pdev->pd_SheetSide = 1;
      // The two half turns cancel each other: a page rotated by 180 degrees on a back side that is
      // itself rotated comes out unturned. The turn bit is worked out afresh for each page so that
      // a back side's turn does not carry over.
      const bool turned = pdev->pd_Rotate180 != (pdev->pd_BackRotated && pdev->pd_SheetSide % 2 == 0);
      pdev->pd_Orientation = static_cast<uint16_t>((pdev->pd_Orientation & ~kOrientTurned) | (turned ? kOrientTurned : 0));
    }
    // Must come before the replay and no-output steps below, since both set the ignore-drawing bit
    // again for this page.
    Clear(pdev, kStatePageStartClear);
    const bool stored = pdev->pd_FormWriter != nullptr
                            ? FormPageIsComplete(pdev->pd_FormWriter, pdev->pd_ReplayCopies)
                            : SpoolPageFileIsComplete(pdev, static_cast<int32_t>(pdev->pd_ReplayCopies));
    if (ProcessorCopies(pdev) && stored) Set(pdev, kStateReplaying | kStateIgnoreDrawing);
    ok = PageSetup(pdev) != FALSE;
  }
  if (ok) {
    if (Has(pdev, kStateNoOutput)) Set(pdev, kStateIgnoreDrawing);
    FlowMarkBandStart(pdev);
    return TRUE;
  }
  // A page that cannot start closes whatever stages are open, including those opened by earlier
  // pages.
  PdevCloseStages(pdev);
  return FALSE;
}

BOOL DrvStartBanding(SURFOBJ* surface, POINTL* origin) {
  Pdev* pdev = PdevCheckSurface(surface);
  if (pdev == nullptr || Has(pdev, kStateJobFailed)) return FALSE;
  // The normal first band is set up first; a page already stored then replaces the position with
  // its stored one.
  BandReset(pdev);
  if (ProcessorCopies(pdev)) {
    const int32_t key = static_cast<int32_t>(pdev->pd_ReplayCopies);
    if (SpoolPageFileIsComplete(pdev, key)) {
      TakeStoredOrigin(pdev, SpoolPageFileBandOrigin(pdev, static_cast<int32_t>(pdev->pd_DocPageCount)));
    } else if (pdev->pd_FormWriter != nullptr && FormPageIsComplete(pdev->pd_FormWriter, pdev->pd_ReplayCopies)) {
      TakeStoredOrigin(pdev, FormPageBandOrigin(pdev->pd_FormWriter, pdev->pd_DocPageCount));
    }
  }
  ReportOrigin(pdev, origin);
  return TRUE;
}

BOOL DrvNextBand(SURFOBJ* surface, POINTL* origin) {
  Pdev* pdev = PdevCheckSurface(surface);
  if (pdev == nullptr) {
    ReportNoBand(origin);
    return FALSE;
  }
  FlowAddElapsed(pdev);
  if (Has(pdev, kStateJobFailed)) {
    ReportNoBand(origin);
    return FALSE;
  }
  // Without output there is nothing to walk through, so the first call reports the end of the page
  // as a success.
  if (Has(pdev, kStateNoOutput)) {
    ReportNoBand(origin);
    return TRUE;
  }
  if (Has(pdev, kStateReplaying)) return ReplayStep(pdev, origin);
  if (Has(pdev, kStateAnalysingPass)) return AnalysingPassStep(pdev, origin);

  SURFOBJ* band = pdev->pd_BandSurface;
  // The correction is applied only to a band that has been drawn on, and before BandOutput reads
  // its pixels.
  if (Has(pdev, kStateBandErased) && PhotoCorrBandModeEnabled(pdev)) PhotoCorrApplyToBand(band);
  if (!BandOutput(pdev, band)) {
    Set(pdev, kStateJobFailed);
    FinishPage(pdev, false);
    ReportNoBand(origin);
    return FALSE;
  }
  // This is the last band the analysing pass had collected for, so its sources are no longer
  // needed. The test must come before BandAdvance, which changes the position.
  if (Has(pdev, kStateSourcesAnalysed) && static_cast<uint32_t>(pdev->pd_BandLeft) == pdev->pd_PassStart[0] &&
      static_cast<uint32_t>(pdev->pd_BandTop) == pdev->pd_PassStart[1]) {
    Clear(pdev, kStateSourcesAnalysed);
    if (pdev->pd_PhotoSources != nullptr) PhotoCorrFreeSources(pdev);
    pdev->pd_PhotoSources = nullptr;
  }
  bool ok = true;
  // BandAdvance returns FALSE while the page has another band. The true branch ends the page.
  if (!BandAdvance(pdev)) {
    if ((pdev->pd_Options & kOptPerBandSize) && !(pdev->pd_Options & kOptBandShrunk) &&
        (pdev->pd_DrawKinds & kDrawKindShrink)) {
      pdev->pd_Options |= kOptBandShrunk;  // once per record
      BandShrink(pdev);
    }
    BandClip(pdev);
  } else {
    ok = FinishPage(pdev, true);
    // With two copies and no stored page, the first end of page raises the index from 1 to 2 and
    // sets the page up again, so the caller draws it once more. At the second end both numbers
    // agree and the page is over.
    if (ok && pdev->pd_CopyIndex != pdev->pd_Copies && pdev->pd_FormWriter == nullptr &&
        !SpoolPageFileIsComplete(pdev, 1)) {
      // No stored copy: the same page is drawn again.
      ++pdev->pd_CopyIndex;
      ok = PageSetup(pdev) != FALSE;
    } else if (ok) {
      DrawTrackDestroy(&pdev->pd_DrawTracker);
      Set(pdev, kStateIgnoreDrawing);
      if (pdev->pd_Copies >= 2 && pdev->pd_CopyIndex == 1) {
        // The first copy is out and stored. The remaining ones go through ReplayStep on the next
        // calls, starting with copy 2, while drawing is ignored.
        Set(pdev, kStateReplaying);
        pdev->pd_CopyIndex = 2;
        if (pdev->pd_FormWriter != nullptr) {
          TakeStoredOrigin(pdev, FormPageBandOrigin(pdev->pd_FormWriter, pdev->pd_PageNumber));
        } else {
          TakeStoredOrigin(pdev, SpoolPageFileBandOrigin(pdev, 1));
          ok = PageBeginOutput(pdev) != FALSE;
        }
      }
    }
  }
  SetRect4(&pdev->pd_DrawnRect, 0, 0, 0, 0);
  Clear(pdev, kStateBandErased | kStateBandMaskOff);
  if (!ok) {
    Set(pdev, kStateJobFailed);
    ReportNoBand(origin);
    return FALSE;
  }
  ReportOrigin(pdev, origin);
  return TRUE;
}

ULONG DrvQueryPerBandInfo(SURFOBJ* surface, PERBANDINFO* info) {
  Pdev* pdev = PdevCheckSurface(surface);
  if (pdev == nullptr) return kPerBandFailed;
  // The time is marked before the checks because this query comes ahead of a band's drawing;
  // DrvNextBand adds the span up.
  FlowMarkBandStart(pdev);
  if (Has(pdev, kStateJobFailed)) return kPerBandFailed;
  // A return of 0 leaves the caller's band size untouched; 1 says that the size has been filled
  // in.
  if (!(pdev->pd_Options & kOptPerBandSize) || info == nullptr) return 0;
  info->szlBand = {static_cast<LONG>(pdev->pd_BandCx), static_cast<LONG>(pdev->pd_BandCy)};
  return 1;
}

BOOL DrvSendPage(SURFOBJ* surface) {
  Pdev* pdev = PdevCheckSurface(surface);
  if (pdev == nullptr) return FALSE;
  FlowAddElapsed(pdev);
  // When the driver bands the page itself, this hook plays the caller's part and asks for bands
  // until the end marker or a failure.
  if (pdev->pd_SelfBanding) {
    POINTL origin{};
    BOOL ok = TRUE;
    do {
      ok = DrvNextBand(surface, &origin);
    } while (ok && !(origin.x == kNoBand && origin.y == kNoBand));
    return ok;
  }
  bool ok = !Has(pdev, kStateJobFailed);
  SURFOBJ* band = pdev->pd_BandSurface;
  if (ok && Has(pdev, kStateBandErased) && PhotoCorrBandModeEnabled(pdev)) PhotoCorrApplyToBand(band);
  if (ok && Has(pdev, kStateReplaying) && pdev->pd_Copies <= 1) {
    bool done = false;
    while (ok && !done) ok = SpoolPageFileReplay(pdev, static_cast<int32_t>(pdev->pd_ReplayCopies), &done);
    if (ok) PageFinish(pdev, false);
    Clear(pdev, kStateReplaying);
  } else if (ok) {
    const uint32_t first = pdev->pd_CopyIndex;
    // The surface still holds the whole page, so further copies send the same pixels again without
    // new drawing. Cancelling is checked before each copy.
    for (; ok && pdev->pd_CopyIndex <= pdev->pd_Copies; ++pdev->pd_CopyIndex) {
      if (EngCheckAbort(surface)) {
        PageFinish(pdev, true);
        ok = false;
        break;
      }
      // DrvStartPage has already set up the first copy's page, so only the later ones are set up
      // here.
      if (pdev->pd_CopyIndex != first && !PageSetup(pdev)) {
        ok = false;
        break;
      }
      const bool sent = BandOutput(pdev, band) != FALSE;
      if (!sent) Set(pdev, kStateJobFailed);
      // When sending failed, FinishPage abandons the page, so a partial page is not ended as if it
      // were complete.
      ok = FinishPage(pdev, sent) != FALSE && sent;
    }
    // A completed loop leaves the index one too high: two copies end at 3, and this brings it back
    // to 2.
    if (pdev->pd_CopyIndex > pdev->pd_Copies) pdev->pd_CopyIndex = pdev->pd_Copies;
  }
  Clear(pdev, kStateBandErased | kStateBandMaskOff);
  Set(pdev, kStateIgnoreDrawing);
  return ok ? TRUE : FALSE;
}

BOOL DrvEndDoc(SURFOBJ* surface, FLONG) {
  Pdev* pdev = PdevCheckSurface(surface);
  if (pdev == nullptr) return FALSE;
  bool ok = true;
  // An odd count of at least 3 means the last sheet has only its front: three pages become four
  // sides. A document of one page gets no extra side.
  if (!pdev->pd_PreviewMode && (pdev->pd_Duplex & kDuplexKindBack) && pdev->pd_SheetSide % 2 == 1 &&
      pdev->pd_SheetSide >= 3 && Has(pdev, kStateDocumentOpen) && !Has(pdev, kStateJobFailed | kStateNoOutput)) {
    // The last sheet gets its blank back side.
    if (!(pdev->pd_PrintFlags & kPrintFlagNoCount)) {
      ++pdev->pd_JobPageCount;
      ++pdev->pd_DocPageCount;
      // Raised before PageBeginOutput, which then sees an even side and sets the back-side setting
      // to 1.
      ++pdev->pd_SheetSide;
    }
    if (pdev->pd_FormWriter == nullptr) ok = PageBeginOutput(pdev) && OutModEndPage(pdev);
  }
  // The stages are closed even when the blank side failed; the failure still shows in the result.
  if (!PdevCloseStages(pdev)) ok = false;
  return ok ? TRUE : FALSE;
}

}  // extern "C"
