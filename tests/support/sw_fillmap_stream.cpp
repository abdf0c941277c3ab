/*
 * Takes a serialised fillmap stream apart record by record and gives up at the first one that does
 * not fit. parse sets up P, whose run peeks at the next tag and hands over to the reader for a
 * face, a band, a block or an end marker. These all advance one shared Reader, so a field read
 * with the wrong width would misplace everything behind it. The version found at the opening of a
 * face stays in force for the bands that follow and decides which fields exist. Bodies such as
 * tickets and descriptors are left to callbacks in Side.
 */
#include "tests/support/sw_fillmap_stream.h"

#include <cstring>

namespace swfm {

// With no byte left this returns false and leaves both the position and the output as they were.
bool Reader::u8(uint8_t* v) {
  if (left() < 1) return false;
  *v = data_[pos_++];
  return true;
}
bool Reader::u16(uint16_t* v) {
  if (left() < 2) return false;
  *v = static_cast<uint16_t>(data_[pos_] | data_[pos_ + 1] << 8);
  pos_ += 2;
  return true;
}
bool Reader::u32(uint32_t* v) {
  if (left() < 4) return false;
  *v = 0;
  // Works down from the highest byte because the stream is little-endian: 78 56 34 12 builds up
  // 0x12, 0x1234, 0x123456 and at last 0x12345678.
  for (int i = 3; i >= 0; --i) *v = *v << 8 | data_[pos_ + i];
  pos_ += 4;
  return true;
}
bool Reader::f32(float* v) {
  uint32_t b;
  if (!u32(&b)) return false;
  // Copies the bit pattern instead of converting the number, so 0x3F800000 becomes 1.0 where float
  // is IEEE single precision.
  std::memcpy(v, &b, 4);
  return true;
}
bool Reader::f64(double* v) {
  uint32_t lo, hi;
  // The low word comes first. If only that word is present it is already consumed when the high
  // one fails, so here a failed read can leave the position four bytes further on.
  if (!u32(&lo) || !u32(&hi)) return false;
  const uint64_t b = uint64_t{hi} << 32 | lo;
  std::memcpy(v, &b, 8);
  return true;
}
bool Reader::bytes(size_t n, std::vector<uint8_t>* out) {
  // Compares the length with what is left instead of adding it to the position, so a huge length
  // taken from the stream cannot wrap round. A failed call consumes nothing.
  if (left() < n) return false;
  // A null out steps over the bytes without keeping them.
  if (out) out->assign(data_ + pos_, data_ + pos_ + n);
  pos_ += n;
  return true;
}
bool Reader::peek(uint8_t* v) const {
  if (left() < 1) return false;
  *v = data_[pos_];
  return true;
}

// Reads a three-byte head (bits, channels, alpha flag), then the alpha sample if there is one,
// then the channel samples. Samples take one byte up to 8 bits and two bytes above that: 8 bits
// with 4 channels and no alpha is 7 bytes in all, 16 bits with 4 channels and alpha is 13.
bool read_colour(Reader& r, Colour* c) {
  if (!r.u8(&c->bits) || !r.u8(&c->channels) || !r.u8(&c->alpha) || c->alpha > 1) return false;
  const bool narrow = c->bits <= 8;
  auto sample = [&](uint16_t* v) {
    if (!narrow) return r.u16(v);
    uint8_t b;
    if (!r.u8(&b)) return false;
    *v = b;
    return true;
  };
  if (c->alpha && !sample(&c->alpha_value)) return false;
  c->values.assign(c->channels, 0);
  if (narrow) {
    for (uint8_t i = 0; i < c->channels; ++i) {
      if (!sample(&c->values[i])) return false;
    }
  } else {
    // Wide samples are stored from the last channel to the first, unlike narrow ones. With three
    // channels the stream order is values[2], values[1], values[0], and the result is in channel
    // order either way.
    for (int i = c->channels - 1; i >= 0; --i) {
      if (!sample(&c->values[static_cast<size_t>(i)])) return false;
    }
  }
  return true;
}

namespace {

constexpr uint8_t kBlockTag = 16;
constexpr uint32_t kTransferBytes = 1025;

// The parser's state: one read position, the caller's Side and error string held by reference and
// pointer, and the version of the latest face. The methods return false as soon as something does
// not fit, and their callers pass that on without trying to resynchronise.
struct P {
  Reader r;
  const Side& side;
  std::string* error;
  uint16_t version = 0;

  // Returns false so that it can end a condition or a return statement. A caller may call it again
  // with a broader message, and the last call wins. The offset is where reading stopped: before a
  // field that was cut short, but behind one that was read and had a wrong value.
  bool fail(const char* what) {
    *error = std::string(what) + " at offset " + std::to_string(r.pos());
    return false;
  }
  // Looks at the next tag without consuming it. At the end of the data it gives 0xFF, which no
  // record tested for here uses, so the loops over repeated records end there by themselves.
  uint8_t next() const {
    uint8_t t = 0;
    return r.peek(&t) ? t : 0xFF;
  }
  // The version that governs the compressed image fields. A value of 0 or more in side replaces
  // the stream's own version, and a negative one leaves it in charge.
  uint16_t version_r() const { return side.version_r >= 0 ? static_cast<uint16_t>(side.version_r) : version; }

