/*
 * Exercises the GMM interface through a stub allocator, and the statistics printer mostly through
 * real MA allocators. InitCounting fills the stub's operation table; the tests then call the GMM_
 * wrappers and compare the results with the values the stub's operations give. The statistics
 * tests link allocators into a parent's child list and match the captured text. A list holds the
 * caller's own nodes, not copies, so a node is taken out before its storage goes.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ostra/pell/pell-core/gio/gio.h"
#include "ostra/pell/pell-core/gmm/gmm.h"

namespace {

// A kind of its own whose operations only count their calls.
struct CountingGmm {
  // Must stay the first member: counting() casts a GMM_Inst pointer straight to the whole struct.
  GMM_Inst base;
  int frees = 0;
  uint64_t current = 0;
};

CountingGmm* counting(GMM_Inst* g) { return reinterpret_cast<CountingGmm*>(g); }

void Del(GMM_Inst*) {}
void* Alloc(GMM_Inst*, uint64_t, uint32_t) { return nullptr; }
void Free(GMM_Inst* g, void*) { ++counting(g)->frees; }
void FreeChannel(GMM_Inst*, uint32_t) {}
void FreeAll(GMM_Inst*) {}
void* Realloc(GMM_Inst*, void*, uint64_t) { return nullptr; }
uint64_t AllocSize(GMM_Inst*, void*) { return 0; }
// Peak, Watermark and ResetWatermark use three different numbers, 27, 25 and 26, so a hook stored
// in another one's slot shows up as a wrong value.
uint64_t Peak(GMM_Inst*) { return 27; }
uint64_t Watermark(GMM_Inst*) { return 25; }
void ResetWatermark(GMM_Inst* g) { counting(g)->current = 26; }
bool IsPtrValid(GMM_Inst*, const void*) { return false; }
bool IsPtrInChan(GMM_Inst*, uint32_t, const void*) { return false; }
bool Integrity(GMM_Inst*) { return true; }
// Either output may be null. Obtained is one more than usage, so swapped outputs can't pass
// unnoticed.
void CurAlloc(GMM_Inst* g, uint64_t* usage, uint64_t* obtained) {
  if (usage != nullptr) *usage = counting(g)->current;
  if (obtained != nullptr) *obtained = counting(g)->current + 1;
}
void CurChan(GMM_Inst*, uint32_t, uint64_t*, uint64_t*) {}

void InitCounting(CountingGmm* c) {
  GMM_Inst* g = &c->base;
  // The arguments are matched by position, and many neighbours share a signature. Swapping Peak
  // and Watermark, for instance, still compiles and is caught only by the values they return.
  gmm_instance_init(g, "TS", "counting", nullptr, 2, g, Del, gmm_ut_true, gmm_ut_true, gmm_ut_false,
                    gmm_ut_false, gmm_ut_negate_flag, Alloc, Free, FreeChannel, FreeAll,
                    gmm_ut_calloc, Realloc, AllocSize, gmm_ut_no_truncate, gmm_ut_false,
                    gmm_ut_false, gmm_ut_false, gmm_ut_false, gmm_ut_false, gmm_ut_false,
                    gmm_ut_false, gmm_ut_false, gmm_ut_false, gmm_ut_set_info, Peak, Watermark,
                    ResetWatermark, IsPtrValid, IsPtrInChan, Integrity, CurAlloc, CurChan,
                    gmm_ut_total_reserved_none, gmm_ut_reserve_info_none, gmm_RegisterChild,
                    gmm_DeRegisterChild);
}

TEST(GmmInterface, InitPlacesTheCountersInTheirSlotsAndFillsIdentity) {
  CountingGmm c;
  InitCounting(&c);
  GMM_Inst* g = &c.base;
  EXPECT_EQ(g->gmm_Self, g);
  EXPECT_EQ(g->gmm_Impl, g);
  EXPECT_STREQ(g->gmm_KindTag, "TS");
  EXPECT_EQ(g->gmm_ChannelCount, 2u);
  EXPECT_EQ(g->gmm_ChildHead, nullptr);
  // The instance carries a node that already points back at itself, which is what a parent links
  // when this allocator becomes its child.
  EXPECT_EQ(g->gmm_OwnNode.gcn_IsGam, 0);
  EXPECT_EQ(g->gmm_OwnNode.gcn_Allocator, g);
  // Arguments come as peak, watermark, reset; each lands in its own slot.
  EXPECT_EQ(GMM_peak_alloc_count(g), 27u);
  EXPECT_EQ(GMM_watermark_alloc_count(g), 25u);
  GMM_reset_watermark(g);
  // ResetWatermark returns nothing, so the 26 it leaves in current is the proof that it ran.
  EXPECT_EQ(c.current, 26u);
  GMM_set_info(g, 0, 11, 12, 13);
  EXPECT_EQ(g->gmm_Info0, 11u);
  EXPECT_EQ(g->gmm_Info2, 13u);
}

TEST(GmmInterface, BasicInitKeepsIdentityChildHooksAndTheLastTwoSlots) {
  CountingGmm c;
  InitCounting(&c);
  GMM_ChildNode child{};
  c.base.gmm_RegisterChild(&c.base, &child);
  // Cleared on purpose: the refusal from GMM_reserve_open below shows that the basic init put an
  // operation back into this slot. The child registered just before must survive the same call.
  c.base.gmm_ReserveOpen = nullptr;
  gmm_instance_init_basic(&c.base, &c.base, Del, gmm_ut_true, gmm_ut_true, Alloc, Free, FreeChannel,
                          FreeAll, gmm_ut_calloc, Realloc, AllocSize, gmm_ut_no_truncate,
                          gmm_ut_set_info, Peak, Watermark, ResetWatermark, IsPtrValid, IsPtrInChan,
                          Integrity, CurAlloc, CurChan);
  EXPECT_STREQ(c.base.gmm_KindTag, "TS");
  EXPECT_EQ(c.base.gmm_ChannelCount, 2u);
  EXPECT_EQ(c.base.gmm_ChildHead, &child);
  EXPECT_EQ(c.base.gmm_ReserveInfo, &gmm_ut_reserve_info_none);
  uint32_t index = 0;
  EXPECT_FALSE(GMM_reserve_open(&c.base, 0, &index));
  EXPECT_EQ(GMM_peak_alloc_count(&c.base), 27u);
}

TEST(GmmInterface, FreeIgnoresNullAndCurrentCountReturnsUsage) {
  CountingGmm c;
  InitCounting(&c);
  // The wrapper filters null before the hook, since Free would count the call whatever the
  // pointer.
  GMM_free(&c.base, nullptr);
  EXPECT_EQ(c.frees, 0);
  int block;
  GMM_free(&c.base, &block);
  EXPECT_EQ(c.frees, 1);
  c.current = 700;
  uint64_t obtained = 0;
  // CurAlloc skips a null usage pointer, so to return 700 the wrapper has to hand the hook a place
  // of its own for the usage.
  EXPECT_EQ(GMM_current_alloc_count(&c.base, nullptr, &obtained), 700u);
  EXPECT_EQ(obtained, 701u);
}

TEST(GmmInterface, AllocatorWithoutReservationsRefusesThemAll) {
  CountingGmm c;
  InitCounting(&c);
  GMM_Inst* g = &c.base;
  // Both outputs start at 5 so that a value written by a query can be told from one left alone.
  uint32_t index = 5;
  uint64_t bytes = 5;
  EXPECT_FALSE(GMM_reserve_open(g, 0, &index));
  EXPECT_FALSE(GMM_reserve_close(g, 0, 0));
  EXPECT_FALSE(GMM_reserve_push(g, 0, 0));
  EXPECT_FALSE(GMM_reserve_pop(g, 0));
  EXPECT_FALSE(GMM_set_channel_reserve(g, 0, 10));
  EXPECT_FALSE(GMM_get_channel_reserve(g, 0, &bytes));
  EXPECT_FALSE(GMM_reserve_set(g, 0, 0, 1));
  EXPECT_FALSE(GMM_reserve_grow(g, 0, 0, 1));
  EXPECT_FALSE(GMM_reserve_shrink(g, 0, 0, 1));
  GMM_total_reserved(g, &bytes);
  EXPECT_EQ(bytes, 0u);
  // Set away from 0 again, or the result of the previous call would satisfy the check on bytes
  // below.
  bytes = 9;
  GMM_reserve_info(g, 0, &index, &bytes);
  EXPECT_EQ(index, kGmmNoPurpose);
  EXPECT_EQ(bytes, 0u);
  EXPECT_FALSE(GMM_forward_query(g, 1, 1));
  EXPECT_FALSE(GMM_forward_call(g, 1));
  EXPECT_TRUE(GMM_negate_flag(g, 0));
  EXPECT_FALSE(GMM_negate_flag(g, 3));
}

TEST(GmmInterface, ChildListRegistersAtHeadAndDeregistersAnywhere) {
  CountingGmm parent;
  InitCounting(&parent);
  GMM_ChildNode a{}, b{}, c{}, stranger{};
  GMM_Inst* p = &parent.base;
  gmm_DeRegisterChild(p, &stranger);  // empty list: unchanged
  EXPECT_EQ(p->gmm_ChildHead, nullptr);
  p->gmm_RegisterChild(p, &a);
  p->gmm_RegisterChild(p, &b);
  p->gmm_RegisterChild(p, &c);
  EXPECT_EQ(p->gmm_ChildHead, &c);
  gmm_DeRegisterChild(p, &stranger);
  EXPECT_EQ(p->gmm_ChildHead, &c);
  // The list is c, b, a, as each node goes in at the head. Taking out b must join c to a without
  // moving the head; taking out c next tests the head case, and a the last node.
  gmm_DeRegisterChild(p, &b);
  EXPECT_EQ(p->gmm_ChildHead, &c);
  EXPECT_EQ(c.gcn_Next, &a);
  gmm_DeRegisterChild(p, &c);
  EXPECT_EQ(p->gmm_ChildHead, &a);
  gmm_DeRegisterChild(p, &a);
  EXPECT_EQ(p->gmm_ChildHead, nullptr);
}

TEST(GmmInterface, DefaultIntegrityCheckNamesTheFirstMissingOperation) {
  GIO_std_streams_init();
  CountingGmm c;
  InitCounting(&c);
  EXPECT_TRUE(gmm_ut_debug_integrity_check_default(&c.base));
  // Two operations are missing, but only gmm_Truncate may be named: the check stops at its first
  // failure, hence the later search that must not find CurChanAllocCnt.
  c.base.gmm_Truncate = nullptr;
  c.base.gmm_CurChanAllocCnt = nullptr;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(gmm_ut_debug_integrity_check_default(&c.base));
  // Pushes out text still buffered in the stream before the capture is read.
  std::fflush(stderr);
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("\n>>>> FAIL (NULL != allocator->gmm_Truncate) "), std::string::npos) << out;
  EXPECT_NE(out.find(":592 gmm_ut_debug_integrity_check_default() [ID 666 $Revision: 18063 $]\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("CurChanAllocCnt"), std::string::npos);
}

}  // namespace

#include "ostra/pell/pell-core/gmm/gmm-ma.h"

namespace {

struct FakeGam {
  const char* name;
  const char* tag;
  GMM_ChildNode* children;
};

// The entries are positional: name, tag, block size, children. The 4096 appears as "BS:
// 4,096" in the expected text, and the null child list ends the tree at the GAM.
const GMM_GamReportOps kFakeGamOps = {
    [](void* g) { return static_cast<FakeGam*>(g)->name; },
    [](void* g) { return static_cast<FakeGam*>(g)->tag; },
    [](void*) -> uint64_t { return 4096; },
    [](void* g) { return static_cast<FakeGam*>(g)->children; },
    nullptr,
    nullptr,
};

// Formats with %p, whose look depends on the platform, so the expected text is built at run time
// instead of being written out.
std::string Hex(const void* p) {
  char out[32];
  std::snprintf(out, sizeof out, "%p", p);
  return out;
}

TEST(GmmStatistics, PrintsTheTreeWithGroupedNumbersAndCutLabels) {
  GIO_std_streams_init();
  gmm_set_gam_report_ops(&kFakeGamOps);
  GMM_MaConfig parent_config = {2, "parent"};
  GMM_MaConfig child_config = {1, "child"};
  GMM_Inst* parent = GMM_ma_create(&parent_config);
  GMM_Inst* child = GMM_ma_create(&child_config);
  GMM_alloc(parent, 1234567, 0);
  GMM_alloc(parent, 10, 1);
  GMM_alloc(child, 5, 0);
  // The child goes in first and the GAM node second. Insertion is at the head, so the GAM's line
  // is expected before the child's.
  parent->gmm_RegisterChild(parent, &child->gmm_OwnNode);
  FakeGam gam = {"TAPO-GAM", "ST", nullptr};
  GMM_ChildNode gam_node = {nullptr, 1, &gam};
  parent->gmm_RegisterChild(parent, &gam_node);

  testing::internal::CaptureStdout();
  GMM_print_statistics(parent, 0);
  std::fflush(stdout);
  const std::string out = testing::internal::GetCapturedStdout();
  // Labels are padded so that the columns start at character 34.
  const auto label = [](const std::string& text, int depth) {
    // At depth 1, GMM: "child" takes 12 characters after 2 of indent, leaving 34 - 2 - 12 = 20
    // spaces. Indent and text together must not exceed 34, or the unsigned subtraction wraps.
    return std::string(2 * depth, ' ') + text + std::string(34 - 2 * depth - text.size(), ' ');
  };
  // An allocator with several channels shows its label, tag and address on the first row only; the
  // row for channel 1 begins with 34 spaces.
  const std::string expected =
      label("GMM: \"parent\"", 0) + " Ch:0  C:   1,234,567  F:           0  R:           0  MA " +
      Hex(parent) + "\n" + std::string(34, ' ') +
      " Ch:1  C:          10  F:           0  R:           0  \n" + label("GAM: \"TAPO-GAM\"", 1) +
      " All:  C:           0  F:           0  R:           0  ST " + Hex(&gam) +
      "  BS:       4,096\n" + label("GMM: \"child\"", 1) +
      " Ch:0  C:           5  F:           0  R:           0  MA " + Hex(child) + "\n";
  EXPECT_EQ(out, expected);
  // Both nodes leave the list while the parent is alive and before the child that contains one of
  // them is deleted.
  gmm_DeRegisterChild(parent, &gam_node);
  gmm_DeRegisterChild(parent, &child->gmm_OwnNode);
  GMM_delete(child);
  GMM_delete(parent);
  // The table is set for no particular instance, so it is cleared here to keep later tests in the
  // process from using the fake.
  gmm_set_gam_report_ops(nullptr);
}

TEST(GmmStatistics, LabelOfFortyCharactersAtDepthZeroShows34EndingInAQuote) {
  GIO_std_streams_init();
  CountingGmm c;
  InitCounting(&c);
  c.base.gmm_Name = "abcdefghijklmnopqrstuvwxyz0123456789ABCD";
  // The stub's CurChan writes to neither output, so a hook that fills both replaces it, with 1
  // byte in channel 0 and none in channel 1.
  c.base.gmm_CurChanAllocCnt = [](GMM_Inst*, uint32_t channel, uint64_t* usage, uint64_t* obtained) {
    *usage = channel == 0 ? 1 : 0;
    *obtained = *usage;
  };
  testing::internal::CaptureStdout();
  GMM_print_statistics(&c.base, 0);
  std::fflush(stdout);
  const std::string out = testing::internal::GetCapturedStdout();
  // The opening GMM: " takes 6 characters and the closing quote 1, so 27 of the name's 40 fit in
  // the 34 columns: the alphabet and the 0. The 5 characters of " Ch:0" bring the compared prefix
  // to 39.
  EXPECT_EQ(out.substr(0, 39), "GMM: \"abcdefghijklmnopqrstuvwxyz0\" Ch:0") << out;
}

TEST(GmmStatistics, TreesDeeperThanTheLabelColumnPrintNoLabel) {
  GIO_std_streams_init();
  // From depth 17 the indentation alone reaches the columns: no room is left for a label.
  constexpr int kLevels = 20;
  // Each allocator is the only child of the one before it and has one channel, so the report has
  // one line for each depth, in order.
  GMM_Inst* chain[kLevels];
  for (int i = 0; i < kLevels; ++i) {
    GMM_MaConfig config = {1, "a name of thirty characters ok"};
    chain[i] = GMM_ma_create(&config);
    ASSERT_NE(chain[i], nullptr);
    ASSERT_NE(GMM_alloc(chain[i], 1, 0), nullptr);
    if (i > 0) chain[i - 1]->gmm_RegisterChild(chain[i - 1], &chain[i]->gmm_OwnNode);
  }
  testing::internal::CaptureStdout();
  GMM_print_statistics(chain[0], 0);
  std::fflush(stdout);
  const std::string out = testing::internal::GetCapturedStdout();
  size_t at = 0;
  for (int depth = 0; depth < kLevels; ++depth) {
    const size_t end = out.find('\n', at);
    ASSERT_NE(end, std::string::npos) << depth;
    const std::string line = out.substr(at, end - at);
    at = end + 1;
    const size_t columns = line.find(" Ch:0");
    ASSERT_NE(columns, std::string::npos) << line;
    // Depth 17 indents by 2 * 17 = 34, the whole label width, and depth 19 by 38, which pushes the
    // columns right. At depth 16 the indent is 32, so two characters of label remain and the
    // columns still start at 34.
    if (depth >= 17) {
      EXPECT_EQ(line.substr(0, columns), std::string(2 * depth, ' ')) << depth;
    } else {
      EXPECT_EQ(columns, 34u) << depth;
    }
  }
  // Goes from the deepest up, so each allocator is unlinked from a parent that still exists and
  // has no child left when it is deleted.
  for (int i = kLevels - 1; i > 0; --i) {
    gmm_DeRegisterChild(chain[i - 1], &chain[i]->gmm_OwnNode);
    GMM_delete(chain[i]);
  }
  GMM_delete(chain[0]);
}

}  // namespace
