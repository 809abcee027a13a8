// Graphs as exporters write them, built here: shape arithmetic feeding
// Reshape and Resize, a channels-last input, channel padding through
// ConstantOfShape, Pad before a convolution or pooling, Gemm and MatMul
// after global pooling, Squeeze/Unsqueeze in both operator-set forms,
// channel Slice and Split. Each imports and its engine outputs match OpenCV's
// DNN module within the bound the importer reports for its scales; what the
// engine cannot express is refused naming the node, the operator and what
// is missing.
#include <math.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <onnx/onnx_pb.h>
#include <opencv2/dnn.hpp>

#include "host/model_import/model_import.h"
#include "nnie_net.h"
#include "onnx_nodes.h"

namespace {

using onnx_nodes::integer;
using onnx_nodes::ints;

// A graph under construction: numbered weights, nodes named after their output.
class graph {
 public:
  explicit graph(int opset) {
    m_.set_ir_version(opset >= 13 ? 7 : 6);
    m_.add_opset_import()->set_version(opset);
    g_ = m_.mutable_graph();
    g_->set_name("g");
  }
  // A float input of the given dimensions.
  void input(const std::string &name, const std::vector<int64_t> &dims) {
    auto *i = g_->add_input();
    i->set_name(name);
    auto *tt = i->mutable_type()->mutable_tensor_type();
    tt->set_elem_type(onnx::TensorProto::FLOAT);
    for (int64_t d : dims) tt->mutable_shape()->add_dim()->set_dim_value(d);
  }
  std::string floats(const std::vector<int64_t> &dims, const std::vector<float> &v) {
    const std::string name = "w" + std::to_string(n_++);
    onnx_nodes::floats(g_, name, dims, v);
    return name;
  }
  std::string i64(const std::vector<int64_t> &v) {
    const std::string name = "k" + std::to_string(n_++);
    onnx_nodes::int64s(g_, name, v);
    return name;
  }
  // Pseudo-random weights in +-scale, a fixed sequence per graph.
  std::string weights(const std::vector<int64_t> &dims, float scale, float offset = 0) {
    size_t n = 1;
    for (int64_t d : dims) n *= static_cast<size_t>(d);
    std::vector<float> v(n);
    for (float &x : v) x = offset + scale * (static_cast<float>(rng_() % 2001) / 1000.0f - 1.0f);
    return floats(dims, v);
  }
  onnx::NodeProto *node(const std::string &op, const std::vector<std::string> &in, const std::string &out) {
    return onnx_nodes::add(g_, op, in, out);
  }
  // Conv of `in` (ic channels) into oc channels, k x k, pads all p.
  std::string conv(const std::string &in, int ic, int oc, int k, int p, const std::string &out) {
    auto *n = node("Conv", {in, weights({oc, ic, k, k}, 0.5f), weights({oc}, 0.2f)}, out);
    ints(n, "kernel_shape", {k, k});
    ints(n, "pads", {p, p, p, p});
    return out;
  }
  void output(const std::string &name) {
    auto *o = g_->add_output();
    o->set_name(name);
    o->mutable_type()->mutable_tensor_type()->set_elem_type(onnx::TensorProto::FLOAT);
    o->mutable_type()->mutable_tensor_type()->mutable_shape();
  }
  std::string bytes() const { return m_.SerializeAsString(); }
  onnx::GraphProto *g() { return g_; }

