// Level-appearance records (tag 7): the compositing elements of the face's element
// store, written once (the first canvas of a store writes them all, later canvases
// only new records of the reserved region), with the operand remapping of
// fixed-point gradient fills and the render codes of old stream versions.
#define ASUS_FILE_ID 10717
#include <iterator>

#include "ostra/arr/ar/arcm/arcm.h"
#include "ostra/arr/ar/arfs/arfs.h"
#include "ostra/arr/ar/arif/arif.h"
#include "ostra/arr/ar/arsd/arsd-priv.h"
#include "ostra/arr/ap/apcr/apcr.h"

namespace {

// Any one of these bits in a record's serial flags keeps it out of the stream.
constexpr uint16_t kSkipSerial = kArcmSerWritten | kArcmSerDontSerialise | 0x0008;
constexpr uint32_t kIdMask = (1u << kArfsKindShift) - 1;
constexpr uint16_t kOldCodesVersion = 100;  // up to this version the codes 128..133 are renamed
// Indexed by the code minus 128, so 128 becomes 21 and 133 becomes 117.
constexpr uint16_t kOldCodes[] = {21, 22, 52, 53, 116, 117};
constexpr uint16_t kFirstNewCode = 128;
// Moves the fixed-point code ranges down to the floating-point ones: 114 to 129 become 71 to 86,
// and 130 to 145 become 87 to 102.
constexpr uint32_t kFixedCodeShift = 43;
constexpr uint32_t kWord14 = 14, kWord16 = 16;

struct Ctx {
  GIO_Stream* s;
  GER_Inst* e;
  ARFS_Inst* fills;
  ARCM_ElementStore* elements;
  uint16_t version;
};

bool u8(const Ctx& c, uint32_t v) { return ASUS_serialise_uint8(c.s, static_cast<uint8_t>(v), c.e); }
bool u16(const Ctx& c, uint32_t v) { return ASUS_serialise_uint16(c.s, static_cast<uint16_t>(v), c.e); }
bool u32(const Ctx& c, uint32_t v) { return ASUS_serialise_uint32(c.s, v, c.e); }

// An operand through the map unless it is a raw value (its flag set) or none.
uint32_t operand(const Ctx& c, uint32_t value, bool raw, uint32_t* code, uint8_t* mark) {
  *mark = 0;
  // Raw values and the empty operand are no fill ids, so they must not reach the map; they keep
  // their code and a mark of 0.
  if (raw || value == kArfsNoFill || !c.fills) return value;
  return arsd_la_operator_map(c.fills, value, code, mark);
}

// Code 130 is written as 52 up to version 100 and unchanged from version 101 on.
uint16_t render_code(const Ctx& c, uint16_t code) {
  if (c.version <= kOldCodesVersion && code >= kFirstNewCode && code < kFirstNewCode + std::size(kOldCodes)) {
    return kOldCodes[code - kFirstNewCode];
  }
  return code;
}

// Fields 1 to 11, with both first operands mapped; marks receive the remap marks.
bool head(const Ctx& c, ARCM_LevelAppearance* la, uint8_t kind, uint8_t marks[2]) {
  // The codes are copied because the map may lower them; the element itself keeps its own. Both
  // operands are mapped before the first byte goes out, as the changed codes are written further
  // down.
  uint32_t first_code = la->ala_FirstCode, second_code = la->ala_SecondCode;
  const uint32_t first = operand(c, la->ala_First, la->ala_Flags & kArcmFirstRaw, &first_code, &marks[0]);
  const uint32_t second = operand(c, la->ala_Second, la->ala_Flags & kArcmSecondRaw, &second_code, &marks[1]);
  if (!u8(c, kArsdTagLevel) || !u8(c, kind) || !u16(c, la->ala_Flags) || !u32(c, la->ala_Id)) return false;
  if (c.version == 0 && !u8(c, 0)) return false;
  return u32(c, first) && u32(c, second) && u16(c, render_code(c, la->ala_RenderCode)) && u16(c, first_code) &&
         u16(c, second_code) && u8(c, la->ala_Op.aop_Mask) && u8(c, la->ala_Op.aop_Code) &&
         u8(c, la->ala_Op.aop_Class) && u8(c, la->ala_Op.aop_Sub);
}

// Version 0 ends after the head. Later versions add two blocks: one of 5 bytes, the special mode
// and a 32-bit word, and one of 2 bytes with the remap marks of both operands.
bool level_appearance(const Ctx& c, uint32_t* record) {
  auto* la = reinterpret_cast<ARCM_LevelAppearance*>(record);
  la->ala_SerialFlags |= kArcmSerWritten;
  uint8_t marks[2];
  if (!head(c, la, 0, marks)) return false;
  if (c.version < 1) return true;
  return arsd_block_head(c.s, 5, kArsdBlockLevel6, c.e) && u8(c, la->ala_SpecialMode) && u32(c, la->ala_Extra) &&
         arsd_block_head(c.s, 2, kArsdBlockRemap, c.e) && u8(c, marks[0]) && u8(c, marks[1]);
}

// The same head with kind byte 1, then a third operand, which has its own raw flag and takes its
// code from word 16.
bool reserved_level_appearance(const Ctx& c, uint32_t* record) {
  auto* la = reinterpret_cast<ARCM_LevelAppearance*>(record);
  la->ala_SerialFlags |= kArcmSerWritten;
  uint8_t marks[2], third_mark;
  if (!head(c, la, 1, marks)) return false;
  uint32_t third_code = record[kWord16];
  const uint32_t third =
      operand(c, record[kArcmThirdOperandWord], la->ala_Flags & kArcmThirdRaw, &third_code, &third_mark);
  const uint32_t w = record[kWord14];
  // Byte order 1, 0 (then 3, 2) is the format's.
  if (!u32(c, third) || !u8(c, w >> 8) || !u8(c, w)) return false;
  // For a word 0x44332211 the bytes 22 11 are already out; version 200 and up add 44 33. Version 0
  // has two zero bytes in their place, and the versions between have nothing.
  if (c.version >= 200) {
    if (!u8(c, w >> 24) || !u8(c, w >> 16)) return false;
  } else if (c.version == 0) {
    if (!u8(c, 0) || !u8(c, 0)) return false;
  }
  return u16(c, third_code);
}

bool node(const Ctx& c, uint32_t* record, uint32_t kind) {
  auto* la = reinterpret_cast<ARCM_LevelAppearance*>(record);
  la->ala_SerialFlags |= kArcmSerWritten;
  // The reference to the child is resolved, and word 1 of the child's record is written instead of
  // it. A node without a child, or whose lookup finds nothing, writes kArcmNone.
  const uint32_t* child = record[kArcmNodeChildWord] == kArcmNone
                              ? nullptr
                              : arcm_element_lookup(c.elements, record[kArcmNodeChildWord]);
  return u8(c, kArsdTagLevel) && u8(c, kind) && u16(c, la->ala_Flags) && u32(c, la->ala_Id) &&
         u32(c, record[kArcmNodeGroupWord]) && u32(c, child ? child[1] : kArcmNone);
}

// Because a written record fails this test, walking the store again does not repeat it.
bool eligible(const uint32_t* record) {
  const auto* la = reinterpret_cast<const ARCM_LevelAppearance*>(record);
  return la->ala_Flags != kArcmSkipRecord && (la->ala_SerialFlags & kSkipSerial) == 0;
}

// Visits every record in creation order; f returns false to stop with failure.
template <typename F>
bool walk(ARCM_ElementStore* store, F&& f) {
  uint32_t position = 0, kind = 0;
  uint32_t* record = nullptr;
  uint8_t valid = 0;
  for (arcm_start_la_iter(store, &position, &record, &kind, &valid); valid;
       arcm_next_la_iter(store, &position, &record, &kind, &valid)) {
    if (!f(record, kind)) return false;
  }
  return true;
}

// Writes the store in the order kind 0, kind 1, then kinds 3 and 4, each in its own walk, with one
// shared record at the end. A callback returns true for a record it skips, since false would end
// the walk as a failure.
bool first_pass(const Ctx& c, ARCM_Inst* inst) {
  ARCM_ElementStore* store = c.elements;
  uint32_t* shared = nullptr;
  bool ok = walk(store, [&](uint32_t* r, uint32_t kind) {
    if (kind != 0 || !eligible(r)) return true;
    if (reinterpret_cast<ARCM_LevelAppearance*>(r)->ala_SerialFlags & kArcmSerShared) {
      shared = r;  // the last one of them is written, once, at the end
      return true;
    }
    return level_appearance(c, r);
  });
  // The kind counts save a walk over the whole store when it has no such records.
  if (ok && store->aes_KindCounts[1] != 0) {
    ok = walk(store, [&](uint32_t* r, uint32_t kind) { return kind != 1 || !eligible(r) || reserved_level_appearance(c, r); });
  }
  if (ok && (store->aes_KindCounts[3] != 0 || store->aes_KindCounts[4] != 0)) {
    ok = walk(store, [&](uint32_t* r, uint32_t kind) {
      return (kind != 3 && kind != 4) || !eligible(r) || node(c, r, kind);
    });
  }
  if (ok && shared) ok = level_appearance(c, shared);
  // Set only after full success. After a failure the next call runs this pass again and leaves out
  // the records already marked as written.
  if (ok) inst->aci_SerialState |= 1;
  return ok;
}

// Looks only at the reserved region, from its start and for as many records as are in use; a store
// without a region has nothing to add.
bool later_pass(const Ctx& c) {
  ARCM_ElementStore* store = c.elements;
  if (store->aes_RegionCapacity == 0 || store->aes_RegionStart == kArcmNone) return true;
  uint32_t position = 0, kind = 0;
  uint32_t* record = nullptr;
  uint8_t valid = 1;
  arcm_start_reserved_iter(store, &position, &record, store->aes_RegionStart);
  for (uint32_t seen = 0; valid && seen < store->aes_RegionUsed; ++seen) {
    const auto* la = reinterpret_cast<const ARCM_LevelAppearance*>(record);
    // The start call does not supply a kind, so it is taken from the record before the iterator is
    // stepped on.
    kind = la->ala_Kind;
    // Shared records are left out here, unlike in the first pass, which writes one of them.
    if (la->ala_Flags != kArcmSkipRecord && (la->ala_SerialFlags & (kSkipSerial | kArcmSerShared)) == 0 &&
        !level_appearance(c, record)) {
      return false;
    }
    arcm_next_la_iter(store, &position, &record, &kind, &valid);
  }
  return true;
}

}  // namespace

