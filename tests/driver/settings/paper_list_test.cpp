/*
 * These tests check how the driver builds its paper lists: records come from a list item of the
 * model, take names from matching spooler forms, and are followed by extra records for user forms
 * that fit the custom limits. Most go through List, which asks GetPaperList with a printer context
 * created on first use. The context holds on to what it has read, so a test that changes forms or
 * the model after using it destroys it and lets the next call make a new one. The remaining tests
 * cover the buffer size protocol, missing items, copied forms and the choice of the default output
 * paper.
 */
#include "driver/settings/paper_list.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "driver/settings/default_settings.h"
#include "tests/driver/settings/settings_fixture.h"

namespace {

constexpr uint32_t kBuiltinForms = 14;  // the stand-in's own forms, indexes 0 to 13

class PaperLists : public SettingsFixture {
 protected:
  void SetUp() override {
    SettingsFixture::SetUp();
    settings_ = DefaultSettingsTable();
  }
  void TearDown() override {
    if (context_ != nullptr) DestroyPrinterContext(context_);
    SettingsFixture::TearDown();
  }
  // Creation waits for the first use so that a test can alter the model and add forms beforehand.
  // Whoever destroys the context must also set context_ to null, or this would hand out the dead
  // pointer and TearDown would destroy it twice.
  PrinterContext* Context() {
    if (context_ == nullptr) context_ = CreatePrinterContext(printer_);
    return context_;
  }
  // The returned block belongs to the caller, so the records are copied out and the block is
  // freed. A failed call and an empty list both come back as an empty vector; tests assert the
  // size before indexing.
  std::vector<PaperRecord> List(uint32_t list) {
    uint32_t count = 0;
    PaperRecord* r = GetPaperList(Context(), printer_, nullptr, list, &settings_, &count);
    std::vector<PaperRecord> out;
    if (r != nullptr) out.assign(r, r + count);
    if (r != nullptr) GlobalFree(r);
    return out;
  }
  // Pads the form list with forms no list uses (too small for the custom limits) up to index.
  static void FillFormsTo(uint32_t index) {
    // Indexes start at 0, so the current count is the index the next form will get. With the 14
    // built-in forms, FillFormsTo(40) adds 26 fillers and the next form lands at index 40. Form
    // sizes are in thousandths of a millimetre, which makes a filler 1 x 1 mm.
    for (uint32_t i = FormCount(); i < index; ++i) {
      ASSERT_TRUE(RarivaSpoolerAddForm(u"Filler", FORM_USER, 1000, 1000));
    }
  }
  // The first EnumForms call has no buffer and only reports the bytes needed; the second fills the
  // buffer and gives the count. It opens its own printer handle, as a static method cannot use the
  // fixture's.
  static uint32_t FormCount() {
    DWORD needed = 0, returned = 0;
    HANDLE p = nullptr;
    OpenPrinterW(kTestPrinter, &p, nullptr);
    EnumFormsW(p, 1, nullptr, 0, &needed, &returned);
    std::vector<BYTE> buf(needed);
    EnumFormsW(p, 1, buf.data(), needed, &needed, &returned);
    ClosePrinter(p);
    return returned;
  }
  static std::u16string Name(const PaperRecord& r) { return std::u16string(r.pr_Name); }
  // User-form records are passed over because they all carry the custom id 256 and would be
  // confused with the custom record. The pointer leads into the vector passed in and is valid only
  // as long as that vector is.
  static const PaperRecord* ById(const std::vector<PaperRecord>& v, uint32_t id) {
    for (const PaperRecord& r : v) {
      if (r.pr_PaperId == id && (r.pr_Flags & kPaperUserForm) == 0) return &r;
    }
    return nullptr;
  }

  // A model with a 100 x 150 mm card (70) and a 400 x 500 mm sheet (71) on the output list.
  void UseCardModel() {
    // Model sizes are in hundredths of a millimetre, so 10000 x 15000 is the card, and its
    // printable 9400 x 14400 leaves 300 on each side. The line break inside an edit adds a second
    // entry, for paper 71, next to the one for 70. Item 4180, the list for borderless settings,
    // gets A4 and the card only.
    UseAlteredModel({{"drv 4112", "drv 4112 : u32 1 0 0 0 1 | 9 0 0 0 0 | 70 0 0 0 0 | 71 0 0 0 0 | 256 0 0 0 0"},
                     {"drv 4099 w28=70", "drv 4099 w28=70 : u32 10000 15000\ndrv 4099 w28=71 : u32 40000 50000"},
                     {"drv 4097 w28=70", "drv 4097 w28=70 : u32 9400 14400\ndrv 4097 w28=71 : u32 39400 49400"},
                     {"drv 4180", "drv 4180 : u32 9 0 0 0 1 | 70 0 0 0 0"}});
  }