 private:
  onnx::ModelProto m_;
  onnx::GraphProto *g_;
  int n_ = 0;
  std::mt19937 rng_{5};
};

struct result {
  int status;
  std::string error;
  std::vector<uint8_t> image;
  model_import::report rep;
};

result import(const std::string &bytes, model_import::options opt = {}) {
  result r;
  r.status = model_import::import_onnx(bytes, opt, &r.image, &r.error, &r.rep);
  return r;
}

// The engine's outputs against OpenCV's on random input bytes (the input
// scaled by 1/255 in the network's own layout), within the importer's bound
// plus OpenCV's float rounding. `blob_dims` is the model's input shape.
void expect_matches_opencv(const std::string &bytes, const result &r, const std::vector<int> &blob_dims, bool nhwc,
                           const std::vector<std::string> &outputs) {
  ASSERT_EQ(r.status, 0) << r.error;
  zelk_nnie::network net;
  ASSERT_EQ(zelk_nnie::parse_network(r.image.data(), static_cast<uint32_t>(r.image.size()), &net), zelk_nnie::PARSE_OK);
  const zelk_nnie::segment &seg = net.segs[0];
  const zelk_nnie::node &in = seg.src[0];
  std::mt19937 rng(3);
  std::vector<uint8_t> planes(static_cast<size_t>(in.chn) * in.height * in.width);
  for (uint8_t &p : planes) p = static_cast<uint8_t>(rng() % 256);
  const uint8_t *inputs[1] = {planes.data()};
  const uint32_t stride[1] = {in.width};
  std::vector<std::vector<int32_t>> ours;
  zelk_nnie::run_segment(seg, inputs, stride, &ours);

  cv::Mat blob(static_cast<int>(blob_dims.size()), blob_dims.data(), CV_32F);
  const size_t plane = static_cast<size_t>(in.height) * in.width;
  for (uint32_t c = 0; c < in.chn; ++c)
    for (size_t i = 0; i < plane; ++i) {
      const size_t at = nhwc ? i * in.chn + c : c * plane + i;
      blob.ptr<float>()[at] = planes[c * plane + i] / 255.0f;
    }
  std::vector<cv::Mat> theirs;
  try {
    cv::dnn::Net ref = cv::dnn::readNetFromONNX(bytes.data(), bytes.size());
    ref.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    ref.setInput(blob);
    ref.forward(theirs, outputs);
  } catch (const cv::Exception &e) {
    FAIL() << "OpenCV: " << e.what();
  }
  ASSERT_EQ(theirs.size(), outputs.size());
  ASSERT_EQ(ours.size(), outputs.size());
  for (size_t k = 0; k < outputs.size(); ++k) {
    SCOPED_TRACE(outputs[k]);
    const cv::Mat t = theirs[k].isContinuous() ? theirs[k] : theirs[k].clone();
    ASSERT_EQ(t.total(), ours[k].size());
    double worst = 0, largest = 0;
    for (size_t i = 0; i < ours[k].size(); ++i) {
      const double f = t.ptr<float>()[i];
      worst = std::max(worst, fabs(ours[k][i] / 4096.0 - f));
      largest = std::max(largest, fabs(f));
    }
    const double bound = r.rep.outputs[k].bound + 1e-5 * (1 + largest);
    EXPECT_LE(worst, bound) << "largest value " << largest;
    EXPECT_GT(largest, 4 * bound) << "the outputs carry no signal against the bound";
  }
}

model_import::options scaled() {
  model_import::options opt;
  for (float &s : opt.scale) s = 1.0f / 255;
  return opt;
}

// x.view(x.shape[0], -1, 4) after a head in channels-last order, as PyTorch
// exports it: Shape, Gather, Unsqueeze and Concat compute the Reshape's shape.
TEST(GraphPreparation, ReshapeHeadWithShapeFromTheGraph) {
  for (int opset : {11, 13}) {
    SCOPED_TRACE(opset);
    graph g(opset);
    g.input("x", {1, 3, 12, 16});
    g.conv("x", 3, 8, 3, 1, "head");
    ints(g.node("Transpose", {"head"}, "nhwc"), "perm", {0, 2, 3, 1});
    g.node("Shape", {"nhwc"}, "shape");
    integer(g.node("Gather", {"shape", g.i64({0})}, "batch_vec"), "axis", 0);
    // A scalar index: Gather gives a scalar, which Unsqueeze makes a vector.
    auto *scalar_index = g.g()->add_initializer();
    scalar_index->set_name("zero");
    scalar_index->set_data_type(onnx::TensorProto::INT64);
    scalar_index->add_int64_data(0);
    integer(g.node("Gather", {"shape", "zero"}, "batch"), "axis", 0);
    if (opset < 13) ints(g.node("Unsqueeze", {"batch"}, "batch1"), "axes", {0});
    else g.node("Unsqueeze", {"batch", g.i64({0})}, "batch1");
    integer(g.node("Concat", {"batch1", g.i64({-1}), g.i64({4})}, "target"), "axis", 0);
    g.node("Reshape", {"nhwc", "target"}, "rows");
    g.output("rows");
    const result r = import(g.bytes(), scaled());
    expect_matches_opencv(g.bytes(), r, {1, 3, 12, 16}, false, {"rows"});
  }
}

// Resize to twice the input's size, the sizes computed from Shape.
TEST(GraphPreparation, ResizeWithSizesFromShape) {
  graph g(13);
  g.input("x", {1, 3, 6, 8});
  g.conv("x", 3, 4, 3, 1, "c");
  g.node("Shape", {"c"}, "s");
  auto *hw = g.node("Slice", {"s", g.i64({2}), g.i64({4}), g.i64({0})}, "hw");
  (void)hw;
  g.node("Mul", {"hw", g.i64({2, 2})}, "hw2");
  auto *nc = g.node("Slice", {"s", g.i64({0}), g.i64({2})}, "nc");
  (void)nc;
  integer(g.node("Concat", {"nc", "hw2"}, "sizes"), "axis", 0);
  auto *rs = g.node("Resize", {"c", "", "", "sizes"}, "up");
  auto mode = [&](const char *name, const char *v) {
    auto *a = rs->add_attribute();
    a->set_name(name);
    a->set_type(onnx::AttributeProto::STRING);
    a->set_s(v);
  };
  mode("mode", "nearest");
  mode("coordinate_transformation_mode", "asymmetric");
  mode("nearest_mode", "floor");
  g.conv("up", 4, 3, 3, 1, "out");
  g.output("out");
  const result r = import(g.bytes(), scaled());
  expect_matches_opencv(g.bytes(), r, {1, 3, 6, 8}, false, {"out"});
}

// A channels-last input followed by Transpose(0,3,1,2), as TensorFlow exports
// write it: the engine's planes are its channels-last view.
TEST(GraphPreparation, ChannelsLastInputWithTranspose) {
  graph g(12);
  g.input("img", {1, 10, 14, 3});
  ints(g.node("Transpose", {"img"}, "nchw"), "perm", {0, 3, 1, 2});
  g.conv("nchw", 3, 6, 3, 1, "c");
  g.node("Relu", {"c"}, "out");
  g.output("out");
  const result r = import(g.bytes(), scaled());
  ASSERT_EQ(r.status, 0) << r.error;
  expect_matches_opencv(g.bytes(), r, {1, 10, 14, 3}, true, {"out"});
  // Forced channels first, the same input is refused for its 14 "channels".
  model_import::options opt = scaled();
  opt.layout = model_import::layout_nchw;
  const result forced = import(g.bytes(), opt);
  EXPECT_EQ(forced.status, 1);
  EXPECT_NE(forced.error.find("input \"img\" must have 1 or 3 channels; its shape [1,10,14,3] has 10"), std::string::npos)
      << forced.error;
}

// Symbolic dimensions bound by the input size (--size): the image is that
// of the same graph exported with the size fixed, shape arithmetic included.
TEST(GraphPreparation, SizeBindsSymbolicDimensions) {
  auto build = [](bool symbolic) {
    graph g(13);
    auto *i = g.g()->add_input();
    i->set_name("img");
    auto *tt = i->mutable_type()->mutable_tensor_type();
    tt->set_elem_type(onnx::TensorProto::FLOAT);
    const char *names[4] = {"batch", "height", "width", nullptr};
    const int64_t fixed[4] = {1, 12, 16, 3};
    for (int d = 0; d < 4; ++d) {
      auto *dim = tt->mutable_shape()->add_dim();
      if (symbolic && names[d]) dim->set_dim_param(names[d]);
      else dim->set_dim_value(fixed[d]);
    }
    ints(g.node("Transpose", {"img"}, "nchw"), "perm", {0, 3, 1, 2});
    g.conv("nchw", 3, 8, 3, 1, "head");
    ints(g.node("Transpose", {"head"}, "t"), "perm", {0, 2, 3, 1});
    g.node("Shape", {"t"}, "s");
    g.node("Slice", {"s", g.i64({0}), g.i64({1})}, "n");
    integer(g.node("Concat", {"n", g.i64({-1, 4})}, "target"), "axis", 0);
    g.node("Reshape", {"t", "target"}, "rows");
    g.output("rows");
    return g.bytes();
  };
  model_import::options opt = scaled();
  const result unbound = import(build(true), opt);
  EXPECT_EQ(unbound.status, 1);
  EXPECT_NE(unbound.error.find("input \"img\" has no fixed size; give --size WxH"), std::string::npos) << unbound.error;
  opt.width = 16;
  opt.height = 12;
  const result bound = import(build(true), opt), fixed = import(build(false), scaled());
  ASSERT_EQ(bound.status, 0) << bound.error;
  ASSERT_EQ(fixed.status, 0) << fixed.error;
  EXPECT_EQ(bound.image, fixed.image);
  zelk_nnie::network net;
  ASSERT_EQ(zelk_nnie::parse_network(bound.image.data(), static_cast<uint32_t>(bound.image.size()), &net), zelk_nnie::PARSE_OK);
  EXPECT_EQ(net.segs[0].src[0].width, 16u);
  EXPECT_EQ(net.segs[0].src[0].height, 12u);
  EXPECT_EQ(net.segs[0].dst[0].height, 12u * 16 * 2);
  EXPECT_EQ(net.segs[0].dst[0].width, 4u);
}

// A channels-last input without a Transpose, read position by position by a
// Flatten and Gemm (--layout nhwc).
TEST(GraphPreparation, ChannelsLastInputWithoutTranspose) {
  graph g(13);
  g.input("img", {1, 4, 5, 3});
  g.node("Flatten", {"img"}, "row");
  auto *gm = g.node("Gemm", {"row", g.weights({7, 60}, 0.5f), g.weights({7}, 0.3f)}, "out");
  integer(gm, "transB", 1);
  g.output("out");
  model_import::options opt = scaled();
  opt.layout = model_import::layout_nhwc;
  const result r = import(g.bytes(), opt);
  expect_matches_opencv(g.bytes(), r, {1, 4, 5, 3}, true, {"out"});
}

// Channels padded with zeros through ConstantOfShape and Concat (the
// residual blocks of a TensorFlow export), added to a convolution's output,
// and padding read by a convolution (part of its weights).
TEST(GraphPreparation, ConstantOfShapeChannelPadding) {
  graph g(12);
  g.input("x", {1, 3, 8, 8});
  g.conv("x", 3, 4, 3, 1, "c1");
  g.node("Relu", {"c1"}, "r1");
  g.node("ConstantOfShape", {g.i64({1, 2, 8, 8})}, "zeros");
  integer(g.node("Concat", {"r1", "zeros"}, "padded"), "axis", 1);
  g.conv("r1", 4, 6, 1, 0, "c2");
  g.node("Add", {"c2", "padded"}, "sum");
  g.node("Relu", {"sum"}, "r2");
  // Padding in front, read by a convolution.
  g.node("ConstantOfShape", {g.i64({1, 3, 8, 8})}, "zeros3");
  integer(g.node("Concat", {"zeros3", "r2"}, "padded2"), "axis", 1);
  // Weights of one sign: a signal well above the bound of 81 terms.
  auto *c3 = g.node("Conv", {"padded2", g.weights({5, 9, 3, 3}, 0.1f, 0.2f), g.weights({5}, 0.2f)}, "out");
  ints(c3, "kernel_shape", {3, 3});
  ints(c3, "pads", {1, 1, 1, 1});
  g.output("sum");
  g.output("out");
  const result r = import(g.bytes(), scaled());
  expect_matches_opencv(g.bytes(), r, {1, 3, 8, 8}, false, {"sum", "out"});
}

// Pad before a convolution (TensorFlow's "same" padding of a strided
// convolution: one more at the bottom and right) and before average pooling
// (the padding counted as zeros), in both operator-set forms.
TEST(GraphPreparation, PadBeforeConvolutionAndPooling) {
  for (int opset : {9, 13}) {
    SCOPED_TRACE(opset);
    graph g(opset);
    g.input("x", {1, 3, 9, 11});
    auto pad = [&](const std::string &in, const std::vector<int64_t> &p, const std::string &out) {
      if (opset < 11) ints(g.node("Pad", {in}, out), "pads", p);
      else g.node("Pad", {in, g.i64(p)}, out);
    };
    pad("x", {0, 0, 0, 0, 0, 0, 1, 1}, "xp");
    auto *c = g.node("Conv", {"xp", g.weights({6, 3, 3, 3}, 0.5f), g.weights({6}, 0.2f)}, "c");
    ints(c, "kernel_shape", {3, 3});
    ints(c, "strides", {2, 2});
    pad("c", {0, 0, 1, 1, 0, 0, 1, 1}, "cp");
    auto *ap = g.node("AveragePool", {"cp"}, "pool");
    ints(ap, "kernel_shape", {3, 3});
    ints(ap, "strides", {1, 1});
    g.output("c");
    g.output("pool");
    const result r = import(g.bytes(), scaled());
    expect_matches_opencv(g.bytes(), r, {1, 3, 9, 11}, false, {"c", "pool"});
  }
}

// Pad before MaxPool of a ReLU's values is the pooling's own padding: the
// image is that of the MaxPool with pads, and matches OpenCV.
TEST(GraphPreparation, PadBeforeMaxPoolOfNonNegativeValues) {
  auto build = [](bool pad_node) {
    graph g(13);
    g.input("x", {1, 3, 9, 11});
    g.conv("x", 3, 4, 3, 1, "c");
    g.node("Relu", {"c"}, "r");
    onnx::NodeProto *mp;
    if (pad_node) {
      g.node("Pad", {"r", g.i64({0, 0, 1, 1, 0, 0, 1, 1})}, "rp");
      mp = g.node("MaxPool", {"rp"}, "out");
    } else {
      mp = g.node("MaxPool", {"r"}, "out");
      ints(mp, "pads", {1, 1, 1, 1});
    }
    ints(mp, "kernel_shape", {3, 3});
    ints(mp, "strides", {2, 2});
    g.output("out");
    return g.bytes();
  };
  const result padded = import(build(true), scaled()), own = import(build(false), scaled());
  expect_matches_opencv(build(true), padded, {1, 3, 9, 11}, false, {"out"});
  ASSERT_EQ(own.status, 0) << own.error;
  EXPECT_EQ(padded.image, own.image);
}

// Pad before a convolution becomes the convolution's pads: the image is
// that of the convolution with those pads.
TEST(GraphPreparation, PadBecomesPartOfTheConvolution) {
  auto build = [](bool pad_node) {
    graph g(13);
    g.input("x", {1, 3, 9, 11});
    onnx::NodeProto *c;
    if (pad_node) {
      g.node("Pad", {"x", g.i64({0, 0, 2, 1, 0, 0, 1, 2})}, "xp");
      c = g.node("Conv", {"xp", g.weights({5, 3, 3, 3}, 0.5f)}, "out");
    } else {
      c = g.node("Conv", {"x", g.weights({5, 3, 3, 3}, 0.5f)}, "out");
      ints(c, "pads", {2, 1, 1, 2});
    }
    ints(c, "kernel_shape", {3, 3});
    g.output("out");
    return g.bytes();
  };
  const result padded = import(build(true), scaled()), own = import(build(false), scaled());
  ASSERT_EQ(padded.status, 0) << padded.error;
  ASSERT_EQ(own.status, 0) << own.error;
  EXPECT_EQ(padded.image, own.image);
  expect_matches_opencv(build(true), padded, {1, 3, 9, 11}, false, {"out"});
}

// A classifier's end: global pooling, then Flatten and Gemm, or Squeeze
// (its axes an attribute, or an input from operator set 13 on, which OpenCV
// 4.6 does not read: that form must give the attribute form's image) and
// MatMul with a bias Add on the row.
TEST(GraphPreparation, GemmAndMatMulAfterGlobalPooling) {
  auto build = [](int form) {
    graph g(form == 2 ? 13 : 11);
    g.input("x", {1, 3, 8, 10});
    g.conv("x", 3, 16, 3, 1, "c");
    g.node("Relu", {"c"}, "r");
    g.node("GlobalAveragePool", {"r"}, "gap");
    if (form == 0) {
      g.node("Flatten", {"gap"}, "row");
      auto *gm = g.node("Gemm", {"row", g.weights({10, 16}, 0.5f), g.weights({10}, 0.3f)}, "out");
      integer(gm, "transB", 1);
    } else {
      if (form == 2) g.node("Squeeze", {"gap", g.i64({2, 3})}, "row");
      else ints(g.node("Squeeze", {"gap"}, "row"), "axes", {2, 3});
      g.node("MatMul", {"row", g.weights({16, 10}, 0.5f)}, "mm");
      g.node("Add", {"mm", g.weights({10}, 0.3f)}, "out");
    }
    g.output("out");
    return g.bytes();
  };
  for (int form = 0; form < 2; ++form) {
    SCOPED_TRACE(form);
    const result r = import(build(form), scaled());
    expect_matches_opencv(build(form), r, {1, 3, 8, 10}, false, {"out"});
  }
  const result attr_form = import(build(1), scaled()), input_form = import(build(2), scaled());
  ASSERT_EQ(input_form.status, 0) << input_form.error;
  EXPECT_EQ(input_form.image, attr_form.image);
}

// Unsqueeze back to 4-d after a Gemm, then a 1x1 convolution, in both forms
// (which OpenCV 4.6 does not read for two axes): the image of a Reshape to
// [1, 8, 1, 1], which OpenCV reads.
TEST(GraphPreparation, UnsqueezeInBothForms) {
  auto build = [](int opset, bool reshape) {
    graph g(opset);
    g.input("x", {1, 3, 6, 6});
    g.node("GlobalAveragePool", {"x"}, "gap");
    g.node("Flatten", {"gap"}, "row");
    auto *gm = g.node("Gemm", {"row", g.weights({8, 3}, 0.5f), g.weights({8}, 0.3f)}, "fc");
    integer(gm, "transB", 1);
    if (reshape) g.node("Reshape", {"fc", g.i64({1, 8, 1, 1})}, "u");
    else if (opset < 13) ints(g.node("Unsqueeze", {"fc"}, "u"), "axes", {2, 3});
    else g.node("Unsqueeze", {"fc", g.i64({2, 3})}, "u");
    g.conv("u", 8, 4, 1, 0, "out");
    g.output("out");
    return g.bytes();
  };
  const result reshaped = import(build(13, true), scaled());
  expect_matches_opencv(build(13, true), reshaped, {1, 3, 6, 6}, false, {"out"});
  for (int opset : {11, 13}) {
    SCOPED_TRACE(opset);
    const result r = import(build(opset, false), scaled());
    ASSERT_EQ(r.status, 0) << r.error;
    EXPECT_EQ(r.image, reshaped.image);
  }
}

// Slice and Split of channels, as a 1x1 convolution that copies them; the
// split's sizes as an attribute (operator set 11, compared with OpenCV) and
// as an input (13, the same image).
TEST(GraphPreparation, ChannelSliceAndSplit) {
  auto build = [](int opset) {
    graph g(opset);
    g.input("x", {1, 3, 7, 9});
    g.conv("x", 3, 8, 3, 1, "c");
    g.node("Slice", {"c", g.i64({2}), g.i64({7}), g.i64({1})}, "mid");
    onnx::NodeProto *sp;
    if (opset < 13) {
      sp = g.node("Split", {"c"}, "a");
      ints(sp, "split", {3, 5});
    } else {
      sp = g.node("Split", {"c", g.i64({3, 5})}, "a");
    }
    sp->add_output("b");
    integer(sp, "axis", 1);
    g.conv("mid", 5, 2, 1, 0, "from_mid");
    g.conv("b", 5, 2, 3, 1, "from_b");
    g.node("Add", {"from_mid", "from_b"}, "sum");
    g.output("a");
    g.output("sum");
    return g.bytes();
  };
  const result r = import(build(11), scaled());
  expect_matches_opencv(build(11), r, {1, 3, 7, 9}, false, {"a", "sum"});
  const result input_form = import(build(13), scaled());
  ASSERT_EQ(input_form.status, 0) << input_form.error;
  EXPECT_EQ(input_form.image, r.image);
}

// Forms the engine's layers hold exactly: a constant minus a tensor and Neg
// (a scale and shift per channel), HardSigmoid (the same and a clamp),
// ReduceMean and ReduceMax over height and width (global pooling), with
// and without the reduced dimensions (the image of GlobalMaxPool and
// Flatten).
TEST(GraphPreparation, ScaleShiftClampAndReductionForms) {
  auto build = [](bool reduce_max) {
    graph g(13);
    g.input("x", {1, 3, 8, 10});
    g.conv("x", 3, 6, 3, 1, "c");
    g.node("Sub", {g.weights({6, 1, 1}, 0.5f), "c"}, "flipped");
    g.node("Neg", {"flipped"}, "neg");
    auto *hs = g.node("HardSigmoid", {"neg"}, "gate");
    auto *al = hs->add_attribute();
    al->set_name("alpha");
    al->set_type(onnx::AttributeProto::FLOAT);
    al->set_f(0.25f);
    ints(g.node("ReduceMean", {"neg"}, "mean"), "axes", {-2, -1});
    if (reduce_max) {
      auto *rm = g.node("ReduceMax", {"gate"}, "peak");
      ints(rm, "axes", {2, 3});
      integer(rm, "keepdims", 0);
    } else {
      g.node("GlobalMaxPool", {"gate"}, "peak4");
      g.node("Flatten", {"peak4"}, "peak");
    }
    auto *gm = g.node("Gemm", {"peak", g.weights({4, 6}, 0.5f), g.weights({4}, 0.2f)}, "fc");
    integer(gm, "transB", 1);
    g.output("gate");
    g.output("mean");
    g.output("fc");
    return g.bytes();
  };
  const result r = import(build(false), scaled());
  expect_matches_opencv(build(false), r, {1, 3, 8, 10}, false, {"gate", "mean", "fc"});
  const result reduce_max = import(build(true), scaled());
  ASSERT_EQ(reduce_max.status, 0) << reduce_max.error;
  EXPECT_EQ(reduce_max.image, r.image);
  expect_matches_opencv(build(true), reduce_max, {1, 3, 8, 10}, false, {"gate", "mean", "fc"});
}

// A deep network of positive weights: the weights' bound (and the real
// values) reach 1e14, far beyond 16 bits of unit steps. Without calibration
// it imports with coarse steps, says how coarse, and still matches float
// (the last weight, 2^-40, is exact in 8 bits: what remains is the steps').
TEST(GraphPreparation, WideWeightsBoundImportsWithCoarseScales) {
  graph g(13);
  g.input("x", {1, 1, 8, 8});
  std::string cur = "x";
  int ic = 1;
  for (int l = 0; l < 6; ++l) {
    const int n = 16 * ic * 9;
    auto *c = g.node("Conv", {cur, g.floats({16, ic, 3, 3}, std::vector<float>(static_cast<size_t>(n), 1.0f))},
                     "c" + std::to_string(l));
    ints(c, "kernel_shape", {3, 3});
    ints(c, "pads", {1, 1, 1, 1});
    cur = "c" + std::to_string(l);
    ic = 16;
  }
  auto *last = g.node("Conv", {cur, g.floats({1, 16, 1, 1}, std::vector<float>(16, ldexpf(1.0f, -40)))}, "out");
  ints(last, "kernel_shape", {1, 1});
  g.output("out");
  model_import::options opt;
  const result r = import(g.bytes(), opt);
  ASSERT_EQ(r.status, 0) << r.error;
  EXPECT_LT(r.rep.coarsest_bits, -20);
  EXPECT_GT(r.rep.widest_range, 1e13);
  EXPECT_EQ(r.rep.widest_tensor, "c5");
  // OpenCV sees the bytes themselves (scale 1).
  zelk_nnie::network net;
  ASSERT_EQ(zelk_nnie::parse_network(r.image.data(), static_cast<uint32_t>(r.image.size()), &net), zelk_nnie::PARSE_OK);
  std::vector<uint8_t> planes(64);
  for (size_t i = 0; i < planes.size(); ++i) planes[i] = static_cast<uint8_t>((i * 37) % 256);
  const uint8_t *inputs[1] = {planes.data()};
  const uint32_t stride[1] = {8};
  std::vector<std::vector<int32_t>> ours;
  zelk_nnie::run_segment(net.segs[0], inputs, stride, &ours);
  const int dims[4] = {1, 1, 8, 8};
  cv::Mat blob(4, dims, CV_32F);
  for (size_t i = 0; i < planes.size(); ++i) blob.ptr<float>()[i] = planes[i];
  const std::string bytes = g.bytes();
  cv::dnn::Net ref = cv::dnn::readNetFromONNX(bytes.data(), bytes.size());
  ref.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
  ref.setInput(blob);
  const cv::Mat t = ref.forward("out");
  ASSERT_EQ(t.total(), ours[0].size());
  double worst = 0, largest = 0;
  for (size_t i = 0; i < ours[0].size(); ++i) {
    worst = std::max(worst, fabs(ours[0][i] / 4096.0 - t.ptr<float>()[i]));
    largest = std::max(largest, static_cast<double>(fabs(t.ptr<float>()[i])));
  }
  EXPECT_GT(largest, 100.0);
  EXPECT_LE(worst, r.rep.outputs[0].bound + 1e-5 * largest);
  EXPECT_LT(worst, 1e-3 * largest);
}

// A range beyond even the widest steps is refused naming --calibrate.
TEST(GraphPreparation, RangeBeyondTheWidestStepsNamesCalibrate) {
  graph g(13);
  g.input("x", {1, 3, 4, 4});
  auto *c = g.node("Conv", {"x", g.floats({2, 3, 1, 1}, {1e25f, 0, 0, 0, 0, 0})}, "big");
  ints(c, "kernel_shape", {1, 1});
  g.output("big");
  const result r = import(g.bytes());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.error.find("Conv node \"big\": its values reach 2.55e+27, beyond the engine's fixed-point range"),
            std::string::npos)
      << r.error;
  EXPECT_NE(r.error.find("--calibrate DIR"), std::string::npos) << r.error;
}

