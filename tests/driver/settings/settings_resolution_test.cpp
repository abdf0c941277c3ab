/*
 * Runs the settings resolution on small inputs and checks the settings words it leaves behind. A
 * test installs an edited copy of the model, copies the default table, changes a few words, and
 * then calls either the whole of ResolveSettings or one of its steps directly. The expected
 * results follow one pattern: a value that the model's items allow stays, and a refused one goes
 * back to its default or to 0. Where a setting has a requested and an effective word, the
 * effective one is preset to a wrong value, so that only a real computation can pass. The model in
 * force and the printer's data outlive a loop iteration, so each case has to set them again before
 * it resolves.
 */
#include "driver/settings/settings_resolution.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "driver/settings/default_settings.h"
#include "driver/settings/devmode_store.h"
#include "driver/settings/output_paper.h"
#include "driver/settings/paper_list.h"
#include "driver/settings/printer_context.h"
#include "driver/settings/spooler_utils.h"
#include "platform/win_base.h"
#include "tests/driver/settings/context_fixture.h"

namespace {

class OutputPaper : public ContextFixture {
 protected:
  // What an application hands over: a public part alone asking for one paper, in 0.1 mm
  // for a custom size.
  DevmodePtr Prepare(SHORT paper, SHORT width = 0, SHORT length = 0) {
    // Starts from zeros, so what the application did not ask for is neither flagged nor set. Sizes
    // go in as 0.1 mm and come back in the private part as 0.01 mm: 1500 by 2000 becomes 15000 by
    // 20000.
    DEVMODEW pub{};
    pub.dmSpecVersion = kDevmodeSpecVersion;
    pub.dmSize = kDevmodePublicSize;
    // The width alone decides whether both size fields are flagged. A length passed with a width
    // of 0 would be stored below but not announced in dmFields.
    pub.dmFields = DM_PAPERSIZE | (width != 0 ? DM_PAPERWIDTH | DM_PAPERLENGTH : 0);
    pub.dmPaperSize = paper;
    pub.dmPaperWidth = width;
    pub.dmPaperLength = length;
    // The size passed covers the public structure only, so the driver has no private part to read
    // and must build one. The result can be null, which is why callers assert on it before they
    // look inside.
    return DevmodePtr(PrepareDevmodeForPrinting(context_, &pub, sizeof pub));
  }
  // A fresh context, since it caches what it read of the model.
  void UseModelAndReopen(const std::vector<std::pair<std::string, std::string>>& edits) {
    // The model has to be swapped before the context is renewed; in the other order the new
    // context could still read the old model. UseAlteredModel starts from the shipped file on each
    // call, so the edits of one case do not pile up on those of the case before.
    UseAlteredModel(edits);
    Renew();
  }
};

// One paper as the application asks for it and as the settings must record it. A width and length
// of 0 mean that the sheet size has to come from the model by id; with id 256 it comes from the
// request.
struct PaperCase {
  const char* what;
  SHORT paper, width, length;  // public fields
  uint32_t id;                 // the settings' paper id
  uint32_t paper_w, paper_h;   // the sheet, 0.01 mm
};
// The model's sheets: Letter 215.9 x 279.4 mm, A4 210 x 297, A5 148 x 210; a custom size
// is the application's own.
constexpr PaperCase kPapers[] = {
    {"Letter", 1, 0, 0, 1, 21590, 27940},
    {"A4", 9, 0, 0, 9, 21000, 29700},
    {"A5", 11, 0, 0, 11, 14800, 21000},
    {"custom 150 x 200 mm", 256, 1500, 2000, 256, 15000, 20000},
};

}  // namespace

// With nothing in the model asking for a separate sheet, the output paper must equal the document
// paper in the words, in the ids and in the sizes, and the scale must stay at 100.
TEST_F(OutputPaper, NormalLayoutPrintsTheApplicationsPaperOnThatPaper) {
  for (const PaperCase& c : kPapers) {
    SCOPED_TRACE(c.what);
    DevmodePtr dm = Prepare(c.paper, c.width, c.length);
    ASSERT_NE(dm, nullptr);
    const DevmodePrivate& p = dm->dm_Private;
    const uint32_t* w = p.pv_Settings.ps_Words;
    // Asserted first because the checks below hold only for this layout together with
    // ps_LayoutFallbackNormal = 1, the pair for which the output paper follows the document.
    ASSERT_EQ(w[ps_LayoutKind], 0u);
    EXPECT_EQ(w[ps_LayoutFallbackNormal], 1u);
    EXPECT_EQ(w[ps_PaperSize], c.id);
    EXPECT_EQ(w[ps_OutputPaperSize], c.id);
    EXPECT_EQ(p.pv_OutPaperId, p.pv_DocPaperId);
    EXPECT_EQ(w[ps_ScalePercent], 100u);
    EXPECT_EQ(p.pv_PaperWidth, c.paper_w);
    EXPECT_EQ(p.pv_PaperHeight, c.paper_h);
    EXPECT_EQ(p.pv_OutPaperWidth, c.paper_w);
    EXPECT_EQ(p.pv_OutPaperHeight, c.paper_h);
    // A custom paper has no model entry to look its size up in, so its size must also be stored in
    // the settings words. For the listed papers the id is enough, and these two words are not
    // checked.
    if (c.id == 256) {
      EXPECT_EQ(w[ps_OutputCustomWidth], c.paper_w);
      EXPECT_EQ(w[ps_OutputCustomHeight], c.paper_h);
    }
    // What the driver prepares must pass its own check for stored devmodes, since the application
    // hands the block back later.
    EXPECT_EQ(ValidateDriverDevmode(context_, kValidateStored, &dm->dm_Public), kDevmodeValid);
  }
}

TEST_F(OutputPaper, APaperThatAsksForItsOwnSheetIsFittedToTheOutputPaper) {
  // The model's A4 document record asks for a separate output paper: A4 is fitted to the
  // Letter sheet, the smaller of 20990 / 20400 and 27340 / 29100 of the printable areas.
  UseModelAndReopen({{"drv 4113", "drv 4113 : u32 1 0 0 0 1 | 9 0 0 1 0 | 11 0 0 0 0 | 256 0 0 0 0"}});
  // In the edited item only the row of paper 9 has a 1 as its fourth number, and only the row of
  // paper 1 has a 1 as its last. So A4 is the flagged paper, and the output goes to paper 1,
  // Letter.
  DevmodePtr dm = Prepare(9);
  ASSERT_NE(dm, nullptr);
  const DevmodePrivate& p = dm->dm_Private;
  const uint32_t* w = p.pv_Settings.ps_Words;
  EXPECT_EQ(w[ps_PaperSize], 9u);
  EXPECT_EQ(p.pv_DocPaperId, 9u);
  EXPECT_EQ(w[ps_OutputPaperSize], 1u);
  EXPECT_EQ(p.pv_OutPaperId, 1u);
  // 20990 / 20400 is 1.028 and 27340 / 29100 is 0.9395. The smaller ratio lets the page fit both
  // ways, and its percentage is cut, not rounded: 93, where rounding would give 94.
  EXPECT_EQ(w[ps_ScalePercent], 93u);
  EXPECT_EQ(p.pv_OutPaperWidth, 21590u);
  // The two questions have opposite answers for the same paper: a flagged document paper is one
  // that the output paper does not follow. Both functions answer with 1 or 0.
  EXPECT_EQ(IsDocumentPaperFlagged(context_, printer_, nullptr, &p.pv_Settings, p.pv_DocPaperId), 1);
  EXPECT_EQ(OutputPaperFollowsDocument(context_, printer_, nullptr, &p.pv_Settings, p.pv_DocPaperId), 0);

  // Unflagged papers still follow.
  dm = Prepare(11);
  // p and w above were taken from the first devmode, so the checks from here on read through dm
  // again.
  ASSERT_NE(dm, nullptr);
  EXPECT_EQ(dm->dm_Private.pv_Settings.ps_Words[ps_OutputPaperSize], 11u);
  EXPECT_EQ(dm->dm_Private.pv_Settings.ps_Words[ps_ScalePercent], 100u);
}

