// Huffman coding of quantised blocks into the partition channels: baseline (all in
// channel 1) or by spectral levels, most significant bit first with a 0x00 after
// every 0xFF, tile ends and restart markers.
#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>

#include <immintrin.h>

#include "ostra/arr/ac/acej/acej-cmp.h"

const uint8_t kAcejDcBits[16] = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
const uint8_t kAcejDcValues[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
const uint8_t kAcejAcBits[16] = {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d};
const uint8_t kAcejAcValues[162] = {
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61, 0x07, 0x22, 0x71,
    0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52, 0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72,
    0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37,
    0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59,
    0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83,
    0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3,
    0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3,
    0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2,
    0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};

namespace {

struct Code {
  uint16_t code;
  uint8_t length;
};

constexpr uint32_t kAcEntries = 162;
constexpr uint32_t kEob = 0;
constexpr uint32_t kZrl = 161;
constexpr uint32_t kMaxAcSize = 10;   // the AC table has no codes of larger sizes
constexpr uint32_t kMaxRun = 15;
constexpr uint32_t kZrlRun = 16;
constexpr uint32_t kMaxPutBits = 16;  // the most bits one put takes
constexpr uint32_t kWordBits = 32;    // bits that leave the buffer together
constexpr uint32_t kWordRoom = 8;     // window room for a word and its stuffing
constexpr uint8_t kStuffed = 0xFF;
constexpr uint8_t kLossyChannel = 1;
constexpr uint8_t kFirstAcLevel = 2;
constexpr uint8_t kLastLevel = 10;
constexpr uint32_t kLastZigzag = 63;

// Canonical codes from BITS and HUFFVAL (T.81 Annex C), indexed by symbol.
template <size_t N>
constexpr std::array<Code, 256> make_codes(const uint8_t (&bits)[16], const uint8_t (&values)[N]) {
  std::array<Code, 256> t{};
  uint32_t code = 0, k = 0;
  for (uint32_t len = 1; len <= 16; ++len) {
    for (uint32_t i = 0; i < bits[len - 1]; ++i, ++k) {
      t[values[k]] = Code{static_cast<uint16_t>(code++), static_cast<uint8_t>(len)};
    }
    code <<= 1;
  }
  return t;
}

// The AC codes in the coder's order: EOB, 10 r + s, ZRL.
std::array<Code, kAcEntries> make_ac_table() {
  const std::array<Code, 256> by_symbol = make_codes(kAcejAcBits, kAcejAcValues);
  std::array<Code, kAcEntries> t{};
  t[kEob] = by_symbol[0x00];
  for (uint32_t r = 0; r <= kMaxRun; ++r) {
    for (uint32_t s = 1; s <= kMaxAcSize; ++s) t[10 * r + s] = by_symbol[r << 4 | s];
  }
  t[kZrl] = by_symbol[0xF0];
  return t;
}

const std::array<Code, 256> kDc = make_codes(kAcejDcBits, kAcejDcValues);
const std::array<Code, kAcEntries> kAc = make_ac_table();

inline uint32_t bits_of(int32_t v) { return static_cast<uint32_t>(std::bit_width(static_cast<uint32_t>(std::abs(v)))); }

// The s magnitude bits of v (v - 1 for negative values).
uint32_t magnitude(int32_t v, uint32_t s) {
  const uint32_t m = static_cast<uint32_t>(v < 0 ? v - 1 : v);
  return s == 0 ? 0 : m & ((1u << s) - 1);
}

ASBD_ChannelState* state_of(ASBD_PartitionWriter* w, uint8_t c) {
  if (!w || c >= w->apw_ChannelRoom) return nullptr;
  return &w->apw_Channels[c];
}

bool has_channel(const ASBD_PartitionWriter* w, uint8_t c) {
  return c < w->apw_ChannelRoom && c < kAsbdMaxChannels && w->apw_Job->asj_Present[c];
}

// A new window at the channel's position: a fresh block once the current one is full.
bool take_window(ACEJ_ChannelWriter* w) {
  uint8_t* p;
  uint32_t n;
  if (!ASBD_channel_byte_window(w->acw_Writer, w->acw_Channel, 1, &p, &n)) return false;
  if (!ASBD_stream_tell(state_of(w->acw_Writer, w->acw_Channel), w->acw_Channel, &w->acw_Pos)) return false;
  w->acw_Next = p;
  w->acw_Left = n;
  w->acw_WindowSize = n;
  return true;
}

constexpr uint32_t kScratch = 8;  // bytes past the position the coder's wide stores may touch
// Room for any block with every byte stuffed: 31 bits left pending, a DC code of 20 bits
// and 63 AC codes of 26, twice, and the scratch bytes; a window with more room than this
// at a block's start does not end within the block.
constexpr uint32_t kRoomyBlock = 2 * ((31 + 20 + 63 * 26 + 7) / 8) + kScratch;

// Commits the bytes written in the window to the channel and restores it after them. The
// scratch bytes past them are zeroed again: the channel's free space stays zero, as the
// bit writers that OR into it expect.
bool commit(ACEJ_ChannelWriter* w) {
  ASBD_ChannelState* st = state_of(w->acw_Writer, w->acw_Channel);
  if (!st) return false;
  if (w->acw_Next) std::memset(w->acw_Next, 0, std::min(w->acw_Left, kScratch));
  const uint32_t bytes = w->acw_WindowSize - w->acw_Left;
  w->acw_Pos.asp_Offset += bytes;
  st->acs_TileBits += bytes * 8;
  w->acw_WindowSize = w->acw_Left;
  return ASBD_stream_seek(st, w->acw_Channel, &w->acw_Pos);
}

bool emit(ACEJ_ChannelWriter* w, uint8_t b) {
  *w->acw_Next++ = b;
  if (--w->acw_Left != 0) return true;
  // A full block moves on at once, even when no further byte follows.
  return commit(w) && take_window(w);
}

// One byte and its stuffing: straight into the window while it has room for the pair
// without reaching its end, else through emit (which moves to a new window when full).
inline bool put_byte(ACEJ_ChannelWriter* w, uint8_t b) {
  if (w->acw_Left > 2) {
    *w->acw_Next++ = b;
    --w->acw_Left;
    if (b == kStuffed) {
      *w->acw_Next++ = 0;
      --w->acw_Left;
    }
    return true;
  }
  return emit(w, b) && (b != kStuffed || emit(w, 0));
}

// Whether one of the word's four bytes is 0xFF (a zero byte of its complement).
inline bool has_stuffed_byte(uint32_t word) {
  const uint32_t v = ~word;
  return ((v - 0x01010101u) & ~v & 0x80808080u) != 0;
}

// A 32-bit word of the bit stream: the four bytes in one store when none needs stuffing
// and the window has room, else byte by byte.
inline bool put_word(ACEJ_ChannelWriter* w, uint32_t word) {
  if (w->acw_Left > kWordRoom && !has_stuffed_byte(word)) {
    const uint32_t big_endian = __builtin_bswap32(word);
    std::memcpy(w->acw_Next, &big_endian, sizeof big_endian);
    w->acw_Next += sizeof big_endian;
    w->acw_Left -= sizeof big_endian;
    return true;
  }
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!put_byte(w, static_cast<uint8_t>(word >> shift))) return false;
  }
  return true;
}

