// The performance trace over a scripted clock: slot layouts, records, the report's files
// and lines, the memory replay against a replay of the same script done here.
#include <dirent.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/ostra/ti/pte/pte-fixture.h"

namespace {

using pte_test::advance;
using pte_test::g_usage;

std::vector<PTE_Event> events_of(int32_t thread) {
  std::vector<PTE_Event> out;
  const PTE_ThreadTrace* rec = pte_record_at(pte_record_index(thread));
  if (rec == nullptr) return out;
  pte_for_each_event(rec, [](void* c, const PTE_Event* e) { static_cast<std::vector<PTE_Event>*>(c)->push_back(*e); },
                     &out);
  return out;
}

std::set<std::string> files_here() {
  std::set<std::string> names;
  DIR* d = opendir(".");
  while (const dirent* e = readdir(d)) {
    if (e->d_name[0] != '.' || std::strlen(e->d_name) > 2) names.insert(e->d_name);
  }
  closedir(d);
  names.erase(".");
  names.erase("..");
  return names;
}

std::string read_all(const std::string& name) {
  std::ifstream in(name);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

using Trace = pte_test::Trace;

TEST_F(Trace, CompactAndLongSlots) {
  PTE_start(2, &gam_.gam);
  event(9, -1, 0, 500);  // 5 ms
  const PTE_ThreadTrace* rec = pte_record_at(0);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->ptt_SlotCount, 1u);
  const uint8_t* s = rec->ptt_FirstChunk;
  EXPECT_EQ(s[2] | (s[3] << 8), 500);  // duration
  EXPECT_EQ(s[4], 9);                   // kind, compact
  event(9, -1, 10, 20000);              // 200 ms: long form
  EXPECT_EQ(rec->ptt_SlotCount, 3u);
  const uint8_t* first = s + 8;
  const uint8_t* second = s + 16;
  EXPECT_EQ(first[4], 9 | 0x20);
  EXPECT_EQ(first[0] | first[1] << 8 | first[2] << 16 | first[3] << 24, 10);
  EXPECT_EQ(second[0] | second[1] << 8 | second[2] << 16 | second[3] << 24, 20000);
  EXPECT_EQ(second[4], first[4]);
  const auto evs = events_of(-1);
  ASSERT_EQ(evs.size(), 2u);  // the long one reads back as one event
  EXPECT_EQ(evs[1].pev_Duration, 20000u);
  EXPECT_EQ(evs[1].pev_Long, 1);
  // A start beyond 32767 takes the long form as well.
  event(3, 0, 40000, 5);
  EXPECT_GT(events_of(0).at(0).pev_Start, 32767u);
  EXPECT_EQ(events_of(0).at(0).pev_Long, 1);
}

TEST_F(Trace, TheHundredAndTwentyEighthSlotIsInALinkedChunk) {
  PTE_start(2, &gam_.gam);
  for (int i = 0; i < 128; ++i) event(1, 0, 1, 1);
  const PTE_ThreadTrace* rec = pte_record_at(1);
  ASSERT_NE(rec, nullptr);
  uint8_t* next = nullptr;
  std::memcpy(&next, rec->ptt_FirstChunk + kPteLinkOffset, sizeof next);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(rec->ptt_Chunk, next);
  EXPECT_EQ(next[4], 1);  // slot 128 is the new chunk's first
  EXPECT_EQ(events_of(0).size(), 128u);
}

TEST_F(Trace, OpenEventsRecordsAndThreadNumbers) {
  PTE_start(2, &gam_.gam);
  advance(7);
  PTE_event_begin(4, 0);
  advance(3);
  PTE_event_begin(5, 0);  // ignored: one is open
  advance(2);
  PTE_event_end(4, 9, 0x30000, 0);
  advance(6);
  PTE_event_end(6, 1, 0, 0);  // no begin: start 0
  const auto evs = events_of(0);
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[0].pev_Kind, 4u);
  EXPECT_EQ(evs[0].pev_Start, 7u);
  EXPECT_EQ(evs[0].pev_Duration, 5u);
  EXPECT_EQ(evs[0].pev_Argument, 9u);
  EXPECT_EQ(evs[0].pev_Extra, 3u);
  EXPECT_EQ(evs[1].pev_Start, 0u);
  EXPECT_EQ(evs[1].pev_Duration, 6u);
  // Thread numbers that name no record record nothing; -128 .. -123 use the extra ones.
  struct Case {
    int32_t thread;
    uint32_t index;
  };
  const Case cases[] = {{-1, 0}, {0, 1}, {1, kPteNoRecord}, {2, kPteNoRecord}, {-2, kPteNoRecord},
                        {-128, 2}, {-123, 7}, {-122, kPteNoRecord}, {-129, kPteNoRecord}, {INT32_MIN, kPteNoRecord},
                        {INT32_MAX, kPteNoRecord}};
  for (const Case& c : cases) {
    EXPECT_EQ(pte_record_index(c.thread), c.index) << c.thread;
    event(2, c.thread, 1, 1);
  }
  EXPECT_EQ(events_of(-128).size(), 1u);  // its first chunk came with its first event
}

