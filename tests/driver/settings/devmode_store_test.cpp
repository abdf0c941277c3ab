/*
 * Checks the life of a driver device mode: validation, preparation for printing, merging of public
 * fields, conversion between layouts, and saving in printer data. Most tests copy the printer's
 * default mode into a byte vector, change some fields, seal it with a new checksum and pass it to
 * the function under test. They then look at both the public fields and the settings words, which
 * have to agree, and compare the input with a snapshot to show that it was only read. Tests that
 * alter the model make a new context afterwards where cached model data would matter.
 */
#include "driver/settings/devmode_store.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "driver/settings/capability_queries.h"
#include "driver/settings/printer_context.h"
#include "platform/win_base.h"
#include "tests/driver/settings/context_fixture.h"

namespace {

class DevmodeStore : public ContextFixture {
 protected:
  void SetUp() override {
    ContextFixture::SetUp();
    // An ASSERT that fails in the base SetUp returns only from that function, so the failure has
    // to be looked for here before the context is used.
    if (HasFatalFailure()) return;
    base_.reset(GetPrinterDefaultDevmode(context_, nullptr, 0));
    ASSERT_NE(base_, nullptr);
  }
  void TearDown() override {
    // The default mode is freed while its context is still open; the base class then closes the
    // context.
    base_.reset();
    ContextFixture::TearDown();
  }
  // Copies the whole mode, 220 public and 4924 private bytes (5144 together), so that a test can
  // change it while base_ stays as the reference.
  std::vector<uint8_t> BaseBytes() const {
    const auto* b = reinterpret_cast<const uint8_t*>(base_.get());
    return std::vector<uint8_t>(b, b + kDriverDevmodeSize);
  }
  // A view into the vector, not a copy. It ends when the vector is reassigned or grows, so take it
  // again after an assignment such as bytes = BaseBytes().
  static DriverDevmode* AsDevmode(std::vector<uint8_t>& bytes) { return reinterpret_cast<DriverDevmode*>(bytes.data()); }

  DevmodePtr base_;
};

// Writing through this pointer leaves the checksum stale; seal the mode again before passing it to
// code that checks it.
uint32_t* Words(DriverDevmode* dm) { return dm->dm_Private.pv_Settings.ps_Words; }

}  // namespace

TEST_F(DevmodeStore, PrinterDefaultIsAValidLetterPage) {
  const DevmodePrivate& p = base_->dm_Private;
  EXPECT_TRUE(IsDevmodeChecksumValid(base_.get()));
  EXPECT_EQ(ValidateDriverDevmode(context_, kValidateLenient, &base_->dm_Public), kDevmodeValid);
  EXPECT_EQ(ValidateDriverDevmode(context_, kValidateStored, &base_->dm_Public), kDevmodeValid);
  // The model's default paper is Letter, matched with the spooler's first form.
  EXPECT_EQ(base_->dm_Public.dmPaperSize, 1);
  // The public size is in tenths of a millimetre and the private one in hundredths, hence 2159
  // here and 21590 below.
  EXPECT_EQ(base_->dm_Public.dmPaperWidth, 2159);
  EXPECT_EQ(base_->dm_Public.dmPaperLength, 2794);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(base_->dm_Public.dmFormName)), u"Letter");
  EXPECT_EQ(p.pv_PaperWidth, 21590u);
  // 21590 - 20990 leaves 600 for the two side margins, of which the right one takes 300.
  EXPECT_EQ(p.pv_PrintableWidth, 20990u);
  EXPECT_EQ(p.pv_OutMarginRight, 300);
  EXPECT_EQ(p.pv_OutMarginBottom, 300);
  EXPECT_EQ(p.pv_ResolutionX, 600);
  EXPECT_EQ(p.pv_FitRatio, 10000u);
  // The name is written as 31 units and a terminator.
  EXPECT_EQ(DevmodeNameLength(base_->dm_Public.dmDeviceName), 20u);
}

