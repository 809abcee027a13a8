/*
 * Computes quantised convolutions by plain loops and holds the size and range checks that go
 * before them. The loops take shapes and block values as already checked and test neither again.
 * The preparation step of the fast form calls the same size and range checks, so both forms rest
 * on the same limits.
 */
#include "nnie_qconv.h"

namespace zelk_nnie {

uint32_t qconv_out_size(uint32_t in, uint32_t kernel, uint32_t stride, uint32_t pad, uint32_t dilation) {
  if (kernel == 0 || stride == 0 || dilation == 0) return 0;
  // Signed, because a kernel wider than the padded input makes this negative. Input 5, kernel 3,
  // stride 2, pad 1, dilation 1 gives 4, hence 4 / 2 + 1 = 3 outputs.
  const int64_t span = static_cast<int64_t>(in) + 2 * static_cast<int64_t>(pad) -
                       static_cast<int64_t>(dilation) * (kernel - 1) - 1;
  if (span < 0) return 0;
  const int64_t out = span / stride + 1;
  return out > 65535 ? 0 : static_cast<uint32_t>(out);
}

uint64_t qconv_block_words(const qconv_shape &s) {
  if (s.groups == 0) return 0;
  return static_cast<uint64_t>(s.out_c) * (s.in_c / s.groups) * s.kernel * s.kernel + 2ull * s.out_c + 1;
}

// Needs groups nonzero and qconv_block_words(s) readable words.
bool qconv_block_valid(const qconv_shape &s, const int32_t *block) {
  const uint64_t nw = static_cast<uint64_t>(s.out_c) * (s.in_c / s.groups) * s.kernel * s.kernel;
  for (uint64_t i = 0; i < nw; ++i)
    if (block[i] < -127 || block[i] > 127) return false;
  // Biases are skipped: any 32-bit value is valid there.
  const int32_t *shift = block + nw + s.out_c;
  for (uint32_t oc = 0; oc < s.out_c; ++oc)
    if (shift[oc] < 0 || shift[oc] > 31) return false;
  return shift[s.out_c] >= 1;
}

void qconv_reference(const qconv_shape &s, const int32_t *block, const int32_t *in, int32_t *out) {
  const uint32_t gin = s.in_c / s.groups, gout = s.out_c / s.groups, k = s.kernel;
  const size_t nw = static_cast<size_t>(s.out_c) * gin * k * k;
  const int32_t *bias = block + nw;
  const int32_t *shift = bias + s.out_c;
  const int64_t limit = shift[s.out_c];
  for (uint32_t oc = 0; oc < s.out_c; ++oc) {
    // Integer division first: with 8 inputs, 4 outputs and 2 groups, channel 3 starts at input 3 /
    // 2 * 4 = 4.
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
        // floor(acc / 2^shift + 1/2), by division so that it does not rest on
        // how the compiler shifts negative numbers.
        const int64_t d = int64_t(1) << shift[oc];
        const int64_t t = acc + d / 2;
        // Negative values round away from zero to give the floor: acc -7 with shift 2 makes t -5
        // and r -2, where plain division would give -1.
        int64_t r = t >= 0 ? t / d : -((-t + d - 1) / d);
        if (r > limit) r = limit;
        if (r < -limit) r = -limit;
        out[(static_cast<size_t>(oc) * s.out_h + y) * s.out_w + x] = static_cast<int32_t>(r);
      }
  }
}

}  // namespace zelk_nnie
