// ARFS: the fill store of an AR store. Fills are kept in seven tables, one per fill
// kind, and named by a fill id whose top four bits are the kind. Identical flat
// colours share one fill; bitmap fills show images of the store's image store.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ostra/arr/as/asgs/asgs.h"
#include "ostra/convert/arr-colour-value.h"
#include "ostra/convert/arr-pixel-format.h"

struct TIMM_Inst;
struct TIOS_Inst;
struct GER_Inst;
struct AR_Store;
struct ACDI_Inst;
struct ACDI_WriteHandle;
struct ARR_ReceptorCapabilities;
struct ARR_MemEstimator;
struct ARR_GcmInterface;
struct ARCM_ElementStore;

using ARFS_FillId = uint32_t;
inline constexpr uint32_t kArfsNoFill = 0xFFFFFFFFu;
inline constexpr uint32_t kArfsKindShift = 28;
inline constexpr uint32_t kArfsReservedIdBits = 4;
inline constexpr uint32_t kArfsFillKinds = 7;
inline constexpr uint32_t kArfsBucketsInitial = 256;
inline constexpr uint32_t kArfsRecordBytes = 5880;   // what the store record is accounted as
inline constexpr uint32_t kArfsBucketBytes = 2048;
inline constexpr uint32_t kArfsAttrMapBytes = 257;

enum ARFS_FillKind : uint32_t {
  ARFS_FK_PER_CHANNEL = 0,
  ARFS_FK_GRADIENT = 1,
  ARFS_FK_BITMAP = 2,
  ARFS_FK_FLAT = 3,
  ARFS_FK_GRADIENT_EXT = 4,
  ARFS_FK_GRADIENT_FIXED = 5,
  ARFS_FK_GRADIENT_EXT_FIXED = 6,
};

// Record bytes of each kind's table.
inline constexpr uint32_t kArfsKindBytes[kArfsFillKinds] = {224, 512, 376, 64, 624, 512, 624};

constexpr uint32_t ARFS_fill_id_make(uint32_t kind, uint32_t pool_id) {
  return kind << kArfsKindShift | pool_id;
}
constexpr uint32_t ARFS_fill_id_kind(ARFS_FillId id) { return id >> kArfsKindShift; }

// The head of every fill record.
struct ARFS_Fill {
  uint32_t afl_Kind;
  uint32_t afl_PoolId;       // the table's element id, without the kind
  uint8_t afl_Transparent;
  uint8_t afl_Used;          // an element refers to the fill
  uint8_t afl_Attribute;     // ORed into the attributes of level appearances using it
  uint16_t afl_Written;      // 0xFFFF until serialised, then the output's number
  uint32_t afl_SerialId;     // kArfsNoFill until numbered
};

// A two-word object whose second word releases something.
struct ARFS_Releaser {
  void* arl_Context;
  void (*arl_Release)(ARFS_Releaser* self, void* argument);
};

struct ARFS_FillColourCtl {
  uint16_t acc_Code;
  void* acc_TfUser;              // null: no transfer function
  void* acc_TfCallback;
  ARFS_Releaser* acc_Releaser;
  void* acc_ReleaseArg;
  uint8_t acc_TfTrailer;
  uint8_t acc_TfFlag;
  uint32_t acc_ConverterId;      // converter table 1, or none
  uint8_t acc_C0, acc_C1, acc_C2, acc_C3;
};

// Gradient values of kinds 5 and 6 are fixed point with 22 fraction bits.
union ARFS_Real {
  double arr_F;
  int64_t arr_Fx;
};

struct ARFS_GradientStop {
  ARFS_GradientStop* ags_Next;
  ARFS_GradientStop* ags_Prev;
  ARR_ColourValue ags_Start;
  ARR_ColourValue ags_End;
  ARFS_Real ags_StartPos;
  ARFS_Real ags_EndPos;
  uint32_t ags_Word;
  ARFS_Real ags_Slopes[11];      // alpha, then one per channel
};

struct ARFS_PerChannelFill {
  ARFS_Fill apc_Head;
  ARFS_FillColourCtl* apc_Ctl;
  uint32_t apc_Channels;
  double apc_A[8];
  double apc_B[8];
  ARR_ColourValue apc_Base;
  uint32_t apc_P0, apc_P1;
  uint8_t apc_P2;
};

