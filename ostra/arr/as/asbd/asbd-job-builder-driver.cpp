// Writing jobs out: the software data partition of one channel, and virtual job lists
// that gather a range of tiles into fresh virtual blocks for banded output.
#include <algorithm>
#include <cstring>

#include "ostra/arr/ar/arut/arr-mem-estimator.h"
#include "ostra/arr/as/asbd/asbd-priv.h"
#include "ostra/pell/pell-core/gmm/gmm.h"
#include "ostra/ti/timm/timm.h"

// Has to stand before the include for asus.h to see it.
#define ASUS_FILE_ID kAsbdBuilderFileId
#include "ostra/arr/as/asus/asus.h"

namespace {

constexpr const char* kSourceFile = "ostra/arr/as/asbd/asbd-job-builder-driver";
constexpr const char* kSoftwareFn = "ASBD_serialise_software_data_partition";
// A virtual block starts with room for a sixteenth of the block size in entries: 64 for a block of
// 1024 bytes. entry_add enlarges it when needed.
constexpr uint32_t kEntryCapacityDivisor = 16;
constexpr uint32_t kTableChunk = 256;  // u32 values per stream write
constexpr uint32_t kZeroChunk = 512;

// The lists, their blocks, entries and tables all come from this heap and must go back to it.
GMM_Inst* gmm_of(ASBD_Inst* store) { return TIMM_get_gmm(store->asi_Alloc); }

// The line is passed in so that the diagnostic points at the write that failed. The function name
// in it is fixed, so this serves the software data partition only.
void raise_gio(GER_Inst* err, GIO_Stream* stream, int line) {
  GER_Diag diag{GER_location(kAsbdBuilderFileId, static_cast<uint32_t>(line)), "GIO_write failed", kSoftwareFn,
                kSourceFile, nullptr};
  GER_raise(err, kAseuGioClass, static_cast<uint32_t>(GIO_errcode(stream)), &diag);
}

// With an item size of 1, GIO_write's result is compared as a byte count, so a short write is a
// failure. Nothing to write is a success and doesn't touch the stream.
bool put_bytes(GIO_Stream* s, const void* data, uint64_t n) {
  return n == 0 || GIO_write(s, data, 1, n) == n;
}

bool put_u32(GIO_Stream* s, uint32_t v) {
  uint8_t b[4];
  asbd_poke_u32le(b, 0, v);
  return put_bytes(s, b, sizeof b);
}

// n u32 values, little-endian, a chunk at a time.
bool put_u32s(GIO_Stream* s, const uint32_t* values, uint32_t n) {
  // A fixed buffer turns the values into bytes without an allocation: 600 values go out as 256,
  // 256 and 88.
  uint8_t buffer[kTableChunk * 4];
  for (uint32_t i = 0; i < n; i += kTableChunk) {
    const uint32_t m = std::min(kTableChunk, n - i);
    for (uint32_t k = 0; k < m; ++k) asbd_poke_u32le(buffer, 4 * k, values[i + k]);
    if (!put_bytes(s, buffer, uint64_t{m} * 4)) return false;
  }
  return true;
}

bool put_zeros(GIO_Stream* s, uint64_t n) {
  static constexpr uint8_t kZeros[kZeroChunk] = {};
  while (n > 0) {
    const uint64_t m = std::min<uint64_t>(n, kZeroChunk);
    if (!put_bytes(s, kZeros, m)) return false;
    n -= m;
  }
  return true;
}

// A channel that is absent or has no valid id is written as kAsbdNoBlock, whatever its array slot
// holds.
uint32_t channel_id(const ASBD_Job* job, uint8_t c, const uint32_t* ids) {
  if (!job->asj_Present[c] || !asbd_is_block_id(ids[c])) return kAsbdNoBlock;
  return ids[c];
}

// ---- virtual lists ----

ASBD_VirtualBlock* vblock_new(ASBD_Inst* store, const ASBD_VirtualJob* list, ARR_MemEstimator* est) {
  const uint32_t id = asbd_virtual_id_next(store);
  // Virtual addresses are always the 32-bit form: the id must fit its 17 bits.
  if (id >= kAsbdNarrowIdLimit) return nullptr;
  // Zeroed memory gives the new block no successor, no entries and no used bytes.
  auto* b = static_cast<ASBD_VirtualBlock*>(GMM_calloc(gmm_of(store), sizeof(ASBD_VirtualBlock), 0));
  if (!b) return nullptr;
  b->avb_Entries = static_cast<ASBD_VirtualEntry*>(
      GMM_alloc(gmm_of(store), uint64_t{list->avj_EntryCapacity} * sizeof(ASBD_VirtualEntry), 0));
  if (!b->avb_Entries) {
    GMM_free(gmm_of(store), b);
    return nullptr;
  }
  b->avb_Id = id;
  // Counts the link as well as the payload, because a block is written out with one.
  b->avb_Size = list->avj_Payload + kAsbdLinkBytes;
  b->avb_Capacity = list->avj_EntryCapacity;
  if (est) ARR_mem_estimator_add(est, 1, b->avb_Size);
  return b;
}

// Needs a channel that already has a tail, which channel_open provides. If no block can be made,
// the chain stays as it was.
bool vchain_grow(ASBD_Inst* store, ASBD_VirtualJob* list, uint8_t c, ARR_MemEstimator* est) {
  ASBD_VirtualBlock* b = vblock_new(store, list, est);
  if (!b) return false;
  list->avj_Tail[c]->avb_Next = b;
  list->avj_Tail[c] = b;
  return true;
}

// Notes where the bytes are; it doesn't copy them. The source job's blocks must therefore stay
// unchanged until ASBD_serialise_job has written the list. Offset and length are stored in 16 bits
// and must fit.
bool entry_add(ASBD_Inst* store, ASBD_VirtualBlock* b, const ASBD_Job* job, uint32_t block, uint32_t offset,
               uint32_t length) {
  if (b->avb_Count == b->avb_Capacity) {
    // A block size under 16 gives a starting capacity of 0, which doubling alone would never
    // raise.
    const uint32_t capacity = std::max<uint32_t>(1, b->avb_Capacity * 2);
    // The result is held apart until it is known to be good. On failure the block still owns its
    // old array, and ASBD_virtual_list_free releases it.
    void* grown = GMM_realloc(gmm_of(store), b->avb_Entries, uint64_t{capacity} * sizeof(ASBD_VirtualEntry));
    if (!grown) return false;
    b->avb_Entries = static_cast<ASBD_VirtualEntry*>(grown);
    b->avb_Capacity = capacity;
  }
  b->avb_Entries[b->avb_Count++] =
      ASBD_VirtualEntry{block, static_cast<uint16_t>(offset), job, static_cast<uint16_t>(length)};
  b->avb_Used += length;
  return true;
}

// Appends a run of one source block's payload to the channel's virtual chain.
bool run_append(ASBD_Inst* store, ASBD_VirtualJob* list, uint8_t c, const ASBD_Job* job, uint32_t block,
                uint32_t offset, uint32_t length, ARR_MemEstimator* est) {
  while (length > 0) {
    ASBD_VirtualBlock* tail = list->avj_Tail[c];
    // A run is cut where the tail fills up. With a payload of 1020 and 1000 used, a run of 50 puts
    // 20 bytes in the tail and 30 in a new block.
    const uint32_t room = tail->avb_Used < list->avj_Payload ? list->avj_Payload - tail->avb_Used : 0;
    if (room == 0) {
      if (!vchain_grow(store, list, c, est)) return false;
      continue;
    }
    const uint32_t part = std::min(room, length);
    if (!entry_add(store, tail, job, block, offset, part)) return false;
    offset += part;
    length -= part;
  }
  return true;
}

// Gathers one tile's bytes, run by run along the source chain.
bool tile_gather(ASBD_Inst* store, ASBD_VirtualJob* list, uint8_t c, const ASBD_Job* job, uint32_t block,
                 uint32_t offset, uint32_t size, ARR_MemEstimator* est) {
  const uint32_t payload = job->asj_BlockPayload;
  while (size > 0) {
    const uint8_t* memory = asbd_block_memory(store, block);
    if (!memory) return false;
    // A tile may start exactly at the payload end. The run is then 0, and the loop goes straight
    // to the linked block. With a payload of 1020, a tile of 100 bytes at offset 1000 is gathered
    // as 20 and 80.
    const uint32_t run = offset < payload ? std::min(size, payload - offset) : 0;
    if (run > 0 && !run_append(store, list, c, job, block, offset, run, est)) return false;
    size -= run;
    if (size == 0) break;
    block = asbd_peek_u32le(memory, payload);
    if (!asbd_is_block_id(block)) return false;  // the chain ends inside the tile
    offset = 0;
  }
  return true;
}

// Runs once for a channel, when channel_build meets the first tile that needs it. The tables are
// zeroed, so a tile that is left out keeps address 0 and size 0.
bool channel_open(ASBD_Inst* store, ASBD_VirtualJob* list, uint8_t c, uint32_t tile, ARR_MemEstimator* est) {
  const uint64_t table_bytes = uint64_t{list->avj_TileCount} * sizeof(uint32_t);
  auto* tables = static_cast<uint32_t*>(GMM_calloc(gmm_of(store), std::max<uint64_t>(2 * table_bytes, 8), 0));
  if (!tables) return false;
  list->avj_Addresses[c] = tables;
  // Points into the second half of the same allocation, so it must not be freed by itself. With 3
  // tiles the sizes begin at value 3.
  list->avj_Sizes[c] = tables + list->avj_TileCount;
  // One allocation holds both tables.
  if (est) ARR_mem_estimator_add(est, 1, 2 * table_bytes);
  // Taken from the same counter as the block ids. Once this is no longer kAsbdNoBlock, the channel
  // counts as open.
  list->avj_Partition[c] = asbd_virtual_id_next(store);
  list->avj_FirstTile[c] = tile;
  if (!list->avj_Head[c]) {
    ASBD_VirtualBlock* b = vblock_new(store, list, est);
    if (!b) return false;
    list->avj_Head[c] = b;
    list->avj_Tail[c] = b;
    list->avj_FirstVirtual[c] = b->avb_Id;
  }
  return true;
}

// A tile needs an address in its channel. With marked_only it must also carry the mark, and that
// is looked up only if channel 0 has a table, whichever channel is being built.
bool tile_included(const ASBD_Job* job, uint8_t c, uint32_t tile, bool marked_only, uint8_t mark) {
  if (!asbd_tile_address_get(job, c, tile, nullptr, nullptr)) return false;
  if (!marked_only) return true;
  return asbd_channel_has_table(job, 0) && ASBD_tile_mark_test(job, tile, mark);
}

bool channel_build(ASBD_Inst* store, ASBD_VirtualJob* list, const ASBD_Job* job, uint8_t c, uint32_t first_tile,
                   uint32_t last_tile, bool marked_only, uint8_t mark, bool keep_all, ARR_MemEstimator* est) {
  for (uint32_t t = first_tile; t <= last_tile; ++t) {
    const bool included = tile_included(job, c, t, marked_only, mark);
    // With keep_all even a left-out tile opens the channel, so its address table is written.
    // Without it, a channel with no included tile stays closed and produces no output.
    if (!included && !keep_all) continue;
    if (list->avj_Partition[c] == kAsbdNoBlock && !channel_open(store, list, c, t, est)) return false;
    if (!included) continue;
    // A full tail is replaced before the address is made, so that the address names the block
    // which receives the tile's first byte.
    if (list->avj_Tail[c]->avb_Used >= list->avj_Payload && !vchain_grow(store, list, c, est)) return false;
    const ASBD_VirtualBlock* tail = list->avj_Tail[c];
    // The list's tables count from the start of the range: with first_tile 10, tile 12 has index
    // 2.
    const uint32_t index = t - first_tile;
    const uint32_t size = job->asj_SizeTable[c] ? job->asj_SizeTable[c][t] : 0;
    list->avj_Sizes[c][index] = size;
    // Must be packed before tile_gather runs, because that moves both the tail and its fill level.
    // A tile may go on into further blocks; its address gives only the start.
    list->avj_Addresses[c][index] =
        static_cast<uint32_t>(asbd_address_pack(false, job->asj_BlockSize, tail->avb_Id, tail->avb_Used));
    ++list->avj_IncludedTiles;
    uint32_t block, offset;
    asbd_tile_address_get(job, c, t, &block, &offset);
    if (!tile_gather(store, list, c, job, block, offset, size, est)) return false;
  }
  return true;
}

}  // namespace

