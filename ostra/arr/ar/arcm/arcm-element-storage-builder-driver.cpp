// Level appearances: adding with de-duplication and derived fields; the walks, the
// serial numbers and the element walk; the flattened MDCS; the estimates.
#include <cstring>

#include "ostra/arr/ac/acdi/acdi.h"
#include "ostra/arr/ap/apcr/apcr-caps.h"
#include "ostra/arr/ar/arcm/arcm-priv.h"
#include "ostra/arr/ar/arfs/arfs.h"
#include "ostra/arr/ar/arif/arif.h"
#include "ostra/arr/ar/arut/arr-mem-estimator.h"

namespace {

constexpr const char* kSourceFile = "ostra/arr/ar/arcm/arcm-element-storage-builder-driver";
constexpr uint32_t kPayloadFillCode = 103;
constexpr uint32_t kRawFirstCode = 1;
constexpr uint32_t kRawSecondCode = 2;
constexpr uint32_t kKindGroupEntries = 256;   // elements one estimate chunk holds
// Bytes of one 256-record chunk by kind: 13312 is 256 records of 13 words at 4 bytes a word. A
// kind with 0 here adds nothing to the estimate.
constexpr uint64_t kKindChunkBytes[kArcmElementKinds] = {13312, 17408, 0, 8192, 8192, 0, 0, 0};
constexpr uint64_t kStoreRecordBytes = 168;
constexpr uint64_t kStoreExtraBytes = 64;

// Packs the kind into bits 0 to 7, the mark into bits 8 to 15 and the flags above them, to give
// la_prepare one word to hash.
uint32_t first_word(const ARCM_LevelAppearance* la) {
  return la->ala_Kind | uint32_t{la->ala_Mark} << 8 | uint32_t{la->ala_Flags} << 16;
}

// One word per op, so that hashing and comparing take a single step: code 3 with class 0, sub 0
// and mask 7 gives 0x07000003.
uint32_t op_word(const ARCM_Op& op) {
  return op.aop_Code | uint32_t{op.aop_Class} << 8 | uint32_t{op.aop_Sub} << 16 |
         uint32_t{op.aop_Mask} << 24;
}

// The hash goes first as the cheapest test that rejects. The second operand is not part of the
// hash, so two records differing only there share a hash and are told apart here. The id and the
// derived fields are left out, which lets a key be looked up before derive_fields has run.
bool la_equal(const uint32_t* key, const uint32_t* entry) {
  const auto* a = reinterpret_cast<const ARCM_LevelAppearance*>(key);
  const auto* b = reinterpret_cast<const ARCM_LevelAppearance*>(entry);
  return a->ala_Hash == b->ala_Hash && key[0] == entry[0] && a->ala_First == b->ala_First &&
         op_word(a->ala_Op) == op_word(b->ala_Op) && a->ala_Second == b->ala_Second;
}

}  // namespace

// The id word of a numbered record holds its serial number instead.
uint32_t arcm_element_id_of(ARCM_ElementStore* s, const uint32_t* record) {
  ARCM_ChunkTable* t = s->aes_Chunks;
  ARCM_ChunkEntry* e = arcm_chunk_entries(t);
  // Searches from the newest chunk back to chunk 0. Decrementing 0 wraps the unsigned counter to
  // kArcmNone, which ends the loop, and an empty table starts at that value.
  for (uint32_t c = t->act_Current; c != kArcmNone; --c) {
    if (record >= e[c].ace_Words && record < e[c].ace_Words + e[c].ace_Size) {
      // An element id is the chunk number in the high half and the word offset in the low half:
      // offset 26 in chunk 2 gives 0x2001A.
      return c << 16 | static_cast<uint32_t>(record - e[c].ace_Words);
    }
  }
  return kArcmNone;
}

