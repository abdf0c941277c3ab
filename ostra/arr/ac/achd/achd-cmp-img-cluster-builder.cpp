// The image compression cluster: each tile cut into runs with their contrast marks,
// offered to the edge and palette engines, pixels the edge engine hands back coded by
// the lossy cluster through a mask, and the tile written in the smallest form behind its
// marker and method field. Also the raw storage engine and the tile header writers.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "ostra/arr/ac/achd/achd-cluster.h"
#include "ostra/arr/ac/achd/achd-contrast.h"
#include "ostra/arr/ac/achd/achd.h"
#include "ostra/arr/ap/apcr/apcr-caps.h"
#include "ostra/arr/as/aseu/aseu-arr.h"
#include "ostra/arr/as/asts/asts.h"
#include "ostra/pell/pell-core/ger/ger.h"
#include "ostra/pell/pell-core/gmm/gmm.h"
#include "ostra/ti/timm/timm.h"

namespace {

// Encodes image tiles and decodes them again, through function tables that the two create
// functions at the end of each half fill in. A tile is first reset, then scanned into runs that
// feed the engines, then costed, and only then written, since the writing step relies on the
// coding and size chosen before it. The edge and palette states are shared: engine callbacks
// change them while runs are still being fed, which redirects later runs. The decoding half reads
// the same marker and method fields back and picks its engines from them, so a change to either
// bit layout must be made on both sides.
constexpr const char* kSourceFile = "ostra\\arr\\ac\\achd\\achd-cmp-img-cluster-builder";
constexpr uint32_t kHigh8 = 85, kHigh16 = 21845;
constexpr uint32_t kVeryLow8 = 15, kVeryLow16 = 4095;
constexpr uint32_t kShortRun = 3;  // masked when shorter, in two-sided tiles without a palette
constexpr uint16_t kSerVersionWideMarker = 200;
constexpr uint8_t kByteBits = 8;
constexpr uint32_t kContrastChunk = 256;  // steps of a row whose contrasts are worked out at once

// Takes the line from the caller because __LINE__ used in here would give the same place for all
// failures. The function name in the record is fixed, so this helper only fits errors raised while
// the cluster is being created.
void raise(GER_Inst* err, uint32_t line, const char* message) {
  GER_Diag diag{GER_location(kAchdCmpImgClusterBuilderFileId, line), message, "achd_cmp_img_cluster_create",
                kSourceFile, nullptr};
  GER_raise(err, kAseuArrClass, 1, &diag);
}

// The cast holds only while the operations table is the first member of the cluster, so that both
// share one address. The same goes for the raw engine and the decompression cluster.
ACHD_CmpImgCluster* img(ACHD_CmpCluster* c) { return reinterpret_cast<ACHD_CmpImgCluster*>(c); }

// Any depth other than 16 counts as one byte, pixels packed below a byte included.
uint32_t bytes_per_sample(const ACHD_ImgJob* job) { return job->aij_BitsPerSample == 16 ? 2 : 1; }

// Bytes of one source pixel, and where the job's samples start in it.
uint32_t pixel_bytes(const ACHD_ImgJob* job) {
  return (uint32_t{job->aij_SamplesBefore} + job->aij_Channels + job->aij_SamplesAfter) * bytes_per_sample(job);
}
uint32_t sample_offset(const ACHD_ImgJob* job) { return uint32_t{job->aij_SamplesBefore} * bytes_per_sample(job); }

// ---- raw storage engine ----

ACHD_RawEngine* raw(ACHD_Engine* e) { return reinterpret_cast<ACHD_RawEngine*>(e); }

// Fills the engine steps for which raw storage has nothing to do.
bool raw_yes(ACHD_Engine*) { return true; }

// The tile a source describes, or null where it describes none.
const ACHD_TileSource* tile_of(const ACHD_SourceDesc* src) {
  if (!src || src->asd_Kind != ACHD_SRC_TILE || !src->asd_Record) return nullptr;
  return static_cast<const ACHD_TileSource*>(src->asd_Record);
}

// Copies the tile record, so the caller's may be a local that goes away after the call, as the one
// in store_raw does.
bool raw_add(ACHD_Engine* e, const ACHD_SourceDesc* src) {
  const ACHD_TileSource* t = tile_of(src);
  if (!t) return false;
  raw(e)->are_Source = *t;
  return true;
}

// The answer is in bits, as it is weighed against the engines' sizes. In edge mode each pixel
// counts as one bit: a 64 by 64 tile gives 4096 there, and 98304 with 24-bit pixels in the other
// modes.
uint32_t raw_size(ACHD_Engine* e) {
  const ACHD_ImgJob* job = raw(e)->are_Job;
  const uint32_t pixels = uint32_t{job->aij_TileWidth} * job->aij_TileHeight;
  return job->aij_CmpMode == ACHD_CMP_MODE_EDGE ? pixels : pixels * job->aij_BitsPerPixel;
}

// Writes the tile row by row without padding or row marks, so the reader must know the tile size
// and pixel layout from the job. Stops at the first failed write, with part of the tile already in
// the stream.
bool raw_run(ACHD_Engine* engine) {
  ACHD_RawEngine* e = raw(engine);
  const ACHD_ImgJob* job = e->are_Job;
  ASBD_PartitionWriter* w = e->are_Writer;
  const uint32_t bps = bytes_per_sample(job);
  // A plane with samples on either side of it (an alpha plane after the colour ones too).
  const bool interleaved = (uint32_t{job->aij_SamplesBefore} + job->aij_SamplesAfter) * bps != 0;
  for (uint32_t y = 0; y < job->aij_TileHeight; ++y) {
    const uint8_t* row = e->are_Source.ats_Origin + uint64_t{y} * e->are_Source.ats_RowStep + sample_offset(job);
    if (interleaved) {
      // Samples narrower than a byte that sit among other planes are not stored, and raw_decode
      // passes over them in the same way.
      if (job->aij_BitsPerPixel < kByteBits) continue;
      const uint32_t step = pixel_bytes(job);
      // Only the job's own bytes are picked out of each pixel. With one sample before and three
      // after, all 8-bit, the step is 5 and the bytes at offsets 1, 6, 11 and so on are written.
      for (uint32_t x = 0; x < job->aij_TileWidth; ++x) {
        for (uint32_t b = 0; b < job->aij_BytesPerPixel; ++b) {
          if (!ASBD_put_bits(w, e->are_Channel, row[uint64_t{x} * step + b], kByteBits)) return false;
        }
      }
      continue;
    }
    const uint32_t n = uint32_t{job->aij_BitsPerPixel} * job->aij_TileWidth / kByteBits;
    uint32_t i = 0;
    // Single bytes go out until the address is a multiple of four, then whole words, then the
    // remaining bytes. A row of 11 bytes starting at an address ending in 2 is written as 2 bytes,
    // 2 words and 1 byte. raw_decode reads everything in single bytes, so a word has to leave its
    // bytes in the stream in the order that four single writes would.
    for (; i < n && (reinterpret_cast<uintptr_t>(row + i) & 3) != 0; ++i) {
      if (!ASBD_put_bits(w, e->are_Channel, row[i], kByteBits)) return false;
    }
    for (; i + 4 <= n; i += 4) {
      uint32_t v;
      std::memcpy(&v, row + i, 4);
      if (!ASBD_put_bits(w, e->are_Channel, v, 32)) return false;
    }
    for (; i < n; ++i) {
      if (!ASBD_put_bits(w, e->are_Channel, row[i], kByteBits)) return false;
    }
  }
  return true;
}

void raw_delete(ACHD_Engine* e) {
  if (e) GMM_free(TIMM_get_gmm(raw(e)->are_Alloc), e);
}

// ---- callbacks ----

bool on_short_region(void* context, ACEE_Region* r) {
  ACHD_CmpImgCluster* c = static_cast<ACHD_CmpImgCluster*>(context);
  ACHD_ImgJob* job = c->aic_Job;
  uint8_t* mask = c->aic_LossySource.ajt_HoleMask;
  // Without a mask there is no lossy cluster to take the pixels, so the region is accepted and the
  // tile stays one-sided.
  if (!mask) return true;
  const uint32_t w = job->aij_TileWidth;
  // The mask is cleared on the first region handed back and not at the start of each tile, so
  // before this point it may still hold the previous tile's marks. hand_over marks pixels only in
  // the two-sided state, so this clearing cannot wipe a mark made for the current tile.
  if (c->aic_EdgeState == ACHD_EDGE_ONE_SIDED) {
    std::memset(mask, 0, size_t{w} * job->aij_TileHeight);
    c->aic_EdgeState = ACHD_EDGE_TWO_SIDED;
  }
  const ASBD_RowSpans spans{r->arg_FirstRow, r->arg_LastRow, r->arg_Left, r->arg_Right};
  const uint32_t set = achd_fill_row_spans(&spans, mask, w, 0, 0, 1);
  // The counter belongs to the job and not to this cluster, so it is raised atomically.
  std::atomic_ref<uint32_t>(job->aij_LossyPixels).fetch_add(set);
  return true;
}

// State 2 closes the palette for the rest of the tile: no more runs are sent to it, and analyse
// leaves it out of the choice. set_tile opens it again.
bool on_palette_impossible(void* context, uint32_t) {
  static_cast<ACHD_CmpImgCluster*>(context)->aic_PaletteState = 2;
  return true;
}

// ---- cluster operations ----

bool set_tile(ACHD_CmpCluster* cc, uint32_t tile) {
  ACHD_CmpImgCluster* c = img(cc);
  cc->acc_TileId = tile;
  c->aic_HoleFill = 1;
  c->aic_EdgeState = ACHD_EDGE_ONE_SIDED;
  c->aic_PaletteState = 0;
  c->aic_Masked = 0;
  const uint32_t mode = c->aic_Job->aij_CmpMode;
  // Neither the edge nor the palette engine is created in this mode, so the function must return
  // before their tables are touched. Palette state 2 also keeps the later steps away from the null
  // palette pointer.
  if (mode == ACHD_CMP_MODE_LOSSY) {
    c->aic_HoleFill = 0;
    c->aic_EdgeState = ACHD_EDGE_NONE;
    c->aic_PaletteState = 2;
    return true;
  }
  bool ok = c->aic_Edge->aee_Ops.aen_Begin(&c->aic_Edge->aee_Ops);
  if (mode == ACHD_CMP_MODE_EDGE || !c->aic_Palette) {
    c->aic_PaletteState = 2;
  } else {
    // The palette's call stands first, so it is begun even when the edge engine has failed to
    // begin.
    ok = c->aic_Palette->apc_Ops.aen_Begin(&c->aic_Palette->apc_Ops) && ok;
  }
  return ok;
}

// A run together with the two flags of its right edge, which become the start flags of the run
// that follows.
struct RunState {
  ACHD_Run run;
  uint8_t high_end;
  uint8_t very_low_end;
};

// Hands one finished run to the engines (or to the mask).
bool hand_over(ACHD_CmpImgCluster* c, ACHD_Run* run, uint32_t x0, uint8_t* mask_row) {
  ACHD_SourceDesc d{ACHD_SRC_RUN, run};
  // The palette comes first on purpose of order: if it gives up during this very call, the state
  // read on the next line is already 2 and the same run can go to the mask.
  if (c->aic_PaletteState != 2 && !c->aic_Palette->apc_Ops.aen_AddInput(&c->aic_Palette->apc_Ops, &d)) return false;
  // Runs of one or two pixels without a high mark are left to the lossy cluster, but only once the
  // tile is two-sided and needs that cluster anyway. With the palette still open they must go in
  // as normal input, because it has to see all pixels of the tile.
  if (c->aic_EdgeState == ACHD_EDGE_TWO_SIDED && c->aic_PaletteState == 2 && run->arn_Length < kShortRun &&
      !run->arn_HighMark && mask_row) {
    if (!acee_img_skip_run(c->aic_Edge, &d)) return false;
    std::memset(mask_row + x0, 1, run->arn_Length);
    // Counted per tile and added to the job's shared total once, in finish_source, which spares an
    // atomic operation for each short run.
    c->aic_Masked += run->arn_Length;
    return true;
  }
  return c->aic_Edge->aee_Ops.aen_AddInput(&c->aic_Edge->aee_Ops, &d);
}

// Turns the sums gathered during the scan into averages. Where the divisor is zero the undivided
// figure is used: a tile of 4096 pixels gives 16 pixels per run for 256 runs, and 4096 for none.
void finish_source(ACHD_CmpImgCluster* c) {
  ACEE_CmpEngine* e = c->aic_Edge;
  ACHD_ImgJob* job = c->aic_Job;
  std::atomic_ref<uint32_t>(job->aij_LossyPixels).fetch_add(c->aic_Masked);
  const float pixels = static_cast<float>(uint32_t{job->aij_TileWidth} * job->aij_TileHeight);
  e->aee_PixelsPerRun = e->aee_Runs ? pixels / e->aee_Runs : pixels;
  e->aee_RowsPerRegion = e->aee_Count ? static_cast<float>(e->aee_RetiredRows) / e->aee_Count
                                      : static_cast<float>(e->aee_RetiredRows);
  e->aee_ContrastPerRun = e->aee_Runs ? static_cast<float>(e->aee_ContrastSum) / e->aee_Runs
                                      : static_cast<float>(e->aee_ContrastSum);
  // With nothing left in the edge engine the tile is written without an edge part, and the lossy
  // source is no longer asked to fill holes.
  if (acee_engine_count(e) == 0) {
    c->aic_EdgeState = ACHD_EDGE_NONE;
    c->aic_HoleFill = 0;
  }
}

// Cuts each row into runs of equal pixels by the contrast between neighbours and hands every run
// over as soon as its right edge is known. For the pixels A A A B B the steps are 0, 0, d, 0: the
// run of A goes out at x = 2 with length 3, and the run of B at the last pixel with length 2.
bool set_source_bytes(ACHD_CmpCluster* cc, const ACHD_SourceDesc* src) {
  ACHD_CmpImgCluster* c = img(cc);
  const ACHD_TileSource* t = tile_of(src);
  if (!t) return false;
  c->aic_Origin = t->ats_Origin;
  c->aic_RowStep = t->ats_RowStep;
  ACHD_ImgJob* job = c->aic_Job;
  uint8_t* mask = c->aic_LossySource.ajt_HoleMask;
  if (job->aij_CmpMode == ACHD_CMP_MODE_LOSSY) {
    // In this mode every pixel is lossy in every tile and nothing changes the mask later, so it is
    // filled just once.
    if (c->aic_FirstTile) std::memset(mask, 1, size_t{job->aij_TileWidth} * job->aij_TileHeight);
    c->aic_FirstTile = 0;
    return true;
  }
  c->aic_FirstTile = 0;
  // The flags come from the manager's settings and not from the cluster's copy, which the create
  // function may have altered.
  const ACHD_CodecSettings& own = cc->acc_Manager->ahi_Settings;
  const bool hc = own.achs_HiContrast != 0;
  const bool vl = own.achs_VeryLowContrast != 0;
  const bool measured = hc || vl;
  const uint32_t step = pixel_bytes(job);
  const uint32_t w = job->aij_TileWidth;
  ACEE_CmpEngine* e = c->aic_Edge;
  uint32_t contrasts[kContrastChunk];
  // Pixels that are their samples alone (nothing before or after): a stretch of equal bytes
  // is a stretch of zero contrasts, found by one compare (a blank page is mostly these).
  const bool whole_pixels =
      job->aij_SamplesBefore == 0 && job->aij_SamplesAfter == 0 && job->aij_BytesPerPixel <= step;
  for (uint32_t y = 0; y < job->aij_TileHeight; ++y) {
    const uint8_t* row = c->aic_Origin + uint64_t{y} * c->aic_RowStep + sample_offset(job);
    uint8_t* mask_row = mask ? mask + uint64_t{y} * w : nullptr;
    uint32_t chunk_at = 0, chunk_end = 0;  // the steps [chunk_at, chunk_end) are in contrasts
    bool uniform = false;                   // ... and all zero (then not written there)
    acee_img_row_begin(e);
    // The first run has no left neighbour, so its left contrast starts at 1. It must not be 0, as
    // the last pixel of a one-run row takes it for its own contrast. The blank previous run has no
    // high or very low start, so the marking rules below need no special case for the first run.
    RunState cur{}, prev{};
    cur.run.arn_Pixel = row;
    cur.run.arn_Length = 1;
    cur.run.arn_LeftContrast = 1;
    cur.run.arn_FirstInRow = 1;
    prev.run.arn_Contrast = 1;
    prev.run.arn_Length = 1;
    uint32_t start = 0;
    for (uint32_t x = 0; x < w; ++x) {
      const uint8_t* p = row + uint64_t{x} * step;
      // The last pixel has no right neighbour and reuses the run's left contrast. That value is
      // never zero, as runs are only split at non-zero steps, so the row's final run is always
      // closed and handed over.
      uint32_t d = cur.run.arn_LeftContrast;
      if (x + 1 < w) {
        // A row has w - 1 steps: 600 pixels give chunks ending at 256, 512 and 599. The test for
        // equality is enough because the skip below never goes beyond the chunk's end, so x always
        // lands on it exactly.
        if (x == chunk_end) {
          chunk_at = x;
          chunk_end = x + std::min(kContrastChunk, w - 1 - x);
          // Compares the stretch with itself moved by one pixel; equality means that each pixel
          // equals the next one. The contrasts are then left unwritten, so nothing may read them
          // while the flag is set.
          uniform = whole_pixels && std::memcmp(p, p + step, size_t{chunk_end - x} * step) == 0;
          if (!uniform) achd_row_contrasts(job, p, step, measured, chunk_end - x, contrasts);
        }
        d = uniform ? 0 : contrasts[x - chunk_at];
      }
      if (d == 0) {
        // Equal pixels: the run takes every zero step of the chunk at once.
        uint32_t k = uniform ? chunk_end : x + 1;
        while (k < chunk_end && contrasts[k - chunk_at] == 0) ++k;
        // The pixel pointer moves to the last equal pixel, which has the same samples. Only k - 1
        // - x is added to the length, because the increment at the foot of the loop adds the last
        // one; x is set back by one for the same reason.
        cur.run.arn_Pixel = row + uint64_t{k} * step;
        cur.run.arn_Length = static_cast<uint16_t>(cur.run.arn_Length + (k - 1 - x));
        x = k - 1;
      } else {
        ACHD_Run& r = cur.run;
        r.arn_Contrast = d;
        if (hc) {
          cur.high_end = d >= c->aic_HighThreshold;
          // The first run in a row has no left edge, so its right edge also serves as its start
          // flag.
          if (r.arn_FirstInRow) r.arn_HighAtStart = cur.high_end;
          r.arn_HighAtEnd = cur.high_end;
          // A run that starts at a high edge is marked, unless the run before it did too and this
          // one ends at a lower edge. With a threshold of 255 and edges of 300, 280 and 40, the
          // run between 300 and 280 is marked and the run between 280 and 40 is not.
          r.arn_HighMark = (prev.run.arn_HighAtStart && r.arn_HighAtStart && d < c->aic_HighThreshold) ? 0 : r.arn_HighAtStart;
        }
        if (vl) {
          cur.very_low_end = d < c->aic_VeryLowThreshold;
          if (r.arn_FirstInRow) r.arn_VeryLowAtStart = cur.very_low_end;
          r.arn_VeryLowAtEnd = cur.very_low_end;
          // A high mark rules out a very low one, so the high mark has to be settled first.
          if (hc && r.arn_HighMark) {
            r.arn_VeryLowMark = 0;
          } else if (prev.run.arn_VeryLowAtStart || r.arn_VeryLowAtStart || d >= c->aic_VeryLowThreshold) {
            r.arn_VeryLowMark = r.arn_VeryLowAtStart;
          } else {
            // Neither this run nor the one before started at a very low edge, but this one ends at
            // one, so it is marked from its right side. With a threshold of 45 and edges of 200,
            // 100 and 20, the run between 100 and 20 gets the mark.
            r.arn_VeryLowMark = 1;
          }
        }
        // The record is reused for the next run right after this call, so its address is good only
        // until the call returns.
        if (!hand_over(c, &r, start, mask_row)) return false;
        prev = cur;
        RunState next{};
        next.run.arn_Pixel = p + step;
        // Starts at zero because the increment below counts the run's first pixel.
        next.run.arn_Length = 0;
        next.run.arn_LeftContrast = d;
        next.run.arn_HighAtStart = cur.high_end;
        next.run.arn_VeryLowAtStart = cur.very_low_end;
        cur = next;
        start = x + 1;
      }
      ++cur.run.arn_Length;
    }
    if (!acee_img_row_end(e)) return false;
  }
  // The averages can only be worked out once the engine has closed the tile, as closing may still
  // change its sums and hand regions back.
  if (!acee_img_tile_end(e)) return false;
  finish_source(c);
  return true;
}

// Unpacks pixel x of a packed row: the leading (bits mod 8) bits, right-aligned, then
// the whole bytes; all ones become 255 in the first byte (not for 1-bit pixels).
void unpack(const uint8_t* row, uint32_t x, uint32_t bits, uint8_t* out, uint32_t bytes) {
  // Bits are taken from the top of each byte down. With 12-bit pixels and a row of bytes 12 34 56
  // in hex, pixel 1 starts at bit 12 and unpacks to 04 56.
  uint64_t bit = uint64_t{x} * bits;
  auto take = [&](uint32_t n) {
    uint32_t v = 0;
    for (uint32_t i = 0; i < n; ++i, ++bit) v = v << 1 | ((row[bit >> 3] >> (7 - (bit & 7))) & 1);
    return v;
  };
  const uint32_t lead = bits % kByteBits;
  bool ones = true;
  uint32_t k = 0;
  if (lead) {
    out[k] = static_cast<uint8_t>(take(lead));
    ones = out[k] == (1u << lead) - 1;
    ++k;
  }
  for (; k < bytes; ++k) {
    out[k] = static_cast<uint8_t>(take(kByteBits));
    ones = ones && out[k] == 0xFF;
  }
  // A full 12-bit pixel thus becomes FF FF and not 0F FF. A 1-bit pixel keeps its value of 0 or 1.
  if (ones && bits != 1 && lead) out[0] = 0xFF;
}

// The scan for pixels that do not fill whole bytes. Neighbours are unpacked and compared for
// equality alone, with no contrast measured, and the runs go straight to the engines without
// passing through hand_over.
bool set_source_bits(ACHD_CmpCluster* cc, const ACHD_SourceDesc* src) {
  ACHD_CmpImgCluster* c = img(cc);
  const ACHD_TileSource* t = tile_of(src);
  if (!t) return false;
  c->aic_Origin = t->ats_Origin;
  c->aic_RowStep = t->ats_RowStep;
  ACHD_ImgJob* job = c->aic_Job;
  c->aic_FirstTile = 0;
  if (job->aij_CmpMode == ACHD_CMP_MODE_LOSSY) return true;
  const uint32_t bits = job->aij_BitsPerPixel;
  const uint32_t bytes = job->aij_BytesPerPixel;
  const uint32_t w = job->aij_TileWidth;
  ACEE_CmpEngine* e = c->aic_Edge;
  // Two slots take turns as current and next pixel, so each pixel is unpacked only once. With the
  // held copy this needs three pixels of scratch, which must match the extra space allocated
  // behind the cluster.
  uint8_t* pix[2] = {c->aic_Unpacked, c->aic_Unpacked + bytes};
  uint8_t* held = c->aic_Unpacked + 2 * bytes;  // the run's pixel while the next is unpacked
  for (uint32_t y = 0; y < job->aij_TileHeight; ++y) {
    const uint8_t* row = c->aic_Origin + uint64_t{y} * c->aic_RowStep;
    acee_img_row_begin(e);
    unpack(row, 0, bits, pix[0], bytes);
    uint32_t length = 1;
    for (uint32_t x = 0; x < w; ++x) {
      const bool last = x + 1 == w;
      if (!last) unpack(row, x + 1, bits, pix[1], bytes);
      // The test for the last pixel comes first, since the second slot then holds no neighbour to
      // compare with.
      if (last || std::memcmp(pix[0], pix[1], bytes) != 0) {
        std::memcpy(held, pix[0], bytes);
        ACHD_Run run{};
        run.arn_Pixel = held;
        run.arn_Length = static_cast<uint16_t>(length);
        // Every run counts as high contrast here, there being no measured value to judge it by.
        run.arn_HighMark = 1;
        ACHD_SourceDesc d{ACHD_SRC_RUN, &run};
        if (c->aic_PaletteState != 2 && !c->aic_Palette->apc_Ops.aen_AddInput(&c->aic_Palette->apc_Ops, &d)) return false;
        if (!e->aee_Ops.aen_AddInput(&e->aee_Ops, &d)) return false;
        length = 0;
      }
      std::swap(pix[0], pix[1]);
      ++length;
    }
    if (!acee_img_row_end(e)) return false;
  }
  return acee_img_tile_end(e);
}

// Prices the two codings and records the cheaper one without writing anything. The palette must be
// strictly smaller to win, so a tie goes to the edge coding, and a tile without an edge part has
// an edge cost of 0 that the palette cannot beat.
bool analyse(ACHD_CmpCluster* cc) {
  ACHD_CmpImgCluster* c = img(cc);
  uint32_t palette_cost = 0, edge_cost = 0;
  if (c->aic_PaletteState != 2 && c->aic_Palette) {
    palette_cost = c->aic_Palette->apc_Ops.aen_Size(&c->aic_Palette->apc_Ops) + kAchdPaletteOverhead;
  }
  if (c->aic_Edge && c->aic_EdgeState != ACHD_EDGE_NONE) {
    edge_cost = c->aic_Edge->aee_Ops.aen_Size(&c->aic_Edge->aee_Ops) +
                (c->aic_EdgeState != ACHD_EDGE_ONE_SIDED ? kAchdTwoSidedOverhead : 0);
  }
  if (c->aic_PaletteState != 2 && palette_cost < edge_cost) {
    c->aic_Coding = ACHD_CODING_PALETTE;
    c->aic_ChosenSize = palette_cost;
  } else {
    c->aic_Coding = ACHD_CODING_EDGE;
    c->aic_ChosenSize = edge_cost;
  }
  return true;
}

// The marker has to reach the stream before the pixels, and the raw engine needs its source before
// it runs; the first failure ends the chain.
bool store_raw(ACHD_CmpImgCluster* c) {
  ACHD_Inst* achd = c->aic_Ops.acc_Manager;
  ACHD_SourceDesc d{ACHD_SRC_TILE, nullptr};
  ACHD_TileSource t{c->aic_Origin, c->aic_RowStep, {0, 0}};
  d.asd_Record = &t;
  ACHD_Engine* r = &c->aic_Raw->are_Ops;
  return achd_write_acer_mode(achd, c->aic_Writer) && r->aen_AddInput(r, &d) && r->aen_Run(r);
}

bool wants_raw(ACHD_CmpImgCluster* c) {
  ACHD_Inst* achd = c->aic_Ops.acc_Manager;
  const ACHD_CodecSettings& s = achd->ahi_Settings;
  const uint32_t mode = c->aic_Job->aij_CmpMode;
  ACEE_CmpEngine* e = c->aic_Edge;
  const bool edge = c->aic_Coding == ACHD_CODING_EDGE;
  // At or above this cap the edge coding is dropped whatever its size.
  if (edge && c->aic_EdgeState != ACHD_EDGE_NONE && acee_engine_count(e) >= s.achs_CapWordH) return true;
  // Size decides only in the two modes without a lossy part, where both forms hold the same
  // pixels. A tie goes to raw storage.
  if ((mode == ACHD_CMP_MODE_LOSSLESS || mode == ACHD_CMP_MODE_EDGE) &&
      c->aic_ChosenSize >= c->aic_Raw->are_Ops.aen_Size(&c->aic_Raw->are_Ops)) {
    return true;
  }
  if (edge && c->aic_EdgeState != ACHD_EDGE_NONE) {
    // The hardware decoder's window: 63 or more regions over one row cannot be
    // carried, nor any tile whose heads would come too late.
    if (s.achs_CapByteG && acee_img_max_spanning(e) >= kAchdWindowSpan && e->aee_HwStream) return true;
    if (!acee_img_window_fits(e)) return true;
  }
  return false;
}

// Writes the tile in its final form: raw if allowed and wanted, else palette, else an edge marker
// and method followed by the edge and lossy parts that the method calls for.
bool compress(ACHD_CmpCluster* cc) {
  ACHD_CmpImgCluster* c = img(cc);
  ACHD_Inst* achd = cc->acc_Manager;
  ACHD_ImgJob* job = c->aic_Job;
  const uint32_t mode = job->aij_CmpMode;
  if (achd->ahi_Settings.achs_AcerMode != ARR_NON_USE_ACER && mode != ACHD_CMP_MODE_LOSSY) {
    achd->ahi_EdgeOrPaletteUsed = 1;
    // This must be settled before the first bit is written, as the raw form begins with a marker
    // of its own.
    if (achd_raw_allowed(achd, job) && wants_raw(c)) {
      c->aic_Coding = ACHD_CODING_RAW;
      return store_raw(c);
    }
  }
  if (c->aic_Coding == ACHD_CODING_PALETTE) {
    achd->ahi_EdgeOrPaletteUsed = 1;
    return achd_write_tile_marker(achd, c->aic_Writer, ACHD_MARKER_PALETTE) &&
           c->aic_Palette->apc_Ops.aen_Run(&c->aic_Palette->apc_Ops);
  }
  // Edge mode always announces two sides, whatever state the scan ended in, and the decoder sets
  // up its edge engine from this field.
  const uint32_t method = mode == ACHD_CMP_MODE_EDGE ? ACHD_EDGE_TWO_SIDED : c->aic_EdgeState;
  if (!achd_write_tile_marker(achd, c->aic_Writer, ACHD_MARKER_EDGE) ||
      !ASBD_put_bits(c->aic_Writer, 0, method, kAchdMethodBits)) {
    return false;
  }
  if (c->aic_EdgeState != ACHD_EDGE_NONE) {
    achd->ahi_EdgeOrPaletteUsed = 1;
    if (!c->aic_Edge->aee_Ops.aen_Run(&c->aic_Edge->aee_Ops)) return false;
  }
  // A one-sided tile has no pixels in the mask, so nothing is left for the lossy cluster. d_decode
  // skips its lossy step under the same method.
  if (c->aic_EdgeState == ACHD_EDGE_ONE_SIDED || mode == ACHD_CMP_MODE_EDGE || !c->aic_Lossy) return true;
  achd->ahi_LossyUsed = 1;
  ACEJ_TileSource& ls = c->aic_LossySource;
  // The mask and its row step are already in this record, kept there since creation and filled
  // during the scan; only the values that vary by tile are set here.
  ls.ajt_Origin = c->aic_Origin;
  ls.ajt_RowStep = c->aic_RowStep;
  ls.ajt_HoleFill = c->aic_HoleFill;
  ACHD_SourceDesc d{ACHD_SRC_LOSSY_TILE, &ls};
  return c->aic_Lossy->alc_Ops.acc_SetSource(&c->aic_Lossy->alc_Ops, &d);
}

bool finish(ACHD_CmpCluster* cc) {
  ACHD_CmpImgCluster* c = img(cc);
  if (c->aic_Edge) c->aic_Edge->aee_Ops.aen_End(&c->aic_Edge->aee_Ops);
  if (c->aic_Palette) c->aic_Palette->apc_Ops.aen_End(&c->aic_Palette->apc_Ops);
  if (c->aic_Lossy) c->aic_Lossy->alc_Ops.acc_Finish(&c->aic_Lossy->alc_Ops);
  return true;
}

bool abandon(ACHD_CmpCluster* cc) {
  ACHD_CmpImgCluster* c = img(cc);
  if (c->aic_Edge) c->aic_Edge->aee_Ops.aen_End(&c->aic_Edge->aee_Ops);
  return true;
}

// Also clears up a half-built cluster when creation fails. The memory was zeroed at the start, so
// an engine that was never made is null and is passed over. The cluster itself goes last because
// it holds all the other pointers.
void destroy(ACHD_CmpCluster* cc) {
  ACHD_CmpImgCluster* c = img(cc);
  if (!c) return;
  GMM_Inst* gmm = TIMM_get_gmm(c->aic_Alloc);
  GMM_free(gmm, c->aic_LossySource.ajt_HoleMask);
  if (c->aic_Lossy) c->aic_Lossy->alc_Ops.acc_Delete(&c->aic_Lossy->alc_Ops);
  if (c->aic_Edge) c->aic_Edge->aee_Ops.aen_Delete(&c->aic_Edge->aee_Ops);
  if (c->aic_Palette) c->aic_Palette->apc_Ops.aen_Delete(&c->aic_Palette->apc_Ops);
  if (c->aic_Raw) c->aic_Raw->are_Ops.aen_Delete(&c->aic_Raw->are_Ops);
  GMM_free(gmm, c);
}

}  // namespace

