// Edge codec, reading side and shared structures: the decompressor instance, the bit
// cache, the step reader and the active list.
#include <cstring>

#include "ostra/arr/ac/acee/acee-priv.h"
#include "ostra/arr/ac/acee/acee.h"
#include "ostra/arr/ac/achd/achd.h"
#include "ostra/arr/as/aseu/aseu-arr.h"
#include "ostra/pell/pell-core/ger/ger.h"
#include "ostra/pell/pell-core/gmm/gmm.h"
#include "ostra/ti/timm/timm.h"

namespace {

constexpr uint8_t kWordBits = 32;
// A relative step is one to three columns, coded as that many ones; a fourth one announces an
// absolute column instead.
constexpr uint8_t kMaxOnes = 3;

bool read_bit(ACEE_BitCache* c, uint32_t* bit) { return acee_cache_read(c, 1, bit); }

}  // namespace

ACEE_DcmpInst* ACEE_dcmp_inst_create(TIMM_Inst* alloc, GER_Inst* err) {
  const GER_Diag diag{GER_location(kAceeDcmpCommonFileId, __LINE__),
                      "ACEE: Failed to allocate memory for ACEE decomp instance.", "ACEE_dcmp_inst_create",
                      kAceeDcmpSource, kAceeDcmpRevision};
  auto* inst = static_cast<ACEE_DcmpInst*>(achd_alloc_or_raise(alloc, sizeof(ACEE_DcmpInst), err, diag));
  if (!inst) return nullptr;
  inst->aedi_Alloc = alloc;
  return inst;
}

// Null is accepted. The block is freed through the allocator that create stored in it.
void ACEE_dcmp_inst_delete(ACEE_DcmpInst* inst) {
  if (inst) GMM_free(TIMM_get_gmm(inst->aedi_Alloc), inst);
}

// Reads nothing yet. The refill position is a placeholder that acee_cache_drop ignores while no
// bits are held.
void acee_cache_init(ACEE_BitCache* cache, ASBD_PartitionWriter* reader) {
  cache->abc_Reader = reader;
  cache->abc_Bits = 0;
  cache->abc_Count = 0;
  cache->abc_RefillPos = ASBD_StreamPos{kAsbdNoBlock, 0, 0};
}

// Bits come out lowest first. A request for 0 bits yields 0 without a refill, and a failed refill
// leaves the held bits and their count unchanged.
bool acee_cache_read(ACEE_BitCache* c, uint8_t n, uint32_t* out) {
  if (n > kWordBits) return false;
  if (c->abc_Count >= n) {
    // 64-bit intermediates: n may be 32.
    const uint64_t bits = c->abc_Bits;
    *out = static_cast<uint32_t>(bits & ((uint64_t{1} << n) - 1));
    c->abc_Bits = static_cast<uint32_t>(bits >> n);
    c->abc_Count = static_cast<uint8_t>(c->abc_Count - n);
    return true;
  }
  uint32_t fresh = 0;
  ASBD_ChannelState* st = &c->abc_Reader->apw_Channels[kAceeChannel];
  // The position is noted before the word is fetched, because acee_cache_drop has to return to the
  // start of that word.
  if (!ASBD_stream_tell(st, kAceeChannel, &c->abc_RefillPos) ||
      !ASBD_get_bits32(c->abc_Reader, kAceeChannel, &fresh, kWordBits)) {
    return false;
  }
  const uint8_t need = static_cast<uint8_t>(n - c->abc_Count);
  // Held bits are older and stay at the bottom. With 5 held and 12 wanted, the new word moves up
  // by 5, supplies 7 bits and leaves 25.
  const uint64_t wide = uint64_t{c->abc_Bits} | uint64_t{fresh} << c->abc_Count;
  *out = static_cast<uint32_t>(wide & ((uint64_t{1} << n) - 1));
  // need is 32 when the cache was empty and 32 bits are wanted; shifting a 32-bit value that far
  // would be undefined.
  c->abc_Bits = static_cast<uint32_t>(uint64_t{fresh} >> need);
  c->abc_Count = static_cast<uint8_t>(kWordBits - need);
  return true;
}

// Puts the reader on the first unread bit, so that direct reads and seeks can follow cached ones.
// With 20 bits held it returns to the last word and moves 12 bits forward. With none held the
// reader already stands right.
bool acee_cache_drop(ACEE_BitCache* c) {
  if (c->abc_Count > 0) {
    ASBD_ChannelState* st = &c->abc_Reader->apw_Channels[kAceeChannel];
    if (!ASBD_stream_seek(st, kAceeChannel, &c->abc_RefillPos) ||
        !ASBD_seek_pos(st, kAceeChannel, kWordBits - c->abc_Count)) {
      return false;
    }
  }
  c->abc_Bits = 0;
  c->abc_Count = 0;
  return true;
}

