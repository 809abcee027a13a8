// Writes the ONNX graphs the importer is tested on: one per operator and
// attribute combination that matters, with seeded random weights on the Q12
// grid (BatchNormalization's are not). Beside each graph the manifest holds
// the import options and, per output, a bound of the engine's error against
// float arithmetic, derived from the fixed-point steps:
//   every rounding of a Q12 result to 1/4096 costs at most 2^-13; a weight
//   off the grid costs at most 2^-13 per term times the input's magnitude;
//   a layer multiplies the incoming error by the largest row sum of |w|.
// (That bound is the former Q12 format's; test_model_import now takes each
// output's bound from the scales the importer chose, in its report.)
// Manifest line: FILE RGB MEAN SCALE OUT=BOUND...
#include <math.h>
#include <stdio.h>

#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <onnx/onnx_pb.h>

#include "onnx_nodes.h"

namespace {

// Added once for each rounding in the bounds below; 1/8192 is about 0.000122.
const double kEps = 1.0 / 8192;  // half a Q12 step

// Worst-case figures for one tensor. Each operator method derives its output's pair from its
// inputs' pairs, so an understated magnitude or error carries on into every later layer.
struct bound {
  double mag, err;  // |value| <= mag, |engine - float| <= err
};

// Builds a graph and tracks its tensors alongside. Operator methods append nodes, then record the
// output's shape and bound under its name, which the caller passes to the next method. Calls must
// therefore follow data order: input() first, operators next, output() for the results and write()
// last. A name not yet recorded looks up an empty shape, and indexing that is out of range.
class graph : public onnx_nodes::model {
 public:
  // Weights depend on the seed and on the order of the random draws, so reordering layers within a
  // case changes its numbers.
  explicit graph(uint32_t seed) : model("onnx_gen", "g"), rng_(seed) {}

  // The image input: pixels 0..255 normalised to (p - mean) * scale; the
  // importer's normalisation costs a few roundings.
  std::string input(int c, int h, int w, double mean, double scale) {
    onnx_nodes::input(g_, "input", c, h, w);
    shape_["input"] = {1, c, h, w};
    // The largest magnitude is at whichever end of 0..255 lies farther from the mean: mean 0 and
    // scale 1/256 give 0.996, mean 127.5 and scale 1/58 give 2.198.
    b_["input"] = bound{std::max(fabs(255 - mean), fabs(mean)) * scale, 4 * kEps};
    return "input";
  }

  // Applies to the whole model. The operator methods do not check it, so a case must pick the
  // version that matches the node forms it uses.
  void set_opset(int v) { opset_->set_version(v); }


  // Random values on the Q12 grid in [-r, r].
  std::vector<float> grid(size_t n, double r) {
    // Drawing whole Q12 steps keeps the weights exactly representable: r = 0.25 gives integers
    // from -1024 to 1024, and dividing by 4096 is exact in float.
    std::uniform_int_distribution<int> d(-static_cast<int>(r * 4096), static_cast<int>(r * 4096));
    std::vector<float> v(n);
    for (float &f : v) f = static_cast<float>(d(rng_) / 4096.0);
    return v;
  }
  // Values here generally fall between Q12 steps, which is why conv() adds an extra error term
  // when it uses them.
  std::vector<float> uniform(size_t n, double lo, double hi) {
    std::uniform_real_distribution<double> d(lo, hi);
    std::vector<float> v(n);
    for (float &f : v) f = static_cast<float>(d(rng_));
    return v;
  }

  // Overwrites *out with the operator name plus a running counter, so two nodes of the same kind
  // in one graph get distinct output names.
  onnx::NodeProto *node(const std::string &op, const std::vector<std::string> &in, std::string *out) {
    *out = op + std::to_string(n_++);
    return onnx_nodes::add(g_, op, in, *out);
  }
  static void ints(onnx::NodeProto *n, const char *name, const std::vector<int64_t> &v) { onnx_nodes::ints(n, name, v); }
  static void i(onnx::NodeProto *n, const char *name, int64_t v) { onnx_nodes::integer(n, name, v); }
  static void f(onnx::NodeProto *n, const char *name, float v) {
    auto *a = n->add_attribute();
    a->set_name(name);
    // ONNX attributes carry their type separately from the value, so both must be set for a reader
    // to find the number.
    a->set_type(onnx::AttributeProto::FLOAT);
    a->set_f(v);
  }
  static void s(onnx::NodeProto *n, const char *name, const std::string &v) {
    auto *a = n->add_attribute();
    a->set_name(name);
    a->set_type(onnx::AttributeProto::STRING);
    a->set_s(v);
  }

