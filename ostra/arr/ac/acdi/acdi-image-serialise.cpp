// The image store's part of the software fillmap stream: raw images as plain bytes,
// compressed images with the codec's tables and header, each image's job description
// and its data partitions (for a band of a banded store, only what the band marked).
#define ASUS_FILE_ID 10954
#include "ostra/arr/ac/achd/achd.h"
#include "ostra/arr/ac/acdi/acdi.h"
#include "ostra/arr/ap/apcr/apcr-caps.h"
#include "ostra/arr/ar/arsd/arsd-priv.h"
#include "ostra/pell/pell-core/gmm/gmm.h"
#include "ostra/ti/timm/timm.h"

namespace {

constexpr uint32_t kFileId = 10954;
constexpr const char* kSourceFile = "ostra/arr/ac/acdi/acdi-image-serialise";
constexpr uint16_t kLongId = 0xFFFF;
constexpr uint16_t kFlagPart = 0x100;           // the entry names its part
constexpr uint16_t kNewHeaderVersion = 100;     // from it, mode bit 6 is header byte 3 itself
constexpr const char* kVirtualJobMessage = "GIO_write - could not write create asbd virtual job.";

// Bundles the stream with the error instance so that the writers below can be chained with &&,
// which stops at the first failed write.
struct Out {
  GIO_Stream* s;
  GER_Inst* e;
};

// The one- and two-byte writers keep just the low bits of the value, so callers must pass what
// fits or mean to cut it.
bool u8(const Out& o, uint32_t v) { return ASUS_serialise_uint8(o.s, static_cast<uint8_t>(v), o.e); }
bool u16(const Out& o, uint32_t v) { return ASUS_serialise_uint16(o.s, static_cast<uint16_t>(v), o.e); }
bool u32(const Out& o, uint32_t v) { return ASUS_serialise_uint32(o.s, v, o.e); }

void raise3(GER_Inst* e, uint32_t line, const char* message, const char* function) {
  arsd_raise(e, kFileId, line, kAseuIoFailure, message, function, kSourceFile);
}

// A failed write of bytes: the writer's message, or the refused-output pair.
void write_failed(GIO_Stream* s, GER_Inst* e, uint32_t line, const char* function) {
  arsd_write_failure(s, e, kFileId, line, kAseuIoFailure, "GIO_write - could not write 1 byte value", function,
                     kSourceFile);
}

// The difference from the previous id in two bytes, or 0xFFFF and the id.
bool image_id(const Out& o, uint32_t id, uint32_t* previous) {
  // The subtraction is unsigned, so an id below the previous one wraps to a large difference and
  // normally takes the long form. After 10, id 13 is written as 3; id 70000 then differs by 69987
  // and is written as 0xFFFF and 70000. A difference of exactly 0xFFFF also goes long, which keeps
  // the marker unambiguous.
  const uint32_t d = id - *previous;
  *previous = id;
  if (d < kLongId) return u16(o, d);
  return u16(o, kLongId) && u32(o, id);
}

// An unbanded store selects all records and ignores `band`; a banded one needs the mark of this
// very band.
bool selected(const ACDI_Inst* s, const ACDI_ImageInfo& info, uint8_t band) {
  return !s->adi_Banded || (info.aii_BandMarks & (1u << band));
}

// Visits the pool's records of the kind with their ids; f returns false to stop.
template <typename F>
bool each(ACDI_Inst* s, ASGS_IdxInst* pool, uint32_t kind, F&& f) {
  ASGS_Iter it;
  uint32_t id;
  bool ok = true;
  for (void* e = ASGS_idx_iter_first(pool, &it, __FILE__, __LINE__, &id); e && ok; e = ASGS_idx_iter_next(&it, &id)) {
    const auto* info = static_cast<const ACDI_ImageInfo*>(e);
    if (kind == kAcdiKindRaw || info->aii_Kind == kind) ok = f(e, id);
  }
  // Reached after an early stop too, so the iterator is closed on both ways out of the loop.
  ASGS_iter_end(&it);
  (void)s;
  return ok;
}

// Records the section will write, counted before its count goes out.
uint32_t count_raw(ACDI_Inst* s, uint8_t band) {
  uint32_t n = 0;
  each(s, &s->adi_Pools.ajs_Raw, kAcdiKindRaw, [&](void* e, uint32_t) {
    n += selected(s, static_cast<ACDI_RawRecord*>(e)->arr_Info, band) ? 1 : 0;
    return true;
  });
  return n;
}

uint32_t count_compressed(ACDI_Inst* s, uint8_t band) {
  uint32_t n = 0;
  each(s, &s->adi_Pools.ajs_Compressed, kAcdiKindCompressed, [&](void* e, uint32_t) {
    n += selected(s, static_cast<ACDI_CompressedRecord*>(e)->acr_Info, band) ? 1 : 0;
    return true;
  });
  return n;
}

// Without render capabilities the version is 0, which selects the oldest form of the
// version-dependent fields.
uint16_t version_r(const ACDI_Inst* s) { return s->adi_RenderCaps ? s->adi_RenderCaps->apc_SerFillmapVersion : 0; }

// Bits 0 and 1 hold the compression mode; bits 5, 6 and 7 are flags. Bit 6 changes sense with the
// version: mode 1 with a non-zero colour transform and no other flag gives 0x41 from version 100
// on, but 0x01 before it.
uint8_t mode_byte(const ACDI_Inst* s, const ACDI_CompressedRecord* r) {
  const ACHD_ImgJob& j = r->acr_Job;
  uint8_t m = static_cast<uint8_t>(j.aij_CmpMode & 3);
  if (j.aij_DescFlag != 0) m |= 0x80;
  const bool byte3 = j.aij_ColourTransform != 0;
  if (version_r(s) >= kNewHeaderVersion ? byte3 : !byte3) m |= 0x40;
  if (r->acr_Info.aii_Reserved) m |= 0x20;
  return m;
}

// Which fields follow the mode byte depends on the mode, the reserved field and the version, so a
// reader has to apply the same conditions in the same order. ACHD_CMP_MODE_ALL writes both the
// lossy group and the region limit.
bool job_description(const Out& o, const ACDI_Inst* s, const ACDI_CompressedRecord* r) {
  const ACHD_ImgJob& j = r->acr_Job;
  const ACDI_ImageInfo& info = r->acr_Info;
  if (!u16(o, info.aii_TilesAcross) || !u16(o, info.aii_TilesDown) || !u8(o, j.aij_Alpha) ||
      !u8(o, j.aij_ColourChannels) || !u8(o, info.aii_ComponentBits) || !u8(o, mode_byte(s, r))) {
    return false;
  }
  const bool levelled = j.aij_CmpMode == ACHD_CMP_MODE_ALL || j.aij_CmpMode == ACHD_CMP_MODE_LOSSY;
  if (levelled) {
    // The low four bits carry aij_Quality and bit 7 the method, so 3 with method 1 becomes 0x83.
    if (!u8(o, (j.aij_Quality & 0x0F) | (j.aij_BmpCmpMethod & 1) << 7)) return false;
    for (uint32_t id : j.aij_QTableIds) {
      if (!u32(o, id)) return false;
    }
    if (j.aij_BmpCmpMethod == 1 && !ASUS_serialise_float(o.s, j.aij_SpectralScale, o.e)) return false;
  }
  if (j.aij_CmpMode != ACHD_CMP_MODE_LOSSY && !u16(o, j.aij_MaxRegions)) return false;
  // The mode byte's 0x20 bit announces this field when aii_Reserved is set; above version 0 it is
  // written regardless of that bit.
  if ((info.aii_Reserved || version_r(s) > 0) && !u8(o, j.aij_Sampling)) return false;
  return true;
}

// Takes aij_Quality as the number of partitions to write. An unbanded record is written from its
// job; a banded one from the list its band marked, and that list is used up by the call.
bool partitions(const Out& o, ACDI_CompressedRecord* r, bool banded, uint8_t band) {
  ACHD_ImgJob& j = r->acr_Job;
  if (!banded) {
    for (uint8_t p = 0; p < j.aij_Quality; ++p) {
      if (!ASBD_serialise_software_data_partition(r->acr_Asbd, &j.aij_Partition, p, o.s, o.e)) {
        arsd_lower_failure(o.s, o.e, kFileId, __LINE__, "acdi_software_roc_serialise");
        return false;
      }
    }
    return true;
  }
  auto* list = static_cast<ASBD_VirtualJob*>(r->acr_MarkedLists[band]);
  // The band's mark alone is not enough: without a list there is nothing to write from, as happens
  // when the same band is written a second time without being marked again.
  if (!list) {
    raise3(o.e, 983, kVirtualJobMessage, "acdi_software_roc_serialise");
    return false;
  }
  bool ok = true;
  // Tiles are passed as an inclusive range, so 6 tiles give 0 to 5. The test keeps a count of 0
  // from wrapping round to the largest number.
  const uint32_t last_tile = j.aij_TileCount ? j.aij_TileCount - 1 : 0;
  for (uint8_t p = 0; p < j.aij_Quality && ok; ++p) {
    uint32_t last_size = 0;
    // The index is checked first because the list's arrays are read with p in the same expression.
    ok = p < kAsbdMaxChannels && u32(o, list->avj_Partition[p]) && u32(o, list->avj_FirstVirtual[p]) &&
         ASBD_serialise_job(r->acr_Asbd, list, o.s, p, 0, last_tile, false, &last_size);
  }
  // Released after a failed write as well; clearing the pointer keeps a later layout or band pass
  // from using the freed list.
  ASBD_virtual_list_free(r->acr_Asbd, list);
  r->acr_MarkedLists[band] = nullptr;
  if (!ok) {
    arsd_write_failure(o.s, o.e, kFileId, 983, kAseuIoFailure, kVirtualJobMessage, "acdi_software_roc_serialise",
                       kSourceFile);
  }
  return ok;
}

// Writes one image in a fixed order: optional id, flags, part fields, extra bytes, job
// description, partitions. The flags word must come first of the optional parts because it
// announces which of them follow.
bool compressed_entry(const Out& o, ACDI_Inst* s, ACDI_CompressedRecord* r, uint32_t id, uint32_t* previous,
                      uint8_t band) {
  if (s->adi_CompressedChanged && !image_id(o, id, previous)) return false;
  ACHD_ImgJob& j = r->acr_Job;
  // Sets the bit in the stored record, not in a copy, so it stays set after this call.
  if (j.aij_Channels != 0) r->acr_Info.aii_Flags |= kFlagPart;
  const uint16_t flags = r->acr_Info.aii_Flags;
  if (!u16(o, flags)) return false;
  if ((flags & kFlagPart) &&
      (!u32(o, r->acr_NextPart) || !u8(o, j.aij_SamplesBefore) || !u8(o, j.aij_Channels))) {
    return false;
  }
  if (flags & kAcdiFlagExtra) {
    if (!u16(o, static_cast<uint32_t>(r->acr_ExtraBytes))) return false;
    if (!arsd_write_bytes(o.s, r->acr_OwnedBuffer, r->acr_ExtraBytes)) {
      write_failed(o.s, o.e, 744, "acdi_software_roc_serialise");
      return false;
    }
  }
  return job_description(o, s, r) && partitions(o, r, s->adi_Banded, band);
}

}  // namespace

