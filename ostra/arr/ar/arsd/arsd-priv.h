// Helpers shared by the fillmap stream writers (define ASUS_FILE_ID first).
#pragma once

#include "ostra/arr/ar/arsd/arsd.h"
#include "ostra/arr/ar/arfs/arfs.h"
#include "ostra/arr/as/asus/asus.h"

inline constexpr double kArsdFixedOne = 4194304.0;  // 2^22: fixed-point gradient values

struct ARR_ReceptorCapabilities;
struct AR_FaceStore;

inline constexpr uint8_t kArsdBlockVersion = 1;

// Block kinds of the stream.
inline constexpr uint16_t kArsdBlockVersionKind = 1;
inline constexpr uint16_t kArsdBlockClassification = 3;
inline constexpr uint16_t kArsdBlockCanvas = 4;
inline constexpr uint16_t kArsdBlockFill5 = 5;
inline constexpr uint16_t kArsdBlockLevel6 = 6;
inline constexpr uint16_t kArsdBlockMdcsAttribute = 7;
inline constexpr uint16_t kArsdBlockTwoColour = 8;
inline constexpr uint16_t kArsdBlockFixed = 9;
inline constexpr uint16_t kArsdBlockRemap = 10;

// Raises "ARR_ErrNum" code at file_id, line.
void arsd_raise(GER_Inst* err, uint32_t file_id, uint32_t line, uint32_t code, const char* message,
                const char* function, const char* file);

// A write of the stream failed where a writer names its own message: a refused
// output still ends as the refused-output pair (so the stream ends as ARR 5), any
// other failure raises the writer's message and code.
void arsd_write_failure(GIO_Stream* stream, GER_Inst* err, uint32_t file_id, uint32_t line, uint32_t code,
                        const char* message, const char* function, const char* file);
// After a lower writer (codec tables, partitions) failed: when the stream itself
// failed, the write-failure pair of the ASUS writers, so every failed write ends alike.
void arsd_lower_failure(GIO_Stream* stream, GER_Inst* err, uint32_t file_id, uint32_t line, const char* function);

// n raw bytes in one write; false (nothing raised) on a short write.
bool arsd_write_bytes(GIO_Stream* stream, const void* data, uint64_t n);

// The block head: tag, payload size, kind, version.
static inline bool arsd_block_head(GIO_Stream* s, uint32_t payload, uint16_t kind, GER_Inst* err) {
  return ASUS_serialise_uint8(s, kArsdTagBlock, err) && ASUS_serialise_uint32(s, payload, err) &&
         ASUS_serialise_uint16(s, kind, err) && ASUS_serialise_uint8(s, kArsdBlockVersion, err);
}

// The stream version of the receptor's local record (0 without one).
uint16_t arsd_version(ARR_Receptor* receptor);
// The render record of the canvas's receptor (through its AR store), or null.
const ARR_ReceptorCapabilities* arsd_render_caps(ARR_Canvas* canvas);
// The canvas's band index for the image store and the fills' strip words.
uint8_t arsd_band_index(const ARR_Canvas* canvas);

// Depth 1..16 or 32 and channels that fit the value record beside alpha.
bool arsd_colour_layout_ok(uint32_t bits, uint32_t channels);
// Value i as the stream's 16-bit sample (floats scaled from 0..1).
uint16_t arsd_colour_sample(const ARR_ColourValue* colour, uint32_t i);

// Writers of the typed fills shared by the float and fixed-point forms.
bool arsd_fill_type1_write(const ARFS_Fill* fill, ARFS_Inst* fills, GIO_Stream* s, ARR_SerialiseHook* hook,
                           uint8_t kind_byte, bool fixed, GER_Inst* e);
bool arsd_fill_type4_write(const ARFS_Fill* fill, ARFS_Inst* fills, GIO_Stream* s, ARR_SerialiseHook* hook,
                           uint8_t kind_byte, bool fixed, GER_Inst* e);
// A stop list and one stop in either number form.
bool arsd_stops_write(GIO_Stream* s, const ARFS_GradientStop* stop, bool fixed, GER_Inst* e);
bool arsd_stop_write(GIO_Stream* s, const ARFS_GradientStop* stop, bool fixed, GER_Inst* e);
// A stored real: fixed point with 22 fraction bits, or a double.
inline double arsd_real(const ARFS_Real& r, bool fixed) {
  return fixed ? static_cast<double>(r.arr_Fx) / kArsdFixedOne : r.arr_F;
}

// Visits the kind's fills not yet written, in pool order, setting each one's written
// mark before f writes it; false at the first f that fails.
template <typename F>
bool arsd_each_unwritten(ARFS_Inst* fills, uint32_t kind, uint16_t mark, F&& f) {
  ASGS_Iter it;
  uint32_t id;
  bool ok = true;
  for (void* e = ASGS_idx_iter_first(&fills->afs_Tables[kind], &it, __FILE__, __LINE__, &id); e && ok;
       e = ASGS_idx_iter_next(&it, &id)) {
    auto* fill = static_cast<ARFS_Fill*>(e);
    if (fill->afl_Written != kArsdNotWritten) continue;
    fill->afl_Written = mark;
    ok = f(fill);
  }
  ASGS_iter_end(&it);
  return ok;
}
