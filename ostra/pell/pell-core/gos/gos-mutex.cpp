// Mutexes: recursive critical sections of the platform, kept in the instance's registry
// so that a destroyed instance takes the ones its users left behind.
#include <cstring>

#include "ostra/pell/pell-core/gos/gos-priv.h"

namespace {

constexpr DWORD kDefaultSpinCount = 4000;

// This section guards the head, the tail and the gmx_Prev and gmx_Next links of every registered
// mutex.
void registry_enter(GOS_InstPriv* p) { EnterCriticalSection(&p->gp_RegistryMutex.gmx_Section); }
void registry_leave(GOS_InstPriv* p) { LeaveCriticalSection(&p->gp_RegistryMutex.gmx_Section); }

// The record must already be unlinked from the registry, and no thread may hold the section or
// wait for it.
void release_mutex_record(GOS_Inst* gos, GOS_Mutex* m) {
  DeleteCriticalSection(&m->gmx_Section);
  gos_free(gos, m->gmx_Name);
  gos_free(gos, m);
}

}  // namespace

// The record is complete before it is linked, so GOS_mutex_find cannot meet one without its name
// or section. Names are not checked for duplicates; a second mutex of the same name is registered
// behind the first.
uint32_t GOS_mutex_create(GOS_Inst* gos, const char* name, uint32_t flags, GOS_Mutex** out) {
  if (gos == nullptr || out == nullptr) return GOS_MUTEX_FAILURE;
  if (name != nullptr && !gos_name_is_valid(name)) return GOS_MUTEX_FAILURE;
  auto* m = static_cast<GOS_Mutex*>(gos_calloc(gos, sizeof(GOS_Mutex)));
  if (m == nullptr) return GOS_MUTEX_FAILURE;
  if (name != nullptr) {
    m->gmx_Name = static_cast<char*>(gos_calloc(gos, kGosNameBytes));
    if (m->gmx_Name == nullptr) {
      gos_free(gos, m);
      return GOS_MUTEX_FAILURE;
    }
    // The copy has no bound of its own and relies on gos_name_is_valid having accepted the name.
    std::strcpy(m->gmx_Name, name);
  }
  // The spin count is a Windows tuning knob; the critical section is recursive either way.
  const DWORD spin = (flags & GOS_MUTEX_NO_SPIN) != 0 ? 0 : kDefaultSpinCount;
  // On failure there is no section to delete, so the blocks are freed directly instead of through
  // release_mutex_record.
  if (!InitializeCriticalSectionAndSpinCount(&m->gmx_Section, spin)) {
    gos_free(gos, m->gmx_Name);
    gos_free(gos, m);
    return GOS_MUTEX_FAILURE;
  }
  m->gmx_Inst = gos;
  GOS_InstPriv* p = gos_priv(gos);
  registry_enter(p);
  // Appending at the tail keeps the list in order of creation; gmx_Next is already null from the
  // zeroed allocation.
  m->gmx_Prev = p->gp_RegistryTail;
  if (p->gp_RegistryTail != nullptr)
    p->gp_RegistryTail->gmx_Next = m;
  else
    p->gp_RegistryHead = m;
  p->gp_RegistryTail = m;
  registry_leave(p);
  *out = m;
  return GOS_MUTEX_OK;
}

// The mutex is unlinked without checking that it is registered, so it must be passed at most once,
// and not after gos_mutex_registry_clear has freed it.
void GOS_mutex_destroy(GOS_Mutex* m) {
  if (m == nullptr) return;
  GOS_Inst* gos = m->gmx_Inst;
  GOS_InstPriv* p = gos_priv(gos);
  registry_enter(p);
  if (m->gmx_Prev != nullptr)
    m->gmx_Prev->gmx_Next = m->gmx_Next;
  else
    p->gp_RegistryHead = m->gmx_Next;
  if (m->gmx_Next != nullptr)
    m->gmx_Next->gmx_Prev = m->gmx_Prev;
  else
    p->gp_RegistryTail = m->gmx_Prev;
  registry_leave(p);
  release_mutex_record(gos, m);
}

// Searches from the oldest, so the earliest of several equal names wins. The registry lock covers
// only the search and does not keep the mutex alive afterwards.
uint32_t GOS_mutex_find(GOS_Inst* gos, const char* name, GOS_Mutex** out) {
  if (gos == nullptr || out == nullptr || !gos_name_is_valid(name)) return GOS_MUTEX_FAILURE;
  GOS_InstPriv* p = gos_priv(gos);
  GOS_Mutex* found = nullptr;
  registry_enter(p);
  for (GOS_Mutex* m = p->gp_RegistryHead; m != nullptr && found == nullptr; m = m->gmx_Next)
    if (m->gmx_Name != nullptr && std::strcmp(m->gmx_Name, name) == 0) found = m;
  registry_leave(p);
  if (found == nullptr) return GOS_MUTEX_FAILURE;
  *out = found;
  return GOS_MUTEX_OK;
}

// Waits without limit. The owning thread may enter again, and each entry needs its own
// GOS_mutex_unlock from that same thread.
uint32_t GOS_mutex_lock(GOS_Mutex* m) {
  EnterCriticalSection(&m->gmx_Section);
  return GOS_MUTEX_OK;
}

uint32_t GOS_mutex_unlock(GOS_Mutex* m) {
  LeaveCriticalSection(&m->gmx_Section);
  return GOS_MUTEX_OK;
}

void gos_mutex_registry_clear(GOS_Inst* gos) {
  GOS_InstPriv* p = gos_priv(gos);
  registry_enter(p);
  GOS_Mutex* m = p->gp_RegistryHead;
  // The list is detached under the lock and then walked outside it. The records are freed with no
  // further unlinking, so no thread may still be using these mutexes.
  p->gp_RegistryHead = nullptr;
  p->gp_RegistryTail = nullptr;
  registry_leave(p);
  while (m != nullptr) {
    GOS_Mutex* next = m->gmx_Next;
    release_mutex_record(gos, m);
    m = next;
  }
}
