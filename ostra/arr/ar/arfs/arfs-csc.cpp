// The fill store's colour tickets and in-render colour converters.
#include <cstring>

#include "ostra/arr/ar/arfs/arfs-priv.h"
#include "ostra/arr/ar/arif/arif.h"
#include "ostra/arr/as/aseu/aseu-gcm-error.h"

namespace {

// Keeps the fill store's colour tickets in one growing table that holds a reference on each, and
// builds converters that name their source and destination by index into it. A converter's handle
// is made at creation or, when that is skipped, at its first realisation, and goes back to the
// colour-conversion interface in the pool's free callback. That callback looks the source ticket
// up again, so converter tables must be destroyed before the tickets. A separate linked list
// caches descriptor digests under a ticket id and descriptor key.
constexpr const char* kSourceFile = "ostra/arr/ar/arfs/arfs-csc";
constexpr uint32_t kTicketGrowth = 16;
constexpr uint32_t kLocNoConverter = 1050700582;
constexpr uint32_t kLocSourceTicket = 1050700599;
constexpr uint32_t kLocDestTicket = 1050700621;
constexpr uint32_t kLocNoKeep = 1050701260;
constexpr uint32_t kLocNoInterface = 1050701261;
constexpr uint8_t kKindBetweenTickets = 2;
constexpr uint32_t kLocNoDigest = 1050701522;
constexpr uint32_t kGcmCategoryIgnored = 1;

// Raises a failed ticket add unless the holder already holds an error ranked at or
// above a passed-on one.
void raise_ticket_failure(GER_Inst* err, uint32_t location, const char* message) {
  if (ARR_error_compare(err, kAseuPassedOn) >= 0) return;
  // The number already in the holder is read back and ORed with the passed-on code, so the first
  // cause stays readable in the new error.
  arfs_raise(err, location, ARR_error_number(err, nullptr) | kAseuPassedOn, message,
             "ARFS_create_inrender_converter", kSourceFile);
}

}  // namespace

// A capacity of 0 succeeds with no array. The first added ticket then allocates 16 slots, and
// later growth goes to 32, 48 and so on.
bool arfs_colour_ticket_table_init(ARFS_Inst* store, uint32_t capacity) {
  store->afs_TicketCount = 0;
  store->afs_TicketCapacity = capacity;
  store->afs_Tickets = nullptr;
  if (capacity == 0) return true;
  store->afs_Tickets = static_cast<void**>(GMM_calloc(arfs_gmm(store), uint64_t{capacity} * sizeof(void*), 0));
  if (!store->afs_Tickets) store->afs_TicketCapacity = 0;
  return store->afs_Tickets != nullptr;
}

void arfs_colour_ticket_table_destroy(ARFS_Inst* store) {
  const ARR_GcmInterface* gcm = arfs_gcm(store);
  for (uint32_t i = 0; i < store->afs_TicketCount; ++i) {
    if (gcm && store->afs_Tickets[i]) gcm->agi_Release(store->afs_Tickets[i]);
  }
  GMM_free(arfs_gmm(store), store->afs_Tickets);
  store->afs_Tickets = nullptr;
  store->afs_TicketCount = 0;
  store->afs_TicketCapacity = 0;
}

// A negative or past-the-end index answers null instead of reading outside the array, so a group's
// signed ticket field can be passed unchecked.
void* arfs_colour_ticket_at(ARFS_Inst* store, int32_t index) {
  if (index < 0 || static_cast<uint32_t>(index) >= store->afs_TicketCount) return nullptr;
  return store->afs_Tickets[index];
}

// A ticket already in the table is matched by pointer and answers its old index without a second
// reference, so each slot stands for one reference. Indices survive growth while slot addresses
// may not, so holders keep the index.
bool ARFS_add_colour_ticket_to_table(ARFS_Inst* store, GER_Inst* err, void* ticket,
                                     uint32_t* index) {
  constexpr const char* kFunction = "ARFS_add_colour_ticket_to_table";
  for (uint32_t i = 0; i < store->afs_TicketCount; ++i) {
    if (store->afs_Tickets[i] == ticket) {
      *index = i;
      return true;
    }
  }
  const ARR_GcmInterface* gcm = arfs_gcm(store);
  if (!gcm) {
    // A ticket is only ever the colour-management layer's: without its interface
    // there is no way to hold a reference on it.
    arfs_raise(err, kLocNoInterface, kAseuColourError, "ARFS: no colour-management interface for a ticket",
               kFunction, kSourceFile);
    return false;
  }
  // The reference is taken before the array grows, so the failure path below has to release it
  // again.
  if (!ASEU_cticket_keep(gcm, ticket, err)) return false;
  if (store->afs_TicketCount == store->afs_TicketCapacity) {
    const uint32_t cap = store->afs_TicketCapacity + kTicketGrowth;
    auto* grown = static_cast<void**>(
        store->afs_Tickets ? GMM_realloc(arfs_gmm(store), store->afs_Tickets, uint64_t{cap} * sizeof(void*))
                           : GMM_alloc(arfs_gmm(store), uint64_t{cap} * sizeof(void*), 0));
    if (!grown) {
      gcm->agi_Release(ticket);
      arfs_raise(err, kLocNoKeep, kAseuOutOfMemory, "Could not keep colour ticket", kFunction, kSourceFile);
      return false;
    }
    for (uint32_t i = store->afs_TicketCapacity; i < cap; ++i) grown[i] = nullptr;
    store->afs_Tickets = grown;
    store->afs_TicketCapacity = cap;
  }
  *index = store->afs_TicketCount;
  store->afs_Tickets[store->afs_TicketCount++] = ticket;
  return true;
}

