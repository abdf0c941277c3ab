// Encoded sources on the host: JPEG and PNG pages handed to the driver undecoded
// (--passthrough) print what the host's own decode prints, byte for byte (the host decodes
// JPEG with libjpeg, PNG with libpng); without the decoder library beside the driver the
// drawing call fails, which also shows that the pages really went over undecoded.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/tools/host/host_run.h"
#include "tests/tools/host/host_tap.h"
#include "tools/host/host_pages.h"

namespace {

// The decoder library beside the driver: the driver's file name with its fifth character 'C'.
std::string DecoderFile() {
  std::string name = RARIVA_DRIVER_FILE;
  if (name.size() > 4) name[4] = 'C';
  return name;
}

class HostPassthrough : public HostFolderTest {
 protected:
  void SetUp() override {
    HostFolderTest::SetUp();
    if (HasFatalFailure()) return;
    const std::string folder = dir_ + "/sample";
    ASSERT_EQ(RunHost(dir_, "--make-sample " + folder + " --dpi 300", &err_), 0) << err_;
    jpeg_ = folder + "/photo.jpg";
  }
  // Prints one page with the given host (a path to rariva-host); its exit code.
  int Print(const std::string& host, const std::string& page, const std::string& extra, const std::string& tag,
            TapPage* out) {
    const std::string root = dir_ + "/c", err_file = dir_ + "/" + tag + ".err";
    const int rc = std::system(("mkdir -p " + root + " && RARIVA_WINROOT=" + root + " " + host +
                                " --dpi 300 --place actual --guid-seed 4 " + extra + " --tap " + dir_ + "/" + tag +
                                ".tap --out " + dir_ + "/" + tag + ".prn " + page + " 2>" + err_file)
                                   .c_str());
    err_ = HostSlurp(err_file);
    if (out != nullptr && !ReadFirstTapPage(dir_ + "/" + tag + ".tap", out)) *out = TapPage{};
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  }
  std::string Host() const { return HostBinFolder() + "/rariva-host"; }
  // A colour PNG (colour type 2, which the driver takes) of the sample photograph; empty
  // when it cannot be made.
  std::string ColourPng() {
    PageImage photo;
    std::string error;
    if (!LoadPageImage(jpeg_, &photo, &error) || photo.bits != 24) return {};
    TapPage as_png;
    as_png.head.ttp_Width = photo.width;
    as_png.head.ttp_Height = photo.height;
    as_png.head.ttp_RowStep = photo.stride;
    as_png.head.ttp_Format = TAPO_FORMAT_BGR;
    as_png.rows = photo.pixels;
    const std::string png = dir_ + "/photo.png";
    return WriteTapPng(as_png, png) ? png : std::string();
  }

  std::string jpeg_;
};

// Also on a grey job's 1-bit band, where the decoded colours need the translation to the
// device palette (without it, both pages came out solid black).
TEST_F(HostPassthrough, JpegAndPngSourcesPrintWhatTheHostsDecodePrints) {
  const std::string png = ColourPng();
  ASSERT_FALSE(png.empty());
  for (const std::string mode : {"", "--grey "})
    for (const std::string& page : {jpeg_, png}) {
      SCOPED_TRACE(mode + page);
      TapPage decoded, passed;
      ASSERT_EQ(Print(Host(), page, mode, "decoded", &decoded), 0) << err_;
      ASSERT_EQ(Print(Host(), page, mode + "--passthrough", "passed", &passed), 0) << err_;
      ASSERT_GT(decoded.rows.size(), 0u);
      EXPECT_EQ(std::memcmp(&decoded.head, &passed.head, sizeof decoded.head), 0);
      EXPECT_TRUE(decoded.rows == passed.rows) << "the driver's decode differs from the host's";
    }
}

TEST_F(HostPassthrough, WithoutTheDecoderLibraryTheDrawingCallFails) {
  // The host and its driver package in a folder of their own, the decoder left out.
  const std::string bin = HostBinFolder(), alone = dir_ + "/package";
  ASSERT_EQ(mkdir(alone.c_str(), 0755), 0);
  ASSERT_EQ(std::system(("cp " + bin + "/rariva-host " + alone + "/").c_str()), 0);
  for (const char* f : {"libwinplat.so", "zorqld64.model"}) {
    ASSERT_EQ(symlink((bin + "/" + f).c_str(), (alone + "/" + f).c_str()), 0) << f;
  }
  // Every module of the package but the decoder.
  ASSERT_EQ(std::system(("for f in " + bin + "/*.dll " + bin + "/*.exe; do n=$(basename $f); [ $n = " +
                         DecoderFile() + " ] || ln -s $f " + alone + "/$n; done")
                            .c_str()),
            0);
  struct stat st {};
  ASSERT_NE(stat((alone + "/" + DecoderFile()).c_str(), &st), 0);
  const std::string png = ColourPng();
  ASSERT_FALSE(png.empty());
  for (const std::string& source : {jpeg_, png}) {
    SCOPED_TRACE(source);
    TapPage page;
    EXPECT_EQ(Print(alone + "/rariva-host", source, "", "plain", &page), 0) << "decoded by the host: " << err_;
    EXPECT_EQ(Print(alone + "/rariva-host", source, "--passthrough", "undecodable", nullptr), 1);
    EXPECT_NE(err_.find("DrvCopyBits returned FALSE"), std::string::npos) << err_;
  }
}

}  // namespace
