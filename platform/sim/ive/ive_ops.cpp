// Pixel work of the simulated image engine.
#include "ive_ops.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

namespace ive_sim {

namespace {

// Does the pixel arithmetic behind the image operations: copies and fills, colour conversion,
// integral sums, 5 x 5 neighbourhood operations, component labelling and bilinear resize. Each
// public function gets planes whose addresses are already resolved, trusts the sizes it is given
// and returns nothing, so range and alignment checks belong to the caller. The small helpers at
// the top carry the shared rules: saturation to a byte, rounding, little-endian stores and edge
// replication. Nothing is kept between calls except a constant colour table, so different tasks
// can run these functions at the same time on separate memory.
uint8_t clamp_u8(int32_t v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// Rounds halves upward, so 127.5 gives 128. The limits are tested before the cast because
// converting an out-of-range float to uint8_t is undefined.
uint8_t round_u8(float v) {
  const float r = std::floor(v + 0.5f);
  return r < 0.0f ? 0 : (r > 255.0f ? 255 : static_cast<uint8_t>(r));
}

// Stores byte by byte, so the result is little-endian on every host and p needs no alignment. Bits
// above the low 16 are dropped, which makes the caller responsible for the range.
void put_u16(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

void put_u32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// Pixel (x, y) with coordinates clamped into the image.
uint8_t at_clamped(Plane s, int32_t x, int32_t y, uint32_t w, uint32_t h) {
  // Coordinates are signed because a 5 x 5 window reaches two pixels past each edge. With w = 64,
  // x = -2 reads column 0 and x = 65 reads column 63.
  x = x < 0 ? 0 : (x >= static_cast<int32_t>(w) ? static_cast<int32_t>(w) - 1 : x);
  y = y < 0 ? 0 : (y >= static_cast<int32_t>(h) ? static_cast<int32_t>(h) - 1 : y);
  return s.p[static_cast<uint32_t>(y) * s.stride + static_cast<uint32_t>(x)];
}

// sRGB component (0..255) to linear light.
float linear(float c) {
  // Takes the 0..255 scale and returns 0..1. The short linear segment near black replaces the
  // power curve there.
  c /= 255.0f;
  return c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f);
}

// The cube root is replaced by a straight line for small t. Both give about 0.2069 at t =
// 0.008856, so the curve has no visible step at the switch.
float lab_f(float t) { return t > 0.008856f ? std::cbrt(t) : 7.787f * t + 16.0f / 116.0f; }

}  // namespace

// Copies row by row because the two strides may differ; bytes between width and the stride stay
// untouched in the destination.
void dma_copy(Plane src, Plane dst, uint32_t width, uint32_t height) {
  for (uint32_t y = 0; y < height; ++y) std::memmove(dst.p + y * dst.stride, src.p + y * src.stride, width);
}

void dma_interval(Plane src, Plane dst, uint32_t seg, uint32_t elem, uint32_t rows, uint32_t out_w,
                  uint32_t out_h) {
  for (uint32_t r = 0; r < out_h; ++r) {
    const uint8_t *s = src.p + r * rows * src.stride;
    uint8_t *d = dst.p + r * dst.stride;
    const uint32_t n = out_w / elem;  // segments of the row
    // The branches for elem == seg, 1 and 2 are shortcuts for the general loop at the end and must
    // give the same bytes. With seg = 4 and elem = 2, the row takes source bytes 0, 1, 4, 5, 8, 9
    // and so on.
    if (elem == seg) {
      std::memmove(d, s, out_w);  // whole segments: one copy of the row
    } else if (elem == 1) {
      for (uint32_t k = 0; k < n; ++k) d[k] = s[k * seg];
    } else if (elem == 2) {
      for (uint32_t k = 0; k < n; ++k) {
        d[2 * k] = s[k * seg];
        d[2 * k + 1] = s[k * seg + 1];
      }
    } else {
      for (uint32_t k = 0; k < n; ++k) std::memmove(d + k * elem, s + k * seg, elem);
    }
  }
}

void dma_fill(Plane dst, uint32_t width, uint32_t height, uint64_t value, uint32_t period) {
  uint8_t pattern[8];
  // Only the lowest `period` bytes of value count. Value 0x332211 with period 3 yields 11 22 33 11
  // 22 33 11 22, in hex.
  for (uint32_t i = 0; i < 8; ++i) pattern[i] = static_cast<uint8_t>(value >> (8 * (i % period)));
  for (uint32_t y = 0; y < height; ++y) {
    uint8_t *d = dst.p + y * dst.stride;
    // The index restarts at 0 on each row, so every row begins with the first pattern byte even
    // when width is not a multiple of period.
    for (uint32_t x = 0; x < width; ++x) d[x] = pattern[x % period];
  }
}

namespace {

// BT.709 studio range to B, G, R in 16-bit fixed point: the coefficients
// 1.164, 1.792, 0.213, 0.534 and 2.114 times 65536, rounded, one table per
// term; a result is (sum + 2^15) >> 16, clamped to 0..255.
struct csc_tables {
  int32_t y[256], rv[256], gu[256], gv[256], bu[256];
  csc_tables() {
    for (int i = 0; i < 256; ++i) {
      // The rounding half, 32768, is added here once, since every output channel uses exactly one
      // y term. Luma 235 gives 76284 * 219 + 32768 = 16738964, which shifts down to 255.
      y[i] = 76284 * (i - 16) + 32768;
      rv[i] = 117441 * (i - 128);
      gu[i] = -13959 * (i - 128);
      gv[i] = -34996 * (i - 128);
      bu[i] = 138543 * (i - 128);
    }
  }
};

// Relies on the right shift of a negative value being arithmetic: a sum below zero must stay
// negative so that clamp_u8 turns it into 0.
uint8_t clamp_q16(int32_t v) { return clamp_u8(v >> 16); }

void csc_bgr(Plane luma, Plane chroma, Plane out, uint32_t width, uint32_t height) {
  // Built on the first call. Initialisation of a local static is thread-safe, so worker threads
  // may arrive here together, and the table is read-only afterwards.
  static const csc_tables t;
  for (uint32_t y = 0; y < height; ++y) {
    const uint8_t *ly = luma.p + y * luma.stride;
    // One chroma row serves two luma rows: rows 0 and 1 use chroma row 0, rows 2 and 3 use row 1.
    const uint8_t *cy = chroma.p + (y / 2) * chroma.stride;
    uint8_t *o = out.p + y * out.stride;
    for (uint32_t x = 0; x < width; x += 2) {
      const uint8_t v = cy[x], u = cy[x + 1];  // width is even
      // The chroma terms are looked up once per V, U pair and reused for both pixels, which leaves
      // only the luma lookup and three additions per pixel.
      const int32_t r = t.rv[v], g = t.gu[u] + t.gv[v], b = t.bu[u];
      for (uint32_t k = 0; k < 2; ++k) {
        const int32_t yy = t.y[ly[x + k]];
        uint8_t *px = o + 3 * (x + k);
        px[0] = clamp_q16(yy + b);
        px[1] = clamp_q16(yy + g);
        px[2] = clamp_q16(yy + r);
      }
    }
  }
}

}  // namespace

void csc(Plane luma, Plane chroma, Plane out, uint32_t width, uint32_t height, uint32_t mode) {
  // B, G, R output takes the integer table path; the other modes continue in floating point below.
  if (mode == 3) {
    csc_bgr(luma, chroma, out, width, height);
    return;
  }
  for (uint32_t y = 0; y < height; ++y) {
    const uint8_t *ly = luma.p + y * luma.stride;
    const uint8_t *cy = chroma.p + (y / 2) * chroma.stride;
    uint8_t *o = out.p + y * out.stride;
    for (uint32_t x = 0; x < width; ++x) {
      const float yy = 1.164f * (static_cast<float>(ly[x]) - 16.0f);
      // Rounds x down to the even start of its pair: x = 4 and x = 5 both read V at byte 4 and U
      // at byte 5.
      const float v = static_cast<float>(cy[(x / 2) * 2]) - 128.0f;
      const float u = static_cast<float>(cy[(x / 2) * 2 + 1]) - 128.0f;
      // The colour is rounded to 8 bits before the conversion to H, S, V or L, a, b, so those
      // results are derived from the rounded components rather than from the exact ones.
      const uint8_t r = round_u8(yy + 1.792f * v);
      const uint8_t g = round_u8(yy - 0.213f * u - 0.534f * v);
      const uint8_t b = round_u8(yy + 2.114f * u);
      uint8_t *px = o + 3 * x;
      if (mode == 3) {
        px[0] = b;
        px[1] = g;
        px[2] = r;
      } else if (mode == 5) {
        const uint8_t mx = std::max(r, std::max(g, b));
        const uint8_t mn = std::min(r, std::min(g, b));
        const float d = static_cast<float>(mx - mn);
        float hue = 0.0f;
        // A grey pixel has d = 0 and keeps hue 0, which avoids the division. For r, g, b = 200,
        // 100, 150 the hue is 60 * (-50 / 100) = -30, wrapped to 330 and stored as 234.
        if (d > 0.0f) {
          if (mx == r)
            hue = 60.0f * (static_cast<float>(g - b) / d);
          else if (mx == g)
            hue = 60.0f * (static_cast<float>(b - r) / d) + 120.0f;
          else
            hue = 60.0f * (static_cast<float>(r - g) / d) + 240.0f;
          if (hue < 0.0f) hue += 360.0f;
        }
        px[0] = round_u8(hue * 255.0f / 360.0f);
        // Black has no saturation, and the test avoids dividing by zero. With mx = 200 and d = 100
        // the result is 127.5, stored as 128.
        px[1] = mx == 0 ? 0 : round_u8(255.0f * d / static_cast<float>(mx));
        px[2] = mx;
      } else {
        const float rl = linear(r), gl = linear(g), bl = linear(b);
        // X and Z are divided by the white point so that white gives about 1 on all three axes.
        // White therefore ends as L = 255 with a and b at their neutral value, 128.
        const float X = (0.4124f * rl + 0.3576f * gl + 0.1805f * bl) / 0.95047f;
        const float Y = 0.2126f * rl + 0.7152f * gl + 0.0722f * bl;
        const float Z = (0.0193f * rl + 0.1192f * gl + 0.9505f * bl) / 1.08883f;
        const float fx = lab_f(X), fy = lab_f(Y), fz = lab_f(Z);
        const float L = Y > 0.008856f ? 116.0f * fy - 16.0f : 903.3f * Y;
        px[0] = round_u8(L * 255.0f / 100.0f);
        px[1] = round_u8(500.0f * (fx - fy) + 128.0f);
        px[2] = round_u8(200.0f * (fy - fz) + 128.0f);
      }
    }
  }
}

void integ(Plane src, Plane out, uint32_t width, uint32_t height) {
  // Holds, per column, the finished sums of the previous row; adding the running sum of the
  // current row gives the new total. For rows 1 2 and 3 4 the output is 1 3 and then 4 10.
  std::vector<uint32_t> above(width, 0);
  for (uint32_t y = 0; y < height; ++y) {
    uint32_t row = 0;
    const uint8_t *s = src.p + y * src.stride;
    uint8_t *o = out.p + y * out.stride;
    for (uint32_t x = 0; x < width; ++x) {
      row += s[x];
      above[x] += row;
      put_u32(o + 4 * x, above[x]);
    }
  }
}

void morph(Plane src, Plane dst, uint32_t width, uint32_t height, const uint8_t mask[25], bool dilate) {
  // Results go to a separate buffer first, so a destination that shares memory with the source
  // cannot feed changed pixels into later windows.
  std::vector<uint8_t> out(static_cast<size_t>(width) * height);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      bool any = false;
      // Starts from the neutral value of the operation: 0 loses every max, 255 loses every min.
      uint8_t v = dilate ? 0 : 255;
      for (int32_t j = 0; j < 5; ++j) {
        for (int32_t i = 0; i < 5; ++i) {
          if (mask[j * 5 + i] == 0) continue;
          any = true;
          const uint8_t p = at_clamped(src, static_cast<int32_t>(x) + i - 2, static_cast<int32_t>(y) + j - 2,
                                       width, height);
          v = dilate ? std::max(v, p) : std::min(v, p);
        }
      }
      // A mask with no entry set copies the source pixel; without this case the neutral start
      // value would be written instead.
      out[static_cast<size_t>(y) * width + x] = any ? v : src.p[y * src.stride + x];
    }
  }
  for (uint32_t y = 0; y < height; ++y) std::memcpy(dst.p + y * dst.stride, &out[static_cast<size_t>(y) * width], width);
}

