/*
 * Exercises the block allocator behind GAM_std_create and its two variants on a parent, through
 * the function pointers of GAM_Inst. GamStd tests draw memory from a GOS instance, while
 * GamOnParent tests stack the allocator on a FixedGam of 48 blocks, where it can run dry and where
 * what it takes and returns can be counted. The shortage tests share one path: allocate single
 * blocks until that fails, register a minimise callback, then ask for more and see what the
 * callback was told and did. The last tests call gam_ut_alloc_extended directly on a FixedGam.
 */
#include "ostra/pell/pell-core/gam/gam-std.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <iterator>
#include <thread>
#include <vector>

#include "ostra/pell/pell-core/gio/gio.h"
#include "tests/ostra/pell/pell-core/gam/fixed-gam.h"
#include "tests/ostra/pell/pell-core/gam/gam-fixture.h"

namespace {

constexpr uint64_t kBlock = kTestBlock;

// gam stays null until a test calls make, which must come before alloc and the counters. TearDown
// accepts null for the test that needs no allocator of its own.
struct GamStd : ::testing::Test {
  GosInstance os;
  GAM_Inst* gam = nullptr;

  void make(uint32_t channels = 1) {
    GAM_StdConfig c = tapo_gam_config(os.gos, channels);
    gam = GAM_std_create(&c);
    ASSERT_NE(gam, nullptr);
  }
  void TearDown() override {
    if (gam != nullptr) gam->gam_Delete(gam, nullptr);
  }
  // The last argument is the wait; with 0 a shortage shows at once as null.
  void* alloc(uint32_t n, uint8_t channel = 0) {
    void* p = nullptr;
    return gam->gam_AllocContiguous(gam, &p, n, channel, 0) ? p : nullptr;
  }
  uint32_t free_blocks() { return gam_free_blocks(gam); }
  uint32_t allocated() { return gam_allocated(gam); }
};

TEST_F(GamStd, RegionsGrowInGranules) {
  make();
  EXPECT_STREQ(gam->gam_Kind, "ST");
  EXPECT_STREQ(gam->gam_Name, "TAPO-GAM");
  EXPECT_EQ(gam->gam_GetBlocksize(gam), kBlock);
  void* first = alloc(1);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(first) % 16, 0u);
  // The allocator writes the length of a run, in blocks, into the first four bytes of the memory
  // it hands out: 1 here, 9 for the second run.
  uint32_t count = 0;
  std::memcpy(&count, first, sizeof count);
  EXPECT_EQ(count, 1u);
  // A granule of 40960 bytes holds ten blocks of 4096, so one allocation leaves nine.
  EXPECT_EQ(free_blocks(), 9u);
  void* rest = alloc(9);
  ASSERT_NE(rest, nullptr);
  EXPECT_EQ(static_cast<uint8_t*>(rest), static_cast<uint8_t*>(first) + kBlock);
  std::memcpy(&count, rest, sizeof count);
  EXPECT_EQ(count, 9u);
  EXPECT_EQ(free_blocks(), 0u);
  EXPECT_EQ(allocated(), 10u);
  EXPECT_EQ(gam->gam_PeakMemUsuage(gam), 10u);
  EXPECT_TRUE(gam->gam_IsBlkPtrValid(gam, rest));
  EXPECT_TRUE(gam->gam_IsPtrValid(gam, static_cast<uint8_t*>(rest) + 100));
  // An address inside a block passes the pointer check but not the block check, which wants the
  // start of a block.
  EXPECT_FALSE(gam->gam_IsBlkPtrValid(gam, static_cast<uint8_t*>(rest) + 100));
  EXPECT_TRUE(gam->gam_IntegrityCheck(gam));
  gam->gam_FreeContiguous(gam, rest, 9);
  EXPECT_EQ(free_blocks(), 9u);
  // The last used block going back gives the whole region back.
  gam->gam_FreeContiguous(gam, first, 1);
  EXPECT_EQ(free_blocks(), 0u);
  EXPECT_EQ(allocated(), 0u);
  EXPECT_FALSE(gam->gam_IsPtrValid(gam, first));
}

