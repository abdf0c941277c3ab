// Questions the validation, merging and resolution of device modes ask about private settings
// and paper lists, the test of a printer colour profile, and two small device-mode
// operations. (The paper-separation and layout questions live beside the resolution.)
#pragma once

#include <cstdint>

#include "driver/settings/capability_client.h"
#include "driver/settings/devmode.h"
#include "driver/settings/printer_context.h"
#include "platform/win_types.h"

constexpr uint32_t kWholeChain = 236;  // GetWordsAfterInChain: every word of the chain

// 1 when word 24 is a paper id of the applicable list (document list when the papers may
// differ, else the output list); IsOutputPaperInList the same for word 28 and the output list.
int IsDocumentPaperInList(PrinterContext* context, HANDLE printer, const PrivateSettings* settings);
int IsOutputPaperInList(PrinterContext* context, HANDLE printer, const PrivateSettings* settings);
// Layout 0 with word 166 = 1: separate papers and the document paper's flag 0x8 together;
// any other layout: whether the papers may differ.
int IsPlainLayoutPaperFlagged(PrinterContext* context, HANDLE printer, CapabilityDatabase* db,
                              const PrivateSettings* settings, uint16_t doc_paper_number);
// 1 unless item 4174 lists no value 1 or item 4177 has no entries (1 when no database loads).
int IsFixedListModeSupported(HANDLE printer, const DriverDevmode* dm);
// 1 when the public media type is in the intersection of items 4110 and 4200 (1 when no
// database loads).
int IsMediaTypeAllowed(HANDLE printer, const DriverDevmode* dm);
// The chain of item 4107 after word (kWholeChain: all of it) in a new array, *count entries,
// *flag 1; NULL with flag 0 when the word is not in the chain or is its last; NULL with flag 1
// when the chain is empty or unanswered. Entries naming a word at or past 236 are left out.
uint32_t* GetWordsAfterInChain(HANDLE printer, CapabilityDatabase* db, const PrivateSettings* settings, uint32_t word,
                               int32_t* count, uint32_t* flag);
// A printer RGB profile of version 2 or 4 (any before Windows 6.0): the name is a plain file
// name in the colour directory (path_flag 0; at most 260 characters in all) or a whole path.
int IsValidPrinterRgbProfile(const WCHAR* name, uint32_t path_flag);
// 1 when the colour-adjustment words (11-17, 144, 146, 147, 194, 195, 203, a pattern-print
// layout, then 18 or the profile words by word 144) equal the printer's default settings; text
// is the device mode's profile name or NULL.
int AdjustmentWordsMatchDefaults(HANDLE printer, const WCHAR* text, const PrivateSettings* settings);
// dmSize 188, 212, 220 give 0x320, 0x400, 0x401; any other the mode's own dmSpecVersion.
uint16_t GetSpecVersionFromSize(const DriverDevmode* dm);
// The settings block the private part's offset (byte 16) points at: a multiple of 4 and at
// most 4924 - 944, so that the whole block lies inside the private part; else NULL.
PrivateSettings* GetPrivateBlockPointer(DevmodePrivate* pv);

// Settles the words of item 4107's chain after changed (kWholeChain: all of them) against their
// allowed lists: a word not listed takes the preferred entry (mark 2), else the default (mark 1,
// else the first); a changed media type clears words 204, 205, 207, 208 and brings word 8 to its
// default. 1 on success, also when nothing follows changed; 0 with the settings as they came
// when a list is missing or empty, the chain is empty, or the printer-data setting cannot be read.
int ResolveDependentWords(PrinterContext* context, CapabilityDatabase* db, DevmodePrivate* priv,
                          PrivateSettings* settings, uint32_t changed);