// What the engine cannot express: the node, the operator, what is missing.
TEST(GraphPreparation, RefusalsNameNodeOperatorAndWhatIsMissing) {
  struct refusal {
    const char *what;
    std::function<void(graph &)> build;  // on "c" (1x3x6x8 after a conv), output "y"
    const char *expect;
  };
  const std::vector<refusal> cases = {
      {"reflection padding",
       [](graph &g) {
         auto *p = g.node("Pad", {"c", g.i64({0, 0, 1, 1, 0, 0, 1, 1})}, "y");
         auto *a = p->add_attribute();
         a->set_name("mode");
         a->set_type(onnx::AttributeProto::STRING);
         a->set_s("reflect");
       },
       "Pad node \"y\": mode \"reflect\" is not supported"},
      {"negative pads",
       [](graph &g) { g.node("Pad", {"c", g.i64({0, 0, -1, 0, 0, 0, 0, 0})}, "y"); },
       "Pad node \"y\": pads must be within 0..64 (cropping needs a crop operation"},
      {"slice of height",
       [](graph &g) { g.node("Slice", {"c", g.i64({1}), g.i64({4}), g.i64({2})}, "y"); },
       "Slice node \"y\": slicing the height is not supported (only channels"},
      {"split of width",
       [](graph &g) {
         auto *s = g.node("Split", {"c"}, "y");
         s->add_output("y2");
         integer(s, "axis", 3);
       },
       "Split node \"y\": only splitting channels (axis 1) is supported"},
      {"constant varying in a channel",
       [](graph &g) {
         std::vector<float> v(48, 0.0f);
         v[5] = 1.0f;
         integer(g.node("Concat", {"c", g.floats({1, 1, 6, 8}, v)}, "y"), "axis", 1);
       },
       "Concat node \"y\": constant input \"w2\" varies within a channel"},
      {"matrix product of two computed tensors",
       [](graph &g) {
         g.node("Flatten", {"c"}, "row");
         g.node("MatMul", {"row", "row"}, "y");
       },
       "MatMul node \"y\": the second input must be a constant"},
      {"integer cast of computed data",
       [](graph &g) { integer(g.node("Cast", {"c"}, "y"), "to", onnx::TensorProto::INT32); },
       "Cast node \"y\": a cast of computed data to element type 6 is not supported"},
      {"shape arithmetic out of range",
       [](graph &g) {
         g.node("Shape", {"c"}, "s");
         integer(g.node("Gather", {"s", g.i64({7})}, "bad"), "axis", 0);
         g.node("Reshape", {"c", "bad"}, "y");
       },
       "Gather node \"bad\": index 7 is out of range"},
      {"unknown operator with unknown attributes: the operator first",
       [](graph &g) { integer(g.node("LRN", {"c"}, "y"), "size", 3); },
       "LRN node \"y\": operator \"LRN\" is not supported (the engine has no layer for it)"},
      {"shape operator on computed data",
       [](graph &g) { integer(g.node("Gather", {"c", g.i64({0})}, "y"), "axis", 1); },
       "Gather node \"y\": operator \"Gather\" is supported on constants only (shape arithmetic); input \"c\" is computed data"},
      {"unknown operator after folding",
       [](graph &g) { g.node("Hardmax", {"c"}, "y"); },
       "Hardmax node \"y\": operator \"Hardmax\" is not supported"},
  };
  for (const refusal &rc : cases) {
    SCOPED_TRACE(rc.what);
    graph g(13);
    g.input("x", {1, 3, 6, 8});
    g.conv("x", 3, 3, 3, 1, "c");
    rc.build(g);
    g.output("y");
    const result r = import(g.bytes());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.error.find(rc.expect), std::string::npos) << r.error;
    EXPECT_TRUE(r.image.empty());
  }
}

