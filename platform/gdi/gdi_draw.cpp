// GDI's blits and fills: bit blits with any rop4, copies, stretches (nearest and area
// average), alpha blending, transparent blits, gradients, painting and erasing. Every call
// clips to the target and its clip object, prepares what it reads in the target's format,
// and ends in the raster-operation core; sources and masks must lie inside their surfaces.
#include <algorithm>
#include <map>

#include "platform/gdi/gdi_internal.h"

using gdi::Refuse;

namespace {

// Reads source pixels in the target's format, through a table for small depths.
struct SourceReader {
  SURFOBJ* s = nullptr;
  XLATEOBJ* x = nullptr;
  // Source and target depth in bits a pixel. Init must run before any read, since GetPixel, GetRow
  // and the masks work from these.
  uint32_t sbpp = 0, tbpp = 0;
  // Set when the translation changes nothing, so a raw value only has to be cut to the target's
  // depth.
  bool trivial = true;
  bool mono = false;  // a colour source onto a 1-bit target without a translation
  uint32_t white = 0;
  // One translated value for each possible source value, filled for non-trivial translations of at
  // most 8 bits. It may hold kFail entries, and being empty is what sends Value to the one-entry
  // cache below.
  std::vector<uint32_t> lut;
  // A one-entry cache for deep sources: runs of equal pixels cost one Translate call. have_last is
  // needed because no raw value could mark the cache as unused.
  uint32_t last_raw = 0, last_value = 0;
  bool have_last = false;