// ---- software data partition ----

bool ASBD_serialise_software_data_partition(ASBD_Inst* store, const ASBD_Job* job, uint8_t channel,
                                            GIO_Stream* stream, GER_Inst* err) {
  if (!store || !job || !stream || channel >= kAsbdMaxChannels) return false;
  if (job->asj_Wide) {
    // The layout carries 4-byte tile addresses only: refuse rather than cut them.
    GER_Diag diag{GER_location(kAsbdBuilderFileId, __LINE__),
                  "ASBD: a job with 64-bit tile addresses has no software data partition", kSoftwareFn,
                  kSourceFile, nullptr};
    GER_raise(err, kAseuArrClass, kAseuInvalidInput, &diag);
    return false;
  }
  const uint32_t table = channel_id(job, channel, job->asj_TableBlock);
  const uint32_t first = channel_id(job, channel, job->asj_FirstBlock);
  // The partition begins with two ids, the table's block and the first data block. The address
  // table and the data follow only where they exist, so a channel without data is just two
  // kAsbdNoBlock values.
  if (!ASUS_serialise_uint32(stream, table, err) || !ASUS_serialise_uint32(stream, first, err)) return false;
  if (table != kAsbdNoBlock && job->asj_AddressTable[channel]) {
    if (!put_u32s(stream, static_cast<const uint32_t*>(job->asj_AddressTable[channel]), job->asj_TileCount)) {
      raise_gio(err, stream, __LINE__);
      return false;
    }
  }
  for (uint32_t id = first; asbd_is_block_id(id);) {
    const uint8_t* memory = asbd_block_memory(store, id);
    if (!memory) break;
    // Whole blocks go out, link included, so the chain can be followed in the output by the same
    // ids.
    if (!put_bytes(stream, memory, job->asj_BlockSize)) {
      raise_gio(err, stream, __LINE__);
      return false;
    }
    id = asbd_peek_u32le(memory, job->asj_BlockPayload);
  }
  return true;
}

