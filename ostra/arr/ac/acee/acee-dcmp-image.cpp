// The edge codec's image decoder: ordinary, streamed and hardware-window forms, and the
// painting of the regions into the tile's rows. It is also the exact oracle of the
// image encoder: every tile comes back bit for bit.
#include <algorithm>
#include <cstring>

#include "ostra/arr/ac/acee/acee-priv.h"
#include "ostra/arr/ac/acee/acee.h"
#include "ostra/arr/ac/achd/achd-job.h"
#include "ostra/arr/ac/achd/achd.h"
#include "ostra/arr/as/asts/asts.h"
#include "ostra/pell/pell-core/gmm/gmm.h"
#include "ostra/ti/timm/timm.h"

namespace {

constexpr uint16_t kDefaultSide = 64;       // tile side without a job
constexpr uint8_t kByteBits = 8;
constexpr uint8_t kColourModeBits = 2;
// First rows are stored in eight bits, so this value matches no row and means that no head is
// ready.
constexpr uint16_t kNoRow = 0xFFFF;

ASBD_ChannelState* channel(ACEE_DcmpEngine* e) { return &e->aede_Reader->apw_Channels[kAceeChannel]; }

// In this mode the stream carries no colours; they are set to zero without reading.
bool mode3(const ACEE_DcmpEngine* e) { return e->aede_CmpMode == ACHD_CMP_MODE_EDGE; }

bool cread(ACEE_DcmpEngine* e, uint8_t n, uint32_t* v) { return acee_cache_read(&e->aede_Cache, n, v); }

bool cread8(ACEE_DcmpEngine* e, uint8_t n, uint8_t* v) {
  uint32_t x = 0;
  if (!cread(e, n, &x)) return false;
  *v = static_cast<uint8_t>(x);
  return true;
}

// Reads past the cache, straight from the reader's position.
bool dread(ACEE_DcmpEngine* e, uint8_t n, uint32_t* v) {
  return ASBD_get_bits32(e->aede_Reader, kAceeChannel, v, n);
}

bool step(ACEE_DcmpEngine* e, uint16_t from, uint8_t* to) {
  uint16_t col = 0;
  if (!acee_get_x_step(&e->aede_Cache, e->aede_X, e->aede_Width, from, &col)) return false;
  *to = static_cast<uint8_t>(col);
  return true;
}

// Without a job, samples are taken to be one byte wide.
uint32_t bytes_per_sample(const ACEE_DcmpEngine* e) {
  return e->aede_Job && e->aede_Job->aij_BitsPerSample == 16 ? 2 : 1;
}

// Size in bits of head i beyond the first (the streamed form's fixed layout).
uint64_t head_bits(const ACEE_DcmpEngine* e, uint32_t i) {
  // With 3 bytes per pixel and 6-bit columns and rows, a one-sided head after aede_Row0 takes 24 +
  // 12 + 6 = 42 bits, and a two-sided one 48. This must agree with read_head_here, or skipping
  // lands in the wrong place.
  uint64_t b = mode3(e) ? 0 : uint64_t{kByteBits} * e->aede_BytesPerPixel;
  if (e->aede_N < 2 && !e->aede_TwoSided) return b;
  b += e->aede_X + e->aede_R;  // start column, last row
  if (e->aede_TwoSided) b += e->aede_X;
  if (e->aede_TwoSided || i > e->aede_Row0) b += e->aede_R;
  return b;
}

// The range must not include head 0, since a one-sided head 0 has no start column and head_bits
// would count one.
uint64_t heads_bits(const ACEE_DcmpEngine* e, uint32_t from, uint32_t count) {
  uint64_t b = 0;
  for (uint32_t i = from; i < from + count; ++i) b += head_bits(e, i);
  return b;
}

bool skip_bits(ACEE_DcmpEngine* e, uint64_t bits) {
  while (bits > 0) {
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(bits, 0x7FFFFFFF));
    // A failed skip would leave the boundaries to be read from the wrong place.
    if (!ASBD_seek_pos(channel(e), kAceeChannel, n)) return false;
    bits -= n;
  }
  return true;
}

