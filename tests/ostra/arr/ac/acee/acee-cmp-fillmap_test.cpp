// The fillmap engine, driver and cluster: every form decoded back by an independent
// reader written from the format, hand-computed one-edge bytes, id classes, rewinding.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "ostra/arr/ac/achd/achd-fmp.h"
#include "tests/ostra/arr/ac/acej/acej-fixture.h"
#include "tests/ostra/arr/ac/achd/achd-fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// An edge as the test describes it: a column for every row from start to end.
struct Path {
  uint32_t id;
  uint32_t start_row;
  std::vector<int> cols;  // cols[0] is the start column
  uint32_t end_row() const { return start_row + static_cast<uint32_t>(cols.size()) - 1; }
};

// The step bytes of a path (runs on column 0 as counts, 255 for a run to the end when asked).
std::vector<int8_t> steps_of(const Path& p, bool use_255) {
  std::vector<int8_t> s;
  // Transitions, one fewer than the columns: a path of a single column yields no step bytes at
  // all.
  const size_t t_max = p.cols.size() - 1;
  int cur = p.cols[0];
  bool after_run = false;
  for (size_t t = 0; t < t_max;) {
    // Arriving on column 0 always costs a run count, even a zero one, before the next step.
    // Columns {0, 0, 0, 4, 4} give the bytes {2, 4, 0}: two more rows on column 0, a step of +4,
    // then a step of 0. after_run stops a second count from being written where the first one
    // ended.
    if (cur == 0 && !after_run) {
      size_t k = 0;
      while (t + k < t_max && p.cols[t + k + 1] == 0) ++k;
      // The 255 marker is used only when the run reaches the last transition; a run that ends
      // earlier keeps its real count.
      s.push_back(static_cast<int8_t>(use_255 && t + k == t_max ? 255 : k));
      t += k;
      after_run = true;
      continue;
    }
    s.push_back(static_cast<int8_t>(p.cols[t + 1] - cur));
    cur = p.cols[t + 1];
    ++t;
    after_run = false;
  }
  return s;
}

// Reads the tile back, least significant bit first.
struct Reader {
  Bytes b;
  size_t pos = 0;
  uint32_t get(uint32_t n) {
    uint32_t v = 0;
    // Positions past the last byte read as zero bits, so a tile that is too short shows up as
    // wrong values and not as an out-of-range access.
    for (uint32_t i = 0; i < n; ++i, ++pos) v |= ((pos / 8 < b.size() ? b[pos / 8] >> (pos % 8) : 0) & 1u) << i;
    return v;
  }
  void align() { pos = (pos + 7) / 8 * 8; }
  // Undoes one step code and returns the new column. The leading ones give the distance, a zero
  // closes them and a sign bit follows, so 1101 means two to the left. Four ones have no closing
  // zero or sign: the next x bits are the column itself and from is ignored.
  int step(int from, uint32_t x) {
    if (!get(1)) return from;
    int ones = 1;
    while (ones < 4 && get(1)) ++ones;
    if (ones == 4) return static_cast<int>(get(x));
    return get(1) ? from - ones : from + ones;
  }
};

// Id widths in bits, indexed by the two-bit class in the tile header. The tables differ only in
// the widest class, 24 bits against 20.
constexpr uint8_t kLengths[4] = {3, 10, 16, 24};
constexpr uint8_t kShort[4] = {3, 10, 16, 20};

// Width of the row-0 count: the smallest b with 2^b >= n, but at least 1, so n = 5 gives 3 and n =
// 9 gives 4. With full set, or n not below the tile width, it is the x column bits.
uint32_t count_width(uint32_t n, uint32_t x, uint32_t w, bool full) {
  if (full || n >= w) return x;
  uint32_t b = 1;
  while ((1u << b) < n) ++b;
  return n <= 2 ? 1 : b;
}

