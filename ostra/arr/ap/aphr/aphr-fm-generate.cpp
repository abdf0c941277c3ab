// One band's hardware descriptors: the register table, the image layout and the three
// band records.
#include <algorithm>
#include <cstring>

#include "ostra/arr/ac/achd/achd-chunk-buf.h"
#include "ostra/arr/ac/acdi/acdi-image-fillmap-roc.h"
#include "ostra/arr/ac/acdi/acdi.h"
#include "ostra/arr/ap/apcr/apcr.h"
#include "ostra/arr/ap/aphr/aphr-priv.h"
#include "ostra/arr/ap/aphr/aphr.h"
#include "ostra/arr/ar/arif/arif.h"
#include "ostra/pell/pell-core/gio/gio.h"
#include "ostra/pell/pell-core/gmm/gmm.h"
#include "ostra/ti/timm/timm.h"

namespace {

// Turns one band canvas into small records on the stream and a chunk buffer of descriptors that
// goes back to the caller. The chunk buffer takes the register table first and the serialised
// images after it. Its size must be settled before the band header is written, because the header
// carries the total length and the image address words are shifted by everything that precedes the
// descriptors. The stream then gets header, address words, strip classes and end record, so the
// caller has to write the chunks directly after them.
constexpr const char* kFunction = "APHR_fillmap_generate";
constexpr uint32_t kAddressFlag = 2;
constexpr uint32_t kWordFour = 4;
constexpr uint32_t kMask20 = 0xFFFFF;
constexpr uint32_t kStripClassHeader = 13;

void put32(uint8_t* p, uint32_t v) {
  AphrRecord r{p, 0};
  r.u32(v);
}

// Sums used bytes and gaps, the same two amounts the consumer writes for a chunk, so the total in
// the band header matches what reaches the stream.
uint64_t chunk_bytes(const ACHD_ChunkBuffer* b) {
  uint64_t n = 0;
  for (const ACHD_Chunk* c = b->acb_First; c; c = c->ack_Next) n += c->ack_Used + c->ack_Gap;
  return n;
}

void enable(APHR_Registers* regs, uint32_t slot, uint32_t value) {
  regs->arg_Value[slot] = value;
  regs->arg_Enabled[slot] = 1;
}

}  // namespace

// Writes a pair of words for each enabled slot in ascending slot order, whatever the order of the
// enable calls: slot 5 gives the word 80, then its value. Slots 14 to 19 are set here and replace
// what the caller put there. The caller provides 8 bytes of room per enabled slot and gets back
// the number of bytes written.
uint32_t APHR_hw_register_list(APHR_Registers* regs, uint8_t* out) {
  enable(regs, 14, 0x20020);
  enable(regs, 15, 0x11111111);
  enable(regs, 16, 0x03020100);
  for (uint32_t s = 17; s <= 19; ++s) enable(regs, s, 0);
  uint32_t n = 0;
  for (uint32_t s = 0; s < kAphrSlots; ++s) {
    if (!regs->arg_Enabled[s]) continue;
    put32(out + n, 16 * s);
    put32(out + n + 4, regs->arg_Value[s]);
    n += 8;
  }
  return n;
}

// Bits above the low 20 are dropped before the shift: 0x12345 becomes 0x123452, and address 0
// becomes 2.
uint32_t APHR_hw_address_word(uint32_t address) { return (address & kMask20) << 4 | kAddressFlag; }

bool aphr_fits_20_bits(const uint32_t* value) { return (*value & ~kMask20) == 0; }

// Upper bound for aphr_strip_table_write, since references that the writer skips are counted here
// too. A strip with two references takes 1 + 6 words, or 28 bytes; one without references takes
// none.
uint64_t aphr_strip_table_bytes(const APHR_StripRefs* strips, uint32_t n) {
  uint64_t words = 0;
  for (uint32_t i = 0; i < n; ++i) {
    if (strips[i].asr_Count) words += 1 + 3 * uint64_t{strips[i].asr_Count};
  }
  return words * 4;
}