// n (at most 32) bits of x, already masked, into a buffer of fewer than 32 bits; a word
// leaves once 32 have collected.
[[gnu::always_inline]] inline bool put_masked(ACEJ_ChannelWriter* w, uint64_t* buffer, uint32_t* count, uint32_t x, uint32_t n) {
  *buffer = *buffer << n | x;
  *count += n;
  if (*count < kWordBits) return true;
  *count -= kWordBits;
  const auto word = static_cast<uint32_t>(*buffer >> *count);
  *buffer &= (uint64_t{1} << *count) - 1;
  return put_word(w, word);
}

// Whether one of the word's eight bytes is 0xFF.
inline bool has_stuffed_byte64(uint64_t word) {
  const uint64_t v = ~word;
  return ((v - 0x0101010101010101u) & ~v & 0x8080808080808080u) != 0;
}

// The coder's copy of a window's place, kept in registers through a block.
struct Cursor {
  uint8_t* next;
  uint32_t left;
};

// put_masked without its unpredictable branch: the pending bits, aligned at the top of a
// word, go out in one 8-byte store and the window moves on by the whole bytes among them
// (the bytes past those are scratch, rewritten by the next store). A byte needing stuffing
// or a window near its end takes put_masked instead (on the writer, with the cursor handed
// back and taken again). Bits above count in the buffer are left over from earlier puts
// and never read.
// kRoomy: the window is known to hold the whole block (see kRoomyBlock), so its end is not
// looked for.
template <bool kRoomy>
[[gnu::always_inline]] inline bool put_fast(ACEJ_ChannelWriter* w, Cursor* at, uint64_t* buffer, uint32_t* count,
                                            uint32_t x, uint32_t n) {
  constexpr uint32_t kBufferBits = 64;
  const uint64_t bits = *buffer << n | x;
  const uint32_t pending = *count + n;  // 1..58
  const uint64_t top = bits << (kBufferBits - pending);
  if ((!kRoomy && at->left <= kScratch) || has_stuffed_byte64(top)) [[unlikely]] {
    w->acw_Next = at->next;
    w->acw_Left = at->left;
    const bool ok = put_masked(w, buffer, count, x, n);
    *at = Cursor{w->acw_Next, w->acw_Left};
    return ok;
  }
  const uint64_t big_endian = __builtin_bswap64(top);
  std::memcpy(at->next, &big_endian, sizeof big_endian);
  const uint32_t bytes = pending >> 3;
  at->next += bytes;
  at->left -= bytes;
  *buffer = bits;
  *count = pending & 7;
  return true;
}

