// A contract fake of the engine's front door for the driver's tests: it keeps the rules
// the driver relies on (parameters before pages, rows counted against the page height,
// multiples of 64 until the last call, the page finished at its last row with all its
// output delivered), and emits as printer data a 16-byte page header (delivered while
// the page starts) followed by each row's pixels, through the driver's buffer in chunks.
// Closing a context with an open page still flushes what it holds through the callback,
// as an engine's teardown may.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "arr_tapo/tapo.h"

struct FakeTapoPage {
  uint32_t width = 0, height = 0, row_step = 0, format = 0, colour_mode = 0;
  uint32_t buffer_size = 0;
  uint64_t job_limit = 0;
  uint32_t rows = 0;        // rows consumed
  bool finished = false;    // every row arrived and every chunk was accepted
  std::vector<uint32_t> puts;  // row counts of each TAPO_put_lines
  std::string delivered;    // every byte handed to the output callback, in order
  uint32_t chunks = 0;
};

struct FakeTapoState {
  std::vector<std::string> trace;  // "open", "params R1 R2", "start W H F", "put N", "close", "chunk N"
  std::vector<FakeTapoPage> pages;
  TAPO_Parameters params{};
  uint32_t contexts_open = 0;
  int fail_put_after = -1;      // the put call with this index (0-based, whole run) fails
  int fail_open = 0;            // TAPO_open fails this many more times
  bool threaded = false;        // deliver chunks from another thread, the caller waiting
  uint32_t puts = 0;
};

// The fake's state (reset by FakeTapoReset).
FakeTapoState& FakeTapo();
void FakeTapoReset();
// Forgets the pages, the trace and the failure settings; open contexts stay as they are.
void FakeTapoClearPages();
// Pixels of a page as the fake emitted them: the page's rows without the header.
std::string FakeTapoPixels(const FakeTapoPage& page);