TEST_F(DevmodeStore, ValidationCases) {
  struct Case {
    const char* what;
    std::function<void(DriverDevmode*)> change;
    bool refresh;  // refresh the checksum after the change
    // The results under kValidateLenient and kValidateStored. They part in one row only: copies
    // changed after sealing pass the first and fail the second.
    int lenient, exact;
  };
  // A row with refresh set has a matching checksum, so a refusal must come from the check on the
  // changed field. 1u << 30 words of 4 bytes make 2^32, which is 0 in 32 bits, so a bounds test on
  // the wrapped product would let it through. A left margin of 1000 with the printable width of
  // 20990 gives 21990, past the paper's 21590. The booklet row seals itself first and sets collate
  // afterwards, so that collate is the unsealed change.
  const Case kCases[] = {
      {"unchanged", [](DriverDevmode*) {}, false, kDevmodeValid, kDevmodeValid},
      {"too small public part", [](DriverDevmode* d) { d->dm_Public.dmSize = 212; }, false, kDevmodeInvalid, kDevmodeInvalid},
      {"older driver version", [](DriverDevmode* d) { d->dm_Public.dmDriverVersion = 0x0B00; }, false, kDevmodeInvalid, kDevmodeInvalid},
      {"older spec version", [](DriverDevmode* d) { d->dm_Public.dmSpecVersion = 0x400; }, false, kDevmodeInvalid, kDevmodeInvalid},
      {"short private part", [](DriverDevmode* d) { d->dm_Public.dmDriverExtra = 4000; }, false, kDevmodeInvalid, kDevmodeInvalid},
      {"foreign driver", [](DriverDevmode* d) { std::memcpy(d->dm_Private.pv_Signature, "ABCD", 4); }, true, kDevmodeInvalid, kDevmodeInvalid},
      {"fewer settings words", [](DriverDevmode* d) { d->dm_Private.pv_SettingsWords = 200; }, true, kDevmodeInvalid, kDevmodeInvalid},
      {"settings count wraps", [](DriverDevmode* d) { d->dm_Private.pv_SettingsWords = 1u << 30; }, true, kDevmodeInvalid, kDevmodeInvalid},
      {"copy count too big", [](DriverDevmode* d) { d->dm_Private.pv_SettingsCopyWords = 300; }, true, kDevmodeInvalid, kDevmodeInvalid},
      {"settings elsewhere", [](DriverDevmode* d) { d->dm_Private.pv_SettingsOffset = 3000; }, true, kDevmodeInvalid, kDevmodeInvalid},
      {"broken checksum", [](DriverDevmode* d) { Words(d)[ps_MediaType] ^= 1; }, false, kDevmodeInvalid, kDevmodeInvalid},
      {"byte after the name", [](DriverDevmode* d) { d->dm_Public.dmDeviceName[30] = u'x'; }, false, kDevmodeValid, kDevmodeValid},
      {"public field changed", [](DriverDevmode* d) { d->dm_Public.dmOrientation = 2; }, false, kDevmodeInvalid, kDevmodeInvalid},
      {"copies differ", [](DriverDevmode* d) { d->dm_Public.dmCopies = 3; }, false, kDevmodeValid, kDevmodeInvalid},
      {"collate in booklet", [](DriverDevmode* d) { Words(d)[ps_LayoutKind] = 4; RefreshDevmodeChecksum(d); d->dm_Public.dmCollate = 1; }, false, kDevmodeInvalid, kDevmodeInvalid},
      {"rejected paper flags", [](DriverDevmode* d) { d->dm_Private.pv_OutPaperFlags |= 0x10; }, true, kDevmodeInvalid, kDevmodeInvalid},
      {"colour profile", [](DriverDevmode* d) { Words(d)[ps_ColorProfile] = 3; }, true, kDevmodeInvalid, kDevmodeInvalid},
      {"external monochrome bit", [](DriverDevmode* d) { d->dm_Private.pv_ExternalFlags |= 0x2; }, true, kDevmodeInvalid, kDevmodeInvalid},
      {"resolution 0", [](DriverDevmode* d) { d->dm_Private.pv_ResolutionX = 0; }, true, kDevmodeInvalid, kDevmodeInvalid},
      {"resolution huge", [](DriverDevmode* d) { d->dm_Private.pv_ResolutionY = 60000; }, true, kDevmodeInvalid, kDevmodeInvalid},
      {"scale 0", [](DriverDevmode* d) { Words(d)[ps_ScalePercent] = 0; }, true, kDevmodeInvalid, kDevmodeInvalid},
      {"fit ratio 0", [](DriverDevmode* d) { d->dm_Private.pv_FitRatio = 0; }, true, kDevmodeInvalid, kDevmodeInvalid},
      {"preview value unbounded", [](DriverDevmode* d) { d->dm_Private.pv_PlacementWords[9] = 1 << 20; }, true, kDevmodeInvalid, kDevmodeInvalid},
      {"printable past the paper", [](DriverDevmode* d) { d->dm_Private.pv_MarginLeft = 1000; }, true, kDevmodeInvalid, kDevmodeInvalid},
      {"borderless reach past printable", [](DriverDevmode* d) { Words(d)[ps_Borderless] = 1; d->dm_Private.pv_PlacementWords[7] = 30000; }, true, kDevmodeInvalid, kDevmodeInvalid},
      {"unterminated job text", [](DriverDevmode* d) { for (auto& c : d->dm_Private.pv_JobText2) c = u'x'; }, true, kDevmodeValid, kDevmodeValid},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bytes = BaseBytes();
    DriverDevmode* dm = AsDevmode(bytes);
    c.change(dm);
    if (c.refresh) {
      // Refreshing needs the driver header; compute the checksum by hand for the others.
      dm->dm_Private.pv_PublicCopy = dm->dm_Public;
      // The sum runs over the private part, which holds the copy of the public fields, so the copy
      // has to be brought up to date first.
      dm->dm_Private.pv_Checksum = Adler32(&dm->dm_Private, kDevmodeChecksumSpan);
    }
    // Taken after the change and the sealing, so that any difference later is a write by the
    // validation.
    const std::vector<uint8_t> before = bytes;
    EXPECT_EQ(ValidateDriverDevmode(context_, kValidateLenient, &dm->dm_Public), c.lenient);
    EXPECT_EQ(ValidateDriverDevmode(context_, kValidateStored, &dm->dm_Public), c.exact);
    EXPECT_EQ(bytes, before);
  }
  // A null mode is an ordinary invalid input and has to be answered, not read.
  EXPECT_EQ(ValidateDriverDevmode(context_, kValidateLenient, nullptr), kDevmodeInvalid);
}

