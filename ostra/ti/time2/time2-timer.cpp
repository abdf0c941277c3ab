/*
 * Measures time for seven timer kinds by turning clock readings into accumulated ticks, with one
 * operation table for each kind. The entry points at the end check that a metric is a timer, then
 * call through its table; time2_timer_setup has to run first, since it picks the clock and builds
 * embedded children. Records keep raw ticks, which become milliseconds only for a printed value or
 * a returned lap. Stack timers pause one another through the thread context's stack. Groups and
 * idle timers have no run of their own: they sum children or per-core counters, and taking that
 * sum also sets the shares their children print.
 */
#include <cstring>

#include "ostra/pell/pell-core/gut/gut-snprintf.h"
#include "ostra/ti/time2/time2-priv.h"

namespace {

// These casts work because the base record is the first member at each level, so all the pointers
// hold the same address. They check nothing: the caller must already know the kind.
TIME2_Timer* timer_of(TIME2_Metric* m) { return reinterpret_cast<TIME2_Timer*>(m); }
TIME2_StatsTimer* stats_of(TIME2_Metric* m) { return reinterpret_cast<TIME2_StatsTimer*>(m); }
TIME2_IdleTimers* idle_of(TIME2_Metric* m) { return reinterpret_cast<TIME2_IdleTimers*>(m); }

uint64_t now_of(uint8_t clock) {
  const TIME2_ClockTable* t = time2_clocks();
  switch (clock) {
    case kTime2ClockWall:
      return t->tct_Wall();
    case kTime2ClockProcess:
      return t->tct_Process();
    // Stack timers land here too: they read the same thread clock as thread timers, and
    // kTime2ClockStack only tells them apart in the events.
    default:
      return t->tct_Thread();
  }
}

uint64_t frequency_of(uint8_t clock) {
  const TIME2_ClockTable* t = time2_clocks();
  return clock == kTime2ClockWall ? t->tct_CounterFrequency() : t->tct_CpuFrequency();
}

void start_event(TIME2_Metric* m, TIME2_ThreadContext* c, uint64_t reading) {
  if (TIME2_EventWriter* w = time2_writer(m, c)) TIME2_event_timer_start(w, m->tm_Id, timer_of(m)->tt_Clock, reading);
}

void stop_event(TIME2_Metric* m, TIME2_ThreadContext* c, uint64_t reading) {
  if (TIME2_EventWriter* w = time2_writer(m, c)) TIME2_event_timer_stop(w, m->tm_Id, timer_of(m)->tt_Clock, reading);
}

// A CPU-time clock reads the calling thread's time: only the context's own thread may
// run it, and a run stops on the thread that started it.
bool own_thread(TIME2_ThreadContext* c) { return c != nullptr && time2_tc_is_current(c); }

// ---- wall and process timers -------------------------------------------------------------

void plain_start(TIME2_Metric* m, TIME2_ThreadContext* c) {
  TIME2_Timer* t = timer_of(m);
  // A second start is ignored, so the first reading stands and a single stop ends the run, however
  // many starts came before it.
  if (t->tt_Running) return;
  t->tt_Start = now_of(t->tt_Clock);
  t->tt_Running = t->tt_Active = 1;
  start_event(m, c, t->tt_Start);
}

void plain_stop(TIME2_Metric* m, TIME2_ThreadContext* c) {
  TIME2_Timer* t = timer_of(m);
  if (!t->tt_Running) return;
  const uint64_t now = now_of(t->tt_Clock);
  t->tt_Accumulated += now - t->tt_Start;
  t->tt_Running = t->tt_Active = 0;
  stop_event(m, c, now);
}

uint64_t plain_elapsed(TIME2_Metric* m) {
  TIME2_Timer* t = timer_of(m);
  // An open run is added up to this moment without being closed, so a report can show a running
  // timer and leave its state alone.
  return t->tt_Accumulated + (t->tt_Running ? now_of(t->tt_Clock) - t->tt_Start : 0);
}

uint64_t zero_lap(TIME2_Metric*, TIME2_ThreadContext*) { return 0; }

// Reads tt_Active rather than tt_Running, so a stack timer paused beneath another one is not shown
// as running. The other kinds that use this set and clear both flags together.
bool timer_running(TIME2_Metric* m) { return timer_of(m)->tt_Active != 0; }

uint64_t timer_frequency(TIME2_Metric* m) { return frequency_of(timer_of(m)->tt_Clock); }

// Stops before it starts, each with its own clock reading. The target may be another timer kind,
// and it is started even when m was not running, because the stop then does nothing.
void generic_transfer(TIME2_Metric* m, TIME2_ThreadContext* c, TIME2_Metric* other) {
  if (other == nullptr || other == m || !TIME2_metric_is_timer(other)) return;
  TIME2_timer_stop(m, c);
  TIME2_timer_start(other, c);
}

// A timer adds any other timer's elapsed time, converted to its own frequency.
void timer_merge(TIME2_Metric* m, TIME2_ThreadContext* c, TIME2_Metric* other) {
  if (!TIME2_metric_is_timer(other)) return;
  const uint64_t of = TIME2_timer_frequency(other);
  // A group without a child that has a frequency reports 0, which would be the divisor below.
  if (of == 0) return;
  // Keeps the duration, not the tick count: 25,000,000 ticks at 10,000,000 per second merged into
  // a timer at 1,000,000 per second add 2,500,000, both 2.5 seconds. Doubles keep the product from
  // overflowing 64 bits, at the price of rounding for very large counts.
  const double add = static_cast<double>(TIME2_timer_frequency(m)) * static_cast<double>(TIME2_timer_elapsed(other)) /
                     static_cast<double>(of);
  time2_metric_lock(m);
  timer_of(m)->tt_Accumulated += static_cast<uint64_t>(add);
  time2_metric_unlock(m);
  if (TIME2_EventWriter* w = time2_writer(m, c))
    if (other->tm_Id != kTime2NoId) TIME2_event_metric_merge(w, m->tm_Id, other->tm_Id);
}

int64_t timer_value(TIME2_Metric* m, char* buf, uint64_t size) {
  // For a group this call also writes the children's share totals, which their own lines need
  // later. The share read below is this timer's own, set earlier by its parent; 0 means that no
  // percentage is printed.
  const uint64_t v = TIME2_timer_elapsed(m);
  const uint64_t f = TIME2_timer_frequency(m);
  const uint64_t share = timer_of(m)->tt_ShareTotal;
  const long long shown = static_cast<long long>(time2_ticks_shown(v, f));
  if (share != 0)
    return GUT_snprintf(buf, size, "(%.1f%%) %lld", static_cast<double>(v) / static_cast<double>(share) * 100.0, shown);
  return GUT_snprintf(buf, size, "%lld", shown);
}

int64_t timer_unit(TIME2_Metric* m, char* buf, uint64_t size) {
  return time2_timer_unit(TIME2_timer_frequency(m), buf, size);
}

// The event carries raw ticks and is written even when s is null and nothing is printed.
void timer_report(TIME2_Metric* m, TIME2_ThreadContext* c, GIO_Stream* s, uint32_t depth) {
  if (TIME2_EventWriter* w = time2_writer(m, c))
    TIME2_event_timer_report(w, m->tm_Id, timer_of(m)->tt_Clock, TIME2_timer_elapsed(m));
  time2_report_plain(m, c, s, depth);
}

// Timers hold nothing of their own to release: the children of statistics and idle timers lie
// inside the same record.
void timer_destroy(TIME2_Metric*) {}

// ---- thread timers ---------------------------------------------------------------------------

void thread_start(TIME2_Metric* m, TIME2_ThreadContext* c) {
  TIME2_Timer* t = timer_of(m);
  // Checking the context before the clock is read matters, because the clock would otherwise give
  // the time of whichever thread happens to call.
  if (t->tt_Running || !own_thread(c)) return;
  t->tt_Start = now_of(t->tt_Clock);
  t->tt_Thread = c->ttc_ThreadId;
  t->tt_Running = t->tt_Active = 1;
  start_event(m, c, t->tt_Start);
}

void thread_stop(TIME2_Metric* m, TIME2_ThreadContext* c) {
  TIME2_Timer* t = timer_of(m);
  // The start reading means something only on the thread that took it. A stop from another thread
  // is dropped and the run stays open.
  if (!t->tt_Running || !own_thread(c) || c->ttc_ThreadId != t->tt_Thread) return;
  const uint64_t now = now_of(t->tt_Clock);
  t->tt_Accumulated += now - t->tt_Start;
  t->tt_Running = t->tt_Active = 0;
  stop_event(m, c, now);
}

// The current run is not included: another thread cannot read this thread's clock.
uint64_t cpu_elapsed(TIME2_Metric* m) { return timer_of(m)->tt_Accumulated; }

// ---- stack timers ------------------------------------------------------------------------------

void stack_start(TIME2_Metric* m, TIME2_ThreadContext* c) {
  TIME2_Timer* t = timer_of(m);
  if (!own_thread(c)) return;
  // tt_Running stays set while a timer is paused, so this also catches a start of a timer deeper
  // in the stack. It is only counted, not pushed again: after A, B, A the clock still runs for B.
  if (t->tt_Running) {
    // A timed call inside another on the same timer: the outer span counts, once.
    if (c->ttc_ThreadId == t->tt_Thread) ++t->tt_Nest;
    return;
  }
  // Tested before anything changes, so a refused start leaves the stack and the paused timer as
  // they were.
  if (c->ttc_Depth >= kTime2TimerStackDepth) {
    time2_fatal(kTime2MetricFileId, __LINE__, "Thread Timer Stack Exceeded!");
    return;
  }
  // One reading both closes the old top's segment and opens the new one, so no tick is lost or
  // counted twice between them. The pause writes no event; only the start of m is recorded.
  const uint64_t now = now_of(t->tt_Clock);
  if (c->ttc_Depth != 0) {
    TIME2_Timer* top = timer_of(c->ttc_Stack[c->ttc_Depth - 1]);
    top->tt_Accumulated += now - top->tt_Start;
    top->tt_Active = 0;
  }
  c->ttc_Stack[c->ttc_Depth++] = m;
  t->tt_Start = now;
  t->tt_Thread = c->ttc_ThreadId;
  t->tt_Running = t->tt_Active = 1;
  start_event(m, c, now);
}

// Stops the top timer at `now`; the one below resumes.
void stack_pop(TIME2_Metric* m, TIME2_ThreadContext* c, uint64_t now) {
  TIME2_Timer* t = timer_of(m);
  t->tt_Accumulated += now - t->tt_Start;
  t->tt_Running = t->tt_Active = 0;
  --c->ttc_Depth;
  if (c->ttc_Depth != 0) {
    TIME2_Timer* below = timer_of(c->ttc_Stack[c->ttc_Depth - 1]);
    // A fresh start reading leaves out the time spent under m; the segments before it are already
    // in tt_Accumulated. The resume writes no event.
    below->tt_Start = now;
    below->tt_Active = 1;
  }
  stop_event(m, c, now);
}

bool on_top(TIME2_Metric* m, TIME2_ThreadContext* c) {
  // The order of the tests matters: own_thread rejects a null context before c is read, and the
  // depth test guards the index below it.
  return timer_of(m)->tt_Running && own_thread(c) && c->ttc_ThreadId == timer_of(m)->tt_Thread &&
         c->ttc_Depth != 0 && c->ttc_Stack[c->ttc_Depth - 1] == m;
}

void stack_stop(TIME2_Metric* m, TIME2_ThreadContext* c) {
  TIME2_Timer* t = timer_of(m);
  // Nested starts are undone first, wherever the timer lies in the stack. With two starts inside
  // the first, three stops are needed and only the third reaches the pop.
  if (t->tt_Nest != 0 && t->tt_Running && own_thread(c) && c->ttc_ThreadId == t->tt_Thread) {
    --t->tt_Nest;
    return;
  }
  // Only the top may stop: popping another would leave the stack out of order.
  if (on_top(m, c)) stack_pop(m, c, now_of(t->tt_Clock));
}

// Swaps the top slot in place instead of popping and pushing, so the depth stays the same and the
// timer below is never resumed in between. A target already running is refused because it would
// then stand on the stack twice.
void stack_transfer(TIME2_Metric* m, TIME2_ThreadContext* c, TIME2_Metric* other) {
  if (other == nullptr || other == m || TIME2_metric_kind(other) != kTime2StackTimer || timer_of(other)->tt_Running ||
      !on_top(m, c))
    return;
  TIME2_Timer* t = timer_of(m);
  TIME2_Timer* o = timer_of(other);
  // The same reading ends one timer and begins the other, so the handover leaves no gap.
  const uint64_t now = now_of(t->tt_Clock);
  t->tt_Accumulated += now - t->tt_Start;
  t->tt_Running = t->tt_Active = 0;
  stop_event(m, c, now);
  c->ttc_Stack[c->ttc_Depth - 1] = other;
  o->tt_Start = now;
  o->tt_Thread = c->ttc_ThreadId;
  o->tt_Running = o->tt_Active = 1;
  start_event(other, c, now);
}

// ---- statistics timers -------------------------------------------------------------------------

void stats_sample(TIME2_StatsTimer* s, TIME2_ThreadContext* c, uint64_t d) {
  TIME2_Metric* children[3] = {&s->st_Min.ts_Base, &s->st_Max.ts_Base, &s->st_Average.ts_Base};
  for (TIME2_Metric* child : children) child->tm_Ops->tmo_Sample(child, c, d);
}

void stats_stop(TIME2_Metric* m, TIME2_ThreadContext* c) {
  TIME2_Timer* t = timer_of(m);
  if (!t->tt_Running) return;
  const uint64_t now = now_of(t->tt_Clock);
  const uint64_t d = now - t->tt_Start;
  t->tt_Running = t->tt_Active = 0;
  t->tt_Accumulated += d;
  stop_event(m, c, now);
  stats_sample(stats_of(m), c, d);
}

// The first lap only starts the timer and yields 0, with no sample. Later laps take the span since
// the last start or lap as a sample and keep the timer running, without an event. At 1,000,000
// ticks per second, laps at 5,000 and 12,500 give a sample of 7,500 ticks and return 7
// (milliseconds), while the record keeps all 7,500.
uint64_t stats_lap(TIME2_Metric* m, TIME2_ThreadContext* c) {
  TIME2_Timer* t = timer_of(m);
  if (!t->tt_Running) {
    plain_start(m, c);
    return 0;
  }
  const uint64_t now = now_of(t->tt_Clock);
  const uint64_t d = now - t->tt_Start;
  t->tt_Start = now;
  t->tt_Accumulated += d;
  stats_sample(stats_of(m), c, d);
  return time2_ticks_shown(d, timer_frequency(m));
}

TIME2_StatsChild* child_of(TIME2_Metric* m) { return reinterpret_cast<TIME2_StatsChild*>(m); }

void sample_min(TIME2_Metric* m, TIME2_ThreadContext*, uint64_t d) {
  time2_metric_lock(m);
  // The value starts at UINT64_MAX, so the first real sample replaces it.
  if (d < child_of(m)->ts_Value) child_of(m)->ts_Value = d;
  time2_metric_unlock(m);
}

void sample_max(TIME2_Metric* m, TIME2_ThreadContext*, uint64_t d) {
  time2_metric_lock(m);
  if (d > child_of(m)->ts_Value) child_of(m)->ts_Value = d;
  time2_metric_unlock(m);
}

// Only the number of samples is kept; the sum for the average is the owner's elapsed time.
void sample_count(TIME2_Metric* m, TIME2_ThreadContext*, uint64_t) {
  time2_metric_lock(m);
  ++child_of(m)->ts_Value;
  time2_metric_unlock(m);
}

// Minimum, Maximum and Average show "n/a" until a sample came: Minimum's start value is
// no time at all.
int64_t stats_child_value(TIME2_Metric* m, char* buf, uint64_t size) {
  TIME2_Metric* owner = child_of(m)->ts_Owner;
  TIME2_StatsTimer* s = stats_of(owner);
  const uint64_t count = s->st_Average.ts_Value;
  if (count == 0) return GUT_snprintf(buf, size, "n/a");
  const uint64_t f = TIME2_timer_frequency(owner);
  uint64_t v = child_of(m)->ts_Value;
  // The three children share this function, so Average is told apart by its address. It rounds to
  // the nearest tick before conversion: 62 ticks over 3 samples give 20.67, which becomes 21.
  if (m == &s->st_Average.ts_Base)
    v = static_cast<uint64_t>(static_cast<double>(TIME2_timer_elapsed(owner)) / static_cast<double>(count) + 0.5);
  return GUT_snprintf(buf, size, "%llu", static_cast<unsigned long long>(time2_ticks_shown(v, f)));
}

int64_t stats_child_unit(TIME2_Metric* m, char* buf, uint64_t size) {
  // The owner is asked because the child's table has no frequency operation.
  return timer_unit(child_of(m)->ts_Owner, buf, size);
}

// ---- group timers ---------------------------------------------------------------------------------

TIME2_Metric* first_timer(TIME2_Metric* m) {
  return m->tm_ChildCount != 0 && TIME2_metric_is_timer(m->tm_Children[0]) ? m->tm_Children[0] : nullptr;
}

void group_start(TIME2_Metric* m, TIME2_ThreadContext* c) { TIME2_timer_start(first_timer(m), c); }
void group_stop(TIME2_Metric* m, TIME2_ThreadContext* c) { TIME2_timer_stop(first_timer(m), c); }
uint64_t group_lap(TIME2_Metric* m, TIME2_ThreadContext* c) { return TIME2_timer_lap(first_timer(m), c); }

void group_transfer(TIME2_Metric* m, TIME2_ThreadContext* c, TIME2_Metric* other) {
  if (other == nullptr || TIME2_metric_kind(other) != kTime2GroupTimer) return;
  TIME2_timer_transfer(first_timer(m), c, first_timer(other));
}

bool group_running(TIME2_Metric* m) { return TIME2_timer_running(first_timer(m)); }

void set_share(TIME2_Metric* child, uint64_t total) {
  // A core's record is not a TIME2_Timer, so its share total lives in a field of its own. Other
  // children that are not timers have none and are passed over.
  if (TIME2_metric_kind(child) == kTime2IdleCore) {
    reinterpret_cast<TIME2_IdleCore*>(child)->ic_ShareTotal = total;
  } else if (TIME2_metric_is_timer(child)) {
    timer_of(child)->tt_ShareTotal = total;
  }
}

// The sum of the children's times, which is also their share total.
uint64_t group_elapsed(TIME2_Metric* m) {
  uint64_t sum = 0;
  for (uint32_t i = 0; i < m->tm_ChildCount; ++i)
    if (TIME2_metric_is_timer(m->tm_Children[i])) sum += TIME2_timer_elapsed(m->tm_Children[i]);
  // Needs a second pass because the total is known only after the first. Children with 300 and 900
  // ticks both get 1,200, so their lines show 25.0% and 75.0%. Ticks are added unconverted, so the
  // children have to share one frequency.
  for (uint32_t i = 0; i < m->tm_ChildCount; ++i) set_share(m->tm_Children[i], sum);
  return sum;
}

uint64_t group_frequency(TIME2_Metric* m) {
  for (uint32_t i = 0; i < m->tm_ChildCount; ++i) {
    if (!TIME2_metric_is_timer(m->tm_Children[i])) continue;
    if (const uint64_t f = TIME2_timer_frequency(m->tm_Children[i])) return f;
  }
  // With 0, an empty group's value is shown as plain ticks and timer_merge skips it.
  return 0;
}

// Groups and idle timers merge the children both have, by index.
void children_merge(TIME2_Metric* m, TIME2_ThreadContext* c, TIME2_Metric* other) {
  if (TIME2_metric_kind(other) != TIME2_metric_kind(m)) return;
  // With 3 children against 5, indexes 0 to 2 are merged and the last two are left alone.
  const uint32_t n = m->tm_ChildCount < other->tm_ChildCount ? m->tm_ChildCount : other->tm_ChildCount;
  for (uint32_t i = 0; i < n; ++i) TIME2_metric_merge(m->tm_Children[i], c, other->tm_Children[i]);
  if (TIME2_EventWriter* w = time2_writer(m, c))
    if (other->tm_Id != kTime2NoId) TIME2_event_metric_merge(w, m->tm_Id, other->tm_Id);
}

// ---- idle timers -------------------------------------------------------------------------------------

void idle_read(TIME2_IdleTimers* t, uint64_t* out) {
  uint32_t n = t->it_Cores;
  TIME2_idle_cycles(&n, out);
  for (uint32_t i = n; i < t->it_Cores; ++i) out[i] = 0;
}

// Works on the counts stored by the last idle_report and reads no counter itself, so it gives 0
// before the first report. It also sets the total that core_value divides by.
uint64_t idle_elapsed(TIME2_Metric* m) {
  TIME2_IdleTimers* t = idle_of(m);
  uint64_t sum = 0;
  for (uint32_t i = 0; i < t->it_Cores; ++i) sum += t->it_Current[i];
  for (uint32_t i = 0; i < t->it_Cores; ++i) t->it_Core[i].ic_ShareTotal = sum;
  return sum;
}

uint64_t cpu_frequency(TIME2_Metric*) { return frequency_of(kTime2ClockThread); }
bool never_running(TIME2_Metric*) { return false; }
// The entry points call a timer's operations without testing for null, so kinds with nothing to do
// still need functions in those slots.
void idle_nothing(TIME2_Metric*, TIME2_ThreadContext*) {}
void idle_no_transfer(TIME2_Metric*, TIME2_ThreadContext*, TIME2_Metric*) {}

void idle_report(TIME2_Metric* m, TIME2_ThreadContext* c, GIO_Stream* s, uint32_t depth) {
  TIME2_IdleTimers* t = idle_of(m);
  uint64_t now[kTime2MaxCores] = {};
  idle_read(t, now);
  // The system's counters run on from before the metric existed, so the baseline from set-up is
  // subtracted: 1,000 then and 1,750 now give 750. This has to come before the event and the
  // printing, which both read it_Current.
  for (uint32_t i = 0; i < t->it_Cores; ++i) t->it_Current[i] = now[i] - t->it_Baseline[i];
  if (TIME2_EventWriter* w = time2_writer(m, c))
    TIME2_event_idle(w, m->tm_Id, static_cast<uint8_t>(t->it_Cores), t->it_Current);
  time2_report_plain(m, c, s, depth);
}

TIME2_IdleCore* core_of(TIME2_Metric* m) { return reinterpret_cast<TIME2_IdleCore*>(m); }

int64_t core_value(TIME2_Metric* m, char* buf, uint64_t size) {
  TIME2_IdleCore* core = core_of(m);
  const uint64_t v = idle_of(core->ic_Owner)->it_Current[core->ic_Index];
  const long long shown = static_cast<long long>(time2_ticks_shown(v, cpu_frequency(m)));
  // The owner's line is printed before its cores, so the total is fresh here. It is 0 when no core
  // was idle, which avoids a division by zero.
  if (core->ic_ShareTotal != 0)
    return GUT_snprintf(buf, size, "(%.1f%%) %lld",
                        static_cast<double>(v) / static_cast<double>(core->ic_ShareTotal) * 100.0, shown);
  return GUT_snprintf(buf, size, "%lld", shown);
}

int64_t cpu_unit(TIME2_Metric* m, char* buf, uint64_t size) { return time2_timer_unit(cpu_frequency(m), buf, size); }

// ---- tables -------------------------------------------------------------------------------------------

const TIME2_MetricOps kWallOps = {.tmo_Kind = kTime2WallTimer, .tmo_Destroy = timer_destroy, .tmo_Merge = timer_merge, .tmo_Report = timer_report, .tmo_FormatValue = timer_value, .tmo_FormatUnit = timer_unit, .tmo_Start = plain_start, .tmo_Lap = zero_lap, .tmo_Stop = plain_stop, .tmo_Transfer = generic_transfer, .tmo_Running = timer_running, .tmo_Elapsed = plain_elapsed, .tmo_Frequency = timer_frequency};
// Same functions as the wall table; the two differ in the clock that time2_timer_setup stores in
// the record.
const TIME2_MetricOps kProcessOps = {.tmo_Kind = kTime2ProcessTimer, .tmo_Destroy = timer_destroy, .tmo_Merge = timer_merge, .tmo_Report = timer_report, .tmo_FormatValue = timer_value, .tmo_FormatUnit = timer_unit, .tmo_Start = plain_start, .tmo_Lap = zero_lap, .tmo_Stop = plain_stop, .tmo_Transfer = generic_transfer, .tmo_Running = timer_running, .tmo_Elapsed = plain_elapsed, .tmo_Frequency = timer_frequency};
const TIME2_MetricOps kThreadOps = {.tmo_Kind = kTime2ThreadTimer, .tmo_Destroy = timer_destroy, .tmo_Merge = timer_merge, .tmo_Report = timer_report, .tmo_FormatValue = timer_value, .tmo_FormatUnit = timer_unit, .tmo_Start = thread_start, .tmo_Lap = zero_lap, .tmo_Stop = thread_stop, .tmo_Transfer = generic_transfer, .tmo_Running = timer_running, .tmo_Elapsed = cpu_elapsed, .tmo_Frequency = timer_frequency};
const TIME2_MetricOps kStackOps = {.tmo_Kind = kTime2StackTimer, .tmo_Destroy = timer_destroy, .tmo_Merge = timer_merge, .tmo_Report = timer_report, .tmo_FormatValue = timer_value, .tmo_FormatUnit = timer_unit, .tmo_Start = stack_start, .tmo_Lap = zero_lap, .tmo_Stop = stack_stop, .tmo_Transfer = stack_transfer, .tmo_Running = timer_running, .tmo_Elapsed = cpu_elapsed, .tmo_Frequency = timer_frequency};
const TIME2_MetricOps kStatsOps = {.tmo_Kind = kTime2StatsTimer, .tmo_Destroy = timer_destroy, .tmo_Merge = timer_merge, .tmo_Report = timer_report, .tmo_FormatValue = timer_value, .tmo_FormatUnit = timer_unit, .tmo_Start = plain_start, .tmo_Lap = stats_lap, .tmo_Stop = stats_stop, .tmo_Transfer = generic_transfer, .tmo_Running = timer_running, .tmo_Elapsed = plain_elapsed, .tmo_Frequency = timer_frequency};
const TIME2_MetricOps kGroupOps = {.tmo_Kind = kTime2GroupTimer, .tmo_Destroy = timer_destroy, .tmo_Merge = children_merge, .tmo_Report = timer_report, .tmo_FormatValue = timer_value, .tmo_FormatUnit = timer_unit, .tmo_Start = group_start, .tmo_Lap = group_lap, .tmo_Stop = group_stop, .tmo_Transfer = group_transfer, .tmo_Running = group_running, .tmo_Elapsed = group_elapsed, .tmo_Frequency = group_frequency};
const TIME2_MetricOps kIdleOps = {.tmo_Kind = kTime2IdleTimers, .tmo_Destroy = timer_destroy, .tmo_Merge = children_merge, .tmo_Report = idle_report, .tmo_FormatValue = timer_value, .tmo_FormatUnit = cpu_unit, .tmo_Start = idle_nothing, .tmo_Lap = zero_lap, .tmo_Stop = idle_nothing, .tmo_Transfer = idle_no_transfer, .tmo_Running = never_running, .tmo_Elapsed = idle_elapsed, .tmo_Frequency = cpu_frequency};
// The three statistics children differ only in tmo_Sample. They report through time2_report_plain,
// so they print a line but write no timer report event.
const TIME2_MetricOps kMinOps = {.tmo_Kind = kTime2StatsChild, .tmo_Destroy = timer_destroy, .tmo_Report = time2_report_plain, .tmo_FormatValue = stats_child_value, .tmo_FormatUnit = stats_child_unit, .tmo_Sample = sample_min};
const TIME2_MetricOps kMaxOps = {.tmo_Kind = kTime2StatsChild, .tmo_Destroy = timer_destroy, .tmo_Report = time2_report_plain, .tmo_FormatValue = stats_child_value, .tmo_FormatUnit = stats_child_unit, .tmo_Sample = sample_max};
const TIME2_MetricOps kAverageOps = {.tmo_Kind = kTime2StatsChild, .tmo_Destroy = timer_destroy, .tmo_Report = time2_report_plain, .tmo_FormatValue = stats_child_value, .tmo_FormatUnit = stats_child_unit, .tmo_Sample = sample_count};
const TIME2_MetricOps kCoreOps = {.tmo_Kind = kTime2IdleCore, .tmo_Destroy = timer_destroy, .tmo_Report = time2_report_plain, .tmo_FormatValue = core_value, .tmo_FormatUnit = cpu_unit};

// Needs a free slot in the parent's array, as time2_metric_append does not grow it. The tm_Inside
// mark keeps the child from being freed apart from the parent's record.
void inside_child(TIME2_Metric* parent, TIME2_Metric* child, TIME2_ThreadContext* c, const TIME2_MetricOps* ops,
                  const char* name) {
  time2_metric_init(child, c, ops, name, 0, 0, nullptr, 0);
  child->tm_Inside = 1;
  time2_metric_append(parent, child);
}

void grow_children(TIME2_Metric* m, TIME2_ThreadContext* c, uint32_t extra) {
  // Adds to the capacity the creator asked for instead of using it up: a request for 4 becomes 7
  // on a statistics timer, leaving 4 for later children.
  const uint32_t capacity = m->tm_ChildCapacity + extra;
  auto* grown = static_cast<TIME2_Metric**>(
      time2_tc_realloc(c, m->tm_Children, sizeof(TIME2_Metric*) * uint64_t{capacity}));
  // The result is held apart from tm_Children until it is checked, so a failed call does not lose
  // the old array.
  if (grown == nullptr) {
    time2_fatal(kTime2MetricFileId, __LINE__, "Could not allocate memory for metric.");
    return;
  }
  m->tm_Children = grown;
  m->tm_ChildCapacity = capacity;
}

}  // namespace

