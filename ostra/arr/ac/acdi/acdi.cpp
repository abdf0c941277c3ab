// The image store: its two pools of image records, ids, lookup and iteration,
// reference counts and release, the host table of its job data stores, creation
// and deletion with the codec manager.
#include "ostra/arr/ac/acdi/acdi.h"

#include <cstring>

#include "ostra/arr/ac/achd/achd-chunk-buf.h"
#include "ostra/arr/ac/achd/achd.h"
#include "ostra/arr/ap/apcr/apcr-caps.h"
#include "ostra/arr/as/aseu/aseu-arr.h"
#include "ostra/pell/pell-core/ger/ger.h"
#include "ostra/pell/pell-core/gmm/gmm.h"
#include "ostra/ti/timm/timm.h"

namespace {

constexpr const char* kSourceFile = "ostra/arr/ac/acdi/acdi";
constexpr uint32_t kFileId = 10960;
// Errors raised by ACUT_new carry this id, so they are located apart from those of the store
// itself.
constexpr uint32_t kAcutFileId = 10980;
constexpr const char* kParameterFile = "roc.cfg";

// Goes through adi_Alloc, so that field has to be set before anything of the store is allocated or
// freed with this.
GMM_Inst* gmm(const ACDI_Inst* s) { return TIMM_get_gmm(s->adi_Alloc); }

void raise(GER_Inst* err, uint32_t file, uint32_t line, uint32_t code, const char* message, const char* function) {
  GER_Diag d{GER_location(file, line), message, function, kSourceFile, nullptr};
  GER_raise(err, kAseuArrClass, code, &d);
}

// The ASBD stores are handed the address of adi_HostTable, not of the store, so each host function
// steps back by that member's offset to reach the instance. This holds only while the table
// pointer stays a member of ACDI_Inst and the instance does not move.
ACDI_Inst* store_of_host(void* host) {
  return reinterpret_cast<ACDI_Inst*>(static_cast<uint8_t*>(host) - offsetof(ACDI_Inst, adi_HostTable));
}
uintptr_t host_value0(void* h) { return store_of_host(h)->adi_HostValues[0]; }
uintptr_t host_value1(void* h) { return store_of_host(h)->adi_HostValues[1]; }
// The value is 32 bits of ones: where uintptr_t has 64 bits the upper half is zero, so it does not
// equal a 64-bit -1.
uintptr_t host_none(void*) { return 0xFFFFFFFFu; }
uintptr_t host_false(void*) { return 0; }
// The accessor's first word points to its function table, and entry 3 is asked anew on each call.
// Entries 0 and 1 are asked once in ACDI_new and answered from adi_HostValues.
uintptr_t host_accessor3(void* h) {
  ACDI_Inst* s = store_of_host(h);
  if (!s->adi_Accessor) return 0;
  const auto* ops = *static_cast<const ACDI_AccessorFn* const*>(s->adi_Accessor);
  return ops[3](s->adi_Accessor);
}
uintptr_t host_true(void*) { return 1; }
uintptr_t host_caps(void* h) { return reinterpret_cast<uintptr_t>(store_of_host(h)->adi_RenderCaps); }
// The position in this list is the slot number a caller uses, so entries must not be reordered. An
// entry left out at the end would become a null function pointer.
constexpr ACDI_HostFn kHostTable[kAcdiHostSlots] = {host_value0, host_value1, host_none, host_false,
                                                    host_accessor3, host_true, host_caps};

// Has the signature of the data-emit hook but refuses every call, leaving the buffer and the count
// untouched.
bool no_emit(ACHD_ChunkBuffer*, uint64_t, uint64_t, uint64_t, const void*, uint64_t*) { return false; }

// kAcdiNoImage also has bit 30 set and would count as raw, so callers rule it out first.
bool is_raw(ACDI_ImageId id) { return (id & kAcdiRawPoolBit) != 0; }
ASGS_IdxInst* pool_of(ACDI_Inst* s, ACDI_ImageId id) {
  return is_raw(id) ? &s->adi_Pools.ajs_Raw : &s->adi_Pools.ajs_Compressed;
}

uint64_t less(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }  // a count never wraps below 0

// The pools' free callback: each record's memory leaves the image memory with it.
void delete_image(void* context, void* element) {
  // Runs when a pool drops an element, whatever its reference count says. Both record types begin
  // with ACDI_ImageInfo, so the kind can be read before the record type is known. The hash table,
  // the codec manager and the allocator must still exist at this point.
  auto* s = static_cast<ACDI_Inst*>(context);
  auto* info = static_cast<ACDI_ImageInfo*>(element);
  // Any kind other than the two raw ones has the compressed layout, deferred records included.
  const bool raw = info->aii_Kind == kAcdiKindRaw || info->aii_Kind == kAcdiKindRawOther;
  uint32_t key;
  void* owned;
  uint64_t extra;
  if (raw) {
    auto* r = static_cast<ACDI_RawRecord*>(element);
    key = r->arr_HashKey;
    owned = r->arr_OwnedBuffer;
    extra = r->arr_ExtraBytes;
  } else {
    auto* c = static_cast<ACDI_CompressedRecord*>(element);
    key = c->acr_HashKey;
    owned = c->acr_OwnedBuffer;
    extra = c->acr_ExtraBytes;
  }
  s->adi_ImageMemory = less(s->adi_ImageMemory, info->aii_Memory);
  // The extra buffer's bytes are counted apart from aii_Memory, so they are taken off separately,
  // and only when the flag says they were counted.
  if (info->aii_Flags & kAcdiFlagExtra) s->adi_ImageMemory = less(s->adi_ImageMemory, extra);
  info->aii_Memory = 0;
  // Without this the key would go on leading to an id whose slot is free or has been reused.
  if (key != kAcdiNoImage) acdi_hash_table_delete_key(s, key);
  GMM_free(gmm(s), owned);
  if (raw) {
    auto* r = static_cast<ACDI_RawRecord*>(element);
    GMM_free(gmm(s), r->arr_Data);
    r->arr_Data = nullptr;
    if (s->adi_RawCount) --s->adi_RawCount;
    s->adi_RawChanged = 1;
  } else if (info->aii_Kind == kAcdiKindCompressed) {
    auto* c = static_cast<ACDI_CompressedRecord*>(element);
    // The codec job exists only once compression has begun. While a decompression is open the job
    // is left alone, because the store's records keep their data until that read ends.
    if (c->acr_HasData && !s->adi_OpenRead && s->adi_Achd) ACHD_delete_img(s->adi_Achd, c->acr_Asbd, &c->acr_Job);
    if (s->adi_CompressedCount) --s->adi_CompressedCount;
    s->adi_CompressedChanged = 1;
  } else {
    auto* c = static_cast<ACDI_CompressedRecord*>(element);
    bool released = true;
    // State 2 means idle, so only a source read still in progress is finished here. The state is
    // changed before the call, so the record already reads as idle during it.
    if (info->aii_State != 2 && c->acr_Source) {
      info->aii_State = 2;
      released = acdi_release_gop_image(s, c->acr_Source, c->acr_LoadBuffer, c->acr_BytesRead, true, nullptr, 0,
                                        nullptr);
    }
    if (released) GMM_free(gmm(s), c->acr_LoadBuffer);
    c->acr_LoadBuffer = nullptr;
    if (s->adi_DeferredCount) --s->adi_DeferredCount;
    s->adi_CompressedChanged = 1;
  }
  // Deferred records share the compressed layout, so their band lists are freed here too.
  if (!raw) acdi_banded_roc_lists_free(s, static_cast<ACDI_CompressedRecord*>(element));
}

// The count sits at a different place in each record type, so the kind chooses the type. A wrong
// aii_Kind would make this point into some other field.
uint32_t* ref_count(void* record) {
  auto* info = static_cast<ACDI_ImageInfo*>(record);
  const bool raw = info->aii_Kind == kAcdiKindRaw || info->aii_Kind == kAcdiKindRawOther;
  return raw ? &static_cast<ACDI_RawRecord*>(record)->arr_RefCount : &static_cast<ACDI_CompressedRecord*>(record)->acr_RefCount;
}

// Deletes without looking at the count; acdi_image_release_ref calls it when the count reaches 0.
// The pool then runs delete_image on each element, so the record pointer is dead afterwards.
void release(ACDI_Inst* s, void* record) {
  auto* info = static_cast<ACDI_ImageInfo*>(record);
  if (info->aii_Kind == kAcdiKindRaw || info->aii_Kind == kAcdiKindRawOther) {
    // The pool knows its elements without the raw bit: id 0x40000005 is element 5.
    ASGS_idx_element_delete(&s->adi_Pools.ajs_Raw, static_cast<ACDI_RawRecord*>(record)->arr_Id & kAcdiPoolIdMask);
    return;
  }
  // A compressed image goes with every continuation part.
  auto* c = static_cast<ACDI_CompressedRecord*>(record);
  // The link is read before the delete because the record is gone after it; the loop below does
  // the same with each part. The parts' own reference counts are not consulted.
  uint32_t next = c->acr_NextPart;
  ASGS_idx_element_delete(&s->adi_Pools.ajs_Compressed, c->acr_Id);
  while (next != kAcdiNoImage) {
    auto* part = static_cast<ACDI_CompressedRecord*>(ASGS_idx_element_get(&s->adi_Pools.ajs_Compressed, next));
    if (!part) break;
    const uint32_t after = part->acr_NextPart;
    ASGS_idx_element_delete(&s->adi_Pools.ajs_Compressed, next);
    next = after;
  }
}

}  // namespace

