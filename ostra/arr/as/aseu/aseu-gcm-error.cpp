// Colour-ticket wrappers: one operation of the colour-management interface each,
// with its failure moved into the caller's holder as an engine error.
#include "ostra/arr/as/aseu/aseu-gcm-error.h"

#include <cstring>

#include "ostra/arr/as/aseu/aseu-arr.h"
#include "ostra/pell/pell-core/ger/ger.h"

namespace {

// Runs each colour operation and, when it fails, carries the error through ARR_error_propagate
// into the caller's holder. Operations on an existing ticket mostly go through plain, which reads
// the ticket's own holder. Cloning, validation and deserialisation go through with_scratch, which
// lends the operation a temporary holder and destroys it afterwards. Release builds its error
// itself, and ASEU_get_gcm_err only collects what a ticket already holds.
constexpr const char* kSourceFile = "ostra/arr/as/aseu/aseu-gcm-error";
constexpr uint32_t kFileId = 11100;
constexpr uint64_t kScratchMessageBytes = 255;
constexpr uint32_t kGcmNoMemory = 1;
constexpr uint32_t kGcmReleaseFailed = 2;

// The number passed by each wrapper, joined with kFileId, identifies the failing call in the
// diagnostic. Keep these numbers distinct, or two failures will report the same location.
GER_Diag diag_at(uint32_t line, const char* function, const char* message = nullptr) {
  return GER_Diag{GER_location(kFileId, line), message, function, kSourceFile, nullptr};
}

// Moves the ticket's error (if it holds one) into err.
void move_ticket_error(const ARR_GcmInterface* gcm, cticket t, GER_Inst* err, uint32_t line,
                       const char* function) {
  // The TicketError entry is optional in the interface. Without it, or when it returns null, err
  // is left as it was.
  GER_Inst* ticket_err = gcm->agi_TicketError ? gcm->agi_TicketError(t) : nullptr;
  if (!ticket_err) return;
  GER_Diag d = diag_at(line, function);
  // Propagation clears the ticket's holder, so an error is handed over once. A holder without an
  // error makes it return early and leaves err untouched.
  ARR_error_propagate(ticket_err, err, kAseuGcmClass, &d);
}

// The plain form: the ticket's holder is asked for before the operation runs, since
// the operation may replace what it holds.
template <typename Op>
bool plain(const ARR_GcmInterface* gcm, cticket t, GER_Inst* err, uint32_t line,
           const char* function, Op op) {
  GER_Inst* ticket_err = gcm->agi_TicketError ? gcm->agi_TicketError(t) : nullptr;
  const bool ok = op();
  // False does not prove that err was filled: with no ticket holder, or an empty one, the failure
  // is reported by the return value alone. On success the ticket's holder is not read, even if it
  // contains an error.
  if (!ok && ticket_err) {
    GER_Diag d = diag_at(line, function);
    ARR_error_propagate(ticket_err, err, kAseuGcmClass, &d);
  }
  return ok;
}

// The scratch-holder form.
template <typename Op>
bool with_scratch(GMM_Inst* alloc, GER_Inst* err, uint32_t oom_line, const char* oom_message,
                  uint32_t line, const char* function, Op op) {
  GER_InstLegacy* scratch =
      alloc ? GER_legacy_instance_create(alloc, nullptr, 0, 0, kScratchMessageBytes, "") : nullptr;
  if (!scratch) {
    GER_Diag d = diag_at(oom_line, function, oom_message);
    // The operation has not run at this point. This error is raised directly in the GCM class and,
    // unlike the failure below, does not pass through ARR_error_propagate, so err receives no ARR
    // number from here.
    GER_raise(err, kAseuGcmClass, kGcmNoMemory, &d);
    return false;
  }
  const bool ok = op(&scratch->gil_Base);
  if (!ok) {
    GER_Diag d = diag_at(line, function);
    // The scratch holder is separate from err, so a GCM error is first copied into err and then
    // raised again there as its ARR number. If the operation failed without recording anything,
    // err stays unchanged.
    ARR_error_propagate(&scratch->gil_Base, err, kAseuGcmClass, &d);
  }
  // Must follow the propagation, which reads the error and its message from this holder. It runs
  // on success too, dropping anything the operation left there.
  GER_destroy(&scratch->gil_Base);
  return ok;
}

}  // namespace

// The lambda captures by reference, which works because plain calls it before returning. The same
// holds for the other wrappers here.
bool ASEU_cticket_get_render_space_info(const ARR_GcmInterface* gcm, cticket t, void* a, void* b,
                                        GER_Inst* err) {
  return plain(gcm, t, err, 70, "ASEU_cticket_get_render_space_info",
               [&] { return gcm->agi_RenderSpaceInfo(t, a, b); });
}

bool ASEU_cticket_get_output_space_info(const ARR_GcmInterface* gcm, cticket t, void* a,
                                        GER_Inst* err) {
  return plain(gcm, t, err, 121, "ASEU_cticket_get_output_space_info",
               [&] { return gcm->agi_OutputSpaceInfo(t, a); });
}

bool ASEU_cticket_get_csd_pointers(const ARR_GcmInterface* gcm, cticket t, void* a, void* b,
                                   void* out, GER_Inst* err) {
  return plain(gcm, t, err, 183, "ASEU_cticket_get_csd_pointers",
               [&] { return gcm->agi_CsdPointers(t, a, b, out); });
}

