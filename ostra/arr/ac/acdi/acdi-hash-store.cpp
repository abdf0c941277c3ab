// The image store's bitmap hash table: image ids by a 32-bit key, open addressing
// with deleted marks, grown at a quarter free and halved at three quarters free.
#include <cstring>

#include "ostra/arr/ac/acdi/acdi.h"
#include "ostra/arr/as/aseu/aseu-arr.h"
#include "ostra/pell/pell-core/ger/ger.h"
#include "ostra/pell/pell-core/gmm/gmm.h"
#include "ostra/ti/timm/timm.h"

namespace {

// Maps 32-bit keys to image ids with two parallel arrays, one for ids and one for keys, probed
// slot by slot from the key's hash. The id array alone tells a slot's state: never used, deleted
// or taken. Inserting may grow the table and deleting may shrink it, and both go through one
// rebuild that moves the live entries, so a slot index must not be kept across either call.
constexpr uint32_t kFileId = 10961;
constexpr int32_t kInitialSize = 128;
constexpr int32_t kShrinkFrom = 129;

bool make(TIMM_Inst* alloc, ACDI_HashTable* t, int32_t size) {
  auto* ids = static_cast<uint32_t*>(GMM_alloc(TIMM_get_gmm(alloc), uint64_t(size) * 4, 0));
  auto* keys = static_cast<uint32_t*>(GMM_alloc(TIMM_get_gmm(alloc), uint64_t(size) * 4, 0));
  if (!ids || !keys) {
    GMM_free(TIMM_get_gmm(alloc), ids);
    GMM_free(TIMM_get_gmm(alloc), keys);
    return false;
  }
  // Every id becomes 0xFFFFFFFF, which must equal kAcdiNoImage for the slots to read as never
  // used.
  std::memset(ids, 0xFF, uint64_t(size) * 4);
  std::memset(keys, 0, uint64_t(size) * 4);
  *t = ACDI_HashTable{ids, keys, size, size};
  return true;
}

// Takes the first never-used or deleted slot without comparing keys. A key inserted twice fills
// two slots, and a lookup returns the one met first.
void direct_insert(ACDI_HashTable* t, uint32_t key, ACDI_ImageId id) {
  const auto size = static_cast<uint32_t>(t->aht_Size);
  uint32_t slot = acdi_key_hash(key, t->aht_Size);
  for (uint32_t n = 0; n < size; ++n, slot = (slot + 1) % size) {
    if (t->aht_Ids[slot] == kAcdiNoImage || t->aht_Ids[slot] == kAcdiDeletedId) {
      t->aht_Ids[slot] = id;
      t->aht_Keys[slot] = key;
      --t->aht_Free;
      return;
    }
  }
  // A full table takes nothing: callers grow it first, and nothing may be overwritten.
}

int32_t find(const ACDI_HashTable* t, uint32_t key) {
  if (!t->aht_Ids || t->aht_Size <= 0) return -1;
  const auto size = static_cast<uint32_t>(t->aht_Size);
  uint32_t slot = acdi_key_hash(key, t->aht_Size);
  for (uint32_t n = 0; n < size; ++n, slot = (slot + 1) % size) {
    const uint32_t id = t->aht_Ids[slot];
    // A never-used slot ends the search, since an insert would have stopped there. A deleted slot
    // does not, because the key may have been placed beyond it.
    if (id == kAcdiNoImage) return -1;
    if (id != kAcdiDeletedId && t->aht_Keys[slot] == key) return static_cast<int32_t>(slot);
  }
  return -1;
}

// Fills a new table completely before freeing the old one, so a failed allocation leaves the
// store's table as it was. Deleted marks are not carried over, which shortens later searches.
bool rebuild(ACDI_Inst* s, int32_t size) {
  ACDI_HashTable fresh{};
  if (!make(s->adi_Alloc, &fresh, size)) return false;
  const ACDI_HashTable old = s->adi_Hash;
  for (int32_t i = 0; i < old.aht_Size; ++i) {
    if (old.aht_Ids[i] != kAcdiNoImage && old.aht_Ids[i] != kAcdiDeletedId) {
      direct_insert(&fresh, old.aht_Keys[i], old.aht_Ids[i]);
    }
  }
  acdi_hash_table_free(s->adi_Alloc, &s->adi_Hash);
  s->adi_Hash = fresh;
  return true;
}

}  // namespace

