// The driver's default settings words for a printer: a built-in table corrected by the
// capability database's default entries and paper size, or the settings of the printer's
// default device mode when it has one. Locale defaults and settings kept in printer data are
// applied on top.
#pragma once

#include <cstdint>

#include "driver/settings/capability_client.h"
#include "driver/settings/devmode.h"
#include "driver/settings/printer_context.h"

// The built-in start of every default settings block.
const PrivateSettings& DefaultSettingsTable();

// GetDefaultSettingsEx in mode 0.
int GetDefaultSettings(PrinterContext* context, CapabilityDatabase* db, PrivateSettings* out, uint32_t word_count);

// The settings of the context's default device mode (in the given mode) when it has one,
// else BuildDefaultSettings. At most min(word_count, 236) words are written. 1 on success.
int GetDefaultSettingsEx(PrinterContext* context, CapabilityDatabase* db, PrivateSettings* out, uint32_t word_count,
                         uint32_t mode);

// The table, then the locale defaults (item 4217, unit words 27 and 31), the database's default
// entries (item 4131, indexes below 236 only), the setting kept in printer data (root items 72,
// 73), the default paper's size (item 4099) and the derived words, all on a whole block; the
// first min(word_count, 236) words go to out on success. 0, out untouched, when the database
// cannot be opened or item 4217, 4131 or 73 is not answered.
int BuildDefaultSettings(PrinterContext* context, CapabilityDatabase* db, PrivateSettings* out, uint32_t word_count);

// Word 135 from the printer-data DWORD that root item 73 (asked with {0, 1, 0, 0, 0}) names,
// when root item 72 answers; 1, or 0 when item 73 gives no name.
int LoadSettingFromPrinterData(HANDLE printer, CapabilityDatabase* db, PrivateSettings* settings);
