// The four holder classes: descriptors, method tables, properties and text packing.
#include <algorithm>
#include <cstring>

#include "ostra/pell/pell-core/ger/ger-priv.h"
#include "ostra/pell/pell-core/ger/ger.h"
#include "ostra/pell/pell-core/gmm/gmm.h"

// Defined as arrays of their own so that each key has an identity no other text shares.
const char GER_key_file[] = "File";
const char GER_key_revision[] = "Revision";
const char GER_key_function[] = "Function";
const char GER_key_line[] = "Line";
const char GER_key_file_id[] = "FileId";
const char GER_key_message[] = "Message";
const char GER_key_prefix[] = "Prefix";
const char GER_key_underlying_error[] = "UnderlyingError";

// The logger is a sibling module of this layer.
uint32_t LOG_channel_printf(LOG_Inst* log, int32_t level, int32_t channel, const char* format, ...)
    __attribute__((weak));

namespace {

// Used to clear a chain record. Its null texts are not read there, because a clear skips the
// packing; only the location, 0, reaches the record.
constexpr GER_Diag kEmptyDiag = {0, nullptr, nullptr, nullptr, nullptr};

// Keeps the pointer, not the characters, so a text inside a holder is valid only until that holder
// is set, copied over or destroyed. GER_get_string_property accepts a value only with the tag 's'.
GER_Property text_property(const char* text) {
  GER_Property p{};
  p.gpr_Value.gpv_Text = text;
  p.gpr_Type = 's';
  return p;
}

GER_Property number_property(uint32_t n) {
  GER_Property p{};
  p.gpr_Value.gpv_Number = n;
  p.gpr_Type = 'n';
  return p;
}

size_t length_of(const char* s) { return s != nullptr ? std::strlen(s) : 0; }

// ---- GER_InstWithDiag -------------------------------------------------------------

constexpr size_t kPackLimit = 110;
// Four texts need four NULs, so 106 characters and 4 NULs make exactly kPackLimit.
constexpr size_t kPackCut = 106;  // a cut text keeps this many characters

// The span from the first to the last digit, '-' or '.' of a revision text.
const char* revision_span(const char* revision, size_t* length) {
  *length = 0;
  if (revision == nullptr) return "";
  const auto is_rev = [](char c) { return (c >= '0' && c <= '9') || c == '-' || c == '.'; };
  const char* first = nullptr;
  const char* last = nullptr;
  // Whatever stands between the first and the last such character belongs to the span: "$Revision:
  // 17657 $" gives "17657" with length 5, while "1.2 beta 3" is kept whole.
  for (const char* p = revision; *p != '\0'; ++p) {
    if (is_rev(*p)) {
      if (first == nullptr) first = p;
      last = p;
    }
  }
  if (first == nullptr) return "";
  *length = static_cast<size_t>(last - first) + 1;
  // Points into the caller's text, where no NUL marks the end of the span, so it must be used
  // together with the length.
  return first;
}

// The caller must have made sure that n + 1 bytes remain at *at. A mark overwrites the last
// characters instead of adding to them, so the lengths worked out beforehand still hold. *at ends
// behind the NUL, where the next text begins.
void put_text(char* out, size_t* at, const char* text, size_t n, bool marked) {
  std::memcpy(out + *at, text, n);
  if (marked && n >= 2) {
    out[*at + n - 2] = '>';
    out[*at + n - 1] = '>';
  } else if (marked && n == 1) {
    // Happens when a 105-character file name leaves the message 106 - 105 = 1 character.
    out[*at] = '>';
  }
  *at += n;
  out[(*at)++] = '\0';
}

// Packs file base name, message, revision value and function name into the 112-byte
// area, cutting as the area allows. The texts may lie in the area itself, so the area
// is built aside and then copied.
void diag_pack(GER_InstWithDiag* h, const char* path, const char* message, const char* revision,
               const char* function) {
  const char* base = path != nullptr ? ger_path_basename(path) : "";
  size_t f = std::strlen(base);
  size_t m = length_of(message);
  size_t r = 0;
  const char* rev = revision_span(revision, &r);
  size_t n = length_of(function);
  bool file_marked = false;
  bool message_marked = false;
  // The 4 are the NULs: even with the other three texts empty, a longer name would pass the limit.
  if (f + 4 > kPackLimit) {
    f = kPackCut;
    file_marked = true;
  }
  // Counts the file with its NUL, the message, and the three NULs still to come. With f = 10 and m
  // = 200 the sum is 214, so the message is cut to 96 characters, the last two being the mark.
  if (f + 1 + m + 3 > kPackLimit) {
    if (f < kPackCut) {
      m = kPackCut - f;
      message_marked = true;
      file_marked = false;
    } else {
      // No room left for any of the message: the file keeps its mark, the message is empty.
      m = 0;
    }
  }
  // A cut message makes this 108, which leaves room for just the last two NULs, so revision and
  // function are then dropped.
  const size_t b = (f + 1) + (m + 1);
  if (b + 2 + r > kPackLimit) r = 0;
  // Tested after the revision may have been dropped, so the function name can use the room it gave
  // up. With b = 92, a 17-character revision makes 111 and goes; a 16-character function then
  // makes 110 and stays.
  if (b + r + 2 + n > kPackLimit) n = 0;
  char area[kGerDiagTextBytes] = {};
  size_t at = 0;
  put_text(area, &at, base, f, file_marked);
  put_text(area, &at, message != nullptr ? message : "", m, message_marked);
  // A dropped text is still written as a lone NUL. diag_text finds texts by position and would
  // otherwise return the wrong one.
  put_text(area, &at, rev, r, false);
  put_text(area, &at, function != nullptr ? function : "", n, false);
  // The whole area is copied, so the zeros behind the last text also wipe what an earlier, longer
  // record left.
  std::memcpy(h->gid_Text, area, sizeof area);
}

// The i-th NUL-terminated text of the area.
const char* diag_text(const GER_InstWithDiag* h, int index) {
  const char* p = h->gid_Text;
  const char* end = h->gid_Text + kGerDiagTextBytes;
  // Each round steps over one NUL. The search is bounded by the end of the area, so an area with
  // too few NULs yields an empty text instead of a read past it.
  for (int i = 0; i < index && p < end; ++i) {
    p = static_cast<const char*>(std::memchr(p, '\0', static_cast<size_t>(end - p)));
    if (p == nullptr) return "";
    ++p;
  }
  return p < end ? p : "";
}

// The order must match the put_text calls in diag_pack, because diag_get uses the index in this
// table as the index of the text in the area.
const char* const kDiagKeys[] = {GER_key_file, GER_key_message, GER_key_revision, GER_key_function};

// Base keys come first. A callback's result does not stop the walk; the last one is returned.
bool diag_enumerate(const GER_Inst* holder, GER_KeyCallback callback, void* context) {
  bool result = ger_inst_enumerate(holder, callback, context);
  for (const char* key : kDiagKeys) result = callback(key, context);
  return result;
}

// Keys are compared by address, so a caller has to pass the GER_key_ arrays themselves; an equal
// text elsewhere is not found. An empty holder answers with an empty text, because a clear leaves
// the old texts in the area and only category and number tell that they no longer count.
bool diag_get(const GER_Inst* holder, const char* key, GER_Property* out) {
  for (int i = 0; i < 4; ++i) {
    if (key == kDiagKeys[i]) {
      const auto* h = reinterpret_cast<const GER_InstWithDiag*>(holder);
      *out = text_property(ger_holds(holder) ? diag_text(h, i) : "");
      return true;
    }
  }
  return ger_inst_get(holder, key, out);
}

GER_Inst* diag_set(GER_Inst* holder, const char* class_key, GER_Pair pair, const GER_Diag* diag) {
  ger_inst_set(holder, class_key, pair, diag);
  // A clear leaves the texts as they were and accepts a null diag. In a set that is not a clear,
  // diag is dereferenced and must not be null.
  if (!ger_is_clear(class_key, pair)) {
    diag_pack(reinterpret_cast<GER_InstWithDiag*>(holder), diag->gd_File, diag->gd_Message,
              diag->gd_Revision, diag->gd_Function);
  }
  return holder;
}

// Copies the error's data but gives the destination the class named by the caller. The class
// selects the methods, and those read the memory behind the base, so taking over the source's
// class could make them read a layout the destination does not have.
void copy_base(GER_Inst* destination, const GER_Inst* source, const GER_Class* cls) {
  destination->ger_ClassKey = source->ger_ClassKey;
  destination->ger_Category = source->ger_Category;
  destination->ger_Number = source->ger_Number;
  destination->ger_Location = source->ger_Location;
  destination->ger_Class = cls;
}

// The WithDiag copy that every record of a chain uses too; `cls` is the class the
// destination takes.
void diag_copy_as(GER_InstWithDiag* destination, const GER_Inst* source, const GER_Class* cls) {
  if (GER_isa(source, &GER_class_with_diag)) {
    // Only the WithDiag part: a chain's records behind the source are not ours to take.
    if (&destination->gid_Base != source) std::memmove(destination, source, sizeof(GER_InstWithDiag));
    // The memmove brought the source's class along; this puts the right one back.
    destination->gid_Base.ger_Class = cls;
    return;
  }
  // A source of another class is read through its own methods. A key it lacks gives null, which
  // diag_pack stores as an empty text, so a plain GER_Inst passes on just its base fields.
  const char* file = GER_get_string_property(source, GER_key_file, nullptr);
  const char* message = GER_get_string_property(source, GER_key_message, nullptr);
  const char* revision = GER_get_string_property(source, GER_key_revision, nullptr);
  const char* function = GER_get_string_property(source, GER_key_function, nullptr);
  diag_pack(destination, file, message, revision, function);
  copy_base(&destination->gid_Base, source, cls);
}

GER_Inst* diag_copy(GER_Inst* destination, const GER_Inst* source) {
  diag_copy_as(reinterpret_cast<GER_InstWithDiag*>(destination), source, &GER_class_with_diag);
  return destination;
}

// The destination has no room for texts, so those of a richer source are dropped.
GER_Inst* inst_copy(GER_Inst* destination, const GER_Inst* source) {
  copy_base(destination, source, &GER_class_inst);
  return destination;
}

// ---- GER_InstLegacy ---------------------------------------------------------------

GER_InstLegacy* legacy(GER_Inst* h) { return reinterpret_cast<GER_InstLegacy*>(h); }
const GER_InstLegacy* legacy(const GER_Inst* h) { return reinterpret_cast<const GER_InstLegacy*>(h); }

// The name starts right behind the record and the message area right behind the name, with no NUL
// between them. Read as a C string, the name therefore runs on into the message: name "net: " and
// message "timeout" read as "net: timeout", which is what GER_key_prefix returns.
char* legacy_name(GER_InstLegacy* h) { return reinterpret_cast<char*>(h + 1); }
const char* legacy_name(const GER_InstLegacy* h) { return reinterpret_cast<const char*>(h + 1); }
char* legacy_area(GER_InstLegacy* h) { return legacy_name(h) + h->gil_NameLength; }
const char* legacy_area(const GER_InstLegacy* h) { return legacy_name(h) + h->gil_NameLength; }

// Stores the message: at most capacity characters; a message that fills the area is
// ended by the terminating byte behind it. The text may lie in the record itself.
void legacy_store_message(GER_InstLegacy* h, const char* message) {
  // Without an area there is just the terminating byte, which stays zero.
  if (h->gil_Capacity == 0) return;
  char* area = legacy_area(h);
  if (message == nullptr) {
    area[0] = '\0';
    return;
  }
  const size_t m = std::min<size_t>(std::strlen(message), h->gil_Capacity);
  std::memmove(area, message, m);
  area[m] = '\0';  // index capacity is the terminating byte
}

// Stores the file base name and revision value behind the message's NUL, as far as
// the area holds them.
void legacy_store_file(GER_InstLegacy* h, const char* file, size_t file_length, const char* rev,
                       size_t rev_length) {
  char* area = legacy_area(h);
  const uint64_t cap = h->gil_Capacity;
  const size_t m = std::strlen(area);
  // Index cap may be written, but only with a NUL. With cap 16, a 7-character message and a
  // 5-character file, the file lies at 8 to 12 and its NUL at 13. A 5-character revision would
  // make 7 + 5 + 1 + 5 = 18, not below 16, so index 14 gets a NUL and the revision reads as empty.
  if (m + file_length < cap) {
    std::memmove(area + m + 1, file, file_length);
    area[m + 1 + file_length] = '\0';
    char* r = area + m + 1 + file_length + 1;
    if (m + file_length + 1 + rev_length < cap) {
      std::memmove(r, rev, rev_length);
      r[rev_length] = '\0';
    } else if (m + file_length + 1 < cap) {
      r[0] = '\0';
    }
  } else {
    // The file does not fit. Empty texts take its place as far as the area reaches, so that
    // remains of an earlier, longer message are not read as file or revision.
    if (m < cap) area[m + 1] = '\0';
    if (m + 1 < cap) area[m + 2] = '\0';
  }
}

// The texts behind the message, when they lie within the capacity.
const char* legacy_text(const GER_InstLegacy* h, int index) {
  const char* area = legacy_area(h);
  size_t at = 0;
  for (int i = 0; i < index; ++i) {
    // strlen stays inside the record because the byte at index capacity is zero; the storing
    // functions write nothing else there.
    at += std::strlen(area + at) + 1;
    if (at >= h->gil_Capacity) return nullptr;
  }
  return area + at;
}

bool legacy_enumerate(const GER_Inst* holder, GER_KeyCallback callback, void* context) {
  bool result = ger_inst_enumerate(holder, callback, context);
  // The same condition decides in legacy_get whether these two keys are answered.
  if (legacy(holder)->gil_Capacity != 0) {
    result = callback(GER_key_message, context);
    result = callback(GER_key_prefix, context);
  }
  result = callback(GER_key_file, context);
  result = callback(GER_key_revision, context);
  return result;
}

bool legacy_get(const GER_Inst* holder, const char* key, GER_Property* out) {
  const GER_InstLegacy* h = legacy(holder);
  const bool holds = ger_holds(holder);
  if (key == GER_key_message || key == GER_key_prefix) {
    // Reporting the key as absent makes ger_format_raise fall back to the message in the diag, so
    // a holder without an area still logs its text.
    if (h->gil_Capacity == 0) return false;
    *out = text_property(!holds ? "" : key == GER_key_message ? legacy_area(h) : legacy_name(h));
    return true;
  }
  if (key == GER_key_file || key == GER_key_revision) {
    // Index 1 is the file and 2 the revision, counted from the message at 0.
    const char* text = holds ? legacy_text(h, key == GER_key_file ? 1 : 2) : nullptr;
    *out = text_property(text != nullptr ? text : "");
    return true;
  }
  return ger_inst_get(holder, key, out);
}

GER_Inst* legacy_set(GER_Inst* holder, const char* class_key, GER_Pair pair, const GER_Diag* diag) {
  GER_InstLegacy* h = legacy(holder);
  if (!ger_is_clear(class_key, pair)) {
    // The message goes first because legacy_store_file places the file by the message's length.
    legacy_store_message(h, diag->gd_Message);
    const char* file = diag->gd_File != nullptr ? ger_path_basename(diag->gd_File) : "";
    size_t rev_length = 0;
    // Unlike revision_span, this wants the full "$Revision: ... $" form; a bare number gives an
    // empty revision.
    const char* rev = ger_revision_keyword_value(diag->gd_Revision, &rev_length);
    legacy_store_file(h, file, std::strlen(file), rev, rev_length);
  }
  return ger_inst_set(holder, class_key, pair, diag);
}

void legacy_log(const GER_Inst* holder, GER_Formatter formatter, const char* class_key, GER_Pair pair,
                const GER_Diag* diag) {
  const GER_InstLegacy* h = legacy(holder);
  // The logger is a weak symbol, whose address is null when nothing in the program defines it.
  // Without it, or without a log instance, the report goes to the report hook instead.
  if (h->gil_Log == nullptr || LOG_channel_printf == nullptr) {
    ger_inst_log(holder, formatter, class_key, pair, diag);
    return;
  }
  char line[kGerLegacyLineBytes];
  // Keeps the line an empty string should the formatter write nothing.
  line[0] = '\0';
  formatter(line, sizeof line, holder, class_key, pair, diag);
  // The line is plain text, never a format.
  LOG_channel_printf(h->gil_Log, h->gil_Level, h->gil_Channel, "%s", line);
}

// The destination keeps its own name, capacity and log settings; a message longer than its area is
// cut, and a file or revision that no longer fits is left out.
GER_Inst* legacy_copy(GER_Inst* destination, const GER_Inst* source) {
  GER_InstLegacy* h = legacy(destination);
  const char* message = GER_isa(source, &GER_class_legacy)
                            ? (legacy(source)->gil_Capacity != 0 ? legacy_area(legacy(source)) : "")
                            : GER_get_string_property(source, GER_key_message, "");
  const char* file = GER_get_string_property(source, GER_key_file, "");
  // This is already the bare value. ger_revision_keyword_value would find no keyword in it and
  // return an empty text, so it is stored as it is.
  const char* rev = GER_get_string_property(source, GER_key_revision, "");
  copy_base(destination, source, &GER_class_legacy);
  if (h->gil_Capacity != 0) {
    legacy_store_message(h, message);
    // File and revision follow the new message, so that they never read as fragments of it.
    legacy_store_file(h, file, std::strlen(file), rev, std::strlen(rev));
  }
  return destination;
}

// Record, name and area are one block, so a single free releases them all, the holder included.
void legacy_destroy(GER_Inst* holder) { GMM_free(legacy(holder)->gil_Gmm, holder); }

// ---- GCF_Error --------------------------------------------------------------------

extern const GER_Class kGcfLink;
extern const GER_Class kGcfTail;

// Relies on the holder being a record of a GCF_Error, where the next record lies directly behind
// it in the array. The tail class is the only sign that the array ends.
GER_InstWithDiag* chain_next(const GER_Inst* holder) {
  auto* r = reinterpret_cast<GER_InstWithDiag*>(const_cast<GER_Inst*>(holder));
  return holder->ger_Class == &kGcfTail ? nullptr : r + 1;
}

// The underlying error is answered with true even when there is none; the value is then null. An
// empty record, or one followed by an empty record, ends the chain.
bool gcf_get(const GER_Inst* holder, const char* key, GER_Property* out) {
  if (key != GER_key_underlying_error) return diag_get(holder, key, out);
  GER_InstWithDiag* next = chain_next(holder);
  GER_Property p{};
  p.gpr_Type = 'e';
  p.gpr_Value.gpv_Holder =
      ger_holds(holder) && next != nullptr && ger_holds(&next->gid_Base) ? &next->gid_Base : nullptr;
  *out = p;
  return true;
}

// Copying a record carries its class pointer along, so the classes are set again by position after
// a shift. GCF_class_error left in a later record would let gcf_set shift past the end of the
// array, and a missing tail would let chain_next walk off it.
void chain_classes(GCF_Error* e) {
  e->gce_Records[0].gid_Base.ger_Class = &GCF_class_error;
  for (int i = 1; i < kGcfChainLength - 1; ++i) e->gce_Records[i].gid_Base.ger_Class = &kGcfLink;
  e->gce_Records[kGcfChainLength - 1].gid_Base.ger_Class = &kGcfTail;
}

GER_Inst* gcf_set(GER_Inst* holder, const char* class_key, GER_Pair pair, const GER_Diag* diag) {
  auto* e = reinterpret_cast<GCF_Error*>(holder);
  // Only the head is cleared. The records behind it cannot be reached through an empty head, and
  // the next raise moves that empty head to index 1, where gcf_get stops, so they stay cut off.
  if (ger_is_clear(class_key, pair)) return diag_set(holder, class_key, pair, diag);
  // The new head is built aside first: its texts may lie in a record the shift overwrites.
  GER_InstWithDiag head = e->gce_Records[0];
  diag_set(&head.gid_Base, class_key, pair, diag);
  // Runs from the end down so that each record is read before it is overwritten. The oldest error,
  // in the last record, falls out.
  for (int i = kGcfChainLength - 1; i > 0; --i) e->gce_Records[i] = e->gce_Records[i - 1];
  e->gce_Records[0] = head;
  chain_classes(e);
  return holder;
}

GER_Inst* gcf_copy(GER_Inst* destination, const GER_Inst* source) {
  auto* e = reinterpret_cast<GCF_Error*>(destination);
  diag_copy_as(&e->gce_Records[0], source, &GCF_class_error);
  const GER_Inst* from = source;
  for (int i = 1; i < kGcfChainLength; ++i) {
    const GER_Class* cls = i == kGcfChainLength - 1 ? &kGcfTail : &kGcfLink;
    // Walks the source through its properties, so it need not be a GCF_Error; a source without an
    // underlying error gives a chain of one.
    from = GER_get_underlying_error(from);
    GER_Inst* record = &e->gce_Records[i].gid_Base;
    if (from == nullptr) {
      record->ger_Class = cls;
      // This empty record ends the chain. Records behind it may still hold older errors, but
      // gcf_get does not go past it.
      diag_set(record, nullptr, GER_Pair{0, 0}, &kEmptyDiag);
      break;
    }
    diag_copy_as(&e->gce_Records[i], from, cls);
  }
  return destination;
}

// A record inside a chain: a plain WithDiag set (no shifting), the chain's properties.
GER_Inst* gcf_link_copy(GER_Inst* destination, const GER_Inst* source) {
  // Link or tail depends on the record's place in its array, so the copy must keep the class found
  // here.
  const GER_Class* cls = destination->ger_Class;
  diag_copy_as(reinterpret_cast<GER_InstWithDiag*>(destination), source, cls);
  return destination;
}

const GER_ClassMethods kInstMethods = {&GER_class_inst, ger_inst_destroy, ger_inst_enumerate,
                                       ger_inst_get,    ger_inst_set,     ger_inst_log,
                                       inst_copy};
const GER_ClassMethods kDiagMethods = {&GER_class_with_diag, ger_inst_destroy, diag_enumerate,
                                       diag_get,             diag_set,         ger_inst_log,
                                       diag_copy};
// The one table with a destroy of its own, because the record is allocated, and a log of its own,
// because it can write to a log instance.
const GER_ClassMethods kLegacyMethods = {&GER_class_legacy, legacy_destroy, legacy_enumerate,
                                         legacy_get,        legacy_set,     legacy_log,
                                         legacy_copy};
const GER_ClassMethods kGcfMethods = {&GCF_class_error, ger_inst_destroy, diag_enumerate,
                                      gcf_get,          gcf_set,          ger_inst_log,
                                      gcf_copy};
// A link uses diag_set and not gcf_set, so a set on an inner record replaces that record alone.
const GER_ClassMethods kGcfLinkMethods = {&kGcfLink, ger_inst_destroy, diag_enumerate,
                                          gcf_get,   diag_set,         ger_inst_log,
                                          gcf_link_copy};
// The functions are those of a link; the tail needs its own class because chain_next recognises
// the end by it.
const GER_ClassMethods kGcfTailMethods = {&kGcfTail, ger_inst_destroy, diag_enumerate,
                                          gcf_get,   diag_set,         ger_inst_log,
                                          gcf_link_copy};

// With GCF_class_error as parent, GER_isa accepts an inner record as a WithDiag too, so
// diag_copy_as can copy it directly.
const GER_Class kGcfLink = {&GCF_class_error, &kGcfLinkMethods, "GCF_Error"};
const GER_Class kGcfTail = {&GCF_class_error, &kGcfTailMethods, "GCF_Error"};

}  // namespace

