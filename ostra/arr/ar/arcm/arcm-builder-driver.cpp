// The element manager's instance, its element store with the ten reserved elements,
// the containers both stores share, the reader gate, and the canvas's MDCS store.
#include <algorithm>
#include <cstring>
#include <new>

#include "ostra/arr/ap/apcr/apcr.h"
#include "ostra/arr/ar/arcm/arcm-priv.h"
#include "ostra/arr/ar/arif/arif.h"

namespace {

// Builds the element manager and the storage under it. Elements live in fixed chunks reached
// through a growable table, and an element id packs chunk index and word offset, so ids and word
// pointers survive growth of the table. Writers ask for room, fill the words and then commit them;
// readers resolve ids, through a gate when the store enables it. A new instance either borrows a
// store or creates one and fills in the reserved elements, the first of which later seeds the MDCS
// store.
constexpr const char* kSourceFile = "ostra/arr/ar/arcm/arcm-builder-driver";
constexpr uint32_t kHashInitialSlots = 1024;
constexpr uint32_t kColourRecordBase = 79;

struct ReservedSpec {
  uint16_t flags;
  uint8_t bg_second;   // second operand is the background attribute
  ARCM_Op op;
  uint8_t kind_code;   // first conversion code from arcm_fill_kind_code
};
// The position here is the index into aes_Reserved, so reordering changes which element the
// callers get; entry 0 is the one used to seed the MDCS store.
constexpr ReservedSpec kReserved[kArcmReservedElements] = {
    {0x0008, 1, {3, 0, 0, 7}, 1}, {0x0008, 1, {3, 0, 1, 3}, 1}, {0x0048, 1, {3, 0, 1, 3}, 0},
    {0x0088, 1, {3, 0, 1, 3}, 0}, {0x0000, 0, {5, 0, 4, 5}, 0}, {0x0000, 0, {5, 0, 3, 5}, 0},
    {0x0000, 0, {3, 0, 2, 7}, 0}, {0x0000, 0, {5, 0, 2, 7}, 0}, {0x0000, 0, {3, 0, 2, 1}, 0},
    {0x0000, 0, {3, 0, 2, 3}, 0},
};

// csi_HasAlpha is not among the compared fields.
bool formats_equal(const ARR_PixelFormat& a, const ARR_PixelFormat& b) {
  return a.csi_BitDepth == b.csi_BitDepth && a.csi_ColorSpaceType == b.csi_ColorSpaceType &&
         a.csi_IsPremultiplied == b.csi_IsPremultiplied &&
         a.csi_NumNonalphaChans == b.csi_NumNonalphaChans;
}

// Takes the larger channel count with alpha, rounds it up to 4, doubles it for a 16-bit second
// format and adds the base. Channels 4 and 5 at 16 bits give 5, 8, 16 and finally 95.
uint32_t colour_record_size(const ARR_PixelFormat& a, const ARR_PixelFormat& b) {
  uint32_t c = std::max(a.csi_NumNonalphaChans + (a.csi_HasAlpha ? 1 : 0),
                        b.csi_NumNonalphaChans + (b.csi_HasAlpha ? 1 : 0));
  c = (c + 3) & ~3u;
  if (b.csi_BitDepth == 16) c *= 2;
  return c + kColourRecordBase;
}

// Needs aci_First, aci_BgAttribute and aci_Elements set. On failure the elements committed so far
// stay in the store, and ARCM_new deletes it whole.
bool add_reserved_elements(ARCM_Inst* inst) {
  ARCM_ElementStore* s = inst->aci_Elements;
  const ARR_PixelFormat& f = inst->aci_First;
  const uint16_t render = arcm_reserved_render_code(&f);
  const uint32_t kind_code = arcm_fill_kind_code(f.csi_NumNonalphaChans, f.csi_BitDepth,
                                                 f.csi_HasAlpha,
                                                 f.csi_ColorSpaceType == GCM_CST_SUBTRACTIVE);
  for (uint32_t i = 0; i < kArcmReservedElements; ++i) {
    uint32_t id;
    uint32_t* words = arcm_element_room(s, kArcmLaWords, &id);
    if (!words) return false;
    // Chunk words come from a plain allocation, so fields not assigned below would otherwise hold
    // leftovers.
    std::memset(words, 0, kArcmLaWords * 4);
    auto* la = reinterpret_cast<ARCM_LevelAppearance*>(words);
    const ReservedSpec& r = kReserved[i];
    la->ala_Kind = 0;
    la->ala_Mark = 1;
    la->ala_Flags = r.flags;
    la->ala_Id = id;
    la->ala_NeedsCompositing = 1;
    la->ala_SerialFlags = inst->aci_SerialState;
    la->ala_Hash = kArcmNone;
    la->ala_Second = r.bg_second ? inst->aci_BgAttribute : kArcmNone;
    la->ala_RenderCode = render;
    la->ala_FirstCode = r.kind_code ? kind_code : 0;
    la->ala_SecondCode = 2;
    la->ala_First = kArcmNone;
    la->ala_Op = r.op;
    // Until this call the room is not taken, and the next request would return the same words.
    arcm_element_commit(s, kArcmLaWords, 0);
    s->aes_Reserved[i] = id;
  }
  return true;
}

}  // namespace

