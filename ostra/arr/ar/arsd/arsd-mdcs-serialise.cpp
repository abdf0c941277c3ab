// MDCS records (tag 8): one per element stack of the canvas's MDCS store.
#define ASUS_FILE_ID 10719
#include <cstring>

#include "ostra/arr/ap/apcr/apcr.h"
#include "ostra/arr/ar/arcm/arcm.h"
#include "ostra/arr/ar/arif/arif.h"
#include "ostra/arr/ar/arsd/arsd-priv.h"

namespace {

// Writes one record for each live MDCS of the canvas: tag, state, id and output attributes, then a
// body chosen by the state. arsd_serialise_mdcs walks the slots of the store and hands a non-zero
// state to stack, which writes a list of element ids, and state 0 to flat_colour, which writes
// colour bytes. Both bodies start from the same id words, so only the state tells whether those
// words are ids or an address.
constexpr uint32_t kFileId = 10719;
constexpr const char* kSourceFile = "ostra/arr/ar/arsd/arsd-mdcs-serialise";
constexpr const char* kFunction = "arsd_serialise_mdcs";
constexpr uint64_t kFreeSlot = 2;  // bit 1 of a slot word: a free-list link, no record

bool stack(GIO_Stream* s, ARCM_Mdcs* m, ARCM_ElementStore* elements, GER_Inst* e) {
  if (!ASUS_serialise_uint8(s, m->amd_Flag ? 1 : 0, e) || !ASUS_serialise_uint32(s, m->amd_Count, e)) return false;
  const uint32_t* ids = arcm_mdcs_ids(m);
  for (uint32_t i = 0; i < m->amd_Count; ++i) {
    // Without an element store, or when the lookup finds nothing, the id goes out as it stands, so
    // the number of values still matches the count written above.
    const uint32_t* record = elements ? arcm_element_lookup(elements, ids[i]) : nullptr;
    // Word 1 of an element is its serial number once numbered.
    if (!ASUS_serialise_uint32(s, record ? record[1] : ids[i], e)) return false;
  }
  return true;
}

bool flat_colour(GIO_Stream* s, ARCM_Mdcs* m, uint16_t version, GER_Inst* e) {
  const ARSD_MdcsColour* colour = nullptr;
  // The address spans two 32-bit id words; memcpy reads it without needing pointer alignment or
  // breaking the aliasing rules.
  std::memcpy(&colour, arcm_mdcs_ids(m), sizeof colour);
  if (!colour) {
    arsd_raise(e, kFileId, __LINE__, kAseuInvalidInput, "Could not write MDCS flat colour data", kFunction,
               kSourceFile);
    return false;
  }
  if (!ASUS_serialise_uint16(s, colour->amc_Bytes, e)) return false;
  if (!arsd_write_bytes(s, arsd_mdcs_colour_bytes(colour), colour->amc_Bytes)) {
    arsd_write_failure(s, e, kFileId, __LINE__, kAseuPassedOn | kAseuIoFailure, "Could not write MDCS flat colour data",
                       kFunction, kSourceFile);
    return false;
  }
  // Streams of version 0 get no attribute block, even when output attributes are set. The payload
  // of 1 is the single attribute byte.
  if (m->amd_OutputAttributes != 0 && version >= 1) {
    return arsd_block_head(s, 1, kArsdBlockMdcsAttribute, e) && ASUS_serialise_uint8(s, colour->amc_Attribute, e);
  }
  return true;
}

}  // namespace

bool arsd_serialise_mdcs(ARR_Canvas* canvas, GIO_Stream* s, GER_Inst* e) {
  AR_FaceStore* fs = canvas->acv_FaceStore;
  ARCM_Inst* cm = fs->afs_ElementManager;
  ARCM_MdcsStore* store = cm ? cm->aci_Mdcs : nullptr;
  if (!store) return true;
  AR_Store* ar = fs->afs_ArStore;
  // The AR store's element manager wins whenever it exists, even if its element store is null;
  // stack then writes the ids unresolved.
  ARCM_ElementStore* elements = ar->ars_ElementManager ? ar->ars_ElementManager->aci_Elements : cm->aci_Elements;
  const ARCM_SlotList& list = store->ams_Slots;
  for (uint32_t i = 0; i < list.asl_Capacity; ++i) {
    const uint64_t word = list.asl_Blocks[i / kArcmSlotBlockSlots][i % kArcmSlotBlockSlots];
    if (word == 0 || (word & kFreeSlot)) continue;
    auto* m = reinterpret_cast<ARCM_Mdcs*>(static_cast<uintptr_t>(word));
    if (!ASUS_serialise_uint8(s, kArsdTagMdcs, e) || !ASUS_serialise_uint8(s, static_cast<uint8_t>(m->amd_State), e) ||
        !ASUS_serialise_uint32(s, m->amd_Id, e) || !ASUS_serialise_uint8(s, m->amd_OutputAttributes, e)) {
      return false;
    }
    const bool ok = m->amd_State != 0 ? stack(s, m, elements, e) : flat_colour(s, m, ar->ars_SerFillmapVersion, e);
    if (!ok) return false;
  }
  return true;
}
