// The processor survey, the CPU feature mask, processor sets and memory status.
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "ostra/pell/pell-core/gos/gsi.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#define GSI_X86 1
#else
#define GSI_X86 0
#endif

namespace {

constexpr uint32_t kMaxCacheIndexes = 8;       // cache/indexN entries looked at per processor
// Comes to 64 * 8 = 512 entries, one for each cache index of each processor looked at, so the key
// array has room even when no two processors share a cache.
constexpr uint32_t kMaxCaches = kGsiMaxProcessors * kMaxCacheIndexes;
constexpr uint32_t kMaxNumaNodes = 1024;
constexpr size_t kPathBytes = 128;
constexpr size_t kTextBytes = 64;

// Leaf numbers and register bits of the feature table.
constexpr uint32_t kLeafVendor = 0;
constexpr uint32_t kLeafFeatures = 1;
constexpr uint32_t kLeafExtendedMax = 0x80000000u;
constexpr uint32_t kLeafExtendedFeatures = 0x80000001u;
constexpr uint32_t kEax = 0, kEbx = 1, kEcx = 2, kEdx = 3;
constexpr uint32_t kEdxSse = 1u << 25, kEdxSse2 = 1u << 26;
constexpr uint32_t kEcxSse3 = 1u << 0, kEcxSsse3 = 1u << 9, kEcxSse41 = 1u << 19, kEcxSse42 = 1u << 20;
constexpr uint32_t kEcxOsxsave = 1u << 27;
constexpr uint32_t kEcxSse4a = 1u << 6;
constexpr uint64_t kXcr0SseOrAvxState = 0x6;

void* default_alloc(void*, size_t bytes) { return std::malloc(bytes); }
void default_free(void*, void* block) { std::free(block); }

// The two hooks and their context form one set: a block from g_alloc goes back through g_free with
// the same g_context. Until hooks are stored, they are malloc and free, which ignore the context.
GSI_AllocHook g_alloc = default_alloc;
GSI_FreeHook g_free = default_free;
void* g_context = nullptr;
GSI_Info g_info{};
// Shared by both init entry points, so whichever is called first runs the survey and the other
// finds it done.
std::once_flag g_survey_once;
// Held apart from g_info.gsi_FeatureMask so that it can be read and replaced atomically.
// GSI_feature_mask_pin changes this copy and leaves the one in g_info as surveyed.
std::atomic<uint32_t> g_feature_mask{0};
std::atomic<uint8_t> g_initialised{0};

bool read_text(const char* path, char* text, size_t size) {
  FILE* f = std::fopen(path, "r");
  if (f == nullptr) return false;
  // Takes the first line at most, cut to size - 1 characters. An empty file gives no line and
  // counts as a failure, like a file that cannot be opened.
  const bool ok = std::fgets(text, static_cast<int>(size), f) != nullptr;
  std::fclose(f);
  return ok;
}

bool read_long(const char* path, long* value) {
  char text[kTextBytes];
  if (!read_text(path, text, sizeof text)) return false;
  char* end = nullptr;
  *value = std::strtol(text, &end, 10);
  // strtol stops at the first character that is not part of a number, so a list such as "2,6" or
  // "0-3" yields its first entry, 2 or 0. Text without a leading number leaves end at text and
  // fails.
  return end != text;
}

// Identifies one physical cache however many processors report it. If processors 0 and 4 share a
// unified level 2 cache, both read the list "0,4" and build the key (2, 0, 'U'), which is counted
// once. The type keeps the level 1 data and instruction caches of one core apart.
struct CacheKey {
  long ck_Level;
  long ck_FirstCpu;  // lowest processor sharing it
  char ck_Type;      // first letter of "Data", "Instruction", "Unified"
};

// sysfs survey: one logical processor per cpuN with a topology, cores as distinct
// (package, core) pairs, caches as distinct (level, type, first sharing processor).
bool survey_sysfs(GSI_Info* info) {
  long package_of[kGsiMaxProcessors];
  long core_of[kGsiMaxProcessors];
  // Static to keep the array off the stack. That makes the function non-reentrant, which holds
  // because the survey runs under g_survey_once.
  static CacheKey caches[kMaxCaches];
  uint32_t logical = 0, cores = 0, packages = 0, cache_count = 0;
  char path[kPathBytes];
  for (uint32_t cpu = 0; cpu < kGsiMaxProcessors; ++cpu) {
    long package = 0, core = 0;
    std::snprintf(path, sizeof path, "/sys/devices/system/cpu/cpu%u/topology/core_id", cpu);
    // A processor number without a topology is skipped and does not end the scan, so gaps are
    // allowed. The arrays are therefore indexed by the running count, not by the processor number.
    if (!read_long(path, &core)) continue;
    std::snprintf(path, sizeof path, "/sys/devices/system/cpu/cpu%u/topology/physical_package_id", cpu);
    if (!read_long(path, &package)) package = 0;
    bool new_core = true, new_package = true;
    // Core ids may repeat between packages, so a core is known only when package and core both
    // match. Processors with (package, core) of (0,0), (0,0), (1,0) give 3 logical processors, 2
    // cores and 2 packages.
    for (uint32_t i = 0; i < logical; ++i) {
      if (package_of[i] == package) {
        new_package = false;
        if (core_of[i] == core) new_core = false;
      }
    }
    package_of[logical] = package;
    core_of[logical] = core;
    logical += 1;
    cores += new_core ? 1 : 0;
    packages += new_package ? 1 : 0;
    for (uint32_t index = 0; index < kMaxCacheIndexes; ++index) {
      CacheKey key{};
      char text[kTextBytes];
      std::snprintf(path, sizeof path, "/sys/devices/system/cpu/cpu%u/cache/index%u/level", cpu, index);
      // The first missing index ends this processor's caches. A processor without cache entries
      // still counts as a processor.
      if (!read_long(path, &key.ck_Level)) break;
      std::snprintf(path, sizeof path, "/sys/devices/system/cpu/cpu%u/cache/index%u/type", cpu, index);
      key.ck_Type = read_text(path, text, sizeof text) ? text[0] : '?';
      std::snprintf(path, sizeof path, "/sys/devices/system/cpu/cpu%u/cache/index%u/shared_cpu_list", cpu, index);
      // When the sharing list cannot be read, the cache is taken as private to this processor.
      key.ck_FirstCpu = read_long(path, &key.ck_FirstCpu) ? key.ck_FirstCpu : cpu;
      bool known = false;
      for (uint32_t i = 0; i < cache_count && !known; ++i)
        known = caches[i].ck_Level == key.ck_Level && caches[i].ck_Type == key.ck_Type &&
                caches[i].ck_FirstCpu == key.ck_FirstCpu;
      if (!known && cache_count < kMaxCaches) caches[cache_count++] = key;
    }
  }
  // Nothing has been written to info at this point, so the caller can fall back to sysconf with
  // the same record.
  if (logical == 0) return false;
  uint32_t nodes = 0;
  for (uint32_t node = 0; node < kMaxNumaNodes; ++node) {  // nodes are numbered from 0 up
    std::snprintf(path, sizeof path, "/sys/devices/system/node/node%u/cpulist", node);
    char text[kTextBytes];
    // The text itself is not used: a readable cpulist is enough for the node to count.
    if (!read_text(path, text, sizeof text)) break;
    nodes += 1;
  }
  info->gsi_NumaNodes = nodes != 0 ? nodes : 1;
  info->gsi_Packages = packages;
  info->gsi_Cores = cores;
  info->gsi_LogicalProcessors = logical;
  info->gsi_Caches = cache_count;
  return true;
}

// Without sysfs: every online processor a core of one package and one node.
void survey_sysconf(GSI_Info* info) {
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf returns -1 on failure; the record then still reports one processor.
  if (online < 1) online = 1;
  if (online > static_cast<long>(kGsiMaxProcessors)) online = kGsiMaxProcessors;
  info->gsi_NumaNodes = 1;
  info->gsi_Packages = 1;
  info->gsi_Cores = static_cast<uint32_t>(online);
  info->gsi_LogicalProcessors = static_cast<uint32_t>(online);
  info->gsi_Caches = 0;
}

void survey() {
  // Results are gathered in a local record and copied over field by field, leaving gsi_Topology in
  // g_info at null.
  GSI_Info info{};
  if (!survey_sysfs(&info)) survey_sysconf(&info);
  info.gsi_FeatureMask = gsi_cpu_features();
  g_info.gsi_NumaNodes = info.gsi_NumaNodes;
  g_info.gsi_Packages = info.gsi_Packages;
  g_info.gsi_Cores = info.gsi_Cores;
  g_info.gsi_LogicalProcessors = info.gsi_LogicalProcessors;
  g_info.gsi_Caches = info.gsi_Caches;
  g_info.gsi_FeatureMask = info.gsi_FeatureMask;
  // The mask is published before the flag: a codec never sees a half-made survey.
  g_feature_mask.store(info.gsi_FeatureMask, std::memory_order_release);
  g_info.gsi_Initialised = 1;
  g_initialised.store(1, std::memory_order_release);
}

}  // namespace

