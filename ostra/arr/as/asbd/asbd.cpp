// The job data store: blocks, partition writers, tile tables and marks, releasing,
// read handles.
#include <algorithm>
#include <bit>
#include <cstring>

#include "ostra/arr/ar/arut/arr-mem-estimator.h"
#include "ostra/arr/as/asbd/asbd-priv.h"
#include "ostra/arr/as/aseu/aseu-arr.h"
#include "ostra/arr/as/asts/asts.h"
#include "ostra/pell/pell-core/ger/ger.h"
#include "ostra/pell/pell-core/gmm/gmm.h"
#include "ostra/ti/timm/timm.h"

namespace {

constexpr const char* kSourceFile = "ostra/arr/as/asbd/asbd";
// Block sizes must stay powers of two: countr_zero takes log2 from them and the address helpers
// use size - 1 as an offset mask. 16384 is also the most a 32-bit address can carry, since 14
// offset bits above a 17-bit id fill bits 17..30 and leave bit 31 for the mark.
constexpr uint32_t kBlockSmall = 4096;
constexpr uint32_t kBlockMedium = 8192;
constexpr uint32_t kBlockLarge = 16384;
// With 2^17 narrow ids, 4096-byte blocks span 2^29 bytes and 8192-byte blocks 2^30, so each limit
// is where the smaller block size would run out of 17-bit ids.
constexpr uint64_t kMediumFrom = 1ull << 29;
constexpr uint64_t kLargeFrom = 1ull << 30;
constexpr uint32_t kAddressIdBits = 17;
constexpr uint64_t kBlockElementBytes = sizeof(uint8_t*);
constexpr uint64_t kNarrowEntryBytes = 4;
constexpr uint64_t kWideEntryBytes = 8;
constexpr uint64_t kSizeEntryBytes = 4;
constexpr uint64_t kMinTableBytes = 8;  // a job of no tiles still gets a block

// The diagnostic carries the fixed function name ASBD_create, so a call from another function
// would be reported under the wrong name.
void raise(GER_Inst* err, uint32_t code, int line, const char* message) {
  GER_Diag diag{GER_location(kAsbdFileId, static_cast<uint32_t>(line)), message, "ASBD_create",
                kSourceFile, nullptr};
  GER_raise(err, kAseuArrClass, code, &diag);
}

// Pool elements are raw bytes holding a pointer; memcpy reads it without assuming the element's
// alignment or type.
uint8_t* element_memory(const void* element) {
  uint8_t* memory;
  std::memcpy(&memory, element, sizeof memory);
  return memory;
}

void element_set(void* element, uint8_t* memory) { std::memcpy(element, &memory, sizeof memory); }

// The pool's free callback: the block's memory goes back to the store's allocator.
void block_release(void* context, void* element) {
  GMM_free(TIMM_get_gmm(static_cast<TIMM_Inst*>(context)), element_memory(element));
}

void* alloc_zero(TIMM_Inst* alloc, uint64_t bytes) {
  return GMM_calloc(TIMM_get_gmm(alloc), bytes, 0);
}

// Takes an id whose element stays null; refuses 17-bit overflow when narrow.
bool block_reserve(ASBD_Inst* store, bool narrow, uint32_t* id) {
  asbd_lock(store, kAsbdFileId);
  void* e = ASGS_idx_element_alloc(&store->asi_Blocks, id);
  if (e) element_set(e, nullptr);
  asbd_unlock(store, kAsbdFileId);
  if (!e) return false;
  // Id 0x20000 would need an 18th bit and be cut to 0 in a 32-bit address. The free takes the
  // mutex itself, hence it comes after the unlock. The caller's id still holds the freed number on
  // this path and must be discarded.
  if (narrow && *id >= kAsbdNarrowIdLimit) {
    asbd_block_free(store, *id);
    return false;
  }
  return true;
}

// Gives a reserved id its memory.
uint8_t* block_attach(ASBD_Inst* store, uint32_t id, uint64_t bytes) {
  auto* memory = static_cast<uint8_t*>(alloc_zero(store->asi_Alloc, bytes));
  if (!memory) return nullptr;
  asbd_lock(store, kAsbdFileId);
  void* e = ASGS_idx_element_get(&store->asi_Blocks, id);
  if (e) element_set(e, memory);
  asbd_unlock(store, kAsbdFileId);
  if (!e) {
    GMM_free(TIMM_get_gmm(store->asi_Alloc), memory);
    return nullptr;
  }
  return memory;
}

uint64_t entry_bytes(const ASBD_Job* job) { return job->asj_Wide ? kWideEntryBytes : kNarrowEntryBytes; }

// Guards the table accesses below: entry_get and entry_set index without checks, so callers must
// have established the table and the tile range first.
bool has_table(const ASBD_Job* job, uint8_t c, uint32_t tile) {
  return job && c < kAsbdMaxChannels && job->asj_AddressTable[c] && tile < job->asj_TileCount;
}

ASBD_TileAddress entry_get(const ASBD_Job* job, uint8_t c, uint32_t tile) {
  if (job->asj_Wide) return static_cast<const uint64_t*>(job->asj_AddressTable[c])[tile];
  return static_cast<const uint32_t*>(job->asj_AddressTable[c])[tile];
}

void entry_set(ASBD_Job* job, uint8_t c, uint32_t tile, ASBD_TileAddress a) {
  if (job->asj_Wide) {
    static_cast<uint64_t*>(job->asj_AddressTable[c])[tile] = a;
  } else {
    // The cast loses nothing for a narrow address, whose id, offset and mark all lie in the low 32
    // bits.
    static_cast<uint32_t*>(job->asj_AddressTable[c])[tile] = static_cast<uint32_t>(a);
  }
}

ASBD_TileAddress marks_of(const ASBD_Job* job) {
  return job->asj_Wide ? kAsbdWideMarkMask : kAsbdNarrowMark;
}

// In a wide entry mark 2 gives 1 << 30. Mark 4 would give bit 32, the lowest bit of the block id,
// so callers refuse marks from kAsbdWideMarks up. A narrow entry has one mark bit, shared by all
// mark numbers.
ASBD_TileAddress mark_bit(const ASBD_Job* job, uint8_t mark) {
  return job->asj_Wide ? ASBD_TileAddress{1} << (kAsbdWideMarkShift + mark) : kAsbdNarrowMark;
}

// A job that still holds chains or tables from an earlier writer.
bool holds_chains(const ASBD_Job* job) {
  for (uint32_t c = 0; c < kAsbdMaxChannels; ++c) {
    if (asbd_is_block_id(job->asj_TableBlock[c]) || asbd_is_block_id(job->asj_FirstBlock[c])) return true;
  }
  return false;
}

// Address and size tables share one block, so a single free ends both, and both pointers have to
// be cleared with the id.
void channel_tables_drop(ASBD_Inst* store, ASBD_Job* job, uint8_t c) {
  if (asbd_is_block_id(job->asj_TableBlock[c])) asbd_block_free(store, job->asj_TableBlock[c]);
  job->asj_TableBlock[c] = kAsbdNoBlock;
  job->asj_AddressTable[c] = nullptr;
  job->asj_SizeTable[c] = nullptr;
}

// Undoes a writer creation that failed part-way.
void writer_unwind(ASBD_PartitionWriter* w, uint8_t channels) {
  ASBD_Inst* store = w->apw_Store;
  ASBD_Job* job = w->apw_Job;
  for (uint8_t c = 0; c < channels; ++c) {
    if (asbd_is_block_id(w->apw_FirstBlock[c])) asbd_block_free(store, w->apw_FirstBlock[c]);
    channel_tables_drop(store, job, c);
    job->asj_FirstBlock[c] = kAsbdNoBlock;
  }
  GMM_free(TIMM_get_gmm(w->apw_RecordAlloc), w);
}

// Record and channel states are one allocation, so freeing the record frees the states too;
// apw_Channels must never be freed on its own. The ids need explicit setting because the zero fill
// would leave 0 rather than kAsbdNoBlock.
ASBD_PartitionWriter* handle_alloc(ASBD_Inst* store, TIMM_Inst* alloc, uint8_t room) {
  const uint64_t bytes = sizeof(ASBD_PartitionWriter) + uint64_t{room} * sizeof(ASBD_ChannelState);
  auto* h = static_cast<ASBD_PartitionWriter*>(alloc_zero(alloc, bytes));
  if (!h) return nullptr;
  h->apw_Store = store;
  h->apw_RecordAlloc = alloc;
  h->apw_ChannelRoom = room;
  h->apw_Channels = reinterpret_cast<ASBD_ChannelState*>(h + 1);
  for (uint8_t c = 0; c < room; ++c) {
    ASBD_ChannelState* st = &h->apw_Channels[c];
    st->acs_Block = kAsbdNoBlock;
    st->acs_TileStart.asp_Block = kAsbdNoBlock;
    st->acs_Handle = h;
  }
  for (uint32_t c = 0; c < kAsbdMaxChannels; ++c) {
    h->apw_TableBlock[c] = kAsbdNoBlock;
    h->apw_FirstBlock[c] = kAsbdNoBlock;
  }
  return h;
}

// Needs a handle with a job. The smaller of the two counts keeps loops inside both the states
// allocated and the channels the job has.
uint8_t channel_limit(const ASBD_PartitionWriter* h) {
  return std::min<uint8_t>(h->apw_ChannelRoom, h->apw_Job->asj_ChannelCount);
}

// The chain is freed while the first id and the payload size are still known, and the byte counts
// are added to the outputs before they are zeroed. Address-table bytes are dropped without being
// reported. Clearing asj_Present keeps the release functions from handling the channel again.
void channel_release(ASBD_Inst* store, ASBD_Job* job, uint8_t c, uint64_t* size_bytes,
                     uint64_t* data_bytes) {
  asbd_chain_free(store, job->asj_FirstBlock[c], job->asj_BlockPayload);
  channel_tables_drop(store, job, c);
  if (size_bytes) *size_bytes += job->asj_SizeTableBytes[c];
  if (data_bytes) *data_bytes += job->asj_DataBytes[c];
  job->asj_TableBytes[c] = 0;
  job->asj_SizeTableBytes[c] = 0;
  job->asj_DataBytes[c] = 0;
  job->asj_BlockBytes[c] = 0;
  job->asj_FirstBlock[c] = kAsbdNoBlock;
  job->asj_Present[c] = 0;
  if (job->asj_LiveChannels > 0) --job->asj_LiveChannels;
}

}  // namespace

