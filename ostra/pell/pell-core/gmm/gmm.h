// GMM: the engine's byte allocator interface. A GMM_Inst is a record of identity
// fields, 34 operations and a little shared state (lock, child list); each kind (MU,
// MA, UL, CL) builds its record around it and fills it with gmm_instance_init. Every
// allocation names a channel below the allocator's channel count.
#pragma once

#include <cstddef>
#include <cstdint>

struct GMM_Inst;
struct GOS_Mutex;

constexpr uint32_t kGmmNoPurpose = 0xFFFFFFFF;  // reservation index meaning "the channel"

// Called when an allocation runs short: nonzero means memory may have been given back
// and the allocation is tried once more. `bytes_wanted` says how much is missing.
using GMM_MinimiseFn = uint8_t (*)(void* context, GMM_Inst* gmm, uint64_t* bytes_wanted);
// Called when an allocation finally fails.
using GMM_AllocFailFn = void (*)(void* context, GMM_Inst* gmm);

// Node through which an allocator hangs in its parent's child list. GAM instances
// carry the same node with gcn_IsGam 1.
struct GMM_ChildNode {
  GMM_ChildNode* gcn_Next;
  uint8_t gcn_IsGam;
  void* gcn_Allocator;  // the GMM_Inst or GAM_Inst of the child
};

using GMM_RegisterChildFn = void (*)(GMM_Inst* parent, GMM_ChildNode* child);

// Operation types, in table order (1 to 34).
using GMM_DeleteFn = void (*)(GMM_Inst*);
using GMM_RegisterMinimiseFn = bool (*)(GMM_Inst*, GMM_MinimiseFn, void* context);
using GMM_RegisterAllocFailFn = bool (*)(GMM_Inst*, GMM_AllocFailFn, void* context);
using GMM_ForwardQueryFn = bool (*)(GMM_Inst*, uint64_t value, uint8_t flag);
using GMM_ForwardCallFn = bool (*)(GMM_Inst*, uint64_t value);
using GMM_NegateFlagFn = bool (*)(GMM_Inst*, uint8_t flag);
using GMM_AllocFn = void* (*)(GMM_Inst*, uint64_t size, uint32_t channel);
using GMM_FreeFn = void (*)(GMM_Inst*, void* block);
using GMM_FreeChannelFn = void (*)(GMM_Inst*, uint32_t channel);
using GMM_FreeAllFn = void (*)(GMM_Inst*);
using GMM_CallocFn = void* (*)(GMM_Inst*, uint64_t size, uint32_t channel);
using GMM_ReallocFn = void* (*)(GMM_Inst*, void* block, uint64_t new_size);
using GMM_AllocSizeFn = uint64_t (*)(GMM_Inst*, void* block);
using GMM_TruncateFn = void (*)(GMM_Inst*, void* block, uint64_t new_size);
using GMM_ReserveOpenFn = bool (*)(GMM_Inst*, uint32_t channel, uint32_t* index);
using GMM_ReserveCloseFn = bool (*)(GMM_Inst*, uint32_t channel, uint32_t index);
using GMM_ReservePushFn = bool (*)(GMM_Inst*, uint32_t channel, uint32_t index);
using GMM_ReservePopFn = bool (*)(GMM_Inst*, uint32_t channel);
using GMM_SetChanReserveFn = bool (*)(GMM_Inst*, uint32_t channel, uint64_t bytes);
using GMM_GetChanReserveFn = bool (*)(GMM_Inst*, uint32_t channel, uint64_t* bytes);
using GMM_ReserveSetFn = bool (*)(GMM_Inst*, uint32_t channel, uint32_t index, uint64_t bytes);
using GMM_ReserveGrowFn = bool (*)(GMM_Inst*, uint32_t channel, uint32_t index, uint64_t bytes);
using GMM_ReserveShrinkFn = bool (*)(GMM_Inst*, uint32_t channel, uint32_t index, uint64_t bytes);
using GMM_SetInfoFn = void (*)(GMM_Inst*, uint64_t ignored, uint64_t a, uint32_t b, uint32_t c);
using GMM_WatermarkAllocCntFn = uint64_t (*)(GMM_Inst*);
using GMM_ResetWatermarkFn = void (*)(GMM_Inst*);
using GMM_PeakAllocCntFn = uint64_t (*)(GMM_Inst*);
using GMM_IsPtrValidFn = bool (*)(GMM_Inst*, const void* address);
using GMM_IsPtrInChanFn = bool (*)(GMM_Inst*, uint32_t channel, const void* address);
using GMM_IntegrityCheckFn = bool (*)(GMM_Inst*);
using GMM_CurAllocCntFn = void (*)(GMM_Inst*, uint64_t* usage, uint64_t* obtained);
using GMM_CurChanAllocCntFn = void (*)(GMM_Inst*, uint32_t channel, uint64_t* usage, uint64_t* obtained);
using GMM_TotalReservedFn = void (*)(GMM_Inst*, uint64_t* bytes);
using GMM_ReserveInfoFn = void (*)(GMM_Inst*, uint32_t channel, uint32_t* index, uint64_t* bytes);

