// Writes the seed corpora of the fuzz targets: real inputs (the printer's default device
// mode, images written by libjpeg and libpng, answers shaped as the model's) and edge
// inputs built from them. Run by hand: fuzz_seed_writer <corpus folder>.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "driver/settings/devmode_store.h"
#include "driver/settings/printer_context.h"
#include "driver/settings/private_escapes.h"
#include "driver/settings/usage_log.h"
#include "driver/tap/tapo_tap.h"
#include "platform/win_base.h"
#include "tests/fuzz/fuzz_printer.h"

#include "tests/support/sample_images.h"

namespace {

using Bytes = std::vector<uint8_t>;

void Write(const std::string& path, const Bytes& b) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  FUZZ_CHECK(out.good());
}

template <typename T>
void Put(Bytes* b, size_t at, T v) {
  std::memcpy(b->data() + at, &v, sizeof v);
}

Bytes Resealed(Bytes b) {
  auto* dm = reinterpret_cast<DriverDevmode*>(b.data());
  dm->dm_Private.pv_PublicCopy = dm->dm_Public;
  dm->dm_Private.pv_Checksum = Adler32(&dm->dm_Private, kDevmodeChecksumSpan);
  return b;
}

// The printer's default device mode, as the driver builds it.
Bytes DefaultDevmode() {
  PrinterContext* context = FuzzPrinterContext();
  DriverDevmode dm{};
  FuzzDefaultDevmode(context, &dm);
  DestroyPrinterContext(context);
  const auto* raw = reinterpret_cast<const uint8_t*>(&dm);
  return Bytes(raw, raw + kDriverDevmodeSize);
}

void DevmodeSeeds(const std::string& dir) {
  const Bytes base = DefaultDevmode();
  constexpr size_t kPriv = kDevmodePublicSize;
  Write(dir + "/default", base);
  Write(dir + "/default_cut_by_one", Bytes(base.begin(), base.end() - 1));
  Write(dir + "/header_only", Bytes(base.begin(), base.begin() + offsetof(DEVMODEW, dmFields)));
  Write(dir + "/empty", {});
  // Also the caller's output buffer of a conversion: one too small for a header.
  Write(dir + "/short_output_buffer", Bytes(base.begin(), base.begin() + 40));
  // A public part alone, as an application without the driver's part hands it over.
  Bytes pub(base.begin(), base.begin() + kDevmodePublicSize);
  Put<uint16_t>(&pub, offsetof(DEVMODEW, dmDriverExtra), 0);
  Write(dir + "/public_only", pub);
  // An old, shorter public part.
  Bytes old(base.begin(), base.begin() + 188);
  Put<uint16_t>(&old, offsetof(DEVMODEW, dmSize), 188);
  Put<uint16_t>(&old, offsetof(DEVMODEW, dmDriverExtra), 0);
  Put<uint16_t>(&old, offsetof(DEVMODEW, dmSpecVersion), 0x320);
  Write(dir + "/public_188", old);
  // Another version of the driver: same family, other private version, fewer words.
  Bytes other = base;
  Put<uint16_t>(&other, offsetof(DEVMODEW, dmDriverVersion), 0x0C01);
  Put<uint32_t>(&other, kPriv + offsetof(DevmodePrivate, pv_PrivateVersion), 0x0C01);
  Put<uint32_t>(&other, kPriv + offsetof(DevmodePrivate, pv_SettingsCopyWords), 200);
  Write(dir + "/other_version", other);
  // A later version with a larger private part: more settings words after ours.
  Bytes larger = other;
  larger.resize(kDriverDevmodeSize + 1024, 0x5A);
  Put<uint16_t>(&larger, offsetof(DEVMODEW, dmDriverExtra), kDevmodePrivateSize + 1024);
  Put<uint16_t>(&larger, kPriv, kDevmodePrivateSize + 1024);
  Put<uint32_t>(&larger, kPriv + offsetof(DevmodePrivate, pv_SettingsWords), kPrivateSettingsWords + 256);
  Put<uint32_t>(&larger, kPriv + offsetof(DevmodePrivate, pv_SettingsCopyWords), kPrivateSettingsWords + 256);
  Write(dir + "/larger_private_part", larger);
  // The private header alone, with counts that claim more than it holds.
  Bytes head(base.begin(), base.begin() + kPriv + 36);
  Put<uint16_t>(&head, offsetof(DEVMODEW, dmDriverExtra), 36);
  Put<uint16_t>(&head, kPriv, 36);
  Put<uint32_t>(&head, kPriv + offsetof(DevmodePrivate, pv_SettingsOffset), 28);
  Put<uint32_t>(&head, kPriv + offsetof(DevmodePrivate, pv_SettingsWords), 0xFFFFFFFF);
  Write(dir + "/private_header_only", head);
  // Sealed modes with unsound contents: huge counts, zero resolution, a foreign printer.
  Bytes counts = base;
  Put<uint32_t>(&counts, kPriv + offsetof(DevmodePrivate, pv_SettingsCopyWords), 0xFFFFFFFF);
  Write(dir + "/sealed_huge_counts", Resealed(counts));
  Bytes geometry = base;
  Put<uint16_t>(&geometry, kPriv + offsetof(DevmodePrivate, pv_ResolutionX), 0);
  Write(dir + "/sealed_zero_resolution", Resealed(geometry));
  Bytes foreign = Resealed(base);
  const char16_t name[] = u"Another Printer";
  std::memcpy(foreign.data() + kPriv + offsetof(DevmodePrivate, pv_PublicCopy), name, sizeof name);
  auto* f = reinterpret_cast<DriverDevmode*>(foreign.data());
  f->dm_Private.pv_Checksum = Adler32(&f->dm_Private, kDevmodeChecksumSpan);
  Write(dir + "/sealed_foreign_printer", foreign);
}

