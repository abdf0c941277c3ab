// The performance trace: per-thread event slots in 1024-byte chunks from fast pointer
// pools, and the end-of-document report. Recording takes a record's small spin lock, so
// the shared record 0 (every receptor's face-pool wait) is never written by two threads
// at once.
#include "ostra/ti/pte/pte.h"

#include <cinttypes>
#include <cstdarg>
#include <cstring>

#include "ostra/pell/pell-core/gam/gam.h"
#include "ostra/pell/pell-core/gmm/gmm.h"
#include "ostra/ti/pte/pte-priv.h"
#include "ostra/ti/timm/timm.h"
#include "platform/win_base.h"
#include "platform/win_console.h"

namespace {

constexpr const char* kAllocatorName = "RADO logger";
constexpr const char* kCsvName = "kvr_global.csv";
constexpr const char* kCsvHeader =
    "Document, no pages, doc time (ms), doc memory start,doc memory peak,doc memory end, PPM(60000*B/C)\n";
// Bounds the base name alone; PTE_report gives its buffers some room beyond this for the
// terminator and the suffix.
constexpr size_t kNameMax = 255;
constexpr uint32_t kPoolTableEntries = 4;
// The step in which a pool grows and is charged against kPteMaxChunkBytes: chunks come in groups,
// not singly.
constexpr uint64_t kPoolChunkBytes = uint64_t{kPtePoolPerChunk} * kPteChunkBytes;

// Single process-wide state. The allocator, the records and their pools live and die together in
// delete_pools. A report clears started but leaves enabled set, unless it is the final one, so
// PTE_start can run again for the next document.
struct PteState {
  std::atomic<bool> enabled{true};
  std::atomic<bool> started{false};
  uint32_t threads = 0;
  // Counter ticks per second. now() divides by it and puts 1 in place of a value of 0 or less,
  // which pte_set_counter can supply.
  int64_t frequency = 1;
  int64_t start_time = 0;  // counter x 1000 at the start
  uint16_t console = 7;
  GAM_Inst* gam = nullptr;
  // In blocks. Each record's first memory change is measured against this number, and
  // pte_report_memory replays from the same one, so the stored changes add up to absolute levels.
  uint32_t usage_at_start = 0;
  uint64_t block_size = 0;
  uint32_t y = 0;
  // In 10 us units, set by PTE_mark_end. While it is 0, PTE_report prints a ratio of 0 instead of
  // dividing by it.
  uint32_t end_time = 0;
  TIMM_Inst* alloc = nullptr;
  PTE_ThreadTrace* records = nullptr;
  uint32_t record_count = 0;
  uint64_t chunk_bytes = 0;
  int64_t peak_level = 0;  // of the last memory line, in blocks
  int64_t (*counter)() = nullptr;
  int64_t test_frequency = 0;
};

PteState g_pte;

int64_t read_counter() {
  if (g_pte.counter != nullptr) return g_pte.counter();
  LARGE_INTEGER c{};
  QueryPerformanceCounter(&c);
  return c.QuadPart;
}

// 10 us units since the start, in 64-bit arithmetic, kept to 32 bits as the slots are.
uint32_t now() {
  // start_time already holds ticks x 1000, so one more factor of 100 gives 10 us units. At
  // 10,000,000 ticks per second, 25,000 ticks after the start become 25,000,000, then
  // 2,500,000,000, then 250 units, which is 2.5 ms. The difference and its product are formed in
  // 128 bits, so multiplying before dividing cannot overflow.
  const __int128 elapsed = static_cast<__int128>(read_counter()) * 1000 - g_pte.start_time;
  return static_cast<uint32_t>(static_cast<uint64_t>(elapsed * 100 / (g_pte.frequency > 0 ? g_pte.frequency : 1)));
}

// In blocks, the unit of ptt_Memory and usage_at_start; block_size comes in when the report
// prints. Without an allocator, or when it gives no answer, the usage counts as 0.
uint32_t gam_usage() {
  if (g_pte.gam == nullptr) return 0;
  uint32_t allocated = 0;
  uint32_t free_blocks = 0;
  if (!g_pte.gam->gam_CurrentAllocCount(g_pte.gam, &allocated, &free_blocks)) return 0;
  return allocated;
}

// Writes the low byte first and drops the bits above 15. put_u32 relies on that for its low half;
// other callers must clamp or check the value first.
void put_u16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void put_u32(uint8_t* p, uint32_t v) {
  put_u16(p, v);
  put_u16(p + 2, v >> 16);
}
uint32_t get_u16(const uint8_t* p) { return p[0] | (uint32_t{p[1]} << 8); }
uint32_t get_u32(const uint8_t* p) { return get_u16(p) | (get_u16(p + 2) << 16); }
// The cast through int16_t restores the sign: stored bytes FE FF read back as -2, not 65534.
int32_t get_i16(const uint8_t* p) { return static_cast<int16_t>(get_u16(p)); }

// The memory change since the record's last reading, saturated to the slot's i16; the
// record moves by exactly the stored value, so the next change carries the rest.
void put_memory_change(PTE_ThreadTrace* rec, uint8_t* field) {
  const int64_t change = static_cast<int64_t>(gam_usage()) - rec->ptt_Memory;
  // With usage at 40,000 blocks and the record at 0, the slot gets 32,767 and the record moves to
  // 32,767. If usage then stays put, the next reading stores the remaining 7,233.
  const int64_t stored = change > INT16_MAX ? INT16_MAX : change < INT16_MIN ? INT16_MIN : change;
  put_u16(field, static_cast<uint16_t>(static_cast<int16_t>(stored)));
  rec->ptt_Memory = static_cast<uint32_t>(static_cast<int64_t>(rec->ptt_Memory) + stored);
}

// Of the code here, pte_reset alone sets enabled again, so a trace that ran out of chunks also
// ignores later PTE_start calls.
void switch_off() { g_pte.enabled.store(false, std::memory_order_relaxed); }

// A zeroed chunk from the record's pool, growing it within the trace's limit; null when
// none can be had.
uint8_t* take_chunk(PTE_ThreadTrace* rec) {
  ASGS_PtrfstInst* pool = &rec->ptt_Pool;
  if (pool->apf_FreeList == nullptr) {
    // Tested before the pool is touched, so a refused growth leaves both the pool and the running
    // total as they were.
    if (g_pte.chunk_bytes + kPoolChunkBytes > kPteMaxChunkBytes) return nullptr;
    const uint32_t before = pool->apf_ChunkCount;
    if (!ASGS_ptrfst_inst_reserve(pool, 1)) return nullptr;
    // Charges what the chunk count really moved by, not an assumed single chunk.
    g_pte.chunk_bytes += uint64_t{pool->apf_ChunkCount - before} * kPoolChunkBytes;
  }
  auto* chunk = static_cast<uint8_t*>(pool->apf_FreeList);
  if (chunk == nullptr) return nullptr;
  // The free list runs through the free chunks themselves: the first bytes of each hold the
  // pointer to the next. It must be read out before the memset below wipes it.
  std::memcpy(&pool->apf_FreeList, chunk, sizeof(void*));
  --pool->apf_FreeCount;
  // Zeroing also clears the link at kPteLinkOffset, so a walk that reaches the end of the last
  // chunk finds null there.
  std::memset(chunk, 0, kPteChunkBytes);
  return chunk;
}

// Gives the record its first chunk when it has no current slot.
bool ensure_slot(PTE_ThreadTrace* rec) {
  if (rec->ptt_Slot != nullptr) return true;
  uint8_t* chunk = take_chunk(rec);
  if (chunk == nullptr) return false;
  if (rec->ptt_FirstChunk == nullptr) rec->ptt_FirstChunk = chunk;
  rec->ptt_Chunk = chunk;
  rec->ptt_Index = 0;
  rec->ptt_Slot = chunk;
  return true;
}

// Counts the current slot and moves to the next, linking a new chunk after 127.
bool advance(PTE_ThreadTrace* rec) {
  // Counted before the move, so the finished slot stays within what SlotReader walks even when no
  // further chunk can be had.
  ++rec->ptt_SlotCount;
  if (rec->ptt_Index + 1 < kPteSlotsPerChunk) {
    ++rec->ptt_Index;
    rec->ptt_Slot += kPteSlotBytes;
    return true;
  }
  uint8_t* chunk = take_chunk(rec);
  rec->ptt_Slot = nullptr;
  if (chunk == nullptr) return false;
  // Must come before ptt_Chunk moves on. Written afterwards, the link would land in the new chunk
  // and point to itself, and a walk would never get past it.
  std::memcpy(rec->ptt_Chunk + kPteLinkOffset, &chunk, sizeof chunk);
  rec->ptt_Chunk = chunk;
  rec->ptt_Index = 0;
  rec->ptt_Slot = chunk;
  return true;
}

// Scoped lock on one record. The acquire here pairs with the release in the destructor, so the
// next holder sees the slot, time and memory fields the last one left. It is not recursive: a
// second Hold on the same record in the same thread would spin forever.
struct Hold {
  PTE_ThreadTrace* rec;
  explicit Hold(PTE_ThreadTrace* r) : rec(r) {
    while (rec->ptt_Busy.exchange(1, std::memory_order_acquire) != 0) {
    }
  }
  ~Hold() { rec->ptt_Busy.store(0, std::memory_order_release); }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
};

// Null covers both a trace that is not recording and a thread number without a record, so callers
// need one test.
PTE_ThreadTrace* record_of(int32_t thread) {
  if (!PTE_is_recording()) return nullptr;
  const uint32_t index = pte_record_index(thread);
  return index == kPteNoRecord ? nullptr : &g_pte.records[index];
}

// Opens an event in the current slot: kind, start since the last begin or end, memory.
void open_event(PTE_ThreadTrace* rec, uint32_t kind, bool in_place) {
  uint8_t* s = rec->ptt_Slot;
  rec->ptt_Open = 1;
  std::memset(s, 0, kPteSlotBytes);
  s[4] = static_cast<uint8_t>(kind & 31);  // bit 5 is the long form's
  // An event opened in place keeps start 0 and leaves ptt_LastTime alone, so its duration covers
  // the whole time since the record's last begin or end.
  if (!in_place) {
    const uint32_t t = now();
    // Starts are distances, not absolute times: a begin at 1,200 after an end at 1,150 stores 50.
    // The unsigned subtraction stays right when the 32-bit clock wraps once between the two.
    put_u32(s, t - rec->ptt_LastTime);
    rec->ptt_LastTime = t;
  }
  put_memory_change(rec, s + 6);
}

// Order matters: the pool structures sit inside the records, and the records come from the trace's
// allocator, so pools go first, then the records, then the allocator. It also clears up after a
// PTE_start that stopped half-way, because record_count covers just the records whose pools were
// made.
void delete_pools() {
  for (uint32_t i = 0; i < g_pte.record_count; ++i) {
    PTE_ThreadTrace* rec = &g_pte.records[i];
    rec->ptt_FirstChunk = rec->ptt_Slot = rec->ptt_Chunk = nullptr;
    if (rec->ptt_Pool.apf_Chunks != nullptr) ASGS_ptrfst_inst_delete(&rec->ptt_Pool);
  }
  if (g_pte.alloc != nullptr) {
    if (g_pte.records != nullptr) GMM_free(TIMM_get_gmm(g_pte.alloc), g_pte.records);
    TIMM_destroy(g_pte.alloc);
  }
  g_pte.alloc = nullptr;
  g_pte.records = nullptr;
  g_pte.record_count = 0;
  g_pte.chunk_bytes = 0;
}

// Slot walk over a record's used slots.
struct SlotReader {
  const uint8_t* chunk;
  uint32_t index;
  // Starts as ptt_SlotCount, which leaves out the current slot, so an event still open is never
  // read.
  uint32_t left;
  const uint8_t* next() {
    if (left == 0 || chunk == nullptr) return nullptr;
    const uint8_t* s = chunk + index * kPteSlotBytes;
    --left;
    // After a chunk's last slot the link is followed at once. If it is null, the next call returns
    // null even when left is not yet 0.
    if (++index == kPteSlotsPerChunk) {
      const uint8_t* link = nullptr;
      std::memcpy(&link, chunk + kPteLinkOffset, sizeof link);
      chunk = link;
      index = 0;
    }
    return s;
  }
};

// Undoes the packing of pte_event_record. False means the slots ran out, possibly between the two
// halves of a long event, so *ev must not be used then.
bool read_event(SlotReader* r, PTE_Event* ev) {
  const uint8_t* s = r->next();
  if (s == nullptr) return false;
  *ev = PTE_Event{};
  ev->pev_Long = (s[4] & kPteLongFlag) != 0 ? 1 : 0;
  ev->pev_Kind = s[4] & 31;
  ev->pev_Extra = s[4] >> 6;
  ev->pev_Argument = s[5];
  ev->pev_MemBegin = get_i16(s + 6);
  if (ev->pev_Long) {
    ev->pev_Start = get_u32(s);
    const uint8_t* second = r->next();
    if (second == nullptr) return false;
    ev->pev_Duration = get_u32(second);
    ev->pev_MemEnd = get_i16(second + 6);
  } else {
    // A compact slot has no room for a memory reading at the end, so pev_MemEnd stays 0 here.
    ev->pev_Start = get_u16(s);
    ev->pev_Duration = get_u16(s + 2);
  }
  return true;
}

// The memory replay of one record: points (absolute time, level) in time order.
struct Replay {
  SlotReader reader;
  uint64_t time = 0;
  int64_t memory = 0;
  uint64_t point_time[2] = {0, 0};
  int64_t point_level[2] = {0, 0};
  uint32_t points = 0;  // pending, at most two
  uint32_t first = 0;
  // Shows the next point without consuming it, decoding an event when none is pending. Repeated
  // calls return the same time until pop, which is what lets the merge compare the records again
  // in each round.
  bool peek(uint64_t* t) {
    if (points == 0) {
      PTE_Event ev{};
      if (!read_event(&reader, &ev)) return false;
      // Rebuilds absolute time from the distances: from time 1,000, a start of 50 and a duration
      // of 300 give a begin at 1,050 and an end at 1,350, and the next start counts from 1,350.
      // The sum is kept in 64 bits.
      const uint64_t begin = time + ev.pev_Start;
      memory += ev.pev_MemBegin;
      point_time[0] = begin;
      point_level[0] = memory;
      points = 1;
      first = 0;
      time = begin + ev.pev_Duration;
      if (ev.pev_Long) {
        memory += ev.pev_MemEnd;
        point_time[1] = time;
        point_level[1] = memory;
        points = 2;
      }
    }
    *t = point_time[first];
    return true;
  }
  // Needs a peek that returned true since the last pop; otherwise points would drop below 0 and
  // wrap.
  int64_t pop() {
    const int64_t level = point_level[first];
    ++first;
    --points;
    return level;
  }
};

const char* event_name(uint32_t) { return "??"; }  // no kind is named in this library

// The tests run in order: 9 and 10 to 18 are picked out, anything above gets 11, and what falls
// through to 12 is 0 to 8.
uint16_t attribute_for(uint32_t kind) {
  if (kind == 9) return 15;
  if (kind >= 10 && kind <= 18) return 3;
  if (kind > 18) return 11;
  return 12;
}

// Both the console and the report file (when open) get `text`.
void both(FILE* file, const char* text) {
  std::fputs(text, stdout);
  if (file != nullptr) std::fputs(text, file);
}

// The report's base name: the path's last part, printable, at most 255 characters, its
// last four (the extension) dropped when more remain; "pte" when nothing is left.
void report_base_name(const char* document, char* out, size_t size) {
  const char* base = document;
  for (const char* p = document; *p != 0; ++p) {
    // Either separator cuts off the folder part, so the report lands in the current folder
    // wherever the document lies.
    if (*p == '\\' || *p == '/') base = p + 1;
  }
  size_t n = 0;
  for (const char* p = base; *p != 0 && n < kNameMax && n + 1 < size; ++p) {
    const auto c = static_cast<uint8_t>(*p);
    // Works byte by byte, so a two-byte UTF-8 letter becomes two underscores. The colon goes too,
    // since Windows gives it a meaning of its own in file names.
    out[n++] = (c < 0x20 || c > 0x7E || c == ':') ? '_' : static_cast<char>(c);
  }
  // Drops four characters by count, without looking for a dot: "report.pdf" gives "report",
  // "scan.jpeg" gives "scan.", and ".pdf" stays whole because nothing would remain.
  if (n > 4) n -= 4;
  out[n] = 0;
  if (n == 0) std::snprintf(out, size, "pte");
}

void write_events(const PTE_ThreadTrace* rec, FILE* file) {
  SlotReader r{rec->ptt_FirstChunk, 0, rec->ptt_SlotCount};
  PTE_Event ev{};
  char text[64];
  while (read_event(&r, &ev)) {
    std::snprintf(text, sizeof text, "%.2f:", ev.pev_Start / 100.0);
    both(file, text);
    pte_console_set_attribute(attribute_for(ev.pev_Kind));
    both(file, event_name(ev.pev_Kind));
    // Pushes the name out while the kind's attribute is still set; left in the buffer, it would be
    // printed after the attribute is restored.
    std::fflush(stdout);
    pte_console_set_attribute(g_pte.console);
    std::snprintf(text, sizeof text, "%" PRIu32 "z%d", ev.pev_Argument, 0);
    both(file, text);
    if (ev.pev_Extra != 0) {
      std::snprintf(text, sizeof text, ".%" PRIu32 ":", ev.pev_Extra);
    } else {
      std::snprintf(text, sizeof text, ":");
    }
    both(file, text);
    std::snprintf(text, sizeof text, "%.2f, ", ev.pev_Duration / 100.0);
    both(file, text);
  }
}

// Prints a decimal fraction in integers with a comma as the mark. Width must be the number of
// zeros in unit, or leading zeros are lost: 5,020 bytes with unit 1000 and width 3 print as 5,020,
// and 1,048,576 with unit 1000000 and width 6 as 1,048576.
void print_split(const char* label, uint64_t bytes, uint64_t unit, int width) {
  std::printf("%s%" PRIu64 ",%0*" PRIu64 "\n", label, bytes / unit, width, bytes % unit);
}

}  // namespace

