/*
 * Creates, checks and frees a printer context and fills its caches on demand. Each getter first
 * tests the size and magic, then hands back a cached block, and only otherwise asks the spooler or
 * the capability database. A block enters the context after its read has succeeded in full, so a
 * null field means "not read yet" and a failure leaves the next call free to try again. The cached
 * blocks belong to the context: callers borrow the pointers, which end with DestroyPrinterContext.
 */
#include "driver/settings/printer_context.h"

#include <cstring>

#include "driver/settings/devmode_store.h"
#include "platform/win_base.h"

namespace {

constexpr DWORD kPrinterInfoLevel2 = 2;
constexpr DWORD kFormInfoLevel1 = 1;
constexpr DWORD kProcessorCapsLevel1 = 1;

// Belongs to the thread and not to one context: while a default is being read, a nested request
// through another context on this thread gets null as well, unless that context has its default
// cached already.
thread_local bool t_reading_default = false;

void FreeIf(void* block) {
  if (block != nullptr) GlobalFree(block);
}

}  // namespace

bool IsPrinterContextValid(const PrinterContext* context) {
  return context != nullptr && context->pc_Size == kPrinterContextSize && context->pc_Magic == kPrinterContextMagic;
}

PrinterContext* CreatePrinterContext(HANDLE printer) {
  if (printer == nullptr) return nullptr;
  // GPTR zero-fills the record, and the getters rely on that: a null cache pointer is their sign
  // that nothing has been read.
  auto* context = static_cast<PrinterContext*>(GlobalAlloc(GPTR, sizeof(PrinterContext)));
  if (context == nullptr) return nullptr;
  context->pc_Size = kPrinterContextSize;
  context->pc_Magic = kPrinterContextMagic;
  context->pc_Printer = printer;
  return context;
}

void DestroyPrinterContext(PrinterContext* context) {
  if (!IsPrinterContextValid(context)) return;
  FreeIf(context->pc_PrinterInfo);
  FreeIf(context->pc_ProcessorCaps);
  FreeIf(context->pc_DefaultDevmode);
  FreeIf(context->pc_Forms);
  context->pc_Magic = 0;  // a stale pointer is then no context
  GlobalFree(context);
}

HANDLE GetPrinterContextHandle(const PrinterContext* context) {
  return IsPrinterContextValid(context) ? context->pc_Printer : nullptr;
}

PRINTER_INFO_2W* GetPrinterInfo2Cached(PrinterContext* context) {
  if (!IsPrinterContextValid(context)) return nullptr;
  if (context->pc_PrinterInfo != nullptr) return context->pc_PrinterInfo;
  DWORD needed = 0;
  // Size probe: with no buffer the call is expected to fail and report the bytes needed, so
  // success or a size of 0 leaves nothing to read.
  if (GetPrinterW(context->pc_Printer, kPrinterInfoLevel2, nullptr, 0, &needed) || needed == 0) return nullptr;
  auto* block = static_cast<BYTE*>(GlobalAlloc(GPTR, needed));
  if (block == nullptr) return nullptr;
  if (!GetPrinterW(context->pc_Printer, kPrinterInfoLevel2, block, needed, &needed)) {
    GlobalFree(block);
    return nullptr;
  }
  // The strings the record points to lie in this same block, so one GlobalFree releases them all.
  context->pc_PrinterInfo = reinterpret_cast<PRINTER_INFO_2W*>(block);
  return context->pc_PrinterInfo;
}