// ---- blocks ----

uint8_t* asbd_block_memory(ASBD_Inst* store, uint32_t id) {
  if (!asbd_is_block_id(id)) return nullptr;
  asbd_lock(store, kAsbdFileId);
  void* e = ASGS_idx_element_get(&store->asi_Blocks, id);
  uint8_t* memory = e ? element_memory(e) : nullptr;
  asbd_unlock(store, kAsbdFileId);
  return memory;
}

// On failure the id is kAsbdNoBlock and *memory is left untouched, so a caller that tests the
// pointer must set it to null beforehand.
bool asbd_block_new(ASBD_Inst* store, uint64_t bytes, bool narrow, uint8_t** memory, uint32_t* id) {
  *id = kAsbdNoBlock;
  uint32_t taken;
  if (!block_reserve(store, narrow, &taken)) return false;
  uint8_t* m = block_attach(store, taken, bytes);
  if (!m) {
    asbd_block_free(store, taken);
    return false;
  }
  *memory = m;
  *id = taken;
  return true;
}

void asbd_block_free(ASBD_Inst* store, uint32_t id) {
  if (!store || !asbd_is_block_id(id)) return;
  asbd_lock(store, kAsbdFileId);
  ASGS_idx_element_delete(&store->asi_Blocks, id);
  asbd_unlock(store, kAsbdFileId);
}