namespace {

bool payload_kind(uint32_t kind) { return kind <= 1 || (kind >= 4 && kind <= 6); }

// Conversion code and fill class of one operand fill.
uint32_t operand_code(ARCM_Inst* inst, uint32_t fill_id, const ARR_PixelFormat* f) {
  const uint32_t kind = ARFS_fill_id_kind(fill_id);
  // The colour control is asked for only when there is a fill store and the kind carries a
  // payload. Every other fill gets its code from its kind and the pixel format alone.
  if (inst->aci_FillStore && payload_kind(kind) && arfs_fill_colour_ctl(inst->aci_FillStore, fill_id)) {
    return kPayloadFillCode;
  }
  return arfs_fill_format_code(kind, static_cast<uint8_t>(f->csi_NumNonalphaChans),
                               static_cast<int32_t>(f->csi_BitDepth), f->csi_HasAlpha);
}

// Runs only for a record that matched nothing, after la_prepare has zeroed it and written the base
// fields. A reused record therefore keeps the codes from its first add and does not raise the
// region capacity a second time.
void derive_fields(ARCM_Inst* inst, ARCM_LevelAppearance* la, const ARR_PixelFormat* f) {
  const ARR_ReceptorCapabilities* caps = arcm_render_caps(inst);
  const bool hw = caps && ARR_fillmap_format_is_lmar(caps->apc_FillmapFormatType);
  const ARCM_Op& op = la->ala_Op;
  uint32_t alpha = 0;
  if (f->csi_HasAlpha) {
    if (op.aop_Mask > 7) {
      alpha = 3;
    } else {
      alpha = inst->aci_Mode <= 1 ? 2 : 1;  // the adders pass no op family: at most 1
    }
  }
  // The class lands in bits 3 and 4 of the render code; classes other than 4, 5 and 6 leave them
  // 0.
  const uint32_t cls = op.aop_Class == 6 ? 24 : op.aop_Class == 5 ? 16 : op.aop_Class == 4 ? 8 : 0;
  // The terms occupy separate bits, so the sum cannot carry from one into another. A subtractive
  // 8-bit format with four colour channels and alpha, op class 5, mask 7 and aci_Mode 2 gives 32 +
  // 0 + 0 + 1 + 16 = 49.
  la->ala_RenderCode = static_cast<uint16_t>(
      (f->csi_ColorSpaceType == GCM_CST_SUBTRACTIVE ? 32 : 0) + (f->csi_NumNonalphaChans > 4 ? 4 : 0) +
      (f->csi_BitDepth > 8 ? 64 : 0) + alpha + cls);
  uint8_t attributes = 0;
  if (hw) {
    if (op.aop_Class == 0 && op.aop_Mask <= 7 && op.aop_Sub <= 3) {
      // Within this plain group of ops, codes 0, 3 and 5 get no attribute from the op. Any other
      // code gets 8 and also counts towards the reserved region.
      if (op.aop_Code != 0 && op.aop_Code != 3 && op.aop_Code != 5) {
        attributes = 8;
        // ARCM_element_add_reserved refuses once aes_RegionUsed reaches this number, so each
        // record counted here allows one more reserved placement.
        ++inst->aci_Elements->aes_RegionCapacity;
      }
    } else {
      attributes = 12;
    }
  } else if (op.aop_Mask == 16 && caps && caps->apc_SerFillmapVersion / 100 <= 3) {
    // The integer division means versions up to 399 qualify and 400 does not. caps is tested again
    // in the condition because hw is also false when there are no capabilities.
    attributes = 12;
  }
  la->ala_FillClass = 0;
  // The raw flag says the operand is a plain value, not a fill id, so it must be tested before
  // anything looks the operand up in the fill store.
  if (la->ala_Flags & kArcmFirstRaw) {
    la->ala_FirstCode = kRawFirstCode;
  } else if (la->ala_First != kArcmNone && inst->aci_FillStore) {
    const ARFS_Fill* fill = ARFS_get_fill(inst->aci_FillStore, la->ala_First);
    // Attributes of the first operand's fill are added to those chosen from the op. The second
    // operand's fill is not consulted for them.
    attributes |= fill->afl_Attribute;
    la->ala_FirstCode = operand_code(inst, la->ala_First, f);
    const uint32_t kind = ARFS_fill_id_kind(la->ala_First);
    la->ala_FillClass = payload_kind(kind) ? 1 : kind == ARFS_FK_BITMAP ? 2 : 0;
  } else {
    // Reached with no fill store or no first operand. The code then comes from the kind bits of
    // the id and the format, with no fill looked up.
    la->ala_FirstCode = arfs_fill_format_code(ARFS_fill_id_kind(la->ala_First),
                                              static_cast<uint8_t>(f->csi_NumNonalphaChans),
                                              static_cast<int32_t>(f->csi_BitDepth), f->csi_HasAlpha);
  }
  // If the second operand is neither raw nor a fill that can be looked up, its code stays 0 from
  // the memset in la_prepare.
  if (la->ala_Flags & kArcmSecondRaw) {
    la->ala_SecondCode = kRawSecondCode;
  } else if (la->ala_Second != kArcmNone && inst->aci_FillStore) {
    la->ala_SecondCode = operand_code(inst, la->ala_Second, f);
    // A bitmap as second operand overrides the class set by the first; any other kind leaves that
    // class alone.
    if (ARFS_fill_id_kind(la->ala_Second) == ARFS_FK_BITMAP) la->ala_FillClass = 2;
  }
  la->ala_Attributes = attributes;
  la->ala_SerialFlags = inst->aci_SerialState;
  // The flag is 0 only when mask bits 0 and 2 are both set: masks 5 and 7 give 0, masks 3 and 6
  // give 1.
  la->ala_MaskFlag = (op.aop_Mask & 0x1) && (op.aop_Mask & 0x4) ? 0 : 1;
  la->ala_NeedsCompositing = 1;  // an empty op descriptor is never a plain copy
}

// ---- walking ----

uint32_t chunk_used(ARCM_ElementStore* s, uint32_t c) {
  return arcm_chunk_entries(s->aes_Chunks)[c].ace_Used;
}

// A position counts backwards: the high half is how many chunks lie between this one and the
// current one, the low half how many used words are left in the chunk. With current chunk 2,
// position 0x1001A means chunk 1, 26 words before its used end; if 39 words are used, the record
// is at offset 13.
uint32_t* record_at(ARCM_ElementStore* s, uint32_t position) {
  const uint32_t cur = s->aes_Chunks->act_Current;
  const uint32_t c = cur - (position >> 16);
  return arcm_chunk_entries(s->aes_Chunks)[c].ace_Words + (chunk_used(s, c) - (position & 0xFFFF));
}

// Moves the position past a record of `size` words; false at the end of the store.
// A record of no size (or one running past its chunk) ends its chunk: stepping by 0
// would never end.
bool step(ARCM_ElementStore* s, uint32_t* position, uint32_t size) {
  uint32_t p = *position;
  if (size == 0 || size > (p & 0xFFFF)) {
    p &= 0xFFFF0000u;
  } else {
    p -= size;
  }
  // When a chunk is finished, moves on to the next and loads its used count, passing over empty
  // chunks. From 0x1000D a 13-word step gives 0x10000, which becomes 0x1A if the current chunk has
  // 26 words used. A position of 0 is the end of the current chunk and so of the store.
  while (p != 0 && (p & 0xFFFF) == 0) {
    p -= 0x10000;
    p |= chunk_used(s, s->aes_Chunks->act_Current - (p >> 16));
  }
  *position = p;
  return p != 0;
}

bool walk_start(ARCM_ElementStore* s, uint32_t* position) {
  // Must come before act_Current is read, because every position is measured from the current
  // chunk.
  arcm_release_empty_last_chunk(s);
  const uint32_t cur = s->aes_Chunks->act_Current;
  if (cur == kArcmNone) return false;
  *position = cur << 16 | chunk_used(s, 0);
  // If chunk 0 has no used words, a step of size 0 moves on to the first chunk that has some, or
  // reports that there is none.
  return (*position & 0xFFFF) != 0 || step(s, position, 0);
}

// Visits the records in the order of their ids. The size of a record is read after fn returns, so
// fn must not change the kind byte. It must not add records either, since a new current chunk
// would shift the meaning of the position.
template <typename Fn>
void walk_all(ARCM_ElementStore* s, Fn fn) {
  uint32_t p;
  if (!walk_start(s, &p)) return;
  do {
    uint32_t* r = record_at(s, p);
    fn(r);
    if (!step(s, &p, arcm_element_words(r[0] & 0xFF))) break;
  } while (true);
}

void close_writer(uint8_t n, ACDI_WriteHandle* w) {
  // The writer counts as closed only if the flush succeeded. A failure is not reported, because
  // the callers are already returning an error of their own.
  if (w && ACDI_flattened_image_flush(w, n)) w->awh_State = kArcmNone;
}

}  // namespace

