// Shared inside the core receptor: source ids, lock helpers, error raising, host calls.
#pragma once

#include "ostra/arr/ap/apcr/apcr.h"
#include "ostra/arr/as/aseu/aseu-arr.h"
#include "ostra/ti/tios/tios.h"

inline constexpr uint32_t kApcrFileCore = 11200;
inline constexpr uint32_t kApcrFileDocument = 11203;
inline constexpr uint32_t kApcrFileFace = 11205;
inline constexpr const char* kApcrSourceCore = "ostra/arr/ap/apcr/apcr";
inline constexpr const char* kApcrSourceDocument = "ostra/arr/ap/apcr/apcr-document";
inline constexpr const char* kApcrSourceFace = "ostra/arr/ap/apcr/apcr-face";

// Where a lock call or a raise comes from.
struct ApcrSite {
  const char* file;
  uint32_t file_id;
};
inline constexpr ApcrSite kApcrSiteCore{kApcrSourceCore, kApcrFileCore};
inline constexpr ApcrSite kApcrSiteDocument{kApcrSourceDocument, kApcrFileDocument};
inline constexpr ApcrSite kApcrSiteFace{kApcrSourceFace, kApcrFileFace};

inline TIOS_Location apcr_loc(ApcrSite s, uint32_t line) {
  return TIOS_Location{s.file, line, s.file_id};
}

// Raises "ARR_ErrNum" code at the given location.
void apcr_raise(GER_Inst* err, uint32_t code, uint32_t location, ApcrSite site,
                const char* function, const char* message);

// Host slot 0.
void apcr_host_notify(ARR_Receptor* r, uint32_t event, uint32_t document_id, uint32_t face_id,
                      GER_Inst* err);

// The local record asks for pre-allocated handles.
bool apcr_fixed_memory(const ARR_Receptor* r);

// Provided by the page-level store; absent from builds without it (then a face
// is unmanaged and reports no colour classes).
extern bool AR_face_st_mem_manage_init(AP_FaceHandle* face, bool managed, GER_Inst* err)
    __attribute__((weak));
extern void arif_get_colour_classes(AR_FaceStore* store, uint32_t* page_class,
                                    uint32_t* strip_height, uint32_t* strip_count,
                                    uint32_t** strip_classes) __attribute__((weak));
