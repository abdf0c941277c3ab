// The decompression-schedule record (tag 10) with a strip record (tag 11) for every
// strip that has work, and its tasks (tags 12 to 14).
#define ASUS_FILE_ID 10703
#include "ostra/arr/ap/apcr/apcr.h"
#include "ostra/arr/ar/arcm/arcm.h"
#include "ostra/arr/ar/arfs/arfs.h"
#include "ostra/arr/ar/arif/arif.h"
#include "ostra/arr/ar/arim/arim.h"
#include "ostra/arr/ar/arsd/arsd-priv.h"

namespace {

// Slot counts before major version 2 begin with class 5.
constexpr uint32_t kOldClassOrder[kArimClasses] = {5, 0, 1, 2, 3, 4, 6};

// Every kind other than row and column falls to tag 14, so a new kind added to the enum is written
// without any error.
uint8_t task_tag(uint32_t kind) {
  switch (kind) {
    case ARIM_TASK_TILE_ROW: return kArsdTagTaskRow;
    case ARIM_TASK_TILE_COLUMN: return kArsdTagTaskColumn;
    default: return kArsdTagTaskOther;
  }
}

// Writes one task list; a list without a strip table counts as success and leaves no bytes.
// list_byte tells the reader which list a strip belongs to: 1 for ARIM_LIST_STRIPS, 0 for
// ARIM_LIST_TILES.
bool strips(GIO_Stream* s, ARIM_Inst* a, uint32_t list, uint8_t list_byte, GER_Inst* e) {
  const ARIM_TaskList& l = a->ari_Lists[list];
  if (!l.atl_Strips) return true;
  const uint16_t rows = static_cast<uint16_t>(a->ari_TileRows);
  for (uint16_t i = 0; i < rows && i < l.atl_Rows; ++i) {
    const ARIM_StripTasks& st = l.atl_Strips[i];
    // Marks count towards n, so a strip with marks alone still gets its record. Task records
    // follow for ast_Count only: 3 tasks and 2 marks write 5, then three task records.
    const uint32_t n = st.ast_Count + st.ast_Marks;
    if (n == 0) continue;
    // Strip numbers are offset by the first tile row: with ari_FirstTileRow 40, index 2 is written
    // as 42.
    const uint16_t strip = static_cast<uint16_t>(a->ari_FirstTileRow + i);
    if (!ASUS_serialise_uint8(s, kArsdTagStrip, e) || !ASUS_serialise_uint8(s, list_byte, e) ||
        !ASUS_serialise_uint16(s, strip, e) || !ASUS_serialise_uint32(s, n, e)) {
      return false;
    }
    for (uint32_t t = 0; t < st.ast_Count; ++t) {
      const ARIM_DecoTask& task = st.ast_Tasks[t];
      // Tasks name fills by serial id, so ids must be assigned before this runs, as write_fillmap
      // does; a task whose fill is not found writes kArfsNoFill.
      const ARFS_Fill* fill = a->ari_Fills ? ARFS_get_fill(a->ari_Fills, task.adt_Fill) : nullptr;
      if (!ASUS_serialise_uint8(s, task_tag(task.adt_Kind), e) || !ASUS_serialise_uint16(s, strip, e) ||
          !ASUS_serialise_uint32(s, fill ? fill->afl_SerialId : kArfsNoFill, e) ||
          !ASUS_serialise_uint32(s, static_cast<uint32_t>(task.adt_Start), e) ||
          !ASUS_serialise_uint32(s, static_cast<uint32_t>(task.adt_End), e)) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace

bool arsd_serialise_record10(ARR_Canvas* canvas, GIO_Stream* s, uint16_t version, GER_Inst* e) {
  ARCM_Inst* cm = canvas->acv_FaceStore->afs_ElementManager;
  ARIM_Inst* a = cm ? cm->aci_Arim : nullptr;
  if (!a) return true;
  if (!ASUS_serialise_uint8(s, kArsdTagSchedule, e) || !ASUS_serialise_uint32(s, static_cast<uint32_t>(a->ari_Peaks[1]), e) ||
      !ASUS_serialise_uint32(s, static_cast<uint32_t>(a->ari_Peaks[3]), e) ||
      !ASUS_serialise_uint32(s, a->ari_StripBuffers, e) || !ASUS_serialise_uint32(s, a->ari_BlockCount, e)) {
    return false;
  }
  // The major version is the hundreds: 199 gives 1 and uses the old order, 200 gives 2 and uses
  // class order. In the old order i = 0 writes class 5, i = 1 to 5 write classes 0 to 4, and class
  // 6 stays last.
  const bool in_class_order = version / 100u >= 2;
  for (uint32_t i = 0; i < kArimClasses; ++i) {
    if (!ASUS_serialise_uint32(s, a->ari_SlotCounts[in_class_order ? i : kOldClassOrder[i]], e)) return false;
  }
  return strips(s, a, ARIM_LIST_STRIPS, 1, e) && strips(s, a, ARIM_LIST_TILES, 0, e);
}
