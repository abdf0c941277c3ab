#include "driver/settings/page_placement.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

struct Page {
  int32_t w, h;
  uint32_t top, left, pw, ph;
};
struct Sheet {
  int32_t w, h;
  uint32_t top;
  int32_t left;
  uint32_t pw, ph;
};
struct NupCase {
  const char* paper;
  uint32_t dpi;
  uint32_t landscape;
  uint32_t pages;
  Page page;    // 0.01 mm
  Sheet sheet;  // device pixels: length x dpi / 2540, truncated
  PlacementRect cell, printable;
  uint32_t gap_x, gap_y, rows, columns, rotation;
};

// A4 (210 x 297 mm) and Letter (8.5 x 11 in) with 3 mm margins, 0.5 mm gaps, binding side 1
// without margin, long-edge flag 1. A4 portrait 2-up at 300 dpi worked by hand: usable area
// 2408 x 3437 from x 36 (margins 35 and 36 become 36 on both sides), y 35; cells 2408 x 1716
// (gap 5); portrait pages in wide cells turn (rotation 1); the page fits 2408 x 1702, so the
// cell shrinks by 7 at top and bottom and the gap becomes 19; each printable side moves in by
// 2408 x 300 / 29700 = 24. The other rows follow the same steps. One page per sheet is laid
// out as two.
constexpr NupCase kNupCases[] = {
    {"A4", 300, 0, 1, {21000, 29700, 300, 300, 20400, 29100}, {2480, 3507, 35, 35, 2409, 3437}, {36, 42, 2444, 1744}, {60, 66, 2420, 1720}, 0, 19, 2, 1, 1},
    {"A4", 300, 0, 2, {21000, 29700, 300, 300, 20400, 29100}, {2480, 3507, 35, 35, 2409, 3437}, {36, 42, 2444, 1744}, {60, 66, 2420, 1720}, 0, 19, 2, 1, 1},
    {"A4", 300, 0, 4, {21000, 29700, 300, 300, 20400, 29100}, {2480, 3507, 35, 35, 2409, 3437}, {36, 44, 1237, 1742}, {53, 61, 1220, 1725}, 5, 23, 2, 2, 0},
    {"A4", 300, 1, 2, {29700, 21000, 300, 300, 29100, 20400}, {3507, 2480, 35, 35, 3437, 2409}, {42, 36, 1744, 2444}, {66, 60, 1720, 2420}, 19, 0, 1, 2, 2},
    {"A4", 300, 1, 4, {29700, 21000, 300, 300, 29100, 20400}, {3507, 2480, 35, 35, 3437, 2409}, {44, 36, 1742, 1237}, {61, 53, 1725, 1220}, 23, 5, 2, 2, 0},
    {"A4", 600, 0, 2, {21000, 29700, 300, 300, 20400, 29100}, {4960, 7015, 70, 70, 4818, 6874}, {72, 84, 4888, 3489}, {120, 132, 4840, 3441}, 0, 37, 2, 1, 1},
    {"A4", 600, 0, 4, {21000, 29700, 300, 300, 20400, 29100}, {4960, 7015, 70, 70, 4818, 6874}, {72, 88, 2474, 3485}, {106, 122, 2440, 3451}, 11, 45, 2, 2, 0},
    {"A4", 600, 1, 1, {29700, 21000, 300, 300, 29100, 20400}, {7015, 4960, 70, 70, 6874, 4818}, {84, 72, 3489, 4888}, {132, 120, 3441, 4840}, 37, 0, 1, 2, 2},
    {"A4", 600, 1, 4, {29700, 21000, 300, 300, 29100, 20400}, {7015, 4960, 70, 70, 6874, 4818}, {88, 72, 3485, 2474}, {122, 106, 3451, 2440}, 45, 11, 2, 2, 0},
    {"Letter", 300, 0, 2, {21590, 27940, 300, 300, 20990, 27340}, {2550, 3300, 35, 35, 2479, 3229}, {233, 36, 2317, 1647}, {255, 58, 2295, 1625}, 0, 5, 2, 1, 1},
    {"Letter", 300, 0, 4, {21590, 27940, 300, 300, 20990, 27340}, {2550, 3300, 35, 35, 2479, 3229}, {36, 42, 1272, 1641}, {53, 59, 1255, 1624}, 5, 17, 2, 2, 0},
    {"Letter", 300, 1, 2, {27940, 21590, 300, 300, 27340, 20990}, {3300, 2550, 35, 35, 3229, 2479}, {36, 233, 1647, 2317}, {58, 255, 1625, 2295}, 5, 0, 1, 2, 2},
    {"Letter", 600, 0, 1, {21590, 27940, 300, 300, 20990, 27340}, {5100, 6600, 70, 70, 4958, 6458}, {465, 72, 4635, 3294}, {509, 116, 4591, 3250}, 0, 11, 2, 1, 1},
    {"Letter", 600, 0, 4, {21590, 27940, 300, 300, 20990, 27340}, {5100, 6600, 70, 70, 4958, 6458}, {72, 83, 2544, 3283}, {106, 117, 2510, 3249}, 11, 33, 2, 2, 0},
    {"Letter", 600, 1, 2, {27940, 21590, 300, 300, 27340, 20990}, {6600, 5100, 70, 70, 6458, 4958}, {72, 465, 3294, 4635}, {116, 509, 3250, 4591}, 11, 0, 1, 2, 2},
    {"Letter", 600, 1, 4, {27940, 21590, 300, 300, 27340, 20990}, {6600, 5100, 70, 70, 6458, 4958}, {83, 72, 3283, 2544}, {117, 106, 3249, 2510}, 33, 11, 2, 2, 0},
};

