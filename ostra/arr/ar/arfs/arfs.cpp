// The fill store: creation with its tables, pools, buckets, image store and
// attribute map; destruction; the accessor table; transfer-function contexts.
#include <cstddef>
#include <cstring>

#include "ostra/arr/ac/acdi/acdi.h"
#include "ostra/arr/ap/apcr/apcr.h"
#include "ostra/arr/ar/arfs/arfs-priv.h"
#include "ostra/arr/ar/arif/ar-attribute-bitmapping.h"
#include "ostra/arr/ar/arif/arif.h"

namespace {

// Builds a fill store from one zeroed record: ticket table, element pools, flat-colour buckets,
// image store, converter tables and attribute map, each made only while the earlier steps
// succeeded. A failure goes through the same teardown that arfs_delete uses, which copes with a
// half-built store because unmade parts are still zero. The image store reaches back into the fill
// store through the address of one of its fields. Transfer-function contexts come from a pool made
// here, and each owns one block cut into four tables.
constexpr const char* kSourceFile = "ostra/arr/ar/arfs/arfs";
constexpr uint32_t kLocNoRecord = 1065000300;
constexpr uint32_t kLocNoTickets = 1065000313;
constexpr uint32_t kLocNoBuckets = 1065000575;
constexpr uint32_t kTransferTableBytes = 256;
constexpr uint32_t kTransferTables = 4;

// The accessor is the address of the store's own afs_Accessor field, so subtracting the field's
// offset gives the store. With 8-byte pointers three of them precede the field, and 24 is
// subtracted. A copy of the field kept elsewhere would lead to a wrong store.
ARFS_Inst* store_of_accessor(void* accessor) {
  return reinterpret_cast<ARFS_Inst*>(static_cast<uint8_t*>(accessor) -
                                      offsetof(ARFS_Inst, afs_Accessor));
}

// The AR store is followed without a null test; ARFS_new hands out the accessor only when the AR
// store and its receptor are set.
uintptr_t acc_document(void* a) { return store_of_accessor(a)->afs_ArStore->ars_DocumentIndex; }
uintptr_t acc_face(void* a) { return store_of_accessor(a)->afs_ArStore->ars_FaceIndex; }
uintptr_t acc_false(void*) { return 0; }
uintptr_t acc_zero(void*) { return 0; }
uintptr_t acc_render_caps(void* a) {
  return reinterpret_cast<uintptr_t>(
      ARR_receptor_get_render_caps(store_of_accessor(a)->afs_ArStore->ars_Receptor));
}

// Releases the transfer function alone. Owned pixel buffers are freed by free_owned_buffers, which
// must run before the bitmap table is deleted.
void bitmap_free_cb(void*, void* element) {
  auto* f = static_cast<ARFS_BitmapFill*>(element);
  arfs_transfer_release(f->abf_TfUser, f->abf_TfReleaser, f->abf_TfReleaseArg);
}

void colour_ctl_free_cb(void*, void* element) {
  auto* c = static_cast<ARFS_FillColourCtl*>(element);
  arfs_transfer_release(c->acc_TfUser, c->acc_Releaser, c->acc_ReleaseArg);
}

// The four table pointers all point into the one block, so this single free covers them.
void transfer_free_cb(void* context, void* element) {
  GMM_free(arfs_gmm(static_cast<ARFS_Inst*>(context)), static_cast<ARFS_TransferCtx*>(element)->atc_Block);
}

void group_free_cb(void*, void* element) {
  auto* g = static_cast<ARFS_Group*>(element);
  arfs_transfer_release(g->agr_TfUser, g->agr_TfReleaser, g->agr_TfReleaseArg);
}

ASGS_ElementFn table_free_cb(uint32_t kind) { return kind == ARFS_FK_BITMAP ? bitmap_free_cb : nullptr; }

// Owned pixel buffers of bitmap fills.
void free_owned_buffers(ARFS_Inst* s) {
  ASGS_Iter it;
  uint32_t id;
  for (void* e = ASGS_idx_iter_first(&s->afs_Tables[ARFS_FK_BITMAP], &it, __FILE__, __LINE__, &id); e;
       e = ASGS_idx_iter_next(&it, &id)) {
    auto* f = static_cast<ARFS_BitmapFill*>(e);
    // Both ownership bits are compared: flags of 0x49 give 0x40 and the buffers are freed, while
    // 0x69 gives 0x60 and they are left.
    if ((f->abf_Flags1 & kArfsBmpOwnMask) != kArfsBmpOwnsBuffer) continue;
    for (void*& b : f->abf_Buffers) {
      GMM_free(arfs_gmm(s), b);
      b = nullptr;
    }
  }
  ASGS_iter_end(&it);
}

// Everything but the record; each part deletes as nothing when it was never made.
bool destroy_parts(ARFS_Inst* s) {
  // The order matters: buffers go while the bitmap fills can still be walked, and converter tables
  // go before the tickets, since releasing a converter looks up its source ticket.
  free_owned_buffers(s);
  for (ASGS_IdxInst& t : s->afs_Tables) ASGS_idx_inst_delete(&t);
  ASGS_ptr_inst_delete(&s->afs_ColourCtls);
  ASGS_ptr_inst_delete(&s->afs_Transfers);
  ASGS_ptr_inst_delete(&s->afs_Stops);
  ASGS_ptr_inst_delete(&s->afs_FixedStops);
  ASGS_idx_inst_delete(&s->afs_Groups);
  GMM_free(arfs_gmm(s), s->afs_Buckets);
  s->afs_Buckets = nullptr;
  ASGS_ptr_inst_delete(&s->afs_Entries);
  // A failed image-store deletion fails the call but must not strand the rest.
  const bool ok = !s->afs_Images || ACDI_delete(s->afs_Images);
  s->afs_Images = nullptr;
  if (s->afs_AttrMap) AR_destroy_attr_map(s->afs_ArStore, s->afs_AttrMap);
  s->afs_AttrMap = nullptr;
  for (ARFS_ConverterTable& t : s->afs_Converters) arfs_converter_table_destroy(s, &t);
  arfs_colour_ticket_table_destroy(s);
  arfs_csd_digest_cache_free(s);
  return ok;
}

}  // namespace