void filter(Plane src, Plane dst, uint32_t width, uint32_t height, const int8_t mask[25], uint32_t norm) {
  std::vector<uint8_t> out(static_cast<size_t>(width) * height);
  // Half of the divisor, for rounding: with norm 4 a sum of 40 becomes (40 + 8) >> 4 = 3. Norm 0
  // is handled apart because it would shift by -1.
  const int32_t half = norm == 0 ? 0 : (1 << (norm - 1));
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      int32_t sum = 0;
      for (int32_t j = 0; j < 5; ++j)
        for (int32_t i = 0; i < 5; ++i)
          sum += mask[j * 5 + i] *
                 at_clamped(src, static_cast<int32_t>(x) + i - 2, static_cast<int32_t>(y) + j - 2, width, height);
      out[static_cast<size_t>(y) * width + x] = clamp_u8((sum + half) >> norm);
    }
  }
  for (uint32_t y = 0; y < height; ++y) std::memcpy(dst.p + y * dst.stride, &out[static_cast<size_t>(y) * width], width);
}

void ccl(Plane src, uint32_t width, uint32_t height, bool eight, uint16_t init_thr, uint16_t step, uint8_t *blob) {
  // Two-pass labelling with union-find; components are numbered in the
  // raster order of their first pixel.
  const size_t n = static_cast<size_t>(width) * height;
  // Holds one provisional label per pixel, with -1 for background. Labels index parent, where a
  // root is its own parent.
  std::vector<int32_t> label(n, -1);
  std::vector<int32_t> parent;
  std::function<int32_t(int32_t)> find = [&](int32_t a) {
    while (parent[static_cast<size_t>(a)] != a) {
      // Shortens the path while walking it, so repeated lookups stay cheap on long chains of
      // merged labels.
      parent[static_cast<size_t>(a)] = parent[static_cast<size_t>(parent[static_cast<size_t>(a)])];
      a = parent[static_cast<size_t>(a)];
    }
    return a;
  };
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      if (src.p[y * src.stride + x] == 0) continue;
      int32_t best = -1;
      // Left, up, up-left and up-right are the neighbours already labelled in raster order. The
      // first two are enough for 4-connectivity, all four are needed for 8.
      const int32_t nb[4][2] = {{-1, 0}, {0, -1}, {-1, -1}, {1, -1}};
      const int32_t count = eight ? 4 : 2;
      for (int32_t k = 0; k < count; ++k) {
        const int32_t nx = static_cast<int32_t>(x) + nb[k][0], ny = static_cast<int32_t>(y) + nb[k][1];
        if (nx < 0 || ny < 0 || nx >= static_cast<int32_t>(width)) continue;
        const int32_t l = label[static_cast<size_t>(ny) * width + static_cast<size_t>(nx)];
        if (l < 0) continue;
        if (best < 0) {
          best = find(l);
        } else {
          const int32_t a = find(l), b = best;
          if (a != b) {
            // The smaller label becomes the root. Since labels are given out in raster order, the
            // root of a component is the label created at its earliest pixel, wherever branches
            // merge later.
            parent[static_cast<size_t>(std::max(a, b))] = std::min(a, b);
            best = std::min(a, b);
          }
        }
      }
      if (best < 0) {
        best = static_cast<int32_t>(parent.size());
        parent.push_back(best);
      }
      label[static_cast<size_t>(y) * width + x] = best;
    }
  }
  struct Region {
    uint32_t area, left, right, top, bottom;
  };
  // Maps a root label to its position in regions. Entries are filled on first sight during the
  // second raster pass, which gives the regions their order.
  std::vector<int32_t> index(parent.size(), -1);
  std::vector<Region> regions;
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      const int32_t l = label[static_cast<size_t>(y) * width + x];
      if (l < 0) continue;
      const int32_t root = find(l);
      int32_t &ix = index[static_cast<size_t>(root)];
      if (ix < 0) {
        ix = static_cast<int32_t>(regions.size());
        regions.push_back(Region{0, x, x, y, y});
      }
      Region &r = regions[static_cast<size_t>(ix)];
      r.area++;
      r.left = std::min(r.left, x);
      r.right = std::max(r.right, x);
      r.top = std::min(r.top, y);
      r.bottom = std::max(r.bottom, y);
    }
  }
  // Threshold: the initial one, raised by `step` until at most 254 regions remain.
  uint32_t thr = init_thr;
  std::vector<uint32_t> areas;
  for (const Region &r : regions) areas.push_back(r.area);
  std::sort(areas.begin(), areas.end(), std::greater<uint32_t>());
  // In descending order, areas[254] is the 255th largest area, so the threshold must end above it.
  // With thr = 10, step = 4 and areas[254] = 17, the increase is (17 + 1 - 10 + 3) / 4 * 4 = 8,
  // giving 18.
  if (areas.size() > 254 && areas[254] >= thr) {
    const uint32_t s = step == 0 ? 1 : step;
    thr += (areas[254] + 1 - thr + s - 1) / s * s;
  }
  // Only the header and the slots in use are written; entries beyond them
  // keep what an earlier labelling left there.
  uint32_t kept = 0;
  const bool keep_slots = regions.size() <= 254;  // dropped regions keep their slot with area 0
  uint32_t slot = 0;
  for (const Region &r : regions) {
    const bool survives = r.area >= thr;
    // With more than 254 regions the small ones are skipped and survivors move up into consecutive
    // slots; otherwise a dropped region falls through and gets a zeroed slot.
    if (!survives && !keep_slots) continue;
    if (slot >= 254) break;
    uint8_t *e = blob + 4 + slot * 12;
    ++slot;
    std::memset(e, 0, 12);
    if (!survives) continue;
    ++kept;
    put_u32(e, r.area);
    put_u16(e + 4, r.left);
    put_u16(e + 6, r.right);
    put_u16(e + 8, r.top);
    put_u16(e + 10, r.bottom);
  }
  put_u16(blob, thr > 0xFFFF ? 0xFFFF : thr);
  blob[2] = 0;
  // Counts the surviving regions, not the slots written. When zeroed slots lie in between, a
  // reader must step over entries of area 0 instead of stopping after this many.
  blob[3] = static_cast<uint8_t>(kept);
}

