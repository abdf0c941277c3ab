// The stream's framing: which records a canvas gets, in which order, the banded
// sections and the end byte; the serialiser's metric sets; shared helpers.
#define ASUS_FILE_ID 10700
#include <cstdio>

#include "ostra/arr/ac/acdi/acdi.h"
#include "ostra/arr/ap/apcr/apcr.h"
#include "ostra/arr/ar/arcm/arcm.h"
#include "ostra/arr/ar/arfs/arfs.h"
#include "ostra/arr/ar/arim/arim.h"
#include "ostra/arr/ar/arif/arif.h"
#include "ostra/arr/ar/arsd/arsd-priv.h"
#include "ostra/ti/time2/time2w.h"
#include "ostra/ti/timm/timm.h"

namespace {

// Turns one canvas into its stream and times the work. AR_serialise_fillmap wraps write_fillmap,
// which picks the shape from the band id and count: a whole face, the opening of a banded face,
// one band, or the lone end byte of the closing canvas. Writers run in a fixed order and the first
// failure ends the stream, after which AR_serialise_fillmap adds a closing error if one is still
// needed. The banded ROC writers are a process-wide setting shared by all streams. The metric sets
// built at the end use the entry numbers that the timers here rely on.
constexpr uint32_t kFileId = 10700;
constexpr const char* kSourceFile = "ostra/arr/ar/arsd/arsd-serialise";
constexpr const char* kFunction = "AR_serialise_fillmap";
// Entries are numbered from 0, so 23 just covers the highest index used below, 22. A new entry
// beyond that needs a larger count.
constexpr uint32_t kMetricEntries = 23;
constexpr uint32_t kBandedRocMinVersion = 100;
constexpr uint32_t kNoMarkedBand = 255;  // a face store's band index is below it when set
constexpr size_t kRocVersionMessageBytes = 80;  // at most 79 characters and the zero

// Serialiser metric entries.
enum : uint32_t {
  // These numbers must match the indexes that arsd_metrics_create gives its timers, or time is
  // booked under the wrong name.
  kMetricTotal = 4, kMetricImages = 6, kMetricRenderSets = 7, kMetricFills = 8, kMetricLevels = 9,
  kMetricMdcs = 10,
};

bool roc_header(ACDI_Inst* images, GIO_Stream* s, GER_Inst* err) {
  return acdi_banded_roc_header_serialise(images, s, err);
}
// Adapts the image store's byte flag to the bool of abr_Band. A failed band also counts as the
// last, so a loop that looks only at the flag still ends.
bool roc_band(ACDI_Inst* images, GIO_Stream* s, GER_Inst* err, bool* last) {
  uint8_t done = 0;
  const bool ok = ACDI_banded_roc_serialise_one_band(images, s, &done, err);
  *last = !ok || done != 0;
  return ok;
}
constexpr ARSD_BandedRocWriters kImageStoreRoc{roc_header, roc_band};
// Read afresh for each band and not locked, so replacing the writers while a section is being
// written could pair one writer's header with another's bands.
ARSD_BandedRocWriters g_banded_roc = kImageStoreRoc;

ARR_ReceptorCapabilities* render_caps_of(ARR_Receptor* r) { return r ? ARR_receptor_get_render_caps(r) : nullptr; }

// The hook is the receptor's third optional context word, index 2; without a receptor it is null.
ARR_SerialiseHook* hook_of(ARR_Receptor* r) { return r ? static_cast<ARR_SerialiseHook*>(r->arc_Optional[2]) : nullptr; }

// One writer timed under a serialiser metric entry.
template <typename F>
bool timed(TIME2W_MetricSet* m, uint32_t entry, F&& f) {
  // f hands its result back instead of leaving the caller early, so the timer is stopped on
  // failure as well as on success.
  TIME2W_timer_start(m, entry);
  const bool ok = f();
  TIME2W_timer_stop(m, entry);
  return ok;
}

bool banded_roc_section(ARR_Canvas* canvas, const ARR_ReceptorCapabilities* render, uint16_t version,
                        GIO_Stream* s, GER_Inst* err) {
  // Version 99 is refused and 100 accepted. The test comes before the first byte of the section,
  // but the records before it are already in the stream.
  if (version < kBandedRocMinVersion) {
    char message[kRocVersionMessageBytes];
    std::snprintf(message, sizeof message, "AR_serialise_fillmap - could not write banded ROC image at version %d",
                  static_cast<int>(version));
    arsd_raise(err, kFileId, 617, kAseuPassedOn | kAseuIoFailure, message, kFunction, kSourceFile);
    return false;
  }
  ACDI_Inst* images = canvas->acv_FaceStore->afs_Images;
  if (!g_banded_roc.abr_Header || !g_banded_roc.abr_Band || !images) {
    arsd_raise(err, kFileId, __LINE__, kAseuPassedOn | kAseuIoFailure,
               "AR_serialise_fillmap - no banded ROC image writer", kFunction, kSourceFile);
    return false;
  }
  if (!ASUS_serialise_uint8(s, kArsdTagRocStart, err) || !g_banded_roc.abr_Header(images, s, err)) return false;
  // Starts with last false, so at least one band is written. Each band has its own tag and repeats
  // the size limit, cut to 32 bits; the band writer alone decides when to stop.
  for (bool last = false; !last;) {
    if (!ASUS_serialise_uint8(s, kArsdTagRocBand, err) ||
        !ASUS_serialise_uint32(s, static_cast<uint32_t>(render->apc_BandedRocSizeLimit), err) ||
        !g_banded_roc.abr_Band(images, s, err, &last)) {
      return false;
    }
  }
  // The section closes the stream itself, so write_fillmap returns its result directly and adds no
  // second end byte.
  return ASUS_serialise_uint8(s, kArsdTagEnd, err);
}

bool write_fillmap(ARR_Receptor* receptor, ARR_Canvas* canvas, GIO_Stream* s, GER_Inst* err,
                   TIME2W_MetricSet* m) {
  ARR_SerialiseHook* hook = hook_of(receptor);
  const uint16_t version = arsd_version(receptor);
  const ARR_ReceptorCapabilities* render = render_caps_of(receptor);
  AR_FaceStore* fs = canvas->acv_FaceStore;
  AR_Store* ar = fs ? fs->afs_ArStore : nullptr;
  // Checked before the shape is chosen, so even the closing canvas, which yields a single byte,
  // needs a render record and an AR store.
  if (!render || !ar) {
    arsd_raise(err, kFileId, __LINE__, kAseuInvalidInput, "AR_serialise_fillmap - canvas without stores", kFunction,
               kSourceFile);
    return false;
  }
  const bool face = canvas->acv_BandId == kArsdBandFace;
  // A face canvas with any band count is the opening of a banded face; only a face
  // delivered whole (band count 0) is an ordinary canvas.
  const bool banded_face = face && canvas->acv_BandCount >= 1;
  const bool end_marker = canvas->acv_BandId == kArsdBandEndMarker;
  // Ids are assigned before any record goes out, because the schedule's tasks already refer to
  // fills by serial id. The opening of a banded face and the closing canvas skip this and leave
  // the ids as they are.
  if (!banded_face && !end_marker && ar->ars_FillStore) {
    if (ar->ars_Banded) {
      arfs_builder_assign_bitmap_serial_ids(ar->ars_FillStore);
    } else {
      arfs_builder_assign_serial_ids(ar->ars_FillStore);
    }
  }
  if (!face) {
    // The closing canvas is nothing but the end byte.
    if (end_marker) return ASUS_serialise_uint8(s, kArsdTagEnd, err);
    return arsd_serialise_banded_store(receptor, canvas, hook, version, s, err, m);
  }
  // Only face canvases get these opening bytes and the version block; a band section starts
  // straight with its banded canvas record.
  if (!ASUS_serialise_uint8(s, 1, err) || !ASUS_serialise_uint8(s, 0, err)) return false;
  // Version 0 leaves the block out altogether. The payload size is 2, the version value alone; the
  // kind and block version that arsd_block_head writes are not counted.
  if (version != 0 && (!arsd_block_head(s, sizeof(uint16_t), kArsdBlockVersionKind, err) ||
                       !ASUS_serialise_uint16(s, version, err))) {
    return false;
  }
  if (!arsd_serialise_canvas(canvas, receptor, s, err)) return false;
  if (render->apc_RendererCanCSC == ARCS_CONVERSION_ENABLED &&
      !arsd_serialise_colour_ticket(receptor, canvas, s, hook, err)) {
    return false;
  }
  // The opening of a banded face stops here without an end byte, since band sections follow and
  // the last of them writes it. When ars_Banded is set, the groups are left out too.
  if (banded_face) {
    return ar->ars_Banded || timed(m, kMetricFills, [&] { return arsd_serialise_groups(canvas, s, err); });
  }
  if (!arsd_serialise_record10(canvas, s, version, err)) return false;
  if (!timed(m, kMetricRenderSets, [&] { return arsd_serialise_render_sets(canvas, s, err); })) return false;
  if (!timed(m, kMetricMdcs, [&] { return arsd_serialise_mdcs(canvas, s, err); })) return false;
  if (!timed(m, kMetricLevels, [&] { return arsd_serialise_level_appearances(canvas, s, err); })) return false;
  // Fills and groups share one timer entry, and groups follow the fills. The short circuit skips
  // the groups when ars_Banded is set and still reports success.
  if (!timed(m, kMetricFills, [&] {
        return arsd_serialise_fills(canvas, s, hook, version, err) &&
               (ar->ars_Banded || arsd_serialise_groups(canvas, s, err));
      })) {
    return false;
  }
  // The banded ROC section takes the place of the images record and is not timed under the images
  // entry.
  if (render->apc_NBandsBeforePrint != 0) return banded_roc_section(canvas, render, version, s, err);
  return timed(m, kMetricImages, [&] { return arsd_serialise_images(canvas, s, err); }) &&
         ASUS_serialise_uint8(s, kArsdTagEnd, err);
}

}  // namespace

