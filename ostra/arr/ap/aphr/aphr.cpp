// The instance and the page header.
#include "ostra/arr/ap/aphr/aphr.h"

#include <cstring>

#include "ostra/arr/ap/aphr/aphr-priv.h"
#include "ostra/arr/ap/apcr/apcr.h"
#include "ostra/arr/ar/arif/arif.h"
#include "ostra/pell/pell-core/gio/gio.h"
#include "ostra/pell/pell-core/gmm/gmm.h"
#include "ostra/ti/timm/timm.h"

namespace {
// Keeps the small instance that lasts over a page and writes the header that opens it. The header
// call stores the stream and, once its bytes are flushed, the band count and a cleared band
// counter. It therefore has to come before the bands of the page, which compare their id with that
// count to find the last one.
constexpr uint32_t kPlanes = 1;
constexpr uint32_t kPageFieldsBytes = 15 * 4;
}  // namespace

// A null allocator ends in the same out-of-memory error as a failed allocation.
APHR_Inst* APHR_create(TIMM_Inst* alloc, GER_Inst* err) {
  auto* inst = alloc ? static_cast<APHR_Inst*>(GMM_alloc(TIMM_get_gmm(alloc), sizeof(APHR_Inst), 0)) : nullptr;
  if (!inst) {
    aphr_raise(err, kAphrFileId, __LINE__, kAseuOutOfMemory, "APHR - Error occurred while creating APHR instance",
               "APHR_create");
    return nullptr;
  }
  *inst = APHR_Inst{alloc, nullptr, 0, 0};
  return inst;
}

void APHR_destroy(APHR_Inst* inst) {
  if (inst) GMM_free(TIMM_get_gmm(inst->api_Alloc), inst);
}

bool APHR_serialise_fillmap_page_header(ARR_Receptor* r, APHR_Inst* inst, ARR_Canvas* c, GIO_Stream* stream,
                                        GER_Inst* err) {
  constexpr const char* kFunction = "APHR_serialise_fillmap_page_header";
  // Only a canvas that stands for no particular band may describe the page.
  if (c->acv_BandId != kApNoId) {
    aphr_raise(err, kAphrFileId, __LINE__, aphr_held_code(err), "APHR: Invalid Fillmap page header.", kFunction);
    return false;
  }
  inst->api_Stream = stream;
  const ARR_ReceptorCapabilities* caps = ARR_receptor_get_render_caps(r);
  // The name with its terminator: a name that fills the whole field has none and
  // cannot be written.
  const size_t name = strnlen(c->acv_DocumentName, kArrDocumentNameBytes);
  // Sized for the worst case: the 4 leading bytes, a name filling its field with the terminator, 3
  // bytes of padding, 15 words and two words per plane.
  uint8_t bytes[4 + kArrDocumentNameBytes + 3 + kPageFieldsBytes + 8 * kPlanes];
  AphrRecord rec{bytes, 0};
  bool ok = name < kArrDocumentNameBytes;
  if (ok) {
    rec.u8(kAphrPageTag);
    rec.u8(kAphrFormat);
    rec.u16(caps->apc_SerFillmapVersion);
    std::memcpy(bytes + rec.ar_Used, c->acv_DocumentName, name + 1);
    // Padding counts from the start of the record: a name of 5 characters ends at byte 10, and two
    // zeros bring it to 12.
    rec.ar_Used += static_cast<uint32_t>(name + 1);
    while (rec.ar_Used % 4) rec.u8(0);
    const uint32_t* g = c->acv_Geometry;
    // The list needs a single element type, hence the explicit uint32_t. Its 15 entries must agree
    // with kPageFieldsBytes, which sizes the buffer.
    for (uint32_t v : {c->acv_FaceIndex, uint32_t{caps->apc_FillmapTileWidthPower}, c->acv_Width, c->acv_Height,
                       c->acv_X0, c->acv_Y0, g[0], g[1], g[4], g[5], g[6], g[7], c->acv_ResX, c->acv_ResY, kPlanes}) {
      rec.u32(v);
    }
    const AR_Store* store = c->acv_FaceStore ? c->acv_FaceStore->afs_ArStore : nullptr;
    // Without a store the plane is described as 8 bits with 0 channels.
    rec.u32(store ? store->ars_RowFormat.csi_BitDepth : 8);
    rec.u32(store ? store->ars_RowFormat.csi_NumNonalphaChans : 0);
    ok = GIO_write(stream, bytes, 1, rec.ar_Used) == rec.ar_Used && GIO_flush(stream) == 0;
  }
  if (!ok) {
    aphr_raise(err, kAphrFileId, __LINE__, kAseuIoFailure, "File I/O error", kFunction);
    return false;
  }
  // Set only after a successful write, so a failed header leaves the previous page's count in
  // place.
  inst->api_BandCount = c->acv_BandCount;
  inst->api_BandsGenerated = 0;
  return true;
}
