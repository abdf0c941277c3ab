/*
 * Holds the parts that block allocators share: filling in an instance from its operation table,
 * default versions of some operations, and the registry of minimise callbacks. The defaults work
 * through the instance's own function pointers, so they serve whatever allocator installed them.
 * The registry keeps a main list, walked in priority order, and a pending list for callbacks
 * registered during a walk. A walk runs begin, then next with enter and leave around each
 * callback, then end, which merges the pending list and frees what was deregistered meanwhile. The
 * registry functions take no lock, so the caller must keep other threads out.
 */
#include <unistd.h>

#include <cstddef>
#include <initializer_list>

#include "ostra/pell/pell-core/gam/gam.h"
#include "ostra/pell/pell-core/gam/gam-ut-fail.h"

namespace {
// What the allocator statistics report reads of a GAM.
const GMM_GamReportOps kReportOps = {
    [](void* g) { return static_cast<GAM_Inst*>(g)->gam_Name; },
    [](void* g) { return static_cast<GAM_Inst*>(g)->gam_Kind; },
    [](void* g) { return static_cast<GAM_Inst*>(g)->gam_GetBlocksize(static_cast<GAM_Inst*>(g)); },
    [](void* g) { return static_cast<GAM_Inst*>(g)->gam_Children; },
    [](void* g) {
      // An allocator without a lock is reported on unlocked; the unlock entry below makes the same
      // test, so the two stay paired.
      if (GOS_Mutex* m = static_cast<GAM_Inst*>(g)->gam_Lock) GOS_mutex_lock(m);
    },
    [](void* g) {
      if (GOS_Mutex* m = static_cast<GAM_Inst*>(g)->gam_Lock) GOS_mutex_unlock(m);
    },
};
}  // namespace

// Copies each operation pointer out of the table, so calls go through the instance and not through
// ops. gam_Self is only prepared here; linking it into a parent's children is a separate step with
// gam_ut_register_child.
void gam_instance_init(GAM_Inst* gam, const char* kind, const char* name, GOS_Mutex* lock,
                       void* impl, const GAM_Ops* ops) {
  gam->gam_Impl = impl;
  gam->gam_Kind = kind;
  gam->gam_Name = name;
  gam->gam_Delete = ops->Delete;
  gam->gam_Alloc = ops->Alloc;
  gam->gam_AllocExtended = ops->AllocExtended;
  gam->gam_AllocRequest = ops->AllocRequest;
  gam->gam_Free = ops->Free;
  gam->gam_FreeChannel = ops->FreeChannel;
  gam->gam_FreeAll = ops->FreeAll;
  gam->gam_Reserve = ops->Reserve;
  gam->gam_ReserveExt = ops->ReserveExt;
  gam->gam_GetBlocksize = ops->GetBlocksize;
  gam->gam_MarkTransient = ops->MarkTransient;
  gam->gam_IncrementReference = ops->IncrementReference;
  gam->gam_RegisterMinimise = ops->RegisterMinimise;
  gam->gam_DeRegisterMinimise = ops->DeRegisterMinimise;
  gam->gam_ForwardQuery = ops->ForwardQuery;
  gam->gam_ForwardCall = ops->ForwardCall;
  gam->gam_NegateFlag = ops->NegateFlag;
  gam->gam_PeakMemUsuage = ops->PeakMemUsuage;
  gam->gam_Status = ops->Status;
  gam->gam_IsPtrValid = ops->IsPtrValid;
  gam->gam_IsPtrInChan = ops->IsPtrInChan;
  gam->gam_IsBlkPtrValid = ops->IsBlkPtrValid;
  gam->gam_IsBlkPtrInChan = ops->IsBlkPtrInChan;
  gam->gam_IntegrityCheck = ops->IntegrityCheck;
  gam->gam_CurrentAllocCount = ops->CurrentAllocCount;
  gam->gam_CurrentChanAllocCount = ops->CurrentChanAllocCount;
  gam->gam_GetReservation = ops->GetReservation;
  gam->gam_AllocContiguous = ops->AllocContiguous;
  gam->gam_FreeContiguous = ops->FreeContiguous;
  gam->gam_WatermarkAllocCount = ops->WatermarkAllocCount;
  gam->gam_ResetWatermark = ops->ResetWatermark;
  gam->gam_RegisterChild = ops->RegisterChild;
  gam->gam_DeRegisterChild = ops->DeRegisterChild;
  gam->gam_Lock = lock;
  gam->gam_Children = nullptr;
  gam->gam_Self = GMM_ChildNode{};
  gam->gam_Self.gcn_Next = nullptr;
  gam->gam_Self.gcn_IsGam = 1;
  gam->gam_Self.gcn_Allocator = impl;
  // Each instance passes the same constant table, so repeating this for every allocator changes
  // nothing.
  gmm_set_gam_report_ops(&kReportOps);
}