TEST_F(Trace, NeverStartedRecordsAndAllocatesNothing) {
  event(9, -1, 1, 1);
  EXPECT_EQ(pte_record_at(0), nullptr);
  EXPECT_EQ(pte_chunk_bytes(), 0u);
  EXPECT_EQ(PTE_mark_end(3), 0u);
  PTE_report("c:\\x.txt", 0, 1);
  EXPECT_TRUE(files_here().empty());
}

TEST_F(Trace, MemoryChangesSaturateAndTheRestFollows) {
  PTE_start(2, &gam_.gam);
  g_usage = 100 + 40000;
  event(1, 0, 1, 1);
  g_usage = 100 + 40000;
  event(1, 0, 1, 1);
  const auto evs = events_of(0);
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[0].pev_MemBegin, 32767);
  EXPECT_EQ(evs[1].pev_MemBegin, 40000 - 32767);
  EXPECT_EQ(pte_record_at(1)->ptt_Memory, 40100u);
}

TEST_F(Trace, ReportNamesStayInTheCurrentFolder) {
  struct Case {
    const char* document;
    const char* file;
  };
  const Case cases[] = {
      {"c:\\docs\\page.txt", "page_YZ-Pages3-Y7-MT2.pte"},
      {"..\\..\\x/../evil.txt", "evil_YZ-Pages3-Y7-MT2.pte"},
      {"a.b", "a.b_YZ-Pages3-Y7-MT2.pte"},
      {"c:\\d\\", "pte_YZ-Pages3-Y7-MT2.pte"},
      {"x:y\x01z.docx", "x_y_z._YZ-Pages3-Y7-MT2.pte"},
  };
  for (const Case& c : cases) {
    PTE_start(2, &gam_.gam);
    event(9, -1, 1, 1);
    PTE_mark_end(7);
    testing::internal::CaptureStdout();
    PTE_report(c.document, 0, 3);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(files_here(), (std::set<std::string>{c.file, "kvr_global.csv"})) << c.document;
    std::remove(c.file);
  }
  // Random paths: one plain file here each time, nothing elsewhere.
  std::mt19937 rng(49);
  const char alphabet[] = "ab.\\/:\x01\x7F~ ";
  for (int i = 0; i < 1000; ++i) {
    std::string path;
    const int n = static_cast<int>(rng() % (i % 10 == 0 ? 600 : 12));
    for (int k = 0; k < n; ++k) path.push_back(alphabet[rng() % (sizeof alphabet - 1)]);
    if (i % 7 == 0) path = "..\\..\\" + path;
    PTE_start(1, &gam_.gam);
    testing::internal::CaptureStdout();
    PTE_report(path.c_str(), 0, 1);
    testing::internal::GetCapturedStdout();
    const auto names = files_here();
    ASSERT_EQ(names.size(), 2u) << path;
    for (const std::string& name : names) {
      ASSERT_EQ(name.find('/'), std::string::npos);
      if (name != "kvr_global.csv") std::remove(name.c_str());
    }
  }
  EXPECT_TRUE(files_here() == std::set<std::string>{"kvr_global.csv"});
}

TEST_F(Trace, ReportIsGoldenAndEndsRecording) {
  PTE_start(2, &gam_.gam);
  event(9, -1, 10, 500);        // record 0
  g_usage = 150;
  event(10, 0, 20, 30);         // record 1, +50 blocks
  g_usage = 120;
  advance(5);
  PTE_event_begin(19, 0);       // -30 blocks
  advance(15000);
  g_usage = 130;
  PTE_event_end(19, 2, 0x10000, 0);  // long, +10 at the end
  advance(100);
  PTE_mark_end(4);
  testing::internal::CaptureStdout();
  PTE_report("c:\\docs\\golden.txt", 0, 2);
  const std::string console = testing::internal::GetCapturedStdout();
  const std::string pte = read_all("golden_YZ-Pages2-Y4-MT2.pte");
  // Times: record 0's event runs 10..510; record 1's from 510+20=530 to 560, then from
  // 565 to 15565; the end is at 15665.
  EXPECT_EQ(pte,
            "0,    0.10:??0z0:5.00, 151.55:EOD\n"
            "1,    5.30:??0z0:0.30, 0.05:??2z0.1:150.00, 1.00:EOD\n"
            "M,    0.10:409kB:0kB:0:0, 5.20:614kB:0kB:0:0, 0.35:491kB:0kB:0:0, 150.00:532kB:0kB:0:0, 1.00:EOD Peak mem - 150kB\n");
  EXPECT_EQ(console,
            "        Thread no 0, working/total ms: 5.00/156.65 == 0.031918\n"
            "        Thread no 1, working/total ms: 150.30/156.65 == 0.959464\n"
            "Total working time: 155.30\n"
            "        Thread no 0\n"
            "0.10:??0z0:5.00, 151.55:EOD\n"
            "        Thread no 1\n"
            "5.30:??0z0:0.30, 0.05:??2z0.1:150.00, 1.00:EOD\n"
            "Peak memory event in PTE (MB): 0,614400\n"
            "GAM s_doc_mem->gam_PeakMemUsuage(s_doc_mem) (MB): 0,409600\n"
            "Total PTE instrumentation memory overhead (KB): 131,072\n");
  const std::string csv = read_all("kvr_global.csv");
  EXPECT_EQ(csv,
            "Document, no pages, doc time (ms), doc memory start,doc memory peak,doc memory end, PPM(60000*B/C)\n"
            "golden, 2, 156.65, 409600, 614400, 532480\n");
  // Events after a report that was not the final one record nothing and touch no chunk.
  event(9, -1, 1, 1);
  EXPECT_EQ(pte_record_at(0), nullptr);
  EXPECT_TRUE(PTE_is_recording() == false);
  // A second report appends to the CSV without a second header.
  PTE_start(1, &gam_.gam);
  testing::internal::CaptureStdout();
  PTE_report(nullptr, 0, kPteFinalReport);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(read_all("kvr_global.csv"), csv + ", -1, 0.00, 409600, 409600, 409600\n");
  // The final report switched the trace off: a start does nothing now.
  PTE_start(1, &gam_.gam);
  EXPECT_FALSE(PTE_is_recording());
}