struct GMM_Inst {
  void* gmm_Impl;             // the kind's record; in this library the GMM_Inst itself
  const char* gmm_KindTag;    // "MU", "MA", "UL", "CL"
  const char* gmm_Name;
  uint32_t gmm_ChannelCount;  // at least 1
  GMM_DeleteFn gmm_Delete;                        // 1
  GMM_RegisterMinimiseFn gmm_RegisterMinimise;    // 2
  GMM_RegisterAllocFailFn gmm_RegisterAllocFail;  // 3
  GMM_ForwardQueryFn gmm_ForwardQuery;            // 4
  GMM_ForwardCallFn gmm_ForwardCall;              // 5
  GMM_NegateFlagFn gmm_NegateFlag;                // 6
  GMM_AllocFn gmm_Alloc;                          // 7
  GMM_FreeFn gmm_Free;                            // 8
  GMM_FreeChannelFn gmm_FreeChannel;              // 9
  GMM_FreeAllFn gmm_FreeAll;                      // 10
  GMM_CallocFn gmm_Calloc;                        // 11
  GMM_ReallocFn gmm_Realloc;                      // 12
  GMM_AllocSizeFn gmm_AllocSize;                  // 13
  GMM_TruncateFn gmm_Truncate;                    // 14
  GMM_ReserveOpenFn gmm_ReserveOpen;              // 15
  GMM_ReserveCloseFn gmm_ReserveClose;            // 16
  GMM_ReservePushFn gmm_ReservePush;              // 17
  GMM_ReservePopFn gmm_ReservePop;                // 18
  GMM_SetChanReserveFn gmm_SetChanReserve;        // 19
  GMM_GetChanReserveFn gmm_GetChanReserve;        // 20
  GMM_ReserveSetFn gmm_ReserveSet;                // 21
  GMM_ReserveGrowFn gmm_ReserveGrow;              // 22
  GMM_ReserveShrinkFn gmm_ReserveShrink;          // 23
  GMM_SetInfoFn gmm_SetInfo;                      // 24
  GMM_WatermarkAllocCntFn gmm_WatermarkAllocCnt;  // 25
  GMM_ResetWatermarkFn gmm_ResetWatermark;        // 26
  GMM_PeakAllocCntFn gmm_PeakAllocCnt;            // 27
  GMM_IsPtrValidFn gmm_IsPtrValid;                // 28
  GMM_IsPtrInChanFn gmm_IsPtrInChan;              // 29
  GMM_IntegrityCheckFn gmm_IntegrityCheck;        // 30
  GMM_CurAllocCntFn gmm_CurAllocCnt;              // 31
  GMM_CurChanAllocCntFn gmm_CurChanAllocCnt;      // 32
  GMM_TotalReservedFn gmm_TotalReserved;          // 33
  GMM_ReserveInfoFn gmm_ReserveInfo;              // 34
  GMM_Inst* gmm_Self;
  uint64_t gmm_Info0;  // the information words: written by gmm_SetInfo, read by nothing
  uint32_t gmm_Info1;
  uint32_t gmm_Info2;
  GOS_Mutex* gmm_Lock;  // only a locked MU allocator has one; recursive
  GMM_RegisterChildFn gmm_RegisterChild;
  GMM_RegisterChildFn gmm_DeRegisterChild;
  GMM_ChildNode* gmm_ChildHead;
  GMM_ChildNode gmm_OwnNode;  // used when this allocator is the child of another
};
static_assert(offsetof(GMM_Inst, gmm_Delete) == 32);
static_assert(offsetof(GMM_Inst, gmm_ReserveInfo) == 32 + 33 * sizeof(void*));
static_assert(offsetof(GMM_Inst, gmm_Self) == 32 + 34 * sizeof(void*));

