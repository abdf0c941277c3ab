// Preview files are not built yet.
#include "driver/ddi/not_built.h"
#include "driver/ddi/preview.h"
#include "platform/win_base.h"

// The four preview calls report their own names through ReportNotBuilt and return failure, leaving
// their output pointers unwritten; only CloseHandleIfValid does real work.
HANDLE PreviewOpenFile(const WCHAR*, uint32_t*, uint32_t*, Pdev*) {
  ReportNotBuilt("PreviewOpenFile (print preview)");
  return INVALID_HANDLE_VALUE;
}
bool PreviewWriteInfo(Pdev*, HANDLE, uint32_t) {
  ReportNotBuilt("PreviewWriteInfo (print preview)");
  return false;
}
bool PreviewWriteBmpHeader(Pdev*, HANDLE) {
  ReportNotBuilt("PreviewWriteBmpHeader (print preview)");
  return false;
}
bool PreviewWriteBand(SURFOBJ*, Pdev*, HANDLE) {
  ReportNotBuilt("PreviewWriteBand (print preview)");
  return false;
}
bool CloseHandleIfValid(HANDLE handle) {
  // Nothing to close counts as success, so PreviewOpenFile's INVALID_HANDLE_VALUE can be passed
  // straight in; false means CloseHandle itself failed.
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return true;
  return CloseHandle(handle) != FALSE;
}
