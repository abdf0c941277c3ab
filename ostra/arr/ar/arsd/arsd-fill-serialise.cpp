// Fill records (tag 5) in their order by kind, the header and colour-handling
// sub-record every kind shares, flat, bitmap and per-channel payloads, blocks 5 and
// 9, and the transparency-group records (tag 6).
#define ASUS_FILE_ID 10709
#include "ostra/arr/ap/apcr/apcr.h"
#include "ostra/arr/ar/arif/arif.h"
#include "ostra/arr/ar/arsd/arsd-priv.h"

namespace {

constexpr uint32_t kFileId = 10709;
constexpr const char* kSourceFile = "ostra/arr/ar/arsd/arsd-fill-serialise";
// Keeps the bits of an id below the kind, which leaves the fill's number within its kind.
constexpr uint32_t kIdMask = (1u << kArfsKindShift) - 1;
// Shares the kind byte with the kind itself, so a kind has to stay below 0x80.
constexpr uint8_t kTransparentKind = 0x80;
// Indexed by the current size class: 0 becomes 1, 4 becomes 5 and 6 stays 6, while 5 and 7 both
// become 0.
constexpr uint8_t kOldSizeClass[8] = {1, 2, 3, 4, 5, 0, 6, 0};  // before major version 2
constexpr uint32_t kStripWordBands = 2;  // the strip words hold bands 0 and 1
constexpr uint32_t kPerChannelValues = 8;

// Pairs the stream with the error instance so that the short writers below can be chained with &&.
struct W {
  GIO_Stream* s;
  GER_Inst* e;
};
// The value is cut to its low 8 bits without a check, so the caller must know that it fits.
bool u8(const W& w, uint32_t v) { return ASUS_serialise_uint8(w.s, static_cast<uint8_t>(v), w.e); }
bool u16(const W& w, uint32_t v) { return ASUS_serialise_uint16(w.s, static_cast<uint16_t>(v), w.e); }
bool u32(const W& w, uint32_t v) { return ASUS_serialise_uint32(w.s, v, w.e); }

bool transfer(const W& w, ARFS_Inst* fills, void* user, void* callback, uint8_t flag) {
  return arsd_serialise_transfer_fn_context(w.s, fills, user, reinterpret_cast<ARSD_TransferFn>(callback), flag, w.e);
}

// Two versions steer the layout: the stream version sets the width of the strip words and the size
// class coding, and the store version decides about the padding byte and the region origin.
bool bitmap(const W& w, ARFS_Inst* fills, const ARFS_BitmapFill* f, uint32_t band, uint16_t version,
            uint16_t store_version) {
  // A band uses words 2 * band and 2 * band + 1, so band 1 reads words 2 and 3, and band 2 would
  // already ask for words 4 and 5.
  if (band >= kStripWordBands) {
    arsd_raise(w.e, kFileId, __LINE__, kAseuIoFailure, "arsd_serialise_fills - bitmap fill of a band without strip words",
               "arsd_serialise_fills", kSourceFile);
    return false;
  }
  // The hundreds are the major version: 99 gives 0, 199 gives 1 and 200 gives 2.
  const uint32_t major = version / 100u;
  for (float v : f->abf_Inverse) {
    if (!ASUS_serialise_float(w.s, v, w.e)) return false;
  }
  const uint32_t hi = f->abf_Strips[2 * band + 1], lo = f->abf_Strips[2 * band];
  // The higher-indexed word goes first. Major version 0 has only 16 bits for each of the two,
  // later ones have 32.
  if (major == 0 ? !(u16(w, hi) && u16(w, lo)) : !(u32(w, hi) && u32(w, lo))) return false;
  if (!u32(w, f->abf_Strips[3]) || !u32(w, f->abf_Strips[2]) || !u16(w, f->abf_MaxSample) || !u8(w, 0) ||
      !u8(w, f->abf_BitsPerPixel) || !u8(w, f->abf_ImageBitsPerSample) ||
      !ARSD_serialise_pixel_format(w.s, &f->abf_Format, w.e) || !u32(w, f->abf_ImageId) ||
      !u16(w, f->abf_CompositeCode) || !u16(w, f->abf_ImageFormatCode)) {
    return false;
  }
  // Class 4 goes out as 5 in a version 150 stream and as 4 from version 200 on. The mask keeps the
  // index inside the eight-entry table.
  const uint8_t size_class = major < 2 ? kOldSizeClass[f->abf_SizeClass & 7] : f->abf_SizeClass;
  if (!u8(w, size_class) || !u8(w, f->abf_Flags1) || !u8(w, f->abf_Flags2)) return false;
  // Store version 0 has one more byte at this place, and the later fields would shift without it.
  if (store_version == 0 && !u8(w, 0)) return false;
  if (!u8(w, f->abf_MaskFlag) || !u32(w, f->abf_TiledRowBytes)) return false;
  // Only a whole-image fill carries its region. Words 2 and 3 come first; words 0 and 1 were added
  // behind them for store version 200 and up, so the older layout stays a prefix of the newer one.
  if (f->abf_Flags1 & kArfsBmpWholeImage) {
    if (!u32(w, f->abf_Region[2]) || !u32(w, f->abf_Region[3])) return false;
    if (store_version >= 200 && !(u32(w, f->abf_Region[0]) && u32(w, f->abf_Region[1]))) return false;
  }
  // The last byte tells whether a transfer function follows; when it is 0 the payload ends here.
  if (!u16(w, f->abf_StripsHeld) || !u32(w, f->abf_DecoAddress) || !u8(w, f->abf_TfUser ? 1 : 0)) return false;
  if (!f->abf_TfUser) return true;
  return transfer(w, fills, f->abf_TfUser, f->abf_TfCallback, f->abf_Format.csi_ColorSpaceType == GCM_CST_ADDITIVE) &&
         u8(w, f->abf_TfTrailer ? 1 : 0);
}

bool per_channel(const W& w, ARFS_Inst* fills, const ARFS_PerChannelFill* f, ARR_SerialiseHook* hook,
                 uint16_t store_version) {
  // A transparent fill has one more pair of values than it has channels: 4 channels give 5 pairs.
  // The limit applies to that sum, so 8 channels pass when opaque and are refused when
  // transparent.
  const uint32_t n = f->apc_Channels + (f->apc_Head.afl_Transparent ? 1 : 0);
  if (n > kPerChannelValues) {
    arsd_raise(w.e, kFileId, __LINE__, kAseuIoFailure, "arsd_serialise_fills - per-channel fill of too many channels",
               "arsd_serialise_fills", kSourceFile);
    return false;
  }
  if (!u8(w, 0) || !u8(w, 0) || !u32(w, f->apc_Channels) || !u32(w, f->apc_P0) || !u32(w, f->apc_P1) ||
      !ASUS_serialise_colour_value(&f->apc_Base, w.s, w.e)) {
    return false;
  }
  // The two arrays are interleaved in the stream: A0, B0, A1, B1 and so on.
  for (uint32_t i = 0; i < n; ++i) {
    if (!ASUS_serialise_double(w.s, f->apc_A[i], w.e) || !ASUS_serialise_double(w.s, f->apc_B[i], w.e)) return false;
  }
  if (!u8(w, f->apc_Ctl ? 1 : 0)) return false;
  if (f->apc_Ctl && !arsd_serialise_fill_colour(fills, f->apc_Ctl, w.s, hook, w.e)) return false;
  return store_version < 1 || arsd_serialise_fill_block5(w.s, w.e, f->apc_P2);
}

}  // namespace