TEST_F(OutputPaper, TheRuleByLayout) {
  // Root item 341 = 2 lets every layout follow; otherwise only normal and N-up do, and only
  // with ps_LayoutFallbackNormal set.
  struct Case {
    uint32_t layout, fallback_normal;
    bool any_layout;
    int follows;
  };
  // The last two rows show that root item 341 widens the choice of layouts but does not replace
  // the fallback word: layout 4 with fallback 1 now follows, while layout 7 with fallback 0 still
  // does not.
  const Case kCases[] = {
      {0, 1, false, 1}, {0, 0, false, 0}, {2, 1, false, 1}, {2, 0, false, 0}, {1, 1, false, 0},
      {3, 1, false, 0}, {4, 1, false, 0}, {7, 1, false, 0}, {5, 1, false, 0}, {4, 1, true, 1},
      {7, 0, true, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << "layout " << c.layout << " fallback " << c.fallback_normal << " any "
                                      << c.any_layout);
    if (c.any_layout) {
      UseAlteredModel({{"root 341", "root 341 : u32 2"}});
    } else {
      // Goes back to the shipped model; without this the altered copy of an earlier case would
      // stay in force. It relies on the shipped model not answering 2 for item 341.
      use_model_(nullptr);
    }
    PrivateSettings s{};
    std::memcpy(&s, &DefaultSettingsTable(), sizeof s);
    s.ps_Words[ps_LayoutKind] = c.layout;
    s.ps_Words[ps_LayoutFallbackNormal] = c.fallback_normal;
    s.ps_Words[ps_PaperSize] = 9;
    EXPECT_EQ(OutputPaperFollowsDocument(context_, printer_, nullptr, &s, 9), c.follows);
    // The whole "or" chain is the condition of the ?:, so 1 is expected if any part of it holds.
    // The fallback word plays no part here: layout 0 with fallback 0 gives 1, although the output
    // paper does not follow the document in that case.
    EXPECT_EQ(IsPlainOrNupLayout(printer_, nullptr, &s), c.any_layout || c.layout == 0 || c.layout == 2 ? 1 : 0);
  }
}

// Step 6: a custom document paper that shares the output list is dropped when its size lies
// beyond the largest custom size (item 4101: 21590 x 67500), whatever the records' flags say.
TEST_F(OutputPaper, CustomDocumentPaperBeyondTheMaximumIsNotKept) {
  struct Case {
    uint32_t width, height;
    bool kept;
  };
  // Both limits are inclusive: 21590 x 67500 itself is kept. A width of 21600 or a length of 67600
  // is enough to drop the paper, even when the other side is small.
  for (const Case& c : {Case{10000, 15000, true}, Case{21590, 67500, true}, Case{21600, 15000, false},
                        Case{10000, 67600, false}}) {
    DevmodePrivate priv{};
    PrivateSettings s = DefaultSettingsTable();
    s.ps_Words[ps_LayoutKind] = 0;
    s.ps_Words[166] = 0;  // the document paper is the output paper's
    s.ps_Words[ps_PaperSize] = kCustomPaperId;
    s.ps_Words[ps_CustomWidth] = c.width;
    s.ps_Words[ps_CustomHeight] = c.height;
    // The custom paper is named both in the words and in the private part, so that the two agree
    // before the resolution starts and only the size can decide the outcome.
    priv.pv_DocPaperId = kCustomPaperId;
    ASSERT_TRUE(ResolveSettings(context_, nullptr, &priv, &s, kPrivateSettingsWords)) << c.width;
    EXPECT_EQ(s.ps_Words[ps_PaperSize] == kCustomPaperId, c.kept) << c.width << " x " << c.height;
  }
}

TEST_F(OutputPaper, ModeTableAndWords204To208) {
  const PrivateSettings defaults = DefaultSettingsTable();
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> model;
    uint32_t selector, w230, w231, w232;
    bool ok;
    uint32_t want_selector, want230, want231, want232;
  };
  // Each row gives a selector value and the three words that belong to it: selector 1 has words
  // 230, 231 and 232, selector 2 has 233, 234 and 235.
  const std::pair<std::string, std::string> kTable{"drv 4212", "drv 4212 : u32 1 230 231 232 | 2 233 234 235"};
  // Two lines answer the same item. The one with the w131=1 condition lists 7 and 8, the general
  // one lists 9. Both are written by one edit, because the replacement text may hold several lines
  // for one key.
  const std::pair<std::string, std::string> kLists{
      "drv 4213", "drv 4213 w131=1 : u32 7 0 0 0 0 | 8 0 0 0 0\ndrv 4213 : u32 9 0 0 0 0"};
  const std::pair<std::string, std::string> kListB{"drv 4214", "drv 4214 : u32 4 0 0 0 0"};
  // With selector 1, word 231 = 8 stays because the conditional line lists it, and 9 is reset
  // although the general line has it. Word 230 goes to 0 in each case where the table is usable.
  // Selector 3 is in no row and becomes 0, yet words 230 to 232 come out as they do for selector
  // 1, so the rows are worked through whatever the selector was.
  const Case kCases[] = {
      {"no table: nothing changes", {}, 3, 5, 6, 7, true, 3, 5, 6, 7},
      {"listed words stay, r resets", {kTable, kLists, kListB}, 1, 5, 8, 4, true, 1, 0, 8, 4},
      {"selector 3 resets", {kTable, kLists, kListB}, 3, 5, 8, 4, true, 0, 0, 8, 4},
      {"a word not in mode 1's 4213 resets", {kTable, kLists, kListB}, 1, 5, 9, 4, true, 1, 0, 0, 4},
      {"an empty 4214 fails", {kTable, kLists, {"drv 4214", ""}}, 1, 5, 8, 4, false, 1, 0, 8, 4},
      {"an entry naming word 300 is skipped",
       {{"drv 4212", "drv 4212 : u32 1 300 231 232"}, kLists, kListB}, 1, 5, 9, 9, true, 1, 5, 9, 9},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    UseAlteredModel(c.model);
    PrivateSettings s = defaults;
    s.ps_Words[ps_ModeSelector] = c.selector;
    s.ps_Words[230] = c.w230;
    s.ps_Words[231] = c.w231;
    s.ps_Words[232] = c.w232;
    // A false result does not mean that the block is untouched. Without item 4214, word 230 has
    // already gone from 5 to 0 when the step gives up, so the words are compared in the failing
    // case as well.
    EXPECT_EQ(ResolveModeTable(printer_, nullptr, &s, &defaults), c.ok);
    EXPECT_EQ(s.ps_Words[ps_ModeSelector], c.want_selector);
    EXPECT_EQ(s.ps_Words[230], c.want230);
    EXPECT_EQ(s.ps_Words[231], c.want231);
    EXPECT_EQ(s.ps_Words[232], c.want232);
  }

  // One word from 204 to 208, a value for it, and whether its root item is present. The value is
  // signed because -1 has a meaning of its own.
  struct Limit {
    uint32_t word;
    int32_t value;
    bool root_set;
    bool reset;
  };
  // The cases place the limits: word 204 keeps 5 and loses 6, 205 keeps 1 and loses 2, 206 keeps 2
  // and loses 3. A value of -1 holds only while the word's root item is absent: 204 = -1 stays
  // without item 285 and is reset with it.
  const Limit kLimits[] = {{204, 5, false, false}, {204, 6, false, true},  {205, 2, false, true},
                           {205, 1, false, false}, {206, 2, true, false},  {206, 3, false, true},
                           {204, -1, false, false}, {204, -1, true, true}, {208, -1, true, true},
                           {207, 2, false, true}};
  // Indexed by word - 204, so word 204 goes with item 285 and 207 with 288. Word 208 breaks the
  // run and goes with item 300.
  const uint32_t kRoot[] = {285, 286, 287, 288, 300};
  for (const Limit& l : kLimits) {
    const uint32_t root = l.word == 208 ? 300 : kRoot[l.word - 204];
    UseAlteredModel({{"root " + std::to_string(root), l.root_set ? "root " + std::to_string(root) + " : u32 1" : ""}});
    PrivateSettings s = defaults;
    s.ps_Words[l.word] = static_cast<uint32_t>(l.value);
    ResolveWords204To208(printer_, nullptr, &defaults, &s);
    EXPECT_EQ(s.ps_Words[l.word], l.reset ? defaults.ps_Words[l.word] : static_cast<uint32_t>(l.value))
        << l.word << " = " << l.value;
  }
}

