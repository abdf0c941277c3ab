// The GDI stand-in's fast paths (a plain SRCCOPY bit blit, a solid PATCOPY fill, an erase)
// over a 24-bit band, against memcpy / memset of the same rows of the same bitmaps timed in
// the same loop, taking turns at going first: each reports its GB/s and ratio_to_memcpy (its
// bytes a second over memcpy's). The goal is at least 1 GB/s, so that the host's timings
// measure the driver rather than the stand-in.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>

#include "platform/gdi/gdi_testing.h"

namespace {

constexpr LONG kWidth = 4800, kRows = 320;  // a 600 dpi A4-wide band

struct Band {
  HBITMAP h;
  SURFOBJ* so;
  Band() {
    h = EngCreateBitmap({kWidth, kRows}, 0, BMF_24BPP, BMF_TOPDOWN, nullptr);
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

}  // namespace

BENCHMARK_CAPTURE(fast_path_vs_memcpy, srccopy_24bpp, kCopy)->UseManualTime();
BENCHMARK_CAPTURE(fast_path_vs_memcpy, solid_patcopy_24bpp, kFill)->UseManualTime();
BENCHMARK_CAPTURE(fast_path_vs_memcpy, erase_white_24bpp, kErase)->UseManualTime();

BENCHMARK_MAIN();
