// Reads a timing event log back into events, for tests. It keeps its own copy of the
// coders' state (16 recent values, the last identifier, carried across blocks) and
// shares no code with the writer.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace time2_reader {

// Fields the record's type does not carry keep their defaults, so id_code_bytes stays 0 for types
// 5, 6 and 255, which hold no identifier.
struct Event {
  uint8_t type = 0;
  uint64_t time = 0;
  uint32_t id = 0;
  uint32_t id2 = 0;                  // types 17 and 19
  uint64_t value = 0;                // 32, 33 (bits), 48..59, type-5 ticks waited
  uint8_t metric_type = 0;           // 16
  std::string name;                  // 16
  std::string bytes;                 // 6, 255, 34, and a type-16 value (8 bytes or text)
  std::vector<uint64_t> values;      // 63; 64 as usage, consumed, peak
  uint32_t id_code_bytes = 0;        // length of the first identifier code
  // Worked out in event() from the type and the lengths read, not from the coded bytes consumed: a
  // type 18 record gives 13 even when type, time and identifier took four bytes.
  uint32_t raw_size = 0;             // size of the record as it stood in the buffer
};

struct Block {
  uint16_t thread = 0;
  std::vector<Event> events;
};

// Test ok before using the rest. After a failure, error names the step that stopped and the blocks
// completed before it remain, but the block being read is dropped.
struct Log {
  bool ok = false;
  std::string error;
  uint64_t counter_frequency[2] = {};
  uint64_t cpu_frequency[2] = {};
  uint64_t start_tick = 0;
  std::vector<Block> blocks;
  uint64_t end_tick = 0;
};

