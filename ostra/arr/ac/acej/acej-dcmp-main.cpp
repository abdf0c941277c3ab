// The lossy decompressor instance and its shared tables.
#include <cmath>

#include "ostra/arr/ac/achd/achd.h"
#include "ostra/arr/ac/acej/acej-dcmp.h"
#include "ostra/arr/as/aseu/aseu-arr.h"
#include "ostra/pell/pell-core/ger/ger.h"
#include "ostra/pell/pell-core/gmm/gmm.h"
#include "ostra/ti/timm/timm.h"

namespace {

constexpr const char* kSourceFile = "ostra/arr/ac/acej/acej-dcmp-main";
constexpr const char* kRevision = "$Revision: 32750 $";
constexpr int32_t kMax8 = 255;
constexpr int32_t kMax11 = 2047;
constexpr double kCrRed = 1.402;
constexpr double kCbGreen = -2819.19488;  // -0.34414 x 8192
constexpr double kCrGreen = -5850.23488;  // -0.71414 x 8192
constexpr double kCbBlue = 1.772;

int32_t rounded(double v, double x) { return static_cast<int32_t>(std::trunc(v + (x >= 0 ? 0.5 : -0.5))); }

void tables_fill(ACEJ_DcmpInst* inst) {
  for (uint32_t i = 0; i < kAcejRange8Entries; ++i) {
    const int32_t v = static_cast<int32_t>(i) + kAcejRange8Low;
    inst->adi_Range8[i] = static_cast<uint16_t>(v < 0 ? 0 : v > kMax8 ? kMax8 : v);
  }
  for (uint32_t i = 0; i < kAcejRange11Entries; ++i) {
    const int32_t v = static_cast<int32_t>(i) + kAcejRange11Low;
    inst->adi_Range11[i] = static_cast<uint16_t>(v < 0 ? 0 : v > kMax11 ? kMax11 : v);
  }
  for (uint32_t c = 0; c < kAcejChromaEntries; ++c) {
    const double x = static_cast<int32_t>(c) - kAcejChromaNeutral;
    inst->adi_CrToRed[c] = rounded(kCrRed * x, x);
    inst->adi_CbToGreen[c] = static_cast<int32_t>(std::trunc(kCbGreen * x));
    inst->adi_CrToGreen[c] = static_cast<int32_t>(std::trunc(kCrGreen * x));
    inst->adi_CbToBlue[c] = rounded(kCbBlue * x, x);
  }
}

}  // namespace

ACEJ_DcmpInst* ACEJ_dcmp_inst_create(TIMM_Inst* alloc, GER_Inst* err, const ACEJ_Settings* settings) {
  const GER_Diag diag{GER_location(kAcejDcmpMainFileId, __LINE__),
                      "ACEJ: Failed to allocate memory for ACEJ decomp instance.", "ACEJ_dcmp_inst_create", kSourceFile,
                      kRevision};
  auto* inst = static_cast<ACEJ_DcmpInst*>(achd_alloc_or_raise(alloc, sizeof(ACEJ_DcmpInst), err, diag));
  if (!inst) return nullptr;
  inst->adi_Alloc = alloc;
  inst->adi_Settings = settings;
  tables_fill(inst);
  return inst;
}

void ACEJ_dcmp_inst_destroy(ACEJ_DcmpInst* inst) {
  if (inst) GMM_free(TIMM_get_gmm(inst->adi_Alloc), inst);
}

// ---- decoder stream ----

#include <algorithm>
#include <cstring>

#include "ostra/arr/ac/acej/acej-cmp.h"
#include "ostra/arr/as/asts/asts.h"

