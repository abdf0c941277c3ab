// An independent reader of the hardware fillmap stream, written from its record
// layouts alone: page header 0x21, then per band 0x22 (band header with image
// positions), 0x24 (strip colour classes), 0x25 (end) and the band's descriptor bytes:
// the register table, q-tables, ROC image headers 0x23 and tile data. Every size,
// offset and table is checked against the bytes; nothing is shared with the writers.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace fillmap_stream {

struct PageHeader {
  uint16_t version = 0;
  std::string name;
  uint32_t face_index = 0, tile_width_power = 0;
  uint32_t width = 0, height = 0, x = 0, y = 0, aligned_x = 0, aligned_y = 0;
  uint32_t band_width = 0, band_height = 0, aligned_band_width = 0, aligned_band_height = 0;
  uint32_t res_x = 0, res_y = 0, planes = 0, depth = 0, channels = 0;
  // Length of the whole page record, with the name's padding and the plane descriptor.
  size_t bytes = 0;
};

// Offsets here have two bases: position counts from the band record, while chunk offsets count
// from Band::chunk_start.
struct RocImage {
  size_t position = 0;  // from the band record's start
  uint32_t across = 0, down = 0, channels = 0, depth_code = 0, colour_code = 0;
  std::vector<uint32_t> qtables;         // chunk offsets, 0 for none
  // A tile's data ends where the next tile's begins, so two equal neighbours mean a tile without
  // data.
  std::vector<uint32_t> tiles[2];        // chunk offsets of each tile's data, per channel
  uint32_t end = 0;                      // chunk offset of the end of the data
  std::vector<uint16_t> row_counts;      // channel-1 tiles with data, per tile row
};

struct Band {
  size_t start = 0;  // offset of the 0x22 record in the stream
  uint16_t version = 0;
  uint32_t last = 0;
  uint32_t width = 0, height = 0, x = 0, y = 0, aligned_x = 0, aligned_y = 0;
  uint32_t band_width = 0, band_height = 0, aligned_band_width = 0, aligned_band_height = 0;
  uint32_t total = 0;
  std::vector<uint32_t> positions;
  uint8_t class_flags = 0;
  uint16_t class_version = 0;
  uint32_t strip_height = 0;
  uint8_t largest_class = 0;
  std::vector<uint8_t> classes;
  size_t chunk_start = 0;  // stream offset of descriptor byte 0
  std::vector<std::pair<uint32_t, uint32_t>> registers;  // (offset, value)
  std::vector<uint32_t> trailer;                         // the words after the register list
  std::vector<RocImage> images;
};

struct Stream {
  PageHeader page;
  std::vector<Band> bands;
};

// Walks the stream once from front to back. Each record parser checks a range with Have before it
// reads there, and leaves through Fail at the first mismatch.
class Reader {
 public:
  explicit Reader(const std::vector<uint8_t>& b) : b_(b) {}
  // On false, out may hold the page and the bands read so far, and error() gives the reason. Each
  // band moves the position on by its total, which is at least its own header length, so the loop
  // ends.
  bool Parse(Stream* out) {
    size_t at = 0;
    if (!ParsePage(&at, &out->page)) return false;
    while (at < b_.size()) {
      Band band;
      if (!ParseBand(&at, &band)) return false;
      out->bands.push_back(std::move(band));
      // Stops at the flagged band even when bytes remain, which the next check then reports.
      if (out->bands.back().last) break;
    }
    if (at != b_.size()) return Fail("bytes after the last band");
    if (out->bands.empty() || !out->bands.back().last) return Fail("no band carries the last-band flag");
    return true;
  }
  const std::string& error() const { return error_; }
  // The data of tile i of channel ch (empty when it has none).
  std::vector<uint8_t> Tile(const Band& band, const RocImage& img, int ch, size_t i) const {
    // Channel 1's data follows channel 0's, so the last tile of channel 0 ends at channel 1's
    // first offset, and the last tile of channel 1 ends at img.end.
    const size_t t = img.tiles[0].size();
    uint32_t from = img.tiles[ch][i];
    uint32_t to = i + 1 < t ? img.tiles[ch][i + 1] : (ch == 0 ? img.tiles[1][0] : img.end);
    return Bytes(band.chunk_start + from, band.chunk_start + to);
  }
  // Bytes [from, to) of the stream.
  std::vector<uint8_t> Bytes(size_t from, size_t to) const {
    // Does no range check: from must not exceed to, nor to the stream's size. Tile meets this with
    // offsets that ParseImage has accepted.
    return std::vector<uint8_t>(b_.begin() + long(from), b_.begin() + long(to));
  }