// Decodes a tile of the given form into paths (and the MDCS flag).
std::vector<Path> read_tile(const Bytes& bytes, bool compressed, bool streamed, bool had, bool short_ids, uint8_t* mdcs) {
  Reader r{bytes};
  const uint32_t x = 6, rb = 6, w = 64;
  std::vector<Path> out;
  if (!compressed) {
    *mdcs = static_cast<uint8_t>(r.get(8));
    const uint32_t n = r.get(16);
    for (uint32_t i = 0; i < n; ++i) out.push_back({r.get(24), 0, {0}});
    // A tile of one edge stores nothing after its id, so the path keeps the placeholder start (0,
    // 0) and the caller compares ids only.
    if (n < 2) return out;
    for (Path& p : out) {
      p.start_row = r.get(8);
      p.cols = {static_cast<int>(r.get(8))};
      const uint32_t end = r.get(8);
      bool after_run = false;
      for (uint32_t row = p.start_row; row < end;) {
        // Mirrors steps_of(): a count is read once on reaching column 0, and the entry after it is
        // a column again. Without after_run the loop would take that column for another count.
        if (p.cols.back() == 0 && !after_run) {
          const uint32_t k = r.get(8);
          for (uint32_t i = 0; i < k; ++i) p.cols.push_back(0);
          row += k;
          after_run = true;
        } else {
          // The byte form stores the column reached, not the distance moved, so nothing is added
          // to the previous column.
          p.cols.push_back(static_cast<int>(r.get(8)));
          ++row;
          after_run = false;
        }
      }
    }
    return out;
  }
  r.get(2);
  *mdcs = static_cast<uint8_t>(r.get(1));
  const uint32_t n = r.get(x + rb);
  // Counts the edges on row 0 beyond the first, which is known to start there. Three edges on row
  // 0 give 2, and only edges with an index above 2 then carry a start row.
  const uint32_t row0 = n > 1 ? r.get(count_width(n, x, w, had)) : 0;
  const uint32_t l = (short_ids ? kShort : kLengths)[r.get(2)];
  std::vector<uint32_t> ends;
  if (!streamed) {
    for (uint32_t i = 0; i < n; ++i) out.push_back({r.get(l), 0, {0}});
    // In this form all ids come first and the edge data starts on the next byte boundary. The
    // streamed form below interleaves ids with starts and ends and has no such padding.
    r.align();
    if (n < 2) return out;
    for (uint32_t i = 0; i < n; ++i) {
      Path& p = out[i];
      // The first edge has no stored start, as it lies at (0, 0); only its end row follows.
      if (i != 0) {
        p.start_row = i > row0 ? r.get(rb) : 0;
        p.cols = {static_cast<int>(r.get(x))};
      }
      const uint32_t end = r.get(rb);
      bool after_run = false;
      for (uint32_t row = p.start_row; row < end;) {
        if (p.cols.back() == 0 && !after_run) {
          const uint32_t k = r.get(rb);
          for (uint32_t j = 0; j < k; ++j) p.cols.push_back(0);
          row += k;
          after_run = true;
        } else {
          p.cols.push_back(r.step(p.cols.back(), x));
          ++row;
          after_run = false;
        }
      }
    }
    return out;
  }
  // All starts and end rows come before any step, since the steps of different edges are mixed row
  // by row afterwards.
  for (uint32_t i = 0; i < n; ++i) {
    Path p{r.get(l), 0, {0}};
    if (n == 1) {
      out.push_back(p);
      return out;
    }
    p.start_row = i > row0 ? r.get(rb) : 0;
    if (i != 0) p.cols = {static_cast<int>(r.get(x))};
    ends.push_back(r.get(rb));
    out.push_back(p);
  }
  // Row by row, as the list of active edges evolves.
  struct Active {
    uint32_t i;
    // Row on which the current run on column 0 ends, or -1 before the first run.
    int run_end;
  };
  std::vector<Active> list;
  uint32_t cursor = 0;
  // Moves one edge from row to row + 1. Inside a run it consumes no bits. On column 0 with no run
  // ending here it reads a new count: k = 3 on row 10 sets run_end to 13, so rows 10 to 12 each
  // add a 0. On row 13 run_end equals row, and the step that leaves column 0 is read. A count of 0
  // falls straight through to that step.
  auto transition = [&](Active& a, uint32_t row) {
    Path& p = out[a.i];
    const int cur = p.cols.back();
    if (cur == 0) {
      if (a.run_end > static_cast<int>(row)) {
        p.cols.push_back(0);
        return;
      }
      if (a.run_end < static_cast<int>(row)) {
        const uint32_t k = r.get(rb);
        a.run_end = static_cast<int>(row + k);
        if (k != 0) {
          p.cols.push_back(0);
          return;
        }
      }
    }
    p.cols.push_back(r.step(cur, x));
  };
  // Inserts the edges that start on this row left of bound, in front of position at, and reads the
  // first transition of each at once unless it also ends here. This relies on edges being sorted
  // by row and column, so cursor never has to go back. The result is the index of the entry that
  // was at the insertion point, which has moved.
  auto introduce = [&](size_t at, int bound, uint32_t row) {
    while (cursor < n && out[cursor].start_row == row && out[cursor].cols[0] < bound) {
      list.insert(list.begin() + static_cast<long>(at), Active{cursor, -1});
      if (row != ends[cursor]) transition(list[at], row);
      ++at;
      ++cursor;
    }
    return at;
  };
  for (uint32_t row = 0; row < 64; ++row) {
    for (size_t k = 0; k < list.size();) {
      if (row < ends[list[k].i]) {
        // New edges go in before the current edge moves, so the bound is its column on this row.
        // Working by index matters here, because the insertion can reallocate list.
        if (cursor < n && out[cursor].start_row == row) k = introduce(k, out[list[k].i].cols.back(), row);
        transition(list[k], row);
        ++k;
      } else {
        // k stays put, as the next entry has slid into this place.
        list.erase(list.begin() + static_cast<long>(k));
      }
    }
    // Every column is below w, so this takes all the starts left on this row, to the right of the
    // last active edge.
    introduce(list.size(), static_cast<int>(w), row);
  }
  return out;
}

