// The renderer feed: batches of band rows to the engine's front door, the engine's printer
// data to the output module.
#include "driver/ddi/render_feed.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "driver/ddi/outmod.h"
#include "platform/win_base.h"

namespace {

constexpr uint32_t kGreyB = 1868, kGreyG = 9616, kGreyR = 4900;
constexpr uint32_t kGreyShift = 14;
constexpr uint32_t kMaxResolution = 0xFFFF;
constexpr uint8_t kWhite = 0xFF;

uint8_t Grey(uint32_t b, uint32_t g, uint32_t r) {
  return static_cast<uint8_t>((kGreyB * b + kGreyG * g + kGreyR * r) >> kGreyShift);
}

// Bytes of a row: the bits rounded up to whole 32-bit words.
uint64_t RowBytes(uint64_t width, uint32_t bits) { return ((width * bits + 31) / 8) & ~uint64_t{3}; }

bool Grey(const RenderSession* s) { return s->rs_Page.tpd_Format == TAPO_FORMAT_GREY; }

void FillBatchWhite(RenderSession* s) {
  std::memset(s->rs_Batch, kWhite, static_cast<size_t>(s->rs_RowBytes) * kRenderBatchRows);
  s->rs_BatchDirty = 0;
}

void FreeBatch(RenderSession* s) {
  if (s->rs_Batch != nullptr) GlobalFree(s->rs_Batch);
  s->rs_Batch = nullptr;
  s->rs_BatchRows = 0;
  s->rs_BatchesExpected = 0;
  s->rs_BatchesSent = 0;
}

bool Deliver(RenderSession* s, const uint8_t* data, uint32_t size, bool last) {
  if (!OutModSendData(data, size, last ? 1 : 0, s->rs_Pdev)) {
    s->rs_OutputFailed = 1;
    return false;
  }
  ++s->rs_Chunks;
  return true;
}

// The page has all its rows and the engine has delivered all its output: the chunk held
// back is the page's last (an empty one when the engine produced nothing at all).
bool FinishOutput(RenderSession* s) {
  s->rs_PageOpen = 0;
  s->rs_EnginePage = 0;
  const bool ok = s->rs_HeldValid ? Deliver(s, s->rs_Held, s->rs_HeldBytes, true) : Deliver(s, s->rs_Output, 0, true);
  s->rs_HeldValid = 0;
  s->rs_PageDone = ok ? 1 : 0;
  return ok;
}

// A fresh context in place of one that may hold an abandoned page: the engine then never
// finishes that page, and nothing of it reaches the output module.
void RestartContext(RenderSession* s) {
  TAPO_close(s->rs_Context);
  s->rs_Context = nullptr;
  uint32_t status = 0;
  if (TAPO_open(&s->rs_Context, &status)) TAPO_set_parameters(s->rs_Context, &s->rs_Params, &status);
}

// Passes the batch's rows to the engine and starts an empty white batch.
bool SendBatch(RenderSession* s) {
  uint32_t status = 0;
  const bool sent = TAPO_put_lines(s->rs_Context, s->rs_Batch, s->rs_BatchRows, &status) && !s->rs_OutputFailed;
  if (!sent) {
    // The engine ends the page on a refusal; a refused chunk leaves it for the restart.
    if (s->rs_OutputFailed) RestartContext(s);
    s->rs_EnginePage = 0;
    s->rs_PageOpen = 0;
    s->rs_HeldValid = 0;
    return false;
  }
  ++s->rs_BatchesSent;
  s->rs_BatchRows = 0;
  // A batch of blank rows only is white still (the engine reads it, never writes).
  if (s->rs_BatchDirty) FillBatchWhite(s);
  if (s->rs_RowsTaken == s->rs_Height) return FinishOutput(s);
  return true;
}

uint32_t IndexAt(const uint8_t* row, uint32_t x, uint32_t bits) {
  switch (bits) {
    case 1: return (row[x >> 3] >> (7 - (x & 7))) & 1;
    case 4: return (x & 1) ? row[x >> 1] & 0xF : row[x >> 1] >> 4;
    default: return row[x];
  }
}

// One source row into a batch row; pixels beyond the source width stay white.
void ConvertRow(const RenderSession* s, const uint8_t* src, uint32_t width, uint8_t* dst) {
  const uint32_t n = std::min(width, s->rs_Width);
  const uint32_t bits = s->rs_SourceBits;
  if (Grey(s)) {
    if (bits == 24) {
      for (uint32_t x = 0; x < n; ++x, src += 3) dst[x] = Grey(src[0], src[1], src[2]);
    } else {
      for (uint32_t x = 0; x < n; ++x) dst[x] = s->rs_IndexGrey[IndexAt(src, x, bits)];
    }
  } else if (bits == 24) {
    std::memcpy(dst, src, size_t{n} * 3);
  } else {
    for (uint32_t x = 0; x < n; ++x) std::memcpy(dst + size_t{x} * 3, s->rs_IndexBgr[IndexAt(src, x, bits)], 3);
  }
}

bool Accepts(const RenderSession* s, uint32_t count) {
  return s != nullptr && s->rs_PageOpen && s->rs_Batch != nullptr && count <= s->rs_Height - s->rs_RowsTaken;
}

}  // namespace