TEST_F(Trace, MemoryLineMatchesAReplayOfTheScript) {
  // The same script replayed here: per thread, absolute begin times and levels.
  struct Step {
    int32_t thread;
    int64_t gap;
    int64_t duration;
    uint32_t usage_at_begin;
    uint32_t usage_at_end;
  };
  std::mt19937 rng(3127);
  std::vector<Step> script;
  for (int i = 0; i < 300; ++i) {
    script.push_back({static_cast<int32_t>(rng() % 2) - 1, static_cast<int64_t>(rng() % 50),
                      static_cast<int64_t>(rng() % 4 == 0 ? 13000 + rng() % 100 : rng() % 200),
                      static_cast<uint32_t>(50 + rng() % 500), static_cast<uint32_t>(50 + rng() % 500)});
  }
  PTE_start(2, &gam_.gam);
  struct Point {
    int64_t time;
    int64_t level;
    int32_t record;
  };
  std::vector<Point> points;
  int64_t last[2] = {0, 0};  // per record, the last begin or end (absolute)
  int64_t memory[2] = {100, 100};
  const int64_t origin = pte_test::g_clock;
  for (const Step& s : script) {
    const int32_t r = s.thread + 1;
    advance(s.gap);
    g_usage = s.usage_at_begin;
    PTE_event_begin(1, s.thread);
    const int64_t begin = pte_test::g_clock - origin;
    memory[r] = s.usage_at_begin;
    points.push_back({begin, memory[r], r});
    advance(s.duration);
    g_usage = s.usage_at_end;
    PTE_event_end(1, 0, 0, s.thread);
    const int64_t end = pte_test::g_clock - origin;
    if (end - begin > 12800 || begin - last[r] > 32767) {
      memory[r] = s.usage_at_end;
      points.push_back({end, memory[r], r});
    }
    last[r] = end;
  }
  PTE_mark_end(1);
  std::stable_sort(points.begin(), points.end(), [](const Point& a, const Point& b) {
    return a.time != b.time ? a.time < b.time : a.record < b.record;
  });
  std::string want = "M,    ";
  int64_t previous = 0;
  int64_t peak = 100;
  char text[96];
  for (const Point& p : points) {
    std::snprintf(text, sizeof text, "%.2f:%lldkB:0kB:0:0, ", (p.time - previous) / 100.0,
                  static_cast<long long>(p.level * 4096 / 1000));
    want += text;
    previous = p.time;
    peak = std::max(peak, p.level);
  }
  std::snprintf(text, sizeof text, "%.2f:EOD Peak mem - %lldkB\n",
                (static_cast<double>(pte_test::g_clock - origin) - static_cast<double>(previous)) / 100.0,
                static_cast<long long>(peak));
  want += text;
  FILE* f = std::tmpfile();
  uint32_t last_level = 0;
  testing::internal::CaptureStdout();
  pte_report_memory(f, &last_level);
  testing::internal::GetCapturedStdout();
  std::rewind(f);
  std::string got;
  char b[4096];
  size_t n;
  while ((n = std::fread(b, 1, sizeof b, f)) > 0) got.append(b, n);
  std::fclose(f);
  EXPECT_EQ(got, want);
  EXPECT_EQ(last_level, static_cast<uint32_t>(points.back().level));
}

TEST_F(Trace, ChunkMemoryStopsAtItsLimit) {
  PTE_start(1, &gam_.gam);  // one thread count: thread number -1 only
  // 16 MiB of chunks is 16384 chunks of 127 slots: stop well past that.
  const uint64_t slots = (kPteMaxChunkBytes / kPteChunkBytes) * kPteSlotsPerChunk;
  for (uint64_t i = 0; i < slots + 1000 && PTE_is_recording(); ++i) event(1, -1, 1, 1);
  EXPECT_FALSE(PTE_is_recording());
  EXPECT_LE(pte_chunk_bytes(), kPteMaxChunkBytes);
}

}  // namespace
