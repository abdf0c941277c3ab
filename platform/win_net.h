// The account list of the Windows stand-in: NetQueryDisplayInformation at level 1 over a
// list of local user accounts that tests set, answered from this machine.
#pragma once

#include "platform/win_types.h"

using NET_API_STATUS = DWORD;
constexpr NET_API_STATUS NERR_Success = 0;

struct NET_DISPLAY_USER {
  LPWSTR usri1_name;
  LPWSTR usri1_comment;
  DWORD usri1_flags;
  LPWSTR usri1_full_name;
  DWORD usri1_user_id;
  DWORD usri1_next_index;  // the index to continue at
};

// Level 1 only. Up to min(entries, 100) accounts from index (0 = the first; otherwise a
// usri1_next_index given before) into a new buffer (NetApiBufferFree); ERROR_MORE_DATA (234)
// when accounts remain, 0 at the end. ERROR_INVALID_LEVEL for another level.
RARIVA_EXPORT NET_API_STATUS NetQueryDisplayInformation(LPCWSTR server, DWORD level, DWORD index, DWORD entries,
                                                        DWORD max_length, DWORD* returned, void** buffer);
RARIVA_EXPORT NET_API_STATUS NetApiBufferFree(void* buffer);
