/*
 * Drives vovozez.dll through its job, document, page and data calls and checks the byte stream it
 * produces. The module hands its bytes to Collect, which appends them to g_out, and
 * ParseOutModStream splits them back into tagged records. Collect can also be told to refuse, to
 * test failed writes. These globals are shared by the callback and the tests, so SetUp resets them
 * before loading the module.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include "driver/ddi/outmod_records.h"
#include "platform/win_base.h"
#include "platform/win_path.h"
#include "tests/companions/outmod/outmod_stream.h"

namespace {

namespace fs = std::filesystem;

std::string g_out;
uint32_t g_refuse_after = ~0u;  // the callback takes no more bytes after this many calls
uint32_t g_calls = 0;

BOOL Collect(void* context, const void* data, uint32_t count, uint32_t* written) {
  EXPECT_EQ(context, &g_out);
  // The call is counted before the test, so setting the limit to the current count refuses the
  // very next write.
  if (++g_calls > g_refuse_after) {
    *written = 0;
    return FALSE;
  }
  g_out.append(static_cast<const char*>(data), count);
  *written = count;
  return TRUE;
}

class OutputModule : public ::testing::Test {
 protected:
  void SetUp() override {
    g_out.clear();
    g_calls = 0;
    g_refuse_after = ~0u;
    // The altered search path flag needs an absolute path; it makes Windows look for the module's
    // own dependencies beside the module.
    const std::u16string path = HostPathToWin((fs::read_symlink("/proc/self/exe").parent_path() / "vovozez.dll").string());
    module_ = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    ASSERT_NE(module_, nullptr);
    start_job_ = ProcAs<ComDmpStartJobCmdFn>(GetProcAddress(module_, "ComDmpStartJobCmd"));
    end_job_ = ProcAs<ComDmpEndJobCmdFn>(GetProcAddress(module_, "ComDmpEndJobCmd"));
    start_doc_ = ProcAs<ComDmpStartDocCmdFn>(GetProcAddress(module_, "ComDmpStartDocCmd"));
    end_doc_ = ProcAs<ComDmpEndDocCmdFn>(GetProcAddress(module_, "ComDmpEndDocCmd"));
    start_page_ = ProcAs<ComDmpStartPageCmdFn>(GetProcAddress(module_, "ComDmpStartPageCmd"));
    end_page_ = ProcAs<ComDmpEndPageCmdFn>(GetProcAddress(module_, "ComDmpEndPageCmd"));
    function_ = ProcAs<ComDmpFunctionCmdFn>(GetProcAddress(module_, "ComDmpFunctionCmd"));
    ASSERT_TRUE(start_job_ && end_job_ && start_doc_ && end_doc_ && start_page_ && end_page_ && function_);
  }
  void TearDown() override { FreeLibrary(module_); }

  // A job whose record and strings are gone (overwritten) once the start returns.
  void* StartJob() {
    auto* record = new OutModJobRecord{};
    auto* id = new char[kOutModJobIdBytes];
    std::strcpy(id, "01234567-89AB-CDEF-0123-456789ABCDEF");
    record->ojr_Version = kOutModRecordVersion;
    record->ojr_Context = &g_out;
    record->ojr_WriteCallback = Collect;
    record->ojr_JobId = id;
    std::strcpy(record->ojr_DocumentName, "Doc");
    std::memset(record->ojr_UserName, 'u', sizeof record->ojr_UserName);  // no terminator: bounded read
    std::strcpy(record->ojr_MachineName, "HOST");
    void* job = start_job_(record);
    // Overwriting before freeing makes a pointer that the module kept show up as wrong text in the
    // stream, instead of passing by luck on memory not yet reused.
    std::memset(id, 'X', kOutModJobIdBytes);
    delete[] id;
    std::memset(record, 0xEE, sizeof *record);
    delete record;
    return job;
  }

  HMODULE module_ = nullptr;
  ComDmpStartJobCmdFn start_job_ = nullptr;
  ComDmpEndJobCmdFn end_job_ = nullptr;
  ComDmpStartDocCmdFn start_doc_ = nullptr;
  ComDmpEndDocCmdFn end_doc_ = nullptr;
  ComDmpStartPageCmdFn start_page_ = nullptr;
  ComDmpEndPageCmdFn end_page_ = nullptr;
  ComDmpFunctionCmdFn function_ = nullptr;
};

// Every event and every chunk comes back in order, the chunks byte for byte.
TEST_F(OutputModule, FramesEventsAndChunksReadBackByteForByte) {
  void* job = StartJob();
  ASSERT_NE(job, nullptr);
  OutModDocRecord doc{};
  doc.odr_ImageWidth = 4960;
  ASSERT_TRUE(start_doc_(&doc, job, nullptr));
  // A fixed seed gives the same chunks on each run.
  std::mt19937 rng(4);
  std::vector<std::string> chunks;
  const uint32_t settings[7] = {};
  for (uint32_t page = 1; page <= 2; ++page) {
    OutModPageRecord rec{};
    rec.opr_PageNumber = page;
    ASSERT_TRUE(start_page_(&rec, job, settings, nullptr));
    for (int i = 0; i < 5; ++i) {
      // Sizes run from 1 to 70,000 bytes, so a chunk is never empty and can exceed what a 16-bit
      // length holds.
      std::string chunk(1 + rng() % 70000, '\0');
      for (char& c : chunk) c = static_cast<char>(rng());
      OutModDataDescriptor d{};
      d.odd_Count = static_cast<uint32_t>(chunk.size());
      d.odd_LastOfPage = i == 4 ? 1 : 0;
      ASSERT_EQ(function_(chunk.data(), job, &d) & 0xFFFFFFFFu, 1u);
      chunks.push_back(chunk);
    }
    ASSERT_TRUE(end_page_(job));
  }
  ASSERT_TRUE(end_doc_(job, nullptr));
  ASSERT_TRUE(end_job_(job));

  const OutModStream s = ParseOutModStream(g_out);
  ASSERT_TRUE(s.ok);
  EXPECT_EQ(s.job_id, "01234567-89AB-CDEF-0123-456789ABCDEF");
  // JOBS and DOCS, then for each of the 2 pages a PAGE, 5 chunks and an EPAG, then EDOC and EJOB:
  // 18 records.
  ASSERT_EQ(s.records.size(), 1u + 1 + 2 * 7 + 2);
  EXPECT_EQ(s.records[0].tag, "JOBS");
  // Each name is followed by one zero. The user name had none in the record, so its 129 letters
  // show where the bounded read stopped. The explicit lengths keep the zeros in the expected
  // strings.
  EXPECT_EQ(s.records[0].payload, std::string("Doc\0", 4) + std::string(129, 'u') + '\0' + std::string("HOST\0", 5));
  EXPECT_EQ(s.records[1].tag, "DOCS");
  ASSERT_EQ(s.records[1].payload.size(), sizeof doc);
  EXPECT_EQ(std::memcmp(s.records[1].payload.data(), &doc, sizeof doc), 0);
  size_t chunk = 0;
  for (size_t i = 2; i < s.records.size() - 2; ++i) {
    const std::string& tag = s.records[i].tag;
    if (tag == "PAGE" || tag == "EPAG") continue;
    ASSERT_LT(chunk, chunks.size());
    // The fifth chunk of each page was flagged as the last, so chunks 4 and 9 carry DATL.
    EXPECT_EQ(tag, chunk % 5 == 4 ? "DATL" : "DATA");
    // A plain comparison keeps a failure from printing up to 70,000 binary bytes.
    EXPECT_TRUE(s.records[i].payload == chunks[chunk]);
    ++chunk;
  }
  EXPECT_EQ(chunk, chunks.size());
  EXPECT_EQ(s.records[s.records.size() - 2].tag, "EDOC");
  EXPECT_EQ(s.records.back().tag, "EJOB");
}

// A refused write fails the call that made it and every later one; bad arguments fail.
TEST_F(OutputModule, RefusedWritesAndBadArgumentsFail) {
  void* job = StartJob();
  ASSERT_NE(job, nullptr);
  // Starting the job has already written, so the limit is taken from the present count and the
  // data call is the first to be refused.
  g_refuse_after = g_calls;
  OutModDataDescriptor d{};
  d.odd_Count = 3;
  EXPECT_EQ(function_("abc", job, &d), 0u);
  g_refuse_after = ~0u;
  // The callback accepts bytes again by now, so these failures come from state that the job kept.
  EXPECT_FALSE(end_page_(job));
  EXPECT_FALSE(end_job_(job));
  EXPECT_EQ(start_job_(nullptr), nullptr);
  EXPECT_FALSE(end_doc_(nullptr, nullptr));
  EXPECT_EQ(function_("abc", nullptr, &d), 0u);
}

}  // namespace
