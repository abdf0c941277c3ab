// GER holder operations, the replace rules, the formatters and the report hook.
#include "ostra/pell/pell-core/ger/ger.h"

#include <cstring>
#include <mutex>

#include "ostra/pell/pell-core/ger/ger-priv.h"
#include "ostra/pell/pell-core/gut/gut-snprintf.h"

// Stands in for a null holder in the getters and as the source of GER_copy, so asking a null
// holder for its category reports an error, 1:6, and not success. It is const and must not reach a
// setting function; the raise and clear functions return early on null.
const GER_Inst GER_missing_holder = {&GER_class_inst, "GIO_Error", 1, 6, GER_location(13063, 46)};
// Replaces a null diag in GER_raise and in the formatters that print one; the location shown is
// then this one and not the caller's.
const GER_Diag GER_missing_diag = {GER_location(13006, 88), nullptr, nullptr, nullptr, nullptr};
// Recognised by its address in ger_build_printf; its contents play no part.
const char GER_src_marker[1] = {'\0'};

namespace {

constexpr uint32_t kCodeWithoutNumber = 1002;  // a failure raised with code 0
constexpr GER_Diag kEmptyDiag = {0, nullptr, nullptr, nullptr, nullptr};
constexpr size_t kMarkerPrefix = 6;  // "%s%s%s"

// Takes the place of a missing function, so that grh_Function in g_hook is not null and
// ger_inst_log can call it without a test.
void hook_none(void*, const GER_Inst*, GER_Formatter, const char*, GER_Pair, const GER_Diag*) {}

constexpr GER_ReportHook kDefaultHook = {nullptr, hook_none};

// The hook pair is read on every report from any thread; a torn pair would call one
// host's function with another's context.
std::mutex g_hook_lock;
GER_ReportHook g_hook = kDefaultHook;

void ger_log(const GER_Inst* holder, GER_Formatter formatter, const char* class_key, GER_Pair pair,
             const GER_Diag* diag) {
  holder->ger_Class->gc_Methods->gcm_Log(holder, formatter, class_key, pair, diag);
}

GER_Inst* ger_set(GER_Inst* holder, const char* class_key, GER_Pair pair, const GER_Diag* diag) {
  return holder->ger_Class->gc_Methods->gcm_Set(holder, class_key, pair, diag);
}

// Formats the message of a raise_printf into `message` and fills `diag`; a format that
// starts "%s%s%s" with the source marker first takes file and revision from the next
// two arguments.
void ger_build_printf(char (&message)[kGerMessageBytes], GER_Diag* diag, uint32_t location,
                      const char* format, va_list args) {
  *diag = GER_Diag{location, message, nullptr, nullptr, nullptr};
  message[0] = '\0';
  // The diag already points at the message buffer, so a null format gives an empty text.
  if (format == nullptr) return;
  bool done = false;
  // Peek at a copy: on x86-64 va_list is an array, and reading it here would move the caller's.
  va_list peek;
  va_copy(peek, args);
  if (std::strncmp(format, "%s%s%s", kMarkerPrefix) == 0) {
    const char* first = va_arg(peek, const char*);
    // Compared by address, so an ordinary format that happens to start "%s%s%s" is told apart.
    // With "%s%s%sbad %d" and the arguments marker, file, revision and 5, file and revision go to
    // the diag and "bad %d" is formatted with 5.
    if (first == GER_src_marker) {
      diag->gd_File = va_arg(peek, const char*);
      diag->gd_Revision = va_arg(peek, const char*);
      GUT_vsnprintf(message, sizeof message, format + kMarkerPrefix, peek);
      done = true;
    }
  }
  va_end(peek);
  if (!done) {
    // The peek may have used up an argument, so formatting starts again from a fresh copy.
    va_list again;
    va_copy(again, args);
    GUT_vsnprintf(message, sizeof message, format, again);
    va_end(again);
  }
  // Keeps the text terminated even when the message was too long for the buffer.
  message[kGerMessageBytes - 1] = '\0';
}

void ger_set_printf(GER_Inst* holder, uint32_t category, uint32_t number, uint32_t location,
                    const char* format, va_list args) {
  char message[kGerMessageBytes];
  GER_Diag diag;
  ger_build_printf(message, &diag, location, format, args);
  const GER_Pair pair = {category, number};
  // The set comes before the log because ger_format_raise may take its text from the holder: a
  // legacy holder's prefix is read from the message just stored.
  ger_set(holder, nullptr, pair, &diag);
  // The diag and its message are locals of this call, so a report hook that wants to keep them has
  // to copy them.
  ger_log(holder, ger_format_raise, nullptr, pair, &diag);
}

// Only reports; the holder keeps the error it has.
void ger_log_printf(GER_Inst* holder, GER_Formatter formatter, uint32_t category, uint32_t number,
                    uint32_t location, const char* format, va_list args) {
  char message[kGerMessageBytes];
  GER_Diag diag;
  ger_build_printf(message, &diag, location, format, args);
  ger_log(holder, formatter, nullptr, GER_Pair{category, number}, &diag);
}

bool ger_get(const GER_Inst* holder, const char* key, GER_Property* out) {
  holder = ger_or_missing(holder);
  return holder->ger_Class->gc_Methods->gcm_Get(holder, key, out);
}

// The set methods take a null class key with category 0 as a clear: the numbers become 0 and
// stored texts stay in place, hidden by the getters.
void ger_clear_holder(GER_Inst* holder) {
  ger_set(holder, nullptr, GER_Pair{0, 0}, &kEmptyDiag);
}

// The held error's three numbers, 0:0:0 when none is held.
void ger_format_held(char* buffer, size_t size, const GER_Inst* holder, const char* format) {
  holder = ger_or_missing(holder);
  const bool holds = ger_holds(holder);
  GUT_snprintf(buffer, size, format, holds ? static_cast<int>(holder->ger_Category) : 0,
               holds ? static_cast<int>(holder->ger_Number) : 0,
               holds ? static_cast<int>(holder->ger_Location) : 0);
}

}  // namespace