TEST_F(GamStd, HugeRequestsFailAtOnce) {
  make();
  // Preset to a non-null value, so the null seen afterwards was written by the failing call.
  void* p = reinterpret_cast<void*>(1);
  EXPECT_FALSE(gam->gam_AllocContiguous(gam, &p, 0xFFFFFFFF, 0, 0));
  EXPECT_EQ(p, nullptr);
  // The GAM was made with one channel, so channel 255 does not exist.
  EXPECT_FALSE(gam->gam_AllocContiguous(gam, &p, 1, 255, 0));
}

// Every maker refuses a configuration it cannot use, a missing one included.
TEST_F(GamStd, UnusableConfigurationsAreRefused) {
  FixedGam parent{kBlock, 8};
  GAM_StdConfig good{&parent.gam, os.gos, kBlock, 4, 1, 0, "cfg", kTestGranule};
  // One way to spoil a good configuration. A null spoil stands for passing no configuration at
  // all.
  struct Case {
    const char* what;
    void (*spoil)(GAM_StdConfig*);
  };
  const Case cases[] = {
      {"no configuration", nullptr},
      {"no GOS", [](GAM_StdConfig* c) { c->gsc_Gos = nullptr; }},
      {"no name", [](GAM_StdConfig* c) { c->gsc_Name = nullptr; }},
      {"block below the smallest free range", [](GAM_StdConfig* c) { c->gsc_BlockSize = 16; }},
      {"alignment 3", [](GAM_StdConfig* c) { c->gsc_Alignment = 3; }},
  };
  GAM_Inst* (*const makers[])(const GAM_StdConfig*) = {GAM_std_create, GAM_std_create_on_gam,
                                                        GAM_std_create_on_gam_retaining};
  for (const Case& c : cases) {
    GAM_StdConfig spoilt = good;
    if (c.spoil != nullptr) c.spoil(&spoilt);
    for (auto* maker : makers) EXPECT_EQ(maker(c.spoil != nullptr ? &spoilt : nullptr), nullptr) << c.what;
  }
  // A refused configuration must not leave blocks behind on the parent it named.
  EXPECT_EQ(parent.in_use(), 0u);
}

TEST_F(GamStd, StatusReportsWholeRuns) {
  make();
  // Ten blocks fill the first region, so the next single block opens a second one with nine left
  // over.
  void* a = alloc(10);
  ASSERT_NE(a, nullptr);
  void* b = alloc(1);  // a second region keeps the first alive
  ASSERT_NE(b, nullptr);
  // Part of a run can be freed: blocks 2 to 4 go back while those on both sides stay in use.
  gam->gam_FreeContiguous(gam, static_cast<uint8_t*>(a) + 2 * kBlock, 3);
  uint32_t free_blocks = 0, largest = 0, limit = 0, alloc_blocks = 0;
  gam->gam_Status(gam, &free_blocks, &largest, nullptr, &limit, &alloc_blocks);
  EXPECT_EQ(largest, 9u);  // the rest of the second region
  // The second region empties and is returned, taking its nine free blocks along. What remains is
  // the hole of three in the first, with seven blocks still in use.
  gam->gam_FreeContiguous(gam, b, 1);
  gam->gam_Status(gam, &free_blocks, &largest, nullptr, &limit, &alloc_blocks);
  EXPECT_EQ(free_blocks, 3u);
  EXPECT_EQ(largest, 3u);  // a run of three blocks is three, not (bytes - 8) / block
  EXPECT_EQ(limit, 0x7ffffff0u / kBlock);
  EXPECT_EQ(alloc_blocks, 7u);
}

