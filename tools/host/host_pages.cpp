// Page image decoding, the sample document and the built-in stroke font.
#include "tools/host/host_pages.h"

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>

#include <jpeglib.h>
#include <jerror.h>
#include <png.h>

namespace {

uint32_t Stride(uint32_t width, uint32_t bits) { return ((width * bits + 31) / 32) * 4; }

void Allocate(PageImage* im, uint32_t width, uint32_t height, uint32_t bits) {
  im->width = width;
  im->height = height;
  im->bits = bits;
  im->stride = Stride(width, bits);
  im->pixels.assign(size_t(im->stride) * height, 0);
  im->palette.clear();
  if (bits == 8) {
    for (uint32_t i = 0; i < 256; ++i) im->palette.push_back(i * 0x010101u);
  } else if (bits == 1) {
    im->palette = {0x000000, 0xFFFFFF};
  }
}

// Page images above this many pixels are refused: a broken header must not ask for
// gigabytes (a 1200 dpi A3 page is 14,000 x 19,800).
constexpr uint64_t kMaxPixels = 400000000;
// Nor may an image's rows take more than this: the bound holds before anything is allocated,
// whatever the header claims (a 1200 dpi A3 page of 24-bit rows takes 0.78 GiB). libjpeg's
// whole-image buffers of a progressive or multi-scan JPEG are held to the same bound.
constexpr uint64_t kMaxImageBytes = uint64_t{1} << 30;

// Whether a width x height image of bits a pixel may be decoded (64-bit arithmetic: the
// header's numbers are the file's).
bool SizeOk(uint64_t w, uint64_t h, uint32_t bits) {
  if (w == 0 || h == 0 || w > 65535 || h > 65535 || w * h > kMaxPixels) return false;
  return (w * bits + 31) / 32 * 4 * h <= kMaxImageBytes;
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool LoadPng(const std::string& path, PageImage* out, std::string* error) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) {
    *error = image.message;
    return false;
  }
  const bool colour = (image.format & PNG_FORMAT_FLAG_COLOR) != 0;
  if (!SizeOk(image.width, image.height, colour ? 24 : 8)) {
    png_image_free(&image);
    *error = "image too large";
    return false;
  }
  image.format = colour ? PNG_FORMAT_BGR : PNG_FORMAT_GRAY;
  // Grey pages that hold only black and white become bilevel sources.
  Allocate(out, image.width, image.height, colour ? 24 : 8);
  if (!png_image_finish_read(&image, nullptr, out->pixels.data(), static_cast<png_int_32>(out->stride), nullptr)) {
    *error = image.message;
    png_image_free(&image);
    return false;
  }
  if (!colour) {
    bool bilevel = true;
    for (uint32_t y = 0; y < out->height && bilevel; ++y)
      for (uint32_t x = 0; x < out->width; ++x) {
        const uint8_t v = out->pixels[size_t(y) * out->stride + x];
        if (v != 0 && v != 255) {
          bilevel = false;
          break;
        }
      }
    if (bilevel) {
      PageImage mono;
      Allocate(&mono, out->width, out->height, 1);
      for (uint32_t y = 0; y < out->height; ++y)
        for (uint32_t x = 0; x < out->width; ++x)
          if (out->pixels[size_t(y) * out->stride + x]) mono.pixels[size_t(y) * mono.stride + x / 8] |= 0x80 >> (x % 8);
      mono.name = out->name;
      *out = std::move(mono);
    }
  }
  return true;
}

struct JpegError {
  jpeg_error_mgr mgr;
  jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
  bool cut;  // the data ended before the image: libjpeg would fill the rest with grey
};

void JpegFail(j_common_ptr c) {
  auto* e = reinterpret_cast<JpegError*>(c->err);
  (*c->err->format_message)(c, e->message);
  longjmp(e->jump, 1);
}

// Warnings are counted as libjpeg counts them, not printed; a file that ends early is noted.
void JpegWarn(j_common_ptr c, int level) {
  if (level >= 0) return;
  auto* e = reinterpret_cast<JpegError*>(c->err);
  if (c->err->msg_code == JWRN_JPEG_EOF || c->err->msg_code == JWRN_HIT_MARKER) e->cut = true;
  ++c->err->num_warnings;
}

constexpr char kJpegCut[] = "JPEG data ends before the image";