  // Init clears neither lut nor the cached last value, so a reader serves one source and one
  // translation for its whole life.
  void Init(SURFOBJ* source, XLATEOBJ* xlate, uint32_t target_bpp) {
    s = source, x = xlate, tbpp = target_bpp;
    sbpp = gdi::FormatBits(source->iBitmapFormat);
    trivial = gdi::TrivialXlate(xlate);
    mono = gdi::MonoFromColour(xlate, sbpp, tbpp);
    white = gdi::WhiteOf(sbpp);
    if (!trivial && sbpp <= 8) {
      // The table has 2^sbpp entries, 2, 16 or 256 for depths of 1, 4 and 8 bits, so a raw value
      // indexes it without a range check.
      lut.resize(size_t{1} << sbpp);
      for (uint32_t v = 0; v < lut.size(); ++v) lut[v] = gdi::Translate(x, v, tbpp);
    }
  }
  uint32_t Raw(LONG px, LONG py) const { return gdi::GetPixel(s, sbpp, px, py); }
  uint32_t Value(uint32_t raw) {
    // The mono test comes before the trivial one: cutting a colour down to the target's one bit
    // would keep a low bit of it instead of asking whether it is white.
    if (mono) return (raw & white) == white ? 1 : 0;
    if (trivial) return raw & gdi::DepthMask(tbpp);
    if (!lut.empty()) return lut[raw];
    // A failed translation is cached like any other result, so a repeated untranslatable pixel
    // returns kFail again.
    if (!have_last || raw != last_raw) last_raw = raw, last_value = gdi::Translate(x, raw, tbpp), have_last = true;
    return last_value;
  }
  uint32_t At(LONG px, LONG py) { return Value(Raw(px, py)); }
  // No pixel can fail to translate, whatever the source holds.
  bool Infallible() const {
    // A deep source with a real translation counts as fallible even if its pixels would all
    // translate, because that is not known until they are read. EngBitBlt relies on this answer
    // before it writes while reading.
    return mono || trivial || (!lut.empty() && std::find(lut.begin(), lut.end(), gdi::kFail) == lut.end());
  }
  // n values of row py from px on; FALSE when one cannot be translated.
  bool Row(LONG px, LONG py, LONG n, uint32_t* out) {
    // Without the fast paths the row is read pixel by pixel through At and stops at the first
    // failure. The code below must give the same values for rows that translate.
    if (!gdi::FastPaths()) {
      for (LONG i = 0; i < n; ++i)
        if ((out[i] = At(px + i, py)) == gdi::kFail) return false;
      return true;
    }
    // The raw values are unpacked into out and then translated in place, so out must have room for
    // n values and no second buffer is needed.
    gdi::GetRow(gdi::RowOf(s, py), sbpp, px, n, out);
    if (mono) {
      for (LONG i = 0; i < n; ++i) out[i] = (out[i] & white) == white ? 1 : 0;
      return true;
    }
    if (trivial) {
      const uint32_t depth = gdi::DepthMask(tbpp);
      for (LONG i = 0; i < n; ++i) out[i] &= depth;
      return true;
    }
    // Failures are gathered in ok rather than ending the loop. After a FALSE the row is filled to
    // its end but holds kFail in places, so the caller must discard it.
    bool ok = true;
    if (!lut.empty()) {
      for (LONG i = 0; i < n; ++i) ok &= (out[i] = lut[out[i]]) != gdi::kFail;
      return ok;
    }
    for (LONG i = 0; i < n; ++i) ok &= (out[i] = Value(out[i])) != gdi::kFail;
    return ok;
  }
};

// n 8-bit source pixels written through their translations (lut) as 8- or 24-bit pixels,
// what reading the row and copying it writes, in one pass.
void CopyIndexed8(const uint8_t* s, uint8_t* t, size_t n, const uint32_t* lut, uint32_t bpp) {
  if (bpp == 8) {
    // The low byte of the translation is the whole pixel here. A kFail entry would be cut to a
    // byte and written as a colour, so the caller must have checked the table first.
    for (size_t i = 0; i < n; ++i) t[i] = uint8_t(lut[s[i]]);
    return;
  }
  // Without this return, n - 1 below would wrap around for an empty row and index far outside s.
  if (n == 0) return;
  // Four bytes a pixel, the fourth overwritten by the next pixel; the last pixel three.
  for (size_t i = 0; i + 1 < n; ++i, t += 3) std::memcpy(t, &lut[s[i]], 3 + 1);
  // The last pixel is written byte by byte, low byte first as the copies above lay it down. A
  // fourth byte here would change the pixel right of the span, or run past the end of the row.
  const uint32_t v = lut[s[n - 1]];
  t[0] = uint8_t(v), t[1] = uint8_t(v >> 8), t[2] = uint8_t(v >> 16);
}

LONG Width(const RECTL& r) { return r.right - r.left; }
LONG Height(const RECTL& r) { return r.bottom - r.top; }
// Both sides are widened before multiplying so a large area does not overflow a LONG. An inverted
// rectangle would give a huge size, so callers pass ordered ones.
size_t Area(const RECTL& r) { return size_t(Width(r)) * size_t(Height(r)); }

// The nearest source offset (0 ... sn - 1) of destination offset d (0 ... dn - 1).
LONG Nearest(LONG d, LONG dn, LONG sn) { return LONG((2 * int64_t(d) + 1) * sn / (2 * int64_t(dn))); }

// A stretch's destination: ordered, with the mirrorings an inverted rectangle asks for.
struct Placement {
  // Always ordered after Place, which lets clipping and the width helpers work on it as on any
  // rectangle. The mirroring lives in the two flags alone.
  RECTL d;
  bool flip_x, flip_y;
  // Gives the offset in the unmirrored destination. With d from 10 to 20, x = 10 gives 0, or 9
  // when flipped, and x = 19 gives 9, or 0 when flipped, so the result stays in the range Nearest
  // expects.
  LONG Dx(LONG x) const { return flip_x ? d.right - 1 - x : x - d.left; }
  LONG Dy(LONG y) const { return flip_y ? d.bottom - 1 - y : y - d.top; }
};

// The flags are taken from the rectangle as passed in, before the swaps put its sides in order;
// afterwards the inversion could no longer be seen.
Placement Place(const RECTL& dest) {
  Placement p{dest, dest.left > dest.right, dest.top > dest.bottom};
  if (p.flip_x) std::swap(p.d.left, p.d.right);
  if (p.flip_y) std::swap(p.d.top, p.d.bottom);
  return p;
}

// The source rectangle resampled onto the placement for the target pixels of area, in the
// target's format (one value a pixel). COLORONCOLOR takes the source pixel under each
// destination centre; HALFTONE averages the covered source area with exact rational
// weights and rounds half up, dithering on 1- and 4-bit targets from the halftone origin.
bool Resample(SURFOBJ* target, SURFOBJ* source, XLATEOBJ* xlate, const Placement& p, const RECTL& src, ULONG mode,
              POINTL ht_origin, const RECTL& area, std::vector<uint32_t>* out) {
  const uint32_t bpp = gdi::FormatBits(target->iBitmapFormat);
  // dw and dh are divisors in Nearest and in the taps, so the destination must not be empty.
  // StretchROP ensures this by returning when clipping leaves no rectangles.
  const LONG dw = Width(p.d), dh = Height(p.d), sw = Width(src), sh = Height(src);
  const LONG aw = Width(area), ah = Height(area);
  SourceReader reader;
  reader.Init(source, xlate, bpp);
  out->assign(Area(area), 0);
  if (mode != HALFTONE) {
    // The source column depends on x alone, so it is worked out once for the area instead of again
    // on each row.
    std::vector<LONG> cols(static_cast<size_t>(aw));
    for (LONG x = 0; x < aw; ++x) cols[x] = src.left + Nearest(p.Dx(area.left + x), dw, sw);
    for (LONG y = 0; y < ah; ++y) {
      const LONG sy = src.top + Nearest(p.Dy(area.top + y), dh, sh);
      for (LONG x = 0; x < aw; ++x) {
        const uint32_t v = reader.At(cols[x], sy);
        // Giving up half way is harmless to the target: the values go to a buffer, and StretchROP
        // refuses the call before it applies anything.
        if (v == gdi::kFail) return false;
        (*out)[size_t(y) * aw + x] = v;
      }
    }
    return true;
  }
  // Averaging has no path for 16-bit targets. The caller reports this the same way as a source
  // that cannot be translated.
  if (bpp == 16) return false;
  gdi::ColourModel model;
  gdi::MakeColourModel(target, xlate, &model);
  // Weights in units of 1 / (dw * dh) of a source pixel: destination column dx covers
  // [dx * sw, (dx + 1) * sw) and source column i covers [i * dw, (i + 1) * dw).
  struct Tap {
    // The first source column or row that the target pixel covers; w[k] is the weight of the one
    // at first + k.
    LONG first;
    std::vector<uint64_t> w;
  };
  // Works for columns and rows alike, and the weights of one tap add up to sn. Shrinking 3 source
  // columns to 2, offset 0 covers [0, 3) and gets weights 2 and 1 from columns 0 and 1; offset 1
  // covers [3, 6) and gets 1 and 2 from columns 1 and 2.
  auto taps = [](LONG d, LONG dn, LONG sn) {
    Tap t;
    const int64_t lo = int64_t(d) * sn, hi = int64_t(d + 1) * sn;
    t.first = LONG(lo / dn);
    // The loop ends at the first source pixel starting at or after hi. As hi is at most dn * sn, i
    // stays below sn and no pixel outside the source rectangle is touched.
    for (int64_t i = t.first; i * dn < hi; ++i)
      t.w.push_back(uint64_t(std::min(hi, (i + 1) * dn) - std::max(lo, i * dn)));
    return t;
  };
  std::vector<Tap> xt(static_cast<size_t>(aw));
  for (LONG x = 0; x < aw; ++x) xt[x] = taps(p.Dx(area.left + x), dw, sw);
  // The column weights add up to sw and the row weights to sh, so this is the full weight of any
  // target pixel and the one divisor needed for all of them.
  const uint64_t total = uint64_t(sw) * uint64_t(sh);
  // Source rows filtered across, three channel sums per area column, kept while needed.
  std::map<LONG, std::vector<uint64_t>> rows;
  // Colours of the source row being filtered, three values a pixel. It is overwritten for the next
  // row, so only the sums are kept.
  std::vector<uint32_t> line(static_cast<size_t>(sw) * 3);
  // An indexed source's colours, one entry a source value, made once for the call (fail:
  // the value has no translation).
  std::vector<uint32_t> colours, raws;
  std::vector<uint8_t> fail;
  // Depends on the reader's table, so deep sources and trivial translations leave colours empty
  // and take the pixel-by-pixel loop in filtered.
  if (gdi::FastPaths() && !reader.lut.empty()) {
    colours.resize(reader.lut.size() * 3);
    fail.resize(reader.lut.size());
    raws.resize(static_cast<size_t>(sw));
    for (uint32_t v = 0; v < reader.lut.size(); ++v) {
      fail[v] = reader.lut[v] == gdi::kFail;
      uint32_t* c = &colours[size_t(v) * 3];
      // The translated value is turned back into a colour only if SourceRgb has none to offer. A
      // value without a translation is just marked: it matters only if the covered rows contain
      // it.
      if (!fail[v] && !gdi::SourceRgb(xlate, v, c)) gdi::ToRgb(model, reader.lut[v], c);
    }
  }
  // Returns the sums for row r, counted from the top of the source rectangle, or null when a pixel
  // in it cannot be translated. The result points into rows, so it must be used before that entry
  // is erased.
  auto filtered = [&](LONG r) -> const std::vector<uint64_t>* {
    auto it = rows.find(r);
    // Neighbouring target rows often share source rows, above all when enlarging, so a row
    // filtered for one is found here by the next.
    if (it != rows.end()) return &it->second;
    // Colours from the source palette where there is one: averaging translated values
    // would average the target's quantisation instead.
    if (!colours.empty()) gdi::GetRow(gdi::RowOf(source, src.top + r), reader.sbpp, src.left, sw, raws.data());
    for (LONG i = 0; !colours.empty() && i < sw; ++i) {
      const uint32_t raw = raws[size_t(i)];
      if (fail[raw]) return nullptr;
      std::memcpy(&line[size_t(i) * 3], &colours[size_t(raw) * 3], 3 * sizeof(uint32_t));
    }
    for (LONG i = 0; colours.empty() && i < sw; ++i) {
      // The raw value is kept beside the translated one: the palette lookup needs it, while the
      // translated value decides failure and serves as the fallback colour.
      const uint32_t raw = reader.Raw(src.left + i, src.top + r);
      const uint32_t v = reader.Value(raw);
      if (v == gdi::kFail) return nullptr;
      if (!gdi::SourceRgb(xlate, raw, &line[size_t(i) * 3])) gdi::ToRgb(model, v, &line[size_t(i) * 3]);
    }
    std::vector<uint64_t> sums(size_t(aw) * 3, 0);
    // Sums are not divided here. Rounding once, after the vertical pass, keeps the average exact.
    for (LONG x = 0; x < aw; ++x)
      for (size_t k = 0; k < xt[x].w.size(); ++k)
        for (int c = 0; c < 3; ++c) sums[size_t(x) * 3 + c] += xt[x].w[k] * line[(size_t(xt[x].first) + k) * 3 + c];
    // Inserting into a map does not move its other entries, so pointers handed out earlier stay
    // good while rows are added.
    return &rows.emplace(r, std::move(sums)).first->second;
  };
  std::vector<uint64_t> acc(size_t(aw) * 3);
  for (LONG y = 0; y < ah; ++y) {
    const Tap yt = taps(p.Dy(area.top + y), dh, sh);
    // Rows above this tap are no longer needed when going down (not when mirrored).
    if (!p.flip_y) rows.erase(rows.begin(), rows.lower_bound(yt.first));
    // acc is shared by all target rows to save allocations and must start from zero for each.
    std::fill(acc.begin(), acc.end(), 0);
    for (size_t k = 0; k < yt.w.size(); ++k) {
      const std::vector<uint64_t>* f = filtered(yt.first + LONG(k));
      if (f == nullptr) return false;
      for (size_t i = 0; i < acc.size(); ++i) acc[i] += yt.w[k] * (*f)[i];
    }
    // Going down the source backwards, the rows no longer needed are the high ones, so the erase
    // above would drop the wrong ones. The cache is emptied once it passes 64 rows instead, and
    // after the sums are taken, since f points into it; a dropped row is simply filtered again.
    if (p.flip_y && rows.size() > 64) rows.clear();
    for (LONG x = 0; x < aw; ++x) {
      uint32_t c[3];
      // Adding half the divisor before dividing rounds to nearest with halves up. A sum of 5 over
      // a total of 2 is 2.5 and gives (10 + 2) / 4 = 3.
      for (int k = 0; k < 3; ++k) c[k] = uint32_t((2 * acc[size_t(x) * 3 + k] + total) / (2 * total));
      (*out)[size_t(y) * aw + x] =
          bpp <= 4 ? gdi::FromRgbDithered(model, c[0], c[1], c[2], area.left + x - ht_origin.x,
                                          area.top + y - ht_origin.y)
                   : gdi::FromRgb(model, c[0], c[1], c[2]);
    }
  }
  return true;
}

// The mask sampled nearest at the source offsets of each area pixel (one byte a pixel).
void SampleMask(SURFOBJ* mask, POINTL at, const Placement& p, LONG sw, LONG sh, const RECTL& area,
                std::vector<uint8_t>* out) {
  out->assign(Area(area), 0);
  const LONG aw = Width(area);
  for (LONG y = area.top; y < area.bottom; ++y) {
    // The mask is scaled with the source's size and the same Nearest, so in the unaveraged modes a
    // target pixel takes its mask bit from the same offset as its colour.
    const LONG my = at.y + Nearest(p.Dy(y), Height(p.d), sh);
    for (LONG x = area.left; x < area.right; ++x)
      (*out)[size_t(y - area.top) * aw + (x - area.left)] =
          uint8_t(gdi::GetPixel(mask, 1, at.x + Nearest(p.Dx(x), Width(p.d), sw), my));
  }
}

// The operation over rects with what it reads (an empty buffer is not read).
void Apply(SURFOBJ* target, const std::vector<RECTL>& rects, uint32_t fore, uint32_t back, const RECTL& area,
           const std::vector<uint32_t>& sv, const std::vector<uint8_t>& mv, const gdi::Brush* brush) {
  // Callers reach this only with something to draw, so an empty sv or mv means that the operation
  // does not use it, not that the area is empty. Both buffers are laid out row by row over area,
  // which must be the bounds they were filled for.
  gdi::RopInput in;
  in.fore = fore, in.back = back, in.area = area;
  in.source = sv.empty() ? nullptr : sv.data();
  in.mask = mv.empty() ? nullptr : mv.data();
  in.brush = brush;
  gdi::RunRop(target, rects, in);
}

// The mask must be one bit deep and cover w by h pixels from at, because the samplers read it
// without checking positions again.
bool MaskUsable(SURFOBJ* mask, POINTL at, LONG w, LONG h) {
  return gdi::Drawable(mask) && mask->iBitmapFormat == BMF_1BPP && gdi::Within(mask, {at.x, at.y, at.x + w, at.y + h});
}

// Both rectangles of a stretch: the source inside its surface and not empty.
bool SourceRectUsable(SURFOBJ* source, const RECTL* src) {
  return gdi::Drawable(source) && src != nullptr && gdi::Within(source, *src) && !gdi::Empty(*src);
}

// Shared by both stretch calls. It checks all arguments, then samples source and mask for the
// clipped bounds into buffers, and writes last. A refusal therefore leaves the target as it was,
// and a source overlapping the target is read before it changes.
BOOL StretchROP(SURFOBJ* target, SURFOBJ* source, SURFOBJ* mask, CLIPOBJ* clip, XLATEOBJ* xlate, POINTL* ht_origin,
                RECTL* dest, RECTL* src, POINTL* mask_origin, ULONG mode, BRUSHOBJ* brush, ULONG rop4) {
  if (!gdi::Drawable(target) || dest == nullptr) return Refuse("stretch: target or rectangle");
  const uint32_t bpp = gdi::FormatBits(target->iBitmapFormat);
  // The low byte is the operation where the mask is 1 and the next byte the one where it is 0.
  // When they are equal the mask cannot matter, so none is asked for.
  const uint32_t fore = rop4 & 0xFF, back = (rop4 >> 8) & 0xFF;
  const bool use_s = gdi::RopUsesSource(fore) || gdi::RopUsesSource(back);
  const bool use_p = gdi::RopUsesPattern(fore) || gdi::RopUsesPattern(back);
  const bool use_m = fore != back;
  if (mode != COLORONCOLOR && mode != HALFTONE && mode != BLACKONWHITE && mode != WHITEONBLACK)
    return Refuse("stretch: mode");
  const Placement p = Place(*dest);
  // An operation that uses the mask alone still needs a source rectangle, because its size is what
  // the mask is scaled by.
  if (use_s || use_m) {
    if (!SourceRectUsable(source, src)) return Refuse("stretch: source rectangle outside the source");
    // Black-on-white and white-on-black only differ from colour-on-colour when shrinking.
    if ((mode == BLACKONWHITE || mode == WHITEONBLACK) && (Width(p.d) < Width(*src) || Height(p.d) < Height(*src)))
      return Refuse("stretch: shrinking in a mono mode");
    // Formats are compared only if source pixels are really read.
    if (use_s && !gdi::Readable(xlate, gdi::FormatBits(source->iBitmapFormat), bpp))
      return Refuse("stretch: format change without translation");
  }
  const POINTL mp = mask_origin != nullptr ? *mask_origin : POINTL{0, 0};
  if (use_m && (src == nullptr || !MaskUsable(mask, mp, Width(*src), Height(*src))))
    return Refuse("stretch: mask");
  gdi::Brush br;
  if (use_p && !gdi::MakeBrush(brush, target, nullptr, &br)) return Refuse("stretch: brush");
  // The call has no brush origin of its own: the pattern is anchored at the halftone
  // origin, which the driver keeps band-relative like the dither's.
  if (use_p) br.origin = ht_origin != nullptr ? *ht_origin : POINTL{0, 0};
  // Clipping comes before any sampling: an empty destination ends in the TRUE below, which keeps a
  // zero width or height out of the divisions.
  std::vector<RECTL> rects;
  if (!gdi::ClipRects(target, clip, p.d, &rects)) return Refuse("stretch: clip");
  if (rects.empty()) return TRUE;
  // Sampling covers the bounds of what is visible, not the whole destination, so a large stretch
  // behind a small clip stays cheap.
  const RECTL area = gdi::ClipBounds(rects);
  std::vector<uint32_t> sv;
  std::vector<uint8_t> mv;
  if (use_s && !Resample(target, source, xlate, p, *src, mode, ht_origin != nullptr ? *ht_origin : POINTL{0, 0},
                         area, &sv))
    return Refuse("stretch: source cannot be translated");
  if (use_m) SampleMask(mask, mp, p, Width(*src), Height(*src), area, &mv);
  Apply(target, rects, fore, back, area, sv, mv, use_p ? &br : nullptr);
  return TRUE;
}

}  // namespace

