// GMM entry functions, the initialiser, child registration and the shared operations.
#include "ostra/pell/pell-core/gmm/gmm.h"

#include <cstring>

#include "ostra/pell/pell-core/gio/gio.h"
#include "ostra/pell/pell-core/gmm/gmm-priv.h"
#include "ostra/pell/pell-core/gos/gos.h"

// The record may lie in memory that its own delete gives back, as a UL's does on a GMM or a GAM,
// so gmm must not be used after this call. Like the other entry functions, this one tests neither
// gmm nor the slot for null.
void GMM_delete(GMM_Inst* gmm) { gmm->gmm_Delete(gmm); }
// A UL keeps one hook: registering overwrites the previous one, and a null fn removes it.
bool GMM_register_minimise(GMM_Inst* gmm, GMM_MinimiseFn fn, void* context) {
  return gmm->gmm_RegisterMinimise(gmm, fn, context);
}
bool GMM_register_alloc_fail(GMM_Inst* gmm, GMM_AllocFailFn fn, void* context) {
  return gmm->gmm_RegisterAllocFail(gmm, fn, context);
}
bool GMM_forward_query(GMM_Inst* gmm, uint64_t value, uint8_t flag) {
  return gmm->gmm_ForwardQuery(gmm, value, flag);
}
bool GMM_forward_call(GMM_Inst* gmm, uint64_t value) { return gmm->gmm_ForwardCall(gmm, value); }
bool GMM_negate_flag(GMM_Inst* gmm, uint8_t flag) { return gmm->gmm_NegateFlag(gmm, flag); }
// The channel is not compared with gmm_ChannelCount here, so a kind that cares about the range has
// to check it itself.
void* GMM_alloc(GMM_Inst* gmm, uint64_t size, uint32_t channel) {
  return gmm->gmm_Alloc(gmm, size, channel);
}
void GMM_free(GMM_Inst* gmm, void* block) {
  // A kind's free that is reached through this function never sees null; a direct call of the slot
  // lacks that test.
  if (block != nullptr) gmm->gmm_Free(gmm, block);
}
void GMM_free_channel(GMM_Inst* gmm, uint32_t channel) { gmm->gmm_FreeChannel(gmm, channel); }
// Has no effect on a UL, whose chunks go back only through GMM_delete.
void GMM_free_all(GMM_Inst* gmm) { gmm->gmm_FreeAll(gmm); }
void* GMM_calloc(GMM_Inst* gmm, uint64_t size, uint32_t channel) {
  return gmm->gmm_Calloc(gmm, size, channel);
}
void* GMM_realloc(GMM_Inst* gmm, void* block, uint64_t new_size) {
  return gmm->gmm_Realloc(gmm, block, new_size);
}
// A UL answers 0 for every block, so a result of 0 does not show that a block is empty or foreign.
uint64_t GMM_alloc_size(GMM_Inst* gmm, void* block) { return gmm->gmm_AllocSize(gmm, block); }
void GMM_truncate(GMM_Inst* gmm, void* block, uint64_t new_size) {
  gmm->gmm_Truncate(gmm, block, new_size);
}
// An allocator whose slot is gmm_ut_false, such as a UL, leaves *index unwritten, so test the
// result before using the index. A UL refuses the other reservation calls down to
// GMM_reserve_shrink in the same way.
bool GMM_reserve_open(GMM_Inst* gmm, uint32_t channel, uint32_t* index) {
  return gmm->gmm_ReserveOpen(gmm, channel, index);
}
bool GMM_reserve_close(GMM_Inst* gmm, uint32_t channel, uint32_t index) {
  return gmm->gmm_ReserveClose(gmm, channel, index);
}
bool GMM_reserve_push(GMM_Inst* gmm, uint32_t channel, uint32_t index) {
  return gmm->gmm_ReservePush(gmm, channel, index);
}
bool GMM_reserve_pop(GMM_Inst* gmm, uint32_t channel) { return gmm->gmm_ReservePop(gmm, channel); }
bool GMM_set_channel_reserve(GMM_Inst* gmm, uint32_t channel, uint64_t bytes) {
  return gmm->gmm_SetChanReserve(gmm, channel, bytes);
}
// *bytes likewise keeps its old value when the slot is gmm_ut_false.
bool GMM_get_channel_reserve(GMM_Inst* gmm, uint32_t channel, uint64_t* bytes) {
  return gmm->gmm_GetChanReserve(gmm, channel, bytes);
}
bool GMM_reserve_set(GMM_Inst* gmm, uint32_t channel, uint32_t index, uint64_t bytes) {
  return gmm->gmm_ReserveSet(gmm, channel, index, bytes);
}
bool GMM_reserve_grow(GMM_Inst* gmm, uint32_t channel, uint32_t index, uint64_t bytes) {
  return gmm->gmm_ReserveGrow(gmm, channel, index, bytes);
}
bool GMM_reserve_shrink(GMM_Inst* gmm, uint32_t channel, uint32_t index, uint64_t bytes) {
  return gmm->gmm_ReserveShrink(gmm, channel, index, bytes);
}
void GMM_set_info(GMM_Inst* gmm, uint64_t ignored, uint64_t a, uint32_t b, uint32_t c) {
  gmm->gmm_SetInfo(gmm, ignored, a, b, c);
}
// A UL answers this and the peak from one running sum, and resetting the watermark does not change
// it.
uint64_t GMM_watermark_alloc_count(GMM_Inst* gmm) { return gmm->gmm_WatermarkAllocCnt(gmm); }
void GMM_reset_watermark(GMM_Inst* gmm) { gmm->gmm_ResetWatermark(gmm); }
uint64_t GMM_peak_alloc_count(GMM_Inst* gmm) { return gmm->gmm_PeakAllocCnt(gmm); }
// What true means depends on the kind: a UL installs gmm_ut_true and accepts whatever address is
// passed, so it proves no ownership there.
bool GMM_is_ptr_valid(GMM_Inst* gmm, const void* address) {
  return gmm->gmm_IsPtrValid(gmm, address);
}
bool GMM_is_ptr_in_channel(GMM_Inst* gmm, uint32_t channel, const void* address) {
  return gmm->gmm_IsPtrInChan(gmm, channel, address);
}
bool GMM_integrity_check(GMM_Inst* gmm) { return gmm->gmm_IntegrityCheck(gmm); }
uint64_t GMM_current_alloc_count(GMM_Inst* gmm, uint64_t* usage, uint64_t* obtained) {
  uint64_t own_usage = 0;
  // The kind may skip a null output, as a UL does, so a local takes its place and the result can
  // be read back. obtained is passed on as it came, and the kind has to cope with null there.
  if (usage == nullptr) usage = &own_usage;
  gmm->gmm_CurAllocCnt(gmm, usage, obtained);
  return *usage;
}
void GMM_current_channel_alloc_count(GMM_Inst* gmm, uint32_t channel, uint64_t* usage,
                                     uint64_t* obtained) {
  // Both outputs go through untouched here, so handling null is entirely up to the kind.
  gmm->gmm_CurChanAllocCnt(gmm, channel, usage, obtained);
}
void GMM_total_reserved(GMM_Inst* gmm, uint64_t* bytes) { gmm->gmm_TotalReserved(gmm, bytes); }
void GMM_reserve_info(GMM_Inst* gmm, uint32_t channel, uint32_t* index, uint64_t* bytes) {
  gmm->gmm_ReserveInfo(gmm, channel, index, bytes);
}

