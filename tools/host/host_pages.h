// The host's pages: image files decoded into the source bitmaps GDI would hand the driver,
// the built-in sample document, and the host's small bitmap font.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A decoded page image, rows top-down: 24-bit B, G, R; or 8-bit / 1-bit indices into
// palette (0x00BBGGRR entries), so that grey and bilevel pages reach the indexed paths.
struct PageImage {
  uint32_t width = 0, height = 0;
  uint32_t bits = 24;     // 24, 8 or 1
  uint32_t stride = 0;    // bytes a row, a multiple of 4
  std::vector<uint8_t> pixels;
  std::vector<uint32_t> palette;
  std::string name;       // the file's name without its folder
};

// Decodes a PNG (libpng), JPEG (libjpeg) or PPM/PGM/PBM (binary P4, P5, P6 and plain P1,
// P2, P3) file. False with a reason in *error for a missing, unknown or broken file.
bool LoadPageImage(const std::string& path, PageImage* out, std::string* error);

// Writes the sample document into folder: photo.jpg (a photograph-like scene), lineart.png
// (a bilevel drawing) and text.pgm (a grey page of text), sized for dpi. Returns the three
// paths in print order; empty on failure.
std::vector<std::string> WriteSampleDocument(const std::string& folder, uint32_t dpi);

// The built-in font: each character a set of strokes on a 4 x 6 grid, drawn at height
// pixels. Glyph images are 1 bit a pixel, byte-padded rows, most significant bit first.
struct GlyphImage {
  int32_t width = 0, height = 0;  // pixels
  int32_t advance = 0;            // pen step to the next character
  std::vector<uint8_t> rows;      // (width + 7) / 8 bytes a row
};
GlyphImage RenderGlyph(char c, int32_t height);
// The text drawn into a grey 8-bit image (0 ink, 255 paper), pen at (x, y) = top-left.
void DrawTextGrey(PageImage* image, int32_t x, int32_t y, int32_t height, const std::string& text);