// Checks come first, then one of three routes: a direct byte copy, a copy translated row by row,
// or the general one through buffers. The first two are shortcuts that must write the same pixels
// as the last.
BOOL EngBitBlt(SURFOBJ* target, SURFOBJ* source, SURFOBJ* mask, CLIPOBJ* clip, XLATEOBJ* xlate, RECTL* dest,
               POINTL* source_origin, POINTL* mask_origin, BRUSHOBJ* brush, POINTL* brush_origin, ROP4 rop) {
  gdi::EngTimer timer;
  if (!gdi::Drawable(target) || dest == nullptr) return Refuse("bitblt: target or rectangle");
  const RECTL d = *dest;
  // Unlike the stretches, a plain blit has no mirroring, so an inverted rectangle is an error. An
  // empty one passes and ends as a success once clipping returns no rectangles.
  if (d.left > d.right || d.top > d.bottom) return Refuse("bitblt: inverted rectangle");
  const uint32_t bpp = gdi::FormatBits(target->iBitmapFormat);
  const uint32_t fore = rop & 0xFF, back = (rop >> 8) & 0xFF;
  const bool use_s = gdi::RopUsesSource(fore) || gdi::RopUsesSource(back);
  const bool use_p = gdi::RopUsesPattern(fore) || gdi::RopUsesPattern(back);
  const bool use_m = fore != back;
  const LONG w = Width(d), h = Height(d);
  const POINTL sp = source_origin != nullptr ? *source_origin : POINTL{0, 0};
  // Stays 0 when no source is used, which can never equal the target's depth in the test for the
  // byte copy.
  uint32_t sbpp = 0;
  if (use_s) {
    if (!gdi::Drawable(source) || source_origin == nullptr ||
        !gdi::Within(source, {sp.x, sp.y, sp.x + w, sp.y + h}))
      return Refuse("bitblt: source rectangle outside the source");
    sbpp = gdi::FormatBits(source->iBitmapFormat);
    if (!gdi::Readable(xlate, sbpp, bpp)) return Refuse("bitblt: format change without translation");
  }
  const POINTL mp = mask_origin != nullptr ? *mask_origin : POINTL{0, 0};
  if (use_m && !MaskUsable(mask, mp, w, h)) return Refuse("bitblt: mask");
  gdi::Brush br;
  if (use_p && !gdi::MakeBrush(brush, target, brush_origin, &br)) return Refuse("bitblt: brush");
  std::vector<RECTL> rects;
  if (!gdi::ClipRects(target, clip, d, &rects)) return Refuse("bitblt: clip");
  if (rects.empty()) return TRUE;
  // A plain copy of whole bytes goes row by row.
  if (gdi::FastPaths() && fore == 0xCC && back == 0xCC && gdi::TrivialXlate(xlate) && sbpp == bpp && bpp >= 8 &&
      !gdi::SameBits(target, source)) {
    // Depth is at least 8 and equal on both sides here, so pixels start on whole bytes. Surfaces
    // sharing their bits were ruled out because memcpy must not be given overlapping memory.
    const size_t bytes = bpp / 8;
    for (const RECTL& r : rects)
      for (LONG y = r.top; y < r.bottom; ++y)
        std::memcpy(gdi::RowOf(target, y) + size_t(r.left) * bytes,
                    gdi::RowOf(source, sp.y + (y - d.top)) + size_t(sp.x + (r.left - d.left)) * bytes,
                    size_t(r.right - r.left) * bytes);
    return TRUE;
  }
  SourceReader reader;
  if (use_s) reader.Init(source, xlate, bpp);
  // A copy that cannot fail part way and does not read its own target goes row by row, each
  // row of the source translated just before it is written.
  if (gdi::FastPaths() && fore == 0xCC && back == 0xCC && !gdi::SameBits(target, source) && reader.Infallible()) {
    // The table route handles 8-bit sources onto 8- and 24-bit targets without the intermediate
    // line; other pairs unpack into line and go through RopSpan.
    const bool indexed8 = reader.sbpp == 8 && !reader.lut.empty() && (bpp == 8 || bpp == 24);
    std::vector<uint32_t> line(static_cast<size_t>(w));
    gdi::RopInput in;
    in.source = line.data();
    for (const RECTL& r : rects)
      for (LONG y = r.top; y < r.bottom; ++y) {
        if (indexed8) {
          CopyIndexed8(gdi::RowOf(source, sp.y + (y - d.top)) + (sp.x + (r.left - d.left)),
                       gdi::RowOf(target, y) + size_t(r.left) * (bpp / 8), size_t(Width(r)), reader.lut.data(), bpp);
          continue;
        }
        // The result can be ignored because Infallible was checked before the loop. Dropping that
        // check would write kFail values as pixels.
        reader.Row(sp.x + (r.left - d.left), sp.y + (y - d.top), Width(r), line.data());
        // The area shrinks to the one row held in line, so that its first value belongs to the
        // pixel at r.left.
        in.area = {r.left, y, r.right, y + 1};
        gdi::RopSpan(target, bpp, y, r.left, r.right, in);
      }
    return TRUE;
  }
  const RECTL area = gdi::ClipBounds(rects);
  const LONG aw = Width(area);
  std::vector<uint32_t> sv;
  std::vector<uint8_t> mv;
  if (use_s) {
    // Read before writing, so that a source overlapping the target is copied as it was.
    sv.resize(Area(area));
    // The whole bounding area is read, including gaps between clip rectangles, so an
    // untranslatable pixel in a gap also refuses the call.
    for (LONG y = area.top; y < area.bottom; ++y)
      if (!reader.Row(sp.x + (area.left - d.left), sp.y + (y - d.top), aw, &sv[size_t(y - area.top) * aw]))
        return Refuse("bitblt: source cannot be translated");
  }
  // Mask bits are spread to one byte a pixel, placed by the same offsets from the destination's
  // corner as the source values.
  if (use_m) {
    mv.resize(Area(area));
    for (LONG y = area.top; y < area.bottom; ++y)
      for (LONG x = area.left; x < area.right; ++x)
        mv[size_t(y - area.top) * aw + (x - area.left)] =
            uint8_t(gdi::GetPixel(mask, 1, mp.x + (x - d.left), mp.y + (y - d.top)));
  }
  Apply(target, rects, fore, back, area, sv, mv, use_p ? &br : nullptr);
  return TRUE;
}