// Decodes a boundary's next column. 0 keeps the previous one; 10, 110 and 1110 move by 1, 2 or 3,
// and one more bit gives the direction, 1 for left; 1111 is followed by the column itself. From
// column 10, the bits 1, 1, 0, 1 give 8.
bool acee_get_x_step(ACEE_BitCache* c, uint8_t column_bits, uint16_t tile_width, uint16_t previous,
                     uint16_t* new_column) {
  uint32_t bit = 0;
  if (!read_bit(c, &bit)) return false;
  if (bit == 0) {
    *new_column = previous;
    return true;
  }
  uint32_t ones = 1;
  for (;;) {
    if (!read_bit(c, &bit)) return false;
    if (bit == 0) break;
    if (++ones > kMaxOnes) break;
  }
  int32_t column = 0;
  if (ones > kMaxOnes) {
    uint32_t b = 0;
    if (!acee_cache_read(c, column_bits, &b)) return false;
    column = static_cast<int32_t>(b);
  } else {
    uint32_t left = 0;
    if (!read_bit(c, &left)) return false;
    column = left ? int32_t{previous} - static_cast<int32_t>(ones) : int32_t{previous} + static_cast<int32_t>(ones);
    // At full column width a relative step wraps around the row instead of failing the range check
    // below.
    if (column_bits == kAceeFullColumnBits) {
      column = static_cast<int32_t>(static_cast<uint32_t>(column) & (kAceeColumnWrap - 1));
    }
  }
  // Damaged data must not move a boundary out of the row the painters write.
  if (column < 0 || column >= tile_width) return false;
  *new_column = static_cast<uint16_t>(column);
  return true;
}

// Builds a ring around node 0, which stands for both ends, and chains the rest as free nodes. The
// caller supplies 2 * width + 1 nodes. A previous link of kAceeNoNode marks a node as unlinked.
void acee_edge_list_init(ACEE_ActiveList* list, ACEE_ListNode* nodes, uint16_t width, bool give_descriptors,
                         void* descriptors, uint32_t desc_size, uint32_t desc_count) {
  const uint32_t free_nodes = 2u * width;
  list->aal_Nodes = nodes;
  list->aal_NodeCount = static_cast<uint16_t>(free_nodes + 1);
  list->aal_Described = give_descriptors ? 1 : 0;
  nodes[0] = ACEE_ListNode{nullptr, 0, 0, kAceeSpare};
  for (uint32_t i = 1; i <= free_nodes; ++i) {
    void* shape = nullptr;
    if (give_descriptors && i - 1 < desc_count) shape = static_cast<uint8_t*>(descriptors) + uint64_t{i - 1} * desc_size;
    nodes[i] = ACEE_ListNode{shape, static_cast<uint16_t>(i == free_nodes ? kAceeNoNode : i + 1), kAceeNoNode,
                             kAceeSpare};
  }
  list->aal_FreeHead = free_nodes > 0 ? 1 : kAceeNoNode;
}

// The node returned is in neither list until it is linked. In a described list, a free node
// without a descriptor counts as exhaustion.
uint16_t acee_list_take(ACEE_ActiveList* list) {
  const uint16_t n = list->aal_FreeHead;
  if (n == kAceeNoNode) return kAceeNoNode;
  ACEE_ListNode* nodes = list->aal_Nodes;
  if (list->aal_Described && !nodes[n].aln_Shape) return kAceeNoNode;
  list->aal_FreeHead = nodes[n].aln_Next;
  nodes[n].aln_Next = kAceeNoNode;
  return n;
}

// Passing 0 as before appends at the end, because the ring closes through node 0.
void acee_list_link_before(ACEE_ActiveList* list, uint16_t n, uint16_t before) {
  ACEE_ListNode* nodes = list->aal_Nodes;
  const uint16_t prev = nodes[before].aln_Prev;
  nodes[n].aln_Next = before;
  nodes[n].aln_Prev = prev;
  nodes[prev].aln_Next = n;
  nodes[before].aln_Prev = n;
}

uint16_t acee_list_insert_before(ACEE_ActiveList* list, void* shape, uint16_t before) {
  if (before >= list->aal_NodeCount) return kAceeNoNode;
  const uint16_t n = acee_list_take(list);
  if (n == kAceeNoNode) return kAceeNoNode;
  if (!list->aal_Described) list->aal_Nodes[n].aln_Shape = shape;
  acee_list_link_before(list, n, before);
  return n;
}

// Node 0 and unlinked nodes are ignored, so a repeated removal does no harm. The descriptor stays
// with the node for its next use. The next link is overwritten, so a walker must save it first.
void acee_list_remove(ACEE_ActiveList* list, uint16_t node) {
  ACEE_ListNode* nodes = list->aal_Nodes;
  if (node == 0 || node >= list->aal_NodeCount || nodes[node].aln_Prev == kAceeNoNode) return;
  nodes[nodes[node].aln_Prev].aln_Next = nodes[node].aln_Next;
  nodes[nodes[node].aln_Next].aln_Prev = nodes[node].aln_Prev;
  nodes[node].aln_Prev = kAceeNoNode;
  nodes[node].aln_Next = list->aal_FreeHead;
  list->aal_FreeHead = node;
}
