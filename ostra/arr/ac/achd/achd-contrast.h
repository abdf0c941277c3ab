// Contrasts of neighbouring pixels along a tile row: the measure by which the image
// cluster cuts a row into runs. A plain reference and a vector form chosen from the GSI
// feature mask; the two give the same values for every input.
#pragma once

#include <cstdint>

struct ACHD_ImgJob;

// The contrast of each step (x, x + 1), x in [0, n), into out[x]: pixels `step` bytes
// apart from `row` (which points at the job's first sample of pixel 0). With `measured`,
// the sum over the job's channels of the samples' absolute differences (16-bit samples
// read in host order); else the OR over the pixel's aij_BytesPerPixel bytes of the bytes'
// absolute differences. Reads pixels 0 to n and nothing past pixel n's last compared byte.
void achd_row_contrasts(const ACHD_ImgJob* job, const uint8_t* row, uint32_t step, bool measured, uint32_t n,
                        uint32_t* out);
// The reference form of achd_row_contrasts, one pixel at a time.
void achd_row_contrasts_scalar(const ACHD_ImgJob* job, const uint8_t* row, uint32_t step, bool measured, uint32_t n,
                               uint32_t* out);
// True when achd_row_contrasts takes its AVX2 form (GSI mask bit and the processor).
bool achd_contrast_vector_on();