bool acdi_software_raw_serialise(ACDI_Inst* s, GIO_Stream* stream, uint8_t band, GER_Inst* err) {
  const Out o{stream, err};
  // Starting from the pool bit keeps the first difference small: raw id 3 is written as 3 and not
  // as a number with the pool bit in it.
  uint32_t previous = kAcdiRawPoolBit;
  return each(s, &s->adi_Pools.ajs_Raw, kAcdiKindRaw, [&](void* e, uint32_t id) {
    auto* r = static_cast<ACDI_RawRecord*>(e);
    // Skipped records leave `previous` alone, so differences run between the ids actually written.
    if (!selected(s, r->arr_Info, band)) return true;
    if (s->adi_RawChanged && !image_id(o, id | kAcdiRawPoolBit, &previous)) return false;
    const uint16_t flags = r->arr_Info.aii_Flags;
    if (!u32(o, static_cast<uint32_t>(r->arr_DataSize)) || !u16(o, flags)) return false;
    if (flags & kAcdiFlagExtra) {
      if (!u16(o, static_cast<uint32_t>(r->arr_ExtraBytes))) return false;
      if (!arsd_write_bytes(stream, r->arr_OwnedBuffer, r->arr_ExtraBytes)) {
        write_failed(stream, err, 243, "acdi_software_raw_serialise");
        return false;
      }
    }
    // The size field carries the low 32 bits: write exactly what it announces.
    if (!arsd_write_bytes(stream, r->arr_Data, static_cast<uint32_t>(r->arr_DataSize))) {
      write_failed(stream, err, 341, "acdi_software_raw_serialise");
      return false;
    }
    return true;
  });
}

