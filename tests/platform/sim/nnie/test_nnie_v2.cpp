// Image format version 2 on the simulated network engine, through its
// platform calls: the quantised convolution (OP_QCONV) and the rescale
// (OP_RESCALE) on hand-worked cases, input bytes entering at scale 1, the
// loader's refusals of bad version-2 layers (table-driven), and a version-1
// image that still gives the bits recorded before version 2 existed.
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

struct NnieV2 : ::testing::Test {
  void SetUp() override {
    zelk_sim_nnie_reset();
    zelk_sim_mmz_reset();
  }
};

// Runs a one-input, one-output network on `input` and gives output 0.
std::vector<int32_t> run(const std::vector<uint8_t> &image, const std::vector<uint8_t> &input, HI_S32 *ret) {
  loaded net(image);
  *ret = net.load_ret;
  if (net.load_ret != HI_SUCCESS) return {};
  session s(net.model, 1);
  s.set_input(0, 0, input);
  *ret = s.run();
  return *ret == HI_SUCCESS ? s.output(0) : std::vector<int32_t>();
}

struct v2_case {
  const char *name;
  uint32_t c, h, w;
  std::vector<uint8_t> input;
  std::function<tensor(builder &, const tensor &)> net;
  std::vector<int32_t> expect;
};

qconv_params geom(uint32_t out_chn, uint32_t kernel, uint32_t stride = 1, uint32_t pad = 0, uint32_t groups = 1,
                  uint32_t dilation = 1) {
  qconv_params p;
  p.out_chn = out_chn;
  p.kernel = kernel;
  p.stride = stride;
  p.pad = pad;
  p.groups = groups;
  p.dilation = dilation;
  return p;
}

std::vector<uint8_t> grid5() {  // in(y, x) = 10 y + x over 5 x 5
  std::vector<uint8_t> v;
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 5; ++x) v.push_back(static_cast<uint8_t>(10 * y + x));
  return v;
}