// ---- converters ----

void arfs_converter_free_cb(void* context, void* element) {
  auto* s = static_cast<ARFS_Inst*>(context);
  auto* c = static_cast<ARFS_Converter*>(element);
  ARR_CscInterface* csc = arfs_csc(s);
  // An identity conversion can be marked made with a null handle, so both fields are tested. The
  // source index is resolved here, which needs the ticket to be still in the table.
  if (c->acv_Made && c->acv_Handle && csc && csc->aci_Release) {
    csc->aci_Release(arfs_colour_ticket_at(s, static_cast<int32_t>(c->acv_SourceTicket)), c->acv_Handle, csc);
  }
  c->acv_Word = nullptr;
  if (c->acv_Kind == 1 && c->acv_Hook && c->acv_Hook->arl_Release) {
    c->acv_Hook->arl_Release(c->acv_Hook, c->acv_HookArg);
  }
}

bool arfs_converter_table_init(ARFS_Inst* store, ARFS_ConverterTable* table, GER_Inst* err,
                               uint8_t flag) {
  std::memset(table, 0, sizeof *table);
  table->act_One = 1;
  table->act_Flag = flag;
  return ASGS_idx_inst_new_ex(store->afs_Alloc, err, sizeof(ARFS_Converter), arfs_converter_free_cb,
                              store, 0, 0, &table->act_Pool);
}

void arfs_converter_table_destroy(ARFS_Inst* store, ARFS_ConverterTable* table) {
  for (ARFS_ConverterNode* n = table->act_List; n;) {
    ARFS_ConverterNode* next = n->acn_Next;
    ASGS_idx_element_delete(&table->act_Pool, n->acn_Id);
    GMM_free(arfs_gmm(store), n);
    n = next;
  }
  table->act_List = nullptr;
  ASGS_idx_inst_delete(&table->act_Pool);
}

void arfs_converter_delete(ARFS_ConverterTable* table, uint32_t id) {
  ASGS_idx_element_delete(&table->act_Pool, id);
}

// On failure the pool element is dropped and the answer is false, but tickets already added stay
// in the table, which owns them until it is emptied. With skip_make set, the word pointer is kept
// for arfs_converter_realise and must stay valid until then.
bool ARFS_create_inrender_converter(ARFS_Inst* store, ARFS_ConverterTable* table, GER_Inst* err,
                                    void* source, void* dest, uint8_t option, void* word,
                                    uint8_t skip_make, uint32_t* id) {
  uint32_t cid;
  auto* c = static_cast<ARFS_Converter*>(ASGS_idx_element_alloc(&table->act_Pool, &cid));
  if (!c) {
    arfs_raise(err, kLocNoConverter, kAseuOutOfMemory, "ARFS: Failed to allocate memory for a new converter.",
               "ARFS_create_inrender_converter", kSourceFile);
    return false;
  }
  // A zeroed record has no handle, hook or made mark, which the free callback relies on if the
  // converter is deleted before it is realised.
  std::memset(c, 0, sizeof *c);
  c->acv_Kind = kKindBetweenTickets;
  if (!ARFS_add_colour_ticket_to_table(store, err, source, &c->acv_SourceTicket)) {
    ASGS_idx_element_delete_no_callback(&table->act_Pool, cid);
    raise_ticket_failure(err, kLocSourceTicket, "ARFS: Failed to add colour ticket to ARFS");
    return false;
  }
  if (!ARFS_add_colour_ticket_to_table(store, err, dest, &c->acv_DestTicket)) {
    ASGS_idx_element_delete_no_callback(&table->act_Pool, cid);
    raise_ticket_failure(err, kLocDestTicket, "Failed to add colour ticket to ARFS");
    return false;
  }
  c->acv_Option = option;
  c->acv_Param = word;
  if (!skip_make) {
    ARR_CscInterface* csc = arfs_csc(store);
    uint8_t identity = 0;
    void* handle = nullptr;
    if (!csc || !csc->aci_MakeBetween(csc, source, dest, option, word, &identity, &handle)) {
      if (arfs_gcm(store)) ASEU_get_gcm_err(arfs_gcm(store), source, err);
      ASGS_idx_element_delete_no_callback(&table->act_Pool, cid);
      return false;
    }
    // An identity needs no converter, so the caller gets success with no id. In
    // arfs_converter_realise the id is already handed out, so there the same result becomes a null
    // handle.
    if (identity) {
      ASGS_idx_element_delete_no_callback(&table->act_Pool, cid);
      *id = kArfsNoFill;
      return true;
    }
    c->acv_Handle = handle;
    c->acv_Made = 1;
  }
  *id = cid;
  return true;
}