NupLayoutInput Input(uint32_t pages, const Page& p, const Sheet& s, uint32_t dpi, uint32_t landscape) {
  NupLayoutInput in{};
  in.pages_per_sheet = pages;
  in.page_width = p.w;
  in.page_height = p.h;
  in.page_top = p.top;
  in.page_left = p.left;
  in.page_printable_width = p.pw;
  in.page_printable_height = p.ph;
  in.sheet_width = s.w;
  in.sheet_height = s.h;
  in.sheet_top = s.top;
  in.sheet_left = s.left;
  in.sheet_printable_width = s.pw;
  in.sheet_printable_height = s.ph;
  in.gap_x = in.gap_y = 50;
  in.resolution = dpi;
  in.landscape = landscape;
  in.rotation_mode = kRotationChoose;
  in.binding_side = 1;
  in.long_edge = 1;
  return in;
}

bool operator==(const PlacementRect& a, const PlacementRect& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

}  // namespace

TEST(PagePlacement, NupLayoutOfRealSheets) {
  for (const NupCase& c : kNupCases) {
    SCOPED_TRACE(::testing::Message() << c.paper << " " << c.dpi << " dpi landscape " << c.landscape << " "
                                      << c.pages << "-up");
    NupLayoutResult r{};
    ASSERT_EQ(ComputeNupLayout(Input(c.pages, c.page, c.sheet, c.dpi, c.landscape), &r), 1);
    EXPECT_TRUE(r.cell == c.cell) << r.cell.left << "," << r.cell.top << "," << r.cell.right << "," << r.cell.bottom;
    EXPECT_TRUE(r.printable == c.printable)
        << r.printable.left << "," << r.printable.top << "," << r.printable.right << "," << r.printable.bottom;
    EXPECT_EQ(r.gap_x, c.gap_x);
    EXPECT_EQ(r.gap_y, c.gap_y);
    EXPECT_EQ(r.rows, c.rows);
    EXPECT_EQ(r.columns, c.columns);
    EXPECT_EQ(r.rotation, c.rotation);
  }
}

TEST(PagePlacement, NupGridAndMarginRules) {
  // A square usable area takes the taller arrangement; N = 3 counts as 2.
  const Page page{1000, 1000, 0, 0, 1000, 1000};
  const Sheet square{1000, 1000, 0, 0, 1000, 1000};
  NupLayoutResult r{};
  ASSERT_EQ(ComputeNupLayout(Input(3, page, square, 2540, 0), &r), 1);
  EXPECT_EQ(r.columns, 1u);
  EXPECT_EQ(r.rows, 2u);
  // A square page is never turned; the single column reports no horizontal gap although the
  // page was narrowed to fit.
  EXPECT_EQ(r.rotation, 0u);
  EXPECT_EQ(r.gap_x, 0u);
  EXPECT_LT(r.cell.right - r.cell.left, 1000);

  // Left margin 3, right margin 5: both become 5; the odd unit of an uneven split goes to the
  // far side (the first cell starts at the near side's share).
  const Sheet uneven{108, 100, 0, 3, 100, 100};
  ASSERT_EQ(ComputeNupLayout(Input(4, page, uneven, 2540, 0), &r), 1);
  // AW = min(100, 108 - 10) = 98; gaps 50 at 2540 dpi are 50: cells (98 - 50) / 2 = 24.
  EXPECT_EQ(r.columns, 2u);
  EXPECT_EQ(r.cell.left, 5);
  EXPECT_EQ(r.cell.right, 29);

  // A binding margin of 0 leaves the area untouched whatever the side; 254 (2.54 mm) at
  // 2540 units per inch moves the left edge by 254 when the side is left.
  const Page portrait{2000, 3000, 0, 0, 2000, 3000};
  const Sheet sheet{4000, 3000, 0, 0, 4000, 3000};
  NupLayoutInput in = Input(2, portrait, sheet, 2540, 0);
  in.binding_side = 2;  // portrait sheet wider than high: table A gives right for side 2
  NupLayoutResult plain{}, bound{};
  ASSERT_EQ(ComputeNupLayout(in, &plain), 1);
  in.binding_margin = 254;
  in.binding_side = 1;  // width > height, not landscape: side 1 is the top
  ASSERT_EQ(ComputeNupLayout(in, &bound), 1);
  EXPECT_GT(bound.cell.top, plain.cell.top);
}