// Writer and reader both take the width from here, so they agree as long as their settings carry
// the same version. One bit can tell only two markers apart, which leaves no room for the raw one.
uint8_t achd_marker_bits(const ACHD_Inst* achd) {
  return achd->ahi_Settings.achs_SerFillmapVersion >= kSerVersionWideMarker ? 2 : 1;
}

bool achd_write_tile_marker(const ACHD_Inst* achd, ASBD_PartitionWriter* writer, uint32_t marker) {
  return ASBD_put_bits(writer, 0, marker, achd_marker_bits(achd));
}

// Tells whether the decoder could recognise a raw tile in this mode.
bool achd_raw_allowed(const ACHD_Inst* achd, const ACHD_ImgJob* job) {
  const uint32_t acer = achd->ahi_Settings.achs_AcerMode;
  if (acer == ARR_NON_USE_ACER || job->aij_CmpMode == ACHD_CMP_MODE_LOSSY) return false;
  // This raw form borrows the edge marker with the lossy-only method. When all codings are in use
  // that pair already means a real lossy tile, so raw storage has to be refused there.
  if (acer == ARR_USE_ACER_FOR_SWDEC) return job->aij_CmpMode != ACHD_CMP_MODE_ALL;
  return achd_marker_bits(achd) >= 2;
}