  PrivateSettings settings_{};
  PrinterContext* context_ = nullptr;
};

}  // namespace

TEST_F(PaperLists, CustomOnlyListTakesItsAreaFromTheCustomItems) {
  UseAlteredModel({{"drv 4113", "drv 4113 : u32 256 0 0 0 0"}});
  struct Case {
    uint32_t width, height, flags;
    RECTL area;
  };
  // The printable area is the size less 300 on each side, for example 21590 - 300 = 21290. A width
  // of 21590 still counts as within the limit, while 30000 is past it and adds kPaperSpecial. Both
  // areas have the same margins, so it is the flag that tells which way was taken.
  const Case kCases[] = {
      {10000, 15000, kPaperFromItem | kPaperCustom, {300, 300, 9700, 14700}},  // item 4100 for that size
      {21590, 67500, kPaperFromItem | kPaperCustom, {300, 300, 21290, 67200}},  // at the maximum: still within
      {30000, 15000, kPaperFromItem | kPaperCustom | kPaperSpecial, {300, 300, 29700, 14700}},  // item 4146
  };
  for (const Case& c : kCases) {
    settings_.ps_Words[ps_CustomWidth] = c.width;
    settings_.ps_Words[ps_CustomHeight] = c.height;
    const auto list = List(kPaperListDocument);
    ASSERT_EQ(list.size(), 1u);
    const PaperRecord& r = list[0];
    EXPECT_EQ(r.pr_Flags, c.flags);
    EXPECT_EQ(r.pr_PaperId, 256u);
    EXPECT_EQ(r.pr_PaperNumber, 256u);
    EXPECT_EQ(r.pr_Width, c.width);
    EXPECT_EQ(r.pr_Height, c.height);
    EXPECT_EQ(r.pr_Left, c.area.left);
    EXPECT_EQ(r.pr_Top, c.area.top);
    EXPECT_EQ(r.pr_Right, c.area.right);
    EXPECT_EQ(r.pr_Bottom, c.area.bottom);
    // The separate maximum check has to agree with the flag that the list builder set for the same
    // settings.
    EXPECT_EQ(IsCustomSizeBeyondMaximum(printer_, nullptr, &settings_), (c.flags & kPaperSpecial) != 0 ? 1 : 0);
  }
}

TEST_F(PaperLists, BuiltInFormsNameTheirRecordsLowestIndexFirst) {
  // The fillers push the second A4 form far behind the built-in one at index 8. It has the same
  // size, so it would rename the record if the last match won.
  FillFormsTo(40);
  ASSERT_TRUE(RarivaSpoolerAddForm(u"A4 Again", FORM_BUILTIN, 210000, 297000));  // index 40
  const auto list = List(kPaperListDocument);
  ASSERT_EQ(list.size(), 4u);
  struct Want {
    uint32_t id;
    const char16_t* name;
    uint16_t number;
    uint32_t flags;
  };
  // A matched form gives the record its name and its index plus one as paper number: A4 at index 8
  // gets 9. The custom record matches no form and keeps an empty name and the number 256.
  const Want kWant[] = {{1, u"Letter", 1, kPaperFromItem | kPaperMatchedForm},
                        {9, u"A4", 9, kPaperFromItem | kPaperMatchedForm},
                        {11, u"A5", 11, kPaperFromItem | kPaperMatchedForm},
                        {256, u"", 256, kPaperFromItem | kPaperCustom}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(list[i].pr_PaperId, kWant[i].id);
    EXPECT_EQ(Name(list[i]), kWant[i].name);
    EXPECT_EQ(list[i].pr_PaperNumber, kWant[i].number);
    EXPECT_EQ(list[i].pr_Flags, kWant[i].flags);
  }
  // Standard paper: margins of item 4098, printable size of 4097 (A4: 20400 x 29100).
  EXPECT_EQ(list[1].pr_Left, 300);
  EXPECT_EQ(list[1].pr_Top, 300);
  // The far edges are margin plus printable size: 300 + 20400 = 20700 and 300 + 29100 = 29400.
  EXPECT_EQ(list[1].pr_Right, 20700);
  EXPECT_EQ(list[1].pr_Bottom, 29400);
  EXPECT_EQ(list[0].pr_DefaultMark, 1u);
}

