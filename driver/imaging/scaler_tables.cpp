// The scaler's constant tables: smoothing cases and blend weights by 3x3 pattern, the keep
// predicates over the 5x5 pattern, the plane-agreement tables and the edge curve.
#include <array>
#include <bit>

#include "driver/imaging/scaler_priv.h"

namespace {

// One table value and the 9-bit patterns, 0 to 511, that map to it.
struct PatternList {
  uint8_t value;
  std::initializer_list<uint16_t> patterns;
};

// The smoothing table by value: 1..16 name a smoothing case, above 16 a blend weight.
constexpr PatternList kSmoothLists[] = {
    {1, {27, 54, 79, 216, 295, 432, 457, 484}},
    {2, {3, 6, 9, 36, 72, 192, 288, 384}},
    {3, {127, 223, 319, 439, 475, 502, 505, 508}},
    {4, {16, 17, 18, 20, 23, 24, 26, 47, 48, 50, 80, 89, 144, 152, 170, 176, 203, 239, 272, 308, 335, 341, 359, 367,
         422, 431, 461, 463, 464, 485, 487, 488, 491, 493, 494, 495}},
    {5, {15, 39, 75, 201, 294, 420, 456, 480}},
    {6, {31, 55, 91, 217, 310, 436, 472, 496}},
    {7, {19, 22, 25, 52, 88, 208, 304, 400}},
    {8, {111, 207, 303, 423, 459, 486, 489, 492}},
    {9, {10, 34, 136, 160}},
    {10, {351, 375, 477, 501}},
    {11, {118, 220, 283, 433}},
    {12, {78, 228, 291, 393}},
    {13, {84, 273}},
    {14, {238, 427}},
    {15, {107, 143, 167, 233, 302, 428, 458, 482}},
    {16, {29, 53, 83, 209, 278, 344, 368, 404}},
    {29, {42, 138, 162, 168}},
    {33, {231, 237, 363, 366, 399, 429, 462, 483}},
    {39, {99, 102, 141, 165, 204, 225, 267, 270, 330, 354, 396, 417}},
    {56, {5, 12, 33, 65, 66, 68, 96, 129, 132, 257, 258, 260, 264, 320}},
    {85, {11, 13, 37, 38, 41, 44, 67, 69, 70, 76, 97, 98, 100, 103, 104, 131, 133, 134, 140, 193, 194, 196, 200, 205,
          259, 261, 262, 265, 268, 271, 289, 296, 321, 322, 324, 328, 331, 352, 358, 385, 386, 388, 416, 421, 460,
          481}},
    {105, {161, 266}},
    {113, {101, 106, 142, 163, 169, 172, 197, 226, 269, 298, 323, 326, 332, 353, 389, 394}},
    {128, {14, 35, 74, 119, 137, 164, 221, 224, 287, 290, 347, 374, 392, 437, 476, 497}},
    {141, {117, 122, 158, 179, 185, 188, 213, 242, 285, 314, 339, 342, 348, 369, 405, 410}},
    {170, {30, 51, 90, 95, 123, 125, 126, 153, 159, 180, 183, 187, 189, 190, 215, 222, 240, 243, 245, 246, 249, 250,
           252, 306, 311, 315, 317, 318, 350, 371, 377, 378, 380, 407, 408, 411, 413, 414, 435, 441, 442, 444, 467,
           470, 473, 474, 498, 500}},
    {198, {191, 247, 251, 253, 254, 379, 382, 415, 443, 445, 446, 478, 499, 506}},
    {215, {94, 115, 157, 181, 241, 244, 286, 307, 346, 370, 409, 412}},
    {223, {28, 49, 82, 112, 145, 148, 274, 280}},
    {225, {343, 349, 373, 469}},
};

// Turns the lists into a direct lookup. Patterns in no list, such as 0 and 511, keep the value 0,
// and a pattern put in two lists would take the value of the later one.
constexpr std::array<uint8_t, 512> BuildSmoothTable() {
  std::array<uint8_t, 512> t{};
  for (const PatternList& list : kSmoothLists) {
    for (uint16_t p : list.patterns) t[p] = list.value;
  }
  return t;
}

// Classes a 9-bit pattern by its number of set bits: up to three give 0, four or five give 2, six
// or more give 1. So 7 gives 0, 27 (four bits) gives 2 and 63 (six bits) gives 1.
constexpr std::array<uint8_t, 512> BuildRgbEdgeTable() {
  std::array<uint8_t, 512> t{};
  for (uint32_t x = 0; x < 512; ++x) {
    const int bits = std::popcount(x);
    t[x] = bits <= 3 ? 0 : bits <= 5 ? 2 : 1;
  }
  return t;
}

// Each row holds a pattern and its complement in 9 bits, as 7 + 504 = 511, so inverting a pattern
// keeps its class. The last four rows are the patterns of smoothing case 1.
constexpr uint16_t kRgbClassPatterns[8][2] = {{7, 504}, {63, 448}, {219, 292}, {73, 438},
                                              {27, 484}, {216, 295}, {79, 432}, {54, 457}};

// The class is the row number plus one, which leaves 0 for the patterns that belong to no row: 7
// and 504 give 1, 54 and 457 give 8.
constexpr std::array<uint8_t, 512> BuildRgbClassTable() {
  std::array<uint8_t, 512> t{};
  for (uint32_t c = 0; c < 8; ++c) {
    t[kRgbClassPatterns[c][0]] = static_cast<uint8_t>(c + 1);
    t[kRgbClassPatterns[c][1]] = static_cast<uint8_t>(c + 1);
  }
  return t;
}

// The rising S-curve of the edge blend, as runs at both ends and values in between.
constexpr uint8_t kCurveMiddle[] = {
    8,   8,   9,   9,   10,  10,  11,  11,  12,  12,  13,  13,  14,  14,  15,  15,  16,  17,  17,  18,  19,  19,  20,
    21,  22,  22,  23,  24,  25,  26,  27,  28,  28,  29,  30,  31,  32,  33,  34,  36,  37,  38,  39,  40,  41,  43,
    44,  45,  46,  48,  49,  50,  52,  53,  55,  56,  58,  59,  61,  62,  64,  66,  67,  69,  71,  72,  74,  76,  78,
    79,  81,  83,  85,  87,  89,  91,  92,  94,  96,  98,  100, 102, 104, 106, 108, 110, 113, 115, 117, 119, 121, 123,
    125, 127, 129, 131, 133, 135, 137, 139, 141, 144, 146, 148, 150, 152, 154, 156, 158, 160, 162, 163, 165, 167, 169,
    171, 173, 175, 176, 178, 180, 182, 183, 185, 187, 188, 190, 192, 193, 195, 196, 198, 199, 201, 202, 204, 205, 206,
    208, 209, 210, 211, 213, 214, 215, 216, 217, 218, 220, 221, 222, 223, 224, 225, 226, 226, 227, 228, 229, 230, 231,
    232, 232, 233, 234, 235, 235, 236, 237, 237, 238, 239, 239, 240, 240, 241, 241, 242, 242, 243, 243, 244, 244, 245,
    245, 246, 246, 247, 247, 247, 248, 248, 248, 249, 249, 249, 250, 250, 250, 251, 251, 251, 251, 252, 252, 252, 252};
// Run lengths by value: entries 0..9 are 0, entries 10..14 are 1, and so on up to entry 34, which
// is 7. The middle values take over with 8 at entry 35.
constexpr uint8_t kCurveHeadRuns[8] = {10, 5, 4, 4, 3, 3, 3, 3};  // values 0..7
// The last 14 entries: 242..246 are 253, 247..251 are 254 and 252..255 are 255.
constexpr uint8_t kCurveTailRuns[3] = {5, 5, 4};                  // values 253..255

// One index runs through all three parts, so their order is the order of the curve and a longer
// run shifts everything after it.
constexpr std::array<uint8_t, 256> BuildEdgeCurve() {
  std::array<uint8_t, 256> t{};
  uint32_t i = 0;
  for (uint32_t v = 0; v < 8; ++v) {
    for (uint32_t k = 0; k < kCurveHeadRuns[v]; ++k) t[i++] = static_cast<uint8_t>(v);
  }
  for (uint8_t v : kCurveMiddle) t[i++] = v;
  for (uint32_t v = 0; v < 3; ++v) {
    for (uint32_t k = 0; k < kCurveTailRuns[v]; ++k) t[i++] = static_cast<uint8_t>(253 + v);
  }
  return t;
}
// The parts must fill the table exactly: fewer entries would leave zeros at the bright end, more
// would write past it. The run lengths are repeated here as literals (35 head, 14 tail), so a
// change to a run array must be made here too.
static_assert(10 + 5 + 4 + 4 + 3 + 3 + 3 + 3 + sizeof(kCurveMiddle) + 14 == 256);


// The masked bits must equal value. A value with a bit outside the mask could never match.
constexpr ScalerClause Eq(uint32_t mask, uint32_t value) { return {mask, value, false}; }
// Holds when the masked bits differ from value in at least one place, so it is the exact opposite
// of Eq and not a test that all bits differ.
constexpr ScalerClause Ne(uint32_t mask, uint32_t value) { return {mask, value, true}; }
// Every bit of the mask must be set.
constexpr ScalerClause All(uint32_t mask) { return {mask, mask, false}; }
// Every bit of the mask must be clear; a single set bit makes it fail.
constexpr ScalerClause None(uint32_t mask) { return {mask, 0, false}; }

// An entry is the 3x3 pattern, the number of clauses and the clauses over the 5x5 pattern. For 27
// the test gives 0 only when the bits under 0x20860C are exactly 0x840C, and 1 otherwise.
constexpr ScalerKeepEntry kCase1[] = {
    {27, 1, {Ne(0x20860C, 0x840C)}},    {54, 1, {Ne(0x884026, 0x84006)}},  {79, 1, {Ne(0x60C208, 0x8008)}},
    {216, 1, {Ne(0xC80422, 0xC00420)}}, {295, 1, {Ne(0xC80422, 0x80002)}}, {432, 1, {Ne(0x60C208, 0x604200)}},
    {457, 1, {Ne(0x884026, 0x800020)}}, {484, 1, {Ne(0x20860C, 0x200200)}},
};
// For pattern 3, None(0x408) gives 1 when bits 3 and 10 are both clear.
constexpr ScalerKeepEntry kCase2[] = {
    {3, 1, {None(0x408)}},     {6, 1, {None(0x4002)}},      {9, 1, {None(0x8004)}},      {36, 1, {None(0x80004)}},
    {72, 1, {None(0x400020)}}, {192, 1, {None(0x800400)}}, {288, 1, {None(0x400200)}}, {384, 1, {None(0x204000)}},
};
// The inverse of case 2: each pattern is the complement of one there and asks for the same bits
// set instead of clear. 508 = 511 - 3 tests All(0x408) where 3 tests None(0x408). An edit to one
// table belongs in the other as well.
constexpr ScalerKeepEntry kCase3[] = {
    {127, 1, {All(0x204000)}}, {223, 1, {All(0x400200)}}, {319, 1, {All(0x800400)}}, {439, 1, {All(0x400020)}},
    {475, 1, {All(0x80004)}},  {502, 1, {All(0x8004)}},   {505, 1, {All(0x4002)}},   {508, 1, {All(0x408)}},
};
// Four alternatives per pattern, of which one is enough. For 39, a 5x5 pattern of 0x20 meets the
// first clause, since 0x20 & 0x84020 is 0x20.
constexpr ScalerKeepEntry kCase5[] = {
    {15, 4, {Eq(0x8600, 0x400), All(0x1204200), None(0x840C), Eq(0x8420, 0x20)}},
    {39, 4, {Eq(0x84020, 0x20), All(0x900420), None(0x84006), Eq(0x84200, 0x200)}},
    {75, 4, {Eq(0x20000C, 0x200000), All(0x1600200), None(0x840C), Eq(0xE, 0x2)}},
    {201, 4, {Eq(0xC00002, 0x2), All(0x80016), None(0xC00420), Eq(0xE00000, 0x200000)}},
    {294, 4, {Eq(0x800006, 0x800000), All(0xD00020), None(0x84006), Eq(0xE, 0x8)}},
    {420, 4, {Eq(0x600008, 0x8), All(0x800D), None(0x604200), Eq(0xE00000, 0x800000)}},
    {456, 4, {Eq(0x80420, 0x80000), All(0x84012), None(0xC00420), Eq(0x8420, 0x8000)}},
    {480, 4, {Eq(0xC200, 0x8000), All(0x8409), None(0x604200), Eq(0x84200, 0x80000)}},
};
// Again any one clause decides. For 31, a 5x5 pattern of 0x4200 meets the first, having bits 9 and
// 14 set and bit 15 clear.
constexpr ScalerKeepEntry kCase6[] = {
    {31, 4, {Eq(0xC200, 0x4200), None(0x8409), All(0x604200), Eq(0x84200, 0x4200)}},
    {55, 4, {Eq(0x80420, 0x420), None(0x84012), All(0xC00420), Eq(0x8420, 0x420)}},
    {91, 4, {Eq(0x600008, 0x600000), None(0x800D), All(0x604200), Eq(0xE00000, 0x600000)}},
    {217, 4, {Eq(0x800006, 0x6), None(0xD00020), All(0x84006), Eq(0xE, 0x6)}},
    {310, 4, {Eq(0xC00002, 0xC00000), None(0x80016), All(0xC00420), Eq(0xE00000, 0xC00000)}},
    {436, 4, {Eq(0x20000C, 0xC), None(0x1600200), All(0x840C), Eq(0xE, 0xC)}},
    {472, 4, {Eq(0x84020, 0x84000), None(0x900420), All(0x84006), Eq(0x84200, 0x84000)}},
    {496, 4, {Eq(0x8600, 0x8400), None(0x1204200), All(0x840C), Eq(0x8420, 0x8400)}},
};
// For 19 the clause wants bit 5 set with bits 0 and 1 clear.
constexpr ScalerKeepEntry kCase7[] = {
    {19, 1, {Eq(0x23, 0x20)}},          {22, 1, {Eq(0x218, 0x200)}},        {25, 1, {Eq(0x23, 0x2)}},
    {52, 1, {Eq(0x218, 0x8)}},          {88, 1, {Eq(0x308000, 0x200000)}},  {208, 1, {Eq(0x308000, 0x8000)}},
    {304, 1, {Eq(0x1880000, 0x800000)}}, {400, 1, {Eq(0x1880000, 0x80000)}},
};
// The inverse of case 7: complementary patterns, with each expected value flipped inside the same
// mask. 19 expects 0x20 under 0x23, so 492 expects 0x3.
constexpr ScalerKeepEntry kCase8[] = {
    {111, 1, {Eq(0x1880000, 0x1800000)}}, {207, 1, {Eq(0x1880000, 0x1080000)}}, {303, 1, {Eq(0x308000, 0x300000)}},
    {423, 1, {Eq(0x308000, 0x108000)}},   {459, 1, {Eq(0x218, 0x210)}},         {486, 1, {Eq(0x23, 0x21)}},
    {489, 1, {Eq(0x218, 0x18)}},          {492, 1, {Eq(0x23, 0x3)}},
};
// Two groups of three bits per pattern; either group being fully set is enough.
constexpr ScalerKeepEntry kCase9[] = {
    {10, 2, {All(0x200402), All(0x224)}},
    {34, 2, {All(0x224), All(0x804008)}},
    {136, 2, {All(0x200402), All(0x488000)}},
    {160, 2, {All(0x804008), All(0x488000)}},
};
// The inverse of case 9: 501 = 511 - 10 uses the same two masks but wants one of the groups fully
// clear.
constexpr ScalerKeepEntry kCase10[] = {
    {351, 2, {None(0x804008), None(0x488000)}},
    {375, 2, {None(0x200402), None(0x488000)}},
    {477, 2, {None(0x804008), None(0x224)}},
    {501, 2, {None(0x200402), None(0x224)}},
};
// Each mask covers several bits and one exact combination of them gives 1; for 433 that is bits 1
// and 5 set and bits 2, 3, 10 and 15 clear.
constexpr ScalerKeepEntry kCase11[] = {
    {118, 1, {Eq(0xE08420, 0x208000)}}, {220, 1, {Eq(0x8420E, 0x208)}},
    {283, 1, {Eq(0xE84200, 0x880000)}}, {433, 1, {Eq(0x842E, 0x22)}},
};
// The inverse of case 11: 78 = 511 - 433 expects 0x840C, which is 0x842E with 0x22 removed.
constexpr ScalerKeepEntry kCase12[] = {
    {78, 1, {Eq(0x842E, 0x840C)}},     {228, 1, {Eq(0xE84200, 0x604200)}},
    {291, 1, {Eq(0x8420E, 0x84006)}},  {393, 1, {Eq(0xE08420, 0xC00420)}},
};
// One entry serves every pattern of the case: 1 as soon as any of bits 2, 10, 14 and 22 is set.
constexpr ScalerKeepEntry kCase13[] = {{kAnyPattern, 1, {Ne(0x404404, 0)}}};
// The inverse of case 13: 1 as soon as any of the same four bits is clear.
constexpr ScalerKeepEntry kCase14[] = {{kAnyPattern, 1, {Ne(0x404404, 0x404404)}}};
// A single bit decides for each pattern: for 233 it is bit 3, which must be set.
constexpr ScalerKeepEntry kCase15[] = {
    {107, 1, {All(0x800000)}}, {143, 1, {All(0x80000)}}, {167, 1, {All(0x8000)}}, {233, 1, {All(0x8)}},
    {302, 1, {All(0x200000)}}, {428, 1, {All(0x2)}},     {458, 1, {All(0x200)}},  {482, 1, {All(0x20)}},
};
// The inverse of case 15: 278 = 511 - 233 wants bit 3 clear.
constexpr ScalerKeepEntry kCase16[] = {
    {29, 1, {None(0x20)}},      {53, 1, {None(0x200)}},   {83, 1, {None(0x2)}},      {209, 1, {None(0x200000)}},
    {278, 1, {None(0x8)}},      {344, 1, {None(0x8000)}}, {368, 1, {None(0x80000)}}, {404, 1, {None(0x800000)}},
};

// Takes the count from the array type, so entries can be added to a case without updating a number
// elsewhere.
template <size_t N>
constexpr ScalerKeepCase Of(const ScalerKeepEntry (&entries)[N]) {
  return {entries, static_cast<uint32_t>(N)};
}

}  // namespace

