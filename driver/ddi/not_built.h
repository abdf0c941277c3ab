// What an entry of a component that is not built yet says when it is reached: one line on
// the standard error, so a job that needs it shows why it did not print as asked.
#pragma once

#include <cstdio>

inline void ReportNotBuilt(const char* entry) { std::fprintf(stderr, "rariva: %s is not built yet\n", entry); }