// ---- reader gate ----

void arcm_gate_read_enter(std::atomic<uint32_t>* gate) {
  while (gate->fetch_add(1) < kArcmGateRest) gate->fetch_sub(1);
}

// At rest the gate holds kArcmGateRest, and each reader inside adds 1. A reader that finds less
// than the rest value knows a writer is present, takes its 1 back and tries again.
void arcm_gate_read_leave(std::atomic<uint32_t>* gate) { gate->fetch_sub(1); }

// Taking the rest value away turns new readers back and leaves the number still inside: with two
// readers the gate drops to 2, and the writer spins until it is 0.
void arcm_gate_write_enter(std::atomic<uint32_t>* gate) {
  const uint32_t before = gate->fetch_sub(kArcmGateRest);
  if (before == kArcmGateRest || before == 0) return;
  for (;;) {  // until every reader inside has left
    // Reset on each pass because a failed exchange stores the current value in it. Exchanging 0
    // for 0 only tests the gate.
    uint32_t expected = 0;
    if (gate->compare_exchange_strong(expected, 0)) return;
  }
}

// Adds rather than stores, so the brief increments of readers that are retrying are not lost.
void arcm_gate_write_leave(std::atomic<uint32_t>* gate) { gate->fetch_add(kArcmGateRest); }

// ---- containers ----

ARCM_ChunkTable* arcm_chunk_table_create(TIMM_Inst* alloc, uint32_t entries) {
  // Header and entries share one block. The clearing matters: deletion visits all entries and
  // relies on unused ones holding null.
  auto* t = static_cast<ARCM_ChunkTable*>(
      arcm_calloc(alloc, sizeof(ARCM_ChunkTable) + uint64_t{entries} * sizeof(ARCM_ChunkEntry)));
  if (!t) return nullptr;
  t->act_Capacity = entries;
  t->act_Current = kArcmNone;
  return t;
}

// Walks the capacity, not the current index, so entries beyond the last chunk must be null.
void arcm_chunk_table_delete(TIMM_Inst* alloc, ARCM_ChunkTable* table) {
  if (!table) return;
  ARCM_ChunkEntry* e = arcm_chunk_entries(table);
  for (uint32_t i = 0; i < table->act_Capacity; ++i) arcm_free(alloc, e[i].ace_Words);
  arcm_free(alloc, table);
}

// Does not check the capacity; the caller grows the table first. The words are allocated before
// the table is touched, so a failure changes nothing.
bool arcm_chunk_add(TIMM_Inst* alloc, ARCM_ChunkTable* table, uint32_t words) {
  auto* w = static_cast<uint32_t*>(arcm_alloc(alloc, uint64_t{words} * 4));
  if (!w) return false;
  const uint32_t next = table->act_Current + 1;  // none + 1 wraps to entry 0
  ARCM_ChunkEntry& e = arcm_chunk_entries(table)[next];
  e.ace_Size = words;
  e.ace_Used = 0;
  e.ace_Words = w;
  table->act_Current = next;
  return true;
}