// Covers only the operations that every allocator must supply. Others, such as gam_AllocRequest,
// gam_Reserve and gam_AllocContiguous, may be null and still pass.
bool GAM_ut_debug_integrity_check_default(GAM_Inst* gam) {
  struct Mandatory { bool set; const char* expr; };
// Makes the test and the printed text from one name, so the two cannot disagree.
#define GAM_MANDATORY(op) {gam->op != nullptr, "NULL != allocator->" #op}
  const Mandatory kOps[] = {
      GAM_MANDATORY(gam_Delete),           GAM_MANDATORY(gam_Alloc),
      GAM_MANDATORY(gam_AllocExtended),    GAM_MANDATORY(gam_Free),
      GAM_MANDATORY(gam_FreeChannel),      GAM_MANDATORY(gam_GetBlocksize),
      GAM_MANDATORY(gam_MarkTransient),    GAM_MANDATORY(gam_IncrementReference),
      GAM_MANDATORY(gam_RegisterMinimise), GAM_MANDATORY(gam_DeRegisterMinimise),
      GAM_MANDATORY(gam_PeakMemUsuage),    GAM_MANDATORY(gam_Status),
      GAM_MANDATORY(gam_IsPtrValid),       GAM_MANDATORY(gam_IsPtrInChan),
      GAM_MANDATORY(gam_IsBlkPtrValid),    GAM_MANDATORY(gam_IsBlkPtrInChan),
      GAM_MANDATORY(gam_IntegrityCheck),   GAM_MANDATORY(gam_CurrentAllocCount),
      GAM_MANDATORY(gam_CurrentChanAllocCount),
  };
#undef GAM_MANDATORY
  for (size_t i = 0; i < sizeof kOps / sizeof kOps[0]; ++i) {
    if (!kOps[i].set) {
      // Only the first missing operation is reported.
      gam_ut_print_fail(kOps[i].expr, __FILE__, __LINE__,
                        "GAM_ut_debug_integrity_check_default", 448, "$Revision: 18085 $");
      return false;
    }
  }
  return true;
}

// Tries one run of total blocks, then one run of minimum blocks, then runs of piece blocks until
// one fails. With total 10, minimum 4 and piece 3, the fallback fills entries 0 to 3, 4 to 6 and 7
// to 9. Success can be partial, so the caller must look for null entries at the end. It needs
// gam_AllocContiguous to be set and minimum to be no more than total. The full wait is passed to
// each attempt, so the waits can add up.
bool gam_ut_alloc_extended(GAM_Inst* gam, void** array, uint32_t minimum, uint32_t total,
                           uint32_t piece, uint8_t channel, uint32_t wait) {
  if (total == 0) return true;
  uint64_t block = gam->gam_GetBlocksize(gam);
  auto fill = [&](uint32_t from, uint32_t n, void* first) {
    for (uint32_t i = 0; i < n; ++i) array[from + i] = static_cast<uint8_t*>(first) + i * block;
  };
  void* first = nullptr;
  if (gam->gam_AllocContiguous(gam, &first, total, channel, wait)) {
    fill(0, total, first);
    return true;
  }
  // Entries that are never filled must read as null, both for a caller given a partial result and
  // for the gam_Free call below.
  for (uint32_t i = 0; i < total; ++i) array[i] = nullptr;
  uint32_t missing = total;
  if (minimum != 0 && gam->gam_AllocContiguous(gam, &first, minimum, channel, wait)) {
    fill(0, minimum, first);
    missing = total - minimum;
  }
  // If the minimum run failed, missing is still total and the pieces start at entry 0, so small
  // runs may yet add up to the minimum.
  while (missing > 0) {
    uint32_t n = piece < missing ? piece : missing;
    // A piece of 0 ends the loop here, which would otherwise never make progress.
    if (n == 0 || !gam->gam_AllocContiguous(gam, &first, n, channel, wait)) break;
    fill(total - missing, n, first);
    missing -= n;
  }
  // With minimum 4 and piece 3, one piece after a failed minimum run gives 3 blocks and is undone,
  // while two give 6 and are kept. With minimum 0, even an array of nulls counts as success.
  if (missing == 0 || total - missing >= minimum) return true;
  gam->gam_Free(gam, array, total);
  for (uint32_t i = 0; i < total; ++i) array[i] = nullptr;
  return false;
}

