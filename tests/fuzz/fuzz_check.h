// The fuzz targets' own checks.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

// Stops the process on a broken promise, so that the fuzzer and the replay both report it.
#define FUZZ_CHECK(cond)                                                               \
  do {                                                                                 \
    if (!(cond)) {                                                                     \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);   \
      std::abort();                                                                    \
    }                                                                                  \
  } while (0)

// The folder of the running binary, where the driver and its companion libraries lie.
inline std::string FuzzBinFolder() {
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  FUZZ_CHECK(n > 0);
  path[n] = 0;
  const std::string s(path);
  return s.substr(0, s.rfind('/'));
}
