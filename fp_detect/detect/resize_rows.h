// Row operations of the bilinear resizer's fast path. Each has a plain C
// version (the definition) and, where the CPU has them, vector versions
// (NEON on ARM, chosen at build time; SSSE3/SSE4.1 on x86, chosen at run
// time) that process 16 values a step and hand the tail to the C version,
// so every version gives the same bytes at every width.
#ifndef ZELK_DETECT_RESIZE_ROWS_H
#define ZELK_DETECT_RESIZE_ROWS_H

#include <stdint.h>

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
};

// The plain C rows.
extern const resize_rows resize_rows_plain;
void split3_c(const uint8_t *src, uint8_t *d0, uint8_t *d1, uint8_t *d2, int32_t n);
void widen3_c(const uint8_t *src, int32_t *o0, int32_t *o1, int32_t *o2, int32_t n);
void widen1_c(const uint8_t *src, int32_t *o, int32_t n);
void blend_c(const int32_t *hu, const int32_t *hl, int32_t wy0, int32_t wy1, uint8_t *dst, int32_t n);

// The vector rows of this build and CPU, or null when there are none.
const resize_rows *resize_rows_neon();
const resize_rows *resize_rows_x86();

// The rows the resizer uses: the vector ones when present, else the plain
// ones. resize_select_rows(false) makes it use the plain rows (tests run
// both); true restores the best.
const resize_rows &resize_active_rows();
void resize_select_rows(bool vector);

}  // namespace ZELK_NS

#endif
