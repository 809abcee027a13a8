// The per-channel multiplier's convolution (OP_QCONV_MS) of image format
// version 3: its fast form (run_layer) against its definition
// (run_layer_reference) byte for byte over random layers, parameters and
// values at their ends included, the definition itself against a
// recomputation here in plain 64-bit integers; and the loader fuzzer's
// version-3 seed, which must load and run alike both ways.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nnie_net.h"
#include "nnie_sigmoid.h"
#include "nnie_softmax.h"
#include "zelk_fastpath.h"
#include "zelk_nnie_builder.h"

using namespace zelk_nnie;

namespace {

qconv_params geom(uint32_t out_chn, uint32_t kernel, uint32_t stride = 1, uint32_t pad = 0, uint32_t groups = 1) {
  qconv_params p;
  p.out_chn = out_chn;
  p.kernel = kernel;
  p.stride = stride;
  p.pad = pad;
  p.groups = groups;
  return p;
}

// ---- The fast form against the definition ------------------------------

// The definition recomputed independently: the sum in 64 bits, the two
// roundings as floor division of non-negative numbers.
int64_t floor_div_pow2(int64_t v, int sh) {
  const int64_t d = int64_t(1) << sh;
  return v >= 0 ? v / d : -((-v + d - 1) / d);
}
int64_t round_pow2(int64_t v, int sh) { return floor_div_pow2(v + ((int64_t(1) << sh) >> 1), sh); }

TEST(NnieV3Fast, TheFastFormGivesTheDefinitionsBitsOverRandomLayers) {
  std::mt19937 rng(20270105);
  auto pick = [&](int64_t lo, int64_t hi) { return static_cast<int32_t>(std::uniform_int_distribution<int64_t>(lo, hi)(rng)); };
  for (int iter = 0; iter < 60; ++iter) {
    SCOPED_TRACE("layer " + std::to_string(iter));
    const uint32_t groups = static_cast<uint32_t>(pick(1, 3)), gin = static_cast<uint32_t>(pick(1, 5));
    const uint32_t gout = static_cast<uint32_t>(pick(1, 6)), k = static_cast<uint32_t>(pick(1, 5));
    const uint32_t stride = static_cast<uint32_t>(pick(1, 3)), pad = static_cast<uint32_t>(pick(0, k - 1));
    const uint32_t h = static_cast<uint32_t>(pick(k, 19)), w = static_cast<uint32_t>(pick(k, 23));
    const bool extreme = iter % 4 == 3;
    qconv_params p = geom(groups * gout, k, stride, pad, groups);
    const uint32_t oc = p.out_chn, ic = groups * gin;
    std::vector<int32_t> wt(static_cast<size_t>(oc) * gin * k * k), bias(oc), pre(oc), mult(oc), shift(oc);
    for (int32_t &x : wt) x = extreme ? (pick(0, 1) ? 127 : -127) : pick(-127, 127);
    for (uint32_t c = 0; c < oc; ++c) {
      bias[c] = extreme ? (pick(0, 1) ? INT32_MAX : INT32_MIN) : pick(-100000, 100000);
      pre[c] = extreme ? pick(0, 31) : pick(0, 4);
      mult[c] = extreme ? 32767 : pick(1, 32767);
      shift[c] = extreme ? pick(0, 62) : pick(8, 24);
    }
    const int32_t limit = extreme ? INT32_MAX : pick(1, 1 << 20);
    builder b;
    const tensor in = b.input("data", ic, h, w);
    // A rescale in front so that the convolution reads 32-bit values (beyond 16 bits when extreme).
    const tensor x = b.rescale(in, extreme ? 300 : 1, 0, INT32_MAX);
    b.output(b.qconv_ms(x, p, wt, bias, pre, mult, shift, limit), "out");
    const std::vector<uint8_t> image = b.image();
    ASSERT_FALSE(image.empty());
    network net;
    ASSERT_EQ(parse_network(image.data(), static_cast<uint32_t>(image.size()), &net), PARSE_OK);
    const segment &seg = net.segs[0];
    ASSERT_EQ(seg.layers.size(), 2u);
    const layer &l = seg.layers[1];
    ASSERT_EQ(l.op, static_cast<uint32_t>(OP_QCONV_MS));
    ASSERT_TRUE(layer_has_fast_form(OP_QCONV_MS));
    ASSERT_GE(seg.qconv_of[1], 0) << "packed at parse";
    std::vector<int32_t> xin(static_cast<size_t>(seg.shapes[l.in0].elems()));
    for (int32_t &v : xin) v = extreme ? pick(-80000, 80000) : pick(-2000, 2000);
    const shape &o = seg.shapes[l.out];
    const size_t n = o.elems();
    std::vector<int32_t> ref(n + 8, 0x5a5a5a5a), fast(n + 8, 0x5a5a5a5a);
    run_layer_reference(seg, l, xin.data(), nullptr, ref.data());
    ASSERT_EQ(run_layer(seg, 1, xin.data(), nullptr, fast.data()), 0);
    ASSERT_EQ(ref, fast);
    // The definition, recomputed here.
    const shape &a = seg.shapes[l.in0];
    for (uint32_t c = 0; c < oc; ++c)
      for (uint32_t y = 0; y < o.h; ++y)
        for (uint32_t xx = 0; xx < o.w; ++xx) {
          int64_t acc = bias[c];
          for (uint32_t i = 0; i < gin; ++i)
            for (uint32_t ky = 0; ky < k; ++ky)
              for (uint32_t kx = 0; kx < k; ++kx) {
                const int64_t iy = int64_t(y) * stride + ky - pad, ix = int64_t(xx) * stride + kx - pad;
                if (iy < 0 || ix < 0 || iy >= a.h || ix >= a.w) continue;
                const int64_t v = std::min<int64_t>(
                    32767, std::max<int64_t>(-32768, xin[((c / gout * gin + i) * a.h + iy) * a.w + ix]));
                acc += v * wt[((c * gin + i) * k + ky) * k + kx];
              }
          const int64_t r1 = std::min<int64_t>(INT32_MAX, std::max<int64_t>(-INT32_MAX, round_pow2(acc, pre[c])));
          const int64_t r2 = std::min<int64_t>(limit, std::max<int64_t>(-limit, round_pow2(r1 * mult[c], shift[c])));
          ASSERT_EQ(ref[(c * o.h + y) * o.w + xx], r2) << "channel " << c << " at " << y << "," << xx;
        }
    for (size_t i = n; i < n + 8; ++i) ASSERT_EQ(fast[i], 0x5a5a5a5a) << "written past the output";
    // The references forced: run_layer is the reference.
    std::vector<int32_t> forced(n + 8, 0x5a5a5a5a);
    zelk_fastpath::force_reference(true);
    const int r = run_layer(seg, 1, xin.data(), nullptr, forced.data());
    zelk_fastpath::force_reference(false);
    ASSERT_EQ(r, 0);
    ASSERT_EQ(forced, ref);
  }
}

}  // namespace

