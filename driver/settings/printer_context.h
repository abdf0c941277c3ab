// The printer context: one printer handle while settings are worked out, with lazy caches of
// the printer's PRINTER_INFO_2, the print processor's capabilities, the printer's default
// driver device mode and its forms. Nearly every settings function takes it first; every
// operation fails (null or 0) on an invalid context. Not shared between threads.
#pragma once

#include <cstddef>
#include <cstdint>

#include "driver/settings/capability_client.h"
#include "driver/settings/devmode.h"
#include "platform/spooler/win_spool.h"
#include "platform/win_types.h"

constexpr uint32_t kPrinterContextSize = 56;
constexpr uint32_t kPrinterContextMagic = 0x1C2D3E4F;

struct PrinterContext {
  uint32_t pc_Size;   // 56
  uint32_t pc_Magic;  // 0x1C2D3E4F
  HANDLE pc_Printer;  // not owned
  PRINTER_INFO_2W* pc_PrinterInfo;
  PRINTPROCESSOR_CAPS_1* pc_ProcessorCaps;  // "PrintProcCaps_EMF"
  DriverDevmode* pc_DefaultDevmode;
  FORM_INFO_1W* pc_Forms;
  uint32_t pc_FormCount;
};
static_assert(sizeof(PrinterContext) == kPrinterContextSize);
static_assert(offsetof(PrinterContext, pc_Printer) == 8 && offsetof(PrinterContext, pc_PrinterInfo) == 16);
static_assert(offsetof(PrinterContext, pc_ProcessorCaps) == 24 && offsetof(PrinterContext, pc_DefaultDevmode) == 32);
static_assert(offsetof(PrinterContext, pc_Forms) == 40 && offsetof(PrinterContext, pc_FormCount) == 48);

// Modes of GetDefaultDevmodeCached.
enum DefaultDevmodeMode : uint32_t {
  kDefaultSavedThenStored = 0,  // the saved device mode, else the stored default
  kDefaultStoredOnly = 1,
};

constexpr char16_t kPrintProcCapsValue[] = u"PrintProcCaps_EMF";

// A new context with empty caches; null for a null handle or when allocation fails.
PrinterContext* CreatePrinterContext(HANDLE printer);

// Frees the cached blocks and the record; anything but a valid context is ignored.
void DestroyPrinterContext(PrinterContext* context);

// True for a non-null record with size 56 and the magic.
bool IsPrinterContextValid(const PrinterContext* context);

// The printer handle, or null for an invalid context.
HANDLE GetPrinterContextHandle(const PrinterContext* context);

// The printer's PRINTER_INFO_2, read once; null on failure (the next call tries again).
PRINTER_INFO_2W* GetPrinterInfo2Cached(PrinterContext* context);

// The print processor's capabilities ("PrintProcCaps_EMF"), read once. Null when the value
// is absent, shorter than the record or not of level 1: callers read all four words.
const PRINTPROCESSOR_CAPS_1* GetPrintProcCapsCached(PrinterContext* context);

// The printer's forms (EnumFormsW level 1 on printer), enumerated once; *count receives the
// entries (0 with null). Only a probe that fails with 122 leads to a read; nothing is cached
// on failure, so a later call enumerates again.
FORM_INFO_1W* GetPrinterFormsCached(PrinterContext* context, HANDLE printer, uint32_t* count);

// The printer's default driver device mode, read once and owned by the context: in mode 0
// the saved device mode, else the stored default; in mode 1 only the stored default. db null
// opens a handle for the call.
const DriverDevmode* GetDefaultDevmodeCached(PrinterContext* context, CapabilityDatabase* db, uint32_t mode);
