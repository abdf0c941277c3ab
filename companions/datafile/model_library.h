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

// "QLD_LastStatusRequest": what the last printer-status request (item 4191) carried: its two
// printer handles as the spooler knew them then, and a copy of its status records.
constexpr uint32_t kQldStatusRecordsKept = 16;
constexpr uint32_t kQldStatusDataKept = 64;
struct QldStatusRecordCopy {
  uint32_t id, type, size, missing;
  uint32_t has_data;
  uint8_t data[kQldStatusDataKept];  // the first bytes of the record's data
};
struct QldPrinterHandleCopy {
  uint32_t present;    // the handle was not null
  uint32_t access;     // as RarivaSpoolerHandleInfo reported it
  char16_t name[260];  // PRINTER_INFO_2's printer name
  char16_t identity[64];
};
struct QldStatusRequest {
  uint64_t requests;  // item 4191 calls so far (probe and read count apart)
  QldPrinterHandleCopy printer, second;
  uint32_t record_count;
  QldStatusRecordCopy records[kQldStatusRecordsKept];
};
using QldLastStatusRequestProc = void (*)(QldStatusRequest* out);
