// Small services over GDI surfaces, rectangles, palettes and source rows, shared by the
// hooks and the image processing. None keeps state.
#pragma once

#include <cstdint>

#include "driver/ddi/pdev.h"
#include "platform/win_gdi.h"

// Frees *block (a GlobalAlloc block) when it is not null and clears it.
void MemFreeIndirect(void** block);
template <typename T>
void MemFreeIndirect(T** block) {
  void* p = *block;
  MemFreeIndirect(&p);
  *block = nullptr;
}

// A bitmap of size, stride, format and flags with its own bits, locked. Null when either
// step fails (nothing is left behind).
SURFOBJ* TempBitmapCreate(SIZEL size, LONG stride, ULONG format, FLONG flags);
// Unlocks and deletes a bitmap from TempBitmapCreate; null does nothing.
void TempBitmapDelete(SURFOBJ* surface);
// Bits per pixel of the surface's format (RLE formats count their pixel depth); 0 for
// another format or a null surface.
uint32_t SurfaceBitsPerPixel(const SURFOBJ* surface);

// A locked copy of the band turned by the record's rotation (pd_Orientation, its landscape
// bit inverted and the turn mirrored when the feed is mirrored): pad_left + extent along the
// feed + pad_right wide, the extent across it high (portrait Cx and Cy, landscape Cy and
// Cx), first filled with the record's erase colour. The band is the record's band surface.
// Null when the copy or the blit fails.
SURFOBJ* BandRotateCopy(SURFOBJ* band, uint32_t pad_left, uint32_t pad_right);
// The same turn without pads and without the fill.
SURFOBJ* BandRotateCopyPlain(SURFOBJ* band);
// A locked bitmap pd_ResDivisor times the band's size (pd_BandCx, pd_BandCy) in its format
// and flags; a drawn band (state bit kStateBandErased) is stretched into it, an undrawn one
// leaves it as made. Null when the copy or the blit fails.
SURFOBJ* BandZoomUpCopy(SURFOBJ* band, Pdev* pdev);

// A rectangular clip object for rect (null: the whole band) cut to the band: left and top
// raised to 0, right and bottom cut to pd_BandCx and pd_BandCy. Null when GDI has no clip
// to give. Deleted with EngDeleteClip.
CLIPOBJ* BandClipCreate(const Pdev* pdev, const RECTL* rect);
// For a solid brush without a realisation: a zero-filled brush of the driver's own
// (GlobalAlloc; free with GlobalFree) whose solid colour is 1 when the brush's colour is the
// record's erase colour, else 0. Null for any other brush or when the memory cannot be had.
BRUSHOBJ* IsEraseColourBrush(const Pdev* pdev, const BRUSHOBJ* brush);

// Rectangles (left, top, right, bottom).
void NormaliseRect(RECTL* out, const RECTL* in);  // left <= right, top <= bottom
void CopyRect4(RECTL* out, const RECTL* in);
void SetRect4(RECTL* out, LONG left, LONG top, LONG right, LONG bottom);
// The smaller left and top, the larger right and bottom.
void UnionRect(RECTL* out, const RECTL* a, const RECTL* b);
// Page rectangles outgrow 16 bits (a tall page at a high resolution), so the page union
// works on 32-bit coordinates as UnionRect does.
inline void UnionRect16(RECTL* out, const RECTL* a, const RECTL* b) { UnionRect(out, a, b); }
// Moves rect (or fallback when rect is null) by the band origin and its offsets and widens
// pd_DrawnRect to hold it. FALSE when neither is given.
BOOL DrawnRectAdd(Pdev* pdev, const RECTL* rect, const RECTL* fallback);

// Pixels of a length in 1/2540 inch at a scale in dots per inch x 100, truncated; exact in
// 64 bits and saturated at the u32 range.
uint32_t LengthToPixels(uint32_t length, uint32_t scale);

// The character set of GDI's ANSI code page (0 for a page the table lacks).
uint8_t CharsetFromCodePage();

// Grey of count source-palette entries (R, G, B in bytes 0, 1, 2):
// (9 G + 5 R + 2 B) >> 4, inverted (255 - grey) when plain is FALSE. FALSE when the
// palette cannot be fetched.
BOOL PaletteToGrey(uint8_t* out, uint32_t count, XLATEOBJ* xlate, BOOL plain);

// The kind of a colour translation: 0 none or trivial, 1 a table, else the source palette
// type (1 indexed, 2 bit fields, 4 RGB, 8 BGR), bit-field masks read as 4 (red low),
// 8 (blue low) or 2; 65535 when the masks cannot be fetched.
uint32_t GetXlateKind(XLATEOBJ* xlate);
constexpr uint32_t kXlateUnknown = 65535;

// A reader that turns source rows into rows of the destination's kind: 24-bit BGR for a
// 24-bit destination, one grey byte per pixel for an 8-bit one (inverted grey when the
// record's erase colour is 0). Null for an unsupported pairing. Free with
// SourceRowReaderFree.
struct SourceRowReader;
SourceRowReader* SourceRowReaderInit(const SURFOBJ* dest, const SURFOBJ* source, XLATEOBJ* xlate, uint32_t pixels);
// count converted pixels from x of row, cut to the reader's capacity and the source
// width. The result is read-only: it may point into the source row itself. Null when
// nothing is left to read.
const uint8_t* SourceRowReaderRead(SourceRowReader* reader, const uint8_t* row, uint32_t x, uint32_t count);
// Pixels the last read delivered.
uint32_t SourceRowReaderCount(const SourceRowReader* reader);
void SourceRowReaderFree(SourceRowReader* reader);

// TRUE when handle is signalled within timeout; FALSE on a time-out, a failed wait or a
// null handle (a failed wait is not a finished one).
BOOL WaitDone(HANDLE handle, DWORD timeout_ms);
