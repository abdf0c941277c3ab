// The counting rules of the usage log: which counters a job adds when its job stage opens
// and which each page adds when it begins output. Counters are named, resolved to words at
// compile time; the rules add to 32-bit block words and the 16-bit limit is the flush's.
#include <cstring>

#include "driver/settings/devmode.h"
#include "driver/settings/spooler_utils.h"
#include "driver/settings/usage_log.h"
#include "driver/settings/wide_text.h"
#include "platform/spooler/win_spool.h"
#include "platform/win_base.h"

namespace {

constexpr uint16_t kQualityListItem = 4118;  // print-quality entries {value, level, code, w3, flag}
constexpr uint16_t kFormModesItem = 4247;    // allowed values of the form mode
// As the value of ps_Word169 this cuts counting short: the job adds CLR_FORM alone, and its pages
// skip the media, size, duplex, sheet and colour counters.
constexpr uint32_t kFormModeRegister = 3;
constexpr uint32_t kSaveToPrinterWord = 213;
constexpr uint32_t kOnePageLayoutWord = 229;
constexpr uint32_t kCustomPaper = 256;
constexpr int32_t kCustomOver676 = 67600;   // 0.01 mm
// Tested with >=, so 35561 means more than 355.6 mm, while kCustomOver676 is tested with > at
// exactly 676 mm.
constexpr int32_t kCustomOver3556 = 35561;
// Stands in when the quality list cannot be had or flags no entry as the default.
constexpr uint32_t kDefaultQuality = 3;

// The counting functions and the three settings-based counter getters check this before touching
// the settings or the block. The getters answer 0 when it fails, which their callers hand to Add
// as no counter.
bool Complete(const UsageLogContext* c) {
  return c != nullptr && c->ul_Printer != nullptr && c->ul_SettingsCount != 0 && c->ul_Settings != nullptr &&
         c->ul_DataFileLibrary != nullptr && c->ul_DataFilePath != nullptr && c->ul_Block != nullptr &&
         c->ul_BlockSize != 0;
}

// A settings word; words the record does not carry read as 0.
uint32_t Word(const UsageLogContext* c, uint32_t index) {
  // Both limits matter: the first is how many words the record really carries, the second the size
  // of the array. Since an absent word reads as 0, every test for 0 also matches a short record; a
  // missing ps_ColorMode, for instance, counts as colour.
  return index < c->ul_SettingsCount && index < kPrivateSettingsWords ? c->ul_Settings->ps_Words[index] : 0;
}

// Takes lookup results unchecked, so a 0 for no counter must fall below kUsageFirstCounter. The
// same lower bound keeps the header words 0, 1 and 3, which CountJobUsageCurrent writes, from
// being counted up.
void Add(UsageLogContext* c, uint32_t word) {
  if (word >= kUsageFirstCounter && word < kUsageWords) ++c->ul_Block[word];
}

// Maps a settings value to a result word. The result is usually a counter's index in the block,
// but the sheet tables store a group or class number in it.
struct ValueCounter {
  uint32_t value;
  uint32_t word;
};

// Returns the first match by linear search and 0 for a value not listed, so no entry may use 0 as
// its result.
template <size_t N>
uint32_t Lookup(const ValueCounter (&table)[N], uint32_t value) {
  for (const ValueCounter& e : table) {
    if (e.value == value) return e.word;
  }
  return 0;
}

// Media values of the counter pairs, default-quality counter named; the other is the next word.
constexpr ValueCounter kMediaPairs[] = {
    {303, UsageWord("MT_GL1_D")}, {314, UsageWord("MT_GL1_D")}, {333, UsageWord("MT_GL1_D")},
    {9319, UsageWord("MT_GL1_D")}, {295, UsageWord("MT_SG1_D")}, {304, UsageWord("MT_PT1_D")},
    {319, UsageWord("MT_PT1_D")}, {305, UsageWord("MT_PR2_D")}, {277, UsageWord("MT_GP1_D")},
    {317, UsageWord("MT_GP1_D")}, {320, UsageWord("MT_GP1_D")}, {334, UsageWord("MT_GP1_D")},
    {9353, UsageWord("MT_GP1_D")}, {339, UsageWord("MT_UH1_D")}, {9361, UsageWord("MT_UH1_D")},
    {318, UsageWord("MT_PM1_D")}, {9318, UsageWord("MT_PM1_D")}, {284, UsageWord("MT_MP1_D")},
    {321, UsageWord("MT_MP1_D")}, {285, UsageWord("MT_SP1_D")}, {281, UsageWord("MT_PR1_D")},
    {308, UsageWord("MT_PR1_D")}, {271, UsageWord("MT_HR1_D")}, {312, UsageWord("MT_GOT1_D")},
    {316, UsageWord("MT_GOT1_D")}, {313, UsageWord("MT_GOT2_D")}, {337, UsageWord("MT_GOP_D")},
    {346, UsageWord("MT_PO_D")}, {283, UsageWord("MT_VQH1_D")}, {307, UsageWord("MT_HGKK_D")},
    {309, UsageWord("MT_HGKA_D")}, {322, UsageWord("MT_HGKA_D")}, {323, UsageWord("MT_HGKA_D")},
    {324, UsageWord("MT_HGKA_D")}, {263, UsageWord("MT_ENV_D")}, {293, UsageWord("MT_FAPR_D")},
    {294, UsageWord("MT_FAOT_D")}, {310, UsageWord("MT_FAOT_D")}, {311, UsageWord("MT_FAOT2_D")},
    {302, UsageWord("MT_FAME_D")}, {297, UsageWord("MT_FAPM_D")}, {335, UsageWord("MT_FAS_D")},
    {9320, UsageWord("MT_FAS_D")}, {344, UsageWord("MT_FAR_D")}, {9360, UsageWord("MT_FAR_D")},
    {299, UsageWord("MT_BO_D")}, {298, UsageWord("MT_CA_D")}, {345, UsageWord("MT_JP_D")},
    {325, UsageWord("MT_PHU_BOX_D")}, {326, UsageWord("MT_PHA_BOX_D")}, {327, UsageWord("MT_FAA_BOX_D")},
    {328, UsageWord("MT_FATA_BOX_D")}, {329, UsageWord("MT_JP_BOX_D")}, {330, UsageWord("MT_CA_BOX_D")},
    {331, UsageWord("MT_FAHD_BOX_D")}, {332, UsageWord("MT_LABEL_D")}, {282, UsageWord("MT_VQGC_D")},
    {9363, UsageWord("MT_VQGC_D")}, {338, UsageWord("MT_CS_D")}, {9364, UsageWord("MT_CS_D")},
    {287, UsageWord("MT_CD1_D")}, {288, UsageWord("MT_CDOT_D")}, {306, UsageWord("MT_PAC_D")},
    {315, UsageWord("MT_LST_D")}, {343, UsageWord("MT_BRT_D")}, {17448, UsageWord("MT_BRT_D")},
    {341, UsageWord("MT_LFIT_D")}, {9472, UsageWord("MT_LFIT_D")}, {342, UsageWord("MT_DFIT_D")},
    {9369, UsageWord("MT_DFIT_D")}, {347, UsageWord("MT_TP_D")}, {348, UsageWord("MT_PB_D")},
    {349, UsageWord("MT_ME_D")}, {350, UsageWord("MT_DP_D")}, {351, UsageWord("MT_THINP_D")},
    {352, UsageWord("MT_G_LABEL_D")},
};
// Each pair is adjacent in the table, the "_O" counter right after its "_D" one.
constexpr bool MediaPairsAdjacent() {
  // GetMediaCounter reaches the second counter of a pair as the word plus one, so this layout must
  // hold or the wrong counter would grow. For MT_GL1_D the next name has to be MT_GL1_O;
  // reordering the counter names breaks the build instead of the log.
  for (const ValueCounter& e : kMediaPairs) {
    const std::string_view d = UsageCounterName(e.word);
    const std::string_view o = UsageCounterName(e.word + 1);
    // The size tests come first because the later substr calls subtract 2 from the lengths, which
    // would wrap for a shorter name.
    if (d.size() < 2 || d.substr(d.size() - 2) != "_D" || o.size() != d.size() ||
        o.substr(0, o.size() - 2) != d.substr(0, d.size() - 2) || o.substr(o.size() - 2) != "_O") {
      return false;
    }
  }
  return true;
}
static_assert(MediaPairsAdjacent());
constexpr bool MediaValuesUnique() {
  for (const ValueCounter& a : kMediaPairs) {
    // Every entry meets itself once in the inner loop, so a count of 1 means the value is unique.
    uint32_t seen = 0;
    for (const ValueCounter& b : kMediaPairs) seen += a.value == b.value ? 1 : 0;
    // Media 1 and 262 are refused because GetMediaCounter handles them before it searches this
    // table; an entry for them would never be reached.
    if (seen != 1 || a.value == 1 || a.value == 262) return false;
  }
  return true;
}
// The entry count is pinned too, so adding or dropping a media value means changing 76 here as
// well.
static_assert(sizeof kMediaPairs / sizeof kMediaPairs[0] == 76 && MediaValuesUnique());

// Plain media has counters by quality value rather than a default/other pair, and a further one
// when printed borderless.
constexpr uint32_t kPlainMedia = 1;
constexpr uint32_t kHagakiMedia = 262;

// Indexed by quality minus 1 for qualities 1 to 4. Any other quality, 0 included, goes to
// MT_PLAIN_5 in GetMediaCounter.
constexpr uint32_t kPlainByQuality[] = {UsageWord("MT_PLAIN_1"), UsageWord("MT_PLAIN_2"), UsageWord("MT_PLAIN_3"),
                                        UsageWord("MT_PLAIN_4")};

struct PaperCounter {
  // Both ends belong to the range: {288, 289} covers two values and {9, 9} one.
  uint32_t first, last;  // output paper values
  uint32_t word, borderless_word;  // borderless 0: the same counter
};

constexpr PaperCounter kPaperCounters[] = {
    {1, 1, UsageWord("SIZE_LETTER"), UsageWord("SIZE_LETTER_BDLS")},
    {3, 3, UsageWord("SIZE_11x17"), UsageWord("SIZE_11x17_BDLS")},
    {5, 5, UsageWord("SIZE_LEGAL"), 0},
    {8, 8, UsageWord("SIZE_A3"), UsageWord("SIZE_A3_BDLS")},
    {9, 9, UsageWord("SIZE_A4"), UsageWord("SIZE_A4_BDLS")},
    {11, 11, UsageWord("SIZE_A5"), 0},
    {12, 12, UsageWord("SIZE_B4"), 0},
    {13, 13, UsageWord("SIZE_B5"), 0},
    {14, 14, UsageWord("SIZE_FOOLSCAP"), 0},
    {20, 20, UsageWord("SIZE_ENV_COM10"), 0},
    {24, 24, UsageWord("SIZE_17x22"), UsageWord("SIZE_17x22_BDLS")},
    {27, 27, UsageWord("SIZE_ENV_DL"), 0},
    {28, 28, UsageWord("SIZE_ENV_C5"), 0},
    {37, 37, UsageWord("SIZE_ENV_MONARCH"), 0},
    {43, 43, UsageWord("SIZE_HAGAKI"), UsageWord("SIZE_HAGAKI_BDLS")},
    {66, 66, UsageWord("SIZE_A2"), UsageWord("SIZE_A2_BDLS")},
    {69, 69, UsageWord("SIZE_HAGAKI2"), 0},
    {70, 70, UsageWord("SIZE_A6"), 0},
    {72, 72, UsageWord("SIZE_ENV_KAKU3"), 0},
    {73, 73, UsageWord("SIZE_ENV_CHOU3"), 0},
    {74, 74, UsageWord("SIZE_ENV_CHOU4"), 0},
    {88, 88, UsageWord("SIZE_B6"), 0},
    {91, 91, UsageWord("SIZE_ENV_YOU4"), 0},
    {256, 256, UsageWord("SIZE_CUSTOM"), 0},
    {257, 257, UsageWord("SIZE_B3"), 0},
    {274, 274, UsageWord("SIZE_A3PLUS"), UsageWord("SIZE_A3PLUS_BDLS")},
    {277, 277, UsageWord("SIZE_ENV_YOU6"), 0},
    {278, 278, UsageWord("SIZE_L"), UsageWord("SIZE_L_BDLS")},
    {279, 279, UsageWord("SIZE_2L"), UsageWord("SIZE_2L_BDLS")},
    {280, 280, UsageWord("SIZE_4x6"), UsageWord("SIZE_4x6_BDLS")},
    {281, 281, UsageWord("SIZE_CDR"), 0},
    {282, 282, UsageWord("SIZE_CARD"), UsageWord("SIZE_CARD_BDLS")},
    {283, 283, UsageWord("SIZE_5x7"), UsageWord("SIZE_5x7_BDLS")},
    {285, 285, UsageWord("SIZE_ENV_YOU1"), 0},
    {286, 286, UsageWord("SIZE_ENV_YOU2"), 0},
    {287, 287, UsageWord("SIZE_ENV_YOU3"), 0},
    {288, 289, UsageWord("SIZE_CDR"), 0},
    {291, 294, UsageWord("SIZE_ART"), 0},
    {295, 295, UsageWord("SIZE_4x8"), UsageWord("SIZE_4x8_BDLS")},
    {296, 296, UsageWord("SIZE_14x17"), UsageWord("SIZE_14x17_BDLS")},
    {297, 297, UsageWord("SIZE_10x12"), UsageWord("SIZE_10x12_BDLS")},
    {298, 298, UsageWord("SIZE_8x10"), UsageWord("SIZE_8x10_BDLS")},
    {299, 301, UsageWord("SIZE_CDR"), 0},
    {302, 305, UsageWord("SIZE_ART"), 0},
    {306, 306, UsageWord("SIZE_CDR"), 0},
    {308, 308, UsageWord("SIZE_PAC_5x7"), 0},
    {309, 309, UsageWord("SIZE_PAC_8x10"), 0},
    {310, 312, UsageWord("SIZE_CDR"), 0},
    {313, 315, UsageWord("SIZE_ART"), 0},
    {316, 317, UsageWord("SIZE_CDR"), 0},
    {318, 322, UsageWord("SIZE_ART"), 0},
    {323, 323, UsageWord("SIZE_CDR"), 0},
    {324, 324, UsageWord("SIZE_ART"), 0},
    {325, 325, UsageWord("SIZE_FS"), 0},
    {326, 326, UsageWord("SIZE_OFICIO"), 0},
    {327, 327, UsageWord("SIZE_MOFICIO"), 0},
    {328, 328, UsageWord("SIZE_EXECUTIVE"), 0},
    {329, 329, UsageWord("SIZE_BOFICIO"), 0},
    {330, 336, UsageWord("SIZE_ART"), 0},
    {337, 337, UsageWord("SIZE_127x127_SQUARE"), UsageWord("SIZE_127x127_SQUARE_BDLS")},
    {338, 338, UsageWord("SIZE_CDR"), 0},
    {339, 339, UsageWord("SIZE_7x10"), UsageWord("SIZE_7x10_BDLS")},
    {340, 340, UsageWord("SIZE_305x305_SQUARE"), UsageWord("SIZE_305x305_SQUARE_BDLS")},
    {341, 341, UsageWord("SIZE_102x102_SQUARE"), UsageWord("SIZE_102x102_SQUARE_BDLS")},
    {342, 342, UsageWord("SIZE_CDR"), 0},
    {343, 343, UsageWord("SIZE_89x89_SQUARE"), UsageWord("SIZE_89x89_SQUARE_BDLS")},
    {344, 344, UsageWord("SIZE_210x594MM"), UsageWord("SIZE_210x594MM_BDLS")},
    {345, 345, UsageWord("SIZE_ART"), 0},
    {346, 346, UsageWord("SIZE_B6H"), 0},
    {347, 347, UsageWord("SIZE_ENV_CHOU40"), 0},
    {348, 348, UsageWord("SIZE_ENV_KAKU4"), 0},
    {349, 349, UsageWord("SIZE_ENV_KAKU5"), 0},
    {350, 350, UsageWord("SIZE_ENV_KAKU6"), 0},
    {351, 351, UsageWord("SIZE_ENV_KAKU7"), 0},
    {352, 352, UsageWord("SIZE_ENV_KAKU8"), 0},
};

constexpr bool PaperRangesOrdered() {
  uint32_t next = 0;
  for (const PaperCounter& p : kPaperCounters) {
    // next is the lowest value the following entry may start at. After {288, 289} it is 290, so
    // {291, 294} passes, while an entry starting at 289 would stop the build. With no overlaps, at
    // most one entry can match a paper value, and the table's order cannot change a result.
    if (p.first < next || p.last < p.first) return false;
    next = p.last + 1;
  }
  return true;
}
static_assert(PaperRangesOrdered());

// Several sources share a counter, such as 266, 267 and 271 under PS_CAS1. A value not listed here
// becomes PS_OTHER in GetPaperSourceCounter.
constexpr ValueCounter kSourceCounters[] = {
    {7, UsageWord("PS_ASF1")},       {266, UsageWord("PS_CAS1")},     {267, UsageWord("PS_CAS1")},
    {271, UsageWord("PS_CAS1")},     {273, UsageWord("PS_CAS1")},     {275, UsageWord("PS_CAS1")},
    {278, UsageWord("PS_CAS1")},     {279, UsageWord("PS_CAS1")},     {282, UsageWord("PS_CAS1")},
    {286, UsageWord("PS_CAS1")},     {276, UsageWord("PS_AUTO")},     {269, UsageWord("PS_CONT")},
    {272, UsageWord("PS_FRONT")},    {274, UsageWord("PS_FRONT")},    {4, UsageWord("PS_MANUAL")},
    {277, UsageWord("PS_MANUAL")},   {289, UsageWord("PS_MANUAL_TRAY")}, {268, UsageWord("PS_SWITCH")},
    {283, UsageWord("PS_CAS_CAS1")}, {284, UsageWord("PS_CAS_CAS2")}, {285, UsageWord("PS_CAS_AUTO")},
};

// Sheet-type counters: paper group x media class; 0 where the table has no counter.
// Numbered from 1, so that Lookup's 0 means not listed.
enum SheetGroup { kGroupA4L = 1, kGroupA3, kGroupA3P, kGroupLKG, kSheetGroupsEnd };
// The order of these enumerators is the column order of kSheetCounters, as SheetGroup's is its row
// order. A new one goes before the End value, which sizes the table, and needs its column or row
// added at the same place.
enum SheetClass { kGL1 = 1, kSG1, kPT1, kGP1, kUH1, kMP1, kFAPR, kFAME, kCA, kLST, kSheetClassesEnd };

// Here the second field is a SheetGroup, not a block word. Papers missing from the list belong to
// no group and add no sheet counter.
constexpr ValueCounter kSheetGroupOf[] = {
    {1, kGroupA4L},   {9, kGroupA4L},   {291, kGroupA4L}, {294, kGroupA4L}, {302, kGroupA4L}, {304, kGroupA4L},
    {313, kGroupA4L}, {315, kGroupA4L}, {319, kGroupA4L}, {321, kGroupA4L}, {330, kGroupA4L}, {331, kGroupA4L},
    {8, kGroupA3},    {292, kGroupA3},  {303, kGroupA3},  {314, kGroupA3},  {320, kGroupA3},  {332, kGroupA3},
    {274, kGroupA3P}, {293, kGroupA3P}, {305, kGroupA3P}, {318, kGroupA3P}, {322, kGroupA3P}, {333, kGroupA3P},
    {278, kGroupLKG}, {280, kGroupLKG},
};
// Covers only some of the media that have counter pairs; the rest add no sheet counter. Several
// media can fall into one class, as 303, 314, 333 and 9319 do into kGL1.
constexpr ValueCounter kSheetClassOf[] = {
    {303, kGL1},  {314, kGL1}, {333, kGL1}, {9319, kGL1}, {295, kSG1}, {304, kPT1}, {319, kPT1},
    {277, kGP1},  {317, kGP1}, {320, kGP1}, {334, kGP1},  {9353, kGP1}, {339, kUH1}, {9361, kUH1},
    {284, kMP1},  {321, kMP1}, {293, kFAPR}, {302, kFAME}, {298, kCA}, {315, kLST},
};
// Read as [group - 1][class - 1]. Paper 9 is group 1 and media 295 is class 2, so the cell is
// [0][1], ST_A4L_SG1. The zeros in the last row pass through Add without counting.
constexpr uint32_t kSheetCounters[kSheetGroupsEnd - 1][kSheetClassesEnd - 1] = {
    {UsageWord("ST_A4L_GL1"), UsageWord("ST_A4L_SG1"), UsageWord("ST_A4L_PT1"), UsageWord("ST_A4L_GP1"),
     UsageWord("ST_A4L_UH1"), UsageWord("ST_A4L_MP1"), UsageWord("ST_A4L_FAPR"), UsageWord("ST_A4L_FAME"),
     UsageWord("ST_A4L_CA"), UsageWord("ST_A4L_LST")},
    {UsageWord("ST_A3_GL1"), UsageWord("ST_A3_SG1"), UsageWord("ST_A3_PT1"), UsageWord("ST_A3_GP1"),
     UsageWord("ST_A3_UH1"), UsageWord("ST_A3_MP1"), UsageWord("ST_A3_FAPR"), UsageWord("ST_A3_FAME"),
     UsageWord("ST_A3_CA"), UsageWord("ST_A3_LST")},
    {UsageWord("ST_A3P_GL1"), UsageWord("ST_A3P_SG1"), UsageWord("ST_A3P_PT1"), UsageWord("ST_A3P_GP1"),
     UsageWord("ST_A3P_UH1"), UsageWord("ST_A3P_MP1"), UsageWord("ST_A3P_FAPR"), UsageWord("ST_A3P_FAME"),
     UsageWord("ST_A3P_CA"), UsageWord("ST_A3P_LST")},
    {UsageWord("ST_LKG_GL1"), UsageWord("ST_LKG_SG1"), UsageWord("ST_LKG_PT1"), UsageWord("ST_LKG_GP1"),
     UsageWord("ST_LKG_UH1"), UsageWord("ST_LKG_MP1"), 0, 0, 0, UsageWord("ST_LKG_LST")},
};

// One row of the option table. With kNotZero the value field is not looked at, and any non-zero
// word counts.
struct OptionRule {
  uint32_t word;
  enum Test : uint8_t { kEquals, kNotZero } test;
  uint32_t value;
  uint32_t counter;
};
// Job options that each add one counter when their word holds the value.
constexpr OptionRule kOptionRules[] = {
    {ps_Feature85, OptionRule::kEquals, 1, UsageWord("PRN_PREVIEW")},
    {ps_Feature37, OptionRule::kEquals, 1, UsageWord("PRN_180ROTATE")},
    {ps_DuplexMethod, OptionRule::kEquals, 1, UsageWord("PRN_MDUPLEX")},
    {ps_PageOption65, OptionRule::kEquals, 1, UsageWord("PRN_STAMP")},
    {ps_PageOption68, OptionRule::kEquals, 1, UsageWord("PRN_BACKGROUND")},
    {ps_Feature132, OptionRule::kNotZero, 0, UsageWord("PRN_SPECIFYMARGIN")},
    {ps_ReverseOrder, OptionRule::kEquals, 1, UsageWord("PRN_FROMLP")},
    {ps_Word212, OptionRule::kEquals, 2, UsageWord("PRN_USEINK_BK")},
    {ps_Word212, OptionRule::kEquals, 1, UsageWord("PRN_USEINK_CL")},
    {ps_PhotoOption41, OptionRule::kEquals, 1, UsageWord("PRN_ILLUST")},
    {ps_PhotoOption43, OptionRule::kEquals, 1, UsageWord("PRN_MONOEFFECT")},
    {ps_PhotoOption38, OptionRule::kEquals, 1, UsageWord("PRN_VARIT")},
    {ps_PhotoOption39, OptionRule::kEquals, 1, UsageWord("PRN_POPRO")},
    {ps_PhotoOption98, OptionRule::kEquals, 1, UsageWord("PRN_NOISE")},
    {ps_Word167, OptionRule::kEquals, 1, UsageWord("PRN_LCPRINT")},
    {ps_Feature189, OptionRule::kEquals, 1, UsageWord("PRN_ROTATE_RIGHT")},
    {kSaveToPrinterWord, OptionRule::kEquals, 1, UsageWord("PRN_SAVE_TO_PRNTER")},
    {ps_Word204, OptionRule::kNotZero, 0, UsageWord("PRN_INK_DRY")},
    {ps_Word205, OptionRule::kNotZero, 0, UsageWord("PRN_HEAD_HEIGHT")},
    {ps_Word206, OptionRule::kNotZero, 0, UsageWord("PRN_CALIB_VALUE")},
    {ps_Word207, OptionRule::kEquals, 1, UsageWord("PRN_1WAY")},
    {ps_Word208, OptionRule::kNotZero, 0, UsageWord("PRN_PAPER_VACUUM")},
    {ps_Feature214, OptionRule::kEquals, 1, UsageWord("PRN_BARCODE_MODE")},
    {ps_Feature222, OptionRule::kEquals, 1, UsageWord("PRN_IMPROVE_BLEED")},
    {ps_Feature226, OptionRule::kEquals, 1, UsageWord("PRN_AGM_ON")},
    {ps_Feature226Requested, OptionRule::kEquals, 2, UsageWord("PRN_AGM_PRNT")},
    {kOnePageLayoutWord, OptionRule::kEquals, 1, UsageWord("PRN_1PAGE_LAYOUT_1IN1")},
};

// Layout kinds not listed add nothing, because Lookup's 0 is dropped by Add.
constexpr ValueCounter kLayoutCounters[] = {
    {1, UsageWord("PRN_SCALED")}, {2, UsageWord("PRN_LAYOUT")},  {3, UsageWord("PRN_POSTER")},
    {4, UsageWord("PRN_BOOKLET")}, {7, UsageWord("PRN_FITPAGE")}, {8, UsageWord("PRN_PATTERN")},
};
// Matched exactly, so a preset value between two of these adds no counter.
constexpr ValueCounter kPresetCounters[] = {
    {1000, UsageWord("PSET_DEF")},   {2000, UsageWord("PSET_DOC")}, {3000, UsageWord("PSET_ECO")},
    {4000, UsageWord("PSET_PHOTO")}, {6000, UsageWord("PSET_ENV")}, {7000, UsageWord("PSET_GC")},
};
// Position is the bit number in the preview flags. The loop in CountJobUsageCurrent runs over 12
// bits, so a new entry needs that bound raised with it.
constexpr uint32_t kPreviewCounters[] = {
    UsageWord("PRV_MEDIATYPE"), UsageWord("PRV_PSOURCE"), UsageWord("PRV_GRAYSCALE"), UsageWord("PRV_DUPLEX"),
    UsageWord("PRV_COPY"),      UsageWord("PRV_LAYOUT"),  UsageWord("PRV_DETAIL"),    UsageWord("PRV_COMBINE"),
    UsageWord("PRV_MODIFY"),    UsageWord("PRV_HISTORY"), UsageWord("PRV_ADJUST"),    UsageWord("PRV_DEVICESTAGE"),
};

// min_length is for the whole port name and may exceed the prefix: for USB it is 6, so USB001
// matches and USB1 does not.
struct PortRule {
  const char16_t* prefix;
  uint32_t min_length;
  uint32_t counter;
};
// Searched in order, first match wins. No prefix here begins another, so the order does not affect
// the result at present; a new overlapping prefix would have to stand before the shorter one.
constexpr PortRule kPortRules[] = {
    {u"USB", 6, UsageWord("IF_USB")},     {u"BTH", 6, UsageWord("IF_BT_M")},  {u"TBP", 4, UsageWord("IF_BT_T")},
    {u"ZRKWNP_", 7, UsageWord("IF_KWNP")}, {u"IR", 2, UsageWord("IF_IR")},     {u"WSD-", 4, UsageWord("IF_WSD")},
    {u"\\\\", 2, UsageWord("IF_ADDPORT")}, {u"FILE:", 5, UsageWord("IF_FILE")},
};

bool StartsWith(const WCHAR* s, size_t length, const char16_t* prefix, uint32_t min_length) {
  const size_t n = std::char_traits<char16_t>::length(prefix);
  // The length tests run before memcmp, so it never reads past the end of a short name. Comparing
  // bytes makes the match case-sensitive.
  return length >= min_length && length >= n && std::memcmp(s, prefix, n * sizeof(WCHAR)) == 0;
}

// Gives the print quality that the capability database flags as the default, which decides between
// the two counters of a media pair.
uint32_t DefaultQuality(UsageLogContext* c) {
  uint32_t quality = kDefaultQuality;
  uint32_t size = 0;
  void* answer = nullptr;
  if (QueryLogItem(c, kQualityListItem, &size, &answer, nullptr, kUsageDriverDatabase)) {
    const auto* words = static_cast<const uint32_t*>(answer);
    // Entries are five words, 20 bytes, and the division drops an incomplete last one. With size
    // 60 there are three; if the third has its flag, words[14], set to 1, the result is its value,
    // words[10]. The first flagged entry wins.
    for (uint32_t e = 0; e < size / 20; ++e) {
      if (words[e * 5 + 4] == 1) {
        quality = words[e * 5];
        break;
      }
    }
    // A successful query leaves the block to this function, so it is freed whether or not a
    // default was found.
    GlobalFree(answer);
  }
  return quality;
}

// Tells whether the database lists 0 among the allowed form modes. A failed query counts as not
// allowed, so CLR_AUTO is then not added.
bool FormModeZeroAllowed(UsageLogContext* c) {
  uint32_t size = 0;
  void* answer = nullptr;
  if (!QueryLogItem(c, kFormModesItem, &size, &answer, nullptr, kUsageDriverDatabase)) return false;
  bool found = false;
  const auto* words = static_cast<const uint32_t*>(answer);
  for (uint32_t i = 0; i < size / 4 && !found; ++i) found = words[i] == 0;
  GlobalFree(answer);
  return found;
}

// A weaker test than Complete: it covers just the context, its block and its writer, and comes
// before the kind is looked at.
bool HasWriter(const UsageLogContext* c) { return c != nullptr && c->ul_Block != nullptr && c->ul_WriteAppInfo != nullptr; }

}  // namespace

