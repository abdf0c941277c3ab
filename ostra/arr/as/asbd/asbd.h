// ASBD: the job data store. Every compressed image or fillmap is a job of up to 15
// channels; each channel is a bit stream over a chain of fixed-size blocks, and for
// every tile and channel the job records where the tile's data starts (a packed tile
// address) and how many bytes it has. The codecs write a job through a partition
// writer and read it through a read handle; bits are packed least significant first.
//
// This header holds the records the codecs share with the store: ASBD_Job,
// ASBD_PartitionWriter with its channel state, ASBD_StreamPos.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ostra/arr/as/asgs/asgs.h"

struct TIMM_Inst;
struct TIOS_Inst;
struct TIOS_Mutex;
struct GER_Inst;
struct GIO_Stream;
struct ARR_MemEstimator;

inline constexpr uint32_t kAsbdMaxChannels = 15;
inline constexpr uint32_t kAsbdNoBlock = 0xFFFFFFFFu;     // no block; end of a chain
inline constexpr uint32_t kAsbdChainEndAlt = 0xFFFFFFFEu; // also ends a chain when read as a link
inline constexpr uint32_t kAsbdLinkBytes = 4;             // the u32 link closing each data block
inline constexpr uint32_t kAsbdNarrowIdLimit = 0x20000;   // 32-bit addresses hold 17-bit block ids
inline constexpr uint32_t kAsbdNarrowIdMask = kAsbdNarrowIdLimit - 1;
inline constexpr uint32_t kAsbdNarrowOffsetShift = 17;
inline constexpr uint32_t kAsbdNarrowMark = 0x80000000u;  // tile mark of a 32-bit address
inline constexpr uint64_t kAsbdWideOffsetMask = 0x0FFFFFFFu;
inline constexpr uint32_t kAsbdWideMarkShift = 28;        // marks 0..3 of a 64-bit address
inline constexpr uint32_t kAsbdWideMarks = 4;
inline constexpr uint64_t kAsbdWideMarkMask = 0xF0000000u;

// A packed tile address: 32-bit (offset << 17 | block id, mark in bit 31) or 64-bit
// (block id << 32 | offset, marks in bits 28..31). 0 without marks: no data.
using ASBD_TileAddress = uint64_t;

// A saved channel position.
struct ASBD_StreamPos {
  uint32_t asp_Block;   // kAsbdNoBlock while the channel has no block
  uint32_t asp_Offset;  // byte offset in the block's payload
  uint32_t asp_Bit;     // next bit of the byte, from the least significant
};

struct ASBD_Inst;
struct ASBD_Job;
struct ASBD_PartitionWriter;

// The bit-stream state of one channel of a writer or read handle.
struct ASBD_ChannelState {
  uint32_t acs_TileBits;      // bits written or read since the tile began
  uint32_t acs_Offset;        // byte offset in the current block's payload
  uint32_t acs_Block;         // current block id, kAsbdNoBlock for none
  uint8_t acs_Bit;            // next free (writing) or unread (reading) bit, 0..7
  uint8_t* acs_Memory;        // the current block's memory
  ASBD_StreamPos acs_TileStart;
  uint8_t acs_OpenForRead;    // set per tile by asbd_partition_tile_read_begin
  ASBD_PartitionWriter* acs_Handle;  // the writer or read handle holding this state
};

// The store. Blocks of all its jobs come from one index pool whose 8-byte elements
// hold each block's memory; id 0 is taken at creation and never holds data.
struct ASBD_Inst {
  TIMM_Inst* asi_Alloc;       // the record and every block
  TIOS_Mutex* asi_Mutex;      // guards the block pool and the virtual ids; null without TIOS
  uint8_t asi_MaxChannels;    // most channels any writer has had (sizes job-less read handles)
  ASGS_IdxInst asi_Blocks;
  uint32_t asi_NextVirtualId; // starts at 1; virtual blocks and virtual partitions
  void* asi_HostTable;        // the owner's host-table field, kept for the owner and codecs
  TIOS_Inst* asi_Tios;        // mutex and thread slot 0 (allocator of writers and handles)
  void* asi_DataEmitHook;     // set and called by the store's owner; the store never calls it
};

struct ASBD_VirtualJob;