// An id for which the pool has no element answers false with nothing raised. A failed make leaves
// the converter unmade, so the next call tries again.
bool arfs_converter_realise(ARFS_Inst* store, ARFS_ConverterTable* table, GER_Inst* err,
                            uint32_t id, void** handle, void** ticket) {
  auto* c = static_cast<ARFS_Converter*>(ASGS_idx_element_get(&table->act_Pool, id));
  if (!c) return false;
  void* source = arfs_colour_ticket_at(store, static_cast<int32_t>(c->acv_SourceTicket));
  if (!c->acv_Made) {
    if (c->acv_Kind == kKindBetweenTickets) {
      ARR_CscInterface* csc = arfs_csc(store);
      uint8_t identity = 0;
      void* made = nullptr;
      void* dest = arfs_colour_ticket_at(store, static_cast<int32_t>(c->acv_DestTicket));
      if (!csc || !csc->aci_MakeBetween(csc, source, dest, c->acv_Option, c->acv_Param, &identity, &made)) {
        if (arfs_gcm(store)) ASEU_get_gcm_err(arfs_gcm(store), source, err);
        return false;
      }
      c->acv_Handle = identity ? nullptr : made;
    }
    // An identity is marked made as well, so the interface is not asked again for it.
    c->acv_Made = 1;
  }
  if (handle) *handle = c->acv_Handle;
  if (ticket) *ticket = source;
  return true;
}

// The array and its capacity stay for reuse, but the count drops to 0, so indices handed out
// earlier answer null until new tickets fill those slots.
void arfs_colour_tickets_release_all(AR_Store* ar_store) {
  ARFS_Inst* s = ar_store->ars_FillStore;
  const ARR_GcmInterface* gcm = arfs_gcm(s);
  for (uint32_t i = 0; i < s->afs_TicketCount; ++i) {
    if (gcm && s->afs_Tickets[i]) gcm->agi_Release(s->afs_Tickets[i]);
    s->afs_Tickets[i] = nullptr;
  }
  s->afs_TicketCount = 0;
}

// ---- descriptor digests ----

bool arfs_add_csd_md5_cache(GER_Inst* err, ARFS_Inst* owner, const ARFS_CsdRecord* csd, uint32_t ticket_id) {
  // A keyless descriptor or a full cache of 100 nodes counts as success with nothing stored, so
  // the answer does not tell a caller whether the digest was kept.
  if (csd->acr_Key == 0 || owner->afs_DigestCount >= kArfsDigestNodesMax) return true;
  auto* n = static_cast<ARFS_CsdDigestNode*>(GMM_calloc(arfs_gmm(owner), sizeof(ARFS_CsdDigestNode), 0));
  if (!n) {
    arfs_raise(err, kLocNoDigest, kAseuOutOfMemory, "ARFS - Error occurred while allocating csd md5 cache.",
               "arfs_add_csd_md5_cache", kSourceFile);
    return false;
  }
  n->acd_TicketId = ticket_id;
  n->acd_CsdKey = csd->acr_Key;
  std::memcpy(n->acd_Digest, csd->acr_Digest, sizeof n->acd_Digest);
  n->acd_Next = owner->afs_Digests;
  owner->afs_Digests = n;
  ++owner->afs_DigestCount;
  return true;
}

bool arfs_csd_digest_lookup(GER_Inst* err, ARFS_Inst* owner, void* ticket, ARFS_CsdRecord* csd,
                            uint32_t* ticket_id, bool* found) {
  *found = false;
  if (csd->acr_Key == 0 || !owner->afs_Digests) return true;
  const ARR_GcmInterface* gcm = arfs_gcm(owner);
  if (!gcm) return true;
  if (!gcm->agi_TicketId(ticket, ticket_id)) {
    GER_Inst* te = gcm->agi_TicketError ? gcm->agi_TicketError(ticket) : nullptr;
    // A refused ticket id fails the lookup when the ticket's own error has a category or number
    // set and that category is not the ignored one.
    if (te && (te->ger_Category || te->ger_Number) && te->ger_Category != kGcmCategoryIgnored) {
      ASEU_get_gcm_err(gcm, ticket, err);
      return false;
    }
  }
  for (const ARFS_CsdDigestNode* n = owner->afs_Digests; n; n = n->acd_Next) {
    if (n->acd_TicketId == *ticket_id && n->acd_CsdKey == csd->acr_Key) {
      std::memcpy(csd->acr_Digest, n->acd_Digest, sizeof csd->acr_Digest);
      *found = true;
      break;
    }
  }
  return true;
}

void arfs_csd_digest_cache_free(ARFS_Inst* store) {
  for (ARFS_CsdDigestNode* n = store->afs_Digests; n;) {
    ARFS_CsdDigestNode* next = n->acd_Next;
    GMM_free(arfs_gmm(store), n);
    n = next;
  }
  store->afs_Digests = nullptr;
  store->afs_DigestCount = 0;
}