  // Conv with grid weights in [-r, r]; optional BatchNormalization folded in.
  std::string conv(const std::string &x, int oc, int kh, int kw, std::vector<int64_t> strides, std::vector<int64_t> pads,
                   std::vector<int64_t> dil = {1, 1}, int group = 1, bool bn = false, double r = 0.25) {
    // This reference stays valid when shape_[out] is inserted below, because std::map does not
    // move its elements.
    const auto &sh = shape_[x];
    // Channels seen by one filter, not by the layer: 8 inputs in 2 groups give 4, and a depthwise
    // layer gives 1.
    const int ic = static_cast<int>(sh[1]) / group;
    std::vector<float> w = grid(static_cast<size_t>(oc) * ic * kh * kw, r), b = grid(oc, 0.5);
    std::string out;
    auto *n = node("Conv", {x, init({oc, ic, kh, kw}, w), init({oc}, b)}, &out);
    ints(n, "kernel_shape", {kh, kw});
    ints(n, "strides", strides);
    ints(n, "pads", pads);
    ints(n, "dilations", dil);
    i(n, "group", group);
    // Extent of the dilated kernel: 3 taps at dilation 2 cover 5 pixels, so padding 2 on each side
    // keeps a height of 20 at 20 + 4 - 5 + 1 = 20.
    const int64_t ekh = dil[0] * (kh - 1) + 1, ekw = dil[1] * (kw - 1) + 1;
    shape_[out] = {1, oc, (sh[2] + pads[0] + pads[2] - ekh) / strides[0] + 1, (sh[3] + pads[1] + pads[3] - ekw) / strides[1] + 1};
    // Gain and offset per output channel; 1 and 0 leave the convolution's bound unchanged when no
    // normalisation follows.
    std::vector<double> g(oc, 1.0), a(oc, 0.0);
    if (bn) {
      std::vector<float> sc = uniform(oc, 0.5, 1.5), bi = uniform(oc, -0.5, 0.5), me = uniform(oc, -0.5, 0.5),
                         va = uniform(oc, 0.5, 2.0);
      std::string o2;
      auto *m = node("BatchNormalization",
                     {out, init({oc}, sc), init({oc}, bi), init({oc}, me), init({oc}, va)}, &o2);
      f(m, "epsilon", 1e-5f);
      for (int o = 0; o < oc; ++o) {
        // Normalisation sc * (y - me) / sqrt(va + eps) + bi rewritten as g * y + a. The epsilon
        // must equal the attribute set above.
        g[o] = sc[o] / sqrt(va[o] + 1e-5);
        a[o] = bi[o] - me[o] * g[o];
      }
      shape_[o2] = shape_[out];
      // From here on the result is the normalised tensor; the bound is stored under this name
      // only, and the plain convolution output gets a shape but no bound.
      out = o2;
    }
    const bound in = b_[x];
    double row_max = 0, mag = 0;
    const size_t terms = static_cast<size_t>(ic) * kh * kw;
    for (int o = 0; o < oc; ++o) {
      double row = 0;
      // Weights are stored filter by filter, so filter o starts at o * terms. The gain scales its
      // whole row, as folding the normalisation into the weights would.
      for (size_t t = 0; t < terms; ++t) row += fabs(w[o * terms + t]) * fabs(g[o]);
      row_max = std::max(row_max, row);
      mag = std::max(mag, row * in.mag + fabs(b[o] * g[o] + a[o]));
    }
    // Folded weights and bias are off the grid.
    const double off = bn ? terms * in.mag * kEps + kEps : 0;
    // For a 3 x 3 layer on 3 input channels with r = 0.25, a row sums to at most 27 * 0.25 = 6.75.
    // An input error of 4 kEps then becomes at most 27 kEps, plus one rounding: 28 kEps, about
    // 0.0034.
    b_[out] = bound{mag, row_max * in.err + kEps + off};
    return out;
  }