  // A block record: the payload must be exactly its size, and a known kind its known size.
  bool block(Block* b, int expected_kind, int expected_size) {
    // The head is 8 bytes: tag, 32-bit size, 16-bit kind and version byte. The size counts the
    // payload alone, so a block of size 2 takes 10 bytes in the stream. A negative expectation
    // accepts any kind or size, and the caller must then check these itself before indexing the
    // payload.
    uint8_t tag, ver;
    uint32_t size;
    uint16_t kind;
    if (!r.u8(&tag) || tag != kBlockTag || !r.u32(&size) || !r.u16(&kind) || !r.u8(&ver)) return fail("block head");
    if (expected_kind >= 0 && kind != expected_kind) return fail("block kind");
    if (expected_size >= 0 && size != static_cast<uint32_t>(expected_size)) return fail("block size");
    b->kind = kind;
    b->version = ver;
    if (!r.bytes(size, &b->payload)) return fail("block payload");
    return true;
  }

  bool format(std::vector<uint8_t>* f) { return r.bytes(11, f) || fail("pixel format"); }

  bool transfer(std::vector<uint8_t>* t) { return r.bytes(kTransferBytes, t) || fail("transfer table"); }

  // Reads the canvas that opens a face. Its layout depends on version, so face has to settle that
  // first. Fixed bytes are checked as well as skipped, which catches a misaligned read close to
  // where it began.
  bool canvas(Section& s) {
    Canvas& c = s.canvas;
    const size_t start = r.pos();
    uint8_t tag;
    if (!r.u8(&tag) || tag != 3) return fail("canvas tag");
    for (uint8_t b = 1;;) {
      if (!r.u8(&b)) return fail("document name");
      // The closing zero is kept as part of the name. The length test comes after the test for
      // zero, so 256 characters and their terminator still pass, while a 257th character fails.
      c.name.push_back(b);
      if (b == 0) break;
      if (c.name.size() > 256) return fail("document name too long");
    }
    uint8_t zero;
    if (!r.u8(&zero) || zero != 0 || !r.u8(&c.stream_flag)) return fail("canvas flags");
    for (uint32_t& g : c.geometry) {
      if (!r.u32(&g)) return fail("canvas geometry");
    }
    if (!r.u32(&c.document) || !r.u32(&c.face)) return fail("canvas ids");
    // Versions from 200 on carry the tile fields and the channel names. 199 / 100 is 1 and leaves
    // both out, 200 / 100 is 2 and expects them.
    c.major2 = version / 100 >= 2;
    if (c.major2) {
      uint8_t k1, k2;
      if (!r.u8(&c.tile_w_power) || !r.u8(&c.tile_h_power) || !r.u8(&k1) || !r.u8(&k2) || k1 != 6 || k2 != 6 ||
          !r.u16(&c.banded_height) || !r.u16(&c.band_count)) {
        return fail("canvas tile fields");
      }
    }
    if (!r.u32(&c.mdcs_slots) || !r.u32(&c.serial_count) || !r.u32(&c.mdcs_chunks)) return fail("canvas counts");
    for (uint32_t& v : c.element_chunks) {
      if (!r.u32(&v)) return fail("element chunks");
    }
    if (!r.u32(&c.colour_size) || !r.u32(&c.ticket_index) || !format(&c.formats[0]) || !format(&c.formats[1])) {
      return false;
    }
    if (c.major2) {
      uint8_t n;
      if (!r.u8(&n)) return fail("channel names");
      for (uint8_t i = 0; i < n; ++i) {
        uint8_t len;
        std::vector<uint8_t> name;
        if (!r.u8(&len) || !r.bytes(len, &name)) return fail("channel name");
        c.channel_names.push_back(name);
      }
    }
    if (!r.u32(&c.tickets) || !r.u32(&c.deco[0]) || !r.u32(&c.deco[1]) || !r.u32(&c.deco[2])) {
      return fail("canvas tail");
    }
    // From version 1 on two blocks close the canvas, in this order: kind 4 with one byte, then
    // kind 3 with a size of its own.
    if (version >= 1) {
      Block b4, b3;
      if (!block(&b4, 4, 1)) return false;
      c.one = b4.payload[0];
      if (!block(&b3, 3, -1)) return false;
      if (b3.payload.size() < 7) return fail("classification block");
      c.grey = b3.payload[0];
      c.bilevel = b3.payload[1];
      c.page_class = b3.payload[2];
      // The strip count sits unaligned in payload bytes 3 to 6, low byte first. The top byte is
      // widened to unsigned before the shift, as 24 places could reach the sign bit of an int.
      const uint32_t n = b3.payload[3] | b3.payload[4] << 8 | b3.payload[5] << 16 | uint32_t{b3.payload[6]} << 24;
      // The count has to account for the whole payload: three strips mean exactly 10 bytes, 7 of
      // head and one per strip.
      if (b3.payload.size() != 7 + size_t{n}) return fail("classification strip count");
      c.strip_classes.assign(b3.payload.begin() + 7, b3.payload.end());
      c.blocks = true;
    }
    c.size = r.pos() - start;
    return true;
  }

