/*
 * Checks the settings rules against small edits of the printer model: profile acceptance, the
 * chain of dependent words, block offsets, paper and media lists, and comparison with the
 * defaults. The fixture writes colour profiles to disk and builds a printer context on first use.
 * A test that alters the model after that must destroy the context and clear the pointer, so that
 * the next use builds one from the new model. Most tests are tables in which a row changes one
 * thing from a case that passes. The two tests of ResolveDependentWords belong together: one
 * covers the values chosen, the other that a failure leaves the settings block unchanged.
 */
#include "driver/settings/settings_checks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "driver/settings/default_settings.h"
#include "platform/win_color.h"
#include "tests/driver/settings/settings_fixture.h"

namespace {

constexpr char16_t kColorFolder[] = u"C:\\Windows\\System32\\spool\\drivers\\color";

// Adds a printer context to the base fixture and undoes what the tests change outside it. The
// context is destroyed before the base TearDown runs, since it was created from the base's
// printer.
class SettingsChecks : public SettingsFixture {
 protected:
  void TearDown() override {
    // The version is set through a platform call and would otherwise stay at 5.1 or 6.0 for later
    // tests if one stopped midway.
    PlatformSetVersion(10, 0);
    if (context_ != nullptr) DestroyPrinterContext(context_);
    SettingsFixture::TearDown();
  }
  // An ICC-like header: size, version, class and colour space big-endian, "acsp" at 36.
  void WriteProfile(const std::u16string& win, uint32_t version, const char* cls, const char* space,
                    size_t bytes = 200, uint32_t size_field = 200, const char* signature = "acsp") {
    // The real length and the size field are separate parameters, so a header can claim more than
    // the file holds. Parts that would not fit in a short file are left out.
    std::vector<uint8_t> b(bytes, 0);
    // Puts the high byte first, as ICC headers require: 0x04200000 at offset 8 becomes 04 20 00
    // 00, so byte 8 is the major version.
    auto be = [&b](size_t at, uint32_t v) {
      for (int i = 0; i < 4 && at + i < b.size(); ++i) b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
    };
    be(0, size_field);
    be(8, version);
    if (b.size() >= 20) {
      // Copies exactly four characters, which is why the colour space is passed as "RGB " with a
      // trailing blank.
      std::memcpy(b.data() + 12, cls, 4);
      std::memcpy(b.data() + 16, space, 4);
    }
    if (b.size() >= 40) std::memcpy(b.data() + 36, signature, 4);
    const std::string host = WinPathToHost(win);
    // The stream does not create folders, so without this the file would silently not be written.
    MakeHostDirectories(host.substr(0, host.rfind('/')));
    std::ofstream(host, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
  }
  // Created late so that a test can alter the model first. The same context is returned until
  // someone destroys it and sets context_ to null.
  PrinterContext* Context() {
    if (context_ == nullptr) context_ = CreatePrinterContext(printer_);
    return context_;
  }
  PrinterContext* context_ = nullptr;
};

}  // namespace

TEST_F(SettingsChecks, PrinterRgbProfiles) {
  const std::u16string dir = kColorFolder;
  WriteProfile(dir + u"\\v4.icc", 0x04200000, "prtr", "RGB ");
  WriteProfile(dir + u"\\v2.icc", 0x02100000, "prtr", "RGB ");
  WriteProfile(dir + u"\\v3.icc", 0x03000000, "prtr", "RGB ");
  WriteProfile(dir + u"\\mntr.icc", 0x04000000, "mntr", "RGB ");
  WriteProfile(dir + u"\\gray.icc", 0x04000000, "prtr", "GRAY");
  WriteProfile(dir + u"\\short.icc", 0x04000000, "prtr", "RGB ", 100, 100);
  WriteProfile(dir + u"\\big.icc", 0x04000000, "prtr", "RGB ", 200, 201);
  WriteProfile(dir + u"\\nosig.icc", 0x04000000, "prtr", "RGB ", 200, 200, "xxxx");
  // A well-formed profile outside the colour folder. The climbing name is therefore refused for
  // its path and not for its content, and the last row accepts the same file by its full path.
  WriteProfile(u"C:\\Users\\x\\secret.icc", 0x04000000, "prtr", "RGB ");
  struct Case {
    const char16_t* name;
    uint32_t path_flag;
    DWORD major, minor;
    int result;
  };
  // A path flag of 0 takes the name as relative to the colour folder, so separators, parent
  // folders and drive letters are refused; with 1 a full path is accepted. Major version 3 passes
  // on Windows 5.1 but not on 6.0 or 10.0, while 2 and 4 pass on 10.0. A file of 100 bytes fails
  // although its size field is right, and so does one that claims 201 bytes but has 200.
  const Case kCases[] = {
      {u"v4.icc", 0, 10, 0, 1},   {u"v2.icc", 0, 10, 0, 1},       {u"v3.icc", 0, 10, 0, 0},
      {u"v3.icc", 0, 5, 1, 1},    {u"v3.icc", 0, 6, 0, 0},        {u"mntr.icc", 0, 10, 0, 0},
      {u"gray.icc", 0, 10, 0, 0}, {u"short.icc", 0, 10, 0, 0},    {u"big.icc", 0, 10, 0, 0},
      {u"nosig.icc", 0, 10, 0, 0}, {u"missing.icc", 0, 10, 0, 0}, {u"", 0, 10, 0, 0},
      {u"..\\..\\..\\..\\..\\Users\\x\\secret.icc", 0, 10, 0, 0}, {u"C:v4.icc", 0, 10, 0, 0},
      {u"sub/v4.icc", 0, 10, 0, 0}, {u"C:\\Users\\x\\secret.icc", 1, 10, 0, 1},
  };
  for (const Case& c : kCases) {
    PlatformSetVersion(c.major, c.minor);
    EXPECT_EQ(IsValidPrinterRgbProfile(c.name, c.path_flag), c.result) << WideToUtf8(c.name) << " " << c.major;
  }
  PlatformSetVersion(10, 0);
  // Directory + "\" + name at most 260 characters: 39 + 1 + 220 passes the length rule.
  const std::u16string long_name = std::u16string(216, u'p') + u".icc";
  WriteProfile(dir + u"\\" + long_name, 0x04000000, "prtr", "RGB ");
  EXPECT_EQ(IsValidPrinterRgbProfile(long_name.c_str(), 0), 1);
  // One character more: 39 + 1 + 221 is 261.
  const std::u16string too_long = std::u16string(217, u'p') + u".icc";
  EXPECT_EQ(IsValidPrinterRgbProfile(too_long.c_str(), 0), 0);
}

TEST_F(SettingsChecks, ChainOfDependentWords) {
  PrivateSettings s = DefaultSettingsTable();
  struct Case {
    const char* chain;
    uint32_t word;
    std::vector<uint32_t> after;
    uint32_t flag;
  };
  // Word 236 asks for the whole chain and sets the flag even when the model has none. Any other
  // word yields only what follows it, so 6 gives 7, 8 and 9. The flag is 0 when nothing follows or
  // the word isn't in the chain.
  const Case kCases[] = {
      {"drv 4107 : u32 5 6 7 8 9", 236, {5, 6, 7, 8, 9}, 1},
      {"drv 4107 : u32 5 6 7 8 9", 6, {7, 8, 9}, 1},
      {"drv 4107 : u32 5 6 7 8 9", 9, {}, 0},   // the last word: nothing depends on it
      {"drv 4107 : u32 5 6 7 8 9", 40, {}, 0},  // not in the chain
      {"drv 4107 : u32 5 300 7", 236, {5, 7}, 1},  // a word past the block is left out
      {"", 236, {}, 1},
  };
  for (const Case& c : kCases) {
    UseAlteredModel({{"drv 4107", c.chain}});
    // Start values that no row expects, so an output parameter the call failed to set would be
    // noticed.
    int32_t count = -1;
    uint32_t flag = 9;
    // The array belongs to the caller and is released with GlobalFree. It may be null when there
    // are no words, so the count has to be checked with it.
    uint32_t* after = GetWordsAfterInChain(printer_, nullptr, &s, c.word, &count, &flag);
    std::vector<uint32_t> got;
    if (after != nullptr) got.assign(after, after + count);
    if (after != nullptr) GlobalFree(after);
    EXPECT_EQ(got, c.after) << c.chain << " / " << c.word;
    EXPECT_EQ(flag, c.flag);
    EXPECT_EQ(count, static_cast<int32_t>(c.after.size()));
  }
}

TEST_F(SettingsChecks, SpecVersionsAndTheSettingsBlock) {
  DriverDevmode dm{};
  struct Case {
    WORD size;
    uint16_t version;
  };
  // A version that no known size maps to. Sizes 156 and 0 are not recognised and must give this
  // stored value back.
  dm.dm_Public.dmSpecVersion = 0x123;
  for (const Case& c : {Case{188, 0x320}, Case{212, 0x400}, Case{220, 0x401}, Case{156, 0x123}, Case{0, 0x123}}) {
    dm.dm_Public.dmSize = c.size;
    EXPECT_EQ(GetSpecVersionFromSize(&dm), c.version) << c.size;
  }
  struct Block {
    uint32_t offset;
    bool ok;
  };
  // 3980 is the last offset accepted. 3984 is also a multiple of 4 but leaves too little room,
  // while 3758 has room and is refused because it isn't a multiple of 4. 0xFFFFFFFC is aligned as
  // well, and adding the block size to it would wrap in 32 bits.
  for (const Block& b : {Block{3756, true}, Block{3980, true}, Block{0, true}, Block{3981, false}, Block{3984, false},
                         Block{3758, false}, Block{4924, false}, Block{0xFFFFFFFC, false}}) {
    dm.dm_Private.pv_SettingsOffset = b.offset;
    PrivateSettings* p = GetPrivateBlockPointer(&dm.dm_Private);
    EXPECT_EQ(p != nullptr, b.ok) << b.offset;
    if (p != nullptr) {
      // The offset counts from the start of the private part, not from the start of the device
      // mode.
      EXPECT_EQ(reinterpret_cast<uint8_t*>(p) - reinterpret_cast<uint8_t*>(&dm.dm_Private), b.offset);
      EXPECT_LE(b.offset + sizeof(PrivateSettings), sizeof(DevmodePrivate));
    }
  }
  EXPECT_EQ(GetPrivateBlockPointer(nullptr), nullptr);
}

TEST_F(SettingsChecks, PaperListQuestions) {
  PrivateSettings s = DefaultSettingsTable();  // layout 0, word 166 = 1: the document list applies
  struct Case {
    uint32_t doc, out;
    int doc_in, out_in;
  };
  // The document and output lists are asked separately. The last two rows have one paper inside
  // its list and the other outside, so mixing up the two words would be caught.
  for (const Case& c : {Case{9, 1, 1, 1}, Case{11, 9, 1, 1}, Case{70, 256, 0, 1}, Case{1, 70, 1, 0}}) {
    s.ps_Words[ps_PaperSize] = c.doc;
    s.ps_Words[ps_OutputPaperSize] = c.out;
    EXPECT_EQ(IsDocumentPaperInList(Context(), printer_, &s), c.doc_in) << c.doc;
    EXPECT_EQ(IsOutputPaperInList(Context(), printer_, &s), c.out_in) << c.out;
  }
  // Layout 0 with word 166 = 1: the document paper's flag decides.
  s.ps_Words[ps_PaperSize] = 9;
  EXPECT_EQ(IsPlainLayoutPaperFlagged(Context(), printer_, nullptr, &s, 9), 0);
  // Only the fourth number in the entry for paper 9 matters here: it is 1, and the answer turns
  // from 0 to 1.
  UseAlteredModel({{"drv 4113", "drv 4113 : u32 1 0 0 0 1 | 9 0 0 1 0 | 11 0 0 0 0 | 256 0 0 0 0"}});
  // The existing context was made from the model before the edit, so it has to go before the next
  // question.
  DestroyPrinterContext(context_);
  context_ = nullptr;
  EXPECT_EQ(IsPlainLayoutPaperFlagged(Context(), printer_, nullptr, &s, 9), 1);
  s.ps_Words[166] = 0;  // papers not separate in layout 0 without word 166
  EXPECT_EQ(IsPlainLayoutPaperFlagged(Context(), printer_, nullptr, &s, 9), 0);

  // Fixed-list mode and media type of a device mode.
  DriverDevmode dm{};
  dm.dm_Private.pv_Settings = DefaultSettingsTable();
  struct Fixed {
    const char* i4174;
    const char* i4177;
    int result;
  };
  // Just the first row gives 1: there item 4174 lists 2 and 1 and item 4177 lists 1. Taking away
  // the second entry of 4174, or emptying either item, gives 0.
  for (const Fixed& f : {Fixed{"drv 4174 : u32 2 0 0 0 0 | 1 0 0 0 0", "drv 4177 : u32 1 0 0 0 0", 1},
                         Fixed{"drv 4174 : u32 2 0 0 0 0", "drv 4177 : u32 1 0 0 0 0", 0},
                         Fixed{"drv 4174 : u32 1 0 0 0 0", "", 0}, Fixed{"", "drv 4177 : u32 1 0 0 0 0", 0}}) {
    UseAlteredModel({{"drv 4174", f.i4174}, {"drv 4177", f.i4177}});
    EXPECT_EQ(IsFixedListModeSupported(printer_, &dm), f.result) << f.i4174 << " / " << f.i4177;
  }
  UseAlteredModel({});
  struct Media {
    DWORD type;
    uint32_t word9;
    int result;
  };
  // The model: 4110 {1, 2, 3} when word 9 is 0, else {1, 3}; 4200 {1, 2, 3}.
  for (const Media& m : {Media{2, 0, 1}, Media{2, 1, 0}, Media{3, 1, 1}, Media{4, 0, 0}}) {
    dm.dm_Public.dmMediaType = m.type;
    dm.dm_Private.pv_Settings.ps_Words[9] = m.word9;
    EXPECT_EQ(IsMediaTypeAllowed(printer_, &dm), m.result) << m.type << " " << m.word9;
  }
}

TEST_F(SettingsChecks, AdjustmentWordsAgainstTheDefaults) {
  const PrivateSettings defaults = DefaultSettingsTable();
  struct Case {
    const char* what;
    uint32_t word, value;
    const char16_t* text;
    int result;
  };
  // A word of 0 means that the row changes nothing. Word 18 counts here with correction 0; in the
  // table below, with correction 1, the same change is ignored.
  const Case kCases[] = {
      {"the defaults", 0, 0, nullptr, 1},
      {"word 11 differs", 11, 7, nullptr, 0},
      {"word 203 differs", 203, 7, nullptr, 0},
      {"correction 0: word 18 differs", 18, 3, nullptr, 0},
      {"pattern layout only here", ps_LayoutKind, 8, nullptr, 0},
  };
  for (const Case& c : kCases) {
    PrivateSettings s = defaults;
    if (c.word != 0) s.ps_Words[c.word] = c.value;
    EXPECT_EQ(AdjustmentWordsMatchDefaults(printer_, c.text, &s), c.result) << c.what;
  }
  // Correction 1 in the defaults too: the profile words count where item 4105 offers them
  // (slots 1 and 12 in the model, 13 not; with 13 offered a profile name counts as well).
  struct Profile {
    const char* slots;
    uint32_t word, value;
    const char16_t* text;
    int result;
  };
  // Slots are counted from 0, and 0xFFFFFFFF marks one that isn't offered. kSlot13 differs from
  // the model's row in slot 13 alone, and kNoSlots takes away slots 1 and 12 as well.
  const char* kModelSlots = "drv 4105 : u32 1 1 1 1 1 1 1 0xFFFFFFFF 1 1 1 1 1 0xFFFFFFFF 0xFFFFFFFF 0xFFFFFFFF";
  const char* kSlot13 = "drv 4105 : u32 1 1 1 1 1 1 1 0xFFFFFFFF 1 1 1 1 1 1 0xFFFFFFFF 0xFFFFFFFF";
  const char* kNoSlots = "drv 4105 : u32 1 0xFFFFFFFF 1 1 1 1 1 1 1 1 1 1 0xFFFFFFFF 0xFFFFFFFF 0xFFFFFFFF 0xFFFFFFFF";
  // The same intent or profile change gives 0 with the model's slots and 1 with kNoSlots. A
  // profile name makes a difference only with kSlot13.
  const Profile kProfiles[] = {{kModelSlots, 0, 0, nullptr, 1},           {kModelSlots, ps_IcmIntent, 3, nullptr, 0},
                               {kModelSlots, ps_ColorProfile, 5, nullptr, 0}, {kModelSlots, 18, 3, nullptr, 1},
                               {kModelSlots, 0, 0, u"a.icc", 1},          {kSlot13, 0, 0, u"a.icc", 0},
                               {kNoSlots, ps_IcmIntent, 3, nullptr, 1},     {kNoSlots, ps_ColorProfile, 5, nullptr, 1}};
  for (const Profile& p : kProfiles) {
    // Item 4131 is altered so that the defaults themselves have correction 1. Without that,
    // setting the word below would already be a difference, and the rows could not show what the
    // slots do.
    UseAlteredModel({{"drv 4131", "drv 4131 : u32 5 1 | 6 2 | 7 7 | 8 2 | 144 1"}, {"drv 4105", p.slots}});
    PrivateSettings s = defaults;
    s.ps_Words[ps_ColorCorrection] = 1;
    if (p.word != 0) s.ps_Words[p.word] = p.value;
    EXPECT_EQ(AdjustmentWordsMatchDefaults(printer_, p.text, &s), p.result) << p.word << " " << (p.text != nullptr);
  }
}

TEST_F(SettingsChecks, DependentWordsTakeTheirListedValues) {
  // The model's chain is words 5 6 7 8 9: media, quality level, source, print quality, colour.
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> model;
    uint32_t changed;
    // before is laid over the default table, and after names only the words that are checked.
    std::vector<std::pair<uint32_t, uint32_t>> before, after;  // {word, value}
  };
  // A listed value stays, and an unlisted one takes the entry marked as default: word 8 at 9
  // becomes 2. With marks 2, 1, 2 on entries 1, 2 and 3 the last 2 wins, giving 3. Replacing the
  // media type goes further and resets word 8 from 3 to 2, although 3 is listed and the first row
  // keeps it. Starting after word 7 leaves word 6 at its unlisted 5.
  const Case kCases[] = {
      {"every listed word stays", {}, kWholeChain, {{5, 1}, {6, 3}, {7, 1}, {8, 3}, {9, 1}},
       {{5, 1}, {6, 3}, {7, 1}, {8, 3}, {9, 1}}},
      {"an unlisted media type also brings the print quality to its default", {}, kWholeChain,
       {{5, 2}, {8, 3}, {9, 1}, {204, 1}, {206, 1}}, {{5, 1}, {8, 2}, {204, 0}, {206, 1}}},
      {"unlisted words take the marked entry",
       {},
       kWholeChain,
       {{6, 5}, {7, 4}, {8, 9}, {9, 5}},
       {{6, 2}, {7, 7}, {8, 2}, {9, 0}}},
      {"the last mark 2 wins over mark 1",
       {{"drv 4118", "drv 4118 : u32 1 1 -2 0 2 | 2 2 -3 0 1 | 3 3 -4 0 2"}},
       kWholeChain,
       {{8, 9}},
       {{8, 3}}},
      {"a list without marks gives its first", {{"drv 4114", "drv 4114 : u32 1 0 0 0 0 | 7 0 0 0 0"}}, kWholeChain,
       {{7, 4}}, {{7, 1}}},
      {"no quality list: the one level 3", {{"drv 4116", ""}}, kWholeChain, {{6, 5}}, {{6, 3}}},
      {"no quality list keeps level 3", {{"drv 4116", ""}}, kWholeChain, {{6, 3}}, {{6, 3}}},
      {"after word 7 only 8 and 9", {}, 7, {{6, 5}, {8, 9}}, {{6, 5}, {8, 2}}},
      {"the last word of the chain changes nothing", {}, 9, {{6, 5}, {8, 9}}, {{6, 5}, {8, 9}}},
      {"a word outside the chain changes nothing", {}, 40, {{6, 5}, {8, 9}}, {{6, 5}, {8, 9}}},
      {"a new media type: print quality to its default and 204-208 cleared except 206",
       {},
       ps_MediaType,
       {{8, 3}, {204, 1}, {205, 1}, {206, 1}, {207, 1}, {208, 1}},
       {{8, 2}, {204, 0}, {205, 0}, {206, 1}, {207, 0}, {208, 0}}},
      {"form modes marked by 4254",
       {{"drv 4107", "drv 4107 : u32 5 6 7 8 9 169"}, {"drv 4247", "drv 4247 : u32 0 1 2"},
        {"drv 4254", "drv 4254 : u32 1 2"}},
       kWholeChain,
       {{169, 3}},
       {{169, 1}}},
      {"a listed form mode stays",
       {{"drv 4107", "drv 4107 : u32 5 6 7 8 9 169"}, {"drv 4247", "drv 4247 : u32 0 1 2"},
        {"drv 4254", "drv 4254 : u32 1 2"}},
       kWholeChain,
       {{169, 2}},
       {{169, 2}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    UseAlteredModel(c.model);
    // The context is dropped after the edit, so that the call below gets one built from this row's
    // model.
    if (context_ != nullptr) DestroyPrinterContext(context_);
    context_ = nullptr;
    DevmodePrivate priv{};
    PrivateSettings s = DefaultSettingsTable();
    for (const auto& [word, value] : c.before) s.ps_Words[word] = value;
    // A changed word that is last in the chain or outside it still returns 1: having nothing to do
    // is a success.
    ASSERT_EQ(ResolveDependentWords(Context(), nullptr, &priv, &s, c.changed), 1);
    for (const auto& [word, value] : c.after) EXPECT_EQ(s.ps_Words[word], value) << "word " << word;
  }
}

TEST_F(SettingsChecks, DependentWordsFailWithTheBlockAsItCame) {
  // Word 6 is settled before the failing list: the block must still come back untouched.
  const std::vector<std::pair<std::string, std::string>> kFailures[] = {
      {{"drv 4118", ""}},
      {{"drv 4118", "drv 4118 : empty"}},
      {{"drv 4107", "drv 4107 : u32 5 6 7 8 9 169"}, {"drv 4247", "drv 4247 : u32 0 1 2"}, {"drv 4254", ""}},
      {{"drv 4107", "drv 4107 : u32 5 6 7 8 9 169"}, {"drv 4247", ""}, {"drv 4254", "drv 4254 : u32 1 2"}},
      {{"drv 4107", "drv 4107 : empty"}},
      {{"drv 4107", "drv 4107 : u32 300 400"}},
  };
  for (const auto& edits : kFailures) {
    SCOPED_TRACE(edits.front().second);
    UseAlteredModel(edits);
    if (context_ != nullptr) DestroyPrinterContext(context_);
    context_ = nullptr;
    DevmodePrivate priv{};
    PrivateSettings s = DefaultSettingsTable();
    // Values that a successful call would change, such as word 6 from 5 to 2. A partly applied
    // result would therefore differ from the copy taken below.
    s.ps_Words[6] = 5;
    s.ps_Words[8] = 9;
    s.ps_Words[204] = 1;
    const PrivateSettings before = s;
    EXPECT_EQ(ResolveDependentWords(Context(), nullptr, &priv, &s, kWholeChain), 0);
    // Compares the entire block and not just the three words, so a stray write anywhere in it is
    // found.
    EXPECT_EQ(std::memcmp(&s, &before, sizeof s), 0);
  }
  DevmodePrivate priv{};
  PrivateSettings s = DefaultSettingsTable();
  EXPECT_EQ(ResolveDependentWords(Context(), nullptr, nullptr, &s, kWholeChain), 0);
  EXPECT_EQ(ResolveDependentWords(Context(), nullptr, &priv, nullptr, kWholeChain), 0);
  // A fresh copy, because the call with 237 must also leave the block exactly as it was.
  const PrivateSettings before = s;
  EXPECT_EQ(ResolveDependentWords(Context(), nullptr, &priv, &s, 237), 0);
  EXPECT_EQ(std::memcmp(&s, &before, sizeof s), 0);
}
