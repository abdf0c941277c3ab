// Image compression jobs: quality levels, spectral level tables, sampling layouts,
// sizes, memory estimates, lowering the quality and deleting.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "ostra/arr/ac/achd/achd-job.h"
#include "ostra/arr/ac/achd/achd.h"
#include "ostra/arr/ar/arut/arr-mem-estimator.h"
#include "ostra/pell/pell-core/gmm/gmm.h"
#include "ostra/ti/timm/timm.h"

namespace {

// Level 1 holds coefficient 0 alone, so the levels from 2 on share coefficients 1 to 63. The nine
// base widths add up to exactly 63.
constexpr uint8_t kLastCoefficient = 63;
constexpr uint8_t kFirstAcLevel = 2;
constexpr uint8_t kLastLevel = 10;
// Base widths of the spectral levels 2 to 10.
constexpr uint8_t kLevelWidths[kLastLevel + 1] = {0, 0, 3, 4, 4, 6, 7, 10, 10, 10, 9};
// 16-bit jobs split the levels where the level reaching this coefficient begins.
constexpr uint8_t kSplitLastFrom = 50;
// A level that reaches coefficient 50 but begins at 33 or lower stays whole, and the split falls
// after it.
constexpr uint8_t kSplitFirstUpTo = 33;
constexpr uint8_t kLevelChannelEnd = 14;

// Forecast constants: the share of the bytes kept and the fixed lossy saving.
constexpr double kForecastLossyShare = 0.14;
constexpr double kForecastBase = 0.235;
constexpr float kForecastLossySaving = 409600.0f;

// One MCU shape: its size in pixels, its number of blocks and the component each block belongs to.
// Only the first `blocks` entries of components count; the rest are zero.
struct Layout {
  uint32_t code;
  uint8_t mcu_w, mcu_h, blocks;
  uint8_t components[kAchdMaxBlocksPerMcu];
};
constexpr Layout kLayouts[] = {
    {1, 8, 8, 3, {0, 1, 2}},
    {2, 16, 8, 4, {0, 0, 1, 2}},
    {3, 8, 16, 4, {0, 0, 1, 2}},
    {4, 16, 16, 6, {0, 0, 0, 0, 1, 2}},
    {12, 8, 8, 4, {0, 1, 2, 3}},
    {13, 16, 16, 10, {0, 0, 0, 0, 1, 2, 3, 3, 3, 3}},
    {14, 8, 16, 6, {0, 0, 1, 2, 3, 3}},
    {15, 16, 8, 6, {0, 0, 1, 2, 3, 3}},
};

// Bounds every loop over the partition's per-channel arrays, whatever count the job stores.
uint8_t channels_of(const ACHD_ImgJob* job) {
  return std::min<uint8_t>(job->aij_Partition.asj_ChannelCount, static_cast<uint8_t>(kAsbdMaxChannels));
}

// L of the size queries: every channel for -1, else the job's quality level.
uint8_t size_level(const ACHD_ImgJob* job, int32_t quality_level) {
  // Negative levels other than -1 wrap in the cast: -2 becomes 254, which the next line cuts to
  // the channel count.
  const uint8_t l = quality_level == -1 ? channels_of(job) : ACHD_quality_level(job, quality_level);
  return std::min(l, channels_of(job));
}

}  // namespace

// Shrinks the distance to kAchdMaxQuality by the job's scale and rounds the result up. With a
// scale of 4, a level 6 below the maximum lands 1.5 below it and becomes 1 below. Levels up to the
// floor, and jobs with a scale of 1 or less, pass unchanged; a scaled level never drops under the
// floor.
uint8_t ACHD_quality_level(const ACHD_ImgJob* job, int32_t level) {
  const double f = job->aij_QualityScale;
  if (level <= kAchdLossyQualityFloor || f <= 1.0) return static_cast<uint8_t>(level);
  const double x = kAchdMaxQuality - (kAchdMaxQuality - level) / f;
  int64_t c = static_cast<int64_t>(x);
  // The cast cuts the fraction off, so adding one whenever something was cut gives the ceiling.
  if (x > static_cast<double>(c)) ++c;
  c = std::min<int64_t>(c, kAchdMaxQuality);
  return static_cast<uint8_t>(std::max<int64_t>(c, kAchdLossyQualityFloor));
}

