// Element shapes of the capability items, used to count the elements of an answer.
// Two catalogues exist: the general client's and the feature tests' (which lacks a few
// items and reads 297/298 as wide strings).
#pragma once

#include <cstdint>
#include <span>

constexpr uint32_t kElementCountUnknown = 0xFFFFFFFF;

enum CapabilityElementKind : uint32_t {
  kElementWords = 0,  // 4 x units bytes
  kElementBytes = 1,  // units bytes
  kElementWide = 2,   // 8 x units bytes (wide strings)
};

enum CapabilityCatalogueId : uint32_t {
  kCatalogueGeneral = 2,
  kCatalogueFeatureTests = 3,
};

struct CapabilityItemCatalogue {
  uint16_t ci_Item;
  uint16_t ci_Reserved;
  uint32_t ci_Kind;
  uint32_t ci_Units;
  uint32_t ci_Flag;  // read by nothing
};
static_assert(sizeof(CapabilityItemCatalogue) == 16);

// The rows of a catalogue.
std::span<const CapabilityItemCatalogue> CapabilityCatalogueRows(CapabilityCatalogueId id);

// The row for an item, or null.
const CapabilityItemCatalogue* FindCapabilityCatalogueRow(CapabilityCatalogueId id, uint32_t item);

// Bytes of one element of a row.
uint32_t CapabilityElementBytes(const CapabilityItemCatalogue& row);

// Elements in an answer of `bytes` bytes under a catalogue: kElementCountUnknown when the
// answer is empty or the item is not listed.
uint32_t GetCapabilityElementCountIn(CapabilityCatalogueId id, uint32_t item, uint32_t bytes);

// The same under the general catalogue.
uint32_t GetCapabilityElementCount(uint32_t item, uint32_t bytes);

// The driver item that lists the allowed values of a settings word, or 0.
uint32_t GetListItemForSettingsWord(uint32_t word_index);