TEST_F(DevmodeStore, IncomingModeIsResolvedOrReplacedByTheDefault) {
  // A valid mode whose settings words lie outside their ranges is used as a resolved copy;
  // the caller's buffer is not touched.
  std::vector<uint8_t> bytes = BaseBytes();
  DriverDevmode* dm = AsDevmode(bytes);
  // Copies of 0 comes back as 1 and an intent of 9 as 2. The mode is sealed again after the edits,
  // because with a stale checksum it would be replaced by the default instead of being resolved.
  Words(dm)[ps_Copies] = 0;
  Words(dm)[ps_IcmIntent] = 9;
  RefreshDevmodeChecksum(dm);
  const std::vector<uint8_t> before = bytes;
  DevmodePtr used(PrepareDevmodeForPrinting(context_, &dm->dm_Public, bytes.size()));
  ASSERT_NE(used, nullptr);
  EXPECT_EQ(bytes, before);
  EXPECT_EQ(Words(used.get())[ps_Copies], 1u);
  EXPECT_EQ(Words(used.get())[ps_IcmIntent], 2u);
  EXPECT_TRUE(IsDevmodeChecksumValid(used.get()));

  // Texts from outside end inside their fields in what is used: an unterminated form path
  // is cleared; the job texts this library does not check are carried as they are.
  std::vector<uint8_t> texts = BaseBytes();
  DriverDevmode* t = AsDevmode(texts);
  for (auto& c : t->dm_Private.pv_FormPath) c = u'p';
  for (auto& c : t->dm_Private.pv_JobText2) c = u'7';
  RefreshDevmodeChecksum(t);
  DevmodePtr cleaned(PrepareDevmodeForPrinting(context_, &t->dm_Public, texts.size()));
  ASSERT_NE(cleaned, nullptr);
  EXPECT_EQ(cleaned->dm_Private.pv_FormPath[0], 0);
  EXPECT_EQ(cleaned->dm_Private.pv_JobText2[4], u'7');

  // An invalid one falls back to the printer's default with its public fields merged.
  dm->dm_Public.dmOrientation = DMORIENT_LANDSCAPE;
  Words(dm)[ps_ColorProfile] = 5;
  RefreshDevmodeChecksum(dm);
  // The two results tell the sources apart: profile 0 can only come from the default's private
  // part, since the incoming mode holds 5, and landscape can only come from the incoming public
  // fields.
  used.reset(PrepareDevmodeForPrinting(context_, &dm->dm_Public, bytes.size()));
  ASSERT_NE(used, nullptr);
  EXPECT_EQ(Words(used.get())[ps_ColorProfile], 0u);
  EXPECT_EQ(used->dm_Public.dmOrientation, DMORIENT_LANDSCAPE);
  EXPECT_EQ(ValidateDriverDevmode(context_, kValidateLenient, &used->dm_Public), kDevmodeValid);

  // A buffer shorter than it claims is not read as a driver device mode.
  used.reset(PrepareDevmodeForPrinting(context_, &dm->dm_Public, kDriverDevmodeSize - 1));
  ASSERT_NE(used, nullptr);
  // The header claims 5144 bytes and 5143 are given. Portrait shows that not even the public
  // fields were merged, unlike in the call before, where the same landscape mode came with its
  // full length.
  EXPECT_EQ(used->dm_Public.dmOrientation, DMORIENT_PORTRAIT);
}

