// Pixel formats, in-render converters and transfer-function tables as the stream
// carries them, and the transfer tables applied to samples.
#define ASUS_FILE_ID 10722
#include <cstring>

#include "ostra/arr/ar/arfs/arfs.h"
#include "ostra/arr/ar/arif/arif.h"
#include "ostra/arr/ar/arsd/arsd-priv.h"

namespace {
// Writes pixel formats and colour converters field by field, and keeps the transfer tables that
// are both sent to the stream and applied to samples. The fill store holds one transfer context:
// the first serialisation creates it and later ones refill it, so the tables sent come from the
// callback of that call. Tables start as the identity and return to it when the callback fails.
// Converters of kind 1 also need the host's hook to write their descriptor.
constexpr uint32_t kFileId = 10722;
constexpr const char* kSourceFile = "ostra/arr/ar/arsd/arsd-converter-serialise";
constexpr const char* kConverterFn = "arsd_serialise_arfs_converter";
constexpr const char* kConverterError = "ERROR: Serialising colour space converter.";

// Each entry holds its own index, so samples looked up in these tables come out unchanged at 8
// bits.
void identity(ARFS_TransferCtx* c) {
  for (uint32_t t = 0; t < kArsdTransferTables; ++t) {
    for (uint32_t i = 0; i < kArsdTransferEntries; ++i) c->atc_Tables[t][i] = static_cast<uint8_t>(i);
  }
}

bool u8(GIO_Stream* s, uint32_t v, GER_Inst* e) { return ASUS_serialise_uint8(s, static_cast<uint8_t>(v), e); }
}  // namespace

bool ARSD_serialise_pixel_format(GIO_Stream* s, const ARR_PixelFormat* f, GER_Inst* e) {
  return ASUS_serialise_uint32(s, f->csi_BitDepth, e) && u8(s, f->csi_HasAlpha, e) &&
         u8(s, f->csi_IsPremultiplied, e) && ASUS_serialise_uint32(s, f->csi_NumNonalphaChans, e) &&
         u8(s, f->csi_ColorSpaceType, e);
}

bool arsd_serialise_arfs_converter(ARR_Receptor*, GIO_Stream* s, ARR_SerialiseHook* hook, ARFS_Inst*,
                                   const ARFS_Converter* c, GER_Inst* e) {
  // Ticket and kind are written before the kind is checked, so a kind that is refused below has
  // already left these fields in the stream.
  if (!ASUS_serialise_uint32(s, c->acv_SourceTicket, e) || !u8(s, c->acv_Kind, e)) return false;
  switch (c->acv_Kind) {
    case 1: {
      // Parameter and three flags, the host's descriptor, four flags, the closing word.
      if (!u8(s, c->acv_Option, e) || !u8(s, 0, e) || !u8(s, 0, e) || !u8(s, 0, e)) return false;
      // A missing hook, a missing writer and a writer that reports failure all end in the same
      // error, because the descriptor's bytes come from the host.
      if (!hook || !hook->ash_WriteDescriptor || !hook->ash_WriteDescriptor(hook->ash_Context, c->acv_Word, s)) {
        arsd_raise(e, kFileId, 288, kAseuPassedOn | kAseuIoFailure,
                   "arsd_serialise_arfs_converter - CSD serialisation failed!", kConverterFn, kSourceFile);
        return false;
      }
      // The last byte says only whether a hook is set; the pointer itself is not sent.
      return u8(s, 0, e) && u8(s, 0, e) && u8(s, 0, e) && u8(s, 0, e) && u8(s, c->acv_Hook ? 1 : 0, e);
    }
    case 2:
      return ASUS_serialise_uint32(s, c->acv_DestTicket, e) && u8(s, c->acv_Option, e) &&
             u8(s, c->acv_Param ? 1 : 0, e);
    default: {
      // The message is the same for every refused kind, so the line value tells them apart: 247
      // for kind 0, 372 for kind 3 and 377 for the rest.
      const uint32_t line = c->acv_Kind == 0 ? 247 : c->acv_Kind == 3 ? 372 : 377;
      arsd_raise(e, kFileId, line, kAseuPassedOn | kAseuIoFailure, kConverterError, kConverterFn, kSourceFile);
      return false;
    }
  }
}