// Six bytes: the tag, the kind byte and the 32-bit number. A transparent fill of kind 1 gets kind
// byte 0x81. The kind bits of the serial id are masked off because the kind has its own byte, so
// remapping those bits elsewhere does not change this record.
bool arsd_serialise_fill_header(ARFS_Inst*, const ARFS_Fill* fill, uint32_t kind, GIO_Stream* s, GER_Inst* e) {
  const uint8_t kind_byte = static_cast<uint8_t>(kind | (fill->afl_Transparent ? kTransparentKind : 0));
  return ASUS_serialise_uint8(s, kArsdTagFill, e) && ASUS_serialise_uint8(s, kind_byte, e) &&
         ASUS_serialise_uint32(s, fill->afl_SerialId & kIdMask, e);
}

// Shared by the gradient and per-channel records, whose callers first write a presence byte and
// come here only when there is colour handling to write.
bool arsd_serialise_fill_colour(ARFS_Inst* fills, const ARFS_FillColourCtl* c, GIO_Stream* s,
                                ARR_SerialiseHook* hook, GER_Inst* e) {
  const W w{s, e};
  const ARFS_Converter* converter = nullptr;
  if (c->acc_ConverterId != kArfsNoFill) {
    converter = static_cast<const ARFS_Converter*>(
        ASGS_idx_element_get(&fills->afs_Converters[1].act_Pool, c->acc_ConverterId));
  }
  // The presence byte follows the result of the lookup, not the id, so an id that yields no
  // converter is written as having none and the stream stays consistent.
  if (!u16(w, c->acc_Code) || !u8(w, converter ? 1 : 0)) return false;
  if (converter && !arsd_serialise_arfs_converter(nullptr, s, hook, fills, converter, e)) return false;
  if (!u8(w, c->acc_C0) || !u8(w, c->acc_C1) || !u8(w, c->acc_C2) || !u8(w, c->acc_C3 ? 1 : 0) ||
      !u8(w, c->acc_TfUser ? 1 : 0)) {
    return false;
  }
  if (!c->acc_TfUser) return true;
  // The flag is written as a byte of its own and also passed on to the transfer function, both
  // times reduced to 0 or 1.
  return u8(w, c->acc_TfFlag ? 1 : 0) && transfer(w, fills, c->acc_TfUser, c->acc_TfCallback, c->acc_TfFlag ? 1 : 0) &&
         u8(w, c->acc_TfTrailer ? 1 : 0);
}