// Returns the bytes written, or -1 when a value does not fit; out may then already hold the strips
// before it.
int64_t aphr_strip_table_write(const APHR_StripRefs* strips, uint32_t n, uint32_t strip_total, uint8_t* out) {
  uint64_t at = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const APHR_StripRefs& s = strips[i];
    if (!s.asr_Count) continue;
    // The count goes before the triples: it counts only the references that write one.
    uint32_t kept = 0;
    for (uint32_t k = 0; k < s.asr_Count; ++k) {
      if (s.asr_Marks[k] != 0xFFFFFFFEu && s.asr_Marks[k] != 0xFFFFFFFFu) ++kept;
    }
    // A strip whose references are all skipped has no value to check, but it still writes its
    // count of 0.
    const uint32_t check = kept ? s.asr_Value + 1 : 0;
    if (!aphr_fits_20_bits(&check)) return -1;
    put32(out + at, kept);
    at += 4;
    // The difference is cut to 16 bits, so a strip below strip_total wraps: strip 5 with a total
    // of 8 gives 0xFFFD.
    const uint16_t field = static_cast<uint16_t>(s.asr_Strip - strip_total);
    for (uint32_t k = 0; k < s.asr_Count; ++k) {
      if (s.asr_Marks[k] == 0xFFFFFFFEu || s.asr_Marks[k] == 0xFFFFFFFFu) continue;
      put32(out + at, field);
      put32(out + at + 4, s.asr_Images[k] + kAcdiRocPrefixBytes + 4);
      put32(out + at + 8, 0);
      at += 12;
    }
  }
  return static_cast<int64_t>(at);
}

