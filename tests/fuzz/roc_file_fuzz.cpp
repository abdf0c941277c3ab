// The codecs' tuning-parameter file "roc.cfg": whatever it holds (long lines read in
// pieces, keys without values, numbers past 32 bits, NULs), the settings come back with
// every value an engine divides by or sizes from held to its range, the file read the
// same way twice, and every lookup terminated within the caller's buffer.
#include <cstdint>
#include <cstring>
#include <string>

#include "ostra/arr/ac/achd/achd-settings.h"
#include "ostra/pell/pell-core/gio/gio.h"
#include "ostra/pell/pell-core/gmm/gmm.h"
#include "ostra/ti/timm/timm.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

ACHD_CodecSettings Load(const char* path, TIMM_Inst* alloc) {
  ACHD_CodecSettings s;
  std::memset(&s, 0xAB, sizeof s);
  s.achs_SerFillmapVersion = 201;
  s.achs_Compress = 1;
  s.achs_Decompress = 0;
  s.achs_ParamStream = nullptr;
  achd_codec_settings_load(&s, path, TIMM_get_gmm(alloc));
  s.achs_ParamStream = nullptr;  // closed by the load; not compared
  return s;
}

bool IsBool(uint8_t v) { return v == 0 || v == 1; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 14) return 0;
  const std::string path = FuzzTempFolder() + "/" + kAchdParamFileName;
  FuzzWriteFile(path, data, size);
  TIMM_Inst* alloc = TIMM_create(nullptr, 0, 0, "roc.cfg fuzz");
  FUZZ_CHECK(alloc != nullptr);
  const ACHD_CodecSettings s = Load(path.c_str(), alloc);
  FUZZ_CHECK(s.achs_ImgEdgeMetric >= kAchdEdgeMetricMin && s.achs_FmpEdgeMetric >= kAchdEdgeMetricMin &&
             s.achs_AttEdgeMetric >= kAchdEdgeMetricMin);
  for (uint32_t edges : {s.achs_ShortEdgesImg, s.achs_ShortEdgesFmp, s.achs_ShortEdgesAtt})
    FUZZ_CHECK(edges >= kAchdShortEdgesMin && edges <= kAchdShortEdgesMax);
  FUZZ_CHECK(s.achs_PalColours >= kAchdPalColoursMin && s.achs_PalColours <= kAchdPalColoursMax);
  FUZZ_CHECK((1u << s.achs_PalIndexBits) >= s.achs_PalColours && (1u << s.achs_PalIndexBits) / 2 < s.achs_PalColours);
  for (uint8_t b : {s.achs_HiContrast, s.achs_VeryLowContrast, s.achs_DebugCmp, s.achs_DebugDcmp, s.achs_StreamImage,
                    s.achs_PalDebugCmp, s.achs_PalDebugDcmp})
    FUZZ_CHECK(IsBool(b));
  // What the constructor set stays.
  FUZZ_CHECK(s.achs_SerFillmapVersion == 201 && s.achs_Compress == 1 && s.achs_Decompress == 0);
  const ACHD_CodecSettings again = Load(path.c_str(), alloc);
  FUZZ_CHECK(std::memcmp(&s, &again, sizeof s) == 0);

  // Lookups into small buffers: terminated inside them, the stream rewound for the next.
  GIO_Stream* stream = nullptr;
  if (ACEE_param_file_open(&stream, TIMM_get_gmm(alloc), path.c_str())) {
    for (const char* key : {"PalColSize", "RegImgEdgeMetric", "", "#"}) {
      for (uint32_t room : {1u, 2u, 5u, 16u}) {
        char value[17];
        std::memset(value, 0x5A, sizeof value);
        ACEE_param_lookup(stream, key, value, room);
        FUZZ_CHECK(std::memchr(value, 0, room) != nullptr && value[room] == 0x5A);
      }
    }
    GIO_close(stream);
  }
  TIMM_destroy(alloc);
  return 0;
}
