// PTE: the performance trace. Events are recorded only once the trace is enabled and
// started; nothing in the library starts it, so these calls record nothing and
// allocate nothing. Times are 10 us units in 32 bits: traces longer than 11.9 hours wrap.
#pragma once

#include <cstdint>
#include <cstdio>

struct GAM_Inst;

// Thread number of the receptor's wait for a free face handle, and its event kind.
inline constexpr int32_t kPteThreadAny = -1;
inline constexpr uint32_t kPteEventFaceWait = 9;

// The trace's whole chunk memory stops here; reaching it switches the trace off.
inline constexpr uint64_t kPteMaxChunkBytes = 16ull << 20;
// A report with this page count switches the trace off afterwards.
inline constexpr uint32_t kPteFinalReport = 0xFFFFFFFFu;

// True when events are being recorded.
bool PTE_is_recording();

// Starts the trace for `threads` records of thread numbers -1 .. threads-2, plus the
// numbers -128 .. -123, over the usage of `gam`. Does nothing when off or already
// started; a start that fails part-way switches the trace off and keeps nothing.
void PTE_start(uint32_t threads, GAM_Inst* gam);

// Begins an event of kind on the record of thread number thread.
void PTE_event_begin(uint32_t kind, int32_t thread);

// Ends an event (begun in place with start 0 when none is open).
void PTE_event_end(uint32_t kind, uint32_t argument, uint32_t extra, int32_t thread);

// The worker behind PTE_event_end.
void pte_event_record(uint32_t kind, uint32_t argument, uint32_t extra, int32_t thread);

// Stores y and the current time as the end time and returns it (0 when off).
uint32_t PTE_mark_end(uint32_t y);

// Writes the report of the document at `document` (a path or null): console totals, the
// ".pte" file in the current folder under a plain file name made from the path's last
// part, and a line of "kvr_global.csv". Ends recording and frees every chunk. Nothing
// when off.
void PTE_report(const char* document, uint32_t unused, uint32_t pages);

// The report's memory line into `file` (null: console only); the last memory level in
// blocks goes to *last_level.
void pte_report_memory(FILE* file, uint32_t* last_level);

// Formatted output to a runtime file; the count written, or -1.
int pte_fprintf(FILE* file, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The standard output console's text attribute, and setting it.
uint16_t pte_console_attribute();
void pte_console_set_attribute(uint16_t attribute);

// For tests: the performance counter the trace reads (null: the system's) and its
// frequency. Set before PTE_start.
void pte_set_counter(int64_t (*counter)(), int64_t frequency);
// For tests: the trace back to its state at process start (enabled, not started).
void pte_reset();
