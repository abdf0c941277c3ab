// The output-module binding: the library of the driver package that frames the printer's
// byte stream. Loaded when the job stage opens, given a job record that carries the
// driver's write callback, then told of each document, page and chunk of engine output;
// its bytes come back through SpoolWriteCallback into the spool output.
#pragma once

#include <cstddef>
#include <cstdint>

#include "driver/ddi/outmod_records.h"
#include "driver/ddi/pdev.h"
#include "driver/ddi/spool_output.h"
#include "platform/win_types.h"

constexpr char16_t kOutModDefaultFile[] = u"vovozez.dll";
constexpr uint32_t kOutModMinSettingsWords = 7;

// One per job stage, zero-filled; the device record owns it.
struct OutputModuleTable {
  HMODULE omt_Module;
  ComDmpStartJobCmdFn omt_StartJob;
  ComDmpEndJobCmdFn omt_EndJob;
  ComDmpStartDocCmdFn omt_StartDoc;
  ComDmpEndDocCmdFn omt_EndDoc;
  void* omt_Reserved;
  ComDmpStartPageCmdFn omt_StartPage;
  ComDmpEndPageCmdFn omt_EndPage;
  ComDmpFunctionCmdFn omt_Function;
  Pdev* omt_Pdev;  // the write callback's context points here
};

// The two 16-bit constants the job identifier's check words are derived from. They are a
// setting (HKLM "SOFTWARE\Mirel\VQ", REG_DWORD values "JobIdCheckKey1" and
// "JobIdCheckKey2"); these defaults hold where the values are absent.
struct OutModCheckKeys {
  uint16_t key1;
  uint16_t key2;
};
constexpr OutModCheckKeys kOutModCheckKeysDefault = {0x5A3C, 0xC3A5};

// The check keys from the registry setting, each falling back to its default.
OutModCheckKeys OutModReadCheckKeys();

// What the job record is made of: the job, the settings and the capability answers the
// record's fields depend on (gathered by the job stage).
struct OutModJobInputs {
  HANDLE printer;
  uint32_t job_id;            // JOB_INFO_2W of this job gives the three names
  uint32_t word167;           // ps_Word167 (settings byte 668): 0 or 1
  uint32_t byte852;           // settings byte 852
  uint32_t paper_source;      // ps_PaperSource (settings byte 28)
  uint32_t duplex_method;     // ps_DuplexMethod (settings byte 448)
  uint16_t print_flags;       // pd_PrintFlags
  const WCHAR* job_text1;     // pd_JobText1 (null when empty)
  const WCHAR* job_text2;
  const WCHAR* job_text3;
  bool stamp_time;            // item 4284 reads non-zero
  uint32_t features[5];       // items 290, 291, 294, 295, 296
  bool item4262;              // reads non-zero
  bool item4265_read;         // could be read
  bool item4265;              // reads non-zero
  bool item4279;              // reads non-zero
  uint32_t item4275;
  OutModCheckKeys keys;
};

// The module's path: the folder of driver_path (through its last backslash) plus
// module_name, or kOutModDefaultFile when module_name is null or empty. False (nothing
// written) for a name holding '\', '/', ':' or "..", or a path of MAX_PATH characters or more.
bool OutModGetPath(const WCHAR* driver_path, const WCHAR* module_name, WCHAR* path, size_t chars);

// The job identifier text (GUID form, 36 characters) into text: a new GUID, whose second
// and third fields carry the check words with word167 = 1; with 0 a GUID that happens to
// carry them is changed. False for another word167 or when no GUID can be made.
bool OutModFillJobId(uint32_t word167, const OutModCheckKeys& keys, char (&text)[kOutModJobIdBytes]);

// Parses "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" (hex digits of either case), nothing more.
bool GuidFromText(const char* text, GUID* guid);

// Fills the job record from inputs (names read with GetJobW level 2). The strings it points
// at live in storage, which must outlive the record's use. False when the job cannot be
// read or the identifier fails.
struct OutModJobStrings {
  char job_id[kOutModJobIdBytes];
  OutModJobEntry entry;
  char text2[4];
  char text3[65];
};
bool OutModFillJobRecord(const OutModJobInputs& inputs, OutModJobRecord* record, OutModJobStrings* storage);