TEST_F(GamStd, ChannelsAndFreeingThem) {
  make(4);
  std::vector<void*> blocks(6);
  ASSERT_TRUE(gam->gam_Alloc(gam, blocks.data(), 3, 1, 0));
  ASSERT_TRUE(gam->gam_Alloc(gam, blocks.data() + 3, 3, 2, 0));
  // Blocks asked for singly still come side by side when a free run is available.
  EXPECT_EQ(static_cast<uint8_t*>(blocks[1]), static_cast<uint8_t*>(blocks[0]) + kBlock);
  // Starts at 9 so that the 0 expected below must have been written by the call.
  uint32_t n = 0, second = 9;
  EXPECT_TRUE(gam->gam_CurrentChanAllocCount(gam, 1, &n, &second));
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(second, 0u);
  EXPECT_TRUE(gam->gam_IsPtrInChan(gam, 2, blocks[4]));
  EXPECT_FALSE(gam->gam_IsBlkPtrInChan(gam, 1, blocks[4]));
  // A marked block that its channel's release frees no longer counts as transient.
  EXPECT_TRUE(gam->gam_MarkTransient(gam, blocks.data(), 1));
  uint32_t with_transient = 0, free_blocks = 0;
  gam->gam_Status(gam, &free_blocks, nullptr, &with_transient, nullptr, nullptr);
  // The transient figure is the free blocks plus the marked ones that are still in use, here one.
  EXPECT_EQ(with_transient, free_blocks + 1);
  gam->gam_FreeChannel(gam, 1);
  gam->gam_CurrentChanAllocCount(gam, 1, &n, &second);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(allocated(), 3u);
  gam->gam_Status(gam, &free_blocks, nullptr, &with_transient, nullptr, nullptr);
  EXPECT_EQ(with_transient, free_blocks);
  gam->gam_FreeAll(gam);
  EXPECT_EQ(allocated(), 0u);
  EXPECT_TRUE(gam->gam_IntegrityCheck(gam));
}

TEST_F(GamStd, ReferencesKeepBlocks) {
  make();
  void* p = alloc(1);
  // Without this second block the final free would return the whole region, and p would turn
  // invalid for that reason instead of through its reference count.
  void* keep = alloc(1);  // keeps the region
  ASSERT_TRUE(gam->gam_IncrementReference(gam, &p, 1));
  // The first free just drops the added reference; the second one releases the block.
  gam->gam_FreeContiguous(gam, p, 1);
  EXPECT_TRUE(gam->gam_IsBlkPtrValid(gam, p));
  gam->gam_FreeContiguous(gam, p, 1);
  EXPECT_FALSE(gam->gam_IsBlkPtrValid(gam, p));
  gam->gam_FreeContiguous(gam, keep, 1);
}

TEST_F(GamStd, FreeAllWithOneChannelIsFreeChannel) {
  make();
  ASSERT_NE(alloc(4), nullptr);
  // Twenty blocks are more than the ten of a granule, so a region can be larger than one granule.
  ASSERT_NE(alloc(20), nullptr);
  gam->gam_FreeChannel(gam, 0);
  EXPECT_EQ(allocated(), 0u);
  EXPECT_EQ(free_blocks(), 0u);  // every region went back
  // The watermark and the peak are separate: resetting the first reports the present use of 0,
  // while the second keeps 4 + 20 = 24.
  EXPECT_EQ(gam->gam_ResetWatermark(gam), 0u);
  EXPECT_EQ(gam->gam_PeakMemUsuage(gam), 24u);
}

// Returns 0, the answer of a callback that has freed nothing; the allocation that asked then
// fails.
uint8_t count_calls(void* context, GAM_Inst*, uint32_t*) {
  ++*static_cast<int*>(context);
  return 0;
}
uint8_t other_callback(void*, GAM_Inst*, uint32_t*) { return 0; }