// Later rules of the resolution, each from its model items: (model edits, words before) give
// words after.
TEST_F(OutputPaper, WordRulesFromTheirItems) {
  const PrivateSettings defaults = DefaultSettingsTable();
  // A list of 28 numbers in which only the first, 12000, is set. Word 164 is looked up by its
  // whole thousands: 12345 counts as 12000, is found, and stays 12345 without being rounded. 13000
  // is not found and becomes 1000.
  std::string words28 = "drv 4234 : u32 12000";
  for (int i = 0; i < 27; ++i) words28 += " 0";
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> model;
    uint32_t word, before, after;
  };
  // An absent item does not mean the same for each word. Without root 96 or item 4234 the words
  // 152 and 164 are reset, but without root 329 word 212 is left alone: 5 stays 5. With the list
  // "4 0 | 7 0" the same 5 becomes 4.
  const Case kCases[] = {
      {"152 without root 96", {{"root 96", ""}}, 152, 10, 5},
      {"152 listed with root 96", {{"root 96", "root 96 : u32 1"}}, 152, 10, 10},
      {"152 not 5, 10 or 15", {{"root 96", "root 96 : u32 1"}}, 152, 7, 5},
      {"164 without 4234", {{"drv 4234", ""}}, 164, 12345, 1000},
      {"164 by its thousands in 4234", {{"drv 4234", words28}}, 164, 12345, 12345},
      {"164 not in 4234", {{"drv 4234", words28}}, 164, 13000, 1000},
      {"212 listed by root 329", {{"root 329", "root 329 : u32 4 0 | 7 0"}}, 212, 7, 7},
      {"212 not listed", {{"root 329", "root 329 : u32 4 0 | 7 0"}}, 212, 5, 4},
      {"212 without root 329", {}, 212, 5, 5},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    UseAlteredModel(c.model);
    DevmodePrivate priv{};
    PrivateSettings s = defaults;
    s.ps_Words[c.word] = c.before;
    ASSERT_TRUE(ResolveSettings(context_, nullptr, &priv, &s, kPrivateSettingsWords));
    EXPECT_EQ(s.ps_Words[c.word], c.after);
  }

  // The accounting id only where root item 330 asks for it, and then the printing user's.
  const std::u16string shared = u"SharedId";
  // REG_SZ data is counted in bytes and includes its terminator: 8 characters and one terminator
  // at 2 bytes each make 18. The copy fills the first 16, and the last two keep their zeros.
  std::vector<BYTE> bytes((shared.size() + 1) * 2, 0);
  std::memcpy(bytes.data(), shared.data(), shared.size() * 2);
  ASSERT_EQ(SetPrinterDataExW(printer_, u"PrinterDriverData", u"ZorAccountingId", REG_SZ, bytes.data(),
                              static_cast<DWORD>(bytes.size())),
            ERROR_SUCCESS);
  const DWORD one = 1;
  ASSERT_EQ(SetPrinterDataExW(printer_, u"PrinterDriverData", u"ZorAccountingShared", REG_DWORD,
                              reinterpret_cast<const BYTE*>(&one), 4),
            ERROR_SUCCESS);
  // The text "FromApp" must not survive any of the three cases. An item of 1 replaces it with the
  // id stored for the printer; an absent item or a 2 leaves the text empty. So the item is
  // compared with 1, not merely checked for being there.
  for (const char* item : {"", "root 330 : u32 1", "root 330 : u32 2"}) {
    UseModelAndReopen({{"root 330", item}});
    DevmodePrivate priv{};
    std::memcpy(priv.pv_JobText1, u"FromApp", sizeof u"FromApp");
    PrivateSettings s = defaults;
    ASSERT_TRUE(ResolveSettings(context_, nullptr, &priv, &s, kPrivateSettingsWords));
    EXPECT_EQ(std::u16string(priv.pv_JobText1), std::string(item) == "root 330 : u32 1" ? shared : u"") << item;
  }
}

TEST_F(OutputPaper, PatternModeByColourAndRootItem153) {
  const PrivateSettings defaults = DefaultSettingsTable();  // pattern mode 0
  struct Case {
    uint32_t mode, colour;
    bool p;
    uint32_t after;
  };
  // Mode 0 with colour word 1 is raised to 2 if item 153 answers 1, otherwise to 1. Mode 1 stays
  // in both of its cases. Mode 2 needs the colour word and the item together. A refused mode takes
  // the default 0 as it stands and is not raised again: mode 2 with colour 1 but without the item
  // ends at 0, not at 1.
  const Case kCases[] = {{0, 1, true, 2}, {0, 1, false, 1}, {0, 0, true, 0}, {0, 0, false, 0}, {1, 0, true, 1},
                         {1, 1, false, 1}, {2, 1, false, 0}, {2, 0, true, 0}, {2, 1, true, 2}, {3, 1, true, 0},
                         {3, 0, false, 0}};
  for (const Case& c : kCases) {
    UseAlteredModel({{"root 153", c.p ? "root 153 : u32 1" : "root 153 : u32 0"}});
    PrivateSettings s = defaults;
    s.ps_Words[ps_PatternMode] = c.mode;
    s.ps_Words[ps_ColorMode] = c.colour;
    ResolvePatternMode(printer_, nullptr, &defaults, &s);
    EXPECT_EQ(s.ps_Words[ps_PatternMode], c.after) << c.mode << "," << c.colour << "," << c.p;
  }
}

