// ARCM: the element and MDCS manager of a page. The element store keeps the
// compositing elements of a fillmap (level appearances and nodes) as runs of u32
// words in large chunks, named chunk << 16 | word offset; identical level
// appearances are kept once through an open-addressing hash. Each canvas-level
// instance owns an MDCS store: element stacks named by slots of a slot list
// (block << 10 | position). Lookups from another thread pass a reader gate, an
// atomic count that rests at kArcmGateRest.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "ostra/arr/as/asgs/asgs.h"
#include "ostra/convert/arr-pixel-format.h"

struct TIMM_Inst;
struct TIOS_Inst;
struct GER_Inst;
struct AR_Store;
struct ARFS_Inst;
struct ARIM_Inst;
struct ARR_Receptor;
struct ARR_MemEstimator;
struct ACDI_WriteHandle;

inline constexpr uint32_t kArcmNone = 0xFFFFFFFFu;
inline constexpr uint32_t kArcmGateRest = 10000;
inline constexpr uint32_t kArcmReservedElements = 10;
inline constexpr uint32_t kArcmElementKinds = 8;
inline constexpr uint32_t kArcmElementChunkWords = 3328;   // 256 level appearances
inline constexpr uint32_t kArcmMdcsChunkWords = 2048;      // smallest MDCS chunk
inline constexpr uint32_t kArcmChunkEntries = 16;          // chunk-table entries at creation
inline constexpr uint32_t kArcmHashBlockSlots = 1024;
inline constexpr uint32_t kArcmSlotBlockSlots = 1024;
inline constexpr uint32_t kArcmSlotBlocksMax = 2560;       // block pointers of a slot list
inline constexpr uint32_t kArcmSlotOverflow = 0x200000;    // capacity that reports overflow
inline constexpr uint32_t kArcmReservedSlots = 4;          // MDCS 0 and three flattened MDCSs
inline constexpr uint32_t kArcmLaWords = 13;
inline constexpr uint32_t kArcmLaExtWords = 17;
inline constexpr uint32_t kArcmNodeWords = 8;
inline constexpr uint32_t kArcmMdcsHeaderWords = 5;
inline constexpr uint32_t kArcmMdcsTerminator = 65535;
inline constexpr uint16_t kArcmSkipRecord = 0xFFFF;        // flags of a record walks skip

// Level-appearance flags.
inline constexpr uint16_t kArcmFirstRaw = 0x0001;
inline constexpr uint16_t kArcmThirdRaw = 0x0002;
inline constexpr uint16_t kArcmSecondRaw = 0x0008;
inline constexpr uint16_t kArcmOpDerived = 0x0030;

// Serial flags.
inline constexpr uint16_t kArcmSerWritten = 0x0001;
inline constexpr uint16_t kArcmSerDontSerialise = 0x0002;
inline constexpr uint16_t kArcmSerShared = 0x0004;

struct ARCM_Op {
  uint8_t aop_Code;   // class 0: truth table over P = 0011, D = 0101 (3 copies the source)
  uint8_t aop_Class;  // 0 raster operation; 4, 5, 6 further families
  uint8_t aop_Sub;
  uint8_t aop_Mask;
};

// A level appearance (kind 0). Words 0..5 mean the same in records of every kind.
struct ARCM_LevelAppearance {
  uint8_t ala_Kind;
  uint8_t ala_Mark;                 // set by the element walk
  uint16_t ala_Flags;               // kArcm*Raw, op-derived, kArcmSkipRecord
  uint32_t ala_Id;                  // element id, then its serial number
  uint8_t ala_Attributes;
  uint8_t ala_MaskFlag;             // op mask lacks 0x1 or 0x4
  uint8_t ala_FillClass;            // 1 payload fill first, 2 bitmap fill, else 0
  uint8_t ala_NeedsCompositing;
  uint16_t ala_SerialFlags;         // kArcmSer*
  uint16_t ala_Spare;
  uint32_t ala_Hash;                // 0xFFFFFFFF for the reserved elements
  uint32_t ala_Flattened;           // 1 for the element of a flattened MDCS
  uint32_t ala_Second;              // fill id, none, or a raw value (kArcmSecondRaw)
  uint16_t ala_RenderCode;
  uint8_t ala_SpecialMode;
  uint8_t ala_SpareByte;
  uint32_t ala_Extra;
  uint32_t ala_FirstCode;           // conversion code of the first operand
  uint32_t ala_SecondCode;
  uint32_t ala_First;               // fill id, none, or a raw value (kArcmFirstRaw)
  ARCM_Op ala_Op;
};
static_assert(sizeof(ARCM_LevelAppearance) == kArcmLaWords * 4);
static_assert(offsetof(ARCM_LevelAppearance, ala_Hash) == 16);
static_assert(offsetof(ARCM_LevelAppearance, ala_Second) == 24);
static_assert(offsetof(ARCM_LevelAppearance, ala_First) == 44);
static_assert(offsetof(ARCM_LevelAppearance, ala_Op) == 48);