// The length given to the block head counts the payload alone, here the one byte that follows it.
bool arsd_serialise_fill_block5(GIO_Stream* s, GER_Inst* e, uint8_t value) {
  return arsd_block_head(s, 1, kArsdBlockFill5, e) && ASUS_serialise_uint8(s, value, e);
}

bool arsd_serialise_fill_block9(GIO_Stream* s, GER_Inst* e) {
  return arsd_block_head(s, 1, kArsdBlockFixed, e) && ASUS_serialise_uint8(s, 1, e);
}

// Writes the fills kind by kind: flat, bitmap, per-channel, then the gradients, with the
// fixed-point ones last. A store without fills is a success that writes nothing. Any failure ends
// the whole section, leaving what was already written in the stream.
bool arsd_serialise_fills(ARR_Canvas* canvas, GIO_Stream* s, ARR_SerialiseHook* hook, uint16_t version, GER_Inst* e) {
  AR_Store* ar = canvas->acv_FaceStore->afs_ArStore;
  ARFS_Inst* fills = ar->ars_FillStore;
  if (!fills) return true;
  const W w{s, e};
  // The mark is the whole band id, used for tracking written fills; the band index below is a
  // separate value that picks the strip words of a bitmap fill.
  const uint16_t mark = static_cast<uint16_t>(canvas->acv_BandId);
  const uint32_t band = arsd_band_index(canvas);
  const uint16_t store_version = ar->ars_SerFillmapVersion;
  if (!arsd_each_unwritten(fills, ARFS_FK_FLAT, mark, [&](ARFS_Fill* f) {
        return arsd_serialise_fill_header(fills, f, ARFS_FK_FLAT, s, e) &&
               ASUS_serialise_colour_value(&reinterpret_cast<ARFS_FlatFill*>(f)->aff_Colour, s, e);
      })) {
    return false;
  }
  if (!arsd_each_unwritten(fills, ARFS_FK_BITMAP, mark, [&](ARFS_Fill* f) {
        return arsd_serialise_fill_header(fills, f, ARFS_FK_BITMAP, s, e) &&
               bitmap(w, fills, reinterpret_cast<ARFS_BitmapFill*>(f), band, version, store_version);
      })) {
    return false;
  }
  const ARR_ReceptorCapabilities* render = arsd_render_caps(canvas);
  // Without render capabilities the canvas is treated as a software fillmap, so all kinds are
  // written.
  const uint32_t format = render ? render->apc_FillmapFormatType : ARR_SOFTWARE_FILLMAP;
  // For these three formats the section is complete after the flat and bitmap fills. This is a
  // success, and no per-channel or gradient record follows.
  if (format == ARR_COMMONIZED_FILLMAP || format == ARR_LMAR_FILLMAP || format == ARR_FILLMAP_ROC) return true;
  return arsd_each_unwritten(fills, ARFS_FK_PER_CHANNEL, mark,
                             [&](ARFS_Fill* f) {
                               return arsd_serialise_fill_header(fills, f, ARFS_FK_PER_CHANNEL, s, e) &&
                                      per_channel(w, fills, reinterpret_cast<ARFS_PerChannelFill*>(f), hook,
                                                  store_version);
                             }) &&
         arsd_serialise_fills_type1(canvas, s, hook, e) && arsd_serialise_fills_type4(canvas, s, hook, e) &&
         arsd_serialise_fills_type1_fixed(canvas, s, hook, e) && arsd_serialise_fills_type4_fixed(canvas, s, hook, e);
}