// Stored modes: a control byte (1 saved, 2 stored default, 0 both; 4 the strict rules) and
// the value written to printer data.
Bytes Stored(uint8_t control, const Bytes& value) {
  Bytes b{control};
  b.insert(b.end(), value.begin(), value.end());
  return b;
}

void StoredSeeds(const std::string& dir) {
  const Bytes base = DefaultDevmode();
  constexpr size_t kPriv = kDevmodePublicSize;
  constexpr size_t kWords = kPriv + offsetof(DevmodePrivate, pv_Settings);
  Write(dir + "/saved_default", Stored(1, base));
  Write(dir + "/stored_default", Stored(2, base));
  Write(dir + "/saved_cut_by_one", Stored(1, Bytes(base.begin(), base.end() - 1)));
  Bytes unsealed = base;
  Put<uint32_t>(&unsealed, kWords + 4 * ps_Copies, 5);
  Write(dir + "/saved_unsealed", Stored(1, unsealed));
  Bytes resolution = base;
  Put<uint16_t>(&resolution, kPriv + offsetof(DevmodePrivate, pv_ResolutionX), 0);
  Write(dir + "/both_zero_resolution", Stored(0, Resealed(resolution)));
  Bytes nup = base;
  Put<uint32_t>(&nup, kWords + 4 * ps_PagesPerSheet, 1000);
  Put<uint32_t>(&nup, kWords + 4 * ps_IcmIntent, 9);
  Write(dir + "/saved_words_out_of_range", Stored(1, Resealed(nup)));
  Bytes media = base;
  Put<uint32_t>(&media, offsetof(DEVMODEW, dmMediaType), 99);
  Write(dir + "/strict_saved_unlisted_media", Stored(5, Resealed(media)));
  Bytes borderless = base;
  Put<uint32_t>(&borderless, kWords + 4 * ps_Borderless, 1);
  Write(dir + "/strict_both_borderless", Stored(4, Resealed(borderless)));
  Write(dir + "/empty", {});
}

Bytes MakeJpeg(int components, J_COLOR_SPACE space, bool progressive) {
  return sample_images::MakeJpeg(8, components, space, progressive);
}
Bytes MakePng(int colour_type) { return sample_images::MakePng(4, colour_type); }