struct FillmapStore {
  acej_test::Services s;
  ARR_ReceptorCapabilities render = achd_test::render_caps();
  ACHD_Inst* achd = nullptr;
  ACHD_FmpRecord rec{};
  ACHD_CmpHandle handle{};

  FillmapStore(bool compress, bool stream) {
    ARR_RocCapabilities& c = render.apc_RocCaps;
    c.acc_CompressFillmap = compress;
    c.acc_StreamFillmap = stream;
    if (!compress) c.acc_LmarCompatible = false;
    achd = ACHD_fmp_inst_create(s.alloc, s.tios, s.store, nullptr, 1, 1, nullptr, &s.err.gid_Base, &c, 300);
    EXPECT_NE(achd, nullptr);
    rec.afr_Store = s.store;
    ACHD_ImgJob& j = rec.afr_Job;
    j.aij_ColourChannels = 3;
    j.aij_BitsPerSample = 8;
    j.aij_DescFlag = 1;
    // Six bits address 64 columns and rows; read_tile() has the same x, rb and w fixed and must
    // change with them.
    j.aij_ColumnBits = j.aij_RowBits = 6;
    j.aij_TileWidth = j.aij_TileHeight = 64;
  }
  // A test that stops early leaves the writer open, so it is ended first. The instance goes last
  // because the two calls before it still use it.
  ~FillmapStore() {
    if (handle.ach_Writer) ACHD_cmp_fillmap_end(achd, &handle);
    ACHD_delete_fillmap(achd, &rec);
    ACHD_destroy(achd);
  }
  bool begin(uint32_t tiles, bool spooling) {
    return ACHD_cmp_fillmap_begin(achd, &rec, 7, 1, 0, 8, 1, tiles, spooling ? 1 : 0, 0, 0, &handle, &s.err.gid_Base);
  }
  Bytes channel(uint32_t tile) { return acej_test::tile_bytes(s, &rec.afr_Job, tile, 0); }
};

