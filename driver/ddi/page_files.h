// Page temporary files of the spool output: a page's printer bytes kept in a hidden file of
// the depth-1 working folder so that further copies, a page the application prints again,
// or a held page are replayed instead of rendered again. One list per job, hung from the
// spool object; only GDI's calling thread opens, closes, replays or deletes a file.
#pragma once

#include <cstdint>

#include "driver/ddi/pdev.h"
#include "platform/win_types.h"

struct SpoolPageList;

constexpr uint32_t kPageFilePathChars = 261;
constexpr uint32_t kPageFileRenderNever = 0xFFFFFFFF;  // a render time eviction never takes
constexpr uint32_t kPageFileRoomBytes = 0x40000000;    // free space must exceed 1 GiB...
constexpr uint32_t kPageFileRoomUnit = 0x100000;       // ...counted in whole MiB
constexpr uint32_t kItemPageFilesOff = 4164;           // answers 1: no page files for the job
constexpr uint32_t kPageFileReadChunk = 4096;

// Made by SpoolCreate: none when item 4164 answers 1 (success). Otherwise the list, and the
// cleanup of stale files when this job is the driver's only one. False when the list cannot
// be allocated (the job runs without page files) or there is no spool object.
bool SpoolPageListCreate(Pdev* pdev);
// Every file closed and deleted, the marker mutex closed, the list freed, *slot cleared.
bool SpoolPageListRelease(Pdev* pdev, SpoolPageList** slot);
// SpoolPageListRelease of the record's spool object's list.
bool SpoolPageListDestroy(Pdev* pdev);

// Admission: without check yes; with it no once the flow came back to the first key asked
// about, else yes while the volume has room (evicting the cheapest complete page until it has).
bool SpoolPageFileMayCreate(Pdev* pdev, int32_t key, uint32_t check);
// A new file made current (a record still current is closed first). False, nothing left on
// disk, without a list, with pd_CopyMode set, without a prefix, folder, name or open file.
bool SpoolPageFileOpen(Pdev* pdev, int32_t key);
// Closes the current file and completes its record; a record dropped by a failed write is
// deleted here instead.
bool SpoolPageFileClose(Pdev* pdev);
bool SpoolPageFileIsOpen(Pdev* pdev);
bool SpoolPageFileIsComplete(Pdev* pdev, int32_t key);
// The band position pair of the key's file (first value in the low half); 0 without one.
uint64_t SpoolPageFileBandOrigin(Pdev* pdev, int32_t key);
// Sends the next slice of the key's file through SpoolWrite; *done when it reached the end
// (the next replay starts again at 0). A failed read marks the job failed.
bool SpoolPageFileReplay(Pdev* pdev, int32_t key, bool* done);
bool SpoolPageFileDelete(Pdev* pdev, int32_t key);
// Removes the complete record with the smallest render time; false when none may go.
bool SpoolPageFileEvictCheapest(Pdev* pdev);

// The first-instance cleanup: the marker mutex into *mutex; only when no other job of the
// driver holds it are the folder's files of this driver's prefix deleted, and a later job
// waits until that deletion is over.
bool SpoolCleanStaleTempFiles(Pdev* pdev, HANDLE* mutex);
// "D" and the two ASCII letters or digits before the last '.' of the driver file's name;
// false (out untouched) for anything else or a capacity below 4.
bool SpoolTempPrefix(WCHAR* out, uint32_t capacity, Pdev* pdev);
// The volume of the depth-1 folder has more than 1 GiB free in whole MiB.
bool SpoolWorkVolumeHasRoom(bool* room);

// SpoolWrite's step 2, on whatever thread the bytes arrive.
enum class PageChunk {
  Onward,        // no file took the chunk alone: it goes on to the spooler
  Held,          // hold-page: kept in the file only
  HeldSendZero,  // hold-page: kept; one zero byte goes to the spooler (band end seen)
  Failed,        // a held page's bytes could not be sent: the job is failed
};
PageChunk SpoolPageFileTakeChunk(Pdev* pdev, const void* data, uint32_t count);