void arsd_transfer_fn_context_update(ARFS_TransferCtx* c, void* user, ARSD_TransferFn callback, uint8_t flag) {
  c->atc_Flag = flag;
  // Filled before the callback, so entries it leaves alone map to themselves. The second fill
  // clears what a failing callback may have written part way.
  identity(c);
  if (callback && !callback(user, c->atc_Tables, 1, 8, kArsdTransferEntries, kArsdTransferTables, flag)) identity(c);
}

ARFS_TransferCtx* arsd_transfer_fn_context_create(AR_Store* ar_store, void* user, ARSD_TransferFn callback,
                                                  uint8_t flag) {
  // The context is taken from the fill store. The answer is null when the store or its fill store
  // is absent or the allocation gives nothing, and the callback is then not run.
  ARFS_TransferCtx* c = ar_store && ar_store->ars_FillStore ? arfs_transfer_fn_context_alloc(ar_store->ars_FillStore)
                                                            : nullptr;
  if (c) arsd_transfer_fn_context_update(c, user, callback, flag);
  return c;
}

bool arsd_serialise_transfer_fn_context(GIO_Stream* s, ARFS_Inst* fills, void* user, ARSD_TransferFn callback,
                                        uint8_t flag, GER_Inst* e) {
  // The new context is kept in the fill store for the next call. Either branch runs the callback,
  // if there is one, before anything is written.
  if (!fills->afs_Transfer) {
    fills->afs_Transfer = arsd_transfer_fn_context_create(fills->afs_ArStore, user, callback, flag);
    if (!fills->afs_Transfer) {
      arsd_raise(e, kFileId, 152, kAseuPassedOn | kAseuIoFailure,
                 "GIO_write - could not create transfer context during serialisation.",
                 "arsd_serialise_transfer_fn_context", kSourceFile);
      return false;
    }
  } else {
    arsd_transfer_fn_context_update(fills->afs_Transfer, user, callback, flag);
  }
  const ARFS_TransferCtx* c = fills->afs_Transfer;
  if (!u8(s, c->atc_Flag, e)) return false;
  for (uint32_t t = 0; t < kArsdTransferTables; ++t) {
    // Each table goes out whole, straight after the flag and with no count, so the table sizes are
    // part of the format.
    if (!arsd_write_bytes(s, c->atc_Tables[t], kArsdTransferEntries)) {
      asus_write_failed(s, e, kFileId, __LINE__, "arsd_serialise_transfer_fn_context");
      return false;
    }
  }
  return true;
}

bool arsd_transfer_fn_apply(const ARFS_TransferCtx* c, uint8_t* const* channels, uint32_t step, uint32_t bits,
                            int32_t count, int32_t channel_count) {
  // Channels beyond the number of tables keep their samples, and a count of zero or less changes
  // nothing.
  const int32_t n = channel_count < static_cast<int32_t>(kArsdTransferTables) ? channel_count
                                                                              : static_cast<int32_t>(kArsdTransferTables);
  for (int32_t ch = 0; ch < n; ++ch) {
    const uint8_t* table = c->atc_Tables[ch];
    uint8_t* p = channels[ch];
    // The step is in bytes, so interleaved samples work when each channel pointer starts at its
    // own first sample.
    for (int32_t i = 0; i < count; ++i, p += step) {
      if (bits == 8) {
        *p = table[*p];
      } else {
        // Any depth other than 8 is handled as 16 bits, copied through a local because the pointer
        // may not be aligned. The high byte picks the entry and the result fills both bytes:
        // 0x1234 looks up 0x12, and an entry of 0x80 gives 0x8080. The low byte of the sample has
        // no effect.
        uint16_t v;
        std::memcpy(&v, p, sizeof v);
        v = static_cast<uint16_t>(table[v >> 8] * 0x101);
        std::memcpy(p, &v, sizeof v);
      }
    }
  }
  return true;
}