void asbd_chain_free(ASBD_Inst* store, uint32_t first, uint32_t payload) {
  uint32_t id = first;
  while (asbd_is_block_id(id)) {
    const uint8_t* memory = asbd_block_memory(store, id);
    // The link lives in the block's own last four bytes and has to be read before the block is
    // freed. A block without memory ends the walk.
    const uint32_t next = memory ? asbd_peek_u32le(memory, payload) : kAsbdNoBlock;
    asbd_block_free(store, id);
    id = next;
  }
}

const uint8_t* ASBD_block_data(ASBD_Inst* store, uint32_t id) {
  return asbd_is_block_id(id) ? asbd_block_memory(store, id) : nullptr;
}

// The link comes back as stored, so the end of a chain may appear as any value that
// asbd_is_block_id rejects, not just kAsbdNoBlock.
uint32_t ASBD_block_next(ASBD_Inst* store, const ASBD_Job* job, uint32_t id) {
  const uint8_t* memory = ASBD_block_data(store, id);
  return memory ? asbd_peek_u32le(memory, job->asj_BlockPayload) : kAsbdNoBlock;
}

uint32_t asbd_virtual_id_next(ASBD_Inst* store) {
  asbd_lock(store, kAsbdFileId);
  const uint32_t id = store->asi_NextVirtualId++;
  asbd_unlock(store, kAsbdFileId);
  return id;
}

// ---- store ----

ASBD_Inst* ASBD_create(TIMM_Inst* alloc, TIOS_Inst* tios, void* host_table, GER_Inst* err) {
  auto* store = static_cast<ASBD_Inst*>(alloc_zero(alloc, sizeof(ASBD_Inst)));
  if (!store) {
    raise(err, kAseuOutOfMemory, __LINE__, "Couldn't allocate memory for ASBD instance");
    return nullptr;
  }
  store->asi_Alloc = alloc;
  store->asi_Tios = tios;
  if (tios) {
    store->asi_Mutex = TIOS_mutex_create(tios, TIOS_HERE(kAsbdFileId));
    if (!store->asi_Mutex) {
      raise(err, kAseuIoFailure, __LINE__, "Couldn't create lock for ASBD instance");
      GMM_free(TIMM_get_gmm(alloc), store);
      return nullptr;
    }
  }
  // The allocator is passed twice, for the pool itself and as the context block_release gets back.
  // No error is raised here on failure; the pool call was given err.
  if (!ASGS_idx_inst_new_ex(alloc, err, kBlockElementBytes, block_release, alloc, 0, 0,
                            &store->asi_Blocks)) {
    if (store->asi_Mutex) TIOS_mutex_destroy(store->asi_Mutex, TIOS_HERE(kAsbdFileId));
    GMM_free(TIMM_get_gmm(alloc), store);
    return nullptr;
  }
  // Id 0 never holds memory, so a tile address of 0 always means "no data".
  uint32_t zero = kAsbdNoBlock;
  // The first element of a fresh pool has to get id 0. Any other id would let a real block at
  // offset 0 pack to address 0 and read as an empty tile.
  void* e = ASGS_idx_element_alloc(&store->asi_Blocks, &zero);
  if (!e || zero != 0) {
    raise(err, kAseuOutOfMemory, __LINE__, "No memory to create ASBD instance");
    ASGS_idx_inst_delete(&store->asi_Blocks);
    if (store->asi_Mutex) TIOS_mutex_destroy(store->asi_Mutex, TIOS_HERE(kAsbdFileId));
    GMM_free(TIMM_get_gmm(alloc), store);
    return nullptr;
  }
  element_set(e, nullptr);
  store->asi_HostTable = host_table;
  // Virtual ids are handed out by post-increment, so the first one drawn is 1.
  store->asi_NextVirtualId = 1;
  return store;
}

