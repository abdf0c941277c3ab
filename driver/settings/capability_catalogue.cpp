/*
 * Expands compact item ranges, at compile time, into two flat tables of element shapes, and uses
 * them to turn an answer's byte length into an element count. One list of ranges feeds both
 * tables: the feature tests' table is the general one minus the dropped items, with one range
 * re-read as wide strings. A count request picks the table by catalogue id, finds the item's row,
 * derives the element size and divides. A separate short list maps settings words to the items
 * that list their allowed values. All the data is constant, so the lookups need no setup or
 * locking.
 */
#include "driver/settings/capability_catalogue.h"

#include <array>
#include <cstddef>

namespace {

// Both ends are inclusive, so a single item has first equal to last. Ranges in kGeneralRanges must
// not overlap: each item would get two rows, and a lookup would only reach the first.
struct ItemRange {
  uint16_t first, last;
  uint32_t kind, units;
};

// The general catalogue, grouped by shape.
constexpr ItemRange kGeneralRanges[] = {
    // single words
    {4, 7, 0, 1}, {9, 9, 0, 1}, {12, 15, 0, 1}, {21, 22, 0, 1}, {32, 34, 0, 1}, {41, 41, 0, 1},
    {45, 45, 0, 1}, {50, 51, 0, 1}, {55, 55, 0, 1}, {72, 72, 0, 1}, {77, 77, 0, 1}, {79, 80, 0, 1},
    {89, 90, 0, 1}, {95, 96, 0, 1}, {99, 99, 0, 1}, {102, 102, 0, 1}, {112, 112, 0, 1}, {116, 116, 0, 1},
    {120, 121, 0, 1}, {127, 128, 0, 1}, {130, 132, 0, 1}, {134, 135, 0, 1}, {137, 137, 0, 1},
    {144, 144, 0, 1}, {154, 154, 0, 1}, {281, 283, 0, 1}, {285, 302, 0, 1}, {322, 322, 0, 1},
    {325, 326, 0, 1}, {328, 328, 0, 1}, {330, 330, 0, 1}, {332, 335, 0, 1}, {4103, 4103, 0, 1},
    {4106, 4107, 0, 1}, {4129, 4130, 0, 1}, {4133, 4145, 0, 1}, {4147, 4147, 0, 1}, {4151, 4152, 0, 1},
    {4157, 4157, 0, 1}, {4160, 4160, 0, 1}, {4163, 4165, 0, 1}, {4172, 4172, 0, 1}, {4178, 4178, 0, 1},
    {4182, 4183, 0, 1}, {4190, 4191, 0, 1}, {4198, 4199, 0, 1}, {4205, 4205, 0, 1}, {4207, 4208, 0, 1},
    {4215, 4216, 0, 1}, {4219, 4221, 0, 1}, {4233, 4233, 0, 1}, {4243, 4243, 0, 1}, {4245, 4247, 0, 1},
    {4254, 4258, 0, 1}, {4263, 4264, 0, 1}, {4272, 4273, 0, 1}, {4276, 4277, 0, 1}, {4283, 4283, 0, 1},
    {4866, 4866, 0, 1}, {4872, 4873, 0, 1},
    // pairs of words
    {23, 23, 0, 2}, {67, 67, 0, 2}, {329, 329, 0, 2}, {4097, 4099, 0, 2}, {4101, 4102, 0, 2},
    {4104, 4104, 0, 2}, {4131, 4132, 0, 2}, {4158, 4159, 0, 2}, {4169, 4169, 0, 2}, {4187, 4187, 0, 2},
    {4222, 4222, 0, 2}, {4231, 4231, 0, 2}, {4235, 4235, 0, 2}, {4237, 4237, 0, 2}, {4242, 4242, 0, 2},
    {4244, 4244, 0, 2}, {4281, 4282, 0, 2}, {16386, 16387, 0, 2}, {16390, 16391, 0, 2},
    // three words
    {4128, 4128, 0, 3}, {4156, 4156, 0, 3}, {4184, 4184, 0, 3}, {4218, 4218, 0, 3}, {4223, 4223, 0, 3},
    {4274, 4274, 0, 3}, {16385, 16385, 0, 3}, {16388, 16389, 0, 3},
    // four words
    {4100, 4100, 0, 4}, {4117, 4117, 0, 4}, {4146, 4146, 0, 4}, {4212, 4212, 0, 4}, {4217, 4217, 0, 4},
    {4236, 4236, 0, 4},
    // 20-byte list entries
    {4108, 4116, 0, 5}, {4118, 4119, 0, 5}, {4150, 4150, 0, 5}, {4161, 4161, 0, 5}, {4173, 4174, 0, 5},
    {4177, 4177, 0, 5}, {4180, 4180, 0, 5}, {4186, 4186, 0, 5}, {4196, 4196, 0, 5}, {4200, 4202, 0, 5},
    {4213, 4214, 0, 5}, {4238, 4238, 0, 5}, {4240, 4240, 0, 5}, {4278, 4278, 0, 5},
    // wider records
    {4211, 4211, 0, 9}, {4105, 4105, 0, 16}, {4234, 4234, 0, 28},
    // bytes
    {4120, 4127, 1, 1}, {4166, 4166, 1, 1},
    // wide strings
    {1, 3, 2, 1}, {8, 8, 2, 1}, {10, 11, 2, 1}, {16, 20, 2, 1}, {24, 30, 2, 1}, {35, 35, 2, 1},
    {42, 44, 2, 1}, {73, 74, 2, 1}, {78, 78, 2, 1}, {149, 150, 2, 1}, {257, 259, 2, 1}, {284, 284, 2, 1},
    {327, 327, 2, 1}, {4148, 4149, 2, 1}, {4155, 4155, 2, 1}, {4162, 4162, 2, 1}, {4167, 4168, 2, 1},
    {4175, 4175, 2, 1}, {4194, 4194, 2, 1}, {4206, 4206, 2, 1}, {4224, 4224, 2, 1}, {4249, 4253, 2, 1},
    {4864, 4865, 2, 1}, {4867, 4867, 2, 1}, {16392, 16392, 2, 1},
};

// Items the feature tests' catalogue lacks, and the ones it reads as wide strings.
constexpr ItemRange kFeatureDropped[] = {
    {290, 296, 0, 0}, {299, 301, 0, 0}, {329, 330, 0, 0}, {333, 334, 0, 0}, {4220, 4220, 0, 0},
    {4264, 4264, 0, 0}, {4276, 4276, 0, 0}, {4281, 4283, 0, 0}, {4872, 4872, 0, 0},
};
constexpr ItemRange kFeatureWide = {297, 298, 2, 1};

// Reads only first and last, which is why the dropped ranges can leave kind and units at 0.
constexpr bool InRanges(const ItemRange* begin, const ItemRange* end, uint32_t item) {
  for (const ItemRange* r = begin; r != end; ++r) {
    if (item >= r->first && item <= r->last) return true;
  }
  return false;
}

constexpr size_t CountGeneral() {
  size_t n = 0;
  for (const ItemRange& r : kGeneralRanges) n += static_cast<size_t>(r.last - r.first + 1);
  return n;
}

// Must skip exactly the items BuildRows skips, because the result becomes the array size: too
// small a count breaks the compile-time build, too large a one leaves zeroed rows at the end.
constexpr size_t CountFeature() {
  size_t n = 0;
  for (const ItemRange& r : kGeneralRanges) {
    for (uint32_t i = r.first; i <= r.last; ++i) {
      if (!InRanges(std::begin(kFeatureDropped), std::end(kFeatureDropped), i)) ++n;
    }
  }
  return n;
}

template <size_t N>
constexpr std::array<CapabilityItemCatalogue, N> BuildRows(bool feature) {
  std::array<CapabilityItemCatalogue, N> rows{};
  size_t n = 0;
  for (const ItemRange& r : kGeneralRanges) {
    for (uint32_t i = r.first; i <= r.last; ++i) {
      // The test is per item, not per range, because a dropped range may cross shape groups: 329
      // to 330 removes 329 from the pairs and 330 from the single words.
      if (feature && InRanges(std::begin(kFeatureDropped), std::end(kFeatureDropped), i)) continue;
      // Items 297 and 298 sit inside the single-word range 285 to 302, so the shape is overridden
      // here while the neighbours that remain keep theirs.
      const bool wide = feature && i >= kFeatureWide.first && i <= kFeatureWide.last;
      rows[n++] = {static_cast<uint16_t>(i), 0, wide ? kFeatureWide.kind : r.kind, wide ? kFeatureWide.units : r.units,
                   0};
    }
  }
  return rows;
}

constexpr auto kGeneralRows = BuildRows<CountGeneral()>(false);
constexpr auto kFeatureRows = BuildRows<CountFeature()>(true);

struct WordListItem {
  uint32_t item, word;
};
// Item 4247 is catalogued as single words, the other items here as 20-byte entries, so a reader of
// these lists cannot assume one entry size.
constexpr WordListItem kWordListItems[] = {
    {4108, 4}, {4110, 5}, {4114, 7}, {4116, 6}, {4118, 8}, {4173, 81}, {4196, 106}, {4161, 9}, {4247, 169},
};

}  // namespace

