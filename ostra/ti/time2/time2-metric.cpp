/*
 * Creates, links, changes, merges and destroys metrics of all kinds. A record starts with a common
 * TIME2_Metric whose tm_Ops table, picked by kind, supplies the behaviour, and the public
 * functions test the kind before they cast or call through it. Records and child arrays come from
 * the owning thread context and keep it alive, and a parent destroys its children. Changes are
 * also written as events, but only through the writer of the calling thread's own context and only
 * for metrics that have an identifier. Memory metrics are sampled under the monitor's lock while
 * they are watched.
 */
#include <cstdio>
#include <cstring>

#include "ostra/pell/pell-core/gam/gam.h"
#include "ostra/pell/pell-core/gio/gio.h"
#include "ostra/pell/pell-core/gmm/gmm.h"
#include "ostra/pell/pell-core/gut/gut-snprintf.h"
#include "ostra/ti/time2/time2-priv.h"

namespace {

#define METRIC_HERE TIOS_HERE(kTime2MetricFileId)

constexpr uint32_t kSmallBytes = 64;

// These casts depend on the record having been allocated for its kind by record_size, so callers
// check the kind first.
TIME2_ValueMetric* value_of(TIME2_Metric* m) { return reinterpret_cast<TIME2_ValueMetric*>(m); }
TIME2_TextMetric* text_of(TIME2_Metric* m) { return reinterpret_cast<TIME2_TextMetric*>(m); }
TIME2_MemoryMetric* memory_of(TIME2_Metric* m) { return reinterpret_cast<TIME2_MemoryMetric*>(m); }

bool same_kind(const TIME2_Metric* a, const TIME2_Metric* b) { return a->tm_Ops->tmo_Kind == b->tm_Ops->tmo_Kind; }

// Records the merge by the two identifiers alone. time2_writer checks the one of m, so only the
// other one is tested here.
void merge_event(TIME2_Metric* m, TIME2_ThreadContext* c, TIME2_Metric* other) {
  if (TIME2_EventWriter* w = time2_writer(m, c))
    if (other->tm_Id != kTime2NoId) TIME2_event_metric_merge(w, m->tm_Id, other->tm_Id);
}

// ---- headings: children by index --------------------------------------------------------

void merge_children(TIME2_Metric* m, TIME2_ThreadContext* c, TIME2_Metric* other) {
  // Children are paired by position, not by name, so both trees must be built in the same order.
  // With 3 and 5 children the first 3 pairs merge and the last 2 are left out.
  const uint32_t n = m->tm_ChildCount < other->tm_ChildCount ? m->tm_ChildCount : other->tm_ChildCount;
  for (uint32_t i = 0; i < n; ++i) TIME2_metric_merge(m->tm_Children[i], c, other->tm_Children[i]);
}

void heading_merge(TIME2_Metric* m, TIME2_ThreadContext* c, TIME2_Metric* other) {
  if (!same_kind(m, other)) return;
  // Each child writes its own merge event before the heading's.
  merge_children(m, c, other);
  merge_event(m, c, other);
}

// ---- values ------------------------------------------------------------------------------

void value_merge(TIME2_Metric* m, TIME2_ThreadContext* c, TIME2_Metric* other) {
  if (!same_kind(m, other)) return;
  // Only m is locked, so other must not be changing during the merge.
  time2_metric_lock(m);
  // Counters add up and the other kinds take the newer value: 5 merged with 7 gives 12 for a
  // counter and 7 for an integer. A double must not be added here, because tv_Value holds its bit
  // pattern.
  if (m->tm_Ops->tmo_Kind == kTime2Counter) {
    value_of(m)->tv_Value += value_of(other)->tv_Value;
  } else {
    value_of(m)->tv_Value = value_of(other)->tv_Value;
  }
  time2_metric_unlock(m);
  merge_event(m, c, other);
}

int64_t int_value(TIME2_Metric* m, char* buf, uint64_t size) {
  // Shown as signed, so a value with all 64 bits set prints as -1.
  return GUT_snprintf(buf, size, "%lld", static_cast<long long>(value_of(m)->tv_Value));
}

int64_t bool_value(TIME2_Metric* m, char* buf, uint64_t size) {
  return GUT_snprintf(buf, size, "%s", value_of(m)->tv_Value != 0 ? "TRUE" : "FALSE");
}

int64_t double_value(TIME2_Metric* m, char* buf, uint64_t size) {
  double d;
  // The double is stored as raw bits, so it is copied out bytewise; a numeric cast would print the
  // pattern as a number.
  std::memcpy(&d, &value_of(m)->tv_Value, sizeof(d));
  return GUT_snprintf(buf, size, "%f", d);
}

void text_merge(TIME2_Metric* m, TIME2_ThreadContext* c, TIME2_Metric* other) {
  if (!same_kind(m, other)) return;
  time2_metric_lock(m);
  // Copies the whole fixed buffer whatever the length of the text, then forces a terminator into
  // the last byte.
  std::memcpy(text_of(m)->tx_Text, text_of(other)->tx_Text, kTime2TextBytes);
  text_of(m)->tx_Text[kTime2TextBytes - 1] = 0;
  time2_metric_unlock(m);
  merge_event(m, c, other);
}

int64_t text_value(TIME2_Metric* m, char* buf, uint64_t size) {
  return GUT_snprintf(buf, size, "%s", text_of(m)->tx_Text);
}

// ---- memory metrics -------------------------------------------------------------------------

void memory_update(TIME2_Metric* m, TIME2_ThreadContext* c) {
  // Takes a sample without locking by itself: either the monitor task or TIME2_memory_update holds
  // the monitor's lock for a watched metric.
  TIME2_MemoryMetric* mm = memory_of(m);
  // Without an allocator the last sample stays: it was taken before the allocator left.
  if (mm->mm_Allocator != nullptr) {
    if (m->tm_Ops->tmo_Kind == kTime2GmmMemory) {
      auto* gmm = static_cast<GMM_Inst*>(mm->mm_Allocator);
      uint64_t usage = 0, consumed = 0;
      gmm->gmm_CurAllocCnt(gmm, &usage, &consumed);
      mm->mm_Usage = usage;
      mm->mm_Consumed = consumed;
      mm->mm_Peak = gmm->gmm_PeakAllocCnt(gmm);
    } else {
      auto* gam = static_cast<GAM_Inst*>(mm->mm_Allocator);
      mm->mm_Usage = 0;
      mm->mm_Consumed = 0;
      // The peak is a block count times the block size: 3 blocks of 4096 bytes give 12288.
      // Widening first keeps the product in 64 bits. This kind has no current figures, hence the
      // zeros above.
      mm->mm_Peak = static_cast<uint64_t>(gam->gam_PeakMemUsuage(gam)) * gam->gam_GetBlocksize(gam);
    }
  }
  // The event is written even when no allocator is attached, and then repeats the last sample.
  if (TIME2_EventWriter* w = time2_writer(m, c)) TIME2_event_memory(w, m->tm_Id, mm->mm_Usage, mm->mm_Consumed, mm->mm_Peak);
}

// Packs both arguments into the single pointer that time2_memmon_locked passes on.
struct UpdateCall {
  TIME2_Metric* m;
  TIME2_ThreadContext* c;
};

void memory_merge(TIME2_Metric* m, TIME2_ThreadContext* c, TIME2_Metric* other) {
  if (!same_kind(m, other)) return;
  TIME2_MemoryMetric* a = memory_of(m);
  const TIME2_MemoryMetric* b = memory_of(other);
  time2_metric_lock(m);
  // Current usage is replaced by that of other, while the peak keeps the larger one: peaks of 100
  // and 80 stay at 100.
  a->mm_Usage = b->mm_Usage;
  if (m->tm_Ops->tmo_Kind == kTime2GmmMemory) a->mm_Consumed = b->mm_Consumed;
  if (b->mm_Peak > a->mm_Peak) a->mm_Peak = b->mm_Peak;
  time2_metric_unlock(m);
  merge_event(m, c, other);
}

void print_bytes(GIO_Stream* s, uint32_t depth, const char* name, uint64_t v) {
  char value[kSmallBytes];
  GUT_snprintf(value, sizeof(value), "%llu", static_cast<unsigned long long>(v));
  time2_print_line(s, depth, name, value, v == 1 ? "byte" : "bytes");
}

void memory_report(TIME2_Metric* m, TIME2_ThreadContext* c, GIO_Stream* s, uint32_t depth) {
  // Samples first so that the printed figures are current, and goes through the public function to
  // get the monitor's lock.
  TIME2_memory_update(m, c);
  m->tm_Reported = 1;
  const TIME2_MemoryMetric* mm = memory_of(m);
  // Without a stream nothing is printed here, but the sample is still taken and the children are
  // still visited.
  if (s != nullptr) {
    time2_report_line(m, s, depth);
    print_bytes(s, depth + 1, "Current Memory Usage", mm->mm_Usage);
    print_bytes(s, depth + 1, "Current Memory Consumed", mm->mm_Consumed);
    print_bytes(s, depth + 1, "Peak Usage", mm->mm_Peak);
  }
  if (m->tm_ChildCount != 0) {
    if (s != nullptr) time2_print_line(s, depth + 1, "Child Allocators", "", "");
    time2_report_children(m, c, s, depth + 1);
  }
}

// Detaching takes the metric off the monitor's list before its record is freed, so the polling
// task cannot reach freed memory.
void memory_destroy(TIME2_Metric* m) { TIME2_memory_attach(m, nullptr); }

void nothing_destroy(TIME2_Metric*) {}

// Entries left out of these tables are null, and that carries meaning: TIME2_metric_is_timer tests
// tmo_Elapsed and TIME2_metric_is_memory tests tmo_Update. Filling one in for another kind would
// change how that kind is classified.
const TIME2_MetricOps kHeadingOps = {.tmo_Kind = kTime2Heading, .tmo_Destroy = nothing_destroy, .tmo_Merge = heading_merge, .tmo_Report = time2_report_plain};
const TIME2_MetricOps kIntOps = {.tmo_Kind = kTime2Int, .tmo_Destroy = nothing_destroy, .tmo_Merge = value_merge, .tmo_Report = time2_report_plain, .tmo_FormatValue = int_value};
const TIME2_MetricOps kCounterOps = {.tmo_Kind = kTime2Counter, .tmo_Destroy = nothing_destroy, .tmo_Merge = value_merge, .tmo_Report = time2_report_plain, .tmo_FormatValue = int_value};
const TIME2_MetricOps kBoolOps = {.tmo_Kind = kTime2Bool, .tmo_Destroy = nothing_destroy, .tmo_Merge = value_merge, .tmo_Report = time2_report_plain, .tmo_FormatValue = bool_value};
const TIME2_MetricOps kDoubleOps = {.tmo_Kind = kTime2Double, .tmo_Destroy = nothing_destroy, .tmo_Merge = value_merge, .tmo_Report = time2_report_plain, .tmo_FormatValue = double_value};
const TIME2_MetricOps kTextOps = {.tmo_Kind = kTime2Text, .tmo_Destroy = nothing_destroy, .tmo_Merge = text_merge, .tmo_Report = time2_report_plain, .tmo_FormatValue = text_value};
const TIME2_MetricOps kGamOps = {.tmo_Kind = kTime2GamMemory, .tmo_Destroy = memory_destroy, .tmo_Merge = memory_merge, .tmo_Report = memory_report, .tmo_Update = memory_update};
const TIME2_MetricOps kGmmOps = {.tmo_Kind = kTime2GmmMemory, .tmo_Destroy = memory_destroy, .tmo_Merge = memory_merge, .tmo_Report = memory_report, .tmo_Update = memory_update};

const TIME2_MetricOps* ops_of(TIME2_MetricKind kind) {
  switch (kind) {
    case kTime2Heading:
      return &kHeadingOps;
    case kTime2Int:
      return &kIntOps;
    case kTime2Counter:
      return &kCounterOps;
    case kTime2Bool:
      return &kBoolOps;
    case kTime2Double:
      return &kDoubleOps;
    case kTime2Text:
      return &kTextOps;
    case kTime2GamMemory:
      return &kGamOps;
    case kTime2GmmMemory:
      return &kGmmOps;
    default:
      return time2_timer_ops(kind);
  }
}

// Must agree with the casts used for each kind. A new kind with a larger record needs a case here,
// or its extra fields would lie beyond the allocation.
uint64_t record_size(TIME2_MetricKind kind) {
  switch (kind) {
    case kTime2Int:
    case kTime2Counter:
    case kTime2Bool:
    case kTime2Double:
      return sizeof(TIME2_ValueMetric);
    case kTime2Text:
      return sizeof(TIME2_TextMetric);
    case kTime2WallTimer:
    case kTime2ProcessTimer:
    case kTime2ThreadTimer:
    case kTime2StackTimer:
    case kTime2GroupTimer:
      return sizeof(TIME2_Timer);
    case kTime2StatsTimer:
      return sizeof(TIME2_StatsTimer);
    case kTime2IdleTimers:
      return sizeof(TIME2_IdleTimers);
    case kTime2GamMemory:
    case kTime2GmmMemory:
      return sizeof(TIME2_MemoryMetric);
    default:
      return sizeof(TIME2_Metric);
  }
}

// Allocates and sets up a metric of kind; the value (or text) goes into the define event.
TIME2_Metric* create(TIME2_ThreadContext* c, TIME2_MetricKind kind, const char* name, uint32_t capacity, uint8_t lock,
                     const void* value, uint32_t value_size, const char* text) {
  // Kinds from kTime2StatsChild upwards are refused, and so is a kind for which time2_timer_ops
  // has no table.
  const TIME2_MetricOps* ops = kind < kTime2StatsChild ? ops_of(kind) : nullptr;
  if (c == nullptr || ops == nullptr) return nullptr;
  const uint64_t size = record_size(kind);
  auto* m = static_cast<TIME2_Metric*>(time2_tc_alloc(c, size));
  if (m == nullptr) {
    time2_fatal(kTime2MetricFileId, __LINE__, "Could not allocate memory for metric.");
    return nullptr;
  }
  // The zeroes stand for no lock, no parent, no children and not reported, which the code below
  // and TIME2_metric_destroy rely on.
  std::memset(m, 0, size);
  // The extra byte is the terminator. The text is put in place before the define event is written.
  if (text != nullptr) std::memcpy(text_of(m)->tx_Text, text, value_size + 1);
  time2_metric_init(m, c, ops, name, capacity, lock, value, value_size);
  time2_timer_setup(m, c);
  return m;
}

}  // namespace

