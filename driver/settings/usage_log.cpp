// The usage log's context, its counter file and the XML record handed to the writer.
//
// The counter file is shared by every job, process and user that prints through the
// driver. A flush serialises on an in-process mutex, then holds the file through an open
// without sharing, waiting while another process holds it, so no job's counts are lost to a
// concurrent one. The merged block goes first to "dwxlog1.new" with a checksum, then over
// the file; a flush that finds a whole journal replays it first, so a crash at any byte
// leaves the counters as they were or as they became, never mixed.
#include "driver/settings/usage_log.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "driver/ddi/pdev.h"
#include "driver/settings/capability_database.h"
#include "driver/settings/devmode.h"
#include "driver/settings/user_file_ops.h"
#include "driver/settings/wide_text.h"
#include "driver/settings/work_folders.h"
#include "platform/registry/win_reg.h"
#include "platform/spooler/win_spool.h"
#include "platform/win_base.h"
#include "platform/win_file.h"
#include "platform/win_security.h"
#include "platform/win_string.h"

namespace {

constexpr char16_t kWriterKey[] = u"Software\\Mirel\\VQDWX";
constexpr char16_t kWriterValue[] = u"LIBRARY";
constexpr char kWriterExport[] = "WriteAppInfoW";
constexpr char16_t kSerialValue[] = u"ZorLM_DeviceIDCache";
constexpr char16_t kLogFolder[] = u"\\Drvlog";
constexpr char16_t kCounterFile[] = u"\\dwxlog1";
constexpr char16_t kJournalSuffix[] = u".new";
constexpr char16_t kLogNamePrefix[] = u"GDIPrinterDriver";
constexpr uint32_t kWorkFolderLimit = 260;
constexpr uint32_t kRetryMilliseconds = 20;
constexpr uint32_t kRootQueryFlag = 1;  // the u32 at offset 32 of a root request
// The literal tags BuildUsageXml puts outside the counters and the serial come to 188 characters.
// The version word and language in hex take up to 8 each, and the date up to 13 with its dashes,
// so 217 fit. A changed tag there must change this figure.
constexpr uint32_t kFixedXmlChars = 218;
// Five characters for the brackets and slash of an opening and a closing tag, plus up to 8 hex
// digits of a 32-bit value. The name itself is counted apart, twice.
constexpr uint32_t kCharsPerCounter = 13;
// The opening tag is 16 characters and the closing one 17.
constexpr uint32_t kSerialTagChars = 33;

// Grants full access to each listed group, so a job of one user can open the file that another
// user's job created.
constexpr char16_t kCounterSddl51[] =
    u"D:(A;OICI;GA;;;IU)(A;OICI;GA;;;SY)(A;OICI;GA;;;BA)(A;OICI;GA;;;BG)(A;OICI;GA;;;BU)(A;OICI;GA;;;PU)"
    u"(A;OICI;GA;;;BO)(A;OICI;GA;;;RE)(A;OICI;GA;;;LS)";
constexpr char16_t kCounterSddl50[] =
    u"D:(A;OICI;GA;;;IU)(A;OICI;GA;;;SY)(A;OICI;GA;;;BA)(A;OICI;GA;;;BG)(A;OICI;GA;;;BU)(A;OICI;GA;;;PU)"
    u"(A;OICI;GA;;;BO)(A;OICI;GA;;;RE)";

std::mutex g_flush_mutex;  // flushes of this process never race for the counter file
// In milliseconds. Atomic because SetUsageFileWaitLimit may change it while another thread
// flushes.
std::atomic<uint32_t> g_wait_limit{10000};

// Allocates one character more than asked, and GPTR zeroes it, so text copied in without a
// terminator is still terminated. The caller frees the result with GlobalFree.
WCHAR* NewWide(size_t chars) { return static_cast<WCHAR*>(GlobalAlloc(GPTR, (chars + 1) * sizeof(WCHAR))); }

void FreeBlock(void* p) {
  if (p != nullptr) GlobalFree(p);
}

// Caps a count read from the file before it is added. The 64-bit result also makes the caller's
// sum 64-bit, where a 32-bit 4294967295 + 1 would wrap to 0.
uint64_t Stored(uint32_t v) { return v > kUsageCounterLimit ? kUsageCounterLimit : v; }

// A text that only grows within its buffer; a write past the end marks it failed.
struct WideText {
  WCHAR* data;
  size_t capacity;  // characters, terminator excluded
  size_t length;
  // Once set it stays set: later characters may be dropped too, so the text is to be discarded as
  // a whole.
  bool overflow;
  void Put(WCHAR c) {
    if (length < capacity) {
      data[length++] = c;
    } else {
      overflow = true;
    }
  }
  void Put(const char16_t* s) {
    for (; *s != 0; ++s) Put(*s);
  }
  void PutAscii(std::string_view s) {
    for (char c : s) Put(static_cast<WCHAR>(c));
  }
  void PutNumber(uint64_t v, uint32_t base) {
    // A 64-bit value needs at most 20 digits in base 10, so 24 suffice for the bases used here:
    // 10, 16 and 36.
    WCHAR digits[24];
    int n = 0;
    // Digits come out lowest first and are then put in reverse: 26 in base 16 yields 'a', then
    // '1', and is written as "1a". The test at the end lets 0 still produce one digit.
    do {
      const uint32_t d = static_cast<uint32_t>(v % base);
      digits[n++] = static_cast<WCHAR>(d < 10 ? u'0' + d : u'a' + d - 10);
      v /= base;
    } while (v != 0);
    while (n > 0) Put(digits[--n]);
  }
  void PutEscaped(const WCHAR* s) {
    for (; *s != 0; ++s) {
      switch (*s) {
        case u'&': Put(u"&amp;"); break;
        case u'<': Put(u"&lt;"); break;
        case u'>': Put(u"&gt;"); break;
        case u'"': Put(u"&quot;"); break;
        case u'\'': Put(u"&apos;"); break;
        default: Put(*s);
      }
    }
  }
};

// Must agree with WideText::PutEscaped case by case, since BuildUsageXml sizes its buffer from
// this. For example "A&B" counts 1 + 5 + 1 = 7.
size_t EscapedLength(const WCHAR* s) {
  size_t n = 0;
  for (; *s != 0; ++s) {
    switch (*s) {
      case u'&': n += 5; break;
      case u'<': case u'>': n += 4; break;
      case u'"': case u'\'': n += 6; break;
      default: n += 1;
    }
  }
  return n;
}

size_t WideLength(const WCHAR* s) { return std::char_traits<char16_t>::length(s); }

WCHAR* Concat(const WCHAR* a, const char16_t* b) {
  const size_t na = WideLength(a), nb = WideLength(b);
  WCHAR* out = NewWide(na + nb);
  if (out == nullptr) return nullptr;
  std::memcpy(out, a, na * sizeof(WCHAR));
  std::memcpy(out + na, b, nb * sizeof(WCHAR));
  return out;
}

// A short write, as on a full disk, counts as a failure even when WriteFile itself reports
// success.
bool WriteAll(HANDLE file, const void* data, DWORD size) {
  DWORD written = 0;
  return WriteFile(file, data, size, &written, nullptr) && written == size;
}

// Packs the UTC date as year, month and day in 16, 8 and 8 bits: 5 March 2024 becomes 0x07E80305.
// BuildUsageXml unpacks the same layout.
uint32_t Today() {
  SYSTEMTIME t{};
  GetSystemTime(&t);
  return static_cast<uint32_t>(t.wYear) << 16 | static_cast<uint32_t>(t.wMonth & 0xFF) << 8 | (t.wDay & 0xFF);
}

// Opens the counter file without sharing, waiting while another job holds it. *existed
// reports ERROR_ALREADY_EXISTS of the successful open.
HANDLE OpenCounterFile(const WCHAR* path, SECURITY_ATTRIBUTES* attrs, UsageLogContext* c, bool* existed) {
  const uint32_t limit = g_wait_limit.load();
  // Counts only the time slept, not the time spent in the opens. With the default limit of 10000
  // and steps of 20 that is up to 500 sleeps and 501 attempts; a limit of 0 tries once.
  for (uint32_t waited = 0;; waited += kRetryMilliseconds) {
    HANDLE file = CreateFileWithSelfFallback(path, GENERIC_READ | GENERIC_WRITE, 0, attrs, OPEN_ALWAYS,
                                             FILE_ATTRIBUTE_NORMAL, nullptr, &c->ul_Impersonation);
    if (file != INVALID_HANDLE_VALUE) {
      *existed = GetLastError() == ERROR_ALREADY_EXISTS;
      return file;
    }
    // Only a sharing violation is worth waiting for, since it ends when the holder closes the
    // file. Other errors give up at once.
    if (GetLastError() != ERROR_SHARING_VIOLATION || waited >= limit) return INVALID_HANDLE_VALUE;
    Sleep(kRetryMilliseconds);
  }
}

// After the write the file pointer stands at the block's end, so SetEndOfFile cuts off whatever a
// longer file held beyond it. The flush matters to both callers: they delete the journal after
// this succeeds, and by then the block must have reached the disk.
bool WriteBlockAt0(HANDLE file, const uint32_t* block) {
  return SetFilePointer(file, 0, nullptr, FILE_BEGIN) == 0 && WriteAll(file, block, kUsageBlockBytes) &&
         SetEndOfFile(file) && FlushFileBuffers(file);
}

// Accepts only a journal of the exact size, with this format's two leading words and a matching
// checksum. One cut short by a crash fails the size or the checksum and is not replayed.
bool JournalValid(const uint8_t* bytes, DWORD size) {
  if (size != kUsageJournalBytes) return false;
  uint32_t words[2], check = 0;
  std::memcpy(words, bytes, sizeof words);
  std::memcpy(&check, bytes + kUsageBlockBytes, 4);
  return words[0] == kUsageFormat && words[1] == kUsageWords && check == UsageAdler32(bytes, kUsageBlockBytes);
}

// Replays a whole journal into the held file and deletes any journal. False when a whole
// journal could not be replayed (it stays for the next flush).
bool RecoverJournal(HANDLE file, const WCHAR* journal, UsageLogContext* c) {
  HANDLE j = CreateFileWithSelfFallback(journal, GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                        nullptr, &c->ul_Impersonation);
  // No journal is the normal case and lets the update go on. After any other error a whole journal
  // may still be there, and going on would let StoreBlock overwrite it.
  if (j == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND;
  // One byte more than a journal holds, so that an overlong file reads as too large instead of
  // passing for a whole one.
  auto* bytes = static_cast<uint8_t*>(GlobalAlloc(GPTR, kUsageJournalBytes + 1));
  DWORD read = 0;
  const bool whole = bytes != nullptr && ReadFile(j, bytes, kUsageJournalBytes + 1, &read, nullptr) &&
                     JournalValid(bytes, read);
  CloseHandle(j);
  bool ok = true;
  if (whole) ok = WriteBlockAt0(file, reinterpret_cast<const uint32_t*>(bytes));
  FreeBlock(bytes);
  if (!ok) return false;
  // A torn journal goes as well: StoreBlock touches the counter file only after its journal is
  // complete, so the file still holds the earlier counts.
  DeleteFileWithSelfFallback(journal, &c->ul_Impersonation);
  return true;
}

// Journal first, then the file; the journal goes once the file holds the block.
bool StoreBlock(HANDLE file, const WCHAR* journal, const uint32_t* block, SECURITY_ATTRIBUTES* attrs,
                UsageLogContext* c) {
  HANDLE j = CreateFileWithSelfFallback(journal, GENERIC_WRITE, 0, attrs, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                        nullptr, &c->ul_Impersonation);
  if (j == INVALID_HANDLE_VALUE) return false;
  const uint32_t check = UsageAdler32(reinterpret_cast<const uint8_t*>(block), kUsageBlockBytes);
  // The journal must be on disk before the counter file is touched. Without this flush a crash
  // during the second write could leave both of them incomplete.
  const bool journaled = WriteAll(j, block, kUsageBlockBytes) && WriteAll(j, &check, 4) && FlushFileBuffers(j);
  CloseHandle(j);
  if (!journaled) {
    DeleteFileWithSelfFallback(journal, &c->ul_Impersonation);
    return false;
  }
  if (!WriteBlockAt0(file, block)) return false;  // the whole journal replays at the next flush
  DeleteFileWithSelfFallback(journal, &c->ul_Impersonation);
  return true;
}

// Steps 6 to 10 on the held file. False when the file was left as it was.
bool UpdateCounterFile(UsageLogContext* c, HANDLE file, bool existed, const WCHAR* path, SECURITY_ATTRIBUTES* attrs) {
  WCHAR* journal = Concat(path, kJournalSuffix);
  if (journal == nullptr) return false;
  bool stored = false;
  uint32_t* file_words = nullptr;
  do {
    // Has to come before the read below, so that the merge starts from the counts an interrupted
    // flush meant to store.
    if (!RecoverJournal(file, journal, c)) break;
    bool merge = false;
    if (existed) {
      file_words = static_cast<uint32_t*>(GlobalAlloc(GPTR, kUsageBlockBytes));
      if (file_words == nullptr) break;
      DWORD read = 0;
      // A failed read says nothing about the file: keep it rather than wipe earlier jobs.
      if (SetFilePointer(file, 0, nullptr, FILE_BEGIN) != 0 ||
          !ReadFile(file, file_words, kUsageBlockBytes, &read, nullptr)) {
        break;
      }
      // Merges only with a full block whose two leading words match the ones FlushUsageLog has
      // just set. A shorter file or one of another format is not added up; this job's counts
      // replace it.
      merge = read == kUsageBlockBytes && file_words[0] == c->ul_Block[0] && file_words[1] == c->ul_Block[1];
    }
    if (merge) {
      MergeUsageBlock(c->ul_Block, file_words, Today());
    } else {
      // With nothing to merge, the job's own block becomes the file's content and today becomes
      // the first-use date.
      ResetUsageBlock(c->ul_Block, Today());
    }
    stored = StoreBlock(file, journal, c->ul_Block, attrs, c);
  } while (false);
  FreeBlock(file_words);
  GlobalFree(journal);
  return stored;
}

}  // namespace

// Returns the previous limit so a caller can restore it. An open that is already waiting keeps the
// limit it loaded when it began.
uint32_t SetUsageFileWaitLimit(uint32_t milliseconds) { return g_wait_limit.exchange(milliseconds); }

// Standard Adler-32. The single byte 97 makes a = 98 and b = 98, giving 0x00620062; no bytes at
// all give 1. Reducing at each step keeps both sums far below 32 bits.
uint32_t UsageAdler32(const uint8_t* bytes, uint32_t size) {
  constexpr uint32_t kMod = 65521;
  uint32_t a = 1, b = 0;
  for (uint32_t i = 0; i < size; ++i) {
    a = (a + bytes[i]) % kMod;
    b = (b + a) % kMod;
  }
  return b << 16 | a;
}

// Adds the file's counters into the job's block, which then holds the totals to be stored and
// sent. The first-use date comes from the file unless it is zero there, so it survives from job to
// job. The file's words are not changed.
void MergeUsageBlock(uint32_t* block, const uint32_t* file, uint32_t today) {
  block[2] = file[2] != 0 ? file[2] : today;
  for (uint32_t i = kUsageFirstCounter; i < kUsageWords; ++i) {
    const uint64_t s = block[i] + Stored(file[i]);
    if (s <= kUsageCounterLimit) {
      block[i] = static_cast<uint32_t>(s);
    } else if (UsageWordHasHighPart(i)) {
      // A sum past the limit moves its multiples of 65536 into the following word. A sum of
      // 200000, once over the limit, would leave 3392 here and carry 3.
      uint64_t low = s % 65536;
      uint64_t high = block[i + 1] + Stored(file[i + 1]) + s / 65536;
      // When the high word passes the limit too, the pair sticks at the maximum instead of
      // wrapping round to a small count.
      if (high > kUsageCounterLimit) low = high = kUsageCounterLimit;
      block[i] = static_cast<uint32_t>(low);
      // Steps over the high word, whose file value is already in this sum; the next round would
      // otherwise add it a second time.
      block[++i] = static_cast<uint32_t>(high);
    } else {
      block[i] = kUsageCounterLimit;
    }
  }
}

// Applies the same carry and cap as MergeUsageBlock to the job's counts alone, so a first block
// obeys the limit just as a merged one does.
void ResetUsageBlock(uint32_t* block, uint32_t today) {
  block[2] = today;
  for (uint32_t i = kUsageFirstCounter; i < kUsageWords; ++i) {
    const uint64_t v = block[i];
    if (v <= kUsageCounterLimit) continue;
    if (UsageWordHasHighPart(i)) {
      uint64_t low = v % 65536;
      uint64_t high = block[i + 1] + v / 65536;
      if (high > kUsageCounterLimit) low = high = kUsageCounterLimit;
      block[i] = static_cast<uint32_t>(low);
      // The index moves past the high word here too, as it has already been capped.
      block[++i] = static_cast<uint32_t>(high);
    } else {
      block[i] = kUsageCounterLimit;
    }
  }
}

// Yields the number of non-zero counters and the total length of their names, which BuildUsageXml
// needs for its buffer. Measure after the merge: totals from the file can turn a zero counter into
// one that is written.
void MeasureUsageBlock(const uint32_t* block, uint32_t* count, uint32_t* name_chars) {
  uint32_t n = 0, chars = 0;
  for (uint32_t i = kUsageFirstCounter; i < kUsageWords; ++i) {
    if (block[i] == 0) continue;
    ++n;
    chars += static_cast<uint32_t>(UsageCounterName(i).size());
  }
  *count = n;
  *name_chars = chars;
}

// Returns zero-terminated text that the caller frees with GlobalFree, or null. The serial may be
// null, and its element is then left out; the device id and version are required.
WCHAR* BuildUsageXml(const uint32_t* block, uint32_t count, uint32_t name_chars, const WCHAR* dev_id,
                     const WCHAR* serial, const WCHAR* version) {
  if (block == nullptr || dev_id == nullptr || version == nullptr) return nullptr;
  // Each name appears in two tags, hence twice name_chars. A counter with a 5-character name gets
  // 13 + 10 = 23 characters, enough for its largest value.
  size_t capacity = kFixedXmlChars + static_cast<size_t>(kCharsPerCounter) * count + 2 * size_t{name_chars} +
                    EscapedLength(dev_id) + EscapedLength(version);
  if (serial != nullptr) capacity += EscapedLength(serial) + kSerialTagChars;
  WideText x{NewWide(capacity), capacity, 0, false};
  if (x.data == nullptr) return nullptr;
  x.Put(u"<Application Name=\"GDIPrinterDriver\"><LogVer>");
  // The version, language and counters are written in hex without a prefix, while the date parts
  // are decimal and unpadded: 0x07E80305 reads 2024-3-5.
  x.PutNumber(block[0], 16);
  x.Put(u"</LogVer><FirstTime>");
  x.PutNumber(block[2] >> 16, 10);
  x.Put(u'-');
  x.PutNumber(block[2] >> 8 & 0xFF, 10);
  x.Put(u'-');
  x.PutNumber(block[2] & 0xFF, 10);
  x.Put(u"</FirstTime><DevID>");
  x.PutEscaped(dev_id);
  x.Put(u"</DevID>");
  if (serial != nullptr) {
    x.Put(u"<PrinterSerial1>");
    x.PutEscaped(serial);
    x.Put(u"</PrinterSerial1>");
  }
  x.Put(u"<Version>");
  x.PutEscaped(version);
  x.Put(u"</Version>");
  if (block[3] != 0) {
    x.Put(u"<LangID>");
    x.PutNumber(block[3], 16);
    x.Put(u"</LangID>");
  }
  x.Put(u"<DriverArchitecture>V3GDI</DriverArchitecture>");
  for (uint32_t i = kUsageFirstCounter; i < kUsageWords; ++i) {
    if (block[i] == 0) continue;
    const std::string_view name = UsageCounterName(i);
    x.Put(u'<');
    x.PutAscii(name);
    x.Put(u'>');
    x.PutNumber(block[i], 16);
    x.Put(u"</");
    x.PutAscii(name);
    x.Put(u'>');
  }
  x.Put(u"</Application>");
  if (x.overflow) {  // counts and lengths that do not describe the block
    GlobalFree(x.data);
    return nullptr;
  }
  return x.data;
}

// Model 1000 in March 2024 gives "GDIPrinterDriver", then "rs" (1000 in base 36), then "2403". The
// longest name is 16 + 7 + 4 = 27 characters; out must have room for 32 and a terminator.
void BuildUsageLogName(uint32_t model, uint32_t utc_year, uint32_t utc_month, WCHAR* out) {
  WideText x{out, 32, 0, false};
  x.Put(kLogNamePrefix);
  x.PutNumber(model, 36);
  x.Put(static_cast<WCHAR>(u'0' + utc_year % 100 / 10));
  x.Put(static_cast<WCHAR>(u'0' + utc_year % 10));
  x.Put(static_cast<WCHAR>(u'0' + utc_month % 100 / 10));
  x.Put(static_cast<WCHAR>(u'0' + utc_month % 10));
  out[x.length] = 0;
}

// Takes the text between the first "PSE:" and the next semicolon: "MFG:X;PSE:AB12;" gives "AB12".
// A field without a closing semicolon counts as cut off and gives null, and later matches are not
// tried. The caller frees the result.
WCHAR* ParseDeviceIdSerial(const uint8_t* bytes, uint32_t size) {
  if (bytes == nullptr) return nullptr;
  constexpr char kField[] = "PSE:";
  for (uint32_t i = 0; i + 4 <= size; ++i) {
    if (std::memcmp(bytes + i, kField, 4) != 0) continue;
    const uint32_t start = i + 4;
    uint32_t end = start;
    while (end < size && bytes[end] != ';') ++end;
    if (end >= size || end == start) return nullptr;
    // A NUL ends the text (the serial is used as a terminated string): one that starts the
    // field leaves no serial, as an empty field does.
    uint32_t stop = start;
    while (stop < end && bytes[stop] != 0) ++stop;
    if (stop == start) return nullptr;
    const auto* text = reinterpret_cast<const char*>(bytes + start);
    const int length = static_cast<int>(stop - start);
    const int chars = MultiByteToWideChar(65001, 0, text, length, nullptr, 0);
    if (chars <= 0) return nullptr;
    WCHAR* serial = NewWide(static_cast<size_t>(chars));
    if (serial == nullptr) return nullptr;
    // With an explicit length the conversion writes no terminator; the extra zero character from
    // NewWide provides it.
    if (MultiByteToWideChar(65001, 0, text, length, serial, chars) != chars) {
      GlobalFree(serial);
      return nullptr;
    }
    return serial;
  }
  return nullptr;
}

// Asks for the size first, then reads. The value may change between the two calls, so parsing is
// bounded by the smaller of both sizes. Null means no serial, which SendUsageLogXml accepts.
WCHAR* ReadPrinterSerial(HANDLE printer) {
  DWORD type = 0, needed = 0;
  const DWORD probe = GetPrinterDataW(printer, kSerialValue, &type, nullptr, 0, &needed);
  if ((probe != ERROR_SUCCESS && probe != ERROR_MORE_DATA) || needed == 0) return nullptr;
  auto* bytes = static_cast<uint8_t*>(GlobalAlloc(GPTR, needed));
  if (bytes == nullptr) return nullptr;
  WCHAR* serial = nullptr;
  DWORD got = 0;
  if (GetPrinterDataW(printer, kSerialValue, &type, bytes, needed, &got) == ERROR_SUCCESS) {
    serial = ParseDeviceIdSerial(bytes, got < needed ? got : needed);
  }
  GlobalFree(bytes);
  return serial;
}

WCHAR* ReadUsageLogLibraryPath(HANDLE) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kWriterKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return nullptr;
  WCHAR* path = nullptr;
  DWORD type = 0, size = 0;
  if (RegQueryValueExW(key, kWriterValue, nullptr, &type, nullptr, &size) == ERROR_SUCCESS && size != 0) {
    // The value need not end in a terminator: room for one whole character past the data.
    const DWORD room = (size + 1) / 2 * 2 + 2;
    path = static_cast<WCHAR*>(GlobalAlloc(GPTR, room));
    if (path != nullptr &&
        RegQueryValueExW(key, kWriterValue, nullptr, &type, reinterpret_cast<BYTE*>(path), &size) != ERROR_SUCCESS) {
      GlobalFree(path);
      path = nullptr;
    }
  }
  RegCloseKey(key);
  return path;
}

