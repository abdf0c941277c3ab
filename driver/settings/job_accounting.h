// The printing user's job-accounting id, read into the private device mode: from the user's
// own registry hive, or shared in the printer's data. Also the conversion of a file URL (a
// colour profile's) into a Windows path.
#pragma once

#include <cstdint>

#include "driver/settings/capability_client.h"
#include "driver/settings/devmode.h"
#include "platform/win_types.h"

constexpr uint32_t kAccountingIdChars = 20;  // and a terminator: pv_JobText1
constexpr uint32_t kAccountingReadBytes = 42;
constexpr uint32_t kAccountingValueId = 166;
constexpr uint32_t kAccountingSharedValueId = 167;
constexpr uint32_t kAccountPageLimit = 100;  // pages of accounts searched at most

// True when the printer opens by its PRINTER_INFO_2 name with PRINTER_ALL_ACCESS (the handle
// is closed again).
bool CanOpenPrinterWithFullAccess(HANDLE printer);

// "Software\Mirel\Dozor\PrinterDriver\Accounting\<name>\" in a new block: the printer name, or
// for a "\\CSR|<server>\..." connection "\\<server>\<DsSpooler printerName>". Null when the
// name cannot be read or a connection names no server.
WCHAR* BuildAccountingKey(HANDLE printer);

// pv_JobText1 from the accounting id: printer data (value 166) when value 167 says so or an
// administrator prints on a local printer; else the accounting key of the printing user's own
// hive; else, for a user among the machine's accounts, the printer data. The account search
// runs as the spooler and the user's identity is back before printer data are read. At most
// 20 characters and a terminator are stored; an unreadable id leaves the field as it was.
// 0 when no work buffer can be had or the user's identity could not be restored, else 1.
int ReadJobAccountingUserId(HANDLE printer, CapabilityDatabase* db, DevmodePrivate* pv);

// "file:///" (exactly) dropped, at most 260 characters, '/' turned into '\', "%20" into ' '.
// Null for an empty text.
WCHAR* FileUrlToPath(const WCHAR* text);

// The first length characters of text (fewer when it ends sooner) in a new block, with every
// non-overlapping find that ends within them replaced. Null for a missing or empty argument or
// a find longer than length.
WCHAR* ReplaceAll(const WCHAR* text, uint32_t length, const WCHAR* find, const WCHAR* replacement);
