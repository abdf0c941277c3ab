// ACEE: the edge codec, the engine's own lossless coder of fillmap tiles and image
// tiles. A tile is a set of shapes running down it row by row; each shape has a start
// column and, for every further row, a step code that moves its boundary. This header
// holds what every coder and decoder of the codec shares: the two instances, the bit
// accumulator, the step and run codes, the count widths, the active list and the
// decoder's bit cache. Fields go out least significant bit first, on channel 0 of the
// job's partition, 32 bits at a time.
#pragma once

#include <cstdint>

#include "ostra/arr/as/asbd/asbd.h"

struct TIMM_Inst;
struct TIOS_Inst;
struct GER_Inst;
struct ACHD_CodecSettings;
struct ACHD_ImgJob;

inline constexpr uint8_t kAceeChannel = 0;
inline constexpr uint16_t kAceeNoNode = 0xFFFF;     // end of the free list; a removed node's previous
inline constexpr uint32_t kAceeSpare = 0xFFFFFFFFu;
inline constexpr uint8_t kAceeEscapeBits = 4;       // 1111, then the new column
inline constexpr uint32_t kAceeEscape = 0xF;
inline constexpr uint8_t kAceeMaxFieldBits = 24;    // no field is wider
inline constexpr uint32_t kAceeMaxTileSide = 256;   // columns and rows are kept in 8 bits

// The compressor instance of a manager that compresses with the edge codec.
struct ACEE_CmpInst {
  TIMM_Inst* aeci_Alloc;                    // the manager's; the instance lives in it
  TIOS_Inst* aeci_Os;                       // engines allocate from its thread slot 0
  const ACHD_CodecSettings* aeci_Settings;  // the manager's
  uint32_t aeci_MaxRegions;                 // largest region count of any image tile so far
  void* aeci_Spare;                         // always null
};

// The decompressor instance: the allocator alone.
struct ACEE_DcmpInst {
  TIMM_Inst* aedi_Alloc;
};

// Bits gathered for one 32-bit write: value from bit 0 upward, count 0..31 between fields.
struct ACEE_BitAcc {
  uint32_t aba_Value;
  uint8_t aba_Count;
};

// The decoder's cache of bits read from channel 0, least significant first.
struct ACEE_BitCache {
  ASBD_PartitionWriter* abc_Reader;  // a read handle
  uint32_t abc_Bits;
  uint8_t abc_Count;
};

// A node of the active list: node 0 heads a circular doubly linked list of the shapes
// in column order; free nodes chain through their next index.
struct ACEE_ListNode {
  void* aln_Shape;
  uint16_t aln_Next;
  uint16_t aln_Prev;    // kAceeNoNode once removed
  uint32_t aln_Spare;   // all ones
};

struct ACEE_ActiveList {
  ACEE_ListNode* aal_Nodes;  // 2W + 1 nodes, owned by the engine that built the list
  uint16_t aal_FreeHead;     // kAceeNoNode when every node is in use
  uint16_t aal_NodeCount;    // 2W + 1
  uint8_t aal_Described;     // built with descriptors: a node without one is never handed out
};

// ---- instances ----

// The compressor instance from alloc's allocator. Null with "ARR_ErrNum" 1 raised when
// memory is lacking.
ACEE_CmpInst* ACEE_cmp_inst_create(TIMM_Inst* alloc, TIOS_Inst* os, const ACHD_CodecSettings* settings,
                                   GER_Inst* err);
// Frees the instance through its own allocator; null is ignored.
void ACEE_cmp_inst_delete(ACEE_CmpInst* inst);
// The decompressor instance; null with "ARR_ErrNum" 1 raised when memory is lacking.
ACEE_DcmpInst* ACEE_dcmp_inst_create(TIMM_Inst* alloc, GER_Inst* err);
void ACEE_dcmp_inst_delete(ACEE_DcmpInst* inst);

// ---- writing ----

// Appends the low n (0..24) bits of value; a full accumulator goes to the writer as one
// 32-bit write. False when the writer cannot take it (the bits stay in the accumulator).
bool acee_acc_put(ACEE_BitAcc* acc, ASBD_PartitionWriter* writer, uint32_t value, uint8_t n);
// Writes the bits still held as one write of their width and clears the accumulator.
bool acee_acc_flush(ACEE_BitAcc* acc, ASBD_PartitionWriter* writer);
// Flushes, then pads channel 0 with zero bits to a byte boundary.
bool acee_flush_align(ACEE_BitAcc* acc, ASBD_PartitionWriter* writer);
// The step code of one row transition to new_column (the escape carries it in the job's
// column bits).
bool acee_put_x_step(ACEE_BitAcc* acc, ASBD_PartitionWriter* writer, const ACHD_ImgJob* job, int16_t step,
                     uint16_t new_column);
// A run count in the job's row bits.
bool acee_put_run(ACEE_BitAcc* acc, ASBD_PartitionWriter* writer, const ACHD_ImgJob* job, uint32_t count);

// ---- widths ----

// max(1, ceil(log2 count)): 1 bit for 0..2, 2 for 3..4, 3 for 5..8, ...
uint8_t acee_index_bits(uint32_t count);
// Width of a count field: the column bits when full_width is set (HAD fillmaps, the
// streamed hardware forms) or the count is not below the tile width, else the rule above.
uint8_t acee_count_bits(uint8_t column_bits, uint16_t tile_width, bool full_width, uint32_t count);

// ---- reading ----

void acee_cache_init(ACEE_BitCache* cache, ASBD_PartitionWriter* reader);
// Reads n (0..32) bits. False when the channel cannot be read (nothing is taken then).
bool acee_cache_read(ACEE_BitCache* cache, uint8_t n, uint32_t* out);
// Reads one step code from the previous column. The new column must lie in the tile
// (below tile_width); damaged data that leaves it fails. With 8 column bits the sum is
// kept in 0..255 first.
bool acee_get_x_step(ACEE_BitCache* cache, uint8_t column_bits, uint16_t tile_width, uint16_t previous,
                     uint16_t* new_column);

// ---- active list ----

// Builds the list for a tile of `width` columns over 2W + 1 nodes: node 0 the empty
// head, nodes 1..2W free in order. With descriptors, free node i is given the
// descriptor i - 1 of the array (desc_size bytes apart) while i - 1 < desc_count.
void acee_edge_list_init(ACEE_ActiveList* list, ACEE_ListNode* nodes, uint16_t width, bool give_descriptors,
                         void* descriptors, uint32_t desc_size, uint32_t desc_count);
// Takes the first free node and links it in before node `before` (0: at the end); the
// shape is stored unless the list was built with descriptors (the node's own is kept
// then). kAceeNoNode when no free node (with its descriptor) is left.
uint16_t acee_list_insert_before(ACEE_ActiveList* list, void* shape, uint16_t before);
// Unlinks a node and puts it back at the front of the free list.
void acee_list_remove(ACEE_ActiveList* list, uint16_t node);