BOOL EngCopyBits(SURFOBJ* target, SURFOBJ* source, CLIPOBJ* clip, XLATEOBJ* xlate, RECTL* dest,
                 POINTL* source_origin) {
  gdi::EngTimer timer;
  return EngBitBlt(target, source, nullptr, clip, xlate, dest, source_origin, nullptr, nullptr, nullptr,
                   kRopSrcCopy);
}

// There is no clip object here: the rectangle is cut to the surface alone, and a null one means
// the whole surface. Nothing left to fill counts as success.
BOOL EngEraseSurface(SURFOBJ* target, RECTL* rect, ULONG colour) {
  gdi::EngTimer timer;
  if (!gdi::Drawable(target)) return Refuse("erase: target");
  const RECTL r = gdi::Intersect(gdi::Bounds(target), rect != nullptr ? *rect : gdi::Bounds(target));
  if (gdi::Empty(r)) return TRUE;
  gdi::Brush br;
  // The solid brush is filled in by hand, with no translation, so colour must already be in the
  // target's format. Bits above its depth are masked off.
  br.bpp = gdi::FormatBits(target->iBitmapFormat);
  br.colour = colour & gdi::DepthMask(br.bpp);
  gdi::RopInput in;
  // 0xF0 copies the pattern, and giving both halves the same operation means no mask is needed.
  in.fore = in.back = 0xF0;
  in.brush = &br;
  gdi::RunRop(target, {r}, in);
  return TRUE;
}