TEST_F(DevmodeStore, ApplicationsCopiesAndCollateReachTheSettings) {
  // A sealed driver mode whose public copies and collate the application changed afterwards
  // (the lenient check allows it): what is used carries the application's values in both
  // the settings and the public fields.
  struct Case {
    const char* what;
    uint32_t sealed_copies, sealed_collate;  // in the settings when sealed
    SHORT copies, collate;                           // set afterwards
    uint32_t want_copies, want_collate;
  };
  // The third row goes down from 4 collated copies to 1, so a merge that took 1 and 0 for "not
  // set" would fail it.
  const Case kCases[] = {
      {"three copies", 1, 0, 3, 0, 3, 0},
      {"three collated copies", 1, 0, 3, 1, 3, 1},
      {"back to one copy", 4, 1, 1, 0, 1, 0},
      {"999 copies", 1, 0, 999, 1, 999, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bytes = BaseBytes();
    DriverDevmode* dm = AsDevmode(bytes);
    Words(dm)[ps_Copies] = c.sealed_copies;
    Words(dm)[ps_Collate] = c.sealed_collate;
    dm->dm_Public.dmCopies = static_cast<SHORT>(c.sealed_copies);
    dm->dm_Public.dmCollate = static_cast<SHORT>(c.sealed_collate);
    // The seal comes between the two sets of values. From here on the settings words hold the
    // sealed copies and collate while the public fields hold the application's, and the checksum
    // is left alone on purpose.
    RefreshDevmodeChecksum(dm);
    dm->dm_Public.dmCopies = c.copies;
    dm->dm_Public.dmCollate = c.collate;
    // Without this check the test could pass by the other path, where a refused mode is replaced
    // by the default and its public copies are merged in.
    ASSERT_EQ(ValidateDriverDevmode(context_, kValidateLenient, &dm->dm_Public), kDevmodeValid);
    const std::vector<uint8_t> before = bytes;
    DevmodePtr used(PrepareDevmodeForPrinting(context_, &dm->dm_Public, bytes.size()));
    ASSERT_NE(used, nullptr);
    EXPECT_EQ(bytes, before);
    EXPECT_EQ(Words(used.get())[ps_Copies], c.want_copies);
    EXPECT_EQ(Words(used.get())[ps_Collate], c.want_collate);
    EXPECT_EQ(used->dm_Public.dmCopies, static_cast<SHORT>(c.want_copies));
    EXPECT_EQ(used->dm_Public.dmCollate, static_cast<SHORT>(c.want_collate));
    // The stored check refuses public copies that differ from the sealed ones, so passing it shows
    // that the result was sealed after the new values went in.
    EXPECT_EQ(ValidateDriverDevmode(context_, kValidateStored, &used->dm_Public), kDevmodeValid);
  }
}

TEST_F(DevmodeStore, MergeHonoursEachFieldThreshold) {
  struct Case {
    const char* what;
    DWORD bit;
    // The smallest dmSize that holds the whole field, that is, its offset plus its size: dmCopies
    // lies at 86 and takes 2 bytes, so 88.
    uint16_t minimum;
    std::function<void(DEVMODEW*)> set;
    std::function<bool(const DEVMODEW&)> merged;
  };
  // A new row needs a value that the printer's default does not already have; otherwise merged
  // would be true at the short size too and the row would fail.
  const Case kCases[] = {
      {"orientation", DM_ORIENTATION, 78, [](DEVMODEW* d) { d->dmOrientation = DMORIENT_LANDSCAPE; },
       [](const DEVMODEW& d) { return d.dmOrientation == DMORIENT_LANDSCAPE; }},
      {"copies", DM_COPIES, 88, [](DEVMODEW* d) { d->dmCopies = 7; }, [](const DEVMODEW& d) { return d.dmCopies == 7; }},
      {"default source", DM_DEFAULTSOURCE, 90, [](DEVMODEW* d) { d->dmDefaultSource = 1; },
       [](const DEVMODEW& d) { return d.dmDefaultSource == 1; }},
      {"print quality", DM_PRINTQUALITY, 92, [](DEVMODEW* d) { d->dmPrintQuality = DMRES_HIGH; },
       [](const DEVMODEW& d) { return d.dmPrintQuality == DMRES_HIGH; }},
      {"colour", DM_COLOR, 94, [](DEVMODEW* d) { d->dmColor = DMCOLOR_MONOCHROME; },
       [](const DEVMODEW& d) { return d.dmColor == DMCOLOR_MONOCHROME; }},
      {"collate", DM_COLLATE, 102, [](DEVMODEW* d) { d->dmCollate = 1; }, [](const DEVMODEW& d) { return d.dmCollate == 1; }},
      {"ICM intent", DM_ICMINTENT, 196, [](DEVMODEW* d) { d->dmICMIntent = 4; },
       [](const DEVMODEW& d) { return d.dmICMIntent == 4; }},
      {"media type", DM_MEDIATYPE, 200, [](DEVMODEW* d) { d->dmMediaType = 3; },
       [](const DEVMODEW& d) { return d.dmMediaType == 3; }},
      // A paper number is the spooler form's index + 1: A4 is paper 9.
      {"paper size", DM_PAPERSIZE, 80, [](DEVMODEW* d) { d->dmPaperSize = DMPAPER_A4; },
       [](const DEVMODEW& d) { return d.dmPaperWidth == 2100 && d.dmPaperLength == 2970; }},
  };
  for (const Case& c : kCases) {
    // One byte under the threshold cuts the field's last byte off, and the field must then be
    // ignored although its bit in dmFields is set.
    for (uint16_t size : {static_cast<uint16_t>(c.minimum - 1), c.minimum}) {
      SCOPED_TRACE(::testing::Message() << c.what << " dmSize " << size);
      // The vector has just dmSize bytes, so the source really ends where its header says. The
      // mode is built in a full structure and only that many bytes are copied over.
      std::vector<uint8_t> source(size, 0);
      DEVMODEW full{};
      full.dmSize = size;
      full.dmSpecVersion = 0x401;
      full.dmFields = c.bit;
      c.set(&full);
      std::memcpy(source.data(), &full, size);
      const std::vector<uint8_t> before = source;
      std::vector<uint8_t> target = BaseBytes();
      MergePublicDevmodeFields(context_, AsDevmode(target), reinterpret_cast<DEVMODEW*>(source.data()), source.size());
      EXPECT_EQ(source, before);
      const DriverDevmode* out = AsDevmode(target);
      EXPECT_EQ(c.merged(out->dm_Public), size >= c.minimum);
      EXPECT_TRUE(IsDevmodeChecksumValid(out));
      EXPECT_EQ(ValidateDriverDevmode(context_, kValidateLenient, &out->dm_Public), kDevmodeValid);
    }
  }
}

TEST_F(DevmodeStore, MergeSmallAndOddSources) {
  // dmSize 64 merges nothing; dmSize 90 passes copies but not the colour.
  std::vector<uint8_t> target = BaseBytes();
  DEVMODEW src{};
  // 64 bytes hold the device name and nothing else. dmFields lies at 72, so the copies bit must
  // not be looked at, even though the structure behind the pointer is full size.
  src.dmSize = 64;
  src.dmFields = DM_COPIES;
  src.dmCopies = 5;
  MergePublicDevmodeFields(context_, AsDevmode(target), &src, sizeof src);
  EXPECT_EQ(target, BaseBytes());

  // Copies ends at byte 88 and fits into 90; the colour ends at 94 and does not. The limit is
  // dmSize, not the larger buffer size passed in. The target needs no reset, as the first merge
  // left it unchanged.
  src.dmSize = 90;
  src.dmFields = DM_COPIES | DM_COLOR;
  src.dmColor = DMCOLOR_MONOCHROME;
  MergePublicDevmodeFields(context_, AsDevmode(target), &src, sizeof src);
  EXPECT_EQ(AsDevmode(target)->dm_Public.dmCopies, 5);
  EXPECT_EQ(AsDevmode(target)->dm_Public.dmColor, DMCOLOR_COLOR);

  // A form number outside the spooler's forms (0, negative, huge) takes the default paper.
  for (SHORT paper : {SHORT{0}, SHORT{-5}, SHORT{30000}}) {
    SCOPED_TRACE(paper);
    target = BaseBytes();
    src = DEVMODEW{};
    src.dmSize = sizeof src;
    src.dmFields = DM_PAPERSIZE;
    // With the form index at paper number - 1, 0 and -5 would give the indexes -1 and -6, and
    // 30000 one far past the list.
    src.dmPaperSize = paper;
    MergePublicDevmodeFields(context_, AsDevmode(target), &src, sizeof src);
    EXPECT_EQ(AsDevmode(target)->dm_Public.dmPaperWidth, 2159);
    EXPECT_TRUE(IsDevmodeChecksumValid(AsDevmode(target)));
  }

  // A public custom size is clamped to the model's limits (8900 x 12700 to 21590 x 67500).
  struct Custom {
    SHORT width, length;
    uint32_t want_w, want_h;
  };
  // Public sizes are in tenths of a millimetre, the settings and limits in hundredths. 50 becomes
  // 500 and is raised to 8900 and 12700; 20000 becomes 200000 and is lowered to 21590 and 67500.
  for (const Custom& c : {Custom{50, 50, 8900, 12700}, Custom{20000, 20000, 21590, 67500}}) {
    target = BaseBytes();
    src = DEVMODEW{};
    src.dmSize = sizeof src;
    src.dmFields = DM_PAPERSIZE | DM_PAPERLENGTH | DM_PAPERWIDTH;
    src.dmPaperSize = 256;
    src.dmPaperWidth = c.width;
    src.dmPaperLength = c.length;
    MergePublicDevmodeFields(context_, AsDevmode(target), &src, sizeof src);
    EXPECT_EQ(Words(AsDevmode(target))[ps_CustomWidth], c.want_w);
    EXPECT_EQ(Words(AsDevmode(target))[ps_CustomHeight], c.want_h);
  }
}

TEST_F(DevmodeStore, MergeOfADriverModeFromAnotherPrinterLeavesTheSourceAlone) {
  std::vector<uint8_t> source = BaseBytes();
  DriverDevmode* src = AsDevmode(source);
  // The other name makes this a mode of a different printer. It is written before the refresh, so
  // the mode is intact apart from its origin.
  CopyDevmodeName(src->dm_Public.dmDeviceName, u"Another Printer");
  Words(src)[ps_Copies] = 4;
  src->dm_Public.dmCopies = 4;
  RefreshDevmodeChecksum(src);
  const std::vector<uint8_t> before = source;
  std::vector<uint8_t> target = BaseBytes();
  MergePublicDevmodeFields(context_, AsDevmode(target), &src->dm_Public, source.size());
  EXPECT_EQ(source, before);
  // The copies have to arrive in the settings word too, not just in the public field.
  EXPECT_EQ(Words(AsDevmode(target))[ps_Copies], 4u);
  EXPECT_TRUE(IsDevmodeChecksumValid(AsDevmode(target)));
}

TEST_F(DevmodeStore, PrivatePartCompatibility) {
  struct Case {
    const char* what;
    std::function<void(DriverDevmode*)> change;
    bool compatible;
  };
  // The private part is 4924 bytes and its settings begin at 3756, so 292 words just fit and 293
  // would end at 4928. The larger counts test the arithmetic: 0x40000001 words of 4 bytes wrap to
  // 4 in 32 bits. Version 0x0C01 is accepted, while 0x1000 and 0x0800 are not. No row is sealed
  // again, so the answer must not depend on the checksum.
  const Case kCases[] = {
      {"same layout", [](DriverDevmode*) {}, true},
      {"other minor version", [](DriverDevmode* d) { d->dm_Public.dmDriverVersion = 0x0C01; d->dm_Private.pv_PrivateVersion = 0x0C01; }, true},
      {"other version family", [](DriverDevmode* d) { d->dm_Public.dmDriverVersion = 0x1000; }, false},
      {"other private family", [](DriverDevmode* d) { d->dm_Private.pv_PrivateVersion = 0x0800; }, false},
      {"signature", [](DriverDevmode* d) { d->dm_Private.pv_Signature[0] = 'X'; }, false},
      {"private part under 36 bytes", [](DriverDevmode* d) { d->dm_Public.dmDriverExtra = 35; }, false},
      {"size beyond the part", [](DriverDevmode* d) { d->dm_Private.pv_PrivateSize = 5000; }, false},
      {"offset beyond the size", [](DriverDevmode* d) { d->dm_Private.pv_SettingsOffset = 4925; }, false},
      {"count that wraps", [](DriverDevmode* d) { d->dm_Private.pv_SettingsWords = 1u << 30; }, false},
      {"copy count that wraps", [](DriverDevmode* d) { d->dm_Private.pv_SettingsCopyWords = 0x40000001; }, false},
      {"count one word too many", [](DriverDevmode* d) { d->dm_Private.pv_SettingsWords = 293; }, false},
  };
  const std::vector<uint8_t> target = BaseBytes();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> source = BaseBytes();
    c.change(AsDevmode(source));
    // The source comes first and the target second; only the source is changed by the rows.
    EXPECT_EQ(IsPrivatePartCompatible(&AsDevmode(source)->dm_Public, &reinterpret_cast<const DriverDevmode*>(target.data())->dm_Public),
              c.compatible);
  }
}

