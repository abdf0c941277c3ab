/*
 * Narrows the capability database's list of colour profiles to the usable ones and builds the file
 * paths used to decide that. With file checks on, ListColorProfiles puts each entry's id into a
 * copy of the settings, asks for the matching file name, passes it to BuildColorProfilePath and
 * keeps the entry if a file exists at that path. Both functions return GlobalAlloc blocks that the
 * caller must free with GlobalFree.
 */
#include "driver/settings/colour_profiles.h"

#include <cstring>

#include "driver/settings/capability_queries.h"
#include "driver/settings/spooler_utils.h"
#include "driver/settings/wide_text.h"
#include "platform/win_base.h"
#include "platform/win_color.h"

namespace {

constexpr uint32_t kItemProfiles = 4223;
constexpr uint32_t kItemProfileName = 4224;
constexpr uint32_t kPathLimit = kProfilePathChars - 1;

}  // namespace

WCHAR* BuildColorProfilePath(HANDLE, CapabilityDatabase*, const WCHAR* name, uint32_t folder_kind, uint32_t name_kind) {
  if (name == nullptr) return nullptr;
  // Counting stops at 261, which is enough to tell the longest name accepted, 260 characters, from
  // one that is too long.
  const size_t name_chars = BoundedWideLength(name, kProfilePathChars);
  WCHAR folder[kProfilePathChars] = {};
  size_t folder_chars = 0;
  if (folder_kind == kProfileFolderSystem && name_kind == kProfileNameIsPath) {
    // The name is the whole path; one too long names another file when cut, so it is refused.
    if (name_chars == 0 || name_chars > kPathLimit) return nullptr;
  } else if (folder_kind == kProfileFolderSystem && name_kind == kProfileNameInFolder) {
    DWORD size = sizeof folder;
    if (!GetColorDirectoryW(nullptr, folder, &size)) return nullptr;
    folder_chars = BoundedWideLength(folder, kProfilePathChars - 1);
  } else if (folder_kind == kProfileFolderRegistry) {
    uint32_t size = sizeof folder;
    if (GetColorProfileFolder(folder, &size) != 0) return nullptr;
    folder_chars = BoundedWideLength(folder, kProfilePathChars - 1);
  } else {
    return nullptr;
  }
  // GPTR zeroes the block and at most 260 of its 261 characters are filled, so the terminator is
  // already there after either copy.
  auto* path = static_cast<WCHAR*>(GlobalAlloc(GPTR, kProfilePathChars * sizeof(WCHAR)));
  if (path == nullptr) return nullptr;
  if (folder_kind == kProfileFolderSystem && name_kind == kProfileNameIsPath) {
    std::memcpy(path, name, name_chars * sizeof(WCHAR));
    return path;
  }
  // The separator counts: folder + '\' + name must fit the 260 characters.
  const size_t separator = folder_chars > 0 && folder[folder_chars - 1] != u'\\' ? 1 : 0;
  // A folder of 247 characters without a trailing backslash and a name of 12 give 247 + 1 + 12 =
  // 260 and fit; one character more is refused.
  if (folder_chars == 0 || name_chars == 0 || folder_chars + separator + name_chars > kPathLimit) {
    GlobalFree(path);
    return nullptr;
  }
  std::memcpy(path, folder, folder_chars * sizeof(WCHAR));
  if (separator != 0) path[folder_chars] = u'\\';
  std::memcpy(path + folder_chars + separator, name, name_chars * sizeof(WCHAR));
  return path;
}

ColorProfileEntry* ListColorProfiles(HANDLE printer, CapabilityDatabase* db, const PrivateSettings* settings,
                                     bool check_files, uint32_t* count) {
  if (count == nullptr || settings == nullptr) return nullptr;
  *count = 0;
  if (!Item4105Slot1Available(printer, db, settings)) return nullptr;
  uint32_t n = 0, bytes = 0;
  auto* list = static_cast<ColorProfileEntry*>(QueryCapabilityItem(kItemProfiles, printer, db, settings, &n, &bytes));
  if (list == nullptr) return nullptr;
  // The byte count sets the number of entries: 40 bytes hold three entries of 12, and the last 4
  // bytes are ignored.
  const uint32_t entries = bytes / sizeof(ColorProfileEntry);
  ColorProfileEntry* kept = entries > 0
                                ? static_cast<ColorProfileEntry*>(GlobalAlloc(GPTR, entries * sizeof(ColorProfileEntry)))
                                : nullptr;
  uint32_t k = 0;
  // Item 4224 is answered for the profile named in the settings, so the id is changed in a copy
  // and the caller's block stays as it was.
  PrivateSettings copy = *settings;
  for (uint32_t i = 0; kept != nullptr && i < entries; ++i) {
    const ColorProfileEntry& e = list[i];
    bool keep = e.cp_Id == 0 || !check_files;
    if (!keep) {
      copy.ps_Words[ps_ColorProfile] = e.cp_Id;
      uint32_t name_count = 0, name_bytes = 0;
      auto* name = static_cast<WCHAR*>(
          QueryCapabilityItem(kItemProfileName, printer, db, &copy, &name_count, &name_bytes));
      // A name counts only if its terminator lies inside the answer. A missing name, path or file
      // drops this entry and the loop goes on.
      if (name != nullptr && BoundedWideLength(name, name_bytes / sizeof(WCHAR)) < name_bytes / sizeof(WCHAR)) {
        WCHAR* path = BuildColorProfilePath(printer, db, name, e.cp_FolderKind, kProfileNameInFolder);
        keep = path != nullptr && FileExists(path) != 0;
        if (path != nullptr) GlobalFree(path);
      }
      if (name != nullptr) GlobalFree(name);
    }
    if (keep) kept[k++] = e;
  }
  GlobalFree(list);
  // A failed allocation skips the loop and ends here too, so the caller sees it as an empty list
  // with a count of 0.
  if (k == 0) {
    if (kept != nullptr) GlobalFree(kept);
    return nullptr;
  }
  *count = k;
  return kept;
}