std::vector<v2_case> v2_cases() {
  std::vector<v2_case> v;
  const std::vector<uint8_t> four = {1, 2, 3, 5};
  // Bytes enter as themselves: weight 1, shift 0.
  v.push_back({"input_at_scale_1", 1, 1, 4, four,
               [](builder &b, const tensor &in) { return b.qconv(in, geom(1, 1), {1}, {0}, {0}, INT32_MAX); },
               {1, 2, 3, 5}});
  // (3 b + 1) / 4 rounded, halves upwards: 4/4, 7/4, 10/4, 16/4.
  v.push_back({"shift_rounds_half_up", 1, 1, 4, four,
               [](builder &b, const tensor &in) { return b.qconv(in, geom(1, 1), {3}, {1}, {2}, INT32_MAX); },
               {1, 2, 3, 4}});
  // (-3 b - 1) / 4: -1, -1.75, -2.5, -4 round to -1, -2, -2, -4.
  v.push_back({"shift_rounds_negative_half_up", 1, 1, 4, four,
               [](builder &b, const tensor &in) { return b.qconv(in, geom(1, 1), {-3}, {-1}, {2}, INT32_MAX); },
               {-1, -2, -2, -4}});
  v.push_back({"limit_clamps_both_signs", 1, 1, 4, four,
               [](builder &b, const tensor &in) {
                 return b.qconv(in, geom(2, 1), {127, -127}, {0, 0}, {0, 0}, 300);
               },
               {127, 254, 300, 300, -127, -254, -300, -300}});
  // Two groups: channels 0, 1 read input plane 0, channels 2, 3 plane 1.
  v.push_back({"groups", 2, 1, 3, {1, 2, 3, 10, 20, 30},
               [](builder &b, const tensor &in) {
                 return b.qconv(in, geom(4, 1, 1, 0, 2), {1, 2, 1, -1}, {0, 0, 0, 0}, {0, 0, 0, 0}, INT32_MAX);
               },
               {1, 2, 3, 2, 4, 6, 10, 20, 30, -10, -20, -30}});
  // 2 x 2 kernel dilated by 2, taps (0,0) and (1,1): in(y, x) + in(y + 2, x + 2).
  v.push_back({"dilation", 1, 5, 5, grid5(),
               [](builder &b, const tensor &in) {
                 return b.qconv(in, geom(1, 2, 1, 0, 1, 2), {1, 0, 0, 1}, {0}, {0}, INT32_MAX);
               },
               {22, 24, 26, 42, 44, 46, 62, 64, 66}});
  // The same with stride 2 and padding 1: in(2y - 1, 2x - 1) + in(2y + 1, 2x + 1), zero outside.
  v.push_back({"dilation_stride_pad", 1, 5, 5, grid5(),
               [](builder &b, const tensor &in) {
                 return b.qconv(in, geom(1, 2, 2, 1, 1, 2), {1, 0, 0, 1}, {0}, {0}, INT32_MAX);
               },
               {11, 13, 0, 31, 44, 13, 0, 31, 33}});
  // Inputs are read saturated to 16 bits: 40000 counts as 32767.
  v.push_back({"input_saturates_to_16_bits", 1, 1, 3, {30, 40, 255},
               [](builder &b, const tensor &in) {
                 const tensor big = b.rescale(in, 1000, 0, INT32_MAX);
                 return b.qconv(big, geom(1, 1), {1}, {0}, {0}, INT32_MAX);
               },
               {30000, 32767, 32767}});
  // 3 b / 2 rounded, halves upwards, clamped to 7: 1.5, 3, 4.5, 7.5.
  v.push_back({"rescale", 1, 1, 4, four, [](builder &b, const tensor &in) { return b.rescale(in, 3, 1, 7); },
               {2, 3, 5, 7}});
  v.push_back({"rescale_negative", 1, 1, 4, four, [](builder &b, const tensor &in) { return b.rescale(in, -3, 1, 7); },
               {-1, -3, -4, -7}});
  // The 32-bit product does not wrap: 255 x (2^31 - 1) / 2^31.
  v.push_back({"rescale_wide_product", 1, 1, 1, {255},
               [](builder &b, const tensor &in) { return b.rescale(in, INT32_MAX, 31, INT32_MAX); }, {255}});
  // Version-1 layers keep the scale of their input in a version-2 image:
  // bytes 1, 5, 2, 0 through ReLU and 2 x 2 max pooling.
  v.push_back({"v1_layers_in_v2", 1, 2, 2, {1, 5, 2, 0},
               [](builder &b, const tensor &in) {
                 b.set_version(IMAGE_VERSION_2);
                 return b.max_pool(b.relu(in), 2, 2);
               },
               {5}});
  // Add of two rescaled operands: 2 b + (b >> 1 rounded).
  v.push_back({"add_after_rescale", 1, 1, 4, four,
               [](builder &b, const tensor &in) {
                 return b.add(b.rescale(in, 2, 0, INT32_MAX), b.rescale(in, 1, 1, INT32_MAX));
               },
               {3, 5, 8, 13}});
  return v;
}

TEST_F(NnieV2, EachVersion2LayerComputesItsHandWorkedCase) {
  for (const v2_case &c : v2_cases()) {
    SCOPED_TRACE(c.name);
    builder b;
    b.output(c.net(b, b.input("data", c.c, c.h, c.w)), "out");
    ASSERT_TRUE(b.ok());
    const std::vector<uint8_t> image = b.image();
    ASSERT_GE(image.size(), 6u);
    EXPECT_EQ(image[4], IMAGE_VERSION_2) << "the builder writes version 2 for version-2 layers";
    HI_S32 ret = 0;
    const std::vector<int32_t> out = run(image, c.input, &ret);
    ASSERT_EQ(ret, HI_SUCCESS);
    EXPECT_EQ(out, c.expect);
  }
}

// ---- A version-1 image is unchanged ----------------------------------------

#include "v1_every_layer_net.inc"

