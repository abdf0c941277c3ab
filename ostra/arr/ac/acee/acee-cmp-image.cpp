// The edge codec's image engine: runs of identical pixels grouped into regions row by
// row, short regions handed back to the cluster, the size estimate, and the tile
// writer in the ordinary, streamed and hardware-window forms.
#include <algorithm>
#include <cstring>

#include "ostra/arr/ac/acee/acee-priv.h"
#include "ostra/arr/ac/acee/acee.h"
#include "ostra/arr/ac/achd/achd-job.h"
#include "ostra/arr/ac/achd/achd.h"
#include "ostra/arr/as/aseu/aseu-arr.h"
#include "ostra/arr/as/asts/asts.h"
#include "ostra/pell/pell-core/ger/ger.h"
#include "ostra/pell/pell-core/gmm/gmm.h"
#include "ostra/ti/timm/timm.h"

namespace {

constexpr const char* kSourceFile = "ostra\\arr\\ac\\acee\\acee-cmp-image";
constexpr const char* kRevision = "$Revision: 32750 $";
constexpr uint32_t kSmallMetric = 64;      // regions below it count as small
constexpr uint32_t kNarrowVeryLow = 9;     // very-low-contrast regions narrower are dropped
constexpr uint8_t kColourModeBits = 2;
constexpr uint32_t kColourModeA = 1;
constexpr uint32_t kColourModeB = 2;
constexpr uint8_t kByteBits = 8;
constexpr uint8_t kBackground = 1;         // mode-3 background value

// One pool element holds the region, its colour padded to at least 4 bytes, and two arrays of one
// byte per row for the left and right columns. new_region sets its pointers by the same layout, so
// the two must change together. With 64 rows and 3-byte pixels the extra is 4 + 128 bytes.
uint32_t region_bytes(const ACHD_ImgJob* job) {
  return static_cast<uint32_t>(sizeof(ACEE_Region) + std::max<uint32_t>(4, job->aij_BytesPerPixel) +
                               2u * job->aij_TileHeight);
}

bool mode3(const ACEE_CmpEngine* e) { return e->aee_Job->aij_CmpMode == ACHD_CMP_MODE_EDGE; }

// Must agree with acee_put_x_step, which uses the same length table and the same escape width;
// otherwise the estimate drifts from what is written.
uint8_t step_cost(const ACEE_CmpEngine* e, int32_t d) {
  if (d < -kAceeShortStep || d > kAceeShortStep) return e->aee_EscapeCost;
  return kAceeStepLength[d + kAceeShortStep];
}

bool colour_all(const uint8_t* c, uint16_t n, uint8_t v) {
  for (uint16_t i = 0; i < n; ++i) {
    if (c[i] != v) return false;
  }
  return true;
}

// The bits are booked twice, on the region and on the tile, so that region_remove can take a
// region's share back out of the tile totals.
void add_bits(ACEE_CmpEngine* e, ACEE_Region* r, uint32_t left, uint32_t right) {
  r->arg_LeftBits = static_cast<uint16_t>(r->arg_LeftBits + left);
  r->arg_RightBits = static_cast<uint16_t>(r->arg_RightBits + right);
  e->aee_LeftBits += left;
  e->aee_RightBits += right;
}

void region_remove(ACEE_CmpEngine* e, ACEE_Region* r, bool subtract) {
  if (r->arg_Prev != kAceeNoRegion) {
    acee_region_get(e, r->arg_Prev)->arg_Next = r->arg_Next;
  } else {
    e->aee_First = r->arg_Next;
  }
  if (r->arg_Next != kAceeNoRegion) {
    acee_region_get(e, r->arg_Next)->arg_Prev = r->arg_Prev;
  } else {
    e->aee_Last = r->arg_Prev;
  }
  --e->aee_Count;
  // Subtract when the region leaves the tile for the cluster, because its bits will not be coded.
  // The clamp keeps the unsigned totals from wrapping below zero.
  if (subtract) {
    e->aee_LeftBits -= std::min<uint32_t>(e->aee_LeftBits, r->arg_LeftBits);
    e->aee_RightBits -= std::min<uint32_t>(e->aee_RightBits, r->arg_RightBits);
  }
  // The region lives inside the pool element, so its links and bit counts must be read before this
  // call.
  ASGS_idx_element_delete_no_callback(&e->aee_Pool, r->arg_Id);
}

bool append_current(ACEE_CmpEngine* e, ACEE_Region* r) {
  if (e->aee_CurLen >= kAceeRowListCapacity) return false;
  e->aee_CurList[e->aee_CurLen++] = r;
  return true;
}

bool new_region(ACEE_CmpEngine* e, const ACHD_Run* run) {
  uint32_t id = kAceeNoRegion;
  auto* r = static_cast<ACEE_Region*>(ASGS_idx_element_alloc(&e->aee_Pool, &id));
  if (!r) return false;
  const uint16_t s = e->aee_RunStart;
  const uint16_t n = run->arn_Length;
  const uint16_t bpp = e->aee_BytesPerPixel;
  uint8_t* colour = acee_region_colour(r);
  *r = ACEE_Region{};
  r->arg_Engine = e;
  r->arg_Left = colour + std::max<uint32_t>(4, bpp);
  r->arg_Right = r->arg_Left + e->aee_Height;
  r->arg_FirstRow = r->arg_LastRow = static_cast<uint8_t>(e->aee_Row);
  r->arg_Left[e->aee_Row] = static_cast<uint8_t>(s);
  r->arg_Right[e->aee_Row] = static_cast<uint8_t>(s + n - 1);
  std::memcpy(colour, run->arn_Pixel, bpp);
  r->arg_State = ACEE_REGION_ACTIVE;
  r->arg_Width = n;
  // engine_begin raises this flag and the first region takes it, so just one region per tile has
  // it set. The one-sided form leaves out that region's start.
  r->arg_RowStart = e->aee_RowStartFlag;
  e->aee_RowStartFlag = 0;
  // Background regions of mode 3 carry no cost, since they are removed before writing. retire also
  // relies on this to keep them away from the cluster.
  r->arg_CostTracked = !(mode3(e) && bpp > 0 && colour[0] == kBackground);
  r->arg_HighRows = run->arn_HighMark ? 1 : 0;
  r->arg_VeryLowRows = run->arn_VeryLowMark ? 1 : 0;
  r->arg_Id = id;
  r->arg_Next = kAceeNoRegion;
  // New regions go to the tail, so the list is ordered by first row and, within a row, from left
  // to right. The row-0 counts and both writers depend on that order.
  r->arg_Prev = e->aee_Last;
  if (e->aee_Last != kAceeNoRegion) {
    acee_region_get(e, e->aee_Last)->arg_Next = id;
  } else {
    e->aee_First = id;
  }
  e->aee_Last = id;
  ++e->aee_Count;
  if (!append_current(e, r)) return false;
  if (r->arg_CostTracked) {
    uint32_t left = e->aee_HeadCost;
    const ACHD_ImgJob* job = e->aee_Job;
    // A pixel of all 0xFF or all 0 is estimated without its raw colour bits, except in the
    // streamed form, which writes every colour in full.
    if (!e->aee_Settings->achs_StreamImage && (bpp == 0 || colour_all(colour, bpp, 0xFF) || colour_all(colour, bpp, 0))) {
      left -= std::min<uint32_t>(left, job->aij_BitsPerPixel);
    }
    uint32_t right = e->aee_X;
    // A boundary that starts on the tile border needs a run count, which costs one row field. The
    // right boundary also pays for its start column.
    if (s == 0) left += e->aee_R;
    if (s + n == e->aee_Width) right = e->aee_R + e->aee_X;
    add_bits(e, r, left, right);
  }
  return true;
}

void extend(ACEE_CmpEngine* e, ACEE_Region* r, const ACHD_Run* run) {
  const uint16_t s = e->aee_RunStart;
  const uint16_t n = run->arn_Length;
  const uint16_t row = e->aee_Row;
  // The previous columns have to be read before arg_LastRow moves to the new row.
  const int32_t prev_left = r->arg_Left[r->arg_LastRow];
  const int32_t prev_right = r->arg_Right[r->arg_LastRow];
  r->arg_LastRow = static_cast<uint8_t>(row);
  r->arg_Left[row] = static_cast<uint8_t>(s);
  r->arg_Right[row] = static_cast<uint8_t>(s + n - 1);
  r->arg_Width = std::max<uint32_t>(r->arg_Width, n);
  if (e->aee_Settings->achs_HiContrast && run->arn_HighMark) ++r->arg_HighRows;
  if (run->arn_VeryLowMark) ++r->arg_VeryLowRows;
  if (!r->arg_CostTracked) return;
  const int32_t border = e->aee_Width - 1;
  const int32_t left = s;
  const int32_t right = s + n - 1;
  uint32_t lc = 0;
  // Staying on the border costs nothing, because the run count was paid for on arrival. Moving
  // from column 3 to 0 costs the step of -3 plus aee_R for the new count.
  if (!(left == 0 && prev_left == 0)) lc = step_cost(e, left - prev_left) + (left == 0 ? e->aee_R : 0);
  uint32_t rc = 0;
  if (!(right == border && prev_right == border)) rc = step_cost(e, right - prev_right) + (right == border ? e->aee_R : 0);
  add_bits(e, r, lc, rc);
}

// Hands every parked short region to the cluster and goes two-sided.
bool flush_short(ACEE_CmpEngine* e) {
  for (uint32_t i = 0; i < e->aee_ShortCount; ++i) {
    ACEE_Region* r = acee_region_get(e, e->aee_Short[i]);
    if (!r) continue;
    if (!e->aee_ShortRegion(e->aee_Cluster, r)) return false;
    region_remove(e, r, true);
  }
  e->aee_ShortCount = 0;
  // The one-sided form writes left boundaries only, so a region's right side is implied by its
  // neighbours. Once regions are taken out, the right boundaries have to be written too.
  e->aee_TwoSided = 1;
  return true;
}

bool retire(ACEE_CmpEngine* e, ACEE_Region* r) {
  // A region can be reached more than once, so a second call must do nothing.
  if (r->arg_State != ACEE_REGION_ACTIVE) return true;
  // This is one less than the number of rows covered. A region 5 wide over 3 rows has the metric 5
  // + 2 = 7.
  const uint32_t rows = r->arg_LastRow - r->arg_FirstRow;
  e->aee_RetiredRows += rows;
  r->arg_State = ACEE_REGION_RETIRED;
  const uint32_t m = r->arg_Width + rows;
  const ACHD_CodecSettings* s = e->aee_Settings;
  bool keep = true;
  bool counts_as_kept = true;  // its bits go to the kept totals
  // Under high contrast, a region with the mark on more than half of its row span is kept however
  // small it is, and its bits count as kept.
  if (!(s->achs_HiContrast && r->arg_HighRows > rows / 2)) {
    keep = m >= e->aee_EdgeMetric;
    bool very_low_drop = false;
    // A region large enough to keep is still dropped when it is narrow and each of its rows is
    // marked very low.
    if (keep && s->achs_VeryLowContrast && r->arg_Width < kNarrowVeryLow && r->arg_VeryLowRows >= rows + 1) {
      keep = false;
      very_low_drop = true;
      if (!e->aee_TwoSided) {
        // Dropping a larger region uses up more of the budget, one unit per started multiple of
        // the edge metric. With a metric of 8 and m = 20, k is 27 / 8 = 3, so a budget of 32 falls
        // to 29. The floor of aee_ShortCount + 1 keeps it above the regions already parked.
        const uint32_t k = (m + e->aee_EdgeMetric - 1) / e->aee_EdgeMetric;
        e->aee_Budget = e->aee_Budget < k ? e->aee_ShortCount + 1 : std::max(e->aee_Budget - k, e->aee_ShortCount + 1);
      }
    }
    // Small regions stay out of the kept totals even if they are not dropped; the count is
    // compared with the budget in engine_end.
    if (m < kSmallMetric) {
      ++e->aee_Small;
      counts_as_kept = false;
    } else if (very_low_drop) {
      counts_as_kept = false;
    }
  }
  if (counts_as_kept) {
    e->aee_KeptLeft += r->arg_LeftBits;
    e->aee_KeptRight += r->arg_RightBits;
  }
  if (keep) return true;
  if (!r->arg_CostTracked) return true;  // mode 3's background is never coded anyway
  // In two-sided mode there is no reason to wait: the cluster takes the region first, and only
  // then is it removed and its memory given back.
  if (e->aee_TwoSided) {
    if (!e->aee_ShortRegion(e->aee_Cluster, r)) return false;
    region_remove(e, r, true);
    return true;
  }
  // One-sided: park the region; a full array sends them all and the tile goes two-sided.
  if (e->aee_ShortCount < e->aee_BudgetCapacity) e->aee_Short[e->aee_ShortCount++] = r->arg_Id;
  // The budget may have been lowered above, so this test has to come after it and after the
  // parking.
  if (e->aee_ShortCount >= e->aee_Budget || e->aee_ShortCount >= e->aee_BudgetCapacity) return flush_short(e);
  return true;
}

bool add_run(ACHD_Engine* engine, const ACHD_SourceDesc* src) {
  auto* e = reinterpret_cast<ACEE_CmpEngine*>(engine);
  if (!src || src->asd_Kind != ACHD_SRC_RUN || !src->asd_Record) return false;
  const auto* run = static_cast<const ACHD_Run*>(src->asd_Record);
  // Runs must tile the row without going past the width, and an empty run is refused.
  if (run->arn_Length == 0 || e->aee_RunEnd + run->arn_Length > e->aee_Width) return false;
  e->aee_RunEnd = static_cast<uint16_t>(e->aee_RunEnd + run->arn_Length);
  ++e->aee_Runs;
  e->aee_ContrastSum += run->arn_LeftContrast;
  const int32_t s = e->aee_RunStart;
  const int32_t end = e->aee_RunEnd;
  const uint8_t p = e->aee_PrevRow;
  const uint16_t bpp = e->aee_BytesPerPixel;
  ACEE_Region** prev = e->aee_PrevList;
  uint32_t c = e->aee_Cursor;
  bool ok = true;
  // With no unvisited region in the previous row there is nothing to join.
  if (e->aee_PrevLen == 0 || c >= e->aee_PrevLen) {
    ok = new_region(e, run);
  } else {
    // Holds the list position of a region that ends exactly where this run ends. The next run
    // starts there and may still touch it, so it must not be retired yet.
    int64_t remembered = -1;
    ACEE_Region* q = nullptr;
    for (;;) {
      ACEE_Region* cand = prev[c];
      const int32_t ql = cand->arg_Left[p];
      const int32_t qr1 = cand->arg_Right[p] + 1;
      // The run covers s up to but not including end, and qr1 is likewise exclusive. Equality
      // counts, so regions meeting at a corner join: a region over columns 0 to 3 has qr1 = 4 and
      // accepts a run starting at 4.
      if (ql <= end && qr1 >= s && cand->arg_State == ACEE_REGION_ACTIVE &&
          std::memcmp(acee_region_colour(cand), run->arn_Pixel, bpp) == 0) {
        q = cand;
        break;
      }
      // A region ending past the run stops the search, as later runs may need it. One ending
      // before the run's end cannot be touched by any later run, so it is retired.
      if (qr1 == end) {
        remembered = c;
      } else if (qr1 > end) {
        if (remembered >= 0) c = static_cast<uint32_t>(remembered);
        break;
      } else if (!retire(e, cand)) {
        return false;
      }
      if (++c == e->aee_PrevLen) {
        if (remembered >= 0) c = static_cast<uint32_t>(remembered);
        break;
      }
    }
    if (!q) {
      e->aee_Cursor = static_cast<uint16_t>(c);
      ok = new_region(e, run);
    } else {
      extend(e, q, run);
      ok = append_current(e, q);
      // The run has joined a region to the right of the remembered one, and the cursor moves past
      // both, so the remembered region can gain no more rows.
      if (ok && remembered >= 0) ok = retire(e, prev[remembered]);
      // The joined region is passed over, so a region receives at most one run per row and its
      // columns in that row stay a single interval.
      ++c;
      while (ok && c < e->aee_PrevLen && prev[c]->arg_Right[p] + 1 < end) ok = retire(e, prev[c++]);
      e->aee_Cursor = static_cast<uint16_t>(c);
    }
  }
  e->aee_RunStart = e->aee_RunEnd;
  return ok;
}

bool engine_begin(ACHD_Engine* engine) {
  auto* e = reinterpret_cast<ACEE_CmpEngine*>(engine);
  // Regions left from a tile that never ended go back to the pool first.
  while (e->aee_First != kAceeNoRegion) region_remove(e, acee_region_get(e, e->aee_First), false);
  e->aee_Row = 0;
  e->aee_PrevRow = 0;
  e->aee_PrevList = e->aee_ListA;
  e->aee_CurList = e->aee_ListB;
  e->aee_PrevLen = e->aee_CurLen = 0;
  e->aee_Cursor = 0;
  e->aee_RunStart = e->aee_RunEnd = 0;
  // The budget shrinks during a tile, so it is restored here and kept between 1 and the size of
  // the parking array.
  e->aee_Budget = std::clamp<uint32_t>(e->aee_Settings->achs_ShortEdgesImg, 1, e->aee_BudgetCapacity);
  e->aee_ShortCount = 0;
  e->aee_RowStartFlag = 1;
  e->aee_Count = 0;
  e->aee_First = e->aee_Last = kAceeNoRegion;
  // Mode 3 leaves its background uncoded, so both boundaries are needed from the start.
  e->aee_TwoSided = mode3(e) ? 1 : 0;
  // The estimate starts with the region count field, which takes X + R bits.
  e->aee_LeftBits = e->aee_X + e->aee_R;
  e->aee_RightBits = e->aee_KeptLeft = e->aee_KeptRight = e->aee_Small = 0;
  e->aee_Runs = 0;
  e->aee_RetiredRows = 0;
  e->aee_ContrastSum = 0;
  e->aee_Acc = ACEE_BitAcc{0, 0};
  e->aee_Ended = 0;
  std::memset(e->aee_RowCounts, 0, sizeof e->aee_RowCounts);
  return true;
}

uint32_t engine_size(ACHD_Engine* engine) {
  auto* e = reinterpret_cast<ACEE_CmpEngine*>(engine);
  // A lone one-sided region fills the tile and is written without geometry, so its size is the
  // count field, the 2-bit colour mode and the pixel. With X = 6, R = 6 and 24-bit pixels that is
  // 38 bits.
  if (!e->aee_TwoSided) return e->aee_Count == 1 ? e->aee_SingleSize : e->aee_LeftBits;
  return e->aee_LeftBits + e->aee_RightBits;
}

bool engine_end(ACHD_Engine* engine) {
  auto* e = reinterpret_cast<ACEE_CmpEngine*>(engine);
  // Abandoning a tile may call end after end: the estimate is counted once.
  if (e->aee_Ended) return true;
  e->aee_Ended = 1;
  // Must run before the regions are removed, since each removal lowers aee_Count.
  e->aee_MaxCount = std::max(e->aee_MaxCount, e->aee_Count);
  while (e->aee_First != kAceeNoRegion) region_remove(e, acee_region_get(e, e->aee_First), false);
  e->aee_Count = 0;
  // Few enough small regions mean the tile is counted as one-sided, with left boundary bits only.
  const uint64_t bits = !e->aee_TwoSided && e->aee_Small < e->aee_Budget
                            ? uint64_t{e->aee_KeptLeft}
                            : uint64_t{e->aee_KeptLeft} + e->aee_KeptRight;
  // Rounds up to whole bytes per tile, so 17 bits count as 3 bytes.
  e->aee_Job->aij_CountedBytes += (bits + 7) / 8;
  return true;
}

bool engine_run(ACHD_Engine* engine) { return acee_img_encode(reinterpret_cast<ACEE_CmpEngine*>(engine)); }

void engine_delete(ACHD_Engine* engine) {
  auto* e = reinterpret_cast<ACEE_CmpEngine*>(engine);
  if (!e) return;
  e->aee_Job->aij_MaxRegions = std::max(e->aee_Job->aij_MaxRegions, e->aee_MaxCount);
  ASGS_idx_inst_delete(&e->aee_Pool);
  // The heap handle is fetched first, because the engine that leads to it is freed last.
  GMM_Inst* gmm = TIMM_get_gmm(e->aee_Alloc);
  GMM_free(gmm, e->aee_Short);
  GMM_free(gmm, e);
}

void raise(GER_Inst* err, uint32_t line, uint32_t code, const char* message) {
  GER_Diag diag{GER_location(kAceeCmpImageFileId, line), message, "ACEE_cmp_img_engine_create", kSourceFile, kRevision};
  GER_raise(err, kAseuArrClass, code, &diag);
}

}  // namespace