uint32_t GSI_set_hooks_and_init(GSI_AllocHook alloc, GSI_FreeHook free, void* context) {
  std::call_once(g_survey_once, [&] {
    // Hooks are taken as a pair or not at all, since one custom hook beside a default one would
    // release blocks through the wrong allocator. They must be stored before the first allocation
    // for the same reason, and a call that follows GSI_init no longer stores them.
    if (alloc != nullptr && free != nullptr) {
      g_alloc = alloc;
      g_free = free;
      g_context = context;
    }
    survey();
  });
  return GSI_OK;
}

uint32_t GSI_init() {
  std::call_once(g_survey_once, survey);
  return GSI_OK;
}

void GSI_fini() {}

uint32_t GSI_memory_status(uint64_t* total, uint64_t* available) {
  const long page = sysconf(_SC_PAGESIZE);
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long free_pages = sysconf(_SC_AVPHYS_PAGES);
  // A failed sysconf query reports 0 bytes, while the return value stays GSI_OK. Both factors are
  // widened first so that the product does not overflow where long has 32 bits.
  if (total != nullptr) *total = page > 0 && pages > 0 ? static_cast<uint64_t>(page) * static_cast<uint64_t>(pages) : 0;
  if (available != nullptr)
    *available = page > 0 && free_pages > 0 ? static_cast<uint64_t>(page) * static_cast<uint64_t>(free_pages) : 0;
  return GSI_OK;
}