TEST_F(NnieV2, AVersion1ImageGivesTheBitsRecordedBeforeVersion2) {
  std::vector<uint8_t> input;
  const std::vector<uint8_t> image = every_v1_layer_net(&input);
  // Digests recorded with the engine and builder of the commit before
  // version 2 (adfbc1c): the same image bytes and the same output values.
  std::vector<std::vector<int32_t>> bytes(1);
  for (uint8_t c : image) bytes[0].push_back(c);
  EXPECT_EQ(image[4], IMAGE_VERSION_1);
  EXPECT_EQ(digest(bytes), 0xacc568e3fe2a6293ull);
  loaded net(image);
  ASSERT_EQ(net.load_ret, HI_SUCCESS);
  session s(net.model, 1);
  s.set_input(0, 0, input);
  ASSERT_EQ(s.run(), HI_SUCCESS);
  std::vector<std::vector<int32_t>> outs;
  for (uint32_t i = 0; i < 3; ++i) outs.push_back(s.output(i));
  EXPECT_EQ(outs[0].size(), 384u);
  EXPECT_EQ(outs[0][0], -3623767);
  EXPECT_EQ(digest(outs), 0x2ac256a3bd6a2379ull);
}

// ---- Refusals ------------------------------------------------------------

// Input 4 x 4 x 4, one OP_QCONV (6 out channels, 3 x 3, padding 1, 2 groups),
// one OP_RESCALE. Offsets: header 0, segment 32, input node 64, output node
// 128, layers 192 (QCONV) and 240 (RESCALE), weights 288: 108 weights, 6
// biases at 720, 6 shifts at 744, the limit at 768; 772 bytes.
std::vector<uint8_t> base_v2() {
  builder b;
  const tensor in = b.input("data", 4, 4, 4);
  std::vector<int32_t> w(6 * 2 * 9);
  for (size_t i = 0; i < w.size(); ++i) w[i] = static_cast<int32_t>(i % 11) - 5;
  const tensor q = b.qconv(in, geom(6, 3, 1, 1, 2), w, {1, 2, 3, 4, 5, 6}, {0, 1, 2, 3, 4, 5}, 32767);
  b.output(b.rescale(q, 3, 2, 1000), "out");
  return b.image();
}

void put(std::vector<uint8_t> &img, uint32_t off, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) img[off + i] = static_cast<uint8_t>(v >> (8 * i));
}

