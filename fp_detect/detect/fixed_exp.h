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

// Order of the tables' results: for every v and every w >= v + EXP_Q12_ORDER_GAP
// with w >= EXP_Q12_ORDER_MIN, sigmoid_q12(v) <= sigmoid_q12(w), and
// exp_q12(v) <= exp_q12(w) when also w <= 0 (beyond exp(80) the positive
// tables repeat it, and below -2^18 the logistic's exponential nears the
// float range's end). (Each table
// entry is within 5e-6 of its exponential, so a product strays by less than
// 3e-5, and a gap of 17 / 4096 changes the exponential by 0.4 %; the tests
// check it for every v. Closer values may fall out of order by an ulp.)
const int32_t EXP_Q12_ORDER_GAP = 17;
const int32_t EXP_Q12_ORDER_MIN = -(1 << 18);

// exp(v / 4096) in single precision. The fast form picks the sign's tables
// without a branch; its bits are exp_q12_reference's for every v. Called per
// value, it does not test the switch itself: its callers (the decoders) run
// their references, which call exp_q12_reference, when the references are
// forced (zelk_fastpath).
float exp_q12(int32_t v);
float exp_q12_reference(int32_t v);

// 1 / (1 + exp(-v / 4096)) in single precision; the same two forms.
float sigmoid_q12(int32_t v);
float sigmoid_q12_reference(int32_t v);

}  // namespace ZELK_NS

#endif
