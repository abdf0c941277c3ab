// The document, page and band flow behind DrvStartDoc, DrvStartPage, DrvStartBanding,
// DrvNextBand, DrvQueryPerBandInfo, DrvSendPage and DrvEndDoc: three stages opened at a
// job's first page (renderer, job, document) and closed in the reverse order, each page
// prepared for the engine and each finished band handed on to the add-on library, the
// pattern print and the renderer feed.
#pragma once

#include <cstdint>

#include "driver/ddi/pdev.h"
#include "platform/win_gdi.h"

// pd_StateFlags bits of the flow beyond pdev.h's.
constexpr uint32_t kStateBandMaskOff = 0x40000;  // the band mask is not kept for this band (cleared per band)
// The band that pd_PassOrigin/pd_PassBandSize hold was saved for the running analysing pass.
constexpr uint32_t kStatePassSaved = 0x8000000;

// pd_Options bit 1: the add-on library processes the job's bands.
constexpr uint32_t kOptAddOn = 1u << 1;

// What a page feeds the engine: its size and where the band image sits in it.
struct PageFeed {
  uint32_t pf_Width, pf_Height;          // engine page, pixels
  uint32_t pf_BandWidth, pf_BandRows;    // band image in the feed direction
  uint32_t pf_BlankBefore, pf_BlankAfter;
  uint32_t pf_PadLeft, pf_PadRight;
};
// The engine page of the record's current geometry: the image size at the resolution of
// each axis in the feed direction (64-bit products), never smaller than the band image,
// the difference going to blank rows and pads on the sides the rotation gives. FALSE for
// a rotation outside 0 to 3 or a page the engine cannot take.
BOOL PageFeedCompute(const Pdev* pdev, PageFeed* feed);

// The stages. Each open fails after closing what it opened; each close clears its objects'
// fields and reports whether everything closed cleanly.
BOOL StageOpenRenderer(Pdev* pdev);
BOOL StageOpenJob(Pdev* pdev);
BOOL StageOpenDoc(Pdev* pdev);
BOOL StageCloseDoc(Pdev* pdev);
BOOL StageCloseJob(Pdev* pdev);
BOOL StageCloseRenderer(Pdev* pdev);
// Closes the document, job and renderer stages whose bits are set, in that order, and
// clears the bits (an open page is abandoned first). FALSE when any close failed.
BOOL PdevCloseStages(Pdev* pdev);

// Prepares the current page (or copy): output-module page, engine page, blank rows before.
BOOL PageSetup(Pdev* pdev);
// Ends the page: blank rows after, engine page, output-module page. With abandon the engine
// page is dropped and nothing more of the page is sent.
BOOL PageFinish(Pdev* pdev, bool abandon);
// The output module's page start (unless print flags bit 1), its spool poll and the page's
// usage count.
BOOL PageBeginOutput(Pdev* pdev);
// Hands a finished band on: add-on library, pattern print, preview or form, renderer feed.
BOOL BandOutput(Pdev* pdev, SURFOBJ* band);
// The band erase before a band's first drawing: erased to the record's erase colour once
// per band, the band mask made when it is wanted. band is the band surface (or the surface
// GDI passed); the record is the one behind it. FALSE for a failed record test or erase.
BOOL BandErase(SURFOBJ* band);

// Adds the milliseconds since the band start to pd_RenderMs (a monotonic clock, saturated).
void FlowAddElapsed(Pdev* pdev);
// Stores the band start: local time in pd_BandStartTime and the monotonic tick.
void FlowMarkBandStart(Pdev* pdev);