// Word positions of node records.
inline constexpr uint32_t kArcmNodeChildWord = 6;    // kinds 3, 4, 7
inline constexpr uint32_t kArcmNodeGroupWord = 7;
inline constexpr uint32_t kArcmThirdOperandWord = 13;  // kind 1
inline constexpr uint32_t kArcmKind5ChildWord = 11;    // six children
inline constexpr uint32_t kArcmKind6ChildWord = 10;    // three children

// Words of a record of the kind; 0 for kind 2 and kinds 8 and above.
uint32_t arcm_element_words(uint32_t kind);

struct ARCM_ChunkEntry {
  uint32_t ace_Size;    // words
  uint32_t ace_Used;    // words
  uint32_t* ace_Words;
};

// Header of a chunk table; ace_Capacity entries follow it.
struct ARCM_ChunkTable {
  uint32_t act_Capacity;
  uint32_t act_Current;  // last chunk, kArcmNone for none
};
static_assert(sizeof(ARCM_ChunkTable) == 8);
inline ARCM_ChunkEntry* arcm_chunk_entries(ARCM_ChunkTable* t) {
  return reinterpret_cast<ARCM_ChunkEntry*>(t + 1);
}

// Slots of record addresses in blocks of kArcmHashBlockSlots.
using ARCM_HashBlock = uint32_t**;
struct ARCM_HashTable {
  uint32_t aht_Slots;
  uint32_t aht_Entries;
  uint32_t aht_BlockCount;
  ARCM_HashBlock* aht_Blocks;
};

struct ARCM_ElementStore {
  uint64_t aes_Owner;
  uint32_t aes_HashMask;
  ARCM_HashTable aes_Hash;
  ARCM_ChunkTable* aes_Chunks;
  uint32_t aes_Reserved[kArcmReservedElements];
  uint32_t aes_FinalSerial;       // kArcmNone until numbered
  uint32_t aes_SerialCount;
  uint32_t aes_RegionCapacity;    // level appearances that need the destination
  uint32_t aes_RegionStart;
  uint32_t aes_RegionUsed;
  uint32_t aes_RegionNext;
  TIMM_Inst* aes_Alloc;
  uint8_t aes_OpFlag;
  uint32_t aes_KindCounts[kArcmElementKinds];
  uint64_t aes_GateEnabled;       // lookups pass the gate
  std::atomic<uint32_t> aes_Gate;
};

// An MDCS record; its element ids (and the terminator) follow.
struct ARCM_Mdcs {
  uint8_t amd_Zero;
  uint8_t amd_Terminated;
  uint16_t amd_State;             // 2 complete
  uint16_t amd_Count;             // 0xFFFF: abandoned (no slot)
  uint16_t amd_Stored;            // count + terminated
  uint32_t amd_Id;
  uint8_t amd_Flag;               // what ar_mdcs_flag_query answers
  uint8_t amd_OutputAttributes;
  uint8_t amd_Changed;
  uint8_t amd_Spare;
  uint32_t amd_Hash;              // 0xFFFFFFFF without de-duplication
};
static_assert(sizeof(ARCM_Mdcs) == kArcmMdcsHeaderWords * 4);
inline uint32_t* arcm_mdcs_ids(ARCM_Mdcs* m) { return reinterpret_cast<uint32_t*>(m + 1); }

struct ARCM_SlotList {
  uint64_t asl_Owner;
  std::atomic<uint32_t> asl_Gate;
  uint64_t asl_Head;              // (slot << 2) | 2 of the first free slot, kArcmNone for none
  uint32_t asl_ReservedCount;
  uint8_t asl_ReservedInUse[kArcmReservedSlots];
  uint32_t asl_Zero;
  uint32_t asl_Capacity;
  uint32_t asl_Used;
  uint32_t asl_BlockCount;
  uint32_t asl_BlockRoom;         // block pointers the list can hold
  uint64_t* asl_Blocks[kArcmSlotBlocksMax];
};