bool LoadJpeg(const std::string& path, PageImage* out, std::string* error) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    *error = "cannot open";
    return false;
  }
  jpeg_decompress_struct d{};
  JpegError err{};
  d.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = JpegFail;
  err.mgr.emit_message = JpegWarn;
  std::vector<uint8_t> row;
  if (setjmp(err.jump)) {
    // Without a backing store, libjpeg refuses whole-image buffers past max_memory_to_use.
    *error = err.mgr.msg_code == JERR_NO_BACKING_STORE ? "image too large" : err.message;
    jpeg_destroy_decompress(&d);
    std::fclose(f);
    out->pixels.clear();
    return false;
  }
  jpeg_create_decompress(&d);
  d.mem->max_memory_to_use = long(kMaxImageBytes);
  jpeg_stdio_src(&d, f);
  jpeg_read_header(&d, TRUE);
  const bool grey = d.num_components == 1;
  d.out_color_space = grey ? JCS_GRAYSCALE : JCS_RGB;
  if (!SizeOk(d.image_width, d.image_height, grey ? 8 : 24)) {
    jpeg_destroy_decompress(&d);
    std::fclose(f);
    *error = "image too large";
    return false;
  }
  // A progressive file is read whole here: one cut short fails before its image is made.
  jpeg_start_decompress(&d);
  if (err.cut) {
    std::strcpy(err.message, kJpegCut);
    longjmp(err.jump, 1);
  }
  Allocate(out, d.output_width, d.output_height, grey ? 8 : 24);
  row.resize(size_t(d.output_width) * d.output_components);
  while (d.output_scanline < d.output_height) {
    uint8_t* dst = out->pixels.data() + size_t(d.output_scanline) * out->stride;
    JSAMPROW r = row.data();
    jpeg_read_scanlines(&d, &r, 1);
    if (err.cut) {
      std::strcpy(err.message, kJpegCut);
      longjmp(err.jump, 1);
    }
    if (grey) {
      std::memcpy(dst, row.data(), d.output_width);
    } else {
      for (uint32_t x = 0; x < d.output_width; ++x) {
        dst[3 * x] = row[3 * x + 2];
        dst[3 * x + 1] = row[3 * x + 1];
        dst[3 * x + 2] = row[3 * x];
      }
    }
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  std::fclose(f);
  return true;
}

// Netpbm: a header of magic, width, height and (but for bitmaps) the maximum value,
// separated by white space and # comments; then binary or plain samples.
struct PnmReader {
  const std::vector<uint8_t>& data;
  size_t at = 0;
  bool Skip() {
    while (at < data.size()) {
      if (data[at] == '#') {
        while (at < data.size() && data[at] != '\n') ++at;
      } else if (std::isspace(data[at])) {
        ++at;
      } else {
        return true;
      }
    }
    return false;
  }
  bool Number(uint64_t* v) {
    if (!Skip() || !std::isdigit(data[at])) return false;
    *v = 0;
    while (at < data.size() && std::isdigit(data[at])) {
      *v = *v * 10 + (data[at++] - '0');
      if (*v > 0xFFFFFFFFull) return false;
    }
    return true;
  }
};