// Writes the lead-in that tells the decoder a raw tile follows. The padding after the raw marker
// carries no data, but d_begin reads the same number of bits, so the two must stay in step.
bool achd_write_acer_mode(const ACHD_Inst* achd, ASBD_PartitionWriter* writer) {
  if (achd->ahi_Settings.achs_AcerMode == ARR_USE_ACER_FOR_SWDEC) {
    return achd_write_tile_marker(achd, writer, ACHD_MARKER_EDGE) &&
           ASBD_put_bits(writer, 0, kAchdMethodLossyOnly, kAchdMethodBits);
  }
  return achd_write_tile_marker(achd, writer, ACHD_MARKER_RAW) && ASBD_put_bits(writer, 0, 0, kAchdRawPadBits);
}

// Returns null without raising an error, which is left to the caller. The channel keeps the zero
// from the clearing, and that is the channel read_bits reads from.
ACHD_RawEngine* achd_cmp_raw_engine_create(TIMM_Inst* alloc, ASBD_PartitionWriter* writer, ACHD_ImgJob* job,
                                           void* cluster) {
  auto* e = static_cast<ACHD_RawEngine*>(GMM_alloc(TIMM_get_gmm(alloc), sizeof(ACHD_RawEngine), 0));
  if (!e) return nullptr;
  std::memset(e, 0, sizeof *e);
  e->are_Ops = ACHD_Engine{raw_delete, raw_yes, raw_add, raw_size, raw_run, raw_yes};
  e->are_Cluster = cluster;
  e->are_Writer = writer;
  e->are_Job = job;
  e->are_Alloc = alloc;
  return e;
}

