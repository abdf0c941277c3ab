// Print preview files: in preview mode every page is written as a BMP image into a file the
// previewer made and named in the document name. The previewer's 48-byte header says where
// the page-information record and the page's BMP go; the driver writes only there. The
// pixels can pass through three 256-entry tables that imitate the job's colour adjustment.
#pragma once

#include <cstdint>

#include "driver/ddi/pdev.h"
#include "platform/win_gdi.h"

// The previewer's header (little-endian): "ZRPV" at 0, the record offset at 20, the image
// offset at 24; the rest is the previewer's.
constexpr uint32_t kPreviewHeaderBytes = 48;
constexpr uint32_t kPreviewMagicOffset = 0;
constexpr uint32_t kPreviewRecordOffsetField = 20;
constexpr uint32_t kPreviewImageOffsetField = 24;
constexpr uint32_t kPreviewRefusedPage = 0xFFFFFFFF;  // image offset: the previewer refuses the page
// The page-information record: size, paper extent Y and X, shift X and Y, 24 bytes of 0.
constexpr uint32_t kPreviewInfoBytes = 44;
// The BMP's two headers.
constexpr uint32_t kBmpFileHeaderBytes = 14;
constexpr uint32_t kBmpInfoHeaderBytes = 40;
constexpr uint32_t kBmpHeaderBytes = kBmpFileHeaderBytes + kBmpInfoHeaderBytes;
static_assert(kBmpHeaderBytes == 54 && kPreviewInfoBytes == 11 * 4);

// What the page's BMP is: from the band colour mode, the colour choice and the image size.
struct PreviewBmpLayout {
  uint32_t pbl_BitCount;        // 1, 4, 8 or 24
  uint32_t pbl_PaletteEntries;  // 2, 16, 256 or 0
  uint32_t pbl_Width, pbl_Height;  // turned with the orientation
  uint64_t pbl_RowBytes;           // each row padded to 4 bytes
  uint64_t pbl_HeaderBytes;        // 54 + 4 × palette entries
  uint64_t pbl_FileBytes;          // headers, palette and rows
};
// The layout of the record's page; false for a colour mode without a preview form or a size
// a BMP cannot hold (a dimension past INT32_MAX, or more than 0xFFFFFFFF bytes).
bool PreviewLayout(const Pdev* pdev, PreviewBmpLayout* layout);

// Opens the existing file (read and write, shared for reading) as the printing user, after
// the user-named path checks, and reads its header. The offsets are returned when the header
// is complete, names this previewer and places the record and the page's BMP (layout of the
// record's page) within the file, clear of the header and of each other, and the BMP ends
// within 4 GiB. Otherwise (a refused page 0xFFFFFFFF included) the file is closed and
// INVALID_HANDLE_VALUE returned; nothing is written.
HANDLE PreviewOpenFile(const WCHAR* path, uint32_t* record_offset, uint32_t* image_offset, Pdev* pdev);
// Writes the 44-byte page-information record at the offset; false on a failed seek or write.
bool PreviewWriteInfo(Pdev* pdev, HANDLE file, uint32_t record_offset);
// Builds the colour tables where the mode has them, writes the BMP's headers and palette at
// pd_PreviewOffset and advances it past them. False on a failed seek or write, or a page
// without a BMP form.
bool PreviewWriteBmpHeader(Pdev* pdev, HANDLE file);
// Writes the band's rows at their place in the BMP, turned by pd_Orientation (never by the
// mirrored feed). 1-, 4-, 8- and 24-bit bands; any other depth, a failed seek or write
// returns false.
bool PreviewWriteBand(SURFOBJ* band, Pdev* pdev, HANDLE file);
// Grey of count pixels of blue, green, red bytes step bytes apart: mode 2 weights
// 1868/4899/9617 of 2^14, any other mode (3R + 6G + B) / 10.
void PreviewRowToGray(const uint8_t* source, uint8_t* out, uint32_t step, uint32_t pixels, uint32_t mode);
// TRUE for a null or invalid handle, else CloseHandle's result.
bool CloseHandleIfValid(HANDLE handle);
// Closes a preview file still open and drops the tables (a page ended, abandoned, or never
// finished before the document, the renderer or the record went).
void PreviewClosePage(Pdev* pdev);

// ---- colour tables (preview_curves.cpp) ----

// Builds pd_PreviewLutRed/Green/Blue for the job's colour-adjustment settings (colour:
// separate red, green and blue curves; otherwise a grey base and a balance between the
// three) and sets pd_PreviewLutsBuilt. False, with the flag clear, when the model has no
// preview tables (item 4221 is 0), item 4105 cannot be read or nothing is adjusted.
bool PreviewBuildAdjustLuts(Pdev* pdev, bool colour);
// Clears the tables' flag. Always true.
bool PreviewFreeLuts(Pdev* pdev);
// Blue, green and red bytes of pixels pixels through their tables; false without tables.
bool PreviewApplyLuts(const Pdev* pdev, uint8_t* row, uint32_t pixels);

// The curve steps, each over a 256-entry table in place; results are clamped to 0..255 and
// truncated. v, C, L, T, S, a and b are the signed settings words.
void CurveGamma(uint8_t* table, int32_t v);
void CurveContrast(uint8_t* table, int32_t v);
void CurveSineLift(uint8_t* table, int32_t v);
void CurveToneLevel(uint8_t* table, int32_t level);
// The second table's curve y = 255 (x / 255)^e, the first (x - 0.1 y) / 0.9.
void CurveSplitBalance(uint8_t* first, uint8_t* second, int32_t s);
// Red and green made from the blue table's values, then blue itself, by the hue and strength
// of (a, b); nothing for (0, 0).
void CurveBalanceSine(uint8_t* red, uint8_t* green, uint8_t* blue, int32_t a, int32_t b);
void CurveBalanceArc(uint8_t* red, uint8_t* green, uint8_t* blue, int32_t a, int32_t b);
// The target values (red, green, blue) around 0.5 of the balance steps.
void CurveBalanceTargets(int32_t a, int32_t b, double* targets);
// 255 - row[x] of the tone table's row for level (below 1: row 0, above 3: row 3).
uint8_t CurveToneValue(int32_t level, uint8_t x);
