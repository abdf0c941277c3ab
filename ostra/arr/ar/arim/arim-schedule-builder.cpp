// The decompression schedule of one canvas: sizes, placement in the shared strip
// buffer, strip and tile tasks, and the tile marking of the band.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include "ostra/arr/ac/acdi/acdi.h"
#include "ostra/arr/ap/apcr/apcr.h"
#include "ostra/arr/ar/arfs/arfs.h"
#include "ostra/arr/ar/arif/arif.h"
#include "ostra/arr/ar/arim/arim.h"
#include "ostra/arr/as/asts/asts.h"
#include "ostra/arr/as/aseu/aseu-arr.h"
#include "ostra/pell/pell-core/ger/ger.h"
#include "ostra/pell/pell-core/gmm/gmm.h"
#include "ostra/ti/timm/timm.h"

namespace {

constexpr const char* kSourceFile = "ostra/arr/ar/arim/arim-schedule-builder";
constexpr uint32_t kBuilderFileId = 10522;
constexpr uint32_t kUprightTilesMax = 512;
constexpr uint32_t kTilesMax = 65535;
// Tested as a bit and before the other modes, which are compared as whole values. Of 9, 10, 11 and
// 0x61 none has bit 0x04, so the early test cannot swallow them; a new mode value must keep that
// bit clear unless it is upright.
constexpr uint8_t kModeUpright = 0x04;
constexpr uint8_t kModeRows = 9;
constexpr uint8_t kModeColumns = 10;
constexpr uint8_t kModeGeneral = 11;
constexpr uint8_t kModePattern = 0x61;
constexpr uint32_t kPatternMoreRows = 0x80000000u;  // end bit: more rows follow for the sub-band
// Row and column images are sized with it: at 24 bits per pixel one tile takes 24 * 512 = 12288
// bytes.
constexpr uint32_t kTileBytesPerBit = 512;  // a 64 x 64 tile holds bpp * 512 bytes

// Every failure goes out under the same class and code, so only the message, the function and the
// number passed as line tell one from another.
void raise(GER_Inst* err, uint32_t line, const char* message, const char* function) {
  GER_Diag d{GER_location(kBuilderFileId, line), message, function, kSourceFile, nullptr};
  GER_raise(err, kAseuArrClass, kAseuOutOfMemory, &d);
}

// The cast holds only for ids of bitmap fills, since the fill's kind is not checked here. Callers
// test the result for null before they use it.
ARFS_BitmapFill* bitmap(ARIM_Inst* inst, uint32_t id) {
  return reinterpret_cast<ARFS_BitmapFill*>(ARFS_get_fill(inst->ari_Fills, id));
}

// The fill keeps two first/last strip pairs and the low bit of the band picks one, so bands 0 and
// 2 share a pair. Band 5, for example, reads abf_Strips[2] and [3].
uint32_t* band_strips(ARFS_BitmapFill* f, uint8_t band) { return &f->abf_Strips[2 * (band & 1)]; }

ARIM_TaskList* list(ARIM_Inst* inst, uint32_t which) { return &inst->ari_Lists[which]; }

// Counts an image edge in its strip. The first comparison must come before the subtraction, which
// would wrap for a strip above the list; strips outside the list are ignored. An image that begins
// and ends in one strip adds two marks there.
void mark_extent(ARIM_Inst* inst, uint32_t strip) {
  ARIM_TaskList* l = list(inst, ARIM_LIST_TILES);
  if (strip >= inst->ari_FirstTileRow && strip - inst->ari_FirstTileRow < l->atl_Rows) {
    ++l->atl_Strips[strip - inst->ari_FirstTileRow].ast_Marks;
  }
}

// Saturating comes before the conversion because casting a double beyond the range of int32_t is
// undefined, and a far-off image can give such a strip number.
int32_t clamp16(double v) { return static_cast<int32_t>(std::clamp(v, -32768.0, 32767.0)); }

// Margin of a row walk: twice the step with the margin flag, none with the no-margin byte.
double row_margin(const ARFS_BitmapFill* f, double step) {
  // The flag is tested before the no-margin byte and so wins when both are set. The margin keeps
  // the sign of the step: with a negative step it is negative too, which rows_held relies on when
  // it swaps its two edges.
  if (f->abf_Flags2 & kArfsBmpSecondBuffer) return 2 * step;
  return f->abf_NoMargin ? 0 : step;
}

// An upright image keeps its tiles from its first strip to its last: each tile starts in the first
// and ends in the last, and an end marker closes the image. With 2 x 2 tiles over strips 3 to 5,
// strip 3 gets four starts and strip 5 four ends plus the marker. In a one-strip image a single
// record carries both indexes of a tile.
bool upright_tasks(ARIM_Inst* inst, uint32_t fill, uint32_t across, uint32_t down, uint32_t first, uint32_t last) {
  ARIM_TaskList* l = list(inst, ARIM_LIST_TILES);
  const uint32_t n = across * down;
  if (n > kUprightTilesMax) {
    // Past the tile limit one start record with the whole-image value stands for every tile, which
    // keeps the list short. mark_tiles recognises that value and marks the full tile range.
    inst->ari_SingleImage = 1;
    return arim_task_add(inst, l, first, {fill, ARIM_TASK_TILE, 0, kArimWholeImage}) &&
           arim_task_add(inst, l, last, {fill, ARIM_TASK_TILE, kArimEndMarker, kArimWholeImage});
  }
  for (uint32_t t = 0; t < n; ++t) {
    const auto i = static_cast<int32_t>(t);
    if (first == last) {
      if (!arim_task_add(inst, l, first, {fill, ARIM_TASK_TILE, i, i})) return false;
    } else if (!arim_task_add(inst, l, first, {fill, ARIM_TASK_TILE, i, kArimNoIndex}) ||
               !arim_task_add(inst, l, last, {fill, ARIM_TASK_TILE, kArimNoIndex, i})) {
      return false;
    }
  }
  return arim_task_add(inst, l, last, {fill, ARIM_TASK_TILE, kArimEndMarker, kArimNoIndex});
}

}  // namespace

