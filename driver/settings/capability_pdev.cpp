/*
 * Loads and frees the data-file library through the caller's handle variable, and turns one item
 * number into one call of the matching export. A query picks the database by item number, looks
 * the export up anew, builds the request and reports whether the entry answered 0. Root requests
 * carry no parameter block; driver requests point straight at the settings copy, so it must stay
 * in place during the call.
 */
#include "driver/settings/capability_pdev.h"

#include <cstring>

#include "driver/settings/capability_client.h"
#include "driver/settings/capability_database.h"
#include "driver/settings/devmode.h"
#include "platform/win_base.h"

bool PdevLoadCapabilityDatabase(HMODULE* module, const DRIVER_INFO_3W* driver_info) {
  if (module == nullptr) return false;
  // Freeing first keeps a repeated load from leaking the earlier library, and leaves the handle
  // null when the new load cannot go ahead.
  PdevFreeCapabilityDatabase(module);
  if (driver_info == nullptr || driver_info->pDataFile == nullptr) return false;
  *module = LoadLibraryExW(driver_info->pDataFile, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  return *module != nullptr;
}

BOOL PdevFreeCapabilityDatabase(HMODULE* module) {
  if (module == nullptr || *module == nullptr) return TRUE;
  const BOOL result = FreeLibrary(*module);
  *module = nullptr;
  return result;
}

namespace {

void StartRequest(const PdevCapabilitySource& source, CapabilityRequest* request) {
  std::memset(request, 0, sizeof *request);
  request->cr_Size = kCapabilityRequestSize;
  request->cr_Version = kCapabilityRequestVersion;
  request->cr_Printer = reinterpret_cast<uintptr_t>(source.printer);
  if (source.driver_info != nullptr) {
    request->cr_DataFilePath = reinterpret_cast<uintptr_t>(source.driver_info->pDataFile);
  }
}

}  // namespace

bool PdevBuildCapabilityRequest(const PdevCapabilitySource& source, CapabilityRequest* request) {
  // A settings copy too short for the job-id word would be written past its end.
  if (request == nullptr || source.settings == nullptr || source.settings_count <= ps_JobId) return false;
  StartRequest(source, request);
  source.settings[ps_JobId] = source.job_id;
  request->cr_WordCount = source.settings_count;
  request->cr_Parameters = reinterpret_cast<uintptr_t>(source.settings);
  return true;
}

bool PdevQueryCapability(const PdevCapabilitySource& source, uint32_t item, uint32_t size, void* buffer,
                         uint32_t* returned) {
  if (returned != nullptr) *returned = 0;
  const CapabilityDatabaseKind database = CapabilityDatabaseForItem(item);
  if (database != kCapabilityDbRoot && database != kCapabilityDbDriver) return false;
  if (source.module == nullptr) return false;
  // Database kinds count from 1 and names from 0: item 4097 gives kind 2 and so name 1, the driver
  // export.
  FARPROC proc = GetProcAddress(source.module, kCapabilityExportNames[database - 1]);
  if (proc == nullptr) return false;
  CapabilityRequest request;
  if (database == kCapabilityDbRoot) {
    StartRequest(source, &request);
    request.cr_WordCount = kRootWordCount;
  } else if (!PdevBuildCapabilityRequest(source, &request)) {
    return false;
  }
  uint32_t got = 0;
  const uint32_t result = ProcAs<CapabilityEntry>(proc)(item, &request, size, buffer, &got);
  // Set even when the result is not 0, so a caller whose buffer was too small gets false and still
  // learns the length needed.
  if (returned != nullptr) *returned = got;
  return result == kCapabilityAnswered;
}