// Entry functions: each passes its arguments unchanged to the operation of `gmm`.
void GMM_delete(GMM_Inst* gmm);
bool GMM_register_minimise(GMM_Inst* gmm, GMM_MinimiseFn fn, void* context);
bool GMM_register_alloc_fail(GMM_Inst* gmm, GMM_AllocFailFn fn, void* context);
bool GMM_forward_query(GMM_Inst* gmm, uint64_t value, uint8_t flag);
bool GMM_forward_call(GMM_Inst* gmm, uint64_t value);
bool GMM_negate_flag(GMM_Inst* gmm, uint8_t flag);
// A block of at least `size` bytes in `channel`, not cleared; null on failure. Some
// kinds (MA) answer null for size 0, which is then not a lack of memory.
void* GMM_alloc(GMM_Inst* gmm, uint64_t size, uint32_t channel);
// Gives the block back; a null block is ignored.
void GMM_free(GMM_Inst* gmm, void* block);
void GMM_free_channel(GMM_Inst* gmm, uint32_t channel);
void GMM_free_all(GMM_Inst* gmm);
// As GMM_alloc with the first `size` bytes zeroed.
void* GMM_calloc(GMM_Inst* gmm, uint64_t size, uint32_t channel);
// A block holding the old contents up to the smaller size, or null with the old block
// still valid and unchanged. New size 0 gives the block back (except in UL) and
// answers null: callers must not pass 0 and then keep using the block.
void* GMM_realloc(GMM_Inst* gmm, void* block, uint64_t new_size);
uint64_t GMM_alloc_size(GMM_Inst* gmm, void* block);
void GMM_truncate(GMM_Inst* gmm, void* block, uint64_t new_size);
bool GMM_reserve_open(GMM_Inst* gmm, uint32_t channel, uint32_t* index);
bool GMM_reserve_close(GMM_Inst* gmm, uint32_t channel, uint32_t index);
bool GMM_reserve_push(GMM_Inst* gmm, uint32_t channel, uint32_t index);
bool GMM_reserve_pop(GMM_Inst* gmm, uint32_t channel);
bool GMM_set_channel_reserve(GMM_Inst* gmm, uint32_t channel, uint64_t bytes);
bool GMM_get_channel_reserve(GMM_Inst* gmm, uint32_t channel, uint64_t* bytes);
bool GMM_reserve_set(GMM_Inst* gmm, uint32_t channel, uint32_t index, uint64_t bytes);
bool GMM_reserve_grow(GMM_Inst* gmm, uint32_t channel, uint32_t index, uint64_t bytes);
bool GMM_reserve_shrink(GMM_Inst* gmm, uint32_t channel, uint32_t index, uint64_t bytes);
void GMM_set_info(GMM_Inst* gmm, uint64_t ignored, uint64_t a, uint32_t b, uint32_t c);
uint64_t GMM_watermark_alloc_count(GMM_Inst* gmm);
void GMM_reset_watermark(GMM_Inst* gmm);
uint64_t GMM_peak_alloc_count(GMM_Inst* gmm);
bool GMM_is_ptr_valid(GMM_Inst* gmm, const void* address);
bool GMM_is_ptr_in_channel(GMM_Inst* gmm, uint32_t channel, const void* address);
bool GMM_integrity_check(GMM_Inst* gmm);
// Bytes in use and bytes obtained from the allocator's source, into each non-null
// output; the bytes in use are also the result.
uint64_t GMM_current_alloc_count(GMM_Inst* gmm, uint64_t* usage, uint64_t* obtained);
void GMM_current_channel_alloc_count(GMM_Inst* gmm, uint32_t channel, uint64_t* usage,
                                     uint64_t* obtained);
void GMM_total_reserved(GMM_Inst* gmm, uint64_t* bytes);
void GMM_reserve_info(GMM_Inst* gmm, uint32_t channel, uint32_t* index, uint64_t* bytes);

// Fills every field of `gmm`. The three counters come in the order peak, watermark,
// reset but go to table slots 27, 25 and 26. Self := gmm, first information word 0,
// empty child list, own node {null, 0, impl}. Cannot fail.
void gmm_instance_init(GMM_Inst* gmm, const char* kind_tag, const char* name, GOS_Mutex* lock,
                       uint32_t channel_count, void* impl, GMM_DeleteFn del,
                       GMM_RegisterMinimiseFn register_minimise,
                       GMM_RegisterAllocFailFn register_alloc_fail, GMM_ForwardQueryFn forward_query,
                       GMM_ForwardCallFn forward_call, GMM_NegateFlagFn negate_flag,
                       GMM_AllocFn alloc, GMM_FreeFn free, GMM_FreeChannelFn free_channel,
                       GMM_FreeAllFn free_all, GMM_CallocFn calloc, GMM_ReallocFn realloc,
                       GMM_AllocSizeFn alloc_size, GMM_TruncateFn truncate,
                       GMM_ReserveOpenFn reserve_open, GMM_ReserveCloseFn reserve_close,
                       GMM_ReservePushFn reserve_push, GMM_ReservePopFn reserve_pop,
                       GMM_SetChanReserveFn set_chan_reserve, GMM_GetChanReserveFn get_chan_reserve,
                       GMM_ReserveSetFn reserve_set, GMM_ReserveGrowFn reserve_grow,
                       GMM_ReserveShrinkFn reserve_shrink, GMM_SetInfoFn set_info,
                       GMM_PeakAllocCntFn peak, GMM_WatermarkAllocCntFn watermark,
                       GMM_ResetWatermarkFn reset_watermark, GMM_IsPtrValidFn is_ptr_valid,
                       GMM_IsPtrInChanFn is_ptr_in_chan, GMM_IntegrityCheckFn integrity_check,
                       GMM_CurAllocCntFn cur_alloc_cnt, GMM_CurChanAllocCntFn cur_chan_alloc_cnt,
                       GMM_TotalReservedFn total_reserved, GMM_ReserveInfoFn reserve_info,
                       GMM_RegisterChildFn register_child, GMM_RegisterChildFn deregister_child);