// Builds only the engines that the mode can use: lossy mode gets the lossy cluster alone, edge
// mode the raw and edge engines, lossless mode the palette as well, and the mode with all codings
// gets everything. Any failure releases what was built and returns null.
ACHD_CmpImgCluster* achd_cmp_img_cluster_create(ACHD_Inst* achd, ASBD_PartitionWriter* writer, ACHD_ImgJob* job,
                                                uint16_t edge_metric, uint16_t* quantisation_factor, GER_Inst* err) {
  auto* alloc = static_cast<TIMM_Inst*>(ASTS_get(achd->ahi_Os, 0));
  if (!alloc) alloc = achd->ahi_Alloc;
  const bool packed = job->aij_BitsPerPixel % kByteBits != 0;
  // Room for three unpacked pixels behind the cluster, in the same block, so it is freed together
  // with it.
  const uint64_t extra = packed ? 3u * job->aij_BytesPerPixel : 0;
  const GER_Diag diag{GER_location(kAchdCmpImgClusterBuilderFileId, __LINE__),
                      "Couldn't allocate memory for ACHD_CmpImgCluster", "achd_cmp_img_cluster_create", kSourceFile,
                      nullptr};
  auto* c = static_cast<ACHD_CmpImgCluster*>(achd_alloc_or_raise(alloc, sizeof(ACHD_CmpImgCluster) + extra, err, diag));
  if (!c) return nullptr;
  std::memset(c, 0, sizeof(ACHD_CmpImgCluster) + extra);
  c->aic_Ops = ACHD_CmpCluster{achd,    0,     set_tile, packed ? set_source_bits : set_source_bytes, analyse,
                               compress, finish, abandon, destroy};
  c->aic_Writer = writer;
  c->aic_Job = job;
  c->aic_Alloc = alloc;
  c->aic_FirstTile = 1;
  if (packed) c->aic_Unpacked = reinterpret_cast<uint8_t*>(c + 1);
  // The cluster works on its own copy, so the changes made below do not reach the manager or its
  // other users.
  c->aic_Settings = achd->ahi_Settings;
  ACHD_CodecSettings& s = c->aic_Settings;
  const uint32_t mode = job->aij_CmpMode;
  bool ok = true;
  if (mode != ACHD_CMP_MODE_LOSSY) {
    // Zero means that the metric from the settings is kept.
    if (edge_metric != 0) s.achs_ImgEdgeMetric = edge_metric;
    const bool wide = job->aij_BitsPerSample == 16;
    // Limits grow with the channel count. Three 8-bit channels give 255 for high and 45 for very
    // low; three 16-bit channels give 65535 and 12285.
    if (s.achs_HiContrast) c->aic_HighThreshold = job->aij_Channels * (wide ? kHigh16 : kHigh8);
    if (s.achs_VeryLowContrast) c->aic_VeryLowThreshold = job->aij_Channels * (wide ? kVeryLow16 : kVeryLow8);
    // These modes force metric 1, even over a metric passed in by the caller. The very low
    // threshold is worked out before its flag is cleared, because the scan still tests the
    // manager's flag.
    if (mode == ACHD_CMP_MODE_LOSSLESS || mode == ACHD_CMP_MODE_EDGE) {
      s.achs_ImgEdgeMetric = 1;
      s.achs_VeryLowContrast = 0;
    }
    c->aic_Raw = achd_cmp_raw_engine_create(alloc, writer, job, c);
    if (!c->aic_Raw) {
      raise(err, __LINE__, "Couldn't create a raw storage engine");
      ok = false;
    }
    const uint8_t hw = s.achs_StreamImageMode == ARR_STREAM_IMAGE_FOR_HWDEC ? 1 : 0;
    if (ok) {
      // The cluster is passed as the context that on_short_region gets back. The mask does not
      // exist yet at this point, which is harmless as no runs are fed before creation is complete.
      c->aic_Edge = ACEE_cmp_img_engine_create(achd->ahi_EdgeCmp, writer, job, &s, c, on_short_region, hw, err);
      ok = c->aic_Edge != nullptr;
    }
    if (ok && mode != ACHD_CMP_MODE_EDGE) {
      c->aic_Palette = achd_cmp_palette_engine_create(alloc, writer, job, &s, c, on_palette_impossible, s.achs_CapByteF);
      if (!c->aic_Palette) {
        raise(err, __LINE__, "Couldn't create palette compression engine");
        ok = false;
      }
    }
  }
  if (ok && (mode == ACHD_CMP_MODE_ALL || mode == ACHD_CMP_MODE_LOSSY)) {
    c->aic_Lossy = achd_cmp_lossy_cluster_create(achd, writer, job, quantisation_factor, err);
    ok = c->aic_Lossy != nullptr;
    if (ok) {
      // One byte per pixel without row padding, which is why the row step equals the tile width.
      const uint64_t bytes = uint64_t{job->aij_TileWidth} * job->aij_TileHeight;
      c->aic_LossySource.ajt_HoleMask = static_cast<uint8_t*>(GMM_alloc(TIMM_get_gmm(alloc), bytes, 0));
      if (!c->aic_LossySource.ajt_HoleMask) {
        raise(err, __LINE__, "Couldn't allocate memory for overflow buffers");
        ok = false;
      } else {
        std::memset(c->aic_LossySource.ajt_HoleMask, 0, bytes);
        c->aic_LossySource.ajt_MaskRowStep = job->aij_TileWidth;
      }
    }
  }
  if (!ok) {
    destroy(&c->aic_Ops);
    return nullptr;
  }
  return c;
}

