// DUDU: the serialising receptor. A core receptor whose face and band submits write
// the canvas to an output stream that the creator's callbacks open, in the hardware
// fillmap form (the only form the core defaults leave), and whose finishes run at
// once. This build runs inline: everything happens on the submitting thread.
#pragma once

#include <cstdint>

#include "ostra/arr/ap/apcr/apcr-caps.h"
#include "ostra/arr/ap/apcr/apcr.h"

struct APHR_Inst;
struct GAM_Inst;
struct GER_Inst;
struct GIO_Stream;
struct LOG_Inst;
struct TIOS_Inst;

inline constexpr uint32_t kDuduFileId = 11320;
inline constexpr uint32_t kDuduEventSerialiseStart = 9;
inline constexpr uint32_t kDuduEventSerialiseEnd = 10;

// What the creator supplies to open and release the output (copied by the receptor).
struct DUDU_OutputCallbacks {
  void* doc_User;  // first argument of open
  GIO_Stream* (*doc_Open)(void* user, uint32_t document_id, uint32_t face_id, GER_Inst* err);
  uint64_t doc_KeepOpen;  // non-zero: one stream for every face, closed at the end
  void (*doc_Finished)(DUDU_OutputCallbacks* cb, bool failed);  // may be null
  void (*doc_Release)(DUDU_OutputCallbacks* cb);                // may be null; called once
};
static_assert(sizeof(DUDU_OutputCallbacks) == 5 * sizeof(void*));

// The creator's capability callback, applied to the receptor's local record.
using DUDU_CapabilitiesFn = bool (*)(ARR_ReceptorCapabilities* caps, uint64_t block_size, uint64_t alignment,
                                     const uint8_t* attr_table, uint64_t decoder_block_size, uint64_t further);

struct DUDU_Receptor {
  ARR_Receptor dr_Core;                 // first: the slots
  ARR_ReceptorCapabilities dr_Local;
  ARR_ReceptorCapabilities dr_Render;
  DUDU_OutputCallbacks dr_Output;
  GIO_Stream* dr_Stream;                // open stream, or null
  uint8_t dr_Inline;                    // no serialiser thread
  uint8_t dr_Released;                  // the release callback has run
  uint32_t dr_BandCount;                // bands of the face being written
  uint8_t dr_EndOfJob;
  APHR_Inst* dr_Hardware;               // the hardware fillmap writer
};

// DUDU's defaults for a receptor's local record.
bool DUDU_default_capabilities(ARR_ReceptorCapabilities* caps, uint64_t block_size, uint64_t alignment,
                               const uint8_t* attr_table, uint64_t decoder_block_size, uint64_t further);

// Creates the receptor. The callbacks are the receptor's from the call on: on failure
// their release has run once and null comes back with the error in err.
ARR_Receptor* DUDU_initialise_receptor(void* os_word, uint64_t block_size, uint64_t alignment, GAM_Inst* gam,
                                       TIOS_Inst* tios, LOG_Inst* log, void* optional0, void* optional1,
                                       void* optional2, const uint8_t* attr_table, ARR_HostInterface** host,
                                       const DUDU_OutputCallbacks* callbacks, const ARR_ReceptorCapabilities* caps,
                                       DUDU_CapabilitiesFn caps_fn, GER_Inst* err, uint64_t decoder_block_size,
                                       uint64_t further, bool end_of_job);

// The hardware writer's entry points, behind a seam so that the receptor can be
// tested without it.
struct DUDU_HardwareOps {
  APHR_Inst* (*dho_Create)(TIMM_Inst* alloc, GER_Inst* err);
  void (*dho_Destroy)(APHR_Inst* inst);
  bool (*dho_PageHeader)(ARR_Receptor* r, APHR_Inst* inst, ARR_Canvas* canvas, GIO_Stream* s, GER_Inst* err);
  bool (*dho_Band)(ARR_Receptor* r, APHR_Inst* inst, ARR_Canvas* canvas, void* data, AP_FaceHandle* band,
                   GIO_Stream* s, GER_Inst* err);
};
// Replaces the hardware writer of receptors created from now on; null restores APHR.
const DUDU_HardwareOps* dudu_set_hardware_ops(const DUDU_HardwareOps* ops);

// Closes the output: a stream still open is closed (its buffered bytes delivered), the
// creator is told the outcome. False when the close failed.
bool dudu_output_close(DUDU_OutputCallbacks* cb, GIO_Stream** stream, GER_Inst* err, bool end_of_job);
