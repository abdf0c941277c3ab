// The image builder over the core receptor and the real stores: an engine on a GAM
// whose block requests can be made to fail, a host that records colour-class reports,
// and receptor slots that record every canvas attached before passing it on.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ostra/arr/ac/achd/achd.h"
#include "ostra/arr/ac/acdf/acdf.h"
#include "ostra/arr/ap/apcr/apcr.h"
#include "ostra/arr/ar/vuvo/vuvo.h"
#include "ostra/arr/as/aseu/aseu-arr.h"
#include "ostra/arr/as/asts/asts.h"
#include "ostra/pell/pell-core/gam/gam-std.h"
#include "ostra/pell/pell-core/gam/gam.h"
#include "ostra/pell/pell-core/ger/ger.h"
#include "ostra/pell/pell-core/gmm/gmm.h"
#include "ostra/pell/pell-core/gos/gos.h"
#include "ostra/ti/timm/timm.h"
#include "ostra/ti/tios/tios.h"

namespace vuvo_test {

// Block requests and allocations still served before refusing (-1: never refuses).
inline int64_t g_blocks_left = -1;
inline bool take_one() {
  if (g_blocks_left == 0) return false;
  if (g_blocks_left > 0) --g_blocks_left;
  return true;
}
inline decltype(GAM_Inst::gam_Alloc) g_alloc = nullptr;
inline decltype(GAM_Inst::gam_AllocExtended) g_alloc_ext = nullptr;
inline decltype(GAM_Inst::gam_AllocRequest) g_alloc_req = nullptr;

inline void make_refusable(GAM_Inst* gam) {
  g_alloc = gam->gam_Alloc;
  g_alloc_ext = gam->gam_AllocExtended;
  g_alloc_req = gam->gam_AllocRequest;
  gam->gam_Alloc = [](GAM_Inst* g, void** a, uint32_t n, uint8_t ch, uint32_t w) {
    return take_one() && g_alloc(g, a, n, ch, w);
  };
  gam->gam_AllocExtended = [](GAM_Inst* g, void** a, uint32_t mn, uint32_t t, uint32_t p, uint8_t ch, uint32_t w) {
    return take_one() && g_alloc_ext(g, a, mn, t, p, ch, w);
  };
  gam->gam_AllocRequest = [](GAM_Inst* g, uint32_t kind, GAM_Request* r) {
    return take_one() && g_alloc_req(g, kind, r);
  };
}

// The same refusal for single allocations of an allocator (the face's and the page's,
// through which the builder and the stores allocate).
inline decltype(GMM_Inst::gmm_Alloc) g_gmm_alloc = nullptr;
inline decltype(GMM_Inst::gmm_Calloc) g_gmm_calloc = nullptr;
inline decltype(GMM_Inst::gmm_Realloc) g_gmm_realloc = nullptr;
inline void* refusable_alloc(GMM_Inst* g, uint64_t n, uint32_t ch) { return take_one() ? g_gmm_alloc(g, n, ch) : nullptr; }
inline void* refusable_calloc(GMM_Inst* g, uint64_t n, uint32_t ch) {
  return take_one() ? g_gmm_calloc(g, n, ch) : nullptr;
}
inline void* refusable_realloc(GMM_Inst* g, void* b, uint64_t n) { return take_one() ? g_gmm_realloc(g, b, n) : nullptr; }
inline void make_refusable(TIMM_Inst* alloc) {
  GMM_Inst* g = TIMM_get_gmm(alloc);
  if (!g || g->gmm_Alloc == refusable_alloc) return;
  // Every allocator of the harness is of one kind (MU on the GAM): one set of originals.
  g_gmm_alloc = g->gmm_Alloc;
  g_gmm_calloc = g->gmm_Calloc;
  g_gmm_realloc = g->gmm_Realloc;
  g->gmm_Alloc = refusable_alloc;
  g->gmm_Calloc = refusable_calloc;
  g->gmm_Realloc = refusable_realloc;
}

// What a receptor slot saw of an attached canvas.
struct SeenCanvas {
  uint32_t band_id, band_count;
  uint32_t x0, y0, width, height;
  uint32_t geometry[kArrCanvasGeometryWords];
  std::string name;
};

struct Report {
  uint32_t page_class, strip_height, strip_count;
  std::vector<uint32_t> classes;
  size_t after_canvases;  // canvases attached before the report
};

struct Harness;
inline Harness* g_harness = nullptr;

struct Harness {
  GOS_Inst* gos = GOS_instance_create(
      nullptr, [](void*, size_t n) { return std::malloc(n); }, [](void*, void* p) { std::free(p); }, 100);
  GAM_Inst* gam = nullptr;
  TIOS_Inst* tios = nullptr;
  TIMM_Inst* page = nullptr;  // the caller's page allocator in engine slot 0
  ARR_Receptor* r = nullptr;
  ARR_ReceptorCapabilities local{}, render{};
  ARR_HostInterface host{};
  ARR_HostInterface* host_ptr = &host;
  std::vector<SeenCanvas> canvases;
  std::vector<Report> reports;
  std::vector<uint32_t> submits;  // fillmap id of each band submit
  struct Event {
    uint32_t event, code;
  };
  std::vector<Event> events;       // host notifications with the error code they carried
  std::vector<void*> finish_slot0; // engine slot 0 at each finish of a canvas
  // The face's job-size estimate of each band canvas: with and without its images at
  // the attach (before the size check), and with them at the submit (after it).
  std::vector<uint64_t> need_at_attach, rest_at_attach, need_at_submit;
  // With decode set, each band's image is decoded at its submit into `decoded` (rows of
  // aligned width x channels), before the image store is emptied.
  bool decode = false;
  const VUVO_FaceContext* const* face = nullptr;
  std::vector<std::vector<uint8_t>> decoded;
  bool decode_ok = true;
  uint32_t cancel_after = ~0u;     // strips after which the host says the face is cancelled
  uint32_t cancel_asks = 0;
  GER_InstWithDiag holder;
  GER_Inst* err = &holder.gid_Base;

