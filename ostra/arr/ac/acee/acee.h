// ACEE: the edge codec, the engine's own lossless coder of fillmap tiles and image
// tiles. A tile is a set of shapes running down it row by row; each shape has a start
// column and, for every further row, a step code that moves its boundary. This header
// holds what every coder and decoder of the codec shares: the two instances, the bit
// accumulator, the step and run codes, the count widths, the active list and the
// decoder's bit cache. Fields go out least significant bit first, on channel 0 of the
// job's partition, 32 bits at a time.
#pragma once

#include <cstdint>

#include "ostra/arr/ac/achd/achd-engine.h"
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
  ASBD_StreamPos abc_RefillPos;      // where the reader stood before the last refill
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
// Moves the reader to the exact bit after what the cache handed out and empties it.
bool acee_cache_drop(ACEE_BitCache* cache);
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
// Takes the first free node off the free list without linking it; kAceeNoNode when none.
uint16_t acee_list_take(ACEE_ActiveList* list);
// Links a taken node in before node `before` (0: at the end).
void acee_list_link_before(ACEE_ActiveList* list, uint16_t node, uint16_t before);
// Unlinks a node and puts it back at the front of the free list.
void acee_list_remove(ACEE_ActiveList* list, uint16_t node);

// ---- image engine (compression) ----

struct ACHD_Run;
struct ACEE_CmpEngine;

inline constexpr uint32_t kAceeRowListCapacity = 1024;  // regions of one row's list
inline constexpr uint32_t kAceeMaxRows = 128;           // per-row counts
inline constexpr uint32_t kAceeNoRegion = 0xFFFFFFFFu;
inline constexpr uint32_t kAceeWindowHeads = 64;        // heads outstanding in the hardware stream
inline constexpr uint32_t kAceeWindowRows = 64;

enum : uint32_t { ACEE_REGION_ACTIVE = 1, ACEE_REGION_RETIRED = 2 };

// Method field of an image tile (written by the cluster before the engine's data).
enum : uint32_t { ACEE_METHOD_ONE_SIDED = 0, ACEE_METHOD_TWO_SIDED = 1, ACEE_METHOD_NONE = 2 };

// A region of identical colour running down the tile. The record is followed in its
// pool element by max(4, bytes per pixel) colour bytes and the left and right
// boundary columns of every row.
struct ACEE_Region {
  ACEE_CmpEngine* arg_Engine;
  uint8_t* arg_Left;        // indexed by row
  uint8_t* arg_Right;       // indexed by row, inclusive
  uint8_t arg_FirstRow;
  uint8_t arg_LastRow;
  uint8_t arg_LeftRunEnd;   // streamed encoding: last row of the current run on the border
  uint8_t arg_RightRunEnd;
  uint32_t arg_State;       // ACEE_REGION_*
  uint8_t arg_RowStart;     // opened by the tile's first run
  uint8_t arg_CostTracked;  // 0 for the background regions of compression mode 3
  uint32_t arg_Next;
  uint32_t arg_Prev;
  uint32_t arg_Id;
  uint16_t arg_LeftBits;    // share of the size estimate
  uint16_t arg_RightBits;
  uint16_t arg_HighRows;    // rows whose run was high-contrast
  uint16_t arg_VeryLowRows;
  uint32_t arg_Width;       // longest run
  uint32_t arg_Index;       // position in the region list while encoding
};

inline uint8_t* acee_region_colour(ACEE_Region* r) { return reinterpret_cast<uint8_t*>(r + 1); }

// Hands a dropped region to the cluster, which codes its pixels with another engine.
using ACEE_ShortRegionFn = bool (*)(void* context, ACEE_Region* region);

struct ACEE_CmpEngine {
  ACHD_Engine aee_Ops;
  ACEE_ShortRegionFn aee_ShortRegion;
  void* aee_Cluster;
  ACEE_CmpInst* aee_Inst;
  const ACHD_CodecSettings* aee_Settings;  // the cluster's copy
  ASBD_PartitionWriter* aee_Writer;
  ACHD_ImgJob* aee_Job;
  TIMM_Inst* aee_Alloc;
  uint16_t aee_BytesPerPixel;
  uint16_t aee_EdgeMetric;                 // at least 1
  uint32_t aee_Budget;                     // short regions held back before they all go
  uint32_t aee_BudgetCapacity;             // entries of aee_Short
  uint16_t aee_Width;                      // tile width W
  uint16_t aee_Height;
  uint8_t aee_X;
  uint8_t aee_R;
  uint16_t aee_Row;
  uint8_t aee_PrevRow;
  ACEE_Region** aee_PrevList;
  ACEE_Region** aee_CurList;
  uint32_t aee_PrevLen;
  uint32_t aee_CurLen;
  uint16_t aee_Cursor;
  uint16_t aee_RunStart;
  uint16_t aee_RunEnd;                     // exclusive
  uint8_t aee_RowStartFlag;
  uint32_t aee_First;
  uint32_t aee_Last;
  uint32_t aee_Count;
  uint32_t aee_MaxCount;
  uint8_t aee_TwoSided;
  uint32_t* aee_Short;
  uint32_t aee_ShortCount;
  uint32_t aee_LeftBits;
  uint32_t aee_RightBits;
  uint32_t aee_KeptLeft;
  uint32_t aee_KeptRight;
  uint32_t aee_Small;
  uint16_t aee_HeadCost;
  uint8_t aee_EscapeCost;
  uint16_t aee_SingleSize;
  uint16_t aee_Runs;
  uint32_t aee_RetiredRows;
  uint32_t aee_ContrastSum;
  float aee_PixelsPerRun;                  // computed and stored by the cluster
  float aee_RowsPerRegion;
  float aee_ContrastPerRun;
  uint32_t aee_RowCounts[kAceeMaxRows];
  uint8_t aee_HwStream;                    // hardware-decoder window (streamed jobs)
  uint8_t aee_Ended;                       // the tile's end has been counted
  ACEE_BitAcc aee_Acc;
  ACEE_ActiveList aee_List;
  ACEE_ListNode* aee_Nodes;                // 2W + 1, after the record
  uint16_t aee_Window[kAceeWindowRows];
  uint32_t aee_NextHead;                   // first region whose head is not written
  uint32_t aee_HeadsWritten;
  ASGS_IdxInst aee_Pool;
  ACEE_Region* aee_ListA[kAceeRowListCapacity];
  ACEE_Region* aee_ListB[kAceeRowListCapacity];
};

