// The scaler object: creation, geometry, window, the line protocol and release.
#include <cstring>

#include "driver/imaging/scaler_priv.h"
#include "platform/win_base.h"

namespace {

// Source and destination sizes must stay below this, 2^31, so each also fits a signed 32-bit
// integer.
constexpr uint32_t kLimit31 = 0x80000000u;
constexpr uint32_t kMaxEntry = 32767;  // step-table entries are read as signed 16-bit

// Clears pointer and size together, so freeing an empty slot again does nothing.
void FreeSlot(Scaler* s, uint32_t slot) {
  if (s->slots[slot] != nullptr) GlobalFree(s->slots[slot]);
  s->slots[slot] = nullptr;
  s->slot_size[slot] = 0;
}

void FreeAll(Scaler* s) {
  for (uint32_t i = 0; i < kScalerSlots; ++i) FreeSlot(s, i);
  s->allocated_cols = 0;
}

// Drops the old buffer first, so after a failure the slot is null with size 0. New buffers start
// zeroed; a request for 0 bytes counts as a failure.
bool AllocSlot(Scaler* s, uint32_t slot, uint64_t bytes) {
  FreeSlot(s, slot);
  if (bytes == 0 || bytes > SIZE_MAX) return false;
  s->slots[slot] = static_cast<uint8_t*>(GlobalAlloc(GMEM_ZEROINIT, static_cast<SIZE_T>(bytes)));
  if (s->slots[slot] == nullptr) return false;
  s->slot_size[slot] = static_cast<size_t>(bytes);
  return true;
}

// The 30 working buffers for cols source columns of ch channels.
bool AllocBuffers(Scaler* s, uint64_t cols, uint64_t ch, uint64_t run_bytes, bool increments) {
  for (uint32_t k = 0; k < kRingLines; ++k) {
    if (!AllocSlot(s, kSlotRing + k, (cols + 6) * ch)) return false;
  }
  // Relies on the slot numbering: whatever lies from kSlotSmooth up to kSlotInterp gets one extra
  // column on each side.
  for (uint32_t slot = kSlotSmooth; slot < kSlotInterp; ++slot) {
    if (!AllocSlot(s, slot, (cols + 2) * ch)) return false;
  }
  for (uint32_t k = 0; k < 3; ++k) {
    if (!AllocSlot(s, kSlotInterp + k, cols * ch)) return false;
  }
  if (run_bytes != 0 && !AllocSlot(s, kSlotRun, run_bytes)) return false;
  for (uint32_t k = 0; k < 3; ++k) {
    if (increments && !AllocSlot(s, kSlotIncrement + k, cols * ch)) return false;
  }
  return true;
}

uint32_t Min3(uint32_t a) { return a < kContext ? a : kContext; }

// Output lines for the window from what has been placed: the skip step first, then each
// plane's interpolation and run writer, then the vertical advance.
int Produce(Scaler* s, uint8_t* output) {
  for (uint32_t p = 0; p < s->channels; ++p) {
    s->steps.vert(s, p);
    s->steps.write(s, output, p);
  }
  s->advanced = 0;
  // The result of the advance step goes back unchanged as the protocol code of ScalerProcessLine
  // or ScalerFlush.
  return s->steps.advance(s);
}

}  // namespace

int ScalerCreate(Scaler** holder, uint32_t width_hint, uint32_t height_hint, uint32_t orientation) {
  if (holder == nullptr || orientation > 1) return kScalerBadParameter;
  auto* s = static_cast<Scaler*>(GlobalAlloc(GMEM_ZEROINIT, sizeof(Scaler)));
  if (s == nullptr) return kScalerNoMemory;
  s->direction = orientation == 0 ? 1 : -1;
  // One zero hint is enough to make the scaler non-persistent. The sum is taken in 64 bits so that
  // a hint near 2^32 does not wrap; a hint of 100 gives (100 + 2) / 2 = 51.
  if (width_hint != 0 && height_hint != 0) {
    s->width_hint = static_cast<uint32_t>((static_cast<uint64_t>(width_hint) + 2) / 2);
    s->height_hint = static_cast<uint32_t>((static_cast<uint64_t>(height_hint) + 2) / 2);
    s->persistent = 1;
    if ((static_cast<uint64_t>(s->width_hint) + 6) * 3 > kMaxRingLine ||
        !AllocBuffers(s, s->width_hint, 3, kPersistentRun, true)) {
      // The slots are owned through s, so they must go before s itself. *holder has not been
      // touched yet.
      FreeAll(s);
      GlobalFree(s);
      return kScalerNoMemory;
    }
  }
  s->smooth_table = kScalerSmoothTable.data();
  s->rgb_edge_table = kScalerRgbEdgeTable.data();
  s->edge_curve = kScalerEdgeCurve.data();
  s->rgb_class_table = kScalerRgbClassTable.data();
  s->state = 1;
  *holder = s;
  return kScalerOk;
}

