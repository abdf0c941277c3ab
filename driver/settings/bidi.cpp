/*
 * Talks to a printer through the Windows bidi COM interfaces and turns its binary answers into
 * lists of typed status records. A request goes through BidiOpenAndSend, then a reader that
 * collects raw bytes or parses status blobs, then BidiCloseRequest, with a flags word carrying
 * what has to be undone from the first to the last. The device-id path also cuts two texts out of
 * the collected reply and builds records from the FSI field of one of them. Lengths and offsets
 * found in a reply are checked against its size before the bytes they point to are read. Lists and
 * texts handed back are GlobalAlloc blocks that the caller frees.
 */
#include "driver/settings/bidi.h"

#include <cstring>

#include "driver/settings/spooler_utils.h"
#include "driver/settings/wide_text.h"
#include "platform/win_base.h"
#include "platform/win_security.h"
#include "platform/win_string.h"

namespace {

constexpr uint32_t kPrinterInfoLevel2 = 2;
constexpr char16_t kConnectedPrefix[] = u"\\\\CSR|";
// Counts the unescaped characters, two backslashes, "CSR" and "|", without the terminator, so the
// comparison in GetBidiPrinterName tests a prefix and not a whole name.
constexpr size_t kConnectedPrefixChars = 6;
constexpr char16_t kDsSpoolerKey[] = u"DsSpooler";
constexpr char16_t kUncNameValue[] = u"uNCName";
// A failure HRESULT of the Win32 facility with error code 0. SUCCEEDED rejects it, so
// BidiOpenAndSend compares for it explicitly and lets the request's own result decide.
constexpr HRESULT kSendRecvAccepted = static_cast<HRESULT>(0x80070000u);
constexpr uint32_t kMinimumWindowsMajor = 5;
constexpr uint32_t kMinimumWindowsMinor = 1;

// Status reply: a 28-byte head, the value's bytes where the head says.
constexpr size_t kStatusHeadBytes = 28;
// Byte offsets of 32-bit words in the head; the last one, at 24, ends exactly at the 28 bytes
// ParseStatusDatum demands.
constexpr size_t kStatusTextFlagAt = 4, kStatusIdAt = 8, kStatusKindAt = 16, kStatusOffsetAt = 20,
                 kStatusSizeAt = 24;
// Device-id reply: a 32-byte head giving where its two texts are.
constexpr size_t kDeviceIdHeadBytes = 32;
constexpr size_t kDeviceIdZeroAt1 = 4, kDeviceIdZeroAt2 = 8, kSecondTextAt = 12, kSecondLengthAt = 16,
                 kDeviceIdTextAt = 24, kDeviceIdLengthAt = 28;
constexpr int32_t kHexMax = 0x7FFFFFFF;

// Copies the word out because a reply gives no alignment guarantee. There is no bounds check here:
// callers first make sure that the whole head is present.
uint32_t WordAt(const BYTE* bytes, size_t at) {
  uint32_t w = 0;
  std::memcpy(&w, bytes + at, sizeof w);
  return w;
}

// Case-sensitive comparison of whole strings. A shorter a fails at its own terminator, so nothing
// is read past it; a null a equals nothing.
bool WideEqual(const WCHAR* a, const char16_t* b) {
  if (a == nullptr) return false;
  size_t i = 0;
  for (; b[i] != 0; ++i) {
    if (a[i] != b[i]) return false;
  }
  return a[i] == 0;
}

size_t WideLength(const WCHAR* s) {
  size_t n = 0;
  while (s[n] != 0) ++n;
  return n;
}

// Takes length characters of s, which need not end there, so GetFsiField can copy a slice. The
// terminator comes from GPTR, which zero-fills the one extra character.
WCHAR* CopyWide(const WCHAR* s, size_t length) {
  auto* copy = static_cast<WCHAR*>(GlobalAlloc(GPTR, (length + 1) * sizeof(WCHAR)));
  if (copy != nullptr && length != 0) std::memcpy(copy, s, length * sizeof(WCHAR));
  return copy;
}

// Decides whether BidiSendRequest needs a buffer and reads an answer. "Set" and the driver's own
// name-sending action return false.
bool ReturnsOutput(const WCHAR* action) {
  return WideEqual(action, u"EnumSchema") || WideEqual(action, kBidiActionGet) || WideEqual(action, u"GetAll");
}

PrinterStatusList* NewStatusList(uint32_t count) {
  auto* list = static_cast<PrinterStatusList*>(GlobalAlloc(GPTR, sizeof(PrinterStatusList)));
  if (list == nullptr) return nullptr;
  const size_t bytes = static_cast<size_t>(count) * sizeof(PrinterStatusRecord);
  // At least one byte is requested, so that an empty list still has a record block and null means
  // failure. The zero fill matters too: each psr_Data starts as 0, so a list can be freed at any
  // stage of filling.
  void* records = GlobalAlloc(GPTR, bytes != 0 ? bytes : 1);
  if (records == nullptr) {
    GlobalFree(list);
    return nullptr;
  }
  list->psl_Count = count;
  list->psl_Records = reinterpret_cast<uintptr_t>(records);
  return list;
}

// GetOutputData hands over task-allocator memory, which must not go to GlobalFree. CoTaskMemFree
// accepts null, so this also suits a call that returned nothing.
void ReleaseOutput(LPWSTR schema, BYTE* data) {
  CoTaskMemFree(schema);
  CoTaskMemFree(data);
}

uint32_t RegistryTypeOfKind(uint32_t kind) {
  switch (kind) {
    case 1: return REG_DWORD;
    case 2: return REG_SZ;
    case 3: return REG_BINARY;
    default: return REG_NONE;
  }
}

// One status datum into its record; false leaves the record zero. The head and the value's
// bytes must lie inside what the printer answered.
bool ParseStatusDatum(DWORD type, const BYTE* data, ULONG size, PrinterStatusRecord* record) {
  if (type != BIDI_BLOB || data == nullptr || size < kStatusHeadBytes) return false;
  const uint32_t offset = WordAt(data, kStatusOffsetAt);
  const uint32_t value_size = WordAt(data, kStatusSizeAt);
  // The sum is made in 64 bits because a 32-bit one could wrap: offset 0xFFFFFFF0 with size 0x20
  // would give 0x10 and pass.
  if (static_cast<uint64_t>(offset) + value_size > size) return false;
  PrinterStatusRecord r{};
  r.psr_ValueId = WordAt(data, kStatusIdAt);
  // A non-zero text flag makes the value REG_SZ whatever its kind says; the kind counts when the
  // flag is zero.
  r.psr_Type = WordAt(data, kStatusTextFlagAt) != 0 ? REG_SZ : RegistryTypeOfKind(WordAt(data, kStatusKindAt));
  r.psr_Size = value_size;
  // An empty value is still a sound datum: the record gets its id and type, with size 0 and no
  // block. The caller's record is written after the allocation has succeeded, so a failure leaves
  // it as it was.
  if (value_size != 0) {
    void* block = GlobalAlloc(GPTR, value_size);
    if (block == nullptr) return false;
    std::memcpy(block, data + offset, value_size);
    r.psr_Data = reinterpret_cast<uintptr_t>(block);
  }
  *record = r;
  return true;
}

// A text of the device-id reply: its offset + length + 1 bytes must lie inside the reply and
// hold its terminator; converted from exactly the bytes before that terminator.
WCHAR* DeviceIdText(const BYTE* reply, uint32_t bytes, uint32_t offset, uint32_t length) {
  // The extra 1 is the terminator's byte. In a 64-byte reply, offset 40 with length 23 just fits
  // (40 + 23 + 1 = 64), while length 24 is refused.
  if (static_cast<uint64_t>(offset) + length + 1 > bytes) return nullptr;
  const auto* text = reinterpret_cast<const char*>(reply + offset);
  // The terminator may come before the stated length; the text then ends there, and chars is never
  // more than length.
  const void* end = std::memchr(text, 0, static_cast<size_t>(length) + 1);
  if (end == nullptr) return nullptr;
  const int chars = static_cast<int>(static_cast<const char*>(end) - text);
  // Each byte gives at most one wide character, so length + 1 zero-filled characters hold the
  // converted text and its terminator.
  auto* wide = static_cast<WCHAR*>(GlobalAlloc(GPTR, (static_cast<size_t>(length) + 1) * sizeof(WCHAR)));
  if (wide == nullptr) return nullptr;
  // MultiByteToWideChar reports failure for a zero-length input, so an empty text skips the call
  // and comes back as an empty string, not null.
  if (chars != 0 && MultiByteToWideChar(CP_ACP, 0, text, chars, wide, static_cast<int>(length)) <= 0) {
    GlobalFree(wide);
    return nullptr;
  }
  return wide;
}

// The given name, or the handle's bidi name in *fetched (the caller frees it).
const WCHAR* NameOrBidiName(HANDLE printer, const WCHAR* name, WCHAR** fetched) {
  *fetched = nullptr;
  if (name != nullptr) return name;
  *fetched = GetBidiPrinterName(printer);
  return *fetched;
}

}  // namespace