bool PTE_is_recording() {
  return g_pte.enabled.load(std::memory_order_relaxed) && g_pte.started.load(std::memory_order_relaxed);
}

uint32_t pte_record_index(int32_t thread) {
  const uint32_t n = g_pte.threads;
  // With 4 threads, numbers -1 to 2 map to records 0 to 3, and -128 to -123 to records 4 to 9;
  // thread 3 has none. The sum is done in 64 bits, so the largest thread number cannot overflow.
  if (thread >= -1) {
    const int64_t index = int64_t{thread} + 1;
    return index < int64_t{n} ? static_cast<uint32_t>(index) : kPteNoRecord;
  }
  if (thread >= -128 && thread <= -123) return static_cast<uint32_t>(int64_t{thread} + n + 128);
  return kPteNoRecord;
}

PTE_ThreadTrace* pte_record_at(uint32_t index) {
  // Tests started but not enabled, so the records stay readable after the trace has switched
  // itself off.
  if (!g_pte.started.load(std::memory_order_relaxed) || index >= g_pte.record_count) return nullptr;
  return &g_pte.records[index];
}

uint64_t pte_chunk_bytes() { return g_pte.chunk_bytes; }

// One PTE_Event is reused for all calls, so fn must copy what it wants to keep.
void pte_for_each_event(const PTE_ThreadTrace* rec, void (*fn)(void*, const PTE_Event*), void* context) {
  SlotReader r{rec->ptt_FirstChunk, 0, rec->ptt_SlotCount};
  PTE_Event ev{};
  while (read_event(&r, &ev)) fn(context, &ev);
}

