// ONNX to network image. The ONNX file is read by the onnx protobuf classes;
// only the nodes the chosen outputs depend on are converted. Every operator
// maps onto the engine's layers (convolution, ReLU, leaky ReLU, pooling,
// nearest upsampling, concatenation, addition, reshape):
//  - BatchNormalization after a convolution is folded into its weights;
//  - grouped and dilated convolutions become dense kernels with zero taps;
//  - Mul/Add by a constant, PRelu and Clip become 1x1 convolutions, ReLUs
//    and concatenations (Clip(x, lo, hi) = lo + relu(x - lo) - relu(x - hi));
//  - Transpose to channels-last followed by Reshape/Flatten becomes the
//    engine's position-by-position reshape.
// The input normalisation ((pixel - mean) * scale, channel order) is a
// chain of 1x1 convolutions in front of the network, the scale split into a
// power of two and a mantissa so that Q12 keeps its precision.
#include "host/model_import/model_import.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include <onnx/onnx_pb.h>

#include "nnie_net.h"
#include "zelk_nnie_builder.h"

namespace model_import {

namespace {

namespace zn = zelk_nnie;

// A value of the ONNX graph as the engine holds it. `dims` is its ONNX shape;
// with `nhwc` it is the channels-last view [1, H, W, C] of engine tensor t
// (C, H, W), otherwise its row-major order is t's order.
struct value {
  zn::tensor t;
  std::vector<int64_t> dims;
  bool nhwc;
  double err;  // unused by the importer's output; kept zero
};

struct constant {
  std::vector<int64_t> dims;
  std::vector<double> v;
};

class refusal {
 public:
  explicit refusal(std::string m) : msg(std::move(m)) {}
  std::string msg;
};

std::string node_label(const onnx::NodeProto &n) {
  std::string s = n.op_type();
  s += " node \"";
  s += n.name().empty() ? (n.output_size() > 0 ? n.output(0) : std::string("?")) : n.name();
  s += "\"";
  return s;
}

uint64_t elems(const zelk_nnie::tensor &t) { return static_cast<uint64_t>(t.c) * t.h * t.w; }

[[noreturn]] void refuse(const onnx::NodeProto &n, const std::string &why) { throw refusal(node_label(n) + ": " + why); }

bool read_tensor(const onnx::TensorProto &t, constant *out) {
  out->dims.assign(t.dims().begin(), t.dims().end());
  uint64_t n = 1;
  for (int64_t d : out->dims) {
    if (d < 0 || d > (1 << 24)) return false;
    n *= static_cast<uint64_t>(d);
    if (n > (1u << 26)) return false;
  }
  out->v.clear();
  const bool raw = t.has_raw_data();
  const std::string &r = t.raw_data();
  switch (t.data_type()) {
    case onnx::TensorProto::FLOAT:
      if (raw) {
        if (r.size() != n * 4) return false;
        for (uint64_t i = 0; i < n; ++i) {
          float f;
          memcpy(&f, r.data() + 4 * i, 4);
          out->v.push_back(f);
        }
      } else {
        if (static_cast<uint64_t>(t.float_data_size()) != n) return false;
        for (float f : t.float_data()) out->v.push_back(f);
      }
      break;
    case onnx::TensorProto::INT64:
      if (raw) {
        if (r.size() != n * 8) return false;
        for (uint64_t i = 0; i < n; ++i) {
          int64_t x;
          memcpy(&x, r.data() + 8 * i, 8);
          out->v.push_back(static_cast<double>(x));
        }
      } else {
        if (static_cast<uint64_t>(t.int64_data_size()) != n) return false;
        for (int64_t x : t.int64_data()) out->v.push_back(static_cast<double>(x));
      }
      break;
    case onnx::TensorProto::INT32:
      if (raw) {
        if (r.size() != n * 4) return false;
        for (uint64_t i = 0; i < n; ++i) {
          int32_t x;
          memcpy(&x, r.data() + 4 * i, 4);
          out->v.push_back(x);
        }
      } else {
        if (static_cast<uint64_t>(t.int32_data_size()) != n) return false;
        for (int32_t x : t.int32_data()) out->v.push_back(x);
      }
      break;
    default:
      return false;
  }
  for (double x : out->v)
    if (!std::isfinite(x)) return false;
  return true;
}

const onnx::AttributeProto *attr(const onnx::NodeProto &n, const char *name) {
  for (const auto &a : n.attribute())
    if (a.name() == name) return &a;
  return nullptr;
}

int64_t attr_int(const onnx::NodeProto &n, const char *name, int64_t def) {
  const auto *a = attr(n, name);
  return a ? a->i() : def;
}

float attr_float(const onnx::NodeProto &n, const char *name, float def) {
  const auto *a = attr(n, name);
  return a ? a->f() : def;
}

std::string attr_str(const onnx::NodeProto &n, const char *name, const char *def) {
  const auto *a = attr(n, name);
  return a ? a->s() : std::string(def);
}

std::vector<int64_t> attr_ints(const onnx::NodeProto &n, const char *name) {
  const auto *a = attr(n, name);
  if (!a) return {};
  return std::vector<int64_t>(a->ints().begin(), a->ints().end());
}

int32_t q12_checked(const onnx::NodeProto &n, double v, int32_t limit) {
  const double s = v * 4096.0;
  if (!(fabs(s) <= limit)) refuse(n, "a weight of " + std::to_string(v) + " is beyond the engine's fixed-point range");
  return zn::q12(v);
}

class importer {
 public:
  importer(const onnx::ModelProto &m, const options &o) : model_(m), g_(m.graph()), opt_(o) {}

