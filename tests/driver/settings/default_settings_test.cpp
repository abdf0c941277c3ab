/*
 * Checks that BuildDefaultSettings lays the user's paper and measurement choices and the model's
 * items over the constant table, and writes nothing when it fails. Each test fills a block with a
 * sentinel, builds into it and compares word by word, so an unwritten word shows as clearly as a
 * wrong one. Locale, altered model and printer data are set before the build that is to read them.
 */
#include "driver/settings/default_settings.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "driver/settings/spooler_utils.h"
#include "platform/win_security.h"
#include "tests/driver/settings/context_fixture.h"

namespace {

constexpr uint32_t kSentinel = 0xA5A5A5A5;

class DefaultSettings : public ContextFixture {
 protected:
  void TearDown() override {
    // Clears the locale a test has set, so that it does not decide the paper and units of the next
    // test.
    PlatformSetUserLocale(nullptr, nullptr, nullptr, nullptr);
    ContextFixture::TearDown();
  }
  static PrivateSettings Filled() {
    PrivateSettings s;
    for (uint32_t& w : s.ps_Words) w = kSentinel;
    return s;
  }
  // The words a build should give, worked out by hand from the table and the shipped model:
  // 4217 "24 1 1 9 | 28 1 1 9", units from the measurement, 4131 "5 1 | 6 2 | 7 7 | 8 2", then
  // the size of the chosen paper from 4099 and the derived words (177 from 89, 92, 55 = 4).
  static std::map<uint32_t, uint32_t> Expected(bool letter, bool metric) {
    std::map<uint32_t, uint32_t> w;
    const PrivateSettings& t = DefaultSettingsTable();
    for (uint32_t i = 0; i < kPrivateSettingsWords; ++i) w[i] = t.ps_Words[i];
    w[24] = w[28] = letter ? 1 : 9;
    w[27] = w[31] = metric ? 0 : 1;
    w[5] = 1;
    w[6] = 2;
    w[7] = 7;
    w[8] = 2;
    // Hundredths of a millimetre: Letter is 215.9 x 279.4 mm, A4 is 210 x 297 mm.
    w[25] = w[29] = letter ? 21590 : 21000;
    w[26] = w[30] = letter ? 27940 : 29700;
    w[177] = 4;  // word 55 is 1 in the table
    w[226] = w[227] = 0;
    return w;
  }
};

}  // namespace

TEST_F(DefaultSettings, BothLocalesGiveTheWordsWorkedOutByHand) {
  struct Case {
    const char16_t* paper;
    const char16_t* measure;
    bool letter, metric;
  };
  // The third case pairs Letter with metric units, so a build that took the units from the paper
  // would fail it.
  for (const Case& c : {Case{u"1", u"1", true, false}, Case{u"9", u"0", false, true}, Case{u"1", u"0", true, true}}) {
    PlatformSetUserLocale(u"PrintUser", c.paper, c.measure, u"1");
    PrivateSettings s = Filled();
    ASSERT_EQ(BuildDefaultSettings(context_, nullptr, &s, kPrivateSettingsWords), 1);
    for (const auto& [index, value] : Expected(c.letter, c.metric)) {
      EXPECT_EQ(s.ps_Words[index], value) << "word " << index;
    }
  }
}

TEST_F(DefaultSettings, ShortWordCountsGetTheSameWordsAndNothingPastThem) {
  PlatformSetUserLocale(u"PrintUser", u"9", u"0", u"1");
  PrivateSettings full = Filled();
  ASSERT_EQ(BuildDefaultSettings(context_, nullptr, &full, kPrivateSettingsWords), 1);
  // The block has 236 words. A count of 26 cuts between the paper's width and height: word 25 is
  // 21000 and word 26 keeps the sentinel. A count of 500 must act as 236 does.
  for (uint32_t count : {0u, 1u, 26u, 100u, 235u, 236u, 500u}) {
    PrivateSettings s = Filled();
    ASSERT_EQ(BuildDefaultSettings(context_, nullptr, &s, count), 1);
    for (uint32_t i = 0; i < kPrivateSettingsWords; ++i) {
      EXPECT_EQ(s.ps_Words[i], i < count ? full.ps_Words[i] : kSentinel) << count << " word " << i;
    }
  }
}

