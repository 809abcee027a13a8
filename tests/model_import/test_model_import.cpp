// The importer and the engine's reference arithmetic against OpenCV's DNN
// module on generated ONNX graphs (onnx_gen, at build time), and the
// importer's refusals.
#include <math.h>
#include <stdio.h>

#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <onnx/onnx_pb.h>
#include <opencv2/dnn.hpp>

#include "host/model_import/model_import.h"
#include "onnx_nodes.h"
#include "nnie_net.h"

namespace {

std::string slurp(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The engine's outputs for one image of 8-bit planes (c x h rows of w bytes).
std::vector<std::vector<int32_t>> run_ours(const zelk_nnie::segment &seg, const std::vector<uint8_t> &planes) {
  const uint8_t *inputs[1] = {planes.data()};
  const uint32_t stride[1] = {seg.src[0].width};
  std::vector<std::vector<int32_t>> ours;
  zelk_nnie::run_segment(seg, inputs, stride, &ours);
  return ours;
}

// A float blob of the input node's shape, 1 x c x h x w, for OpenCV.
cv::Mat input_blob(const zelk_nnie::node &in) {
  const int dims[4] = {1, static_cast<int>(in.chn), static_cast<int>(in.height), static_cast<int>(in.width)};
  return cv::Mat(4, dims, CV_32F);
}

struct gen_case {
  std::string file;
  bool rgb;
  double mean, scale;
  std::vector<std::pair<std::string, double>> outs;  // tensor, bound
  // Per output: the graph output OpenCV gives when the cut is before a
  // sigmoid the export appended (compared through its logit), else empty.
  std::vector<std::string> sigmoid_of;
};

std::vector<gen_case> load_cases() {
  std::vector<gen_case> v;
  std::ifstream f(std::string(ONNX_CASES) + "/cases.txt");
  std::string line;
  while (std::getline(f, line)) {
    std::stringstream ss(line);
    gen_case c;
    int rgb = 0;
    ss >> c.file >> rgb >> c.mean >> c.scale;
    c.rgb = rgb != 0;
    std::string o;
    while (ss >> o) {
      const size_t eq = o.find('=');
      std::string t = o.substr(0, eq);
      const size_t at = t.find('@');
      c.sigmoid_of.push_back(at == std::string::npos ? std::string() : t.substr(at + 1));
      c.outs.emplace_back(t.substr(0, at), atof(o.c_str() + eq + 1));
    }
    v.push_back(c);
  }
  return v;
}

// Every generated graph through image format version 2, against OpenCV's
// float arithmetic. The bound of each output is the importer's report of
// the scales it chose (report::output::bound), derived layer by layer (see
// host/model_import/quantise.cpp): with e_x the error of a layer's input,
// M_c the weights' bound of input channel c, w^ the 8-bit weight's value
// (its integer / 2^fw, fw per output channel), b^ the bias at the
// accumulator's 2^-(f_x + fw) and f_y the output's fractional bits,
//   convolution: max over channels of sum |w^| e_x + sum |w^ - w| M_c
//                + |b^ - b| + 2^-(f_y + 1) when the channel's shift is > 0;
//   rescale by k^ for k: |k^| e_x + |k^ - k| M + 2^-(f_y + 1) when shifting;
//   average pooling, a rounded clamp: + 2^-(f + 1); leaky ReLU:
//   max(e_x, a^ e_x + |a^ - a| M + 2^-(f + 1)); addition: e_a + e_b; ReLU,
//   max pooling, upsampling, reshape, concatenation: e_x.
// The scales come from the weights alone, which keep every value inside its
// 16 (read by a convolution) or 32 bits, so no saturation breaks the
// induction. OpenCV's own float rounding adds 1e-5 of the largest value.
// (The manifest's bound column is that of the former Q12 format; unused.)
TEST(ModelImport, GeneratedGraphsMatchOpenCvWithinTheFixedPointBound) {
  const std::vector<gen_case> cases = load_cases();
  ASSERT_GE(cases.size(), 18u);
  std::mt19937 rng(7);
  for (const gen_case &c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = std::string(ONNX_CASES) + "/" + c.file;
    model_import::options opt;
    opt.rgb = c.rgb;
    for (int i = 0; i < 3; ++i) {
      opt.mean[i] = static_cast<float>(c.mean);
      opt.scale[i] = static_cast<float>(c.scale);
    }
    for (const auto &o : c.outs) opt.outputs.emplace_back(o.first, o.first);
    std::vector<uint8_t> image;
    std::string err;
    model_import::report rep;
    ASSERT_EQ(model_import::import_onnx(slurp(path), opt, &image, &err, &rep), 0) << err;
    ASSERT_EQ(rep.outputs.size(), c.outs.size());
    zelk_nnie::network net;
    ASSERT_EQ(zelk_nnie::parse_network(image.data(), static_cast<uint32_t>(image.size()), &net), zelk_nnie::PARSE_OK);
    const zelk_nnie::segment &seg = net.segs[0];
    const zelk_nnie::node &in = seg.src[0];

    // The engine's planes are B, G, R bytes; the float network sees them in
    // its own channel order, normalised.
    std::vector<uint8_t> planes(static_cast<size_t>(in.chn) * in.height * in.width);
    std::uniform_int_distribution<int> byte(0, 255);
    for (uint8_t &p : planes) p = static_cast<uint8_t>(byte(rng));
    const std::vector<std::vector<int32_t>> ours = run_ours(seg, planes);

    cv::Mat blob = input_blob(in);
    const size_t plane = static_cast<size_t>(in.height) * in.width;
    for (uint32_t ch = 0; ch < in.chn; ++ch) {
      const uint32_t src = c.rgb ? in.chn - 1 - ch : ch;
      for (size_t i = 0; i < plane; ++i)
        blob.ptr<float>()[ch * plane + i] =
            static_cast<float>((planes[src * plane + i] - c.mean) * c.scale);
    }
    std::vector<std::string> names;
    for (size_t k = 0; k < c.outs.size(); ++k)
      names.push_back(c.sigmoid_of[k].empty() ? c.outs[k].first : c.sigmoid_of[k]);
    std::vector<cv::Mat> theirs;
    try {
      cv::dnn::Net ref = cv::dnn::readNetFromONNX(path);
      ref.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
      ref.setInput(blob);
      ref.forward(theirs, names);
    } catch (const cv::Exception &e) {
      FAIL() << "OpenCV: " << e.what();
    }
    ASSERT_EQ(theirs.size(), c.outs.size());
    ASSERT_EQ(ours.size(), c.outs.size());
    for (size_t k = 0; k < c.outs.size(); ++k) {
      SCOPED_TRACE(c.outs[k].first);
      const cv::Mat t = theirs[k].isContinuous() ? theirs[k] : theirs[k].clone();
      ASSERT_EQ(t.total(), ours[k].size());
      double worst = 0, largest = 0;
      for (size_t i = 0; i < ours[k].size(); ++i) {
        double f = t.ptr<float>()[i];
        if (!c.sigmoid_of[k].empty()) f = log(f / (1 - f));
        worst = std::max(worst, fabs(ours[k][i] / 4096.0 - f));
        largest = std::max(largest, fabs(f));
      }
      // The bound of the chosen scales, plus OpenCV's own float rounding.
      const double bound = rep.outputs[k].bound + 1e-5 * (1 + largest);
      EXPECT_LE(worst, bound) << "largest value " << largest;
      // The outputs carry signal: the bound is small against them (8-bit
      // weights cost up to 1/256 of each term, so the worst case, all terms'
      // errors aligned, is several per cent of the largest value).
      EXPECT_GT(largest, 4 * bound);
    }
  }
}

}  // namespace

namespace {

// A minimal valid graph: input [1,3,8,8] -> Conv 3x3 (4 channels) -> "y".
onnx::ModelProto small_model() {
  onnx::ModelProto m;
  m.set_ir_version(7);
  m.add_opset_import()->set_version(13);
  auto *g = m.mutable_graph();
  onnx_nodes::input(g, "x", 3, 8, 8);
  auto *w = g->add_initializer();
  w->set_name("w");
  w->set_data_type(onnx::TensorProto::FLOAT);
  for (int d : {4, 3, 3, 3}) w->add_dims(d);
  for (int i = 0; i < 4 * 27; ++i) w->add_float_data(0.01f * (i % 7));
  auto *n = g->add_node();
  n->set_op_type("Conv");
  n->set_name("conv1");
  n->add_input("x");
  n->add_input("w");
  n->add_output("y");
  auto *a = n->add_attribute();
  a->set_name("pads");
  a->set_type(onnx::AttributeProto::INTS);
  for (int i = 0; i < 4; ++i) a->add_ints(1);
  g->add_output()->set_name("y");
  return m;
}

onnx::NodeProto *add_node(onnx::ModelProto &m, const char *op, const char *name, const char *in, const char *out) {
  auto *n = m.mutable_graph()->add_node();
  n->set_op_type(op);
  n->set_name(name);
  n->add_input(in);
  n->add_output(out);
  m.mutable_graph()->mutable_output(0)->set_name(out);
  return n;
}

struct refusal_case {
  const char *what;
  std::function<std::string()> bytes;
  std::vector<std::pair<std::string, std::string>> cuts;
  const char *expect;  // part of the message
};

TEST(ModelImport, RefusalsNameTheNodeAndTheReason) {
  const std::string good = small_model().SerializeAsString();
  const std::vector<refusal_case> cases = {
      {"empty file", [] { return std::string(); }, {}, "truncated or corrupt"},
      {"truncated", [&] { return good.substr(0, good.size() / 2); }, {}, "truncated or corrupt"},
      {"not protobuf", [] { return std::string("\xff\xff\xff\xff garbage", 13); }, {}, "truncated or corrupt"},
      {"unknown operator",
       [] {
         auto m = small_model();
         add_node(m, "Hardmax", "head_hardmax", "y", "p");
         return m.SerializeAsString();
       },
       {}, "Hardmax node \"head_hardmax\": operator \"Hardmax\" is not supported"},
      {"unsupported attribute",
       [] {
         auto m = small_model();
         auto *a = m.mutable_graph()->mutable_node(0)->add_attribute();
         a->set_name("fancy");
         return m.SerializeAsString();
       },
       {}, "Conv node \"conv1\": attribute \"fancy\" is not supported"},
      {"unsupported transpose",
       [] {
         auto m = small_model();
         auto *n = add_node(m, "Transpose", "tr", "y", "t");
         auto *a = n->add_attribute();
         a->set_name("perm");
         for (int v : {0, 1, 3, 2}) a->add_ints(v);
         return m.SerializeAsString();
       },
       {}, "Transpose node \"tr\": only the transpose to channels-last"},
      {"too many terms per output",
       [] {
         auto m = small_model();
         auto *g = m.mutable_graph();
         auto *w = g->add_initializer();
         w->set_name("w2");
         w->set_data_type(onnx::TensorProto::FLOAT);
         for (int d : {64, 4, 1, 1}) w->add_dims(d);
         for (int i = 0; i < 64 * 4; ++i) w->add_float_data(0.5f);
         auto *w3 = g->add_initializer();
         w3->set_name("w3");
         w3->set_data_type(onnx::TensorProto::FLOAT);
         for (int d : {1, 64, 33, 33}) w3->add_dims(d);
         for (int i = 0; i < 64 * 33 * 33; ++i) w3->add_float_data(0.0f);
         add_node(m, "Conv", "wide", "y", "y64")->add_input("w2");
         auto *n = add_node(m, "Conv", "big", "y64", "z");
         n->add_input("w3");
         auto *a = n->add_attribute();
         a->set_name("pads");
         for (int i = 0; i < 4; ++i) a->add_ints(16);
         return m.SerializeAsString();
       },
       {}, "Conv node \"big\": 64 input channels x 33x33 kernel exceed the engine's 65536 terms"},
      {"weight out of range",
       [] {
         auto m = small_model();
         m.mutable_graph()->mutable_initializer(0)->set_float_data(5, 1e25f);
         return m.SerializeAsString();
       },
       {}, "Conv node \"conv1\": its values reach 2.55e+27, beyond the engine's fixed-point range"},
      {"negative variance folded into the weights",
       [] {
         auto m = small_model();
         auto *g = m.mutable_graph();
         const char *names[4] = {"s", "b", "mu", "var"};
         for (int k = 0; k < 4; ++k) {
           auto *t = g->add_initializer();
           t->set_name(names[k]);
           t->set_data_type(onnx::TensorProto::FLOAT);
           t->add_dims(4);
           for (int i = 0; i < 4; ++i) t->add_float_data(k == 3 ? -1.0f : 1.0f);
         }
         auto *n = add_node(m, "BatchNormalization", "bn", "y", "z");
         for (const char *x : names) n->add_input(x);
         return m.SerializeAsString();
       },
       {}, "Conv node \"conv1\": its weights (after folding) are not finite"},
      {"initializer shorter than its shape",
       [] {
         auto m = small_model();
         m.mutable_graph()->mutable_initializer(0)->mutable_float_data()->RemoveLast();
         return m.SerializeAsString();
       },
       {}, "initializer \"w\" is not a tensor of numbers"},
      {"weights not constant",
       [] {
         auto m = small_model();
         m.mutable_graph()->mutable_node(0)->set_input(1, "x");
         return m.SerializeAsString();
       },
       {}, "Conv node \"conv1\": the weights must be a constant"},
      {"cut at an unknown tensor", [&] { return good; }, {{"out", "nowhere"}}, "tensor \"nowhere\" is not in the model"},
      {"output name too long", [&] { return good; }, {{std::string(40, 'n'), "y"}}, "must have 1 to 31 characters"},
      {"batch of two",
       [] {
         auto m = small_model();
         m.mutable_graph()->mutable_input(0)->mutable_type()->mutable_tensor_type()->mutable_shape()->mutable_dim(0)->set_dim_value(2);
         return m.SerializeAsString();
       },
       {}, "batch of 2"},
  };
  for (const refusal_case &c : cases) {
    SCOPED_TRACE(c.what);
    model_import::options opt;
    opt.outputs = c.cuts;
    std::vector<uint8_t> image;
    std::string err;
    EXPECT_EQ(model_import::import_onnx(c.bytes(), opt, &image, &err), 1);
    EXPECT_NE(err.find(c.expect), std::string::npos) << err;
    EXPECT_TRUE(image.empty());
  }
  // The unchanged model imports.
  model_import::options opt;
  std::vector<uint8_t> image;
  std::string err;
  EXPECT_EQ(model_import::import_onnx(good, opt, &image, &err), 0) << err;
  EXPECT_FALSE(image.empty());
}

}  // namespace

namespace {

// Five 3 x 3 convolutions of 8 channels with random signs: the weights'
// bound grows by the sum of |w| (about 9) per layer while the values grow by
// about the root of the sum of w^2 (about 1.2), so the bound of the last
// layers is thousands of times their real range, and scales from the
// weights alone waste most of their 16 bits. The weights are multiples of
// 1/512 within +-127/512, which 8-bit weights hold exactly, so what remains
// of the error is the values' rounding, which the scales decide.
std::string deep_model(uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> wd(-127, 127);
  std::uniform_real_distribution<float> bd(-0.1f, 0.1f);
  onnx::ModelProto m;
  m.set_ir_version(7);
  m.add_opset_import()->set_version(13);
  auto *g = m.mutable_graph();
  onnx_nodes::input(g, "x", 3, 20, 28);
  std::string cur = "x";
  int ic = 3;
  for (int l = 0; l < 5; ++l) {
    const std::string w = "w" + std::to_string(l), b = "b" + std::to_string(l), out = "c" + std::to_string(l);
    auto *wt = g->add_initializer();
    wt->set_name(w);
    wt->set_data_type(onnx::TensorProto::FLOAT);
    for (int d : {8, ic, 3, 3}) wt->add_dims(d);
    for (int i = 0; i < 8 * ic * 9; ++i) wt->add_float_data(static_cast<float>(wd(rng)) / 512);
    auto *bt = g->add_initializer();
    bt->set_name(b);
    bt->set_data_type(onnx::TensorProto::FLOAT);
    bt->add_dims(8);
    for (int i = 0; i < 8; ++i) bt->add_float_data(bd(rng));
    auto *n = g->add_node();
    n->set_op_type("Conv");
    n->set_name(out);
    n->add_input(cur);
    n->add_input(w);
    n->add_input(b);
    n->add_output(out);
    auto *a = n->add_attribute();
    a->set_name("pads");
    a->set_type(onnx::AttributeProto::INTS);
    for (int i = 0; i < 4; ++i) a->add_ints(1);
    auto *ks = n->add_attribute();
    ks->set_name("kernel_shape");
    ks->set_type(onnx::AttributeProto::INTS);
    ks->add_ints(3);
    ks->add_ints(3);
    cur = out;
    ic = 8;
  }
  auto *o = g->add_output();
  o->set_name(cur);
  auto *ot = o->mutable_type()->mutable_tensor_type();
  ot->set_elem_type(onnx::TensorProto::FLOAT);
  for (int d : {1, 8, 20, 28}) ot->mutable_shape()->add_dim()->set_dim_value(d);
  return m.SerializeAsString();
}

model_import::picture noise_picture(std::mt19937 &rng, int w, int h) {
  model_import::picture p;
  p.width = w;
  p.height = h;
  p.bgr.resize(static_cast<size_t>(w) * h * 3);
  std::uniform_int_distribution<int> byte(0, 255);
  for (uint8_t &v : p.bgr) v = static_cast<uint8_t>(byte(rng));
  return p;
}

// Largest difference of the image's output 0 from float (OpenCV) over frames.
double measured_error(const std::string &onnx, const std::vector<uint8_t> &image,
                      const std::vector<model_import::picture> &frames, double scale) {
  zelk_nnie::network net;
  EXPECT_EQ(zelk_nnie::parse_network(image.data(), static_cast<uint32_t>(image.size()), &net), zelk_nnie::PARSE_OK);
  const zelk_nnie::segment &seg = net.segs[0];
  const zelk_nnie::node &in = seg.src[0];
  cv::dnn::Net ref = cv::dnn::readNetFromONNX(onnx.data(), onnx.size());
  ref.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
  double worst = 0;
  for (const model_import::picture &p : frames) {
    const std::vector<uint8_t> planes = model_import::input_planes(p, in.chn, in.width, in.height);
    const std::vector<std::vector<int32_t>> ours = run_ours(seg, planes);
    cv::Mat blob = input_blob(in);
    for (size_t i = 0; i < planes.size(); ++i) blob.ptr<float>()[i] = static_cast<float>(planes[i] * scale);
    ref.setInput(blob);
    const cv::Mat t = ref.forward();
    EXPECT_EQ(t.total(), ours[0].size());
    for (size_t i = 0; i < ours[0].size(); ++i)
      worst = std::max(worst, fabs(ours[0][i] / 4096.0 - t.ptr<float>()[i]));
  }
  return worst;
}

TEST(ModelImport, CalibrationRaisesTheScalesAndLowersTheErrorWhereTheWeightsBoundIsLoose) {
  const std::string onnx = deep_model(11);
  std::mt19937 rng(5);
  std::vector<model_import::picture> calib, held_out;
  for (int i = 0; i < 8; ++i) calib.push_back(noise_picture(rng, 28, 20));
  for (int i = 0; i < 4; ++i) held_out.push_back(noise_picture(rng, 28, 20));
  const double scale = 1.0 / 256;
  model_import::options opt;
  for (int i = 0; i < 3; ++i) opt.scale[i] = static_cast<float>(scale);
  std::vector<uint8_t> by_weights, by_frames;
  model_import::report rw, rf;
  std::string err;
  ASSERT_EQ(model_import::import_onnx(onnx, opt, &by_weights, &err, &rw), 0) << err;
  opt.calibration = calib;
  ASSERT_EQ(model_import::import_onnx(onnx, opt, &by_frames, &err, &rf), 0) << err;
  EXPECT_FALSE(rw.calibrated);
  EXPECT_TRUE(rf.calibrated);

  // The scales: the same tensors, finer with calibration, most of all deep in the stack.
  ASSERT_EQ(rw.bits.size(), rf.bits.size());
  int gained_last = 0;
  for (size_t i = 0; i < rw.bits.size(); ++i) {
    SCOPED_TRACE(rw.bits[i].first);
    EXPECT_EQ(rw.bits[i].first, rf.bits[i].first);
    EXPECT_GE(rf.bits[i].second, rw.bits[i].second);
    if (rw.bits[i].first == "c3") gained_last = rf.bits[i].second - rw.bits[i].second;
  }
  EXPECT_GE(gained_last, 6) << "bits gained by the fourth layer's output";

  // The weight-only bound is loose, and the error on frames not used for
  // calibration is much lower with the calibrated scales.
  const double e_weights = measured_error(onnx, by_weights, held_out, scale);
  const double e_frames = measured_error(onnx, by_frames, held_out, scale);
  ASSERT_EQ(rw.outputs.size(), 1u);
  EXPECT_GT(rw.outputs[0].bound, 10 * e_weights);
  EXPECT_LE(e_weights, rw.outputs[0].bound);
  EXPECT_LT(e_frames * 20, e_weights);
  printf("deep stack: error weights-only %.5f (bound %.4f), calibrated %.5f\n", e_weights, rw.outputs[0].bound,
         e_frames);

  // The report measures the calibrated image on its own frames.
  ASSERT_EQ(rf.outputs.size(), 1u);
  EXPECT_EQ(rf.outputs[0].frames, 8u);
  EXPECT_GT(rf.outputs[0].max_abs, 0.0);
  EXPECT_LE(rf.outputs[0].rms, rf.outputs[0].max_abs);
  EXPECT_LT(rf.outputs[0].max_abs, e_weights);
}

TEST(ModelImport, CalibrationPicturesAreResizedToTheInputPlanes) {
  model_import::picture p;
  p.width = 2;
  p.height = 1;
  p.bgr = {10, 20, 30, 50, 60, 70};  // B, G, R of two pixels
  // Four columns: pixel centres at 0.25, 0.75, 1.25, 1.75 of the source; the
  // outer ones clamp to the edge pixels.
  const std::vector<uint8_t> planes = model_import::input_planes(p, 3, 4, 1);
  EXPECT_EQ(planes, (std::vector<uint8_t>{10, 20, 40, 50, 20, 30, 50, 60, 30, 40, 60, 70}));
  const std::vector<uint8_t> grey = model_import::input_planes(p, 1, 1, 2);
  // One column at the centre (the mean of the two), two rows of the same.
  const double luma = 0.114 * 30 + 0.587 * 40 + 0.299 * 50;
  EXPECT_EQ(grey, (std::vector<uint8_t>(2, static_cast<uint8_t>(floor(luma + 0.5)))));
}

}  // namespace

namespace {

// One 7 x 7 convolution of 3 x 12 x 12 bytes (147 taps, so that the sums of
// squared rounding errors hardly depend on the particular weights) into 4
// channels whose largest weights sit just above powers of two (where a
// power-of-two scale leaves about 6 bits) and one large channel, as trained
// heads have them.
const int kIn = 3, kK = 7, kSide = 12, kTaps = kIn * kK * kK;
const double kChannelMax[4] = {1.01, 2.05, 0.51, 37.9};
// Spread over [-max, max] by a fixed hash, the first tap at the maximum.
double head_weight(int oc, int i) {
  if (i == 0) return kChannelMax[oc];
  const double u = static_cast<double>((static_cast<uint64_t>(i) * 2654435761u + oc * 40503u) % 10007u) / 10006.0;
  return kChannelMax[oc] * (2 * u - 1);
}

onnx::ModelProto head_model() {
  onnx::ModelProto m;
  m.set_ir_version(7);
  m.add_opset_import()->set_version(13);
  auto *g = m.mutable_graph();
  onnx_nodes::input(g, "x", kIn, kSide, kSide);
  auto *w = g->add_initializer();
  w->set_name("w");
  w->set_data_type(onnx::TensorProto::FLOAT);
  for (int d : {4, kIn, kK, kK}) w->add_dims(d);
  for (int oc = 0; oc < 4; ++oc)
    for (int i = 0; i < kTaps; ++i) w->add_float_data(static_cast<float>(head_weight(oc, i)));
  auto *n = g->add_node();
  n->set_op_type("Conv");
  n->set_name("head");
  n->add_input("x");
  n->add_input("w");
  n->add_output("y");
  g->add_output()->set_name("y");
  return m;
}

}  // namespace

TEST(ModelImport, PerChannelMultipliersUseTheWholeWeightRange) {
  std::string bytes;
  ASSERT_TRUE(head_model().SerializeToString(&bytes));
  model_import::options opt;
  std::vector<uint8_t> image;
  model_import::report rep;
  std::string err;
  ASSERT_EQ(model_import::import_onnx(bytes, opt, &image, &err, &rep), 0) << err;
  ASSERT_GE(image.size(), 6u);
  EXPECT_EQ(image[4], zelk_nnie::IMAGE_VERSION_3) << "the importer writes version 3 for per-channel multipliers";
  zelk_nnie::network net;
  ASSERT_EQ(zelk_nnie::parse_network(image.data(), static_cast<uint32_t>(image.size()), &net), zelk_nnie::PARSE_OK);
  size_t ms = 0;
  for (const zelk_nnie::layer &l : net.segs[0].layers) ms += l.op == zelk_nnie::OP_QCONV_MS;
  EXPECT_GE(ms, 1u);
  ASSERT_EQ(rep.outputs.size(), 1u);
  std::mt19937 rng(77);
  // Largest error (against the bound) and sums of squares (the rounding's gain).
  double err_engine[4] = {0, 0, 0, 0}, sq_engine[4] = {0, 0, 0, 0}, sq_pow2[4] = {0, 0, 0, 0};
  for (int pic = 0; pic < 6; ++pic) {
    std::vector<uint8_t> planes(kIn * kSide * kSide);
    for (uint8_t &v : planes) v = static_cast<uint8_t>(std::uniform_int_distribution<int>(0, 255)(rng));
    const std::vector<std::vector<int32_t>> ours = run_ours(net.segs[0], planes);
    ASSERT_EQ(ours.size(), 1u);
    ASSERT_EQ(ours[0].size(), 4u * 36);
    for (int oc = 0; oc < 4; ++oc) {
      // Weights at a power-of-two scale per channel: the largest fitting 127.
      const int fw = static_cast<int>(floor(log2(127.0 / kChannelMax[oc])));
      for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 6; ++x) {
          double exact = 0, pow2 = 0;
          for (int i = 0; i < kTaps; ++i) {
            const int c = i / (kK * kK), ky = i % (kK * kK) / kK, kx = i % kK;
            const double v = planes[(c * kSide + y + ky) * kSide + x + kx];
            const double wv = head_weight(oc, i);
            exact += wv * v;
            pow2 += ldexp(floor(ldexp(wv, fw) + 0.5), -fw) * v;
          }
          const double got = ours[0][(oc * 6 + y) * 6 + x] / 4096.0;
          err_engine[oc] = std::max(err_engine[oc], fabs(got - exact));
          sq_engine[oc] += (got - exact) * (got - exact);
          sq_pow2[oc] += (pow2 - exact) * (pow2 - exact);
        }
    }
  }
  for (int oc = 0; oc < 4; ++oc) {
    SCOPED_TRACE("channel " + std::to_string(oc));
    const double rms_engine = sqrt(sq_engine[oc] / 216), rms_pow2 = sqrt(sq_pow2[oc] / 216);
    printf("per-channel head, channel %d (largest weight %.2f): engine error max %.4f (bound %.4f) RMS %.4f, "
           "power-of-two weights alone RMS %.4f\n",
           oc, kChannelMax[oc], err_engine[oc], rep.outputs[0].bound, rms_engine, rms_pow2);
    EXPECT_LE(err_engine[oc], rep.outputs[0].bound);
    // Just above a power of two the whole range nearly halves the step
    // (37.9 gains 127 / 75.8).
    EXPECT_LT(rms_engine * (oc < 3 ? 1.6 : 1.3), rms_pow2) << "the multiplier's gain over power-of-two scales";
  }
}