namespace {

constexpr uint32_t kLastIndex = 63;
constexpr uint32_t kMaxCodeBits = 16;
constexpr uint32_t kSentinel = 131071;
// The inverse transform puts a zero chroma block at 1028, not the tables' 1024: look
// the chroma tables up that much lower so that neutral decodes as neutral.
constexpr int32_t kChromaBias = 4;

// ---- bytes and bits ----

bool raw_byte(ACEJ_ChannelReader* r, uint32_t* b) {
  uint8_t v = 0;
  if (!ASBD_get_bits8(r->acr_Handle, r->acr_Channel, &v, 8)) return false;
  *b = v;
  return true;
}

// A data byte: FF 00 is FF, further FFs are skipped, a marker is dropped with its FF.
bool data_byte(ACEJ_ChannelReader* r, uint32_t* out) {
  uint32_t b = 0;
  if (!raw_byte(r, &b)) return false;
  if (b != 0xFF) {
    *out = b;
    return true;
  }
  uint32_t n = 0xFF;
  while (n == 0xFF) {
    if (!raw_byte(r, &n)) return false;
  }
  if (n == 0x00) {
    *out = 0xFF;
    return true;
  }
  return raw_byte(r, out);
}

bool fill(ACEJ_ChannelReader* r, uint32_t need) {
  while (r->acr_Count < need) {
    uint32_t b = 0;
    if (!data_byte(r, &b)) return false;
    r->acr_Bits |= b << (24 - r->acr_Count);
    r->acr_Count = static_cast<uint16_t>(r->acr_Count + 8);
  }
  return true;
}

bool take(ACEJ_ChannelReader* r, uint32_t n, uint32_t* v) {
  if (n == 0) {
    *v = 0;
    return true;
  }
  if (!fill(r, n)) return false;
  *v = r->acr_Bits >> (32 - n);
  r->acr_Bits = n == 32 ? 0 : r->acr_Bits << n;
  r->acr_Count = static_cast<uint16_t>(r->acr_Count - n);
  return true;
}

bool symbol(ACEJ_ChannelReader* r, const ACEJ_HuffDecode& t, uint32_t* sym) {
  if (!r->acr_Handle || !fill(r, kMaxCodeBits)) return false;
  for (uint32_t len = 1; len <= kMaxCodeBits; ++len) {
    const int32_t code = static_cast<int32_t>(r->acr_Bits >> (32 - len));
    if (code <= t.ahd_MaxCode[len]) {
      const int32_t at = t.ahd_ValOffset[len] + code;
      if (at < 0 || at > 255) return false;
      *sym = t.ahd_Values[at];
      r->acr_Bits <<= len;
      r->acr_Count = static_cast<uint16_t>(r->acr_Count - len);
      return true;
    }
  }
  return false;  // no code of the table: damaged data
}

int32_t extend(uint32_t v, uint32_t s) {
  if (s == 0) return 0;
  return v < (1u << (s - 1)) ? static_cast<int32_t>(v) + 1 - (1 << s) : static_cast<int32_t>(v);
}

bool value(ACEJ_ChannelReader* r, uint32_t s, int32_t* v) {
  if (s > kMaxCodeBits) return false;
  uint32_t bits = 0;
  if (!take(r, s, &bits)) return false;
  *v = extend(bits, s);
  return true;
}

uint8_t slot_of(const ACEJ_DcmpStream* s, uint32_t block) { return std::min<uint8_t>(s->ads_Slot[block], kAchdQTableSlots - 1); }

bool decode_dc(ACEJ_DcmpStream* s, ACEJ_ChannelReader* r, uint32_t b) {
  uint32_t cat = 0;
  int32_t diff = 0;
  if (!symbol(r, s->ads_Dc, &cat) || !value(r, cat, &diff)) return false;
  int32_t& pred = s->ads_Pred[slot_of(s, b)];
  pred += diff;
  s->ads_Coef[b][0] = pred;
  return true;
}

bool block_sequential(ACEJ_DcmpStream* s, uint32_t b) {
  int32_t* c = s->ads_Coef[b];
  std::memset(c, 0, sizeof s->ads_Coef[b]);
  ACEJ_ChannelReader* r = &s->ads_Channels[1];
  if (!decode_dc(s, r, b)) return false;
  for (uint32_t k = 1; k <= kLastIndex;) {
    uint32_t rs = 0;
    if (!symbol(r, s->ads_Ac, &rs)) return false;
    const uint32_t run = rs >> 4, size = rs & 15;
    if (size == 0) {
      if (run != 15) return true;
      k += 16;
      continue;
    }
    k += run;
    int32_t v = 0;
    if (!value(r, size, &v)) return false;
    c[kAcejZigzag[std::min(k, kAcejZigzagEntries - 1)]] = v;  // past 63: position 63 (padded table)
    ++k;
  }
  return true;
}

bool held(const ACEJ_DcmpStream* s, uint8_t channel) {
  return channel < kAsbdMaxChannels && s->ads_Channels[channel].acr_Handle != nullptr;
}

// Each run/size symbol from the channel of the level where its run starts, each value
// from the level where its coefficient lies; a missing level ends the block.
bool block_levels(ACEJ_DcmpStream* s, uint32_t b) {
  const ACHD_ImgJob* job = s->ads_Job;
  int32_t* c = s->ads_Coef[b];
  std::memset(c, 0, sizeof s->ads_Coef[b]);
  const uint8_t* map = job->aij_LevelChannel;
  if (!held(s, map[1]) || !decode_dc(s, &s->ads_Channels[map[1]], b)) return false;
  for (uint32_t pos = 1; pos <= kLastIndex;) {
    const uint8_t level = job->aij_LevelOf[pos];
    // A level that would begin at index 63 is never coded.
    if (pos == kLastIndex && job->aij_Levels[level][0] == kLastIndex) return true;
    if (level >= kAchdLevelChannels || !held(s, map[level])) return true;
    uint32_t rs = 0;
    if (!symbol(&s->ads_Channels[map[level]], s->ads_Ac, &rs)) return false;
    const uint32_t run = rs >> 4, size = rs & 15;
    if (size == 0) {
      if (run != 15) return true;
      pos += 16;
      continue;
    }
    pos += run;
    if (pos > kLastIndex) return false;  // damaged: a run past the block
    const uint8_t at = job->aij_LevelOf[pos];
    if (at >= kAchdLevelChannels || !held(s, map[at])) return true;
    int32_t v = 0;
    if (!value(&s->ads_Channels[map[at]], size, &v)) return false;
    c[kAcejZigzag[pos]] = v;
    ++pos;
  }
  return true;
}

bool read_refinement(ACEJ_DcmpStream* s, uint8_t channel) {
  std::memset(s->ads_Refine, 0, sizeof s->ads_Refine);
  if (!held(s, channel)) return true;
  for (uint32_t z = 0; z < kAcejRefinementValues; ++z) {
    uint8_t v = 0;
    if (!ASBD_get_bits8(s->ads_Reader, channel, &v, 8)) return false;
    s->ads_Refine[kAcejZigzag[z]] = v;
  }
  return true;
}

bool fine16(const ACEJ_DcmpStream* s) {
  return s->ads_Job->aij_BitsPerSample == 16 && !(s->ads_Inst->adi_Settings && s->ads_Inst->adi_Settings->ajs_SecondLossy);
}

// ---- converters ----

uint32_t bytes_per_sample(const ACHD_ImgJob* job) { return job->aij_BitsPerSample == 16 ? 2 : 1; }

uint32_t pixel_bytes(const ACHD_ImgJob* job) {
  return (uint32_t{job->aij_SamplesBefore} + job->aij_Channels + job->aij_SamplesAfter) * bytes_per_sample(job);
}

void put16(uint8_t* p, uint32_t v) {
  const uint16_t x = static_cast<uint16_t>(v);
  std::memcpy(p, &x, 2);
}

// The sample of block b that serves MCU pixel (x, y), with the block's own position in
// the MCU (luma of subsampled codes) or the chroma replication.
struct Layout {
  uint8_t code;
  uint32_t luma_w, luma_h;  // luma blocks across and down
};

Layout layout_of(const ACHD_ImgJob* job) {
  return Layout{static_cast<uint8_t>(job->aij_Sampling), job->aij_McuWidth / 8u, job->aij_McuHeight / 8u};
}

bool subsampled(uint8_t code) { return code == 2 || code == 3 || code == 4 || code == 13 || code == 14 || code == 15; }
bool has_k(uint8_t code) { return code == 12 || code == 13 || code == 14 || code == 15; }

// Samples of MCU pixel (x, y): Y, Cb, Cr, and K where the code has it.
void samples_at(const ACEJ_DcmpStream* s, const Layout& l, uint32_t x, uint32_t y, uint32_t out[4]) {
  if (!subsampled(l.code)) {
    for (uint32_t b = 0; b < 4 && b < s->ads_Blocks; ++b) out[b] = s->ads_Samples[b][y * 8 + x];
    return;
  }
  const uint32_t lumas = l.luma_w * l.luma_h;
  const uint32_t lb = (y / 8) * l.luma_w + (x / 8);
  out[0] = s->ads_Samples[lb][(y % 8) * 8 + (x % 8)];
  const uint32_t cx = x / l.luma_w, cy = y / l.luma_h;
  out[1] = s->ads_Samples[lumas][cy * 8 + cx];
  out[2] = s->ads_Samples[lumas + 1][cy * 8 + cx];
  out[3] = has_k(l.code) ? s->ads_Samples[lumas + 2 + lb][(y % 8) * 8 + (x % 8)] : 0;
}

int32_t chroma_index(uint32_t c) { return std::clamp(static_cast<int32_t>(c) - kChromaBias, 0, int32_t{kAcejChromaEntries} - 1); }

void rgb8(const ACEJ_DcmpInst* in, uint32_t y, uint32_t cb, uint32_t cr, uint32_t rgb[3]) {
  const int32_t Y = static_cast<int32_t>(y);
  const int32_t b = chroma_index(cb), r = chroma_index(cr);
  auto r8 = [&](int32_t v) { return acej_range8(in, std::clamp(v, kAcejRange8Low, int32_t{kAcejRange8Entries} + kAcejRange8Low - 1)) & 0xFF; };
  rgb[0] = r8((Y + in->adi_CrToRed[r]) >> 3);
  rgb[1] = r8((Y + ((in->adi_CbToGreen[b] + in->adi_CrToGreen[r]) >> 13)) >> 3);
  rgb[2] = r8((Y + in->adi_CbToBlue[b]) >> 3);
}

uint32_t clamp16(int64_t v) { return static_cast<uint32_t>(std::clamp<int64_t>(v, 0, 65535)); }

// The converter of the whole MCU: for each pixel, the coded samples from the blocks.
void convert(ACEJ_DcmpStream* s, uint8_t* mcu, uint32_t row_step) {
  const ACHD_ImgJob* job = s->ads_Job;
  const Layout l = layout_of(job);
  const ACEJ_DcmpInst* in = s->ads_Inst;
  const bool wide = job->aij_BitsPerSample == 16;
  const bool from11 = wide && !fine16(s);
  const bool ycc = in->adi_Settings && in->adi_Settings->ajs_UseYcc && job->aij_ColourTransform && job->aij_Channels < 11 &&
                   (job->aij_ColourChannels == 3 || job->aij_ColourChannels == 4);
  const uint32_t px = pixel_bytes(job);
  const uint32_t bps = bytes_per_sample(job);
  const uint32_t start = job->aij_SamplesBefore * bps;
  const uint32_t coded = job->aij_Channels;
  for (uint32_t y = 0; y < job->aij_McuHeight; ++y) {
    uint8_t* row = mcu + uint64_t{y} * row_step;
    for (uint32_t x = 0; x < job->aij_McuWidth; ++x) {
      uint8_t* p = row + uint64_t{x} * px + start;
      if (!ycc) {
        // One block per channel (codes 0, 1, 12).
        for (uint32_t k = 0; k < coded && k < s->ads_Blocks; ++k) {
          const uint32_t v = s->ads_Samples[k][y * 8 + x];
          if (!wide) {
            p[k] = static_cast<uint8_t>(acej_range8(in, (static_cast<int32_t>(v) - 3) >> 3));
          } else {
            put16(p + 2 * k, from11 ? ((v >> 6) | (v << 5)) : v);
          }
        }
        continue;
      }
      uint32_t smp[4] = {0, 0, 0, 0};
      samples_at(s, l, x, y, smp);
      if (!wide || from11) {
        uint32_t rgb[3];
        rgb8(in, smp[0], smp[1], smp[2], rgb);
        for (uint32_t k = 0; k < 3; ++k) {
          if (wide) {
            put16(p + 2 * k, rgb[k] * 257);
          } else {
            p[k] = static_cast<uint8_t>(rgb[k]);
          }
        }
      } else {
        const int64_t Y = smp[0], cb = smp[1], cr = smp[2];
        put16(p, clamp16(Y + ((22969 * (cr - 32768)) >> 14)));
        put16(p + 2, clamp16(Y + ((-5638 * cb - 11700 * cr + 568131584) >> 14)));
        put16(p + 4, clamp16(Y + ((29031 * (cb - 32768)) >> 14)));
      }
      // Further samples: blocks 3 onward (code 0) or K.
      for (uint32_t k = 3; k < coded; ++k) {
        uint32_t v = 0;
        if (has_k(l.code)) {
          v = smp[3];
        } else if (k < s->ads_Blocks) {
          v = s->ads_Samples[k][y * 8 + x];
        }
        if (!wide) {
          p[k] = static_cast<uint8_t>(v >> 3);
        } else if (!from11) {
          put16(p + 2 * k, v);
        } else {
          put16(p + 2 * k, has_k(l.code) && l.code != 12 ? (v >> 3) * 257 : ((v >> 6) | (v << 5)));
        }
      }
    }
  }
}

bool tile_loop(ACEJ_DcmpStream* s, uint8_t* col, uint32_t row_step, bool levels) {
  const ACHD_ImgJob* job = s->ads_Job;
  std::memset(s->ads_Pred, 0, sizeof s->ads_Pred);
  for (ACEJ_ChannelReader& r : s->ads_Channels) r = ACEJ_ChannelReader{};
  ASBD_PartitionWriter* h = s->ads_Reader;
  const uint8_t room = std::min<uint8_t>(h->apw_ChannelRoom, kAsbdMaxChannels);
  auto open = [&](uint8_t c) {
    if (c < room && job->aij_Partition.asj_Present[c] && h->apw_Channels[c].acs_OpenForRead) {
      s->ads_Channels[c] = ACEJ_ChannelReader{h, c, 0, 0};
    }
  };
  uint8_t refinement = 2;
  if (levels) {
    for (uint8_t c = 1; c < room; ++c) open(c);
    refinement = job->aij_SplitLevel;
  } else {
    open(1);
    if (job->aij_BitsPerSample == 16) open(2);
  }
  if (!held(s, 1)) return false;
  const bool fine = fine16(s);
  for (uint32_t mr = 0; mr < job->aij_McuRows; ++mr) {
    for (uint32_t mc = 0; mc < job->aij_McusPerRow; ++mc) {
      for (uint32_t b = 0; b < s->ads_Blocks; ++b) {
        // The refinement bytes lie on a channel of their own, read directly.
        if (fine && !read_refinement(s, levels ? refinement : 2)) return false;
        if (!(levels ? block_levels(s, b) : block_sequential(s, b))) return false;
        const uint16_t* q = s->ads_Q[slot_of(s, b)];
        if (!q) return false;
        if (fine) {
          acej_idct_16bit(s->ads_Coef[b], s->ads_Refine, q, s->ads_Samples[b]);
        } else {
          acej_idct_11bit(s->ads_Coef[b], q, s->ads_Samples[b], s->ads_Inst);
        }
      }
      uint8_t* mcu = col + uint64_t{mr} * job->aij_McuHeight * row_step + uint64_t{mc} * s->ads_McuStep;
      s->ads_Convert(s, mcu, row_step);
      if (job->aij_DescFlag == 0 && job->aij_Channels == 4) ACEJ_invert_mcu_colours(job, mcu, row_step);
    }
  }
  return true;
}

}  // namespace