// These four initialisers are constant expressions, so the tables are ready before any code runs
// at load time.
const std::array<uint8_t, 512> kScalerSmoothTable = BuildSmoothTable();
const std::array<uint8_t, 512> kScalerRgbEdgeTable = BuildRgbEdgeTable();
const std::array<uint8_t, 512> kScalerRgbClassTable = BuildRgbClassTable();
const std::array<uint8_t, 256> kScalerEdgeCurve = BuildEdgeCurve();

// Case blends (M x high + m x low) >> 8; cases 0, 1, 4 and 17..19 hold none.
const uint32_t kScalerBlendWeightHigh[20] = {0, 0, 26, 230, 0, 114, 142, 200, 56, 121, 135, 142, 114, 210, 46, 121, 135, 0, 0, 0};
// For each case with a blend the two weights add up to 256, so M = m = v gives v back unchanged.
// Complementary cases swap them: with M 200 and m 100, case 2 gives (200 x 26 + 100 x 230) >> 8 =
// 110 and case 3 gives (200 x 230 + 100 x 26) >> 8 = 189.
const uint32_t kScalerBlendWeightLow[20] = {0, 0, 230, 26, 0, 142, 114, 56, 200, 135, 121, 114, 142, 46, 210, 135, 121, 0, 0, 0};

