// The hardware layout of a band's images: raw images, quantisation tables, then a
// header area with one ROC header per compressed image, then every image's data.
#include "ostra/arr/ac/acdi/acdi-image-fillmap-roc.h"

#include <cstring>

#include "ostra/arr/ac/achd/achd-chunk-buf.h"
#include "ostra/arr/ac/achd/achd-job.h"
#include "ostra/arr/ac/achd/achd.h"
#include "ostra/arr/ac/acdi/acdi.h"
#include "ostra/arr/ac/acej/acej-cmp.h"
#include "ostra/arr/as/aseu/aseu-arr.h"
#include "ostra/arr/as/asgs/asgs.h"
#include "ostra/pell/pell-core/ger/ger.h"

namespace {

constexpr uint32_t kFileId = 10975;
constexpr const char* kFunction = "ACDI_hardware_serialise";
constexpr const char* kHeaderFunction = "acdi_serialise_roc_image_header";
constexpr uint32_t kTileSizeCode64 = 1;
// Tile counts must stay below these limits because the geometry word gives the count across ten
// bits (2 to 11) and the count down twelve (14 to 25); a larger count would spill out of its
// field.
constexpr uint32_t kAcrossLimit = 1u << 10;
constexpr uint32_t kDownLimit = 1u << 12;

void raise(GER_Inst* err, uint32_t line, uint32_t number, const char* message,
           const char* function = kFunction) {
  GER_Diag d{GER_location(kFileId, line), message, function, __FILE__, nullptr};
  GER_raise(err, kAseuArrClass, number, &d);
}

// Stores the value low byte first, one byte at a time, so the result depends neither on the host's
// byte order nor on the alignment of p.
void put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

// Decides which compressed records belong to the layout: all of an unbanded store, otherwise those
// with a mark in the low four bits. The count, size and layout passes share this test, and the
// caller's `addresses` entries match the images only while they agree.
bool serialisable(const ACDI_Inst* s, const ACDI_CompressedRecord* r) {
  return !s->adi_Banded || (r->acr_Info.aii_BandMarks & 0x0F) != 0;
}

uint32_t tiles_of(const ACDI_CompressedRecord* r) {
  return uint32_t{r->acr_Info.aii_TilesAcross} * r->acr_Info.aii_TilesDown;
}

uint32_t header_bytes_of(const ACDI_CompressedRecord* r) {
  return acdi_roc_header_bytes(r->acr_Job.aij_Channels, tiles_of(r), r->acr_Info.aii_TilesDown);
}

// Width 32 and an unknown width both give 0. write_header_front accepts the code for 64 alone, so
// either is refused there.
uint32_t tile_size_code(uint32_t width) {
  switch (width) {
    case 32: return 0;
    case 64: return 1;
    case 128: return 2;
    case 256: return 3;
    default: return 0;
  }
}

// Rounds the extra bytes up to a multiple of 4, for example 5 to 8, and counts nothing while the
// flag is clear, whatever the size says.
uint64_t extra_term(uint64_t flags, uint64_t extra) {
  return (flags & kAcdiFlagExtra) ? ((extra + 3) & ~uint64_t{3}) : 0;
}

// The marked list of a banded record: the first marked band of 0..3 that has one.
const ASBD_VirtualJob* marked_list(const ACDI_CompressedRecord* r) {
  // The mark and the list must both be present. lay_out_record releases the lists when it is done,
  // so the result is good for one layout of the record.
  for (uint32_t b = 0; b < kAcdiBands; ++b) {
    if ((r->acr_Info.aii_BandMarks & (1u << b)) && r->acr_MarkedLists[b]) {
      return static_cast<const ASBD_VirtualJob*>(r->acr_MarkedLists[b]);
    }
  }
  return nullptr;
}

// The list covers every tile of the image from tile 0; tiles of other bands have size 0.
uint32_t list_tile_size(const ASBD_VirtualJob* list, uint8_t channel, uint32_t tile) {
  if (!list || channel >= kAsbdMaxChannels || !list->avj_Sizes[channel] || tile >= list->avj_TileCount) return 0;
  return list->avj_Sizes[channel][tile];
}

// Reserves one 64-byte slot per table id in a single block, so a table's place follows from its
// id, and stores that place in the element for qtable_offset. It therefore has to run before the
// headers are written. With the block at 4096, table 2 lands at 4096 + 2 * 64 = 4224. Having no
// codec or no tables counts as success.
bool write_qtables(ACHD_ChunkBuffer* buf, ACHD_Inst* achd, GER_Inst* err) {
  if (!achd || !achd->ahi_HashIds || achd->ahi_QTableCount == 0) return true;
  const uint32_t count = achd->ahi_QTableCount;
  uint64_t offset = 0;
  uint8_t* p = nullptr;
  if (!ACHD_chunk_buf_alloc_aligned_exact(buf, uint64_t{count} * kAcdiRocQTableBytes, 4, &offset, &p)) {
    raise(err, __LINE__, kAseuOutOfMemory, "ACDI: Memory Allocation Failure .");
    return false;
  }
  for (uint32_t id = 0; id < count; ++id) {
    auto* e = static_cast<ACHD_QTableElement*>(ASGS_idx_element_get(&achd->ahi_QTablePool, id));
    uint8_t* block = p + uint64_t{id} * kAcdiRocQTableBytes;
    // A missing table keeps its slot, so the tables after it still sit at id * 64.
    if (!e || !e->aqe_Table) continue;
    // 8-bit jobs clamp their quantisers to 1..255: the low byte is the value.
    for (uint32_t k = 0; k < kAcdiRocQTableBytes; ++k) {
      block[k] = static_cast<uint8_t>(e->aqe_Table[kAcejZigzag[k]]);
    }
    e->aqe_Offset = offset + uint64_t{id} * kAcdiRocQTableBytes;
  }
  return true;
}

// Answers 0 when there is no table to point at, otherwise the offset write_qtables stored, cut to
// the 32 bits of the header word.
uint32_t qtable_offset(ACHD_Inst* achd, uint32_t id) {
  if (!achd || id == kAchdNoQTable) return 0;
  auto* e = static_cast<const ACHD_QTableElement*>(ASGS_idx_element_get(&achd->ahi_QTablePool, id));
  return e ? static_cast<uint32_t>(e->aqe_Offset) : 0;
}

// Writes the header fields up to the colour code and its 0 word.
bool write_header_front(uint8_t* h, ACDI_Inst* s, const ACDI_CompressedRecord* r, GER_Inst* err) {
  const ACHD_ImgJob& job = r->acr_Job;
  if (tile_size_code(job.aij_TileWidth) != kTileSizeCode64) {
    raise(err, __LINE__, kAseuInvalidInput, "ACDI: TileSize is Out of a use case.", kHeaderFunction);
    return false;
  }
  const uint32_t across = r->acr_Info.aii_TilesAcross, down = r->acr_Info.aii_TilesDown;
  if (across >= kAcrossLimit || down >= kDownLimit) {
    raise(err, __LINE__, kAseuInvalidInput, "ACDI: Invalid Fillmap Data.", kHeaderFunction);
    return false;
  }
  const uint32_t c = job.aij_Channels;
  h[0] = kAcdiRocTag;
  h[1] = 0;
  put16(h + 2, kAcdiRocVersion);
  // For 3 tiles across, 2 down, 3 channels and 8-bit samples (depth code 0) this is 1 | 12 |
  // 0x8000 | 0x0C000000 = 0x0C00800D.
  uint32_t geometry = 1u | across << 2 | down << 14 | (c & 7u) << 26 |
                      acdi_roc_depth_code(job.aij_BitsPerSample) << 29;
  put32(h + 16, geometry);
  for (uint32_t ch = 0; ch < c; ++ch) {
    // A channel beyond the job's table slots counts as having no table, which keeps the read
    // inside the array.
    uint32_t id = ch < kAchdQTableSlots ? job.aij_QTableIds[ch] : kAchdNoQTable;
    put32(h + 20 + 4 * ch, qtable_offset(s->adi_Achd, id));
  }
  put32(h + 20 + 4 * c, acdi_roc_colour_code(static_cast<int32_t>(job.aij_Sampling)));
  put32(h + 24 + 4 * c, 0);
  return true;
}

// Channel `ch`'s tile table and data; the row counts take channel 1's non-empty tiles.
bool lay_out_channel(ACHD_ChunkBuffer* buf, ACDI_Inst* s, ACDI_CompressedRecord* r,
                     ASBD_PartitionWriter* reader, uint8_t ch, uint8_t* table, uint8_t* rows,
                     GER_Inst* err) {
  const uint32_t t = tiles_of(r);
  const uint32_t across = r->acr_Info.aii_TilesAcross;
  ASBD_Job* job = &r->acr_Job.aij_Partition;
  const ASBD_VirtualJob* list = s->adi_Banded ? marked_list(r) : nullptr;
  uint64_t running = buf->acb_Offset;
  uint64_t expected = 0;
  const bool present = ch < kAsbdMaxChannels && job->asj_Present[ch];
  for (uint32_t i = 0; i < t; ++i) {
    put32(table + 4 * i, static_cast<uint32_t>(running));
    uint32_t size = 0;
    if (present) size = list ? list_tile_size(list, ch, i) : asbd_tile_size(r->acr_Asbd, job, ch, i);
    running += size;
    expected += size;
    if (ch == 1 && size != 0 && rows) {
      // Tiles run row by row, so i / across is the tile's row. The count is raised in place and
      // relies on the row table starting at zero. A zero `across` makes t zero, so the division is
      // not reached.
      uint8_t* row = rows + 2 * (i / across);
      put16(row, static_cast<uint16_t>(row[0] | row[1] << 8) + 1);
    }
  }
  // A channel without data is still a success: its table is filled, with all entries holding the
  // current end of the buffer.
  if (!present || expected == 0) return true;
  uint32_t emitted = 0;
  bool ok;
  const char* failure;
  if (s->adi_Banded) {
    ok = list && ACDI_roc_list_emit(reader, buf, list, ch, &emitted);
    failure = "ASBD: Partition copy virtual for banding failed.";
  } else {
    ok = ACDI_roc_component_emit(reader, buf, ch, nullptr, &emitted);
    failure = "ASBD: Partition copy virtual failed.";
  }
  // A table that disagrees with the bytes behind it would misaddress every later tile.
  if (!ok || emitted != expected) {
    raise(err, __LINE__, kAseuOutOfMemory, failure);
    return false;
  }
  return true;
}

// Fills one header and appends the image's data. Channel 0 must be laid out before channel 1,
// because channel 1's addresses start where channel 0's data ended. The reader is closed and a
// banded record's lists are released whether or not the channels succeeded.
bool lay_out_record(ACHD_ChunkBuffer* buf, ACDI_Inst* s, ACDI_CompressedRecord* r, uint8_t* h,
                    GER_Inst* err) {
  if (!write_header_front(h, s, r, err)) return false;
  const uint32_t c = r->acr_Job.aij_Channels;
  const uint32_t t = tiles_of(r);
  ASBD_PartitionWriter* reader = ASBD_read_job_begin(r->acr_Asbd, &r->acr_Job.aij_Partition);
  if (!reader) {
    raise(err, __LINE__, kAseuOutOfMemory, "ASBD: failed to create an ASBD handle.");
    return false;
  }
  const uint64_t data_start = buf->acb_Offset;
  uint8_t* table0 = h + 28 + 4 * c;
  // With 3 channels and 6 tiles the two tile tables start at 40 and 64, the end word is at 88 and
  // the row counts start at 92.
  uint8_t* rows = h + 32 + 4 * c + 8 * uint64_t{t};
  bool ok = lay_out_channel(buf, s, r, reader, 0, table0, nullptr, err) &&
            lay_out_channel(buf, s, r, reader, 1, table0 + 4 * uint64_t{t}, rows, err);
  // Closes the tables with the offset just past channel 1's last byte. It is taken before the
  // padding, so the padding is not counted as tile data.
  if (ok) put32(h + 28 + 4 * c + 8 * uint64_t{t}, static_cast<uint32_t>(buf->acb_Offset));
  ASBD_read_job_end(reader);
  if (s->adi_Banded) {
    for (uint32_t b = 0; b < kAcdiBands; ++b) {
      if (r->acr_MarkedLists[b]) {
        ASBD_virtual_list_free(r->acr_Asbd, static_cast<ASBD_VirtualJob*>(r->acr_MarkedLists[b]));
        r->acr_MarkedLists[b] = nullptr;
      }
    }
  }
  if (!ok) return false;
  const uint64_t data = buf->acb_Offset - data_start;
  // Pads the image's data to a multiple of 4, so 142 bytes get 2 more and 144 get none. The next
  // image's data then starts on a 4-byte boundary if this one's did.
  const uint64_t pad = (4 - (data & 3)) & 3;
  if (pad) {
    uint64_t off;
    uint8_t* p;
    if (!ACHD_chunk_buf_alloc(buf, pad, &off, &p)) {
      raise(err, __LINE__, kAseuOutOfMemory, "ACDI: Memory Allocation Failure .");
      return false;
    }
  }
  return true;
}

}  // namespace

