// The port monitor model: per bidi device, status values by id, the device-id reply, the
// names it was told, injected faults, and a log of every call with the caller's identity.

#include "platform/spooler/port_monitor.h"

#include <cstring>
#include <map>
#include <mutex>

#include "platform/ole/win_com.h"
#include "platform/registry/fold_case.h"
#include "platform/spooler/bidi_testing.h"
#include "platform/spooler/spool_testing.h"

namespace {

using U16 = std::u16string;

// Schemas are matched with both sides folded, so callers may spell them in any case; the actions
// "Get" and "Set" must match exactly.
constexpr char16_t kStatusSchema[] = u"\\Printer.Mirel.VQ.Info.PrinterStatus:Value";
constexpr char16_t kDeviceIdSchema[] = u"\\Printer.Mirel.VQ.Info.DeviceIDQBTT:Value";
constexpr char16_t kNameSchema[] = u"\\Printer.Mirel.VQ.Info.PrinterName:Value";
constexpr size_t kStatusHead = 28;
constexpr size_t kDeviceIdHead = 32;
// As a limit this is never exceeded, so nothing is cut.
constexpr DWORD kAllOutputs = ~0u;
constexpr size_t kIdentityChars = 260;

struct StatusValue {
  DWORD kind = 0;
  DWORD text_flag = 0;
  std::vector<BYTE> data;
};

// The defaults describe a device that binds, succeeds and has nothing to report. Setters and
// SendRecv create the entry on first use; binding does not.
struct Device {
  std::map<DWORD, StatusValue> status;
  bool has_device_id = false;
  std::vector<BYTE> device_id;
  // The inner map is ordered by output index, and SendRecv relies on that order when it appends.
  std::map<U16, std::map<DWORD, MonitorOutput>> replaced;  // by lower-case schema
  DWORD limit = kAllOutputs;
  bool fail_bind = false;
  HRESULT send_result = S_OK;
  HRESULT request_result = S_OK;
  std::vector<U16> names;
};

// lock guards both the devices and the call log.
struct Monitor {
  std::mutex lock;
  std::map<U16, Device> devices;  // by lower-case name
  std::vector<RarivaBidiCall> calls;
};

Monitor& M() {
  static Monitor* m = new Monitor;
  return *m;
}

// A null name folds to the empty one, so setters without a null check act on the entry with the
// empty name.
U16 Key(LPCWSTR s) { return FoldCase(s != nullptr ? U16(s) : U16()); }

// chars must be at least 1, since chars - 1 would wrap at 0. Longer text is cut to leave room for
// the terminator: a 64-character field keeps 63.
void CopyText(WCHAR* to, size_t chars, const U16& from) {
  const size_t n = from.size() < chars - 1 ? from.size() : chars - 1;
  std::memcpy(to, from.data(), n * sizeof(WCHAR));
  to[n] = 0;
}

// Caller holds m.lock; identity was taken before.
void Record(Monitor& m, const char16_t* method, const U16& device, const U16& action, const U16& identity,
            DWORD apartment) {
  RarivaBidiCall call{};
  CopyText(call.method, sizeof call.method / sizeof(WCHAR), method);
  CopyText(call.device, sizeof call.device / sizeof(WCHAR), device);
  CopyText(call.identity, sizeof call.identity / sizeof(WCHAR), identity);
  CopyText(call.action, sizeof call.action / sizeof(WCHAR), action);
  call.apartment = apartment;
  m.calls.push_back(call);
}

// Every caller runs this before taking the monitor's lock, so that lock is not held during the
// call into the spooler.
U16 CallerIdentity() {
  WCHAR buffer[kIdentityChars] = {};
  RarivaSpoolerThreadIdentity(buffer, kIdentityChars);
  return buffer;
}

// The caller must have sized the vector to hold four bytes from at; nothing is checked here.
// Copying bytes avoids any need for alignment.
void PutWord(std::vector<BYTE>* to, size_t at, DWORD value) { std::memcpy(to->data() + at, &value, sizeof value); }

// For id 7 with 4 data bytes the blob has 32 bytes: 7 at offset 8, 28 at offset 20, 4 at offset
// 24, and the data from 28 on. Head bytes not written stay 0.
std::vector<BYTE> StatusBlob(DWORD id, const StatusValue& v) {
  std::vector<BYTE> blob(kStatusHead + v.data.size(), 0);
  PutWord(&blob, 4, v.text_flag);
  PutWord(&blob, 8, id);
  PutWord(&blob, 16, v.kind);
  PutWord(&blob, 20, static_cast<DWORD>(kStatusHead));
  PutWord(&blob, 24, static_cast<DWORD>(v.data.size()));
  if (!v.data.empty()) std::memcpy(blob.data() + kStatusHead, v.data.data(), v.data.size());
  return blob;
}

}  // namespace