// Picks the media counter from media type and quality. With default quality 3, media 303 at
// quality 3 gives MT_GL1_D and at quality 2 the word after it, MT_GL1_O.
uint32_t GetMediaCounter(UsageLogContext* c) {
  if (!Complete(c)) return 0;
  const uint32_t quality_default = DefaultQuality(c);
  const uint32_t media = Word(c, ps_MediaType);
  const uint32_t quality = Word(c, ps_PrintQuality);
  if (media == kPlainMedia) {
    // The range test must come before the subtraction, since a quality of 0 would wrap the index.
    return quality >= 1 && quality <= 4 ? kPlainByQuality[quality - 1] : UsageWord("MT_PLAIN_5");
  }
  if (media == kHagakiMedia) return quality == quality_default ? UsageWord("MT_HGK_D") : UsageWord("MT_HGK_O");
  if (const uint32_t pair = Lookup(kMediaPairs, media); pair != 0) return quality == quality_default ? pair : pair + 1;
  // Only media found nowhere above get here, so 9319 keeps its own pair although it is over 1000.
  // The comparison is signed: 400 gives MT_OTHER, 5000 gives MT_ADD2, and a value with the top bit
  // set is negative and gives MT_OTHER.
  return static_cast<int32_t>(media) < 1000 ? UsageWord("MT_OTHER") : UsageWord("MT_ADD2");
}

