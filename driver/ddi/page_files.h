// Page temporary files of the spool output: a page's printer bytes kept in a file so that
// copies are replayed instead of rendered again. Not built yet: every entry below answers
// "no file" (the page flow then renders each copy), and the entries that would act say so.
#pragma once

#include <cstdint>

#include "driver/ddi/pdev.h"

bool SpoolPageFileMayCreate(Pdev* pdev, int32_t key, uint32_t check);
bool SpoolPageFileOpen(Pdev* pdev, int32_t key);
bool SpoolPageFileClose(Pdev* pdev);
bool SpoolPageFileIsOpen(Pdev* pdev);
bool SpoolPageFileIsComplete(Pdev* pdev, int32_t key);
// The band position pair of the key's file (first value in the low half); 0 without one.
uint64_t SpoolPageFileBandOrigin(Pdev* pdev, int32_t key);
bool SpoolPageFileReplay(Pdev* pdev, int32_t key, bool* done);
bool SpoolPageFileDelete(Pdev* pdev, int32_t key);