ACEE_Region* acee_region_get(ACEE_CmpEngine* e, uint32_t id) {
  // Mapping the end mark to null lets the list walks stop on a plain pointer test.
  return id == kAceeNoRegion ? nullptr : static_cast<ACEE_Region*>(ASGS_idx_element_get(&e->aee_Pool, id));
}

ACEE_CmpEngine* ACEE_cmp_img_engine_create(ACEE_CmpInst* inst, ASBD_PartitionWriter* writer, ACHD_ImgJob* job,
                                           const ACHD_CodecSettings* settings, void* cluster,
                                           ACEE_ShortRegionFn short_region, uint8_t hw_stream, GER_Inst* err) {
  if (!inst || !job || !settings) return nullptr;
  // Rows and columns are kept as single bytes in the regions, and the fixed per-row arrays have a
  // set size, so larger tiles are refused before anything is allocated.
  if (job->aij_TileWidth == 0 || job->aij_TileWidth > kAceeMaxTileSide || job->aij_TileHeight == 0 ||
      job->aij_TileHeight > kAceeMaxRows) {
    raise(err, __LINE__, 7, "ACEE: tile geometry beyond the image engine");
    return nullptr;
  }
  TIMM_Inst* alloc = static_cast<TIMM_Inst*>(ASTS_get(inst->aeci_Os, 0));
  if (!alloc) alloc = inst->aeci_Alloc;
  const uint32_t w = job->aij_TileWidth;
  const uint64_t nodes = 2u * w + 1;
  const uint64_t bytes = sizeof(ACEE_CmpEngine) + nodes * sizeof(ACEE_ListNode);
  GMM_Inst* gmm = TIMM_get_gmm(alloc);
  auto* e = static_cast<ACEE_CmpEngine*>(GMM_alloc(gmm, bytes, 0));
  if (!e) {
    raise(err, __LINE__, 1, "Couldn't allocate memory for ACEE_CmpEngine");
    return nullptr;
  }
  std::memset(e, 0, bytes);
  job->aij_MaxRegions = 0;
  e->aee_Inst = inst;
  e->aee_Writer = writer;
  e->aee_Job = job;
  e->aee_Alloc = alloc;
  e->aee_Settings = settings;
  e->aee_BytesPerPixel = job->aij_BytesPerPixel;
  // A job's own metric of 0 would divide by zero in the budget rule.
  e->aee_EdgeMetric = std::max<uint16_t>(settings->achs_ImgEdgeMetric, 1);
  e->aee_BudgetCapacity = std::max<uint32_t>(settings->achs_ShortEdgesImg, 1);
  e->aee_Budget = e->aee_BudgetCapacity;
  e->aee_HwStream = hw_stream;
  e->aee_Width = job->aij_TileWidth;
  e->aee_Height = job->aij_TileHeight;
  e->aee_X = job->aij_ColumnBits;
  e->aee_R = job->aij_RowBits;
  // engine_begin, called below, drains the list from aee_First, so the end mark must be in place
  // by then.
  e->aee_First = e->aee_Last = kAceeNoRegion;
  e->aee_Nodes = reinterpret_cast<ACEE_ListNode*>(e + 1);
  if (!ASGS_idx_inst_new_ex(alloc, err, region_bytes(job), nullptr, nullptr, 0, 0, &e->aee_Pool)) {
    // Each failure path undoes just what was made before it: here the engine block, and further
    // down the pool as well.
    GMM_free(gmm, e);
    return nullptr;
  }
  e->aee_Short = static_cast<uint32_t*>(GMM_alloc(gmm, uint64_t{e->aee_BudgetCapacity} * sizeof(uint32_t), 0));
  if (!e->aee_Short) {
    raise(err, __LINE__, 1, "Couldn't allocate memory for ACEE engine delete array");
    ASGS_idx_inst_delete(&e->aee_Pool);
    GMM_free(gmm, e);
    return nullptr;
  }
  const uint32_t bpp = job->aij_BitsPerPixel;
  // Cost of a full region head: two row fields, a 2-bit colour mode, a start column and the pixel.
  // With R = 6, X = 6 and 24 bits it is 14 + 6 + 24 = 44.
  e->aee_HeadCost = static_cast<uint16_t>((e->aee_R + 1) * 2 + e->aee_X + bpp);
  e->aee_EscapeCost = static_cast<uint8_t>(e->aee_X + kAceeEscapeBits);
  e->aee_SingleSize = static_cast<uint16_t>(e->aee_X + e->aee_R + 2 + bpp);
  e->aee_ShortRegion = short_region;
  e->aee_Cluster = cluster;
  e->aee_Ops = ACHD_Engine{engine_delete, engine_begin, add_run, engine_size, engine_run, engine_end};
  engine_begin(&e->aee_Ops);
  e->aee_Ended = 1;  // nothing to count before the first tile
  return e;
}