uint32_t GSI_get_info(const GSI_Info** out) {
  *out = &g_info;
  return GSI_OK;
}

uint32_t GSI_get_topology(void** out) {
  *out = g_info.gsi_Topology;
  return GSI_OK;
}

uint32_t GSI_feature_mask() { return g_feature_mask.load(std::memory_order_acquire); }

// A mask pinned before the survey is overwritten when the survey publishes its own, so pin after
// init. Passing the returned value back in restores the earlier mask.
uint32_t GSI_feature_mask_pin(uint32_t mask) { return g_feature_mask.exchange(mask, std::memory_order_acq_rel); }

// ---- processor sets ----------------------------------------------------------------------------

namespace {
constexpr uint32_t kIndexMask = kGsiMaxProcessors - 1;
// The mask keeps the shift below 64, where it is defined, and relies on kGsiMaxProcessors being a
// power of two. Index 70 becomes 70 & 63 = 6.
constexpr uint64_t bit_of(uint32_t index) { return uint64_t{1} << (index & kIndexMask); }
}  // namespace

size_t GSI_cpuset_size() { return sizeof(GSI_CpuSet); }

GSI_CpuSet* GSI_cpuset_new() {
  auto* set = static_cast<GSI_CpuSet*>(g_alloc(g_context, sizeof(GSI_CpuSet)));
  if (set != nullptr) *set = 0;
  return set;
}