struct Built {
  std::vector<Path> paths;
  std::vector<std::vector<int8_t>> steps;
  std::vector<ACEE_FmpEdge> edges;
  ACEE_FmpTile tile{};
  // Rebuilds the whole chain from paths: edges point into steps, and tile points into edges. Call
  // it again after changing paths. Even ids use the 255 marker for a run to the end and odd ids
  // the plain count, so both spellings get tested.
  void finish(uint32_t first_word = 0) {
    steps.clear();
    edges.clear();
    for (const Path& p : paths) steps.push_back(steps_of(p, p.id % 2 == 0));
    for (size_t i = 0; i < paths.size(); ++i) {
      const Path& p = paths[i];
      edges.push_back(ACEE_FmpEdge{p.id, static_cast<uint16_t>(p.cols[0]), static_cast<uint16_t>(p.cols.size() - 1), 0,
                                   0, p.start_row, steps[i].data()});
    }
    tile = ACEE_FmpTile{first_word, static_cast<uint32_t>(edges.size()), edges.data()};
  }
};

// Random edges of a 64 x 64 tile, ordered by start row then start column, the first at (0, 0).
Built random_tile(std::mt19937& rng, uint32_t n, uint32_t max_id) {
  Built b;
  std::vector<std::pair<uint32_t, int>> starts = {{0, 0}};
  while (starts.size() < n) {
    // About a third of the draws are forced to row 0, so that the row-0 count is rarely trivial.
    const uint32_t row = rng() % 3 == 0 ? 0 : rng() % 64;
    const int col = static_cast<int>(rng() % 64);
    if (row == 0 && col == 0) continue;
    // Starts must be distinct, so n must not exceed the 4096 cells of the tile or the loop would
    // not end.
    if (std::find(starts.begin(), starts.end(), std::make_pair(row, col)) != starts.end()) continue;
    starts.push_back({row, col});
  }
  // Pairs compare by row and then column, which is the order the row-0 count and the streamed
  // reader depend on.
  std::sort(starts.begin(), starts.end());
  for (auto [row, col] : starts) {
    Path p{static_cast<uint32_t>(rng() % max_id), row, {col}};
    // At most 63 - row transitions, which keeps the end row within the tile; 0 gives an edge that
    // ends on its start row.
    const uint32_t len = rng() % (64 - row);
    for (uint32_t t = 0; t < len; ++t) {
      int c = p.cols.back();
      const uint32_t k = rng() % 10;
      // Three in ten moves go to column 0 to provoke runs, five are short moves of up to 3
      // columns, and two are jumps that mostly need the escape code.
      c = k < 3 ? 0 : k < 8 ? c + static_cast<int>(rng() % 7) - 3 : static_cast<int>(rng() % 64);
      p.cols.push_back(std::clamp(c, 0, 63));
    }
    b.paths.push_back(p);
  }
  b.finish();
  return b;
}