// Clearing each pointer makes a second pass harmless. BuildFsiStatusList relies on that:
// FillFsiStatusRecords has already freed the data when it fails, and FreePrinterStatusList then
// goes over the same records.
void FreeStatusRecordData(PrinterStatusRecord* records, uint32_t count) {
  if (records == nullptr) return;
  for (uint32_t i = 0; i < count; ++i) {
    if (records[i].psr_Data != 0) GlobalFree(reinterpret_cast<void*>(static_cast<uintptr_t>(records[i].psr_Data)));
    records[i].psr_Data = 0;
  }
}

void FreePrinterStatusList(PrinterStatusList** list) {
  if (list == nullptr || *list == nullptr) return;
  PrinterStatusRecord* records = StatusRecords(*list);
  if (records != nullptr) {
    FreeStatusRecordData(records, (*list)->psl_Count);
    GlobalFree(records);
  }
  GlobalFree(*list);
  *list = nullptr;
}

// Unreadable printer information gives 0, the same answer as a cleared attribute.
int HasBidiAttribute(HANDLE printer) {
  BYTE* info = ReadPrinterInfo(printer, kPrinterInfoLevel2);
  if (info == nullptr) return 0;
  const bool bidi = (reinterpret_cast<const PRINTER_INFO_2W*>(info)->Attributes & PRINTER_ATTRIBUTE_ENABLE_BIDI) != 0;
  GlobalFree(info);
  return bidi ? 1 : 0;
}

