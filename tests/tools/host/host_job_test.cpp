// The host end to end: documents printed through the whole driver into the stand-in
// printer's job file, checked by the host's own reference comparison of the raster fed to
// the engine; the same engine input whatever the band memory; side-by-side jobs; failures
// that still run the close paths.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/fillmap_stream.h"
#include "tests/tools/host/host_job_pages.h"
#include "tests/tools/host/host_run.h"
#include "tools/host/host_tap_file.h"

namespace {

std::string Slurp(const std::string& path) { return HostSlurp(path); }

class HostJob : public HostFolderTest {
 protected:
  std::vector<std::string> Sample(int dpi) {
    const std::string folder = dir_ + "/sample";
    EXPECT_EQ(Host("--make-sample " + folder + " --dpi " + std::to_string(dpi)), 0) << err_;
    return {folder + "/photo.jpg", folder + "/lineart.png", folder + "/text.pgm"};
  }
};

TEST_F(HostJob, InputAndUsageErrorsExitWithTwoBeforeAnyJob) {
  EXPECT_EQ(Host("--dpi 450"), 2);
  EXPECT_EQ(Host("--hook sideways"), 2);
  EXPECT_EQ(Host("--set 999=1"), 2);
  EXPECT_EQ(Host("--cap 4131=ABC"), 2);
  EXPECT_EQ(Host("--abort-at 0:1"), 2);
  EXPECT_EQ(Host("--passthrough --encipher"), 2);  // an encoded file's rows cannot be enciphered
  // The driver cannot decipher rows under 24 bits: a grey page used to fail its drawing
  // (exit 1) in the middle of the job.
  std::ofstream(dir_ + "/grey.pgm", std::ios::binary) << "P5 2 2 255\n" << std::string(4, char(90));
  EXPECT_EQ(Host("--encipher --out " + dir_ + "/job.prn " + dir_ + "/grey.pgm"), 2);
  EXPECT_NE(err_.find("--encipher takes 24-bit pages only (this one has 8 bits a pixel)"), std::string::npos) << err_;
  EXPECT_EQ(Host("--out " + dir_ + "/job.prn " + dir_ + "/missing.png"), 2);
  EXPECT_NE(err_.find("missing.png"), std::string::npos) << err_;
  std::ofstream(dir_ + "/junk.ppm") << "P6 3 3 255\nxx";
  EXPECT_EQ(Host("--out " + dir_ + "/job.prn " + dir_ + "/junk.ppm"), 2);
  EXPECT_FALSE(std::ifstream(dir_ + "/job.prn").good());  // no job was started
}

// A job file or report in a folder that does not exist is refused before the job; it used to
// print the whole job and then fail on copying it out (exit 1), and a lost report passed.
TEST_F(HostJob, TheJobAndReportFoldersMustTakeFilesBeforeAnyJob) {
  const auto pages = Sample(300);
  const std::string missing = dir_ + "/no-such-folder";
  EXPECT_EQ(Host("--dpi 300 --out " + missing + "/job.prn " + pages[1]), 2);
  EXPECT_NE(err_.find("cannot write " + missing + "/job.prn: No such file or directory"), std::string::npos) << err_;
  EXPECT_EQ(err_.find("page 1/"), std::string::npos) << err_;
  EXPECT_EQ(Host("--dpi 300 --report " + missing + "/run.json --out " + dir_ + "/job.prn " + pages[1]), 2);
  EXPECT_NE(err_.find("cannot write " + missing + "/run.json"), std::string::npos) << err_;
  EXPECT_FALSE(std::ifstream(dir_ + "/job.prn").good());
}

// A usage error says which option was wrong and how to get the help; --help explains every
// option on standard output and exits 0 (it used to be an unknown option, exit 2).
TEST_F(HostJob, UsageErrorsNameTheOptionAndHelpExplainsEveryOption) {
  const struct {
    const char* args;
    const char* says;
  } kErrors[] = {
      {"--dpi 450", "--dpi takes 300, 600 or 1200, not '450'"},
      {"--copies 0", "--copies takes a number from 1 to 999, not '0'"},
      {"--jobs many", "--jobs takes a number from 1 to 64, not 'many'"},
      {"--place middle", "--place takes actual or fit, not 'middle'"},
      {"--set 999=1", "--set: settings words are 0 to 235, not 999"},
      {"--set 24", "--set takes WORD=VALUE, not '24'"},
      {"--cap 4131=ABC", "--cap: the answer is whole hex bytes, not 'ABC'"},
      {"--abort-at 0:1", "--abort-at takes PAGE:BAND"},
      {"--paper b5", "--paper takes letter, a4, a5 or WxH in millimetres (1 to 3000 each), not 'b5'"},
      {"--paper 0x200", "--paper takes letter, a4, a5 or WxH"},
      {"--jobs 2 --check", "--check and --tap take a single job"},  // the tap would mix the jobs' pages
      {"--jobs 3 --tap /tmp/x.tap", "--check and --tap take a single job"},
      {"--frobnicate", "unknown option --frobnicate"},
      {"--out", "--out needs a file name"},
  };
  for (const auto& e : kErrors) {
    EXPECT_EQ(Host(e.args), 2) << e.args;
    EXPECT_NE(err_.find(std::string("rariva-host: ") + e.says), std::string::npos) << e.args << "\n" << err_;
    EXPECT_NE(err_.find("rariva-host --help"), std::string::npos) << err_;
  }
  const std::string help = dir_ + "/help.txt";
  ASSERT_EQ(Host("--help >" + help), 0) << err_;
  const std::string text = Slurp(help);
  for (const char* option : {"--out", "--dpi", "--place", "--hook", "--copies", "--paper", "--landscape", "--grey", "--set",
                             "--job-set", "--cap", "--check", "--tap", "--report", "--driver-stdout", "--abort-at",
                             "--jobs", "--guid-seed", "--passthrough", "--encipher", "--make-sample"})
    EXPECT_NE(text.find(std::string("\n  ") + option + " "), std::string::npos) << option << "\n" << text;
  EXPECT_NE(text.find("\nExit codes: 0"), std::string::npos) << text;
  EXPECT_FALSE(std::ifstream(dir_ + "/job.prn").good());
}

// The CI job: two pages under the sanitizers, 1:1 copies checked exactly.
TEST_F(HostJob, TwoPagesPrintAndMatchTheReference) {
  const auto pages = Sample(300);
  const std::string out = dir_ + "/job.prn";
  ASSERT_EQ(Host("--dpi 300 --place actual --check --out " + out + " --driver-stdout " + dir_ + "/driver.txt " +
                 pages[1] + " " + pages[2]),
            0)
      << err_;
  EXPECT_NE(err_.find("page 1/2 lineart.png"), std::string::npos) << err_;
  EXPECT_NE(err_.find("page 2/2 text.pgm"), std::string::npos) << err_;
  EXPECT_NE(err_.find("check: page 2: matches"), std::string::npos) << err_;
  EXPECT_GT(Slurp(out).size(), 1000u);
}

// Each copy reaches the engine as a page of its own: the check takes them page by page, so
// the second page is not held against the first page's second copy.
TEST_F(HostJob, EveryCopyOfTwoPagesMatchesItsPage) {
  const auto pages = Sample(300);
  ASSERT_EQ(Host("--dpi 300 --place actual --check --copies 2 --out " + dir_ + "/job.prn " + pages[1] + " " + pages[2]),
            0)
      << err_;
  EXPECT_EQ(err_.find("DIFFERS"), std::string::npos) << err_;
}

// Copies that equal the page before, row for row, are tapped as a record alone: the tap of
// three copies of two pages holds two pages of rows, and read back it is the tap of one copy
// with every page three times. The two pages are one image under two captions: the second
// shares its first rows with the first, so the tap copies them back where the two part.
TEST_F(HostJob, CopiesAreTappedOnceAndReadBackWhole) {
  const auto pages = Sample(300);
  const std::string two = " " + pages[2] + " " + pages[2];
  ASSERT_EQ(Host("--dpi 300 --place actual --check --copies 3 --tap " + dir_ + "/three.tap --out " + dir_ + "/three.prn" +
                 two),
            0)
      << err_;
  EXPECT_EQ(err_.find("DIFFERS"), std::string::npos) << err_;
  EXPECT_NE(err_.find("check: page 2: 2 more copies, rows equal to the one above"), std::string::npos) << err_;
  ASSERT_EQ(Host("--dpi 300 --place actual --tap " + dir_ + "/one.tap --out " + dir_ + "/one.prn" + two), 0) << err_;
  EXPECT_EQ(Slurp(dir_ + "/three.tap").size(), Slurp(dir_ + "/one.tap").size() + 4 * sizeof(TapoTapPage));
  TapReader three, one;
  ASSERT_TRUE(OpenTap(dir_ + "/three.tap", &three));
  ASSERT_TRUE(OpenTap(dir_ + "/one.tap", &one));
  TapRecord got, want;
  std::string why;
  std::vector<uint8_t> first_page;
  for (int page = 0; page < 2; ++page) {
    ASSERT_EQ(ReadTapRecord(&one, &want, true, &why), TapRead::kPage) << why;
    if (page == 0) first_page = want.rows;
    if (page == 1) {
      ASSERT_TRUE(std::equal(want.rows.begin(), want.rows.begin() + want.head.ttp_RowStep, first_page.begin()))
          << "the pages part at once: the copying back is not reached";
    }
    for (int copy = 0; copy < 3; ++copy) {
      ASSERT_EQ(ReadTapRecord(&three, &got, true, &why), TapRead::kPage) << why;
      EXPECT_EQ(got.repeat, copy != 0) << page << " " << copy;
      EXPECT_EQ(std::memcmp(&got.head.ttp_Width, &want.head.ttp_Width, 16), 0) << page << " " << copy;
      EXPECT_TRUE(got.rows == want.rows) << page << " " << copy;
    }
  }
  EXPECT_EQ(ReadTapRecord(&three, &got, true, &why), TapRead::kEnd);
  CloseTap(&three);
  CloseTap(&one);
}

TEST_F(HostJob, ThreePagesPhotoLineArtAndTextEndToEnd) {
  const std::string out = dir_ + "/job.prn";
  // No page arguments: the sample document, written beside the job file; 1:1 copies, exact.
  ASSERT_EQ(Host("--dpi 300 --place actual --check --report " + dir_ + "/run.json --out " + out), 0) << err_;
  for (int p = 1; p <= 3; ++p)
    EXPECT_NE(err_.find("check: page " + std::to_string(p) + ": matches"), std::string::npos) << err_;
  const std::string report = Slurp(dir_ + "/run.json");
  EXPECT_NE(report.find("\"pages\": 3"), std::string::npos) << report;
  // The job's page data read back: three pages of the fed size, every tile with data, and
  // the strip classes saying what each page holds (5 colour, at most 3 black and white).
  const auto pages = PagesOf(Slurp(out));
  ASSERT_EQ(pages.size(), 3u);
  const std::string tap = Slurp(out + ".tap");
  ASSERT_GE(tap.size(), 20u);
  uint32_t fed[2];
  std::memcpy(fed, tap.data() + 4, sizeof fed);
  const uint8_t most_allowed[3] = {5, 3, 4};
  for (size_t i = 0; i < pages.size(); ++i) {
    EXPECT_EQ(pages[i].page.width, fed[0]) << i;
    uint32_t rows = 0;
    for (const fillmap_stream::Band& b : pages[i].bands) rows += b.band_height;
    EXPECT_EQ(rows, fed[1]) << i;
    EXPECT_EQ(pages[i].page.channels, 3u) << i;
    uint8_t largest = 0;
    for (const fillmap_stream::Band& b : pages[i].bands)
      for (uint8_t c : b.classes) largest = std::max(largest, c);
    EXPECT_LE(largest, most_allowed[i]) << "page " << i + 1;
    if (i == 0) {
      EXPECT_EQ(largest, 5) << "the photo is colour";
    }
  }
}

// A page's file name goes into the report as a JSON string: quotes and backslashes escaped
// (they used to end the string early and leave a report no JSON reader takes).
TEST_F(HostJob, TheReportStaysJsonWhateverThePageIsCalled) {
  const std::string page = dir_ + "/quote\"back\\slash.pgm";
  std::ofstream(page, std::ios::binary) << "P5 2 2 255\n" << std::string(4, char(128));
  ASSERT_EQ(Host("--dpi 300 --report " + dir_ + "/run.json --out " + dir_ + "/job.prn '" + page + "'"), 0) << err_;
  const std::string report = Slurp(dir_ + "/run.json");
  EXPECT_NE(report.find("\"name\": \"quote\\\"back\\\\slash.pgm\","), std::string::npos) << report;
}

// The paper goes into the job's public device mode, as an application sets it: the page the
// job carries is the paper's printable area (3 mm margins on this model) at the resolution,
// floor(mm x 300 / 25.4) pixels; a custom size (paper 256 with its width and length) too.
TEST_F(HostJob, EachPaperPrintsItsPrintableArea) {
  const struct {
    const char* paper;
    uint32_t width, height;  // pixels at 300 dpi
  } kPapers[] = {{"letter", 2479, 3229},  // 209.9 x 273.4 mm
                 {"a4", 2409, 3437},      // 204 x 291 mm
                 {"a5", 1677, 2409},      // 142 x 204 mm
                 {"150x200", 1700, 2291}};  // 144 x 194 mm
  const std::string page = dir_ + "/grey.pgm";
  std::ofstream(page, std::ios::binary) << "P5 4 4 255\n" << std::string(16, char(100));
  for (const auto& p : kPapers) {
    SCOPED_TRACE(p.paper);
    ASSERT_EQ(Host(std::string("--dpi 300 --check --paper ") + p.paper + " --out " + dir_ + "/job.prn " + page), 0)
        << err_;
    const auto pages = PagesOf(Slurp(dir_ + "/job.prn"));
    ASSERT_EQ(pages.size(), 1u);
    uint32_t rows = 0;
    for (const fillmap_stream::Band& b : pages[0].bands) rows += b.band_height;
    EXPECT_EQ(pages[0].page.width, p.width);
    EXPECT_EQ(rows, p.height);
  }
}

TEST_F(HostJob, TheSampleFittedToThePageIsHalftonedWithinOneLevel) {
  // The default placement: every page stretched to the printable area (DrvStretchBlt, HALFTONE).
  ASSERT_EQ(Host("--dpi 300 --check --out " + dir_ + "/job.prn"), 0) << err_;
  EXPECT_NE(err_.find("page 1/3 photo.jpg 1200x900@300 fit"), std::string::npos) << err_;
  for (int p = 1; p <= 3; ++p)
    EXPECT_NE(err_.find("check: page " + std::to_string(p) + ": matches"), std::string::npos) << err_;
  EXPECT_EQ(PagesOf(Slurp(dir_ + "/job.prn")).size(), 3u);
}

TEST_F(HostJob, BandMemoryNeverChangesTheEngineInputOrTheJob) {
  const auto pages = Sample(300);
  std::string taps[3], jobs[3];
  const int classes[3] = {5, 10, 15};
  for (int i = 0; i < 3; ++i) {
    const std::string tag = std::to_string(classes[i]);
    ASSERT_EQ(Host("--dpi 300 --place actual --guid-seed 5 --set 152=" + tag + " --tap " + dir_ + "/tap" + tag + " --out " + dir_ +
                   "/job" + tag + " " + pages[0] + " " + pages[2]),
              0)
        << err_;
    taps[i] = Slurp(dir_ + "/tap" + tag);
    jobs[i] = Slurp(dir_ + "/job" + tag);
  }
  ASSERT_FALSE(taps[0].empty());
  EXPECT_TRUE(taps[0] == taps[1] && taps[1] == taps[2]);
  EXPECT_TRUE(jobs[0] == jobs[1] && jobs[1] == jobs[2]);
}

TEST_F(HostJob, JobsSideBySidePrintWhatOneJobPrints) {
  const auto pages = Sample(300);
  ASSERT_EQ(Host("--dpi 300 --place actual --jobs 3 --guid-seed 9 --out " + dir_ + "/job.prn " + pages[1]), 0) << err_;
  const std::string first = Slurp(dir_ + "/job.prn.1");
  EXPECT_GT(first.size(), 1000u);
  EXPECT_NE(err_.find("-> " + dir_ + "/job.prn.1 |"), std::string::npos) << err_;  // the file it wrote
  EXPECT_TRUE(first == Slurp(dir_ + "/job.prn.3"));  // the host also compares them (exit 3)
}

// Two users' hosts on one stand-in root: the spooler numbers each process's jobs from 1, so
// a second host started while the first prints used to truncate the first's job file.
TEST_F(HostJob, ASecondHostOnTheSameRootLeavesTheFirstJobWhole) {
  const auto pages = Sample(300);
  const std::string root = dir_ + "/shared";
  const std::string host = "RARIVA_WINROOT=" + root + " " + HostBinFolder() + "/rariva-host --dpi 300 --guid-seed 4 ";
  const std::string first = host + "--out " + dir_ + "/a.prn " + pages[0] + " " + pages[1] + " " + pages[2];
  const std::string second = host + "--out " + dir_ + "/b.prn " + pages[2];
  // The second starts once the first has printed a page (or has ended).
  const std::string script = "mkdir -p " + root + " && { " + first + " 2>" + dir_ + "/a.txt & a=$!; " +
                             "while kill -0 $a 2>/dev/null && ! grep -q 'page 1/' " + dir_ + "/a.txt; do sleep 0.1; done; " +
                             second + " 2>" + dir_ + "/b.txt && wait $a; }";
  ASSERT_EQ(std::system(script.c_str()), 0) << Slurp(dir_ + "/a.txt") << Slurp(dir_ + "/b.txt");
  ASSERT_EQ(Host("--dpi 300 --guid-seed 4 --out " + dir_ + "/alone_a.prn " + pages[0] + " " + pages[1] + " " + pages[2]),
            0)
      << err_;
  ASSERT_EQ(Host("--dpi 300 --guid-seed 4 --out " + dir_ + "/alone_b.prn " + pages[2]), 0) << err_;
  const std::string alone_a = Slurp(dir_ + "/alone_a.prn");
  EXPECT_GT(alone_a.size(), 1000u);
  EXPECT_TRUE(Slurp(dir_ + "/a.prn") == alone_a);
  EXPECT_TRUE(Slurp(dir_ + "/b.prn") == Slurp(dir_ + "/alone_b.prn"));
}

TEST_F(HostJob, AFailingHookIsReportedAndTheJobStillCloses) {
  const auto pages = Sample(300);
  EXPECT_EQ(Host("--dpi 300 --abort-at 1:1 --out " + dir_ + "/job.prn " + pages[1]), 1);
  EXPECT_NE(err_.find("DrvBitBlt returned FALSE (error 87)"), std::string::npos) << err_;
  EXPECT_NE(err_.find("job "), std::string::npos) << err_;  // the summary after the close paths
}

}  // namespace
