// The TAPO tap of test builds: a link-time wrapper over the front door's page start and row
// feed inside the driver module, so that a host, which sees only the driver's exports, can
// compare what the driver fed the engine with a reference rendering. Switched on by
// RARIVA_TAPO_TAP naming a file; each page appends a record header and then its rows exactly
// as fed. Off, it only passes the calls on.
//
// A job of 999 copies feeds the same page 999 times: rows that equal the page before's, row
// for row, are not written again; the page's record says so instead (kTapoTapRepeatMagic),
// so the tap grows with what was drawn, not with the copy count. The rows of a copy are
// compared with the page before's as they come (read back from the tap file); at the first
// row that differs, the rows so far are copied from it and the page goes on as any other.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "arr_tapo/tapo.h"
#include "driver/tap/tapo_tap.h"

extern "C" {
bool __real__Z15TAPO_start_pageP12TAPO_ContextPK19TAPO_PageDescriptorPK18TAPO_OutputOptionsPFbP16TAPO_OutputChunkEPvPhjPFbijiPKiEPj(
    TAPO_Context* ctx, const TAPO_PageDescriptor* desc, const TAPO_OutputOptions* options, TAPO_OutputFn output,
    void* output_user, uint8_t* buffer, uint32_t buffer_size, TAPO_ColourClassFn colour_classes, uint32_t* status);
bool __real__Z14TAPO_put_linesP12TAPO_ContextPKhjPj(TAPO_Context* ctx, const uint8_t* rows, uint32_t count,
                                                     uint32_t* status);
}

namespace {

// One tap file for the process; pages of one document follow each other on GDI's thread.
struct Tap {
  int fd = -2;           // -2 not opened yet, -1 off
  uint64_t end = 0;      // where the next bytes go
  TapoTapPage page{};    // the open page's record
  uint64_t page_at = 0;  // where its record lies
  uint64_t fed = 0;      // rows of the open page fed so far
  // The last page whose rows the file holds whole, where they start; and whether the open
  // page is, so far, a repeat of it (its rows then not written).
  bool have_last = false;
  TapoTapPage last{};
  uint64_t last_rows = 0;
  bool repeat = false;
};

std::mutex g_lock;
Tap g_tap;
uint8_t g_chunk[65536];  // rows read back from the file, under g_lock

bool Write(Tap* t, const void* bytes, uint64_t n) {
  const auto* p = static_cast<const uint8_t*>(bytes);
  while (n > 0) {
    const ssize_t w = pwrite(t->fd, p, n, off_t(t->end));
    if (w <= 0) return false;
    p += w, n -= uint64_t(w), t->end += uint64_t(w);
  }
  return true;
}

bool ReadBack(const Tap& t, uint64_t at, uint8_t* out, size_t n) {
  while (n > 0) {
    const ssize_t r = pread(t.fd, out, n, off_t(at));
    if (r <= 0) return false;
    out += r, n -= size_t(r), at += uint64_t(r);
  }
  return true;
}

Tap* TapFile() {
  if (g_tap.fd == -2) {
    const char* path = std::getenv(kTapoTapVariable);
    g_tap.fd = path != nullptr && *path != 0 ? open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0666) : -1;
    if (g_tap.fd >= 0) {
      const off_t size = lseek(g_tap.fd, 0, SEEK_END);
      g_tap.end = size > 0 ? uint64_t(size) : 0;
    }
  }
  return g_tap.fd >= 0 ? &g_tap : nullptr;
}

// The open repeat becomes a page of its own: the rows that matched, copied from the page
// before, follow its record.
void EndRepeat(Tap* t) {
  t->repeat = false;
  uint64_t left = t->fed * t->page.ttp_RowStep, from = t->last_rows;
  t->last = t->page;
  t->last_rows = t->end;
  while (left > 0) {
    const size_t n = size_t(left < sizeof g_chunk ? left : sizeof g_chunk);
    if (!ReadBack(*t, from, g_chunk, n) || !Write(t, g_chunk, n)) return;
    from += n, left -= n;
  }
}