bool writable(ACEJ_ChannelWriter* w) {
  if (!w->acw_Writer || w->acw_Direct) return false;
  return w->acw_Next || take_window(w);
}

// Bits collect in a 64-bit buffer and leave a 32-bit word at a time.
inline bool put(ACEJ_ChannelWriter* w, uint32_t x, uint32_t n) {
  if (!writable(w)) return false;
  return put_masked(w, &w->acw_Buffer, &w->acw_Count, x & ((1u << n) - 1), n);
}

// Every whole byte still in the buffer goes out.
bool drain(ACEJ_ChannelWriter* w) {
  while (w->acw_Count >= 8) {
    w->acw_Count -= 8;
    if (!put_byte(w, static_cast<uint8_t>(w->acw_Buffer >> w->acw_Count))) return false;
  }
  w->acw_Buffer &= (uint64_t{1} << w->acw_Count) - 1;
  return true;
}

bool put_dc(ACEJ_ChannelWriter* w, int32_t diff) {
  const uint32_t s = bits_of(diff);
  // Code and magnitude in one put: at most 9 + 11 bits would not fit, so split those.
  if (kDc[s].length + s <= kMaxPutBits) return put(w, uint32_t{kDc[s].code} << s | magnitude(diff, s), kDc[s].length + s);
  return put(w, kDc[s].code, kDc[s].length) && put(w, magnitude(diff, s), s);
}

// The run/size code and the magnitude of v.
inline bool put_ac(ACEJ_ChannelWriter* code_w, ACEJ_ChannelWriter* value_w, uint32_t run, uint32_t s, int32_t v) {
  const Code& c = kAc[10 * run + s];
  if (code_w == value_w && c.length + s <= kMaxPutBits) return put(code_w, uint32_t{c.code} << s | magnitude(v, s), c.length + s);
  return put(code_w, c.code, c.length) && put(value_w, magnitude(v, s), s);
}

inline bool put_symbol(ACEJ_ChannelWriter* w, uint32_t index) { return put(w, kAc[index].code, kAc[index].length); }

// Steps 1 to 4 of every block: the DC difference, its limit and its code on channel 1.
bool code_dc(ACEJ_CmpEngine* e, const int32_t block[kAcejBlock], uint8_t slot) {
  const int32_t diff = block[0] - e->ace_Pred[slot];
  e->ace_Pred[slot] = block[0];
  if (std::abs(diff) >= kAcejMaxDcDiff) return false;
  return put_dc(&e->ace_Channels[kLossyChannel], diff);
}

// kAcejZigzag as a constant of this unit, so that the gather of a block into zigzag order
// takes fixed offsets.
constexpr uint8_t kZigzagNatural[kAcejBlock] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48, 41, 34, 27, 20,
    13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51, 58, 59, 52, 45,
    38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// A baseline block whose non-zero AC coefficients are the set bits (zigzag indexes) of