// One mixing step, modulo 2^32, shared by the element hash and the MDCS stack hash. The mask drops
// the low five bits of x >> 3, so the lowest eight bits of x act only through the sum. For h = 0
// and x = 1, t is 1, u is 1 ^ 256 = 257, and the result is 257 + 8 = 265. The result depends on
// the order in which words are fed in.
uint32_t arcm_mix(uint32_t h, uint32_t x) {
  const uint32_t t = h + x;
  const uint32_t u = t ^ ((x >> 3) & 0x1FFFFFE0u) ^ (t << 8);
  return u + (u >> 5);
}

namespace {

// Writes the base fields of a level appearance into `words` (13 words, uncommitted)
// and searches the hash: true with *found set for a match (and *id its element id),
// true with *slot the empty slot otherwise; false when the table cannot grow.
bool la_prepare(ARCM_ElementStore* s, uint32_t* words, uint32_t new_id, uint32_t first, uint32_t second,
                uint8_t op_mask, uint8_t op_code, uint8_t op_class, uint8_t op_sub, uint16_t flags,
                bool* found, uint32_t* id, uint32_t*** slot) {
  // Clearing first matters to the hash, which also takes in the mark and ala_SpecialMode, and to
  // derive_fields, which leaves some fields unwritten.
  std::memset(words, 0, kArcmLaWords * 4);
  auto* la = reinterpret_cast<ARCM_LevelAppearance*>(words);
  la->ala_Id = new_id;
  // The struct takes code, class, sub, mask, whereas the parameters start with the mask.
  la->ala_Op = ARCM_Op{op_code, op_class, op_sub, op_mask};
  la->ala_First = first;
  la->ala_Second = second;
  la->ala_Flags = flags;
  la->ala_Hash = arcm_mix(arcm_mix(arcm_mix(first_word(la), first), op_word(la->ala_Op)),
                          la->ala_SpecialMode);
  // Growth has to happen before the lookup: the slot handed back is written later by the caller
  // and must still belong to the live table.
  if (arcm_hash_needs_growth(&s->aes_Hash) &&
      !arcm_hash_grow(s->aes_Alloc, &s->aes_Hash, &s->aes_HashMask, 2)) {
    return false;
  }
  uint32_t fill_class;
  bool needs;
  *found = arcm_hash_lookup(nullptr, &s->aes_Hash, s->aes_HashMask, words, la_equal, &fill_class, &needs,
                            slot) != kArcmNone;
  // The match's element id, not its id word: that holds a serial number once numbered.
  if (*found) *id = arcm_element_id_of(s, **slot);
  return true;
}

}  // namespace

