// The edge codec's fillmap engine: fillmap tiles as bit fields in the byte form, the
// compressed form, the streamed (row-interleaved) form and the one-edge form of
// flattened backgrounds.
#include <algorithm>
#include <cstring>

#include "ostra/arr/ac/acee/acee-priv.h"
#include "ostra/arr/ac/acee/acee.h"
#include "ostra/arr/ac/achd/achd-job.h"
#include "ostra/arr/ac/achd/achd.h"
#include "ostra/arr/as/asts/asts.h"
#include "ostra/pell/pell-core/ger/ger.h"
#include "ostra/pell/pell-core/gmm/gmm.h"
#include "ostra/ti/timm/timm.h"

namespace {

constexpr const char* kSourceFile = "ostra\\arr\\ac\\acee\\acee-cmp-fillmap-builder-driver";
constexpr const char* kRevision = "$Revision: 32750 $";
constexpr uint8_t kByteBits = 8;
constexpr uint8_t kAllLeft = 255;        // run count: all transitions left
constexpr uint8_t kFmpBytesPerPixel = 3;
constexpr uint32_t kRegionFieldBytes = sizeof(ACEE_Region) + 4;

// Entry c is the first id too large for class c, and the length tables below are indexed by the
// same class. The searches stop at the last class without testing its entry, so ids too long for
// that class are caught by a separate length check.
constexpr uint32_t kNormalThresholds[kAceeIdClasses] = {8, 1024, 65536, 0xFFFFFFFFu};
constexpr uint32_t kHadThresholds[kAceeIdClasses] = {8, 1024, 65536, 1u << 20};
constexpr uint8_t kNormalLengths[kAceeIdClasses] = {3, 10, 16, 24};
constexpr uint8_t kShortLengths[kAceeIdClasses] = {3, 10, 16, 20};  // HAD and stream-fillmap

ACEE_FmpEngine* fmp(ACHD_Engine* e) { return reinterpret_cast<ACEE_FmpEngine*>(e); }

bool compressed(const ACEE_FmpEngine* e) { return e->afe_Settings->achs_CompressFillmap != 0; }
// The node array is reserved at creation only when the job streams, so the second test keeps the
// row writer from running without its list.
bool streamed(const ACEE_FmpEngine* e) { return e->afe_Job->aij_StreamImage != 0 && e->afe_Nodes; }

struct Out {
  ACEE_FmpEngine* e;
  bool put(uint32_t v, uint8_t n) { return acee_acc_put(&e->afe_Acc, e->afe_Writer, v, n); }
  bool step(int32_t d, uint16_t column) {
    return acee_put_x_step(&e->afe_Acc, e->afe_Writer, e->afe_Job, static_cast<int16_t>(d), column);
  }
};

const ACEE_FmpTile* tile_of(const ACEE_FmpEngine* e) { return static_cast<const ACEE_FmpTile*>(e->afe_Input.asd_Record); }

// Only a job with full-width columns wraps: the mask then turns column 0 moved by -1 into
// kAceeColumnWrap - 1. The mask relies on the wrap being a power of two.
uint16_t moved(const ACEE_FmpEngine* e, int32_t column, int32_t d) {
  int32_t v = column + d;
  if (e->afe_Job->aij_ColumnBits == kAceeFullColumnBits) v &= static_cast<int32_t>(kAceeColumnWrap - 1);
  return static_cast<uint16_t>(v);
}

// Counts the edges after edge 0 that also start on row 0; start rows 0, 0, 0, 4 give 2. The edges
// must be sorted by start row, since the scan stops at the first later one. Empty tiles give 0.
uint32_t row0_after_first(const ACEE_FmpTile* t) {
  uint32_t k = 0;
  while (k + 1 < t->aft_EdgeCount && t->aft_Edges[k + 1].afe_StartRow == 0) ++k;
  return k;
}

// The transitions of one edge in the byte and compressed forms.
bool write_transitions(ACEE_FmpEngine* e, Out& o, const ACEE_FmpEdge& edge) {
  const bool bytes = !compressed(e);
  const uint8_t run_bits = bytes ? kByteBits : e->afe_Job->aij_RowBits;
  const int8_t* p = edge.afe_Steps;
  uint16_t column = edge.afe_StartColumn;
  bool after_run = false;
  for (uint32_t done = 0; done < edge.afe_Transitions;) {
    // At column 0 the step list holds a run count before the next step. after_run lets that step
    // be read although the column is still 0. With 5 transitions and a list starting 2, 3, the
    // count covers two transitions, the third moves to column 3, and two remain.
    if (column == 0 && !after_run) {
      uint32_t k = static_cast<uint8_t>(*p++);
      // The marker is replaced by the real number of transitions left, so the coded count is the
      // true one. A count that overshoots the edge fails the tile.
      if (k == kAllLeft) k = edge.afe_Transitions - done;
      if (done + k > edge.afe_Transitions || !o.put(k, run_bits)) return false;
      done += k;
      after_run = true;
      continue;
    }
    const int32_t d = *p++;
    const uint16_t next = moved(e, column, d);
    // The byte form stores the column reached, while the compressed form stores the step code.
    if (!(bytes ? o.put(next, kByteBits) : o.step(d, next))) return false;
    column = next;
    after_run = false;
    ++done;
  }
  return true;
}

bool write_edge(ACEE_FmpEngine* e, Out& o, const ACEE_FmpEdge& edge, uint32_t i, uint32_t row0) {
  const ACHD_ImgJob* job = e->afe_Job;
  const uint32_t end = edge.afe_StartRow + edge.afe_Transitions;
  if (!compressed(e)) {
    if (!o.put(edge.afe_StartRow & 0xFF, kByteBits) || !o.put(edge.afe_StartColumn & 0xFF, kByteBits) ||
        !o.put(end & 0xFF, kByteBits)) {
      return false;
    }
    return write_transitions(e, o, edge);
  }
  // The compressed form leaves out what the header already tells: edge 0 has no start at all, and
  // edges up to row0 start on row 0, so they carry only a column. The end row is written for each
  // edge.
  if (i != 0) {
    if (i > row0 && !o.put(edge.afe_StartRow, job->aij_RowBits)) return false;
    if (!o.put(edge.afe_StartColumn, job->aij_ColumnBits)) return false;
  }
  return o.put(end, job->aij_RowBits) && write_transitions(e, o, edge);
}

// The streamed form's transition of an active edge at row r.
bool row_transition(ACEE_FmpEngine* e, Out& o, ACEE_FmpEdge& edge, uint32_t r) {
  // An edge at column 0 is inside a run, at its end, or in need of a new count. A count of 2 read
  // on row 3 sets the run end to 5: row 3 writes the count, row 4 writes nothing and row 5 writes
  // the step. A count of 0 is followed by its step on the same row.
  if (edge.afe_StartColumn == 0) {
    if (edge.afe_RunEnd > static_cast<int32_t>(r)) return true;
    if (edge.afe_RunEnd < static_cast<int32_t>(r)) {
      uint32_t k = static_cast<uint8_t>(*edge.afe_Steps++);
      if (k == kAllLeft) k = edge.afe_EndRow - r;
      if (r + k > edge.afe_EndRow) return false;
      edge.afe_RunEnd = static_cast<int16_t>(r + k);
      if (!o.put(k, e->afe_Job->aij_RowBits)) return false;
      if (k != 0) return true;
    }
  }
  const int32_t d = *edge.afe_Steps++;
  const uint16_t next = moved(e, edge.afe_StartColumn, d);
  if (!o.step(d, next)) return false;
  // The edge's own start column and step pointer serve as the read position, so streaming uses up
  // the tile record as it goes.
  edge.afe_StartColumn = next;
  return true;
}

// Links in the edges that start on row r left of bound, placing them before the given node; node 0
// means the end of the list. The edges must be sorted by row and then column, because the cursor
// stops at the first one that does not qualify.
bool introduce(ACEE_FmpEngine* e, Out& o, ACEE_FmpTile* t, uint16_t before, int32_t bound, uint32_t r) {
  while (e->afe_Cursor < t->aft_EdgeCount) {
    ACEE_FmpEdge& c = t->aft_Edges[e->afe_Cursor];
    if (c.afe_StartRow != r || c.afe_StartColumn >= bound) return true;
    if (acee_list_insert_before(&e->afe_List, &c, before) == kAceeNoNode) return false;
    c.afe_EndRow = static_cast<uint16_t>(c.afe_StartRow + c.afe_Transitions);
    // A run end of -1 lies before row 0, so an edge starting at column 0 reads its count on its
    // first row.
    c.afe_RunEnd = -1;
    // The first transition is written here because the caller's walk has already passed this place
    // in the list. An edge without transitions writes nothing and is unlinked on the next row.
    if (r != c.afe_EndRow && !row_transition(e, o, c, r)) return false;
    ++e->afe_Cursor;
  }
  return true;
}

bool write_rows(ACEE_FmpEngine* e, Out& o, ACEE_FmpTile* t) {
  const uint16_t w = e->afe_Job->aij_TileWidth;
  acee_edge_list_init(&e->afe_List, e->afe_Nodes, w, false, nullptr, 0, 0);
  e->afe_Cursor = 0;
  ACEE_ListNode* nodes = e->afe_Nodes;
  for (uint32_t r = 0; r < e->afe_Job->aij_TileHeight; ++r) {
    for (uint16_t n = nodes[0].aln_Next; n != 0;) {
      // The next node is read before the row's work, since the current node may be unlinked.
      const uint16_t following = nodes[n].aln_Next;
      auto* edge = static_cast<ACEE_FmpEdge*>(nodes[n].aln_Shape);
      if (r < edge->afe_EndRow) {
        // Edges that start left of this one's current column go in first, which keeps the codes of
        // a row in left-to-right order.
        if (e->afe_Cursor < t->aft_EdgeCount && t->aft_Edges[e->afe_Cursor].afe_StartRow == r &&
            !introduce(e, o, t, n, edge->afe_StartColumn, r)) {
          return false;
        }
        if (!row_transition(e, o, *edge, r)) return false;
      } else {
        acee_list_remove(&e->afe_List, n);
      }
      n = following;
    }
    if (!introduce(e, o, t, 0, w, r)) return false;
  }
  // An edge the cursor never reached, being out of order or starting outside the tile, fails the
  // tile.
  return e->afe_Cursor == t->aft_EdgeCount;
}

bool write_header(ACEE_FmpEngine* e, Out& o, const ACEE_FmpTile* t, uint8_t id_class) {
  const ACHD_ImgJob* job = e->afe_Job;
  const uint32_t n = t->aft_EdgeCount;
  if (!compressed(e)) {
    if (!o.put(n, kAceeByteCountBits)) return false;
    for (uint32_t i = 0; i < n; ++i) {
      if (!o.put(t->aft_Edges[i].afe_FillId, kAceeByteIdBits)) return false;
    }
    return true;
  }
  const uint8_t x = job->aij_ColumnBits, rb = job->aij_RowBits;
  if (!o.put(n, static_cast<uint8_t>(x + rb))) return false;
  const uint32_t row0 = row0_after_first(t);
  if (n > 1) {
    // row0 is at most n - 1, so the width derived from n holds it: 5 edges need 3 bits for 0 to 4.
    // With one edge or none the field is left out.
    const uint8_t bits = acee_count_bits(x, job->aij_TileWidth, e->afe_Settings->achs_HadFillmap != 0, n);
    if (!o.put(row0, bits)) return false;
  }
  if (!o.put(id_class, kAceeIdClassBits)) return false;
  const uint8_t l = e->afe_IdLengths[id_class];
  if (!streamed(e)) {
    for (uint32_t i = 0; i < n; ++i) {
      if (!o.put(t->aft_Edges[i].afe_FillId, l)) return false;
    }
    // The plain compressed form aligns after the ids, so edge geometry starts on a fresh boundary.
    // The streamed form below mixes ids with geometry and does not align.
    return acee_flush_align(&e->afe_Acc, e->afe_Writer);
  }
  for (uint32_t i = 0; i < n; ++i) {
    const ACEE_FmpEdge& edge = t->aft_Edges[i];
    if (!o.put(edge.afe_FillId, l)) return false;
    if (n == 1) break;
    if (i > row0 && !o.put(edge.afe_StartRow, rb)) return false;
    if (i != 0 && !o.put(edge.afe_StartColumn, x)) return false;
    if (!o.put(edge.afe_StartRow + edge.afe_Transitions, rb)) return false;
  }
  return true;
}

bool encode(ACHD_Engine* engine) {
  ACEE_FmpEngine* e = fmp(engine);
  // The cast is needed because the streamed writer changes the edges while it walks them.
  auto* t = const_cast<ACEE_FmpTile*>(tile_of(e));
  if (!t || (t->aft_EdgeCount > 0 && !t->aft_Edges)) return false;
  uint8_t id_class = 0;
  // An id that does not fit its field would be stored as another id: fail the tile.
  if (!acee_fmp_id_class(e, t, &id_class)) return false;
  Out o{e};
  if (!write_header(e, o, t, id_class)) return false;
  const uint32_t n = t->aft_EdgeCount;
  // A single edge is fully described by its fill id, so no geometry follows the header.
  if (n > 1) {
    if (streamed(e)) {
      if (!write_rows(e, o, t)) return false;
    } else {
      const uint32_t row0 = row0_after_first(t);
      for (uint32_t i = 0; i < n; ++i) {
        if (!write_edge(e, o, t->aft_Edges[i], i, row0)) return false;
      }
    }
  }
  e->afe_Count = n;
  return acee_acc_flush(&e->afe_Acc, e->afe_Writer);
}

bool add_tile(ACHD_Engine* engine, const ACHD_SourceDesc* src) {
  ACEE_FmpEngine* e = fmp(engine);
  if (!src || !src->asd_Record) return false;
  // Only the descriptor is copied, so the record it points to must stay alive until the tile is
  // encoded.
  e->afe_Input = *src;
  const ACEE_FmpTile* t = tile_of(e);
  if (e->afe_MdcsQuery && e->afe_MdcsFlag && t->aft_Edges) {
    for (uint32_t i = 0; i < t->aft_EdgeCount; ++i) {
      if (e->afe_MdcsQuery(e->afe_MdcsStore, t->aft_Edges[i].afe_FillId)) {
        *e->afe_MdcsFlag = 1;
        break;
      }
    }
  }
  return true;
}

// The one-edge form: the background's fill id from the record's first word.
bool add_one_edge(ACHD_Engine* engine, const ACHD_SourceDesc* src) {
  ACEE_FmpEngine* e = fmp(engine);
  if (!src || !src->asd_Record) return false;
  e->afe_Input = *src;
  e->afe_Count = 1;
  return true;
}

bool encode_one_edge(ACHD_Engine* engine) {
  ACEE_FmpEngine* e = fmp(engine);
  const ACEE_FmpTile* t = tile_of(e);
  if (!t) return false;
  // Here the record is read for its first word alone, and its edge array is not touched. An id of
  // 8 is not below the first threshold, so it goes to class 1 with 10 bits.
  const uint32_t id = t->aft_FirstWord;
  Out o{e};
  bool ok = false;
  if (compressed(e)) {
    // The class follows the value, as in the full header: ids of 8 and more keep their bits.
    uint8_t c = 0;
    while (c + 1u < kAceeIdClasses && id >= e->afe_IdThresholds[c]) ++c;
    const uint8_t l = e->afe_IdLengths[c];
    ok = (l >= 32 || id < (1u << l)) && o.put(1, static_cast<uint8_t>(e->afe_Job->aij_ColumnBits + e->afe_Job->aij_RowBits)) &&
         o.put(c, kAceeIdClassBits) && o.put(id, l);
  } else {
    ok = id < (1u << kAceeByteIdBits) && o.put(1, kAceeByteCountBits) && o.put(id, kAceeByteIdBits);
  }
  e->afe_Count = 1;
  return ok && acee_flush_align(&e->afe_Acc, e->afe_Writer);
}

bool begin(ACHD_Engine* engine) {
  ACEE_FmpEngine* e = fmp(engine);
  // Bits left over from an abandoned tile are dropped here. afe_MaxCount is kept, because it spans
  // all tiles of the engine.
  e->afe_Acc = ACEE_BitAcc{0, 0};
  e->afe_Count = 0;
  e->afe_Cursor = 0;
  return true;
}

uint32_t size(ACHD_Engine*) { return 0; }

bool end(ACHD_Engine* engine) {
  ACEE_FmpEngine* e = fmp(engine);
  e->afe_MaxCount = std::max(e->afe_MaxCount, e->afe_Count);
  return true;
}

void destroy(ACHD_Engine* engine) {
  ACEE_FmpEngine* e = fmp(engine);
  if (!e) return;
  // The job must outlive the engine, as the largest edge count is handed over only now. The list
  // nodes share the engine's block and go with the single free.
  e->afe_Job->aij_MaxRegions = std::max(e->afe_Job->aij_MaxRegions, e->afe_MaxCount);
  if (e->afe_PoolMade) ASGS_idx_inst_delete(&e->afe_Pool);
  GMM_free(TIMM_get_gmm(e->afe_Alloc), e);
}

}  // namespace