// The null parent ends the walk in GER_isa.
const GER_Class GER_class_inst = {nullptr, &kInstMethods, "GER_Inst"};
const GER_Class GER_class_with_diag = {&GER_class_inst, &kDiagMethods, "GER_InstWithDiag"};
const GER_Class GER_class_legacy = {&GER_class_inst, &kLegacyMethods, "GER_InstLegacy"};
const GER_Class GCF_class_error = {&GER_class_with_diag, &kGcfMethods, "GCF_Error"};

// Frees nothing, since the holders that use it live in storage the caller provides.
void ger_inst_destroy(GER_Inst*) {}

bool ger_inst_enumerate(const GER_Inst*, GER_KeyCallback callback, void* context) {
  callback(GER_key_line, context);
  return callback(GER_key_file_id, context);
}

// One location number carries both values: the remainder is the line and the quotient the file id.
// An empty holder gives 0 for both. Overriding methods end with this call, and its false tells the
// getters to use their fallback.
bool ger_inst_get(const GER_Inst* holder, const char* key, GER_Property* out) {
  const uint32_t location = ger_holds(holder) ? holder->ger_Location : 0;
  if (key == GER_key_line) {
    *out = number_property(location % kGerLineModulus);
    return true;
  }
  if (key == GER_key_file_id) {
    *out = number_property(location / kGerLineModulus);
    return true;
  }
  return false;
}