// Constant nodes and dead branches: a Constant node's tensor is a weight, a
// branch nothing reads (with an operator the importer does not know) is
// left out: the image is the one without it.
TEST(GraphPreparation, ConstantNodesAndDeadBranches) {
  auto build = [](bool dead) {
    graph g(13);
    g.input("x", {1, 3, 6, 8});
    auto *k = g.node("Constant", {}, "wk");
    auto *a = k->add_attribute();
    a->set_name("value");
    a->set_type(onnx::AttributeProto::TENSOR);
    auto *t = a->mutable_t();
    t->set_data_type(onnx::TensorProto::FLOAT);
    for (int d : {4, 3, 1, 1}) t->add_dims(d);
    for (int i = 0; i < 12; ++i) t->add_float_data(0.1f * static_cast<float>(i % 5) - 0.2f);
    auto *c = g.node("Conv", {"x", "wk"}, "out");
    ints(c, "kernel_shape", {1, 1});
    if (dead) g.node("NonMaxSuppression", {"out"}, "unused");
    g.output("out");
    return g.bytes();
  };
  const result with_dead = import(build(true), scaled());
  ASSERT_EQ(with_dead.status, 0) << with_dead.error;
  const result plain = import(build(false), scaled());
  EXPECT_EQ(with_dead.image, plain.image);
  expect_matches_opencv(build(false), plain, {1, 3, 6, 8}, false, {"out"});
}

}  // namespace

