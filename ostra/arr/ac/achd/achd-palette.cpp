// The palette compression and decompression engines.
#include <algorithm>
#include <bit>
#include <cstring>

#include "ostra/arr/ac/achd/achd-job.h"
#include "ostra/arr/ac/achd/achd-palette.h"
#include "ostra/arr/as/asts/asts.h"
#include "ostra/pell/pell-core/gmm/gmm.h"
#include "ostra/ti/timm/timm.h"

namespace {

// Codes a tile of few colours in one of three forms: a single colour, two alternating colours with
// run offsets, or a palette with an index per pixel whose width grows as colours appear. The
// compressor gathers runs in raster order, building palette, run list and level starts, from which
// the size estimate and the encoder both work. The decompressor reads mode, palette and offsets in
// its prepare step and then paints, taking any pixel indices from the same bit stream. Both sides
// derive their field widths from one geometry function, so they must be given the same tile size,
// pixel format, colour limit and count flag.
constexpr uint16_t kDefaultSide = 64;
// Matches the default side: 64 x 64 is 4096 pixels, and offsets 0 to 4095 fit 12 bits.
constexpr uint8_t kDefaultOffsetBits = 12;
constexpr uint8_t kByteBits = 8;

// Zero gives 0 bits, which is why the index width below is raised to at least 1.
uint8_t bit_length(uint32_t v) { return static_cast<uint8_t>(std::bit_width(v)); }

// Fills the derived widths and writes them back into the settings copy, as both engines do.
bool geometry(ACHD_PalGeometry* g, ACHD_CodecSettings* s, uint16_t w, uint16_t h, uint16_t bytes, uint16_t bits,
              uint8_t offset_bits) {
  // Each pixel offset must fit the offset field, and offset_bits is also a divisor further down,
  // so zero is refused here.
  if (w == 0 || h == 0 || bytes == 0 || offset_bits == 0 || offset_bits > kAchdPalMaxOffsetBits ||
      uint32_t{w} * h > (1u << offset_bits)) {
    return false;
  }
  // The file is held to 2..255 colours; a copy made elsewhere still gets a usable palette.
  g->apg_Capacity = std::max<uint8_t>(s->achs_PalColours, 1);
  // Wide enough for the highest index: 16 colours give bit_length(15) = 4, 17 give 5. It also
  // bounds the number of levels.
  g->apg_L = std::max<uint8_t>(bit_length(g->apg_Capacity - 1u), 1);
  g->apg_Width = w;
  g->apg_Height = h;
  g->apg_BytesPerPixel = bytes;
  g->apg_BitsPerPixel = bits;
  g->apg_B = offset_bits;
  // The most runs for which listing offsets still beats one bit per pixel. With 12 offset bits,
  // 4096 / 12 - 1 = 340 runs; their 339 offsets take 4068 bits against 4096. The count then needs
  // 9 bits.
  g->apg_T = static_cast<uint16_t>((1u << offset_bits) / offset_bits - 1);
  g->apg_P = bit_length(g->apg_T);
  s->achs_ChannelByte = 0;
  s->achs_PalIndexBits = g->apg_L;
  s->achs_PalOffsetsThreshold = g->apg_T;
  s->achs_PalThresholdPower = g->apg_P;
  s->achs_ReservedC = g->apg_B;
  return true;
}

// The odd bits of a pixel size go into the first byte, so a 1-bit colour costs 1 bit and a 24-bit
// colour 8 + 8 + 8. Writer and reader both call this and so stay in step.
uint8_t first_byte_bits(const ACHD_PalGeometry& g) {
  const uint8_t low = g.apg_BitsPerPixel & 7;
  return low ? low : kByteBits;
}

// ---- compression ----

ACHD_PalCmpEngine* cmp(ACHD_Engine* e) { return reinterpret_cast<ACHD_PalCmpEngine*>(e); }

bool put(ACHD_PalCmpEngine* e, uint32_t v, uint8_t n) { return acee_acc_put(&e->apc_Acc, e->apc_Writer, v, n); }

bool put_colour(ACHD_PalCmpEngine* e, uint32_t index) {
  const uint8_t* c = e->apc_Palette + index * e->apc_Geo.apg_BytesPerPixel;
  for (uint16_t b = 0; b < e->apc_Geo.apg_BytesPerPixel; ++b) {
    if (!put(e, c[b], b == 0 ? first_byte_bits(e->apc_Geo) : kByteBits)) return false;
  }
  return true;
}

// Resetting the counters is enough, since the tables are read just as far as these counts reach.
// The accumulator is cleared so that bits left by an abandoned tile do not enter the next one.
bool cmp_begin(ACHD_Engine* engine) {
  ACHD_PalCmpEngine* e = cmp(engine);
  e->apc_Colours = 0;
  e->apc_Runs = 0;
  e->apc_Offset = 0;
  e->apc_Levels = 1;
  e->apc_Failed = 0;
  e->apc_Acc = ACEE_BitAcc{0, 0};
  return true;
}

// A run carries no position: it starts where the previous lengths end, so runs must arrive in
// raster order. Once the palette has overflowed, further runs are accepted and ignored.
bool cmp_add_run(ACHD_Engine* engine, const ACHD_SourceDesc* src) {
  ACHD_PalCmpEngine* e = cmp(engine);
  if (e->apc_Failed) return true;
  if (!src || src->asd_Kind != ACHD_SRC_RUN || !src->asd_Record) return false;
  const auto* run = static_cast<const ACHD_Run*>(src->asd_Record);
  const ACHD_PalGeometry& g = e->apc_Geo;
  const uint32_t pixels = uint32_t{g.apg_Width} * g.apg_Height;
  // Refusing empty runs also bounds the run tables, because a tile cannot hold more runs than
  // pixels.
  if (run->arn_Length == 0 || e->apc_Offset + run->arn_Length > pixels) return false;
  const uint16_t bpp = g.apg_BytesPerPixel;
  // The first run is handled apart because the code below compares with the previous run's colour,
  // which does not exist yet.
  if (e->apc_Colours == 0) {
    std::memcpy(e->apc_Palette, run->arn_Pixel, bpp);
    e->apc_Colours = 1;
    e->apc_RunStarts[0] = 0;
    e->apc_RunColours[0] = 0;
    e->apc_Runs = 1;
    e->apc_Offset = run->arn_Length;
    e->apc_LevelStarts[1] = 0;
    e->apc_Levels = 1;
    return true;
  }
  uint32_t i = 0;
  while (i < e->apc_Colours && std::memcmp(e->apc_Palette + i * bpp, run->arn_Pixel, bpp) != 0) ++i;
  // Reached when the colour is new and the palette is full, such as the 17th colour with a
  // capacity of 16. The callback's answer becomes the result, and the encoder refuses the tile
  // from now on.
  if (i >= g.apg_Capacity) {
    e->apc_Failed = 1;
    return e->apc_Fail ? e->apc_Fail(e->apc_Cluster, 0) : true;
  }
  if (i == e->apc_Colours) {
    std::memcpy(e->apc_Palette + i * bpp, run->arn_Pixel, bpp);
    ++e->apc_Colours;
    const uint32_t c = e->apc_Colours;
    // Indices are written k bits wide in level k, so a level opens when a new index no longer
    // fits: at the 3rd, 5th, 9th and 17th colour. The second colour is excluded because level 1
    // already holds indices 0 and 1.
    if (c > 2 && std::has_single_bit(c - 1)) e->apc_LevelStarts[++e->apc_Levels] = e->apc_Offset;
  }
  // A run that continues the previous colour, as at a row boundary, is merged. With two colours
  // the stored runs therefore strictly alternate, beginning with colour 0, and the two-run form
  // needs no colour indices.
  if (i != e->apc_RunColours[e->apc_Runs - 1]) {
    e->apc_RunStarts[e->apc_Runs] = e->apc_Offset;
    e->apc_RunColours[e->apc_Runs] = static_cast<uint8_t>(i);
    ++e->apc_Runs;
  }
  e->apc_Offset += run->arn_Length;
  return true;
}

// Shared by the estimate and the encoder so that both pick the same form. The limit also keeps the
// run count within its P-bit field.
bool two_runs_form(const ACHD_PalCmpEngine* e) { return e->apc_Colours == 2 && e->apc_Runs <= e->apc_Geo.apg_T; }

uint32_t cmp_size(ACHD_Engine* engine) {
  ACHD_PalCmpEngine* e = cmp(engine);
  const ACHD_PalGeometry& g = e->apc_Geo;
  const uint32_t bits = g.apg_BitsPerPixel;
  if (e->apc_Colours == 1) return bits + kAchdPalModeBits;
  // The first run's start is known to be 0, so one offset fewer than the runs is counted. Three
  // runs of 24-bit colours in a 64 x 64 tile take 9 + 48 + 24 = 81 bits after the mode.
  if (two_runs_form(e)) return kAchdPalModeBits + g.apg_P + 2 * bits + (e->apc_Runs - 1) * g.apg_B;
  uint64_t size = 2u * (g.apg_L + 1u) + uint64_t{e->apc_Colours} * bits + (e->apc_Levels - 1u) * uint64_t{g.apg_B};
  const uint32_t end = uint32_t{g.apg_Width} * g.apg_Height;
  // Each pixel costs as many bits as its level number. If level 2 starts at offset 1000 of 4096,
  // the indices take 1000 * 1 + 3096 * 2 = 7192 bits.
  for (uint32_t k = 1; k <= e->apc_Levels; ++k) {
    const uint32_t to = k == e->apc_Levels ? end : e->apc_LevelStarts[k + 1];
    size += uint64_t{k} * (to - e->apc_LevelStarts[k]);
  }
  // Saturates, so an oversized result cannot wrap round to a small one and look cheap.
  return static_cast<uint32_t>(std::min<uint64_t>(size, UINT32_MAX));
}

// Writes the form chosen by the colour and run counts, in the order in which dcmp_prepare and
// dcmp_render read it. It fails for a tile with no runs or with too many colours.
bool cmp_encode(ACHD_Engine* engine) {
  ACHD_PalCmpEngine* e = cmp(engine);
  const ACHD_PalGeometry& g = e->apc_Geo;
  if (e->apc_Failed || e->apc_Colours == 0) return false;
  const uint32_t end = uint32_t{g.apg_Width} * g.apg_Height;
  if (e->apc_Offset != end) return false;  // the runs must cover the tile
  bool ok = true;
  if (e->apc_Colours == 1) {
    ok = put(e, ACHD_PAL_ONE, kAchdPalModeBits) && put_colour(e, 0);
  } else if (two_runs_form(e)) {
    ok = put(e, ACHD_PAL_TWO_RUNS, kAchdPalModeBits) && put_colour(e, 0) && put_colour(e, 1) &&
         put(e, e->apc_CountFlag ? e->apc_Runs : e->apc_Runs - 1, g.apg_P);
    for (uint32_t r = 1; ok && r < e->apc_Runs; ++r) ok = put(e, e->apc_RunStarts[r], g.apg_B);
  } else {
    ok = put(e, ACHD_PAL_LEVELS, kAchdPalModeBits) && put(e, e->apc_Colours - 1u, g.apg_L) &&
         put(e, e->apc_Levels, g.apg_L);
    for (uint32_t c = 0; ok && c < e->apc_Colours; ++c) ok = put_colour(e, c);
    // Level 1 starts at 0 and is not stored, so the list begins with level 2.
    for (uint32_t k = 2; ok && k <= e->apc_Levels; ++k) ok = put(e, e->apc_LevelStarts[k], g.apg_B);
    uint32_t level = 1;
    // Testing the level at the start of a run is enough: a level opens with a new colour, and a
    // new colour opens a run at the same offset.
    for (uint32_t r = 0; ok && r < e->apc_Runs; ++r) {
      const uint32_t from = e->apc_RunStarts[r];
      const uint32_t to = r + 1 < e->apc_Runs ? e->apc_RunStarts[r + 1] : end;
      while (level < e->apc_Levels && e->apc_LevelStarts[level + 1] <= from) ++level;
      for (uint32_t o = from; ok && o < to; ++o) ok = put(e, e->apc_RunColours[r], static_cast<uint8_t>(level));
    }
  }
  // The last bits may still be in the accumulator, and without the flush the tile would end short.
  return ok && acee_acc_flush(&e->apc_Acc, e->apc_Writer);
}

bool cmp_end(ACHD_Engine*) { return true; }

// The tables lie in the same block as the record, so one free releases everything. The writer, job
// and settings are not owned.
void cmp_delete(ACHD_Engine* engine) {
  ACHD_PalCmpEngine* e = cmp(engine);
  if (e) GMM_free(TIMM_get_gmm(e->apc_Alloc), e);
}

// ---- decompression ----

ACHD_PalDcmpEngine* dcmp(ACHD_DcmpEngine* e) { return reinterpret_cast<ACHD_PalDcmpEngine*>(e); }

bool get(ACHD_PalDcmpEngine* e, uint8_t n, uint32_t* v) { return acee_cache_read(&e->apd_Cache, n, v); }

// Reads the bytes in put_colour's order and widths; a short first byte is stored with its upper
// bits zero.
bool get_colour(ACHD_PalDcmpEngine* e, uint32_t index) {
  uint8_t* c = e->apd_Palette + index * e->apd_Geo.apg_BytesPerPixel;
  for (uint16_t b = 0; b < e->apd_Geo.apg_BytesPerPixel; ++b) {
    uint32_t v = 0;
    if (!get(e, b == 0 ? first_byte_bits(e->apd_Geo) : kByteBits, &v)) return false;
    c[b] = static_cast<uint8_t>(v);
  }
  return true;
}

bool dcmp_begin(ACHD_DcmpEngine* engine) {
  ACHD_PalDcmpEngine* e = dcmp(engine);
  e->apd_Mode = 0;
  acee_cache_init(&e->apd_Cache, e->apd_Reader);
  return true;
}

// Mode, palette and offsets are all read by dcmp_prepare.
bool dcmp_read_header_nop(ACHD_DcmpEngine*) { return true; }

// Offsets must rise and stay inside the tile: the stream is not trusted.
bool read_offsets(ACHD_PalDcmpEngine* e, uint32_t* starts, uint32_t from, uint32_t count) {
  // The entry before `from` must already be set, since each offset is compared with its
  // predecessor. Equal offsets are refused too, so no run or level is empty.
  const uint32_t end = uint32_t{e->apd_Geo.apg_Width} * e->apd_Geo.apg_Height;
  for (uint32_t i = from; i < count; ++i) {
    uint32_t o = 0;
    if (!get(e, e->apd_Geo.apg_B, &o) || o <= starts[i - 1] || o >= end) return false;
    starts[i] = o;
  }
  return true;
}

// Leaves the stream at the first pixel index, where dcmp_render continues, so the two must run in
// this order, once each per tile.
bool dcmp_prepare(ACHD_DcmpEngine* engine) {
  ACHD_PalDcmpEngine* e = dcmp(engine);
  const ACHD_PalGeometry& g = e->apd_Geo;
  uint32_t mode = 0;
  if (!get(e, kAchdPalModeBits, &mode)) return false;
  e->apd_Mode = static_cast<uint8_t>(mode);
  const uint32_t end = uint32_t{g.apg_Width} * g.apg_Height;
  if (mode == ACHD_PAL_ONE) {
    e->apd_Colours = 1;
    return get_colour(e, 0);
  }
  if (mode == ACHD_PAL_TWO_RUNS) {
    e->apd_Colours = 2;
    uint32_t n = 0;
    if (!get_colour(e, 0) || !get_colour(e, 1) || !get(e, g.apg_P, &n)) return false;
    // Without the count flag the stream holds the count less one, so a stored 2 means three runs.
    // With the flag set the number is taken as it is, and 0 is possible.
    if (!e->apd_CountFlag) ++n;
    if (n == 0 || n > end) return false;
    e->apd_Runs = n;
    e->apd_RunStarts[0] = 0;
    if (!read_offsets(e, e->apd_RunStarts, 1, n)) return false;
    // The tile's end closes the table, so the last run gets its stop like the others. A count up
    // to the pixel count fits, as the table has one entry more than that.
    e->apd_RunStarts[n] = end;
    return true;
  }
  if (mode != ACHD_PAL_LEVELS) return false;
  uint32_t c1 = 0, levels = 0;
  if (!get(e, g.apg_L, &c1) || !get(e, g.apg_L, &levels)) return false;
  // A palette beyond the capacity, or more levels than the table has, is damaged data.
  if (c1 + 1 > g.apg_Capacity || levels == 0 || levels > g.apg_L) return false;
  e->apd_Colours = static_cast<uint8_t>(c1 + 1);
  e->apd_Levels = static_cast<uint8_t>(levels);
  for (uint32_t c = 0; c < e->apd_Colours; ++c) {
    if (!get_colour(e, c)) return false;
  }
  e->apd_LevelStarts[1] = 0;
  if (!read_offsets(e, e->apd_LevelStarts, 2, levels + 1)) return false;
  // The level count is at most L, so this closing entry is at most index L + 1, the last of the L
  // + 2 allocated.
  e->apd_LevelStarts[levels + 1] = end;
  return true;
}

bool dcmp_render(ACHD_DcmpEngine* engine, uint8_t* out, uint32_t row_step) {
  ACHD_PalDcmpEngine* e = dcmp(engine);
  const ACHD_PalGeometry& g = e->apd_Geo;
  const ACHD_ImgJob* job = e->apd_Job;
  const uint32_t bps = job && job->aij_BitsPerSample == 16 ? 2 : 1;
  const uint32_t before = job ? job->aij_SamplesBefore : 0;
  const uint32_t after = job ? job->aij_SamplesAfter : 0;
  // The step between pixels of the output, which may hold more samples than the job. For an 8-bit
  // plane with one sample before and two after, the step is 4 bytes and the plane's sample is at
  // byte 1.
  const uint32_t pixel = g.apg_BytesPerPixel + (before + after) * bps;
  const uint32_t offset = before * bps;
  const uint32_t w = g.apg_Width;
  const uint32_t end = w * g.apg_Height;
  // Paints pixels [from, to) of one colour, row by row.
  auto paint = [&](uint32_t from, uint32_t to, uint32_t colour) {
    const uint8_t* c = e->apd_Palette + colour * g.apg_BytesPerPixel;
    // Spans are cut at row ends because rows are row_step apart. At width 64, pixels 60 to 129
    // become 60 to 63, 64 to 127 and 128 to 129.
    while (from < to) {
      const uint32_t y = from / w, x = from % w;
      const uint32_t stop = std::min(to, (y + 1) * w);
      acee_fill_span(out + uint64_t{y} * row_step, x, x + (stop - from), c, g.apg_BytesPerPixel, g.apg_BitsPerPixel,
                     pixel, offset);
      from = stop;
    }
  };
  if (e->apd_Mode == ACHD_PAL_ONE) {
    paint(0, end, 0);
    return true;
  }
  if (e->apd_Mode == ACHD_PAL_TWO_RUNS) {
    // Odd runs take colour 1 and even runs colour 0, relying on the alternation kept by the
    // compressor.
    for (uint32_t r = 0; r < e->apd_Runs; ++r) paint(e->apd_RunStarts[r], e->apd_RunStarts[r + 1], r & 1);
    return true;
  }
  for (uint32_t k = 1; k <= e->apd_Levels; ++k) {
    const uint32_t to = e->apd_LevelStarts[k + 1];
    uint32_t o = e->apd_LevelStarts[k];
    while (o < to) {
      uint32_t index = 0;
      // An index may fit its bits and still lie beyond the palette: with five colours, level 3 can
      // read 5, 6 or 7. Pixels painted before such a failure stay in the output.
      if (!get(e, static_cast<uint8_t>(k), &index) || index >= e->apd_Colours) return false;
      paint(o, o + 1, index);
      ++o;
    }
  }
  return true;
}

void dcmp_delete(ACHD_DcmpEngine* engine) {
  ACHD_PalDcmpEngine* e = dcmp(engine);
  if (e) GMM_free(TIMM_get_gmm(e->apd_Alloc), e);
}

// Rounds up to a multiple of 8: 13 becomes 16, and 16 stays.
constexpr uint64_t aligned(uint64_t n) { return (n + 7) & ~uint64_t{7}; }

template <typename T>
T* carve(uint8_t*& p, uint64_t count) {
  // Moves the caller's pointer past the piece, padding included, so the next piece starts
  // 8-aligned.
  T* out = reinterpret_cast<T*>(p);
  p += aligned(count * sizeof(T));
  return out;
}

// One zero-filled block: the record, then the run starts (W x H + 1), the run colours
// (W x H, compression only), the palette and the level starts, each 8-aligned.
template <typename Engine>
Engine* engine_block(TIMM_Inst* alloc, const ACHD_PalGeometry& g, bool run_colours, uint8_t** tail) {
  const uint64_t pixels = uint64_t{g.apg_Width} * g.apg_Height;
  // These terms must match the carve calls of the create functions in count and element size, or
  // the last table would run past the block.
  const uint64_t bytes = aligned(sizeof(Engine)) + aligned((pixels + 1) * 4) + (run_colours ? aligned(pixels) : 0) +
                         aligned(uint64_t{g.apg_Capacity} * g.apg_BytesPerPixel) + aligned((g.apg_L + 2u) * 4);
  auto* block = static_cast<uint8_t*>(GMM_alloc(TIMM_get_gmm(alloc), bytes, 0));
  if (!block) return nullptr;
  std::memset(block, 0, bytes);
  *tail = block + aligned(sizeof(Engine));
  return reinterpret_cast<Engine*>(block);
}

}  // namespace

