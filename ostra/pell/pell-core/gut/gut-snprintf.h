// Bounded formatting: the engine's one way of building messages, names and dump lines.
#pragma once

#include <cstdarg>
#include <cstdint>

// Formats into buf of size bytes, cutting the text to size - 1 characters and always
// terminating it. Returns the number of characters stored (0 to size - 1), so a cut
// text looks like one that fitted exactly. size 0 (or a null buf) returns -1 and
// touches nothing.
int64_t GUT_snprintf(char* buf, uint64_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// GUT_snprintf with an argument list; consumes args once.
int64_t GUT_vsnprintf(char* buf, uint64_t size, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));