// ---- virtual lists ----

ASBD_VirtualJob* ASBD_serialise_build_virtual_list(ASBD_Inst* store, const ASBD_Job* job, uint8_t first_channel,
                                                   uint8_t last_channel, uint32_t first_tile, uint32_t last_tile,
                                                   bool marked_only, uint8_t mark, bool keep_all,
                                                   ARR_MemEstimator* est, bool per_channel, uint64_t* totals_out) {
  // Both ends of the tile range are inclusive. The list returned belongs to the caller, who gives
  // it back with ASBD_virtual_list_free; on null there is nothing to free.
  if (!store || !job || last_tile < first_tile || last_tile >= job->asj_TileCount) return nullptr;
  if (est) ARR_mem_estimator_reset(est);
  auto* list = static_cast<ASBD_VirtualJob*>(GMM_calloc(gmm_of(store), sizeof(ASBD_VirtualJob), 0));
  if (!list) return nullptr;
  list->avj_Payload = job->asj_BlockPayload;
  list->avj_EntryCapacity = job->asj_BlockSize / kEntryCapacityDivisor;
  // Tiles 10 to 14 make 5.
  list->avj_TileCount = last_tile - first_tile + 1;
  list->avj_AddressBits = job->asj_AddressBits;
  list->avj_ChannelCount = job->asj_LiveChannels;
  for (uint32_t c = 0; c < kAsbdMaxChannels; ++c) {
    // This value marks a channel as not opened: channel_build and ASBD_serialise_job both test for
    // it.
    list->avj_Partition[c] = kAsbdNoBlock;
    list->avj_FirstVirtual[c] = kAsbdNoBlock;
  }
  // Keeps the loop inside the per-channel arrays when a caller asks for channels up to 255.
  last_channel = std::min<uint8_t>(last_channel, kAsbdMaxChannels - 1);
  uint64_t running = 0;
  for (uint32_t c = first_channel; c <= last_channel; ++c) {
    if (!job->asj_Present[c]) continue;
    if (!channel_build(store, list, job, static_cast<uint8_t>(c), first_tile, last_tile, marked_only, mark,
                       keep_all, est)) {
      // Channels built before the failure go with the list, so no partial list gets out.
      ASBD_virtual_list_free(store, list);
      return nullptr;
    }
    // The sum runs on across channels. With per_channel, an entry therefore also holds the
    // channels built before it in this call. The totals are added to what totals_out already
    // contains, so the caller must set it beforehand.
    if (est) running += ARR_mem_estimator_take_total(est);
    if (per_channel && totals_out) totals_out[c] += running;
  }
  if (!per_channel && totals_out) totals_out[0] += running;
  return list;
}