TEST_F(OutputPaper, OptionsTheirRootItemsOffer) {
  PrivateSettings defaults = DefaultSettingsTable();
  // Sets the defaults of the words under test to 0, so that a reset shows as 0 whatever the
  // shipped table holds, and the expected column does not depend on that table.
  for (uint32_t w : {148u, 149u, 150u, 151u, 154u, 156u, 159u, 162u, 163u, 168u, 187u, 188u, 193u, 209u}) {
    defaults.ps_Words[w] = 0;
  }
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> model;
    uint32_t word;
    int32_t before, after;
  };
  // Some items count by being present, others by their value. Root 120 answering 0 still lets word
  // 163 keep its 1, while word 187 keeps it only if root 144 answers 1 and loses it at 2. Words
  // 149 and 150 hold signed values: -50 is kept and 51 is reset. Word 159 is unusual in that it
  // keeps 2 and refuses 1.
  const Case kCases[] = {
      {"148 without root 95", {{"root 95", ""}}, 148, 1, 0},
      {"148 with root 95", {{"root 95", "root 95 : u32 1"}}, 148, 1, 1},
      {"148 of 2", {{"root 95", "root 95 : u32 1"}}, 148, 2, 0},
      {"149 in range with root 95", {{"root 95", "root 95 : u32 1"}}, 149, -50, -50},
      {"150 out of range", {{"root 95", "root 95 : u32 1"}}, 150, 51, 0},
      {"151 without root 95", {{"root 95", ""}}, 151, 7, 0},
      {"154 without root 98", {{"root 98", ""}}, 154, 1, 0},
      {"154 with root 98", {{"root 98", "root 98 : u32 1"}}, 154, 1, 1},
      {"156 with root 102", {{"root 102", "root 102 : u32 3"}}, 156, 1, 1},
      {"159 of 2", {}, 159, 2, 2},
      {"159 of 1", {}, 159, 1, 0},
      {"162 with root 116", {{"root 116", "root 116 : u32 1"}}, 162, 1, 1},
      {"163 with root 120 answered", {{"root 120", "root 120 : u32 0"}}, 163, 1, 1},
      {"163 without root 120", {{"root 120", ""}}, 163, 1, 0},
      {"187 with root 144 = 1", {}, 187, 1, 1},  // the model answers 1
      {"187 of 2", {}, 187, 2, 0},
      {"187 with root 144 = 2", {{"root 144", "root 144 : u32 2"}}, 187, 1, 0},
      {"188 without root 145", {{"root 145", ""}}, 188, 1, 0},
      {"188 with root 145", {{"root 145", "root 145 : u32 1"}}, 188, 1, 1},
      {"209 with root 301", {{"root 301", "root 301 : u32 1"}}, 209, 1, 1},
      {"209 without", {{"root 301", ""}}, 209, 1, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    UseAlteredModel(c.model);
    PrivateSettings s = defaults;
    s.ps_Words[c.word] = static_cast<uint32_t>(c.before);
    ResolveRootItemWords(printer_, nullptr, &defaults, &s);
    // The words are stored unsigned, so a negative setting such as -50 is converted on the way in
    // and back again here before it is compared.
    EXPECT_EQ(static_cast<int32_t>(s.ps_Words[c.word]), c.after);
  }
}

TEST_F(OutputPaper, DecodeWordsByRootItems134And137) {
  const PrivateSettings defaults = DefaultSettingsTable();
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> model;
    uint32_t w167, w182, w183;
    uint32_t want167, want182, want183;
  };
  // Only an answer of 0 from item 134 resets all three words. Otherwise each goes by its own rule:
  // word 167 loses a 2, word 182 must be among the values of item 137 (5 is kept by "5 6" and
  // reset by "6"), and word 183 stays 9. With no list at all, word 182 is reset too.
  const Case kCases[] = {
      {"134 answering 0 resets all", {{"root 134", "root 134 : u32 0"}}, 1, 5, 9, 0, 0, 0},
      {"134 unanswered: 182 must be listed", {{"root 134", ""}, {"root 137", "root 137 : u32 5 6"}}, 1, 5, 9, 1, 5, 9},
      {"182 not listed", {{"root 134", ""}, {"root 137", "root 137 : u32 6"}}, 1, 5, 9, 1, 0, 9},
      {"no list", {{"root 134", ""}}, 2, 5, 9, 0, 0, 9},
      {"134 answering 1", {{"root 134", "root 134 : u32 1"}, {"root 137", "root 137 : u32 5"}}, 0, 5, 9, 0, 5, 9},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    UseAlteredModel(c.model);
    PrivateSettings s = defaults;
    s.ps_Words[167] = c.w167;
    s.ps_Words[182] = c.w182;
    s.ps_Words[183] = c.w183;
    ResolveDecodeWords(printer_, nullptr, &defaults, &s);
    EXPECT_EQ(s.ps_Words[167], c.want167);
    EXPECT_EQ(s.ps_Words[182], c.want182);
    EXPECT_EQ(s.ps_Words[183], c.want183);
  }
}

TEST_F(OutputPaper, ColourAdjustmentsBySlot) {
  PrivateSettings defaults = DefaultSettingsTable();
  // Cleared for the same reason as in the root item test: a reset must be visible as 0,
  // independent of the shipped defaults.
  for (uint32_t w : {11u, 12u, 13u, 14u, 15u, 16u, 17u, 18u, 144u, 145u, 146u, 147u, 194u, 195u, 203u}) {
    defaults.ps_Words[w] = 0;
  }
  // Works on the caller's block in place, so each run starts from what the previous one left. That
  // is why words are set again before a further run.
  auto run = [&](PrivateSettings* s, DevmodePrivate* priv) {
    return ResolveColorAdjustments(printer_, nullptr, &defaults, s, priv);
  };
  // The shipped model: slots 7 and 13 to 15 unavailable.
  PrivateSettings s = defaults;
  // The 5 put into these four words would show if an unavailable slot were passed over without a
  // reset. Words 11 to 13 try the range instead: 50 and -50 are kept, 51 is not.
  for (uint32_t w : {146u, 194u, 195u, 203u}) s.ps_Words[w] = 5;
  s.ps_Words[11] = 50;
  s.ps_Words[12] = static_cast<uint32_t>(-50);
  s.ps_Words[13] = 51;
  s.ps_Words[16] = 3;
  s.ps_Words[17] = 3;
  s.ps_Words[18] = 2;
  s.ps_Words[144] = 2;
  s.ps_Words[145] = 5;  // no profile list in the model
  DevmodePrivate priv{};
  // A profile name is planted so that its removal can be seen. When word 145 is reset because
  // there is no profile list, the name has to go as well, or it would name a profile that is no
  // longer selected.
  std::memcpy(priv.pv_ProfileName, u"photo.icc", sizeof u"photo.icc");
  ASSERT_TRUE(run(&s, &priv));
  for (uint32_t w : {146u, 194u, 195u, 203u, 13u, 145u}) EXPECT_EQ(s.ps_Words[w], 0u) << w;
  EXPECT_EQ(s.ps_Words[11], 50u);
  EXPECT_EQ(s.ps_Words[12], static_cast<uint32_t>(-50));
  EXPECT_EQ(s.ps_Words[16], 3u);
  EXPECT_EQ(s.ps_Words[17], 3u);
  EXPECT_EQ(s.ps_Words[18], 2u);
  EXPECT_EQ(s.ps_Words[144], 2u);
  EXPECT_EQ(priv.pv_ProfileName[0], 0);
  // Colour correction only in colour mode, and only listed values; lists unanswered reset.
  s.ps_Words[ps_ColorMode] = 1;
  // The first run kept the same 2 in this word. Only ps_ColorMode has changed since then, to 1, so
  // the reset must come from the mode.
  s.ps_Words[144] = 2;
  ASSERT_TRUE(run(&s, &priv));
  EXPECT_EQ(s.ps_Words[144], 0u);
  UseAlteredModel({{"drv 4222", ""}, {"drv 4158", ""}, {"drv 4159", ""}});
  // Puts the colour mode back to 0, so that the reset of word 144 below can only come from the
  // lists taken out of the model.
  s.ps_Words[ps_ColorMode] = 0;
  s.ps_Words[144] = 2;
  s.ps_Words[18] = 2;
  s.ps_Words[17] = 3;
  ASSERT_TRUE(run(&s, &priv));
  EXPECT_EQ(s.ps_Words[144], 0u);
  EXPECT_EQ(s.ps_Words[18], 0u);
  EXPECT_EQ(s.ps_Words[17], 0u);
  // Without item 4105 the step fails.
  UseAlteredModel({{"drv 4105", ""}});
  // The edit starts again from the shipped model, so the three lists removed before are back and
  // item 4105 alone makes the step return false.
  EXPECT_FALSE(run(&s, &priv));
}