int IsBidiAllowed(HANDLE printer, uint32_t check_attribute) {
  if (check_attribute != 0 && HasBidiAttribute(printer) == 0) return 0;
  OSVERSIONINFOEXW version{};
  version.dwOSVersionInfoSize = sizeof version;
  version.dwMajorVersion = kMinimumWindowsMajor;
  version.dwMinorVersion = kMinimumWindowsMinor;
  // Major and minor are compared as one version: a higher major settles the test, so 6.0 passes
  // although its minor 0 is below 1.
  ULONGLONG mask = VerSetConditionMask(0, VER_MAJORVERSION, VER_GREATER_EQUAL);
  mask = VerSetConditionMask(mask, VER_MINORVERSION, VER_GREATER_EQUAL);
  return VerifyVersionInfoW(&version, VER_MAJORVERSION | VER_MINORVERSION, mask) ? 1 : 0;
}

WCHAR* GetBidiPrinterName(HANDLE printer) {
  BYTE* info = ReadPrinterInfo(printer, kPrinterInfoLevel2);
  if (info == nullptr) return nullptr;
  const WCHAR* printer_name = reinterpret_cast<const PRINTER_INFO_2W*>(info)->pPrinterName;
  // pPrinterName belongs to the info block, so the name is copied before that block is freed.
  WCHAR* name = printer_name != nullptr ? CopyWide(printer_name, WideLength(printer_name)) : nullptr;
  GlobalFree(info);
  if (name == nullptr) return nullptr;
  // The length test comes first, so that memcmp does not read its 12 bytes from a shorter name.
  if (WideLength(name) < kConnectedPrefixChars || std::memcmp(name, kConnectedPrefix, kConnectedPrefixChars * 2) != 0) {
    return name;
  }
  // A connection through the directory service binds to the printer's UNC name.
  GlobalFree(name);
  DWORD type = REG_NONE;
  DWORD needed = 0;
  // Asks for the size with no buffer. ERROR_MORE_DATA is the expected answer; anything else means
  // there is no value to fetch, and the name is null.
  if (GetPrinterDataExW(printer, kDsSpoolerKey, kUncNameValue, &type, nullptr, 0, &needed) != ERROR_MORE_DATA ||
      needed == 0) {
    return nullptr;
  }
  // One more character than the value, so that an unterminated value still ends.
  const size_t chars = (needed + sizeof(WCHAR) - 1) / sizeof(WCHAR) + 1;
  // An odd byte count is rounded up before the spare character is added: 20 bytes give 11
  // characters, 21 bytes give 12.
  auto* unc = static_cast<WCHAR*>(GlobalAlloc(GPTR, chars * sizeof(WCHAR)));
  if (unc == nullptr) return nullptr;
  DWORD read = 0;
  // Passes needed, not the block's full size, so the spare character stays zero. A value that has
  // grown since the first call fails here, and an empty one counts as no name.
  if (GetPrinterDataExW(printer, kDsSpoolerKey, kUncNameValue, &type, reinterpret_cast<BYTE*>(unc), needed, &read) !=
          ERROR_SUCCESS ||
      unc[0] == 0) {
    GlobalFree(unc);
    return nullptr;
  }
  return unc;
}