TEST_F(DevmodeStore, ConvertCarriesSettingsOfAnOlderLayout) {
  // An older layout: 1000 private bytes, settings at 40, 200 words carried.
  std::vector<uint8_t> source(kDevmodePublicSize + 1000, 0);
  auto* pub = reinterpret_cast<DEVMODEW*>(source.data());
  *pub = base_->dm_Public;
  pub->dmDriverVersion = 0x0C01;
  pub->dmDriverExtra = 1000;
  uint8_t* priv = source.data() + kDevmodePublicSize;
  const uint16_t size = 1000;
  std::memcpy(priv, &size, 2);
  std::memcpy(priv + 4, "KWDM", 4);
  // These go to private offsets 8 to 27. The last three are the settings offset, the word count
  // and the copied word count, at 16, 20 and 24. The settings end at 40 + 200 * 4 = 840, inside
  // the 1000 bytes the part claims.
  const uint32_t header[] = {0x0C01, 0, 40, 200, 200};
  std::memcpy(priv + 8, header, sizeof header);
  std::vector<uint32_t> words(base_->dm_Private.pv_Settings.ps_Words, base_->dm_Private.pv_Settings.ps_Words + 200);
  words[ps_Word135] = 0;  // the default is 1; no public field maps onto it
  std::memcpy(priv + 40, words.data(), 200 * 4);
  const std::vector<uint8_t> before = source;
  std::vector<uint8_t> target = BaseBytes();
  ASSERT_TRUE(ConvertPrivatePart(context_, pub, AsDevmode(target)));
  EXPECT_EQ(source, before);
  const DriverDevmode* out = AsDevmode(target);
  EXPECT_EQ(out->dm_Private.pv_Settings.ps_Words[ps_Word135], 0u);
  // The target keeps the full counts of its own layout and does not take over the source's 200.
  EXPECT_EQ(out->dm_Private.pv_SettingsWords, kPrivateSettingsWords);
  EXPECT_EQ(out->dm_Private.pv_SettingsCopyWords, kPrivateSettingsWords);
  EXPECT_TRUE(IsDevmodeChecksumValid(out));
}