// Either both pools exist afterwards or neither does. The store is passed as the context that
// delete_image gets back.
bool acdi_job_store_init(ACDI_Inst* s) {
  ASGS_IdxInst* c = &s->adi_Pools.ajs_Compressed;
  ASGS_IdxInst* r = &s->adi_Pools.ajs_Raw;
  if (!ASGS_idx_inst_new_ex(s->adi_Alloc, nullptr, sizeof(ACDI_CompressedRecord), delete_image, s, 0, 2, c)) return false;
  if (!ASGS_idx_inst_new_ex(s->adi_Alloc, nullptr, sizeof(ACDI_RawRecord), delete_image, s, 0, 2, r)) {
    ASGS_idx_inst_delete(c);
    return false;
  }
  return true;
}

// Drops images that are still referenced as well, so ids and record pointers obtained earlier must
// not be used afterwards.
bool acdi_job_store_delete(ACDI_Inst* s, GER_Inst* err) {
  ASGS_idx_inst_delete(&s->adi_Pools.ajs_Compressed);
  ASGS_idx_inst_delete(&s->adi_Pools.ajs_Raw);
  std::memset(&s->adi_Pools, 0, sizeof s->adi_Pools);
  // The pools held the whole band; nothing of it is counted any more.
  s->adi_ImageMemory = 0;
  // The band totals describe records that no longer exist, so they start again from zero with the
  // empty pools.
  for (ACDI_BandRecord& b : s->adi_Bands) b = ACDI_BandRecord{};
  if (acdi_job_store_init(s)) return true;
  raise(err, kFileId, 400, kAseuOutOfMemory, "ACDI: Failed to recreate the image pools", "acdi_job_store_delete");
  return false;
}

