// The canvas record (tag 3) with its canvas and classification blocks, and the
// banded canvas record (tag 19) that opens each band of a banded face.
#define ASUS_FILE_ID 10705
#include <cstring>

#include "ostra/arr/ap/apcr/apcr.h"
#include "ostra/arr/ar/arcm/arcm.h"
#include "ostra/arr/ar/arfs/arfs.h"
#include "ostra/arr/ar/arif/arif.h"
#include "ostra/arr/ar/arim/arim.h"
#include "ostra/arr/ar/arsd/arsd-priv.h"

namespace {

// Writes both canvas records as a fixed run of fields, each through a helper that answers false on
// the first failed write, so an error ends the record at once and the bytes already sent are not
// taken back. The field order is the format. Both records share geometry, mdcs_counts and
// decompression_values, so a change to one of these alters both layouts. The canvas record also
// varies with the receptor's version, while the banded record has one layout and sends constants
// for its chunk counts.
constexpr uint32_t kFileId = 10705;
constexpr const char* kSourceFile = "ostra/arr/ar/arsd/arsd-canvas-serialise";
constexpr uint32_t kNameBytesMax = kArrDocumentNameBytes - 1;  // and the zero byte
constexpr uint32_t kMdcsColourBase = 80;
constexpr uint8_t kTileConstant = 6;
constexpr uint32_t kElementChunkValues = 8;
constexpr uint32_t kMajorWithDefaults = 3;  // up to this major version empty chunk values read 1
// Sent as they stand in the banded record, at the place where the canvas record sends its computed
// chunk values.
constexpr uint32_t kBandedChunks[kElementChunkValues] = {0, 1, 1, 1, 1, 0, 0, 0};
// Three one-byte settings and the four-byte strip count, which come before the strip classes.
constexpr uint32_t kClassificationFixedBytes = 7;

// These helpers cut a value to the width of its field without an error: u16 sends 65537 as 1.
// Callers must pass values that fit.
bool u8(GIO_Stream* s, uint32_t v, GER_Inst* e) { return ASUS_serialise_uint8(s, static_cast<uint8_t>(v), e); }
bool u16(GIO_Stream* s, uint32_t v, GER_Inst* e) { return ASUS_serialise_uint16(s, static_cast<uint16_t>(v), e); }
bool u32(GIO_Stream* s, uint32_t v, GER_Inst* e) { return ASUS_serialise_uint32(s, v, e); }

// Fields 5 to 14: band size and origin, then six geometry values.
bool geometry(GIO_Stream* s, const ARR_Canvas* c, GER_Inst* e) {
  // The array order is the stream order: geometry entry 5 goes ahead of 4 and 7 ahead of 6, and
  // entries 2 and 3 are not sent.
  const uint32_t g[] = {c->acv_Height,      c->acv_Width,       c->acv_X0,          c->acv_Y0,
                        c->acv_Geometry[0], c->acv_Geometry[1], c->acv_Geometry[5], c->acv_Geometry[4],
                        c->acv_Geometry[7], c->acv_Geometry[6]};
  for (uint32_t v : g) {
    if (!u32(s, v, e)) return false;
  }
  return true;
}

// Fields 32 (and 18 of the banded record): the decompression manager's task counts
// and block size, or the render record's block size without one.
bool decompression_values(GIO_Stream* s, ARR_Canvas* c, const ARR_ReceptorCapabilities* render, GER_Inst* e) {
  const ARIM_Inst* a = c->acv_FaceStore->afs_ElementManager ? c->acv_FaceStore->afs_ElementManager->aci_Arim : nullptr;
  if (a) {
    // The task counts leave out tasks that only mark an image's end (start -2), so they can be
    // lower than the number of entries in the lists. The 64-bit block size is sent as its low 32
    // bits.
    return u32(s, a->ari_Lists[ARIM_LIST_STRIPS].atl_Tasks, e) && u32(s, a->ari_Lists[ARIM_LIST_TILES].atl_Tasks, e) &&
           u32(s, static_cast<uint32_t>(a->ari_BlockSize), e);
  }
  // Three words go out on this path too, so the fields that follow keep their place whether or not
  // there is a manager.
  return u32(s, 0, e) && u32(s, 0, e) && u32(s, render ? static_cast<uint32_t>(render->apc_DecoBlockSize) : 0, e);
}

// MDCS slots (last record slot + 1) and chunks of the canvas's MDCS store.
void mdcs_counts(ARR_Canvas* c, uint32_t* slots, uint32_t* chunks) {
  // A face without an element manager or an MDCS store gives 0 for both. Otherwise the last slot
  // is an index, so 4 means 5 slots.
  const ARCM_Inst* cm = c->acv_FaceStore->afs_ElementManager;
  const ARCM_MdcsStore* m = cm ? cm->aci_Mdcs : nullptr;
  *slots = m ? m->ams_EstLastSlot + 1 : 0;
  *chunks = m ? m->ams_EstChunks : 0;
}

bool pixel_format_and(GIO_Stream* s, const ARR_PixelFormat& f, GER_Inst* e) {
  return ARSD_serialise_pixel_format(s, &f, e);
}

}  // namespace