TEST_F(OutputPaper, PhotoSettingsAndTheirHue) {
  const PrivateSettings defaults = DefaultSettingsTable();  // preset 1, hue 147
  struct Hue {
    uint32_t preset, step, want_preset, hue;
  };
  // Presets 1 to 4 each have a fixed hue. Preset 0 takes the hue from the step, 3 degrees each,
  // within one turn: 7 gives 21, and 120 gives 360, which wraps to 0. Preset 5 does not exist, so
  // it falls back to preset 1 and its hue of 147.
  const Hue kHues[] = {{1, 1, 1, 147}, {2, 1, 2, 294}, {3, 1, 3, 45}, {4, 1, 4, 225},
                       {0, 120, 0, 0},  {0, 7, 0, 21},  {5, 1, 1, 147}};
  for (const Hue& h : kHues) {
    PrivateSettings s = defaults;
    s.ps_Words[ps_PhotoHuePreset] = h.preset;
    s.ps_Words[ps_PhotoHueStep] = h.step;
    // A value that no row expects, so the hue has to be computed anew and cannot pass by being
    // left alone.
    s.ps_Words[ps_PhotoHue] = 999;
    ResolvePhotoSettings(printer_, nullptr, &defaults, &s);
    EXPECT_EQ(s.ps_Words[ps_PhotoHuePreset], h.want_preset) << h.preset;
    EXPECT_EQ(s.ps_Words[ps_PhotoHue], h.hue) << h.preset << "/" << h.step;
  }
  struct Option {
    const char* what;
    std::vector<std::pair<std::string, std::string>> model;
    uint32_t word, before, after;
  };
  // The expected value of a refused option is its own default, which is not 0 for all of them:
  // option 99 goes from an unlisted 7 to 1, the hue goes to 147, and the others end at 0.
  const Option kOptions[] = {
      {"41 with root 148", {}, ps_PhotoOption41, 1, 1},
      {"41 without root 148", {{"root 148", ""}}, ps_PhotoOption41, 1, 0},
      {"38 of 2", {}, ps_PhotoOption38, 2, 0},
      {"hue without root 148", {{"root 148", ""}}, ps_PhotoHue, 21, 147},
      {"82 with 4172", {}, ps_Feature82, 1, 1},
      {"82 without 4172", {{"drv 4172", ""}}, ps_Feature82, 1, 0},
      {"99 listed", {}, ps_PhotoOption99, 1, 1},
      {"99 not listed: the default", {}, ps_PhotoOption99, 7, 1},
      {"98 without 4187", {{"drv 4187", ""}}, ps_PhotoOption98, 1, 0},
      {"98 with 4187", {}, ps_PhotoOption98, 1, 1},
      {"42 of 2", {}, ps_PhotoOption42, 2, 0},
  };
  for (const Option& o : kOptions) {
    SCOPED_TRACE(o.what);
    UseAlteredModel(o.model);
    PrivateSettings s = defaults;
    s.ps_Words[o.word] = o.before;
    ResolvePhotoSettings(printer_, nullptr, &defaults, &s);
    EXPECT_EQ(s.ps_Words[o.word], o.after);
  }
}

TEST_F(OutputPaper, OptionsOfRootItems55And69) {
  const PrivateSettings defaults = DefaultSettingsTable();
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> model;
    uint32_t f95, f119, f119_request;
    uint32_t want95, want119;
  };
  // Option 119 takes its value from the request, whatever it held: 0 with a request becomes 1, and
  // 1 without a request becomes 0. Option 95 has no request word here and is judged by its own
  // value, so 2 is reset.
  const Case kCases[] = {
      {"both offered", {}, 1, 0, 1, 1, 1},
      {"119 follows its request", {}, 0, 1, 0, 0, 0},
      {"95 of 2", {}, 2, 0, 0, 0, 0},
      {"not offered", {{"root 55", ""}, {"root 69", ""}}, 1, 1, 1, 0, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    UseAlteredModel(c.model);
    DevmodePrivate priv{};
    PrivateSettings s = defaults;
    s.ps_Words[ps_Feature95] = c.f95;
    s.ps_Words[ps_Feature119] = c.f119;
    s.ps_Words[ps_Feature119Requested] = c.f119_request;
    ASSERT_TRUE(ResolveSettings(context_, nullptr, &priv, &s, kPrivateSettingsWords));
    EXPECT_EQ(s.ps_Words[ps_Feature95], c.want95);
    EXPECT_EQ(s.ps_Words[ps_Feature119], c.want119);
  }
}

