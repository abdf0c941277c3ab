#include "driver/ddi/page_files.h"

#include <cstring>

#include "driver/ddi/spool_output.h"
#include "driver/settings/capability_pdev.h"
#include "driver/settings/user_file_ops.h"
#include "driver/settings/work_folders.h"
#include "platform/win_base.h"
#include "platform/win_file.h"

struct SpoolPageFile {
  uint32_t pf_Key;
  WCHAR* pf_Path;  // kPageFilePathChars
  HANDLE pf_File;  // open for writing while current
  uint32_t pf_Size;
  uint32_t pf_ReplayPosition;
  uint32_t pf_ReplaySlice;
  uint32_t pf_RenderMs;
  uint32_t pf_BandLeft, pf_BandTop;
  uint32_t pf_Complete;
  uint32_t pf_Dropped;  // a write failed off GDI's thread: deleted at the page's end
  SpoolPageFile* pf_Next;
};

struct SpoolPageList {
  uint32_t pl_FirstKey;
  SpoolPageFile* pl_Head;
  SpoolPageFile* pl_Current;
  HANDLE pl_Mutex;  // "Global\Rariva_Mutex", held open for the job
  uint32_t pl_NoMoreFiles;
  DWORD pl_GdiThread;  // the thread that opens, closes and deletes files
};