// Kinds 1 and 5 (and the leading part of kinds 4 and 6).
struct ARFS_GradientFill {
  ARFS_Fill agf_Head;
  ARFS_FillColourCtl* agf_Ctl;
  ARFS_GradientStop* agf_Stops;  // one record of the list
  uint32_t agf_StopCount;        // stop positions; the list holds one record fewer
  uint8_t agf_P0;
  uint32_t agf_Type;             // 4 carries the two end stops
  ARFS_GradientStop agf_EndA;
  ARFS_GradientStop agf_EndB;
  ARFS_Real agf_Matrix[6];
  uint8_t agf_P1, agf_P2;
  ARFS_Real agf_Q0;
};

// Kinds 4 and 6.
struct ARFS_GradientExtFill {
  ARFS_GradientFill agx_Base;
  uint32_t agx_Words[2];
  ARFS_Real agx_R[9];
  ARR_ColourValue agx_Colour;
};

struct ARFS_FlatFill {
  ARFS_Fill aff_Head;
  ARR_ColourValue aff_Colour;
};

// Bitmap fill flags.
inline constexpr uint8_t kArfsBmpBound = 0x03;       // first byte: bound to decompression buffers
inline constexpr uint8_t kArfsBmpWholeImage = 0x04;  // first byte: no band test
inline constexpr uint8_t kArfsBmpCreated = 0x09;     // first byte after creation
inline constexpr uint8_t kArfsBmpOwnMask = 0x60;
inline constexpr uint8_t kArfsBmpOwnsBuffer = 0x40;
inline constexpr uint8_t kArfsBmpAlpha = 0x10;       // second byte
inline constexpr uint8_t kArfsBmpKeep = 0x40;        // second byte: never released
inline constexpr uint8_t kArfsBmpSecondBuffer = 0x80;  // second byte

struct ARFS_BitmapFill {
  ARFS_Fill abf_Head;
  void* abf_StripTable;
  float abf_Inverse[6];          // ia, ib, ic, id, tx, ty
  float abf_Transform[6];        // a, b, c, d, tx, ty: image to page
  uint32_t abf_Strips[4];        // s[2b], s[2b+1]: first and last strip of band b
  uint16_t abf_MaxSample;
  uint8_t abf_Flags1;
  uint8_t abf_Flags2;
  uint8_t abf_Zero;
  uint8_t abf_ImageBitsPerSample;
  uint16_t abf_StripsHeld;
  uint32_t abf_TiledRowBytes;
  uint64_t abf_Word;
  uint32_t abf_ImageId;          // kArfsNoFill once the image is gone
  uint32_t abf_CompositeCode;
  uint32_t abf_ImageFormatCode;
  ARR_PixelFormat abf_Format;    // of the image
  uint32_t abf_ConverterId;      // converter table 2, or none
  void* abf_ConverterHandle;
  void* abf_TfUser;
  void* abf_TfCallback;
  ARFS_Releaser* abf_TfReleaser;
  void* abf_TfReleaseArg;
  uint8_t abf_TfTrailer;
  uint8_t abf_BitsPerPixel;
  uint8_t abf_SizeClass;
  uint8_t abf_Reserved;
  uint32_t abf_ArimMarks;
  uint8_t abf_ArimInUse;
  uint8_t abf_MaskFlag;          // 1 for a mask fill
  uint8_t abf_NoMargin;
  uint32_t abf_One;
  uint32_t abf_Region[4];
  uint32_t abf_DecoAddress;
  void* abf_Buffers[2];          // owned pixel buffers
  uint32_t abf_PatternRepeat;
  float abf_PatternScale;        // device lines of one pattern line
  int16_t abf_PatternExtents[2]; // the larger is the first pattern row a schedule walks from
};

static_assert(sizeof(ARFS_BitmapFill) <= kArfsKindBytes[ARFS_FK_BITMAP], "the bitmap pool's records hold a fill");

struct ARFS_Group {
  uint32_t agr_Id;
  uint32_t agr_Parent;           // none for a root
  uint32_t agr_Word;
  int32_t agr_Depth;
  uint8_t agr_Byte;
  uint8_t agr_Convert;
  uint8_t agr_Bytes[2];
  uint8_t agr_Visited;
  int32_t agr_TicketA;
  int32_t agr_TicketB;
  uint32_t agr_RefGroup;
  uint32_t agr_ConverterId;
  ARR_PixelFormat agr_FormatA;
  ARR_PixelFormat agr_FormatB;
  uint32_t agr_GroupWord;
  void* agr_TfUser;
  void* agr_TfCallback;
  uint8_t agr_TfTrailer;
  ARFS_Releaser* agr_TfReleaser;
  void* agr_TfReleaseArg;
  uint32_t agr_Elements[16];     // three, the second may be none, then the counted ones
  int32_t agr_ElementCount;
};

struct ARFS_TransferCtx {
  uint8_t atc_Flag;
  uint8_t* atc_Tables[4];        // 256 entries each, in atc_Block
  uint8_t* atc_Block;
};

