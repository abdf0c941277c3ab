// Reading gradient stops back (nothing in the system calls it): the stop's colours
// and positions, and the slopes a renderer steps by.
#define ASUS_FILE_ID 10720
#include <cmath>
#include <cstring>
#include <limits>

#include "ostra/arr/ar/arsd/arsd-priv.h"
#include "ostra/pell/pell-core/gmm/gmm.h"
#include "ostra/ti/timm/timm.h"

namespace {
constexpr uint32_t kFileId = 10720;
constexpr const char* kSourceFile = "ostra/arr/ar/arsd/arsd-gradient-stops-deserialise-float";
constexpr double kFlatDistance = 1e-10;
constexpr double kSteepest = std::numeric_limits<double>::max();  // printed 1.79769313486232e+308
constexpr uint32_t kSlopes = 11;  // alpha and ten channels

// The eight bytes are copied as they stand, with no byte swap, so the stream must hold doubles in
// the machine's own order. On a short read the target is left untouched.
bool read_double(GIO_Stream* s, double* v, GER_Inst* e) {
  uint8_t b[8];
  if (GIO_read(s, b, 1, sizeof b) == sizeof b) {
    std::memcpy(v, b, sizeof b);
    return true;
  }
  arsd_raise(e, kFileId, __LINE__, kAseuIoFailure, "GIO_write - could not read float",
             "arsd_deserialise_gradient_stop_float", kSourceFile);
  return false;
}

// A flat stop's slopes stay finite: k times a full-range difference may round past
// the largest double.
double capped(double v) {
  // The sign survives the cap: a falling channel that overflows gets the largest negative double,
  // not the positive one.
  return std::isfinite(v) ? v : std::copysign(std::numeric_limits<double>::max(), v);
}

uint32_t channels_of(const ARR_ColourValue& c) { return c.cv_NumChannels - (c.cv_HasAlpha ? 1u : 0u); }

// A colour without alpha counts as opaque at the full scale of its depth: 255 for 8 bits, 65535
// for 16 and 1.0 for float. The 32-bit case is split off first because shifting a 32-bit one by 32
// is undefined.
double alpha_of(const ARR_ColourValue& c) {
  if (c.cv_HasAlpha) return c.cv_Bits == 32 ? c.cv_FloatValues[0] : c.cv_Values[0];
  return c.cv_Bits == 32 ? 1.0 : static_cast<double>((1u << c.cv_Bits) - 1);
}
}  // namespace

bool arsd_deserialise_gradient_stop_float(ARFS_GradientStop* stop, GIO_Stream* s, GER_Inst* e) {
  ARR_ColourValue end, start;
  double end_pos = 0, start_pos = 0;
  // The end colour and position come before the start ones, matching arsd_stop_write. Everything
  // is read into locals first, so a failed read or a refused colour leaves the stop's old contents
  // in place.
  if (!ASUS_deserialise_colour_value(&end, s, e) || !ASUS_deserialise_colour_value(&start, s, e) ||
      !read_double(s, &end_pos, e) || !read_double(s, &start_pos, e)) {
    return false;
  }
  // Eleven slopes: refuse colours of more channels than they hold.
  if (channels_of(start) >= kSlopes || channels_of(end) >= kSlopes) {
    arsd_raise(e, kFileId, __LINE__, kAseuIoFailure, "GIO_write - could not read 8 bit value",
               "arsd_deserialise_gradient_stop_float", kSourceFile);
    return false;
  }
  stop->ags_End = end;
  stop->ags_Start = start;
  stop->ags_EndPos.arr_F = end_pos;
  stop->ags_StartPos.arr_F = start_pos;
  const double d = end_pos - start_pos;
  // The factor turns a channel difference into a slope. From position 0.25 to 0.75 it is 2, so a
  // channel rising from 10 to 60 gets slope 100. Positions closer than 1e-10 would divide by
  // almost zero; they get a factor with which a full 8-bit difference of 255 reaches about the
  // largest double.
  const double k = std::fabs(d) >= kFlatDistance ? 1.0 / d : kSteepest / (end.cv_Bits <= 8 ? 255.0 : 65535.0);
  uint32_t from = 0;
  if (start.cv_Bits < 32) {
    // Channels are compared pairwise, so only those present in both colours get a slope. Value 0
    // is the alpha, which is why the loop starts at 1.
    const uint32_t n = channels_of(start) < channels_of(end) ? channels_of(start) : channels_of(end);
    for (uint32_t i = 1; i <= n; ++i) {
      stop->ags_Slopes[i].arr_F = capped((static_cast<double>(end.cv_Values[i]) - start.cv_Values[i]) * k);
    }
    // One alpha is enough for a slope, since the colour without one counts as opaque; with none,
    // the slope is 0.
    stop->ags_Slopes[0].arr_F =
        (start.cv_HasAlpha || end.cv_HasAlpha) ? capped((alpha_of(end) - alpha_of(start)) * k) : 0.0;
    from = start.cv_NumChannels + 1u;
  } else {
    from = start.cv_NumChannels + 1u;
  }
  // Stop records are reused by later reads, so the slots past the start colour's channels must be
  // cleared of an earlier stop's slopes.
  for (uint32_t i = from; i < kSlopes; ++i) stop->ags_Slopes[i].arr_F = 0.0;
  return true;
}

bool arsd_deserialise_gradient_stops_float(uint32_t* count, ARFS_GradientStop** list, ARFS_Inst* fills,
                                           GIO_Stream* s, GER_Inst* e) {
  GMM_Inst* gmm = TIMM_get_gmm(fills->afs_Alloc);
  // The returned list is the fill store's own scratch chain: the caller does not own it, and the
  // next read overwrites it.
  ARFS_GradientStop** slot = &fills->afs_StopScratch;
  ARFS_GradientStop* previous = nullptr;
  uint32_t read = 0;
  *list = nullptr;
  // The byte before each stop tells whether another follows it, so at least one stop is always
  // read, and three stops carry 1, 1, 0.
  for (uint8_t more = 1; more;) {
    if (GIO_read(s, &more, 1, 1) != 1) {
      arsd_raise(e, kFileId, __LINE__, kAseuIoFailure, "GIO_write - could not read 8 bit value",
                 "arsd_deserialise_gradient_stops_float", kSourceFile);
      return false;
    }
    // The scratch chain grows at its end; its records are reused by every later read.
    if (!*slot) {
      *slot = static_cast<ARFS_GradientStop*>(GMM_calloc(gmm, sizeof(ARFS_GradientStop), 0));
      if (!*slot) {
        arsd_raise(e, kFileId, __LINE__, kAseuPassedOn | kAseuIoFailure,
                   "ASGS_idx_element_alloc - could not allocate an ASGS inst",
                   "arsd_deserialise_gradient_stops_float", kSourceFile);
        return false;
      }
    }
    ARFS_GradientStop* stop = *slot;
    stop->ags_Prev = previous;
    // The list is set before the first stop has been read, so after a failure it may point at a
    // partly filled chain; only the return value tells.
    if (!previous) *list = stop;
    if (!arsd_deserialise_gradient_stop_float(stop, s, e)) return false;
    previous = stop;
    ++read;
    // Points at the link itself, so a newly allocated record is hooked into the chain by the same
    // assignment that stores it.
    slot = &stop->ags_Next;
  }
  *count = read + 1;
  return true;
}