  // The shorter canvas of a single band. It has no name, formats or version of its own and relies
  // on what the preceding face set.
  bool banded_canvas(Section& s) {
    BandedCanvas& c = s.band;
    const size_t start = r.pos();
    uint8_t tag, zero;
    if (!r.u8(&tag) || tag != 19 || !r.u16(&c.band)) return fail("banded canvas");
    for (uint32_t& g : c.geometry) {
      if (!r.u32(&g)) return fail("banded geometry");
    }
    if (!r.u8(&zero) || zero != 0 || !r.u32(&c.mdcs_slots) || !r.u32(&c.serial_count) || !r.u32(&c.mdcs_chunks)) {
      return fail("banded counts");
    }
    for (uint32_t& v : c.element_chunks) {
      if (!r.u32(&v)) return fail("banded chunks");
    }
    for (uint32_t& v : c.deco) {
      if (!r.u32(&v)) return fail("banded deco");
    }
    c.size = r.pos() - start;
    return true;
  }

  bool tickets(Section& s) {
    while (next() == 15) {
      uint8_t tag;
      uint16_t index;
      if (!r.u8(&tag) || !r.u16(&index)) return fail("ticket");
      // The record gives no length for the ticket's body, so a callback has to read it and leave
      // the reader at the next tag. Without a callback a stream that holds tickets is refused.
      if (!side.ticket || !side.ticket(r)) return fail("ticket bytes");
      s.tickets.push_back(index);
      s.tags.push_back(15);
    }
    return true;
  }

  // Reads the schedule's head, then strip records (tag 11), each followed at once by its tasks
  // (tags 12 to 14). The nesting comes from the order of the tags alone, so a task belongs to the
  // strip read last.
  bool schedule(Section& s) {
    uint8_t tag;
    Schedule& d = s.schedule;
    if (!r.u8(&tag) || !r.u32(&d.bottom) || !r.u32(&d.top) || !r.u32(&d.buffers) || !r.u32(&d.blocks)) {
      return fail("schedule");
    }
    for (uint32_t& v : d.slots) {
      if (!r.u32(&v)) return fail("slot counts");
    }
    while (next() == 11) {
      Strip st;
      if (!r.u8(&tag) || !r.u8(&st.list) || st.list > 1 || !r.u16(&st.strip) || !r.u32(&st.entries)) {
        return fail("strip record");
      }
      // Tasks are framed by their tags; entries also count marks that carry no bytes.
      while (next() >= 12 && next() <= 14) {
        Task t;
        if (!r.u8(&t.tag) || !r.u16(&t.strip) || !r.u32(&t.fill) || !r.u32(&t.start) || !r.u32(&t.end)) {
          return fail("task");
        }
        // The task repeats its strip's number. A difference means that the framing has slipped or
        // the task sits under the wrong strip.
        if (t.strip != st.strip) return fail("task strip");
        st.tasks.push_back(t);
      }
      // Only an upper bound can be checked: 5 entries with 3 tasks pass, 3 entries with 5 tasks do
      // not.
      if (st.tasks.size() > st.entries) return fail("more tasks than entries");
      d.strips.push_back(st);
    }
    s.has_schedule = true;
    return true;
  }

  // 0, 0xFFFFFFFF and 0xFFFFFFFE are not blocks. As first id they mean an empty chain, and as a
  // link they end one.
  bool is_block_id(uint32_t id) const { return id != 0 && id != 0xFFFFFFFFu && id != 0xFFFFFFFEu; }

  // A software partition: two block ids, the address table, then the chain block by block.
  bool partition(Partition* p, uint32_t tiles) {
    if (!r.u32(&p->table) || !r.u32(&p->first)) return fail("partition ids");
    // A table id of 0xFFFFFFFF means that no address table follows. The chain is read regardless,
    // unlike in virtual_partition.
    if (p->table != 0xFFFFFFFFu) {
      p->addresses.resize(tiles);
      for (uint32_t& a : p->addresses) {
        if (!r.u32(&a)) return fail("tile addresses");
      }
    }
    const uint32_t b = side.block_size;
    // The blocks lie in the stream in chain order, so the ids are not used to find them, only to
    // tell whether another one follows. The link is the last four bytes of a block, low byte
    // first, and stays in the collected data.
    for (uint32_t id = p->first; is_block_id(id);) {
      std::vector<uint8_t> block;
      if (!r.bytes(b, &block)) return fail("partition block");
      p->blocks.insert(p->blocks.end(), block.begin(), block.end());
      id = block[b - 4] | block[b - 3] << 8 | block[b - 2] << 16 | uint32_t{block[b - 1]} << 24;
      // A chain that never reaches an end value stops here once more than 1 GiB has been
      // collected.
      if (p->blocks.size() > (size_t{1} << 30)) return fail("partition chain");
    }
    return true;
  }

  // A virtual partition of a banded store (full form): addresses, then whole blocks.
  bool virtual_partition(Partition* p, uint32_t tiles) {
    if (!r.u32(&p->table) || !r.u32(&p->first)) return fail("virtual partition ids");
    // Without a table there are no blocks either, so nothing more is read, whatever the first id
    // says.
    if (p->table == 0xFFFFFFFFu) return true;
    p->addresses.resize(tiles);
    for (uint32_t& a : p->addresses) {
      if (!r.u32(&a)) return fail("virtual addresses");
    }
    const uint32_t b = side.block_size;
    for (;;) {
      std::vector<uint8_t> block;
      if (!r.bytes(b, &block)) return fail("virtual block");
      p->blocks.insert(p->blocks.end(), block.begin(), block.end());
      const uint32_t link = block[b - 4] | block[b - 3] << 8 | block[b - 2] << 16 | uint32_t{block[b - 1]} << 24;
      // Only 0xFFFFFFFF ends this chain; 0 and 0xFFFFFFFE do not, as they would in partition. The
      // test follows the read, so at least one block is expected.
      if (link == 0xFFFFFFFFu) break;
    }
    return true;
  }

