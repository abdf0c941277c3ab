#include "driver/settings/output_paper.h"

#include <gtest/gtest.h>

#include <vector>

#include "driver/settings/default_settings.h"
#include "tests/driver/settings/settings_fixture.h"

namespace {

constexpr uint32_t kSentinel = 777;

class OutputPaper : public SettingsFixture {
 protected:
  void SetUp() override {
    SettingsFixture::SetUp();
    context_ = CreatePrinterContext(printer_);
    pv_.pv_Settings = DefaultSettingsTable();
    pv_.pv_Settings.ps_Words[ps_ScalePercent] = kSentinel;
    pv_.pv_Settings.ps_Words[180] = kSentinel;
  }
  void TearDown() override {
    DestroyPrinterContext(context_);
    SettingsFixture::TearDown();
  }
  void Papers(uint32_t doc_id, uint16_t doc_number, uint32_t out_id, uint16_t out_number) {
    pv_.pv_Settings.ps_Words[ps_PaperSize] = doc_id;
    pv_.pv_DocPaperId = doc_number;
    pv_.pv_Settings.ps_Words[ps_OutputPaperSize] = out_id;
    pv_.pv_OutPaperId = out_number;
  }
  uint32_t W(uint32_t i) const { return pv_.pv_Settings.ps_Words[i]; }
  PrinterContext* context_ = nullptr;
  DevmodePrivate pv_{};
};

}  // namespace

TEST_F(OutputPaper, SizeClassesAndPatternMinimum) {
  struct Case {
    PaperSize doc, out;
    int32_t cls;
  };
  const Case kCases[] = {{{21000, 29700}, {21000, 29700}, 0}, {{21000, 29700}, {10000, 14800}, 1},
                         {{21000, 29700}, {8000, 11000}, 2},  {{21000, 29700}, {0, 29700}, -1},
                         {{0, 0}, {21000, 29700}, -1},        {{21000, 29700}, {21000, -5}, -1}};
  for (const Case& c : kCases) EXPECT_EQ(ClassifyFittedSize(c.doc, c.out), c.cls) << c.out.width;

  struct Minimum {
    PaperSize doc, want;
  };
  // The largest custom size (21590 x 67500) prints 20990 x 66900.
  const Minimum kMinima[] = {{{4720, 9440}, {4720, 9440}}, {{9440, 7800}, {9440, 7800}},
                             {{20400, 29100}, {5468, 7800}}, {{0, 7800}, {-1, -1}}, {{30000, 7800}, {20990, 7800}},
                             {{4720, 80000}, {4720, 66900}}};
  for (const Minimum& m : kMinima) {
    PaperSize out{-1, -1};
    GetPatternPrintMinimumSize(printer_, nullptr, &pv_.pv_Settings, m.doc, &out);
    EXPECT_EQ(out.width, m.want.width) << m.doc.width << "x" << m.doc.height;
    EXPECT_EQ(out.height, m.want.height);
  }
}

TEST_F(OutputPaper, OutputFollowsTheDocumentInTheNormalLayout) {
  // A4 document on Letter output: A4 both, scale 100, class recomputed (A4 on A4: 0, reported 1).
  Papers(9, 9, 1, 1);
  ASSERT_EQ(ResolveOutputPaper(context_, &pv_), 1);
  EXPECT_EQ(W(ps_OutputPaperSize), 9u);
  EXPECT_EQ(pv_.pv_OutPaperId, 9u);
  EXPECT_EQ(W(ps_ScalePercent), 100u);
  EXPECT_EQ(W(180), 1u);
  // Already the same paper: nothing changes.
  pv_.pv_Settings.ps_Words[ps_ScalePercent] = kSentinel;
  pv_.pv_Settings.ps_Words[180] = kSentinel;
  ASSERT_EQ(ResolveOutputPaper(context_, &pv_), 1);
  EXPECT_EQ(W(ps_ScalePercent), kSentinel);
  EXPECT_EQ(W(180), kSentinel);

  // A custom document size: the output custom words follow and the area is asked again.
  Papers(256, 256, 256, 256);
  pv_.pv_Settings.ps_Words[ps_CustomWidth] = 10000;
  pv_.pv_Settings.ps_Words[ps_CustomHeight] = 15000;
  pv_.pv_Settings.ps_Words[ps_CustomPaper27] = 0;
  pv_.pv_Settings.ps_Words[ps_OutputCustomWidth] = 9000;
  pv_.pv_Settings.ps_Words[ps_OutputCustomHeight] = 15000;
  pv_.pv_Settings.ps_Words[ps_OutputCustom31] = 1;
  ASSERT_EQ(ResolveOutputPaper(context_, &pv_), 1);
  EXPECT_EQ(W(ps_OutputCustomWidth), 10000u);
  EXPECT_EQ(W(ps_OutputCustomHeight), 15000u);
  EXPECT_EQ(W(ps_OutputCustom31), 0u);
  EXPECT_EQ(W(ps_ScalePercent), 100u);
}