// Rounds 32 + 4 * channels + 8 * tiles + 2 * rows up to a multiple of 16; the 47 is 32 plus the 15
// for rounding. Three channels, 6 tiles and 2 rows give 111, cut to 96, which is just where the
// row counts end. It must change together with the positions used in lay_out_record.
uint32_t acdi_roc_header_bytes(uint32_t channels, uint32_t tiles, uint32_t rows) {
  return ((rows + channels * 2) * 2 + 47 + tiles * 8) & ~15u;
}

// 8 bits and unlisted depths share code 0, so this does not reject a depth.
uint32_t acdi_roc_depth_code(uint32_t bits) {
  switch (bits) {
    case 1: return 1;
    case 2: return 2;
    case 4: return 3;
    case 16: return 7;
    default: return 0;
  }
}

uint32_t acdi_roc_colour_code(int32_t transform) {
  if (transform < 0) return 0;
  switch (transform) {
    case 0:
    case 1: return 0x11111111u;
    case 2: return 0x11111121u;
    case 3: return 0x11111112u;
    case 4: return 0x11111122u;
    default: return 0;
  }
}

// Applies the same test as the layout, so the result is the number of entries
// ACDI_hardware_serialise fills in `addresses`.
uint32_t acdi_roc_image_count(ACDI_Inst* s) {
  uint32_t n = 0;
  ASGS_Iter it;
  for (void* p = acdi_image_iter_first(s, kAcdiKindCompressed, &it); p; p = acdi_image_iter_next(kAcdiKindCompressed, &it)) {
    if (serialisable(s, static_cast<ACDI_CompressedRecord*>(p))) ++n;
  }
  return n;
}

