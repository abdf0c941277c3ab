// TAPO: the engine's front door. The driver opens one context per document, sets its
// parameters, starts each page, feeds the page's rows and closes the context. The
// engine cuts the rows into strips of 64, converts and pads them, builds the page and
// hands its output, buffer by buffer, to the driver's output callback.
//
// Every entry reports a driver status (TAPO_STATUS_*) and a boolean result; a false
// result always comes with a non-zero status. A failed page call leaves no page open.
#pragma once

#include <cstddef>
#include <cstdint>

struct TAPO_Context;  // opaque to the driver

// Driver status codes.
enum : uint32_t {
  TAPO_STATUS_OK = 0,
  TAPO_STATUS_FAILED = 1,          // engine or platform failure without a more specific status
  TAPO_STATUS_NOT_READY = 2,       // null context, or parameters not set
  TAPO_STATUS_NO_MEMORY = 3,       // an allocation or creation failed
  TAPO_STATUS_NO_CONVERTER = 4,    // no converter for the pixel path; I/O refused
  TAPO_STATUS_BAD_QUALITY = 5,     // quality outside 10..80
  TAPO_STATUS_TOO_LARGE = 6,       // page wider or taller than the maxima
  TAPO_STATUS_BAD_ARGUMENT = 8,    // unknown format or colour mode, empty page, too many rows
  TAPO_STATUS_BAD_ROW_COUNT = 9,   // a row count not a multiple of 64 before the last call
  TAPO_STATUS_JOB_LIMIT = 11,      // engine error of category 2 or number 2
  TAPO_STATUS_NOT_FOUND = 13,      // platform error 2
  TAPO_STATUS_IO = 14,             // platform errors 23, 24, 27, 34
};

// Source formats of TAPO_PageDescriptor::tpd_Format.
enum : uint32_t {
  TAPO_FORMAT_RGB = 0,   // three 8-bit components in the engine's order
  TAPO_FORMAT_BGR = 1,   // three 8-bit components reversed (the driver's 24-bit rows)
  TAPO_FORMAT_GREY = 2,  // one 8-bit component
};

// Colour modes of TAPO_OutputOptions::too_ColourMode.
enum : uint32_t {
  TAPO_OUTPUT_COLOUR = 0,
  TAPO_OUTPUT_GREY = 1,
};

inline constexpr uint32_t kTapoStripRows = 64;
inline constexpr uint16_t kTapoQualityMin = 10;
inline constexpr uint16_t kTapoQualityMax = 80;
inline constexpr size_t kTapoNameBytes = 256;

// What the driver passes to TAPO_set_parameters.
struct TAPO_Parameters {
  uint32_t tp_MaxWidth;            // pixels (the driver gives 65472)
  uint32_t tp_MaxHeight;           // pixels (the driver gives 0xFFFFFFFF)
  uint8_t tp_MemoryAlignment;      // bytes (32)
  uint16_t tp_FillmapVersion;      // 300
  uint16_t tp_ResX;                // the engine's first axis
  uint16_t tp_ResY;
  uint16_t tp_BlackThreshold[3];   // R, G, B
  uint16_t tp_WhiteThreshold[3];   // R, G, B
  uint8_t tp_Flag;                 // kept in a reserved capability byte
};
static_assert(offsetof(TAPO_Parameters, tp_MaxHeight) == 4);
static_assert(offsetof(TAPO_Parameters, tp_MemoryAlignment) == 8);
static_assert(offsetof(TAPO_Parameters, tp_FillmapVersion) == 10);
static_assert(offsetof(TAPO_Parameters, tp_ResX) == 12);
static_assert(offsetof(TAPO_Parameters, tp_ResY) == 14);
static_assert(offsetof(TAPO_Parameters, tp_BlackThreshold) == 16);
static_assert(offsetof(TAPO_Parameters, tp_WhiteThreshold) == 22);
static_assert(offsetof(TAPO_Parameters, tp_Flag) == 28);
static_assert(sizeof(TAPO_Parameters) == 32);

