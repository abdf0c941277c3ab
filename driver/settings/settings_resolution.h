// Brings a settings block into a state the printer model accepts: words forced into their
// ranges, effective words derived from requested ones, papers and media from the model's
// lists, texts terminated. This covers the rules device-mode validation, merging and
// conversion rely on; options the model defines beyond them are carried unchanged.
#pragma once

#include <cstdint>

#include "driver/settings/capability_client.h"
#include "driver/settings/devmode.h"
#include "driver/settings/printer_context.h"

// Pattern print and the poster and page options are never carried into the print helper
// process: they become 0, and a pattern-print layout takes default_layout (0 when that is
// pattern print too).
void ClearPrintHelperOptions(PrivateSettings* settings, uint32_t default_layout);

// 1 when the layout lets the document paper differ from the output paper.
int HasSeparateDocumentPaper(PrinterContext* context, CapabilityDatabase* db, const PrivateSettings* settings);

// 1 when root item 341 is 2 (an output paper with any layout) or the layout is normal or N-up.
int IsPlainOrNupLayout(HANDLE printer, CapabilityDatabase* db, const PrivateSettings* settings);

// 1 when the document paper's record in the applicable list (document list when the papers
// are separate, else output list) has kPaperSpecial: the paper asks for an output paper of
// its own. The record is the custom one of doc_paper_number for a custom paper, else the
// first with the paper id. 0 without a record or list.
int IsDocumentPaperFlagged(PrinterContext* context, HANDLE printer, CapabilityDatabase* db,
                           const PrivateSettings* settings, uint16_t doc_paper_number);

// 1 when the output paper must be the document paper: a normal or N-up layout (or any with
// root item 341 = 2) whose ps_LayoutFallbackNormal is 1, unless the document paper's record
// asks for an output paper of its own.
int OutputPaperFollowsDocument(PrinterContext* context, HANDLE printer, CapabilityDatabase* db,
                               const PrivateSettings* settings, uint16_t doc_paper_number);

// The layout a refused layout falls back to: 0, 7 or 8.
uint32_t GetFallbackLayoutKind(PrinterContext* context, CapabilityDatabase* db, uint32_t layout,
                               const PrivateSettings* settings);

// Recomputes one effective word from its request and the printer's conditions: 36, 37, 65 to
// 71, 85, 104, 112, 119, 121, 132 and 189. False for any other index (nothing changes).
bool ApplyDerivedSetting(PrinterContext* context, HANDLE printer, CapabilityDatabase* db, uint32_t index,
                         PrivateSettings* settings);

// After a listed word has changed (236: the whole list pass is done): the paper source (7)
// revalidates the layout, word 169 is clamped, and words 4, 5 and 236 settle what depends on
// them (media type, borderless, grayscale request, feature 106, the item-4136 flag, the
// layout). Other indices change nothing. False when a required rule fails or index > 236.
bool ApplyChangedSettingsWord(PrinterContext* context, HANDLE printer, CapabilityDatabase* db, uint32_t index,
                              DevmodePrivate* priv, PrivateSettings* settings);

// The layout kept when allowed, else its fallback; 6 and unknown layouts take the default.
// False when the defaults cannot be read.
bool ValidateLayoutKind(PrinterContext* context, CapabilityDatabase* db, PrivateSettings* settings);
// Word 169 above 3 takes the default.
void ClampWord169(PrivateSettings* settings, const PrivateSettings* defaults);
// A grayscale request (pv_ColorRequest 1) selects colour mode 1 when item 4161 lists it.
void ApplyGrayscaleRequest(HANDLE printer, CapabilityDatabase* db, const DevmodePrivate* priv,
                           PrivateSettings* settings);
// The media type kept when items 4110 and 4200 both list it, else the last entry marked 2,
// the last marked 1 or the first; false on an empty list.
bool ChooseMediaType(HANDLE printer, CapabilityDatabase* db, PrivateSettings* settings);
// Feature 106 off without root item 64; on when requested and item 4196 lists 1.
void ResolveFeature106(HANDLE printer, CapabilityDatabase* db, PrivateSettings* settings);

// Resolves the settings against the database defaults. False when the defaults cannot be read
// or a required list is not answered (words settled so far stay changed).
bool ResolveSettings(PrinterContext* context, CapabilityDatabase* db, DevmodePrivate* priv, PrivateSettings* settings,
                     uint32_t word_count);

// The mode table of item 4212 ({mode, word r, word a, word b} entries): ps_ModeSelector must
// be one of the modes; each entry resets word r and keeps words a and b only when items 4213
// and 4214 (asked for that mode) list them. Entries naming a word at or past 236 are skipped.
// True when 4212 is unanswered; false when 4213 or 4214 gives nothing for a mode.
bool ResolveModeTable(HANDLE printer, CapabilityDatabase* db, PrivateSettings* settings,
                      const PrivateSettings* defaults);
// Words 204 to 208 against their limits (6, 2, 3, 2, 2): reset at the limit or above, or when
// negative while their root item (285 to 288, 300) is non-zero.
void ResolveWords204To208(HANDLE printer, CapabilityDatabase* db, const PrivateSettings* defaults,
                          PrivateSettings* settings);
// Pattern print's mode (layout 8), p being root item 153: 0 becomes 2 (p) or 1 for grayscale;
// 1 stays; 2 is reset without p and becomes 0 for colour; any other value is reset.
void ResolvePatternMode(HANDLE printer, CapabilityDatabase* db, const PrivateSettings* defaults,
                        PrivateSettings* settings);
// Words of options a root item offers: each is off, or reset, unless its item offers it and
// its value is one the option takes (148 to 151, 154, 156, 159, 162, 163, 168, 187, 188, 193,
// 209).
void ResolveRootItemWords(HANDLE printer, CapabilityDatabase* db, const PrivateSettings* defaults,
                          PrivateSettings* settings);
// Words 167, 182 and the decode values: reset when root item 134 answers 0; otherwise 167 above
// 1 is reset and a 182 other than its default must be listed by root item 137.
void ResolveDecodeWords(HANDLE printer, CapabilityDatabase* db, const PrivateSettings* defaults,
                        PrivateSettings* settings);
// The colour-adjustment words by item 4105's sixteen availability slots (required): a word whose
// slot is unavailable, or whose value its list or range refuses, is reset; the profile id must
// be one whose file exists; the profile name is kept only as a valid printer RGB profile.
bool ResolveColorAdjustments(HANDLE printer, CapabilityDatabase* db, const PrivateSettings* defaults,
                             PrivateSettings* settings, DevmodePrivate* priv);
// The photo options: offered only with root item 148; the hue follows its preset (steps 49, 98,
// 15, 75, or the own step for preset 0) as 3 x step mod 360; option 82 needs driver item 4172;
// options 98 and 99 need item 4187's list.
void ResolvePhotoSettings(HANDLE printer, CapabilityDatabase* db, const PrivateSettings* defaults,
                          PrivateSettings* settings);
// Poster words (layout 3) and booklet words (all reset without a duplex unit; checked in layout 4).
void ResolvePosterAndBookletWords(HANDLE printer, CapabilityDatabase* db, const PrivateSettings* defaults,
                                  PrivateSettings* settings);
// The quality level, with root item 144: a level item 4116 lists as not selectable (word 3 and
// flag 0) becomes the last flagged level (else the default); any other outside 1 to 3 is reset.
void ResolveQualityLevel(HANDLE printer, CapabilityDatabase* db, const PrivateSettings* defaults,
                         PrivateSettings* settings);
