// Scaler bookkeeping: step tables, window maps, the line feed, ring rotation and the
// vertical position.
#include <cstring>

#include "driver/imaging/scaler_priv.h"
#include "platform/win_base.h"

// Spreads the longer of two lengths over the shorter as a table of whole steps, maps an output
// window onto such a table, and keeps the vertical position while lines pass through the ring. A
// fed line is split into planes, padded at its edges and then classified and smoothed. The advance
// functions move the position and, when a new source line is due, rotate the ring; they then
// either ask for input or repeat the last line. Slots, counters and indices all live in the shared
// Scaler record, so rotation must come before the new line is placed and classified.
int ScalerBuildSteps(uint32_t a, uint32_t b, uint64_t bytes, uint8_t** holder, size_t* held_size) {
  // A table left from an earlier geometry is reused only when it has the size asked for.
  if (*holder != nullptr && *held_size != bytes) {
    GlobalFree(*holder);
    *holder = nullptr;
    *held_size = 0;
  }
  // Matters where size_t is narrower than 64 bits; the cast in the allocation would otherwise drop
  // the high bits.
  if (bytes > SIZE_MAX) return kScalerNoMemory;
  if (*holder == nullptr) {
    *holder = static_cast<uint8_t*>(GlobalAlloc(GMEM_ZEROINIT, static_cast<SIZE_T>(bytes)));
    if (*holder == nullptr) return kScalerNoMemory;
    *held_size = static_cast<size_t>(bytes);
  }
  // Entries are rewritten even in a reused block. It must hold one entry more than the shorter
  // length.
  auto* t = reinterpret_cast<uint16_t*>(*holder);
  const uint32_t shorter = a < b ? a : b;
  const uint32_t longer = a < b ? b : a;
  // Carries the rounding error forward so that the entries add up to the longer length. It may go
  // below zero and wrap, but the sum it enters is back in range. For 10 over 4 the entries are 3,
  // 2, 3, 2.
  uint64_t r = 0;
  for (uint32_t i = 0; i < shorter; ++i) {
    const uint64_t e = (shorter / 2 + static_cast<uint64_t>(longer) + r) / shorter;
    t[i] = static_cast<uint16_t>(e);
    r = r + longer - e * shorter;
  }
  // An index that has just moved past the last entry reads 0 here.
  t[shorter] = 0;
  return kScalerOk;
}

void ScalerMapUp(const uint16_t* t, uint32_t s, uint32_t n, uint32_t* first, uint32_t* index_count,
                 uint32_t* start_phase, uint32_t* end_phase) {
  // The window must lie inside the table's total, since the loops stop on the sums and not on a
  // length. With steps 4, 4 and a window of 5 from 1, the first index is 0, the count 2, the start
  // phase 1 and the end phase 2.
  uint64_t sum = 0;
  uint32_t j = 0;
  while (sum + t[j] <= s) sum += t[j++];
  *first = j;
  *start_phase = static_cast<uint32_t>(s - sum);
  uint32_t k = j;
  sum += t[k];
  const uint64_t end = static_cast<uint64_t>(s) + n;
  while (sum < end) sum += t[++k];
  *index_count = k - j + 1;
  *end_phase = static_cast<uint32_t>(t[k] - (sum - end));
}

// Here each entry counts the source items of one output item, so plain sums give the first index
// and count. The end phase is left as the caller had it.
void ScalerMapDown(const uint16_t* t, uint32_t s, uint32_t n, uint32_t* first, uint32_t* index_count,
                   uint32_t* start_phase, uint32_t* end_phase) {
  uint32_t sum = 0;
  for (uint32_t i = 0; i < s; ++i) sum += t[i];
  *first = sum;
  uint32_t count = 0;
  for (uint32_t i = s; i < s + n; ++i) count += t[i];
  *index_count = count;
  *start_phase = 0;
  (void)end_phase;
}

void ScalerCopyInterleaved(Scaler* s, const uint8_t* input, uint8_t* ring_line) {
  const uint32_t ch = s->channels;
  for (uint32_t p = 0; p < ch; ++p) {
    uint8_t* out = ring_line + static_cast<size_t>(p) * s->ring_stride + s->miss_left;
    const uint8_t* in = input + p;
    for (uint32_t i = 0; i < s->cols_ctx; ++i) out[i] = in[static_cast<size_t>(i) * ch];
  }
}

void ScalerCopyPlanar(Scaler* s, const uint8_t* input, uint8_t* ring_line) {
  // Each input plane's row is padded to a multiple of 4 bytes, so 5 columns take 8.
  const size_t plane_in = (static_cast<size_t>(s->cols_ctx) + 3) & ~static_cast<size_t>(3);
  for (uint32_t p = 0; p < s->channels; ++p) {
    std::memcpy(ring_line + static_cast<size_t>(p) * s->ring_stride + s->miss_left, input + p * plane_in, s->cols_ctx);
  }
}

