// Line conversions and per-pixel corrections of the photo-correction apply pass.
#include "driver/imaging/photo_corr_lines.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "driver/imaging/photo_corr_priv.h"

namespace {

constexpr int16_t kSine[360] = {
    0, 17, 35, 53, 71, 89, 107, 124, 142, 160, 177, 195, 212, 230, 247,
    265, 282, 299, 316, 333, 350, 366, 383, 400, 416, 432, 448, 464, 480, 496,
    512, 527, 542, 557, 572, 587, 601, 616, 630, 644, 658, 671, 685, 698, 711,
    724, 736, 748, 760, 772, 784, 795, 806, 817, 828, 838, 848, 858, 868, 877,
    886, 895, 904, 912, 920, 928, 935, 942, 949, 955, 962, 968, 973, 979, 984,
    989, 993, 997, 1001, 1005, 1008, 1011, 1014, 1016, 1018, 1020, 1021, 1022, 1023, 1023,
    1024, 1023, 1023, 1022, 1021, 1020, 1018, 1016, 1014, 1011, 1008, 1005, 1001, 997, 993,
    989, 984, 979, 973, 968, 962, 955, 949, 942, 935, 928, 920, 912, 904, 895,
    886, 877, 868, 858, 848, 838, 828, 817, 806, 795, 784, 772, 760, 748, 736,
    724, 711, 698, 685, 671, 658, 644, 630, 616, 601, 587, 572, 557, 542, 527,
    511, 496, 480, 464, 448, 432, 416, 400, 383, 366, 350, 333, 316, 299, 282,
    265, 247, 230, 212, 195, 177, 160, 142, 124, 107, 89, 71, 53, 35, 17,
    0, -17, -35, -53, -71, -89, -107, -124, -142, -160, -177, -195, -212, -230, -247,
    -265, -282, -299, -316, -333, -350, -366, -383, -400, -416, -432, -448, -464, -480, -496,
    -512, -527, -542, -557, -572, -587, -601, -616, -630, -644, -658, -671, -685, -698, -711,
    -724, -736, -748, -760, -772, -784, -795, -806, -817, -828, -838, -848, -858, -868, -877,
    -886, -895, -904, -912, -920, -928, -935, -942, -949, -955, -962, -968, -973, -979, -984,
    -989, -993, -997, -1001, -1005, -1008, -1011, -1014, -1016, -1018, -1020, -1021, -1022, -1023, -1023,
    -1024, -1023, -1023, -1022, -1021, -1020, -1018, -1016, -1014, -1011, -1008, -1005, -1001, -997, -993,
    -989, -984, -979, -973, -968, -962, -955, -949, -942, -935, -928, -920, -912, -904, -895,
    -886, -877, -868, -858, -848, -838, -828, -817, -806, -795, -784, -772, -760, -748, -736,
    -724, -711, -698, -685, -671, -658, -644, -630, -616, -601, -587, -572, -557, -542, -527,
    -511, -496, -480, -464, -448, -432, -416, -400, -383, -366, -350, -333, -316, -299, -282,
    -265, -247, -230, -212, -195, -177, -160, -142, -124, -107, -89, -71, -53, -35, -17,
};

constexpr std::array<uint8_t, 256> kReduce5 = [] {
  std::array<uint8_t, 256> t{};
  for (int v = 0; v < 256; ++v) {
    int best = 0;
    int best_d = 256;
    for (int q = 0; q < 32; ++q) {
      const int e = (q << 3) | (q >> 2);
      const int d = e > v ? e - v : v - e;
      if (d <= best_d) {  // ties go to the larger index
        best = q;
        best_d = d;
      }
    }
    t[v] = static_cast<uint8_t>(best);
  }
  return t;
}();

int Clamp255(int32_t v) { return v < 0 ? 0 : (v > 255 ? 255 : v); }

struct Rgb {
  int r = 0, g = 0, b = 0;
  uint16_t top = 0;  // bit 15 of a format-4 pixel
};

// Reads one pixel into p; an unknown format leaves the previous channels in p.
void ReadPixel(const uint8_t* s, int16_t fmt, Rgb* p) {
  switch (fmt) {
    case kPhotoPixelBGR:
      p->b = s[0];
      p->g = s[1];
      p->r = s[2];
      break;
    case kPhotoPixelRGB:
      p->r = s[0];
      p->g = s[1];
      p->b = s[2];
      break;
    case kPhotoPixel555: {
      const uint16_t w = static_cast<uint16_t>(s[0] | (s[1] << 8));
      p->r = PhotoCorrExpand5((w >> 10) & 31);
      p->g = PhotoCorrExpand5((w >> 5) & 31);
      p->b = PhotoCorrExpand5(w & 31);
      p->top = w & 0x8000;
      break;
    }
    default:
      break;
  }
}

// Writes one pixel; top is bit 15 of a format-4 word. An unknown format writes nothing.
void WritePixel(uint8_t* d, int16_t fmt, int r, int g, int b, uint16_t top) {
  switch (fmt) {
    case kPhotoPixelBGR:
      d[0] = static_cast<uint8_t>(b);
      d[1] = static_cast<uint8_t>(g);
      d[2] = static_cast<uint8_t>(r);
      break;
    case kPhotoPixelRGB:
      d[0] = static_cast<uint8_t>(r);
      d[1] = static_cast<uint8_t>(g);
      d[2] = static_cast<uint8_t>(b);
      break;
    case kPhotoPixel555: {
      const uint16_t w = static_cast<uint16_t>(top | (kReduce5[r] << 10) | (kReduce5[g] << 5) | kReduce5[b]);
      d[0] = static_cast<uint8_t>(w);
      d[1] = static_cast<uint8_t>(w >> 8);
      break;
    }
    default:
      break;
  }
}

// Working value (y, r - y, b - y) back to clamped channels.
void WorkToRgb(int32_t y, int32_t cr, int32_t cb, int* r, int* g, int* b) {
  *r = Clamp255(y + cr);
  *g = Clamp255(y - (5 * cr + 2 * cb) / 9);
  *b = Clamp255(y + cb);
}

void StoreSplit(int16_t* work, uint32_t plane, uint32_t i, int32_t r, int32_t g, int32_t b) {
  const int32_t y = PhotoCorrLuminance(r, g, b);
  work[i] = PhotoCorrSat16(y);
  work[plane + i] = PhotoCorrSat16(r - y);
  work[2 * plane + i] = PhotoCorrSat16(b - y);
}

}  // namespace

