// Keeps a driver device mode's public DEVMODEW fields and its settings words in step, and
// derives the page geometry the renderer needs: paper sizes, margins, printable areas,
// borderless overhang, N-up cell scale, fit ratio, quality record, colour mirror and
// resolution. Lengths are in 0.01 mm.
#pragma once

#include <cstdint>

#include "driver/settings/capability_client.h"
#include "driver/settings/devmode.h"
#include "driver/settings/printer_context.h"

constexpr uint32_t kBorderlessEntryWords = 9;  // {amount, top, left, width, height, ...}

// Carries the public fields an application set into the settings words. False when a
// required list is not answered (the device mode may then be partly updated).
bool MapPublicFieldsToSettings(PrinterContext* context, DriverDevmode* dm, PrivateSettings* settings);

// The copies and collate an application set (DM_COPIES; DM_COLLATE below 2 when the print
// processor makes copies) into ps_Copies and ps_Collate; the resolution then keeps them
// within what the settings allow.
void MapCopiesAndCollateToSettings(PrinterContext* context, const DEVMODEW& pub, PrivateSettings* settings);

// Writes the public fields back from the settings and computes the private geometry. False
// when a required step fails.
bool DeriveDevmodeFromSettings(PrinterContext* context, DriverDevmode* dm, PrivateSettings* settings);

// Whether the back side is turned (driver item 4199 with ps_Word111, folded with items
// 4208/4873 and ps_Feature37); *turned is 0 or 1, and with store set also ps_Word140. 1.
int IsBackSideTurned(HANDLE printer, CapabilityDatabase* db, int store, PrivateSettings* settings, uint32_t* turned);

// min(100 x ow / dw, 100 x oh / dh), a non-positive document side counting as 0, clamped to
// 20 to 400.
uint32_t FitPercent(int32_t doc_width, int32_t doc_height, int32_t out_width, int32_t out_height);

// FitPercent of the document and output papers' printable sizes; 100 when not computable.
uint32_t ComputePaperScalePercent(PrinterContext* context, CapabilityDatabase* db, const DevmodePrivate* priv);

// A single base entry scaled to extension amount 0 to 3 for a paper of width x height. False
// for another amount.
bool ScaleBorderlessEntry(uint32_t amount, int32_t paper_width, int32_t paper_height, const int32_t* entry,
                          int32_t* scaled);

// The borderless entry for ps_BorderlessExtension (item 4211 for the settings with
// ps_Word140 stored), the four overhang deltas {top, left, right, bottom} and turned.
bool ComputeBorderlessMargins(HANDLE printer, CapabilityDatabase* db, const PrivateSettings* settings,
                              int32_t paper_width, int32_t paper_height, int32_t* entry, int32_t* deltas,
                              uint32_t* turned);

// Refreshes pv_ColorMirror from the settings, leaving the slots skip_a and skip_b (18: none).
void FillColorMirror(DevmodePrivate* priv, const PrivateSettings* settings, uint32_t skip_a, uint32_t skip_b);
