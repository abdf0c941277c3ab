// Stand-in for the driver package's add-on image-processing library. Its start and stop
// really run: they check what the driver hands them and keep a session count. Processing
// leaves every band as it is unless asked otherwise. Settings that steer it for tests:
//   RARIVA_ADDON_FAIL_START=1    the start entry refuses (the driver then does not load);
//   RARIVA_ADDON_LOG=<file>      each entry call appends its name to that file;
//   RARIVA_ADDON_INVERT=1        processing inverts every byte of the band's pixels;
//   RARIVA_ADDON_FAIL_PROCESS=1  processing refuses every band.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "driver/imaging/addon_abi.h"
#include "platform/win_base.h"

namespace {

constexpr int32_t kOk = 0;
constexpr int32_t kRefused = 1;
constexpr int32_t kBadArgument = 2;

bool g_started = false;
uint64_t g_next_session = 1;

void Log(const char* what) {
  const char* path = std::getenv("RARIVA_ADDON_LOG");
  if (path == nullptr || path[0] == 0) return;
  if (FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "%s\n", what);
    std::fclose(f);
  }
}

bool StartBlockValid(const AddOnStartBlock* b) {
  if (b == nullptr || b->asb_Size != kAddOnStartBlockSize || b->asb_Kind != kAddOnStartKind ||
      b->asb_Code != kAddOnStartCode || b->asb_Constant == nullptr) {
    return false;
  }
  static constexpr uint8_t kZero[kAddOnStartConstantZeroBytes] = {};
  return std::memcmp(b->asb_Constant, kZero, sizeof kZero) == 0;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int32_t AddOnStart(const AddOnStartBlock* start) {
  Log("start");
  const char* fail = std::getenv("RARIVA_ADDON_FAIL_START");
  if (fail != nullptr && std::strcmp(fail, "1") == 0) return kRefused;
  if (!StartBlockValid(start)) return kBadArgument;
  g_started = true;
  return kOk;
}

__attribute__((visibility("default"))) int32_t AddOnStop(uint64_t) {
  Log("stop");
  if (!g_started) return kRefused;
  g_started = false;
  return kOk;
}

__attribute__((visibility("default"))) int32_t AddOnOpenSession(void*, uint64_t, uint64_t, uint64_t* handle) {
  Log("open");
  if (!g_started || handle == nullptr) return kBadArgument;
  *handle = g_next_session++;
  return kOk;
}

__attribute__((visibility("default"))) int32_t AddOnCloseSession(uint64_t handle) {
  Log("close");
  return handle != 0 ? kOk : kBadArgument;
}

__attribute__((visibility("default"))) int32_t AddOnSetParams(uint64_t handle, const AddOnParamBlock* params) {
  Log("params");
  return handle != 0 && params != nullptr && params->apb_Size == sizeof(AddOnParamBlock) ? kOk : kBadArgument;
}

__attribute__((visibility("default"))) int32_t AddOnEndParams(uint64_t handle) {
  Log("end-params");
  return handle != 0 ? kOk : kBadArgument;
}

bool Setting(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && std::strcmp(v, "1") == 0;
}

// Inverts the band through its descriptor: every byte of each row's pixels.
int32_t InvertBand(const AddOnImageBlock* block) {
  const AddOnImageDescriptor* d = block->aib_Descriptor;
  if (block->aib_Size != kAddOnImageBlockSize || d == nullptr || d->aid_Scan0 == nullptr || d->aid_BandWidth < 0 ||
      d->aid_BandHeight < 0 || d->aid_One != 1 || d->aid_Status == nullptr) {
    return kBadArgument;
  }
  const size_t bytes = (static_cast<size_t>(d->aid_BandWidth) * d->aid_Bits + 7) / 8;
  for (int32_t y = 0; y < d->aid_BandHeight; ++y) {
    auto* row = static_cast<uint8_t*>(d->aid_Scan0) + static_cast<ptrdiff_t>(y) * d->aid_Delta;
    for (size_t i = 0; i < bytes; ++i) row[i] = static_cast<uint8_t>(~row[i]);
  }
  return kOk;
}

__attribute__((visibility("default"))) int32_t AddOnProcess(uint64_t handle, void* image_block, uint64_t) {
  Log("process");
  if (handle == 0 || image_block == nullptr) return kBadArgument;
  if (Setting("RARIVA_ADDON_FAIL_PROCESS")) return kRefused;
  if (Setting("RARIVA_ADDON_INVERT")) return InvertBand(static_cast<const AddOnImageBlock*>(image_block));
  return kOk;
}

__attribute__((visibility("default"))) int32_t AddOnFinish(uint32_t* status, void*, uint64_t handle) {
  Log("finish");
  if (status != nullptr) *status = 0;
  return handle != 0 ? kOk : kBadArgument;
}

// Entry points the driver binds but never calls.
__attribute__((visibility("default"))) int32_t AddOnReserved() { return kOk; }

#define RESERVED(n) {n, "AddOnReserved"}
extern __attribute__((visibility("default"))) const RarivaOrdinalEntry RarivaOrdinalTable[] = {
    {kAddOnOrdStart, "AddOnStart"},
    {kAddOnOrdStop, "AddOnStop"},
    {kAddOnOrdOpenSession, "AddOnOpenSession"},
    {kAddOnOrdSetParams, "AddOnSetParams"},
    {kAddOnOrdProcess, "AddOnProcess"},
    {kAddOnOrdEndParams, "AddOnEndParams"},
    {kAddOnOrdCloseSession, "AddOnCloseSession"},
    {kAddOnOrdFinish, "AddOnFinish"},
    RESERVED(302), RESERVED(314), RESERVED(315), RESERVED(510), RESERVED(511), RESERVED(512), RESERVED(513),
    RESERVED(514), RESERVED(515), RESERVED(516), RESERVED(517), RESERVED(518), RESERVED(519), RESERVED(520),
    RESERVED(521), RESERVED(522), RESERVED(523), RESERVED(524), RESERVED(525), RESERVED(526), RESERVED(527),
    RESERVED(528), RESERVED(529), RESERVED(530), RESERVED(531), RESERVED(532), RESERVED(533), RESERVED(534),
    RESERVED(535), RESERVED(536), RESERVED(537), RESERVED(538), RESERVED(539), RESERVED(540), RESERVED(543),
    {0, nullptr},
};
#undef RESERVED

}  // extern "C"