// Builds the record directly in free room at the end of the store and commits it only if it turns
// out to be new. On a match or a failure the room stays uncommitted, so nothing has been added and
// the caller gets the existing id, or false.
bool ARCM_element_add(ARCM_Inst* inst, uint32_t* id, uint32_t first, uint32_t second,
                      uint8_t op_mask, uint8_t op_code, uint8_t op_class, uint8_t op_sub,
                      uint16_t flags, uint8_t copy_hint, const ARR_PixelFormat* format) {
  (void)copy_hint;
  ARCM_ElementStore* s = inst->aci_Elements;
  uint32_t new_id;
  uint32_t* words = arcm_element_room(s, kArcmLaWords, &new_id);
  if (!words) return false;
  bool found;
  uint32_t** slot;
  if (!la_prepare(s, words, new_id, first, second, op_mask, op_code, op_class, op_sub, flags, &found, id, &slot)) {
    return false;
  }
  if (found) return true;
  derive_fields(inst, reinterpret_cast<ARCM_LevelAppearance*>(words), format);
  *slot = words;
  // This count is what the growth test goes by, so it must rise with every slot that is filled.
  ++s->aes_Hash.aht_Entries;
  arcm_element_commit(s, kArcmLaWords, 0);
  *id = new_id;
  return true;
}

// Does the same as ARCM_element_add, but in a place set aside earlier, whose id is known
// beforehand. False means that no place is left or the hash could not grow, and the region is then
// unchanged.
bool ARCM_element_add_reserved(ARCM_Inst* inst, uint32_t* id, uint32_t first, uint32_t second,
                               uint8_t op_mask, uint8_t op_code, uint8_t op_class, uint8_t op_sub,
                               uint16_t flags, uint8_t copy_hint, const ARR_PixelFormat* format) {
  (void)copy_hint;
  ARCM_ElementStore* s = inst->aci_Elements;
  // No region was ever reserved while its next id is none.
  if (s->aes_RegionNext == kArcmNone || s->aes_RegionUsed >= s->aes_RegionCapacity) return false;
  const uint32_t place = s->aes_RegionNext;
  uint32_t* words = arcm_element_lookup(s, place);
  // la_prepare overwrites the place before it is known whether the record is new. The old words
  // are put back on a match or failure, so the place stays available as it was.
  uint32_t keep[kArcmLaWords];
  std::memcpy(keep, words, sizeof keep);
  bool found;
  uint32_t** slot;
  if (!la_prepare(s, words, place, first, second, op_mask, op_code, op_class, op_sub, flags, &found, id, &slot)) {
    std::memcpy(words, keep, sizeof keep);
    return false;
  }
  if (found) {
    std::memcpy(words, keep, sizeof keep);
    return true;
  }
  auto* la = reinterpret_cast<ARCM_LevelAppearance*>(words);
  derive_fields(inst, la, format);
  // Replaces the instance's serial state that derive_fields has just copied in.
  la->ala_SerialFlags = 0;
  la->ala_Spare = static_cast<uint16_t>(place >> 16);
  *slot = words;
  ++s->aes_Hash.aht_Entries;
  const uint32_t chunk_size = arcm_chunk_entries(s->aes_Chunks)[place >> 16].ace_Size;
  uint32_t next = place + kArcmLaWords;
  // A record may not straddle two chunks. In a chunk of 3328 words offset 3315 is the last that
  // fits; after it the next place is offset 0 of the following chunk.
  if ((next & 0xFFFF) + kArcmLaWords > chunk_size) next = ((place >> 16) + 1) << 16;
  s->aes_RegionNext = next;
  ++s->aes_RegionUsed;
  *id = place;
  return true;
}

// Gives a zeroed node that carries its id but is not committed. The caller has to fill it in and
// commit it before asking the store for other room.
uint32_t* arcm_element_alloc_node(ARCM_Inst* inst, uint32_t ignored, uint32_t* id) {
  (void)ignored;
  uint32_t* w = arcm_element_room(inst->aci_Elements, kArcmNodeWords, id);
  if (!w) return nullptr;
  std::memset(w, 0, kArcmNodeWords * 4);
  w[1] = *id;
  return w;
}

// Adds a zeroed record without hashing it, so two calls give two records. A kind with no record
// size is refused.
bool arcm_element_add_bare(ARCM_Inst* inst, uint8_t kind) {
  const uint32_t n = arcm_element_words(kind);
  if (n == 0) return false;
  uint32_t id;
  uint32_t* w = arcm_element_room(inst->aci_Elements, n, &id);
  if (!w) return false;
  std::memset(w, 0, n * 4);
  w[0] = kind;
  w[1] = id;
  w[3] = 8u | (id >> 16) << 16;  // serial-flags halfword 8, then the chunk number
  arcm_element_commit(inst->aci_Elements, n, kind);
  return true;
}