BOOL RenderOpenSession(Pdev* pdev, RenderSession** out, uint32_t buffer_size, uint32_t job_limit, BOOL flag) {
  if (pdev == nullptr || out == nullptr) return FALSE;
  auto* s = static_cast<RenderSession*>(GlobalAlloc(GPTR, sizeof(RenderSession)));
  if (s == nullptr) return FALSE;
  s->rs_Pdev = pdev;
  // An answer of 0 (or a tiny one) would leave the engine no room to write into.
  s->rs_OutputSize = std::max(buffer_size, kRenderOutputFloor);
  s->rs_Output = static_cast<uint8_t*>(GlobalAlloc(GMEM_FIXED, s->rs_OutputSize));
  s->rs_Held = static_cast<uint8_t*>(GlobalAlloc(GMEM_FIXED, s->rs_OutputSize));
  TAPO_Parameters& p = s->rs_Params;
  p.tp_MaxWidth = kRenderMaxWidth;
  p.tp_MaxHeight = kRenderMaxHeight;
  p.tp_MemoryAlignment = kRenderAlignment;
  p.tp_FillmapVersion = kRenderFillmapVersion;
  for (int i = 0; i < 3; ++i) {
    p.tp_BlackThreshold[i] = 0;
    p.tp_WhiteThreshold[i] = 0xFFFF;
  }
  p.tp_Flag = flag ? 1 : 0;
  s->rs_Options.too_LosslessFlattening = 0;
  s->rs_Options.too_Quality = kRenderQuality;
  s->rs_Options.too_ColourMode = TAPO_OUTPUT_COLOUR;
  s->rs_Options.too_JobMemLimit = job_limit;
  uint32_t status = 0;
  bool ok = s->rs_Output != nullptr && s->rs_Held != nullptr && TAPO_open(&s->rs_Context, &status);
  if (ok) ok = RenderResetSession(pdev, s) != FALSE;
  if (!ok) {
    RenderCloseSession(s);
    return FALSE;
  }
  *out = s;
  return TRUE;
}

BOOL RenderResetSession(Pdev* pdev, RenderSession* s) {
  if (pdev == nullptr || s == nullptr) return FALSE;
  s->rs_Pdev = pdev;
  // The engine's first axis runs across the paper: the record's horizontal resolution, or
  // its vertical one once landscape has exchanged them.
  const bool landscape = (pdev->pd_Orientation & kOrientLandscape) != 0;
  const uint32_t across = landscape ? pdev->pd_ResY : pdev->pd_ResX;
  const uint32_t along = landscape ? pdev->pd_ResX : pdev->pd_ResY;
  s->rs_Params.tp_ResX = static_cast<uint16_t>(std::min(across, kMaxResolution));
  s->rs_Params.tp_ResY = static_cast<uint16_t>(std::min(along, kMaxResolution));
  uint32_t status = 0;
  return TAPO_set_parameters(s->rs_Context, &s->rs_Params, &status) ? TRUE : FALSE;
}

