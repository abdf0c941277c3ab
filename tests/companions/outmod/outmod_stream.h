// Reads back the printer byte stream of the stand-in output module: its header with the
// job identifier, then tagged records with their lengths.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

struct OutModStreamRecord {
  std::string tag;
  std::string payload;
};

struct OutModStream {
  bool ok = false;
  std::string job_id;
  std::vector<OutModStreamRecord> records;
};

inline uint32_t OutModStreamU32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(s[at + i]);
  return v;
}

inline OutModStream ParseOutModStream(const std::string& s) {
  OutModStream out;
  if (s.size() < 12 || s.compare(0, 4, "RVOM") != 0 || OutModStreamU32(s, 4) != 1) return out;
  const uint32_t id_len = OutModStreamU32(s, 8);
  if (s.size() < 12 + size_t{id_len}) return out;
  out.job_id = s.substr(12, id_len);
  size_t at = 12 + id_len;
  while (at < s.size()) {
    if (s.size() - at < 8) return out;
    const uint32_t len = OutModStreamU32(s, at + 4);
    if (s.size() - at - 8 < len) return out;
    out.records.push_back({s.substr(at, 4), s.substr(at + 8, len)});
    at += 8 + len;
  }
  out.ok = true;
  return out;
}
