// Replies of a bidi printer, as the status requests take them: the input is a list of
// output data that the port monitor hands back, first to a status request for two ids and
// then to a device-id request. Every datum comes back in a task-memory block of exactly its
// size, so a read past one shows; whatever the printer says, a list is whole or absent, and
// no object, block or apartment is left behind.
//
// Input, one record a datum: a type byte (odd: BIDI_BLOB, else the byte as the type), a
// 16-bit length and that many bytes. At most eight data.
#include <cstdint>
#include <cstring>

#include "driver/settings/bidi.h"
#include "platform/ole/win_com.h"
#include "platform/spooler/bidi_testing.h"
#include "platform/win_base.h"
#include "tests/fuzz/fuzz_printer.h"

namespace {

constexpr uint32_t kMostData = 8;
constexpr char16_t kDevice[] = u"Rariva Fuzz Printer";

void CheckList(const PrinterStatusList* list, uint32_t count) {
  FUZZ_CHECK(list->psl_Count == count);
  const PrinterStatusRecord* records = StatusRecords(list);
  for (uint32_t i = 0; i < count; ++i) {
    FUZZ_CHECK((records[i].psr_Data == 0) == (records[i].psr_Size == 0));
    // Touch every byte the record claims: a short block shows under AddressSanitizer.
    const auto* p = reinterpret_cast<const volatile uint8_t*>(static_cast<uintptr_t>(records[i].psr_Data));
    uint8_t sum = 0;
    for (uint32_t b = 0; p != nullptr && b < records[i].psr_Size; ++b) sum = static_cast<uint8_t>(sum + p[b]);
    (void)sum;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  HANDLE printer = FuzzPrinter::Get().printer();
  RarivaBidiReset();
  const DWORD blocks = RarivaComOutstandingBlocks();
  const DWORD objects = RarivaComLiveObjects();
  size_t at = 0;
  uint32_t outputs = 0;
  while (outputs < kMostData && at + 3 <= size) {
    const uint8_t type = data[at];
    const uint32_t length = static_cast<uint32_t>(data[at + 1]) | static_cast<uint32_t>(data[at + 2]) << 8;
    at += 3;
    const uint32_t take = static_cast<uint32_t>(length <= size - at ? length : size - at);
    const DWORD bidi_type = (type & 1) != 0 ? BIDI_BLOB : type;
    for (const char16_t* schema : {kBidiStatusSchema, kBidiDeviceIdSchema}) {
      FUZZ_CHECK(RarivaBidiSetOutput(kDevice, schema, outputs, bidi_type, data + at, take));
    }
    at += take;
    ++outputs;
  }
  const uint32_t ids[] = {231, 334};
  PrinterStatusList* list = nullptr;
  if (BidiGetPrinterStatus(printer, nullptr, sizeof ids, ids, &list, nullptr) != 0) {
    CheckList(list, outputs);
    FreePrinterStatusList(&list);
  } else {
    FUZZ_CHECK(list == nullptr);
  }
  const uint32_t entries[] = {1, 0, 1};
  if (BidiGetDeviceIdStatus(printer, nullptr, 3, entries, &list, nullptr) != 0) {
    CheckList(list, 3);
    FreePrinterStatusList(&list);
  } else {
    FUZZ_CHECK(list == nullptr);
  }
  FUZZ_CHECK(RarivaComOutstandingBlocks() == blocks);
  FUZZ_CHECK(RarivaComLiveObjects() == objects);
  FUZZ_CHECK(RarivaComInitDepth() == 0);
  FUZZ_CHECK(RarivaComUnbalanced() == 0);
  return 0;
}