// Loads the module at path (altered search path), resolves its seven entry points, points
// the table at the record and starts the job. On success *table and *job are set; on
// failure the module is unloaded and nothing is left.
bool OutModLoad(const WCHAR* path, const OutModJobInputs& inputs, Pdev* pdev, OutputModuleTable** table,
                void** job);

// Ends the job (when there is a handle), frees the module and the table. False when the
// module's end of job fails: the job then misses its closing bytes, and the record is
// marked failed. Clears *table and *job.
bool OutModUnload(Pdev* pdev, OutputModuleTable** table, void** job);

// The document, page and data calls; each needs the table, its entry point and the job
// handle. OutModStartPage also needs at least kOutModMinSettingsWords settings words.
bool OutModStartDoc(OutputModuleTable* table, void* job, OutModDocRecord* doc);
bool OutModEndDoc(OutputModuleTable* table, void* job);
bool OutModStartPage(OutputModuleTable* table, void* job, OutModPageRecord* page, const uint32_t* settings,
                     uint32_t settings_count);
bool OutModEndPage(OutputModuleTable* table, void* job);
bool OutModSendData(const void* data, uint32_t size, uint32_t last, OutputModuleTable* table, void* job);

// Points the table at a new device record (DrvResetPDEV): the write callback then writes
// into that record's spool output. False for a null argument.
bool OutModMoveToPdev(OutputModuleTable* table, Pdev* pdev);

// The write callback of the job record: context is the table's device-record slot; the
// bytes go to SpoolWrite of that record. FALSE for a null context or record.
BOOL SpoolWriteCallback(void* context, const void* data, uint32_t count, uint32_t* written);

// Turns up to max_units UTF-16 units of s (null is empty) into UTF-8 in out, cut at a code
// point so that it fits with its NUL in size bytes; unpaired surrogates become U+FFFD.
void Utf8FromWideBounded(const WCHAR* s, size_t max_units, char* out, size_t size);

// ---- the device record's output module (pd_OutMod, pd_OutModJob) ----------------------------

// Storage of the document record's strings, alive for the call.
struct OutModDocStrings {
  char media[48];
  char custom[196];  // 65 wide characters in UTF-8
  char media_b[48];
};

// The paper code of a settings paper id; false for an id not in the table.
bool OutModPaperCode(uint32_t paper_id, uint16_t* code);
// The media-type name of a media id from table A (or B); false for an id not in it.
bool OutModMediaName(uint32_t media_id, bool table_b, char* out, size_t size);
// Settles settings byte 468 (colour matching) from the profile and the colour settings.
void OutModSelectColorMatching(Pdev* pdev);
// The document record from the record, its settings and the capability answers. False for
// an unknown colour mode, a paper or media id outside its table or an item out of range.
bool OutModFillDocRecord(Pdev* pdev, OutModDocRecord* record, OutModDocStrings* strings);
// The page record of the record's current page.
void OutModFillPageRecord(const Pdev* pdev, OutModPageRecord* record);
// The job record's inputs from the record (settings, job texts, capability answers and the
// check keys' setting).
OutModJobInputs OutModJobInputsOf(const Pdev* pdev);

// The module path of the record: its driver path's folder plus item 4155 (UTF-16 name).
bool OutModGetPath(const Pdev* pdev, WCHAR* path, size_t chars);
// Loads the module into pd_OutMod and starts the job into pd_OutModJob.
bool OutModLoad(Pdev* pdev);
// Ends the job and unloads (false, with the job marked failed, when the end of job fails).
bool OutModUnload(Pdev* pdev);
bool OutModStartDoc(Pdev* pdev);
bool OutModEndDoc(Pdev* pdev);
bool OutModStartPage(Pdev* pdev);
bool OutModEndPage(Pdev* pdev);
bool OutModSendData(const void* data, uint32_t size, uint32_t last, Pdev* pdev);
