// GSI: what the engine knows about the machine, gathered once per process (processor
// counts, caches, NUMA nodes, the SIMD feature mask that the codecs test), 64-bit
// processor sets for task affinity, and three small services: the floating-point
// exception guard, the UTF-8 decoder and the UTF-16 encoder.
#pragma once

#include <cstddef>
#include <cstdint>

using GSI_CpuSet = uint64_t;  // bit i: logical processor i
using GSI_AllocHook = void* (*)(void* context, size_t bytes);
using GSI_FreeHook = void (*)(void* context, void* block);

// CPU feature mask bits.
constexpr uint32_t GSI_FEATURE_SSE = 1u << 0;
constexpr uint32_t GSI_FEATURE_SSE2 = 1u << 1;
constexpr uint32_t GSI_FEATURE_SSE3 = 1u << 2;
constexpr uint32_t GSI_FEATURE_SSSE3 = 1u << 3;
constexpr uint32_t GSI_FEATURE_SSE4A = 1u << 4;   // AuthenticAMD only
constexpr uint32_t GSI_FEATURE_SSE41 = 1u << 5;   // chooses the codecs' SSE4.1 paths
constexpr uint32_t GSI_FEATURE_SSE42 = 1u << 6;
constexpr uint32_t GSI_FEATURE_AVX_OS = 1u << 7;  // GenuineIntel only: OSXSAVE and XCR0 bit 1 or 2
constexpr uint32_t GSI_FEATURE_AVX2 = 1u << 8;    // leaf 7 AVX2 with the OS saving the YMM state

// Survey results.
constexpr uint32_t GSI_OK = 0;
constexpr uint32_t GSI_FAILURE = 1;
constexpr uint32_t GSI_NO_MEMORY = 2;   // topology build
constexpr uint32_t GSI_NO_SYSTEM_FUNCTION = 4;

constexpr uint32_t kGsiMaxProcessors = 64;  // processor sets cover one 64-bit group

// The process-wide record.
struct GSI_Info {
  uint32_t gsi_NumaNodes;
  uint32_t gsi_Packages;
  uint32_t gsi_Cores;
  uint32_t gsi_LogicalProcessors;  // bits set over all core masks (at most 64)
  uint32_t gsi_FeatureMask;
  void* gsi_Topology;              // never set; null
  uint32_t gsi_Caches;
  uint8_t gsi_Initialised;
};

// Once per process: stores the hooks and runs GSI_init. Later calls return 0 without
// storing their hooks. Safe to call from several threads at once.
uint32_t GSI_set_hooks_and_init(GSI_AllocHook alloc, GSI_FreeHook free, void* context);
// Runs the processor survey (sysfs, falling back to sysconf) once per process and
// computes the feature mask; 0. The survey never fails on Linux.
uint32_t GSI_init();
// Does nothing.
void GSI_fini();
// Physical memory and the physical memory available, in bytes; 0.
uint32_t GSI_memory_status(uint64_t* total, uint64_t* available);
// The process-wide record in *out; 0.
uint32_t GSI_get_info(const GSI_Info** out);
// Its topology pointer (null) in *out; 0.
uint32_t GSI_get_topology(void** out);
// The CPU feature mask of the survey (0 before GSI_init has completed). The mask is
// published before the initialised flag, so a reader never sees a half-made one.
uint32_t GSI_feature_mask();
// Replaces the published mask (tests pin bit 5 with it); returns the previous one.
uint32_t GSI_feature_mask_pin(uint32_t mask);

// Processor sets. Indexes are taken modulo 64.
size_t GSI_cpuset_size();  // 8
// A zeroed set from the GSI allocate hook (malloc before the hooks are set); null on failure.
GSI_CpuSet* GSI_cpuset_new();
void GSI_cpuset_free(GSI_CpuSet* set);
void GSI_cpuset_zero(GSI_CpuSet* set);
void GSI_cpuset_copy(GSI_CpuSet* destination, const GSI_CpuSet* source);
uint32_t GSI_cpuset_set(uint32_t index, GSI_CpuSet* set);    // returns the index
uint32_t GSI_cpuset_clear(uint32_t index, GSI_CpuSet* set);  // returns the index
bool GSI_cpuset_test(uint32_t index, const GSI_CpuSet* set);
// Set bits among the first N, N the logical processor count (0 when N is 0).
uint32_t GSI_cpuset_count(const GSI_CpuSet* set);
void GSI_cpuset_and(GSI_CpuSet* destination, const GSI_CpuSet* a, const GSI_CpuSet* b);
void GSI_cpuset_or(GSI_CpuSet* destination, const GSI_CpuSet* a, const GSI_CpuSet* b);
GSI_CpuSet GSI_cpuset_xor(GSI_CpuSet* destination, const GSI_CpuSet* a, const GSI_CpuSet* b);
bool GSI_cpuset_equal(const GSI_CpuSet* a, const GSI_CpuSet* b);
uint64_t GSI_cpuset_mask(const GSI_CpuSet* set);
void GSI_cpuset_set_mask(GSI_CpuSet* set, uint64_t mask);    // set := mask
void GSI_cpuset_or_mask(GSI_CpuSet* set, uint64_t mask);     // set |= mask
void GSI_cpuset_clear_mask(GSI_CpuSet* set, uint64_t mask);  // set &= ~mask

// CPUID of `leaf`, sub-leaf 0, as {EAX, EBX, ECX, EDX}; false (zeros) where the
// processor has no such leaf or is not x86.
bool gsi_cpuid(uint32_t out[4], uint32_t leaf);
// The feature mask computed from CPUID (0 for other vendors and non-x86 builds).
uint32_t gsi_cpu_features();
// Extended control register 0; 0 when the OS does not enable XSAVE.
uint64_t gsi_xgetbv();
// A copy of at most limit - 1 characters of `text`, NUL-terminated, from the GSI
// allocate hook; null on failure.
char* gsi_strndup(const char* text, size_t limit);

// Floating-point guard around computations that must fail on an invalid, denormal,
// divide-by-zero, overflow or underflow exception. begin saves the control state in
// *saved and clears pending flags; end clears pending flags and restores masks,
// rounding and denormal control from *saved.
void fp_guard_begin(uint32_t* saved);
void fp_guard_end(uint32_t* saved);
// 1 for the structured-exception codes of the five trapped exceptions, else 0.
int fp_exception_filter(uint32_t code);
// True when one of the five exceptions has been raised since fp_guard_begin. Traps are
// not taken on this platform: the guarded code runs to its end and is then judged by
// this flag test.
bool fp_guard_faulted();
// Runs fn(context) under the guard; false when one of the five exceptions occurred.
bool fp_guard_run(void (*fn)(void* context), void* context);

// UTF-8 (RFC 3629) and UTF-16.
// Value bits of a lead byte with its continuation count in *count; -1 when it cannot lead.
int32_t utf8_lead_info(uint8_t byte, uint32_t* count);
// The 6 value bits of a continuation byte at `position` (1 to 3) after `lead`, else -1.
int32_t utf8_trail_value(uint8_t lead, uint8_t byte, uint32_t position);
// One code point from `bytes` (NUL-terminated or long enough), its byte count in
// *length; -1 for an invalid sequence.
int32_t utf8_decode(const uint8_t* bytes, uint32_t* length);
// Code units of `code_point` in out; their count (1 or 2).
uint32_t utf16_encode(uint32_t code_point, uint16_t out[2]);