 private:
  // A reference, not a copy: the vector must outlive the reader and stay unchanged.
  const std::vector<uint8_t>& b_;
  std::string error_;

  // Keeps the first message, and returns false so that a parser can report and leave in one
  // statement.
  bool Fail(const std::string& e) {
    if (error_.empty()) error_ = e;
    return false;
  }
  // Subtracts instead of testing at + n, which could wrap round for a large n.
  bool Have(size_t at, size_t n) const { return at <= b_.size() && n <= b_.size() - at; }
  // Little-endian, with no bounds check of its own. The top byte is widened to unsigned first,
  // since a shift by 24 could reach the sign bit of an int.
  uint32_t U32(size_t at) const {
    return b_[at] | b_[at + 1] << 8 | b_[at + 2] << 16 | uint32_t(b_[at + 3]) << 24;
  }
  uint16_t U16(size_t at) const { return uint16_t(b_[at] | b_[at + 1] << 8); }

  bool ParsePage(size_t* at, PageHeader* p) {
    size_t i = *at;
    if (!Have(i, 5) || b_[i] != 0x21 || b_[i + 1] != 0x03) return Fail("no page header");
    p->version = U16(i + 2);
    // Counts the name's bytes up to a limit of 256, so the longest accepted name has 255 bytes and
    // its terminator.
    size_t n = 0;
    while (Have(i + 4 + n, 1) && b_[i + 4 + n] != 0 && n < 256) ++n;
    if (!Have(i + 4 + n, 1) || n >= 256) return Fail("page name not terminated");
    p->name.assign(reinterpret_cast<const char*>(&b_[i + 4]), n);
    // Rounds the name and its terminator up to a multiple of 4: 3 bytes take 4, while 4 bytes take
    // 8 with three bytes of padding.
    size_t f = i + 4 + ((n + 1 + 3) & ~size_t{3});
    for (size_t k = i + 4 + n + 1; k < f; ++k)
      if (!Have(k, 1) || b_[k] != 0) return Fail("page name padding not zero");
    if (!Have(f, 60)) return Fail("page header cut short");
    uint32_t* fields[] = {&p->face_index, &p->tile_width_power, &p->width, &p->height, &p->x, &p->y,
                          &p->aligned_x, &p->aligned_y, &p->band_width, &p->band_height,
                          &p->aligned_band_width, &p->aligned_band_height, &p->res_x, &p->res_y, &p->planes};
    for (size_t k = 0; k < 15; ++k) *fields[k] = U32(f + 4 * k);
    f += 60;
    // Multiplies as size_t so that a huge plane count from the stream can't wrap in 32 bits and
    // pass.
    if (!Have(f, 8 * size_t{p->planes})) return Fail("plane descriptors cut short");
    if (p->planes != 1) return Fail("expected one plane");
    p->depth = U32(f);
    p->channels = U32(f + 4);
    f += 8 * size_t{p->planes};
    p->bytes = f - i;
    *at = f;
    return true;
  }