// ---- decompression cluster ----

#include "ostra/arr/ac/acej/acej-dcmp.h"

namespace {

ACHD_DcmpImgCluster* dimg(ACHD_DcmpCluster* c) { return reinterpret_cast<ACHD_DcmpImgCluster*>(c); }

// Reads at most 8 bits per call, the size of the byte it goes through. On failure the target keeps
// its old value.
bool read_bits(ASBD_PartitionWriter* r, uint8_t n, uint32_t* v) {
  uint8_t b = 0;
  if (!ASBD_get_bits8(r, 0, &b, n)) return false;
  *v = b;
  return true;
}

bool d_set_tile(ACHD_DcmpCluster* c, uint32_t tile) {
  c->adc_TileId = tile;
  return true;
}

// Reads the tile's lead-in and readies the engine it names. It must succeed before preparing or
// decoding, as those use the marker and method stored here and, for edge and palette tiles, rely
// on the engine having been found present.
bool d_begin(ACHD_DcmpCluster* cc) {
  ACHD_DcmpImgCluster* c = dimg(cc);
  if (!achd_read_tile_marker(cc->adc_Manager, c->adi_Reader, &c->adi_Coding)) return false;
  c->adi_Method = 0;
  if (c->adi_Coding == ACHD_MARKER_EDGE) {
    if (!read_bits(c->adi_Reader, kAchdMethodBits, &c->adi_Method)) return false;
    // Returns before the check for an edge engine, since such a tile needs none. Whether raw or
    // lossy data follows depends on the mode and is settled in d_decode.
    if (c->adi_Method == kAchdMethodLossyOnly) return true;
    if (!c->adi_Edge) return false;
    acee_dcmp_set_two_sided(c->adi_Edge, c->adi_Method != ACHD_EDGE_ONE_SIDED);
    ACHD_DcmpEngine* e = &c->adi_Edge->aede_Ops;
    return e->aden_Begin(e) && e->aden_ReadHeader(e);
  }
  if (c->adi_Coding == ACHD_MARKER_RAW) {
    uint32_t pad = 0;
    return read_bits(c->adi_Reader, kAchdRawPadBits, &pad);
  }
  if (c->adi_Coding != ACHD_MARKER_PALETTE || !c->adi_Palette) return false;
  return c->adi_Palette->apd_Ops.aden_Begin(&c->adi_Palette->apd_Ops);
}

bool d_prepare(ACHD_DcmpCluster* cc) {
  ACHD_DcmpImgCluster* c = dimg(cc);
  if (c->adi_Coding == ACHD_MARKER_EDGE && c->adi_Method != kAchdMethodLossyOnly) {
    return c->adi_Edge->aede_Ops.aden_Prepare(&c->adi_Edge->aede_Ops);
  }
  if (c->adi_Coding == ACHD_MARKER_PALETTE) return c->adi_Palette->apd_Ops.aden_Prepare(&c->adi_Palette->apd_Ops);
  return true;
}

// Raw tiles: the same byte layout the raw storage engine writes.
bool raw_decode(ACHD_DcmpImgCluster* c, uint8_t* out, uint32_t row_step) {
  const ACHD_ImgJob* job = c->adi_Job;
  const uint32_t bps = bytes_per_sample(job);
  // A plane with samples on either side of it (an alpha plane after the colour ones too).
  const bool interleaved = (uint32_t{job->aij_SamplesBefore} + job->aij_SamplesAfter) * bps != 0;
  uint32_t v = 0;
  for (uint32_t y = 0; y < job->aij_TileHeight; ++y) {
    uint8_t* row = out + uint64_t{y} * row_step + sample_offset(job);
    if (interleaved) {
      if (job->aij_BitsPerPixel < kByteBits) continue;
      const uint32_t step = pixel_bytes(job);
      for (uint32_t x = 0; x < job->aij_TileWidth; ++x) {
        for (uint32_t b = 0; b < job->aij_BytesPerPixel; ++b) {
          if (!read_bits(c->adi_Reader, kByteBits, &v)) return false;
          row[uint64_t{x} * step + b] = static_cast<uint8_t>(v);
        }
      }
      continue;
    }
    const uint32_t n = uint32_t{job->aij_BitsPerPixel} * job->aij_TileWidth / kByteBits;
    // Reads single bytes where the writer may have used words. A failed read leaves the rest of
    // the tile as it was.
    for (uint32_t i = 0; i < n; ++i) {
      if (!read_bits(c->adi_Reader, kByteBits, &v)) return false;
      row[i] = static_cast<uint8_t>(v);
    }
  }
  return true;
}

bool edge_decode(ACHD_DcmpImgCluster* c, uint8_t* out, uint32_t row_step) {
  return c->adi_Edge && c->adi_Edge->aede_Ops.aden_Decode(&c->adi_Edge->aede_Ops, out, row_step);
}

bool lossy_decode(ACHD_DcmpImgCluster* c, uint8_t* out, uint32_t row_step) {
  return c->adi_Lossy && ACEJ_dcmp_stream_decode(c->adi_Lossy, out, row_step);
}

bool d_decode(ACHD_DcmpCluster* cc, uint8_t* out, uint32_t row_step) {
  ACHD_DcmpImgCluster* c = dimg(cc);
  const ACHD_ImgJob* job = c->adi_Job;
  const uint32_t mode = job->aij_CmpMode;
  if (job->aij_BitsPerPixel % kByteBits != 0) {
    // Rows of packed pixels are preset before any engine writes to them. The length is counted in
    // groups of eight pixels, which always fill whole bytes: 64 pixels of 12 bits give 8 times 12,
    // or 96 bytes.
    const uint32_t bytes = uint32_t{job->aij_TileWidth} / kByteBits * job->aij_BitsPerPixel;
    for (uint32_t y = 0; y < job->aij_TileHeight; ++y) {
      std::memset(out + uint64_t{y} * row_step, mode == ACHD_CMP_MODE_EDGE ? 0xFF : 0x00, bytes);
    }
  }
  if (c->adi_Coding == ACHD_MARKER_PALETTE) {
    return c->adi_Palette->apd_Ops.aden_Decode(&c->adi_Palette->apd_Ops, out, row_step);
  }
  // A raw marker is raw in every mode; so is the raw form of ACER 1 in the lossless modes.
  if (c->adi_Coding == ACHD_MARKER_RAW) return raw_decode(c, out, row_step);
  const bool lossy_only = c->adi_Method == kAchdMethodLossyOnly;
  // With no lossy coding in these modes, the lossy-only method can only stand for the raw form
  // written by achd_write_acer_mode.
  if (mode == ACHD_CMP_MODE_LOSSLESS || mode == ACHD_CMP_MODE_EDGE) {
    return lossy_only ? raw_decode(c, out, row_step) : edge_decode(c, out, row_step);
  }
  if (mode == ACHD_CMP_MODE_LOSSY || c->adi_Method != ACHD_EDGE_ONE_SIDED) {
    // The lossy part is decoded first and the edge part then writes into the same buffer, so where
    // both set a pixel the edge value stays. Swapping them would let lossy values cover exact
    // ones.
    if (!lossy_decode(c, out, row_step)) return false;
  }
  return lossy_only || edge_decode(c, out, row_step);
}

bool d_end(ACHD_DcmpCluster*) { return true; }

// Like destroy, this also serves a half-built cluster, and frees the cluster last, from the
// allocator it was made with.
void d_destroy(ACHD_DcmpCluster* cc) {
  ACHD_DcmpImgCluster* c = dimg(cc);
  if (!c) return;
  if (c->adi_Edge) c->adi_Edge->aede_Ops.aden_Delete(&c->adi_Edge->aede_Ops);
  if (c->adi_Palette) c->adi_Palette->apd_Ops.aden_Delete(&c->adi_Palette->apd_Ops);
  ACEJ_dcmp_stream_delete(c->adi_Lossy);
  GMM_free(TIMM_get_gmm(c->adi_Alloc), c);
}

}  // namespace