using FieldReader = bool (*)(ACEE_DcmpEngine* e, uint8_t n, uint32_t* v);

// First row, start column, last row and (two-sided) right boundary of region i, in the
// order both forms write them; each checked against the tile.
bool read_region_fields(ACEE_DcmpEngine* e, ACEE_DcmpRegion* d, uint32_t i, FieldReader read) {
  const bool two = e->aede_TwoSided;
  uint32_t first = 0, start = 0, last = 0;
  // One-sided regions up to aede_Row0 start on row 0, and region 0 starts in column 0. Those
  // fields are absent from the stream and keep their zero defaults.
  if ((two || i > e->aede_Row0) && !read(e, e->aede_R, &first)) return false;
  if ((two || i > 0) && !read(e, e->aede_X, &start)) return false;
  if (!read(e, e->aede_R, &last)) return false;
  // Checked before the values are used as indexes into the boundary lists. A region may be a
  // single row, with first equal to last.
  if (first > last || last >= e->aede_Height || start >= e->aede_Width) return false;
  d->adr_FirstRow = static_cast<uint8_t>(first);
  d->adr_LastRow = static_cast<uint8_t>(last);
  d->adr_Left[first] = static_cast<uint8_t>(start);
  if (two) {
    uint32_t right = 0;
    // The right boundary is inclusive, so it may equal the start column for a region one pixel
    // wide.
    if (!read(e, e->aede_X, &right) || right >= e->aede_Width || right < start) return false;
    d->adr_Right[first] = static_cast<uint8_t>(right);
  }
  return true;
}

void whole_tile(ACEE_DcmpEngine* e, ACEE_DcmpRegion* d) {
  d->adr_FirstRow = 0;
  d->adr_LastRow = static_cast<uint8_t>(e->aede_Height - 1);
  std::memset(d->adr_Left, 0, e->aede_Height);
}

// A streamed head, read in place (the reader stands on it).
bool read_head_here(ACEE_DcmpEngine* e, ACEE_DcmpRegion* d) {
  // The index decides which fields the head contains, so heads have to be read in stream order.
  const uint32_t i = e->aede_HeadsRead;
  uint32_t v = 0;
  for (uint16_t b = 0; b < e->aede_BytesPerPixel; ++b) {
    if (mode3(e)) {
      d->adr_Colour[b] = 0;
    } else {
      if (!dread(e, kByteBits, &v)) return false;
      d->adr_Colour[b] = static_cast<uint8_t>(v);
    }
  }
  ++e->aede_HeadsRead;
  const bool two = e->aede_TwoSided;
  if (e->aede_N < 2 && !two) {
    whole_tile(e, d);
    return true;
  }
  if (!read_region_fields(e, d, i, dread)) return false;
  // Tallies how many regions end on each row; window_after_row uses this to tell how many further
  // heads follow that row's boundaries.
  if (e->aede_Windowed) ++e->aede_EndCounts[d->adr_LastRow];
  return true;
}

// Reads the next head away from the boundary data into the look-ahead node; in the
// hardware window a head whose segment is not reached yet stays pending.
bool read_next_head(ACEE_DcmpEngine* e) {
  // The result true does not mean that a head was read: aede_AheadReady tells a loaded head from a
  // pending one. The caller must already have put a free node in aede_Ahead.
  e->aede_AheadReady = 0;
  e->aede_NextStartRow = kNoRow;
  if (e->aede_SegmentLeft == 0) {
    if (e->aede_SegmentNext >= e->aede_SegmentCount) return true;  // pending
    const ACEE_HeadSegment& s = e->aede_Segments[e->aede_SegmentNext++];
    e->aede_NextHeadPos = s.ahs_Pos;
    e->aede_SegmentLeft = s.ahs_Count;
  }
  // The cache may still hold boundary bits, and its next refill continues from the reader's
  // position. That position is therefore saved and restored around the detour to the heads.
  ASBD_StreamPos here;
  if (!ASBD_stream_tell(channel(e), kAceeChannel, &here) ||
      !ASBD_stream_seek(channel(e), kAceeChannel, &e->aede_NextHeadPos)) {
    return false;
  }
  auto* d = static_cast<ACEE_DcmpRegion*>(e->aede_Nodes[e->aede_Ahead].aln_Shape);
  const bool ok = read_head_here(e, d) && ASBD_stream_tell(channel(e), kAceeChannel, &e->aede_NextHeadPos);
  // The seek back comes first in the condition, so the reader is returned even when the head
  // failed.
  if (!ASBD_stream_seek(channel(e), kAceeChannel, &here) || !ok) return false;
  --e->aede_SegmentLeft;
  e->aede_AheadReady = 1;
  e->aede_NextStartRow = d->adr_FirstRow;
  return true;
}

