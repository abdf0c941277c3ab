// Set-up of the port monitor that answers bidi requests, for tests: these are not Windows
// services. Printers are keyed by the device name bidi binds to (case-insensitive).
//   "\Printer.Mirel.VQ.Info.PrinterStatus:Value" Get: one BIDI_BLOB per requested id that
//       has a value (28-byte head: text flag at 4, id at 8, kind at 16, offset 28 at 20,
//       size at 24, then the bytes); ids without a value are left out.
//   "\Printer.Mirel.VQ.Info.DeviceIDQBTT:Value" Get: one BIDI_BLOB, the 32-byte head and the
//       two ANSI texts, each terminated; nothing when no texts were set.
//   "\Printer.Mirel.VQ.Info.PrinterName:Value" Set: the BIDI_TEXT is recorded.
#pragma once

#include "platform/win_types.h"

// Forgets every printer, injection and recorded call.
RARIVA_EXPORT void RarivaBidiReset();
RARIVA_EXPORT BOOL RarivaBidiSetStatus(LPCWSTR device, DWORD id, DWORD kind, DWORD text_flag, const BYTE* data,
                                       DWORD size);
// The device-id reply; word4 and word8 are written at those offsets (0 in a sound reply).
RARIVA_EXPORT BOOL RarivaBidiSetDeviceId(LPCWSTR device, const char* second, const char* device_id, DWORD word4,
                                         DWORD word8);
// Replaces the output at index of every reply to schema (index past the end appends).
RARIVA_EXPORT BOOL RarivaBidiSetOutput(LPCWSTR device, LPCWSTR schema, DWORD index, DWORD type, const BYTE* data,
                                       DWORD size);
// Replies carry at most count outputs (~0: all).
RARIVA_EXPORT void RarivaBidiLimitOutputs(LPCWSTR device, DWORD count);
RARIVA_EXPORT void RarivaBidiFailBind(LPCWSTR device, BOOL fail);
// SendRecv answers hr (outputs are still produced); GetResult reports result.
RARIVA_EXPORT void RarivaBidiSetSendResult(LPCWSTR device, HRESULT hr);
RARIVA_EXPORT void RarivaBidiSetRequestResult(LPCWSTR device, HRESULT result);
// Printer names the device was told by "Set", in order; length written (0 past the end).
RARIVA_EXPORT DWORD RarivaBidiNameSet(LPCWSTR device, DWORD index, WCHAR* buffer, DWORD chars);

struct RarivaBidiCall {
  WCHAR method[16];     // "BindDevice", "UnbindDevice", "SendRecv"
  WCHAR device[260];
  WCHAR identity[260];  // the caller's identity
  WCHAR action[64];
  DWORD apartment;      // kRarivaApartment*
};
RARIVA_EXPORT DWORD RarivaBidiCallCount();
RARIVA_EXPORT BOOL RarivaBidiGetCall(DWORD index, RarivaBidiCall* call);