TEST_F(OutputPaper, DefaultOutputWithoutADocumentRecordKeepsTheScale) {
  // No document record for number 77: the default output paper (Letter for a letter user).
  Papers(9, 77, 9, 9);
  ASSERT_EQ(ResolveOutputPaper(context_, &pv_), 1);
  EXPECT_EQ(W(ps_OutputPaperSize), 1u);
  EXPECT_EQ(pv_.pv_OutPaperId, 1u);
  EXPECT_EQ(W(ps_ScalePercent), kSentinel);
  EXPECT_EQ(W(180), DefaultSettingsTable().ps_Words[180]);

  // A flagged document paper in the normal layout keeps a listed output paper.
  UseAlteredModel({{"drv 4113", "drv 4113 : u32 1 0 0 0 1 | 9 0 0 1 0 | 11 0 0 0 0 | 256 0 0 0 0"}});
  DestroyPrinterContext(context_);
  context_ = CreatePrinterContext(printer_);
  Papers(9, 9, 11, 11);
  pv_.pv_Settings.ps_Words[ps_ScalePercent] = kSentinel;
  ASSERT_EQ(ResolveOutputPaper(context_, &pv_), 1);
  EXPECT_EQ(W(ps_OutputPaperSize), 11u);
  EXPECT_EQ(W(ps_ScalePercent), kSentinel);
  // In another layout whose output paper is listed nothing changes either.
  Papers(11, 11, 1, 1);
  pv_.pv_Settings.ps_Words[ps_LayoutKind] = 2;
  ASSERT_EQ(ResolveOutputPaper(context_, &pv_), 1);
  EXPECT_EQ(W(ps_OutputPaperSize), 1u);
}

TEST_F(OutputPaper, PatternPrintKeepsOnlyPapersLargeEnough) {
  // Document A5 (printable 14200 x 20400): the minimum is 5429 x 7800.
  Papers(11, 11, 1, 1);
  uint32_t n = 0;
  PaperRecord* out = GetPaperList(context_, printer_, nullptr, kPaperListOutput, &pv_.pv_Settings, &n);
  ASSERT_NE(out, nullptr);
  ASSERT_EQ(n, 4u);
  int32_t count = static_cast<int32_t>(n);
  PaperRecord* kept = FilterPaperListForPatternPrint(context_, printer_, nullptr, &pv_, &pv_.pv_Settings, out, &count);
  ASSERT_NE(kept, nullptr);
  ASSERT_EQ(count, 3);  // the custom output needs a custom document paper
  EXPECT_EQ(kept[0].pr_PaperId, 1u);
  EXPECT_EQ(kept[2].pr_PaperId, 11u);
  GlobalFree(kept);

  PaperRecord small{};
  small.pr_Flags = kPaperFromItem;
  small.pr_Right = 5000;
  small.pr_Bottom = 9000;
  EXPECT_EQ(PaperFitsSize(&pv_, {5000, 9000}, nullptr, 0, &small), 1);
  EXPECT_EQ(PaperFitsSize(&pv_, {5001, 9000}, nullptr, 0, &small), 0);
  small.pr_Flags = kPaperMatchedForm | kPaperUserForm;  // not from the item: only the document's own paper
  small.pr_PaperNumber = 12;
  EXPECT_EQ(PaperFitsSize(&pv_, {5000, 9000}, nullptr, 0, &small), 0);
  small.pr_PaperNumber = 11;
  EXPECT_EQ(PaperFitsSize(&pv_, {5000, 9000}, nullptr, 0, &small), 1);
}