// nonzero; with sizes, their sizes and magnitude bits come from sizes and bits by zigzag
// index instead of from the block.
template <bool kRoomy>
[[gnu::always_inline]] inline bool code_block(ACEJ_CmpEngine* e, const int32_t block[kAcejBlock], uint8_t slot,
                                              uint64_t nonzero, const uint32_t* sizes = nullptr,
                                              const uint32_t* bits = nullptr) {
  const int32_t diff = block[0] - e->ace_Pred[slot];
  e->ace_Pred[slot] = block[0];
  if (std::abs(diff) >= kAcejMaxDcDiff) return false;
  ACEJ_ChannelWriter* w = &e->ace_Channels[kLossyChannel];
  if (!writable(w)) return false;
  // The bit buffer stays in registers for the block; every code goes with its magnitude
  // in one put (at most 9 + 11 bits for the DC, 16 + 10 for an AC).
  uint64_t buffer = w->acw_Buffer;
  uint32_t count = w->acw_Count;
  Cursor at{w->acw_Next, w->acw_Left};
  const uint32_t dc_size = bits_of(diff);
  bool ok = put_fast<kRoomy>(w, &at, &buffer, &count, uint32_t{kDc[dc_size].code} << dc_size | magnitude(diff, dc_size),
                     kDc[dc_size].length + dc_size);
  uint32_t next = 1;  // the first zigzag index not yet coded
  while (nonzero && ok) {
    const uint32_t k = static_cast<uint32_t>(std::countr_zero(nonzero));
    nonzero &= nonzero - 1;
    uint32_t s, m;
    if (sizes) {
      s = sizes[k];
      m = bits[k];
    } else {
      const int32_t v = block[kAcejZigzag[k]];
      s = bits_of(v);
      m = magnitude(v, s);
    }
    // A size the table has no code for would desynchronise any decoder.
    if (s > kMaxAcSize) {
      ok = false;
      break;
    }
    uint32_t run = k - next;
    for (; run > kMaxRun && ok; run -= kZrlRun) {
      ok = put_fast<kRoomy>(w, &at, &buffer, &count, kAc[kZrl].code, kAc[kZrl].length);
    }
    const Code& c = kAc[10 * run + s];
    ok = ok && put_fast<kRoomy>(w, &at, &buffer, &count, uint32_t{c.code} << s | m, c.length + s);
    next = k + 1;
  }
  if (ok && next != kAcejBlock) ok = put_fast<kRoomy>(w, &at, &buffer, &count, kAc[kEob].code, kAc[kEob].length);
  w->acw_Next = at.next;
  w->acw_Left = at.left;
  w->acw_Buffer = buffer;
  w->acw_Count = count;
  return ok;
}

// ---- the AVX2 coder's loop: codes in pairs ----

// Whether the AC coefficients (zigzag bits 1..63 of nonzero) have a run of 16 zeros or more
// before one of them, which takes a ZRL: a gap of 16 clear bits below the highest set bit
// (bit 0, the DC, counts as set).
inline bool has_long_run(uint64_t nonzero) {
  const uint64_t m = nonzero | 1;
  const uint64_t below_last = (uint64_t{1} << (63 - std::countl_zero(m))) - 1;
  uint64_t z = ~m & below_last;  // bit i: zigzag i is a zero before the last non-zero
  z &= z >> 1;                   // ... and so is i + 1
  z &= z >> 2;                   // ... up to i + 3
  z &= z >> 4;                   // ... up to i + 7
  z &= z >> 8;                   // ... up to i + 15
  return z != 0;
}

constexpr uint32_t kRows = 8;
constexpr uint32_t kLanes = 4;
constexpr uint32_t kRunBits = 4;  // kAcSized holds the 16 runs of each size together

// An AC code joined with its magnitude's place, by s * 16 + run: code << s in the high
// word, length + s in the low one (the shift count a 64-bit shift takes from it as well).
std::array<uint64_t, (kMaxAcSize + 1) << kRunBits> make_sized_ac_table() {
  std::array<uint64_t, (kMaxAcSize + 1) << kRunBits> t{};
  for (uint32_t s = 1; s <= kMaxAcSize; ++s) {
    for (uint32_t r = 0; r <= kMaxRun; ++r) {
      const Code& c = kAc[10 * r + s];
      t[s << kRunBits | r] = uint64_t{uint32_t{c.code} << s} << 32 | (c.length + s);
    }
  }
  return t;
}

