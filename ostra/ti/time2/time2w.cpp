/*
 * Each call takes an entry index and acts on the TIME2 metric stored there. A create call checks
 * the slot, makes the metric from the set's current context and lets place record its kind and
 * parent; later calls find it through metric_of, whose kind mask filters out unsuitable entries.
 * Parents have to be created before their children. The owner context keeps the set's own memory,
 * while rebind swaps only the current one.
 */
#include "ostra/ti/time2/time2w.h"

#include <cstring>

#include "ostra/ti/time2/time2-priv.h"

namespace {

// A larger count would wrap the byte size to a small allocation, and the fill loop in
// time2w_set_create would write past its end.
constexpr uint64_t kMaxEntries = UINT64_MAX / sizeof(TIME2W_MetricEntry);

TIME2W_MetricEntry* entry(TIME2W_MetricSet* set, uint32_t i) {
  return i < set->tms_Count ? &set->tms_Entries[i] : nullptr;
}

// The metric of entry i when it exists and is of one of the kinds in the mask.
TIME2_Metric* metric_of(TIME2W_MetricSet* set, uint32_t i, uint32_t kinds) {
  TIME2W_MetricEntry* e = entry(set, i);
  // An empty entry has kind 0, the number of kTime2wGroup, so the mask alone cannot tell it from a
  // group.
  if (e == nullptr || e->tme_Metric == nullptr || (kinds & (1u << e->tme_Kind)) == 0) return nullptr;
  return e->tme_Metric;
}

constexpr uint32_t bit(uint32_t k) { return 1u << k; }
constexpr uint32_t kAnyKind = 0xFFFFFFFF;
// Bit k stands for kind k: kinds 1, 2 and 3 give 0xE, which turns double (4) and text (5) entries
// away.
constexpr uint32_t kValueKinds = bit(kTime2wInt) | bit(kTime2wCounter) | bit(kTime2wBool);
constexpr uint32_t kTimerKinds = bit(kTime2wWall) | bit(kTime2wStats) | bit(kTime2wProcess) | bit(kTime2wThread) |
                                 bit(kTime2wStack) | bit(kTime2wGroupTimer) | bit(kTime2wIdle);
constexpr uint32_t kMemoryKinds = bit(kTime2wGamMemory) | bit(kTime2wGmmMemory);

// Stores a new metric in entry i under entry parent; a missing parent makes it a root.
void place(TIME2W_MetricSet* set, uint32_t kind, uint32_t parent, uint32_t i, TIME2_Metric* m) {
  TIME2W_MetricEntry* e = &set->tms_Entries[i];
  e->tme_Metric = m;
  e->tme_Kind = kind;
  // With parent 0 still empty, entry 2 keeps tme_Parent 2, and creating entry 0 later does not
  // adopt it.
  e->tme_Parent = i;
  if (parent == i) return;
  TIME2_Metric* p = set->tms_Entries[parent].tme_Metric;
  if (p == nullptr) return;  // a root, so that the set's destroy still frees it
  e->tme_Parent = parent;
  TIME2_metric_add_child(set->tms_Current, p, m);
}

// An entry that may take a new metric: inside the set, with its parent inside too,
// and empty (a second create would lose the first metric's subtree).
bool can_create(TIME2W_MetricSet* set, uint32_t parent, uint32_t i) {
  // The current context is null after a rebind that got none; creation then stops here.
  return i < set->tms_Count && parent < set->tms_Count && set->tms_Entries[i].tme_Metric == nullptr &&
         set->tms_Current != nullptr;
}

}  // namespace

TIME2W_MetricSet* time2w_set_create(TIME2_Inst* instance, uint64_t count) {
  if (count > kMaxEntries) return nullptr;
  // This reference is separate from those the two blocks hold, so the failure path releases it as
  // well as freeing them.
  TIME2_ThreadContext* c = TIME2_thread_context_get(instance);
  if (c == nullptr) return nullptr;
  auto* set = static_cast<TIME2W_MetricSet*>(time2_tc_alloc(c, sizeof(TIME2W_MetricSet)));
  auto* entries = static_cast<TIME2W_MetricEntry*>(
      count != 0 ? time2_tc_alloc(c, count * sizeof(TIME2W_MetricEntry)) : nullptr);
  if (set == nullptr || (count != 0 && entries == nullptr)) {
    time2_tc_free(c, entries);
    time2_tc_free(c, set);
    TIME2_thread_context_release(c);
    return nullptr;
  }
  for (uint64_t i = 0; i < count; ++i) entries[i] = TIME2W_MetricEntry{nullptr, 0, i};
  *set = TIME2W_MetricSet{instance, c, c, entries, count};
  return set;
}

void time2w_set_destroy(TIME2W_MetricSet* set) {
  TIME2_ThreadContext* owner = set->tms_Owner;
  TIME2_ThreadContext* current = set->tms_Current;
  // Each record goes back to the context that allocated it; roots take their subtrees.
  for (uint64_t i = 0; i < set->tms_Count; ++i) {
    TIME2W_MetricEntry& e = set->tms_Entries[i];
    // If entry 1 hangs under entry 0, destroying 0 frees both. The pointer in entry 1 is then
    // stale, and the tme_Parent test keeps it from being destroyed twice.
    if (e.tme_Metric != nullptr && e.tme_Parent == i) TIME2_metric_destroy(e.tme_Metric, current);
  }
  // The metrics above still needed this context. When it is also the owner, the references of the
  // set's two blocks keep it alive for the frees below.
  TIME2_thread_context_release(current);
  TIME2W_MetricEntry* entries = set->tms_Entries;
  time2_tc_free(owner, entries);
  time2_tc_free(owner, set);
}