const int16_t* PhotoCorrSineTable() { return kSine; }

uint8_t PhotoCorrExpand5(uint8_t v) { return static_cast<uint8_t>((v << 3) | (v >> 2)); }

uint8_t PhotoCorrReduce5(uint8_t v) { return kReduce5[v]; }

int PhotoCorrCellFraction(int v) {
  if (v < 240) return (v & 15) * 64;
  return ((v - 240) * 2048 + 15) / 30;  // (v - 240) x 1024 / 15, rounded
}

int16_t PhotoCorrSplitLine(const uint8_t* src, int16_t* work, uint16_t width, int16_t bpp, int16_t fmt) {
  if (bpp >= 3 && (fmt == kPhotoPixelBGR || fmt == kPhotoPixelRGB)) {
    return PhotoCorrSplitLineResampled(src, work, width, width, bpp, fmt);  // the 8-bit rows
  }
  Rgb p;
  for (uint32_t i = 0; i < width; ++i, src += bpp) {
    ReadPixel(src, fmt, &p);
    StoreSplit(work, width, i, p.r, p.g, p.b);
  }
  return 0;
}

namespace {

// The split and join of 8-bit pixels, red at byte kR and blue at kB, at equal width or with
// twice as many working pixels: one pixel a step without the per-pixel format switch and the
// resampling counters, 3-byte pixels in the vector rows. The split gives each pixel repeat
// (1 or 2) working pixels.
template <int kR, int kB>
void SplitRow(const uint8_t* src, int16_t* work, uint32_t width, uint32_t bpp, uint32_t repeat) {
  const uint32_t plane = repeat * width;
  uint32_t i = bpp == 3 && PhotoCorrVectorOn() ? PhotoCorrSplitRowAvx2(src, work, width, plane, kR, kB, repeat) : 0;
  for (src += static_cast<size_t>(i) * bpp; i < width; ++i, src += bpp) {
    StoreSplit(work, plane, repeat * i, src[kR], src[1], src[kB]);
    if (repeat == 2) {
      for (uint32_t pl = 0; pl < 3; ++pl) work[pl * plane + 2 * i + 1] = work[pl * plane + 2 * i];
    }
  }
}

// Output pixel j from working pixel step j + step - 1 (step 1 or 2).
template <int kR, int kB>
void JoinRow(const int16_t* work, uint8_t* dst, uint32_t width, uint32_t bpp, uint32_t step) {
  const uint32_t plane = step * width;
  uint32_t j = bpp == 3 && PhotoCorrVectorOn() ? PhotoCorrJoinRowAvx2(work, dst, width, plane, kR, step) : 0;
  for (dst += static_cast<size_t>(j) * bpp; j < width; ++j, dst += bpp) {
    const uint32_t i = step * j + step - 1;
    int r, g, b;
    WorkToRgb(work[i], work[plane + i], work[2 * plane + i], &r, &g, &b);
    dst[kR] = static_cast<uint8_t>(r);
    dst[1] = static_cast<uint8_t>(g);
    dst[kB] = static_cast<uint8_t>(b);
  }
}

// The rows above take equal widths and, for 8-bit pixels, twice as many working pixels.
uint32_t RowFactor(uint32_t pixels, uint32_t work, uint32_t bpp, int16_t fmt) {
  if (bpp < 3 || (fmt != kPhotoPixelBGR && fmt != kPhotoPixelRGB)) return 0;
  if (work == pixels) return 1;
  return work == 2 * pixels ? 2 : 0;
}

}  // namespace

