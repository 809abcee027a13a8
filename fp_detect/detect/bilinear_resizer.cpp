#include "fp_detect/detect/bilinear_resizer.h"

#include <string.h>

#include <new>

#include "fp_detect/detect/resize_rows.h"

namespace ZELK_NS {

uint8_t saturation_tables[SATURATION_TABLE_COUNT][SATURATION_TABLE_SIZE];

void fill_saturation_tables() {
  for (int t = 0; t < SATURATION_TABLE_COUNT; ++t) {
    for (int i = 0; i < SATURATION_TABLE_SIZE; ++i) {
      const int v = i - 128;
      saturation_tables[t][i] = static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
    }
  }
}

int resizer_alloc(bilinear_resizer &resizer) {
  if (resizer.coeff == nullptr) resizer.coeff = ::operator new(RESIZER_COEFF_BYTES, std::nothrow);
  if (resizer.rows == nullptr) {
    resizer.rows = static_cast<int32_t *>(::operator new(RESIZER_ROW_BYTES, std::nothrow));
  }
  return (resizer.coeff != nullptr && resizer.rows != nullptr) ? 0 : 10;
}

void resizer_free(bilinear_resizer &resizer) {
  ::operator delete(resizer.coeff);
  ::operator delete(resizer.rows);
  resizer.coeff = nullptr;
  resizer.rows = nullptr;
}

namespace {

// Source position and weights of n destination positions over a source of
// sn positions (sn >= 2). `unit` is the byte step of one source position.
// Returns false when some weight leaves 0..2048 (upscaling), so the final
// sums may need more than 32 bits.
bool make_coefficients(int32_t sn, int32_t n, int32_t unit, int32_t *pos, int16_t *w) {
  const float scale = static_cast<float>(sn) / static_cast<float>(n);
  bool narrow = true;
  for (int32_t i = 0; i < n; ++i) {
    const float f = (static_cast<float>(i) + 0.5f) * scale - 0.5f;
    const int32_t k = static_cast<int32_t>(f);
    if (k < sn - 1) {
      const int32_t a = static_cast<int32_t>((f - static_cast<float>(k)) * 2048.0f + 0.5f);
      pos[i] = unit * k;
      w[2 * i] = static_cast<int16_t>(2048 - a);
      w[2 * i + 1] = static_cast<int16_t>(a);
      if (a < 0 || a > 2048) narrow = false;
    } else {
      pos[i] = unit * (sn - 2);
      w[2 * i] = 0;
      w[2 * i + 1] = 2048;
    }
  }
  return narrow;
}

// Horizontal pass over one source row: dw * c sums.
void interpolate_row(const uint8_t *src, int32_t dw, int32_t c, const int32_t *xofs,
                     const int16_t *xw, int32_t *out) {
  if (c == 3) {
    for (int32_t x = 0; x < dw; ++x) {
      const uint8_t *s = src + xofs[x];
      const int32_t w0 = xw[2 * x], w1 = xw[2 * x + 1];
      out[0] = w0 * s[0] + w1 * s[3];
      out[1] = w0 * s[1] + w1 * s[4];
      out[2] = w0 * s[2] + w1 * s[5];
      out += 3;
    }
  } else {
    for (int32_t x = 0; x < dw; ++x) {
      const uint8_t *s = src + xofs[x];
      out[x] = xw[2 * x] * s[0] + xw[2 * x + 1] * s[1];
    }
  }
}

inline uint8_t saturate(int32_t v) {
  if (v < -128) v = -128;
  if (v > 383) v = 383;
  return saturation_tables[0][v + 128];
}

// Vertical pass: one output value from the sums of the upper and lower rows.
// With all weights in 0..2048 the result is a convex combination of source
// bytes and needs no clamp; otherwise the sum may exceed 31 bits.
inline uint8_t blend32(int32_t wy0, int32_t wy1, int32_t hu, int32_t hl) {
  return static_cast<uint8_t>((wy0 * hu + wy1 * hl + (1 << 21)) >> 22);
}
inline uint8_t blend64(int32_t wy0, int32_t wy1, int32_t hu, int32_t hl) {
  const int64_t v = static_cast<int64_t>(wy0) * hu + static_cast<int64_t>(wy1) * hl + (1 << 21);
  return saturate(static_cast<int32_t>(v >> 22));
}

template <bool kWide>
void write_row(const int32_t *hu, const int32_t *hl, int32_t wy0, int32_t wy1, int32_t dw,
               int32_t c, uint32_t type, uint8_t *const dst[3]) {
  if (c == 3) {
    // Plane p takes channel ch[p]: B, G, R from either byte order.
    const int ch0 = type == IMG_RGB888 ? 2 : 0;
    const int ch2 = type == IMG_RGB888 ? 0 : 2;
    for (int32_t x = 0; x < dw; ++x) {
      const int32_t i = 3 * x;
      dst[0][x] = kWide ? blend64(wy0, wy1, hu[i + ch0], hl[i + ch0])
                        : blend32(wy0, wy1, hu[i + ch0], hl[i + ch0]);
      dst[1][x] = kWide ? blend64(wy0, wy1, hu[i + 1], hl[i + 1])
                        : blend32(wy0, wy1, hu[i + 1], hl[i + 1]);
      dst[2][x] = kWide ? blend64(wy0, wy1, hu[i + ch2], hl[i + ch2])
                        : blend32(wy0, wy1, hu[i + ch2], hl[i + ch2]);
    }
    return;
  }
  for (int32_t x = 0; x < dw; ++x) {
    const uint8_t v = kWide ? blend64(wy0, wy1, hu[x], hl[x]) : blend32(wy0, wy1, hu[x], hl[x]);
    dst[0][x] = v;
    if (!k_face_mask_build) {  // the face-mask library fills plane 0 only
      dst[1][x] = v;
      dst[2][x] = v;
    }
  }
}

}  // namespace

namespace {

// What both implementations share: the checks, the coefficients, and where
// the source rectangle starts.
struct resize_setup {
  int32_t c, sw, sh, dw, dh;
  int32_t *xofs, *yidx;
  int16_t *xw, *yw;
  bool narrow_x, wide;
  const uint8_t *base;
};

int prepare(bilinear_resizer &resizer, const hisi_image &frame, int32_t x0, int32_t x1, int32_t y0, int32_t y1,
            const blob_info &target, resize_setup &s) {
  const int32_t c = (frame.type == IMG_RGB888 || frame.type == IMG_BGR888) ? 3 : 1;
  const int64_t sw64 = static_cast<int64_t>(x1) - x0 + 1;
  const int64_t sh64 = static_cast<int64_t>(y1) - y0 + 1;
  const int64_t dw64 = target.width;
  const int64_t dh64 = target.height;
  if (resizer.coeff == nullptr || resizer.rows == nullptr) return 8;
  if (sw64 < 2 || sh64 < 2 || dw64 < 1 || dh64 < 1) return 8;
  if (dw64 + dh64 > RESIZER_MAX_DIM_SUM || dw64 * c > RESIZER_ROW_INTS) return 8;
  if (sw64 > INT32_MAX / 3 || sh64 > INT32_MAX) return 8;
  const int32_t sw = static_cast<int32_t>(sw64), sh = static_cast<int32_t>(sh64);
  const int32_t dw = target.width, dh = target.height;

  // Coefficient buffer: dw column offsets, dh row indices, dw column weight
  // pairs, dh row weight pairs.
  int32_t *xofs = static_cast<int32_t *>(resizer.coeff);
  int32_t *yidx = xofs + dw;
  int16_t *xw = reinterpret_cast<int16_t *>(yidx + dh);
  int16_t *yw = xw + 2 * dw;
  const bool narrow_x = make_coefficients(sw, dw, c, xofs, xw);
  const bool narrow_y = make_coefficients(sh, dh, 1, yidx, yw);
  resizer.src_type = frame.type;

  s.c = c;
  s.sw = sw;
  s.sh = sh;
  s.dw = dw;
  s.dh = dh;
  s.xofs = xofs;
  s.yidx = yidx;
  s.xw = xw;
  s.yw = yw;
  s.narrow_x = narrow_x;
  s.wide = !(narrow_x && narrow_y);
  s.base = frame.virt[0] + static_cast<int64_t>(y0) * frame.stride[0] + static_cast<int64_t>(c) * x0;
  return 0;
}

}  // namespace

int resize_into_blob_reference(bilinear_resizer &resizer, const hisi_image &frame, int32_t x0, int32_t x1,
                               int32_t y0, int32_t y1, const blob_info &target) {
  resize_setup s;
  const int ret = prepare(resizer, frame, x0, x1, y0, y1, target, s);
  if (ret != 0) return ret;
  const int32_t c = s.c, dw = s.dw, dh = s.dh;
  const int32_t *xofs = s.xofs, *yidx = s.yidx;
  const int16_t *xw = s.xw, *yw = s.yw;
  const bool wide = s.wide;
  const uint8_t *base = s.base;
  int32_t *slot[2] = {resizer.rows, resizer.rows + RESIZER_ROW_INTS};
  int32_t held[2] = {-1, -1};  // source row in each slot

  for (int32_t y = 0; y < dh; ++y) {
    const int32_t r0 = yidx[y];
    const int32_t r1 = r0 + 1;
    int up = held[0] == r0 ? 0 : (held[1] == r0 ? 1 : -1);
    int lo = held[0] == r1 ? 0 : (held[1] == r1 ? 1 : -1);
    if (up < 0) {
      up = lo == 0 ? 1 : 0;
      interpolate_row(base + static_cast<int64_t>(r0) * frame.stride[0], dw, c, xofs, xw, slot[up]);
      held[up] = r0;
    }
    if (lo < 0) {
      lo = 1 - up;
      interpolate_row(base + static_cast<int64_t>(r1) * frame.stride[0], dw, c, xofs, xw, slot[lo]);
      held[lo] = r1;
    }
    resizer.upper_slot = up;
    resizer.lower_slot = lo;

    uint8_t *dst[3];
    for (int p = 0; p < 3; ++p) {
      dst[p] = target.virt + static_cast<int64_t>(p) * target.plane_size +
               static_cast<int64_t>(y) * target.stride;
    }
    if (wide) {
      write_row<true>(slot[up], slot[lo], yw[2 * y], yw[2 * y + 1], dw, c, frame.type, dst);
    } else {
      write_row<false>(slot[up], slot[lo], yw[2 * y], yw[2 * y + 1], dw, c, frame.type, dst);
    }
  }
  return 0;
}

namespace {

// Same size: every weight pair is (2048, 0) but the last, (0, 2048) one
// position earlier, so each output byte is its source byte.
void copy_planes(const resize_setup &s, const hisi_image &frame, const blob_info &target, const resize_rows &rows) {
  for (int32_t y = 0; y < s.dh; ++y) {
    const uint8_t *src = s.base + static_cast<int64_t>(y) * frame.stride[0];
    uint8_t *dst[3];
    for (int p = 0; p < 3; ++p) {
      dst[p] = target.virt + static_cast<int64_t>(p) * target.plane_size + static_cast<int64_t>(y) * target.stride;
    }
    if (s.c == 3) {
      // Plane p takes channel ch[p]: B, G, R from either byte order.
      if (frame.type == IMG_RGB888) {
        rows.split3(src, dst[2], dst[1], dst[0], s.dw);
      } else {
        rows.split3(src, dst[0], dst[1], dst[2], s.dw);
      }
      continue;
    }
    memcpy(dst[0], src, static_cast<size_t>(s.dw));
    if (!k_face_mask_build) {  // the face-mask library fills plane 0 only
      memcpy(dst[1], src, static_cast<size_t>(s.dw));
      memcpy(dst[2], src, static_cast<size_t>(s.dw));
    }
  }
}

}  // namespace

// The fast path: the same coefficients, horizontal sums kept as planes so
// that the vertical pass runs over contiguous 32-bit values with the vector
// rows. Its bytes are the reference's:
//  - with all column weights in 0..2048 a horizontal sum H lies in
//    0 .. 2048 * 255; row weights then lie in -1023 .. 3071 (the first
//    destination position maps no further out than -0.5), so the vertical sum
//    stays below 3071 * 2048 * 255 + 2^21 < 2^31;
//  - with wider column weights |H| <= 3071 * 255, and a row whose weights lie
//    in 0..2048 stays below 2048 * 3071 * 255 + 2^21 < 2^31;
//  - a row with both wide (the outermost rows of an upscale in both
//    directions) takes the 64-bit sums of the reference.
// In 32 bits the clamp gives what the reference's narrowing or saturation
// gives.
int resize_into_blob(bilinear_resizer &resizer, const hisi_image &frame, int32_t x0, int32_t x1, int32_t y0,
                     int32_t y1, const blob_info &target) {
  if (zelk_fastpath::reference_forced()) return resize_into_blob_reference(resizer, frame, x0, x1, y0, y1, target);
  resize_setup s;
  const int ret = prepare(resizer, frame, x0, x1, y0, y1, target, s);
  if (ret != 0) return ret;
  const resize_rows &rows = resize_active_rows();
  if (s.sw == s.dw && s.sh == s.dh) {
    copy_planes(s, frame, target, rows);
    return 0;
  }
  const int32_t c = s.c, dw = s.dw, dh = s.dh;
  const bool same_width = s.sw == dw;
  // Plane p takes source channel ch[p].
  const int32_t ch[3] = {frame.type == IMG_RGB888 ? 2 : 0, 1, frame.type == IMG_RGB888 ? 0 : 2};
  int32_t *slot[2] = {resizer.rows, resizer.rows + RESIZER_ROW_INTS};
  int32_t held[2] = {-1, -1};  // source row in each slot

  for (int32_t y = 0; y < dh; ++y) {
    const int32_t r0 = s.yidx[y];
    const int32_t r1 = r0 + 1;
    const int32_t rr[2] = {r0, r1};
    int sl[2] = {held[0] == r0 ? 0 : (held[1] == r0 ? 1 : -1), held[0] == r1 ? 0 : (held[1] == r1 ? 1 : -1)};
    for (int k = 0; k < 2; ++k) {
      if (sl[k] >= 0) continue;
      sl[k] = k == 0 ? (sl[1] == 0 ? 1 : 0) : 1 - sl[0];
      const uint8_t *src = s.base + static_cast<int64_t>(rr[k]) * frame.stride[0];
      int32_t *out = slot[sl[k]];
      if (!same_width) {
        if (c == 3) {
          rows.hpass3(src, s.xofs, s.xw, out, out + dw, out + 2 * dw, dw);
        } else {
          rows.hpass1(src, s.xofs, s.xw, out, dw);
        }
      } else if (c == 3) {
        rows.widen3(src, out, out + dw, out + 2 * dw, dw);
      } else {
        rows.widen1(src, out, dw);
      }
      held[sl[k]] = rr[k];
    }
    const int up = sl[0], lo = sl[1];
    resizer.upper_slot = up;
    resizer.lower_slot = lo;

    uint8_t *dst[3];
    for (int p = 0; p < 3; ++p) {
      dst[p] = target.virt + static_cast<int64_t>(p) * target.plane_size + static_cast<int64_t>(y) * target.stride;
    }
    const int32_t wy0 = s.yw[2 * y], wy1 = s.yw[2 * y + 1];
    const bool fits32 = s.narrow_x || (wy0 >= 0 && wy1 >= 0);
    const int planes = c == 3 ? 3 : 1;
    for (int p = 0; p < planes; ++p) {
      const int32_t *hu = slot[up] + (c == 3 ? ch[p] : 0) * dw;
      const int32_t *hl = slot[lo] + (c == 3 ? ch[p] : 0) * dw;
      if (fits32) {
        rows.blend(hu, hl, wy0, wy1, dst[p], dw);
      } else {
        for (int32_t x = 0; x < dw; ++x) dst[p][x] = blend64(wy0, wy1, hu[x], hl[x]);
      }
    }
    if (!k_face_mask_build && c != 3) {  // the face-mask library fills plane 0 only
      memcpy(dst[1], dst[0], static_cast<size_t>(dw));
      memcpy(dst[2], dst[0], static_cast<size_t>(dw));
    }
  }
  return 0;
}

void fit_size(uint32_t fw, uint32_t fh, uint32_t w, uint32_t h, int32_t &rw, int32_t &rh) {
  if (static_cast<float>(fw) / static_cast<float>(fh) > static_cast<float>(w) / static_cast<float>(h)) {
    rw = static_cast<int32_t>(w);
    rh = static_cast<int32_t>((fw / 2 + w * fh) / fw);
  } else {
    rh = static_cast<int32_t>(h);
    rw = static_cast<int32_t>((fh / 2 + fw * h) / fh);
  }
}

void clear_blob(const blob_info &target) {
  if (target.virt == nullptr || target.width <= 0 || target.height <= 0) return;
  // The face-mask library clears plane 0 only of a one-channel target.
  const int planes = k_face_mask_build && target.chn != 3 ? 1 : 3;
  for (int p = 0; p < planes; ++p) {
    uint8_t *plane = target.virt + static_cast<int64_t>(p) * target.plane_size;
    for (int32_t r = 0; r < target.height; ++r) {
      memset(plane + static_cast<int64_t>(r) * target.stride, 0, static_cast<size_t>(target.width));
    }
  }
}

}  // namespace ZELK_NS