// Swapping the counter under a running trace would set its readings against a start_time taken
// from the other one.
void pte_set_counter(int64_t (*counter)(), int64_t frequency) {
  g_pte.counter = counter;
  g_pte.test_frequency = frequency;
}

// Leaves the counter and frequency of pte_set_counter in place; a test that wants the system's
// counter back has to set null itself.
void pte_reset() {
  delete_pools();
  g_pte.started.store(false, std::memory_order_relaxed);
  g_pte.enabled.store(true, std::memory_order_relaxed);
}

void PTE_start(uint32_t threads, GAM_Inst* gam) {
  if (!g_pte.enabled.load(std::memory_order_relaxed) || g_pte.started.load(std::memory_order_relaxed)) return;
  // Keeps threads + kPteExtraRecords from wrapping, which would allocate fewer records than
  // pte_record_index can hand out.
  if (threads > UINT32_MAX - kPteExtraRecords) {
    switch_off();
    return;
  }
  g_pte.threads = threads;
  LARGE_INTEGER f{};
  if (g_pte.counter != nullptr) {
    g_pte.frequency = g_pte.test_frequency;
  } else if (QueryPerformanceFrequency(&f) && f.QuadPart > 0) {
    g_pte.frequency = f.QuadPart;
  }
  g_pte.console = pte_console_attribute();
  g_pte.gam = gam;
  g_pte.usage_at_start = gam != nullptr ? gam->gam_PeakMemUsuage(gam) : 0;
  g_pte.block_size = gam != nullptr ? gam->gam_GetBlocksize(gam) : 0;
  g_pte.start_time = read_counter() * 1000;
  g_pte.y = 0;
  g_pte.end_time = 0;
  g_pte.chunk_bytes = 0;
  g_pte.alloc = TIMM_create(nullptr, 0, 0, kAllocatorName);
  const uint32_t count = threads + kPteExtraRecords;
  if (g_pte.alloc != nullptr) {
    g_pte.records = static_cast<PTE_ThreadTrace*>(
        GMM_calloc(TIMM_get_gmm(g_pte.alloc), uint64_t{count} * sizeof(PTE_ThreadTrace), 0));
  }
  // Catches both failures, since records is also null when the allocator could not be created.
  if (g_pte.records == nullptr) {
    delete_pools();
    switch_off();
    return;
  }
  for (uint32_t i = 0; i < count; ++i) {
    PTE_ThreadTrace* rec = &g_pte.records[i];
    if (!ASGS_ptrfst_inst_new_ex(g_pte.alloc, nullptr, kPteChunkBytes, kPoolTableEntries, kPtePoolPerChunk, 0,
                                 &rec->ptt_Pool)) {
      rec->ptt_Pool = ASGS_PtrfstInst{};
      // The failed record is left out of the count, so delete_pools visits just the pools made
      // before it.
      g_pte.record_count = i;
      delete_pools();
      switch_off();
      return;
    }
    g_pte.record_count = i + 1;
    rec->ptt_Memory = g_pte.usage_at_start;
    // Records of thread numbers below -1 take their first chunk at their first event.
    if (i < threads) ensure_slot(rec);
  }
  // Set last, because record_of hands out records as soon as it is true.
  g_pte.started.store(true, std::memory_order_relaxed);
}