// Doubles the capacity. The gate is held across the reallocation because a reader may be indexing
// the block that moves. The chunks are separate allocations and stay where they are. On failure
// *table keeps the old table.
ARCM_ChunkTable* arcm_chunk_table_grow(TIMM_Inst* alloc, ARCM_ChunkTable** table,
                                       std::atomic<uint32_t>* gate) {
  ARCM_ChunkTable* old = *table;
  const uint32_t cap = old->act_Capacity;
  const uint64_t bytes = sizeof(ARCM_ChunkTable) + 2ull * cap * sizeof(ARCM_ChunkEntry);
  if (gate) arcm_gate_write_enter(gate);
  auto* t = static_cast<ARCM_ChunkTable*>(GMM_realloc(TIMM_get_gmm(alloc), old, bytes));
  if (t) {
    // Reallocation does not clear the added half, and deletion would pass its garbage to
    // arcm_free.
    std::memset(arcm_chunk_entries(t) + cap, 0, uint64_t{cap} * sizeof(ARCM_ChunkEntry));
    t->act_Capacity = 2 * cap;
    *table = t;
  }
  if (gate) arcm_gate_write_leave(gate);
  return t;
}

// Splits the slots over blocks, the last of which may be shorter. The table is written only when
// every block exists. Since lookups mask the hash with slots - 1, the slot count has to be a power
// of two.
bool arcm_hash_init(TIMM_Inst* alloc, ARCM_HashTable* table, uint32_t slots) {
  const uint32_t blocks = (slots + kArcmHashBlockSlots - 1) / kArcmHashBlockSlots;
  auto* list = static_cast<ARCM_HashBlock*>(arcm_calloc(alloc, uint64_t{blocks} * sizeof(ARCM_HashBlock)));
  if (!list) return false;
  for (uint32_t b = 0; b < blocks; ++b) {
    const uint32_t n = std::min(kArcmHashBlockSlots, slots - b * kArcmHashBlockSlots);
    list[b] = static_cast<ARCM_HashBlock>(arcm_calloc(alloc, uint64_t{n} * sizeof(uint32_t*)));
    if (!list[b]) {
      for (uint32_t i = 0; i < b; ++i) arcm_free(alloc, list[i]);
      arcm_free(alloc, list);
      return false;
    }
  }
  table->aht_Slots = slots;
  table->aht_Entries = 0;
  table->aht_BlockCount = blocks;
  table->aht_Blocks = list;
  return true;
}

// Frees the slot blocks but not the records they point to. A table that was never initialised is
// accepted if zeroed, which sized stores depend on.
void arcm_hash_free(TIMM_Inst* alloc, ARCM_HashTable* table) {
  if (table->aht_Blocks) {
    for (uint32_t b = 0; b < table->aht_BlockCount; ++b) arcm_free(alloc, table->aht_Blocks[b]);
    arcm_free(alloc, table->aht_Blocks);
  }
  table->aht_Blocks = nullptr;
  table->aht_BlockCount = 0;
  table->aht_Slots = 0;
  table->aht_Entries = 0;
}

uint32_t** arcm_hash_slot(ARCM_HashTable* table, uint32_t slot) {
  return &table->aht_Blocks[slot / kArcmHashBlockSlots][slot % kArcmHashBlockSlots];
}

// Rehashes into a larger table and swaps it in at the end, so a failure leaves the old one usable.
// The mask must change together with the table: hash 0x405 sits at slot 5 of 1024 but at slot
// 0x405 of 2048. The factor has to keep the slot count a power of two.
bool arcm_hash_grow(TIMM_Inst* alloc, ARCM_HashTable* table, uint32_t* mask, uint32_t factor) {
  ARCM_HashTable grown{};
  if (!arcm_hash_init(alloc, &grown, table->aht_Slots * factor)) return false;
  const uint32_t m = grown.aht_Slots - 1;
  for (uint32_t s = 0; s < table->aht_Slots; ++s) {
    uint32_t* record = *arcm_hash_slot(table, s);
    if (!record) continue;
    uint32_t i = record[4] & m;  // word 4 is the hash in both record kinds
    while (*arcm_hash_slot(&grown, i)) i = (i + 1) & m;
    *arcm_hash_slot(&grown, i) = record;
  }
  grown.aht_Entries = table->aht_Entries;
  arcm_hash_free(alloc, table);
  *table = grown;
  *mask = m;
  return true;
}

// ---- element store ----

uint32_t arcm_element_words(uint32_t kind) {
  static constexpr uint32_t kWords[kArcmElementKinds] = {13, 17, 0, 8, 8, 17, 13, 8};
  return kind < kArcmElementKinds ? kWords[kind] : 0;
}