// ---- shared helpers ---------------------------------------------------------------------------

TIME2_EventWriter* time2_writer(TIME2_Metric* m, TIME2_ThreadContext* c) {
  // Null means that the change goes unrecorded; callers treat that as normal and not as an error.
  if (m == nullptr || c == nullptr || m->tm_Id == kTime2NoId || c->ttc_Writer == nullptr) return nullptr;
  // A writer's buffer is its thread's alone: another thread's events are not recorded.
  return time2_tc_is_current(c) ? c->ttc_Writer : nullptr;
}

void time2_metric_lock(TIME2_Metric* m) {
  // Metrics created without a lock pass straight through.
  if (m->tm_Lock != nullptr) TIOS_mutex_lock(m->tm_Lock, METRIC_HERE);
}

void time2_metric_unlock(TIME2_Metric* m) {
  if (m->tm_Lock != nullptr) TIOS_mutex_unlock(m->tm_Lock, METRIC_HERE);
}

void time2_metric_init(TIME2_Metric* m, TIME2_ThreadContext* c, const TIME2_MetricOps* ops, const char* name,
                       uint32_t capacity, uint8_t lock, const void* value, uint32_t value_size) {
  m->tm_Ops = ops;
  m->tm_Context = c;
  GUT_snprintf(m->tm_Name, sizeof(m->tm_Name), "%s", name != nullptr ? name : "");
  // A metric made without a writer, or for another thread's context, keeps this value, and
  // time2_writer then skips its events from there on.
  m->tm_Id = kTime2NoId;
  if (c->ttc_Writer != nullptr && time2_tc_is_current(c)) {
    m->tm_Id = time2_metric_id_next(c);
    if (m->tm_Id != kTime2NoId)
      TIME2_event_metric_define(c->ttc_Writer, m->tm_Id, kTime2EventTypeOf[ops->tmo_Kind], m->tm_Name, value,
                                value_size);
  }
  if (capacity != 0) {
    // The array is a second block and holds its own use of the context. Its entries are not
    // cleared, so only those below tm_ChildCount may be read.
    m->tm_Children = static_cast<TIME2_Metric**>(time2_tc_alloc(c, sizeof(TIME2_Metric*) * uint64_t{capacity}));
    // If the allocation fails the capacity stays 0, and TIME2_metric_add_child can still grow the
    // array later.
    if (m->tm_Children != nullptr) m->tm_ChildCapacity = capacity;
  }
  if (lock) {
    m->tm_Lock = TIOS_mutex_create(c->ttc_Instance->ti2_Tios, METRIC_HERE);
    if (m->tm_Lock == nullptr) time2_fatal(kTime2MetricFileId, __LINE__, "Failed to create a metric lock for metric!");
  }
}