void PTE_event_begin(uint32_t kind, int32_t thread) {
  PTE_ThreadTrace* rec = record_of(thread);
  if (rec == nullptr) return;
  Hold hold(rec);
  if (!ensure_slot(rec)) {
    switch_off();
    return;
  }
  // A begin while an event is open is dropped: the first one keeps its kind and start, so events
  // on one record do not nest.
  if (rec->ptt_Open) return;
  open_event(rec, kind, false);
}

// Closes the open event and chooses its form. Until here bytes 0 to 3 hold the start in 32 bits.
// The compact form keeps its low half and puts the duration in bytes 2 and 3; the long form keeps
// the start whole and spends a second slot on the duration and a second memory reading.
void pte_event_record(uint32_t kind, uint32_t argument, uint32_t extra, int32_t thread) {
  PTE_ThreadTrace* rec = record_of(thread);
  if (rec == nullptr) return;
  Hold hold(rec);
  if (!ensure_slot(rec)) {
    switch_off();
    return;
  }
  // Keeps bits 16 and 17 and ignores the low half: 65,535 gives 0, 65,536 gives 1, 0x30000 gives
  // 3, and 0x40000 gives 0 again.
  const uint32_t extra_value = extra > 65535 ? (extra / 65536) & 3 : 0;
  if (!rec->ptt_Open) open_event(rec, kind, true);
  rec->ptt_Open = 0;
  const uint32_t t = now();
  const uint32_t duration = t - rec->ptt_LastTime;
  // Adds up event durations alone; the gaps between an end and the next begin are not counted as
  // work.
  rec->ptt_WorkingTime += duration;
  rec->ptt_LastTime = t;
  uint8_t* first = rec->ptt_Slot;
  first[5] = static_cast<uint8_t>(argument);
  first[4] = static_cast<uint8_t>((first[4] & 0x3F) | (extra_value << 6));
  const uint32_t start = get_u32(first);
  if (duration > kPteCompactMaxDuration || start > kPteCompactMaxStart) {
    // The second slot is taken before the first is marked long.
    if (!advance(rec)) {
      // advance has already counted this slot, so it must hold a readable event: both values are
      // cut to their limits and the long flag stays off.
      put_u16(first, start > kPteCompactMaxStart ? kPteCompactMaxStart : start);
      put_u16(first + 2, duration > kPteCompactMaxDuration ? kPteCompactMaxDuration : duration);
      switch_off();
      return;
    }
    uint8_t* second = rec->ptt_Slot;
    first[4] = static_cast<uint8_t>(first[4] | kPteLongFlag);
    put_u32(second, duration);
    second[4] = first[4];
    second[5] = first[5];
    put_memory_change(rec, second + 6);
  } else {
    // With a start of 50 and a duration of 300, both within the limits, bytes 0 to 3 become 50, 0,
    // 44, 1. Memory is not read here, so a change during the event shows up at the record's next
    // reading.
    put_u16(first + 2, duration);
  }
  if (!advance(rec)) switch_off();
}