// Several parameters share a function type: peak and watermark, reserve_close and reserve_push,
// reserve_set with reserve_grow and reserve_shrink, register_child and deregister_child. Swapping
// two of them still compiles, so compare a caller's argument order by hand. No pointer is tested
// for null.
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
                       GMM_RegisterChildFn register_child, GMM_RegisterChildFn deregister_child) {
  gmm->gmm_Impl = impl;
  gmm->gmm_KindTag = kind_tag;
  gmm->gmm_Name = name;
  gmm->gmm_ChannelCount = channel_count;
  gmm->gmm_Delete = del;
  gmm->gmm_RegisterMinimise = register_minimise;
  gmm->gmm_RegisterAllocFail = register_alloc_fail;
  gmm->gmm_ForwardQuery = forward_query;
  gmm->gmm_ForwardCall = forward_call;
  gmm->gmm_NegateFlag = negate_flag;
  gmm->gmm_Alloc = alloc;
  gmm->gmm_Free = free;
  gmm->gmm_FreeChannel = free_channel;
  gmm->gmm_FreeAll = free_all;
  gmm->gmm_Calloc = calloc;
  gmm->gmm_Realloc = realloc;
  gmm->gmm_AllocSize = alloc_size;
  gmm->gmm_Truncate = truncate;
  gmm->gmm_ReserveOpen = reserve_open;
  gmm->gmm_ReserveClose = reserve_close;
  gmm->gmm_ReservePush = reserve_push;
  gmm->gmm_ReservePop = reserve_pop;
  gmm->gmm_SetChanReserve = set_chan_reserve;
  gmm->gmm_GetChanReserve = get_chan_reserve;
  gmm->gmm_ReserveSet = reserve_set;
  gmm->gmm_ReserveGrow = reserve_grow;
  gmm->gmm_ReserveShrink = reserve_shrink;
  gmm->gmm_SetInfo = set_info;
  // The counters arrive as peak, watermark, reset; their slots are 27, 25, 26.
  gmm->gmm_PeakAllocCnt = peak;
  gmm->gmm_WatermarkAllocCnt = watermark;
  gmm->gmm_ResetWatermark = reset_watermark;
  gmm->gmm_IsPtrValid = is_ptr_valid;
  gmm->gmm_IsPtrInChan = is_ptr_in_chan;
  gmm->gmm_IntegrityCheck = integrity_check;
  gmm->gmm_CurAllocCnt = cur_alloc_cnt;
  gmm->gmm_CurChanAllocCnt = cur_chan_alloc_cnt;
  gmm->gmm_TotalReserved = total_reserved;
  gmm->gmm_ReserveInfo = reserve_info;
  gmm->gmm_Self = gmm;
  // The other two information words are not touched and keep what the record held, which is zero
  // for a UL because it is created as GmmUl{}.
  gmm->gmm_Info0 = 0;
  gmm->gmm_Lock = lock;
  gmm->gmm_RegisterChild = register_child;
  gmm->gmm_DeRegisterChild = deregister_child;
  // Forgets all children and the link to the siblings, so this has to run before any registration.
  // On an allocator already in a parent's list, clearing the next pointer would cut off the nodes
  // behind it.
  gmm->gmm_ChildHead = nullptr;
  gmm->gmm_OwnNode = GMM_ChildNode{nullptr, 0, impl};
}