// Links a child into space reserved at creation. Unlike TIME2_metric_add_child it neither grows
// the array nor writes an event, and a full parent leaves the child unlinked.
void time2_metric_append(TIME2_Metric* parent, TIME2_Metric* child) {
  if (parent->tm_ChildCount >= parent->tm_ChildCapacity) return;
  parent->tm_Children[parent->tm_ChildCount++] = child;
  child->tm_Parent = parent;
}

// ---- creation and destruction ------------------------------------------------------------------

TIME2_Metric* TIME2_metric_create(TIME2_ThreadContext* c, TIME2_MetricKind kind, const char* name, uint32_t capacity,
                                  uint8_t lock) {
  if (kind == kTime2Int || kind == kTime2Counter || kind == kTime2Bool || kind == kTime2Double)
    return TIME2_metric_create_value(c, kind, name, capacity, lock, 0);
  // Passing an empty text makes the define event carry a value of length 0.
  if (kind == kTime2Text) return create(c, kind, name, capacity, lock, "", 0, "");
  return create(c, kind, name, capacity, lock, nullptr, 0, nullptr);
}

TIME2_Metric* TIME2_metric_create_value(TIME2_ThreadContext* c, TIME2_MetricKind kind, const char* name,
                                        uint32_t capacity, uint8_t lock, uint64_t initial) {
  if (kind != kTime2Int && kind != kTime2Counter && kind != kTime2Bool && kind != kTime2Double) return nullptr;
  TIME2_Metric* m = create(c, kind, name, capacity, lock, &initial, sizeof(initial), nullptr);
  // The define event already carries the initial value, so only the record is left to fill.
  if (m != nullptr) value_of(m)->tv_Value = initial;
  return m;
}