  bool fillmap(Section& s) {
    uint8_t tag;
    FillmapData& f = s.fillmap;
    if (!r.u8(&tag) || !r.u16(&f.across) || !r.u16(&f.down) || !r.u16(&f.regions) || !r.u16(&f.pixels)) {
      return fail("fillmap head");
    }
    s.has_fillmap = true;
    // One operand is widened before multiplying, because two 16-bit values would be multiplied as
    // int and could overflow. 65535 x 65535 still fits in 32 unsigned bits.
    return partition(&f.data, uint32_t{f.across} * f.down);
  }

  bool mdcs(Section& s) {
    while (next() == 8) {
      Mdcs m;
      uint8_t tag;
      if (!r.u8(&tag) || !r.u8(&m.state) || !r.u32(&m.id) || !r.u8(&m.attributes)) return fail("mdcs");
      if (m.state != 0) {
        uint32_t n;
        // Each element takes four bytes, so a count above a quarter of what is left cannot be
        // true. It is refused before resize allocates memory for it.
        if (!r.u8(&m.flag) || m.flag > 1 || !r.u32(&n) || n > r.left() / 4) return fail("mdcs stack");
        m.elements.resize(n);
        for (uint32_t& e : m.elements) {
          if (!r.u32(&e)) return fail("mdcs element");
        }
      } else {
        uint16_t n;
        if (!r.u16(&n) || !r.bytes(n, &m.colour)) return fail("mdcs colour");
        // The attribute has a block of its own, written only where the attribute byte is set and
        // the version knows blocks.
        if (m.attributes != 0 && version >= 1) {
          Block b;
          if (!block(&b, 7, 1)) return false;
          m.colour_attribute = b.payload[0];
        }
      }
      s.mdcs.push_back(m);
      s.tags.push_back(8);
    }
    return true;
  }

  // The fields that kinds 0 and 1 share. Version 0 has one more byte, which must be zero, between
  // the id and the rest.
  bool level_head(Level& l) {
    if (!r.u16(&l.flags) || !r.u32(&l.id)) return fail("level head");
    if (version == 0) {
      uint8_t z;
      if (!r.u8(&z) || z != 0) return fail("level version-0 byte");
    }
    return (r.u32(&l.first) && r.u32(&l.second) && r.u16(&l.render) && r.u16(&l.code1) && r.u16(&l.code2) &&
            r.u8(&l.op[0]) && r.u8(&l.op[1]) && r.u8(&l.op[2]) && r.u8(&l.op[3])) ||
           fail("level fields");
  }

  bool levels(Section& s) {
    while (next() == 7) {
      Level l;
      const size_t start = r.pos();
      uint8_t tag;
      if (!r.u8(&tag) || !r.u8(&l.kind)) return fail("level");
      if (l.kind == 0) {
        if (!level_head(l)) return false;
        if (version >= 1) {
          Block b6, b10;
          if (!block(&b6, 6, 5) || !block(&b10, 10, 2)) return false;
          l.special = b6.payload[0];
          std::memcpy(&l.extra, &b6.payload[1], 4);
          l.marks[0] = b10.payload[0];
          l.marks[1] = b10.payload[1];
        }
      } else if (l.kind == 1) {
        // The bytes of word14 come in swapped pairs, 1 and 0, then 3 and 2. The second pair exists
        // in version 0 and from 200 on, so for versions 1 to 199 the code follows straight after
        // the first.
        if (!level_head(l) || !r.u32(&l.third) || !r.u8(&l.word14[1]) || !r.u8(&l.word14[0])) return fail("kind 1");
        if ((version == 0 || version >= 200) && !(r.u8(&l.word14[3]) && r.u8(&l.word14[2]))) return fail("kind 1");
        if (!r.u16(&l.code3)) return fail("kind 1 code");
      } else if (l.kind == 3 || l.kind == 4) {
        if (!r.u16(&l.flags) || !r.u32(&l.id) || !r.u32(&l.group) || !r.u32(&l.child)) return fail("node");
      } else {
        return fail("level kind");
      }
      l.size = r.pos() - start;
      s.levels.push_back(l);
      s.tags.push_back(7);
    }
    return true;
  }

  bool stop(Stop* st) {
    // The end colour and end position come before those of the start. The order of these calls is
    // the order in the stream, so they must not be rearranged.
    return (read_colour(r, &st->end) && read_colour(r, &st->start) && r.f64(&st->end_pos) && r.f64(&st->start_pos)) ||
           fail("stop");
  }

