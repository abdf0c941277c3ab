// Page temporary files are not built yet: no file is ever admitted, so none exists.
#include "driver/ddi/not_built.h"
#include "driver/ddi/page_files.h"

bool SpoolPageFileMayCreate(Pdev*, int32_t, uint32_t) { return false; }
bool SpoolPageFileOpen(Pdev*, int32_t) {
  ReportNotBuilt("SpoolPageFileOpen (page temporary files)");
  return false;
}
bool SpoolPageFileClose(Pdev*) { return false; }
bool SpoolPageFileIsOpen(Pdev*) { return false; }
bool SpoolPageFileIsComplete(Pdev*, int32_t) { return false; }
uint64_t SpoolPageFileBandOrigin(Pdev*, int32_t) { return 0; }
bool SpoolPageFileReplay(Pdev*, int32_t, bool* done) {
  ReportNotBuilt("SpoolPageFileReplay (page temporary files)");
  if (done != nullptr) *done = true;
  return false;
}
bool SpoolPageFileDelete(Pdev*, int32_t) { return false; }