// The look-ahead node is off the free list but not yet linked, so its descriptor can be filled
// without the region being painted.
bool take_ahead(ACEE_DcmpEngine* e) {
  e->aede_Ahead = acee_list_take(&e->aede_List);
  return e->aede_Ahead != kAceeNoNode;
}

// One boundary of a region at row r (streamed form), giving the boundary at r + 1.
bool boundary_row(ACEE_DcmpEngine* e, ACEE_DcmpRegion* d, uint8_t* list, uint8_t* run_end, int32_t border,
                  uint32_t r) {
  const int32_t a = list[r];
  if (a != border) return step(e, static_cast<uint16_t>(a), &list[r + 1]);
  // The boundary has just reached the border, so a run length follows: the number of further rows
  // it stays there. Reaching it on row 5 with k = 3 fills rows 6 to 8, and the step read at row 8
  // gives row 9.
  if (r == d->adr_FirstRow || list[r - 1] != border) {
    uint32_t k = 0;
    if (!cread(e, e->aede_R, &k) || r + k > d->adr_LastRow) return false;
    *run_end = static_cast<uint8_t>(r + k);
    if (k == 0) return step(e, static_cast<uint16_t>(a), &list[r + 1]);
    list[r + 1] = static_cast<uint8_t>(border);
    return true;
  }
  if (r == *run_end) return step(e, static_cast<uint16_t>(a), &list[r + 1]);
  list[r + 1] = static_cast<uint8_t>(border);
  return true;
}

// Must be called only while r is before the region's last row, as it fills r + 1. Left is decoded
// before right, in stream order, and crossed boundaries are refused.
bool region_row(ACEE_DcmpEngine* e, ACEE_DcmpRegion* d, uint32_t r) {
  if (!boundary_row(e, d, d->adr_Left, &d->adr_LeftRunEnd, 0, r)) return false;
  if (!e->aede_TwoSided) return true;
  if (!boundary_row(e, d, d->adr_Right, &d->adr_RightRunEnd, e->aede_Width - 1, r)) return false;
  return d->adr_Right[r + 1] >= d->adr_Left[r + 1];
}

// Links the regions starting on row r whose left boundary lies before bound, in front of node
// before. This keeps the active list sorted from left to right. A region at or beyond bound waits
// for a later call in the same row.
bool introduce_streamed(ACEE_DcmpEngine* e, uint16_t before, int32_t bound, uint32_t r) {
  while (e->aede_Introduced < e->aede_N && e->aede_AheadReady) {
    auto* g = static_cast<ACEE_DcmpRegion*>(e->aede_Nodes[e->aede_Ahead].aln_Shape);
    if (g->adr_FirstRow != r) {
      if (g->adr_FirstRow < r) return false;  // a region the rows have passed
      return true;
    }
    if (g->adr_Left[r] >= bound) return true;
    acee_list_link_before(&e->aede_List, e->aede_Ahead, before);
    // The new region's boundary for the next row is read now, ahead of that of the region to its
    // right, because the stream interleaves them in list order.
    if (r < g->adr_LastRow && !region_row(e, g, r)) return false;
    // No node is taken after the last region. For the others, the next head must be loaded before
    // the loop can compare it.
    if (++e->aede_Introduced < e->aede_N && (!take_ahead(e) || !read_next_head(e))) return false;
  }
  return true;
}