// Sigmoid becomes the engine's logistic (a version-3 layer): after a
// convolution, read by another, and on a row of values after Gemm; each
// against OpenCV within the reported bound.
TEST(GraphPreparation, SigmoidIsTheEnginesLogistic) {
  graph g(13);
  g.input("x", {1, 3, 9, 11});
  g.conv("x", 3, 6, 3, 1, "c");
  g.node("Sigmoid", {"c"}, "s");
  g.conv("s", 6, 4, 1, 0, "d");
  g.node("GlobalAveragePool", {"d"}, "gp");
  g.node("Flatten", {"gp"}, "row");
  auto *gm = g.node("Gemm", {"row", g.weights({5, 4}, 2.0f), g.weights({5}, 0.5f)}, "fc");
  integer(gm, "transB", 1);
  g.node("Sigmoid", {"fc"}, "p");
  g.output("s");
  g.output("d");
  g.output("p");
  const result r = import(g.bytes(), scaled());
  ASSERT_EQ(r.status, 0) << r.error;
  ASSERT_GE(r.image.size(), 6u);
  EXPECT_EQ(r.image[4], zelk_nnie::IMAGE_VERSION_3);
  zelk_nnie::network net;
  ASSERT_EQ(zelk_nnie::parse_network(r.image.data(), static_cast<uint32_t>(r.image.size()), &net), zelk_nnie::PARSE_OK);
  size_t logistic = 0;
  for (const zelk_nnie::layer &l : net.segs[0].layers) logistic += l.op == zelk_nnie::OP_SIGMOID;
  EXPECT_EQ(logistic, 2u);
  expect_matches_opencv(g.bytes(), r, {1, 3, 9, 11}, false, {"s", "d", "p"});
}