// The class key is stored as a pointer, so its text must live as long as the holder refers to it.
// ger_Class is left alone, and a null diag means location 0.
GER_Inst* ger_inst_set(GER_Inst* holder, const char* class_key, GER_Pair pair, const GER_Diag* diag) {
  holder->ger_ClassKey = class_key;
  holder->ger_Category = pair.gp_Category;
  holder->ger_Number = pair.gp_Number;
  holder->ger_Location = diag != nullptr ? diag->gd_Location : 0;
  return holder;
}

// A holder must be initialised before other operations touch it, because they dispatch through
// ger_Class.
void GER_inst_init(GER_Inst* holder) { *holder = GER_Inst{&GER_class_inst, nullptr, 0, 0, 0}; }

void GER_with_diag_init(GER_InstWithDiag* holder) {
  *holder = GER_InstWithDiag{};
  holder->gid_Base.ger_Class = &GER_class_with_diag;
}

void GCF_error_init(GCF_Error* holder) {
  *holder = GCF_Error{};
  // The value-initialised records have null class pointers until this runs.
  chain_classes(holder);
}

GER_InstLegacy* GER_legacy_instance_create(GMM_Inst* gmm, LOG_Inst* log, int32_t channel,
                                           int32_t level, uint64_t capacity, const char* name) {
  if (gmm == nullptr) return nullptr;
  const size_t name_length = length_of(name);
  // Record, name, message area and its terminating byte.
  const uint64_t fixed = sizeof(GER_InstLegacy) + name_length + 1;
  // The first test keeps fixed + capacity from wrapping round to a small block; the second keeps
  // the length within the 32-bit gil_NameLength.
  if (capacity > UINT64_MAX - fixed || name_length > UINT32_MAX) return nullptr;
  // Nothing below writes the terminating byte, so the block has to come zeroed. With capacity 0,
  // legacy_store_file still runs strlen on that byte.
  auto* h = static_cast<GER_InstLegacy*>(GMM_calloc(gmm, fixed + capacity, 0));
  if (h == nullptr) return nullptr;
  h->gil_Base = GER_Inst{&GER_class_legacy, nullptr, 0, 0, 0};
  h->gil_Gmm = gmm;
  h->gil_Log = log;
  h->gil_Channel = channel;
  h->gil_Level = level;
  h->gil_Capacity = capacity;
  h->gil_NameLength = static_cast<uint32_t>(name_length);
  if (name_length != 0) std::memcpy(legacy_name(h), name, name_length);
  return h;
}