// The partition record of one job, embedded in its owner's record. A zero-filled
// record is a job that was never opened.
struct ASBD_Job {
  uint8_t asj_Present[kAsbdMaxChannels];    // channels of the last writer opened
  uint8_t asj_HoldsData[kAsbdMaxChannels];  // set by every write to the channel
  uint8_t asj_Closed;         // a writer was closed (the complete flag)
  uint8_t asj_Wide;           // 64-bit tile addresses
  uint8_t asj_Empty;          // 1 from writer creation until a writer closes with data
  uint8_t asj_ChannelCount;
  uint8_t asj_LiveChannels;   // channels not yet released
  uint8_t asj_AddressBits;    // 17 + log2 block size
  uint8_t asj_InOrder;        // tiles arrive in order (kept for the codecs)
  uint32_t asj_BlockSize;     // B
  uint32_t asj_TileCount;     // set by the owner before a writer opens
  uint32_t asj_TableBlock[kAsbdMaxChannels];  // block of the channel's tile tables
  uint32_t asj_FirstBlock[kAsbdMaxChannels];  // head of the channel's chain
  uint64_t asj_TableBytes[kAsbdMaxChannels];      // address table bytes
  uint64_t asj_SizeTableBytes[kAsbdMaxChannels];  // size table bytes (the "reserved" count)
  uint64_t asj_DataBytes[kAsbdMaxChannels];       // sum of the tile sizes written
  uint64_t asj_BlockBytes[kAsbdMaxChannels];      // B for every data block taken
  uint32_t asj_BlockPayload;  // B - 4
  void* asj_AddressTable[kAsbdMaxChannels];       // tile count entries of 4 or 8 bytes
  uint32_t* asj_SizeTable[kAsbdMaxChannels];      // tile count byte sizes
  uint32_t asj_VirtualListCount;                  // owned by the store's owners
  ASBD_VirtualJob** asj_VirtualLists;
};

// A partition writer; a read handle has the same layout.
struct ASBD_PartitionWriter {
  ASBD_Inst* apw_Store;
  TIMM_Inst* apw_Alloc;        // the store's allocator (writer) or the caller's (read handle)
  uint32_t apw_Tile;           // current tile
  ASBD_Job* apw_Job;
  uint32_t apw_TableBlock[kAsbdMaxChannels];
  uint32_t apw_FirstBlock[kAsbdMaxChannels];  // head of the chain this writer builds
  uint64_t apw_TableBytes[kAsbdMaxChannels];
  uint64_t apw_SizeTableBytes[kAsbdMaxChannels];
  uint64_t apw_DataBytes[kAsbdMaxChannels];
  uint64_t apw_BlockBytes[kAsbdMaxChannels];
  uint8_t apw_ChannelRoom;     // states that follow the record
  TIMM_Inst* apw_RecordAlloc;  // the allocator the record came from (thread slot 0)
  ASBD_ChannelState* apw_Channels;  // apw_ChannelRoom states, in the same allocation
};

// The compression handle of the codecs: three words owned by the caller.
struct ACHD_CmpHandle {
  void* ach_Job;                   // the codec's job record
  ASBD_PartitionWriter* ach_Writer;
  void* ach_Cluster;               // a compression cluster, or null
};

// Every compression cluster begins with the manager, a u32 tile id and seven
// operations; the word at kAsbdClusterAbandonSlot is its abandon-tile operation,
// which may be null. It takes the cluster; its result is not looked at.
using ASBD_ClusterAbandonFn = bool (*)(void* cluster);
inline constexpr size_t kAsbdClusterAbandonSlot = 7;

// The rows of a region to fill: rows first..last, columns left[row]..right[row].
struct ASBD_RowSpans {
  uint8_t ars_FirstRow;
  uint8_t ars_LastRow;
  const uint8_t* ars_Left;   // indexed by row
  const uint8_t* ars_Right;  // inclusive
};

// ---- store ----

// A store on `alloc`; with `tios` it has a mutex and can open writers and read handles.
// Null on failure, with ARR_ErrNum 1 (memory) or 3 (lock) raised into err.
ASBD_Inst* ASBD_create(TIMM_Inst* alloc, TIOS_Inst* tios, void* host_table, GER_Inst* err);
// Destroys the mutex, returns every block and frees the record. True.
bool ASBD_delete(ASBD_Inst* store);
// Adds the record and the block pool to the estimator; answers the estimate.
uint64_t ASBD_mem_size(ASBD_Inst* store, ARR_MemEstimator* est);
// Releases a block id and its memory under the store mutex; ids 0 and none are ignored.
void asbd_block_free(ASBD_Inst* store, uint32_t id);

