// Table-driven exponential and logistic of fixed-point values.
#include <gtest/gtest.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "fp_detect/detect/fixed_exp.h"

namespace {

using namespace ZELK_NS;

// The single-precision exponential written with six significant digits.
float six_digits(float x) {
  char text[32];
  snprintf(text, sizeof text, "%.6g", static_cast<double>(expf(x)));
  return strtof(text, nullptr);
}

TEST(ExpTables, EntriesAreSixDigitFloatExponentials) {
  EXPECT_EQ(exp_table_pos[3][4], 54.5981f);  // exp(4); the double exponential would round to 54.5982
  for (int j = 0; j < 5; ++j) {
    for (int k = 0; k < 16; ++k) {
      const float x = static_cast<float>(k << (4 * j)) / 4096.0f;
      float pos = six_digits(x);
      float neg = six_digits(-x);
      if (j == 4 && k >= 6) pos = exp_table_pos[4][5];  // exp(96) and above overflow: repeat exp(80)
      if (j == 4 && k == 6) neg = 2.03e-42f;            // subnormal exp(-96)
      if (j == 4 && k >= 7) neg = 0.0f;
      EXPECT_EQ(exp_table_pos[j][k], pos) << "P" << j << "[" << k << "]";
      EXPECT_EQ(exp_table_neg[j][k], neg) << "N" << j << "[" << k << "]";
    }
  }
  EXPECT_EQ(exp_table_pos[4][5], six_digits(80.0f));
  EXPECT_GT(exp_table_neg[4][6], 0.0f);
  EXPECT_LT(exp_table_neg[4][6], 1.17549435e-38f);  // below the smallest normal float
}

TEST(ExpQ12, ReferenceValues) {
  EXPECT_EQ(exp_q12(0), 1.0f);
  EXPECT_EQ(sigmoid_q12(0), 0.5f);
  EXPECT_NEAR(exp_q12(-4096), 0.367879f, 1e-6f);
  EXPECT_NEAR(exp_q12(4096), 2.71828f, 1e-5f);
  EXPECT_NEAR(sigmoid_q12(4096), 0.731059f, 1e-6f);
  EXPECT_NEAR(sigmoid_q12(-4096), 0.268941f, 1e-6f);
}

TEST(ExpQ12, FollowsTheExponentialOverTheTableRange) {
  for (int32_t v = -80 * 4096; v <= 80 * 4096; v += 331) {
    const double want = std::exp(v / 4096.0);
    ASSERT_NEAR(exp_q12(v) / want, 1.0, 3e-5) << v;
    const double s = 1.0 / (1.0 + std::exp(-v / 4096.0));
    ASSERT_NEAR(sigmoid_q12(v), s, 1e-5) << v;
  }
}

// Magnitudes of 2^20 and more saturate at the end of the table range: they
// do not wrap around to the value of their low 20 bits.
TEST(ExpQ12, LargeMagnitudesSaturate) {
  const int32_t big[] = {1 << 20, (1 << 20) + 4096, 0x7FFFFFFF};
  for (int32_t v : big) {
    EXPECT_EQ(exp_q12(v), exp_q12(0xFFFFF)) << v;
    EXPECT_GT(exp_q12(v), 1e30f) << v;
    EXPECT_EQ(exp_q12(-v), exp_q12(-0xFFFFF)) << v;
    EXPECT_EQ(exp_q12(-v), 0.0f) << v;
    EXPECT_EQ(sigmoid_q12(v), 1.0f) << v;
    EXPECT_EQ(sigmoid_q12(-v), 0.0f) << v;
  }
  EXPECT_EQ(exp_q12(INT32_MIN), 0.0f);
  EXPECT_EQ(sigmoid_q12(INT32_MIN), 0.0f);
}

bool same_bits(float a, float b) { return memcmp(&a, &b, sizeof a) == 0; }

// Every value of the table range and beyond it (where the magnitude
// saturates), and every 997th value of the whole 32-bit range.
TEST(ExpQ12, FastFormGivesTheReferenceBits) {
  const int32_t span = (1 << 20) + 64;
  for (int32_t v = -span; v <= span; ++v) {
    ASSERT_TRUE(same_bits(exp_q12(v), exp_q12_reference(v))) << v;
    ASSERT_TRUE(same_bits(sigmoid_q12(v), sigmoid_q12_reference(v))) << v;
  }
  for (int64_t v = INT32_MIN; v <= INT32_MAX; v += 997) {
    const int32_t x = static_cast<int32_t>(v);
    ASSERT_TRUE(same_bits(exp_q12(x), exp_q12_reference(x))) << x;
    ASSERT_TRUE(same_bits(sigmoid_q12(x), sigmoid_q12_reference(x))) << x;
  }
  for (int32_t x : {INT32_MIN, INT32_MIN + 1, INT32_MAX, -1, 0, 1}) {
    EXPECT_TRUE(same_bits(exp_q12(x), exp_q12_reference(x))) << x;
    EXPECT_TRUE(same_bits(sigmoid_q12(x), sigmoid_q12_reference(x))) << x;
  }
}

// The reference's values come from the tables (spot checks of both signs).
TEST(ExpQ12, ReferenceReadsTheTables) {
  EXPECT_EQ(exp_q12_reference(4096), exp_table_pos[3][1]);
  EXPECT_EQ(exp_q12_reference(-4096), exp_table_neg[3][1]);
  EXPECT_EQ(exp_q12_reference(16 * 4096 + 256), exp_table_pos[4][1] * exp_table_pos[2][1]);
  EXPECT_EQ(sigmoid_q12_reference(0), 0.5f);
  EXPECT_EQ(sigmoid_q12_reference(4096), 1.0f / (exp_table_neg[3][1] + 1.0f));
}

// The logistic is below 1/2 exactly for negative values: the person
// decoder's objectness test on the raw value. Beyond the table range the
// magnitude saturates, so the range checked covers every input.
TEST(ExpQ12, LogisticBelowOneHalfExactlyForNegativeValues) {
  const int32_t span = (1 << 20) + 64;
  for (int32_t v = -span; v <= span; ++v) ASSERT_EQ(sigmoid_q12(v) < 0.5f, v < 0) << v;
  for (int32_t v : {INT32_MIN, INT32_MIN + 1, INT32_MAX}) EXPECT_EQ(sigmoid_q12(v) < 0.5f, v < 0) << v;
}

// For every v: f(v) <= f(w) for all w >= max(v + EXP_Q12_ORDER_GAP,
// EXP_Q12_ORDER_MIN), checked against the minimum of f over those w (a
// suffix minimum): the logistic over the whole range where its results
// differ, the exponential over the negative values (from exp(80) on the
// positive tables repeat it, so there the order ends). Neighbours need not
// be in order: the tables' rounding puts a few an ulp apart the other way.
TEST(ExpQ12, ValuesAGapApartAreInOrder) {
  const int32_t span = (1 << 20) + 2 * EXP_Q12_ORDER_GAP + 8;
  size_t out_of_order_neighbours = 0;
  for (int f = 0; f < 2; ++f) {
    const int32_t last = f == 0 ? 0 : span;
    const size_t n = static_cast<size_t>(static_cast<int64_t>(last) + span) + 1;
    auto value = [&](int32_t v) { return f == 0 ? exp_q12(v) : sigmoid_q12(v); };
    std::vector<float> suffix_min(n + 1, INFINITY);
    for (size_t i = n; i-- > 0;) {
      suffix_min[i] = std::min(value(static_cast<int32_t>(static_cast<int64_t>(i) - span)), suffix_min[i + 1]);
    }
    const size_t first_ordered = static_cast<size_t>(static_cast<int64_t>(EXP_Q12_ORDER_MIN) + span);
    for (size_t i = 0; i + EXP_Q12_ORDER_GAP < n; ++i) {
      const int32_t v = static_cast<int32_t>(static_cast<int64_t>(i) - span);
      const float y = value(v);
      ASSERT_LE(y, suffix_min[std::max(i + EXP_Q12_ORDER_GAP, first_ordered)]) << (f == 0 ? "exp " : "sigmoid ") << v;
      if (y > value(v + 1)) ++out_of_order_neighbours;
    }
  }
  // Why a gap is needed at all.
  EXPECT_GT(out_of_order_neighbours, 0u);
}

}  // namespace
