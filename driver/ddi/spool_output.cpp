#include "driver/ddi/spool_output.h"

#include <atomic>
#include <cstring>
#include <new>

#include "driver/ddi/page_files.h"
#include "platform/spooler/win_spool.h"
#include "platform/win_base.h"

namespace {

constexpr uint32_t kStateFailed = kStateJobFailed;
constexpr uint32_t kStateThreadedBits = 0x00C00000;  // threaded spooling and its companion bit
constexpr uint32_t kInitialThreshold = 1024;
constexpr uint32_t kThresholdStep = 1024;
constexpr uint32_t kThresholdDrop = 4096;
constexpr uint32_t kScoreLimit = 20;
constexpr uint32_t kOverThresholdRuns = 3;    // old count at which the threshold grows
constexpr uint32_t kProducerWakeWrites = 10;  // the ring's first writes stay asleep...
constexpr uint32_t kProducerWakeIndex = 0x10000;  // ...while the write index stays below this
constexpr DWORD kSliceMs = 10;
// A flush waiting for the writer to see the ring empty looks again this often: the writer
// answers within a chunk's write, and a whole slice a flush would idle several times a page.
constexpr DWORD kProbeSliceMs = 1;
constexpr uint32_t kScoreFlags = 0xF1000000;
constexpr uint32_t kSendAllFlags = 0x1F;
constexpr DWORD kWriterExitNormal = 1;
constexpr DWORD kWriterExitFailed = 0;

// Who frees the writer block and the object: the driver, or the writer thread itself when
// the stop gave up waiting for it.
enum : uint32_t { kOwnerDriver = 0, kOwnerOrphaned = 1, kOwnerThreadDone = 2 };

struct SpoolDirectHeader {
  uint32_t sdh_Score;             // drawing activity since the last score flush
  uint32_t sdh_ProbeAfterWrites;  // 1: the job-list probe after every write
};

struct SpoolWriterBlock {
  std::atomic<uint32_t> swb_StopRequested;
  std::atomic<uint32_t> swb_Running;
  std::atomic<uint32_t> swb_ProbeRequested;
  std::atomic<uint32_t> swb_WrittenSinceProbe;
  uint32_t swb_ProducerWrites;  // producer only; stays at kProducerWakeWrites
  HANDLE swb_Thread;
  HMODULE swb_Module;     // the driver, held loaded while the thread runs its code
  HANDLE swb_DataEvent;   // manual reset, created clear: the ring holds data to send
  HANDLE swb_SpaceEvent;  // manual reset, created set: the producer may add data
  std::atomic<uint32_t> swb_Owner;
};

}  // namespace

struct SpoolObject {
  uint8_t* so_Buffer;  // ring or direct buffer; null when unbuffered
  uint32_t so_Size;    // its capacity; 0 means no buffer
  std::atomic<uint32_t> so_ReadIndex;   // written by the drain side only
  std::atomic<uint32_t> so_WriteIndex;  // written by the producer only
  uint32_t so_Threshold;                // direct: flush threshold
  uint32_t so_OverThresholdCount;       // direct: consecutive threshold flushes
  std::atomic<Pdev*> so_Pdev;           // owning record (the writer never reads it)
  SpoolDirectHeader* so_Direct;
  SpoolWriterBlock* so_Writer;
  SpoolPageList* so_PageList;
  // What the writer thread reads besides the ring.
  HANDLE so_Printer;
  SpoolPrinterWrite so_Write;
  SpoolJobProbe so_Probe;
  SpoolThreadWait so_Wait;  // on the writer thread's handle
  std::atomic<uint32_t> so_Failed;
  uint32_t so_StopSlices;
};

