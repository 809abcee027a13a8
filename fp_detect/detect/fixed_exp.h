// Exponential and logistic of fixed-point network values (v stands for
// v / 4096), from ten constant tables: five lookups and four multiplications,
// no library call.
#ifndef ZELK_DETECT_FIXED_EXP_H
#define ZELK_DETECT_FIXED_EXP_H

#include <stdint.h>

namespace ZELK_NS {

// The tables cover |v| < 2^20 (|v / 4096| < 256); larger magnitudes are
// treated as this one.
const uint32_t EXP_Q12_MAX_MAGNITUDE = 0xFFFFFu;

extern const float exp_table_pos[5][16];
extern const float exp_table_neg[5][16];

// exp(v / 4096) in single precision.
float exp_q12(int32_t v);

// 1 / (1 + exp(-v / 4096)) in single precision.
float sigmoid_q12(int32_t v);

}  // namespace ZELK_NS

#endif
