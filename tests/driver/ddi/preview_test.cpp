#include "driver/ddi/preview.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/testing.h"
#include "platform/wide_string.h"
#include "platform/win_file.h"
#include "tests/driver/ddi/preview_support.h"
#include "tests/driver/settings/settings_fixture.h"

namespace {

constexpr uint32_t kRecordAt = 48;
constexpr uint32_t kImageAt = 48 + 44;

// A band as GDI hands it over: top-down rows of the record's depth.
struct TestBand {
  std::vector<uint8_t> bits;
  SURFOBJ so{};
};

// The black-and-white test picture in page coordinates: two boxes and a slanted line,
// nothing in rows 8 to 15 (so that a band there is never drawn).
bool Black(int64_t x, int64_t y) {
  return (x >= 3 && x < 10 && y >= 2 && y < 6) || (x >= 20 && x < 35 && y >= 16 && y < 21) || (x == 2 * y && y < 7);
}

struct Format {
  const char* name;
  uint16_t mode;
  uint16_t bits;
  bool colour;
  uint32_t erase;
};
constexpr Format kColour24 = {"24-bit colour", kColorBgr24, 24, true, 0xFFFFFFFF};
constexpr Format kGrey24 = {"24-bit grey", kColorBgr24, 24, false, 0xFFFFFFFF};
constexpr Format kGrey8 = {"8-bit grey", kColorGrey8, 8, false, 255};
constexpr Format kMono1 = {"1-bit", kColorMono1, 1, false, 1};
constexpr Format kPalette4 = {"4-bit", kColorPalette4, 4, false, 7};

class PreviewFiles : public SettingsFixture {
 protected:
  void SetUp() override {
    SettingsFixture::SetUp();
    ASSERT_TRUE(CreateDirectoryW(u"C:\\pv", nullptr));
    pdev_ = static_cast<Pdev*>(GlobalAlloc(GPTR, kPdevBytes));
    ASSERT_NE(pdev_, nullptr);
    pdev_->pd_Magic = kPdevMagic;
    pdev_->pd_Version = kPdevVersion;
    pdev_->pd_Settings = reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(pdev_) + sizeof(Pdev));
    pdev_->pd_SettingsCount = kPdevSettingsWords;
    pdev_->pd_PreviewMode = 1;
    pdev_->pd_PaperExtentX = 0x11112222;
    pdev_->pd_PaperExtentY = 0x33334444;
    pdev_->pd_ShiftX = -5;
    pdev_->pd_ShiftY = 7;
    files_before_ = PlatformOpenFileCount();
  }
  void TearDown() override {
    PreviewClosePage(pdev_);
    GlobalFree(pdev_);
    PlatformFailFileCalls(nullptr, 0);
    PlatformStopAtWrite(nullptr, 0, 0, FALSE);
    PlatformFailGlobalAllocAfter(ULLONG_MAX);
    SetThreadToken(nullptr, nullptr);
    EXPECT_EQ(PlatformOpenFileCount(), files_before_);
    SettingsFixture::TearDown();
  }

  void SetPage(const Format& f, uint32_t width, uint32_t height, uint16_t orientation = 0, bool mirrored = false) {
    pdev_->pd_ColorMode = f.mode;
    pdev_->pd_BitsPerPixel = f.bits;
    pdev_->pd_ColourPrint = f.colour;
    pdev_->pd_EraseColor = f.erase;
    pdev_->pd_ImageWidth = width;
    pdev_->pd_ImageHeight = height;
    pdev_->pd_ResX = 600;
    pdev_->pd_ResY = 600;
    pdev_->pd_Orientation = orientation;
    pdev_->pd_MirroredFeed = mirrored;
  }

  // The page set-up of the flow: open, record, BMP headers.
  bool OpenPage(const Previewer& p) {
    uint32_t record = 0, image = 0;
    HANDLE file = PreviewOpenFile(p.Path().c_str(), &record, &image, pdev_);
    if (file == INVALID_HANDLE_VALUE) return false;
    pdev_->pd_PreviewFile = file;
    pdev_->pd_PreviewOffset = image;
    return PreviewWriteInfo(pdev_, file, record) && PreviewWriteBmpHeader(pdev_, file);
  }