void ImageSeeds(const std::string& dir) {
  Write(dir + "/grey.jpg", MakeJpeg(1, JCS_GRAYSCALE, false));
  Write(dir + "/colour.jpg", MakeJpeg(3, JCS_RGB, false));
  Write(dir + "/grey_progressive.jpg", MakeJpeg(1, JCS_GRAYSCALE, true));
  Write(dir + "/rgb.png", MakePng(PNG_COLOR_TYPE_RGB));
  Write(dir + "/palette.png", MakePng(PNG_COLOR_TYPE_PALETTE));
  // Fill bytes, a restart marker and TEM, a comment, then a grey frame header.
  Write(dir + "/marker_walk", {0xFF, 0xD8, 0xFF, 0xFF, 0xFF, 0xD0, 0xFF, 0x01, 0xFF, 0xFE, 0x00, 0x04, 'h', 'i',
                               0xFF, 0xC0, 0x00, 0x0B, 0x08, 0x00, 0x10, 0x00, 0x10, 0x01, 0x01, 0x11, 0x00});
  // A frame header cut before its component count; a segment length past the end.
  Write(dir + "/frame_cut", {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x0B, 0x08, 0x00, 0x10});
  Write(dir + "/length_past_end", {0xFF, 0xD8, 0xFF, 0xE0, 0xFF, 0xFF, 0x00, 0x00});
  Write(dir + "/empty", {});
}

// Page images for the host: the image-header seeds' JPEG and PNG files, netpbm files of
// every kind, and a header that asks for more than the file holds.
void PageSeeds(const std::string& dir) {
  Write(dir + "/grey.jpg", MakeJpeg(1, JCS_GRAYSCALE, false));
  Write(dir + "/colour_progressive.jpg", MakeJpeg(3, JCS_RGB, true));
  Write(dir + "/rgb.png", MakePng(PNG_COLOR_TYPE_RGB));
  Write(dir + "/grey_alpha.png", MakePng(PNG_COLOR_TYPE_GRAY_ALPHA));
  auto text = [](const std::string& t) { return Bytes(t.begin(), t.end()); };
  Write(dir + "/plain_bitmap.pbm", text("P1\n# comment\n3 2\n101\n010\n"));
  Write(dir + "/plain_grey.pgm", text("P2 2 2 15\n0 5 10 15\n"));
  Write(dir + "/plain_colour.ppm", text("P3 1 2 255\n255 0 0 0 255 0\n"));
  Bytes bitmap = text("P4\n9 2\n");
  bitmap.insert(bitmap.end(), {0xAA, 0x80, 0x55, 0x00});
  Write(dir + "/bitmap.pbm", bitmap);
  Write(dir + "/grey16.pgm", text("P5\n2 1\n65535\n\x12\x34\xFF\xFF"));
  Write(dir + "/colour.ppm", text("P6\n1 1\n255\n\x10\x20\x30"));
  Write(dir + "/short.ppm", text("P6\n4000 4000\n255\n\x10\x20"));
  Write(dir + "/empty", {});
}

// Tap files as the driver's tap writes them (see driver/tap/tapo_tap.h): a grey page, a BGR
// page whose row step pads its rows, copies tapped as repeats, and a file cut short.
void TapSeeds(const std::string& dir) {
  auto record = [](Bytes* tap, const char (&magic)[4], uint32_t w, uint32_t h, uint32_t step, uint32_t format) {
    TapoTapPage head{};
    std::memcpy(head.ttp_Magic, magic, 4);
    head.ttp_Width = w, head.ttp_Height = h, head.ttp_RowStep = step, head.ttp_Format = format;
    const auto* p = reinterpret_cast<const uint8_t*>(&head);
    tap->insert(tap->end(), p, p + sizeof head);
    if (std::memcmp(magic, kTapoTapMagic, 4) == 0)
      for (uint32_t i = 0; i < step * h; ++i) tap->push_back(static_cast<uint8_t>(0xFF - i));
  };
  Bytes grey, bgr, copies;
  record(&grey, kTapoTapMagic, 4, 3, 4, 2);
  Write(dir + "/grey_page", grey);
  record(&bgr, kTapoTapMagic, 3, 2, 12, 1);
  record(&bgr, kTapoTapMagic, 2, 2, 8, 1);
  Write(dir + "/two_bgr_pages", bgr);
  record(&copies, kTapoTapMagic, 2, 2, 8, 1);
  record(&copies, kTapoTapRepeatMagic, 2, 2, 8, 1);
  record(&copies, kTapoTapRepeatMagic, 2, 2, 8, 1);
  record(&copies, kTapoTapMagic, 4, 3, 4, 2);
  record(&copies, kTapoTapRepeatMagic, 4, 3, 4, 2);
  Write(dir + "/copies_as_repeats", copies);
  Write(dir + "/cut_short", Bytes(copies.begin(), copies.begin() + std::ptrdiff_t(copies.size() - 30)));
  Write(dir + "/empty", {});
}

