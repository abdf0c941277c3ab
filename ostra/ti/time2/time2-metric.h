// TIME2 metrics: named nodes of a metric tree (headings, values, timers, memory
// metrics, idle times), each a record whose first field is its kind's table of
// operations. A tree reports itself as indented text lines; with an event log every
// creation, change and report is recorded there too. Every function accepts a null
// metric and then does nothing.
#pragma once

#include <cstdarg>
#include <cstdint>

struct GIO_Stream;
struct GAM_Inst;
struct GMM_Inst;
struct TIME2_ThreadContext;
struct TIME2_Metric;

enum TIME2_MetricKind : uint8_t {
  kTime2Heading = 0,
  kTime2Int = 1,
  kTime2Counter = 2,
  kTime2Bool = 3,
  kTime2Double = 4,
  kTime2Text = 5,
  kTime2WallTimer = 6,
  kTime2StatsTimer = 7,
  kTime2ProcessTimer = 8,
  kTime2ThreadTimer = 9,
  kTime2StackTimer = 10,
  kTime2GroupTimer = 11,
  kTime2GamMemory = 12,
  kTime2GmmMemory = 13,
  kTime2IdleTimers = 14,
  kTime2StatsChild = 15,  // "Minimum", "Maximum", "Average" inside a statistics timer
  kTime2IdleCore = 16,    // one "Core" inside the idle timers
  kTime2KindCount = 17,
};

inline constexpr uint32_t kTime2NameChars = 63;
inline constexpr uint32_t kTime2TextBytes = 2000;
inline constexpr uint32_t kTime2LineBytes = 2100;
inline constexpr uint32_t kTime2ValueColumn = 70;  // 1-based column where a value ends
inline constexpr uint32_t kTime2MaxCores = 64;

// Creation: a metric of `kind` on the context, with room for `capacity` children and a
// lock of its own when `lock` is set. Fatal ("Could not allocate memory for metric.")
// when memory runs out; null for a null context or an unknown kind.
TIME2_Metric* TIME2_metric_create(TIME2_ThreadContext* context, TIME2_MetricKind kind, const char* name,
                                  uint32_t capacity, uint8_t lock);
TIME2_Metric* TIME2_metric_create_value(TIME2_ThreadContext* context, TIME2_MetricKind kind, const char* name,
                                        uint32_t capacity, uint8_t lock, uint64_t initial);
TIME2_Metric* TIME2_metric_create_double(TIME2_ThreadContext* context, const char* name, uint32_t capacity,
                                         uint8_t lock, double initial);
TIME2_Metric* TIME2_metric_create_vtext(TIME2_ThreadContext* context, const char* name, uint32_t capacity,
                                        uint8_t lock, const char* format, va_list args)
    __attribute__((format(printf, 5, 0)));

// Destroys the metric and its subtree (reporting it first when the instance asks so);
// its events go to the caller's context (null: none). Each record goes back to the
// context that allocated it.
void TIME2_metric_destroy(TIME2_Metric* metric, TIME2_ThreadContext* caller);
// Appends child to parent's children (the array doubles when full).
void TIME2_metric_add_child(TIME2_ThreadContext* context, TIME2_Metric* parent, TIME2_Metric* child);

TIME2_MetricKind TIME2_metric_kind(const TIME2_Metric* metric);
const char* TIME2_metric_name(const TIME2_Metric* metric);
uint32_t TIME2_metric_id(const TIME2_Metric* metric);
uint32_t TIME2_metric_child_count(const TIME2_Metric* metric);
TIME2_Metric* TIME2_metric_child(TIME2_Metric* metric, uint32_t i);
TIME2_Metric* TIME2_metric_parent(TIME2_Metric* metric);
TIME2_ThreadContext* TIME2_metric_context(const TIME2_Metric* metric);
bool TIME2_metric_is_timer(const TIME2_Metric* metric);
bool TIME2_metric_is_memory(const TIME2_Metric* metric);
bool TIME2_metric_is_value(const TIME2_Metric* metric);  // integer, counter, boolean

// Reports the tree under the instance's report lock (to the stream only when the
// instance's print flag is set) and records a report event.
void TIME2_metric_report_tree(TIME2_Metric* metric, TIME2_ThreadContext* context, GIO_Stream* stream);
// Merges other into metric when their shapes allow it (see time2-metric.cpp).
void TIME2_metric_merge(TIME2_Metric* metric, TIME2_ThreadContext* context, TIME2_Metric* other);

// Values: integer, counter and boolean only; a text only for text metrics.
void TIME2_metric_set_value(TIME2_Metric* metric, TIME2_ThreadContext* context, uint64_t value);
void TIME2_metric_add_value(TIME2_Metric* metric, TIME2_ThreadContext* context, uint64_t value);
uint64_t TIME2_metric_value(const TIME2_Metric* metric);
double TIME2_metric_double(const TIME2_Metric* metric);
void TIME2_metric_set_vtext(TIME2_Metric* metric, TIME2_ThreadContext* context, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));
const char* TIME2_metric_text(const TIME2_Metric* metric);

// Timers (nothing for other kinds).
void TIME2_timer_start(TIME2_Metric* timer, TIME2_ThreadContext* context);
void TIME2_timer_stop(TIME2_Metric* timer, TIME2_ThreadContext* context);
uint64_t TIME2_timer_lap(TIME2_Metric* timer, TIME2_ThreadContext* context);
void TIME2_timer_transfer(TIME2_Metric* timer, TIME2_ThreadContext* context, TIME2_Metric* other);
bool TIME2_timer_running(TIME2_Metric* timer);
uint64_t TIME2_timer_elapsed(TIME2_Metric* timer);
uint64_t TIME2_timer_frequency(TIME2_Metric* timer);

// Memory metrics: attach a GAM (GAM kind) or GMM (GMM kind) allocator, or null to leave
// it; take one sample. A metric without an allocator keeps its last sample.
void TIME2_memory_attach(TIME2_Metric* metric, void* allocator);
void TIME2_memory_update(TIME2_Metric* metric, TIME2_ThreadContext* context);
uint64_t TIME2_memory_usage(TIME2_Metric* metric);
uint64_t TIME2_memory_consumed(TIME2_Metric* metric);
uint64_t TIME2_memory_peak(TIME2_Metric* metric);
