// rariva-host plays GDI and the print subsystem: it installs the stand-in printer, loads the
// driver by its Windows file name, and prints a document of page images through the DDI,
// band by band through the drawing hooks, into the stand-in printer's job file. Without
// page arguments it prints the sample document it writes beside the job file.
//
// rariva-host [--out job.prn] [--dpi 300|600|1200] [--place actual|fit]
//             [--hook copybits|bitblt|stretchblt|plgblt] [--copies N] [--paper P] [--landscape] [--grey]
//             [--set WORD=V]... [--cap ITEM=HEX]... [--report run.json] [--driver-stdout FILE]
//             [--check] [--tap FILE] [--abort-at PAGE:BAND] [--jobs N] [--guid-seed N]
//             [--passthrough] [--encipher] [--job-set WORD=V]... [--make-sample DIR] page1.png page2.jpg ...
// --passthrough hands JPEG and PNG pages to the driver undecoded (as GDI does for a device
// that accepts them) where DrvQueryDeviceSupport says yes.
// --encipher hands 24-bit pages to the driver with their rows enciphered, as an application
// that protects its images does: the settings switch the driver's deciphering on with the
// host's key value, and the initial counter goes under the driver's installer key.
// --job-set sets a settings word in the job's own device mode, as the settings dialog of the
// printing application does (--set changes the model's defaults instead; some settings, such
// as the pattern print's layout, are never taken as a default).
// --jobs N prints the document N times side by side (threads, device records of their own)
// and fails with 3 unless every job file equals the first (use --guid-seed for that).
// Exit codes: 0 ok, 1 a DDI failure, 2 input or usage error, 3 a --check mismatch.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "companions/datafile/model_library.h"
#include "platform/gdi/gdi_testing.h"
#include "platform/ole/guid_testing.h"
#include "platform/registry/win_reg.h"
#include "platform/spooler/spool_testing.h"
#include "platform/spooler/win_devmode.h"
#include "platform/spooler/win_spool.h"
#include "platform/wide_string.h"
#include "platform/win_base.h"
#include "platform/win_gdi.h"
#include "platform/win_path.h"
#include "driver/settings/devmode.h"
#include "driver/settings/devmode_store.h"
#include "driver/settings/printer_context.h"
#include "driver/tap/tapo_tap.h"
#include "tests/support/refgdi/refgdi.h"
#include "tests/support/source_encipher.h"
#include "tools/host/host_pages.h"
#include "tools/host/host_tap_file.h"