// Call this before the runs of each row. After them comes acee_img_row_end, and acee_img_tile_end
// follows the last row.
void acee_img_row_begin(ACEE_CmpEngine* e) {
  e->aee_RunStart = e->aee_RunEnd = 0;
  e->aee_Cursor = 0;
}

bool acee_img_skip_run(ACEE_CmpEngine* e, const ACHD_SourceDesc* src) {
  if (!src || src->asd_Kind != ACHD_SRC_RUN || !src->asd_Record) return false;
  const auto* run = static_cast<const ACHD_Run*>(src->asd_Record);
  if (e->aee_RunEnd + run->arn_Length > e->aee_Width) return false;
  e->aee_RunEnd = static_cast<uint16_t>(e->aee_RunEnd + run->arn_Length);
  e->aee_RunStart = e->aee_RunEnd;
  // The skipped run leaves a hole in the row, so a region's right side no longer follows from its
  // neighbour and has to be coded.
  e->aee_TwoSided = 1;
  return true;
}

bool acee_img_row_end(ACEE_CmpEngine* e) {
  // Whatever the cursor did not pass gained no run in this row, so it can grow no further.
  for (uint32_t c = e->aee_Cursor; c < e->aee_PrevLen; ++c) {
    if (!retire(e, e->aee_PrevList[c])) return false;
  }
  // The lists trade places, so the row just built becomes the one to match against. Its old
  // storage is reused once the length is reset.
  std::swap(e->aee_PrevList, e->aee_CurList);
  e->aee_PrevLen = e->aee_CurLen;
  if (e->aee_Row < kAceeMaxRows) e->aee_RowCounts[e->aee_Row] = e->aee_PrevLen;
  e->aee_CurLen = 0;
  // Row 0 has no predecessor, so the index stays at 0 there. From row 1 on it is one less than
  // aee_Row.
  if (e->aee_Row != 0) ++e->aee_PrevRow;
  ++e->aee_Row;
  e->aee_Cursor = 0;
  return true;
}