GER_Inst* GER_raise(GER_Inst* holder, const char* class_key, uint32_t code, const GER_Diag* diag) {
  if (holder == nullptr) return nullptr;
  // Code 0 would leave the holder empty and read as success.
  if (code == 0) code = kCodeWithoutNumber;
  if (diag == nullptr) diag = &GER_missing_diag;
  // The upper 16 bits are the category and the lower 16 the number. 0x00020005 gives 2 and 5; 1002
  // gives 0 and 1002, which still counts as held because one of the two is not 0.
  const GER_Pair pair = {code >> 16, code & 0xFFFF};
  // Must run before the set, as ger_format_replaced prints the numbers of the error still held.
  if (ger_holds(holder)) ger_log(holder, ger_format_replaced, class_key, pair, diag);
  // In a GCF_Error the old error is not lost here but moves one record back and becomes the
  // underlying error.
  ger_set(holder, class_key, pair, diag);
  ger_log(holder, ger_format_raise, class_key, pair, diag);
  return holder;
}

void GER_raise_printf(GER_Inst* holder, uint32_t category, uint32_t number, uint32_t location,
                      const char* format, ...) {
  // Category 0 together with the null class key used below would act as a clear, so such a call is
  // ignored.
  if (holder == nullptr || category == 0) return;
  va_list args;
  va_start(args, format);
  // The first error wins: a later one is formatted and reported but not stored.
  if (!ger_holds(holder)) {
    ger_set_printf(holder, category, number, location, format, args);
  } else {
    ger_log_printf(holder, ger_format_already_set, category, number, location, format, args);
  }
  va_end(args);
}