uint64_t ACDI_get_total_serialised_image_size(ACDI_Inst* s, uint32_t* compressed_count) {
  uint64_t total = 0;
  uint32_t count = 0;
  ASGS_Iter it;
  for (void* p = acdi_image_iter_first(s, kAcdiKindRaw, &it); p; p = acdi_image_iter_next(kAcdiKindRaw, &it)) {
    auto* r = static_cast<ACDI_RawRecord*>(p);
    total += extra_term(r->arr_Info.aii_Flags, r->arr_ExtraBytes) + ((r->arr_DataSize + 15) & ~uint64_t{15});
  }
  for (void* p = acdi_image_iter_first(s, kAcdiKindCompressed, &it); p; p = acdi_image_iter_next(kAcdiKindCompressed, &it)) {
    auto* r = static_cast<ACDI_CompressedRecord*>(p);
    if (!serialisable(s, r)) continue;
    // The sum is cut down to a multiple of 16: 6 tiles and 1000 data bytes give 96 + 291 + 1000 =
    // 1387, which becomes 1376.
    total += extra_term(r->acr_Info.aii_Flags, r->acr_ExtraBytes) +
             ((uint64_t{tiles_of(r)} * 16 + 291 + ACHD_get_job_data_size(&r->acr_Job, -1)) & ~uint64_t{15});
    ++count;
  }
  if (compressed_count) *compressed_count = count;
  return total;
}