namespace {

constexpr WCHAR kMarkerMutex[] = u"Global\\Rariva_Mutex";
constexpr uint32_t kPrefixChars = 4;  // "D", two characters, terminator
// The cleanup's folder may take 256 characters plus a backslash; the pattern adds the prefix
// and "*.tmp", a joined name a found name of up to MAX_PATH characters.
constexpr uint32_t kCleanFolderMax = 256;
constexpr uint32_t kCleanPathChars = kCleanFolderMax + 1 + MAX_PATH + 1;

SpoolPageList* ListOf(Pdev* pdev) {
  if (pdev == nullptr) return nullptr;
  SpoolPageList** slot = SpoolPageListSlot(pdev);
  return slot != nullptr ? *slot : nullptr;
}

ImpersonationHolder* HolderOf(Pdev* pdev) { return &pdev->pd_Impersonation; }

uint32_t Length(const WCHAR* s) {
  uint32_t n = 0;
  while (s[n] != 0) ++n;
  return n;
}

bool IsAsciiAlnum(WCHAR c) { return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }

// The depth-1 folder without creation, into out of kWorkPathChars.
bool SpoolFolder(WCHAR* out) {
  return BuildWorkFolderPathEx(nullptr, out, kWorkPathChars * sizeof(WCHAR), 1, 0) == kWorkFolderOk && out[0] != 0;
}

SpoolPageFile* FindKey(SpoolPageList* list, uint32_t key) {
  for (SpoolPageFile* r = list->pl_Head; r != nullptr; r = r->pf_Next) {
    if (r->pf_Key == key) return r;
  }
  return nullptr;
}

void Unlink(SpoolPageList* list, SpoolPageFile* record) {
  for (SpoolPageFile** p = &list->pl_Head; *p != nullptr; p = &(*p)->pf_Next) {
    if (*p == record) {
      *p = record->pf_Next;
      break;
    }
  }
  if (list->pl_Current == record) list->pl_Current = nullptr;
}

// Closes, deletes (a failed delete is ignored), frees path and record.
bool PageFileFree(SpoolPageFile* record, Pdev* pdev) {
  if (record == nullptr) return false;
  if (record->pf_File != nullptr && record->pf_File != INVALID_HANDLE_VALUE) CloseHandle(record->pf_File);
  if (record->pf_Path != nullptr) {
    if (record->pf_Path[0] != 0) (void)DeleteFileWithSelfFallback(record->pf_Path, HolderOf(pdev));
    GlobalFree(record->pf_Path);
  }
  GlobalFree(record);
  return true;
}

void Remove(SpoolPageList* list, SpoolPageFile* record, Pdev* pdev) {
  Unlink(list, record);
  (void)PageFileFree(record, pdev);
}

bool MakeTempFileName(WCHAR* out, Pdev* pdev) {
  WCHAR folder[kWorkPathChars] = {};
  WCHAR prefix[kPrefixChars] = {};
  if (!SpoolFolder(folder) || !SpoolTempPrefix(prefix, kPrefixChars, pdev)) return false;
  WCHAR name[MAX_PATH] = {};
  if (GetTempFileNameWithSelfFallback(folder, prefix, 0, name, HolderOf(pdev)) == 0) return false;
  const uint32_t n = Length(name);
  if (n >= kPageFilePathChars) {
    (void)DeleteFileWithSelfFallback(name, HolderOf(pdev));
    return false;
  }
  std::memcpy(out, name, (n + 1) * sizeof(WCHAR));
  return true;
}

// Completes the current record (or deletes it when it was dropped).
void CloseCurrent(SpoolPageList* list, Pdev* pdev) {
  SpoolPageFile* r = list->pl_Current;
  if (r == nullptr) return;
  list->pl_Current = nullptr;
  if (r->pf_Dropped != 0) {
    Remove(list, r, pdev);
    return;
  }
  if (r->pf_File != nullptr) {
    CloseHandle(r->pf_File);
    r->pf_File = nullptr;
  }
  const uint32_t bands = pdev->pd_BandCount != 0 ? pdev->pd_BandCount : 1;
  r->pf_ReplaySlice = pdev->pd_Monochrome != 0 ? 0xFFFFFFFF
                                              : static_cast<uint32_t>((uint64_t{r->pf_Size} + bands - 1) / bands);
  r->pf_RenderMs = pdev->pd_RenderMs;
  r->pf_BandLeft = pdev->pd_ErasedLeft;
  r->pf_BandTop = pdev->pd_ErasedTop;
  r->pf_Complete = 1;
}

// Sends the next slice (or all of it with whole) of record's file through SpoolWrite. The
// file and the buffer go on every path.
bool Replay(Pdev* pdev, SpoolPageFile* r, bool whole, bool* done) {
  auto* buffer = static_cast<uint8_t*>(GlobalAlloc(GPTR, kPageFileReadChunk));
  if (buffer == nullptr) return false;
  HANDLE file = CreateFileWithSelfFallback(r->pf_Path, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr,
                                           HolderOf(pdev));
  bool ok = file != INVALID_HANDLE_VALUE;
  if (ok) {
    LARGE_INTEGER at{};
    at.QuadPart = r->pf_ReplayPosition;
    ok = SetFilePointerEx(file, at, nullptr, FILE_BEGIN) != FALSE;
  }
  if (ok) {
    uint32_t left = r->pf_Size - r->pf_ReplayPosition;
    bool end = true;
    if (!whole && left > r->pf_ReplaySlice) {
      left = r->pf_ReplaySlice;
      end = false;
    }
    while (ok && left > 0) {
      const DWORD want = left < kPageFileReadChunk ? left : kPageFileReadChunk;
      DWORD got = 0;
      if (ReadFile(file, buffer, want, &got, nullptr) == FALSE || got != want) {
        pdev->pd_StateFlags |= kStateJobFailed;
        ok = false;
        break;
      }
      uint32_t sent = 0;
      ok = SpoolWrite(pdev, buffer, want, &sent);
      left -= want;
    }
    if (ok) {
      r->pf_ReplayPosition = end ? 0 : r->pf_ReplayPosition + r->pf_ReplaySlice;
      if (done != nullptr) *done = end;
    }
  }
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  GlobalFree(buffer);
  return ok;
}

// A failed write into the current file. Hold-page: what the file holds goes first, so that
// the spooler still gets the page in order; only a failure of that marks the job.
bool DropCurrent(Pdev* pdev, SpoolPageList* list) {
  SpoolPageFile* r = list->pl_Current;
  const bool hold = r->pf_Key == kPageFileRenderNever;
  const bool gdi = GetCurrentThreadId() == list->pl_GdiThread;
  bool ok = true;
  if (hold) {
    // The reading handle needs the writing one closed.
    CloseHandle(r->pf_File);
    r->pf_File = nullptr;
    list->pl_Current = nullptr;  // the replay's writes go to the spooler
    ok = Replay(pdev, r, true, nullptr);
    if (!ok) pdev->pd_StateFlags |= kStateJobFailed;
    list->pl_Current = r;
  }
  if (gdi) {
    Remove(list, r, pdev);
  } else {
    // Closed and deleted on GDI's thread, under the user's identity, at the page's end.
    r->pf_Dropped = 1;
  }
  return ok;
}

}  // namespace

