// ARR error numbers, translation, comparison, propagation, aggregation, reduction.
#include "ostra/arr/as/aseu/aseu-arr.h"

#include <cstring>

#include "ostra/pell/pell-core/ger/ger.h"
#include "ostra/pell/pell-core/gut/gut-snprintf.h"

namespace {

// Turns error holders of several classes into one ARR number, then uses that number to rank, carry
// and merge errors. ARR_error_number is the centre: it picks a translation by class key, and
// comparison, propagation and both merge functions build on its result. Category and number are
// packed into one word, so the flags 0x20000 and 0x40000 are categories 2 and 4 as code_of sees
// them. Merging writes only to the destination, while propagation also clears a separate source.
constexpr const char* kSourceFile = "ostra/arr/as/aseu/aseu-arr";
constexpr uint32_t kLocAggregate = 1110200717;
constexpr uint32_t kLocReduceFirst = 1110200385;
constexpr uint32_t kLocReduceSecond = 1110200392;
constexpr size_t kPropagatedMessageChars = 109;
constexpr uint32_t kGcmWrappedMemory = kAseuWrapped | kAseuOutOfMemory;
constexpr uint32_t kGcmWrappedCallback = kAseuWrapped | kAseuCallbackFailure;

bool holds_error(const GER_Inst* h) { return h && (h->ger_Category || h->ger_Number); }

const char* class_key(const GER_Inst* h) {
  return h && h->ger_ClassKey ? h->ger_ClassKey : "";
}

// The category fills the high half and the number the low 16 bits: category 2 with number 1 gives
// 0x20001, which reads as kAseuOutOfMemory with kAseuPassedOn.
uint32_t code_of(const GER_Inst* h) {
  return h ? (h->ger_Category << 16 | (h->ger_Number & 0xFFFF)) : 0;
}

bool same_key(const char* a, const char* b) { return std::strcmp(a, b) == 0; }

// A null source stands for an empty holder: copying it empties the destination.
void copy_into(GER_Inst* destination, const GER_Inst* source) {
  if (source) {
    GER_copy(destination, source);
  } else {
    GER_clear(destination);
  }
}

// Number 1 is told apart only in categories 1 and 4. Category 4 keeps the wrapped flag, so 4/1
// becomes 0x40001 and 4/7 becomes 0x40006.
uint32_t translate_gcm(uint32_t category, uint32_t number) {
  switch (category) {
    case 0: return kAseuAmbiguous;
    case 1: return number == 1 ? kAseuOutOfMemory : kAseuCallbackFailure;
    case 2:
    case 3: return kAseuColourError;
    case 4: return number == 1 ? kGcmWrappedMemory : kGcmWrappedCallback;
    default: return kAseuColourError;
  }
}

// Expects the packed code, so a non-zero category falls to the default: category 1 with number 1
// arrives as 0x10001 and becomes 9, not out of memory.
uint32_t translate_gcf(uint32_t code) {
  switch (code) {
    case 0: return kAseuStopped;
    case 1: return kAseuOutOfMemory;
    case 2: return kAseuOverBudget;
    case 3: return kAseuIoFailure;
    case 4: return kAseuNotCombinable;
    default: return kAseuAmbiguous;
  }
}

// The holder's location rebuilt from its "FileId" and "Line" properties.
uint32_t location_of(const GER_Inst* h) {
  if (!h) return 0;
  return GER_get_number_property(h, GER_key_file_id, 0) * kAseuLocationScale +
         GER_get_number_property(h, GER_key_line, 0) % kAseuLocationScale;
}

void raise_arr(GER_Inst* h, uint32_t code, uint32_t location, const char* function,
               const char* message) {
  GER_Diag d{};
  d.gd_Location = location;
  d.gd_Message = message;
  d.gd_Function = function;
  d.gd_File = kSourceFile;
  GER_raise(h, kAseuArrClass, code, &d);
}

}  // namespace

int32_t aseu_err_category(uint32_t n) {
  // Wrapped is tested first, so a number carrying both flags is category 3. The range test then
  // leaves 1 to 10 for the switch; 0 and 0x10001 both give 2.
  if (n & kAseuWrapped) return 3;
  if ((n & kAseuPassedOn) || n < kAseuOutOfMemory || n > kAseuNotCombinable) return 2;
  switch (n) {
    case kAseuStopped:
    case kAseuColourError:
    case kAseuAmbiguous:
    case kAseuNotCombinable: return 2;
    default: return 1;
  }
}

uint32_t ARR_error_number(const GER_Inst* holder, const char* fallback_key) {
  if (holder && !holds_error(holder)) return kAseuAmbiguous;
  const char* key = class_key(holder);
  // The holder's own key wins over the fallback. A null holder is classed by the fallback alone,
  // with code 0: the GCF class gives kAseuStopped, the GCM class kAseuAmbiguous.
  if (!*key && fallback_key) key = fallback_key;
  if (same_key(key, kAseuArrClass)) return code_of(holder);
  if (same_key(key, kAseuGcmClass)) return translate_gcm(holder ? holder->ger_Category : 0,
                                                         holder ? holder->ger_Number : 0);
  if (same_key(key, kAseuGcfClass)) return translate_gcf(code_of(holder));
  return kAseuAmbiguous;
}