int16_t PhotoCorrSplitLineResampled(const uint8_t* src, int16_t* work, uint16_t src_width, uint16_t work_width,
                                    int16_t bpp, int16_t fmt) {
  if (const uint32_t m = RowFactor(src_width, work_width, static_cast<uint32_t>(bpp), fmt); m != 0) {
    if (fmt == kPhotoPixelBGR) SplitRow<2, 0>(src, work, src_width, static_cast<uint32_t>(bpp), m);
    else SplitRow<0, 2>(src, work, src_width, static_cast<uint32_t>(bpp), m);
    return 0;
  }
  Rgb p;
  uint32_t done = 0;
  for (uint32_t i = 0; i < src_width; ++i, src += bpp) {
    const uint32_t upto = (i + 1) * work_width / src_width;
    if (upto == done) continue;
    ReadPixel(src, fmt, &p);
    StoreSplit(work, work_width, done, p.r, p.g, p.b);
    for (uint32_t k = done + 1; k < upto; ++k) {
      for (uint32_t pl = 0; pl < 3; ++pl) work[pl * work_width + k] = work[pl * work_width + done];
    }
    done = upto;
  }
  return 0;
}

int16_t PhotoCorrSplitLineCorrected(const PhotoCorrContext* ctx, const uint8_t* src, int16_t* work, uint16_t width,
                                    int16_t bpp, int16_t fmt) {
  if (!PhotoCorrContextValid(ctx)) return kPhotoCorrBadContext;
  if ((ctx->state & kPhotoCorrAnalysed) == 0) return kPhotoCorrNotAnalysed;
  const bool axis = ctx->curveKind == kPhotoCurveAxis || ctx->curveKind == kPhotoCurveAxisFixed;
  uint8_t fixed[256];
  if (ctx->curveKind == kPhotoCurveAxisFixed) PhotoCorrFixedCurve(fixed);
  const int16_t* m = ctx->colourMatrix;
  const int16_t* curve = ctx->toneCurve;
  Rgb p;
  for (uint32_t i = 0; i < width; ++i, src += bpp) {
    ReadPixel(src, fmt, &p);
    const int s = p.r + p.g + p.b;
    if (axis) {
      int32_t y = 0, c1 = 0, c2 = 0;
      if (s > 763) {
        y = 255;
      } else if (s != 0) {
        const int32_t y0 = PhotoCorrLuminance(p.r, p.g, p.b);
        const int32_t u = p.r - ctx->shadowRY - y0;
        const int32_t v = p.b - ctx->shadowBY - y0;
        const int32_t w = y0 - ctx->shadowLevel;
        c1 = (m[0] * u + m[1] * v + m[2] * w) >> 10;
        c2 = (m[3] * u + m[4] * v + m[5] * w) >> 10;
        const int32_t l = std::clamp<int32_t>(PhotoCorrSat16((m[6] * u + m[7] * v + m[8] * w) >> 10), 0,
                                              kPhotoToneEntries - 1);
        y = ctx->curveKind == kPhotoCurveAxis ? curve[l] : fixed[std::clamp<int32_t>(curve[l], 0, 255)];
      }
      work[i] = PhotoCorrSat16(y);
      work[width + i] = PhotoCorrSat16(c1);
      work[2 * width + i] = PhotoCorrSat16(c2);
    } else {
      int32_t r = 0, g = 0, b = 0;
      if (s > 763) {
        r = g = b = 255;
      } else if (s != 0) {
        r = curve[p.r];
        g = curve[p.g];
        b = curve[p.b];
      }
      StoreSplit(work, width, i, r, g, b);
    }
  }
  return 0;
}