bool SpoolPageListCreate(Pdev* pdev) {
  SpoolPageList** slot = pdev != nullptr ? SpoolPageListSlot(pdev) : nullptr;
  if (slot == nullptr) return false;
  if (*slot != nullptr) return true;
  uint32_t value = 0;
  uint32_t returned = 0;
  if (PdevQueryCapability(PdevSourceOf(pdev), kItemPageFilesOff, sizeof value, &value, &returned) &&
      returned >= sizeof value && value == 1) {
    return true;
  }
  auto* list = static_cast<SpoolPageList*>(GlobalAlloc(GPTR, sizeof(SpoolPageList)));
  if (list == nullptr) return false;
  list->pl_GdiThread = GetCurrentThreadId();
  *slot = list;
  HANDLE mutex = nullptr;
  (void)SpoolCleanStaleTempFiles(pdev, &mutex);
  list->pl_Mutex = mutex;
  return true;
}

bool SpoolPageListRelease(Pdev* pdev, SpoolPageList** slot) {
  if (slot == nullptr) return false;
  SpoolPageList* list = *slot;
  *slot = nullptr;
  if (list == nullptr) return true;
  while (list->pl_Head != nullptr) {
    SpoolPageFile* r = list->pl_Head;
    list->pl_Head = r->pf_Next;
    (void)PageFileFree(r, pdev);
  }
  if (list->pl_Mutex != nullptr) CloseHandle(list->pl_Mutex);
  GlobalFree(list);
  return true;
}

bool SpoolPageListDestroy(Pdev* pdev) {
  if (pdev == nullptr) return false;
  SpoolPageList** slot = SpoolPageListSlot(pdev);
  if (slot == nullptr) return false;
  return SpoolPageListRelease(pdev, slot);
}

bool SpoolWorkVolumeHasRoom(bool* room) {
  if (room == nullptr) return false;
  *room = false;
  WCHAR folder[kWorkPathChars] = {};
  ULARGE_INTEGER free_bytes{};
  if (!SpoolFolder(folder) || GetDiskFreeSpaceExW(folder, &free_bytes, nullptr, nullptr) == FALSE) return false;
  const uint64_t whole = free_bytes.QuadPart / kPageFileRoomUnit * kPageFileRoomUnit;
  *room = whole > kPageFileRoomBytes;
  return true;
}

bool SpoolPageFileMayCreate(Pdev* pdev, int32_t key, uint32_t check) {
  SpoolPageList* list = ListOf(pdev);
  if (list == nullptr) return false;
  const auto k = static_cast<uint32_t>(key);
  bool yes = true;
  if (check != 0) {
    if (list->pl_NoMoreFiles != 0) {
      yes = false;
    } else if (k == list->pl_FirstKey && k != 0) {  // back at the first recorded page
      list->pl_NoMoreFiles = 1;
      yes = false;
    } else {
      bool room = false;
      for (;;) {
        if (!SpoolWorkVolumeHasRoom(&room)) {
          room = false;
          break;
        }
        if (room || !SpoolPageFileEvictCheapest(pdev)) break;
      }
      yes = room;
    }
  }
  if (list->pl_FirstKey == 0) list->pl_FirstKey = k;
  return yes;
}

bool SpoolPageFileEvictCheapest(Pdev* pdev) {
  SpoolPageList* list = ListOf(pdev);
  if (list == nullptr) return false;
  // Only closed pages: the one being written, or one abandoned before its end, stays.
  SpoolPageFile* cheapest = nullptr;
  for (SpoolPageFile* r = list->pl_Head; r != nullptr; r = r->pf_Next) {
    if (r == list->pl_Current || r->pf_Complete == 0 || r->pf_RenderMs == kPageFileRenderNever) continue;
    if (cheapest == nullptr || r->pf_RenderMs < cheapest->pf_RenderMs) cheapest = r;
  }
  if (cheapest == nullptr) return false;
  Remove(list, cheapest, pdev);
  return true;
}

