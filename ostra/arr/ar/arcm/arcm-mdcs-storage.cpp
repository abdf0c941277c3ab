// The MDCS store: element stacks appended to word chunks, found again by a hash of
// their contents, and named by the slots of a slot list.
#include <algorithm>
#include <cstring>
#include <new>

#include "ostra/arr/ap/apcr/apcr.h"
#include "ostra/arr/ar/arcm/arcm-priv.h"
#include "ostra/arr/ar/arut/arr-mem-estimator.h"

namespace {

constexpr const char* kSourceFile = "ostra/arr/ar/arcm/arcm-mdcs-storage";
constexpr const char* kCreate = "arcm_mdcs_store_create";
constexpr uint32_t kHashSlots = 1024;
constexpr uint64_t kFreeLink = 2;         // bit 1 marks a link or an unused reserved slot
// Has bits 0 and 1 both set. Bit 1 keeps it from passing as a record, and bit 0, which is clear in
// every link, keeps it distinct from links.
constexpr uint64_t kEndOfList = 0xFFFFFFFFu;
constexpr uint64_t kInstBytes = 176;
constexpr uint64_t kStoreBytes = 448;
constexpr uint64_t kChunkTableHeadBytes = 24;
constexpr uint64_t kChunkEntryBytes = 16;
constexpr uint64_t kSlotListBytes = 40;
constexpr uint64_t kEstimateChunkBytes = 8192;

// The slot number sits above the two tag bits: slot 5 gives 5 * 4 + 2 = 22. Shifting right by 2
// gives the number back.
uint64_t link_to(uint32_t slot) { return uint64_t{slot} << 2 | kFreeLink; }

// Records start on a 4-byte word, so bit 1 of their address is clear; that is what tells a record
// from a link.
bool holds_record(uint64_t v) { return v != 0 && (v & kFreeLink) == 0; }

// Makes no range check: the id must be below asl_Capacity, or the block it leads to does not
// exist.
uint64_t* slot_at(ARCM_SlotList* l, uint32_t id) {
  return &l->asl_Blocks[id / kArcmSlotBlockSlots][id % kArcmSlotBlockSlots];
}

// The flag seeds the hash and the count closes it. Both are also compared on a match in
// arcm_mdcs_acquire.
uint32_t stack_hash(const uint32_t* ids, uint32_t count, uint8_t flag) {
  uint32_t h = flag ? 1 : 0;
  for (uint32_t i = 0; i < count; ++i) h = arcm_mix(h, ids[i]);
  return arcm_mix(h, count);
}

// Chunk words for a record of `size` words: the current chunk, else the first earlier
// one with room, else a new chunk. Null when memory runs out.
uint32_t* mdcs_room(ARCM_MdcsStore* s, uint32_t size) {
  // The words are counted as used at once, unlike the element store's room, which has to be
  // committed. A caller that fails later leaves them spent.
  ARCM_ChunkTable* t = s->ams_Chunks;
  ARCM_ChunkEntry* e = arcm_chunk_entries(t);
  const uint32_t cur = t->act_Current;
  if (cur != kArcmNone) {
    if (e[cur].ace_Size - e[cur].ace_Used >= size) {
      uint32_t* w = e[cur].ace_Words + e[cur].ace_Used;
      e[cur].ace_Used += size;
      return w;
    }
    for (uint32_t c = 0; c < cur; ++c) {
      if (e[c].ace_Words && e[c].ace_Size - e[c].ace_Used >= size) {
        uint32_t* w = e[c].ace_Words + e[c].ace_Used;
        e[c].ace_Used += size;
        return w;
      }
    }
  }
  // With no chunk yet, cur is kArcmNone and cur + 1 wraps to 0, the index of the first chunk.
  // Growing can replace the table, so t must be taken from the result.
  if (cur + 1 == t->act_Capacity) {
    // Readers never touch the MDCS chunk table: no gate.
    t = arcm_chunk_table_grow(s->ams_Alloc, &s->ams_Chunks, nullptr);
    if (!t) return nullptr;
  }
  // A record larger than the usual chunk gets a chunk of exactly its own size.
  if (!arcm_chunk_add(s->ams_Alloc, t, std::max(size, kArcmMdcsChunkWords))) return nullptr;
  ARCM_ChunkEntry& n = arcm_chunk_entries(t)[t->act_Current];
  n.ace_Used = size;
  return n.ace_Words;
}

}  // namespace