// Writes the codec's tables and header once, ahead of the images. The caller must have compared c
// with the pool: with fewer selected records than c, fewer entries would follow than the count
// already in the stream.
bool acdi_software_roc_serialise(ACDI_Inst* s, GIO_Stream* stream, uint8_t band, GER_Inst* err) {
  if (!ACHD_q_tables_serialise(s->adi_Achd, stream, err) || !ACHD_codec_header_serialise(s->adi_Achd, stream, err)) {
    arsd_lower_failure(stream, err, kFileId, __LINE__, "acdi_software_roc_serialise");
    return false;
  }
  const uint32_t c = s->adi_Banded ? s->adi_Bands[band].abr_CompressedMarks : s->adi_CompressedCount;
  GMM_Inst* gmm = TIMM_get_gmm(s->adi_Alloc);
  auto** table = c ? static_cast<ACDI_CompressedRecord**>(GMM_alloc(gmm, uint64_t{c} * sizeof(void*), 0)) : nullptr;
  uint32_t* ids = c ? static_cast<uint32_t*>(GMM_alloc(gmm, uint64_t{c} * sizeof(uint32_t), 0)) : nullptr;
  if (c && (!table || !ids)) {
    GMM_free(gmm, table);
    GMM_free(gmm, ids);
    raise3(err, 466, "acdi_software_roc_serialise - could not allocate table of image pointers",
           "acdi_software_roc_serialise");
    return false;
  }
  uint32_t n = 0;
  // The count was checked before it was written; the table never takes more than it holds.
  each(s, &s->adi_Pools.ajs_Compressed, kAcdiKindCompressed, [&](void* e, uint32_t id) {
    auto* r = static_cast<ACDI_CompressedRecord*>(e);
    if (selected(s, r->acr_Info, band) && n < c) {
      table[n] = r;
      ids[n++] = id;
    }
    return n < c;
  });
  const Out o{stream, err};
  uint32_t previous = 0;
  bool ok = true;
  for (uint32_t i = 0; i < n && ok; ++i) ok = compressed_entry(o, s, table[i], ids[i], &previous, band);
  GMM_free(gmm, table);
  GMM_free(gmm, ids);
  return ok;
}