BOOL EngPaint(SURFOBJ* target, CLIPOBJ* clip, BRUSHOBJ* brush, POINTL* brush_origin, MIX mix) {
  gdi::EngTimer timer;
  if (!gdi::Drawable(target)) return Refuse("paint: target");
  const uint32_t rop = gdi::MixRop3(mix);
  if (rop == gdi::kFail) return Refuse("paint: mix");
  gdi::Brush br;
  // Mixes that ignore the brush, such as inverting the target, work with a null brush because
  // MakeBrush is not called for them.
  const bool use_p = gdi::RopUsesPattern(rop);
  if (use_p && !gdi::MakeBrush(brush, target, brush_origin, &br)) return Refuse("paint: brush");
  std::vector<RECTL> rects;
  // The call has no rectangle of its own, so the clip object alone limits the painting within the
  // surface.
  if (!gdi::ClipRects(target, clip, gdi::Bounds(target), &rects)) return Refuse("paint: clip");
  gdi::RopInput in;
  in.fore = in.back = rop;
  in.brush = use_p ? &br : nullptr;
  gdi::RunRop(target, rects, in);
  return TRUE;
}

// With a mask the low byte 0xCC copies the source where the mask is 1, and the high byte 0xAA
// leaves the target where it is 0. The colour adjustment is accepted but has no effect.
BOOL EngStretchBlt(SURFOBJ* target, SURFOBJ* source, SURFOBJ* mask, CLIPOBJ* clip, XLATEOBJ* xlate,
                   COLORADJUSTMENT*, POINTL* halftone_origin, RECTL* dest, RECTL* source_rect, POINTL* mask_origin,
                   ULONG mode) {
  gdi::EngTimer timer;
  // A mask keeps the target where it is 0: rop4 0xCCAA.
  return StretchROP(target, source, mask, clip, xlate, halftone_origin, dest, source_rect, mask_origin, mode,
                    nullptr, mask != nullptr ? 0xAACC : kRopSrcCopy);
}