WCHAR* GetDriverNameAlloc(HANDLE printer) {
  DWORD needed = 0;
  // The probe is expected to fail for want of a buffer. Any other outcome, or a size too small for
  // the fixed structure, means there is nothing usable to read.
  if (GetPrinterDriverW(printer, nullptr, 2, nullptr, 0, &needed) || GetLastError() != ERROR_INSUFFICIENT_BUFFER ||
      needed < sizeof(DRIVER_INFO_2W)) {
    return nullptr;
  }
  auto* info = static_cast<BYTE*>(GlobalAlloc(GPTR, needed));
  if (info == nullptr) return nullptr;
  WCHAR* name = nullptr;
  if (GetPrinterDriverW(printer, nullptr, 2, info, needed, &needed)) {
    const WCHAR* source = reinterpret_cast<const DRIVER_INFO_2W*>(info)->pName;
    if (source != nullptr) {
      const size_t n = BoundedWideLength(source, kWorkPathChars);
      // pName points into the info buffer, so the name is copied before that is freed. A name of
      // kWorkPathChars or more gives null rather than a shortened one.
      if (n < kWorkPathChars && (name = NewWide(n)) != nullptr) std::memcpy(name, source, n * sizeof(WCHAR));
    }
  }
  GlobalFree(info);
  return name;
}