  // A band at (left, top) of cx × cy pixels of the picture in the record's depth; drawn (state
  // bit 4) only where the picture has black in it.
  TestBand MakeBand(int32_t left, int32_t top, uint32_t cx, uint32_t cy,
                    const std::function<bool(int64_t, int64_t)>& black = Black) {
    TestBand b;
    const uint32_t bits = pdev_->pd_BitsPerPixel;
    const uint32_t stride = ((cx * bits + 31) / 32) * 4;
    b.bits.assign(static_cast<size_t>(stride) * cy, 0x5A);  // stray bytes a never-drawn band must not show
    bool any = false;
    for (uint32_t y = 0; y < cy; ++y) {
      uint8_t* row = b.bits.data() + static_cast<size_t>(y) * stride;
      for (uint32_t x = 0; x < cx; ++x) {
        const bool k = black(left + x, top + y);
        any = any || k;
        switch (bits) {
          case 1:
            if (k) {
              row[x / 8] &= static_cast<uint8_t>(~(0x80 >> (x % 8)));
            } else {
              row[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
            }
            break;
          case 4: {
            const int shift = x % 2 == 0 ? 4 : 0;
            row[x / 2] = static_cast<uint8_t>((row[x / 2] & ~(0xF << shift)) | (k ? 0 : 7) << shift);
            break;
          }
          case 8: row[x] = k ? 0 : 255; break;
          default: std::memset(row + 3 * x, k ? 0 : 255, 3); break;
        }
      }
    }
    if (!any) b.bits.assign(b.bits.size(), 0x5A);
    b.so.pvBits = b.so.pvScan0 = b.bits.data();
    b.so.lDelta = static_cast<LONG>(stride);
    b.so.sizlBitmap = {static_cast<LONG>(cx), static_cast<LONG>(cy)};
    pdev_->pd_BandLeft = left;
    pdev_->pd_BandTop = top;
    pdev_->pd_BandCx = cx;
    pdev_->pd_BandCy = cy;
    pdev_->pd_StateFlags = any ? (pdev_->pd_StateFlags | kStateBandErased) : (pdev_->pd_StateFlags & ~kStateBandErased);
    return b;
  }

  // Every band of the page in the order the band flow gives them: down the page, right
  // across it, up it or left across it; size rows or columns each, the last one cut.
  bool WriteAllBands(uint32_t size, const std::function<bool(int64_t, int64_t)>& black = Black) {
    const uint32_t iw = pdev_->pd_ImageWidth, ih = pdev_->pd_ImageHeight;
    const uint32_t o = pdev_->pd_Orientation;
    const uint32_t extent = (o & 1) != 0 ? iw : ih;
    for (uint32_t done = 0; done < extent;) {
      const uint32_t n = std::min(size, extent - done);
      const int32_t at = static_cast<int32_t>((o & 2) != 0 ? extent - done - n : done);
      TestBand b = (o & 1) != 0 ? MakeBand(at, 0, n, ih, black) : MakeBand(0, at, iw, n, black);
      if (!PreviewWriteBand(&b.so, pdev_, pdev_->pd_PreviewFile)) return false;
      done += n;
    }
    return true;
  }

  Pdev* pdev_ = nullptr;
  DWORD files_before_ = 0;
};

}  // namespace

