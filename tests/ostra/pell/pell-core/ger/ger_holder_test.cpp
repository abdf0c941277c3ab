/*
 * Checks what an error holder keeps and what it reports when errors are raised, replaced, ignored,
 * cleared, copied or read. Where reports matter, a GerReportRecorder is installed around the calls
 * and renders them as text. The report hook is shared by the whole process, and the recorder's
 * destructor puts back the one it found. Expected lines carry category, number and packed
 * location, which ties a line to the error it speaks of.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ostra/pell/pell-core/ger/ger.h"
#include "tests/ostra/pell/pell-core/ger/ger_report_recorder.h"

namespace {

// A location packs file id and line as file * 100000 + line, so these two print as 3100007 and
// 4200019 and a report line shows whether it names the old error or the new one.
constexpr uint32_t kOldLocation = GER_location(31, 7);
constexpr uint32_t kNewLocation = GER_location(42, 19);

enum class Op { Raise, RaisePrintf, RaiseFatal, Clear };

// One row of the replacement table. A code packs the category in the high 16 bits and the number
// in the low 16, so held_code 0x00010006 is shown as 1:6.
struct ReplaceCase {
  const char* name;
  uint32_t held_code;  // 0: the holder starts empty
  Op op;
  uint32_t category;
  uint32_t number;
  std::vector<std::string> lines;  // what the report hook renders, in order
  // Parallel to lines: entry i is the formatter that must have rendered line i. Both are empty
  // when the operation has to stay silent.
  std::vector<GER_Formatter> formatters;
  uint32_t final_category;
  uint32_t final_number;
};

void Apply(GER_Inst* h, const ReplaceCase& c) {
  const GER_Diag diag = {kNewLocation, "new", "fn", nullptr, nullptr};
  switch (c.op) {
    case Op::Raise:
      GER_raise(h, "ARR_ErrNum", (c.category << 16) | c.number, &diag);
      break;
    case Op::RaisePrintf:
      GER_raise_printf(h, c.category, c.number, kNewLocation, "new %d", 7);
      break;
    case Op::RaiseFatal:
      GER_raise_fatal(h, c.category, c.number, kNewLocation, "%s has fatal error.", "fn");
      break;
    case Op::Clear:
      GER_clear(h);
      break;
  }
}

TEST(GerReplaceRules, EachOperationOverEmptyAndHeldErrors) {
  // The rows spell out the order of precedence. A plain raise replaces what is held and reports
  // the replaced error first; raise_printf leaves a held error alone; a fatal raise wins only with
  // a strictly higher category, so 4 over 1 replaces while 1 or 4 over 4 is ignored. Category 0
  // changes nothing and reports nothing, and a clear reports even an empty holder, as 0:0:0.
  const ReplaceCase cases[] = {
      {"raise on empty", 0, Op::Raise, 4, 4, {"GER 4:4:4200019 'new'"}, {ger_format_raise}, 4, 4},
      {"raise replaces", 0x00010006, Op::Raise, 4, 4,
       {"GER Error Replaced:1:6:3100007", "GER 4:4:4200019 'new'"},
       {ger_format_replaced, ger_format_raise}, 4, 4},
      {"raise_printf on empty", 0, Op::RaisePrintf, 2, 9, {"GER 2:9:4200019 'new 7'"},
       {ger_format_raise}, 2, 9},
      {"raise_printf keeps held", 0x00010006, Op::RaisePrintf, 2, 9,
       {"GER (Error Already Set)1:6:3100007"}, {ger_format_already_set}, 1, 6},
      {"raise_printf category 0", 0, Op::RaisePrintf, 0, 9, {}, {}, 0, 0},
      {"fatal on empty", 0, Op::RaiseFatal, 3, 1, {"GER 3:1:4200019 'fn has fatal error.'"},
       {ger_format_raise}, 3, 1},
      {"fatal lower", 0x00040004, Op::RaiseFatal, 1, 2,
       {"GER (Error Ignored)1:2:4200019 'fn has fatal error.'"}, {ger_format_ignored}, 4, 4},
      {"fatal equal", 0x00040004, Op::RaiseFatal, 4, 2,
       {"GER (Error Ignored)4:2:4200019 'fn has fatal error.'"}, {ger_format_ignored}, 4, 4},
      {"fatal higher", 0x00010006, Op::RaiseFatal, 4, 2,
       {"GER 4:2:4200019 'fn has fatal error.'"}, {ger_format_raise}, 4, 2},
      {"fatal category 0", 0x00010006, Op::RaiseFatal, 0, 2, {}, {}, 1, 6},
      {"clear held", 0x00010006, Op::Clear, 0, 0, {"GER Error Cleared:1:6:3100007"},
       {ger_format_cleared}, 0, 0},
      {"clear empty", 0, Op::Clear, 0, 0, {"GER Error Cleared:0:0:0"}, {ger_format_cleared}, 0, 0},
  };
  for (const ReplaceCase& c : cases) {
    SCOPED_TRACE(c.name);
    GER_InstWithDiag holder;
    GER_with_diag_init(&holder);
    GER_Inst* h = &holder.gid_Base;
    if (c.held_code != 0) {
      const GER_Diag old = {kOldLocation, "old", nullptr, nullptr, nullptr};
      // Raised before the recorder is installed, so this setup report is not among the lines
      // compared.
      GER_raise(h, "GIO_Error", c.held_code, &old);
    }
    GerReportRecorder recorder;
    Apply(h, c);
    EXPECT_EQ(recorder.Lines(), c.lines);
    ASSERT_EQ(recorder.reports.size(), c.formatters.size());
    for (size_t i = 0; i < c.formatters.size(); ++i) {
      EXPECT_EQ(recorder.reports[i].formatter, c.formatters[i]) << i;
    }
    EXPECT_EQ(h->ger_Category, c.final_category);
    EXPECT_EQ(h->ger_Number, c.final_number);
  }
}

TEST(GerRaise, StoresKeyPairAndLocationAndCodeZeroStillHoldsAnError) {
  GER_Inst h;
  GER_inst_init(&h);
  const GER_Diag diag = {GER_location(5, 6), "m", nullptr, nullptr, nullptr};
  EXPECT_EQ(GER_raise(&h, "GIO_Error", 0x00040004, &diag), &h);
  EXPECT_STREQ(h.ger_ClassKey, "GIO_Error");
  EXPECT_EQ(h.ger_Category, 4u);
  EXPECT_EQ(h.ger_Number, 4u);
  EXPECT_EQ(GER_get_number_property(&h, GER_key_line, 99), 6u);
  EXPECT_EQ(GER_get_number_property(&h, GER_key_file_id, 99), 5u);

  // A failure reported with code 0 must not leave the holder reading as success.
  GER_raise(&h, "GIO_Error", 0, &diag);
  // Starting values that the getters must overwrite. Code 0 is stored as category 0, number 1002,
  // so the getters answer true although the category alone looks like that of an empty holder.
  uint32_t category = 77, number = 77;
  ASSERT_TRUE(GER_get_category(&h, &category));
  ASSERT_TRUE(GER_get_number(&h, &number));
  EXPECT_EQ((category << 16) | number, 1002u);

  EXPECT_EQ(GER_raise(nullptr, "GIO_Error", 5, &diag), nullptr);
  // A missing diagnostic record stands for the fixed one.
  GER_raise(&h, "GIO_Error", 5, nullptr);
  EXPECT_EQ(h.ger_Location, GER_location(13006, 88));
}

TEST(GerRaisePrintf, SourceMarkerTakesFileAndRevisionAndTheRestFormats) {
  GER_InstWithDiag holder;
  GER_with_diag_init(&holder);
  GerReportRecorder recorder;
  // GER_src_marker as the first argument makes the next two strings a file and a revision. The
  // path is cut to gmm-ma.cpp and the keyword to 12, and all three %s leave nothing in the
  // message, which therefore starts with the space before "value".
  GER_raise_printf(&holder.gid_Base, 2, 3, GER_location(77, 12), "%s%s%s value %d %s",
                   GER_src_marker, "C:\\src\\ostra\\dir/gmm-ma.cpp", "$Revision:  12  $", 5, "x");
  ASSERT_EQ(recorder.reports.size(), 1u);
  EXPECT_EQ(recorder.reports[0].line, "GER 2:3:7700012 ' value 5 x' gmm-ma.cpp v12 L:12 ");
  EXPECT_STREQ(GER_get_string_property(&holder.gid_Base, GER_key_message, nullptr), " value 5 x");
  EXPECT_STREQ(GER_get_string_property(&holder.gid_Base, GER_key_file, nullptr), "gmm-ma.cpp");
  EXPECT_STREQ(GER_get_string_property(&holder.gid_Base, GER_key_revision, nullptr), "12");
  EXPECT_EQ(holder.gid_Base.ger_ClassKey, nullptr);

  // Without the marker object the three strings are ordinary arguments.
  GER_InstWithDiag plain;
  GER_with_diag_init(&plain);
  GER_raise_printf(&plain.gid_Base, 2, 3, 0, "%s%s%s", "", "b", "c");
  EXPECT_STREQ(GER_get_string_property(&plain.gid_Base, GER_key_message, nullptr), "bc");
  EXPECT_STREQ(GER_get_string_property(&plain.gid_Base, GER_key_file, nullptr), "");
}

TEST(GerRaiseFormatter, RevisionValueNeedsKeywordAndClosingDollar) {
  struct Case {
    const char* revision;
    const char* expected_tail;
  };
  const Case cases[] = {
      {"$Revision: 17657 $", " f.c v17657 L:3 "},
      {"$Revision: 17657", " f.c v L:3 "},
      {"17657", " f.c v L:3 "},
      {nullptr, " f.c v L:3 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.revision != nullptr ? c.revision : "(null)");
    GER_Inst h;
    GER_inst_init(&h);
    const GER_Diag diag = {GER_location(1, 3), "m", nullptr, "/a/f.c", c.revision};
    char line[128];
    ger_format_raise(line, sizeof line, &h, nullptr, GER_Pair{1, 2}, &diag);
    EXPECT_EQ(std::string(line), std::string("GER 1:2:100003 'm'") + c.expected_tail);
  }
  // A line that did not fit gets no continuation and stays terminated.
  GER_Inst h;
  GER_inst_init(&h);
  const GER_Diag diag = {GER_location(1, 3), "a long message", nullptr, "/a/f.c", nullptr};
  char small[12];
  // Twelve bytes hold eleven characters and the terminator, so the location 100003 is cut after
  // 100 and the file tail is dropped.
  ger_format_raise(small, sizeof small, &h, nullptr, GER_Pair{1, 2}, &diag);
  EXPECT_STREQ(small, "GER 1:2:100");
}

// A null holder answers as if it held error 1:6, so a caller without a holder sees a failure; an
// empty holder answers false and leaves the output as it was, here 55.
TEST(GerGetters, NullHolderReadsAsMissingHolderAndEmptyHolderAnswersFalse) {
  uint32_t v = 55;
  EXPECT_TRUE(GER_get_category(nullptr, &v));
  EXPECT_EQ(v, 1u);
  EXPECT_TRUE(GER_get_number(nullptr, &v));
  EXPECT_EQ(v, 6u);

  GER_Inst h;
  GER_inst_init(&h);
  v = 55;
  EXPECT_FALSE(GER_get_category(&h, &v));
  EXPECT_FALSE(GER_get_number(&h, &v));
  EXPECT_EQ(v, 55u);
  EXPECT_FALSE(GER_get_details(&h, &v, &v, &v, nullptr));
  EXPECT_EQ(GER_get_number_property(&h, GER_key_line, 9), 0u);
  EXPECT_EQ(GER_get_underlying_error(&h), nullptr);

  const GER_Diag diag = {GER_location(8, 9), "msg", nullptr, nullptr, nullptr};
  GER_InstWithDiag d;
  GER_with_diag_init(&d);
  GER_raise(&d.gid_Base, "ARR_ErrNum", 0x00030002, &diag);
  uint32_t category = 0, number = 0, location = 0;
  const char* text = nullptr;
  ASSERT_TRUE(GER_get_details(&d.gid_Base, &category, &number, &location, &text));
  EXPECT_EQ(category, 3u);
  EXPECT_EQ(number, 2u);
  EXPECT_EQ(location, GER_location(8, 9));
  EXPECT_STREQ(text, "msg");
  // Keys are objects: the same letters in another text are not the key.
  const char other_message[] = "Message";
  EXPECT_STREQ(GER_get_string_property(&d.gid_Base, other_message, "none"), "none");
}

// The level is exclusive: category 3 survives level 3 and goes at level 4. Both attempts are
// reported, and the location 1300600088 is the fixed record's, since the error was raised without
// one.
TEST(GerClearBelow, ClearsOnlyBelowTheLevel) {
  GER_Inst h;
  GER_inst_init(&h);
  GER_raise(&h, "GIO_Error", 0x00030001, nullptr);
  GerReportRecorder recorder;
  EXPECT_FALSE(GER_clear_below(&h, 3));
  EXPECT_EQ(h.ger_Category, 3u);
  EXPECT_TRUE(GER_clear_below(&h, 4));
  EXPECT_EQ(h.ger_Category, 0u);
  EXPECT_EQ(recorder.Lines(), (std::vector<std::string>{"GER Error Not Cleared:3:1:1300600088",
                                                        "GER Error Cleared:3:1:1300600088"}));
  EXPECT_FALSE(GER_clear_below(nullptr, 4));
}

// The recorder's hook is taken out and put back by hand within its lifetime, so the raise in
// between goes unrecorded and the clear afterwards is the single report.
TEST(GerReportHook, ExchangeReturnsPreviousAndNullPairRestoresDefault) {
  GER_ReportHook none = {nullptr, nullptr};
  GER_ReportHook old{};
  {
    GerReportRecorder recorder;
    GER_report_hook_exchange(&old, &none);  // default again: nothing recorded from here
    EXPECT_EQ(old.grh_Context, &recorder);
    GER_Inst h;
    GER_inst_init(&h);
    GER_raise(&h, "GIO_Error", 1, nullptr);
    EXPECT_TRUE(recorder.reports.empty());
    GER_report_hook_exchange(nullptr, &old);
    GER_clear(&h);
    EXPECT_EQ(recorder.reports.size(), 1u);
  }
  GER_ReportHook now{};
  // The recorder is gone by now; a null context shows that its destructor restored the default
  // rather than leaving a pointer to a dead object.
  GER_report_hook_exchange(&now, nullptr);
  EXPECT_EQ(now.grh_Context, nullptr);
}

// A null source counts as the missing-holder error 1:6, the same answer the getters give, so
// copying it yields a failure and not an empty holder.
TEST(GerCopy, NullSourceCopiesMissingHolderAndNullDestinationGivesNull) {
  GER_Inst h;
  GER_inst_init(&h);
  EXPECT_EQ(GER_copy(&h, nullptr), &h);
  EXPECT_STREQ(h.ger_ClassKey, "GIO_Error");
  EXPECT_EQ(h.ger_Category, 1u);
  EXPECT_EQ(h.ger_Number, 6u);
  EXPECT_EQ(GER_copy(nullptr, &h), nullptr);
  GER_destroy(nullptr);
}

TEST(GerPaths, BaseNameAndDirectoryLength) {
  EXPECT_STREQ(ger_path_basename("a/b\\c:d"), "d");
  EXPECT_STREQ(ger_path_basename("plain"), "plain");
  // The length stops before a run of separators, so a/b//c gives the 3 of a/b, while a drive's
  // colon is counted: C:file gives 2.
  EXPECT_EQ(ger_path_dir_length("a/b//c"), 3u);
  EXPECT_EQ(ger_path_dir_length("C:file"), 2u);
  EXPECT_EQ(ger_path_dir_length("file"), 0u);
}

}  // namespace
