// The pattern print's object is not built yet.
#include "driver/ddi/not_built.h"
#include "driver/imaging/pattern_print.h"

BOOL PatternPrintCreate(Pdev*) {
  ReportNotBuilt("PatternPrintCreate (pattern print)");
  return FALSE;
}
BOOL PatternPrintConfigure(Pdev*, BOOL) { return FALSE; }
BOOL PatternPrintResetPage(Pdev*) { return FALSE; }
BOOL PatternPrintRenderBand(SURFOBJ*, Pdev*) { return FALSE; }
void PatternPrintDestroy(void*) {}
