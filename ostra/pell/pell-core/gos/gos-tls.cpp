// Thread-local storage on POSIX keys. A key is a u32 index.
#include <pthread.h>

#include "ostra/pell/pell-core/gos/gos-priv.h"

namespace {

constexpr const char* kTlsFile = "ostra/pell/pell-core/gos/gos-tls";
constexpr const char* kTlsRevision = "$Revision: 18036 $";
constexpr uint32_t kTlsSetLocation = 1300400228;
constexpr uint32_t kTlsDestroyLocation = 1300400189;

[[noreturn]] void tls_fatal(uint32_t location, const char* message, const char* function) {
  const GER_Diag diag{location, message, function, kTlsFile, kTlsRevision};
  GOS_fatal(&diag);
}

}  // namespace

bool GOS_tls_create(GOS_Inst*, uint32_t* index) {
  pthread_key_t key;
  if (pthread_key_create(&key, nullptr) != 0) return false;
  *index = static_cast<uint32_t>(key);
  return true;
}

int GOS_tls_set(uint32_t index, void* value) {
  if (pthread_setspecific(static_cast<pthread_key_t>(index), value) != 0)
    tls_fatal(kTlsSetLocation, "GOS_tls_set failed - may have exhausted system memory", "GOS_tls_set");
  return 1;
}

// pthread_getspecific has no error channel; errno is never consulted, since a stale
// value from an unrelated call would turn a plain "never set" into a fatal report.
void* GOS_tls_get(uint32_t index) { return pthread_getspecific(static_cast<pthread_key_t>(index)); }

int GOS_tls_destroy(uint32_t index) {
  if (pthread_key_delete(static_cast<pthread_key_t>(index)) != 0)
    tls_fatal(kTlsDestroyLocation, "GOS_tls_get failed - check key", "GOS_tls_destroy");
  return 1;
}