void arsd_raise(GER_Inst* err, uint32_t file_id, uint32_t line, uint32_t code, const char* message,
                const char* function, const char* file) {
  GER_Diag d{GER_location(file_id, line), message, function, file, nullptr};
  GER_raise(err, kAseuArrClass, code, &d);
}

void arsd_write_failure(GIO_Stream* stream, GER_Inst* err, uint32_t file_id, uint32_t line, uint32_t code,
                        const char* message, const char* function, const char* file) {
  // A refused output keeps its own error whatever message the caller passed, so the caller's code
  // and text are used only for other failures.
  if (static_cast<uint32_t>(GIO_errcode(stream)) == kAsusRefusedByOutput) {
    asus_write_failed(stream, err, file_id, line, function);
    return;
  }
  arsd_raise(err, file_id, line, code, message, function, file);
}

void arsd_lower_failure(GIO_Stream* stream, GER_Inst* err, uint32_t file_id, uint32_t line, const char* function) {
  // With no error code on the stream, nothing is raised here, which leaves any error the lower
  // writer raised as the report.
  if (GIO_errcode(stream) != 0) asus_write_failed(stream, err, file_id, line, function);
}

bool arsd_write_bytes(GIO_Stream* stream, const void* data, uint64_t n) {
  // Zero bytes succeed without touching the stream. The item size of 1 makes the result a byte
  // count, so a short write compares unequal.
  return n == 0 || GIO_write(stream, data, 1, n) == n;
}