TEST_F(PaperLists, UserAndPrinterFormsWithinTheCustomLimits) {
  UseCardModel();
  // index 14..: user card (rounded), user at the limit, user past it, a printer card, a printer
  // ledger beyond the limits, a built-in card below a user form of the same size.
  ASSERT_TRUE(RarivaSpoolerAddForm(u"Builtin Card", FORM_BUILTIN, 100000, 150000));               // 14
  // User forms are rounded to hundredths of a millimetre: 100005 becomes 10001, not 10000.
  ASSERT_TRUE(RarivaSpoolerAddForm(u"Photo", FORM_USER, 100005, 150000));                         // 15
  // 215900 is 21590 in hundredths, exactly the largest custom width, and is accepted; the next
  // form is one hundredth wider and is left out.
  ASSERT_TRUE(RarivaSpoolerAddForm(u"Widest", FORM_USER, 215900, 200000));                        // 16
  ASSERT_TRUE(RarivaSpoolerAddForm(u"Too Wide", FORM_USER, 215910, 200000));                      // 17
  ASSERT_TRUE(RarivaSpoolerAddForm(u"Tiny", FORM_USER, 88990, 127000));                           // 18
  ASSERT_TRUE(RarivaSpoolerAddForm(u"A user form with a name of forty chars", FORM_USER, 100000, 150000));  // 19
  ASSERT_TRUE(RarivaSpoolerAddForm(u"Big Tray", FORM_PRINTER, 400000, 500000));                   // 20
  const auto list = List(kPaperListOutput);
  // Item records first, then the custom records in the order made: last form first.
  ASSERT_EQ(list.size(), 5u + 3u);
  const PaperRecord& long_name = list[5];
  EXPECT_EQ(Name(long_name), u"A user form with a name of fort");  // 31 characters
  EXPECT_EQ(long_name.pr_PaperNumber, 20u);
  const PaperRecord& widest = list[6];
  EXPECT_EQ(Name(widest), u"Widest");
  EXPECT_EQ(widest.pr_Width, 21590u);
  const PaperRecord& photo = list[7];
  EXPECT_EQ(Name(photo), u"Photo");
  EXPECT_EQ(photo.pr_Flags, uint32_t{kPaperMatchedForm | kPaperUserForm});
  EXPECT_EQ(photo.pr_PaperId, 256u);
  EXPECT_EQ(photo.pr_PaperNumber, 16u);
  EXPECT_EQ(photo.pr_Width, 10001u);
  EXPECT_EQ(photo.pr_Height, 15000u);
  // The width is the rounded one, so the right edge is 300 + 9401 = 9701.
  EXPECT_EQ(photo.pr_Right, 300 + (10001 - 600));
  EXPECT_EQ(photo.pr_Bottom, 14700);
  // The card record: the built-in form names it (user-form records are never renamed), then
  // nothing else; the big printer form lies beyond the limits and leaves its record alone.
  const PaperRecord* card = ById(list, 70);
  ASSERT_NE(card, nullptr);
  EXPECT_EQ(Name(*card), u"Builtin Card");
  EXPECT_EQ(card->pr_PaperNumber, 15u);
  const PaperRecord* big = ById(list, 71);
  ASSERT_NE(big, nullptr);
  // Big Tray has exactly the size of paper 71, yet the record stays without a name, keeps its own
  // id as paper number and gets no match flag.
  EXPECT_EQ(Name(*big), u"");
  EXPECT_EQ(big->pr_Flags, uint32_t{kPaperFromItem});
  EXPECT_EQ(big->pr_PaperNumber, 71u);

  // A printer form within the limits matches (cut to hundredths) and sets 0x12.
  ASSERT_TRUE(RarivaSpoolerAddForm(u"Card Tray", FORM_PRINTER, 100009, 150009));  // 21
  // The old context was made before Card Tray was added, so a new one is needed for the list to
  // take it into account.
  DestroyPrinterContext(context_);
  context_ = nullptr;
  const auto again = List(kPaperListOutput);
  card = ById(again, 70);
  ASSERT_NE(card, nullptr);
  EXPECT_EQ(Name(*card), u"Builtin Card");  // the lower index wins again
  EXPECT_EQ(card->pr_Flags, uint32_t{kPaperFromItem | kPaperMatchedForm});

  // Fixed lists get no user-form records.
  settings_.ps_Words[ps_Borderless] = 1;
  // The borderless word switches the output list to item 4180. Its two papers come back alone,
  // although the user forms from above are still installed.
  const auto fixed = List(kPaperListOutput);
  ASSERT_EQ(fixed.size(), 2u);
  EXPECT_EQ(fixed[1].pr_PaperId, 70u);
}