// Products of two computed tensors become the engine's product layer: the
// SiLU form exporters write (x times Sigmoid(x)), HardSwish (x times its
// hard logistic) and a squeeze-and-excitation gate (one value per channel
// times every position, either operand order); each against OpenCV within
// the reported bound.
TEST(GraphPreparation, ProductsOfComputedTensors) {
  graph g(14);
  g.input("x", {1, 3, 9, 11});
  g.conv("x", 3, 6, 3, 1, "c");
  g.node("Sigmoid", {"c"}, "s");
  g.node("Mul", {"c", "s"}, "silu");
  g.node("HardSwish", {"c"}, "hswish");
  g.node("GlobalAveragePool", {"silu"}, "squeeze");
  g.conv("squeeze", 6, 6, 1, 0, "excite");
  g.node("Sigmoid", {"excite"}, "gate");
  g.node("Mul", {"gate", "hswish"}, "scaled");
  g.output("silu");
  g.output("hswish");
  g.output("scaled");
  const result r = import(g.bytes(), scaled());
  ASSERT_EQ(r.status, 0) << r.error;
  ASSERT_GE(r.image.size(), 6u);
  EXPECT_EQ(r.image[4], zelk_nnie::IMAGE_VERSION_3);
  zelk_nnie::network net;
  ASSERT_EQ(zelk_nnie::parse_network(r.image.data(), static_cast<uint32_t>(r.image.size()), &net), zelk_nnie::PARSE_OK);
  size_t products = 0, per_channel = 0;
  for (const zelk_nnie::layer &l : net.segs[0].layers)
    if (l.op == zelk_nnie::OP_PRODUCT) {
      ++products;
      per_channel += l.p[3] == 1;
    }
  EXPECT_EQ(products, 3u);
  EXPECT_EQ(per_channel, 1u);
  expect_matches_opencv(g.bytes(), r, {1, 3, 9, 11}, false, {"silu", "hswish", "scaled"});
}

// What the product layer cannot follow is refused naming the node.
TEST(GraphPreparation, ProductsOfOtherShapesAreRefused) {
  graph g(13);
  g.input("x", {1, 3, 8, 8});
  g.conv("x", 3, 4, 3, 1, "c");
  auto *mp = g.node("MaxPool", {"c"}, "half");
  ints(mp, "kernel_shape", {2, 2});
  ints(mp, "strides", {2, 2});
  g.node("Mul", {"c", "half"}, "prod");
  g.output("prod");
  const result r = import(g.bytes(), scaled());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.error.find("Mul node \"prod\": its inputs must have one shape, or one of them one value per channel"),
            std::string::npos)
      << r.error;
  EXPECT_TRUE(r.image.empty());
}

// Add of a computed value per channel to every position is the engine's
// per-channel addition, against OpenCV; the other operand order (which
// OpenCV 4.6 does not broadcast) gives the same image.
TEST(GraphPreparation, AddOfAValuePerChannel) {
  auto build = [](bool swapped) {
    graph g(13);
    g.input("x", {1, 3, 9, 11});
    g.conv("x", 3, 6, 3, 1, "c");
    g.node("GlobalAveragePool", {"c"}, "mean");
    g.conv("mean", 6, 6, 1, 0, "shift");
    g.node("Add", swapped ? std::vector<std::string>{"shift", "c"} : std::vector<std::string>{"c", "shift"}, "a");
    g.output("a");
    return g.bytes();
  };
  const result r = import(build(false), scaled());
  ASSERT_EQ(r.status, 0) << r.error;
  EXPECT_EQ(r.image[4], zelk_nnie::IMAGE_VERSION_3);
  zelk_nnie::network net;
  ASSERT_EQ(zelk_nnie::parse_network(r.image.data(), static_cast<uint32_t>(r.image.size()), &net), zelk_nnie::PARSE_OK);
  size_t per_channel = 0;
  for (const zelk_nnie::layer &l : net.segs[0].layers) per_channel += l.op == zelk_nnie::OP_ADD && l.p[0] == 1;
  EXPECT_EQ(per_channel, 1u);
  expect_matches_opencv(build(false), r, {1, 3, 9, 11}, false, {"a"});
  const result swapped = import(build(true), scaled());
  ASSERT_EQ(swapped.status, 0) << swapped.error;
  EXPECT_EQ(swapped.image, r.image);
}