TEST_F(GamStd, MinimiseRegistry) {
  make();
  int a = 0, b = 0;
  EXPECT_TRUE(gam->gam_RegisterMinimise(gam, &a, count_calls, 5));
  // Repeating a registration with the same context, callback and priority is refused. The same
  // callback is accepted again for another context, as the 200 registrations below show.
  EXPECT_FALSE(gam->gam_RegisterMinimise(gam, &a, count_calls, 5));
  EXPECT_TRUE(gam->gam_RegisterMinimise(gam, &b, count_calls, 1));
  std::vector<int> contexts(200);
  for (int& c : contexts) EXPECT_TRUE(gam->gam_RegisterMinimise(gam, &c, other_callback, 3));
  // Deregistration goes by the callback alone and removes its registrations for all 200 contexts
  // in one call, so a second call finds none.
  EXPECT_TRUE(gam->gam_DeRegisterMinimise(gam, other_callback));
  EXPECT_FALSE(gam->gam_DeRegisterMinimise(gam, other_callback));
  EXPECT_TRUE(gam->gam_DeRegisterMinimise(gam, count_calls));
}

// Registrations from several threads at once: every node comes from and goes back to
// the GAM's housekeeping allocator, which has no lock of its own.
template <int I>
uint8_t thread_callback(void*, GAM_Inst*, uint32_t*) {
  return 0;
}
// One callback per thread: since deregistration ignores the context, threads sharing a callback
// would remove each other's registrations and the counts of failures would mean nothing.
constexpr GAM_MinimiseFn kThreadCallbacks[] = {thread_callback<0>, thread_callback<1>, thread_callback<2>,
                                               thread_callback<3>};

void churn_registrations(GAM_Inst* gam) {
  constexpr int kRounds = 300;
  std::vector<std::thread> threads;
  // Each thread writes to its own element, and the results are read after the join, so no lock is
  // needed.
  std::vector<int> failures(std::size(kThreadCallbacks), 0);
  for (size_t t = 0; t < std::size(kThreadCallbacks); ++t)
    threads.emplace_back([&, t] {
      int context = 0;
      for (int i = 0; i < kRounds; ++i) {
        // The context lives on the thread's stack, so it must be deregistered again before the
        // thread ends.
        if (!gam->gam_RegisterMinimise(gam, &context, kThreadCallbacks[t], static_cast<uint32_t>(t))) ++failures[t];
        if (!gam->gam_DeRegisterMinimise(gam, kThreadCallbacks[t])) ++failures[t];
      }
    });
  for (auto& t : threads) t.join();
  for (int f : failures) EXPECT_EQ(f, 0);
  // Nothing may be left over: a deregistration that still succeeds here would mean a lost removal.
  for (GAM_MinimiseFn cb : kThreadCallbacks) EXPECT_FALSE(gam->gam_DeRegisterMinimise(gam, cb));
}

TEST_F(GamStd, RegistrationsFromSeveralThreads) {
  make();
  churn_registrations(gam);
  EXPECT_TRUE(gam->gam_IntegrityCheck(gam));
}

TEST(GamInterface, DefaultCheckNamesTheMissingOperation) {
  GAM_Inst gam{};
  // With an empty table of operations, the check is expected to stop on gam_Delete and to name it
  // in its message.
  GAM_Ops ops{};
  gam_instance_init(&gam, "XX", "x", nullptr, &gam, &ops);
  EXPECT_EQ(gam.gam_Self.gcn_IsGam, 1);
  EXPECT_EQ(gam.gam_Self.gcn_Allocator, &gam);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(GAM_ut_debug_integrity_check_default(&gam));
  // The message goes through a GIO stream, which is flushed before the capture ends so that its
  // text is part of what was captured.
  GIO_flush(GIO_std_err);
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find(">>>> FAIL (NULL != allocator->gam_Delete)"), std::string::npos) << out;
}

// --- On a parent with a hard limit ---------------------------------------------------

struct GamOnParent : ::testing::Test {
  GosInstance os;
  FixedGam parent{kBlock, 48};
  GAM_Inst* gam = nullptr;
  void SetUp() override {
    GAM_StdConfig c{&parent.gam, os.gos, kBlock, 16, 1, 0, "child", 4 * kBlock};
    gam = GAM_std_create_on_gam(&c);
    ASSERT_NE(gam, nullptr);
  }
  void TearDown() override {
    gam->gam_Delete(gam, nullptr);
    EXPECT_EQ(parent.in_use(), 0u);
    EXPECT_EQ(parent.gam.gam_Children, nullptr);
  }
  void* alloc(uint32_t n) {
    void* p = nullptr;
    return gam->gam_AllocContiguous(gam, &p, n, 0, 0) ? p : nullptr;
  }
};

