// TIME2W: the index-based face of the timing and metrics layer. Every operation
// accepts a null set and then does nothing, so callers never test whether metrics are
// on. Sets exist only against a started TIME2 instance; while the timing layer is not
// started (nothing in the library starts it) every set is null. The null test is
// inline: with timing off a metric call costs one compare.
//
// Indices are checked: an entry i or parent j outside the set, an operation on an entry
// whose metric is missing or of another kind, and a create on an occupied entry do
// nothing. A child whose parent entry holds no metric becomes a root.
#pragma once

#include <cstdarg>
#include <cstdint>

struct TIME2_Inst;
struct TIME2_ThreadContext;
struct TIME2_Metric;
struct GIO_Stream;
struct GAM_Inst;
struct GMM_Inst;

struct TIME2W_MetricEntry {
  TIME2_Metric* tme_Metric;  // null until created
  uint32_t tme_Kind;         // number of the create operation's kind
  uint64_t tme_Parent;       // index of the parent entry; its own index for a root
};

struct TIME2W_MetricSet {
  TIME2_Inst* tms_Instance;
  TIME2_ThreadContext* tms_Owner;    // context the set and its entries came from
  TIME2_ThreadContext* tms_Current;  // context used for metric operations
  TIME2W_MetricEntry* tms_Entries;
  uint64_t tms_Count;
};

// The process-wide instance "ARR-TIME2 Global"; null while the timing layer is not started.
TIME2_Inst* TIME2_global_instance();

// Kinds of the create operations (the entry's kind).
enum : uint32_t {
  kTime2wGroup = 0, kTime2wInt = 1, kTime2wCounter = 2, kTime2wBool = 3, kTime2wDouble = 4, kTime2wText = 5,
  kTime2wWall = 6, kTime2wStats = 7, kTime2wProcess = 8, kTime2wThread = 9, kTime2wStack = 10,
  kTime2wGroupTimer = 11, kTime2wGamMemory = 12, kTime2wGmmMemory = 13, kTime2wIdle = 14,
};

// The live bodies behind the inline null tests below.
TIME2W_MetricSet* time2w_set_create(TIME2_Inst* instance, uint64_t count);
void time2w_set_destroy(TIME2W_MetricSet* set);
void time2w_set_rebind(TIME2W_MetricSet* set);
TIME2_Metric* time2w_get(TIME2W_MetricSet* set, uint32_t i);
void time2w_create(TIME2W_MetricSet* set, uint32_t kind, uint32_t parent, uint32_t i, const char* name, uint8_t lock,
                   uint64_t initial);
void time2w_create_double(TIME2W_MetricSet* set, uint32_t parent, uint32_t i, const char* name, uint8_t lock,
                          double initial);
void time2w_create_vtext(TIME2W_MetricSet* set, uint32_t parent, uint32_t i, const char* name, uint8_t lock,
                         const char* format, va_list args) __attribute__((format(printf, 6, 0)));
void time2w_report(TIME2W_MetricSet* set, uint32_t i, GIO_Stream* stream);
void time2w_merge(TIME2W_MetricSet* set, uint32_t i, TIME2W_MetricSet* other, uint32_t j);
void time2w_set_value(TIME2W_MetricSet* set, uint32_t i, uint64_t value, bool add);
void time2w_set_vtext(TIME2W_MetricSet* set, uint32_t i, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));
void time2w_timer(TIME2W_MetricSet* set, uint32_t i, bool start);
void time2w_watch(TIME2W_MetricSet* set, uint32_t i, uint32_t kind, void* allocator);
void time2w_update(TIME2W_MetricSet* set, uint32_t i);

// A set of count entries on instance, from the calling thread's context; null for a
// null instance (always, in this library) or when memory runs out.
inline TIME2W_MetricSet* TIME2W_metric_set_create(TIME2_Inst* instance, uint64_t count) {
  return instance ? time2w_set_create(instance, count) : nullptr;
}
// Destroys every metric of the set (each root with its subtree) and the set.
inline void TIME2W_metric_set_destroy(TIME2W_MetricSet* set) {
  if (set) time2w_set_destroy(set);
}
// Takes the calling thread's context for a set handed to another thread.
inline void TIME2W_metric_set_rebind(TIME2W_MetricSet* set) {
  if (set) time2w_set_rebind(set);
}
// Metric of entry i; null for a null set or an index outside it.
inline TIME2_Metric* TIME2W_metric_get(TIME2W_MetricSet* set, uint32_t i) { return set ? time2w_get(set, i) : nullptr; }
// The set's current context; null for a null set.
inline TIME2_ThreadContext* TIME2W_metric_set_context(TIME2W_MetricSet* set) {
  return set ? set->tms_Current : nullptr;
}