// The page, given to TAPO_start_page.
struct TAPO_PageDescriptor {
  uint32_t tpd_Width;              // pixels
  uint32_t tpd_Height;             // pixels
  uint32_t tpd_RowStep;            // bytes from one source row to the next
  uint32_t tpd_Format;             // TAPO_FORMAT_*
  char tpd_DocumentName[kTapoNameBytes];  // NUL-terminated
};
static_assert(offsetof(TAPO_PageDescriptor, tpd_Format) == 12);
static_assert(offsetof(TAPO_PageDescriptor, tpd_DocumentName) == 16);
static_assert(sizeof(TAPO_PageDescriptor) == 272);

// The page's output options, given to TAPO_start_page (required).
struct TAPO_OutputOptions {
  uint8_t too_LosslessFlattening;  // 0 from the driver
  uint16_t too_Quality;            // 10..80, larger is coarser (the driver gives 10)
  uint32_t too_ColourMode;         // TAPO_OUTPUT_*
  uint64_t too_JobMemLimit;        // bytes; 0 = no limit
};
static_assert(offsetof(TAPO_OutputOptions, too_Quality) == 2);
static_assert(offsetof(TAPO_OutputOptions, too_ColourMode) == 4);
static_assert(offsetof(TAPO_OutputOptions, too_JobMemLimit) == 8);
static_assert(sizeof(TAPO_OutputOptions) == 16);

// What the output callback receives: the driver's buffer with `toc_Filled` valid
// bytes from its start. A callback that returns true may leave another buffer (and
// its size) in the record; the engine fills that one next.
struct TAPO_OutputChunk {
  uint8_t* toc_Data;
  uint32_t toc_Size;
  uint32_t toc_Filled;
  void* toc_User;
};
static_assert(offsetof(TAPO_OutputChunk, toc_Size) == 8);
static_assert(offsetof(TAPO_OutputChunk, toc_Filled) == 12);
static_assert(offsetof(TAPO_OutputChunk, toc_User) == 16);
static_assert(sizeof(TAPO_OutputChunk) == 24);

// The driver's output callback; false fails the page's output.
using TAPO_OutputFn = bool (*)(TAPO_OutputChunk* chunk);
// The driver's colour-class report: the page's class and each strip's class
// (0 empty, 1 white, 2 pure black, 3 bilevel, 4 grey, 5 coloured), once per page.
using TAPO_ColourClassFn = bool (*)(int32_t page_class, uint32_t strip_height,
                                    int32_t strip_count, const int32_t* classes);

// Creates a context in *handle (destroying one it already holds, open page and all).
// False with a status when it cannot be created; on success the status is untouched.
bool TAPO_open(TAPO_Context** handle, uint32_t* status);

// Sets (again) the device parameters: capability defaults, resolutions and maxima.
// False with status 2 for a null context; otherwise true, status untouched.
bool TAPO_set_parameters(TAPO_Context* ctx, const TAPO_Parameters* params, uint32_t* status);

// Starts a page that expects exactly desc->tpd_Height rows of desc->tpd_RowStep bytes.
// The page's output goes into `buffer` (`buffer_size` bytes) and, each time it fills,
// to `output` with `output_user`. The colour classes go to `colour_classes` (may be
// null). Status 2 before TAPO_set_parameters; 5 for a bad quality; 6 for a page above
// the maxima; 8 for an unknown format or colour mode or an empty page; status 0 and
// true once the page is open.
bool TAPO_start_page(TAPO_Context* ctx, const TAPO_PageDescriptor* desc,
                     const TAPO_OutputOptions* options, TAPO_OutputFn output, void* output_user,
                     uint8_t* buffer, uint32_t buffer_size, TAPO_ColourClassFn colour_classes,
                     uint32_t* status);

// Feeds `count` rows, each the descriptor's row step long, one after another. Counts
// must be multiples of 64 except for the call that ends the page (status 9), and may
// not pass the page height (status 8); both end the page. The page is finished, and
// all its output delivered, before the call with its last row returns. A count of 0
// gives status 0 and true.
bool TAPO_put_lines(TAPO_Context* ctx, const uint8_t* rows, uint32_t count, uint32_t* status);

// Ends the open page, if any, and destroys the context; null is ignored.
void TAPO_close(TAPO_Context* ctx);