void gmm_instance_init_basic(GMM_Inst* gmm, void* impl, GMM_DeleteFn del,
                             GMM_RegisterMinimiseFn register_minimise,
                             GMM_RegisterAllocFailFn register_alloc_fail, GMM_AllocFn alloc,
                             GMM_FreeFn free, GMM_FreeChannelFn free_channel, GMM_FreeAllFn free_all,
                             GMM_CallocFn calloc, GMM_ReallocFn realloc, GMM_AllocSizeFn alloc_size,
                             GMM_TruncateFn truncate, GMM_SetInfoFn set_info, GMM_PeakAllocCntFn peak,
                             GMM_WatermarkAllocCntFn watermark, GMM_ResetWatermarkFn reset_watermark,
                             GMM_IsPtrValidFn is_ptr_valid, GMM_IsPtrInChanFn is_ptr_in_chan,
                             GMM_IntegrityCheckFn integrity_check, GMM_CurAllocCntFn cur_alloc_cnt,
                             GMM_CurChanAllocCntFn cur_chan_alloc_cnt) {
  // The full initialiser with the stubs, then back what this one leaves alone.
  const GMM_Inst kept = *gmm;
  // Identity fields, lock and child hooks are read from the copy, so the record must hold valid
  // values beforehand; in fresh memory their garbage would be carried over. The two forwarding
  // slots, the flag slot and the nine reservation slots become stubs whatever they held.
  gmm_instance_init(gmm, kept.gmm_KindTag, kept.gmm_Name, kept.gmm_Lock, kept.gmm_ChannelCount, impl,
                    del, register_minimise, register_alloc_fail, gmm_ut_false, gmm_ut_false,
                    gmm_ut_negate_flag, alloc, free, free_channel, free_all, calloc, realloc,
                    alloc_size, truncate, gmm_ut_false, gmm_ut_false, gmm_ut_false, gmm_ut_false,
                    gmm_ut_false, gmm_ut_false, gmm_ut_false, gmm_ut_false, gmm_ut_false, set_info,
                    peak, watermark, reset_watermark, is_ptr_valid, is_ptr_in_chan, integrity_check,
                    cur_alloc_cnt, cur_chan_alloc_cnt, kept.gmm_TotalReserved, kept.gmm_ReserveInfo,
                    kept.gmm_RegisterChild, kept.gmm_DeRegisterChild);
  // The call above has emptied both. Putting them back keeps registered children reachable and
  // leaves the parent's list unbroken; the node also keeps its former gcn_Allocator instead of the
  // new impl.
  gmm->gmm_ChildHead = kept.gmm_ChildHead;
  gmm->gmm_OwnNode = kept.gmm_OwnNode;
}

