/*
 * Stands in for the image store with functions that work on one global state: a test sets failures
 * and the image kind beforehand and reads counts, references and marks afterwards. ACDI_new hands
 * out that state's address cast to the store type, and the store argument is at most copied into
 * write handles, so no real store has to exist. A flattened begin creates an id with its info and
 * two references, which ACDI_dec_ref takes back one by one. The state outlives the stores, so
 * counts carry over from one to the next until acdi_fake_reset.
 */
#include "tests/ostra/arr/ar/arfs/acdi-fake.h"

#include "ostra/arr/as/aseu/aseu-arr.h"
#include "ostra/pell/pell-core/ger/ger.h"

namespace {
AcdiFake g_fake;
struct ACDI_Inst* const kFakeStore = reinterpret_cast<ACDI_Inst*>(&g_fake);
}  // namespace

AcdiFake& acdi_fake() { return g_fake; }
void acdi_fake_reset() { g_fake = AcdiFake{}; }

bool ACDI_new(TIMM_Inst*, TIMM_Inst*, TIMM_Inst*, void*, TIOS_Inst*, void*, void*, ACDI_Inst** out,
              GER_Inst* err, ARR_ReceptorCapabilities*, ARR_ReceptorCapabilities*, uint16_t, uint16_t,
              uint16_t, uint8_t, uint8_t, uint8_t, uint8_t, const uint8_t*, uint64_t, void*, void*) {
  ++g_fake.news;
  if (g_fake.fail_new) {
    GER_Diag d{1, "ACDI: Failed to allocate memory for ACDI instance", "ACDI_new", nullptr, nullptr};
    GER_raise(err, kAseuArrClass, kAseuOutOfMemory, &d);
    *out = nullptr;
    return false;
  }
  *out = kFakeStore;
  return true;
}

bool ACDI_delete(ACDI_Inst*) {
  ++g_fake.deletes;
  return !g_fake.fail_delete;
}

// An image starts with two references, so successive calls return 1, 0 and then -1, because a
// count that reaches 0 is erased. The image's info stays, and lookups of it still succeed.
int32_t ACDI_dec_ref(ACDI_Inst*, ACDI_ImageId id) {
  auto it = g_fake.refs.find(id);
  if (it == g_fake.refs.end()) return -1;
  const int32_t n = --it->second;
  if (n == 0) g_fake.refs.erase(it);
  return n;
}

void* ACDI_get_image_info(ACDI_Inst*, ACDI_ImageId id, ACDI_ImageInfo* out) {
  auto it = g_fake.info.find(id);
  if (it == g_fake.info.end()) return nullptr;
  *out = it->second;
  return &it->second;
}

bool ACDI_flattened_image_begin(ACDI_Inst* store, ACDI_WriteHandle* h, uint8_t n,
                                const ARR_PixelFormat* format, uint32_t width, uint32_t height, bool,
                                bool, GER_Inst* err) {
  // A failing call takes a number too, so a fail_begin_at of 1 fails just the second begin. The
  // handles are set first and therefore name no image when it fails.
  const int call = g_fake.begins++;
  for (uint8_t i = 0; i < n; ++i) h[i] = ACDI_WriteHandle{store, kAcdiNoImage, nullptr, {}, nullptr, 0};
  if (call == g_fake.fail_begin_at) {
    GER_Diag d{2, "ACDI: begin failed", "ACDI_flattened_image_begin", nullptr, nullptr};
    GER_raise(err, kAseuArrClass, kAseuOutOfMemory, &d);
    return false;
  }
  const uint32_t id = g_fake.next_id++;
  ACDI_ImageInfo info{};
  info.aii_Width = width;
  info.aii_Height = height;
  info.aii_TilesAcross = static_cast<uint16_t>(width / 64);
  info.aii_TilesDown = static_cast<uint16_t>(height / 64);
  info.aii_Format = *format;
  info.aii_ComponentBits = static_cast<uint8_t>(format->csi_BitDepth);
  info.aii_BitsPerPixel =
      static_cast<uint16_t>((format->csi_NumNonalphaChans + (format->csi_HasAlpha ? 1 : 0)) * format->csi_BitDepth);
  info.aii_Kind = g_fake.kind;
  info.aii_State = 1;
  g_fake.info[id] = info;
  g_fake.refs[id] = 2;  // the writer's and the fill's
  h[0].awh_ImageId = id;
  return true;
}

bool ACDI_flattened_image_flush(ACDI_WriteHandle*, uint8_t) {
  ++g_fake.flushes;
  return true;
}

bool acdi_image_mark_band(ACDI_Inst*, ACDI_ImageId id, uint32_t first, uint32_t last, uint8_t band) {
  g_fake.marks.push_back(AcdiFakeMark{id, band, first, last});
  return true;
}

bool acdi_band_marks_clear(ACDI_Inst*, uint8_t) {
  ++g_fake.clears;
  return true;
}

bool ACDI_marked_tiles_serialisation_prepare(ACDI_Inst*, uint8_t, ARR_MemEstimator*, GER_Inst*) {
  ++g_fake.prepares;
  return true;
}

void acdi_release_hook_call(ACDI_Inst*, uint8_t) {}

void acdi_image_set_deco_window(ACDI_Inst*, ACDI_ImageId id, uint32_t columns, uint32_t rows) {
  g_fake.windows[id] = {columns, rows};
}
