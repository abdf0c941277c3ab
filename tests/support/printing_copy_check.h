// What every device mode the printing road hands back must hold, whatever came in: shared
// by the device-mode fuzz test and the fuzz target so that both judge the same properties.
// The word ranges are the ones settings resolution brings each word into, written down here
// rather than taken from the code under test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "driver/settings/capability_client.h"
#include "driver/settings/colour_profiles.h"
#include "driver/settings/devmode.h"
#include "driver/settings/devmode_store.h"
#include "driver/settings/printer_context.h"
#include "platform/win_base.h"

namespace printing_copy {

// Both bounds are inclusive and signed. A stored word is unsigned, so -50 sits in the private part
// as 0xFFFFFFCE and has to be read back as a signed value before it is compared.
struct WordRange {
  uint32_t word;
  int32_t low, high;
};
// A word left out of this table is not range-checked by Check; ps_ColorProfile is one, and is
// looked up in the profile list instead. Equal bounds pin a word to one value, as with 127 to 127.
// A setting whose accepted range changes needs its row here changed too, or correct device modes
// will be reported as failures.
inline constexpr WordRange kWordRanges[] = {
    {ps_ColorMode, 0, 2},           {ps_ColorAdjustManual, 0, 1},  {ps_ColorAdjust11, -50, 50},
    {ps_ColorAdjust12, -50, 50},    {ps_ColorAdjust13, -50, 50},   {ps_ColorAdjust14, -50, 50},
    {ps_ColorAdjust15, -50, 50},    {ps_ColorAdjust16, 0, 3},      {ps_Orientation, 1, 2},
    {ps_ScalePercent, 20, 400},     {ps_Copies, 1, 999},           {ps_Item4136Flag, 0, 1},
    {ps_NupOption33, 0, 1},         {ps_NupOrder, 0, 9},           {ps_ReverseOrder, 0, 1},
    {ps_PageOption65, 0, 1},        {ps_PageOption66, 0, 1},       {ps_PageOption67, 0, 1},
    {ps_PageOption68, 0, 1},        {ps_PageOption69, 0, 1},       {ps_PageOptionRequest89, 0, 1},
    {ps_PageOptionRequest90, 0, 1}, {ps_PageOptionRequest91, 0, 1}, {ps_PageOptionRequest92, 0, 1},
    {ps_PageOptionRequest93, 0, 1}, {ps_Duplex, 0, 1},             {ps_DuplexRequested, 0, 1},
    {ps_AutoDuplex, 0, 1},          {ps_AutoDuplexRequested, 0, 1}, {ps_BindingSide, 0, 3},
    {ps_DuplexMethod, 0, 2},        {ps_Word83, 0, 2},             {ps_Feature85, 0, 1},
    {ps_Feature85Requested, 0, 1},  {ps_Feature121, 0, 2},         {ps_Feature121Requested, 0, 2},
    {ps_Feature95, 0, 1},           {ps_Word100, 127, 127},        {ps_Word103, 127, 127},
    {ps_Feature106Requested, 0, 1}, {ps_Word114, 0, 1},            {ps_Feature119, 0, 1},
    {ps_Feature119Requested, 0, 1}, {ps_Feature132Value, 0, 3000}, {ps_Word135, 0, 1},
    {ps_Feature37, 0, 1},           {ps_Feature37Requested, 0, 1}, {ps_Feature189, 0, 1},
    {ps_Feature189Requested, 0, 1}, {ps_Word198, 0, 1},            {ps_ColorAdjust146, -50, 50},
    {ps_ColorAdjust147, -50, 50},   {ps_IcmIntent, 1, 4},          {ps_Word161, 0, 7},
    {ps_ColorAdjust160, 0, 1},      {ps_Word172, 0, 1},            {ps_Word173, 0, 1},
    {ps_Word174, 0, 7},             {ps_Word175, 0, 2},            {ps_Word176, 0, 1},
    {ps_Word167, 0, 1},             {ps_Word192, 0, 1},            {ps_ColorAdjust203, -50, 50},
    {ps_Word218, -5000, 5000},      {ps_Word219, -5000, 5000},     {ps_Word220, -5000, 5000},
    {ps_Word221, -5000, 5000},      {ps_Word169, 0, 3},            {ps_PhotoOption45, -1, 3},
    {ps_PhotoHuePreset, 0, 4},      {ps_PhotoHueStep, 1, 120},     {ps_PhotoHue, 0, 359},
};

// The UI library's flag that the printing copy may carry only from the caller's own private part.
inline constexpr uint16_t kUiSettingsFlag = 0x2;

// The search stops at the field's own length, so a field filled to the end without a zero fails
// instead of running on into the next one.
inline bool Terminated(const WCHAR* field, size_t chars) {
  for (size_t i = 0; i < chars; ++i) {
    if (field[i] == 0) return true;
  }
  return false;
}

// Whether the input's private part (after its own public part, or after a full one) has the flag.
inline bool InputHasUiFlag(const uint8_t* input, size_t size) {
  // This size is the least that holds dmSize in full, since dmDriverExtra directly follows it.
  // Shorter input cannot carry the flag.
  if (size < offsetof(DEVMODEW, dmDriverExtra)) return false;
  uint16_t public_size = 0;
  // The input is raw bytes with no promised alignment, so words are copied out rather than read
  // through a cast pointer.
  std::memcpy(&public_size, input + offsetof(DEVMODEW, dmSize), sizeof public_size);
  // The size the input claims for its public part may be anything from 0 to 65535, so both
  // possible starts of the private part are tried and a flag at either one counts.
  for (const size_t start : {size_t{public_size}, size_t{kDevmodePublicSize}}) {
    const size_t at = start + offsetof(DevmodePrivate, pv_ExternalFlags);
    uint16_t flags = 0;
    // A start whose flag word would run past the input is passed over, not treated as the answer,
    // because the other start may still fit.
    if (at + sizeof flags > size) continue;
    std::memcpy(&flags, input + at, sizeof flags);
    if ((flags & kUiSettingsFlag) != 0) return true;
  }
  return false;
}

// Id 0 passes without a lookup. Any other id has to appear in the list made for these same
// settings, so a null or empty list fails it.
inline bool ProfileListed(PrinterContext* context, const PrivateSettings* s, uint32_t id) {
  if (id == 0) return true;
  uint32_t count = 0;
  ColorProfileEntry* list = ListColorProfiles(GetPrinterContextHandle(context), nullptr, s, true, &count);
  bool found = false;
  for (uint32_t i = 0; list != nullptr && i < count; ++i) found = found || list[i].cp_Id == id;
  // The list is a global allocation that belongs to this function once returned, so it is released
  // on the way out whether or not the id was found.
  if (list != nullptr) GlobalFree(list);
  return found;
}

// Null when the printing copy holds every property, else the first that fails.
inline const char* Check(PrinterContext* context, const uint8_t* input, size_t input_size, const DriverDevmode* dm) {
  // The order decides which failure is named: the null test must come first because everything
  // after it reads through dm, and the header sizes are settled before the contents are judged.
  if (dm == nullptr) return "no printing copy";
  const DevmodePrivate& p = dm->dm_Private;
  if (dm->dm_Public.dmSize != kDevmodePublicSize || dm->dm_Public.dmDriverExtra != kDevmodePrivateSize ||
      p.pv_PrivateSize != kDevmodePrivateSize || p.pv_SettingsOffset != 3756 ||
      p.pv_SettingsWords != kPrivateSettingsWords || p.pv_SettingsCopyWords != kPrivateSettingsWords) {
    return "header";
  }
  if (!IsDevmodeChecksumValid(dm)) return "checksum";
  if (!IsDevmodeGeometrySound(&p)) return "geometry";
  // Lengths are counted in WCHARs with the terminator included, so a field of 65 holds at most 64
  // characters.
  const struct {
    const WCHAR* field;
    size_t chars;
  } kTexts[] = {{p.pv_Text158, 65},   {p.pv_Text1204, 65}, {p.pv_ProfileUrl, 261},
                {p.pv_FormName, 65},  {p.pv_FormPath, 261}, {p.pv_JobText1, 21},
                {p.pv_Text2636, 129}, {p.pv_Text2894, 65}, {p.pv_ProfileName, 261}};
  for (const auto& t : kTexts) {
    if (!Terminated(t.field, t.chars)) return "text not terminated";
  }
  const uint32_t* w = p.pv_Settings.ps_Words;
  for (const WordRange& r : kWordRanges) {
    const auto v = static_cast<int32_t>(w[r.word]);
    if (v < r.low || v > r.high) return "word out of its range";
  }
  // This works in one direction only: a flag in the output needs one in the input, while an input
  // flag that was dropped on the way is accepted.
  if ((p.pv_ExternalFlags & kUiSettingsFlag) != 0 && !InputHasUiFlag(input, input_size)) return "UI flag invented";
  if (!ProfileListed(context, &p.pv_Settings, w[ps_ColorProfile])) return "colour profile not listed";
  return nullptr;
}

}  // namespace printing_copy
