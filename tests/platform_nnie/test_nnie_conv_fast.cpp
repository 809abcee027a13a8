// The engine's convolution (run_layer) against its definition
// (run_layer_reference), byte for byte, over random shapes, kernels,
// strides, pads and values, including values and weights at their limits.
#include <stdint.h>

#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "nnie_net.h"
#include "zelk_nnie_builder.h"

namespace {

using namespace zelk_nnie;

TEST(NnieConvFast, SameBitsAsTheReferenceOverRandomShapes) {
  std::mt19937 rng(17);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  for (int round = 0; round < 300; ++round) {
    const uint32_t c = pick(1, 6), h = pick(1, 19), w = pick(1, 23), k = pick(1, 5), s = pick(1, 4);
    const uint32_t pad = pick(0, k - 1), oc = pick(1, 5);
    if (h + 2 * pad < k || w + 2 * pad < k) continue;
    SCOPED_TRACE(testing::Message() << c << "x" << h << "x" << w << " k" << k << " s" << s << " p" << pad << " oc" << oc);
    const bool extreme = round % 5 == 0;  // values and weights at the ends of their ranges
    std::vector<int32_t> wts(static_cast<size_t>(oc) * c * k * k), bias(oc);
    for (int32_t &v : wts) {
      v = extreme ? (pick(0, 2) - 1) * MAX_WEIGHT : pick(-20000, 20000);
      if (pick(0, 4) == 0) v = 0;
    }
    for (int32_t &v : bias) v = pick(-100000, 100000);
    builder b;
    const tensor in = b.input("data", c, h, w);
    const tensor t = b.conv(in, oc, k, s, pad, wts, bias);
    b.output(t, "out");
    const std::vector<uint8_t> image = b.image();
    ASSERT_FALSE(image.empty());
    network net;
    ASSERT_EQ(parse_network(image.data(), static_cast<uint32_t>(image.size()), &net), PARSE_OK);
    const segment &seg = net.segs[0];
    const layer &l = seg.layers[0];
    std::vector<int32_t> x(static_cast<size_t>(c) * h * w);
    for (int32_t &v : x) v = extreme ? (pick(0, 1) ? INT32_MAX / 4096 * 8 : INT32_MIN / 4096 * 8) : pick(-300000, 300000);
    const size_t n = seg.shapes[l.out].elems();
    std::vector<int32_t> ref(n + 8, 0x5a5a5a5a), fast(n + 8, 0x5a5a5a5a);
    run_layer_reference(seg, l, x.data(), nullptr, ref.data());
    run_layer(seg, l, x.data(), nullptr, fast.data());
    ASSERT_EQ(ref, fast);  // the guard values past the end stay untouched in both
  }
}

}  // namespace
