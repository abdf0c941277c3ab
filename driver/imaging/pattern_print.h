// The colour-adjustment pattern print: captures what GDI drew into the layout's source cell
// while the bands pass over it and fills every cell of the layout with that content through
// the cell's own colour variation. Created at job-stage opening (layout kind 8), configured
// at every document-stage opening, reset per page, run over every finished band, destroyed at
// job-stage closing. Any failure releases the object and clears pd_PatternPrint: the job goes
// on without the pattern.
#pragma once

#include <cstdint>

#include "driver/ddi/pdev.h"
#include "driver/imaging/pattern_curve_lists.h"
#include "driver/imaging/pattern_layout.h"
#include "platform/win_gdi.h"

// Indexes of the eight adjustment settings (signed bytes).
enum PatternSetting : uint32_t {
  kPatToneRed = 0,
  kPatToneGreen = 1,
  kPatToneBlue = 2,
  kPatDensity = 3,
  kPatContrast = 4,
  kPatShiftA = 5,
  kPatShiftB = 6,
  kPatFixedCurve = 7,
};
constexpr uint32_t kPatternSettings = 8;

struct PatternPrintObject {
  const PatternLayoutRecord* ppo_Layout;
  uint8_t* ppo_Source;      // captured source cell, B, G, R; (rows + 1) x row length; white when made
  uint32_t ppo_SourceSize;  // bytes of ppo_Source, the spare byte not counted
  uint32_t ppo_RowLength;   // pixels a buffer row
  uint32_t ppo_Rows;
  uint8_t* ppo_Mask;  // the source cell's drawn-area mask, 1 bit a pixel, (rows + 1) x stride
  uint32_t ppo_MaskSize;
  uint32_t ppo_MaskStride;  // row length / 8 + 1
  uint32_t ppo_MaskRows;
  uint32_t ppo_CellCount;
  uint32_t ppo_Progress;  // cells finished on this page
  uint32_t ppo_Kind;      // 0 hexagonal, 1 square contrast/density, 2 square shift
  PatternPrintCurveLists* ppo_Curves;
  int8_t ppo_Settings[kPatternSettings];  // PatternSetting order
  uint32_t ppo_PageWidth, ppo_PageHeight;  // of the portrait page, pixels
  uint32_t ppo_Margins[4];                 // m1 ... m4: left, top, right, bottom of the portrait page
  uint32_t ppo_BalanceOff;                 // grey or monochrome job: the tone settings are off
  uint32_t ppo_Odd;                        // orientation 1 or 3
  uint32_t ppo_GraySource;                 // the captured source is turned grey
  const uint8_t* ppo_FixedCurve;           // kind 2
};

// Makes the object with its curve lists into pd_PatternPrint (any object there is destroyed
// first). FALSE, with nothing left behind, when memory runs out or pdev is null.
BOOL PatternPrintCreate(Pdev* pdev);
// Chooses the layout from the record's pattern settings and frame, (re)allocates the buffers
// when the layout, page size or orientation parity changed, copies the adjustment settings
// and builds the curves they need. On any failure (also kind, size, step or fixed-curve index
// out of range) the object is released, pd_PatternPrint cleared and FALSE returned.
BOOL PatternPrintConfigure(Pdev* pdev, BOOL gray_source);
// Progress 0 for a new page of the record's object; FALSE when it has none.
BOOL PatternPrintResetPage(Pdev* pdev);
// Runs the pattern over a finished band (the record's band position and size). On failure
// the object is released, pd_PatternPrint cleared and FALSE returned; the band then holds
// what was drawn plus any cells already filled.
BOOL PatternPrintRenderBand(SURFOBJ* band, Pdev* pdev);
// Releases buffers, curves and lists and the object (a PatternPrintObject, as held in
// pd_PatternPrint); null is ignored. The caller clears the field.
void PatternPrintDestroy(void* object);
// As PatternPrintDestroy; the object block itself only with flag bit 0.
void PatternPrintDelete(PatternPrintObject* object, uint32_t flag);

// Parts, exposed for tests and the imaging tool.
BOOL PatternPrintSetupBuffers(PatternPrintObject* object);
void PatternPrintFreeBuffers(PatternPrintObject* object);
void PatternPrintCopySettings(PatternPrintObject* object, const Pdev* pdev);
BOOL PatternPrintBuildTables(PatternPrintObject* object);
// Cell's rectangle on the page in band coordinates (orientation 0 ... 3, margins included),
// before any clipping; FALSE for a cell or orientation out of range.
BOOL PatternPrintCellRect(const PatternPrintObject* object, uint32_t orientation, uint32_t cell, RECTL* out);
// One band: every cell that meets it, in the orientation's order, from the first unfinished.
BOOL PatternPrintProcessBand(PatternPrintObject* object, SURFOBJ* band, Pdev* pdev);
