// The engine's convolutions and poolings (run_layer) against their
// definition (run_layer_reference), byte for byte, over random shapes,
// kernels, strides, pads and values, including values and weights at their
// limits: the Q12 convolution, the quantised one as a parsed image runs it,
// and maximum and average pooling.
#include <stdint.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nnie_net.h"
#include "zelk_fastpath.h"
#include "zelk_nnie_builder.h"

namespace {

using namespace zelk_nnie;

// Parses a one-layer image and runs its layer both ways on the input
// `fill` makes (c x h x w values); the outputs must be the same bits, and
// the guard values past the end untouched.
template <typename Fill>
void expect_same_bits(const std::vector<uint8_t> &image, uint32_t op, Fill fill) {
  ASSERT_FALSE(image.empty());
  network net;
  ASSERT_EQ(parse_network(image.data(), static_cast<uint32_t>(image.size()), &net), PARSE_OK);
  const segment &seg = net.segs[0];
  const layer &l = seg.layers[0];
  ASSERT_EQ(l.op, op);
  // A quantised convolution has its packed fast form, which run_layer uses.
  if (op == OP_QCONV) {
    ASSERT_EQ(seg.qconv_of.size(), seg.layers.size());
    ASSERT_EQ(seg.qconv_of[0], 0);
    ASSERT_EQ(seg.qconv.size(), 1u);
  }
  std::vector<int32_t> x(static_cast<size_t>(seg.shapes[l.in0].elems()));
  for (int32_t &v : x) v = fill();
  const size_t n = seg.shapes[l.out].elems();
  std::vector<int32_t> ref(n + 8, 0x5a5a5a5a), fast(n + 8, 0x5a5a5a5a);
  ASSERT_TRUE(layer_has_fast_form(op));
  run_layer_reference(seg, l, x.data(), nullptr, ref.data());
  ASSERT_EQ(run_layer(seg, 0, x.data(), nullptr, fast.data()), 0);
  ASSERT_EQ(ref, fast);
  // With the references forced run_layer is the reference.
  std::vector<int32_t> forced(n + 8, 0x5a5a5a5a);
  zelk_fastpath::force_reference(true);
  const int r = run_layer(seg, 0, x.data(), nullptr, forced.data());
  zelk_fastpath::force_reference(false);
  ASSERT_EQ(r, 0);
  ASSERT_EQ(ref, forced);
}

// Which ops have a fast form is the table's: the convolutions and the
// poolings; the rest run their reference. A layer index out of range, or a
// quantised convolution whose packed form is missing, is refused rather
// than run another way.
TEST(NnieConvFast, FastFormsAreATableAndRefusalsAreNotHidden) {
  for (uint32_t op : {OP_CONV, OP_MAX_POOL, OP_AVG_POOL, OP_QCONV}) EXPECT_TRUE(layer_has_fast_form(op)) << op;
  for (uint32_t op : {OP_RELU, OP_LEAKY_RELU, OP_UPSAMPLE, OP_CONCAT, OP_ADD, OP_RESHAPE, OP_RESCALE})
    EXPECT_FALSE(layer_has_fast_form(op)) << op;
  builder b;
  const tensor in = b.input("data", 2, 5, 5);
  std::vector<int32_t> w(2 * 2 * 9, 3), bias(2, 1), shift(2, 2);
  qconv_params q;
  q.out_chn = 2;
  q.kernel = 3;
  q.pad = 1;
  b.output(b.qconv(in, q, w, bias, shift, 1000), "out");
  const std::vector<uint8_t> image = b.image();
  network net;
  ASSERT_EQ(parse_network(image.data(), static_cast<uint32_t>(image.size()), &net), PARSE_OK);
  segment seg = net.segs[0];
  std::vector<int32_t> x(50, 7), out(50, 0);
  EXPECT_EQ(run_layer(seg, seg.layers.size(), x.data(), nullptr, out.data()), -1);
  ASSERT_EQ(run_layer(seg, 0, x.data(), nullptr, out.data()), 0);
  std::vector<int32_t> ref(50, 0);
  run_layer_reference(seg, seg.layers[0], x.data(), nullptr, ref.data());
  EXPECT_EQ(out, ref);
  seg.qconv_of.assign(seg.layers.size(), -1);
  std::vector<int32_t> untouched(50, 0x5a5a5a5a);
  EXPECT_EQ(run_layer(seg, 0, x.data(), nullptr, untouched.data()), -1);
  EXPECT_EQ(untouched, std::vector<int32_t>(50, 0x5a5a5a5a));
}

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
    expect_same_bits(b.image(), OP_CONV, [&]() {
      return extreme ? (pick(0, 1) ? INT32_MAX / 4096 * 8 : INT32_MIN / 4096 * 8) : pick(-300000, 300000);
    });
    if (HasFatalFailure()) return;
  }
}

