// An independent reader of the software fillmap byte stream, for tests: it walks a
// stream record by record in the order the format gives (a whole face; a banded face
// and its bands; one end byte after the last), checks every block's payload size and
// every count, and builds a plain model of what it read. It shares no code or header
// with the writers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace swfm {

// Little-endian reading over a byte vector; every read fails past the end.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool u8(uint8_t* v);
  bool u16(uint16_t* v);
  bool u32(uint32_t* v);
  bool f32(float* v);
  bool f64(double* v);
  bool bytes(size_t n, std::vector<uint8_t>* out);
  bool peek(uint8_t* v) const;
  size_t pos() const { return pos_; }
  size_t left() const { return size_ - pos_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// What the stream does not carry.
struct Side {
  uint32_t block_size = 4096;       // B: software partitions are whole B-byte blocks
  uint32_t levels_mode13 = 1;       // partitions of images of compression modes 1 and 3
  int version_r = -1;               // the image store's version, when it is not the stream's
  bool banded_images = false;       // a banded image store (virtual partitions)
  std::function<bool(Reader&)> ticket;      // the host's colour-ticket bytes
  std::function<bool(Reader&)> descriptor;  // the host's colour space descriptor bytes
  std::function<bool(Reader&)> roc_header;  // banded ROC section header
  std::function<bool(Reader&, bool* last)> roc_band;
};

struct Colour {
  uint8_t bits = 0, channels = 0, alpha = 0;
  uint16_t alpha_value = 0;
  std::vector<uint16_t> values;  // channel 1 first
};
bool read_colour(Reader& r, Colour* out);

struct Stop {
  Colour end, start;
  double end_pos = 0, start_pos = 0;
};

struct Block {
  uint16_t kind = 0;
  uint8_t version = 0;
  std::vector<uint8_t> payload;
};

struct Partition {
  uint32_t table = 0, first = 0;         // block ids (or partition number and first virtual id)
  std::vector<uint32_t> addresses;
  std::vector<uint8_t> blocks;           // whole blocks as written, links included
};

struct Fill {
  uint8_t kind = 0;                      // kind byte without the transparent bit
  bool transparent = false;
  uint32_t id = 0;
  size_t size = 0;                       // header and payload, blocks not counted
  Colour colour;                         // flat fills; type 4's colour
  uint32_t image_id = 0;                 // bitmap fills
  uint32_t strip_hi = 0, strip_lo = 0;
  uint8_t size_class = 0, flags1 = 0;
  std::vector<uint32_t> regions;
  uint8_t gradient_type = 0;
  double matrix[6] = {};
  std::vector<Stop> stops;
  bool transfer = false;
  std::vector<uint8_t> transfer_table;   // flag byte and 1024 bytes
  std::vector<Block> blocks;             // blocks that follow the record
};

struct Level {
  uint8_t kind = 0;
  uint16_t flags = 0;
  uint32_t id = 0, first = 0, second = 0, third = 0, group = 0, child = 0;
  uint16_t render = 0, code1 = 0, code2 = 0, code3 = 0;
  uint8_t op[4] = {};
  uint8_t word14[4] = {};
  uint8_t special = 0;
  uint32_t extra = 0;
  uint8_t marks[2] = {};
  size_t size = 0;
};

struct Mdcs {
  uint8_t state = 0;
  uint32_t id = 0;
  uint8_t attributes = 0, flag = 0;
  std::vector<uint32_t> elements;
  std::vector<uint8_t> colour;
  int colour_attribute = -1;
};

struct RawImage {
  uint32_t id = 0;
  uint16_t flags = 0;
  std::vector<uint8_t> extra, data;
};

struct RocImage {
  uint32_t id = 0;
  uint16_t flags = 0;
  uint32_t next = 0;
  uint8_t first_channel = 0, part_channels = 0;
  std::vector<uint8_t> extra;
  uint16_t across = 0, down = 0;
  uint8_t alpha = 0, channels = 0, bits = 0, mode = 0, level = 0;
  uint32_t qtables[6] = {};
  float scale = 0;
  uint16_t codec_max = 0;
  int transform = -1;
  std::vector<Partition> partitions;
};

struct Images {
  uint8_t raw_flag = 0, roc_flag = 0;
  uint32_t raw_count = 0, roc_count = 0;
  std::vector<RawImage> raw;
  std::vector<std::vector<uint16_t>> qtables;  // 64 values each, in the order written
  std::vector<uint8_t> codec_header;
  std::vector<RocImage> roc;
  size_t size = 0;
  size_t qtable_offset = 0, qtable_bytes = 0;  // where the q-table block lies in the stream
};

struct Task {
  uint8_t tag = 0;
  uint16_t strip = 0;
  uint32_t fill = 0, start = 0, end = 0;
};

struct Strip {
  uint8_t list = 0;
  uint16_t strip = 0;
  uint32_t entries = 0;
  std::vector<Task> tasks;
};

struct Schedule {
  uint32_t bottom = 0, top = 0, buffers = 0, blocks = 0;
  uint32_t slots[7] = {};
  std::vector<Strip> strips;
};

struct FillmapData {
  uint16_t across = 0, down = 0, regions = 0, pixels = 0;
  Partition data;
};

struct Group {
  uint32_t id = 0, parent = 0, ticket_a = 0, ticket_b = 0, word = 0, ref = 0;
  uint8_t convert = 0;
  bool transfer = false;
  size_t size = 0;
};

struct Canvas {
  std::vector<uint8_t> name;             // with its zero byte
  uint8_t stream_flag = 0;
  uint32_t geometry[10] = {};
  uint32_t document = 0, face = 0;
  bool major2 = false;
  uint8_t tile_w_power = 0, tile_h_power = 0;
  uint16_t banded_height = 0, band_count = 0;
  uint32_t mdcs_slots = 0, serial_count = 0, mdcs_chunks = 0;
  uint32_t element_chunks[8] = {};
  uint32_t colour_size = 0, ticket_index = 0;
  std::vector<uint8_t> formats[2];
  std::vector<std::vector<uint8_t>> channel_names;  // empty entry: a missing name
  uint32_t tickets = 0;
  uint32_t deco[3] = {};
  bool blocks = false;
  uint8_t one = 0, grey = 0, bilevel = 0, page_class = 0;
  std::vector<uint8_t> strip_classes;
  size_t size = 0;
};

struct BandedCanvas {
  uint16_t band = 0;
  uint32_t geometry[10] = {};
  uint32_t mdcs_slots = 0, serial_count = 0, mdcs_chunks = 0;
  uint32_t element_chunks[8] = {};
  uint32_t deco[3] = {};
  size_t size = 0;
};

// One canvas stream: a face (whole, or the opening of a banded face) or one band.
struct Section {
  bool face = false, banded_face = false, end_marker = false;
  uint16_t version = 0;
  Canvas canvas;
  BandedCanvas band;
  std::vector<uint16_t> tickets;
  bool has_schedule = false;
  Schedule schedule;
  bool has_fillmap = false;
  FillmapData fillmap;
  std::vector<Mdcs> mdcs;
  std::vector<Level> levels;
  std::vector<Fill> fills;
  std::vector<Group> groups;
  bool has_images = false;
  Images images;
  bool roc_section = false;
  std::vector<uint32_t> roc_limits;
  std::vector<uint8_t> tags;             // record tags in stream order
  bool ended = false;                    // the end byte closed it
};

struct Stream {
  std::vector<uint32_t> value_blocks;    // kind-11 value blocks before canvases
  bool end_of_job = false;
  std::vector<Section> sections;
};

// Reads a whole stream; false with a message naming the offset on the first fault.
bool parse(const std::vector<uint8_t>& bytes, const Side& side, Stream* out, std::string* error);

}  // namespace swfm