const std::array<uint64_t, (kMaxAcSize + 1) << kRunBits> kAcSized = make_sized_ac_table();

// Where packing eight rows of 32-bit flags to bytes (packs_epi32 of row pairs, then
// packs_epi16 of those pairs) puts each natural index: byte j of the 64, in lane j / 16.
constexpr std::array<uint8_t, kAcejBlock> make_packed_place() {
  std::array<uint8_t, kAcejBlock> place{};
  for (uint32_t j = 0; j < kAcejBlock; ++j) {
    const uint32_t reg = j / 32, lane = j % 32 / 16, b = j % 16;
    const uint32_t word = lane * 8 + b % 8;  // word of the packs_epi32 result taken
    const uint32_t row = reg * 4 + (b < 8 ? 0 : 2) + (word % 8 < 4 ? 0 : 1);
    const uint32_t element = word / 8 * 4 + word % 4;
    place[row * kRows + element] = static_cast<uint8_t>(j);
  }
  return place;
}

// Shuffle controls gathering the packed flags into zigzag order: for half h (zigzag
// 32 h .. 32 h + 31) and source lane l, the byte of that lane or 0x80 (none).
struct ZigzagPicks {
  alignas(32) uint8_t bytes[2][kLanes][32];
};

constexpr ZigzagPicks make_zigzag_picks() {
  const std::array<uint8_t, kAcejBlock> place = make_packed_place();
  ZigzagPicks p{};
  for (uint32_t h = 0; h < 2; ++h) {
    for (uint32_t l = 0; l < kLanes; ++l) {
      for (uint32_t b = 0; b < 32; ++b) {
        const uint32_t j = place[kZigzagNatural[32 * h + b]];
        p.bytes[h][l][b] = j / 16 == l ? static_cast<uint8_t>(j % 16) : 0x80;
      }
    }
  }
  return p;
}

constexpr ZigzagPicks kZigzagPicks = make_zigzag_picks();

// A window's place as the wide puts keep it in registers.
struct Span {
  uint8_t* next;
  uint8_t* end;
};

// The slow way of flush_wide: the writer's pending bits out byte by byte, with stuffing.
[[gnu::noinline]] bool drain_slow(ACEJ_ChannelWriter* w) { return drain(w); }

// The whole bytes of the pending bits (1..59 of them, the last count of buffer; the bits
// above are left over and never read) in one 8-byte store, fewer than 8 left pending. A
// byte needing stuffing or a window near its end goes through drain on the writer instead,
// the state handed over there and back so that it stays in registers otherwise.
template <bool kRoomy>
[[gnu::always_inline]] inline bool flush_wide(ACEJ_ChannelWriter* w, Span* at, uint64_t* buffer, uint32_t* count) {
  constexpr uint32_t kBufferBits = 64;
  const uint64_t top = *buffer << (kBufferBits - *count);
  if ((!kRoomy && at->end - at->next <= static_cast<ptrdiff_t>(kScratch)) || has_stuffed_byte64(top)) [[unlikely]] {
    w->acw_Next = at->next;
    w->acw_Left = static_cast<uint32_t>(at->end - at->next);
    w->acw_Buffer = *buffer;
    w->acw_Count = *count;
    const bool ok = drain_slow(w);
    *at = Span{w->acw_Next, w->acw_Next + w->acw_Left};
    *buffer = w->acw_Buffer;
    *count = w->acw_Count;
    return ok;
  }
  const uint64_t big_endian = __builtin_bswap64(top);
  std::memcpy(at->next, &big_endian, sizeof big_endian);
  at->next += *count >> 3;
  *count &= 7;
  return true;
}