TEST_F(PaperLists, PrinterFormSetsItsFlagsAndFormsFromIndex255AreNeverUsed) {
  UseCardModel();
  FillFormsTo(200);
  // No built-in card form precedes this one, so the printer form names the card here, and its
  // number is 200 + 1.
  ASSERT_TRUE(RarivaSpoolerAddForm(u"Card Tray", FORM_PRINTER, 100009, 150009));  // 200
  FillFormsTo(254);
  // Index 254 gives paper number 255. Index 255 would give 256, the number that the custom record
  // carries, and forms from there on are ignored even when their size fits.
  ASSERT_TRUE(RarivaSpoolerAddForm(u"Kept", FORM_USER, 100000, 150000));          // 254
  ASSERT_TRUE(RarivaSpoolerAddForm(u"Late", FORM_USER, 120000, 150000));          // 255
  ASSERT_TRUE(RarivaSpoolerAddForm(u"Late Card", FORM_BUILTIN, 100000, 150000));  // 256
  const auto list = List(kPaperListOutput);
  // Five item records and Kept. Late has an acceptable size too, so only its index can have kept
  // it out.
  ASSERT_EQ(list.size(), 6u);
  EXPECT_EQ(Name(list[5]), u"Kept");
  EXPECT_EQ(list[5].pr_PaperNumber, 255u);
  const PaperRecord* card = ById(list, 70);
  ASSERT_NE(card, nullptr);
  EXPECT_EQ(Name(*card), u"Card Tray");
  EXPECT_EQ(card->pr_PaperNumber, 201u);
  EXPECT_EQ(card->pr_Flags, uint32_t{kPaperFromItem | kPaperMatchedForm | kPaperPrinterForm});
}

TEST_F(PaperLists, TwoCallSizesAndNoPartialOutput) {
  ASSERT_TRUE(RarivaSpoolerAddForm(u"Photo", FORM_USER, 100000, 150000));
  uint32_t bytes = 0, count = 0;
  // The count is the four item records plus Photo, at 112 bytes each, 560 in all. Without a buffer
  // the call reports sizes and writes no records.
  ASSERT_EQ(SelectPaperList(Context(), printer_, nullptr, kPaperListDocument, &settings_, 0, nullptr, &bytes, &count),
            kPaperListSizesOnly);
  EXPECT_EQ(count, 5u);
  EXPECT_EQ(bytes, 5u * 112u);
  // One record more than needed serves as a guard: it must still hold its 0xA5 bytes after the
  // list is filled.
  std::vector<PaperRecord> buf(count + 1);
  std::memset(buf.data(), 0xA5, buf.size() * sizeof(PaperRecord));
  const std::vector<PaperRecord> sentinel = buf;
  uint32_t b2 = 0, c2 = 0;
  // One byte too few counts as a request for sizes, not as a failure: both sizes are reported
  // again and not even the records that would fit are written.
  EXPECT_EQ(SelectPaperList(Context(), printer_, nullptr, kPaperListDocument, &settings_, bytes - 1, buf.data(), &b2,
                            &c2),
            kPaperListSizesOnly);
  EXPECT_EQ(b2, bytes);
  EXPECT_EQ(c2, count);
  EXPECT_EQ(std::memcmp(buf.data(), sentinel.data(), buf.size() * sizeof(PaperRecord)), 0);
  EXPECT_EQ(SelectPaperList(Context(), printer_, nullptr, kPaperListDocument, &settings_, bytes, buf.data(), &b2, &c2),
            kPaperListFilled);
  EXPECT_EQ(Name(buf[4]), u"Photo");
  EXPECT_EQ(std::memcmp(&buf[count], &sentinel[count], sizeof(PaperRecord)), 0);  // nothing past the list
  EXPECT_EQ(SelectPaperList(Context(), printer_, nullptr, 2, &settings_, bytes, buf.data(), &b2, &c2), kPaperListFailed);

  // The records alone: sizes without a buffer, failure with a short one, buffer untouched.
  uint32_t rb = 0, rc = 0;
  // This lower level takes the item number itself and knows nothing of user forms, so Photo is
  // absent: 4 x 112 = 448 bytes. Unlike SelectPaperList it treats a short buffer as a failure.
  // Null settings give -1, while an item that does not exist gives 0.
  EXPECT_EQ(BuildPaperRecords(printer_, nullptr, 4113, &settings_, 0, nullptr, &rb, &rc), 1);
  EXPECT_EQ(rc, 4u);
  EXPECT_EQ(rb, 448u);
  std::memset(buf.data(), 0xA5, buf.size() * sizeof(PaperRecord));
  EXPECT_EQ(BuildPaperRecords(printer_, nullptr, 4113, &settings_, rb - 1, buf.data(), &rb, &rc), 0);
  EXPECT_EQ(std::memcmp(buf.data(), sentinel.data(), buf.size() * sizeof(PaperRecord)), 0);
  EXPECT_EQ(BuildPaperRecords(printer_, nullptr, 4113, nullptr, 0, nullptr, &rb, &rc), -1);
  EXPECT_EQ(BuildPaperRecords(printer_, nullptr, 4999, &settings_, 0, nullptr, &rb, &rc), 0);
}

