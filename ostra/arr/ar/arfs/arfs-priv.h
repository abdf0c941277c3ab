// Helpers shared by the fill store's sources.
#pragma once

#include "ostra/arr/ar/arfs/arfs.h"
#include "ostra/arr/as/aseu/aseu-arr.h"
#include "ostra/pell/pell-core/ger/ger.h"
#include "ostra/pell/pell-core/gmm/gmm.h"
#include "ostra/ti/timm/timm.h"

inline constexpr uint32_t kArfsFileId = 10650;
inline constexpr uint32_t kArfsCscFileId = 10507;
inline constexpr uint32_t kArfsBitmapFileId = 10644;

inline GMM_Inst* arfs_gmm(const ARFS_Inst* s) { return TIMM_get_gmm(s->afs_Alloc); }

inline void arfs_raise(GER_Inst* err, uint32_t location, uint32_t code, const char* message,
                       const char* function, const char* file) {
  GER_Diag d{location, message, function, file, nullptr};
  GER_raise(err, kAseuArrClass, code, &d);
}

inline const ARR_GcmInterface* arfs_gcm(const ARFS_Inst* s) {
  return static_cast<const ARR_GcmInterface*>(s->afs_HostWords[1]);
}
inline ARR_CscInterface* arfs_csc(const ARFS_Inst* s) {
  return static_cast<ARR_CscInterface*>(s->afs_HostWords[0]);
}

// Releases transfer-function data through its releaser when both are set.
inline void arfs_transfer_release(void* user, ARFS_Releaser* releaser, void* argument) {
  if (user && releaser && releaser->arl_Release) releaser->arl_Release(releaser, argument);
}

// The flat-fill hash entry of a fill id, unlinked; null when it is not there.
void arfs_flat_hash_remove(ARFS_Inst* store, ARFS_FillId id);
// The pool free callback of converter tables (context: the store).
void arfs_converter_free_cb(void* context, void* element);