  bool stops(Fill& f) {
    // The flag in front of a stop tells whether another one follows it, so a list holds at least
    // one. Three stops are written as 1, stop, 1, stop, 0, stop.
    for (uint8_t more = 1; more;) {
      if (!r.u8(&more) || more > 1) return fail("stop list");
      Stop st;
      if (!stop(&st)) return false;
      f.stops.push_back(st);
    }
    return true;
  }

  // Steps over a converter without keeping its values. Kind 1 wraps a descriptor of unknown length
  // between 4 and 5 fixed bytes, so a callback has to read that part.
  bool converter() {
    uint32_t src;
    uint8_t kind;
    if (!r.u32(&src) || !r.u8(&kind)) return fail("converter");
    std::vector<uint8_t> skip;
    if (kind == 1) {
      if (!r.bytes(4, &skip)) return fail("converter flags");
      if (!side.descriptor || !side.descriptor(r)) return fail("descriptor");
      return r.bytes(5, &skip) || fail("converter tail");
    }
    if (kind == 2) return r.bytes(6, &skip) || fail("converter kind 2");
    return fail("converter kind");
  }

  // Steps over the optional colour handling at the end of a fill. Its length depends on three
  // flags: whether it is there at all, whether it holds a converter and whether it holds a
  // transfer table. A stream without it spends a single zero byte.
  bool colour_ctl() {
    uint8_t has;
    if (!r.u8(&has) || has > 1) return fail("colour handling flag");
    if (!has) return true;
    uint16_t code;
    uint8_t conv, c[4], tf;
    if (!r.u16(&code) || !r.u8(&conv)) return fail("colour handling");
    if (conv && !converter()) return false;
    if (!r.u8(&c[0]) || !r.u8(&c[1]) || !r.u8(&c[2]) || !r.u8(&c[3]) || !r.u8(&tf)) return fail("colour handling bytes");
    if (!tf) return true;
    uint8_t flag, trailer;
    std::vector<uint8_t> table;
    return (r.u8(&flag) && transfer(&table) && r.u8(&trailer)) || fail("colour handling transfer");
  }

  bool bitmap(Fill& f) {
    float inv[6];
    for (float& v : inv) {
      if (!r.f32(&v)) return fail("inverse");
    }
    // Below version 100 the two strip words are 16 bits each, 4 bytes together; from 100 on they
    // are 32 bits each and take 8.
    if (version / 100 == 0) {
      uint16_t a, b;
      if (!r.u16(&a) || !r.u16(&b)) return fail("strip words");
      f.strip_hi = a;
      f.strip_lo = b;
    } else if (!r.u32(&f.strip_hi) || !r.u32(&f.strip_lo)) {
      return fail("strip words");
    }
    uint32_t s3, s2;
    uint16_t max, composite, fmt, strips;
    uint8_t reserved, bpp, bps, flags2, mask;
    std::vector<uint8_t> pf;
    uint32_t row, deco;
    if (!r.u32(&s3) || !r.u32(&s2) || !r.u16(&max) || !r.u8(&reserved) || reserved != 0 || !r.u8(&bpp) ||
        !r.u8(&bps) || !format(&pf) || !r.u32(&f.image_id) || !r.u16(&composite) || !r.u16(&fmt) ||
        !r.u8(&f.size_class) || !r.u8(&f.flags1) || !r.u8(&flags2)) {
      return fail("bitmap fill");
    }
    if (version == 0) {
      uint8_t z;
      if (!r.u8(&z) || z != 0) return fail("bitmap version-0 byte");
    }
    if (!r.u8(&mask) || mask > 1 || !r.u32(&row)) return fail("bitmap mask");
    // Bit 2 of flags1 announces region words: two before version 200, four from then on. The flag
    // has to be read first, as nothing else marks them.
    if (f.flags1 & 4) {
      const int n = version >= 200 ? 4 : 2;
      for (int i = 0; i < n; ++i) {
        uint32_t v;
        if (!r.u32(&v)) return fail("region words");
        f.regions.push_back(v);
      }
    }
    uint8_t tf;
    if (!r.u16(&strips) || !r.u32(&deco) || !r.u8(&tf) || tf > 1) return fail("bitmap tail");
    if (tf) {
      uint8_t trailer;
      f.transfer = true;
      if (!transfer(&f.transfer_table) || !r.u8(&trailer)) return fail("bitmap transfer");
    }
    return true;
  }

  bool per_channel(Fill& f) {
    uint8_t z0, z1;
    uint32_t n, p1, p2;
    Colour base;
    if (!r.u8(&z0) || !r.u8(&z1) || !r.u32(&n) || n > 8 || !r.u32(&p1) || !r.u32(&p2) || !read_colour(r, &base)) {
      return fail("per-channel fill");
    }
    // A transparent fill has one more pair of doubles than it has channels: n = 4 gives 5 pairs,
    // 80 bytes. fills must therefore have set the transparent flag before it calls this.
    for (uint32_t i = 0; i < n + (f.transparent ? 1 : 0); ++i) {
      double a, b;
      if (!r.f64(&a) || !r.f64(&b)) return fail("per-channel values");
    }
    if (!colour_ctl()) return false;
    if (version >= 1) {
      Block b;
      if (!block(&b, 5, 1)) return false;
      f.blocks.push_back(b);
    }
    return true;
  }