namespace {

// The loader fuzzer's version-3 seeds are valid images using its ops: they
// parse, and run the same both ways on a non-trivial input.
struct seed_case {
  const char *file;
  std::vector<uint32_t> ops;  // each op the seed must hold
};

class NnieV3Seed : public ::testing::TestWithParam<seed_case> {};

TEST_P(NnieV3Seed, TheFuzzSeedLoadsAndRunsAlikeBothWays) {
  const std::string path = std::string(NNIE_SEEDS) + "/" + GetParam().file;
  FILE *f = fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr) << path;
  std::vector<uint8_t> image(1 << 16);
  image.resize(fread(image.data(), 1, image.size(), f));
  fclose(f);
  ASSERT_GE(image.size(), 6u);
  EXPECT_EQ(image[4], IMAGE_VERSION_3);
  network net;
  ASSERT_EQ(parse_network(image.data(), static_cast<uint32_t>(image.size()), &net), PARSE_OK);
  const segment &seg = net.segs[0];
  for (uint32_t op : GetParam().ops) {
    size_t found = 0;
    for (const layer &l : seg.layers) found += l.op == op;
    EXPECT_GT(found, 0u) << "op " << op;
  }
  std::vector<uint8_t> bytes(static_cast<size_t>(seg.shapes[seg.src[0].tensor].elems()));
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 29 + 3);
  const uint8_t *inputs[] = {bytes.data()};
  const uint32_t stride[] = {seg.src[0].width};
  std::vector<std::vector<int32_t>> fast, ref;
  run_segment(seg, inputs, stride, &fast);
  zelk_fastpath::force_reference(true);
  run_segment(seg, inputs, stride, &ref);
  zelk_fastpath::force_reference(false);
  ASSERT_EQ(fast.size(), 2u);
  EXPECT_EQ(fast, ref);
  bool nonzero = false;
  for (int32_t v : fast[0]) nonzero |= v != 0;
  EXPECT_TRUE(nonzero) << "the seed's output is not all zero";
}

INSTANTIATE_TEST_SUITE_P(Seeds, NnieV3Seed,
                         ::testing::Values(seed_case{"v3_per_channel", {OP_QCONV_MS, OP_RELU}},
                                           seed_case{"v3_every_op", {OP_QCONV_MS, OP_SIGMOID, OP_PRODUCT, OP_ADD, OP_RESIZE,
                                                                       OP_SOFTMAX}}));

}  // namespace

