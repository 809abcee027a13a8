// Clip in both of its ONNX forms: min and max as attributes (opsets 6 to 10)
// and as constant inputs (opset 11 on, either left out). OpenCV's DNN module
// (4.6) reads only the attribute form, so the input form is checked here on
// its own: it imports into the same network image as the attribute form
// (which onnx_gen's "clip" case compares with OpenCV) and the engine's
// values are the clipped 1x1 convolution computed in double, within a bound
// of the fixed-point steps. Malformed limits are refused naming the node.
#include <math.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <onnx/onnx_pb.h>

#include "host/model_import/model_import.h"
#include "nnie_net.h"

namespace {

const int kH = 6, kW = 10;
// Conv 1x1 of 3 channels into 2; weights on the Q12 grid, the biases not.
const float kWeights[2][3] = {{1.0f, -0.5f, 0.25f}, {-1.0f, 0.75f, 0.5f}};
const float kBias[2] = {0.1f, -0.2f};
const double kInputScale = 1.0 / 256;
// A rounded bias (2^-13) and the clip's own steps (a few roundings of 2^-13).
const double kBound = 8.0 / 8192;

enum class form { attributes, inputs };

struct limits {
  bool has_lo, has_hi;
  float lo, hi;
};

void scalar(onnx::GraphProto *g, const std::string &name, std::vector<float> v) {
  auto *t = g->add_initializer();
  t->set_name(name);
  t->set_data_type(onnx::TensorProto::FLOAT);
  if (v.size() != 1) t->add_dims(static_cast<int64_t>(v.size()));
  for (float f : v) t->add_float_data(f);
}

// input [1,3,H,W] -> Conv 1x1 -> Clip "clipped". `min_values` overrides the
// input form's min tensor (to make a malformed one).
onnx::ModelProto clip_model(form f, const limits &l, std::vector<float> min_values = {}) {
  onnx::ModelProto m;
  m.set_ir_version(7);
  m.add_opset_import()->set_version(f == form::inputs ? 13 : 9);
  auto *g = m.mutable_graph();
  auto *in = g->add_input();
  in->set_name("x");
  auto *tt = in->mutable_type()->mutable_tensor_type();
  tt->set_elem_type(onnx::TensorProto::FLOAT);
  for (int d : {1, 3, kH, kW}) tt->mutable_shape()->add_dim()->set_dim_value(d);
  auto *w = g->add_initializer();
  w->set_name("w");
  w->set_data_type(onnx::TensorProto::FLOAT);
  for (int d : {2, 3, 1, 1}) w->add_dims(d);
  for (auto &row : kWeights)
    for (float v : row) w->add_float_data(v);
  scalar(g, "b", {kBias[0], kBias[1]});
  auto *conv = g->add_node();
  conv->set_op_type("Conv");
  conv->set_name("conv");
  conv->add_input("x");
  conv->add_input("w");
  conv->add_input("b");
  conv->add_output("y");
  auto *clip = g->add_node();
  clip->set_op_type("Clip");
  clip->set_name("clip");
  clip->add_input("y");
  clip->add_output("clipped");
  if (f == form::attributes) {
    for (int k = 0; k < 2; ++k) {
      if (!(k == 0 ? l.has_lo : l.has_hi)) continue;
      auto *a = clip->add_attribute();
      a->set_name(k == 0 ? "min" : "max");
      a->set_type(onnx::AttributeProto::FLOAT);
      a->set_f(k == 0 ? l.lo : l.hi);
    }
  } else {
    if (l.has_lo || !min_values.empty()) {
      scalar(g, "lo", min_values.empty() ? std::vector<float>{l.lo} : min_values);
      clip->add_input("lo");
    } else if (l.has_hi) {
      clip->add_input("");  // min left out before a max
    }
    if (l.has_hi) {
      scalar(g, "hi", {l.hi});
      clip->add_input("hi");
    }
  }
  g->add_output()->set_name("clipped");
  return m;
}

int import(const onnx::ModelProto &m, std::vector<uint8_t> *image, std::string *err) {
  model_import::options opt;
  for (float &s : opt.scale) s = static_cast<float>(kInputScale);
  return model_import::import_onnx(m.SerializeAsString(), opt, image, err);
}

TEST(ClipForms, InputFormImportsAsTheAttributeFormAndClips) {
  const float inf = INFINITY;
  const struct {
    const char *what;
    limits l;
  } cases[] = {
      {"min and max", {true, true, -0.25f, 0.5f}},
      {"min only", {true, false, -0.25f, inf}},
      {"max only (min left out)", {false, true, -inf, 0.5f}},
      {"min 0 only (a ReLU)", {true, false, 0.0f, inf}},
      {"neither", {false, false, -inf, inf}},
  };
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> byte(0, 255);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> by_attr, by_input;
    std::string err;
    ASSERT_EQ(import(clip_model(form::attributes, c.l), &by_attr, &err), 0) << err;
    ASSERT_EQ(import(clip_model(form::inputs, c.l), &by_input, &err), 0) << err;
    EXPECT_EQ(by_input, by_attr) << "both forms give one network";

    zelk_nnie::network net;
    ASSERT_EQ(zelk_nnie::parse_network(by_input.data(), static_cast<uint32_t>(by_input.size()), &net),
              zelk_nnie::PARSE_OK);
    std::vector<uint8_t> planes(3u * kH * kW);
    for (uint8_t &p : planes) p = static_cast<uint8_t>(byte(rng));
    const uint8_t *inputs[1] = {planes.data()};
    const uint32_t stride[1] = {kW};
    std::vector<std::vector<int32_t>> ours;
    zelk_nnie::run_segment(net.segs[0], inputs, stride, &ours);
    ASSERT_EQ(ours.size(), 1u);
    ASSERT_EQ(ours[0].size(), 2u * kH * kW);
    double worst = 0;
    int at_lo = 0, at_hi = 0;
    for (int o = 0; o < 2; ++o)
      for (int i = 0; i < kH * kW; ++i) {
        double y = kBias[o];
        for (int ch = 0; ch < 3; ++ch) y += kWeights[o][ch] * planes[ch * kH * kW + i] * kInputScale;
        if (y <= c.l.lo) ++at_lo;
        if (y >= c.l.hi) ++at_hi;
        y = std::min(std::max(y, static_cast<double>(c.l.lo)), static_cast<double>(c.l.hi));
        worst = std::max(worst, fabs(ours[0][o * kH * kW + i] / 4096.0 - y));
      }
    EXPECT_LE(worst, kBound);
    // The limits given are reached by some of the values.
    if (c.l.has_lo) {
      EXPECT_GT(at_lo, 0);
    }
    if (c.l.has_hi) {
      EXPECT_GT(at_hi, 0);
    }
  }
}

TEST(ClipForms, MalformedLimitsAreRefusedNamingTheNode) {
  std::vector<uint8_t> image;
  std::string err;
  EXPECT_EQ(import(clip_model(form::inputs, {true, true, -0.25f, 0.5f}, {-0.25f, 0.0f}), &image, &err), 1);
  EXPECT_NE(err.find("Clip node \"clip\": min must be a single constant"), std::string::npos) << err;
  EXPECT_TRUE(image.empty());
  EXPECT_EQ(import(clip_model(form::inputs, {true, true, 0.5f, -0.25f}), &image, &err), 1);
  EXPECT_NE(err.find("Clip node \"clip\": min is above max"), std::string::npos) << err;
  EXPECT_TRUE(image.empty());
}

}  // namespace
