// The codec blocks of the fillmap byte stream: the quantisation-table block, the codec
// header, the image-job header and the JPEG-LS header, with their readers.
#include <cstring>

#define ASUS_FILE_ID 10814
#include "ostra/arr/ac/acee/acee.h"
#include "ostra/arr/ac/achd/achd-job.h"
#include "ostra/arr/ac/achd/achd.h"
#include "ostra/arr/ac/acej/acej-cmp.h"
#include "ostra/arr/as/asus/asus.h"
#include "ostra/pell/pell-core/gmm/gmm.h"
#include "ostra/ti/timm/timm.h"

static_assert(ASUS_FILE_ID == kAsusCodecsFileId);

namespace {

constexpr const char* kSourceFile = "ostra\\arr\\ac\\achd\\achd-cmp-img-builder-driver";
constexpr uint16_t kZigzagVersion = 200;  // from this version tables go out in zigzag order
constexpr uint8_t kCodingMethodBit = 0x80;
constexpr uint8_t kCodingYccBit = 0x40;
constexpr uint8_t kCodingChannelsMask = 0x0F;

void raise(GER_Inst* err, uint32_t line, uint32_t code, const char* message, const char* function) {
  GER_Diag diag{GER_location(kAchdCmpImgBuilderDriverFileId, line), message, function, kSourceFile, nullptr};
  GER_raise(err, kAseuArrClass, code, &diag);
}

bool zigzag_form(const ACHD_Inst* achd) { return achd->ahi_Settings.achs_SerFillmapVersion >= kZigzagVersion; }

bool read_exact(GIO_Stream* stream, void* data, uint64_t size) { return GIO_read(stream, data, size, 1) == 1; }

bool read_u16(GIO_Stream* stream, uint16_t* v, GER_Inst* err, const char* function) {
  uint8_t b[2];
  if (!read_exact(stream, b, sizeof b)) {
    raise(err, __LINE__, 3, "GIO_write - could not read 16 bit value", function);
    return false;
  }
  *v = static_cast<uint16_t>(b[0] | b[1] << 8);
  return true;
}

}  // namespace

bool ACHD_q_tables_serialise(ACHD_Inst* achd, GIO_Stream* stream, GER_Inst* err) {
  const uint32_t count = achd->ahi_HashIds ? achd->ahi_QTableCount : 0;
  if (!ASUS_serialise_uint16(stream, static_cast<uint16_t>(count), err)) return false;
  const bool zigzag = zigzag_form(achd);
  for (uint32_t id = 0; id < count; ++id) {
    const auto* e = static_cast<const ACHD_QTableElement*>(ASGS_idx_element_get(&achd->ahi_QTablePool, id));
    const uint16_t* t = e ? e->aqe_Table : nullptr;
    if (!t) return false;
    if (!zigzag) {
      if (GIO_write(stream, t, kAchdQTableBytes, 1) != 1) {
        raise(err, __LINE__, 3, "GIO_write - could not write byte stream", "ACHD_q_tables_serialise");
        return false;
      }
      continue;
    }
    for (uint32_t k = 0; k < kAchdQTableEntries; ++k) {
      if (!ASUS_serialise_uint16(stream, t[kAcejZigzag[k]], err)) return false;
    }
  }
  return true;
}

bool ACHD_q_tables_deserialise(ACHD_Inst* achd, GIO_Stream* stream, GER_Inst* err) {
  static constexpr const char* kFunction = "ACHD_q_tables_deserialise";
  if (!achd->ahi_HashIds) return false;
  uint16_t count = 0;
  if (!read_u16(stream, &count, err, kFunction)) return false;
  GMM_Inst* gmm = TIMM_get_gmm(achd->ahi_Alloc);
  const bool zigzag = zigzag_form(achd);
  for (uint32_t id = 0; id < count; ++id) {
    auto* e = static_cast<ACHD_QTableElement*>(ASGS_idx_element_alloc_having_id(&achd->ahi_QTablePool, id));
    if (!e) {
      raise(err, __LINE__, 1, "Alloc mem failed in ASGS_idx_element_alloc_having_id", kFunction);
      return false;
    }
    auto* copy = static_cast<uint16_t*>(GMM_alloc(gmm, kAchdQTableBytes, 0));
    if (!copy) {
      // The element holds no copy yet: its free callback must not run.
      ASGS_idx_element_delete_no_callback(&achd->ahi_QTablePool, id);
      raise(err, __LINE__, 1, "ACHD: Failed to allocate memory for q-table on deserialisation", kFunction);
      return false;
    }
    *e = ACHD_QTableElement{copy, 0};
    bool ok = true;
    if (!zigzag) {
      ok = read_exact(stream, copy, kAchdQTableBytes);
      if (!ok) raise(err, __LINE__, 3, "GIO_read - could not read table", kFunction);
    } else {
      for (uint32_t k = 0; ok && k < kAchdQTableEntries; ++k) ok = read_u16(stream, &copy[kAcejZigzag[k]], err, kFunction);
    }
    // A table read in part, or one the hash cannot take, is dropped: the store keeps
    // only whole tables that a later equal table finds again.
    if (ok && !achd_hash_table_insert(achd, achd_qtable_key(copy), id)) {
      raise(err, __LINE__, 1, "ACHD: Failed to re-allocate memory for bitmap hashtable", kFunction);
      ok = false;
    }
    if (!ok) {
      ASGS_idx_element_delete(&achd->ahi_QTablePool, id);
      return false;
    }
    achd->ahi_QTableCount = id + 1;
  }
  return true;
}

