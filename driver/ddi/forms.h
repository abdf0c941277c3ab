// Form files: a job registered as a form (writer: every page stored as a 1-bit image in the
// user's form folder, pages printed again stored as references) or a stored form laid over
// each page of another job (reader, with an optional stamp bitmap worked in).
#pragma once

#include <cstddef>
#include <cstdint>

#include "driver/ddi/pdev.h"
#include "platform/win_gdi.h"

constexpr uint32_t kFormNoOutputBits = 0x1111;   // a refusal: the job produces no output
constexpr uint32_t kFormFailed = 0x10000000;
constexpr uint32_t kFormNameMissingOrUsed = 0x10;
constexpr uint32_t kFormFolderFull = 0x100;
constexpr uint32_t kFormCannotOpen = 1;          // FormOpenOverlay: the form file cannot be opened
constexpr uint32_t kFormMaxForms = 30;

// ---- the file format (little-endian) ----

constexpr uint32_t kFormHeaderBytes = 152;
constexpr uint32_t kFormRecordBytes = 64;
constexpr uint32_t kFormVersion = 1;
constexpr uint32_t kFormNameChars = 65;  // terminator included

struct FormFileHeader {
  uint32_t fh_Size;                    // kFormHeaderBytes
  uint32_t fh_Version;                 // kFormVersion
  char16_t fh_Name[kFormNameChars];    // terminated
  uint16_t fh_Zero;
  uint32_t fh_PageRecords;
  uint32_t fh_Reserved[2];
};
static_assert(sizeof(FormFileHeader) == kFormHeaderBytes && offsetof(FormFileHeader, fh_Name) == 8 &&
              offsetof(FormFileHeader, fh_Zero) == 138 && offsetof(FormFileHeader, fh_PageRecords) == 140 &&
              offsetof(FormFileHeader, fh_Reserved) == 144);

struct FormPageRecord {
  uint32_t fr_Size;             // kFormRecordBytes
  uint32_t fr_Key;
  uint32_t fr_PaperSize;        // settings word 28
  uint32_t fr_Custom31;         // word 31
  uint32_t fr_CustomWidth;      // word 29
  uint32_t fr_CustomHeight;     // word 30
  uint32_t fr_Orientation;      // 0 to 3
  uint32_t fr_Borderless;       // word 81
  uint32_t fr_BorderlessExt;    // word 84
  uint32_t fr_RowBytes;         // stride x rows; 0 for a reference
  uint32_t fr_Width;            // pixels of a form row
  uint32_t fr_Rows;
  uint32_t fr_Stride;           // 0 for a reference
  uint32_t fr_Reference;        // 1: a reference to an earlier page
  uint64_t fr_ReferenceOffset;  // the referenced page's record offset
};
static_assert(sizeof(FormPageRecord) == kFormRecordBytes && offsetof(FormPageRecord, fr_RowBytes) == 36 &&
              offsetof(FormPageRecord, fr_Width) == 40 && offsetof(FormPageRecord, fr_Stride) == 48 &&
              offsetof(FormPageRecord, fr_Reference) == 52 && offsetof(FormPageRecord, fr_ReferenceOffset) == 56);

// Bytes of a form row of width pixels: the bits rounded up to whole 32-bit words.
constexpr uint64_t FormStride(uint64_t width) { return ((width + 31) / 8) & ~uint64_t{3}; }

// ---- writer ----

struct FormWriter;
struct FormReader;

// The writer for a job in form mode 3, into *writer. 0 when the registration goes ahead;
// FormScanFolder's flags (a bit of kFormNoOutputBits) when the form is refused; kFormFailed
// when anything fails (nothing is left behind, *writer null).
uint32_t FormStartRegister(Pdev* pdev, void** writer);
// Starts a page record: a reference to the first stored page of key (FALSE when none is
// stored), or a stored page whose rows follow. The header counts the page once its record is
// written. FALSE also when a page is still open or the record cannot be written.
bool FormWritePageStart(void* writer, uint32_t reference, uint32_t key, Pdev* pdev);
// Adds a band's form rows (height rows, width rows for odd orientation codes) to the open
// stored page: white bits where all three bytes of a 24-bit pixel are 255, white rows for a
// band never drawn. FALSE for a drawn band of another format, a band that does not fit what
// the page record has left, or a failed write.
bool FormWriteRows(void* writer, const void* bits, int32_t stride, uint32_t width, uint32_t height, bool drawn,
                   uint32_t format);
