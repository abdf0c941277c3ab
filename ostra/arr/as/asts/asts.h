// ASTS: the engine's thread-specific slots on a TIOS instance. Slot 0 holds the
// calling thread's current TIMM handle, through which engine code allocates; an
// instance has room for that slot alone.
#pragma once

#include <cstdint>

#include "ostra/ti/tios/tios.h"

inline constexpr uint32_t kAstsSlotCount = 1;

// Creates slot i (a TIOS key without destructor). Slots other than 0 are ignored.
void ASTS_slot_create(TIOS_Inst* tios, uint32_t i);
// Deletes the slot's key, if any, and empties the slot.
void ASTS_slot_destroy(TIOS_Inst* tios, uint32_t i);
// The calling thread's value of slot i (null when unset or the slot does not exist).
void* ASTS_get(TIOS_Inst* tios, uint32_t i);
void ASTS_set(TIOS_Inst* tios, uint32_t i, void* value);
// Puts back a value saved by ASTS_exchange.
void ASTS_restore(TIOS_Inst* tios, uint32_t i, void* value);
// Sets the calling thread's value to null.
void ASTS_clear(TIOS_Inst* tios, uint32_t i);
// Stores value and returns the previous one.
void* ASTS_exchange(TIOS_Inst* tios, uint32_t i, void* value);
