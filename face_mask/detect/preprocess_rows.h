// Row operations of the face preprocessing: the luma of packed colour
// pixels. The reference row (the definition) reads the luma tables; the
// vector rows (NEON on ARM, chosen at build time; AVX2 and SSE4.1 on x86,
// chosen at run time) compute the same table entries in single precision
// and take a whole multiple of LUMA_ROW_WIDTH pixels, the reference row
// taking the rest.
#ifndef ZELK_FACE_MASK_PREPROCESS_ROWS_H
#define ZELK_FACE_MASK_PREPROCESS_ROWS_H

#include <stddef.h>
#include <stdint.h>

#include "zelk_fastpath.h"

namespace ZELK_NS {

// dst[i] = clamp((tr[R] + tg[G] + tb[B] + 1081344) >> 16, 0, 255) of pixel
// src[3i .. 3i + 2], R at byte 0 when `rgb`, else at byte 2 (tables of
// luma_table()).
typedef void (*luma_row_fn)(const uint8_t *src, uint8_t *dst, int32_t n, bool rgb);

const int32_t LUMA_ROW_WIDTH = 16;

void luma_row_reference(const uint8_t *src, uint8_t *dst, int32_t n, bool rgb);

// The variants of this build (tail rule applied), best first; entries
// compiled out of it are null.
extern const zelk_fastpath::variant<luma_row_fn> luma_row_variants[];
extern const size_t luma_row_variant_count;

// The row the preprocessing uses: the first variant this CPU runs, or the
// reference row when there is none or the switch forces the references.
luma_row_fn luma_active_row();

// The tail rule over a vector row of LUMA_ROW_WIDTH pixels.
template <void (*Vector)(const uint8_t *, uint8_t *, int32_t, bool)>
void luma_row_with_tail(const uint8_t *src, uint8_t *dst, int32_t n, bool rgb) {
  const int32_t v = zelk_fastpath::vector_part(n, LUMA_ROW_WIDTH);
  if (v > 0) Vector(src, dst, v, rgb);
  luma_row_reference(src + 3 * v, dst + v, n - v, rgb);
}

}  // namespace ZELK_NS

#endif