namespace {

using EnableDriverProc = BOOL (*)(ULONG, ULONG, DRVENABLEDATA*);
using QueryDriverInfoProc = BOOL (*)(DWORD, PVOID, DWORD, DWORD*);
using DisableDriverProc = void (*)();
using EnablePdevProc = DHPDEV (*)(DEVMODEW*, LPWSTR, ULONG, HSURF*, ULONG, ULONG*, ULONG, DEVINFO*, HDEV, LPWSTR,
                                  HANDLE);
using CompletePdevProc = void (*)(DHPDEV, HDEV);
using DisablePdevProc = void (*)(DHPDEV);
using EnableSurfaceProc = HSURF (*)(DHPDEV);
using DisableSurfaceProc = void (*)(DHPDEV);
using StartDocProc = BOOL (*)(SURFOBJ*, LPWSTR, DWORD);
using SurfaceProc = BOOL (*)(SURFOBJ*);
using EndDocProc = BOOL (*)(SURFOBJ*, FLONG);
using BandProc = BOOL (*)(SURFOBJ*, POINTL*);
using PerBandProc = ULONG (*)(SURFOBJ*, PERBANDINFO*);
using BitBltProc = BOOL (*)(SURFOBJ*, SURFOBJ*, SURFOBJ*, CLIPOBJ*, XLATEOBJ*, RECTL*, POINTL*, POINTL*, BRUSHOBJ*,
                            POINTL*, ROP4);
using CopyBitsProc = BOOL (*)(SURFOBJ*, SURFOBJ*, CLIPOBJ*, XLATEOBJ*, RECTL*, POINTL*);
using StretchBltProc = BOOL (*)(SURFOBJ*, SURFOBJ*, SURFOBJ*, CLIPOBJ*, XLATEOBJ*, COLORADJUSTMENT*, POINTL*, RECTL*,
                                RECTL*, POINTL*, ULONG);
using PlgBltProc = BOOL (*)(SURFOBJ*, SURFOBJ*, SURFOBJ*, CLIPOBJ*, XLATEOBJ*, COLORADJUSTMENT*, POINTL*, POINTFIX*,
                            RECTL*, POINTL*, ULONG);
using TextOutProc = BOOL (*)(SURFOBJ*, STROBJ*, FONTOBJ*, CLIPOBJ*, RECTL*, RECTL*, BRUSHOBJ*, BRUSHOBJ*, POINTL*,
                             MIX);
using StrokePathProc = BOOL (*)(SURFOBJ*, PATHOBJ*, CLIPOBJ*, XFORMOBJ*, BRUSHOBJ*, POINTL*, LINEATTRS*, MIX);
using QueryDeviceSupportProc = BOOL (*)(SURFOBJ*, XLATEOBJ*, XFORMOBJ*, ULONG, ULONG, PVOID, ULONG, PVOID);

constexpr DWORD kNameBuffer = 1024;
constexpr WORD kSpecVersion = 0x401;
constexpr char16_t kPrinterName[] = u"Rariva Inkjet";
constexpr char16_t kDriverName[] = u"Rariva Inkjet Driver";
const HDEV kHostHdev = reinterpret_cast<HDEV>(static_cast<uintptr_t>(0x48444556));  // GDI's device handle
constexpr uint32_t kMaxBands = 1000000;  // copies re-render; a band walk that never ends is a driver fault
constexpr int kExitDdi = 1, kExitUsage = 2, kExitMismatch = 3;
constexpr ULONG kInk = 0x000000;  // captions and frames: black, so a bilevel page stays bilevel
constexpr uint32_t kSetBandMemoryWord = 152;
// Enciphered sources: the settings word that switches deciphering on, the four words that
// hold the 16-byte key value, and the host's key value and initial counter.
constexpr uint32_t kEncipherWord = 182;
constexpr uint32_t kKeyValueWord = 183;
constexpr source_cipher::Block kHostKeyValue = {'r', 'a', 'r', 'i', 'v', 'a', '-', 'h', 'o', 's', 't', '-', 'k', 'e', 'y', '1'};
constexpr source_cipher::Block kHostCounter = {0x52, 0x48, 0x07, 0x11, 0xA0, 0x3C, 0x9E, 0x01,
                                               0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xF0};

// What DrvQueryPerBandInfo fills (Windows' PERBANDINFO).
struct PerBand {
  BOOL bRepeatThisBand;
  SIZEL szlBand;
  ULONG ulHorizontalResolution;
  ULONG ulVerticalResolution;
};
static_assert(sizeof(PerBand) == 20);

enum class Place { kActual, kFit };
enum class Hook { kAuto, kCopyBits, kBitBlt, kStretchBlt, kPlgBlt };

struct Options {
  std::string out = "job.prn";
  uint16_t dpi = 600;
  Place place = Place::kFit;
  Hook hook = Hook::kAuto;
  uint32_t copies = 1;
  int16_t paper = 0;                       // the device mode's paper number; 0: the printer's default
  int16_t paper_width = 0, paper_length = 0;  // a custom paper (number 256), 0.1 mm
  bool landscape = false, grey = false, check = false;
  bool passthrough = false;  // JPEG and PNG pages handed to the driver undecoded where it accepts them
  bool encipher = false;     // 24-bit pages handed over with their rows enciphered
  std::vector<std::pair<uint32_t, uint32_t>> sets;
  std::vector<std::pair<uint32_t, uint32_t>> job_sets;  // words of the job's own device mode
  std::vector<std::pair<uint32_t, std::string>> caps;
  std::string report, driver_stdout = "/dev/null", tap, make_sample;
  int abort_page = -1, abort_band = -1;
  int jobs = 1;
  uint64_t guid_seed = 0;  // nonzero: job GUIDs from this seed (reproducible job files)  // jobs printed side by side, each on a thread and a device record of its own
  std::vector<std::string> pages;
};

constexpr char kSynopsis[] =
    "usage: rariva-host [--out FILE] [--dpi 300|600|1200] [--place actual|fit]\n"
    "         [--hook copybits|bitblt|stretchblt|plgblt] [--copies N] [--paper P] [--landscape] [--grey]\n"
    "         [--set WORD=V]... [--cap ITEM=HEX]... [--report FILE] [--driver-stdout FILE]\n"
    "         [--check] [--tap FILE] [--abort-at PAGE:BAND] [--jobs N] [--guid-seed N] [--passthrough]\n"
    "         [--encipher] [--job-set WORD=V]... [--make-sample DIR] [PAGE...]\n";

constexpr char kHelp[] =
    "Prints page images through the driver into the stand-in printer's job file.\n"
    "\n"
    "  PAGE...             PNG, JPEG or PPM/PGM/PBM images, one page each; without any, the sample\n"
    "                      document (photo, line art, text) written into 'sample' beside --out\n"
    "  --out FILE          the job file (default job.prn); with --jobs, job N goes to FILE.N\n"
    "  --dpi N             300, 600 (default) or 1200 dots per inch\n"
    "  --place fit|actual  fit (default): each image scaled to the printable area, aspect kept;\n"
    "                      actual: pixel for pixel, centred at the top\n"
    "  --hook H            the drawing call for images: copybits, bitblt (1:1 only, else\n"
    "                      stretchblt), stretchblt or plgblt; default copybits at 1:1, else stretchblt\n"
    "  --copies N          1 to 999 copies of every page\n"
    "  --paper P           letter (the printer's default), a4, a5, or WxH in millimetres (custom)\n"
    "  --landscape         landscape pages\n"
    "  --grey              a grey job (this printer model prints it on the 1-bit band, halftoned)\n"
    "  --set WORD=V        the model's default of settings word WORD (0 to 235), for example\n"
    "                      photo correction: --set 39=1 --set 41=1 --set 51=1\n"
    "                      noise filter: --set 98=1 --set 99=1 (block) or --set 99=2 (filter)\n"
    "                      enlarging scaler: --set 38=1\n"
    "  --job-set WORD=V    settings word WORD of the job's own device mode, for example the layout:\n"
    "                      --job-set 52=8 prints the colour-adjustment pattern\n"
    "  --cap ITEM=HEX      the model's answer for capability item ITEM, as hex bytes\n"
    "  --check             compares every page the engine received with a reference drawing of the\n"
    "                      same calls; exit 3 when one differs (photo correction, noise filter and\n"
    "                      scaler change pages on purpose and show as differences)\n"
    "  --tap FILE          keeps the pages fed to the engine (--check: by default --out + .tap)\n"
    "  --report FILE       sizes and timings of the job as JSON\n"
    "  --driver-stdout F   where the driver's standard output goes (default /dev/null)\n"
    "  --abort-at P:B      makes the drawing into band B of page P fail (the failure path)\n"
    "  --jobs N            prints N (1 to 64) jobs side by side; exit 3 unless all are equal (not\n"
    "                      with --check or --tap)\n"
    "  --guid-seed N       job identifiers from seed N, so job files are reproducible\n"
    "  --passthrough       hands JPEG and PNG pages to the driver undecoded where it accepts them\n"
    "  --encipher          hands 24-bit pages (only) over with their rows enciphered (not with\n"
    "                      --passthrough)\n"
    "  --make-sample DIR   writes the sample document into DIR, prints its paths and stops\n"
    "  --help              this text\n"
    "\n"
    "Exit codes: 0 printed, 1 a driver call failed, 2 input or usage error, 3 --check or --jobs\n"
    "mismatch. RARIVA_WINROOT names the stand-in's C: folder (default /tmp/rariva-winroot-UID);\n"
    "hosts on one folder wait for each other.\n";

int Usage() {
  std::fprintf(stderr, "%srariva-host --help says what each option does.\n", kSynopsis);
  return kExitUsage;
}

// Reports a usage error; false.
bool Bad(const std::string& what) {
  std::fprintf(stderr, "rariva-host: %s\n", what.c_str());
  return false;
}

bool ParseU32(const char* s, uint32_t* out, int base = 10) {
  if (s == nullptr || *s == 0) return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(s, &end, base);
  if (errno != 0 || *end != 0 || v > 0xFFFFFFFFull || *s == '-') return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// ", not 'v'" for a usage error's message; nothing when the option had no value.
std::string NotValue(const char* v) { return v != nullptr ? std::string(", not '") + v + "'" : std::string(); }

// Parses argv into *o; false on a usage error (reported). --help sets *help.
bool ParseOptions(int argc, char** argv, Options* o, bool* help) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    auto number = [&](uint32_t lo, uint32_t hi, uint32_t* n) {
      const char* v = value();
      if (v == nullptr) return Bad(a + " needs a value");
      if (!ParseU32(v, n) || *n < lo || *n > hi)
        return Bad(a + " takes a number from " + std::to_string(lo) + " to " + std::to_string(hi) + ", not '" + v + "'");
      return true;
    };
    uint32_t n = 0;
    if (a == "--help" || a == "-h") {
      *help = true;
    } else if (a == "--out") {
      const char* v = value();
      if (v == nullptr) return Bad(a + " needs a file name");
      o->out = v;
    } else if (a == "--dpi") {
      const char* v = value();
      if (v == nullptr || !ParseU32(v, &n) || (n != 300 && n != 600 && n != 1200))
        return Bad(a + " takes 300, 600 or 1200" + NotValue(v));
      o->dpi = static_cast<uint16_t>(n);
    } else if (a == "--place") {
      const char* v = value();
      if (v != nullptr && std::strcmp(v, "actual") == 0) o->place = Place::kActual;
      else if (v != nullptr && std::strcmp(v, "fit") == 0) o->place = Place::kFit;
      else return Bad(a + " takes actual or fit" + NotValue(v));
    } else if (a == "--hook") {
      const char* v = value();
      const std::map<std::string, Hook> kHooks = {{"copybits", Hook::kCopyBits}, {"bitblt", Hook::kBitBlt},
                                                  {"stretchblt", Hook::kStretchBlt}, {"plgblt", Hook::kPlgBlt}};
      if (v == nullptr || kHooks.count(v) == 0)
        return Bad(a + " takes copybits, bitblt, stretchblt or plgblt" +
                   NotValue(v));
      o->hook = kHooks.at(v);
    } else if (a == "--copies") {
      if (!number(1, 999, &n)) return false;
      o->copies = n;
    } else if (a == "--paper") {
      const char* v = value();
      const std::string p = v != nullptr ? v : "";
      const std::map<std::string, int16_t> kPapers = {{"letter", 1}, {"a4", 9}, {"a5", 11}};
      uint32_t w = 0, h = 0;
      const size_t x = p.find('x');
      if (kPapers.count(p) != 0) {
        o->paper = kPapers.at(p);
      } else if (x != std::string::npos && ParseU32(p.substr(0, x).c_str(), &w) && ParseU32(p.substr(x + 1).c_str(), &h) &&
                 w >= 1 && h >= 1 && w <= 3000 && h <= 3000) {
        o->paper = 256;
        o->paper_width = int16_t(w * 10);
        o->paper_length = int16_t(h * 10);
      } else {
        return Bad(a + " takes letter, a4, a5 or WxH in millimetres (1 to 3000 each)" +
                   NotValue(v));
      }
    } else if (a == "--jobs") {
      if (!number(1, 64, &n)) return false;
      o->jobs = int(n);
    } else if (a == "--guid-seed") {
      if (!number(1, 0xFFFFFFFF, &n)) return false;
      o->guid_seed = n;
    } else if (a == "--landscape") {
      o->landscape = true;
    } else if (a == "--grey") {
      o->grey = true;
    } else if (a == "--passthrough") {
      o->passthrough = true;
    } else if (a == "--encipher") {
      o->encipher = true;
    } else if (a == "--check") {
      o->check = true;
    } else if (a == "--set" || a == "--job-set" || a == "--cap") {
      const char* v = value();
      const char* eq = v != nullptr ? std::strchr(v, '=') : nullptr;
      const bool word = a != "--cap";
      const std::string form = a + (word ? " takes WORD=VALUE" : " takes ITEM=HEXBYTES");
      if (eq == nullptr) return Bad(form + NotValue(v));
      uint32_t key = 0;
      if (!ParseU32(std::string(v, eq).c_str(), &key)) return Bad(form + ", not '" + v + "'");
      if (word) {
        uint32_t word_value = 0;
        if (key >= 236) return Bad(a + ": settings words are 0 to 235, not " + std::to_string(key));
        if (!ParseU32(eq + 1, &word_value)) return Bad(a + ": the value is a number from 0 to 4294967295, not '" +
                                                       std::string(eq + 1) + "'");
        (a == "--set" ? o->sets : o->job_sets).emplace_back(key, word_value);
      } else {
        const std::string hex = eq + 1;
        if (hex.empty() || hex.size() % 2 != 0 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
          return Bad(a + ": the answer is whole hex bytes, not '" + hex + "'");
        if (!((key >= 1 && key <= 4095) || (key >= 4097 && key <= 8191) || (key >= 12289 && key <= 16383) ||
              (key >= 16385 && key <= 20479)))
          return Bad(a + ": items are 1-4095, 4097-8191, 12289-16383 or 16385-20479, not " + std::to_string(key));
        o->caps.emplace_back(key, hex);
      }
    } else if (a == "--report" || a == "--driver-stdout" || a == "--tap" || a == "--make-sample") {
      const char* v = value();
      if (v == nullptr) return Bad(a + " needs a " + (a == "--make-sample" ? "folder" : "file name"));
      (a == "--report" ? o->report : a == "--driver-stdout" ? o->driver_stdout : a == "--tap" ? o->tap : o->make_sample) =
          v;
    } else if (a == "--abort-at") {
      const char* v = value();
      const char* colon = v != nullptr ? std::strchr(v, ':') : nullptr;
      uint32_t p = 0, b = 0;
      if (colon == nullptr || !ParseU32(std::string(v, colon).c_str(), &p) || !ParseU32(colon + 1, &b) || p < 1)
        return Bad(a + " takes PAGE:BAND, pages from 1 and bands from 0" +
                   NotValue(v));
      o->abort_page = int(p);
      o->abort_band = int(b);
    } else if (!a.empty() && a[0] == '-') {
      return Bad("unknown option " + a);
    } else {
      o->pages.push_back(a);
    }
  }
  return true;
}

std::string BinFolder() {
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  path[n] = 0;
  std::string s(path);
  return s.substr(0, s.rfind('/'));
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// The capability answers the options change: an altered copy of the model file, read by
// the data-file library in place of its own. Overriding lines go first (the first matching
// line of an item answers).
bool WriteModelCopy(const Options& o, const std::string& path) {
  std::ifstream in(BinFolder() + "/" + kModelFile);
  if (!in) return false;
  std::ostringstream head, body;
  std::string line;
  std::map<uint32_t, uint32_t> defaults;  // item 4131: word -> value
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string db, item;
    ls >> db >> item;
    if (db == "drv" && item == "4131") {
      const size_t colon = line.find(": u32");
      std::istringstream vs(colon == std::string::npos ? "" : line.substr(colon + 5));
      std::string tok;
      std::vector<uint32_t> nums;
      while (vs >> tok) {
        if (tok == "|") continue;
        if (tok[0] == '#') break;
        uint32_t v = 0;
        if (ParseU32(tok.c_str(), &v, 0)) nums.push_back(v);
      }
      for (size_t i = 0; i + 1 < nums.size(); i += 2) defaults[nums[i]] = nums[i + 1];
      continue;
    }
    body << line << "\n";
  }
  if (o.encipher) {  // before the --set words, which may still change them
    defaults[kEncipherWord] = 1;
    for (uint32_t i = 0; i < 4; ++i) {
      uint32_t w = 0;
      for (uint32_t b = 0; b < 4; ++b) w |= uint32_t(kHostKeyValue[4 * i + b]) << (8 * b);
      defaults[kKeyValueWord + i] = w;
    }
  }
  for (const auto& s : o.sets) defaults[s.first] = s.second;
  if (!defaults.empty()) {
    head << "drv 4131 : u32";
    for (const auto& d : defaults) head << " " << d.first << " " << d.second << " |";
    head.seekp(-1, std::ios_base::end);
    head << "\n";
  }
  for (const auto& c : o.caps) {
    const char* db = c.first <= 4095 ? "root" : c.first <= 8191 ? "drv" : c.first <= 16383 ? "mnt" : "uj";
    head << db << " " << c.first << " : bytes";
    for (size_t i = 0; i < c.second.size(); i += 2) head << " " << c.second.substr(i, 2);
    head << "\n";
  }
  std::ofstream out(path);
  out << head.str() << body.str();
  return bool(out);
}

// The stand-in's "C:\" is one folder for every host that does not set RARIVA_WINROOT, and
// each process numbers its spooler jobs from 1: two hosts at once would truncate each
// other's job files. A host holds the root for its whole run (the lock goes with the
// process) and waits while another holds it. False when the lock file cannot be made.
bool HoldStandInRoot() {
  const std::string path = PlatformRoot() + "/.rariva-host.lock";
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
  std::fprintf(stderr, "rariva-host: waiting for another host printing in %s (RARIVA_WINROOT: a folder of its own)\n",
               PlatformRoot().c_str());
  while (flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

double Ms(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double CpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + t.tv_nsec / 1e9;
}

long PeakRssKb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

std::string Thousands(uint64_t v) {
  std::string s = std::to_string(v);
  for (int i = int(s.size()) - 3; i > 0; i -= 3) s.insert(size_t(i), ",");
  return s;
}

uint64_t FileBytes(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

// ---- the display list ----

struct Glyph {
  std::vector<uint8_t> bits;  // GLYPHBITS with its rows
  GLYPHDEF def{};
};

// One drawing in page coordinates.
struct Op {
  enum Kind { kImage, kText, kFrame } kind;
  RECTL bounds;           // the page area it touches
  // kImage
  RECTL dest{};
  // kText
  std::vector<GLYPHPOS> glyphs;
  // kFrame
  std::vector<POINTFIX> points;
};

// The host's font cache: one glyph image per character at the caption size.
struct Font {
  int32_t height = 0;
  std::map<char, std::unique_ptr<Glyph>> glyphs;
  Glyph* Get(char c) {
    auto& g = glyphs[c];
    if (!g) {
      const GlyphImage im = RenderGlyph(c, height);
      g = std::make_unique<Glyph>();
      g->bits.assign(offsetof(GLYPHBITS, aj) + std::max<size_t>(1, im.rows.size()), 0);
      auto* gb = reinterpret_cast<GLYPHBITS*>(g->bits.data());
      gb->ptlOrigin = {0, -im.height};
      gb->sizlBitmap = {im.width, im.height};
      std::memcpy(gb->aj, im.rows.data(), im.rows.size());
      g->def.pgb = gb;
    }
    return g.get();
  }
};

// The driver's hooks by DDI index.
struct Ddi {
  EnablePdevProc enable_pdev;
  CompletePdevProc complete_pdev;
  DisablePdevProc disable_pdev;
  EnableSurfaceProc enable_surface;
  DisableSurfaceProc disable_surface;
  StartDocProc start_doc;
  SurfaceProc start_page, send_page;
  EndDocProc end_doc;
  BandProc start_banding, next_band;
  PerBandProc per_band;
  BitBltProc bitblt;
  CopyBitsProc copybits;
  StretchBltProc stretchblt;
  PlgBltProc plgblt;
  TextOutProc textout;
  StrokePathProc strokepath;
  QueryDeviceSupportProc query_device_support;
};

struct PageStats {
  uint32_t bands = 0, drawn = 0, blank = 0, calls = 0;
  double decode_ms = 0, draw_ms = 0, eng_ms = 0, bands_ms = 0, page_ms = 0;
  uint64_t spool_bytes = 0;
  bool failed = false;
};

struct Failure {
  std::string hook;
  DWORD error;
};

// Plays one page's display list into the band at org of size size; calls counted.
struct Player {
  const Ddi* ddi;
  SURFOBJ* so;
  SURFOBJ* source;
  XLATEOBJ* xlate;
  RECTL image_src;  // the page image's rectangle
  Hook hook;
  BRUSHOBJ ink{kInk, nullptr, 0};
  std::vector<Failure>* failures;
  PageStats* stats;
  int abort_band = -1;  // this page's band whose drawing is made to fail (--abort-at)

  bool Call(const char* name, BOOL ok) {
    ++stats->calls;
    if (!ok) failures->push_back({name, GetLastError()});
    return ok != FALSE;
  }

  bool Play(const std::vector<Op>& ops, POINTL org, SIZEL size, uint32_t band_index) {
    const RECTL band = {org.x, org.y, org.x + size.cx, org.y + size.cy};
    bool ok = true;
    for (const Op& op : ops) {
      const RECTL part = {std::max(band.left, op.bounds.left), std::max(band.top, op.bounds.top),
                          std::min(band.right, op.bounds.right), std::min(band.bottom, op.bounds.bottom)};
      if (part.right <= part.left || part.bottom <= part.top) continue;  // as GDI: bands an op misses
      CLIPOBJ* clip = EngCreateClip();
      clip->iDComplexity = DC_RECT;
      clip->rclBounds = {part.left - org.x, part.top - org.y, part.right - org.x, part.bottom - org.y};
      if (abort_band >= 0 && uint32_t(abort_band) == band_index) {
        // A broken surface record: the hook refuses it, as a failing GDI call would.
        SURFOBJ broken = *so;
        broken.dhpdev = nullptr;
        ok = Call("DrvBitBlt", ddi->bitblt(&broken, nullptr, nullptr, clip, nullptr, &clip->rclBounds, nullptr, nullptr,
                                           &ink, nullptr, kRopPatCopy)) && ok;
        EngDeleteClip(clip);
        continue;
      }
      const auto t0 = std::chrono::steady_clock::now();
      const ULONGLONG eng0 = RarivaGdiEngNanoseconds();
      switch (op.kind) {
        case Op::kImage: ok = PlayImage(op, org, clip) && ok; break;
        case Op::kText: ok = PlayText(op, org, clip) && ok; break;
        case Op::kFrame: ok = PlayFrame(op, org, clip) && ok; break;
      }
      stats->draw_ms += Ms(std::chrono::steady_clock::now() - t0);
      stats->eng_ms += double(RarivaGdiEngNanoseconds() - eng0) / 1e6;
      EngDeleteClip(clip);
    }
    return ok;
  }

  bool PlayImage(const Op& op, POINTL org, CLIPOBJ* clip) {
    RECTL d = {op.dest.left - org.x, op.dest.top - org.y, op.dest.right - org.x, op.dest.bottom - org.y};
    RECTL s = image_src;
    POINTL zero{0, 0};
    // The halftone origin in page coordinates: the driver moves it into the band.
    POINTL ht{0, 0};
    const bool one_to_one = d.right - d.left == s.right && d.bottom - d.top == s.bottom;
    Hook h = hook;
    if (h == Hook::kAuto) h = one_to_one ? Hook::kCopyBits : Hook::kStretchBlt;
    if ((h == Hook::kCopyBits || h == Hook::kBitBlt) && !one_to_one) h = Hook::kStretchBlt;
    switch (h) {
      case Hook::kCopyBits: return Call("DrvCopyBits", ddi->copybits(so, source, clip, xlate, &d, &zero));
      case Hook::kBitBlt:
        return Call("DrvBitBlt",
                    ddi->bitblt(so, source, nullptr, clip, xlate, &d, &zero, nullptr, nullptr, nullptr, kRopSrcCopy));
      case Hook::kPlgBlt: {
        POINTFIX pts[3] = {{d.left * 16, d.top * 16}, {d.right * 16, d.top * 16}, {d.left * 16, d.bottom * 16}};
        return Call("DrvPlgBlt", ddi->plgblt(so, source, nullptr, clip, xlate, nullptr, &ht, pts, &s, nullptr, HALFTONE));
      }
      default:
        return Call("DrvStretchBlt",
                    ddi->stretchblt(so, source, nullptr, clip, xlate, nullptr, &ht, &d, &s, nullptr, HALFTONE));
    }
  }

  bool PlayText(const Op& op, POINTL org, CLIPOBJ* clip) {
    std::vector<GLYPHPOS> pos = op.glyphs;
    for (GLYPHPOS& g : pos) g.ptl.x -= org.x, g.ptl.y -= org.y;
    STROBJ text{ULONG(pos.size()), 0, 0, {}, pos.data(), nullptr};
    return Call("DrvTextOut", ddi->textout(so, &text, nullptr, clip, nullptr, nullptr, &ink, nullptr, nullptr,
                                           R2_COPYPEN | (R2_NOP << 8)));
  }

  bool PlayFrame(const Op& op, POINTL org, CLIPOBJ* clip) {
    std::vector<POINTFIX> p = op.points;
    for (POINTFIX& q : p) q.x -= org.x * 16, q.y -= org.y * 16;
    PATHDATA rec{PD_BEGINSUBPATH | PD_ENDSUBPATH | PD_CLOSEFIGURE, ULONG(p.size()), p.data()};
    PATHOBJ* path = RarivaGdiCreatePath(&rec, 1);
    LINEATTRS line{};
    line.elWidth.l = 1;
    POINTL brush_origin{0, 0};
    const bool ok = Call("DrvStrokePath", ddi->strokepath(so, path, clip, nullptr, &ink, &brush_origin, &line,
                                                          R2_COPYPEN));
    RarivaGdiDeletePath(path);
    return ok;
  }
};

// The page's display list: the image placed, a caption under it and a frame round it.
std::vector<Op> BuildDisplayList(const PageImage& im, SIZEL page, Place place, Font* font, const std::string& caption,
                                 RECTL* dest) {
  std::vector<Op> ops;
  const LONG margin = font->height * 2;
  const LONG room_w = std::max<LONG>(1, page.cx), room_h = std::max<LONG>(1, page.cy - margin);
  LONG w = LONG(im.width), h = LONG(im.height);
  if (place == Place::kFit) {
    // Scale to the printable area, keeping the aspect ratio.
    if (int64_t(w) * room_h > int64_t(h) * room_w) {
      h = LONG(std::max<int64_t>(1, int64_t(h) * room_w / w));
      w = room_w;
    } else {
      w = LONG(std::max<int64_t>(1, int64_t(w) * room_h / h));
      h = room_h;
    }
  }
  const LONG x = std::max<LONG>(0, (room_w - w) / 2), y = 0;
  *dest = {x, y, x + w, y + h};
  Op image{Op::kImage, {x, y, std::min(page.cx, x + w), std::min(page.cy, y + h)}, *dest, {}, {}};
  ops.push_back(image);
  // The frame: one pixel outside the image where there is room.
  Op frame{Op::kFrame, {}, {}, {}, {}};
  const LONG fl = std::max<LONG>(0, x - 1), ft = 0, fr = std::min<LONG>(page.cx - 1, x + w),
             fb = std::min<LONG>(page.cy - 1, y + h);
  frame.points = {{fl * 16, ft * 16}, {fr * 16, ft * 16}, {fr * 16, fb * 16}, {fl * 16, fb * 16}};
  frame.bounds = {fl, ft, fr + 1, fb + 1};
  ops.push_back(frame);
  Op text{Op::kText, {}, {}, {}, {}};
  LONG pen = font->height;
  const LONG base = std::min<LONG>(page.cy - 1, y + h + font->height + font->height / 2);
  LONG right = pen;
  for (char c : caption) {
    Glyph* g = font->Get(c);
    const auto* gb = g->def.pgb;
    if (pen + gb->sizlBitmap.cx >= page.cx) break;
    text.glyphs.push_back({ULONG(c), &g->def, {pen, base}});
    right = pen + gb->sizlBitmap.cx;
    pen += RenderGlyph(c, font->height).advance;
  }
  text.bounds = {font->height, std::max<LONG>(0, base - font->height), right, base};
  if (!text.glyphs.empty()) ops.push_back(text);
  return ops;
}

// A source bitmap over the page image's rows, and its translation to the device palette.
struct Source {
  HBITMAP h = nullptr;
  SURFOBJ* so = nullptr;
  XLATEOBJ* xlate = nullptr;
  ~Source() {
    if (so != nullptr) EngUnlockSurface(so);
    if (h != nullptr) EngDeleteSurface(h);
    if (xlate != nullptr) RarivaGdiDeleteXlate(xlate);
  }
};

// The translation GDI hands over with a source of bits (24: B, G, R; else indexes into
// palette) for the device palette: none where the device takes the source's colours as they
// are. False when it cannot be made.
bool MakeTranslation(uint32_t bits, const std::vector<uint32_t>& palette, HPALETTE device_palette, XLATEOBJ** out) {
  *out = nullptr;
  ULONG mode = 0;
  std::vector<ULONG> dst(256);
  const ULONG dst_count = device_palette != nullptr ? RarivaGdiPaletteEntries(device_palette, &mode, dst.data(), 256) : 0;
  const ULONG dst_type = dst_count > 0 ? mode : PAL_BGR;
  dst.resize(dst_count);
  if (bits == 24) {
    if (dst_type != PAL_BGR) {
      *out = RarivaGdiCreateXlateTo(0, PAL_BGR, nullptr, 0, dst_type, dst.data(), ULONG(dst.size()), TRUE);
    }
  } else {
    std::vector<ULONG> pal(palette.begin(), palette.end());
    *out = RarivaGdiCreateXlateTo(XO_TABLE, PAL_INDEXED, pal.data(), ULONG(pal.size()), dst_type, dst.data(),
                                  ULONG(dst.size()), TRUE);
  }
  return bits == 24 && dst_type == PAL_BGR ? true : *out != nullptr;
}

bool MakeSource(PageImage* im, HPALETTE device_palette, Source* out) {
  const ULONG format = im->bits == 24 ? BMF_24BPP : im->bits == 8 ? BMF_8BPP : BMF_1BPP;
  out->h = EngCreateBitmap({LONG(im->width), LONG(im->height)}, LONG(im->stride), format, BMF_TOPDOWN,
                           im->pixels.data());
  out->so = out->h != nullptr ? EngLockSurface(out->h) : nullptr;
  if (out->so == nullptr) return false;
  return MakeTranslation(im->bits, im->palette, device_palette, &out->xlate);
}

struct Totals {
  uint32_t pages = 0;
  uint64_t engine_bytes = 0, spool_bytes = 0;
  std::vector<PageStats> per_page;
};

// s as the body of a JSON string: a file name may hold quotes, backslashes and control bytes.
std::string JsonEscaped(const std::string& s) {
  std::string out;
  for (const char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char u[8];
      std::snprintf(u, sizeof u, "\\u%04x", unsigned(c));
      out += u;
    } else {
      out += c;
    }
  }
  return out;
}

std::string Json(const Options& o, const Totals& t, const std::vector<PageImage>& images, double wall, double cpu,
                 long rss, size_t errors) {
  std::ostringstream j;
  j << "{\n  \"pages\": " << t.pages << ",\n  \"dpi\": " << o.dpi << ",\n  \"spool_bytes\": " << t.spool_bytes
    << ",\n  \"wall_s\": " << wall << ",\n  \"cpu_s\": " << cpu << ",\n  \"peak_rss_kb\": " << rss
    << ",\n  \"errors\": " << errors << ",\n  \"page\": [";
  for (size_t i = 0; i < t.per_page.size(); ++i) {
    const PageStats& p = t.per_page[i];
    j << (i ? "," : "") << "\n    {\"name\": \"" << (i < images.size() ? JsonEscaped(images[i].name) : "") << "\", \"bands\": "
      << p.bands << ", \"drawn\": " << p.drawn << ", \"blank\": " << p.blank << ", \"hook_calls\": " << p.calls
      << ", \"spool_bytes\": " << p.spool_bytes << ", \"decode_ms\": " << p.decode_ms << ", \"draw_ms\": " << p.draw_ms
      << ", \"eng_ms\": " << p.eng_ms << ", \"bands_ms\": " << p.bands_ms << ", \"page_ms\": " << p.page_ms << "}";
  }
  j << "\n  ]\n}\n";
  return j.str();
}

// ---- the built-in check: the raster fed to the engine against the reference renderer ----

struct RefPage {
  HBITMAP h = nullptr;
  SURFOBJ* so = nullptr;
  ~RefPage() {
    if (so != nullptr) EngUnlockSurface(so);
    if (h != nullptr) EngDeleteSurface(h);
  }
};

// What the page was: its display list and source, kept for the check.
struct CheckPage {
  std::vector<Op> ops;
  bool exact = true;  // every image op a 1:1 copy
};

// The grey the driver feeds for a band pixel of blue b, green g and red r.
uint32_t GreyOf(uint32_t b, uint32_t g, uint32_t r) { return (1868 * b + 9616 * g + 4900 * r) >> 14; }
uint32_t GreyOfBgr(uint32_t v) { return GreyOf(v & 0xFF, (v >> 8) & 0xFF, (v >> 16) & 0xFF); }

// The band's depth as its palette tells: none for the 24-bit band, else 1, 4 or 8 bits.
uint32_t BandBits(const std::vector<ULONG>& device_palette) {
  const size_t n = device_palette.size();
  return n == 0 ? 24 : n <= 2 ? 1 : n <= 16 ? 4 : 8;
}

// Whether the driver copies the page image onto the band as it is: a band of fewer than 24
// bits takes a copy only from a source no deeper than itself whose colours are all the
// band's own; any other source it halftones, as GDI's copy onto such a device does.
bool BandCopiesColours(const PageImage& im, uint32_t bits, const std::vector<ULONG>& device_palette) {
  if (bits == 24) return true;
  if (im.bits > bits) return false;
  return std::all_of(im.palette.begin(), im.palette.end(), [&](uint32_t c) {
    return std::find(device_palette.begin(), device_palette.end(), ULONG(c & 0xFFFFFF)) != device_palette.end();
  });
}

// The page drawn by refgdi from its display list onto paper of the band's depth (a palette
// band holds palette indexes).
bool RenderReference(const CheckPage& page, const PageImage& im, SIZEL size, uint32_t bits,
                     const std::vector<ULONG>& device_palette, RefPage* out) {
  const ULONG format = bits == 1 ? BMF_1BPP : bits == 4 ? BMF_4BPP : bits == 8 ? BMF_8BPP : BMF_24BPP;
  out->h = EngCreateBitmap(size, 0, format, BMF_TOPDOWN, nullptr);
  out->so = out->h != nullptr ? EngLockSurface(out->h) : nullptr;
  if (out->so == nullptr) return false;
  const bool indexed = bits < 24 && !device_palette.empty();
  uint32_t paper = bits < 24 ? (1u << bits) - 1 : 0xFFFFFF;
  if (indexed) {
    const auto white = std::find(device_palette.begin(), device_palette.end(), ULONG(0xFFFFFF));
    if (white != device_palette.end()) paper = uint32_t(white - device_palette.begin());
  }
  for (LONG y = 0; y < size.cy; ++y)
    for (LONG x = 0; x < size.cx; ++x) refgdi::Put(out->so, x, y, paper);
  HBITMAP sh = EngCreateBitmap({LONG(im.width), LONG(im.height)}, LONG(im.stride),
                               im.bits == 24 ? BMF_24BPP : im.bits == 8 ? BMF_8BPP : BMF_1BPP, BMF_TOPDOWN,
                               const_cast<uint8_t*>(im.pixels.data()));
  SURFOBJ* src = sh != nullptr ? EngLockSurface(sh) : nullptr;
  if (src == nullptr) return false;
  refgdi::Xlate x;
  x.dst_type = indexed ? PAL_INDEXED : PAL_BGR;
  x.dst = indexed ? device_palette : std::vector<ULONG>{};
  if (im.bits == 24) {
    x.kind = bits < 24 ? refgdi::Xlate::kBgr : refgdi::Xlate::kNone;
  } else {
    x.kind = refgdi::Xlate::kIndexed;
    x.src.assign(im.palette.begin(), im.palette.end());
  }
  refgdi::Xlate solid;
  solid.dst_type = x.dst_type;
  solid.dst = x.dst;
  BRUSHOBJ ink{bits < 24 ? (kInk & ((1u << bits) - 1)) : kInk, nullptr, 0};
  const bool copies = BandCopiesColours(im, bits, device_palette);
  const POINTL zero{0, 0};
  bool ok = true;
  for (const Op& op : page.ops) {
    const refgdi::Clip clip{false, {op.bounds}};
    switch (op.kind) {
      case Op::kImage: {
        const RECTL s = {0, 0, LONG(im.width), LONG(im.height)};
        const bool one = copies && op.dest.right - op.dest.left == s.right && op.dest.bottom - op.dest.top == s.bottom;
        ok = (one ? refgdi::BitBlt(out->so, src, nullptr, clip, x, op.dest, zero, zero, nullptr, zero, kRopSrcCopy)
                  : refgdi::StretchBlt(out->so, src, nullptr, clip, x, zero, op.dest, s, zero, HALFTONE)) && ok;
        break;
      }
      case Op::kText: {
        std::vector<refgdi::Glyph> glyphs;
        for (const GLYPHPOS& g : op.glyphs) {
          const GLYPHBITS* gb = g.pgdf->pgb;
          const size_t bytes = size_t((gb->sizlBitmap.cx + 7) / 8) * gb->sizlBitmap.cy;
          glyphs.push_back({{g.ptl.x + gb->ptlOrigin.x, g.ptl.y + gb->ptlOrigin.y}, gb->sizlBitmap.cx,
                            gb->sizlBitmap.cy, std::vector<uint8_t>(gb->aj, gb->aj + bytes)});
        }
        ok = refgdi::Text(out->so, clip, glyphs, nullptr, {}, &ink, nullptr, zero, R2_COPYPEN | (R2_NOP << 8)) && ok;
        break;
      }
      case Op::kFrame:
        for (size_t i = 0; i < op.points.size(); ++i) {
          const POINTFIX a = op.points[i], b = op.points[(i + 1) % op.points.size()];
          ok = refgdi::Line(out->so, clip, &ink, zero, (a.x + 8) >> 4, (a.y + 8) >> 4, (b.x + 8) >> 4, (b.y + 8) >> 4,
                            R2_COPYPEN) && ok;
        }
        break;
    }
  }
  EngUnlockSurface(src);
  EngDeleteSurface(sh);
  return ok;
}

// The band's halftone of grey level g at page pixel (x, y), as the reference draws it: a
// one-pixel stretch whose halftone origin puts that pixel's threshold under it.
struct HalftoneProbe {
  uint8_t grey[4] = {0, 0, 0, 0}, out[4] = {0, 0, 0, 0};
  RefPage source, target;
  refgdi::Xlate xlate;
  bool Init(uint32_t bits, const std::vector<ULONG>& palette) {
    source.h = EngCreateBitmap({1, 1}, 4, BMF_24BPP, BMF_TOPDOWN, grey);
    target.h = EngCreateBitmap({1, 1}, 4, bits == 1 ? BMF_1BPP : BMF_4BPP, BMF_TOPDOWN, out);
    source.so = source.h != nullptr ? EngLockSurface(source.h) : nullptr;
    target.so = target.h != nullptr ? EngLockSurface(target.h) : nullptr;
    xlate.kind = refgdi::Xlate::kBgr;
    xlate.dst_type = PAL_INDEXED;
    xlate.dst = palette;
    return source.so != nullptr && target.so != nullptr;
  }
  uint32_t At(uint32_t g, LONG x, LONG y) {
    std::memset(grey, int(g), 3);
    refgdi::StretchBlt(target.so, source.so, nullptr, refgdi::Clip{}, xlate, {-x, -y}, {0, 0, 1, 1}, {0, 0, 1, 1},
                       {0, 0}, HALFTONE);
    return refgdi::Get(target.so, 0, 0);
  }
};

// One tap page against its reference: 1 when it differs beyond the placement's tolerance
// (0 for copies, 1 for halftone stretches) or was fed in another size than the page's, 0
// when it matches. A grey job's reference holds the band's palette indexes; the engine gets
// each pixel's colour as grey. On a halftoned band a stretch's level one off flips a pixel:
// there a pixel passes when the halftone of its reference grey one level up or down gives it.
// A landscape page reaches the engine turned a quarter clockwise: the page's top edge runs
// down its right side.
int CheckTapPage(size_t i, const TapRecord& tap, const CheckPage& page, const PageImage& image, SIZEL printable,
                 POINTL phys_offset, SIZEL phys_size, bool landscape, const std::vector<ULONG>& palette) {
  const TapoTapPage& head = tap.head;
  const uint32_t bits = BandBits(palette);
  std::vector<uint32_t> palette_grey;  // palette index -> the grey the engine gets
  for (ULONG e : palette)
    palette_grey.push_back(GreyOf((e >> 16) & 0xFF, (e >> 8) & 0xFF, e & 0xFF));  // entries 0x00BBGGRR
  POINTL off{0, 0};
  const LONG fed_w = LONG(landscape ? head.ttp_Height : head.ttp_Width);  // in the page's orientation
  const LONG fed_h = LONG(landscape ? head.ttp_Width : head.ttp_Height);
  if (fed_w == phys_size.cx && fed_h == phys_size.cy) {
    off = phys_offset;
  } else if (fed_w != printable.cx || fed_h != printable.cy) {
    std::fprintf(stderr, "check: page %zu: DIFFERS in size: %ldx%ld fed, printable %ldx%ld%s\n", i + 1, long(fed_w),
                 long(fed_h), long(printable.cx), long(printable.cy), landscape ? " (landscape, turned back)" : "");
    return 1;
  }
  RefPage ref;
  if (!RenderReference(page, image, printable, bits, palette, &ref)) {
    std::fprintf(stderr, "check: page %zu: the reference cannot draw it\n", i + 1);
    return 1;
  }
  const int tolerance = page.exact ? 0 : 1;
  const uint32_t bpp = tap.Bpp();
  const bool halftoned = bits < 8 && !page.exact;
  struct Flip {
    LONG x, y;
    uint32_t got;
    int difference;
  };
  std::vector<Flip> flipped;  // page pixels of a halftoned band that differ
  uint64_t differ = 0;
  int worst = 0;
  for (uint32_t y = 0; y < head.ttp_Height; ++y)
    for (uint32_t x = 0; x < head.ttp_Width; ++x) {
      const LONG px = LONG(landscape ? y : x) - off.x;
      const LONG py = LONG(landscape ? head.ttp_Width - 1 - x : y) - off.y;
      const bool inside = px >= 0 && py >= 0 && px < printable.cx && py < printable.cy;
      uint32_t want = bpp == 1 ? 0xFF : 0xFFFFFF;
      if (inside) {
        want = refgdi::Get(ref.so, px, py);
        if (bits < 24) want = want < palette_grey.size() ? palette_grey[want] : 0x100;
        else if (bpp == 1) want = GreyOfBgr(want);  // a grey page from the 24-bit band
      }
      const uint8_t* got = &tap.rows[size_t(y) * head.ttp_RowStep + size_t(x) * bpp];
      for (uint32_t c = 0; c < bpp; ++c) {
        const int d = std::abs(int(got[c]) - int((want >> (8 * c)) & 0xFF));
        if (d > tolerance && halftoned && inside && flipped.size() < (size_t{1} << 20)) {
          flipped.push_back({px, py, got[0], d});  // judged below
          break;
        }
        worst = std::max(worst, d);
        if (d > tolerance) {
          ++differ;
          break;
        }
      }
    }
  uint64_t forgiven = 0;
  if (!flipped.empty()) {
    RefPage grey;
    HalftoneProbe probe;
    if (!RenderReference(page, image, printable, 8, {}, &grey) || !probe.Init(bits, palette)) {
      std::fprintf(stderr, "check: page %zu: the reference cannot draw it\n", i + 1);
      return 1;
    }
    for (const Flip& p : flipped) {
      const uint32_t g = refgdi::Get(grey.so, p.x, p.y);
      bool near = false;
      for (const uint32_t level : {g == 0 ? 0 : g - 1, std::min<uint32_t>(255, g + 1)}) {
        const uint32_t index = probe.At(level, p.x, p.y);
        near = near || (index < palette_grey.size() && palette_grey[index] == p.got);
      }
      if (near) {
        ++forgiven;
      } else {
        ++differ;
        worst = std::max(worst, p.difference);
      }
    }
  }
  std::fprintf(stderr, "check: page %zu: %s (%s pixels beyond +-%d, largest difference %d%s)\n", i + 1,
               differ ? "DIFFERS" : "matches", Thousands(differ).c_str(), tolerance, worst,
               forgiven ? (", " + Thousands(forgiven) + " halftoned one level off").c_str() : "");
  return differ ? 1 : 0;
}

// Compares each page the tap recorded with its reference. Returns the pages that differ. A
// job of several copies that feeds the engine every copy holds each page that many times in
// a row; a copy the tap found equal to the one before it, row for row, shares its verdict.
int CheckTap(const std::string& tap_path, const std::vector<CheckPage>& pages, const std::vector<PageImage>& images,
             SIZEL printable, POINTL phys_offset, SIZEL phys_size, bool landscape, const std::vector<ULONG>& palette,
             uint32_t copies) {
  TapReader tap;
  if (!OpenTap(tap_path, &tap)) {
    std::fprintf(stderr, "check: no tap file %s (a driver built without the tap?)\n", tap_path.c_str());
    return int(pages.size());
  }
  const size_t per_page = copies > 1 && CountTapPages(tap_path) == pages.size() * copies ? copies : 1;
  int bad = 0;
  TapRecord record;
  size_t checked = SIZE_MAX;  // the page record.rows were last checked against, and its verdict
  int verdict = 0;
  size_t repeats = 0;  // copies since, equal to it
  auto report_repeats = [&] {
    if (repeats != 0)
      std::fprintf(stderr, "check: page %zu: %zu more cop%s, rows equal to the one above\n", checked + 1, repeats,
                   repeats == 1 ? "y" : "ies");
    repeats = 0;
  };
  for (size_t t = 0; t < pages.size() * per_page; ++t) {
    const size_t i = t / per_page;
    std::string why;
    const TapRead got = ReadTapRecord(&tap, &record, true, &why);
    if (got == TapRead::kPage && record.repeat && i == checked) {
      ++repeats;
      bad += verdict;
      continue;
    }
    report_repeats();
    if (got != TapRead::kPage) {
      if (got == TapRead::kEnd || why == "not a page record") {
        std::fprintf(stderr, "check: page %zu was not fed to the engine\n", i + 1);
      } else {
        std::fprintf(stderr, "check: page %zu: %s\n", i + 1, why.c_str());
      }
      checked = SIZE_MAX;
      ++bad;
      continue;
    }
    verdict = CheckTapPage(i, record, pages[i], images[i], printable, phys_offset, phys_size, landscape, palette);
    checked = i;
    bad += verdict;
  }
  report_repeats();
  CloseTap(&tap);
  return bad;
}

// One print job on its own device record: the spooler's document and the driver's, every
// page band by band, then the close paths whatever failed. out_path receives the job file.
struct JobResult {
  std::vector<Failure> failures;
  Totals totals;
  std::vector<CheckPage> check_pages;
  GDIINFO gdi{};
  std::vector<ULONG> palette;
  DWORD job = 0;
  bool setup_failed = false;
  Font font;  // the glyphs the display lists point at, kept for the check
  int Fail(const char* what) {
    failures.push_back({what, GetLastError()});
    setup_failed = true;
    return kExitDdi;
  }
};

int RunJob(const Options& o, const Ddi& ddi, std::vector<PageImage>& images, const std::vector<double>& decode_ms,
           HDEV hdev, const std::string& out_path, bool verbose, JobResult* r) {
  HANDLE printer = nullptr;
  PRINTER_DEFAULTSW defaults{nullptr, nullptr, PRINTER_ACCESS_USE};
  if (!OpenPrinterW(kPrinterName, &printer, &defaults)) return r->Fail("OpenPrinterW failed");
  GDIINFO& gdi = r->gdi;
  DEVINFO devinfo{};
  std::u16string device_name(kPrinterName);
  // A fresh public device mode for the call: the driver must not rely on keeping ours.
  DEVMODEW devmode{};
  std::memcpy(devmode.dmDeviceName, kPrinterName, sizeof kPrinterName);
  devmode.dmSpecVersion = kSpecVersion;
  devmode.dmSize = sizeof devmode;
  devmode.dmFields = DM_ORIENTATION | DM_COPIES | DM_COLOR | DM_PRINTQUALITY;
  devmode.dmOrientation = o.landscape ? DMORIENT_LANDSCAPE : DMORIENT_PORTRAIT;
  devmode.dmCopies = static_cast<SHORT>(o.copies);
  devmode.dmColor = o.grey ? DMCOLOR_MONOCHROME : DMCOLOR_COLOR;
  devmode.dmPrintQuality = o.dpi <= 300 ? DMRES_LOW : o.dpi <= 600 ? DMRES_MEDIUM : DMRES_HIGH;
  if (o.paper != 0) {
    devmode.dmFields |= DM_PAPERSIZE;
    devmode.dmPaperSize = o.paper;
    if (o.paper_width != 0) {
      devmode.dmFields |= DM_PAPERWIDTH | DM_PAPERLENGTH;
      devmode.dmPaperWidth = o.paper_width;
      devmode.dmPaperLength = o.paper_length;
    }
  }
  // With words of its own, the job's device mode is the driver's complete one (as the
  // printer's settings dialog hands it to the application) with those words changed.
  DriverDevmode* job_mode = nullptr;
  if (!o.job_sets.empty()) {
    PrinterContext* context = CreatePrinterContext(printer);
    job_mode = context != nullptr ? PrepareDevmodeForPrinting(context, &devmode, sizeof devmode) : nullptr;
    if (context != nullptr) DestroyPrinterContext(context);
    if (job_mode == nullptr) return r->Fail("cannot make the job's device mode");
    for (const auto& s : o.job_sets) job_mode->dm_Private.pv_Settings.ps_Words[s.first] = s.second;
    RefreshDevmodeChecksum(job_mode);
  }
  DHPDEV pdev = ddi.enable_pdev(job_mode != nullptr ? &job_mode->dm_Public : &devmode, nullptr, 0, nullptr, sizeof gdi,
                                reinterpret_cast<ULONG*>(&gdi), sizeof devinfo, &devinfo, hdev, device_name.data(),
                                printer);
  if (job_mode != nullptr) GlobalFree(job_mode);
  if (pdev == nullptr) return r->Fail("DrvEnablePDEV failed");
  RarivaGdiBindDevice(hdev, pdev);
  ddi.complete_pdev(pdev, hdev);
  // The device palette, for the check's reference (the palette goes with the record).
  ULONG palette_mode = 0;
  std::vector<ULONG>& palette = r->palette;
  palette.assign(256, 0);
  const ULONG palette_count =
      devinfo.hpalDefault != nullptr ? RarivaGdiPaletteEntries(devinfo.hpalDefault, &palette_mode, palette.data(), 256) : 0;
  palette.resize(palette_mode == PAL_INDEXED ? palette_count : 0);
  HSURF surface = ddi.enable_surface(pdev);
  if (surface == nullptr) return r->Fail("DrvEnableSurface failed");
  SURFOBJ* so = EngLockSurface(surface);
  RarivaGdiSurfaceInfo surface_info{};
  RarivaGdiQuerySurface(surface, &surface_info);
  constexpr FLONG kHooksNeeded = 0x3A5FF;
  if (so == nullptr || (surface_info.hooks & kHooksNeeded) != kHooksNeeded) return r->Fail("surface lacks its hooks");
  const SIZEL page = {LONG(gdi.ulHorzRes), LONG(gdi.ulVertRes)};

  std::vector<Failure>& failures = r->failures;
  Totals& totals = r->totals;
  std::vector<CheckPage>& check_pages = r->check_pages;
  Font& font = r->font;
  font.height = std::max<int32_t>(12, o.dpi / 12);

  // The job: the spooler's document, then the driver's.
  const std::u16string doc_name = u"rariva sample";
  std::u16string doc_copy = doc_name;
  DOC_INFO_1W doc{doc_copy.data(), nullptr, nullptr};
  const DWORD job = r->job = StartDocPrinterW(printer, 1, reinterpret_cast<BYTE*>(&doc));
  if (job == 0) return r->Fail("StartDocPrinterW failed");
  char job_file[4096] = {};
  RarivaSpoolerJobFile(job, job_file, sizeof job_file);
  bool ok = ddi.start_doc(so, doc_copy.data(), job) != FALSE;
  if (!ok) failures.push_back({"DrvStartDoc", GetLastError()});

  for (size_t i = 0; ok && i < images.size(); ++i) {
    PageStats st{};
    st.decode_ms = decode_ms[i];
    const auto page0 = std::chrono::steady_clock::now();
    // The driver gets the enciphered rows; the reference keeps drawing the plain image.
    PageImage enciphered;
    PageImage* sent = &images[i];
    if (o.encipher && images[i].bits == 24) {
      enciphered = images[i];
      const source_cipher::Encipherer e(kHostKeyValue, kHostCounter);
      e.Rows(enciphered.pixels.data(), int64_t(enciphered.stride), 0, int(enciphered.width * 3), int(enciphered.height));
      if (!e.ok) {
        failures.push_back({"enciphering the page", 0});
        ok = false;
        break;
      }
      sent = &enciphered;
    }
    Source source;
    if (!MakeSource(sent, devinfo.hpalDefault, &source)) {
      failures.push_back({"EngCreateBitmap", GetLastError()});
      ok = false;
      break;
    }
    // A JPEG or PNG page the driver takes undecoded goes to it as its file's bytes, with the
    // translation of the colours it decodes to (24-bit B, G, R) for the device, as GDI hands
    // it over (a palette device, such as the 1-bit band of a grey job, needs one).
    std::vector<uint8_t> encoded;
    Source pass_colours;  // only its translation
    SURFOBJ pass{};
    SURFOBJ* page_source = source.so;
    XLATEOBJ* page_xlate = source.xlate;
    if (o.passthrough) {
      std::ifstream f(o.pages[i], std::ios::binary);
      encoded.assign(std::istreambuf_iterator<char>(f), {});
      const bool png = encoded.size() >= 8 && encoded[0] == 0x89 && encoded[1] == 'P';
      const bool jpeg = encoded.size() >= 3 && encoded[0] == 0xFF && encoded[1] == 0xD8;
      if ((png || jpeg) && ddi.query_device_support(so, nullptr, nullptr, png ? QDS_CHECKPNGFORMAT : QDS_CHECKJPEGFORMAT,
                                                    ULONG(encoded.size()), encoded.data(), 0, nullptr)) {
        pass.sizlBitmap = {LONG(images[i].width), LONG(images[i].height)};
        pass.iBitmapFormat = png ? BMF_PNG : BMF_JPEG;
        pass.pvBits = encoded.data();
        pass.cjBits = ULONG(encoded.size());
        if (!MakeTranslation(24, {}, devinfo.hpalDefault, &pass_colours.xlate)) {
          failures.push_back({"the pass-through translation", 0});
          ok = false;
          break;
        }
        page_source = &pass;
        page_xlate = pass_colours.xlate;
      }
    }
    RECTL dest{};
    const std::string caption = "PAGE " + std::to_string(i + 1) + "/" + std::to_string(images.size()) + " " +
                                images[i].name;
    const std::vector<Op> ops = BuildDisplayList(images[i], page, o.place, &font, caption, &dest);
    const bool one_to_one = dest.right - dest.left == LONG(images[i].width) && dest.bottom - dest.top == LONG(images[i].height);
    check_pages.push_back({ops, one_to_one});
    Player player{&ddi, so, page_source, page_xlate, {0, 0, LONG(images[i].width), LONG(images[i].height)}, o.hook,
                  {kInk, nullptr, 0}, &failures, &st,
                  o.abort_page == int(i + 1) ? o.abort_band : -1};
    if (!ddi.start_page(so)) {
      failures.push_back({"DrvStartPage", GetLastError()});
      ok = false;
      break;
    }
    RarivaGdiQuerySurface(surface, &surface_info);
    if (surface_info.banding) {
      POINTL org{};
      if (!ddi.start_banding(so, &org)) {
        failures.push_back({"DrvStartBanding", GetLastError()});
        ok = false;
      }
      for (uint32_t n = 0; ok && !(org.x == -1 && org.y == -1); ++n) {
        if (n >= kMaxBands) {
          failures.push_back({"DrvNextBand (no end)", 0});
          ok = false;
          break;
        }
        // Band sizes may change from band to band: ask every time.
        PerBand pbi{};
        SIZEL size = so->sizlBitmap;
        if (ddi.per_band(so, reinterpret_cast<PERBANDINFO*>(&pbi)) == 1) size = pbi.szlBand;
        const uint32_t calls = st.calls;
        ++st.bands;
        if (!player.Play(ops, org, size, n)) ok = false;
        if (st.calls > calls) ++st.drawn;
        else ++st.blank;
        const auto b0 = std::chrono::steady_clock::now();
        if (!ddi.next_band(so, &org)) {
          failures.push_back({"DrvNextBand", GetLastError()});
          ok = false;
        }
        st.bands_ms += Ms(std::chrono::steady_clock::now() - b0);
      }
    } else {
      st.bands = 1;
      if (!player.Play(ops, {0, 0}, page, 0)) ok = false;
      ++st.drawn;
      const auto b0 = std::chrono::steady_clock::now();
      if (!ddi.send_page(so)) {
        failures.push_back({"DrvSendPage", GetLastError()});
        ok = false;
      }
      st.bands_ms += Ms(std::chrono::steady_clock::now() - b0);
    }
    st.page_ms = Ms(std::chrono::steady_clock::now() - page0) + st.decode_ms;
    RarivaSpoolerJobFile(job, job_file, sizeof job_file);  // the spooler's cached bytes into the file
    st.spool_bytes = FileBytes(job_file);
    const uint64_t raw = uint64_t(page.cx) * page.cy * 3;
    const uint64_t page_bytes = st.spool_bytes - totals.spool_bytes;
    totals.spool_bytes = st.spool_bytes;
    if (verbose)
      std::fprintf(stderr,
                 "page %zu/%zu %s %ux%u@%u %s %ldx%ld | bands %u (%u drawn, %u blank) hook calls %u | spool %s B "
                 "%.1f:1 | decode %.0f ms draw %.0f ms (eng %.0f) bands %.0f ms page %.0f ms\n",
                 i + 1, images.size(), images[i].name.c_str(), images[i].width, images[i].height, o.dpi,
                 o.place == Place::kFit ? "fit" : "actual", long(dest.right - dest.left), long(dest.bottom - dest.top),
                 st.bands, st.drawn, st.blank, st.calls, Thousands(page_bytes).c_str(),
                 page_bytes ? double(raw) / double(page_bytes) : 0.0, st.decode_ms, st.draw_ms, st.eng_ms, st.bands_ms,
                 st.page_ms);
    totals.per_page.push_back(st);
    ++totals.pages;
  }
  // Whatever failed, the close paths run.
  if (!ddi.end_doc(so, 0)) failures.push_back({"DrvEndDoc", GetLastError()});
  EndDocPrinter(printer);
  totals.spool_bytes = FileBytes(job_file);
  EngUnlockSurface(so);
  ddi.disable_surface(pdev);
  ddi.disable_pdev(pdev);
  RarivaGdiBindDevice(hdev, nullptr);
  ClosePrinter(printer);

  // The job's bytes, where the caller wants them.
  if (job_file[0] != 0 && out_path != job_file) {
    std::ifstream in(job_file, std::ios::binary);
    std::ofstream out(out_path, std::ios::binary);
    std::vector<char> buf(1 << 16);
    while (in && out) {
      in.read(buf.data(), std::streamsize(buf.size()));
      out.write(buf.data(), in.gcount());
    }
    if (!out) failures.push_back({"copy of the job file", DWORD(errno)});
  }
  return r->failures.empty() ? 0 : kExitDdi;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  bool help = false;
  if (!ParseOptions(argc, argv, &o, &help)) return Usage();
  if (help) {
    std::printf("%s\n%s", kSynopsis, kHelp);
    return 0;
  }
  // The driver deciphers every source once deciphering is on, a decoded JPEG or PNG too, and
  // the host cannot encipher an encoded file's rows: the pair would print noise.
  if (o.passthrough && o.encipher) {
    std::fprintf(stderr, "rariva-host: --passthrough and --encipher cannot go together\n");
    return Usage();
  }
  // The tap is one file for the process: jobs side by side would interleave their pages in
  // it, and the check then held the mix against the first job's pages.
  if (o.jobs > 1 && (o.check || !o.tap.empty())) {
    std::fprintf(stderr, "rariva-host: --check and --tap take a single job (--jobs compares every job with the first, "
                         "byte for byte)\n");
    return Usage();
  }
  const auto wall0 = std::chrono::steady_clock::now();
  const double cpu0 = CpuSeconds();

  if (!o.make_sample.empty()) {
    mkdir(o.make_sample.c_str(), 0755);
    const auto paths = WriteSampleDocument(o.make_sample, o.dpi);
    for (const std::string& p : paths) std::printf("%s\n", p.c_str());
    return paths.empty() ? kExitUsage : 0;
  }
  const std::string out_folder = FolderOf(o.out);
  // The files the run writes at its end: a folder that takes none is an input error now, not
  // a failure after the job has printed (or, for the report, no failure at all).
  for (const std::string* path : {&o.out, &o.report}) {
    if (!path->empty() && access(FolderOf(*path).c_str(), W_OK) != 0) {
      std::fprintf(stderr, "rariva-host: cannot write %s: %s\n", path->c_str(), std::strerror(errno));
      return kExitUsage;
    }
  }
  if (o.pages.empty()) {
    // The sample document, written beside the job file.
    const std::string folder = out_folder + "/sample";
    mkdir(folder.c_str(), 0755);
    o.pages = WriteSampleDocument(folder, o.dpi);
    if (o.pages.empty()) {
      std::fprintf(stderr, "rariva-host: cannot write the sample document into %s\n", folder.c_str());
      return kExitUsage;
    }
  }
  // Decode every page before the job starts: a bad file is an input error, not a half job.
  std::vector<PageImage> images(o.pages.size());
  std::vector<double> decode_ms(o.pages.size());
  for (size_t i = 0; i < o.pages.size(); ++i) {
    std::string error;
    const auto t0 = std::chrono::steady_clock::now();
    if (!LoadPageImage(o.pages[i], &images[i], &error)) {
      std::fprintf(stderr, "rariva-host: %s: %s\n", o.pages[i].c_str(), error.c_str());
      return kExitUsage;
    }
    decode_ms[i] = Ms(std::chrono::steady_clock::now() - t0);
    // With deciphering on the driver deciphers every source and cannot read rows of fewer
    // than 24 bits: such a page failed its drawing in the middle of the job.
    if (o.encipher && images[i].bits != 24) {
      std::fprintf(stderr, "rariva-host: %s: --encipher takes 24-bit pages only (this one has %u bits a pixel)\n",
                   o.pages[i].c_str(), unsigned(images[i].bits));
      return kExitUsage;
    }
  }
  if (!o.sets.empty() || !o.caps.empty() || o.encipher) {
    const std::string model = o.out + ".model";
    if (!WriteModelCopy(o, model)) {
      std::fprintf(stderr, "rariva-host: cannot write the altered model file %s\n", model.c_str());
      return kExitUsage;
    }
    setenv(kModelFileVariable, model.c_str(), 1);
  }
  if (o.check && o.tap.empty()) o.tap = o.out + ".tap";
  if (!o.tap.empty()) {
    std::remove(o.tap.c_str());  // the tap appends page after page
    setenv(kTapoTapVariable, o.tap.c_str(), 1);
  }

  if (!HoldStandInRoot()) {
    std::fprintf(stderr, "rariva-host: cannot lock the stand-in root %s\n", PlatformRoot().c_str());
    return kExitUsage;
  }

  // stdout belongs to the driver (its per-page fill-class report).
  std::fflush(stdout);
  const int saved_stdout = dup(1);
  const int sink = open(o.driver_stdout.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (sink < 0) {
    std::fprintf(stderr, "rariva-host: cannot open %s\n", o.driver_stdout.c_str());
    return kExitUsage;
  }
  dup2(sink, 1);
  close(sink);

  // The installer's part: the printer, its driver files and its default device mode.
  const std::u16string driver_file = Utf8ToWide(RARIVA_DRIVER_FILE);
  // The driver's files lie in one folder, as a driver package's do: its sibling modules
  // (output module, add-on, decoder) are found beside it.
  const std::u16string driver_path = HostPathToWin(BinFolder() + "/" + RARIVA_DRIVER_FILE);
  const std::u16string config_path = HostPathToWin(BinFolder() + "/zorkui64.dll");
  const std::u16string data_file = HostPathToWin(BinFolder() + "/" + kModelLibraryFile);
  RarivaSpoolerReset();
  RarivaPrinterSetup setup{};
  setup.printer_name = kPrinterName;
  setup.port_name = u"USB001";
  setup.driver_name = kDriverName;
  setup.driver_path = driver_path.c_str();
  setup.data_file = data_file.c_str();
  setup.config_file = config_path.c_str();
  setup.print_processor = u"winprint";
  setup.attributes = PRINTER_ATTRIBUTE_LOCAL;
  auto fail = [&](const char* what) {
    std::fprintf(stderr, "rariva-host: %s (error %u)\n", what, static_cast<unsigned>(GetLastError()));
    return kExitDdi;
  };
  if (!RarivaSpoolerAddPrinter(&setup)) return fail("cannot install the printer");
  if (o.encipher) {
    // The enciphering side's initial counter, where the driver reads it.
    const std::u16string key = std::u16string(u"SOFTWARE\\Mirel\\Dozor\\PrinterDriverInstaller\\") + kDriverName;
    HKEY k = nullptr;
    const bool stored = RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr) ==
                            ERROR_SUCCESS &&
                        RegSetValueExW(k, u"SourceCounter", 0, REG_BINARY, kHostCounter.data(), DWORD(kHostCounter.size())) ==
                            ERROR_SUCCESS;
    if (k != nullptr) RegCloseKey(k);
    if (!stored) return fail("cannot store the source counter");
  }

  HMODULE driver = LoadLibraryW(driver_file.c_str());
  if (driver == nullptr) return fail("cannot load " RARIVA_DRIVER_FILE);
  auto enable = ProcAs<EnableDriverProc>(GetProcAddress(driver, "DrvEnableDriver"));
  auto query = ProcAs<QueryDriverInfoProc>(GetProcAddress(driver, "DrvQueryDriverInfo"));
  auto disable = ProcAs<DisableDriverProc>(GetProcAddress(driver, "DrvDisableDriver"));
  if (enable == nullptr || query == nullptr || disable == nullptr) return fail("driver lacks an entry point");
  DRVENABLEDATA data{};
  if (!enable(DDI_DRIVER_VERSION_NT5, sizeof data, &data)) return fail("DrvEnableDriver failed");
  auto hook = [&](ULONG index) -> PFN {
    for (ULONG i = 0; i < data.c; ++i)
      if (data.pdrvfn[i].iFunc == index) return data.pdrvfn[i].pfn;
    return nullptr;
  };
  Ddi ddi{};
  ddi.enable_pdev = reinterpret_cast<EnablePdevProc>(hook(INDEX_DrvEnablePDEV));
  ddi.complete_pdev = reinterpret_cast<CompletePdevProc>(hook(INDEX_DrvCompletePDEV));
  ddi.disable_pdev = reinterpret_cast<DisablePdevProc>(hook(INDEX_DrvDisablePDEV));
  ddi.enable_surface = reinterpret_cast<EnableSurfaceProc>(hook(INDEX_DrvEnableSurface));
  ddi.disable_surface = reinterpret_cast<DisableSurfaceProc>(hook(INDEX_DrvDisableSurface));
  ddi.start_doc = reinterpret_cast<StartDocProc>(hook(INDEX_DrvStartDoc));
  ddi.start_page = reinterpret_cast<SurfaceProc>(hook(INDEX_DrvStartPage));
  ddi.send_page = reinterpret_cast<SurfaceProc>(hook(INDEX_DrvSendPage));
  ddi.end_doc = reinterpret_cast<EndDocProc>(hook(INDEX_DrvEndDoc));
  ddi.start_banding = reinterpret_cast<BandProc>(hook(INDEX_DrvStartBanding));
  ddi.next_band = reinterpret_cast<BandProc>(hook(INDEX_DrvNextBand));
  ddi.per_band = reinterpret_cast<PerBandProc>(hook(INDEX_DrvQueryPerBandInfo));
  ddi.bitblt = reinterpret_cast<BitBltProc>(hook(INDEX_DrvBitBlt));
  ddi.copybits = reinterpret_cast<CopyBitsProc>(hook(INDEX_DrvCopyBits));
  ddi.stretchblt = reinterpret_cast<StretchBltProc>(hook(INDEX_DrvStretchBlt));
  ddi.plgblt = reinterpret_cast<PlgBltProc>(hook(INDEX_DrvPlgBlt));
  ddi.textout = reinterpret_cast<TextOutProc>(hook(INDEX_DrvTextOut));
  ddi.strokepath = reinterpret_cast<StrokePathProc>(hook(INDEX_DrvStrokePath));
  ddi.query_device_support = reinterpret_cast<QueryDeviceSupportProc>(hook(INDEX_DrvQueryDeviceSupport));
  for (PFN p : {PFN(ddi.enable_pdev), PFN(ddi.complete_pdev), PFN(ddi.disable_pdev), PFN(ddi.enable_surface),
                PFN(ddi.disable_surface), PFN(ddi.start_doc), PFN(ddi.start_page), PFN(ddi.send_page),
                PFN(ddi.end_doc), PFN(ddi.start_banding), PFN(ddi.next_band), PFN(ddi.per_band), PFN(ddi.bitblt),
                PFN(ddi.copybits), PFN(ddi.stretchblt), PFN(ddi.plgblt), PFN(ddi.textout), PFN(ddi.strokepath), PFN(ddi.query_device_support)}) {
    if (p == nullptr) return fail("hook table lacks a hook");
  }
  DWORD info = 0, needed = 0;
  if (!query(DRVQUERY_USERMODE, &info, sizeof info, &needed)) return fail("DrvQueryDriverInfo failed");

  if (o.guid_seed != 0) RarivaGuidSeed(o.guid_seed);
  // Each job on a device record of its own; --jobs runs them side by side on threads.
  std::vector<JobResult> results(size_t(o.jobs));
  std::vector<std::string> outs(size_t(o.jobs));
  for (int j = 0; j < o.jobs; ++j) outs[size_t(j)] = o.jobs == 1 ? o.out : o.out + "." + std::to_string(j + 1);
  {
    std::vector<std::thread> threads;
    for (int j = 1; j < o.jobs; ++j)
      threads.emplace_back([&, j] {
        RunJob(o, ddi, images, decode_ms, reinterpret_cast<HDEV>(reinterpret_cast<uintptr_t>(kHostHdev) + j), outs[size_t(j)],
               false, &results[size_t(j)]);
      });
    RunJob(o, ddi, images, decode_ms, kHostHdev, outs[0], true, &results[0]);
    for (std::thread& t : threads) t.join();
  }
  disable();
  std::vector<Failure> failures;
  for (const JobResult& jr : results) failures.insert(failures.end(), jr.failures.begin(), jr.failures.end());
  if (!FreeLibrary(driver)) failures.push_back({"FreeLibrary", GetLastError()});
  const JobResult& first = results[0];
  const Totals& totals = first.totals;
  const DWORD job = first.job;
  int exit_code = 0;
  // Jobs side by side must print what one job alone prints.
  for (int j = 1; j < o.jobs; ++j) {
    std::ifstream a(outs[0], std::ios::binary), b(outs[size_t(j)], std::ios::binary);
    const std::string da((std::istreambuf_iterator<char>(a)), {}), db((std::istreambuf_iterator<char>(b)), {});
    if (da != db) {
      std::fprintf(stderr, "rariva-host: job %d printed other bytes than job 1\n", j + 1);
      exit_code = kExitMismatch;
    }
  }
  std::fflush(stdout);
  dup2(saved_stdout, 1);
  close(saved_stdout);

  for (const Failure& f : failures)
    std::fprintf(stderr, "rariva-host: %s returned FALSE (error %u)\n", f.hook.c_str(), unsigned(f.error));
  if (!failures.empty()) exit_code = kExitDdi;
  if (o.check && exit_code == 0) {
    const SIZEL page = {LONG(first.gdi.ulHorzRes), LONG(first.gdi.ulVertRes)};
    if (CheckTap(o.tap, first.check_pages, images, page, first.gdi.ptlPhysOffset, first.gdi.szlPhysSize, o.landscape,
                 first.palette, o.copies) != 0)
      exit_code = kExitMismatch;
  }
  const double wall = Ms(std::chrono::steady_clock::now() - wall0) / 1000.0;
  const double cpu = CpuSeconds() - cpu0;
  const long rss = PeakRssKb();
  std::fprintf(stderr, "job %u: %u pages, spool %s B -> %s | wall %.2f s cpu %.2f s | %.2f pages/s | peak RSS %ld KB | "
               "errors %zu\n",
               unsigned(job), totals.pages, Thousands(totals.spool_bytes).c_str(), outs[0].c_str(), wall, cpu,
               wall > 0 ? totals.pages / wall : 0.0, rss, failures.size());
  if (!o.report.empty()) {
    std::ofstream r(o.report);
    r << Json(o, totals, images, wall, cpu, rss, failures.size());
  }
  return exit_code;
}
