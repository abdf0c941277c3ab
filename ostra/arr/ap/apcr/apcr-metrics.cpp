// The receptor, document and face metric sets. They exist only while the timing
// layer runs; every metric call accepts the null set that the layer gives otherwise.
#include "ostra/arr/ap/apcr/apcr-metrics.h"

#include "ostra/pell/pell-core/gam/gam.h"
#include "ostra/ti/time2/time2w.h"
#include "ostra/ti/timm/timm.h"

namespace {
constexpr uint8_t kPlain = 0;
constexpr uint8_t kOwnLock = 1;
}  // namespace

// In the create calls the first number is the parent entry and the second the entry's own index,
// so "6, 7" puts entry 7 under group 6. Indices run from 0 to 10, so count must be at least 11,
// the value of kApcrReceptorMetricCount.
TIME2W_MetricSet* apcr_receptor_metrics_create(uint32_t count, const char* type, TIMM_Inst* alloc,
                                               GAM_Inst* block_alloc) {
  TIME2W_MetricSet* s = TIME2W_metric_set_create(TIME2_global_instance(), count);
  if (!s) return nullptr;
  TIME2W_metric_create_group(s, 0, 0, "Receptor Metrics", kPlain);
  // The type goes through "%s", so a percent sign in it is not read as a format.
  TIME2W_metric_create_text(s, 0, 1, "Type", kPlain, "%s", type ? type : "Core Receptor");
  TIME2W_metric_create_counter(s, 0, kApcrRecDocumentsStarted, "Documents Started", kPlain, 0);
  TIME2W_metric_create_counter(s, 0, kApcrRecFacesStarted, "Faces Started", kPlain, 0);
  TIME2W_metric_create_counter(s, 0, kApcrRecFacesReceived, "Faces Received", kPlain, 0);
  TIME2W_timer_create_wall(s, 0, kApcrRecEndToEnd, "End-to-end Time", kPlain);
  TIME2W_timer_create_group(s, 0, 6, "Receptor Total Time", kPlain);
  TIME2W_timer_create_stack(s, 6, 7, "Other Time", kPlain);
  // document_teardown merges into this entry without holding arc_Lock, hence the different flag.
  TIME2W_timer_create_stack(s, 6, kApcrRecAggregatedDocumentTime, "Aggregated Document Time", kOwnLock);
  // The allocator's entry hangs under the block allocator's, so alloc is ignored when block_alloc
  // is null. Entries 9 and 10 then stay uncreated.
  if (block_alloc) {
    TIME2W_metric_create_gam_memory(s, 0, kApcrRecGam, "ARR Core Receptor Base GAM", kPlain);
    TIME2W_metric_watch_gam(s, kApcrRecGam, block_alloc);
    if (alloc) {
      TIME2W_metric_create_gmm_memory(s, kApcrRecGam, kApcrRecGmm, TIMM_get_name(alloc), kPlain);
      TIME2W_metric_watch_gmm(s, kApcrRecGmm, TIMM_get_gmm(alloc));
    }
  }
  return s;
}

// Uses indices 0 to 8, so count must be at least 9. A null result is not an error: the document
// then runs without metrics.
TIME2W_MetricSet* apcr_document_metrics_create(uint32_t count, const char* type, uint32_t document_id) {
  TIME2W_MetricSet* s = TIME2W_metric_set_create(TIME2_global_instance(), count);
  if (!s) return nullptr;
  TIME2W_metric_create_group(s, 0, 0, "Receptor Document Metrics", kPlain);
  TIME2W_metric_create_text(s, 0, 1, "Type", kPlain, "%s", type ? type : "Core");
  TIME2W_metric_create_int(s, 0, 2, "Document ID", kPlain, document_id);
  TIME2W_metric_create_counter(s, 0, kApcrDocFacesStarted, "Faces Started", kPlain, 0);
  TIME2W_metric_create_counter(s, 0, kApcrDocFacesReceived, "Faces Received", kPlain, 0);
  TIME2W_timer_create_wall(s, 0, kApcrDocEndToEnd, "End-to-end Time", kPlain);
  TIME2W_timer_create_group(s, 0, kApcrDocTotalTime, "Total Document Time", kPlain);
  TIME2W_timer_create_stack(s, kApcrDocTotalTime, 7, "Receptor Time", kPlain);
  // Filled by face_teardown after it has let go of the document's lock, unlike the faces received,
  // which are counted under it.
  TIME2W_timer_create_stack(s, kApcrDocTotalTime, kApcrDocAggregatedFaceTime, "Aggregated Face Time",
                            kOwnLock);
  return s;
}

// Uses indices 0 to 15, so count must be at least 16. With a null result, the canvas and data
// wrappers in the face code skip their timing branch.
TIME2W_MetricSet* apcr_face_metrics_create(uint32_t count, const char* type, uint32_t document_id,
                                           uint32_t face_id, uint32_t band_id) {
  TIME2W_MetricSet* s = TIME2W_metric_set_create(TIME2_global_instance(), count);
  if (!s) return nullptr;
  TIME2W_metric_create_group(s, 0, 0, "Receptor Face Metrics", kPlain);
  TIME2W_metric_create_text(s, 0, 1, "Type", kPlain, "%s", type ? type : "Core");
  TIME2W_metric_create_int(s, 0, 2, "Document ID", kPlain, document_id);
  TIME2W_metric_create_int(s, 0, 3, "Face ID", kPlain, face_id);
  // For a whole face this is kApNoId, stored as it comes.
  TIME2W_metric_create_int(s, 0, 4, "Band ID", kPlain, band_id);
  // Starts at 0, so a face whose builder never calls apcr_face_metrics_set is shown as
  // unsuccessful.
  TIME2W_metric_create_bool(s, 0, kApcrFaceBuilderOk, "Builder was Successful", kPlain, 0);
  TIME2W_timer_create_wall(s, 0, kApcrFaceEndToEnd, "End-to-end Time", kPlain);
  TIME2W_timer_create_group(s, 0, kApcrFaceTotalTime, "Total Face Time", kPlain);
  TIME2W_timer_create_stack(s, kApcrFaceTotalTime, kApcrFaceReceptorTime, "Receptor Time", kPlain);
  // Needs no flag of its own, because apcr_face_metrics_set merges into it under the face's lock.
  TIME2W_timer_create_stack(s, kApcrFaceTotalTime, kApcrFaceBuilderTime, "Aggregated Builder Time",
                            kPlain);
  TIME2W_timer_create_stack(s, kApcrFaceTotalTime, 10, "Aggregated Region Rendering Time", kPlain);
  // These four entries, 11 to 14, must stay consecutive: APCR_face_create reaches them as
  // kApcrFaceAllocMetric plus 0 to 3. They are created for every face, but an entry is attached to
  // an allocator only if the face has a separate one for it.
  TIME2W_metric_create_gmm_memory(s, 0, kApcrFaceAllocMetric, "Memory Allocator", kPlain);
  TIME2W_metric_create_gmm_memory(s, 0, kApcrFaceAllocMetric + 1, "Working Memory Allocator", kPlain);
  TIME2W_metric_create_gmm_memory(s, 0, kApcrFaceAllocMetric + 2, "Managed Working Memory Allocator",
                                  kPlain);
  TIME2W_metric_create_gmm_memory(s, 0, kApcrFaceAllocMetric + 3, "Flattened Output Allocator", kPlain);
  TIME2W_metric_create_int(s, 0, 15, "Flattened Output Allocator Reserved", kPlain, 0);
  return s;
}