// The list is built from nodes inside the children, so nothing is allocated and a child must be
// taken out before its memory goes. A node may be in one list only once: pushing the current head
// again would link it to itself, and a search for another node would never end.
void gmm_RegisterChild(GMM_Inst* parent, GMM_ChildNode* child) {
  gmm_lock(parent);
  child->gcn_Next = parent->gmm_ChildHead;
  parent->gmm_ChildHead = child;
  gmm_unlock(parent);
}

void gmm_DeRegisterChild(GMM_Inst* parent, GMM_ChildNode* child) {
  gmm_lock(parent);
  // link points at the pointer that leads to the current node, so the head needs no special case.
  // In a list A, B, C, removing B moves link from gmm_ChildHead to A's gcn_Next, which then
  // receives C.
  for (GMM_ChildNode** link = &parent->gmm_ChildHead; *link != nullptr; link = &(*link)->gcn_Next) {
    if (*link == child) {
      *link = child->gcn_Next;
      // Only after the successor has been stored in *link, as this clears the last other copy of
      // it.
      child->gcn_Next = nullptr;
      // Required, not just quicker: after removing the last node *link is null, and the loop's
      // step would go through it.
      break;
    }
  }
  gmm_unlock(parent);
}

// Only reports: it neither stops the program nor returns a verdict, so the caller has to act on
// the failure itself.
void gmm_print_fail(const char* expression, const char* file, int line, const char* function,
                    int id, const char* revision) {
  // A check may run before any session has set up the standard streams.
  GIO_std_streams_init();
  GIO_printf(GIO_std_err, "\n>>>> FAIL (%s) %s:%d %s() [ID %d %s]\n", expression, file, line,
             function, id, revision);
}

// The forwarding, flag, reservation, information, watermark and child slots are not examined, so
// true does not mean that each slot can be called. gmm itself must not be null, because building
// the table already reads its fields.
bool gmm_ut_debug_integrity_check_default(GMM_Inst* gmm) {
  constexpr int kFirstLine = 582;
  constexpr int kCheckId = 666;
  struct Check {
    bool set;
    const char* expression;
  };
  const Check checks[] = {
      {gmm->gmm_Delete != nullptr, "NULL != allocator->gmm_Delete"},
      {gmm->gmm_RegisterMinimise != nullptr, "NULL != allocator->gmm_RegisterMinimise"},
      {gmm->gmm_RegisterAllocFail != nullptr, "NULL != allocator->gmm_RegisterAllocFail"},
      {gmm->gmm_Alloc != nullptr, "NULL != allocator->gmm_Alloc"},
      {gmm->gmm_Free != nullptr, "NULL != allocator->gmm_Free"},
      {gmm->gmm_FreeChannel != nullptr, "NULL != allocator->gmm_FreeChannel"},
      {gmm->gmm_FreeAll != nullptr, "NULL != allocator->gmm_FreeAll"},
      {gmm->gmm_Calloc != nullptr, "NULL != allocator->gmm_Calloc"},
      {gmm->gmm_Realloc != nullptr, "NULL != allocator->gmm_Realloc"},
      {gmm->gmm_AllocSize != nullptr, "NULL != allocator->gmm_AllocSize"},
      {gmm->gmm_Truncate != nullptr, "NULL != allocator->gmm_Truncate"},
      {gmm->gmm_PeakAllocCnt != nullptr, "NULL != allocator->gmm_PeakAllocCnt"},
      {gmm->gmm_IsPtrValid != nullptr, "NULL != allocator->gmm_IsPtrValid"},
      {gmm->gmm_IsPtrInChan != nullptr, "NULL != allocator->gmm_IsPtrInChan"},
      {gmm->gmm_IntegrityCheck != nullptr, "NULL != allocator->gmm_IntegrityCheck"},
      {gmm->gmm_CurAllocCnt != nullptr, "NULL != allocator->gmm_CurAllocCnt"},
      {gmm->gmm_CurChanAllocCnt != nullptr, "NULL != allocator->gmm_CurChanAllocCnt"},
  };
  // The printed line number follows from the position in the table: gmm_Free is the fifth entry,
  // so its absence is reported as 582 + 4 = 586. Inserting or moving an entry shifts the numbers
  // of those behind it.
  int line = kFirstLine;
  for (const Check& c : checks) {
    if (!c.set) {
      gmm_print_fail(c.expression, __FILE__, line, "gmm_ut_debug_integrity_check_default", kCheckId,
                     "$Revision: 18063 $");
      return false;
    }
    ++line;
  }
  return true;
}