TEST_F(GamOnParent, RegistersAsChildAndGivesRegionsBack) {
  EXPECT_EQ(parent.gam.gam_Children, &gam->gam_Self);
  // Taken after creation, as the child may already hold parent blocks for itself.
  uint32_t before = parent.in_use();
  void* p = alloc(2);
  ASSERT_NE(p, nullptr);
  EXPECT_GT(parent.in_use(), before);
  gam->gam_FreeContiguous(gam, p, 2);
  EXPECT_EQ(parent.in_use(), before);
  EXPECT_TRUE(gam->gam_IntegrityCheck(gam));
}

TEST_F(GamOnParent, RegistrationsFromSeveralThreads) {
  churn_registrations(gam);
  EXPECT_TRUE(gam->gam_IntegrityCheck(gam));
}

// Registration nodes are taken under the GAM's lock, and on a parent they may need a
// housekeeping chunk from the GAM itself: that allocation must not run the callbacks,
// whose caller would still hold the lock, and simply fails when nothing is free.
TEST_F(GamOnParent, RegistrationInAFullGamRunsNoCallbacks) {
  std::vector<void*> held;
  while (void* p = alloc(1)) held.push_back(p);
  int calls = 0;
  ASSERT_TRUE(gam->gam_RegisterMinimise(gam, &calls, count_calls, 0));
  // An upper bound, so that the loop ends even if registration never fails; the test expects to
  // stop short of it.
  std::vector<int> contexts(2000);
  size_t registered = 0;
  while (registered < contexts.size() &&
         gam->gam_RegisterMinimise(gam, &contexts[registered], other_callback, 1))
    ++registered;
  EXPECT_LT(registered, contexts.size());  // the housekeeping allocator ran out
  // The registrations above ran into the shortage without calling count_calls, though it was
  // registered before them.
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(alloc(1), nullptr);
  EXPECT_EQ(calls, 1);  // an allocation of its own still asks
  EXPECT_TRUE(gam->gam_DeRegisterMinimise(gam, count_calls));
  // The housekeeping allocator may have had no room for even one of these nodes, and then there is
  // nothing to deregister.
  EXPECT_EQ(gam->gam_DeRegisterMinimise(gam, other_callback), registered != 0);
  for (void* p : held) gam->gam_FreeContiguous(gam, p, 1);
}

TEST_F(GamOnParent, TooLargeRequestIsFinal) {
  void* p = nullptr;
  // Starts at 0, so the 1 expected below was set by the request itself.
  uint8_t flag = 0;
  GAM_Request r{&p, 0xFFFFFFF0u, 0, 0, 0, 0, &flag};
  EXPECT_FALSE(gam->gam_AllocRequest(gam, kGamRequestFromReserve, &r));
  EXPECT_EQ(flag, 1);  // the region would exceed the count limit
}

// Context shared between a test and give_back. held points to the test's own list, so the list
// must outlive the registration.
struct Shortage {
  GAM_Inst* gam;
  std::vector<void*>* held;
  int calls = 0;
  uint32_t wanted = 0;
  bool other_thread_allocated = false;
};

// Gives back what the test holds, then has another thread allocate from the same
// GAM: that thread can only get in when the GAM's lock is released during the call.
uint8_t give_back(void* context, GAM_Inst* gam, uint32_t* wanted) {
  auto* s = static_cast<Shortage*>(context);
  ++s->calls;
  // The number of blocks the failed allocation asked for.
  s->wanted = *wanted;
  for (void* p : *s->held) gam->gam_FreeContiguous(gam, p, 1);
  s->held->clear();
  auto other = std::async(std::launch::async, [gam] {
    void* p = nullptr;
    bool ok = gam->gam_AllocContiguous(gam, &p, 1, 0, 0);
    if (ok) gam->gam_FreeContiguous(gam, p, 1);
    return ok;
  });
  // Aborting is the way out of a deadlock: the future comes from std::async, so its destructor
  // would wait for the thread too, and the test would hang instead of failing.
  if (other.wait_for(std::chrono::seconds(30)) != std::future_status::ready) std::abort();
  s->other_thread_allocated = other.get();
  // A nonzero answer reports that something was freed, and the allocation is tried again.
  return 1;
}

