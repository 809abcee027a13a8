// The logistic of image format version 3 (layer op OP_SIGMOID), in integers (D-302).
//
// Arithmetic (the definition):
//   - the input x has `in_bits` fractional bits (0 ... 31); it is brought to
//     12: u = floor(x / 2^(in_bits - 12) + 1/2) for in_bits > 12, else
//     x * 2^(12 - in_bits) (in 64 bits), then clamped to [-65536, 65536]
//     (-16 ... 16);
//   - t = u + 65536, i = floor(t / 256), r = t mod 256;
//   - out = T[i] + floor(((T[i + 1] - T[i]) r + 128) / 256) (for i = 512,
//     out = T[512]), where T[j] = 32768 / (1 + e^(16 - j / 16)) rounded to
//     an integer, j = 0 ... 512 (the table in nnie_sigmoid.cpp is the
//     definition): the logistic in 15 fractional bits, 0 ... 32768, within
//     1.1e-4 of the real one (test_nnie_v3 checks every input of 12 bits).
#ifndef ZELK_SIM_NNIE_SIGMOID_H
#define ZELK_SIM_NNIE_SIGMOID_H

#include <stddef.h>
#include <stdint.h>

namespace zelk_nnie {

const int SIGMOID_OUT_BITS = 15;

int32_t sigmoid_q15(int32_t x, int32_t in_bits);

// out[i] = sigmoid_q15(in[i], in_bits), i < n.
void sigmoid_reference(const int32_t *in, size_t n, int32_t in_bits, int32_t *out);

}  // namespace zelk_nnie

#endif
