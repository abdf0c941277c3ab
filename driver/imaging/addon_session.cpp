// The add-on library's per-job session: made with the renderer stage, told of each page
// at set-up and finish, handed each drawn band of a wanted page, closed with the stage.
#include <cstring>

#include "driver/ddi/page_flow.h"
#include "driver/ddi/pdev.h"
#include "driver/ddi/surface_utils.h"
#include "driver/imaging/addon.h"
#include "platform/win_base.h"

namespace {

constexpr uint32_t kSettingsAddOn = 0x2;  // the descriptor's settings bit asking for processing

bool DepthProcessed(uint32_t bits) { return bits == 8 || bits == 24 || bits == 48; }

uint32_t ModeOfOrientation(uint32_t orientation) {
  static constexpr uint32_t kModes[4] = {0, 2, 1, 3};
  return orientation < 4 ? kModes[orientation] : 0;
}

AddOnSession* SessionOf(const Pdev* pdev) { return static_cast<AddOnSession*>(pdev->pd_AddOnJob); }

}  // namespace

AddOnSession* AddOnSessionCreate() { return static_cast<AddOnSession*>(GlobalAlloc(GPTR, sizeof(AddOnSession))); }

int32_t AddOnSessionCheck(const AddOnImageDescriptor* d, AddOnSession* session) {
  if (d == nullptr || session == nullptr) return 0;
  session->aos_Wanted = 0;
  if (d->aid_Preview != 0 || !(d->aid_Settings & kSettingsAddOn) || !DepthProcessed(d->aid_Bits)) return 1;
  session->aos_Flags |= kAddOnSessionParamsPending;
  session->aos_Wanted = 1;
  return 1;
}

AddOnParamBlock* AddOnParamsBuild(const AddOnImageDescriptor* d) {
  auto* block = static_cast<AddOnParamBlock*>(GlobalAlloc(GPTR, sizeof(AddOnParamBlock)));
  if (block == nullptr) return nullptr;
  block->apb_Size = sizeof(AddOnParamBlock);
  block->apb_PageWidth = static_cast<uint32_t>(d->aid_PageWidth);
  block->apb_PageHeight = static_cast<uint32_t>(d->aid_PageHeight);
  block->apb_ResX = d->aid_ResX;
  block->apb_ResY = d->aid_ResY;
  block->apb_Mode = ModeOfOrientation(d->aid_Orientation);
  return block;
}

int32_t AddOnSessionApply(AddOnImageDescriptor* d, AddOnSession* session) {
  if (session == nullptr || d == nullptr || (session->aos_Flags & kAddOnSessionError)) return 0;
  if (d->aid_Drawn == 0 || session->aos_Wanted == 0 || !(d->aid_Settings & kSettingsAddOn)) return 1;
  if (!DepthProcessed(d->aid_Bits)) return 1;
  if (!(session->aos_Flags & kAddOnSessionOpen)) {
    session->aos_Handle = 0;
    session->aos_Self = session;
    if (AddOnCallOpenSession(session->aos_Area, 0, 0, &session->aos_Handle) != kAddOnOk) return 0;
    session->aos_Flags |= kAddOnSessionOpen | kAddOnSessionParamsPending | kAddOnSessionCloseNeeded;
  }
  if (session->aos_Flags & kAddOnSessionParamsPending) {
    if (!(session->aos_Flags & kAddOnSessionCloseNeeded)) return 0;
    AddOnParamBlock* params = AddOnParamsBuild(d);
    if (params == nullptr) return 0;
    const int32_t r = AddOnCallSetParams(session->aos_Handle, params);
    GlobalFree(params);
    if (r != kAddOnOk) return 0;
    session->aos_Flags |= kAddOnSessionEndParamsNeeded;
    session->aos_Flags &= ~kAddOnSessionParamsPending;
  }
  d->aid_Status = &session->aos_Status;
  auto* block = static_cast<AddOnImageBlock*>(GlobalAlloc(GPTR, sizeof(AddOnImageBlock)));
  if (block == nullptr) return 0;
  block->aib_Size = kAddOnImageBlockSize;
  block->aib_Descriptor = d;
  int32_t result = 0;
  if (AddOnCallProcess(session->aos_Handle, block) == kAddOnOk &&
      AddOnCallFinish(&session->aos_Status, session, session->aos_Handle) == kAddOnOk) {
    result = (session->aos_Flags & kAddOnSessionError) ? 0 : 1;
  }
  GlobalFree(block);
  return result;
}