// The derived widths are written into the caller's settings. The engine keeps the writer, job,
// settings and cluster pointers, so they must outlive its use. Null is returned for missing
// arguments, an unusable geometry or a failed allocation.
ACHD_PalCmpEngine* achd_cmp_palette_engine_create(TIMM_Inst* alloc, ASBD_PartitionWriter* writer, ACHD_ImgJob* job,
                                                  ACHD_CodecSettings* settings, void* cluster, ACHD_PalFailFn fail,
                                                  uint8_t count_flag) {
  if (!alloc || !job || !settings) return nullptr;
  ACHD_PalGeometry g{};
  if (!geometry(&g, settings, job->aij_TileWidth, job->aij_TileHeight, job->aij_BytesPerPixel, job->aij_BitsPerPixel,
                static_cast<uint8_t>(job->aij_ColumnBits + job->aij_RowBits))) {
    return nullptr;
  }
  const uint64_t pixels = uint64_t{g.apg_Width} * g.apg_Height;
  uint8_t* p = nullptr;
  auto* e = engine_block<ACHD_PalCmpEngine>(alloc, g, true, &p);
  if (!e) return nullptr;
  // The pieces are carved in the order in which engine_block lists them.
  e->apc_RunStarts = carve<uint32_t>(p, pixels + 1);
  e->apc_RunColours = carve<uint8_t>(p, pixels);
  e->apc_Palette = carve<uint8_t>(p, uint64_t{g.apg_Capacity} * g.apg_BytesPerPixel);
  e->apc_LevelStarts = carve<uint32_t>(p, g.apg_L + 2u);
  // The callbacks cast the operations pointer back to the whole engine, so this table must be at
  // the record's start.
  e->apc_Ops = ACHD_Engine{cmp_delete, cmp_begin, cmp_add_run, cmp_size, cmp_encode, cmp_end};
  e->apc_Fail = fail;
  e->apc_Cluster = cluster;
  e->apc_Alloc = alloc;
  e->apc_Writer = writer;
  e->apc_Job = job;
  e->apc_Settings = settings;
  e->apc_Geo = g;
  e->apc_CountFlag = count_flag;
  cmp_begin(&e->apc_Ops);
  return e;
}