int ScalerSetGeometry(Scaler* s, uint32_t src_w, uint32_t src_h, uint32_t dst_w, uint32_t dst_h, uint32_t channels,
                      uint32_t bits, uint32_t layout, uint32_t combine) {
  if (s == nullptr) return kScalerBadParameter;
  // Only a new or released scaler takes a geometry; to change it, call ScalerRelease first.
  if (s->state != 1) return kScalerWrongState;
  if (src_w == 0 || src_h == 0 || src_w >= kLimit31 || src_h >= kLimit31) return kScalerSourceSize;
  if (dst_w == 0 || dst_h == 0 || dst_w >= kLimit31 || dst_h >= kLimit31) return kScalerDestSize;
  if ((channels != 1 && channels != 3 && channels != 4) || bits != channels * 8) return kScalerBadParameter;
  if (layout > 2 || combine > 2) return kScalerBadParameter;
  if (s->persistent && channels > 3) return kScalerBadParameter;  // its buffers hold three planes

  // Equal sizes count as enlarging, with a quotient of 1.
  const bool h_up = dst_w >= src_w, v_up = dst_h >= src_h;
  const uint32_t qh = h_up ? dst_w / src_w : src_w / dst_w;
  const uint32_t qv = v_up ? dst_h / src_h : src_h / dst_h;
  // The longest entry (the quotient rounded up) must fit a signed 16-bit entry.
  const auto longest = [](uint32_t a, uint32_t b) {
    const uint64_t l = a > b ? a : b, sh = a > b ? b : a;
    // Rounds up: 1000 against 300 gives (1000 + 299) / 300 = 4. The 64-bit type keeps the sum from
    // wrapping.
    return (l + sh - 1) / sh;
  };
  if (longest(src_w, dst_w) > kMaxEntry || longest(src_h, dst_h) > kMaxEntry) return kScalerDestSize;
  // The quotient is rounded down, so 300 to 200 gives 1 and is refused, while 400 to 200 gives 2
  // and passes.
  if (s->persistent && ((!h_up && qh < 2) || (!v_up && qv < 2))) return kScalerPersistentRatio;

  s->src_w = src_w, s->src_h = src_h, s->dst_w = dst_w, s->dst_h = dst_h;
  s->channels = channels, s->bits = bits, s->layout = layout, s->combine = combine;
  s->h_up = h_up, s->v_up = v_up;
  // Direct weighted means only when enlarging both ways by 20 or more.
  s->large = h_up && v_up && qh >= kLargeQuotient && qv >= kLargeQuotient;
  ScalerSteps& st = s->steps;
  st.map_h = h_up ? ScalerMapUp : ScalerMapDown;
  st.map_v = v_up ? ScalerMapUp : ScalerMapDown;
  st.copy = layout == 0 ? ScalerCopyInterleaved : ScalerCopyPlanar;
  st.smooth = (bits == 24 && channels == 3) ? ScalerSmoothRgb : ScalerSmoothPlanes;
  if (v_up) {
    st.vert = s->large ? ScalerVertLarge : h_up ? ScalerVertUp : ScalerVertColsDown;
    st.skip = ScalerSkipNone;
    st.advance = ScalerAdvanceUp;
  } else {
    // The test is strict here, so equal widths take the narrow picker although h_up is true for
    // them.
    st.vert = dst_w > src_w ? ScalerPickLinesWide : ScalerPickLinesNarrow;
    st.skip = ScalerSkipDown;
    st.advance = ScalerAdvanceDown;
  }
  st.write = s->large ? ScalerWriteLarge : h_up ? ScalerWriteUp : ScalerWriteDown;

  // A table has one 16-bit entry for each line or column of the smaller side, plus one: 100 lines
  // enlarged to 300 need (100 + 1) * 2 = 202 bytes.
  const uint64_t v_bytes = (static_cast<uint64_t>(v_up ? src_h : dst_h) + 1) * 2;
  const uint64_t h_bytes = (static_cast<uint64_t>(h_up ? src_w : dst_w) + 1) * 2;
  int rc = ScalerBuildSteps(src_h, dst_h, v_bytes, &s->slots[kSlotVTable], &s->slot_size[kSlotVTable]);
  if (rc == kScalerOk) rc = ScalerBuildSteps(src_w, dst_w, h_bytes, &s->slots[kSlotHTable], &s->slot_size[kSlotHTable]);
  if (rc != kScalerOk) return rc;
  // The buffers depend on channels and ratio as well as on columns, so the next window must not
  // reuse them just because its column count matches.
  s->allocated_cols = 0;
  s->state = 2;
  return kScalerOk;
}

