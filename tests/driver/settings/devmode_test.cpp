/*
 * Checks the driver's device mode record: where its fields lie, how a record is recognised as the
 * driver's own, how its checksum is refreshed and verified, and how names and texts are copied.
 * Tests of the record start from a freshly built one and change a few fields. A refresh copies the
 * public part into the private part and then sums the private bytes, and validity is judged from
 * the private part alone. The last test takes its printer from the settings fixture.
 */
#include "driver/settings/devmode.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "tests/driver/settings/settings_fixture.h"

namespace {

// A device mode as the driver builds it: header, signature, counts and a few settings.
std::unique_ptr<DriverDevmode> BuiltDevmode() {
  auto dm = std::make_unique<DriverDevmode>();
  // Bytes not set below are zero, padding included, so sums over the raw record come out the same
  // on every run.
  std::memset(dm.get(), 0, sizeof *dm);
  DEVMODEW& pub = dm->dm_Public;
  CopyDevmodeName(pub.dmDeviceName, u"Rariva Inkjet Driver");
  pub.dmSpecVersion = kDevmodeSpecVersion;
  pub.dmDriverVersion = kDevmodeDriverVersion;
  pub.dmSize = kDevmodePublicSize;
  pub.dmDriverExtra = kDevmodePrivateSize;
  pub.dmFields = kDriverDevmodeFields;
  pub.dmScale = 100;
  pub.dmColor = DMCOLOR_COLOR;
  DevmodePrivate& priv = dm->dm_Private;
  // IsDriverDevmode turns a record down when the size, signature, settings offset or either word
  // count differs, so all of them are filled in here.
  priv.pv_PrivateSize = kDevmodePrivateSize;
  std::memcpy(priv.pv_Signature, kDevmodeSignature, sizeof kDevmodeSignature);
  priv.pv_PrivateVersion = kDevmodePrivateVersion;
  priv.pv_SettingsOffset = kDevmodeSettingsOffset;
  priv.pv_SettingsWords = kPrivateSettingsWords;
  priv.pv_SettingsCopyWords = kPrivateSettingsWords;
  priv.pv_QualityLevel = kQualityNotChosen;
  priv.pv_Settings.ps_Words[ps_MediaType] = 1;
  priv.pv_Settings.ps_Words[ps_ScalePercent] = 100;
  return dm;
}

uint8_t* Bytes(DriverDevmode* dm) { return reinterpret_cast<uint8_t*>(dm); }

}  // namespace

TEST(DriverDevmode, FieldsSitAtTheirStoredOffsets) {
  auto dm = BuiltDevmode();
  uint8_t* b = Bytes(dm.get());
  constexpr size_t P = kDevmodePublicSize;
  // Offsets written by hand from the stored format, checked through the record's fields.
  dm->dm_Private.pv_Settings.ps_Words[ps_JobId] = 0xA1B2C3D4;
  dm->dm_Private.pv_FitRatio = 10000;
  dm->dm_Private.pv_ResolutionX = 600;
  dm->dm_Private.pv_ExternalFlags = 0x22;
  uint32_t word;
  // The index of ps_JobId is 211, so its word lies 4 * 211 = 844 bytes into the settings and 4600
  // bytes into the private part.
  std::memcpy(&word, b + P + 3756 + 4 * 211, 4);
  EXPECT_EQ(word, 0xA1B2C3D4u);
  std::memcpy(&word, b + P + 1416, 4);
  EXPECT_EQ(word, 10000u);
  uint16_t half;
  std::memcpy(&half, b + P + 154, 2);
  EXPECT_EQ(half, 600);
  std::memcpy(&half, b + P + 1340, 2);
  EXPECT_EQ(half, 0x22);
  EXPECT_EQ(std::memcmp(b + P + 4, "KWDM", 4), 0);
  EXPECT_EQ(DevmodePrivateWord(&dm->dm_Private, 20), 236u);
  EXPECT_EQ(DevmodePrivateWord(&dm->dm_Private, 4921), 0u);  // past the part: nothing read
  EXPECT_EQ(DevmodeSpecVersion(), 0x401);
}