bool arsd_serialise_canvas_block(ARR_Canvas* canvas, GIO_Stream* s, GER_Inst* e) {
  AR_Store* ar = canvas->acv_FaceStore->afs_ArStore;
  const uint32_t n = ar->ars_StripCount;
  const uint32_t* classes = AR_store_strip_classes(ar);
  // The length in the head must match what follows: 10 strips give 10 + 7 = 17 bytes. A field
  // added here must be added to kClassificationFixedBytes as well.
  if (!arsd_block_head(s, n + kClassificationFixedBytes, kArsdBlockClassification, e) ||
      !u8(s, ar->ars_GreyDetection, e) || !u8(s, ar->ars_BiLevelDetection, e) || !u8(s, ar->ars_PageClass, e) ||
      !u32(s, n, e)) {
    return false;
  }
  for (uint32_t i = 0; i < n; ++i) {
    // Each strip's class is held as a 32-bit word but takes one byte in the stream.
    if (!u8(s, classes[i], e)) return false;
  }
  return true;
}

bool arsd_serialise_canvas(ARR_Canvas* canvas, ARR_Receptor* receptor, GIO_Stream* s, GER_Inst* e) {
  AR_FaceStore* fs = canvas->acv_FaceStore;
  AR_Store* ar = fs->afs_ArStore;
  ARCM_Inst* store_arcm = ar->ars_ElementManager;
  // The ids are generated before the first byte is written, so a failure here leaves the stream
  // untouched, and the serial count sent further down is read after this step.
  if (!store_arcm || !store_arcm->aci_Elements || !ARCM_serialised_id_generate(store_arcm)) {
    arsd_raise(e, kFileId, 405, kAseuIoFailure, "ARCM_serialised_id_generate", "arsd_serialise_canvas", kSourceFile);
    return false;
  }
  const ARR_ReceptorCapabilities* render = receptor ? ARR_receptor_get_render_caps(receptor) : nullptr;
  const uint16_t version = arsd_version(receptor);
  // Whole hundreds make the major version: 399 gives 3, and anything below 100 gives 0.
  const uint32_t major = version / 100u;
  if (!u8(s, kArsdTagCanvas, e)) return false;
  // The held name may lack its terminator: never more than 255 bytes and the zero.
  const size_t name_length = strnlen(canvas->acv_DocumentName, kNameBytesMax);
  // The copy gives the name a terminator without changing the canvas. A name of two characters
  // sends three bytes and an empty one sends a single zero; at the longest, the zero lands in the
  // last byte of the buffer.
  char name[kArrDocumentNameBytes];
  std::memcpy(name, canvas->acv_DocumentName, name_length);
  name[name_length] = 0;
  if (!arsd_write_bytes(s, name, name_length + 1)) {
    arsd_write_failure(s, e, kFileId, 421, kAseuPassedOn | kAseuIoFailure, "GIO_write - could not write file name",
                       "arsd_serialise_canvas", kSourceFile);
    return false;
  }
  if (!u8(s, 0, e) || !u8(s, canvas->acv_StreamFillmap, e) || !geometry(s, canvas, e) ||
      !u32(s, canvas->acv_DocumentIndex, e) || !u32(s, canvas->acv_FaceIndex, e)) {
    return false;
  }
  if (major >= 2) {
    // Without render capabilities the tile powers and the banded height are sent as 0 rather than
    // left out, since the major version alone decides whether these fields exist.
    if (!u8(s, render ? render->apc_FillmapTileWidthPower : 0, e) ||
        !u8(s, render ? render->apc_FillmapTileHeightPower : 0, e) || !u8(s, kTileConstant, e) ||
        !u8(s, kTileConstant, e) || !u16(s, render ? render->apc_BandedFillmapHeight : 0, e) ||
        !u16(s, canvas->acv_BandCount, e)) {
      return false;
    }
  }
  const ARCM_ElementStore* elements = store_arcm->aci_Elements;
  uint32_t slots = 0, chunks = 0;
  mdcs_counts(canvas, &slots, &chunks);
  if (!u32(s, slots, e) || !u32(s, elements->aes_SerialCount, e) || !u32(s, chunks, e)) return false;
  const uint32_t* k = elements->aes_KindCounts;
  uint32_t values[kElementChunkValues] = {};
  // A banded canvas counts one more element of kind 0. It is added before the conversion to
  // chunks, so it is an extra element and not an extra chunk.
  values[0] = static_cast<uint32_t>(arcm_chunks_for_count(canvas->acv_BandCount > 0 ? k[0] + 1 : k[0]));
  for (uint32_t i = 1; i <= 4; ++i) {
    values[i] = static_cast<uint32_t>(arcm_chunks_for_count(k[i]));
    // With version 399 a zero chunk count for kinds 1 to 4 goes out as 1, with version 400 as 0.
    // Value 0 is outside the loop and keeps a zero in either case.
    if (major <= kMajorWithDefaults && values[i] == 0) values[i] = 1;
  }
  // No element counts stand behind the last three values, so they depend on the major version
  // alone.
  for (uint32_t i = 5; i < kElementChunkValues; ++i) values[i] = major <= kMajorWithDefaults ? 1 : 0;
  for (uint32_t v : values) {
    if (!u32(s, v, e)) return false;
  }
  const ARCM_Inst* canvas_arcm = fs->afs_ElementManager;
  // The canvas's own manager decides the colour size; the store's manager stands in when the face
  // has none.
  const uint32_t colour_size = canvas_arcm ? canvas_arcm->aci_MdcsColourSize : store_arcm->aci_MdcsColourSize;
  // The size is sent as its excess over 80, so 96 goes out as 16. The subtraction is unsigned and
  // needs a size of at least 80.
  if (!u32(s, colour_size - kMdcsColourBase, e) || !u32(s, ar->ars_TicketIndex, e) ||
      !pixel_format_and(s, ar->ars_SourceFormat, e) || !pixel_format_and(s, ar->ars_RowFormat, e)) {
    return false;
  }
  if (major >= 2) {
    // The count is held to the length of the name array, and the same n is sent and looped over,
    // so the reader finds as many names as announced.
    const uint32_t n = ar->ars_NamedChannels < kArStoreChannelNames ? ar->ars_NamedChannels : kArStoreChannelNames;
    if (!u8(s, n, e)) return false;
    for (uint32_t i = 0; i < n; ++i) {
      const char* name_i = ar->ars_ChannelNames[i];
      // Channel names carry a length byte and no terminator, unlike the document name, hence the
      // limit of 255. A null name becomes length 0 with no bytes after it.
      const size_t len = name_i ? strnlen(name_i, 255) : 0;
      if (!u8(s, static_cast<uint32_t>(len), e)) return false;
      if (len > 0 && !arsd_write_bytes(s, name_i, len)) {
        asus_write_failed(s, e, kFileId, __LINE__, "arsd_serialise_canvas");
        return false;
      }
    }
  }
  const ARFS_Inst* fills = ar->ars_FillStore;
  if (!u32(s, fills ? fills->afs_TicketCount : 0, e) || !decompression_values(s, canvas, render, e)) return false;
  // Version 0 ends the record before the blocks. Versions 1 to 199 carry the blocks but not the
  // tile fields and channel names, which need major version 2.
  if (version >= 1) {
    return arsd_block_head(s, 1, kArsdBlockCanvas, e) && u8(s, canvas->acv_One, e) &&
           arsd_serialise_canvas_block(canvas, s, e);
  }
  return true;
}