uint32_t GetPaperSizeCounter(UsageLogContext* c) {
  if (!Complete(c)) return 0;
  const uint32_t paper = Word(c, ps_OutputPaperSize);
  for (const PaperCounter& p : kPaperCounters) {
    if (paper >= p.first && paper <= p.last) {
      // Paper 9 gives SIZE_A4_BDLS when ps_Borderless is 1, else SIZE_A4. Paper 11 has no
      // borderless counter and stays SIZE_A5 in both cases.
      return Word(c, ps_Borderless) == 1 && p.borderless_word != 0 ? p.borderless_word : p.word;
    }
  }
  return UsageWord("SIZE_OTHER");
}

uint32_t GetPaperSourceCounter(UsageLogContext* c) {
  if (!Complete(c)) return 0;
  // 0 from Lookup means not listed and is turned into PS_OTHER below, so the function itself
  // returns 0 only for an incomplete context.
  const uint32_t word = Lookup(kSourceCounters, Word(c, ps_PaperSource));
  return word != 0 ? word : UsageWord("PS_OTHER");
}

// Looks the port up in the system's list by name, ignoring case, and judges it by its description
// or its monitor. Any failure on the way answers false.
bool IsStandardTcpIpPort(const WCHAR* port_name) {
  if (port_name == nullptr) return false;
  DWORD needed = 0, returned = 0;
  // The usual size probe: with no buffer the call is expected to fail and report the bytes needed.
  // GetLastError stands second so that it is read only after this call has failed. Success here
  // means there are no ports to list.
  if (EnumPortsW(nullptr, 2, nullptr, 0, &needed, &returned) || GetLastError() != ERROR_INSUFFICIENT_BUFFER ||
      needed == 0) {
    return false;
  }
  auto* ports = static_cast<BYTE*>(GlobalAlloc(GPTR, needed));
  if (ports == nullptr) return false;
  bool standard = false;
  // If the list has grown since the probe this call fails, and the answer stays false; there is no
  // retry.
  if (EnumPortsW(nullptr, 2, ports, needed, &needed, &returned)) {
    // The strings of each entry lie in this same block, so it must not be freed until the
    // comparisons are done.
    const auto* list = reinterpret_cast<const PORT_INFO_2W*>(ports);
    for (DWORD i = 0; i < returned; ++i) {
      if (!WideEqualsNoCase(list[i].pPortName, port_name)) continue;
      // Either sign is enough. The first port with the name settles the answer, and the search
      // ends there.
      standard = WideEqualsNoCase(list[i].pDescription, u"Standard TCP/IP Port") ||
                 WideEqualsNoCase(list[i].pMonitorName, u"TCPMON.DLL");
      break;
    }
  }
  GlobalFree(ports);
  return standard;
}