// The page of a hand-computed example in each depth: the record, the headers, the palette
// and the rows read back by the test's own BMP reader.
TEST_F(PreviewFiles, HeadersRecordAndSizesOfEachDepth) {
  struct Case {
    Format format;
    uint32_t row_bytes, file_size, entries, bits;
  };
  const Case kCases[] = {
      {kColour24, 300, 15054, 0, 24},
      {kGrey24, 100, 6078, 256, 8},
      {kGrey8, 100, 6078, 256, 8},
      {kMono1, 16, 862, 2, 1},
      {kPalette4, 52, 2718, 16, 4},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.format.name);
    SetPage(c.format, 100, 50);
    Previewer p(u"C:\\pv\\page.zpv");
    p.Create(kRecordAt, kImageAt);
    const std::string before = p.Bytes();
    ASSERT_TRUE(OpenPage(p));
    ASSERT_TRUE(WriteAllBands(16, [](int64_t x, int64_t y) { return (x + y) % 3 == 0; }));
    PreviewClosePage(pdev_);
    const std::string bytes = p.Bytes();
    ASSERT_EQ(bytes.size(), kImageAt + c.file_size);
    EXPECT_EQ(bytes.substr(0, 48), before.substr(0, 48));  // the previewer's header is its own
    const uint32_t record[11] = {44, 0x33334444, 0x11112222, static_cast<uint32_t>(-5), 7, 0, 0, 0, 0, 0, 0};
    for (int i = 0; i < 11; ++i) EXPECT_EQ(Previewer::Get32(bytes, kRecordAt + 4 * i), record[i]) << i;
    const Bmp b = ReadBmp(bytes, kImageAt);
    ASSERT_TRUE(b.ok) << b.error;
    EXPECT_EQ(b.file_size, c.file_size);
    EXPECT_EQ(b.data_offset, 54 + 4 * c.entries);
    EXPECT_EQ(b.row_bytes, c.row_bytes);
    EXPECT_EQ(b.width, 100);
    EXPECT_EQ(b.height, 50);
    EXPECT_EQ(b.bits, c.bits);
    EXPECT_EQ(b.image_size, 0u);
    EXPECT_EQ(b.res_x, 600u);  // dots per inch, as the previewer reads them
    EXPECT_EQ(b.res_y, 600u);
    EXPECT_EQ(b.used, 0u);
    EXPECT_EQ(b.important, 0u);
    if (c.entries == 2) {
      EXPECT_EQ(b.palette, (std::vector<uint32_t>{0x000000, 0xFFFFFF}));
    }
    if (c.entries == 16) {
      const std::vector<uint32_t> kSixteen = {0x000000, 0xFF0000, 0x00FF00, 0xFFFF00, 0x0000FF, 0xFF00FF,
                                              0x00FFFF, 0xFFFFFF, 0x000000, 0xFF0000, 0x00FF00, 0xFFFF00,
                                              0x0000FF, 0xFF00FF, 0x00FFFF, 0xFFFFFF};
      EXPECT_EQ(b.palette, kSixteen);
    }
    if (c.entries == 256) {
      for (uint32_t i = 0; i < 256; ++i) ASSERT_EQ(b.palette[i], i * 0x010101) << i;  // no tables: the grey ramp
    }
    for (int y = 0; y < 50; ++y) {
      for (int x = 0; x < 100; ++x) ASSERT_EQ(IsDark(b.At(x, y)), (x + y) % 3 == 0) << x << "," << y;
    }
    // 24-bit rows are the band's bytes, bottom-up.
    if (c.bits == 24) {
      EXPECT_EQ(b.At(0, 0), 0u);
    }
  }
}

// The same page drawn as 24-bit (colour and grey) and as 1-bit gives the same image in every
// orientation, whatever the mirrored feed says, and with bands that do not divide the page.
TEST_F(PreviewFiles, OrientationGridGivesOneImageForEveryDepth) {
  const Format kFormats[] = {kColour24, kGrey24, kGrey8, kMono1, kPalette4};
  constexpr uint32_t kWidth = 37, kHeight = 23;
  for (uint16_t orientation = 0; orientation < 4; ++orientation) {
    for (bool mirrored : {false, true}) {
      for (const Format& f : kFormats) {
        for (uint32_t band : {8u, 5u}) {
          SCOPED_TRACE(std::string(f.name) + " orientation " + std::to_string(orientation) +
                       (mirrored ? " mirrored" : "") + " band " + std::to_string(band));
          SetPage(f, kWidth, kHeight, orientation, mirrored);
          Previewer p(u"C:\\pv\\grid.zpv");
          p.Create(kRecordAt, kImageAt);
          ASSERT_TRUE(OpenPage(p));
          ASSERT_TRUE(WriteAllBands(band));
          PreviewClosePage(pdev_);
          const Bmp b = ReadBmp(p.Bytes(), kImageAt);
          ASSERT_TRUE(b.ok) << b.error;
          const bool turned = (orientation & 1) != 0;
          ASSERT_EQ(b.width, static_cast<int32_t>(turned ? kHeight : kWidth));
          ASSERT_EQ(b.height, static_cast<int32_t>(turned ? kWidth : kHeight));
          for (int r = 0; r < b.height; ++r) {
            for (int c = 0; c < b.width; ++c) {
              int64_t x = 0, y = 0;
              ExpectedPagePoint(orientation, kWidth, kHeight, c, r, &x, &y);
              ASSERT_EQ(IsDark(b.At(c, r)), Black(x, y)) << "column " << c << " row " << r;
              // White is white: a never-drawn band writes the erase colour, never its stray bytes.
              if (!Black(x, y)) {
                ASSERT_EQ(b.At(c, r), 0xFFFFFFu) << "column " << c << " row " << r;
              }
            }
          }
        }
      }
    }
  }
}