// Tuning-parameter files: every key the codecs read with a value, values past their ranges
// and past 32 bits, comments, a key without a value, and a line longer than one read.
void RocSeeds(const std::string& dir) {
  auto text = [](const std::string& t) { return Bytes(t.begin(), t.end()); };
  Write(dir + "/every_key",
        text("# codec tuning\nRegImgEdgeMetric 12\nRegFmpEdgeMetric 1\nRegAttEdgeMetric 1\nNumShortEdgeKeptImg 32\n"
             "NumShortEdgeKeptFmp 128\nNumShortEdgeKeptAtt 128\nAceeUseHiContrastAssessment 1\n"
             "AceeUseVeryLowContrastAssessment 0\nAceeDebugCmp 0\nAceeDebugDcmp 0\nAceeStreamImage 0\n"
             "PalColSize 16\nPalOffsetsThresahold 340\nPalThresholdPower 9\nInvalidValue 255\nPalDebugCmp 0\n"
             "PalDebugDcmp 0\n"));
  Write(dir + "/out_of_range",
        text("RegImgEdgeMetric 0\nNumShortEdgeKeptImg 99999999999\nPalColSize 1\nPalThresholdPower -300\n"
             "  NumShortEdgeKeptFmp   -5  trailing\nPalOffsetsThresahold\nInvalidValue +65791\n"));
  Write(dir + "/long_line", text(std::string(300, 'x') + " PalColSize 3\nPalColSize " + std::string(280, '7') + "\n"));
  Write(dir + "/empty", {});
}

// Values read back from the registry and the printer's data (see registry_value_fuzz.cpp):
// the control byte (value, type, room), then the value's bytes.
void RegistrySeeds(const std::string& dir) {
  auto wide = [](uint8_t control, const std::u16string& text, bool terminated) {
    Bytes b = {control};
    const auto* p = reinterpret_cast<const uint8_t*>(text.c_str());
    b.insert(b.end(), p, p + (text.size() + (terminated ? 1 : 0)) * 2);
    return b;
  };
  auto bytes = [](uint8_t control, const std::string& text) {
    Bytes b = {control};
    b.insert(b.end(), text.begin(), text.end());
    return b;
  };
  constexpr uint8_t kSz = 0 << 2, kBinary = 1 << 2;
  Write(dir + "/writer_path", wide(0 | kSz, u"C:\\Program Files\\Mirel\\vqdwx.dll", true));
  Write(dir + "/writer_path_unterminated", wide(0 | kSz, u"C:\\x.dll", false));
  Write(dir + "/device_id", bytes(1 | kBinary, "MFG:Mirel;CMD:VQ,PCL;MDL:VQ-100;PSE:AB12CD34;"));
  Write(dir + "/device_id_open_field", bytes(1 | kBinary, "MFG:Mirel;PSE:AB12"));
  Write(dir + "/profile_folder", wide(2 | kSz, u"C:\\Windows\\System32\\spool\\drivers\\color", true));
  Write(dir + "/profile_folder_small_room", wide(2 | kSz | 3 << 5, u"C:\\color\\", true));
  Bytes counter = {3 | kBinary};
  for (uint8_t i = 0; i < 16; ++i) counter.push_back(static_cast<uint8_t>(0xF0 + i));
  Write(dir + "/source_counter", counter);
  counter.pop_back();
  Write(dir + "/source_counter_short", counter);
}

