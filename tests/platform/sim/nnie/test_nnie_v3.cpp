// Image format version 3 on the simulated network engine: the quantised
// convolution with a multiplier and shift per output channel (OP_QCONV_MS) on
// hand-worked cases through the platform calls (fast forms and references),
// the loader's refusals of bad version-3 layers and versions (table-driven),
// and the builder's choice of version. The fast form against the definition
// over random layers: test_nnie_v3_fast.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "nnie_test_util.h"
#include "zelk_nnie_builder.h"
#include "zelk_sim_nnie.h"

using namespace zelk_nnie;
using nnie_test::loaded;
using nnie_test::session;

namespace {

struct NnieV3 : ::testing::Test {
  void SetUp() override {
    zelk_sim_nnie_reset();
    zelk_sim_mmz_reset();
  }
};

std::vector<int32_t> run(const std::vector<uint8_t> &image, const std::vector<uint8_t> &input, HI_S32 *ret) {
  loaded net(image);
  *ret = net.load_ret;
  if (net.load_ret != HI_SUCCESS) return {};
  session s(net.model, 1);
  s.set_input(0, 0, input);
  *ret = s.run();
  return *ret == HI_SUCCESS ? s.output(0) : std::vector<int32_t>();
}

qconv_params geom(uint32_t out_chn, uint32_t kernel, uint32_t stride = 1, uint32_t pad = 0, uint32_t groups = 1) {
  qconv_params p;
  p.out_chn = out_chn;
  p.kernel = kernel;
  p.stride = stride;
  p.pad = pad;
  p.groups = groups;
  return p;
}

struct v3_case {
  const char *name;
  uint32_t c, h, w;
  std::vector<uint8_t> input;
  std::function<tensor(builder &, const tensor &)> net;
  std::vector<int32_t> expect;
};

std::vector<v3_case> v3_cases() {
  const std::vector<uint8_t> four = {1, 2, 3, 5};
  std::vector<v3_case> v;
  // 100 b x 3 / 2^3 = 37.5 b: 37.5, 75, 112.5, 187.5 rounded halves upwards.
  v.push_back({"multiplier_and_shift", 1, 1, 4, four,
               [](builder &b, const tensor &in) {
                 return b.qconv_ms(in, geom(1, 1), {100}, {0}, {0}, {3}, {3}, INT32_MAX);
               },
               {38, 75, 113, 188}});
  // The same on negative sums: -37.5 rounds to -37, -112.5 to -112.
  v.push_back({"negative_halves_round_upwards", 1, 1, 4, four,
               [](builder &b, const tensor &in) {
                 return b.qconv_ms(in, geom(1, 1), {-100}, {0}, {0}, {3}, {3}, INT32_MAX);
               },
               {-37, -75, -112, -187}});
  // Two roundings: (7 b + 1) / 2 rounded first ((8 -> 4, 15 -> 8, 22 -> 11,
  // 36 -> 18), then x 5 / 4 rounded (5, 10, 13.75, 22.5).
  v.push_back({"pre_shift_rounds_first", 1, 1, 4, four,
               [](builder &b, const tensor &in) {
                 return b.qconv_ms(in, geom(1, 1), {7}, {1}, {1}, {5}, {2}, INT32_MAX);
               },
               {5, 10, 14, 23}});
  // One multiplier per channel: channel 0 x 3, channel 1 x 32767 / 2^15.
  v.push_back({"per_channel", 1, 1, 4, four,
               [](builder &b, const tensor &in) {
                 return b.qconv_ms(in, geom(2, 1), {127, 127}, {0, 0}, {0, 0}, {3, 32767}, {0, 15}, INT32_MAX);
               },
               {381, 762, 1143, 1905, 127, 254, 381, 635}});
  v.push_back({"limit_clamps_both_signs", 1, 1, 4, four,
               [](builder &b, const tensor &in) {
                 return b.qconv_ms(in, geom(2, 1), {127, -127}, {0, 0}, {0, 0}, {2, 2}, {0, 0}, 500);
               },
               {254, 500, 500, 500, -254, -500, -500, -500}});
  // The first step clamps to 32 bits before the multiplier: 127 x 32767 x
  // 65536 taps would be far beyond; here 8 taps of 127 x 32767 plus a bias of
  // 2^31 - 1 exceed 2^31 - 1, and the multiplier 1 with shift 0 gives the clamp.
  v.push_back({"first_step_clamps_to_32_bits", 8, 1, 1, {255, 255, 255, 255, 255, 255, 255, 255},
               [](builder &b, const tensor &in) {
                 const tensor big = b.rescale(in, 1000, 0, INT32_MAX);
                 return b.qconv_ms(big, geom(1, 1), std::vector<int32_t>(8, 127), {INT32_MAX}, {0}, {1}, {0},
                                   INT32_MAX);
               },
               {INT32_MAX}});
  // Groups: channel 0 reads plane 0, channel 1 plane 1, each its own scale.
  v.push_back({"groups", 2, 1, 2, {10, 20, 30, 40},
               [](builder &b, const tensor &in) {
                 return b.qconv_ms(in, geom(2, 1, 1, 0, 2), {1, 1}, {0, 0}, {0, 0}, {3, 1}, {1, 2}, INT32_MAX);
               },
               {15, 30, 8, 10}});
  // The logistic in 15 fractional bits. Bytes 0, 1, 2, 5 at 0 fractional
  // bits: sigmoid(0) = 1/2 exactly; 1, 2 and 5 are table points (16, 32 and
  // 80 steps of 1/16 past the middle): T[272] = 23955, T[288] = 28862,
  // T[336] = 32549.
  v.push_back({"sigmoid_table_points", 1, 1, 4, {0, 1, 2, 5},
               [](builder &b, const tensor &in) { return b.sigmoid(b.rescale(in, 1, 0, INT32_MAX), 0); },
               {16384, 23955, 28862, 32549}});
  // Negative inputs: -1, -2 give T[240] = 32768 - T[272] and T[224] =
  // 32768 - T[288] (the table is symmetric); -20 is beyond -16: 0.
  v.push_back({"sigmoid_negative_and_ends", 1, 1, 4, {1, 2, 20, 255},
               [](builder &b, const tensor &in) { return b.sigmoid(b.rescale(in, -1, 0, INT32_MAX), 0); },
               {8813, 3906, 0, 0}});
  // 255 at 4 fractional bits is 15.94: u = 65280, i = 511, r = 0: T[511] = 32768.
  v.push_back({"sigmoid_fractional_input", 1, 1, 2, {255, 8},
               [](builder &b, const tensor &in) { return b.sigmoid(b.rescale(in, 1, 0, INT32_MAX), 4); },
               {32768, 20397}});
  // Between table points, with the input at 13 fractional bits: 4224 / 2^13
  // rounds to u = 2112, t = 67648, i = 264, r = 64: T[264] + floor(((T[265]
  // - T[264]) x 64 + 128) / 256) = 20397 + floor(30656 / 256) = 20516.
  v.push_back({"sigmoid_interpolates", 1, 1, 2, {16, 0},
               [](builder &b, const tensor &in) {
                 const tensor x = b.rescale(in, 256, 0, INT32_MAX);  // 4096, 0
                 return b.sigmoid(b.add(x, b.rescale(in, 8, 0, INT32_MAX)), 13);  // 4224, 0
               },
               {20516, 16384}});
  // Products of two computed tensors: b x 2b x 3 / 2^2 = 1.5 b^2 (1.5, 6,
  // 13.5, 37.5) rounded halves upwards, and its negative.
  v.push_back({"product", 1, 1, 4, four,
               [](builder &b, const tensor &in) {
                 return b.product(b.rescale(in, 1, 0, INT32_MAX), b.rescale(in, 2, 0, INT32_MAX), 3, 2, INT32_MAX);
               },
               {2, 6, 14, 38}});
  v.push_back({"product_negative", 1, 1, 4, four,
               [](builder &b, const tensor &in) {
                 return b.product(b.rescale(in, 1, 0, INT32_MAX), b.rescale(in, -2, 0, INT32_MAX), 3, 2, INT32_MAX);
               },
               {-1, -6, -13, -37}});
  // One value per channel (the channel's maximum) times every position.
  v.push_back({"product_per_channel", 2, 1, 2, {1, 2, 3, 4},
               [](builder &b, const tensor &in) {
                 const tensor x = b.rescale(in, 1, 0, INT32_MAX);
                 return b.product(x, b.max_pool(x, 2, 2, 0, true), 1, 0, INT32_MAX);
               },
               {2, 4, 12, 16}});
  // Operands read saturated to 16 bits: 30000^2 / 2^16 = 13732.9, 32767^2 / 2^16 = 16383.0.
  v.push_back({"product_reads_16_bits", 1, 1, 3, {30, 40, 255},
               [](builder &b, const tensor &in) {
                 const tensor x = b.rescale(in, 1000, 0, INT32_MAX);
                 return b.product(x, x, 1, 16, INT32_MAX);
               },
               {13733, 16383, 16383}});
  v.push_back({"product_limit_clamps_both_signs", 1, 1, 4, four,
               [](builder &b, const tensor &in) {
                 const tensor x = b.rescale(in, 1, 0, INT32_MAX);
                 return b.add(b.product(x, x, 1, 0, 10), b.product(x, b.rescale(in, -1, 0, INT32_MAX), 2, 0, 20));
               },
               {1 - 2, 4 - 8, 9 - 18, 10 - 20}});
  // One value per channel added at every position: the channel's maximum.
  v.push_back({"add_per_channel", 2, 1, 2, {1, 2, 3, 4},
               [](builder &b, const tensor &in) {
                 const tensor x = b.rescale(in, -1, 0, INT32_MAX);
                 return b.add_per_channel(x, b.max_pool(b.rescale(in, 1, 0, INT32_MAX), 2, 2, 0, true));
               },
               {1, 0, 1, 0}});
  // Resize by tables: nearest picks (columns 0, 2, 3); linear weighs in 15
  // bits: rows half and half, columns at 1/4 and 1: (25 + 160) / 2 = 92.5
  // rounds to 93, (100 + 40) / 2 = 70; -1.5 rounds upwards to -1.
  v.push_back({"resize_nearest", 1, 1, 4, four,
               [](builder &b, const tensor &in) {
                 return b.resize(b.rescale(in, 1, 0, INT32_MAX), 1, 3, {0, 0, 0}, {0, 0, 0, 2, 2, 0, 3, 3, 0});
               },
               {1, 3, 5}});
  v.push_back({"resize_linear", 1, 2, 2, {0, 100, 200, 40},
               [](builder &b, const tensor &in) {
                 return b.resize(b.rescale(in, 1, 0, INT32_MAX), 1, 2, {0, 1, 16384}, {0, 1, 8192, 0, 1, 32768});
               },
               {93, 70}});
  v.push_back({"resize_rounds_halves_upwards", 1, 1, 2, {1, 2},
               [](builder &b, const tensor &in) {
                 return b.resize(b.rescale(in, -1, 0, INT32_MAX), 1, 1, {0, 0, 0}, {0, 1, 16384});
               },
               {-1}});
  // Softmax over channels in 15 fractional bits. Bytes (0, 1) at 0 bits:
  // E = T[960] = 12055 and 32768, S = 44823: 8813 and 23955. Equal channels
  // share 32768; a difference beyond 16 leaves 0 and 32768.
  v.push_back({"softmax_two_channels", 2, 1, 3, {0, 7, 0, 1, 7, 40},
               [](builder &b, const tensor &in) { return b.softmax(b.rescale(in, 1, 0, INT32_MAX), 0); },
               {8813, 16384, 0, 23955, 16384, 32768}});
  // Three channels 16, 8, 0 at 4 fractional bits (1, 0.5, 0): E = 32768,
  // T[992] = 19875, T[960] = 12055 over S = 64698.
  v.push_back({"softmax_three_channels_fractional", 3, 1, 1, {16, 8, 0},
               [](builder &b, const tensor &in) { return b.softmax(b.rescale(in, 1, 0, INT32_MAX), 4); },
               {16596, 10066, 6106}});
  return v;
}

TEST_F(NnieV3, EachCaseComputesItsHandWorkedValuesOnEveryPath) {
  for (const v3_case &c : v3_cases()) {
    SCOPED_TRACE(c.name);
    builder b;
    b.output(c.net(b, b.input("data", c.c, c.h, c.w)), "out");
    ASSERT_TRUE(b.ok());
    const std::vector<uint8_t> image = b.image();
    ASSERT_GE(image.size(), 6u);
    EXPECT_EQ(image[4], IMAGE_VERSION_3) << "the builder writes version 3 for its ops";
    for (int ref = 0; ref < 2; ++ref) {
      SCOPED_TRACE(ref ? "references forced" : "fast forms");
      zelk_sim_nnie_set_reference(ref);
      HI_S32 ret = 0;
      const std::vector<int32_t> out = run(image, c.input, &ret);
      ASSERT_EQ(ret, HI_SUCCESS);
      EXPECT_EQ(out, c.expect);
    }
    zelk_sim_nnie_set_reference(0);
  }
}

TEST_F(NnieV3, TheBuilderWritesTheLowestVersionItsOpsNeed) {
  struct row {
    const char *what;
    std::function<void(builder &, const tensor &)> net;
    uint16_t version;
  } rows[] = {
      {"version-1 ops", [](builder &b, const tensor &in) { b.output(b.relu(in), "o"); }, IMAGE_VERSION_1},
      {"a rescale", [](builder &b, const tensor &in) { b.output(b.rescale(in, 1, 0, 5), "o"); }, IMAGE_VERSION_2},
      {"a per-channel multiplier",
       [](builder &b, const tensor &in) {
         b.output(b.qconv_ms(b.rescale(in, 1, 0, 5), geom(1, 1), {1}, {0}, {0}, {1}, {0}, 9), "o");
       },
       IMAGE_VERSION_3},
      {"version 3 asked for",
       [](builder &b, const tensor &in) {
         b.set_version(IMAGE_VERSION_3);
         b.output(b.relu(in), "o");
       },
       IMAGE_VERSION_3},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    builder b;
    r.net(b, b.input("data", 1, 2, 2));
    const std::vector<uint8_t> image = b.image();
    ASSERT_GE(image.size(), 6u);
    EXPECT_EQ(image[4] | image[5] << 8, r.version);
    loaded net(image);
    EXPECT_EQ(net.load_ret, HI_SUCCESS);
  }
  // Per-channel words of the wrong count make the builder fail.
  builder b;
  const tensor in = b.input("data", 1, 2, 2);
  EXPECT_LT(b.qconv_ms(in, geom(2, 1), {1, 1}, {0, 0}, {0, 0}, {1}, {0, 0}, 9).id, 0);
  EXPECT_FALSE(b.ok());
  EXPECT_TRUE(b.image().empty());
}

TEST_F(NnieV3, BadLogisticAndSoftmaxLayersAreRefused) {
 for (const uint32_t op : {uint32_t(OP_SIGMOID), uint32_t(OP_SOFTMAX)}) {
  SCOPED_TRACE(op == OP_SIGMOID ? "logistic" : "softmax");
  // Input 1 x 2 x 2, one layer: at 192, p0 at 208.
  builder b;
  const tensor in = b.input("data", 1, 2, 2);
  b.output(op == OP_SIGMOID ? b.sigmoid(in, 7) : b.softmax(in, 7), "out");
  const std::vector<uint8_t> base = b.image();
  ASSERT_EQ(base.size(), 240u);
  ASSERT_EQ(base[192], op);
  const HI_S32 ok = HI_SUCCESS, bad = HI_ERR_SVP_NNIE_BAD_MODEL;
  struct edit {
    const char *what;
    uint32_t off, value;
    int bytes;
    HI_S32 expect;
  } edits[] = {
      {"input bits 0", 208, 0, 4, ok},
      {"input bits 31", 208, 31, 4, ok},
      {"input bits 32", 208, 32, 4, bad},
      {"input bits -1", 208, static_cast<uint32_t>(-1), 4, bad},
      {"unused parameter", 212, 1, 4, bad},
      {"a weight offset", 232, 1, 4, bad},
      {"a second operand", 200, 0, 4, ok},
      {"in a version-2 image", 4, IMAGE_VERSION_2, 2, bad},
  };
  for (const edit &e : edits) {
    SCOPED_TRACE(e.what);
    std::vector<uint8_t> img = base;
    for (int i = 0; i < e.bytes; ++i) img[e.off + i] = static_cast<uint8_t>(e.value >> (8 * i));
    loaded net(img);
    EXPECT_EQ(net.load_ret, e.expect);
  }
 }
}

TEST_F(NnieV3, BadProductLayersAreRefused) {
  // Input 2 x 2 x 2; a pooling to 2 x 1 x 1 (layer 192), the product of the
  // input and it (layer 240: in1 at 248, p0 ... p3 at 256 ... 268).
  builder b;
  const tensor in = b.input("data", 2, 2, 2);
  b.output(b.product(in, b.max_pool(in, 2, 2), 5, 3, 100), "out");
  const std::vector<uint8_t> base = b.image();
  ASSERT_EQ(base.size(), 288u);
  ASSERT_EQ(base[240], OP_PRODUCT);
  const HI_S32 ok = HI_SUCCESS, bad = HI_ERR_SVP_NNIE_BAD_MODEL;
  struct edit {
    const char *what;
    uint32_t off, value;
    int bytes;
    HI_S32 expect;
  } edits[] = {
      {"the base image", 256, 5, 4, ok},
      {"multiplier -(2^31 - 1)", 256, 0x80000001u, 4, ok},
      {"multiplier INT32_MIN", 256, 0x80000000u, 4, bad},
      {"shift 62", 260, 62, 4, ok},
      {"shift 63", 260, 63, 4, bad},
      {"shift -1", 260, static_cast<uint32_t>(-1), 4, bad},
      {"limit 0", 264, 0, 4, bad},
      {"same shape asked of a 2 x 1 x 1 operand", 268, 0, 4, bad},
      {"broadcast 2", 268, 2, 4, bad},
      {"the input as both operands, same shape", 248, 0, 4, bad},  // p3 still asks for one value per channel
      {"unused parameter", 272, 1, 4, bad},
      {"a weight offset", 280, 1, 4, bad},
      {"in a version-2 image", 4, IMAGE_VERSION_2, 2, bad},
  };
  for (const edit &e : edits) {
    SCOPED_TRACE(e.what);
    std::vector<uint8_t> img = base;
    for (int i = 0; i < e.bytes; ++i) img[e.off + i] = static_cast<uint8_t>(e.value >> (8 * i));
    loaded net(img);
    EXPECT_EQ(net.load_ret, e.expect);
  }
  // The input as both operands with p3 0 loads.
  std::vector<uint8_t> img = base;
  img[248] = 0;
  img[268] = 0;
  loaded net(img);
  EXPECT_EQ(net.load_ret, ok);
}

TEST_F(NnieV3, BadPerChannelAddsAreRefused) {
  // Input 2 x 2 x 2, a pooling to 2 x 1 x 1 (layer 192), the addition (layer
  // 240: in0 at 244, in1 at 248, p0 at 256).
  builder b;
  const tensor in = b.input("data", 2, 2, 2);
  b.output(b.add_per_channel(in, b.max_pool(in, 2, 2)), "out");
  const std::vector<uint8_t> base = b.image();
  ASSERT_EQ(base.size(), 288u);
  ASSERT_EQ(base[4], IMAGE_VERSION_3);
  const HI_S32 ok = HI_SUCCESS, bad = HI_ERR_SVP_NNIE_BAD_MODEL;
  struct edit {
    const char *what;
    uint32_t off, value;
    int bytes;
    HI_S32 expect;
  } edits[] = {
      {"the base image", 256, 1, 4, ok},
      {"p0 2", 256, 2, 4, bad},
      {"same shape asked of a 2 x 1 x 1 operand", 256, 0, 4, bad},
      {"a full-size second operand", 248, 0, 4, bad},
      {"unused parameter", 260, 1, 4, bad},
      {"in a version-2 image", 4, IMAGE_VERSION_2, 2, bad},
  };
  for (const edit &e : edits) {
    SCOPED_TRACE(e.what);
    std::vector<uint8_t> img = base;
    for (int i = 0; i < e.bytes; ++i) img[e.off + i] = static_cast<uint8_t>(e.value >> (8 * i));
    loaded net(img);
    EXPECT_EQ(net.load_ret, e.expect);
  }
}

TEST_F(NnieV3, BadResizeTablesAreRefused) {
  // Input 1 x 2 x 3 to 1 x 3 x 2: the layer at 192 (p0 at 208, woff at
  // 232), the table at 240: rows (i0, i1, w1) x 3, then columns x 2.
  builder b;
  b.output(b.resize(b.input("data", 1, 2, 3), 3, 2, {0, 0, 0, 0, 1, 16384, 1, 1, 0}, {0, 1, 100, 1, 2, 32768}),
           "out");
  const std::vector<uint8_t> base = b.image();
  ASSERT_EQ(base.size(), 240u + 4 * 15);
  const uint32_t T = 240;
  const HI_S32 ok = HI_SUCCESS, bad = HI_ERR_SVP_NNIE_BAD_MODEL;
  struct edit {
    const char *what;
    uint32_t off, value;
    int bytes;
    HI_S32 expect;
  } edits[] = {
      {"the base image", T, 0, 4, ok},
      {"weight 32768", T + 8, 32768, 4, ok},
      {"weight 32769", T + 8, 32769, 4, bad},
      {"weight -1", T + 20, static_cast<uint32_t>(-1), 4, bad},
      {"row index 2 of 2 rows", T + 4, 2, 4, bad},
      {"row index -1", T, static_cast<uint32_t>(-1), 4, bad},
      {"column index 2 of 3 columns", T + 40, 2, 4, ok},
      {"column index 3 of 3 columns", T + 52, 3, 4, bad},
      {"out height 0", 208, 0, 4, bad},
      {"a table beyond the weights", 208, 4, 4, bad},
      {"unused parameter", 216, 1, 4, bad},
      {"in a version-2 image", 4, IMAGE_VERSION_2, 2, bad},
  };
  for (const edit &e : edits) {
    SCOPED_TRACE(e.what);
    std::vector<uint8_t> img = base;
    for (int i = 0; i < e.bytes; ++i) img[e.off + i] = static_cast<uint8_t>(e.value >> (8 * i));
    loaded net(img);
    EXPECT_EQ(net.load_ret, e.expect);
  }
}

// ---- Refusals ------------------------------------------------------------

// Input 4 x 4 x 4, one OP_QCONV_MS (6 out channels, 3 x 3, padding 1, 2
// groups). Offsets: header 0, segment 32, input node 64, output node 128,
// layer 192, weights 240: 108 weights, then 6 biases, pre-shifts,
// multipliers and shifts, the limit.
const uint32_t L = 192, W = 240, BIAS = W + 4 * 108, PRE = BIAS + 24, MULT = PRE + 24, SHIFT = MULT + 24,
               LIMIT = SHIFT + 24;
std::vector<uint8_t> base_v3() {
  builder b;
  const tensor in = b.input("data", 4, 4, 4);
  std::vector<int32_t> w(6 * 2 * 9);
  for (size_t i = 0; i < w.size(); ++i) w[i] = static_cast<int32_t>(i % 11) - 5;
  b.output(b.qconv_ms(in, geom(6, 3, 1, 1, 2), w, {1, 2, 3, 4, 5, 6}, {0, 1, 2, 3, 4, 5}, {1, 100, 3000, 32767, 7, 9},
                      {0, 10, 20, 30, 40, 62}, 32767),
           "out");
  return b.image();
}

void put(std::vector<uint8_t> &img, uint32_t off, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) img[off + i] = static_cast<uint8_t>(v >> (8 * i));
}