namespace {

uint32_t Held(uint32_t size, uint32_t read, uint32_t write) {
  return write >= read ? write - read : write + size - read;
}

uint32_t HeldNow(const SpoolObject* s) {
  return Held(s->so_Size, s->so_ReadIndex.load(std::memory_order_acquire),
              s->so_WriteIndex.load(std::memory_order_acquire));
}

bool IsSet(HANDLE event) { return WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }

void MarkFailed(SpoolObject* s) { s->so_Failed.store(1, std::memory_order_release); }

// The failed state as the calling thread sees it; the writer's flag is folded into the
// record here, on the thread that owns the record.
bool JobFailed(Pdev* pdev, SpoolObject* s) {
  if (s != nullptr && s->so_Failed.load(std::memory_order_acquire) != 0) pdev->pd_StateFlags |= kStateFailed;
  return (pdev->pd_StateFlags & kStateFailed) != 0;
}

// The job-list probe: asks for one job without a buffer and ignores the answer.
void EnumJobsProbe(HANDLE printer) {
  DWORD needed = 0;
  DWORD returned = 0;
  (void)EnumJobsW(printer, 0, 1, 1, nullptr, 0, &needed, &returned);
}

void ProbeJobs(const SpoolObject* s) { s->so_Probe(s->so_Printer); }

// One printer write of the whole piece; short or failed marks the job failed.
bool SendToPrinter(SpoolObject* s, const void* data, uint32_t count) {
  DWORD written = 0;
  if (s->so_Write(s->so_Printer, data, count, &written) == FALSE || written != count) {
    MarkFailed(s);
    return false;
  }
  return true;
}

// Copies in one piece the least of count, the room up to the buffer's end and the free room.
uint32_t RingPut(SpoolObject* s, const uint8_t* data, uint32_t count) {
  const uint32_t write = s->so_WriteIndex.load(std::memory_order_relaxed);
  const uint32_t read = s->so_ReadIndex.load(std::memory_order_acquire);
  const uint32_t free_room = s->so_Size - 1 - Held(s->so_Size, read, write);
  uint32_t take = count;
  if (take > s->so_Size - write) take = s->so_Size - write;
  if (take > free_room) take = free_room;
  if (take == 0) return 0;
  std::memcpy(s->so_Buffer + write, data, take);
  const uint32_t next = write + take == s->so_Size ? 0 : write + take;
  s->so_WriteIndex.store(next, std::memory_order_release);
  return take;
}

// Sends the contiguous held bytes from the read index, at most max. False on a failed or
// short printer write (the caller marks the job).
bool RingDrainChunk(SpoolObject* s, uint32_t max, uint32_t* sent) {
  *sent = 0;
  const uint32_t read = s->so_ReadIndex.load(std::memory_order_relaxed);
  const uint32_t write = s->so_WriteIndex.load(std::memory_order_acquire);
  if (read == write) return true;
  uint32_t take = write > read ? write - read : s->so_Size - read;
  if (take > max) take = max;
  DWORD written = 0;
  if (s->so_Write(s->so_Printer, s->so_Buffer + read, take, &written) == FALSE || written != take) return false;
  const uint32_t next = read + take == s->so_Size ? 0 : read + take;
  s->so_ReadIndex.store(next, std::memory_order_release);
  *sent = take;
  return true;
}

// ---- threaded mode -------------------------------------------------------------------

void FreeWriterResources(SpoolObject* s) {
  SpoolWriterBlock* w = s->so_Writer;
  if (w == nullptr) return;
  if (w->swb_DataEvent != nullptr) CloseHandle(w->swb_DataEvent);
  if (w->swb_SpaceEvent != nullptr) CloseHandle(w->swb_SpaceEvent);
  w->~SpoolWriterBlock();
  GlobalFree(w);
  s->so_Writer = nullptr;
  s->so_Buffer = nullptr;
  s->so_Size = 0;
}

void FreeObject(SpoolObject* s) {
  s->~SpoolObject();
  GlobalFree(s);
}

bool WriterWaitData(SpoolObject* s) {
  SpoolWriterBlock* w = s->so_Writer;
  for (;;) {
    if (WaitForSingleObject(w->swb_DataEvent, kSliceMs) == WAIT_OBJECT_0) return true;
    if (s->so_Failed.load(std::memory_order_acquire) != 0 || w->swb_Running.load(std::memory_order_acquire) == 0)
      return false;
    if (HeldNow(s) < s->so_Size - 1 && !IsSet(w->swb_SpaceEvent)) SetEvent(w->swb_SpaceEvent);
  }
}

bool WriterStep(SpoolObject* s) {
  SpoolWriterBlock* w = s->so_Writer;
  if (w == nullptr || s->so_Failed.load(std::memory_order_acquire) != 0 ||
      w->swb_Running.load(std::memory_order_acquire) == 0)
    return false;
  uint32_t sent = 0;
  if (!RingDrainChunk(s, kSpoolChunkMax, &sent)) {
    MarkFailed(s);
    return false;
  }
  if (sent > 0) {
    w->swb_WrittenSinceProbe.store(1, std::memory_order_release);
    if (HeldNow(s) < 2 * s->so_Size / 3 && !IsSet(w->swb_SpaceEvent)) SetEvent(w->swb_SpaceEvent);
    return true;
  }
  // Empty ring: the probe a flush asked for, then sleep. The event is reset before the
  // ring and the stop flag are looked at again, so a write or a stop that lands in between
  // is never missed.
  const bool probe = w->swb_ProbeRequested.load(std::memory_order_acquire) != 0;
  if (probe) {
    ProbeJobs(s);
    w->swb_WrittenSinceProbe.store(0, std::memory_order_release);
  }
  ResetEvent(w->swb_DataEvent);
  // A flush waits for this: the writer has seen the ring empty after the flush's request.
  if (probe) w->swb_ProbeRequested.store(0, std::memory_order_release);
  if (HeldNow(s) > 0 || w->swb_StopRequested.load(std::memory_order_acquire) != 0 ||
      w->swb_ProbeRequested.load(std::memory_order_acquire) != 0)
    return true;
  return WriterWaitData(s);
}

DWORD WriterLoop(SpoolObject* s) {
  SpoolWriterBlock* w = s->so_Writer;
  while (w->swb_StopRequested.load(std::memory_order_acquire) == 0 || HeldNow(s) > 0) {
    if (w->swb_Running.load(std::memory_order_acquire) == 0) return kWriterExitFailed;
    if (!WriterStep(s)) return kWriterExitFailed;
  }
  ProbeJobs(s);
  return kWriterExitNormal;
}

DWORD WriterThread(void* param) {
  auto* s = static_cast<SpoolObject*>(param);
  const DWORD result = WriterLoop(s);
  HMODULE module = s->so_Writer->swb_Module;
  // After this exchange the driver may free everything; when the stop gave up on us, we
  // free it instead.
  if (s->so_Writer->swb_Owner.exchange(kOwnerThreadDone, std::memory_order_acq_rel) == kOwnerOrphaned) {
    FreeWriterResources(s);
    FreeObject(s);
  }
  // A thread the stop gave up on may outlive the job and the driver's last user: the
  // driver stays loaded until this thread's code has finished.
  FreeLibraryAndExitThread(module, result);
}

bool CreateRing(SpoolObject* s, uint32_t ring_size) {
  uint32_t size = ring_size;
  if (size == 0) {
    SYSTEM_INFO info{};
    GetSystemInfo(&info);
    size = info.dwNumberOfProcessors >= 2 ? kSpoolRingLarge : kSpoolRingSmall;
  }
  void* mem = GlobalAlloc(GPTR, sizeof(SpoolWriterBlock) + size);
  if (mem == nullptr) return false;
  auto* w = new (mem) SpoolWriterBlock{};
  w->swb_Running.store(1);
  s->so_Writer = w;
  s->so_Buffer = static_cast<uint8_t*>(mem) + sizeof(SpoolWriterBlock);
  s->so_Size = size;
  w->swb_DataEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  w->swb_SpaceEvent = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  return w->swb_DataEvent != nullptr && w->swb_SpaceEvent != nullptr;
}

bool StartWriterThread(SpoolObject* s) {
  HMODULE module = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&WriterThread), &module)) {
    return false;
  }
  s->so_Writer->swb_Module = module;
  HANDLE thread = CreateThread(nullptr, 0, WriterThread, s, 0, nullptr);
  if (thread == nullptr) {
    FreeLibrary(module);
    s->so_Writer->swb_Module = nullptr;
    return false;
  }
  s->so_Writer->swb_Thread = thread;
  (void)SetThreadPriority(thread, THREAD_PRIORITY_HIGHEST);
  return true;
}

