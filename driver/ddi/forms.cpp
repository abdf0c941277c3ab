// Form files: the writer with its page store, the clean-up of unfinished registrations, the
// reader with its stamp, and the overlay of form rows onto the bands of another job.
//
// A form file is user-supplied input when it is overlaid: every header and record is checked
// against the file's size before a byte of rows is read, so a damaged file fails the overlay
// instead of steering a read.
#include "driver/ddi/forms.h"

#include <algorithm>
#include <cstring>

#include "driver/ddi/page_flow.h"
#include "driver/ddi/spool_output.h"
#include "driver/settings/capability_pdev.h"
#include "driver/settings/devmode.h"
#include "driver/settings/user_file_ops.h"
#include "driver/settings/work_folders.h"
#include "platform/spooler/win_spool.h"
#include "platform/win_base.h"
#include "platform/win_file.h"
#include "platform/win_security.h"
#include "platform/win_user_gdi.h"

struct FormPageEntry {
  uint32_t fe_Key;
  uint64_t fe_RecordOffset;
  uint64_t fe_BandPosition;  // pd_ErasedLeft | pd_ErasedTop << 32 at the page's end
  uint32_t fe_Complete;
  FormPageEntry* fe_Next;
};

struct FormWriter {
  HANDLE fw_File;
  FormFileHeader* fw_Header;
  FormPageRecord* fw_Record;  // the page being written
  uint8_t* fw_WhiteTable;     // 255 at 255, else 0
  WCHAR* fw_TempPath;         // kFormPathChars
  uint32_t fw_PageBytes;      // row bytes written for the current page
  FormPageEntry* fw_Pages;
  FormPageEntry* fw_Current;  // the stored page being written
  HANDLE fw_Mutex;            // "Global\Rariva_Form_Mutex"
  uint32_t fw_PageOpen;       // 1 between a page's start and its end (stored or reference)
  uint32_t fw_Failed;         // a write failed: the file is not whole and is never committed
  uint8_t* fw_Rows;           // a band's form rows
  uint32_t fw_RowsSize;
};

struct FormReader {
  HANDLE rd_File;
  FormFileHeader* rd_Header;
  FormPageRecord* rd_Record;  // the stored page being read
  uint32_t rd_PagesStarted;
  uint32_t rd_RowsLeft;
  uint64_t rd_Resume;  // where the next page's record is read
  uint8_t* rd_RowBuffer;
  uint32_t rd_RowBufferSize;
  uint32_t rd_Invert;     // settings word 172 is 1
  uint32_t rd_MultiPage;  // settings word 173 is 1
  uint8_t* rd_Stamp;      // bottom-up rows
  uint32_t rd_StampStride;
  uint32_t rd_StampGroup;  // bytes repeated across a form row
  uint32_t rd_StampRows;
  int32_t rd_StampCounter;
  uint64_t rd_FileSize;
  uint32_t rd_Ended;     // a multi-page overlay past the form's last page
  uint32_t rd_PageOpen;  // a page started and not yet ended
  uint32_t rd_RowsRead;  // rows of the last FormReadRows that came from the file
};

