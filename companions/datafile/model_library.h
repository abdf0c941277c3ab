// The model's data-file library as hosts and tests install it: its file name (what a
// printer's pDataFile names), its model file beside it, and its two set-up exports.
#pragma once

#include <cstdint>

constexpr char kModelLibraryFile[] = "zorqld64.dll";
constexpr char16_t kModelLibraryFileW[] = u"zorqld64.dll";
constexpr char kModelFile[] = "zorqld64.model";  // read from beside the library
constexpr char kModelFileVariable[] = "RARIVA_MODEL_FILE";  // a path that overrides it

// "QLD_UseModelFile": answer from another model file (a Linux path; null: the default);
// it is read at the next call.
using QldUseModelFileProc = void (*)(const char* path);
// "QLD_CallCount": database calls so far, answered or not.
using QldCallCountProc = uint64_t (*)();