// The order is fixed: release the request, unbind, release the bidi object, and end COM last,
// since its objects must be gone before the apartment is. With flags 0 it touches nothing and
// returns 1, so callers can run it after a failed open.
int BidiCloseRequest(IBidiSpl* spl, IBidiRequest* request, uint32_t flags) {
  int result = 1;
  if ((flags & kBidiRequestCreated) != 0) {
    if (request != nullptr) {
      request->lpVtbl->Release(request);
    } else {
      result = 0;
    }
  }
  if ((flags & (kBidiBound | kBidiSplCreated)) != 0 && spl == nullptr) result = 0;
  if ((flags & kBidiBound) != 0 && spl != nullptr) spl->lpVtbl->UnbindDevice(spl);
  if ((flags & kBidiSplCreated) != 0 && spl != nullptr) spl->lpVtbl->Release(spl);
  if ((flags & kBidiComInitialised) != 0) CoUninitialize();
  return result;
}

// The outputs are cleared once the arguments pass and filled only on success. After a failed call
// the caller therefore holds null objects and flags 0, which BidiCloseRequest accepts.
int BidiOpenAndSend(const WCHAR* name, const WCHAR* schema, const WCHAR* action, uint32_t size, const void* data,
                    IBidiSpl** spl_out, IBidiRequest** request_out, uint32_t* flags_out, HANDLE token) {
  if (name == nullptr || action == nullptr || spl_out == nullptr || request_out == nullptr || flags_out == nullptr ||
      (size != 0 && data == nullptr)) {
    return 0;
  }
  *spl_out = nullptr;
  *request_out = nullptr;
  *flags_out = 0;
  DWORD type = BIDI_BLOB;
  // The caller's schema, data and size are replaced here, which is why BidiGetDeviceIdStatus can
  // pass null and 0 for them. Other actions must bring a schema.
  if (WideEqual(action, kBidiActionSendPrinterName)) {
    schema = kBidiPrinterNameSchema;
    action = kBidiActionSet;
    data = name;
    type = BIDI_TEXT;
    // The size is in bytes and includes the terminator: a two-character name gives (2 + 1) * 2 =
    // 6. The limit check keeps the narrowing below lossless.
    const uint64_t bytes = (static_cast<uint64_t>(WideLength(name)) + 1) * sizeof(WCHAR);
    if (bytes > UINT32_MAX) return 0;
    size = static_cast<uint32_t>(bytes);
  } else if (schema == nullptr) {
    return 0;
  }

  ImpersonationScope scope{};
  if (token != nullptr) BeginImpersonation(token, &scope);
  // Each bit is set only once its step has succeeded, so closing undoes exactly what was done. A
  // CoInitializeEx that finds COM already started in the same mode also succeeds and needs its own
  // CoUninitialize.
  uint32_t flags = 0;
  IBidiSpl* spl = nullptr;
  IBidiRequest* request = nullptr;
  bool sent = false;
  // Another apartment on this thread is no error: the request runs in it.
  if (SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) flags |= kBidiComInitialised;
  void* object = nullptr;
  if (SUCCEEDED(CoCreateInstance(&CLSID_BidiSpl, nullptr, CLSCTX_INPROC_SERVER, &IID_IBidiSpl, &object)) &&
      object != nullptr) {
    spl = static_cast<IBidiSpl*>(object);
    flags |= kBidiSplCreated;
    if (SUCCEEDED(spl->lpVtbl->BindDevice(spl, name, BIDI_ACCESS_USER))) {
      flags |= kBidiBound;
      // Cleared so that the null check after the second creation does not see the first object's
      // pointer.
      object = nullptr;
      if (SUCCEEDED(CoCreateInstance(&CLSID_BidiRequest, nullptr, CLSCTX_INPROC_SERVER, &IID_IBidiRequest, &object)) &&
          object != nullptr) {
        request = static_cast<IBidiRequest*>(object);
        flags |= kBidiRequestCreated;
        // Starts as a failure, so the request counts as sent only if GetResult really stores S_OK.
        HRESULT result = E_FAIL;
        if (SUCCEEDED(request->lpVtbl->SetSchema(request, schema)) &&
            SUCCEEDED(request->lpVtbl->SetInputData(request, type, static_cast<const BYTE*>(data), size))) {
          const HRESULT hr = spl->lpVtbl->SendRecv(spl, action, request);
          sent = (SUCCEEDED(hr) || hr == kSendRecvAccepted) &&
                 SUCCEEDED(request->lpVtbl->GetResult(request, &result)) && result == S_OK;
        }
      }
    }
  }
  if (sent) {
    // The identity is restored before the objects are handed out; the caller reads and closes them
    // as itself.
    if (EndImpersonation(&scope)) {
      *spl_out = spl;
      *request_out = request;
      *flags_out = flags;
      return 1;
    }
    BidiCloseRequest(spl, request, flags);
    return 0;
  }
  // Partly opened objects are closed before the identity is restored, the reverse of the order in
  // which they were set up.
  BidiCloseRequest(spl, request, flags);
  EndImpersonation(&scope);
  return 0;
}

