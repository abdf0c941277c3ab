// Named-object tables: tasks, message queues and named semaphores of an instance.
#include <cstring>

#include "ostra/pell/pell-core/gos/gos-priv.h"

// Keeps named objects in a growable array of slots guarded by one lock, where a slot is free when
// its key is zero or null. The add, find and remove functions never take the lock themselves, so
// callers bracket them with gos_table_lock and gos_table_unlock. Found entries point into the
// array and go stale once an add grows it.
bool gos_name_is_valid(const char* name) {
  // The scan is bounded: 255 characters pass, while a longer or unterminated name yields 256 and
  // fails.
  return name != nullptr && name[0] != '\0' && strnlen(name, kGosNameBytes) <= kGosNameMax;
}

bool gos_table_init(GOS_Inst* gos, GosTable* table, uint32_t kind) {
  table->gtb_Kind = kind;
  // One unit of at most one makes this a non-recursive lock; a holder locking again waits on
  // itself until the time-out.
  table->gtb_Lock = gos_semaphore_record_create(gos, 1, 1);
  if (table->gtb_Lock == nullptr) return false;
  table->gtb_Entries =
      static_cast<GosTableEntry*>(gos_calloc(gos, sizeof(GosTableEntry) * kGosTableInitialEntries));
  if (table->gtb_Entries == nullptr) return false;
  table->gtb_Capacity = kGosTableInitialEntries;
  table->gtb_Count = 0;
  return true;
}

void gos_table_fini(GOS_Inst* gos, GosTable* table) {
  gos_free(gos, table->gtb_Entries);
  table->gtb_Entries = nullptr;
  table->gtb_Capacity = 0;
  table->gtb_Count = 0;
  if (table->gtb_Lock != nullptr) gos_semaphore_record_destroy(gos, table->gtb_Lock);
  table->gtb_Lock = nullptr;
}

uint32_t gos_table_lock(GosTable* table, uint32_t timeout_ms) {
  if (table->gtb_Lock == nullptr) return GOS_SEM_FAILURE;
  return gos_wait_for_semaphore(table->gtb_Lock, GOS_WAIT_BLOCK, timeout_ms);
}

uint32_t gos_table_unlock(GosTable* table) {
  if (table->gtb_Lock == nullptr) return GOS_SEM_FAILURE;
  return gos_signal_semaphore(table->gtb_Lock);
}

namespace {

bool entry_is_free(const GosTable* table, const GosTableEntry& e) {
  // Task entries are keyed by id because they leave gte_Object null.
  return table->gtb_Kind == kGosTableKindTasks ? e.gte_TaskId == 0 : e.gte_Object == nullptr;
}

// Grows the table to capacity + capacity / 2: 5, 4 no memory.
uint32_t gos_table_add_empty_entries(GOS_Inst* gos, GosTable* table) {
  // For example 8 grows to 12. A capacity of 1 would stay 1, so tables must start with at least 2
  // slots.
  const uint32_t capacity = table->gtb_Capacity + table->gtb_Capacity / 2;
  auto* entries = static_cast<GosTableEntry*>(gos_calloc(gos, sizeof(GosTableEntry) * capacity));
  // The old array is still in place here, so a failed growth loses no entries.
  if (entries == nullptr) return GOS_SEM_NO_MEMORY;
  std::memcpy(entries, table->gtb_Entries, sizeof(GosTableEntry) * table->gtb_Capacity);
  gos_free(gos, table->gtb_Entries);
  table->gtb_Entries = entries;
  table->gtb_Capacity = capacity;
  return GOS_SEM_OK;
}

}  // namespace

uint32_t gos_table_add_entry(GOS_Inst* gos, GosTable* table, const GosTableEntry* entry) {
  if (table->gtb_Entries == nullptr) return GOS_SEM_FAILURE;
  // A count below the capacity means some slot is free, so the scan below finds one.
  if (table->gtb_Count >= table->gtb_Capacity) {
    const uint32_t grown = gos_table_add_empty_entries(gos, table);
    if (grown != GOS_SEM_OK) return grown;
  }
  for (uint32_t i = 0; i < table->gtb_Capacity; ++i) {
    if (entry_is_free(table, table->gtb_Entries[i])) {
      table->gtb_Entries[i] = *entry;
      table->gtb_Count += 1;
      return GOS_SEM_OK;
    }
  }
  return GOS_SEM_FAILURE;
}

GosTableEntry* gos_table_find_name(GosTable* table, const char* name) {
  // Unnamed entries hold an empty name, which is refused here, so they can't be found by name.
  if (!gos_name_is_valid(name)) return nullptr;
  for (uint32_t i = 0; i < table->gtb_Capacity; ++i) {
    GosTableEntry& e = table->gtb_Entries[i];
    if (!entry_is_free(table, e) && std::strcmp(e.gte_Name, name) == 0) return &e;
  }
  return nullptr;
}

GosTableEntry* gos_table_find_object(GosTable* table, const void* object) {
  // Null would otherwise match a free slot.
  if (object == nullptr) return nullptr;
  for (uint32_t i = 0; i < table->gtb_Capacity; ++i)
    if (table->gtb_Entries[i].gte_Object == object) return &table->gtb_Entries[i];
  return nullptr;
}

GosTableEntry* gos_table_find_task(GosTable* table, uint32_t id) {
  if (id == 0) return nullptr;
  for (uint32_t i = 0; i < table->gtb_Capacity; ++i)
    if (table->gtb_Entries[i].gte_TaskId == id) return &table->gtb_Entries[i];
  return nullptr;
}

// The entry must be a live one of this table, since the count drops unconditionally.
void gos_table_remove(GosTable* table, GosTableEntry* entry) {
  *entry = GosTableEntry{};
  table->gtb_Count -= 1;
}
