// The image store's memory estimates, which the face estimate and the size-limit
// checks read.
#include <algorithm>

#include "ostra/arr/ac/achd/achd.h"
#include "ostra/arr/ac/acdi/acdi.h"
#include "ostra/arr/ap/apcr/apcr-caps.h"
#include "ostra/arr/ar/arut/arr-mem-estimator.h"
#include "ostra/arr/as/aseu/aseu-arr.h"
#include "ostra/pell/pell-core/ger/ger.h"

namespace {

// Estimates the memory of the store's images and shrinks them towards a wanted size. Shrinking
// first forecasts the saving without touching an image, then lowers the maximum level or
// recompresses, recounts each changed record and rebuilds a marked band's lists before measuring
// again. The steps share adi_MaxLevel, which this code only lowers, and adi_ImageMemory, which
// follows each recount. In the squeezing and fitting functions a missed target still answers true,
// so callers must read the output flags or ask their callback again.
constexpr uint64_t kStoreRecordBytes = 512;   // fixed, not sizeof: the same figure on every build
constexpr uint64_t kAsbdRecordBytes = 160;
constexpr uint64_t kPoolRecordBytes = 272;
constexpr uint64_t kHashEntryBytes = 8;

struct BandPredicate {
  uint8_t bit;
};

// Called back for pool elements of both record types, which works because the image info comes
// first in each.
bool marked_for(uint32_t, void* element, void* context) {
  return (static_cast<const ACDI_ImageInfo*>(element)->aii_BandMarks & static_cast<BandPredicate*>(context)->bit) != 0;
}

}  // namespace

uint64_t acdi_mem_estimate(ACDI_Inst* s, bool marked_only, uint8_t band, ARR_MemEstimator* est) {
  uint64_t total = 0;
  BandPredicate pred{static_cast<uint8_t>(1u << (band & 3))};
  if (marked_only) {
    total += ASGS_idx_inst_mem_size_matching(&s->adi_Pools.ajs_Compressed, marked_for, &pred, est);
    total += ASGS_idx_inst_mem_size_matching(&s->adi_Pools.ajs_Raw, marked_for, &pred, est);
  } else {
    total += ASGS_idx_inst_mem_size(&s->adi_Pools.ajs_Compressed, est);
    total += ASGS_idx_inst_mem_size(&s->adi_Pools.ajs_Raw, est);
  }
  if (s->adi_Primary) total += ASGS_idx_inst_mem_size(&s->adi_Primary->asi_Blocks, est);
  if (s->adi_Secondary) total += ASGS_idx_inst_mem_size(&s->adi_Secondary->asi_Blocks, est);
  if (s->adi_Achd) total += ASGS_idx_inst_mem_size(&s->adi_Achd->ahi_QTablePool, est);
  ARR_mem_estimator_add(est, 1, marked_only && band < kAcdiBands ? s->adi_Bands[band].abr_Bytes : s->adi_ImageMemory);
  return total + ARR_mem_estimator_take_total(est);
}

// With this one fillmap type the answer is 0 and the estimator is left untouched.
uint64_t acdi_job_mem_estimate(ACDI_Inst* s, bool marked_only, uint8_t band, ARR_MemEstimator* est) {
  if (s->adi_RenderCaps && s->adi_RenderCaps->apc_FillmapFormatType == ARR_LMAR_FILLMAP) return 0;
  return acdi_mem_estimate(s, marked_only, band, est);
}

uint64_t acdi_inst_mem_size(ACDI_Inst* s, ARR_MemEstimator* est) {
  uint64_t total = s->adi_Achd ? ACHD_estimate_inst_memory(s->adi_Achd, est) : 0;
  ARR_mem_estimator_add(est, 1, kStoreRecordBytes);
  ARR_mem_estimator_add(est, 1, kAsbdRecordBytes);
  ARR_mem_estimator_add(est, 1, kPoolRecordBytes);
  // Each slot costs 8 bytes, a 4-byte id and a 4-byte key: 128 slots add 1024. A table without
  // slots adds 0.
  ARR_mem_estimator_add(est, 1, kHashEntryBytes * static_cast<uint64_t>(s->adi_Hash.aht_Size > 0 ? s->adi_Hash.aht_Size : 0));
  return total + ARR_mem_estimator_take_total(est);
}

// ---- degrading, recompression, squeeze and fitting ----