// Works in two passes: the first adds up the sizes, the second fetches each datum again and copies
// it. A datum may change in between, so the second pass checks the room again.
int BidiCollectOutputData(IBidiSpl* spl, IBidiRequest* request, const WCHAR* action, uint32_t size, void** buffer,
                          uint32_t* collected) {
  if (collected != nullptr) *collected = 0;
  if (spl == nullptr || request == nullptr || action == nullptr || WideEqual(action, kBidiActionSet) ||
      buffer == nullptr || (size != 0 && *buffer == nullptr)) {
    return 0;
  }
  DWORD count = 0;
  if (FAILED(request->lpVtbl->GetEnumCount(request, &count)) || count == 0) return 0;
  uint64_t total = 0;
  for (DWORD i = 0; i < count; ++i) {
    LPWSTR schema = nullptr;
    DWORD type = 0;
    BYTE* data = nullptr;
    ULONG bytes = 0;
    if (SUCCEEDED(request->lpVtbl->GetOutputData(request, i, &schema, &type, &data, &bytes))) total += bytes;
    ReleaseOutput(schema, data);
  }
  // Besides bounding the allocation, this keeps the byte count small enough for the 32-bit
  // *collected.
  if (total > kBidiMaxOutputBytes) return 0;
  BYTE* block = static_cast<BYTE*>(*buffer);
  bool ours = false;
  uint64_t capacity = size;
  // Size 0 means that *buffer is replaced by a block made here. BidiSendRequest therefore refuses
  // a non-null *buffer with size 0 for actions that return output.
  if (size == 0) {
    block = static_cast<BYTE*>(GlobalAlloc(GPTR, total != 0 ? total : 1));
    if (block == nullptr) return 0;
    ours = true;
    // The capacity is the measured total, not the one byte allocated when that is 0, so a datum
    // that was empty before and no longer is does not fit.
    capacity = total;
  } else if (total > size) {
    return 0;
  }
  uint64_t used = 0;
  bool last_ok = false;
  bool overflow = false;
  for (DWORD i = 0; i < count && !overflow; ++i) {
    LPWSTR schema = nullptr;
    DWORD type = 0;
    BYTE* data = nullptr;
    ULONG bytes = 0;
    last_ok = false;
    if (SUCCEEDED(request->lpVtbl->GetOutputData(request, i, &schema, &type, &data, &bytes))) {
      // used never exceeds capacity, so the subtraction cannot wrap, whereas used + bytes might.
      // With capacity 100 and 60 used, 40 bytes fit and 41 do not.
      if (bytes > capacity - used || (bytes != 0 && data == nullptr)) {
        overflow = true;  // the datum grew since it was measured
      } else {
        if (bytes != 0) std::memcpy(block + used, data, bytes);
        used += bytes;
        last_ok = true;
      }
    }
    ReleaseOutput(schema, data);
  }
  if (!last_ok || overflow) {
    if (ours) {
      GlobalFree(block);
      *buffer = nullptr;
    }
    return 0;
  }
  *buffer = block;
  if (collected != nullptr) *collected = static_cast<uint32_t>(used);
  return 1;
}