// The pool is emptied after the mutex is gone, so no other thread may still use the store. Writers
// must be closed before this, as closing reaches back into the store. Ids and table pointers kept
// in jobs are dead afterwards.
bool ASBD_delete(ASBD_Inst* store) {
  if (!store) return true;
  if (store->asi_Mutex) TIOS_mutex_destroy(store->asi_Mutex, TIOS_HERE(kAsbdFileId));
  ASGS_idx_inst_delete(&store->asi_Blocks);
  GMM_free(TIMM_get_gmm(store->asi_Alloc), store);
  return true;
}

uint64_t ASBD_mem_size(ASBD_Inst* store, ARR_MemEstimator* est) {
  ARR_mem_estimator_add(est, 1, sizeof(ASBD_Inst));
  return ASGS_idx_inst_mem_size(&store->asi_Blocks, est);
}

// ---- writers ----

uint32_t asbd_block_size_for(uint64_t expected_bytes) {
  if (expected_bytes < kMediumFrom) return kBlockSmall;
  if (expected_bytes < kLargeFrom) return kBlockMedium;
  return kBlockLarge;
}

// Runs in three passes over the channels: reserve the ids of the first data blocks, create the
// tile tables, then give the data blocks memory. The chain heads stay with the writer until it
// closes, while the tables are attached to the job at once so that tiles can be recorded.
ASBD_PartitionWriter* ASBD_partition_writer_create(ASBD_Inst* store, uint64_t expected_bytes,
                                                   uint8_t channels, uint8_t in_order, ASBD_Job* job,
                                                   uint8_t wide) {
  if (!store || !job || !store->asi_Tios || channels == 0 || channels > kAsbdMaxChannels) return nullptr;
  // A second writer on a job would lose the chains of the first.
  if (holds_chains(job)) return nullptr;
  auto* record_alloc = static_cast<TIMM_Inst*>(ASTS_get(store->asi_Tios, 0));
  if (!record_alloc) return nullptr;

  const uint32_t b = asbd_block_size_for(expected_bytes);
  const bool narrow = !wide;
  job->asj_BlockSize = b;
  job->asj_BlockPayload = b - kAsbdLinkBytes;
  // For 4096-byte blocks this is 17 + 12 = 29, for 16384-byte blocks 17 + 14 = 31.
  job->asj_AddressBits = static_cast<uint8_t>(kAddressIdBits + std::countr_zero(b));
  job->asj_Wide = wide ? 1 : 0;
  job->asj_InOrder = in_order;
  job->asj_ChannelCount = channels;
  job->asj_LiveChannels = channels;
  // Stays 1 while writing, so asbd_tile_has_data and the read functions that test it see no data
  // until a close finds some.
  job->asj_Empty = 1;
  ASBD_PartitionWriter* w = handle_alloc(store, record_alloc, channels);
  if (!w) return nullptr;
  w->apw_Alloc = store->asi_Alloc;
  w->apw_Job = job;
  asbd_lock(store, kAsbdFileId);
  // This maximum only grows and sizes read handles opened without a job, so it is updated under
  // the mutex that ASBD_read_job_begin reads it under.
  store->asi_MaxChannels = std::max(store->asi_MaxChannels, channels);
  asbd_unlock(store, kAsbdFileId);

  // All 15 slots are reset before the first step that can call writer_unwind, which frees whatever
  // table ids it finds in the job.
  for (uint32_t c = 0; c < kAsbdMaxChannels; ++c) {
    job->asj_Present[c] = c < channels ? 1 : 0;
    job->asj_HoldsData[c] = 0;
    job->asj_TableBlock[c] = kAsbdNoBlock;
    job->asj_FirstBlock[c] = kAsbdNoBlock;
    job->asj_AddressTable[c] = nullptr;
    job->asj_SizeTable[c] = nullptr;
    job->asj_DataBytes[c] = 0;
    job->asj_BlockBytes[c] = 0;
  }
  for (uint8_t c = 0; c < channels; ++c) {
    if (!block_reserve(store, narrow, &w->apw_FirstBlock[c])) {
      // A refused narrow id has already been freed but is still stored here; without this reset
      // writer_unwind would free it a second time.
      w->apw_FirstBlock[c] = kAsbdNoBlock;
      writer_unwind(w, channels);
      return nullptr;
    }
  }
  const uint64_t tiles = job->asj_TileCount;
  // The products are 64-bit, so a large tile count cannot overflow them. For 100 tiles a narrow
  // job needs 400 + 400 bytes with sizes starting at byte 400; a wide one needs 800 + 400 with
  // sizes starting at byte 800.
  const uint64_t address_bytes = tiles * entry_bytes(job);
  const uint64_t size_bytes = tiles * kSizeEntryBytes;
  for (uint8_t c = 0; c < channels; ++c) {
    uint8_t* table;
    uint32_t id;
    // The block arrives zero-filled, which makes each tile start out as "no data" with size 0.
    if (!asbd_block_new(store, std::max(address_bytes + size_bytes, kMinTableBytes), narrow, &table, &id)) {
      writer_unwind(w, channels);
      return nullptr;
    }
    job->asj_TableBlock[c] = id;
    job->asj_AddressTable[c] = table;
    job->asj_SizeTable[c] = reinterpret_cast<uint32_t*>(table + address_bytes);
    w->apw_TableBlock[c] = id;
    w->apw_TableBytes[c] = address_bytes;
    w->apw_SizeTableBytes[c] = size_bytes;
  }
  for (uint8_t c = 0; c < channels; ++c) {
    uint8_t* memory = block_attach(store, w->apw_FirstBlock[c], b);
    if (!memory) {
      writer_unwind(w, channels);
      return nullptr;
    }
    // The link follows the payload, at byte 4092 of a 4096-byte block. It must end the chain here,
    // since asbd_channel_next_block takes a valid link as a block to reuse.
    asbd_poke_u32le(memory, job->asj_BlockPayload, kAsbdNoBlock);
    ASBD_ChannelState* st = &w->apw_Channels[c];
    st->acs_Block = w->apw_FirstBlock[c];
    st->acs_Memory = memory;
    w->apw_BlockBytes[c] = b;
  }
  return w;
}