int32_t ARR_error_compare(const GER_Inst* holder, uint32_t number) {
  if (holder && !holds_error(holder)) return -1;
  const uint32_t e = ARR_error_number(holder, nullptr);
  if (number == kAseuOverBudget && (e == kAseuOutOfMemory || e == kAseuOverBudget)) return 0;
  if (number == kAseuStopped && e == kAseuStopped) return 0;
  // Zero here means the same category, not the same number: a held 3 against 7 gives 1 - 1 = 0. A
  // held 1 against 5 gives 1 - 2 = -1, the value also used for no error.
  return aseu_err_category(e) - aseu_err_category(number);
}

bool aseu_err_is_memory(const GER_Inst* holder) {
  if (!holder) return false;
  const char* key = class_key(holder);
  // Only the passed-on flag is stripped, so 0x20001 counts as memory and 0x40001 does not. The GCM
  // test below ignores the category, so a wrapped 4/1 does count.
  if (same_key(key, kAseuArrClass)) return (code_of(holder) & ~kAseuPassedOn) == kAseuOutOfMemory;
  if (same_key(key, kAseuGcmClass)) return (holder->ger_Number & 0xFFFF) == 1;
  return false;
}

void ARR_error_propagate(GER_Inst* source, GER_Inst* destination, const char* key,
                         const GER_Diag* diag) {
  if (source && !holds_error(source)) return;
  char message[kPropagatedMessageChars + 1];
  const char* text = source ? GER_get_string_property(source, GER_key_message, "") : "";
  // The text is copied before anything is raised, because source and destination may be the same
  // holder.
  GUT_snprintf(message, sizeof message, "%s", text ? text : "");
  // The caller's record is read, not changed: the message lives in this frame.
  GER_Diag d = diag ? *diag : GER_Diag{};
  d.gd_Message = message;
  const bool distinct = source != destination;
  if (distinct) {
    if (!*class_key(source) && key) {
      GER_raise(destination, key, code_of(source), &d);
    } else {
      copy_into(destination, source);
    }
  }
  // An ARR source has already been copied as it stands, so it gets no second raise and the
  // diagnostic record goes unused.
  if (!same_key(class_key(source), kAseuArrClass)) {
    GER_raise(destination, kAseuArrClass, ARR_error_number(source, key), &d);
  }
  // Clearing comes last because the steps above still read the source's key and code. With a
  // shared holder it would erase the result.
  if (distinct) GER_clear(source);
}

void ARR_error_aggregator(const GER_Inst* source, void* ignored, GER_Inst* destination) {
  (void)ignored;
  if (!holds_error(destination)) {
    copy_into(destination, source);
    return;
  }
  // Nothing to merge: an empty source must not turn a held error into "cannot combine".
  if (!holds_error(source)) return;
  // Two memory errors count as one even when their classes differ, and the destination's is kept.
  if (aseu_err_is_memory(source) && aseu_err_is_memory(destination)) return;
  if (same_key(class_key(source), class_key(destination)) &&
      code_of(source) == code_of(destination)) {
    return;
  }
  // A stop is the least informative error, so it yields to the other one on either side. The match
  // is exact: a passed-on stop, 0x20005, does not yield.
  if (ARR_error_number(source, nullptr) == kAseuStopped) return;
  if (ARR_error_number(destination, nullptr) == kAseuStopped) {
    copy_into(destination, source);
    return;
  }
  // Both locations are read before the destination is overwritten.
  const uint32_t source_location = location_of(source);
  const uint32_t destination_location = location_of(destination);
  // The source cannot be the destination here, since equal class and code returned earlier, so
  // clearing does not lose it.
  GER_clear(destination);
  copy_into(destination, source);
  char message[96];
  GUT_snprintf(message, sizeof message, "Don't know how to aggregate errors %u and %u",
               source_location, destination_location);
  raise_arr(destination, kAseuNotCombinable, kLocAggregate, "ARR_error_aggregator", message);
}

bool aseu_err_reduce_and_set_once(const GER_Inst* source, GER_Inst* destination) {
  if (!holds_error(destination)) {
    copy_into(destination, source);
    return true;
  }
  if (same_key(class_key(source), class_key(destination)) &&
      code_of(source) == code_of(destination)) {
    return true;
  }
  // A source without an error is not filtered out as in the aggregator. It counts as 9, so against
  // a held 3 it ends in kAseuNotCombinable and false.
  const uint32_t s = ARR_error_number(source, nullptr);
  const uint32_t d = ARR_error_number(destination, nullptr);
  if (d == kAseuStopped) {
    GER_clear(destination);
    copy_into(destination, source);
    return true;
  }
  if (s == kAseuStopped) return true;
  // The passed-on form replaces the plain one: source 0x20003 takes the place of a held 3. In the
  // reverse case, below, the destination already has the flag and stays.
  if ((s & kAseuPassedOn) && (s & ~kAseuPassedOn) == d) {
    GER_clear(destination);
    copy_into(destination, source);
    return true;
  }
  if ((d & kAseuPassedOn) && (d & ~kAseuPassedOn) == s) return true;
  static constexpr const char* kMessage = "Two errors could not be replaced with one";
  GER_Diag first{kLocReduceFirst, kMessage, "aseu_err_reduce_and_set_once", kSourceFile, nullptr};
  GER_raise(destination, source ? source->ger_ClassKey : nullptr, code_of(source), &first);
  raise_arr(destination, kAseuNotCombinable, kLocReduceSecond, "aseu_err_reduce_and_set_once",
            kMessage);
  return false;
}

bool aseu_err_reduce_if_set(const GER_Inst* source, GER_Inst* destination) {
  if (!source) return false;
  // The result is dropped, so true only says that a source was given. A failed reduction shows as
  // kAseuNotCombinable in the destination.
  aseu_err_reduce_and_set_once(source, destination);
  return true;
}
