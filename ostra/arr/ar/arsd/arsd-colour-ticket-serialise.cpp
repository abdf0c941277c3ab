// Colour-ticket records (tag 15): each ticket of the fill store, written by the
// host's serialisation hook.
#define ASUS_FILE_ID 10707
#include "ostra/arr/ap/apcr/apcr.h"
#include "ostra/arr/ar/arfs/arfs.h"
#include "ostra/arr/ar/arif/arif.h"
#include "ostra/arr/ar/arsd/arsd-priv.h"

namespace {
constexpr uint32_t kFileId = 10707;
constexpr const char* kSourceFile = "ostra/arr/ar/arsd/arsd-colour-ticket-serialise";
constexpr const char* kFunction = "arsd_serialise_colour_ticket";
}  // namespace

bool arsd_serialise_colour_ticket(ARR_Receptor*, ARR_Canvas* canvas, GIO_Stream* s, ARR_SerialiseHook* hook,
                                  GER_Inst* e) {
  ARFS_Inst* fills = canvas->acv_FaceStore->afs_ArStore->ars_FillStore;
  const uint32_t count = fills ? fills->afs_TicketCount : 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (!ASUS_serialise_uint8(s, kArsdTagTicket, e) || !ASUS_serialise_uint16(s, static_cast<uint16_t>(i), e)) {
      return false;
    }
    // Without a hook there is no writer of the ticket's bytes.
    if (!hook || !hook->ash_WriteTicket || !hook->ash_WriteTicket(fills->afs_Tickets[i], s, nullptr, true)) {
      arsd_raise(e, kFileId, 94, kAseuPassedOn | kAseuIoFailure, "arsd_serialise_colour_ticket - could not write ticket",
                 kFunction, kSourceFile);
      return false;
    }
  }
  return true;
}