uint16_t arsd_version(ARR_Receptor* receptor) {
  const ARR_ReceptorCapabilities* local = receptor ? ARR_receptor_get_local_caps(receptor) : nullptr;
  return local ? local->apc_SerFillmapVersion : 0;
}

const ARR_ReceptorCapabilities* arsd_render_caps(ARR_Canvas* canvas) {
  AR_FaceStore* fs = canvas ? canvas->acv_FaceStore : nullptr;
  AR_Store* ar = fs ? fs->afs_ArStore : nullptr;
  return ar ? render_caps_of(ar->ars_Receptor) : nullptr;
}

uint8_t arsd_band_index(const ARR_Canvas* canvas) {
  // The marked band: the one the canvas's decompression manager marked images and
  // wrote strip words for; without one the face store's band, a face's being band 0.
  const AR_FaceStore* fs = canvas->acv_FaceStore;
  const ARIM_Inst* a = fs->afs_ElementManager ? fs->afs_ElementManager->aci_Arim : nullptr;
  // The manager's band wins whenever there is a manager, whatever the face store says.
  if (a) return a->ari_Band;
  // Values below 255 fit the byte unchanged, so 254 stays 254, while 255 and above mean no band
  // and become 0.
  return fs->afs_BandIndex < kNoMarkedBand ? static_cast<uint8_t>(fs->afs_BandIndex) : 0;
}

