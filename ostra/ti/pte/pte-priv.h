// The trace's records, for its own sources and the tests that read slots back.
#pragma once

#include <atomic>
#include <cstdint>

#include "ostra/arr/as/asgs/asgs.h"

inline constexpr uint32_t kPteChunkBytes = 1024;
inline constexpr uint32_t kPteSlotBytes = 8;
inline constexpr uint32_t kPteSlotsPerChunk = 127;  // then the link to the next chunk
inline constexpr uint32_t kPteLinkOffset = kPteSlotsPerChunk * kPteSlotBytes;
inline constexpr uint32_t kPteExtraRecords = 6;     // thread numbers -128 .. -123
inline constexpr uint32_t kPtePoolPerChunk = 64;    // 1024-byte elements per pool chunk
inline constexpr uint32_t kPteLongFlag = 0x20;      // byte 4, bit 5
inline constexpr uint32_t kPteCompactMaxStart = 32767;
inline constexpr uint32_t kPteCompactMaxDuration = 12800;
inline constexpr uint32_t kPteNoRecord = 0xFFFFFFFFu;

struct PTE_ThreadTrace {
  ASGS_PtrfstInst ptt_Pool;     // the record's chunks
  std::atomic<uint8_t> ptt_Busy;  // held around a begin or an end (record 0 is shared)
  uint8_t ptt_Open;             // an event has begun and not ended
  uint8_t* ptt_FirstChunk;
  uint8_t* ptt_Slot;            // current slot, or null
  uint8_t* ptt_Chunk;           // chunk holding the current slot
  uint32_t ptt_Index;           // current slot's index in its chunk
  uint32_t ptt_LastTime;        // time of the last begin or end
  uint32_t ptt_WorkingTime;     // sum of durations
  uint32_t ptt_Memory;          // GAM blocks at the last begin or long end
  uint32_t ptt_SlotCount;       // slots used
};

// Record index of a thread number, or kPteNoRecord.
uint32_t pte_record_index(int32_t thread);
// The record at an index while the trace is started, else null.
PTE_ThreadTrace* pte_record_at(uint32_t index);
// Bytes of chunk memory the pools hold.
uint64_t pte_chunk_bytes();

// One event read back from a record's slots.
struct PTE_Event {
  uint32_t pev_Start;     // since the previous begin or end
  uint32_t pev_Duration;
  uint32_t pev_Kind;
  uint32_t pev_Argument;
  uint32_t pev_Extra;
  int32_t pev_MemBegin;   // change at the begin
  int32_t pev_MemEnd;     // change at the end (long form)
  uint8_t pev_Long;
};
// Calls fn for each event of a record, in order.
void pte_for_each_event(const PTE_ThreadTrace* rec, void (*fn)(void* context, const PTE_Event* ev), void* context);