struct ARCM_MdcsStore {
  uint64_t ams_Owner;
  uint32_t ams_HashMask;
  ARCM_HashTable ams_Hash;
  ARCM_ChunkTable* ams_Chunks;
  uint64_t ams_Unused[3];
  ASGS_PtrInst ams_ColourPool;    // MDCS colour records for the serialiser
  uint32_t ams_Zero;
  TIMM_Inst* ams_Alloc;
  uint32_t ams_EstLastSlot;
  uint32_t ams_EstChunks;
  ARCM_SlotList ams_Slots;
};

struct ARCM_Inst {
  TIMM_Inst* aci_Alloc;
  ARIM_Inst* aci_Arim;            // set by the decompression manager's attach
  ARFS_Inst* aci_FillStore;
  AR_Store* aci_ArStore;
  TIOS_Inst* aci_Tios;
  ARR_PixelFormat aci_First;
  ARR_PixelFormat aci_Second;
  uint8_t aci_FormatsEqual;
  uint32_t aci_Mode;
  ARCM_ElementStore* aci_Elements;  // owned by the store-level instance
  ARCM_MdcsStore* aci_Mdcs;
  const void* aci_Info;
  uint8_t aci_BgAttribute;
  void* aci_Work[3];
  uint32_t aci_WorkSize[3];
  uint32_t aci_MdcsColourSize;    // element size of the MDCS colour-record pool
  uint16_t aci_SerialState;       // bit 0: level appearances written once
  uint64_t aci_Spare[2];
  uint32_t aci_Spare32;
};

// ---- instance ----

// Creates an instance. With own_store it makes its element store and the ten
// reserved elements; otherwise it uses `shared`. Raises and answers null on failure.
ARCM_Inst* ARCM_new(TIMM_Inst* alloc, TIOS_Inst* tios, GER_Inst* err, AR_Store* ar_store,
                    ARCM_ElementStore* shared, const ARR_PixelFormat* first,
                    const ARR_PixelFormat* second, uint32_t mode, uint8_t bg_attribute,
                    uint8_t mutex_failed, const void* info, uint8_t own_store);
// Deletes the element store (owns_store) or the MDCS store, then the instance.
bool ARCM_delete(ARCM_Inst* inst, uint8_t owns_store);

// ---- element store ----

ARCM_ElementStore* ARCM_element_store_create(ARCM_Inst* owner, uint8_t sized, uint32_t ignored,
                                             const uint32_t* counts, uint64_t gate_enabled);
ARCM_ElementStore* ARCM_element_store_new(ARCM_Inst* owner, uint32_t ignored,
                                          uint8_t mutex_failed, GER_Inst* err);
bool ARCM_element_store_delete(ARCM_ElementStore* store);
// The record of an element id that came from the store (no range check).
uint32_t* arcm_element_lookup(ARCM_ElementStore* store, uint32_t id);

// Finds or adds a level appearance and reports its element id. Raises nothing.
bool ARCM_element_add(ARCM_Inst* inst, uint32_t* id, uint32_t first, uint32_t second,
                      uint8_t op_mask, uint8_t op_code, uint8_t op_class, uint8_t op_sub,
                      uint16_t flags, uint8_t copy_hint, const ARR_PixelFormat* format);

// As ARCM_element_add, but a new record takes the next place of the store's reserved
// region (false when the region is full or was never reserved). Nothing calls it.
bool ARCM_element_add_reserved(ARCM_Inst* inst, uint32_t* id, uint32_t first, uint32_t second,
                               uint8_t op_mask, uint8_t op_code, uint8_t op_class, uint8_t op_sub,
                               uint16_t flags, uint8_t copy_hint, const ARR_PixelFormat* format);
// Room for an 8-word node with its id word set; the caller fills and commits it
// (arcm_element_commit). Null when memory runs out.
uint32_t* arcm_element_alloc_node(ARCM_Inst* inst, uint32_t ignored, uint32_t* id);
void arcm_element_commit(ARCM_ElementStore* store, uint32_t n, uint32_t kind);
// Appends and commits a bare record of the kind; false for a kind of no size.
bool arcm_element_add_bare(ARCM_Inst* inst, uint8_t kind);
// Sets a raw second operand on every level appearance of the MDCS.
bool arcm_elements_set_second_operand(ARCM_ElementStore* store, ARCM_Mdcs* mdcs, uint8_t value);
// Adds a copy of a level appearance (first operand only, op-derived flags cleared).
bool arcm_element_add_copy(ARCM_Inst* inst, const ARCM_LevelAppearance* la, uintptr_t word, uint32_t* id);
// The node and pixel format arcm_element_add_clear_fill works on.
struct ARCM_ClearFillRecord {
  uint32_t acf_Node;               // element id of a node (kind 3, 4 or 7)
  ARR_PixelFormat acf_Format;
};
// Adds a copy of the node's level appearance under a new kind-4 node of the same
// fill group (and, unless the format is 8-bit three-channel, a transparent black fill).
bool arcm_element_add_clear_fill(ARCM_Inst* inst, const ARCM_ClearFillRecord* record, uintptr_t word);

