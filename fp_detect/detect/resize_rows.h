// Row operations of the bilinear resizer's fast path. Each has a plain C
// version, the reference (the definition), and vector versions per
// instruction set (NEON on ARM, chosen at build time; AVX2 and SSE4.1 on
// x86, chosen at run time) that take a whole multiple of 16 values, wrapped by the tail
// rule (rows_with_tails) so that every set gives the same bytes at every
// width.
#ifndef ZELK_DETECT_RESIZE_ROWS_H
#define ZELK_DETECT_RESIZE_ROWS_H

#include <stddef.h>
#include <stdint.h>

#include "zelk_fastpath.h"

namespace ZELK_NS {

struct resize_rows {
  const char *name;
  // Packed 3-byte pixels into three planes: d0[i] = src[3i], d1[i] = src[3i + 1], d2[i] = src[3i + 2].
  void (*split3)(const uint8_t *src, uint8_t *d0, uint8_t *d1, uint8_t *d2, int32_t n);
  // Horizontal sums of a row whose columns map 1:1: o_q[i] = 2048 * src[3i + q].
  void (*widen3)(const uint8_t *src, int32_t *o0, int32_t *o1, int32_t *o2, int32_t n);
  // The same for one channel: o[i] = 2048 * src[i].
  void (*widen1)(const uint8_t *src, int32_t *o, int32_t n);
  // Vertical pass: dst[i] = clamp((wy0 * hu[i] + wy1 * hl[i] + 2^21) >> 22, 0, 255), in
  // 32-bit arithmetic (the caller guarantees the sum fits).
  void (*blend)(const int32_t *hu, const int32_t *hl, int32_t wy0, int32_t wy1, uint8_t *dst, int32_t n);
  // Horizontal pass of packed 3-byte pixels into planes: with s = src + xofs[i],
  // o_q[i] = xw[2i] * s[q] + xw[2i + 1] * s[q + 3]. Reads no byte outside the six.
  void (*hpass3)(const uint8_t *src, const int32_t *xofs, const int16_t *xw, int32_t *o0, int32_t *o1, int32_t *o2,
                 int32_t n);
  // The same for one channel: o[i] = xw[2i] * s[0] + xw[2i + 1] * s[1]. Reads no byte outside the two.
  void (*hpass1)(const uint8_t *src, const int32_t *xofs, const int16_t *xw, int32_t *o, int32_t n);
};

// Values a vector row takes at a time: its n is a multiple of this.
const int32_t RESIZE_ROW_WIDTH = 16;

// The reference rows.
extern const resize_rows resize_rows_reference;
void split3_reference(const uint8_t *src, uint8_t *d0, uint8_t *d1, uint8_t *d2, int32_t n);
void widen3_reference(const uint8_t *src, int32_t *o0, int32_t *o1, int32_t *o2, int32_t n);
void widen1_reference(const uint8_t *src, int32_t *o, int32_t n);
void blend_reference(const int32_t *hu, const int32_t *hl, int32_t wy0, int32_t wy1, uint8_t *dst, int32_t n);
void hpass3_reference(const uint8_t *src, const int32_t *xofs, const int16_t *xw, int32_t *o0, int32_t *o1,
                      int32_t *o2, int32_t n);
void hpass1_reference(const uint8_t *src, const int32_t *xofs, const int16_t *xw, int32_t *o, int32_t n);

// The tail rule: a set's rows built from vector rows that take a whole
// multiple of RESIZE_ROW_WIDTH values, the reference rows taking the rest.
// Instantiated in each instruction set's file, beside its vector rows.
template <void (*Split3)(const uint8_t *, uint8_t *, uint8_t *, uint8_t *, int32_t),
          void (*Widen3)(const uint8_t *, int32_t *, int32_t *, int32_t *, int32_t),
          void (*Widen1)(const uint8_t *, int32_t *, int32_t),
          void (*Blend)(const int32_t *, const int32_t *, int32_t, int32_t, uint8_t *, int32_t),
          void (*Hpass3)(const uint8_t *, const int32_t *, const int16_t *, int32_t *, int32_t *, int32_t *, int32_t),
          void (*Hpass1)(const uint8_t *, const int32_t *, const int16_t *, int32_t *, int32_t)>
struct rows_with_tails {
  static void split3(const uint8_t *src, uint8_t *d0, uint8_t *d1, uint8_t *d2, int32_t n) {
    const int32_t v = zelk_fastpath::vector_part(n, RESIZE_ROW_WIDTH);
    if (v > 0) Split3(src, d0, d1, d2, v);
    split3_reference(src + 3 * v, d0 + v, d1 + v, d2 + v, n - v);
  }
  static void widen3(const uint8_t *src, int32_t *o0, int32_t *o1, int32_t *o2, int32_t n) {
    const int32_t v = zelk_fastpath::vector_part(n, RESIZE_ROW_WIDTH);
    if (v > 0) Widen3(src, o0, o1, o2, v);
    widen3_reference(src + 3 * v, o0 + v, o1 + v, o2 + v, n - v);
  }
  static void widen1(const uint8_t *src, int32_t *o, int32_t n) {
    const int32_t v = zelk_fastpath::vector_part(n, RESIZE_ROW_WIDTH);
    if (v > 0) Widen1(src, o, v);
    widen1_reference(src + v, o + v, n - v);
  }
  static void blend(const int32_t *hu, const int32_t *hl, int32_t wy0, int32_t wy1, uint8_t *dst, int32_t n) {
    const int32_t v = zelk_fastpath::vector_part(n, RESIZE_ROW_WIDTH);
    if (v > 0) Blend(hu, hl, wy0, wy1, dst, v);
    blend_reference(hu + v, hl + v, wy0, wy1, dst + v, n - v);
  }
  // The column tables are indexed by destination position, so the tail
  // starts at entry v of each.
  static void hpass3(const uint8_t *src, const int32_t *xofs, const int16_t *xw, int32_t *o0, int32_t *o1,
                     int32_t *o2, int32_t n) {
    const int32_t v = zelk_fastpath::vector_part(n, RESIZE_ROW_WIDTH);
    if (v > 0) Hpass3(src, xofs, xw, o0, o1, o2, v);
    hpass3_reference(src, xofs + v, xw + 2 * v, o0 + v, o1 + v, o2 + v, n - v);
  }
  static void hpass1(const uint8_t *src, const int32_t *xofs, const int16_t *xw, int32_t *o, int32_t n) {
    const int32_t v = zelk_fastpath::vector_part(n, RESIZE_ROW_WIDTH);
    if (v > 0) Hpass1(src, xofs, xw, o, v);
    hpass1_reference(src, xofs + v, xw + 2 * v, o + v, n - v);
  }
  static constexpr resize_rows set(const char *name) {
    return {name, split3, widen3, widen1, blend, hpass3, hpass1};
  }
};

// The vector row sets of this build (tail rule applied), best first; the
// NEON entry is null without NEON, the AVX2 and SSE4.1 ones off x86.
extern const zelk_fastpath::variant<const resize_rows *> resize_row_variants[];
extern const size_t resize_row_variant_count;
const resize_rows *resize_rows_neon();
const resize_rows *resize_rows_sse41();
const resize_rows *resize_rows_avx2();

// The rows the resizer uses: the first variant this CPU runs, or the
// reference rows when there is none or the switch forces the references.
const resize_rows &resize_active_rows();

}  // namespace ZELK_NS

#endif