  // Copies shape and bound unchanged, which suits operators such as Relu and MaxPool that enlarge
  // neither values nor errors. Callers that need more correct the entries afterwards, and use n to
  // add attributes.
  std::string unary(const std::string &op, const std::string &x, onnx::NodeProto **n = nullptr) {
    std::string out;
    auto *nd = node(op, {x}, &out);
    if (n) *n = nd;
    shape_[out] = shape_[x];
    b_[out] = b_[x];
    return out;
  }

  std::string leaky(const std::string &x, float alpha) {
    onnx::NodeProto *n;
    const std::string out = unary("LeakyRelu", x, &n);
    f(n, "alpha", alpha);
    // The slope may lie off the Q12 grid, costing up to kEps times the input magnitude; the second
    // term is the rounding of the product.
    b_[out].err += b_[x].mag * kEps + kEps;
    return out;
  }

  std::string prelu(const std::string &x) {
    const int c = static_cast<int>(shape_[x][1]);
    std::vector<float> a = grid(c, 0.5);
    std::string out;
    // Slopes of shape {c, 1, 1} broadcast over height and width, giving one slope per channel.
    node("PRelu", {x, init({c, 1, 1}, a)}, &out);
    shape_[out] = shape_[x];
    double gmax = 0;
    // Covers the function computed as v * x + (1 - v) * max(x, 0), where both terms carry the
    // input's error. A slope in 0..0.5 gives 1, while -0.5 gives 0.5 + 1.5 = 2.
    for (float v : a) gmax = std::max(gmax, fabs(static_cast<double>(v)) + fabs(1.0 - v));
    b_[out] = bound{b_[x].mag * gmax, gmax * b_[x].err + kEps};
    return out;
  }

  // The attribute form of opset 6 (the graph's opset must be below 11).
  std::string clip(const std::string &x, float lo, float hi) {
    std::string out;
    auto *n = node("Clip", {x}, &out);
    f(n, "min", lo);
    f(n, "max", hi);
    shape_[out] = shape_[x];
    // The limits alone cap the magnitude, however large the input, and clipping cannot widen an
    // incoming error.
    b_[out] = bound{std::max(fabs(lo), fabs(hi)), b_[x].err + 6 * kEps};
    return out;
  }

  // Upsample of opsets 7 (scales attribute) and 9 (scales input), nearest,
  // by f in height and width; the graph's opset must match.
  std::string upsample(const std::string &x, int f, bool scales_input) {
    const std::vector<float> sc = {1, 1, static_cast<float>(f), static_cast<float>(f)};
    std::string out;
    // Only the chosen branch runs, so the attribute form leaves no unused scales initializer in
    // the graph.
    auto *n = node("Upsample", scales_input ? std::vector<std::string>{x, init({4}, sc)} : std::vector<std::string>{x}, &out);
    s(n, "mode", "nearest");
    if (!scales_input) {
      auto *a = n->add_attribute();
      a->set_name("scales");
      a->set_type(onnx::AttributeProto::FLOATS);
      for (float v : sc) a->add_floats(v);
    }
    shape_[out] = shape_[x];
    shape_[out][2] *= f;
    shape_[out][3] *= f;
    b_[out] = b_[x];
    return out;
  }

  std::string pool(const std::string &op, const std::string &x, int k, int s, int p, bool ceil_mode) {
    onnx::NodeProto *n;
    const std::string out = unary(op, x, &n);
    ints(n, "kernel_shape", {k, k});
    ints(n, "strides", {s, s});
    ints(n, "pads", {p, p, p, p});
    i(n, "ceil_mode", ceil_mode ? 1 : 0);
    auto &sh = shape_[out];
    for (int d = 2; d < 4; ++d) {
      // sh still holds the input size here, as copied by unary(), and is overwritten only at the
      // end of each pass.
      const int64_t span = sh[d] + 2 * p - k;
      int64_t o = ceil_mode ? (span + s - 1) / s + 1 : span / s + 1;
      // Ceil mode must not add a window that starts beyond the input and its leading padding. With
      // size 3, k = 2, s = 3 and p = 0, rounding up gives 2 windows, but the second would start at
      // 3, so 1 remains.
      if (ceil_mode && (o - 1) * s >= sh[d] + p) --o;
      sh[d] = o;
    }
    // Averaging rounds its result, whereas a maximum only selects an existing value.
    if (op == "AveragePool") b_[out].err += kEps;
    return out;
  }