BOOL RenderStartPage(RenderSession* s, uint32_t width, uint32_t height, uint16_t mode) {
  if (s == nullptr || width == 0 || height == 0) return FALSE;
  if (s->rs_PageOpen || s->rs_EnginePage) RenderAbandonPage(s);
  const bool grey = mode == kRenderPageGrey;
  const uint64_t row_bytes = RowBytes(width, grey ? 8 : 24);
  if (row_bytes > UINT32_MAX / kRenderBatchRows) return FALSE;
  s->rs_RowBytes = static_cast<uint32_t>(row_bytes);
  s->rs_Batch = static_cast<uint8_t*>(GlobalAlloc(GMEM_FIXED, size_t{s->rs_RowBytes} * kRenderBatchRows));
  if (s->rs_Batch == nullptr) return FALSE;
  FillBatchWhite(s);
  s->rs_BatchRows = 0;
  s->rs_Page = {};
  s->rs_Page.tpd_Width = width;
  s->rs_Page.tpd_Height = height;
  s->rs_Page.tpd_RowStep = s->rs_RowBytes;
  s->rs_Page.tpd_Format = grey ? TAPO_FORMAT_GREY : TAPO_FORMAT_BGR;
  s->rs_Options.too_ColourMode = grey ? TAPO_OUTPUT_GREY : TAPO_OUTPUT_COLOUR;
  s->rs_Width = width;
  s->rs_Height = height;
  s->rs_RowsTaken = 0;
  s->rs_Chunks = 0;
  s->rs_HeldValid = 0;
  s->rs_OutputFailed = 0;
  s->rs_PageDone = 0;
  s->rs_SourceBits = 24;
  // Open before the call: the engine may deliver the page's first chunk while it starts.
  s->rs_PageOpen = 1;
  uint32_t status = 0;
  if (!TAPO_start_page(s->rs_Context, &s->rs_Page, &s->rs_Options, RenderOnOutput, s, s->rs_Output, s->rs_OutputSize,
                       RenderOnFillMapDebug, &status) ||
      s->rs_OutputFailed) {
    if (s->rs_OutputFailed) RestartContext(s);
    s->rs_PageOpen = 0;
    s->rs_HeldValid = 0;
    FreeBatch(s);
    return FALSE;
  }
  s->rs_EnginePage = 1;
  s->rs_BatchesSent = 0;
  s->rs_BatchesExpected = (height - 1) / kRenderBatchRows + 1;
  return TRUE;
}

BOOL RenderSetSourceFormat(RenderSession* s, uint32_t bits, const uint32_t* palette, uint32_t entries) {
  if (s == nullptr) return FALSE;
  if (bits == 24) {
    s->rs_SourceBits = 24;
    return TRUE;
  }
  if ((bits != 1 && bits != 4 && bits != 8) || palette == nullptr) return FALSE;
  for (uint32_t i = 0; i < 256; ++i) {
    const uint32_t e = i < entries ? palette[i] : 0xFFFFFF;
    const uint8_t r = e & 0xFF, g = (e >> 8) & 0xFF, b = (e >> 16) & 0xFF;
    s->rs_IndexBgr[i][0] = b;
    s->rs_IndexBgr[i][1] = g;
    s->rs_IndexBgr[i][2] = r;
    s->rs_IndexGrey[i] = Grey(b, g, r);
  }
  s->rs_SourceBits = bits;
  return TRUE;
}

BOOL RenderPutRows(RenderSession* s, const uint8_t* rows, uint32_t width, uint32_t count, int32_t stride) {
  if (count == 0) return s != nullptr ? TRUE : FALSE;
  if (rows == nullptr || !Accepts(s, count)) return FALSE;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* src = rows + static_cast<ptrdiff_t>(i) * stride;
    ConvertRow(s, src, width, s->rs_Batch + static_cast<size_t>(s->rs_BatchRows) * s->rs_RowBytes);
    s->rs_BatchDirty = 1;
    ++s->rs_BatchRows;
    ++s->rs_RowsTaken;
    if (s->rs_BatchRows == kRenderBatchRows && !SendBatch(s)) return FALSE;
  }
  return TRUE;
}

