// Print preview files: pages written as BMP images into a file the previewer made. Not
// built yet: every entry reports so and fails, which fails a preview page.
#pragma once

#include <cstdint>

#include "driver/ddi/pdev.h"
#include "platform/win_gdi.h"

HANDLE PreviewOpenFile(const WCHAR* path, uint32_t* record_offset, uint32_t* image_offset, Pdev* pdev);
bool PreviewWriteInfo(Pdev* pdev, HANDLE file, uint32_t record_offset);
bool PreviewWriteBmpHeader(Pdev* pdev, HANDLE file);
bool PreviewWriteBand(SURFOBJ* band, Pdev* pdev, HANDLE file);
// TRUE for a null or invalid handle, else CloseHandle's result.
bool CloseHandleIfValid(HANDLE handle);