// Schedules an image under a general transform tile by tile. Only the device y matters here, b * x
// + d * y + f, so a tile's strip range is the box of tile 0 moved by B for each column and D for
// each row. A first pass adds the starts and notes each tile's last strip; a second adds the ends
// there. All strips from s0 to s1 must lie in the tile list.
bool arim_create_deco_tasks(ARIM_Inst* inst, uint32_t fill_id, uint32_t across, uint32_t down, uint32_t rows,
                            bool margin, uint32_t s0, uint32_t s1, bool forced, const float* m) {
  ARIM_TaskList* l = list(inst, ARIM_LIST_TILES);
  const uint64_t tiles = uint64_t{across} * down;
  if (forced || tiles > kTilesMax) {
    inst->ari_SingleImage = 1;
    return arim_task_add(inst, l, s0, {fill_id, ARIM_TASK_TILE, 0, kArimWholeImage}) &&
           arim_task_add(inst, l, s1, {fill_id, ARIM_TASK_TILE, kArimEndMarker, kArimWholeImage});
  }
  const double b = m[1], d = m[3], f = m[5];
  // B and D are the device-y shifts of one tile column and one tile row. With b = 0.5, d = 1, f =
  // 0 and no margin, B is 32 and D is 64, so tile 0 spans y 0 to 96 and tile (1, 1) spans 96 to
  // 192.
  const double mb = margin ? b : 0, md = margin ? d : 0, B = 64 * b, D = 64 * d;
  double lo = f - md, hi = D + md + f;
  // With a negative D the tile extends upward from its origin, so the two ends change places. The
  // margin has the sign of its coefficient and therefore still widens the range after the swap.
  if (D < 0) std::swap(lo, hi);
  if (B >= 0) {
    hi += B + mb;
    lo -= mb;
  } else {
    lo += B + mb;
    hi -= mb;
  }
  const int power = inst->ari_TileHeightPower;
  const auto r = static_cast<int64_t>(rows);
  struct Started {
    uint32_t tile, last;
  };
  // One record for each tile, enough if all are started. The extra byte keeps the request above
  // zero for an image without tiles. From here on failures only clear ok, so that the free below
  // is reached on every path.
  Started* started = static_cast<Started*>(GMM_alloc(TIMM_get_gmm(inst->ari_ThreadAlloc), tiles * sizeof(Started) + 1, 0));
  if (!started) return false;
  uint32_t n_started = 0;
  bool ok = true;
  // The tile with the earliest start strip is held back instead of being added at once, because it
  // must open the image in strip s0. The start value of UINT32_MAX makes the first visible tile
  // the first one held.
  int64_t held = -1;
  uint32_t held_start = UINT32_MAX;
  for (uint32_t ty = 0; ty < down && ok; ++ty) {
    for (uint32_t tx = 0; tx < across && ok; ++tx) {
      const double tlo = lo + tx * B + ty * D, thi = hi + tx * B + ty * D;
      int64_t u = (static_cast<int64_t>(tlo) >> power) - s0;
      int64_t v = (static_cast<int64_t>(thi) >> power) - s0;
      // Edge tiles reach the edge of the strip range.
      if ((B > 0 && tx == 0) || (B < 0 && tx + 1 == across) || (D > 0 && ty == 0) || (D < 0 && ty + 1 == down)) {
        // The transform's rounding could leave the first strips of the range without a tile. The
        // tiles on the leading edge, chosen by the signs of B and D, are therefore stretched to
        // the range's start, and those on the trailing edge to its end below.
        u = std::min<int64_t>(u, 0);
      }
      if ((B > 0 && tx + 1 == across) || (B < 0 && tx == 0) || (D > 0 && ty + 1 == down) || (D < 0 && ty == 0)) {
        v = std::max<int64_t>(v, r - 1);
      }
      // A tile wholly above or below the strip range gets neither a start nor an end.
      if (v < 0 || u >= r) continue;
      const uint32_t t = ty * across + tx;
      const auto last = static_cast<uint32_t>(s0 + std::min(v, r - 1));
      const auto start = static_cast<uint32_t>(s0 + std::max<int64_t>(u, 0));
      started[n_started++] = Started{t, last};
      if (start < held_start) {
        // An earlier tile displaces the held one, which is then added at its own start. With s0 =
        // 0 and starts 2, 3 and 1, tile 0 is held, tile 1 goes to strip 3, then tile 0 goes to
        // strip 2 and tile 2 is held; after the loop tile 2 goes to strip 0. Equal starts do not
        // displace.
        if (held >= 0) ok = arim_task_add(inst, l, held_start, {fill_id, ARIM_TASK_TILE, static_cast<int32_t>(held), kArimNoIndex});
        held = t;
        held_start = start;
      } else {
        ok = arim_task_add(inst, l, start, {fill_id, ARIM_TASK_TILE, static_cast<int32_t>(t), kArimNoIndex});
      }
    }
  }
  if (ok && held >= 0) ok = arim_task_add(inst, l, s0, {fill_id, ARIM_TASK_TILE, static_cast<int32_t>(held), kArimNoIndex});
  // Releases: the last start added at L by this call takes the end when it has none yet.
  for (uint32_t i = 0; i < n_started && ok; ++i) {
    const uint32_t L = started[i].last;
    // The strip indexes the list directly, with no range check, so this rests on the strip range
    // lying inside the list.
    ARIM_StripTasks& st = l->atl_Strips[L - inst->ari_FirstTileRow];
    bool placed = false;
    for (uint32_t k = 0; k < st.ast_Count && !placed; ++k) {
      ARIM_DecoTask& task = st.ast_Tasks[k];
      // One record can start one tile and end another, so an end first looks for a start of the
      // same fill in that strip whose end is still free. The two indexes of a record need not name
      // the same tile. When no such record is left, the end gets a record of its own.
      if (task.adt_Fill == fill_id && task.adt_Start >= 0 && task.adt_End == kArimNoIndex) {
        task.adt_End = static_cast<int32_t>(started[i].tile);
        placed = true;
      }
    }
    if (!placed) ok = arim_task_add(inst, l, L, {fill_id, ARIM_TASK_TILE, kArimNoIndex, static_cast<int32_t>(started[i].tile)});
  }
  GMM_free(TIMM_get_gmm(inst->ari_ThreadAlloc), started);
  if (!ok) return false;
  if (n_started == 0) {
    // No tile meets the strips, yet the image still needs an opening and a closing entry: tile 0
    // is started at s0 and ended together with the end marker at s1.
    return arim_task_add(inst, l, s0, {fill_id, ARIM_TASK_TILE, 0, kArimNoIndex}) &&
           arim_task_add(inst, l, s1, {fill_id, ARIM_TASK_TILE, kArimEndMarker, 0});
  }
  return arim_task_add(inst, l, s1, {fill_id, ARIM_TASK_TILE, kArimEndMarker, kArimNoIndex});
}