TEST(DriverDevmode, RecognisesOnlyItsOwnLayout) {
  struct Case {
    const char* what;
    void (*spoil)(DriverDevmode*);
    bool driver;
  };
  // Each row spoils one field of an otherwise valid record, so every rejection is down to that
  // field alone. The lambdas capture nothing and therefore convert to plain function pointers.
  const Case cases[] = {
      {"as built", [](DriverDevmode*) {}, true},
      {"other signature", [](DriverDevmode* d) { d->dm_Private.pv_Signature[3] = 'X'; }, false},
      {"other public size", [](DriverDevmode* d) { d->dm_Public.dmSize = 156; }, false},
      {"other extra", [](DriverDevmode* d) { d->dm_Public.dmDriverExtra = 4000; }, false},
      {"other spec version", [](DriverDevmode* d) { d->dm_Public.dmSpecVersion = 0x400; }, false},
      {"other driver version", [](DriverDevmode* d) { d->dm_Public.dmDriverVersion = 0x0C0A; }, false},
      // A claimed word count or offset other than ours would size copies past the record.
      {"short settings count", [](DriverDevmode* d) { d->dm_Private.pv_SettingsWords = 10; }, false},
      {"huge settings count", [](DriverDevmode* d) { d->dm_Private.pv_SettingsWords = 1u << 30; }, false},
      {"other copy count", [](DriverDevmode* d) { d->dm_Private.pv_SettingsCopyWords = 300; }, false},
      {"other settings offset", [](DriverDevmode* d) { d->dm_Private.pv_SettingsOffset = 3000; }, false},
      {"other private size", [](DriverDevmode* d) { d->dm_Private.pv_PrivateSize = 4000; }, false},
  };
  for (const Case& c : cases) {
    auto dm = BuiltDevmode();
    c.spoil(dm.get());
    EXPECT_EQ(IsDriverDevmode(&dm->dm_Public), c.driver) << c.what;
  }
  EXPECT_FALSE(IsDriverDevmode(nullptr));
}

TEST(Adler32, MatchesTheStandardChecksum) {
  EXPECT_EQ(Adler32("Wikipedia", 9), 0x11E60398u);
  // Null data and an empty range both give 1, the checksum's starting value; the length of 100 is
  // not followed into null.
  EXPECT_EQ(Adler32(nullptr, 100), 1u);
  EXPECT_EQ(Adler32("", 0), 1u);
  // Long enough to need the modulus between blocks (values from zlib's adler32).
  std::vector<uint8_t> ones(100000, 0xFF);
  // The low half can be worked by hand: 1 + 100000 * 255 = 25500001, which modulo 65521 leaves
  // 12332, or 0x302C.
  EXPECT_EQ(Adler32(ones.data(), ones.size()), 0x149A302Cu);
}

TEST(DevmodeChecksum, OneChangedBitFailsUntilRefreshed) {
  auto dm = BuiltDevmode();
  ASSERT_TRUE(RefreshDevmodeChecksum(dm.get()));
  EXPECT_TRUE(IsDevmodeChecksumValid(dm.get()));
  EXPECT_EQ(dm->dm_Private.pv_Checksum, Adler32(&dm->dm_Private, 4920));
  // A bytewise match holds because the names are zero after their terminators; the copy drops
  // anything that follows one.
  EXPECT_EQ(std::memcmp(&dm->dm_Private.pv_PublicCopy, &dm->dm_Public, sizeof(DEVMODEW)), 0);

  dm->dm_Private.pv_Settings.ps_Words[ps_PaperSource] ^= 0x100;
  EXPECT_FALSE(IsDevmodeChecksumValid(dm.get()));
  ASSERT_TRUE(RefreshDevmodeChecksum(dm.get()));
  EXPECT_TRUE(IsDevmodeChecksumValid(dm.get()));

  // A public change lands in the covered copy only when refreshed.
  dm->dm_Public.dmCopies = 3;
  // The check sees only the older copy in the private part, so a public change goes unnoticed
  // until the next refresh.
  EXPECT_TRUE(IsDevmodeChecksumValid(dm.get()));
  const uint32_t before = dm->dm_Private.pv_Checksum;
  ASSERT_TRUE(RefreshDevmodeChecksum(dm.get()));
  EXPECT_NE(dm->dm_Private.pv_Checksum, before);
  EXPECT_EQ(dm->dm_Private.pv_PublicCopy.dmCopies, 3);
}

TEST(DevmodeChecksum, NamesAreCoveredAsStrings) {
  auto dm = BuiltDevmode();
  ASSERT_TRUE(RefreshDevmodeChecksum(dm.get()));
  const uint32_t clean = dm->dm_Private.pv_Checksum;
  // Bytes after a name's terminator are not part of the name.
  dm->dm_Public.dmDeviceName[30] = u'Z';
  // The device name ends after 20 units and the form name is empty, so Z at 30 and Q at 7 both lie
  // behind a terminator.
  dm->dm_Public.dmFormName[5] = 0;
  dm->dm_Public.dmFormName[7] = u'Q';
  ASSERT_TRUE(RefreshDevmodeChecksum(dm.get()));
  EXPECT_EQ(dm->dm_Private.pv_Checksum, clean);
  EXPECT_EQ(dm->dm_Private.pv_PublicCopy.dmDeviceName[30], 0);

  // An application's name may fill all 32 units: every one is kept, nothing read beyond.
  for (WCHAR& c : dm->dm_Public.dmDeviceName) c = u'N';
  ASSERT_TRUE(RefreshDevmodeChecksum(dm.get()));
  EXPECT_EQ(dm->dm_Private.pv_PublicCopy.dmDeviceName[31], u'N');
  EXPECT_EQ(DevmodeNameLength(dm->dm_Public.dmDeviceName), 32u);
}