bool acee_img_tile_end(ACEE_CmpEngine* e) {
  // The regions of the last row are still active after acee_img_row_end, so they get their
  // keep-or-drop decision here.
  for (uint32_t c = 0; c < e->aee_PrevLen; ++c) {
    if (!retire(e, e->aee_PrevList[c])) return false;
  }
  e->aee_PrevLen = 0;
  // Allows engine_end to count this tile once.
  e->aee_Ended = 0;
  return true;
}

uint32_t acee_engine_count(const ACEE_CmpEngine* e) { return e->aee_Count; }

// ---- tile writer ----

namespace {

struct Writer {
  ACEE_CmpEngine* e;
  bool put(uint32_t v, uint8_t n) { return acee_acc_put(&e->aee_Acc, e->aee_Writer, v, n); }
  bool step(int32_t from, int32_t to) {
    return acee_put_x_step(&e->aee_Acc, e->aee_Writer, e->aee_Job, static_cast<int16_t>(to - from),
                           static_cast<uint16_t>(to));
  }
};

bool streamed(const ACEE_CmpEngine* e) { return e->aee_Job->aij_StreamImage != 0; }
// The head window exists only in the streamed form, so the hardware flag alone has no effect.
bool hw_window(const ACEE_CmpEngine* e) { return e->aee_HwStream && streamed(e); }

uint32_t row0_count(ACEE_CmpEngine* e) {
  uint32_t n = 0;
  // The list is ordered by first row, so the walk can stop at the first region that starts later.
  for (ACEE_Region* r = acee_region_get(e, e->aee_First); r && r->arg_FirstRow == 0; r = acee_region_get(e, r->arg_Next)) {
    ++n;
  }
  return n;
}

bool write_colour_ordinary(ACEE_CmpEngine* e, Writer& w, ACEE_Region* r) {
  const uint8_t* c = acee_region_colour(r);
  const uint16_t n = e->aee_BytesPerPixel;
  // A colour whose bytes all equal a reserved value is sent as the mode code alone; otherwise mode
  // 0 is followed by the raw pixel.
  if (n > 0 && colour_all(c, n, e->aee_Settings->achs_ReservedA)) return w.put(kColourModeA, kColourModeBits);
  if (n > 0 && colour_all(c, n, e->aee_Settings->achs_ReservedB)) return w.put(kColourModeB, kColourModeBits);
  if (!w.put(0, kColourModeBits)) return false;
  // When the pixel depth is not a multiple of 8, the first byte carries the odd bits. A 15-bit
  // pixel is written as 7 bits and then 8.
  const uint8_t low = e->aee_Job->aij_BitsPerPixel & 7;
  for (uint16_t i = 0; i < n; ++i) {
    if (!w.put(c[i], i == 0 && low ? low : kByteBits)) return false;
  }
  return true;
}

bool write_head_streamed(ACEE_CmpEngine* e, Writer& w, ACEE_Region* r) {
  const bool two = e->aee_TwoSided;
  if (!mode3(e)) {
    const uint8_t* c = acee_region_colour(r);
    for (uint16_t i = 0; i < e->aee_BytesPerPixel; ++i) {
      if (!w.put(c[i], kByteBits)) return false;
    }
  }
  // A single one-sided region needs its colour and nothing else.
  if (e->aee_Count < 2 && !two) return true;
  // In the one-sided form a start on row 0 is implied by the header's row-0 count, and the first
  // region's start column is implied too. The two-sided form writes both.
  if (!(r->arg_FirstRow == 0 && !two) && !w.put(r->arg_FirstRow, e->aee_R)) return false;
  if (!(r->arg_RowStart && !two) && !w.put(r->arg_Left[r->arg_FirstRow], e->aee_X)) return false;
  if (!w.put(r->arg_LastRow, e->aee_R)) return false;
  if (two && !w.put(r->arg_Right[r->arg_FirstRow], e->aee_X)) return false;
  return true;
}

bool write_head(ACEE_CmpEngine* e, Writer& w, ACEE_Region* r) {
  if (hw_window(e)) {
    // Books the head under the row where its region ends; refill_window later sends that many new
    // heads after that row.
    ++e->aee_Window[r->arg_LastRow];
    ++e->aee_HeadsWritten;
  }
  return streamed(e) ? write_head_streamed(e, w, r) : write_colour_ordinary(e, w, r);
}

bool write_header(ACEE_CmpEngine* e, Writer& w) {
  const uint32_t n = e->aee_Count;
  if (!w.put(n, static_cast<uint8_t>(e->aee_X + e->aee_R))) return false;
  const ACHD_CodecSettings* s = e->aee_Settings;
  if (n >= 2 && !e->aee_TwoSided) {
    // The row-0 count less one is at most n - 1, so its width can follow from n. HAD and the
    // hardware window use the full column width instead.
    const uint8_t bits = acee_count_bits(e->aee_X, e->aee_Width, s->achs_HadFillmap || hw_window(e), n);
    if (!w.put(row0_count(e) - 1, bits)) return false;
  }
  // Mode 3 has no colours to send in the ordinary form, and write_regions supplies the geometry.
  if (mode3(e) && !streamed(e)) return true;
  uint32_t written = 0;
  ACEE_Region* r = acee_region_get(e, e->aee_First);
  for (; r; r = acee_region_get(e, r->arg_Next)) {
    // With the hardware window only the first kAceeWindowHeads heads go out here. The next one is
    // remembered, so refill_window can carry on from it.
    if (hw_window(e) && written == kAceeWindowHeads) break;
    if (!write_head(e, w, r)) return false;
    ++written;
  }
  e->aee_NextHead = r ? r->arg_Id : kAceeNoRegion;
  return true;
}

// Left (border 0) or right (border W - 1) transitions of the ordinary form.
bool write_transitions(Writer& w, const uint8_t* list, uint32_t first, uint32_t last, int32_t border, uint8_t run_bits) {
  // Counts the transitions that stay on the border. They are written as one number when the
  // boundary leaves it: for border 0 and columns 0, 0, 0, 4 the output is the count 2 and then the
  // step +4.
  uint32_t z = 0;
  for (uint32_t t = first; t < last; ++t) {
    const int32_t a = list[t];
    const int32_t b = list[t + 1];
    if (a != border) {
      if (!w.step(a, b)) return false;
    } else if (b != border) {
      // The count is written even when it is 0, because a boundary standing on the border is
      // always followed by a count.
      if (!w.put(z, run_bits) || !w.step(a, b)) return false;
      z = 0;
    } else {
      ++z;
    }
  }
  // A run that lasts to the final row is not closed by a step, so it is written here. A boundary
  // that reaches the border only on the last row writes no count.
  return z == 0 || w.put(z, run_bits);
}

bool write_region(ACEE_CmpEngine* e, Writer& w, ACEE_Region* r, bool with_first_row) {
  const bool two = e->aee_TwoSided;
  if (!(r->arg_RowStart && !two)) {
    if (with_first_row && !w.put(r->arg_FirstRow, e->aee_R)) return false;
    if (!w.put(r->arg_Left[r->arg_FirstRow], e->aee_X)) return false;
  }
  if (!w.put(r->arg_LastRow, e->aee_R)) return false;
  if (two && !w.put(r->arg_Right[r->arg_FirstRow], e->aee_X)) return false;
  if (!write_transitions(w, r->arg_Left, r->arg_FirstRow, r->arg_LastRow, 0, e->aee_R)) return false;
  return !two || write_transitions(w, r->arg_Right, r->arg_FirstRow, r->arg_LastRow, e->aee_Width - 1, e->aee_R);
}

bool write_regions(ACEE_CmpEngine* e, Writer& w) {
  if (e->aee_Count < 2 && !e->aee_TwoSided) return true;
  ACEE_Region* r = acee_region_get(e, e->aee_First);
  if (!e->aee_TwoSided) {
    // Regions starting on row 0 come first and omit their start row. The second loop continues
    // from where this one stops, so the list order decides which form a region gets.
    for (; r && r->arg_FirstRow == 0; r = acee_region_get(e, r->arg_Next)) {
      if (!write_region(e, w, r, false)) return false;
    }
  }
  for (; r; r = acee_region_get(e, r->arg_Next)) {
    if (!write_region(e, w, r, true)) return false;
  }
  return true;
}

// One boundary of the streamed form at row r (border 0 for the left, W - 1 for the right).
bool write_boundary_row(ACEE_CmpEngine* e, Writer& w, ACEE_Region* q, const uint8_t* list, uint8_t* run_end,
                        int32_t border, uint32_t r) {
  const int32_t a = list[r];
  if (a != border) return w.step(a, list[r + 1]);
  // A run begins here, so the number of further rows on the border is written at once. With rows 2
  // to 4 on the border and row 5 off it, row 2 writes 2, row 3 writes nothing and row 4 writes the
  // step.
  if (r == q->arg_FirstRow || list[r - 1] != border) {
    uint32_t k = 0;
    while (r + k + 1 <= q->arg_LastRow && list[r + k + 1] == border) ++k;
    *run_end = static_cast<uint8_t>(r + k);
    if (!w.put(k, e->aee_R)) return false;
    // A count of 0 means the boundary leaves the border right away, so the step belongs to this
    // row.
    return k != 0 || w.step(a, list[r + 1]);
  }
  return r != *run_end || w.step(a, list[r + 1]);
}

// The left code comes before the right one, and r must lie before the region's last row because
// the next row's column is read.
bool write_region_row(ACEE_CmpEngine* e, Writer& w, ACEE_Region* q, uint32_t r) {
  if (!write_boundary_row(e, w, q, q->arg_Left, &q->arg_LeftRunEnd, 0, r)) return false;
  return !e->aee_TwoSided || write_boundary_row(e, w, q, q->arg_Right, &q->arg_RightRunEnd, e->aee_Width - 1, r);
}

struct Introducer {
  ACEE_CmpEngine* e;
  Writer& w;
  ACEE_Region* next;
  // Links in the regions that start on row r left of bound, before node `before`.
  bool run(uint16_t before, int32_t bound, uint32_t r) {
    while (next && next->arg_FirstRow == r && next->arg_Left[r] < bound) {
      // The hardware decoder needs every head before its region starts.
      if (hw_window(e) && next->arg_Index >= e->aee_HeadsWritten) return false;
      if (acee_list_insert_before(&e->aee_List, next, before) == kAceeNoNode) return false;
      // The caller's walk will not visit the new node on this row, so its first row is written
      // here. A region of one row has no transitions.
      if (r != next->arg_LastRow && !write_region_row(e, w, next, r)) return false;
      next = acee_region_get(e, next->arg_Next);
    }
    return true;
  }
};

bool refill_window(ACEE_CmpEngine* e, Writer& w, uint32_t r) {
  // The number is copied first, since write_head may add to the same slot when a new region also
  // ends on this row.
  uint32_t k = e->aee_Window[r];
  ACEE_Region* g = acee_region_get(e, e->aee_NextHead);
  for (; g && k > 0; --k) {
    if (!write_head(e, w, g)) return false;
    g = acee_region_get(e, g->arg_Next);
  }
  e->aee_NextHead = g ? g->arg_Id : kAceeNoRegion;
  return true;
}

bool write_rows(ACEE_CmpEngine* e, Writer& w) {
  if (e->aee_TwoSided ? e->aee_Count == 0 : e->aee_Count < 2) return true;
  acee_edge_list_init(&e->aee_List, e->aee_Nodes, e->aee_Width, false, nullptr, 0, 0);
  Introducer in{e, w, acee_region_get(e, e->aee_First)};
  ACEE_ListNode* nodes = e->aee_Nodes;
  for (uint32_t r = 0; r < e->aee_Height; ++r) {
    for (uint16_t n = nodes[0].aln_Next; n != 0;) {
      // Saved before the node can be unlinked.
      const uint16_t following = nodes[n].aln_Next;
      auto* q = static_cast<ACEE_Region*>(nodes[n].aln_Shape);
      // A region stays linked through its last row, where it still bounds new regions although it
      // writes nothing.
      if (q->arg_LastRow < r) {
        acee_list_remove(&e->aee_List, n);
      } else {
        if (!in.run(n, q->arg_Left[r], r)) return false;
        if (r != q->arg_LastRow && !write_region_row(e, w, q, r)) return false;
      }
      n = following;
    }
    if (!in.run(0, e->aee_Width, r)) return false;
    // Refilling comes after the row's regions, so a head sent here can serve regions from the next
    // row on.
    if (hw_window(e) && r < kAceeWindowRows && !refill_window(e, w, r)) return false;
  }
  return true;
}

}  // namespace