bool LoadPnm(const std::vector<uint8_t>& data, PageImage* out, std::string* error) {
  *error = "broken netpbm file";
  if (data.size() < 3 || data[0] != 'P' || data[1] < '1' || data[1] > '6') return false;
  const int kind = data[1] - '0';
  const bool plain = kind <= 3;
  const int channels = (kind == 3 || kind == 6) ? 3 : 1;
  const bool bitmap = kind == 1 || kind == 4;
  PnmReader r{data, 2};
  uint64_t w = 0, h = 0, maxval = 1;
  if (!r.Number(&w) || !r.Number(&h) || (!bitmap && !r.Number(&maxval))) return false;
  const uint32_t bits = bitmap ? 1 : channels == 3 ? 24 : 8;
  if (!SizeOk(w, h, bits)) {
    *error = "image too large or empty";
    return false;
  }
  if (maxval == 0 || maxval > 65535) return false;
  if (!plain) ++r.at;  // the single white-space byte after the header
  const int sample_bytes = maxval > 255 ? 2 : 1;
  // The whole file is at hand: one too short for the samples its header declares is refused
  // before its image is allocated (a plain sample takes a byte at the least).
  const uint64_t samples = w * h * channels;
  const uint64_t least = plain ? samples : bitmap ? (w + 7) / 8 * h : samples * sample_bytes;
  if (r.at > data.size() || least > data.size() - r.at) return false;
  Allocate(out, uint32_t(w), uint32_t(h), bits);
  auto sample = [&](uint64_t* v) -> bool {
    if (plain) {
      if (!bitmap) return r.Number(v);
      if (!r.Skip()) return false;  // plain bitmaps may run their digits together
      if (r.data[r.at] != '0' && r.data[r.at] != '1') return false;
      *v = r.data[r.at++] - '0';
      return true;
    }
    if (r.at + sample_bytes > data.size()) return false;
    *v = sample_bytes == 2 ? (uint64_t(data[r.at]) << 8 | data[r.at + 1]) : data[r.at];
    r.at += sample_bytes;
    return true;
  };
  for (uint32_t y = 0; y < out->height; ++y) {
    uint8_t* dst = out->pixels.data() + size_t(y) * out->stride;
    if (bitmap && !plain) {
      const size_t bytes = (out->width + 7) / 8;
      if (r.at + bytes > data.size()) return false;
      // Netpbm's 1 is black: the palette says white for bit 1, so the bits are inverted.
      for (size_t i = 0; i < bytes; ++i) dst[i] = uint8_t(~data[r.at + i]);
      r.at += bytes;
      continue;
    }
    for (uint32_t x = 0; x < out->width; ++x) {
      uint64_t c[3] = {};
      for (int k = 0; k < channels; ++k)
        if (!sample(&c[k]) || c[k] > maxval) return false;
      if (bitmap) {
        if (c[0] == 0) dst[x / 8] |= 0x80 >> (x % 8);
      } else if (channels == 1) {
        dst[x] = uint8_t((c[0] * 255 + maxval / 2) / maxval);
      } else {
        for (int k = 0; k < 3; ++k) dst[3 * x + 2 - k] = uint8_t((c[k] * 255 + maxval / 2) / maxval);
      }
    }
  }
  return true;
}

// The file's first `most` bytes (all of it by default).
bool ReadFile(const std::string& path, std::vector<uint8_t>* out, size_t most = SIZE_MAX) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  uint8_t buf[65536];
  size_t n;
  while (out->size() < most && (n = std::fread(buf, 1, std::min(sizeof buf, most - out->size()), f)) > 0)
    out->insert(out->end(), buf, buf + n);
  std::fclose(f);
  return true;
}

// ---- the stroke font ----

struct Stroke {
  int8_t x0, y0, x1, y1;
};
// Sixteen strokes on a 4 x 6 grid, named A to P: the halves of the top (A, B), right (C,
// D), bottom (E right, F left), left (G lower, H upper) and middle bars (I, J), the upper
// diagonals (K from the left, M from the right) and centre (L), the lower ones (N right,
// P left) and centre (O).
constexpr Stroke kStrokes[16] = {
    {0, 0, 2, 0}, {2, 0, 4, 0}, {4, 0, 4, 3}, {4, 3, 4, 6}, {4, 6, 2, 6}, {2, 6, 0, 6}, {0, 6, 0, 3}, {0, 3, 0, 0},
    {0, 3, 2, 3}, {2, 3, 4, 3}, {0, 0, 2, 3}, {2, 0, 2, 3}, {4, 0, 2, 3}, {2, 3, 4, 6}, {2, 3, 2, 6}, {2, 3, 0, 6},
};

const char* StrokesOf(char c) {
  static const char* const kDigits[10] = {"ABCDEFGHMP", "CDM",  "ABCIJGFE", "ABCDEFJ",  "HIJCD",
                                          "ABHIJDEF",   "ABHGFEDIJ", "ABCD", "ABCDEFGHIJ", "ABCDEFHIJ"};
  static const char* const kLetters[26] = {
      "ABCDGHIJ", "ABCDEFJLO", "ABHGFE", "ABCDEFLO", "ABHGFEI", "ABHGI",   "ABHGFEDJ", "HGCDIJ", "ABFELO",
      "CDEFG",    "HGIMN",     "HGFE",   "HGCDKM",   "HGCDKN",  "ABCDEFGH", "ABCHGIJ", "ABCDEFGHN", "ABCHGIJN",
      "ABHIJDEF", "ABLO",      "HGFEDC", "HGPM",     "HGCDPN",  "KMNP",    "KMO",      "ABMPFE"};
  if (c >= '0' && c <= '9') return kDigits[c - '0'];
  if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  if (c >= 'A' && c <= 'Z') return kLetters[c - 'A'];
  switch (c) {
    case '-': return "IJ";
    case '.': case ',': return "F";
    case ':': return "LO";
    case '/': return "MP";
    case '(': return "MN";
    case ')': return "KP";
    case '+': return "IJLO";
    case '=': return "IJEF";
    default: return "";
  }
}

}  // namespace

