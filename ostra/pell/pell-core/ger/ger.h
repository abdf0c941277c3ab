// GER: the engine's error holders. Every fallible engine operation takes a holder and,
// when it fails, raises into it a class key, a 32-bit code (kept as a 16-bit category
// and a 16-bit number) and a diagnostic record. Holders are objects of four classes
// (GER_Inst, GER_InstWithDiag, GER_InstLegacy, GCF_Error) that differ in what they keep
// besides the code. Every raise, replacement, refusal and clearing is handed, with the
// formatter that renders it, to a process-wide report hook that does nothing by default.
#pragma once

#include <cstddef>
#include <cstdint>

struct GMM_Inst;
struct LOG_Inst;
struct GER_Inst;
struct GER_Class;

constexpr uint32_t kGerLineModulus = 100000;  // location = file id * 100000 + line

constexpr uint32_t GER_location(uint32_t file_id, uint32_t line) {
  return file_id * kGerLineModulus + line;
}

// Diagnostic record of a raise; any text may be null.
struct GER_Diag {
  uint32_t gd_Location;
  const char* gd_Message;
  const char* gd_Function;
  const char* gd_File;      // source-file path
  const char* gd_Revision;  // a keyword such as "$Revision: 17657 $"
};

struct GER_Pair {
  uint32_t gp_Category;
  uint32_t gp_Number;
};

// Property value; the type says which member holds it.
struct GER_Property {
  union {
    uint64_t gpv_Raw;
    uint32_t gpv_Number;   // 'n'
    const char* gpv_Text;  // 's'
    GER_Inst* gpv_Holder;  // 'e'
  } gpr_Value;
  char gpr_Type;  // 'n', 's' or 'e'
};

// Writes one NUL-terminated line of at most `size` bytes describing the event.
using GER_Formatter = void (*)(char* buffer, size_t size, const GER_Inst* holder,
                               const char* class_key, GER_Pair pair, const GER_Diag* diag);

using GER_KeyCallback = bool (*)(const char* key, void* context);

// Class methods, in slot order.
struct GER_ClassMethods {
  const GER_Class* gcm_Class;
  void (*gcm_Destroy)(GER_Inst* holder);
  bool (*gcm_Enumerate)(const GER_Inst* holder, GER_KeyCallback callback, void* context);
  bool (*gcm_Get)(const GER_Inst* holder, const char* key, GER_Property* out);
  GER_Inst* (*gcm_Set)(GER_Inst* holder, const char* class_key, GER_Pair pair, const GER_Diag* diag);
  void (*gcm_Log)(const GER_Inst* holder, GER_Formatter formatter, const char* class_key,
                  GER_Pair pair, const GER_Diag* diag);
  GER_Inst* (*gcm_Copy)(GER_Inst* destination, const GER_Inst* source);
};

struct GER_Class {
  const GER_Class* gc_Parent;  // null for GER_Inst
  const GER_ClassMethods* gc_Methods;
  const char* gc_Name;         // "GER_Inst", "GER_InstWithDiag", "GER_InstLegacy", "GCF_Error"
};

extern const GER_Class GER_class_inst;
extern const GER_Class GER_class_with_diag;
extern const GER_Class GER_class_legacy;
extern const GER_Class GCF_class_error;

// The base record of every holder. It holds an error exactly when category or number
// is non-zero.
struct GER_Inst {
  const GER_Class* ger_Class;
  const char* ger_ClassKey;  // "GIO_Error", "ARR_ErrNum", ...; null after raise_printf or clear
  uint32_t ger_Category;
  uint32_t ger_Number;
  uint32_t ger_Location;
};
static_assert(sizeof(GER_Inst) == 32);

constexpr size_t kGerDiagTextBytes = 112;

// Keeps, besides the code, the file base name, message, revision value and function
// name, packed one after another, each NUL-terminated.
struct GER_InstWithDiag {
  GER_Inst gid_Base;
  char gid_Text[kGerDiagTextBytes];
};
static_assert(sizeof(GER_InstWithDiag) == 144);

// Keeps a message behind a fixed name (prefix) in an area of a capacity chosen at
// creation; may write its report lines to an engine logger. The record is followed
// directly by the name, the message area (message, file base name and revision value,
// each with its NUL) and one terminating NUL byte.
struct GER_InstLegacy {
  GER_Inst gil_Base;
  GMM_Inst* gil_Gmm;    // owns the record
  LOG_Inst* gil_Log;    // or null
  int32_t gil_Channel;  // negative: the logger's default channel
  int32_t gil_Level;
  uint64_t gil_Capacity;
  uint32_t gil_NameLength;
};
static_assert(sizeof(GER_InstLegacy) == 72);

constexpr int kGcfChainLength = 4;

// A chain of up to four errors: record 0 is the holder itself, the others hold the
// errors it replaced, newest first.
struct GCF_Error {
  GER_InstWithDiag gce_Records[kGcfChainLength];
};

// The fixed records: a null holder reads as the missing-holder record (class GER_Inst,
// "GIO_Error", 1:6, location 13063 * 100000 + 46); a null diagnostic record as the
// missing-record one (location 13006 * 100000 + 88, no texts).
extern const GER_Inst GER_missing_holder;
extern const GER_Diag GER_missing_diag;

// The source marker: a format starting "%s%s%s" whose first argument is this object
// takes the next two as source path and revision text. Recognised by identity.
extern const char GER_src_marker[1];

// Property keys, recognised by identity: pass these objects, never a literal.
extern const char GER_key_file[];             // "File"
extern const char GER_key_revision[];         // "Revision"
extern const char GER_key_function[];         // "Function"
extern const char GER_key_line[];             // "Line"
extern const char GER_key_file_id[];          // "FileId"
extern const char GER_key_message[];          // "Message"
extern const char GER_key_prefix[];           // "Prefix"
extern const char GER_key_underlying_error[]; // "UnderlyingError"