// ---- slot list ----

bool arcm_slot_list_init(TIMM_Inst* alloc, ARCM_SlotList* list, uint8_t sized, uint32_t capacity,
                         uint32_t reserved, uint64_t owner) {
  const uint32_t cap = sized ? capacity : kArcmSlotBlockSlots;
  // At least one slot must remain after the reserved ones, because the free list starts there.
  if (cap == 0 || reserved > kArcmReservedSlots || reserved >= cap) return false;
  auto* block = static_cast<uint64_t*>(arcm_alloc(alloc, uint64_t{cap} * 8));
  if (!block) return false;
  // Reserved slots are marked unused but not linked, so the ordinary take cannot hand them out.
  // With 8 slots and 2 reserved, slots 2 to 6 link to 3 to 7, slot 7 ends the list and the head is
  // link_to(2), which is 10.
  for (uint32_t i = 0; i < reserved; ++i) block[i] = kFreeLink;
  for (uint32_t i = reserved; i + 1 < cap; ++i) block[i] = link_to(i + 1);
  block[cap - 1] = kEndOfList;
  list->asl_Owner = owner;
  // The list lies in raw memory, so the atomic has to be constructed before the gate is used.
  new (&list->asl_Gate) std::atomic<uint32_t>(kArcmGateRest);
  list->asl_Head = link_to(reserved);
  list->asl_ReservedCount = reserved;
  std::memset(list->asl_ReservedInUse, 0, sizeof list->asl_ReservedInUse);
  list->asl_Zero = 0;
  list->asl_Capacity = cap;
  list->asl_Used = 0;
  list->asl_BlockCount = 1;
  // A sized list has room for one block only and so cannot grow.
  list->asl_BlockRoom = sized ? 1 : kArcmSlotBlocksMax;
  list->asl_Blocks[0] = block;
  return true;
}

uint32_t arcm_slot_list_add_block(ARCM_SlotList* list, TIMM_Inst* alloc) {
  // The pointer array has room for a fixed number of blocks: refuse beyond it
  // rather than write past it.
  if (list->asl_BlockCount >= list->asl_BlockRoom) return 2;
  const uint32_t c = list->asl_Capacity;
  auto* block = static_cast<uint64_t*>(arcm_alloc(alloc, uint64_t{kArcmSlotBlockSlots} * 8));
  if (!block) return 1;
  for (uint32_t j = 0; j + 1 < kArcmSlotBlockSlots; ++j) block[j] = link_to(c + j + 1);
  block[kArcmSlotBlockSlots - 1] = kEndOfList;
  // The block is filled in before the gate is taken. Readers look at the capacity and the block
  // pointers under the gate, so both have to change together.
  arcm_gate_write_enter(&list->asl_Gate);
  list->asl_Blocks[list->asl_BlockCount] = block;
  ++list->asl_BlockCount;
  list->asl_Capacity = c + kArcmSlotBlockSlots;
  // Replaces the head instead of joining the old list to the new block, so the list must be used
  // up when this is called, as arcm_mdcs_add makes sure.
  list->asl_Head = link_to(c);
  arcm_gate_write_leave(&list->asl_Gate);
  return c >= kArcmSlotOverflow ? 2 : 0;
}

// The caller must have checked that the list is not at its end, since the head is used as a slot
// number without a test.
void arcm_slot_list_take(ARCM_SlotList* list, void* record, uint32_t ignored, uint32_t* id) {
  (void)ignored;
  const auto slot = static_cast<uint32_t>(list->asl_Head >> 2);
  uint64_t* s = slot_at(list, slot);
  // The slot holds the link to the next free slot, so it must be read before the record overwrites
  // it.
  list->asl_Head = *s;
  *s = reinterpret_cast<uintptr_t>(record);
  ++list->asl_Used;
  *id = slot;
}

// Hands out the lowest unused reserved slot, so the first one taken is id 0, the entry that
// arcm_mdcs_first_entry_reset works on.
bool arcm_slot_list_take_reserved(ARCM_SlotList* list, void* record, uint32_t* id) {
  for (uint32_t i = 0; i < list->asl_ReservedCount; ++i) {
    if (list->asl_ReservedInUse[i]) continue;
    list->asl_ReservedInUse[i] = 1;
    *slot_at(list, i) = reinterpret_cast<uintptr_t>(record);
    ++list->asl_Used;
    *id = i;
    return true;
  }
  return false;
}

