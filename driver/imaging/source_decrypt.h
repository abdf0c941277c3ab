// Enciphered source rows: AES-128 in counter mode, keystream from single-block ECB
// enciphering through the CryptoAPI, the key derived from a SHA-1 hash of the key value.
#pragma once

#include <cstdint>

#include "platform/win_gdi.h"

constexpr uint32_t kSourceKeyBytes = 16;      // the device record's key value
constexpr uint32_t kSourceCounterBytes = 16;  // the initial counter, big-endian

// The initial counter of the enciphering side: the 16-byte REG_BINARY value "SourceCounter"
// under the driver's installer key (driver_name: the printer driver's name). false when the
// key, the value or its exact size is missing; counter is then left untouched.
bool SourceReadInitialCounter(const WCHAR* driver_name, uint8_t counter[kSourceCounterBytes]);

// Deciphers rows rows of bytes [offset, offset + count) of each row, src into dst, both rows
// line_step apart. The span starts at the offset rounded down to 16 bytes and is rounded up
// to whole 4-byte groups; it must lie inside |line_step|. Every row restarts at the counter
// of its first block. 1 on success (nothing to do included), 0 on a missing pointer, a bad
// span, an unsupported system version or a CryptoAPI failure.
int SourceDecryptAesCtr(uint8_t* dst, const uint8_t* src, const uint8_t* key, const uint8_t* counter,
                        int32_t line_step, int32_t offset, int32_t count, int32_t rows);

// Deciphers into copy (same size, format and line step as source) the part of source that the
// clip bounds draw, mapped from dest into source_rect and widened by 8 pixels, clamped to the
// source rectangle and the surface. true when deciphered (an empty part included); false for
// a missing surface or rectangle, fewer than 24 bits per pixel, a copy that does not match, or
// a failed deciphering.
bool SourceDecryptRows(SURFOBJ* copy, const SURFOBJ* source, const uint8_t* key, const uint8_t* counter,
                       const RECTL* dest, const RECTL* source_rect, const RECTL* clip);