// Unpacks the general request fields into the arguments of the matching operation. Their meaning
// depends on kind: the channel is in grq_Second for the plain kinds but in grq_Fourth for the
// extended one. Channels are cut to their low 8 bits, so 494 becomes 238. An unknown kind fails
// without touching the allocator.
bool gam_ut_dispatch_request(GAM_Inst* gam, uint32_t kind, GAM_Request* r,
                             bool (*contiguous_ext)(GAM_Inst*, GAM_Request*)) {
  switch (kind) {
    case kGamRequestAlloc:
      return gam->gam_Alloc(gam, r->grq_Out, r->grq_First, static_cast<uint8_t>(r->grq_Second),
                            r->grq_Third);
    case kGamRequestContiguous:
      return gam->gam_AllocContiguous(gam, r->grq_Out, r->grq_First,
                                      static_cast<uint8_t>(r->grq_Second), r->grq_Third);
    case kGamRequestFromReserve:
      return contiguous_ext(gam, r);
    case kGamRequestExtended:
      return gam->gam_AllocExtended(gam, r->grq_Out, r->grq_First, r->grq_Second, r->grq_Third,
                                    static_cast<uint8_t>(r->grq_Fourth),
                                    static_cast<uint32_t>(r->grq_Fifth));
    default:
      return false;
  }
}

namespace {
// A request whose grq_Fourth has a non-zero low byte is refused; otherwise it is served as an
// ordinary contiguous one. Only that byte counts, so 0x100 passes as zero.
bool default_from_reserve(GAM_Inst* gam, GAM_Request* r) {
  if ((r->grq_Fourth & 0xFF) != 0) return false;
  return gam->gam_AllocContiguous(gam, r->grq_Out, r->grq_First,
                                  static_cast<uint8_t>(r->grq_Second), r->grq_Third);
}
}  // namespace

bool gam_ut_alloc_request_default(GAM_Inst* gam, uint32_t kind, GAM_Request* request) {
  return gam_ut_dispatch_request(gam, kind, request, default_from_reserve);
}

// The caller's node is linked in directly at the front, so it must outlive its registration. It
// must not be registered twice: a node already at the front would end up pointing to itself, and
// walks of the list would not end.
void gam_ut_register_child(GAM_Inst* gam, GMM_ChildNode* child) {
  if (gam->gam_Lock != nullptr) GOS_mutex_lock(gam->gam_Lock);
  child->gcn_Next = gam->gam_Children;
  gam->gam_Children = child;
  if (gam->gam_Lock != nullptr) GOS_mutex_unlock(gam->gam_Lock);
}

void gam_ut_deregister_child(GAM_Inst* gam, GMM_ChildNode* child) {
  if (gam->gam_Lock != nullptr) GOS_mutex_lock(gam->gam_Lock);
  // Walking the links themselves makes the first child no special case. A child that is not in the
  // list changes nothing.
  for (GMM_ChildNode** p = &gam->gam_Children; *p != nullptr; p = &(*p)->gcn_Next) {
    if (*p == child) {
      *p = child->gcn_Next;
      break;
    }
  }
  if (gam->gam_Lock != nullptr) GOS_mutex_unlock(gam->gam_Lock);
}