void arcm_slot_list_free(TIMM_Inst* alloc, ARCM_SlotList* list) {
  for (uint32_t b = 0; b < list->asl_BlockCount; ++b) {
    arcm_free(alloc, list->asl_Blocks[b]);
    list->asl_Blocks[b] = nullptr;
  }
  // With a capacity of 0 a lookup rejects every id, and with no blocks counted a second call frees
  // nothing.
  list->asl_Used = 0;
  list->asl_BlockCount = 0;
  list->asl_Capacity = 0;
  list->asl_Head = kEndOfList;
}

// ---- store ----

ARCM_MdcsStore* arcm_mdcs_store_create(ARCM_Inst* inst, GER_Inst* err, uint8_t sized,
                                       uint32_t slot_capacity, uint32_t chunk_entries,
                                       uint64_t owner1, uint64_t owner2) {
  TIMM_Inst* alloc = inst->aci_Alloc;
  auto* s = static_cast<ARCM_MdcsStore*>(arcm_calloc(alloc, sizeof(ARCM_MdcsStore)));
  constexpr const char* kNoStore = "ARCM - No Memory error occurred while allocating an ARCM_MdcsStore";
  if (!s) {
    arcm_raise(err, kArcmMdcsFileId, 92, kAseuOutOfMemory, kNoStore, kCreate, kSourceFile);
    return nullptr;
  }
  s->ams_Alloc = alloc;
  // A sized store gets no hash table. arcm_mdcs_acquire sees that there are no blocks and adds
  // without looking for a match.
  if (!sized) {
    if (!arcm_hash_init(alloc, &s->ams_Hash, kHashSlots)) {
      arcm_raise(err, kArcmMdcsFileId, 145, kAseuOutOfMemory, kNoStore, kCreate, kSourceFile);
      arcm_free(alloc, s);
      return nullptr;
    }
    // Works as a mask because the slot count is a power of two: 1024 slots give 1023.
    s->ams_HashMask = kHashSlots - 1;
  }
  s->ams_Owner = owner1;
  // A sized store has no reserved slots either, so a request for one fails there.
  if (!arcm_slot_list_init(alloc, &s->ams_Slots, sized, slot_capacity,
                           sized ? 0 : kArcmReservedSlots, owner2)) {
    arcm_raise(err, kArcmMdcsFileId, 178, kAseuOutOfMemory, kNoStore, kCreate, kSourceFile);
    // In a sized store the table was not set up and is still all zero from the allocation.
    arcm_hash_free(alloc, &s->ams_Hash);
    arcm_free(alloc, s);
    return nullptr;
  }
  s->ams_Chunks = arcm_chunk_table_create(alloc, sized && chunk_entries ? chunk_entries
                                                                        : kArcmChunkEntries);
  if (!s->ams_Chunks) {
    arcm_raise(err, kArcmMdcsFileId, 216, kAseuOutOfMemory, "No memory for MDCS store", kCreate,
               kSourceFile);
    arcm_slot_list_free(alloc, &s->ams_Slots);
    arcm_hash_free(alloc, &s->ams_Hash);
    arcm_free(alloc, s);
    return nullptr;
  }
  s->ams_Unused[0] = ~uint64_t{0};
  // The last thing that can fail; everything built so far is released in reverse order.
  if (!ASGS_ptr_inst_new_ex(alloc, err, inst->aci_MdcsColourSize, nullptr, nullptr, 0, nullptr,
                            &s->ams_ColourPool)) {
    arcm_chunk_table_delete(alloc, s->ams_Chunks);
    arcm_slot_list_free(alloc, &s->ams_Slots);
    arcm_hash_free(alloc, &s->ams_Hash);
    arcm_free(alloc, s);
    return nullptr;
  }
  return s;
}