bool SpoolPageFileOpen(Pdev* pdev, int32_t key) {
  SpoolPageList* list = ListOf(pdev);
  if (list == nullptr || pdev->pd_CopyMode != 0) return false;
  if (list->pl_Current != nullptr) CloseCurrent(list, pdev);
  auto* r = static_cast<SpoolPageFile*>(GlobalAlloc(GPTR, sizeof(SpoolPageFile)));
  if (r == nullptr) return false;
  r->pf_Key = static_cast<uint32_t>(key);
  r->pf_Path = static_cast<WCHAR*>(GlobalAlloc(GPTR, kPageFilePathChars * sizeof(WCHAR)));
  if (r->pf_Path == nullptr || !MakeTempFileName(r->pf_Path, pdev)) {
    (void)PageFileFree(r, pdev);
    return false;
  }
  HANDLE file = CreateFileWithSelfFallback(r->pf_Path, GENERIC_WRITE, 0, nullptr, TRUNCATE_EXISTING,
                                           FILE_ATTRIBUTE_HIDDEN, nullptr, HolderOf(pdev));
  if (file == INVALID_HANDLE_VALUE) {
    (void)PageFileFree(r, pdev);
    return false;
  }
  r->pf_File = file;
  // Opening an existing file ignores the attribute asked for: the file GetTempFileNameW made
  // is hidden now, while the handle (no sharing) keeps the name ours. A failure only leaves
  // it visible.
  (void)SetFileAttributesW(r->pf_Path, FILE_ATTRIBUTE_HIDDEN);
  SpoolPageFile** tail = &list->pl_Head;
  while (*tail != nullptr) tail = &(*tail)->pf_Next;
  *tail = r;
  list->pl_Current = r;
  return true;
}

bool SpoolPageFileClose(Pdev* pdev) {
  SpoolPageList* list = ListOf(pdev);
  if (list == nullptr || list->pl_Current == nullptr) return false;
  CloseCurrent(list, pdev);
  return true;
}

bool SpoolPageFileIsOpen(Pdev* pdev) {
  SpoolPageList* list = ListOf(pdev);
  // A dropped record counts as open so that the page's end closes (deletes) it.
  return list != nullptr && list->pl_Current != nullptr &&
         (list->pl_Current->pf_File != nullptr || list->pl_Current->pf_Dropped != 0);
}

bool SpoolPageFileIsComplete(Pdev* pdev, int32_t key) {
  SpoolPageList* list = ListOf(pdev);
  if (list == nullptr) return false;
  const SpoolPageFile* r = FindKey(list, static_cast<uint32_t>(key));
  return r != nullptr && r->pf_Complete != 0;
}

uint64_t SpoolPageFileBandOrigin(Pdev* pdev, int32_t key) {
  SpoolPageList* list = ListOf(pdev);
  if (list == nullptr) return 0;
  const SpoolPageFile* r = FindKey(list, static_cast<uint32_t>(key));
  return r == nullptr ? 0 : (uint64_t{r->pf_BandTop} << 32) | r->pf_BandLeft;
}

bool SpoolPageFileReplay(Pdev* pdev, int32_t key, bool* done) {
  SpoolPageList* list = ListOf(pdev);
  if (list == nullptr) return false;
  SpoolPageFile* r = FindKey(list, static_cast<uint32_t>(key));
  // A file still being written holds no whole page yet.
  if (r == nullptr || r->pf_Complete == 0) return false;
  return Replay(pdev, r, false, done);
}

bool SpoolPageFileDelete(Pdev* pdev, int32_t key) {
  SpoolPageList* list = ListOf(pdev);
  if (list == nullptr) return false;
  SpoolPageFile* r = FindKey(list, static_cast<uint32_t>(key));
  if (r == nullptr) return false;
  Remove(list, r, pdev);
  return true;
}

