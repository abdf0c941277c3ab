// Writes a contact sheet of the engine stand-in's renders as a PNG, for a person to look at:
// one tile a drawing kind (raster operations, stretches, turns, blending, gradients, paths,
// lines, text), each drawn by the stand-in. Usage: gdi_contact_sheet [out.png]
#include <png.h>

#include <cstdio>
#include <random>
#include <vector>

#include "platform/gdi/gdi_testing.h"

namespace {

// Twelve tiles of 128 pixels with a 4-pixel gap around each give a sheet of 4 * 132 + 4 = 532 by 3
// * 132 + 4 = 400 pixels. Draw must have a drawing for each index below kColumns * kRows; its
// default case takes index 11.
constexpr LONG kTile = 128, kColumns = 4, kRows = 3, kGap = 4;

struct Bitmap {
  HBITMAP h;
  SURFOBJ* so;
  // The bitmap is made top-down, so pvScan0 is row 0 and adding lDelta moves one row down. The
  // surface stays locked for the whole life of the object, because drawing goes through so.
  Bitmap(LONG w, LONG hgt, ULONG format) {
    h = EngCreateBitmap({w, hgt}, 0, format, BMF_TOPDOWN, nullptr);
    so = EngLockSurface(h);
  }
  // The lock has to go before the bitmap it belongs to is deleted.
  ~Bitmap() {
    EngUnlockSurface(so);
    EngDeleteSurface(h);
  }
};

void Photo(Bitmap& b) {
  // A smooth colour field with a few hard edges, as a stand-in for a photograph.
  for (LONG y = 0; y < b.so->sizlBitmap.cy; ++y) {
    uint8_t* row = static_cast<uint8_t*>(b.so->pvScan0) + ptrdiff_t(y) * b.so->lDelta;
    for (LONG x = 0; x < b.so->sizlBitmap.cx; ++x) {
      // The bytes of a 24-bit pixel lie in the order B, G, R. Blue rises with x and green with y:
      // at x = 150 of 300, blue is 150 * 255 / 300 = 127. Red flips between 220 and 40 every 8
      // pixels, which gives the hard edges.
      row[3 * x] = uint8_t(x * 255 / b.so->sizlBitmap.cx);
      row[3 * x + 1] = uint8_t(y * 255 / b.so->sizlBitmap.cy);
      row[3 * x + 2] = uint8_t(((x / 8 + y / 8) % 2) ? 220 : 40);
    }
  }
}

bool Draw(SURFOBJ* t, int tile, Bitmap& photo) {
  RECTL all = {0, 0, kTile, kTile};
  POINTL zero = {0, 0};
  switch (tile) {
    case 0: {  // rop 0x6666 of a photo over a solid fill
      BRUSHOBJ b{0x3366CC, nullptr, 0};
      // 0xF0F0 copies the brush and reads no source, hence the null source arguments. The next
      // call, 0x6666, XORs the photo into that fill. Both rops repeat the same byte for foreground
      // and background, so neither needs a mask.
      EngBitBlt(t, nullptr, nullptr, nullptr, nullptr, &all, nullptr, nullptr, &b, &zero, 0xF0F0);
      return EngBitBlt(t, photo.so, nullptr, nullptr, nullptr, &all, &zero, nullptr, nullptr, nullptr, 0x6666);
    }
    case 1: {  // halftone enlargement of a 16 x 12 corner
      RECTL s = {0, 0, 16, 12};
      return EngStretchBlt(t, photo.so, nullptr, nullptr, nullptr, nullptr, &zero, &all, &s, nullptr, HALFTONE);
    }
    case 2: {  // nearest enlargement, mirrored
      // The left edge is greater than the right edge, and that is what asks for the mirroring:
      // source column 0 lands at the right side of the tile.
      RECTL s = {0, 0, 16, 12}, d = {kTile, 0, 0, kTile};
      return EngStretchBlt(t, photo.so, nullptr, nullptr, nullptr, nullptr, &zero, &d, &s, nullptr, COLORONCOLOR);
    }
    case 3: {  // a 30-degree-ish parallelogram
      // Points are 28.4 fixed, so 16 is one pixel. They are the images of the source's top-left,
      // top-right and bottom-left corners; the fourth follows as second + third - first, here (124
      // + 4 - 40, 50 + 70 - 4) = (88, 116), which stays inside the tile.
      POINTFIX pts[3] = {{16 * 40, 16 * 4}, {16 * 124, 16 * 50}, {16 * 4, 16 * 70}};
      RECTL s = {0, 0, 64, 64};
      return EngPlgBlt(t, photo.so, nullptr, nullptr, nullptr, nullptr, nullptr, pts, &s, nullptr, COLORONCOLOR);
    }
    case 4: {  // constant alpha over a checker
      RECTL s = {0, 0, 64, 64};
      // A constant alpha of 128 with no per-pixel alpha mixes about half and half: a red of 40
      // over white 255 comes out near 147.
      BLENDOBJ half{{AC_SRC_OVER, 0, 128, 0}};
      BRUSHOBJ w{0xFFFFFF, nullptr, 0};
      EngBitBlt(t, nullptr, nullptr, nullptr, nullptr, &all, nullptr, nullptr, &w, &zero, 0xF0F0);
      RECTL d = {16, 16, 112, 112};
      return EngAlphaBlend(t, photo.so, nullptr, nullptr, &d, &s, &half);
    }
    case 5: {  // gradient triangle
      // Colour channels are 16 bits wide with the 8-bit value in the high byte, so 0xFF00 is full
      // red, green or blue. One corner has each, and the inside blends the three.
      TRIVERTEX v[3] = {{64, 4, 0xFF00, 0, 0, 0}, {4, 124, 0, 0xFF00, 0, 0}, {124, 110, 0, 0, 0xFF00, 0}};
      GRADIENT_TRIANGLE tri{0, 1, 2};
      return EngGradientFill(t, nullptr, nullptr, v, 3, &tri, 1, nullptr, nullptr, GRADIENT_FILL_TRIANGLE);
    }
    case 6: {  // gradient rectangles
      TRIVERTEX v[4] = {{0, 0, 0xFF00, 0xFF00, 0, 0}, {kTile, 64, 0, 0x4000, 0xFF00, 0},
                        {0, 64, 0, 0, 0, 0}, {kTile, kTile, 0xFF00, 0xFF00, 0xFF00, 0}};
      // Each entry names the upper-left and lower-right vertex of one rectangle. The fill
      // direction belongs to the call and not to the rectangle, so the halves take one call each:
      // the upper runs left to right, the lower top to bottom.
      GRADIENT_RECT r[2] = {{0, 1}, {2, 3}};
      return EngGradientFill(t, nullptr, nullptr, v, 4, r, 1, nullptr, nullptr, GRADIENT_FILL_RECT_H) &&
             EngGradientFill(t, nullptr, nullptr, v, 4, r + 1, 1, nullptr, nullptr, GRADIENT_FILL_RECT_V);
    }
    case 7:
    case 8: {  // a star, even-odd and winding
      // Joining every second tip makes the outline cross itself and go round the middle twice.
      // Even-odd therefore leaves the central pentagon white in tile 7, while the winding rule
      // fills it in tile 8.
      POINTFIX star[5] = {{16 * 64, 16 * 6}, {16 * 100, 16 * 120}, {16 * 6, 16 * 46}, {16 * 122, 16 * 46},
                          {16 * 28, 16 * 120}};
      PATHDATA rec = {PD_BEGINSUBPATH | PD_ENDSUBPATH | PD_CLOSEFIGURE, 5, star};
      PATHOBJ* p = RarivaGdiCreatePath(&rec, 1);
      BRUSHOBJ b{0xCC2222, nullptr, 0}, k{0, nullptr, 0};
      LINEATTRS thin{};
      // The black brush k strokes the outline and b fills the inside. The result is held in ok so
      // that the path can be deleted before returning.
      const BOOL ok = EngStrokeAndFillPath(t, p, nullptr, nullptr, &k, &thin, &b, &zero, R2_COPYPEN,
                                           tile == 7 ? FP_ALTERNATEMODE : FP_WINDINGMODE);
      RarivaGdiDeletePath(p);
      return ok;
    }
    case 9: {  // a fan of lines
      BRUSHOBJ b{0x000000, nullptr, 0};
      BOOL ok = TRUE;
      // The ends run from 0 to 128 in steps of 8, so the last one lies a pixel outside the tile
      // and relies on clipping. With &= the fan goes on after a refused line, yet the refusal
      // still reaches the result.
      for (int i = 0; i <= 16; ++i) ok &= EngLineTo(t, nullptr, &b, 0, 0, i * 8, kTile - 1, nullptr, R2_COPYPEN);
      for (int i = 0; i <= 16; ++i) ok &= EngLineTo(t, nullptr, &b, 0, 0, kTile - 1, i * 8, nullptr, R2_COPYPEN);
      return ok;
    }
    case 10: {  // a checkerboard glyph row through a complex clip
      // GLYPHBITS ends in a variable-length bit array, so it is laid over a byte buffer with 32
      // bytes to spare: 16 rows of 2 bytes. The alignas makes the cast to the header valid.
      alignas(GLYPHBITS) BYTE store[sizeof(GLYPHBITS) + 32] = {};
      auto* g = reinterpret_cast<GLYPHBITS*>(store);
      g->ptlOrigin = {0, -16};
      g->sizlBitmap = {16, 16};
      BYTE* bits = store + offsetof(GLYPHBITS, aj);
      // 0xCC is 11001100 and 0x33 is 00110011. Swapping them every two rows makes checks of 2 x 2
      // pixels.
      for (int y = 0; y < 16; ++y) bits[2 * y] = bits[2 * y + 1] = (y / 2) % 2 ? 0x33 : 0xCC;
      GLYPHDEF def{};
      def.pgb = g;
      GLYPHPOS pos[6];
      // Each glyph steps 20 pixels right and 8 down. The origin of -16 puts the bitmap above its
      // position, so glyph 0 covers rows 24 to 39.
      for (int i = 0; i < 6; ++i) pos[i] = {0, &def, {4 + 20 * i, 40 + 8 * i}};
      STROBJ text{};
      text.cGlyphs = 6;
      text.pgp = pos;
      // The parts leave columns 70 to 79 uncovered. Glyph 3, at columns 64 to 79, therefore shows
      // just its first six columns.
      const RECTL parts[2] = {{0, 0, 70, 128}, {80, 50, 128, 128}};
      CLIPOBJ* clip = RarivaGdiCreateComplexClip(parts, 2);
      BRUSHOBJ fore{0x0000AA, nullptr, 0}, back{0xFFEE88, nullptr, 0};
      RECTL opaque = {0, 16, 128, 100};
      const BOOL ok = EngTextOut(t, &text, nullptr, clip, nullptr, &opaque, &fore, &back, &zero, 0x0D0D);
      EngDeleteClip(clip);
      return ok;
    }
    default: {  // halftone shrink of the whole photo
      RECTL s = {0, 0, photo.so->sizlBitmap.cx, photo.so->sizlBitmap.cy};
      return EngStretchBlt(t, photo.so, nullptr, nullptr, nullptr, nullptr, &zero, &all, &s, nullptr, HALFTONE);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* out = argc > 1 ? argv[1] : "gdi_contact_sheet.png";
  const LONG w = kColumns * (kTile + kGap) + kGap, h = kRows * (kTile + kGap) + kGap;
  Bitmap sheet(w, h, BMF_24BPP), photo(300, 200, BMF_24BPP);
  Photo(photo);
  RECTL all = {0, 0, w, h};
  EngEraseSurface(sheet.so, &all, 0x808080);
  for (int tile = 0; tile < kColumns * kRows; ++tile) {
    Bitmap t(kTile, kTile, BMF_24BPP);
    RECTL r = {0, 0, kTile, kTile};
    EngEraseSurface(t.so, &r, 0xFFFFFF);
    // All tiles are drawn before the output file is opened, so a refusal ends the run without
    // creating or truncating the PNG.
    if (!Draw(t.so, tile, photo)) {
      std::fprintf(stderr, "tile %d refused: %s\n", tile, RarivaGdiLastRefusal());
      return 1;
    }
    // Tiles go row by row: tile 5 is column 1, row 1, so its left and top are both 4 + 132 = 136.
    RECTL d = {kGap + (tile % kColumns) * (kTile + kGap), kGap + (tile / kColumns) * (kTile + kGap), 0, 0};
    d.right = d.left + kTile, d.bottom = d.top + kTile;
    POINTL zero = {0, 0};
    EngCopyBits(sheet.so, t.so, nullptr, nullptr, &d, &zero);
  }
  FILE* f = std::fopen(out, "wb");
  if (f == nullptr) return 1;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // With no error handlers given, libpng reports a failure by jumping back to this point, so any
  // error in the calls below frees the structs, closes the file and returns 1.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
    return 1;
  }
  png_init_io(png, f);
  png_set_IHDR(png, info, png_uint_32(w), png_uint_32(h), 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_set_bgr(png);  // rows are B, G, R in memory
  // Rows are found through lDelta and not w * 3, since bitmap rows are padded to four bytes.
  for (LONG y = 0; y < h; ++y)
    png_write_row(png, static_cast<png_bytep>(sheet.so->pvScan0) + ptrdiff_t(y) * sheet.so->lDelta);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  std::fclose(f);
  std::printf("%s: %d x %d\n", out, int(w), int(h));
  return 0;
}
