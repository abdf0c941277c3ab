// File streams over the runtime library's buffered files, and the three predefined
// streams over the standard input, output and error.
#pragma once

#include <cstdint>
#include <cstdio>

#include "ostra/pell/pell-core/gio/gio.h"

enum : uint32_t {
  GIO_FILE_OPENED = 0,      // a file this stream opened
  GIO_FILE_PREDEFINED = 1,  // a standard stream: close does nothing
};

// Implementation record of a file stream.
struct GIO_FileRecord {
  uint32_t gfr_State;       // GIO_FILE_OPENED or GIO_FILE_PREDEFINED
  GMM_Inst* gfr_Gmm;        // owns the stream object and the name (none when predefined)
  GIO_Stream* gfr_Stream;   // the descriptor holding this record
  FILE* gfr_File;
  char* gfr_Name;           // copy of the UTF-8 path (none when predefined)
  uint32_t gfr_NameKind;    // always GIO_NAME_OPAQUE
  uint32_t gfr_ModeIndex;   // 0..5
  uint32_t gfr_Text;        // text flag: line reads drop the '\r' of a CRLF ending
};

// The file operations, one per slot.
extern const GIO_StreamOps GIO_file_ops;

// Opens the runtime file for `path` into `record`, allocating the name copy from
// `gmm`. 0, or 22 bad argument, 12 no memory, 38 malformed UTF-8, else the errno
// rule's code (1002 when the runtime gave none); on failure nothing stays allocated.
int32_t gio_file_open(const char* path, uint32_t mode, uint32_t text, GIO_FileRecord* record,
                      GMM_Inst* gmm);