ARCM_ElementStore* ARCM_element_store_create(ARCM_Inst* owner, uint8_t sized, uint32_t ignored,
                                             const uint32_t* counts, uint64_t gate_enabled) {
  (void)ignored;
  TIMM_Inst* alloc = owner->aci_Alloc;
  auto* s = static_cast<ARCM_ElementStore*>(arcm_calloc(alloc, sizeof(ARCM_ElementStore)));
  if (!s) return nullptr;
  // The memory is raw, so the atomic is constructed in place; it has to start at the rest value or
  // the first reader would wait forever.
  new (&s->aes_Gate) std::atomic<uint32_t>(kArcmGateRest);
  uint32_t entries = kArcmChunkEntries;
  if (sized && counts) {
    // Scales each count to elements of 13 words, or 52 bytes, rounding up; 68 and 32 are the byte
    // sizes of kinds with 17 and 8 words. Counts of 2, 3, 1 and 1 at indexes 0, 1, 3 and 4 give 2
    // + 4 + 2 = 8.
    entries = counts[0] + (counts[1] * 68 + 51) / 52 + ((counts[3] + counts[4]) * 32 + 51) / 52;
    if (entries == 0) entries = 1;
  }
  // Only a store without preset counts gets a hash table.
  if (!sized) {
    if (!arcm_hash_init(alloc, &s->aes_Hash, kHashInitialSlots)) {
      arcm_free(alloc, s);
      return nullptr;
    }
    s->aes_HashMask = kHashInitialSlots - 1;
  }
  s->aes_Chunks = arcm_chunk_table_create(alloc, entries);
  if (!s->aes_Chunks) {
    arcm_hash_free(alloc, &s->aes_Hash);
    arcm_free(alloc, s);
    return nullptr;
  }
  for (uint32_t& r : s->aes_Reserved) r = kArcmNone;
  s->aes_FinalSerial = kArcmNone;
  s->aes_RegionStart = kArcmNone;
  s->aes_RegionNext = kArcmNone;
  s->aes_Alloc = alloc;
  s->aes_GateEnabled = gate_enabled;
  return s;
}

// Creates a hashed store whose lookups skip the gate. A failed mutex is reported before anything
// is allocated.
ARCM_ElementStore* ARCM_element_store_new(ARCM_Inst* owner, uint32_t ignored,
                                          uint8_t mutex_failed, GER_Inst* err) {
  if (mutex_failed) {
    arcm_raise(err, kArcmBuilderFileId, 396, kAseuIoFailure, "ARCM - Could not create mutex.",
               "ARCM_element_store_new", kSourceFile);
    return nullptr;
  }
  ARCM_ElementStore* s = ARCM_element_store_create(owner, 0, ignored, nullptr, 0);
  if (!s) {
    arcm_raise(err, kArcmBuilderFileId, 414, kAseuOutOfMemory,
               "ARCM - No Memory error occurred during ARCM_ElementStore creation.",
               "ARCM_element_store_new", kSourceFile);
  }
  return s;
}

bool ARCM_element_store_delete(ARCM_ElementStore* store) {
  if (!store) return true;
  // Kept aside because the store holding it is freed last.
  TIMM_Inst* alloc = store->aes_Alloc;
  arcm_chunk_table_delete(alloc, store->aes_Chunks);
  arcm_hash_free(alloc, &store->aes_Hash);
  store->aes_Owner = 0;
  store->aes_Gate.~atomic();
  arcm_free(alloc, store);
  return true;
}

// The high half of the id selects the chunk and the low half the word: 0x00020010 is word 16 of
// chunk 2. The gate covers only the read of the table, since the words themselves do not move. The
// id is not range checked.
uint32_t* arcm_element_lookup(ARCM_ElementStore* store, uint32_t id) {
  const bool gated = store->aes_GateEnabled != 0;
  if (gated) arcm_gate_read_enter(&store->aes_Gate);
  uint32_t* words = arcm_chunk_entries(store->aes_Chunks)[id >> 16].ace_Words;
  if (gated) arcm_gate_read_leave(&store->aes_Gate);
  return words + (id & 0xFFFF);
}

