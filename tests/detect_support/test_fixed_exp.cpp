// Table-driven exponential and logistic of fixed-point values.
#include <gtest/gtest.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <cmath>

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

}  // namespace