TIME2_Metric* TIME2_metric_create_double(TIME2_ThreadContext* c, const char* name, uint32_t capacity, uint8_t lock,
                                         double initial) {
  uint64_t bits;
  // The bits are kept unchanged: 1.5 is stored as 0x3FF8000000000000.
  std::memcpy(&bits, &initial, sizeof(bits));
  return TIME2_metric_create_value(c, kTime2Double, name, capacity, lock, bits);
}

TIME2_Metric* TIME2_metric_create_vtext(TIME2_ThreadContext* c, const char* name, uint32_t capacity, uint8_t lock,
                                        const char* format, va_list args) {
  char text[kTime2TextBytes];
  int64_t n = format != nullptr ? GUT_vsnprintf(text, sizeof(text), format, args) : 0;
  // A null format or a failed one gives an empty text; the terminator below is then what makes the
  // unset buffer readable.
  if (n < 0) n = 0;
  text[n] = 0;
  return create(c, kTime2Text, name, capacity, lock, text, static_cast<uint32_t>(n), text);
}

// Destroys the metric and everything below it. It does not take the metric out of its own parent's
// array, so a tree has to be destroyed from its root.
void TIME2_metric_destroy(TIME2_Metric* m, TIME2_ThreadContext* caller) {
  if (m == nullptr) return;
  TIME2_ThreadContext* owner = m->tm_Context;
  TIME2_Inst* inst = owner->ttc_Instance;
  // A metric that was not reported is printed now, while its children and lock still exist. Parts
  // that lie inside another record are left out.
  if (inst->ti2_ReportOnDestroy && !m->tm_Reported && !m->tm_Inside) {
    // The report uses the calling thread's context, which may differ from the owner, and holds it
    // while printing.
    if (TIME2_ThreadContext* c = TIME2_thread_context_get(inst)) {
      GIO_std_streams_init();
      TIME2_metric_report_tree(m, c, GIO_std_out);
      TIME2_thread_context_release(c);
    }
  }
  // Runs before anything is freed, as it takes a memory metric away from the polling task.
  m->tm_Ops->tmo_Destroy(m);
  if (TIME2_EventWriter* w = time2_writer(m, caller)) TIME2_event_metric_release(w, m->tm_Id);
  if (m->tm_Lock != nullptr) TIOS_mutex_destroy(m->tm_Lock, METRIC_HERE);
  for (uint32_t i = 0; i < m->tm_ChildCount; ++i) TIME2_metric_destroy(m->tm_Children[i], caller);
  // The record itself still holds a use of its context, so freeing the child array cannot end that
  // context yet. A null array is ignored.
  time2_tc_free(owner, m->tm_Children);
  // Last: the record's use may be what keeps its context alive.
  if (!m->tm_Inside) time2_tc_free(owner, m);
}

