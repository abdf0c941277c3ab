// GAM: the engine's allocator of fixed-size base blocks. A GAM_Inst is a record of
// identity fields and operations; callers outside the GAM kinds use only the table.
// Block counts are u32, channels u8, waits u32 seconds (0: no waiting).
#pragma once

#include <cstdint>

#include "ostra/pell/pell-core/gmm/gmm.h"
#include "ostra/pell/pell-core/gos/gos.h"

struct GAM_Inst;

// Minimise callback: nonzero when memory may have been given back (try again).
using GAM_MinimiseFn = uint8_t (*)(void* context, GAM_Inst* gam, uint32_t* blocks_wanted);

// Shortage record: lets a base ask the requester how much it still lacks.
struct GAM_Shortage {
  uint64_t (*gsh_Query)(void* context);  // bytes still missing
  void* gsh_Context;
  GAM_Shortage* gsh_Requester;           // the requester's own record, or null
};

// Request record of gam_AllocRequest (see GAM_RequestKind for the field meanings).
struct GAM_Request {
  void** grq_Out;        // kind 0, 3: block array; kinds 1, 2: first block out
  uint32_t grq_First;    // kinds 0-2: n; kind 3: minimum
  uint32_t grq_Second;   // kinds 0-2: channel; kind 3: total
  uint32_t grq_Third;    // kinds 0-2: wait; kind 3: piece
  uint32_t grq_Fourth;   // kind 2: from-reservation flag (low byte); kind 3: channel
  uint64_t grq_Fifth;    // kind 2: GAM_Shortage* of the requester; kind 3: wait (low 32 bits)
  uint8_t* grq_Flag;     // kind 2: final-failure flag out
};

enum GAM_RequestKind : uint32_t {
  kGamRequestAlloc = 0,
  kGamRequestContiguous = 1,
  kGamRequestFromReserve = 2,
  kGamRequestExtended = 3,
};

struct GAM_Inst {
  void* gam_Impl;          // the kind's own object
  const char* gam_Kind;    // "ST" for the standard GAM
  const char* gam_Name;
  void (*gam_Delete)(GAM_Inst*, uint8_t* blocks_left);
  bool (*gam_Alloc)(GAM_Inst*, void** array, uint32_t n, uint8_t channel, uint32_t wait);
  bool (*gam_AllocExtended)(GAM_Inst*, void** array, uint32_t minimum, uint32_t total,
                            uint32_t piece, uint8_t channel, uint32_t wait);
  bool (*gam_AllocRequest)(GAM_Inst*, uint32_t kind, GAM_Request* request);
  void (*gam_Free)(GAM_Inst*, void** array, uint32_t n);
  void (*gam_FreeChannel)(GAM_Inst*, uint8_t channel);
  void (*gam_FreeAll)(GAM_Inst*);
  bool (*gam_Reserve)(GAM_Inst*, uint8_t channel, int32_t change, uint8_t* flag);
  bool (*gam_ReserveExt)(GAM_Inst*, uint8_t channel, int32_t change, uint64_t pass_a,
                         uint64_t pass_b, uint8_t* abort, uint8_t* flag);
  uint64_t (*gam_GetBlocksize)(GAM_Inst*);
  bool (*gam_MarkTransient)(GAM_Inst*, void** array, uint32_t n);
  bool (*gam_IncrementReference)(GAM_Inst*, void** array, uint32_t n);
  bool (*gam_RegisterMinimise)(GAM_Inst*, void* context, GAM_MinimiseFn callback, uint32_t priority);
  bool (*gam_DeRegisterMinimise)(GAM_Inst*, GAM_MinimiseFn callback);
  bool (*gam_ForwardQuery)(GAM_Inst*, uint64_t value, uint8_t flag);
  bool (*gam_ForwardCall)(GAM_Inst*, uint64_t a, uint64_t b, uint64_t c, uint64_t d);
  bool (*gam_NegateFlag)(GAM_Inst*, uint8_t flag);
  uint32_t (*gam_PeakMemUsuage)(GAM_Inst*);
  bool (*gam_Status)(GAM_Inst*, uint32_t* free_blocks, uint32_t* largest_run,
                     uint32_t* free_and_transient, uint32_t* largest_request, uint32_t* allocated);
  bool (*gam_IsPtrValid)(GAM_Inst*, const void* address);
  bool (*gam_IsPtrInChan)(GAM_Inst*, uint8_t channel, const void* address);
  bool (*gam_IsBlkPtrValid)(GAM_Inst*, const void* address);
  bool (*gam_IsBlkPtrInChan)(GAM_Inst*, uint8_t channel, const void* address);
  bool (*gam_IntegrityCheck)(GAM_Inst*);
  bool (*gam_CurrentAllocCount)(GAM_Inst*, uint32_t* allocated, uint32_t* free_blocks);
  bool (*gam_CurrentChanAllocCount)(GAM_Inst*, uint8_t channel, uint32_t* blocks, uint32_t* second);
  bool (*gam_GetReservation)(GAM_Inst*, uint64_t* blocks);
  bool (*gam_AllocContiguous)(GAM_Inst*, void** first, uint32_t n, uint8_t channel, uint32_t wait);
  void (*gam_FreeContiguous)(GAM_Inst*, void* first, uint32_t n);
  uint32_t (*gam_WatermarkAllocCount)(GAM_Inst*);
  uint32_t (*gam_ResetWatermark)(GAM_Inst*);
  void (*gam_RegisterChild)(GAM_Inst*, GMM_ChildNode* child);
  void (*gam_DeRegisterChild)(GAM_Inst*, GMM_ChildNode* child);
  GOS_Mutex* gam_Lock;       // guards the child list; null: no locking
  GMM_ChildNode* gam_Children;
  GMM_ChildNode gam_Self;    // this GAM's node in its parent's child list
};