// No flag can be negated by default, so only the empty request succeeds.
bool gam_ut_negate_flag(GAM_Inst*, uint8_t flag) { return flag == 0; }

// --- Minimise registry -------------------------------------------------------------

namespace {

// Links node after every node of priority <= its own.
void insert_ordered(GAM_MinimiseNode** list, GAM_MinimiseNode* node) {
  // Equal priorities keep their order of registration: a new 5 put into 1, 5, 8 lands between the
  // 5 and the 8.
  GAM_MinimiseNode** p = list;
  while (*p != nullptr && (*p)->gmn_Priority <= node->gmn_Priority) p = &(*p)->gmn_Next;
  node->gmn_Next = *p;
  *p = node;
}

// Nodes marked deleted are passed over, so a callback deregistered during a walk can be registered
// again before the walk ends.
bool live_in(const GAM_MinimiseNode* n, void* context, GAM_MinimiseFn callback) {
  for (; n != nullptr; n = n->gmn_Next)
    if (n->gmn_Context == context && n->gmn_Callback == callback && n->gmn_Deleted == 0) return true;
  return false;
}

void free_list(GAM_MinimiseRegistry* reg, GAM_MinimiseNode** list, bool deleted_only) {
  for (GAM_MinimiseNode** p = list; *p != nullptr;) {
    GAM_MinimiseNode* n = *p;
    // After a removal p stays where it is, since it already leads to the following node.
    if (!deleted_only || n->gmn_Deleted != 0) {
      *p = n->gmn_Next;
      GMM_free(reg->gmr_Allocator, n);
    } else {
      p = &n->gmn_Next;
    }
  }
}

}  // namespace

void gam_ut_minimise_init(GAM_MinimiseRegistry* reg, GMM_Inst* allocator) {
  *reg = GAM_MinimiseRegistry{};
  reg->gmr_Allocator = allocator;
}

bool gam_ut_minimise_is_registered(const GAM_MinimiseRegistry* reg, void* context,
                                   GAM_MinimiseFn callback) {
  return live_in(reg->gmr_Main, context, callback) || live_in(reg->gmr_Pending, context, callback);
}

// Touches neither list. The node belongs to the caller until gam_ut_minimise_link accepts it, and
// it is null when the allocator has no memory.
GAM_MinimiseNode* gam_ut_minimise_node(GAM_MinimiseRegistry* reg, void* context, GAM_MinimiseFn callback,
                                       uint32_t priority) {
  auto* node = static_cast<GAM_MinimiseNode*>(GMM_alloc(reg->gmr_Allocator, sizeof(GAM_MinimiseNode), 0));
  if (node != nullptr) *node = GAM_MinimiseNode{nullptr, context, callback, priority, 0, 0};
  return node;
}

// On false the node is neither linked nor freed and stays with the caller.
bool gam_ut_minimise_link(GAM_MinimiseRegistry* reg, GAM_MinimiseNode* node) {
  if (gam_ut_minimise_is_registered(reg, node->gmn_Context, node->gmn_Callback)) return false;
  // During a walk the node goes to the pending list, so the walk does not meet it and its callback
  // first runs in a later one.
  insert_ordered(reg->gmr_Iterating != 0 ? &reg->gmr_Pending : &reg->gmr_Main, node);
  return true;
}

bool gam_ut_minimise_register(GAM_MinimiseRegistry* reg, void* context, GAM_MinimiseFn callback,
                              uint32_t priority) {
  // Tested before allocating, so a duplicate costs no node. The caller cannot tell a duplicate
  // from lack of memory, as both give false.
  if (gam_ut_minimise_is_registered(reg, context, callback)) return false;
  GAM_MinimiseNode* node = gam_ut_minimise_node(reg, context, callback, priority);
  return node != nullptr && gam_ut_minimise_link(reg, node);
}