// The ordinary counterpart works on descriptors that read_boundaries has already filled, so it
// only links them. A region whose first row has passed is never linked, and render then fails on
// its final count.
bool introduce_ordinary(ACEE_DcmpEngine* e, uint16_t before, int32_t bound, uint32_t r) {
  while (e->aede_Introduced < e->aede_N) {
    ACEE_DcmpRegion* g = &e->aede_Desc[e->aede_Introduced];
    if (g->adr_FirstRow != r) {
      e->aede_NextStartRow = g->adr_FirstRow;
      return true;
    }
    if (g->adr_Left[r] >= bound) return true;
    if (acee_list_insert_before(&e->aede_List, g, before) == kAceeNoNode) return false;
    ++e->aede_Introduced;
  }
  // Row 0 cannot come up again in this tile, so later rows skip the call made for each active
  // region.
  e->aede_NextStartRow = 0;
  return true;
}

// Brings the active list to row r: drops ended regions, merges in new ones and, in the streamed
// form, reads the boundaries for r + 1. The walk order is also the order of the bits.
bool update_row(ACEE_DcmpEngine* e, uint32_t r) {
  ACEE_ListNode* nodes = e->aede_Nodes;
  const bool streamed = e->aede_Streamed;
  for (uint16_t n = nodes[0].aln_Next; n != 0;) {
    // Saved first because removal reuses the link. It also keeps regions inserted before n out of
    // this walk, so their boundaries are not read twice.
    const uint16_t following = nodes[n].aln_Next;
    auto* q = static_cast<ACEE_DcmpRegion*>(nodes[n].aln_Shape);
    if (q->adr_LastRow < r) {
      acee_list_remove(&e->aede_List, n);
    } else {
      if (r == e->aede_NextStartRow &&
          !(streamed ? introduce_streamed(e, n, q->adr_Left[r], r) : introduce_ordinary(e, n, q->adr_Left[r], r))) {
        return false;
      }
      if (streamed && r < q->adr_LastRow && !region_row(e, q, r)) return false;
    }
    n = following;
  }
  // Regions to the right of the whole active list are appended here. With the tile width as bound,
  // no valid column is held back.
  return streamed ? introduce_streamed(e, 0, e->aede_Width, r) : introduce_ordinary(e, 0, e->aede_Width, r);
}

// After row r of the hardware window: the encoder put the heads that the regions ending
// on this row freed room for; note where they stand and step over them.
bool window_after_row(ACEE_DcmpEngine* e, uint32_t r) {
  if (e->aede_Located >= e->aede_N) return true;
  // Each ended region makes room for one head, up to those still unlocated. With 42 regions, 40
  // located and 5 ending here, 2 heads follow.
  const uint32_t k = std::min<uint32_t>(e->aede_N - e->aede_Located, e->aede_EndCounts[r]);
  if (k == 0) return true;
  // The cache has read ahead into the heads. Dropping it puts the reader on their first bit, so
  // the noted position is exact.
  if (e->aede_SegmentCount >= kAceeWindowRows || !acee_cache_drop(&e->aede_Cache)) return false;
  ACEE_HeadSegment& s = e->aede_Segments[e->aede_SegmentCount++];
  if (!ASBD_stream_tell(channel(e), kAceeChannel, &s.ahs_Pos)) return false;
  s.ahs_Count = k;
  if (!skip_bits(e, heads_bits(e, e->aede_Located, k))) return false;
  e->aede_Located += k;
  // The look-ahead may have been waiting for this segment. Row r is already merged, so a head that
  // starts on it or earlier comes too late.
  if (e->aede_Introduced < e->aede_N && !e->aede_AheadReady) {
    if (!read_next_head(e)) return false;
    if (e->aede_AheadReady && e->aede_NextStartRow <= r) return false;
  }
  return true;
}

