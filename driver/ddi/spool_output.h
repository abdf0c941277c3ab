// The spool output: every byte of a print job reaches the spooler's WritePrinter through
// one spool object per job. Three ways, fixed at creation:
//  - threaded: a ring (1 MiB, 15 MiB with two or more processors) that a writer thread of
//    the highest priority drains into WritePrinter in chunks of at most 4096 bytes; the
//    producer sleeps on a manual-reset event while the ring is full and is let go again
//    once the writer has brought it below two thirds;
//  - direct: a 32 KiB ring on the calling thread with a flush threshold that follows the
//    flow of data and the drawing activity;
//  - unbuffered: each chunk goes straight to WritePrinter.
// Everything the writer thread reads lives in the spool object (printer handle, failed
// flag, ring); it never touches the device record. A failure seen by the writer is folded
// into the record's job-failed state bit on the calling thread, by every write and poll.
#pragma once

#include <cstdint>

#include "driver/ddi/pdev.h"
#include "driver/settings/capability_pdev.h"
#include "platform/win_types.h"

struct SpoolObject;

// SpoolPoll flags (what the callers pass).
constexpr uint32_t kSpoolPollStop = 0x1;         // teardown: send everything, stop the writer
constexpr uint32_t kSpoolPollBoundary = 0x2;     // job, document and page boundaries
constexpr uint32_t kSpoolPollPageStart = 0x4;    // start of each page
constexpr uint32_t kSpoolPollBandEnd = 0x8;      // end of each band
constexpr uint32_t kSpoolPollTenthWrite = 0x10;  // the ring's tenth write
constexpr uint32_t kSpoolPollBandErase = 0x01000000;  // before a band's first drawing
constexpr uint32_t kSpoolPollBlit = 0x10000000;       // blits, copies, blends, gradients
constexpr uint32_t kSpoolPollStretch = 0x20000000;    // stretches and parallelograms
constexpr uint32_t kSpoolPollPath = 0x40000000;       // paths, lines, paints
constexpr uint32_t kSpoolPollText = 0x80000000;       // text

constexpr uint32_t kSpoolRingSmall = 0x100000;     // one processor
constexpr uint32_t kSpoolRingLarge = 0xF00000;     // two or more processors
constexpr uint32_t kSpoolDirectSize = 32768;
constexpr uint32_t kSpoolChunkMax = 4096;          // most bytes one WritePrinter of the writer sends
constexpr uint32_t kSpoolStopSlices = 1000;        // 10 ms slices the writer stop waits

using SpoolPrinterWrite = BOOL (*)(HANDLE printer, const void* data, DWORD size, DWORD* written);
using SpoolJobProbe = void (*)(HANDLE printer);
using SpoolThreadWait = DWORD (*)(HANDLE thread, DWORD ms);

// How a job's spool object is made: the job stage's decision and the capability answers.
struct SpoolSetup {
  HANDLE printer;               // the record's printer handle, copied into the object
  bool threaded;                // writer thread (item 4220 = 1 and a local printer)
  bool direct_buffered;         // the direct buffer exists (item 4188 does not answer 0)
  bool probe_after_writes;      // item 4189 answers 1
  uint32_t ring_size;           // 0: by processor count; tests shrink it
  uint32_t stop_slices;         // 0: kSpoolStopSlices
  SpoolPrinterWrite write;      // null: WritePrinter (tests put a slow printer here)
  SpoolJobProbe probe;          // null: the job-list probe through EnumJobsW
  SpoolThreadWait wait;         // null: WaitForSingleObject on the writer thread
};

// The setup the capability database asks for: items 4188 and 4189 through the record's
// source; the ring size follows the processor count.
SpoolSetup SpoolSetupFromCapabilities(const PdevCapabilitySource& source, HANDLE printer, bool threaded);

// Creates the spool object into *slot (which must be empty). A threaded setup whose ring,
// events or thread cannot be made falls back to the direct buffer and clears the record's
// threaded-spooling bits; without a direct buffer the object writes unbuffered. False only
// for a null record or slot, or when the object itself cannot be allocated.
bool SpoolObjectCreate(Pdev* pdev, const SpoolSetup& setup, SpoolObject** slot);

// Final flush, writer stop, release of everything; *slot is cleared. TRUE unless the job
// is marked failed, also for an empty slot. A record failing the device-record test: last
// error 87 and false, nothing freed. A writer that does not stop within the setup's slices
// marks the job failed; its ring is then released by the thread itself when it ends.
bool SpoolObjectDestroy(Pdev* pdev, SpoolObject** slot);

// The single entry for job bytes. False for a null record, data or out pointer, a record
// failing the test (last error 87), a job already failed, or a failed printer write (which
// marks the job failed). On success *written is count.
bool SpoolObjectWrite(Pdev* pdev, SpoolObject* spool, const void* data, uint32_t count, uint32_t* written);

// A synchronisation point (flags above). Without an object TRUE. Threaded: wakes the writer
// and waits for the ring to drain when the flags ask it, for as long as the writer lives and
// the job has not failed (a slow printer is no failure); with kSpoolPollStop the wait is
// bounded by the stop time without printer progress, and success means the writer ended
// normally with an empty ring. Direct: sends by the flags' rules.
bool SpoolObjectPoll(Pdev* pdev, SpoolObject* spool, uint32_t flags);

// Hands the object to a new device record (DrvResetPDEV): the writer is first left idle by
// a boundary flush, then the back pointer is republished. False for a missing argument.
bool SpoolObjectMove(SpoolObject* spool, Pdev* old_pdev, Pdev* new_pdev);

// What a spool object is doing, for the job stage's decisions and for tests.
enum class SpoolMode : uint32_t { Unbuffered, Direct, Threaded };
struct SpoolStatus {
  SpoolMode mode;
  uint32_t size;       // ring or buffer capacity
  uint32_t held;       // bytes waiting
  uint32_t threshold;  // direct flush threshold
  bool failed;         // the writer's failed flag
};
SpoolStatus SpoolObjectStatus(const SpoolObject* spool);

// ---- the device record's spool output (pd_Spool) -----------------------------------------

// The record's road to the capability database.
inline PdevCapabilitySource PdevSourceOf(const Pdev* pdev) {
  return {pdev->pd_DataFileLibrary, pdev->pd_Printer, pdev->pd_DriverInfo, pdev->pd_Settings, pdev->pd_SettingsCount,
          pdev->pd_JobId};
}

// Creates the record's spool object at the opening of the job stage: threaded when the
// record's threaded-spooling state bit is set, the direct buffer and its probe as the
// capability database answers items 4188 and 4189, and the job's page-file list. False only for a null record. When not
// even the object can be allocated the record holds none and every write goes unbuffered.
bool SpoolCreate(Pdev* pdev);
// SpoolObjectDestroy of the record's object: TRUE unless the job failed, with or without an
// object.
bool SpoolDestroy(Pdev* pdev);
// The single entry for the record's job bytes (unbuffered on pd_Printer without an object).
bool SpoolWrite(Pdev* pdev, const void* data, uint32_t count, uint32_t* written);
// The record's synchronisation point; TRUE without an object.
bool SpoolPoll(Pdev* pdev, uint32_t flags);
// The page-file list's place in the record's spool object; null without an object.
struct SpoolPageList;
SpoolPageList** SpoolPageListSlot(Pdev* pdev);
// DrvResetPDEV: the new record takes the old one's object. False when either record or the
// object is missing.
bool SpoolMoveToPdev(Pdev* old_pdev, Pdev* new_pdev);
