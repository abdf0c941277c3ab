/*
 * Serves the driver's private escape codes. HandlePrivateEscape wraps the caller's buffers in
 * Block and Out, whose word accesses are bounded, and picks one handler by code; the handler
 * checks its block's header before it acts. Some handlers store per-job values through the
 * device's pointers, some build a path, and others call an export of the user-interface library.
 * The return value has no common meaning: depending on the code it is 0 or 1, a fixed number or a
 * byte count, and the bridges and device-mode calls put the real result in the output block.
 */
#include "driver/settings/private_escapes.h"

#include <cstring>

#include "driver/settings/capability_client.h"
#include "driver/settings/wide_text.h"
#include "driver/settings/work_folders.h"
#include "platform/registry/win_reg.h"
#include "platform/win_base.h"
#include "platform/win_string.h"

namespace {

constexpr uint32_t kVersion = 0x10000;
constexpr uint32_t kVersionDevmodeCall = 0x10001;
constexpr uint32_t kVersionUsageLog = 0x1000000;
constexpr uint32_t kUsageLogWord = 10;
constexpr uint32_t kMagicZorp = FourCc('Z', 'O', 'R', 'P');
constexpr uint32_t kMagicZore = FourCc('z', 'o', 'r', 'e');
constexpr uint32_t kMagicZorf = FourCc('Z', 'O', 'R', 'F');
constexpr uint32_t kMagicZorg = FourCc('Z', 'O', 'R', 'G');
constexpr uint32_t kMagicZora = FourCc('Z', 'O', 'R', 'A');
constexpr uint32_t kMagicKwlg = FourCc('K', 'W', 'L', 'G');
constexpr uint32_t kMagicZrne = FourCc('z', 'r', 'n', 'e');
constexpr uint32_t kMagicZrnf = FourCc('z', 'r', 'n', 'f');
constexpr uint32_t kMagicZrng = FourCc('z', 'r', 'n', 'g');
constexpr uint32_t kMagicZrnh = FourCc('z', 'r', 'n', 'h');
constexpr uint32_t kMagicZrni = FourCc('z', 'r', 'n', 'i');
constexpr uint32_t kBadHeaderResult = 522;
constexpr uint32_t kFixedResult = 4;
constexpr uint32_t kWord152 = 152;
constexpr uint32_t kWord152Refuses = 15;
constexpr uint32_t kDevmodeCallFailed = 3;
constexpr uint32_t kDataCopyFailed = 5;
constexpr uint32_t kPublicDevmodeBytes = 220;
constexpr uint32_t kArgumentBytes = 4;  // what the library reads behind an argument offset
// Equal to the output header of SettingsManager, so the device mode follows it directly: 36 + 220
// makes 256 bytes in all.
constexpr uint32_t kManagerDevmodeAt = 36;
// Equal to the output header of Maintenance (kOutBytes); the two must change together or the area
// would overlap the result words.
constexpr uint32_t kMaintenanceAreaAt = 44;
constexpr uint32_t kPathChars = 260;  // longest path handed out, without its terminator
constexpr uint32_t kConfigChars = 261;
constexpr char16_t kInstallerKey[] = u"SOFTWARE\\Mirel\\Dozor\\PrinterDriverInstaller\\";
constexpr char16_t kAddonValue[] = u"AddOnModulePath";

// A caller's block read through bounds: every read outside answers false.
struct Block {
  const uint8_t* data;
  uint64_t size;
  bool U32(uint64_t at, uint32_t* v) const {
    // With 10 bytes, offset 6 is the last that can be read. Offsets come from 32-bit words or
    // constants, so the 64-bit sum cannot wrap; memcpy is used because the block need not be
    // aligned.
    if (data == nullptr || at + 4 > size) return false;
    std::memcpy(v, data + at, 4);
    return true;
  }
  // A word outside the block reads as 0, so a short block fails the header comparison by itself.
  // Where 0 is also a valid value, the handler has to check the size first.
  uint32_t Word(uint64_t at) const {
    uint32_t v = 0;
    U32(at, &v);
    return v;
  }
};

// The output written through bounds.
struct Out {
  uint8_t* data;
  uint64_t size;
  // A word that does not fit is left out whole. The handlers ignore the answer, so those that must
  // deliver a word check the output size beforehand.
  bool Put(uint64_t at, uint32_t v) const {
    if (data == nullptr || at + 4 > size) return false;
    std::memcpy(data + at, &v, 4);
    return true;
  }
};

// Subtracts instead of adding, so large values cannot wrap past the limit. With limit 12, offset 8
// and length 4 pass, while offset 9 fails because only 3 bytes remain.
bool InRange(uint64_t offset, uint64_t length, uint64_t limit) { return offset <= limit && length <= limit - offset; }

// Layout S: size, version, magic; layout M: size, magic, version.
bool HeaderS(const Block& b, uint32_t magic, uint32_t version) { return b.Word(4) == version && b.Word(8) == magic; }
bool HeaderM(const Block& b, uint32_t magic, uint32_t version) { return b.Word(4) == magic && b.Word(8) == version; }

// The user-interface library, loaded for one call and freed on every path.
struct UiLibrary {
  HMODULE module = nullptr;
  explicit UiLibrary(const EscapeDevice* d) {
    const WCHAR* path = d->driver_info != nullptr ? d->driver_info->pConfigFile : nullptr;
    // A missing path, or one with no terminator within 261 characters, loads nothing; Entry then
    // answers null, which callers treat like a missing export.
    if (path != nullptr && BoundedWideLength(path, kConfigChars) < kConfigChars) {
      // With this flag Windows looks for the library's own dependencies in the library's folder
      // rather than in that of the running program.
      module = LoadLibraryExW(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    }
  }
  ~UiLibrary() {
    if (module != nullptr) FreeLibrary(module);
  }
  // A copy would free the same module a second time. Entry pointers hold only while this object
  // lives, so callers keep it in scope until the call has returned.
  UiLibrary(const UiLibrary&) = delete;
  UiLibrary& operator=(const UiLibrary&) = delete;
  template <typename Fn>
  Fn Entry(const char* name) const {
    return module != nullptr ? ProcAs<Fn>(GetProcAddress(module, name)) : nullptr;
  }
};

// ---- per-job values ----------------------------------------------------------------------

bool PerJobBlock(const Block& b, uint32_t minimum, uint32_t magic) {
  // Both the real size and the size the block declares must reach the minimum; longer blocks are
  // accepted and their extra bytes ignored.
  return b.size >= minimum && b.Word(0) >= minimum && HeaderS(b, magic, kVersion);
}

uint32_t PageOption(EscapeDevice* d, const Block& b) {
  constexpr uint32_t kBytes = 24;
  if (!PerJobBlock(b, kBytes, kMagicZorp)) return 0;
  // Read as signed, so 0xFFFFFFFF is -1: like 0 it is acknowledged with 1 but changes nothing.
  const auto count = static_cast<int32_t>(b.Word(12));
  const uint32_t flags = b.Word(16);
  if (count <= 0) return 1;
  // Settings that are absent or have fewer than 153 words give 0, which does not refuse the
  // option.
  const uint32_t word152 = d->settings != nullptr && d->settings_count > kWord152 ? d->settings[kWord152] : 0;
  // The bit is only ever set here. A block with bit 0 of the flags set leaves the state as it is;
  // it does not take the option back.
  if ((flags & 1) == 0 && word152 != kWord152Refuses && d->state_flags != nullptr) *d->state_flags |= d->page_option_bit;
  return 1;
}

uint32_t Copies(EscapeDevice* d, const Block& b) {
  constexpr uint32_t kBytes = 24;
  // The two copy counts are stored whole, but the copy number keeps only its low 16 bits:
  // 0x00010002 is stored as 2.
  if (!PerJobBlock(b, kBytes, kMagicZorf)) return 0;
  *d->replay_copies = b.Word(12);
  *d->job_copies = b.Word(16);
  *d->copy_number = b.Word(20) & 0xFFFF;
  return 1;
}

uint32_t PrintFlags(EscapeDevice* d, const Block& b) {
  constexpr uint32_t kBytes = 16;
  if (!PerJobBlock(b, kBytes, kMagicZorg)) return 0;
  *d->print_flags = static_cast<uint16_t>(b.Word(12) & 0xFFFF);
  return 1;
}

uint32_t SheetCounts(EscapeDevice* d, const Block& b) {
  constexpr uint32_t kBytes = 24;
  if (!PerJobBlock(b, kBytes, kMagicZora)) return 0;
  // Reads offsets 12, 16 and 20; the last word ends at byte 24, which is the minimum checked
  // above.
  for (uint32_t i = 0; i < 3; ++i) d->sheet_counts[i] = b.Word(12 + 4 * i);
  return 1;
}

// The answer is in the output word, where a value other than 1 becomes 0. The return value is 4 in
// either case, even when the output has no room.
uint32_t RootQuery(EscapeDevice* d, const Out& o) {
  const uint32_t value = QueryRootItem325(d->printer);
  o.Put(0, value == 1 ? 1 : 0);
  return kFixedResult;
}

// ---- device-mode calls of the user-interface library --------------------------------------

using DevmodeEntry = uint32_t (*)(HANDLE printer, void* area32, void* area264, uint32_t kind, uint32_t value,
                                  void* data, void* flag);

// The copy rule of 0xB272C3 and 0xB272C7: offsets and length inside the block and the output.
bool CopyFits(const Block& b, uint64_t used, uint32_t length, uint32_t in_at, uint32_t out_at) {
  return InRange(in_at, length, b.size) && InRange(out_at, length, used);
}

// Runs one device-mode export on data copied into the output. The return value only says whether
// the export was called; what it answered is the output word at 4.
uint32_t DevmodeCall(EscapeDevice* d, const Block& b, const Out& o) {
  constexpr uint32_t kBytes = 360, kOutBytes = 8;
  if (o.data == nullptr || o.size < kOutBytes) return 0;  // no room even for the status word
  // These fields are read before the size is known to suffice, which Word allows; nothing uses
  // them until ok has been worked out.
  const uint64_t block_size = b.Word(0);
  const uint64_t used = b.Word(16);
  const uint32_t length = b.Word(332), in_at = b.Word(336), out_at = b.Word(340);
  const uint32_t flag_length = b.Word(344), flag_at = b.Word(352);
  const bool has_flag = flag_at != 0 && flag_length != 0;
  // The declared sizes are first tied to the real ones, then the copy and flag ranges are held
  // against the declared sizes. With a declared block of 400 bytes, 40 bytes at 360 pass and 40 at
  // 361 fail.
  const bool ok = b.size >= kBytes && HeaderS(b, kMagicZorp, kVersionDevmodeCall) && block_size <= b.size &&
                  block_size >= kBytes && used <= o.size && used >= kOutBytes &&
                  CopyFits(Block{b.data, block_size}, used, length, in_at, out_at) &&
                  (!has_flag || (flag_length >= 4 && InRange(flag_at, flag_length, used) &&
                                 InRange(flag_at, flag_length, block_size)));
  if (!ok) {
    // A malformed block leaves 3 in the status word. A missing export below also returns 0 but
    // writes nothing, so the caller can tell the two apart if it presets that word.
    o.Put(4, kDevmodeCallFailed);
    return 0;
  }
  const uint32_t entry_id = b.Word(12);
  UiLibrary ui(d);
  DevmodeEntry entry = entry_id == 1 ? ui.Entry<DevmodeEntry>("KWDeviceMode")
                       : entry_id == 2 ? ui.Entry<DevmodeEntry>("KWDeviceMode2")
                                       : nullptr;
  if (entry == nullptr) return 0;
  const uint32_t kind = b.Word(320);
  // An offset of 0 means "no data". The copy comes before the call because the export is given the
  // output copy and not the caller's input.
  if (length != 0 && in_at != 0 && out_at != 0) std::memcpy(o.data + out_at, b.data + in_at, length);
  // For these kinds the flag starts with the caller's word at 328; for the others the export finds
  // whatever the output buffer already held.
  if (has_flag && (kind == 3 || kind == 5 || kind == 8)) o.Put(flag_at, b.Word(328));
  // The entry may fill its two areas: they are the caller's input block.
  auto* input = const_cast<uint8_t*>(b.data);
  // The areas lie back to back in the block: 32 bytes at 24 end at 56, and 264 bytes at 56 end at
  // 320, where the kind is stored.
  const uint32_t result = entry(d->printer, input + 24, input + 56, kind, b.Word(324),
                                out_at != 0 ? o.data + out_at : nullptr, has_flag ? o.data + flag_at : nullptr);
  o.Put(4, result);
  return 1;
}

// Reports which device-mode export exists, using the same 1 and 2 that DevmodeCall takes as its
// entry number, with the first preferred. If neither exists the output is not written, and the
// return value is 4 on every path.
uint32_t DevmodeExport(EscapeDevice* d, const Block& b, const Out& o) {
  constexpr uint32_t kBytes = 12;
  if (b.size < kBytes || !HeaderM(b, kMagicZore, kVersion)) return kFixedResult;
  UiLibrary ui(d);
  if (ui.Entry<DevmodeEntry>("KWDeviceMode") != nullptr) {
    o.Put(0, 1);
  } else if (ui.Entry<DevmodeEntry>("KWDeviceMode2") != nullptr) {
    o.Put(0, 2);
  }
  return kFixedResult;
}

// Needs no device: it passes the three words at 348, 352 and 356 on to 4, 8 and 12 and copies the
// data across. On a malformed block the word at 12 holds 5 instead.
uint32_t DataCopy(const Block& b, const Out& o) {
  constexpr uint32_t kBytes = 464, kOutBytes = 16;
  if (o.data == nullptr || o.size < kOutBytes) return 0;
  const uint64_t block_size = b.Word(0);
  const uint64_t used = b.Word(360);
  const uint32_t length = b.Word(336), in_at = b.Word(340), out_at = b.Word(344);
  const bool ok = b.size >= kBytes && HeaderS(b, kMagicZorp, kVersion) && block_size <= b.size &&
                  block_size >= kBytes && used <= o.size && used >= kOutBytes &&
                  CopyFits(Block{b.data, block_size}, used, length, in_at, out_at);
  if (!ok) {
    o.Put(12, kDataCopyFailed);
    return 0;
  }
  o.Put(4, b.Word(348));
  o.Put(8, b.Word(352));
  o.Put(12, b.Word(356));
  if (length != 0 && in_at != 0 && out_at != 0) std::memcpy(o.data + out_at, b.data + in_at, length);
  return 1;
}

// ---- paths ----------------------------------------------------------------------------------

struct PathText {
  // length leaves out the terminator and never exceeds 260, so the extra element always has room
  // for the zero.
  WCHAR text[kPathChars + 1];
  uint32_t length;
};

bool AppendPath(PathText* p, const WCHAR* s, size_t n) {
  // The subtraction cannot wrap because length stays within kPathChars. At length 250, 10 more
  // characters fit and 11 are refused, with the path left unchanged.
  if (n > kPathChars - p->length) return false;
  std::memcpy(p->text + p->length, s, n * sizeof(WCHAR));
  p->length += static_cast<uint32_t>(n);
  p->text[p->length] = 0;
  return true;
}

// The configuration file's folder with its trailing backslash.
bool ConfigFolder(const EscapeDevice* d, PathText* p) {
  const WCHAR* config = d->driver_info != nullptr ? d->driver_info->pConfigFile : nullptr;
  if (config == nullptr) return false;
  const size_t n = BoundedWideLength(config, kConfigChars);
  if (n >= kConfigChars) return false;
  size_t folder = n;
  while (folder > 0 && config[folder - 1] != u'\\') --folder;
  p->length = 0;
  return folder > 0 && AppendPath(p, config, folder);
}

// "AddOnModulePath" of the driver's installer key, read bounded, with a trailing backslash.
bool AddonFolder(const EscapeDevice* d, PathText* p) {
  const WCHAR* driver = d->driver_info != nullptr ? d->driver_info->pName : nullptr;
  if (driver == nullptr) return false;
  constexpr size_t kKeyChars = sizeof kInstallerKey / sizeof(WCHAR) - 1;
  const size_t driver_chars = BoundedWideLength(driver, kConfigChars);
  if (driver_chars >= kConfigChars) return false;
  // Room for the prefix, up to 260 characters of driver name and a zero; the zeroed array supplies
  // the terminator that the two copies leave out.
  WCHAR key_name[kKeyChars + kConfigChars] = {};
  std::memcpy(key_name, kInstallerKey, kKeyChars * sizeof(WCHAR));
  std::memcpy(key_name + kKeyChars, driver, driver_chars * sizeof(WCHAR));
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key_name, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  WCHAR value[kPathChars + 1] = {};
  // The size offered is one character less than the array, so a stored text without a terminator
  // still ends in a zero.
  DWORD type = 0, size = kPathChars * sizeof(WCHAR);
  const bool read = RegQueryValueExW(key, kAddonValue, nullptr, &type, reinterpret_cast<BYTE*>(value), &size) ==
                        ERROR_SUCCESS &&
                    type == REG_SZ;
  RegCloseKey(key);
  if (!read) return false;
  const size_t n = BoundedWideLength(value, size / sizeof(WCHAR));
  if (n == 0) return false;
  p->length = 0;
  // The backslash is added only when the value lacks one. A value of 260 characters without it
  // therefore fails, since no room is left.
  return AppendPath(p, value, n) && (value[n - 1] == u'\\' || AppendPath(p, u"\\", 1));
}

// A root item's file name, which must name a file of the folder itself.
bool AppendItemFileName(const EscapeDevice* d, uint32_t item, PathText* p) {
  uint32_t count = 0, bytes = 0;
  auto* name = static_cast<WCHAR*>(QueryCapabilityItem(item, d->printer, nullptr, nullptr, &count, &bytes));
  if (name == nullptr) return false;
  // n must stay below the answer's length in characters, so a text with no terminator inside the
  // answer is refused rather than cut off.
  const size_t n = BoundedWideLength(name, bytes / sizeof(WCHAR));
  bool ok = n > 0 && n < bytes / sizeof(WCHAR) && !(n == 1 && name[0] == u'.') &&
            !(n == 2 && name[0] == u'.' && name[1] == u'.');
  // Refusing backslashes here, and "." and ".." above, keeps the result directly inside the folder
  // already in p.
  for (size_t i = 0; ok && i < n; ++i) ok = name[i] != u'\\' && IsPathNameCharacter(name[i]);
  ok = ok && AppendPath(p, name, n);
  GlobalFree(name);
  return ok;
}

// Bytes of the path with its terminator; copied only when the output holds them all.
uint32_t DeliverPath(const PathText& p, const Out& o) {
  // The size is returned even when nothing was copied, so a caller can ask without an output and
  // come back with enough room. A path of 7 characters answers 16.
  const uint32_t bytes = (p.length + 1) * sizeof(WCHAR);
  if (o.data != nullptr && o.size >= bytes) std::memcpy(o.data, p.text, bytes);
  return bytes;
}

uint32_t AddonPath(const EscapeDevice* d, const Block& b, const Out& o) {
  constexpr uint32_t kBytes = 16;
  if (b.size < kBytes) return 0;
  // Only a wrong magic or version gives 522; a block that is too short and the later failures give
  // 0.
  if (!HeaderM(b, kMagicZore, kVersion)) return kBadHeaderResult;
  const uint32_t bitness = b.Word(12);
  if (bitness != 32 && bitness != 64) return 0;
  PathText p{};
  // For 32 bits the installer's folder is tried first and the configuration file's folder stands
  // in for it; 64 bits uses the latter at once. ConfigFolder resets the length, so nothing of a
  // failed first try remains.
  if (!(bitness == 32 && AddonFolder(d, &p)) && !ConfigFolder(d, &p)) return 0;
  if (!AppendItemFileName(d, bitness == 32 ? 75 : 76, &p)) return 0;
  return DeliverPath(p, o);
}

uint32_t ItemFilePath(const EscapeDevice* d, const Block& b, const Out& o, uint32_t magic, uint32_t item32) {
  constexpr uint32_t kBytes = 16;
  if (b.size < kBytes || !HeaderM(b, magic, kVersion)) return 0;
  const uint32_t bitness = b.Word(12);
  if (bitness != 32 && bitness != 64) return 0;
  PathText p{};
  // The 64-bit name is the item after the 32-bit one, so each caller passes only the first of a
  // pair: 103 stands for 103 and 104.
  if (!ConfigFolder(d, &p) || !AppendItemFileName(d, bitness == 32 ? item32 : item32 + 1, &p)) return 0;
  return DeliverPath(p, o);
}

uint32_t UsageLogFolder(const EscapeDevice* d, const Block& b, const Out& o) {
  constexpr uint32_t kBytes = 16;
  // This header has no size word: the magic comes first, then version and a fixed word, so neither
  // HeaderS nor HeaderM fits.
  if (b.size < kBytes || b.Word(0) != kMagicKwlg || b.Word(4) != kVersionUsageLog || b.Word(8) != kUsageLogWord) {
    return 0;
  }
  const uint32_t mode = b.Word(12);
  if (mode != 1 && mode != 2) return 0;
  WCHAR folder[kWorkPathChars] = {};
  GetDrvlogFolderForPrinter(d->printer, folder, kWorkPathChars);
  // The folder call's own result is not looked at; the zeroed buffer makes an empty text the sign
  // of failure.
  const size_t n = BoundedWideLength(folder, kWorkPathChars);
  if (n == 0 || o.data == nullptr) return 0;
  if (mode == 2) {
    // Mode 2 delivers wide text. Unlike DeliverPath, an output that is too small gives 0 and not
    // the size needed.
    const uint64_t bytes = (n + 1) * sizeof(WCHAR);
    if (o.size < bytes) return 0;
    std::memcpy(o.data, folder, bytes);
    return static_cast<uint32_t>(bytes);
  }
  // Mode 1 delivers text in the ANSI code page. The first call only measures; with -1 as the
  // length, the count includes the terminator, and so does the returned size.
  const int converted = WideCharToMultiByte(CP_ACP, 0, folder, -1, nullptr, 0, nullptr, nullptr);
  if (converted <= 0 || o.size < n + 1 || o.size < static_cast<uint64_t>(converted)) return 0;
  return static_cast<uint32_t>(WideCharToMultiByte(CP_ACP, 0, folder, -1, reinterpret_cast<char*>(o.data), converted,
                                                   nullptr, nullptr));
}

// ---- the two bridges ------------------------------------------------------------------------

using OpenProc = uint32_t (*)(const void* argument, uint64_t* handle);
using CloseProc = uint32_t (*)(uint64_t handle);
using VersionProc = uint32_t (*)(uint32_t* version);
using SetDefaultProc = uint32_t (*)(uint64_t handle, const void* argument, uint32_t value);
using ResetDefaultProc = uint32_t (*)(uint64_t handle, uint32_t value);
using UpdateDevmodeProc = uint32_t (*)(uint64_t handle, const void* argument, const void* in, void* out);
using EnumItemsProc = uint32_t (*)(uint64_t handle, void* area, uint32_t size, uint32_t* count);
using EnumParamsProc = uint32_t (*)(uint64_t handle, uint32_t item, void* area, uint32_t size, uint32_t* count);
using ExecuteProc = uint32_t (*)(uint64_t handle, uint32_t item, uint32_t parameter);
using QueryEidProc = uint32_t (*)(uint64_t handle, const void* argument, uint32_t* value);
using ExecuteEidProc = uint32_t (*)(uint64_t handle, const void* argument, uint32_t a, uint32_t b, uint32_t c);

// The high half comes first: words 1 and 2 at offsets 16 and 20 make 0x0000000100000002. PutHandle
// writes the same offsets, so a caller can pass the words back as they came.
uint64_t HandleOf(const Block& b) { return uint64_t{b.Word(16)} << 32 | b.Word(20); }
void PutHandle(const Out& o, uint64_t h) {
  o.Put(16, static_cast<uint32_t>(h >> 32));
  o.Put(20, static_cast<uint32_t>(h));
}

// An argument offset: 0 for none, else kArgumentBytes inside the block; false when outside.
bool Argument(const Block& b, uint64_t at, const void** argument) {
  const uint32_t offset = b.Word(at);
  *argument = nullptr;
  if (offset == 0) return true;
  if (!InRange(offset, kArgumentBytes, b.size)) return false;
  *argument = b.data + offset;
  return true;
}

uint32_t SettingsManager(EscapeDevice* d, const Block& b, const Out& o) {
  constexpr uint32_t kBytes = 52, kOutBytes = 36;
  // The declared size must equal the real one here, whereas the per-job blocks may be longer than
  // they need to be.
  if (b.size < kBytes || b.Word(0) != b.size || !HeaderS(b, kMagicZrnh, kVersion) || o.data == nullptr ||
      o.size < kOutBytes) {
    return 0;
  }
  const void* first = nullptr;
  const void* second = nullptr;
  const uint32_t devmode_at = b.Word(44);
  if (!Argument(b, 24, &first) || !Argument(b, 32, &second) ||
      (devmode_at != 0 && !InRange(devmode_at, kPublicDevmodeBytes, b.size))) {
    return 0;
  }
  const uint8_t* devmode_in = devmode_at != 0 ? b.data + devmode_at : nullptr;
  const uint32_t op = b.Word(12);
  const uint32_t value = b.Word(40);
  const uint64_t handle = HandleOf(b);
  static constexpr const char* kNames[] = {"OpenMgr",           "CloseMgr",
                                           "MgrGetVersion",     "MgrSetDriverDefault",
                                           "MgrResetDriverDefault", "MgrUpdateDevmode"};
  // Must come before the name lookup, which indexes the table with op - 1; the table's order
  // therefore defines the operation numbers.
  if (op < 1 || op > 6) return 0;
  UiLibrary ui(d);
  FARPROC entry = ui.module != nullptr ? GetProcAddress(ui.module, kNames[op - 1]) : nullptr;
  if (entry == nullptr) return 0;
  uint8_t* devmode_out = nullptr;
  // The output copy exists only when the output has 256 bytes or more. Otherwise offset and size
  // are reported as 0 and the update export receives null as its output.
  if (devmode_in != nullptr && o.size >= uint64_t{kManagerDevmodeAt} + kPublicDevmodeBytes) {
    devmode_out = o.data + kManagerDevmodeAt;
    std::memcpy(devmode_out, devmode_in, kPublicDevmodeBytes);
  }
  o.Put(28, devmode_out != nullptr ? kManagerDevmodeAt : 0);
  o.Put(32, devmode_out != nullptr ? kPublicDevmodeBytes : 0);
  uint32_t result = 0, version = 0;
  // The caller's handle is echoed by default; opening lets the export replace it, and closing
  // returns 0 so that the old value is not handed back.
  uint64_t out_handle = handle;
  switch (op) {
    case 1: result = ProcAs<OpenProc>(entry)(first, &out_handle); break;
    case 2:
      result = ProcAs<CloseProc>(entry)(handle);
      out_handle = 0;
      break;
    case 3: result = ProcAs<VersionProc>(entry)(&version); break;
    case 4: result = ProcAs<SetDefaultProc>(entry)(handle, second, value); break;
    case 5: result = ProcAs<ResetDefaultProc>(entry)(handle, value); break;
    // Only 6 can get here, because the range was checked above.
    default: result = ProcAs<UpdateDevmodeProc>(entry)(handle, second, devmode_in, devmode_out); break;
  }
  o.Put(12, result);
  PutHandle(o, out_handle);
  o.Put(24, version);
  return 1;
}

// Works like SettingsManager, with another header and eight maintenance exports. The caller keeps
// the handle between calls and sends it along in the block each time.
uint32_t Maintenance(EscapeDevice* d, const Block& b, const Out& o) {
  constexpr uint32_t kBytes = 56, kOutBytes = 44;
  if (b.size < kBytes || b.Word(0) != b.size || !HeaderS(b, kMagicZrni, kVersion) || o.data == nullptr ||
      o.size < kOutBytes) {
    return 0;
  }
  const void* argument = nullptr;
  if (!Argument(b, 24, &argument)) return 0;
  const uint32_t op = b.Word(12);
  const uint64_t handle = HandleOf(b);
  static constexpr const char* kNames[] = {"QDMNT_Open",
                                           "QDMNT_Close",
                                           "QDMNT_GetVersion",
                                           "QDMNT_EnumMaintenanceItems",
                                           "QDMNT_EnumMaintenanceItemParams",
                                           "QDMNT_ExecuteMaintenance",
                                           "QDMNT_QuerySupportEidFromTRKIT",
                                           "QDMNT_ExecuteEidFromTRKIT"};
  if (op < 1 || op > 8) return 0;
  UiLibrary ui(d);
  FARPROC entry = ui.module != nullptr ? GetProcAddress(ui.module, kNames[op - 1]) : nullptr;
  if (entry == nullptr) return 0;
  // The area follows the 44-byte header, only when the output holds it whole.
  const uint32_t area_size = b.Word(52);
  // An output of 100 bytes holds an area of 56 bytes behind the header but not one of 57. An area
  // that does not fit is not shortened: the export gets null and 0.
  const bool has_area = area_size != 0 && InRange(kMaintenanceAreaAt, area_size, o.size);
  void* area = has_area ? o.data + kMaintenanceAreaAt : nullptr;
  const uint32_t given = has_area ? area_size : 0;
  uint32_t result = 0, version = 0, count = 0, value = 0;
  uint64_t out_handle = handle;
  const uint32_t item = b.Word(32);
  switch (op) {
    case 1: result = ProcAs<OpenProc>(entry)(argument, &out_handle); break;
    case 2:
      result = ProcAs<CloseProc>(entry)(handle);
      out_handle = 0;
      break;
    case 3: result = ProcAs<VersionProc>(entry)(&version); break;
    case 4: result = ProcAs<EnumItemsProc>(entry)(handle, area, given, &count); break;
    case 5: result = ProcAs<EnumParamsProc>(entry)(handle, item, area, given, &count); break;
    case 6: result = ProcAs<ExecuteProc>(entry)(handle, item, b.Word(36)); break;
    case 7: result = ProcAs<QueryEidProc>(entry)(handle, argument, &value); break;
    default: result = ProcAs<ExecuteEidProc>(entry)(handle, argument, b.Word(40), b.Word(44), b.Word(48)); break;
  }
  // All result words are written whatever the operation was; those it does not produce go out as
  // 0, so old output bytes cannot be taken for results.
  o.Put(12, result);
  PutHandle(o, out_handle);
  o.Put(24, version);
  o.Put(28, count);
  o.Put(32, value);
  o.Put(36, has_area ? kMaintenanceAreaAt : 0);
  o.Put(40, given);
  return 1;
}

uint32_t QuerySupport(const Block& b) {
  uint32_t code = 0;
  // U32 is used rather than Word so that a block too short to name a code is told apart from code
  // 0.
  if (!b.U32(0, &code)) return 0;
  // Every number between the two ends is reported as supported, so an escape added outside that
  // range has to be named here as well as in the dispatch.
  return (code >= kEscapePageOption && code <= kEscapeMaintenance) || code == kEscapeRootQuery ? 1 : 0;
}

}  // namespace

uint32_t HandlePrivateEscape(EscapeDevice* device, uint32_t code, uint32_t in_size, const void* in,
                             uint32_t out_size, void* out) {
  // A null pointer counts as size 0 whatever size the caller states, so the handlers' size checks
  // cover it too.
  const Block b{static_cast<const uint8_t*>(in), in != nullptr ? in_size : 0u};
  const Out o{static_cast<uint8_t*>(out), out != nullptr ? out_size : 0u};
  switch (code) {
    case kEscapeQuerySupport: return QuerySupport(b);
    case kEscapePageOption: return PageOption(device, b);
    case kEscapeCopies: return Copies(device, b);
    case kEscapePrintFlags: return PrintFlags(device, b);
    case kEscapeSheetCounts: return SheetCounts(device, b);
    case kEscapeRootQuery: return RootQuery(device, o);
    case kEscapeDevmodeCall: return DevmodeCall(device, b, o);
    case kEscapeDevmodeExport: return DevmodeExport(device, b, o);
    case kEscapeDataCopy: return DataCopy(b, o);
    case kEscapeAddonPath: return AddonPath(device, b, o);
    case kEscapeFilePathE: return ItemFilePath(device, b, o, kMagicZrne, 103);
    case kEscapeFilePathF: return ItemFilePath(device, b, o, kMagicZrnf, 105);
    case kEscapeFilePathG: return ItemFilePath(device, b, o, kMagicZrng, 107);
    case kEscapeUsageLogFolder: return UsageLogFolder(device, b, o);
    case kEscapeSettingsManager: return SettingsManager(device, b, o);
    case kEscapeMaintenance: return Maintenance(device, b, o);
    default:
      // Sets the last error for an unknown code, because 0 alone is also what many handlers return
      // for a refused block.
      SetLastError(ERROR_INVALID_FUNCTION);
      return 0;
  }
}