// A wait on the writer thread: ended only when its handle is signalled. A failed wait says
// nothing about the thread, which may still be touching the ring.
enum class WriterWait { Ended, Running, Failed };
WriterWait WaitThread(const SpoolObject* s, HANDLE thread, DWORD ms) {
  const DWORD r = s->so_Wait(thread, ms);
  if (r == WAIT_OBJECT_0) return WriterWait::Ended;
  if (r == WAIT_TIMEOUT) return WriterWait::Running;
  if (ms > 0) Sleep(ms);  // keep the slice: a failed wait returns at once
  return WriterWait::Failed;
}

// Clears running and waits a bounded time. A thread that is still busy (a printer write
// that does not return) gets the job marked failed and takes over the freeing; the
// result says whether the caller may free the block and the object.
bool StopWriterThread(SpoolObject* s) {
  SpoolWriterBlock* w = s->so_Writer;
  if (w == nullptr || w->swb_Thread == nullptr) return true;
  w->swb_Running.store(0, std::memory_order_release);
  SetEvent(w->swb_DataEvent);
  bool ended = false;
  for (uint32_t i = 0; i < s->so_StopSlices && !ended; ++i) {
    ended = WaitThread(s, w->swb_Thread, kSliceMs) == WriterWait::Ended;
  }
  HANDLE thread = w->swb_Thread;
  w->swb_Thread = nullptr;
  if (ended) {
    CloseHandle(thread);
    return true;
  }
  MarkFailed(s);
  CloseHandle(thread);
  // The thread may have finished just now; then it left the freeing to us.
  return w->swb_Owner.exchange(kOwnerOrphaned, std::memory_order_acq_rel) == kOwnerThreadDone;
}