void acej_huff_decode_build(ACEJ_HuffDecode* t, const uint8_t bits[16], const uint8_t* values) {
  std::memset(t, 0, sizeof *t);
  uint32_t n = 0;
  for (uint32_t i = 0; i < 16; ++i) n += bits[i];
  for (uint32_t i = 0; i < n && i < 256; ++i) t->ahd_Values[i] = values[i];
  int32_t code = 0;
  int32_t k = 0;
  t->ahd_MaxCode[0] = -1;
  for (uint32_t len = 1; len <= 16; ++len) {
    if (bits[len - 1] == 0) {
      t->ahd_MaxCode[len] = -1;
    } else {
      t->ahd_ValOffset[len] = k - code;
      code += bits[len - 1];
      k += bits[len - 1];
      t->ahd_MaxCode[len] = code - 1;
    }
    code <<= 1;
  }
  t->ahd_MaxCode[17] = static_cast<int32_t>(kSentinel);
}

void acej_idct_11bit(int32_t c[kAcejDcmpBlock], const uint16_t q[kAcejDcmpBlock], uint16_t out[kAcejDcmpBlock],
                     const ACEJ_DcmpInst* inst) {
  int32_t w[kAcejDcmpBlock];
  for (uint32_t r = 0; r < 8; ++r) {
    const int32_t* cr = c + 8 * r;
    int32_t d[8];
    for (uint32_t j = 0; j < 8; ++j) d[j] = static_cast<int32_t>(static_cast<uint32_t>(cr[j]) * q[8 * r + j]);
    int32_t* o = w + 8 * r;
    if (!(cr[1] | cr[2] | cr[3] | cr[4] | cr[5] | cr[6] | cr[7])) {
      for (uint32_t j = 0; j < 8; ++j) o[j] = (d[0] + 1) >> 1;
      continue;
    }
    const int32_t A = (d[0] << 9) + (d[4] << 9), B = (d[0] << 9) - (d[4] << 9);
    const int32_t Z = 277 * (d[2] + d[6]), t2 = Z - 946 * d[6], t3 = Z + 392 * d[2];
    const int32_t e0 = A + t3 + 512, e3 = A - t3 + 512, e1 = B + t2 + 512, e2 = B - t2 + 512;
    const int32_t P = (d[1] << 7) + (d[7] << 7), M = (d[1] << 7) - (d[7] << 7);
    const int32_t a0 = P + 181 * d[3], a1 = P - 181 * d[3], a2 = M + 181 * d[5], a3 = M - 181 * d[5];
    const int32_t R = 213 * (a0 + a2), o0 = (R - 71 * a2) >> 6, o1 = (R - 355 * a0) >> 6;
    const int32_t S = 251 * (a1 + a3), o2 = (S - 201 * a1) >> 6, o3 = (S - 301 * a3) >> 6;
    o[0] = (e0 + o0) >> 10, o[1] = (e1 + o2) >> 10, o[2] = (e2 + o3) >> 10, o[3] = (e3 + o1) >> 10;
    o[4] = (e3 - o1) >> 10, o[5] = (e2 - o3) >> 10, o[6] = (e1 - o2) >> 10, o[7] = (e0 - o0) >> 10;
  }
  // L(v): the level shift of 1024 and the clamp; transform results beyond the table
  // come only from damaged data and are clamped as well.
  auto L = [&](int32_t v) {
    const int32_t i = std::clamp((v >> 8) + 1024, kAcejRange11Low, int32_t{kAcejRange11Entries} + kAcejRange11Low - 1);
    return acej_range11(inst, i);
  };
  for (uint32_t j = 0; j < 8; ++j) {
    int32_t y[8];
    for (uint32_t r = 0; r < 8; ++r) y[r] = w[8 * r + j];
    uint16_t col[8];
    if (!(y[1] | y[2] | y[3] | y[4] | y[5] | y[6] | y[7])) {
      const uint16_t v = L((y[0] << 9) + 1024);
      for (uint16_t& x : col) x = v;
    } else {
      const int32_t A = (y[0] << 9) + (y[4] << 9), B = (y[0] << 9) - (y[4] << 9);
      const int32_t Z = 277 * (y[2] + y[6]), t2 = Z - 946 * y[6], t3 = Z + 392 * y[2];
      const int32_t e0 = A + t3 + 1024, e3 = A - t3 + 1024, e1 = B + t2 + 1024, e2 = B - t2 + 1024;
      const int32_t P = (y[1] << 7) + (y[7] << 7), M = (y[1] << 7) - (y[7] << 7);
      const int32_t a0 = (P + 181 * y[3]) >> 6, a1 = (P - 181 * y[3]) >> 6, a2 = (M + 181 * y[5]) >> 6,
                    a3 = (M - 181 * y[5]) >> 6;
      const int32_t R = 213 * (a0 + a2), o0 = R - 71 * a2, o1 = R - 355 * a0;
      const int32_t S = 251 * (a1 + a3), o2 = S - 201 * a1, o3 = S - 301 * a3;
      col[0] = L(e0 + o0), col[1] = L(e1 + o2), col[2] = L(e2 + o3), col[3] = L(e3 + o1);
      col[4] = L(e3 - o1), col[5] = L(e2 - o3), col[6] = L(e1 - o2), col[7] = L(e0 - o0);
    }
    for (uint32_t r = 0; r < 8; ++r) out[8 * r + j] = col[r];
  }
}

