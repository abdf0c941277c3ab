// The GDI stand-in's fast paths (a plain SRCCOPY bit blit, a solid PATCOPY fill, an erase)
// over a 24-bit band, against memcpy / memset of the same rows of the same bitmaps timed in
// the same loop, taking turns at going first: each reports its GB/s and ratio_to_memcpy (its
// bytes a second over memcpy's). The goal is at least 1 GB/s, so that the host's timings
// measure the driver rather than the stand-in. The indexed copies report their speed-up over
// the general path.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>

#include "platform/gdi/gdi_testing.h"

namespace {

constexpr LONG kWidth = 4800, kRows = 320;  // a 600 dpi A4-wide band

struct Band {
  HBITMAP h;
  SURFOBJ* so;
  explicit Band(ULONG format = BMF_24BPP) {
    h = EngCreateBitmap({kWidth, kRows}, 0, format, BMF_TOPDOWN, nullptr);
    so = EngLockSurface(h);
    std::memset(so->pvBits, 0x5A, so->cjBits);
  }
  ~Band() {
    EngUnlockSurface(so);
    EngDeleteSurface(h);
  }
};

enum Path { kCopy, kFill, kErase };

void fast_path_vs_memcpy(benchmark::State& state, Path path) {
  Band src, dst;
  // The peer works on the same rows of the same bitmaps, so that only the code differs.
  uint8_t* const to = static_cast<uint8_t*>(dst.so->pvBits);
  const uint8_t* const from = static_cast<const uint8_t*>(src.so->pvBits);
  const size_t row = size_t(kWidth) * 3;
  RECTL r = {0, 0, kWidth, kRows};
  POINTL zero = {0, 0};
  CLIPOBJ* clip = EngCreateClip();
  clip->iDComplexity = DC_RECT;
  clip->rclBounds = r;
  BRUSHOBJ brush{0x336699, nullptr, 0};
  double t_copy = 0, t_eng = 0;
  bool eng_first = false;
  auto peer = [&] {
    for (LONG y = 0; y < kRows; ++y) {
      if (path == kCopy) {
        std::memcpy(to + y * row, from + y * row, row);
      } else {
        std::memset(to + y * row, 0x33, row);
      }
    }
    benchmark::DoNotOptimize(to);
  };
  auto engine = [&] {
    BOOL ok = FALSE;
    switch (path) {
      case kCopy: ok = EngBitBlt(dst.so, src.so, nullptr, clip, nullptr, &r, &zero, nullptr, nullptr, nullptr, 0xCCCC); break;
      case kFill: ok = EngBitBlt(dst.so, nullptr, nullptr, clip, nullptr, &r, nullptr, nullptr, &brush, &zero, 0xF0F0); break;
      case kErase: ok = EngEraseSurface(dst.so, &r, 0xFFFFFFFF); break;
    }
    benchmark::DoNotOptimize(dst.so->pvBits);
    return ok;
  };
  for (auto _ : state) {
    // The second of two copies finds the caches in another state: take turns.
    eng_first = !eng_first;
    const auto t0 = std::chrono::steady_clock::now();
    BOOL ok = eng_first ? engine() : TRUE;
    const auto t1 = std::chrono::steady_clock::now();
    peer();
    const auto t2 = std::chrono::steady_clock::now();
    if (!eng_first) ok = engine();
    const auto t3 = std::chrono::steady_clock::now();
    if (!ok) state.SkipWithError("refused");
    const double eng = std::chrono::duration<double>(eng_first ? t1 - t0 : t3 - t2).count();
    t_copy += std::chrono::duration<double>(t2 - t1).count();
    t_eng += eng;
    state.SetIterationTime(eng);
  }
  EngDeleteClip(clip);
  const double bytes = double(state.iterations()) * row * kRows;
  state.SetBytesProcessed(int64_t(bytes));
  state.counters["GBps"] = bytes / t_eng / 1e9;
  state.counters["memcpy_GBps"] = bytes / t_copy / 1e9;
  state.counters["ratio_to_memcpy"] = t_copy / t_eng;
}

// An indexed source copied into the band through its palette (a grey page, a palette image):
// the row paths against the stand-in's general pixel-by-pixel path in the same loop, taking
// turns; ratio_to_general is the general path's time over the row path's.
void indexed_copy_vs_general(benchmark::State& state, ULONG format) {
  Band src(format), dst;
  const uint32_t bits = format == BMF_1BPP ? 1 : format == BMF_4BPP ? 4 : 8;
  ULONG pal[256];
  for (uint32_t i = 0; i < 256; ++i) {
    const uint32_t g = i * 255 / ((1u << bits) - 1) & 0xFF;
    pal[i] = g | (g << 8) | (g << 16);
  }
  for (uint32_t i = 0; i < src.so->cjBits; ++i) static_cast<uint8_t*>(src.so->pvBits)[i] = uint8_t(i * 37 + (i >> 9));
  XLATEOBJ* xlate = RarivaGdiCreateXlate(0, PAL_INDEXED, pal, 1u << bits, PAL_BGR, TRUE);
  RECTL r = {0, 0, kWidth, kRows};
  POINTL zero = {0, 0};
  double t_row = 0, t_general = 0;
  bool row_first = false;
  auto copy = [&](bool general) {
    RarivaGdiGeneralPathsOnly(general ? TRUE : FALSE);
    const auto t0 = std::chrono::steady_clock::now();
    const BOOL ok = EngCopyBits(dst.so, src.so, nullptr, xlate, &r, &zero);
    benchmark::DoNotOptimize(dst.so->pvBits);
    const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    RarivaGdiGeneralPathsOnly(FALSE);
    return ok ? t : -1.0;
  };
  for (auto _ : state) {
    row_first = !row_first;
    const double a = copy(!row_first), b = copy(row_first);
    const double row = row_first ? a : b, general = row_first ? b : a;
    if (row < 0 || general < 0) state.SkipWithError("refused");
    t_row += row;
    t_general += general;
    state.SetIterationTime(row);
  }
  RarivaGdiDeleteXlate(xlate);
  const double bytes = double(state.iterations()) * kWidth * 3 * kRows;
  state.SetBytesProcessed(int64_t(bytes));
  state.counters["GBps"] = bytes / t_row / 1e9;
  state.counters["ratio_to_general"] = t_general / t_row;
}

}  // namespace

BENCHMARK_CAPTURE(indexed_copy_vs_general, indexed_8bpp_to_24bpp, BMF_8BPP)->UseManualTime();
BENCHMARK_CAPTURE(indexed_copy_vs_general, indexed_4bpp_to_24bpp, BMF_4BPP)->UseManualTime();
BENCHMARK_CAPTURE(indexed_copy_vs_general, indexed_1bpp_to_24bpp, BMF_1BPP)->UseManualTime();
BENCHMARK_CAPTURE(fast_path_vs_memcpy, srccopy_24bpp, kCopy)->UseManualTime();
BENCHMARK_CAPTURE(fast_path_vs_memcpy, solid_patcopy_24bpp, kFill)->UseManualTime();
BENCHMARK_CAPTURE(fast_path_vs_memcpy, erase_white_24bpp, kErase)->UseManualTime();

BENCHMARK_MAIN();
