// Named questions to the capability database, the spooler and the print processor, so that
// the settings rules read as conditions. Items not answered give 0 or false. Queries take a
// printer handle or a printer context and a capability handle (null opens one for the call);
// those that depend on the settings pass them as the request's parameter block.
#pragma once

#include <cstdint>

#include "driver/settings/capability_client.h"
#include "driver/settings/devmode.h"
#include "driver/settings/printer_context.h"

constexpr uint32_t kProcessorNupMask = 0x812B;  // N-up values 1, 2, 4, 6, 9, 16
constexpr uint32_t kMaxNupValues = 16;

// Root and driver items by value, first word and presence.
uint32_t QueryRootValue(HANDLE printer, CapabilityDatabase* db, uint32_t item);
uint32_t QueryDriverValue(HANDLE printer, CapabilityDatabase* db, uint32_t item, const PrivateSettings* settings);
bool IsItemAnswered(HANDLE printer, CapabilityDatabase* db, uint32_t item, const PrivateSettings* settings);
// The first word of an item's answer; *answered says whether it gave one of at least a word.
uint32_t QueryFirstWord(HANDLE printer, CapabilityDatabase* db, uint32_t item, const PrivateSettings* settings,
                        bool* answered);
// The item lists 20-byte entries one of which has the value as its first word.
bool ListHasValue(HANDLE printer, CapabilityDatabase* db, uint32_t item, const PrivateSettings* settings,
                  uint32_t value);
// Entries the item answers (0 when not answered or empty).
uint32_t ItemEntryCount(HANDLE printer, CapabilityDatabase* db, uint32_t item, const PrivateSettings* settings);

// Single root items.
inline uint32_t QueryRoot55(HANDLE p, CapabilityDatabase* db) { return QueryRootValue(p, db, 55); }
inline uint32_t QueryRoot64(HANDLE p, CapabilityDatabase* db) { return QueryRootValue(p, db, 64); }
inline uint32_t QueryRoot69(HANDLE p, CapabilityDatabase* db) { return QueryRootValue(p, db, 69); }
inline uint32_t QueryRoot90(HANDLE p, CapabilityDatabase* db) { return QueryRootValue(p, db, 90); }
inline uint32_t QueryRoot95(HANDLE p, CapabilityDatabase* db) { return QueryRootValue(p, db, 95); }
inline uint32_t QueryRoot96(HANDLE p, CapabilityDatabase* db) { return QueryRootValue(p, db, 96); }
inline uint32_t QueryRoot98(HANDLE p, CapabilityDatabase* db) { return QueryRootValue(p, db, 98); }
inline uint32_t QueryRoot102(HANDLE p, CapabilityDatabase* db) { return QueryRootValue(p, db, 102); }
inline uint32_t QueryRoot116(HANDLE p, CapabilityDatabase* db) { return QueryRootValue(p, db, 116); }
inline uint32_t QueryRoot134(HANDLE p, CapabilityDatabase* db) { return QueryRootValue(p, db, 134); }
inline uint32_t QueryRoot145(HANDLE p, CapabilityDatabase* db) { return QueryRootValue(p, db, 145); }
inline uint32_t QueryRootItem153(HANDLE p, CapabilityDatabase* db) { return QueryRootValue(p, db, 153); }
inline uint32_t QueryRoot285(HANDLE p, CapabilityDatabase* db) { return QueryRootValue(p, db, 285); }
inline uint32_t QueryRoot286(HANDLE p, CapabilityDatabase* db) { return QueryRootValue(p, db, 286); }
inline uint32_t QueryRoot287(HANDLE p, CapabilityDatabase* db) { return QueryRootValue(p, db, 287); }
inline uint32_t QueryRoot288(HANDLE p, CapabilityDatabase* db) { return QueryRootValue(p, db, 288); }
inline uint32_t QueryRoot300(HANDLE p, CapabilityDatabase* db) { return QueryRootValue(p, db, 300); }
inline uint32_t QueryRoot301(HANDLE p, CapabilityDatabase* db) { return QueryRootValue(p, db, 301); }
// Root item 151; 0 under the strict rules of root item 302.
uint32_t QueryRoot151(HANDLE printer, CapabilityDatabase* db);
// First word of root item 342, 0 when not answered.
uint32_t QueryRootItem342(HANDLE printer, CapabilityDatabase* db);
// Driver items asked without settings.
uint32_t QueryDriver4172(HANDLE printer, CapabilityDatabase* db);
uint32_t QueryDriver4182(HANDLE printer, CapabilityDatabase* db);
// Driver items for the settings.
uint32_t QueryDriverItem4106(HANDLE printer, CapabilityDatabase* db, const PrivateSettings* settings);
uint32_t QueryDriver4258(HANDLE printer, CapabilityDatabase* db, const PrivateSettings* settings);