bool PortMonitorBind(const U16& device, DWORD apartment) {
  const U16 identity = CallerIdentity();
  Monitor& m = M();
  std::lock_guard<std::mutex> lk(m.lock);
  // Logged before the outcome is known, so refused binds appear in the log too.
  Record(m, u"BindDevice", device, U16(), identity, apartment);
  auto it = m.devices.find(FoldCase(device));
  // A device nobody set up binds successfully; only an explicit RarivaBidiFailBind refuses.
  return it == m.devices.end() || !it->second.fail_bind;
}

void PortMonitorUnbind(const U16& device, DWORD apartment) {
  const U16 identity = CallerIdentity();
  Monitor& m = M();
  std::lock_guard<std::mutex> lk(m.lock);
  Record(m, u"UnbindDevice", device, U16(), identity, apartment);
}

// Builds the reply in a fixed order: the model's own outputs, then the injected replacements, then
// the limit. The returned HRESULT and *result are separate settings, and neither stops outputs
// from being produced.
HRESULT PortMonitorSendRecv(const U16& device, const U16& action, const U16& schema, DWORD type,
                            const std::vector<BYTE>& input, DWORD apartment, HRESULT* result,
                            std::vector<MonitorOutput>* outputs) {
  const U16 identity = CallerIdentity();
  Monitor& m = M();
  std::lock_guard<std::mutex> lk(m.lock);
  Record(m, u"SendRecv", device, action, identity, apartment);
  outputs->clear();
  Device& d = m.devices[FoldCase(device)];
  *result = d.request_result;
  const U16 lower = FoldCase(schema);
  if (action == u"Set" && lower == FoldCase(kNameSchema) && type == BIDI_TEXT) {
    // An odd last byte is dropped: 5 bytes give 2 characters.
    const size_t chars = input.size() / sizeof(WCHAR);
    U16 name(chars, u'\0');
    if (chars != 0) std::memcpy(name.data(), input.data(), chars * sizeof(WCHAR));
    // Cuts at the first null, so input sent with its terminator is recorded without it: "AB" plus
    // a null arrives as 3 characters and is stored as 2.
    name.resize(std::char_traits<char16_t>::length(name.c_str()));
    d.names.push_back(name);
  } else if (action == u"Get" && lower == FoldCase(kStatusSchema) && type == BIDI_BLOB) {
    // Input is a packed array of ids. A trailing partial id is ignored, so 10 bytes give two ids,
    // and an id listed twice is answered twice.
    for (size_t at = 0; at + sizeof(DWORD) <= input.size(); at += sizeof(DWORD)) {
      DWORD id = 0;
      std::memcpy(&id, input.data() + at, sizeof id);
      auto v = d.status.find(id);
      if (v != d.status.end()) outputs->push_back({schema, BIDI_BLOB, StatusBlob(id, v->second)});
    }
  } else if (action == u"Get" && lower == FoldCase(kDeviceIdSchema) && d.has_device_id) {
    outputs->push_back({schema, BIDI_BLOB, d.device_id});
  }
  // Replacements also apply to a schema the model does not know, which lets a test invent replies.
  if (action != u"Set") {
    auto r = d.replaced.find(lower);
    if (r != d.replaced.end()) {
      // An index past the end appends at the current end, not at that position. With one output
      // and replacements at 3 and 5, they become outputs 1 and 2.
      for (const auto& [index, out] : r->second) {
        if (index < outputs->size()) {
          (*outputs)[index] = out;
        } else {
          outputs->push_back(out);
        }
      }
    }
  }
  // Comes last, so injected outputs count toward the limit as well.
  if (outputs->size() > d.limit) outputs->resize(d.limit);
  return d.send_result;
}

// ---- set-up ---------------------------------------------------------------------------------

RARIVA_EXPORT void RarivaBidiReset() {
  Monitor& m = M();
  std::lock_guard<std::mutex> lk(m.lock);
  m.devices.clear();
  m.calls.clear();
}

RARIVA_EXPORT BOOL RarivaBidiSetStatus(LPCWSTR device, DWORD id, DWORD kind, DWORD text_flag, const BYTE* data,
                                       DWORD size) {
  // Null data is accepted with size 0. The id then has an empty value and still gets a 28-byte
  // blob, unlike an id that was never set.
  if (device == nullptr || (data == nullptr && size != 0)) return FALSE;
  Monitor& m = M();
  std::lock_guard<std::mutex> lk(m.lock);
  StatusValue& v = m.devices[Key(device)].status[id];
  v.kind = kind;
  v.text_flag = text_flag;
  v.data.assign(data, data + size);
  return TRUE;
}

