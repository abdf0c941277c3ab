// Recording of photo sources by the drawing hooks: each qualifying blit's source is keyed
// by its page rectangle and sampled once into a statistics context of the page's source
// list (or into the one shared context).
#pragma once

#include <cstdint>

#include "driver/ddi/pdev.h"

// band: the band surface (its device record behind it); dst_rect in band coordinates.
// 1 when recorded, already recorded or nothing to gather; 0 on failure (correction off,
// no memory, a failed statistics call).
int PhotoCorrRecordSource(SURFOBJ* band, SURFOBJ* source, XLATEOBJ* xlate, const RECTL* dst_rect, void* ignored,
                          uint16_t hook, uint32_t rop);

// At the end of the recording pass: merges overlapping sources and analyses every context,
// with the model's option blob (capability item 4166) when option bit 29 asks for it.
// Contexts the analysis refuses are discarded (their sources print unchanged). True, or
// false when the shared context's analysis failed for another reason than a refusal.
bool PhotoCorrAnalyseSources(Pdev* pdev);