namespace {

// Rows (or columns) of the image held at once: the longest run of rows whose strip
// ranges overlap the first of the run, at least min(count, apc_ImageMgmtStrips).
uint32_t rows_held(ARIM_Inst* inst, const ARFS_BitmapFill* f, uint32_t count, double step, double origin,
                   uint32_t band_first, uint32_t band_count) {
  // The strip ranges of the visible rows are collected first and then compared. Take 64-pixel
  // strips, origin 0, step 0.5 and a margin of one step: row 1 spans strips 0 to 1, rows 2, 3 and
  // 4 begin in strip 0 or 1, and row 5 begins in strip 2, so four rows must be held.
  const double m = row_margin(f, step);
  const double T = 64 * step;
  double y0 = origin - m, y1 = origin + T + m;
  if (T < 0) std::swap(y0, y1);
  const int power = inst->ari_TileHeightPower;
  const auto n = static_cast<int64_t>(band_count);
  // One block serves both arrays, count first strips and then count last strips, so the single
  // free of first releases both. The extra 16 bytes keep the size above zero.
  int64_t* first = static_cast<int64_t*>(GMM_alloc(TIMM_get_gmm(inst->ari_ThreadAlloc), 16ull * count + 16, 0));
  if (!first) return 1;
  int64_t* last = first + count;
  uint32_t rows = 0;
  bool inside_seen = false;
  for (uint32_t i = 0; i < count; ++i, y0 += T, y1 += T) {
    const int64_t a = (static_cast<int64_t>(y0) >> power) - band_first;
    const int64_t b = (static_cast<int64_t>(y1) >> power) - band_first;
    if (b < 0 || a >= n) {
      // Rows move steadily in one direction, so the first row outside the band after one inside
      // ends the walk. Rows outside before that are merely skipped.
      if (inside_seen) break;  // past the image's strips in the step's direction
      continue;
    }
    inside_seen = true;
    first[rows] = std::max<int64_t>(a, 0);
    last[rows] = std::min<int64_t>(b, n - 1);
    ++rows;
  }
  uint32_t longest = rows ? 1 : 0;
  for (uint32_t i = 0; i < rows; ++i) {
    uint32_t run = 1;
    for (uint32_t j = i + 1; j < rows; ++j) {
      // The test depends on direction: going down, a later row overlaps while it begins no lower
      // than the first row's last strip; going up, while it ends no higher than that row's first
      // strip. Since the ranges are ordered, the first miss ends the run.
      const bool overlaps = T > 0 ? first[j] <= last[i] : last[j] >= first[i];
      if (!overlaps) break;
      ++run;
    }
    longest = std::max(longest, run);
  }
  GMM_free(TIMM_get_gmm(inst->ari_ThreadAlloc), first);
  const auto strips = static_cast<uint32_t>(std::max<int32_t>(ARR_receptor_get_render_caps(inst->ari_Receptor)->apc_ImageMgmtStrips, 0));
  // The receptor's strip setting is a lower bound capped by the rows the image has. The overlap
  // count can still exceed it, because rows needed together must all have room.
  return std::max(std::min(count, strips), longest);
}

// Sizes the tables that go with the image data, one of pointers of P bytes and one of 4-byte
// entries. Bit 0 of the mode, set for rows and patterns, gives the pointer table h + 1 entries;
// for columns the two lengths change roles. Each table has one entry more than its count: h = 64,
// P = 8 and m = 101 give 65 * 8 + 102 * 4 = 928 bytes.
uint64_t line_table_size(const ARIM_Inst* inst, const ARFS_BitmapFill* f, const ACDI_ImageInfo& info, uint32_t P,
                         uint32_t h) {
  const bool across = (f->abf_Flags1 & 1) != 0;
  const double along = across ? info.aii_Width : info.aii_Height;
  // The record keeps no scale of its own: the transform's a and d serve.
  const double scale = across ? f->abf_Transform[0] : f->abf_Transform[3];
  const double q = scale != 0 ? std::ceil(std::fabs(along / scale)) : static_cast<double>(inst->ari_CanvasWidth);
  // The cap ties the table to the canvas width, however large the quotient is.
  const uint64_t m = std::min<uint64_t>(static_cast<uint64_t>(q) + 1, uint64_t{inst->ari_CanvasWidth} + 1);
  return across ? (uint64_t{h} + 1) * P + 4 * m + 4 : (m + 1) * P + 4ull * h + 4;
}

// Strip-buffer bytes of one extent's image, or -1.
int64_t deco_size(ARIM_Inst* inst, ARFS_BitmapFill* f, uint32_t fill_id, const ACDI_ImageInfo& info, uint32_t P,
                  uint32_t first, uint32_t last, GER_Inst* err) {
  const uint32_t bpp = f->abf_BitsPerPixel;
  f->abf_SizeClass = static_cast<uint8_t>(arim_buffer_class(static_cast<uint8_t>(bpp)));
  if (f->abf_ConverterId != kArfsNoFill) {
    void* handle = nullptr;
    if (!arfs_converter_realise(inst->ari_Fills, &inst->ari_Fills->afs_Converters[2], err, f->abf_ConverterId,
                                &handle, nullptr)) {
      return 0;
    }
    f->abf_ConverterHandle = handle;
    // The conversion buffer is shared by the images, so it keeps the largest need: one 64 x 64
    // tile at the image's own depth, not the fill's. A 32-bit image asks for 32 * 512 = 16384
    // bytes.
    if (handle) inst->ari_CscSize = std::max<uint64_t>(inst->ari_CscSize, uint64_t{info.aii_BitsPerPixel} * 512);
  }
  const uint8_t mode = f->abf_Flags1;
  const uint32_t* band = band_strips(f, inst->ari_Band);
  const uint32_t band_first = band[0];
  // A pair whose last strip lies before its first counts as one strip instead of wrapping to a
  // huge unsigned number.
  const uint32_t band_count = band[1] >= band[0] ? band[1] - band[0] + 1 : 1;
  if (mode & kModeUpright) {
    f->abf_StripTable = nullptr;
    // The bytes of one 64-pixel tile row: 64 * bpp / 8, so 192 at 24 bits per pixel. Upright and
    // general images answer size 0, which makes place_all pass them by; their tile tasks are added
    // here, not in gen_strip_schedule.
    f->abf_TiledRowBytes = bpp * 8;
    f->abf_StripsHeld = static_cast<uint16_t>(uint32_t{info.aii_TilesAcross} * info.aii_TilesDown);
    return upright_tasks(inst, fill_id, info.aii_TilesAcross, info.aii_TilesDown, first, last) ? 0 : -1;
  }
  switch (mode) {
    case kModeRows:
    case kModeColumns: {
      const bool rows = mode == kModeRows;
      // A column image is turned a quarter, so its columns advance down the page and the
      // transform's b takes the part that d has for rows.
      const uint32_t held = rows_held(inst, f, rows ? info.aii_TilesDown : info.aii_TilesAcross,
                                      rows ? f->abf_Transform[3] : f->abf_Transform[1], f->abf_Transform[5],
                                      band_first, band_count);
      f->abf_StripsHeld = static_cast<uint16_t>(held);
      // The line table plus the held rows, each a full line of tiles. Four rows of ten tiles at 8
      // bits per pixel take 4 * 10 * 8 * 512 = 163840 bytes beside the table.
      return static_cast<int64_t>(line_table_size(inst, f, info, P, inst->ari_TileHeight) +
                                  uint64_t{held} * (rows ? info.aii_TilesAcross : info.aii_TilesDown) * bpp *
                                      kTileBytesPerBit);
    }
    case kModeGeneral:
      f->abf_StripTable = nullptr;
      f->abf_TiledRowBytes = bpp * 8;
      f->abf_StripsHeld = 0;
      return arim_create_deco_tasks(inst, fill_id, info.aii_TilesAcross, info.aii_TilesDown, last - first + 1,
                                    (f->abf_Flags2 & kArfsBmpSecondBuffer) != 0, first, last, false,
                                    f->abf_Transform)
                 ? 0
                 : -1;
    case kModePattern: {
      // Two pattern repeats of k lines each, held at once.
      const double lines = static_cast<double>(inst->ari_LineHeight) * f->abf_PatternScale;
      // The extra line covers a repeat that begins between two lines; the second-buffer flag asks
      // for four. A line height of 16 at scale 1.5 gives k = 25, and two repeats need 50 rows of
      // the pattern. gen_strip_schedule later reads k back as the height of one pattern row.
      const auto k = static_cast<uint32_t>(std::max(0.0, std::ceil(lines + ((f->abf_Flags2 & kArfsBmpSecondBuffer) ? 4 : 1))));
      f->abf_StripsHeld = 2;
      f->abf_PatternRepeat = k;
      return static_cast<int64_t>(line_table_size(inst, f, info, P, 2u * inst->ari_LineHeight) +
                                  uint64_t{f->abf_TiledRowBytes} * k * 2);
    }
    default: return -1;
  }
}

// ---- placement in the two-stack strip buffer ----

struct Stack {
  int32_t* slots;     // extent index + 1 while occupied, -(last strip) once released
  uint32_t count;
  int64_t offset;     // bottom: next free offset; top: lowest used (<= 0)
  // The farthest offset ever reached: the highest for the bottom stack, the lowest for the top
  // one. It does not fall back on release and becomes the buffer need of that side.
  int64_t peak;
  // The latest last strip among images popped off the end, or kArimNone before the first pop. An
  // image pushed afterwards may reuse their memory and must wait for that strip.
  uint32_t wait;
};

// Gives the edge that faces the free space. The top stack grows toward lower offsets, so there it
// is the extent's own offset.
int64_t extent_end(const ARIM_Extent& e, bool top) { return top ? e.aex_Offset : e.aex_Offset + static_cast<int64_t>(e.aex_Size); }

// Finds room for one extent. If a push on either side would raise that side's peak, a hole left by
// released images is tried first; otherwise, or when no hole fits, the extent is pushed on one of
// the stacks. The size must be above zero. False, with the size cleared, means that neither side
// can take it within the block size.
bool strip_place(ARIM_Inst* inst, Stack& bot, Stack& top, uint32_t index) {
  ARIM_Extent& e = inst->ari_Extents[index];
  const auto S = static_cast<int64_t>(e.aex_Size);
  const auto K = static_cast<int64_t>(inst->ari_BlockSize);
  const int64_t gB = bot.offset + S - bot.peak;
  const int64_t gT = S - top.offset;
  const bool grows_top = -top.peak < gT;
  if (gB > 0 && grows_top) {
    // A hole left by released images, in the top stack (from its lower end up)...
    for (int64_t i = static_cast<int64_t>(top.count) - 2; i >= 0;) {
      if (top.slots[i] > 0) {
        --i;
        continue;
      }
      int64_t j = i - 1;
      while (j >= 0 && top.slots[j] <= 0) --j;
      const ARIM_Extent& below = inst->ari_Extents[top.slots[i + 1] - 1];
      const int64_t hole_lo = below.aex_Offset + static_cast<int64_t>(below.aex_Size);
      const int64_t hole_hi = j >= 0 ? inst->ari_Extents[top.slots[j] - 1].aex_Offset : 0;
      if (hole_hi - hole_lo >= S) {
        // A free slot stores the negated last strip of what was released there, so negating it
        // again gives the strip to wait for. It must be read before the slot is overwritten with
        // index + 1.
        e.aex_Wait = static_cast<uint32_t>(-top.slots[i]);
        top.slots[i] = static_cast<int32_t>(index + 1);
        e.aex_Offset = static_cast<int32_t>(hole_lo);
        e.aex_Slot = static_cast<int32_t>(i);
        return true;
      }
      i = j;
    }
    // ... or in the bottom stack from offset 0.
    for (uint32_t i = 0; i + 1 < bot.count;) {
      if (bot.slots[i] > 0) {
        ++i;
        continue;
      }
      uint32_t k = i + 1;
      while (k < bot.count && bot.slots[k] <= 0) ++k;
      if (k >= bot.count) break;
      // Slot i is the first of its free run, so the slot before it is occupied and its end bounds
      // the hole. A run that starts at slot 0 begins at offset 0.
      const int64_t hole_lo = i == 0 ? 0 : extent_end(inst->ari_Extents[bot.slots[i - 1] - 1], false);
      const int64_t hole_hi = inst->ari_Extents[bot.slots[k] - 1].aex_Offset;
      if (hole_hi - hole_lo >= S) {
        e.aex_Wait = static_cast<uint32_t>(-bot.slots[i]);
        bot.slots[i] = static_cast<int32_t>(index + 1);
        e.aex_Offset = static_cast<int32_t>(hole_lo);
        e.aex_Slot = static_cast<int32_t>(i);
        return true;
      }
      i = k;
    }
  }
  const int64_t N = bot.offset + S;
  bool on_top;
  if (N > K) {
    if (gT > K) {
      e.aex_Size = 0;
      return false;
    }
    on_top = true;
  } else if (gT > K || bot.count == 0) {
    on_top = false;
  } else if (top.count > 0) {
    const uint32_t bot_last = inst->ari_Extents[bot.slots[bot.count - 1] > 0 ? bot.slots[bot.count - 1] - 1 : 0].aex_Last;
    const uint32_t top_last = inst->ari_Extents[top.slots[top.count - 1] > 0 ? top.slots[top.count - 1] - 1 : 0].aex_Last;
    // The better side is the one whose newest image outlives this one, for then this one is
    // released first and its space comes straight off the end. With last strips 9 at the bottom
    // and 4 on top, an image ending at 7 goes to the bottom. If both sides or neither qualify, the
    // smaller resulting height wins, and a tie goes to the top.
    if (e.aex_Last <= bot_last && e.aex_Last > top_last) {
      on_top = false;
    } else if (e.aex_Last > bot_last && e.aex_Last <= top_last) {
      on_top = true;
    } else {
      on_top = !(N < gT);
    }
  } else {
    on_top = true;
  }
  if (on_top) {
    e.aex_Wait = top.wait;
    e.aex_Slot = static_cast<int32_t>(top.count);
    top.slots[top.count++] = static_cast<int32_t>(index + 1);
    // The top offset is lowered before it is assigned, while the bottom offset is assigned before
    // it is raised. With sizes above zero, top extents thus get negative offsets and bottom ones
    // zero or more, and place_all tells the stacks apart by that sign.
    top.offset -= S;
    e.aex_Offset = static_cast<int32_t>(top.offset);
    top.peak = std::min(top.peak, top.offset);
  } else {
    e.aex_Wait = bot.wait;
    e.aex_Slot = static_cast<int32_t>(bot.count);
    bot.slots[bot.count++] = static_cast<int32_t>(index + 1);
    e.aex_Offset = static_cast<int32_t>(bot.offset);
    bot.offset += S;
    bot.peak = std::max(bot.peak, bot.offset);
  }
  return true;
}

void release(ARIM_Inst* inst, Stack& st, bool top, uint32_t index) {
  ARIM_Extent& e = inst->ari_Extents[index];
  const auto slot = static_cast<uint32_t>(e.aex_Slot);
  const auto gone = -static_cast<int32_t>(e.aex_Last);
  // Zero or less reads as free, so strip 0 works as well; occupied slots hold index + 1 to stay
  // above zero even for extent 0.
  st.slots[slot] = gone;
  if (slot + 1 == st.count) {
    st.wait = st.wait == kArimNone ? e.aex_Last : std::max(st.wait, e.aex_Last);
    // Releasing the end also drops holes directly behind it. With images at 0 to 100, 100 to 150
    // and 150 to 200, releasing the second leaves a hole; releasing the third then brings the
    // offset back to 100.
    uint32_t n = st.count;
    while (n > 0 && st.slots[n - 1] <= 0) --n;
    st.count = n;
    st.offset = n ? extent_end(inst->ari_Extents[st.slots[n - 1] - 1], top) : 0;
  } else {
    // Neighbouring free slots form one hole, so they all take the new value. Releases come in
    // rising order of last strip, which makes the newest value the highest and correct for the
    // whole hole.
    for (uint32_t i = slot; i-- > 0 && st.slots[i] <= 0;) st.slots[i] = gone;
    for (uint32_t i = slot + 1; i < st.count && st.slots[i] <= 0; ++i) st.slots[i] = gone;
  }
  e.aex_Slot = -1;
}

// Walks the extents down the page, placing them by first strip and releasing them by last strip.
// The four arrays hold one entry per extent, and both stacks start out empty, so the function can
// be run again after the layout has changed.
bool place_all(ARIM_Inst* inst, const uint32_t* by_first, const uint32_t* by_last, int32_t* bottom_slots,
               int32_t* top_slots, GER_Inst* err) {
  const uint32_t n = inst->ari_ExtentCount;
  Stack bot{bottom_slots, 0, 0, 0, kArimNone};
  Stack top{top_slots, 0, 0, 0, kArimNone};
  uint32_t next = 0, done = 0;
  while (done < n) {
    // Starts come before releases when strips are equal: an image that begins in the strip where
    // another ends must not share its memory, as both are needed there. It also ensures that an
    // extent is placed before its own release.
    if (next < n && inst->ari_Extents[by_first[next]].aex_First <= inst->ari_Extents[by_last[done]].aex_Last) {
      const uint32_t i = by_first[next++];
      ARIM_Extent& e = inst->ari_Extents[i];
      if (e.aex_Size != 0 && !strip_place(inst, bot, top, i)) {
        // The tile-decode layout takes over what does not fit.
        if (inst->ari_TileDecode) return false;
        e.aex_Size = 0;
        if (!arim_demote_bitmap(inst, e.aex_Fill, e.aex_First, e.aex_Last)) {
          raise(err, 390, "ARIM - Could not convert strip bmp into tile bmp",
                "arim_calculate_and_place_in_strip_deco_buffer");
          return false;
        }
      }
      continue;
    }
    const uint32_t i = by_last[done++];
    ARIM_Extent& e = inst->ari_Extents[i];
    // Extents that take no strip buffer, or hold no slot, have nothing to give back.
    if (e.aex_Size == 0 || e.aex_Slot < 0) continue;
    if (e.aex_Offset < 0) {
      release(inst, top, true, i);
    } else {
      release(inst, bot, false, i);
    }
  }
  inst->ari_Peaks[1] = static_cast<uint64_t>(bot.peak);
  inst->ari_Peaks[3] = static_cast<uint64_t>(-top.peak);
  return true;
}

// ---- strip tasks of row (mode 9) and column (mode 10) images ----

ARIM_StripTasks* strip_of(ARIM_Inst* inst, ARIM_TaskList* l, int32_t strip) {
  const int64_t r = int64_t{strip} - inst->ari_FirstTileRow;
  return r >= 0 && r < l->atl_Rows ? &l->atl_Strips[r] : nullptr;
}

// Schedules the rows, or columns, of one image from the device's upper edge down. Each one starts
// in the strip its top falls in, and the one before it ends in the strip of its own bottom. The
// first visible one is started in F0 and the end marker goes to F1, so the image is open over its
// whole strip range.
bool strip_tasks(ARIM_Inst* inst, const ARIM_Extent& e, ARFS_BitmapFill* f, uint32_t kind, uint32_t count,
                 double step, double margin, double y_first_edge, uint32_t F0, uint32_t F1) {
  ARIM_TaskList* l = list(inst, ARIM_LIST_STRIPS);
  const double h = inst->ari_TileHeight;
  // A row is 64 pixels of image: its device height is 64 times the step.
  const double T = 64 * step;
  const bool ascending = T > 0;
  const double held = f->abf_StripsHeld;
  int32_t prev_bottom = 0;
  int32_t prev_row = -1;
  uint32_t scheduled = 0;
  int32_t end_row = static_cast<int32_t>(ascending ? count - 1 : 0);
  for (uint32_t k = 0; k < count; ++k) {
    const uint32_t i = ascending ? k : count - 1 - k;
    // Rows are walked from the device's upper edge down: ascending rows in order,
    // a negative step from the last row to the first.
    const double a = std::fabs(T);
    const double top_y = k == 0 ? y_first_edge : y_first_edge + k * a - margin;
    const double bottom_y = y_first_edge + (k + 1) * a + margin;
    int32_t top_strip = clamp16(std::floor(top_y / h));
    // The bottom edge is exclusive: a row that ends at y = 64 with 64-pixel strips belongs to
    // strip 0, not 1.
    const int32_t bottom_strip = clamp16(std::floor((std::ceil(bottom_y) - 1) / h));
    if (bottom_strip < static_cast<int32_t>(F0)) continue;
    top_strip = std::max(top_strip, static_cast<int32_t>(F0));
    if (top_strip > static_cast<int32_t>(F1)) {
      // The rest lies below the range, so the marker names the last row that was scheduled, or
      // this one if there was none.
      end_row = prev_row >= 0 ? prev_row : static_cast<int32_t>(i);
      break;
    }
    const auto row = static_cast<int32_t>(i);
    if (scheduled == 0) {
      if (!arim_task_add(inst, l, F0, {e.aex_Fill, kind, row, kArimNoIndex})) return false;
      ARIM_StripTasks* st = strip_of(inst, l, top_strip);
      // The wait that placement gave the extent goes on the strip where the image first needs its
      // memory. The maximum is kept because several images may set a wait on the same strip.
      if (st && e.aex_Wait != kArimNone) st->ast_Wait = std::max(st->ast_Wait, static_cast<int32_t>(e.aex_Wait));
    } else if (top_strip == prev_bottom) {
      // One record starts this row and ends the previous one when both fall in the same strip.
      // With 64-pixel strips, step 0.5 and no margin, rows 0 and 1 both lie in strip 0, so row 1
      // starts there in the record that ends row 0.
      if (!arim_task_add(inst, l, static_cast<uint32_t>(top_strip), {e.aex_Fill, kind, row, prev_row})) return false;
    } else if (!arim_task_add(inst, l, static_cast<uint32_t>(top_strip), {e.aex_Fill, kind, row, kArimNoIndex}) ||
               !arim_task_add(inst, l, std::min(static_cast<uint32_t>(prev_bottom), F1),
                              {e.aex_Fill, kind, kArimNoIndex, prev_row})) {
      return false;
    }
    if (scheduled > 0 && scheduled >= held && held > 0) {
      ARIM_StripTasks* st = strip_of(inst, l, top_strip);
      // Once all held rows are in use, a row takes the place of the one that came held rows
      // earlier and must wait for that row's bottom strip. With held = 2, rows of 64 pixels and no
      // margin, row 2 ends at 192; 192 - 128 = 64, so it waits for strip 0.
      const auto reuse = static_cast<int32_t>((std::ceil(bottom_y - held * std::fabs(T)) - 1) / h);
      if (st) st->ast_Wait = std::max(st->ast_Wait, reuse);
    }
    prev_bottom = bottom_strip;
    prev_row = row;
    ++scheduled;
    end_row = row;
  }
  // An image none of whose rows meets the range is turned into a tile bitmap instead of being left
  // without tasks.
  if (scheduled == 0) return arim_demote_bitmap(inst, e.aex_Fill, F0, F1);
  return arim_task_add(inst, l, F1, {e.aex_Fill, kind, kArimEndMarker, end_row});
}

// Pattern bands (list C): each strip is cut into sub-bands of one strip-buffer line
// height; each sub-band gets the pattern rows it shows, the end bit set on all but the last.
bool pattern_tasks(ARIM_Inst* inst, const ARIM_Extent& e, const ARFS_BitmapFill* f, double y0, double step,
                   uint32_t rows, int32_t first_row, uint32_t F0, uint32_t F1) {
  ARIM_TaskList* l = list(inst, ARIM_LIST_PATTERNS);
  const double d = f->abf_Transform[3];
  const double m = (f->abf_Flags2 & kArfsBmpSecondBuffer) ? 2 * d : inst->ari_Flag ? 0 : d;
  const uint32_t line = inst->ari_LineHeight ? inst->ari_LineHeight : inst->ari_TileHeight;
  // A tile height of 64 and a line height of 16 give four sub-bands for each strip.
  const uint32_t sub_bands = line ? inst->ari_TileHeight / line : 0;
  // A pattern that does not advance down the page has no row to schedule.
  if (step <= 0 || sub_bands == 0) return false;
  // Holds the last row scheduled and is carried over from one sub-band and strip to the next, so a
  // row already issued is not issued again.
  auto r = static_cast<int16_t>(first_row);
  for (uint32_t s = F0; s <= F1; ++s) {
    for (uint32_t j = 0; j < sub_bands; ++j) {
      const double Y = static_cast<double>(s) * inst->ari_TileHeight + static_cast<double>(j) * line;
      const double Y1 = Y + line;
      if (!(y0 < Y1)) continue;
      // The last pattern row the sub-band reaches, margin included. With y0 = 0, a step of 25,
      // lines of 16 and a margin of 1, the second sub-band ends at 32 and reaches row floor(33 /
      // 25) = 1; the third ends at 48, reaches row 1 again and adds nothing.
      const auto end = static_cast<int32_t>(std::floor((Y1 + m - y0) / step));
      if (r < end - 1) r = static_cast<int16_t>(std::floor((Y - y0) / step) - 1);
      // Limits a sub-band to its last two rows, which matches the two repeats that deco_size makes
      // room for.
      r = static_cast<int16_t>(std::max<int32_t>(r, end - 2));
      while (r < end) {
        ++r;
        // The pattern has no more rows, so the later strips have nothing to schedule either.
        if (r >= static_cast<int32_t>(rows)) return true;
        const uint32_t more = r < end ? kPatternMoreRows : 0;
        // The record's fields serve differently here: the start index is the sub-band within the
        // strip and the end index is the pattern row with its end bit.
        if (!arim_task_add(inst, l, s, {e.aex_Fill, ARIM_TASK_PATTERN_BAND, static_cast<int32_t>(j),
                                        static_cast<int32_t>(static_cast<uint32_t>(r) | more)})) {
          return false;
        }
      }
    }
  }
  return true;
}

// Adds the tasks of row, column and pattern images from the sizes and held counts that deco_size
// has stored, so it must run after placement. Upright and general images are skipped because their
// tasks exist already. A mode outside these fails the schedule.
bool gen_strip_schedule(ARIM_Inst* inst) {
  for (uint32_t x = 0; x < inst->ari_ExtentCount; ++x) {
    const ARIM_Extent& e = inst->ari_Extents[x];
    ARFS_BitmapFill* f = bitmap(inst, e.aex_Fill);
    if (!f) return false;
    const uint8_t mode = f->abf_Flags1;
    if (mode & kModeUpright) continue;
    if ((mode & 0x0B) == 0x0B) continue;  // bound to its tile tasks
    ACDI_ImageInfo info{};
    if (!inst->ari_Images || !ACDI_get_image_info(inst->ari_Images, f->abf_ImageId, &info)) return false;
    const uint32_t* band = band_strips(f, inst->ari_Band);
    const float* m = f->abf_Transform;
    if (mode == kModeRows || mode == kModeColumns) {
      const bool rows = mode == kModeRows;
      const double step = rows ? m[3] : m[1];
      const double margin = rows ? row_margin(f, step) : ((f->abf_Flags2 & kArfsBmpSecondBuffer) ? 2 * step : step);
      // The image's device-y span over its four corners.
      const double ty = m[5], dh = double{m[3]} * info.aii_Height, bw = double{m[1]} * info.aii_Width;
      // Under rotation or mirroring any corner can be the topmost, so the walk begins at the least
      // device y of all four.
      const double edge = std::min({ty, ty + dh, ty + bw, ty + dh + bw});
      if (!strip_tasks(inst, e, f, rows ? ARIM_TASK_TILE_ROW : ARIM_TASK_TILE_COLUMN,
                       rows ? info.aii_TilesDown : info.aii_TilesAcross, step, margin, edge, band[0], band[1])) {
        return false;
      }
      continue;
    }
    if (mode == kModePattern) {
      const double ty = m[5], dh = double{m[3]} * info.aii_Height, bw = double{m[1]} * info.aii_Width;
      const double edge = std::min({ty, ty + dh, ty + bw, ty + dh + bw});
      const uint32_t k = f->abf_PatternRepeat ? f->abf_PatternRepeat : 1;
      // Rounded up so that a partial last repeat still counts: 110 lines with k = 25 make 5 rows.
      const auto rows = static_cast<uint32_t>((uint64_t{info.aii_Height} + k - 1) / k);
      const int32_t from = std::max(f->abf_PatternExtents[0], f->abf_PatternExtents[1]);
      if (!pattern_tasks(inst, e, f, edge, static_cast<double>(k) * m[3], rows, from, band[0], band[1])) return false;
      continue;
    }
    return false;
  }
  return true;
}

// ---- tile-decode layout: list B with one entry per fillmap tile of the canvas ----

constexpr uint32_t kDecoWindowMost = 3;  // image tile columns and rows one fillmap tile needs at most

bool tile_task_add(ARIM_Inst* inst, uint32_t strip, uint32_t column, const ARIM_DecoTask& task) {
  // arim_task_add counts entries of the list as strips: address the tile as strip * columns + column.
  const uint32_t row = strip - inst->ari_FirstTileRow;
  // With first row 4 and ten columns, the tile in strip 6, column 3 has index 2 * 10 + 3 = 23 and
  // is passed on as 27.
  const uint32_t index = row * inst->ari_TileColumns + column;
  return arim_task_add(inst, list(inst, ARIM_LIST_TILES), inst->ari_FirstTileRow + index, task);
}

// Every image tile is started at the first fillmap tile its device box meets; the image's
// end marker goes to the last fillmap tile any of its tiles meets.
bool tile_decode_bitmap(ARIM_Inst* inst, ARIM_Extent& e) {
  ARFS_BitmapFill* f = bitmap(inst, e.aex_Fill);
  ACDI_ImageInfo info{};
  if (!f || !inst->ari_Images || !ACDI_get_image_info(inst->ari_Images, f->abf_ImageId, &info)) return false;
  const ARR_ReceptorCapabilities* caps = ARR_receptor_get_render_caps(inst->ari_Receptor);
  const double tw = caps->apc_FillmapTileWidth ? caps->apc_FillmapTileWidth : 64;
  const double th = inst->ari_TileHeight;
  const float* m = f->abf_Transform;
  const int64_t F0 = e.aex_First, F1 = e.aex_Last;
  const int64_t C = inst->ari_TileColumns;
  int64_t last_index = -1;
  uint32_t last_strip = 0, last_column = 0;
  for (uint32_t t = 0; t < uint32_t{info.aii_TilesAcross} * info.aii_TilesDown; ++t) {
    const double x0 = 64.0 * (t % info.aii_TilesAcross), y0 = 64.0 * (t / info.aii_TilesAcross);
    // The limits start inverted so that the first corner sets all four. Taking every corner gives
    // the bounding box for rotated and skewed tiles too.
    double lo_x = 1e300, hi_x = -1e300, lo_y = 1e300, hi_y = -1e300;
    for (const double cx : {x0, x0 + 64}) {
      for (const double cy : {y0, y0 + 64}) {
        const double dx = m[0] * cx + m[2] * cy + m[4], dy = m[1] * cx + m[3] * cy + m[5];
        lo_x = std::min(lo_x, dx), hi_x = std::max(hi_x, dx), lo_y = std::min(lo_y, dy), hi_y = std::max(hi_y, dy);
      }
    }
    const int64_t c0 = std::max<int64_t>(0, static_cast<int64_t>(std::floor(lo_x / tw)));
    // The right and lower edges are exclusive: a box ending at x = 128 with 64-pixel tiles stops
    // at column 1. The box is then cut to the canvas columns and the image's strips.
    const int64_t c1 = std::min<int64_t>(C - 1, static_cast<int64_t>(std::ceil(hi_x / tw)) - 1);
    const int64_t s0 = std::max<int64_t>(F0, static_cast<int64_t>(std::floor(lo_y / th)));
    const int64_t s1 = std::min<int64_t>(F1, static_cast<int64_t>(std::ceil(hi_y / th)) - 1);
    if (c0 > c1 || s0 > s1) continue;  // the tile shows nowhere on the canvas
    if (!tile_task_add(inst, static_cast<uint32_t>(s0), static_cast<uint32_t>(c0),
                       {e.aex_Fill, ARIM_TASK_TILE, static_cast<int32_t>(t), kArimNoIndex})) {
      return false;
    }
    // Tiles are compared in row order, strip first and then column, so the marker lands on the
    // last fillmap tile in that order whatever the order of the image tiles.
    const int64_t index = (s1 - inst->ari_FirstTileRow) * C + c1;
    if (index > last_index) {
      last_index = index;
      last_strip = static_cast<uint32_t>(s1);
      last_column = static_cast<uint32_t>(c1);
    }
  }
  if (last_index >= 0 &&
      !tile_task_add(inst, last_strip, last_column, {e.aex_Fill, ARIM_TASK_TILE, kArimEndMarker, kArimNoIndex})) {
    return false;
  }
  // A fillmap tile meets at most this many image tiles across and down.
  const auto window = [](double span, double scale) {
    // The added one allows for a span that begins inside an image tile: 64 pixels at scale 1 can
    // touch two tiles, at scale 0.5 three. A scale of zero takes the maximum rather than dividing.
    const double n = scale != 0 ? std::ceil(span / (64.0 * std::fabs(scale))) + 1 : kDecoWindowMost;
    return static_cast<uint32_t>(std::min<double>(n, kDecoWindowMost));
  };
  acdi_image_set_deco_window(inst->ari_Images, f->abf_ImageId, window(tw, m[0]), window(th, m[3]));
  // Decoded tile by tile, the image takes no strip buffer.
  e.aex_Size = 0;
  return true;
}

bool tile_decode_layout(ARIM_Inst* inst) {
  const ARR_ReceptorCapabilities* caps = ARR_receptor_get_render_caps(inst->ari_Receptor);
  const uint32_t tw = caps->apc_FillmapTileWidth ? caps->apc_FillmapTileWidth : 64;
  inst->ari_TileColumns = std::max<uint32_t>(1, (inst->ari_CanvasWidth + tw - 1) / tw);
  ARIM_TaskList* b = list(inst, ARIM_LIST_TILES);
  // The old list goes with its strip marks and the tile tasks from deco_size, since its entries
  // were strips and are now fillmap tiles. The loop below adds tasks again for every extent,
  // upright and general ones included.
  arim_task_list_free(inst->ari_Alloc, b, b->atl_Rows);
  if (!arim_task_list_init(inst, b, static_cast<int32_t>(inst->ari_TileColumns * std::max<uint32_t>(inst->ari_TileRows, 1)))) {
    return false;
  }
  // From here on each list entry is a tile, so ARIM_generate_bitmap_decompression_schedule must
  // not call gen_strip_schedule, and it reads this flag to decide.
  inst->ari_TileLayout = 1;
  for (uint32_t i = 0; i < inst->ari_ExtentCount; ++i) {
    if (!tile_decode_bitmap(inst, inst->ari_Extents[i])) return false;
  }
  return true;
}

// A fillmap tile waits for whatever memory its images reuse.
void tile_waits_propagate(ARIM_Inst* inst) {
  ARIM_TaskList* b = list(inst, ARIM_LIST_TILES);
  for (uint32_t r = 0; r < b->atl_Rows; ++r) {
    ARIM_StripTasks& st = b->atl_Strips[r];
    for (uint32_t k = 0; k < st.ast_Count; ++k) {
      // A fill can have more than one extent, so all are searched and the latest wait wins.
      // kArimNone means no wait and must not enter the maximum.
      for (uint32_t i = 0; i < inst->ari_ExtentCount; ++i) {
        const ARIM_Extent& e = inst->ari_Extents[i];
        if (e.aex_Fill == st.ast_Tasks[k].adt_Fill && e.aex_Wait != kArimNone) {
          st.ast_Wait = std::max(st.ast_Wait, static_cast<int32_t>(e.aex_Wait));
        }
      }
    }
  }
}

}  // namespace