// An op descriptor: the other form of an operation that the adders could take.
struct ARCM_OpDescriptor {
  uint32_t aod_Family;
  uint16_t aod_Code;
  uint8_t aod_Special;
  uint8_t aod_Options;
  uint32_t aod_Direct;
};
// The op record of a descriptor (sub-code 0); the format matters for family 5 only.
ARCM_Op arcm_op_record_derive(const ARCM_OpDescriptor* d, const ARR_PixelFormat* format);
// False for the descriptors that only copy their source.
bool arcm_op_is_not_copy(const ARCM_OpDescriptor* d);

// First conversion code of the reserved elements, 23..38.
uint32_t arcm_fill_kind_code(uint32_t components, uint32_t bits, uint8_t has_alpha,
                             uint8_t subtractive);
// Render code of the reserved elements from a pixel format.
uint16_t arcm_reserved_render_code(const ARR_PixelFormat* format);
// The hash step of every ARCM hash.
uint32_t arcm_mix(uint32_t h, uint32_t x);

// ---- containers shared by both stores ----

ARCM_ChunkTable* arcm_chunk_table_create(TIMM_Inst* alloc, uint32_t entries);
void arcm_chunk_table_delete(TIMM_Inst* alloc, ARCM_ChunkTable* table);
bool arcm_chunk_add(TIMM_Inst* alloc, ARCM_ChunkTable* table, uint32_t words);
// Doubles the capacity; with a gate, inside its writer side. Null (table unchanged) on failure.
ARCM_ChunkTable* arcm_chunk_table_grow(TIMM_Inst* alloc, ARCM_ChunkTable** table,
                                       std::atomic<uint32_t>* gate);
bool arcm_hash_init(TIMM_Inst* alloc, ARCM_HashTable* table, uint32_t slots);
void arcm_hash_free(TIMM_Inst* alloc, ARCM_HashTable* table);
// Grows the table by `factor` and re-inserts every record by its hash word (word 4).
bool arcm_hash_grow(TIMM_Inst* alloc, ARCM_HashTable* table, uint32_t* mask, uint32_t factor);
uint32_t** arcm_hash_slot(ARCM_HashTable* table, uint32_t slot);

// The reader gate.
void arcm_gate_read_enter(std::atomic<uint32_t>* gate);
void arcm_gate_read_leave(std::atomic<uint32_t>* gate);
void arcm_gate_write_enter(std::atomic<uint32_t>* gate);
void arcm_gate_write_leave(std::atomic<uint32_t>* gate);

// Probes from the key's hash: an empty slot gives kArcmNone; a slot whose record
// matches answers that record's id word and its fill class and needs-compositing.
// *slot receives the slot address in both cases.
using ARCM_HashPredicate = bool (*)(const uint32_t* key, const uint32_t* entry);
uint32_t arcm_hash_lookup(void* ignored, ARCM_HashTable* table, uint32_t mask,
                          const uint32_t* key, ARCM_HashPredicate equal, uint32_t* fill_class,
                          bool* needs_compositing, uint32_t*** slot);

// ---- MDCS store ----

// Creates the canvas instance's MDCS store and MDCS 0.
bool ARCM_builder_mdcs_store_create(ARCM_Inst* inst, uint64_t owner1, uint64_t owner2,
                                    ARR_Receptor* receptor, GER_Inst* err);
ARCM_MdcsStore* arcm_mdcs_store_create(ARCM_Inst* inst, GER_Inst* err, uint8_t sized,
                                       uint32_t slot_capacity, uint32_t chunk_entries,
                                       uint64_t owner1, uint64_t owner2);
bool arcm_mdcs_store_delete(TIMM_Inst* alloc, ARCM_MdcsStore* store);
// 0 success, 1 out of memory (or no reserved slot free), 2 too many MDCS records.
uint32_t arcm_mdcs_acquire(ARCM_MdcsStore* store, const uint32_t* ids, uint32_t count,
                           uint32_t* mdcs_id, uint8_t terminated, uint8_t flag,
                           uint8_t dedup, uint8_t reserved_slot);
uint32_t arcm_mdcs_add(ARCM_MdcsStore* store, uint32_t* mdcs_id, const uint32_t* ids,
                       uint32_t count, uint32_t hash, uint8_t terminated, uint8_t flag,
                       uint32_t** hash_slot, uint8_t reserved_slot);