// Sampling code 0 builds a layout with one 8x8 block per channel; other codes must be in kLayouts.
// The job is written only after all checks have passed, so a false return leaves it as it was.
bool achd_job_sampling_layout(ACHD_ImgJob* job, uint32_t sampling) {
  Layout plain{0, 8, 8, job->aij_Channels, {}};
  const Layout* l = nullptr;
  if (sampling == 0) {
    if (plain.blocks == 0 || plain.blocks > kAchdMaxBlocksPerMcu) return false;
    for (uint8_t k = 0; k < plain.blocks; ++k) plain.components[k] = k;
    l = &plain;
  } else {
    for (const Layout& c : kLayouts) {
      if (c.code == sampling) l = &c;
    }
    if (!l) return false;
  }
  // A tile smaller than one MCU would give zero rows or zero MCUs per row.
  if (job->aij_TileWidth < l->mcu_w || job->aij_TileHeight < l->mcu_h) return false;
  job->aij_Sampling = sampling;
  job->aij_McuWidth = l->mcu_w;
  job->aij_McuHeight = l->mcu_h;
  job->aij_McuRows = static_cast<uint16_t>(job->aij_TileHeight / l->mcu_h);
  job->aij_McusPerRow = static_cast<uint16_t>(job->aij_TileWidth / l->mcu_w);
  job->aij_McusPerTile = static_cast<uint16_t>(job->aij_McuRows * job->aij_McusPerRow);
  job->aij_BlocksPerMcu = l->blocks;
  std::memcpy(job->aij_Components, l->components, sizeof job->aij_Components);
  return true;
}

// Lays the levels end to end, each starting one coefficient after the previous one ends. Unscaled,
// level 2 is 1 to 3, level 3 is 4 to 7, and level 10 ends at 63. Returns one more than the last
// level used, plus one for 16-bit jobs: 11 or 12 when unscaled.
uint8_t achd_job_levels_init(ACHD_ImgJob* job) {
  const float s = job->aij_SpectralScale;
  std::memset(job->aij_Levels, 0, sizeof job->aij_Levels);
  std::memset(job->aij_LevelOf, 0, sizeof job->aij_LevelOf);
  job->aij_Levels[1][0] = job->aij_Levels[1][1] = 0;
  job->aij_LevelOf[0] = 1;
  uint8_t n = kAchdSpectralLevels;
  uint8_t k = kFirstAcLevel;
  for (; k <= kLastLevel; ++k) {
    const uint32_t first = job->aij_Levels[k - 1][1] + 1u;
    uint32_t width = kLevelWidths[k];
    if (s > 1.0f) width = static_cast<uint32_t>(static_cast<float>(width) * s);
    uint32_t last = first + width - 1;
    // With a scale of 2, level 7 would run from 49 to 68; it is cut to 63, the loop ends and n
    // becomes 8.
    if (width == 0 || last > kLastCoefficient || last <= first) last = kLastCoefficient;
    job->aij_Levels[k][0] = static_cast<uint8_t>(first);
    job->aij_Levels[k][1] = static_cast<uint8_t>(last);
    for (uint32_t i = first; i <= last; ++i) job->aij_LevelOf[i] = k;
    if (last == kLastCoefficient) {
      n = static_cast<uint8_t>(k + 1);
      break;
    }
  }
  // Levels past the last used one are parked at 63 to 63. aij_LevelOf is not touched, so
  // coefficient 63 still belongs to level k.
  for (uint32_t j = k + 1u; j <= kLastLevel; ++j) job->aij_Levels[j][0] = job->aij_Levels[j][1] = kLastCoefficient;

  for (uint8_t c = 0; c < kAchdLevelChannels; ++c) job->aij_LevelChannel[c] = c;
  job->aij_LevelChannelEnd = kLevelChannelEnd;
  job->aij_SplitLevel = 0;
  if (job->aij_BitsPerSample == 16) {
    uint8_t split = 0;
    for (uint8_t l = kFirstAcLevel; l <= kLastLevel && split == 0; ++l) {
      if (job->aij_Levels[l][1] >= kSplitLastFrom) {
        // Unscaled, level 9 (45 to 54) is the first to reach 50 and begins above 33, so the split
        // is 9. With a scale of 8, level 3 covers 25 to 56, begins below 33, and the split is 4.
        split = static_cast<uint8_t>(l + (job->aij_Levels[l][0] <= kSplitFirstUpTo ? 1 : 0));
      }
    }
    if (split == 0) split = kLastLevel + 1;
    job->aij_SplitLevel = split;
    // Levels from the split on move up one channel, so no level maps to the split channel itself.
    // With a split of 9, level 9 goes to channel 10 and level 10 to 11.
    for (uint8_t l = split; l < kLevelChannelEnd; ++l) job->aij_LevelChannel[l] = static_cast<uint8_t>(l + 1);
    job->aij_LevelChannel[kLevelChannelEnd] = kLevelChannelEnd;
    ++n;
  }
  return n;
}

// Quality can only go down here. Both counters are zeroed first, so the early returns report
// nothing released.
void ACHD_cmp_lower_quality(ACHD_Inst*, ACHD_ImgJob* job, ASBD_Inst* asbd, int32_t quality_level,
                            uint64_t* released_reserved, uint64_t* released_data) {
  if (released_reserved) *released_reserved = 0;
  if (released_data) *released_data = 0;
  if (!job || job->aij_Quality <= kAchdLossyQualityFloor) return;
  uint8_t level = ACHD_quality_level(job, quality_level);
  // Channel 1 holds every lossy tile's DC codes while channel 0 keeps its marker: a
  // lossy job below level 2 would keep markers of tiles without data.
  if (job->aij_CmpMode == ACHD_CMP_MODE_ALL || job->aij_CmpMode == ACHD_CMP_MODE_LOSSY) {
    level = std::max(level, kAchdLossyQualityFloor);
  }
  // The sign needs its own test because the cast can turn a negative level into a small one: -255
  // becomes 1.
  if (quality_level < 0 || level >= job->aij_Quality) return;
  job->aij_Quality = level;
  asbd_partition_release(asbd, &job->aij_Partition, level, released_reserved, released_data);
}