void acej_idct_16bit(const int32_t c[kAcejDcmpBlock], const uint16_t refine[kAcejDcmpBlock],
                     const uint16_t q[kAcejDcmpBlock], uint16_t out[kAcejDcmpBlock]) {
  constexpr double c1 = 0.980785280403, c2 = 0.923879532511, c3 = 0.831469612303, c4 = 0.707106781187,
                   c5 = 0.55557023302, c6 = 0.382683432365, c7 = 0.195090322016;
  double x[kAcejDcmpBlock];
  for (uint32_t k = 0; k < kAcejDcmpBlock; ++k) {
    int64_t v = int64_t{c[k]} * q[k];
    if (k < kAcejRefinementValues || refine[k]) v += refine[k];
    x[k] = static_cast<double>(v);
  }
  auto one = [&](const double* X, double* Y, uint32_t stride) {
    const double p1 = X[1 * stride] * c1 + X[7 * stride] * c7, q1 = X[1 * stride] * c7 - X[7 * stride] * c1;
    const double p3 = X[3 * stride] * c3 + X[5 * stride] * c5, q3 = X[5 * stride] * c3 - X[3 * stride] * c5;
    const double e0 = (X[0] + X[4 * stride]) * c4, e1 = (X[0] - X[4 * stride]) * c4;
    const double f2 = X[2 * stride] * c2 + X[6 * stride] * c6, f6 = X[2 * stride] * c6 - X[6 * stride] * c2;
    const double s0 = p1 + p3, s1 = p1 - p3, u0 = q1 + q3, u1 = q1 - q3;
    const double g0 = e0 + f2, g3 = e0 - f2, g1 = e1 + f6, g2 = e1 - f6;
    const double h1 = (s1 + u1) * c4, h2 = (s1 - u1) * c4;
    const double res[8] = {g0 + s0, g1 + h1, g2 + h2, g3 + u0, g3 - u0, g2 - h2, g1 - h1, g0 - s0};
    for (uint32_t i = 0; i < 8; ++i) Y[i * stride] = res[i];
  };
  double tmp[kAcejDcmpBlock], res[kAcejDcmpBlock];
  for (uint32_t r = 0; r < 8; ++r) one(x + 8 * r, tmp + 8 * r, 1);
  for (uint32_t j = 0; j < 8; ++j) one(tmp + j, res + j, 8);
  for (uint32_t k = 0; k < kAcejDcmpBlock; ++k) {
    const double v = res[k] * 0.25 + 32768;
    out[k] = static_cast<uint16_t>(v < 0 ? 0 : v > 65535 ? 65535 : std::trunc(v));
  }
}