void TIME2_metric_add_child(TIME2_ThreadContext* c, TIME2_Metric* parent, TIME2_Metric* child) {
  // The child must not have a parent yet, because TIME2_metric_destroy follows every pointer
  // listed in a parent.
  if (parent == nullptr || child == nullptr || child == parent) return;
  if (parent->tm_ChildCount == parent->tm_ChildCapacity) {
    // The capacity goes 0, 1, 2, 4, 8, so the fifth child makes room for eight. The array belongs
    // to the parent's context even when another thread's context is passed in.
    const uint32_t capacity = parent->tm_ChildCapacity == 0 ? 1 : parent->tm_ChildCapacity * 2;
    TIME2_ThreadContext* owner = parent->tm_Context;
    auto* grown = static_cast<TIME2_Metric**>(
        time2_tc_realloc(owner, parent->tm_Children, sizeof(TIME2_Metric*) * uint64_t{capacity}));
    if (grown == nullptr) {
      time2_fatal(kTime2MetricFileId, __LINE__, "Could not alloc memory for child metric array");
      return;
    }
    parent->tm_Children = grown;
    parent->tm_ChildCapacity = capacity;
  }
  parent->tm_Children[parent->tm_ChildCount++] = child;
  child->tm_Parent = parent;
  // Both ends need an identifier: time2_writer checks the parent's and the next line the child's.
  if (TIME2_EventWriter* w = time2_writer(parent, c))
    if (child->tm_Id != kTime2NoId) TIME2_event_metric_child(w, child->tm_Id, parent->tm_Id);
}