BOOL RenderPutBlankRows(RenderSession* s, uint32_t count) {
  if (count == 0) return s != nullptr ? TRUE : FALSE;
  if (!Accepts(s, count)) return FALSE;
  while (count > 0) {
    const uint32_t n = std::min(kRenderBatchRows - s->rs_BatchRows, count);
    s->rs_BatchRows += n;  // the batch is white already
    s->rs_RowsTaken += n;
    count -= n;
    if (s->rs_BatchRows == kRenderBatchRows && !SendBatch(s)) return FALSE;
  }
  return TRUE;
}

BOOL RenderEndPage(RenderSession* s) {
  if (s == nullptr) return FALSE;
  bool ok = s->rs_PageDone != 0;
  if (s->rs_PageOpen) {
    // An engine page short of rows never completes: it is dropped, not sent half.
    if (s->rs_RowsTaken != s->rs_Height || s->rs_BatchRows == 0) {
      RenderAbandonPage(s);
      return FALSE;
    }
    ok = SendBatch(s);
  }
  FreeBatch(s);
  return ok ? TRUE : FALSE;
}

void RenderAbandonPage(RenderSession* s) {
  if (s == nullptr) return;
  s->rs_PageOpen = 0;
  s->rs_PageDone = 0;
  s->rs_HeldValid = 0;
  if (s->rs_EnginePage) RestartContext(s);
  s->rs_EnginePage = 0;
  FreeBatch(s);
}

BOOL RenderCloseSession(RenderSession* s) {
  if (s == nullptr) return TRUE;
  // The engine first: tearing down a page it still holds may write into the buffer.
  s->rs_PageOpen = 0;
  TAPO_close(s->rs_Context);
  s->rs_Context = nullptr;
  FreeBatch(s);
  if (s->rs_Output != nullptr) GlobalFree(s->rs_Output);
  if (s->rs_Held != nullptr) GlobalFree(s->rs_Held);
  GlobalFree(s);
  return TRUE;
}

bool RenderOnOutput(TAPO_OutputChunk* chunk) {
  if (chunk == nullptr || chunk->toc_User == nullptr) return false;
  auto* s = static_cast<RenderSession*>(chunk->toc_User);
  // Output of a page that was given up is refused: nothing more of it is sent.
  if (!s->rs_PageOpen || s->rs_OutputFailed) return false;
  if (chunk->toc_Filled > 0 && chunk->toc_Data == nullptr) return false;
  if (s->rs_HeldValid && !Deliver(s, s->rs_Held, s->rs_HeldBytes, false)) return false;
  s->rs_HeldValid = 0;
  if (chunk->toc_Filled > s->rs_OutputSize) {
    // More than the buffer held back can take: it goes out at once.
    return Deliver(s, chunk->toc_Data, chunk->toc_Filled, false);
  }
  if (chunk->toc_Filled > 0) std::memcpy(s->rs_Held, chunk->toc_Data, chunk->toc_Filled);
  s->rs_HeldBytes = chunk->toc_Filled;
  s->rs_HeldValid = 1;
  return true;
}

bool RenderOnFillMapDebug(int32_t page_class, uint32_t strip_height, int32_t strip_count, const int32_t* classes) {
  static constexpr const char* kNames[] = {"Empty", "White", "Pure Black", "Bilevel", "Gray", "Colored"};
  static constexpr char kPrefix[] = "User System - ";
  auto name = [](int32_t c) { return c >= 0 && c < 6 ? kNames[c] : "?"; };
  std::printf("%sAll Fill            = %s\n", kPrefix, name(page_class));
  std::printf("%sStrip Height[Pixel] = %d\n", kPrefix, static_cast<int>(strip_height));
  std::printf("%snStrips             = %d\n", kPrefix, static_cast<int>(strip_count));
  for (int32_t i = 0; classes != nullptr && i < strip_count; ++i) {
    const uint64_t top = static_cast<uint64_t>(i) * strip_height;
    std::printf("%s%5d <= y < %5d  = %s\n", kPrefix, static_cast<int>(top), static_cast<int>(top + strip_height),
                name(classes[i]));
  }
  return true;
}