const PRINTPROCESSOR_CAPS_1* GetPrintProcCapsCached(PrinterContext* context) {
  if (!IsPrinterContextValid(context)) return nullptr;
  if (context->pc_ProcessorCaps != nullptr) return context->pc_ProcessorCaps;
  DWORD type = 0;
  DWORD needed = 0;
  // GetPrinterDataW returns an error code, not a BOOL; ERROR_MORE_DATA is the one answer that
  // means the value exists and needs a buffer.
  if (GetPrinterDataW(context->pc_Printer, kPrintProcCapsValue, &type, nullptr, 0, &needed) != ERROR_MORE_DATA) {
    return nullptr;
  }
  // Callers read the whole level-1 record: a shorter or foreign value counts as absent.
  if (needed < sizeof(PRINTPROCESSOR_CAPS_1)) return nullptr;
  auto* block = static_cast<BYTE*>(GlobalAlloc(GPTR, needed));
  if (block == nullptr) return nullptr;
  DWORD got = 0;
  // The value can change between the two calls, so the size is checked again on what was really
  // read before dwLevel is looked at.
  if (GetPrinterDataW(context->pc_Printer, kPrintProcCapsValue, &type, block, needed, &got) != ERROR_SUCCESS ||
      got < sizeof(PRINTPROCESSOR_CAPS_1) ||
      reinterpret_cast<PRINTPROCESSOR_CAPS_1*>(block)->dwLevel != kProcessorCapsLevel1) {
    GlobalFree(block);
    return nullptr;
  }
  context->pc_ProcessorCaps = reinterpret_cast<PRINTPROCESSOR_CAPS_1*>(block);
  return context->pc_ProcessorCaps;
}

FORM_INFO_1W* GetPrinterFormsCached(PrinterContext* context, HANDLE printer, uint32_t* count) {
  if (count != nullptr) *count = 0;
  if (!IsPrinterContextValid(context)) return nullptr;
  // The cache is not keyed by printer: once it is filled, the printer argument no longer matters.
  if (context->pc_Forms != nullptr) {
    if (count != nullptr) *count = context->pc_FormCount;
    return context->pc_Forms;
  }
  DWORD needed = 0;
  DWORD returned = 0;
  if (EnumFormsW(printer, kFormInfoLevel1, nullptr, 0, &needed, &returned) ||
      GetLastError() != ERROR_INSUFFICIENT_BUFFER || needed == 0) {
    return nullptr;
  }
  auto* block = static_cast<BYTE*>(GlobalAlloc(GPTR, needed));
  if (block == nullptr) return nullptr;
  // The count is trusted only as far as the block holds entries.
  if (!EnumFormsW(printer, kFormInfoLevel1, block, needed, &needed, &returned) || returned == 0 ||
      returned > needed / sizeof(FORM_INFO_1W)) {
    GlobalFree(block);
    context->pc_FormCount = 0;
    return nullptr;
  }
  context->pc_Forms = reinterpret_cast<FORM_INFO_1W*>(block);
  context->pc_FormCount = returned;
  if (count != nullptr) *count = returned;
  return context->pc_Forms;
}

const DriverDevmode* GetDefaultDevmodeCached(PrinterContext* context, CapabilityDatabase* db, uint32_t mode) {
  if (!IsPrinterContextValid(context)) return nullptr;
  // The cache does not remember the mode either: whichever device mode was accepted first answers
  // later calls in both modes.
  if (context->pc_DefaultDevmode != nullptr) return context->pc_DefaultDevmode;
  // Reading a stored mode may need the defaults again (cleaning, repair); a nested read
  // finds no default instead of reading forever.
  if (t_reading_default) return nullptr;
  struct Guard {
    Guard() { t_reading_default = true; }
    ~Guard() { t_reading_default = false; }
  } guard;
  CapabilityDatabase* own = nullptr;
  if (db == nullptr) {
    own = OpenCapabilityDatabase(context->pc_Printer);
    if (own == nullptr) return nullptr;
    db = own;
  }
  // Printer data is outside input: a mode that is not sealed, sound and resolvable is passed
  // over for the next one, and the driver's built default stands when neither serves.
  auto accepted = [context](DriverDevmode* dm) -> DriverDevmode* {
    if (dm != nullptr && !AcceptStoredDevmode(context, dm)) {
      GlobalFree(dm);
      return nullptr;
    }
    return dm;
  };
  DriverDevmode* found = nullptr;
  if (mode == kDefaultSavedThenStored) found = accepted(ReadSavedDevmode(context, db));
  // Reached in mode 1, and in mode 0 when the saved mode is absent or was refused and freed.
  if (found == nullptr) found = accepted(ReadStoredDevmode(context, db, kStoredDefaultValueId));
  // Only a handle opened here is closed; a database passed in stays open for its caller.
  if (own != nullptr) CloseCapabilityDatabase(own);
  context->pc_DefaultDevmode = found;
  return found;
}