// Fills one boundary from the first row to the last. Starting on the border at row 2 with k = 3
// sets rows 3 to 5, then a step gives row 6.
bool read_ordinary_boundaries(ACEE_DcmpEngine* e, ACEE_DcmpRegion* d, uint8_t* list, int32_t border) {
  uint32_t t = d->adr_FirstRow;
  const uint32_t last = d->adr_LastRow;
  while (t < last) {
    if (list[t] == border) {
      uint32_t k = 0;
      if (!cread(e, e->aede_R, &k) || t + k > last) return false;
      for (uint32_t i = 1; i <= k; ++i) list[t + i] = static_cast<uint8_t>(border);
      t += k;
      // A run that reaches the last row has no step after it; reading one would consume the next
      // field.
      if (t == last) break;
    }
    if (!step(e, list[t], &list[t + 1])) return false;
    ++t;
  }
  return true;
}

// Decodes whole regions one after another. The streamed form reads nothing here, because its
// boundaries are decoded row by row during render.
bool read_boundaries(ACHD_DcmpEngine* engine) {
  auto* e = reinterpret_cast<ACEE_DcmpEngine*>(engine);
  if (e->aede_Streamed) return true;
  if (e->aede_N > e->aede_DescCount) return false;  // a header that failed or lied
  const bool two = e->aede_TwoSided;
  if (e->aede_N <= 1 && !two) {
    if (e->aede_N == 1) whole_tile(e, &e->aede_Desc[0]);
    return true;
  }
  for (uint32_t i = 0; i < e->aede_N; ++i) {
    ACEE_DcmpRegion* d = &e->aede_Desc[i];
    if (!read_region_fields(e, d, i, cread)) return false;
    if (!read_ordinary_boundaries(e, d, d->adr_Left, 0)) return false;
    if (two && !read_ordinary_boundaries(e, d, d->adr_Right, e->aede_Width - 1)) return false;
    // The right list is decoded only after the complete left list, so crossings can be checked
    // only now, over all the region's rows.
    if (two) {
      for (uint32_t t = d->adr_FirstRow; t <= d->adr_LastRow; ++t) {
        if (d->adr_Right[t] < d->adr_Left[t]) return false;
      }
    }
  }
  return true;
}

// Any bits still cached are discarded, not handed back to the reader. The cast, as in the other
// callbacks, relies on aede_Ops standing at the start of the engine.
bool begin(ACHD_DcmpEngine* engine) {
  auto* e = reinterpret_cast<ACEE_DcmpEngine*>(engine);
  acee_cache_init(&e->aede_Cache, e->aede_Reader);
  return true;
}

