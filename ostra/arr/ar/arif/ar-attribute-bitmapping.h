// Attribute maps: the inverse of a receptor's attribute lookup table. Byte 0 is 8;
// byte 1 + c gives the index that the table sends to attribute code c.
#pragma once

#include <cstdint>

struct AR_Store;
struct GER_Inst;

inline constexpr uint32_t kArAttrMapBytes = 257;
inline constexpr uint8_t kArAttrMapHeader = 8;
inline constexpr uint8_t kArAttrMapUnset = 0x84;

// Builds the map of a 256-byte lookup table from the AR store's allocator; codes equal
// to the background attribute are left out. Raises and answers null on failure.
uint8_t* AR_create_attr_map(AR_Store* store, GER_Inst* err, const uint8_t* lut);
void AR_destroy_attr_map(AR_Store* store, uint8_t* map);
// The built-in map: c + 4 for multiples of 16, else c.
const uint8_t* ar_default_attr_map();