namespace {

constexpr WCHAR kFormMutex[] = u"Global\\Rariva_Form_Mutex";
constexpr WCHAR kFormSddl51[] =
    u"D:(A;OICI;GA;;;IU)(A;OICI;GA;;;SY)(A;OICI;GA;;;BA)(A;OICI;GA;;;BG)(A;OICI;GA;;;BU)(A;OICI;GA;;;PU)"
    u"(A;OICI;GA;;;BO)(A;OICI;GA;;;RE)(A;OICI;GA;;;LS)";
constexpr WCHAR kFormSddl50[] =
    u"D:(A;OICI;GA;;;IU)(A;OICI;GA;;;SY)(A;OICI;GA;;;BA)(A;OICI;GA;;;BG)(A;OICI;GA;;;BU)(A;OICI;GA;;;PU)"
    u"(A;OICI;GA;;;BO)(A;OICI;GA;;;RE)";
constexpr uint32_t kItemStampLibrary = 4253;
constexpr uint32_t kJobFailedState = 0x10000000;  // JOB_INFO_1 status bit of a failed job
constexpr uint32_t kTempNameAttempts = 16;
// Clears the bit of pixel (j % 8) of a form byte; padding bits stay as they are.
constexpr uint8_t kPixelMask[8] = {0x7F, 0xBF, 0xDF, 0xEF, 0xF7, 0xFB, 0xFD, 0xFE};

// Settings words (byte offsets of the settings copy).
constexpr uint32_t Word(uint32_t index) { return index * 4; }
constexpr uint32_t kSetInvert = Word(ps_Word172);
constexpr uint32_t kSetMultiPage = Word(ps_Word173);
constexpr uint32_t kSetStampKind = Word(ps_Word174);
constexpr uint32_t kSetStampVariant = Word(175);
constexpr uint32_t kSetStampInvert = Word(176);

ImpersonationHolder* HolderOf(Pdev* pdev) { return &pdev->pd_Impersonation; }

uint32_t Length(const WCHAR* s, uint32_t limit) {
  uint32_t n = 0;
  while (n < limit && s[n] != 0) ++n;
  return n;
}

bool Join(WCHAR* out, uint32_t capacity, const WCHAR* folder, const WCHAR* name) {
  const uint32_t a = Length(folder, capacity), b = Length(name, capacity);
  if (uint64_t{a} + 1 + b + 1 > capacity) return false;
  std::memcpy(out, folder, a * sizeof(WCHAR));
  out[a] = u'\\';
  std::memcpy(out + a + 1, name, b * sizeof(WCHAR));
  out[a + 1 + b] = 0;
  return true;
}

// The calling user's form folder (made when missing).
bool UserFolder(Pdev* pdev, WCHAR* out) {
  out[0] = 0;
  GetUserWorkFolder(pdev->pd_Printer, nullptr, out, kWorkPathChars);
  return out[0] != 0;
}

bool ReadExact(HANDLE file, void* buffer, uint32_t bytes) {
  DWORD got = 0;
  return ReadFile(file, buffer, bytes, &got, nullptr) != FALSE && got == bytes;
}
bool WriteExact(HANDLE file, const void* buffer, uint32_t bytes) {
  DWORD put = 0;
  return WriteFile(file, buffer, bytes, &put, nullptr) != FALSE && put == bytes;
}
bool Seek(HANDLE file, uint64_t at) {
  if (at > static_cast<uint64_t>(INT64_MAX)) return false;
  LARGE_INTEGER to{};
  to.QuadPart = static_cast<int64_t>(at);
  return SetFilePointerEx(file, to, nullptr, FILE_BEGIN) != FALSE;
}
bool Tell(HANDLE file, uint64_t* at) {
  LARGE_INTEGER zero{}, now{};
  if (SetFilePointerEx(file, zero, &now, FILE_CURRENT) == FALSE || now.QuadPart < 0) return false;
  *at = static_cast<uint64_t>(now.QuadPart);
  return true;
}
void CloseFile(HANDLE* file) {
  if (*file != nullptr && *file != INVALID_HANDLE_VALUE) CloseHandle(*file);
  *file = nullptr;
}

// A stored name equals name when both end within the 65-character field.
bool SameName(const char16_t* stored, const WCHAR* name) {
  for (uint32_t i = 0; i < kFormNameChars; ++i) {
    if (stored[i] != name[i]) return false;
    if (stored[i] == 0) return true;
  }
  return false;
}

bool HeaderUsable(const FormFileHeader& h) { return h.fh_Size == kFormHeaderBytes && h.fh_Version == kFormVersion; }

// ---- writer ----

FormPageEntry* FindPage(const FormWriter* w, uint32_t key) {
  for (FormPageEntry* e = w->fw_Pages; e != nullptr; e = e->fe_Next) {
    if (e->fe_Key == key) return e;
  }
  return nullptr;
}

void FreeWriter(FormWriter* w) {
  for (FormPageEntry* e = w->fw_Pages; e != nullptr;) {
    FormPageEntry* next = e->fe_Next;
    GlobalFree(e);
    e = next;
  }
  for (void* block : {static_cast<void*>(w->fw_Header), static_cast<void*>(w->fw_Record),
                      static_cast<void*>(w->fw_WhiteTable), static_cast<void*>(w->fw_TempPath),
                      static_cast<void*>(w->fw_Rows)}) {
    if (block != nullptr) GlobalFree(block);
  }
  if (w->fw_Mutex != nullptr) CloseHandle(w->fw_Mutex);
  GlobalFree(w);
}

// Closes and deletes the temporary file, if any.
void DropTempFile(FormWriter* w, Pdev* pdev) {
  CloseFile(&w->fw_File);
  if (w->fw_TempPath != nullptr && w->fw_TempPath[0] != 0) {
    (void)DeleteFileWithSelfFallback(w->fw_TempPath, HolderOf(pdev));
    w->fw_TempPath[0] = 0;
  }
}

// True when the spooler knows the job and it is neither being deleted nor failed.
bool JobLive(const Pdev* pdev) {
  DWORD needed = 0;
  if (GetJobW(pdev->pd_Printer, pdev->pd_JobId, 1, nullptr, 0, &needed) != FALSE || needed < sizeof(JOB_INFO_1W)) {
    return false;
  }
  auto* info = static_cast<JOB_INFO_1W*>(GlobalAlloc(GPTR, needed));
  if (info == nullptr) return false;
  const bool known = GetJobW(pdev->pd_Printer, pdev->pd_JobId, 1, reinterpret_cast<BYTE*>(info), needed, &needed) !=
                     FALSE;
  const bool live = known && (info->Status & JOB_STATUS_DELETING) == 0 && (info->Status & kJobFailedState) == 0;
  GlobalFree(info);
  return live;
}

// A band pixel of the form's (k, j) in the band's direction: the inverse of the writer's
// turn. w and h are the band's size in form pixels.
inline void BandPixel(uint32_t orientation, uint64_t k, uint64_t j, uint64_t w, uint64_t h, uint64_t* x,
                      uint64_t* y) {
  switch (orientation & 3) {
    case 0: *x = j; *y = k; break;
    case 1: *x = k; *y = h - 1 - j; break;
    case 2: *x = w - 1 - j; *y = h - 1 - k; break;
    default: *x = w - 1 - k; *y = j; break;
  }
}

// ---- reader ----

void FreeReader(FormReader* r) {
  CloseFile(&r->rd_File);
  for (void* block : {static_cast<void*>(r->rd_Header), static_cast<void*>(r->rd_Record),
                      static_cast<void*>(r->rd_RowBuffer), static_cast<void*>(r->rd_Stamp)}) {
    if (block != nullptr) GlobalFree(block);
  }
  GlobalFree(r);
}

// A stored page's record at offset: its rows must lie inside the file.
bool StoredRecordUsable(const FormPageRecord& rec, uint64_t offset, uint64_t file_size) {
  if (rec.fr_Size != kFormRecordBytes || rec.fr_Reference != 0 || rec.fr_ReferenceOffset != 0 || rec.fr_Width == 0 ||
      rec.fr_Rows == 0 || rec.fr_Orientation > 3 || rec.fr_Stride != FormStride(rec.fr_Width)) {
    return false;
  }
  const uint64_t bytes = uint64_t{rec.fr_Stride} * rec.fr_Rows;
  return bytes == rec.fr_RowBytes && offset + kFormRecordBytes <= file_size &&
         bytes <= file_size - offset - kFormRecordBytes;
}

// A reference at offset: a reference flag of 1, no rows, naming an earlier record that lies
// past the header.
bool ReferenceRecordUsable(const FormPageRecord& rec, uint64_t offset) {
  return rec.fr_Size == kFormRecordBytes && rec.fr_Reference == 1 && rec.fr_RowBytes == 0 && rec.fr_Stride == 0 &&
         rec.fr_ReferenceOffset >= kFormHeaderBytes && rec.fr_ReferenceOffset <= offset - kFormRecordBytes &&
         offset >= kFormHeaderBytes + kFormRecordBytes;
}

uint32_t FailOverlay(FormReader* r, void** out, uint32_t result) {
  FreeReader(r);
  *out = nullptr;
  return result;
}

// Loads the stamp of the settings into the reader. False when there is none to load.
bool LoadStamp(FormReader* r, Pdev* pdev) {
  const uint32_t id = FormStampResourceId(PdevSetting(pdev, kSetStampKind), PdevSetting(pdev, kSetStampVariant));
  WCHAR path[MAX_PATH] = {};
  if (id == 0 || !FormStampLibraryPath(pdev, path)) return false;
  HMODULE library = LoadLibraryExW(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (library == nullptr) return false;
  bool ok = false;
  auto bitmap = static_cast<HBITMAP>(LoadImageW(library, MAKEINTRESOURCEW(static_cast<uint16_t>(id)), IMAGE_BITMAP,
                                                0, 0, LR_CREATEDIBSECTION));
  HDC dc = bitmap != nullptr ? GetDC(nullptr) : nullptr;
  if (dc != nullptr) {
    struct {
      BITMAPINFOHEADER header;
      RGBQUAD colours[256];
    } info{};
    info.header.biSize = sizeof info.header;
    auto* bmi = reinterpret_cast<BITMAPINFO*>(&info);
    if (GetDIBits(dc, bitmap, 0, 0, nullptr, bmi, DIB_RGB_COLORS) != 0) {
      const BITMAPINFOHEADER& h = info.header;
      // A stamp is merged byte-wise into 1-bit rows: it must be a 1-bit image at least one
      // byte wide whose rows the image size covers.
      const uint64_t min_stride = h.biWidth > 0 ? ((uint64_t{static_cast<uint32_t>(h.biWidth)} + 31) / 32) * 4 : 0;
      if (h.biBitCount == 1 && h.biWidth >= 8 && h.biHeight > 0 && h.biSizeImage != 0 &&
          uint64_t{h.biSizeImage} >= min_stride * static_cast<uint64_t>(h.biHeight)) {
        const uint32_t rows = static_cast<uint32_t>(h.biHeight);
        r->rd_Stamp = static_cast<uint8_t*>(GlobalAlloc(GPTR, h.biSizeImage));
        if (r->rd_Stamp != nullptr &&
            GetDIBits(dc, bitmap, 0, rows, r->rd_Stamp, bmi, DIB_RGB_COLORS) == static_cast<int>(rows)) {
          if (PdevSetting(pdev, kSetStampInvert) == 1) {
            for (uint32_t i = 0; i < h.biSizeImage; ++i) r->rd_Stamp[i] = static_cast<uint8_t>(~r->rd_Stamp[i]);
          }
          r->rd_StampGroup = static_cast<uint32_t>(h.biWidth) / 8;
          r->rd_StampRows = rows;
          r->rd_StampStride = h.biSizeImage / rows;
          ok = true;
        }
      }
    }
    ReleaseDC(nullptr, dc);
  }
  if (bitmap != nullptr) DeleteObject(bitmap);
  FreeLibrary(library);
  return ok;
}

// The black of a band format, as bytes of one pixel (count bytes), or for the packed formats
// the pixel value. False when the format has none.
bool PaintBlack(SURFOBJ* band, const Pdev* pdev, uint64_t x, uint64_t y) {
  uint8_t* row = static_cast<uint8_t*>(band->pvScan0) + static_cast<int64_t>(y) * band->lDelta;
  switch (band->iBitmapFormat) {
    case BMF_24BPP: std::memset(row + x * 3, 0, 3); return true;
    case BMF_32BPP: std::memset(row + x * 4, 0, 4); return true;
    case BMF_8BPP: row[x] = pdev->pd_EraseColor == 0 ? 0xFF : 0x00; return true;
    case BMF_4BPP: row[x / 2] &= (x & 1) ? 0xF0 : 0x0F; return true;
    case BMF_1BPP: row[x / 8] &= static_cast<uint8_t>(~(0x80 >> (x & 7))); return true;
    default: return false;
  }
}

}  // namespace

// ---- writer ----

FormPageEntry* FormAppendPage(FormWriter* writer, uint32_t key, uint64_t record_offset) {
  auto* e = static_cast<FormPageEntry*>(GlobalAlloc(GPTR, sizeof(FormPageEntry)));
  if (e == nullptr) return nullptr;
  e->fe_Key = key;
  e->fe_RecordOffset = record_offset;
  FormPageEntry** tail = &writer->fw_Pages;
  while (*tail != nullptr) tail = &(*tail)->fe_Next;
  *tail = e;
  return e;
}

uint32_t FormScanFolder(Pdev* pdev) {
  const WCHAR* name = pdev->pd_FormName;
  if (name == nullptr || name[0] == 0) return kFormNameMissingOrUsed;
  WCHAR folder[kWorkPathChars];
  WCHAR pattern[kWorkPathChars];
  if (!UserFolder(pdev, folder) || !Join(pattern, kWorkPathChars, folder, u"*.frm")) return 0;
  WIN32_FIND_DATAW found{};
  HANDLE find = FindFirstFileW(pattern, &found);
  if (find == INVALID_HANDLE_VALUE) return 0;
  uint32_t flags = 0, count = 1;
  FormFileHeader header{};
  do {
    WCHAR path[kWorkPathChars];
    if (!Join(path, kWorkPathChars, folder, found.cFileName)) continue;
    HANDLE file = CreateFileWithSelfFallback(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                             FILE_ATTRIBUTE_NORMAL, nullptr, HolderOf(pdev));
    if (file == INVALID_HANDLE_VALUE) continue;
    const bool read = ReadExact(file, &header, sizeof header);
    CloseHandle(file);
    if (!read || header.fh_Version != kFormVersion) continue;
    ++count;
    if (SameName(header.fh_Name, name)) {
      flags |= kFormNameMissingOrUsed;
    } else if (count > kFormMaxForms) {
      flags |= kFormFolderFull;
    }
  } while (FindNextFileW(find, &found) != FALSE);
  FindClose(find);
  return flags;
}

namespace {

void CleanStaleFormTempFiles(Pdev* pdev) {
  WCHAR folder[kWorkPathChars];
  WCHAR pattern[kWorkPathChars];
  if (!UserFolder(pdev, folder) || !Join(pattern, kWorkPathChars, folder, u"*.tmp")) return;
  WIN32_FIND_DATAW found{};
  HANDLE find = FindFirstFileW(pattern, &found);
  if (find == INVALID_HANDLE_VALUE) return;
  do {
    WCHAR path[kWorkPathChars];
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 && Join(path, kWorkPathChars, folder, found.cFileName)) {
      (void)DeleteFileWithSelfFallback(path, HolderOf(pdev));
    }
  } while (FindNextFileW(find, &found) != FALSE);
  FindClose(find);
}

}  // namespace