bool acee_img_encode(ACEE_CmpEngine* e) {
  std::memset(e->aee_Window, 0, sizeof e->aee_Window);
  e->aee_HeadsWritten = 0;
  // aee_Window has one slot per row, indexed by last row, so a taller tile would run past it.
  if (hw_window(e) && e->aee_Height > kAceeWindowRows) return false;
  if (mode3(e)) {
    for (ACEE_Region* r = acee_region_get(e, e->aee_First); r;) {
      // Read before the removal, which gives the region's memory back to the pool.
      ACEE_Region* next = acee_region_get(e, r->arg_Next);
      if (e->aee_BytesPerPixel > 0 && acee_region_colour(r)[0] == kBackground) region_remove(e, r, false);
      r = next;
    }
  }
  // Outside mode 3 a count of 0 stands for 2^(X + R) regions: a tile without regions
  // has no edge-codec form (the cluster gives it another method).
  if (e->aee_Count == 0 && !mode3(e)) return false;
  uint32_t index = 0;
  // Numbering follows the removal of the background, so an index equals the region's place among
  // the written heads. The hardware window check compares it with aee_HeadsWritten.
  for (ACEE_Region* r = acee_region_get(e, e->aee_First); r; r = acee_region_get(e, r->arg_Next)) r->arg_Index = index++;
  e->aee_Inst->aeci_MaxRegions = std::max(e->aee_Inst->aeci_MaxRegions, e->aee_Count);
  Writer w{e};
  if (!write_header(e, w)) return false;
  // The header must come first: it sends the count and, in the hardware form, fills the window
  // that write_rows then consumes.
  if (!(streamed(e) ? write_rows(e, w) : write_regions(e, w))) return false;
  return acee_acc_flush(&e->aee_Acc, e->aee_Writer);
}

