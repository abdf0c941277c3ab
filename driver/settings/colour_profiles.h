// The colour profiles a model offers (driver item 4223) and where their files lie: the
// system colour directory or the folder of the registry value "ProfilePath".
#pragma once

#include <cstdint>

#include "driver/settings/capability_client.h"
#include "driver/settings/devmode.h"
#include "platform/win_types.h"

struct ColorProfileEntry {
  uint32_t cp_Id;  // 0: no profile
  uint32_t cp_Word1;
  uint32_t cp_FolderKind;  // kProfileFolderSystem or kProfileFolderRegistry
};
static_assert(sizeof(ColorProfileEntry) == 12);

constexpr uint32_t kProfileFolderSystem = 1;
constexpr uint32_t kProfileFolderRegistry = 2;
constexpr uint32_t kProfileNameInFolder = 1;  // name kinds of BuildColorProfilePath
constexpr uint32_t kProfileNameIsPath = 2;
constexpr uint32_t kProfilePathChars = 261;

// The entries of item 4223 (slot 1 of item 4105 available), in list order: entries of id 0
// always, the others (with check_files) only when item 4224 names a file that exists. Null
// when none is kept; *count the kept entries.
ColorProfileEntry* ListColorProfiles(HANDLE printer, CapabilityDatabase* db, const PrivateSettings* settings,
                                     bool check_files, uint32_t* count);

// The path of a profile file in a new block of 261 characters: folder (+ '\') + name, at most
// 260 characters in all, or (system folder, name kind 2) the name itself when it fits. Null
// on any failure, never a cut path.
WCHAR* BuildColorProfilePath(HANDLE printer, CapabilityDatabase* db, const WCHAR* name, uint32_t folder_kind,
                             uint32_t name_kind);
