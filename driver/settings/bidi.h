// Printer status over bidirectional communication: each request is made, answered and
// released within one call on the calling thread, in a single-threaded apartment that the
// call ends again when it began it. Answers become PrinterStatusRecords for the data-file
// library. Every operation answers 0 or null on failure and leaves no object or block.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/ole/win_com.h"
#include "platform/win_types.h"

constexpr char16_t kBidiStatusSchema[] = u"\\Printer.Mirel.VQ.Info.PrinterStatus:Value";
constexpr char16_t kBidiPrinterNameSchema[] = u"\\Printer.Mirel.VQ.Info.PrinterName:Value";
constexpr char16_t kBidiDeviceIdSchema[] = u"\\Printer.Mirel.VQ.Info.DeviceIDQBTT:Value";
constexpr char16_t kBidiActionGet[] = u"Get";
constexpr char16_t kBidiActionSet[] = u"Set";
// The driver's own action: "Set" of the printer-name schema with the bidi name as data.
constexpr char16_t kBidiActionSendPrinterName[] = u" MirelVQ_Send_PrinterName";

constexpr uint32_t kFsiStatusValueId = 238;  // the id the FSI status is reported under
constexpr uint32_t kFsiFieldSelector = 1;
constexpr uint32_t kBidiMaxOutputBytes = 1u << 20;  // most output data one request may collect

// Request flags: what BidiCloseRequest has to undo.
constexpr uint32_t kBidiComInitialised = 1;
constexpr uint32_t kBidiSplCreated = 2;
constexpr uint32_t kBidiBound = 4;
constexpr uint32_t kBidiRequestCreated = 8;

// Handed to the data-file library inside the item 4191 request: fixed layout.
struct PrinterStatusRecord {
  uint32_t psr_ValueId;
  uint32_t psr_Type;  // REG_SZ 1, REG_BINARY 3, REG_DWORD 4, 0 none
  uint32_t psr_Size;  // bytes at psr_Data
  uint32_t psr_Reserved12;
  uint64_t psr_Data;  // GlobalAlloc block owned by the record, or 0
  uint32_t psr_Missing;  // 1: the printer holds no such value
  uint32_t psr_Reserved28;
};
static_assert(sizeof(PrinterStatusRecord) == 32);
static_assert(offsetof(PrinterStatusRecord, psr_Type) == 4 && offsetof(PrinterStatusRecord, psr_Size) == 8);
static_assert(offsetof(PrinterStatusRecord, psr_Data) == 16 && offsetof(PrinterStatusRecord, psr_Missing) == 24);

struct PrinterStatusList {
  uint32_t psl_Count;
  uint32_t psl_Reserved4;
  uint64_t psl_Records;  // PrinterStatusRecord[psl_Count], zero-filled when made
};
static_assert(sizeof(PrinterStatusList) == 16 && offsetof(PrinterStatusList, psl_Records) == 8);

inline PrinterStatusRecord* StatusRecords(const PrinterStatusList* list) {
  return reinterpret_cast<PrinterStatusRecord*>(static_cast<uintptr_t>(list->psl_Records));
}

// 1 when Windows is 5.1 or later and, with check_attribute, HasBidiAttribute holds.
int IsBidiAllowed(HANDLE printer, uint32_t check_attribute);
// 1 when PRINTER_INFO_2.Attributes has PRINTER_ATTRIBUTE_ENABLE_BIDI.
int HasBidiAttribute(HANDLE printer);
// The name bidi binds to: the printer's name, or for a "\\CSR|" name its "uNCName" value
// under "DsSpooler" (read bounded, always terminated). New block or null.
WCHAR* GetBidiPrinterName(HANDLE printer);

// Opens, binds and sends one request; 1 when it was sent and its own result is S_OK, the
// objects then staying open for reading (close them with BidiCloseRequest). The thread's
// identity is what it was before when the call returns; a failure to restore it fails the
// call (the objects are closed).
int BidiOpenAndSend(const WCHAR* name, const WCHAR* schema, const WCHAR* action, uint32_t size, const void* data,
                    IBidiSpl** spl, IBidiRequest** request, uint32_t* flags, HANDLE token);
// Undoes what the flags name; 0 when a flag names a null object (the rest is still undone).
int BidiCloseRequest(IBidiSpl* spl, IBidiRequest* request, uint32_t flags);
// All output data, concatenated in index order, into *buffer (size bytes), or into a new
// zero-filled block when size is 0. At most kBidiMaxOutputBytes; a datum that no longer fits
// fails. *collected, when given, receives the bytes copied. On failure a block made here is
// freed and *buffer cleared; a caller's buffer is left alone.
int BidiCollectOutputData(IBidiSpl* spl, IBidiRequest* request, const WCHAR* action, uint32_t size, void** buffer,
                          uint32_t* collected = nullptr);
// One record per output datum; a datum that is no sound status blob leaves its record zero.
// 1, with *list, when the last datum made its record.
int BidiParseStatusResults(IBidiSpl* spl, IBidiRequest* request, PrinterStatusList** list);
int BidiSendRequest(HANDLE printer, const WCHAR* name, const WCHAR* schema, const WCHAR* action, uint32_t size,
                    const void* data, uint32_t buffer_size, void** buffer, HANDLE token);
int BidiGetPrinterStatus(HANDLE printer, const WCHAR* name, uint32_t size, const uint32_t* ids,
                         PrinterStatusList** list, HANDLE token);
int BidiGetDeviceIdStatus(HANDLE printer, const WCHAR* name, uint32_t count, const uint32_t* entries,
                          PrinterStatusList** list, HANDLE token);
// The value of the "FSI" field of a device-id text (selector 1 only), new block or null.
WCHAR* GetFsiField(const WCHAR* text, uint32_t selector);
// A signed 32-bit hexadecimal number as wcstol reads one (white space, sign, "0x"),
// saturating at the 32-bit limits.
int32_t ParseSignedHex32(const WCHAR* text);
// The FSI records of count entries (an entry of 1 asks for it) into zero-filled records;
// 0, with every record's data freed, when the field is missing or negative.
int FillFsiStatusRecords(const uint32_t* entries, uint32_t count, const WCHAR* device_id,
                         PrinterStatusRecord* records);
int BuildFsiStatusList(const uint32_t* entries, uint32_t count, const WCHAR* device_id, const WCHAR* second,
                       PrinterStatusList** list);
// Frees each record's data, the array and the head, and clears *list.
void FreePrinterStatusList(PrinterStatusList** list);
// Frees the data blocks of count records (the array stays).
void FreeStatusRecordData(PrinterStatusRecord* records, uint32_t count);