bool arcm_elements_set_second_operand(ARCM_ElementStore* store, ARCM_Mdcs* mdcs, uint8_t value) {
  // A bare record (state 0) keeps its stack elsewhere; nothing here reaches it.
  if (mdcs->amd_State == 0) return true;
  for (uint32_t i = 0; i < mdcs->amd_Count; ++i) {
    auto* la = reinterpret_cast<ARCM_LevelAppearance*>(arcm_element_lookup(store, arcm_mdcs_ids(mdcs)[i]));
    // Other kinds are left alone: as in arcm_element_mark_used, only kinds 0 and 1 have their own
    // operands treated as fills or raw values.
    if (la->ala_Kind > 1) continue;
    la->ala_Flags |= kArcmSecondRaw;
    la->ala_Second = value;
  }
  return true;
}

bool arcm_element_add_copy(ARCM_Inst* inst, const ARCM_LevelAppearance* la, uintptr_t word, uint32_t* id) {
  (void)word;
  const uint8_t hint = (la->ala_Flags & kArcmFirstRaw) && (la->ala_First & 0xFF) == 0xFF;
  // The copy gets no second operand; the raw flag with kArcmNone stops later code from reading
  // that as a fill id.
  const auto flags = static_cast<uint16_t>((la->ala_Flags & ~kArcmOpDerived) | kArcmSecondRaw);
  // Going through the normal add means the copy can turn out to be a record already in the store.
  return ARCM_element_add(inst, id, la->ala_First, kArcmNone, la->ala_Op.aop_Mask, la->ala_Op.aop_Code,
                          la->ala_Op.aop_Class, la->ala_Op.aop_Sub, flags, hint, &inst->aci_First);
}

// Makes a new kind 4 node with the same group as the record's node, but over a copy of its child.
// The old node is not changed.
bool arcm_element_add_clear_fill(ARCM_Inst* inst, const ARCM_ClearFillRecord* record, uintptr_t word) {
  ARCM_ElementStore* s = inst->aci_Elements;
  const uint32_t* node = arcm_element_lookup(s, record->acf_Node);
  const uint32_t group = node[kArcmNodeGroupWord];
  const auto* child = reinterpret_cast<const ARCM_LevelAppearance*>(arcm_element_lookup(s, node[kArcmNodeChildWord]));
  const ARR_PixelFormat& f = record->acf_Format;
  // A format of 8 bits and three colour channels needs no clear fill added here, and neither does
  // an instance without a fill store.
  if (!(f.csi_BitDepth == 8 && f.csi_NumNonalphaChans == 3) && inst->aci_FillStore) {
    ARR_ColourValue clear{};
    clear.cv_Bits = static_cast<uint8_t>(f.csi_BitDepth);
    // One channel more than the colour channels, for alpha: a four-channel format gives 5.
    clear.cv_NumChannels = static_cast<uint16_t>(f.csi_NumNonalphaChans + 1);
    clear.cv_HasAlpha = 1;
    uint32_t unused;
    if (!ARFS_add_fill(inst->aci_FillStore, &clear, &unused, &f)) return false;
  }
  uint32_t la_id;
  if (!arcm_element_add_copy(inst, child, word, &la_id)) return false;
  const auto* la = reinterpret_cast<const ARCM_LevelAppearance*>(arcm_element_lookup(s, la_id));
  uint32_t node_id;
  // Allocated only after the child copy has been added, because a node's room is not held until it
  // is committed.
  uint32_t* w = arcm_element_alloc_node(inst, 0, &node_id);
  if (!w) return false;
  auto* head = reinterpret_cast<ARCM_LevelAppearance*>(w);
  head->ala_Kind = 4;
  head->ala_Flags = la->ala_Flags;
  head->ala_MaskFlag = la->ala_MaskFlag;
  head->ala_SerialFlags = inst->aci_SerialState;
  w[kArcmNodeChildWord] = la_id;
  w[kArcmNodeGroupWord] = group;
  arcm_element_commit(s, kArcmNodeWords, 4);
  return true;
}

// ---- walks and serial numbers ----

bool arcm_start_la_iter(ARCM_ElementStore* store, uint32_t* position, uint32_t** record,
                        uint32_t* kind, uint8_t* valid) {
  // An empty store is not an error: the result is true and *valid is 0, so callers must test
  // *valid to find the end.
  if (!walk_start(store, position)) {
    *valid = 0;
    return true;
  }
  *record = record_at(store, *position);
  *kind = **record & 0xFF;
  *valid = 1;
  return true;
}

bool arcm_next_la_iter(ARCM_ElementStore* store, uint32_t* position, uint32_t** record,
                       uint32_t* kind, uint8_t* valid) {
  // Steps by the size of the kind the previous call handed out, so the caller must pass *kind back
  // unchanged.
  if (!step(store, position, arcm_element_words(*kind))) {
    *valid = 0;
    return true;
  }
  *record = record_at(store, *position);
  *kind = **record & 0xFF;
  *valid = 1;
  return true;
}