bool APHR_fillmap_generate(ARR_Receptor* r, TIMM_Inst* alloc, ARR_Canvas* c, GER_Inst* err, ACHD_ChunkBuffer** out,
                           GIO_Stream* stream, bool last_band) {
  *out = nullptr;
  const ARR_ReceptorCapabilities* caps = ARR_receptor_get_render_caps(r);
  AR_FaceStore* fs = c->acv_FaceStore;
  ACDI_Inst* images = fs ? fs->afs_Images : nullptr;
  GMM_Inst* gmm = TIMM_get_gmm(alloc);
  ACHD_ChunkBuffer* cb = nullptr;
  uint64_t table_offset = 0;
  uint8_t* table = nullptr;
  // The table is reserved before the images are added but filled after them, so this pointer has
  // to stay valid while the buffer grows.
  if (!ACHD_chunk_buf_create(alloc, &cb, kAphrChunkBytes) ||
      !ACHD_chunk_buf_alloc_aligned(cb, kAphrTableBytes, 16, &table_offset, &table)) {
    ACHD_chunk_buf_delete(cb);
    aphr_raise(err, kAphrGenerateFileId, __LINE__, kAseuOutOfMemory, "APHR: failed to initialise AHPD Instance.",
               kFunction);
    return false;
  }
  const uint32_t n = images ? acdi_roc_image_count(images) : 0;
  uint32_t* addresses = nullptr;
  if (n) {
    addresses = static_cast<uint32_t*>(GMM_calloc(gmm, uint64_t{n} * 4, 0));
    if (!addresses) {
      ACHD_chunk_buf_delete(cb);
      aphr_raise(err, kAphrGenerateFileId, __LINE__, kAseuOutOfMemory, "APHR: failed to TIMM_alloc(roc_image_array_size).",
                 kFunction);
      return false;
    }
  }
  // Common exit once both allocations exist. It raises nothing itself: the failing step must have
  // reported to err already, and *out stays null.
  auto fail = [&]() {
    if (addresses) GMM_free(gmm, addresses);
    ACHD_chunk_buf_delete(cb);
    return false;
  };
  uint32_t compressed = 0;
  if (images && ACDI_get_total_serialised_image_size(images, &compressed) != 0) {
    if (ACDI_hardware_serialise(cb, images, err, true, addresses) == 0) return fail();
  }

  // Registers of the band rectangle and the source.
  const uint32_t* g = c->acv_Geometry;
  APHR_Registers regs{};
  enable(&regs, 9, 0);
  enable(&regs, 5, g[0] / 64);
  enable(&regs, 6, g[1] / 64);
  // With g[0] = 64, g[2] = 192 and g[4] = 16, slot 5 holds 1 and this slot holds 192 - 64 + 16 =
  // 144.
  enable(&regs, 7, g[2] - g[0] + g[4]);
  enable(&regs, 8, g[3] - g[1] + g[5]);
  // The schedules of these pages carry no fill references: no strip table, no
  // slots 1 and 10 and no word 1 after the register list.
  const AR_Store* store = fs ? fs->afs_ArStore : nullptr;
  enable(&regs, 32, caps->apc_HasOutputAttributes ? 1 : 0);
  enable(&regs, 2, store && store->ars_SourceFormat.csi_BitDepth == 8 ? 1 : 7);
  enable(&regs, 3, c->acv_One == 1 ? 2 : 0);
  enable(&regs, 4, 0);
  // Nine slots enabled above and six in the list function make 15 pairs, so at is 120 and the two
  // closing words end at byte 128.
  uint32_t at = APHR_hw_register_list(&regs, table);
  put32(table + at, APHR_hw_address_word(0));
  put32(table + at + 4, kWordFour);
  const uint64_t descriptor_bytes = chunk_bytes(cb);

  // Strip colour classes of the band's strips.
  uint32_t page_class = 0, strip_height = 0, strip_total = 0;
  uint32_t* classes = nullptr;
  if (fs && fs->afs_ArStore) arif_get_colour_classes(fs, &page_class, &strip_height, &strip_total, &classes);
  uint32_t first = strip_height ? c->acv_Y0 / strip_height : 0;
  uint32_t strips = strip_total;
  if (strip_height && caps->apc_BandedFillmapHeight) {
    strips = (caps->apc_FillmapTileHeight / strip_height) * caps->apc_BandedFillmapHeight;
  }
  // Clamping first before the subtraction keeps strip_total - first from wrapping. With 10 strips,
  // first 8 and a wish for 8, only 2 remain.
  first = std::min(first, strip_total);
  strips = std::min(strips, strip_total - first);
  // Rounds the 13-byte class header plus one byte per strip up to a multiple of 4: 5 strips need
  // 18 bytes and take 20.
  const uint32_t class_bytes = (strips + 16) & ~3u;

  // Band header.
  const uint32_t header_bytes = kAphrBandHeaderBytes + 4 * n;
  // Everything on the stream ahead of the descriptors. The 56 bytes put into the fixed header must
  // equal kAphrBandHeaderBytes, or the total and the image addresses shift.
  const uint32_t lead = header_bytes + class_bytes + kAphrEndBytes;
  const uint64_t total = lead + descriptor_bytes;
  uint8_t fixed[kAphrBandHeaderBytes];
  AphrRecord h{fixed, 0};
  h.u8(kAphrBandTag);
  h.u8(kAphrFormat);
  h.u16(caps->apc_SerFillmapVersion);
  h.u32(last_band ? 1 : 0);
  for (uint32_t v : {c->acv_Width, c->acv_Height, c->acv_X0, c->acv_Y0, g[0], g[1], g[4], g[5], g[6], g[7]}) h.u32(v);
  h.u32(static_cast<uint32_t>(total));
  h.u32(n);
  bool ok = GIO_write(stream, fixed, 1, h.ar_Used) == h.ar_Used;
  for (uint32_t i = 0; ok && i < n; ++i) {
    uint8_t word[4];
    put32(word, addresses[i] + lead);
    ok = GIO_write(stream, word, 1, 4) == 4;
  }
  // Strip classes, then the end record.
  uint8_t class_record[kStripClassHeader + 3];
  AphrRecord sc{class_record, 0};
  sc.u8(kAphrStripClassTag);
  sc.u8(static_cast<uint8_t>((caps->apc_IsGreyDetectEnabled ? 1 : 0) | (caps->apc_IsBiLevelDetectEnabled ? 2 : 0)));
  sc.u16(kAphrStripClassVersion);
  sc.u32(strip_height);
  sc.u32(strips);
  uint32_t largest = 0;
  for (uint32_t i = 0; i < strips; ++i) largest = std::max(largest, classes[first + i]);
  sc.u8(static_cast<uint8_t>(largest));
  ok = ok && GIO_write(stream, class_record, 1, sc.ar_Used) == sc.ar_Used;
  for (uint32_t i = 0; ok && i < strips; ++i) {
    uint8_t v = static_cast<uint8_t>(classes[first + i]);
    ok = GIO_write(stream, &v, 1, 1) == 1;
  }
  const uint8_t zeros[4] = {0, 0, 0, 0};
  // Between 0 and 3, as class_bytes was rounded from the same sum: 20 - 13 - 5 leaves 2.
  const uint32_t pad = class_bytes - kStripClassHeader - strips;
  ok = ok && (pad == 0 || GIO_write(stream, zeros, 1, pad) == pad);
  uint8_t end[kAphrEndBytes];
  AphrRecord e{end, 0};
  e.u8(kAphrEndTag);
  e.u8(kAphrFormat);
  e.u16(caps->apc_SerFillmapVersion);
  ok = ok && GIO_write(stream, end, 1, kAphrEndBytes) == kAphrEndBytes;
  if (!ok) {
    aphr_raise(err, kAphrGenerateFileId, __LINE__, kAseuIoFailure, "GIO_write - could not write", kFunction);
    return fail();
  }
  if (addresses) GMM_free(gmm, addresses);
  (void)compressed;
  (void)page_class;
  *out = cb;
  return true;
}
