// Bit streams over a channel's chain of blocks: bits least significant first, whole
// bytes, alignment, saved positions, skipping, overwriting, byte windows, rewinding.
#include <algorithm>
#include <array>
#include <cstring>

#include "ostra/arr/as/asbd/asbd-priv.h"

namespace {

constexpr uint32_t kByteBits = 8;

// A shift of a 64-bit value by 64 is undefined, so n of 64 or more is answered apart. low_mask(3)
// is 7.
constexpr uint64_t low_mask(uint32_t n) { return n >= 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1; }

// Data bytes of one block. The four bytes right behind them hold the id of the next block in the
// chain, so an offset equal to the payload points at the link and must not be read or written as
// data.
uint32_t payload_of(const ASBD_PartitionWriter* h) { return h->apw_Job->asj_BlockPayload; }

// A reader at the end of a block's payload moves to the linked block; false (and
// nothing moved) at the end of the chain. Readers never take new blocks.
bool follow_link(ASBD_ChannelState* st) {
  ASBD_PartitionWriter* h = st->acs_Handle;
  if (!st->acs_Memory) return false;
  const uint32_t link = asbd_peek_u32le(st->acs_Memory, payload_of(h));
  if (!asbd_is_block_id(link)) return false;
  uint8_t* memory = asbd_block_memory(h->apw_Store, link);
  if (!memory) return false;
  st->acs_Block = link;
  st->acs_Memory = memory;
  // acs_Bit is left alone: the read and overwrite loops have set it to 0 before they come here,
  // and ASBD_seek_pos sets it afterwards.
  st->acs_Offset = 0;
  return true;
}

// A writer left at the payload end (by a byte window and a seek) moves on before it
// writes, so that it never writes into the link.
bool settle_writer(ASBD_PartitionWriter* w, uint8_t c, ASBD_ChannelState* st) {
  if (!st->acs_Memory) return false;
  return st->acs_Offset < payload_of(w) || asbd_channel_next_block(w, c) != nullptr;
}

// The bits passed over count towards the tile: from bit 3, five are added and the offset goes up
// by one. That can leave the offset at the payload end, so the callers check for it and follow the
// link.
void skip_to_byte(ASBD_ChannelState* st) {
  if (st->acs_Bit == 0) return;
  st->acs_TileBits += kByteBits - st->acs_Bit;
  st->acs_Bit = 0;
  ++st->acs_Offset;
}

// ASBD_read_bits returns 0 both for a refusal and for zero data. The checked getters ask here
// first, so that their result can tell the two apart. The channel number is tested before it
// indexes an array.
bool readable(const ASBD_PartitionWriter* h, uint8_t c) {
  return h && h->apw_Job && c < h->apw_ChannelRoom && c < kAsbdMaxChannels && h->apw_Job->asj_Present[c] &&
         h->apw_Channels[c].acs_OpenForRead;
}

// Byte table of the reflected CRC-32: entry i is i after eight single-bit steps. Entry 128 shifts
// down to 1 in seven steps, and the eighth gives 0xEDB88320.
constexpr std::array<uint32_t, 256> make_crc_table() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[i] = c;
  }
  return t;
}
constexpr std::array<uint32_t, 256> kCrcTable = make_crc_table();

}  // namespace