void GER_raise_fatal(GER_Inst* holder, uint32_t category, uint32_t number, uint32_t location,
                     const char* format, ...) {
  if (holder == nullptr || category == 0) return;
  const uint32_t held = ger_holds(holder) ? holder->ger_Category : 0;
  va_list args;
  va_start(args, format);
  // Only a strictly higher category replaces: with 2 held, 2 is ignored and 3 is set. An empty
  // holder counts as 0 and takes the error, since category 0 was turned away above.
  if (category <= held) {
    ger_log_printf(holder, ger_format_ignored, category, number, location, format, args);
  } else {
    ger_set_printf(holder, category, number, location, format, args);
  }
  va_end(args);
}

void GER_clear(GER_Inst* holder) {
  if (holder == nullptr) return;
  // Reported first, while the formatter can still read the numbers about to be cleared. An empty
  // holder is reported too, as 0:0:0.
  ger_log(holder, ger_format_cleared, nullptr, GER_Pair{0, 0}, &kEmptyDiag);
  ger_clear_holder(holder);
}

bool GER_clear_below(GER_Inst* holder, uint32_t level) {
  if (holder == nullptr) return false;
  // The comparison is strict: level 2 clears category 1 but keeps category 2, and level 0 clears
  // nothing. An empty holder has category 0, so from level 1 up it is reported as cleared and
  // gives true.
  if (level > holder->ger_Category) {
    ger_log(holder, ger_format_cleared, nullptr, GER_Pair{0, 0}, &kEmptyDiag);
    ger_clear_holder(holder);
    return true;
  }
  ger_log(holder, ger_format_not_cleared, nullptr, GER_Pair{0, 0}, &kEmptyDiag);
  return false;
}

// A legacy holder is freed here, so its pointer must not be used afterwards.
void GER_destroy(GER_Inst* holder) {
  if (holder != nullptr) holder->ger_Class->gc_Methods->gcm_Destroy(holder);
}

// The destination's class decides how much is kept. A null source copies the missing-holder error,
// so the destination ends up holding an error and not empty.
GER_Inst* GER_copy(GER_Inst* destination, const GER_Inst* source) {
  if (destination == nullptr) return nullptr;
  return destination->ger_Class->gc_Methods->gcm_Copy(destination, ger_or_missing(source));
}

bool GER_get_category(const GER_Inst* holder, uint32_t* out) {
  holder = ger_or_missing(holder);
  // On false *out is not written, so the caller must test the result first.
  if (!ger_holds(holder)) return false;
  if (out != nullptr) *out = holder->ger_Category;
  return true;
}

bool GER_get_number(const GER_Inst* holder, uint32_t* out) {
  holder = ger_or_missing(holder);
  if (!ger_holds(holder)) return false;
  if (out != nullptr) *out = holder->ger_Number;
  return true;
}

bool GER_get_details(const GER_Inst* holder, uint32_t* category, uint32_t* number,
                     uint32_t* location, const char** text) {
  holder = ger_or_missing(holder);
  if (!ger_holds(holder)) return false;
  if (category != nullptr) *category = holder->ger_Category;
  if (number != nullptr) *number = holder->ger_Number;
  if (location != nullptr) *location = holder->ger_Location;
  if (text != nullptr) {
    // The prefix gives a legacy holder's name and message in one text; classes without it give the
    // message, and a plain GER_Inst gives null. The text belongs to the holder and can change with
    // its next set.
    const char* prefix = GER_get_string_property(holder, GER_key_prefix, nullptr);
    *text = prefix != nullptr ? prefix : GER_get_string_property(holder, GER_key_message, nullptr);
  }
  return true;
}

const char* GER_get_string_property(const GER_Inst* holder, const char* key, const char* fallback) {
  GER_Property p;
  // p has no value until ger_get returns true. The fallback serves a key the class does not know
  // or a value of another type; an empty holder that knows the key gives its empty text instead.
  if (ger_get(holder, key, &p) && p.gpr_Type == 's') return p.gpr_Value.gpv_Text;
  return fallback;
}

uint32_t GER_get_number_property(const GER_Inst* holder, const char* key, uint32_t fallback) {
  GER_Property p;
  if (ger_get(holder, key, &p) && p.gpr_Type == 'n') return p.gpr_Value.gpv_Number;
  return fallback;
}