// The operations of a GAM kind, in gam_instance_init's argument order.
struct GAM_Ops {
  decltype(GAM_Inst::gam_Delete) Delete;
  decltype(GAM_Inst::gam_RegisterMinimise) RegisterMinimise;
  decltype(GAM_Inst::gam_DeRegisterMinimise) DeRegisterMinimise;
  decltype(GAM_Inst::gam_ForwardQuery) ForwardQuery;
  decltype(GAM_Inst::gam_ForwardCall) ForwardCall;
  decltype(GAM_Inst::gam_NegateFlag) NegateFlag;
  decltype(GAM_Inst::gam_Alloc) Alloc;
  decltype(GAM_Inst::gam_AllocContiguous) AllocContiguous;
  decltype(GAM_Inst::gam_AllocExtended) AllocExtended;
  decltype(GAM_Inst::gam_AllocRequest) AllocRequest;
  decltype(GAM_Inst::gam_Free) Free;
  decltype(GAM_Inst::gam_FreeContiguous) FreeContiguous;
  decltype(GAM_Inst::gam_FreeChannel) FreeChannel;
  decltype(GAM_Inst::gam_FreeAll) FreeAll;
  decltype(GAM_Inst::gam_Reserve) Reserve;
  decltype(GAM_Inst::gam_ReserveExt) ReserveExt;
  decltype(GAM_Inst::gam_GetBlocksize) GetBlocksize;
  decltype(GAM_Inst::gam_MarkTransient) MarkTransient;
  decltype(GAM_Inst::gam_IncrementReference) IncrementReference;
  decltype(GAM_Inst::gam_IntegrityCheck) IntegrityCheck;
  decltype(GAM_Inst::gam_PeakMemUsuage) PeakMemUsuage;
  decltype(GAM_Inst::gam_IsPtrValid) IsPtrValid;
  decltype(GAM_Inst::gam_IsPtrInChan) IsPtrInChan;
  decltype(GAM_Inst::gam_IsBlkPtrValid) IsBlkPtrValid;
  decltype(GAM_Inst::gam_IsBlkPtrInChan) IsBlkPtrInChan;
  decltype(GAM_Inst::gam_CurrentAllocCount) CurrentAllocCount;
  decltype(GAM_Inst::gam_CurrentChanAllocCount) CurrentChanAllocCount;
  decltype(GAM_Inst::gam_Status) Status;
  decltype(GAM_Inst::gam_WatermarkAllocCount) WatermarkAllocCount;
  decltype(GAM_Inst::gam_ResetWatermark) ResetWatermark;
  decltype(GAM_Inst::gam_GetReservation) GetReservation;
  decltype(GAM_Inst::gam_RegisterChild) RegisterChild;
  decltype(GAM_Inst::gam_DeRegisterChild) DeRegisterChild;
};

// Stores every field, empties the child list and sets the own child node to
// {null, 1, impl}. Cannot fail.
void gam_instance_init(GAM_Inst* gam, const char* kind, const char* name, GOS_Mutex* lock,
                       void* impl, const GAM_Ops* ops);

// True when the 19 mandatory operations are set; otherwise prints the first missing
// one as an integrity failure and returns false.
bool GAM_ut_debug_integrity_check_default(GAM_Inst* gam);

