// Helpers shared by the store, the bit streams and the serialisers.
#pragma once

#include <cstring>

#include "ostra/arr/as/asbd/asbd.h"
#include "ostra/ti/tios/tios.h"

inline constexpr uint32_t kAsbdFileId = 11060;
inline constexpr uint32_t kAsbdBuilderFileId = 11065;

inline void asbd_lock(ASBD_Inst* store, uint32_t file_id) {
  if (store->asi_Mutex) TIOS_mutex_lock(store->asi_Mutex, TIOS_Location{__FILE__, __LINE__, file_id});
}

inline void asbd_unlock(ASBD_Inst* store, uint32_t file_id) {
  if (store->asi_Mutex) TIOS_mutex_unlock(store->asi_Mutex, TIOS_Location{__FILE__, __LINE__, file_id});
}

// The memory of a live block id, or null (ids 0 and none have none).
uint8_t* asbd_block_memory(ASBD_Inst* store, uint32_t id);
// Takes a block id with `bytes` of zero-filled memory; refuses ids from 0x20000 up
// when `narrow`. False (nothing taken) on failure.
bool asbd_block_new(ASBD_Inst* store, uint64_t bytes, bool narrow, uint8_t** memory, uint32_t* id);
// Releases every block of a chain, following links from `first`.
void asbd_chain_free(ASBD_Inst* store, uint32_t first, uint32_t payload);
// Draws the next virtual id under the store mutex.
uint32_t asbd_virtual_id_next(ASBD_Inst* store);

inline bool asbd_is_block_id(uint32_t id) {
  return id != 0 && id != kAsbdNoBlock && id != kAsbdChainEndAlt;
}

// The state of channel c of a writer or read handle, or null when the handle has no
// room for it or no job.
inline ASBD_ChannelState* asbd_channel(ASBD_PartitionWriter* h, uint8_t c) {
  if (!h || !h->apw_Job || c >= h->apw_ChannelRoom) return nullptr;
  return &h->apw_Channels[c];
}