  bool ParseBand(size_t* at, Band* band) {
    const size_t s = *at;
    band->start = s;
    // The fixed part is 56 bytes: tag and version, the last-band flag, eleven words from offset 8
    // and the image count at offset 52.
    if (!Have(s, 56) || b_[s] != 0x22 || b_[s + 1] != 0x03) return Fail("no band header at " + std::to_string(s));
    band->version = U16(s + 2);
    band->last = U32(s + 4);
    uint32_t* fields[] = {&band->width, &band->height, &band->x, &band->y, &band->aligned_x, &band->aligned_y,
                          &band->band_width, &band->band_height, &band->aligned_band_width,
                          &band->aligned_band_height, &band->total};
    for (size_t k = 0; k < 11; ++k) *fields[k] = U32(s + 8 + 4 * k);
    const uint32_t n = U32(s + 52);
    if (!Have(s, 56 + 4 * size_t{n})) return Fail("image positions cut short");
    for (uint32_t k = 0; k < n; ++k) band->positions.push_back(U32(s + 56 + 4 * k));
    size_t c = s + 56 + 4 * size_t{n};
    if (!Have(c, 13) || b_[c] != 0x24) return Fail("no strip-class record");
    band->class_flags = b_[c + 1];
    band->class_version = U16(c + 2);
    band->strip_height = U32(c + 4);
    const uint32_t strips = U32(c + 8);
    band->largest_class = b_[c + 12];
    // The 13 fixed bytes plus one per strip, rounded up to a multiple of 4: 3 strips give 16
    // without padding, 4 strips give 20 with three zero bytes.
    const size_t class_bytes = (size_t{strips} + 16) & ~size_t{3};
    if (!Have(c, class_bytes)) return Fail("strip classes cut short");
    band->classes.assign(b_.begin() + long(c + 13), b_.begin() + long(c + 13 + strips));
    for (size_t k = c + 13 + strips; k < c + class_bytes; ++k)
      if (b_[k] != 0) return Fail("strip-class padding not zero");
    // Recomputed from the strips, so a band without strips must state 0.
    uint8_t largest = 0;
    for (uint8_t v : band->classes) {
      if (v > 5) return Fail("strip class above 5");
      largest = v > largest ? v : largest;
    }
    if (largest != band->largest_class) return Fail("largest class disagrees with the strips");
    size_t e = c + class_bytes;
    if (!Have(e, 4) || b_[e] != 0x25 || b_[e + 1] != 0x03 || U16(e + 2) != band->version)
      return Fail("no end record");
    band->chunk_start = e + 4;
    // The band's total counts from its 0x22 tag, so the records before the descriptor bytes are
    // taken off. The check on total comes first, or the subtraction below could wrap.
    const size_t lead = band->chunk_start - s;
    if (band->total < lead || !Have(s, band->total)) return Fail("band total outside the stream");
    const size_t chunk_bytes = band->total - lead;
    if (!ParseDescriptors(band, chunk_bytes)) return false;
    for (uint32_t k = 0; k < n; ++k) {
      RocImage img;
      // Keeps each image header at or after chunk_start, which ParseImage relies on when it
      // subtracts chunk_start from the header's offset.
      if (band->positions[k] < lead || band->positions[k] >= band->total)
        return Fail("image position outside the band");
      img.position = band->positions[k];
      if (!ParseImage(*band, s + img.position, chunk_bytes, &img)) return false;
      band->images.push_back(std::move(img));
    }
    *at = s + band->total;
    return true;
  }

  // The register table: (offset, value) pairs with ascending offsets 16 * slot, then the
  // trailer words (an optional 1, the address word and 4).
  bool ParseDescriptors(Band* band, size_t chunk_bytes) {
    const size_t d = band->chunk_start;
    if (chunk_bytes < 280) return Fail("descriptor table cut short");
    size_t k = 0;
    // Starts below 0 so that offset 0 is accepted as the first register.
    int64_t previous = -1;
    while (k + 8 <= 280) {
      uint32_t off = U32(d + k), value = U32(d + k + 4);
      // The first word that can't be the next register offset ends the list. It is not consumed,
      // so after offsets 0, 16 and 48 a word 1 becomes the first trailer word.
      if (off % 16 != 0 || off / 16 >= 33 || int64_t{off} <= previous) break;
      band->registers.emplace_back(off, value);
      previous = off;
      k += 8;
    }
    while (k + 4 <= 280) {
      uint32_t w = U32(d + k);
      band->trailer.push_back(w);
      k += 4;
      if (w == 4) break;
    }
    if (band->trailer.empty() || band->trailer.back() != 4) return Fail("register table has no closing word 4");
    // What follows the closing word, up to byte 280, must be zero.
    for (; k < 280; ++k)
      if (b_[d + k] != 0) return Fail("register table padding not zero");
    return true;
  }

