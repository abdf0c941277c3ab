// Installs a report hook for the life of the object and keeps every report rendered
// by the formatter it came with.
#pragma once

#include <string>
#include <vector>

#include "ostra/pell/pell-core/ger/ger.h"

struct GerReport {
  GER_Formatter formatter;
  std::string line;
};

// Not copyable, because the installed hook holds this object's address. Nested recorders must end
// in reverse order, as each puts back the hook it found.
class GerReportRecorder {
 public:
  GerReportRecorder() {
    GER_ReportHook mine = {this, &GerReportRecorder::Hook};
    GER_report_hook_exchange(&previous_, &mine);
  }
  ~GerReportRecorder() { GER_report_hook_exchange(nullptr, &previous_); }
  GerReportRecorder(const GerReportRecorder&) = delete;
  GerReportRecorder& operator=(const GerReportRecorder&) = delete;

  std::vector<GerReport> reports;

  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (const GerReport& r : reports) out.push_back(r.line);
    return out;
  }

 private:
  static void Hook(void* context, const GER_Inst* holder, GER_Formatter formatter,
                   const char* class_key, GER_Pair pair, const GER_Diag* diag) {
    // Rendered during the call, because the recorder keeps neither the holder nor the diagnostic
    // record.
    char line[256];
    formatter(line, sizeof line, holder, class_key, pair, diag);
    static_cast<GerReportRecorder*>(context)->reports.push_back({formatter, line});
  }
  // The hook found at construction, handed back by the destructor.
  GER_ReportHook previous_{};
};
