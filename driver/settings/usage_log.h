// The usage log: per job, a block of 676 counters (four header words, then the named
// counters) counted from the job's settings and pages, added at the job's end into the
// driver's counter file "Drvlog\dwxlog1" and handed as one XML record to the usage-log
// writer library named under HKLM "Software\Mirel\VQDWX" value "LIBRARY". The log is on only
// when that library loads, and it never fails a job: callers ignore every result here.
#pragma once

#include <cstdint>

#include "driver/settings/usage_counter_names.h"
#include "platform/win_types.h"

struct Pdev;
struct CapabilityRequest;
struct PrivateSettings;

constexpr uint32_t kUsageFormat = 39;
constexpr uint32_t kUsageBlockBytes = kUsageWords * 4;  // 2704
constexpr uint32_t kUsageJournalBytes = kUsageBlockBytes + 4;  // the block and its Adler-32
constexpr uint32_t kUsageCounterLimit = 65535;  // stored counters are 16-bit
constexpr uint8_t kUsageWeekdayUnknown = 255;
constexpr uint16_t kUsageKindCurrent = 1;
constexpr uint32_t kUsageRootDatabase = 4096;
constexpr uint32_t kUsageDriverDatabase = 8192;
constexpr uint16_t kUsageDevIdItem = 155;       // root: wide device id
constexpr uint16_t kUsageVersionItem = 2;       // root: wide version text
constexpr uint16_t kUsageModelNumberItem = 4153;  // driver: first u32 is the model number
constexpr uint32_t kUsageCounterPathChars = 276;  // terminator included
static_assert(kUsageBlockBytes == 2704);

// WriteAppInfoW of the writer library: (log name, 0, XML text) -> its own result.
using WriteAppInfoProc = int (*)(const WCHAR* log_name, int reserved, const WCHAR* xml);

// One per device record while a job is open (pd_UsageLog); zero-filled GlobalAlloc block.
struct UsageLogContext {
  HANDLE ul_Printer;
  uint32_t ul_SettingsCount;
  PrivateSettings* ul_Settings;  // the record's, read at each count
  void* ul_OldDevmode;           // an older device-mode layout (kind 2): never filled here
  uint32_t ul_OldDevmodeSize;
  uint32_t* ul_PreviewFlags;     // never set by this driver
  HMODULE ul_DataFileLibrary;    // the record's; freed only after the job stage closed
  const WCHAR* ul_DataFilePath;  // the record's DRIVER_INFO_3 pDataFile
  void* ul_Impersonation;        // SpoolerImpersonation of the log's file operations; owned
  HMODULE ul_Writer;             // owned
  WriteAppInfoProc ul_WriteAppInfo;
  uint32_t ul_BlockSize;         // kUsageBlockBytes once open
  uint32_t* ul_Block;            // kUsageWords words; owned
  uint8_t ul_Weekday;            // local weekday at open, 0 Sunday; 255 unknown
  uint16_t ul_Kind;              // always kUsageKindCurrent
  uint32_t ul_PageValue;         // first pd_SheetCount, stored before each page count
};

// ---- the device record's operations (results are ignored by their callers) ----
// Opens a context into pd_UsageLog (NULL when the writer is not configured or does not load).
bool PdevOpenUsageLog(Pdev* pdev);
// Counts the job with the record's colour and copy adjustments; the settings are restored.
int PdevCountJobUsage(Pdev* pdev);
// Stores the page value and counts the page.
int PdevCountPageUsage(Pdev* pdev);
// Flushes, frees the context and clears pd_UsageLog.
int PdevCloseUsageLog(Pdev* pdev);
// Moves old's context to next (DrvResetPDEV); the caller clears old's field.
bool PdevRebindUsageLog(Pdev* old_pdev, Pdev* next_pdev);

// ---- the context's operations ----
// Reads the writer's path, loads it, resolves WriteAppInfoW, allocates the block and takes
// the weekday. On failure nothing stays loaded or allocated.
bool OpenUsageLog(UsageLogContext* context);
// Adds the block into the counter file and sends the record; frees the writer and the block.
// 0 when it stopped before trying the counter file, else 1.
int FlushUsageLog(UsageLogContext* context);
// Frees whatever the context still owns, then the context. Null is fine.
void FreeUsageLogContext(UsageLogContext* context);
// Asks the data-file library for item (database 4096 root, 8192 driver); *buffer is a new
// GlobalAlloc block the caller frees. request null builds the log's own request.
bool QueryLogItem(UsageLogContext* context, uint16_t item, uint32_t* size, void** buffer,
                  CapabilityRequest* request, uint32_t database);
// Builds the XML record of the block and calls the writer; its result, 0 when nothing was sent.
int SendUsageLogXml(UsageLogContext* context, uint32_t count, uint32_t name_chars, const WCHAR* dev_id);
// New GlobalAlloc'ed strings, NULL when missing.
WCHAR* ReadUsageLogLibraryPath(HANDLE printer);
WCHAR* ReadPrinterSerial(HANDLE printer);
WCHAR* GetUsageCounterFilePath(const WCHAR* driver_name, UsageLogContext* context);
WCHAR* GetDriverNameAlloc(HANDLE printer);
// 0 (Sunday) to 6, -1 when the local date cannot be read.
int GetLocalWeekday();
// Word 2 of block = today's UTC date (year << 16 | month << 8 | day).
void StampFirstUseDate(UsageLogContext* context, uint32_t* block);

// ---- the pieces of the flush, shared with the tests ----
// Step 7: adds file into block (64-bit sums; a stored word above the limit reads as the
// limit), keeping the file's first-use date (today's via today when it is 0).
void MergeUsageBlock(uint32_t* block, const uint32_t* file, uint32_t today);
// Step 8: the block alone becomes the file: today's date, every word within the limits.
void ResetUsageBlock(uint32_t* block, uint32_t today);
// Non-zero counters and the total length of their names.
void MeasureUsageBlock(const uint32_t* block, uint32_t* count, uint32_t* name_chars);
// The XML text of block (serial may be null); a new GlobalAlloc string or NULL.
WCHAR* BuildUsageXml(const uint32_t* block, uint32_t count, uint32_t name_chars, const WCHAR* dev_id,
                     const WCHAR* serial, const WCHAR* version);
// "GDIPrinterDriver" + model in base 36 + yy + mm into out (at least 33 characters).
void BuildUsageLogName(uint32_t model, uint32_t utc_year, uint32_t utc_month, WCHAR* out);
// The "PSE:" field of a device-id text (UTF-8 bytes), or NULL.
WCHAR* ParseDeviceIdSerial(const uint8_t* bytes, uint32_t size);
// Adler-32 of the bytes (the journal's check).
uint32_t UsageAdler32(const uint8_t* bytes, uint32_t size);
// How long a flush waits for a counter file another job holds (milliseconds), settable for
// tests; returns the previous bound.
uint32_t SetUsageFileWaitLimit(uint32_t milliseconds);

// ---- the counting rules ----
bool CountJobUsage(UsageLogContext* context);
bool CountPageUsage(UsageLogContext* context);
bool CountJobUsageCurrent(UsageLogContext* context);
bool CountPageUsageCurrent(UsageLogContext* context);
// Counter words (4 to 675), 0 for an incomplete context or an unreadable port.
uint32_t GetMediaCounter(UsageLogContext* context);
uint32_t GetPaperSizeCounter(UsageLogContext* context);
uint32_t GetPaperSourceCounter(UsageLogContext* context);
uint32_t GetPortCounter(HANDLE printer);
bool IsLocalPrinterForLog(HANDLE printer);
bool IsStandardTcpIpPort(const WCHAR* port_name);