// ---- queries ---------------------------------------------------------------------------------------

TIME2_MetricKind TIME2_metric_kind(const TIME2_Metric* m) { return m != nullptr ? m->tm_Ops->tmo_Kind : kTime2KindCount; }
const char* TIME2_metric_name(const TIME2_Metric* m) { return m != nullptr ? m->tm_Name : nullptr; }
uint32_t TIME2_metric_id(const TIME2_Metric* m) { return m != nullptr ? m->tm_Id : kTime2NoId; }
uint32_t TIME2_metric_child_count(const TIME2_Metric* m) { return m != nullptr ? m->tm_ChildCount : 0; }
TIME2_Metric* TIME2_metric_child(TIME2_Metric* m, uint32_t i) {
  // An index out of range gives null, just as a null metric does.
  return m != nullptr && i < m->tm_ChildCount ? m->tm_Children[i] : nullptr;
}
TIME2_Metric* TIME2_metric_parent(TIME2_Metric* m) { return m != nullptr ? m->tm_Parent : nullptr; }
TIME2_ThreadContext* TIME2_metric_context(const TIME2_Metric* m) { return m != nullptr ? m->tm_Context : nullptr; }
bool TIME2_metric_is_timer(const TIME2_Metric* m) { return m != nullptr && m->tm_Ops->tmo_Elapsed != nullptr; }
bool TIME2_metric_is_memory(const TIME2_Metric* m) { return m != nullptr && m->tm_Ops->tmo_Update != nullptr; }
bool TIME2_metric_is_value(const TIME2_Metric* m) {
  // A null metric yields kTime2KindCount, which fails the tests below. Doubles are left out on
  // purpose: integer writes and sums would spoil their bit pattern.
  const TIME2_MetricKind k = TIME2_metric_kind(m);
  return k == kTime2Int || k == kTime2Counter || k == kTime2Bool;
}