// Usage-log counter files and journals (see usage_file_fuzz.cpp): a control byte, the
// counter file's length, then the counter file and the journal.
void UsageSeeds(const std::string& dir) {
  auto seed = [](uint8_t control, const Bytes& counter, const Bytes& journal) {
    Bytes b = {control, static_cast<uint8_t>(counter.size()), static_cast<uint8_t>(counter.size() >> 8)};
    b.insert(b.end(), counter.begin(), counter.end());
    b.insert(b.end(), journal.begin(), journal.end());
    return b;
  };
  auto block = [](uint32_t format, uint32_t date) {
    std::vector<uint32_t> w(kUsageWords, 0);
    w[0] = format;
    w[1] = kUsageWords;
    w[2] = date;
    w[4] = 7;
    w[5] = 65535;
    w[6] = 70000;  // above what a stored counter may hold
    w[kUsageWords - 1] = 2;
    const auto* p = reinterpret_cast<const uint8_t*>(w.data());
    return Bytes(p, p + kUsageBlockBytes);
  };
  const Bytes stored = block(kUsageFormat, 2024u << 16 | 5u << 8 | 17u);
  Bytes journal = block(kUsageFormat, 2025u << 16 | 1u << 8 | 2u);
  const uint32_t check = UsageAdler32(journal.data(), kUsageBlockBytes);
  journal.insert(journal.end(), reinterpret_cast<const uint8_t*>(&check), reinterpret_cast<const uint8_t*>(&check) + 4);
  Write(dir + "/no_files", seed(0x40, {}, {}));
  Write(dir + "/empty_counter_file", seed(0, {}, {}));
  Write(dir + "/stored_block", seed(0, stored, {}));
  Write(dir + "/older_format", seed(0, block(38, 0), {}));
  Write(dir + "/short_counter_file", seed(0, Bytes(stored.begin(), stored.begin() + 1000), {}));
  Write(dir + "/whole_journal", seed(0x80, stored, journal));
  Bytes bad = journal;
  bad[100] ^= 1;
  Write(dir + "/journal_bad_check", seed(0x80, stored, bad));
  Write(dir + "/journal_only", seed(0xC0, {}, journal));
}

// Pass-through sources (see decode_surf_fuzz.cpp): the bitmap's width and height less one,
// the rectangle bytes, then the encoded file.
Bytes Source(uint8_t cx, uint8_t cy, uint8_t rect_a, uint8_t rect_b, const Bytes& file) {
  Bytes s = {static_cast<uint8_t>(cx - 1), static_cast<uint8_t>(cy - 1), rect_a, rect_b};
  s.insert(s.end(), file.begin(), file.end());
  return s;
}

void DecodeSeeds(const std::string& dir) {
  const Bytes jpeg = MakeJpeg(3, JCS_RGB, false);
  Write(dir + "/jpeg", Source(8, 8, 0, 0, jpeg));
  Write(dir + "/jpeg_grey_progressive", Source(8, 8, 0, 0, MakeJpeg(1, JCS_GRAYSCALE, true)));
  Write(dir + "/png_rgb", Source(4, 4, 0, 0, MakePng(PNG_COLOR_TYPE_RGB)));
  Write(dir + "/png_palette", Source(4, 4, 0, 0, MakePng(PNG_COLOR_TYPE_PALETTE)));
  Write(dir + "/png_grey_alpha", Source(4, 4, 0, 0, MakePng(PNG_COLOR_TYPE_GRAY_ALPHA)));
  // An image larger than the bitmap, a source rectangle inside it, a file cut short.
  Write(dir + "/jpeg_into_smaller", Source(3, 5, 0, 0, jpeg));
  Write(dir + "/jpeg_sub_rectangle", Source(8, 8, 0x21, 0x12, jpeg));
  Write(dir + "/jpeg_cut", Source(8, 8, 0, 0, Bytes(jpeg.begin(), jpeg.begin() + jpeg.size() / 2)));
  Write(dir + "/empty", Source(1, 1, 0, 0, {}));
}

// One record of the scripted library (see capability_answer_fuzz.cpp).
void Answer(Bytes* s, uint8_t control, uint16_t announced, const Bytes& payload, uint32_t returned) {
  s->push_back(control);
  s->push_back(static_cast<uint8_t>(announced));
  s->push_back(static_cast<uint8_t>(announced >> 8));
  s->push_back(static_cast<uint8_t>(payload.size()));
  s->push_back(static_cast<uint8_t>(payload.size() >> 8));
  s->insert(s->end(), payload.begin(), payload.end());
  if ((control & 0x8) == 0) {
    for (int i = 0; i < 4; ++i) s->push_back(static_cast<uint8_t>(returned >> (8 * i)));
  }
}

Bytes Words(std::initializer_list<uint32_t> words) {
  Bytes b;
  for (uint32_t w : words) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(w >> (8 * i)));
  }
  return b;
}

