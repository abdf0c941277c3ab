// The image store's images laid out for the hardware fillmap: raw images as byte
// blocks, the quantisation tables as 64-byte zigzag tables and every compressed image
// as a ROC image header (tile address tables) followed by its data, which stays in
// the job blocks and is referred to from the chunk buffer.
#pragma once

#include <cstdint>

struct ACDI_Inst;
struct ACHD_ChunkBuffer;
struct GER_Inst;

// ROC image header constants.
inline constexpr uint8_t kAcdiRocTag = 0x23;
inline constexpr uint16_t kAcdiRocVersion = 200;
inline constexpr uint8_t kAcdiRocPrefixBytes = 12;
inline constexpr uint32_t kAcdiRocQTableBytes = 64;

// Lays the images out in `buffer`; entry i of `addresses` gets the chunk offset of the
// i-th serialisable compressed image's header. Answers the number of images laid out
// (raw and compressed); 0 on failure with the error raised.
uint32_t ACDI_hardware_serialise(ACHD_ChunkBuffer* buffer, ACDI_Inst* store, GER_Inst* err, bool mode,
                                 uint32_t* addresses);
// Bytes the layout takes at most; *compressed_count gets the serialisable compressed images.
uint64_t ACDI_get_total_serialised_image_size(ACDI_Inst* store, uint32_t* compressed_count);
// The chunk offset recorded for the image by the last layout (0 when none).
uint64_t ACDI_get_serialised_image_address(ACDI_Inst* store, uint32_t image_id);
// Serialisable compressed records: all, or in a banded store those marked for bands 0..3.
uint32_t acdi_roc_image_count(ACDI_Inst* store);
// Bytes before a header's geometry word that follow its first word (12).
uint8_t acdi_roc_header_prefix_size(ACDI_Inst* store);
// Bytes of one ROC header with c channels, t tiles and `rows` tile rows.
uint32_t acdi_roc_header_bytes(uint32_t channels, uint32_t tiles, uint32_t rows);
// The header's sample-depth and colour codes.
uint32_t acdi_roc_depth_code(uint32_t bits);
uint32_t acdi_roc_colour_code(int32_t transform);