TEST_F(NnieV3, BadVersion3LayersAndVersionsAreRefused) {
  const std::vector<uint8_t> base = base_v3();
  ASSERT_EQ(base.size(), LIMIT + 4u);
  const HI_S32 ok = HI_SUCCESS, bad = HI_ERR_SVP_NNIE_BAD_MODEL, unsupported = HI_ERR_SVP_NNIE_NOT_SUPPORT;
  struct edit {
    const char *what;
    uint32_t off, value;
    int bytes;
    HI_S32 expect;
  } edits[] = {
      // Controls: the base, and values at the ends of their ranges.
      {"the base image", W, static_cast<uint32_t>(-5), 4, ok},
      {"weight 127", W, 127, 4, ok},
      {"pre-shift 31", PRE, 31, 4, ok},
      {"multiplier 1", MULT + 4, 1, 4, ok},
      {"multiplier 32767", MULT, 32767, 4, ok},
      {"shift 0", SHIFT + 20, 0, 4, ok},
      {"any bias", BIAS, 0x80000000u, 4, ok},
      {"limit 2^31 - 1", LIMIT, 0x7fffffff, 4, ok},
      // Out of range.
      {"weight 128", W, 128, 4, bad},
      {"weight -128", W + 4 * 107, static_cast<uint32_t>(-128), 4, bad},
      {"pre-shift 32", PRE + 20, 32, 4, bad},
      {"pre-shift -1", PRE, static_cast<uint32_t>(-1), 4, bad},
      {"multiplier 0", MULT + 8, 0, 4, bad},
      {"multiplier 32768", MULT, 32768, 4, bad},
      {"multiplier negative", MULT + 20, static_cast<uint32_t>(-3), 4, bad},
      {"shift 63", SHIFT + 20, 63, 4, bad},
      {"shift -1", SHIFT, static_cast<uint32_t>(-1), 4, bad},
      {"limit 0", LIMIT, 0, 4, bad},
      {"limit negative", LIMIT, static_cast<uint32_t>(-1), 4, bad},
      // Geometry is checked as for the version-2 convolution.
      {"groups not dividing the input channels", L + 32, 3, 4, bad},
      {"kernel 65", L + 20, 65, 4, bad},
      {"block beyond the weights (one group)", L + 32, 1, 4, bad},
      {"weight offset past the block", L + 40, 1, 4, bad},
      // The op is version 3's: in a version-2 or version-1 image it is malformed.
      {"version 2", 4, IMAGE_VERSION_2, 2, bad},
      {"version 1", 4, IMAGE_VERSION_1, 2, bad},
      {"version 4", 4, 4, 2, unsupported},
      {"version 0", 4, 0, 2, unsupported},
      {"an op the format does not have", L, 13, 2, bad},
  };
  for (const edit &e : edits) {
    SCOPED_TRACE(e.what);
    std::vector<uint8_t> img = base;
    put(img, e.off, e.value, e.bytes);
    loaded net(img);
    EXPECT_EQ(net.load_ret, e.expect);
  }
}

}  // namespace