void AnswerSeeds(const std::string& dir) {
  constexpr uint8_t kAnswered = 0, kTooSmall = 2, kTrue = 0x8, kLargest = 0x4;
  // Honest two-step answers: the version, then lists of 20-byte entries.
  Bytes honest;
  Answer(&honest, kAnswered | kTrue, 0, Words({145}), 0);
  for (int i = 0; i < 12; ++i) {
    const Bytes list = Words({9, 1, 2, 3, 1, 263, 0, 0, 0, 2});
    Answer(&honest, kTooSmall | kTrue, static_cast<uint16_t>(list.size()), {}, 0);
    Answer(&honest, kAnswered | kTrue, static_cast<uint16_t>(list.size()), list, 0);
  }
  Write(dir + "/honest_lists", honest);
  // A wide name without its terminator, and sizes that disagree between the two calls.
  Bytes texts;
  const Bytes name = {'S', 0, 'a', 0, 'v', 0, 'e'};
  Answer(&texts, kTooSmall | kTrue, 7, {}, 0);
  Answer(&texts, kAnswered, 7, name, 0xFFFFFFFF);
  Answer(&texts, kTooSmall | kTrue, 40, {}, 0);
  Answer(&texts, kAnswered, 40, Words({1, 2}), 3);
  Write(dir + "/ragged_sizes", texts);
  // The largest announced sizes, and a probe that claims success.
  Bytes large;
  Answer(&large, kTooSmall | kLargest | kTrue, 0, {}, 0);
  Answer(&large, kAnswered | kTrue, 0, {}, 0);
  Answer(&large, kTooSmall | kLargest | kTrue, 3, {}, 0);
  Write(dir + "/largest_sizes", large);
  Write(dir + "/empty", {});
}

// One datum of a bidi reply (see bidi_reply_fuzz.cpp): type byte, 16-bit length, bytes.
void Datum(Bytes* s, uint8_t type, const Bytes& bytes) {
  s->push_back(type);
  s->push_back(static_cast<uint8_t>(bytes.size()));
  s->push_back(static_cast<uint8_t>(bytes.size() >> 8));
  s->insert(s->end(), bytes.begin(), bytes.end());
}

Bytes StatusDatum(uint32_t id, uint32_t kind, uint32_t text_flag, const Bytes& value) {
  Bytes b = Words({0, text_flag, id, 0, kind, 28, static_cast<uint32_t>(value.size())});
  b.insert(b.end(), value.begin(), value.end());
  return b;
}

Bytes DeviceIdDatum(const std::string& second, const std::string& id) {
  const uint32_t id_at = static_cast<uint32_t>(32 + second.size() + 1);
  Bytes b = Words({0, 0, 0, 32, static_cast<uint32_t>(second.size()), 0, id_at, static_cast<uint32_t>(id.size())});
  b.insert(b.end(), second.begin(), second.end());
  b.push_back(0);
  b.insert(b.end(), id.begin(), id.end());
  b.push_back(0);
  return b;
}

void BidiSeeds(const std::string& dir) {
  constexpr uint8_t kBlob = 1, kText = 4;
  Bytes two;
  Datum(&two, kBlob, StatusDatum(231, 1, 0, Words({5})));
  Datum(&two, kBlob, StatusDatum(334, 2, 0, {'a', 0, 'b', 0, 0, 0}));
  Write(dir + "/two_dwords", two);
  Bytes device;
  Datum(&device, kBlob, DeviceIdDatum("QBTT", "MFG:Mirel;FSI:1A;"));
  Write(dir + "/device_id", device);
  // One reply in two data, with a value that saturates.
  const Bytes whole = DeviceIdDatum("QBTT", "FSI:FFFFFFFF");
  Bytes split;
  Datum(&split, kBlob, Bytes(whole.begin(), whole.begin() + 20));
  Datum(&split, kBlob, Bytes(whole.begin() + 20, whole.end()));
  Write(dir + "/device_id_split", split);
  // An offset far past the datum, then a datum of another type.
  Bytes lying = StatusDatum(231, 1, 0, Words({5}));
  lying[20] = 0x00;
  lying[21] = 0xFF;
  lying[22] = 0xFF;
  lying[23] = 0xFF;
  Bytes bad;
  Datum(&bad, kBlob, lying);
  Datum(&bad, kText, {'t', 'e', 'x', 't'});
  Write(dir + "/lying_offset", bad);
  Write(dir + "/empty", {});
}

// An escape input (see private_escape_fuzz.cpp): the escape's index in the target's table,
// the output's size, the absent-buffer bits, then the block.
Bytes Escape(uint8_t index, uint16_t out_size, const Bytes& block) {
  Bytes s = {index, static_cast<uint8_t>(out_size), static_cast<uint8_t>(out_size >> 8), 0};
  s.insert(s.end(), block.begin(), block.end());
  return s;
}

