// A settings machine with a bidi printer: the port monitor and COM start clean, and every
// test ends with no task memory, COM object, apartment or token left over.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "driver/settings/bidi.h"
#include "platform/ole/win_com.h"
#include "platform/spooler/bidi_testing.h"
#include "platform/win_security.h"
#include "tests/driver/settings/settings_fixture.h"

// A status reply datum: the 28-byte head and then the value's bytes.
inline std::vector<BYTE> StatusBlob(uint32_t id, uint32_t kind, uint32_t text_flag, const std::vector<BYTE>& value) {
  std::vector<BYTE> b(28 + value.size(), 0);
  const uint32_t head[7] = {0, text_flag, id, 0, kind, 28, static_cast<uint32_t>(value.size())};
  std::memcpy(b.data(), head, sizeof head);
  if (!value.empty()) std::memcpy(b.data() + 28, value.data(), value.size());
  return b;
}

inline std::vector<BYTE> DwordBytes(uint32_t v) {
  std::vector<BYTE> b(4);
  std::memcpy(b.data(), &v, 4);
  return b;
}

class BidiFixture : public SettingsFixture {
 protected:
  void SetUp() override {
    SettingsFixture::SetUp();
    RarivaBidiReset();
    RarivaComReset();
    PlatformSetVersion(10, 0);
    blocks_ = RarivaComOutstandingBlocks();
    objects_ = RarivaComLiveObjects();
    tokens_ = RarivaSpoolerOpenTokens();
    identity_ = ThreadIdentity();
  }
  void TearDown() override {
    ExpectNothingLeft();
    RarivaComReset();
    RarivaBidiReset();
    PlatformSetVersion(10, 0);
    RarivaSpoolerFailRevert(FALSE);
    SetThreadToken(nullptr, nullptr);
    SettingsFixture::TearDown();
  }
  void ExpectNothingLeft() {
    EXPECT_EQ(RarivaComOutstandingBlocks(), blocks_);
    EXPECT_EQ(RarivaComLiveObjects(), objects_);
    EXPECT_EQ(RarivaComInitDepth(), 0u);
    EXPECT_EQ(RarivaComUnbalanced(), 0u);
    EXPECT_EQ(RarivaComBadFrees(), 0u);
    EXPECT_EQ(RarivaSpoolerOpenTokens(), tokens_);
  }
  static std::vector<RarivaBidiCall> Calls() {
    std::vector<RarivaBidiCall> calls(RarivaBidiCallCount());
    for (DWORD i = 0; i < calls.size(); ++i) RarivaBidiGetCall(i, &calls[i]);
    return calls;
  }
  DWORD blocks_ = 0, objects_ = 0, tokens_ = 0;
  std::u16string identity_;
};