// Classifies the printer's port by prefix first and by the port list second. It gives 0 when the
// printer info cannot be read or holds no port name.
uint32_t GetPortCounter(HANDLE printer) {
  BYTE* info = ReadPrinterInfo(printer, 5);
  if (info == nullptr) return 0;
  const WCHAR* port = reinterpret_cast<const PRINTER_INFO_5W*>(info)->pPortName;
  uint32_t counter = 0;
  if (port != nullptr) {
    const size_t length = BoundedWideLength(port, 0xFFFF);
    // An empty name keeps this value, as both searches below require a non-zero length.
    counter = UsageWord("IF_OTHER");
    bool matched = false;
    for (const PortRule& rule : kPortRules) {
      if (length != 0 && StartsWith(port, length, rule.prefix, rule.min_length)) {
        counter = rule.counter;
        matched = true;
        break;
      }
    }
    // The port list is enumerated only for names no prefix rule matched. The port pointer leads
    // into info, which is why info is freed after this.
    if (!matched && length != 0 && IsStandardTcpIpPort(port)) counter = UsageWord("IF_P9100");
  }
  GlobalFree(info);
  return counter;
}

// A failed read gives false, the same answer as for a printer with a server name, and
// CountJobUsageCurrent then adds PRN_SHARE.
bool IsLocalPrinterForLog(HANDLE printer) {
  BYTE* info = ReadPrinterInfo(printer, 4);
  if (info == nullptr) return false;
  const bool local = reinterpret_cast<const PRINTER_INFO_4W*>(info)->pServerName == nullptr;
  GlobalFree(info);
  return local;
}

