/*
 * Plays the engine for the driver's tests and records what the driver did with it. A context is
 * opened, given parameters, started on a page and fed rows until the page height is reached. Emit
 * packs the header and pixels into the caller's buffer, and Flush hands that buffer to the output
 * callback and logs the bytes. Pages, trace, parameters and failure settings sit in one global
 * state shared by all contexts, and a context finds its page there by index.
 */
#include "tests/driver/ddi/tapo_fake.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <thread>

// The page is held as an index because adding another page may move the list's elements in memory.
struct TAPO_Context {
  bool configured = false;
  bool page_open = false;
  size_t page = 0;  // index into the state's pages
  TAPO_OutputFn output = nullptr;
  void* user = nullptr;
  uint8_t* buffer = nullptr;
  uint32_t size = 0;
  uint32_t filled = 0;
  bool failed = false;
};

namespace {

constexpr uint32_t kHeaderBytes = 16;

// Held while the trace or the page list grows. The output callback runs without it, so a callback
// that leads back into Trace does not deadlock.
std::mutex g_mutex;
FakeTapoState g_state;

// Takes the non-recursive lock itself, so a caller must not hold it; TAPO_start_page ends its
// locked block before tracing.
void Trace(const std::string& s) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_state.trace.push_back(s);
}

// Hands the buffer to the driver (from another thread when asked, the caller waiting).
bool Flush(TAPO_Context* c) {
  // An empty buffer counts as success and makes no chunk. After a refused chunk nothing more is
  // handed over.
  if (c->filled == 0 || c->failed) return !c->failed;
  TAPO_OutputChunk chunk{c->buffer, c->size, c->filled, c->user};
  bool ok = false;
  if (g_state.threaded) {
    std::thread t([&] { ok = c->output(&chunk); });
    // The join comes before ok and chunk are read, and before the captured references go out of
    // scope.
    t.join();
  } else {
    ok = c->output(&chunk);
  }
  FakeTapoPage& p = g_state.pages[c->page];
  // Recorded before the answer is looked at, so a refused chunk also appears in delivered.
  p.delivered.append(reinterpret_cast<const char*>(c->buffer), c->filled);
  ++p.chunks;
  Trace("chunk " + std::to_string(c->filled));
  if (!ok) {
    c->failed = true;
    return false;
  }
  // The callback may have put another buffer into the chunk; filling continues in whichever one it
  // left there.
  c->buffer = chunk.toc_Data;
  c->size = chunk.toc_Size;
  c->filled = 0;
  return true;
}

// Splits data across chunks: with a 10-byte buffer, the 16-byte header goes out as 10 bytes and
// leaves 6 waiting. Flushing as soon as the buffer is full makes room for the next pass, provided
// the callback leaves a buffer of nonzero size.
bool Emit(TAPO_Context* c, const uint8_t* data, size_t n) {
  while (n > 0) {
    if (c->failed) return false;
    const size_t take = std::min<size_t>(n, c->size - c->filled);
    std::memcpy(c->buffer + c->filled, data, take);
    c->filled += static_cast<uint32_t>(take);
    data += take;
    n -= take;
    if (c->filled == c->size && !Flush(c)) return false;
  }
  return true;
}

// Low byte first whatever the host's byte order: 0x0102 becomes 02 01 00 00.
void PutU32(uint8_t* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}

void Teardown(TAPO_Context* c) {
  if (!c->page_open) return;
  // What the engine still holds goes out as its receptor closes.
  Flush(c);
  c->page_open = false;
}

}  // namespace

FakeTapoState& FakeTapo() { return g_state; }

void FakeTapoReset() { g_state = FakeTapoState{}; }

void FakeTapoClearPages() {
  g_state.pages.clear();
  g_state.trace.clear();
  g_state.fail_put_after = -1;
  g_state.fail_open = 0;
  g_state.puts = 0;
}

// Gives an empty string when no more than the header was delivered.
std::string FakeTapoPixels(const FakeTapoPage& page) {
  return page.delivered.size() > kHeaderBytes ? page.delivered.substr(kHeaderBytes) : std::string();
}

bool TAPO_open(TAPO_Context** handle, uint32_t* status) {
  if (handle == nullptr) return false;
  // Reopening a live handle closes it first, which can still call the old page's callback. The old
  // context is gone even if the open then fails.
  if (*handle != nullptr) {
    Teardown(*handle);
    delete *handle;
    --g_state.contexts_open;
    *handle = nullptr;
  }
  if (g_state.fail_open > 0) {
    --g_state.fail_open;
    if (status != nullptr) *status = TAPO_STATUS_NO_MEMORY;
    return false;
  }
  *handle = new TAPO_Context;
  ++g_state.contexts_open;
  Trace("open");
  return true;
}

bool TAPO_set_parameters(TAPO_Context* ctx, const TAPO_Parameters* params, uint32_t* status) {
  if (ctx == nullptr || params == nullptr) {
    if (status != nullptr) *status = TAPO_STATUS_NOT_READY;
    return false;
  }
  g_state.params = *params;
  // A zero resolution is accepted here but leaves the context unconfigured, so the next page start
  // answers NOT_READY.
  ctx->configured = params->tp_ResX != 0;
  Trace("params " + std::to_string(params->tp_ResX) + " " + std::to_string(params->tp_ResY));
  return true;
}

