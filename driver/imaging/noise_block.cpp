// Block mode of the noise filter: every 8 x 8 block is classed by its plane means, and each
// pixel is smoothed toward one random neighbour inside its class's window and thresholds.
#include <emmintrin.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "driver/imaging/noise_filter_priv.h"

namespace {

constexpr uint16_t kBlockSide = 8;
constexpr uint16_t kNewestLine = kNoiseRingBlockLines - 1;  // where each input line is put
constexpr uint16_t kSeedMix = 154;                           // ORed into a step that falls on a multiple of 8

// Fixed draw tables of ranges 17, 11, 10 and 9.
constexpr uint8_t kDraw17[64] = {7,  2,  12, 6,  5,  16, 6,  4, 0,  4,  16, 10, 15, 1,  3,  0,
                                 3,  15, 15, 9,  6,  12, 16, 8, 9,  14, 10, 14, 8,  13, 16, 12,
                                 14, 4,  0,  16, 10, 9,  12, 13, 13, 10, 0,  13, 5,  0,  8,  16,
                                 15, 6,  3,  6,  10, 9,  11, 16, 10, 8,  10, 7,  16, 13, 3,  8};
constexpr uint8_t kDraw11[64] = {10, 3, 2, 10, 2, 1, 4, 5, 6, 5, 7, 10, 8, 0, 0, 8, 6, 10, 9, 2, 5, 9,
                                 6,  8, 9, 9,  6, 4, 4, 5, 5, 9, 1, 0,  1, 4, 4, 7, 0, 0,  9, 8, 1, 2,
                                 2,  7, 5, 0,  0, 4, 3, 8, 10, 3, 7, 4, 4, 4, 8, 10, 6, 5, 6, 8};
constexpr uint8_t kDraw10[64] = {2, 9, 5, 7, 7, 3, 2, 8, 1, 9, 0, 2, 9, 6, 4, 8, 6, 5, 6, 9, 9, 3,
                                 4, 3, 2, 3, 5, 9, 3, 6, 9, 6, 1, 5, 3, 2, 4, 2, 0, 2, 8, 6, 9, 5,
                                 9, 7, 4, 8, 9, 3, 8, 5, 8, 4, 0, 2, 8, 6, 7, 8, 2, 7, 4, 9};
constexpr uint8_t kDraw9[64] = {5, 4, 6, 4, 1, 5, 4, 6, 2, 1, 4, 5, 2, 8, 3, 8, 1, 8, 3, 4, 4, 8,
                                2, 4, 0, 6, 6, 2, 8, 3, 0, 3, 4, 6, 6, 1, 3, 6, 7, 0, 4, 3, 3, 5,
                                7, 4, 3, 4, 3, 3, 6, 0, 8, 4, 2, 7, 2, 1, 0, 4, 0, 1, 6, 5};

template <typename T>
T* Data(const ImageBufferDesc* desc) {
  return static_cast<T*>(GetImageBufferData(desc));
}

// Column c's class from its plane sums over n pixels.
void SetClass(NoiseFilterRandom* random, uint16_t c, const uint16_t sums[3], int32_t n) {
  const NoiseBlockClass k = NoiseFilterBlockClassOf(sums[0] / n, sums[1] / n, sums[2] / n);
  Data<uint8_t>(&random->nfd_Windows)[c] = k.window;
  std::copy_n(k.thresholds, 3, Data<uint16_t>(&random->nfd_Thresholds) + 3 * c);
}

// Classifies the block of pixels x0..x1-1 over the bh lines into column c.
void ClassifyFrom(const uint8_t* const* lines, uint16_t width, uint16_t x0, uint16_t x1, uint16_t bh,
                  NoiseFilterRandom* random, uint16_t c) {
  uint16_t sums[3] = {0, 0, 0};  // at most 64 samples of 255
  for (uint16_t l = 0; l < bh; ++l) {
    for (uint16_t p = 0; p < 3; ++p) {
      const uint8_t* row = lines[l] + p * width;
      if (x1 - x0 == kBlockSide) {
        // A whole block row: one sum of absolute differences from zero (SSE2, every x86-64).
        const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + x0));
        sums[p] = static_cast<uint16_t>(sums[p] + _mm_cvtsi128_si32(_mm_sad_epu8(v, _mm_setzero_si128())));
        continue;
      }
      for (uint16_t x = x0; x < x1; ++x) sums[p] = static_cast<uint16_t>(sums[p] + row[x]);
    }
  }
  SetClass(random, c, sums, (x1 - x0) * bh);
}