bool LoadPageImage(const std::string& path, PageImage* out, std::string* error) {
  // PNG and JPEG files are read by their libraries; only a netpbm file is read here whole.
  std::vector<uint8_t> head;
  if (!ReadFile(path, &head, 8)) {
    *error = "cannot read";
    return false;
  }
  bool ok = false;
  if (head.size() >= 8 && png_sig_cmp(head.data(), 0, 8) == 0) {
    ok = LoadPng(path, out, error);
  } else if (head.size() >= 3 && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF) {
    ok = LoadJpeg(path, out, error);
  } else if (head.size() >= 2 && head[0] == 'P') {
    std::vector<uint8_t> data;
    if (!ReadFile(path, &data)) {
      *error = "cannot read";
      return false;
    }
    ok = LoadPnm(data, out, error);
  } else {
    *error = "not a PNG, JPEG or netpbm file";
  }
  out->name = BaseName(path);
  return ok;
}

GlyphImage RenderGlyph(char c, int32_t height) {
  GlyphImage g;
  const double unit = height / 7.0;  // 6 grid units and a stroke's thickness
  const double thick = std::max(1.0, unit * 0.7);
  g.height = height;
  g.width = int32_t(std::lround(4 * unit + thick));
  g.advance = int32_t(std::lround(6 * unit));
  const int32_t stride = (g.width + 7) / 8;
  g.rows.assign(size_t(stride) * g.height, 0);
  const double pad = thick / 2;
  for (const char* s = StrokesOf(c); *s; ++s) {
    const Stroke& k = kStrokes[*s - 'A'];
    const double ax = pad + k.x0 * unit, ay = pad + k.y0 * unit, bx = pad + k.x1 * unit, by = pad + k.y1 * unit;
    const double dx = bx - ax, dy = by - ay, len2 = dx * dx + dy * dy;
    for (int32_t y = 0; y < g.height; ++y)
      for (int32_t x = 0; x < g.width; ++x) {
        const double px = x + 0.5, py = y + 0.5;
        double t = len2 > 0 ? ((px - ax) * dx + (py - ay) * dy) / len2 : 0;
        t = std::clamp(t, 0.0, 1.0);
        const double ex = ax + t * dx - px, ey = ay + t * dy - py;
        if (ex * ex + ey * ey <= pad * pad) g.rows[size_t(y) * stride + x / 8] |= uint8_t(0x80 >> (x % 8));
      }
  }
  return g;
}

void DrawTextGrey(PageImage* image, int32_t x, int32_t y, int32_t height, const std::string& text) {
  for (char c : text) {
    const GlyphImage g = RenderGlyph(c, height);
    const int32_t stride = (g.width + 7) / 8;
    for (int32_t gy = 0; gy < g.height; ++gy)
      for (int32_t gx = 0; gx < g.width; ++gx) {
        const int32_t px = x + gx, py = y + gy;
        if (px < 0 || py < 0 || px >= int32_t(image->width) || py >= int32_t(image->height)) continue;
        if (g.rows[size_t(gy) * stride + gx / 8] & (0x80 >> (gx % 8))) image->pixels[size_t(py) * image->stride + px] = 0;
      }
    x += g.advance;
  }
}

