// Form files are not built yet: no writer or reader is ever made.
#include "driver/ddi/forms.h"
#include "driver/ddi/not_built.h"

uint32_t FormStartRegister(Pdev*, void** writer) {
  ReportNotBuilt("FormStartRegister (form files)");
  if (writer != nullptr) *writer = nullptr;
  return kFormFailed;
}
bool FormWritePageStart(void*, uint32_t, uint32_t, Pdev*) { return false; }
bool FormWriteRows(void*, const void*, int32_t, uint32_t, uint32_t, bool, uint32_t) { return false; }
bool FormWritePageEnd(void*, uint64_t) { return false; }
bool FormPageIsComplete(void*, uint32_t) { return false; }
uint64_t FormPageBandOrigin(void*, uint32_t) { return 0; }
bool FormFinishRegister(void*, Pdev*) { return false; }

uint32_t FormOpenOverlay(Pdev*, void** reader) {
  ReportNotBuilt("FormOpenOverlay (form files)");
  if (reader != nullptr) *reader = nullptr;
  return kFormFailed;
}
bool FormReadPageStart(void*) { return false; }
bool FormReadRows(void*, uint32_t, const uint8_t**, uint32_t*, int32_t*) { return false; }
bool FormReadPageEnd(void*) { return false; }
bool FormReaderMultiPage(void*) { return false; }
bool FormOverlayClose(void*) { return true; }