// The older initialiser: fills the given operations, the forwarding and reservation
// slots with the stubs, self and the first information word; leaves kind tag, name,
// channel count, lock, child hooks and slots 33 and 34 as they are. Nothing calls it.
void gmm_instance_init_basic(GMM_Inst* gmm, void* impl, GMM_DeleteFn del,
                             GMM_RegisterMinimiseFn register_minimise,
                             GMM_RegisterAllocFailFn register_alloc_fail, GMM_AllocFn alloc,
                             GMM_FreeFn free, GMM_FreeChannelFn free_channel, GMM_FreeAllFn free_all,
                             GMM_CallocFn calloc, GMM_ReallocFn realloc, GMM_AllocSizeFn alloc_size,
                             GMM_TruncateFn truncate, GMM_SetInfoFn set_info, GMM_PeakAllocCntFn peak,
                             GMM_WatermarkAllocCntFn watermark, GMM_ResetWatermarkFn reset_watermark,
                             GMM_IsPtrValidFn is_ptr_valid, GMM_IsPtrInChanFn is_ptr_in_chan,
                             GMM_IntegrityCheckFn integrity_check, GMM_CurAllocCntFn cur_alloc_cnt,
                             GMM_CurChanAllocCntFn cur_chan_alloc_cnt);

// Puts `child` at the head of the parent's child list, under the parent's lock if any.
void gmm_RegisterChild(GMM_Inst* parent, GMM_ChildNode* child);
// Unlinks `child` from the parent's list; the list is unchanged when it is not there.
void gmm_DeRegisterChild(GMM_Inst* parent, GMM_ChildNode* child);

// True when the 17 mandatory operations are set; at the first one missing prints the
// failure line to GIO_std_err and answers false.
bool gmm_ut_debug_integrity_check_default(GMM_Inst* gmm);

// Shared operations for the kinds.
void* gmm_ut_calloc(GMM_Inst* gmm, uint64_t size, uint32_t channel);  // GMM_alloc, then zeroed
void* gmm_ut_realloc(GMM_Inst* gmm, void* block, uint64_t new_size);  // via alloc_size/truncate
void gmm_ut_set_info(GMM_Inst* gmm, uint64_t ignored, uint64_t a, uint32_t b, uint32_t c);
void gmm_ut_no_truncate(GMM_Inst* gmm, void* block, uint64_t new_size);
bool gmm_ut_negate_flag(GMM_Inst* gmm, uint8_t flag);                  // true when flag is 0
void gmm_ut_total_reserved_none(GMM_Inst* gmm, uint64_t* bytes);         // bytes := 0
void gmm_ut_reserve_info_none(GMM_Inst* gmm, uint32_t channel, uint32_t* index, uint64_t* bytes);

// Constant stubs for any slot whose result is a bool: assign `gmm_ut_false` or
// `gmm_ut_true` to the slot and the arguments follow from the slot's type.
template <typename... Args>
bool gmm_ut_false(GMM_Inst*, Args...) {
  return false;
}
template <typename... Args>
bool gmm_ut_true(GMM_Inst*, Args...) {
  return true;
}

// Prints the allocator tree below a GMM (is_gam 0) or a GAM (is_gam 1) to GIO_std_out.
void GMM_print_statistics(void* allocator, uint8_t is_gam);

// What the statistics report needs of a GAM; the GAM module installs it. Without it,
// GAM nodes are left out of the report.
struct GMM_GamReportOps {
  const char* (*name)(void* gam);
  const char* (*kind_tag)(void* gam);
  uint64_t (*block_size)(void* gam);
  GMM_ChildNode* (*child_head)(void* gam);
  void (*lock)(void* gam);    // may be null
  void (*unlock)(void* gam);  // may be null
};
void gmm_set_gam_report_ops(const GMM_GamReportOps* ops);