// A band that was never drawn: rows of the erase colour (0xFF), through no table; the 8-bit
// palette of a band whose white is 0 runs from white to black.
TEST_F(PreviewFiles, NeverDrawnBandsAndInvertedPalette) {
  SetPage(kColour24, 20, 10);
  Previewer p(u"C:\\pv\\blank.zpv");
  p.Create(kRecordAt, kImageAt);
  ASSERT_TRUE(OpenPage(p));
  ASSERT_TRUE(WriteAllBands(4, [](int64_t, int64_t) { return false; }));
  PreviewClosePage(pdev_);
  const std::string bytes = p.Bytes();
  const Bmp b = ReadBmp(bytes, kImageAt);
  ASSERT_TRUE(b.ok);
  ASSERT_EQ(bytes.size(), kImageAt + 54 + 60 * 10u);  // rows of 60 bytes, no padding
  for (size_t i = kImageAt + 54; i < bytes.size(); ++i) ASSERT_EQ(static_cast<uint8_t>(bytes[i]), 0xFF) << i;

  Format inverted = kGrey8;
  inverted.erase = 0;
  SetPage(inverted, 20, 10);
  p.Create(kRecordAt, kImageAt);
  ASSERT_TRUE(OpenPage(p));
  ASSERT_TRUE(WriteAllBands(4, [](int64_t x, int64_t) { return x < 5; }));
  PreviewClosePage(pdev_);
  const Bmp g = ReadBmp(p.Bytes(), kImageAt);
  ASSERT_TRUE(g.ok);
  for (uint32_t i = 0; i < 256; ++i) ASSERT_EQ(g.palette[i], (255 - i) * 0x010101) << i;
}