// Builds the driver's work folder, then "\Drvlog", creates that folder and appends "\dwxlog1". The
// folder may have up to 260 characters, so the buffer must hold 260 + 7 + 8 + 1 = 276. The caller
// frees the path.
WCHAR* GetUsageCounterFilePath(const WCHAR* driver_name, UsageLogContext* c) {
  if (driver_name == nullptr || c == nullptr) return nullptr;
  WCHAR* path = NewWide(kUsageCounterPathChars - 1);
  if (path == nullptr) return nullptr;
  bool ok = BuildWorkFolderPathCreate(driver_name, path, kUsageCounterPathChars * sizeof(WCHAR), 3) ==
            kWorkFolderOk;
  size_t n = ok ? WideLength(path) : 0;
  ok = ok && n <= kWorkFolderLimit;
  if (ok) {
    // sizeof includes the terminator, so the path is complete for the directory call; the file
    // name then overwrites that terminator.
    std::memcpy(path + n, kLogFolder, sizeof kLogFolder);
    ok = CreateDirectoryWithSelfFallback(path, nullptr, &c->ul_Impersonation) != FALSE;
    n += WideLength(kLogFolder);
  }
  if (ok) std::memcpy(path + n, kCounterFile, sizeof kCounterFile);
  if (!ok) {
    GlobalFree(path);
    return nullptr;
  }
  return path;
}