// Each record counts once in the counter of its kind, a continuation part included, and
// delete_image takes it off again. Both raw kinds share adi_RawCount.
void* acdi_image_record_new(ACDI_Inst* s, uint32_t kind, ACDI_ImageId* id) {
  const bool raw = kind == kAcdiKindRaw || kind == kAcdiKindRawOther;
  ASGS_IdxInst* pool = raw ? &s->adi_Pools.ajs_Raw : &s->adi_Pools.ajs_Compressed;
  uint32_t element;
  void* rec = ASGS_idx_element_alloc(pool, &element);
  if (!rec) return nullptr;
  if (raw) {
    auto* r = static_cast<ACDI_RawRecord*>(rec);
    std::memset(r, 0, sizeof *r);
    // Element 7 of the raw pool gets id 0x40000007, while element 7 of the compressed pool is
    // simply 7, so the two pools never share an id.
    r->arr_Id = element | kAcdiRawPoolBit;
    r->arr_RefCount = kAcdiInitialRefs;
    r->arr_HashKey = kAcdiNoImage;
    *id = r->arr_Id;
    ++s->adi_RawCount;
  } else {
    auto* c = static_cast<ACDI_CompressedRecord*>(rec);
    std::memset(c, 0, sizeof *c);
    c->acr_Id = element;
    c->acr_RefCount = kAcdiInitialRefs;
    c->acr_HashKey = kAcdiNoImage;
    // The zero left by memset would not do here: 0 is an ordinary element id, and release would
    // follow it and delete an unrelated image.
    c->acr_NextPart = kAcdiNoImage;
    *id = element;
    if (kind == kAcdiKindCompressed) {
      ++s->adi_CompressedCount;
    } else {
      ++s->adi_DeferredCount;
    }
  }
  auto* info = static_cast<ACDI_ImageInfo*>(rec);
  info->aii_Kind = kind;
  info->aii_FormatCode = 3;
  // Every record starts as a first part; a continuation part carries 5, so its creator has to
  // change this.
  info->aii_PartKind = 1;
  return rec;
}