bool HasRootItem42(HANDLE printer, CapabilityDatabase* db);
bool HasRootItem72(HANDLE printer, CapabilityDatabase* db);
bool HasRootItem120(HANDLE printer, CapabilityDatabase* db);
bool HasRootItem329(HANDLE printer, CapabilityDatabase* db);
bool HasRootItem342(HANDLE printer, CapabilityDatabase* db);
bool IsRoot144One(HANDLE printer, CapabilityDatabase* db);
bool IsRoot341Two(HANDLE printer, CapabilityDatabase* db);
bool IsRoot144Zero(HANDLE printer, CapabilityDatabase* db);
bool IsRoot148Set(HANDLE printer, CapabilityDatabase* db);
// Root item 15: bit 1 automatic, bit 0 manual duplex unit.
bool HasAutoDuplexUnit(HANDLE printer, CapabilityDatabase* db);
bool HasManualDuplexUnit(HANDLE printer, CapabilityDatabase* db);
bool AnyDuplexUnit(HANDLE printer, CapabilityDatabase* db);
// Slots of driver item 4105 that are not 0xFFFFFFFF.
bool Item4105Slot1Available(HANDLE printer, CapabilityDatabase* db, const PrivateSettings* settings);
bool Item4105Slot12Available(HANDLE printer, CapabilityDatabase* db, const PrivateSettings* settings);
bool Item4105Slot13Available(HANDLE printer, CapabilityDatabase* db, const PrivateSettings* settings);
bool Item4174HasOne(HANDLE printer, CapabilityDatabase* db, const PrivateSettings* settings);
bool HasItem4177Entries(HANDLE printer, CapabilityDatabase* db, const PrivateSettings* settings);
bool HasItem4242Or4244(HANDLE printer, CapabilityDatabase* db, const PrivateSettings* settings);
bool HasPaperSource263(HANDLE printer, CapabilityDatabase* db, const PrivateSettings* settings);
bool IsRoot148AndItem4187(HANDLE printer, CapabilityDatabase* db, const PrivateSettings* settings);
bool IsRoot70ForSettings(HANDLE printer, CapabilityDatabase* db, const PrivateSettings* settings);
uint32_t IsRoot50Driver4183(HANDLE printer, CapabilityDatabase* db, const PrivateSettings* settings);
uint32_t IsRoot332Driver4277(HANDLE printer, CapabilityDatabase* db, const PrivateSettings* settings);
bool IsRoot337AndDriver4869(HANDLE printer, CapabilityDatabase* db, const PrivateSettings* settings);
bool IsRoot340AndDriver4870(HANDLE printer, CapabilityDatabase* db, const PrivateSettings* settings);
bool IsDriver4208And4873(HANDLE printer, CapabilityDatabase* db, const PrivateSettings* settings);
// Either blocking rule (root 50 / driver 4183, root 332 / driver 4277) refuses.
bool IsBlockedByRule(HANDLE printer, CapabilityDatabase* db, const PrivateSettings* settings);
// Binds a borrowed handle to the device record's library (released without freeing it) and
// asks whether the first word of driver item 4208 or 4873 is 1.
bool QuerySettingsFlags4208Or4873(HANDLE printer, HMODULE module, const PrivateSettings* settings);

// Print processor ("PrintProcCaps_EMF").
bool ProcessorDoesCopies(PrinterContext* context);
bool ProcessorPrintsReverse(PrinterContext* context);
bool UsesOwnPrintProcessor(PrinterContext* context, CapabilityDatabase* db);
bool ProcessorSupportsNup(PrinterContext* context, CapabilityDatabase* db);
// N-up values of the processor in increasing order (at most kMaxNupValues); one value, 1,
// without a readable value.
uint32_t ListProcessorNupValues(PrinterContext* context, uint32_t* values);
uint32_t GetPrinterAttributes(PrinterContext* context);