// The position is what identifies a slot, so the order must stay: document index, face index, two
// that answer 0, then the render capabilities.
const ARFS_AccessorFn kArfsAccessorTable[kArfsAccessorSlots] = {acc_document, acc_face, acc_false,
                                                                acc_zero, acc_render_caps};

ARFS_Inst* ARFS_new(TIMM_Inst* alloc, TIOS_Inst* os, void* mt_framework, void* gcl_inst,
                    AR_Store* ar_store, GER_Inst* err, uint8_t option, uint8_t skip_images,
                    uint32_t ticket_capacity, uint8_t image_option, const uint8_t* option_block,
                    void* host_word0, void* host_word1, uint64_t image_option_word,
                    void* ignored0, void* ignored1, void* image_extra) {
  (void)ignored0;
  (void)ignored1;
  // Zeroed memory is needed here, because teardown after a failure relies on the zero state of
  // parts that were not made.
  auto* s = static_cast<ARFS_Inst*>(GMM_calloc(TIMM_get_gmm(alloc), sizeof(ARFS_Inst), 0));
  if (!s) {
    arfs_raise(err, kLocNoRecord, kAseuOutOfMemory, "ARFS: Failed to allocate memory for the ARFS instance",
               "ARFS_new", kSourceFile);
    return nullptr;
  }
  s->afs_Alloc = alloc;
  s->afs_Os = os;
  s->afs_ArStore = ar_store;
  s->afs_HostWords[0] = host_word0;
  s->afs_HostWords[1] = host_word1;
  s->afs_Option = option;
  bool ok = arfs_colour_ticket_table_init(s, ticket_capacity);
  if (!ok) {
    // The ticket table's init takes no error holder, so its failure is raised here. The creation
    // steps that follow are then skipped through ok.
    arfs_raise(err, kLocNoTickets, kAseuOutOfMemory,
               "ARFS: Failed to create colour ticket table for ARFS instance", "ARFS_new", kSourceFile);
  }
  static constexpr uint32_t kFirstTables[] = {ARFS_FK_PER_CHANNEL, ARFS_FK_BITMAP, ARFS_FK_FLAT,
                                              ARFS_FK_GRADIENT_EXT, ARFS_FK_GRADIENT_EXT_FIXED};
  for (uint32_t k : kFirstTables) {
    // The reserved bits keep the top four bits of a pool id free for the kind: a flat fill, kind
    // 3, with pool id 5 is named 0x30000005.
    ok = ok && ASGS_idx_inst_new_ex(alloc, err, kArfsKindBytes[k], table_free_cb(k), s, 0,
                                    kArfsReservedIdBits, &s->afs_Tables[k]);
  }
  ok = ok && ASGS_ptr_inst_new_ex(alloc, err, sizeof(ARFS_GradientStop), nullptr, nullptr, 0, nullptr,
                                  &s->afs_Stops);
  ok = ok && ASGS_ptr_inst_new_ex(alloc, err, sizeof(ARFS_GradientStop), nullptr, nullptr, 0, nullptr,
                                  &s->afs_FixedStops);
  ok = ok && ASGS_ptr_inst_new_ex(alloc, err, sizeof(ARFS_FillColourCtl), colour_ctl_free_cb, s, 0,
                                  nullptr, &s->afs_ColourCtls);
  ok = ok && ASGS_ptr_inst_new_ex(alloc, err, sizeof(ARFS_TransferCtx), transfer_free_cb, s, 0, nullptr,
                                  &s->afs_Transfers);
  for (uint32_t k : {ARFS_FK_GRADIENT, ARFS_FK_GRADIENT_FIXED}) {
    ok = ok && ASGS_idx_inst_new_ex(alloc, err, kArfsKindBytes[k], nullptr, s, 0, kArfsReservedIdBits,
                                    &s->afs_Tables[k]);
  }
  ok = ok && ASGS_idx_inst_new_ex(alloc, err, sizeof(ARFS_Group), group_free_cb, s, 0, 0, &s->afs_Groups);
  if (ok) {
    s->afs_Buckets = static_cast<ARFS_FlatHashEntry**>(
        GMM_calloc(arfs_gmm(s), kArfsBucketsInitial * sizeof(ARFS_FlatHashEntry*), 0));
    if (!s->afs_Buckets) {
      arfs_raise(err, kLocNoBuckets, kAseuOutOfMemory, "ARFS: Failed to create flat hash table",
                 "ARFS_new", kSourceFile);
      ok = false;
    }
  }
  ok = ok && ASGS_ptr_inst_new_ex(alloc, err, sizeof(ARFS_FlatHashEntry), nullptr, nullptr, 0, nullptr,
                                  &s->afs_Entries);
  ARR_ReceptorCapabilities* render = nullptr;
  if (ok && ar_store && ar_store->ars_Receptor) {
    ARR_Receptor* r = ar_store->ars_Receptor;
    render = ARR_receptor_get_render_caps(r);
    // Leaving out the image store takes both the flag and two or more bands; with a single band it
    // is made whatever the flag says.
    if (!(skip_images && ar_store->ars_BandCount >= 2)) {
      s->afs_Accessor = kArfsAccessorTable;
      ok = ACDI_new(alloc, static_cast<TIMM_Inst*>(ar_store->ars_CreatorWords[0]),
                    static_cast<TIMM_Inst*>(ar_store->ars_CreatorWords[1]), r->arc_BlockAlloc, os,
                    mt_framework, gcl_inst, &s->afs_Images, err, render, ARR_receptor_get_local_caps(r),
                    ar_store->ars_SerFillmapVersion, ar_store->ars_TileWidth, ar_store->ars_TileHeight,
                    ar_store->ars_TileWidthPower, ar_store->ars_TileHeightPower,
                    ar_store->ars_BandCount >= 2 ? 1 : 0, image_option, option_block,
                    image_option_word, &s->afs_Accessor, image_extra);
    }
  }
  for (uint32_t t = 0; t < 3; ++t) {
    ok = ok && arfs_converter_table_init(s, &s->afs_Converters[t], err, t == 0 ? 0 : 1);
  }
  s->afs_BytesAccounted = kArfsRecordBytes;
  s->afs_BucketCount = kArfsBucketsInitial;
  // A map needs the receptor's table and a use for it, either output attributes or render intents.
  // Otherwise the field stays null and arfs_attr_map_get falls back to the built-in map.
  if (ok && render && render->apc_AttrLUT &&
      (render->apc_HasOutputAttributes || render->apc_UseRenderIntents)) {
    s->afs_AttrMap = AR_create_attr_map(ar_store, err, static_cast<const uint8_t*>(render->apc_AttrLUT));
    ok = s->afs_AttrMap != nullptr;
  }
  if (!ok) {
    destroy_parts(s);
    GMM_free(TIMM_get_gmm(alloc), s);
    return nullptr;
  }
  return s;
}