void* acdi_get_image_by_id(ACDI_Inst* s, ACDI_ImageId id, bool check_validity) {
  (void)check_validity;  // the pool always checks: a free slot answers null
  // Needed before the pool is chosen: the mask would turn kAcdiNoImage into raw element
  // 0x3FFFFFFF.
  if (id == kAcdiNoImage) return nullptr;
  return ASGS_idx_element_get(pool_of(s, id), id & kAcdiPoolIdMask);
}

// Kind 4 gives compressed images only, and kind 9 every record of the same pool that is not kind
// 4, whatever its deferred kind. Kind 5 gives the whole raw pool, kind 6 records included. Any
// other kind, 6 among them, answers null and leaves the iterator unset, so it must not be passed
// on.
void* acdi_image_iter_first(ACDI_Inst* s, uint32_t kind, ASGS_Iter* it) {
  uint32_t id;
  ASGS_IdxInst* pool = kind == kAcdiKindRaw ? &s->adi_Pools.ajs_Raw
                       : (kind == kAcdiKindCompressed || kind == 9) ? &s->adi_Pools.ajs_Compressed
                                                                     : nullptr;
  if (!pool) return nullptr;
  void* e = ASGS_idx_iter_first(pool, it, __FILE__, __LINE__, &id);
  while (e && kind != kAcdiKindRaw && static_cast<ACDI_ImageInfo*>(e)->aii_Kind != kind &&
         !(kind == 9 && static_cast<ACDI_ImageInfo*>(e)->aii_Kind != kAcdiKindCompressed)) {
    e = ASGS_idx_iter_next(it, &id);
  }
  return e;
}

// The iterator already fixes the pool and kind only filters, so pass the same kind as to
// acdi_image_iter_first.
void* acdi_image_iter_next(uint32_t kind, ASGS_Iter* it) {
  uint32_t id;
  void* e = ASGS_idx_iter_next(it, &id);
  while (e && kind != kAcdiKindRaw && static_cast<ACDI_ImageInfo*>(e)->aii_Kind != kind &&
         !(kind == 9 && static_cast<ACDI_ImageInfo*>(e)->aii_Kind != kAcdiKindCompressed)) {
    e = ASGS_idx_iter_next(it, &id);
  }
  return e;
}

// For an unknown id, out is left as it was. The pointer returned is the first part's own record,
// whose fields are not summed.
void* ACDI_get_image_info(ACDI_Inst* s, ACDI_ImageId id, ACDI_ImageInfo* out) {
  void* rec = acdi_get_image_by_id(s, id, true);
  if (!rec) return nullptr;
  *out = *static_cast<const ACDI_ImageInfo*>(rec);
  if (is_raw(id) || out->aii_Kind != kAcdiKindCompressed) return rec;
  for (uint32_t next = static_cast<ACDI_CompressedRecord*>(rec)->acr_NextPart; next != kAcdiNoImage;) {
    auto* part = static_cast<ACDI_CompressedRecord*>(ASGS_idx_element_get(&s->adi_Pools.ajs_Compressed, next));
    if (!part) break;
    // A colour part of 24 bits per pixel and 300 row bytes with an alpha part of 8 and 100 reports
    // 32 and 400. Fields not added here, such as aii_RawBytes and aii_Memory, stay those of the
    // first part.
    out->aii_BitsPerPixel = static_cast<uint16_t>(out->aii_BitsPerPixel + part->acr_Info.aii_BitsPerPixel);
    out->aii_RowBytes += part->acr_Info.aii_RowBytes;
    out->aii_Format.csi_NumNonalphaChans += part->acr_Info.aii_Format.csi_NumNonalphaChans;
    out->aii_Format.csi_HasAlpha |= part->acr_Info.aii_Format.csi_HasAlpha;
    next = part->acr_NextPart;
  }
  return rec;
}

// A new record starts at 2, so the first call answers 1 and the second answers 0 and deletes it.
// After a 0 the record must not be touched. A count already at 0 is not lowered, so it cannot
// wrap.
int32_t acdi_image_release_ref(ACDI_Inst* s, void* record) {
  uint32_t* n = ref_count(record);
  if (*n == 0) return 0;
  const auto left = static_cast<int32_t>(--*n);
  if (left == 0) release(s, record);
  return left;
}

