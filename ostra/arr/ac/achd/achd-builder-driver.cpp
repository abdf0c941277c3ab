// The quantisation-table store: every distinct table of an instance stored once, found
// again by its CRC key through an open-addressing hash, and named by its pool id.
#include <cstring>

#include "ostra/arr/ac/achd/achd-job.h"
#include "ostra/arr/ac/achd/achd.h"
#include "ostra/arr/as/aseu/aseu-arr.h"
#include "ostra/pell/pell-core/ger/ger.h"
#include "ostra/pell/pell-core/gmm/gmm.h"
#include "ostra/ti/timm/timm.h"

namespace {

// Turns a table into a 32-bit key, and the key into a pool id by linear probing over two parallel
// arrays, ids and keys, that share one allocation. Storing looks the key up first and returns the
// known id on a hit; on a miss it copies the table, takes a pool element and inserts the pair,
// undoing the earlier steps when a later one fails. Reading goes by id straight to the pool and
// needs no key. Capacity, free count and both arrays must change together, since probing and
// growth rely on all of them.
constexpr const char* kSourceFile = "ostra\\arr\\ac\\achd\\achd-builder-driver";
constexpr uint32_t kKeySeed = 0x0000FFFFu;
constexpr float kMinFreeShare = 0.75f;
constexpr uint32_t kHashMultiplier = 37;
constexpr uint32_t kByteWeights[4] = {15, 31, 63, 127};

void raise(GER_Inst* err, uint32_t line, const char* message) {
  GER_Diag diag{GER_location(kAchdBuilderDriverFileId, line), message, "ACHD_store_qtables", kSourceFile, nullptr};
  GER_raise(err, kAseuArrClass, 1, &diag);
}

bool slot_is_open(uint32_t id) { return id == kAchdHashEmpty || id == kAchdHashDeleted; }

// Stores key and id in the first open slot from the key's home; the growth rule keeps
// a quarter of the slots open, so one is found.
void place(uint32_t* ids, uint32_t* keys, uint32_t capacity, uint32_t key, uint32_t id) {
  uint32_t s = achd_hash_home_slot(key, capacity);
  while (!slot_is_open(ids[s])) s = (s + 1) % capacity;
  ids[s] = id;
  keys[s] = key;
}

// Compares the free slots plus one, deleted ones counted as free, with three quarters of the
// capacity. With 16 slots, 11 free gives 12 / 16 = 0.75 and no growth, while 10 free gives 11 / 16
// = 0.6875 and growth.
bool needs_growth(const ACHD_Inst* achd) {
  return static_cast<float>(achd->ahi_HashFree + 1) / static_cast<float>(achd->ahi_HashCapacity) < kMinFreeShare;
}

}  // namespace

uint32_t achd_qtable_key(const uint16_t* table) {
  return asbd_crc32_update(kKeySeed, reinterpret_cast<const uint8_t*>(table), kAchdQTableBytes);
}

// Weights the four key bytes, lowest first, and wraps the product into the table. Key 0x01020304
// gives 4*15 + 3*31 + 2*63 + 1*127 = 406, times 37 is 15022, and with 16 slots the home is 14. The
// home depends on the capacity, so growth has to place the live entries anew.
uint32_t achd_hash_home_slot(uint32_t key, uint32_t capacity) {
  uint32_t h = 0;
  for (uint32_t i = 0; i < 4; ++i) h += kByteWeights[i] * ((key >> (8 * i)) & 0xFF);
  return (h * kHashMultiplier) % capacity;
}

uint32_t achd_get_hash_entry_by_key(const ACHD_Inst* achd, uint32_t key) {
  const uint32_t c = achd->ahi_HashCapacity;
  if (!achd->ahi_HashIds || c == 0) return kAchdHashNotFound;
  uint32_t s = achd_hash_home_slot(key, c);
  // The probe count ends the walk when no slot is empty, which deleted marks can bring about.
  for (uint32_t probes = 0; probes < c; ++probes, s = (s + 1) % c) {
    const uint32_t id = achd->ahi_HashIds[s];
    // An empty slot ends the search because place would have used it; a deleted one does not, as
    // the key may have been placed beyond it.
    if (id == kAchdHashEmpty) return kAchdHashNotFound;
    if (id != kAchdHashDeleted && achd->ahi_HashKeys[s] == key) return s;
  }
  return kAchdHashNotFound;
}

uint32_t achd_get_internal_id_by_key(const ACHD_Inst* achd, uint32_t key) {
  const uint32_t s = achd_get_hash_entry_by_key(achd, key);
  return s == kAchdHashNotFound ? kAchdHashNotFound : achd->ahi_HashIds[s];
}