int GetLocalWeekday() {
  SYSTEMTIME t{};
  GetLocalTime(&t);
  return t.wDayOfWeek <= 6 ? t.wDayOfWeek : -1;
}

void StampFirstUseDate(UsageLogContext*, uint32_t* block) { block[2] = Today(); }

// Calls the data file's entry twice, first for the size and then for the answer. On success the
// caller owns *buffer and frees it with GlobalFree; on failure neither output is touched.
bool QueryLogItem(UsageLogContext* c, uint16_t item, uint32_t* size, void** buffer, CapabilityRequest* request,
                  uint32_t database) {
  if (c == nullptr || size == nullptr || buffer == nullptr || c->ul_DataFileLibrary == nullptr) return false;
  const char* name = database == kUsageRootDatabase     ? kCapabilityExportNames[0]
                     : database == kUsageDriverDatabase ? kCapabilityExportNames[1]
                                                        : nullptr;
  if (name == nullptr) return false;
  const auto entry = ProcAs<CapabilityEntry>(GetProcAddress(c->ul_DataFileLibrary, name));
  if (entry == nullptr) return false;
  CapabilityRequest own{};
  // Without a caller's request one is built on the stack: root queries carry only the flag, driver
  // queries the job's settings array. It holds borrowed addresses, valid for this call only.
  if (request == nullptr) {
    own.cr_Size = kCapabilityRequestSize;
    own.cr_Version = kCapabilityRequestVersion;
    own.cr_Printer = reinterpret_cast<uintptr_t>(c->ul_Printer);
    own.cr_DataFilePath = reinterpret_cast<uintptr_t>(c->ul_DataFilePath);
    if (database == kUsageRootDatabase) {
      std::memcpy(own.cr_Reserved32, &kRootQueryFlag, 4);
      own.cr_WordCount = 1;
    } else {
      own.cr_WordCount = c->ul_SettingsCount;
      own.cr_Parameters = reinterpret_cast<uintptr_t>(c->ul_Settings);
    }
    request = &own;
  }
  uint32_t needed = 0;
  // With no buffer, "too small" is the one good reply, as it comes with the size needed.
  if (entry(item, request, 0, nullptr, &needed) != kCapabilityBufferTooSmall || needed == 0) return false;
  // Two zero bytes past the answer, so a wide answer always ends.
  void* answer = GlobalAlloc(GPTR, size_t{needed} + 2);
  if (answer == nullptr) return false;
  uint32_t returned = 0;
  if (entry(item, request, needed, answer, &returned) != kCapabilityAnswered) {
    GlobalFree(answer);
    return false;
  }
  *size = needed;
  *buffer = answer;
  return true;
}