// Resets the per-tile state and reads the region count and aede_Row0 directly, while the cache is
// empty. The streamed form then loads head 0 and moves to the boundaries; the ordinary form reads
// the colours of all regions.
bool read_header(ACHD_DcmpEngine* engine) {
  auto* e = reinterpret_cast<ACEE_DcmpEngine*>(engine);
  acee_cache_init(&e->aede_Cache, e->aede_Reader);
  const uint8_t count_bits = static_cast<uint8_t>(e->aede_X + e->aede_R);
  uint32_t n = 0;
  if (!dread(e, count_bits, &n)) return false;
  // A full count does not fit the field, so zero stands for it: with 12 bits, 4096 regions, one
  // per pixel of a 64 by 64 tile. In edge mode zero means no regions.
  if (n == 0 && !mode3(e)) n = 1u << count_bits;
  e->aede_N = n;
  e->aede_Introduced = 0;
  e->aede_HeadsRead = 0;
  e->aede_Row0 = 0;
  e->aede_NextStartRow = 0;
  e->aede_SegmentCount = e->aede_SegmentNext = 0;
  e->aede_AheadReady = 0;
  std::memset(e->aede_EndCounts, 0, sizeof e->aede_EndCounts);
  const bool streamed = e->aede_Streamed;
  // The ordinary form needs a descriptor per region; the streamed form recycles them.
  if (!streamed && n > e->aede_DescCount) return false;
  if (streamed && e->aede_Windowed && n > kAceeWindowHeads && e->aede_Height > kAceeWindowRows) return false;
  // Streamed nodes own a recycled descriptor each. Ordinary nodes get theirs when a region is
  // inserted.
  acee_edge_list_init(&e->aede_List, e->aede_Nodes, e->aede_Width, streamed, e->aede_Desc, sizeof(ACEE_DcmpRegion),
                      streamed ? e->aede_DescCount : 0);
  // aede_Row0 is the index of the last region starting on row 0, so it must be below n. It is not
  // needed when each head states its first row.
  if (n >= 2 && !e->aede_TwoSided) {
    const uint8_t bits =
        acee_count_bits(e->aede_X, e->aede_Width, e->aede_Settings->achs_HadFillmap || e->aede_Windowed, n);
    if (!dread(e, bits, &e->aede_Row0) || e->aede_Row0 >= n) return false;
  }
  if (streamed) {
    if (n == 0) return true;
    if (!take_ahead(e)) return false;
    auto* d = static_cast<ACEE_DcmpRegion*>(e->aede_Nodes[e->aede_Ahead].aln_Shape);
    if (!read_head_here(e, d)) return false;
    e->aede_AheadReady = 1;
    e->aede_NextStartRow = d->adr_FirstRow;
    // The next head follows head 0; the boundaries follow the heads of the first window.
    if (!ASBD_stream_tell(channel(e), kAceeChannel, &e->aede_NextHeadPos)) return false;
    // Without the window all heads come before the boundaries. With 10 regions, one is read here,
    // 9 remain in the segment and those 9 are skipped.
    const uint32_t window = e->aede_Windowed ? std::min<uint32_t>(n, kAceeWindowHeads) : n;
    e->aede_SegmentLeft = window - 1;
    e->aede_Located = window;
    return skip_bits(e, heads_bits(e, 1, window - 1));
  }
  const ACHD_CodecSettings* s = e->aede_Settings;
  for (uint32_t i = 0; i < n; ++i) {
    uint8_t* c = e->aede_Desc[i].adr_Colour;
    if (mode3(e)) {
      std::memset(c, 0, e->aede_BytesPerPixel);
      continue;
    }
    uint32_t m = 0;
    if (!cread(e, kColourModeBits, &m)) return false;
    if (m == 0) {
      // When the pixel size is not a multiple of eight bits, the first byte carries just the
      // remainder: a 4-bit pixel takes 4 bits here.
      const uint8_t low = e->aede_BitsPerPixel & 7;
      for (uint16_t b = 0; b < e->aede_BytesPerPixel; ++b) {
        if (!cread8(e, b == 0 && low ? low : kByteBits, &c[b])) return false;
      }
    } else if (m == 1) {
      std::memset(c, s->achs_ReservedA, e->aede_BytesPerPixel);
    } else if (m == 2) {
      std::memset(c, s->achs_ReservedB, e->aede_BytesPerPixel);
    }
  }
  return true;
}