// Null marks the end of the chain, so a caller can loop on the result. The record returned lies
// inside the holder and changes with it.
GER_Inst* GER_get_underlying_error(const GER_Inst* holder) {
  if (!ger_holds(ger_or_missing(holder))) return nullptr;
  GER_Property p;
  if (ger_get(holder, GER_key_underlying_error, &p) && p.gpr_Type == 'e') return p.gpr_Value.gpv_Holder;
  return nullptr;
}

bool GER_enumerate_keys(const GER_Inst* holder, GER_KeyCallback callback, void* context) {
  if (holder == nullptr || callback == nullptr) return false;
  return holder->ger_Class->gc_Methods->gcm_Enumerate(holder, callback, context);
}

bool GER_isa(const GER_Inst* holder, const GER_Class* cls) {
  if (holder == nullptr || cls == nullptr) return false;
  for (const GER_Class* c = holder->ger_Class; c != nullptr; c = c->gc_Parent) {
    if (c == cls) return true;
  }
  return false;
}

void GER_report_hook_exchange(GER_ReportHook* old, const GER_ReportHook* next) {
  std::lock_guard<std::mutex> lock(g_hook_lock);
  // Read and replaced under one lock, so no other exchange can slip in between.
  if (old != nullptr) *old = g_hook;
  if (next == nullptr || (next->grh_Context == nullptr && next->grh_Function == nullptr)) {
    g_hook = kDefaultHook;
  } else if (next->grh_Function == nullptr) {
    g_hook = GER_ReportHook{next->grh_Context, hook_none};  // a context alone reports nothing
  } else {
    g_hook = *next;
  }
}

void ger_inst_log(const GER_Inst* holder, GER_Formatter formatter, const char* class_key,
                  GER_Pair pair, const GER_Diag* diag) {
  GER_ReportHook hook;
  {
    std::lock_guard<std::mutex> lock(g_hook_lock);
    // The pair is copied and the hook called with the lock released, so a hook may itself raise an
    // error or exchange hooks; under the lock that would deadlock. In return, another thread can
    // still be calling the old pair just after an exchange, so its context must live on until
    // then.
    hook = g_hook;
  }
  hook.grh_Function(hook.grh_Context, holder, formatter, class_key, pair, diag);
}

const char* ger_path_basename(const char* path) {
  if (path == nullptr) return nullptr;
  const char* base = path;
  for (const char* p = path; *p != '\0'; ++p) {
    // A colon separates too, so "C:a.cpp" gives "a.cpp". A path that ends in a separator gives an
    // empty name. The result points into path.
    if (*p == '/' || *p == '\\' || *p == ':') base = p + 1;
  }
  return base;
}

size_t ger_path_dir_length(const char* path) {
  if (path == nullptr) return 0;
  const auto is_sep = [](char c) { return c == '/' || c == '\\' || c == ':'; };
  const size_t n = std::strlen(path);
  size_t last = n;  // the start of the last run of separators
  // Finds the last separator and then steps back over its neighbours: in "/a/b//c.cpp" the search
  // stops at index 5, moves to 4, and the result covers "/a/b".
  for (size_t i = n; i > 0; --i) {
    if (is_sep(path[i - 1])) {
      last = i - 1;
      while (last > 0 && is_sep(path[last - 1])) --last;
      break;
    }
  }
  if (last == n) last = 0;
  const bool drive = n >= 2 && ((path[0] | 0x20) >= 'a' && (path[0] | 0x20) <= 'z') && path[1] == ':';
  // The drive's colon counts as a separator, so "C:a.txt" and "C:\a.txt" both arrive here with
  // last = 1. Returning 2 keeps the "C:" whole.
  if (drive && last < 2) return 2;
  return last;
}