// Returns the writer's result, or 0 when nothing was sent. A missing serial only shortens the
// record, but without the version or a model number of at least 4 bytes no record is built.
int SendUsageLogXml(UsageLogContext* c, uint32_t count, uint32_t name_chars, const WCHAR* dev_id) {
  if (c == nullptr || c->ul_WriteAppInfo == nullptr || c->ul_Block == nullptr || dev_id == nullptr) return 0;
  WCHAR* serial = ReadPrinterSerial(c->ul_Printer);
  void* version = nullptr;
  void* model = nullptr;
  uint32_t version_size = 0, model_size = 0;
  int result = 0;
  if (QueryLogItem(c, kUsageVersionItem, &version_size, &version, nullptr, kUsageRootDatabase) &&
      QueryLogItem(c, kUsageModelNumberItem, &model_size, &model, nullptr, kUsageDriverDatabase) && model_size >= 4) {
    WCHAR* xml = BuildUsageXml(c->ul_Block, count, name_chars, dev_id, serial, static_cast<const WCHAR*>(version));
    if (xml != nullptr) {
      SYSTEMTIME now{};
      GetSystemTime(&now);
      uint32_t number = 0;
      std::memcpy(&number, model, 4);
      WCHAR log_name[33] = {};
      BuildUsageLogName(number, now.wYear, now.wMonth, log_name);
      result = c->ul_WriteAppInfo(log_name, 0, xml);
      GlobalFree(xml);
    }
  }
  FreeBlock(model);
  FreeBlock(version);
  FreeBlock(serial);
  return result;
}