  bool gradient(Fill& f, bool type4) {
    uint8_t p0, p1;
    double q0;
    if (!r.u8(&p0) || !r.u8(&f.gradient_type)) return fail("gradient head");
    for (double& m : f.matrix) {
      if (!r.f64(&m)) return fail("gradient matrix");
    }
    // The two layouts differ after the matrix: a byte and a double (9 bytes) here, or five doubles
    // and a colour. Both then go on with the stops and the colour handling.
    if (!type4) {
      if (!r.u8(&p1) || !r.f64(&q0)) return fail("gradient q0");
    } else {
      double v[5];
      for (double& x : v) {
        if (!r.f64(&x)) return fail("gradient reals");
      }
      if (!read_colour(r, &f.colour)) return fail("gradient colour");
    }
    return stops(f) && colour_ctl();
  }

  size_t colour_size(const Colour& c) {
    return c.bits <= 8 ? 3u + c.alpha + c.channels : 3u + 2u * c.alpha + 2u * c.channels;
  }

  bool fill_blocks(Fill& f) {
    while (next() == kBlockTag) {
      // A kind-11 value block or the end of a job never follows a fill.
      Block b;
      if (!block(&b, -1, -1)) return false;
      if ((b.kind == 5 || b.kind == 9) && b.payload.size() != 1) return fail("fill block size");
      if (b.kind == 9 && b.payload[0] != 1) return fail("block 9 value");
      if (b.kind == 8) {
        Reader sub(b.payload.data(), b.payload.size());
        Stop a, c;
        // Puts the payload in place of the stream so that stop can read from it. The second swap
        // has to come before the failure test, so that the reported offset is one in the stream
        // again.
        std::swap(r, sub);
        const bool ok = stop(&a) && stop(&c);
        std::swap(r, sub);
        // Two stops must use up the payload exactly; bytes left over are an error too.
        if (!ok || sub.left() != 0) return fail("two-colour block");
      } else if (b.kind != 5 && b.kind != 9) {
        return fail("fill block kind");
      }
      f.blocks.push_back(b);
    }
    return true;
  }

  bool fills(Section& s) {
    while (next() == 5) {
      Fill f;
      const size_t start = r.pos();
      uint8_t tag, kind;
      if (!r.u8(&tag) || !r.u8(&kind) || !r.u32(&f.id)) return fail("fill header");
      // The top bit of the kind byte marks transparency and the other seven give the kind: 0x83 is
      // a transparent fill of kind 3.
      f.kind = kind & 0x7F;
      f.transparent = (kind & 0x80) != 0;
      if (f.id >> 28) return fail("fill id keeps its kind bits");
      bool ok;
      switch (f.kind) {
        case 3: ok = read_colour(r, &f.colour) || fail("flat colour"); break;
        case 2: ok = bitmap(f); break;
        case 0: ok = per_channel(f); break;
        case 1: case 5: ok = gradient(f, false); break;
        case 4: case 6: ok = gradient(f, true); break;
        default: ok = fail("fill kind");
      }
      if (!ok) return false;
      // The size is taken before the trailing blocks are read, so it leaves them out. The block
      // that per_channel reads itself is counted.
      f.size = r.pos() - start;
      if (!fill_blocks(f)) return false;
      s.fills.push_back(f);
      s.tags.push_back(5);
    }
    return true;
  }

  bool groups(Section& s) {
    while (next() == 6) {
      Group g;
      const size_t start = r.pos();
      uint8_t tag, one, tf;
      std::vector<uint8_t> fa, fb;
      if (!r.u8(&tag) || !r.u8(&one) || one != 1 || !r.u32(&g.id) || !r.u32(&g.parent) || !r.u32(&g.ticket_a) ||
          !r.u32(&g.ticket_b) || !r.u32(&g.word) || !r.u8(&g.convert) || !r.u32(&g.ref) || !format(&fa) ||
          !format(&fb)) {
        return fail("group");
      }
      if (version == 0) {
        uint8_t z;
        uint32_t z4;
        if (!r.u8(&z) || !r.u32(&z4) || z != 0 || z4 != 0) return fail("group version-0 fields");
      }
      if (!r.u8(&tf) || tf > 1) return fail("group transfer flag");
      if (tf) {
        uint8_t trailer;
        std::vector<uint8_t> table;
        g.transfer = true;
        if (!transfer(&table) || !r.u8(&trailer)) return fail("group transfer");
      }
      g.size = r.pos() - start;
      s.groups.push_back(g);
      s.tags.push_back(6);
    }
    return true;
  }

  // Reads an image id as a 16-bit step from the one before, with 0xFFFF as the escape for a full
  // 32-bit id. Starting from 0x40000000, steps 5 and 2 give 0x40000005 and 0x40000007. With the
  // flag clear nothing is read and the id keeps its value.
  bool image_id(uint8_t flag, uint32_t* previous, uint32_t* id) {
    if (!flag) return true;
    uint16_t d;
    if (!r.u16(&d)) return fail("image id");
    if (d == 0xFFFF) {
      if (!r.u32(id)) return fail("long image id");
    } else {
      *id = *previous + d;
    }
    *previous = *id;
    return true;
  }