// Turns the canvas's extents into a schedule in fixed order: size each image, place it in the
// strip buffer, add the strip tasks, then plan the buffers. Sizing comes first because it sets the
// held counts and adds the tile tasks. If placement fails and tile decoding is on, the layout is
// rebuilt for fillmap tiles and placement runs once more. False means there is no usable schedule.
bool ARIM_generate_bitmap_decompression_schedule(GER_Inst* err, ARIM_Inst* inst, uint64_t block_size,
                                                 uint32_t pointer_size) {
  constexpr const char* kFunction = "ARIM_generate_bitmap_decompression_schedule";
  inst->ari_BlockSize = block_size;
  std::memset(inst->ari_Peaks, 0, sizeof inst->ari_Peaks);
  const uint32_t n = inst->ari_ExtentCount;
  if (n == 0) return arim_buffer_plan(inst);
  GMM_Inst* tmp = TIMM_get_gmm(inst->ari_ThreadAlloc);
  // One block of four arrays of n 32-bit entries: two orders of the extents and the slots of the
  // two stacks. Each return below frees it first.
  auto* work = static_cast<uint32_t*>(GMM_alloc(tmp, 16ull * n, 0));
  if (!work) {
    raise(err, 527, "ARIM - Could not allocate img_ends Buffer", kFunction);
    return false;
  }
  uint32_t* by_first = work;
  uint32_t* by_last = work + n;
  auto* bottom = reinterpret_cast<int32_t*>(work + 2 * n);
  auto* top = reinterpret_cast<int32_t*>(work + 3 * n);
  bool ok = true;
  for (uint32_t i = 0; i < n && ok; ++i) {
    ARIM_Extent& e = inst->ari_Extents[i];
    ARFS_BitmapFill* f = bitmap(inst, e.aex_Fill);
    ACDI_ImageInfo info{};
    ok = f && inst->ari_Images && ACDI_get_image_info(inst->ari_Images, f->abf_ImageId, &info);
    if (!ok) break;
    const uint32_t* band = band_strips(f, inst->ari_Band);
    mark_extent(inst, band[0]);
    mark_extent(inst, band[1]);
    // Sizing also adds the tile tasks of upright and general images, so running it twice on one
    // extent would add them twice.
    const int64_t size = deco_size(inst, f, e.aex_Fill, info, pointer_size, band[0], band[1], err);
    ok = size >= 0;
    e.aex_Size = ok ? static_cast<uint64_t>(size) : 0;
    e.aex_First = band[0];
    e.aex_Last = band[1];
  }
  if (!ok) {
    GMM_free(tmp, work);
    raise(err, 546, "ARIM - Could not setup img allocation data", kFunction);
    return false;
  }
  for (uint32_t i = 0; i < n; ++i) by_first[i] = by_last[i] = i;
  const ARIM_Extent* x = inst->ari_Extents;
  std::stable_sort(by_first, by_first + n, [x](uint32_t a, uint32_t b) {
    // Among images that start in the same strip the longest goes first and so lies deeper in its
    // stack, where it does not block the release of shorter ones.
    return x[a].aex_First != x[b].aex_First ? x[a].aex_First < x[b].aex_First : x[a].aex_Last > x[b].aex_Last;
  });
  std::stable_sort(by_last, by_last + n, [x](uint32_t a, uint32_t b) { return x[a].aex_Last < x[b].aex_Last; });
  ok = place_all(inst, by_first, by_last, bottom, top, err);
  if (!ok && inst->ari_TileDecode) {
    // What the strip buffer cannot take is decoded fillmap tile by fillmap tile.
    if (!tile_decode_layout(inst)) {
      GMM_free(tmp, work);
      raise(err, 606, "ARIM: arim_gen_schedule_tile_decode failed.", kFunction);
      return false;
    }
    ok = place_all(inst, by_first, by_last, bottom, top, err);
    if (ok) {
      tile_waits_propagate(inst);
    } else if (inst->ari_Retry) {
      raise(err, 627, "ARIM: arim_calculate_and_place_in_strip_deco_buffer failed.", kFunction);
    } else {
      // The first such failure raises nothing: it sets the flag and answers false. If placement
      // fails here with the flag already set, an error is raised.
      inst->ari_Retry = 1;
    }
  }
  GMM_free(tmp, work);
  if (!ok) return false;
  if (!inst->ari_TileLayout && !gen_strip_schedule(inst)) {
    raise(err, 658, "ARIM - Could generate headers from allocation data", kFunction);
    return false;
  }
  if (!arim_buffer_plan(inst)) {
    raise(err, 673, "ARIM - Could not setup img allocation data", kFunction);
    return false;
  }
  return true;
}