// -1 means the id names no image, which keeps it apart from 0, where this call released the last
// reference.
int32_t ACDI_dec_ref(ACDI_Inst* s, ACDI_ImageId id) {
  void* rec = acdi_get_image_by_id(s, id, true);
  return rec ? acdi_image_release_ref(s, rec) : -1;
}

void acdi_image_add_ref(void* record) { ++*ref_count(record); }

// Writes the same window into every part of a compressed image, so that colour and alpha agree.
// Raw and deferred images have just the one record, and an unknown id does nothing.
void acdi_image_set_deco_window(ACDI_Inst* s, ACDI_ImageId id, uint32_t columns, uint32_t rows) {
  for (void* rec = acdi_get_image_by_id(s, id, true); rec;) {
    auto* info = static_cast<ACDI_ImageInfo*>(rec);
    info->aii_DecoColumns = columns;
    info->aii_DecoRows = rows;
    if (is_raw(id) || info->aii_Kind != kAcdiKindCompressed) break;
    const uint32_t next = static_cast<ACDI_CompressedRecord*>(rec)->acr_NextPart;
    rec = next == kAcdiNoImage ? nullptr : ASGS_idx_element_get(&s->adi_Pools.ajs_Compressed, next);
  }
}

// Answers the top four bits of the id, not a kAcdiKind value: raw id 0x40000007 gives 4,
// compressed id 7 gives 0 and kAcdiNoImage gives 15.
uint32_t acdi_id_kind(const ACDI_Inst*, ACDI_ImageId id) { return id >> 28; }

void acdi_release_hook_call(ACDI_Inst* s, uint8_t band) {
  if (s->adi_ReleaseHook) s->adi_ReleaseHook(s, band);
}

ACUT_Inst* ACUT_new(ACDI_Inst* owner, TIMM_Inst* alloc, GER_Inst* err, void* reader) {
  auto* a = static_cast<ACUT_Inst*>(GMM_alloc(TIMM_get_gmm(alloc), sizeof(ACUT_Inst), 0));
  if (!a) {
    GER_Diag d{GER_location(kAcutFileId, 60), "ACUT: Failed to allocate memory for ACUT instance", "ACUT_new",
               "ostra/arr/ac/acut/acut", nullptr};
    GER_raise(err, kAseuArrClass, kAseuOutOfMemory, &d);
    return nullptr;
  }
  *a = ACUT_Inst{alloc, owner, reader};
  return a;
}

void ACUT_delete(TIMM_Inst* alloc, ACUT_Inst* acut) { GMM_free(TIMM_get_gmm(alloc), acut); }