// The embedded kinds, statistics children and idle cores, also give null: their tables are
// attached only in time2_timer_setup.
const TIME2_MetricOps* time2_timer_ops(TIME2_MetricKind kind) {
  switch (kind) {
    case kTime2WallTimer:
      return &kWallOps;
    case kTime2StatsTimer:
      return &kStatsOps;
    case kTime2ProcessTimer:
      return &kProcessOps;
    case kTime2ThreadTimer:
      return &kThreadOps;
    case kTime2StackTimer:
      return &kStackOps;
    case kTime2GroupTimer:
      return &kGroupOps;
    case kTime2IdleTimers:
      return &kIdleOps;
    default:
      return nullptr;
  }
}

void time2_timer_setup(TIME2_Metric* m, TIME2_ThreadContext* c) {
  const TIME2_MetricKind kind = m->tm_Ops->tmo_Kind;
  if (time2_timer_ops(kind) == nullptr) return;
  TIME2_Timer* t = timer_of(m);
  // Statistics and group timers fall through to the wall clock. A group takes no reading with it,
  // but its report event carries that clock kind.
  t->tt_Clock = kind == kTime2ProcessTimer                            ? kTime2ClockProcess
                : kind == kTime2ThreadTimer || kind == kTime2IdleTimers ? kTime2ClockThread
                : kind == kTime2StackTimer                             ? kTime2ClockStack
                                                                        : kTime2ClockWall;
  if (kind == kTime2StatsTimer) {
    TIME2_StatsTimer* s = stats_of(m);
    grow_children(m, c, 3);
    inside_child(m, &s->st_Min.ts_Base, c, &kMinOps, "Minimum");
    inside_child(m, &s->st_Max.ts_Base, c, &kMaxOps, "Maximum");
    inside_child(m, &s->st_Average.ts_Base, c, &kAverageOps, "Average");
    // Follows inside_child, which sets up the base. Maximum and the sample count can stay at the 0
    // of the zeroed record.
    s->st_Min.ts_Value = UINT64_MAX;
    s->st_Min.ts_Owner = s->st_Max.ts_Owner = s->st_Average.ts_Owner = m;
  } else if (kind == kTime2IdleTimers) {
    TIME2_IdleTimers* it = idle_of(m);
    uint32_t n = kTime2MaxCores;
    // n goes in as the room in the array and comes back as the number of cores, which sizes
    // everything after it. With 0 cores there are no children and the elapsed time is 0.
    TIME2_idle_cycles(&n, it->it_Baseline);
    it->it_Cores = n;
    if (n != 0) grow_children(m, c, n);
    for (uint32_t i = 0; i < n; ++i) {
      TIME2_IdleCore* core = &it->it_Core[i];
      // Cores are not separate metrics of the log.
      core->ic_Base.tm_Ops = &kCoreOps;
      core->ic_Base.tm_Context = c;
      core->ic_Base.tm_Id = kTime2NoId;
      core->ic_Base.tm_Inside = 1;
      // Two digits keep the names aligned: index 7 gives "Core 07".
      GUT_snprintf(core->ic_Base.tm_Name, sizeof(core->ic_Base.tm_Name), "%s %02lu", "Core",
                   static_cast<unsigned long>(i));
      core->ic_Index = i;
      core->ic_Owner = m;
      time2_metric_append(m, &core->ic_Base);
    }
  }
}