// Waits in slices for the writer: until it has ended (stop) or has seen the ring empty
// after this request. Between pages a printer may pause as long as it likes (cleaning, paper
// out, a paused port): the wait lasts while the writer lives and the job has not failed. At
// the stop a printer that takes no byte for the stop time fails the job, so a write that
// never returns cannot hold the end of the job forever. A failed wait on the thread ends
// the wait with false, without taking the thread for ended.
bool WaitWriter(SpoolObject* s, bool until_end) {
  SpoolWriterBlock* w = s->so_Writer;
  uint32_t last_read = s->so_ReadIndex.load(std::memory_order_acquire);
  uint32_t idle = 0;
  for (;;) {
    const WriterWait now = WaitThread(s, w->swb_Thread, 0);
    if (now == WriterWait::Ended) return until_end;
    if (now == WriterWait::Failed) return false;
    if (!until_end && w->swb_ProbeRequested.load(std::memory_order_acquire) == 0 && HeldNow(s) == 0) return true;
    if (!until_end && s->so_Failed.load(std::memory_order_acquire) != 0) return false;
    const WriterWait slice = WaitThread(s, w->swb_Thread, until_end ? kSliceMs : kProbeSliceMs);
    if (slice == WriterWait::Failed) return false;
    if (slice == WriterWait::Ended || !until_end) continue;
    const uint32_t read = s->so_ReadIndex.load(std::memory_order_acquire);
    if (read != last_read) {
      last_read = read;
      idle = 0;
    } else if (++idle >= s->so_StopSlices) {
      MarkFailed(s);
      return false;
    }
  }
}