  std::string gap(const std::string &x) {
    const std::string out = unary("GlobalAveragePool", x);
    shape_[out][2] = shape_[out][3] = 1;
    b_[out].err += kEps;
    return out;
  }

  std::string resize2(const std::string &x, int f, const char *ct, const char *nm) {
    std::string out;
    auto *n = node("Resize", {x, "", init({4}, {1, 1, static_cast<float>(f), static_cast<float>(f)})}, &out);
    s(n, "mode", "nearest");
    s(n, "coordinate_transformation_mode", ct);
    s(n, "nearest_mode", nm);
    shape_[out] = shape_[x];
    shape_[out][2] *= f;
    shape_[out][3] *= f;
    // Nearest sampling copies pixels, so no error is added. Both mode pairs used in main() repeat
    // each pixel f times: for f = 3 under half_pixel, outputs 0, 1 and 2 map to -0.33, 0 and 0.33,
    // which all round to 0.
    b_[out] = b_[x];
    return out;
  }

  std::string concat(const std::vector<std::string> &xs) {
    std::string out;
    auto *n = node("Concat", xs, &out);
    i(n, "axis", 1);
    shape_[out] = shape_[xs[0]];
    // Clears the channel count copied from the first input so that the loop can sum all of them: 4
    // + 4 + 2 gives 10. The other dimensions must agree.
    shape_[out][1] = 0;
    bound b{0, 0};
    for (const auto &x : xs) {
      shape_[out][1] += shape_[x][1];
      b.mag = std::max(b.mag, b_[x].mag);
      b.err = std::max(b.err, b_[x].err);
    }
    b_[out] = b;
    return out;
  }

  // Both inputs must have the same shape, since only x's is recorded. Magnitudes and errors add up
  // because their worst cases can coincide.
  std::string add(const std::string &x, const std::string &y) {
    std::string out;
    node("Add", {x, y}, &out);
    shape_[out] = shape_[x];
    b_[out] = bound{b_[x].mag + b_[y].mag, b_[x].err + b_[y].err};
    return out;
  }

  // Mul and Add by per-channel constants.
  std::string affine(const std::string &x) {
    const int c = static_cast<int>(shape_[x][1]);
    std::vector<float> k = grid(c, 2.0), a = grid(c, 1.0);
    std::string m, out;
    // The two constants use different shapes, {1, c, 1, 1} here and {c, 1, 1} below; both
    // broadcast per channel.
    node("Mul", {x, init({1, c, 1, 1}, k)}, &m);
    node("Add", {m, init({c, 1, 1}, a)}, &out);
    double kmax = 0, amax = 0;
    for (int i = 0; i < c; ++i) {
      kmax = std::max(kmax, static_cast<double>(fabs(k[i])));
      amax = std::max(amax, static_cast<double>(fabs(a[i])));
    }
    shape_[m] = shape_[out] = shape_[x];
    b_[m] = bound{kmax * b_[x].mag, kmax * b_[x].err + kEps};
    b_[out] = bound{b_[m].mag + amax, b_[m].err + kEps};
    return out;
  }

  // Channels-last rows: Transpose(0,2,3,1) then Reshape(1, -1, k).
  std::string rows(const std::string &x, int k) {
    std::string t, out;
    auto *n = node("Transpose", {x}, &t);
    ints(n, "perm", {0, 2, 3, 1});
    node("Reshape", {t, init_i64({1, -1, k})}, &out);
    const auto &sh = shape_[x];
    // k must divide the element count: 12 x 5 x 7 = 420 values in rows of 4 give 105 rows. The
    // result has three dimensions, so it cannot feed conv() or pool(), which read a fourth.
    shape_[out] = {1, sh[1] * sh[2] * sh[3] / k, k};
    b_[out] = b_[x];
    return out;
  }

  std::string flatten(const std::string &x) {
    onnx::NodeProto *n;
    const std::string out = unary("Flatten", x, &n);
    i(n, "axis", 1);
    const auto &sh = shape_[x];
    shape_[out] = {1, sh[1] * sh[2] * sh[3]};
    return out;
  }

  void output(const std::string &x) {
    auto *o = g_->add_output();
    o->set_name(x);
    auto *tt = o->mutable_type()->mutable_tensor_type();
    tt->set_elem_type(onnx::TensorProto::FLOAT);
    for (int64_t d : shape_[x]) tt->mutable_shape()->add_dim()->set_dim_value(d);
    // Declaration order matters: write() lists outputs in this order and pairs cuts with them by
    // index.
    outs_.push_back(x);
  }

