#include "ostra/pell/pell-core/gut/gut-snprintf.h"

#include <cstdio>
#include <cstring>

int64_t GUT_vsnprintf(char* buf, uint64_t size, const char* format, va_list args) {
  if (size == 0 || buf == nullptr) return -1;
  // Leaves a defined text behind even when the runtime stores nothing.
  buf[0] = '\0';
  if (format == nullptr) return 0;
  // glibc answers the length the whole text would have had, not what it stored.
  const int n = std::vsnprintf(buf, size, format, args);
  if (n >= 0 && static_cast<uint64_t>(n) + 2 <= size) return n;
  buf[size - 1] = '\0';
  return static_cast<int64_t>(std::strlen(buf));
}

int64_t GUT_snprintf(char* buf, uint64_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int64_t n = GUT_vsnprintf(buf, size, format, args);
  va_end(args);
  return n;
}