// Ends the open page; a stored page must have all its rows, and keeps band_position.
bool FormWritePageEnd(void* writer, uint64_t band_position);
bool FormPageIsComplete(void* writer, uint32_t key);
// The band position stored with key's page (left in the low half), 0 when none.
uint64_t FormPageBandOrigin(void* writer, uint32_t key);
// At the job's end: commits the temporary file as a ".frm" file when the job is live, not
// failed and every page complete, else deletes it (TRUE). FALSE when the header cannot be
// rewritten or the commit fails (the temporary file is deleted then too). Frees the writer.
bool FormFinishRegister(void* writer, Pdev* pdev);

// kFormNameMissingOrUsed without a form name or when a form of the user's folder carries the
// same name (exact case), kFormFolderFull when the folder already holds kFormMaxForms forms.
uint32_t FormScanFolder(Pdev* pdev);
// Creates "Global\Rariva_Form_Mutex" into *mutex; when this is the only registration running
// on the machine, deletes every "*.tmp" of the calling user's form folder; a later
// registration waits until that deletion is over.
void FormCleanStaleTempFiles(Pdev* pdev, HANDLE* mutex);
// A new temporary file in the user's form folder whose ".frm" name is free; its path into
// out (kFormPathChars). FALSE when none can be made.
constexpr uint32_t kFormPathChars = 261;
bool FormMakeTempFileName(Pdev* pdev, WCHAR* out);
// Opens path for reading and writing with the form files' access list; INVALID_HANDLE_VALUE
// on failure.
HANDLE FormCreateFile(Pdev* pdev, const WCHAR* path);
// Moves path to the same name with the extension "frm", never over an existing file; a move
// that fails deletes path. TRUE when moved.
bool FormCommitFile(Pdev* pdev, const WCHAR* path);
// Appends a page entry for key at record offset; null when memory is short.
struct FormPageEntry;
FormPageEntry* FormAppendPage(FormWriter* writer, uint32_t key, uint64_t record_offset);

// ---- reader ----

// The reader for a job in form mode 2, into *reader: 0 ready, kFormCannotOpen when the form
// path is refused or cannot be opened, kFormFailed for a damaged header or a stamp that cannot
// be loaded (*reader null on both).
uint32_t FormOpenOverlay(Pdev* pdev, void** reader);
// The next form page (the first again without multi-page). TRUE also once a multi-page overlay
// has run out of pages (it has then ended); FALSE for a damaged record or a failed read.
bool FormReadPageStart(void* reader);
// Up to count rows of the page: *rows (stride bytes each, 1 white, 0 drawn, the reverse after
// inversion, stamp bits ORed in), *width pixels; white rows once the page has none left.
// All outputs 0 after the overlay has ended.
bool FormReadRows(void* reader, uint32_t count, const uint8_t** rows, uint32_t* width, int32_t* stride);
bool FormReadPageEnd(void* reader);
bool FormReaderMultiPage(void* reader);
bool FormOverlayClose(void* reader);
// The stamp library's path: the driver's path with its file name replaced by capability
// item 4253's answer, into out (MAX_PATH characters). FALSE when it cannot be had.
bool FormStampLibraryPath(const Pdev* pdev, WCHAR* out);
// The stamp resource id of (kind, variant), 0 for a combination without a stamp.
uint32_t FormStampResourceId(uint32_t kind, uint32_t variant);
// A row buffer of at least bytes; FALSE when memory is short (the old buffer stays).
bool FormEnsureRowBuffer(FormReader* reader, uint64_t bytes);

// Lays the form over a band before it is fed: reads the band's form rows (its extent in the
// feed direction, times the divisor in zoom-down mode), turns each back to the band's
// direction and paints the band black where the form says drawn, inside the overlap only. A
// band never drawn is erased first when the form draws on it. FALSE when the rows cannot be
// read or the band's format has no black.
bool FormOverlayBand(void* reader, Pdev* pdev, SURFOBJ* band);