// Gives the id under which an operand's fill appears in the stream. An id without a fill or a
// table comes back unchanged. For a fixed-point gradient the kind is replaced by its
// floating-point counterpart, to match the kind byte of its fill record, and the mark is set.
uint32_t arsd_la_operator_map(ARFS_Inst* fills, uint32_t fill_id, uint32_t* code, uint8_t* mark) {
  *mark = 0;
  ARFS_Fill* fill = ARFS_get_fill(fills, fill_id);
  if (!fill || !arfs_fill_table_of_id(fills, fill_id)) return fill_id;
  const uint32_t kind = ARFS_fill_id_kind(fill_id);
  uint32_t new_kind;
  uint32_t first, last;
  if (kind == ARFS_FK_GRADIENT_FIXED) {
    new_kind = ARFS_FK_GRADIENT;
    first = 114;
    last = 129;
  } else if (kind == ARFS_FK_GRADIENT_EXT_FIXED) {
    new_kind = ARFS_FK_GRADIENT_EXT;
    first = 130;
    last = 145;
  } else {
    return fill->afl_SerialId;
  }
  // Code 120 of a type-1 fill becomes 77 and code 140 of a type-4 fill becomes 97. Codes outside
  // the fill's own range stay as they are.
  if (*code >= first && *code <= last) *code -= kFixedCodeShift;
  *mark = 1;
  // The new id is stored in the fill, keeping its number and changing only the kind bits, so
  // mapping the same fill again gives the same id.
  fill->afl_SerialId = new_kind << kArfsKindShift | (fill->afl_SerialId & kIdMask);
  return fill->afl_SerialId;
}

bool arsd_serialise_level_appearances(ARR_Canvas* canvas, GIO_Stream* s, GER_Inst* e) {
  AR_Store* ar = canvas->acv_FaceStore->afs_ArStore;
  ARCM_Inst* inst = ar->ars_ElementManager;
  if (!inst || !inst->aci_Elements) return true;
  const Ctx c{s, e, ar->ars_FillStore, inst->aci_Elements, ar->ars_SerFillmapVersion};
  // Bit 0 of the serial state belongs to the store's element manager, not to the canvas, so only
  // the first successful call writes the whole store.
  return (inst->aci_SerialState & 1) ? later_pass(c) : first_pass(c, inst);
}
