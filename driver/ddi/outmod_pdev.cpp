// The output module on the device record: the records built from the record's fields,
// settings words and capability answers, and the calls on pd_OutMod / pd_OutModJob.
#include <cstdio>
#include <cstring>
#include <iterator>

#include "driver/ddi/outmod.h"
#include "driver/settings/capability_pdev.h"
#include "platform/win_base.h"
#include "platform/win_file.h"

namespace {

// Settings bytes read here (offsets into the record's settings copy).
constexpr uint32_t kSetPaperKind = 16;
// These are byte offsets, but the settings are 32-bit words, so each offset is a multiple of 4;
// SetSetting divides by 4 to find the word, and 20 is word 5.
constexpr uint32_t kSetMediaId = 20;
constexpr uint32_t kSetPaperSource = 28;
constexpr uint32_t kSetHalf32 = 32;
constexpr uint32_t kSetColorMode = 36;
constexpr uint32_t kSetHalf44 = 44, kSetHalf48 = 48, kSetHalf52 = 52, kSetHalf68 = 68;
constexpr uint32_t kSetOrientation = 80;
constexpr uint32_t kSetOutputPaperSize = 112;
// Names with Feature or Word carry the word index, here 37 * 4 = 148, while names with Half or
// Byte carry the byte offset itself.
constexpr uint32_t kSetFeature37 = 148;
constexpr uint32_t kSetItem4136Flag = 184;
constexpr uint32_t kSetExternalFlags = 316;
constexpr uint32_t kSetByte320 = 320;
constexpr uint32_t kSetBorderless = 324;
constexpr uint32_t kSetOutputPaperWidth = 384, kSetOutputPaperHeight = 388;
constexpr uint32_t kSetWord111 = 444;
constexpr uint32_t kSetDuplexMethod = 448;
constexpr uint32_t kSetColorMatching = 468;
constexpr uint32_t kSetByte564 = 564;
constexpr uint32_t kSetColorCorrection = 576;
constexpr uint32_t kSetHalf588 = 588;
constexpr uint32_t kSetFeature148 = 592;
constexpr uint32_t kSetByte628 = 628, kSetByte632 = 632;
constexpr uint32_t kSetWord161 = 644;
constexpr uint32_t kSetFeature162 = 648;
constexpr uint32_t kSetWord167 = 668;
constexpr uint32_t kSetWord169 = 676;
constexpr uint32_t kSetFeature189 = 756;
constexpr uint32_t kSetHalf812 = 812;
constexpr uint32_t kSetHalf816 = 816;
constexpr uint32_t kSetByte820 = 820, kSetByte824 = 824, kSetByte828 = 828, kSetByte832 = 832;
constexpr uint32_t kSetFeature209 = 836;
constexpr uint32_t kSetByte852 = 852, kSetByte856 = 856, kSetByte888 = 888;
constexpr uint32_t kSetFeature226 = 904;

// Counted in UTF-16 units. One unit takes at most 3 bytes in UTF-8, so 65 * 3 plus the NUL gives
// the 196 bytes of OutModDocStrings::custom; change the two together.
constexpr uint32_t kCustomMediaChars = 65;
constexpr uint32_t kPaperCodeCustom = 255;
// Indexed by pd_ColorMode. A 0 means no format, and OutModFillDocRecord then fails, as it does for
// mode 0 or a mode past the end.
constexpr uint16_t kBandFormatByMode[] = {0, 6, 1, 0, 0, 2};  // modes 3 and 4 by erase colour
constexpr uint16_t kBandFormat8BitWhite = 3, kBandFormat8BitBlack = 4;

constexpr uint32_t Bit(unsigned n) { return 1u << n; }

// The code field is 8 bits wide and the custom row already uses 255, so a larger code needs a
// wider field.
struct PaperRow {
  uint16_t id;
  uint8_t code;
};
// The rows are in no sorted order and are searched from the top, so an id must appear once only: a
// second row for it would never be reached.
constexpr PaperRow kPaperTable[] = {
    {11, 8},    {9, 7},     {8, 5},     {66, 3},    {13, 19},   {12, 18},   {257, 17},  {1, 24},    {5, 25},
    {3, 26},    {43, 49},   {69, 50},   {274, 6},   {278, 51},  {279, 52},  {337, 95},  {280, 54},  {295, 55},
    {283, 56},  {24, 23},   {307, 48},  {298, 47},  {297, 45},  {296, 43},  {20, 66},   {27, 67},   {73, 90},
    {74, 91},   {91, 88},   {277, 89},  {282, 94},  {338, 96},  {330, 71},  {331, 73},  {332, 69},  {333, 70},
    {334, 68},  {335, 72},  {336, 74},  {340, 97},  {339, 98},  {341, 99},  {342, 100}, {313, 101}, {315, 102},
    {314, 103}, {318, 104}, {343, 105}, {344, 106}, {345, 107}, {70, 82},   {327, 85},  {14, 86},   {328, 81},
    {28, 92},   {37, 93},   {325, 87},  {329, 84},  {326, 83},  {290, 76},  {319, 77},  {321, 79},  {320, 78},
    {322, 80},  {88, 110},  {346, 111}, {285, 112}, {286, 113}, {287, 114}, {347, 115}, {72, 116},  {348, 117},
    {349, 118}, {350, 119}, {351, 120}, {352, 121}, {256, 255},
};
static_assert(std::size(kPaperTable) == 77);

// Media id -> N of "custom-media-type-mirel-N" (table A); ids 1 and 501 are named.
struct MediaRow {
  uint16_t id;
  uint8_t n;
};
// Several ids may share one N: 309, 322, 323 and 324 all give 12 here, and table B tells some of
// them apart.
constexpr MediaRow kMediaTableA[] = {
    {303, 3},  {304, 5},  {315, 17}, {295, 6},  {320, 14}, {284, 15}, {263, 18}, {283, 11}, {262, 12}, {332, 43},
    {271, 9},  {291, 19}, {285, 1},  {281, 2},  {314, 3},  {305, 4},  {319, 5},  {293, 10}, {322, 12}, {309, 12},
    {324, 12}, {323, 12}, {307, 13}, {277, 14}, {317, 14}, {321, 15}, {302, 24}, {297, 25}, {318, 25}, {287, 33},
    {288, 34}, {294, 35}, {310, 35}, {311, 35}, {273, 42}, {282, 45}, {337, 46}, {338, 49}, {340, 50}, {344, 54},
    {339, 55}, {341, 56}, {342, 57}, {345, 61}, {346, 62}, {347, 63}, {348, 64}, {349, 65}, {351, 66}, {350, 67},
    {352, 68},
};
static_assert(std::size(kMediaTableA) == 51, "with the two named ids, 53 rows");
// Table B is table A with these four replacements, so id 322 gives N = 12 from A and 36 from B. An
// id listed here must also have a row in table A, since the lookup starts there.
constexpr MediaRow kMediaTableBChanges[] = {{322, 36}, {309, 40}, {324, 40}, {323, 38}};
constexpr uint16_t kMediaStationery = 1, kMediaPhotographic = 501;

constexpr const char* kCustomMediaName = "custom-media-type-mirel-custom";
constexpr const char* kProfileNames[] = {
    "sRGB Color Space Profile.icm", "ZR_VQPrinter_Profile2015.icc", "zrkwprn3.icm", "zrkwprn2.icm",
    "zrkwprn.icm",                  "zrkwpr22.icm",                 "zrkwpr18.icm", "zrkwpr14.icm",
};

// Words of an item into words[count]; the number of whole words answered (0: none).
uint32_t QueryWords(const Pdev* pdev, uint32_t item, uint32_t* words, uint32_t count) {
  // Cleared first so that words the answer doesn't reach read as 0, even when the query fails.
  std::memset(words, 0, count * sizeof(uint32_t));
  uint32_t returned = 0;
  if (!PdevQueryCapability(PdevSourceOf(pdev), item, count * sizeof(uint32_t), words, &returned)) return 0;
  // The answer is counted in bytes and a partial word is dropped: 6 bytes count as one word.
  return returned / sizeof(uint32_t);
}

// An answer shorter than 4 bytes counts as no answer. On failure the caller's earlier value is
// gone, because QueryWords clears it first.
bool QueryWord(const Pdev* pdev, uint32_t item, uint32_t* value) { return QueryWords(pdev, item, value, 1) == 1; }

// An item that answers 0 and one that can't be read look the same here; callers that must tell
// them apart use QueryWord.
uint32_t WordOr0(const Pdev* pdev, uint32_t item) {
  uint32_t v = 0;
  return QueryWord(pdev, item, &v) ? v : 0;
}

uint32_t Set(const Pdev* pdev, uint32_t byte) { return PdevSetting(pdev, byte); }
// Keeps the low 16 bits only, so 0x12345 becomes 0x2345.
uint16_t SetHalf(const Pdev* pdev, uint32_t byte) { return static_cast<uint16_t>(PdevSetting(pdev, byte)); }
uint16_t Map12(uint32_t v) { return v == 1 ? 1 : v == 2 ? 2 : 0; }
// Swaps 1 and 2, where Map12 keeps them; both turn any other value into 0.
uint16_t Map21(uint32_t v) { return v == 1 ? 2 : v == 2 ? 1 : 0; }

// The two named ids have no row in the table, so they are tested first. The longest numbered name
// has 26 characters and fits the 48-byte buffers of OutModDocStrings. An unknown id returns false
// and leaves out untouched.
bool MediaName(uint32_t id, bool table_b, char* out, size_t size) {
  if (id == kMediaStationery) return std::snprintf(out, size, "stationery") > 0;
  if (id == kMediaPhotographic) return std::snprintf(out, size, "photographic") > 0;
  for (const MediaRow& r : kMediaTableA) {
    if (r.id != id) continue;
    unsigned n = r.n;
    if (table_b)
      for (const MediaRow& c : kMediaTableBChanges)
        if (c.id == id) n = c.n;
    return std::snprintf(out, size, "custom-media-type-mirel-%u", n) > 0;
  }
  return false;
}

// Folds ASCII letters only, which is enough for the profile names compared here. The loop stops at
// the first end of either string, and the last test then rejects a mere prefix, such as "zrkwprn"
// against "zrkwprn.icm".
bool EqualNoCase(const WCHAR* a, const char* b) {
  for (; *a != 0 && *b != 0; ++a, ++b) {
    const auto fold = [](uint32_t c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
    if (fold(*a) != fold(static_cast<unsigned char>(*b))) return false;
  }
  return *a == 0 && *b == 0;
}

bool IsDriverProfile(const WCHAR* name) {
  if (name == nullptr) return false;
  for (const char* p : kProfileNames)
    if (EqualNoCase(name, p)) return true;
  return false;
}

// Returns a pointer into path, not a copy, so it lives as long as path does. Without a separator
// it is the whole path; after a trailing separator it is the empty string.
const WCHAR* FileNameOf(const WCHAR* path) {
  const WCHAR* name = path;
  for (const WCHAR* p = path; *p != 0; ++p)
    if (*p == u'\\' || *p == u'/') name = p + 1;
  return name;
}

// A word past the end of the settings copy is dropped silently, so a short copy keeps no trace of
// the write.
void SetSetting(Pdev* pdev, uint32_t byte, uint32_t value) {
  if (byte / 4 < pdev->pd_SettingsCount) pdev->pd_Settings[byte / 4] = value;
}

}  // namespace

// Leaves *code untouched when the id isn't found.
bool OutModPaperCode(uint32_t paper_id, uint16_t* code) {
  for (const PaperRow& r : kPaperTable) {
    if (r.id == paper_id) {
      *code = r.code;
      return true;
    }
  }
  return false;
}

bool OutModMediaName(uint32_t media_id, bool table_b, char* out, size_t size) {
  return out != nullptr && size > 0 && MediaName(media_id, table_b, out, size);
}

// Works in two steps, and the second reads what the first has stored. With bytes 628 and 632 both
// 0 and word 162 equal to 1, the first step stores 0; if colour correction is 1, the second then
// replaces it with 1 or 2. When byte 628 or 632 is set, the value already in byte 468 goes
// straight to the second step.
void OutModSelectColorMatching(Pdev* pdev) {
  if (Set(pdev, kSetByte628) == 0 && Set(pdev, kSetByte632) == 0) {
    // 2 stands unless word 162 asks for 0 or the profile path names a file outside the driver's
    // own list; word 161 equal to 3 rules out that second case.
    uint32_t v = 2;
    if (Set(pdev, kSetFeature162) == 1) {
      v = 0;
    } else if (pdev->pd_ProfilePath != nullptr && pdev->pd_ProfilePath[0] != 0 &&
               !IsDriverProfile(FileNameOf(pdev->pd_ProfilePath)) && Set(pdev, kSetWord161) != 3) {
      v = 1;
    }
    SetSetting(pdev, kSetColorMatching, v);
  }
  if (Set(pdev, kSetColorMatching) == 0 && Set(pdev, kSetColorCorrection) == 1) {
    const bool named = pdev->pd_ProfileName != nullptr && pdev->pd_ProfileName[0] != 0;
    uint32_t v = 1;
    // Only whether item 4206 can be read matters; its value is not used.
    uint32_t unused = 0;
    if (!named && WordOr0(pdev, 4205) != 0 && QueryWord(pdev, 4206, &unused)) v = 2;
    // Only a name that is given can be "none of the driver's profiles".
    if (named && !IsDriverProfile(pdev->pd_ProfileName)) v = 2;
    SetSetting(pdev, kSetColorMatching, v);
  }
}

// Takes a writable device record because settling the colour matching changes settings byte 468.
// The record's name pointers lead into strings, so both must live equally long. On false the
// record is only partly filled and must not be passed on.
bool OutModFillDocRecord(Pdev* pdev, OutModDocRecord* r, OutModDocStrings* strings) {
  std::memset(r, 0, sizeof *r);
  std::memset(strings, 0, sizeof *strings);
  r->odr_Version = kOutModRecordVersion;
  const uint16_t mode = pdev->pd_ColorMode;
  if (mode == kColorMask8 || mode == kColorGrey8) {
    r->odr_BandFormat = pdev->pd_EraseColor != 0 ? kBandFormat8BitWhite : kBandFormat8BitBlack;
  } else if (mode < std::size(kBandFormatByMode) && kBandFormatByMode[mode] != 0) {
    r->odr_BandFormat = kBandFormatByMode[mode];
  } else {
    return false;
  }
  const bool landscape = (pdev->pd_Orientation & kOrientLandscape) != 0;
  // The long-edge flip counts only in landscape: portrait gives 0, plain landscape 1 and flipped
  // landscape 5.
  r->odr_Orientation = !landscape ? 0 : pdev->pd_LongEdgeFlip ? 5 : 1;
  r->odr_Word8 = Set(pdev, kSetItem4136Flag) == 1;
  r->odr_ImageWidth = pdev->pd_ImageWidth;
  r->odr_ImageHeight = pdev->pd_ImageHeight;
  r->odr_OverhangY = pdev->pd_OverhangY;
  r->odr_OverhangX = pdev->pd_OverhangX;
  r->odr_Word28 = 1;
  r->odr_Word32 = Set(pdev, kSetFeature37) == 1 || Set(pdev, kSetItem4136Flag) == 1;

  // The media part.
  uint16_t paper = 0;
  if (!OutModPaperCode(Set(pdev, kSetOutputPaperSize), &paper)) return false;
  r->odr_PaperCode = paper;
  uint32_t f = WordOr0(pdev, 292);
  // Item 292 supplies the starting bits. Custom paper forces bits 13 and 14 on and leaves bit 12
  // as answered; any other paper clears all three.
  if (paper == kPaperCodeCustom) {
    f |= Bit(13) | Bit(14);
  } else {
    f &= ~(Bit(12) | Bit(13) | Bit(14));
  }
  const bool duplex_front = (pdev->pd_Duplex & 1) != 0;
  r->odr_Words228[0] = duplex_front ? 1 : 0;
  r->odr_Words228[1] = duplex_front ? Set(pdev, kSetByte320) : 0;
  uint32_t g = WordOr0(pdev, 293) & ~(Bit(3) | Bit(4) | Bit(5));
  if (!duplex_front) g &= ~Bit(13);
  // Words228[0] is 1 whenever duplex_front holds, so bits 10 and 11 are cleared in just the cases
  // where bit 13 is.
  if (r->odr_Words228[0] == 0 && r->odr_Words228[1] == 0) g &= ~(Bit(10) | Bit(11));
  r->odr_FeatureF = f;
  r->odr_FeatureG = g;
  r->odr_Half48 = SetHalf(pdev, kSetHalf32);
  r->odr_ResX = pdev->pd_ResX;
  r->odr_ResY = pdev->pd_ResY;
  uint32_t v = 0;
  // An unanswered item leaves the field 0. Answers 0 and 1 pass through, 2 is written as 3, and
  // anything above 2 fails the whole record.
  if (QueryWord(pdev, 299, &v)) {
    if (v > 2) return false;
    r->odr_Half60 = static_cast<uint16_t>(v == 2 ? 3 : v);
  }
  std::memcpy(r->odr_Margins, pdev->pd_PlacementMargins, sizeof r->odr_Margins);
  if (QueryWord(pdev, 4263, &v)) {
    if (v > 11) return false;
    r->odr_Word80 = v;
  }
  r->odr_Word84 = Set(pdev, kSetBorderless) == 1;
  uint32_t flags[16] = {};
  const uint32_t nflags = QueryWords(pdev, 4105, flags, 16);
  // A flag beyond the number of words answered counts as off, so a short answer is enough.
  const auto flag = [&](uint32_t k) { return k < nflags && flags[k] == 1; };
  if (flag(3)) r->odr_Halves88[0] = SetHalf(pdev, kSetHalf44);
  if (flag(4)) r->odr_Halves88[1] = SetHalf(pdev, kSetHalf48);
  if (flag(5)) r->odr_Halves88[2] = SetHalf(pdev, kSetHalf52);
  if (flag(10)) r->odr_Halves88[3] = SetHalf(pdev, kSetHalf68);
  // Shares its slot with flag 10 and comes after it, so when both flags are on, byte 812 replaces
  // byte 68.
  if (flag(15)) r->odr_Halves88[3] = SetHalf(pdev, kSetHalf812);
  if (flag(9)) r->odr_Halves88[4] = SetHalf(pdev, kSetHalf588);
  // Bit 5 takes precedence over bit 4. With neither set, both name pointers stay null from the
  // clearing at the top.
  if ((f & Bit(5)) != 0) {
    std::snprintf(strings->media, sizeof strings->media, "%s", kCustomMediaName);
    r->odr_MediaName = strings->media;
    // One unit longer than the query may fill, so the text is always terminated, and it is empty
    // if nothing is written.
    WCHAR custom[kCustomMediaChars + 1] = {};
    uint32_t returned = 0;
    (void)PdevQueryCapability(PdevSourceOf(pdev), 4864, kCustomMediaChars * sizeof(WCHAR), custom, &returned);
    Utf8FromWideBounded(custom, kCustomMediaChars, strings->custom, sizeof strings->custom);
    r->odr_CustomMediaName = strings->custom;
  } else if ((f & Bit(4)) != 0) {
    if (!MediaName(Set(pdev, kSetMediaId), false, strings->media, sizeof strings->media)) return false;
    r->odr_MediaName = strings->media;
  }
  // Must come before byte 468 is read below, or odr_Half128 would be chosen from an unsettled
  // value.
  OutModSelectColorMatching(pdev);
  const uint32_t matching = Set(pdev, kSetColorMatching);
  // A non-zero colour mode decides alone and gives 4. Otherwise matching 2, or matching 0 with
  // colour correction 2, gives 1, and the rest give 6.
  r->odr_Half128 = Set(pdev, kSetColorMode) != 0                                              ? 4
                   : matching == 2 || (matching == 0 && Set(pdev, kSetColorCorrection) == 2) ? 1
                                                                                              : 6;
  r->odr_ImageSize[0] = pdev->pd_ImageSizeX;
  r->odr_ImageSize[1] = pdev->pd_ImageSizeY;
  r->odr_Halves140[0] = Set(pdev, kSetByte828) == 1;
  r->odr_Halves140[1] = Map12(Set(pdev, kSetByte824));
  r->odr_Halves140[2] = Set(pdev, kSetByte820) != 0;
  r->odr_Halves140[3] = Set(pdev, kSetWord169) == 1 ? 1 : 0;
  r->odr_Word148 = Set(pdev, kSetFeature148) == 1;
  r->odr_Half152 = Set(pdev, kSetOrientation) == 2;
  r->odr_Word156 = Set(pdev, kSetFeature37) == 1;
  r->odr_Word160 = Set(pdev, kSetFeature189) == 0;
  r->odr_Half166 = 1;
  if (duplex_front) {
    const uint32_t ext = Set(pdev, kSetExternalFlags);
    uint32_t item67[2] = {};
    const bool b20 = (ext & Bit(20)) != 0;
    const bool b22 = (ext & Bit(22)) != 0;
    // Value 3 needs bit 23 and both words of item 67, the second being 1. Failing that, bits 20
    // and 22 decide: exactly one set gives 0, both or neither give 2. With only bit 22 set,
    // odr_Half166 is 0 and odr_Half164 is 1.
    if ((ext & Bit(23)) != 0 && QueryWords(pdev, 67, item67, 2) == 2 && item67[1] == 1) {
      r->odr_Half166 = 3;
    } else {
      r->odr_Half166 = b20 != b22 ? 0 : 2;
    }
    if (b22) r->odr_Half164 = 1;
  }
  r->odr_Word168 = Set(pdev, kSetColorMode) == 0;
  r->odr_Half172 = 5;
  static constexpr uint16_t kMap816[] = {0, 1, 3, 5, 6, 7};
  // Read as signed 16 bits, so 0xFFFF is -1 and falls outside the range check instead of indexing
  // the map. A value of 3 gives 5; anything outside 1 to 5 gives 0.
  const auto v816 = static_cast<int16_t>(Set(pdev, kSetHalf816));
  r->odr_Half188 = v816 >= 1 && v816 <= 5 ? kMap816[v816] : 0;
  r->odr_PaperWidth = Set(pdev, kSetOutputPaperWidth);
  r->odr_PaperHeight = Set(pdev, kSetOutputPaperHeight);
  r->odr_Words228[2] = (pdev->pd_Duplex & 2) != 0 ? 1 : 0;
  // Overrides the line above for a monochrome job whose copy number has reached the job's copy
  // count.
  if (pdev->pd_Monochrome && pdev->pd_JobCopies == pdev->pd_CopyNumber) r->odr_Words228[2] = 0;
  r->odr_Half240 = Set(pdev, kSetByte856) == 1 ? 1 : 2;
  const uint32_t kind = Set(pdev, kSetPaperKind);
  r->odr_Half242 = Set(pdev, kSetByte888) == 1 && (kind == 2 || kind == 4) ? 1 : 2;
  r->odr_Half252 = Set(pdev, kSetByte832) != 0;
  r->odr_Word256 = Set(pdev, kSetFeature209) == 1;
  r->odr_Word260 = 1;
  r->odr_Half360 = Map21(kind);
  r->odr_Half362 = Map21(Set(pdev, kSetByte564));
  // Uses its own buffer because both names can be present at once: media id 322 can give N = 12 in
  // media and 36 in media_b.
  if ((g & Bit(19)) != 0) {
    if (!MediaName(Set(pdev, kSetMediaId), true, strings->media_b, sizeof strings->media_b)) return false;
    r->odr_MediaNameB = strings->media_b;
  }
  r->odr_Half376 = Map12(Set(pdev, kSetWord111));
  return true;
}

void OutModFillPageRecord(const Pdev* pdev, OutModPageRecord* r) {
  std::memset(r, 0, sizeof *r);
  r->opr_PageNumber = pdev->pd_PageNumber;
  r->opr_Turned = (pdev->pd_Orientation & kOrientTurned) != 0;
  r->opr_CopyNumber = pdev->pd_CopyNumber;
  // True while the copy index is below the number of copies, or whatever the count when the state
  // flag is set.
  r->opr_MoreCopies = (pdev->pd_StateFlags & kStatePageOption) != 0 || pdev->pd_CopyIndex < pdev->pd_Copies;
  const uint32_t source = Set(pdev, kSetPaperSource);
  r->opr_FeedKind = source == 4 || source == 277 ? 1 : source == 263 || source == 287 ? 2 : 0;
  const uint32_t copy_mode = Set(pdev, kSetFeature226);
  r->opr_Byte24 = copy_mode == 1 ? 2 : copy_mode == 2 ? 1 : 3;
  // The mapping above holds only for paper kind 4 with print flags 1; every other combination goes
  // back to 3.
  if (Set(pdev, kSetPaperKind) != 4 || pdev->pd_PrintFlags != 1) r->opr_Byte24 = 3;
}

// The three job texts are borrowed pointers into the device record, so the result must not outlive
// it or a change of those texts.
OutModJobInputs OutModJobInputsOf(const Pdev* pdev) {
  OutModJobInputs in{};
  in.printer = pdev->pd_Printer;
  in.job_id = pdev->pd_JobId;
  in.word167 = Set(pdev, kSetWord167);
  in.byte852 = Set(pdev, kSetByte852);
  in.paper_source = Set(pdev, kSetPaperSource);
  in.duplex_method = Set(pdev, kSetDuplexMethod);
  in.print_flags = pdev->pd_PrintFlags;
  in.job_text1 = pdev->pd_JobText1;
  in.job_text2 = pdev->pd_JobText2;
  in.job_text3 = pdev->pd_JobText3;
  in.stamp_time = WordOr0(pdev, 4284) != 0;
  constexpr uint32_t kFeatureItems[5] = {290, 291, 294, 295, 296};
  for (int i = 0; i < 5; ++i) in.features[i] = WordOr0(pdev, kFeatureItems[i]);
  in.item4262 = WordOr0(pdev, 4262) != 0;
  uint32_t v = 0;
  // Readable and non-zero are kept apart, so an item that answers 0 differs from one that gives no
  // answer.
  in.item4265_read = QueryWord(pdev, 4265, &v);
  in.item4265 = in.item4265_read && v != 0;
  in.item4279 = WordOr0(pdev, 4279) != 0;
  in.item4275 = WordOr0(pdev, 4275);
  in.keys = OutModReadCheckKeys();
  return in;
}

bool OutModGetPath(const Pdev* pdev, WCHAR* path, size_t chars) {
  if (pdev == nullptr || pdev->pd_DriverInfo == nullptr || pdev->pd_DriverInfo->pDriverPath == nullptr) return false;
  // The query may fill MAX_PATH characters and the array has one more, so the name stays
  // terminated. If the query fails, null is passed and the default file name is used.
  WCHAR name[MAX_PATH + 1] = {};
  uint32_t returned = 0;
  const bool named = PdevQueryCapability(PdevSourceOf(pdev), 4155, MAX_PATH * sizeof(WCHAR), name, &returned);
  return OutModGetPath(pdev->pd_DriverInfo->pDriverPath, named ? name : nullptr, path, chars);
}

bool OutModLoad(Pdev* pdev) {
  // Refuses a second load, which would overwrite the table pointer of a module still in use.
  if (pdev == nullptr || pdev->pd_OutMod != nullptr) return false;
  WCHAR path[MAX_PATH];
  if (!OutModGetPath(pdev, path, MAX_PATH)) return false;
  return OutModLoad(path, OutModJobInputsOf(pdev), pdev, &pdev->pd_OutMod, &pdev->pd_OutModJob);
}

bool OutModUnload(Pdev* pdev) {
  if (pdev == nullptr) return false;
  // Passes the addresses of both fields so that the call can clear them, after which OutModLoad
  // may run again.
  return OutModUnload(pdev, &pdev->pd_OutMod, &pdev->pd_OutModJob);
}

bool OutModStartDoc(Pdev* pdev) {
  // Tested before the record is built, since building it queries capabilities and may change
  // settings byte 468.
  if (pdev == nullptr || pdev->pd_OutMod == nullptr || pdev->pd_OutModJob == nullptr) return false;
  OutModDocRecord record;
  // Holds the text the record points to, so it must stay in scope until the call below returns.
  OutModDocStrings strings;
  if (!OutModFillDocRecord(pdev, &record, &strings)) return false;
  return OutModStartDoc(pdev->pd_OutMod, pdev->pd_OutModJob, &record);
}

// Only the device record is tested here; the table and job handle are left to the overload that
// takes them.
bool OutModEndDoc(Pdev* pdev) { return pdev != nullptr && OutModEndDoc(pdev->pd_OutMod, pdev->pd_OutModJob); }

bool OutModStartPage(Pdev* pdev) {
  if (pdev == nullptr) return false;
  OutModPageRecord record;
  OutModFillPageRecord(pdev, &record);
  // The module gets the device record's own settings words, not a copy, including any colour
  // matching value stored by OutModStartDoc.
  return OutModStartPage(pdev->pd_OutMod, pdev->pd_OutModJob, &record, pdev->pd_Settings, pdev->pd_SettingsCount);
}

bool OutModEndPage(Pdev* pdev) { return pdev != nullptr && OutModEndPage(pdev->pd_OutMod, pdev->pd_OutModJob); }

bool OutModSendData(const void* data, uint32_t size, uint32_t last, Pdev* pdev) {
  return pdev != nullptr && OutModSendData(data, size, last, pdev->pd_OutMod, pdev->pd_OutModJob);
}