TEST_F(GamOnParent, ShortageIsMetByAMinimiseCallback) {
  std::vector<void*> held;
  while (void* p = alloc(1)) held.push_back(p);
  ASSERT_FALSE(held.empty());
  Shortage s{gam, &held};
  ASSERT_TRUE(gam->gam_RegisterMinimise(gam, &s, give_back, 0));
  // The GAM is full, so this fails first, runs give_back with a wish for 4, and succeeds on the
  // retry. One call is enough because the callback empties held, which also leaves the test
  // nothing but p to free.
  void* p = alloc(4);
  EXPECT_NE(p, nullptr);
  EXPECT_EQ(s.calls, 1);
  EXPECT_EQ(s.wanted, 4u);
  EXPECT_TRUE(s.other_thread_allocated);
  gam->gam_FreeContiguous(gam, p, 4);
  // Without transient blocks a wait does not retry: the failure is immediate.
  EXPECT_TRUE(gam->gam_DeRegisterMinimise(gam, give_back));
}

// Flags passed between the allocating thread, which runs the callback, and the deregistering one,
// hence atomic. calls is plain because the test reads it after the join.
struct SlowCallback {
  std::atomic<bool> entered{false};
  std::atomic<bool> deregistered{false};
  std::atomic<bool> overlapped{false};
  int calls = 0;
};

// Stays inside until the deregistration returns or 300 ms pass, then touches its
// context, as a real callback does when it releases what its owner keeps there.
uint8_t slow_callback(void* context, GAM_Inst*, uint32_t*) {
  auto* c = static_cast<SlowCallback*>(context);
  // Tells the test that the callback is running, so the deregistration is sure to meet it midway.
  c->entered = true;
  // The time limit is needed: a deregistration that waits properly does not return before this
  // callback does, so waiting for the flag alone would never end.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  while (!c->deregistered.load() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  if (c->deregistered.load()) c->overlapped = true;
  ++c->calls;
  return 0;
}

uint8_t self_removing_callback(void* context, GAM_Inst* gam, uint32_t*) {
  ++*static_cast<int*>(context);
  // Called from inside the very callback being removed; waiting for running calls to finish would
  // here mean waiting for itself.
  if (!gam->gam_DeRegisterMinimise(gam, self_removing_callback)) std::abort();
  return 0;
}

TEST_F(GamOnParent, DeregistrationWaitsForARunningCallback) {
  std::vector<void*> held;
  while (void* p = alloc(1)) held.push_back(p);
  SlowCallback slow;
  ASSERT_TRUE(gam->gam_RegisterMinimise(gam, &slow, slow_callback, 0));
  // The callback frees nothing, so the allocation on this thread still fails after running it.
  std::thread shortage([&] { EXPECT_EQ(alloc(1), nullptr); });
  while (!slow.entered.load()) std::this_thread::yield();
  EXPECT_TRUE(gam->gam_DeRegisterMinimise(gam, slow_callback));
  // Set after the return, so a callback that sees it was still running when the deregistration
  // came back.
  slow.deregistered = true;
  shortage.join();
  EXPECT_FALSE(slow.overlapped.load());  // no call was under way when it returned
  EXPECT_EQ(slow.calls, 1);
  // A callback that deregisters itself does not wait for itself, and is gone after.
  int calls = 0;
  ASSERT_TRUE(gam->gam_RegisterMinimise(gam, &calls, self_removing_callback, 0));
  // The first failure runs the callback, which removes itself; the second finds no callback, and
  // the count stays at 1.
  EXPECT_EQ(alloc(1), nullptr);
  EXPECT_EQ(alloc(1), nullptr);
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(gam->gam_DeRegisterMinimise(gam, self_removing_callback));
  for (void* p : held) gam->gam_FreeContiguous(gam, p, 1);
}

