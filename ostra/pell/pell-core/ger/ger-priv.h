// Helpers shared by the GER sources inside this folder.
#pragma once

#include <cstdarg>
#include <cstddef>

#include "ostra/pell/pell-core/ger/ger.h"

constexpr size_t kGerMessageBytes = 1024;  // raise_printf's message buffer
constexpr size_t kGerLegacyLineBytes = 256;

inline bool ger_holds(const GER_Inst* h) { return h->ger_Category != 0 || h->ger_Number != 0; }

inline const GER_Inst* ger_or_missing(const GER_Inst* h) { return h != nullptr ? h : &GER_missing_holder; }

// A set with class key null and category 0 is a clear.
inline bool ger_is_clear(const char* class_key, GER_Pair pair) {
  return class_key == nullptr && pair.gp_Category == 0;
}

// The revision value of a "$Revision: 17657 $" text as the raise line shows it: after
// the keyword's colon, spaces skipped, up to the closing dollar, trailing spaces cut.
// Empty (length 0) when there is no keyword or no closing dollar.
const char* ger_revision_keyword_value(const char* revision, size_t* length);

// The base-class methods, for the classes that inherit them.
void ger_inst_destroy(GER_Inst* holder);
bool ger_inst_enumerate(const GER_Inst* holder, GER_KeyCallback callback, void* context);
bool ger_inst_get(const GER_Inst* holder, const char* key, GER_Property* out);
GER_Inst* ger_inst_set(GER_Inst* holder, const char* class_key, GER_Pair pair, const GER_Diag* diag);
void ger_inst_log(const GER_Inst* holder, GER_Formatter formatter, const char* class_key,
                  GER_Pair pair, const GER_Diag* diag);