// Combined rules over the settings words.
bool Uses4198Rule(PrinterContext* context, CapabilityDatabase* db, const PrivateSettings* settings);
bool UsesAltDuplexRule(PrinterContext* context, CapabilityDatabase* db, const PrivateSettings* settings);
bool IsManualDuplexAvailable(PrinterContext* context, CapabilityDatabase* db, const PrivateSettings* settings,
                             bool booklet_allowed);
bool IsAutoDuplexAllowed(PrinterContext* context, CapabilityDatabase* db, const PrivateSettings* settings,
                         bool booklet_allowed);
bool IsDuplexAvailable(PrinterContext* context, CapabilityDatabase* db, const PrivateSettings* settings);
bool IsBookletDuplexAvailable(PrinterContext* context, CapabilityDatabase* db, const PrivateSettings* settings);
bool IsDuplexCapable(PrinterContext* context, CapabilityDatabase* db, const PrivateSettings* settings);
bool IsBindingSideSelectable(PrinterContext* context, CapabilityDatabase* db, const PrivateSettings* settings);
// {1, 0} or, with root item 70 for the settings, {1, 3, 0, 2}; returns the count.
uint32_t GetBindingSideChoices(PrinterContext* context, CapabilityDatabase* db, const PrivateSettings* settings,
                               uint32_t* choices);
bool IsCopiesAllowed(PrinterContext* context, const PrivateSettings* settings);
bool IsCollateAllowedForLayout(const PrivateSettings* settings);
bool IsReverseOrderAllowed(PrinterContext* context, CapabilityDatabase* db, const PrivateSettings* settings);
bool IsPageOptionAllowed(PrinterContext* context, CapabilityDatabase* db, const PrivateSettings* settings);
bool IsRoot90Feature(PrinterContext* context, CapabilityDatabase* db, const PrivateSettings* settings);
bool IsRoot4182WithProcessorCopies(PrinterContext* context, CapabilityDatabase* db);
bool IsRoot338WithProcessorCopies(PrinterContext* context, CapabilityDatabase* db, const PrivateSettings* settings);
bool IsRoot342WithProcessorCopies(PrinterContext* context, CapabilityDatabase* db);
bool IsFeature85Allowed(PrinterContext* context, CapabilityDatabase* db, const PrivateSettings* settings);
bool IsFeature132Allowed(PrinterContext* context, CapabilityDatabase* db, const PrivateSettings* settings);
bool IsLayout1Or7Allowed(PrinterContext* context, CapabilityDatabase* db, const PrivateSettings* settings);
bool IsLayout2Allowed(PrinterContext* context, CapabilityDatabase* db, const PrivateSettings* settings);
bool IsLayout3Allowed(PrinterContext* context, CapabilityDatabase* db, const PrivateSettings* settings);
bool IsLayout4Allowed(PrinterContext* context, CapabilityDatabase* db, const PrivateSettings* settings);
bool IsLayout5Allowed(PrinterContext* context, CapabilityDatabase* db, const PrivateSettings* settings);
// Pattern print: never in the print helper process, where it is not carried.
bool IsLayout8Allowed(PrinterContext* context, CapabilityDatabase* db, const PrivateSettings* settings);
bool IsAutoDuplexWithWord114(const PrivateSettings* settings);
bool HasMaintenanceRecord16900(HANDLE printer, CapabilityDatabase* db);
bool SettingsNeedNup(const PrivateSettings* settings);
bool SettingsNeedProcessorCopies(const PrivateSettings* settings);

// Words of a maintenance item (word count below 2); with a null buffer the count needed.
uint32_t QueryMaintenanceWords(HANDLE printer, CapabilityDatabase* db, uint32_t item, const void* parameters,
                               uint32_t word_count, uint32_t* buffer, uint32_t capacity);
// {flag, first max, first min, second max, second min}; false when root item 153 is 0.
bool GetAdjustRange4276(HANDLE printer, CapabilityDatabase* db, const PrivateSettings* settings, int32_t* out);
// 1 when the output printable area has the output paper's orientation, else 2.
uint32_t GetOutputOrientationClass(const DevmodePrivate* priv);
int ReturnTrue();
// Operating-system version tests (GetVersionExW, NT platforms only).
bool IsWindowsXpOrLater();
bool IsWindowsVistaOrLater();
bool IsWindowsVistaSp1OrLater();