// Fills the context only once the library, its export and the block are all there, so a failed
// open leaves nothing in it to release.
bool OpenUsageLog(UsageLogContext* c) {
  if (c == nullptr) return false;
  WCHAR* path = ReadUsageLogLibraryPath(c->ul_Printer);
  if (path == nullptr) return false;
  // Only a full path is loaded: a bare name would be looked up along the search path.
  HMODULE writer = IsPlainWorkPath(path) ? LoadLibraryExW(path, nullptr, 0) : nullptr;
  GlobalFree(path);
  const auto entry = writer != nullptr ? ProcAs<WriteAppInfoProc>(GetProcAddress(writer, kWriterExport)) : nullptr;
  auto* block = entry != nullptr ? static_cast<uint32_t*>(GlobalAlloc(GPTR, kUsageBlockBytes)) : nullptr;
  if (block == nullptr) {
    if (writer != nullptr) FreeLibrary(writer);
    return false;
  }
  c->ul_Writer = writer;
  c->ul_WriteAppInfo = entry;
  c->ul_BlockSize = kUsageBlockBytes;
  c->ul_Block = block;
  // A weekday of -1 is stored as 255.
  c->ul_Weekday = static_cast<uint8_t>(GetLocalWeekday());
  return true;
}

// Works once per open: the block and writer are released on every path past the null check, so a
// second flush finds no block and returns 0. Counts that could not be stored are gone with the
// block.
int FlushUsageLog(UsageLogContext* c) {
  if (c == nullptr) return 0;
  int result = 0;
  WCHAR* driver = nullptr;
  WCHAR* path = nullptr;
  void* dev_id = nullptr;
  void* descriptor = nullptr;
  do {
    if (c->ul_Block == nullptr || c->ul_WriteAppInfo == nullptr) break;
    if ((driver = GetDriverNameAlloc(c->ul_Printer)) == nullptr) break;
    if ((path = GetUsageCounterFilePath(driver, c)) == nullptr) break;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(IsWindows51OrLater() ? kCounterSddl51 : kCounterSddl50,
                                                              SDDL_REVISION_1, &descriptor, nullptr)) {
      break;
    }
    // From here the flush reports 1, even if the file cannot be opened or the record is not sent.
    result = 1;
    // A block that never saw the job count still carries this format.
    c->ul_Block[0] = kUsageFormat;
    c->ul_Block[1] = kUsageWords;
    SECURITY_ATTRIBUTES attrs{sizeof(SECURITY_ATTRIBUTES), descriptor, TRUE};
    // Released when the loop body is left, by break as well, and therefore after the file is
    // closed.
    const std::lock_guard<std::mutex> lock(g_flush_mutex);
    bool existed = false;
    HANDLE file = OpenCounterFile(path, &attrs, c, &existed);
    if (file == INVALID_HANDLE_VALUE) break;
    if (UpdateCounterFile(c, file, existed, path, &attrs)) {
      uint32_t count = 0, name_chars = 0, size = 0;
      MeasureUsageBlock(c->ul_Block, &count, &name_chars);
      // Reached only when the totals have been stored, so a record never reports counts the file
      // does not hold.
      if (c->ul_Kind == kUsageKindCurrent &&
          QueryLogItem(c, kUsageDevIdItem, &size, &dev_id, nullptr, kUsageRootDatabase)) {
        SendUsageLogXml(c, count, name_chars, static_cast<const WCHAR*>(dev_id));
      }
    }
    // The file stays held until the record has been handed over, so other jobs' flushes wait for
    // the writer as well.
    CloseHandle(file);
  } while (false);
  FreeBlock(driver);
  FreeBlock(dev_id);
  FreeBlock(path);
  ReleasePdevImpersonation(&c->ul_Impersonation);
  if (c->ul_Writer != nullptr) FreeLibrary(c->ul_Writer);
  // The pointers are cleared because FreeUsageLogContext runs on the same context afterwards and
  // would release them again.
  c->ul_Writer = nullptr;
  c->ul_WriteAppInfo = nullptr;
  FreeBlock(c->ul_Block);
  c->ul_Block = nullptr;
  if (descriptor != nullptr) LocalFree(descriptor);
  return result;
}