// Writes the raw section, a 16-bit 0, then the compressed section; both sections open with a
// changed byte and a 32-bit count. A null store gives the same frame with nothing in it, 1 + 4 + 2
// + 1 + 4 = 12 zero bytes.
bool ACDI_software_serialise(ACDI_Inst* s, GIO_Stream* stream, uint8_t band, GER_Inst* err) {
  const Out o{stream, err};
  if (!s) return u8(o, 0) && u32(o, 0) && u16(o, 0) && u8(o, 0) && u32(o, 0);
  // The band indexes adi_Bands and the marked lists, so it is checked before either is used.
  // Unbanded stores accept any value.
  if (s->adi_Banded && band >= kAcdiBands) {
    raise3(err, __LINE__, "ACDI_software_serialise - no band record for the band", "ACDI_software_serialise");
    return false;
  }
  const uint32_t r_count = s->adi_Banded ? s->adi_Bands[band].abr_RawMarks : s->adi_RawCount;
  // Checked before the count is written, so a mismatch raises an error instead of announcing a
  // number of images that does not follow.
  if (count_raw(s, band) != r_count) {
    raise3(err, __LINE__, "ACDI_software_serialise - raw image count differs from the pool", "ACDI_software_serialise");
    return false;
  }
  if (!u8(o, s->adi_RawChanged ? 1 : 0) || !u32(o, r_count)) return false;
  if (static_cast<int32_t>(r_count) > 0 && !acdi_software_raw_serialise(s, stream, band, err)) return false;
  const uint32_t c_count = s->adi_Banded ? s->adi_Bands[band].abr_CompressedMarks : s->adi_CompressedCount;
  // By now the raw section is already in the stream, so a failure here leaves partial output
  // behind.
  if (count_compressed(s, band) != c_count) {
    raise3(err, __LINE__, "ACDI_software_serialise - compressed image count differs from the pool",
           "ACDI_software_serialise");
    return false;
  }
  if (!u16(o, 0) || !u8(o, s->adi_CompressedChanged ? 1 : 0) || !u32(o, c_count)) return false;
  // With no compressed images the stream ends at the count; the codec's tables and header are not
  // written either.
  return c_count == 0 || acdi_software_roc_serialise(s, stream, band, err);
}

uint32_t ACDI_hardware_banded_serialise(TIMM_Inst*, ACDI_Inst*, void*, GER_Inst* err) {
  arsd_raise(err, kFileId, __LINE__, kAseuOutOfMemory, "ACDI: Memory Allocation Failure .",
             "ACDI_hardware_banded_serialise", kSourceFile);
  return 0;
}