// Whether rows equal the page before's from the open page's row `fed` on.
bool RowsRepeat(const Tap& t, const uint8_t* rows, uint32_t count) {
  if (t.fed + count > t.page.ttp_Height) return false;
  uint64_t left = uint64_t(count) * t.page.ttp_RowStep, at = t.last_rows + t.fed * t.page.ttp_RowStep;
  while (left > 0) {
    const size_t n = size_t(left < sizeof g_chunk ? left : sizeof g_chunk);
    if (!ReadBack(t, at, g_chunk, n) || std::memcmp(g_chunk, rows, n) != 0) return false;
    rows += n, at += n, left -= n;
  }
  return true;
}

// A copy left open when the module goes (a job stopped in the middle of a page) keeps the
// rows it was fed.
struct FlushAtUnload {
  ~FlushAtUnload() {
    std::lock_guard<std::mutex> hold(g_lock);
    if (g_tap.fd >= 0 && g_tap.repeat) EndRepeat(&g_tap);
  }
} g_flush_at_unload;

}  // namespace

extern "C" {

bool __wrap__Z15TAPO_start_pageP12TAPO_ContextPK19TAPO_PageDescriptorPK18TAPO_OutputOptionsPFbP16TAPO_OutputChunkEPvPhjPFbijiPKiEPj(
    TAPO_Context* ctx, const TAPO_PageDescriptor* desc, const TAPO_OutputOptions* options, TAPO_OutputFn output,
    void* output_user, uint8_t* buffer, uint32_t buffer_size, TAPO_ColourClassFn colour_classes, uint32_t* status) {
  const bool ok =
      __real__Z15TAPO_start_pageP12TAPO_ContextPK19TAPO_PageDescriptorPK18TAPO_OutputOptionsPFbP16TAPO_OutputChunkEPvPhjPFbijiPKiEPj(
          ctx, desc, options, output, output_user, buffer, buffer_size, colour_classes, status);
  std::lock_guard<std::mutex> hold(g_lock);
  if (ok && desc != nullptr) {
    if (Tap* t = TapFile()) {
      // A page left before its last row: its rows so far are written out, and a page of
      // fewer rows than its height is no page to repeat.
      if (t->repeat) EndRepeat(t);
      if (t->fed != t->page.ttp_Height) t->have_last = false;
      TapoTapPage page{};
      std::memcpy(page.ttp_Magic, kTapoTapMagic, sizeof page.ttp_Magic);
      page.ttp_Width = desc->tpd_Width;
      page.ttp_Height = desc->tpd_Height;
      page.ttp_RowStep = desc->tpd_RowStep;
      page.ttp_Format = desc->tpd_Format;
      t->page = page;
      t->page_at = t->end;
      t->fed = 0;
      Write(t, &page, sizeof page);
      t->repeat = t->have_last && TapoTapSameGeometry(page, t->last) && page.ttp_Height != 0 && page.ttp_RowStep != 0;
      if (!t->repeat) {
        t->have_last = true;
        t->last = page;
        t->last_rows = t->end;
      }
    }
  }
  return ok;
}

bool __wrap__Z14TAPO_put_linesP12TAPO_ContextPKhjPj(TAPO_Context* ctx, const uint8_t* rows, uint32_t count,
                                                     uint32_t* status) {
  {
    std::lock_guard<std::mutex> hold(g_lock);
    if (Tap* t = TapFile(); t != nullptr && rows != nullptr && count != 0 && t->page.ttp_RowStep != 0) {
      if (t->repeat && !RowsRepeat(*t, rows, count)) EndRepeat(t);
      if (!t->repeat) Write(t, rows, uint64_t(count) * t->page.ttp_RowStep);
      t->fed += count;
      // The last row of a repeat: its record says so, and the page before stays the one to
      // repeat.
      if (t->repeat && t->fed == t->page.ttp_Height) {
        t->repeat = false;
        if (pwrite(t->fd, kTapoTapRepeatMagic, sizeof kTapoTapRepeatMagic, off_t(t->page_at)) != 4) t->have_last = false;
      }
    }
  }
  return __real__Z14TAPO_put_linesP12TAPO_ContextPKhjPj(ctx, rows, count, status);
}

}  // extern "C"