TEST_F(PaperLists, MissingItemsFailTheWholeList) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> edits;
    bool with_user_form;
    int result;
  };
  // Items 4101 and 4102 are needed even for the plain list. Item 4100 is needed only once a custom
  // record or a user form wants its area: with Letter alone its absence does no harm, but one user
  // form or the entry 256 turns the result into a failure. No list is returned with the faulty
  // record left out.
  const Case kCases[] = {
      {{{"drv 4101", ""}}, false, kPaperListFailed},
      {{{"drv 4102", ""}}, false, kPaperListFailed},
      {{{"drv 4113", "drv 4113 : u32 1 0 0 0 1"}, {"drv 4100", ""}}, false, kPaperListSizesOnly},
      // One user form whose area the database will not give fails every list.
      {{{"drv 4113", "drv 4113 : u32 1 0 0 0 1"}, {"drv 4100", ""}}, true, kPaperListFailed},
      {{{"drv 4113", "drv 4113 : u32 1 0 0 0 1 | 256 0 0 0 0"}, {"drv 4100", ""}}, false, kPaperListFailed},
      {{{"drv 4099 w28=9", ""}}, false, kPaperListFailed},
      {{{"drv 4113", "drv 4113 : u32 9 0 0 1 0"}, {"drv 4146", ""}}, false, kPaperListFailed},
      {{{"drv 4113", "drv 4113 : u32 5 6 7 8 9 | 256 0 0 0 0"}}, false, kPaperListFailed},  // no size for 5
  };
  for (const Case& c : kCases) {
    // A user form from one row must not reach the next, so each row starts with a reset spooler,
    // the printer installed again, a new context and a newly opened handle.
    RarivaSpoolerReset();
    InstallPrinter(kTestPrinter, u"USB001", nullptr);
    if (c.with_user_form) {
      ASSERT_TRUE(RarivaSpoolerAddForm(u"Photo", FORM_USER, 100000, 150000));
    }
    UseAlteredModel(c.edits);
    if (context_ != nullptr) DestroyPrinterContext(context_);
    context_ = nullptr;
    ClosePrinter(printer_);
    ASSERT_TRUE(OpenPrinterW(kTestPrinter, &printer_, &admin_));
    uint32_t bytes = 7, count = 7;
    EXPECT_EQ(SelectPaperList(Context(), printer_, nullptr, kPaperListDocument, &settings_, 0, nullptr, &bytes, &count),
              c.result)
        << c.edits[0].first;
    uint32_t n = 9;
    PaperRecord* r = GetPaperList(Context(), printer_, nullptr, kPaperListDocument, &settings_, &n);
    // GetPaperList hands out a block exactly in the rows where the sizes could be worked out; a
    // failure gives null and there is nothing to free.
    EXPECT_EQ(r != nullptr, c.result == kPaperListSizesOnly);
    if (r != nullptr) GlobalFree(r);
  }
}