// ONNX's Resize of one plane of `in` (h x w) to oh x ow, written from the
// operator's definition: the source coordinate by the coordinate rule,
// nearest by the rounding rule, linear between the two neighbours
// (coordinates clamped to the plane).
std::vector<double> onnx_resize(const float *in, int h, int w, int oh, int ow, const std::string &mode,
                                const std::string &coords, const std::string &nearest) {
  auto source = [&](int x, int n_in, int n_out) {
    const double scale = static_cast<double>(n_out) / n_in;
    if (coords == "half_pixel") return (x + 0.5) / scale - 0.5;
    if (coords == "pytorch_half_pixel") return n_out > 1 ? (x + 0.5) / scale - 0.5 : 0.0;
    if (coords == "align_corners") return n_out == 1 ? 0.0 : x * (n_in - 1.0) / (n_out - 1.0);
    return x / scale;  // asymmetric
  };
  auto pick = [&](double s, int n_in) {
    double r;
    if (nearest == "floor") r = floor(s);
    else if (nearest == "ceil") r = ceil(s);
    else if (s - floor(s) == 0.5) r = nearest == "round_prefer_floor" ? floor(s) : ceil(s);
    else r = floor(s + 0.5);
    return static_cast<int>(std::min(std::max(r, 0.0), n_in - 1.0));
  };
  std::vector<double> out;
  for (int y = 0; y < oh; ++y)
    for (int x = 0; x < ow; ++x) {
      const double sy = source(y, h, oh), sx = source(x, w, ow);
      if (mode == "nearest") {
        out.push_back(in[pick(sy, h) * w + pick(sx, w)]);
        continue;
      }
      const double cy = std::min(std::max(sy, 0.0), h - 1.0), cx = std::min(std::max(sx, 0.0), w - 1.0);
      const int y0 = static_cast<int>(floor(cy)), x0 = static_cast<int>(floor(cx));
      const int y1 = std::min(y0 + 1, h - 1), x1 = std::min(x0 + 1, w - 1);
      const double fy = cy - y0, fx = cx - x0;
      out.push_back((1 - fy) * ((1 - fx) * in[y0 * w + x0] + fx * in[y0 * w + x1]) +
                    fy * ((1 - fx) * in[y1 * w + x0] + fx * in[y1 * w + x1]));
    }
  return out;
}

// Resize to sizes that are no integer factor, nearest (with the ONNX
// coordinate and rounding rules) and linear, becomes the engine's table
// resize. Each against OpenCV within the reported bound where OpenCV 4.6
// follows the rule; every one also against the operator's definition
// applied to OpenCV's convolution output.
TEST(GraphPreparation, ResizeToAnySizeNearestAndLinear) {
  struct row {
    const char *mode, *coords, *nearest;
    int64_t h, w;
    bool opencv;  // OpenCV 4.6 resizes by this rule
  } rows[] = {
      {"nearest", "asymmetric", "floor", 13, 7, true},
      {"nearest", "half_pixel", "round_prefer_floor", 14, 17, false},
      {"nearest", "half_pixel", "round_prefer_ceil", 4, 5, false},
      {"nearest", "align_corners", "round_prefer_floor", 9, 20, false},
      {"nearest", "asymmetric", "ceil", 10, 11, false},
      {"linear", "half_pixel", "round_prefer_floor", 14, 17, true},
      {"linear", "align_corners", "round_prefer_floor", 11, 5, true},
      {"linear", "asymmetric", "round_prefer_floor", 12, 16, true},
      {"linear", "pytorch_half_pixel", "round_prefer_floor", 1, 10, false},
  };
  for (const row &c : rows) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.coords + " " + c.nearest + " to " + std::to_string(c.h) + "x" +
                 std::to_string(c.w));
    graph g(13);
    g.input("x", {1, 3, 6, 8});
    g.conv("x", 3, 4, 3, 1, "c");
    auto *rs = g.node("Resize", {"c", "", "", g.i64({1, 4, c.h, c.w})}, "r");
    auto mode = [&](const char *name, const char *v) {
      auto *a = rs->add_attribute();
      a->set_name(name);
      a->set_type(onnx::AttributeProto::STRING);
      a->set_s(v);
    };
    mode("mode", c.mode);
    mode("coordinate_transformation_mode", c.coords);
    mode("nearest_mode", c.nearest);
    g.output("r");
    g.output("c");
    const result r = import(g.bytes(), scaled());
    ASSERT_EQ(r.status, 0) << r.error;
    zelk_nnie::network net;
    ASSERT_EQ(zelk_nnie::parse_network(r.image.data(), static_cast<uint32_t>(r.image.size()), &net), zelk_nnie::PARSE_OK);
    size_t resize = 0;
    for (const zelk_nnie::layer &l : net.segs[0].layers) resize += l.op == zelk_nnie::OP_RESIZE;
    EXPECT_EQ(resize, 1u);
    if (c.opencv) expect_matches_opencv(g.bytes(), r, {1, 3, 6, 8}, false, {"r", "c"});

    // The definition on OpenCV's convolution output.
    std::mt19937 rng(11);
    std::vector<uint8_t> planes(3 * 6 * 8);
    for (uint8_t &v : planes) v = static_cast<uint8_t>(rng() % 256);
    const uint8_t *inputs[1] = {planes.data()};
    const uint32_t stride[1] = {8};
    std::vector<std::vector<int32_t>> ours;
    zelk_nnie::run_segment(net.segs[0], inputs, stride, &ours);
    ASSERT_EQ(ours.size(), 2u);
    const int dims[4] = {1, 3, 6, 8};
    cv::Mat blob(4, dims, CV_32F);
    for (size_t i = 0; i < planes.size(); ++i) blob.ptr<float>()[i] = planes[i] / 255.0f;
    const std::string bytes = g.bytes();
    cv::dnn::Net ref = cv::dnn::readNetFromONNX(bytes.data(), bytes.size());
    ref.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    ref.setInput(blob);
    cv::Mat conv = ref.forward("c");
    if (!conv.isContinuous()) conv = conv.clone();
    ASSERT_EQ(conv.total(), 4u * 48);
    ASSERT_EQ(ours[0].size(), static_cast<size_t>(4 * c.h * c.w));
    double worst = 0, largest = 0;
    for (int ch = 0; ch < 4; ++ch) {
      const std::vector<double> want =
          onnx_resize(conv.ptr<float>() + ch * 48, 6, 8, static_cast<int>(c.h), static_cast<int>(c.w), c.mode, c.coords,
                      c.nearest);
      for (size_t i = 0; i < want.size(); ++i) {
        worst = std::max(worst, fabs(ours[0][ch * want.size() + i] / 4096.0 - want[i]));
        largest = std::max(largest, fabs(want[i]));
      }
    }
    EXPECT_LE(worst, r.rep.outputs[0].bound + 1e-5 * (1 + largest));
    EXPECT_GT(largest, 4 * r.rep.outputs[0].bound);
  }
}