// Writes the address table, in the short form the size of the last tile, and then the data block
// by block. The long form fills the last block up and closes it with an end link; the short form
// stops after the last data byte.
bool ASBD_serialise_job(ASBD_Inst* store, const ASBD_VirtualJob* list, GIO_Stream* stream, uint8_t channel,
                        uint32_t, uint32_t, bool short_form, uint32_t* last_size) {
  if (last_size) *last_size = 0;
  if (!store || !list || !stream || channel >= kAsbdMaxChannels) return false;
  // A channel that was never opened writes nothing, not even a table, and that is a success.
  if (list->avj_Partition[channel] == kAsbdNoBlock) return true;
  if (!put_u32s(stream, list->avj_Addresses[channel], list->avj_TileCount)) return false;
  const ASBD_VirtualBlock* head = list->avj_Head[channel];
  // An opened channel without data has one zero word after its table, in either form, and
  // last_size stays 0.
  if (!head || head->avb_Used == 0) return put_u32(stream, 0);
  const uint32_t* sizes = list->avj_Sizes[channel];
  uint32_t last = sizes[0];
  // Searches from the end for the last tile that has data: sizes 40, 0, 25, 0 give 25.
  for (uint32_t t = list->avj_TileCount; t-- > 0;) {
    if (sizes[t] != 0) {
      last = sizes[t];
      break;
    }
  }
  if (last_size) *last_size = last;
  if (short_form && !put_u32(stream, last)) return false;
  for (const ASBD_VirtualBlock* b = head; b; b = b->avb_Next) {
    for (uint32_t i = 0; i < b->avb_Count; ++i) {
      const ASBD_VirtualEntry& e = b->avb_Entries[i];
      // The tile bytes are fetched from the source blocks only now, through the entries.
      const uint8_t* memory = asbd_block_memory(store, e.ave_Block);
      if (!memory || !put_bytes(stream, memory + e.ave_Offset, e.ave_Length)) return false;
    }
    // A block gets a successor only once its payload is full, so the next id falls exactly in the
    // link's place and no padding is needed.
    if (b->avb_Next) {
      if (!put_u32(stream, b->avb_Next->avb_Id)) return false;
    } else if (!short_form) {
      // With a payload of 1020 and 700 bytes used, 320 zeros come before the end link.
      if (!put_zeros(stream, list->avj_Payload - std::min(b->avb_Used, list->avj_Payload)) ||
          !put_u32(stream, kAsbdNoBlock)) {
        return false;
      }
    }
  }
  return true;
}

