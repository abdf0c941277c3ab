#include "driver/imaging/pattern_curve_lists.h"

#include <cstring>

#include "platform/win_base.h"

namespace {

constexpr uint32_t kFirstCapacity = 8;
constexpr int32_t kShiftKeyStride = 65536;  // b's step: every 16-bit a fits below it

bool Append(PatternCurveList* list, int32_t key, uint8_t* curve) {
  if (list->pcl_Count == list->pcl_Capacity) {
    const uint32_t capacity = list->pcl_Capacity == 0 ? kFirstCapacity : list->pcl_Capacity * 2;
    auto* items = static_cast<PatternCurveEntry*>(GlobalAlloc(GPTR, capacity * sizeof(PatternCurveEntry)));
    if (items == nullptr) return false;
    if (list->pcl_Count != 0) std::memcpy(items, list->pcl_Items, list->pcl_Count * sizeof(PatternCurveEntry));
    if (list->pcl_Items != nullptr) GlobalFree(list->pcl_Items);
    list->pcl_Items = items;
    list->pcl_Capacity = capacity;
  }
  list->pcl_Items[list->pcl_Count++] = {key, curve};
  return true;
}

void Build(uint32_t kind, int32_t a, int32_t b, uint8_t* curve) {
  switch (kind) {
    case kCurveTone: return PatternCurveTone(a, curve);
    case kCurveContrast: return PatternCurveContrast(a, curve);
    case kCurveDensity: return PatternCurveDensity(a, curve);
    case kCurveShiftRed: return PatternCurveShift(kShiftRed, a, b, curve);
    case kCurveShiftGreen: return PatternCurveShift(kShiftGreen, a, b, curve);
    case kCurveShiftBlue: return PatternCurveShift(kShiftBlue, a, b, curve);
    default:
      for (uint32_t v = 0; v < kPatternCurveEntries; ++v) curve[v] = static_cast<uint8_t>(v);
  }
}

}  // namespace

int32_t PatternCurveKey(uint32_t kind, int32_t a, int32_t b) {
  if (kind < kCurveShiftRed) return a;
  return static_cast<int32_t>(static_cast<int16_t>(b)) * kShiftKeyStride + static_cast<uint16_t>(a);
}

PatternPrintCurveLists* PatternPrintAllocTables() {
  return static_cast<PatternPrintCurveLists*>(GlobalAlloc(GPTR, sizeof(PatternPrintCurveLists)));
}

const uint8_t* PatternPrintFindCurve(const PatternPrintCurveLists* lists, uint32_t kind, int32_t key) {
  if (lists == nullptr || kind >= kPatternCurveKinds) return nullptr;
  const PatternCurveList& list = lists->pcls_Lists[kind];
  for (uint32_t i = 0; i < list.pcl_Count; ++i)
    if (list.pcl_Items[i].pce_Key == key) return list.pcl_Items[i].pce_Curve;
  return nullptr;
}

uint8_t* PatternPrintMakeCurve(PatternPrintCurveLists* lists, uint32_t kind, int32_t a, int32_t b) {
  auto* curve = static_cast<uint8_t*>(GlobalAlloc(GPTR, kPatternCurveEntries));
  if (curve == nullptr) return nullptr;
  Build(kind, a, b, curve);
  if (kind >= kPatternCurveKinds) return curve;
  if (lists == nullptr || !Append(&lists->pcls_Lists[kind], PatternCurveKey(kind, a, b), curve)) {
    GlobalFree(curve);
    return nullptr;
  }
  return curve;
}

const uint8_t* PatternPrintCurveFor(PatternPrintCurveLists* lists, uint32_t kind, int32_t a, int32_t b) {
  if (kind >= kPatternCurveKinds) return nullptr;
  const uint8_t* found = PatternPrintFindCurve(lists, kind, PatternCurveKey(kind, a, b));
  return found != nullptr ? found : PatternPrintMakeCurve(lists, kind, a, b);
}

void PatternPrintFreeCurves(PatternPrintCurveLists* lists) {
  if (lists == nullptr) return;
  for (PatternCurveList& list : lists->pcls_Lists) {
    for (uint32_t i = 0; i < list.pcl_Count; ++i) GlobalFree(list.pcl_Items[i].pce_Curve);
    list.pcl_Count = 0;
  }
}

void PatternPrintFreeTables(PatternPrintCurveLists* lists) {
  if (lists == nullptr) return;
  PatternPrintFreeCurves(lists);
  for (uint32_t k = kPatternCurveKinds; k-- > 0;)
    if (lists->pcls_Lists[k].pcl_Items != nullptr) GlobalFree(lists->pcls_Lists[k].pcl_Items);
  GlobalFree(lists);
}
