// The fuzz targets' own checks.
#pragma once

#include <cstdio>
#include <cstdlib>

// Stops the process on a broken promise, so that the fuzzer and the replay both report it.
#define FUZZ_CHECK(cond)                                                               \
  do {                                                                                 \
    if (!(cond)) {                                                                     \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);   \
      std::abort();                                                                    \
    }                                                                                  \
  } while (0)