TEST_F(PaperLists, FormCopiesOwnTheirNamesAndCustomAreas) {
  // Index 8 is the built-in A4. The index equal to the number of forms is one past the last and
  // gives null.
  FORM_INFO_1W* copy = CopyFormEntry(Context(), printer_, 8);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(CopyFormEntry(Context(), printer_, kBuiltinForms), nullptr);
  DestroyPrinterContext(context_);
  context_ = nullptr;
  EXPECT_EQ(std::u16string(copy->pName), u"A4");  // still readable with the cache gone
  EXPECT_EQ(copy->Size.cx, 210000);
  EXPECT_EQ(copy->Flags, FORM_BUILTIN);
  // The copy belongs to the caller and is released with this one call; its name is not freed
  // separately.
  GlobalFree(copy);

  // The area query reads the output custom size, not the document's. With margins of 300 the far
  // edges are 15000 - 300 = 14700 and 20000 - 300 = 19700. The preset 0x77 shows that the flags of
  // the record are left as they were.
  settings_.ps_Words[ps_OutputCustomWidth] = 15000;
  settings_.ps_Words[ps_OutputCustomHeight] = 20000;
  PaperRecord r{};
  r.pr_Flags = 0x77;
  ASSERT_EQ(QueryCustomPrintableArea(printer_, nullptr, &settings_, &r), 1);
  EXPECT_EQ(r.pr_Width, 15000u);
  EXPECT_EQ(r.pr_Height, 20000u);
  EXPECT_EQ(r.pr_Right, 14700);
  EXPECT_EQ(r.pr_Bottom, 19700);
  EXPECT_EQ(r.pr_Flags, 0x77u);
  UseAlteredModel({{"drv 4100", ""}});
  PaperRecord untouched = r;
  // Without item 4100 the query fails and has to leave the whole record as it was, which the byte
  // comparison checks.
  EXPECT_EQ(QueryCustomPrintableArea(printer_, nullptr, &settings_, &r), 0);
  EXPECT_EQ(std::memcmp(&r, &untouched, sizeof r), 0);
}

TEST_F(PaperLists, DefaultOutputPaperOfBorderlessSettingsFollowsTheLocale) {
  // Borderless list 4180: A4 (marked), card, Letter; the printing user is in a letter locale.
  struct Case {
    const char* list4180;
    const char* item4218;
    uint32_t borderless;
    uint32_t paper;
  };
  // The sources are tried in order: the locale paper of item 4218 if it is listed, the last marked
  // entry, the paper in word 24 if it is listed, and then the first entry. In the first row the
  // letter locale picks 70 from "1 70 9", which beats the mark on 9. Without the borderless word
  // neither 4180 nor 4218 has a say.
  const Case kCases[] = {
      {"drv 4180 : u32 9 0 0 0 1 | 70 0 0 0 0 | 1 0 0 0 0", "drv 4218 : u32 1 70 9", 1, 70},  // 4218's paper
      {"drv 4180 : u32 9 0 0 0 1 | 70 0 0 0 0 | 1 0 0 0 0", "drv 4218 : u32 1 5 9", 1, 9},    // not listed: marked
      {"drv 4180 : u32 9 0 0 0 1 | 70 0 0 0 1 | 1 0 0 0 0", "", 1, 70},   // no 4218: the last marked
      {"drv 4180 : u32 9 0 0 0 0 | 70 0 0 0 0 | 1 0 0 0 0", "", 1, 1},    // neither: the wanted (word 24)
      {"drv 4180 : u32 9 0 0 0 0 | 70 0 0 0 0", "", 1, 9},                // else the first
      {"drv 4180 : u32 9 0 0 0 1", "drv 4218 : u32 1 70 9", 0, 1},        // not borderless: output list, word 24
  };
  for (const Case& c : kCases) {
    UseAlteredModel({{"drv 4112", "drv 4112 : u32 1 0 0 0 1 | 9 0 0 0 0 | 70 0 0 0 0 | 256 0 0 0 0"},
                     {"drv 4099 w28=70", "drv 4099 w28=70 : u32 10000 15000"},
                     {"drv 4097 w28=70", "drv 4097 w28=70 : u32 9400 14400"},
                     {"drv 4180", c.list4180},
                     {"drv 4218", c.item4218}});
    // The model has changed, so the context of the previous row is discarded before Context() is
    // called again. The settings are renewed too, as each row sets its own borderless word.
    if (context_ != nullptr) DestroyPrinterContext(context_);
    context_ = nullptr;
    settings_ = DefaultSettingsTable();
    settings_.ps_Words[ps_Borderless] = c.borderless;
    PaperRecord r{};
    ASSERT_EQ(GetDefaultOutputPaperRecord(Context(), nullptr, &settings_, &r), 1) << c.list4180;
    EXPECT_EQ(r.pr_PaperId, c.paper) << c.list4180 << " / " << c.item4218;
  }
}