// Empty holders of the embedded classes (descriptor set, no error, texts empty).
void GER_inst_init(GER_Inst* holder);
void GER_with_diag_init(GER_InstWithDiag* holder);
void GCF_error_init(GCF_Error* holder);

// Raises code (category = code >> 16, number = code & 0xFFFF) with `class_key`,
// replacing any held error (reported as replaced first). A code of 0 would record no
// error and wipe the held one, so it is stored as 1002 ("failed without a code"). A
// null diag stands for the missing-record one. Returns the holder; null holder: null.
GER_Inst* GER_raise(GER_Inst* holder, const char* class_key, uint32_t code, const GER_Diag* diag);
// Formats a message (1024 bytes at most) and sets {category, number} with class key
// null, only when the holder holds no error; otherwise only reports it. Null holder or
// category 0: nothing.
void GER_raise_printf(GER_Inst* holder, uint32_t category, uint32_t number, uint32_t location,
                      const char* format, ...) __attribute__((format(printf, 5, 6)));
// As GER_raise_printf, but sets only when `category` is above the held category (0 when
// none is held); a refusal is reported as ignored.
void GER_raise_fatal(GER_Inst* holder, uint32_t category, uint32_t number, uint32_t location,
                     const char* format, ...) __attribute__((format(printf, 5, 6)));
// Empties the holder (reported as cleared). Null: nothing.
void GER_clear(GER_Inst* holder);
// Clears when `level` is above the held category; true when it cleared.
bool GER_clear_below(GER_Inst* holder, uint32_t level);
// The class's destroy method (frees a legacy holder); null is ignored.
void GER_destroy(GER_Inst* holder);
// The destination's copy method applied to the source (null source: the missing-holder
// record). Returns the destination; 0 for a null destination.
GER_Inst* GER_copy(GER_Inst* destination, const GER_Inst* source);

// False when the holder holds no error (out untouched); otherwise true with the value
// stored when out is given. A null holder reads as the missing-holder record (1:6).
bool GER_get_category(const GER_Inst* holder, uint32_t* out);
bool GER_get_number(const GER_Inst* holder, uint32_t* out);
// As above for every value whose pointer is given; the text is the "Prefix" property,
// else the "Message" property, else null.
bool GER_get_details(const GER_Inst* holder, uint32_t* category, uint32_t* number,
                     uint32_t* location, const char** text);
// The value of a property of type 's' (or 'n'), else `fallback`.
const char* GER_get_string_property(const GER_Inst* holder, const char* key, const char* fallback);
uint32_t GER_get_number_property(const GER_Inst* holder, const char* key, uint32_t fallback);
// The "UnderlyingError" property, or null (also when the holder holds no error).
GER_Inst* GER_get_underlying_error(const GER_Inst* holder);
// Calls `callback` once per property key of the holder's class; what the last call
// answered (false when there was none or the holder is null).
bool GER_enumerate_keys(const GER_Inst* holder, GER_KeyCallback callback, void* context);

// True when the holder's class is `cls` or one of its descendants; false for nulls.
bool GER_isa(const GER_Inst* holder, const GER_Class* cls);

// A legacy holder with no error, `capacity` bytes of message area and `name` (null:
// empty) as prefix, from channel 0 of `gmm`; null when the allocator refuses. With a
// logger its report lines go to LOG_channel_printf at (level, channel). GER_destroy
// releases it.
GER_InstLegacy* GER_legacy_instance_create(GMM_Inst* gmm, LOG_Inst* log, int32_t channel,
                                           int32_t level, uint64_t capacity, const char* name);

// The process-wide report hook. The function gets every raise, replacement, refusal and
// clearing with the formatter that renders it; the default one does nothing.
struct GER_ReportHook {
  void* grh_Context;
  void (*grh_Function)(void* context, const GER_Inst* holder, GER_Formatter formatter,
                       const char* class_key, GER_Pair pair, const GER_Diag* diag);
};
// Stores the installed hook in *old (when given) and installs *next; a pair of two
// nulls (or a null `next`) restores the default hook. Safe from any thread.
void GER_report_hook_exchange(GER_ReportHook* old, const GER_ReportHook* next);

// The formatters handed to the hook.
void ger_format_raise(char* buffer, size_t size, const GER_Inst* holder, const char* class_key,
                      GER_Pair pair, const GER_Diag* diag);  // "GER %d:%d:%d '%s'" [+ source]
void ger_format_already_set(char* buffer, size_t size, const GER_Inst* holder,
                            const char* class_key, GER_Pair pair, const GER_Diag* diag);
void ger_format_ignored(char* buffer, size_t size, const GER_Inst* holder, const char* class_key,
                        GER_Pair pair, const GER_Diag* diag);
void ger_format_cleared(char* buffer, size_t size, const GER_Inst* holder, const char* class_key,
                        GER_Pair pair, const GER_Diag* diag);  // "GER Error Cleared:%d:%d:%d"
void ger_format_not_cleared(char* buffer, size_t size, const GER_Inst* holder,
                            const char* class_key, GER_Pair pair, const GER_Diag* diag);
void ger_format_replaced(char* buffer, size_t size, const GER_Inst* holder, const char* class_key,
                         GER_Pair pair, const GER_Diag* diag);  // "GER Error Replaced:%d:%d:%d"

// The part of a path after its last slash, backslash or colon (null for null).
const char* ger_path_basename(const char* path);
// Length of a path's directory part: where its last run of separators begins, or 2
// for a path that begins with a drive letter and a colon.
size_t ger_path_dir_length(const char* path);
