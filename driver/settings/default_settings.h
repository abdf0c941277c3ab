// The driver's default settings words for a printer: a built-in table corrected by the
// capability database's default entries and paper size, or the settings of the printer's
// default device mode when it has one. Locale defaults and settings kept in printer data are
// not applied here.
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

// The table, then the database's default entries (item 4131, indexes below 236 only), the
// default paper's size (item 4099) and the derived words. 0 when the database cannot be
// opened or item 4131 is not answered.
int BuildDefaultSettings(PrinterContext* context, CapabilityDatabase* db, PrivateSettings* out, uint32_t word_count);