// Finds n consecutive words without claiming them; the caller fills them and then calls
// arcm_element_commit. If the current chunk is too full, its remaining words stay unused and a new
// chunk starts. n must not exceed kArcmElementChunkWords, which is not checked. On null, *id is
// not set.
uint32_t* arcm_element_room(ARCM_ElementStore* store, uint32_t n, uint32_t* id) {
  ARCM_ChunkTable* t = store->aes_Chunks;
  uint32_t cur = t->act_Current;
  if (cur != kArcmNone) {
    ARCM_ChunkEntry& e = arcm_chunk_entries(t)[cur];
    if (e.ace_Used + n <= e.ace_Size) {
      *id = cur << 16 | e.ace_Used;
      return e.ace_Words + e.ace_Used;
    }
  }
  // With no chunk yet, cur + 1 wraps to 0, so a fresh table is not grown.
  if (cur + 1 == t->act_Capacity) {
    t = arcm_chunk_table_grow(store->aes_Alloc, &store->aes_Chunks, &store->aes_Gate);
    if (!t) return nullptr;
  }
  if (!arcm_chunk_add(store->aes_Alloc, t, kArcmElementChunkWords)) return nullptr;
  cur = t->act_Current;
  *id = cur << 16;
  return arcm_chunk_entries(t)[cur].ace_Words;
}

// Claims words in the current chunk, so no other room request may come between. An unknown kind
// still takes its words but is not counted.
void arcm_element_commit(ARCM_ElementStore* store, uint32_t n, uint32_t kind) {
  ARCM_ChunkTable* t = store->aes_Chunks;
  arcm_chunk_entries(t)[t->act_Current].ace_Used += n;
  if (kind < kArcmElementKinds) ++store->aes_KindCounts[kind];
}

void arcm_release_empty_last_chunk(ARCM_ElementStore* store) {
  ARCM_ChunkTable* t = store->aes_Chunks;
  if (t->act_Current == kArcmNone) return;
  ARCM_ChunkEntry& e = arcm_chunk_entries(t)[t->act_Current];
  if (e.ace_Used != 0) return;
  arcm_free(store->aes_Alloc, e.ace_Words);
  // Clears the entry so that deleting the table does not free the same words again.
  e = ARCM_ChunkEntry{};
  --t->act_Current;  // chunk 0 empty leaves none
}

// ---- instance ----

const ARR_ReceptorCapabilities* arcm_render_caps(const ARCM_Inst* inst) {
  if (!inst->aci_ArStore || !inst->aci_ArStore->ars_Receptor) return nullptr;
  return ARR_receptor_get_render_caps(inst->aci_ArStore->ars_Receptor);
}

// Builds the code from independent steps on a base of 23: 4 subtractive components with alpha at 8
// bits give 23 + 1 + 4 = 28, and 5 additive ones without alpha at 16 bits give 23 + 2 + 8 = 33.
uint32_t arcm_fill_kind_code(uint32_t components, uint32_t bits, uint8_t has_alpha,
                             uint8_t subtractive) {
  return 23 + (has_alpha ? 1 : 0) + (components >= 5 ? 2 : 0) + (subtractive ? 4 : 0) +
         (bits >= 9 ? 8 : 0);
}

// Each property owns one bit: a 16-bit subtractive format with 5 channels and alpha gives 64 + 32
// + 4 + 2 = 102.
uint16_t arcm_reserved_render_code(const ARR_PixelFormat* f) {
  return static_cast<uint16_t>((f->csi_BitDepth > 8 ? 64 : 0) +
                               (f->csi_ColorSpaceType == GCM_CST_SUBTRACTIVE ? 32 : 0) +
                               (f->csi_NumNonalphaChans > 4 ? 4 : 0) + (f->csi_HasAlpha ? 2 : 0));
}

