/*
 * Pins down the exact bytes of a capability request, the item numbers that belong to each
 * database, and the catalogue that turns an answer's size into an element count. Requests are
 * built over a filled buffer and compared whole, so a stray byte in an unused field fails as
 * surely as a wrong value. The two catalogues differ in both request word counts and item shapes,
 * which is why the tables name the catalogue in each row. No printer is opened: the handles are
 * plain bit patterns.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <map>
#include <utility>

#include "driver/settings/capability_catalogue.h"
#include "driver/settings/capability_client.h"
#include "platform/win_base.h"

namespace {

using Bytes = std::array<uint8_t, 96>;

// Writes the lowest byte first, so 96 in four bytes becomes 60 00 00 00 in hex. Expected bytes are
// thus laid out by offset, without relying on the structure under test.
void Put(Bytes& b, size_t offset, uint64_t value, size_t width) {
  for (size_t i = 0; i < width; ++i) b[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

// Copies padding as well as fields. The request has to be exactly 96 bytes, the size of the array,
// for the comparison to cover it all.
Bytes Raw(const CapabilityRequest& r) {
  Bytes b;
  std::memcpy(b.data(), &r, sizeof r);
  return b;
}

}  // namespace

TEST(CapabilityRequest, BytesForEachDatabase) {
  auto* db = static_cast<CapabilityDatabase*>(GlobalAlloc(GPTR, sizeof(CapabilityDatabase)));
  ASSERT_NE(db, nullptr);
  // Both handles use all different non-zero bytes, so a swapped, shifted or 32-bit copy would
  // show.
  HANDLE printer = reinterpret_cast<HANDLE>(0x1122334455667788ull);
  HANDLE second = reinterpret_cast<HANDLE>(0x0000AABBCCDDEE01ull);
  // As long as the largest word count in the table, 236 for the driver database.
  const uint32_t params[236] = {};
  const uint32_t status[3] = {};
  struct Case {
    CapabilityDatabaseKind database;
    uint32_t catalogue;
    uint32_t words;
    bool keeps_second;
  };
  // The word counts each copy of the builders writes: root, driver, maintenance and UJ are
  // 5, 236, 1, 4 for the general client and 1, 236, 1, 3 for the feature tests' copy.
  const Case cases[] = {
      {kCapabilityDbRoot, kCatalogueGeneral, 5, true},
      {kCapabilityDbDriver, kCatalogueGeneral, 236, true},
      {kCapabilityDbMaintenance, kCatalogueGeneral, 1, true},
      {kCapabilityDbUj, kCatalogueGeneral, 4, false},
      {kCapabilityDbRoot, kCatalogueFeatureTests, 1, true},
      {kCapabilityDbDriver, kCatalogueFeatureTests, 236, true},
      {kCapabilityDbMaintenance, kCatalogueFeatureTests, 1, true},
      {kCapabilityDbUj, kCatalogueFeatureTests, 3, false},
  };
  for (const Case& c : cases) {
    db->cd_Catalogue = c.catalogue;
    CapabilityRequest r;
    std::memset(&r, 0xCD, sizeof r);  // every byte not listed must come out zero
    ASSERT_TRUE(BuildCapabilityRequest(&r, c.database, printer, second, db, params, status, 3));
    Bytes want{};
    Put(want, 0, 96, 4);
    // This 3 is a fixed part of the header and not the status count, which is also 3 but sits at
    // offset 80. The plain form below keeps the first and has zero for the second.
    Put(want, 4, 3, 4);
    Put(want, 8, reinterpret_cast<uintptr_t>(printer), 8);
    // The UJ request drops the second handle even though the caller passes one.
    Put(want, 16, c.keeps_second ? reinterpret_cast<uintptr_t>(second) : 0, 8);
    Put(want, 24, reinterpret_cast<uintptr_t>(db->cd_DataFilePath), 8);
    Put(want, 48, c.words, 4);
    // Pointers are stored, not the words behind them, so the arrays must stay alive for as long as
    // the request is in use.
    Put(want, 56, reinterpret_cast<uintptr_t>(params), 8);
    Put(want, 72, reinterpret_cast<uintptr_t>(status), 8);
    Put(want, 80, 3, 4);
    EXPECT_EQ(Raw(r), want) << "database " << c.database << " catalogue " << c.catalogue;
  }
  CapabilityRequest r;
  // Neither kind appears in the table above, and each is refused through the return value.
  EXPECT_FALSE(BuildCapabilityRequest(&r, kCapabilityDbNone, printer, nullptr, db, nullptr, nullptr, 0));
  EXPECT_FALSE(BuildCapabilityRequest(&r, static_cast<CapabilityDatabaseKind>(5), printer, nullptr, db, nullptr,
                                      nullptr, 0));
  // The plain form has no second handle and no status list.
  db->cd_Catalogue = kCatalogueGeneral;
  // Without a parameter array the pointer at offset 56 stays zero, yet the word count at offset 48
  // is still 5. The request was not cleared beforehand, so the comparison also proves that the
  // call sets every byte.
  ASSERT_TRUE(InitCapabilityRequest(&r, kCapabilityDbRoot, printer, db, nullptr));
  Bytes want{};
  Put(want, 0, 96, 4);
  Put(want, 4, 3, 4);
  Put(want, 8, reinterpret_cast<uintptr_t>(printer), 8);
  Put(want, 24, reinterpret_cast<uintptr_t>(db->cd_DataFilePath), 8);
  Put(want, 48, 5, 4);
  EXPECT_EQ(Raw(r), want);
  GlobalFree(db);
}

TEST(CapabilityRanges, GapsBelongToNoDatabase) {
  // Probes both edges of each range. Multiples of 4096 lie outside, so the root range is 1 to 4095
  // and the driver range 4097 to 8191.
  const std::pair<uint32_t, CapabilityDatabaseKind> cases[] = {
      {0, kCapabilityDbNone},      {1, kCapabilityDbRoot},          {4095, kCapabilityDbRoot},
      {4096, kCapabilityDbNone},   {4097, kCapabilityDbDriver},     {8191, kCapabilityDbDriver},
      {8192, kCapabilityDbNone},   {12288, kCapabilityDbNone},      {12289, kCapabilityDbMaintenance},
      {16383, kCapabilityDbMaintenance}, {16384, kCapabilityDbNone}, {16385, kCapabilityDbUj},
      {20479, kCapabilityDbUj},    {20480, kCapabilityDbNone},      {0xFFFFFFFF, kCapabilityDbNone},
  };
  for (const auto& [item, db] : cases) EXPECT_EQ(CapabilityDatabaseForItem(item), db) << item;
}

TEST(CapabilityCatalogue, RowsAndShapes) {
  // Row counts per shape as the catalogue lists them.
  std::map<std::pair<uint32_t, uint32_t>, int> shapes;
  for (const CapabilityItemCatalogue& row : CapabilityCatalogueRows(kCatalogueGeneral)) {
    ++shapes[{row.ci_Kind, row.ci_Units}];
  }
  // The shapes checked below add up to 264; the remaining three rows have other shapes.
  EXPECT_EQ(CapabilityCatalogueRows(kCatalogueGeneral).size(), 267u);
  // The extra parentheses keep the preprocessor from splitting the macro argument at the comma
  // inside the braces.
  EXPECT_EQ((shapes[{0, 1}]), 135);
  EXPECT_EQ((shapes[{0, 2}]), 27);
  EXPECT_EQ((shapes[{0, 3}]), 9);
  EXPECT_EQ((shapes[{0, 4}]), 6);
  EXPECT_EQ((shapes[{0, 5}]), 27);
  EXPECT_EQ((shapes[{1, 1}]), 9);
  EXPECT_EQ((shapes[{2, 1}]), 51);
  EXPECT_EQ(CapabilityCatalogueRows(kCatalogueFeatureTests).size(), 246u);

  struct Case {
    CapabilityCatalogueId catalogue;
    uint32_t item, bytes, count;
  };
  const Case cases[] = {
      {kCatalogueGeneral, 4110, 40, 2},            // 20-byte list entries
      {kCatalogueGeneral, 4105, 64, 1},            // 16 words
      {kCatalogueGeneral, 4234, 224, 2},           // 28 words
      {kCatalogueGeneral, 4166, 4166, 4166},       // bytes
      {kCatalogueGeneral, 8, 24, 3},               // wide strings in 8-byte units
      {kCatalogueGeneral, 4104, 8, 1},
      {kCatalogueGeneral, 297, 4, 1},              // a word for the general client...
      {kCatalogueFeatureTests, 297, 16, 2},        // ...a wide string for the feature tests
      {kCatalogueGeneral, 290, 4, 1},
      {kCatalogueFeatureTests, 290, 4, kElementCountUnknown},  // dropped from the feature tests
      {kCatalogueGeneral, 153, 4, kElementCountUnknown},       // read but not catalogued
      {kCatalogueGeneral, 4110, 0, kElementCountUnknown},      // empty answer
  };
  for (const Case& c : cases) {
    // The count is the answer's size divided by the element size, for example 40 / 20 = 2 for item
    // 4110. An item missing from the catalogue gives the unknown marker instead of 0.
    EXPECT_EQ(GetCapabilityElementCountIn(c.catalogue, c.item, c.bytes), c.count) << c.item;
  }
  // The same division without naming a catalogue: 100 bytes at 20 per entry.
  EXPECT_EQ(GetCapabilityElementCount(4112, 100), 5u);
}

TEST(CapabilityCatalogue, ListItemsOfSettingsWords) {
  // The item numbers follow no formula: word 7 gives 4114 but word 6 gives 4116. A word without a
  // list item, such as 10, gives 0.
  const std::pair<uint32_t, uint32_t> cases[] = {{4, 4108}, {5, 4110}, {7, 4114}, {6, 4116}, {8, 4118},
                                                 {81, 4173}, {106, 4196}, {9, 4161}, {169, 4247}, {10, 0}};
  for (const auto& [word, item] : cases) EXPECT_EQ(GetListItemForSettingsWord(word), item) << word;
}