// For each present channel the chain either moves to the job or is freed, so the writer owns no
// blocks when its record goes. Tiles that were not ended are missing from apw_DataBytes, and a
// channel with nothing but such tiles loses its chain.
bool ASBD_partition_writer_close(ASBD_PartitionWriter* w) {
  if (!w) return true;
  ASBD_Inst* store = w->apw_Store;
  ASBD_Job* job = w->apw_Job;
  job->asj_Closed = 1;
  const uint8_t channels = channel_limit(w);
  for (uint8_t c = 0; c < channels; ++c) {
    if (!job->asj_Present[c]) continue;
    const bool holds = job->asj_HoldsData[c] != 0;
    if (holds && w->apw_DataBytes[c] > 0) {
      job->asj_Empty = 0;
      if (job->asj_TableBytes[c] == 0) job->asj_TableBytes[c] = w->apw_TableBytes[c];
      if (job->asj_SizeTableBytes[c] == 0) job->asj_SizeTableBytes[c] = w->apw_SizeTableBytes[c];
      job->asj_BlockBytes[c] += w->apw_BlockBytes[c];
      job->asj_DataBytes[c] += w->apw_DataBytes[c];
      if (!asbd_is_block_id(job->asj_FirstBlock[c])) {
        job->asj_FirstBlock[c] = w->apw_FirstBlock[c];
      } else {
        // The job already has a chain, so this one is hooked on behind its last block. That block
        // is found by following links until one is not a block id.
        uint32_t id = job->asj_FirstBlock[c];
        for (;;) {
          uint8_t* memory = asbd_block_memory(store, id);
          if (!memory) break;
          const uint32_t next = asbd_peek_u32le(memory, job->asj_BlockPayload);
          if (!asbd_is_block_id(next)) {
            asbd_poke_u32le(memory, job->asj_BlockPayload, w->apw_FirstBlock[c]);
            break;
          }
          id = next;
        }
      }
      continue;
    }
    // Nothing counted: the whole chain goes, including blocks that aborted tiles
    // chained after the first.
    asbd_chain_free(store, w->apw_FirstBlock[c], job->asj_BlockPayload);
    // asj_HoldsData is set by writes, not by finished tiles. A channel that was written but has no
    // counted bytes therefore keeps its tables, and one never written loses them.
    if (!holds) {
      // The id is cleared with the table, so a later release cannot free it twice.
      channel_tables_drop(store, job, c);
    } else {
      // The (all-zero) tables stay with the job; count them so estimates see them.
      if (job->asj_TableBytes[c] == 0) job->asj_TableBytes[c] = w->apw_TableBytes[c];
      if (job->asj_SizeTableBytes[c] == 0) job->asj_SizeTableBytes[c] = w->apw_SizeTableBytes[c];
    }
  }
  GMM_free(TIMM_get_gmm(w->apw_RecordAlloc), w);
  return true;
}

