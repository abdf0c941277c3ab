// A scripted image store for the fill and element store tests: it records each
// call and keeps a reference count per image id in a map.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "ostra/arr/ac/acdi/acdi.h"

struct AcdiFakeMark {
  uint32_t id;
  uint8_t band;
  uint32_t first = 0, last = 0;
};

struct AcdiFake {
  int news = 0;
  int deletes = 0;
  bool fail_new = false;
  bool fail_delete = false;
  int fail_begin_at = -1;                  // the begin call (0-based) that fails
  int begins = 0;
  int flushes = 0;
  uint32_t next_id = 0;
  uint32_t kind = kAcdiKindCompressed;     // kind of the images it makes
  std::map<uint32_t, int32_t> refs;        // live images
  std::map<uint32_t, ACDI_ImageInfo> info;
  std::vector<AcdiFakeMark> marks;
  int clears = 0, prepares = 0;
  std::map<uint32_t, std::pair<uint32_t, uint32_t>> windows;  // decompression window by image id
};

AcdiFake& acdi_fake();
void acdi_fake_reset();