  bool images(Section& s) {
    Images& im = s.images;
    const size_t start = r.pos();
    uint8_t tag;
    if (!r.u8(&tag) || !r.u8(&im.raw_flag) || im.raw_flag > 1 || !r.u32(&im.raw_count)) return fail("image record");
    // The count is taken as signed: zero or a negative value means that no raw entries follow, and
    // reading goes on with the separator.
    if (static_cast<int32_t>(im.raw_count) > 0) {
      // An entry takes more than one byte, so this loose bound turns away absurd counts before the
      // loop starts.
      if (im.raw_count > r.left()) return fail("raw count");
      uint32_t previous = 0x40000000u;
      for (uint32_t i = 0; i < im.raw_count; ++i) {
        RawImage ri;
        uint32_t size;
        if (!image_id(im.raw_flag, &previous, &ri.id) || !r.u32(&size) || !r.u16(&ri.flags)) return fail("raw entry");
        if (ri.flags & 2) {
          uint16_t n;
          if (!r.u16(&n) || !r.bytes(n, &ri.extra)) return fail("raw extra");
        }
        if (!r.bytes(size, &ri.data)) return fail("raw data");
        im.raw.push_back(ri);
      }
    }
    uint16_t sep;
    if (!r.u16(&sep) || sep != 0 || !r.u8(&im.roc_flag) || im.roc_flag > 1 || !r.u32(&im.roc_count)) {
      return fail("compressed section");
    }
    if (im.roc_count > 0) {
      if (im.roc_count > r.left()) return fail("compressed count");
      im.qtable_offset = r.pos();
      uint16_t n;
      if (!r.u16(&n)) return fail("q-table count");
      const bool zigzag = version_r() >= 200;
      for (uint16_t t = 0; t < n; ++t) {
        std::vector<uint16_t> table(64);
        for (uint16_t& v : table) {
          if (!r.u16(&v)) return fail("q-table");
        }
        (void)zigzag;
        im.qtables.push_back(table);
      }
      // Includes the 16-bit count in front of the tables. Each table is 64 values of two bytes, so
      // two tables give 2 + 2 x 128 = 258.
      im.qtable_bytes = r.pos() - im.qtable_offset;
      const size_t head = r.pos();
      uint8_t edge, lossy;
      std::vector<uint8_t> skip;
      if (!r.u8(&edge) || edge > 1 || (edge && !r.bytes(2, &skip)) || !r.u8(&lossy) || lossy > 1 ||
          (lossy && !r.bytes(2, &skip))) {
        return fail("codec header");
      }
      im.codec_header.assign(head, 0);
      // The compressed images count their steps from 0, apart from the raw ones, which start at
      // 0x40000000.
      uint32_t previous = 0;
      for (uint32_t i = 0; i < im.roc_count; ++i) {
        RocImage e;
        if (!image_id(im.roc_flag, &previous, &e.id) || !r.u16(&e.flags)) return fail("compressed entry");
        if (e.flags & 0x100) {
          if (!r.u32(&e.next) || !r.u8(&e.first_channel) || !r.u8(&e.part_channels)) return fail("part fields");
        }
        if (e.flags & 2) {
          uint16_t n;
          if (!r.u16(&n) || !r.bytes(n, &e.extra)) return fail("compressed extra");
        }
        if (!r.u16(&e.across) || !r.u16(&e.down) || !r.u8(&e.alpha) || !r.u8(&e.channels) || !r.u8(&e.bits) ||
            !r.u8(&e.mode)) {
          return fail("job description");
        }
        const uint32_t cmp = e.mode & 3;
        // Modes 1 and 3 do not state their number of levels in the stream, so the caller supplies
        // it. Modes 0 and 2 replace it below.
        uint32_t levels = side.levels_mode13;
        if (cmp == 0 || cmp == 2) {
          if (!r.u8(&e.level)) return fail("level byte");
          for (uint32_t& q : e.qtables) {
            if (!r.u32(&q)) return fail("table ids");
          }
          if ((e.level & 0x80) && !r.f32(&e.scale)) return fail("scale factor");
          // The low four bits are the number of partitions to read, and the top bit announces a
          // scale factor. 0x83 means a scale factor and three partitions.
          levels = e.level & 0x0F;
        }
        if (cmp != 2 && !r.u16(&e.codec_max)) return fail("codec maximum");
        if ((e.mode & 0x20) || version_r() > 0) {
          uint8_t t;
          if (!r.u8(&t)) return fail("transform code");
          e.transform = t;
        }
        const uint32_t tiles = uint32_t{e.across} * e.down;
        for (uint32_t p = 0; p < levels; ++p) {
          Partition part;
          // The two forms end their chains by different rules, so side has to say which one the
          // stream was written with.
          if (!(side.banded_images ? virtual_partition(&part, tiles) : partition(&part, tiles))) return false;
          e.partitions.push_back(part);
        }
        im.roc.push_back(e);
      }
    }
    im.size = r.pos() - start;
    s.has_images = true;
    return true;
  }

  bool end(Section& s) {
    uint8_t t;
    if (!r.u8(&t) || t != 2) return fail("end byte");
    s.tags.push_back(2);
    s.ended = true;
    return true;
  }