int32_t AddOnSessionEnd(AddOnSession* session) {
  if (session == nullptr || session->aos_Wanted == 0 || !(session->aos_Flags & kAddOnSessionEndParamsNeeded)) return 1;
  session->aos_Flags &= ~kAddOnSessionEndParamsNeeded;
  // The next page sends its parameters again.
  session->aos_Flags |= kAddOnSessionParamsPending;
  return AddOnCallEndParams(session->aos_Handle) == kAddOnOk ? 1 : 0;
}

int32_t AddOnSessionClose(AddOnSession* session) {
  if (session == nullptr) return 1;
  int32_t result = 1;
  if (session->aos_Flags & kAddOnSessionCloseNeeded) {
    session->aos_Flags &= ~kAddOnSessionCloseNeeded;
    result = AddOnCallCloseSession(session->aos_Handle) == kAddOnOk ? 1 : 0;
  }
  GlobalFree(session);
  return result;
}

void AddOnFillDescriptor(const Pdev* pdev, const SURFOBJ* band, AddOnImageDescriptor* d) {
  std::memset(d, 0, sizeof *d);
  d->aid_DataFilePath = pdev->pd_AddOnPath;
  d->aid_Bits = pdev->pd_BitsPerPixel;
  d->aid_Orientation = pdev->pd_Orientation;
  d->aid_PaletteKind = pdev->pd_ColorMode;
  d->aid_Settings = (pdev->pd_Options & kOptAddOn) ? kSettingsAddOn : 0;
  d->aid_Preview = pdev->pd_PreviewMode;
  d->aid_ResX = pdev->pd_ResX;
  d->aid_ResY = pdev->pd_ResY;
  d->aid_PageWidth = static_cast<int32_t>(pdev->pd_ImageWidth);
  d->aid_PageHeight = static_cast<int32_t>(pdev->pd_ImageHeight);
  d->aid_BandX = pdev->pd_BandLeft;
  d->aid_BandY = pdev->pd_BandTop;
  d->aid_BandWidth = static_cast<int32_t>(pdev->pd_BandCx);
  d->aid_BandHeight = static_cast<int32_t>(pdev->pd_BandCy);
  d->aid_One = 1;
  if (band != nullptr) {
    d->aid_Drawn = 1;
    const uint32_t bits = SurfaceBitsPerPixel(band);
    if (bits != 0) d->aid_Bits = static_cast<uint16_t>(bits);
    d->aid_Scan0 = band->pvScan0;
    d->aid_Delta = band->lDelta;
  }
}

BOOL AddOnCreateJobSession(Pdev* pdev) {
  if (pdev == nullptr) return FALSE;
  if (pdev->pd_AddOnJob == nullptr) pdev->pd_AddOnJob = AddOnSessionCreate();
  return pdev->pd_AddOnJob != nullptr ? TRUE : FALSE;
}

BOOL AddOnCloseJobSession(Pdev* pdev) {
  if (pdev == nullptr) return FALSE;
  const int32_t r = AddOnSessionClose(SessionOf(pdev));
  pdev->pd_AddOnJob = nullptr;
  return r != 0 ? TRUE : FALSE;
}

BOOL AddOnPreparePage(Pdev* pdev) {
  if (pdev == nullptr) return FALSE;
  AddOnImageDescriptor d;
  AddOnFillDescriptor(pdev, nullptr, &d);
  return AddOnSessionCheck(&d, SessionOf(pdev)) != 0 ? TRUE : FALSE;
}

BOOL AddOnEndPage(Pdev* pdev) { return pdev != nullptr && AddOnSessionEnd(SessionOf(pdev)) != 0 ? TRUE : FALSE; }

BOOL AddOnProcessBand(Pdev* pdev, SURFOBJ* band) {
  if (pdev == nullptr || band == nullptr) return FALSE;
  // The band mask stands in for the band while it is kept.
  SURFOBJ* taken = band;
  if ((pdev->pd_Options & kOptBandMask) && !(pdev->pd_StateFlags & kStateBandMaskOff) &&
      pdev->pd_PatternPrint == nullptr && pdev->pd_BandMask != nullptr) {
    taken = pdev->pd_BandMask;
  }
  auto* d = static_cast<AddOnImageDescriptor*>(GlobalAlloc(GPTR, sizeof(AddOnImageDescriptor)));
  if (d == nullptr) return FALSE;
  AddOnFillDescriptor(pdev, (pdev->pd_StateFlags & kStateBandErased) ? taken : nullptr, d);
  const int32_t r = AddOnSessionApply(d, SessionOf(pdev));
  GlobalFree(d);
  return r != 0 ? TRUE : FALSE;
}