TEST_F(DevmodeStore, ConvertModes) {
  uint32_t size = 0;
  uint32_t error = 0;
  // A size query: with too little room it returns 0, stores the size needed and reports the
  // insufficient buffer.
  EXPECT_EQ(DevmodeConvert(context_, nullptr, nullptr, &size, kConvertDriverDefaultSize, &error), 0);
  EXPECT_EQ(size, kDriverDevmodeSize);
  EXPECT_EQ(error, ERROR_INSUFFICIENT_BUFFER);
  size = kDriverDevmodeSize;
  // 2 is the answer when the size suffices. The output is null, so nothing is converted here.
  EXPECT_EQ(DevmodeConvert(context_, nullptr, nullptr, &size, kConvertDriverDefaultSize, nullptr), 2);
  // The size is both input and output, so a null pointer for it is a bad parameter and not a
  // query.
  EXPECT_EQ(DevmodeConvert(context_, nullptr, nullptr, nullptr, kConvertDevmode, &error), 0);
  EXPECT_EQ(error, ERROR_INVALID_PARAMETER);
  EXPECT_EQ(DevmodeConvert(context_, nullptr, nullptr, &size, 3, &error), 0);

  // Mode 1 with an output buffer too small for a header: refused before its header is read
  // (the block is exactly that small, so a read past it shows under AddressSanitizer).
  for (uint32_t bytes : {1u, 71u}) {
    // dmSize and dmDriverExtra end at byte 72, so 71 is the largest buffer that still cannot hold
    // them.
    auto* small = static_cast<DEVMODEW*>(std::malloc(bytes));
    ASSERT_NE(small, nullptr);
    std::memset(small, 0, bytes);
    size = bytes;
    // Reset in each round, so that a code left by an earlier call cannot satisfy the check.
    error = 0;
    EXPECT_EQ(DevmodeConvert(context_, &base_->dm_Public, small, &size, kConvertDevmode, &error), 0);
    EXPECT_EQ(error, ERROR_INSUFFICIENT_BUFFER);
    std::free(small);
  }

  // Mode 2: an old 188-byte public mode onto the default.
  DEVMODEW old{};
  old.dmSize = 188;
  old.dmSpecVersion = 0x320;
  old.dmFields = DM_COPIES;
  old.dmCopies = 2;
  std::vector<uint8_t> out(kDriverDevmodeSize, 0);
  // The usual pair of calls: the first is refused and stores the size needed, and the second
  // passes that size back unchanged.
  size = 100;
  EXPECT_EQ(DevmodeConvert(context_, &old, reinterpret_cast<DEVMODEW*>(out.data()), &size, kConvertOldDevmode, &error), 0);
  EXPECT_EQ(size, kDriverDevmodeSize);
  EXPECT_EQ(DevmodeConvert(context_, &old, reinterpret_cast<DEVMODEW*>(out.data()), &size, kConvertOldDevmode, &error), 1);
  EXPECT_EQ(size, kDriverDevmodeSize);
  // The output gets the driver's full public size, not the 188 bytes of the input.
  EXPECT_EQ(AsDevmode(out)->dm_Public.dmSize, kDevmodePublicSize);
  EXPECT_EQ(AsDevmode(out)->dm_Public.dmCopies, 2);
  EXPECT_TRUE(IsDevmodeChecksumValid(AsDevmode(out)));
}

TEST_F(DevmodeStore, SavedAndStoredModes) {
  EXPECT_EQ(ReadSavedDevmode(context_, nullptr), nullptr);
  ASSERT_TRUE(SaveDevmode(context_, nullptr, base_.get()));
  DevmodePtr saved(ReadSavedDevmode(context_, nullptr));
  ASSERT_NE(saved, nullptr);
  EXPECT_EQ(std::memcmp(saved.get(), base_.get(), kDriverDevmodeSize), 0);

  // A stored default of the wrong size is ignored; one of 5144 valid bytes is read.
  for (uint32_t bytes : {kDriverDevmodeSize - 1, kDriverDevmodeSize + 1}) {
    std::vector<uint8_t> value(bytes, 0);
    // The short value lacks the last byte of a valid mode and the long one has a zero after it, so
    // nothing but the size can be the reason for ignoring them.
    std::memcpy(value.data(), base_.get(), std::min<uint32_t>(bytes, kDriverDevmodeSize));
    ASSERT_EQ(SetPrinterDataExW(printer_, u"PrinterDriverData", u"ZorDevmodeDefault", REG_BINARY, value.data(), bytes), 0u);
    EXPECT_EQ(ReadStoredDevmode(context_, nullptr, kStoredDefaultValueId), nullptr);
  }
  ASSERT_EQ(SetPrinterDataExW(printer_, u"PrinterDriverData", u"ZorDevmodeDefault", REG_BINARY,
                              reinterpret_cast<const BYTE*>(base_.get()), kDriverDevmodeSize),
            0u);
  DevmodePtr stored(ReadStoredDevmode(context_, nullptr, kStoredDefaultValueId));
  EXPECT_NE(stored, nullptr);

  // The cache in mode 1 ignores the saved mode; a fresh context in mode 0 takes it.
  PrinterContext* other = CreatePrinterContext(printer_);
  // The pointer belongs to the context's cache: it is not freed here and must not be used after
  // the context is destroyed.
  const DriverDevmode* cached = GetDefaultDevmodeCached(other, nullptr, kDefaultStoredOnly);
  ASSERT_NE(cached, nullptr);
  // Asking in the other mode gives the same pointer, so the first request decides what the context
  // holds.
  EXPECT_EQ(GetDefaultDevmodeCached(other, nullptr, kDefaultSavedThenStored), cached);
  DestroyPrinterContext(other);

  EXPECT_TRUE(DeleteSavedDevmode(context_));
  EXPECT_TRUE(DeleteSavedDevmode(context_));  // absent counts as deleted
  EXPECT_EQ(ReadSavedDevmode(context_, nullptr), nullptr);
}

TEST_F(DevmodeStore, SavedModeIsRepairedUnderTheStrictRules) {
  // Under root item 302 a saved mode is validated; one whose media type the model does not
  // list is deleted, resolved and saved again.
  UseAlteredModel({{"root 302", "root 302 : u32 1"}});
  std::vector<uint8_t> bytes = BaseBytes();
  DriverDevmode* dm = AsDevmode(bytes);
  // The mode is sealed with this value, so the checksum holds and only the comparison with the
  // model's media types can object.
  dm->dm_Public.dmMediaType = 99;
  RefreshDevmodeChecksum(dm);
  ASSERT_TRUE(SaveDevmode(context_, nullptr, dm));
  // Made after the model was altered and the mode saved, so that nothing cached earlier takes part
  // in the read.
  PrinterContext* fresh = CreatePrinterContext(printer_);
  DevmodePtr repaired(ReadSavedDevmode(fresh, nullptr));
  ASSERT_NE(repaired, nullptr);
  EXPECT_EQ(repaired->dm_Public.dmMediaType, 1u);
  EXPECT_EQ(ValidateDriverDevmode(fresh, kValidateStored, &repaired->dm_Public), kDevmodeValid);
  // What is stored now is the repaired mode.
  DevmodePtr again(ReadSavedDevmode(fresh, nullptr));
  ASSERT_NE(again, nullptr);
  // The second read finds nothing left to repair and returns the same bytes.
  EXPECT_EQ(std::memcmp(again.get(), repaired.get(), kDriverDevmodeSize), 0);
  DestroyPrinterContext(fresh);

  // Without the strict rules and without the root-item-297 file it is returned unchecked.
  use_model_(nullptr);
  // dm still holds media type 99. Saving does not check it, which is why the read below can return
  // it.
  ASSERT_TRUE(SaveDevmode(context_, nullptr, dm));
  PrinterContext* plain = CreatePrinterContext(printer_);
  DevmodePtr unchecked(ReadSavedDevmode(plain, nullptr));
  ASSERT_NE(unchecked, nullptr);
  EXPECT_EQ(unchecked->dm_Public.dmMediaType, 99u);
  DestroyPrinterContext(plain);
}