bool ASEU_cticket_change_render_space(const ARR_GcmInterface* gcm, cticket t, void* a, void* b,
                                      uint32_t c, uint8_t d, uint8_t e, GER_Inst* err) {
  return plain(gcm, t, err, 338, "ASEU_cticket_change_render_space",
               [&] { return gcm->agi_ChangeRenderSpace(t, a, b, c, d, e); });
}

// Runs no operation and returns nothing, so the caller has to inspect err to learn whether the
// ticket held an error. A second call finds nothing unless a new error was recorded in between.
void ASEU_get_gcm_err(const ARR_GcmInterface* gcm, cticket t, GER_Inst* err) {
  move_ticket_error(gcm, t, err, 377, "ASEU_get_gcm_err");
}

bool ASEU_cticket_keep(const ARR_GcmInterface* gcm, cticket t, GER_Inst* err) {
  return plain(gcm, t, err, 420, "ASEU_cticket_keep", [&] { return gcm->agi_Keep(t); });
}

bool ASEU_cticket_get_id(const ARR_GcmInterface* gcm, cticket t, uint32_t* out, GER_Inst* err) {
  return plain(gcm, t, err, 471, "ASEU_cticket_get_id", [&] { return gcm->agi_TicketId(t, out); });
}

bool ASEU_cticket_get_input_csd_pointers(const ARR_GcmInterface* gcm, cticket t, void* a, void* b,
                                         void* c, GER_Inst* err) {
  return plain(gcm, t, err, 538, "ASEU_cticket_get_input_csd_pointers",
               [&] { return gcm->agi_InputCsdPointers(t, a, b, c); });
}

bool ASEU_cticket_get_post_conv_mode(const ARR_GcmInterface* gcm, cticket t, void* out,
                                     GER_Inst* err) {
  return plain(gcm, t, err, 595, "ASEU_cticket_get_post_conv_mode",
               [&] { return gcm->agi_PostConvMode(t, out); });
}

bool ASEU_cticket_get_grayscale_detect_mode(const ARR_GcmInterface* gcm, cticket t,
                                            uint8_t* mode, float* first, float* second,
                                            GER_Inst* err) {
  return plain(gcm, t, err, 701, "ASEU_cticket_get_grayscale_detect_mode",
               [&] { return gcm->agi_GreyDetectMode(t, mode, first, second); });
}

bool ASEU_input_csd_is_noop(const ARR_GcmInterface* gcm, cticket t, void* a, uint32_t b,
                            uint32_t c, void* d, GER_Inst* err) {
  return plain(gcm, t, err, 860, "ASEU_input_csd_is_noop",
               [&] { return gcm->agi_InputCsdIsNoop(t, a, b, c, d); });
}

bool ASEU_cticket_release(const ARR_GcmInterface* gcm, cticket t, GER_Inst* err) {
  // The ticket is not asked for its holder on this path. A failure is described by the fixed
  // message and number below instead.
  if (gcm->agi_Release(t)) return true;
  constexpr const char* kFunction = "ASEU_cticket_release";
  constexpr const char* kMessage = "GCM_CticketRelease failed";
  GER_Diag first = diag_at(637, kFunction, kMessage);
  GER_raise(err, kAseuGcmClass, kGcmReleaseFailed, &first);
  uint32_t number;
  // The number is read back from err after the first raise. An ARR error there is packed directly,
  // while another class goes through translation.
  if (err && err->ger_ClassKey && std::strcmp(err->ger_ClassKey, kAseuArrClass) == 0) {
    number = err->ger_Category << 16 | err->ger_Number;
  } else {
    number = ARR_error_number(err, nullptr);
  }
  GER_Diag second = diag_at(639, kFunction, kMessage);
  // The wrapped flag is added to whatever number was found: 9 becomes 0x40009, which
  // aseu_err_category places in category 3. A null err also yields 9 here.
  GER_raise(err, kAseuArrClass, number | kAseuWrapped, &second);
  return false;
}

bool ASEU_cticket_clone(const ARR_GcmInterface* gcm, cticket t, GMM_Inst* alloc, uint8_t flag,
                        void* out, GER_Inst* err) {
  // The allocator serves only the scratch holder and is not handed to the clone operation. With a
  // null allocator the clone is never attempted.
  return with_scratch(alloc, err, 246, "No memory for colour ticket cloning error", 260,
                      "ASEU_cticket_clone",
                      [&](GER_Inst* scratch) { return gcm->agi_Clone(t, scratch, flag, out); });
}

bool ASEU_validate_csd(const ARR_GcmInterface* gcm, void* csd, GMM_Inst* alloc, uintptr_t word,
                       GER_Inst* err) {
  // There is no ticket to ask for an error, so the interface's context is passed with the scratch
  // holder, the only place this wrapper looks for the failure.
  return with_scratch(alloc, err, 757, "No memory to validate CS", 769, "ASEU_validate_csd",
                      [&](GER_Inst* scratch) {
                        return gcm->agi_ValidateCsd(gcm->agi_Context, csd, scratch, word);
                      });
}

bool ASEU_cticket_deserialise(const ARR_GcmInterface* gcm, void* a, void* b, GMM_Inst* alloc,
                              GER_Inst* err) {
  return with_scratch(alloc, err, 929, "No memory for deserialisation error", 946,
                      "ASEU_cticket_deserialise", [&](GER_Inst* scratch) {
                        // Here the allocator has two uses: it creates the scratch holder and is
                        // also passed to the operation. The scratch holder is destroyed before the
                        // wrapper returns, so nothing produced by the operation may keep a pointer
                        // to it.
                        return gcm->agi_Deserialise(gcm->agi_Context, a, b, alloc, scratch);
                      });
}