  // The mean and scale must be those given to input(), which used them for the bounds; here they
  // only go into the manifest. A non-empty cuts replaces the listed outputs one for one and must
  // not be longer than outs_.
  void write(const std::string &dir, const std::string &name, std::ofstream &manifest, bool rgb = false,
             double mean = 0, double scale = 1.0 / 256, const std::vector<std::string> &cuts = {}) {
    std::ofstream f(dir + "/" + name + ".onnx", std::ios::binary);
    m_.SerializeToOstream(&f);
    manifest << name << ".onnx " << (rgb ? 1 : 0) << " " << mean << " " << scale;
    for (size_t k = 0; k < (cuts.empty() ? outs_ : cuts).size(); ++k) {
      const std::string &o = (cuts.empty() ? outs_ : cuts)[k];
      // With a cut, this is the bound of the cut tensor, not of the graph output behind it.
      const bound &b = b_[o];
      // OpenCV computes in float: a relative 1e-5 of the magnitude besides.
      manifest << " " << o;
      // A cut entry reads CUT@OUTPUT=BOUND, tying the inner tensor to the graph output it stands
      // in for.
      if (!cuts.empty()) manifest << "@" << outs_[k];
      manifest << "=" << (b.err + 1e-5 * b.mag + 1e-5);
    }
    manifest << "\n";
  }