// Builds the store in stages, each skipped once ok is false. Any failure after the first
// allocation goes through ACDI_delete, and *out stays null until everything stands.
bool ACDI_new(TIMM_Inst* mem_inst, TIMM_Inst* working_alloc, TIMM_Inst* secondary_alloc, void* store_context,
              TIOS_Inst* os_inst, void* mt_framework, void* gcl_inst, ACDI_Inst** out, GER_Inst* err,
              ARR_ReceptorCapabilities* receptor_capabilities, ARR_ReceptorCapabilities* local_capabilities,
              uint16_t version, uint16_t tile_width, uint16_t tile_height, uint8_t width_power,
              uint8_t height_power, uint8_t banded, uint8_t option, const uint8_t* option_block, uint64_t option_word,
              void* accessor, void* extra) {
  (void)working_alloc;
  (void)mt_framework;
  (void)gcl_inst;
  (void)option;
  (void)option_block;
  (void)option_word;
  *out = nullptr;
  // Zeroed memory matters: ACDI_delete tells by null pointers which stores were created and
  // whether a read is open.
  auto* s = static_cast<ACDI_Inst*>(GMM_calloc(TIMM_get_gmm(mem_inst), sizeof(ACDI_Inst), 0));
  if (!s) {
    raise(err, kFileId, 180, kAseuOutOfMemory, "ACDI: Failed to allocate memory for ACDI instance", "ACDI_new");
    return false;
  }
  s->adi_Alloc = mem_inst;
  s->adi_Os = os_inst;
  // Set before the ASBD stores are created, since they receive this member's address as their
  // host. The accessor's answers below are also fetched before then.
  s->adi_HostTable = kHostTable;
  s->adi_RenderCaps = receptor_capabilities;
  s->adi_LocalCaps = local_capabilities;
  s->adi_Accessor = accessor;
  s->adi_StoreContext = store_context;
  s->adi_Extra = extra;
  if (accessor) {
    const auto* ops = *static_cast<const ACDI_AccessorFn* const*>(accessor);
    s->adi_HostValues[0] = ops[0](accessor);
    s->adi_HostValues[1] = ops[1](accessor);
  }
  const ARR_RocCapabilities* roc = receptor_capabilities ? &receptor_capabilities->apc_RocCaps : nullptr;
  s->adi_MaxLevel = roc ? roc->acc_MaxNumSpectralPartitions : 0;
  s->adi_TransformsEnabled = version != 0;
  s->adi_Banded = banded;
  s->adi_TileWidth = tile_width;
  s->adi_TileHeight = tile_height;
  s->adi_TileWidthPower = width_power;
  s->adi_TileHeightPower = height_power;
  bool ok = (s->adi_Primary = ASBD_create(mem_inst, os_inst, &s->adi_HostTable, err)) != nullptr;
  // The secondary store is optional; without its allocator adi_Secondary stays null.
  if (ok && secondary_alloc) ok = (s->adi_Secondary = ASBD_create(secondary_alloc, os_inst, &s->adi_HostTable, err)) != nullptr;
  if (ok) {
    const bool lmar = receptor_capabilities && ARR_fillmap_format_is_lmar(receptor_capabilities->apc_FillmapFormatType);
    if (lmar) {
      s->adi_Primary->asi_DataEmitHook = reinterpret_cast<void*>(&no_emit);
      if (s->adi_Secondary) s->adi_Secondary->asi_DataEmitHook = reinterpret_cast<void*>(&no_emit);
    }
    s->adi_Primary->asi_DataEmitHook = reinterpret_cast<void*>(&ACHD_chunk_buf_add_external);
    // The last argument is true when the receptor allows large jobs or the fillmaps are banded.
    s->adi_Achd = ACHD_create(mem_inst, os_inst, 1, 1, kParameterFile, 0, 0, err, roc, version,
                              (roc && roc->acc_LargeJobs) || banded);
    ok = s->adi_Achd != nullptr;
  }
  if (ok && !acdi_job_store_init(s)) {
    raise(err, kFileId, 230, kAseuOutOfMemory, "ACDI: Failed to allocate memory for the image pools", "ACDI_new");
    ok = false;
  }
  ok = ok && acdi_hash_table_init(mem_inst, &s->adi_Hash, err);
  ok = ok && (s->adi_Acut = ACUT_new(s, mem_inst, err, nullptr)) != nullptr;
  if (!ok) {
    ACDI_delete(s);
    return false;
  }
  *out = s;
  return true;
}

bool ACDI_delete(ACDI_Inst* s) {
  if (!s) return true;
  ACUT_delete(s->adi_Alloc, s->adi_Acut);
  s->adi_Acut = nullptr;
  // An open read is closed before the pools go, because delete_image leaves codec jobs alone while
  // adi_OpenRead is set. If closing fails, the function stops here with the pools and the store
  // still allocated.
  if (s->adi_OpenRead) {
    if (!ACHD_dcmp_image_end(s->adi_Achd, static_cast<ACHD_DcmpHandle*>(s->adi_OpenRead))) return false;
    s->adi_OpenRead = nullptr;
    s->adi_OpenReadFlag = 0;
  }
  // The pools go first: delete_image still uses the hash table, the codec manager and the ASBD
  // stores that hold the data, all of which are torn down below.
  ASGS_idx_inst_delete(&s->adi_Pools.ajs_Compressed);
  ASGS_idx_inst_delete(&s->adi_Pools.ajs_Raw);
  acdi_hash_table_free(s->adi_Alloc, &s->adi_Hash);
  ACHD_destroy(s->adi_Achd);
  bool ok = true;
  // A store that fails to delete does not stop the teardown; the failure only shows in the result,
  // and the instance is freed all the same.
  if (s->adi_Primary && !ASBD_delete(s->adi_Primary)) ok = false;
  if (s->adi_Secondary && !ASBD_delete(s->adi_Secondary)) ok = false;
  GMM_free(gmm(s), s->adi_OwnedBuffer);
  // Comes last, because gmm(s) reads the allocator out of the instance.
  GMM_free(gmm(s), s);
  return ok;
}