// Groups carry no written mark here, so each call writes every group of the store again, unlike
// the fills.
bool arsd_serialise_groups(ARR_Canvas* canvas, GIO_Stream* s, GER_Inst* e) {
  AR_Store* ar = canvas->acv_FaceStore->afs_ArStore;
  ARFS_Inst* fills = ar->ars_FillStore;
  if (!fills) return true;
  const W w{s, e};
  const uint16_t store_version = ar->ars_SerFillmapVersion;
  ASGS_Iter it;
  uint32_t id;
  bool ok = true;
  for (void* el = ASGS_idx_iter_first(&fills->afs_Groups, &it, __FILE__, __LINE__, &id); el && ok;
       el = ASGS_idx_iter_next(&it, &id)) {
    const auto* g = static_cast<const ARFS_Group*>(el);
    // Both tickets are cut to their low 32 bits.
    ok = u8(w, kArsdTagGroup) && u8(w, 1) && u32(w, g->agr_Id) && u32(w, g->agr_Parent) &&
         u32(w, static_cast<uint32_t>(g->agr_TicketA)) && u32(w, static_cast<uint32_t>(g->agr_TicketB)) &&
         u32(w, g->agr_GroupWord) && u8(w, g->agr_Convert) && u32(w, g->agr_RefGroup) &&
         ARSD_serialise_pixel_format(s, &g->agr_FormatA, e) && ARSD_serialise_pixel_format(s, &g->agr_FormatB, e);
    // Store version 0 has five more bytes here, all zero, before the transfer function's presence
    // byte.
    if (ok && store_version == 0) ok = u8(w, 0) && u32(w, 0);
    if (ok) ok = u8(w, g->agr_TfUser ? 1 : 0);
    if (ok && g->agr_TfUser) {
      ok = transfer(w, fills, g->agr_TfUser, g->agr_TfCallback, g->agr_FormatA.csi_ColorSpaceType == GCM_CST_ADDITIVE) &&
           u8(w, g->agr_TfTrailer ? 1 : 0);
    }
  }
  // Failures inside the loop only clear ok instead of returning, so the iterator is ended on both
  // paths.
  ASGS_iter_end(&it);
  return ok;
}
