// Attribute maps.
#include "ostra/arr/ar/arif/ar-attribute-bitmapping.h"

#include <cstring>

#include "ostra/arr/ap/apcr/apcr.h"
#include "ostra/arr/ar/arif/arif.h"
#include "ostra/arr/as/aseu/aseu-arr.h"
#include "ostra/pell/pell-core/ger/ger.h"
#include "ostra/pell/pell-core/gmm/gmm.h"
#include "ostra/ti/timm/timm.h"

namespace {

// Builds, frees and supplies 257-byte tables that turn an attribute code back into a lookup-table
// index. A built map comes from the store's allocator and must be returned through the same store,
// while the built-in one is a compile-time constant that must not be freed.
constexpr const char* kSourceFile = "ostra/arr/ar/arif/ar-attribute-bitmapping";
constexpr uint32_t kLocNoMemory = 168;

struct DefaultMap {
  uint8_t bytes[kArAttrMapBytes];
  constexpr DefaultMap() : bytes{} {
    bytes[0] = kArAttrMapHeader;
    for (int c = 0; c < 256; ++c) {
      // Code 32 is a multiple of 16 and yields 36, while 33 yields 33; the largest multiple, 240,
      // yields 244, so the sum fits a byte.
      bytes[1 + c] = static_cast<uint8_t>(c % 16 == 0 ? c + 4 : c);
    }
  }
};
constexpr DefaultMap kDefaultMap;

}  // namespace

uint8_t* AR_create_attr_map(AR_Store* store, GER_Inst* err, const uint8_t* lut) {
  auto* map = static_cast<uint8_t*>(GMM_alloc(TIMM_get_gmm(store->ars_Alloc), kArAttrMapBytes, 0));
  if (!map) {
    GER_Diag d{kLocNoMemory, "AR: Failed to create Attribute bitmapping table", "AR_create_attr_map",
               kSourceFile, nullptr};
    GER_raise(err, kAseuArrClass, kAseuOutOfMemory, &d);
    return nullptr;
  }
  map[0] = kArAttrMapHeader;
  std::memset(map + 1, kArAttrMapUnset, kArAttrMapBytes - 1);
  const uint8_t bg = ARR_receptor_get_render_caps(store->ars_Receptor)->apc_BgAttributeVal;
  for (int i = 0; i < 256; ++i) {
    // With lut[3] = lut[9] = 7, byte 8 ends as 9. The background code's byte stays at the unset
    // marker even when entries map to it.
    if (lut[i] != bg) map[1 + lut[i]] = static_cast<uint8_t>(i);  // later indices win
  }
  return map;
}

void AR_destroy_attr_map(AR_Store* store, uint8_t* map) {
  GMM_free(TIMM_get_gmm(store->ars_Alloc), map);
}

const uint8_t* ar_default_attr_map() { return kDefaultMap.bytes; }