void time2w_set_rebind(TIME2W_MetricSet* set) {
  // Taking the new reference first matters when the thread has not changed: releasing first could
  // destroy the context if this set held its last reference.
  TIME2_ThreadContext* next = TIME2_thread_context_get(set->tms_Instance);
  TIME2_thread_context_release(set->tms_Current);
  set->tms_Current = next;
}

TIME2_Metric* time2w_get(TIME2W_MetricSet* set, uint32_t i) { return metric_of(set, i, kAnyKind); }

void time2w_create(TIME2W_MetricSet* set, uint32_t kind, uint32_t parent, uint32_t i, const char* name, uint8_t lock,
                   uint64_t initial) {
  // Text and double have their own creators because their initial contents do not fit a uint64_t.
  // Larger kinds stop here, since metric_of later shifts by the stored number.
  if (!can_create(set, parent, i) || kind == kTime2wText || kind == kTime2wDouble || kind > kTime2wIdle) return;
  TIME2_ThreadContext* c = set->tms_Current;
  // The number passes through unchanged, so the kTime2w values have to agree with
  // TIME2_MetricKind.
  const auto k = static_cast<TIME2_MetricKind>(kind);
  TIME2_Metric* m = kind == kTime2wInt || kind == kTime2wCounter || kind == kTime2wBool
                        ? TIME2_metric_create_value(c, k, name, 0, lock, initial)
                        : TIME2_metric_create(c, k, name, 0, kind == kTime2wIdle ? 0 : lock);
  if (m != nullptr) place(set, kind, parent, i, m);
}

void time2w_create_double(TIME2W_MetricSet* set, uint32_t parent, uint32_t i, const char* name, uint8_t lock,
                          double initial) {
  if (!can_create(set, parent, i)) return;
  TIME2_Metric* m = TIME2_metric_create_double(set->tms_Current, name, 0, lock, initial);
  if (m != nullptr) place(set, kTime2wDouble, parent, i, m);
}

void time2w_create_vtext(TIME2W_MetricSet* set, uint32_t parent, uint32_t i, const char* name, uint8_t lock,
                         const char* format, va_list args) {
  if (!can_create(set, parent, i)) return;
  TIME2_Metric* m = TIME2_metric_create_vtext(set->tms_Current, name, 0, lock, format, args);
  if (m != nullptr) place(set, kTime2wText, parent, i, m);
}

void TIME2W_metric_create_text(TIME2W_MetricSet* set, uint32_t parent, uint32_t i, const char* name, uint8_t lock,
                               const char* format, ...) {
  if (set == nullptr) return;
  va_list args;
  va_start(args, format);
  time2w_create_vtext(set, parent, i, name, lock, format, args);
  va_end(args);
}

void time2w_report(TIME2W_MetricSet* set, uint32_t i, GIO_Stream* stream) {
  // A failed lookup is passed on as null, so the callee has to accept a null metric; the text,
  // watch and update calls rely on the same.
  TIME2_metric_report_tree(metric_of(set, i, kAnyKind), set->tms_Current, stream);
}

void time2w_merge(TIME2W_MetricSet* set, uint32_t i, TIME2W_MetricSet* other, uint32_t j) {
  TIME2_Metric* m = metric_of(set, i, kAnyKind);
  TIME2_Metric* o = metric_of(other, j, kAnyKind);
  if (m != nullptr && o != nullptr) TIME2_metric_merge(m, other->tms_Current, o);
}

void time2w_set_value(TIME2W_MetricSet* set, uint32_t i, uint64_t value, bool add) {
  TIME2_Metric* m = metric_of(set, i, kValueKinds);
  if (m == nullptr) return;
  if (add) {
    TIME2_metric_add_value(m, set->tms_Current, value);
  } else {
    TIME2_metric_set_value(m, set->tms_Current, value);
  }
}

void time2w_set_vtext(TIME2W_MetricSet* set, uint32_t i, const char* format, va_list args) {
  TIME2_metric_set_vtext(metric_of(set, i, bit(kTime2wText)), set->tms_Current, format, args);
}

void TIME2W_metric_set_text(TIME2W_MetricSet* set, uint32_t i, const char* format, ...) {
  if (set == nullptr) return;
  va_list args;
  va_start(args, format);
  time2w_set_vtext(set, i, format, args);
  va_end(args);
}

void time2w_timer(TIME2W_MetricSet* set, uint32_t i, bool start) {
  TIME2_Metric* m = metric_of(set, i, kTimerKinds);
  if (m == nullptr) return;
  if (start) {
    TIME2_timer_start(m, set->tms_Current);
  } else {
    TIME2_timer_stop(m, set->tms_Current);
  }
}

void time2w_watch(TIME2W_MetricSet* set, uint32_t i, uint32_t kind, void* allocator) {
  // The void pointer carries no type, so the one-bit mask keeps allocators apart: a GMM watch
  // (0x2000) on a GAM entry (0x1000) finds no metric.
  TIME2_memory_attach(metric_of(set, i, bit(kind)), allocator);
}

void time2w_update(TIME2W_MetricSet* set, uint32_t i) {
  TIME2_memory_update(metric_of(set, i, kMemoryKinds), set->tms_Current);
}