// The weighted byte sum is at most 255 * 236 = 60180, so multiplying by 131 stays within 32 bits.
// Key 1 in a table of 128 gives 15 * 131 = 1965, slot 45. The slot depends on the size, so a
// resize must insert every entry anew.
uint32_t acdi_key_hash(uint32_t key, int32_t size) {
  const uint32_t b0 = key & 0xFF, b1 = (key >> 8) & 0xFF, b2 = (key >> 16) & 0xFF, b3 = key >> 24;
  return ((15 * b0 + 31 * b1 + 63 * b2 + 127 * b3) * 131) % static_cast<uint32_t>(size);
}

bool acdi_hash_table_init(TIMM_Inst* alloc, ACDI_HashTable* table, GER_Inst* err) {
  if (make(alloc, table, kInitialSize)) return true;
  GER_Diag d{GER_location(kFileId, 60), "ACDI: Failed to allocate memory for bitmap hashtable", "acdi_hash_table_init",
             "ostra/arr/ac/acdi/acdi-hash-store", nullptr};
  GER_raise(err, kAseuArrClass, kAseuOutOfMemory, &d);
  return false;
}

void acdi_hash_table_free(TIMM_Inst* alloc, ACDI_HashTable* table) {
  GMM_free(TIMM_get_gmm(alloc), table->aht_Ids);
  GMM_free(TIMM_get_gmm(alloc), table->aht_Keys);
  *table = ACDI_HashTable{};
}

bool acdi_hash_table_grow(ACDI_Inst* s) { return rebuild(s, s->adi_Hash.aht_Size * 2); }

bool acdi_hash_table_maybe_grow(ACDI_Inst* s) {
  const ACDI_HashTable& t = s->adi_Hash;
  // With 128 slots, 32 free is exactly a quarter and stays; 31 free grows the table to 256.
  if (static_cast<float>(t.aht_Free) / static_cast<float>(t.aht_Size) < 0.25f) return acdi_hash_table_grow(s);
  return true;
}

bool acdi_hash_table_insert(ACDI_Inst* s, uint32_t key, ACDI_ImageId id) {
  if (!acdi_hash_table_maybe_grow(s)) return false;
  if (s->adi_Hash.aht_Free <= 0 && !acdi_hash_table_grow(s)) return false;
  direct_insert(&s->adi_Hash, key, id);
  return true;
}

ACDI_ImageId acdi_get_internal_id_by_key(const ACDI_Inst* s, uint32_t key) {
  const int32_t slot = find(&s->adi_Hash, key);
  return slot < 0 ? kAcdiNoImage : s->adi_Hash.aht_Ids[slot];
}

void acdi_hash_table_delete_key(ACDI_Inst* s, uint32_t key) {
  ACDI_HashTable& t = s->adi_Hash;
  const int32_t slot = find(&t, key);
  if (slot < 0) return;
  // Marked rather than emptied, so that searches for keys placed further along still pass this
  // slot. It counts as free at once because an insert can reuse it.
  t.aht_Ids[slot] = kAcdiDeletedId;
  ++t.aht_Free;
  // With 256 slots, 193 free (63 entries) halves the table to 128, while 192 free does not. A
  // table of 128 is under the size floor and is never halved.
  if (static_cast<float>(t.aht_Free) / static_cast<float>(t.aht_Size) > 0.75f && t.aht_Size >= kShrinkFrom) {
    rebuild(s, static_cast<int32_t>(t.aht_Size * 0.5));  // a failed shrink keeps the table as it is
  }
}