int ScalerSetWindow(Scaler* s, uint32_t x, uint32_t y, uint32_t width, uint32_t height, uint32_t* first_column,
                    uint32_t* lines_below, uint32_t* columns, uint32_t* lines) {
  if (s == nullptr) return kScalerBadParameter;
  // State 3 is accepted too, so a new window can follow on the same geometry without rebuilding
  // the tables.
  if (s->state != 2 && s->state != 3) return kScalerWrongState;
  if (width == 0 || height == 0 || static_cast<uint64_t>(x) + width > s->dst_w ||
      static_cast<uint64_t>(y) + height > s->dst_h) {
    ScalerRelease(s);
    return kScalerBadParameter;
  }
  s->win_x = x, s->win_y = y, s->win_w = width, s->win_h = height;
  const auto* ht = reinterpret_cast<const uint16_t*>(s->slots[kSlotHTable]);
  const auto* vt = reinterpret_cast<const uint16_t*>(s->slots[kSlotVTable]);
  uint32_t cols = 0, h_start = 0, h_end = 0, rows = 0, v_start = 0, v_end = 0;
  // The step tables turn the destination span into a source span, plus the phases at which its
  // first and last steps are cut by the window.
  s->steps.map_h(ht, x, width, &s->first_col, &cols, &h_start, &h_end);
  s->steps.map_v(vt, y, height, &s->first_line, &rows, &v_start, &v_end);
  s->cols = cols, s->window_lines = rows;
  s->h_start_phase = static_cast<uint16_t>(h_start), s->h_end_phase = static_cast<uint16_t>(h_end);
  s->v_counter = static_cast<int16_t>(v_start), s->v_end_phase = static_cast<uint16_t>(v_end);
  // The index counts source columns when enlarging and destination columns when reducing.
  s->col_index = s->h_up ? s->first_col : x;
  s->line_index = s->first_line;
  s->out_index = y;
  s->advanced = 1;
  s->ring_stride = cols + 6, s->stat_stride = cols + 2;
  const uint64_t ch = s->channels;
  if ((static_cast<uint64_t>(cols) + 6) * ch > kMaxRingLine) return kScalerSourceSize;
  if (ch * width > kMaxOutLine) return kScalerDestSize;
  s->in_line_size = (cols + 6) * s->channels;
  s->window_src_bytes = cols * s->channels;
  s->window_out_bytes = width * s->channels;

  if (s->persistent) {
    // Persistent buffers are never regrown here, so a wider window is refused.
    if (cols > s->width_hint) return kScalerSourceSize;  // more than its buffers hold
  } else if (s->allocated_cols != cols) {
    // Room for the longest run of equal output pixels: 100 columns to 250 gives 250 / 100 + 1 = 3.
    // Reductions need no run buffer.
    const uint64_t run = s->src_w <= s->dst_w ? s->dst_w / s->src_w + 1 : 0;
    if (!AllocBuffers(s, cols, ch, run, s->steps.vert == ScalerVertUp)) {
      ScalerRelease(s);
      return kScalerNoMemory;
    }
  }
  s->allocated_cols = cols;

  // Context is limited by the image edge. With first_line 0 nothing can be taken above and
  // miss_above becomes the full kContext, to be made up by repeating the edge line.
  const uint32_t take_above = Min3(s->first_line);
  const uint32_t take_below = Min3(s->src_h - (s->first_line + rows));
  const uint32_t take_left = Min3(s->first_col);
  const uint32_t take_right = Min3(s->src_w - (s->first_col + cols));
  s->miss_above = kContext - take_above, s->miss_below = kContext - take_below;
  s->miss_left = kContext - take_left, s->miss_right = kContext - take_right;
  s->first_col_ctx = s->first_col - take_left;
  s->first_line_ctx = s->first_line - take_above;
  s->cols_ctx = cols + take_left + take_right;
  s->lines_ctx = rows + take_above + take_below;

  if (s->direction < 0) {
    s->line_index = s->first_line + rows - 1;
    s->out_index = y + height - 1;
    const uint32_t m = s->miss_above;
    s->miss_above = s->miss_below, s->miss_below = m;
    // Counting down, the run of the first line made starts at its last output line.
    s->v_counter = static_cast<int16_t>(v_end - 1);
    s->v_end_phase = static_cast<uint16_t>(v_start);
  }
  s->lines_placed = s->lines_consumed = s->lines_out = 0;
  s->state = 3;
  if (first_column != nullptr) *first_column = s->first_col_ctx;
  if (lines_below != nullptr) *lines_below = s->src_h - s->first_line_ctx - s->lines_ctx;
  if (columns != nullptr) *columns = s->cols_ctx;
  if (lines != nullptr) *lines = s->lines_ctx;
  return kScalerOk;
}

