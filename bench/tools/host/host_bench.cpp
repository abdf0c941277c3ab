// Whole-driver throughput: the host printing an office page and a photo page at 600 dpi,
// against Ghostscript rasterising the same page from PDF (gs -sDEVICE=ppmraw -r600) in the
// same run; 8 jobs side by side against one; the peak memory of one job against the raw
// 24-bit page. Each figure is a ratio of the two measurements taken here.
#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tools/host/host_pages.h"

namespace {

constexpr int kDpi = 600;
constexpr int kJobs = 8;

std::string BinFolder() {
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  path[n] = 0;
  std::string s(path);
  return s.substr(0, s.rfind('/'));
}

std::string Folder() {
  static const std::string f = [] {
    char tmpl[] = "/tmp/rariva_host_bench_XXXXXX";
    return std::string(mkdtemp(tmpl));
  }();
  return f;
}

// Runs a command line through the shell; its wall time in seconds, negative on failure.
double Run(const std::string& command) {
  const auto t0 = std::chrono::steady_clock::now();
  const int rc = std::system((command + " >/dev/null 2>&1").c_str());
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return rc == 0 ? s : -1;
}

// A one-page PDF showing the image over the whole A4 page: the JPEG as it is (DCTDecode),
// or the decoded grey or colour samples uncompressed.
bool WritePdf(const std::string& path, const PageImage& im, const std::string& jpeg_file) {
  std::string data, filter, space = im.bits == 24 ? "/DeviceRGB" : "/DeviceGray";
  if (!jpeg_file.empty()) {
    std::ifstream j(jpeg_file, std::ios::binary);
    data.assign(std::istreambuf_iterator<char>(j), {});
    filter = "/Filter /DCTDecode ";
  } else {
    for (uint32_t y = 0; y < im.height; ++y) {
      const uint8_t* row = &im.pixels[size_t(y) * im.stride];
      if (im.bits == 24) {
        for (uint32_t x = 0; x < im.width; ++x) data += {char(row[3 * x + 2]), char(row[3 * x + 1]), char(row[3 * x])};
      } else if (im.bits == 8) {
        for (uint32_t x = 0; x < im.width; ++x) data += char(im.palette[row[x]] & 0xFF);
      } else {
        for (uint32_t x = 0; x < im.width; ++x) data += char((row[x / 8] >> (7 - x % 8)) & 1 ? 255 : 0);
      }
    }
  }
  const double pw = 595.0, ph = 842.0;
  const double scale = std::min(pw / im.width, ph / im.height);
  std::ostringstream content;
  content << "q " << im.width * scale << " 0 0 " << im.height * scale << " 0 " << ph - im.height * scale
          << " cm /Im0 Do Q";
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /XObject << /Im0 5 0 R >> >> "
      "/Contents 4 0 R >>",
      "<< /Length " + std::to_string(content.str().size()) + " >>\nstream\n" + content.str() + "\nendstream",
      "<< /Type /XObject /Subtype /Image /Width " + std::to_string(im.width) + " /Height " +
          std::to_string(im.height) + " /ColorSpace " + space + " /BitsPerComponent 8 " + filter + "/Length " +
          std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream",
  };
  std::string pdf = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t o : offsets) {
    char line[32];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", o);
    pdf += line;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  std::ofstream out(path, std::ios::binary);
  out << pdf;
  return bool(out);
}

struct Pages {
  std::string photo, office, photo_pdf, office_pdf;
  bool ok = false;
};

const Pages& Sample() {
  static const Pages p = [] {
    Pages s;
    const auto paths = WriteSampleDocument(Folder(), kDpi);
    if (paths.size() != 3) return s;
    s.photo = paths[0];
    s.office = paths[2];
    PageImage photo, office;
    std::string error;
    if (!LoadPageImage(s.photo, &photo, &error) || !LoadPageImage(s.office, &office, &error)) return s;
    s.photo_pdf = Folder() + "/photo.pdf";
    s.office_pdf = Folder() + "/office.pdf";
    s.ok = WritePdf(s.photo_pdf, photo, s.photo) && WritePdf(s.office_pdf, office, "");
    return s;
  }();
  return p;
}

std::string Host(const std::string& page, int jobs) {
  return BinFolder() + "/rariva-host --place actual --dpi " + std::to_string(kDpi) + " --guid-seed 7 --jobs " +
         std::to_string(jobs) +
         " --out " + Folder() + "/job.prn --report " + Folder() + "/run.json " + page;
}

long ReportedRssKb() {
  std::ifstream r(Folder() + "/run.json");
  const std::string s((std::istreambuf_iterator<char>(r)), {});
  const size_t at = s.find("\"peak_rss_kb\": ");
  return at == std::string::npos ? -1 : std::atol(s.c_str() + at + 15);
}

// One page through the whole driver against Ghostscript on the same page; goal <= 1.0.
void PageAgainstGhostscript(benchmark::State& state, bool photo) {
  const Pages& p = Sample();
  if (!p.ok) {
    state.SkipWithError("sample pages could not be made");
    return;
  }
  const std::string page = photo ? p.photo : p.office;
  const std::string pdf = photo ? p.photo_pdf : p.office_pdf;
  double driver = 0, gs = 0;
  for (auto _ : state) {
    const double d = Run(Host(page, 1));
    const double g = Run("gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=ppmraw -r600 -sOutputFile=/dev/null " + pdf);
    if (d < 0 || g < 0) {
      state.SkipWithError(d < 0 ? "rariva-host failed" : "gs failed (ghostscript installed?)");
      return;
    }
    driver += d;
    gs += g;
  }
  const double n = double(state.iterations());
  state.counters["driver_pages_per_min"] = 60.0 * n / driver;
  state.counters["gs_pages_per_min"] = 60.0 * n / gs;
  state.counters["driver_over_gs_time"] = driver / gs;
  // Peak memory of one job against the raw 24-bit page (A4 at 600 dpi); goal <= 1/3.
  const double raw_kb = 4960.0 * 7016.0 * 3.0 / 1024.0;
  state.counters["peak_rss_over_raw_page"] = double(ReportedRssKb()) / raw_kb;
}

// Eight jobs on eight threads against one job; goal >= 6 (the host fails unless all eight
// job files equal the first).
void EightJobsAgainstOne(benchmark::State& state) {
  const Pages& p = Sample();
  if (!p.ok) {
    state.SkipWithError("sample pages could not be made");
    return;
  }
  double one = 0, eight = 0;
  for (auto _ : state) {
    const double a = Run(Host(p.office, 1));
    const double b = Run(Host(p.office, kJobs));
    if (a < 0 || b < 0) {
      state.SkipWithError("rariva-host failed or the jobs' outputs differ");
      return;
    }
    one += a;
    eight += b;
  }
  state.counters["jobs_per_time_8_over_1"] = kJobs * one / eight;
}

BENCHMARK_CAPTURE(PageAgainstGhostscript, office, false)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK_CAPTURE(PageAgainstGhostscript, photo, true)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(EightJobsAgainstOne)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

// The sample pages and job files take some 55 MB: the run's folder goes when the run ends.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  std::filesystem::remove_all(Folder(), ignored);
  return 0;
}