void FormCleanStaleTempFiles(Pdev* pdev, HANDLE* mutex) {
  if (!ClaimFirstInstanceCleanup(kFormMutex, mutex)) return;
  CleanStaleFormTempFiles(pdev);
  EndFirstInstanceCleanup(*mutex);
}

namespace {

// The ".frm" name of path into out (kFormPathChars): the extension of the file name replaced,
// or added when it has none.
bool CommitName(const WCHAR* path, WCHAR* out) {
  const uint32_t n = Length(path, kFormPathChars);
  if (n >= kFormPathChars) return false;
  uint32_t stem = n;
  for (uint32_t i = n; i > 0; --i) {
    if (path[i - 1] == u'\\') break;
    if (path[i - 1] == u'.') {
      stem = i - 1;
      break;
    }
  }
  static constexpr WCHAR kExtension[] = u".frm";
  if (stem + 4 + 1 > kFormPathChars) return false;
  std::memcpy(out, path, stem * sizeof(WCHAR));
  std::memcpy(out + stem, kExtension, sizeof kExtension);
  return true;
}

}  // namespace

bool FormMakeTempFileName(Pdev* pdev, WCHAR* out) {
  WCHAR folder[kWorkPathChars];
  if (!UserFolder(pdev, folder)) return false;
  // A name whose ".frm" counterpart exists would fail its commit: such names stay taken (as
  // files) until a free one is found, so that the next try gets another number.
  WCHAR held[kTempNameAttempts][kFormPathChars];
  uint32_t holding = 0;
  bool found = false;
  while (!found && holding < kTempNameAttempts) {
    WCHAR name[MAX_PATH] = {};
    if (GetTempFileNameWithSelfFallback(folder, u"", 0, name, HolderOf(pdev)) == 0) break;
    WCHAR target[kFormPathChars];
    const uint32_t n = Length(name, MAX_PATH);
    if (n >= kFormPathChars || !CommitName(name, target)) {
      (void)DeleteFileWithSelfFallback(name, HolderOf(pdev));
      break;
    }
    const bool free_name = GetFileAttributesW(target) == INVALID_FILE_ATTRIBUTES;
    std::memcpy(free_name ? out : held[holding++], name, (n + 1) * sizeof(WCHAR));
    found = free_name;
  }
  for (uint32_t i = 0; i < holding; ++i) (void)DeleteFileWithSelfFallback(held[i], HolderOf(pdev));
  return found;
}

