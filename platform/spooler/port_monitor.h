// The port monitor behind the bidi objects (inside the stand-in only): what a bidi printer
// answers to the family's schema values, from what tests set up.
#pragma once

#include <string>
#include <vector>

#include "platform/win_types.h"

struct MonitorOutput {
  std::u16string schema;
  DWORD type = 0;
  std::vector<BYTE> data;
};

// Each call records the caller's identity and apartment under the device name.
// False when binding is refused.
bool PortMonitorBind(const std::u16string& device, DWORD apartment);
void PortMonitorUnbind(const std::u16string& device, DWORD apartment);
// SendRecv's own answer; *result is the request's result and *outputs its data.
HRESULT PortMonitorSendRecv(const std::u16string& device, const std::u16string& action, const std::u16string& schema,
                            DWORD type, const std::vector<BYTE>& input, DWORD apartment, HRESULT* result,
                            std::vector<MonitorOutput>* outputs);
