// MU instance layout, shared by the allocator and its reservation machinery only.
#pragma once

#include <cstdint>

#include "ostra/pell/pell-core/gam/gam.h"
#include "ostra/pell/pell-core/gmm/gmm-mu-freelist.h"
#include "ostra/pell/pell-core/gmm/gmm-mu.h"

inline constexpr uint64_t kMuBlockHeader = 12;     // u64 size + u32 channel
inline constexpr uint64_t kMuMinBlock = 72;
inline constexpr uint64_t kMuChunkHeader = 32;     // prev, next, size, first
inline constexpr uint32_t kMuNoPurpose = 0xFFFFFFFF;
inline constexpr uint64_t kMuReserveMax = 0x7fffffff;

enum MuBaseKind : uint32_t { kMuBaseGam = 0, kMuBaseGmm = 1 };

struct MuPurpose {
  uint8_t mp_Open;
  uint64_t mp_Bytes;
};

// Reservation state of one channel.
struct MuReserve {
  uint32_t* mr_Stack;      // purpose indices, null without purposes
  uint32_t mr_Capacity;
  uint32_t* mr_Top;        // top index, null when empty
  MuPurpose* mr_Table;     // null without purposes
  uint32_t mr_Count;
  uint64_t mr_Total;       // reserved bytes of the open purposes
  uint64_t mr_Channel;     // the channel reserve
  uint64_t mr_Held;        // bytes of base blocks reserved for this channel
};

struct MuChunk {
  MuChunk* mc_Prev;
  MuChunk* mc_Next;
  uint64_t mc_Size;
  uint8_t* mc_First;       // first block
};

// The counters and the reservation totals, read on every call, lie next to the head of
// the list.
struct MuChannel {
  uint64_t mch_InUse;
  uint64_t mch_Obtained;
  MuReserve mch_Reserve;
  GMM_FreeList mch_List;
  MuChunk mch_Head;        // sentinels of the chunk list
  MuChunk mch_Tail;
};

// The fields of the allocation and free paths come first after the GMM_Inst.
struct GmmMu {
  GMM_Inst gmu_Gmm;               // first: the GMM_Inst of this allocator
  MuChannel* gmu_Channels;
  GOS_Mutex* gmu_Lock;
  uint64_t gmu_InUse;
  uint64_t gmu_Peak;
  uint64_t gmu_Watermark;
  uint64_t gmu_Mask;
  uint64_t gmu_Mask2;
  uint64_t gmu_BaseBlockSize;
  uint32_t gmu_ChannelCount;
  uint32_t gmu_LockDepth;         // times the owning thread holds gmu_Lock
  uint8_t gmu_QueryDone;
  uint8_t gmu_Stats;
  uint32_t gmu_BaseKind;
  uint32_t gmu_BaseChannel;
  uint32_t gmu_RecordBlocks;      // GAM blocks that hold the instance
  void* gmu_BaseAllocator;
  uint64_t gmu_BaseUnit;          // GAM block size, or gmu_BaseBlockSize on a GMM
  uint8_t* gmu_Spare;             // instance memory behind the record, given to channel 0
  uint64_t gmu_SpareLength;
  uint64_t gmu_Align;
  GMM_MinimiseFn gmu_Minimise;
  void* gmu_MinimiseContext;
  GMM_AllocFailFn gmu_AllocFail;
  void* gmu_AllocFailContext;
  char gmu_Name[kGmmMuNameChars + 1];
  GOS_Inst* gmu_Gos;
};

inline GmmMu* mu_of(GMM_Inst* g) { return static_cast<GmmMu*>(g->gmm_Impl); }
inline GAM_Inst* mu_gam(GmmMu* mu) { return static_cast<GAM_Inst*>(mu->gmu_BaseAllocator); }

// Reservation machinery (statistics build).
enum MuReserveMode { kMuPurposeMode, kMuChannelMode };
void gmm_mu_reserve_setup(GmmMu* mu, uint8_t* tables, uint32_t purposes, uint32_t capacity);
uint64_t gmm_mu_reserve_area(uint32_t channels, uint32_t purposes, uint32_t capacity, uint64_t align);
bool gmm_mu_reserve_adjust(GmmMu* mu, uint32_t channel, MuReserveMode mode, uint32_t index,
                           int32_t change, uint8_t* flag);
// The channel's active purpose, or null.
MuPurpose* gmm_mu_active_purpose(GmmMu* mu, uint32_t channel);
void gmm_mu_purpose_consume(GmmMu* mu, uint32_t channel, MuPurpose* p, uint64_t n);
void gmm_mu_purpose_credit(GmmMu* mu, uint32_t channel, MuPurpose* p, uint64_t n);
// Re-balances a channel after a free: purpose mode with purposes, else channel mode.
void gmm_mu_reserve_rebalance(GmmMu* mu, uint32_t channel);
// Gives back every channel's held blocks at deletion.
void gmm_mu_reserve_release_all(GmmMu* mu);
// Fills the reservation slots of the operations table.
void gmm_mu_reserve_install(GMM_Inst* gmm, bool stats);
