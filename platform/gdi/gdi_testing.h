// Set-up and inspection of the GDI stand-in for hosts and tests: these are not Windows
// services. A host playing GDI binds each device handle to the record DrvEnablePDEV gave.
#pragma once

#include "platform/win_gdi.h"

// What GDI knows of a surface beyond its SURFOBJ.
struct RarivaGdiSurfaceInfo {
  BOOL device;      // made by EngCreateDeviceSurface
  BOOL associated;  // EngAssociateSurface ran
  BOOL banding;     // EngMarkBandingSurface ran
  FLONG hooks;      // the association's hook flags
  FLONG flags;      // EngCreateBitmap's flags
  LONG locks;       // locks not yet released
};

// GDI's device record for hdev: EngAssociateSurface puts it into the SURFOBJ. Null forgets it.
RARIVA_EXPORT void RarivaGdiBindDevice(HDEV hdev, DHPDEV dhpdev);
// EngCheckAbort on surfaces of hdev answers FALSE checks more times, then TRUE (a job
// cancelled mid-page); kRarivaGdiNeverAbort forgets it, a null hdev forgets every device's.
constexpr ULONG kRarivaGdiNeverAbort = 0xFFFFFFFF;
RARIVA_EXPORT void RarivaGdiAbortAfter(HDEV hdev, ULONG checks);
// hdev prints spooler job job_id (0: none): EngCheckAbort on its surfaces answers TRUE while
// the job's status has JOB_STATUS_DELETING. RarivaGdiBindDevice(hdev, null) forgets both.
RARIVA_EXPORT void RarivaGdiBindJob(HDEV hdev, DWORD job_id);
// The next count EngCreateBitmap calls fail with ERROR_NOT_ENOUGH_MEMORY (0: none).
RARIVA_EXPORT void RarivaGdiFailBitmaps(ULONG count);
// EngCreateBitmap fails for bitmaps of more than bytes of bits (0: no limit).
RARIVA_EXPORT void RarivaGdiLimitBitmapBytes(ULONGLONG bytes);
// EngCreateBitmap calls so far, failed ones included.
RARIVA_EXPORT ULONG RarivaGdiBitmapCalls();
// FALSE for an unknown handle.
RARIVA_EXPORT BOOL RarivaGdiQuerySurface(HSURF surface, RarivaGdiSurfaceInfo* info);
// Surfaces and palettes not yet deleted (for leak checks).
RARIVA_EXPORT ULONG RarivaGdiLiveSurfaces();
RARIVA_EXPORT ULONG RarivaGdiLivePalettes();
// A palette's mode and up to max entries (0x00BBGGRR); returns the entry count, 0 for an
// unknown handle.
RARIVA_EXPORT ULONG RarivaGdiPaletteEntries(HPALETTE palette, ULONG* mode, ULONG* entries, ULONG max);
// The ANSI code page EngGetCurrentCodePage reports (default 1252).
RARIVA_EXPORT void RarivaGdiSetCodePage(USHORT ansi);

// A colour translation as GDI would hand it to a hook: source of src_type (PAL_INDEXED with
// count entries, PAL_BITFIELDS with three masks in entries, PAL_RGB, PAL_BGR), destination
// of dst_type without entries; flags go to flXlate. iSrcType reports src_type only when
// report_type is TRUE (GDI often leaves it 0). Released with RarivaGdiDeleteXlate.
RARIVA_EXPORT XLATEOBJ* RarivaGdiCreateXlate(FLONG flags, ULONG src_type, const ULONG* entries, ULONG count,
                                             ULONG dst_type, BOOL report_type);
// The same with a destination palette: PAL_INDEXED with dst_count entries (0x00BBGGRR),
// PAL_BITFIELDS with three masks. An indexed source gets pulXlate: each entry in the
// destination's format.
RARIVA_EXPORT XLATEOBJ* RarivaGdiCreateXlateTo(FLONG flags, ULONG src_type, const ULONG* entries, ULONG count,
                                               ULONG dst_type, const ULONG* dst_entries, ULONG dst_count,
                                               BOOL report_type);
RARIVA_EXPORT void RarivaGdiDeleteXlate(XLATEOBJ* xlate);

// A complex clip (DC_COMPLEX) of the union of rects, as GDI hands a region to a hook;
// freed with EngDeleteClip.
RARIVA_EXPORT CLIPOBJ* RarivaGdiCreateComplexClip(const RECTL* rects, ULONG count);
// A path of records (each PATHDATA's points are copied), as GDI hands one to a hook; null for
// records that do not form subpaths. Freed with RarivaGdiDeletePath.
RARIVA_EXPORT PATHOBJ* RarivaGdiCreatePath(const PATHDATA* records, ULONG count);
RARIVA_EXPORT void RarivaGdiDeletePath(PATHOBJ* path);

// EngCreateBitmap fills bitmaps made with BMF_NOZEROINIT with kRarivaGdiPoison bytes while
// on (tests and the host's check), so that reads of unerased memory show; off: zeros.
constexpr BYTE kRarivaGdiPoison = 0xA5;
RARIVA_EXPORT void RarivaGdiPoisonNoZeroInit(BOOL on);
// On: every drawing service takes its general pixel-by-pixel path, none of the row-at-a-time
// ones (tests compare the two, byte for byte). Off by default.
RARIVA_EXPORT void RarivaGdiGeneralPathsOnly(BOOL on);
// Nanoseconds spent inside the engine's drawing services so far (all threads, nested calls once).
RARIVA_EXPORT ULONGLONG RarivaGdiEngNanoseconds();
// What the last refused drawing call of this thread objected to ("" when none).
RARIVA_EXPORT const char* RarivaGdiLastRefusal();

// The n-th bitmap (in creation order) associated with hdev, or null.
RARIVA_EXPORT HSURF RarivaGdiAssociatedBitmap(HDEV hdev, ULONG n);