bool arcm_start_reserved_iter(ARCM_ElementStore* store, uint32_t* position, uint32_t** record,
                              uint32_t start_id) {
  // Turns an element id into a walk position, the reverse of record_at. Id 0x1000D, with current
  // chunk 2 and 39 words used in chunk 1, gives 0x1001A. It does not set a kind; the caller reads
  // that from the record before going on.
  const uint32_t c = start_id >> 16;
  const uint32_t off = start_id & 0xFFFF;
  ARCM_ChunkEntry& e = arcm_chunk_entries(store->aes_Chunks)[c];
  *record = e.ace_Words + off;
  *position = (store->aes_Chunks->act_Current - c) << 16 | (e.ace_Used - off);
  return true;
}

bool ARCM_serialised_id_generate(ARCM_Inst* inst) {
  ARCM_ElementStore* s = inst->aci_Elements;
  const uint32_t* n = s->aes_KindCounts;
  // Each kind's numbers advance on their own, so no two records share one.
  uint32_t a = 0, b = n[0], c = n[0] + n[1];
  // The number just past all the ranges. With counts 3, 1, 0, 0, 2, kind 0 takes 0 to 2, kind 1
  // takes 3, kinds 3 and 4 share 4 and 5, and this is 6.
  const uint32_t shared = n[0] + n[1] + n[3] + n[4];
  walk_all(s, [&](uint32_t* r) {
    auto* la = reinterpret_cast<ARCM_LevelAppearance*>(r);
    if (la->ala_Flags == kArcmSkipRecord || la->ala_Kind >= 5 ||
        (la->ala_SerialFlags & kArcmSerDontSerialise)) {
      return;
    }
    // All shared records get the same number and do not raise the serial count.
    if (la->ala_SerialFlags & kArcmSerShared) {
      la->ala_Id = shared;
      return;
    }
    switch (la->ala_Kind) {
      case 0: la->ala_Id = a++; break;
      case 1: la->ala_Id = b++; break;
      case 3:
      case 4: la->ala_Id = c++; break;
      default: break;
    }
    ++s->aes_SerialCount;
  });
  // The final serial is the count before one more is added. If the count started at 0 and six
  // records were numbered, it is 6 and aes_SerialCount ends at 7.
  s->aes_FinalSerial = s->aes_SerialCount;
  ++s->aes_SerialCount;
  return true;
}

// Has to run before ARCM_serialised_id_generate to have an effect on the numbering. It reaches
// only records already stored; later ones take their flags from the instance.
bool ARCM_las_mark_dont_serialise(ARCM_ElementStore* store) {
  walk_all(store, [](uint32_t* r) {
    auto* la = reinterpret_cast<ARCM_LevelAppearance*>(r);
    if (la->ala_Flags < kArcmSkipRecord) la->ala_SerialFlags |= kArcmSerDontSerialise;
  });
  return true;
}

void arcm_element_mark_fills(ARFS_Inst* fills, uint32_t* record) {
  const auto* la = reinterpret_cast<const ARCM_LevelAppearance*>(record);
  // A raw operand is a value, so marking it would treat that value as a fill id.
  if (!(la->ala_Flags & kArcmFirstRaw)) arfs_fill_mark_used(fills, la->ala_First);
  if (!(la->ala_Flags & kArcmSecondRaw)) arfs_fill_mark_used(fills, la->ala_Second);
  if (la->ala_Kind == 1 && !(la->ala_Flags & kArcmThirdRaw)) {
    arfs_fill_mark_used(fills, record[kArcmThirdOperandWord]);
  }
}

bool arcm_element_mark_used(ARFS_Inst* fills, ARCM_ElementStore* store, uint32_t id) {
  uint32_t* r = arcm_element_lookup(store, id);
  auto* la = reinterpret_cast<ARCM_LevelAppearance*>(r);
  if (la->ala_Mark) return true;
  // Set before going down to the children, so an element reachable by several paths is handled
  // once and the recursion cannot run in a circle.
  la->ala_Mark = 1;
  switch (la->ala_Kind) {
    case 0:
    case 1: arcm_element_mark_fills(fills, r); return true;
    case 3:
    case 4:
    case 7:
      // Only kind 7 may lack a child; kinds 3 and 4 follow theirs without a test. The group is
      // walked in either case.
      if (r[kArcmNodeChildWord] != kArcmNone || la->ala_Kind != 7) {
        if (!arcm_element_mark_used(fills, store, r[kArcmNodeChildWord])) return false;
      }
      return arfs_group_walk(fills, store, r[kArcmNodeGroupWord]);
    case 5:
      for (uint32_t i = 0; i < 6; ++i) {
        if (!arcm_element_mark_used(fills, store, r[kArcmKind5ChildWord + i])) return false;
      }
      return true;
    case 6:
      for (uint32_t i = 0; i < 3; ++i) {
        const uint32_t child = r[kArcmKind6ChildWord + i];
        // Each of the three children may be absent, unlike the six of kind 5.
        if (child != kArcmNone && !arcm_element_mark_used(fills, store, child)) return false;
      }
      return true;
    default: return true;
  }
}

// ---- flattened MDCS ----