void resize_linear(Plane src, uint32_t sw, uint32_t sh, Plane dst, uint32_t dw, uint32_t dh) {
  // Source coordinate of a destination pixel centre, in 1/65536 pixels.
  auto coord = [](uint32_t d, uint32_t s_len, uint32_t d_len, uint32_t *i0, uint32_t *i1, uint32_t *frac) {
    // Maps pixel centres: going from 64 to 32 pixels, d = 0 gives 65536 - 32768 = 32768, halfway
    // between source pixels 0 and 1. Going from 32 to 64 it gives -16384, which the clamp below
    // turns into 0.
    int64_t c = (static_cast<int64_t>(2 * d + 1) * s_len * 65536) / (2 * static_cast<int64_t>(d_len)) - 32768;
    const int64_t hi = static_cast<int64_t>(s_len - 1) << 16;
    c = c < 0 ? 0 : (c > hi ? hi : c);
    *i0 = static_cast<uint32_t>(c >> 16);
    *frac = static_cast<uint32_t>(c & 0xFFFF);
    *i1 = *i0 + 1 < s_len ? *i0 + 1 : *i0;
  };
  // Column positions and weights are the same for every row, so they are computed once.
  std::vector<uint32_t> x0(dw), x1(dw), fx(dw);
  for (uint32_t x = 0; x < dw; ++x) coord(x, sw, dw, &x0[x], &x1[x], &fx[x]);
  for (uint32_t y = 0; y < dh; ++y) {
    uint32_t y0, y1, fy;
    coord(y, sh, dh, &y0, &y1, &fy);
    const uint8_t *r0 = src.p + y0 * src.stride;
    const uint8_t *r1 = src.p + y1 * src.stride;
    uint8_t *o = dst.p + y * dst.stride;
    for (uint32_t x = 0; x < dw; ++x) {
      // The two weights add up to 65536 in each direction, so a full blend reaches 255 * 2^32 and
      // needs 64 bits. Adding 2^31 before the final shift rounds, and the result cannot exceed
      // 255.
      const uint64_t top = static_cast<uint64_t>(r0[x0[x]]) * (65536 - fx[x]) + static_cast<uint64_t>(r0[x1[x]]) * fx[x];
      const uint64_t bot = static_cast<uint64_t>(r1[x0[x]]) * (65536 - fx[x]) + static_cast<uint64_t>(r1[x1[x]]) * fx[x];
      o[x] = static_cast<uint8_t>((top * (65536 - fy) + bot * fy + (1ull << 31)) >> 32);
    }
  }
}

}  // namespace ive_sim