void ScalerFeedLine(Scaler* s, const uint8_t* input, uint32_t slot) {
  uint8_t* line = ScalerRing(s, slot);
  s->steps.copy(s, input, line);
  for (uint32_t p = 0; p < s->channels; ++p) {
    uint8_t* plane = line + static_cast<size_t>(p) * s->ring_stride;
    const uint32_t first = s->miss_left;
    // Columns outside the image repeat the nearest real pixel. With a stride of 13 and 3 columns
    // missing on each side, pixels 3 and 9 fill 0..2 and 10..12. The copy has to run first, as it
    // supplies both pixels.
    const uint32_t last = s->ring_stride - s->miss_right - 1;
    for (uint32_t i = 0; i < first; ++i) plane[i] = plane[first];
    for (uint32_t i = last + 1; i < s->ring_stride; ++i) plane[i] = plane[last];
  }
  ++s->lines_placed;
  ++s->lines_consumed;
}

void ScalerCopyRingLine(Scaler* s, uint32_t from, uint32_t to) {
  std::memcpy(ScalerRing(s, to), ScalerRing(s, from), static_cast<size_t>(s->ring_stride) * s->channels);
  // lines_consumed stays as it is, because no input was used.
  ++s->lines_placed;
}

// Moves pointers and not pixels, so the oldest buffers become the newest and hold stale data until
// refilled. slot_size is not rotated, so the blocks of one ring must be equally large.
void ScalerRotate(Scaler* s) {
  uint8_t* first = s->slots[kSlotRing];
  for (uint32_t k = 0; k + 1 < kRingLines; ++k) s->slots[kSlotRing + k] = s->slots[kSlotRing + k + 1];
  s->slots[kSlotRing + kRingLines - 1] = first;
  for (uint32_t ring = kSlotSmooth; ring < kSlotInterp; ring += 3) {
    uint8_t* oldest = s->slots[ring];
    s->slots[ring] = s->slots[ring + 1];
    s->slots[ring + 1] = s->slots[ring + 2];
    s->slots[ring + 2] = oldest;
  }
}

void ScalerClassifyAndSmooth(Scaler* s) {
  for (uint32_t p = 0; p < s->channels; ++p) ScalerClassifyPlane(s, p);
  s->steps.smooth(s);
}

namespace {

// After a rotation: the next line is asked for, or the last one repeats below.
int AfterRotation(Scaler* s) {
  ++s->lines_out;
  // With input left, classification has to wait, because slot 4 still holds the oldest line.
  if (s->lines_consumed < s->lines_ctx) return kScalerLineOutNeed;
  ScalerCopyRingLine(s, 3, 4);
  ScalerClassifyAndSmooth(s);
  return kScalerLineOut;
}

const uint16_t* VTable(const Scaler* s) { return reinterpret_cast<const uint16_t*>(s->slots[kSlotVTable]); }

// Moves the reducing position one source line on; true when the output line's group ends.
void DownStep(Scaler* s) {
  const uint16_t* t = VTable(s);
  // The cast makes -1 wrap, so the unsigned addition steps back by one.
  s->line_index += static_cast<uint32_t>(static_cast<int32_t>(s->direction));
  s->v_counter = static_cast<int16_t>(s->v_counter + s->direction);
  if (s->direction > 0) {
    // With 3 lines in the group the counter runs 0, 1, 2 and returns to 0 as the next group
    // begins.
    if (static_cast<int32_t>(static_cast<int16_t>(t[s->out_index])) <= s->v_counter) {
      s->v_counter = 0;
      ++s->out_index;
    }
  } else if (s->v_counter < 0) {
    // The previous group's length is read before the index moves. At group 0 a length of 1 avoids
    // reading ahead of the table.
    s->v_counter = static_cast<int16_t>((s->out_index > 0 ? static_cast<int16_t>(t[s->out_index - 1]) : 1) - 1);
    --s->out_index;
  }
  ScalerRotate(s);
}

}  // namespace

int ScalerAdvanceUp(Scaler* s) {
  s->v_counter = static_cast<int16_t>(s->v_counter + s->direction);
  const uint16_t* t = VTable(s);
  const int32_t n = static_cast<int16_t>(t[s->line_index]);
  if (s->direction > 0) {
    // Still inside the same source line: the ring stays put and ScalerVertUp can go on stepping.
    if (n > s->v_counter) {
      ++s->lines_out;
      return kScalerLineOut;
    }
    s->v_counter = 0;
    ++s->line_index;
  } else {
    if (s->v_counter >= 0) {
      ++s->lines_out;
      return kScalerLineOut;
    }
    const int32_t before = s->line_index > 0 ? static_cast<int16_t>(t[s->line_index - 1]) : 1;
    --s->line_index;
    s->v_counter = static_cast<int16_t>(before - 1);
  }
  // Tells ScalerVertUp that the current line changed, so the old values and increments no longer
  // apply.
  s->advanced = 1;
  ScalerRotate(s);
  return AfterRotation(s);
}

int ScalerSkipNone(Scaler*) { return 0; }

int ScalerSkipDown(Scaler* s) {
  // Output is made only at counter 0, so the other lines of a group are passed over one per call.
  if (s->v_counter == 0) return 0;
  DownStep(s);
  if (s->lines_consumed < s->lines_ctx) return kScalerNeedLine;
  ScalerCopyRingLine(s, 3, 4);
  ScalerClassifyAndSmooth(s);
  // A step was made without input; the counter may still be above 0, so another call may be
  // needed.
  return 2;
}

int ScalerAdvanceDown(Scaler* s) {
  DownStep(s);
  return AfterRotation(s);
}