// Only the low 16 bits, the two operation bytes, are passed on; higher bits of rop are ignored.
// The colour adjustment has no effect here either.
BOOL EngStretchBltROP(SURFOBJ* target, SURFOBJ* source, SURFOBJ* mask, CLIPOBJ* clip, XLATEOBJ* xlate,
                      COLORADJUSTMENT*, POINTL* halftone_origin, RECTL* dest, RECTL* source_rect,
                      POINTL* mask_origin, ULONG mode, BRUSHOBJ* brush, DWORD rop) {
  gdi::EngTimer timer;
  return StretchROP(target, source, mask, clip, xlate, halftone_origin, dest, source_rect, mask_origin, mode, brush,
                    rop & 0xFFFF);
}

// Blends in two walks over the clipped pixels with the same nearest sampling: the first proves
// that they all translate, the second reads, mixes and writes them one at a time.
BOOL EngAlphaBlend(SURFOBJ* target, SURFOBJ* source, CLIPOBJ* clip, XLATEOBJ* xlate, RECTL* dest,
                   RECTL* source_rect, BLENDOBJ* blend) {
  gdi::EngTimer timer;
  if (!gdi::Drawable(target) || dest == nullptr || blend == nullptr) return Refuse("alpha: arguments");
  const uint32_t bpp = gdi::FormatBits(target->iBitmapFormat);
  if (bpp != 8 && bpp != 24 && bpp != 32) return Refuse("alpha: target depth");
  const BLENDFUNCTION f = blend->BlendFunction;
  if (f.BlendOp != AC_SRC_OVER) return Refuse("alpha: operation");
  if (!SourceRectUsable(source, source_rect)) return Refuse("alpha: source rectangle outside the source");
  const bool per_pixel = (f.AlphaFormat & AC_SRC_ALPHA) != 0;
  // Source alpha is taken from the top byte of the raw pixel, which only a 32-bit source has.
  if (per_pixel && source->iBitmapFormat != BMF_32BPP) return Refuse("alpha: per-pixel alpha needs 32 bits");
  if (!gdi::Readable(xlate, gdi::FormatBits(source->iBitmapFormat), bpp))
    return Refuse("alpha: format change without translation");
  const RECTL d = *dest;
  if (d.left > d.right || d.top > d.bottom) return Refuse("alpha: inverted rectangle");
  std::vector<RECTL> rects;
  if (!gdi::ClipRects(target, clip, d, &rects)) return Refuse("alpha: clip");
  const RECTL s = *source_rect;
  SourceReader reader;
  reader.Init(source, xlate, bpp);
  // Check every sample translates before the first write.
  for (const RECTL& r : rects)
    for (LONG y = r.top; y < r.bottom; ++y)
      for (LONG x = r.left; x < r.right; ++x)
        if (reader.At(s.left + Nearest(x - d.left, Width(d), Width(s)),
                      s.top + Nearest(y - d.top, Height(d), Height(s))) == gdi::kFail)
          return Refuse("alpha: source cannot be translated");
  // An 8-bit pixel is blended as a single number. Deeper targets blend their three low bytes, and
  // in 32 bits the top byte of out stays the target's own.
  const int channels = bpp == 8 ? 1 : 3;
  const uint32_t a = f.SourceConstantAlpha;
  for (const RECTL& r : rects)
    for (LONG y = r.top; y < r.bottom; ++y) {
      uint8_t* row = gdi::RowOf(target, y);
      const LONG sy = s.top + Nearest(y - d.top, Height(d), Height(s));
      for (LONG x = r.left; x < r.right; ++x) {
        // The raw value is kept because translation need not preserve the alpha in its top byte.
        const uint32_t raw = reader.Raw(s.left + Nearest(x - d.left, Width(d), Width(s)), sy);
        const uint32_t sv = reader.Value(raw);
        // The target is read back just before it is written, so the clip rectangles must not
        // overlap: a pixel in two of them would be blended twice.
        const uint32_t dv = gdi::GetPixel(row, bpp, x);
        uint32_t out = dv;
        for (int c = 0; c < channels; ++c) {
          const uint64_t sc = (sv >> (8 * c)) & 0xFF, dc = (dv >> (8 * c)) & 0xFF;
          uint64_t v;
          if (per_pixel) {
            // s * a / 255 + d * (1 - sA * a / 255^2), rounded half up.
            const uint64_t num = sc * a * 255 + dc * (65025 - (raw >> 24) * a);
            // With source 100, alpha 128, constant 255 and target 200, num is 12979500; divided by
            // 65025 that is 199.6, and the rounding gives 200.
            v = (2 * num + 65025) / 130050;
          } else {
            // Adding 127 rounds to nearest, as a division by the odd 255 never lands on a half.
            // Source 200 over target 100 with constant 128 is 38300 / 255 = 150.2, giving 150.
            v = (sc * a + dc * (255 - a) + 127) / 255;
          }
          // The channel's byte is cleared and refilled. The limit matters for per-pixel sources
          // whose colours are not premultiplied: colour 255 with alpha 0 over 255 would add up to
          // 510 and spill into the next channel.
          out = (out & ~(0xFFu << (8 * c))) | (uint32_t(std::min<uint64_t>(v, 255)) << (8 * c));
        }
        gdi::PutPixel(row, bpp, x, out);
      }
    }
  return TRUE;
}

