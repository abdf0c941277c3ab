// The legacy holder's report lines go to the engine logger. This test links its own
// LOG_channel_printf in place of the logger module to see exactly what is passed.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "ostra/pell/pell-core/ger/ger.h"
#include "ostra/pell/pell-core/gmm/gmm-ma.h"

struct LOG_Inst {
  int unused;
};

namespace {

struct LoggedLine {
  LOG_Inst* log;
  int32_t level, channel;
  std::string format, text;
};
std::vector<LoggedLine> g_logged;

}  // namespace

uint32_t LOG_channel_printf(LOG_Inst* log, int32_t level, int32_t channel, const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  g_logged.push_back({log, level, channel, format, text});
  return 0;
}

namespace {

TEST(GerLegacyLog, ReportLinesGoToTheLoggerAsPlainText) {
  GMM_MaConfig config = {1, "log"};
  GMM_Inst* gmm = GMM_ma_create(&config);
  LOG_Inst log{};
  GER_InstLegacy* h = GER_legacy_instance_create(gmm, &log, -1, 1, 256, "DUDU Serialisation:");
  ASSERT_NE(h, nullptr);
  g_logged.clear();
  // A message with conversions in it must reach the log as it stands.
  const GER_Diag diag = {GER_location(9, 10), " 100% %s done", nullptr, nullptr, nullptr};
  GER_raise(&h->gil_Base, "ARR_ErrNum", 0x00020003, &diag);
  GER_clear(&h->gil_Base);
  ASSERT_EQ(g_logged.size(), 2u);
  EXPECT_EQ(g_logged[0].log, &log);
  EXPECT_EQ(g_logged[0].level, 1);
  EXPECT_EQ(g_logged[0].channel, -1);
  EXPECT_EQ(g_logged[0].format, "%s");
  EXPECT_EQ(g_logged[0].text, "GER 2:3:900010 'DUDU Serialisation: 100% %s done'");
  EXPECT_EQ(g_logged[1].text, "GER Error Cleared:2:3:900010");
  GER_destroy(&h->gil_Base);
  GMM_delete(gmm);
}

}  // namespace