// Softmax over channels (axis 1 of NCHW, as detector heads end) and over a
// row's values (a classifier's end, opset 11's default axis) is the engine's
// softmax; against OpenCV. Other axes are refused naming the node.
TEST(GraphPreparation, SoftmaxOverChannels) {
  graph g(13);
  g.input("x", {1, 3, 9, 11});
  g.conv("x", 3, 6, 3, 1, "c");
  integer(g.node("Softmax", {"c"}, "p"), "axis", 1);
  g.output("p");
  const result r = import(g.bytes(), scaled());
  ASSERT_EQ(r.status, 0) << r.error;
  EXPECT_EQ(r.image[4], zelk_nnie::IMAGE_VERSION_3);
  zelk_nnie::network net;
  ASSERT_EQ(zelk_nnie::parse_network(r.image.data(), static_cast<uint32_t>(r.image.size()), &net), zelk_nnie::PARSE_OK);
  size_t softmax = 0;
  for (const zelk_nnie::layer &l : net.segs[0].layers) softmax += l.op == zelk_nnie::OP_SOFTMAX;
  EXPECT_EQ(softmax, 1u);
  expect_matches_opencv(g.bytes(), r, {1, 3, 9, 11}, false, {"p"});

  graph row(11);
  row.input("x", {1, 3, 6, 8});
  row.conv("x", 3, 4, 3, 1, "c");
  row.node("GlobalAveragePool", {"c"}, "gp");
  row.node("Flatten", {"gp"}, "flat");
  auto *gm = row.node("Gemm", {"flat", row.weights({5, 4}, 1.0f), row.weights({5}, 0.5f)}, "fc");
  integer(gm, "transB", 1);
  row.node("Softmax", {"fc"}, "prob");
  row.output("prob");
  const result rr = import(row.bytes(), scaled());
  ASSERT_EQ(rr.status, 0) << rr.error;
  {
    // The bound from the weights is loose for a softmax (a shift of every
    // logit by its own worst case), so besides it the measured error is held
    // to 0.01 against OpenCV's probabilities on several inputs.
    zelk_nnie::network rn;
    ASSERT_EQ(zelk_nnie::parse_network(rr.image.data(), static_cast<uint32_t>(rr.image.size()), &rn),
              zelk_nnie::PARSE_OK);
    const std::string bytes = row.bytes();
    cv::dnn::Net ref = cv::dnn::readNetFromONNX(bytes.data(), bytes.size());
    ref.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    std::mt19937 rng(21);
    double worst = 0, largest = 0;
    for (int pic = 0; pic < 8; ++pic) {
      std::vector<uint8_t> planes(3 * 48);
      for (uint8_t &v : planes) v = static_cast<uint8_t>(rng() % 256);
      const uint8_t *inputs[1] = {planes.data()};
      const uint32_t stride[1] = {8};
      std::vector<std::vector<int32_t>> ours;
      zelk_nnie::run_segment(rn.segs[0], inputs, stride, &ours);
      ASSERT_EQ(ours.size(), 1u);
      ASSERT_EQ(ours[0].size(), 5u);
      const int dims[4] = {1, 3, 6, 8};
      cv::Mat blob(4, dims, CV_32F);
      for (size_t i = 0; i < planes.size(); ++i) blob.ptr<float>()[i] = planes[i] / 255.0f;
      ref.setInput(blob);
      cv::Mat t = ref.forward("prob");
      if (!t.isContinuous()) t = t.clone();
      ASSERT_EQ(t.total(), 5u);
      double sum = 0;
      for (size_t i = 0; i < 5; ++i) {
        worst = std::max(worst, fabs(ours[0][i] / 4096.0 - t.ptr<float>()[i]));
        largest = std::max(largest, static_cast<double>(t.ptr<float>()[i]));
        sum += ours[0][i] / 4096.0;
      }
      EXPECT_NEAR(sum, 1.0, 5 * ldexp(1.0, -12)) << "the probabilities sum to 1";
    }
    printf("row softmax: largest error %.5f (bound %.4f), largest probability %.3f\n", worst, rr.rep.outputs[0].bound,
           largest);
    EXPECT_LE(worst, rr.rep.outputs[0].bound);
    EXPECT_LT(worst, 0.01);
    EXPECT_GT(largest, 0.3);
  }

  graph other(13);
  other.input("x", {1, 3, 6, 8});
  other.conv("x", 3, 4, 3, 1, "c");
  integer(other.node("Softmax", {"c"}, "bad"), "axis", 3);
  other.output("bad");
  const result refused = import(other.bytes(), scaled());
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.error.find("Softmax node \"bad\": only the softmax over channels"), std::string::npos)
      << refused.error;
}

// The resize's sizes, scales and modes are checked before any table is
// made: each refusal names the node and the reason, and writes nothing.
TEST(GraphPreparation, ResizeBeyondTheEnginesRangeIsRefused) {
  struct row {
    const char *what;
    std::function<void(graph &)> resize;
    const char *expect;
  } rows[] = {
      {"a size of 0", [](graph &g) { g.node("Resize", {"c", "", "", g.i64({1, 4, 0, 5})}, "r"); },
       "sizes must be whole numbers from 1 to 65535"},
      {"a size beyond 65535", [](graph &g) { g.node("Resize", {"c", "", "", g.i64({1, 4, 70000, 5})}, "r"); },
       "sizes must be whole numbers from 1 to 65535"},
      {"channels resized", [](graph &g) { g.node("Resize", {"c", "", "", g.i64({1, 8, 6, 8})}, "r"); },
       "sizes may change only height and width"},
      {"a negative scale",
       [](graph &g) { g.node("Resize", {"c", "", g.floats({4}, {1, 1, -2, 2})}, "r"); },
       "its scales must lie in (0, 4096]"},
      {"a scale above 4096",
       [](graph &g) { g.node("Resize", {"c", "", g.floats({4}, {1, 1, 5000, 1})}, "r"); },
       "its scales must lie in (0, 4096]"},
      {"a scale to nothing", [](graph &g) { g.node("Resize", {"c", "", g.floats({4}, {1, 1, 0.1f, 1})}, "r"); },
       "its output size is beyond 1 ... 65535"},
      {"cubic",
       [](graph &g) {
         auto *n = g.node("Resize", {"c", "", g.floats({4}, {1, 1, 2, 2})}, "r");
         auto *a = n->add_attribute();
         a->set_name("mode");
         a->set_type(onnx::AttributeProto::STRING);
         a->set_s("cubic");
       },
       "mode \"cubic\" is not supported (nearest and linear are)"},
      {"crop and resize",
       [](graph &g) {
         auto *n = g.node("Resize", {"c", "", g.floats({4}, {1, 1, 1.5f, 1.5f})}, "r");
         auto *a = n->add_attribute();
         a->set_name("coordinate_transformation_mode");
         a->set_type(onnx::AttributeProto::STRING);
         a->set_s("tf_crop_and_resize");
       },
       "coordinate_transformation_mode \"tf_crop_and_resize\" is not supported"},
  };
  for (const row &c : rows) {
    SCOPED_TRACE(c.what);
    graph g(13);
    g.input("x", {1, 3, 6, 8});
    g.conv("x", 3, 4, 3, 1, "c");
    c.resize(g);
    g.output("r");
    const result r = import(g.bytes(), scaled());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.error.find(std::string("Resize node \"r\": ") + c.expect), std::string::npos) << r.error;
    EXPECT_TRUE(r.image.empty());
  }
}