BOOL EngTransparentBlt(SURFOBJ* target, SURFOBJ* source, CLIPOBJ* clip, XLATEOBJ* xlate, RECTL* dest,
                       RECTL* source_rect, ULONG transparent_colour, ULONG) {
  gdi::EngTimer timer;
  if (!gdi::Drawable(target) || dest == nullptr) return Refuse("transparent: arguments");
  const uint32_t bpp = gdi::FormatBits(target->iBitmapFormat);
  if (!SourceRectUsable(source, source_rect)) return Refuse("transparent: source rectangle outside the source");
  if (!gdi::Readable(xlate, gdi::FormatBits(source->iBitmapFormat), bpp))
    return Refuse("transparent: format change without translation");
  const RECTL d = *dest, s = *source_rect;
  if (d.left > d.right || d.top > d.bottom) return Refuse("transparent: inverted rectangle");
  std::vector<RECTL> rects;
  if (!gdi::ClipRects(target, clip, d, &rects)) return Refuse("transparent: clip");
  SourceReader reader;
  reader.Init(source, xlate, bpp);
  // Both passes run the same loops, so what pass 0 checked is exactly what pass 1 writes, and a
  // refusal comes before the first pixel changes.
  for (int pass = 0; pass < 2; ++pass)  // pass 0 checks every sample translates
    for (const RECTL& r : rects)
      for (LONG y = r.top; y < r.bottom; ++y) {
        const LONG sy = s.top + Nearest(y - d.top, Height(d), Height(s));
        for (LONG x = r.left; x < r.right; ++x) {
          const uint32_t raw = reader.Raw(s.left + Nearest(x - d.left, Width(d), Width(s)), sy);
          // The comparison uses the raw source value, so the colour must be given in the source's
          // format. Skipped pixels are never translated, and one that has no translation does no
          // harm.
          if (raw == transparent_colour) continue;
          const uint32_t v = reader.Value(raw);
          if (v == gdi::kFail) return Refuse("transparent: source cannot be translated");
          if (pass == 1) gdi::PutPixel(target, bpp, x, y, v);
        }
      }
  return TRUE;
}

namespace {

// Rounds down for negative results too, where the language's division rounds toward zero: -1 / 4
// gives -1, not 0. The sign is moved to n first, so either sign of d works, but d must not be 0.
int64_t FloorDiv(int64_t n, int64_t d) {
  if (d < 0) n = -n, d = -d;
  return n >= 0 ? n / d : -((-n + d - 1) / d);
}

// A 16-bit channel n / d (d > 0) as 8 bits: (c + 128) >> 8 on the exact value, at most 255.
uint32_t Channel8(int64_t n, int64_t d) {
  // The factor 512 keeps the added half exact in integers. A channel of 32896 gives 33024 / 256 =
  // 129, while 65535 would round to 256 and is held at 255; values pushed below 0 at an edge
  // become 0.
  return uint32_t(std::clamp<int64_t>(FloorDiv(2 * n + 256 * d, 512 * d), 0, 255));
}

// Keeps the gradient sums within 64 bits: differences stay below 2^20, doubled below 2^21, so a
// triangle's determinant is below 2^43, which leaves room for the 16-bit channels and the factors
// in Channel8.
constexpr LONG kMaxGradientCoordinate = 1 << 19;

bool VertexUsable(const TRIVERTEX& v) {
  return v.x > -kMaxGradientCoordinate && v.x < kMaxGradientCoordinate && v.y > -kMaxGradientCoordinate &&
         v.y < kMaxGradientCoordinate;
}

// What TriangleSpan needs for one triangle, passed through the scanner's untyped context pointer.
// It owns nothing, so the model, rectangles and vertices must outlive the scan.
struct TriangleFill {
  SURFOBJ* target;
  uint32_t bpp;
  const gdi::ColourModel* model;
  const std::vector<RECTL>* rects;
  const TRIVERTEX* v[3];
  // Four times the cross product of two sides, since both factors are doubled. Its sign follows
  // the order of the vertices, and it must not be 0.
  int64_t det;
};

// Called with the pixels x0 to x1 - 1 of row y. The scanner was given only the bounds of the clip,
// so the span is cut here against each rectangle.
void TriangleSpan(void* context, LONG y, LONG x0, LONG x1) {
  const TriangleFill& t = *static_cast<const TriangleFill*>(context);
  const TRIVERTEX &a = *t.v[0], &b = *t.v[1], &c = *t.v[2];
  // Barycentric weights at the centre in doubled coordinates (the determinant is too).
  const int64_t ax = 2 * int64_t(a.x), ay = 2 * int64_t(a.y), bx = 2 * int64_t(b.x), by = 2 * int64_t(b.y);
  const int64_t cx = 2 * int64_t(c.x), cy = 2 * int64_t(c.y);
  const int64_t py = 2 * int64_t(y) + 1;
  for (const RECTL& r : *t.rects) {
    if (y < r.top || y >= r.bottom) continue;
    uint8_t* row = gdi::RowOf(t.target, y);
    for (LONG x = std::max(x0, r.left); x < std::min(x1, r.right); ++x) {
      const int64_t px = 2 * int64_t(x) + 1;
      // This weight equals det at vertex b and 0 along the side from a to c; wc does the same for
      // c. For (0,0), (4,0), (0,4) det is 64, and pixel (0,0) has its centre at (1,1) doubled,
      // giving wb = 8, wc = 8 and wa = 48.
      const int64_t wb = (px - ax) * (cy - ay) - (cx - ax) * (py - ay);
      const int64_t wc = (bx - ax) * (py - ay) - (px - ax) * (by - ay);
      // Taken as the remainder so the three weights add up to det exactly, and three equal vertex
      // colours give that same colour everywhere.
      const int64_t wa = t.det - wb - wc;
      auto mix = [&](COLOR16 ca, COLOR16 cb, COLOR16 cc) {
        int64_t n = wa * ca + wb * cb + wc * cc, d = t.det;
        // With the vertices in the other order, weights and determinant are all negative. Turning
        // both signs leaves the colour unchanged and meets Channel8's need for a positive divisor.
        if (d < 0) n = -n, d = -d;
        return Channel8(n, d);
      };
      gdi::PutPixel(row, t.bpp, x,
                    gdi::FromRgb(*t.model, mix(a.Red, b.Red, c.Red), mix(a.Green, b.Green, c.Green),
                                 mix(a.Blue, b.Blue, c.Blue)));
    }
  }
}

}  // namespace