uint64_t ACDI_get_serialised_image_address(ACDI_Inst* s, uint32_t image_id) {
  if (image_id & kAcdiRawPoolBit) return 0;  // raw records keep no address
  auto* r = static_cast<ACDI_CompressedRecord*>(acdi_get_image_by_id(s, image_id, true));
  return r ? r->acr_SerialisedAddress : 0;
}

uint8_t acdi_roc_header_prefix_size(ACDI_Inst*) { return kAcdiRocPrefixBytes; }

// The header area is reserved as one block before any compressed data, so header offsets are known
// up front and the data follows in record order. A result of 0 without a raised error means there
// was nothing to lay out. `addresses` may be null only when no compressed image is serialisable.
uint32_t ACDI_hardware_serialise(ACHD_ChunkBuffer* buf, ACDI_Inst* s, GER_Inst* err, bool mode,
                                 uint32_t* addresses) {
  (void)mode;
  uint32_t laid_out = 0;
  ASGS_Iter it;
  // Raw images: their bytes in place, each 16-byte aligned and padded to 16.
  for (void* p = acdi_image_iter_first(s, kAcdiKindRaw, &it); p; p = acdi_image_iter_next(kAcdiKindRaw, &it)) {
    auto* r = static_cast<ACDI_RawRecord*>(p);
    uint64_t off;
    // The outer mask turns 16 into 0: 20 bytes get 12 of padding, 32 bytes get none.
    const uint64_t pad = (16 - (r->arr_DataSize & 15)) & 15;
    if (!ACHD_chunk_buf_add_external(buf, r->arr_DataSize, 16, pad, r->arr_Data, &off)) {
      raise(err, __LINE__, kAseuOutOfMemory, "ACDI:Chunk alloc error.");
      return 0;
    }
    ++laid_out;
  }
  uint64_t header_area = 0;
  for (void* p = acdi_image_iter_first(s, kAcdiKindCompressed, &it); p; p = acdi_image_iter_next(kAcdiKindCompressed, &it)) {
    auto* r = static_cast<ACDI_CompressedRecord*>(p);
    if (serialisable(s, r)) header_area += header_bytes_of(r);
  }
  // A header takes at least 32 bytes, so a zero sum means no serialisable compressed image; the
  // quantisation tables are then left out as well.
  if (header_area == 0) return laid_out;
  if (!write_qtables(buf, s->adi_Achd, err)) return 0;
  uint64_t header_offset = 0;
  uint8_t* headers = nullptr;
  // The headers are filled in while image data is being appended, so this block must not move as
  // the buffer grows.
  if (!ACHD_chunk_buf_alloc_aligned(buf, header_area, 16, &header_offset, &headers)) {
    raise(err, __LINE__, kAseuOutOfMemory, "ACDI: Memory Allocation Failure .");
    return 0;
  }
  uint32_t i = 0;
  uint64_t at = 0;
  for (void* p = acdi_image_iter_first(s, kAcdiKindCompressed, &it); p; p = acdi_image_iter_next(kAcdiKindCompressed, &it)) {
    auto* r = static_cast<ACDI_CompressedRecord*>(p);
    if (!serialisable(s, r)) continue;
    if (!addresses) {
      raise(err, __LINE__, kAseuInvalidInput, "ACDI: failed to get serialise data.");
      return 0;
    }
    addresses[i] = static_cast<uint32_t>(header_offset + at);
    r->acr_SerialisedAddress = header_offset + at;
    if (!lay_out_record(buf, s, r, headers + at, err)) return 0;
    // Must step by the same size the first pass summed, or headers would overrun the area. Sizes
    // are multiples of 16, so the headers keep their alignment.
    at += header_bytes_of(r);
    ++i;
    ++laid_out;
  }
  return laid_out;
}
