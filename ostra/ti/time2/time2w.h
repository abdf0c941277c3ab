// TIME2W: the index-based face of the timing and metrics layer. Every operation
// accepts a null set and then does nothing, so callers never test whether metrics are
// on. Sets exist only against a started TIME2 instance; while the timing layer is not
// started (nothing in the library starts it) every set is null.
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

// A set of count entries on instance; null for a null instance (always, in this library).
TIME2W_MetricSet* TIME2W_metric_set_create(TIME2_Inst* instance, uint64_t count);
void TIME2W_metric_set_destroy(TIME2W_MetricSet* set);
// Takes the calling thread's context for a set handed to another thread.
void TIME2W_metric_set_rebind(TIME2W_MetricSet* set);
// Metric of entry i; null for a null set.
TIME2_Metric* TIME2W_metric_get(TIME2W_MetricSet* set, uint32_t i);
// The set's current context; null for a null set.
TIME2_ThreadContext* TIME2W_metric_set_context(TIME2W_MetricSet* set);

// Create operations: entry i gets a metric hung under entry parent (a root when
// parent == i); lock gives the metric a lock of its own.
void TIME2W_metric_create_group(TIME2W_MetricSet* set, uint32_t parent, uint32_t i,
                                const char* name, uint8_t lock);
void TIME2W_metric_create_int(TIME2W_MetricSet* set, uint32_t parent, uint32_t i, const char* name,
                              uint8_t lock, uint64_t initial);
void TIME2W_metric_create_counter(TIME2W_MetricSet* set, uint32_t parent, uint32_t i,
                                  const char* name, uint8_t lock, uint64_t initial);
void TIME2W_metric_create_bool(TIME2W_MetricSet* set, uint32_t parent, uint32_t i,
                               const char* name, uint8_t lock, uint8_t initial);
void TIME2W_metric_create_double(TIME2W_MetricSet* set, uint32_t parent, uint32_t i,
                                 const char* name, uint8_t lock, double initial);
void TIME2W_metric_create_text(TIME2W_MetricSet* set, uint32_t parent, uint32_t i,
                               const char* name, uint8_t lock, const char* format, ...)
    __attribute__((format(printf, 6, 7)));
void TIME2W_timer_create_wall(TIME2W_MetricSet* set, uint32_t parent, uint32_t i,
                              const char* name, uint8_t lock);
void TIME2W_timer_create_stats(TIME2W_MetricSet* set, uint32_t parent, uint32_t i,
                               const char* name, uint8_t lock);
void TIME2W_timer_create_process(TIME2W_MetricSet* set, uint32_t parent, uint32_t i,
                                 const char* name, uint8_t lock);
void TIME2W_timer_create_thread(TIME2W_MetricSet* set, uint32_t parent, uint32_t i,
                                const char* name, uint8_t lock);
void TIME2W_timer_create_stack(TIME2W_MetricSet* set, uint32_t parent, uint32_t i,
                               const char* name, uint8_t lock);
void TIME2W_timer_create_group(TIME2W_MetricSet* set, uint32_t parent, uint32_t i,
                               const char* name, uint8_t lock);
void TIME2W_metric_create_gam_memory(TIME2W_MetricSet* set, uint32_t parent, uint32_t i,
                                     const char* name, uint8_t lock);
void TIME2W_metric_create_gmm_memory(TIME2W_MetricSet* set, uint32_t parent, uint32_t i,
                                     const char* name, uint8_t lock);
void TIME2W_metric_create_idle_timers(TIME2W_MetricSet* set, uint32_t parent, uint32_t i,
                                      const char* name);

// Reports metric i and its subtree to stream.
void TIME2W_metric_report(TIME2W_MetricSet* set, uint32_t i, GIO_Stream* stream);
// Merges the other set's metric j into metric i; nothing when either set is null.
void TIME2W_metric_merge(TIME2W_MetricSet* set, uint32_t i, TIME2W_MetricSet* other, uint32_t j);
void TIME2W_metric_set_value(TIME2W_MetricSet* set, uint32_t i, uint64_t value);
void TIME2W_metric_add_value(TIME2W_MetricSet* set, uint32_t i, uint64_t value);
void TIME2W_metric_set_text(TIME2W_MetricSet* set, uint32_t i, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void TIME2W_timer_start(TIME2W_MetricSet* set, uint32_t i);
void TIME2W_metric_watch_gam(TIME2W_MetricSet* set, uint32_t i, GAM_Inst* gam);
void TIME2W_metric_watch_gmm(TIME2W_MetricSet* set, uint32_t i, GMM_Inst* gmm);