TEST(AceeFillmap, EveryFormReadsBackToItsEdges) {
  struct Form {
    const char* name;
    bool compress, stream;
  };
  for (const Form f : {Form{"bytes", false, false}, Form{"compressed", true, false}, Form{"streamed", true, true}}) {
    for (uint32_t seed : {1u, 2u, 3u, 4u}) {
      SCOPED_TRACE(testing::Message() << f.name << " seed " << seed);
      FillmapStore st(f.compress, f.stream);
      ASSERT_TRUE(st.begin(3, f.stream));
      std::mt19937 rng(seed);
      std::vector<Built> tiles;
      // Tile 0 takes the one-edge form, tile 1 has 2 to 41 edges with ids below 900, and tile 2
      // draws ids that can need more than 16 bits.
      for (uint32_t t = 0; t < 3; ++t) tiles.push_back(random_tile(rng, t == 0 ? 1 : 2 + rng() % 40, t == 2 ? 70000 : 900));
      for (uint32_t t = 0; t < 3; ++t) {
        // Built again in its final place, so the raw pointers refer to this element's own vectors
        // even if the Built was copied on the way.
        tiles[t].finish();
        ACHD_SourceDesc d{0, &tiles[t].tile};
        ASSERT_TRUE(ACHD_cmp_fillmap_tile(st.achd, &st.handle, t, &d)) << t;
      }
      ASSERT_TRUE(ACHD_cmp_fillmap_end(st.achd, &st.handle));
      for (uint32_t t = 0; t < 3; ++t) {
        // Starts at a value the test does not expect, so a flag that was never read cannot pass as
        // 0.
        uint8_t mdcs = 9;
        const std::vector<Path> got = read_tile(st.channel(t), f.compress, f.stream, f.compress, f.compress, &mdcs);
        EXPECT_EQ(mdcs, 0);
        const std::vector<Path>& want = tiles[t].paths;
        ASSERT_EQ(got.size(), want.size()) << t;
        for (size_t i = 0; i < want.size(); ++i) {
          EXPECT_EQ(got[i].id, want[i].id) << t << " edge " << i;
          if (want.size() == 1) continue;  // one edge: nothing but its id
          EXPECT_EQ(got[i].start_row, want[i].start_row) << t << " edge " << i;
          EXPECT_EQ(got[i].cols, want[i].cols) << t << " edge " << i;
        }
      }
      EXPECT_GE(st.rec.afr_Job.aij_MaxRegions, 2u);
    }
  }
}

uint32_t header_bits(FillmapStore& st, size_t from, uint32_t n) {
  Reader r{st.channel(0)};
  r.pos = from;
  return r.get(n);
}

TEST(AceeFillmap, IdClassesAndHeaderCases) {
  struct Case {
    bool had_form;
    std::vector<uint32_t> ids;
    uint32_t id_class;
  };
  // The largest id sets the class for the whole tile, wherever it stands: 1023 is the last to fit
  // 10 bits, 1024 moves its neighbour 3 to 16 bits as well, 65535 is the last to fit those, and
  // 70000 needs 20.
  const Case cases[] = {
      {true, {5, 1023}, 1}, {true, {1024, 3}, 2}, {true, {70000}, 3}, {true, {65535, 7}, 2},
  };
  for (const Case& c : cases) {
    FillmapStore st(true, false);
    ASSERT_TRUE(st.begin(1, false));
    Built b;
    for (size_t i = 0; i < c.ids.size(); ++i) b.paths.push_back({c.ids[i], 0, {static_cast<int>(i * 10), static_cast<int>(i * 10)}});
    b.finish();
    ACHD_SourceDesc d{0, &b.tile};
    ASSERT_TRUE(ACHD_cmp_fillmap_tile(st.achd, &st.handle, 0, &d));
    ASSERT_TRUE(ACHD_cmp_fillmap_end(st.achd, &st.handle));
    const size_t class_at = 3 + 12 + (c.ids.size() > 1 ? 6 : 0);  // prefix, count, row-0 count (X bits: HAD)
    EXPECT_EQ(header_bits(st, class_at, 2), c.id_class) << c.ids[0];
    EXPECT_EQ(header_bits(st, class_at + 2, kShort[c.id_class]), c.ids[0]);
  }
  // Three edges on row 0: the row-0 count is 2.
  FillmapStore st(true, false);
  ASSERT_TRUE(st.begin(1, false));
  Built b;
  for (int i = 0; i < 3; ++i) b.paths.push_back({1, 0, {i * 5, i * 5}});
  b.finish();
  ACHD_SourceDesc d{0, &b.tile};
  ASSERT_TRUE(ACHD_cmp_fillmap_tile(st.achd, &st.handle, 0, &d));
  ASSERT_TRUE(ACHD_cmp_fillmap_end(st.achd, &st.handle));
  EXPECT_EQ(header_bits(st, 3, 12), 3u);
  EXPECT_EQ(header_bits(st, 15, 6), 2u);
}