// Writes the block's header words and adds the job's counters on top of what the block already
// holds; nothing here clears them. The result is false only for an incomplete context.
bool CountJobUsageCurrent(UsageLogContext* c) {
  if (!Complete(c)) return false;
  c->ul_Block[0] = kUsageFormat;
  c->ul_Block[1] = kUsageWords;
  c->ul_Block[3] = 0;
  const uint32_t form_mode = Word(c, ps_Word169);
  // A job of this kind is counted by CLR_FORM alone, so the port, source and all other job
  // counters are left out, yet it still succeeds.
  if (form_mode == kFormModeRegister) {
    Add(c, UsageWord("CLR_FORM"));
    return true;
  }
  Add(c, GetPortCounter(c->ul_Printer));
  Add(c, GetPaperSourceCounter(c));
  const bool colour = Word(c, ps_ColorMode) == 0;
  if (colour) {
    Add(c, UsageWord("PRN_COLOR"));
    if (Word(c, ps_Feature82) == 1) Add(c, UsageWord("CAL_VIVID"));
  } else {
    Add(c, UsageWord("PRN_GRAYSCALE"));
  }
  // CAL_CUSTOM is counted for colour and greyscale alike. Only colour jobs go on to one of the
  // finer counters, and correction values 1 and 2 take precedence over ps_ColorAdjust18.
  if (Word(c, ps_ColorAdjustManual) == 0) {
    Add(c, UsageWord("CAL_CUSTOM"));
    if (colour) {
      const uint32_t correction = Word(c, ps_ColorCorrection);
      if (correction == 1) {
        Add(c, UsageWord("CAL_ICM"));
      } else if (correction == 2) {
        Add(c, UsageWord("CAL_NONE"));
      } else {
        constexpr ValueCounter kAdjust[] = {
            {1, UsageWord("CAL_STANDARD")}, {4, UsageWord("CAL_LINEAR")}, {5, UsageWord("CAL_PRO")}};
        Add(c, Lookup(kAdjust, Word(c, ps_ColorAdjust18)));
      }
    }
  }
  if (Word(c, ps_Borderless) == 1) {
    constexpr uint32_t kExtension[] = {UsageWord("BDLS_ZERO"), UsageWord("BDLS_S"), UsageWord("BDLS_M")};
    const uint32_t extension = Word(c, ps_BorderlessExtension);
    // Extensions 0, 1 and 2 index the array; anything larger counts as BDLS_L.
    Add(c, extension < 3 ? kExtension[extension] : UsageWord("BDLS_L"));
  }
  Add(c, Lookup(kLayoutCounters, Word(c, ps_LayoutKind)));
  Add(c, Lookup(kPresetCounters, Word(c, ps_Word164)));
  const uint32_t duplex = Word(c, ps_DuplexMethod);
  // Method 1 also matches a row of kOptionRules, so such a job adds both PRN_DUPLEX and
  // PRN_MDUPLEX.
  if (duplex == 1 || duplex == 2) Add(c, UsageWord("PRN_DUPLEX"));
  // Signed, so a count with the top bit set is negative and not taken as several copies. Collation
  // is counted only together with more than one copy.
  const bool copies = static_cast<int32_t>(Word(c, ps_Copies)) > 1;
  if (copies) Add(c, UsageWord("PRN_COPY"));
  if (copies && Word(c, ps_Collate) == 1) Add(c, UsageWord("PRN_COLLATE"));
  for (const OptionRule& rule : kOptionRules) {
    const uint32_t v = Word(c, rule.word);
    // The test kind picks the comparison. ps_Word212 has two rows, of which at most one can match:
    // 2 adds PRN_USEINK_BK and 1 adds PRN_USEINK_CL.
    if (rule.test == OptionRule::kNotZero ? v != 0 : v == rule.value) Add(c, rule.counter);
  }
  // The four words are joined with OR, so one of them being non-zero is enough once the feature is
  // on.
  if (Word(c, ps_Feature216) == 1 && (Word(c, ps_Word218) | Word(c, ps_Word219) | Word(c, ps_Word220) |
                                      Word(c, ps_Word221)) != 0) {
    Add(c, UsageWord("PRN_START_POSITION"));
  }
  if (c->ul_PreviewFlags != nullptr) {
    for (uint32_t bit = 0; bit < 12; ++bit) {
      // Flags of 5 have bits 0 and 2 set and add PRV_MEDIATYPE and PRV_GRAYSCALE.
      if ((*c->ul_PreviewFlags >> bit) & 1) Add(c, kPreviewCounters[bit]);
    }
  }
  if (form_mode == 0) {
    // Mode 0 is also what an absent word reads as, so the database must list 0 as an allowed mode
    // before it is counted.
    if (FormModeZeroAllowed(c)) Add(c, UsageWord("CLR_AUTO"));
  } else if (form_mode == 1) {
    Add(c, UsageWord("CLR_ALL"));
  } else if (form_mode == 2) {
    Add(c, UsageWord("CLR_CMP"));
    if (Word(c, ps_Word174) != 0) Add(c, UsageWord("CLR_CMP_PATTERN"));
    if (Word(c, ps_Word173) == 1) Add(c, UsageWord("CLR_CMP_PAGE"));
  }
  if (!IsLocalPrinterForLog(c->ul_Printer)) Add(c, UsageWord("PRN_SHARE"));
  return true;
}