// Releases without flushing, so counts still in the block are dropped. PdevCloseUsageLog therefore
// flushes first.
void FreeUsageLogContext(UsageLogContext* c) {
  if (c == nullptr) return;
  ReleasePdevImpersonation(&c->ul_Impersonation);
  if (c->ul_Writer != nullptr) FreeLibrary(c->ul_Writer);
  FreeBlock(c->ul_Block);
  GlobalFree(c);
}

namespace {

// The context only borrows these from the pdev and never frees them; they must outlive its use or
// be bound anew through PdevRebindUsageLog.
void BindContext(UsageLogContext* c, Pdev* pdev) {
  c->ul_Printer = pdev->pd_Printer;
  c->ul_SettingsCount = pdev->pd_SettingsCount;
  c->ul_Settings = reinterpret_cast<PrivateSettings*>(pdev->pd_Settings);
  c->ul_DataFileLibrary = pdev->pd_DataFileLibrary;
  c->ul_DataFilePath = pdev->pd_DriverInfo != nullptr ? pdev->pd_DriverInfo->pDataFile : nullptr;
}

UsageLogContext* ContextOf(Pdev* pdev) {
  return pdev != nullptr ? static_cast<UsageLogContext*>(pdev->pd_UsageLog) : nullptr;
}

}  // namespace

