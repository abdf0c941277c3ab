// The usage log's counter file and its journal, read back at every job's end: whatever
// another job, a crash or a person left in them, the flush leaves one block of 676 words
// in this format with every counter within 16 bits, no journal, and an XML record (when one
// is sent) that ends. The first byte of an input says whether there is a journal (bit 7)
// and a counter file (bit 6 clear), the next two (little-endian) how many of the bytes
// after them are the counter file's; the rest is the journal's.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "companions/datafile/model_library.h"
#include "driver/settings/devmode_store.h"
#include "driver/settings/usage_log.h"
#include "platform/win_base.h"
#include "platform/win_path.h"
#include "tests/fuzz/fuzz_printer.h"

namespace {

constexpr char16_t kDriverName[] = u"Rariva Inkjet Driver";

struct Setup {
  std::u16string data_file;
  HMODULE model = nullptr;
  PrivateSettings settings{};
  std::string counter_path, journal_path;  // host paths
};

int CheckRecord(const WCHAR*, int, const WCHAR* xml) {
  FUZZ_CHECK(xml != nullptr);
  size_t n = 0;
  while (xml[n] != 0) ++n;  // ASan stops a record that does not end
  FUZZ_CHECK(n > 13 && std::memcmp(xml, u"<Application ", 13 * sizeof(WCHAR)) == 0);
  return 1;
}

void OpenContext(Setup& s, UsageLogContext* c) {
  *c = UsageLogContext{};
  c->ul_Printer = FuzzPrinter::Get().printer();
  c->ul_SettingsCount = kPrivateSettingsWords;
  c->ul_Settings = &s.settings;
  c->ul_DataFileLibrary = s.model;
  c->ul_DataFilePath = s.data_file.c_str();
  c->ul_WriteAppInfo = CheckRecord;
  c->ul_BlockSize = kUsageBlockBytes;
  c->ul_Block = static_cast<uint32_t*>(GlobalAlloc(GPTR, kUsageBlockBytes));
  FUZZ_CHECK(c->ul_Block != nullptr);
  c->ul_Kind = kUsageKindCurrent;
  c->ul_Weekday = kUsageWeekdayUnknown;
}

Setup& Get() {
  static Setup* s = [] {
    auto* setup = new Setup();
    PrinterContext* context = FuzzPrinterContext();
    DriverDevmode dm{};
    FuzzDefaultDevmode(context, &dm);
    DestroyPrinterContext(context);
    setup->settings = dm.dm_Private.pv_Settings;
    setup->data_file = FuzzBinFile(kModelLibraryFile);
    setup->model = FuzzHoldModule(setup->data_file.c_str());
    UsageLogContext c{};
    WCHAR* path = GetUsageCounterFilePath(kDriverName, &c);
    FUZZ_CHECK(path != nullptr);
    setup->counter_path = WinPathToHost(path);
    setup->journal_path = setup->counter_path + ".new";
    GlobalFree(path);
    return setup;
  }();
  return *s;
}

std::vector<uint8_t> Slurp(const std::string& path, bool* exists) {
  std::vector<uint8_t> out;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  *exists = f != nullptr;
  if (f == nullptr) return out;
  uint8_t buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
  std::fclose(f);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3 || size - 3 > 3 * kUsageJournalBytes) return 0;
  Setup& s = Get();
  const uint8_t control = data[0];
  const uint8_t* files = data + 3;
  const size_t bytes = size - 3;
  const bool journal = (control & 0x80) != 0, counter = (control & 0x40) == 0;
  const size_t counter_bytes = std::min<size_t>(bytes, size_t{data[1]} | size_t{data[2]} << 8);
  std::remove(s.counter_path.c_str());
  std::remove(s.journal_path.c_str());
  if (counter) FuzzWriteFile(s.counter_path, files, counter_bytes);
  if (journal) FuzzWriteFile(s.journal_path, files + counter_bytes, bytes - counter_bytes);

  // This job's counts: one on a counter of its own, one near the limit on the low half of a
  // pair, so that a stored count carries into the high half or saturates both.
  static const uint32_t single = [] {
    for (uint32_t w = kUsageFirstCounter + 1; w + 1 < kUsageWords; ++w)
      if (!UsageWordHasHighPart(w) && !UsageWordHasHighPart(w - 1)) return w;
    return kUsageFirstCounter;
  }();
  static const uint32_t pair = [] {
    for (uint32_t w = kUsageFirstCounter; w + 1 < kUsageWords; ++w)
      if (UsageWordHasHighPart(w)) return w;
    return kUsageFirstCounter;
  }();
  UsageLogContext c;
  OpenContext(s, &c);
  c.ul_Block[single] = 3;
  c.ul_Block[pair] = 65000;
  const int result = FlushUsageLog(&c);
  FUZZ_CHECK(c.ul_Block == nullptr);  // the flush frees it
  FUZZ_CHECK(result == 1);
  bool exists = false;
  const std::vector<uint8_t> after = Slurp(s.counter_path, &exists);
  bool journal_left = false;
  (void)Slurp(s.journal_path, &journal_left);
  FUZZ_CHECK(exists && !journal_left);
  FUZZ_CHECK(after.size() == kUsageBlockBytes);
  uint32_t words[kUsageWords];
  std::memcpy(words, after.data(), sizeof words);
  FUZZ_CHECK(words[0] == kUsageFormat && words[1] == kUsageWords);
  for (uint32_t w = kUsageFirstCounter; w < kUsageWords; ++w) FUZZ_CHECK(words[w] <= kUsageCounterLimit);
  // This job's counts are in it.
  FUZZ_CHECK(words[single] >= 3 && uint64_t{words[pair + 1]} * 65536 + words[pair] >= 65000);
  return 0;
}
