// NEON rows of the resizer, for ARM builds whose flags include NEON. Each
// takes a multiple of RESIZE_ROW_WIDTH values (the caller runs the reference
// rows on the tail).
#include "fp_detect/detect/resize_rows.h"

#if defined(__ARM_NEON) || defined(__ARM_NEON__)
#include <arm_neon.h>
#define ZELK_RESIZE_NEON 1
#endif

namespace ZELK_NS {

#ifdef ZELK_RESIZE_NEON
namespace {

void split3_neon(const uint8_t *src, uint8_t *d0, uint8_t *d1, uint8_t *d2, int32_t n) {
  for (int32_t i = 0; i < n; i += 16) {
    const uint8x16x3_t v = vld3q_u8(src + 3 * i);
    vst1q_u8(d0 + i, v.val[0]);
    vst1q_u8(d1 + i, v.val[1]);
    vst1q_u8(d2 + i, v.val[2]);
  }
}

inline void store_widened(uint8x16_t v, int32_t *o) {
  const uint16x8_t lo = vmovl_u8(vget_low_u8(v)), hi = vmovl_u8(vget_high_u8(v));
  vst1q_s32(o, vreinterpretq_s32_u32(vshll_n_u16(vget_low_u16(lo), 11)));
  vst1q_s32(o + 4, vreinterpretq_s32_u32(vshll_n_u16(vget_high_u16(lo), 11)));
  vst1q_s32(o + 8, vreinterpretq_s32_u32(vshll_n_u16(vget_low_u16(hi), 11)));
  vst1q_s32(o + 12, vreinterpretq_s32_u32(vshll_n_u16(vget_high_u16(hi), 11)));
}

void widen3_neon(const uint8_t *src, int32_t *o0, int32_t *o1, int32_t *o2, int32_t n) {
  for (int32_t i = 0; i < n; i += 16) {
    const uint8x16x3_t v = vld3q_u8(src + 3 * i);
    store_widened(v.val[0], o0 + i);
    store_widened(v.val[1], o1 + i);
    store_widened(v.val[2], o2 + i);
  }
}

void widen1_neon(const uint8_t *src, int32_t *o, int32_t n) {
  for (int32_t i = 0; i < n; i += 16) store_widened(vld1q_u8(src + i), o + i);
}

// (v + 2^21) >> 22 is NEON's rounding shift; the two saturating narrowings
// clamp to 0..255.
inline uint16x8_t blend8(const int32_t *hu, const int32_t *hl, int32_t wy0, int32_t wy1) {
  const int32x4_t a = vmlaq_n_s32(vmulq_n_s32(vld1q_s32(hu), wy0), vld1q_s32(hl), wy1);
  const int32x4_t b = vmlaq_n_s32(vmulq_n_s32(vld1q_s32(hu + 4), wy0), vld1q_s32(hl + 4), wy1);
  return vcombine_u16(vqmovun_s32(vrshrq_n_s32(a, 22)), vqmovun_s32(vrshrq_n_s32(b, 22)));
}

void blend_neon(const int32_t *hu, const int32_t *hl, int32_t wy0, int32_t wy1, uint8_t *dst, int32_t n) {
  for (int32_t i = 0; i < n; i += 16) {
    const uint16x8_t a = blend8(hu + i, hl + i, wy0, wy1);
    const uint16x8_t b = blend8(hu + i + 8, hl + i + 8, wy0, wy1);
    vst1q_u8(dst + i, vcombine_u8(vqmovn_u16(a), vqmovn_u16(b)));
  }
}

const resize_rows kNeonRows = rows_with_tails<split3_neon, widen3_neon, widen1_neon, blend_neon>::set("neon");

}  // namespace

const resize_rows *resize_rows_neon() { return &kNeonRows; }
#else
const resize_rows *resize_rows_neon() { return nullptr; }
#endif

}  // namespace ZELK_NS