BOOL EngGradientFill(SURFOBJ* target, CLIPOBJ* clip, XLATEOBJ* xlate, TRIVERTEX* vertices, ULONG vertex_count,
                     PVOID mesh, ULONG mesh_count, RECTL*, POINTL*, ULONG mode) {
  gdi::EngTimer timer;
  if (!gdi::Drawable(target) || vertices == nullptr || (mesh == nullptr && mesh_count != 0))
    return Refuse("gradient: arguments");
  const uint32_t bpp = gdi::FormatBits(target->iBitmapFormat);
  if (bpp != 8 && bpp != 24 && bpp != 32) return Refuse("gradient: target depth");
  if (mode > GRADIENT_FILL_TRIANGLE) return Refuse("gradient: mode");
  // All vertices are checked, even those no mesh entry uses, before any arithmetic is done on
  // them.
  for (ULONG i = 0; i < vertex_count; ++i)
    if (!VertexUsable(vertices[i])) return Refuse("gradient: vertex out of range");
  gdi::ColourModel model;
  gdi::MakeColourModel(target, xlate, &model);
  std::vector<RECTL> rects;
  if (mode != GRADIENT_FILL_TRIANGLE) {
    const auto* m = static_cast<const GRADIENT_RECT*>(mesh);
    // A first walk over the mesh checks the indices, so a bad one in a late entry is refused
    // before an earlier rectangle is drawn.
    for (ULONG i = 0; i < mesh_count; ++i)
      if (m[i].UpperLeft >= vertex_count || m[i].LowerRight >= vertex_count) return Refuse("gradient: vertex index");
    for (ULONG i = 0; i < mesh_count; ++i) {
      const TRIVERTEX &a = vertices[m[i].UpperLeft], &b = vertices[m[i].LowerRight];
      // The two corners may come in any order, so the box is sorted while a and b keep their
      // colours. The right and bottom edges are outside, as for other rectangles.
      const RECTL box = {std::min(a.x, b.x), std::min(a.y, b.y), std::max(a.x, b.x), std::max(a.y, b.y)};
      if (!gdi::ClipRects(target, clip, box, &rects)) return Refuse("gradient: clip");
      const bool vertical = mode == GRADIENT_FILL_RECT_V;
      // Colour at the centre: c = ca + (cb - ca) (2 (p - pa) + 1) / (2 (pb - pa)).
      const int64_t len2 = 2 * int64_t(vertical ? b.y - a.y : b.x - a.x);
      // From 0 to 4 with channels 0 and 65280, the first pixel has len2 = 8 and n = 65280, so
      // 8160, which becomes 32. If b lies before a, len2 is negative and both signs are turned. A
      // len2 of 0 means an empty box, so no pixel asks for it.
      auto at = [&](COLOR16 ca, COLOR16 cb, LONG pos) {
        const int64_t n = int64_t(ca) * len2 + (int64_t(cb) - ca) * (2 * int64_t(pos - (vertical ? a.y : a.x)) + 1);
        return len2 < 0 ? Channel8(-n, -len2) : Channel8(n, len2);
      };
      for (const RECTL& r : rects)
        for (LONG y = r.top; y < r.bottom; ++y) {
          uint8_t* row = gdi::RowOf(target, y);
          for (LONG x = r.left; x < r.right; ++x) {
            // The colour varies along one axis alone: rows for a vertical gradient, columns for a
            // horizontal one.
            const LONG pos = vertical ? y : x;
            gdi::PutPixel(row, bpp, x,
                          gdi::FromRgb(model, at(a.Red, b.Red, pos), at(a.Green, b.Green, pos), at(a.Blue, b.Blue, pos)));
          }
        }
    }
    return TRUE;
  }
  const auto* m = static_cast<const GRADIENT_TRIANGLE*>(mesh);
  for (ULONG i = 0; i < mesh_count; ++i)
    if (m[i].Vertex1 >= vertex_count || m[i].Vertex2 >= vertex_count || m[i].Vertex3 >= vertex_count)
      return Refuse("gradient: vertex index");
  // All triangles share one clip list made for the whole surface, as the scanner finds each
  // triangle's own extent.
  if (!gdi::ClipRects(target, clip, gdi::Bounds(target), &rects)) return Refuse("gradient: clip");
  for (ULONG i = 0; i < mesh_count; ++i) {
    TriangleFill fill{target, bpp, &model, &rects, {&vertices[m[i].Vertex1], &vertices[m[i].Vertex2], &vertices[m[i].Vertex3]}, 0};
    const TRIVERTEX &a = *fill.v[0], &b = *fill.v[1], &c = *fill.v[2];
    fill.det = 4 * ((int64_t(b.x) - a.x) * (int64_t(c.y) - a.y) - (int64_t(c.x) - a.x) * (int64_t(b.y) - a.y));
    // Three vertices on one line cover no area and would make the colour division divide by zero,
    // so the triangle is skipped without failing the call.
    if (fill.det == 0) continue;
    // The edges are in sixteenths of a pixel, hence the factor 16, and must close the outline: a
    // to b, b to c and back to a.
    const std::vector<gdi::Edge> edges = {{{a.x * 16, a.y * 16}, {b.x * 16, b.y * 16}},
                                          {{b.x * 16, b.y * 16}, {c.x * 16, c.y * 16}},
                                          {{c.x * 16, c.y * 16}, {a.x * 16, a.y * 16}}};
    gdi::ScanPolygons(edges, true, gdi::ClipBounds(rects), TriangleSpan, &fill);
  }
  return TRUE;
}

// A null brush gives the same answer as a patterned one, so callers cannot tell the two apart from
// the result.
ULONG BRUSHOBJ_ulGetBrushColor(BRUSHOBJ* brush) {
  if (brush == nullptr || brush->iSolidColor == kPatternBrush) return kPatternBrush;
  return brush->iSolidColor;
}

void EngQueryLocalTime(ENG_TIME_FIELDS* time) {
  if (time == nullptr) return;
  // The fields are copied by position, so the order in the assignment must follow ENG_TIME_FIELDS.
  // It differs from SYSTEMTIME, where the day of the week comes before the day.
  SYSTEMTIME t{};
  GetLocalTime(&t);
  *time = {t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds, t.wDayOfWeek};
}