ACHD_PalDcmpEngine* achd_dcmp_palette_engine_create(ASBD_PartitionWriter* reader, const ACHD_ImgJob* job,
                                                    ACHD_CodecSettings* settings, uint16_t max_bytes_per_pixel,
                                                    uint8_t count_flag) {
  if (!reader || !settings) return nullptr;
  // The allocator registered with the reader's store is preferred, and the reader's own is the
  // fallback.
  TIMM_Inst* alloc = reader->apw_Store && reader->apw_Store->asi_Tios
                         ? static_cast<TIMM_Inst*>(ASTS_get(reader->apw_Store->asi_Tios, 0))
                         : nullptr;
  if (!alloc) alloc = reader->apw_Alloc;
  if (!alloc) return nullptr;
  ACHD_PalGeometry g{};
  // Without a job the tile is taken as 64 x 64 with whole-byte pixels of the given size.
  const bool ok = job ? geometry(&g, settings, job->aij_TileWidth, job->aij_TileHeight, job->aij_BytesPerPixel,
                                 job->aij_BitsPerPixel, static_cast<uint8_t>(job->aij_ColumnBits + job->aij_RowBits))
                      : geometry(&g, settings, kDefaultSide, kDefaultSide, max_bytes_per_pixel,
                                 static_cast<uint16_t>(max_bytes_per_pixel * kByteBits), kDefaultOffsetBits);
  if (!ok) return nullptr;
  const uint64_t pixels = uint64_t{g.apg_Width} * g.apg_Height;
  uint8_t* p = nullptr;
  auto* e = engine_block<ACHD_PalDcmpEngine>(alloc, g, false, &p);
  if (!e) return nullptr;
  e->apd_RunStarts = carve<uint32_t>(p, pixels + 1);
  e->apd_Palette = carve<uint8_t>(p, uint64_t{g.apg_Capacity} * g.apg_BytesPerPixel);
  e->apd_LevelStarts = carve<uint32_t>(p, g.apg_L + 2u);
  // The end position is null, so a caller must test it before calling.
  e->apd_Ops = ACHD_DcmpEngine{dcmp_delete, dcmp_begin, dcmp_read_header_nop, dcmp_prepare, dcmp_render, nullptr};
  e->apd_Alloc = alloc;
  e->apd_Reader = reader;
  e->apd_Job = job;
  e->apd_Settings = settings;
  e->apd_Geo = g;
  // Must equal the flag the tile was compressed with, or the run count is read one off.
  e->apd_CountFlag = count_flag;
  acee_cache_init(&e->apd_Cache, reader);
  return e;
}