std::vector<std::string> WriteSampleDocument(const std::string& folder, uint32_t dpi) {
  const uint32_t scale = std::max<uint32_t>(1, dpi / 150);  // pixels of a 150 dpi unit
  std::vector<std::string> paths;
  // A photograph-like scene: sky gradient, sun, hills and fine texture (JPEG).
  {
    const uint32_t w = 600 * scale, h = 450 * scale;
    std::vector<uint8_t> rgb(size_t(w) * h * 3);
    uint32_t seed = 12345;
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x) {
        const double u = double(x) / w, v = double(y) / h;
        double r = 90 + 120 * v, g = 140 + 80 * v, b = 230 - 40 * v;
        const double hill = 0.62 + 0.08 * std::sin(u * 9.0) + 0.05 * std::sin(u * 23.0 + 1.0);
        if (v > hill) {
          r = 40 + 60 * (v - hill) * 3;
          g = 110 + 50 * std::sin(u * 40 + v * 30);
          b = 45;
        }
        const double sx = u - 0.72, sy = v - 0.25;
        if (sx * sx + sy * sy < 0.006) r = 255, g = 225, b = 120;
        seed = seed * 1103515245u + 12345u;
        const double grain = double((seed >> 16) & 15) - 7.5;
        uint8_t* p = &rgb[(size_t(y) * w + x) * 3];
        p[0] = uint8_t(std::clamp(r + grain, 0.0, 255.0));
        p[1] = uint8_t(std::clamp(g + grain, 0.0, 255.0));
        p[2] = uint8_t(std::clamp(b + grain, 0.0, 255.0));
      }
    const std::string path = folder + "/photo.jpg";
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return {};
    jpeg_compress_struct c{};
    jpeg_error_mgr err{};
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    jpeg_stdio_dest(&c, f);
    c.image_width = w;
    c.image_height = h;
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 90, TRUE);
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < h) {
      JSAMPROW row = &rgb[size_t(c.next_scanline) * w * 3];
      jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    std::fclose(f);
    paths.push_back(path);
  }
  // Line art: a bilevel drawing of a grid, circles and diagonals (PNG, grey 0/255).
  {
    const uint32_t w = 900 * scale, h = 1200 * scale;
    std::vector<uint8_t> grey(size_t(w) * h, 255);
    const double line = 1.5 * scale;
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x) {
        bool ink = (x % (60 * scale)) < line || (y % (60 * scale)) < line;
        for (int k = 1; k <= 5; ++k) {
          const double dx = x - w / 2.0, dy = y - h / 2.0, rr = k * 80.0 * scale;
          if (std::fabs(std::sqrt(dx * dx + dy * dy) - rr) < line) ink = true;
        }
        if (std::fabs(double(x) * h - double(y) * w) < line * w) ink = true;
        if (ink) grey[size_t(y) * w + x] = 0;
      }
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = w;
    image.height = h;
    image.format = PNG_FORMAT_GRAY;
    const std::string path = folder + "/lineart.png";
    if (!png_image_write_to_file(&image, path.c_str(), 0, grey.data(), static_cast<png_int_32>(w), nullptr)) return {};
    paths.push_back(path);
  }
  // Text: a grey page of lines in the built-in font (binary PGM).
  {
    PageImage page;
    Allocate(&page, 1100 * scale, 1500 * scale, 8);
    std::fill(page.pixels.begin(), page.pixels.end(), 255);
    const char* const lines[] = {"RARIVA SAMPLE DOCUMENT",
                                 "PAGE 3: TEXT",
                                 "THE QUICK BROWN FOX JUMPS OVER THE LAZY DOG.",
                                 "0123456789 +-=/:(),.",
                                 "BANDS, HOOKS, ENGINE AND SPOOL: END TO END."};
    int32_t y = int32_t(60 * scale);
    for (int rep = 0; rep < 4; ++rep)
      for (const char* text : lines) {
        DrawTextGrey(&page, int32_t(60 * scale), y, int32_t(28 * scale), text);
        y += int32_t(60 * scale);
      }
    for (uint32_t yy = 0; yy < page.height; ++yy)
      for (uint32_t x = 0; x < 40 * scale; ++x) page.pixels[size_t(yy) * page.stride + page.width - 1 - x] = uint8_t(128 + (yy % 64));
    const std::string path = folder + "/text.pgm";
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return {};
    std::fprintf(f, "P5\n# rariva sample text page\n%u %u\n255\n", page.width, page.height);
    for (uint32_t yy = 0; yy < page.height; ++yy) std::fwrite(&page.pixels[size_t(yy) * page.stride], 1, page.width, f);
    std::fclose(f);
    paths.push_back(path);
  }
  return paths;
}