// Adds one page's counters. For form mode 3 just the layout, weekday and borderless plain-media
// counters remain.
bool CountPageUsageCurrent(UsageLogContext* c) {
  if (!Complete(c)) return false;
  if (Word(c, ps_Word169) != kFormModeRegister) {
    Add(c, GetMediaCounter(c));
    Add(c, GetPaperSizeCounter(c));
    if (Word(c, ps_OutputPaperSize) == kCustomPaper) {
      const auto height = static_cast<int32_t>(Word(c, ps_OutputCustomHeight));
      // The limits nest: a height of 70000 adds both counters, 40000 only the 355.6 mm one. These
      // come on top of SIZE_CUSTOM.
      if (height > kCustomOver676) Add(c, UsageWord("SIZE_CUSTOM_OVER_676MM"));
      if (height >= kCustomOver3556) Add(c, UsageWord("SIZE_CUSTOM_OVER_355_6MM"));
    }
    // The row is ps_DuplexMethod, which must be tested below 3 before use. The second column is
    // for pages of jobs that reach two pages.
    constexpr uint32_t kPageCounters[3][2] = {
        {UsageWord("PRN_P"), UsageWord("PRN_P_2M_SIMPLEX")},
        {UsageWord("PRN_P_MDUPLEX"), UsageWord("PRN_P_2M_MDUPLEX")},
        {UsageWord("PRN_P_ADUPLEX"), UsageWord("PRN_P_2M_ADUPLEX")},
    };
    const uint32_t method = Word(c, ps_DuplexMethod);
    if (method < 3) {
      const uint32_t p = c->ul_PageValue;
      if (p != 0) Add(c, kPageCounters[method][0]);
      if (p >= 2) Add(c, kPageCounters[method][1]);
      // The extra step at 2 makes up for page 1, when a second page was not yet known. If
      // ul_PageValue runs 1, 2, 3, the first column gains 3 and the second 0 + 2 + 1 = 3; a single
      // page leaves the second column alone.
      if (p == 2) Add(c, kPageCounters[method][1]);
    }
    const uint32_t group = Lookup(kSheetGroupOf, Word(c, ps_OutputPaperSize));
    const uint32_t media_class = Lookup(kSheetClassOf, Word(c, ps_MediaType));
    // Both must be non-zero, since subtracting 1 from 0 would wrap to an index far outside the
    // table.
    if (group != 0 && media_class != 0) Add(c, kSheetCounters[group - 1][media_class - 1]);
    Add(c, Word(c, ps_ColorMode) == 0 ? UsageWord("PRN_P_COLOR") : UsageWord("PRN_P_GRAYSCALE"));
  }
  if (Word(c, ps_LayoutKind) == 2) {
    const uint32_t per_sheet = Word(c, ps_PagesPerSheet);
    Add(c, per_sheet == 2 ? UsageWord("PRN_LAYOUT_2IN1")
                          : per_sheet == 4 ? UsageWord("PRN_LAYOUT_4IN1") : UsageWord("PRN_LAYOUT_OTHER"));
  }
  constexpr uint32_t kWeekday[7] = {UsageWord("ADAY_SUN"), UsageWord("ADAY_WEEK"), UsageWord("ADAY_WEEK"),
                                    UsageWord("ADAY_WEEK"), UsageWord("ADAY_WEEK"), UsageWord("ADAY_FRI"),
                                    UsageWord("ADAY_SAT")};
  // Day 0 is Sunday, 1 to 4 share ADAY_WEEK, 5 is Friday and 6 Saturday. A value of 7 or more adds
  // nothing.
  if (c->ul_Weekday < 7) Add(c, kWeekday[c->ul_Weekday]);
  // Comes in addition to the by-quality plain counter GetMediaCounter chose, and is counted for
  // form mode 3 as well.
  if (Word(c, ps_MediaType) == kPlainMedia && Word(c, ps_Borderless) == 1) Add(c, UsageWord("MT_PLAIN_BDLS"));
  return true;
}

// Entry point for a job. No writer gives false, while a log of another kind gives true with
// nothing counted, so true does not prove that the block changed.
bool CountJobUsage(UsageLogContext* c) {
  if (!HasWriter(c)) return false;
  if (c->ul_Kind != kUsageKindCurrent) return true;  // the older layout is never opened here
  return CountJobUsageCurrent(c);
}

bool CountPageUsage(UsageLogContext* c) {
  if (!HasWriter(c)) return false;
  // The same gate as for jobs: another kind is passed over as a success.
  if (c->ul_Kind != kUsageKindCurrent) return true;
  return CountPageUsageCurrent(c);
}