namespace {

// Mode 3's background regions are removed before the tile is written.
bool coded(const ACEE_CmpEngine* e, ACEE_Region* r) {
  return !(mode3(e) && e->aee_BytesPerPixel > 0 && acee_region_colour(r)[0] == kBackground);
}

// Returns r itself when it is coded, so callers advance to arg_Next before calling again.
ACEE_Region* next_coded(ACEE_CmpEngine* e, ACEE_Region* r) {
  while (r && !coded(e, r)) r = acee_region_get(e, r->arg_Next);
  return r;
}

}  // namespace

// Plays through the head window without writing anything, to tell whether acee_img_encode would
// meet a region whose head is not yet out. Background regions are skipped because they may still
// be in the list at this point.
bool acee_img_window_fits(ACEE_CmpEngine* e) {
  if (!hw_window(e)) return true;
  if (e->aee_Height > kAceeWindowRows) return false;
  uint32_t ends[kAceeWindowRows] = {};
  uint32_t n = 0;
  for (ACEE_Region* r = next_coded(e, acee_region_get(e, e->aee_First)); r;
       r = next_coded(e, acee_region_get(e, r->arg_Next))) {
    ++n;
  }
  uint32_t written = std::min<uint32_t>(n, kAceeWindowHeads);
  ACEE_Region* r = next_coded(e, acee_region_get(e, e->aee_First));
  ACEE_Region* unwritten = r;
  for (uint32_t i = 0; i < written && unwritten; ++i) {
    // Plays the part of aee_Window: the number of sent heads whose regions end on each row.
    ++ends[unwritten->arg_LastRow];
    unwritten = next_coded(e, acee_region_get(e, unwritten->arg_Next));
  }
  uint32_t index = 0;
  for (uint32_t row = 0; row < e->aee_Height; ++row) {
    // Regions start in list order; each needs its head already written.
    for (; r && r->arg_FirstRow == row; r = next_coded(e, acee_region_get(e, r->arg_Next)), ++index) {
      // The starts of a row are checked before its refill, the same order as in write_rows. If the
      // first kAceeWindowHeads regions all last beyond the row where one more starts, the answer
      // is false.
      if (index >= written) return false;
    }
    // The bound is fixed before the loop because the body can raise ends[row], just as
    // refill_window copies its count.
    for (uint32_t k = std::min(ends[row], n - written); k > 0 && unwritten; --k) {
      ++ends[unwritten->arg_LastRow];
      unwritten = next_coded(e, acee_region_get(e, unwritten->arg_Next));
      ++written;
    }
  }
  return true;
}
uint32_t acee_img_max_spanning(ACEE_CmpEngine* e) {
  // Counts for each row how many regions span it, both end rows included. Regions over rows 0-3,
  // 0-1 and 2-3 give 2 on each of the four rows, so the result is 2. An empty list gives 0.
  uint32_t span[kAceeMaxTileSide] = {};
  for (ACEE_Region* r = acee_region_get(e, e->aee_First); r; r = acee_region_get(e, r->arg_Next)) {
    for (uint32_t row = r->arg_FirstRow; row <= r->arg_LastRow; ++row) ++span[row];
  }
  uint32_t most = 0;
  for (uint32_t v : span) most = std::max(most, v);
  return most;
}