const char* ger_revision_keyword_value(const char* revision, size_t* length) {
  *length = 0;
  if (revision == nullptr) return "";
  char keyword[16];
  GUT_snprintf(keyword, sizeof keyword, "$%s:", "Revision");
  const char* at = std::strstr(revision, keyword);
  if (at == nullptr) return "";
  const char* start = at + std::strlen(keyword);
  while (*start == ' ') ++start;
  // "$Revision: 17657 $" gives "17657" with length 5. The result points into the input and has no
  // NUL at its end, so it must be used with the length.
  const char* end = std::strchr(start, '$');
  if (end == nullptr) return "";
  while (end > start && end[-1] == ' ') --end;
  *length = static_cast<size_t>(end - start);
  return start;
}

void ger_format_raise(char* buffer, size_t size, const GER_Inst* holder, const char*,
                      GER_Pair pair, const GER_Diag* diag) {
  holder = ger_or_missing(holder);
  if (diag == nullptr) diag = &GER_missing_diag;
  // A holder that has a prefix shows its stored text, which may be cut to its area; the others
  // show the full message from the diag.
  const char* text = GER_get_string_property(holder, GER_key_prefix, nullptr);
  if (text == nullptr) text = diag->gd_Message != nullptr ? diag->gd_Message : "";
  const int64_t n = GUT_snprintf(buffer, size, "GER %d:%d:%d '%s'", static_cast<int>(pair.gp_Category),
                                 static_cast<int>(pair.gp_Number), static_cast<int>(diag->gd_Location), text);
  // At least one byte besides the NUL must be left: with size 256, n = 254 still goes on and n =
  // 255 stops with the line as it is.
  const bool fitted = n >= 0 && static_cast<size_t>(n) + 1 < size;
  if (!fitted || diag->gd_File == nullptr) return;
  size_t rev_length = 0;
  const char* rev = ger_revision_keyword_value(diag->gd_Revision, &rev_length);
  // Writes over the first part's NUL, so both parts form one line. The precision limits the
  // revision, which is not terminated at its length.
  GUT_snprintf(buffer + n, size - static_cast<size_t>(n), " %s v%.*s L:%d ",
               ger_path_basename(diag->gd_File), static_cast<int>(rev_length), rev,
               static_cast<int>(diag->gd_Location % kGerLineModulus));
}

void ger_format_already_set(char* buffer, size_t size, const GER_Inst* holder, const char*, GER_Pair,
                            const GER_Diag*) {
  // Prints the error the holder keeps, not the new one that was turned away.
  ger_format_held(buffer, size, holder, "GER (Error Already Set)%d:%d:%d");
}

void ger_format_ignored(char* buffer, size_t size, const GER_Inst*, const char*, GER_Pair pair,
                        const GER_Diag* diag) {
  // The reverse of ger_format_already_set: the numbers and text are those of the error turned
  // away, and the holder is not read.
  if (diag == nullptr) diag = &GER_missing_diag;
  GUT_snprintf(buffer, size, "GER (Error Ignored)%d:%d:%d '%s'", static_cast<int>(pair.gp_Category),
               static_cast<int>(pair.gp_Number), static_cast<int>(diag->gd_Location),
               diag->gd_Message != nullptr ? diag->gd_Message : "");
}

void ger_format_cleared(char* buffer, size_t size, const GER_Inst* holder, const char*, GER_Pair,
                        const GER_Diag*) {
  ger_format_held(buffer, size, holder, "GER Error Cleared:%d:%d:%d");
}

void ger_format_not_cleared(char* buffer, size_t size, const GER_Inst* holder, const char*,
                            GER_Pair, const GER_Diag*) {
  ger_format_held(buffer, size, holder, "GER Error Not Cleared:%d:%d:%d");
}

void ger_format_replaced(char* buffer, size_t size, const GER_Inst* holder, const char*, GER_Pair,
                         const GER_Diag*) {
  // Reads the holder as it is now, so the old numbers appear only when this runs before the set.
  ger_format_held(buffer, size, holder, "GER Error Replaced:%d:%d:%d");
}
