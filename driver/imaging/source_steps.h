// The blit hooks' first two source steps: decoding a JPEG or PNG pass-through source and
// deciphering enciphered rows, each giving a temporary bitmap that replaces the source.
#pragma once

#include <cstdint>

#include "driver/ddi/pdev.h"
#include "platform/win_gdi.h"

struct SourceSteps {
  SURFOBJ* ss_Source;      // the source for the rest of the hook (GDI's, or a temporary)
  SURFOBJ* ss_Decoded;     // temporary of the decoding, or null
  SURFOBJ* ss_Deciphered;  // temporary of the deciphering, or null
  uint32_t ss_Format;      // format code the decoder reported, else the source's format
};

// Runs decoding (BMF_JPEG, BMF_PNG sources) and deciphering (kOptEncodedSources) for a hook
// of kind with key (the recorded-source lookup's arguments) on source. steps receives the
// source to use and the temporaries; FALSE when a step fails (the hook fails its call), with
// the temporaries already released. A null source succeeds with nothing done.
BOOL SourceStepsRun(Pdev* pdev, SURFOBJ* source, const RECTL* dest, const RECTL* source_rect, const RECTL* clip,
                    uint32_t kind, uint32_t key, SourceSteps* steps);
// Deletes the temporaries of SourceStepsRun and clears steps.
void SourceStepsRelease(SourceSteps* steps);