// The AC codes of the set bits of nonzero after the DC code (dc, dc_length bits): codes
// collect in the buffer and leave two at a time (at most 7 + 2 x 26 bits), the DC with the
// first AC. offset and bits by natural index; every size has a code. kShort: no run of the
// block is longer than 15 zeros, so that none is looked for.
template <bool kRoomy, bool kShort>
[[gnu::always_inline]] inline bool code_pairs(ACEJ_ChannelWriter* w, uint64_t dc, uint32_t dc_length, uint64_t nonzero,
                                              const uint32_t* offset, const uint32_t* bits) {
  uint64_t buffer = w->acw_Buffer << dc_length | dc;
  uint32_t count = w->acw_Count + dc_length;  // fewer than 8 were pending
  Span at{w->acw_Next, w->acw_Next + w->acw_Left};
  uint32_t next = 1;  // the first zigzag index not yet coded
  // The next code into the buffer; a run of more than 15 zeros first puts out what is
  // pending, then its ZRLs (at most three, 33 bits) and puts those out.
  auto add_next = [&]() __attribute__((always_inline)) -> bool {
    const uint32_t k = static_cast<uint32_t>(std::countr_zero(nonzero));
    nonzero &= nonzero - 1;
    const uint32_t n = kAcejZigzag[k];  // 80 entries: k is 64 only for an empty mask
    uint32_t run = k - next;
    next = k + 1;
    if (!kShort && run > kMaxRun) [[unlikely]] {
      if (count >= 8 && !flush_wide<kRoomy>(w, &at, &buffer, &count)) return false;
      for (; run > kMaxRun; run -= kZrlRun) {
        buffer = buffer << kAc[kZrl].length | kAc[kZrl].code;
        count += kAc[kZrl].length;
      }
      if (!flush_wide<kRoomy>(w, &at, &buffer, &count)) return false;
    }
    const uint64_t c = kAcSized[offset[n] + run];
    buffer = buffer << (c & 63) | c >> 32 | bits[n];
    count += static_cast<uint32_t>(c);
    return true;
  };
  bool ok = add_next() && flush_wide<kRoomy>(w, &at, &buffer, &count);
  while (ok && nonzero) {
    ok = add_next();
    if (!ok || !nonzero) break;
    ok = add_next() && flush_wide<kRoomy>(w, &at, &buffer, &count);
  }
  if (ok && next != kAcejBlock) {
    buffer = buffer << kAc[kEob].length | kAc[kEob].code;
    count += kAc[kEob].length;
  }
  if (ok && count >= 8) ok = flush_wide<kRoomy>(w, &at, &buffer, &count);
  w->acw_Next = at.next;
  w->acw_Left = static_cast<uint32_t>(at.end - at.next);
  w->acw_Buffer = buffer;
  w->acw_Count = count;
  return ok;
}

}  // namespace

bool acej_put_bits(ACEJ_ChannelWriter* w, uint32_t x, uint32_t n) { return put(w, x, n); }

bool acej_channel_open(ACEJ_CmpEngine* e, uint8_t channel, uint8_t direct) {
  ASBD_PartitionWriter* pw = e->ace_Writer;
  if (channel >= kAcejChannels || !has_channel(pw, channel)) return false;
  ACEJ_ChannelWriter* w = &e->ace_Channels[channel];
  *w = ACEJ_ChannelWriter{};
  w->acw_Channel = channel;
  w->acw_Direct = direct;
  if (!ASBD_stream_tell(state_of(pw, channel), channel, &w->acw_Pos)) return false;
  w->acw_Writer = pw;
  return true;
}

bool acej_huff_block_baseline(ACEJ_CmpEngine* e, const int32_t block[kAcejBlock], uint8_t slot) {
  // The non-zero AC coefficients in zigzag order as bits: runs come from the gaps.
  uint64_t nonzero = 0;
  for (uint32_t k = 1; k < kAcejBlock; ++k) nonzero |= uint64_t{block[kAcejZigzag[k]] != 0} << k;
  return code_block<false>(e, block, slot, nonzero);
}

