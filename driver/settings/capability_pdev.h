// The device record's road to the capability database: the data-file library is loaded once
// per device record and asked for root and driver items only, with the record's settings copy
// as the parameter block of every driver item. The device record passes its own fields in
// a PdevCapabilitySource.
#pragma once

#include <cstdint>

#include "driver/settings/capability_database.h"
#include "platform/spooler/win_spool.h"
#include "platform/win_types.h"

struct PdevCapabilitySource {
  HMODULE module;                     // the record's data-file library
  HANDLE printer;                     // the record's printer handle
  const DRIVER_INFO_3W* driver_info;  // its pDataFile goes into every request
  uint32_t* settings;                 // the record's settings copy
  uint32_t settings_count;            // words of that copy
  uint32_t job_id;                    // stored into ps_JobId before every driver item
};

// Frees a module loaded before, then loads driver_info's pDataFile (altered search path).
// Nothing is resolved and no version checked.
bool PdevLoadCapabilityDatabase(HMODULE* module, const DRIVER_INFO_3W* driver_info);

// FreeLibrary's result, or 1 when nothing is loaded; the handle is cleared.
BOOL PdevFreeCapabilityDatabase(HMODULE* module);

// Fills a driver-database request from the record: its settings copy and word count, after
// storing the job id into ps_JobId. False when the copy has no room for that word.
bool PdevBuildCapabilityRequest(const PdevCapabilitySource& source, CapabilityRequest* request);

// Asks item (1-4095 root, 4097-8191 driver) with the caller's buffer. True when the entry
// answered 0. *returned is written whenever given: 0 when nothing was asked. A driver item
// is asked only when the settings copy holds the job-id word.
bool PdevQueryCapability(const PdevCapabilitySource& source, uint32_t item, uint32_t size, void* buffer,
                         uint32_t* returned);