namespace {

constexpr const char* kSourceFile = "ostra/arr/ac/acdi/acdi-image-degrade";
constexpr uint32_t kFileId = 10978;
constexpr int32_t kSqueezeFloor = 5;   // squeezing keeps at least this level
constexpr int32_t kFitFloor = 2;       // fitting goes down to the lossy floor
constexpr double kHighQualityShare = 0.7;
constexpr float kPixelCoverLimit = 1.5f;
constexpr double kSecondLevelShare = 0.15;
constexpr double kForecastShare = 0.85;
constexpr uint16_t kQStep = 5;         // a degrading recompression's coarser q

void raise(GER_Inst* err, uint32_t line, uint32_t code, const char* message, const char* function) {
  GER_Diag d{GER_location(kFileId, line), message, function, kSourceFile, nullptr};
  GER_raise(err, kAseuArrClass, code, &d);
}

// Without marked_only every image passes; with it, a band above 3 matches none.
bool in_band(const ACDI_ImageInfo& info, bool marked_only, uint8_t band) {
  return !marked_only || (band < kAcdiBands && (info.aii_BandMarks & (1u << band)) != 0);
}

// Every compressed record (the image's parts too); fn answers false to stop.
template <typename Fn>
bool each_in_pool(ASGS_IdxInst* pool, Fn fn) {
  ASGS_Iter it;
  uint32_t id;
  bool go = true;
  for (void* e = ASGS_idx_iter_first(pool, &it, __FILE__, __LINE__, &id); e && go; e = ASGS_idx_iter_next(&it, &id)) {
    go = fn(e);
  }
  // Reached on an early stop too, so the iterator is ended either way.
  ASGS_iter_end(&it);
  return go;
}

template <typename Fn>
bool each_compressed(ACDI_Inst* s, Fn fn) {
  return each_in_pool(&s->adi_Pools.ajs_Compressed, [&](void* e) {
    auto* r = static_cast<ACDI_CompressedRecord*>(e);
    return r->acr_Info.aii_Kind != kAcdiKindCompressed || fn(r);
  });
}

uint64_t q_factor_max(const ACDI_Inst* s) { return s->adi_Achd ? s->adi_Achd->ahi_Settings.achs_Lossy.ajs_QFactorMax : 0; }

// Uses the caller's estimator, or its own when none is given. In that case est points into the
// object itself, so a copy would still point at the first one's member.
struct LocalEstimator {
  ARR_MemEstimator local;
  ARR_MemEstimator* est;
  LocalEstimator(const ACDI_Inst* s, ARR_MemEstimator* given) : local{}, est(given) {
    if (!est) {
      acdi_estimator_init(s, &local);
      est = &local;
    }
  }
};

// Re-counts the record's data bytes and memory at its current level.
void recount(ACDI_Inst* s, ACDI_CompressedRecord* r, ARR_MemEstimator* est) {
  const uint64_t old = r->acr_Info.aii_Memory;
  // The estimator is emptied before and after use, so a caller must not keep a running sum in it
  // across a recount.
  ARR_mem_estimator_reset(est);
  r->acr_Info.aii_DataBytes = ACHD_estimate_job_memory(&r->acr_Job, -1, est);
  r->acr_Info.aii_Memory = ARR_mem_estimator_take_total(est);
  // Swaps the record's old share of the store total for the new one: a total of 1000 with 300
  // replaced by 120 becomes 820. The old share is held back at 0 so the unsigned total cannot
  // wrap.
  s->adi_ImageMemory = (s->adi_ImageMemory > old ? s->adi_ImageMemory - old : 0) + r->acr_Info.aii_Memory;
}

// Picks the transform by channel count once YCC, transforms and a subsampling mode are all on:
// with 1x1, 3 channels give 1; with other modes, 4 channels give 13 and 3 give 4. The rest get 0.
uint32_t recompression_transform(const ACDI_Inst* s, uint32_t channels) {
  const ARR_RocCapabilities* roc = s->adi_RenderCaps ? &s->adi_RenderCaps->apc_RocCaps : nullptr;
  if (!roc || !roc->acc_UseYcc || !s->adi_TransformsEnabled || roc->acc_JpegSubSampleSize == ARR_JPEG_SUBSAMPLE_NONE) {
    return 0;
  }
  if (roc->acc_JpegSubSampleSize == ARR_JPEG_SUBSAMPLE_1x1) return channels == 3 ? 1 : 0;
  return channels == 4 ? 13 : channels == 3 ? 4 : 0;
}

// After images changed, a marked band's lists are built again.
bool refresh(ACDI_Inst* s, ARR_MemEstimator* est, bool marked_only, uint8_t band, GER_Inst* err) {
  if (!marked_only || !s->adi_Banded) return true;
  // The old lists must go first: the preparation skips records that still have one and adds to the
  // band's byte total instead of replacing it.
  acdi_release_hook_call(s, band);
  return ACDI_marked_tiles_serialisation_prepare(s, band, est, err);
}

// A band's figure is as old as its last list preparation, so refresh has to run before this can
// show a saving.
uint64_t current_memory(const ACDI_Inst* s, bool marked_only, uint8_t band) {
  return marked_only && band < kAcdiBands ? s->adi_Bands[band].abr_Bytes : s->adi_ImageMemory;
}

uint64_t less(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

void acdi_estimator_init(const ACDI_Inst* s, ARR_MemEstimator* est) {
  const ARR_ReceptorCapabilities* c = s->adi_RenderCaps;
  ARR_mem_estimator_init(est, c ? c->apc_DeviceInitialOverhead : 0, c ? c->apc_DeviceBlockOverhead : 0,
                         c ? c->apc_DeviceAllocOverhead : 0, c ? c->apc_AllocatorBlockSize : 0,
                         c ? c->apc_MemoryAlignment : 0, c ? c->apc_DeviceMinAlloc : 0);
}

// True while the image is above what level 5 means for its job and its mode is one of the two
// accepted here.
bool acdi_image_can_degrade(const ACDI_CompressedRecord* r) {
  const uint32_t mode = r->acr_Job.aij_CmpMode;
  return (mode == ACHD_CMP_MODE_ALL || mode == ACHD_CMP_MODE_LOSSY) &&
         r->acr_Job.aij_Quality > ACHD_quality_level(&r->acr_Job, kSqueezeFloor);
}

// A forecast only: no image changes. It sums, over the idle images in scope, what lowering to
// level would free and, if asked, an estimate of what recompression adds.
uint64_t acdi_degradable_bytes(ACDI_Inst* s, ARR_MemEstimator* given, int32_t level, bool with_recompression,
                               bool marked_only, uint8_t band) {
  LocalEstimator e(s, given);
  uint64_t total = 0;
  each_compressed(s, [&](ACDI_CompressedRecord* r) {
    if (r->acr_Info.aii_State != 2 || !in_band(r->acr_Info, marked_only, band)) return true;
    const ACHD_ImgJob& job = r->acr_Job;
    int64_t term = 0;
    const uint8_t effective = ACHD_quality_level(&job, level);
    if (effective < job.aij_Quality) {
      ARR_mem_estimator_reset(e.est);
      ACHD_estimate_job_memory(&job, effective, e.est);
      // The record's memory is compared with an estimate at the lower level; an estimate that
      // comes out larger counts as no saving.
      term += static_cast<int64_t>(less(r->acr_Info.aii_Memory, ARR_mem_estimator_take_total(e.est)));
    }
    if (with_recompression && job.aij_CmpMode != ACHD_CMP_MODE_LOSSY) {
      const uint64_t pending = ACHD_job_pending_bytes(&job);
      term += static_cast<int64_t>(pending);
      if (level > 1) {
        // Signed: a forecast above the second level's share frees nothing, it must not wrap.
        const double second = static_cast<double>(job.aij_Partition.asj_DataBytes[1]);
        const double forecast = static_cast<double>(ACHD_job_size_forecast(&job, pending));
        // With 1000 pending bytes, 2000 in the second level and a forecast of 400, recompression
        // adds 1000 + 300 - 340 = 960. A forecast of 2000 gives 1000 + 300 - 1700 = -400.
        term += static_cast<int64_t>(kSecondLevelShare * second) - static_cast<int64_t>(kForecastShare * forecast);
      }
    }
    // An image that would grow counts as 0, so it does not eat into the savings of the others.
    if (term > 0) total += static_cast<uint64_t>(term);
    return true;
  });
  return total;
}

// Recompresses one idle image and recounts its memory. A marked band's lists are not rebuilt here,
// so the caller runs refresh once its pass is done.
bool acdi_recompress_image(ACDI_Inst* s, ACDI_CompressedRecord* r, ARR_MemEstimator* given, uint32_t mode,
                           uint16_t q_factor, uint16_t edge_metric, GER_Inst* err) {
  if (r->acr_Info.aii_State != 2) {
    raise(err, 200, kAseuInvalidInput, "Cannot recompress an image that is being processed.", "acdi_recompress_image");
    return false;
  }
  LocalEstimator e(s, given);
  // A q above the configured maximum is cut to it, so callers may pass a raised value unchecked.
  uint16_t q = static_cast<uint16_t>(std::min<uint64_t>(q_factor, q_factor_max(s)));
  s->adi_EdgeMetric = edge_metric;
  const uint32_t transform = recompression_transform(s, r->acr_Job.aij_Channels);
  // At least level 1 is asked for, even if the store's maximum is 0.
  const uint32_t target = std::max<uint32_t>(s->adi_MaxLevel, 1);
  if (!ACHD_recompress_image(s->adi_Achd, &r->acr_Job, r->acr_Asbd, mode, target, &q, edge_metric,
                             static_cast<int32_t>(transform), err, r->acr_Info.aii_BandMarks != 0)) {
    return false;
  }
  // The call gets q by pointer, so the value stored is the one it left there, not necessarily the
  // one requested.
  r->acr_QFactor = q;
  r->acr_Recompressed = 1;
  recount(s, r, e.est);
  return true;
}

// Lowers the store's maximum level and brings the images in scope down to it, either by dropping
// levels or by recompressing with a coarser q. The maximum is store-wide and drops even when only
// one band's images are processed. It is lowered before the images, so a failure part way leaves
// it lowered.
bool acdi_set_max_level(ACDI_Inst* s, ARR_MemEstimator* given, int32_t level, bool lower_only, bool marked_only,
                        uint8_t band, GER_Inst* err) {
  LocalEstimator e(s, given);
  // A level below 1 or not under the current maximum is ignored, but images still above that
  // maximum are processed all the same.
  if (level >= 1 && static_cast<uint32_t>(level) < s->adi_MaxLevel) s->adi_MaxLevel = static_cast<uint32_t>(level);
  const auto max = static_cast<int32_t>(s->adi_MaxLevel);
  return each_compressed(s, [&](ACDI_CompressedRecord* r) {
    if (r->acr_Info.aii_State != 2 || !in_band(r->acr_Info, marked_only, band)) return true;
    if (ACHD_quality_level(&r->acr_Job, max) >= r->acr_Job.aij_Quality) return true;
    if (lower_only) {
      uint64_t reserved = 0, data = 0;
      ACHD_cmp_lower_quality(s->adi_Achd, &r->acr_Job, r->acr_Asbd, max, &reserved, &data);
      // Recounting is needed only if dropping levels released something.
      if (reserved || data) recount(s, r, e.est);
      return true;
    }
    // Added in 32 bits and then cut, so a q near 65535 does not wrap: 65533 + 5 gives 65535.
    const uint16_t q = static_cast<uint16_t>(std::min<uint32_t>(uint32_t{r->acr_QFactor} + kQStep, 0xFFFF));
    return acdi_recompress_image(s, r, e.est, r->acr_Job.aij_CmpMode, q, s->adi_EdgeMetric < 32 ? 32 : 64, err);
  });
}

// Looks for the highest level whose forecast frees the wanted bytes, then applies it once. From
// level 8 with floor 5 and 300 bytes wanted, forecasts of 100 at 7 and 350 at 6 choose 6. If no
// level is enough, the floor is applied.
bool acdi_degrade_images(ACDI_Inst* s, ARR_MemEstimator* est, uint64_t bytes, int32_t lowest, bool marked_only,
                         uint8_t band, bool lower_only, GER_Inst* err) {
  auto level = static_cast<int32_t>(s->adi_MaxLevel);
  // Zero does not mean nothing to do: it goes straight to the lowest level.
  if (bytes == 0) {
    level = lowest;
  } else {
    while (level > lowest) {
      --level;
      if (acdi_degradable_bytes(s, est, level, false, marked_only, band) >= bytes) break;
    }
  }
  return acdi_set_max_level(s, est, level, lower_only, marked_only, band, err);
}

// The need is asked only after a round, so a call above the floor costs at least one level.
// Callers that may already be satisfied must ask first.
bool acdi_lower_level_until(ACDI_Inst* s, ARR_MemEstimator* est, ACDI_NeedFn need, void* context, bool marked_only,
                            int32_t lowest, uint8_t band, bool lower_only, uint8_t* changed, GER_Inst* err) {
  if (changed) *changed = 0;
  // Each round lowers the level by one; it ends at the floor even when more is asked.
  while (static_cast<int32_t>(s->adi_MaxLevel) > lowest) {
    if (!acdi_set_max_level(s, est, static_cast<int32_t>(s->adi_MaxLevel) - 1, lower_only, marked_only, band, err)) {
      return false;
    }
    if (changed) *changed = 1;
    // Without a callback exactly one level is dropped.
    if (!need || need(context) == 0) break;
  }
  return true;
}

bool acdi_recompress_all(ACDI_Inst* s, ARR_MemEstimator* est, bool only_idle, GER_Inst* err) {
  const auto q = static_cast<uint16_t>(q_factor_max(s));
  return each_compressed(s, [&](ACDI_CompressedRecord* r) {
    if (r->acr_Job.aij_CmpMode != ACHD_CMP_MODE_ALL) return true;
    // When busy images are not skipped, the first one makes the recompression fail and ends the
    // pass.
    if (only_idle && r->acr_Info.aii_State != 2) return true;
    if (!acdi_recompress_image(s, r, est, ACHD_CMP_MODE_ALL, q, 64, err)) return false;
    // Keeps a later squeeze from recompressing the same image at the same maximum q.
    r->acr_Squeezed = 1;
    return true;
  });
}

// Turns images to lossy mode at the maximum q, once each: acr_RecompressedLossy makes later passes
// skip them. Images in modes other than the two tested are taken only with force.
bool acdi_recompress_marked(ACDI_Inst* s, ARR_MemEstimator* est, bool only_idle, bool marked_only, bool force,
                            GER_Inst* err) {
  (void)marked_only;  // every image is taken, marked or not
  const auto q = static_cast<uint16_t>(q_factor_max(s));
  return each_compressed(s, [&](ACDI_CompressedRecord* r) {
    if (r->acr_RecompressedLossy) return true;
    const uint32_t mode = r->acr_Job.aij_CmpMode;
    if (mode != ACHD_CMP_MODE_ALL && mode != ACHD_CMP_MODE_LOSSY && !force) return true;
    if (only_idle && r->acr_Info.aii_State != 2) return true;
    if (!acdi_recompress_image(s, r, est, ACHD_CMP_MODE_LOSSY, q, 0, err)) return false;
    r->acr_RecompressedLossy = 1;
    return true;
  });
}

// Tries to free the needed bytes without going under level 5: first by lowering levels, then by
// recompressing and calling itself for the rest. When need_fn is given, it decides what is still
// needed and bytes_needed is ignored. True means no error; the result is in degraded and
// satisfied.
bool ACDI_squeeze_images(ACDI_Inst* s, ARR_MemEstimator* est, ACDI_NeedFn need_fn, void* context,
                         uint64_t bytes_needed, uint64_t total_mem, uint64_t total_pixel, bool marked_only,
                         uint8_t band, uint8_t* degraded, uint8_t* satisfied, GER_Inst* err) {
  uint64_t need = need_fn ? need_fn(context) : bytes_needed;
  const uint64_t current = current_memory(s, marked_only, band);
  *degraded = 0;
  *satisfied = 0;
  if (need == 0) {
    *satisfied = 1;
    return true;
  }
  // Returns with both flags 0 when the floor is reached or when the need is at least the whole
  // image memory, which squeezing could not free.
  if (!s->adi_Degradable || static_cast<int32_t>(s->adi_MaxLevel) <= kSqueezeFloor || current <= need) return true;
  if (acdi_degradable_bytes(s, est, kSqueezeFloor, false, marked_only, band) >= need) {
    if (!acdi_degrade_images(s, est, need, kSqueezeFloor, marked_only, band, false, err)) return false;
    // Once level 5 is reached this turns false, and later calls return early.
    s->adi_Degradable = static_cast<int32_t>(s->adi_MaxLevel) > kSqueezeFloor;
    *degraded = 1;
    // Must come before the memory is read again: a marked band's figure changes only when its
    // lists are rebuilt.
    if (!refresh(s, est, marked_only, band, err)) return false;
    if (need_fn) {
      if (need_fn(context) == 0) *satisfied = 1;
    } else if (less(current, current_memory(s, marked_only, band)) >= need) {
      *satisfied = 1;
    }
    return true;
  }
  // Degrading alone cannot free enough: recompress, but only when the images are the bulk
  // of the page and not many times its area.
  uint64_t px = 0, hq = 0;
  each_compressed(s, [&](ACDI_CompressedRecord* r) {
    if (!in_band(r->acr_Info, marked_only, band)) return true;
    px += uint64_t{r->acr_Info.aii_Width} * r->acr_Info.aii_Height;
    // Only idle images that can still lose levels count towards the share of memory worth
    // recompressing.
    if (r->acr_Info.aii_State == 2 && acdi_image_can_degrade(r)) hq += r->acr_Info.aii_Memory;
    return true;
  });
  each_in_pool(&s->adi_Pools.ajs_Raw, [&](void* e) {
    const auto* info = static_cast<const ACDI_ImageInfo*>(e);
    if (info->aii_State == 2) px += uint64_t{info->aii_Width} * info->aii_Height;
    return true;
  });
  // Both totals are divisors below; without them no recompression is tried.
  if (total_mem == 0 || total_pixel == 0) return true;
  // Images holding 600 of 1000 bytes make a share of 0.6 and are left alone; 700 or more may go
  // on. Likewise, image pixels above 1.5 times the page's stop it.
  if (static_cast<double>(static_cast<float>(hq) / static_cast<float>(total_mem)) < kHighQualityShare ||
      static_cast<float>(px) / static_cast<float>(total_pixel) > kPixelCoverLimit) {
    return true;
  }
  const auto qmax = static_cast<uint16_t>(q_factor_max(s));
  uint32_t recompressed = 0;
  const bool ok = each_compressed(s, [&](ACDI_CompressedRecord* r) {
    if (!in_band(r->acr_Info, marked_only, band) || !acdi_image_can_degrade(r) || r->acr_Squeezed ||
        r->acr_QFactor >= qmax) {
      return true;
    }
    if (!acdi_recompress_image(s, r, est, r->acr_Job.aij_CmpMode, qmax, 64, err)) return false;
    // Stops a nested call from taking the same image again. This is what ends the recursion,
    // together with the return when a pass recompresses nothing.
    r->acr_Squeezed = 1;
    ++recompressed;
    return true;
  });
  if (!ok) return false;
  if (recompressed == 0) return true;
  *degraded = 1;
  if (!refresh(s, est, marked_only, band, err)) return false;
  // Unsigned and clamped: what was freed can exceed 2 GiB, and memory can grow.
  const uint64_t freed = less(current, current_memory(s, marked_only, band));
  if (need_fn) {
    const uint64_t r = need_fn(context);
    if (r == 0) {
      *satisfied = 1;
      return true;
    }
    // The callback's fresh answer replaces the old need, so what was freed must not be subtracted
    // as well.
    need = r;
  } else {
    if (freed >= need) {
      *satisfied = 1;
      return true;
    }
    // Cannot wrap, since freed is below need here: 500 needed with 200 freed leaves 300 for the
    // nested call.
    need -= freed;
  }
  uint8_t inner = 0;
  // The nested call zeroes its degraded flag at the start, so it gets its own variable and a
  // change made here is not forgotten. The satisfied flag is passed on as it is.
  const bool result = ACDI_squeeze_images(s, est, need_fn, context, need, less(total_mem, freed), total_pixel,
                                          marked_only, band, &inner, satisfied, err);
  if (inner) *degraded = 1;
  return result;
}

// Goes through ever harsher steps and stops at the first that fits: lower levels, recompress,
// recompress as lossy, then lower levels down to 2. Each change is followed by refresh and a new
// measurement. If even the floor is too large, it answers true with ok left at 0.
bool acdi_fit_to_limit(ACDI_Inst* s, ARR_MemEstimator* given, uint64_t limit, bool marked_only, bool force,
                       uint8_t band, bool only_idle, uint8_t* ok, bool measure_all, GER_Inst* err) {
  LocalEstimator e(s, given);
  ARR_MemEstimator* est = e.est;
  // Empties the estimator each time, so one measurement does not leak into the next. The first
  // size below comes from the store estimate whatever measure_all says.
  const auto measure = [&]() {
    ARR_mem_estimator_reset(est);
    return measure_all ? acdi_job_mem_estimate(s, marked_only, band, est) : acdi_mem_estimate(s, marked_only, band, est);
  };
  *ok = 0;
  ARR_mem_estimator_reset(est);
  uint64_t size = acdi_mem_estimate(s, marked_only, band, est);
  // At the limit is within it, as the image builder's own check counts it.
  if (size <= limit) {
    *ok = 1;
    return true;
  }
  // The size is above the limit here, so the difference cannot wrap.
  uint64_t excess = size - limit;
  if (acdi_degradable_bytes(s, est, kFitFloor, false, marked_only, band) >= excess) {
    if (!acdi_degrade_images(s, est, excess, kFitFloor, marked_only, band, false, err) ||
        !refresh(s, est, marked_only, band, err)) {
      return false;
    }
    size = measure();
    if (size <= limit) {
      *ok = 1;
      return true;
    }
    excess = size - limit;
  }
  // Asks again with recompression counted in, against the excess left after any degrading above.
  if (acdi_degradable_bytes(s, est, kFitFloor, true, marked_only, band) >= excess) {
    if (!acdi_recompress_all(s, est, only_idle, err) || !refresh(s, est, marked_only, band, err)) return false;
    size = measure();
    if (size <= limit) {
      *ok = 1;
      return true;
    }
  } else if (acdi_degradable_bytes(s, est, kFitFloor, false, marked_only, band) >= size - limit) {
    // Reached only if the first degrading ran and fell short; otherwise the same forecast has
    // already failed. It can still hold when the one with recompression does not, since
    // recompression can count as negative.
    if (!acdi_degrade_images(s, est, less(measure(), limit), kFitFloor, marked_only, band, false, err) ||
        !refresh(s, est, marked_only, band, err)) {
      return false;
    }
    size = measure();
    if (size <= limit) {
      *ok = 1;
      return true;
    }
  }
  if (!acdi_recompress_marked(s, est, only_idle, marked_only, force, err) || !refresh(s, est, marked_only, band, err)) {
    return false;
  }
  size = measure();
  if (size <= limit) {
    *ok = 1;
    return true;
  }
  // From here on no forecast is asked for first: levels go down by whatever the excess calls for.
  if (!acdi_degrade_images(s, est, size - limit, kFitFloor, marked_only, band, false, err)) return false;
  for (;;) {
    if (!refresh(s, est, marked_only, band, err)) return false;
    size = measure();
    if (size <= limit) {
      *ok = 1;
      return true;
    }
    // At the floor nothing more can be dropped (below it the loop would never end).
    if (static_cast<int32_t>(s->adi_MaxLevel) <= kFitFloor) return true;
    // The excess is above 0 and the level above the floor, so each round drops at least one level:
    // from level 6 at most four rounds follow.
    if (!acdi_degrade_images(s, est, size - limit, kFitFloor, marked_only, band, false, err)) return false;
  }
}

// Fits by asking the callback after each step instead of measuring against a limit. A missing
// callback answers false without raising an error. The last step's outcome is not checked, so true
// can still leave a need.
bool acdi_fit_with_callback(ACDI_Inst* s, ARR_MemEstimator* est, ACDI_NeedFn need, void* context, bool marked_only,
                            uint8_t band, bool only_idle, GER_Inst* err) {
  if (!need) return false;
  // Lowers level by level until the callback is content, then rebuilds the band's lists once for
  // all rounds.
  const auto lower = [&]() {
    uint8_t changed = 0;
    return acdi_lower_level_until(s, est, need, context, marked_only, kFitFloor, band, false, &changed, err) &&
           refresh(s, est, marked_only, band, err);
  };
  if (need(context) == 0) return true;
  if (!lower()) return false;
  if (need(context) == 0) return true;
  if (!acdi_recompress_all(s, est, only_idle, err) || !refresh(s, est, marked_only, band, err)) return false;
  if (need(context) == 0) return true;
  // A second try at lowering: recompression may have changed what is needed, and it does nothing
  // more if the floor was already reached.
  if (!lower()) return false;
  if (need(context) == 0) return true;
  // Passes force as false, so images in modes other than the two accepted ones keep their data.
  if (!acdi_recompress_marked(s, est, only_idle, false, false, err) || !refresh(s, est, marked_only, band, err)) {
    return false;
  }
  if (need(context) == 0) return true;
  return lower();
}

// Compacts both record pools; the answer is always true.
bool acdi_job_store_compact(ACDI_JobStore* pools) {
  ASGS_idx_inst_compact(&pools->ajs_Compressed);
  ASGS_idx_inst_compact(&pools->ajs_Raw);
  return true;
}

uintptr_t acdi_host_value_get(const ACDI_Inst* s) { return s->adi_HostValues[1]; }
