// Gradient fills of types 1 and 4 (kinds 1 and 4, and the fixed-point kinds 5 and 6
// written in their floating-point form).
#define ASUS_FILE_ID 10731
#include "ostra/arr/ap/apcr/apcr.h"
#include "ostra/arr/ar/arif/arif.h"
#include "ostra/arr/ar/arsd/arsd-priv.h"

namespace {

constexpr uint32_t kTwoColourType = 4;  // a gradient type that carries its end stops
// Indices into agx_R, in stream order. Entries 1, 2, 4 and 6 are not written by the type-4 writer.
constexpr uint32_t kExtReals[] = {0, 3, 5, 7};

// Six doubles go out whichever form the fill uses, because arsd_real turns each value into a
// double according to the flag. The first failed write ends the loop.
bool matrix(GIO_Stream* s, const ARFS_Real* m, bool fixed, GER_Inst* e) {
  for (uint32_t i = 0; i < 6; ++i) {
    if (!ASUS_serialise_double(s, arsd_real(m[i], fixed), e)) return false;
  }
  return true;
}

// A presence byte comes first, so a gradient without colour handling costs a single 0 byte and
// still counts as success.
bool colour_ctl(const ARFS_GradientFill* g, ARFS_Inst* fills, GIO_Stream* s, ARR_SerialiseHook* hook, GER_Inst* e) {
  if (!ASUS_serialise_uint8(s, g->agf_Ctl ? 1 : 0, e)) return false;
  return !g->agf_Ctl || arsd_serialise_fill_colour(fills, g->agf_Ctl, s, hook, e);
}

}  // namespace

// The kind byte and the fixed flag are separate arguments because they need not agree: a
// fixed-point fill can go out under the floating-point kind, with only its values converted. The
// fill must really be an ARFS_GradientFill, since the cast is not checked. The chain of && fixes
// the field order and stops at the first failure.
bool arsd_fill_type1_write(const ARFS_Fill* fill, ARFS_Inst* fills, GIO_Stream* s, ARR_SerialiseHook* hook,
                           uint8_t kind_byte, bool fixed, GER_Inst* e) {
  const auto* g = reinterpret_cast<const ARFS_GradientFill*>(fill);
  return arsd_serialise_fill_header(fills, fill, kind_byte, s, e) && ASUS_serialise_uint8(s, g->agf_P0, e) &&
         ASUS_serialise_uint8(s, static_cast<uint8_t>(g->agf_Type), e) && matrix(s, g->agf_Matrix, fixed, e) &&
         ASUS_serialise_uint8(s, g->agf_P1, e) && ASUS_serialise_double(s, arsd_real(g->agf_Q0, fixed), e) &&
         arsd_stops_write(s, g->agf_Stops, fixed, e) && colour_ctl(g, fills, s, hook, e);
}

// This differs from the type-1 record in three ways: agf_P1 is not written, four extra reals
// follow agf_Q0, and a colour value stands before the stops.
bool arsd_fill_type4_write(const ARFS_Fill* fill, ARFS_Inst* fills, GIO_Stream* s, ARR_SerialiseHook* hook,
                           uint8_t kind_byte, bool fixed, GER_Inst* e) {
  const auto* x = reinterpret_cast<const ARFS_GradientExtFill*>(fill);
  const ARFS_GradientFill* g = &x->agx_Base;
  if (!arsd_serialise_fill_header(fills, fill, kind_byte, s, e) || !ASUS_serialise_uint8(s, g->agf_P0, e) ||
      !ASUS_serialise_uint8(s, static_cast<uint8_t>(g->agf_Type), e) || !matrix(s, g->agf_Matrix, fixed, e) ||
      !ASUS_serialise_double(s, arsd_real(g->agf_Q0, fixed), e)) {
    return false;
  }
  for (uint32_t i : kExtReals) {
    if (!ASUS_serialise_double(s, arsd_real(x->agx_R[i], fixed), e)) return false;
  }
  return ASUS_serialise_colour_value(&x->agx_Colour, s, e) && arsd_stops_write(s, g->agf_Stops, fixed, e) &&
         colour_ctl(g, fills, s, hook, e);
}