// One word for each of the first avj_ChannelCount channels, in channel order. A channel that was
// not opened shows as kAsbdNoBlock, so the places of the others don't shift.
bool ASBD_serialise_partition_table(void*, const ASBD_VirtualJob* list, GIO_Stream* stream) {
  if (!list || !stream) return false;
  for (uint32_t c = 0; c < std::min<uint32_t>(list->avj_ChannelCount, kAsbdMaxChannels); ++c) {
    if (!put_u32(stream, list->avj_Partition[c])) return false;
  }
  return true;
}

uint32_t asbd_virtual_list_bytes(const ASBD_VirtualJob* list, uint8_t first_channel, uint8_t last_channel) {
  if (!list) return 0;
  uint32_t bytes = 0;
  for (uint32_t c = first_channel; c <= std::min<uint32_t>(last_channel, kAsbdMaxChannels - 1); ++c) {
    for (const ASBD_VirtualBlock* b = list->avj_Head[c]; b; b = b->avb_Next) {
      // A block with data counts in full, link included, even when partly filled, which suits the
      // long form with its padding. The empty first block of a channel opened by keep_all is not
      // counted, and neither are the address tables.
      if (b->avb_Used > 0) bytes += b->avb_Size;
    }
  }
  return bytes;
}

// Also takes a half-built list, since the list starts out zeroed. The size tables go with the
// address tables they share memory with. The source job's blocks are only referred to and are not
// touched.
void ASBD_virtual_list_free(ASBD_Inst* store, ASBD_VirtualJob* list) {
  if (!store || !list) return;
  for (uint32_t c = 0; c < kAsbdMaxChannels; ++c) {
    GMM_free(gmm_of(store), list->avj_Addresses[c]);
    for (ASBD_VirtualBlock* b = list->avj_Head[c]; b;) {
      // The successor is read before the block that holds it is freed.
      ASBD_VirtualBlock* next = b->avb_Next;
      GMM_free(gmm_of(store), b->avb_Entries);
      GMM_free(gmm_of(store), b);
      b = next;
    }
  }
  GMM_free(gmm_of(store), list);
}

// Numbering starts again at 1, so lists built before and after a reset can carry the same ids and
// must not go into one output. Because vblock_new refuses ids from kAsbdNarrowIdLimit on, long
// runs of output depend on this reset.
void ASBD_virtual_ids_reset(ASBD_Inst* store) {
  if (!store) return;
  asbd_lock(store, kAsbdFileId);
  store->asi_NextVirtualId = 1;
  asbd_unlock(store, kAsbdFileId);
}
