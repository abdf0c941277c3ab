// GDI's palettes, code pages and the 8-bit halftone mask palette.
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/gdi/gdi_testing.h"
#include "platform/win_base.h"

namespace {

struct Palette {
  ULONG mode;
  std::vector<ULONG> entries;  // indexed: the colours; bit fields: the three masks
};

// One lock guards the whole table. Handles start at 0x8010 and rise by 4 with each palette made,
// so a deleted handle is not given out again for a later palette.
struct PaletteState {
  std::mutex lock;
  std::map<uintptr_t, std::unique_ptr<Palette>> palettes;
  uintptr_t next_handle = 0x8010;
  USHORT ansi_code_page = 1252;
};

PaletteState& State() {
  static PaletteState state;
  return state;
}

constexpr uintptr_t kHandleStep = 4;
constexpr USHORT kOemCodePage = 437;
constexpr LONG kMaskPaletteEntries = 256;
constexpr int kLevels = 6;  // 6 x 6 x 6 colour cube in the mask palette

}  // namespace

// The colours are copied, so the caller may free its array afterwards. Masks are read only for
// PAL_BITFIELDS. Each refusal returns before the lock is taken, so it uses up no handle.
HPALETTE EngCreatePalette(ULONG mode, ULONG count, ULONG* colours, FLONG red, FLONG green, FLONG blue) {
  auto p = std::make_unique<Palette>();
  p->mode = mode;
  switch (mode) {
    case PAL_INDEXED:
      if (count == 0 || colours == nullptr) return nullptr;
      p->entries.assign(colours, colours + count);
      break;
    case PAL_BITFIELDS:
      p->entries = {red, green, blue};
      break;
    case PAL_RGB:
    case PAL_BGR:
      break;
    default:
      return nullptr;
  }
  PaletteState& st = State();
  std::lock_guard<std::mutex> lk(st.lock);
  const uintptr_t id = st.next_handle;
  st.next_handle += kHandleStep;
  st.palettes[id] = std::move(p);
  return reinterpret_cast<HPALETTE>(id);
}

BOOL EngDeletePalette(HPALETTE palette) {
  PaletteState& st = State();
  std::lock_guard<std::mutex> lk(st.lock);
  return st.palettes.erase(reinterpret_cast<uintptr_t>(palette)) == 1 ? TRUE : FALSE;
}

void EngGetCurrentCodePage(USHORT* oem, USHORT* ansi) {
  PaletteState& st = State();
  std::lock_guard<std::mutex> lk(st.lock);
  if (oem != nullptr) *oem = kOemCodePage;
  if (ansi != nullptr) *ansi = st.ansi_code_page;
}

// A null array asks only for the count, which lets the caller size its buffer; a non-null one must
// hold 256 entries.
LONG HT_Get8BPPMaskPalette(PALETTEENTRY* entries, BOOL, BYTE, USHORT, USHORT, USHORT) {
  if (entries == nullptr) return kMaskPaletteEntries;
  // A colour cube followed by a grey ramp; the caller's preset in entry 0 is replaced.
  for (LONG i = 0; i < kMaskPaletteEntries; ++i) {
    PALETTEENTRY& e = entries[i];
    if (i < kLevels * kLevels * kLevels) {
      // The index is read as three base-6 digits, red highest, each scaled by 51 to reach 0 to
      // 255. Entry 100 has digits 2, 4, 4 and becomes (102, 204, 204).
      e.peRed = static_cast<BYTE>((i / (kLevels * kLevels)) * 51);
      e.peGreen = static_cast<BYTE>(((i / kLevels) % kLevels) * 51);
      e.peBlue = static_cast<BYTE>((i % kLevels) * 51);
    } else {
      // The 40 entries from 216 on run from 0 to 234 in steps of 6. White is therefore not at the
      // end of the ramp but at cube entry 215.
      const BYTE g = static_cast<BYTE>((i - kLevels * kLevels * kLevels) * 6);
      e.peRed = e.peGreen = e.peBlue = g;
    }
    e.peFlags = 0;
  }
  return kMaskPaletteEntries;
}

ULONG RarivaGdiLivePalettes() {
  PaletteState& st = State();
  std::lock_guard<std::mutex> lk(st.lock);
  return static_cast<ULONG>(st.palettes.size());
}

// Returns the full entry count even when max cut the copy short, so a call with max 0 measures the
// palette. PAL_RGB and PAL_BGR palettes also give 0, like an unknown handle, but they set mode.
ULONG RarivaGdiPaletteEntries(HPALETTE palette, ULONG* mode, ULONG* entries, ULONG max) {
  PaletteState& st = State();
  std::lock_guard<std::mutex> lk(st.lock);
  auto it = st.palettes.find(reinterpret_cast<uintptr_t>(palette));
  if (it == st.palettes.end()) return 0;
  if (mode != nullptr) *mode = it->second->mode;
  const auto& e = it->second->entries;
  for (ULONG i = 0; i < max && i < e.size(); ++i) entries[i] = e[i];
  return static_cast<ULONG>(e.size());
}

void RarivaGdiSetCodePage(USHORT ansi) {
  PaletteState& st = State();
  std::lock_guard<std::mutex> lk(st.lock);
  st.ansi_code_page = ansi;
}
