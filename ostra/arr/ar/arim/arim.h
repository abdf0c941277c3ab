// ARIM: the image decompression manager of one canvas. For the bitmap fills a canvas
// uses it records which strips each image covers (extents), keeps per-strip task
// lists that say when image tiles are decompressed and released, works out how many
// decompression blocks the renderer needs, and writes the plan into the fills.
#pragma once

#include <cstdint>

struct TIMM_Inst;
struct GER_Inst;
struct AR_Store;
struct ACDI_Inst;
struct ARFS_Inst;
struct ARCM_Inst;
struct ARR_Receptor;
struct ARR_Canvas;
struct ARR_MemEstimator;

inline constexpr uint32_t kArimNone = 0xFFFFFFFFu;
inline constexpr uint32_t kArimClasses = 7;
inline constexpr uint32_t kArimNoClass = 7;
inline constexpr uint32_t kArimTasksInitial = 32;
inline constexpr int32_t kArimNoIndex = -1;
inline constexpr int32_t kArimEndMarker = -2;
inline constexpr int32_t kArimWholeImage = -3;

// Task kinds.
enum : uint32_t {
  ARIM_TASK_TILE = 0,
  ARIM_TASK_TILE_ROW = 1,
  ARIM_TASK_TILE_COLUMN = 2,
  ARIM_TASK_PATTERN_BAND = 3,
};

struct ARIM_DecoTask {
  uint32_t adt_Fill;
  uint32_t adt_Kind;
  int32_t adt_Start;   // index to decompress at this strip, -1 none, -2 the image's end marker
  int32_t adt_End;     // index whose memory may go after this strip, -1 none, -3 the whole image
};
static_assert(sizeof(ARIM_DecoTask) == 16);

struct ARIM_StripTasks {
  ARIM_DecoTask* ast_Tasks;  // allocated with the first task
  uint32_t ast_Capacity;
  uint32_t ast_Count;
  uint32_t ast_Marks;        // scheduled images beginning or ending here
  int32_t ast_Wait;          // latest strip these tasks wait for, -1 none
};

struct ARIM_TaskList {
  ARIM_StripTasks* atl_Strips;
  uint32_t atl_Tasks;          // tasks whose start is not -2
  uint32_t atl_RowsWithArrays;
  uint32_t atl_Rows;
};

struct ARIM_Extent {
  uint32_t aex_Fill;
  int32_t aex_Offset;          // place in the strip buffer, -1 (0xFFFFFFFF) unplaced
  uint32_t aex_First;
  uint32_t aex_Last;
  uint64_t aex_Size;           // strip-buffer bytes, 0 none
  int32_t aex_Slot;
  uint32_t aex_Wait;
};

// The three lists.
enum : uint32_t { ARIM_LIST_STRIPS = 0, ARIM_LIST_TILES = 1, ARIM_LIST_PATTERNS = 2 };

struct ARIM_Inst {
  uint32_t ari_Mode;             // ORed into the marks of each processed fill's band
  TIMM_Inst* ari_Alloc;
  TIMM_Inst* ari_ThreadAlloc;    // slot 0 of the receptor's thread services
  AR_Store* ari_ArStore;
  ACDI_Inst* ari_Images;
  ARFS_Inst* ari_Fills;
  ARR_Receptor* ari_Receptor;
  void* ari_Word;
  uint32_t ari_TileRows;
  uint32_t ari_FirstTileRow;     // absolute strip number of the canvas's first strip
  uint64_t ari_BlockSize;
  uint8_t ari_Zero;
  uint8_t ari_Flag;
  uint8_t ari_Finalised;
  uint8_t ari_Band;
  ARIM_TaskList ari_Lists[3];
  uint64_t ari_Peaks[4];         // [1] bottom, [3] top strip-buffer peak
  uint32_t ari_SlotCounts[kArimClasses];
  uint32_t ari_BlockCount;
  uint32_t ari_StripBuffers;     // 0, 1 or 2
  uint8_t ari_SingleImage;
  void* ari_BlockHead;
  void* ari_BlockMemory;
  uint16_t ari_TileHeight;
  uint16_t ari_TileHeightPower;
  uint16_t ari_LineHeight;
  uint8_t ari_ShortOfBlocks;
  uint32_t ari_ExtentCount;
  uint32_t ari_ExtentRoom;
  uint64_t ari_CscSize;
  void* ari_CscBuffer;
  uint32_t ari_CanvasWidth;
  const void* ari_Geometry;
  uint8_t ari_TileDecode;
  uint8_t ari_Retry;
  uint8_t ari_TileLayout;        // list B holds one entry per fillmap tile (tile columns x tile rows)
  uint32_t ari_TileColumns;
  void* ari_Workers;             // chain of 128-byte records, first word next
  ARIM_Extent* ari_Extents;      // ari_ExtentRoom records after the instance
};