TEST(PagePlacement, NupLayoutRejectsInconsistentInput) {
  const Page page{2000, 3000, 100, 100, 1800, 2800};
  const Sheet sheet{4000, 3000, 0, 0, 4000, 3000};
  NupLayoutResult r;
  std::memset(&r, 0x5A, sizeof r);
  NupLayoutResult before = r;
  NupLayoutInput in = Input(2, page, sheet, 2540, 0);
  in.page_width = 0;
  EXPECT_EQ(ComputeNupLayout(in, &r), 0);
  in = Input(2, page, sheet, 2540, 0);
  in.page_printable_width = 1950;  // 100 + 1950 > 2000
  EXPECT_EQ(ComputeNupLayout(in, &r), 0);
  in = Input(2, page, sheet, 2540, 0);
  in.sheet_printable_height = 3001;
  EXPECT_EQ(ComputeNupLayout(in, &r), 0);
  in = Input(16, page, Sheet{40, 30, 0, 0, 40, 30}, 2540, 0);  // gaps of 50 leave no cell
  EXPECT_EQ(ComputeNupLayout(in, &r), 0);
  EXPECT_EQ(std::memcmp(&r, &before, sizeof r), 0);
  EXPECT_EQ(ComputeNupLayout(Input(2, page, sheet, 2540, 0), nullptr), 0);
}

TEST(PagePlacement, GutterTables) {
  struct Case {
    int32_t w, h;
    uint32_t landscape, table_c, long_edge;
    uint32_t sides[4];  // for binding sides 0 to 3
  };
  constexpr Case kCases[] = {
      {100, 200, 0, 0, 0, {kSideTop, kSideLeft, kSideBottom, kSideRight}},
      {200, 100, 0, 0, 0, {kSideLeft, kSideTop, kSideRight, kSideBottom}},
      {100, 200, 1, 0, 0, {kSideTop, kSideRight, kSideBottom, kSideLeft}},
      {200, 100, 1, 0, 0, {kSideRight, kSideTop, kSideLeft, kSideBottom}},
      {100, 200, 1, 0, 1, {kSideBottom, kSideLeft, kSideTop, kSideRight}},
      {200, 100, 1, 0, 1, {kSideLeft, kSideBottom, kSideRight, kSideTop}},
      {100, 200, 1, 1, 0, {kSideTop, kSideLeft, kSideBottom, kSideRight}},
      {200, 200, 1, 1, 0, {kSideLeft, kSideTop, kSideRight, kSideBottom}},
  };
  for (const Case& c : kCases) {
    for (uint32_t side = 0; side < 4; ++side) {
      EXPECT_EQ(GetGutterSide(c.w, c.h, c.landscape, side, c.table_c, c.long_edge), c.sides[side])
          << c.w << "x" << c.h << " landscape " << c.landscape << " C " << c.table_c << " long " << c.long_edge
          << " side " << side;
    }
  }
  EXPECT_EQ(GetGutterSide(100, 200, 0, 7, 0, 0), kSideLeft);
  EXPECT_EQ(ToGutterSide(3), 3u);
  EXPECT_EQ(ToGutterSide(4), kSideNone);
}

