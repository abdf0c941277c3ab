// GDI's surface services: bitmaps with real bits, device surfaces, their association with
// a device and the banding mark. Handles are small numbers into one table.
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "platform/gdi/gdi_internal.h"
#include "platform/win_base.h"

namespace {

// The table holds each record through a unique_ptr, so the address of so stays put while other
// surfaces come and go. owned_bits is null when the caller supplied the bits, and the destructor
// then frees nothing.
struct Surface {
  SURFOBJ so{};  // handed out by EngLockSurface
  RarivaGdiSurfaceInfo info{};
  void* owned_bits = nullptr;
  ~Surface() { std::free(owned_bits); }
};

// One lock guards every field. The three maps keyed by HDEV are independent of the surfaces, and a
// device may be missing from any of them.
struct GdiState {
  std::mutex lock;
  std::map<uintptr_t, std::unique_ptr<Surface>> surfaces;
  std::map<HDEV, DHPDEV> devices;
  std::map<HDEV, ULONG> abort_after;  // checks still answered FALSE
  std::map<HDEV, DWORD> jobs;         // the spooler job each device prints
  uintptr_t next_handle = 0x10;
  ULONG fail_count = 0;
  ULONGLONG byte_limit = 0;
  ULONG bitmap_calls = 0;
  bool poison = false;
};

GdiState& State() {
  static GdiState state;
  return state;
}

constexpr uintptr_t kHandleStep = 4;

// Caller holds the lock.
Surface* Find(GdiState& st, HSURF h) {
  auto it = st.surfaces.find(reinterpret_cast<uintptr_t>(h));
  return it == st.surfaces.end() ? nullptr : it->second.get();
}

// The caller holds the lock. Writing the handle into the SURFOBJ lets EngUnlockSurface get from
// the object back to its record.
HSURF Insert(GdiState& st, std::unique_ptr<Surface> s) {
  const uintptr_t id = st.next_handle;
  st.next_handle += kHandleStep;
  HSURF h = reinterpret_cast<HSURF>(id);
  s->so.hsurf = h;
  st.surfaces[id] = std::move(s);
  return h;
}

}  // namespace