// The header is outside input: every damaged or hostile one refuses the page, closes the
// file and leaves it as it was.
TEST_F(PreviewFiles, DamagedHeadersRefuseThePageAndChangeNothing) {
  // The page: 100 × 50 in 24-bit colour, a BMP of 15,054 bytes.
  constexpr uint32_t kBmp = 15054;
  struct Case {
    const char* name;
    uint32_t record, image;
    uint64_t size;
    const char* magic;
    uint32_t width = 100, height = 50;
    bool ok = false;
  };
  const Case kCases[] = {
      {"good", kRecordAt, kImageAt, 0, "ZRPV", 100, 50, true},
      {"good, BMP first, record after it", kRecordAt + kBmp, kRecordAt, kRecordAt + kBmp, "ZRPV", 100, 50, true},
      {"record at the file's end, the BMP behind it", 200, 244, 200, "ZRPV", 100, 50, true},
      {"wrong magic", kRecordAt, kImageAt, 0, "ZRPX"},
      {"short header", kRecordAt, kImageAt, 47, "ZRPV"},
      {"refused page", kRecordAt, 0xFFFFFFFF, 0, "ZRPV"},
      {"record offset 0", 0, kImageAt, 0, "ZRPV"},
      {"record offset 20 (in the header)", 20, kImageAt, 0, "ZRPV"},
      {"image offset 0", kRecordAt, 0, 0, "ZRPV"},
      {"image offset in the header", kRecordAt, 40, 0, "ZRPV"},
      {"record inside the BMP", kImageAt + 100, kImageAt, kImageAt + 200, "ZRPV"},
      {"BMP over the record", kRecordAt + 20, kRecordAt, 0, "ZRPV"},
      {"record past the file's end", 1000, kImageAt, 0, "ZRPV"},
      {"image past the file's end", kRecordAt, 2000, 0, "ZRPV"},
      {"BMP past 4 GiB", kRecordAt, 0xFFFFF000, 0xFFFFF000, "ZRPV"},
      {"BMP over 0xFFFFFFFF bytes", kRecordAt, kImageAt, 0, "ZRPV", 15600, 120000},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SetPage(kColour24, c.width, c.height);
    Previewer p(u"C:\\pv\\hostile.zpv");
    if (c.size > (uint64_t{1} << 20)) {
      p.Create(c.record, c.image);
      ASSERT_EQ(truncate(p.Host().c_str(), static_cast<off_t>(c.size)), 0);  // sparse
    } else if (c.size == 47) {
      p.Create(c.record, c.image);
      ASSERT_EQ(truncate(p.Host().c_str(), 47), 0);
    } else {
      p.Create(c.record, c.image, c.size, c.magic);
    }
    struct stat before{};
    ASSERT_EQ(stat(p.Host().c_str(), &before), 0);
    const std::string head = c.size > (uint64_t{1} << 20) ? std::string() : p.Bytes();
    uint32_t record = 1, image = 1;
    HANDLE file = PreviewOpenFile(p.Path().c_str(), &record, &image, pdev_);
    EXPECT_EQ(file != INVALID_HANDLE_VALUE, c.ok);
    if (file != INVALID_HANDLE_VALUE) {
      EXPECT_EQ(record, c.record);
      EXPECT_EQ(image, c.image);
      CloseHandle(file);
    } else {
      EXPECT_EQ(record, 1u);
      EXPECT_EQ(image, 1u);
    }
    EXPECT_EQ(PlatformOpenFileCount(), files_before_);
    struct stat after{};
    ASSERT_EQ(stat(p.Host().c_str(), &after), 0);
    EXPECT_EQ(after.st_size, before.st_size);
    if (!head.empty()) {
      EXPECT_EQ(p.Bytes(), head);
    }
    unlink(p.Host().c_str());
  }
}

