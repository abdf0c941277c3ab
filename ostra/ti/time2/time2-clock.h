// TIME2 clocks: the wall clock (the performance counter), the process and thread CPU
// clocks, and the two frequencies the metric layer converts with. All three clocks are
// monotonic. Until TIME2_clock_init runs (nothing in the library calls it) both
// frequencies are 1, which tells the metric layer to report raw ticks.
#pragma once

#include <cstdint>

struct TIOS_Inst;

inline constexpr uint32_t kTime2ClockFileId = 11729;
// CPU-clock frequency without the cycle-time functions: the 100-ns units of the
// kernel and user times.
inline constexpr uint64_t kTime2TimesFrequency = 10000000;
// Processors whose idle cycles the set-up samples at most.
inline constexpr uint32_t kTime2MaxProcessors = 64;

// Looks up the cycle-time functions of "kernel32.dll" (kept only when all three answer
// a first call), then sets the CPU-clock frequency (the given one; else "~MHz" or a
// one-second sample of the idle counts with the cycle functions; else 10,000,000) and
// the counter frequency (the given one, else the performance counter's). A frequency
// measured as 0 becomes 1.
void TIME2_clock_init(uint64_t cpu_frequency, uint64_t counter_frequency);

// Performance-counter ticks; fatal when the counter cannot be read.
uint64_t TIME2_wall_ticks();
// Cycle time of the process / calling thread with the cycle functions, otherwise
// kernel + user + 1 in 100-ns units. Fatal when the system call fails.
uint64_t TIME2_process_ticks();
uint64_t TIME2_thread_ticks();
// Idle cycles per processor: *count is the capacity of values on entry and the number
// stored on return (0 without the idle-cycle function). Never stores more than *count.
void TIME2_idle_cycles(uint32_t* count, uint64_t* values);

uint64_t TIME2_cpu_frequency();
uint64_t TIME2_counter_frequency();
// The system's performance-counter frequency.
uint64_t time2_qpf();
// The calling task's GOS id; fatal when GOS cannot tell.
uint32_t time2_task_id(TIOS_Inst* tios);
// The timing layer's message function: levels below 2 are formatted, nothing is printed.
void time2_message(uint32_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));