TEST_F(GamOnParent, ReservationsArePassedOnInWholeGranules) {
  uint8_t flag = 0;
  EXPECT_TRUE(gam->gam_Reserve(gam, 0, 10, &flag));
  uint64_t blocks = 0;
  gam->gam_GetReservation(gam, &blocks);
  EXPECT_EQ(blocks, 10u);
  EXPECT_GE(parent.reserved, 4);  // what the free blocks do not cover, in granules of 4
  EXPECT_EQ(parent.reserved % 4, 0);
  EXPECT_TRUE(gam->gam_Reserve(gam, 0, -10, &flag));
  gam->gam_GetReservation(gam, &blocks);
  EXPECT_EQ(blocks, 0u);
  EXPECT_EQ(parent.reserved, 0);  // with nothing reserved the whole pool goes back
  parent.reserve_limit = 0;
  // With a limit of 0 the parent refuses any increase, and the failed call must leave the child's
  // own reservation at 0 rather than partly raised.
  EXPECT_FALSE(gam->gam_Reserve(gam, 0, 40, &flag));
  gam->gam_GetReservation(gam, &blocks);
  EXPECT_EQ(blocks, 0u);
  // A reservation made before the parent's limit fell is still given back, in part and
  // then in full.
  parent.reserve_limit = INT64_MAX;
  EXPECT_TRUE(gam->gam_Reserve(gam, 0, 40, &flag));
  const int64_t held = parent.reserved;
  EXPECT_GE(held, 8);
  parent.reserve_limit = 0;
  // Ten of the forty blocks stay reserved, so the parent gets part of its grant back but not all
  // of it. The last ten bring both sides to 0.
  EXPECT_TRUE(gam->gam_Reserve(gam, 0, -30, &flag));
  EXPECT_LT(parent.reserved, held);
  EXPECT_GT(parent.reserved, 0);
  EXPECT_TRUE(gam->gam_Reserve(gam, 0, -10, &flag));
  gam->gam_GetReservation(gam, &blocks);
  EXPECT_EQ(blocks, 0u);
  EXPECT_EQ(parent.reserved, 0);
}

// A callback that registers another: the new one waits for the next iteration.
struct Nested {
  GAM_Inst* gam;
  int outer = 0, inner = 0;
};
uint8_t inner_callback(void* c, GAM_Inst*, uint32_t*) {
  ++static_cast<Nested*>(c)->inner;
  return 0;
}
uint8_t outer_callback(void* c, GAM_Inst* gam, uint32_t*) {
  auto* n = static_cast<Nested*>(c);
  // Registers on the first run alone; the later runs just count.
  if (n->outer++ == 0) gam->gam_RegisterMinimise(gam, n, inner_callback, 0);
  return 0;
}

TEST_F(GamOnParent, CallbackRegisteredDuringIterationWaitsForTheNext) {
  std::vector<void*> held;
  while (void* p = alloc(1)) held.push_back(p);
  Nested n{gam};
  ASSERT_TRUE(gam->gam_RegisterMinimise(gam, &n, outer_callback, 5));
  // The first shortage runs outer_callback, which adds inner_callback midway, so the counts are 1
  // and 0. The second runs both and gives 2 and 1.
  EXPECT_EQ(alloc(1), nullptr);
  EXPECT_EQ(n.outer, 1);
  EXPECT_EQ(n.inner, 0);
  EXPECT_EQ(alloc(1), nullptr);
  EXPECT_EQ(n.outer, 2);
  EXPECT_EQ(n.inner, 1);  // linked into the main list once the first iteration ended
  EXPECT_TRUE(gam->gam_DeRegisterMinimise(gam, outer_callback));
  EXPECT_TRUE(gam->gam_DeRegisterMinimise(gam, inner_callback));
  for (void* p : held) gam->gam_FreeContiguous(gam, p, 1);
}