// Bytes of one tile slot of each class: 4096 * {1, 2, 3, 4, 5, 8, 16} + 48.
inline constexpr uint64_t kArimSlotBytes[kArimClasses] = {4144, 8240, 12336, 16432, 20528, 32816, 65584};

// Null (nothing raised) when memory runs out.
ARIM_Inst* ARIM_new(TIMM_Inst* alloc, ARFS_Inst* fills, ACDI_Inst* images, ARR_Receptor* receptor,
                    uint32_t mode, uint8_t band, uint32_t tile_rows, uint32_t first_tile_row,
                    uint32_t canvas_width, const void* geometry, uint8_t flag);
// With clear_marks, takes the instance's marks off its fills first.
void ARIM_delete(ARIM_Inst* inst, uint8_t clear_marks);
void arim_face_attach(ARCM_Inst* arcm, ARIM_Inst* inst);
// Registers one bitmap fill of the canvas over strips first..last. False only when
// the extents have no room left.
bool ARIM_process_extents(ARIM_Inst* inst, ARFS_Inst* fills, uint32_t fill_id, uint32_t first, uint32_t last);
uint32_t arim_buffer_class(uint8_t bits_per_pixel);
bool arim_task_list_init(ARIM_Inst* inst, ARIM_TaskList* list, int32_t rows);
void arim_task_list_free(TIMM_Inst* alloc, ARIM_TaskList* list, uint32_t rows);
// Appends a task at absolute strip s; false when memory runs out or s is not the canvas's.
bool arim_task_add(ARIM_Inst* inst, ARIM_TaskList* list, uint32_t strip, const ARIM_DecoTask& task);
// Slot counts from list B, strip buffers from the peaks, and the blocks for the slots.
// False when a needed slot cannot fit a block at all.
bool arim_buffer_plan(ARIM_Inst* inst);
// Blocks of block_size bytes that hold the slots (packing from the largest class).
// False when a needed class does not fit a block.
bool arim_blocks_for_slots(const uint32_t counts[kArimClasses], uint64_t block_size, uint32_t* blocks);
uint32_t arim_buffer_count(const ARIM_Inst* inst);
bool ARIM_buffers_confirm(ARIM_Inst* inst, uint32_t granted);
// Whole-image decoding of one image over strips first..last, or of every image of list A.
bool arim_demote_bitmap(ARIM_Inst* inst, uint32_t fill_id, uint32_t first, uint32_t last);
bool arim_demote_all(ARIM_Inst* inst);
bool ARIM_csc_buffer_allocate(ARIM_Inst* inst, GER_Inst* err);
// Writes the plan into the fills; false when an image is missing.
bool arim_fill_finalise(ARIM_Inst* inst);
// The same plan written into every bitmap fill of the fill store that this instance
// processed; an absent image raises "Failed processing an image.".
bool ARIM_bind_buffers(ARIM_Inst* inst, GER_Inst* err);
// Tile-decode layout only: list B made again, empty, with the tile rows.
bool arim_tile_list_reset(ARIM_Inst* inst);
uint64_t arim_list_size_estimate(const ARIM_TaskList* list, uint32_t rows, ARR_MemEstimator* est);
uint64_t arim_size_estimate(const ARIM_Inst* inst, uint8_t extra_extent, uint32_t tile_rows, uint32_t threads,
                            ARR_MemEstimator* est);

// The band rectangle the schedule's tile marking widens by a quarter of the aligned height.
struct ARIM_BandRect {
  uint32_t abr_X, abr_Y, abr_Width, abr_Height;
  uint32_t abr_AlignedHeight;
};

// Sizes and places every registered image, writes the strip and tile tasks and
// plans the blocks. Raises and answers false on failure.
bool ARIM_generate_bitmap_decompression_schedule(GER_Inst* err, ARIM_Inst* inst, uint64_t block_size,
                                                 uint32_t pointer_size);
// Tile tasks of an image in the general (transformed) case, or the two whole-image
// tasks when forced or beyond 65535 tiles.
bool arim_create_deco_tasks(ARIM_Inst* inst, uint32_t fill_id, uint32_t across, uint32_t down, uint32_t rows,
                            bool margin, uint32_t s0, uint32_t s1, bool forced, const float* transform);
// Marks in the image store the tiles the band's tasks need, and the raw images the
// band rectangle meets, then prepares the marked tiles; *result says whether that held.
bool ARIM_schedule_finish(ARIM_Inst* inst, ACDI_Inst* images, const ARIM_BandRect* rect, uint8_t band,
                          uint8_t* result, GER_Inst* err);

// The last step before a canvas goes to the serialiser: finalises its schedule.
bool AR_finalise_serialised_bitmap_schedule(ARR_Canvas* canvas, GER_Inst* err);
