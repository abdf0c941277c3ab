// The floating-point exception guard. Arithmetic traps would kill the process here, so
// the guard works on the sticky exception flags: the guarded code runs to its end and
// is judged by the flags it raised.
#include <cfenv>

#include "ostra/pell/pell-core/gos/gsi.h"

#if defined(__SSE__) || defined(__x86_64__)
#include <xmmintrin.h>
#define GSI_HAVE_MXCSR 1
#else
#define GSI_HAVE_MXCSR 0
#endif

namespace {

constexpr uint32_t kMxcsrFlags = 0x3F;           // IE DE ZE OE UE PE
constexpr uint32_t kMxcsrGuardedFlags = 0x1F;    // all but inexact
constexpr int kGuardedExcepts = FE_INVALID | FE_DIVBYZERO | FE_OVERFLOW | FE_UNDERFLOW;

constexpr uint32_t kExceptionDenormal = 0xC000008D;
constexpr uint32_t kExceptionDivideByZero = 0xC000008E;
constexpr uint32_t kExceptionInvalid = 0xC0000090;
constexpr uint32_t kExceptionOverflow = 0xC0000091;
constexpr uint32_t kExceptionUnderflow = 0xC0000093;

}  // namespace

void fp_guard_begin(uint32_t* saved) {
#if GSI_HAVE_MXCSR
  *saved = _mm_getcsr();
  _mm_setcsr(*saved & ~kMxcsrFlags);
#else
  *saved = static_cast<uint32_t>(fegetround());
#endif
  std::feclearexcept(FE_ALL_EXCEPT);
}

bool fp_guard_faulted() {
  bool faulted = std::fetestexcept(kGuardedExcepts) != 0;
#if GSI_HAVE_MXCSR
  faulted = faulted || (_mm_getcsr() & kMxcsrGuardedFlags) != 0;
#endif
  return faulted;
}

void fp_guard_end(uint32_t* saved) {
  std::feclearexcept(FE_ALL_EXCEPT);
#if GSI_HAVE_MXCSR
  _mm_setcsr(*saved & ~kMxcsrFlags);
#else
  fesetround(static_cast<int>(*saved));
#endif
}

int fp_exception_filter(uint32_t code) {
  switch (code) {
    case kExceptionDenormal:
    case kExceptionDivideByZero:
    case kExceptionInvalid:
    case kExceptionOverflow:
    case kExceptionUnderflow:
      return 1;
    default:
      return 0;
  }
}

bool fp_guard_run(void (*fn)(void* context), void* context) {
  uint32_t saved = 0;
  fp_guard_begin(&saved);
  fn(context);
  const bool faulted = fp_guard_faulted();
  fp_guard_end(&saved);
  return !faulted;
}