int BidiParseStatusResults(IBidiSpl* spl, IBidiRequest* request, PrinterStatusList** list_out) {
  if (spl == nullptr || request == nullptr || list_out == nullptr) return 0;
  *list_out = nullptr;
  DWORD count = 0;
  if (FAILED(request->lpVtbl->GetEnumCount(request, &count)) || count == 0) return 0;
  // One slot per datum, so a record's index is the index of its datum even when others yield
  // nothing.
  PrinterStatusList* list = NewStatusList(count);
  if (list == nullptr) return 0;
  PrinterStatusRecord* records = StatusRecords(list);
  bool last_ok = false;
  for (DWORD i = 0; i < count; ++i) {
    LPWSTR schema = nullptr;
    DWORD type = 0;
    BYTE* data = nullptr;
    ULONG bytes = 0;
    // The datum is parsed only if it was fetched. ParseStatusDatum copies the value into its own
    // block, so the reply can be released straight after.
    last_ok = SUCCEEDED(request->lpVtbl->GetOutputData(request, i, &schema, &type, &data, &bytes)) &&
              ParseStatusDatum(type, data, bytes, &records[i]);
    ReleaseOutput(schema, data);
  }
  if (!last_ok) {
    FreePrinterStatusList(&list);
    return 0;
  }
  *list_out = list;
  return 1;
}

int BidiSendRequest(HANDLE printer, const WCHAR* name, const WCHAR* schema, const WCHAR* action, uint32_t size,
                    const void* data, uint32_t buffer_size, void** buffer, HANDLE token) {
  if ((printer == nullptr && name == nullptr) || action == nullptr) return 0;
  const bool output = ReturnsOutput(action);
  // Checked before anything is opened; actions without output may pass a null buffer.
  if (output && (buffer == nullptr || (*buffer != nullptr && buffer_size == 0))) return 0;
  WCHAR* fetched = nullptr;
  name = NameOrBidiName(printer, name, &fetched);
  if (name == nullptr) return 0;
  IBidiSpl* spl = nullptr;
  IBidiRequest* request = nullptr;
  uint32_t flags = 0;
  int ok = BidiOpenAndSend(name, schema, action, size, data, &spl, &request, &flags, token);
  if (ok != 0 && output) ok = BidiCollectOutputData(spl, request, action, buffer_size, buffer);
  // Closing runs even when sending or collecting failed, and success needs both.
  ok = BidiCloseRequest(spl, request, flags) != 0 && ok != 0 ? 1 : 0;
  if (fetched != nullptr) GlobalFree(fetched);
  return ok;
}

// The ids travel as the request's binary input, so size is in bytes: three ids make 12.
int BidiGetPrinterStatus(HANDLE printer, const WCHAR* name, uint32_t size, const uint32_t* ids,
                         PrinterStatusList** list, HANDLE token) {
  if ((printer == nullptr && name == nullptr) || list == nullptr) return 0;
  *list = nullptr;
  WCHAR* fetched = nullptr;
  name = NameOrBidiName(printer, name, &fetched);
  if (name == nullptr) return 0;
  IBidiSpl* spl = nullptr;
  IBidiRequest* request = nullptr;
  uint32_t flags = 0;
  int ok = BidiOpenAndSend(name, kBidiStatusSchema, kBidiActionGet, size, ids, &spl, &request, &flags, token);
  if (ok != 0) ok = BidiParseStatusResults(spl, request, list);
  // Closing may still turn success into failure after the list was built; the list is then freed
  // and *list is null again.
  if (BidiCloseRequest(spl, request, flags) == 0) ok = 0;
  if (ok == 0) FreePrinterStatusList(list);
  if (fetched != nullptr) GlobalFree(fetched);
  return ok;
}