bool FlushThreaded(Pdev* pdev, SpoolObject* s, uint32_t flags) {
  SpoolWriterBlock* w = s->so_Writer;
  if ((flags & kSpoolPollStop) != 0) w->swb_StopRequested.store(1, std::memory_order_release);
  const bool hold_page = pdev->pd_PageToTempFile != 0;
  const bool wake = (flags & (kSpoolPollStop | kSpoolPollBoundary | kSpoolPollTenthWrite)) != 0 ||
                    ((flags & kSpoolPollPageStart) != 0 && w->swb_WrittenSinceProbe.load(std::memory_order_acquire) != 0) ||
                    ((flags & kSpoolPollBandEnd) != 0 && hold_page);
  if (!wake) {
    (void)JobFailed(pdev, s);
    return true;
  }
  if (w->swb_Thread == nullptr) return false;
  w->swb_ProbeRequested.store(1, std::memory_order_release);
  SetEvent(w->swb_DataEvent);
  if ((flags & kSpoolPollStop) != 0) {
    // The writer ends by itself once it finds the ring empty with stop requested; only
    // that normal end with nothing left and no failure is success.
    if (!WaitWriter(s, true)) {
      (void)JobFailed(pdev, s);
      return false;
    }
    DWORD code = kWriterExitFailed;
    const bool normal = GetExitCodeThread(w->swb_Thread, &code) != FALSE && code == kWriterExitNormal;
    return !JobFailed(pdev, s) && normal && HeldNow(s) == 0;
  }
  const bool drained = WaitWriter(s, false);
  return !JobFailed(pdev, s) && drained;
}

// Waits until the space event is set, in slices; wakes a writer that still sleeps under
// the first-writes rule.
bool WaitForSpace(SpoolObject* s) {
  SpoolWriterBlock* w = s->so_Writer;
  for (;;) {
    if (WaitForSingleObject(w->swb_SpaceEvent, kSliceMs) == WAIT_OBJECT_0) return true;
    if (s->so_Failed.load(std::memory_order_acquire) != 0) return false;
    if (w->swb_Thread == nullptr || WaitThread(s, w->swb_Thread, 0) != WriterWait::Running) return false;
    if (HeldNow(s) > 0 && !IsSet(w->swb_DataEvent)) SetEvent(w->swb_DataEvent);
  }
}

bool WriteRing(Pdev* pdev, SpoolObject* s, const uint8_t* data, uint32_t count) {
  SpoolWriterBlock* w = s->so_Writer;
  const bool awake = w->swb_ProducerWrites >= kProducerWakeWrites;
  while (count > 0) {
    const uint32_t put = RingPut(s, data, count);
    if (put > 0) {
      data += put;
      count -= put;
      continue;
    }
    // Full: the writer must be draining before the producer sleeps on the space event.
    if (awake) SetEvent(w->swb_DataEvent);
    ResetEvent(w->swb_SpaceEvent);
    if (!WaitForSpace(s)) {
      (void)JobFailed(pdev, s);
      return false;
    }
  }
  if (!awake) {
    ++w->swb_ProducerWrites;
    if (w->swb_ProducerWrites < kProducerWakeWrites &&
        s->so_WriteIndex.load(std::memory_order_relaxed) < kProducerWakeIndex)
      return !JobFailed(pdev, s);
    w->swb_ProducerWrites = kProducerWakeWrites;
    if (!FlushThreaded(pdev, s, kSpoolPollTenthWrite)) return false;
  } else {
    // One wake for the whole chunk; setting a set event costs no wake-up.
    SetEvent(w->swb_DataEvent);
  }
  return !JobFailed(pdev, s);
}

// ---- direct mode ----------------------------------------------------------------------

bool DrainDirect(SpoolObject* s, uint32_t amount) {
  while (amount > 0) {
    uint32_t sent = 0;
    if (!RingDrainChunk(s, amount, &sent) || sent == 0) {
      MarkFailed(s);
      return false;
    }
    amount -= sent;
  }
  return true;
}