bool ARCM_create_flattened_mdcs(AR_Store* ar_store, ARCM_Inst* inst, const ARR_PixelFormat* format,
                                uint8_t lossless, uint32_t* mdcs_id, uint32_t* fill_id,
                                uint32_t* image_id, uint8_t writer_count, uint8_t use_second_store,
                                ACDI_WriteHandle* writers, uint32_t* mask_fill_id,
                                uint32_t* mask_image_id, ACDI_WriteHandle* mask_writers,
                                uint32_t width, uint32_t height, const double* transform,
                                GER_Inst* err) {
  constexpr const char* kFunction = "ARCM_create_flattened_mdcs";
  // Must come first, because it supplies the fill ids the element is built from.
  if (!arfs_flattened_bitmap_fill_finalise(ar_store, format, lossless, fill_id, image_id,
                                           writer_count, use_second_store, writers, mask_fill_id,
                                           mask_image_id, mask_writers, width, height, transform,
                                           err)) {
    return false;
  }
  const bool second = mask_fill_id != nullptr;
  uint32_t element;
  // With a mask fill, that fill becomes the second operand. Without one, the operand is none and
  // flagged raw so that it is not looked up.
  if (!ARCM_element_add(inst, &element, *fill_id, second ? *mask_fill_id : kArcmNone, 7, 3, 0, 0,
                        second ? 0 : kArcmSecondRaw, 0, &inst->aci_First)) {
    arcm_raise(err, kArcmElementFileId, 853, kAseuOutOfMemory, "Error creating custom_rop2 element",
               kFunction, kSourceFile);
    close_writer(writer_count, writers);
    close_writer(writer_count, mask_writers);
    return false;
  }
  reinterpret_cast<ARCM_LevelAppearance*>(arcm_element_lookup(inst->aci_Elements, element))
      ->ala_Flattened = 1;
  // Asks for a one-element, terminated stack without de-duplication and in a reserved slot. A
  // missing MDCS store is reported like lack of memory.
  const uint32_t r = inst->aci_Mdcs ? arcm_mdcs_acquire(inst->aci_Mdcs, &element, 1, mdcs_id, 1, 1, 0, 1)
                                    : 1;
  if (r == 0) return true;
  if (r == 1) {
    arcm_raise(err, kArcmElementFileId, 892, kAseuOutOfMemory,
               "ARCM - memory error occurred during MDCS acquisition.", kFunction, kSourceFile);
  } else {
    arcm_raise(err, kArcmElementFileId, 900, arcm_current_number(err) | kAseuPassedOn,
               "ARCM - overflow error occurred during MDCS acquisition.", kFunction, kSourceFile);
  }
  // The canvas fails here as it does when the element cannot be added: no writer stays open.
  close_writer(writer_count, writers);
  close_writer(writer_count, mask_writers);
  return false;
}

// The second writer is optional, the first is not. If the first flush fails, the second writer is
// not flushed, and a state changes only after its own flush succeeded.
bool ARCM_flattened_mdcs_close(uint8_t writer_count, ACDI_WriteHandle* writer,
                               ACDI_WriteHandle* second_writer) {
  if (!ACDI_flattened_image_flush(writer, writer_count)) return false;
  writer->awh_State = kArcmNone;
  if (second_writer) {
    if (!ACDI_flattened_image_flush(second_writer, writer_count)) return false;
    second_writer->awh_State = kArcmNone;
  }
  return true;
}

// ---- estimates ----

namespace {

uint64_t kind_tables_part(const ARCM_ElementStore* s, ARR_MemEstimator* est) {
  for (uint32_t k = 0; k < kArcmElementKinds; ++k) {
    // Rounds up to whole groups. 600 records make 3 groups, so a kind below 5 costs 24 bytes plus
    // 16 for each group after the first, here 56.
    const uint32_t groups = (s->aes_KindCounts[k] + kKindGroupEntries - 1) / kKindGroupEntries;
    ARR_mem_estimator_add(est, 1, k < 5 ? (groups ? groups - 1 : 0) * 16 + 24 : 8);
  }
  return ARR_mem_estimator_take_total(est);
}

}  // namespace

uint64_t arcm_store_size_estimate(ARCM_Inst* inst, ARR_MemEstimator* est) {
  const ARCM_ElementStore* s = inst->aci_Elements;
  const uint32_t* n = s->aes_KindCounts;
  const uint32_t total = arcm_element_count(s);
  uint64_t result = 0;
  if (inst->aci_Mdcs) result += arcm_size_estimate(inst->aci_Mdcs, 0, total + 1, est);
  // With more than one band, one extra kind 0 record is allowed for. That can cost a whole chunk:
  // 256 records fit in one of 13312 bytes, 257 need two.
  const uint32_t banded = inst->aci_ArStore && inst->aci_ArStore->ars_BandCount > 1 ? 1 : 0;
  const uint32_t counts[kArcmElementKinds] = {n[0] + banded, n[1], n[2], n[3], n[4], 0, 0, 0};
  for (uint32_t k = 0; k < 5; ++k) {
    ARR_mem_estimator_add(est, (counts[k] + kKindGroupEntries - 1) / kKindGroupEntries,
                          kKindChunkBytes[k]);
  }
  result += ARR_mem_estimator_take_total(est);
  ARR_mem_estimator_add(est, 1, kStoreRecordBytes);
  ARR_mem_estimator_add(est, 1, kStoreExtraBytes);
  ARR_mem_estimator_add(est, 1, (uint64_t{total} + 1) * 8);
  result += ARR_mem_estimator_take_total(est);
  return result + kind_tables_part(s, est);
}

