// Form files: a job registered as a form (writer) or a stored form laid over each page
// (reader). Not built yet: starting either reports so and fails; the per-page entries are
// reached only with a writer or reader, which never exists.
#pragma once

#include <cstdint>

#include "driver/ddi/pdev.h"

constexpr uint32_t kFormNoOutputBits = 0x1111;   // a refusal: the job produces no output
constexpr uint32_t kFormFailed = 0x10000000;

uint32_t FormStartRegister(Pdev* pdev, void** writer);
bool FormWritePageStart(void* writer, uint32_t reference, uint32_t key, Pdev* pdev);
bool FormWriteRows(void* writer, const void* bits, int32_t stride, uint32_t width, uint32_t height, bool drawn,
                   uint32_t format);
bool FormWritePageEnd(void* writer, uint64_t band_position);
bool FormPageIsComplete(void* writer, uint32_t key);
uint64_t FormPageBandOrigin(void* writer, uint32_t key);
bool FormFinishRegister(void* writer, Pdev* pdev);

uint32_t FormOpenOverlay(Pdev* pdev, void** reader);
bool FormReadPageStart(void* reader);
bool FormReadRows(void* reader, uint32_t count, const uint8_t** rows, uint32_t* width, int32_t* stride);
bool FormReadPageEnd(void* reader);
bool FormReaderMultiPage(void* reader);
bool FormOverlayClose(void* reader);
