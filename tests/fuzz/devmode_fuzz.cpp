// Device modes from outside: the bytes are a device mode of exactly their length, taken
// through the checks, the printing road, merging and both conversions, on either side of
// a conversion. Every device mode the code hands back must pass its own checksum, and
// the input is never written.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "driver/settings/devmode_store.h"
#include "driver/settings/printer_context.h"
#include "platform/win_base.h"
#include "tests/fuzz/fuzz_printer.h"
#include "tests/support/printing_copy_check.h"

namespace {

struct DevmodeFuzzState {
  PrinterContext* context = nullptr;
  DriverDevmode base{};  // the printer's default device mode
};

DevmodeFuzzState& State() {
  static DevmodeFuzzState* state = [] {
    auto* s = new DevmodeFuzzState();
    s->context = FuzzPrinterContext();
    FuzzDefaultDevmode(s->context, &s->base);
    return s;
  }();
  return *state;
}

bool Accepted(const DriverDevmode* dm) { return dm != nullptr && IsDevmodeChecksumValid(dm); }

DriverDevmode* CopyOfBase() {
  auto* dm = static_cast<DriverDevmode*>(std::malloc(sizeof(DriverDevmode)));
  FUZZ_CHECK(dm != nullptr);
  std::memcpy(dm, &State().base, sizeof *dm);
  return dm;
}

// The input as the device mode to read.
void AsSource(PrinterContext* context, const uint8_t* data, size_t size) {
  const auto* dm = reinterpret_cast<const DEVMODEW*>(data);
  // The functions without a size rely on the header: only a mode that holds what it
  // declares may reach them, as every caller in the driver checks first.
  if (IsDevmodeWithinSize(dm, size)) {
    if (IsDriverDevmode(dm)) {
      const auto* d = reinterpret_cast<const DriverDevmode*>(dm);
      (void)IsDevmodeChecksumValid(d);
      (void)IsDevmodeGeometrySound(&d->dm_Private);
    }
    (void)ValidateDriverDevmode(context, kValidateLenient, dm);
    (void)ValidateDriverDevmode(context, kValidateStored, dm);
    (void)IsPrivatePartCompatible(dm, &State().base.dm_Public);
    (void)IsPrivatePartCompatible(&State().base.dm_Public, dm);

    for (const uint32_t mode : {kConvertDevmode, kConvertOldDevmode}) {
      DriverDevmode* out = CopyOfBase();
      uint32_t out_size = kDriverDevmodeSize;
      if (DevmodeConvert(context, dm, &out->dm_Public, &out_size, mode, nullptr) == 1) {
        FUZZ_CHECK(Accepted(out));
        FUZZ_CHECK(out_size == kDriverDevmodeSize);
      } else {
        FUZZ_CHECK(std::memcmp(out, &State().base, sizeof *out) == 0);  // a failure leaves the output
      }
      std::free(out);
    }
    DriverDevmode* target = CopyOfBase();
    if (ConvertPrivatePart(context, dm, target)) FUZZ_CHECK(Accepted(target));
    std::free(target);
  }

  DriverDevmode* used = PrepareDevmodeForPrinting(context, dm, size);
  // Sealed and resolved, though not always valid: a private part carried over keeps the
  // flags the user-interface library set, and some of those fail validation by design.
  FUZZ_CHECK(printing_copy::Check(context, data, size, used) == nullptr);
  DriverDevmode* again = PrepareDevmodeForPrinting(context, dm, size);
  FUZZ_CHECK(again != nullptr && std::memcmp(again, used, sizeof *used) == 0);
  GlobalFree(again);
  GlobalFree(used);

  DriverDevmode* merged = CopyOfBase();
  MergePublicDevmodeFields(context, merged, dm, size);
  FUZZ_CHECK(Accepted(merged));
  std::free(merged);
}

// The input as the caller's output buffer of a conversion, its length the size given. The
// output keeps its own layout; a driver device mode comes out sealed.
void AsOutput(PrinterContext* context, uint8_t* data, size_t size) {
  uint32_t out_size = static_cast<uint32_t>(size);
  DEVMODEW header{};
  if (size >= offsetof(DEVMODEW, dmFields)) std::memcpy(&header, data, offsetof(DEVMODEW, dmFields));
  auto* out = reinterpret_cast<DEVMODEW*>(data);
  if (DevmodeConvert(context, &State().base.dm_Public, out, &out_size, kConvertDevmode, nullptr) == 1) {
    FUZZ_CHECK(out_size <= size);
    FUZZ_CHECK(out_size == size_t{header.dmSize} + header.dmDriverExtra);
    FUZZ_CHECK(out->dmSize == header.dmSize && out->dmDriverExtra == header.dmDriverExtra &&
               out->dmDriverVersion == header.dmDriverVersion);
    if (IsDriverDevmode(out)) FUZZ_CHECK(Accepted(reinterpret_cast<const DriverDevmode*>(data)));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PrinterContext* context = State().context;
  // A block of exactly the input's size: libFuzzer's own buffer may have room after it.
  auto* block = static_cast<uint8_t*>(std::malloc(size == 0 ? 1 : size));
  FUZZ_CHECK(block != nullptr);
  if (size > 0) std::memcpy(block, data, size);
  AsSource(context, block, size);
  FUZZ_CHECK(size == 0 || std::memcmp(block, data, size) == 0);  // a source is never written
  AsOutput(context, block, size);
  std::free(block);
  return 0;
}