// Two whole columns c and c + 1 from x0 on: each line's 16 bytes a plane in one sum of
// absolute differences, the two halves being the two blocks.
void ClassifyPair(const uint8_t* const* lines, uint16_t width, uint16_t x0, uint16_t bh, NoiseFilterRandom* random,
                  uint16_t c) {
  __m128i acc[3] = {_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128()};
  for (uint16_t l = 0; l < bh; ++l) {
    for (uint16_t p = 0; p < 3; ++p) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lines[l] + p * width + x0));
      acc[p] = _mm_add_epi64(acc[p], _mm_sad_epu8(v, _mm_setzero_si128()));
    }
  }
  uint16_t left[3], right[3];
  for (int p = 0; p < 3; ++p) {
    left[p] = static_cast<uint16_t>(_mm_cvtsi128_si32(acc[p]));
    right[p] = static_cast<uint16_t>(_mm_extract_epi16(acc[p], 4));
  }
  SetClass(random, c, left, kBlockSide * bh);
  SetClass(random, static_cast<uint16_t>(c + 1), right, kBlockSide * bh);
}

// Classifies one block row held in ring lines first..first+bh-1.
void AnalyseRow(NoiseFilterGrid* grid, NoiseFilterRandom* random, const NoiseFilterRing* ring, uint16_t first,
                uint16_t bh) {
  const uint8_t* lines[kBlockSide];
  for (uint16_t l = 0; l < bh; ++l) lines[l] = NoiseFilterRingLine(ring, static_cast<uint16_t>(first + l));
  const uint16_t width = ring->nfr_Width;
  for (uint16_t c = 0; c < grid->nfg_Columns; ++c) {
    const uint16_t x0 = static_cast<uint16_t>(kBlockSide * c);
    if (x0 + 2 * kBlockSide <= width) {
      ClassifyPair(lines, width, x0, bh, random, c++);
      continue;
    }
    const bool last = c + 1 == grid->nfg_Columns;
    const uint16_t x1 = static_cast<uint16_t>(
        last ? x0 + (grid->nfg_WidthRem != 0 ? grid->nfg_WidthRem : kBlockSide) : x0 + kBlockSide);
    ClassifyFrom(lines, width, x0, x1, bh, random, c);
  }
  std::fill_n(Data<uint8_t>(&grid->nfg_Flags), grid->nfg_Columns, static_cast<uint8_t>(grid->nfg_Enable));
}

// Classifies the block row that input line i completes. The row's lines are always the
// newest ones, ring lines 24 - bh to 23, as long as this runs right after the put. Returns
// 1 when output may begin.
int AnalyseBlockRow(NoiseFilterGrid* grid, const NoiseFilterRing* ring, NoiseFilterRandom* random, uint16_t i) {
  uint16_t bh = kBlockSide;
  int result = 1;
  if (i < grid->nfg_FirstRowLimit) {
    if (grid->nfg_Height >= kBlockSide) {
      result = 0;
    } else {
      bh = grid->nfg_HeightRem;
    }
  } else if (i >= grid->nfg_FullRowsLimit) {
    if (grid->nfg_HeightRem == 0) return 1;
    bh = grid->nfg_HeightRem;
  }
  AnalyseRow(grid, random, ring, static_cast<uint16_t>(kNoiseRingBlockLines - bh), bh);
  return result;
}

struct KernelArgs {
  NoiseFilterRandom* random;
  const NoiseFilterRing* ring;
  const uint8_t* const* lines;  // the ring's line buffers, looked up once a line
  uint8_t* out;
  uint16_t bpp;
  uint16_t count;       // pixels of the column
  uint16_t first_line;  // of the vertical window
  uint16_t w;           // horizontal range (window)
  uint16_t vcount;      // vertical range
  const uint16_t* thresholds;
  uint16_t x;
};

enum class Kernel { kSmooth, kLeft, kRight, kCopy };

// The draw table of a range, chosen once a column: the ranges of the block classes have
// tables of their own, others take the 17-table's value modulo the range.
struct Drawer {
  const uint8_t* table;
  uint16_t range;
};

Drawer DrawerFor(uint16_t range) {
  switch (range) {
    case 17: return {kDraw17, 17};
    case 11: return {kDraw11, 11};
    case 10: return {kDraw10, 10};
    case 9: return {kDraw9, 9};
    default: return {nullptr, range};
  }
}