  std::vector<uint8_t> run();

 private:
  const onnx::ModelProto &model_;
  const onnx::GraphProto &g_;
  const options &opt_;
  zn::builder b_;
  std::map<std::string, value> values_;
  std::map<std::string, constant> consts_;
  std::map<std::string, const onnx::NodeProto *> producer_;
  std::set<std::string> busy_;
  uint64_t work_ = 0;

  const value &need(const onnx::NodeProto &n, int i);
  const onnx::NodeProto *sole_reader(const std::string &tensor) const;
  const constant *const_input(const onnx::NodeProto &n, int i);
  void convert(const onnx::NodeProto &n);
  void check(const onnx::NodeProto &n, const zn::tensor &t);
  zn::tensor conv_dense(const onnx::NodeProto &n, const zn::tensor &in, uint32_t oc, uint32_t k, uint32_t s,
                        uint32_t pad, const std::vector<double> &w, const std::vector<double> &bias);
  zn::tensor diag(const onnx::NodeProto &n, const zn::tensor &in, const std::vector<double> &gain,
                  const std::vector<double> &add);
  zn::tensor mix2(const onnx::NodeProto &n, const zn::tensor &a, const zn::tensor &b, const std::vector<double> &ga,
                  const std::vector<double> &gb, double add);
  zn::tensor scale_chain(const onnx::NodeProto &n, zn::tensor t, double s);
  void set(const onnx::NodeProto &n, const zn::tensor &t) { values_[n.output(0)] = value{t, {1, t.c, t.h, t.w}, false, 0}; }
};

void importer::check(const onnx::NodeProto &n, const zn::tensor &t) {
  if (t.id < 0) refuse(n, "the result does not fit the engine's limits");
  if (elems(t) > zn::MAX_TENSOR_ELEMS || t.c > zn::MAX_DIM || t.h > zn::MAX_DIM || t.w > zn::MAX_DIM)
    refuse(n, "its output of " + std::to_string(t.c) + "x" + std::to_string(t.h) + "x" + std::to_string(t.w) +
                  " values exceeds the engine's tensor limit of " + std::to_string(zn::MAX_TENSOR_ELEMS));
  if (static_cast<uint32_t>(t.id) >= zn::MAX_TENSORS)
    refuse(n, "the network needs more than the engine's " + std::to_string(zn::MAX_TENSORS) + " tensors");
}

zn::tensor importer::conv_dense(const onnx::NodeProto &n, const zn::tensor &in, uint32_t oc, uint32_t k, uint32_t s,
                                uint32_t pad, const std::vector<double> &w, const std::vector<double> &bias) {
  if (static_cast<uint64_t>(in.c) * k * k > zn::MAX_CONV_TERMS)
    refuse(n, std::to_string(in.c) + " input channels x " + std::to_string(k) + "x" + std::to_string(k) +
                  " kernel exceed the engine's " + std::to_string(zn::MAX_CONV_TERMS) + " terms per output");
  std::vector<int32_t> qw(w.size()), qb(bias.size());
  for (size_t i = 0; i < w.size(); ++i) qw[i] = q12_checked(n, w[i], zn::MAX_WEIGHT);
  for (size_t i = 0; i < bias.size(); ++i) qb[i] = q12_checked(n, bias[i], INT32_MAX / 2);
  const zn::tensor t = b_.conv(in, oc, k, s, pad, qw, qb);
  check(n, t);
  work_ += elems(t) * in.c * k * k;
  return t;
}

// Plane i of the result is gain[i] * plane i of `in` + add[i].
zn::tensor importer::diag(const onnx::NodeProto &n, const zn::tensor &in, const std::vector<double> &gain,
                          const std::vector<double> &add) {
  if (in.c > zn::MAX_CONV_TERMS) refuse(n, "more channels than the engine's " + std::to_string(zn::MAX_CONV_TERMS) + " terms per output");
  std::vector<double> w(static_cast<size_t>(in.c) * in.c, 0.0);
  for (uint32_t c = 0; c < in.c; ++c) w[static_cast<size_t>(c) * in.c + c] = gain[c];
  return conv_dense(n, in, in.c, 1, 1, 0, w, add);
}

// Plane i of the result is ga[i] * a_i + gb[i] * b_i + add (a, b of one shape).
zn::tensor importer::mix2(const onnx::NodeProto &n, const zn::tensor &a, const zn::tensor &b,
                          const std::vector<double> &ga, const std::vector<double> &gb, double add) {
  if (2ull * a.c > zn::MAX_CONV_TERMS) refuse(n, "more channels than the engine's " + std::to_string(zn::MAX_CONV_TERMS / 2) + " for this operator");
  const zn::tensor cat = b_.concat(a, b);
  check(n, cat);
  const uint32_t c = a.c;
  std::vector<double> w(static_cast<size_t>(c) * 2 * c, 0.0);
  for (uint32_t i = 0; i < c; ++i) {
    w[static_cast<size_t>(i) * 2 * c + i] = ga[i];
    w[static_cast<size_t>(i) * 2 * c + c + i] = gb[i];
  }
  return conv_dense(n, cat, c, 1, 1, 0, w, std::vector<double>(c, add));
}

// Multiplies every value by s: by powers of two (exact in Q12) down to a
// mantissa in [1, 2), then by the mantissa.
zn::tensor importer::scale_chain(const onnx::NodeProto &n, zn::tensor t, double s) {
  if (s == 1.0) return t;
  int e = 0;
  double m = frexp(s, &e);  // s = m * 2^e, |m| in [0.5, 1)
  m *= 2;
  --e;
  while (e < 0) {
    const int step = std::max(e, -12);
    t = diag(n, t, std::vector<double>(t.c, ldexp(1.0, step)), std::vector<double>(t.c, 0.0));
    e -= step;
  }
  while (e > 0) {
    const int step = std::min(e, 7);
    t = diag(n, t, std::vector<double>(t.c, ldexp(1.0, step)), std::vector<double>(t.c, 0.0));
    e -= step;
  }
  if (m != 1.0) t = diag(n, t, std::vector<double>(t.c, m), std::vector<double>(t.c, 0.0));
  return t;
}

const constant *importer::const_input(const onnx::NodeProto &n, int i) {
  if (i >= n.input_size() || n.input(i).empty()) return nullptr;
  auto it = consts_.find(n.input(i));
  return it == consts_.end() ? nullptr : &it->second;
}

const value &importer::need(const onnx::NodeProto &n, int i) {
  if (i >= n.input_size() || n.input(i).empty()) refuse(n, "input " + std::to_string(i) + " is missing");
  const std::string &name = n.input(i);
  auto it = values_.find(name);
  if (it != values_.end()) return it->second;
  if (consts_.count(name)) refuse(n, "input \"" + name + "\" is a constant where the engine needs computed data");
  auto p = producer_.find(name);
  if (p == producer_.end()) refuse(n, "input \"" + name + "\" is produced by no node");
  if (busy_.count(name)) refuse(n, "the graph has a cycle through \"" + name + "\"");
  busy_.insert(name);
  convert(*p->second);
  busy_.erase(name);
  it = values_.find(name);
  if (it == values_.end()) refuse(*p->second, "its output \"" + name + "\" could not be converted");
  return it->second;
}

// The one node reading `tensor` when nothing else (graph output, cut) does.
const onnx::NodeProto *importer::sole_reader(const std::string &tensor) const {
  const onnx::NodeProto *r = nullptr;
  int n = 0;
  for (const auto &m : g_.node())
    for (const auto &in : m.input())
      if (in == tensor) {
        ++n;
        r = &m;
      }
  for (const auto &o : g_.output())
    if (o.name() == tensor) ++n;
  for (const auto &o : opt_.outputs)
    if (o.second == tensor) ++n;
  return n == 1 ? r : nullptr;
}

uint32_t pool_size(int64_t in, int64_t k, int64_t s, int64_t pb, int64_t pe, bool ceil_mode) {
  const int64_t span = in + pb + pe - k;
  if (span < 0) return 0;
  const int64_t o = ceil_mode ? (span + s - 1) / s + 1 : span / s + 1;
  return static_cast<uint32_t>(o);
}

void importer::convert(const onnx::NodeProto &n) {
  const std::string &op = n.op_type();
  if (!n.domain().empty() && n.domain() != "ai.onnx") refuse(n, "operator domain \"" + n.domain() + "\" is not supported");
  if (n.output_size() < 1) refuse(n, "it has no output");
  for (const auto &a : n.attribute()) {
    static const std::set<std::string> known = {"kernel_shape", "strides", "pads", "dilations", "group", "auto_pad",
                                                "epsilon", "momentum", "alpha", "min", "max", "ceil_mode",
                                                "count_include_pad", "storage_order", "mode", "scales", "axis",
                                                "perm", "coordinate_transformation_mode", "nearest_mode",
                                                "cubic_coeff_a", "exclude_outside", "extrapolation_value",
                                                "allowzero", "spatial", "training_mode", "value", "ratio"};
    if (!known.count(a.name())) refuse(n, "attribute \"" + a.name() + "\" is not supported");
  }
  if (op == "Constant") {
    const auto *a = attr(n, "value");
    constant c;
    if (!a || !a->has_t() || !read_tensor(a->t(), &c)) refuse(n, "only a tensor value of numbers is supported");
    consts_[n.output(0)] = c;
    return;
  }
  if (op == "Identity" || op == "Dropout") {
    values_[n.output(0)] = need(n, 0);
    return;
  }
  if (op == "Conv") {
    const value &x = need(n, 0);
    if (x.nhwc || x.dims.size() != 4) refuse(n, "its input is not a 4-d NCHW tensor");
    const constant *wc = const_input(n, 1);
    if (!wc || wc->dims.size() != 4) refuse(n, "the weights must be a constant 4-d tensor");
    const constant *bc = const_input(n, 2);
    const int64_t group = attr_int(n, "group", 1);
    const int64_t oc = wc->dims[0], icg = wc->dims[1], kh = wc->dims[2], kw = wc->dims[3];
    if (group < 1 || group > zn::MAX_DIM || oc < 1 || oc > zn::MAX_DIM || kh < 1 || kw < 1 || kh > 64 || kw > 64)
      refuse(n, "groups, output channels or kernel size beyond the engine's limits");
    if (icg * group != static_cast<int64_t>(x.t.c) || oc % group != 0)
      refuse(n, "weights of " + std::to_string(icg) + " channels in " + std::to_string(group) +
                    " groups do not fit an input of " + std::to_string(x.t.c) + " channels");
    if (bc && (bc->v.size() != static_cast<size_t>(oc))) refuse(n, "the bias does not have one value per output channel");
    std::vector<int64_t> st = attr_ints(n, "strides"), dl = attr_ints(n, "dilations"), pads = attr_ints(n, "pads");
    if (st.empty()) st = {1, 1};
    if (dl.empty()) dl = {1, 1};
    if (pads.empty()) pads = {0, 0, 0, 0};
    const std::string ap = attr_str(n, "auto_pad", "NOTSET");
    if (st.size() != 2 || dl.size() != 2 || pads.size() != 4) refuse(n, "only 2-d convolutions are supported");
    if (st[0] != st[1] || st[0] < 1 || st[0] > 64) refuse(n, "strides must be equal in both directions and at most 64");
    if (dl[0] < 1 || dl[1] < 1 || dl[0] > 64 || dl[1] > 64) refuse(n, "dilations must be within 1..64");
    const int64_t ekh = dl[0] * (kh - 1) + 1, ekw = dl[1] * (kw - 1) + 1;  // dilated kernel
    const int64_t s = st[0];
    if (ap == "SAME_UPPER" || ap == "SAME_LOWER") {
      for (int d = 0; d < 2; ++d) {
        const int64_t in = d == 0 ? x.t.h : x.t.w, ek = d == 0 ? ekh : ekw;
        const int64_t out = (in + s - 1) / s;
        const int64_t total = std::max<int64_t>((out - 1) * s + ek - in, 0);
        const int64_t small = total / 2, big = total - small;
        pads[d] = ap == "SAME_UPPER" ? small : big;
        pads[d + 2] = ap == "SAME_UPPER" ? big : small;
      }
    } else if (ap == "VALID") {
      pads = {0, 0, 0, 0};
    } else if (ap != "NOTSET") {
      refuse(n, "auto_pad \"" + ap + "\" is not supported");
    }
    for (int64_t p : pads)
      if (p < 0 || p > 64) refuse(n, "pads must be within 0..64");
    const uint32_t oh = pool_size(x.t.h, ekh, s, pads[0], pads[2], false);
    const uint32_t ow = pool_size(x.t.w, ekw, s, pads[1], pads[3], false);
    if (oh == 0 || ow == 0) refuse(n, "the kernel is larger than the padded input");
    // Embeds the kernel in a square K x K with one padding P for all sides:
    // tap (ky, kx) of the ONNX kernel lands at (P - top + ky, P - left + kx).
    int64_t K = -1, P = -1;
    for (int64_t k = std::max(ekh, ekw); k <= 64 && K < 0; ++k)
      for (int64_t p = 0; p < k; ++p) {
        const int64_t oy = p - pads[0], ox = p - pads[1];
        if (oy < 0 || ox < 0 || oy + ekh > k || ox + ekw > k) continue;
        if (pool_size(x.t.h, k, s, p, p, false) != oh || pool_size(x.t.w, k, s, p, p, false) != ow) continue;
        K = k;
        P = p;
        break;
      }
    if (K < 0) refuse(n, "its kernel, strides and pads have no equivalent square kernel of at most 64 with equal pads");
    if (static_cast<uint64_t>(x.t.c) * K * K > zn::MAX_CONV_TERMS)
      refuse(n, std::to_string(x.t.c) + " input channels x " + std::to_string(K) + "x" + std::to_string(K) +
                    " kernel exceed the engine's " + std::to_string(zn::MAX_CONV_TERMS) + " terms per output");
    // Folds a following BatchNormalization when it is this convolution's only reader.
    std::vector<double> scale(oc, 1.0), shift(oc, 0.0);
    for (int64_t o = 0; o < oc; ++o) shift[o] = bc ? bc->v[o] : 0.0;
    const onnx::NodeProto *bn = sole_reader(n.output(0));
    if (bn && bn->op_type() == "BatchNormalization" && attr_int(*bn, "training_mode", 0) == 0) {
      const constant *sc = const_input(*bn, 1), *bi = const_input(*bn, 2), *me = const_input(*bn, 3),
                     *va = const_input(*bn, 4);
      const size_t m = static_cast<size_t>(oc);
      if (sc && bi && me && va && sc->v.size() == m && bi->v.size() == m && me->v.size() == m && va->v.size() == m) {
        const double eps = attr_float(*bn, "epsilon", 1e-5f);
        for (size_t o = 0; o < m; ++o) {
          scale[o] = sc->v[o] / sqrt(va->v[o] + eps);
          shift[o] = bi->v[o] + (shift[o] - me->v[o]) * scale[o];
        }
      } else {
        bn = nullptr;
      }
    } else {
      bn = nullptr;
    }
    const uint32_t ic = x.t.c;
    const int64_t ocg = oc / group;
    std::vector<double> w(static_cast<size_t>(oc) * ic * K * K, 0.0);
    for (int64_t o = 0; o < oc; ++o) {
      const int64_t gi = o / ocg;
      for (int64_t c = 0; c < icg; ++c)
        for (int64_t ky = 0; ky < kh; ++ky)
          for (int64_t kx = 0; kx < kw; ++kx) {
            const int64_t ty = P - pads[0] + ky * dl[0], tx = P - pads[1] + kx * dl[1];
            w[((static_cast<size_t>(o) * ic + gi * icg + c) * K + ty) * K + tx] =
                wc->v[((static_cast<size_t>(o) * icg + c) * kh + ky) * kw + kx] * scale[o];
          }
    }
    const zn::tensor t = conv_dense(n, x.t, static_cast<uint32_t>(oc), static_cast<uint32_t>(K), static_cast<uint32_t>(s),
                                    static_cast<uint32_t>(P), w, shift);
    if (t.h != oh || t.w != ow) refuse(n, "the engine's output size differs from the model's");
    set(n, t);
    if (bn) set(*bn, t);
    return;
  }
  if (op == "BatchNormalization") {
    if (attr_int(n, "training_mode", 0) != 0) refuse(n, "training mode is not supported");
    const value &x = need(n, 0);
    if (values_.count(n.output(0))) return;  // folded into the convolution
    if (x.nhwc || x.dims.size() != 4) refuse(n, "its input is not a 4-d NCHW tensor");
    const constant *sc = const_input(n, 1), *bi = const_input(n, 2), *me = const_input(n, 3), *va = const_input(n, 4);
    const size_t c = x.t.c;
    if (!sc || !bi || !me || !va || sc->v.size() != c || bi->v.size() != c || me->v.size() != c || va->v.size() != c)
      refuse(n, "scale, bias, mean and variance must be constants of one value per channel");
    const double eps = attr_float(n, "epsilon", 1e-5f);
    std::vector<double> g(c), a(c);
    for (size_t i = 0; i < c; ++i) {
      g[i] = sc->v[i] / sqrt(va->v[i] + eps);
      a[i] = bi->v[i] - me->v[i] * g[i];
    }
    set(n, diag(n, x.t, g, a));
    return;
  }
  if (op == "Relu") {
    const value &x = need(n, 0);
    const zn::tensor t = b_.relu(x.t);
    check(n, t);
    values_[n.output(0)] = value{t, x.dims, x.nhwc, 0};
    return;
  }
  if (op == "LeakyRelu") {
    const value &x = need(n, 0);
    const double a = attr_float(n, "alpha", 0.01f);
    if (!(a >= 0 && a <= 1)) refuse(n, "alpha must be within 0..1");
    const zn::tensor t = b_.leaky_relu(x.t, zn::q12(a));
    check(n, t);
    values_[n.output(0)] = value{t, x.dims, x.nhwc, 0};
    return;
  }
  if (op == "PRelu" || op == "Mul" || op == "Add" || op == "Sub" || op == "Div") {
    // Per-channel or single constants, or (Add) two computed tensors of one shape.
    const bool binary_values = (op == "Add") && !const_input(n, 0) && !const_input(n, 1);
    if (binary_values) {
      const value &a = need(n, 0);
      const value &b = need(n, 1);
      if (a.nhwc || b.nhwc || a.dims != b.dims) refuse(n, "both inputs must have the same shape (no broadcasting)");
      const zn::tensor t = b_.add(a.t, b.t);
      check(n, t);
      values_[n.output(0)] = value{t, a.dims, false, 0};
      return;
    }
    int vi = 0;
    const constant *k = const_input(n, 1);
    if (!k && (op == "Mul" || op == "Add")) {
      k = const_input(n, 0);
      vi = 1;
    }
    if (!k) refuse(n, "one input must be a constant");
    const value &x = need(n, vi);
    if (x.nhwc || x.dims.size() != 4) refuse(n, "its input is not a 4-d NCHW tensor");
    const uint32_t c = x.t.c;
    size_t nk = k->v.size();
    bool per_chn = nk == c;
    if (per_chn && nk > 1) {
      // Shapes [C], [C,1,1] or [1,C,1,1] only.
      size_t big = 0;
      for (size_t i = 0; i < k->dims.size(); ++i)
        if (k->dims[i] != 1) big = k->dims.size() - i;
      if (big != 3 && big != 1 && !(k->dims.size() == 1)) per_chn = false;
    }
    if (nk != 1 && !per_chn) refuse(n, "the constant must be one value or one per channel");
    auto kv = [&](uint32_t i) { return k->v[nk == 1 ? 0 : i]; };
    std::vector<double> g(c), a(c, 0.0);
    if (op == "PRelu") {
      for (uint32_t i = 0; i < c; ++i) g[i] = kv(i);
      const zn::tensor r = b_.relu(x.t);
      check(n, r);
      std::vector<double> gr(c);
      for (uint32_t i = 0; i < c; ++i) gr[i] = 1.0 - g[i];
      set(n, mix2(n, x.t, r, g, gr, 0.0));  // a x + (1 - a) relu(x)
      return;
    }
    for (uint32_t i = 0; i < c; ++i) {
      if (op == "Mul") g[i] = kv(i);
      else if (op == "Div") {
        if (kv(i) == 0) refuse(n, "division by zero");
        g[i] = 1.0 / kv(i);
      } else {
        g[i] = 1.0;
        a[i] = op == "Add" ? kv(i) : -kv(i);
      }
    }
    if (op == "Sub" && vi != 0) refuse(n, "a constant minus a tensor is not supported");
    set(n, diag(n, x.t, g, a));
    return;
  }
  if (op == "Clip") {
    const value &x = need(n, 0);
    if (x.nhwc || x.dims.size() != 4) refuse(n, "its input is not a 4-d NCHW tensor");
    double lo = -INFINITY, hi = INFINITY;
    if (attr(n, "min")) lo = attr_float(n, "min", 0);
    if (attr(n, "max")) hi = attr_float(n, "max", 0);
    if (n.input_size() > 1 && !n.input(1).empty()) {
      const constant *c = const_input(n, 1);
      if (!c || c->v.size() != 1) refuse(n, "min must be a single constant");
      lo = c->v[0];
    }
    if (n.input_size() > 2 && !n.input(2).empty()) {
      const constant *c = const_input(n, 2);
      if (!c || c->v.size() != 1) refuse(n, "max must be a single constant");
      hi = c->v[0];
    }
    if (!(lo <= hi)) refuse(n, "min is above max");
    const uint32_t c = x.t.c;
    if (lo == 0 && std::isinf(hi)) {
      const zn::tensor t = b_.relu(x.t);
      check(n, t);
      set(n, t);
      return;
    }
    if (std::isinf(lo) && std::isinf(hi)) {
      values_[n.output(0)] = x;
      return;
    }
    const std::vector<double> one(c, 1.0), minus(c, -1.0);
    zn::tensor r_hi{-1, 0, 0, 0};
    if (!std::isinf(hi)) {
      r_hi = b_.relu(diag(n, x.t, one, std::vector<double>(c, -hi)));
      check(n, r_hi);
    }
    if (std::isinf(lo)) {  // x - relu(x - hi)
      set(n, mix2(n, x.t, r_hi, one, minus, 0.0));
      return;
    }
    const zn::tensor r_lo = lo == 0 ? b_.relu(x.t) : b_.relu(diag(n, x.t, one, std::vector<double>(c, -lo)));
    check(n, r_lo);
    if (std::isinf(hi)) {  // lo + relu(x - lo)
      set(n, diag(n, r_lo, one, std::vector<double>(c, lo)));
      return;
    }
    set(n, mix2(n, r_lo, r_hi, one, minus, lo));
    return;
  }
  if (op == "MaxPool" || op == "AveragePool") {
    const value &x = need(n, 0);
    if (x.nhwc || x.dims.size() != 4) refuse(n, "its input is not a 4-d NCHW tensor");
    std::vector<int64_t> ks = attr_ints(n, "kernel_shape"), st = attr_ints(n, "strides"), pads = attr_ints(n, "pads");
    const std::vector<int64_t> dl = attr_ints(n, "dilations");
    if (st.empty()) st = {1, 1};
    if (pads.empty()) pads = {0, 0, 0, 0};
    if (ks.size() != 2 || st.size() != 2 || pads.size() != 4) refuse(n, "only 2-d pooling is supported");
    if (ks[0] != ks[1] || st[0] != st[1]) refuse(n, "kernel and strides must be equal in both directions");
    if (pads[0] != pads[1] || pads[0] != pads[2] || pads[0] != pads[3]) refuse(n, "pads must be equal on all sides");
    for (int64_t d : dl)
      if (d != 1) refuse(n, "dilated pooling is not supported");
    if (attr_str(n, "auto_pad", "NOTSET") != "NOTSET" && attr_str(n, "auto_pad", "NOTSET") != "VALID")
      refuse(n, "auto_pad \"" + attr_str(n, "auto_pad", "") + "\" is not supported");
    if (attr_int(n, "storage_order", 0) != 0) refuse(n, "storage_order 1 is not supported");
    const bool ceil_mode = attr_int(n, "ceil_mode", 0) != 0;
    if (op == "AveragePool" && attr_int(n, "count_include_pad", 0) != 0 && pads[0] != 0)
      refuse(n, "count_include_pad with pads is not supported");
    const int64_t k = ks[0], s = st[0], p = pads[0];
    if (k < 1 || k > 256 || s < 1 || s > 256 || p >= k) refuse(n, "kernel, strides or pads beyond the engine's limits");
    const uint32_t oh = pool_size(x.t.h, k, s, p, p, ceil_mode), ow = pool_size(x.t.w, k, s, p, p, ceil_mode);
    const zn::tensor t = op == "MaxPool" ? b_.max_pool(x.t, k, s, p, ceil_mode) : b_.avg_pool(x.t, k, s, p, ceil_mode);
    check(n, t);
    if (t.h != oh || t.w != ow) refuse(n, "the engine's output size differs from the model's");
    work_ += elems(t) * k * k;
    set(n, t);
    return;
  }
  if (op == "GlobalAveragePool" || op == "GlobalMaxPool") {
    const value &x = need(n, 0);
    if (x.nhwc || x.dims.size() != 4) refuse(n, "its input is not a 4-d NCHW tensor");
    const uint32_t k = std::max(x.t.h, x.t.w);
    if (k > 256) refuse(n, "the input is larger than the engine's pooling window of 256");
    const zn::tensor t = op == "GlobalMaxPool" ? b_.max_pool(x.t, k, 1, 0, true) : b_.avg_pool(x.t, k, 1, 0, true);
    check(n, t);
    work_ += elems(t) * k * k;
    set(n, t);
    return;
  }
  if (op == "Upsample" || op == "Resize") {
    const value &x = need(n, 0);
    if (x.nhwc || x.dims.size() != 4) refuse(n, "its input is not a 4-d NCHW tensor");
    if (attr_str(n, "mode", "nearest") != "nearest") refuse(n, "only mode \"nearest\" is supported");
    std::vector<double> sc;
    if (const auto *a = attr(n, "scales")) {
      for (float f : a->floats()) sc.push_back(f);
    } else if (op == "Upsample") {
      const constant *c = const_input(n, 1);
      if (!c) refuse(n, "scales must be constant");
      sc = c->v;
    } else {
      const constant *c = const_input(n, 2);
      const constant *z = const_input(n, 3);
      if (c && !c->v.empty()) {
        sc = c->v;
      } else if (z && z->v.size() == 4) {
        if (z->v[0] != 1 || z->v[1] != x.t.c) refuse(n, "sizes may change only height and width");
        sc = {1, 1, z->v[2] / x.t.h, z->v[3] / x.t.w};
      } else {
        refuse(n, "scales or sizes must be constant");
      }
      const std::string ct = attr_str(n, "coordinate_transformation_mode", "half_pixel");
      const std::string nm = attr_str(n, "nearest_mode", "round_prefer_floor");
      // With an integer factor f these modes pick source pixel floor(x / f).
      const bool same = ((ct == "half_pixel" || ct == "pytorch_half_pixel") &&
                         (nm == "round_prefer_floor" || nm == "round_prefer_ceil")) ||
                        (ct == "asymmetric" && nm == "floor");
      if (!same) refuse(n, "coordinate_transformation_mode \"" + ct + "\" with nearest_mode \"" + nm + "\" is not supported");
    }
    if (sc.size() != 4 || sc[0] != 1 || sc[1] != 1 || sc[2] != sc[3] || sc[2] < 1 || sc[2] > 64 || sc[2] != floor(sc[2]))
      refuse(n, "only the same integer factor (1..64) for height and width is supported");
    const zn::tensor t = b_.upsample(x.t, static_cast<uint32_t>(sc[2]));
    check(n, t);
    set(n, t);
    return;
  }
  if (op == "Concat") {
    if (attr_int(n, "axis", 1) != 1) refuse(n, "only concatenation along channels (axis 1) is supported");
    if (n.input_size() < 1) refuse(n, "it has no inputs");
    zn::tensor t = need(n, 0).t;
    if (need(n, 0).nhwc || need(n, 0).dims.size() != 4) refuse(n, "its inputs must be 4-d NCHW tensors");
    for (int i = 1; i < n.input_size(); ++i) {
      const value &v = need(n, i);
      if (v.nhwc || v.dims.size() != 4 || v.t.h != t.h || v.t.w != t.w) refuse(n, "inputs differ in height or width");
      t = b_.concat(t, v.t);
      check(n, t);
    }
    set(n, t);
    return;
  }
  if (op == "Transpose") {
    const value &x = need(n, 0);
    const std::vector<int64_t> perm = attr_ints(n, "perm");
    if (!x.nhwc && x.dims.size() == 4 && perm == std::vector<int64_t>{0, 2, 3, 1}) {
      values_[n.output(0)] = value{x.t, {1, x.t.h, x.t.w, x.t.c}, true, 0};
      return;
    }
    bool identity = perm.size() == x.dims.size();
    for (size_t i = 0; i < perm.size() && identity; ++i) identity = perm[i] == static_cast<int64_t>(i);
    if (identity) {
      values_[n.output(0)] = x;
      return;
    }
    refuse(n, "only the transpose to channels-last (perm 0,2,3,1) is supported");
  }
  if (op == "Reshape" || op == "Flatten" || op == "Squeeze" || op == "Unsqueeze") {
    const value &x = need(n, 0);
    const int64_t total = static_cast<int64_t>(elems(x.t));
    std::vector<int64_t> d;
    if (op == "Flatten") {
      int64_t axis = attr_int(n, "axis", 1);
      if (axis < 0) axis += static_cast<int64_t>(x.dims.size());
      if (axis < 0 || axis > static_cast<int64_t>(x.dims.size())) refuse(n, "axis out of range");
      int64_t a = 1;
      for (int64_t i = 0; i < axis; ++i) a *= x.dims[i];
      d = {a, total / a};
    } else if (op == "Reshape") {
      const constant *c = const_input(n, 1);
      if (!c) refuse(n, "the shape must be constant");
      int minus = -1;
      int64_t known = 1;
      for (size_t i = 0; i < c->v.size(); ++i) {
        int64_t v = static_cast<int64_t>(c->v[i]);
        if (v == 0 && attr_int(n, "allowzero", 0) == 0) {
          if (i >= x.dims.size()) refuse(n, "a 0 in the shape has no input dimension");
          v = x.dims[i];
        }
        if (v > total) refuse(n, "a dimension of the shape exceeds the number of values");
        if (v == -1) {
          if (minus >= 0) refuse(n, "more than one -1 in the shape");
          minus = static_cast<int>(i);
        } else if (v <= 0) {
          refuse(n, "the shape has a non-positive dimension");
        } else {
          known *= v;
        }
        d.push_back(v);
      }
      if (minus >= 0) {
        if (known == 0 || total % known != 0) refuse(n, "the shape does not divide the input");
        d[minus] = total / known;
      }
    } else {
      // Squeeze/Unsqueeze: only the batch and unit dimensions move.
      for (int64_t v : x.dims)
        if (v != 1) d.push_back(v);
      d.insert(d.begin(), 1);
    }
    int64_t prod = 1;
    for (int64_t v : d) {
      prod *= v;
      if (prod > total) break;
    }
    if (prod != total) refuse(n, "the new shape has another number of values");
    // The engine's shape: the last three dimensions after a leading batch of 1.
    std::vector<int64_t> e = d;
    while (e.size() > 3 && e.front() == 1) e.erase(e.begin());
    if (e.size() > 3) refuse(n, "the shape has more than three dimensions besides a batch of 1");
    while (e.size() < 3) e.insert(e.begin(), 1);
    if (e[0] > zn::MAX_DIM || e[1] > zn::MAX_DIM || e[2] > zn::MAX_DIM) refuse(n, "a dimension exceeds the engine's limit");
    zn::tensor t = x.t;
    if (x.nhwc || static_cast<uint32_t>(e[0]) != t.c || static_cast<uint32_t>(e[1]) != t.h ||
        static_cast<uint32_t>(e[2]) != t.w) {
      t = b_.reshape(x.t, e[0], e[1], e[2], x.nhwc);
      check(n, t);
    }
    values_[n.output(0)] = value{t, d, false, 0};
    return;
  }
  refuse(n, "operator \"" + op + "\" is not supported");
}

std::vector<uint8_t> importer::run() {
  for (const auto &t : g_.initializer()) {
    constant c;
    if (!read_tensor(t, &c)) throw refusal("initializer \"" + t.name() + "\" is not a tensor of numbers of its stated shape");
    consts_[t.name()] = c;
  }
  for (const auto &n : g_.node())
    for (const auto &o : n.output()) {
      if (o.empty()) continue;
      if (producer_.count(o) || consts_.count(o)) throw refusal(node_label(n) + ": tensor \"" + o + "\" is produced twice");
      producer_[o] = &n;
    }
  // The one image input: the graph input that is not an initializer.
  const onnx::ValueInfoProto *in = nullptr;
  for (const auto &i : g_.input()) {
    if (consts_.count(i.name())) continue;
    if (in) throw refusal("the model has more than one input (\"" + in->name() + "\", \"" + i.name() + "\")");
    in = &i;
  }
  if (!in) throw refusal("the model has no input");
  if (!in->type().has_tensor_type() || in->type().tensor_type().shape().dim_size() != 4)
    throw refusal("input \"" + in->name() + "\" is not a 4-d tensor");
  const auto &sh = in->type().tensor_type().shape();
  auto dim = [&](int i) -> int64_t { return sh.dim(i).has_dim_value() ? sh.dim(i).dim_value() : 0; };
  if (dim(0) > 1) throw refusal("input \"" + in->name() + "\" has a batch of " + std::to_string(dim(0)) + "; the engine takes 1");
  const int64_t c = dim(1);
  int64_t h = opt_.height ? opt_.height : dim(2), w = opt_.width ? opt_.width : dim(3);
  if (opt_.height && dim(2) > 0 && dim(2) != h) throw refusal("input \"" + in->name() + "\" is fixed at height " + std::to_string(dim(2)));
  if (opt_.width && dim(3) > 0 && dim(3) != w) throw refusal("input \"" + in->name() + "\" is fixed at width " + std::to_string(dim(3)));
  if (c != 1 && c != 3) throw refusal("input \"" + in->name() + "\" must have 1 or 3 channels");
  if (h <= 0 || w <= 0) throw refusal("input \"" + in->name() + "\" has no fixed size; give --size WxH");
  if (h > 4096 || w > 4096 || c * h * w > zn::MAX_TENSOR_ELEMS) throw refusal("input \"" + in->name() + "\" exceeds the engine's limits");
  zn::tensor t = b_.input("data", static_cast<uint32_t>(c), static_cast<uint32_t>(h), static_cast<uint32_t>(w));
  // Normalisation: channel order and mean first (weights +-1, exact), then
  // the scale s_i = s0 * r_i with r_i near 1, s0 by scale_chain.
  onnx::NodeProto norm;
  norm.set_op_type("input");
  norm.set_name(in->name());
  double s0 = 0;
  for (int i = 0; i < c; ++i) s0 = std::max(s0, fabs(static_cast<double>(opt_.scale[i])));
  if (s0 == 0) throw refusal("the input scale is zero");
  bool plain = true;
  for (int i = 0; i < c; ++i) plain = plain && opt_.mean[i] == 0 && opt_.scale[i] == static_cast<float>(s0);
  if (!plain || (opt_.rgb && c == 3)) {
    std::vector<double> wm(c * c, 0.0), bm(c, 0.0);
    for (int i = 0; i < c; ++i) {
      const int src = opt_.rgb && c == 3 ? 2 - i : i;
      const double r = opt_.scale[i] / s0;
      wm[i * c + src] = r;
      bm[i] = -opt_.mean[i] * r;
    }
    t = conv_dense(norm, t, c, 1, 1, 0, wm, bm);
  }
  t = scale_chain(norm, t, s0);
  values_[in->name()] = value{t, {1, c, h, w}, false, 0};

  std::vector<std::pair<std::string, std::string>> outs = opt_.outputs;
  if (outs.empty())
    for (const auto &o : g_.output()) outs.emplace_back(o.name(), o.name());
  if (outs.empty()) throw refusal("the model has no outputs");
  if (outs.size() > zn::MAX_NODES) throw refusal("more than " + std::to_string(zn::MAX_NODES) + " outputs");
  onnx::NodeProto cut;
  cut.set_op_type("output");
  for (const auto &o : outs) {
    if (o.first.empty() || o.first.size() >= zn::NODE_NAME_LEN)
      throw refusal("output name \"" + o.first + "\" must have 1 to " + std::to_string(zn::NODE_NAME_LEN - 1) + " characters");
    cut.set_name(o.first);
    cut.clear_input();
    cut.add_input(o.second);
    if (!values_.count(o.second) && !producer_.count(o.second))
      throw refusal("output \"" + o.first + "\": tensor \"" + o.second + "\" is not in the model");
    value v = need(cut, 0);
    if (v.nhwc) {
      v.t = b_.reshape(v.t, v.t.h, v.t.w, v.t.c, true);
      check(cut, v.t);
    }
    b_.output(v.t, o.first);
  }
  if (work_ > zn::MAX_SEGMENT_WORK) throw refusal("the network needs more work per image than the engine allows");
  std::vector<uint8_t> image = b_.image();
  if (image.empty()) throw refusal("the network does not fit the engine's limits");
  zn::network net;
  if (zn::parse_network(image.data(), static_cast<uint32_t>(image.size()), &net) != zn::PARSE_OK)
    throw refusal("the network does not fit the engine's limits (layers, tensors or work per image)");
  (void)model_;
  return image;
}

}  // namespace

int import_onnx(const std::string &bytes, const options &opt, std::vector<uint8_t> *image, std::string *error) {
  onnx::ModelProto m;
  if (bytes.empty() || !m.ParseFromString(bytes)) {
    *error = "not an ONNX model (truncated or corrupt file)";
    return 1;
  }
  if (!m.has_graph() || m.graph().node_size() == 0) {
    *error = "the ONNX model has no graph";
    return 1;
  }
  try {
    importer imp(m, opt);
    *image = imp.run();
  } catch (const refusal &r) {
    *error = r.msg;
    return 1;
  } catch (const std::exception &e) {
    *error = std::string("internal failure: ") + e.what();
    return 1;
  }
  return 0;
}

}  // namespace model_import