// An image engine for one job from the calling thread's allocator. Null with the error
// raised on failure.
ACEE_CmpEngine* ACEE_cmp_img_engine_create(ACEE_CmpInst* inst, ASBD_PartitionWriter* writer, ACHD_ImgJob* job,
                                           const ACHD_CodecSettings* settings, void* cluster,
                                           ACEE_ShortRegionFn short_region, uint8_t hw_stream, GER_Inst* err);
void acee_img_row_begin(ACEE_CmpEngine* e);
bool acee_img_skip_run(ACEE_CmpEngine* e, const ACHD_SourceDesc* src);
bool acee_img_row_end(ACEE_CmpEngine* e);
bool acee_img_tile_end(ACEE_CmpEngine* e);
uint32_t acee_engine_count(const ACEE_CmpEngine* e);
// The region of an id, or null.
ACEE_Region* acee_region_get(ACEE_CmpEngine* e, uint32_t id);
// Writes the tile (after the cluster's marker and method field); false at a failed
// write or a tile the hardware window cannot carry.
bool acee_img_encode(ACEE_CmpEngine* e);
// Whether the hardware window can carry the tracked tile: every region's head written
// before the row on which the region starts. True when the window does not apply.
bool acee_img_window_fits(ACEE_CmpEngine* e);
// The most regions spanning any one row of the tile (first row <= row <= last row).
uint32_t acee_img_max_spanning(ACEE_CmpEngine* e);

// ---- image decoder ----

struct ACEE_DcmpRegion {
  uint8_t* adr_Left;       // indexed by row
  uint8_t* adr_Right;
  uint8_t adr_FirstRow;
  uint8_t adr_LastRow;
  uint8_t adr_LeftRunEnd;
  uint8_t adr_RightRunEnd;
  uint8_t* adr_Colour;
};

// A segment of region heads in the stream: where it starts and how many it holds.
struct ACEE_HeadSegment {
  ASBD_StreamPos ahs_Pos;
  uint32_t ahs_Count;
};

struct ACEE_DcmpEngine {
  ACHD_DcmpEngine aede_Ops;
  ACEE_DcmpInst* aede_Inst;
  ACHD_CodecSettings* aede_Settings;  // the cluster's copy
  ASBD_PartitionWriter* aede_Reader;
  const ACHD_ImgJob* aede_Job;
  TIMM_Inst* aede_Alloc;
  uint16_t aede_Width;
  uint16_t aede_Height;
  uint8_t aede_X;
  uint8_t aede_R;
  uint16_t aede_BytesPerPixel;
  uint16_t aede_BitsPerPixel;
  uint32_t aede_CmpMode;
  uint8_t aede_Streamed;
  uint8_t aede_Windowed;
  uint8_t aede_TwoSided;
  uint32_t aede_N;
  uint32_t aede_Row0;
  uint32_t aede_Introduced;
  uint16_t aede_NextStartRow;
  uint32_t aede_DescCount;
  ACEE_DcmpRegion* aede_Desc;         // ordinary form: one per region; streamed: one per free node
  ACEE_BitCache aede_Cache;
  ACEE_ActiveList aede_List;
  ACEE_ListNode* aede_Nodes;
  uint16_t aede_Ahead;                // streamed: the node holding the next region's head, taken off the free list
  uint8_t aede_AheadReady;            // its head has been read
  ASBD_StreamPos aede_NextHeadPos;
  uint32_t aede_SegmentLeft;          // heads left at the next-head position
  uint32_t aede_HeadsRead;
  uint32_t aede_Located;              // heads whose place in the stream is known
  uint32_t aede_HeadBits;             // size of a head beyond the row-0 ones
  ACEE_HeadSegment aede_Segments[kAceeWindowRows];
  uint32_t aede_SegmentCount;
  uint32_t aede_SegmentNext;
  uint16_t aede_EndCounts[kAceeMaxTileSide];  // heads read per last row
};