// Called when the current block is full. It moves block, memory and offset to the start of the
// next block and leaves the bit position and the tile's bit count to the caller.
uint8_t* asbd_channel_next_block(ASBD_PartitionWriter* w, uint8_t channel) {
  ASBD_ChannelState* st = asbd_channel(w, channel);
  if (!st) return nullptr;
  ASBD_Job* job = w->apw_Job;
  ASBD_Inst* store = w->apw_Store;
  const uint32_t payload = job->asj_BlockPayload;
  uint8_t* memory = nullptr;
  uint32_t id = kAsbdNoBlock;
  if (st->acs_Memory) {
    const uint32_t link = asbd_peek_u32le(st->acs_Memory, payload);
    if (asbd_is_block_id(link)) {
      // Kept by an aborted tile: reused as it is (zeroed by the abort).
      memory = asbd_block_memory(store, link);
      id = link;
    } else if (asbd_block_new(store, job->asj_BlockSize, !job->asj_Wide, &memory, &id)) {
      asbd_poke_u32le(st->acs_Memory, payload, id);
      asbd_poke_u32le(memory, payload, kAsbdNoBlock);
      // Counted for new blocks only; a block kept by an aborted tile was counted when it was first
      // taken.
      w->apw_BlockBytes[channel] += job->asj_BlockSize;
    }
  }
  // With no memory left in the state, later calls fail too, and asbd_partition_tile_begin refuses
  // further tiles on this channel.
  if (!memory) {
    st->acs_Block = kAsbdNoBlock;
    st->acs_Memory = nullptr;
    return nullptr;
  }
  st->acs_Block = id;
  st->acs_Memory = memory;
  st->acs_Offset = 0;
  return memory;
}

void asbd_partition_release(ASBD_Inst* store, ASBD_Job* job, uint8_t first, uint64_t* size_bytes,
                            uint64_t* data_bytes) {
  if (size_bytes) *size_bytes = 0;
  if (data_bytes) *data_bytes = 0;
  if (!store || !job) return;
  // From the channel count, not the live count: a channel released on its own below
  // the top must not hide the ones above it.
  for (int c = static_cast<int>(std::min<uint32_t>(job->asj_ChannelCount, kAsbdMaxChannels)) - 1;
       c >= static_cast<int>(first); --c) {
    if (job->asj_Present[c]) channel_release(store, job, static_cast<uint8_t>(c), size_bytes, data_bytes);
  }
}

// The outputs are zeroed even when the call is refused, so they can be read whatever the result.
bool asbd_partition_release_channel(ASBD_Inst* store, ASBD_Job* job, uint8_t channel,
                                    uint64_t* size_bytes, uint64_t* data_bytes) {
  if (size_bytes) *size_bytes = 0;
  if (data_bytes) *data_bytes = 0;
  if (!store || !job || channel >= job->asj_ChannelCount || channel >= kAsbdMaxChannels ||
      !job->asj_Present[channel]) {
    return false;
  }
  channel_release(store, job, channel, size_bytes, data_bytes);
  return true;
}

// ---- tiles ----

ASBD_TileAddress asbd_address_pack(bool wide, uint32_t block_size, uint32_t block, uint32_t offset) {
  if (wide) return ASBD_TileAddress{block} << 32 | (offset & kAsbdWideOffsetMask);
  return ASBD_TileAddress{(offset & (block_size - 1)) << kAsbdNarrowOffsetShift | (block & kAsbdNarrowIdMask)};
}

// Marks need not be cleared first. The wide mask stops below bit 28, and a narrow mark lands on
// bit 14 after the shift, which block_size - 1 removes for blocks up to 16384 bytes.
void asbd_address_unpack(bool wide, uint32_t block_size, ASBD_TileAddress a, uint32_t* block,
                         uint32_t* offset) {
  if (wide) {
    *block = static_cast<uint32_t>(a >> 32);
    *offset = static_cast<uint32_t>(a & kAsbdWideOffsetMask);
  } else {
    *block = static_cast<uint32_t>(a & kAsbdNarrowIdMask);
    *offset = static_cast<uint32_t>(a >> kAsbdNarrowOffsetShift) & (block_size - 1);
  }
}

// Saves each channel's position as the tile's start, used for its address at the end and for the
// rewind on abort. The bit position restarts at 0, which relies on the previous tile having ended
// on a byte boundary. On false, channels before the failing one have already been started.
bool asbd_partition_tile_begin(ASBD_PartitionWriter* w, uint32_t tile) {
  if (!w || !w->apw_Job || tile >= w->apw_Job->asj_TileCount) return false;
  w->apw_Tile = tile;
  const uint8_t channels = channel_limit(w);
  for (uint8_t c = 0; c < channels; ++c) {
    if (!w->apw_Job->asj_Present[c]) continue;
    ASBD_ChannelState* st = &w->apw_Channels[c];
    st->acs_TileBits = 0;
    st->acs_Bit = 0;
    st->acs_OpenForRead = 0;
    if (st->acs_Block == kAsbdNoBlock || !st->acs_Memory) return false;
    st->acs_TileStart = ASBD_StreamPos{st->acs_Block, st->acs_Offset, 0};
  }
  return true;
}