TEST(PagePlacement, FitScaleOfBorderlessAreas) {
  struct Case {
    int32_t top, left;
    uint32_t width, height;
    int32_t pw, ph;
    int32_t t, b, l, r, scale;
  };
  // A4 page (21000 x 29700). Worked by hand:
  //  - area 21500 x 30300 at (-300, -250): width decides, ceil(21500e4 / 21000) = 10239; the page
  //    then reaches 29700 x 1.0239 = 30409, 109 past the area; equal overhangs of 300 split it
  //    54 top, 55 bottom.
  //  - the same area 100 higher (top -200): overhangs 200 above and 400 below; all 109 go to the
  //    top, the side with less overhang.
  //  - area 21600 x 30600 at (-300, -300): height decides, ceil(30600e4 / 29700) = 10304, the
  //    page reaches 21638, 38 past: 19 left, 19 right.
  //  - the area equal to the page gives 10000 and nothing past; one unit wider than a page of
  //    10000 x 20000 gives 10001, and the page's height then reaches 2 past, 1 on each side.
  constexpr Case kCases[] = {
      {-300, -250, 21500, 30300, 21000, 29700, 54, 55, 0, 0, 10239},
      {-200, -250, 21500, 30300, 21000, 29700, 109, 0, 0, 0, 10239},
      {-300, -300, 21600, 30600, 21000, 29700, 0, 0, 19, 19, 10304},
      {0, 0, 21000, 29700, 21000, 29700, 0, 0, 0, 0, 10000},
      {0, 0, 10001, 20000, 10000, 20000, 1, 1, 0, 0, 10001},
  };
  for (const Case& c : kCases) {
    int32_t t = -1, b = -1, l = -1, r = -1, s = -1;
    ASSERT_EQ(ComputeFitScale(c.top, c.left, c.width, c.height, c.pw, c.ph, &t, &b, &l, &r, &s), 1);
    EXPECT_EQ(s, c.scale) << c.width << "x" << c.height;
    EXPECT_EQ(t, c.t);
    EXPECT_EQ(b, c.b);
    EXPECT_EQ(l, c.l);
    EXPECT_EQ(r, c.r);
  }
  int32_t t = 7, b = 7, l = 7, r = 7, s = 7;
  EXPECT_EQ(ComputeFitScale(0, 0, 20999, 29700, 21000, 29700, &t, &b, &l, &r, &s), 0);  // narrower
  EXPECT_EQ(ComputeFitScale(0, 0, 21000, 29700, 0, 29700, &t, &b, &l, &r, &s), 0);
  EXPECT_EQ(ComputeFitScale(0, 0, 21000, 29700, 21000, 29700, nullptr, &b, &l, &r, &s), 0);
  EXPECT_EQ(s, 7);
}

TEST(PagePlacement, BackSideTurnIsZeroOrOne) {
  struct Case {
    uint32_t layout, binding, flags;
    int32_t sheet_w, sheet_h;
    uint32_t rotated;
  };
  constexpr Case kCases[] = {
      {4, 0, 0x100000, 29700, 21000, 1},  // booklet on a landscape sheet: the flag, as 1
      {4, 0, 0x100000, 21000, 29700, 0},  // portrait sheet: negated
      {4, 0, 0, 29700, 21000, 0},
      {4, 0, 0, 21000, 29700, 1},
      {0, 0, 0, 21000, 29700, 0},  // binding side 0 or 2 on a portrait sheet: negated
      {0, 2, 0, 29700, 21000, 1},
      {0, 1, 0, 21000, 29700, 1},
      {0, 3, 0, 29700, 21000, 0},
      {0, 1, 0, 21000, 21000, 1},  // a square sheet counts as portrait
  };
  for (const Case& c : kCases) {
    PrivateSettings s{};
    s.ps_Words[ps_LayoutKind] = c.layout;
    s.ps_Words[ps_BindingSide] = c.binding;
    s.ps_Words[ps_ExternalFlags] = c.flags;
    s.ps_Words[ps_OutputPaperWidth] = static_cast<uint32_t>(c.sheet_w);
    s.ps_Words[ps_OutputPaperHeight] = static_cast<uint32_t>(c.sheet_h);
    EXPECT_EQ(IsPageRotated(&s), c.rotated) << c.layout << " " << c.binding << " " << c.sheet_w << "x" << c.sheet_h;
  }
}

TEST(PagePlacement, NupCellScale) {
  NupLayoutResult r{};
  r.cell = {0, 0, 10500, 7000};
  EXPECT_EQ(NupCellScale(r, 21000), 5000);  // half the page width
  r.rotation = kCellQuarterClockwise;
  EXPECT_EQ(NupCellScale(r, 21000), 3333);  // turned: the cell's height, 7000 / 21000
}
