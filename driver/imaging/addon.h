// Binding of the add-on image-processing library that lies beside the driver: found
// from the driver's own file name, loaded and started at process attach, stopped and
// freed at detach. The binding is process-wide and written only while the process
// attaches and detaches.
#pragma once

#include <cstdint>
#include <string>

#include "driver/imaging/addon_abi.h"
#include "platform/win_base.h"

// Results of the binding calls.
inline constexpr int32_t kAddOnOk = 0;
inline constexpr int32_t kAddOnMissingOrdinal = -1;
inline constexpr int32_t kAddOnBadDescriptor = -3;
inline constexpr int32_t kAddOnNotLoaded = -4;    // also: already loaded, or an entry point missing
inline constexpr int32_t kAddOnNotReady = -12;
inline constexpr int32_t kAddOnLoadFailed = -13;

// Load descriptor handed to AddOnDllOpen.
struct AddOnLoadDescriptor {
  uint32_t ald_Size;      // 32
  uint32_t ald_WideName;  // 1: ald_Name is a wide string, 0: an 8-bit one
  uint64_t ald_Reserved1;
  const void* ald_Name;
  uint64_t ald_Reserved2;
};
static_assert(sizeof(AddOnLoadDescriptor) == 32 && offsetof(AddOnLoadDescriptor, ald_Name) == 16);

// The add-on library's path for the driver file driver_path (a Windows path): the
// driver's folder, "zorxgt" when the file name begins with "zorx" (any case) else
// "zorgt", the two characters before the file name's last ".", then ".dll". Empty when
// the name has no such two characters or the result exceeds 260 characters.
std::u16string AddOnLibraryPath(std::u16string_view driver_path);

// Process attach: loads, starts and binds the library beside module's file. FALSE when
// it cannot be found, loaded, bound or started.
BOOL AddOnProcessAttach(HMODULE module);
// Process detach: stops and frees the library when it was bound. Always TRUE.
BOOL AddOnProcessDetach();

// 1 when the library was bound, else 0.
int32_t AddOnDllLoad(HMODULE module);
// Loads the library the descriptor names and binds it: kAddOnOk, or kAddOnBadDescriptor,
// kAddOnNotLoaded (a library is bound already), kAddOnLoadFailed, or AddOnDllBindOrdinals'
// failure. On failure nothing stays loaded.
int32_t AddOnDllOpen(uint64_t value, const AddOnLoadDescriptor* descriptor);
// Looks up every ordinal and starts the library: kAddOnOk, kAddOnMissingOrdinal, or the
// start entry's non-zero result. On failure the library is freed.
int32_t AddOnDllBindOrdinals(uint64_t value);
// 1 after AddOnDllRelease.
int32_t AddOnDllUnload();
// Stops (ordinal 301) and frees the library: the stop entry's result, or kAddOnNotLoaded.
int32_t AddOnDllRelease();
// Whether the library is bound and ready.
bool AddOnReady();

// Entry-point calls: kAddOnNotReady when the library is not bound, kAddOnNotLoaded when
// the entry point is missing, else the entry point's result.
int32_t AddOnCallOpenSession(void* area, uint64_t zero1, uint64_t zero2, uint64_t* handle);
int32_t AddOnCallEndParams(uint64_t handle);
int32_t AddOnCallCloseSession(uint64_t handle);
int32_t AddOnCallSetParams(uint64_t handle, const AddOnParamBlock* params);
int32_t AddOnCallProcess(uint64_t handle, void* image_block);
int32_t AddOnCallFinish(uint32_t* status, void* session, uint64_t handle);

// ---- the per-job session and its page and band protocol ----
struct Pdev;
struct SURFOBJ;

// A zero-filled session record (GlobalAlloc), or null.
AddOnSession* AddOnSessionCreate();
// 0 when either is null; else decides the page: wanted when processing is asked for, not
// in preview and the depth is 8, 24 or 48 (then the parameters are pending); 1.
int32_t AddOnSessionCheck(const AddOnImageDescriptor* descriptor, AddOnSession* session);
// Processes one band through the library (opening the session and sending the page's
// parameters first when needed): 1 when processed or skipped, 0 on failure.
int32_t AddOnSessionApply(AddOnImageDescriptor* descriptor, AddOnSession* session);
// Ends the page's parameter set when one was sent: 1, or 0 when that failed.
int32_t AddOnSessionEnd(AddOnSession* session);
// Closes the library's session when it was opened and frees the record: 1, or 0 when the
// close failed. Null: 1.
int32_t AddOnSessionClose(AddOnSession* session);
// The parameter block of a descriptor (GlobalAlloc), or null.
AddOnParamBlock* AddOnParamsBuild(const AddOnImageDescriptor* descriptor);
// A descriptor of the record's page, with the band's bits when a band is given.
void AddOnFillDescriptor(const Pdev* pdev, const SURFOBJ* band, AddOnImageDescriptor* out);

// The device record's session (pd_AddOnJob), for the renderer stage, page set-up and
// finish and the band output.
BOOL AddOnCreateJobSession(Pdev* pdev);
BOOL AddOnCloseJobSession(Pdev* pdev);
BOOL AddOnPreparePage(Pdev* pdev);
BOOL AddOnEndPage(Pdev* pdev);
BOOL AddOnProcessBand(Pdev* pdev, SURFOBJ* band);