// Indexed by the smoothing case itself, so the order must follow the case numbers. Cases 0 and 4
// have no entries, and the test gives 0 for them.
const ScalerKeepCase kScalerKeepCases[17] = {
    {nullptr, 0},  Of(kCase1),  Of(kCase2),  Of(kCase3),  {nullptr, 0}, Of(kCase5),  Of(kCase6),
    Of(kCase7),    Of(kCase8),  Of(kCase9),  Of(kCase10), Of(kCase11),  Of(kCase12), Of(kCase13),
    Of(kCase14),   Of(kCase15), Of(kCase16),
};

// Looks up the entry for pattern9 in the given case and returns 1 if at least one of its clauses
// holds for pattern25. No entry, or no clause that holds, gives 0.
int ScalerKeepTest(uint32_t smooth_case, uint32_t pattern9, uint32_t pattern25) {
  // Smoothing table values above 16 are blend weights, not cases, and must not index the case
  // table.
  if (smooth_case >= 17) return 0;
  const ScalerKeepCase& c = kScalerKeepCases[smooth_case];
  for (uint32_t i = 0; i < c.count; ++i) {
    const ScalerKeepEntry& e = c.entries[i];
    if (e.pattern != kAnyPattern && e.pattern != pattern9) continue;
    for (uint32_t k = 0; k < e.count; ++k) {
      const ScalerClause& cl = e.clause[k];
      // The comparison with negate serves both kinds of clause. Eq(0x23, 0x20) with pattern25 0x60
      // masks to 0x20, matches and returns 1; Ne with the same numbers would go on to the next
      // clause. A clause of {0, 0, false} would hold for every input, so count must not exceed the
      // clauses written.
      if (((pattern25 & cl.mask) == cl.value) != cl.negate) return 1;
    }
    // The first entry that fits the pattern is final; a second entry for the same pattern would
    // never be reached.
    return 0;
  }
  return 0;
}