bool asbd_partition_tile_end(ASBD_PartitionWriter* w) {
  if (!w || !w->apw_Job) return false;
  ASBD_Job* job = w->apw_Job;
  const uint32_t tile = w->apw_Tile;
  const uint8_t channels = channel_limit(w);
  for (uint8_t c = 0; c < channels; ++c) {
    if (!job->asj_Present[c]) continue;
    ASBD_ChannelState* st = &w->apw_Channels[c];
    // A channel without bits keeps its table entry as it was, so a fresh tile goes on reading as
    // "no data" there.
    if (st->acs_TileBits == 0) continue;
    // The size below is a truncating division and must follow the align: 13 bits taken before
    // padding would count as 1 byte instead of 2.
    if (!ASBD_write_align(w, c)) return false;
    const uint32_t size = st->acs_TileBits / 8;
    w->apw_DataBytes[c] += size;
    if (has_table(job, c, tile)) {
      // The address comes from the saved start, not the current position, because the tile may
      // have run on into later blocks.
      entry_set(job, c, tile,
                asbd_address_pack(job->asj_Wide, job->asj_BlockSize, st->acs_TileStart.asp_Block,
                                  st->acs_TileStart.asp_Offset));
      job->asj_SizeTable[c][tile] = size;
    }
  }
  return true;
}

// The cluster's operation runs first, while the streams still hold what the tile wrote; the
// writer's channels are rewound afterwards. A handle with no cluster or no writer just skips that
// part.
void achd_partition_tile_abort(ACHD_CmpHandle* handle) {
  if (!handle) return;
  if (handle->ach_Cluster) {
    ASBD_ClusterAbandonFn abandon;
    // Copies the function pointer out of the cluster's word 7, byte 56 with 8-byte pointers. The
    // cluster's leading layout must therefore match what asbd.h describes.
    std::memcpy(&abandon, static_cast<const uint8_t*>(handle->ach_Cluster) + kAsbdClusterAbandonSlot * sizeof(void*),
                sizeof abandon);
    if (abandon) abandon(handle->ach_Cluster);
  }
  ASBD_PartitionWriter* w = handle->ach_Writer;
  if (!w || !w->apw_Job) return;
  // Every present channel: the codec may have written channels above its current
  // quality level too.
  const uint8_t channels = channel_limit(w);
  for (uint8_t c = 0; c < channels; ++c) {
    if (w->apw_Job->asj_Present[c]) ASBD_channel_clear(w, c);
  }
}

// No data is copied: both tiles then point at the same bytes, and asj_DataBytes does not grow.
// Blocks are freed by chain rather than by tile, so the sharing causes no double free. Marks in
// channel 0 travel with the entry.
bool ASBD_tile_duplicate(ASBD_Job* job, uint32_t destination, uint32_t source) {
  if (!job || destination >= job->asj_TileCount || source >= job->asj_TileCount) return false;
  const uint32_t channels = std::min<uint32_t>(job->asj_LiveChannels, kAsbdMaxChannels);
  for (uint8_t c = 0; c < channels; ++c) {
    if (!job->asj_AddressTable[c]) continue;
    entry_set(job, c, destination, entry_get(job, c, source));
    job->asj_SizeTable[c][destination] = job->asj_SizeTable[c][source];
  }
  return true;
}

void ASBD_tile_mark_set(ASBD_Job* job, uint32_t tile, uint8_t mark) {
  if (!has_table(job, 0, tile) || (job->asj_Wide && mark >= kAsbdWideMarks)) return;
  const ASBD_TileAddress a = entry_get(job, 0, tile);
  // A tile without data is not marked, because the mark alone would make its entry non-zero and
  // asbd_tile_address_present would then report data.
  if ((a & ~marks_of(job)) == 0) return;
  entry_set(job, 0, tile, a | mark_bit(job, mark));
}

bool ASBD_tile_mark_test(const ASBD_Job* job, uint32_t tile, uint8_t mark) {
  if (!has_table(job, 0, tile) || (job->asj_Wide && mark >= kAsbdWideMarks)) return false;
  return (entry_get(job, 0, tile) & mark_bit(job, mark)) != 0;
}

// Marks are kept in channel 0's table alone, so that is the one table walked. The masking leaves
// block id and offset intact.
void ASBD_tile_marks_clear(ASBD_Job* job) {
  if (!job || job->asj_Empty || !job->asj_AddressTable[0]) return;
  for (uint32_t t = 0; t < job->asj_TileCount; ++t) entry_set(job, 0, t, entry_get(job, 0, t) & ~marks_of(job));
}

ASBD_TileAddress asbd_tile_address_raw(const ASBD_Job* job, uint8_t channel, uint32_t tile) {
  return has_table(job, channel, tile) ? entry_get(job, channel, tile) : 0;
}

bool asbd_tile_address_get(const ASBD_Job* job, uint8_t channel, uint32_t tile, uint32_t* block,
                           uint32_t* offset) {
  if (!has_table(job, channel, tile)) return false;
  // Marks are removed before the zero test, so what is left tells whether the tile has data.
  const ASBD_TileAddress a = entry_get(job, channel, tile) & ~marks_of(job);
  if (a == 0) return false;
  uint32_t b, o;
  asbd_address_unpack(job->asj_Wide, job->asj_BlockSize, a, &b, &o);
  if (b == 0 && o == 0) return false;
  if (block) *block = b;
  if (offset) *offset = o;
  return true;
}