// The engine works an output plane a block of rows at a time, and a row wider
// than a block in pieces: planes of several blocks, rows that end inside a
// block, rows of exactly one block and wider, pointwise layers among them.
TEST(NnieConvFast, SameBitsOverPlanesOfManyBlocksAndWideRows) {
  std::mt19937 rng(29);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  const uint32_t widths[] = {1, 3, 31, 333, 1023, 1024, 1025, 1500, 2100};
  for (int round = 0; round < 60; ++round) {
    const uint32_t w = widths[round % 9], h = pick(1, round % 3 == 0 ? 90 : 24), c = pick(1, 3);
    const bool pointwise = round % 4 == 0;
    const uint32_t k = pointwise ? 1 : pick(1, 4), s = pointwise ? 1 : pick(1, 3), pad = pointwise ? 0 : pick(0, k - 1);
    const uint32_t oc = pick(1, 3);
    if (h + 2 * pad < k || w + 2 * pad < k) continue;
    SCOPED_TRACE(testing::Message() << c << "x" << h << "x" << w << " k" << k << " s" << s << " p" << pad << " oc" << oc);
    std::vector<int32_t> wts(static_cast<size_t>(oc) * c * k * k), bias(oc);
    for (int32_t &v : wts) v = pick(0, 5) == 0 ? 0 : pick(-MAX_WEIGHT, MAX_WEIGHT);
    for (int32_t &v : bias) v = pick(-100000, 100000);
    builder b;
    const tensor in = b.input("data", c, h, w);
    b.output(b.conv(in, oc, k, s, pad, wts, bias), "out");
    expect_same_bits(b.image(), OP_CONV, [&]() { return pick(-INT32_MAX / 4096 * 8, INT32_MAX / 4096 * 8); });
    if (HasFatalFailure()) return;
  }
}

// An input that only pointwise convolutions read is read by them as bytes
// (rows of any stride), never placed as 32-bit values; one that another
// layer reads too is placed. Either way every output has the bits of the
// layer-by-layer definition over inputs placed as 32-bit values.
TEST(NnieConvFast, InputsReadAsBytesGiveTheDefinitionsBits) {
  std::mt19937 rng(31);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  const uint32_t widths[] = {1, 5, 64, 333, 1024, 1025, 1500};
  int as_bytes = 0;
  for (int round = 0; round < 70; ++round) {
    const uint32_t c = pick(1, 4), h = pick(1, 9), w = widths[round % 7], stride = w + pick(0, 2) * 16;
    const int readers = pick(1, 3);
    const bool other_reader = round % 3 == 0;  // a 3 x 3 convolution reads the input too
    SCOPED_TRACE(testing::Message() << c << "x" << h << "x" << w << " stride " << stride << " readers " << readers
                                    << (other_reader ? " and a 3x3" : ""));
    builder b;
    const tensor in = b.input("data", c, h, w);
    for (int r = 0; r < readers; ++r) {
      const uint32_t oc = pick(1, 3);
      std::vector<int32_t> wts(static_cast<size_t>(oc) * c), bias(oc);
      for (int32_t &v : wts) v = pick(0, 4) == 0 ? 0 : pick(0, 3) == 0 ? (pick(0, 1) ? MAX_WEIGHT : -MAX_WEIGHT) : pick(-9000, 9000);
      for (int32_t &v : bias) v = pick(-100000, 100000);
      b.output(b.relu(b.conv(in, oc, 1, 1, 0, wts, bias)), ("p" + std::to_string(r)).c_str());
    }
    if (other_reader) {
      std::vector<int32_t> wts(static_cast<size_t>(c) * 9);
      for (int32_t &v : wts) v = pick(-5000, 5000);
      b.output(b.conv(in, 1, 3, 1, 1, wts, {7}), "k3");
    }
    const std::vector<uint8_t> image = b.image();
    network net;
    ASSERT_EQ(parse_network(image.data(), static_cast<uint32_t>(image.size()), &net), PARSE_OK);
    const segment &seg = net.segs[0];
    ASSERT_EQ(seg.input_as_bytes.size(), 1u);
    EXPECT_EQ(seg.input_as_bytes[0] != 0, !other_reader);
    as_bytes += seg.input_as_bytes[0];
    std::vector<uint8_t> px(static_cast<size_t>(c) * h * stride);
    for (uint8_t &v : px) v = static_cast<uint8_t>(pick(0, 3) == 0 ? 255 * pick(0, 1) : pick(0, 255));
    const uint8_t *inputs[1] = {px.data()};
    const uint32_t strides[1] = {stride};
    // The engine's run, and the definition layer by layer.
    std::vector<int32_t> fast(seg.arena_bytes / 4 + 4, 0x5a5a5a5a), ref(seg.arena_bytes / 4 + 4, 0);
    ASSERT_EQ(run_segment_in(seg, inputs, strides, fast.data()), 0);
    place_inputs(seg, inputs, strides, ref.data());
    for (const layer &l : seg.layers)
      run_layer_reference(seg, l, tensor_at(seg, ref.data(), l.in0), nullptr, ref.data() + seg.place[l.out] / 4);
    for (const node &d : seg.dst) {
      const size_t n = seg.shapes[d.tensor].elems();
      const int32_t *f = tensor_at(seg, fast.data(), d.tensor), *r = tensor_at(seg, ref.data(), d.tensor);
      ASSERT_EQ(std::vector<int32_t>(f, f + n), std::vector<int32_t>(r, r + n)) << d.name;
    }
  }
  EXPECT_GT(as_bytes, 30);
}