  template <typename Tune>
  explicit Harness(Tune tune) {
    g_harness = this;
    GER_with_diag_init(&holder);
    GAM_StdConfig cfg{nullptr, gos, 4096, 8, 1, 0, "vuvo test GAM", 40960};
    gam = GAM_std_create(&cfg);
    make_refusable(gam);
    tios = TIOS_create(nullptr, gos, "vuvo test");
    ASTS_slot_create(tios, 0);
    page = TIMM_create(gam, 0, 8, "page");
    make_refusable(page);
    ASTS_set(tios, 0, page);
    const uint16_t black[3] = {0x4000, 0x4000, 0x4000}, white[3] = {0xF000, 0xF000, 0xF000};
    for (ARR_ReceptorCapabilities* c : {&local, &render}) {
      ARR_local_receptor_default_caps(c, 4096, nullptr, 0x1000000, ~0ull, 8, 0, 0, black, white);
      tune(*c);
    }
    host.ahs_DocumentName = [](ARR_HostInterface*, uint32_t d, uint32_t f, char* buffer) {
      std::snprintf(buffer, kArrDocumentNameBytes, "doc %u face %u", d, f);
    };
    host.ahs_ColourClasses = [](void* ctx, uint32_t, uint32_t, uint32_t page_class, uint32_t strip_height,
                                uint32_t strip_count, const uint32_t* classes) {
      auto* h = static_cast<Harness*>(ctx);
      h->reports.push_back({page_class, strip_height, strip_count,
                            std::vector<uint32_t>(classes, classes + strip_count), h->canvases.size()});
      return true;
    };
    host.ahs_Context = this;
    host.ahs_Notify = [](ARR_HostInterface*, uint32_t event, uint32_t, uint32_t, GER_Inst* e) {
      g_harness->events.push_back({event, e ? (e->ger_Category << 16 | e->ger_Number) : 0});
    };
    host.ahs_IsCancelled = [](ARR_HostInterface*, uint32_t, uint32_t) {
      return ++g_harness->cancel_asks > g_harness->cancel_after;
    };
    TIMM_Inst* alloc = nullptr;
    if (!ARR_core_receptor_memory_allocators_init(gam, 4096, 8, "receptor", tios, &alloc, err)) return;
    r = static_cast<ARR_Receptor*>(GMM_calloc(TIMM_get_gmm(alloc), sizeof(ARR_Receptor), 0));
    r->arc_LocalCaps = &local;
    r->arc_RenderCaps = &render;
    if (!ARR_core_receptor_initialise(r, alloc, nullptr, gam, nullptr, tios, nullptr, nullptr, nullptr, nullptr,
                                      &host_ptr, err)) {
      GMM_free(TIMM_get_gmm(alloc), r);
      ARR_core_receptor_allocators_free(alloc);
      r = nullptr;
      return;
    }
    r->arc_Ops.aro_FaceCreate = [](AP_DocumentHandle* d, uint32_t face_id, uint32_t band_id, AP_FaceHandle* parent,
                                   TIME2W_MetricSet* metrics, GER_Inst* e, TIMM_Inst** face_alloc, TIMM_Inst** working,
                                   TIMM_Inst** managed, TIMM_Inst** flattened, AP_FaceHandle** handle) {
      const bool ok = APCR_face_create(d, face_id, band_id, parent, metrics, e, face_alloc, working, managed,
                                       flattened, handle);
      if (ok && *face_alloc) make_refusable(*face_alloc);
      return ok;
    };
    r->arc_Ops.aro_FaceAttachCanvas = [](AP_FaceHandle* f, ARR_Canvas* c) {
      g_harness->seen(c);
      return APCR_face_attach_canvas(f, c);
    };
    r->arc_Ops.aro_BandAttachCanvas = [](AP_FaceHandle* f, ARR_Canvas* c) {
      g_harness->seen(c);
      g_harness->need_at_attach.push_back(g_harness->estimate(c, true));
      g_harness->rest_at_attach.push_back(g_harness->estimate(c, false));
      return APCR_band_attach_canvas(f, c);
    };
    r->arc_Ops.aro_FaceFinishCanvas = [](AP_FaceHandle* f) {
      if (f->afh_Canvas) g_harness->finish_slot0.push_back(ASTS_get(g_harness->tios, 0));
      return APCR_face_finish_canvas(f);
    };
    r->arc_Ops.aro_BandFinishCanvas = r->arc_Ops.aro_FaceFinishCanvas;
    r->arc_Ops.aro_BandDataSubmit = [](AP_FaceHandle*, void* data) {
      auto* rec = static_cast<ARR_CanvasRelease*>(data);
      g_harness->submits.push_back(rec ? rec->acr_FillmapId : kAcdfNone);
      if (rec) {
        auto* c = reinterpret_cast<ARR_Canvas*>(reinterpret_cast<uint8_t*>(rec) - offsetof(ARR_Canvas, acv_ReleaseRecord));
        g_harness->need_at_submit.push_back(g_harness->estimate(c, true));
        if (g_harness->decode) g_harness->decode_band(c);
      }
      return rec && rec->acr_Release(rec);
    };
  }
  Harness() : Harness([](ARR_ReceptorCapabilities&) {}) {}
  ~Harness() {
    g_blocks_left = -1;
    if (r) ARR_receptor_destroy(r);
    TIMM_destroy(page);
    ASTS_slot_destroy(tios, 0);
    TIOS_destroy(tios);
    uint8_t left = 1;
    gam->gam_Delete(gam, &left);
    EXPECT_EQ(left, 0) << "blocks still in use at the end";
    GER_clear(err);
    GOS_instance_destroy(gos);
    g_harness = nullptr;
  }
  void seen(ARR_Canvas* c) {
    SeenCanvas s{c->acv_BandId, c->acv_BandCount, c->acv_X0, c->acv_Y0, c->acv_Width, c->acv_Height, {}, c->acv_DocumentName};
    std::memcpy(s.geometry, c->acv_Geometry, sizeof s.geometry);
    canvases.push_back(s);
  }
  void decode_band(ARR_Canvas* c) {
    ACDI_Inst* images = c->acv_FaceStore->afs_Images;
    const ARR_PixelFormat& fmt = (*face)->vfc_RowFormat;
    const uint32_t channels = fmt.csi_NumNonalphaChans, aligned = (*face)->vfc_AlignedWidth;
    std::vector<uint8_t> out(uint64_t{aligned} * c->acv_Height * channels, 0);
    std::vector<uint8_t> tile(64 * 64 * channels);
    for (ACDI_ImageId part = (*face)->vfc_ImageId; part != kAcdiNoImage;) {
      auto* rec = static_cast<ACDI_CompressedRecord*>(acdi_get_image_by_id(images, part, true));
      if (!rec) {
        decode_ok = false;
        break;
      }
      const uint32_t first = rec->acr_Job.aij_SamplesBefore, n = rec->acr_Job.aij_Channels;
      ACHD_DcmpHandle rh{};
      if (!ACDI_read_achd_image_begin(images, part, &rh, err)) {
        decode_ok = false;
        break;
      }
      const uint32_t across = rec->acr_Info.aii_TilesAcross;
      for (uint32_t t = 0; t < rec->acr_Job.aij_TileCount; ++t) {
        uint8_t has = 0;
        if (!ACHD_dcmp_image_tile(images->adi_Achd, &rh, t, tile.data(), 64 * channels, &has) || !has) decode_ok = false;
        const uint32_t x0 = t % across * 64, y0 = t / across * 64;
        for (uint32_t y = 0; y < 64 && y0 + y < c->acv_Height; ++y) {
          for (uint32_t x = 0; x < 64 && x0 + x < aligned; ++x) {
            for (uint32_t k = first; k < first + n; ++k) {
              out[((uint64_t{y0} + y) * aligned + x0 + x) * channels + k] = tile[(uint64_t{y} * 64 + x) * channels + k];
            }
          }
        }
      }
      if (!ACDI_read_deferred_image_end(images, part, &rh)) decode_ok = false;
      part = rec->acr_NextPart;
    }
    decoded.push_back(std::move(out));
  }
  uint64_t estimate(ARR_Canvas* c, bool with_images) {
    return ar_face_job_size_estimate(c, render.apc_NumThreads, 65744, 75984, with_images, false, ~0ull, nullptr);
  }
  std::string message() { return GER_get_string_property(err, GER_key_message, ""); }
};

// An RGB page raster of aligned width, filled by `pixel(x, y, channel)`.
struct Raster {
  uint32_t width, height, aligned;
  std::vector<uint8_t> bytes;
  template <typename Pixel>
  Raster(uint32_t w, uint32_t h, uint32_t channels, Pixel pixel)
      : width(w), height(h), aligned((w + 63) / 64 * 64), bytes(uint64_t{aligned} * h * channels, 0xFF) {
    for (uint32_t y = 0; y < h; ++y) {
      for (uint32_t x = 0; x < w; ++x) {
        for (uint32_t c = 0; c < channels; ++c) {
          bytes[(uint64_t{y} * aligned + x) * channels + c] = pixel(x, y, c);
        }
      }
    }
  }
};

// Builder, document and face over the harness's receptor; feeds a raster in 64-row
// strips through a strip buffer of its own (as the front door does) and finishes.
struct Page {
  Harness& h;
  VUVO_ImageBuilder* builder = nullptr;
  VUVO_DocumentContext* doc = nullptr;
  VUVO_FaceContext* face = nullptr;
  explicit Page(Harness& harness) : h(harness) {}
  bool start(uint32_t w, uint32_t height, uint32_t channels, bool in_bands = true) {
    builder = VUVO_image_builder_init(h.err, h.r);
    if (!builder) return false;
    doc = VUVO_rendered_doc_start(builder, 7);
    if (!doc) return false;
    const ARR_PixelFormat fmt{8, 0, 0, channels, 0};
    face = VUVO_rendered_face_start(h.err, doc, 3, w, height, 600, 600, &fmt, &fmt, in_bands);
    return face != nullptr;
  }
  // Feeds all rows; false (face left open) at the first failing strip.
  bool feed(const Raster& raster, uint32_t channels) {
    std::vector<uint8_t> strip(uint64_t{raster.aligned} * channels * 64);
    for (uint32_t top = 0; top < raster.height; top += 64) {
      const uint32_t n = std::min<uint32_t>(64, raster.height - top);
      std::memcpy(strip.data(), &raster.bytes[uint64_t{top} * raster.aligned * channels],
                  uint64_t{n} * raster.aligned * channels);
      ASTS_set(h.tios, 0, h.page);
      if (!VUVO_image_strip_store(h.err, face, n, 64, strip.data(), true)) return false;
    }
    return true;
  }
  bool finish() {
    ASTS_set(h.tios, 0, h.page);
    // The context is gone afterwards, whatever the result.
    const bool ok = VUVO_rendered_face_finish(h.err, face);
    face = nullptr;
    return ok;
  }
  // The front door's teardown: the face canvas finished through the receptor, then
  // the face discarded; document and builder after it.
  ~Page() {
    if (face) {
      h.r->arc_Ops.aro_FaceFinishCanvas(VUVO_face_get_receptor_face(face));
      VUVO_rendered_face_discard(face);
    }
    VUVO_rendered_doc_finish(doc);
    VUVO_image_builder_destroy(builder);
  }
};

}  // namespace vuvo_test