// A size of 0 also stands for a missing table, a tile out of range or a channel never written; the
// result does not tell these apart.
uint32_t asbd_tile_size(ASBD_Inst*, const ASBD_Job* job, uint8_t channel, uint32_t tile) {
  if (!has_table(job, channel, tile) || !job->asj_HoldsData[channel] || !job->asj_SizeTable[channel]) return 0;
  return job->asj_SizeTable[channel][tile];
}

void asbd_tile_size_set(ASBD_Job* job, uint8_t channel, uint32_t tile, uint32_t size) {
  if (has_table(job, channel, tile) && job->asj_SizeTable[channel]) job->asj_SizeTable[channel][tile] = size;
}

uint8_t asbd_job_is_empty(const ASBD_Job* job) { return job->asj_Empty; }

// Answers false for tiles already ended while the job's first writer is still open, since
// asj_Empty drops to 0 at the close.
bool asbd_tile_has_data(const ASBD_PartitionWriter* w, uint32_t tile) {
  const ASBD_Job* job = w ? w->apw_Job : nullptr;
  if (!job || job->asj_Empty) return false;
  for (uint8_t c = 0; c < std::min<uint32_t>(job->asj_ChannelCount, kAsbdMaxChannels); ++c) {
    if (job->asj_Present[c] && has_table(job, c, tile) && (entry_get(job, c, tile) & ~marks_of(job)) != 0) {
      return true;
    }
  }
  return false;
}

// Tests the raw entry, marks included, and so depends on ASBD_tile_mark_set leaving empty tiles
// alone.
bool asbd_tile_address_present(const ASBD_Job* job, uint8_t channel, uint32_t tile) {
  return asbd_tile_address_raw(job, channel, tile) != 0;
}

bool asbd_channel_has_table(const ASBD_Job* job, uint8_t channel) {
  return job && channel < kAsbdMaxChannels && job->asj_AddressTable[channel] != nullptr;
}

bool asbd_tables_complete(const ASBD_Job* job) {
  for (uint8_t c = 0; c < std::min<uint32_t>(job->asj_ChannelCount, kAsbdMaxChannels); ++c) {
    if (job->asj_Present[c] && job->asj_HoldsData[c] && !job->asj_AddressTable[c]) return false;
  }
  return true;
}

// ---- reading ----

ASBD_PartitionWriter* ASBD_read_job_begin(ASBD_Inst* store, ASBD_Job* job) {
  if (!store || !store->asi_Tios) return nullptr;
  auto* alloc = static_cast<TIMM_Inst*>(ASTS_get(store->asi_Tios, 0));
  if (!alloc) return nullptr;
  asbd_lock(store, kAsbdFileId);
  const uint8_t room = job ? job->asj_ChannelCount : store->asi_MaxChannels;
  asbd_unlock(store, kAsbdFileId);
  ASBD_PartitionWriter* h = handle_alloc(store, alloc, std::min<uint8_t>(room, kAsbdMaxChannels));
  if (!h) return nullptr;
  h->apw_Alloc = alloc;
  h->apw_Job = job;
  return h;
}

bool ASBD_read_job_end(ASBD_PartitionWriter* h) {
  if (h) GMM_free(TIMM_get_gmm(h->apw_RecordAlloc), h);
  return true;
}

// Places each channel at the tile's recorded start and opens it on its own, so true means at least
// one channel is readable, not all of them. Checked reads depend on acs_OpenForRead for the rest.
bool asbd_partition_tile_read_begin(ASBD_PartitionWriter* h, uint32_t tile) {
  if (!h || !h->apw_Job || h->apw_Job->asj_Empty || tile >= h->apw_Job->asj_TileCount) return false;
  const ASBD_Job* job = h->apw_Job;
  h->apw_Tile = tile;
  bool any = false;
  const uint8_t channels = channel_limit(h);
  for (uint8_t c = 0; c < channels; ++c) {
    ASBD_ChannelState* st = &h->apw_Channels[c];
    // Cleared before the checks, or a channel skipped for this tile would stay open at the
    // previous tile's position.
    st->acs_OpenForRead = 0;
    uint32_t block, offset;
    if (!job->asj_Present[c] || !asbd_tile_address_get(job, c, tile, &block, &offset)) continue;
    uint8_t* memory = asbd_block_memory(h->apw_Store, block);
    // An offset equal to the payload is accepted: a tile can begin just as the block before it is
    // full, and its bytes then start in the linked block. With 4096-byte blocks, 4092 passes and
    // 4093 is skipped.
    if (!memory || offset >= job->asj_BlockSize - kAsbdLinkBytes + 1) continue;
    st->acs_Block = block;
    st->acs_Memory = memory;
    st->acs_Offset = offset;
    st->acs_Bit = 0;
    st->acs_TileBits = 0;
    st->acs_TileStart = ASBD_StreamPos{block, offset, 0};
    st->acs_OpenForRead = 1;
    any = true;
  }
  return any;
}

// Nothing needs undoing: a read handle takes no blocks, and the next read begin resets the channel
// states.
void asbd_partition_tile_read_end(ASBD_PartitionWriter*) {}