TEST_F(OutputPaper, PosterAndBookletWords) {
  const PrivateSettings defaults = DefaultSettingsTable();
  struct Case {
    const char* what;
    const char* duplex;  // root 15
    uint32_t layout, word, value;
    bool reset;
  };
  // The limits apply only in the layout that uses the word. Word 54 may be 3 but not 4 in layout
  // 3, and word 61 may be 30 but not 31 in layout 4, while layout 0 leaves a 4 in word 54 and a 2
  // in word 58 alone. Word 59 is different: without a duplex unit it is reset in layout 0 too.
  const Case kCases[] = {
      {"poster 54 of 3", "root 15 : u32 3", 3, 54, 3, false}, {"poster 54 of 4", "root 15 : u32 3", 3, 54, 4, true},
      {"poster 56 of 2", "root 15 : u32 3", 3, 56, 2, true},  {"54 of 4 outside poster", "root 15 : u32 3", 0, 54, 4, false},
      {"booklet 61 of 30", "root 15 : u32 3", 4, 61, 30, false}, {"booklet 61 of 31", "root 15 : u32 3", 4, 61, 31, true},
      {"booklet 58 of 2", "root 15 : u32 3", 4, 58, 2, true},  {"58 of 2 outside booklet", "root 15 : u32 3", 0, 58, 2, false},
      {"no duplex unit", "root 15 : u32 0", 0, 59, 1, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    UseModelAndReopen({{"root 15", c.duplex}});
    PrivateSettings s = defaults;
    s.ps_Words[ps_LayoutKind] = c.layout;
    s.ps_Words[c.word] = c.value;
    ResolvePosterAndBookletWords(printer_, nullptr, &defaults, &s);
    EXPECT_EQ(s.ps_Words[c.word], c.reset ? defaults.ps_Words[c.word] : c.value);
  }
}

TEST_F(OutputPaper, QualityLevelBySelectableEntries) {
  const PrivateSettings defaults = DefaultSettingsTable();
  struct Case {
    const char* what;
    const char* list;  // item 4116
    const char* root144;
    uint32_t before, after;
  };
  // A row of item 4116 starts with the level; its fourth number makes the level selectable and its
  // fifth flags it as the replacement. A flagged level also counts as selectable, so level 1 stays
  // in "1 0 0 0 1". With levels 2 and 3 both flagged, an unselectable 1 becomes 3. Values outside
  // 1 to 3 take the default, and root 144 = 0 switches the replacement off.
  const Case kCases[] = {
      {"selectable levels stay", "drv 4116 : u32 1 0 0 1 0 | 2 0 0 1 1 | 3 0 0 1 0", "root 144 : u32 1", 3, 3},
      {"an unselectable level takes the flagged one", "drv 4116 : u32 1 0 0 0 0 | 2 0 0 1 1 | 3 0 0 1 0",
       "root 144 : u32 1", 1, 2},
      {"word 3 = 0 throughout: all become the flagged", "drv 4116 : u32 1 0 0 0 0 | 2 0 0 0 1 | 3 0 0 0 0",
       "root 144 : u32 1", 3, 2},
      {"the last flagged wins", "drv 4116 : u32 1 0 0 0 0 | 2 0 0 1 1 | 3 0 0 1 1", "root 144 : u32 1", 1, 3},
      {"a flagged level is selectable", "drv 4116 : u32 1 0 0 0 1 | 2 0 0 1 0", "root 144 : u32 1", 1, 1},
      {"outside 1 to 3", "drv 4116 : u32 1 0 0 1 0", "root 144 : u32 1", 4, defaults.ps_Words[ps_QualityLevel]},
      {"no list, outside", "", "root 144 : u32 1", 0, defaults.ps_Words[ps_QualityLevel]},
      {"without root 144 nothing", "drv 4116 : u32 1 0 0 0 0 | 2 0 0 0 1", "root 144 : u32 0", 1, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    UseAlteredModel({{"drv 4116", c.list}, {"root 144", c.root144}});
    PrivateSettings s = defaults;
    s.ps_Words[ps_QualityLevel] = c.before;
    ResolveQualityLevel(printer_, nullptr, &defaults, &s);
    EXPECT_EQ(s.ps_Words[ps_QualityLevel], c.after);
  }
}

TEST_F(OutputPaper, Option121ByItem4182AndTheProcessor) {
  const PrivateSettings defaults = DefaultSettingsTable();
  struct Case {
    const char* what;
    const char* item;
    uint32_t request, effective;
    uint32_t want_request, want_effective;
  };
  // Item 4182 answering 0 and giving no answer are different cases. With 0 the request itself is
  // cleared; with no answer the request of 2 stays and only the effective word becomes 0. A
  // request of 3 is out of range and clears both, even though the option is offered.
  const Case kCases[] = {
      {"request 2 offered", "drv 4182 : u32 1", 2, 0, 2, 2},
      {"request 1 offered", "drv 4182 : u32 1", 1, 2, 1, 1},
      {"request 3", "drv 4182 : u32 1", 3, 1, 0, 0},
      {"4182 answering 0", "drv 4182 : u32 0", 2, 2, 0, 0},
      {"4182 unanswered", "", 2, 2, 2, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    UseAlteredModel({{"drv 4182", c.item}});
    DevmodePrivate priv{};
    PrivateSettings s = defaults;
    s.ps_Words[ps_Feature121Requested] = c.request;
    s.ps_Words[ps_Feature121] = c.effective;
    ASSERT_TRUE(ResolveSettings(context_, nullptr, &priv, &s, kPrivateSettingsWords));
    EXPECT_EQ(s.ps_Words[ps_Feature121Requested], c.want_request);
    EXPECT_EQ(s.ps_Words[ps_Feature121], c.want_effective);
  }
}

TEST_F(OutputPaper, Options85And37ByTheirRootItems) {
  const PrivateSettings defaults = DefaultSettingsTable();
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> model;
    // The cases carry the indexes of the two words, so that one loop can test options 85 and 37,
    // which obey the same rule through different root items.
    uint32_t word_request, word_effective, request, effective;
    uint32_t want_request, want_effective;
  };
  // The effective word is only a result: set without a request it becomes 0. If the root item is
  // absent, or the request is a 2, the request is cleared along with it.
  const Case kCases[] = {
      {"85 asked and offered", {}, ps_Feature85Requested, ps_Feature85, 1, 0, 1, 1},
      {"85 set without its request", {}, ps_Feature85Requested, ps_Feature85, 0, 1, 0, 0},
      {"85 without root 42", {{"root 42", ""}}, ps_Feature85Requested, ps_Feature85, 1, 1, 0, 0},
      {"37 asked and offered", {}, ps_Feature37Requested, ps_Feature37, 1, 0, 1, 1},
      {"37 of 2", {}, ps_Feature37Requested, ps_Feature37, 2, 0, 0, 0},
      {"37 without root 90", {{"root 90", ""}}, ps_Feature37Requested, ps_Feature37, 1, 1, 0, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    UseModelAndReopen(c.model);
    DevmodePrivate priv{};
    PrivateSettings s = defaults;
    s.ps_Words[c.word_request] = c.request;
    s.ps_Words[c.word_effective] = c.effective;
    ASSERT_TRUE(ResolveSettings(context_, nullptr, &priv, &s, kPrivateSettingsWords));
    EXPECT_EQ(s.ps_Words[c.word_request], c.want_request);
    EXPECT_EQ(s.ps_Words[c.word_effective], c.want_effective);
  }
}

TEST_F(OutputPaper, BindingMarginByRootItem70) {
  const PrivateSettings defaults = DefaultSettingsTable();
  struct Case {
    const char* what;
    const char* root70;
    uint32_t value;
    uint32_t want_value, want_effective;
  };
  // 3000 is the last margin accepted; 3001 falls back to the default, and the effective word
  // follows that default. Without an answer of 1 from item 70 the value also returns to its
  // default, but the effective margin is 0.
  const Case kCases[] = {
      {"offered and allowed", "root 70 : u32 1", 500, 500, 500},
      {"the largest margin", "root 70 : u32 1", 3000, 3000, 3000},
      {"3001 is reset", "root 70 : u32 1", 3001, defaults.ps_Words[ps_Feature132Value],
       defaults.ps_Words[ps_Feature132Value]},
      {"root 70 of 0", "root 70 : u32 0", 500, defaults.ps_Words[ps_Feature132Value], 0},
      {"root 70 unanswered", "", 500, defaults.ps_Words[ps_Feature132Value], 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    UseModelAndReopen({{"root 70", c.root70}});
    DevmodePrivate priv{};
    PrivateSettings s = defaults;
    s.ps_Words[ps_Feature132Value] = c.value;
    s.ps_Words[ps_Feature132] = 77;
    ASSERT_TRUE(ResolveSettings(context_, nullptr, &priv, &s, kPrivateSettingsWords));
    EXPECT_EQ(s.ps_Words[ps_Feature132Value], c.want_value);
    EXPECT_EQ(s.ps_Words[ps_Feature132], c.want_effective);
  }
  // A layout the margin does not apply to keeps the value but not the effect.
  UseModelAndReopen({{"root 70", "root 70 : u32 1"}});
  PrivateSettings s = defaults;
  s.ps_Words[ps_Feature132Value] = 500;
  s.ps_Words[ps_LayoutKind] = 3;
  // Calls the one derived step, not the whole resolution, so that layout 3 is sure to be in place
  // when the margin is judged. The value is kept, so the margin can apply again once the layout
  // allows it.
  ASSERT_TRUE(ApplyDerivedSetting(context_, printer_, nullptr, ps_Feature132, &s));
  EXPECT_EQ(s.ps_Words[ps_Feature132], 0u);
  EXPECT_EQ(s.ps_Words[ps_Feature132Value], 500u);
}

TEST_F(OutputPaper, LongEdgeOptionByMaintenanceRecordAndPrinterData) {
  const PrivateSettings defaults = DefaultSettingsTable();
  // Two groups of six numbers. The cases "without the record" keep the first group and leave out
  // the second, so it is the group starting with 16900 that brings the printer's data into play.
  const char* kRecord = "mnt 12297 : u32 16800 0 0 0 0 0 16900 1 2 3 4 5";
  struct Case {
    const char* what;
    const char* record;   // maintenance item 12297
    const char* item4258;
    int printer_word;     // value id 23; -1 absent
    uint32_t word198, request, word111, layout;
    uint32_t want_request, want_effective;
  };
  const uint32_t kDefault = defaults.ps_Words[ps_Feature189Requested];
  // The printer word works the other way round from the request: 0 turns the request on, 1 turns
  // it off, and 7 or no word at all gives the default. It is obeyed only if the record is there
  // and word 198 is not 1. The effective word then follows the request, except that item 4258
  // answering 1 forces it off, and layout 4 or a 2 in word 111 forces it on.
  const Case kCases[] = {
      {"printer word 0 asks for it", kRecord, "", 0, 0, 0, 0, 0, 1, 1},
      {"printer word 1 refuses it", kRecord, "", 1, 0, 1, 0, 0, 0, 0},
      {"printer word 7 resets", kRecord, "", 7, 0, 1, 0, 0, kDefault, kDefault},
      {"no printer word resets", kRecord, "", -1, 0, 1, 0, 0, kDefault, kDefault},
      {"word 198 = 1 keeps the request", kRecord, "", 0, 1, 0, 0, 0, 0, 0},
      {"without the record the request stands", "mnt 12297 : u32 16800 0 0 0 0 0", "", 1, 0, 1, 0, 0, 1, 1},
      {"4258 answering 1 switches it off", kRecord, "drv 4258 : u32 1", 0, 0, 0, 0, 0, 1, 0},
      {"booklet switches it back on", kRecord, "drv 4258 : u32 1", 1, 0, 0, 0, 4, 0, 1},
      {"word 111 of 2 switches it on", "mnt 12297 : u32 16800 0 0 0 0 0", "", -1, 0, 0, 2, 0, 0, 1},
      {"request 2 is reset", "mnt 12297 : u32 16800 0 0 0 0 0", "", -1, 0, 2, 0, 0, kDefault, kDefault},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    UseModelAndReopen({{"mnt 12297", c.record}, {"drv 4258", c.item4258}});
    // Printer data stays in the registry from one case to the next, so the word of the previous
    // case is deleted first. Otherwise the cases with -1, which need it to be absent, would see
    // the old value.
    DeletePrinterDataById(printer_, nullptr, kPrinterDriverDataKey, 23);
    if (c.printer_word >= 0) {
      const uint32_t word = static_cast<uint32_t>(c.printer_word);
      ASSERT_TRUE(SetPrinterDataById(printer_, nullptr, kPrinterDriverDataKey, 23,
                                     &word, sizeof word));
    }
    PrivateSettings s = defaults;
    s.ps_Words[ps_Word198] = c.word198;
    s.ps_Words[ps_Feature189Requested] = c.request;
    s.ps_Words[ps_Word111] = c.word111;
    s.ps_Words[ps_LayoutKind] = c.layout;
    s.ps_Words[ps_Feature189] = 5;
    if (c.layout != 0) {
      // Only the option's own rule: the layout itself is judged elsewhere.
      ASSERT_TRUE(ApplyDerivedSetting(context_, printer_, nullptr, ps_Feature189, &s));
      EXPECT_EQ(s.ps_Words[ps_Feature189], c.want_effective);
      // Only the derived step ran for this case, and the rule that changes the request lies
      // outside it, so want_request is not compared.
      continue;
    }
    DevmodePrivate priv{};
    ASSERT_TRUE(ResolveSettings(context_, nullptr, &priv, &s, kPrivateSettingsWords));
    EXPECT_EQ(s.ps_Words[ps_Feature189Requested], c.want_request);
    EXPECT_EQ(s.ps_Words[ps_Feature189], c.want_effective);
  }
}

TEST_F(OutputPaper, DerivedSettingsOnlyForTheirWords) {
  const PrivateSettings defaults = DefaultSettingsTable();
  for (uint32_t index : {0u, 40u, 89u, 133u, 190u, 235u, 236u, 1000u}) {
    SCOPED_TRACE(index);
    PrivateSettings s = defaults;
    // For an index without a derived rule the function must return false and leave the block as it
    // was, which the byte comparison below checks over the whole structure and not just for the
    // one word.
    EXPECT_FALSE(ApplyDerivedSetting(context_, printer_, nullptr, index, &s));
    EXPECT_EQ(std::memcmp(&s, &defaults, sizeof s), 0);
  }
  // Each effective word follows its request.
  struct Case {
    uint32_t request_word, request, effective_word, want;
  };
  // The function is given the index of the effective word and finds the request by itself.
  // Requests of 1 and 0 carry over, while a request of 2 gives 0. The two indexes need not be
  // close together: word ps_PageOption66 is fed by ps_PageOptionRequest90.
  const Case kCases[] = {
      {ps_Feature119Requested, 1, ps_Feature119, 1}, {ps_Feature119Requested, 0, ps_Feature119, 0},
      {ps_Feature85Requested, 1, ps_Feature85, 1},   {ps_Feature85Requested, 2, ps_Feature85, 0},
      {ps_Feature37Requested, 1, ps_Feature37, 1},   {ps_PageOptionRequest90, 1, ps_PageOption66, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.effective_word);
    PrivateSettings s = defaults;
    s.ps_Words[c.request_word] = c.request;
    s.ps_Words[c.effective_word] = 9;
    ASSERT_TRUE(ApplyDerivedSetting(context_, printer_, nullptr, c.effective_word, &s));
    EXPECT_EQ(s.ps_Words[c.effective_word], c.want);
  }
}

// The pattern print keeps an output paper its filtered list offers; one it does not offer
// gives way to the default's paper, fitted: A4 on Letter is min(20990 / 20400, 27340 / 29100).
TEST_F(OutputPaper, PatternPrintChoosesAmongPapersLargeEnough) {
  UseModelAndReopen({{"drv 4221", "drv 4221 : u32 1"}});
  const PrivateSettings defaults = DefaultSettingsTable();
  struct Case {
    const char* what;
    uint32_t output;
    uint32_t want_output, want_scale;
  };
  // Papers 11 and 9 are in the filtered list and stay at 100 percent, even though A5 is smaller
  // than the A4 document. Only the id that is not in the list is replaced, by Letter, and only
  // then is a new scale worked out.
  const Case kCases[] = {
      {"A5 offered", 11, 11, 100},
      {"A4 offered", 9, 9, 100},
      {"an id no list has", 9999, defaults.ps_Words[ps_OutputPaperSize], 93},
  };
  ASSERT_EQ(defaults.ps_Words[ps_OutputPaperSize], 1u);  // Letter: the fit below is A4 on it
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    DevmodePrivate priv{};
    PrivateSettings s = defaults;
    s.ps_Words[ps_LayoutKind] = 8;
    s.ps_Words[ps_PaperSize] = 9;
    s.ps_Words[ps_OutputPaperSize] = c.output;
    s.ps_Words[ps_ScalePercent] = 100;
    ASSERT_TRUE(ResolveSettings(context_, nullptr, &priv, &s, kPrivateSettingsWords));
    // If the resolution had replaced layout 8, the output paper would be chosen by another rule
    // and the checks below would say nothing about the pattern print.
    ASSERT_EQ(s.ps_Words[ps_LayoutKind], 8u);
    EXPECT_EQ(s.ps_Words[ps_OutputPaperSize], c.want_output);
    EXPECT_EQ(priv.pv_OutPaperId, c.want_output);
    EXPECT_EQ(s.ps_Words[ps_ScalePercent], c.want_scale);
  }
  // Without a document record there is nothing to fit: the scale stays (not 20 % of 0 by 0).
  DevmodePrivate priv{};
  // An id chosen to have no document record. The output paper must still be replaced; only the
  // fitting is left out.
  priv.pv_DocPaperId = 999;
  PrivateSettings s = defaults;
  s.ps_Words[ps_LayoutKind] = 8;
  s.ps_Words[ps_OutputPaperSize] = 9999;
  s.ps_Words[ps_ScalePercent] = 100;
  ASSERT_EQ(ResolvePatternOutputPaper(context_, nullptr, &priv, &s, 1), 1);
  EXPECT_EQ(s.ps_Words[ps_OutputPaperSize], 1u);
  EXPECT_EQ(s.ps_Words[ps_ScalePercent], 100u);
}

TEST_F(OutputPaper, Option226ByRootItem342AndItsConditions) {
  const PrivateSettings defaults = DefaultSettingsTable();
  struct Case {
    const char* what;
    const char *root342, *item4871;
    uint32_t request, correction, layout;
    uint32_t want;
  };
  const char* kRoot = "root 342 : u32 1";
  const char* kItem = "drv 4871 : u32 1";
  // The effective word takes the value of the request, 1 or 2, if all conditions hold: item 342
  // present, item 4871 answering 1, no colour correction, and a layout the option works with. Each
  // of the later rows breaks a single condition and must give 0. No answer from 4871 counts the
  // same as an answer of 0.
  const Case kCases[] = {
      {"offered", kRoot, kItem, 1, 0, 0, 1},
      {"request 2 offered", kRoot, kItem, 2, 0, 0, 2},
      {"no request", kRoot, kItem, 0, 0, 0, 0},
      {"without root 342", "", kItem, 1, 0, 0, 0},
      {"colour correction 1", kRoot, kItem, 1, 1, 0, 0},
      {"colour correction 2", kRoot, kItem, 1, 2, 0, 0},
      {"4871 answering 0", kRoot, "drv 4871 : u32 0", 1, 0, 0, 0},
      {"4871 unanswered", kRoot, "", 1, 0, 0, 0},
      {"layout 2", kRoot, kItem, 1, 0, 2, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    UseModelAndReopen({{"root 342", c.root342}, {"drv 4871", c.item4871}});
    DevmodePrivate priv{};
    PrivateSettings s = defaults;
    s.ps_Words[ps_Feature226Requested] = c.request;
    s.ps_Words[ps_Feature226] = 7;
    s.ps_Words[ps_ColorCorrection] = c.correction;
    s.ps_Words[ps_LayoutKind] = c.layout;
    ASSERT_TRUE(ResolveSettings(context_, nullptr, &priv, &s, kPrivateSettingsWords));
    // Checks that the resolution has left the layout and the colour correction as they were set,
    // so that an effective 0 comes from the condition under test and not from an input that was
    // changed on the way.
    ASSERT_EQ(s.ps_Words[ps_LayoutKind], c.layout);
    ASSERT_EQ(s.ps_Words[ps_ColorCorrection], c.correction);
    EXPECT_EQ(s.ps_Words[ps_Feature226], c.want);
  }
}

// What each changed word settles, from a block of defaults; the model offers media 1 (marked 1),
// 2 and 3 and colour modes 0 and 1, and answers item 4136 with 0.
TEST_F(OutputPaper, AChangedWordSettlesOnlyWhatDependsOnIt) {
  const PrivateSettings defaults = DefaultSettingsTable();
  using Edits = std::vector<std::pair<std::string, std::string>>;
  const Edits kRoot302 = {{"root 302", "root 302 : u32 1"}};
  // The last number of each row is the mark. Medium 1 has mark 1 and medium 2 has mark 2, so an
  // unlisted 9 must become 2 here, while the shipped marks lead to 1.
  const std::string kMarked2 = " : u32 1 0 0 0 1 | 2 0 0 0 2 | 3 0 0 0 0";
  // index is the word that counts as changed, and it selects the rules that run. Only the words in
  // after are compared, so a case says nothing about the others.
  struct Case {
    const char* what;
    Edits model;
    uint32_t index;
    std::vector<std::pair<uint32_t, uint32_t>> before, after;  // {word, value}
    uint16_t colour_request;
    bool ok;
  };
  // The same block can come out differently depending on the index. A colour request of 1 sets
  // ps_ColorMode to 1 when word 4 changed, but not when the media type did. The index
  // kPrivateSettingsWords is accepted and settles the media type and borderless printing if root
  // 302 is there; one above it is refused. Option 106 without root 64 loses its request too, while
  // item 4136 without an answer makes the whole call fail.
  const Case kCases[] = {
      {"word 169 above 3", {}, ps_Word169, {{ps_Word169, 4}}, {{ps_Word169, defaults.ps_Words[ps_Word169]}}, 0, true},
      {"word 169 of 3 kept", {}, ps_Word169, {{ps_Word169, 3}}, {{ps_Word169, 3}}, 0, true},
      {"source: layout 6 reset", {}, ps_PaperSource, {{ps_LayoutKind, 6}},
       {{ps_LayoutKind, defaults.ps_Words[ps_LayoutKind]}}, 0, true},
      {"an unlisted word changes nothing", {}, 100, {{ps_Word169, 9}, {ps_LayoutKind, 6}},
       {{ps_Word169, 9}, {ps_LayoutKind, 6}}, 0, true},
      {"media: unlisted takes the last marked 1", kRoot302, kPrivateSettingsWords, {{ps_MediaType, 9}},
       {{ps_MediaType, 1}}, 0, true},
      {"media: marked 2 wins",
       {{"root 302", "root 302 : u32 1"}, {"drv 4110", "drv 4110" + kMarked2}, {"drv 4200", "drv 4200" + kMarked2}},
       kPrivateSettingsWords, {{ps_MediaType, 9}}, {{ps_MediaType, 2}}, 0, true},
      {"media: listed kept", kRoot302, kPrivateSettingsWords, {{ps_MediaType, 3}}, {{ps_MediaType, 3}}, 0, true},
      {"media not chosen without root 297 or 302", {}, kPrivateSettingsWords, {{ps_MediaType, 9}},
       {{ps_MediaType, 9}}, 0, true},
      {"borderless off without 4174 and 4177", kRoot302, kPrivateSettingsWords, {{ps_Borderless, 1}},
       {{ps_Borderless, 0}}, 0, true},
      {"grayscale request", {}, 4, {{ps_ColorMode, 0}}, {{ps_ColorMode, 1}}, 1, true},
      {"colour request", {}, 4, {{ps_ColorMode, 0}}, {{ps_ColorMode, 0}}, 2, true},
      {"grayscale request not by media", {}, ps_MediaType, {{ps_ColorMode, 0}}, {{ps_ColorMode, 0}}, 1, true},
      {"106 off without root 64", {{"root 64", "root 64 : u32 0"}}, ps_MediaType,
       {{ps_Feature106, 1}, {ps_Feature106Requested, 1}}, {{ps_Feature106, 0}, {ps_Feature106Requested, 0}}, 0, true},
      {"106 on by request and 4196", {{"root 64", "root 64 : u32 1"}, {"drv 4196", "drv 4196 : u32 1 0 0 0 0"}},
       ps_MediaType, {{ps_Feature106, 0}, {ps_Feature106Requested, 1}}, {{ps_Feature106, 1}}, 0, true},
      {"106 stays off without 4196 listing 1",
       {{"root 64", "root 64 : u32 1"}, {"drv 4196", "drv 4196 : u32 0 0 0 0 0"}}, ps_MediaType,
       {{ps_Feature106, 0}, {ps_Feature106Requested, 1}}, {{ps_Feature106, 0}}, 0, true},
      {"4136 answering 1", {{"drv 4136", "drv 4136 : u32 1"}}, ps_MediaType, {{ps_Item4136Flag, 0}},
       {{ps_Item4136Flag, 1}}, 0, true},
      {"4136 answering 0", {}, ps_MediaType, {{ps_Item4136Flag, 1}}, {{ps_Item4136Flag, 0}}, 0, true},
      {"4136 unanswered fails", {{"drv 4136", ""}}, ps_MediaType, {}, {}, 0, false},
      {"past the block", {}, kPrivateSettingsWords + 1, {}, {}, 0, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    UseModelAndReopen(c.model);
    DevmodePrivate priv{};
    priv.pv_ColorRequest = c.colour_request;
    PrivateSettings s = defaults;
    for (const auto& [word, value] : c.before) s.ps_Words[word] = value;
    EXPECT_EQ(ApplyChangedSettingsWord(context_, printer_, nullptr, c.index, &priv, &s), c.ok);
    for (const auto& [word, value] : c.after) EXPECT_EQ(s.ps_Words[word], value) << "word " << word;
  }
}
