// Pins one bit of the GSI feature mask on or off for a scope, the other bits as surveyed,
// so that a test runs a kernel's vector form and its scalar reference over the same input.
#pragma once

#include <cstdint>

#include "ostra/pell/pell-core/gos/gsi.h"

struct FeatureMaskPin {
  uint32_t saved;
  FeatureMaskPin(uint32_t bit, bool on) {
    GSI_init();
    const uint32_t all = GSI_feature_mask();
    saved = GSI_feature_mask_pin(on ? all | bit : all & ~bit);
  }
  ~FeatureMaskPin() { GSI_feature_mask_pin(saved); }
  FeatureMaskPin(const FeatureMaskPin&) = delete;
  FeatureMaskPin& operator=(const FeatureMaskPin&) = delete;
};
