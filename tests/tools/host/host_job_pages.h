// The pages of a job file read back: each page's data (the output module's DATA/DATL
// records between PAGE and EPAG) parsed by the independent fillmap stream reader.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/companions/outmod/outmod_stream.h"
#include "tests/support/fillmap_stream.h"

inline std::vector<fillmap_stream::Stream> PagesOf(const std::string& job) {
  std::vector<fillmap_stream::Stream> pages;
  std::vector<uint8_t> data;
  bool in_page = false;
  for (const OutModStreamRecord& r : ParseOutModStream(job).records) {
    if (r.tag == "PAGE") {
      in_page = true;
      data.clear();
    } else if (in_page && (r.tag == "DATA" || r.tag == "DATL")) {
      data.insert(data.end(), r.payload.begin(), r.payload.end());
    } else if (r.tag == "EPAG") {
      fillmap_stream::Stream s;
      fillmap_stream::Reader reader(data);
      EXPECT_TRUE(reader.Parse(&s)) << reader.error();
      pages.push_back(s);
      in_page = false;
    }
  }
  return pages;
}