struct ARFS_Converter {
  uint32_t acv_SourceTicket;     // ticket-table index
  uint8_t acv_Kind;
  uint8_t acv_Made;
  void* acv_Word;
  uint32_t acv_DestTicket;       // kind 2
  uint8_t acv_Option;
  void* acv_Param;
  ARFS_Releaser* acv_Hook;       // kind 1
  void* acv_HookArg;
  void* acv_Handle;              // null for an identity conversion
};

struct ARFS_ConverterNode {
  ARFS_ConverterNode* acn_Next;
  uint32_t acn_Id;
};

struct ARFS_ConverterTable {
  uint32_t act_Count;
  void* act_Word;
  uint8_t act_One;
  uint8_t act_Flag;
  ARFS_ConverterNode* act_List;
  ASGS_IdxInst act_Pool;
};

struct ARFS_FlatHashEntry {
  uint32_t afh_Hash;
  uint32_t afh_FillId;
  int32_t afh_Class;             // the AR store's flat class after the fill was added
  ARFS_FlatHashEntry* afh_Next;
};

struct ARFS_CsdDigestNode {
  uint32_t acd_TicketId;
  uint32_t acd_CsdKey;
  uint8_t acd_Digest[16];
  ARFS_CsdDigestNode* acd_Next;
};

// The host's colour-conversion interface: word 0 is its context, slot n the n-th
// word after it. The store makes ticket-to-ticket converters (slot 3) and releases
// converter handles (slot 6); the other slots belong to converter kinds nothing makes.
struct ARR_CscInterface {
  void* aci_Context;
  void* aci_Slots1to2[2];
  bool (*aci_MakeBetween)(ARR_CscInterface* csc, void* source, void* dest, uint8_t option,
                          void* word, uint8_t* identity, void** handle);              // 3
  void* aci_Slots4to5[2];
  void (*aci_Release)(void* source, void* handle, ARR_CscInterface* csc);            // 6
};
static_assert(offsetof(ARR_CscInterface, aci_MakeBetween) == 3 * sizeof(void*));
static_assert(offsetof(ARR_CscInterface, aci_Release) == 6 * sizeof(void*));

// The five accessor slots handed to the image store.
using ARFS_AccessorFn = uintptr_t (*)(void* accessor);
inline constexpr int kArfsAccessorSlots = 5;

struct ARFS_Inst {
  TIMM_Inst* afs_Alloc;
  TIOS_Inst* afs_Os;
  ACDI_Inst* afs_Images;                      // or null
  const ARFS_AccessorFn* afs_Accessor;        // its address is the image store's accessor object
  AR_Store* afs_ArStore;
  ASGS_IdxInst afs_Tables[kArfsFillKinds];
  ASGS_PtrInst afs_Stops;                     // f64 stops
  ASGS_PtrInst afs_FixedStops;
  ARFS_GradientStop* afs_StopScratch;
  ASGS_PtrInst afs_ColourCtls;
  ASGS_PtrInst afs_Transfers;
  ARFS_TransferCtx* afs_Transfer;
  uint32_t afs_FillCounts[kArfsFillKinds];
  uint32_t afs_SerialCounters[kArfsFillKinds];
  ASGS_IdxInst afs_Groups;
  uint32_t afs_Finalised;                     // bitmap fills finalised
  ARFS_ConverterTable afs_Converters[3];
  void* afs_HostWords[2];                     // colour-conversion and colour-management interfaces
  uint8_t afs_Option;
  uint8_t afs_MaxRawBitsPerPixel;
  void* afs_Deferred;                         // deferred-release list (nothing adds to it)
  void* afs_DeferredWord;
  uint32_t afs_DeferredCount;
  uint32_t afs_BytesAccounted;
  ARFS_FlatHashEntry** afs_Buckets;
  uint32_t afs_BucketCount;
  ASGS_PtrInst afs_Entries;
  void** afs_Tickets;
  uint32_t afs_TicketCapacity;
  uint32_t afs_TicketCount;
  uint8_t* afs_AttrMap;                       // or null
  ARFS_CsdDigestNode* afs_Digests;
  uint8_t afs_DigestCount;
  uint8_t afs_TablesMade;                     // creation progress, for a clean undo
};

// ---- the store ----

// Creates the fill store; unless skip_images is set while the AR store has two or
// more bands, it also creates the image store. Raises and answers null on failure.
ARFS_Inst* ARFS_new(TIMM_Inst* alloc, TIOS_Inst* os, void* mt_framework, void* gcl_inst,
                    AR_Store* ar_store, GER_Inst* err, uint8_t option, uint8_t skip_images,
                    uint32_t ticket_capacity, uint8_t image_option, const uint8_t* option_block,
                    void* host_word0, void* host_word1, uint64_t image_option_word,
                    void* ignored0, void* ignored1, void* image_extra);