namespace {

// Marks the image tiles that the task list will decode in this band. Only starts count, because
// each tile is started once and the ends and markers name nothing new to decode.
bool mark_tiles(ARIM_Inst* inst, const ARIM_TaskList& l, uint8_t band) {
  for (uint32_t r = 0; r < l.atl_Rows; ++r) {
    const ARIM_StripTasks& st = l.atl_Strips[r];
    for (uint32_t k = 0; k < st.ast_Count; ++k) {
      const ARIM_DecoTask& t = st.ast_Tasks[k];
      if (t.adt_Start < 0) continue;
      ARFS_BitmapFill* f = bitmap(inst, t.adt_Fill);
      ACDI_ImageInfo info{};
      if (!f || !ACDI_get_image_info(inst->ari_Images, f->abf_ImageId, &info)) return false;
      const auto s = static_cast<uint32_t>(t.adt_Start);
      const uint32_t across = info.aii_TilesAcross, down = info.aii_TilesDown;
      bool ok = true;
      switch (t.adt_Kind) {
        case ARIM_TASK_TILE:
          // The whole-image record stands for all tiles, from its start index to the last one; an
          // ordinary record stands for its own tile only.
          ok = acdi_image_mark_band(inst->ari_Images, f->abf_ImageId, s,
                                    t.adt_End == kArimWholeImage ? across * down - 1 : s, band);
          break;
        case ARIM_TASK_TILE_ROW:
          // Tiles are numbered row by row: row 2 of an image ten tiles wide is tiles 20 to 29. A
          // column is not contiguous, so it is marked below one tile per row: 3, 13, 23 for column
          // 3.
          ok = acdi_image_mark_band(inst->ari_Images, f->abf_ImageId, s * across, s * across + across - 1, band);
          break;
        case ARIM_TASK_TILE_COLUMN:
          for (uint32_t j = 0; j < down && ok; ++j) {
            ok = acdi_image_mark_band(inst->ari_Images, f->abf_ImageId, s + j * across, s + j * across, band);
          }
          break;
        default: break;
      }
      if (!ok) return false;
    }
  }
  return true;
}

}  // namespace