namespace {
// The blocks after a type-1 or type-4 record: 5 (type 1 only), 8 with the end stops of
// a two-colour gradient, and 9 after a fixed-point one.
bool typed_blocks(const ARFS_Fill* fill, bool type1, bool fixed, uint16_t store_version, GIO_Stream* s,
                       GER_Inst* e) {
  // Store version 0 has no trailing blocks, so the record ends with its colour handling.
  if (store_version < 1) return true;
  const auto* g = reinterpret_cast<const ARFS_GradientFill*>(fill);
  if (type1 && !arsd_serialise_fill_block5(s, e, g->agf_P2)) return false;
  if (g->agf_Type == kTwoColourType) {
    // The end stops are converted in copies, so the fill keeps its own number form. The block
    // writer takes positions as floating point, so they must be converted before the call; each
    // conversion reads the untouched original.
    ARFS_GradientStop a = g->agf_EndA, b = g->agf_EndB;
    a.ags_StartPos.arr_F = arsd_real(g->agf_EndA.ags_StartPos, fixed);
    a.ags_EndPos.arr_F = arsd_real(g->agf_EndA.ags_EndPos, fixed);
    b.ags_StartPos.arr_F = arsd_real(g->agf_EndB.ags_StartPos, fixed);
    b.ags_EndPos.arr_F = arsd_real(g->agf_EndB.ags_EndPos, fixed);
    if (!arsd_serialise_two_colour_block(&a, &b, s, e)) return false;
  }
  // Since the record carries the floating-point kind, block 9 is what tells a converted
  // fixed-point fill from an ordinary one.
  return !fixed || arsd_serialise_fill_block9(s, e);
}

// The kind selects which fills are visited, while the kind byte is what the stream shows. With
// kind 5 and fixed set, the walk visits fixed-point fills but each record is written with kind
// byte 1 and its values as doubles.
bool section(ARR_Canvas* canvas, GIO_Stream* s, ARR_SerialiseHook* hook, GER_Inst* e, uint32_t kind, bool fixed) {
  AR_Store* ar = canvas->acv_FaceStore->afs_ArStore;
  ARFS_Inst* fills = ar->ars_FillStore;
  const bool type1 = kind == ARFS_FK_GRADIENT || kind == ARFS_FK_GRADIENT_FIXED;
  const uint8_t kind_byte = type1 ? ARFS_FK_GRADIENT : ARFS_FK_GRADIENT_EXT;
  // The canvas's band id, cut to 16 bits, is the mark handed to the walk over unwritten fills.
  return arsd_each_unwritten(fills, kind, static_cast<uint16_t>(canvas->acv_BandId), [&](ARFS_Fill* f) {
    const bool ok = type1 ? arsd_fill_type1_write(f, fills, s, hook, kind_byte, fixed, e)
                          : arsd_fill_type4_write(f, fills, s, hook, kind_byte, fixed, e);
    // The blocks carry no fill id, so they have to follow their own record directly, before the
    // next fill is written.
    return ok && typed_blocks(f, type1, fixed, ar->ars_SerFillmapVersion, s, e);
  });
}
}  // namespace

bool arsd_serialise_fills_type1(ARR_Canvas* canvas, GIO_Stream* s, ARR_SerialiseHook* hook, GER_Inst* e) {
  return section(canvas, s, hook, e, ARFS_FK_GRADIENT, false);
}
bool arsd_serialise_fills_type4(ARR_Canvas* canvas, GIO_Stream* s, ARR_SerialiseHook* hook, GER_Inst* e) {
  return section(canvas, s, hook, e, ARFS_FK_GRADIENT_EXT, false);
}
// Fixed-point fills, converted to doubles as they are written (kinds 1 and 4, block 9).
bool arsd_serialise_fills_type1_fixed(ARR_Canvas* canvas, GIO_Stream* s, ARR_SerialiseHook* hook, GER_Inst* e) {
  return section(canvas, s, hook, e, ARFS_FK_GRADIENT_FIXED, true);
}
bool arsd_serialise_fills_type4_fixed(ARR_Canvas* canvas, GIO_Stream* s, ARR_SerialiseHook* hook, GER_Inst* e) {
  return section(canvas, s, hook, e, ARFS_FK_GRADIENT_EXT_FIXED, true);
}

// Writes one record on its own: no trailing blocks and no check of whether the fill was written
// before, both of which belong to the section walk. The receptor argument is unused.
bool arsd_serialise_fill_type1(const ARFS_Fill* fill, ARFS_Inst* fills, ARR_Receptor*, GIO_Stream* s,
                               ARR_SerialiseHook* hook, GER_Inst* e) {
  return arsd_fill_type1_write(fill, fills, s, hook, ARFS_FK_GRADIENT, false, e);
}
bool arsd_serialise_fill_type4(const ARFS_Fill* fill, ARFS_Inst* fills, GIO_Stream* s, ARR_SerialiseHook* hook,
                               GER_Inst* e) {
  return arsd_fill_type4_write(fill, fills, s, hook, ARFS_FK_GRADIENT_EXT, false, e);
}
// The values are already doubles, so they go out unconverted, in the same count and order as the
// matrix inside a gradient record.
bool arsd_serialise_matrix_double(GIO_Stream* s, const double m[6], GER_Inst* e) {
  for (uint32_t i = 0; i < 6; ++i) {
    if (!ASUS_serialise_double(s, m[i], e)) return false;
  }
  return true;
}
