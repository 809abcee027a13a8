// ONNX to network image. The ONNX file is read by the onnx protobuf classes;
// only the nodes the chosen outputs depend on are converted, into the
// importer's own layer list (ir.h):
//  - BatchNormalization after a convolution is folded into its weights (in
//    float, before any rounding);
//  - convolutions keep their groups and a dilation equal in both directions;
//    other shapes (rectangular kernels, unequal pads or dilations) become one
//    square kernel with zero taps and one padding for all sides;
//  - Mul/Add/Sub/Div by constants, PRelu, Clip and a standalone
//    BatchNormalization become their own layers of the list;
//  - Transpose to channels-last followed by Reshape/Flatten becomes the
//    engine's position-by-position reshape;
//  - the input normalisation ((pixel - mean) * scale, channel order) is the
//    first layer; its scale is folded into the convolution that reads it.
// The list is then quantised (quantise.cpp): scales from the weights, or
// from calibration frames evaluated in float, and lowered to version-2
// layers; the engine's parser checks the image, and the engine runs it on
// the calibration frames to report the error against float.
#include "host/model_import/model_import.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include <onnx/onnx_pb.h>

#include "host/model_import/ir.h"
#include "nnie_net.h"
#include "zelk_nnie_builder.h"

namespace model_import {

namespace {

namespace zn = zelk_nnie;

// The most weights one convolution of the layer list may hold (as many as
// the engine's largest tensor has values): 128 MB of doubles.
const uint64_t kMaxConvWeights = zn::V2_MAX_TENSOR_ELEMS;

// A value of the ONNX graph as the layer list holds it. `dims` is its ONNX
// shape; with `nhwc` it is the channels-last view [1, H, W, C] of list value
// id (C, H, W), otherwise its row-major order is the value's order.
struct value {
  int id;
  std::vector<int64_t> dims;
  bool nhwc;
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

// Raised by a node's conversion when an input it reads is not converted
// yet: the node is set aside and the input's producer converted first.
struct pending {
  std::string tensor;
};

std::string node_label(const onnx::NodeProto &n) {
  std::string s = n.op_type();
  s += " node \"";
  s += n.name().empty() ? (n.output_size() > 0 ? n.output(0) : std::string("?")) : n.name();
  s += "\"";
  return s;
}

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

// A number for a message, to a float's precision.
std::string number(double x) {
  char buf[40];
  snprintf(buf, sizeof buf, "%.9g", x);
  return buf;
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


// The engine's pooling output size (nnie_net.cpp's rule): ceiling-mode
// windows may be cut short, but none starts beyond the data.
uint32_t engine_pool_size(uint32_t in, uint32_t k, uint32_t s, uint32_t pad, bool ceil_mode) {
  const uint64_t span = static_cast<uint64_t>(in) + 2ull * pad;
  if (s == 0 || (!ceil_mode && span < k)) return 0;
  uint64_t out = span < k ? 1 : ceil_mode ? (span - k + s - 1) / s + 1 : (span - k) / s + 1;
  if (out > 1 && (out - 1) * s >= static_cast<uint64_t>(in) + pad) --out;
  return out > zn::MAX_DIM ? 0 : static_cast<uint32_t>(out);
}

// ONNX's output size of a window sweep with pads pb, pe.
uint32_t pool_size(int64_t in, int64_t k, int64_t s, int64_t pb, int64_t pe, bool ceil_mode) {
  const int64_t span = in + pb + pe - k;
  if (span < 0) return 0;
  const int64_t o = ceil_mode ? (span + s - 1) / s + 1 : span / s + 1;
  return static_cast<uint32_t>(o);
}

// Output size of a dilated kernel of k taps (span d (k - 1) + 1) with equal pads.
uint32_t conv_size(int64_t in, int64_t k, int64_t s, int64_t pad, int64_t d) {
  const int64_t span = in + 2 * pad - d * (k - 1) - 1;
  if (span < 0) return 0;
  return static_cast<uint32_t>(span / s + 1);
}

class importer {
 public:
  importer(const onnx::ModelProto &m, const options &o) : g_(m.graph()), opt_(o) {}

  ir_net run();

 private:
  const onnx::GraphProto &g_;
  const options &opt_;
  ir_net net_;
  std::map<std::string, value> values_;
  std::map<std::string, constant> consts_;
  std::map<std::string, const onnx::NodeProto *> producer_;
  std::set<std::string> busy_;
  std::set<const onnx::NodeProto *> done_;
  // A concatenation that met an input not converted yet: the value joined so
  // far and the input to go on with.
  std::map<const onnx::NodeProto *, std::pair<int, int>> joined_;

  const value &need(const onnx::NodeProto &n, int i);
  value resolve(const onnx::NodeProto &n, int i);
  const onnx::NodeProto *sole_reader(const std::string &tensor) const;
  const constant *const_input(const onnx::NodeProto &n, int i);
  void convert(const onnx::NodeProto &n);
  // Appends an op whose value has shape c x h x w; refuses shapes beyond the engine's limits.
  int add(const onnx::NodeProto &n, ir_op op, uint32_t c, uint32_t h, uint32_t w);
  int unary(const onnx::NodeProto &n, ir_kind k, int in) {
    ir_op op;
    op.kind = k;
    op.in0 = in;
    return add(n, op, net_.ops[in].c, net_.ops[in].h, net_.ops[in].w);
  }
  int affine(const onnx::NodeProto &n, int in, std::vector<double> g, std::vector<double> a) {
    ir_op op;
    op.kind = IR_AFFINE;
    op.in0 = in;
    op.g = std::move(g);
    op.a = std::move(a);
    return add(n, op, net_.ops[in].c, net_.ops[in].h, net_.ops[in].w);
  }
  const ir_op &at(int v) const { return net_.ops[v]; }
  void set(const onnx::NodeProto &n, int id) {
    const ir_op &o = at(id);
    values_[n.output(0)] = value{id, {1, o.c, o.h, o.w}, false};
  }
};

int importer::add(const onnx::NodeProto &n, ir_op op, uint32_t c, uint32_t h, uint32_t w) {
  if (c == 0 || h == 0 || w == 0) refuse(n, "its output would be empty");
  if (static_cast<uint64_t>(c) * h * w > zn::V2_MAX_TENSOR_ELEMS || c > zn::MAX_DIM || h > zn::MAX_DIM || w > zn::MAX_DIM)
    refuse(n, "its output of " + std::to_string(c) + "x" + std::to_string(h) + "x" + std::to_string(w) +
                  " values exceeds the engine's tensor limit of " + std::to_string(zn::V2_MAX_TENSOR_ELEMS));
  if (net_.ops.size() >= zn::V2_MAX_TENSORS)
    refuse(n, "the network needs more than the engine's " + std::to_string(zn::V2_MAX_TENSORS) +
                  " tensors (its limit of layers)");
  // Folded and derived constants (BatchNormalization's 1 / sqrt(var + eps),
  // 1 / divisor) must be numbers the fixed point can approach.
  auto finite = [](const std::vector<double> &v) {
    for (double x : v)
      if (!std::isfinite(x) || fabs(x) > 1e30) return false;
    return true;
  };
  if (!finite(op.wt) || !finite(op.bias) || !finite(op.g) || !finite(op.a) || !std::isfinite(op.mul) ||
      fabs(op.mul) > 1e30 || (op.kind == IR_CLIP && (std::isnan(op.lo) || std::isnan(op.hi))))
    refuse(n, "its weights (after folding) are not finite or beyond 1e30");
  op.c = c;
  op.h = h;
  op.w = w;
  op.label = node_label(n);
  if (n.output_size() > 0) op.tensor = n.output(0);
  net_.ops.push_back(std::move(op));
  return static_cast<int>(net_.ops.size()) - 1;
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
  if (done_.count(p->second)) refuse(*p->second, "its output \"" + name + "\" could not be converted");
  if (busy_.count(name)) refuse(n, "the graph has a cycle through \"" + name + "\"");
  throw pending{name};
}

// Input i of `n`, converting what it depends on in dependency order without
// recursion (a chain of thousands of nodes needs no deeper stack than one):
// the node on top of an explicit stack is converted; when it meets an input
// not converted yet, the input's producer goes on the stack and the node is
// tried again once that is done. A conversion reads its inputs before it adds
// layers (a concatenation keeps what it has joined and resumes at the input
// it stopped at), so the layers come in the order a depth-first walk of the
// inputs gives. The tensors whose producers are on the stack are the ones
// being converted, so meeting one of them again is a cycle.
value importer::resolve(const onnx::NodeProto &n, int i) {
  std::vector<std::pair<std::string, const onnx::NodeProto *>> stack;
  for (;;) {
    try {
      if (stack.empty()) return need(n, i);
      const onnx::NodeProto &top = *stack.back().second;
      convert(top);
      done_.insert(&top);
      busy_.erase(stack.back().first);
      stack.pop_back();
    } catch (const pending &p) {
      busy_.insert(p.tensor);
      stack.emplace_back(p.tensor, producer_.at(p.tensor));
    }
  }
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
    const value x = need(n, 0);
    values_[n.output(0)] = x;
    return;
  }
  if (op == "Conv") {
    const value x = need(n, 0);
    const ir_op &xin = at(x.id);
    if (x.nhwc || x.dims.size() != 4) refuse(n, "its input is not a 4-d NCHW tensor");
    const constant *wc = const_input(n, 1);
    if (!wc || wc->dims.size() != 4) refuse(n, "the weights must be a constant 4-d tensor");
    const constant *bc = const_input(n, 2);
    const int64_t group = attr_int(n, "group", 1);
    const int64_t oc = wc->dims[0], icg = wc->dims[1], kh = wc->dims[2], kw = wc->dims[3];
    if (group < 1 || group > zn::MAX_DIM || oc < 1 || oc > zn::MAX_DIM || kh < 1 || kw < 1 || kh > 64 || kw > 64)
      refuse(n, "groups, output channels or kernel size beyond the engine's limits");
    if (icg * group != static_cast<int64_t>(xin.c) || oc % group != 0)
      refuse(n, "weights of " + std::to_string(icg) + " channels in " + std::to_string(group) +
                    " groups do not fit an input of " + std::to_string(xin.c) + " channels");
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
        const int64_t in = d == 0 ? xin.h : xin.w, ek = d == 0 ? ekh : ekw;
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
    const uint32_t oh = pool_size(xin.h, ekh, s, pads[0], pads[2], false);
    const uint32_t ow = pool_size(xin.w, ekw, s, pads[1], pads[3], false);
    if (oh == 0 || ow == 0) refuse(n, "the kernel is larger than the padded input");
    // The engine's form: a square kernel of K taps dilated by D with one
    // padding P for all sides. Tap (ky, kx) of the ONNX kernel lands at
    // offset (P - top + ky dy, P - left + kx dx) of the dilated window, which
    // must be a tap (a multiple of D) of the K x K kernel. The model's own
    // dilation is tried first (native), then D = 1 (zero taps between).
    int64_t K = -1, P = -1, D = -1;
    std::vector<int64_t> dils;
    if (dl[0] == dl[1]) dils.push_back(dl[0]);
    if (dils.empty() || dils[0] != 1) dils.push_back(1);
    for (int64_t d : dils) {
      for (int64_t k = 1; k <= 64 && K < 0; ++k)
        for (int64_t p = 0; p < d * (k - 1) + 1 && K < 0; ++p) {
          const int64_t oy = p - pads[0], ox = p - pads[1];
          if (oy < 0 || ox < 0 || oy % d != 0 || ox % d != 0 || dl[0] % d != 0 || dl[1] % d != 0) continue;
          if ((oy + (kh - 1) * dl[0]) / d >= k || (ox + (kw - 1) * dl[1]) / d >= k) continue;
          if (conv_size(xin.h, k, s, p, d) != oh || conv_size(xin.w, k, s, p, d) != ow) continue;
          K = k;
          P = p;
          D = d;
        }
      if (K >= 0) break;
    }
    if (K < 0) refuse(n, "its kernel, strides and pads have no equivalent square kernel of at most 64 with equal pads");
    if (static_cast<uint64_t>(icg) * K * K > zn::MAX_QCONV_TERMS)
      refuse(n, std::to_string(icg) + " input channels x " + std::to_string(K) + "x" + std::to_string(K) +
                    " kernel exceed the engine's " + std::to_string(zn::MAX_QCONV_TERMS) + " terms per output");
    // The engine's form may hold many more taps than the model (a 1x1 kernel
    // with pads 0 and 63 becomes 64x64): bounded before it is allocated.
    const uint64_t taps = static_cast<uint64_t>(oc) * static_cast<uint64_t>(icg) * static_cast<uint64_t>(K * K);
    if (taps > kMaxConvWeights)
      refuse(n, std::to_string(taps) + " weights as a " + std::to_string(K) + "x" + std::to_string(K) +
                    " kernel exceed the importer's limit of " + std::to_string(kMaxConvWeights) + " per convolution");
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
    ir_op cv;
    cv.kind = IR_CONV;
    cv.in0 = x.id;
    cv.k = static_cast<uint32_t>(K);
    cv.stride = static_cast<uint32_t>(s);
    cv.pad = static_cast<uint32_t>(P);
    cv.groups = static_cast<uint32_t>(group);
    cv.dil = static_cast<uint32_t>(D);
    cv.wt.assign(static_cast<size_t>(oc) * icg * K * K, 0.0);
    for (int64_t o = 0; o < oc; ++o)
      for (int64_t c = 0; c < icg; ++c)
        for (int64_t ky = 0; ky < kh; ++ky)
          for (int64_t kx = 0; kx < kw; ++kx) {
            const int64_t ty = (P - pads[0] + ky * dl[0]) / D, tx = (P - pads[1] + kx * dl[1]) / D;
            cv.wt[((static_cast<size_t>(o) * icg + c) * K + ty) * K + tx] =
                wc->v[((static_cast<size_t>(o) * icg + c) * kh + ky) * kw + kx] * scale[o];
          }
    cv.bias = shift;
    const int id = add(n, cv, static_cast<uint32_t>(oc), oh, ow);
    set(n, id);
    if (bn) {
      net_.ops[id].tensor = bn->output(0);
      set(*bn, id);
    }
    return;
  }
  if (op == "BatchNormalization") {
    if (attr_int(n, "training_mode", 0) != 0) refuse(n, "training mode is not supported");
    const value x = need(n, 0);
    if (values_.count(n.output(0))) return;  // folded into the convolution
    if (x.nhwc || x.dims.size() != 4) refuse(n, "its input is not a 4-d NCHW tensor");
    const constant *sc = const_input(n, 1), *bi = const_input(n, 2), *me = const_input(n, 3), *va = const_input(n, 4);
    const size_t c = at(x.id).c;
    if (!sc || !bi || !me || !va || sc->v.size() != c || bi->v.size() != c || me->v.size() != c || va->v.size() != c)
      refuse(n, "scale, bias, mean and variance must be constants of one value per channel");
    const double eps = attr_float(n, "epsilon", 1e-5f);
    std::vector<double> g(c), a(c);
    for (size_t i = 0; i < c; ++i) {
      g[i] = sc->v[i] / sqrt(va->v[i] + eps);
      a[i] = bi->v[i] - me->v[i] * g[i];
    }
    set(n, affine(n, x.id, g, a));
    return;
  }
  if (op == "Relu" || op == "LeakyRelu") {
    const value x = need(n, 0);
    int id;
    if (op == "Relu") {
      id = unary(n, IR_RELU, x.id);
    } else {
      const double a = attr_float(n, "alpha", 0.01f);
      if (!(a >= 0 && a <= 1)) refuse(n, "alpha must be within 0..1");
      ir_op l;
      l.kind = IR_LEAKY;
      l.in0 = x.id;
      l.alpha = a;
      id = add(n, l, at(x.id).c, at(x.id).h, at(x.id).w);
    }
    values_[n.output(0)] = value{id, x.dims, x.nhwc};
    return;
  }
  if (op == "PRelu" || op == "Mul" || op == "Add" || op == "Sub" || op == "Div") {
    // Per-channel or single constants, or (Add) two computed tensors of one shape.
    const bool binary_values = (op == "Add") && !const_input(n, 0) && !const_input(n, 1);
    if (binary_values) {
      const value a = need(n, 0);
      const value b = need(n, 1);
      if (a.nhwc || b.nhwc || a.dims != b.dims) refuse(n, "both inputs must have the same shape (no broadcasting)");
      ir_op s;
      s.kind = IR_ADD;
      s.in0 = a.id;
      s.in1 = b.id;
      const int id = add(n, s, at(a.id).c, at(a.id).h, at(a.id).w);
      values_[n.output(0)] = value{id, a.dims, false};
      return;
    }
    int vi = 0;
    const constant *k = const_input(n, 1);
    if (!k && (op == "Mul" || op == "Add")) {
      k = const_input(n, 0);
      vi = 1;
    }
    if (!k) refuse(n, "one input must be a constant");
    const value x = need(n, vi);
    if (x.nhwc || x.dims.size() != 4) refuse(n, "its input is not a 4-d NCHW tensor");
    const uint32_t c = at(x.id).c;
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
    if (op == "PRelu") {
      // Lowered to a 1x1 convolution of [x, relu(x)]: c x 2c weights.
      const uint64_t taps = 2ull * c * c;
      if (taps > kMaxConvWeights)
        refuse(n, "over " + std::to_string(c) + " channels it needs " + std::to_string(taps) +
                      " weights, beyond the importer's limit of " + std::to_string(kMaxConvWeights) + " per convolution");
      ir_op pr;
      pr.kind = IR_PRELU;
      pr.in0 = x.id;
      for (uint32_t i = 0; i < c; ++i) pr.g.push_back(kv(i));
      set(n, add(n, pr, c, at(x.id).h, at(x.id).w));
      return;
    }
    if (op == "Sub" && vi != 0) refuse(n, "a constant minus a tensor is not supported");
    if (op == "Div")
      for (uint32_t i = 0; i < c; ++i)
        if (kv(i) == 0) refuse(n, "division by zero");
    if ((op == "Mul" || op == "Div") && nk == 1) {
      ir_op m;
      m.kind = IR_MUL;
      m.in0 = x.id;
      m.mul = op == "Mul" ? kv(0) : 1.0 / kv(0);
      set(n, add(n, m, c, at(x.id).h, at(x.id).w));
      return;
    }
    std::vector<double> g(c), a(c, 0.0);
    for (uint32_t i = 0; i < c; ++i) {
      if (op == "Mul") g[i] = kv(i);
      else if (op == "Div") g[i] = 1.0 / kv(i);
      else {
        g[i] = 1.0;
        a[i] = op == "Add" ? kv(i) : -kv(i);
      }
    }
    set(n, affine(n, x.id, g, a));
    return;
  }
  if (op == "Clip") {
    const value x = need(n, 0);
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
    if (std::isinf(lo) && std::isinf(hi)) {
      values_[n.output(0)] = x;
      return;
    }
    if (lo == 0 && std::isinf(hi)) {
      set(n, unary(n, IR_RELU, x.id));
      return;
    }
    ir_op cl;
    cl.kind = IR_CLIP;
    cl.in0 = x.id;
    cl.lo = lo;
    cl.hi = hi;
    set(n, add(n, cl, at(x.id).c, at(x.id).h, at(x.id).w));
    return;
  }
  if (op == "MaxPool" || op == "AveragePool") {
    const value x = need(n, 0);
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
    if (k < 1 || k > 256 || s < 1 || s > 256 || p < 0 || p >= k) refuse(n, "kernel, strides or pads beyond the engine's limits");
    const ir_op &xi = at(x.id);
    const uint32_t oh = pool_size(xi.h, k, s, p, p, ceil_mode), ow = pool_size(xi.w, k, s, p, p, ceil_mode);
    const uint32_t eh = engine_pool_size(xi.h, k, s, p, ceil_mode), ew = engine_pool_size(xi.w, k, s, p, ceil_mode);
    if (eh == 0 || ew == 0 || eh != oh || ew != ow) refuse(n, "the engine's output size differs from the model's");
    ir_op pl;
    pl.kind = op == "MaxPool" ? IR_MAXPOOL : IR_AVGPOOL;
    pl.in0 = x.id;
    pl.k = static_cast<uint32_t>(k);
    pl.stride = static_cast<uint32_t>(s);
    pl.pad = static_cast<uint32_t>(p);
    pl.ceil = ceil_mode;
    set(n, add(n, pl, xi.c, eh, ew));
    return;
  }
  if (op == "GlobalAveragePool" || op == "GlobalMaxPool") {
    const value x = need(n, 0);
    if (x.nhwc || x.dims.size() != 4) refuse(n, "its input is not a 4-d NCHW tensor");
    const ir_op &xi = at(x.id);
    const uint32_t k = std::max(xi.h, xi.w);
    if (k > 256) refuse(n, "the input is larger than the engine's pooling window of 256");
    ir_op pl;
    pl.kind = op == "GlobalMaxPool" ? IR_MAXPOOL : IR_AVGPOOL;
    pl.in0 = x.id;
    pl.k = k;
    pl.stride = 1;
    pl.pad = 0;
    pl.ceil = true;
    set(n, add(n, pl, xi.c, engine_pool_size(xi.h, k, 1, 0, true), engine_pool_size(xi.w, k, 1, 0, true)));
    return;
  }
  if (op == "Upsample" || op == "Resize") {
    const value x = need(n, 0);
    if (x.nhwc || x.dims.size() != 4) refuse(n, "its input is not a 4-d NCHW tensor");
    const ir_op &xi = at(x.id);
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
        if (z->v[0] != 1 || z->v[1] != xi.c) refuse(n, "sizes may change only height and width");
        sc = {1, 1, z->v[2] / xi.h, z->v[3] / xi.w};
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
    ir_op up;
    up.kind = IR_UPSAMPLE;
    up.in0 = x.id;
    up.factor = static_cast<uint32_t>(sc[2]);
    set(n, add(n, up, xi.c, xi.h * up.factor, xi.w * up.factor));
    return;
  }
  if (op == "Concat") {
    if (attr_int(n, "axis", 1) != 1) refuse(n, "only concatenation along channels (axis 1) is supported");
    if (n.input_size() < 1) refuse(n, "it has no inputs");
    int t = -1, next = 1;
    const auto joined = joined_.find(&n);
    if (joined != joined_.end()) {
      t = joined->second.first;
      next = joined->second.second;
    } else {
      const value first = need(n, 0);
      if (first.nhwc || first.dims.size() != 4) refuse(n, "its inputs must be 4-d NCHW tensors");
      t = first.id;
    }
    for (int i = next; i < n.input_size(); ++i) {
      joined_[&n] = {t, i};
      const value v = need(n, i);
      if (v.nhwc || v.dims.size() != 4 || at(v.id).h != at(t).h || at(v.id).w != at(t).w)
        refuse(n, "inputs differ in height or width");
      ir_op cat;
      cat.kind = IR_CONCAT;
      cat.in0 = t;
      cat.in1 = v.id;
      t = add(n, cat, at(t).c + at(v.id).c, at(t).h, at(t).w);
    }
    joined_.erase(&n);
    set(n, t);
    return;
  }
  if (op == "Transpose") {
    const value x = need(n, 0);
    const std::vector<int64_t> perm = attr_ints(n, "perm");
    if (!x.nhwc && x.dims.size() == 4 && perm == std::vector<int64_t>{0, 2, 3, 1}) {
      const ir_op &xi = at(x.id);
      values_[n.output(0)] = value{x.id, {1, xi.h, xi.w, xi.c}, true};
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
    const value x = need(n, 0);
    const int64_t total = static_cast<int64_t>(net_.elems(x.id));
    std::vector<int64_t> d;
    if (op == "Flatten") {
      int64_t axis = attr_int(n, "axis", 1);
      if (axis < 0) axis += static_cast<int64_t>(x.dims.size());
      if (axis < 0 || axis > static_cast<int64_t>(x.dims.size())) refuse(n, "axis out of range");
      int64_t a = 1;
      for (int64_t i = 0; i < axis; ++i) {
        if (x.dims[i] <= 0 || a > total / x.dims[i]) refuse(n, "the dimensions before the axis exceed the input's values");
        a *= x.dims[i];
      }
      d = {a, total / a};
    } else if (op == "Reshape") {
      const constant *c = const_input(n, 1);
      if (!c) refuse(n, "the shape must be constant");
      int minus = -1;
      int64_t known = 1;  // the product of the given dimensions, at most `total`
      for (size_t i = 0; i < c->v.size(); ++i) {
        // Whole numbers within the input's count only (or -1): a float shape
        // value beyond int64 would have no conversion.
        const double sv = c->v[i];
        if (sv != floor(sv) || sv < -1 || sv > static_cast<double>(total))
          refuse(n, "shape value " + number(sv) + " is not -1, 0 or a dimension within the input's " +
                        std::to_string(total) + " values");
        int64_t v = static_cast<int64_t>(sv);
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
          // known <= total and v <= total (both below 2^31): no overflow.
          known *= v;
          if (known > total) refuse(n, "the new shape has more values than the input's " + std::to_string(total));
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
    int t = x.id;
    const ir_op &xi = at(x.id);
    if (x.nhwc || static_cast<uint32_t>(e[0]) != xi.c || static_cast<uint32_t>(e[1]) != xi.h ||
        static_cast<uint32_t>(e[2]) != xi.w) {
      ir_op r;
      r.kind = IR_RESHAPE;
      r.in0 = x.id;
      r.hwc = x.nhwc;
      t = add(n, r, static_cast<uint32_t>(e[0]), static_cast<uint32_t>(e[1]), static_cast<uint32_t>(e[2]));
    }
    values_[n.output(0)] = value{t, d, false};
    return;
  }
  refuse(n, "operator \"" + op + "\" is not supported");
}

ir_net importer::run() {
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
  if (h > 4096 || w > 4096 || c * h * w > zn::V2_MAX_TENSOR_ELEMS) throw refusal("input \"" + in->name() + "\" exceeds the engine's limits");
  onnx::NodeProto norm;
  norm.set_op_type("input");
  norm.set_name(in->name());
  ir_op input;
  input.kind = IR_INPUT;
  int t = add(norm, input, static_cast<uint32_t>(c), static_cast<uint32_t>(h), static_cast<uint32_t>(w));
  net_.ops[t].tensor = in->name();
  // Normalisation: channel order, mean and scale in one layer.
  bool plain = true;
  for (int i = 0; i < c; ++i) {
    if (!std::isfinite(opt_.scale[i]) || opt_.scale[i] == 0) throw refusal("the input scale must be finite and non-zero");
    if (!std::isfinite(opt_.mean[i])) throw refusal("the input mean must be finite");
    plain = plain && opt_.mean[i] == 0 && opt_.scale[i] == 1;
  }
  if (!plain || (opt_.rgb && c == 3)) {
    ir_op nm;
    nm.kind = IR_NORM;
    nm.in0 = t;
    for (int i = 0; i < c; ++i) {
      nm.src.push_back(opt_.rgb && c == 3 ? 2 - i : i);
      nm.a.push_back(opt_.mean[i]);
      nm.g.push_back(opt_.scale[i]);
    }
    t = add(norm, nm, static_cast<uint32_t>(c), static_cast<uint32_t>(h), static_cast<uint32_t>(w));
    net_.ops[t].tensor = in->name();
  }
  values_[in->name()] = value{t, {1, c, h, w}, false};

  std::vector<std::pair<std::string, std::string>> outs = opt_.outputs;
  if (outs.empty())
    for (const auto &o : g_.output()) outs.emplace_back(o.name(), o.name());
  if (outs.empty()) throw refusal("the model has no outputs");
  if (outs.size() > zn::MAX_NODES) throw refusal("more than " + std::to_string(zn::MAX_NODES) + " outputs");
  onnx::NodeProto cut;
  cut.set_op_type("output");
  std::set<std::string> names;
  for (const auto &o : outs) {
    if (!names.insert(o.first).second) throw refusal("output name \"" + o.first + "\" is given twice");
    if (o.first.empty() || o.first.size() >= zn::NODE_NAME_LEN)
      throw refusal("output name \"" + o.first + "\" must have 1 to " + std::to_string(zn::NODE_NAME_LEN - 1) + " characters");
    cut.set_name(o.first);
    cut.clear_input();
    cut.add_input(o.second);
    if (!values_.count(o.second) && !producer_.count(o.second))
      throw refusal("output \"" + o.first + "\": tensor \"" + o.second + "\" is not in the model");
    value v = resolve(cut, 0);
    if (v.nhwc) {
      ir_op r;
      r.kind = IR_RESHAPE;
      r.in0 = v.id;
      r.hwc = true;
      const ir_op &vi = at(v.id);
      v.id = add(cut, r, vi.h, vi.w, vi.c);
    }
    net_.outputs.emplace_back(o.first, v.id);
  }
  // The work of one image, as the engine counts it.
  uint64_t work = 0;
  for (const ir_op &o : net_.ops) {
    const uint64_t e = static_cast<uint64_t>(o.c) * o.h * o.w;
    if (o.kind == IR_CONV) work += e * (at(o.in0).c / o.groups) * o.k * o.k;
    else if (o.kind == IR_MAXPOOL || o.kind == IR_AVGPOOL) work += e * o.k * o.k;
    else work += e;
  }
  if (work > zn::V2_MAX_SEGMENT_WORK)
    throw refusal("the network needs " + std::to_string(work) + " multiply-adds per image, more than the engine's " +
                  std::to_string(zn::V2_MAX_SEGMENT_WORK));
  return net_;
}

// Folds the input normalisation's scale into the convolution that is its
// only reader (exact in real arithmetic: the convolution's zero padding is a
// zero of the scaled and of the unscaled value alike), so that the scale
// costs no 8-bit weight of its own.
void fold_norm_scale(ir_net *net) {
  for (size_t v = 0; v < net->ops.size(); ++v) {
    ir_op &nm = net->ops[v];
    if (nm.kind != IR_NORM) continue;
    int reader = -1, readers = 0;
    for (size_t i = 0; i < net->ops.size(); ++i) {
      const ir_op &o = net->ops[i];
      readers += (o.in0 == static_cast<int>(v)) + (o.in1 == static_cast<int>(v));
      if (o.in0 == static_cast<int>(v)) reader = static_cast<int>(i);
    }
    for (const auto &o : net->outputs) readers += o.second == static_cast<int>(v);
    if (readers != 1 || reader < 0 || net->ops[reader].kind != IR_CONV) continue;
    ir_op &cv = net->ops[reader];
    const uint32_t icg = nm.c / cv.groups, kk = cv.k * cv.k;
    for (uint32_t o = 0; o < cv.c; ++o) {
      const uint32_t g = o / (cv.c / cv.groups);
      for (uint32_t i = 0; i < icg; ++i)
        for (uint32_t t = 0; t < kk; ++t) cv.wt[(static_cast<size_t>(o) * icg + i) * kk + t] *= nm.g[g * icg + i];
    }
    for (uint32_t i = 0; i < nm.c; ++i) nm.g[i] = 1.0;  // the mean stays in the pixel's units
    // Nothing left to do (no mean, no reordering): the convolution reads the
    // bytes themselves, and the normalisation layer is left unused.
    bool identity = true;
    for (uint32_t i = 0; i < nm.c; ++i) identity = identity && nm.a[i] == 0 && nm.src[i] == static_cast<int>(i);
    if (identity) cv.in0 = nm.in0;
  }
}

}  // namespace

std::vector<uint8_t> input_planes(const picture &pic, uint32_t channels, uint32_t width, uint32_t height) {
  std::vector<uint8_t> out(static_cast<size_t>(channels) * width * height, 0);
  if (pic.width <= 0 || pic.height <= 0 || pic.bgr.size() < static_cast<size_t>(pic.width) * pic.height * 3) return out;
  const double sx = static_cast<double>(pic.width) / width, sy = static_cast<double>(pic.height) / height;
  const size_t plane = static_cast<size_t>(width) * height;
  for (uint32_t y = 0; y < height; ++y) {
    double fy = (y + 0.5) * sy - 0.5;
    fy = std::min(std::max(fy, 0.0), pic.height - 1.0);
    const int y0 = static_cast<int>(fy), y1 = std::min(y0 + 1, pic.height - 1);
    const double wy = fy - y0;
    for (uint32_t x = 0; x < width; ++x) {
      double fx = (x + 0.5) * sx - 0.5;
      fx = std::min(std::max(fx, 0.0), pic.width - 1.0);
      const int x0 = static_cast<int>(fx), x1 = std::min(x0 + 1, pic.width - 1);
      const double wx = fx - x0;
      double bgr[3];
      for (int ch = 0; ch < 3; ++ch) {
        auto px = [&](int yy, int xx) { return static_cast<double>(pic.bgr[(static_cast<size_t>(yy) * pic.width + xx) * 3 + ch]); };
        bgr[ch] = (px(y0, x0) * (1 - wx) + px(y0, x1) * wx) * (1 - wy) + (px(y1, x0) * (1 - wx) + px(y1, x1) * wx) * wy;
      }
      const size_t at = static_cast<size_t>(y) * width + x;
      auto byte = [](double v) { return static_cast<uint8_t>(std::min(255.0, std::max(0.0, floor(v + 0.5)))); };
      if (channels == 3) {
        for (int ch = 0; ch < 3; ++ch) out[ch * plane + at] = byte(bgr[ch]);
      } else {
        out[at] = byte(0.114 * bgr[0] + 0.587 * bgr[1] + 0.299 * bgr[2]);
      }
    }
  }
  return out;
}

int import_onnx(const std::string &bytes, const options &opt, std::vector<uint8_t> *image, std::string *error,
                report *rep) {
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
    ir_net net = imp.run();
    fold_norm_scale(&net);
    const std::vector<std::vector<interval>> bounds = weight_bounds(net);
    // Ranges: the weights' bound, or the calibration frames' observed
    // magnitude times the margin, within the bound.
    std::vector<double> range(net.ops.size(), 0.0);
    for (size_t v = 0; v < net.ops.size(); ++v)
      for (const interval &i : bounds[v]) range[v] = std::max(range[v], std::max(fabs(i.lo), fabs(i.hi)));
    const ir_op &in = net.ops[0];
    std::vector<std::vector<uint8_t>> frames;
    for (const picture &p : opt.calibration) frames.push_back(input_planes(p, in.c, in.w, in.h));
    std::vector<std::vector<std::vector<double>>> float_out(frames.size());
    if (!frames.empty()) {
      if (!(opt.margin >= 1.0 && opt.margin <= 1e6)) throw refusal("the calibration margin must be at least 1");
      std::vector<double> seen(net.ops.size(), 0.0);
      for (size_t f = 0; f < frames.size(); ++f) evaluate(net, frames[f], &seen, &float_out[f]);
      for (size_t v = 0; v < net.ops.size(); ++v)
        if (seen[v] > 0) range[v] = std::min(range[v], seen[v] * opt.margin);
    }
    report r;
    r.calibrated = !frames.empty();
    *image = lower_v2(net, bounds, range, &r);
    zn::network parsed;
    if (zn::parse_network(image->data(), static_cast<uint32_t>(image->size()), &parsed) != zn::PARSE_OK)
      throw refusal("the network does not fit the engine's limits (layers, tensors or work per image)");
    // The engine against float on the calibration frames.
    const zn::segment &seg = parsed.segs[0];
    for (size_t f = 0; f < frames.size(); ++f) {
      const uint8_t *inputs[1] = {frames[f].data()};
      const uint32_t stride[1] = {in.w};
      std::vector<std::vector<int32_t>> ours;
      zn::run_segment(seg, inputs, stride, &ours);
      for (size_t k = 0; k < r.outputs.size(); ++k) {
        report::output &o = r.outputs[k];
        const std::vector<double> &ref = float_out[f][k];
        for (size_t i = 0; i < ref.size(); ++i) {
          const double d = fabs(ours[k][i] / 4096.0 - ref[i]);
          o.max_abs = std::max(o.max_abs, d);
          o.rms += d * d / static_cast<double>(ref.size());
        }
        ++o.frames;
      }
    }
    for (report::output &o : r.outputs)
      if (o.frames > 0) o.rms = sqrt(o.rms / o.frames);
    if (rep) *rep = r;
  } catch (const refusal &r) {
    image->clear();
    *error = r.msg;
    return 1;
  } catch (const lowering_error &e) {
    image->clear();
    *error = e.msg;
    return 1;
  } catch (const std::exception &e) {
    image->clear();
    *error = std::string("internal failure: ") + e.what();
    return 1;
  }
  return 0;
}

}  // namespace model_import