// A decoder from the calling thread's allocator (slot 0 of the reader's store). Without
// a job: tile 64 x 64 and the manager's sizes. Null when memory is lacking.
ACEE_DcmpEngine* ACEE_dcmp_img_engine_create(ACEE_DcmpInst* inst, ASBD_PartitionWriter* reader,
                                             const ACHD_ImgJob* job, ACHD_CodecSettings* settings,
                                             uint16_t max_bytes_per_pixel, uint32_t max_regions, uint8_t windowed);
void acee_dcmp_set_two_sided(ACEE_DcmpEngine* e, uint8_t two_sided);
// Paints a run of pixels of one colour into a row: byte pixels at their pixel size and
// sample offset, sub-byte pixels packed most significant bit first.
void acee_fill_span(uint8_t* row, uint32_t x0, uint32_t x1, const uint8_t* colour, uint16_t bytes_per_pixel,
                    uint16_t bits_per_pixel, uint32_t pixel_size, uint32_t colour_offset);

// ---- fillmap engine ----

// A fillmap edge as the fillmap store hands it over. Step bytes: one signed column change
// per transition, except that where the column is 0 and the byte before was not a run
// count, the byte is a run count of transitions staying on column 0 (255: all left).
struct ACEE_FmpEdge {
  uint32_t afe_FillId;
  uint16_t afe_StartColumn;  // the streamed form keeps the current column here
  uint16_t afe_Transitions;
  uint16_t afe_EndRow;       // written by the streamed form
  int16_t afe_RunEnd;        // written by the streamed form
  uint32_t afe_StartRow;
  const int8_t* afe_Steps;   // the streamed form advances it
};

struct ACEE_FmpTile {
  uint32_t aft_FirstWord;    // the fill id of the one-edge form
  uint32_t aft_EdgeCount;
  ACEE_FmpEdge* aft_Edges;   // by start row, then start column
};

// The MDCS flag query of the fillmap forms: true when the MDCS of an id is flagged.
using ACEE_MdcsFlagFn = bool (*)(void* mdcs_store, uint32_t mdcs_id);

inline constexpr uint32_t kAceeIdClasses = 4;
inline constexpr uint8_t kAceeIdClassBits = 2;
inline constexpr uint8_t kAceeByteCountBits = 16;  // byte form: edge count
inline constexpr uint8_t kAceeByteIdBits = 24;     // byte form: fill id

struct ACEE_FmpEngine {
  ACHD_Engine afe_Ops;
  void* afe_Cluster;
  uint8_t* afe_MdcsFlag;                    // the cluster's flag byte, set by add input
  ACEE_CmpInst* afe_Inst;
  const ACHD_CodecSettings* afe_Settings;   // the cluster's copy
  ASBD_PartitionWriter* afe_Writer;
  ACHD_ImgJob* afe_Job;
  TIMM_Inst* afe_Alloc;
  ACHD_SourceDesc afe_Input;
  uint8_t afe_IdLengths[kAceeIdClasses];
  uint32_t afe_IdThresholds[kAceeIdClasses];
  ACEE_BitAcc afe_Acc;
  ACEE_ActiveList afe_List;
  ACEE_ListNode* afe_Nodes;                 // 2W + 1 for streamed jobs, else null
  uint32_t afe_Cursor;
  uint32_t afe_Count;
  uint32_t afe_MaxCount;
  uint16_t afe_EdgeMetric;                  // copied, never consulted
  uint32_t afe_ShortEdges;
  uint8_t afe_BytesPerPixel;                // 3
  uint8_t afe_HwStream;
  uint8_t afe_Partial;                      // the one-edge form
  uint8_t afe_PoolMade;
  ASGS_IdxInst afe_Pool;                    // the merging flag's pool; the fillmap path takes nothing from it
  void* afe_MdcsStore;
  ACEE_MdcsFlagFn afe_MdcsQuery;            // null: no MDCS is flagged
};

// A fillmap engine for one job from the calling thread's allocator. Null with the error
// raised on failure.
ACEE_FmpEngine* ACEE_cmp_fmp_engine_create(ACEE_CmpInst* inst, ASBD_PartitionWriter* writer,
                                           const ACHD_CodecSettings* settings, ACHD_ImgJob* job, void* cluster,
                                           uint8_t* mdcs_flag, uint8_t region_pool, uint8_t hw_stream, GER_Inst* err);
// Switches the engine to the one-edge form (flattened backgrounds) for the rest of its life.
void ACEE_cmp_fmp_engine_set_partial_update(ACEE_FmpEngine* e, uint8_t enable);
// The MDCS store and query the full forms ask for every edge's fill id.
void ACEE_cmp_fmp_engine_set_mdcs(ACEE_FmpEngine* e, void* mdcs_store, ACEE_MdcsFlagFn query);
// The id class of a tile's largest id (0..3) and whether every id fits its length.
bool acee_fmp_id_class(const ACEE_FmpEngine* e, const ACEE_FmpTile* tile, uint8_t* id_class);
