// The colour-adjustment pattern print's object, made for layout kind 8. Not built yet:
// creating it reports so and fails; the other entries are reached only with an object.
#pragma once

#include "driver/ddi/pdev.h"
#include "platform/win_gdi.h"

BOOL PatternPrintCreate(Pdev* pdev);
BOOL PatternPrintConfigure(Pdev* pdev, BOOL flag);
BOOL PatternPrintResetPage(Pdev* pdev);
BOOL PatternPrintRenderBand(SURFOBJ* band, Pdev* pdev);
void PatternPrintDestroy(void* object);