// Destroys the store and everything it holds. False when the image store could not
// be deleted; the rest of the store is released all the same.
bool arfs_delete(ARFS_Inst* store);
// The accessor table's slots.
extern const ARFS_AccessorFn kArfsAccessorTable[kArfsAccessorSlots];

// ---- colour tickets ----

bool ARFS_add_colour_ticket_to_table(ARFS_Inst* store, GER_Inst* err, void* ticket,
                                     uint32_t* index);
void* arfs_colour_ticket_at(ARFS_Inst* store, int32_t index);
bool arfs_colour_ticket_table_init(ARFS_Inst* store, uint32_t capacity);
void arfs_colour_ticket_table_destroy(ARFS_Inst* store);
// Releases every ticket of the AR store's fill store and empties the table (keeping it).
void arfs_colour_tickets_release_all(AR_Store* ar_store);

// ---- the colour space descriptor digest cache (nothing in the system calls it) ----

// What the cache keys on: a descriptor's key (0: none) and its 16-byte MD5 digest.
struct ARFS_CsdRecord {
  uint32_t acr_Key;
  uint8_t acr_Digest[16];
};
inline constexpr uint8_t kArfsDigestNodesMax = 100;
bool arfs_add_csd_md5_cache(GER_Inst* err, ARFS_Inst* owner, const ARFS_CsdRecord* csd, uint32_t ticket_id);
// Copies a cached digest of the ticket's descriptor into csd; *found says whether one was.
bool arfs_csd_digest_lookup(GER_Inst* err, ARFS_Inst* owner, void* ticket, ARFS_CsdRecord* csd,
                            uint32_t* ticket_id, bool* found);
void arfs_csd_digest_cache_free(ARFS_Inst* store);

// ---- converters ----

bool arfs_converter_table_init(ARFS_Inst* store, ARFS_ConverterTable* table, GER_Inst* err,
                               uint8_t flag);
void arfs_converter_table_destroy(ARFS_Inst* store, ARFS_ConverterTable* table);
void arfs_converter_delete(ARFS_ConverterTable* table, uint32_t id);
// A converter between two tickets (kind 2); *id is none when they convert as the identity.
bool ARFS_create_inrender_converter(ARFS_Inst* store, ARFS_ConverterTable* table, GER_Inst* err,
                                    void* source, void* dest, uint8_t option, void* word,
                                    uint8_t skip_make, uint32_t* id);
// Makes the converter's handle on first use and hands out its handle and source ticket.
bool arfs_converter_realise(ARFS_Inst* store, ARFS_ConverterTable* table, GER_Inst* err,
                            uint32_t id, void** handle, void** ticket);

// ---- fills ----

// The record of a live fill id (no check).
ARFS_Fill* ARFS_get_fill(ARFS_Inst* store, ARFS_FillId id);
ASGS_IdxInst* arfs_fill_table_of_id(ARFS_Inst* store, ARFS_FillId id);
// The id of a flat fill of an equal colour, made when there is none. False, nothing
// raised and nothing kept, when memory runs out.
bool ARFS_add_fill(ARFS_Inst* store, const ARR_ColourValue* colour, ARFS_FillId* id,
                   const ARR_PixelFormat* format);
ARFS_FlatFill* arfs_flat_fill_alloc(ARFS_Inst* store, ARFS_FillId* id);
uint32_t arfs_flat_colour_hash(const ARR_ColourValue* colour);
void arfs_fill_mark_used(ARFS_Inst* store, ARFS_FillId id);
void arfs_builder_assign_serial_ids(ARFS_Inst* store);
void arfs_builder_assign_bitmap_serial_ids(ARFS_Inst* store);
// Releases one fill with what it owns (a kept bitmap fill stays).
void arfs_fill_release(ARFS_Inst* store, ARFS_FillId id);
// Releases the deferred-release list (nothing in the system adds to it).
void arfs_release_list_flush(ARFS_Inst* store);
// Return a whole stop list, from any of its records, to the f64 or fixed-point pool.
void arfs_stop_list_free(ARFS_Inst* store, ARFS_GradientStop* stop);
void arfs_fixed_stop_list_free(ARFS_Inst* store, ARFS_GradientStop* stop);
// Stop positions of a gradient fill (kinds 1, 4, 5, 6), else 0.
uint32_t arfs_fill_stop_count(const ARFS_Fill* fill);
using ARFS_FillPredicate = bool (*)(void* context, const ARFS_Fill* fill);
uint32_t arfs_count_matching_fills(void* context, ARFS_Inst* store, uint32_t kind, ARFS_FillPredicate pred);
ARFS_FillColourCtl* arfs_fill_colour_ctl(ARFS_Inst* store, ARFS_FillId id);
ARFS_TransferCtx* arfs_transfer_fn_context_alloc(ARFS_Inst* store);