PageChunk SpoolPageFileTakeChunk(Pdev* pdev, const void* data, uint32_t count) {
  SpoolPageList* list = ListOf(pdev);
  if (list == nullptr || list->pl_Current == nullptr) return PageChunk::Onward;
  SpoolPageFile* r = list->pl_Current;
  if (r->pf_Dropped != 0 || r->pf_File == nullptr) return PageChunk::Onward;
  // A size past 32 bits could not be replayed: such a file is dropped like a failed write.
  bool written = uint64_t{r->pf_Size} + count <= 0xFFFFFFFFull;
  if (written) {
    DWORD n = 0;
    written = WriteFile(r->pf_File, data, count, &n, nullptr) != FALSE && n == count;
  }
  if (!written) return DropCurrent(pdev, list) ? PageChunk::Onward : PageChunk::Failed;
  r->pf_Size += count;
  if (r->pf_Key != kPageFileRenderNever) return PageChunk::Onward;
  if (pdev->pd_BandWritten == 0) return PageChunk::Held;
  return PageChunk::HeldSendZero;
}

bool SpoolTempPrefix(WCHAR* out, uint32_t capacity, Pdev* pdev) {
  if (out == nullptr || capacity < kPrefixChars || pdev == nullptr || pdev->pd_DriverInfo == nullptr) return false;
  const WCHAR* path = pdev->pd_DriverInfo->pDriverPath;
  if (path == nullptr) return false;
  // Only the file-name part counts: a '.' in a folder name gives nothing.
  const WCHAR* name = path;
  for (const WCHAR* p = path; *p != 0; ++p) {
    if (*p == u'\\' || *p == u'/' || *p == u':') name = p + 1;
  }
  const WCHAR* dot = nullptr;
  for (const WCHAR* p = name; *p != 0; ++p) {
    if (*p == u'.') dot = p;
  }
  if (dot == nullptr || dot - name < 2 || !IsAsciiAlnum(dot[-2]) || !IsAsciiAlnum(dot[-1])) return false;
  out[0] = u'D';
  out[1] = dot[-2];
  out[2] = dot[-1];
  out[3] = 0;
  return true;
}

namespace {

bool CleanStaleTempFiles(Pdev* pdev) {
  WCHAR folder[kWorkPathChars] = {};
  if (!SpoolFolder(folder)) return false;
  uint32_t n = Length(folder);
  if (n > kCleanFolderMax) return false;
  WCHAR prefix[kPrefixChars] = {};
  if (!SpoolTempPrefix(prefix, kPrefixChars, pdev)) return false;
  WCHAR pattern[kCleanPathChars] = {};
  std::memcpy(pattern, folder, n * sizeof(WCHAR));
  if (folder[n - 1] != u'\\') pattern[n++] = u'\\';
  const uint32_t folder_len = n;
  for (const WCHAR* p = prefix; *p != 0; ++p) pattern[n++] = *p;
  for (const WCHAR* p = u"*.tmp"; *p != 0; ++p) pattern[n++] = *p;
  pattern[n] = 0;
  WIN32_FIND_DATAW found{};
  HANDLE find = FindFirstFileW(pattern, &found);
  if (find == INVALID_HANDLE_VALUE) return true;
  do {
    WCHAR joined[kCleanPathChars] = {};
    std::memcpy(joined, pattern, folder_len * sizeof(WCHAR));
    uint32_t j = folder_len;
    for (uint32_t i = 0; i < MAX_PATH && found.cFileName[i] != 0; ++i) joined[j++] = found.cFileName[i];
    joined[j] = 0;
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) (void)DeleteFileWithSelfFallback(joined, HolderOf(pdev));
  } while (FindNextFileW(find, &found) != FALSE);
  FindClose(find);
  return true;
}

}  // namespace

bool SpoolCleanStaleTempFiles(Pdev* pdev, HANDLE* mutex) {
  if (mutex == nullptr) return false;
  if (!ClaimFirstInstanceCleanup(kMarkerMutex, mutex)) return true;
  const bool ok = CleanStaleTempFiles(pdev);
  EndFirstInstanceCleanup(*mutex);
  return ok;
}