bool TAPO_start_page(TAPO_Context* ctx, const TAPO_PageDescriptor* desc, const TAPO_OutputOptions* options,
                     TAPO_OutputFn output, void* output_user, uint8_t* buffer, uint32_t buffer_size,
                     TAPO_ColourClassFn, uint32_t* status) {
  auto fail = [&](uint32_t s) {
    if (status != nullptr) *status = s;
    return false;
  };
  if (ctx == nullptr || !ctx->configured) return fail(TAPO_STATUS_NOT_READY);
  // Runs before the arguments are checked, so an earlier page's remaining output goes out even
  // when the new page is refused.
  Teardown(ctx);
  if (desc == nullptr || options == nullptr || output == nullptr || buffer == nullptr || buffer_size == 0) {
    return fail(TAPO_STATUS_BAD_ARGUMENT);
  }
  if (options->too_Quality < kTapoQualityMin || options->too_Quality > kTapoQualityMax) {
    return fail(TAPO_STATUS_BAD_QUALITY);
  }
  if (desc->tpd_Width > g_state.params.tp_MaxWidth || desc->tpd_Height > g_state.params.tp_MaxHeight) {
    return fail(TAPO_STATUS_TOO_LARGE);
  }
  const uint32_t components = desc->tpd_Format == TAPO_FORMAT_GREY ? 1 : 3;
  if (desc->tpd_Format > TAPO_FORMAT_GREY || options->too_ColourMode > TAPO_OUTPUT_GREY || desc->tpd_Width == 0 ||
      desc->tpd_Height == 0 || desc->tpd_RowStep < desc->tpd_Width * components) {
    return fail(TAPO_STATUS_BAD_ARGUMENT);
  }
  FakeTapoPage page;
  page.width = desc->tpd_Width;
  page.height = desc->tpd_Height;
  page.row_step = desc->tpd_RowStep;
  page.format = desc->tpd_Format;
  page.colour_mode = options->too_ColourMode;
  page.buffer_size = buffer_size;
  page.job_limit = options->too_JobMemLimit;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_state.pages.push_back(page);
  }
  ctx->page = g_state.pages.size() - 1;
  ctx->page_open = true;
  ctx->output = output;
  ctx->user = output_user;
  ctx->buffer = buffer;
  ctx->size = buffer_size;
  ctx->filled = 0;
  ctx->failed = false;
  Trace("start " + std::to_string(page.width) + " " + std::to_string(page.height) + " " + std::to_string(page.format));
  uint8_t header[kHeaderBytes] = {'F', 'A', 'K', 'E'};
  PutU32(header + 4, page.width);
  PutU32(header + 8, page.height);
  PutU32(header + 12, page.format);
  // The page's header goes out at once, while the page starts.
  if (!Emit(ctx, header, sizeof header) || !Flush(ctx)) {
    ctx->page_open = false;
    return fail(TAPO_STATUS_FAILED);
  }
  if (status != nullptr) *status = TAPO_STATUS_OK;
  return true;
}

bool TAPO_put_lines(TAPO_Context* ctx, const uint8_t* rows, uint32_t count, uint32_t* status) {
  // Each failure also closes the page: later puts get NOT_READY, and closing the context flushes
  // nothing more.
  auto fail = [&](uint32_t s) {
    if (ctx != nullptr) ctx->page_open = false;
    if (status != nullptr) *status = s;
    return false;
  };
  if (ctx == nullptr || !ctx->page_open) return fail(TAPO_STATUS_NOT_READY);
  // Returns before the call is recorded, so empty puts do not advance the index that
  // fail_put_after is compared with.
  if (count == 0) {
    if (status != nullptr) *status = TAPO_STATUS_OK;
    return true;
  }
  FakeTapoPage& p = g_state.pages[ctx->page];
  p.puts.push_back(count);
  Trace("put " + std::to_string(count));
  const int index = static_cast<int>(g_state.puts++);
  if (index == g_state.fail_put_after) return fail(TAPO_STATUS_FAILED);
  // Added in 64 bits, so a huge count cannot wrap round and pass the check.
  if (uint64_t{p.rows} + count > p.height) return fail(TAPO_STATUS_BAD_ARGUMENT);
  // With strips of 64 and a height of 100, a put of 64 and then one of 36 is accepted, because the
  // second ends exactly at the height.
  if (count % kTapoStripRows != 0 && p.rows + count != p.height) return fail(TAPO_STATUS_BAD_ROW_COUNT);
  // Row padding is left out of the output: the source advances by row_step, but just the pixel
  // bytes are emitted.
  const uint32_t row_bytes = p.width * (p.format == TAPO_FORMAT_GREY ? 1 : 3);
  for (uint32_t i = 0; i < count; ++i) {
    if (!Emit(ctx, rows + static_cast<size_t>(i) * p.row_step, row_bytes)) return fail(TAPO_STATUS_FAILED);
  }
  p.rows += count;
  if (p.rows == p.height) {
    // The page counts as finished once its last partial chunk has been accepted too.
    if (!Flush(ctx)) return fail(TAPO_STATUS_FAILED);
    p.finished = true;
    ctx->page_open = false;
  }
  if (status != nullptr) *status = TAPO_STATUS_OK;
  return true;
}

void TAPO_close(TAPO_Context* ctx) {
  if (ctx == nullptr) return;
  Teardown(ctx);
  delete ctx;
  --g_state.contexts_open;
  Trace("close");
}