inline uint16_t DrawWith(Drawer d, uint16_t* pos, uint16_t step) {
  const uint16_t at = *pos % 64;
  *pos = static_cast<uint16_t>(*pos + step);
  return d.table != nullptr ? d.table[at] : static_cast<uint16_t>(kDraw17[at] % d.range);
}

// The draw positions and thresholds are held in locals: the output stores are bytes, which
// could alias them, and would otherwise reload them for every pixel.
template <Kernel kKind>
void RunKernel(const KernelArgs& a) {
  const NoiseFilterRing* ring = a.ring;
  const uint16_t width = ring->nfr_Width;
  const uint8_t* centre = a.lines[kNoiseCentreLine];
  const int32_t h = a.w / 2;
  uint8_t* out = a.out;
  const size_t bpp = a.bpp;
  if constexpr (kKind == Kernel::kCopy) {
    for (int32_t k = 0; k < a.count; ++k, out += bpp) {
      const int32_t X = a.x + k;
      out[0] = centre[X];
      out[1] = centre[width + X];
      out[2] = centre[2 * width + X];
    }
    return;
  }
  NoiseFilterRandom* random = a.random;
  uint16_t pos_a = random->nfd_PosA, pos_b = random->nfd_PosB;
  const uint16_t step_a = random->nfd_StepA, step_b = random->nfd_StepB;
  const int32_t t0 = a.thresholds[0], t1 = a.thresholds[1], t2 = a.thresholds[2];
  const Drawer vertical = DrawerFor(a.vcount);
  const Drawer across = DrawerFor(a.w);
  const uint16_t first_line = a.first_line;
  const uint8_t* const* lines = a.lines;
  for (int32_t k = 0; k < a.count; ++k, out += bpp) {
    const int32_t X = a.x + k;
    const uint8_t y = centre[X], cr = centre[width + X], cb = centre[2 * width + X];
    const uint16_t dy = static_cast<uint16_t>(DrawWith(vertical, &pos_a, step_a) + first_line);
    int32_t dx;
    if constexpr (kKind == Kernel::kSmooth) {
      dx = DrawWith(across, &pos_b, step_b) - h;
    } else if constexpr (kKind == Kernel::kLeft) {
      dx = k > h ? DrawWith(across, &pos_b, step_b) - h
                 : DrawWith(DrawerFor(static_cast<uint16_t>(k + 1 + h)), &pos_b, step_b) - k;
    } else {
      const int32_t R = width - h - a.x - 1;
      if (R < 0 || width < 17) {
        const int32_t L = std::min(X, h);
        const int32_t range = std::min<int32_t>(width, width - X - 1 + a.w - h);
        dx = DrawWith(DrawerFor(static_cast<uint16_t>(range)), &pos_b, step_b) - L;
      } else {
        const int32_t range = k < R ? a.w : h - k - a.x + width;
        dx = DrawWith(DrawerFor(static_cast<uint16_t>(range)), &pos_b, step_b) - h;
      }
    }
    const uint8_t* line = lines[dy];
    const int32_t at = X + dx;
    const int32_t ny = line[at], ncr = line[width + at], ncb = line[2 * width + at];
    // Whether the neighbour is near enough is close to random: selects, not branches.
    const bool near = (std::abs(y - ny) <= t0) & (std::abs(cr - ncr) <= t1) & (std::abs(cb - ncb) <= t2);
    const int32_t toward = (ny > y) - (ny < y);
    out[0] = static_cast<uint8_t>(y + (near ? toward : 0));
    out[1] = static_cast<uint8_t>(near ? ncr : cr);
    out[2] = static_cast<uint8_t>(near ? ncb : cb);
  }
  random->nfd_PosA = pos_a;
  random->nfd_PosB = pos_b;
}

void RunKernel(Kernel kind, const KernelArgs& a) {
  switch (kind) {
    case Kernel::kSmooth: RunKernel<Kernel::kSmooth>(a); break;
    case Kernel::kLeft: RunKernel<Kernel::kLeft>(a); break;
    case Kernel::kRight: RunKernel<Kernel::kRight>(a); break;
    case Kernel::kCopy: RunKernel<Kernel::kCopy>(a); break;
  }
}

// The draws of a line for the smooth kernel's lanes, for one window: the m-th pair of draws
// of the line (m mod 64, the tables' period) as the drawn line's offset from the lanes' base
// and the column offset; eight entries repeat past 64 so that any eight in a row can be read.
constexpr int kDrawPeriod = 64;
struct LaneDraws {
  uint16_t w;  // 0: slot free
  int32_t rows[kDrawPeriod + 8];
  int32_t cols[kDrawPeriod + 8];
};
constexpr int kLaneWindows = 3;  // the block classes have three windows