bool achd_read_tile_marker(const ACHD_Inst* achd, ASBD_PartitionWriter* reader, uint32_t* marker) {
  return read_bits(reader, achd_marker_bits(achd), marker);
}

// Creates the reading side for one job, again with only the engines the mode can need. Unlike the
// compressing side it takes no error object, so null is the only sign of failure.
ACHD_DcmpImgCluster* achd_dcmp_img_cluster_create(ACHD_Inst* achd, ASBD_PartitionWriter* reader, const ACHD_ImgJob* job) {
  if (!job || !reader) return nullptr;
  auto* alloc = static_cast<TIMM_Inst*>(ASTS_get(achd->ahi_Os, 0));
  if (!alloc) alloc = achd->ahi_Alloc;
  auto* c = static_cast<ACHD_DcmpImgCluster*>(GMM_alloc(TIMM_get_gmm(alloc), sizeof(ACHD_DcmpImgCluster), 0));
  if (!c) return nullptr;
  std::memset(c, 0, sizeof *c);
  c->adi_Ops = ACHD_DcmpCluster{achd, 0, d_destroy, d_set_tile, d_begin, d_prepare, d_decode, nullptr, d_end};
  c->adi_Reader = reader;
  c->adi_Job = job;
  c->adi_Alloc = alloc;
  c->adi_Settings = achd->ahi_Settings;
  ACHD_CodecSettings& s = c->adi_Settings;
  const uint32_t mode = job->aij_CmpMode;
  bool ok = true;
  // Outside edge mode a job that allows no regions gets no edge engine, and d_begin then rejects a
  // tile that asks for one.
  if (mode == ACHD_CMP_MODE_EDGE || (mode != ACHD_CMP_MODE_LOSSY && job->aij_MaxRegions > 0)) {
    // The window is read exactly when the encoder wrote it: the hardware-stream mode.
    const uint8_t windowed = s.achs_StreamImageMode == ARR_STREAM_IMAGE_FOR_HWDEC ? 1 : 0;
    const uint32_t regions = achd->ahi_EdgeCmp ? achd->ahi_EdgeCmp->aeci_MaxRegions : 0;
    // The job's value replaces the copied setting and must be in place before the engine is
    // created from these settings.
    s.achs_StreamImage = job->aij_StreamImage;
    c->adi_Edge = ACEE_dcmp_img_engine_create(achd->ahi_EdgeDcmp, reader, job, &s, achd->ahi_MaxBytesPerPixel, regions,
                                              windowed);
    ok = c->adi_Edge != nullptr;
  }
  if (ok && mode != ACHD_CMP_MODE_EDGE && mode != ACHD_CMP_MODE_LOSSY) {
    c->adi_Palette = achd_dcmp_palette_engine_create(reader, job, &s, achd->ahi_MaxBytesPerPixel, s.achs_CapByteF);
    ok = c->adi_Palette != nullptr;
  }
  if (ok && (mode == ACHD_CMP_MODE_ALL || mode == ACHD_CMP_MODE_LOSSY)) {
    c->adi_Lossy = ACEJ_dcmp_stream_create(achd->ahi_LossyDcmp, reader, job);
    ok = c->adi_Lossy != nullptr;
    // The tables are looked up through the manager and only referred to here; d_destroy does not
    // release them one by one.
    for (uint32_t i = 0; ok && i < kAchdQTableSlots; ++i) c->adi_Lossy->ads_Q[i] = ACHD_qtable_get(achd, job, i);
  }
  if (!ok) {
    d_destroy(&c->adi_Ops);
    return nullptr;
  }
  return c;
}
