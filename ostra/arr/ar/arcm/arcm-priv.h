// Helpers shared by the element and MDCS stores.
#pragma once

#include "ostra/arr/ar/arcm/arcm.h"
#include "ostra/arr/as/aseu/aseu-arr.h"
#include "ostra/pell/pell-core/ger/ger.h"
#include "ostra/pell/pell-core/gmm/gmm.h"
#include "ostra/ti/timm/timm.h"

struct ARR_ReceptorCapabilities;

inline constexpr uint32_t kArcmBuilderFileId = 10405;
inline constexpr uint32_t kArcmElementFileId = 10407;
inline constexpr uint32_t kArcmMdcsFileId = 10403;
inline constexpr uint32_t kArcmHashLoadNum = 17;   // grow at a load of 17/32
inline constexpr uint32_t kArcmHashLoadShift = 5;

inline void* arcm_alloc(TIMM_Inst* a, uint64_t bytes) {
  return GMM_alloc(TIMM_get_gmm(a), bytes, 0);
}
inline void* arcm_calloc(TIMM_Inst* a, uint64_t bytes) {
  return GMM_calloc(TIMM_get_gmm(a), bytes, 0);
}
inline void arcm_free(TIMM_Inst* a, void* p) { GMM_free(TIMM_get_gmm(a), p); }

inline void arcm_raise(GER_Inst* err, uint32_t file_id, uint32_t line, uint32_t code,
                       const char* message, const char* function, const char* file) {
  GER_Diag d{GER_location(file_id, line), message, function, file, nullptr};
  GER_raise(err, kAseuArrClass, code, &d);
}

// The ARR number already in the holder (9 when it is empty).
inline uint32_t arcm_current_number(const GER_Inst* err) { return ARR_error_number(err, nullptr); }

inline bool arcm_hash_needs_growth(const ARCM_HashTable* t) {
  return t->aht_Entries >= (t->aht_Slots * kArcmHashLoadNum) >> kArcmHashLoadShift;
}

// The render record of the instance's receptor, or null without one.
const ARR_ReceptorCapabilities* arcm_render_caps(const ARCM_Inst* inst);

// Room for n words at the end of the current chunk (a new chunk when it is full);
// *id receives the place's element id. Nothing is committed. Null on failure.
uint32_t* arcm_element_room(ARCM_ElementStore* store, uint32_t n, uint32_t* id);
// The element id of a record address (its chunk and word offset), or none.
uint32_t arcm_element_id_of(ARCM_ElementStore* store, const uint32_t* record);
// Frees the last chunk when a duplicate add left it empty.
void arcm_release_empty_last_chunk(ARCM_ElementStore* store);