// ---- merge, values, texts ------------------------------------------------------------------------

void TIME2_metric_merge(TIME2_Metric* m, TIME2_ThreadContext* c, TIME2_Metric* other) {
  // Merging a metric with itself is refused, since it would double a counter.
  if (m == nullptr || other == nullptr || m == other || m->tm_Ops->tmo_Merge == nullptr) return;
  m->tm_Ops->tmo_Merge(m, c, other);
}

void TIME2_metric_set_value(TIME2_Metric* m, TIME2_ThreadContext* c, uint64_t value) {
  if (!TIME2_metric_is_value(m)) return;
  // The metric's lock is not taken here, so updates to one metric must come from one thread at a
  // time.
  value_of(m)->tv_Value = value;
  if (TIME2_EventWriter* w = time2_writer(m, c)) TIME2_event_value_int(w, m->tm_Id, value);
}

void TIME2_metric_add_value(TIME2_Metric* m, TIME2_ThreadContext* c, uint64_t value) {
  if (!TIME2_metric_is_value(m)) return;
  value_of(m)->tv_Value += value;
  // The event carries the new total and not the step: adding 3 to 5 records 8.
  if (TIME2_EventWriter* w = time2_writer(m, c)) TIME2_event_value_int(w, m->tm_Id, value_of(m)->tv_Value);
}

// For a double this returns the stored bits; TIME2_metric_double gives the number.
uint64_t TIME2_metric_value(const TIME2_Metric* m) {
  const TIME2_MetricKind k = TIME2_metric_kind(m);
  return k == kTime2Int || k == kTime2Counter || k == kTime2Bool || k == kTime2Double
             ? reinterpret_cast<const TIME2_ValueMetric*>(m)->tv_Value
             : 0;
}