bool arcm_mdcs_store_delete(TIMM_Inst* alloc, ARCM_MdcsStore* store) {
  if (!store) return true;
  // The slots only point at records. The records lie in the chunks, so none is freed one by one.
  arcm_slot_list_free(alloc, &store->ams_Slots);
  arcm_chunk_table_delete(alloc, store->ams_Chunks);
  arcm_hash_free(alloc, &store->ams_Hash);
  store->ams_Owner = 0;
  ASGS_ptr_inst_delete(&store->ams_ColourPool);
  arcm_free(alloc, store);
  return true;
}

uint32_t arcm_mdcs_acquire(ARCM_MdcsStore* store, const uint32_t* ids, uint32_t count,
                           uint32_t* mdcs_id, uint8_t terminated, uint8_t flag, uint8_t dedup,
                           uint8_t reserved_slot) {
  // Stays kArcmNone when no match is looked for. Such a record gets no hash entry, so later calls
  // do not find it.
  uint32_t hash = kArcmNone;
  uint32_t** hash_slot = nullptr;
  if (dedup && store->ams_Hash.aht_Blocks) {
    // Grows before probing: the loop below needs an empty slot to stop at, and the slot it finds
    // is filled later by arcm_mdcs_add.
    if (arcm_hash_needs_growth(&store->ams_Hash) &&
        !arcm_hash_grow(store->ams_Alloc, &store->ams_Hash, &store->ams_HashMask, 2)) {
      return 1;
    }
    hash = stack_hash(ids, count, flag);
    const uint32_t mask = store->ams_HashMask;
    // Linear probing that wraps at the end of the table: with mask 1023, index 1023 is followed by
    // 0.
    for (uint32_t i = hash & mask;; i = (i + 1) & mask) {
      uint32_t** slot = arcm_hash_slot(&store->ams_Hash, i);
      if (!*slot) {
        hash_slot = slot;
        break;
      }
      auto* m = reinterpret_cast<ARCM_Mdcs*>(*slot);
      // Compares the short fields first, so the ids are read only when hash, count and flag all
      // agree.
      if (m->amd_Hash == hash && m->amd_Count == count && m->amd_Flag == flag &&
          std::memcmp(arcm_mdcs_ids(m), ids, uint64_t{count} * 4) == 0) {
        *mdcs_id = m->amd_Id;
        return 0;
      }
    }
  }
  return arcm_mdcs_add(store, mdcs_id, ids, count, hash, terminated, flag, hash_slot,
                       reserved_slot);
}

uint32_t arcm_mdcs_add(ARCM_MdcsStore* store, uint32_t* mdcs_id, const uint32_t* ids,
                       uint32_t count, uint32_t hash, uint8_t terminated, uint8_t flag,
                       uint32_t** hash_slot, uint8_t reserved_slot) {
  if (count >= 0xFFFF) return 1;  // the count field cannot hold it
  const uint32_t size = count + (terminated ? 1 : 0) + kArcmMdcsHeaderWords;
  uint32_t* words = mdcs_room(store, size);
  if (!words) return 1;
  auto* m = reinterpret_cast<ARCM_Mdcs*>(words);
  std::memset(m, 0, sizeof *m);
  m->amd_Terminated = terminated ? 1 : 0;
  m->amd_Count = static_cast<uint16_t>(count);
  // Includes the terminator. The largest count let through is 65534, so this is at most 65535 and
  // still fits 16 bits.
  m->amd_Stored = static_cast<uint16_t>(count + (terminated ? 1 : 0));
  m->amd_Hash = hash;
  std::memcpy(arcm_mdcs_ids(m), ids, uint64_t{count} * 4);
  // Stands just after the ids and is not included in amd_Count.
  if (terminated) arcm_mdcs_ids(m)[count] = kArcmMdcsTerminator;
  uint32_t id;
  ARCM_SlotList* l = &store->ams_Slots;
  if (!reserved_slot) {
    if (l->asl_Head == kEndOfList) {
      const uint32_t r = arcm_slot_list_add_block(l, store->ams_Alloc);
      if (r != 0) {
        // The words are already used up, so the record is marked dead. No live record can have
        // this count, as it is refused at the top.
        m->amd_Count = 0xFFFF;
        return r;
      }
    }
    arcm_slot_list_take(l, m, 0, &id);
  } else if (!arcm_slot_list_take_reserved(l, m, &id)) {
    m->amd_Count = 0xFFFF;
    return 1;
  }
  // Entered in the hash only once the record has its slot, so a failed add cannot be found by a
  // later search.
  if (hash_slot) {
    *hash_slot = words;
    ++store->ams_Hash.aht_Entries;
  }
  *mdcs_id = id;
  m->amd_Id = id;
  m->amd_Flag = flag;
  m->amd_OutputAttributes = 0;
  m->amd_State = 2;
  m->amd_Zero = 0;
  return 0;
}