// Create operations: entry i gets a metric hung under entry parent (a root when
// parent == i); lock gives the metric a lock of its own.
inline void TIME2W_metric_create_group(TIME2W_MetricSet* set, uint32_t parent, uint32_t i, const char* name,
                                       uint8_t lock) {
  if (set) time2w_create(set, kTime2wGroup, parent, i, name, lock, 0);
}
inline void TIME2W_metric_create_int(TIME2W_MetricSet* set, uint32_t parent, uint32_t i, const char* name,
                                     uint8_t lock, uint64_t initial) {
  if (set) time2w_create(set, kTime2wInt, parent, i, name, lock, initial);
}
inline void TIME2W_metric_create_counter(TIME2W_MetricSet* set, uint32_t parent, uint32_t i, const char* name,
                                         uint8_t lock, uint64_t initial) {
  if (set) time2w_create(set, kTime2wCounter, parent, i, name, lock, initial);
}
inline void TIME2W_metric_create_bool(TIME2W_MetricSet* set, uint32_t parent, uint32_t i, const char* name,
                                      uint8_t lock, uint8_t initial) {
  if (set) time2w_create(set, kTime2wBool, parent, i, name, lock, initial);
}
inline void TIME2W_metric_create_double(TIME2W_MetricSet* set, uint32_t parent, uint32_t i, const char* name,
                                        uint8_t lock, double initial) {
  if (set) time2w_create_double(set, parent, i, name, lock, initial);
}
// The text is cut at 1999 characters.
void TIME2W_metric_create_text(TIME2W_MetricSet* set, uint32_t parent, uint32_t i, const char* name,
                               uint8_t lock, const char* format, ...) __attribute__((format(printf, 6, 7)));
inline void TIME2W_timer_create_wall(TIME2W_MetricSet* set, uint32_t parent, uint32_t i, const char* name,
                                     uint8_t lock) {
  if (set) time2w_create(set, kTime2wWall, parent, i, name, lock, 0);
}
inline void TIME2W_timer_create_stats(TIME2W_MetricSet* set, uint32_t parent, uint32_t i, const char* name,
                                      uint8_t lock) {
  if (set) time2w_create(set, kTime2wStats, parent, i, name, lock, 0);
}
inline void TIME2W_timer_create_process(TIME2W_MetricSet* set, uint32_t parent, uint32_t i, const char* name,
                                        uint8_t lock) {
  if (set) time2w_create(set, kTime2wProcess, parent, i, name, lock, 0);
}
inline void TIME2W_timer_create_thread(TIME2W_MetricSet* set, uint32_t parent, uint32_t i, const char* name,
                                       uint8_t lock) {
  if (set) time2w_create(set, kTime2wThread, parent, i, name, lock, 0);
}
inline void TIME2W_timer_create_stack(TIME2W_MetricSet* set, uint32_t parent, uint32_t i, const char* name,
                                      uint8_t lock) {
  if (set) time2w_create(set, kTime2wStack, parent, i, name, lock, 0);
}
inline void TIME2W_timer_create_group(TIME2W_MetricSet* set, uint32_t parent, uint32_t i, const char* name,
                                      uint8_t lock) {
  if (set) time2w_create(set, kTime2wGroupTimer, parent, i, name, lock, 0);
}
inline void TIME2W_metric_create_gam_memory(TIME2W_MetricSet* set, uint32_t parent, uint32_t i, const char* name,
                                            uint8_t lock) {
  if (set) time2w_create(set, kTime2wGamMemory, parent, i, name, lock, 0);
}
inline void TIME2W_metric_create_gmm_memory(TIME2W_MetricSet* set, uint32_t parent, uint32_t i, const char* name,
                                            uint8_t lock) {
  if (set) time2w_create(set, kTime2wGmmMemory, parent, i, name, lock, 0);
}
inline void TIME2W_metric_create_idle_timers(TIME2W_MetricSet* set, uint32_t parent, uint32_t i,
                                             const char* name) {
  if (set) time2w_create(set, kTime2wIdle, parent, i, name, 0, 0);
}

// Reports metric i and its subtree to stream (to none when the instance does not print).
inline void TIME2W_metric_report(TIME2W_MetricSet* set, uint32_t i, GIO_Stream* stream) {
  if (set) time2w_report(set, i, stream);
}
// Merges the other set's metric j into metric i; nothing when either set is null.
inline void TIME2W_metric_merge(TIME2W_MetricSet* set, uint32_t i, TIME2W_MetricSet* other, uint32_t j) {
  if (set && other) time2w_merge(set, i, other, j);
}
// Integer, counter and boolean entries only.
inline void TIME2W_metric_set_value(TIME2W_MetricSet* set, uint32_t i, uint64_t value) {
  if (set) time2w_set_value(set, i, value, false);
}
inline void TIME2W_metric_add_value(TIME2W_MetricSet* set, uint32_t i, uint64_t value) {
  if (set) time2w_set_value(set, i, value, true);
}
void TIME2W_metric_set_text(TIME2W_MetricSet* set, uint32_t i, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// Timer entries only. A CPU-time timer does nothing on a thread other than the set's.
inline void TIME2W_timer_start(TIME2W_MetricSet* set, uint32_t i) {
  if (set) time2w_timer(set, i, true);
}
inline void TIME2W_timer_stop(TIME2W_MetricSet* set, uint32_t i) {
  if (set) time2w_timer(set, i, false);
}
// Attaches (null: detaches) the allocator of a GAM or GMM memory entry.
inline void TIME2W_metric_watch_gam(TIME2W_MetricSet* set, uint32_t i, GAM_Inst* gam) {
  if (set) time2w_watch(set, i, kTime2wGamMemory, gam);
}
inline void TIME2W_metric_watch_gmm(TIME2W_MetricSet* set, uint32_t i, GMM_Inst* gmm) {
  if (set) time2w_watch(set, i, kTime2wGmmMemory, gmm);
}
// One sample of a memory entry's allocator.
inline void TIME2W_metric_update(TIME2W_MetricSet* set, uint32_t i) {
  if (set) time2w_update(set, i);
}