// Holds pointers into the caller's bytes, which must outlive it. One object reads one log: the
// position, recent_ and last_id_ are not reset by read().
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}

  Log read() {
    Log log;
    static const uint8_t kLead[5] = {1, 1, 4, 0, 3};
    uint8_t lead[5];
    if (!take(lead, 5) || std::memcmp(lead, kLead, 5) != 0) return fail(log, "header");
    if (!u64(&log.counter_frequency[0]) || !u64(&log.counter_frequency[1]) || !u64(&log.cpu_frequency[0]) ||
        !u64(&log.cpu_frequency[1]) || !u64(&log.start_tick))
      return fail(log, "header fields");
    for (;;) {
      uint8_t marker;
      if (!take(&marker, 1)) return fail(log, "missing end");
      if (marker == 7) {
        int64_t t;
        if (!ticks(&t)) return fail(log, "end tick");
        // The end tick is coded against recent_ like an event time, so it comes out right only if
        // every earlier tick value was decoded in order.
        log.end_tick = static_cast<uint64_t>(t);
        if (p_ != end_) return fail(log, "bytes after the end");
        log.ok = true;
        return log;
      }
      if (marker != 2) return fail(log, "block marker");
      Block b;
      uint8_t tid[2];
      if (!take(tid, 2)) return fail(log, "thread id");
      b.thread = static_cast<uint16_t>(tid[0] | tid[1] << 8);
      // A block runs until the next marker byte at a record boundary: 02 and 07 are no
      // record types.
      while (p_ < end_ && *p_ != 2 && *p_ != 7) {
        Event e;
        if (!event(&e)) return fail(log, "event of type " + std::to_string(*p_));
        b.events.push_back(std::move(e));
      }
      // A block with no events is kept. If the bytes ran out instead of reaching a marker, the
      // next pass reports a missing end.
      log.blocks.push_back(std::move(b));
    }
  }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
  int64_t recent_[16] = {};
  uint32_t last_id_ = 0;

  static Log fail(Log& log, const std::string& what) {
    log.ok = false;
    log.error = what;
    return log;
  }
  // Takes all n bytes or none: on a short input the position does not move.
  bool take(void* out, size_t n) {
    if (static_cast<size_t>(end_ - p_) < n) return false;
    std::memcpy(out, p_, n);
    p_ += n;
    return true;
  }
  bool u64(uint64_t* v) {
    uint8_t b[8];
    if (!take(b, 8)) return false;
    *v = 0;
    // Goes from the last byte down because the value is stored low byte first; the result does not
    // depend on the host's byte order.
    for (int i = 7; i >= 0; --i) *v = *v << 8 | b[i];
    return true;
  }
  bool u32(uint32_t* v) {
    uint8_t b[4];
    if (!take(b, 4)) return false;
    *v = static_cast<uint32_t>(b[0]) | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24;
    return true;
  }

  // Decodes a signed difference from one of 16 recent values. In the head byte the low four bits
  // pick the slot, 0x10 must be set, and the top three bits give the byte count less one. With
  // slot 5 at 1000, bytes 35 FE FF mean slot 5, two bytes, -2, so the result is 998.
  bool ticks(int64_t* t) {
    uint8_t h;
    if (!take(&h, 1) || (h & 0x10) == 0) return false;
    const unsigned k = h & 15, n = (h >> 5) + 1;
    uint8_t b[8];
    if (!take(b, n)) return false;
    uint64_t d = 0;
    for (unsigned i = n; i-- > 0;) d = d << 8 | b[i];
    // The n < 8 test also avoids a shift by 64, which is undefined; a full eight bytes need no
    // sign extension.
    if (n < 8 && (b[n - 1] & 0x80)) d |= ~uint64_t{0} << (8 * n);  // sign of the short form
    *t = static_cast<int64_t>(static_cast<uint64_t>(recent_[k]) + d);
    // The result replaces the slot it was coded from, so skipping or reordering one call shifts
    // later values that use that slot.
    recent_[k] = *t;
    return true;
  }

  // Decodes a signed difference from the last identifier in one to five bytes, the first byte
  // giving length and sign. Bytes after the first come high byte first, unlike the fixed-width
  // fields.
  bool id(uint32_t* out, uint32_t* code_bytes = nullptr) {
    uint8_t b0;
    if (!take(&b0, 1)) return false;
    int64_t d;
    uint32_t len;
    auto rest = [&](int count, int64_t* v) {
      uint8_t b[4];
      if (!take(b, static_cast<size_t>(count))) return false;
      for (int i = 0; i < count; ++i) *v = *v << 8 | b[i];
      return true;
    };
    // One byte covers -64 to 63: 0x3F is 63 and 0xC0 is -64.
    if (b0 < 0x40 || b0 >= 0xC0) {
      d = static_cast<int8_t>(b0);
      len = 1;
    } else if (b0 < 0x60 || b0 >= 0xA0) {
      // The XOR clears the prefix of positive codes and leaves the high bits of negative ones set,
      // so the cast to 16 bits gives the sign. Two bytes start where one ends: 40 00 is 64 and BF
      // FF is -65.
      int64_t v = b0 ^ 0x40;
      if (!rest(1, &v)) return false;
      v = static_cast<int16_t>(static_cast<uint16_t>(v));
      d = v < 0 ? v + 64 - 128 : v + 64;
      len = 2;
    } else if (b0 < 0x70 || b0 >= 0x90) {
      int64_t v = b0 ^ 0x60;
      if (!rest(2, &v)) return false;
      // Sign extension by hand from 24 bits. The offset continues after the two-byte range, so 60
      // 00 00 is 8256.
      if (v & 0x800000) v -= 0x1000000;
      d = v < 0 ? v + 8192 - 16384 + 64 - 128 : v + 8192 + 64;
      len = 3;
    } else if (b0 < 0x78 || b0 >= 0x88) {
      int64_t v = b0 ^ 0x70;
      if (!rest(3, &v)) return false;
      v = static_cast<int32_t>(static_cast<uint32_t>(v));
      d = v < 0 ? v + 0x100000 - 0x200000 + 8192 - 16384 + 64 - 128 : v + 0x100000 + 8192 + 64;
      len = 4;
    } else if (b0 == 0x78 || b0 == 0x87) {
      int64_t v = 0;
      if (!rest(4, &v)) return false;
      v = static_cast<int32_t>(static_cast<uint32_t>(v));
      // The first byte chooses the offset here, not the sign of v, since all 32 bits of v are
      // payload. First bytes 0x79 to 0x86 are rejected below.
      d = b0 == 0x87 ? v + 0x100000 - 0x200000 + 8192 - 16384 + 64 - 128 : v + 0x100000 + 8192 + 64;
      len = 5;
    } else {
      return false;
    }
    // Adds modulo 2^32, so a negative difference works on the unsigned identifier.
    last_id_ += static_cast<uint32_t>(d);
    *out = last_id_;
    if (code_bytes != nullptr) *code_bytes = len;
    return true;
  }

  bool tick_event(Event* e) {
    int64_t t;
    if (!ticks(&t)) return false;
    e->time = static_cast<uint64_t>(t);
    return true;
  }

  bool text(std::string* s, uint32_t* length) {
    if (!u32(length)) return false;
    // Checks the length against the bytes left before assigning, so a damaged length fails without
    // a huge allocation.
    if (static_cast<size_t>(end_ - p_) < *length) return false;
    s->assign(reinterpret_cast<const char*>(p_), *length);
    p_ += *length;
    return true;
  }

  // Reads one record, type byte first. The && chains fix the order of reads, which matters because
  // ticks() and id() change shared state.
  bool event(Event* e) {
    if (!take(&e->type, 1)) return false;
    const uint8_t t = e->type;
    uint32_t n = 0;
    int64_t v;
    switch (t) {
      case 5:
        e->raw_size = 17;
        return tick_event(e) && u64(&e->value);
      case 6:
      case 255:
        if (!tick_event(e) || !text(&e->bytes, &n)) return false;
        e->raw_size = 13 + n;
        return true;
      case 16: {
        uint8_t head[2];
        if (!tick_event(e) || !id(&e->id, &e->id_code_bytes) || !take(head, 2)) return false;
        e->metric_type = head[0];
        e->name.resize(head[1]);
        if (!take(e->name.data(), head[1])) return false;
        // Grows with the value: a 4-byte name with a 10-byte text value gives 15 + 4 + 4 + 10 =
        // 33. Metric types outside 1 to 5 carry no value.
        e->raw_size = 15 + head[1];
        if (head[0] >= 1 && head[0] <= 4) {
          e->bytes.resize(8);
          e->raw_size += 8;
          return take(e->bytes.data(), 8);
        }
        if (head[0] == 5) {
          if (!text(&e->bytes, &n)) return false;
          e->raw_size += 4 + n;
        }
        return true;
      }
      case 17:
      case 19:
        e->raw_size = 17;
        // The second identifier is coded against the first, which has just become last_id_.
        return tick_event(e) && id(&e->id, &e->id_code_bytes) && id(&e->id2);
      case 18:
        e->raw_size = 13;
        return tick_event(e) && id(&e->id, &e->id_code_bytes);
      case 33:
        e->raw_size = 21;
        // Time and value are plain eight-byte fields here, so this type leaves recent_ untouched.
        return u64(&e->time) && id(&e->id, &e->id_code_bytes) && u64(&e->value);
      case 34:
        if (!tick_event(e) || !id(&e->id, &e->id_code_bytes) || !text(&e->bytes, &n)) return false;
        e->raw_size = 17 + n;
        return true;
      case 63: {
        uint8_t count;
        if (!tick_event(e) || !id(&e->id, &e->id_code_bytes) || !take(&count, 1)) return false;
        e->values.resize(count);
        for (uint64_t& x : e->values)
          if (!u64(&x)) return false;
        e->raw_size = 14 + 8u * count;
        return true;
      }
      case 64:
        e->raw_size = 37;
        if (!tick_event(e) || !id(&e->id, &e->id_code_bytes)) return false;
        for (int i = 0; i < 3; ++i) {
          // These values share the recent_ slots with event times, so each can be coded against a
          // time or against the value before it.
          if (!ticks(&v)) return false;
          e->values.push_back(static_cast<uint64_t>(v));
        }
        return true;
      default:
        if (t == 32 || (t >= 48 && t <= 59)) {
          e->raw_size = 21;
          if (!tick_event(e) || !id(&e->id, &e->id_code_bytes) || !ticks(&v)) return false;
          e->value = static_cast<uint64_t>(v);
          return true;
        }
        return false;
    }
  }
};

inline Log read_log(const std::vector<uint8_t>& bytes) { return Reader(bytes.data(), bytes.size()).read(); }

}  // namespace time2_reader