// The smallest case: one MDCS slot and one chunk of kind 0 records, plus the tables for the
// store's present counts.
uint64_t arcm_canvas_size_estimate(ARCM_Inst* inst, ARR_MemEstimator* est) {
  uint64_t result = inst->aci_Mdcs ? arcm_size_estimate(inst->aci_Mdcs, 0, 1, est) : 0;
  ARR_mem_estimator_add(est, 1, kKindChunkBytes[0]);
  ARR_mem_estimator_add(est, 1, kStoreExtraBytes);
  result += ARR_mem_estimator_take_total(est);
  return result + kind_tables_part(inst->aci_Elements, est);
}

int32_t arcm_chunks_for_count(uint32_t n) {
  // In 64 bits: n near 2^32 would wrap.
  return static_cast<int32_t>((uint64_t{n} + 255) / 256);
}

uint32_t arcm_element_count(const ARCM_ElementStore* store) {
  uint32_t sum = 0;
  for (uint32_t c : store->aes_KindCounts) sum += c;
  return sum;
}

// ---- op descriptors ----

namespace {

constexpr uint8_t kFamily4Codes[12] = {3, 173, 171, 16, 169, 187, 175, 189, 191, 193, 177, 181};
constexpr uint8_t kFamily5Codes[4] = {230, 237, 224, 226};
constexpr uint8_t kFamily6Codes[12] = {22, 23, 17, 18, 16, 21, 170, 171, 179, 180, 19, 20};

}  // namespace

// Turns a family and code into the compact op that ARCM_element_add takes. Codes outside a
// family's range fall back to op code 3 with mask 7.
ARCM_Op arcm_op_record_derive(const ARCM_OpDescriptor* d, const ARR_PixelFormat* format) {
  const uint32_t code = d->aod_Code;
  switch (d->aod_Family) {
    case 0: {
      if (code < 1 || code > 16) return ARCM_Op{3, 0, 0, 7};
      const uint32_t v = code - 1;  // the four bits in reverse order
      // Swaps bit 0 with bit 3 and bit 1 with bit 2. Code 13 gives v = 12, binary 1100, which
      // becomes 0011, or 3; arcm_op_is_not_copy counts that same code 13 as a copy.
      const auto rev = static_cast<uint8_t>((v & 1) << 3 | (v & 2) << 1 | (v & 4) >> 1 | (v & 8) >> 3);
      return ARCM_Op{rev, 0, 0, 7};
    }
    case 3: {
      // Op and mask are chosen together by code: 3 gives op 5 with mask 1, 4 gives op 0 with mask
      // 2, and 0 gives op 3 with mask 7.
      const uint8_t op = (code == 1 || code == 3 || code == 7) ? 5 : (code == 4 || code == 5 || code == 8) ? 0 : 3;
      uint8_t mask = 7;
      switch (code) {
        case 2:
        case 3: mask = 1; break;
        case 4: mask = 2; break;
        case 5: mask = 4; break;
        case 6: mask = 5; break;
        case 7: mask = 3; break;
        case 8: mask = 6; break;
        default: break;
      }
      return ARCM_Op{op, 0, 0, mask};
    }
    case 4:
      // Code 0 stays in class 0, so it does not set the class bits of the render code as the rest
      // of this family does.
      if (code == 0) return ARCM_Op{3, 0, 0, 7};
      if (code >= 12) return ARCM_Op{3, 4, 0, 7};
      return ARCM_Op{kFamily4Codes[code], 4, 0, 7};
    case 5:
      // With fewer than two colour channels the op drops to class 0: codes 0 to 2 give op 5,
      // higher ones op 3. A null format skips this test.
      if (format && format->csi_NumNonalphaChans < 2) return ARCM_Op{static_cast<uint8_t>(code > 2 ? 3 : 5), 0, 0, 7};
      return ARCM_Op{code < 4 ? kFamily5Codes[code] : uint8_t{3}, 5, 0, 7};
    case 6: return ARCM_Op{code < 12 ? kFamily6Codes[code] : uint8_t{3}, 6, 0, 7};
    default: return ARCM_Op{3, 0, 0, 7};
  }
}

// Each family has one code that counts as a plain copy; family 1 looks only at the low byte of its
// code. Families above 4 and direct ops are never treated as copies.
bool arcm_op_is_not_copy(const ARCM_OpDescriptor* d) {
  if (d->aod_Direct == 1) return true;
  switch (d->aod_Family) {
    case 0: return d->aod_Code != 13;
    case 1: return (d->aod_Code & 0xFF) != 0xCC;
    case 2: return d->aod_Code != 0xCCCC;
    case 3:
    case 4: return d->aod_Code != 0;
    default: return true;
  }
}
