// NEON inner loops of the quantised convolution, for ARM builds whose flags
// include NEON. Widening multiply-adds (16 x 16 -> 32 bits) take the two taps
// of a pair one after the other; the lanes hold the same sums as the plain
// loops, within the same bound.
#include "nnie_qconv_fast.h"

#if defined(__ARM_NEON) || defined(__ARM_NEON__)
#include <arm_neon.h>
#define ZELK_QCONV_NEON 1
#endif

namespace zelk_nnie {

#ifdef ZELK_QCONV_NEON
namespace {

// Tiles of 4 x 8: vld2 splits a row of the panel into its even taps and odd
// taps; the weights of one pair step are [m0e m0o m1e m1o | m2e m2o m3e m3o].
void tile_neon(const int16_t *a, const int16_t *b, size_t bstride, uint32_t pairs, int32_t *c) {
  int32x4_t c00 = vdupq_n_s32(0), c01 = c00, c10 = c00, c11 = c00, c20 = c00, c21 = c00, c30 = c00, c31 = c00;
  for (uint32_t kp = 0; kp < pairs; ++kp) {
    const int16x8x2_t bb = vld2q_s16(b + kp * bstride);
    const int16x4_t e0 = vget_low_s16(bb.val[0]), e1 = vget_high_s16(bb.val[0]);
    const int16x4_t o0 = vget_low_s16(bb.val[1]), o1 = vget_high_s16(bb.val[1]);
    const int16x8_t w = vld1q_s16(a + 2 * QCONV_MR * kp);
    const int16x4_t wl = vget_low_s16(w), wh = vget_high_s16(w);
    c00 = vmlal_lane_s16(vmlal_lane_s16(c00, e0, wl, 0), o0, wl, 1);
    c01 = vmlal_lane_s16(vmlal_lane_s16(c01, e1, wl, 0), o1, wl, 1);
    c10 = vmlal_lane_s16(vmlal_lane_s16(c10, e0, wl, 2), o0, wl, 3);
    c11 = vmlal_lane_s16(vmlal_lane_s16(c11, e1, wl, 2), o1, wl, 3);
    c20 = vmlal_lane_s16(vmlal_lane_s16(c20, e0, wh, 0), o0, wh, 1);
    c21 = vmlal_lane_s16(vmlal_lane_s16(c21, e1, wh, 0), o1, wh, 1);
    c30 = vmlal_lane_s16(vmlal_lane_s16(c30, e0, wh, 2), o0, wh, 3);
    c31 = vmlal_lane_s16(vmlal_lane_s16(c31, e1, wh, 2), o1, wh, 3);
  }
  vst1q_s32(c + 0, c00);
  vst1q_s32(c + 4, c01);
  vst1q_s32(c + 8, c10);
  vst1q_s32(c + 12, c11);
  vst1q_s32(c + 16, c20);
  vst1q_s32(c + 20, c21);
  vst1q_s32(c + 24, c30);
  vst1q_s32(c + 28, c31);
}

void zip_neon(const int16_t *r0, const int16_t *r1, uint32_t n, int16_t *dst) {
  uint32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    int16x8x2_t v;
    v.val[0] = vld1q_s16(r0 + i);
    v.val[1] = r1 ? vld1q_s16(r1 + i) : vdupq_n_s16(0);
    vst2q_s16(dst + 2 * i, v);
  }
  qconv_kernels_reference.zip(r0 + i, r1 ? r1 + i : nullptr, n - i, dst + 2 * i);
}

void sat16_neon(const int32_t *src, int16_t *dst, uint32_t n) {
  uint32_t i = 0;
  for (; i + 8 <= n; i += 8)
    vst1q_s16(dst + i, vcombine_s16(vqmovn_s32(vld1q_s32(src + i)), vqmovn_s32(vld1q_s32(src + i + 4))));
  qconv_kernels_reference.sat16(src + i, dst + i, n - i);
}

void deal2_neon(const int32_t *src, int16_t *even, int16_t *odd, uint32_t n) {
  uint32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const int32x4x2_t a = vld2q_s32(src + 2 * i), b = vld2q_s32(src + 2 * i + 8);
    vst1q_s16(even + i, vcombine_s16(vqmovn_s32(a.val[0]), vqmovn_s32(b.val[0])));
    vst1q_s16(odd + i, vcombine_s16(vqmovn_s32(a.val[1]), vqmovn_s32(b.val[1])));
  }
  qconv_kernels_reference.deal2(src + 2 * i, even + i, odd + i, n - i);
}

void taps_neon(const int16_t *const *rows, const int16_t *w, uint32_t taps, uint32_t n, int32_t *acc) {
  uint32_t x = 0;
  for (; x + 8 <= n; x += 8) {
    int32x4_t lo = vdupq_n_s32(0), hi = lo;
    for (uint32_t t = 0; t < taps; ++t) {
      const int16x8_t v = vld1q_s16(rows[t] + x);
      lo = vmlal_n_s16(lo, vget_low_s16(v), w[t]);
      hi = vmlal_n_s16(hi, vget_high_s16(v), w[t]);
    }
    vst1q_s32(acc + x, lo);
    vst1q_s32(acc + x + 4, hi);
  }
  if (x < n) {
    const int16_t *tail[2 * QCONV_PAIRS_PER_BLOCK];
    for (uint32_t t = 0; t < taps; ++t) tail[t] = rows[t] + x;
    qconv_kernels_reference.taps(tail, w, taps, n - x, acc + x);
  }
}

// The last step in 64-bit lanes: widening add, arithmetic shift right (a
// shift left by -shift), then the saturating narrowing to 32 bits, which
// keeps every value the clamp to +-limit (<= 2^31 - 1) can tell apart.
void finish_neon(const int32_t *acc, uint32_t n, int32_t bias, int32_t shift, int32_t limit, int32_t *out) {
  const int64x2_t add = vdupq_n_s64(static_cast<int64_t>(bias) + (shift > 0 ? (int64_t(1) << (shift - 1)) : 0));
  const int64x2_t sh = vdupq_n_s64(-static_cast<int64_t>(shift));
  const int32x4_t hi = vdupq_n_s32(limit), lo = vdupq_n_s32(-limit);
  uint32_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const int32x4_t a = vld1q_s32(acc + i);
    const int64x2_t t0 = vshlq_s64(vaddw_s32(add, vget_low_s32(a)), sh);
    const int64x2_t t1 = vshlq_s64(vaddw_s32(add, vget_high_s32(a)), sh);
    const int32x4_t r = vcombine_s32(vqmovn_s64(t0), vqmovn_s64(t1));
    vst1q_s32(out + i, vminq_s32(vmaxq_s32(r, lo), hi));
  }
  qconv_kernels_reference.finish(acc + i, n - i, bias, shift, limit, out + i);
}

const qconv_kernels kNeon = {"neon", 8, tile_neon, zip_neon, sat16_neon, deal2_neon, taps_neon, finish_neon};

}  // namespace

const qconv_kernels *qconv_kernels_neon() { return &kNeon; }
#else
const qconv_kernels *qconv_kernels_neon() { return nullptr; }
#endif

}  // namespace zelk_nnie