bool ACHD_codec_header_serialise(ACHD_Inst* achd, GIO_Stream* stream, GER_Inst* err) {
  const uint8_t edge = achd->ahi_EdgeOrPaletteUsed ? 1 : 0;
  if (!ASUS_serialise_uint8(stream, edge, err)) return false;
  if (edge) {
    const uint32_t regions = achd->ahi_EdgeCmp ? achd->ahi_EdgeCmp->aeci_MaxRegions : 0;
    if (!ASUS_serialise_uint16(stream, static_cast<uint16_t>(regions), err)) return false;
  }
  const uint8_t lossy = achd->ahi_LossyUsed ? 1 : 0;
  if (!ASUS_serialise_uint8(stream, lossy, err)) return false;
  if (lossy) {
    const ACEJ_CmpInst* j = achd->ahi_LossyCmp;
    const uint8_t blocks = j ? j->aci_MaxBlocks : 0;
    const uint8_t fine16 = j && j->aci_Fine16 && !achd->ahi_Settings.achs_Lossy.ajs_SecondLossy ? 1 : 0;
    if (!ASUS_serialise_uint8(stream, blocks, err) || !ASUS_serialise_uint8(stream, fine16, err)) return false;
  }
  return true;
}

bool ACHD_image_job_serialise(ACHD_Inst* achd, const ACHD_ImgJob* job, GIO_Stream* stream, GER_Inst* err) {
  const uint8_t head[] = {job->aij_ColourChannels, job->aij_Alpha,       job->aij_BitsPerSample,
                          job->aij_DescFlag,       job->aij_ColourTransform, static_cast<uint8_t>(job->aij_CmpMode)};
  for (uint8_t b : head) {
    if (!ASUS_serialise_uint8(stream, b, err)) return false;
  }
  const uint32_t mode = job->aij_CmpMode;
  if (mode == ACHD_CMP_MODE_ALL || mode == ACHD_CMP_MODE_LOSSY) {
    uint8_t coding = static_cast<uint8_t>(job->aij_Partition.asj_LiveChannels & kCodingChannelsMask);
    if (job->aij_BmpCmpMethod & 1) coding |= kCodingMethodBit;
    if (achd->ahi_Settings.achs_Lossy.ajs_UseYcc) coding |= kCodingYccBit;
    if (!ASUS_serialise_uint8(stream, coding, err) ||
        !ASUS_serialise_uint8(stream, static_cast<uint8_t>(job->aij_Sampling), err)) {
      return false;
    }
    for (uint32_t id : job->aij_QTableIds) {
      if (!ASUS_serialise_uint32(stream, id, err)) return false;
    }
  }
  if (mode != ACHD_CMP_MODE_LOSSY && !ASUS_serialise_uint32(stream, job->aij_MaxRegions, err)) return false;
  return true;
}

bool ACHD_jpegls_header_serialise(const ACHD_ImgJob* job, GIO_Stream* stream, GER_Inst* err) {
  const uint8_t n = job->aij_JpegLs ? job->aij_JpegLsLength : 0;
  if (!ASUS_serialise_uint8(stream, n, err)) return false;
  for (uint32_t i = 0; i < n; ++i) {
    if (!ASUS_serialise_uint8(stream, job->aij_JpegLs[i], err)) return false;
  }
  return true;
}

bool ACHD_jpegls_header_deserialise(ACHD_Inst* achd, ACHD_ImgJob* job, GIO_Stream* stream, GER_Inst* err) {
  static constexpr const char* kFunction = "ACHD_jpegls_header_deserialise";
  uint8_t n = 0;
  if (!read_exact(stream, &n, 1)) {
    raise(err, __LINE__, 3, "GIO_write - could not read 8 bit value", kFunction);
    return false;
  }
  if (n == 0) return true;
  GMM_Inst* gmm = TIMM_get_gmm(achd->ahi_Alloc);
  auto* bytes = static_cast<uint8_t*>(GMM_alloc(gmm, n, 0));
  if (!bytes) {
    raise(err, __LINE__, 1, "TIMM_alloc - could not allocate memory for JPEG-LS header", kFunction);
    return false;
  }
  if (!read_exact(stream, bytes, n)) {
    raise(err, __LINE__, 3, "GIO_write - could not read 8 bit value", kFunction);
    GMM_free(gmm, bytes);
    return false;
  }
  // A header the job already held came from the same allocator (deleting the job frees it there).
  if (job->aij_JpegLs) GMM_free(gmm, job->aij_JpegLs);
  job->aij_JpegLs = bytes;
  job->aij_JpegLsLength = n;
  return true;
}