TEST(AceeFillmap, IdsBeyondTheirFieldFailTheTile) {
  // 1 << 20 is the first value that no longer fits the widest field, 20 bits in this form; the
  // other is the largest 32-bit id.
  for (uint32_t id : {1u << 20, 0xFFFFFFFFu}) {
    FillmapStore st(true, false);
    ASSERT_TRUE(st.begin(1, false));
    Built b;
    b.paths.push_back({id, 0, {0}});
    b.finish();
    ACHD_SourceDesc d{0, &b.tile};
    EXPECT_FALSE(ACHD_cmp_fillmap_tile(st.achd, &st.handle, 0, &d)) << id;
    // Ending still succeeds after a refused tile.
    ASSERT_TRUE(ACHD_cmp_fillmap_end(st.achd, &st.handle));
    EXPECT_TRUE(st.channel(0).empty());  // rewound: the tile holds nothing
  }
}

TEST(AceeFillmap, RunAndByteFormCases) {
  // A column-0 edge of 7 transitions whose step byte is 255: the run count 7 alone.
  {
    FillmapStore st(true, false);
    ASSERT_TRUE(st.begin(1, false));
    Built b;
    b.paths.push_back({2, 0, {0, 0, 0, 0, 0, 0, 0, 0}});
    b.paths.push_back({3, 0, {20, 20}});
    b.finish();
    // The even id makes steps_of() write the marker in place of the count 7.
    ASSERT_EQ(b.steps[0], (std::vector<int8_t>{static_cast<int8_t>(255)}));
    ACHD_SourceDesc d{0, &b.tile};
    ASSERT_TRUE(ACHD_cmp_fillmap_tile(st.achd, &st.handle, 0, &d));
    ASSERT_TRUE(ACHD_cmp_fillmap_end(st.achd, &st.handle));
    // Prefix 3, count 12, row-0 count 6, class 2, two 3-bit ids, padded to 32; then end row 7 and the run 7.
    EXPECT_EQ(header_bits(st, 32, 6), 7u);
    // The stream carries the count worked out from the rows, not the marker, which would not fit
    // in 6 bits.
    EXPECT_EQ(header_bits(st, 38, 6), 7u);
  }
  // Byte form with 8 column bits: a step of -3 from column 2 writes the column 255.
  {
    FillmapStore st(false, false);
    st.rec.afr_Job.aij_ColumnBits = 8;
    st.rec.afr_Job.aij_TileWidth = 256;
    ASSERT_TRUE(st.begin(1, false));
    Built b;
    b.paths.push_back({1, 0, {0, 0}});
    // Column -1 is deliberate: the difference -3 from column 2 wraps to 255 in a byte.
    b.paths.push_back({2, 0, {2, -1}});
    b.finish();
    ACHD_SourceDesc d{0, &b.tile};
    ASSERT_TRUE(ACHD_cmp_fillmap_tile(st.achd, &st.handle, 0, &d));
    ASSERT_TRUE(ACHD_cmp_fillmap_end(st.achd, &st.handle));
    const Bytes got = st.channel(0);
    // MDCS, count, two ids; edge 0: rows and column, run 1; edge 1: 0, 2, 1, then 255.
    const Bytes want = {0, 2, 0, 1, 0, 0, 2, 0, 0, 0, 0, 1, 1, 0, 2, 1, 255};
    EXPECT_EQ(got, want);
  }
}

TEST(AceeFillmap, OneEdgeFormBytes) {
  for (bool compress : {true, false}) {
    FillmapStore st(compress, false);
    ASSERT_TRUE(st.begin(2, false));
    ACEE_cmp_fmp_engine_set_partial_update(ACHD_cmp_fmp_engine(&st.handle), 1);
    // No edge array at all: the tile's first word supplies the id, and the bytes expected below
    // still hold an edge count of 1.
    ACEE_FmpTile t{5, 0, nullptr};
    ACHD_SourceDesc d{0, &t};
    ASSERT_TRUE(ACHD_cmp_fillmap_tile(st.achd, &st.handle, 0, &d));
    ACEE_FmpTile big{1000, 0, nullptr};  // an id of 8 or more keeps its bits
    ACHD_SourceDesc d2{0, &big};
    ASSERT_TRUE(ACHD_cmp_fillmap_tile(st.achd, &st.handle, 1, &d2));
    ASSERT_TRUE(ACHD_cmp_fillmap_end(st.achd, &st.handle));
    // In the compressed bytes 0x08 is the count 1 starting at bit 3. Class 0 takes bits 15 and 16,
    // and the 3-bit id 5 starts at bit 17, which makes the last byte 0x0A.
    EXPECT_EQ(st.channel(0), compress ? (Bytes{0x08, 0x00, 0x0A}) : (Bytes{0x00, 0x01, 0x00, 0x05, 0x00, 0x00}));
    if (compress) {
      EXPECT_EQ(header_bits(st, 0, 0), 0u);
      Reader r{st.channel(1)};
      r.get(3 + 12);
      EXPECT_EQ(r.get(2), 1u);
      EXPECT_EQ(r.get(10), 1000u);
    }
  }
}