bool FlushDirect(Pdev* pdev, SpoolObject* s, uint32_t flags) {
  if (JobFailed(pdev, s)) return false;
  SpoolDirectHeader* h = s->so_Direct;
  if (h == nullptr || s->so_Size == 0) return true;
  const uint32_t held = HeldNow(s);
  if (held == 0) return true;
  if ((flags & kScoreFlags) != 0) {
    if ((flags & kSpoolPollStretch) != 0) h->sdh_Score += 20;
    if ((flags & kSpoolPollBlit) != 0) h->sdh_Score += 5;
    if ((flags & kSpoolPollPath) != 0) h->sdh_Score += 2;
    if ((flags & kSpoolPollText) != 0) h->sdh_Score += 7;
    if (h->sdh_Score < kScoreLimit) return true;
    h->sdh_Score = 0;
    if (s->so_Threshold > kThresholdDrop) {
      s->so_Threshold -= kThresholdDrop;
      s->so_OverThresholdCount = 0;
    }
  }
  uint32_t amount = 0;
  if ((flags & kSendAllFlags) != 0) {
    amount = held;
    s->so_Threshold = kInitialThreshold;
    s->so_OverThresholdCount = 0;
  } else {
    if (held <= s->so_Threshold) return true;
    amount = (held - s->so_Threshold + kThresholdStep - 1) / kThresholdStep * kThresholdStep;
    if (amount > held) amount = held;
    const uint32_t old = s->so_OverThresholdCount++;
    if (old >= kOverThresholdRuns && s->so_Threshold + kThresholdStep < s->so_Size - 1) {
      s->so_Threshold += kThresholdStep;
      s->so_OverThresholdCount = 0;
    }
  }
  if (!DrainDirect(s, amount)) {
    (void)JobFailed(pdev, s);
    return false;
  }
  if (h->sdh_ProbeAfterWrites != 0 || flags == kSpoolPollBoundary) ProbeJobs(s);
  h->sdh_Score = 0;
  return true;
}

bool WriteDirect(Pdev* pdev, SpoolObject* s, const uint8_t* data, uint32_t count) {
  if (s->so_Size == 0 || count >= s->so_Size - 1) {
    if (s->so_Size != 0 && !FlushDirect(pdev, s, kSpoolPollStop)) return false;
    if (!SendToPrinter(s, data, count)) {
      (void)JobFailed(pdev, s);
      return false;
    }
  } else {
    while (count > 0) {
      const uint32_t put = RingPut(s, data, count);
      data += put;
      count -= put;
      if (!FlushDirect(pdev, s, 0)) return false;
    }
  }
  if (s->so_Direct != nullptr && s->so_Direct->sdh_ProbeAfterWrites != 0) ProbeJobs(s);
  return true;
}

bool CreateDirectBuffer(SpoolObject* s, const SpoolSetup& setup) {
  const uint32_t size = setup.direct_buffered ? kSpoolDirectSize : 0;
  void* mem = GlobalAlloc(GPTR, sizeof(SpoolDirectHeader) + size);
  if (mem == nullptr) return false;
  auto* h = static_cast<SpoolDirectHeader*>(mem);
  h->sdh_ProbeAfterWrites = setup.probe_after_writes ? 1 : 0;
  s->so_Direct = h;
  s->so_Buffer = size > 0 ? static_cast<uint8_t*>(mem) + sizeof(SpoolDirectHeader) : nullptr;
  s->so_Size = size;
  return true;
}

}  // namespace

SpoolSetup SpoolSetupFromCapabilities(const PdevCapabilitySource& source, HANDLE printer, bool threaded) {
  SpoolSetup setup{};
  setup.printer = printer;
  setup.threaded = threaded;
  uint32_t value = 0;
  uint32_t returned = 0;
  constexpr uint32_t kItemDirectBuffer = 4188;
  constexpr uint32_t kItemProbeAfterWrites = 4189;
  setup.direct_buffered =
      !(PdevQueryCapability(source, kItemDirectBuffer, sizeof value, &value, &returned) && returned >= sizeof value &&
        value == 0);
  value = 0;
  setup.probe_after_writes = PdevQueryCapability(source, kItemProbeAfterWrites, sizeof value, &value, &returned) &&
                             returned >= sizeof value && value == 1;
  return setup;
}