bool PdevOpenUsageLog(Pdev* pdev) {
  if (pdev == nullptr) return false;
  auto* c = static_cast<UsageLogContext*>(GlobalAlloc(GPTR, sizeof(UsageLogContext)));
  if (c != nullptr) {
    BindContext(c, pdev);
    c->ul_Kind = kUsageKindCurrent;
    if (!OpenUsageLog(c)) {
      FreeUsageLogContext(c);
      c = nullptr;
    }
  }
  pdev->pd_UsageLog = c;
  return c != nullptr;
}

int PdevCountJobUsage(Pdev* pdev) {
  UsageLogContext* c = ContextOf(pdev);
  if (c == nullptr) return 0;
  uint32_t* words = pdev->pd_Settings;
  const uint32_t count = pdev->pd_SettingsCount;
  // The array must reach past ps_Collate before its words are read or replaced; a shorter one is
  // counted as it stands.
  if (words == nullptr || count <= ps_Collate) return CountJobUsage(c) ? 1 : 0;
  const uint32_t colour = words[ps_ColorMode], copies = words[ps_Copies], collate = words[ps_Collate];
  // ul_Settings points at this same array, so the job's effective values are put in place for the
  // count and the originals restored below. With pd_JobCopies at 3, for instance, the copies word
  // reads 3 during the call only.
  if (pdev->pd_PrevColourPrint != 0) words[ps_ColorMode] = 0;
  if (pdev->pd_JobCopies > 1) {
    words[ps_Copies] = pdev->pd_JobCopies;
    if (pdev->pd_ProcessorCopies != 0) words[ps_Collate] = 1;
  }
  const int result = CountJobUsage(c) ? 1 : 0;
  words[ps_ColorMode] = colour;
  words[ps_Copies] = copies;
  words[ps_Collate] = collate;
  return result;
}

int PdevCountPageUsage(Pdev* pdev) {
  UsageLogContext* c = ContextOf(pdev);
  if (c == nullptr) return 0;
  // Has to be set before CountPageUsage runs, as the context has no other link to the pdev's sheet
  // count.
  c->ul_PageValue = pdev->pd_SheetCount[0];
  return CountPageUsage(c) ? 1 : 0;
}

int PdevCloseUsageLog(Pdev* pdev) {
  UsageLogContext* c = ContextOf(pdev);
  if (c == nullptr) return 0;
  const int result = FlushUsageLog(c);
  FreeUsageLogContext(c);
  pdev->pd_UsageLog = nullptr;
  return result;
}

// Carries the same context, with its counts and loaded writer, over to the next pdev, so counting
// goes on without a flush. The borrowed handles and settings are replaced because they belonged to
// the old pdev. Without a context the next pdev gets null and the result is false.
bool PdevRebindUsageLog(Pdev* old_pdev, Pdev* next_pdev) {
  UsageLogContext* c = ContextOf(old_pdev);
  if (next_pdev == nullptr) return false;
  next_pdev->pd_UsageLog = c;
  if (c == nullptr) return false;
  BindContext(c, next_pdev);
  return true;
}
