// NEON rows of the resizer, for ARM builds whose flags include NEON. Each
// takes a multiple of RESIZE_ROW_WIDTH values (the caller runs the reference
// rows on the tail).
#include "fp_detect/detect/resize_rows.h"

#if defined(__ARM_NEON) || defined(__ARM_NEON__)
#include <arm_neon.h>
// Without this macro, resize_rows_neon() returns null, so its caller has to test the pointer.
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

// The shift by 11 multiplies by 2048. 255 becomes 522240, which no longer fits 16 bits, hence the
// widening shift into 32-bit lanes; it stays far below 2^31, so reinterpreting as signed changes
// nothing.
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
  // Inputs carry a factor of 2^11 from widening, and the shift by 22 also removes a 2^11 scale
  // from the weights: 200 * 2048 with wy0 = 2048 and wy1 = 0 returns 200.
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

// Horizontal pass, eight positions at a time: the de-interleaving lane loads
// put the pixel pair of each position (three bytes at s, three at s + 3; or
// the two bytes at s) into one lane of each channel's register, and the
// widening multiply-adds form w0 * s0 + w1 * s1 in 32 bits. The products are
// signed 16-bit by 16-bit: the weights are 16-bit (negative beyond the
// source's outer pixel centres) and the bytes fit as well, and
// |sum| < 2 * 2^15 * 2^8 = 2^24, exact for every weight the coefficients hold.
inline void madd8(uint8x8_t p0, uint8x8_t p1, int16x8x2_t w, int32_t *o) {
  const int16x8_t a = vreinterpretq_s16_u16(vmovl_u8(p0)), b = vreinterpretq_s16_u16(vmovl_u8(p1));
  vst1q_s32(o, vmlal_s16(vmull_s16(vget_low_s16(a), vget_low_s16(w.val[0])), vget_low_s16(b),
                         vget_low_s16(w.val[1])));
  vst1q_s32(o + 4, vmlal_s16(vmull_s16(vget_high_s16(a), vget_high_s16(w.val[0])), vget_high_s16(b),
                             vget_high_s16(w.val[1])));
}

#define ZELK_LANES3(j)                          \
  do {                                          \
    const uint8_t *s = src + x[j];              \
    a = vld3_lane_u8(s, a, j);                  \
    b = vld3_lane_u8(s + 3, b, j);              \
  } while (0)

void hpass3_neon(const uint8_t *src, const int32_t *xofs, const int16_t *xw, int32_t *o0, int32_t *o1, int32_t *o2,
                 int32_t n) {
  const uint8x8_t z = vdup_n_u8(0);
  for (int32_t i = 0; i < n; i += 8) {
    const int32_t *x = xofs + i;
    uint8x8x3_t a = {{z, z, z}}, b = {{z, z, z}};
    ZELK_LANES3(0);
    ZELK_LANES3(1);
    ZELK_LANES3(2);
    ZELK_LANES3(3);
    ZELK_LANES3(4);
    ZELK_LANES3(5);
    ZELK_LANES3(6);
    ZELK_LANES3(7);
    const int16x8x2_t w = vld2q_s16(xw + 2 * i);
    madd8(a.val[0], b.val[0], w, o0 + i);
    madd8(a.val[1], b.val[1], w, o1 + i);
    madd8(a.val[2], b.val[2], w, o2 + i);
  }
}
#undef ZELK_LANES3

void hpass1_neon(const uint8_t *src, const int32_t *xofs, const int16_t *xw, int32_t *o, int32_t n) {
  const uint8x8_t z = vdup_n_u8(0);
  for (int32_t i = 0; i < n; i += 8) {
    const int32_t *x = xofs + i;
    uint8x8x2_t a = {{z, z}};
    a = vld2_lane_u8(src + x[0], a, 0);
    a = vld2_lane_u8(src + x[1], a, 1);
    a = vld2_lane_u8(src + x[2], a, 2);
    a = vld2_lane_u8(src + x[3], a, 3);
    a = vld2_lane_u8(src + x[4], a, 4);
    a = vld2_lane_u8(src + x[5], a, 5);
    a = vld2_lane_u8(src + x[6], a, 6);
    a = vld2_lane_u8(src + x[7], a, 7);
    madd8(a.val[0], a.val[1], vld2q_s16(xw + 2 * i), o + i);
  }
}

const resize_rows kNeonRows =
    rows_with_tails<split3_neon, widen3_neon, widen1_neon, blend_neon, hpass3_neon, hpass1_neon>::set("neon");

}  // namespace

const resize_rows *resize_rows_neon() { return &kNeonRows; }
#else
const resize_rows *resize_rows_neon() { return nullptr; }
#endif

}  // namespace ZELK_NS
