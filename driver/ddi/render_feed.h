// The renderer feed: the driver's side of the engine's front door. One engine context per
// job; per page an engine page of the page's size in 24-bit BGR or 8-bit grey, fed from
// the band rows in batches of 256 rows, and the engine's printer data handed chunk by
// chunk to the output module.
#pragma once

#include <cstdint>

#include "arr_tapo/tapo.h"
#include "driver/ddi/pdev.h"

constexpr uint32_t kRenderBatchRows = 256;
constexpr uint32_t kRenderMaxWidth = 65472;      // the engine's widest page
constexpr uint32_t kRenderMaxHeight = 0xFFFFFFFF;  // no limit
constexpr uint32_t kRenderOutputFloor = 65536;   // smallest output buffer
constexpr uint16_t kRenderFillmapVersion = 300;
constexpr uint8_t kRenderAlignment = 32;
constexpr uint16_t kRenderQuality = 10;

// RenderStartPage modes.
constexpr uint16_t kRenderPageBgr = 0;
constexpr uint16_t kRenderPageGrey = 1;

// One per renderer stage (pd_RenderSession), zero-filled GlobalAlloc block.
struct RenderSession {
  TAPO_Context* rs_Context;
  Pdev* rs_Pdev;  // the record whose output module receives the chunks
  TAPO_Parameters rs_Params;
  TAPO_OutputOptions rs_Options;
  TAPO_PageDescriptor rs_Page;
  uint8_t* rs_Output;  // handed to the engine, which fills it with printer data
  uint32_t rs_OutputSize;
  // The newest chunk is held back until the next one arrives or the page ends, so that
  // exactly the page's last chunk goes out flagged as last.
  uint8_t* rs_Held;
  uint32_t rs_HeldBytes;
  uint8_t rs_HeldValid;
  uint8_t rs_PageOpen;      // an engine page is being fed
  uint8_t rs_OutputFailed;  // the output module refused a chunk of this page
  uint8_t rs_EnginePage;    // the engine holds a started, unfinished page
  uint8_t rs_PageDone;      // the page received every row and its last chunk went out
  uint8_t rs_BatchDirty;    // a row has been drawn into the batch since it was last made white
  uint8_t rs_Reserved[2];
  uint8_t* rs_Batch;  // kRenderBatchRows rows of rs_RowBytes
  uint32_t rs_RowBytes;
  uint32_t rs_BatchRows;
  uint32_t rs_BatchesExpected;
  uint32_t rs_BatchesSent;
  uint32_t rs_Width, rs_Height;
  uint32_t rs_RowsTaken;  // rows accepted for this page (sent or in the batch)
  uint32_t rs_Chunks;     // chunks handed to the output module for this page
  // How band rows become batch rows: the source depth and, for indexed sources, the
  // page pixel of each index (3 bytes BGR or 1 byte grey).
  uint32_t rs_SourceBits;
  uint8_t rs_IndexBgr[256][3];
  uint8_t rs_IndexGrey[256];
};

// Opens an engine context, allocates the session and its output buffers (at least
// kRenderOutputFloor bytes; job_limit is kept as given, 0 meaning no limit), fills the
// parameters from the record and stores the session in *out. FALSE for a null record or
// out pointer or when any step fails (nothing is left behind).
BOOL RenderOpenSession(Pdev* pdev, RenderSession** out, uint32_t buffer_size, uint32_t job_limit, BOOL flag);
// Points the session at a new record (DrvResetPDEV) and gives the engine its resolutions.
BOOL RenderResetSession(Pdev* pdev, RenderSession* session);
// Starts an engine page of width x height pixels; mode kRenderPageGrey asks for grey.
// Rows arrive as 24-bit BGR unless RenderSetSourceFormat says otherwise.
BOOL RenderStartPage(RenderSession* session, uint32_t width, uint32_t height, uint16_t mode);
// The band rows' depth (1, 4, 8 or 24) and, below 24 bits, their palette (entries with
// red in the low byte). FALSE for another depth or a missing palette.
BOOL RenderSetSourceFormat(RenderSession* session, uint32_t bits, const uint32_t* palette, uint32_t entries);
// Takes count rows of width pixels, stride bytes apart; pixels beyond width (or the
// page's width) stay white. FALSE on a null session, without an open page, for more rows
// than the page has left, or when the engine refuses a batch.
BOOL RenderPutRows(RenderSession* session, const uint8_t* rows, uint32_t width, uint32_t count, int32_t stride);
// Adds count white rows.
BOOL RenderPutBlankRows(RenderSession* session, uint32_t count);
// Passes the last partial batch and ends the page; the page's last chunk then goes to the
// output module flagged as last. FALSE when the engine or the output module failed, or
// when the page did not receive all its rows (it is then abandoned).
BOOL RenderEndPage(RenderSession* session);
// Drops the open page (a failed band, a cancelled job): nothing more of it is sent.
void RenderAbandonPage(RenderSession* session);
// Closes the engine context first (its teardown may still deliver output), then frees the
// buffers and the session. TRUE for a null session.
BOOL RenderCloseSession(RenderSession* session);

// The engine's output callback: hands the previous chunk to the output module and holds
// this one back.
bool RenderOnOutput(TAPO_OutputChunk* chunk);
// The per-page fill-class report, printed to the standard output.
bool RenderOnFillMapDebug(int32_t page_class, uint32_t strip_height, int32_t strip_count, const int32_t* classes);
