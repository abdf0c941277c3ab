// Colour tickets: handles of a host's colour-management layer, reached only through
// its operations table (ARR_GcmInterface). Each wrapper calls one operation and, when
// it fails, moves the layer's "GCM_Error" into the caller's holder as an engine error.
// This system's host supplies no interface; the wrappers serve a host that does.
#pragma once

#include <cstddef>
#include <cstdint>

struct GER_Inst;
struct GMM_Inst;

using cticket = void*;

// Word 0 is the interface's context; slot n is the n-th word after it. Every
// operation but slot 1 answers true on success. Deserialise has a slot of its own
// (6): slot 5 is the render-space change.
struct ARR_GcmInterface {
  void* agi_Context;
  GER_Inst* (*agi_TicketError)(cticket t);                                        // 1
  bool (*agi_Clone)(cticket t, GER_Inst* err, uint8_t flag, void* out);           // 2
  bool (*agi_Keep)(cticket t);                                                    // 3
  bool (*agi_Release)(cticket t);                                                 // 4
  bool (*agi_ChangeRenderSpace)(cticket t, void* a, void* b, uint32_t c, uint8_t d,
                                uint8_t e);                                       // 5
  bool (*agi_Deserialise)(void* context, void* a, void* b, GMM_Inst* alloc,
                          GER_Inst* err);                                         // 6
  bool (*agi_GreyDetectMode)(cticket t, uint8_t* mode, float* first, float* second);  // 7
  void* agi_Slot8;
  void* agi_Slot9;
  bool (*agi_PostConvMode)(cticket t, void* out);                                 // 10
  bool (*agi_RenderSpaceInfo)(cticket t, void* a, void* b);                       // 11
  bool (*agi_OutputSpaceInfo)(cticket t, void* a);                                // 12
  void* agi_Slot13;
  void* agi_Slot14;
  bool (*agi_ValidateCsd)(void* context, void* csd, GER_Inst* err, uintptr_t word);  // 15
  void* agi_Slot16;
  void* agi_Slot17;
  bool (*agi_CsdPointers)(cticket t, void* a, void* b, void* out);                // 18
  void* agi_Slot19;
  bool (*agi_InputCsdPointers)(cticket t, void* a, void* b, void* c);             // 20
  void* agi_Slots21to32[12];
  bool (*agi_TicketId)(cticket t, uint32_t* id);                                  // 33
  void* agi_Slot34;
  bool (*agi_InputCsdIsNoop)(cticket t, void* a, uint32_t b, uint32_t c, void* d);  // 35
};
static_assert(offsetof(ARR_GcmInterface, agi_Release) == 4 * sizeof(void*));
static_assert(offsetof(ARR_GcmInterface, agi_GreyDetectMode) == 7 * sizeof(void*));
static_assert(offsetof(ARR_GcmInterface, agi_ValidateCsd) == 15 * sizeof(void*));
static_assert(offsetof(ARR_GcmInterface, agi_CsdPointers) == 18 * sizeof(void*));
static_assert(offsetof(ARR_GcmInterface, agi_TicketId) == 33 * sizeof(void*));
static_assert(offsetof(ARR_GcmInterface, agi_InputCsdIsNoop) == 35 * sizeof(void*));

// Each answers the operation's result; a failure leaves the ticket's error (if it
// holds one) in err as "ARR_ErrNum". An operation that fails without an error in the
// ticket's holder leaves err as it was: the caller raises its own.
bool ASEU_cticket_get_render_space_info(const ARR_GcmInterface* gcm, cticket t, void* a, void* b,
                                        GER_Inst* err);
bool ASEU_cticket_get_output_space_info(const ARR_GcmInterface* gcm, cticket t, void* a,
                                        GER_Inst* err);
bool ASEU_cticket_get_csd_pointers(const ARR_GcmInterface* gcm, cticket t, void* a, void* b,
                                   void* out, GER_Inst* err);
bool ASEU_cticket_change_render_space(const ARR_GcmInterface* gcm, cticket t, void* a, void* b,
                                      uint32_t c, uint8_t d, uint8_t e, GER_Inst* err);
bool ASEU_cticket_keep(const ARR_GcmInterface* gcm, cticket t, GER_Inst* err);
bool ASEU_cticket_get_id(const ARR_GcmInterface* gcm, cticket t, uint32_t* out, GER_Inst* err);
bool ASEU_cticket_get_input_csd_pointers(const ARR_GcmInterface* gcm, cticket t, void* a, void* b,
                                         void* c, GER_Inst* err);
bool ASEU_cticket_get_post_conv_mode(const ARR_GcmInterface* gcm, cticket t, void* out,
                                     GER_Inst* err);
bool ASEU_cticket_get_grayscale_detect_mode(const ARR_GcmInterface* gcm, cticket t,
                                            uint8_t* mode, float* first, float* second,
                                            GER_Inst* err);
bool ASEU_input_csd_is_noop(const ARR_GcmInterface* gcm, cticket t, void* a, uint32_t b,
                            uint32_t c, void* d, GER_Inst* err);
// Moves the ticket's current error into err (after an operation of the table failed).
void ASEU_get_gcm_err(const ARR_GcmInterface* gcm, cticket t, GER_Inst* err);
// A failed release leaves "ARR_ErrNum" (its number | 0x40000) with "GCM_CticketRelease failed".
bool ASEU_cticket_release(const ARR_GcmInterface* gcm, cticket t, GER_Inst* err);
// These run the operation with a scratch holder from `alloc`; without one they fail
// with "GCM_Error" 1 and an out-of-memory message, calling nothing.
bool ASEU_cticket_clone(const ARR_GcmInterface* gcm, cticket t, GMM_Inst* alloc, uint8_t flag,
                        void* out, GER_Inst* err);
bool ASEU_validate_csd(const ARR_GcmInterface* gcm, void* csd, GMM_Inst* alloc, uintptr_t word,
                       GER_Inst* err);
bool ASEU_cticket_deserialise(const ARR_GcmInterface* gcm, void* a, void* b, GMM_Inst* alloc,
                              GER_Inst* err);
