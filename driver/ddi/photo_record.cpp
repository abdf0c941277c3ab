// Photo-source recording and sampling.
#include "driver/ddi/photo_record.h"

#include <algorithm>

#include "driver/ddi/photo_gates.h"
#include "driver/ddi/spool_output.h"
#include "driver/ddi/surface_utils.h"
#include "driver/settings/capability_pdev.h"
#include "platform/win_base.h"
#include "driver/imaging/photo_corr_sources.h"

namespace {

constexpr uint32_t kStateSourceRecorded = kStateAnalysingPass;   // a source was recorded in this pass
constexpr uint32_t kStateSourceAtEdge = kStatePassMayContinue;   // one reaches the band's trailing edge
constexpr uint32_t kRopCopy = 0xCCCC;
constexpr uint32_t kSampleColumns = 640;
constexpr uint32_t kSampleRows = 400;

// Samples the whole source into ctx: 1, or 0 when a statistics call failed.
int Sample(SURFOBJ* band, SURFOBJ* source, XLATEOBJ* xlate, PhotoCorrContext* ctx) {
  // Returning 1 here, as for an empty source or a missing reader, leaves the source recorded
  // without statistics; only a failed statistics call gives 0.
  if (band->iBitmapFormat != BMF_24BPP || source->pvScan0 == nullptr) return 1;
  const auto w = static_cast<uint32_t>(source->sizlBitmap.cx), h = static_cast<uint32_t>(source->sizlBitmap.cy);
  if (w == 0 || h == 0) return 1;
  SourceRowReader* reader = SourceRowReaderInit(band, source, xlate, w);
  if (reader == nullptr) return 1;
  // Both steps round up, so at most 640 columns and 400 rows are sampled. A 1000 x 1000 source
  // gives xs = 2 and ys = 3, hence 333 rows of 500 pixels, read 6 bytes apart.
  const uint32_t xs = (w + kSampleColumns - 1) / kSampleColumns, ys = (h + kSampleRows - 1) / kSampleRows;
  const uint32_t rows = h / ys;
  int result = 1;
  for (uint32_t r = 0; r < rows; ++r) {
    // lDelta is signed and negative for a bottom-up bitmap, so the offset is computed in 64 bits
    // with its sign. r * ys stays below h because rows was rounded down.
    const auto* row = static_cast<const uint8_t*>(source->pvScan0) + static_cast<int64_t>(r * ys) * source->lDelta;
    const uint8_t* px = SourceRowReaderRead(reader, row, 0, w);
    // An unreadable row ends the sampling but keeps what was gathered, and the result stays 1.
    // Leaving by break, not return, lets the reader be freed below.
    if (px == nullptr) break;
    const uint32_t got = SourceRowReaderCount(reader);
    if (PhotoCorrGatherStats(ctx, px, static_cast<uint16_t>(got / xs), static_cast<int16_t>(3 * xs),
                             kPhotoPixelBGR) < 0) {
      result = 0;
      break;
    }
  }
  SourceRowReaderFree(reader);
  return result;
}

}  // namespace

int PhotoCorrRecordSource(SURFOBJ* band, SURFOBJ* source, XLATEOBJ* xlate, const RECTL* dst_rect, void* /*ignored*/,
                          uint16_t hook, uint32_t rop) {
  if (band == nullptr || source == nullptr || dst_rect == nullptr || band->dhpdev == nullptr) return 0;
  auto* pdev = reinterpret_cast<Pdev*>(band->dhpdev);
  // The list must be created before pd_PhotoSources is read on the next line.
  if ((pdev->pd_StateFlags & kStatePhotoCorrOff) != 0 || PhotoCorrCreateSourceList(pdev) == 0) return 0;
  auto* list = static_cast<PhotoCorrSourceList*>(pdev->pd_PhotoSources);
  const RECTL page = PhotoCorrPageRect(pdev, dst_rect);
  const uint16_t key = PhotoCorrRecordKey(hook, rop);
  if (source->cjBits > kPhotoMaxSourceBytes && (rop & 0xFFFF) != kRopCopy) {
    // A large draw that is not a copy covers what lies below: no correction there.
    const int32_t i = PhotoCorrFindOverlappingRecord(list, &page, key);
    if (i >= 0 && list->records[i].context != nullptr) {
      PhotoCorrContext* gone = list->records[i].context;
      PhotoCorrDestroy(gone);
      --list->contextCount;
      PhotoCorrForgetContext(list, gone);
    }
    // The null context marks the area: a later source matched to this record is not sampled.
    PhotoCorrAddSourceRecord(pdev, &page, nullptr, 0, key);
    return 1;
  }
  // Both flags are set before the duplicate check, so a source met again still marks this pass.
  // max() allows for a rectangle with top and bottom swapped.
  pdev->pd_StateFlags |= kStateSourceRecorded;
  if (std::max(dst_rect->top, dst_rect->bottom) >= band->sizlBitmap.cy) pdev->pd_StateFlags |= kStateSourceAtEdge;
  if (PhotoCorrFindSourceRecord(list, &page, key) >= 0) return 1;  // sampled once
  PhotoCorrContext* ctx = nullptr;
  if ((pdev->pd_Options & kOpt12) != 0) {
    // In this mode one context, created on first use, gathers the statistics, and no record is
    // added.
    if (list->sharedContext == nullptr && PhotoCorrCreate(&list->sharedContext) < 0) return 0;
    ctx = list->sharedContext;
  } else {
    const int32_t i = PhotoCorrFindOverlappingRecord(list, &page, key);
    const bool fresh = i < 0;
    if (fresh) {
      if (PhotoCorrCreate(&ctx) < 0) return 0;
      ++list->contextCount;
    } else {
      // An overlapping source joins the context already there, which may be null after a large
      // non-copy draw.
      ctx = list->records[i].context;
    }
    // The fourth argument marks a joined context as shared, so that the analysis runs once per
    // context, on the record that created it.
    if (PhotoCorrAddSourceRecord(pdev, &page, ctx, fresh ? 0 : 1, key) == 0) {
      // Only a context created in this call is destroyed; a joined one still belongs to other
      // records.
      if (fresh) PhotoCorrDestroy(ctx);
      return 0;
    }
  }
  if (ctx == nullptr) return 1;
  return Sample(band, source, xlate, ctx);
}