 private:
  std::mt19937 rng_;
  // Dimensions by tensor name: batch, channels, height, width for images, but three entries after
  // rows() and two after flatten().
  std::map<std::string, std::vector<int64_t>> shape_;
  std::map<std::string, bound> b_;
  std::vector<std::string> outs_;
};

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: onnx_gen DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  std::ofstream man(dir + "/cases.txt");
  const double sc = 1.0 / 256;
  // Each graph takes the next seed, so inserting or moving a case changes the weights of those
  // after it.
  uint32_t seed = 1;
  // Runs one case from input to manifest line, passing the same mean and scale to input() and
  // write(). Every case starts from a 3 x 20 x 28 image.
  auto make = [&](const char *name, auto body, bool rgb = false, double mean = 0, double scale = 1.0 / 256) {
    graph g(seed++);
    const std::string in = g.input(3, 20, 28, mean, scale);
    body(g, in);
    g.write(dir, name, man, rgb, mean, scale);
  };
  make("conv3x3", [](graph &g, const std::string &x) { g.output(g.conv(x, 8, 3, 3, {1, 1}, {1, 1, 1, 1})); });
  make("conv_stride2_asym", [](graph &g, const std::string &x) { g.output(g.conv(x, 6, 3, 3, {2, 2}, {0, 0, 1, 1})); });
  make("conv_dilated", [](graph &g, const std::string &x) { g.output(g.conv(x, 4, 3, 3, {1, 1}, {2, 2, 2, 2}, {2, 2})); });
  make("conv_rect", [](graph &g, const std::string &x) { g.output(g.conv(x, 5, 1, 3, {1, 1}, {0, 1, 0, 1})); });
  make("conv_groups", [](graph &g, const std::string &x) {
    // Three image channels cannot be split into 2 groups, so this layer first widens them to 8.
    const std::string a = g.conv(x, 8, 3, 3, {1, 1}, {1, 1, 1, 1});
    g.output(g.conv(a, 6, 3, 3, {1, 1}, {1, 1, 1, 1}, {1, 1}, 2));
  });
  make("conv_depthwise", [](graph &g, const std::string &x) {
    const std::string a = g.conv(x, 8, 1, 1, {1, 1}, {0, 0, 0, 0});
    g.output(g.conv(a, 8, 3, 3, {2, 2}, {1, 1, 1, 1}, {1, 1}, 8));
  });
  make("conv_bn_relu", [](graph &g, const std::string &x) {
    g.output(g.unary("Relu", g.conv(x, 8, 3, 3, {1, 1}, {1, 1, 1, 1}, {1, 1}, 1, true)));
  });
  make("leaky", [](graph &g, const std::string &x) { g.output(g.leaky(g.conv(x, 6, 3, 3, {1, 1}, {1, 1, 1, 1}), 0.1f)); });
  make("prelu", [](graph &g, const std::string &x) { g.output(g.prelu(g.conv(x, 6, 3, 3, {1, 1}, {1, 1, 1, 1}))); });
  make("clip", [](graph &g, const std::string &x) {
    g.set_opset(9);
    // Weights up to 1.0 instead of 0.25 widen the range of values reaching the two clips.
    const std::string a = g.conv(x, 6, 3, 3, {1, 1}, {1, 1, 1, 1}, {1, 1}, 1, false, 1.0);
    g.output(g.clip(a, 0.0f, 0.75f));
    g.output(g.clip(a, -0.5f, 0.25f));
  });
  make("maxpool", [](graph &g, const std::string &x) {
    const std::string a = g.conv(x, 4, 3, 3, {1, 1}, {1, 1, 1, 1});
    g.output(g.pool("MaxPool", a, 2, 2, 0, false));
    g.output(g.pool("MaxPool", a, 3, 2, 1, false));
    // Ceil mode turns 20 x 28 into 10 x 14, where rounding down would give 9 x 13.
    g.output(g.pool("MaxPool", a, 3, 2, 0, true));
  });
  make("avgpool", [](graph &g, const std::string &x) {
    const std::string a = g.conv(x, 4, 3, 3, {1, 1}, {1, 1, 1, 1});
    // Without count_include_pad, ONNX leaves padding out of the average, so a corner window
    // divides by its 4 real pixels rather than by 9.
    g.output(g.pool("AveragePool", a, 3, 1, 1, false));
    g.output(g.pool("AveragePool", a, 2, 2, 0, false));
    g.output(g.gap(a));
  });
  make("resize", [](graph &g, const std::string &x) {
    // Stride 2 halves the image to 10 x 14, so the resizes below yield 20 x 28 and 30 x 42.
    const std::string a = g.conv(x, 4, 3, 3, {2, 2}, {1, 1, 1, 1});
    g.output(g.resize2(a, 2, "asymmetric", "floor"));
    g.output(g.resize2(a, 3, "half_pixel", "round_prefer_floor"));
  });
  make("concat_add", [](graph &g, const std::string &x) {
    const std::string a = g.conv(x, 4, 3, 3, {1, 1}, {1, 1, 1, 1});
    const std::string b = g.conv(x, 4, 1, 1, {1, 1}, {0, 0, 0, 0});
    const std::string c = g.conv(x, 2, 3, 3, {1, 1}, {1, 1, 1, 1});
    g.output(g.concat({a, b, c}));
    g.output(g.add(a, b));
  });
  make("affine", [](graph &g, const std::string &x) { g.output(g.affine(g.conv(x, 5, 3, 3, {1, 1}, {1, 1, 1, 1}))); });
  make("rows_flatten", [](graph &g, const std::string &x) {
    const std::string a = g.conv(x, 12, 3, 3, {4, 4}, {1, 1, 1, 1});
    g.output(g.rows(a, 4));
    g.output(g.flatten(a));
  });
  make("normalise_rgb", [](graph &g, const std::string &x) { g.output(g.conv(x, 4, 3, 3, {1, 1}, {1, 1, 1, 1})); }, true,
       127.5, 1.0 / 58.0);
  {
    // A head whose export appended a sigmoid: cut before it.
    graph g(seed++);
    const std::string in = g.input(3, 20, 28, 0, sc);
    const std::string raw = g.conv(in, 6, 3, 3, {2, 2}, {1, 1, 1, 1});
    g.output(g.unary("Sigmoid", raw));
    // The graph's only output is the sigmoid, but the manifest names raw with its own bound, so
    // the comparison applies to the values before the sigmoid.
    g.write(dir, "cut_sigmoid", man, false, 0, sc, {raw});
  }
  // The old Upsample operator, scales as attribute (opset 7) and as input (opset 9).
  make("upsample_opset7", [](graph &g, const std::string &x) {
    g.set_opset(7);
    g.output(g.upsample(g.conv(x, 4, 3, 3, {2, 2}, {1, 1, 1, 1}), 2, false));
  });
  make("upsample_opset9", [](graph &g, const std::string &x) {
    g.set_opset(9);
    g.output(g.upsample(g.conv(x, 4, 3, 3, {2, 2}, {1, 1, 1, 1}), 3, true));
  });
  return 0;
}