// The vertical window of column c's window w at output line y: first ring line and range.
void VerticalWindow(const NoiseFilterGrid* grid, uint16_t y, uint16_t w, uint16_t* first, uint16_t* vcount) {
  const uint16_t H = grid->nfg_Height;
  if (y < 8) {
    *first = static_cast<uint16_t>(kNoiseCentreLine - y);
    *vcount = static_cast<uint16_t>(std::min<int32_t>(H, w / 2 + 1 + y));
  } else if (y >= grid->nfg_BottomLimit) {
    *first = static_cast<uint16_t>((17 - w) / 2);
    *vcount = static_cast<uint16_t>(H - y - 1 < 8 ? w / 2 + H - y : w);
  } else {
    *first = static_cast<uint16_t>((17 - w) / 2);
    *vcount = w;
  }
}

// The line's draws for window w from the positions at the line's start, made with the
// scalar kernel's own draw.
void MakeLaneDraws(LaneDraws* d, const NoiseFilterRandom* start, const NoiseFilterGrid* grid, const int32_t* offsets,
                   uint16_t y, uint16_t w) {
  uint16_t first, vcount;
  VerticalWindow(grid, y, w, &first, &vcount);
  const Drawer vertical = DrawerFor(vcount), across = DrawerFor(w);
  uint16_t pos_a = start->nfd_PosA, pos_b = start->nfd_PosB;
  for (int m = 0; m < kDrawPeriod; ++m) {
    d->rows[m] = offsets[DrawWith(vertical, &pos_a, start->nfd_StepA) + first];
    d->cols[m] = DrawWith(across, &pos_b, start->nfd_StepB) - w / 2;
  }
  std::copy_n(d->rows, 8, d->rows + kDrawPeriod);
  std::copy_n(d->cols, 8, d->cols + kDrawPeriod);
  d->w = w;
}

// The ring lines' offsets from the lowest buffer, when every line ends within the 32-bit
// reach of the lanes' offsets.
// The buffers are separate blocks, so their distances are taken between addresses.
bool LaneOffsets(const uint8_t* const* lines, uint32_t line_size, uintptr_t* base, int32_t* offsets) {
  uintptr_t low = reinterpret_cast<uintptr_t>(lines[0]), high = low;
  for (uint16_t l = 1; l < kNoiseRingBlockLines; ++l) {
    low = std::min(low, reinterpret_cast<uintptr_t>(lines[l]));
    high = std::max(high, reinterpret_cast<uintptr_t>(lines[l]));
  }
  if (static_cast<uint64_t>(high - low) + line_size > INT32_MAX) return false;
  for (uint16_t l = 0; l < kNoiseRingBlockLines; ++l) {
    offsets[l] = static_cast<int32_t>(reinterpret_cast<uintptr_t>(lines[l]) - low);
  }
  *base = low;
  return true;
}