  // 10 (11...), 4, 8..., 7..., fills, [6], then 9 and 2, or the banded ROC section.
  bool whole_face(Section& s) {
    if (next() == 10) {
      s.tags.push_back(10);
      if (!schedule(s)) return false;
    }
    if (next() == 4) {
      s.tags.push_back(4);
      if (!fillmap(s)) return false;
    }
    if (!mdcs(s) || !levels(s) || !fills(s) || !groups(s)) return false;
    if (next() == 18) {
      uint8_t t;
      // The result needs no check, as next has just seen this byte.
      r.u8(&t);
      s.tags.push_back(18);
      s.roc_section = true;
      if (!side.roc_header || !side.roc_header(r)) return fail("banded ROC header");
      // The bands carry no count. The callback reads a band's data and sets last to end the loop,
      // after which the end byte must follow.
      for (bool last = false; !last;) {
        uint32_t limit;
        if (!r.u8(&t) || t != 17 || !r.u32(&limit)) return fail("banded ROC band");
        s.tags.push_back(17);
        s.roc_limits.push_back(limit);
        if (!side.roc_band || !side.roc_band(r, &last)) return fail("banded ROC band data");
      }
      return end(s);
    }
    if (next() != 9) return fail("image record expected");
    s.tags.push_back(9);
    return images(s) && end(s);
  }

  // 19, 7..., fills, 10 (11...), 8..., 9, 4, 20, and 2 after the last band.
  bool band(Section& s) {
    s.tags.push_back(19);
    // Here the levels and fills come before the schedule, and the images before the fillmap, both
    // the other way round from whole_face.
    if (!banded_canvas(s) || !levels(s) || !fills(s)) return false;
    if (next() == 10) {
      s.tags.push_back(10);
      if (!schedule(s)) return false;
    }
    if (!mdcs(s)) return false;
    if (next() != 9) return fail("band image record expected");
    s.tags.push_back(9);
    if (!images(s)) return false;
    if (next() == 4) {
      s.tags.push_back(4);
      if (!fillmap(s)) return false;
    }
    uint8_t t;
    if (!r.u8(&t) || t != 20) return fail("end of banded store");
    s.tags.push_back(20);
    // The end byte follows the last band only. Otherwise run goes on with whatever record comes
    // next.
    if (next() == 2) return end(s);
    return true;
  }

  bool face(Stream* out) {
    Section s;
    s.face = true;
    uint8_t one, zero;
    // run has already seen the 1 that opens a face, so this read cannot fail.
    r.u8(&one);
    if (!r.u8(&zero) || zero != 0) return fail("opening bytes");
    // Without a version block the face is of version 0. The reset keeps an earlier face's version
    // from carrying over, and a block that spells out 0 is refused.
    version = 0;
    if (next() == kBlockTag) {
      Block b;
      if (!block(&b, 1, 2)) return false;
      version = static_cast<uint16_t>(b.payload[0] | b.payload[1] << 8);
      if (version == 0) return fail("version block of version 0");
    }
    s.version = version;
    s.tags.push_back(3);
    if (!canvas(s) || !tickets(s)) return false;
    const uint8_t t = next();
    if (s.canvas.major2) {
      s.banded_face = s.canvas.band_count >= 1;
    } else {
      // Before version 200 no field tells a banded face, so it is inferred from what follows the
      // tickets: a group, a band, another face or the end of the data.
      s.banded_face = t == 6 || t == 19 || r.left() == 0 || t == 1;
    }
    if (s.banded_face) {
      // A banded face holds only its groups. Its bands come as records of their own, which run
      // stores as separate sections.
      if (!groups(s)) return false;
      out->sections.push_back(s);
      return true;
    }
    if (!whole_face(s)) return false;
    out->sections.push_back(s);
    return true;
  }

  bool run(Stream* out) {
    // A section is stored once it has been read completely, so after a failure the output still
    // holds those before the bad record. Each branch either consumes bytes or fails, so the loop
    // comes to an end.
    while (r.left() > 0) {
      const uint8_t t = next();
      if (t == kBlockTag) {
        Block b;
        if (!block(&b, -1, -1)) return false;
        if (b.kind == 11 && b.payload.size() == 4 && b.version == 200) {
          out->value_blocks.push_back(b.payload[0] | b.payload[1] << 8 | b.payload[2] << 16 |
                                      uint32_t{b.payload[3]} << 24);
        } else if (b.kind == 2 && b.payload.empty()) {
          out->end_of_job = true;
          // The end-of-job block has to be the last thing in the stream. One that is missing is no
          // error; end_of_job is then not set.
          if (r.left() != 0) return fail("bytes after the end of the job");
        } else {
          return fail("stray block");
        }
      } else if (t == 1) {
        if (!face(out)) return false;
      } else if (t == 19) {
        Section s;
        s.version = version;
        if (!band(s)) return false;
        out->sections.push_back(s);
      } else if (t == 2) {
        Section s;
        s.end_marker = true;
        s.version = version;
        if (!end(s)) return false;
        out->sections.push_back(s);
      } else {
        return fail("unexpected record");
      }
    }
    return true;
  }
};

}  // namespace

// Clears the output before it starts, and writes the error string only on failure, so a caller
// should go by the result and not by the text. The bytes must stay unchanged during the call, as
// the reader works on them in place.
bool parse(const std::vector<uint8_t>& bytes, const Side& side, Stream* out, std::string* error) {
  P p{Reader(bytes.data(), bytes.size()), side, error};
  *out = Stream{};
  return p.run(out);
}

}  // namespace swfm