TEST_F(DevmodeStore, SavedModeRepairAsksOnlyToAdministerAndLosesNothing) {
  UseAlteredModel({{"root 302", "root 302 : u32 1"}});
  // Reads the raw value from the printer data, because ReadSavedDevmode may itself repair what it
  // finds. The 16 spare bytes let a value that is too long show by its size; a value that cannot
  // be read gives an empty vector.
  auto stored_bytes = [&]() {
    std::vector<uint8_t> value(kDriverDevmodeSize + 16, 0);
    DWORD type = 0, size = 0;
    if (GetPrinterDataExW(printer_, u"PrinterDriverData", u"ZorDevmodeSaved", &type, value.data(),
                          static_cast<DWORD>(value.size()), &size) != ERROR_SUCCESS) {
      return std::vector<uint8_t>();
    }
    value.resize(size);
    return value;
  };
  // A user who may administer the printer but holds none of the standard rights: the repair
  // still opens the printer and writes the repaired mode.
  std::vector<uint8_t> bytes = BaseBytes();
  DriverDevmode* dm = AsDevmode(bytes);
  dm->dm_Public.dmMediaType = 99;
  RefreshDevmodeChecksum(dm);
  ASSERT_TRUE(SaveDevmode(context_, nullptr, dm));
  // From here on, opening the printer with these rights is refused. PRINTER_ALL_ACCESS includes
  // them, so a repair that asked for it would fail. The mode is saved beforehand, so only the read
  // and its repair run under the refusal.
  RarivaSpoolerRefuseAccess(STANDARD_RIGHTS_REQUIRED);
  PrinterContext* fresh = CreatePrinterContext(printer_);
  DevmodePtr repaired(ReadSavedDevmode(fresh, nullptr));
  DestroyPrinterContext(fresh);
  // Lifted before the first ASSERT, since a failing one leaves the test at once and would keep the
  // refusal in force.
  RarivaSpoolerRefuseAccess(0);
  ASSERT_NE(repaired, nullptr);
  EXPECT_EQ(repaired->dm_Public.dmMediaType, 1u);
  const std::vector<uint8_t> now = stored_bytes();
  // The size has to be settled first, as the comparison below reads the full 5144 bytes.
  ASSERT_EQ(now.size(), kDriverDevmodeSize);
  EXPECT_EQ(std::memcmp(now.data(), repaired.get(), kDriverDevmodeSize), 0);

  // A mode that cannot be resolved (borderless, which items 4174 and 4177 offer, on a model
  // without borderless papers) is not repaired, and the saved value stays as it was.
  UseAlteredModel({{"root 302", "root 302 : u32 1"},
                   {"drv 4174", "drv 4174 : u32 1 0 0 0 0"},
                   {"drv 4177", "drv 4177 : u32 1 0 0 0 0"}});
  bytes = BaseBytes();
  // The assignment above replaced the vector's contents, so the view is taken again.
  dm = AsDevmode(bytes);
  Words(dm)[ps_Borderless] = 1;
  RefreshDevmodeChecksum(dm);
  ASSERT_TRUE(SaveDevmode(context_, nullptr, dm));
  fresh = CreatePrinterContext(printer_);
  EXPECT_EQ(ReadSavedDevmode(fresh, nullptr), nullptr);
  DestroyPrinterContext(fresh);
  // The old value must still be there byte for byte, so a repair may not give it up before it has
  // a resolved mode to put in its place.
  EXPECT_EQ(stored_bytes(), bytes);
}