RARIVA_EXPORT BOOL RarivaBidiSetDeviceId(LPCWSTR device, const char* second, const char* device_id, DWORD word4,
                                         DWORD word8) {
  if (device == nullptr || second == nullptr || device_id == nullptr) return FALSE;
  const size_t second_length = std::strlen(second);
  const size_t id_length = std::strlen(device_id);
  // For second "AB" and device_id "XYZ" this is 32 + 2 + 1 + 3 + 1 = 39 bytes, with the texts at
  // 32 and 35. The zero fill supplies both terminators, and the stored lengths leave them out.
  std::vector<BYTE> reply(kDeviceIdHead + second_length + 1 + id_length + 1, 0);
  const size_t second_at = kDeviceIdHead;
  const size_t id_at = second_at + second_length + 1;
  PutWord(&reply, 4, word4);
  PutWord(&reply, 8, word8);
  PutWord(&reply, 12, static_cast<DWORD>(second_at));
  PutWord(&reply, 16, static_cast<DWORD>(second_length));
  PutWord(&reply, 24, static_cast<DWORD>(id_at));
  PutWord(&reply, 28, static_cast<DWORD>(id_length));
  std::memcpy(reply.data() + second_at, second, second_length);
  std::memcpy(reply.data() + id_at, device_id, id_length);
  Monitor& m = M();
  // The reply is complete by now, so the lock covers only the swap into the device.
  std::lock_guard<std::mutex> lk(m.lock);
  Device& d = m.devices[Key(device)];
  d.has_device_id = true;
  d.device_id = std::move(reply);
  return TRUE;
}

RARIVA_EXPORT BOOL RarivaBidiSetOutput(LPCWSTR device, LPCWSTR schema, DWORD index, DWORD type, const BYTE* data,
                                       DWORD size) {
  if (device == nullptr || schema == nullptr || (data == nullptr && size != 0)) return FALSE;
  Monitor& m = M();
  std::lock_guard<std::mutex> lk(m.lock);
  MonitorOutput& out = m.devices[Key(device)].replaced[Key(schema)][index];
  // Keeps the caller's spelling for the reply, while the map key is folded.
  out.schema = schema;
  out.type = type;
  out.data.assign(data, data + size);
  return TRUE;
}

RARIVA_EXPORT void RarivaBidiLimitOutputs(LPCWSTR device, DWORD count) {
  Monitor& m = M();
  std::lock_guard<std::mutex> lk(m.lock);
  // Takes effect from the next SendRecv; 0 empties every reply.
  m.devices[Key(device)].limit = count;
}

RARIVA_EXPORT void RarivaBidiFailBind(LPCWSTR device, BOOL fail) {
  Monitor& m = M();
  std::lock_guard<std::mutex> lk(m.lock);
  m.devices[Key(device)].fail_bind = fail != FALSE;
}

RARIVA_EXPORT void RarivaBidiSetSendResult(LPCWSTR device, HRESULT hr) {
  Monitor& m = M();
  std::lock_guard<std::mutex> lk(m.lock);
  m.devices[Key(device)].send_result = hr;
}

RARIVA_EXPORT void RarivaBidiSetRequestResult(LPCWSTR device, HRESULT result) {
  Monitor& m = M();
  std::lock_guard<std::mutex> lk(m.lock);
  m.devices[Key(device)].request_result = result;
}

RARIVA_EXPORT DWORD RarivaBidiNameSet(LPCWSTR device, DWORD index, WCHAR* buffer, DWORD chars) {
  Monitor& m = M();
  std::lock_guard<std::mutex> lk(m.lock);
  // find rather than [], so asking about an unknown device does not create it.
  auto it = m.devices.find(Key(device));
  if (it == m.devices.end() || index >= it->second.names.size() || buffer == nullptr) return 0;
  const U16& name = it->second.names[index];
  // The name is never cut: 5 characters need chars of at least 6, otherwise the answer is 0 and
  // buffer is untouched. A recorded empty name also returns 0.
  if (chars <= name.size()) return 0;
  CopyText(buffer, chars, name);
  return static_cast<DWORD>(name.size());
}

RARIVA_EXPORT DWORD RarivaBidiCallCount() {
  Monitor& m = M();
  std::lock_guard<std::mutex> lk(m.lock);
  return static_cast<DWORD>(m.calls.size());
}

RARIVA_EXPORT BOOL RarivaBidiGetCall(DWORD index, RarivaBidiCall* call) {
  Monitor& m = M();
  std::lock_guard<std::mutex> lk(m.lock);
  // Calls are numbered from 0 in the order they were logged. The record is copied out under the
  // lock, so later calls cannot change what the caller holds.
  if (call == nullptr || index >= m.calls.size()) return FALSE;
  *call = m.calls[index];
  return TRUE;
}