int ScalerProcessLine(Scaler* s, const uint8_t* input, uint8_t* output) {
  if (s == nullptr || s->state != 3) return kScalerWrongState;
  if (input == nullptr) return ScalerFlush(s, output);
  if (s->lines_out >= s->win_h) return kScalerDone;
  // Lines placed so far select the stage: 0 to 3 fill the ring, 4 and 5 also smooth a line, and
  // from 6 on output can be made.
  const uint32_t p = s->lines_placed;
  if (p == 0) {
    ScalerFeedLine(s, input, 3);
    // Repeats the first line into slots 2, 1 and 0 as far as context is missing before it.
    for (uint32_t k = 0; k < s->miss_above; ++k) ScalerCopyRingLine(s, 3, 2 - k);
  } else if (p <= 3) {
    ScalerFeedLine(s, input, 4);
    ScalerRotate(s);
  } else if (p <= 5) {
    ScalerFeedLine(s, input, 4);
    ScalerClassifyAndSmooth(s);
    ScalerRotate(s);
  } else {
    ScalerFeedLine(s, input, 4);
    ScalerClassifyAndSmooth(s);
    int r;
    // A result of 2 asks for another call, 1 for another input line; otherwise the ring is ready
    // for output.
    while ((r = s->steps.skip(s)) == 2) {
    }
    if (r == 1) return kScalerNeedLine;
    return Produce(s, output);
  }
  // A short source can run out during the filling stages. Asking for another line would then
  // stall, so the flush makes the first output line.
  if (s->lines_consumed < s->lines_ctx) return kScalerNeedLine;
  return ScalerFlush(s, output);
}

int ScalerFlush(Scaler* s, uint8_t* output) {
  if (s == nullptr || s->state != 3) return kScalerWrongState;
  if (s->lines_out >= s->win_h) return kScalerDone;
  if (s->lines_placed == 0) return kScalerWrongState;
  // Finishes the filling stages of ScalerProcessLine by repeating the newest line, which sits in
  // slot 3 after each rotation. The last repeat is smoothed but not rotated, as in the output
  // stage there.
  if (s->lines_placed < 7) {
    while (s->lines_placed < 4) {
      ScalerCopyRingLine(s, 3, 4);
      ScalerRotate(s);
    }
    while (s->lines_placed < 6) {
      ScalerCopyRingLine(s, 3, 4);
      ScalerClassifyAndSmooth(s);
      ScalerRotate(s);
    }
    ScalerCopyRingLine(s, 3, 4);
    ScalerClassifyAndSmooth(s);
  }
  // No input can arrive here, so a request for a line is also answered by calling the step again.
  while (s->steps.skip(s) != 0) {
  }
  return Produce(s, output);
}

// Returns to state 1, so a geometry must be set again even when persistent buffers were kept.
void ScalerRelease(Scaler* s) {
  if (s == nullptr) return;
  if (!s->persistent) FreeAll(s);
  s->allocated_cols = 0;
  s->state = 1;
}

void ScalerDestroy(Scaler* s) {
  if (s == nullptr) return;
  // Everything goes, whatever the state: a table left by a failed geometry, persistent buffers.
  s->persistent = 0;
  FreeAll(s);
  GlobalFree(s);
}

int ScalerState(const Scaler* s) { return s == nullptr ? 0 : s->state; }