// Runs after the schedule has been generated, since it reads the finished strip and tile lists.
// The band's old marks are cleared first, then the scheduled tiles are marked, and only then are
// the marked tiles prepared. When an early step fails, the function returns false without writing
// result.
bool ARIM_schedule_finish(ARIM_Inst* inst, ACDI_Inst* images, const ARIM_BandRect* rect, uint8_t band,
                          uint8_t* result, GER_Inst* err) {
  if (!acdi_band_marks_clear(images, band)) return false;
  if (!mark_tiles(inst, inst->ari_Lists[ARIM_LIST_STRIPS], band) ||
      !mark_tiles(inst, inst->ari_Lists[ARIM_LIST_TILES], band)) {
    return false;
  }
  if (inst->ari_Mode != 4 && rect) {
    // The band is widened by a quarter of its aligned height above and below, so that fills just
    // outside it are marked too. With y = 1000 and both heights 256, q is 64 and the range is 936
    // to 1320. The 64-bit arithmetic lets the upper edge go below zero.
    const uint32_t q = rect->abr_AlignedHeight >> 2;
    const auto y0 = static_cast<float>(static_cast<int64_t>(rect->abr_Y) - q);
    const auto y1 = static_cast<float>(int64_t{rect->abr_Y} + rect->abr_Height + q);
    arfs_bitmap_fills_mark_bands(inst->ari_Fills, images, static_cast<float>(rect->abr_X),
                                 y0, static_cast<float>(rect->abr_X + rect->abr_Width), y1, band);
  }
  const bool ok = ACDI_marked_tiles_serialisation_prepare(images, band, nullptr, err);
  if (result) *result = ok ? 1 : 0;
  return ok;
}
