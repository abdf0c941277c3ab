// Private to the stand-in: the one handle space that every kernel object lives in.
// All object state is guarded by one process-wide lock; every change that can end a
// wait notifies one process-wide condition variable, so a wait on any mix of objects
// is a plain predicate loop.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>

#include "platform/win_base.h"

enum class ObjectKind { Event, Mutex, Semaphore, Thread, File, Find };

struct KernelObject;
struct KernelObjectOps {
  ObjectKind kind;
  bool (*signalled)(const KernelObject* obj, DWORD tid);  // null: not waitable
  void (*acquire)(KernelObject* obj, DWORD tid);          // what a satisfied wait consumes
  void (*destroy)(KernelObject* obj);                     // frees the object (lock held)
};

struct KernelObject {
  const KernelObjectOps* ops;
  int refs = 0;          // handles plus internal holders; guarded by KernelLock()
  std::u16string name;   // empty for unnamed objects
};

std::mutex& KernelLock();
std::condition_variable& KernelChanged();

// All of these expect KernelLock() to be held.
HANDLE KernelHandleNew(KernelObject* obj);  // adds a reference; null + ERROR_NOT_ENOUGH_MEMORY
// The object behind a handle when it is of the given kind; null + ERROR_INVALID_HANDLE.
KernelObject* KernelHandleGet(HANDLE h, ObjectKind kind);
KernelObject* KernelHandleGetAny(HANDLE h);
void KernelAddRef(KernelObject* obj);
void KernelRelease(KernelObject* obj);  // destroys at the last reference
// The named object of that name, or null; an object found keeps its entry.
KernelObject* KernelFindNamed(const std::u16string& name);
void KernelAddNamed(KernelObject* obj);

// A reference held for the length of a call made without the lock (file I/O).
class KernelRef {
 public:
  KernelRef(HANDLE h, ObjectKind kind) {
    std::lock_guard<std::mutex> lk(KernelLock());
    obj_ = KernelHandleGet(h, kind);
    if (obj_ != nullptr) KernelAddRef(obj_);
  }
  ~KernelRef() {
    if (obj_ != nullptr) {
      std::lock_guard<std::mutex> lk(KernelLock());
      KernelRelease(obj_);
    }
  }
  KernelRef(const KernelRef&) = delete;
  KernelRef& operator=(const KernelRef&) = delete;
  template <typename T>
  T* as() const { return reinterpret_cast<T*>(obj_); }
  explicit operator bool() const { return obj_ != nullptr; }

 private:
  KernelObject* obj_ = nullptr;
};