namespace {

constexpr uint32_t kOptionBlobItem = 4166;

// The model's option blob, or null (size 0) when it cannot be had.
uint8_t* ReadOptionBlob(const Pdev* pdev, uint32_t* size) {
  *size = 0;
  if (pdev->pd_DataFileLibrary == nullptr) return nullptr;
  const PdevCapabilitySource source = PdevSourceOf(pdev);
  uint32_t need = 0;
  // The first query only asks for the size; the second fills the buffer, and a count above the
  // allocation is rejected. The caller frees the returned blob with GlobalFree.
  PdevQueryCapability(source, kOptionBlobItem, 0, nullptr, &need);
  if (need == 0) return nullptr;
  auto* blob = static_cast<uint8_t*>(GlobalAlloc(GMEM_FIXED, need));
  if (blob == nullptr) return nullptr;
  uint32_t got = 0;
  if (!PdevQueryCapability(source, kOptionBlobItem, need, blob, &got) || got == 0 || got > need) {
    GlobalFree(blob);
    return nullptr;
  }
  *size = got;
  return blob;
}

// Sets the options and analyses one context: true when it is to be kept.
int16_t AnalyseOne(PhotoCorrContext* ctx, uint16_t options, const uint8_t* blob, uint32_t size) {
  // The options are set only together with a blob; without one the analysis runs directly. A
  // negative result is an error code, which the caller tests.
  if (blob != nullptr) {
    const int16_t rc = PhotoCorrSetOptions(ctx, options, blob, size);
    if (rc < 0) return rc;
  }
  return PhotoCorrAnalyse(ctx);
}

}  // namespace

bool PhotoCorrAnalyseSources(Pdev* pdev) {
  auto* list = static_cast<PhotoCorrSourceList*>(pdev->pd_PhotoSources);
  if ((pdev->pd_StateFlags & kStatePhotoCorrOff) != 0 || list == nullptr) return true;
  uint32_t size = 0;
  uint8_t* blob = (pdev->pd_Options & kOpt29) != 0 ? ReadOptionBlob(pdev, &size) : nullptr;
  const uint16_t options = PhotoCorrOptionWord(pdev->pd_Options);
  bool result = true;
  if ((pdev->pd_Options & kOpt12) == 0) {
    // Overlaps are merged before any analysis, since merging can change which records share a
    // context.
    PhotoCorrMergeOverlaps(pdev);
    for (int32_t i = 0; i < list->count; ++i) {
      PhotoCorrSourceRecord& r = list->records[i];
      if (r.shared != 0 || r.context == nullptr) continue;
      const int16_t rc = AnalyseOne(r.context, options, blob, size);
      // A first-stage failure is tolerated when a blob was supplied, and the context stays. Any
      // other negative code discards it, without changing the function's result.
      if (rc < 0 && !(rc == kPhotoCorrFirstStageFailed && blob != nullptr)) {
        PhotoCorrContext* gone = r.context;
        PhotoCorrDestroy(gone);
        PhotoCorrForgetContext(list, gone);
      }
    }
  } else if (list->sharedContext != nullptr) {
    const int16_t rc = AnalyseOne(list->sharedContext, options, blob, size);
    if (rc < 0) {
      PhotoCorrDestroy(list->sharedContext);
      list->sharedContext = nullptr;
      // Unlike the loop above, every negative code discards the shared context, and only codes
      // other than these two make the function return false.
      result = rc == kPhotoCorrNoCorrection || rc == kPhotoCorrFirstStageFailed;
    }
  }
  if (blob != nullptr) GlobalFree(blob);
  return result;
}