bool acee_fmp_id_class(const ACEE_FmpEngine* e, const ACEE_FmpTile* t, uint8_t* id_class) {
  // The class only ever rises, so one pass ends at the class of the largest id. With ids 5, 2000
  // and 9 it goes from 0 to 2 and stays there. Empty tiles get class 0.
  uint8_t c = 0;
  for (uint32_t i = 0; i < t->aft_EdgeCount; ++i) {
    while (c + 1u < kAceeIdClasses && t->aft_Edges[i].afe_FillId >= e->afe_IdThresholds[c]) ++c;
  }
  *id_class = c;
  const uint8_t l = compressed(e) ? e->afe_IdLengths[c] : kAceeByteIdBits;
  // The second pass checks each id against the chosen width, which catches ids past the last class
  // and past the byte form's fixed field.
  for (uint32_t i = 0; i < t->aft_EdgeCount; ++i) {
    if (l < 32 && t->aft_Edges[i].afe_FillId >= (1u << l)) return false;
  }
  return true;
}

ACEE_FmpEngine* ACEE_cmp_fmp_engine_create(ACEE_CmpInst* inst, ASBD_PartitionWriter* writer,
                                           const ACHD_CodecSettings* settings, ACHD_ImgJob* job, void* cluster,
                                           uint8_t* mdcs_flag, uint8_t region_pool, uint8_t hw_stream, GER_Inst* err) {
  if (!inst || !settings || !job) return nullptr;
  TIMM_Inst* alloc = writer && writer->apw_Store && writer->apw_Store->asi_Tios
                         ? static_cast<TIMM_Inst*>(ASTS_get(writer->apw_Store->asi_Tios, 0))
                         : nullptr;
  if (!alloc) alloc = inst->aeci_Alloc;
  const uint32_t w = job->aij_TileWidth;
  const bool stream = job->aij_StreamImage != 0;
  // One block holds the engine, then the nodes, then the optional buffers. Node 0 is the list
  // head, so 2w + 1 entries leave 2w for edges.
  const uint64_t nodes = stream ? 2u * w + 1 : 0;
  const uint64_t buffers = region_pool ? 2u * uint64_t{w} * job->aij_TileHeight : 0;
  const uint64_t bytes = sizeof(ACEE_FmpEngine) + nodes * sizeof(ACEE_ListNode) + buffers;
  const GER_Diag diag{GER_location(kAceeCmpFillmapBuilderDriverFileId, __LINE__),
                      "ACEE: failed to allocate mem for ACEE compression engine.", "ACEE_cmp_fmp_engine_create",
                      kSourceFile, kRevision};
  auto* e = static_cast<ACEE_FmpEngine*>(achd_alloc_or_raise(alloc, bytes, err, diag));
  if (!e) return nullptr;
  std::memset(e, 0, bytes);
  job->aij_MaxRegions = 0;
  e->afe_Cluster = cluster;
  e->afe_MdcsFlag = mdcs_flag;
  e->afe_Inst = inst;
  e->afe_Settings = settings;
  e->afe_Writer = writer;
  e->afe_Job = job;
  e->afe_Alloc = alloc;
  e->afe_EdgeMetric = settings->achs_FmpEdgeMetric;
  e->afe_ShortEdges = settings->achs_ShortEdgesFmp;
  e->afe_BytesPerPixel = kFmpBytesPerPixel;
  e->afe_HwStream = hw_stream;
  if (stream) e->afe_Nodes = reinterpret_cast<ACEE_ListNode*>(e + 1);
  const bool had = settings->achs_HadFillmap != 0;
  // HAD changes both thresholds and lengths, while stream-fillmap shortens only the last length.
  // An id of 2^20 or more then still reaches the last class but fails the length check.
  const bool short_ids = had || settings->achs_StreamFillmap != 0;
  std::memcpy(e->afe_IdThresholds, had ? kHadThresholds : kNormalThresholds, sizeof e->afe_IdThresholds);
  std::memcpy(e->afe_IdLengths, short_ids ? kShortLengths : kNormalLengths, sizeof e->afe_IdLengths);
  e->afe_Ops = ACHD_Engine{destroy, begin, add_tile, size, encode, end};
  if (region_pool) {
    if (!ASGS_idx_inst_new_ex(alloc, err, kRegionFieldBytes, nullptr, nullptr, 0, 0, &e->afe_Pool)) {
      GMM_free(TIMM_get_gmm(alloc), e);
      return nullptr;
    }
    e->afe_PoolMade = 1;
  }
  return e;
}

void ACEE_cmp_fmp_engine_set_partial_update(ACEE_FmpEngine* e, uint8_t enable) {
  // Switching on is one-way: a zero argument returns early and does not bring back the full-tile
  // functions.
  if (!enable) return;
  e->afe_Partial = 1;
  e->afe_Ops.aen_AddInput = add_one_edge;
  e->afe_Ops.aen_Run = encode_one_edge;
}

void ACEE_cmp_fmp_engine_set_mdcs(ACEE_FmpEngine* e, void* mdcs_store, ACEE_MdcsFlagFn query) {
  e->afe_MdcsStore = mdcs_store;
  // add_tile asks the query only if a flag pointer was also given when the engine was created.
  e->afe_MdcsQuery = query;
}