TEST_F(DevmodeStore, ConvertWritesTheOutputsOwnLayout) {
  // The driver mode of an application that asked for 4 landscape copies, converted into
  // outputs of each public size (no private part), one with a foreign private part, and the
  // driver's own layout. Each keeps its sizes and driver version, takes the dmSpecVersion
  // of its public size, and gets the smaller public part; nothing past it is written.
  std::vector<uint8_t> in_bytes = BaseBytes();
  DriverDevmode* in = AsDevmode(in_bytes);
  in->dm_Public.dmOrientation = DMORIENT_LANDSCAPE;
  in->dm_Public.dmCopies = 4;
  // The settings words are set along with the public fields, so the input is consistent when it is
  // sealed.
  Words(in)[ps_Orientation] = 2;
  Words(in)[ps_Copies] = 4;
  RefreshDevmodeChecksum(in);
  struct Case {
    uint16_t size, extra;
    WORD spec_before, spec_after;
  };
  // In the first three rows the version beforehand differs from the one expected, so an output
  // whose version was left alone would fail.
  const Case kCases[] = {
      {188, 0, 0x401, 0x320}, {212, 0, 0x320, 0x400}, {220, 0, 0x400, 0x401},
      {200, 0, 0x350, 0x350},  // another size keeps its own version
      {220, 16, 0x401, 0x401},  // a private part of another driver stays as it is
      {220, kDevmodePrivateSize, 0x401, 0x401},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.size << " + " << c.extra);
    const uint32_t total = uint32_t{c.size} + c.extra;
    // The 32 bytes of 0xEE past the claimed size are a guard: a conversion that wrote the full 220
    // public bytes into the 188-byte output would change them.
    std::vector<uint8_t> out(total + 32, 0xEE);
    if (c.extra == kDevmodePrivateSize) {
      // The driver's own layout has to start as a real mode, because its private part is to be
      // converted; any other private part only gets a pattern to recognise.
      std::memcpy(out.data(), base_.get(), kDriverDevmodeSize);
    } else {
      std::memset(out.data() + c.size, 0x77, c.extra);
    }
    auto* o = reinterpret_cast<DEVMODEW*>(out.data());
    o->dmSize = c.size;
    o->dmDriverExtra = c.extra;
    o->dmSpecVersion = c.spec_before;
    o->dmDriverVersion = c.extra == kDevmodePrivateSize ? kDevmodeDriverVersion : 0x0123;
    const WORD driver_version = o->dmDriverVersion;

    // Too small by one byte: 122 and the size needed, the output untouched.
    uint32_t size = total - 1;
    // Set to 0 for each case, so that the code checked below comes from this call.
    uint32_t error = 0;
    std::vector<uint8_t> before = out;
    EXPECT_EQ(DevmodeConvert(context_, &in->dm_Public, o, &size, kConvertDevmode, &error), 0);
    EXPECT_EQ(error, ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(size, total);
    EXPECT_EQ(out, before);

    // size now holds the total stored by the refused call, so the output is offered with just the
    // room it needs.
    ASSERT_EQ(DevmodeConvert(context_, &in->dm_Public, o, &size, kConvertDevmode, &error), 1);
    EXPECT_EQ(size, total);
    EXPECT_EQ(o->dmSize, c.size);
    EXPECT_EQ(o->dmDriverExtra, c.extra);
    EXPECT_EQ(o->dmSpecVersion, c.spec_after);
    EXPECT_EQ(o->dmDriverVersion, driver_version);
    EXPECT_EQ(o->dmOrientation, DMORIENT_LANDSCAPE);
    EXPECT_EQ(o->dmCopies, 4);
    EXPECT_EQ(std::memcmp(o->dmDeviceName, in->dm_Public.dmDeviceName, sizeof o->dmDeviceName), 0);
    for (size_t i = total; i < out.size(); ++i) ASSERT_EQ(out[i], 0xEE) << i;
    if (c.extra == kDevmodePrivateSize) {
      const DriverDevmode* d = reinterpret_cast<const DriverDevmode*>(out.data());
      EXPECT_TRUE(IsDevmodeChecksumValid(d));
      EXPECT_EQ(d->dm_Private.pv_Settings.ps_Words[ps_Copies], 4u);
    } else {
      // The foreign private part must still be all pattern. For an output without one the loop has
      // no rounds.
      for (size_t i = c.size; i < total; ++i) ASSERT_EQ(out[i], 0x77) << i;
    }
  }
  // A header that says nothing about its size: the header is asked for first.
  std::vector<uint8_t> tiny(10, 0);
  uint32_t size = 10;
  EXPECT_EQ(DevmodeConvert(context_, &in->dm_Public, reinterpret_cast<DEVMODEW*>(tiny.data()), &size, kConvertDevmode,
                           nullptr),
            0);
  // Ten bytes end before dmSize, so the output's own size cannot be known yet. The call asks for
  // the 72 bytes up to dmFields, after which a caller can fill in a header and ask again.
  EXPECT_EQ(size, offsetof(DEVMODEW, dmFields));
}

TEST_F(DevmodeStore, UiSettingsFlagTakesTheModeThroughTheMerge) {
  // The UI library's settings flag (with its grey bit), forced grey and the paper-source bit:
  // validation refuses the mode, the merge carries the private part and reads the UI's choices.
  UseAlteredModel({{"drv 4257", "drv 4257 : u32 1"}});
  // The context from SetUp was made before item 4257 was altered, so it is replaced. base_ is a
  // block of its own and stays usable.
  DestroyPrinterContext(context_);
  context_ = CreatePrinterContext(printer_);
  struct Case {
    const char* what;
    uint16_t flags;
    bool used_directly;
  };
  // 0x12 is 0x10 with the 0x2 bit added. Validation refuses 0x2, so the first row goes through the
  // merge and the second is used as it stands.
  const Case kCases[] = {{"with the settings flag", 0x12, false}, {"without it", 0x10, true}};
  // Both words must not be 1 at the start; otherwise the checks for 1 after the merge would prove
  // nothing.
  ASSERT_NE(Words(base_.get())[ps_ColorMode], 1u);  // the default prints in colour
  ASSERT_NE(Words(base_.get())[ps_PaperSource], 1u);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bytes = BaseBytes();
    DriverDevmode* dm = AsDevmode(bytes);
    dm->dm_Private.pv_ExternalFlags = c.flags;
    dm->dm_Private.pv_ForceGray = 1;
    Words(dm)[ps_ExternalFlags] |= 0x80000;
    RefreshDevmodeChecksum(dm);
    const std::vector<uint8_t> before = bytes;
    EXPECT_EQ(ValidateDriverDevmode(context_, kValidateLenient, &dm->dm_Public) == kDevmodeValid, c.used_directly);
    DevmodePtr used(PrepareDevmodeForPrinting(context_, &dm->dm_Public, bytes.size()));
    ASSERT_NE(used, nullptr);
    EXPECT_EQ(bytes, before);
    if (c.used_directly) {
      // A mode used directly comes back byte for byte, so the forced grey and the paper-source bit
      // have not been turned into settings. The checks below hold for the merge only.
      EXPECT_EQ(std::memcmp(used.get(), dm, kDriverDevmodeSize), 0);
      continue;
    }
    // The flag is carried over with the private part, so the result would be refused by the
    // validation again. That is why only its checksum is checked.
    EXPECT_EQ(used->dm_Private.pv_ExternalFlags & 0x2, 0x2);
    EXPECT_EQ(Words(used.get())[ps_ColorMode], 1u);
    EXPECT_EQ(Words(used.get())[ps_PaperSource], 1u);
    EXPECT_TRUE(IsDevmodeChecksumValid(used.get()));
  }
}
