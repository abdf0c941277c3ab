// Form files: whole jobs registered as forms and overlaid on blank jobs, the file format read
// back by a parser of the test's own, the writer's and reader's rules on hand-made files,
// failures of every file operation, cancelled jobs and registrations running side by side.
#include "driver/ddi/forms.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "driver/ddi/ddi_hooks.h"
#include "driver/ddi/pdev_internal.h"
#include "driver/settings/work_folders.h"
#include "platform/testing.h"
#include "platform/wide_string.h"
#include "platform/win_file.h"
#include "platform/win_path.h"
#include "platform/win_security.h"
#include "platform/win_user_gdi.h"
#include "tests/driver/ddi/flow_fixture.h"
#include "tests/driver/ddi/tapo_fake.h"
#include "tests/support/spawn_self.h"

namespace {

// ---- an independent reading of the form file format ----

uint32_t U32(const std::string& b, size_t at) {
  return uint32_t{static_cast<uint8_t>(b[at])} | uint32_t{static_cast<uint8_t>(b[at + 1])} << 8 |
         uint32_t{static_cast<uint8_t>(b[at + 2])} << 16 | uint32_t{static_cast<uint8_t>(b[at + 3])} << 24;
}
uint64_t U64(const std::string& b, size_t at) { return U32(b, at) | uint64_t{U32(b, at + 4)} << 32; }

struct ParsedRecord {
  uint64_t offset = 0;
  uint32_t size = 0, key = 0, paper = 0, custom31 = 0, custom_w = 0, custom_h = 0, orientation = 0;
  uint32_t borderless = 0, extension = 0, row_bytes = 0, width = 0, rows = 0, stride = 0, reference = 0;
  uint64_t reference_offset = 0;
  std::string bits;  // the page's rows
  bool Bit(uint32_t row, uint32_t x) const {
    return (static_cast<uint8_t>(bits[size_t{row} * stride + x / 8]) >> (7 - x % 8)) & 1;
  }
};
struct ParsedForm {
  bool whole = false;  // every record read and nothing left over
  uint32_t header_size = 0, version = 0, count = 0, tail[3] = {};
  std::u16string name;
  std::vector<ParsedRecord> records;
};

ParsedForm ParseForm(const std::string& b) {
  ParsedForm f;
  if (b.size() < 152) return f;
  f.header_size = U32(b, 0);
  f.version = U32(b, 4);
  for (size_t i = 0; i < 65; ++i) {
    const char16_t c = static_cast<char16_t>(static_cast<uint8_t>(b[8 + 2 * i]) | static_cast<uint8_t>(b[9 + 2 * i]) << 8);
    if (c == 0) break;
    f.name += c;
  }
  f.tail[0] = static_cast<uint8_t>(b[138]) | static_cast<uint8_t>(b[139]) << 8;
  f.count = U32(b, 140);
  f.tail[1] = U32(b, 144);
  f.tail[2] = U32(b, 148);
  size_t at = 152;
  for (uint32_t i = 0; i < f.count; ++i) {
    if (at + 64 > b.size()) return f;
    ParsedRecord r;
    r.offset = at;
    uint32_t* fields[] = {&r.size,       &r.key,        &r.paper,     &r.custom31,  &r.custom_w,
                          &r.custom_h,   &r.orientation, &r.borderless, &r.extension, &r.row_bytes,
                          &r.width,      &r.rows,       &r.stride,    &r.reference};
    for (size_t k = 0; k < std::size(fields); ++k) *fields[k] = U32(b, at + 4 * k);
    r.reference_offset = U64(b, at + 56);
    at += 64;
    if (r.reference == 0) {
      if (at + r.row_bytes > b.size()) return f;
      r.bits = b.substr(at, r.row_bytes);
      at += r.row_bytes;
    }
    f.records.push_back(r);
  }
  f.whole = at == b.size();
  return f;
}

// A header and records as a form file holds them, for hand-made (and damaged) files.
std::string HeaderBytes(const std::u16string& name, uint32_t count, uint32_t version = 1) {
  std::string h(152, '\0');
  auto put = [&h](size_t at, uint32_t v) { std::memcpy(&h[at], &v, 4); };
  put(0, 152);
  put(4, version);
  for (size_t i = 0; i < name.size() && i < 65; ++i) std::memcpy(&h[8 + 2 * i], &name[i], 2);
  put(140, count);
  return h;
}
std::string RecordBytes(uint32_t key, uint32_t width, uint32_t rows, uint32_t reference = 0, uint64_t target = 0) {
  std::string r(64, '\0');
  auto put = [&r](size_t at, uint32_t v) { std::memcpy(&r[at], &v, 4); };
  const uint32_t stride = reference ? 0 : ((width + 31) / 8) & ~3u;
  put(0, 64);
  put(4, key);
  put(36, stride * rows);
  put(40, width);
  put(44, rows);
  put(48, stride);
  put(52, reference);
  std::memcpy(&r[56], &target, 8);
  return r;
}

constexpr TestMode kColourA4 = {true, DMRES_LOW, DMPAPER_A4, false};
constexpr TestMode kColourA4Landscape = {true, DMRES_LOW, DMPAPER_A4, true};
constexpr uint32_t kWordFormMode = 169;

class Forms : public FlowFixture {
 protected:
  void SetUp() override {
    FlowFixture::SetUp();
    FakeTapoReset();
    folder_ = UserFolder();
    ASSERT_FALSE(folder_.empty());
    handles_ = PlatformOpenFileCount();
  }
  void TearDown() override {
    EXPECT_EQ(FakeTapo().contexts_open, 0u);
    EXPECT_EQ(PlatformOpenFileCount(), handles_);
    PlatformFailFileCalls(nullptr, 0);
    PlatformStopAtWrite(nullptr, 0, 0, FALSE);
    PlatformDenyWrites(nullptr, nullptr);
    FlowFixture::TearDown();
  }

