/*
 * Checks how a packed blob of tone classes and a handful of histogram shares lead to one 256-entry
 * curve. The blob is handed to a context through PhotoCorrSetOptions, which has to come before the
 * selection; PhotoCorrSelectCurve then walks the blob against the shares and returns the index of
 * the chosen record, or a negative code. Its results land in two places, the context's secondCurve
 * and the curveValue of the caller's stats, and the tests read both. Power, knee and polynomial
 * records are compared with floating-point formulas and hand-worked entries. The later tests cover
 * the histogram steps of stretching, spike lowering and share measuring, and the last one starts
 * from the context's own histogram.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "driver/imaging/photo_corr.h"
#include "tests/driver/imaging/photo_context.h"
#include "tests/driver/imaging/photo_blob.h"

namespace {

// Sets the three inputs the walk compares: the top level picks the class, the weighted share the
// entry and the dark share the record. Shares are in ten-thousandths, so 3000 means 30 %. The
// other fields start at zero, which makes a later curveValue of 0 mean that none was stored.
PhotoCorrToneStats Measure(uint16_t top, uint16_t weighted, uint16_t dark) {
  PhotoCorrToneStats s{};
  s.topLevel = top;
  s.weightedShare = weighted;
  s.darkShare = dark;
  return s;
}

// The stats come by value because the selection writes curveValue into them; a test that wants to
// read it has to call PhotoCorrSelectCurve itself.
int16_t Select(PhotoCorrContext* c, const std::vector<uint8_t>& blob, PhotoCorrToneStats s, size_t size = SIZE_MAX) {
  PhotoCorrSetOptions(c, kPhotoOptSecondStage, blob.data(),
                      static_cast<uint32_t>(size == SIZE_MAX ? blob.size() : size));
  return PhotoCorrSelectCurve(c, &s, PhotoCorrRootTable());
}

// 255 (i / 255)^(p / 100), the power curve's formula.
double PowerFormula(int i, double p) { return 255.0 * std::pow(i / 255.0, p / 100.0); }

TEST(PhotoCorrSecondStage, RootTable) {
  // Entry i is the 100th root of i times 10,000. Raising a ratio of two entries to the power p
  // therefore gives the ratio of their indices to the power p / 100.
  const uint16_t* r = PhotoCorrRootTable();
  EXPECT_EQ(r[0], 0);
  EXPECT_EQ(r[1], 10000);
  EXPECT_EQ(r[2], 10070);   // 2^(1/100) = 1.0069556
  EXPECT_EQ(r[100], 10471);  // 100^(1/100) = 1.047129
  EXPECT_EQ(r[255], 10570);
  // Equal neighbours are allowed: above about i = 105 the root grows by less than one unit of the
  // fourth decimal per step, so rounded entries repeat.
  for (int i = 2; i < 256; ++i) EXPECT_GE(r[i], r[i - 1]);
}

// Two classes: class 0 (top level below 200) has two entries, class 1 (below 255) one.
std::vector<uint8_t> TwoClassBlob() {
  // The first three arguments are the dark weight, the low level and the high level. Each class is
  // a limit with its entries, and each entry a limit, a curve value g and its records. Record
  // numbers run on across entries and classes.
  return MakeBlob(2, 50, 150,
                  {{200,
                    {{50, 50, {PowerRecord(30), KneeRecord(255, 100)}},  // record 0, 1
                     {255, 200, {PowerRecord(255)}}}},                   // record 2
                   {255, {{255, 100, {PowerRecord(255)}}}}});           // record 3
}

TEST(PhotoCorrSecondStage, WalksClassesEntriesAndRecords) {
  struct Case {
    const char* name;
    PhotoCorrToneStats stats;
    int16_t result;
    uint16_t value;  // curveValue afterwards
  };
  // Limits of entries and records are percentages and have to lie strictly above the share. A
  // weighted share of 5000 is 50 %, not below the first entry's 50, so the walk passes that
  // entry's records 0 and 1 and returns 2. The class limit is strict too: top level 255 finds no
  // class below 255.
  const Case cases[] = {
      {"first record", Measure(100, 1000, 1000), 0, 50},
      {"second record", Measure(100, 1000, 3000), 1, 50},
      {"second entry skips two records", Measure(100, 5000, 0), 2, 200},
      {"second class, g = 100", Measure(220, 0, 0), -7, 100},
      {"no class above the top level", Measure(255, 0, 0), -7, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Context c = Make();
    // A copy, since the call writes curveValue and the table is const.
    PhotoCorrToneStats s = k.stats;
    const std::vector<uint8_t> blob = TwoClassBlob();
    PhotoCorrSetOptions(c.get(), kPhotoOptSecondStage, blob.data(), static_cast<uint32_t>(blob.size()));
    EXPECT_EQ(PhotoCorrSelectCurve(c.get(), &s, PhotoCorrRootTable()), k.result);
    // Checked on refusals as well: g = 100 is stored before the power curve is turned down with
    // -7, while a walk that finds no class leaves 0.
    EXPECT_EQ(s.curveValue, k.value);
  }
}

TEST(PhotoCorrSecondStage, MalformedBlobsAreRefusedWithoutReadingPastThem) {
  // Each blob is copied into a block of exactly its size: a read past it shows under ASan.
  struct Case {
    const char* name;
    std::vector<uint8_t> blob;
    PhotoCorrToneStats stats;
    int16_t result;
    int size_cut;  // bytes of the blob withheld from the size passed
  };
  std::vector<uint8_t> bad_sum = TwoClassBlob();
  // Changed after the blob was sealed, so every length and count still fits and the checksum alone
  // is wrong.
  bad_sum.back() ^= 1;
  std::vector<uint8_t> short_len = {6, 0, 1, 2, 3, 0};
  SealBlob(&short_len);
  // Written after SealBlob, so that L is 6 whatever sealing puts in this byte.
  short_len[0] = 6;  // L = 6: no room for the header and the checksum
  // Limit 0 against a dark share of 10,000 keeps the one real record from fitting, so the walk
  // cannot stop there before it meets the missing ones.
  std::vector<uint8_t> many_records = MakeBlob(2, 50, 150, {{255, {{255, 50, {PowerRecord(0)}}}}});
  many_records[7] = 40;  // 40 records claimed, one present
  // The old last byte is dropped and the blob sealed again, so the checksum matches the edited
  // count and the refusal has to come from the record bounds.
  many_records.pop_back();
  SealBlob(&many_records);
  std::vector<uint8_t> many_classes = {0, 0, 2, 50, 150, 200};
  SealBlob(&many_classes);
  std::vector<uint8_t> huge_entries = {0, 0, 2, 50, 150, 2, 255, 255};
  SealBlob(&huge_entries);
  // The record's second byte is its type. An unknown type gives -2 when the record is the chosen
  // one, but -10 when the walk has to step over it, as in the next blob, where entry limit 0 never
  // lies above the share.
  const std::vector<uint8_t> unknown_chosen =
      MakeBlob(2, 50, 150, {{255, {{255, 50, {{255, 7}}}}}});
  const std::vector<uint8_t> unknown_skipped =
      MakeBlob(2, 50, 150, {{255, {{0, 50, {{255, 9}}}, {255, 50, {PowerRecord(255)}}}}});
  const std::vector<uint8_t> no_entry = MakeBlob(2, 50, 150, {{255, {{10, 50, {PowerRecord(255)}}}}});
  const std::vector<uint8_t> no_record = MakeBlob(2, 50, 150, {{255, {{255, 50, {PowerRecord(10)}}}}});
  // The exponent is p = 10,000 / g - 1, which has no value at g = 0, so both the power and the
  // knee curve have to refuse it.
  const std::vector<uint8_t> zero_value = MakeBlob(2, 50, 150, {{255, {{255, 0, {PowerRecord(255)}}}}});
  const std::vector<uint8_t> zero_value_knee = MakeBlob(2, 50, 150, {{255, {{255, 0, {KneeRecord(255, 100)}}}}});
  // The blend after the knee ends at b = 12 x knee / 10 in integers. Knee 213 gives 255, the last
  // entry of the curve; 214 gives 256, one past it.
  const std::vector<uint8_t> knee_214 = MakeBlob(2, 50, 150, {{255, {{255, 200, {KneeRecord(255, 214)}}}}});
  const Case cases[] = {
      {"wrong checksum", bad_sum, Measure(0, 0, 0), -2, 0},
      {"length past the bytes held", TwoClassBlob(), Measure(0, 0, 0), -2, 1},
      {"two bytes held", TwoClassBlob(), Measure(0, 0, 0), -2, static_cast<int>(TwoClassBlob().size()) - 2},
      {"length below the header", short_len, Measure(0, 0, 0), -2, 0},
      {"records past the end", many_records, Measure(0, 0, 10000), -2, 0},
      {"class sizes past the end", many_classes, Measure(0, 0, 0), -2, 0},
      {"entry tables past the end", huge_entries, Measure(0, 0, 0), -2, 0},
      {"unknown type chosen", unknown_chosen, Measure(0, 0, 0), -2, 0},
      {"unknown type skipped", unknown_skipped, Measure(0, 5000, 0), -10, 0},
      {"no entry fits", no_entry, Measure(0, 5000, 0), -7, 0},
      {"no record fits", no_record, Measure(0, 0, 5000), -7, 0},
      {"value 0 for a power curve", zero_value, Measure(0, 0, 0), -7, 0},
      {"value 0 for a knee curve", zero_value_knee, Measure(0, 0, 0), -7, 0},
      {"knee past 213", knee_214, Measure(0, 0, 0), -10, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Context c = Make();
    // A known pattern in the curve makes any write visible after a refusal.
    std::memset(c->secondCurve, 0xA5, sizeof c->secondCurve);
    const size_t held = k.blob.size() - k.size_cut;
    std::unique_ptr<uint8_t[]> exact(new uint8_t[held]);
    std::memcpy(exact.get(), k.blob.data(), held);
    PhotoCorrSetOptions(c.get(), kPhotoOptSecondStage, exact.get(), static_cast<uint32_t>(held));
    PhotoCorrToneStats s = k.stats;
    EXPECT_EQ(PhotoCorrSelectCurve(c.get(), &s, PhotoCorrRootTable()), k.result);
    // A result of -10 does not promise an untouched curve: the knee builder writes its identity
    // part before it refuses.
    if (k.result != -10) {
      for (uint8_t v : c->secondCurve) ASSERT_EQ(v, 0xA5);  // nothing built
    }
  }
  Context c = Make();
  PhotoCorrToneStats s{};
  EXPECT_EQ(PhotoCorrSelectCurve(c.get(), &s, PhotoCorrRootTable()), -2);  // no blob at all
}

// The curves raise ratios of four-decimal roots to the p-th power: the rounding of the
// root table grows with p, about 2.5 levels per unit of p / 100 at worst.
double PowerTolerance(int p) { return 1.0 + 2.5 * p / 100.0; }

TEST(PhotoCorrSecondStage, PowerCurveFollowsItsFormula) {
  struct Case {
    uint8_t g;
    int p;
    uint8_t at[7];  // entries 1, 16, 64, 128, 200, 254, 255, worked out by hand from the steps
  };
  // p is 10,000 / g in integer division, less 1: g = 30 gives 333 - 1 = 332, and g = 255 gives 39
  // - 1 = 38. The values 99 and 101 sit on either side of 100, which a power curve refuses.
  const Case cases[] = {{50, 199, {0, 1, 16, 64, 155, 250, 255}},
                        {200, 49, {17, 66, 130, 182, 226, 254, 255}},
                        {255, 38, {}},
                        {30, 332, {}},
                        {99, 100, {}},
                        {101, 98, {}}};
  for (const Case& k : cases) {
    SCOPED_TRACE(int{k.g});
    Context c = Make();
    ASSERT_EQ(Select(c.get(), MakeBlob(2, 50, 150, {{255, {{255, k.g, {PowerRecord(255)}}}}}), Measure(0, 0, 0)), 0);
    EXPECT_EQ(c->secondCurve[0], 0);
    EXPECT_EQ(c->secondCurve[255], 255);
    // A worked row ends in 255, so a last value of 0 marks a row without hand-worked points, which
    // is checked against the formula alone.
    if (k.at[6] != 0) {
      const int points[7] = {1, 16, 64, 128, 200, 254, 255};
      for (int n = 0; n < 7; ++n) EXPECT_EQ(c->secondCurve[points[n]], k.at[n]) << points[n];
    }
    for (int i = 1; i < 256; ++i) {
      ASSERT_NEAR(c->secondCurve[i], PowerFormula(i, k.p), PowerTolerance(k.p)) << i;
      if (i > 1) {
        // The tolerance reaches 9.3 levels at p = 332, wide enough to hide a dip, so the rise from
        // entry to entry is checked separately.
        ASSERT_GE(c->secondCurve[i], c->secondCurve[i - 1]);
      }
    }
  }
}

TEST(PhotoCorrSecondStage, KneeCurve) {
  // P = 100, g = 200: identity to 100, then 100 + 155 ((i - 100) / 155)^0.49; the blend
  // runs from a = 80 to b = 120 through c = 96, yc = 101 (s = 250 x 77, w = 37,056).
  Context c = Make();
  ASSERT_EQ(Select(c.get(), MakeBlob(2, 50, 150, {{255, {{255, 200, {KneeRecord(255, 100)}}}}}), Measure(0, 0, 0)), 0);
  EXPECT_EQ(c->secondCurve[80], 80);
  EXPECT_EQ(c->secondCurve[96], 101);
  EXPECT_EQ(c->secondCurve[120], 157);
  for (int i = 0; i < 80; ++i) EXPECT_EQ(c->secondCurve[i], i);
  // Entries 81 to 119 belong to the blend, which follows neither the identity nor the power part,
  // so the two loops leave them out and only c = 96 is pinned.
  for (int i = 121; i < 256; ++i) {
    EXPECT_NEAR(c->secondCurve[i], 100 + 155 * std::pow((i - 100) / 155.0, 0.49), PowerTolerance(49)) << i;
  }
  // P = 20, g = 255: s = 67,500, whose square passes 32 bits.
  Context steep = Make();
  ASSERT_EQ(Select(steep.get(), MakeBlob(2, 50, 150, {{255, {{255, 255, {KneeRecord(255, 20)}}}}}), Measure(0, 0, 0)),
            0);
  // The nine entries from a = 16 to b = 24, the whole blend for knee 20. The last agrees with the
  // power part: 20 + 235 (4 / 235)^0.38 is about 70.
  const uint8_t blend[] = {16, 17, 20, 24, 30, 37, 47, 57, 70};
  for (int x = 16; x <= 24; ++x) EXPECT_EQ(steep->secondCurve[x], blend[x - 16]) << x;
  // Every knee from 5 to 213 gives a rising curve through its blend points.
  for (int knee = 5; knee <= 213; ++knee) {
    for (uint8_t g : {30, 120, 255}) {
      Context k = Make();
      const int16_t r =
          Select(k.get(), MakeBlob(2, 50, 150, {{255, {{255, g, {KneeRecord(255, static_cast<uint8_t>(knee))}}}}}),
                 Measure(0, 0, 0));
      if (r == -10) continue;  // the blend points coincide
      ASSERT_EQ(r, 0) << knee;
      // Integer division, as for the blend ends above: knee 5 gives a = 4 and b = 6, knee 213
      // gives a = 170 and b = 255.
      const int a = 8 * knee / 10, b = 12 * knee / 10;
      // The division is an integer one although p is a double: g = 120 gives 83 - 1 = 82, not
      // 82.33.
      const double p = 10000 / g - 1;
      EXPECT_EQ(k->secondCurve[a], a) << knee;
      EXPECT_NEAR(k->secondCurve[b], knee + (255 - knee) * std::pow((b - knee) / (255.0 - knee), p / 100),
                  PowerTolerance(static_cast<int>(p)))
          << knee << " g " << int{g};
      // The added 1 lets neighbouring entries drop by a single level, but no more.
      for (int i = 1; i < 256; ++i) ASSERT_GE(k->secondCurve[i] + 1, k->secondCurve[i - 1]) << knee << " at " << i;
    }
  }
}

// At knee 0 both blend ends fall on 0, and at knee 255 no range is left above the knee to scale
// by. The refusal comes after the identity up to the knee has been written, so a caller that gets
// -10 cannot rely on the old curve.
TEST(PhotoCorrSecondStage, KneeAtTheEdgesWritesTheIdentityThenRefuses) {
  for (uint8_t knee : {0, 255}) {
    Context c = Make();
    std::memset(c->secondCurve, 0xA5, sizeof c->secondCurve);
    EXPECT_EQ(Select(c.get(), MakeBlob(2, 50, 150, {{255, {{255, 200, {KneeRecord(255, knee)}}}}}), Measure(0, 0, 0)),
              -10);
    for (int i = 0; i <= knee; ++i) EXPECT_EQ(c->secondCurve[i], i);
    // With knee 255 the identity fills the whole curve, so only knee 0 has an entry beyond it to
    // check.
    if (knee == 0) {
      EXPECT_EQ(c->secondCurve[1], 0xA5);
    }
  }
}

// Term j is m[j] x 10^e[j] x x^j, from the constant up to x^5. The entry's g is 100, which a power
// curve refuses but a polynomial record accepts.
int16_t Poly(PhotoCorrContext* c, const int32_t (&m)[6], const int8_t (&e)[6]) {
  return Select(c, MakeBlob(2, 50, 150, {{255, {{255, 100, {PolyRecord(255, m, e)}}}}}), Measure(0, 0, 0));
}

TEST(PhotoCorrSecondStage, PolynomialCurve) {
  struct Case {
    const char* name;
    int32_t m[6];
    int8_t e[6];
  };
  // Terms without cancellation keep their four significant digits: a double evaluation
  // agrees within one level.
  const Case cases[] = {
      {"0.8 x + 0.0008 x²", {0, 8, 8, 0, 0, 0}, {0, -1, -4, 0, 0, 0}},
      {"12.5 + 1.1 x - 0.0012 x²", {125, 11, -12, 0, 0, 0}, {-1, -1, -4, 0, 0, 0}},
      {"2 + 0.5 x + 0.002 x² + 2e-6 x³", {2, 5, 2, 2, 0, 0}, {0, -1, -3, -6, 0, 0}},
      {"x + 1e-11 x^5 - 2e-9 x^4", {0, 1, 0, 0, -2, 1}, {0, 0, 0, 0, -9, -11}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Context c = Make();
    ASSERT_EQ(Poly(c.get(), k.m, k.e), 0);
    // Entry 0 is 0 whatever the constant term: the second case would otherwise give 12.5 + 0.5 =
    // 13 here. The loops over x start at 1 for the same reason.
    EXPECT_EQ(c->secondCurve[0], 0);
    for (int x = 1; x < 256; ++x) {
      double y = 0, xp = 1;
      for (int j = 0; j < 6; ++j, xp *= x) y += k.m[j] * std::pow(10.0, k.e[j]) * xp;
      // Rounds half up and clamps to 0..255, the same limits the curve has to keep.
      const double expected = y + 0.5 >= 256 ? 255 : (y + 0.5 < 0 ? 0 : std::floor(y + 0.5));
      ASSERT_NEAR(c->secondCurve[x], expected, 1.0) << x;
    }
  }
  // All-zero terms leave the first coefficient's raw mantissa, whatever its exponent:
  // (123,456 + 5,000) / 10,000 = 12.
  Context raw = Make();
  ASSERT_EQ(Poly(raw.get(), {123456, 0, 0, 0, 0, 0}, {5, 0, 0, 0, 0, 0}), 0);
  for (int x = 1; x < 256; ++x) ASSERT_EQ(raw->secondCurve[x], 12);
  // Clamps: 3,000,000 + 5,000 is past 2,560,000; a negative sum gives 0.
  Context high = Make();
  ASSERT_EQ(Poly(high.get(), {3000000, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}), 0);
  for (int x = 1; x < 256; ++x) ASSERT_EQ(high->secondCurve[x], 255);
  Context low = Make();
  ASSERT_EQ(Poly(low.get(), {0, -1, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}), 0);
  for (int x = 0; x < 256; ++x) ASSERT_EQ(low->secondCurve[x], 0);
  // Terms far past 214,748 at four decimals: 5 x² - 1275 x - 100 at x = 255 in the
  // decimal rules: x² = 65,025 -> 6,503e1, x 5 -> 3,252e2; 255 x -1,275 = -325,125 ->
  // -3,250e2; c0 = -100 at -4 is -1,000,000; sum 1,000,000 + 5,000 -> 100.
  Context wide = Make();
  ASSERT_EQ(Poly(wide.get(), {-100, -1275, 5, 0, 0, 0}, {0, 0, 0, 0, 0, 0}), 0);
  // Exact arithmetic gives 325,125 - 325,125 - 100 = -100, which would clamp to 0. The 100 pins
  // the rounding of the decimal rules, so evaluating the polynomial in doubles would fail here.
  EXPECT_EQ(wide->secondCurve[255], 100);
}

TEST(PhotoCorrSecondStage, DecimalNumbers) {
  struct Case {
    int64_t m;
    int32_t e;
    int32_t nm;
    int16_t ne;
  };
  // While the mantissa's size is above 10,000, 5 is added, it is divided by ten with truncation
  // and the exponent goes up by one. So 10,000 stays, 10,001 becomes 1,000e1, and -65,025 becomes
  // -65,020 / 10 = -6,502, the half going upwards. The last case takes five such steps, from
  // exponent 2 to 7.
  const Case cases[] = {{10000, 0, 10000, 0},   {10001, 0, 1000, 1},   {65025, 0, 6503, 1},
                        {-65025, 0, -6502, 1},  {99999, -3, 10000, -2}, {123456789, 2, 1235, 7}};
  for (const Case& k : cases) {
    const PhotoCorrDecimal d = PhotoCorrDecimalNormalise(k.m, k.e);
    EXPECT_EQ(d.mantissa, k.nm) << k.m;
    EXPECT_EQ(d.exponent, k.ne) << k.m;
  }
  // The product is normalised too: 255 x 255 = 65,025 becomes 6,503e1.
  const PhotoCorrDecimal p = PhotoCorrDecimalMultiply({255, 0}, {255, 0});
  EXPECT_EQ(p.mantissa, 6503);
  EXPECT_EQ(p.exponent, 1);
}

TEST(PhotoCorrSecondStage, StretchHistogramFillsGapsUpToBin255) {
  // d = 61 does not divide 255,000: the last filled bin is 254 and bin 255 takes its value.
  Context c = Make();
  c->shadowLevel = 100;
  c->highlightLevel = 161;
  for (int k = 0; k <= 61; ++k) c->levelStats[100 + k].shortRunHist = 1000 + 40 * k;
  std::unique_ptr<uint32_t[]> out(new uint32_t[256]);  // exactly 256 bins
  ASSERT_EQ(PhotoCorrStretchHistogram(c.get(), out.get()), 0);
  // step 4,180: k = 1 lands in bin 4, k = 61 in bin 254; bins 1..3 ramp by 40 / 4.
  EXPECT_EQ(out[0], 1000u);
  EXPECT_EQ(out[1], 1010u);
  EXPECT_EQ(out[3], 1030u);
  EXPECT_EQ(out[4], 1040u);
  EXPECT_EQ(out[254], 1000u + 40 * 61);
  EXPECT_EQ(out[255], out[254]);
  // A falling histogram ramps downwards.
  for (int k = 0; k <= 61; ++k) c->levelStats[100 + k].shortRunHist = 5000 - 40 * k;
  ASSERT_EQ(PhotoCorrStretchHistogram(c.get(), out.get()), 0);
  // Halfway between 5,000 in bin 0 and 4,960 in bin 4. The step is negative although the bins are
  // unsigned, so a plain unsigned difference would wrap.
  EXPECT_EQ(out[2], 5000u - 20);
  // The span d = highlight - shadow divides 255,000; a span of zero and a negative one are both
  // refused.
  c->highlightLevel = 100;
  EXPECT_EQ(PhotoCorrStretchHistogram(c.get(), out.get()), -10);
  c->highlightLevel = 90;
  EXPECT_EQ(PhotoCorrStretchHistogram(c.get(), out.get()), -10);
}

TEST(PhotoCorrSecondStage, SpikeSuppression) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, uint32_t>> bins;
    // Only the bins listed here are compared after the call.
    std::vector<std::pair<int, uint32_t>> after;
  };
  const Case cases[] = {
      // 900 of 10,900 bright (8 %): a = 900 / 19 = 47, both spikes above 1.5 a.
      {"spikes lowered", {{100, 10000}, {240, 500}, {250, 400}}, {{100, 10000}, {240, 47}, {250, 47}}},
      // 5,000 of 10,000 bright: a real highlight.
      {"30 % stays", {{100, 5000}, {240, 3000}, {250, 2000}}, {{240, 3000}, {250, 2000}}},
      // Eight bright bins: only the seven largest are candidates; a = 828 / 19 = 43.
      {"seven largest only",
       {{100, 10000}, {230, 100}, {231, 101}, {232, 102}, {233, 103}, {234, 104}, {235, 105}, {236, 106}, {237, 107}},
       {{230, 100}, {231, 43}, {237, 43}}},
      // a = 2,000 / 19 = 105: 1,000 x 10 > 1,575 is lowered, 100 x 10 is not.
      {"small bins stay", {{100, 10000}, {240, 1000}, {241, 100}, {242, 900}}, {{240, 105}, {241, 100}, {242, 105}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    uint32_t h[256] = {};
    for (auto [i, v] : k.bins) h[i] = v;
    // The histogram is changed in place, and the null context means the result has to come from
    // the bins alone.
    ASSERT_EQ(PhotoCorrSuppressSpikes(nullptr, h), 0);
    for (auto [i, v] : k.after) EXPECT_EQ(h[i], v) << i;
  }
  uint32_t empty[256] = {};
  // With no pixels there is no total to take the bright share of.
  EXPECT_EQ(PhotoCorrSuppressSpikes(nullptr, empty), -10);
}

TEST(PhotoCorrSecondStage, ToneShares) {
  Context c = Make();
  const std::vector<uint8_t> blob = MakeBlob(2, 50, 150, {{255, {{255, 50, {PowerRecord(255)}}}}});
  PhotoCorrSetOptions(c.get(), kPhotoOptSecondStage, blob.data(), static_cast<uint32_t>(blob.size()));
  uint32_t h[256] = {};
  h[10] = 1000;
  h[100] = 1000;
  // Level 200 lies above the high level 150, so these pixels count in the total of 10,000 but in
  // neither the dark nor the middle share.
  h[200] = 8000;
  PhotoCorrToneStats s{};
  ASSERT_EQ(PhotoCorrToneShares(c.get(), h, &s), 0);
  EXPECT_EQ(s.darkWeight, 2);
  EXPECT_EQ(s.lowLevel, 50);
  EXPECT_EQ(s.highLevel, 150);
  EXPECT_EQ(s.topLevel, 200);
  EXPECT_EQ(s.darkShare, 1000);
  EXPECT_EQ(s.midShare, 1000);
  EXPECT_EQ(s.weightedShare, 1200);  // (2 x 1,000 x 1,000 + 1,000 x 10,000) / 10,000
  // A dark weight of 200 over dark pixels only: 200,000 saturates.
  const std::vector<uint8_t> heavy = MakeBlob(200, 50, 150, {{255, {{255, 50, {PowerRecord(255)}}}}});
  PhotoCorrSetOptions(c.get(), kPhotoOptSecondStage, heavy.data(), static_cast<uint32_t>(heavy.size()));
  uint32_t dark[256] = {};
  dark[5] = 777;
  // Cleared so that values from the first histogram cannot satisfy the checks below.
  s = PhotoCorrToneStats{};
  ASSERT_EQ(PhotoCorrToneShares(c.get(), dark, &s), 0);
  // Wrapped to 16 bits, 200,000 would read as 3,392, a small share that could select the wrong
  // entry.
  EXPECT_EQ(s.weightedShare, 65535);
  EXPECT_EQ(s.darkShare, 10000);
  uint32_t empty[256] = {};
  EXPECT_EQ(PhotoCorrToneShares(c.get(), empty, &s), -10);
}

TEST(PhotoCorrSecondStage, FromTheContextsHistogram) {
  // The short-run histogram decides: mid-tones (lo 50 < level 100 <= hi 150) weigh 10,000
  // each, so 90 % of them pass entry 0's threshold of 20 and choose entry 1's record.
  const std::vector<uint8_t> blob =
      MakeBlob(1, 50, 150, {{255, {{20, 50, {PowerRecord(255)}}, {255, 200, {PowerRecord(255)}}}}});
  struct Case {
    uint32_t mid_pixels;
    int16_t result;
  };
  const Case cases[] = {{9000, 1}, {100, 0}};
  for (const Case& k : cases) {
    Context c = Make();
    c->levelStats[100].shortRunHist = k.mid_pixels;
    // The total stays at 10,000 pixels and level 180 adds no weight, so the weighted share equals
    // mid_pixels: 9,000 is past the 2,000 of entry 0, while 100 is below it.
    c->levelStats[180].shortRunHist = 10000 - k.mid_pixels;
    PhotoCorrSetOptions(c.get(), kPhotoOptSecondStage, blob.data(), static_cast<uint32_t>(blob.size()));
    EXPECT_EQ(PhotoCorrSecondStage(c.get(), 0), k.result);
  }
  Context none = Make();
  EXPECT_EQ(PhotoCorrSecondStage(none.get(), 0), -2);  // no blob
}

}  // namespace
