// Quantised convolution of image format version 2 (layer op OP_QCONV).
//
// Arithmetic (the definition; every implementation gives these bits):
//   - an input value is read as the int32 in the tensor saturated to 16 bits,
//     x = min(max(v, -32768), 32767);
//   - weights are 8-bit, each within [-127, 127];
//   - for output channel oc of group g = oc / (out_c / groups) the sum runs
//     over the group's input channels ic in [g * in_c / groups, (g + 1) * in_c / groups)
//     and ky, kx in [0, kernel):
//       iy = y * stride + ky * dilation - pad, ix = x * stride + kx * dilation - pad,
//       terms outside the input are zero;
//       acc = sum(w[oc][ic - g * in_c / groups][ky][kx] * x[ic][iy][ix]) + bias[oc]   (exact, 64 bits)
//   - out = clamp(floor(acc / 2^shift[oc] + 1/2), -limit, limit)   (shift in [0, 31])
// The weight block in the segment's weights (32-bit words, from the layer's woff):
//   out_c * (in_c / groups) * kernel * kernel weights [oc][ic][ky][kx],
//   out_c biases, out_c shifts, one limit (in [1, 2^31 - 1]).
//
// With a multiplier per output channel (image format version 3, OP_QCONV_MS),
// so that a channel's weights may use the whole 8-bit range whatever their
// real scale:
//   acc as above;
//   r = clamp(floor(acc / 2^pre[oc] + 1/2), -(2^31 - 1), 2^31 - 1)   (pre in [0, 31])
//   out = clamp(floor(r * mult[oc] / 2^shift[oc] + 1/2), -limit, limit)
//   (mult in [1, 32767], shift in [0, 62]; r * mult is below 2^46, exact in 64 bits)
// Both roundings are to nearest, halves upwards (towards +infinity). The
// first step is OP_QCONV's with the widest limit, which is how the fast form
// computes it. Its block: the weights, out_c biases, out_c pre-shifts, out_c
// multipliers, out_c shifts, one limit (in [1, 2^31 - 1]). (D-299)
#ifndef ZELK_SIM_NNIE_QCONV_H
#define ZELK_SIM_NNIE_QCONV_H

#include <stdint.h>
#include <stddef.h>

namespace zelk_nnie {

struct qconv_shape {
  uint32_t in_c, in_h, in_w;
  uint32_t out_c, out_h, out_w;
  uint32_t kernel, stride, pad, groups, dilation;
};

// Output size along one axis, 0 when the parameters give none.
uint32_t qconv_out_size(uint32_t in, uint32_t kernel, uint32_t stride, uint32_t pad, uint32_t dilation);

// Words of the layer's weight block.
uint64_t qconv_block_words(const qconv_shape &s);

// True when a weight block holds weights, shifts and limit within their ranges
// (checked once, when the image is parsed).
bool qconv_block_valid(const qconv_shape &s, const int32_t *block);

// The definition: plain loops over the formula above.
void qconv_reference(const qconv_shape &s, const int32_t *block, const int32_t *in, int32_t *out);

// The same three for the per-channel multiplier's block.
uint64_t qconv_ms_block_words(const qconv_shape &s);
bool qconv_ms_block_valid(const qconv_shape &s, const int32_t *block);
void qconv_ms_reference(const qconv_shape &s, const int32_t *block, const int32_t *in, int32_t *out);

// floor(v / 2^shift + 1/2) for shift in [0, 62], by division (nothing rests
// on how the compiler shifts negative numbers); |v| below 2^62.
int64_t qconv_round_shift(int64_t v, int32_t shift);

// The second step of OP_QCONV_MS on one output channel's n values, in place:
// v = clamp(floor(v * mult / 2^shift + 1/2), -limit, limit).
void qconv_ms_requantise(int32_t *v, size_t n, int32_t mult, int32_t shift, int32_t limit);

// The OP_QCONV block that gives the first step (weights, biases, the
// pre-shifts as shifts, limit 2^31 - 1): `out` gets qconv_block_words(s) words.
void qconv_ms_first_step(const qconv_shape &s, const int32_t *block, int32_t *out);

}  // namespace zelk_nnie

#endif
