// Random and mutated device modes through validation, the printing pipeline, merging and
// conversion. Each input lives in a heap block of exactly its size, so that a read past it
// shows under AddressSanitizer; every device mode the code hands back must pass its own
// checksum.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "driver/settings/devmode_store.h"
#include "driver/settings/printer_context.h"
#include "platform/win_base.h"
#include "tests/driver/settings/context_fixture.h"
#include "tests/support/printing_copy_check.h"

namespace {

constexpr uint32_t kSeed = 20261227;
constexpr int kRounds = 2000;

class DevmodeFuzz : public ContextFixture {
 protected:
  void SetUp() override {
    ContextFixture::SetUp();
    if (HasFatalFailure()) return;
    DriverDevmode* dm = GetPrinterDefaultDevmode(context_, nullptr, 0);
    ASSERT_NE(dm, nullptr);
    const auto* b = reinterpret_cast<const uint8_t*>(dm);
    base_.assign(b, b + kDriverDevmodeSize);
    GlobalFree(dm);
  }

  // One input: random bytes with a plausible header, a mutated valid mode, or a cut one.
  std::vector<uint8_t> Make(std::mt19937& rng) {
    std::uniform_int_distribution<int> kind(0, 5);
    std::uniform_int_distribution<int> byte(0, 255);
    std::vector<uint8_t> out;
    const int k = kind(rng);
    if (k == 0) {
      out.resize(std::uniform_int_distribution<size_t>(1, 6000)(rng));
      for (auto& b : out) b = static_cast<uint8_t>(byte(rng));
    } else if (k == 1) {
      // A header that claims what the bytes hold, over random contents.
      const uint16_t extra = static_cast<uint16_t>(std::uniform_int_distribution<int>(0, 5000)(rng));
      const uint16_t size = std::uniform_int_distribution<int>(0, 1)(rng) ? 220 : static_cast<uint16_t>(byte(rng) + 64);
      out.resize(size_t{size} + extra);
      for (auto& b : out) b = static_cast<uint8_t>(byte(rng));
      DEVMODEW h{};
      std::memcpy(&h, base_.data(), sizeof h);
      h.dmSize = size;
      h.dmDriverExtra = extra;
      std::memcpy(out.data(), &h, std::min(out.size(), sizeof h));
      if (out.size() >= 72) {
        std::memcpy(out.data() + 68, &size, 2);
        std::memcpy(out.data() + 70, &extra, 2);
      }
    } else {
      out = base_;
      const int flips = std::uniform_int_distribution<int>(1, 24)(rng);
      for (int i = 0; i < flips; ++i) {
        const size_t at = std::uniform_int_distribution<size_t>(0, out.size() - 1)(rng);
        out[at] = static_cast<uint8_t>(byte(rng));
      }
      if (k == 3) {
        // Mutate the private header's counts and offset in particular.
        const uint32_t values[] = {0, 1, 235, 236, 237, 292, 293, 1u << 30, 0xFFFFFFFF, 3756, 4924};
        const size_t fields[] = {220 + 16, 220 + 20, 220 + 24};
        const uint32_t v = values[std::uniform_int_distribution<size_t>(0, std::size(values) - 1)(rng)];
        std::memcpy(out.data() + fields[std::uniform_int_distribution<size_t>(0, 2)(rng)], &v, 4);
      }
      if (k >= 3 && std::uniform_int_distribution<int>(0, 1)(rng)) {
        auto* dm = reinterpret_cast<DriverDevmode*>(out.data());
        dm->dm_Private.pv_PublicCopy = dm->dm_Public;
        dm->dm_Private.pv_Checksum = Adler32(&dm->dm_Private, kDevmodeChecksumSpan);
      }
      if (k == 5) out.resize(std::uniform_int_distribution<size_t>(1, out.size())(rng));
    }
    return out;
  }

  std::vector<uint8_t> base_;
};

bool Accepted(const DriverDevmode* dm) { return dm != nullptr && IsDevmodeChecksumValid(dm); }

}  // namespace

// The fixed seed, and another from RARIVA_FUZZ_SEED when set: the trace names the seed.
std::vector<uint32_t> Seeds() {
  std::vector<uint32_t> seeds{kSeed};
  if (const char* env = std::getenv("RARIVA_FUZZ_SEED"); env != nullptr && *env != 0) {
    seeds.push_back(static_cast<uint32_t>(std::strtoul(env, nullptr, 0)));
  }
  return seeds;
}

TEST_F(DevmodeFuzz, RandomAndMutatedModes) {
  for (const uint32_t seed : Seeds()) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937 rng(seed);
    int usable = 0;
    for (int round = 0; round < kRounds; ++round) {
      std::vector<uint8_t> input = Make(rng);
      // A block of exactly the input's size: the vector's own storage may be larger.
      auto* block = static_cast<uint8_t*>(std::malloc(input.size()));
      ASSERT_NE(block, nullptr);
      std::memcpy(block, input.data(), input.size());
      const auto* dm = reinterpret_cast<const DEVMODEW*>(block);
      SCOPED_TRACE(round);

      if (IsDevmodeWithinSize(dm, input.size())) {
        ValidateDriverDevmode(context_, kValidateLenient, dm);
        ValidateDriverDevmode(context_, kValidateStored, dm);
      }
      DriverDevmode* used = PrepareDevmodeForPrinting(context_, dm, input.size());
      ASSERT_TRUE(Accepted(used));
      // Not necessarily valid again: a private part carried over keeps the UI library's flags.
      const char* broken = printing_copy::Check(context_, block, input.size(), used);
      EXPECT_TRUE(broken == nullptr) << "round " << round << ": " << (broken != nullptr ? broken : "");
      DriverDevmode* again = PrepareDevmodeForPrinting(context_, dm, input.size());
      ASSERT_NE(again, nullptr);
      EXPECT_EQ(std::memcmp(again, used, sizeof *used), 0);  // the same input, the same bytes
      GlobalFree(again);
      GlobalFree(used);

      std::vector<uint8_t> target = base_;
      MergePublicDevmodeFields(context_, reinterpret_cast<DriverDevmode*>(target.data()), dm, input.size());
      EXPECT_TRUE(Accepted(reinterpret_cast<DriverDevmode*>(target.data())));

      if (IsDevmodeWithinSize(dm, input.size())) {
        ++usable;
        std::vector<uint8_t> out = base_;
        uint32_t size = kDriverDevmodeSize;
        if (DevmodeConvert(context_, dm, reinterpret_cast<DEVMODEW*>(out.data()), &size, kConvertOldDevmode, nullptr) == 1) {
          EXPECT_TRUE(Accepted(reinterpret_cast<DriverDevmode*>(out.data())));
        } else {
          EXPECT_EQ(out, base_);  // a failed conversion leaves the output as it was
        }
      }
      EXPECT_EQ(std::memcmp(block, input.data(), input.size()), 0);  // inputs are never written
      std::free(block);
    }
    EXPECT_GT(usable, kRounds / 4);
  }
}