bool achd_hash_table_grow(ACHD_Inst* achd) {
  const uint32_t old_c = achd->ahi_HashCapacity;
  const uint32_t c = 2 * old_c;
  GMM_Inst* gmm = TIMM_get_gmm(achd->ahi_Alloc);
  auto* block = static_cast<uint32_t*>(GMM_alloc(gmm, uint64_t{c} * 2 * sizeof(uint32_t), 0));
  if (!block) return false;
  if (!needs_growth(achd)) {
    GMM_free(gmm, block);
    return true;
  }
  for (uint32_t i = 0; i < 2 * c; ++i) block[i] = kAchdHashEmpty;
  uint32_t* ids = block;
  uint32_t* keys = block + c;
  uint32_t used = 0;
  for (uint32_t s = 0; s < old_c; ++s) {
    if (slot_is_open(achd->ahi_HashIds[s])) continue;
    place(ids, keys, c, achd->ahi_HashKeys[s], achd->ahi_HashIds[s]);
    ++used;
  }
  // Ids and keys lie in one block that starts at the ids, so this single free releases both. It
  // must come after the loop that reads the old entries.
  GMM_free(gmm, achd->ahi_HashIds);
  achd->ahi_HashIds = ids;
  achd->ahi_HashKeys = keys;
  achd->ahi_HashCapacity = c;
  // Deleted marks were not carried over, so their slots count as empty again.
  achd->ahi_HashFree = c - used;
  return true;
}

bool achd_hash_table_reserve_slot(ACHD_Inst* achd) { return !needs_growth(achd) || achd_hash_table_grow(achd); }

bool achd_hash_table_insert(ACHD_Inst* achd, uint32_t key, uint32_t id) {
  if (!achd->ahi_HashIds || !achd_hash_table_reserve_slot(achd)) return false;
  place(achd->ahi_HashIds, achd->ahi_HashKeys, achd->ahi_HashCapacity, key, id);
  --achd->ahi_HashFree;
  return true;
}

// Leaves a deleted mark, not an empty one, so that keys placed further along the same probe run
// stay reachable. The pool element and ahi_QTableCount are not touched here.
void achd_hash_table_delete_key(ACHD_Inst* achd, uint32_t key) {
  const uint32_t s = achd_get_hash_entry_by_key(achd, key);
  if (s == kAchdHashNotFound) return;
  achd->ahi_HashIds[s] = kAchdHashDeleted;
  ++achd->ahi_HashFree;
}

bool ACHD_store_qtables(ACHD_Inst* achd, ACHD_ImgJob* job, const uint16_t* table, uint32_t index, GER_Inst* err) {
  if (index >= kAchdQTableSlots) return false;
  uint32_t& slot = job->aij_QTableIds[index];
  const uint32_t key = achd_qtable_key(table);
  const uint32_t found = achd_get_internal_id_by_key(achd, key);
  if (found != kAchdHashNotFound) {
    slot = found;
    return true;
  }
  // A failure below leaves the job without an id: an id of a table not stored would
  // later name another table.
  slot = kAchdNoQTable;
  GMM_Inst* gmm = TIMM_get_gmm(achd->ahi_Alloc);
  auto* copy = static_cast<uint16_t*>(GMM_alloc(gmm, kAchdQTableBytes, 0));
  if (!copy) {
    raise(err, __LINE__, "ACHD: Failed to allocate memory for Q-tables.");
    return false;
  }
  std::memcpy(copy, table, kAchdQTableBytes);
  uint32_t id = kAchdNoQTable;
  auto* e = static_cast<ACHD_QTableElement*>(ASGS_idx_element_alloc(&achd->ahi_QTablePool, &id));
  if (!e) {
    raise(err, __LINE__, "ASGS_idx_element_alloc failed");
    GMM_free(gmm, copy);
    return false;
  }
  *e = ACHD_QTableElement{copy, 0};
  if (!achd_hash_table_insert(achd, key, id)) {
    raise(err, __LINE__, "ACHD: Failed to re-allocate memory for bitmap hashtable");
    ASGS_idx_element_delete(&achd->ahi_QTablePool, id);  // the callback frees the copy
    return false;
  }
  // Raised only once both the element and its hash entry exist, because ACHD_qtable_get takes ids
  // below this count as live.
  ++achd->ahi_QTableCount;
  slot = id;
  return true;
}

const uint16_t* ACHD_qtable_get(ACHD_Inst* achd, const ACHD_ImgJob* job, uint32_t index) {
  if (index >= kAchdQTableSlots || !achd->ahi_HashIds) return nullptr;
  const uint32_t id = job->aij_QTableIds[index];
  // Ids are dense from 0: anything else (the "none" id among them) would alias a live
  // element through the pool's chunk mask.
  if (id >= achd->ahi_QTableCount) return nullptr;
  const auto* e = static_cast<const ACHD_QTableElement*>(ASGS_idx_element_get(&achd->ahi_QTablePool, id));
  return e ? e->aqe_Table : nullptr;
}