  bool ParseImage(const Band& band, size_t h, size_t chunk_bytes, RocImage* img) {
    if (!Have(h, 20) || b_[h] != 0x23 || b_[h + 1] != 0 || U16(h + 2) != 200) return Fail("no ROC image header");
    for (size_t k = 4; k < 16; ++k)
      if (b_[h + k] != 0) return Fail("ROC prefix not zero");
    // Packs the geometry from the low end: 2 fixed bits, 12 for across, 12 for down, 3 for
    // channels and 3 for the depth code. 0x2800800D gives 3 across, 2 down, 2 channels and depth
    // code 1.
    const uint32_t g = U32(h + 16);
    if ((g & 3) != 1) return Fail("geometry word low bits");
    img->across = g >> 2 & 0xFFF;
    img->down = g >> 14 & 0xFFF;
    img->channels = g >> 26 & 7;
    img->depth_code = g >> 29;
    const size_t c = img->channels, t = size_t{img->across} * img->down;
    // The fields take 32 + 4c + 8t + 2 * down bytes, rounded up to a multiple of 16. With 3
    // across, 2 down and 2 channels, t is 6 and the 92 bytes become 96. This must be known before
    // the tables are read, since their lengths come from the stream.
    const size_t header = ((img->down + c * 2) * 2 + 47 + t * 8) & ~size_t{15};
    if (!Have(h, header)) return Fail("ROC header cut short");
    for (size_t k = 0; k < c; ++k) img->qtables.push_back(U32(h + 20 + 4 * k));
    img->colour_code = U32(h + 20 + 4 * c);
    if (U32(h + 24 + 4 * c) != 0) return Fail("word after the colour code");
    const size_t data_base = h - band.chunk_start;  // chunk offset of the header
    for (int ch = 0; ch < 2; ++ch)
      for (size_t i = 0; i < t; ++i) img->tiles[ch].push_back(U32(h + 28 + 4 * c + 4 * (ch * t + i)));
    img->end = U32(h + 28 + 4 * c + 8 * t);
    std::vector<uint16_t> rows(img->down, 0);
    for (size_t r = 0; r < img->down; ++r) img->row_counts.push_back(U16(h + 32 + 4 * c + 8 * t + 2 * r));
    // Tables run on without gaps, from channel 0's first tile to the end offset.
    std::vector<uint32_t> all = img->tiles[0];
    // Joins both channels and the end offset into one list, so a single pass also checks the step
    // from one channel to the next. With the first offset past the header and the last inside the
    // band, every tile range lies in the data.
    all.insert(all.end(), img->tiles[1].begin(), img->tiles[1].end());
    all.push_back(img->end);
    for (size_t i = 1; i < all.size(); ++i)
      if (all[i] < all[i - 1]) return Fail("tile tables not monotone");
    if (all.front() < data_base + header) return Fail("tile data inside the header");
    if (img->end > chunk_bytes) return Fail("image data past the band");
    for (size_t i = 0; i < t; ++i) {
      // Counts a tile when its range isn't empty. Offsets 96, 128, 128 and end 160 in a row of
      // three give 2.
      uint32_t next = i + 1 < t ? img->tiles[1][i + 1] : img->end;
      if (next != img->tiles[1][i]) rows[i / img->across]++;
    }
    if (rows != img->row_counts) return Fail("row counts disagree with channel 1's tiles");
    for (uint32_t q : img->qtables)
      if (q != 0 && (q % 4 != 0 || q + 64 > chunk_bytes)) return Fail("q-table outside the band");
    return true;
  }
};

}  // namespace fillmap_stream