TEST(DevmodeChecksum, RefusesAForeignDeviceMode) {
  auto dm = BuiltDevmode();
  dm->dm_Private.pv_Signature[0] = 'X';
  // A marker that must survive, as a refusal leaves the stored checksum alone.
  dm->dm_Private.pv_Checksum = 7;
  EXPECT_FALSE(RefreshDevmodeChecksum(dm.get()));
  EXPECT_EQ(dm->dm_Private.pv_Checksum, 7u);
  EXPECT_FALSE(IsDevmodeChecksumValid(dm.get()));
}

TEST(DevmodeName, WritesAtMost31UnitsAndATerminator) {
  WCHAR field[CCHDEVICENAME];
  std::u16string exact(31, u'a');
  EXPECT_EQ(CopyDevmodeName(field, exact.c_str()), 31u);
  EXPECT_EQ(field[30], u'a');
  EXPECT_EQ(field[31], 0);
  std::u16string longer(40, u'b');
  // A result above 31 tells the caller of a cut: 31 units fit whole and return 31, while 40 units
  // keep 31 and return 41.
  EXPECT_EQ(CopyDevmodeName(field, longer.c_str()), 41u);  // cut: length + 1
  EXPECT_EQ(field[30], u'b');
  EXPECT_EQ(field[31], 0);
  EXPECT_EQ(CopyDevmodeName(field, u"Ink"), 3u);
  EXPECT_EQ(field[3], 0);
  // Unit 20 held b from the call before, so the copy zeroes the rest of the field and not just the
  // unit after the name.
  EXPECT_EQ(field[20], 0);
}

TEST(DevmodeText, ReadsAreBoundedByTheField) {
  auto dm = BuiltDevmode();
  // An unterminated job text runs into the next field; a reader stops at its own end.
  for (WCHAR& c : dm->dm_Private.pv_JobText2) c = u'j';
  // Neither half of this value is zero, so a reader that overran the text would find no terminator
  // here and count more than 5.
  dm->dm_Private.pv_QualityLevel = 0x00410041;
  EXPECT_EQ(DevmodeTextLength(dm->dm_Private.pv_JobText2, 5), 5u);
  WCHAR out[8];
  EXPECT_EQ(CopyDevmodeText(out, 8, dm->dm_Private.pv_JobText2, 5), 5u);
  EXPECT_EQ(std::u16string(out), u"jjjjj");
  // The capacity of 3 includes the terminator. The result is the number of units kept, unlike
  // CopyDevmodeName, which returns length + 1 on a cut.
  EXPECT_EQ(CopyDevmodeText(out, 3, dm->dm_Private.pv_JobText2, 5), 2u);
  EXPECT_EQ(std::u16string(out), u"jj");
  EXPECT_EQ(CopyDevmodeText(out, 8, nullptr, 5), 0u);
  EXPECT_EQ(out[0], 0);
}

class DevmodeNameFromPrinter : public SettingsFixture {};

TEST_F(DevmodeNameFromPrinter, TakesTheDriverName) {
  auto dm = BuiltDevmode();
  EXPECT_EQ(SetDevmodeDeviceNameFromPrinter(printer_, &dm->dm_Public, CCHDEVICENAME),
            std::u16string(kTestDriver).size());
  EXPECT_EQ(std::u16string(dm->dm_Public.dmDeviceName), kTestDriver);
  // A smaller capacity cuts the name and says so.
  EXPECT_EQ(SetDevmodeDeviceNameFromPrinter(printer_, &dm->dm_Public, 7), std::u16string(kTestDriver).size() + 1);
  // Capacity 7 leaves 6 units beside the terminator, exactly the length of Rariva.
  EXPECT_EQ(std::u16string(dm->dm_Public.dmDeviceName), u"Rariva");
  EXPECT_EQ(SetDevmodeDeviceNameFromPrinter(nullptr, &dm->dm_Public, CCHDEVICENAME), 0u);
}
