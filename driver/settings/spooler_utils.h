// Small stateless operations over the spooler: printer data read into new blocks (also by
// value ids whose names the capability database gives), where the printer and its port are,
// and opening printer handles. Allocated results are GlobalAlloc blocks the caller frees.
// None of them sets the thread's last error.
#pragma once

#include <cstdint>

#include "driver/settings/capability_client.h"
#include "platform/spooler/win_spool.h"
#include "platform/win_types.h"

constexpr char16_t kPrinterDriverDataKey[] = u"PrinterDriverData";
constexpr uint32_t kPortNameChars = 260;

// The printer-data value name of a value id (root item 8 with the id in word 0 of a 5-word
// block), terminated; null when the database gives none. db null opens one for the call.
WCHAR* QueryPrinterDataValueName(HANDLE printer, CapabilityDatabase* db, uint16_t value_id);

// A root item's text asked with a five-word block whose word index holds value, terminated;
// null when the database gives none.
WCHAR* QueryRootTextWithWord(HANDLE printer, CapabilityDatabase* db, uint32_t item, uint32_t index, uint32_t value);

// A value of any type in a new block; *type and *size receive its type and length.
void* GetPrinterDataExAlloc(HANDLE printer, const WCHAR* key, const WCHAR* name, uint32_t* type, uint32_t* size);
// The same for REG_BINARY values only.
void* GetPrinterBinaryDataAlloc(HANDLE printer, const WCHAR* key, const WCHAR* name, uint32_t* size);
void* GetPrinterDataById(HANDLE printer, CapabilityDatabase* db, const WCHAR* key, uint16_t value_id,
                         uint32_t* type, uint32_t* size);
void* GetPrinterBinaryDataById(HANDLE printer, CapabilityDatabase* db, const WCHAR* key, uint16_t value_id,
                               uint32_t* size);
// DeletePrinterDataExW's result under the id's name; 87 when no name can be had. Callers
// count 0 and 2 (absent) alike as success.
uint32_t DeletePrinterDataById(HANDLE printer, CapabilityDatabase* db, const WCHAR* key, uint16_t value_id);
// "PrinterDriverData\<subkey name>" for a subkey id (root item 78), or null.
WCHAR* BuildPrinterDataKeyById(HANDLE printer, uint16_t subkey_id, CapabilityDatabase* db);
// 1 when the value does not exist (the probe answers 2); key null reads the default key.
int IsPrinterDataMissing(HANDLE printer, const WCHAR* key, const WCHAR* name);
// 1 when a REG_DWORD of exactly 4 bytes was read from the default key.
int GetPrinterDataDword(HANDLE printer, const WCHAR* name, uint32_t* value);
int GetPrinterDataExDword(HANDLE printer, const WCHAR* key, const WCHAR* name, uint32_t* value);
// A DWORD value by id, under the subkey root item 77 names when it does. Reads through
// alternate when given. With a missing flag, an absent value gives 1, flag 1 and the value
// untouched; the flag is written on every path.
int GetPrinterDataDwordById(HANDLE printer, CapabilityDatabase* db, HANDLE alternate, uint32_t value_id,
                            uint32_t* value, uint32_t* missing);
// An item's answer with its element count dropped.
void* QueryCapabilityItemData(HANDLE printer, CapabilityDatabase* db, uint16_t item, const void* parameters);

// 1 when PRINTER_INFO_4.pServerName is null.
int IsLocalPrinter(HANDLE printer);
// 1 when PRINTER_INFO_5.pPortName begins with two backslashes; the name is copied into port
// (kPortNameChars units, cut to 259 and terminated) when given.
int GetSharedConnectionPort(HANDLE printer, WCHAR* port);
int IsLocalPrinterOnSharedPort(HANDLE printer);
// 1 when the port name begins with "WSD-" and has at least one more character.
int IsWsdPort(HANDLE printer);
// 1 when the process's file name is exactly "splwow64" ".exe" (case-sensitive).
int IsSplwow64Process();
// The same test on a module path (at most 261 characters are looked at).
int IsSplwow64FileName(const WCHAR* path);
// 1 when the file opens for reading (the handle is closed at once).
int FileExists(const WCHAR* path);

// The shared printer the port names, opened with the defaults; null when the port is no
// such connection or the open fails.
HANDLE OpenPortPrinter(HANDLE printer, PRINTER_DEFAULTSW* defaults);
// OpenPortPrinter while the thread impersonates token. Null, and no handle kept, when the
// thread's identity cannot be restored afterwards.
HANDLE OpenPortPrinterAsUser(HANDLE printer, PRINTER_DEFAULTSW* defaults, HANDLE token);
// A second handle of the printer for reading its status and data. It is opened under the
// printing user's own identity (the thread never becomes the spooler) and with
// PRINTER_ACCESS_USE only, whatever access the defaults ask: reading needs no more, and
// the handle is handed to the data-file library.
HANDLE OpenPrinterAsSpooler(HANDLE printer, PRINTER_DEFAULTSW* defaults);
// A new handle opened while the thread impersonates token; null when the open fails or the
// thread's identity cannot be restored afterwards.
HANDLE OpenPrinterAsUser(HANDLE printer, PRINTER_DEFAULTSW* defaults, HANDLE token);
BOOL ClosePrinterHandle(HANDLE printer);
// GetPrinterW at level (4 or 5) into a new GlobalAlloc block: the probe must fail with
// ERROR_INSUFFICIENT_BUFFER and give a size. NULL on any failure.
BYTE* ReadPrinterInfo(HANDLE printer, uint32_t level);