HBITMAP EngCreateBitmap(SIZEL size, LONG stride, ULONG format, FLONG flags, PVOID bits) {
  GdiState& st = State();
  std::lock_guard<std::mutex> lk(st.lock);
  // Counted before any check, so refused calls are included.
  ++st.bitmap_calls;
  const ULONG bpp = gdi::FormatBits(format);
  // A negative stride is refused because the row direction comes from BMF_TOPDOWN alone.
  if (bpp == 0 || size.cx <= 0 || size.cy <= 0 || stride < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Rows are padded to 32 bits when the caller gives no stride. 10 pixels at 24 bits need 30 bytes
  // and get 32; a caller's own stride of 30 passes the test below, 29 does not.
  const uint64_t min_stride = ((static_cast<uint64_t>(size.cx) * bpp + 31) / 32) * 4;
  const uint64_t row = stride == 0 ? min_stride : static_cast<uint64_t>(stride);
  // A stride may be the exact byte length (the driver rounds it down to 4 itself).
  if (row < (static_cast<uint64_t>(size.cx) * bpp + 7) / 8 || row > 0x7FFFFFFF) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const uint64_t bytes = row * static_cast<uint64_t>(size.cy);
  // Forced failures are used up only by calls with valid parameters. A byte_limit of 0 means no
  // limit. The last bound is there because cjBits has only 32 bits.
  if (st.fail_count > 0 || (st.byte_limit != 0 && bytes > st.byte_limit) || bytes > 0xFFFFFFFFull) {
    if (st.fail_count > 0) --st.fail_count;
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  auto s = std::make_unique<Surface>();
  if (bits == nullptr) {
    // Poison makes a caller visible that asked for uninitialised memory but relies on zeros. With
    // poison off, such a bitmap is zeroed like any other.
    if ((flags & BMF_NOZEROINIT) && st.poison) {
      s->owned_bits = std::malloc(bytes);
      if (s->owned_bits != nullptr) std::memset(s->owned_bits, kRarivaGdiPoison, bytes);
    } else {
      s->owned_bits = std::calloc(1, bytes);
    }
    if (s->owned_bits == nullptr) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
    bits = s->owned_bits;
  }
  SURFOBJ& so = s->so;
  so.sizlBitmap = size;
  so.cjBits = static_cast<ULONG>(bytes);
  so.pvBits = bits;
  so.iBitmapFormat = format;
  so.iType = STYPE_BITMAP;
  // Only these four flags reach the SURFOBJ; info.flags keeps the caller's full value.
  so.fjBitmap = static_cast<USHORT>(flags & (BMF_TOPDOWN | BMF_NOZEROINIT | BMF_DONTCACHE | BMF_USERMEM));
  if (flags & BMF_TOPDOWN) {
    so.pvScan0 = bits;
    so.lDelta = static_cast<LONG>(row);
  } else {
    // Bottom-up: scan 0 is the last row in memory and lDelta is negative. With 10 rows of 32 bytes
    // pvScan0 is bits + 288, and scan 9 lands on bits. Code that steps by lDelta works for both
    // directions.
    so.pvScan0 = static_cast<BYTE*>(bits) + (bytes - row);
    so.lDelta = -static_cast<LONG>(row);
  }
  s->info.flags = flags;
  return Insert(st, std::move(s));
}

// A device surface has no pixels here: pvBits and pvScan0 stay null, and iType tells it from a
// bitmap.
HSURF EngCreateDeviceSurface(DHSURF dhsurf, SIZEL size, ULONG format) {
  if (gdi::FormatBits(format) == 0 || size.cx <= 0 || size.cy <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  GdiState& st = State();
  std::lock_guard<std::mutex> lk(st.lock);
  auto s = std::make_unique<Surface>();
  s->so.dhsurf = dhsurf;
  s->so.sizlBitmap = size;
  s->so.iBitmapFormat = format;
  s->so.iType = STYPE_DEVICE;
  s->info.device = TRUE;
  return Insert(st, std::move(s));
}

BOOL EngAssociateSurface(HSURF surface, HDEV hdev, FLONG hooks) {
  GdiState& st = State();
  std::lock_guard<std::mutex> lk(st.lock);
  Surface* s = Find(st, surface);
  if (s == nullptr || hdev == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // dhpdev is copied now, so a later RarivaGdiBindDevice does not change surfaces already
  // associated. An unbound device is accepted and leaves it null.
  auto dev = st.devices.find(hdev);
  s->so.hdev = hdev;
  s->so.dhpdev = dev == st.devices.end() ? nullptr : dev->second;
  s->info.associated = TRUE;
  s->info.hooks = hooks;
  return TRUE;
}

BOOL EngMarkBandingSurface(HSURF surface) {
  GdiState& st = State();
  std::lock_guard<std::mutex> lk(st.lock);
  Surface* s = Find(st, surface);
  if (s == nullptr) return FALSE;
  s->info.banding = TRUE;
  return TRUE;
}

SURFOBJ* EngLockSurface(HSURF surface) {
  GdiState& st = State();
  std::lock_guard<std::mutex> lk(st.lock);
  Surface* s = Find(st, surface);
  if (s == nullptr) return nullptr;
  // The lock is only a count. The pointer leads into the table's own record and is valid until
  // EngDeleteSurface, whatever the count says.
  ++s->info.locks;
  return &s->so;
}

void EngUnlockSurface(SURFOBJ* surface) {
  if (surface == nullptr) return;
  GdiState& st = State();
  std::lock_guard<std::mutex> lk(st.lock);
  Surface* s = Find(st, surface->hsurf);
  // The address must match as well as the handle, so a copied SURFOBJ carrying the same handle
  // does not lower the count. The count stops at 0.
  if (s != nullptr && &s->so == surface && s->info.locks > 0) --s->info.locks;
}

BOOL EngDeleteSurface(HSURF surface) {
  GdiState& st = State();
  std::lock_guard<std::mutex> lk(st.lock);
  // Erasing runs the Surface destructor, which frees bits allocated by EngCreateBitmap; bits the
  // caller supplied remain the caller's.
  return st.surfaces.erase(reinterpret_cast<uintptr_t>(surface)) == 1 ? TRUE : FALSE;
}

void RarivaGdiBindDevice(HDEV hdev, DHPDEV dhpdev) {
  GdiState& st = State();
  std::lock_guard<std::mutex> lk(st.lock);
  // A null dhpdev unbinds the device and drops its countdown and job, so the same HDEV bound again
  // starts without them.
  if (dhpdev == nullptr) {
    st.devices.erase(hdev);
    st.abort_after.erase(hdev);
    st.jobs.erase(hdev);
  } else {
    st.devices[hdev] = dhpdev;
  }
}

void RarivaGdiAbortAfter(HDEV hdev, ULONG checks) {
  GdiState& st = State();
  std::lock_guard<std::mutex> lk(st.lock);
  if (hdev == nullptr) {
    st.abort_after.clear();
  } else if (checks == kRarivaGdiNeverAbort) {
    st.abort_after.erase(hdev);
  } else {
    // With checks = 2, EngCheckAbort passes over the countdown twice and answers TRUE from the
    // third call on. With 0 it aborts at once.
    st.abort_after[hdev] = checks;
  }
}

void RarivaGdiBindJob(HDEV hdev, DWORD job_id) {
  GdiState& st = State();
  std::lock_guard<std::mutex> lk(st.lock);
  if (job_id == 0) {
    st.jobs.erase(hdev);
  } else {
    st.jobs[hdev] = job_id;
  }
}

BOOL EngCheckAbort(SURFOBJ* surface) {
  if (surface == nullptr || surface->hdev == nullptr) return FALSE;
  DWORD job = 0;
  {
    GdiState& st = State();
    std::lock_guard<std::mutex> lk(st.lock);
    auto it = st.abort_after.find(surface->hdev);
    if (it != st.abort_after.end()) {
      // The countdown stays at 0, so once aborted the device remains so until RarivaGdiAbortAfter
      // or an unbind changes it. The spooler job is not asked in that case.
      if (it->second == 0) return TRUE;
      --it->second;
    }
    auto j = st.jobs.find(surface->hdev);
    if (j != st.jobs.end()) job = j->second;
  }
  // Asked outside GDI's lock: the spooler takes its own.
  return job != 0 && gdi::SpoolerJobDeleting(job) ? TRUE : FALSE;
}

void RarivaGdiFailBitmaps(ULONG count) {
  GdiState& st = State();
  std::lock_guard<std::mutex> lk(st.lock);
  st.fail_count = count;
}

void RarivaGdiLimitBitmapBytes(ULONGLONG bytes) {
  GdiState& st = State();
  std::lock_guard<std::mutex> lk(st.lock);
  st.byte_limit = bytes;
}

ULONG RarivaGdiBitmapCalls() {
  GdiState& st = State();
  std::lock_guard<std::mutex> lk(st.lock);
  return st.bitmap_calls;
}

BOOL RarivaGdiQuerySurface(HSURF surface, RarivaGdiSurfaceInfo* info) {
  GdiState& st = State();
  std::lock_guard<std::mutex> lk(st.lock);
  Surface* s = Find(st, surface);
  if (s == nullptr || info == nullptr) return FALSE;
  *info = s->info;
  return TRUE;
}

ULONG RarivaGdiLiveSurfaces() {
  GdiState& st = State();
  std::lock_guard<std::mutex> lk(st.lock);
  return static_cast<ULONG>(st.surfaces.size());
}

// n counts from 0 over the bitmaps associated with hdev, device surfaces left out. The map is
// ordered by handle and handles rise, so the order is that of creation; past the last one the
// result is null.
HSURF RarivaGdiAssociatedBitmap(HDEV hdev, ULONG n) {
  GdiState& st = State();
  std::lock_guard<std::mutex> lk(st.lock);
  for (const auto& [id, s] : st.surfaces) {
    if (s->info.device || !s->info.associated || s->so.hdev != hdev) continue;
    if (n-- == 0) return s->so.hsurf;
  }
  return nullptr;
}

void RarivaGdiPoisonNoZeroInit(BOOL on) {
  GdiState& st = State();
  std::lock_guard<std::mutex> lk(st.lock);
  st.poison = on != FALSE;
}