// total blocks in pieces of at most `piece` when no single run is free; true when at
// least `minimum` entries were filled (the rest stay null).
bool gam_ut_alloc_extended(GAM_Inst* gam, void** array, uint32_t minimum, uint32_t total,
                           uint32_t piece, uint8_t channel, uint32_t wait);

// gam_AllocRequest for kinds that only provide the simpler operations.
bool gam_ut_alloc_request_default(GAM_Inst* gam, uint32_t kind, GAM_Request* request);

// Dispatches a request record to gam_Alloc, gam_AllocContiguous or
// gam_AllocExtended; kind 2 through `contiguous_ext`. Other kinds: false.
bool gam_ut_dispatch_request(GAM_Inst* gam, uint32_t kind, GAM_Request* request,
                             bool (*contiguous_ext)(GAM_Inst*, GAM_Request*));

// Child list operations: push at the head / unlink wherever it is, under gam_Lock.
void gam_ut_register_child(GAM_Inst* gam, GMM_ChildNode* child);
void gam_ut_deregister_child(GAM_Inst* gam, GMM_ChildNode* child);

// Shared forwarding stubs for a GAM without a parent.
bool gam_ut_negate_flag(GAM_Inst* gam, uint8_t flag);

// --- Minimise registry -----------------------------------------------------------

struct GAM_MinimiseNode {
  GAM_MinimiseNode* gmn_Next;
  void* gmn_Context;
  GAM_MinimiseFn gmn_Callback;
  uint32_t gmn_Priority;
  uint8_t gmn_Deleted;
  uint32_t gmn_Running;      // calls of the callback under way (the owner's lock released)
};

// Registrations in ascending priority; while an iteration runs, new ones wait in the
// pending list and removed ones are only marked. Guarded by the owner's lock.
struct GAM_MinimiseRegistry {
  GAM_MinimiseNode* gmr_Main;
  GAM_MinimiseNode* gmr_Pending;
  uint8_t gmr_Iterating;
  GMM_Inst* gmr_Allocator;   // where the nodes come from
  uint32_t gmr_Runner;       // system id of the thread running the iteration
};

void gam_ut_minimise_init(GAM_MinimiseRegistry* reg, GMM_Inst* allocator);
// False for a live duplicate (context, callback) or without memory.
bool gam_ut_minimise_register(GAM_MinimiseRegistry* reg, void* context, GAM_MinimiseFn callback,
                              uint32_t priority);
// The two halves of registering, for owners that must not allocate under their
// lock: a new node (null without memory), then linking it (false for a duplicate;
// the node is then the caller's to free).
GAM_MinimiseNode* gam_ut_minimise_node(GAM_MinimiseRegistry* reg, void* context, GAM_MinimiseFn callback,
                                       uint32_t priority);
bool gam_ut_minimise_link(GAM_MinimiseRegistry* reg, GAM_MinimiseNode* node);
// Removes every registration of callback; false when there was none.
bool gam_ut_minimise_deregister(GAM_MinimiseRegistry* reg, GAM_MinimiseFn callback);
// True when a live (context, callback) registration exists.
bool gam_ut_minimise_is_registered(const GAM_MinimiseRegistry* reg, void* context,
                                   GAM_MinimiseFn callback);
// Starts an iteration: false when one runs or the main list is empty.
bool gam_ut_minimise_begin(GAM_MinimiseRegistry* reg, GAM_MinimiseNode** cursor);
// Next live node of the running iteration, or null.
GAM_MinimiseNode* gam_ut_minimise_next(GAM_MinimiseRegistry* reg, GAM_MinimiseNode** cursor);
// Brackets one call of node's callback, made with the owner's lock released: a
// deregistration waits until no call of the callback is under way.
void gam_ut_minimise_enter(GAM_MinimiseRegistry* reg, GAM_MinimiseNode* node);
void gam_ut_minimise_leave(GAM_MinimiseRegistry* reg, GAM_MinimiseNode* node);
// True when a call of callback is under way on another thread than the caller's (a
// callback that deregisters itself, or anything it calls, never waits for itself).
bool gam_ut_minimise_running(const GAM_MinimiseRegistry* reg, GAM_MinimiseFn callback);
// Ends the iteration: pending nodes join the main list, deleted nodes are freed.
void gam_ut_minimise_end(GAM_MinimiseRegistry* reg);
// Frees every node of both lists.
void gam_ut_minimise_clear(GAM_MinimiseRegistry* reg);