// The record of an MDCS id, read inside the gate. False (out null) for an id that
// names no record.
bool arcm_mdcs_lookup(ARCM_MdcsStore* store, uint32_t mdcs_id, uint32_t ignored, ARCM_Mdcs** out);

bool arcm_slot_list_init(TIMM_Inst* alloc, ARCM_SlotList* list, uint8_t sized, uint32_t capacity,
                         uint32_t reserved, uint64_t owner);
uint32_t arcm_slot_list_add_block(ARCM_SlotList* list, TIMM_Inst* alloc);
void arcm_slot_list_take(ARCM_SlotList* list, void* record, uint32_t ignored, uint32_t* id);
bool arcm_slot_list_take_reserved(ARCM_SlotList* list, void* record, uint32_t* id);
void arcm_slot_list_free(TIMM_Inst* alloc, ARCM_SlotList* list);
// Nothing calls these three: drop trailing blocks above `keep` slots and rebuild the
// free list; take a reserved slot for a value (stored | 1); hand a slot back.
void arcm_slot_list_shrink(ARCM_SlotList* list, TIMM_Inst* alloc, uint32_t keep);
bool arcm_slot_list_reserve_value(ARCM_SlotList* list, uint64_t value, uint32_t* id);
void arcm_slot_list_give_back(ARCM_SlotList* list, uint64_t* link, uint32_t id);
// n + 5 committed words of the MDCS chunks, or null.
uint32_t* arcm_mdcs_words_reserve(ARCM_MdcsStore* store, uint32_t n);
// Bytes the two hash tables would take to grow for n more entries.
uint64_t arcm_hash_growth_estimate(ARCM_Inst* inst, uint32_t n);
// Sets MDCS 0's output attributes and turns a changed MDCS 0 back into reserved element 0.
uint32_t arcm_mdcs_first_entry_reset(ARCM_ElementStore* elements, ARCM_MdcsStore* store,
                                     ARR_Receptor* receptor);

// Bytes of the instance and its MDCS store.
uint64_t arcm_size_estimate(ARCM_MdcsStore* store, uint8_t fixed_only, uint32_t min_slots,
                            ARR_MemEstimator* est);

// ---- walks, serial numbers, flattened MDCS ----

bool ARCM_serialised_id_generate(ARCM_Inst* inst);
bool ARCM_las_mark_dont_serialise(ARCM_ElementStore* store);
bool arcm_start_la_iter(ARCM_ElementStore* store, uint32_t* position, uint32_t** record,
                        uint32_t* kind, uint8_t* valid);
bool arcm_next_la_iter(ARCM_ElementStore* store, uint32_t* position, uint32_t** record,
                       uint32_t* kind, uint8_t* valid);
bool arcm_start_reserved_iter(ARCM_ElementStore* store, uint32_t* position, uint32_t** record,
                              uint32_t start_id);
bool arcm_element_mark_used(ARFS_Inst* fills, ARCM_ElementStore* store, uint32_t id);
void arcm_element_mark_fills(ARFS_Inst* fills, uint32_t* record);

// Finishes the flattened bitmap fill (and its mask fill when mask_fill_id is given)
// and makes its "custom_rop2" level appearance and a terminated MDCS of it. The
// arguments from `ar_store` on, but for inst and mdcs_id, go to the fill finaliser.
bool ARCM_create_flattened_mdcs(AR_Store* ar_store, ARCM_Inst* inst, const ARR_PixelFormat* format,
                                uint8_t lossless, uint32_t* mdcs_id, uint32_t* fill_id,
                                uint32_t* image_id, uint8_t writer_count, uint8_t use_second_store,
                                ACDI_WriteHandle* writers, uint32_t* mask_fill_id,
                                uint32_t* mask_image_id, ACDI_WriteHandle* mask_writers,
                                uint32_t width, uint32_t height, const double* transform,
                                GER_Inst* err);
// Flushes the writers (writer_count of each) and marks them closed; false at the first failure.
bool ARCM_flattened_mdcs_close(uint8_t writer_count, ACDI_WriteHandle* writer,
                               ACDI_WriteHandle* second_writer);

uint64_t arcm_store_size_estimate(ARCM_Inst* inst, ARR_MemEstimator* est);
uint64_t arcm_canvas_size_estimate(ARCM_Inst* inst, ARR_MemEstimator* est);
int32_t arcm_chunks_for_count(uint32_t n);
uint32_t arcm_element_count(const ARCM_ElementStore* store);