void GSI_cpuset_free(GSI_CpuSet* set) {
  if (set != nullptr) g_free(g_context, set);
}

void GSI_cpuset_zero(GSI_CpuSet* set) { *set = 0; }
void GSI_cpuset_copy(GSI_CpuSet* destination, const GSI_CpuSet* source) { *destination = *source; }

uint32_t GSI_cpuset_set(uint32_t index, GSI_CpuSet* set) {
  *set |= bit_of(index);
  // The index comes back as passed in, not reduced: 70 sets bit 6 and returns 70.
  return index;
}

uint32_t GSI_cpuset_clear(uint32_t index, GSI_CpuSet* set) {
  *set &= ~bit_of(index);
  return index;
}

bool GSI_cpuset_test(uint32_t index, const GSI_CpuSet* set) { return (*set & bit_of(index)) != 0; }

uint32_t GSI_cpuset_count(const GSI_CpuSet* set) {
  // Stays 0 until the survey has run, so the count of any set is 0 before then. With 8 processors
  // first_n is 0xFF, and the set 0x1F0 counts 4 of its 5 bits.
  const uint32_t n = g_info.gsi_LogicalProcessors;
  if (n < 1) return 0;
  // Shifting by 64 would be undefined: a full group counts every bit.
  const uint64_t first_n = n >= kGsiMaxProcessors ? ~uint64_t{0} : (uint64_t{1} << n) - 1;
  return static_cast<uint32_t>(std::popcount(*set & first_n));
}

void GSI_cpuset_and(GSI_CpuSet* d, const GSI_CpuSet* a, const GSI_CpuSet* b) { *d = *a & *b; }
void GSI_cpuset_or(GSI_CpuSet* d, const GSI_CpuSet* a, const GSI_CpuSet* b) { *d = *a | *b; }

GSI_CpuSet GSI_cpuset_xor(GSI_CpuSet* d, const GSI_CpuSet* a, const GSI_CpuSet* b) {
  *d = *a ^ *b;
  return *d;
}

bool GSI_cpuset_equal(const GSI_CpuSet* a, const GSI_CpuSet* b) { return *a == *b; }
uint64_t GSI_cpuset_mask(const GSI_CpuSet* set) { return *set; }
void GSI_cpuset_set_mask(GSI_CpuSet* set, uint64_t mask) { *set = mask; }
void GSI_cpuset_or_mask(GSI_CpuSet* set, uint64_t mask) { *set |= mask; }
void GSI_cpuset_clear_mask(GSI_CpuSet* set, uint64_t mask) { *set &= ~mask; }

// ---- CPUID --------------------------------------------------------------------------------------

bool gsi_cpuid(uint32_t out[4], uint32_t leaf) {
  // Zeroed first so that a caller sees no stale registers when the leaf is refused.
  out[kEax] = out[kEbx] = out[kEcx] = out[kEdx] = 0;
#if GSI_X86
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid_count(leaf, 0, &a, &b, &c, &d) == 0) return false;
  out[kEax] = a;
  out[kEbx] = b;
  out[kEcx] = c;
  out[kEdx] = d;
  return true;
#else
  (void)leaf;
  return false;
#endif
}

uint64_t gsi_xgetbv() {
#if GSI_X86
  uint32_t regs[4];
  if (!gsi_cpuid(regs, kLeafFeatures) || (regs[kEcx] & kEcxOsxsave) == 0) return 0;  // xgetbv would fault
  uint32_t low = 0, high = 0;
  // ECX = 0 selects XCR0, and the result arrives split over EDX:EAX.
  __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
  return (static_cast<uint64_t>(high) << 32) | low;
#else
  return 0;
#endif
}