void arsd_banded_roc_writers_set(const ARSD_BandedRocWriters* writers) {
  // The struct is copied, so the caller need not keep it alive. A null member is accepted here and
  // refused later by banded_roc_section.
  g_banded_roc = writers ? *writers : kImageStoreRoc;
}

bool AR_serialise_fillmap(ARR_Receptor* receptor, ARR_Canvas* canvas, GIO_Stream* stream, GER_Inst* err,
                          TIME2W_MetricSet* face_metrics, uint32_t metric_index) {
  // Runs before canvas is tested, hence the zero ids for a null canvas.
  TIME2W_MetricSet* m = arsd_metrics_create(true, canvas ? canvas->acv_DocumentIndex : 0,
                                            canvas ? canvas->acv_FaceIndex : 0, nullptr);
  TIME2W_timer_start(m, kMetricTotal);
  bool ok = canvas && stream && write_fillmap(receptor, canvas, stream, err, m);
  // A null canvas or stream gets here without an error of its own, and so does a writer that
  // failed silently. The closing error keeps the earlier number and adds kAseuPassedOn; an error
  // that already compares at or above kAseuPassedOn is not wrapped again.
  if (!ok && ARR_error_compare(err, kAseuPassedOn) < 0) {
    const uint32_t number = ARR_error_number(err, nullptr);
    arsd_raise(err, kFileId, 733, number + kAseuPassedOn, "Failed to serialise fillmap", kFunction, kSourceFile);
  }
  TIME2W_timer_stop(m, kMetricTotal);
  // The total must be merged into the face's set before this set is destroyed; it happens for
  // failed streams too.
  TIME2W_metric_merge(face_metrics, metric_index, m, kMetricTotal);
  TIME2W_metric_set_destroy(m);
  return ok;
}

bool arsd_serialise_banded_store(ARR_Receptor* receptor, ARR_Canvas* canvas, ARR_SerialiseHook* hook,
                                 uint16_t version, GIO_Stream* s, GER_Inst* err, TIME2W_MetricSet* m) {
  AR_Store* ar = canvas->acv_FaceStore->afs_ArStore;
  // The order differs from a whole face: levels and fills come before the schedule, and the
  // fillmap data comes last. A reader depends on each order, so the two must not be aligned on one
  // side alone.
  if (!arsd_serialise_banded_canvas(canvas, receptor, s, err)) return false;
  if (!timed(m, kMetricLevels, [&] { return arsd_serialise_level_appearances(canvas, s, err); })) return false;
  if (!timed(m, kMetricFills, [&] { return arsd_serialise_fills(canvas, s, hook, version, err); })) return false;
  if (!arsd_serialise_record10(canvas, s, version, err)) return false;
  if (!timed(m, kMetricMdcs, [&] { return arsd_serialise_mdcs(canvas, s, err); })) return false;
  if (!timed(m, kMetricImages, [&] { return arsd_serialise_images(canvas, s, err); })) return false;
  if (!timed(m, kMetricRenderSets, [&] { return arsd_serialise_render_sets(canvas, s, err); })) return false;
  if (!ASUS_serialise_uint8(s, kArsdTagBandedEnd, err)) return false;
  // With 4 bands, ids 0 to 2 end with tag 20 alone and id 3 adds the end byte. Testing the count
  // first keeps a count of 0 from producing a last band id of 0 - 1.
  if (ar->ars_BandCount > 0 && canvas->acv_BandId == ar->ars_BandCount - 1) {
    return ASUS_serialise_uint8(s, kArsdTagEnd, err);
  }
  return true;
}

// ---- metric sets ----