// Paints row by row and, in the streamed form, decodes as it goes, so the rows must be taken in
// order. On failure, the rows already painted stay in the output.
bool render(ACHD_DcmpEngine* engine, uint8_t* out, uint32_t row_step) {
  auto* e = reinterpret_cast<ACEE_DcmpEngine*>(engine);
  const uint32_t bps = bytes_per_sample(e);
  const ACHD_ImgJob* job = e->aede_Job;
  const uint32_t before = job ? job->aij_SamplesBefore : 0;
  const uint32_t after = job ? job->aij_SamplesAfter : 0;
  // The colour may share each pixel with other samples, which are stepped over. Three colour bytes
  // with one 8-bit sample before them give a pixel of 4 bytes and an offset of 1.
  const uint32_t pixel = e->aede_BytesPerPixel + (before + after) * bps;
  const uint32_t offset = before * bps;
  const bool spans_end_right = e->aede_TwoSided || mode3(e);
  // If all heads fit the first window, none are placed between the rows.
  const bool windowed = e->aede_Streamed && e->aede_Windowed && e->aede_N > kAceeWindowHeads;
  ACEE_ListNode* nodes = e->aede_Nodes;
  if (!e->aede_Streamed && e->aede_N > e->aede_DescCount) return false;
  if (!e->aede_Streamed && e->aede_N == 1 && !e->aede_TwoSided) {
    // One region and nothing read for it: it covers the tile.
    whole_tile(e, &e->aede_Desc[0]);
  }
  for (uint32_t r = 0; r < e->aede_Height; ++r, out += row_step) {
    // The list must be current before painting, since a span can end at its neighbour's boundary.
    // The window step follows because the heads stand behind the boundaries read for this row.
    if (!update_row(e, r)) return false;
    if (windowed && !window_after_row(e, r)) return false;
    for (uint16_t n = nodes[0].aln_Next; n != 0; n = nodes[n].aln_Next) {
      auto* q = static_cast<ACEE_DcmpRegion*>(nodes[n].aln_Shape);
      const uint32_t x0 = q->adr_Left[r];
      uint32_t x1 = e->aede_Width;
      // Without its own right boundary, a region extends to the left boundary of the next active
      // region, or to the tile edge if it is the last.
      if (spans_end_right) {
        x1 = q->adr_Right[r] + 1u;
      } else if (nodes[n].aln_Next != 0) {
        x1 = static_cast<ACEE_DcmpRegion*>(nodes[nodes[n].aln_Next].aln_Shape)->adr_Left[r];
      }
      x1 = std::min<uint32_t>(x1, e->aede_Width);
      if (x1 > x0) acee_fill_span(out, x0, x1, q->adr_Colour, e->aede_BytesPerPixel, e->aede_BitsPerPixel, pixel, offset);
    }
  }
  // A region that was never linked was never painted, so the tile counts as failed.
  return e->aede_Introduced == e->aede_N;
}

// The nodes share the engine's block, and the colours and boundary lists share the descriptors'
// block, so two frees cover everything.
void destroy(ACHD_DcmpEngine* engine) {
  auto* e = reinterpret_cast<ACEE_DcmpEngine*>(engine);
  if (!e) return;
  GMM_Inst* gmm = TIMM_get_gmm(e->aede_Alloc);
  GMM_free(gmm, e->aede_Desc);
  GMM_free(gmm, e);
}

bool nothing(ACHD_DcmpEngine*) { return true; }

}  // namespace

void acee_fill_span(uint8_t* row, uint32_t x0, uint32_t x1, const uint8_t* colour, uint16_t bytes_per_pixel,
                    uint16_t bits_per_pixel, uint32_t pixel_size, uint32_t colour_offset) {
  // Pixels smaller than a byte are packed from the high bits down. With 4 bits, pixel 3 starts at
  // bit 12, so it takes the low half of byte 1; the other half is kept. Pixel size and colour
  // offset apply only to the whole-byte form below.
  const uint32_t bits = bits_per_pixel & 7;
  if (bits != 0) {
    const uint32_t mask = (1u << bits) - 1;
    const uint32_t value = colour[0] & mask;
    for (uint32_t x = x0; x < x1; ++x) {
      const uint32_t bit = x * bits;
      const uint32_t shift = kByteBits - bits - (bit & 7);
      uint8_t& b = row[bit >> 3];
      b = static_cast<uint8_t>((b & ~(mask << shift)) | value << shift);
    }
    return;
  }
  for (uint32_t x = x0; x < x1; ++x) std::memcpy(row + uint64_t{x} * pixel_size + colour_offset, colour, bytes_per_pixel);
}

// Creation leaves the engine one-sided. Change this before the header is read, as it decides which
// fields are expected.
void acee_dcmp_set_two_sided(ACEE_DcmpEngine* e, uint8_t two_sided) { e->aede_TwoSided = two_sided ? 1 : 0; }

