// Edge codec, writing side: the compressor instance, the bit accumulator, step and run
// codes and count widths.
#include <bit>

#include "ostra/arr/ac/acee/acee-priv.h"
#include "ostra/arr/ac/acee/acee.h"
#include "ostra/arr/ac/achd/achd-job.h"
#include "ostra/arr/ac/achd/achd.h"
#include "ostra/arr/as/aseu/aseu-arr.h"
#include "ostra/pell/pell-core/ger/ger.h"
#include "ostra/pell/pell-core/gmm/gmm.h"
#include "ostra/ti/timm/timm.h"

namespace {

constexpr uint8_t kWordBits = 32;

// A width of 32 or more returns the value whole, because shifting a 32-bit one by 32 is undefined.
// A width of 0 gives 0, and low_bits(0x1F, 3) gives 7.
constexpr uint32_t low_bits(uint32_t value, uint8_t n) {
  return n >= kWordBits ? value : value & ((uint32_t{1} << n) - 1);
}

}  // namespace

ACEE_CmpInst* ACEE_cmp_inst_create(TIMM_Inst* alloc, TIOS_Inst* os, const ACHD_CodecSettings* settings,
                                   GER_Inst* err) {
  const GER_Diag diag{GER_location(kAceeCmpCommonFileId, __LINE__), "ACEE: Failed to allocate memory for ACEE comp instance.",
                      "ACEE_cmp_inst_create", kAceeCmpSource, kAceeCmpRevision};
  auto* inst = static_cast<ACEE_CmpInst*>(achd_alloc_or_raise(alloc, sizeof(ACEE_CmpInst), err, diag));
  if (!inst) return nullptr;
  inst->aeci_Alloc = alloc;
  inst->aeci_Os = os;
  inst->aeci_Settings = settings;
  inst->aeci_MaxRegions = 0;
  inst->aeci_Spare = nullptr;
  return inst;
}

void ACEE_cmp_inst_delete(ACEE_CmpInst* inst) {
  if (inst) GMM_free(TIMM_get_gmm(inst->aeci_Alloc), inst);
}

// Fields pack from the low bit up, so earlier fields sit below later ones. Fewer than 32 bits are
// pending between calls: with 30 held, a 5-bit field makes 35, so 32 go out and 3 stay. n must not
// exceed 32. A failed write leaves the accumulator as it was.
bool acee_acc_put(ACEE_BitAcc* acc, ASBD_PartitionWriter* writer, uint32_t value, uint8_t n) {
  value = low_bits(value, n);
  const uint32_t count = uint32_t{acc->aba_Count} + n;
  // 64 bits hold the accumulator and any field without an undefined shift by 32.
  const uint64_t joined = uint64_t{acc->aba_Value} | uint64_t{value} << acc->aba_Count;
  if (count < kWordBits) {
    acc->aba_Value = static_cast<uint32_t>(joined);
    acc->aba_Count = static_cast<uint8_t>(count);
    return true;
  }
  if (!ASBD_put_bits(writer, kAceeChannel, static_cast<uint32_t>(joined), kWordBits)) return false;
  acc->aba_Value = static_cast<uint32_t>(joined >> kWordBits);
  acc->aba_Count = static_cast<uint8_t>(count - kWordBits);
  return true;
}

// An empty accumulator succeeds without calling the writer. On a failed write the held bits stay
// in place.
bool acee_acc_flush(ACEE_BitAcc* acc, ASBD_PartitionWriter* writer) {
  if (acc->aba_Count > 0 && !ASBD_put_bits(writer, kAceeChannel, acc->aba_Value, acc->aba_Count)) return false;
  acc->aba_Value = 0;
  acc->aba_Count = 0;
  return true;
}

// The held bits have to go out first, or the alignment would land in front of them.
bool acee_flush_align(ACEE_BitAcc* acc, ASBD_PartitionWriter* writer) {
  return acee_acc_flush(acc, writer) && ASBD_write_align(writer, kAceeChannel);
}

bool acee_put_x_step(ACEE_BitAcc* acc, ASBD_PartitionWriter* writer, const ACHD_ImgJob* job, int16_t step,
                     uint16_t new_column) {
  if (step >= -kAceeShortStep && step <= kAceeShortStep) {
    const int k = step + kAceeShortStep;
    return acee_acc_put(acc, writer, kAceeStepCode[k], kAceeStepLength[k]);
  }
  // A long step is coded as the target column itself, not as a difference. The escape prefix takes
  // the low bits and the column sits above it.
  const uint8_t x = job->aij_ColumnBits;
  return acee_acc_put(acc, writer, kAceeEscape | low_bits(new_column, x) << kAceeEscapeBits,
                      static_cast<uint8_t>(kAceeEscapeBits + x));
}

bool acee_put_run(ACEE_BitAcc* acc, ASBD_PartitionWriter* writer, const ACHD_ImgJob* job, uint32_t count) {
  return acee_acc_put(acc, writer, count, job->aij_RowBits);
}

// Width of a field for the values 0 to count - 1: a count of 5 gives bit_width(4) = 3. The early
// return also keeps a count of 0 from wrapping at count - 1.
uint8_t acee_index_bits(uint32_t count) {
  if (count <= 2) return 1;
  return static_cast<uint8_t>(std::bit_width(count - 1));
}

uint8_t acee_count_bits(uint8_t column_bits, uint16_t tile_width, bool full_width, uint32_t count) {
  if (full_width || count >= tile_width) return column_bits;
  return acee_index_bits(count);
}