// A block of size bytes with the words given at their offsets.
Bytes Block(size_t size, std::initializer_list<std::pair<size_t, uint32_t>> words) {
  Bytes b(size, 0);
  for (const auto& [at, v] : words) Put<uint32_t>(&b, at, v);
  return b;
}

void EscapeSeeds(const std::string& dir) {
  const uint32_t zorp = FourCc('Z', 'O', 'R', 'P');
  constexpr uint32_t kV = 0x10000;
  Write(dir + "/query_support", Escape(0, 0, Words({kEscapeDevmodeCall})));
  Write(dir + "/page_option", Escape(1, 0, Block(24, {{0, 24}, {4, kV}, {8, zorp}, {12, 1}})));
  Write(dir + "/copies", Escape(12, 0, Block(24, {{0, 24}, {4, kV}, {8, FourCc('Z', 'O', 'R', 'F')}, {12, 2}})));
  Write(dir + "/print_flags", Escape(14, 0, Block(16, {{0, 16}, {4, kV}, {8, FourCc('Z', 'O', 'R', 'G')}})));
  Write(dir + "/sheet_counts", Escape(15, 0, Block(24, {{0, 24}, {4, kV}, {8, FourCc('Z', 'O', 'R', 'A')}})));
  Write(dir + "/root_query", Escape(13, 4, {}));
  // The device-mode call with a copy and a flag word, and the data copy.
  Write(dir + "/devmode_call", Escape(2, 512, Block(360, {{0, 360}, {4, 0x10001}, {8, zorp}, {12, 1}, {16, 512},
                                                          {320, 3}, {332, 16}, {336, 100}, {340, 40}, {344, 4},
                                                          {352, 64}})));
  Write(dir + "/data_copy",
        Escape(6, 64, Block(464, {{0, 464}, {4, kV}, {8, zorp}, {336, 8}, {340, 400}, {344, 20}, {360, 64}})));
  Write(dir + "/devmode_export", Escape(5, 4, Block(12, {{0, 12}, {4, FourCc('z', 'o', 'r', 'e')}, {8, kV}})));
  // Paths: the add-on library, an item file, the usage-log folder.
  Write(dir + "/addon_path", Escape(3, 600, Block(16, {{0, 16}, {4, FourCc('z', 'o', 'r', 'e')}, {8, kV}, {12, 32}})));
  Write(dir + "/file_path", Escape(7, 600, Block(16, {{0, 16}, {4, FourCc('z', 'r', 'n', 'e')}, {8, kV}, {12, 64}})));
  Write(dir + "/usage_log_folder",
        Escape(4, 600, Block(16, {{0, FourCc('K', 'W', 'L', 'G')}, {4, 0x1000000}, {8, 10}, {12, 1}})));
  // The two bridges: a device mode through the settings manager, maintenance items.
  Write(dir + "/settings_manager", Escape(10, 300, Block(272, {{0, 272}, {4, kV}, {8, FourCc('z', 'r', 'n', 'h')},
                                                              {12, 6}, {32, 48}, {44, 52}})));
  Write(dir + "/maintenance", Escape(11, 100, Block(56, {{0, 56}, {4, kV}, {8, FourCc('z', 'r', 'n', 'i')}, {12, 4},
                                                         {52, 24}})));
  Write(dir + "/empty", Escape(16, 0, {}));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seed_writer <corpus folder>\n");
    return 2;
  }
  const std::string root = argv[1];
  for (const char* name : {"devmode", "stored_devmode", "image_header", "capability_answer", "bidi_reply",
                           "private_escape", "page_image",
                           "decode_surf", "tap_file", "roc_file", "registry_value", "usage_file"}) {
    std::filesystem::create_directories(root + "/" + name);
  }
  DevmodeSeeds(root + "/devmode");
  StoredSeeds(root + "/stored_devmode");
  ImageSeeds(root + "/image_header");
  AnswerSeeds(root + "/capability_answer");
  BidiSeeds(root + "/bidi_reply");
  EscapeSeeds(root + "/private_escape");
  PageSeeds(root + "/page_image");
  DecodeSeeds(root + "/decode_surf");
  TapSeeds(root + "/tap_file");
  RocSeeds(root + "/roc_file");
  RegistrySeeds(root + "/registry_value");
  UsageSeeds(root + "/usage_file");
  return 0;
}