// Keeps the instance, reader, job and settings by pointer, so they must outlive the engine.
// Returns null for a missing argument, a tile side out of range or a failed allocation.
ACEE_DcmpEngine* ACEE_dcmp_img_engine_create(ACEE_DcmpInst* inst, ASBD_PartitionWriter* reader,
                                             const ACHD_ImgJob* job, ACHD_CodecSettings* settings,
                                             uint16_t max_bytes_per_pixel, uint32_t max_regions, uint8_t windowed) {
  if (!inst || !reader || !settings) return nullptr;
  const uint16_t w = job ? job->aij_TileWidth : kDefaultSide;
  const uint16_t h = job ? job->aij_TileHeight : kDefaultSide;
  if (w == 0 || w > kAceeMaxTileSide || h == 0 || h > kAceeMaxTileSide) return nullptr;
  // The first entry of the store's list is preferred, with the instance's allocator as fallback.
  // The choice is kept so that destroy frees through the same one.
  TIMM_Inst* alloc = reader->apw_Store && reader->apw_Store->asi_Tios
                         ? static_cast<TIMM_Inst*>(ASTS_get(reader->apw_Store->asi_Tios, 0))
                         : nullptr;
  if (!alloc) alloc = inst->aedi_Alloc;
  GMM_Inst* gmm = TIMM_get_gmm(alloc);
  // Must match the node count that acee_edge_list_init sets up for this width.
  const uint64_t nodes = 2u * w + 1;
  const uint64_t bytes = sizeof(ACEE_DcmpEngine) + nodes * sizeof(ACEE_ListNode);
  auto* e = static_cast<ACEE_DcmpEngine*>(GMM_alloc(gmm, bytes, 0));
  if (!e) return nullptr;
  std::memset(e, 0, bytes);
  e->aede_Inst = inst;
  e->aede_Settings = settings;
  settings->achs_CompressFillmap = 1;  // the decoder reads the bit form
  e->aede_Reader = reader;
  e->aede_Job = job;
  e->aede_Alloc = alloc;
  e->aede_Width = w;
  e->aede_Height = h;
  // Six bits address the 64 columns or rows of the default tile.
  e->aede_X = job ? job->aij_ColumnBits : static_cast<uint8_t>(6);
  e->aede_R = job ? job->aij_RowBits : static_cast<uint8_t>(6);
  e->aede_BytesPerPixel = job ? job->aij_BytesPerPixel : max_bytes_per_pixel;
  e->aede_BitsPerPixel = job ? job->aij_BitsPerPixel : static_cast<uint16_t>(max_bytes_per_pixel * kByteBits);
  e->aede_CmpMode = job ? job->aij_CmpMode : ACHD_CMP_MODE_ALL;
  e->aede_Streamed = settings->achs_StreamImage;
  e->aede_Windowed = windowed;
  e->aede_Nodes = reinterpret_cast<ACEE_ListNode*>(e + 1);
  // Streamed descriptors are reused as regions end, so the tile width bounds them. The ordinary
  // form holds all regions at once and needs the full maximum.
  e->aede_DescCount = e->aede_Streamed ? 2u * w : (job ? job->aij_MaxRegions : max_regions);
  if (e->aede_DescCount > 0) {
    const uint64_t colour = std::max<uint32_t>(4, e->aede_BytesPerPixel);
    const uint64_t each = sizeof(ACEE_DcmpRegion) + colour + 2u * h;
    auto* block = static_cast<uint8_t*>(GMM_alloc(gmm, each * e->aede_DescCount, 0));
    if (!block) {
      GMM_free(gmm, e);
      return nullptr;
    }
    std::memset(block, 0, each * e->aede_DescCount);
    e->aede_Desc = reinterpret_cast<ACEE_DcmpRegion*>(block);
    // The descriptors stand together at the front so they can be indexed. Behind them, each region
    // has its colour, then the left and right lists of h bytes each: 4 + 128 bytes for a 3-byte
    // colour and 64 rows.
    uint8_t* tail = block + sizeof(ACEE_DcmpRegion) * e->aede_DescCount;
    for (uint32_t i = 0; i < e->aede_DescCount; ++i, tail += colour + 2u * h) {
      e->aede_Desc[i] = ACEE_DcmpRegion{tail + colour, tail + colour + h, 0, 0, 0, 0, tail};
    }
  }
  e->aede_Ops = ACHD_DcmpEngine{destroy, begin, read_header, read_boundaries, render, nothing};
  acee_cache_init(&e->aede_Cache, reader);
  return e;
}