int BidiGetDeviceIdStatus(HANDLE printer, const WCHAR* name, uint32_t count, const uint32_t* entries,
                          PrinterStatusList** list, HANDLE token) {
  if (list == nullptr || (printer == nullptr && name == nullptr)) return 0;
  *list = nullptr;
  // The printer learns the name it is known by; whether it listened does not matter.
  BidiSendRequest(printer, name, nullptr, kBidiActionSendPrinterName, 0, nullptr, 0, nullptr, token);
  // A name alone is enough for the message above but not for the query, which binds to the name
  // read from the handle.
  if (printer == nullptr) return 0;
  WCHAR* bidi_name = GetBidiPrinterName(printer);
  if (bidi_name == nullptr) return 0;
  IBidiSpl* spl = nullptr;
  IBidiRequest* request = nullptr;
  uint32_t flags = 0;
  void* reply = nullptr;
  uint32_t bytes = 0;
  int ok = BidiOpenAndSend(bidi_name, kBidiDeviceIdSchema, kBidiActionGet, 0, nullptr, &spl, &request, &flags, token);
  if (ok != 0) ok = BidiCollectOutputData(spl, request, kBidiActionGet, 0, &reply, &bytes);
  // The reply is a copy, so the request can be closed before the reply is examined.
  if (BidiCloseRequest(spl, request, flags) == 0) ok = 0;
  GlobalFree(bidi_name);
  int result = 0;
  // The complete head must be there before WordAt reads from it.
  if (ok != 0 && reply != nullptr && bytes >= kDeviceIdHeadBytes) {
    const auto* r = static_cast<const BYTE*>(reply);
    const uint32_t second_at = WordAt(r, kSecondTextAt), second_length = WordAt(r, kSecondLengthAt);
    const uint32_t id_at = WordAt(r, kDeviceIdTextAt), id_length = WordAt(r, kDeviceIdLengthAt);
    // Both fixed words must be zero, and both texts need a non-zero offset and length; otherwise
    // the result stays 0.
    if (WordAt(r, kDeviceIdZeroAt1) == 0 && WordAt(r, kDeviceIdZeroAt2) == 0 && second_at != 0 &&
        second_length != 0 && id_at != 0 && id_length != 0) {
      WCHAR* second = DeviceIdText(r, bytes, second_at, second_length);
      WCHAR* device_id = DeviceIdText(r, bytes, id_at, id_length);
      // Both texts must convert, but the records come from device_id alone: BuildFsiStatusList
      // leaves its fourth parameter unnamed and unused.
      if (second != nullptr && device_id != nullptr) {
        result = BuildFsiStatusList(entries, count, device_id, second, list);
      }
      if (second != nullptr) GlobalFree(second);
      if (device_id != nullptr) GlobalFree(device_id);
    }
  }
  if (reply != nullptr) GlobalFree(reply);
  return result;
}

// Walks the fields separated by ";" and tests the start of each, ignoring case. In "MFG:A;FSI:1F;"
// the first field does not match, the walk resumes after its ";", and "1F" is returned.
WCHAR* GetFsiField(const WCHAR* text, uint32_t selector) {
  if (selector != kFsiFieldSelector || text == nullptr || text[0] == 0) return nullptr;
  const WCHAR* p = text;
  for (;;) {
    // The tests run left to right and stop at the first mismatch, so a field shorter than four
    // characters is not read past the terminator.
    const bool fsi = (p[0] == u'F' || p[0] == u'f') && (p[1] == u'S' || p[1] == u's') &&
                     (p[2] == u'I' || p[2] == u'i') && p[3] == u':';
    if (fsi) {
      const WCHAR* value = p + 4;
      size_t length = 0;
      while (value[length] != 0 && value[length] != u';') ++length;
      // The first FSI field settles the answer: if it is empty the result is null and later fields
      // are not tried.
      return length != 0 ? CopyWide(value, length) : nullptr;
    }
    while (*p != 0 && *p != u';') ++p;
    if (*p == 0 || p[1] == 0) return nullptr;
    ++p;
  }
}