// Matches on the callback alone, so it removes the registrations of every context that uses it.
bool gam_ut_minimise_deregister(GAM_MinimiseRegistry* reg, GAM_MinimiseFn callback) {
  bool found = false;
  for (GAM_MinimiseNode** list : {&reg->gmr_Main, &reg->gmr_Pending}) {
    for (GAM_MinimiseNode** p = list; *p != nullptr;) {
      GAM_MinimiseNode* n = *p;
      if (n->gmn_Callback != callback || n->gmn_Deleted != 0) {
        p = &n->gmn_Next;
        continue;
      }
      found = true;
      if (reg->gmr_Iterating != 0) {
        // The walk's cursor or a running callback may still refer to this node, so it is only
        // marked and gam_ut_minimise_end frees it.
        n->gmn_Deleted = 1;
        p = &n->gmn_Next;
      } else {
        *p = n->gmn_Next;
        GMM_free(reg->gmr_Allocator, n);
      }
    }
  }
  return found;
}

// Refuses a second walk while one is in progress, and refuses an empty registry;
// gam_ut_minimise_end belongs only after a true result. Looking at the main list is enough,
// because the pending one is filled only during a walk and emptied at its end.
bool gam_ut_minimise_begin(GAM_MinimiseRegistry* reg, GAM_MinimiseNode** cursor) {
  if (reg->gmr_Iterating != 0 || reg->gmr_Main == nullptr) return false;
  reg->gmr_Iterating = 1;
  reg->gmr_Runner = static_cast<uint32_t>(gettid());
  *cursor = reg->gmr_Main;
  return true;
}

GAM_MinimiseNode* gam_ut_minimise_next(GAM_MinimiseRegistry*, GAM_MinimiseNode** cursor) {
  while (*cursor != nullptr && (*cursor)->gmn_Deleted != 0) *cursor = (*cursor)->gmn_Next;
  GAM_MinimiseNode* n = *cursor;
  // The cursor moves on before the callback runs. The node it then points to stays linked until
  // the end of the walk, and if it is deregistered meanwhile the next call skips it.
  if (n != nullptr) *cursor = n->gmn_Next;
  return n;
}

// A plain count and not an atomic one, so enter and leave must run under the same protection as
// gam_ut_minimise_running.
void gam_ut_minimise_enter(GAM_MinimiseRegistry*, GAM_MinimiseNode* node) { node->gmn_Running += 1; }

void gam_ut_minimise_leave(GAM_MinimiseRegistry*, GAM_MinimiseNode* node) { node->gmn_Running -= 1; }

// Tells whether another thread's walk is inside this callback. The walking thread itself gets
// false, so a callback that deregisters itself is not told to wait for its own return. Deleted
// nodes still count, because a callback may be deregistered while it runs.
bool gam_ut_minimise_running(const GAM_MinimiseRegistry* reg, GAM_MinimiseFn callback) {
  if (reg->gmr_Iterating == 0 || reg->gmr_Runner == static_cast<uint32_t>(gettid())) return false;
  for (const GAM_MinimiseNode* n = reg->gmr_Main; n != nullptr; n = n->gmn_Next)
    if (n->gmn_Callback == callback && n->gmn_Running != 0) return true;
  return false;
}

// Merges before sweeping, so a node that was both registered and deregistered during the walk is
// freed too. Pending nodes are taken from the front, which keeps equal priorities in order behind
// those already in the main list.
void gam_ut_minimise_end(GAM_MinimiseRegistry* reg) {
  while (reg->gmr_Pending != nullptr) {
    GAM_MinimiseNode* n = reg->gmr_Pending;
    reg->gmr_Pending = n->gmn_Next;
    insert_ordered(&reg->gmr_Main, n);
  }
  free_list(reg, &reg->gmr_Main, true);
  reg->gmr_Iterating = 0;
}

// Frees live and deleted nodes alike, without regard to running callbacks, so it must not be
// called during a walk, whose cursor would be left pointing at freed memory.
void gam_ut_minimise_clear(GAM_MinimiseRegistry* reg) {
  free_list(reg, &reg->gmr_Main, false);
  free_list(reg, &reg->gmr_Pending, false);
  reg->gmr_Iterating = 0;
}
