// Pieces of the device record's construction shared by the device hooks, the device
// information and the banded surface.
#pragma once

#include <cstdint>

#include "driver/ddi/pdev.h"
#include "platform/win_gdi.h"

struct DEVMODEW;

// Builds a device record from a device mode (never changed), GDI's device handle and the
// printer handle; null when any step fails (nothing is left behind).
Pdev* PdevCreate(const DEVMODEW* devmode, HDEV hdev, HANDLE printer);
// Frees a record and everything hanging from it, closing what is still open.
void PdevDestroy(Pdev* pdev);
// DrvResetPDEV's hand-over of the job's state from old to new.
void PdevTransfer(Pdev* old_pdev, Pdev* new_pdev);

// Copies the driver produces of each page for a device mode's public fields: 1 in preview,
// duplex kind 2 and the copy modes; else dmCopies cut to 1 to 999, 1 without DM_COPIES.
uint32_t PdevCopiesFromDevmode(const Pdev* pdev, const DEVMODEW& dm);

// The zoom-down divisor of the settings: 1 (none) or 2 to 12.
uint32_t ZoomDivisor(const Pdev* pdev, uint32_t nup_scale);
// Rows of a poster band; 0 with last error 87 when the capability items give none.
uint32_t PosterBandHeight(const Pdev* pdev);

// TRUE on an operating system later than 5, or 5.1 (with a service pack when asked).
bool IsOsLaterThanWin2000(bool need_service_pack);

// GDI's device information: works on a zero-filled block of the full record, then hands
// GDI min(size, record) bytes and zeroes the rest of a larger buffer. FALSE for a null
// buffer or a record whose logical resolution is 0.
BOOL FillGdiInfo(Pdev* pdev, ULONG size, void* buffer);
// GDI's DEVINFO and the band palette (kept in pd_Palette), copied the same way.
BOOL FillDevInfo(Pdev* pdev, ULONG size, void* buffer);

// Bytes a band bitmap may take for the record's page and format.
uint64_t BandBudget(const Pdev* pdev);
// The band position for the start of a page, the next band, and the cut at the page edge.
void BandReset(Pdev* pdev);
BOOL BandAdvance(Pdev* pdev);  // TRUE: no band left (origin then 0xFFFFFFFF)
void BandClip(Pdev* pdev);
// Replaces the band bitmap by one sized to the rest of the page; FALSE when nothing changed.
BOOL BandShrink(Pdev* pdev);
// Whether a rectangle in band coordinates reaches the band's far edge in the band direction.
BOOL RectTouchesBandEnd(const Pdev* pdev, const RECTL* rect);
// Deletes the band bitmap and device surface, clearing their fields.
void BandSurfaceDelete(Pdev* pdev);