void achd_job_release(ASBD_Inst* asbd, ASBD_Job* partition) {
  asbd_partition_release(asbd, partition, 0, nullptr, nullptr);
  if (!partition->asj_VirtualLists) return;
  for (uint32_t i = 0; i < partition->asj_VirtualListCount; ++i) {
    if (partition->asj_VirtualLists[i]) ASBD_virtual_list_free(asbd, partition->asj_VirtualLists[i]);
  }
  if (asbd) GMM_free(TIMM_get_gmm(asbd->asi_Alloc), partition->asj_VirtualLists);
  // Clearing the pointer and count keeps a repeated call from freeing the lists twice.
  partition->asj_VirtualLists = nullptr;
  partition->asj_VirtualListCount = 0;
}

void ACHD_delete_img(ACHD_Inst* achd, ASBD_Inst* asbd, ACHD_ImgJob* job) {
  if (!job) return;
  if (job->aij_JpegLs && achd) GMM_free(TIMM_get_gmm(achd->ahi_Alloc), job->aij_JpegLs);
  achd_job_release(asbd, &job->aij_Partition);
  // The wipe must follow both releases, which read their pointers from the job, and must precede
  // the deleted mark, which it would erase.
  std::memset(job, 0, sizeof *job);
  job->aij_ImageId = kAchdDeletedImageId;
}

uint64_t ACHD_get_job_data_size(const ACHD_ImgJob* job, int32_t quality_level) {
  const uint8_t l = size_level(job, quality_level);
  uint64_t sum = 0;
  for (uint8_t c = 0; c < l; ++c) sum += job->aij_Partition.asj_DataBytes[c];
  return sum;
}

// Returns the same sum as ACHD_get_job_data_size, since skipped channels hold no bytes. The
// estimator is optional and gets two entries per filled channel: its blocks, then both tables
// together.
uint64_t ACHD_estimate_job_memory(const ACHD_ImgJob* job, int32_t quality_level, ARR_MemEstimator* est) {
  const uint8_t l = size_level(job, quality_level);
  const ASBD_Job& p = job->aij_Partition;
  uint64_t sum = 0;
  for (uint8_t c = 0; c < l; ++c) {
    if (p.asj_DataBytes[c] == 0) continue;
    if (est) {
      ARR_mem_estimator_add(est, 1, p.asj_BlockBytes[c]);
      ARR_mem_estimator_add(est, 1, p.asj_TableBytes[c] + p.asj_SizeTableBytes[c]);
    }
    sum += p.asj_DataBytes[c];
  }
  return sum;
}

uint64_t ACHD_job_pending_bytes(const ACHD_ImgJob* job) {
  if (job->aij_CmpMode != ACHD_CMP_MODE_ALL) return 0;
  const uint64_t level1 = ACHD_get_job_data_size(job, 1);
  // Holds the difference at 0, because the unsigned subtraction would wrap when more bytes were
  // counted than level 1 holds.
  return level1 > job->aij_CountedBytes ? level1 - job->aij_CountedBytes : 0;
}

// Scales the bytes by a share that grows with the lossy part r, then takes off a saving
// proportional to r. With half the pixels lossy and 10,000,000 bytes, 0.305 of them less 204,800
// gives about 2,845,200.
int64_t ACHD_job_size_forecast(const ACHD_ImgJob* job, uint64_t bytes) {
  const uint32_t units = uint32_t{job->aij_TileWidth} * job->aij_TileHeight * job->aij_TileCount;
  if (units == 0) return 0;
  // The counter is read atomically because it may change meanwhile; relaxed order is enough since
  // no other data is read on the strength of it. atomic_ref needs a non-const object, hence the
  // cast.
  const uint32_t lossy =
      std::atomic_ref<uint32_t>(const_cast<uint32_t&>(job->aij_LossyPixels)).load(std::memory_order_relaxed);
  const float r = static_cast<float>(lossy) / static_cast<float>(units);
  const float saving = r * kForecastLossySaving;
  const double v = (static_cast<double>(r) * kForecastLossyShare + kForecastBase) * static_cast<double>(bytes) -
                   static_cast<double>(saving);
  // For few bytes the saving can exceed the kept share and make v negative; such a forecast
  // becomes 0.
  if (!(v >= 1.0)) return 0;
  // Beyond the 32-bit range the truncation would be undefined: saturate.
  if (v >= static_cast<double>(INT32_MAX)) return INT32_MAX;
  return static_cast<int32_t>(v);
}
