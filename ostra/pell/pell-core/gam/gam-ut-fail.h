// The engine's integrity-check failure line, printed to GIO_std_err.
#pragma once

#include <cstdint>

// Prints "\n>>>> FAIL (expr) file:line fn() [ID id revision]\n" to GIO_std_err.
void gam_ut_print_fail(const char* expr, const char* file, int line, const char* fn,
                       int id, const char* revision);