TEST_F(DefaultSettings, MissingItemsFailWithTheOutputUntouched) {
  // The second edit keeps item 4217 with a single group for word 24; this must fail just as its
  // absence does.
  const char* const kEdits[][2] = {{"drv 4217", ""}, {"drv 4217", "drv 4217 : u32 24 5 1 1"}, {"drv 4131", ""}};
  for (const auto& e : kEdits) {
    UseAlteredModel({{e[0], e[1]}});
    PrivateSettings s = Filled();
    EXPECT_EQ(BuildDefaultSettings(context_, nullptr, &s, kPrivateSettingsWords), 0) << e[0] << e[1];
    for (uint32_t w : s.ps_Words) ASSERT_EQ(w, kSentinel);
  }
  // Entries past the block are not written; the rest apply.
  UseAlteredModel({{"drv 4131", "drv 4131 : u32 236 9 | 4294967295 9 | 100 3"}});
  PrivateSettings s = Filled();
  ASSERT_EQ(BuildDefaultSettings(context_, nullptr, &s, kPrivateSettingsWords), 1);
  // This entry comes last, so its value shows that the two out-of-range entries before it are
  // skipped and do not end the pass.
  EXPECT_EQ(s.ps_Words[100], 3u);
}

TEST_F(DefaultSettings, SettingKeptInPrinterData) {
  struct Case {
    bool item72;
    bool item73;
    DWORD type;
    std::vector<BYTE> data;  // empty: no value
    int result;
    uint32_t word135;
  };
  const Case kCases[] = {
      {true, true, REG_DWORD, {7, 0, 0, 0}, 1, 7},
      {true, true, REG_DWORD, {0, 0, 0, 0}, 1, 0},
      {true, true, REG_DWORD, {7, 0, 0, 0, 0, 0, 0, 0}, 1, 1},  // 8 bytes: left as the table has it
      {true, true, REG_BINARY, {7, 0, 0, 0}, 1, 1},
      {true, true, REG_DWORD, {}, 1, 1},
      {true, false, REG_DWORD, {7, 0, 0, 0}, 0, kSentinel},  // 72 without 73 fails the build
      {false, true, REG_DWORD, {7, 0, 0, 0}, 1, 1},           // not kept in printer data: not read
  };
  for (const Case& c : kCases) {
    UseAlteredModel({{"root 72", c.item72 ? "root 72 : u32 1" : ""},
                     {"root 73", c.item73 ? "root 73 w1=1 : wstr ZorAccountingMode" : ""}});
    // The printer is shared by the cases, so the value written by the one before must go first.
    DeletePrinterDataExW(printer_, kPrinterDriverDataKey, u"ZorAccountingMode");
    if (!c.data.empty()) {
      ASSERT_EQ(SetPrinterDataExW(printer_, kPrinterDriverDataKey, u"ZorAccountingMode", c.type, c.data.data(),
                                  static_cast<DWORD>(c.data.size())),
                ERROR_SUCCESS);
    }
    PrivateSettings s = Filled();
    EXPECT_EQ(BuildDefaultSettings(context_, nullptr, &s, kPrivateSettingsWords), c.result);
    EXPECT_EQ(s.ps_Words[135], c.word135);
    // The loader is also called alone, on a copy of the table where word 135 is 1. On failure that
    // 1 must survive, while the full build leaves the sentinel.
    PrivateSettings direct = DefaultSettingsTable();
    EXPECT_EQ(LoadSettingFromPrinterData(printer_, nullptr, &direct), c.result);
    EXPECT_EQ(direct.ps_Words[135], c.result == 1 ? c.word135 : 1u);
  }
}