// ---- writers ----

// The block size for an expected job size: 4096, 8192 or 16384 bytes.
uint32_t asbd_block_size_for(uint64_t expected_bytes);
// Opens `job` for writing with a first block and tile tables on each channel (the
// job's tile count must be set). Null on failure with nothing left taken, and for a
// job that still holds chains (release it first) or a bad channel count.
ASBD_PartitionWriter* ASBD_partition_writer_create(ASBD_Inst* store, uint64_t expected_bytes,
                                                   uint8_t channels, uint8_t in_order, ASBD_Job* job,
                                                   uint8_t wide);
// Hands the written chains and counts to the job, releases what holds nothing, sets
// the job's closed flag and frees the writer. True.
bool ASBD_partition_writer_close(ASBD_PartitionWriter* writer);
// Starts tile `tile` on every present channel; false for a channel without a block or
// a tile beyond the job's count.
bool asbd_partition_tile_begin(ASBD_PartitionWriter* writer, uint32_t tile);
// Aligns each channel that received bits and records the tile's address and size;
// false when an alignment cannot get a block.
bool asbd_partition_tile_end(ASBD_PartitionWriter* writer);
// Rewinds the current tile: the cluster's abandon-tile operation when it has one,
// then every present channel of the handle's writer back to its tile start.
void achd_partition_tile_abort(ACHD_CmpHandle* handle);
// Moves a writing channel to the next block of its chain (the linked one, or a new
// one). Null, and the channel without a block, when none can be had.
uint8_t* asbd_channel_next_block(ASBD_PartitionWriter* writer, uint8_t channel);
// Drops the channels from the highest live one down to `first`, adding their
// size-table and data bytes to the outputs (each may be null).
void asbd_partition_release(ASBD_Inst* store, ASBD_Job* job, uint8_t first, uint64_t* size_bytes,
                            uint64_t* data_bytes);
// Releases one present channel; false for a channel beyond the count or not present.
bool asbd_partition_release_channel(ASBD_Inst* store, ASBD_Job* job, uint8_t channel,
                                    uint64_t* size_bytes, uint64_t* data_bytes);

// ---- tiles ----

// Copies the source tile's address and size to the destination on every live channel.
// False for a tile beyond the count.
bool ASBD_tile_duplicate(ASBD_Job* job, uint32_t destination, uint32_t source);
// Sets mark `mark` (0..3; any mark is bit 31 of a 32-bit address) of a tile with data
// in channel 0's table.
void ASBD_tile_mark_set(ASBD_Job* job, uint32_t tile, uint8_t mark);
bool ASBD_tile_mark_test(const ASBD_Job* job, uint32_t tile, uint8_t mark);
// Clears every mark of a non-empty job.
void ASBD_tile_marks_clear(ASBD_Job* job);
// The tile's block id and offset in the channel; false without a table or data.
bool asbd_tile_address_get(const ASBD_Job* job, uint8_t channel, uint32_t tile, uint32_t* block,
                           uint32_t* offset);
// The raw entry of a tile, marks included; 0 without a table.
ASBD_TileAddress asbd_tile_address_raw(const ASBD_Job* job, uint8_t channel, uint32_t tile);
uint32_t asbd_tile_size(ASBD_Inst* store, const ASBD_Job* job, uint8_t channel, uint32_t tile);
void asbd_tile_size_set(ASBD_Job* job, uint8_t channel, uint32_t tile, uint32_t size);
uint8_t asbd_job_is_empty(const ASBD_Job* job);
bool asbd_tile_has_data(const ASBD_PartitionWriter* writer, uint32_t tile);
bool asbd_tile_address_present(const ASBD_Job* job, uint8_t channel, uint32_t tile);
bool asbd_channel_has_table(const ASBD_Job* job, uint8_t channel);
// False when some present channel that holds data has no address table.
bool asbd_tables_complete(const ASBD_Job* job);
// Packs and unpacks addresses of a job with block size B.
ASBD_TileAddress asbd_address_pack(bool wide, uint32_t block_size, uint32_t block, uint32_t offset);
void asbd_address_unpack(bool wide, uint32_t block_size, ASBD_TileAddress address, uint32_t* block,
                         uint32_t* offset);