uint64_t time2_ticks_shown(uint64_t v, uint64_t f) {
  if (f <= 1) return v;
  // The product is formed in 128 bits because v × 1000 passes 64 bits once v exceeds about 1.8 ×
  // 10^16. Fractions are cut off: 5,000,000 ticks at 2,000,000 per second give 2,500, while 1,999
  // at 1,000,000 give 1.
  const unsigned __int128 ms = static_cast<unsigned __int128>(v) * 1000u / f;
  // Reached only with a frequency below 1,000, where the milliseconds outnumber the ticks.
  return ms > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(ms);
}

int64_t time2_timer_unit(uint64_t frequency, char* buf, uint64_t size) {
  // The limit must match the one in time2_ticks_shown, or a raw tick count would be labelled as
  // milliseconds.
  return GUT_snprintf(buf, size, "%s", frequency < 2 ? "ticks" : "ms");
}

// ---- the timer entry points -----------------------------------------------------------------------------

void TIME2_timer_start(TIME2_Metric* m, TIME2_ThreadContext* c) {
  // This test also stops null, which the group functions rely on when they pass on the result of
  // first_timer.
  if (TIME2_metric_is_timer(m)) m->tm_Ops->tmo_Start(m, c);
}

void TIME2_timer_stop(TIME2_Metric* m, TIME2_ThreadContext* c) {
  if (TIME2_metric_is_timer(m)) m->tm_Ops->tmo_Stop(m, c);
}

uint64_t TIME2_timer_lap(TIME2_Metric* m, TIME2_ThreadContext* c) {
  return TIME2_metric_is_timer(m) ? m->tm_Ops->tmo_Lap(m, c) : 0;
}

void TIME2_timer_transfer(TIME2_Metric* m, TIME2_ThreadContext* c, TIME2_Metric* other) {
  if (TIME2_metric_is_timer(m)) m->tm_Ops->tmo_Transfer(m, c, other);
}

// Report lines ask this of metrics of other kinds too, whose tables have no tmo_Running; the kind
// test comes first for that reason.
bool TIME2_timer_running(TIME2_Metric* m) { return TIME2_metric_is_timer(m) && m->tm_Ops->tmo_Running(m); }

uint64_t TIME2_timer_elapsed(TIME2_Metric* m) { return TIME2_metric_is_timer(m) ? m->tm_Ops->tmo_Elapsed(m) : 0; }

uint64_t TIME2_timer_frequency(TIME2_Metric* m) {
  return TIME2_metric_is_timer(m) ? m->tm_Ops->tmo_Frequency(m) : 0;
}
