/*
 * Serves a paged account query from an in-memory list and gives tests the switches to fill the
 * list, refuse pages, stall paging and count calls. One mutex guards the state that the setters,
 * the query and the free call share. A query counts its caller, checks for a refusal, then builds
 * one block of rows and text and records its address until it is freed. Callers pass the last
 * row's next index back while the status is ERROR_MORE_DATA.
 */
#include "platform/win_net.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/spooler/spool_testing.h"
#include "platform/testing.h"
#include "platform/win_base.h"

namespace {

constexpr DWORD kPageLimit = 100;

struct Accounts {
  std::mutex lock;
  std::vector<std::u16string> names;
  std::map<DWORD, DWORD> refusals;  // page number (from 1) -> error
  bool stall = false;
  std::map<std::u16string, DWORD> calls_by;
  std::set<void*> buffers;
};
// Allocated once and never destroyed, so calls made while the process exits still find it.
Accounts& A() {
  static auto* a = new Accounts();
  return *a;
}

}  // namespace

RARIVA_EXPORT void PlatformSetAccounts(const LPCWSTR* names, DWORD count) {
  Accounts& a = A();
  std::lock_guard<std::mutex> lk(a.lock);
  // The buffer set is left alone here, because callers may still hold blocks that they have to
  // free.
  a.names.clear();
  a.refusals.clear();
  a.stall = false;
  a.calls_by.clear();
  for (DWORD i = 0; names != nullptr && i < count; ++i) a.names.emplace_back(names[i]);
}

RARIVA_EXPORT void PlatformRefuseAccountPage(DWORD page, DWORD error) {
  Accounts& a = A();
  std::lock_guard<std::mutex> lk(a.lock);
  a.refusals[page] = error;
}

RARIVA_EXPORT void PlatformStallAccountPages(BOOL stall) {
  Accounts& a = A();
  std::lock_guard<std::mutex> lk(a.lock);
  a.stall = stall != FALSE;
}

RARIVA_EXPORT DWORD PlatformAccountQueriesBy(LPCWSTR identity) {
  Accounts& a = A();
  std::lock_guard<std::mutex> lk(a.lock);
  auto it = a.calls_by.find(identity != nullptr ? identity : u"");
  return it == a.calls_by.end() ? 0 : it->second;
}

RARIVA_EXPORT DWORD PlatformNetBuffersOutstanding() {
  Accounts& a = A();
  std::lock_guard<std::mutex> lk(a.lock);
  return static_cast<DWORD>(a.buffers.size());
}

RARIVA_EXPORT NET_API_STATUS NetQueryDisplayInformation(LPCWSTR, DWORD level, DWORD index, DWORD entries, DWORD,
                                                        DWORD* returned, void** buffer) {
  if (returned == nullptr || buffer == nullptr) return ERROR_INVALID_PARAMETER;
  *returned = 0;
  *buffer = nullptr;
  if (level != 1) return ERROR_INVALID_LEVEL;
  WCHAR who[260] = {};
  const DWORD n = RarivaSpoolerThreadIdentity(who, 260);
  Accounts& a = A();
  std::lock_guard<std::mutex> lk(a.lock);
  // Counted before the refusal check, so refused pages count too; calls with bad arguments or
  // another level do not.
  ++a.calls_by[std::u16string(who, n)];
  // Pages are numbered by where they start: index 0 is page 1, the next 100 page 2, ...
  const DWORD start = index;
  // Start 0 to 99 is page 1, and start 250 gives 250 / 100 + 1 = 3.
  const DWORD page_number = start / kPageLimit + 1;
  auto refused = a.refusals.find(page_number);
  if (refused != a.refusals.end()) return refused->second;
  const DWORD total = static_cast<DWORD>(a.names.size());
  // With 250 names, start 200 and entries 500 this takes min(500, 100, 50) = 50. The start test
  // keeps total - start from wrapping below zero.
  const DWORD take = start >= total ? 0 : std::min({entries, kPageLimit, total - start});
  size_t bytes = sizeof(NET_DISPLAY_USER) * take;
  for (DWORD i = 0; i < take; ++i) bytes += (a.names[start + i].size() + 1) * sizeof(WCHAR);
  // GPTR zeroes the block, so the row fields not set below read as null or 0. An empty page still
  // gets one byte, so the caller has a block to free.
  auto* block = static_cast<BYTE*>(GlobalAlloc(GPTR, bytes == 0 ? 1 : bytes));
  if (block == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  auto* users = reinterpret_cast<NET_DISPLAY_USER*>(block);
  auto* text = reinterpret_cast<WCHAR*>(block + sizeof(NET_DISPLAY_USER) * take);
  for (DWORD i = 0; i < take; ++i) {
    const std::u16string& name = a.names[start + i];
    std::memcpy(text, name.c_str(), (name.size() + 1) * sizeof(WCHAR));
    users[i].usri1_name = text;
    users[i].usri1_user_id = 1000 + start + i;
    // A stalled list keeps giving the same place to continue at.
    users[i].usri1_next_index = a.stall ? start : start + i + 1;
    text += name.size() + 1;
  }
  a.buffers.insert(block);
  *buffer = block;
  *returned = take;
  return start + take < total ? ERROR_MORE_DATA : NERR_Success;
}

RARIVA_EXPORT NET_API_STATUS NetApiBufferFree(void* buffer) {
  Accounts& a = A();
  std::lock_guard<std::mutex> lk(a.lock);
  // Only a recorded address reaches GlobalFree; null, a foreign pointer or a second free ends
  // here.
  if (a.buffers.erase(buffer) == 0) return ERROR_INVALID_PARAMETER;
  GlobalFree(buffer);
  return NERR_Success;
}