TEST(NnieConvFast, PoolingGivesTheDefinitionsBits) {
  std::mt19937 rng(37);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  int ran = 0;
  for (int round = 0; round < 400; ++round) {
    const bool max_pool = round % 2 == 0, ceil_mode = pick(0, 1) == 1;
    const uint32_t k = pick(1, 9), s = pick(1, 9), pad = pick(0, k - 1), c = pick(1, 3);
    const uint32_t h = pick(1, 30), w = round % 10 == 0 ? pick(500, 1300) : pick(1, 40);
    if (!ceil_mode && (h + 2 * pad < k || w + 2 * pad < k)) continue;
    SCOPED_TRACE(testing::Message() << (max_pool ? "max " : "avg ") << c << "x" << h << "x" << w << " k" << k << " s" << s
                                    << " p" << pad << (ceil_mode ? " ceil" : ""));
    builder b;
    const tensor in = b.input("data", c, h, w);
    const tensor t = max_pool ? b.max_pool(in, k, s, pad, ceil_mode) : b.avg_pool(in, k, s, pad, ceil_mode);
    if (!b.ok()) continue;  // no window fits
    b.output(t, "out");
    const bool extreme = round % 3 == 0;
    expect_same_bits(b.image(), max_pool ? OP_MAX_POOL : OP_AVG_POOL, [&]() {
      return extreme ? (pick(0, 1) ? INT32_MAX - pick(0, 3) : INT32_MIN + pick(0, 3)) : pick(-300000, 300000);
    });
    if (HasFatalFailure()) return;
    ++ran;
  }
  EXPECT_GT(ran, 300);
}

// A parsed image's quantised convolution runs the fast form packed at parse;
// it must give the definition's bits.
TEST(NnieConvFast, QuantisedLayersOfParsedImagesGiveTheDefinitionsBits) {
  std::mt19937 rng(23);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  int ran = 0;
  for (int round = 0; round < 200; ++round) {
    qconv_params p;
    p.groups = static_cast<uint32_t>(pick(0, 2) == 0 ? 1 : pick(1, 3));
    const uint32_t c = p.groups * static_cast<uint32_t>(pick(1, 5)), h = pick(1, 21), w = pick(1, 25);
    p.out_chn = p.groups * static_cast<uint32_t>(pick(1, 4));
    p.kernel = pick(1, 5);
    p.stride = pick(1, 3);
    p.dilation = pick(1, 2);
    p.pad = pick(0, static_cast<int>(p.dilation * (p.kernel - 1)));
    const uint32_t span = p.dilation * (p.kernel - 1) + 1;
    if (h + 2 * p.pad < span || w + 2 * p.pad < span) continue;
    SCOPED_TRACE(testing::Message() << c << "x" << h << "x" << w << " k" << p.kernel << " s" << p.stride << " p"
                                    << p.pad << " d" << p.dilation << " g" << p.groups << " oc" << p.out_chn);
    const bool extreme = round % 4 == 0;
    std::vector<int32_t> wts(static_cast<size_t>(p.out_chn) * (c / p.groups) * p.kernel * p.kernel);
    std::vector<int32_t> bias(p.out_chn), shift(p.out_chn);
    for (int32_t &v : wts) v = extreme ? (pick(0, 1) ? 127 : -127) : pick(-127, 127);
    for (int32_t &v : bias) v = pick(-1000000, 1000000);
    for (int32_t &v : shift) v = pick(0, 31);
    const int32_t limit = pick(0, 1) ? 32767 : INT32_MAX;
    builder b;
    const tensor in = b.input("data", c, h, w);
    const tensor t = b.qconv(in, p, wts, bias, shift, limit);
    b.output(t, "out");
    // Inputs beyond 16 bits too: both read them saturated.
    expect_same_bits(b.image(), OP_QCONV,
                     [&]() { return extreme ? (pick(0, 1) ? 40000 : -40000) : pick(-33000, 33000); });
    if (HasFatalFailure()) return;
    ++ran;
  }
  EXPECT_GT(ran, 100);
}

}  // namespace