void PTE_event_end(uint32_t kind, uint32_t argument, uint32_t extra, int32_t thread) {
  pte_event_record(kind, argument, extra, thread);
}

// Belongs before PTE_report, which takes the total time from end_time and does not read the clock.
uint32_t PTE_mark_end(uint32_t y) {
  if (!PTE_is_recording()) return 0;
  g_pte.y = y;
  g_pte.end_time = now();
  return g_pte.end_time;
}

int pte_fprintf(FILE* file, const char* format, ...) {
  // Lets the report code run the same way when no file could be opened.
  if (file == nullptr) return -1;
  va_list args;
  va_start(args, format);
  const int n = std::vfprintf(file, format, args);
  va_end(args);
  return n;
}

uint16_t pte_console_attribute() {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  // The query fails when standard output is not a console, for example when redirected to a file;
  // 7 stands in then.
  if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info)) return 7;
  return info.wAttributes;
}

void pte_console_set_attribute(uint16_t attribute) {
  SetConsoleTextAttribute(GetStdHandle(STD_OUTPUT_HANDLE), attribute);
}

// Merges the records into one time line of memory levels. The replay array comes from the trace's
// own allocator, so this has to run before delete_pools.
void pte_report_memory(FILE* file, uint32_t* last_level) {
  pte_fprintf(file, "M,    ");
  const uint32_t count = g_pte.record_count;
  Replay* replays = nullptr;
  if (count > 0) {
    replays = static_cast<Replay*>(GMM_calloc(TIMM_get_gmm(g_pte.alloc), uint64_t{count} * sizeof(Replay), 0));
  }
  const int64_t start_level = g_pte.usage_at_start;
  int64_t level = start_level;
  int64_t peak = start_level;
  uint64_t previous = 0;
  if (replays != nullptr) {
    for (uint32_t i = 0; i < count; ++i) {
      replays[i] = Replay{};
      replays[i].reader = SlotReader{g_pte.records[i].ptt_FirstChunk, 0, g_pte.records[i].ptt_SlotCount};
      replays[i].memory = start_level;
    }
    // Merge the records' points by absolute time; ties go to the lower record.
    for (;;) {
      uint32_t best = count;
      uint64_t best_time = 0;
      for (uint32_t i = 0; i < count; ++i) {
        uint64_t t = 0;
        if (replays[i].peek(&t) && (best == count || t < best_time)) {
          best = i;
          best_time = t;
        }
      }
      if (best == count) break;
      // Each record follows the usage of the same allocator, so the level is taken as it is and
      // not summed over the records.
      level = replays[best].pop();
      if (level > peak) peak = level;
      const int64_t kb = level * static_cast<int64_t>(g_pte.block_size) / 1000;
      // Prints the distance from the previous point, whichever record it came from: points at
      // 1,050 and 1,350 print as 10.50 and 3.00.
      pte_fprintf(file, "%.2f:%" PRId64 "kB:%dkB:%d:%d, ", (best_time - previous) / 100.0, kb, 0, 0, 0);
      previous = best_time;
    }
    GMM_free(TIMM_get_gmm(g_pte.alloc), replays);
  }
  // Worked in double, so a last point later than end_time gives a negative tail and not a huge
  // unsigned number.
  const double tail = (static_cast<double>(g_pte.end_time) - static_cast<double>(previous)) / 100.0;
  pte_fprintf(file, "%.2f:EOD Peak mem - %" PRId64 "kB\n", tail, peak);
  print_split("Peak memory event in PTE (MB): ", static_cast<uint64_t>(peak) * g_pte.block_size, 1000000, 6);
  g_pte.peak_level = peak;
  if (last_level != nullptr) *last_level = static_cast<uint32_t>(level);
}