void acej_dcmp_select_converter(ACEJ_DcmpStream* s) { s->ads_Convert = convert; }

ACEJ_DcmpStream* ACEJ_dcmp_stream_create(ACEJ_DcmpInst* inst, ASBD_PartitionWriter* reader, const ACHD_ImgJob* job) {
  if (!inst || !reader || !job || job->aij_BlocksPerMcu == 0 || job->aij_BlocksPerMcu > kAchdMaxBlocksPerMcu) return nullptr;
  TIMM_Inst* alloc = reader->apw_Store && reader->apw_Store->asi_Tios
                         ? static_cast<TIMM_Inst*>(ASTS_get(reader->apw_Store->asi_Tios, 0))
                         : nullptr;
  if (!alloc) alloc = inst->adi_Alloc;
  auto* s = static_cast<ACEJ_DcmpStream*>(GMM_alloc(TIMM_get_gmm(alloc), sizeof(ACEJ_DcmpStream), 0));
  if (!s) return nullptr;
  std::memset(s, 0, sizeof *s);
  s->ads_Inst = inst;
  s->ads_Reader = reader;
  s->ads_Job = job;
  s->ads_Alloc = alloc;
  s->ads_Blocks = job->aij_BlocksPerMcu;
  for (uint32_t b = 0; b < s->ads_Blocks; ++b) s->ads_Slot[b] = job->aij_Components[b];
  const uint32_t bps = bytes_per_sample(job);
  s->ads_McuStep = (uint32_t{job->aij_SamplesBefore} + job->aij_Channels + job->aij_SamplesAfter) * bps * job->aij_McuWidth;
  acej_huff_decode_build(&s->ads_Dc, kAcejDcBits, kAcejDcValues);
  acej_huff_decode_build(&s->ads_Ac, kAcejAcBits, kAcejAcValues);
  acej_dcmp_select_converter(s);
  return s;
}

void ACEJ_dcmp_stream_delete(ACEJ_DcmpStream* s) {
  if (s) GMM_free(TIMM_get_gmm(s->ads_Alloc), s);
}

bool ACEJ_dcmp_stream_decode(ACEJ_DcmpStream* s, uint8_t* col, uint32_t row_step) {
  return tile_loop(s, col, row_step, s->ads_Job->aij_BmpCmpMethod != ACHD_BMP_BASELINE);
}
