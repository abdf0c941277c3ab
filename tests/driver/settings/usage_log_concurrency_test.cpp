// Concurrent flushes of the usage log into one counter file lose no job's counts.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "platform/win_file.h"
#include "tests/driver/settings/usage_log_support.h"

namespace {

class UsageLogConcurrencyTest : public UsageLogFixture {};

int FlushOne(HANDLE printer, HMODULE model, const std::u16string& data_file, uint32_t word, uint32_t n) {
  HandContext h;
  h.Open(printer, model, data_file);
  h.context.ul_Block[word] = n;
  h.context.ul_Block[UsageWord("PRN_P")] = 1;
  const int result = FlushUsageLog(&h.context);
  h.context.ul_Block = nullptr;
  return result;
}

TEST_F(UsageLogConcurrencyTest, EightThreadsFlushingAddUpExactly) {
  constexpr int kThreads = 8, kFlushes = 25;
  // Thread t adds t + 1 to its own counter each flush, and 1 to a shared one.
  const uint32_t words[kThreads] = {UsageWord("IF_USB"),   UsageWord("IF_WSD"),   UsageWord("IF_FILE"),
                                    UsageWord("SIZE_A4"),  UsageWord("SIZE_A3"),  UsageWord("PRN_COPY"),
                                    UsageWord("ADAY_FRI"), UsageWord("CLR_FORM")};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kFlushes; ++i) {
        if (FlushOne(printer_, model_, data_file_, words[t], static_cast<uint32_t>(t + 1)) != 1) ++failures;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  const std::vector<uint32_t> file = ReadCounterWords(DrvlogHostFolder() + "/dwxlog1");
  ASSERT_EQ(file.size(), 676u);
  std::map<std::string, uint32_t> want{{"PRN_P", kThreads * kFlushes}};
  for (int t = 0; t < kThreads; ++t) want[std::string(UsageCounterName(words[t]))] = (t + 1) * kFlushes;
  EXPECT_EQ(NonZeroCounters(file.data()), want);
}

// Another holder keeps the file open without sharing for 200 ms: the flush waits for it.
TEST_F(UsageLogConcurrencyTest, FlushWaitsForAHolder) {
  ASSERT_EQ(FlushOne(printer_, model_, data_file_, UsageWord("IF_USB"), 1), 1);
  WCHAR folder[kWorkPathChars] = {};
  ASSERT_EQ(BuildWorkFolderPathEx(kTestDriver, folder, sizeof folder, 3, 0), kWorkFolderOk);
  const std::u16string path = std::u16string(folder) + u"\\Drvlog\\dwxlog1";
  HANDLE held = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  std::thread holder([held] {
    Sleep(200);
    CloseHandle(held);
  });
  EXPECT_EQ(FlushOne(printer_, model_, data_file_, UsageWord("IF_USB"), 2), 1);
  holder.join();
  const std::vector<uint32_t> file = ReadCounterWords(WinPathToHost(path));
  ASSERT_EQ(file.size(), 676u);
  EXPECT_EQ(file[UsageWord("IF_USB")], 3u);
  EXPECT_EQ(file[UsageWord("PRN_P")], 2u);

  // Past the wait bound the job's counts are dropped and the file is left as it was.
  const uint32_t previous = SetUsageFileWaitLimit(60);
  held = CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  EXPECT_EQ(FlushOne(printer_, model_, data_file_, UsageWord("IF_USB"), 5), 1);
  CloseHandle(held);
  SetUsageFileWaitLimit(previous);
  EXPECT_EQ(ReadCounterWords(WinPathToHost(path))[UsageWord("IF_USB")], 3u);
}

// The child side of the test below: flushes into the parent's stand-in root. Skipped
// unless a parent started it.
TEST_F(UsageLogConcurrencyTest, ChildFlushes) {
  const char* root = std::getenv("RARIVA_USAGE_CHILD_ROOT");
  const char* word = std::getenv("RARIVA_USAGE_CHILD_WORD");
  if (root == nullptr || word == nullptr) GTEST_SKIP() << "run by TwoProcessesFlushingAddUpExactly";
  MoveToRoot(root);
  const uint32_t w = static_cast<uint32_t>(std::atoi(word));
  for (int i = 0; i < 25; ++i) ASSERT_EQ(FlushOne(printer_, model_, data_file_, w, w), 1);
  MoveBack();
}

TEST_F(UsageLogConcurrencyTest, TwoProcessesFlushingAddUpExactly) {
  const uint32_t words[2] = {UsageWord("IF_USB"), UsageWord("SIZE_A4")};
  int results[2] = {};
  std::thread children[2];
  for (int c = 0; c < 2; ++c) {
    children[c] = std::thread([&, c] {
      results[c] = RunSelf("UsageLogConcurrencyTest.ChildFlushes",
                           {"RARIVA_USAGE_CHILD_ROOT=" + root_, "RARIVA_USAGE_CHILD_WORD=" + std::to_string(words[c])});
    });
  }
  for (std::thread& t : children) t.join();
  EXPECT_EQ(results[0], 0);
  EXPECT_EQ(results[1], 0);
  const std::vector<uint32_t> file = ReadCounterWords(DrvlogHostFolder() + "/dwxlog1");
  ASSERT_EQ(file.size(), 676u);
  // Each child adds its word's number to its word and 1 to PRN_P, 25 times.
  const std::map<std::string, uint32_t> want{{"IF_USB", 25 * words[0]}, {"SIZE_A4", 25 * words[1]}, {"PRN_P", 50}};
  EXPECT_EQ(NonZeroCounters(file.data()), want);
  EXPECT_EQ(access((DrvlogHostFolder() + "/dwxlog1.new").c_str(), F_OK), -1);
}

}  // namespace
