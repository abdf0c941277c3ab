// Sets both capability records of a receptor, after its initialisation, for the
// software fillmap stream: format 0, the version under test, the banded ROC band
// count and the colour conversion setting. The stream carries 32-bit tile addresses,
// so the image store's jobs must not take the 64-bit form.
#pragma once

#include "ostra/arr/ap/apcr/apcr-caps.h"

inline void swfm_set_capabilities(ARR_ReceptorCapabilities* local, ARR_ReceptorCapabilities* render,
                                  uint16_t version, int32_t bands_before_print, ARR_RendererCSC csc) {
  for (ARR_ReceptorCapabilities* c : {local, render}) {
    c->apc_FillmapFormatType = ARR_SOFTWARE_FILLMAP;
    c->apc_SerFillmapVersion = version;
    c->apc_NBandsBeforePrint = bands_before_print;
    c->apc_RendererCanCSC = csc;
    c->apc_RocCaps.acc_LargeJobs = false;
  }
}
