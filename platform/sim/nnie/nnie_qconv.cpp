/*
 * Computes convolution output sizes, measures and range-checks weight blocks, and runs the slow
 * exact convolution loops that define the result bits. Size and validity checks come first: the
 * loops index the block and shift by its values without testing them again. A block is one flat
 * int32 array, so each function finds its biases, shifts and limit by stepping past the weights.
 * The two-step form can also be computed by running the block from qconv_ms_first_step as a plain
 * convolution, then qconv_ms_requantise on each output channel.
 */
#include "nnie_qconv.h"

namespace zelk_nnie {

// Zero doubles as the failure value. For example in 5, kernel 3, stride 2, pad 1, dilation 1 gives
// span 4 and size 3.
uint32_t qconv_out_size(uint32_t in, uint32_t kernel, uint32_t stride, uint32_t pad, uint32_t dilation) {
  if (kernel == 0 || stride == 0 || dilation == 0) return 0;
  const int64_t span = static_cast<int64_t>(in) + 2 * static_cast<int64_t>(pad) -
                       static_cast<int64_t>(dilation) * (kernel - 1) - 1;
  // Needed before the division, which truncates towards zero: span -1 with stride 2 would
  // otherwise yield size 1.
  if (span < 0) return 0;
  const int64_t out = span / stride + 1;
  return out > 65535 ? 0 : static_cast<uint32_t>(out);
}

// For example 4 channels in, 8 out, one group, kernel 3: 288 weights + 16 + 1 = 305 words.
uint64_t qconv_block_words(const qconv_shape &s) {
  if (s.groups == 0) return 0;
  return static_cast<uint64_t>(s.out_c) * (s.in_c / s.groups) * s.kernel * s.kernel + 2ull * s.out_c + 1;
}

// Divides by groups, so groups must be non-zero, and the block must already hold
// qconv_block_words(s) words.
bool qconv_block_valid(const qconv_shape &s, const int32_t *block) {
  const uint64_t nw = static_cast<uint64_t>(s.out_c) * (s.in_c / s.groups) * s.kernel * s.kernel;
  for (uint64_t i = 0; i < nw; ++i)
    if (block[i] < -127 || block[i] > 127) return false;
  // Steps over the biases, which may take any int32 value.
  const int32_t *shift = block + nw + s.out_c;
  for (uint32_t oc = 0; oc < s.out_c; ++oc)
    if (shift[oc] < 0 || shift[oc] > 31) return false;
  // The limit sits right after the last shift; its upper bound is that of int32.
  return shift[s.out_c] >= 1;
}

void qconv_reference(const qconv_shape &s, const int32_t *block, const int32_t *in, int32_t *out) {
  const uint32_t gin = s.in_c / s.groups, gout = s.out_c / s.groups, k = s.kernel;
  const size_t nw = static_cast<size_t>(s.out_c) * gin * k * k;
  const int32_t *bias = block + nw;
  const int32_t *shift = bias + s.out_c;
  const int64_t limit = shift[s.out_c];
  for (uint32_t oc = 0; oc < s.out_c; ++oc) {
    // The division must come first, as it yields the group number: with gin 4 and gout 2, channel
    // 3 is in group 1 and starts at input channel 4.
    const uint32_t ic0 = oc / gout * gin;
    for (uint32_t y = 0; y < s.out_h; ++y)
      for (uint32_t x = 0; x < s.out_w; ++x) {
        int64_t acc = 0;
        for (uint32_t i = 0; i < gin; ++i)
          for (uint32_t ky = 0; ky < k; ++ky) {
            // Signed 64-bit, so positions in the padding come out negative and are skipped as zero
            // terms.
            const int64_t iy = static_cast<int64_t>(y) * s.stride + static_cast<int64_t>(ky) * s.dilation - s.pad;
            if (iy < 0 || iy >= s.in_h) continue;
            for (uint32_t kx = 0; kx < k; ++kx) {
              const int64_t ix = static_cast<int64_t>(x) * s.stride + static_cast<int64_t>(kx) * s.dilation - s.pad;
              if (ix < 0 || ix >= s.in_w) continue;
              int32_t v = in[(static_cast<size_t>(ic0 + i) * s.in_h + iy) * s.in_w + ix];
              if (v > 32767) v = 32767;
              if (v < -32768) v = -32768;
              acc += static_cast<int64_t>(v) * block[((static_cast<size_t>(oc) * gin + i) * k + ky) * k + kx];
            }
          }
        acc += bias[oc];
        int64_t r = qconv_round_shift(acc, shift[oc]);
        if (r > limit) r = limit;
        if (r < -limit) r = -limit;
        out[(static_cast<size_t>(oc) * s.out_h + y) * s.out_w + x] = static_cast<int32_t>(r);
      }
  }
}

int64_t qconv_round_shift(int64_t v, int32_t shift) {
  const int64_t d = int64_t(1) << shift;
  const int64_t t = v + d / 2;
  // Division truncates towards zero, so negatives are negated and rounded up to get a floor. For v
  // = -5, shift 2: t = -3, result -(6 / 4) = -1, where -3 / 4 would give 0.
  return t >= 0 ? t / d : -((-t + d - 1) / d);
}

namespace {

uint64_t weight_count(const qconv_shape &s) {
  return static_cast<uint64_t>(s.out_c) * (s.in_c / s.groups) * s.kernel * s.kernel;
}

}  // namespace

uint64_t qconv_ms_block_words(const qconv_shape &s) {
  if (s.groups == 0) return 0;
  return weight_count(s) + 4ull * s.out_c + 1;
}

bool qconv_ms_block_valid(const qconv_shape &s, const int32_t *block) {
  const uint64_t nw = weight_count(s);
  for (uint64_t i = 0; i < nw; ++i)
    if (block[i] < -127 || block[i] > 127) return false;
  const int32_t *pre = block + nw + s.out_c, *mult = pre + s.out_c, *shift = mult + s.out_c;
  for (uint32_t oc = 0; oc < s.out_c; ++oc) {
    if (pre[oc] < 0 || pre[oc] > 31) return false;
    if (mult[oc] < 1 || mult[oc] > 32767) return false;
    // 62 is the largest shift for which 2^shift still fits a signed 64-bit value.
    if (shift[oc] < 0 || shift[oc] > 62) return false;
  }
  return shift[s.out_c] >= 1;
}

// For example v 1000, mult 3, shift 4: (3000 + 8) / 16 = 188, from 187.5.
void qconv_ms_requantise(int32_t *v, size_t n, int32_t mult, int32_t shift, int32_t limit) {
  const int64_t lim = limit;
  for (size_t i = 0; i < n; ++i) {
    int64_t r = qconv_round_shift(static_cast<int64_t>(v[i]) * mult, shift);
    if (r > lim) r = lim;
    if (r < -lim) r = -lim;
    v[i] = static_cast<int32_t>(r);
  }
}

void qconv_ms_first_step(const qconv_shape &s, const int32_t *block, int32_t *out) {
  // Both layouts begin with weights, biases and pre-shifts in the same order, so one straight copy
  // serves.
  const size_t n = static_cast<size_t>(weight_count(s)) + 2u * s.out_c;
  for (size_t i = 0; i < n; ++i) out[i] = block[i];
  out[n] = 2147483647;
}

void qconv_ms_reference(const qconv_shape &s, const int32_t *block, const int32_t *in, int32_t *out) {
  const uint32_t gin = s.in_c / s.groups, gout = s.out_c / s.groups, k = s.kernel;
  const size_t nw = static_cast<size_t>(s.out_c) * gin * k * k;
  const int32_t *bias = block + nw;
  const int32_t *pre = bias + s.out_c, *mult = pre + s.out_c, *shift = mult + s.out_c;
  const int64_t limit = shift[s.out_c], wide = 2147483647;
  for (uint32_t oc = 0; oc < s.out_c; ++oc) {
    const uint32_t ic0 = oc / gout * gin;
    for (uint32_t y = 0; y < s.out_h; ++y)
      for (uint32_t x = 0; x < s.out_w; ++x) {
        int64_t acc = 0;
        for (uint32_t i = 0; i < gin; ++i)
          for (uint32_t ky = 0; ky < k; ++ky) {
            const int64_t iy = static_cast<int64_t>(y) * s.stride + static_cast<int64_t>(ky) * s.dilation - s.pad;
            if (iy < 0 || iy >= s.in_h) continue;
            for (uint32_t kx = 0; kx < k; ++kx) {
              const int64_t ix = static_cast<int64_t>(x) * s.stride + static_cast<int64_t>(kx) * s.dilation - s.pad;
              if (ix < 0 || ix >= s.in_w) continue;
              int32_t v = in[(static_cast<size_t>(ic0 + i) * s.in_h + iy) * s.in_w + ix];
              if (v > 32767) v = 32767;
              if (v < -32768) v = -32768;
              acc += static_cast<int64_t>(v) * block[((static_cast<size_t>(oc) * gin + i) * k + ky) * k + kx];
            }
          }
        acc += bias[oc];
        int64_t r = qconv_round_shift(acc, pre[oc]);
        // Must stay equal to the limit qconv_ms_first_step writes, or the two routes would differ
        // on sums beyond 32 bits.
        if (r > wide) r = wide;
        if (r < -wide) r = -wide;
        r = qconv_round_shift(r * mult[oc], shift[oc]);
        if (r > limit) r = limit;
        if (r < -limit) r = -limit;
        out[(static_cast<size_t>(oc) * s.out_h + y) * s.out_w + x] = static_cast<int32_t>(r);
      }
  }
}

}  // namespace zelk_nnie