// text must be non-null and terminated. Reading stops at the first character that is no hex digit,
// and a text without digits gives 0.
int32_t ParseSignedHex32(const WCHAR* text) {
  const WCHAR* p = text;
  while (*p == u' ' || (*p >= u'\t' && *p <= u'\r')) ++p;
  bool negative = false;
  if (*p == u'+' || *p == u'-') negative = *p++ == u'-';
  // The prefix is skipped only when a hex digit follows. In "0xg" the "0" is itself the number,
  // and reading stops at "x".
  if (p[0] == u'0' && (p[1] == u'x' || p[1] == u'X')) {
    const WCHAR d = p[2];
    if ((d >= u'0' && d <= u'9') || (d >= u'a' && d <= u'f') || (d >= u'A' && d <= u'F')) p += 2;
  }
  // Accumulate with a ceiling just above the 32-bit range, so long texts cannot overflow.
  constexpr int64_t kCeiling = static_cast<int64_t>(kHexMax) + 1;
  // The value is capped at 0x80000000 after each digit, so the next multiplication by 16 stays far
  // inside 64 bits. The cap is one above INT32_MAX so that the magnitude of INT32_MIN can be told
  // apart.
  int64_t value = 0;
  for (;; ++p) {
    int digit;
    if (*p >= u'0' && *p <= u'9') {
      digit = *p - u'0';
    } else if (*p >= u'a' && *p <= u'f') {
      digit = *p - u'a' + 10;
    } else if (*p >= u'A' && *p <= u'F') {
      digit = *p - u'A' + 10;
    } else {
      break;
    }
    value = value * 16 + digit;
    if (value > kCeiling) value = kCeiling;
  }
  // "-1F" gives -31; "-80000000" reaches the ceiling and gives INT32_MIN, whose magnitude has no
  // positive int32_t.
  if (negative) return value >= kCeiling ? INT32_MIN : static_cast<int32_t>(-value);
  // "FFFFFFFF" saturates to 0x7FFFFFFF and does not become -1, so FillFsiStatusRecords does not
  // take it for a negative number.
  return value > kHexMax ? kHexMax : static_cast<int32_t>(value);
}

// Records keep the positions of their entries. Entries {0, 1} with "FSI:1F;" leave record 0 zero
// and give record 1 the id 238, type REG_DWORD, size 4 and the value 31.
int FillFsiStatusRecords(const uint32_t* entries, uint32_t count, const WCHAR* device_id,
                         PrinterStatusRecord* records) {
  if (entries == nullptr || device_id == nullptr || records == nullptr) return 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (entries[i] != 1) continue;
    WCHAR* field = GetFsiField(device_id, kFsiFieldSelector);
    // A missing field becomes -1, so it shares the failure path with negative numbers; 0 is a
    // valid status.
    const int32_t number = field != nullptr ? ParseSignedHex32(field) : -1;
    if (field != nullptr) GlobalFree(field);
    auto* block = number >= 0 ? static_cast<uint32_t*>(GlobalAlloc(GPTR, sizeof(uint32_t))) : nullptr;
    if (block == nullptr) {
      // Covers all count records, not just those filled so far, which is why they must arrive
      // zero-filled.
      FreeStatusRecordData(records, count);
      return 0;
    }
    *block = static_cast<uint32_t>(number);
    records[i].psr_ValueId = kFsiStatusValueId;
    records[i].psr_Type = REG_DWORD;
    records[i].psr_Size = sizeof(uint32_t);
    records[i].psr_Data = reinterpret_cast<uintptr_t>(block);
  }
  return 1;
}

int BuildFsiStatusList(const uint32_t* entries, uint32_t count, const WCHAR* device_id, const WCHAR*,
                       PrinterStatusList** list_out) {
  if (entries == nullptr || device_id == nullptr || list_out == nullptr) return 0;
  *list_out = nullptr;
  // The list stays local until it is filled, so the caller sees either a complete list or null.
  PrinterStatusList* list = NewStatusList(count);
  if (list == nullptr) return 0;
  if (FillFsiStatusRecords(entries, count, device_id, StatusRecords(list)) == 0) {
    FreePrinterStatusList(&list);
    return 0;
  }
  *list_out = list;
  return 1;
}