__attribute__((target("avx2,bmi,bmi2"))) bool acej_huff_block_baseline_avx2(ACEJ_CmpEngine* e, const int32_t block[kAcejBlock],
                                                                   uint8_t slot) {
  const __m256i zero = _mm256_setzero_si256(), one = _mm256_set1_epi32(1);
  __m256i rows[kRows];
  #pragma GCC unroll 8
  for (uint32_t i = 0; i < kRows; ++i) rows[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + kRows * i));
  // A block of the DC alone (flat areas: most blocks of a text page) needs none of what follows.
  __m256i any = _mm256_blend_epi32(rows[0], zero, 1);
  #pragma GCC unroll 8
  for (uint32_t i = 1; i < kRows; ++i) any = _mm256_or_si256(any, rows[i]);
  if (_mm256_testz_si256(any, any)) return code_block<false>(e, block, slot, 0);
  // Eight at a time in natural order: sizes (from the exponent of the magnitude as a float,
  // exact below 2^24; any size from 2^24 on is too large either way) as offsets into
  // kAcSized, magnitude bits, whether a size has no code, and zero flags.
  alignas(32) uint32_t offset[kAcejBlock];
  alignas(32) uint32_t bits[kAcejBlock];
  constexpr int kExponentShift = 23;
  const __m256i bias = _mm256_set1_epi32(126);  // the float exponent of 1 less 1
  const __m256i largest = _mm256_set1_epi32(kMaxAcSize);
  __m256i too_large = zero;
  __m256i zeros[kRows];
  #pragma GCC unroll 8
  for (uint32_t i = 0; i < kRows; ++i) {
    const __m256i v = rows[i];
    const __m256i exponent = _mm256_srli_epi32(_mm256_castps_si256(_mm256_cvtepi32_ps(_mm256_abs_epi32(v))), kExponentShift);
    const __m256i s = _mm256_max_epi32(_mm256_sub_epi32(exponent, bias), zero);
    const __m256i mask = _mm256_sub_epi32(_mm256_sllv_epi32(one, s), one);
    const __m256i m = _mm256_and_si256(_mm256_add_epi32(v, _mm256_srai_epi32(v, 31)), mask);
    _mm256_store_si256(reinterpret_cast<__m256i*>(offset + kRows * i), _mm256_slli_epi32(s, kRunBits));
    _mm256_store_si256(reinterpret_cast<__m256i*>(bits + kRows * i), m);
    __m256i large = _mm256_cmpgt_epi32(s, largest);
    if (i == 0) large = _mm256_blend_epi32(large, zero, 1);  // the DC is coded apart
    too_large = _mm256_or_si256(too_large, large);
    zeros[i] = _mm256_cmpeq_epi32(v, zero);
  }
  // The zero flags as bytes, then into zigzag order: each half of the 64 flags gathered
  // from the four 16-byte lanes they are packed into.
  const __m256i low = _mm256_packs_epi16(_mm256_packs_epi32(zeros[0], zeros[1]), _mm256_packs_epi32(zeros[2], zeros[3]));
  const __m256i high = _mm256_packs_epi16(_mm256_packs_epi32(zeros[4], zeros[5]), _mm256_packs_epi32(zeros[6], zeros[7]));
  const __m256i lanes[kLanes] = {_mm256_permute2x128_si256(low, low, 0x00), _mm256_permute2x128_si256(low, low, 0x11),
                                 _mm256_permute2x128_si256(high, high, 0x00), _mm256_permute2x128_si256(high, high, 0x11)};
  uint64_t zero_bits = 0;
  #pragma GCC unroll 8
  for (uint32_t h = 0; h < 2; ++h) {
    __m256i flags = zero;
    #pragma GCC unroll 8
    for (uint32_t l = 0; l < kLanes; ++l) {
      const __m256i pick = _mm256_load_si256(reinterpret_cast<const __m256i*>(kZigzagPicks.bytes[h][l]));
      flags = _mm256_or_si256(flags, _mm256_shuffle_epi8(lanes[l], pick));
    }
    zero_bits |= uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(flags))} << (32 * h);
  }
  const uint64_t nonzero = ~zero_bits & ~uint64_t{1};  // the DC is coded apart
  // A size without a code fails the block where the reference coder fails it.
  if (!_mm256_testz_si256(too_large, too_large)) return code_block<false>(e, block, slot, nonzero);
  const int32_t diff = block[0] - e->ace_Pred[slot];
  e->ace_Pred[slot] = block[0];
  if (std::abs(diff) >= kAcejMaxDcDiff) return false;
  ACEJ_ChannelWriter* w = &e->ace_Channels[kLossyChannel];
  if (!writable(w)) return false;
  // The wide puts expect fewer than 8 pending bits; the other coders leave up to 31.
  if (w->acw_Count >= 8 && !drain(w)) return false;
  const uint32_t dc_size = bits_of(diff);
  const uint64_t dc = uint64_t{kDc[dc_size].code} << dc_size | magnitude(diff, dc_size);
  const uint32_t dc_length = kDc[dc_size].length + dc_size;
  if (w->acw_Left <= kRoomyBlock) return code_pairs<false, false>(w, dc, dc_length, nonzero, offset, bits);
  if (has_long_run(nonzero)) return code_pairs<true, false>(w, dc, dc_length, nonzero, offset, bits);
  return code_pairs<true, true>(w, dc, dc_length, nonzero, offset, bits);
}

