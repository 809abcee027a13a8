// The softmax over channels of image format version 3 (layer op
// OP_SOFTMAX), in integers.
//
// Arithmetic (the definition), at each position of a c x h x w tensor:
//   - each input x (with `in_bits` fractional bits, 0 ... 31) is brought to
//     12 as the logistic does (nnie_sigmoid.h), without the clamp: u;
//   - d = max(u - max over the channels of u, -65536) (-16 ... 0), t = d +
//     65536, i = floor(t / 64), r = t mod 64;
//   - E = T[i] + floor(((T[i + 1] - T[i]) r + 32) / 64) (for i = 1024,
//     E = T[1024]), T[j] = 32768 e^(j / 64 - 16) rounded, j = 0 ... 1024
//     (the table in nnie_softmax.cpp is the definition; E is within 1.6 of
//     32768 e^d);
//   - S = the sum of E over the channels (at least 32768), and
//     out = floor((E 32768 + floor(S / 2)) / S): 15 fractional bits, 0 ... 32768.
#ifndef ZELK_SIM_NNIE_SOFTMAX_H
#define ZELK_SIM_NNIE_SOFTMAX_H

#include <stddef.h>
#include <stdint.h>

namespace zelk_nnie {

const int SOFTMAX_OUT_BITS = 15;

// e^(d / 4096) x 32768 by the table, for d <= 0 (below -65536 counts as -65536).
int32_t softmax_exp_q15(int64_t d);

// The definition over a c x h x w tensor; `out` must not overlap `in`.
void softmax_reference(const int32_t *in, uint32_t c, uint32_t h, uint32_t w, int32_t in_bits, int32_t *out);

}  // namespace zelk_nnie

#endif