// Put together byte by byte, so neither the host's byte order nor the alignment of the offset
// matters. Bytes 01 02 00 00 give 0x0201.
uint32_t asbd_peek_u32le(const uint8_t* block, uint32_t offset) {
  const uint8_t* p = block + offset;
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

void asbd_poke_u32le(uint8_t* block, uint32_t offset, uint32_t value) {
  uint8_t* p = block + offset;
  for (uint32_t i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

// An n above 4 reads four bytes, and an n of 0 gives 0.
uint32_t asbd_read_le(const uint8_t* block, uint32_t offset, uint32_t n) {
  uint32_t v = 0;
  for (uint32_t i = 0; i < std::min<uint32_t>(n, 4); ++i) v |= uint32_t{block[offset + i]} << (8 * i);
  return v;
}

// Applies no inversion at the start or the end; that is left to the caller. Feeding the result
// back in for the next run therefore gives the same value as one call over both runs.
uint32_t asbd_crc32_update(uint32_t crc, const uint8_t* bytes, uint64_t count) {
  for (uint64_t i = 0; i < count; ++i) crc = kCrcTable[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
  return crc;
}

// ---- writing ----

bool ASBD_write_bits(ASBD_PartitionWriter* w, uint8_t channel, uint32_t value, uint8_t n) {
  ASBD_ChannelState* st = asbd_channel(w, channel);
  if (!st || n > 32) return false;
  // Set before the test for n == 0, so a write of no bits still marks the channel as holding data.
  w->apw_Job->asj_HoldsData[channel] = 1;
  if (n == 0) return true;
  if (!settle_writer(w, channel, st)) return false;
  const uint32_t payload = payload_of(w);
  // The bytes below are filled by OR. Bits of value above n would end up in the places of the next
  // value, so they are cut off here. For the same reason the target bits must still be 0, which
  // ASBD_channel_clear restores when a tile is started over.
  uint64_t v = value & low_mask(n);
  uint32_t left = n;
  uint32_t written = 0;
  // Each turn fills the current byte to its end. Writing the 6 bits 101101 at bit 5 puts the low
  // 101 in bits 5 to 7. The remaining 101 is fewer than 8 bits, so it goes to bits 0 to 2 of the
  // next byte below, leaving acs_Bit at 3.
  for (uint32_t f = kByteBits - st->acs_Bit; left >= f; f = kByteBits) {
    st->acs_Memory[st->acs_Offset] |= static_cast<uint8_t>(v << st->acs_Bit);
    v >>= f;
    left -= f;
    written += f;
    st->acs_Bit = 0;
    // The next block is taken as soon as the payload is full, not at the next write. If there is
    // none, only the bits really stored are counted.
    if (++st->acs_Offset == payload && !asbd_channel_next_block(w, channel)) {
      st->acs_TileBits += written;
      return false;
    }
  }
  if (left > 0) {
    st->acs_Memory[st->acs_Offset] |= static_cast<uint8_t>(v << st->acs_Bit);
    st->acs_Bit = static_cast<uint8_t>(st->acs_Bit + left);
  }
  st->acs_TileBits += n;
  return true;
}

bool ASBD_put_bits(ASBD_PartitionWriter* w, uint8_t channel, uint32_t value, uint8_t n) {
  return ASBD_write_bits(w, channel, value, n);
}

// Pads with zero bits through ASBD_write_bits, so the padding is counted in the tile and a full
// block is followed by the next one. At bit 3 it writes five zeros.
bool ASBD_write_align(ASBD_PartitionWriter* w, uint8_t channel) {
  ASBD_ChannelState* st = asbd_channel(w, channel);
  if (!st) return false;
  if (st->acs_Bit == 0) return true;
  return ASBD_write_bits(w, channel, 0, static_cast<uint8_t>(kByteBits - st->acs_Bit));
}

// Here n counts bytes, 1 to 4, not bits. The bytes are assigned, not OR-ed in, and acs_Bit is not
// looked at, so the channel must stand on a byte boundary.
bool ASBD_write_bits_aligned(ASBD_PartitionWriter* w, uint8_t channel, uint32_t value, uint8_t n) {
  ASBD_ChannelState* st = asbd_channel(w, channel);
  if (!st || n < 1 || n > 4) return false;
  w->apw_Job->asj_HoldsData[channel] = 1;
  if (!settle_writer(w, channel, st)) return false;
  const uint32_t payload = payload_of(w);
  st->acs_TileBits += kByteBits * n;
  for (uint32_t i = 0; i < n; ++i) {
    st->acs_Memory[st->acs_Offset] = static_cast<uint8_t>(value >> (kByteBits * i));
    if (++st->acs_Offset == payload && !asbd_channel_next_block(w, channel)) {
      // All n bytes were counted up front, so those not stored are taken off again. With n = 4 and
      // a failure after the second byte (i = 1), two are removed and 16 bits stay counted.
      st->acs_TileBits -= kByteBits * (n - 1 - i);
      return false;
    }
  }
  return true;
}

// Replaces bits already written in channel 0, from the current position on. It moves only along
// existing links and never adds a block.
bool ASBD_overwrite_bits(ASBD_PartitionWriter* w, uint32_t value, uint8_t n) {
  ASBD_ChannelState* st = asbd_channel(w, 0);
  if (!st || n > 32 || !st->acs_Memory) return false;
  w->apw_Job->asj_HoldsData[0] = 1;
  if (n == 0) return true;
  const uint32_t payload = payload_of(w);
  // An earlier call that ended exactly on the payload end stays there, so the step to the next
  // block may still be due.
  if (st->acs_Offset >= payload && !follow_link(st)) return false;
  uint64_t v = value & low_mask(n);
  uint32_t left = n;
  while (left > 0) {
    const uint32_t take = std::min<uint32_t>(left, kByteBits - st->acs_Bit);
    // Mask of the bits replaced in this byte; its other bits keep their values. Four bits at bit 6
    // are done as two with mask 0xC0, then two with mask 0x03 in the next byte.
    const uint8_t field = static_cast<uint8_t>(low_mask(take) << st->acs_Bit);
    uint8_t& byte = st->acs_Memory[st->acs_Offset];
    byte = static_cast<uint8_t>((byte & ~field) | ((v << st->acs_Bit) & field));
    v >>= take;
    left -= take;
    st->acs_Bit = static_cast<uint8_t>(st->acs_Bit + take);
    if (st->acs_Bit == kByteBits) {
      st->acs_Bit = 0;
      // Only existing blocks: at the chain's end the remaining bits have nowhere to go.
      if (++st->acs_Offset == payload && left > 0 && !follow_link(st)) return false;
    }
  }
  // The replaced bits were counted when first written.
  return true;
}

// Hands out the block's own memory from the current byte up to the link, without moving the
// position; the caller does that with a seek. A nonzero pad is the writer's way: zero bits are
// written up to the byte boundary and a new block may be taken. With pad 0 the rest of the byte is
// skipped and only an existing link is followed.
bool ASBD_channel_byte_window(ASBD_PartitionWriter* h, uint8_t channel, uint8_t pad, uint8_t** pointer,
                              uint32_t* count) {
  ASBD_ChannelState* st = asbd_channel(h, channel);
  if (!st || !pointer || !count || !st->acs_Memory) return false;
  const uint32_t payload = payload_of(h);
  if (pad) {
    if (!ASBD_write_align(h, channel)) return false;
    if (!settle_writer(h, channel, st)) return false;
  } else {
    skip_to_byte(st);
    if (st->acs_Offset >= payload && !follow_link(st)) return false;
  }
  *pointer = st->acs_Memory + st->acs_Offset;
  *count = payload - st->acs_Offset;
  return true;
}

// ---- reading ----

uint32_t ASBD_read_bits(ASBD_PartitionWriter* h, uint8_t channel, uint8_t n) {
  ASBD_ChannelState* st = asbd_channel(h, channel);
  if (!st || n == 0 || n > 32 || !st->acs_Memory) return 0;
  const uint32_t payload = payload_of(h);
  if (st->acs_Offset >= payload && !follow_link(st)) return 0;
  uint64_t result = 0;
  uint32_t got = 0;
  uint32_t left = n;
  for (uint32_t f = kByteBits - st->acs_Bit; left >= f; f = kByteBits) {
    // The first bits read become the lowest of the result. Six bits from bit 5 on come as three
    // for places 0 to 2, then three from the next byte for places 3 to 5.
    result |= ((st->acs_Memory[st->acs_Offset] >> st->acs_Bit) & low_mask(f)) << got;
    got += f;
    left -= f;
    st->acs_Bit = 0;
    // The link is followed even when nothing is left to read, so this return can also carry a
    // complete result whose last bit ended the chain. The offset then stays at the payload end,
    // and later reads give 0.
    if (++st->acs_Offset == payload && !follow_link(st)) {
      // The end of the chain: what was gathered, the rest reads as 0.
      st->acs_TileBits += n;
      return static_cast<uint32_t>(result);
    }
  }
  if (left > 0) {
    result |= ((st->acs_Memory[st->acs_Offset] >> st->acs_Bit) & low_mask(left)) << got;
    st->acs_Bit = static_cast<uint8_t>(st->acs_Bit + left);
  }
  st->acs_TileBits += n;
  return static_cast<uint32_t>(result);
}

uint32_t ASBD_get_bits(ASBD_PartitionWriter* h, uint8_t channel, uint8_t n) {
  return ASBD_read_bits(h, channel, n);
}

// The result tells whether the channel could be read at all; *out is left alone on a refusal. An n
// of 0 succeeds and gives 0.
bool ASBD_get_bits32(ASBD_PartitionWriter* h, uint8_t channel, uint32_t* out, uint8_t n) {
  if (!out || n > 32 || !readable(h, channel)) return false;
  *out = ASBD_read_bits(h, channel, n);
  return true;
}

bool ASBD_get_bits8(ASBD_PartitionWriter* h, uint8_t channel, uint8_t* out, uint8_t n) {
  if (!out || n > 8 || !readable(h, channel)) return false;
  *out = static_cast<uint8_t>(ASBD_read_bits(h, channel, n));
  return true;
}

bool ASBD_read_align(ASBD_PartitionWriter* h, uint8_t channel) {
  ASBD_ChannelState* st = asbd_channel(h, channel);
  if (!st) return false;
  if (st->acs_Bit == 0) return true;
  if (!readable(h, channel)) return false;
  skip_to_byte(st);
  // Skipping the last payload byte lands on the link: follow it as reads do.
  if (st->acs_Offset >= payload_of(h)) follow_link(st);
  return true;
}

// Here n counts bytes, and acs_Bit is not looked at, so start on a byte boundary. If the chain
// ends early, the missing high bytes stay 0, yet all n are counted in the tile.
uint32_t ASBD_read_bytes(ASBD_PartitionWriter* h, uint8_t channel, uint8_t n) {
  ASBD_ChannelState* st = asbd_channel(h, channel);
  if (!st || n < 1 || n > 4 || !st->acs_Memory) return 0;
  const uint32_t payload = payload_of(h);
  st->acs_TileBits += kByteBits * n;
  uint32_t v = 0;
  for (uint32_t i = 0; i < n; ++i) {
    if (st->acs_Offset >= payload && !follow_link(st)) break;
    v |= uint32_t{st->acs_Memory[st->acs_Offset++]} << (kByteBits * i);
  }
  // Moves on at once, as ASBD_read_bits does, so that a position saved next names the following
  // block where there is one.
  if (st->acs_Offset >= payload) follow_link(st);
  return v;
}

// ---- positions ----

bool ASBD_seek_pos(ASBD_ChannelState* st, uint8_t, uint32_t n) {
  if (!st || !st->acs_Handle || !st->acs_Handle->apw_Job) return false;
  if (n == 0) return true;
  if (!st->acs_Memory) return false;
  const uint64_t payload = payload_of(st->acs_Handle);
  const uint64_t block_bits = payload * kByteBits;
  const uint64_t offset = std::min<uint64_t>(st->acs_Offset, payload);
  // Bits left in this block: at bit 3 of the last payload byte, 8 - 3 = 5. The minimum keeps the
  // subtraction from wrapping when the offset is already at the payload end.
  const uint64_t left = (payload - offset) * kByteBits - std::min<uint64_t>(st->acs_Bit, (payload - offset) * kByteBits);
  if (n < left) {
    const uint64_t total = st->acs_Bit + uint64_t{n};
    st->acs_Offset = static_cast<uint32_t>(offset + total / kByteBits);
    st->acs_Bit = static_cast<uint8_t>(total % kByteBits);
    return true;
  }
  const uint64_t r = n - left;
  // k is the number of links to follow. With a payload of 100 bytes (800 bits), a skip of 1700
  // from a block's start gives r = 900 and k = 2. The rest of 100 bits then lands on byte 12, bit
  // 4.
  const uint64_t k = r / block_bits + 1;
  const ASBD_ChannelState saved = *st;
  for (uint64_t i = 0; i < k; ++i) {
    // follow_link sets the offset to 0 when it moves. When it can't, this value is already the
    // end-of-data position.
    st->acs_Offset = static_cast<uint32_t>(payload);
    if (!follow_link(st)) {
      // Exactly the end of the chain's last block is the end of the data: a valid place.
      if (i + 1 == k && r % block_bits == 0) {
        st->acs_Bit = 0;
        return true;
      }
      *st = saved;  // a failed skip leaves the position where it was
      return false;
    }
  }
  const uint64_t rest = r - (k - 1) * block_bits;
  st->acs_Offset = static_cast<uint32_t>(rest / kByteBits);
  st->acs_Bit = static_cast<uint8_t>(rest % kByteBits);
  return true;
}

bool ASBD_stream_tell(const ASBD_ChannelState* st, uint8_t, ASBD_StreamPos* out) {
  if (!st || !out || st->acs_Block == kAsbdNoBlock) return false;
  *out = ASBD_StreamPos{st->acs_Block, st->acs_Offset, st->acs_Bit};
  return true;
}

// The position is taken as given, so it must come from ASBD_stream_tell or a saved tile start of
// this channel. The block's memory is looked up only when the block changes, and the tile's bit
// count is left to the caller.
bool ASBD_stream_seek(ASBD_ChannelState* st, uint8_t, const ASBD_StreamPos* pos) {
  if (!st || !pos) return false;
  st->acs_Offset = pos->asp_Offset;
  st->acs_Bit = static_cast<uint8_t>(pos->asp_Bit);
  if (pos->asp_Block != st->acs_Block) {
    st->acs_Block = pos->asp_Block;
    st->acs_Memory = asbd_block_memory(st->acs_Handle->apw_Store, pos->asp_Block);
  }
  return true;
}

// Takes back the current tile: returns to its start and zeroes what was written, because
// ASBD_write_bits can only add bits to a byte. Whole bytes are cleared, so the tile must have
// started on a byte boundary.
bool ASBD_channel_clear(ASBD_PartitionWriter* w, uint8_t channel) {
  ASBD_ChannelState* st = asbd_channel(w, channel);
  if (!st) return false;
  ASBD_stream_seek(st, channel, &st->acs_TileStart);
  if (st->acs_TileBits != 0) {
    const uint32_t payload = payload_of(w);
    // Rounded up so that a partly filled last byte is cleared too: 13 bits make 2 bytes.
    uint64_t bytes = (uint64_t{st->acs_TileBits} + kByteBits - 1) / kByteBits;
    uint8_t* memory = st->acs_Memory;
    uint32_t offset = st->acs_Offset;
    while (bytes > 0 && memory) {
      if (offset >= payload) {
        const uint32_t link = asbd_peek_u32le(memory, payload);
        if (!asbd_is_block_id(link)) break;
        memory = asbd_block_memory(w->apw_Store, link);
        offset = 0;
        continue;
      }
      // A run stops at the payload end, so the links between the blocks stay in place.
      const uint64_t run = std::min<uint64_t>(bytes, payload - offset);
      std::memset(memory + offset, 0, run);
      bytes -= run;
      offset += static_cast<uint32_t>(run);
    }
    ASBD_stream_seek(st, channel, &st->acs_TileStart);
  }
  st->acs_TileBits = 0;
  st->acs_Bit = 0;
  return true;
}

// Rows and columns are inclusive at both ends: left 3 and right 5 fill three bytes. The span
// arrays are indexed by the row number itself, not by its distance from the first row. A right
// below left marks an empty row. Returns the number of bytes filled.
uint32_t achd_fill_row_spans(const ASBD_RowSpans* spans, uint8_t* buffer, uint32_t row_step, uint64_t,
                             uint64_t, uint8_t value) {
  if (!spans || !buffer || !spans->ars_Left || !spans->ars_Right) return 0;
  uint32_t filled = 0;
  for (uint32_t row = spans->ars_FirstRow; row <= spans->ars_LastRow; ++row) {
    const uint32_t left = spans->ars_Left[row];
    const uint32_t right = spans->ars_Right[row];
    if (right < left) continue;
    // Widened to 64 bits so that the row offset can't overflow in a large buffer.
    std::memset(buffer + uint64_t{row} * row_step + left, value, right - left + 1);
    filled += right - left + 1;
  }
  return filled;
}