bool acej_huff_block_spectral(ACEJ_CmpEngine* e, const int32_t block[kAcejBlock], uint8_t slot) {
  if (!code_dc(e, block, slot)) return false;
  const ACHD_ImgJob* job = e->ace_Job;
  ASBD_PartitionWriter* pw = e->ace_Writer;
  const uint8_t* map = job->aij_LevelChannel;
  auto writer = [&](uint32_t level) { return &e->ace_Channels[map[level]]; };
  auto level_of = [&](uint32_t j) { return job->aij_LevelOf[j]; };
  if (!has_channel(pw, map[kFirstAcLevel])) return true;
  uint32_t run = 0;
  uint32_t start = kFirstAcLevel;
  for (uint32_t l = kFirstAcLevel; l <= kLastLevel && has_channel(pw, map[l]);) {
    const uint32_t last = job->aij_Levels[l][1];
    for (uint32_t k = job->aij_Levels[l][0]; k <= last; ++k) {
      const int32_t v = block[kAcejZigzag[k]];
      if (v == 0) {
        ++run;
        continue;
      }
      const uint32_t s = bits_of(v);
      if (s > kMaxAcSize) return false;
      while (run > kMaxRun) {
        if (!put_symbol(writer(start), kZrl)) return false;
        run -= kZrlRun;
        if (run > 0) start = level_of(k - run);
      }
      if (!put_ac(writer(level_of(k - run)), writer(l), run, s, v)) return false;
      run = 0;
      start = k == last ? l + 1 : l;
    }
    // A level that would begin at index 63 is never coded.
    if (last + 1 >= kLastZigzag) break;
    ++l;
  }
  return run == 0 || put_symbol(writer(start), kEob);
}

bool acej_cmp_flush_channel(ACEJ_ChannelWriter*, ASBD_PartitionWriter*, uint8_t) { return true; }

bool acej_cmp_flush_channels(ACEJ_CmpEngine* e) {
  ASBD_PartitionWriter* pw = e->ace_Writer;
  for (uint8_t c = 1; c < kAcejChannels && has_channel(pw, c); ++c) {
    ACEJ_ChannelWriter* w = &e->ace_Channels[c];
    if (!w->acw_Writer || w->acw_Direct) {
      if (!acej_cmp_flush_channel(e->ace_Channels, pw, c)) return false;
      continue;
    }
    if (!drain(w)) return false;
    if (w->acw_Count > 0) {
      const uint32_t pad = 8 - w->acw_Count;
      if (!acej_put_bits(w, (1u << pad) - 1, pad) || !drain(w)) return false;
    }
    w->acw_Buffer = 0;
    w->acw_Count = 0;
    pw->apw_Job->asj_HoldsData[c] = 1;
    if (!commit(w)) return false;
  }
  return true;
}

void acej_cmp_count_written(ACEJ_CmpEngine* e) {
  ASBD_PartitionWriter* pw = e->ace_Writer;
  for (uint8_t c = 1; c < kAcejChannels && has_channel(pw, c); ++c) {
    ACEJ_ChannelWriter* w = &e->ace_Channels[c];
    if (w->acw_Writer && !w->acw_Direct && w->acw_Next) commit(w);
  }
}

bool acej_write_restart_marker(ACEJ_CmpEngine* e) {
  if (e->ace_Restart > kAcejLastRestart) e->ace_Restart = kAcejFirstRestart;
  const uint16_t m = e->ace_Restart;
  if (!ASBD_write_bits(e->ace_Writer, kLossyChannel, m >> 8, 8)) return false;
  if (!ASBD_write_bits(e->ace_Writer, kLossyChannel, m & 0xFF, 8)) return false;
  ++e->ace_Restart;
  return true;
}
