/*
 * Keeps one pointer per thread on a TIOS instance, behind a thread-local key stored in
 * ti_AstsSlot. Reads and writes go through one lookup that yields null for an index out of range
 * or a slot without a key; reads then give null and writes do nothing. The key must therefore be
 * created before a value can stick.
 */
#include "ostra/arr/as/asts/asts.h"

namespace {

constexpr uint32_t kFileAsts = 11150;

TIOS_TlsKey* slot(TIOS_Inst* t, uint32_t i) { return i < kAstsSlotCount ? t->ti_AstsSlot : nullptr; }

}  // namespace

void ASTS_slot_create(TIOS_Inst* t, uint32_t i) {
  if (i < kAstsSlotCount) t->ti_AstsSlot = TIOS_tls_key_create(t, nullptr, TIOS_HERE(kFileAsts));
}

void ASTS_slot_destroy(TIOS_Inst* t, uint32_t i) {
  TIOS_TlsKey* k = slot(t, i);
  if (k == nullptr) return;
  TIOS_tls_key_delete(k, TIOS_HERE(kFileAsts));
  t->ti_AstsSlot = nullptr;
}

void* ASTS_get(TIOS_Inst* t, uint32_t i) {
  TIOS_TlsKey* k = slot(t, i);
  return k != nullptr ? TIOS_tls_get(k, TIOS_HERE(kFileAsts)) : nullptr;
}

void ASTS_set(TIOS_Inst* t, uint32_t i, void* value) {
  TIOS_TlsKey* k = slot(t, i);
  if (k != nullptr) TIOS_tls_set(k, value, TIOS_HERE(kFileAsts));
}

void ASTS_restore(TIOS_Inst* t, uint32_t i, void* value) { ASTS_set(t, i, value); }

void ASTS_clear(TIOS_Inst* t, uint32_t i) { ASTS_set(t, i, nullptr); }

void* ASTS_exchange(TIOS_Inst* t, uint32_t i, void* value) {
  void* previous = ASTS_get(t, i);
  ASTS_set(t, i, value);
  return previous;
}