uint64_t ARFS_face_mem_estimate(ARFS_Inst* store, void* context, ARR_MemEstimator* est);
uint64_t ARFS_face_mem_estimate_min(ARFS_Inst* store, ARR_MemEstimator* est);
uint64_t arfs_kind_mem_estimate(ARFS_Inst* store, void* context, uint32_t kind,
                                ARR_MemEstimator* est, uint64_t* extra, uint32_t* transfers);

// ---- bitmap fills ----

bool arfs_flattened_bitmap_fill_finalise(AR_Store* ar_store, const ARR_PixelFormat* format,
                                         uint8_t lossless, uint32_t* fill_id, uint32_t* image_id,
                                         uint8_t writer_count, uint8_t use_second_store,
                                         ACDI_WriteHandle* writers, uint32_t* mask_fill_id,
                                         uint32_t* mask_image_id, ACDI_WriteHandle* mask_writers,
                                         uint32_t width, uint32_t height, const double* transform,
                                         GER_Inst* err);
ARFS_BitmapFill* arfs_bitmap_fill_alloc(ARFS_Inst* store, ARFS_FillId* id);
ARFS_PerChannelFill* arfs_per_channel_fill_alloc(ARFS_Inst* store, ARFS_FillId* id);
void arfs_bitmap_fill_init(ARFS_BitmapFill* fill, const double* transform);
struct ACDI_ImageInfo;
void arfs_bitmap_fill_setup(ARFS_Inst* store, ARFS_BitmapFill* fill, uint32_t image_id,
                            const ACDI_ImageInfo* info, const ARR_PixelFormat* fill_format);
void arfs_image_format_code(const AR_Store* ar_store, uint32_t* code, uint32_t image_channels,
                            uint8_t image_alpha, uint32_t fill_channels, uint8_t fill_alpha,
                            uint32_t image_bits, uint32_t fill_bits, uint8_t image_additive,
                            uint8_t fill_additive);
uint32_t arfs_composite_code(const AR_Store* ar_store, const ARFS_BitmapFill* fill);
void arfs_bitmap_fill_bind_code(ARFS_BitmapFill* fill);
uint32_t arfs_mask_composite_code(void* ignored, const ARFS_BitmapFill* fill);
// Marks, for every raw-image bitmap fill whose image meets the band rectangle, the
// image as used in the band.
void arfs_bitmap_fills_mark_bands(ARFS_Inst* store, ACDI_Inst* images, float x0, float y0,
                                  float x1, float y1, uint8_t band);
uint32_t arfs_fill_format_code(uint32_t kind, uint8_t channels, int32_t bits, uint8_t has_alpha);

// ---- groups ----

ARFS_Group* arfs_group_get(ARFS_Inst* store, uint32_t id);
bool arfs_group_walk(ARFS_Inst* store, ARCM_ElementStore* elements, uint32_t id);
uint32_t arfs_group_common_ancestor(ARFS_Inst* store, uint32_t a, uint32_t b);
bool arfs_group_ref_flag(ARFS_Inst* store, const ARFS_Group* group);
// A converter from ticket A to ticket B for every group whose tickets differ.
bool arfs_groups_create_converters(ARFS_Inst* store, GER_Inst* err);

// ---- attribute map ----

// The store's map, or the built-in one.
const uint8_t* arfs_attr_map_get(const ARFS_Inst* store);

// ---- colour classes ----

// Colour model of a colour for the class tests; kArfsNoModel when it has none.
inline constexpr int32_t kArfsNoModel = -1;
int32_t arfs_colour_model(const ARR_ColourValue* colour, const ARR_PixelFormat* format);
void arfs_colour_class_update(AR_Store* ar_store, const ARR_ColourValue* colour,
                              const ARR_PixelFormat* format, uint8_t skip_bilevel);
bool arfs_colour_is_dark(const ARR_ColourValue* colour, int32_t model, const uint16_t t[3]);
bool arfs_colour_is_light(const ARR_ColourValue* colour, int32_t model, const uint16_t t[3]);
bool arfs_colour_is_grey(const ARR_ColourValue* colour, int32_t model, uint16_t tolerance);
bool arfs_colour_is_neutral(const ARR_ColourValue* colour, int32_t model);