bool SpoolObjectCreate(Pdev* pdev, const SpoolSetup& setup, SpoolObject** slot) {
  if (pdev == nullptr || slot == nullptr || *slot != nullptr) return false;
  void* mem = GlobalAlloc(GPTR, sizeof(SpoolObject));
  if (mem == nullptr) return false;
  auto* s = new (mem) SpoolObject{};
  s->so_Threshold = kInitialThreshold;
  s->so_Pdev.store(pdev, std::memory_order_release);
  s->so_Printer = setup.printer;
  s->so_Write = setup.write != nullptr ? setup.write : WritePrinter;
  s->so_Probe = setup.probe != nullptr ? setup.probe : EnumJobsProbe;
  s->so_Wait = setup.wait != nullptr ? setup.wait : WaitForSingleObject;
  s->so_StopSlices = setup.stop_slices != 0 ? setup.stop_slices : kSpoolStopSlices;
  bool made = false;
  if (setup.threaded) {
    made = CreateRing(s, setup.ring_size) && StartWriterThread(s);
    if (!made) {
      if (s->so_Writer != nullptr && s->so_Writer->swb_Thread != nullptr) (void)StopWriterThread(s);
      FreeWriterResources(s);
      pdev->pd_StateFlags &= ~kStateThreadedBits;
    }
  }
  // Without any buffer the object stays, size 0: every write goes unbuffered.
  if (!made) (void)CreateDirectBuffer(s, setup);
  *slot = s;
  return true;
}

bool SpoolObjectWrite(Pdev* pdev, SpoolObject* spool, const void* data, uint32_t count, uint32_t* written) {
  if (pdev == nullptr || data == nullptr || written == nullptr) return false;
  if (PdevCheck(pdev) == nullptr) return false;
  if (JobFailed(pdev, spool)) return false;
  if (spool == nullptr) return false;
  const auto* bytes = static_cast<const uint8_t*>(data);
  if (spool->so_PageList != nullptr) {
    switch (SpoolPageFileTakeChunk(pdev, data, count)) {
      case PageChunk::Onward: break;
      case PageChunk::Failed: return false;
      case PageChunk::Held: *written = count; return true;
      case PageChunk::HeldSendZero: {
        // The band end's keep-alive byte: the spooler sees the job move while pages are held.
        static const uint8_t kZero = 0;
        const bool sent = spool->so_Writer != nullptr ? WriteRing(pdev, spool, &kZero, 1)
                                                      : WriteDirect(pdev, spool, &kZero, 1);
        if (!sent) return false;
        pdev->pd_BandWritten = 0;
        *written = count;
        return true;
      }
    }
  }
  const bool ok = spool->so_Writer != nullptr ? WriteRing(pdev, spool, bytes, count)
                                               : WriteDirect(pdev, spool, bytes, count);
  if (!ok) return false;
  *written = count;
  return true;
}

bool SpoolObjectPoll(Pdev* pdev, SpoolObject* spool, uint32_t flags) {
  if (spool == nullptr) return true;
  if (PdevCheck(pdev) == nullptr) return false;
  if (spool->so_Writer != nullptr) return FlushThreaded(pdev, spool, flags);
  return FlushDirect(pdev, spool, flags);
}

bool SpoolObjectDestroy(Pdev* pdev, SpoolObject** slot) {
  if (PdevCheck(pdev) == nullptr) return false;
  // Without an object the record wrote unbuffered: the result is still the job's.
  if (slot == nullptr || *slot == nullptr) return (pdev->pd_StateFlags & kStateFailed) == 0;
  SpoolObject* s = *slot;
  *slot = nullptr;
  (void)SpoolObjectPoll(pdev, s, kSpoolPollStop);
  (void)SpoolPageListRelease(pdev, &s->so_PageList);
  if (s->so_Writer != nullptr) {
    if (!StopWriterThread(s)) {
      // The thread still runs and frees the object when it ends: no touching it again.
      pdev->pd_StateFlags |= kStateFailed;
      return false;
    }
    FreeWriterResources(s);
  } else if (s->so_Direct != nullptr) {
    GlobalFree(s->so_Direct);
    s->so_Direct = nullptr;
  }
  const bool failed = JobFailed(pdev, s);
  FreeObject(s);
  return !failed;
}