bool arcm_mdcs_lookup(ARCM_MdcsStore* store, uint32_t mdcs_id, uint32_t ignored, ARCM_Mdcs** out) {
  (void)ignored;
  ARCM_SlotList* l = &store->ams_Slots;
  // Keeps the capacity and the block pointers steady while a writer may be adding a block. The
  // value is copied out, so the gate can be left before it is examined.
  arcm_gate_read_enter(&l->asl_Gate);
  uint64_t v = 0;
  // A free slot holds a link and an id past the capacity has no block: neither is a record.
  if (mdcs_id < l->asl_Capacity) v = *slot_at(l, mdcs_id);
  arcm_gate_read_leave(&l->asl_Gate);
  if (!holds_record(v)) {
    *out = nullptr;
    return false;
  }
  *out = reinterpret_cast<ARCM_Mdcs*>(static_cast<uintptr_t>(v));
  return true;
}

// Replays the packing: it goes through the live records in slot order and fills imaginary chunks,
// then prices the result. It also leaves the last used slot and the chunk count in the store.
uint64_t arcm_size_estimate(ARCM_MdcsStore* store, uint8_t fixed_only, uint32_t min_slots,
                            ARR_MemEstimator* est) {
  ARCM_SlotList* l = &store->ams_Slots;
  uint32_t room = 0, chunks = 0, last_plus_one = 0;
  uint64_t extra = 0;
  bool bare_seen = false;
  for (uint32_t i = 0; i < l->asl_Capacity; ++i) {
    const uint64_t v = *slot_at(l, i);
    if (!holds_record(v)) continue;
    const auto* m = reinterpret_cast<const ARCM_Mdcs*>(static_cast<uintptr_t>(v));
    // A bare record, state 0, is taken as a header and one word.
    uint32_t words = kArcmMdcsHeaderWords + 1;
    if (m->amd_State != 0) {
      words = m->amd_Count + kArcmMdcsHeaderWords;
    } else {
      bare_seen = true;
    }
    if (words > room) {
      ++chunks;
      // A record too big for a usual chunk counts as one chunk plus its surplus words, and leaves
      // no room for the next.
      if (words > kArcmMdcsChunkWords) extra += words - kArcmMdcsChunkWords;
      room = words > kArcmMdcsChunkWords ? 0 : kArcmMdcsChunkWords - words;
    } else {
      room -= words;
    }
    last_plus_one = i + 1;
  }
  store->ams_EstLastSlot = last_plus_one ? last_plus_one - 1 : 0;
  store->ams_EstChunks = chunks;
  ARR_mem_estimator_add(est, 1, kInstBytes);
  ARR_mem_estimator_add(est, 1, kStoreBytes);
  // Covers the used slots or the number asked for, whichever is more: last used slot 9 with
  // min_slots 4 gives 10 slots, 80 bytes.
  ARR_mem_estimator_add(est, 1, uint64_t{std::max(min_slots, last_plus_one)} * 8);
  // The head is counted with the first entry included, so three chunks cost 2 * 16 + 24 = 56
  // bytes.
  ARR_mem_estimator_add(est, 1, (chunks ? chunks - 1 : 0) * kChunkEntryBytes + kChunkTableHeadBytes);
  ARR_mem_estimator_add(est, 1, kSlotListBytes);
  const uint64_t t1 = ARR_mem_estimator_take_total(est);
  if (fixed_only) return t1;
  ARR_mem_estimator_add(est, chunks, kEstimateChunkBytes);
  const uint64_t t2 = ARR_mem_estimator_take_total(est);
  // The colour pool is counted only if a bare record was seen.
  const uint64_t p = bare_seen ? ASGS_ptr_inst_mem_size(&store->ams_ColourPool, est) : 0;
  ARR_mem_estimator_add(est, 1, extra * 4);
  const uint64_t t3 = ARR_mem_estimator_take_total(est);
  return t1 + t2 + t3 + p;
}

