/*
 * Prints one failure line for the integrity checks, setting up the standard streams first on every
 * call.
 */
#include "ostra/pell/pell-core/gam/gam-ut-fail.h"

#include "ostra/pell/pell-core/gio/gio.h"

void gam_ut_print_fail(const char* expr, const char* file, int line, const char* fn,
                       int id, const char* revision) {
  GIO_std_streams_init();
  GIO_printf(GIO_std_err, "\n>>>> FAIL (%s) %s:%d %s() [ID %d %s]\n", expr, file, line, fn, id,
             revision);
}
