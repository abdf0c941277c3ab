// Helpers shared by the GMM kinds' sources inside this folder.
#pragma once

#include "ostra/pell/pell-core/gmm/gmm.h"

// Take and release the allocator's lock when it has one (recursive).
void gmm_lock(GMM_Inst* gmm);
void gmm_unlock(GMM_Inst* gmm);

// Prints an integrity-check failure line to GIO_std_err.
void gmm_print_fail(const char* expression, const char* file, int line, const char* function,
                    int id, const char* revision);