int16_t PhotoCorrJoinLine(const int16_t* work, uint8_t* dst, uint16_t width, int16_t bpp, int16_t fmt) {
  return PhotoCorrJoinLineResampled(work, dst, width, width, static_cast<uint16_t>(bpp), fmt);
}

int16_t PhotoCorrJoinLineResampled(const int16_t* work, uint8_t* dst, uint16_t work_width, uint16_t dst_width,
                                   uint16_t bpp, int16_t fmt) {
  if (const uint32_t m = RowFactor(dst_width, work_width, bpp, fmt); m != 0) {
    if (fmt == kPhotoPixelBGR) JoinRow<2, 0>(work, dst, dst_width, bpp, m);
    else JoinRow<0, 2>(work, dst, dst_width, bpp, m);
    return 0;
  }
  uint32_t done = 0;
  for (uint32_t i = 0; i < work_width; ++i) {
    const uint32_t upto = (i + 1) * dst_width / work_width;
    if (upto == done) continue;
    int r, g, b;
    WorkToRgb(work[i], work[work_width + i], work[2 * work_width + i], &r, &g, &b);
    for (; done < upto; ++done) WritePixel(dst + static_cast<size_t>(done) * bpp, fmt, r, g, b, 0);
  }
  return 0;
}

namespace {

// Each channel value's fraction inside its cell (out of 1024) and its cell's offset in the
// table along the red, green and blue axes, worked out once.
struct CellTables {
  int16_t fraction[256];
  int32_t offset[3][256];
};
constexpr int kAxisStride[3] = {3 * kPhotoLutGrid * kPhotoLutGrid, 3 * kPhotoLutGrid, 3};

const CellTables& Cells() {
  static const CellTables t = [] {
    CellTables c{};
    for (int v = 0; v < 256; ++v) {
      c.fraction[v] = static_cast<int16_t>(PhotoCorrCellFraction(v));
      for (int k = 0; k < 3; ++k) c.offset[k][v] = (v >> 4) * kAxisStride[k];
    }
    return c;
  }();
  return t;
}

// Tetrahedral interpolation in the 17^3 table. The tetrahedron is the one whose edges follow
// the axes in falling order of fraction; where fractions tie, the corner between them has
// weight 0, so the order among equals does not change the result.
// The three channels come back packed (red in the low byte), kept in registers.
[[gnu::always_inline]] inline uint32_t LookUp(const uint8_t* lut, const CellTables& cells, int r, int g, int b) {
  int f0 = cells.fraction[r], f1 = cells.fraction[g], f2 = cells.fraction[b];
  int o0 = kAxisStride[0], o1 = kAxisStride[1], o2 = kAxisStride[2];
  // Three compare-exchanges leave f0 >= f1 >= f2, the strides travelling with them.
  const auto order = [](int& fa, int& oa, int& fb, int& ob) {
    const bool swap = fb > fa;
    const int f = swap ? fb : fa, o = swap ? ob : oa;
    fb = swap ? fa : fb, ob = swap ? oa : ob;
    fa = f, oa = o;
  };
  order(f0, o0, f1, o1);
  order(f1, o1, f2, o2);
  order(f0, o0, f1, o1);
  const uint8_t* base = lut + cells.offset[0][r] + cells.offset[1][g] + cells.offset[2][b];
  const int w0 = 1024 - f0, w1 = f0 - f1, w2 = f1 - f2, w3 = f2;
  const uint8_t* c1 = base + o0;
  const uint8_t* c2 = c1 + o1;
  const uint8_t* c3 = base + kAxisStride[0] + kAxisStride[1] + kAxisStride[2];
  // 255 is cell 15 with fraction 1024, so cell indexes stay below 16 and every corner,
  // base + 1 on each axis, lies inside the grid. Each channel is summed in a register.
  const auto channel = [&](int c) {
    return static_cast<uint32_t>((w0 * base[c] + w1 * c1[c] + w2 * c2[c] + w3 * c3[c]) >> 10) & 0xFF;
  };
  return channel(0) | channel(1) << 8 | channel(2) << 16;
}

// The table over 8-bit pixels with red at byte r_at and blue at byte b_at, bpp bytes apart;
// equal neighbours cost one look-up. Other bytes of a 4-byte pixel are left as they are.
template <int kRAt, int kBAt>
void TableRow(const uint8_t* lut, const uint8_t* src, uint8_t* dst, uint32_t width, uint32_t bpp, uint8_t last_in[4],
              uint8_t last_out[3]) {
  const CellTables& cells = Cells();
  uint8_t in0 = last_in[0], in1 = last_in[1], in2 = last_in[2];
  bool have = last_in[3] != 0;
  uint8_t out_r = last_out[0], out_g = last_out[1], out_b = last_out[2];
  uint32_t i = 0;
  if (bpp == 3 && PhotoCorrVectorOn()) {
    // Pixels equal to the one remembered from the line before keep its result, as below.
    for (; i < width && have && src[kRAt] == in0 && src[1] == in1 && src[kBAt] == in2; ++i, src += 3, dst += 3) {
      dst[kRAt] = out_r, dst[1] = out_g, dst[kBAt] = out_b;
    }
    uint8_t vin[3], vout[3];
    const uint32_t done = PhotoCorrTableRowAvx2(lut, src, dst, width - i, kRAt, kBAt, vin, vout);
    if (done != 0) {
      in0 = vin[0], in1 = vin[1], in2 = vin[2], out_r = vout[0], out_g = vout[1], out_b = vout[2];
      have = true;
      i += done, src += 3 * done, dst += 3 * done;
    }
  }
  for (; i < width; ++i, src += bpp, dst += bpp) {
    const uint8_t r = src[kRAt], g = src[1], b = src[kBAt];
    if (!have || r != in0 || g != in1 || b != in2) {
      const uint32_t o = LookUp(lut, cells, r, g, b);
      out_r = static_cast<uint8_t>(o), out_g = static_cast<uint8_t>(o >> 8), out_b = static_cast<uint8_t>(o >> 16);
      in0 = r, in1 = g, in2 = b;
      have = true;
    }
    dst[kRAt] = out_r;
    dst[1] = out_g;
    dst[kBAt] = out_b;
  }
  last_in[0] = in0, last_in[1] = in1, last_in[2] = in2, last_in[3] = have ? 1 : 0;
  last_out[0] = out_r, last_out[1] = out_g, last_out[2] = out_b;
}

}  // namespace