  std::u16string UserFolder() const {
    WCHAR out[kWorkPathChars] = {};
    GetUserWorkFolder(printer_, nullptr, out, kWorkPathChars);
    return out;
  }
  // Names in the form folder ending in ext.
  std::vector<std::u16string> Files(const std::u16string& ext) const {
    std::vector<std::u16string> names;
    WIN32_FIND_DATAW data{};
    HANDLE find = FindFirstFileW((folder_ + u"\\*" + ext).c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return names;
    do {
      names.emplace_back(data.cFileName);
    } while (FindNextFileW(find, &data) != FALSE);
    FindClose(find);
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string HostFile(const std::u16string& win_path) const {
    std::ifstream in(WinPathToHost(win_path), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void PutFile(const std::u16string& win_path, const std::string& bytes) const {
    std::ofstream(WinPathToHost(win_path), std::ios::binary) << bytes;
  }

  // The driver's device mode for m in a form mode, with its form name and path.
  std::unique_ptr<DriverDevmode> FormMode(const TestMode& m, uint32_t form_mode, const std::u16string& name,
                                          const std::u16string& path) {
    std::unique_ptr<DriverDevmode> dm = DriverMode(m);
    if (dm == nullptr) return nullptr;
    SetSetting(dm.get(), kWordFormMode, form_mode);
    std::memset(dm->dm_Private.pv_FormName, 0, sizeof dm->dm_Private.pv_FormName);
    std::memset(dm->dm_Private.pv_FormPath, 0, sizeof dm->dm_Private.pv_FormPath);
    std::copy(name.begin(), name.end(), dm->dm_Private.pv_FormName);
    std::copy(path.begin(), path.end(), dm->dm_Private.pv_FormPath);
    return dm;
  }
  // The four orientation codes: the landscape bit from the device mode, the turn (taken at
  // every page start) and zoom-down mode forced.
  Pdev* EnableMode(DriverDevmode* dm, uint16_t orientation, bool zoom_down) {
    Pdev* pdev = EnableForJob(&dm->dm_Public);
    if (pdev == nullptr) return nullptr;
    EXPECT_EQ(pdev->pd_Orientation & kOrientLandscape, orientation & kOrientLandscape);
    pdev->pd_Rotate180 = (orientation & kOrientTurned) != 0;
    if (zoom_down) {
      pdev->pd_ZoomDown = 1;
      pdev->pd_ResDivisor = 2;
    }
    return pdev;
  }

  // A record enabled for a job of the spooler, its image w x h pixels in orientation o.
  // new_job false: the job of the last record.
  Pdev* JobPdev(uint32_t form_mode, const std::u16string& name, const std::u16string& path, uint32_t w, uint32_t h,
                uint16_t o = 0, bool new_job = true) {
    auto dm = FormMode(kColourA4, form_mode, name, path);
    Pdev* pdev = dm != nullptr ? EnableForJob(&dm->dm_Public) : nullptr;
    if (pdev == nullptr) return nullptr;
    DOC_INFO_1W doc{const_cast<LPWSTR>(u"Form test"), nullptr, nullptr};
    if (new_job) job_ = StartDocPrinterW(printer_, 1, reinterpret_cast<BYTE*>(&doc));
    pdev->pd_JobId = job_;
    pdev->pd_ImageWidth = w;
    pdev->pd_ImageHeight = h;
    pdev->pd_Orientation = o;
    pdev->pd_ZoomDown = 0;
    return pdev;
  }
  void Done(Pdev* pdev) {
    DrvDisablePDEV(pdev);
    EndDocPrinter(printer_);
  }
  static void SetWord(Pdev* pdev, uint32_t word, uint32_t value) { pdev->pd_Settings[word] = value; }
  static bool PathExists(const std::u16string& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

  std::u16string folder_;
  DWORD handles_ = 0;
};

// 24-bit band pixels, white unless painted.
struct Band {
  uint32_t width, height;
  int32_t stride;
  std::vector<uint8_t> bytes;
  Band(uint32_t w, uint32_t h) : width(w), height(h), stride(static_cast<int32_t>((w * 3 + 3) & ~3u)) {
    bytes.assign(size_t(stride) * h, 0xFF);
  }
  void Set(uint32_t x, uint32_t y, uint8_t b, uint8_t g, uint8_t r) {
    uint8_t* p = &bytes[size_t(y) * stride + x * 3];
    p[0] = b;
    p[1] = g;
    p[2] = r;
  }
  bool White(uint32_t x, uint32_t y) const {
    const uint8_t* p = &bytes[size_t(y) * stride + x * 3];
    return p[0] == 255 && p[1] == 255 && p[2] == 255;
  }
};

const std::vector<Box> kDrawing = {{100, 200, 400, 260}, {37, 31, 41, 900}, {500, 700, 501, 701}};

// A job registered as a form and overlaid on a blank job of the same settings gives back
// the page drawn in the first, in every orientation code and in zoom-down mode. One test per
// case: three whole jobs each, so that under the sanitizers on a loaded machine no single test
// comes near the run's time limit.
struct FormCase {
  uint16_t orientation;
  bool zoom_down;
};
class FormsRoundTrip : public Forms, public testing::WithParamInterface<FormCase> {};

TEST_P(FormsRoundTrip, RegisteredDrawingComesBackOverABlankJob) {
  const FormCase c = GetParam();
  const std::string what = std::to_string(c.orientation) + (c.zoom_down ? " zoom-down" : "");
  const TestMode mode = (c.orientation & 1) ? kColourA4Landscape : kColourA4;
  const std::u16string name = u"Form " + Utf8ToWide(std::to_string(c.orientation) + (c.zoom_down ? "z" : ""));

  FakeTapoReset();
  auto plain_mode = FormMode(mode, 0, u"", u"");
  Pdev* pdev = EnableMode(plain_mode.get(), c.orientation, c.zoom_down);
  ASSERT_NE(pdev, nullptr) << what;
  const int16_t divisor = pdev->pd_ZoomDown ? pdev->pd_ResDivisor : 1;
  EXPECT_EQ(divisor > 1, c.zoom_down) << what;
  const uint32_t width = pdev->pd_ImageWidth, height = pdev->pd_ImageHeight;
  ASSERT_TRUE(RunJob(pdev, 1, kDrawing).ok) << what;
  ASSERT_EQ(FakeTapo().pages.size(), 1u) << what;
  const std::string expected = FakeTapoPixels(FakeTapo().pages[0]);

  auto register_mode = FormMode(mode, 3, name, u"");
  pdev = EnableMode(register_mode.get(), c.orientation, c.zoom_down);
  ASSERT_NE(pdev, nullptr) << what;
  ASSERT_TRUE(RunJob(pdev, 1, kDrawing).ok) << what;
  EXPECT_TRUE(Files(u".tmp").empty()) << what;
  const std::vector<std::u16string> forms = Files(u".frm");
  ASSERT_EQ(forms.size(), 1u) << what;
  const std::u16string path = folder_ + u"\\" + forms[0];
  const ParsedForm form = ParseForm(HostFile(path));
  ASSERT_TRUE(form.whole) << what;
  EXPECT_EQ(form.header_size, 152u);
  EXPECT_EQ(form.version, 1u);
  EXPECT_EQ(form.name, name);
  EXPECT_EQ(form.count, 1u);
  ASSERT_EQ(form.records.size(), 1u);
  const ParsedRecord& r = form.records[0];
  const bool odd = c.orientation & 1;
  EXPECT_EQ(r.orientation, c.orientation) << what;
  EXPECT_EQ(r.width, (odd ? height : width) * divisor) << what;
  EXPECT_EQ(r.rows, (odd ? width : height) * divisor) << what;
  EXPECT_EQ(r.stride, ((r.width + 31) / 8) & ~3u) << what;
  EXPECT_EQ(r.row_bytes, r.stride * r.rows) << what;
  uint64_t drawn = 0;
  for (uint32_t y = 0; y < r.rows; ++y) {
    for (uint32_t x = 0; x < r.width; ++x) drawn += !r.Bit(y, x);
  }
  uint64_t area = 0;
  for (const Box& b : kDrawing) area += b.Area();
  EXPECT_EQ(drawn, area * divisor * divisor) << what;

  FakeTapoReset();
  auto overlay_mode = FormMode(mode, 2, u"", path);
  pdev = EnableMode(overlay_mode.get(), c.orientation, c.zoom_down);
  ASSERT_NE(pdev, nullptr) << what;
  ASSERT_TRUE(RunJob(pdev, 1, {}).ok) << what;
  ASSERT_EQ(FakeTapo().pages.size(), 1u) << what;
  EXPECT_TRUE(FakeTapoPixels(FakeTapo().pages[0]) == expected) << what;
  ASSERT_TRUE(DeleteFileW(path.c_str()));
}

std::string FormCaseName(const testing::TestParamInfo<FormCase>& i) {
  return "Orientation" + std::to_string(i.param.orientation) + (i.param.zoom_down ? "ZoomDown" : "");
}

INSTANTIATE_TEST_SUITE_P(EveryOrientation, FormsRoundTrip,
                         testing::Values(FormCase{0, false}, FormCase{1, false}, FormCase{2, false},
                                         FormCase{3, false}, FormCase{0, true}, FormCase{1, true}),
                         FormCaseName);

// Width 100, 10 rows: three stored pages and a reference to the second, at the offsets the
// format gives; the header counts what was written.
TEST_F(Forms, ThreePagesWithTheSecondPrintedTwice) {
  Pdev* pdev = JobPdev(3, u"Three pages", u"", 100, 10);
  ASSERT_NE(pdev, nullptr);
  SetWord(pdev, 28, 9);
  SetWord(pdev, 81, 1);
  void* w = nullptr;
  ASSERT_EQ(FormStartRegister(pdev, &w), 0u);
  ASSERT_NE(w, nullptr);
  Band band(100, 10);
  for (uint32_t key = 1; key <= 3; ++key) {
    band.Set(key, key, 0, 0, 0);  // one black pixel a page
    ASSERT_TRUE(FormWritePageStart(w, 0, key, pdev));
    ASSERT_TRUE(FormWriteRows(w, band.bytes.data(), band.stride, 100, 10, true, BMF_24BPP));
    EXPECT_FALSE(FormPageIsComplete(w, key));
    ASSERT_TRUE(FormWritePageEnd(w, uint64_t{key} << 32 | 7));
    EXPECT_TRUE(FormPageIsComplete(w, key));
    EXPECT_EQ(FormPageBandOrigin(w, key), uint64_t{key} << 32 | 7);
  }
  ASSERT_TRUE(FormWritePageStart(w, 1, 2, pdev));
  ASSERT_TRUE(FormWritePageEnd(w, 0));
  EXPECT_EQ(FormPageBandOrigin(w, 9), 0u);
  ASSERT_TRUE(FormFinishRegister(w, pdev));
  const std::vector<std::u16string> forms = Files(u".frm");
  ASSERT_EQ(forms.size(), 1u);
  EXPECT_TRUE(Files(u".tmp").empty());
  const std::string bytes = HostFile(folder_ + u"\\" + forms[0]);
  EXPECT_EQ(bytes.size(), 888u);
  const ParsedForm f = ParseForm(bytes);
  ASSERT_TRUE(f.whole);
  EXPECT_EQ(f.name, u"Three pages");
  EXPECT_EQ(f.count, 4u);
  EXPECT_EQ(f.tail[0] | f.tail[1] | f.tail[2], 0u);
  ASSERT_EQ(f.records.size(), 4u);
  const uint64_t offsets[] = {152, 376, 600, 824};
  for (size_t i = 0; i < 4; ++i) {
    const ParsedRecord& r = f.records[i];
    EXPECT_EQ(r.offset, offsets[i]);
    EXPECT_EQ(r.size, 64u);
    EXPECT_EQ(r.paper, 9u);
    EXPECT_EQ(r.borderless, 1u);
    EXPECT_EQ(r.width, 100u);
    EXPECT_EQ(r.rows, 10u);
    EXPECT_EQ(r.reference, i == 3 ? 1u : 0u);
    EXPECT_EQ(r.stride, i == 3 ? 0u : 16u);
    EXPECT_EQ(r.row_bytes, i == 3 ? 0u : 160u);
    EXPECT_EQ(r.reference_offset, i == 3 ? 376u : 0u);
    EXPECT_EQ(r.key, i == 3 ? 2u : i + 1);
    if (i < 3) {
      uint32_t black = 0;
      for (uint32_t y = 0; y < 10; ++y) {
        for (uint32_t x = 0; x < 100; ++x) black += !r.Bit(y, x);
      }
      EXPECT_EQ(black, i + 1) << i;
      EXPECT_FALSE(r.Bit(static_cast<uint32_t>(i + 1), static_cast<uint32_t>(i + 1))) << i;
    }
  }
  Done(pdev);
}

// Each orientation code builds form rows from the band as the format says; only a pixel of
// three 255 bytes stays white; a never-drawn band is white; padding bits stay set.
TEST_F(Forms, BandPixelsBecomeFormBitsInEveryOrientation) {
  constexpr uint32_t kW = 13, kH = 5;
  for (uint16_t o = 0; o < 4; ++o) {
    const bool odd = o & 1;
    Pdev* pdev = JobPdev(3, u"Pixels", u"", kW, kH, o);
    ASSERT_NE(pdev, nullptr);
    void* w = nullptr;
    ASSERT_EQ(FormStartRegister(pdev, &w), 0u);
    Band band(kW, kH);
    band.Set(0, 0, 254, 255, 255);
    band.Set(12, 4, 255, 255, 254);
    band.Set(5, 1, 0, 0, 0);
    band.Set(7, 3, 255, 0, 255);
    ASSERT_TRUE(FormWritePageStart(w, 0, 1, pdev));
    // A band wider than the page's rows, or one left over past the page, is refused; so is a
    // drawn band that is not 24-bit.
    EXPECT_FALSE(FormWriteRows(w, band.bytes.data(), band.stride, odd ? kW : kW + 1, odd ? kH + 1 : kH, true,
                               BMF_24BPP));
    EXPECT_FALSE(FormWriteRows(w, band.bytes.data(), band.stride, kW, kH, true, BMF_8BPP));
    ASSERT_TRUE(FormWriteRows(w, band.bytes.data(), band.stride, kW, kH, true, BMF_24BPP));
    EXPECT_FALSE(FormWriteRows(w, band.bytes.data(), band.stride, kW, 1, false, BMF_24BPP));
    ASSERT_TRUE(FormWritePageEnd(w, 0));
    // A second page from a band never drawn.
    ASSERT_TRUE(FormWritePageStart(w, 0, 2, pdev));
    ASSERT_TRUE(FormWriteRows(w, nullptr, 0, kW, kH, false, BMF_8BPP));
    ASSERT_TRUE(FormWritePageEnd(w, 0));
    ASSERT_TRUE(FormFinishRegister(w, pdev));
    const std::vector<std::u16string> forms = Files(u".frm");
    ASSERT_EQ(forms.size(), 1u);
    const std::u16string path = folder_ + u"\\" + forms[0];
    const ParsedForm f = ParseForm(HostFile(path));
    ASSERT_TRUE(f.whole);
    ASSERT_EQ(f.records.size(), 2u);
    const ParsedRecord& r = f.records[0];
    ASSERT_EQ(r.width, odd ? kH : kW);
    ASSERT_EQ(r.rows, odd ? kW : kH);
    for (uint32_t k = 0; k < r.rows; ++k) {
      for (uint32_t j = 0; j < r.width; ++j) {
        // The band pixel of form row k, pixel j, read from the format's description.
        uint32_t x = 0, y = 0;
        switch (o) {
          case 0: x = j, y = k; break;
          case 1: x = k, y = kH - 1 - j; break;   // column k, from the bottom row up
          case 2: x = kW - 1 - j, y = kH - 1 - k; break;
          default: x = kW - 1 - k, y = j; break;  // column W-1-k, from the top down
        }
        EXPECT_EQ(r.Bit(k, j), band.White(x, y)) << o << " " << k << " " << j;
      }
      for (uint32_t j = r.width; j < r.stride * 8; ++j) EXPECT_TRUE(r.Bit(k, j)) << "padding " << o;
    }
    EXPECT_EQ(f.records[1].bits, std::string(f.records[1].row_bytes, '\xFF'));
    ASSERT_TRUE(DeleteFileW(path.c_str()));
    Done(pdev);
  }
}

// 30 forms of other names fill the folder; 29 do not; the same name (exact case) refuses;
// no name refuses; files that are no forms are not counted.
TEST_F(Forms, FolderScanCountsFormsAndNames) {
  static const std::u16string long65(65, u'N'), long64(64, u'N');
  const char16_t* kLong65 = long65.c_str();
  const char16_t* kLong64 = long64.c_str();
  struct Case {
    uint32_t others;
    const char16_t* stored;  // one more form of this name, or null
    const char16_t* name;
    uint32_t flags;
  };
  const Case kCases[] = {
      {30, nullptr, u"New", kFormFolderFull},    {29, nullptr, u"New", 0},
      {0, u"New", u"New", kFormNameMissingOrUsed}, {0, u"new", u"New", 0},
      {3, nullptr, u"", kFormNameMissingOrUsed},   {28, u"New", u"New", kFormNameMissingOrUsed},
      // A stored name filling the whole field without its terminator matches no name, also not
      // the 64 characters it begins with.
      {0, kLong65, kLong64, 0},
  };
  for (const Case& c : kCases) {
    for (const std::u16string& f : Files(u".frm")) DeleteFileW((folder_ + u"\\" + f).c_str());
    for (uint32_t i = 0; i < c.others; ++i) {
      PutFile(folder_ + u"\\f" + Utf8ToWide(std::to_string(i)) + u".frm",
              HeaderBytes(u"Other " + Utf8ToWide(std::to_string(i)), 1));
    }
    // Neither a short file nor another version counts.
    PutFile(folder_ + u"\\short.frm", HeaderBytes(u"x", 1).substr(0, 100));
    PutFile(folder_ + u"\\v2.frm", HeaderBytes(u"New", 1, 2));
    if (c.stored != nullptr) PutFile(folder_ + u"\\same.frm", HeaderBytes(c.stored, 1));
    Pdev* pdev = JobPdev(3, c.name, u"", 10, 10);
    ASSERT_NE(pdev, nullptr);
    EXPECT_EQ(FormScanFolder(pdev), c.flags) << c.others << " " << WideToUtf8(c.name);
    void* w = nullptr;
    const std::vector<std::u16string> before = Files(u".frm");
    EXPECT_EQ(FormStartRegister(pdev, &w), c.flags);
    EXPECT_EQ(w != nullptr, c.flags == 0);
    if (w != nullptr) {
      EXPECT_TRUE(FormFinishRegister(w, pdev));  // no page: nothing committed
    }
    EXPECT_EQ(Files(u".frm"), before);
    EXPECT_TRUE(Files(u".tmp").empty());
    Done(pdev);
  }
}

// A temporary name commits under its digits with ".frm"; a name whose ".frm" exists is never
// handed out; a move refused at commit time deletes the temporary file.
TEST_F(Forms, CommitKeepsTheDigitsAndNeverReplaces) {
  Pdev* pdev = JobPdev(3, u"Commit", u"", 10, 10);
  ASSERT_NE(pdev, nullptr);
  PutFile(folder_ + u"\\1A2B.tmp", "rows");
  EXPECT_TRUE(FormCommitFile(pdev, (folder_ + u"\\1A2B.tmp").c_str()));
  EXPECT_EQ(Files(u".frm"), std::vector<std::u16string>{u"1A2B.frm"});
  EXPECT_EQ(HostFile(folder_ + u"\\1A2B.frm"), "rows");
  // The same name again: the stored form stays, the temporary file goes.
  PutFile(folder_ + u"\\1A2B.tmp", "new");
  EXPECT_FALSE(FormCommitFile(pdev, (folder_ + u"\\1A2B.tmp").c_str()));
  EXPECT_EQ(HostFile(folder_ + u"\\1A2B.frm"), "rows");
  EXPECT_TRUE(Files(u".tmp").empty());
  // Every ".frm" counterpart taken but one: the name handed out is that one.
  WCHAR out[kFormPathChars] = {};
  ASSERT_TRUE(FormMakeTempFileName(pdev, out));
  const std::u16string first = out;
  ASSERT_EQ(first.substr(first.size() - 4), u".tmp");
  EXPECT_EQ(first.substr(0, folder_.size() + 1), folder_ + u"\\");
  const std::u16string digits = first.substr(folder_.size() + 1, first.size() - folder_.size() - 5);
  EXPECT_LE(digits.size(), 4u);
  for (char16_t ch : digits) EXPECT_TRUE((ch >= u'0' && ch <= u'9') || (ch >= u'A' && ch <= u'F'));
  ASSERT_TRUE(DeleteFileW(out));
  for (const std::u16string& f : Files(u".frm")) DeleteFileW((folder_ + u"\\" + f).c_str());
  for (int i = 1; i <= 0xFFFF; ++i) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "%X", i);
    if (i != 0x77) PutFile(folder_ + u"\\" + Utf8ToWide(hex) + u".frm", "");
  }
  const bool made = FormMakeTempFileName(pdev, out);
  // Sixteen tries among 65535 taken names rarely meet the free one: either the name handed out
  // is the free one, or none is and no temporary file is left.
  const std::vector<std::u16string> temps = Files(u".tmp");
  EXPECT_EQ(temps.size(), made ? 1u : 0u);
  if (made) {
    EXPECT_EQ(std::u16string(out), folder_ + u"\\77.tmp");
  }
  Done(pdev);
}

// At the job's end a job being deleted, a failed job, a job the spooler does not know, no
// stored page or a page still open leave no file, and the finish succeeds.
TEST_F(Forms, FinishDeletesWhatTheJobCannotVouchFor) {
  enum Kind { kDeleting, kSpoolerFailed, kStateFailed, kUnknownJob, kNoPage, kPageOpen, kCommit };
  for (Kind kind : {kDeleting, kSpoolerFailed, kStateFailed, kUnknownJob, kNoPage, kPageOpen, kCommit}) {
    Pdev* pdev = JobPdev(3, u"Finish", u"", 40, 4);
    ASSERT_NE(pdev, nullptr);
    void* w = nullptr;
    ASSERT_EQ(FormStartRegister(pdev, &w), 0u);
    EXPECT_EQ(Files(u".tmp").size(), 1u);
    Band band(40, 4);
    if (kind != kNoPage) {
      ASSERT_TRUE(FormWritePageStart(w, 0, 1, pdev));
      ASSERT_TRUE(FormWriteRows(w, band.bytes.data(), band.stride, 40, kind == kPageOpen ? 2 : 4, true, BMF_24BPP));
      if (kind != kPageOpen) {
        ASSERT_TRUE(FormWritePageEnd(w, 0));
      }
    }
    if (kind == kDeleting) RarivaSpoolerSetJobStatus(job_, JOB_STATUS_DELETING);
    if (kind == kSpoolerFailed) RarivaSpoolerSetJobStatus(job_, 0x10000000);
    if (kind == kStateFailed) pdev->pd_StateFlags |= kStateJobFailed;
    if (kind == kUnknownJob) pdev->pd_JobId = job_ + 1000;
    EXPECT_TRUE(FormFinishRegister(w, pdev)) << kind;
    EXPECT_TRUE(Files(u".tmp").empty()) << kind;
    EXPECT_EQ(Files(u".frm").size(), kind == kCommit ? 1u : 0u) << kind;
    Done(pdev);
  }
}

// A reference to a key never stored fails and is not counted; a page cannot start while
// another is open, nor end with rows missing.
TEST_F(Forms, PagesKeepTheirRecordsWhole) {
  Pdev* pdev = JobPdev(3, u"Refs", u"", 32, 2);
  ASSERT_NE(pdev, nullptr);
  void* w = nullptr;
  ASSERT_EQ(FormStartRegister(pdev, &w), 0u);
  EXPECT_FALSE(FormWritePageStart(w, 1, 5, pdev));
  EXPECT_FALSE(FormWritePageEnd(w, 0));
  ASSERT_TRUE(FormWritePageStart(w, 0, 5, pdev));
  EXPECT_FALSE(FormWritePageStart(w, 0, 6, pdev));
  Band band(32, 2);
  ASSERT_TRUE(FormWriteRows(w, band.bytes.data(), band.stride, 32, 1, true, BMF_24BPP));
  EXPECT_FALSE(FormWritePageEnd(w, 0));
  ASSERT_TRUE(FormWriteRows(w, band.bytes.data(), band.stride, 32, 1, true, BMF_24BPP));
  ASSERT_TRUE(FormWritePageEnd(w, 0));
  ASSERT_TRUE(FormFinishRegister(w, pdev));
  const std::vector<std::u16string> forms = Files(u".frm");
  ASSERT_EQ(forms.size(), 1u);
  const ParsedForm f = ParseForm(HostFile(folder_ + u"\\" + forms[0]));
  EXPECT_TRUE(f.whole);
  EXPECT_EQ(f.count, 1u);
  Done(pdev);
}

// A form file of pages p0 (rows of byte a), p1 (byte b), a reference to p0.
std::string ThreePageForm(uint32_t width, uint32_t rows) {
  const uint32_t stride = ((width + 31) / 8) & ~3u;
  std::string f = HeaderBytes(u"Pages", 3);
  f += RecordBytes(1, width, rows) + std::string(size_t{stride} * rows, '\xA0');
  const uint64_t second = f.size();
  f += RecordBytes(2, width, rows) + std::string(size_t{stride} * rows, '\x0B');
  (void)second;
  f += RecordBytes(1, width, rows, 1, 152);
  return f;
}

// Without multi-page every job page reads form page 1; with it the pages follow the file
// (the reference reads the page it names) and the overlay ends after the last one.
TEST_F(Forms, OverlayPagesWithAndWithoutMultiPage) {
  const std::u16string path = folder_ + u"\\pages.frm";
  PutFile(path, ThreePageForm(40, 3));
  for (uint32_t multi : {0u, 1u}) {
    for (uint32_t invert : {0u, 1u}) {
      Pdev* pdev = JobPdev(2, u"", path, 40, 3);
      ASSERT_NE(pdev, nullptr);
      SetWord(pdev, 172, invert);
      SetWord(pdev, 173, multi);
      void* r = nullptr;
      ASSERT_EQ(FormOpenOverlay(pdev, &r), 0u);
      EXPECT_EQ(FormReaderMultiPage(r), multi == 1);
      const char expect[] = {'\xA0', '\x0B', '\xA0'};
      for (int page = 0; page < 5; ++page) {
        ASSERT_TRUE(FormReadPageStart(r)) << page;
        const uint8_t* rows = nullptr;
        uint32_t width = 99;
        int32_t stride = 99;
        ASSERT_TRUE(FormReadRows(r, 2, &rows, &width, &stride));
        if (multi && page >= 3) {
          EXPECT_EQ(rows, nullptr);
          EXPECT_EQ(width, 0u);
          EXPECT_EQ(stride, 0);
        } else {
          ASSERT_NE(rows, nullptr);
          EXPECT_EQ(width, 40u);
          ASSERT_EQ(stride, 8);
          const char want = static_cast<char>(multi ? expect[page] : expect[0]) ^ (invert ? '\xFF' : 0);
          EXPECT_EQ(std::string(reinterpret_cast<const char*>(rows), 16), std::string(16, want)) << page;
          // The page's third row, then white rows once the page has none left.
          ASSERT_TRUE(FormReadRows(r, 2, &rows, &width, &stride));
          EXPECT_EQ(std::string(reinterpret_cast<const char*>(rows), 8), std::string(8, want));
          EXPECT_EQ(std::string(reinterpret_cast<const char*>(rows) + 8, 8), std::string(8, '\xFF'));
        }
        ASSERT_TRUE(FormReadPageEnd(r));
      }
      EXPECT_TRUE(FormOverlayClose(r));
      Done(pdev);
    }
  }
}

// The overlay paints a band black where the form (here inverted) says drawn, and only where
// the form has rows: the white rows past the form's end stay white after the inversion too.
TEST_F(Forms, InvertedOverlayPaintsOnlyTheFormsRows) {
  const std::u16string path = folder_ + u"\\short.frm";
  std::string rows = std::string(8, '\xFF') + std::string(8, '\0') + std::string(8, '\xF0');
  PutFile(path, HeaderBytes(u"Short", 1) + RecordBytes(1, 40, 3) + rows);
  Pdev* pdev = JobPdev(2, u"", path, 40, 6);
  ASSERT_NE(pdev, nullptr);
  SetWord(pdev, 172, 1);
  void* r = nullptr;
  ASSERT_EQ(FormOpenOverlay(pdev, &r), 0u);
  ASSERT_TRUE(FormReadPageStart(r));
  SURFOBJ* band = EngLockSurface(EngCreateBitmap({40, 6}, 120, BMF_24BPP, BMF_TOPDOWN, nullptr));
  ASSERT_NE(band, nullptr);
  std::memset(band->pvBits, 0xFF, band->cjBits);
  pdev->pd_BandCx = 40;
  pdev->pd_BandCy = 6;
  pdev->pd_StateFlags |= kStateBandErased;
  ASSERT_TRUE(FormOverlayBand(r, pdev, band));
  for (uint32_t y = 0; y < 6; ++y) {
    for (uint32_t x = 0; x < 40; ++x) {
      const uint8_t* px = static_cast<uint8_t*>(band->pvScan0) + y * band->lDelta + x * 3;
      const bool black = y == 1 || (y == 2 && x % 8 >= 4);  // where the stored rows have 0
      EXPECT_EQ(px[0] | px[1] | px[2], black ? 0 : 0xFF) << x << " " << y;
    }
  }
  HSURF handle = band->hsurf;
  EngUnlockSurface(band);
  EngDeleteSurface(handle);
  FormOverlayClose(r);
  Done(pdev);
}

// Damaged form files, one fault each: the overlay fails at its open or its page start, and
// reads nothing outside the file (ASan watches the buffers).
TEST_F(Forms, DamagedFormFilesFailTheOverlay) {
  const std::string good = ThreePageForm(40, 3);
  auto at = [](std::string s, size_t offset, uint32_t v) {
    std::memcpy(&s[offset], &v, 4);
    return s;
  };
  const size_t p1 = 152, p2 = 152 + 64 + 24, ref = p2 + 64 + 24;
  struct Case {
    const char* what;
    std::string bytes;
    bool open_fails;
    int failing_page;  // with multi-page; -1: none
  };
  std::string unterminated = good;
  // One stored page whose rows end early.
  const std::string cut = HeaderBytes(u"Cut", 1) + RecordBytes(1, 40, 3) + std::string(20, '\0');
  // A stored page, a reference to it, and a reference to that reference.
  const std::string chain = HeaderBytes(u"Chain", 3) + RecordBytes(1, 40, 3) + std::string(24, '\0') +
                            RecordBytes(1, 40, 3, 1, 152) + RecordBytes(1, 40, 3, 1, 240);
  for (size_t i = 0; i < 65; ++i) std::memcpy(&unterminated[8 + 2 * i], u"x", 2);
  const Case kCases[] = {
      {"good", good, false, -1},
      {"short header", good.substr(0, 151), true, -1},
      {"header size", at(good, 0, 151), true, -1},
      {"version", at(good, 4, 2), true, -1},
      {"no pages", at(good, 140, 0), true, -1},
      {"count past the file", at(good, 140, 99), true, -1},
      {"unterminated name", unterminated, true, -1},
      {"record size", at(good, p2, 63), false, 1},
      {"stride", at(good, p1 + 48, 0x80000001), false, 0},
      {"size", at(good, p1 + 36, 23), false, 0},
      {"rows 0", at(at(good, p1 + 44, 0), p1 + 36, 0), false, 0},
      {"width 0", at(good, p1 + 40, 0), false, 0},
      {"rows past the file", at(at(good, p2 + 44, 100), p2 + 36, 800), false, 1},
      {"rows cut short", cut, false, 0},
      {"record cut short", good.substr(0, ref + 32), false, 2},
      {"forward reference", at(good, ref + 56, static_cast<uint32_t>(ref + 64)), false, 2},
      {"reference into the header", at(good, ref + 56, 100), false, 2},
      {"reference to itself", at(good, ref + 56, static_cast<uint32_t>(ref)), false, 2},
      {"reference flag 2", at(good, ref + 52, 2), false, 2},
      {"a stored page marked as reference", at(good, p2 + 52, 1), false, 1},
      {"reference to a reference", chain, false, 2},
  };
  for (const Case& c : kCases) {
    const std::u16string path = folder_ + u"\\damaged.frm";
    PutFile(path, c.bytes);
    Pdev* pdev = JobPdev(2, u"", path, 40, 3);
    ASSERT_NE(pdev, nullptr);
    SetWord(pdev, 173, 1);
    void* r = reinterpret_cast<void*>(1);
    const uint32_t result = FormOpenOverlay(pdev, &r);
    EXPECT_EQ(result, c.open_fails ? kFormFailed : 0u) << c.what;
    if (result == 0) {
      int failed = -1;
      for (int page = 0; page < 4 && failed < 0; ++page) {
        const uint8_t* rows = nullptr;
        uint32_t width = 0;
        int32_t stride = 0;
        if (!FormReadPageStart(r) || !FormReadRows(r, 3, &rows, &width, &stride) || !FormReadPageEnd(r)) failed = page;
      }
      EXPECT_EQ(failed, c.failing_page) << c.what;
      FormOverlayClose(r);
    } else {
      EXPECT_EQ(r, nullptr) << c.what;
    }
    Done(pdev);
  }
}

// Stamps: the ids of the table; kind 5 has none; the shipped library serves every tabled
// stamp; a stamp under 8 pixels is refused; a 16 x 3 stamp is ORed in top row first, its
// 2 bytes repeated across the row, restarting after 3 rows; word 176 inverts it.
TEST_F(Forms, StampsAreLoadedCheckedAndMerged) {
  const uint32_t kIds[5][3] = {{29003, 29002, 29001}, {29006, 29005, 29004}, {29009, 29008, 29007},
                               {29012, 29011, 29010}, {29021, 29020, 29019}};
  const uint32_t kKinds[5] = {1, 2, 3, 4, 7};
  for (uint32_t k = 0; k < 5; ++k) {
    for (uint32_t v = 0; v < 3; ++v) EXPECT_EQ(FormStampResourceId(kKinds[k], v), kIds[k][v]);
    EXPECT_EQ(FormStampResourceId(kKinds[k], 3), 0u);
  }
  for (uint32_t kind : {0u, 5u, 6u, 8u}) EXPECT_EQ(FormStampResourceId(kind, 0), 0u);

  const std::u16string path = folder_ + u"\\stamped.frm";
  std::string file = HeaderBytes(u"Stamped", 1) + RecordBytes(1, 64, 5) + std::string(8 * 5, '\0');
  PutFile(path, file);
  const ULONG surfaces = RarivaGdiLiveSurfaces();
  auto open = [&](uint32_t kind, uint32_t variant, uint32_t invert_stamp, void** r) {
    Pdev* pdev = JobPdev(2, u"", path, 64, 5);
    EXPECT_NE(pdev, nullptr);
    SetWord(pdev, 174, kind);
    SetWord(pdev, 175, variant);
    SetWord(pdev, 176, invert_stamp);
    const uint32_t result = FormOpenOverlay(pdev, r);
    return std::make_pair(pdev, result);
  };
  for (uint32_t k = 0; k < 5; ++k) {
    for (uint32_t v = 0; v < 3; ++v) {
      void* r = nullptr;
      auto [pdev, result] = open(kKinds[k], v, 0, &r);
      EXPECT_EQ(result, 0u) << kKinds[k] << " " << v;
      FormOverlayClose(r);
      Done(pdev);
    }
  }
  {
    void* r = nullptr;
    auto [pdev, result] = open(5, 0, 0, &r);
    EXPECT_EQ(result, kFormFailed);
    EXPECT_EQ(r, nullptr);
    Done(pdev);
  }
  UseAlteredModel({{"drv 4253", "drv 4253 : wstr zortst64.dll"}});
  {
    void* r = nullptr;
    auto [pdev, result] = open(1, 1, 0, &r);  // the 7-pixel stamp
    EXPECT_EQ(result, kFormFailed);
    Done(pdev);
  }
  for (uint32_t invert : {0u, 1u}) {
    void* r = nullptr;
    auto [pdev, result] = open(1, 0, invert, &r);  // 16 x 3
    ASSERT_EQ(result, 0u);
    ASSERT_TRUE(FormReadPageStart(r));
    const uint8_t* rows = nullptr;
    uint32_t width = 0;
    int32_t stride = 0;
    ASSERT_TRUE(FormReadRows(r, 5, &rows, &width, &stride));
    ASSERT_EQ(stride, 8);
    const uint8_t top_down[3][2] = {{0x80, 0x01}, {0x40, 0x02}, {0x20, 0x04}};
    for (uint32_t y = 0; y < 5; ++y) {
      for (uint32_t b = 0; b < 8; ++b) {
        uint8_t want = top_down[y % 3][b % 2];
        if (invert) want = static_cast<uint8_t>(~want);
        EXPECT_EQ(rows[y * 8 + b], want) << y << " " << b << " invert " << invert;
      }
    }
    FormOverlayClose(r);
    Done(pdev);
  }
  UseAlteredModel({{"drv 4253", "drv 4253 : wstr ..\\zortst64.dll"}});
  {
    void* r = nullptr;
    auto [pdev, result] = open(1, 0, 0, &r);  // the answer names no plain file
    EXPECT_EQ(result, kFormFailed);
    Done(pdev);
  }
  EXPECT_EQ(RarivaGdiLiveSurfaces(), surfaces);
  EXPECT_EQ(PlatformModuleRefs("zortst64.dll"), 0u);
}

// Every file operation of a registration failing in turn: the job fails or produces nothing,
// no temporary file stays, no form is committed, no handle is left open.
TEST_F(Forms, EveryFailingFileOperationOfARegistrationLeavesNothing) {
  struct Case {
    const char* what;
    std::function<void()> arm;
    bool committed;  // the failure cannot hurt the form
  };
  std::vector<Case> cases;
  // Writes to the temporary file: the header, each band's rows, each page record, the header
  // rewritten at the end.
  for (DWORD call : {1, 2, 3, 5, 8, 13, 17, 18, 19, 20, 21, 25, 30, 34, 35, 36, 37, 38, 39, 40, 41}) {
    cases.push_back({"write", [call] { PlatformStopAtWrite(u".tmp", call, 3, FALSE); }, false});
  }
  cases.push_back({"seek", [] { PlatformFailFileCalls(u".tmp", kPlatformFailSeek); }, false});
  cases.push_back({"open", [] { PlatformFailFileCalls(u".tmp", kPlatformFailOpen); }, false});
  cases.push_back({"scan read", [] { PlatformFailFileCalls(u".frm", kPlatformFailRead); }, true});
  WCHAR who[128] = {};
  RarivaSpoolerThreadIdentity(who, 128);
  cases.push_back({"temp name", [this, &who] { PlatformDenyWrites(folder_.c_str(), who); }, false});
  cases.push_back({"descriptor", [] { PlatformFailSecurityDescriptors(TRUE); }, true});
  int n = 0;
  for (const Case& c : cases) {
    const std::string what = std::string(c.what) + " " + std::to_string(n);
    const std::u16string name = u"Failing " + Utf8ToWide(std::to_string(n++));
    for (const std::u16string& f : Files(u".frm")) DeleteFileW((folder_ + u"\\" + f).c_str());
    PutFile(folder_ + u"\\other.frm", HeaderBytes(u"Other", 1));
    auto dm = FormMode(kColourA4, 3, name, u"");
    Pdev* pdev = EnableMode(dm.get(), 0, false);
    ASSERT_NE(pdev, nullptr);
    c.arm();
    const JobResult job = RunJob(pdev, 2, kDrawing);
    PlatformStopAtWrite(nullptr, 0, 0, FALSE);
    PlatformFailFileCalls(nullptr, 0);
    PlatformDenyWrites(nullptr, nullptr);
    PlatformFailSecurityDescriptors(FALSE);
    EXPECT_TRUE(Files(u".tmp").empty()) << what;
    const std::vector<std::u16string> forms = Files(u".frm");
    bool found = false;
    for (const std::u16string& f : forms) {
      const ParsedForm p = ParseForm(HostFile(folder_ + u"\\" + f));
      if (p.name != name) continue;
      found = true;
      EXPECT_TRUE(p.whole && p.count == 2) << what;
    }
    EXPECT_EQ(found, job.ok) << what;
    if (c.committed) {
      EXPECT_TRUE(found) << what;
    }
    EXPECT_EQ(PlatformOpenFileCount(), handles_) << what;
  }
}

// Every file operation of an overlay failing: the job fails (or, when the form cannot be
// opened, produces no output) and keeps no handle.
TEST_F(Forms, EveryFailingFileOperationOfAnOverlayFailsCleanly) {
  const std::u16string path = folder_ + u"\\pages.frm";
  PutFile(path, ThreePageForm(40, 3));
  struct Case {
    const char* what;
    DWORD mask;
  };
  const Case kCases[] = {{"open", kPlatformFailOpen}, {"read", kPlatformFailRead}, {"seek", kPlatformFailSeek}};
  for (const Case& c : kCases) {
    FakeTapoReset();
    auto dm = FormMode(kColourA4, 2, u"", path);
    Pdev* pdev = EnableMode(dm.get(), 0, false);
    ASSERT_NE(pdev, nullptr);
    PlatformFailFileCalls(u"pages.frm", c.mask);
    const JobResult job = RunJob(pdev, 2, kDrawing);
    PlatformFailFileCalls(nullptr, 0);
    if (c.mask == kPlatformFailOpen) {
      EXPECT_TRUE(job.ok) << c.what;  // no output
      EXPECT_TRUE(FakeTapo().pages.empty()) << c.what;
    } else {
      EXPECT_FALSE(job.ok) << c.what;
    }
    EXPECT_EQ(PlatformOpenFileCount(), handles_) << c.what;
  }
  // Paths the user may not name, and a FIFO: nothing is opened, the job produces no output.
  const std::u16string fifo = folder_ + u"\\pipe.frm";
  ASSERT_EQ(mkfifo(WinPathToHost(fifo).c_str(), 0600), 0);
  for (const char16_t* bad : {u"pages.frm", u"C:\\..\\pages.frm", u"\\\\?\\C:\\x.frm", u"C:\\a\\*.frm", fifo.c_str()}) {
    FakeTapoReset();
    auto dm = FormMode(kColourA4, 2, u"", bad);
    Pdev* pdev = EnableMode(dm.get(), 0, false);
    ASSERT_NE(pdev, nullptr);
    EXPECT_TRUE(RunJob(pdev, 1, kDrawing).ok);
    EXPECT_TRUE(FakeTapo().pages.empty()) << WideToUtf8(bad);
  }
  // The right path, but the thread is the spooler, not the printing user.
  Pdev* pdev = JobPdev(2, u"", path, 40, 3);
  ASSERT_NE(pdev, nullptr);
  HANDLE token = RarivaSpoolerCreateToken(u"SYSTEM");
  ASSERT_TRUE(ImpersonateLoggedOnUser(token));
  void* r = reinterpret_cast<void*>(1);
  EXPECT_EQ(FormOpenOverlay(pdev, &r), kFormCannotOpen);
  EXPECT_EQ(r, nullptr);
  RevertToSelf();
  RarivaSpoolerReleaseToken(token);
  EXPECT_EQ(FormOpenOverlay(pdev, &r), 0u);
  FormOverlayClose(r);
  Done(pdev);
}

// A registration cancelled while it runs (the spooler deleting the job) leaves no temporary
// file and no form.
TEST_F(Forms, ACancelledRegistrationLeavesNoFiles) {
  for (int band : {0, 3}) {
    auto dm = FormMode(kColourA4, 3, u"Cancelled", u"");
    Pdev* pdev = EnableMode(dm.get(), 0, false);
    ASSERT_NE(pdev, nullptr);
    RunJob(pdev, 2, kDrawing, true, [band](Pdev* p, int index) {
      if (index == band) RarivaSpoolerSetJobStatus(p->pd_JobId, JOB_STATUS_DELETING);
    });
    EXPECT_TRUE(Files(u".tmp").empty()) << band;
    EXPECT_TRUE(Files(u".frm").empty()) << band;
  }
}

// A registration drawn with DrvSendPage and cancelled through EngCheckAbort (by a count of
// checks, or by the spooler deleting the job) on its second page: nothing stays behind.
TEST_F(Forms, ARegistrationAbortedAtSendPageLeavesNoFiles) {
  for (bool by_spooler : {false, true}) {
    auto dm = FormMode(kColourA4, 3, u"Aborted", u"");
    Pdev* pdev = EnableMode(dm.get(), 0, false);
    ASSERT_NE(pdev, nullptr);
    pdev->pd_Settings[608 / 4] = 15;  // the largest band budget: one band holds the page
    SURFOBJ* so = OpenJob(pdev);
    ASSERT_NE(so, nullptr);
    DrawBand(pdev, kDrawing);
    EXPECT_TRUE(DrvSendPage(so));
    EXPECT_EQ(Files(u".tmp").size(), 1u);
    ASSERT_TRUE(DrvStartPage(so));
    DrawBand(pdev, kDrawing);
    if (by_spooler) {
      RarivaGdiBindJob(kTestHdev, job_);
      ASSERT_TRUE(RarivaSpoolerSetJobStatus(job_, JOB_STATUS_DELETING));
    } else {
      RarivaGdiAbortAfter(kTestHdev, 0);
    }
    EXPECT_FALSE(DrvSendPage(so));
    DrvEndDoc(so, 1);  // ED_ABORTDOC
    CloseJob(pdev, so);
    RarivaGdiAbortAfter(nullptr, kRarivaGdiNeverAbort);
    RarivaGdiBindJob(kTestHdev, 0);
    EXPECT_TRUE(Files(u".tmp").empty()) << by_spooler;
    EXPECT_TRUE(Files(u".frm").empty()) << by_spooler;
  }
}

// Registrations of two users on two threads: each form lands in its user's folder, and a
// registration that starts while another runs cleans no temporary file; once none runs, a
// start removes its own user's stale files only.
TEST_F(Forms, TwoUsersOnTwoThreadsKeepTheirFilesApart) {
  const char16_t* kUsers[2] = {u"Alice", u"Bob"};
  std::u16string folders[2];
  for (int i = 0; i < 2; ++i) {
    std::thread([&, i] {
      HANDLE token = RarivaSpoolerCreateToken(kUsers[i]);
      ASSERT_TRUE(ImpersonateLoggedOnUser(token));
      folders[i] = UserFolder();
      RevertToSelf();
      RarivaSpoolerReleaseToken(token);
    }).join();
  }
  ASSERT_NE(folders[0], folders[1]);
  for (const std::u16string& f : folders) PutFile(f + u"\\ABCD.tmp", "stale");

  // Alice's registration holds the marker from its start to its end.
  Pdev* alice = JobPdev(3, u"Alice's form", u"", 64, 8);
  ASSERT_NE(alice, nullptr);
  void* writers[2] = {};
  bool started[2] = {};
  auto run = [&](int i, Pdev* pdev) {
    HANDLE token = RarivaSpoolerCreateToken(kUsers[i]);
    ASSERT_TRUE(ImpersonateLoggedOnUser(token));
    started[i] = FormStartRegister(pdev, &writers[i]) == 0;
    Band band(64, 8);
    band.Set(3, 3, 0, 0, 0);
    if (started[i]) {
      EXPECT_TRUE(FormWritePageStart(writers[i], 0, 1, pdev));
      EXPECT_TRUE(FormWriteRows(writers[i], band.bytes.data(), band.stride, 64, 8, true, BMF_24BPP));
      EXPECT_TRUE(FormWritePageEnd(writers[i], 0));
    }
    RevertToSelf();
    RarivaSpoolerReleaseToken(token);
  };
  std::thread(run, 0, alice).join();
  ASSERT_TRUE(started[0]);
  EXPECT_FALSE(PathExists(folders[0] + u"\\ABCD.tmp"));  // the first instance cleaned Alice's folder
  PutFile(folders[0] + u"\\ABCD.tmp", "stale again");
  Pdev* bob = JobPdev(3, u"Bob's form", u"", 64, 8, 0, false);
  ASSERT_NE(bob, nullptr);
  std::thread(run, 1, bob).join();
  ASSERT_TRUE(started[1]);
  EXPECT_TRUE(PathExists(folders[0] + u"\\ABCD.tmp"));
  EXPECT_TRUE(PathExists(folders[1] + u"\\ABCD.tmp"));  // Alice's registration still runs
  // Both finish on their own threads at once.
  auto finish = [&](int i, Pdev* pdev) {
    HANDLE token = RarivaSpoolerCreateToken(kUsers[i]);
    ASSERT_TRUE(ImpersonateLoggedOnUser(token));
    EXPECT_TRUE(FormFinishRegister(writers[i], pdev));
    RevertToSelf();
    RarivaSpoolerReleaseToken(token);
  };
  std::thread a(finish, 0, alice);
  std::thread b(finish, 1, bob);
  a.join();
  b.join();
  for (int i = 0; i < 2; ++i) {
    int forms = 0;
    WIN32_FIND_DATAW data{};
    HANDLE find = FindFirstFileW((folders[i] + u"\\*.frm").c_str(), &data);
    if (find != INVALID_HANDLE_VALUE) {
      do {
        const ParsedForm p = ParseForm(HostFile(folders[i] + u"\\" + data.cFileName));
        EXPECT_EQ(p.name, i == 0 ? u"Alice's form" : u"Bob's form");
        ++forms;
      } while (FindNextFileW(find, &data));
      FindClose(find);
    }
    EXPECT_EQ(forms, 1) << i;
  }
  // Now alone: Bob's next start removes Bob's stale file, not Alice's.
  writers[1] = nullptr;
  std::thread([&] {
    HANDLE token = RarivaSpoolerCreateToken(kUsers[1]);
    ASSERT_TRUE(ImpersonateLoggedOnUser(token));
    EXPECT_EQ(FormStartRegister(bob, &writers[1]), kFormNameMissingOrUsed);  // the name is taken now
    RevertToSelf();
    RarivaSpoolerReleaseToken(token);
  }).join();
  EXPECT_FALSE(PathExists(folders[1] + u"\\ABCD.tmp"));
  EXPECT_TRUE(PathExists(folders[0] + u"\\ABCD.tmp"));
  DrvDisablePDEV(alice);
  Done(bob);
}

// The child of TwoProcesses...: another process in the middle of a registration (its
// marker held, its temporary file in the form folder) until the parent kills it.
TEST_F(Forms, ChildHoldsARegistrationOpen) {
  const char* root = std::getenv("RARIVA_FORM_CHILD_ROOT");
  const char* file = std::getenv("RARIVA_FORM_CHILD_FILE");
  if (root == nullptr || file == nullptr) GTEST_SKIP() << "run by TwoProcessesCleanOnlyAsTheFirstInstance";
  (void)std::system(("rm -rf '" + root_ + "'").c_str());
  root_ = root;
  PlatformSetRoot(root);
  HANDLE marker = CreateMutexW(nullptr, FALSE, u"Global\\Rariva_Form_Mutex");
  ASSERT_NE(marker, nullptr);
  ASSERT_NE(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  std::ofstream(file) << "child's rows";
  std::ofstream(std::string(root) + "/child-ready") << "ready";
  for (;;) Sleep(1000);
}

// A child process holds a registration open: the parent's registration cleans nothing; once
// the child is killed, the next registration, now the only one, removes the child's file.
TEST_F(Forms, TwoProcessesCleanOnlyAsTheFirstInstance) {
  const pid_t child = SpawnSelf("Forms.ChildHoldsARegistrationOpen",
                                {"RARIVA_FORM_CHILD_ROOT=" + root_,
                                 "RARIVA_FORM_CHILD_FILE=" + WinPathToHost(folder_ + u"\\BEEF.tmp")});
  ASSERT_GT(child, 0);
  const std::string ready = root_ + "/child-ready";
  for (int i = 0; i < 2000 && access(ready.c_str(), F_OK) != 0; ++i) Sleep(10);
  const bool started = access(ready.c_str(), F_OK) == 0;
  std::vector<std::u16string> files;
  Pdev* pdev = JobPdev(3, u"Parent's form", u"", 64, 8);
  ASSERT_NE(pdev, nullptr);
  if (started) {
    files = Files(u".tmp");
    EXPECT_EQ(files.size(), 1u);
    void* w = nullptr;
    EXPECT_EQ(FormStartRegister(pdev, &w), 0u);
    EXPECT_EQ(Files(u".tmp").size(), 2u);  // the child's file stays beside the parent's
    EXPECT_TRUE(FormFinishRegister(w, pdev));  // no page: deleted
    EXPECT_EQ(Files(u".tmp"), files);
  }
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(started);
  if (started) {
    EXPECT_EQ(Files(u".tmp"), files);  // a killed registration leaves its file behind...
    void* w = nullptr;
    EXPECT_EQ(FormStartRegister(pdev, &w), 0u);
    EXPECT_EQ(Files(u".tmp").size(), 1u);  // ...which the next first instance removes
    EXPECT_NE(Files(u".tmp"), files);
    EXPECT_TRUE(FormFinishRegister(w, pdev));
    EXPECT_TRUE(Files(u".tmp").empty());
  }
  Done(pdev);
}

}  // namespace