TIME2W_MetricSet* arsd_metrics_create(bool serialiser, uint32_t document_id, uint32_t face_id, TIMM_Inst* alloc) {
  // A null set is returned as is, so callers must expect to run without metrics.
  TIME2W_MetricSet* s = TIME2W_metric_set_create(TIME2_global_instance(), kMetricEntries);
  if (!s) return nullptr;
  TIME2W_metric_create_group(s, 0, 0, serialiser ? "Serialiser Metrics" : "Deserialiser Metrics", 0);
  TIME2W_timer_create_group(s, 0, kMetricTotal, "Total Time", 0);
  TIME2W_metric_create_int(s, 0, 1, "Receptor Doc ID", 0, document_id);
  TIME2W_metric_create_int(s, 0, 2, "Receptor Face ID", 0, face_id);
  TIME2W_timer_create_stack(s, kMetricTotal, 5, "Other Time", 0);
  TIME2W_timer_create_stack(s, kMetricTotal, kMetricImages, "Images", 0);
  TIME2W_timer_create_stack(s, kMetricTotal, kMetricRenderSets, "Render Sets", 0);
  TIME2W_timer_create_stack(s, kMetricTotal, kMetricFills, "Fills", 0);
  TIME2W_timer_create_stack(s, kMetricTotal, kMetricLevels, "Levels", 0);
  TIME2W_timer_create_stack(s, kMetricTotal, kMetricMdcs, "MDCSs", 0);
  // Entry 11 exists only when an allocator is given; AR_serialise_fillmap passes null and leaves
  // the index unused.
  if (alloc) {
    TIME2W_metric_create_gmm_memory(s, 0, 11, "Canvas Allocator", 0);
    TIME2W_metric_watch_gmm(s, 11, TIMM_get_gmm(alloc));
  }
  // The size counters from here on belong to the deserialiser set alone, under group 12.
  if (serialiser) return s;
  TIME2W_metric_create_group(s, 0, 12, "Actual Face Allocator Sizes", 0);
  static constexpr struct {
    uint32_t index;
    const char* name;
  } kSizes[] = {{20, "Actual Fixed Structure Size"},    {13, "Actual Fill Store Size"},
                {14, "Actual Level Appearance Store Size"}, {17, "Actual Fillmap Store Size"},
                {18, "Actual Image Data Size"},          {19, "Actual Colour Ticket Size"},
                {16, "Actual Stack (MDCS) Store Size"},  {15, "Actual ARIM instance Size"},
                {21, "Total Face Store Size"}};
  // Counters are created in table order, while each index is given explicitly, so rows can move
  // without renumbering the entries.
  for (const auto& e : kSizes) TIME2W_metric_create_counter(s, 12, e.index, e.name, 0, 0);
  TIME2W_metric_create_int(s, 12, 22, "Unallocated GAM memory", 0, 0);
  return s;
}

namespace {
// Takes entries 1 to 3 in both banded sets, which is why their own entries start at 4.
void band_ids(TIME2W_MetricSet* s, uint32_t document_id, uint32_t face_id, uint32_t band_id) {
  TIME2W_metric_create_int(s, 0, 1, "Receptor Doc ID", 0, document_id);
  TIME2W_metric_create_int(s, 0, 2, "Receptor Face ID", 0, face_id);
  TIME2W_metric_create_int(s, 0, 3, "Receptor Band ID", 0, band_id);
}
}  // namespace

TIME2W_MetricSet* arsd_banded_timing_metrics_create(uint32_t document_id, uint32_t face_id, uint32_t band_id) {
  // Five entries: the group at 0, the three ids and the timer at 4.
  TIME2W_MetricSet* s = TIME2W_metric_set_create(TIME2_global_instance(), 5);
  if (!s) return nullptr;
  TIME2W_metric_create_group(s, 0, 0, "Banded Fillmap Deserialiser Timing Metrics", 0);
  band_ids(s, document_id, face_id, band_id);
  TIME2W_timer_create_process(s, 0, 4, "Total time between receiving this band and the next", 0);
  return s;
}

TIME2W_MetricSet* arsd_banded_store_metrics_create(uint32_t document_id, uint32_t face_id, uint32_t band_id) {
  // Twelve entries: the group at 0, the ids at 1 to 3, the sizes at 4 to 10 and the unallocated
  // memory at 11.
  TIME2W_MetricSet* s = TIME2W_metric_set_create(TIME2_global_instance(), 12);
  if (!s) return nullptr;
  TIME2W_metric_create_group(s, 0, 0, "Banded Fillmap Store Deserialiser Metrics", 0);
  band_ids(s, document_id, face_id, band_id);
  static constexpr struct {
    uint32_t index;
    const char* name;
  } kSizes[] = {{9, "Actual Fixed Structure Size"},   {4, "Actual Fillmap Store Size"},
                {5, "Actual Image Store Size"},       {6, "Actual Image Data Size"},
                {7, "Actual Stack (MDCS) Store Size"}, {8, "Actual ARIM Size"},
                {10, "Total Band Store Size"}};
  for (const auto& e : kSizes) TIME2W_metric_create_counter(s, 0, e.index, e.name, 0, 0);
  TIME2W_metric_create_int(s, 0, 11, "Unallocated GAM memory", 0, 0);
  return s;
}
