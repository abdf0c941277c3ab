// The per-page list of photo sources that the drawing hooks record: each record holds a
// source's destination rectangle on the page (32-bit coordinates: pages at 1200 dpi and
// images partly off the page pass 16 bits), the key of the hook and raster operation that
// drew it, and the statistics context it feeds (null for a draw that cancels correction
// in its area). Lives in the device record's pd_PhotoSources.
#pragma once

#include <cstdint>

#include "driver/ddi/pdev.h"
#include "driver/imaging/photo_corr.h"

// State bit set when photo correction is switched off for the page (memory ran out or the
// list passed its limit); the band flow stops recording on it.
inline constexpr uint32_t kStatePhotoCorrOff = kStatePhotoPass;

inline constexpr int32_t kPhotoListStep = 200;
inline constexpr int32_t kPhotoListCompactAt = 3000;
inline constexpr int32_t kPhotoListLimit = 5000;

// Hook ids in a record key.
inline constexpr uint16_t kPhotoHookBitBlt = 0;
inline constexpr uint16_t kPhotoHookStretchBlt = 1;
inline constexpr uint16_t kPhotoHookStretchBltROP = 2;
inline constexpr uint16_t kPhotoHookCopyBits = 3;
inline constexpr uint16_t kPhotoHookPlgBlt = 4;

struct PhotoCorrSourceRecord {
  int32_t left, top, right, bottom;  // page coordinates, normalised
  uint16_t shared;                   // 1: the context is owned by an earlier record
  uint16_t key;
  PhotoCorrContext* context;
};

struct PhotoCorrSourceList {
  int32_t count;
  int32_t contextCount;    // distinct contexts owned by records
  int32_t compactedCount;  // leading records already compacted
  int32_t capacity;
  PhotoCorrSourceRecord* records;  // follows the header in the same block
  PhotoCorrContext* sharedContext;  // shared-context mode (option bit 12)
};

// ((rop & 0xFF) x 16 + (rop & 0xFF00)) | hook: 0xD8C0 for DrvBitBlt with 0xCCCC.
uint16_t PhotoCorrRecordKey(uint16_t hook, uint32_t rop);
// Left <= right, top <= bottom, moved by the band origin.
RECTL PhotoCorrPageRect(const Pdev* pdev, const RECTL* rect);

// 1 when a list exists or was made; 0 with kStatePhotoCorrOff set when memory is lacking.
int PhotoCorrCreateSourceList(Pdev* pdev);
// Appends a record (compacting from 3,000 records, growing by 200 up to 5,000): 1, or 0
// when correction is off, there is no list, or the list cannot grow (then every source is
// freed and correction switched off).
int PhotoCorrAddSourceRecord(Pdev* pdev, const RECTL* page_rect, PhotoCorrContext* ctx, uint16_t shared,
                             uint16_t key);
// A record of this key with exactly this rectangle (newest first, down to the compacted
// part), else one whose rectangle contains it: its index, or -1.
int32_t PhotoCorrFindSourceRecord(const PhotoCorrSourceList* list, const RECTL* page_rect, uint16_t key);
// The newest record of this key whose rectangle meets this one, edges included; or -1.
int32_t PhotoCorrFindOverlappingRecord(const PhotoCorrSourceList* list, const RECTL* page_rect, uint16_t key);
// The context of the record found for a band rectangle, or null.
PhotoCorrContext* PhotoCorrFindContext(const Pdev* pdev, const RECTL* band_rect, uint16_t key);
// Clears every record's pointer to ctx.
void PhotoCorrForgetContext(PhotoCorrSourceList* list, const PhotoCorrContext* ctx);
// Merges runs of records sharing a context and meeting each other (when more than ten
// records follow the compacted part).
void PhotoCorrCompactSources(PhotoCorrSourceList* list);
// Before the analysis: overlapping records of one key with different contexts merge into
// the earlier one; a cancelling record (no context) wins over a context.
void PhotoCorrMergeOverlaps(Pdev* pdev);
// Destroys every context and the list: 1, or 0 when a destruction reported an error.
int PhotoCorrFreeSources(Pdev* pdev);
// Whether a record exists for this band rectangle and hook/raster operation.
bool PhotoCorrHasSource(const Pdev* pdev, const RECTL* band_rect, uint16_t hook, uint32_t rop);

// Runs the apply pass over rect (band coordinates of both surfaces, same pixel format of
// 24 or 32 bits) from src into dst with the device record's resolution, tint hue and
// sharpness level; x_scale and y_scale in percent (0: not scaled). The rectangle is
// normalised and clamped to both surfaces; nothing outside it is written. 1 when the pass
// ran to its end; 0 when the surfaces are below 24 bits or differ in format, the
// rectangle is empty or wider or taller than 65,535 pixels, the pass refused to start or
// stopped early (the destination then holds a partly corrected area only where the pass
// ran in place).
int PhotoCorrApplyToRect(const Pdev* pdev, SURFOBJ* dst, SURFOBJ* src, const RECTL* rect, PhotoCorrContext* ctx,
                         uint16_t option_mask, int32_t x_scale, int32_t y_scale);

// The option word handed to the photo correction from the device record's option dword.
uint16_t PhotoCorrOptionWord(uint32_t option_dword);
// Corrects, in place on the band dst (the device record behind it), what a blit drew into
// dst_rect: the context recorded for the rectangle and key, or a temporary one for the
// modes that need no analysis. Works only inside the clip ∩ dst_rect ∩ the surface, clip
// rectangle by clip rectangle (up to 1,000; a trivial or missing clip means dst_rect).
// 1 when corrected, else 0.
int PhotoCorrApplyToClipRects(SURFOBJ* dst, SURFOBJ* src, CLIPOBJ* clip, const RECTL* dst_rect, uint16_t hook,
                              uint32_t rop);

// Before a stretch: corrects into copy (the source's size and format) the part of src that
// the clip bounds (null: all of dst_rect) of dst_rect take, mapped into src_rect and clamped
// to it; widen moves it two pixels out for the stretch's filter. True when corrected.
bool PhotoCorrApplyToScaledRect(Pdev* pdev, SURFOBJ* copy, SURFOBJ* src, const RECTL* dst_rect, const RECTL* src_rect,
                                const RECTL* clip_bounds, uint16_t hook, uint32_t rop, bool widen);
// The monochrome tint of a whole band (option bit 18): 1 also when the band is below 24
// bits, 0 on failure.
int PhotoCorrApplyToBand(SURFOBJ* band);
