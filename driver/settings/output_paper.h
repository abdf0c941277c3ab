// The output paper agreeing with the document paper during settings resolution: it follows
// the document paper where the layout prints the page on that paper, falls back to the
// default where the output list no longer offers it, and the fit scale and size class follow.
// For the colour-adjustment pattern print only output papers large enough are offered.
#pragma once

#include <cstdint>

#include "driver/settings/capability_client.h"
#include "driver/settings/devmode.h"
#include "driver/settings/paper_list.h"
#include "driver/settings/printer_context.h"

struct PaperSize {
  int32_t width, height;  // 0.01 mm
};

// Brings pv_OutPaperId, words 28 to 31, 23 and 180 of the private part in line. Always 1;
// without a document record for pv_DocPaperId the scale (word 23) is left alone.
int ResolveOutputPaper(PrinterContext* context, DevmodePrivate* pv);
// The pattern print's output paper within settings resolution: only papers large enough for
// the pattern are offered. A listed word 28 is kept; otherwise the filtered record with
// default_paper_id, else its first, with the fit scale (word 23) and size class (word 180).
// 0 when no paper fits (the caller takes the default record, as for other layouts).
int ResolvePatternOutputPaper(PrinterContext* context, CapabilityDatabase* db, DevmodePrivate* pv, PrivateSettings* s,
                              uint32_t default_paper_id);
// Size class of the document record on the output record (a custom output takes the
// document's size); a class of 0 reported as 1; the default settings' word 180 when either
// record is missing.
int32_t GetPaperSizeClass(PrinterContext* context, const DevmodePrivate* pv, const PaperRecord* doc, int32_t doc_count,
                          const PaperRecord* out, int32_t out_count);
// 0, 1 or 2 for a document size fitted onto an output size; -1 for unusable sizes.
int32_t ClassifyFittedSize(PaperSize document, PaperSize output);
// The output records (freed here) that fit the pattern print's minimum; a new array, *count
// updated; NULL when none fits or the document list cannot be had.
PaperRecord* FilterPaperListForPatternPrint(PrinterContext* context, HANDLE printer, CapabilityDatabase* db,
                                            const DevmodePrivate* pv, const PrivateSettings* settings,
                                            PaperRecord* records, int32_t* count);
// The smallest paper the pattern print of a document printable size needs, limited to the
// printable area of the largest custom size; *out unchanged without a positive ratio.
void GetPatternPrintMinimumSize(HANDLE printer, CapabilityDatabase* db, const PrivateSettings* settings,
                                PaperSize document, PaperSize* out);
// 1 when record can hold size (custom output records through the document's custom record).
int PaperFitsSize(const DevmodePrivate* pv, PaperSize size, const PaperRecord* doc, int32_t doc_count,
                  const PaperRecord* record);