void PTE_report(const char* document, uint32_t, uint32_t pages) {
  if (!PTE_is_recording()) return;
  const uint32_t count = g_pte.record_count;
  uint64_t total = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const PTE_ThreadTrace* rec = &g_pte.records[i];
    if (rec->ptt_SlotCount == 0) continue;
    const double ratio = g_pte.end_time != 0 ? static_cast<double>(rec->ptt_WorkingTime) / g_pte.end_time : 0.0;
    std::printf("        Thread no %" PRIu32 ", working/total ms: %.2f/%.2f == %f\n", i,
                rec->ptt_WorkingTime / 100.0, g_pte.end_time / 100.0, ratio);
    total += rec->ptt_WorkingTime;
  }
  std::printf("Total working time: %.2f\n", total / 100.0);

  char base[kNameMax + 8] = "";
  FILE* file = nullptr;
  if (document != nullptr) {
    report_base_name(document, base, sizeof base);
    char name[kNameMax + 96];
    // Pages are printed as signed, so a report with kPteFinalReport gets "Pages-1" in its name.
    std::snprintf(name, sizeof name, "%s%s_YZ-Pages%d-Y%d-MT%d.pte", base, "", static_cast<int32_t>(pages),
                  static_cast<int32_t>(g_pte.y), static_cast<int32_t>(g_pte.threads));
    file = std::fopen(name, "w");
  }
  for (uint32_t i = 0; i < count; ++i) {
    const PTE_ThreadTrace* rec = &g_pte.records[i];
    if (rec->ptt_FirstChunk == nullptr) continue;
    std::printf("        Thread no %" PRIu32 "\n", i);
    pte_fprintf(file, "%" PRIu32 ",    ", i);
    write_events(rec, file);
    char end[48];
    std::snprintf(end, sizeof end, "%.2f:EOD\n",
                  (static_cast<double>(g_pte.end_time) - static_cast<double>(rec->ptt_LastTime)) / 100.0);
    both(file, end);
  }
  uint32_t last_level = 0;
  pte_report_memory(file, &last_level);
  // Recording ends here: events after a report find no chunk to write into.
  const uint64_t overhead = g_pte.chunk_bytes;
  const uint64_t gam_peak = g_pte.gam != nullptr ? g_pte.gam->gam_PeakMemUsuage(g_pte.gam) : 0;
  // Cleared before the chunks go, so record_of turns new events away first.
  g_pte.started.store(false, std::memory_order_relaxed);
  delete_pools();
  print_split("GAM s_doc_mem->gam_PeakMemUsuage(s_doc_mem) (MB): ", gam_peak * g_pte.block_size, 1000000, 6);
  print_split("Total PTE instrumentation memory overhead (KB): ", overhead, 1000, 3);
  if (file != nullptr) std::fclose(file);

  // Opening for reading is the test for an existing file: the header goes into a new file, and
  // later reports append their line.
  FILE* csv = std::fopen(kCsvName, "r");
  if (csv != nullptr) {
    std::fclose(csv);
    csv = std::fopen(kCsvName, "a");
  } else {
    csv = std::fopen(kCsvName, "w");
    if (csv != nullptr) std::fputs(kCsvHeader, csv);
  }
  if (csv != nullptr) {
    std::fprintf(csv, "%s, %d, %.2f, %" PRIu64 ", %" PRIu64 ", %" PRIu64 "\n", base, static_cast<int32_t>(pages),
                 g_pte.end_time / 100.0, uint64_t{g_pte.usage_at_start} * g_pte.block_size,
                 static_cast<uint64_t>(g_pte.peak_level) * g_pte.block_size, uint64_t{last_level} * g_pte.block_size);
    std::fclose(csv);
  }
  if (pages == kPteFinalReport) switch_off();
}