// ---- reading ----

// A read handle with room for the job's channels (the store's largest count without a
// job), from the calling thread's allocator (thread slot 0). Null on failure.
ASBD_PartitionWriter* ASBD_read_job_begin(ASBD_Inst* store, ASBD_Job* job);
bool ASBD_read_job_end(ASBD_PartitionWriter* handle);
// Opens every present channel that has data for the tile; false when none has.
bool asbd_partition_tile_read_begin(ASBD_PartitionWriter* handle, uint32_t tile);
void asbd_partition_tile_read_end(ASBD_PartitionWriter* handle);

// ---- bit streams ----

// Appends the low n (0..32) bits of value. False when no further block can be had; the
// bits written until then stay counted.
bool ASBD_write_bits(ASBD_PartitionWriter* writer, uint8_t channel, uint32_t value, uint8_t n);
bool ASBD_put_bits(ASBD_PartitionWriter* writer, uint8_t channel, uint32_t value, uint8_t n);
// Pads with zero bits to the next byte boundary.
bool ASBD_write_align(ASBD_PartitionWriter* writer, uint8_t channel);
// Stores the low n (1..4) bytes of value, low byte first, at the byte offset (the bit
// position is not looked at).
bool ASBD_write_bits_aligned(ASBD_PartitionWriter* writer, uint8_t channel, uint32_t value,
                             uint8_t n);
// Replaces n bits of channel 0 at its position, keeping the neighbouring bits; never
// adds a block and leaves the tile bit count alone.
bool ASBD_overwrite_bits(ASBD_PartitionWriter* writer, uint32_t value, uint8_t n);
// Brings the channel to a byte boundary (pad 1: a writer pads; pad 0: a reader skips),
// moves on from a full block (a reader follows the link, a writer takes the next
// block) and gives the current byte and the payload bytes left in the block. The
// caller moves the position itself (ASBD_stream_seek) and counts the bits.
bool ASBD_channel_byte_window(ASBD_PartitionWriter* handle, uint8_t channel, uint8_t pad,
                              uint8_t** pointer, uint32_t* count);
// Reads n (0..32) bits, unchecked; 0 bits past the end of the chain.
uint32_t ASBD_read_bits(ASBD_PartitionWriter* handle, uint8_t channel, uint8_t n);
uint32_t ASBD_get_bits(ASBD_PartitionWriter* handle, uint8_t channel, uint8_t n);
// Checked reads: false for a channel not present in the job or not open for reading.
bool ASBD_get_bits32(ASBD_PartitionWriter* handle, uint8_t channel, uint32_t* out, uint8_t n);
bool ASBD_get_bits8(ASBD_PartitionWriter* handle, uint8_t channel, uint8_t* out, uint8_t n);
// Skips to the next byte boundary; true when aligned after it.
bool ASBD_read_align(ASBD_PartitionWriter* handle, uint8_t channel);
// Reads n (1..4) bytes, low byte first, from the byte offset.
uint32_t ASBD_read_bytes(ASBD_PartitionWriter* handle, uint8_t channel, uint8_t n);
// Moves the read position n bits forward along the chain; false at its end.
bool ASBD_seek_pos(ASBD_ChannelState* state, uint8_t channel, uint32_t n);
bool ASBD_stream_tell(const ASBD_ChannelState* state, uint8_t channel, ASBD_StreamPos* out);
bool ASBD_stream_seek(ASBD_ChannelState* state, uint8_t channel, const ASBD_StreamPos* pos);
// Rewinds a writing channel to its tile start and zeroes what the tile wrote.
bool ASBD_channel_clear(ASBD_PartitionWriter* writer, uint8_t channel);