// ---- operations nothing in the system calls ----

void arcm_slot_list_shrink(ARCM_SlotList* list, TIMM_Inst* alloc, uint32_t keep) {
  // The reserved slots are kept whatever the caller asks for. Ids at or above the new capacity can
  // no longer be looked up.
  keep = std::max(keep, list->asl_ReservedCount);
  if (keep >= list->asl_Capacity) return;
  const uint32_t blocks = std::max(1u, (keep + kArcmSlotBlockSlots - 1) / kArcmSlotBlockSlots);
  for (uint32_t b = blocks; b < list->asl_BlockCount; ++b) {
    arcm_free(alloc, list->asl_Blocks[b]);
    list->asl_Blocks[b] = nullptr;
  }
  list->asl_BlockCount = std::min(list->asl_BlockCount, blocks);
  list->asl_Capacity = keep;
  list->asl_Head = kEndOfList;
  // Rebuilds the free list from the top down, so the head ends on the lowest free slot. Slots that
  // hold records are left out.
  for (uint32_t i = keep; i-- > list->asl_ReservedCount;) {
    uint64_t* s = slot_at(list, i);
    if (holds_record(*s)) continue;
    *s = list->asl_Head;
    list->asl_Head = link_to(i);
  }
}

bool arcm_slot_list_reserve_value(ARCM_SlotList* list, uint64_t value, uint32_t* id) {
  for (uint32_t i = 0; i < list->asl_ReservedCount; ++i) {
    if (list->asl_ReservedInUse[i]) continue;
    list->asl_ReservedInUse[i] = 1;
    *slot_at(list, i) = value | 1;
    ++list->asl_Used;
    *id = i;
    return true;
  }
  return false;
}

// link must be the slot that belongs to id. The slot goes to the front of the list, so the next
// take hands it out first.
void arcm_slot_list_give_back(ARCM_SlotList* list, uint64_t* link, uint32_t id) {
  *link = list->asl_Head;
  list->asl_Head = link_to(id);
  --list->asl_Used;
}

// n leaves out the header, which is added here. The words get no slot and no id.
uint32_t* arcm_mdcs_words_reserve(ARCM_MdcsStore* store, uint32_t n) {
  return mdcs_room(store, n + kArcmMdcsHeaderWords);
}

uint64_t arcm_hash_growth_estimate(ARCM_Inst* inst, uint32_t n) {
  uint64_t bytes = 0;
  const ARCM_HashTable* tables[2] = {inst->aci_Mdcs ? &inst->aci_Mdcs->ams_Hash : nullptr,
                                     inst->aci_Elements ? &inst->aci_Elements->aes_Hash : nullptr};
  for (const ARCM_HashTable* t : tables) {
    if (!t) continue;
    const uint64_t want = uint64_t{t->aht_Entries} + n;
    // A table that stays under its load limit after n more entries needs no growth and adds
    // nothing.
    if (want < (uint64_t{t->aht_Slots} * kArcmHashLoadNum) >> kArcmHashLoadShift) continue;
    uint64_t slots = 1;
    while (slots < want) slots <<= 1;
    // Priced for the whole new table: the smallest power of two that holds the entries, so 1500
    // entries give 2048 slots, plus one pointer for each block.
    bytes += (slots + slots / kArcmHashBlockSlots) * 8;
  }
  return bytes;
}

uint32_t arcm_mdcs_first_entry_reset(ARCM_ElementStore* elements, ARCM_MdcsStore* store,
                                     ARR_Receptor* receptor) {
  ARCM_Mdcs* m = nullptr;
  if (!arcm_mdcs_lookup(store, 0, 0, &m)) return 1;
  if (receptor) m->amd_OutputAttributes = ARR_receptor_get_render_caps(receptor)->apc_HasOutputAttributes;
  // Only a changed entry is rewritten, in place and under the same id, to a stack holding just the
  // first reserved element. The result is 1 whether or not anything was reset.
  if (m->amd_Changed) {
    m->amd_State = 2;
    m->amd_Count = 1;
    m->amd_Stored = 1;
    m->amd_Terminated = 0;
    m->amd_Flag = 1;
    m->amd_Changed = 0;
    arcm_mdcs_ids(m)[0] = elements->aes_Reserved[0];
  }
  return 1;
}