uint32_t gsi_cpu_features() {
  uint32_t regs[4];
  if (!gsi_cpuid(regs, kLeafVendor)) return 0;
  // Twelve vendor characters and a terminating NUL. The text lies in EBX, EDX, ECX order, not
  // register order: "Genu", "ineI", "ntel".
  char vendor[13] = {};
  std::memcpy(vendor, &regs[kEbx], 4);
  std::memcpy(vendor + 4, &regs[kEdx], 4);
  std::memcpy(vendor + 8, &regs[kEcx], 4);
  const bool intel = std::strcmp(vendor, "GenuineIntel") == 0;
  const bool amd = std::strcmp(vendor, "AuthenticAMD") == 0;
  if (!intel && !amd) return 0;
  if (!gsi_cpuid(regs, kLeafFeatures)) return 0;
  const uint32_t ecx = regs[kEcx], edx = regs[kEdx];
  uint32_t mask = 0;
  if (edx & kEdxSse) mask |= GSI_FEATURE_SSE;
  if (edx & kEdxSse2) mask |= GSI_FEATURE_SSE2;
  if (ecx & kEcxSse3) mask |= GSI_FEATURE_SSE3;
  if (ecx & kEcxSsse3) mask |= GSI_FEATURE_SSSE3;
  if (ecx & kEcxSse41) mask |= GSI_FEATURE_SSE41;
  if (ecx & kEcxSse42) mask |= GSI_FEATURE_SSE42;
  // The vector paths beside the SSE4.1 ones: usable only when the OS saves both SSE and
  // AVX state.
  constexpr uint32_t kLeafExtendedFlags = 7;
  constexpr uint32_t kEbxAvx2 = 1u << 5;
  constexpr uint64_t kXcr0SseAndAvxState = 0x6;
  uint32_t leaf7[4];
  // The order matters: OSXSAVE is tested before XCR0 is read, and leaf 0 gives the highest basic
  // leaf before leaf 7 is asked for. Both state bits are needed, so an XCR0 of 0x3 gives 0x3 & 0x6
  // = 0x2 and no AVX2.
  if ((ecx & kEcxOsxsave) && (gsi_xgetbv() & kXcr0SseAndAvxState) == kXcr0SseAndAvxState &&
      gsi_cpuid(leaf7, kLeafVendor) && leaf7[kEax] >= kLeafExtendedFlags &&
      gsi_cpuid(leaf7, kLeafExtendedFlags) && (leaf7[kEbx] & kEbxAvx2) != 0)
    mask |= GSI_FEATURE_AVX2;
  if (intel) {
    // Here either state bit is enough: the same XCR0 of 0x3 that rules out AVX2 sets this feature.
    if ((edx & kEdxSse) && (ecx & kEcxOsxsave) && (gsi_xgetbv() & kXcr0SseOrAvxState) != 0)
      mask |= GSI_FEATURE_AVX_OS;
    return mask;
  }
  // Reached for AMD alone, as the Intel branch has returned. The highest extended leaf is checked
  // before the feature leaf is read, and regs can be reused because the leaf 1 values were copied
  // out.
  if (gsi_cpuid(regs, kLeafExtendedMax) && regs[kEax] >= kLeafExtendedFeatures &&
      gsi_cpuid(regs, kLeafExtendedFeatures) && (regs[kEcx] & kEcxSse4a) != 0)
    mask |= GSI_FEATURE_SSE4A;
  return mask;
}

char* gsi_strndup(const char* text, size_t limit) {
  // A limit of 0 would wrap limit - 1 round to the largest size_t and lift the bound on the scan.
  if (text == nullptr || limit == 0) return nullptr;
  // Reads no further than limit - 1 characters, so a longer text need not be terminated. "hello"
  // with limit 4 gives length 3, a 4-byte block and the copy "hel". The block belongs to the
  // caller and must be released through the matching free hook.
  const size_t length = strnlen(text, limit - 1);
  auto* copy = static_cast<char*>(g_alloc(g_context, length + 1));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, text, length);
  copy[length] = '\0';
  return copy;
}