// With transient blocks outstanding an allocation with a wait retries until one is
// freed; with none it fails at once.
TEST_F(GamOnParent, WaitRetriesWhileTransientBlocksExist) {
  std::vector<void*> held;
  while (void* p = alloc(1)) held.push_back(p);
  void* p = nullptr;
  EXPECT_FALSE(gam->gam_AllocContiguous(gam, &p, 1, 0, 5));  // nothing marked: no waiting
  void* soon = held.back();
  // The releasing thread frees this block, so it leaves the list to avoid a second free at the
  // end.
  held.pop_back();
  // Marked before the allocation below starts to wait, since without a transient block it would
  // give up at once.
  ASSERT_TRUE(gam->gam_MarkTransient(gam, &soon, 1));
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    gam->gam_FreeContiguous(gam, soon, 1);
  });
  EXPECT_TRUE(gam->gam_AllocContiguous(gam, &p, 1, 0, 60));
  releaser.join();
  uint32_t free_blocks = 0, with_transient = 0;
  gam->gam_Status(gam, &free_blocks, nullptr, &with_transient, nullptr, nullptr);
  // Freeing a marked block also removes its mark, so the two figures agree again.
  EXPECT_EQ(with_transient, free_blocks);
  gam->gam_FreeContiguous(gam, p, 1);
  for (void* q : held) gam->gam_FreeContiguous(gam, q, 1);
}

TEST_F(GamOnParent, RetainingKeepsFreeRegions) {
  GosInstance os2;
  FixedGam base{kBlock, 32};
  GAM_StdConfig c{&base.gam, os2.gos, kBlock, 16, 1, 0, "retaining", 4 * kBlock};
  GAM_Inst* keep = GAM_std_create_on_gam_retaining(&c);
  ASSERT_NE(keep, nullptr);
  void* p = nullptr;
  ASSERT_TRUE(keep->gam_AllocContiguous(keep, &p, 2, 0, 0));
  // The count includes the region just opened. It must stay the same after the free and drop to 0
  // when the GAM is deleted.
  uint32_t held = base.in_use();
  keep->gam_FreeContiguous(keep, p, 2);
  EXPECT_EQ(base.in_use(), held);
  keep->gam_Delete(keep, nullptr);
  EXPECT_EQ(base.in_use(), 0u);
}

// --- Generic pieces -------------------------------------------------------------------

TEST(GamUtAllocExtended, TakesPiecesWhenNoRunIsFree) {
  FixedGam base{kBlock, 16};
  // Sixteen blocks are free, yet a run of five is refused, so the request has to be met in pieces
  // of at most two.
  base.max_run = 2;
  std::vector<void*> array(5, nullptr);
  EXPECT_TRUE(gam_ut_alloc_extended(&base.gam, array.data(), 0, 5, 2, 0, 0));
  for (void* p : array) EXPECT_NE(p, nullptr);
  EXPECT_EQ(static_cast<uint8_t*>(array[1]), static_cast<uint8_t*>(array[0]) + kBlock);
  EXPECT_EQ(base.in_use(), 5u);
}

TEST(GamUtAllocExtended, MinimumReachedLeavesTheRestNull) {
  FixedGam base{kBlock, 3};
  // Non-null filler shows that the entries beyond the three blocks obtained are set to null by the
  // call.
  std::vector<void*> array(5, reinterpret_cast<void*>(1));
  EXPECT_TRUE(gam_ut_alloc_extended(&base.gam, array.data(), 3, 5, 1, 0, 0));
  EXPECT_NE(array[2], nullptr);
  EXPECT_EQ(array[3], nullptr);
  EXPECT_EQ(array[4], nullptr);
  std::vector<void*> more(2, nullptr);
  // The pool is now used up, so not even the minimum of one block can be met and the call fails.
  EXPECT_FALSE(gam_ut_alloc_extended(&base.gam, more.data(), 1, 2, 1, 0, 0));
}

}  // namespace
