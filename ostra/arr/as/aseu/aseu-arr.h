// ARR error numbers: the renderer's own error codes ("ARR_ErrNum"), their
// categories, the translation of other classes' codes, and how two errors are
// compared, carried from one holder to another and merged into one.
#pragma once

#include <cstdint>

struct GER_Inst;
struct GER_Diag;

inline constexpr const char* kAseuArrClass = "ARR_ErrNum";
inline constexpr const char* kAseuGioClass = "GIO_Error";
inline constexpr const char* kAseuGcmClass = "GCM_Error";
inline constexpr const char* kAseuGcfClass = "GCF_ErrNum";
inline constexpr uint32_t kAseuLocationScale = 100000;  // location = file id * scale + line

// ARR error numbers.
inline constexpr uint32_t kAseuOutOfMemory = 1;
inline constexpr uint32_t kAseuOverBudget = 2;      // the page cannot meet its memory limit
inline constexpr uint32_t kAseuIoFailure = 3;
inline constexpr uint32_t kAseuReserved = 4;
inline constexpr uint32_t kAseuStopped = 5;         // cancelled, discarded, or output refused
inline constexpr uint32_t kAseuCallbackFailure = 6;
inline constexpr uint32_t kAseuInvalidInput = 7;
inline constexpr uint32_t kAseuColourError = 8;
inline constexpr uint32_t kAseuAmbiguous = 9;
inline constexpr uint32_t kAseuNotCombinable = 10;

// Flags added to a number.
inline constexpr uint32_t kAseuPassedOn = 0x20000;  // a higher layer reports it unchanged
inline constexpr uint32_t kAseuWrapped = 0x40000;   // a higher layer wrapped it with its own text

// The ARR number of the holder's error. A holder without an error gives 9; a null
// holder is empty (no class key, code 0), and an empty key takes `fallback_key`.
uint32_t ARR_error_number(const GER_Inst* holder, const char* fallback_key);

// Compares the holder's error with `number`: -1 for a holder without an error,
// 0 for a match (1 or 2 count as 2), else the difference of their categories.
int32_t ARR_error_compare(const GER_Inst* holder, uint32_t number);

// Moves the source's error into the destination as an "ARR_ErrNum" error with the
// diagnostic record (whose message becomes the source's); the source is then cleared.
void ARR_error_propagate(GER_Inst* source, GER_Inst* destination, const char* class_key,
                         const GER_Diag* diag);

// Merges the source error into the destination, keeping the more useful one; two
// errors that cannot be merged leave "ARR_ErrNum" 10 naming both locations.
void ARR_error_aggregator(const GER_Inst* source, void* ignored, GER_Inst* destination);

// Reduces the two errors to one in the destination; false (and "ARR_ErrNum" 10)
// when they cannot be.
bool aseu_err_reduce_and_set_once(const GER_Inst* source, GER_Inst* destination);

// False for a null source, else the reduction and true.
bool aseu_err_reduce_if_set(const GER_Inst* source, GER_Inst* destination);

// Category of an ARR number: 3 wrapped, 2 passed on or unknown, else 1 or 2.
int32_t aseu_err_category(uint32_t number);

// True for out-of-memory errors of the "ARR_ErrNum" and "GCM_Error" classes.
bool aseu_err_is_memory(const GER_Inst* holder);
