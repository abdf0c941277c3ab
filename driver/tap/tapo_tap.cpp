// The TAPO tap of test builds: a link-time wrapper over the front door's page start and row
// feed inside the driver module, so that a host, which sees only the driver's exports, can
// compare what the driver fed the engine with a reference rendering. Switched on by
// RARIVA_TAPO_TAP naming a file; each page appends a record header and then its rows exactly
// as fed. Off, it only passes the calls on.
#include <cstdio>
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
std::mutex g_lock;
FILE* g_file = nullptr;
uint32_t g_row_step = 0;

FILE* TapFile() {
  if (g_file == nullptr) {
    const char* path = std::getenv(kTapoTapVariable);
    if (path != nullptr && *path != 0) g_file = std::fopen(path, "ab");
  }
  return g_file;
}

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
    if (FILE* f = TapFile()) {
      TapoTapPage page{};
      std::memcpy(page.ttp_Magic, kTapoTapMagic, sizeof page.ttp_Magic);
      page.ttp_Width = desc->tpd_Width;
      page.ttp_Height = desc->tpd_Height;
      page.ttp_RowStep = desc->tpd_RowStep;
      page.ttp_Format = desc->tpd_Format;
      std::fwrite(&page, sizeof page, 1, f);
      std::fflush(f);
      g_row_step = desc->tpd_RowStep;
    }
  }
  return ok;
}

bool __wrap__Z14TAPO_put_linesP12TAPO_ContextPKhjPj(TAPO_Context* ctx, const uint8_t* rows, uint32_t count,
                                                     uint32_t* status) {
  {
    std::lock_guard<std::mutex> hold(g_lock);
    if (FILE* f = TapFile(); f != nullptr && rows != nullptr && count != 0 && g_row_step != 0) {
      std::fwrite(rows, g_row_step, count, f);
      std::fflush(f);
    }
  }
  return __real__Z14TAPO_put_linesP12TAPO_ContextPKhjPj(ctx, rows, count, status);
}

}  // extern "C"