HANDLE FormCreateFile(Pdev* pdev, const WCHAR* path) {
  void* descriptor = nullptr;
  SECURITY_ATTRIBUTES attrs{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
  SECURITY_ATTRIBUTES* use = nullptr;  // default security when the list cannot be made
  if (ConvertStringSecurityDescriptorToSecurityDescriptorW(IsWindows51OrLater() ? kFormSddl51 : kFormSddl50,
                                                           SDDL_REVISION_1, &descriptor, nullptr)) {
    attrs.lpSecurityDescriptor = descriptor;
    use = &attrs;
  }
  HANDLE file = CreateFileWithSelfFallback(path, GENERIC_READ | GENERIC_WRITE, 0, use, CREATE_ALWAYS,
                                           FILE_ATTRIBUTE_NORMAL, nullptr, HolderOf(pdev));
  if (descriptor != nullptr) LocalFree(descriptor);
  return file;
}

bool FormCommitFile(Pdev* pdev, const WCHAR* path) {
  WCHAR target[kFormPathChars];
  if (CommitName(path, target) && MoveFileWithSelfFallback(path, target, HolderOf(pdev))) return true;
  (void)DeleteFileWithSelfFallback(path, HolderOf(pdev));
  return false;
}

uint32_t FormStartRegister(Pdev* pdev, void** writer) {
  if (writer == nullptr) return kFormFailed;
  *writer = nullptr;
  if (pdev == nullptr) return kFormFailed;
  auto* w = static_cast<FormWriter*>(GlobalAlloc(GPTR, sizeof(FormWriter)));
  if (w == nullptr) return kFormFailed;
  FormCleanStaleTempFiles(pdev, &w->fw_Mutex);
  const uint32_t flags = FormScanFolder(pdev);
  if (flags & kFormNoOutputBits) {
    FreeWriter(w);
    return flags;
  }
  w->fw_Header = static_cast<FormFileHeader*>(GlobalAlloc(GPTR, sizeof(FormFileHeader)));
  w->fw_Record = static_cast<FormPageRecord*>(GlobalAlloc(GPTR, sizeof(FormPageRecord)));
  w->fw_WhiteTable = static_cast<uint8_t*>(GlobalAlloc(GPTR, 256));
  w->fw_TempPath = static_cast<WCHAR*>(GlobalAlloc(GPTR, kFormPathChars * sizeof(WCHAR)));
  bool ok = w->fw_Header != nullptr && w->fw_Record != nullptr && w->fw_WhiteTable != nullptr &&
            w->fw_TempPath != nullptr;
  if (ok) {
    w->fw_WhiteTable[255] = 255;
    w->fw_Header->fh_Size = kFormHeaderBytes;
    w->fw_Header->fh_Version = kFormVersion;
    const uint32_t n = Length(pdev->pd_FormName, kFormNameChars - 1);
    std::memcpy(w->fw_Header->fh_Name, pdev->pd_FormName, n * sizeof(WCHAR));
    ok = FormMakeTempFileName(pdev, w->fw_TempPath);
  }
  if (ok) {
    w->fw_File = FormCreateFile(pdev, w->fw_TempPath);
    ok = w->fw_File != INVALID_HANDLE_VALUE && WriteExact(w->fw_File, w->fw_Header, kFormHeaderBytes);
  }
  if (!ok) {
    DropTempFile(w, pdev);
    FreeWriter(w);
    return kFormFailed;
  }
  *writer = w;
  return 0;
}

bool FormWritePageStart(void* writer, uint32_t reference, uint32_t key, Pdev* pdev) {
  auto* w = static_cast<FormWriter*>(writer);
  if (w == nullptr || pdev == nullptr || w->fw_PageOpen) return false;
  w->fw_PageBytes = 0;
  FormPageRecord& rec = *w->fw_Record;
  rec = FormPageRecord{};
  rec.fr_Size = kFormRecordBytes;
  rec.fr_Key = key;
  rec.fr_PaperSize = PdevSetting(pdev, Word(ps_OutputPaperSize));
  rec.fr_Custom31 = PdevSetting(pdev, Word(ps_OutputCustom31));
  rec.fr_CustomWidth = PdevSetting(pdev, Word(ps_OutputCustomWidth));
  rec.fr_CustomHeight = PdevSetting(pdev, Word(ps_OutputCustomHeight));
  rec.fr_Orientation = pdev->pd_Orientation & 3u;
  rec.fr_Borderless = PdevSetting(pdev, Word(ps_Borderless));
  rec.fr_BorderlessExt = PdevSetting(pdev, Word(ps_BorderlessExtension));
  const bool odd = (rec.fr_Orientation & 1) != 0;
  const uint64_t scale = pdev->pd_ZoomDown && pdev->pd_ResDivisor > 1 ? static_cast<uint64_t>(pdev->pd_ResDivisor) : 1;
  const uint64_t width = uint64_t{odd ? pdev->pd_ImageHeight : pdev->pd_ImageWidth} * scale;
  const uint64_t rows = uint64_t{odd ? pdev->pd_ImageWidth : pdev->pd_ImageHeight} * scale;
  if (width > UINT32_MAX || rows > UINT32_MAX) return false;
  rec.fr_Width = static_cast<uint32_t>(width);
  rec.fr_Rows = static_cast<uint32_t>(rows);
  uint64_t at = 0;
  if (!Tell(w->fw_File, &at)) return false;
  FormPageEntry* entry = nullptr;
  if (reference != 0) {
    const FormPageEntry* stored = FindPage(w, key);
    if (stored == nullptr) return false;
    rec.fr_Reference = 1;
    rec.fr_ReferenceOffset = stored->fe_RecordOffset;
  } else {
    const uint64_t stride = FormStride(width), bytes = stride * rows;
    if (bytes > UINT32_MAX) return false;
    rec.fr_Stride = static_cast<uint32_t>(stride);
    rec.fr_RowBytes = static_cast<uint32_t>(bytes);
    entry = FormAppendPage(w, key, at);
    if (entry == nullptr) return false;
  }
  if (!WriteExact(w->fw_File, &rec, kFormRecordBytes)) {
    w->fw_Failed = 1;
    return false;
  }
  // Counted once its record is in the file: a header never counts a record not written.
  ++w->fw_Header->fh_PageRecords;
  w->fw_Current = entry;
  w->fw_PageOpen = 1;
  return true;
}

bool FormWriteRows(void* writer, const void* bits, int32_t stride, uint32_t width, uint32_t height, bool drawn,
                   uint32_t format) {
  auto* w = static_cast<FormWriter*>(writer);
  if (w == nullptr || w->fw_Current == nullptr || width == 0 || height == 0) return false;
  const FormPageRecord& rec = *w->fw_Record;
  const uint32_t o = rec.fr_Orientation;
  const bool odd = (o & 1) != 0;
  const uint64_t rows = odd ? width : height, pixels = odd ? height : width;
  const uint64_t bytes = rows * rec.fr_Stride;
  // The band must fit the page record: its rows what is left of the page, its pixels a row.
  if (pixels > rec.fr_Width || bytes > uint64_t{rec.fr_RowBytes} - w->fw_PageBytes) return false;
  if (drawn && (format != BMF_24BPP || bits == nullptr)) return false;
  if (bytes > w->fw_RowsSize) {
    auto* grown = static_cast<uint8_t*>(GlobalAlloc(GMEM_FIXED, bytes));
    if (grown == nullptr) return false;
    if (w->fw_Rows != nullptr) GlobalFree(w->fw_Rows);
    w->fw_Rows = grown;
    w->fw_RowsSize = static_cast<uint32_t>(bytes);
  }
  std::memset(w->fw_Rows, 0xFF, bytes);
  if (drawn) {
    const auto* base = static_cast<const uint8_t*>(bits);
    const uint8_t* white = w->fw_WhiteTable;
    for (uint64_t k = 0; k < rows; ++k) {
      uint8_t* row = w->fw_Rows + k * rec.fr_Stride;
      for (uint64_t j = 0; j < pixels; ++j) {
        uint64_t x = 0, y = 0;
        BandPixel(o, k, j, width, height, &x, &y);
        const uint8_t* px = base + static_cast<int64_t>(y) * stride + static_cast<int64_t>(x * 3);
        if (white[px[0] & px[1] & px[2]] != 255) row[j / 8] &= kPixelMask[j % 8];
      }
    }
  }
  if (!WriteExact(w->fw_File, w->fw_Rows, static_cast<uint32_t>(bytes))) {
    w->fw_Failed = 1;
    return false;
  }
  w->fw_PageBytes += static_cast<uint32_t>(bytes);
  return true;
}

bool FormWritePageEnd(void* writer, uint64_t band_position) {
  auto* w = static_cast<FormWriter*>(writer);
  if (w == nullptr || !w->fw_PageOpen) return false;
  if (w->fw_Record->fr_Reference == 0) {
    if (w->fw_Current == nullptr || w->fw_PageBytes != w->fw_Record->fr_RowBytes) return false;
    w->fw_Current->fe_Complete = 1;
    w->fw_Current->fe_BandPosition = band_position;
  }
  w->fw_Current = nullptr;
  w->fw_PageOpen = 0;
  return true;
}

bool FormPageIsComplete(void* writer, uint32_t key) {
  const auto* w = static_cast<FormWriter*>(writer);
  const FormPageEntry* e = w != nullptr ? FindPage(w, key) : nullptr;
  return e != nullptr && e->fe_Complete != 0;
}

uint64_t FormPageBandOrigin(void* writer, uint32_t key) {
  const auto* w = static_cast<FormWriter*>(writer);
  const FormPageEntry* e = w != nullptr ? FindPage(w, key) : nullptr;
  return e != nullptr ? e->fe_BandPosition : 0;
}

bool FormFinishRegister(void* writer, Pdev* pdev) {
  auto* w = static_cast<FormWriter*>(writer);
  if (w == nullptr || pdev == nullptr) return false;
  bool stored = false, complete = true;
  for (const FormPageEntry* e = w->fw_Pages; e != nullptr; e = e->fe_Next) {
    stored = true;
    complete = complete && e->fe_Complete != 0;
  }
  // A job the spooler cannot vouch for (deleting, failed, or unknown) leaves no form.
  const bool keep = stored && complete && !w->fw_PageOpen && !w->fw_Failed && w->fw_File != nullptr &&
                    w->fw_File != INVALID_HANDLE_VALUE && (pdev->pd_StateFlags & kStateJobFailed) == 0 &&
                    JobLive(pdev);
  bool ok = true;
  if (!keep) {
    DropTempFile(w, pdev);
  } else {
    ok = Seek(w->fw_File, 0) && WriteExact(w->fw_File, w->fw_Header, kFormHeaderBytes);
    CloseFile(&w->fw_File);
    if (ok) {
      ok = FormCommitFile(pdev, w->fw_TempPath);  // deletes the file when the move fails
      w->fw_TempPath[0] = 0;
    } else {
      DropTempFile(w, pdev);
    }
  }
  FreeWriter(w);
  return ok;
}

// ---- reader ----

uint32_t FormStampResourceId(uint32_t kind, uint32_t variant) {
  struct Row {
    uint32_t kind, ids[3];
  };
  static constexpr Row kStamps[] = {{1, {29003, 29002, 29001}},
                                    {2, {29006, 29005, 29004}},
                                    {3, {29009, 29008, 29007}},
                                    {4, {29012, 29011, 29010}},
                                    {7, {29021, 29020, 29019}}};
  if (variant > 2) return 0;
  for (const Row& r : kStamps) {
    if (r.kind == kind) return r.ids[variant];
  }
  return 0;
}

bool FormStampLibraryPath(const Pdev* pdev, WCHAR* out) {
  if (pdev == nullptr || pdev->pd_DriverInfo == nullptr || pdev->pd_DriverInfo->pDriverPath == nullptr) return false;
  WCHAR name[MAX_PATH] = {};
  uint32_t returned = 0;
  if (!PdevQueryCapability(PdevSourceOf(pdev), kItemStampLibrary, sizeof name - sizeof(WCHAR), name, &returned)) {
    return false;
  }
  // The answer names a file beside the driver, nothing else.
  if (IsSafeFolderName(name, MAX_PATH) != 1) return false;
  const WCHAR* driver = pdev->pd_DriverInfo->pDriverPath;
  const uint32_t n = Length(driver, MAX_PATH);
  uint32_t folder = n;
  while (folder > 0 && driver[folder - 1] != u'\\') --folder;
  if (folder == 0 || n >= MAX_PATH) return false;
  const uint32_t m = Length(name, MAX_PATH);
  if (uint64_t{folder} + m + 1 > MAX_PATH) return false;
  std::memcpy(out, driver, folder * sizeof(WCHAR));
  std::memcpy(out + folder, name, m * sizeof(WCHAR));
  out[folder + m] = 0;
  return true;
}

bool FormEnsureRowBuffer(FormReader* reader, uint64_t bytes) {
  if (bytes <= reader->rd_RowBufferSize && reader->rd_RowBuffer != nullptr) return true;
  if (bytes > UINT32_MAX) return false;
  auto* grown = static_cast<uint8_t*>(GlobalAlloc(GMEM_FIXED, bytes != 0 ? bytes : 1));
  if (grown == nullptr) return false;
  if (reader->rd_RowBuffer != nullptr) GlobalFree(reader->rd_RowBuffer);
  reader->rd_RowBuffer = grown;
  reader->rd_RowBufferSize = static_cast<uint32_t>(bytes);
  return true;
}

uint32_t FormOpenOverlay(Pdev* pdev, void** reader) {
  if (reader == nullptr) return kFormFailed;
  *reader = nullptr;
  if (pdev == nullptr) return kFormFailed;
  auto* r = static_cast<FormReader*>(GlobalAlloc(GPTR, sizeof(FormReader)));
  if (r == nullptr) return kFormFailed;
  r->rd_Header = static_cast<FormFileHeader*>(GlobalAlloc(GPTR, sizeof(FormFileHeader)));
  r->rd_Record = static_cast<FormPageRecord*>(GlobalAlloc(GPTR, sizeof(FormPageRecord)));
  if (r->rd_Header == nullptr || r->rd_Record == nullptr) return FailOverlay(r, reader, kFormFailed);
  r->rd_Invert = PdevSetting(pdev, kSetInvert) == 1;
  r->rd_MultiPage = PdevSetting(pdev, kSetMultiPage) == 1;
  // The path comes from the device mode: only a plain absolute path, opened only as the
  // printing user.
  r->rd_File = pdev->pd_FormPath == nullptr
                   ? INVALID_HANDLE_VALUE
                   : CreateUserNamedFile(pdev->pd_FormPath, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING,
                                         FILE_ATTRIBUTE_NORMAL, pdev->pd_Printer, pdev->pd_JobId);
  if (r->rd_File == INVALID_HANDLE_VALUE) {
    r->rd_File = nullptr;
    return FailOverlay(r, reader, kFormCannotOpen);
  }
  LARGE_INTEGER size{};
  const FormFileHeader& h = *r->rd_Header;
  if (GetFileSizeEx(r->rd_File, &size) == FALSE || size.QuadPart < kFormHeaderBytes ||
      !ReadExact(r->rd_File, r->rd_Header, kFormHeaderBytes)) {
    return FailOverlay(r, reader, kFormFailed);
  }
  r->rd_FileSize = static_cast<uint64_t>(size.QuadPart);
  const bool named = Length(h.fh_Name, kFormNameChars) < kFormNameChars;
  if (!HeaderUsable(h) || !named || h.fh_PageRecords == 0 ||
      h.fh_PageRecords > (r->rd_FileSize - kFormHeaderBytes) / kFormRecordBytes) {
    return FailOverlay(r, reader, kFormFailed);
  }
  if (PdevSetting(pdev, kSetStampKind) != 0 && !LoadStamp(r, pdev)) return FailOverlay(r, reader, kFormFailed);
  *reader = r;
  return 0;
}

bool FormReadPageStart(void* reader) {
  auto* r = static_cast<FormReader*>(reader);
  if (r == nullptr) return false;
  if (r->rd_Ended) return true;
  // A page left unfinished (abandoned) still leaves the next one at its own record.
  if (r->rd_PageOpen && !Seek(r->rd_File, r->rd_Resume)) return false;
  r->rd_PageOpen = 0;
  ++r->rd_PagesStarted;
  if (r->rd_MultiPage && r->rd_PagesStarted > r->rd_Header->fh_PageRecords) {
    r->rd_Ended = 1;
    return true;
  }
  uint64_t at = 0;
  FormPageRecord rec{};
  if (!Tell(r->rd_File, &at) || at > r->rd_FileSize || !ReadExact(r->rd_File, &rec, kFormRecordBytes)) return false;
  if (rec.fr_Reference != 0) {
    if (!ReferenceRecordUsable(rec, at)) return false;
    const uint64_t target = rec.fr_ReferenceOffset;
    r->rd_Resume = r->rd_MultiPage ? at + kFormRecordBytes : at;
    if (!Seek(r->rd_File, target) || !ReadExact(r->rd_File, &rec, kFormRecordBytes) ||
        !StoredRecordUsable(rec, target, r->rd_FileSize)) {
      return false;
    }
  } else {
    if (!StoredRecordUsable(rec, at, r->rd_FileSize)) return false;
    r->rd_Resume = r->rd_MultiPage ? at + kFormRecordBytes + rec.fr_RowBytes : at;
  }
  *r->rd_Record = rec;
  r->rd_StampCounter = static_cast<int32_t>(r->rd_StampRows);
  r->rd_RowsLeft = rec.fr_Rows;
  r->rd_PageOpen = 1;
  return true;
}

bool FormReadRows(void* reader, uint32_t count, const uint8_t** rows, uint32_t* width, int32_t* stride) {
  auto* r = static_cast<FormReader*>(reader);
  if (rows == nullptr || width == nullptr || stride == nullptr) return false;
  *rows = nullptr;
  *width = 0;
  *stride = 0;
  if (r == nullptr) return false;
  r->rd_RowsRead = 0;
  if (r->rd_Ended) return true;
  if (!r->rd_PageOpen) return false;
  const FormPageRecord& rec = *r->rd_Record;
  const uint64_t bytes = uint64_t{rec.fr_Stride} * count;
  if (!FormEnsureRowBuffer(r, bytes)) return false;
  std::memset(r->rd_RowBuffer, 0xFF, bytes);
  const uint32_t n = std::min(r->rd_RowsLeft, count);
  if (n != 0) {
    const uint32_t got = rec.fr_Stride * n;  // within the record's size, checked at page start
    if (!ReadExact(r->rd_File, r->rd_RowBuffer, got)) return false;
    if (r->rd_Invert) {
      for (uint32_t i = 0; i < got; ++i) r->rd_RowBuffer[i] = static_cast<uint8_t>(~r->rd_RowBuffer[i]);
    }
    if (r->rd_Stamp != nullptr) {
      for (uint32_t i = 0; i < n; ++i) {
        if (r->rd_StampCounter < 1) r->rd_StampCounter = static_cast<int32_t>(r->rd_StampRows);
        const uint8_t* stamp = r->rd_Stamp + uint64_t{static_cast<uint32_t>(r->rd_StampCounter - 1)} *
                                                 r->rd_StampStride;
        uint8_t* row = r->rd_RowBuffer + uint64_t{i} * rec.fr_Stride;
        for (uint32_t b = 0; b < rec.fr_Stride; ++b) row[b] |= stamp[b % r->rd_StampGroup];
        --r->rd_StampCounter;
      }
    }
    r->rd_RowsLeft -= n;
  }
  r->rd_RowsRead = n;
  *rows = r->rd_RowBuffer;
  *width = rec.fr_Width;
  *stride = static_cast<int32_t>(rec.fr_Stride);
  return true;
}

bool FormReadPageEnd(void* reader) {
  auto* r = static_cast<FormReader*>(reader);
  if (r == nullptr) return false;
  if (r->rd_Ended) return true;
  if (!Seek(r->rd_File, r->rd_Resume)) return false;
  r->rd_RowsLeft = 0;
  r->rd_PageOpen = 0;
  return true;
}

bool FormReaderMultiPage(void* reader) {
  const auto* r = static_cast<const FormReader*>(reader);
  return r != nullptr && r->rd_MultiPage != 0;
}

bool FormOverlayClose(void* reader) {
  if (reader != nullptr) FreeReader(static_cast<FormReader*>(reader));
  return true;
}

bool FormOverlayBand(void* reader, Pdev* pdev, SURFOBJ* band) {
  auto* r = static_cast<FormReader*>(reader);
  if (r == nullptr || pdev == nullptr || band == nullptr) return false;
  const uint64_t scale = pdev->pd_ZoomDown && pdev->pd_ResDivisor > 1 ? static_cast<uint64_t>(pdev->pd_ResDivisor) : 1;
  const uint32_t o = pdev->pd_Orientation & 3u;
  const bool odd = (o & 1) != 0;
  const uint64_t w = uint64_t{pdev->pd_BandCx} * scale, h = uint64_t{pdev->pd_BandCy} * scale;
  const uint64_t extent = odd ? w : h;
  if (extent > UINT32_MAX) return false;
  const uint8_t* rows = nullptr;
  uint32_t width = 0;
  int32_t stride = 0;
  if (!FormReadRows(r, static_cast<uint32_t>(extent), &rows, &width, &stride)) return false;
  if (rows == nullptr || r->rd_RowsRead == 0) return true;
  // Only rows read from the file say anything: past the form's end nothing is drawn, also
  // with inversion.
  const uint64_t pixels = std::min<uint64_t>(odd ? h : w, width);
  const uint8_t white_byte = r->rd_Invert ? 0x00 : 0xFF;
  const uint8_t drawn_bit = r->rd_Invert ? 1 : 0;
  for (uint64_t k = 0; k < r->rd_RowsRead; ++k) {
    const uint8_t* row = rows + k * static_cast<uint64_t>(stride);
    for (uint64_t j = 0; j < pixels; ++j) {
      if (j % 8 == 0 && row[j / 8] == white_byte) {
        j += 7;
        continue;
      }
      if (((row[j / 8] >> (7 - j % 8)) & 1) != drawn_bit) continue;
      if (!(pdev->pd_StateFlags & kStateBandErased) && !BandErase(band)) return false;
      uint64_t x = 0, y = 0;
      BandPixel(o, k, j, w, h, &x, &y);
      if (!PaintBlack(band, pdev, x / scale, y / scale)) return false;
    }
  }
  return true;
}