// Both formats are copied and must not be null. On failure everything allocated here is released
// and null is returned.
ARCM_Inst* ARCM_new(TIMM_Inst* alloc, TIOS_Inst* tios, GER_Inst* err, AR_Store* ar_store,
                    ARCM_ElementStore* shared, const ARR_PixelFormat* first,
                    const ARR_PixelFormat* second, uint32_t mode, uint8_t bg_attribute,
                    uint8_t mutex_failed, const void* info, uint8_t own_store) {
  auto* inst = static_cast<ARCM_Inst*>(arcm_calloc(alloc, sizeof(ARCM_Inst)));
  if (!inst) {
    arcm_raise(err, kArcmBuilderFileId, 502, kAseuOutOfMemory,
               "ARCM - No Memory error occurred while allocating an ARCM_Inst", "ARCM_new",
               kSourceFile);
    return nullptr;
  }
  inst->aci_Alloc = alloc;
  inst->aci_ArStore = ar_store;
  inst->aci_FillStore = ar_store ? ar_store->ars_FillStore : nullptr;
  inst->aci_Tios = tios;
  inst->aci_First = *first;
  inst->aci_Second = *second;
  inst->aci_FormatsEqual = formats_equal(*first, *second);
  inst->aci_Mode = mode;
  inst->aci_Info = info;
  inst->aci_BgAttribute = bg_attribute;
  inst->aci_MdcsColourSize = colour_record_size(*first, *second);
  // A borrowed store is used as it is: no reserved elements are added to it.
  if (!own_store) {
    inst->aci_Elements = shared;
    return inst;
  }
  inst->aci_Elements = ARCM_element_store_new(inst, kArcmNone, mutex_failed, err);
  if (!inst->aci_Elements) {
    arcm_free(alloc, inst);
    return nullptr;
  }
  if (!add_reserved_elements(inst)) {
    arcm_raise(err, kArcmBuilderFileId, 583, kAseuOutOfMemory,
               "ARCM - No Memory error occurred during ARCM_Inst creation.", "ARCM_new",
               kSourceFile);
    if (!ARCM_element_store_delete(inst->aci_Elements)) {
      arcm_raise(err, kArcmBuilderFileId, 586, arcm_current_number(err) | kAseuWrapped,
                 "ARCM_element_store_delete has an Error", "ARCM_new", kSourceFile);
    }
    arcm_free(alloc, inst);
    return nullptr;
  }
  return inst;
}

// owns_store must match the own_store given to ARCM_new; passing 1 for a borrowed store would
// delete it under its other users. The instance goes last because its allocator is needed for the
// work buffers.
bool ARCM_delete(ARCM_Inst* inst, uint8_t owns_store) {
  if (!inst) return true;
  bool ok = true;
  if (owns_store) {
    ok = ARCM_element_store_delete(inst->aci_Elements);
  } else if (inst->aci_Mdcs) {
    ok = arcm_mdcs_store_delete(inst->aci_Alloc, inst->aci_Mdcs);
  }
  for (void* w : inst->aci_Work) arcm_free(inst->aci_Alloc, w);
  arcm_free(inst->aci_Alloc, inst);
  return ok;
}

// Seeds the new MDCS store with one entry made from reserved element 0, so the element store must
// already hold its reserved elements. If the acquisition fails, the store stays in aci_Mdcs.
bool ARCM_builder_mdcs_store_create(ARCM_Inst* inst, uint64_t owner1, uint64_t owner2,
                                    ARR_Receptor* receptor, GER_Inst* err) {
  inst->aci_Mdcs = arcm_mdcs_store_create(inst, err, 0, kArcmNone, 0, owner1, owner2);
  if (!inst->aci_Mdcs) return false;
  uint32_t id;
  const uint32_t element = inst->aci_Elements->aes_Reserved[0];
  const uint32_t r = arcm_mdcs_acquire(inst->aci_Mdcs, &element, 1, &id, 0, 1, 0, 1);
  if (r == 0) {
    ARCM_Mdcs* m = nullptr;
    arcm_mdcs_lookup(inst->aci_Mdcs, id, 0, &m);
    // Without a receptor the entry keeps the output attribute setting it was acquired with, and
    // the call still succeeds.
    if (m && receptor) {
      m->amd_OutputAttributes = ARR_receptor_get_render_caps(receptor)->apc_HasOutputAttributes;
    }
    return true;
  }
  if (r == 1) {
    arcm_raise(err, kArcmBuilderFileId, 1375, kAseuOutOfMemory,
               "ARCM - memory error occurred during MDCS acquisition.",
               "ARCM_builder_mdcs_store_create", kSourceFile);
  } else {
    arcm_raise(err, kArcmBuilderFileId, 1383, arcm_current_number(err) | kAseuPassedOn,
               "ARCM - overflow error occurred during MDCS acquisition.",
               "ARCM_builder_mdcs_store_create", kSourceFile);
  }
  return false;
}