void BlockLine(NoiseFilterRandom* random, const NoiseFilterRing* ring, const NoiseFilterGrid* grid, uint8_t* out,
               uint16_t y, uint16_t bpp) {
  random->nfd_StepA = static_cast<uint16_t>(random->nfd_StepA + y);
  random->nfd_StepB = static_cast<uint16_t>(random->nfd_StepB + y);
  if (random->nfd_StepA % 8 == 0) random->nfd_StepA |= kSeedMix;
  if (random->nfd_StepB % 8 == 0) random->nfd_StepB |= kSeedMix;
  const uint16_t width = grid->nfg_Width;
  const auto* windows = Data<const uint8_t>(&random->nfd_Windows);
  const auto* thresholds = Data<const uint16_t>(&random->nfd_Thresholds);
  const auto* flags = Data<const uint8_t>(&grid->nfg_Flags);
  const uint8_t* lines[kNoiseRingBlockLines];
  for (uint16_t l = 0; l < kNoiseRingBlockLines; ++l) lines[l] = NoiseFilterRingLine(ring, l);
  // The lanes take the smooth columns; the draws are those of the line's m-th smoothed pixel.
  NoiseBlockLanes lanes{0, lines[kNoiseCentreLine], width};
  int32_t offsets[kNoiseRingBlockLines];
  const bool use_lanes =
      NoiseFilterAvx2On() && LaneOffsets(lines, ring->nfr_LineSize, &lanes.nbl_Base, offsets);
  const NoiseFilterRandom start = *random;
  LaneDraws draws[kLaneWindows];
  for (LaneDraws& d : draws) d.w = 0;
  uint32_t m = 0;
  for (uint16_t c = 0; c < grid->nfg_Columns; ++c) {
    const uint16_t w = windows[c];
    uint16_t first, vcount;
    VerticalWindow(grid, y, w, &first, &vcount);
    const uint16_t x = static_cast<uint16_t>(kBlockSide * c);
    Kernel kind;
    uint16_t count = kBlockSide;
    if (width > 16 && c == 0) {
      kind = Kernel::kLeft;
    } else if (width > 16 && x < grid->nfg_RightLimit) {
      kind = Kernel::kSmooth;
    } else {
      kind = Kernel::kRight;
      count = static_cast<uint16_t>(std::min<int32_t>(kBlockSide, width - x));
    }
    if (flags[c] == 0) kind = Kernel::kCopy;
    uint8_t* at = out + static_cast<size_t>(x) * bpp;
    if (use_lanes && kind == Kernel::kSmooth) {
      LaneDraws* d = nullptr;
      for (LaneDraws& slot : draws) {
        if (slot.w == w || slot.w == 0) {
          if (slot.w == 0) MakeLaneDraws(&slot, &start, grid, offsets, y, w);
          d = &slot;
          break;
        }
      }
      if (d != nullptr) {
        const uint32_t i = m % kDrawPeriod;
        NoiseFilterSmoothLanes(&lanes, d->rows + i, d->cols + i, thresholds + 3 * c, x, at, bpp);
        random->nfd_PosA = static_cast<uint16_t>(random->nfd_PosA + kBlockSide * random->nfd_StepA);
        random->nfd_PosB = static_cast<uint16_t>(random->nfd_PosB + kBlockSide * random->nfd_StepB);
        m += kBlockSide;
        continue;
      }
    }
    const KernelArgs args{random, ring, lines, at, bpp, count, first, w, vcount, thresholds + 3 * c, x};
    RunKernel(kind, args);
    if (kind != Kernel::kCopy) m += count;
  }
}

}  // namespace

NoiseBlockClass NoiseFilterBlockClassOf(int32_t y, int32_t cr, int32_t cb) {
  if ((cr < 128 + y && std::abs(cb - 128) < 32 - y) || (cb < 128 + y && std::abs(cr - 128) < 32 - y)) {
    return {11, {7, 20, 20}};
  }
  if (std::abs(cr - 160) < 20 && std::abs(cb - 110) < 15) return {9, {7, 7, 7}};
  return {17, {15, 10, 10}};
}

int NoiseFilterGridSetup(NoiseFilterGrid* grid, uint16_t width, uint16_t height, uint16_t bw, uint16_t bh) {
  *grid = NoiseFilterGrid{};
  const uint16_t columns = static_cast<uint16_t>((width + bw - 1) / bw);
  if (!AllocImageBufferDesc(&grid->nfg_Flags, columns == 0 ? 1 : columns)) {
    *grid = NoiseFilterGrid{};
    return kNoiseNoMemory;
  }
  grid->nfg_Enable = 1;
  grid->nfg_Columns = columns;
  grid->nfg_BlockWidth = bw;
  grid->nfg_BlockHeight = bh;
  grid->nfg_WidthRem = static_cast<uint16_t>(width % bw);
  grid->nfg_HeightRem = static_cast<uint16_t>(height % bh);
  grid->nfg_FirstRowLimit = bh;
  grid->nfg_BottomLimit = static_cast<uint16_t>(height / bh * bh - bh);
  grid->nfg_RightLimit = static_cast<uint16_t>(width / bw * bw - bw);
  grid->nfg_FullRowsLimit = static_cast<uint16_t>(height / bh * bh);
  grid->nfg_Width = width;
  grid->nfg_Height = height;
  return kNoiseOk;
}

void NoiseFilterGridFree(NoiseFilterGrid* grid) {
  ResetImageBufferDesc(&grid->nfg_Flags);
  *grid = NoiseFilterGrid{};
}

