// The fuzz targets' own checks.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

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

// A folder of the process's own under /tmp, made on first use and removed at exit.
inline const std::string& FuzzTempFolder() {
  static const std::string* folder = [] {
    char tmpl[] = "/tmp/rariva-fuzz-XXXXXX";
    FUZZ_CHECK(mkdtemp(tmpl) != nullptr);
    auto* f = new std::string(tmpl);
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(FuzzTempFolder(), ignored);
    });
    return f;
  }();
  return *folder;
}

// The input as a whole file at path, for the readers that take files.
inline void FuzzWriteFile(const std::string& path, const uint8_t* data, size_t size) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  FUZZ_CHECK(f != nullptr);
  FUZZ_CHECK(size == 0 || std::fwrite(data, 1, size, f) == size);
  FUZZ_CHECK(std::fclose(f) == 0);
}