bool SpoolObjectMove(SpoolObject* spool, Pdev* old_pdev, Pdev* new_pdev) {
  if (spool == nullptr || old_pdev == nullptr || new_pdev == nullptr) return false;
  // Leave the writer idle before the old record may go (it never reads the record, but
  // its failure must be folded into the record that still owns the job).
  (void)SpoolObjectPoll(old_pdev, spool, kSpoolPollBoundary);
  if (JobFailed(old_pdev, spool)) new_pdev->pd_StateFlags |= kStateFailed;
  spool->so_Pdev.store(new_pdev, std::memory_order_release);
  return true;
}

SpoolStatus SpoolObjectStatus(const SpoolObject* spool) {
  SpoolStatus st{};
  if (spool == nullptr) return st;
  st.mode = spool->so_Writer != nullptr ? SpoolMode::Threaded
            : spool->so_Size > 0        ? SpoolMode::Direct
                                        : SpoolMode::Unbuffered;
  st.size = spool->so_Size;
  st.held = HeldNow(spool);
  st.threshold = spool->so_Threshold;
  st.failed = spool->so_Failed.load(std::memory_order_acquire) != 0;
  return st;
}

// ---- the device record's spool output ------------------------------------------------------

bool SpoolCreate(Pdev* pdev) {
  if (pdev == nullptr) return false;
  const bool threaded = (pdev->pd_StateFlags & kStateThreadedSpool) != 0;
  const SpoolSetup setup = SpoolSetupFromCapabilities(PdevSourceOf(pdev), pdev->pd_Printer, threaded);
  if (pdev->pd_Spool == nullptr && !SpoolObjectCreate(pdev, setup, &pdev->pd_Spool)) {
    pdev->pd_StateFlags &= ~kStateThreadedBits;
  }
  // Without the list the job simply runs without page files.
  if (pdev->pd_Spool != nullptr) (void)SpoolPageListCreate(pdev);
  return true;
}

bool SpoolDestroy(Pdev* pdev) {
  if (PdevCheck(pdev) == nullptr) return false;
  return SpoolObjectDestroy(pdev, &pdev->pd_Spool);
}

bool SpoolWrite(Pdev* pdev, const void* data, uint32_t count, uint32_t* written) {
  if (pdev == nullptr || data == nullptr || written == nullptr) return false;
  if (PdevCheck(pdev) == nullptr) return false;
  if (pdev->pd_Spool != nullptr) return SpoolObjectWrite(pdev, pdev->pd_Spool, data, count, written);
  if ((pdev->pd_StateFlags & kStateFailed) != 0) return false;
  DWORD sent = 0;
  if (WritePrinter(pdev->pd_Printer, data, count, &sent) == FALSE || sent != count) {
    pdev->pd_StateFlags |= kStateFailed;
    return false;
  }
  *written = count;
  return true;
}

bool SpoolPoll(Pdev* pdev, uint32_t flags) {
  if (PdevCheck(pdev) == nullptr) return false;
  return SpoolObjectPoll(pdev, pdev->pd_Spool, flags);
}

SpoolPageList** SpoolPageListSlot(Pdev* pdev) {
  return pdev != nullptr && pdev->pd_Spool != nullptr ? &pdev->pd_Spool->so_PageList : nullptr;
}

bool SpoolMoveToPdev(Pdev* old_pdev, Pdev* new_pdev) {
  if (old_pdev == nullptr || new_pdev == nullptr || old_pdev->pd_Spool == nullptr) return false;
  if (!SpoolObjectMove(old_pdev->pd_Spool, old_pdev, new_pdev)) return false;
  new_pdev->pd_Spool = old_pdev->pd_Spool;
  old_pdev->pd_Spool = nullptr;
  return true;
}
