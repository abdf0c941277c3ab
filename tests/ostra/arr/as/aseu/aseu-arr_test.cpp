/*
 * The tests raise a chosen class key, code and location into a holder, pass it to the engine's
 * error functions and read back what the holder or return value says. Most are table driven, with
 * fresh holders per row because several functions write to the destination, the source or both.
 * Codes pack a category in the upper 16 bits and a number in the lower. The early tests pin
 * translation, comparison and the memory check; the later ones pin how two errors merge and how
 * one moves between holders.
 */
#include <gtest/gtest.h>

#include <string>

#include "ostra/arr/as/aseu/aseu-arr.h"
#include "ostra/pell/pell-core/ger/ger.h"

namespace {

// An embedded holder with an error of the given class, code and location.
struct Holder {
  GER_InstWithDiag h;
  Holder() { GER_with_diag_init(&h); }
  Holder(const char* key, uint32_t code, uint32_t location = 0, const char* message = "m") {
    GER_with_diag_init(&h);
    GER_Diag d{location, message, "f", "ostra/test/file", nullptr};
    GER_raise(&h.gid_Base, key, code, &d);
  }
  GER_Inst* get() { return &h.gid_Base; }
  // Rebuilds the packed form that GER_raise takes: category 2 with number 3 gives 0x20003. An
  // empty holder gives 0.
  uint32_t code() const { return h.gid_Base.ger_Category << 16 | h.gid_Base.ger_Number; }
  // An empty or keyless holder has a null class key, which must not reach the std::string
  // constructor, so it becomes "".
  std::string key() const { return h.gid_Base.ger_ClassKey ? h.gid_Base.ger_ClassKey : ""; }
  std::string message() const { return GER_get_string_property(&h.gid_Base, GER_key_message, ""); }
};

// The low number alone does not decide: 3 gives 1, yet 0x20003 gives 2 and 0x40003 gives 3. Plain
// 0 and 11 fall into 2 alongside 5 and 8 to 10.
TEST(AseuArr, Categories) {
  const struct { uint32_t n; int32_t category; } cases[] = {
      {1, 1}, {2, 1}, {3, 1}, {4, 1}, {6, 1}, {7, 1}, {5, 2}, {8, 2}, {9, 2}, {10, 2},
      {0, 2}, {11, 2}, {0x20003, 2}, {0x40003, 3}, {0x60001, 3}, {0x40009, 3},
  };
  for (const auto& c : cases) EXPECT_EQ(aseu_err_category(c.n), c.category) << std::hex << c.n;
}

// Engine codes pass through unchanged. Other classes are mapped, and their number need not
// survive: GCM 0x10004 becomes 6 and 0x40002 becomes 0x40006, while 0x20001 and 0x30007 both end
// as 8.
TEST(AseuArr, TranslationOfClasses) {
  const struct { const char* key; uint32_t code; uint32_t arr; } cases[] = {
      {"ARR_ErrNum", 0x20003, 0x20003}, {"ARR_ErrNum", 7, 7},
      {"GCM_Error", 0x00005, 9},        {"GCM_Error", 0x10001, 1},
      {"GCM_Error", 0x10004, 6},        {"GCM_Error", 0x20001, 8},
      {"GCM_Error", 0x30007, 8},        {"GCM_Error", 0x40001, 0x40001},
      {"GCM_Error", 0x40002, 0x40006},  {"GCM_Error", 0x50001, 8},
      {"GCF_ErrNum", 1, 1},             {"GCF_ErrNum", 2, 2},
      {"GCF_ErrNum", 3, 3},             {"GCF_ErrNum", 4, 10},
      {"GCF_ErrNum", 5, 9},             {"GIO_Error", 28, 9},
  };
  for (const auto& c : cases) {
    Holder h(c.key, c.code);
    EXPECT_EQ(ARR_error_number(h.get(), nullptr), c.arr) << c.key << " " << std::hex << c.code;
  }
  Holder empty;
  // The fallback class does not help an empty holder, which reads as 9. A null error reads as 0
  // with this fallback and as 9 without one.
  EXPECT_EQ(ARR_error_number(empty.get(), "ARR_ErrNum"), 9u);
  EXPECT_EQ(ARR_error_number(nullptr, "ARR_ErrNum"), 0u);
  EXPECT_EQ(ARR_error_number(nullptr, nullptr), 9u);
  // An error without a class key takes the fallback.
  Holder keyless;
  // Category and number are separate arguments here, so 1 and 7 read back as 0x10007 once the
  // fallback names the engine's class.
  GER_raise_printf(keyless.get(), 1, 7, 5, "x");
  EXPECT_EQ(ARR_error_number(keyless.get(), "ARR_ErrNum"), 0x10007u);
  EXPECT_EQ(ARR_error_number(keyless.get(), nullptr), 9u);
}

TEST(AseuArr, GcfStoppedCodeZeroComparesAsStopped) {
  // GER stores a raised code 0 as "failed without a code"; a GCF 0 arrives as a
  // keyless holder with the fallback class instead.
  Holder h;
  GER_raise_printf(h.get(), 0, 0, 1, "x");  // category 0 is ignored: still empty
  EXPECT_EQ(ARR_error_compare(h.get(), 5), -1);
  Holder stopped("ARR_ErrNum", 5);
  EXPECT_EQ(ARR_error_compare(stopped.get(), 5), 0);
  // In these rows the result is the difference of the two categories. 5 against 3 is 2 - 1 = 1,
  // 0x40003 against 3 is 3 - 1 = 2, and 3 against 7 is 0 although the numbers differ. GCF 3 is
  // translated to 3 first, so against 5 it gives 1 - 2 = -1.
  const struct { const char* key; uint32_t code; uint32_t asked; int32_t result; } cases[] = {
      {"ARR_ErrNum", 1, 2, 0}, {"ARR_ErrNum", 2, 2, 0},     {"ARR_ErrNum", 3, 7, 0},
      {"ARR_ErrNum", 5, 3, 1}, {"ARR_ErrNum", 0x40003, 3, 2}, {"GCF_ErrNum", 3, 5, -1},
  };
  for (const auto& c : cases) {
    Holder x(c.key, c.code);
    EXPECT_EQ(ARR_error_compare(x.get(), c.asked), c.result) << std::hex << c.code;
  }
}

TEST(AseuArr, MemoryErrors) {
  // The class matters as much as the code: 0x40001 counts as memory under "GCM_Error" but not
  // under "ARR_ErrNum", and number 1 of "GIO_Error" does not count.
  const struct { const char* key; uint32_t code; bool memory; } cases[] = {
      {"ARR_ErrNum", 1, true},       {"ARR_ErrNum", 0x20001, true},
      {"ARR_ErrNum", 0x40001, false},  // a wrapped out-of-memory is not counted
      {"GCM_Error", 0x10001, true},  {"GCM_Error", 0x40001, true},
      {"GCM_Error", 0x10002, false}, {"GIO_Error", 1, false},
  };
  for (const auto& c : cases) {
    Holder h(c.key, c.code);
    EXPECT_EQ(aseu_err_is_memory(h.get()), c.memory) << c.key << std::hex << c.code;
  }
  EXPECT_FALSE(aseu_err_is_memory(nullptr));
}

// One merge of a source error into a destination, shared by the aggregation and reduction tables.
// The reduction test compares the code but not out_key.
struct PairCase {
  const char* src_key;
  uint32_t src_code;
  const char* dst_key;  // null: destination empty
  uint32_t dst_code;
  const char* out_key;
  uint32_t out_code;
};

// An empty destination takes the source, equal codes stay, and stopped (5) gives way to the other
// error whichever side it is on. Two memory errors keep the destination with its own class. Other
// pairs here become 10, including 0x40001 with 1, since 0x40001 is not a memory error.
TEST(AseuArr, Aggregation) {
  const PairCase cases[] = {
      {"ARR_ErrNum", 3, nullptr, 0, "ARR_ErrNum", 3},
      {"ARR_ErrNum", 1, "GCM_Error", 0x10001, "GCM_Error", 0x10001},  // both memory: keep
      {"ARR_ErrNum", 7, "ARR_ErrNum", 7, "ARR_ErrNum", 7},
      {"ARR_ErrNum", 5, "ARR_ErrNum", 3, "ARR_ErrNum", 3},            // stopped source
      {"ARR_ErrNum", 3, "ARR_ErrNum", 5, "ARR_ErrNum", 3},            // stopped destination
      {"ARR_ErrNum", 3, "ARR_ErrNum", 7, "ARR_ErrNum", 10},
      {"ARR_ErrNum", 0x40001, "ARR_ErrNum", 1, "ARR_ErrNum", 10},
  };
  for (const PairCase& c : cases) {
    Holder src(c.src_key, c.src_code);
    Holder dst = c.dst_key ? Holder(c.dst_key, c.dst_code) : Holder();
    ARR_error_aggregator(src.get(), nullptr, dst.get());
    EXPECT_EQ(dst.key(), c.out_key) << std::hex << c.src_code << " into " << c.dst_code;
    EXPECT_EQ(dst.code(), c.out_code) << std::hex << c.src_code << " into " << c.dst_code;
  }
}

TEST(AseuArr, AggregationFailureNamesBothLocations) {
  // The two locations differ so that the message shows its order: source first, then destination.
  Holder src("ARR_ErrNum", 3, 1234500042);
  Holder dst("ARR_ErrNum", 7, 1100000777);
  ARR_error_aggregator(src.get(), nullptr, dst.get());
  EXPECT_EQ(dst.code(), 10u);
  // The replacement error carries a location of its own, not that of either input.
  EXPECT_EQ(dst.h.gid_Base.ger_Location, 1110200717u);
  EXPECT_EQ(dst.message(), "Don't know how to aggregate errors 1234500042 and 1100000777");
}

TEST(AseuArr, AggregatingNothingKeepsTheHeldError) {
  Holder empty;
  Holder dst("ARR_ErrNum", 7);
  ARR_error_aggregator(empty.get(), nullptr, dst.get());
  EXPECT_EQ(dst.code(), 7u);
  // A null source behaves like the empty one above: nothing is merged.
  ARR_error_aggregator(nullptr, nullptr, dst.get());
  EXPECT_EQ(dst.code(), 7u);
}

// Unlike aggregation, the return value reports whether one error could stand for both. 0x20003
// absorbs a plain 3 from either side, whereas 3 with 7 cannot be reduced and leaves 10 in the
// destination.
TEST(AseuArr, Reduction) {
  const struct { PairCase p; bool result; } cases[] = {
      {{"ARR_ErrNum", 3, nullptr, 0, "ARR_ErrNum", 3}, true},
      {{"ARR_ErrNum", 3, "ARR_ErrNum", 3, "ARR_ErrNum", 3}, true},
      {{"ARR_ErrNum", 7, "ARR_ErrNum", 5, "ARR_ErrNum", 7}, true},
      {{"ARR_ErrNum", 5, "ARR_ErrNum", 7, "ARR_ErrNum", 7}, true},
      {{"ARR_ErrNum", 0x20003, "ARR_ErrNum", 3, "ARR_ErrNum", 0x20003}, true},
      {{"ARR_ErrNum", 3, "ARR_ErrNum", 0x20003, "ARR_ErrNum", 0x20003}, true},
      {{"ARR_ErrNum", 3, "ARR_ErrNum", 7, "ARR_ErrNum", 10}, false},
  };
  for (const auto& c : cases) {
    Holder src(c.p.src_key, c.p.src_code);
    Holder dst = c.p.dst_key ? Holder(c.p.dst_key, c.p.dst_code) : Holder();
    EXPECT_EQ(aseu_err_reduce_and_set_once(src.get(), dst.get()), c.result) << std::hex << c.p.src_code;
    EXPECT_EQ(dst.code(), c.p.out_code) << std::hex << c.p.src_code << " into " << c.p.dst_code;
  }
  Holder dst("ARR_ErrNum", 3);
  EXPECT_FALSE(aseu_err_reduce_if_set(nullptr, dst.get()));
  Holder src("ARR_ErrNum", 7);
  // True here only says that the source held an error. The pair 7 and 3 was still irreducible, as
  // the 10 below shows, so this result must not be read like that of the call in the loop.
  EXPECT_TRUE(aseu_err_reduce_if_set(src.get(), dst.get()));
  EXPECT_EQ(dst.code(), 10u);
  EXPECT_EQ(dst.message(), "Two errors could not be replaced with one");
}

TEST(AseuArr, PropagationTranslatesAndClearsTheSource) {
  const std::string long_message(150, 'x');
  Holder src("GCF_ErrNum", 3, 42, long_message.c_str());
  Holder dst;
  GER_Diag d{1110200999, "caller text", "caller", "ostra/caller", nullptr};
  // A translated error is raised anew with the caller's record, so it gets location 1110200999
  // instead of the source's 42, while the message text still comes from the source.
  ARR_error_propagate(src.get(), dst.get(), "GCF_ErrNum", &d);
  EXPECT_EQ(dst.key(), "ARR_ErrNum");
  EXPECT_EQ(dst.code(), 3u);
  EXPECT_EQ(dst.h.gid_Base.ger_Location, 1110200999u);
  // Moving the error empties the source, so it cannot be reported twice.
  EXPECT_FALSE(GER_get_category(src.get(), nullptr));
  EXPECT_STREQ(d.gd_Message, "caller text");  // the caller's record is left as it was
  // The message was cut at 109 characters before the holder packed it.
  EXPECT_EQ(dst.message().substr(0, 10), std::string(10, 'x'));

  Holder arr("ARR_ErrNum", 0x20003, 7);
  Holder into;
  // The source already has the engine's class, so d is not used for the location: 7 survives.
  ARR_error_propagate(arr.get(), into.get(), nullptr, &d);
  EXPECT_EQ(into.code(), 0x20003u);
  EXPECT_EQ(into.h.gid_Base.ger_Location, 7u);  // copied as it stood

  Holder empty, untouched("ARR_ErrNum", 7);
  // An empty source must not wipe an error the destination already holds.
  ARR_error_propagate(empty.get(), untouched.get(), nullptr, &d);
  EXPECT_EQ(untouched.code(), 7u);
}

}  // namespace