namespace {

// The integer logistic over every input of 12 fractional bits from -17 to
// 17: within 1.1e-4 of the real one, never decreasing, symmetric about
// 1/2 within one step; and other input scales are the same function of the
// input rounded to 12 bits (halves upwards), including the ends of 32 bits.
TEST(NnieV3Sigmoid, TheIntegerLogisticIsCloseMonotonicAndScaleConsistent) {
  double worst = 0;
  int32_t prev = -1;
  for (int32_t u = -17 * 4096; u <= 17 * 4096; ++u) {
    const int32_t y = sigmoid_q15(u, 12);
    ASSERT_GE(y, prev) << "at " << u;
    ASSERT_GE(y, 0);
    ASSERT_LE(y, 32768);
    prev = y;
    worst = std::max(worst, fabs(y / 32768.0 - 1 / (1 + exp(-u / 4096.0))));
    ASSERT_LE(abs(y + sigmoid_q15(-u, 12) - 32768), 1) << "at " << u;
  }
  printf("integer logistic: largest error %.3g\n", worst);
  EXPECT_LE(worst, 1.1e-4);
  EXPECT_EQ(sigmoid_q15(0, 12), 16384);
  EXPECT_EQ(sigmoid_q15(INT32_MAX, 0), 32768);
  EXPECT_EQ(sigmoid_q15(INT32_MIN, 0), 0);
  EXPECT_EQ(sigmoid_q15(INT32_MAX, 31), sigmoid_q15(4096, 12));
  EXPECT_EQ(sigmoid_q15(INT32_MIN, 31), sigmoid_q15(-4096, 12));
  std::mt19937 rng(3);
  for (int i = 0; i < 20000; ++i) {
    const int32_t x = static_cast<int32_t>(rng());
    const int32_t bits = static_cast<int32_t>(rng() % 32);
    int64_t u;
    if (bits > 12) {
      const int64_t d = int64_t(1) << (bits - 12);
      u = (static_cast<int64_t>(x) + d / 2 - (((static_cast<int64_t>(x) + d / 2) % d + d) % d)) / d;
    } else {
      u = static_cast<int64_t>(x) * (int64_t(1) << (12 - bits));
    }
    u = std::min<int64_t>(std::max<int64_t>(u, -65536), 65536);
    ASSERT_EQ(sigmoid_q15(x, bits), sigmoid_q15(static_cast<int32_t>(u), 12)) << x << " at " << bits << " bits";
  }
}

}  // namespace

namespace {

// The softmax's exponential over every difference of 12 fractional bits
// from -17 to 0: within 1.6 / 32768 of the real one and never decreasing;
// the softmax of random tensors within its bound of the real one, its
// outputs summing to 32768 within one step per channel.
TEST(NnieV3Softmax, TheIntegerSoftmaxIsCloseToTheRealOne) {
  double worst = 0;
  int32_t prev = -1;
  for (int64_t d = -17 * 4096; d <= 0; ++d) {
    const int32_t e = softmax_exp_q15(d);
    ASSERT_GE(e, prev) << "at " << d;
    prev = e;
    worst = std::max(worst, fabs(e - 32768 * exp(d / 4096.0)));
  }
  printf("softmax exponential: largest error %.3f / 32768\n", worst);
  EXPECT_LE(worst, 1.6);
  EXPECT_EQ(softmax_exp_q15(0), 32768);
  EXPECT_EQ(softmax_exp_q15(1000), 32768);
  std::mt19937 rng(9);
  for (int iter = 0; iter < 200; ++iter) {
    const uint32_t c = 1 + rng() % 40, h = 1 + rng() % 3, w = 1 + rng() % 3;
    const int32_t bits = static_cast<int32_t>(rng() % 20);
    std::vector<int32_t> x(static_cast<size_t>(c) * h * w), y(x.size());
    for (int32_t &v : x) v = static_cast<int32_t>(rng() % (1u << 20)) - (1 << 19);
    softmax_reference(x.data(), c, h, w, bits, y.data());
    const size_t plane = static_cast<size_t>(h) * w;
    for (size_t p = 0; p < plane; ++p) {
      double top = -1e300, sum = 0;
      int64_t isum = 0;
      for (uint32_t k = 0; k < c; ++k) top = std::max(top, ldexp(x[k * plane + p], -bits));
      for (uint32_t k = 0; k < c; ++k) sum += exp(ldexp(x[k * plane + p], -bits) - top);
      for (uint32_t k = 0; k < c; ++k) {
        const double want = exp(ldexp(x[k * plane + p], -bits) - top) / sum;
        // The inputs rounded to 12 bits (both ways 2^-13), the table's 1.6
        // per term, the quotient's rounding.
        const double bound = (bits > 12 ? exp(2 * ldexp(1.0, -13)) - 1 : 0.0) + (1.6 * (c + 1) + 0.5) / 32768;
        ASSERT_NEAR(y[k * plane + p] / 32768.0, want, bound) << "channel " << k << " of " << c;
        isum += y[k * plane + p];
      }
      ASSERT_LE(std::llabs(isum - 32768), static_cast<long long>(c));
    }
  }
}

}  // namespace