bool arfs_delete(ARFS_Inst* store) {
  if (!store) return true;
  // The scratch chain of read stops, linked through their next words.
  for (ARFS_GradientStop* p = store->afs_StopScratch; p;) {
    ARFS_GradientStop* next = p->ags_Next;
    // Scratch stops go straight back to the allocator one by one; deleting the stop pools in
    // destroy_parts does not cover them.
    GMM_free(arfs_gmm(store), p);
    p = next;
  }
  store->afs_StopScratch = nullptr;
  const bool ok = destroy_parts(store);
  GMM_free(arfs_gmm(store), store);
  return ok;
}

// There is no error holder, so null is the only sign that the pool or the block ran out of memory.
// The table entries are not filled in here; that is left to the caller.
ARFS_TransferCtx* arfs_transfer_fn_context_alloc(ARFS_Inst* store) {
  auto* c = static_cast<ARFS_TransferCtx*>(ASGS_ptr_element_alloc(&store->afs_Transfers));
  if (!c) return nullptr;
  std::memset(c, 0, sizeof *c);
  c->atc_Block = static_cast<uint8_t*>(GMM_alloc(arfs_gmm(store), kTransferTableBytes * kTransferTables, 0));
  if (!c->atc_Block) {
    ASGS_ptr_element_delete_no_callback(&store->afs_Transfers, c);
    return nullptr;
  }
  // The tables start at bytes 0, 256, 512 and 768 of the 1024-byte block, so none of them may be
  // freed by itself.
  for (uint32_t i = 0; i < kTransferTables; ++i) c->atc_Tables[i] = c->atc_Block + i * kTransferTableBytes;
  return c;
}

// The result is borrowed: the store's own map lasts until teardown, so callers must neither free
// it nor keep it longer than the store.
const uint8_t* arfs_attr_map_get(const ARFS_Inst* store) {
  return store->afs_AttrMap ? store->afs_AttrMap : ar_default_attr_map();
}
