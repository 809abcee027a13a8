/*
 * Holds the plain C row loops of the bilinear resizer and picks the set of loops it uses. Callers
 * fetch the active set through resize_active_rows, and a switch affects every later fetch because
 * the pointer is shared.
 */
#include "fp_detect/detect/resize_rows.h"

namespace ZELK_NS {

void split3_c(const uint8_t *src, uint8_t *d0, uint8_t *d1, uint8_t *d2, int32_t n) {
  for (int32_t i = 0; i < n; ++i) {
    d0[i] = src[3 * i];
    d1[i] = src[3 * i + 1];
    d2[i] = src[3 * i + 2];
  }
}

void widen3_c(const uint8_t *src, int32_t *o0, int32_t *o1, int32_t *o2, int32_t n) {
  for (int32_t i = 0; i < n; ++i) {
    o0[i] = 2048 * src[3 * i];
    o1[i] = 2048 * src[3 * i + 1];
    o2[i] = 2048 * src[3 * i + 2];
  }
}

void widen1_c(const uint8_t *src, int32_t *o, int32_t n) {
  for (int32_t i = 0; i < n; ++i) o[i] = 2048 * src[i];
}

// Both passes scale by 2048, so the shift by 22 removes 2048 * 2048 and 1 << 21 rounds to nearest.
// With weights summing to 2048, two rows of 100 hold 204800 and give 100 again.
void blend_c(const int32_t *hu, const int32_t *hl, int32_t wy0, int32_t wy1, uint8_t *dst, int32_t n) {
  for (int32_t i = 0; i < n; ++i) {
    const int32_t v = (wy0 * hu[i] + wy1 * hl[i] + (1 << 21)) >> 22;
    dst[i] = static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
  }
}

const resize_rows resize_rows_plain = {"c", split3_c, widen3_c, widen1_c, blend_c};

namespace {

// Does not return null, as the plain set is the last resort.
const resize_rows *best_rows() {
  if (const resize_rows *r = resize_rows_neon()) return r;
  if (const resize_rows *r = resize_rows_x86()) return r;
  return &resize_rows_plain;
}

// Chosen once at library load; replaced only by tests.
const resize_rows *g_active = best_rows();

}  // namespace

const resize_rows &resize_active_rows() {
  if (g_active == nullptr) g_active = best_rows();  // called before the initialiser ran
  return *g_active;
}

void resize_select_rows(bool vector) { g_active = vector ? best_rows() : &resize_rows_plain; }

}  // namespace ZELK_NS
