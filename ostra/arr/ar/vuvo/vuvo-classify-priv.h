// The strip classifier's vector form for 8-bit RGB rows (inside vuvo only).
#pragma once

#include <cstdint>

// Thresholds of the 8-bit RGB classification, as the scalar rule reads them.
struct VUVO_Rgb8Rule {
  uint32_t vrr_Tolerance;  // a pixel whose channels differ by more is colour
  uint8_t vrr_White[3];    // white at or above all three
  uint8_t vrr_Black[3];    // near black below all three
};

// True when the SSSE3 form is taken (GSI mask bit and the processor).
bool vuvo_classify_vector_on();
// The highest class (AR_CLASS_*) among the first *done pixels of an 8-bit RGB row, *done
// the whole rounds of sixteen pixels that fit in width; AR_CLASS_NONE when none fit.
// AR_CLASS_COLOUR as soon as a round holds a colour pixel (*done then unspecified).
uint32_t vuvo_classify_rgb8_ssse3(const VUVO_Rgb8Rule* rule, const uint8_t* row, uint32_t width, uint32_t* done);