double TIME2_metric_double(const TIME2_Metric* m) {
  if (TIME2_metric_kind(m) != kTime2Double) return 0;
  double d;
  std::memcpy(&d, &reinterpret_cast<const TIME2_ValueMetric*>(m)->tv_Value, sizeof(d));
  return d;
}

void TIME2_metric_set_vtext(TIME2_Metric* m, TIME2_ThreadContext* c, const char* format, va_list args) {
  if (TIME2_metric_kind(m) != kTime2Text) return;
  char* text = text_of(m)->tx_Text;
  int64_t n = format != nullptr ? GUT_vsnprintf(text, kTime2TextBytes, format, args) : 0;
  if (n < 0) n = 0;
  // Ends the text for a null format too, where n is 0 and the old text is thus replaced by an
  // empty one.
  text[n] = 0;
  if (TIME2_EventWriter* w = time2_writer(m, c)) TIME2_event_value_text(w, m->tm_Id, static_cast<uint32_t>(n), text);
}

// The pointer leads into the record itself, so it is valid until the metric is destroyed and its
// content changes with the next text.
const char* TIME2_metric_text(const TIME2_Metric* m) {
  return TIME2_metric_kind(m) == kTime2Text ? reinterpret_cast<const TIME2_TextMetric*>(m)->tx_Text : nullptr;
}

// ---- memory metrics ----------------------------------------------------------------------------------

void TIME2_memory_attach(TIME2_Metric* m, void* allocator) {
  if (!TIME2_metric_is_memory(m)) return;
  TIME2_MemoryMetric* mm = memory_of(m);
  // Attaching the same allocator again changes nothing, which avoids a second entry in the
  // monitor's list.
  if (mm->mm_Allocator == allocator) return;
  // Unwatching waits for a running pass, so the task is done with the old allocator before it is
  // replaced. An allocator must be detached this way before it is destroyed.
  if (mm->mm_Monitor != nullptr) {
    TIME2_memmon_unwatch(mm->mm_Monitor, m);
    mm->mm_Monitor = nullptr;
  }
  mm->mm_Allocator = allocator;
  TIME2_MemoryMonitor* monitor = m->tm_Context->ttc_Instance->ti2_Monitor;
  if (allocator != nullptr && monitor != nullptr) {
    // This field tells TIME2_memory_update to take the monitor's lock, so it is set only while the
    // metric is watched. Without a monitor the metric is sampled only on request.
    mm->mm_Monitor = monitor;
    TIME2_memmon_watch(monitor, m);
  }
}

void TIME2_memory_update(TIME2_Metric* m, TIME2_ThreadContext* c) {
  if (!TIME2_metric_is_memory(m)) return;
  // The monitor samples a watched metric under its lock; so does everyone else.
  if (TIME2_MemoryMonitor* monitor = memory_of(m)->mm_Monitor) {
    UpdateCall call{m, c};
    // The function runs before the call returns, so the arguments can live on this stack.
    time2_memmon_locked(monitor, [](void* p) {
      auto* u = static_cast<UpdateCall*>(p);
      memory_update(u->m, u->c);
    }, &call);
    return;
  }
  memory_update(m, c);
}

// This and the two getters below return the last sample and do not take a new one; call
// TIME2_memory_update first for current figures.
uint64_t TIME2_memory_usage(TIME2_Metric* m) { return TIME2_metric_is_memory(m) ? memory_of(m)->mm_Usage : 0; }
uint64_t TIME2_memory_consumed(TIME2_Metric* m) { return TIME2_metric_is_memory(m) ? memory_of(m)->mm_Consumed : 0; }
uint64_t TIME2_memory_peak(TIME2_Metric* m) { return TIME2_metric_is_memory(m) ? memory_of(m)->mm_Peak : 0; }