int16_t PhotoCorrApplyTable(PhotoCorrContext* ctx, const uint8_t* src, uint8_t* dst, const int16_t* work,
                            uint16_t mode, uint32_t width, uint16_t bpp, int16_t fmt) {
  PhotoCorrApplyBlock& a = ctx->apply;
  const auto* lut = static_cast<const uint8_t*>(GetImageBufferData(&ctx->lut));
  if (lut == nullptr || (mode == kPhotoTableFromPixels && src == nullptr) ||
      (mode != kPhotoTableFromPixels && work == nullptr)) {
    return kPhotoCorrBadContext;
  }
  // The spare byte of lastIn marks a remembered pixel: a new context remembers none.
  uint8_t last_in[4], last_out[3];
  std::memcpy(last_in, a.lastIn, 4);
  std::memcpy(last_out, a.lastOut, 3);
  if (mode == kPhotoTableFromPixels && bpp >= 3 && (fmt == kPhotoPixelBGR || fmt == kPhotoPixelRGB)) {
    if (fmt == kPhotoPixelBGR) TableRow<2, 0>(lut, src, dst, width, bpp, last_in, last_out);
    else TableRow<0, 2>(lut, src, dst, width, bpp, last_in, last_out);
    std::memcpy(a.lastIn, last_in, 4);
    std::memcpy(a.lastOut, last_out, 3);
    return 0;
  }
  const CellTables& cells = Cells();
  Rgb p;
  for (uint32_t i = 0; i < width; ++i, dst += bpp) {
    if (mode == kPhotoTableFromPixels) {
      ReadPixel(src, fmt, &p);
    } else {
      WorkToRgb(work[i], work[width + i], work[2 * width + i], &p.r, &p.g, &p.b);
      if (fmt == kPhotoPixel555 && src != nullptr) p.top = static_cast<uint16_t>((src[0] | (src[1] << 8)) & 0x8000);
    }
    if (src != nullptr) src += bpp;
    if (last_in[3] == 0 || last_in[0] != p.r || last_in[1] != p.g || last_in[2] != p.b) {
      const uint32_t o = LookUp(lut, cells, p.r, p.g, p.b);
      last_out[0] = static_cast<uint8_t>(o), last_out[1] = static_cast<uint8_t>(o >> 8);
      last_out[2] = static_cast<uint8_t>(o >> 16);
      last_in[0] = static_cast<uint8_t>(p.r);
      last_in[1] = static_cast<uint8_t>(p.g);
      last_in[2] = static_cast<uint8_t>(p.b);
      last_in[3] = 1;
    }
    WritePixel(dst, fmt, last_out[0], last_out[1], last_out[2], p.top);
  }
  std::memcpy(a.lastIn, last_in, 4);
  std::memcpy(a.lastOut, last_out, 3);
  return 0;
}