std::span<const CapabilityItemCatalogue> CapabilityCatalogueRows(CapabilityCatalogueId id) {
  // Any id other than the feature tests' one falls back to the general table.
  if (id == kCatalogueFeatureTests) return kFeatureRows;
  return kGeneralRows;
}

// Searches linearly because the rows are grouped by shape and not sorted by item. The pointer
// refers to a constant table, so it stays valid and must not be freed.
const CapabilityItemCatalogue* FindCapabilityCatalogueRow(CapabilityCatalogueId id, uint32_t item) {
  for (const CapabilityItemCatalogue& row : CapabilityCatalogueRows(id)) {
    if (row.ci_Item == item) return &row;
  }
  return nullptr;
}

uint32_t CapabilityElementBytes(const CapabilityItemCatalogue& row) {
  switch (row.ci_Kind) {
    case kElementWords: return 4 * row.ci_Units;
    case kElementBytes: return row.ci_Units;
    case kElementWide: return 8 * row.ci_Units;
    default: return 0;
  }
}

// Division drops a trailing partial element: 50 bytes of item 4108, at 4 x 5 = 20 bytes each,
// count as 2. For wide strings the unit is 8 bytes, so the count is not a number of characters.
uint32_t GetCapabilityElementCountIn(CapabilityCatalogueId id, uint32_t item, uint32_t bytes) {
  if (bytes == 0) return kElementCountUnknown;
  const CapabilityItemCatalogue* row = FindCapabilityCatalogueRow(id, item);
  if (row == nullptr) return kElementCountUnknown;
  const uint32_t size = CapabilityElementBytes(*row);
  // A kind outside the three known ones has size 0 and is reported as unknown instead of being
  // divided by.
  return size == 0 ? kElementCountUnknown : bytes / size;
}

uint32_t GetCapabilityElementCount(uint32_t item, uint32_t bytes) {
  return GetCapabilityElementCountIn(kCatalogueGeneral, item, bytes);
}

// Settings word 81 gives item 4173. The 0 for an unlisted word is unambiguous because no entry
// uses item 0.
uint32_t GetListItemForSettingsWord(uint32_t word_index) {
  for (const WordListItem& w : kWordListItems) {
    if (w.word == word_index) return w.item;
  }
  return 0;
}
