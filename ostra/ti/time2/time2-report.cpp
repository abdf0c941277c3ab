#include <cstring>

#include "ostra/pell/pell-core/gio/gio.h"
#include "ostra/pell/pell-core/gut/gut-snprintf.h"
#include "ostra/ti/time2/time2-priv.h"

namespace {

#define REPORT_HERE TIOS_HERE(kTime2MetricFileId)

constexpr uint32_t kIndent = 3;
constexpr uint32_t kLineChars = kTime2LineBytes - 1;
constexpr uint32_t kNameBytes = 65;  // at most 64 characters
constexpr uint32_t kUnitBytes = 32;
constexpr char kRunning[] = " (running)";

// Copies text into line at `at`, cut at the line's end; the position after it.
uint32_t put(char* line, uint32_t at, const char* text) {
  const size_t n = std::strlen(text);
  if (at >= kLineChars) return kLineChars;
  const uint32_t room = kLineChars - at;
  const uint32_t take = n < room ? static_cast<uint32_t>(n) : room;
  std::memcpy(line + at, text, take);
  return at + take;
}

}  // namespace

void time2_print_line(GIO_Stream* s, uint32_t depth, const char* name, const char* value, const char* unit) {
  if (s == nullptr) return;
  char line[kTime2LineBytes];
  std::memset(line, ' ', kLineChars);
  const uint64_t indent = uint64_t{depth} * kIndent;
  uint32_t end = put(line, indent < kLineChars ? static_cast<uint32_t>(indent) : kLineChars, name);
  const size_t vlen = std::strlen(value);
  if (vlen != 0) {
    // A value that fits ends in the value column, the unit after one space.
    uint32_t at = end + 1;
    if (end + 1 + vlen <= kTime2ValueColumn) at = kTime2ValueColumn - static_cast<uint32_t>(vlen);
    end = put(line, at, value);
  }
  if (unit[0] != 0) end = put(line, end + 1, unit);
  line[end] = 0;
  GIO_printf(s, "%s\n", line);
}

void time2_report_line(TIME2_Metric* m, GIO_Stream* s, uint32_t depth) {
  char name[kNameBytes], value[kTime2LineBytes] = "", unit[kUnitBytes] = "";
  GUT_snprintf(name, sizeof(name), "%s%s", m->tm_Name, TIME2_timer_running(m) ? kRunning : "");
  // The value first: a group's value sets its children's shares.
  if (m->tm_Ops->tmo_FormatValue != nullptr) m->tm_Ops->tmo_FormatValue(m, value, sizeof(value));
  if (m->tm_Ops->tmo_FormatUnit != nullptr) m->tm_Ops->tmo_FormatUnit(m, unit, sizeof(unit));
  time2_print_line(s, depth, name, value, unit);
}

void time2_report_children(TIME2_Metric* m, TIME2_ThreadContext* c, GIO_Stream* s, uint32_t depth) {
  for (uint32_t i = 0; i < m->tm_ChildCount; ++i) {
    TIME2_Metric* child = m->tm_Children[i];
    child->tm_Ops->tmo_Report(child, c, s, depth + 1);
  }
}

void time2_report_plain(TIME2_Metric* m, TIME2_ThreadContext* c, GIO_Stream* s, uint32_t depth) {
  m->tm_Reported = 1;
  if (s != nullptr) time2_report_line(m, s, depth);
  time2_report_children(m, c, s, depth);
}

void TIME2_metric_report_tree(TIME2_Metric* m, TIME2_ThreadContext* c, GIO_Stream* s) {
  if (m == nullptr) return;
  TIME2_Inst* inst = m->tm_Context->ttc_Instance;
  TIOS_mutex_lock(inst->ti2_ReportLock, REPORT_HERE);
  m->tm_Ops->tmo_Report(m, c, inst->ti2_Print ? s : nullptr, 0);
  TIOS_mutex_unlock(inst->ti2_ReportLock, REPORT_HERE);
  // Timers record their own report; any other root records one with its value, so
  // that every report shows in the log.
  if (!TIME2_metric_is_timer(m))
    if (TIME2_EventWriter* w = time2_writer(m, c)) TIME2_event_timer_report(w, m->tm_Id, 0, TIME2_metric_value(m));
}