// The path comes from the document name: only a plain absolute path opens, only as the
// printing user, and a FIFO is refused at once.
TEST_F(PreviewFiles, RefusedPathsOpenNothing) {
  SetPage(kColour24, 100, 50);
  Previewer good(u"C:\\pv\\good.zpv");
  good.Create(kRecordAt, kImageAt);
  ASSERT_EQ(mkfifo(WinPathToHost(u"C:\\pv\\fifo.zpv").c_str(), 0666), 0);
  const std::u16string kPaths[] = {
      u"C:\\..\\pv\\good.zpv", u"x.pv", u"\\\\?\\C:\\pv\\good.zpv", u"C:\\pv\\*.zpv",
      u"C:\\pv\\" + std::u16string(260 - 6, u'a'), u"C:\\pv\\fifo.zpv", u"C:\\pv\\NUL", u"/tmp/x.zpv",
  };
  for (const std::u16string& path : kPaths) {
    SCOPED_TRACE(WideToUtf8(path));
    uint32_t record = 0, image = 0;
    EXPECT_EQ(PreviewOpenFile(path.c_str(), &record, &image, pdev_), INVALID_HANDLE_VALUE);
    EXPECT_EQ(PlatformOpenFileCount(), files_before_);
  }
  uint32_t record = 0, image = 0;
  // The spooler's own identity (a failed return to the user's) opens nothing.
  ASSERT_TRUE(ImpersonateUser(u"SYSTEM"));
  EXPECT_EQ(PreviewOpenFile(good.Path().c_str(), &record, &image, pdev_), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  SetThreadToken(nullptr, nullptr);
  HANDLE file = PreviewOpenFile(good.Path().c_str(), &record, &image, pdev_);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  CloseHandle(file);
}

// Every file operation failing in turn, and a failed row buffer: a clean false, the file
// closable, nothing written past what the header gave.
TEST_F(PreviewFiles, FailedFileOperationsFailCleanly) {
  SetPage(kColour24, 40, 20);
  Previewer p(u"C:\\pv\\fail.zpv");
  struct Injection {
    const char* name;
    std::function<void()> arm;
    bool open_fails;
  };
  const Injection kInjections[] = {
      {"open", [] { PlatformFailFileCalls(u"fail.zpv", kPlatformFailOpen); }, true},
      {"read", [] { PlatformFailFileCalls(u"fail.zpv", kPlatformFailRead); }, true},
      {"seek", [] { PlatformFailFileCalls(u"fail.zpv", kPlatformFailSeek); }, false},
      {"first write (record)", [] { PlatformStopAtWrite(u"fail.zpv", 1, 0, FALSE); }, false},
      {"second write (headers)", [] { PlatformStopAtWrite(u"fail.zpv", 2, 10, FALSE); }, false},
      {"a row", [] { PlatformStopAtWrite(u"fail.zpv", 5, 7, FALSE); }, false},
  };
  for (const Injection& inj : kInjections) {
    SCOPED_TRACE(inj.name);
    p.Create(kRecordAt, kImageAt);
    inj.arm();
    uint32_t record = 0, image = 0;
    HANDLE file = PreviewOpenFile(p.Path().c_str(), &record, &image, pdev_);
    EXPECT_EQ(file == INVALID_HANDLE_VALUE, inj.open_fails);
    if (file != INVALID_HANDLE_VALUE) {
      pdev_->pd_PreviewFile = file;
      pdev_->pd_PreviewOffset = image;
      const bool ok = PreviewWriteInfo(pdev_, file, record) && PreviewWriteBmpHeader(pdev_, file) && WriteAllBands(4);
      EXPECT_FALSE(ok);
      PreviewClosePage(pdev_);
    }
    PlatformFailFileCalls(nullptr, 0);
    PlatformStopAtWrite(nullptr, 0, 0, FALSE);
    EXPECT_EQ(PlatformOpenFileCount(), files_before_);
    EXPECT_LE(p.Bytes().size(), kImageAt + 40 * 3 * 20 + 54u);
  }
  // No row buffer.
  p.Create(kRecordAt, kImageAt);
  ASSERT_TRUE(OpenPage(p));
  TestBand b = MakeBand(0, 0, 40, 4);
  PlatformFailGlobalAllocAfter(0);
  EXPECT_FALSE(PreviewWriteBand(&b.so, pdev_, pdev_->pd_PreviewFile));
  PlatformFailGlobalAllocAfter(ULLONG_MAX);
  // Depths without a BMP form, and a band outside the page.
  for (uint16_t bits : {uint16_t{16}, uint16_t{32}}) {
    pdev_->pd_BitsPerPixel = bits;
    EXPECT_FALSE(PreviewWriteBand(&b.so, pdev_, pdev_->pd_PreviewFile)) << bits;
  }
  pdev_->pd_BitsPerPixel = 24;
  pdev_->pd_BandTop = 18;  // 4 rows from row 18 of 20
  EXPECT_FALSE(PreviewWriteBand(&b.so, pdev_, pdev_->pd_PreviewFile));
  PreviewClosePage(pdev_);
  EXPECT_EQ(pdev_->pd_PreviewFile, nullptr);
  EXPECT_FALSE(PreviewWriteBand(&b.so, pdev_, nullptr));
  EXPECT_TRUE(CloseHandleIfValid(nullptr));
  EXPECT_TRUE(CloseHandleIfValid(INVALID_HANDLE_VALUE));
}

// Grey of (B, G, R) = (10, 200, 30): the weighted mode 2 and the tenths of every other mode.
TEST(PreviewGrey, RowToGrayModes) {
  const uint8_t pixel[4] = {10, 200, 30, 99};
  struct Case {
    uint32_t mode;
    uint8_t grey;
  };
  for (const Case& c : {Case{2, 127}, Case{0, 130}, Case{1, 130}, Case{3, 130}}) {
    uint8_t out = 0;
    PreviewRowToGray(pixel, &out, 4, 1, c.mode);
    EXPECT_EQ(out, c.grey) << c.mode;
  }
  // White and black stay white and black in both.
  const uint8_t row[6] = {255, 255, 255, 0, 0, 0};
  for (uint32_t mode : {0u, 2u}) {
    uint8_t out[2] = {};
    PreviewRowToGray(row, out, 3, 2, mode);
    EXPECT_EQ(out[0], 255);
    EXPECT_EQ(out[1], 0);
  }
}