bool arsd_serialise_banded_canvas(ARR_Canvas* canvas, ARR_Receptor* receptor, GIO_Stream* s, GER_Inst* e) {
  AR_FaceStore* fs = canvas->acv_FaceStore;
  const ARCM_Inst* cm = fs->afs_ElementManager;
  const ARCM_Inst* store_arcm = fs->afs_ArStore->ars_ElementManager;
  // All the stores are checked before the tag is written, so a band that lacks one adds nothing to
  // the stream.
  if (!cm || !cm->aci_Mdcs || !store_arcm || !store_arcm->aci_Elements) {
    arsd_raise(e, kFileId, __LINE__, kAseuInvalidInput, "arsd_serialise_banded_canvas - band without MDCS store",
               "arsd_serialise_banded_canvas", kSourceFile);
    return false;
  }
  const ARR_ReceptorCapabilities* render = receptor ? ARR_receptor_get_render_caps(receptor) : nullptr;
  uint32_t slots = 0, chunks = 0;
  mdcs_counts(canvas, &slots, &chunks);
  if (!u8(s, kArsdTagBandedCanvas, e) || !u16(s, canvas->acv_BandId, e) || !geometry(s, canvas, e) ||
      !u8(s, 0, e) || !u32(s, slots, e) || !u32(s, store_arcm->aci_Elements->aes_SerialCount, e) ||
      !u32(s, chunks, e)) {
    return false;
  }
  for (uint32_t v : kBandedChunks) {
    if (!u32(s, v, e)) return false;
  }
  return decompression_values(s, canvas, render, e);
}