TEST(AceeFillmap, OneChannelAndAFailedWriteRewinds) {
  FillmapStore st(true, false);
  ASSERT_TRUE(st.begin(2, false));
  EXPECT_EQ(st.rec.afr_Job.aij_Partition.asj_ChannelCount, 1);
  EXPECT_EQ(st.rec.afr_TilePixels, 4096u);
  std::mt19937 rng(9);
  Built ok = random_tile(rng, 20, 500);
  ACHD_SourceDesc d{0, &ok.tile};
  ASSERT_TRUE(ACHD_cmp_fillmap_tile(st.achd, &st.handle, 0, &d));
  ASBD_PartitionWriter* w = st.handle.ach_Writer;
  // Taken after tile 0 is complete, so it marks the exact place the failed tile has to return to.
  const ASBD_ChannelState before = w->apw_Channels[0];
  // A tile that fails half-way (an id beyond its field, found after the header is begun).
  Built bad = random_tile(rng, 20, 500);
  // Patches the built edge directly; calling finish() afterwards would restore the id from paths.
  bad.edges[5].afe_FillId = 1u << 20;
  ACHD_SourceDesc d2{0, &bad.tile};
  EXPECT_FALSE(ACHD_cmp_fillmap_tile(st.achd, &st.handle, 1, &d2));
  EXPECT_EQ(w->apw_Channels[0].acs_Offset, before.acs_Offset);
  EXPECT_EQ(w->apw_Channels[0].acs_Bit, before.acs_Bit);
  EXPECT_EQ(w->apw_Channels[0].acs_Block, before.acs_Block);
  ASSERT_TRUE(ACHD_cmp_fillmap_end(st.achd, &st.handle));
  uint8_t mdcs = 0;
  // The tile written before the failure must still decode to all its 20 edges.
  EXPECT_EQ(read_tile(st.channel(0), true, false, true, true, &mdcs).size(), 20u);
}

bool flag_odd(void*, uint32_t id) { return id % 2 == 1; }

TEST(AceeFillmap, MdcsFlagFromTheQuery) {
  for (uint32_t odd : {0u, 1u}) {
    FillmapStore st(true, false);
    ASSERT_TRUE(st.begin(1, false));
    // The engine is reached through the handle, so the query is set after begin() and before the
    // first tile.
    ACEE_cmp_fmp_engine_set_mdcs(ACHD_cmp_fmp_engine(&st.handle), nullptr, flag_odd);
    Built b;
    b.paths.push_back({2, 0, {0}});
    // Ids 2 and 4 leave the flag clear, while 2 and 5 set it: one matching edge is enough for the
    // whole tile.
    b.paths.push_back({4 + odd, 0, {9}});
    b.finish();
    ACHD_SourceDesc d{0, &b.tile};
    ASSERT_TRUE(ACHD_cmp_fillmap_tile(st.achd, &st.handle, 0, &d));
    ASSERT_TRUE(ACHD_cmp_fillmap_end(st.achd, &st.handle));
    uint8_t mdcs = 9;
    read_tile(st.channel(0), true, false, true, true, &mdcs);
    EXPECT_EQ(mdcs, odd);
  }
}

}  // namespace
