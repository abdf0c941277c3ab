// PTE: the performance trace. Events are recorded only once the trace is enabled and
// started; nothing in the library starts it, so these calls record nothing and
// allocate nothing.
#pragma once

#include <cstdint>

// Thread number of the receptor's wait for a free face handle, and its event kind.
inline constexpr int32_t kPteThreadAny = -1;
inline constexpr uint32_t kPteEventFaceWait = 9;

// True when events are being recorded.
bool PTE_is_recording();

// Begins an event of kind on the record of thread number thread.
void PTE_event_begin(uint32_t kind, int32_t thread);

// Ends an event (begun in place with start 0 when none is open).
void PTE_event_end(uint32_t kind, uint32_t argument, uint32_t extra, int32_t thread);

// The worker behind PTE_event_end.
void pte_event_record(uint32_t kind, uint32_t argument, uint32_t extra, int32_t thread);