// Goes through the kind's own alloc slot, so its minimise and failure hooks apply as usual. Just
// the requested bytes are cleared; any surplus the kind adds to the block keeps its old contents.
void* gmm_ut_calloc(GMM_Inst* gmm, uint64_t size, uint32_t channel) {
  void* block = GMM_alloc(gmm, size, channel);
  if (block != nullptr) std::memset(block, 0, size);
  return block;
}

// Depends on an exact gmm_AllocSize, since that decides between moving and shrinking and sets the
// length of the copy. A null block acts as a plain allocation if the kind reports size 0 for it:
// nothing is copied and GMM_free ignores it.
void* gmm_ut_realloc(GMM_Inst* gmm, void* block, uint64_t new_size) {
  if (new_size == 0) {
    GMM_free(gmm, block);
    return nullptr;
  }
  const uint64_t current = GMM_alloc_size(gmm, block);
  if (current < new_size) {
    // Taken before the old block is freed, so a failure leaves the old one untouched; for a moment
    // both exist. Growing from 100 to 160 bytes needs 160 more and copies 100.
    void* moved = GMM_alloc(gmm, new_size, 0);
    if (moved == nullptr) return nullptr;
    // memcpy must not be given a null source even for length 0, hence the test.
    if (current != 0) std::memcpy(moved, block, current);
    GMM_free(gmm, block);
    return moved;
  }
  // Shrinking happens in place and equal sizes change nothing, so the caller's pointer remains
  // valid either way.
  if (current > new_size) GMM_truncate(gmm, block, new_size);
  return block;
}

void gmm_ut_set_info(GMM_Inst* gmm, uint64_t, uint64_t a, uint32_t b, uint32_t c) {
  gmm->gmm_Info0 = a;
  gmm->gmm_Info1 = b;
  gmm->gmm_Info2 = c;
}

// For a kind that cannot cut a block in place. With this in the truncate slot, gmm_ut_realloc from
// 100 to 40 bytes answers the same block at its old size.
void gmm_ut_no_truncate(GMM_Inst*, void*, uint64_t) {}

bool gmm_ut_negate_flag(GMM_Inst*, uint8_t flag) { return flag == 0; }

void gmm_ut_total_reserved_none(GMM_Inst*, uint64_t* bytes) {
  if (bytes != nullptr) *bytes = 0;
}

// Unlike the stubs that answer false, this one does write its outputs, so a caller sees "no
// reservation, 0 bytes" and not stale values.
void gmm_ut_reserve_info_none(GMM_Inst*, uint32_t, uint32_t* index, uint64_t* bytes) {
  if (index != nullptr) *index = kGmmNoPurpose;
  if (bytes != nullptr) *bytes = 0;
}

// The lock is a GOS mutex the holding thread may take again.
void gmm_lock(GMM_Inst* gmm) {
  // Without a lock both functions do nothing, and threads sharing the allocator must keep their
  // calls apart themselves.
  if (gmm->gmm_Lock != nullptr) {
    GOS_mutex_lock(gmm->gmm_Lock);
  }
}

void gmm_unlock(GMM_Inst* gmm) {
  // Has to come out as it did in gmm_lock, so gmm_Lock must not be set or cleared between the two
  // calls.
  if (gmm->gmm_Lock != nullptr) {
    GOS_mutex_unlock(gmm->gmm_Lock);
  }
}
