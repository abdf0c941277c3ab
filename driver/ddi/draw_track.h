// The drawn-area tracker: per band, a 1-bit mask of where the last drawing that touched a
// pixel was an image (1) rather than anything else (0). Tracking runs only under option
// bit 0x1 of the device record, which nothing in the library sets; the pattern print
// reads and extends the mask through DrawTrackReadMask and DrawTrackMergeMask.
#pragma once

#include <cstdint>

#include "driver/ddi/pdev.h"
#include "platform/win_gdi.h"

constexpr uint32_t kOptTrackDrawing = 0x1;            // pd_Options: tracking on
constexpr uint32_t kStateTrackingFailed = 0x100000;   // pd_StateFlags: tracking stopped for the page

struct DrawTracker {
  HBITMAP dt_Mask;     // 1-bit bitmap of the band bitmap's size, kept for the page
  SURFOBJ* dt_Locked;  // the mask while the band has an image; null otherwise
};

// A tracker with no mask into *holder; FALSE (holder empty) without memory.
bool DrawTrackCreate(DrawTracker** holder);
// Unlocks the mask at a band's erase (the bitmap is kept); null does nothing.
void DrawTrackResetBand(DrawTracker* tracker);
// Unlocks and deletes the mask, frees the tracker and clears the holder.
void DrawTrackDestroy(DrawTracker** holder);
// Creates the mask when there is none (again at the band bitmap's size when bands are
// reported per band and the size changed), locks it and erases the band's area to 0.
// FALSE when the bitmap cannot be made or locked.
bool DrawTrackPrepareMask(Pdev* pdev);

// Whether a blit source is an image: a clip exists and the source (for a JPEG or PNG one,
// its decoded format) is not 1-bit, 4-bit or 4-bit RLE. FALSE without a source.
bool DrawTrackIsImageSource(const SURFOBJ* source, const CLIPOBJ* clip, ULONG decoded_format);

// Tracking calls of the drawing hooks. Each returns FALSE at once once tracking failed for
// the page, makes the tracker on first use, and stops tracking when its own drawing fails.
// An image's area becomes 1 (the mask locked and erased first when needed).
BOOL DrawTrackMarkImageRect(Pdev* pdev, CLIPOBJ* clip, const RECTL* rect);
// Any other drawing's area becomes 0 while the band has an image.
BOOL DrawTrackClearRect(Pdev* pdev, CLIPOBJ* clip, const RECTL* rect);
// A blit repeated on the mask: PATINVERT paints nothing, SRCAND and 0xB8B8 keep their rop4
// with a black brush, every other rop4 paints 0 over the rectangle.
BOOL DrawTrackReplayBitBlt(Pdev* pdev, SURFOBJ* source, SURFOBJ* mask, CLIPOBJ* clip, RECTL* rect, POINTL* source_at,
                           POINTL* mask_at, BRUSHOBJ* brush, POINTL* brush_origin, ROP4 rop);

// A parallelogram of an image becomes 1 (a 1x1 bitmap of 1 drawn over it); a parallelogram of
// anything else becomes 0 while the band has an image. Without the 1x1 bitmap nothing is painted.
BOOL DrawTrackMarkImagePlgBlt(Pdev* pdev, SURFOBJ* call_mask, CLIPOBJ* clip, POINTL* brush_origin, POINTFIX* points,
                              POINTL* mask_at);
BOOL DrawTrackReplayPlgBlt(Pdev* pdev, SURFOBJ* call_mask, CLIPOBJ* clip, POINTL* brush_origin, POINTFIX* points,
                           POINTL* mask_at);
// A stretch repeated on the mask: SRCAND and 0xB8B8 again with a black brush, any other rop4
// paints 0 over the destination.
BOOL DrawTrackReplayStretchBltROP(Pdev* pdev, SURFOBJ* source, SURFOBJ* mask, CLIPOBJ* clip, POINTL* halftone_origin,
                                  RECTL* dest, RECTL* source_rect, POINTL* mask_at, ROP4 rop);
// Paths, lines and text repeated on the mask with black brushes (a geometric wide line paints
// nothing) while the band has an image.
BOOL DrawTrackReplayFillPath(Pdev* pdev, PATHOBJ* path, CLIPOBJ* clip, POINTL* brush_origin, MIX mix, FLONG options);
BOOL DrawTrackReplayStrokePath(Pdev* pdev, PATHOBJ* path, CLIPOBJ* clip, XFORMOBJ* xform, POINTL* brush_origin,
                               LINEATTRS* line, MIX mix);
BOOL DrawTrackReplayStrokeAndFillPath(Pdev* pdev, PATHOBJ* path, CLIPOBJ* clip, XFORMOBJ* xform, LINEATTRS* line,
                                      POINTL* brush_origin, MIX mix, FLONG options);
BOOL DrawTrackReplayLineTo(Pdev* pdev, CLIPOBJ* clip, LONG x1, LONG y1, LONG x2, LONG y2, RECTL* bounds, MIX mix);
BOOL DrawTrackReplayTextOut(Pdev* pdev, STROBJ* text, FONTOBJ* font, CLIPOBJ* clip, RECTL* extra, RECTL* opaque_rect,
                            POINTL* brush_origin, MIX mix);

// A transparent blit of an image: 1 where its source is not of the transparent colour (the
// whole destination without a two-tone copy). Anything else transparently blitted: 0 there,
// while the band has an image.
BOOL DrawTrackMarkImageTransparent(Pdev* pdev, SURFOBJ* source, CLIPOBJ* clip, XLATEOBJ* xlate, RECTL* dest,
                                   RECTL* source_rect, ULONG colour, ULONG reserved);
BOOL DrawTrackReplayTransparentBlt(Pdev* pdev, SURFOBJ* source, CLIPOBJ* clip, XLATEOBJ* xlate, RECTL* dest,
                                   RECTL* source_rect, ULONG colour, ULONG reserved);
// A 24-bit copy of the whole source (through xlate), its source_rect two-toned: white where
// the source has the transparent colour, black elsewhere (the other way round with invert).
// Only for a 24-bit band; null when it cannot be made. Freed with TempBitmapDelete.
SURFOBJ* DrawTrackTransparencyCopy(Pdev* pdev, SURFOBJ* source, const RECTL* source_rect, XLATEOBJ* xlate,
                                   ULONG colour, BOOL invert);

// In a 24-bit bitmap, the pixels of rect (held inside the bitmap) equal to colour become
// white and all others black (the other way round with invert). TRUE.
BOOL DrawTrackTwoTone(Pdev* pdev, SURFOBJ* bitmap, const RECTL* rect, ULONG colour, BOOL invert);

// The pattern print's access to the mask, columns x0 to x1 - 1 and rows y0 to y1 - 1 of the
// band: each row as ceil((x1 - x0) / 8) bytes, leftmost pixel in the high bit, bits past x1
// zero. FALSE for a null record or buffer, after a tracking failure, or for coordinates
// outside the band or reversed (nothing touched). Without a tracker or an image in the band:
// TRUE, nothing written.
BOOL DrawTrackReadMask(Pdev* pdev, int32_t x0, int32_t x1, int32_t y0, int32_t y1, uint8_t* out, int32_t stride);
// ORs rows laid out as above into the mask (locking and erasing it first when the band had
// no image). The same refusals; without a tracker TRUE and nothing done.
BOOL DrawTrackMergeMask(Pdev* pdev, int32_t x0, int32_t x1, int32_t y0, int32_t y1, const uint8_t* bits,
                        int32_t stride);