int NoiseFilterRandomSetup(NoiseFilterRandom* random, uint16_t columns, uint16_t* seed) {
  *random = NoiseFilterRandom{};
  const size_t n = columns == 0 ? 1 : columns;
  if (!AllocImageBufferDesc(&random->nfd_Windows, n) || !AllocImageBufferDesc(&random->nfd_Thresholds, 6 * n)) {
    ResetImageBufferDesc(&random->nfd_Windows);
    ResetImageBufferDesc(&random->nfd_Thresholds);
    *random = NoiseFilterRandom{};
    *seed = 0;
    return kNoiseNoMemory;
  }
  random->nfd_PosA = *seed;
  random->nfd_PosB = *seed;
  random->nfd_StepA = 1;
  random->nfd_StepB = 3;
  return kNoiseOk;
}

void NoiseFilterRandomFree(NoiseFilterRandom* random, uint16_t* seed) {
  *seed = random->nfd_PosA;
  ResetImageBufferDesc(&random->nfd_Windows);
  ResetImageBufferDesc(&random->nfd_Thresholds);
  *random = NoiseFilterRandom{};
}

uint16_t NoiseFilterDrawA(NoiseFilterRandom* random, uint16_t range) {
  return DrawWith(DrawerFor(range), &random->nfd_PosA, random->nfd_StepA);
}

uint16_t NoiseFilterDrawB(NoiseFilterRandom* random, uint16_t range) {
  return DrawWith(DrawerFor(range), &random->nfd_PosB, random->nfd_StepB);
}

void NoiseFilterClassifyBlock(const NoiseFilterRing* ring, uint16_t x0, uint16_t x1, uint16_t y0, uint16_t y1,
                              NoiseFilterRandom* random, uint16_t c) {
  const uint8_t* lines[kNoiseRingBlockLines];
  for (uint16_t l = y0; l < y1; ++l) lines[l - y0] = NoiseFilterRingLine(ring, l);
  ClassifyFrom(lines, ring->nfr_Width, x0, x1, static_cast<uint16_t>(y1 - y0), random, c);
}

uint16_t NoiseFilterRunBlock(NoiseFilterHandle* handle, const uint8_t* input, uint8_t* output) {
  auto* ring = Data<NoiseFilterRing>(&handle->nfh_Ring);
  auto* grid = Data<NoiseFilterGrid>(&handle->nfh_Grid);
  auto* random = Data<NoiseFilterRandom>(&handle->nfh_Random);
  const uint16_t H = ring->nfr_Height;
  const uint16_t last = handle->nfh_LastResult;
  if (handle->nfh_LinesOut + 1 > H) return kNoiseDone;
  NoiseFilterRingRotate(ring, 1, kNewestLine, -1);
  NoiseFilterRingSetPos(ring, kNewestLine, kNoisePosIndex);
  uint16_t result;
  if (last & kNoiseInputTaken) {
    if (input == nullptr || NoiseFilterRingPut(ring, input, 0, ring->nfr_Width, 0, kNoisePutAtPosition) != kNoiseOk) {
      return kNoiseDone;
    }
    const uint16_t i = handle->nfh_LinesIn;
    if (i + 1 == H) {
      // The last row is classified from its own lines before the moves below.
      AnalyseBlockRow(grid, ring, random, i);
      if (H < 16) {
        const uint16_t rem = H % 8;
        NoiseFilterRingRotate(ring, static_cast<uint16_t>(8 - rem), kNewestLine, static_cast<int16_t>(rem - 8));
        NoiseFilterRingSetPos(ring, static_cast<uint16_t>(H + 7), kNoisePosIndex);
        if (H < 8) {
          NoiseFilterRingRotate(ring, 8, static_cast<uint16_t>(H + 8), 8);
          NoiseFilterRingSetPos(ring, static_cast<uint16_t>(H - 1), kNoisePosIndex);
        }
      }
      result = kNoiseOutputWritten;
    } else if ((i + 1) % 8 != 0) {
      result = static_cast<uint16_t>(kNoiseInputTaken | (last & kNoiseOutputWritten));
    } else {
      result = AnalyseBlockRow(grid, ring, random, i) == 1 ? kNoiseInputTaken | kNoiseOutputWritten : kNoiseInputTaken;
    }
    ++handle->nfh_LinesIn;
  } else {
    result = (last & kNoiseOutputWritten) ? kNoiseOutputWritten : kNoiseDone;
  }
  if (result & kNoiseOutputWritten) {
    const uint16_t y = handle->nfh_LinesOut++;
    BlockLine(random, ring, grid, output, y, ring->nfr_Bpp);
    if (handle->nfh_Output != nullptr) {
      handle->nfh_Output(output, output, ring->nfr_Width, 0, kNoisePlanes, ring->nfr_Width, ring->nfr_Bpp);
    }
  }
  return result;
}