uint32_t asbd_peek_u32le(const uint8_t* block, uint32_t offset);
// The memory of a live block id (its payload first), or null for ids 0 and none.
const uint8_t* ASBD_block_data(ASBD_Inst* store, uint32_t id);
// The block that follows `id` in a chain of the job (the link after its payload).
uint32_t ASBD_block_next(ASBD_Inst* store, const ASBD_Job* job, uint32_t id);
void asbd_poke_u32le(uint8_t* block, uint32_t offset, uint32_t value);
uint32_t asbd_read_le(const uint8_t* block, uint32_t offset, uint32_t n);
// CRC-32 (reflected 0xEDB88320) without initial or final inversion.
uint32_t asbd_crc32_update(uint32_t crc, const uint8_t* bytes, uint64_t count);
// Fills each row's span of the region with value; answers the bytes filled.
uint32_t achd_fill_row_spans(const ASBD_RowSpans* spans, uint8_t* buffer, uint32_t row_step,
                             uint64_t unused_a, uint64_t unused_b, uint8_t value);

// ---- serialisation and virtual job lists ----

// One run of source bytes inside one data block of a job.
struct ASBD_VirtualEntry {
  uint32_t ave_Block;
  uint16_t ave_Offset;
  const ASBD_Job* ave_Job;
  uint16_t ave_Length;
};

struct ASBD_VirtualBlock {
  ASBD_VirtualBlock* avb_Next;
  uint32_t avb_Id;
  uint32_t avb_Used;      // payload gathered (at most B - 4)
  uint32_t avb_Size;      // B
  uint32_t avb_Capacity;  // entries
  uint32_t avb_Count;
  ASBD_VirtualEntry* avb_Entries;
};

// The tiles of a range of a job, gathered channel by channel into virtual blocks.
struct ASBD_VirtualJob {
  uint32_t avj_Payload;        // the source job's B - 4
  uint32_t avj_EntryCapacity;  // of a new virtual block: B / 16
  uint32_t avj_TileCount;
  uint32_t avj_IncludedTiles;
  uint8_t avj_AddressBits;
  uint8_t avj_ChannelCount;
  ASBD_VirtualBlock* avj_Head[kAsbdMaxChannels];
  uint32_t avj_Partition[kAsbdMaxChannels];   // kAsbdNoBlock while none
  uint32_t avj_FirstVirtual[kAsbdMaxChannels];
  uint32_t avj_FirstTile[kAsbdMaxChannels];
  uint32_t* avj_Addresses[kAsbdMaxChannels];  // 32-bit addresses into the virtual blocks
  uint32_t* avj_Sizes[kAsbdMaxChannels];      // same allocation, after the addresses
  ASBD_VirtualBlock* avj_Tail[kAsbdMaxChannels];
};

// Writes channel `channel` of a job with 32-bit addresses: its two block ids, its
// address table and its whole chain. False with the error raised (64-bit jobs are
// refused with ARR_ErrNum 7).
bool ASBD_serialise_software_data_partition(ASBD_Inst* store, const ASBD_Job* job, uint8_t channel,
                                            GIO_Stream* stream, GER_Inst* err);
// Gathers tiles first..last of channels first..last (marked-only: tiles with the mark;
// keep-all: tiles without data get entries too). Estimates go to `est`; totals_out[c]
// accumulates per channel, or totals_out[0] gets the whole. Null on failure.
ASBD_VirtualJob* ASBD_serialise_build_virtual_list(ASBD_Inst* store, const ASBD_Job* job,
                                                   uint8_t first_channel, uint8_t last_channel,
                                                   uint32_t first_tile, uint32_t last_tile,
                                                   bool marked_only, uint8_t mark, bool keep_all,
                                                   ARR_MemEstimator* est, bool per_channel,
                                                   uint64_t* totals_out);
// Writes one channel's virtual partition (short form: the last tile size inline and no
// padding); *last_size receives the last non-zero tile size. False on a failed write.
bool ASBD_serialise_job(ASBD_Inst* store, const ASBD_VirtualJob* list, GIO_Stream* stream,
                        uint8_t channel, uint32_t first_tile, uint32_t last_tile, bool short_form,
                        uint32_t* last_size);
// One u32 per channel: its partition number or 0xFFFFFFFF.
bool ASBD_serialise_partition_table(void* unused, const ASBD_VirtualJob* list, GIO_Stream* stream);
uint32_t asbd_virtual_list_bytes(const ASBD_VirtualJob* list, uint8_t first_channel,
                                 uint8_t last_channel);
void ASBD_virtual_list_free(ASBD_Inst* store, ASBD_VirtualJob* list);
void ASBD_virtual_ids_reset(ASBD_Inst* store);
