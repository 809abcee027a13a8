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
    const int32_t v = (wy0 * hu[i] + wy1 * hl[i] + (1 << 21)) >> 22;
    dst[i] = static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
  }
}

const resize_rows resize_rows_reference = {"reference", split3_reference, widen3_reference, widen1_reference,
                                           blend_reference};

const zelk_fastpath::variant<const resize_rows *> resize_row_variants[] = {
    {"neon", zelk_fastpath::CPU_NEON, resize_rows_neon()},
    {"sse4.1", zelk_fastpath::CPU_SSE41, resize_rows_sse41()},
};
const size_t resize_row_variant_count = sizeof resize_row_variants / sizeof resize_row_variants[0];

namespace {

using zelk_fastpath::vector_part;

// The tail rule for each row of one vector set: the set's row on the
// largest multiple of RESIZE_ROW_WIDTH, the reference row on the rest.
template <const resize_rows *(*Set)()>
struct with_tails {
  static void split3(const uint8_t *src, uint8_t *d0, uint8_t *d1, uint8_t *d2, int32_t n) {
    const int32_t v = vector_part(n, RESIZE_ROW_WIDTH);
    if (v > 0) Set()->split3(src, d0, d1, d2, v);
    split3_reference(src + 3 * v, d0 + v, d1 + v, d2 + v, n - v);
  }
  static void widen3(const uint8_t *src, int32_t *o0, int32_t *o1, int32_t *o2, int32_t n) {
    const int32_t v = vector_part(n, RESIZE_ROW_WIDTH);
    if (v > 0) Set()->widen3(src, o0, o1, o2, v);
    widen3_reference(src + 3 * v, o0 + v, o1 + v, o2 + v, n - v);
  }
  static void widen1(const uint8_t *src, int32_t *o, int32_t n) {
    const int32_t v = vector_part(n, RESIZE_ROW_WIDTH);
    if (v > 0) Set()->widen1(src, o, v);
    widen1_reference(src + v, o + v, n - v);
  }
  static void blend(const int32_t *hu, const int32_t *hl, int32_t wy0, int32_t wy1, uint8_t *dst, int32_t n) {
    const int32_t v = vector_part(n, RESIZE_ROW_WIDTH);
    if (v > 0) Set()->blend(hu, hl, wy0, wy1, dst, v);
    blend_reference(hu + v, hl + v, wy0, wy1, dst + v, n - v);
  }
};

template <const resize_rows *(*Set)()>
constexpr resize_rows tails_of(const char *name) {
  return {name, with_tails<Set>::split3, with_tails<Set>::widen3, with_tails<Set>::widen1, with_tails<Set>::blend};
}

// Constant-initialised: usable from any static initialiser.
const resize_rows kNeonWithTails = tails_of<resize_rows_neon>("neon");
const resize_rows kSse41WithTails = tails_of<resize_rows_sse41>("sse4.1");

}  // namespace

const resize_rows &resize_rows_with_tails(const resize_rows *vector) {
  if (vector != nullptr && vector == resize_rows_neon()) return kNeonWithTails;
  if (vector != nullptr && vector == resize_rows_sse41()) return kSse41WithTails;
  return resize_rows_reference;
}

const resize_rows &resize_active_rows() {
  return resize_rows_with_tails(
      zelk_fastpath::pick<const resize_rows *>(resize_row_variants, resize_row_variant_count, nullptr));
}

}  // namespace ZELK_NS
