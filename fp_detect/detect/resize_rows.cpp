/*
 * Defines the resizer's row operations in plain C and selects the set to use at run time. The
 * resizer reaches them through the function table from resize_active_rows; the reference rows also
 * finish the tails of the vector sets, so a change in their arithmetic must be matched there.
 */
#include "fp_detect/detect/resize_rows.h"

namespace ZELK_NS {

void split3_reference(const uint8_t *src, uint8_t *d0, uint8_t *d1, uint8_t *d2, int32_t n) {
  for (int32_t i = 0; i < n; ++i) {
    d0[i] = src[3 * i];
    d1[i] = src[3 * i + 1];
    d2[i] = src[3 * i + 2];
  }
}

void widen3_reference(const uint8_t *src, int32_t *o0, int32_t *o1, int32_t *o2, int32_t n) {
  for (int32_t i = 0; i < n; ++i) {
    // 2048 is full weight in the horizontal pass, so an unscaled column gets the same scale as a
    // blended one.
    o0[i] = 2048 * src[3 * i];
    o1[i] = 2048 * src[3 * i + 1];
    o2[i] = 2048 * src[3 * i + 2];
  }
}

void widen1_reference(const uint8_t *src, int32_t *o, int32_t n) {
  for (int32_t i = 0; i < n; ++i) o[i] = 2048 * src[i];
}

void blend_reference(const int32_t *hu, const int32_t *hl, int32_t wy0, int32_t wy1, uint8_t *dst, int32_t n) {
  for (int32_t i = 0; i < n; ++i) {
    // Adding 2^21, half the divisor, rounds to nearest. With both weights 1024 and both sums 255 *
    // 2048, the shifted value is 255.
    const int32_t v = (wy0 * hu[i] + wy1 * hl[i] + (1 << 21)) >> 22;
    dst[i] = static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
  }
}

void hpass3_reference(const uint8_t *src, const int32_t *xofs, const int16_t *xw, int32_t *o0, int32_t *o1,
                      int32_t *o2, int32_t n) {
  for (int32_t i = 0; i < n; ++i) {
    // xofs holds byte offsets, and s[3] to s[5] are the next pixel's channels.
    const uint8_t *s = src + xofs[i];
    const int32_t w0 = xw[2 * i], w1 = xw[2 * i + 1];
    o0[i] = w0 * s[0] + w1 * s[3];
    o1[i] = w0 * s[1] + w1 * s[4];
    o2[i] = w0 * s[2] + w1 * s[5];
  }
}

void hpass1_reference(const uint8_t *src, const int32_t *xofs, const int16_t *xw, int32_t *o, int32_t n) {
  for (int32_t i = 0; i < n; ++i) {
    const uint8_t *s = src + xofs[i];
    o[i] = xw[2 * i] * s[0] + xw[2 * i + 1] * s[1];
  }
}

const resize_rows resize_rows_reference = {"reference",     split3_reference, widen3_reference, widen1_reference,
                                           blend_reference, hpass3_reference, hpass1_reference};

// Order matters, because the first set this CPU can run is taken.
const zelk_fastpath::variant<const resize_rows *> resize_row_variants[] = {
    {"neon", zelk_fastpath::CPU_NEON, resize_rows_neon()},
    {"avx2", zelk_fastpath::CPU_AVX2 | zelk_fastpath::CPU_SSE41, resize_rows_avx2()},
    {"sse4.1", zelk_fastpath::CPU_SSE41, resize_rows_sse41()},
};
const size_t resize_row_variant_count = sizeof resize_row_variants / sizeof resize_row_variants[0];

const resize_rows &resize_active_rows() {
  return *zelk_fastpath::pick<const resize_rows *>(resize_row_variants, resize_row_variant_count,
                                                   &resize_rows_reference);
}

}  // namespace ZELK_NS