void PhotoCorrBuildTintTable(uint8_t table[256], int16_t hue, int16_t strength) {
  if (hue < 0) return;
  const int h0 = hue < 360 ? hue : 0;
  const int32_t sn = kSine[h0], cs = kSine[(h0 + 90) % 360];
  for (int y = 0; y < 256; ++y) {
    table[y] = 0;
    for (int32_t t = 0; t < kPhotoToneEntries; ++t) {
      const int32_t r = (sn * t) >> 10, b = (cs * t) >> 10;
      const int32_t g = (2 * b + 5 * r) / 9;
      if (y + r >= 0 && y + r <= 255 && y - g >= 0 && y - g <= 255 && y + b >= 0 && y + b <= 255) {
        table[y] = static_cast<uint8_t>(((t * strength * 1024) / 100) >> 10);
      }
    }
  }
}

int16_t PhotoCorrTintPixels(const uint8_t table[256], const uint8_t* src, uint8_t* dst, uint16_t width, int16_t bpp,
                            int16_t fmt, int16_t hue) {
  const int h = hue >= 360 ? hue % 360 : hue;
  Rgb p;
  for (uint32_t i = 0; i < width; ++i, src += bpp, dst += bpp) {
    ReadPixel(src, fmt, &p);
    if (fmt != kPhotoPixel555 && p.r == 255 && p.g == 255 && p.b == 255) {
      WritePixel(dst, fmt, 255, 255, 255, 0);
      continue;
    }
    const int32_t y = PhotoCorrLuminance(p.r, p.g, p.b);
    int32_t r = 0, b = 0;
    if (h >= 0) {
      r = (kSine[h] * table[y]) >> 10;
      b = (kSine[(h + 90) % 360] * table[y]) >> 10;
    }
    WritePixel(dst, fmt, Clamp255(y + r), Clamp255(y - (5 * r + 2 * b) / 9), Clamp255(y + b), p.top);
  }
  return 0;
}

int16_t PhotoCorrTintPlanes(const uint8_t table[256], int16_t* work, uint16_t width, int16_t hue) {
  const int h = hue >= 360 ? hue % 360 : hue;
  for (uint32_t i = 0; i < width; ++i) {
    if (h < 0) {
      work[width + i] = 0;
      work[2 * width + i] = 0;
      continue;
    }
    int32_t y = work[i];
    if (y > 255) {
      y = 255;
      work[i] = 255;
    }
    const int32_t a = table[y < 0 ? 0 : y];
    work[width + i] = static_cast<int16_t>((kSine[h] * a) >> 10);
    work[2 * width + i] = static_cast<int16_t>((kSine[(h + 90) % 360] * a) >> 10);
  }
  return 0;
}

int16_t PhotoCorrCarryChroma(const int16_t* centre, int16_t* out, uint16_t width, int16_t factor) {
  for (uint32_t i = 0; i < 2u * width; ++i) out[width + i] = PhotoCorrSat16(centre[width + i] * factor);
  return 0;
}

void PhotoCorrCarryDivide(const int16_t* centre, int16_t* out, uint16_t width, int g) {
  const uint32_t w = width;
  const uint32_t done = PhotoCorrVectorOn() ? PhotoCorrCarryDivideAvx2(centre, out, w, g) : 0;
  for (uint32_t pl = 0; pl < 3; ++pl) {
    for (uint32_t i = pl * w + done; i < (pl + 1) * w; ++i) {
      const int32_t v = pl == 0 ? out[i] : PhotoCorrSat16(centre[i] * g);
      out[i] = static_cast<int16_t>(v / g);
    }
  }
}

void PhotoCorrApplySecondCurve(const PhotoCorrContext* ctx, const uint8_t* src, uint8_t* dst, uint16_t width,
                               uint16_t bpp) {
  const size_t n = static_cast<size_t>(width) * bpp;
  for (size_t i = 0; i < n; ++i) dst[i] = ctx->secondCurve[src[i]];
}

void* PhotoCorrCopyLine(void* dst, const void* src, uint32_t bytes) {
  if (dst != src) std::memmove(dst, src, bytes);
  return dst;
}