TEST_F(NnieV2, BadVersion2LayersAreRefused) {
  const std::vector<uint8_t> base = base_v2();
  ASSERT_EQ(base.size(), 772u);
  const uint32_t QC = 192, RS = 240, W = 288, BIAS = 720, SHIFT = 744, LIMIT = 768;
  const HI_S32 ok = HI_SUCCESS, bad = HI_ERR_SVP_NNIE_BAD_MODEL;
  struct edit {
    const char *what;
    uint32_t off, value;
    int bytes;
    HI_S32 expect;
  } edits[] = {
      // Controls: values at the ends of their ranges load.
      {"weight 127", W, 127, 4, ok},
      {"weight -127", W + 4, static_cast<uint32_t>(-127), 4, ok},
      {"shift 31", SHIFT, 31, 4, ok},
      {"limit 1", LIMIT, 1, 4, ok},
      {"limit 2^31 - 1", LIMIT, 0x7fffffff, 4, ok},
      {"any bias", BIAS, 0x80000000u, 4, ok},
      {"dilation 2 (span 5 > padding)", QC + 36, 2, 4, ok},
      {"rescale multiplier of any sign", RS + 16, 0x80000000u, 4, ok},
      {"rescale shift 31", RS + 20, 31, 4, ok},
      // Weights, shifts, limit.
      {"weight 128", W, 128, 4, bad},
      {"weight -128", W + 4 * 107, static_cast<uint32_t>(-128), 4, bad},
      {"shift 32", SHIFT + 20, 32, 4, bad},
      {"shift -1", SHIFT, static_cast<uint32_t>(-1), 4, bad},
      {"limit 0", LIMIT, 0, 4, bad},
      {"limit negative", LIMIT, static_cast<uint32_t>(-5), 4, bad},
      // Geometry.
      {"no output channel", QC + 16, 0, 4, bad},
      {"kernel 0", QC + 20, 0, 4, bad},
      {"kernel 65", QC + 20, 65, 4, bad},
      {"stride 0", QC + 24, 0, 4, bad},
      {"stride 65", QC + 24, 65, 4, bad},
      {"padding as large as the kernel's span", QC + 28, 3, 4, bad},
      {"negative padding", QC + 28, static_cast<uint32_t>(-1), 4, bad},
      {"groups 0", QC + 32, 0, 4, bad},
      {"groups not dividing the input channels", QC + 32, 3, 4, bad},
      {"groups not dividing the output channels", QC + 32, 4, 4, bad},
      {"dilation 0", QC + 36, 0, 4, bad},
      {"dilation 65", QC + 36, 65, 4, bad},
      {"dilated kernel larger than the padded input", QC + 36, 4, 4, bad},
      // Sizes.
      {"one group: the block exceeds the weights", QC + 32, 1, 4, bad},
      {"more output channels than the block holds", QC + 16, 8, 4, bad},
      {"block offset past the table", QC + 40, 2, 4, bad},
      {"block offset wraps 32 bits", QC + 40, 0xfffffff0u, 4, bad},
      {"65535 channels of 64 x 64: the block's size overflows 32 bits", QC + 16, 65535, 4, bad},
      {"weight count beyond the segment", 48, 0x40000000u, 4, bad},
      // Operands and reserved fields.
      {"second operand of a quantised convolution", QC + 8, 0, 4, ok},
      {"second operand set", QC + 8, 1, 4, bad},
      {"layer reserved", QC + 2, 1, 2, bad},
      {"rescale shift 32", RS + 20, 32, 4, bad},
      {"rescale shift -1", RS + 20, static_cast<uint32_t>(-1), 4, bad},
      {"rescale limit 0", RS + 24, 0, 4, bad},
      {"rescale unused parameter", RS + 28, 1, 4, bad},
      {"rescale with weights", RS + 40, 1, 4, bad},
      // A version-2 layer in a version-1 image; version 3 holds every
      // version-2 layer; a version the engine does not know.
      {"version 1", 4, 1, 2, bad},
      {"version 3", 4, 3, 2, ok},
      {"a version after the newest", 4, IMAGE_VERSION + 1, 2, HI_ERR_SVP_NNIE_NOT_SUPPORT},
  };
  for (const edit &e : edits) {
    SCOPED_TRACE(e.what);
    std::vector<uint8_t> img = base;
    put(img, e.off, e.value, e.bytes);
    loaded net(img);
    EXPECT_EQ(net.load_ret, e.expect);
  }
  // The 65535-channel case: both kernel and channel count at their ends.
  std::vector<uint8_t> img = base;
  put(img, QC + 16, 65535, 4);
  put(img, QC + 20, 64, 4);
  put(img, QC + 28, 40, 4);
  EXPECT_EQ(loaded(img).load_ret, bad);
  // Every truncation of the version-2 image is refused.
  for (size_t n = 1; n < base.size(); n += 7) {
    std::vector<uint8_t> cut(base.begin(), base.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_NE(loaded(cut).load_ret, HI_SUCCESS) << n;
  }
}

TEST_F(NnieV2, Version2LimitsAreThoseOfFullSizeNetworks) {
  // 300 layers (more than version 1's 256) load in a version-2 image.
  builder b;
  tensor t = b.input("data", 1, 2, 2);
  for (int i = 0; i < 300; ++i) t = b.rescale(t, 1, 0, 1000);
  b.output(t, "out");
  HI_S32 ret = 0;
  EXPECT_EQ(run(b.image(), {1, 2, 3, 4}, &ret), (std::vector<int32_t>{1, 2, 3, 4}));
  EXPECT_EQ(ret, HI_SUCCESS);
  // A quantised convolution of 1024 input channels x 3 x 3 (9216 terms,
  // beyond OP_CONV's 4096) loads.
  builder c;
  const tensor in = c.input("data", 1, 4, 4);
  const tensor wide = c.qconv(in, geom(1024, 1), std::vector<int32_t>(1024, 1), std::vector<int32_t>(1024, 0),
                              std::vector<int32_t>(1024, 0), 32767);
  c.output(c.qconv(wide, geom(1, 3, 1, 1), std::vector<int32_t>(9216, 1), {0}, {10}, INT32_MAX), "out");
  std::vector<uint8_t> ones(16, 1);
  const std::vector<int32_t> out = run(c.image(), ones, &ret);
  ASSERT_EQ(ret, HI_SUCCESS);
  // Corner: 1024 x 4 taps of 1, / 1024: 4; inside 9 taps: 9.
  EXPECT_EQ(out[0], 4);
  EXPECT_EQ(out[5], 9);
}

}  // namespace
