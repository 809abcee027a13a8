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

#include "host/model_import/fold.h"
#include "host/model_import/ir.h"
#include "nnie_net.h"
#include "zelk_nnie_builder.h"

namespace model_import {

namespace {

namespace zn = zelk_nnie;

// The most weights one convolution of the layer list may hold (as many as
// the engine's largest tensor has values): 128 MB of doubles. (D-136)
const uint64_t kMaxConvWeights = zn::V2_MAX_TENSOR_ELEMS;

// A value of the ONNX graph as the layer list holds it. `dims` is its ONNX
// shape; with `nhwc` it is the channels-last view [1, H, W, C] of list value
// id (C, H, W), otherwise its row-major order is the value's order.
struct value {
  // Index into the op list, naming both the op and the value it defines. Several tensor names may
  // share one id, since Identity or a channels-last transpose adds no op.
  int id;
  std::vector<int64_t> dims;
  bool nhwc;
};

// Ends the import with a message meant for the user. It does not derive from std::exception, so
// import_onnx catches it by its own type, apart from internal failures.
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

// Names a node for messages. ONNX node names are optional, so an unnamed node is identified by its
// first output, and by "?" when it has none either.
std::string node_label(const onnx::NodeProto &n) {
  std::string s = n.op_type();
  s += " node \"";
  s += n.name().empty() ? (n.output_size() > 0 ? n.output(0) : std::string("?")) : n.name();
  s += "\"";
  return s;
}

// Marked noreturn so that code after a failed check may rely on the condition, for example by
// using a pointer that was just tested for null.
[[noreturn]] void refuse(const onnx::NodeProto &n, const std::string &why) { throw refusal(node_label(n) + ": " + why); }

// A number for a message, to a float's precision.
std::string number(double x) {
  char buf[40];
  snprintf(buf, sizeof buf, "%.9g", x);
  return buf;
}

// Null when the node does not carry the attribute, which lets callers tell an absent attribute
// from one set to zero. The pointer refers into `n`.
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

// An absent attribute gives an empty list; the operator branches then fill in the ONNX default,
// such as strides {1, 1} or pads {0, 0, 0, 0}.
std::vector<int64_t> attr_ints(const onnx::NodeProto &n, const char *name) {
  const auto *a = attr(n, name);
  if (!a) return {};
  return std::vector<int64_t>(a->ints().begin(), a->ints().end());
}


// The engine's pooling output size (nnie_net.cpp's rule): ceiling-mode
// windows may be cut short, but none starts beyond the data.
uint32_t engine_pool_size(uint32_t in, uint32_t k, uint32_t s, uint32_t pad, bool ceil_mode) {
  // Widened to 64 bits before adding the pads. Example in ceiling mode: in 3, k 2, s 2, pad 1
  // gives span 5 and (5 - 2 + 1) / 2 + 1 = 3 windows. The third starts at offset 4, which is not
  // below in + pad = 4, so it is dropped and 2 remain.
  const uint64_t span = static_cast<uint64_t>(in) + 2ull * pad;
  if (s == 0 || (!ceil_mode && span < k)) return 0;
  uint64_t out = span < k ? 1 : ceil_mode ? (span - k + s - 1) / s + 1 : (span - k) / s + 1;
  if (out > 1 && (out - 1) * s >= static_cast<uint64_t>(in) + pad) --out;
  return out > zn::MAX_DIM ? 0 : static_cast<uint32_t>(out);
}

// ONNX's output size of a window sweep with pads pb, pe.
uint32_t pool_size(int64_t in, int64_t k, int64_t s, int64_t pb, int64_t pe, bool ceil_mode) {
  // Signed, so that a window larger than the padded input shows as a negative span and yields 0,
  // which the callers refuse. For in 3, k 2, s 2 and pads of 1 in ceiling mode the span is 3 and
  // the result (3 + 1) / 2 + 1 = 3.
  const int64_t span = in + pb + pe - k;
  if (span < 0) return 0;
  const int64_t o = ceil_mode ? (span + s - 1) / s + 1 : span / s + 1;
  return static_cast<uint32_t>(o);
}

// Output size of a dilated kernel of k taps (span d (k - 1) + 1) with equal pads.
uint32_t conv_size(int64_t in, int64_t k, int64_t s, int64_t pad, int64_t d) {
  // Example: in 10, k 3, s 1, pad 2, d 2 gives 10 + 4 - 4 - 1 = 9 and a size of 10. A window that
  // does not fit gives 0.
  const int64_t span = in + 2 * pad - d * (k - 1) - 1;
  if (span < 0) return 0;
  return static_cast<uint32_t>(span / s + 1);
}

class importer {
 public:
  importer(const onnx::ModelProto &m, const options &o) : g_(m.graph()), opt_(o) {
    for (const auto &os : m.opset_import())
      if (os.domain().empty() || os.domain() == "ai.onnx") opset_ = static_cast<int>(os.version());
  }

  ir_net run();

 private:
  const onnx::GraphProto &g_;
  const options &opt_;
  int opset_ = 13;
  // Tensors that are constants once the input size is fixed: initializers
  // and the outputs of nodes computable from constants and shapes alone.
  std::set<std::string> const_names_;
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
  void mark_constants();
  void fold(const onnx::NodeProto &n);
  // The input's value seen through a zero Pad of height and width that
  // reads it, with that Pad's pads (top, left, bottom, right); otherwise the
  // input itself and no pads.
  value through_pad(const onnx::NodeProto &n, std::vector<int64_t> *extra);
  // A 1x1 convolution making output channel j input channel src[j] (when
  // src[j] >= 0) or the constant fill[j]: channel padding, slicing, order.
  int select(const onnx::NodeProto &n, int in, const std::vector<int> &src, const std::vector<double> &fill);
  // Zero padding of height and width as a depthwise convolution with one tap.
  int pad_layer(const onnx::NodeProto &n, int in, int64_t top, int64_t left, int64_t bottom, int64_t right);
  // The indices a Slice keeps of `len` along its axis entry k (or the
  // whole when the node does not slice `axis`).
  std::vector<int64_t> slice_indices(const onnx::NodeProto &n, int64_t axis, size_t rank, int64_t len);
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

// Input i when it is a constant: read, or computed first (its node is
// evaluated before `n` is tried again). Null when it is computed data.
const constant *importer::const_input(const onnx::NodeProto &n, int i) {
  if (i >= n.input_size() || n.input(i).empty()) return nullptr;
  const std::string &name = n.input(i);
  auto it = consts_.find(name);
  if (it != consts_.end()) return &it->second;
  if (!const_names_.count(name)) return nullptr;
  auto p = producer_.find(name);
  if (p == producer_.end()) return nullptr;
  if (done_.count(p->second)) refuse(*p->second, "its output \"" + name + "\" could not be computed");
  if (busy_.count(name)) refuse(n, "the graph has a cycle through \"" + name + "\"");
  throw pending{name};
}

// Marks the tensors that are constants: a node whose operator can be
// computed on constants yields constants once all its inputs are (Shape and
// Size at once: every shape is fixed). One pass over the readers of each
// tensor as it becomes constant, in any node order.
void importer::mark_constants() {
  std::map<std::string, std::vector<const onnx::NodeProto *>> readers;
  std::map<const onnx::NodeProto *, int> waiting;
  std::vector<std::string> work;
  for (const auto &kv : consts_) {
    const_names_.insert(kv.first);
    work.push_back(kv.first);
  }
  std::vector<const onnx::NodeProto *> ready;
  for (const auto &n : g_.node()) {
    if (!foldable_operator(n.op_type()) || (!n.domain().empty() && n.domain() != "ai.onnx")) continue;
    int w = 0;
    if (n.op_type() != "Shape" && n.op_type() != "Size")
      for (const auto &in : n.input())
        if (!in.empty()) {
          readers[in].push_back(&n);
          ++w;
        }
    waiting[&n] = w;
    if (w == 0) ready.push_back(&n);
  }
  auto yield = [&](const onnx::NodeProto *n) {
    for (const auto &o : n->output())
      if (!o.empty() && const_names_.insert(o).second) work.push_back(o);
  };
  for (const onnx::NodeProto *n : ready) yield(n);
  while (!work.empty()) {
    const std::string t = work.back();
    work.pop_back();
    auto r = readers.find(t);
    if (r == readers.end()) continue;
    for (const onnx::NodeProto *n : r->second)
      if (--waiting[n] == 0) yield(n);
  }
}

// Computes a constant node's output (its inputs computed first).
void importer::fold(const onnx::NodeProto &n) {
  const std::string &op = n.op_type();
  constant r;
  if (op == "Shape" || op == "Size") {
    std::vector<int64_t> dims;
    if (const constant *c = const_input(n, 0)) dims = c->dims;
    else dims = need(n, 0).dims;
    r.integral = true;
    if (op == "Size") {
      double total = 1;
      for (int64_t d : dims) total *= static_cast<double>(d);
      r.v = {total};
    } else {
      const int64_t rank = static_cast<int64_t>(dims.size());
      int64_t start = attr_int(n, "start", 0), end = attr_int(n, "end", rank);
      if (start < 0) start += rank;
      if (end < 0) end += rank;
      start = std::min(std::max<int64_t>(start, 0), rank);
      end = std::min(std::max<int64_t>(end, 0), rank);
      for (int64_t i = start; i < end; ++i) r.v.push_back(static_cast<double>(dims[i]));
      r.dims = {static_cast<int64_t>(r.v.size())};
    }
  } else {
    std::vector<const constant *> in;
    for (int i = 0; i < n.input_size(); ++i) {
      if (n.input(i).empty()) {
        in.push_back(nullptr);
        continue;
      }
      const constant *c = const_input(n, i);
      if (!c) refuse(n, "input \"" + n.input(i) + "\" is not a constant");
      in.push_back(c);
    }
    std::string why;
    if (!fold_node(n, opset_, in, &r, &why)) refuse(n, why);
  }
  consts_[n.output(0)] = std::move(r);
}

const value &importer::need(const onnx::NodeProto &n, int i) {
  if (i >= n.input_size() || n.input(i).empty()) refuse(n, "input " + std::to_string(i) + " is missing");
  const std::string &name = n.input(i);
  auto it = values_.find(name);
  if (it != values_.end()) return it->second;
  if (consts_.count(name) || const_names_.count(name))
    refuse(n, "input \"" + name + "\" is a constant where the engine needs computed data");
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
// being converted, so meeting one of them again is a cycle. (D-134)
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
  // Counts uses, not nodes: a node that reads the tensor twice counts twice. Graph outputs and
  // requested cuts count as well, because folding a node into this tensor would change what they
  // deliver. With one use that is an output, r is still null, so the result is null too.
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
  if (foldable_operator(op) && const_names_.count(n.output(0))) {
    fold(n);
    return;
  }
  // The operator first, then its attributes.
  static const std::set<std::string> converted = {
      "Identity", "Dropout", "Cast", "Pad", "Gemm", "MatMul", "Slice", "Split", "Conv", "BatchNormalization",
      "Relu", "LeakyRelu", "PRelu", "Mul", "Add", "Sub", "Div", "Clip", "MaxPool", "AveragePool",
      "GlobalAveragePool", "GlobalMaxPool", "ReduceMean", "ReduceMax", "Neg", "HardSigmoid", "HardSwish", "Sigmoid", "Softmax", "Upsample", "Resize", "Concat", "Transpose", "Reshape", "Flatten",
      "Squeeze", "Unsqueeze"};
  if (!converted.count(op)) {
    if (foldable_operator(op)) {
      std::string computed;
      for (const auto &in : n.input())
        if (!in.empty() && !const_names_.count(in) && computed.empty()) computed = in;
      refuse(n, "operator \"" + op + "\" is supported on constants only (shape arithmetic); input \"" + computed +
                    "\" is computed data");
    }
    refuse(n, "operator \"" + op + "\" is not supported (the engine has no layer for it)");
  }
  for (const auto &a : n.attribute()) {
    static const std::set<std::string> known = {"kernel_shape", "strides", "pads", "dilations", "group", "auto_pad",
                                                "epsilon", "momentum", "alpha", "min", "max", "ceil_mode",
                                                "count_include_pad", "storage_order", "mode", "scales", "axis",
                                                "perm", "coordinate_transformation_mode", "nearest_mode",
                                                "cubic_coeff_a", "exclude_outside", "extrapolation_value",
                                                "allowzero", "spatial", "training_mode", "value", "ratio",
                                                "axes", "to", "transA", "transB", "beta", "split",
                                                "num_outputs", "starts", "ends", "keepdims"};
    if (!known.count(a.name())) refuse(n, "attribute \"" + a.name() + "\" is not supported");
  }
  if (op == "Identity" || op == "Dropout") {
    const value x = need(n, 0);
    values_[n.output(0)] = x;
    return;
  }
  if (op == "Cast") {
    const int64_t to = attr_int(n, "to", onnx::TensorProto::FLOAT);
    if (to != onnx::TensorProto::FLOAT && to != onnx::TensorProto::FLOAT16 && to != onnx::TensorProto::DOUBLE)
      refuse(n, "a cast of computed data to element type " + std::to_string(to) +
                    " is not supported (the engine computes in fixed point and cannot round to integers)");
    values_[n.output(0)] = need(n, 0);
    return;
  }
  if (op == "Pad") {
    const std::string mode = attr_str(n, "mode", "constant");
    std::vector<int64_t> pads;
    double fill = 0;
    if (opset_ < 11) {
      pads = attr_ints(n, "pads");
      fill = attr_float(n, "value", 0);
    } else {
      const constant *pc = const_input(n, 1), *vc = const_input(n, 2);
      if (!pc) refuse(n, "the pads must be constant");
      if (n.input_size() > 2 && !n.input(2).empty() && (!vc || vc->v.size() != 1))
        refuse(n, "the padding value must be one constant");
      if (n.input_size() > 3 && !n.input(3).empty()) refuse(n, "padding chosen axes (input \"axes\") is not supported");
      for (double v : pc->v) {
        if (!(v >= 0 && v <= 64 && v == floor(v)))
          refuse(n, "pads must be within 0..64 (cropping needs a crop operation the engine does not have)");
        pads.push_back(static_cast<int64_t>(v));
      }
      if (vc) fill = vc->v[0];
    }
    const value x = need(n, 0);
    if (mode != "constant")
      refuse(n, "mode \"" + mode + "\" is not supported (the engine pads with zeros only; edge and reflection need a copy of edge values)");
    if (x.nhwc || x.dims.size() != 4 || pads.size() != 8) refuse(n, "its input is not a 4-d NCHW tensor with 8 pads");
    for (int64_t p : pads)
      if (p < 0 || p > 64) refuse(n, "pads must be within 0..64 (cropping needs a crop operation the engine does not have)");
    if (pads[0] != 0 || pads[4] != 0) refuse(n, "padding the batch is not supported");
    const bool spatial = pads[2] || pads[3] || pads[6] || pads[7];
    if (spatial && fill != 0) refuse(n, "padding height or width with " + number(fill) + " is not supported (the engine pads with zeros)");
    int t = x.id;
    if (pads[1] || pads[5]) {
      std::vector<int> src;
      for (int64_t i = 0; i < pads[1]; ++i) src.push_back(-1);
      for (uint32_t i = 0; i < at(x.id).c; ++i) src.push_back(static_cast<int>(i));
      for (int64_t i = 0; i < pads[5]; ++i) src.push_back(-1);
      t = select(n, t, src, std::vector<double>(src.size(), fill));
    }
    if (spatial) t = pad_layer(n, t, pads[2], pads[3], pads[6], pads[7]);
    if (t == x.id) values_[n.output(0)] = x;
    else set(n, t);
    return;
  }
  if (op == "Gemm" || op == "MatMul") {
    const constant *b = const_input(n, 1);
    if (!b) refuse(n, "the second input must be a constant (the engine multiplies computed data by weights only)");
    const constant *bias = op == "Gemm" ? const_input(n, 2) : nullptr;
    if (op == "Gemm" && n.input_size() > 2 && !n.input(2).empty() && !bias) refuse(n, "the bias (input C) must be constant");
    const value x = need(n, 0);
    if (x.nhwc || x.dims.empty()) refuse(n, "its input is not a row of values");
    if (op == "Gemm" && (x.dims.size() != 2 || attr_int(n, "transA", 0) != 0))
      refuse(n, "input A must be a 2-d row, not transposed");
    const int64_t k = x.dims.back();
    for (size_t i = 0; i + 1 < x.dims.size(); ++i)
      if (x.dims[i] != 1)
        refuse(n, "only one row is supported (a batch of 1 after Flatten or global pooling); input A is " +
                      std::to_string(x.dims[i]) + " rows in dimension " + std::to_string(i));
    const bool tb = op == "Gemm" && attr_int(n, "transB", 0) != 0;
    if (b->dims.size() != 2) refuse(n, "input B must be a 2-d constant");
    const int64_t kb = tb ? b->dims[1] : b->dims[0], nout = tb ? b->dims[0] : b->dims[1];
    if (kb != k) refuse(n, "input B has " + std::to_string(kb) + " rows for " + std::to_string(k) + " values");
    if (nout < 1 || nout > zn::MAX_DIM) refuse(n, "the number of outputs is beyond the engine's limits");
    if (static_cast<uint64_t>(k) > zn::MAX_QCONV_TERMS)
      refuse(n, std::to_string(k) + " values per row exceed the engine's " + std::to_string(zn::MAX_QCONV_TERMS) + " terms per output");
    if (static_cast<uint64_t>(k) * static_cast<uint64_t>(nout) > kMaxConvWeights)
      refuse(n, "its weights exceed the importer's limit of " + std::to_string(kMaxConvWeights));
    if (bias && bias->v.size() != 1 && bias->v.size() != static_cast<size_t>(nout))
      refuse(n, "the bias must be one value or one per output");
    const double alpha = op == "Gemm" ? attr_float(n, "alpha", 1.0f) : 1.0, beta = op == "Gemm" ? attr_float(n, "beta", 1.0f) : 1.0;
    // The row as k channels of one position: a reshape that is already
    // there is read through (it keeps the order), another made when needed.
    int src = x.id;
    if (at(src).kind == IR_RESHAPE && !at(src).hwc) src = at(src).in0;
    if (at(src).c != k || at(src).h != 1 || at(src).w != 1) {
      ir_op r;
      r.kind = IR_RESHAPE;
      r.in0 = src;
      src = add(n, r, static_cast<uint32_t>(k), 1, 1);
    }
    ir_op cv;
    cv.kind = IR_CONV;
    cv.in0 = src;
    cv.wt.resize(static_cast<size_t>(nout) * k);
    for (int64_t o = 0; o < nout; ++o)
      for (int64_t i = 0; i < k; ++i)
        cv.wt[static_cast<size_t>(o) * k + i] = alpha * b->v[tb ? static_cast<size_t>(o) * k + i : static_cast<size_t>(i) * nout + o];
    cv.bias.assign(static_cast<size_t>(nout), 0.0);
    if (bias)
      for (int64_t o = 0; o < nout; ++o) cv.bias[o] = beta * bias->v[bias->v.size() == 1 ? 0 : o];
    const int id = add(n, cv, static_cast<uint32_t>(nout), 1, 1);
    std::vector<int64_t> d = x.dims;
    d.back() = nout;
    values_[n.output(0)] = value{id, d, false};
    return;
  }
  if (op == "Slice") {
    const value x = need(n, 0);
    if (x.nhwc || x.dims.size() != 4) refuse(n, "its input is not a 4-d NCHW tensor");
    for (int64_t a = 0; a < 4; ++a) {
      if (a == 1) continue;
      const std::vector<int64_t> ix = slice_indices(n, a, 4, x.dims[a]);
      bool whole = static_cast<int64_t>(ix.size()) == x.dims[a];
      for (size_t i = 0; i < ix.size() && whole; ++i) whole = ix[i] == static_cast<int64_t>(i);
      if (!whole)
        refuse(n, std::string("slicing the ") + (a == 0 ? "batch" : a == 2 ? "height" : "width") +
                      " is not supported (only channels; the engine has no crop operation)");
    }
    const std::vector<int64_t> ix = slice_indices(n, 1, 4, x.dims[1]);
    if (ix.empty()) refuse(n, "it keeps no channels");
    std::vector<int> src(ix.begin(), ix.end());
    bool same = ix.size() == at(x.id).c;
    for (size_t i = 0; i < ix.size() && same; ++i) same = ix[i] == static_cast<int64_t>(i);
    if (same) values_[n.output(0)] = x;
    else set(n, select(n, x.id, src, std::vector<double>(src.size(), 0.0)));
    return;
  }
  if (op == "Split") {
    std::vector<int64_t> parts = attr_ints(n, "split");
    if (parts.empty() && n.input_size() > 1 && !n.input(1).empty()) {
      const constant *c = const_input(n, 1);
      if (!c) refuse(n, "the split must be constant");
      for (double v : c->v) {
        if (!(v >= 1 && v <= zn::MAX_DIM)) refuse(n, "a part of the split is empty or larger than the input");
        parts.push_back(static_cast<int64_t>(v));
      }
    }
    const value x = need(n, 0);
    if (x.nhwc || x.dims.size() != 4) refuse(n, "its input is not a 4-d NCHW tensor");
    int64_t axis = attr_int(n, "axis", 0);
    if (axis < 0) axis += 4;
    if (axis != 1) refuse(n, "only splitting channels (axis 1) is supported (the engine has no crop operation)");
    const int64_t c = at(x.id).c;
    if (parts.empty()) {
      const int64_t k = n.output_size();
      if (k < 1 || c % k != 0) refuse(n, std::to_string(c) + " channels do not split into " + std::to_string(k) + " equal parts");
      parts.assign(static_cast<size_t>(k), c / k);
    }
    if (static_cast<int>(parts.size()) != n.output_size()) refuse(n, "the split does not give one size per output");
    int64_t sum = 0;
    for (int64_t p : parts) {
      if (p < 1 || p > c) refuse(n, "a part of the split is empty or larger than the input");
      sum += p;
    }
    if (sum != c) refuse(n, "the split's parts do not add up to the input's " + std::to_string(c) + " channels");
    int64_t from = 0;
    for (size_t k = 0; k < parts.size(); ++k) {
      std::vector<int> src;
      for (int64_t i = 0; i < parts[k]; ++i) src.push_back(static_cast<int>(from + i));
      from += parts[k];
      if (n.output(static_cast<int>(k)).empty()) continue;
      const int id = parts[k] == c ? x.id : select(n, x.id, src, std::vector<double>(src.size(), 0.0));
      if (id != x.id) net_.ops[id].tensor = n.output(static_cast<int>(k));
      values_[n.output(static_cast<int>(k))] = value{id, {1, parts[k], x.dims[2], x.dims[3]}, false};
    }
    return;
  }
  if (op == "Conv") {
    std::vector<int64_t> extra;
    const value x = through_pad(n, &extra);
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
    if (!extra.empty()) {
      if (ap != "NOTSET" && ap != "VALID") refuse(n, "a Pad before a convolution with auto_pad is not supported");
      for (int d = 0; d < 4; ++d) pads[d] += extra[d];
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
    const bool binary_values = (op == "Add" || op == "Mul") && !const_input(n, 0) && !const_input(n, 1);
    if (binary_values && op == "Mul") {
      // Two computed tensors of one shape, or one of them a value per
      // channel ([1, C, 1, 1] against [1, C, H, W]).
      value a = need(n, 0), b = need(n, 1);
      if (a.nhwc || b.nhwc || a.dims.size() != b.dims.size() || (a.dims.size() != 4 && a.dims.size() != 2))
        refuse(n, "its inputs must be 4-d NCHW tensors or rows of values of one size");
      auto one_per_channel = [&](const value &v) { return v.dims.size() == 4 && v.dims[2] == 1 && v.dims[3] == 1; };
      if (a.dims != b.dims && one_per_channel(a)) std::swap(a, b);
      const bool per_chn = a.dims != b.dims;
      if (per_chn && (!one_per_channel(b) || b.dims[1] != a.dims[1]))
        refuse(n, "its inputs must have one shape, or one of them one value per channel of the other");
      ir_op s;
      s.kind = IR_PRODUCT;
      s.in0 = a.id;
      s.in1 = b.id;
      s.per_chn = per_chn;
      values_[n.output(0)] = value{add(n, s, at(a.id).c, at(a.id).h, at(a.id).w), a.dims, false};
      return;
    }
    if (binary_values) {
      value a = need(n, 0), b = need(n, 1);
      // One of them may hold one value per channel ([1, C, 1, 1]).
      auto one_per_channel = [&](const value &v) { return v.dims.size() == 4 && v.dims[2] == 1 && v.dims[3] == 1; };
      if (!a.nhwc && !b.nhwc && a.dims != b.dims && one_per_channel(a)) std::swap(a, b);
      const bool per_chn = !a.nhwc && !b.nhwc && a.dims != b.dims && a.dims.size() == 4 && one_per_channel(b) &&
                           b.dims[1] == a.dims[1];
      if (a.nhwc || b.nhwc || (a.dims != b.dims && !per_chn))
        refuse(n, "both inputs must have the same shape, or one of them one value per channel of the other");
      ir_op s;
      s.kind = IR_ADD;
      s.in0 = a.id;
      s.in1 = b.id;
      s.per_chn = per_chn;
      const int id = add(n, s, at(a.id).c, at(a.id).h, at(a.id).w);
      values_[n.output(0)] = value{id, a.dims, false};
      return;
    }
    int vi = 0;
    const constant *k = const_input(n, 1);
    if (!k && (op == "Mul" || op == "Add" || op == "Sub")) {
      k = const_input(n, 0);
      vi = 1;
    }
    if (!k) refuse(n, "one input must be a constant");
    const value x = need(n, vi);
    // A row of values (after Gemm, Flatten or Squeeze) is one position of
    // its values as channels.
    const bool row = !x.nhwc && x.dims.size() == 2 && at(x.id).c == x.dims[1] && at(x.id).h == 1 && at(x.id).w == 1;
    if (!row && (x.nhwc || x.dims.size() != 4)) refuse(n, "its input is not a 4-d NCHW tensor or a row of values");
    const uint32_t c = at(x.id).c;
    size_t nk = k->v.size();
    bool per_chn = nk == c;
    if (per_chn && nk > 1) {
      // Along the channels: shapes [C, 1, 1] or [1, C, 1, 1] (a 4-d input),
      // [C] or [1, C] (a row); others broadcast along another dimension.
      size_t big = 0;
      for (size_t i = 0; i < k->dims.size(); ++i)
        if (k->dims[i] != 1) big = k->dims.size() - i;
      if (big != (row ? 1u : 3u)) per_chn = false;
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
      values_[n.output(0)] = value{add(n, pr, c, at(x.id).h, at(x.id).w), x.dims, false};
      return;
    }
    if (op == "Div")
      for (uint32_t i = 0; i < c; ++i)
        if (kv(i) == 0) refuse(n, "division by zero");
    if ((op == "Mul" || op == "Div") && nk == 1) {
      ir_op m;
      m.kind = IR_MUL;
      m.in0 = x.id;
      m.mul = op == "Mul" ? kv(0) : 1.0 / kv(0);
      values_[n.output(0)] = value{add(n, m, c, at(x.id).h, at(x.id).w), x.dims, false};
      return;
    }
    std::vector<double> g(c), a(c, 0.0);
    for (uint32_t i = 0; i < c; ++i) {
      if (op == "Mul") g[i] = kv(i);
      else if (op == "Div") g[i] = 1.0 / kv(i);
      else if (op == "Sub" && vi != 0) {  // constant minus the tensor
        g[i] = -1.0;
        a[i] = kv(i);
      } else {
        g[i] = 1.0;
        a[i] = op == "Add" ? kv(i) : -kv(i);
      }
    }
    values_[n.output(0)] = value{affine(n, x.id, g, a), x.dims, false};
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
    std::vector<int64_t> ks = attr_ints(n, "kernel_shape"), st = attr_ints(n, "strides"), pads = attr_ints(n, "pads");
    // Zero padding of values that are never negative (a ReLU's) is a
    // maximum's own padding: the window's largest value is the same with or
    // without the zeros (the padding is below the kernel, so every window
    // holds a value).
    value x;
    bool folded = false;
    if (op == "MaxPool") {
      std::vector<int64_t> extra;
      const value px = through_pad(n, &extra);
      bool none = true;
      for (int64_t v : pads) none = none && v == 0;
      if (!extra.empty() && none && at(px.id).kind == IR_RELU && ks.size() == 2 && ks[0] == ks[1] &&
          extra[0] == extra[1] && extra[0] == extra[2] && extra[0] == extra[3] && extra[0] < ks[0]) {
        x = px;
        pads = extra;
        folded = true;
      }
    }
    if (!folded) x = need(n, 0);
    if (x.nhwc || x.dims.size() != 4) refuse(n, "its input is not a 4-d NCHW tensor");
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
  if (op == "Neg" || op == "HardSigmoid" || op == "HardSwish") {
    // -x, and max(0, min(1, alpha x + beta)): a per-channel scale and shift,
    // then (HardSigmoid) a clamp.
    const value x = need(n, 0);
    const bool row = !x.nhwc && x.dims.size() == 2 && at(x.id).h == 1 && at(x.id).w == 1;
    if (!row && (x.nhwc || x.dims.size() != 4)) refuse(n, "its input is not a 4-d NCHW tensor or a row of values");
    const uint32_t c = at(x.id).c;
    // HardSwish: x times HardSigmoid(x) of alpha 1/6 and beta 1/2.
    const bool swish = op == "HardSwish";
    const double alpha = op == "Neg" ? -1.0 : swish ? 1.0 / 6 : attr_float(n, "alpha", 0.2f);
    const double beta = op == "Neg" ? 0.0 : swish ? 0.5 : attr_float(n, "beta", 0.5f);
    int id = affine(n, x.id, std::vector<double>(c, alpha), std::vector<double>(c, beta));
    if (op != "Neg") {
      ir_op cl;
      cl.kind = IR_CLIP;
      cl.in0 = id;
      cl.lo = 0;
      cl.hi = 1;
      id = add(n, cl, c, at(x.id).h, at(x.id).w);
    }
    if (swish) {
      ir_op pr;
      pr.kind = IR_PRODUCT;
      pr.in0 = x.id;
      pr.in1 = id;
      id = add(n, pr, c, at(x.id).h, at(x.id).w);
    }
    values_[n.output(0)] = value{id, x.dims, false};
    return;
  }
  if (op == "Softmax") {
    // Over the channels: axis 1 of a 4-d NCHW tensor, or the values of a row.
    const value x = need(n, 0);
    const bool row = !x.nhwc && x.dims.size() == 2 && at(x.id).h == 1 && at(x.id).w == 1;
    if (!row && (x.nhwc || x.dims.size() != 4)) refuse(n, "its input is not a 4-d NCHW tensor or a row of values");
    int64_t axis = attr_int(n, "axis", opset_ >= 13 ? -1 : 1);
    if (axis < 0) axis += static_cast<int64_t>(x.dims.size());
    if (axis != 1) refuse(n, "only the softmax over channels (axis 1, or a row's values) is supported");
    if (!row && opset_ < 13 && !(at(x.id).h == 1 && at(x.id).w == 1))
      refuse(n, "before opset 13 its axis 1 spans channels, height and width (only over channels is supported)");
    ir_op sm;
    sm.kind = IR_SOFTMAX;
    sm.in0 = x.id;
    values_[n.output(0)] = value{add(n, sm, at(x.id).c, at(x.id).h, at(x.id).w), x.dims, false};
    return;
  }
  if (op == "Sigmoid") {
    const value x = need(n, 0);
    const bool row = !x.nhwc && x.dims.size() == 2 && at(x.id).h == 1 && at(x.id).w == 1;
    if (!row && (x.nhwc || x.dims.size() != 4)) refuse(n, "its input is not a 4-d NCHW tensor or a row of values");
    ir_op sg;
    sg.kind = IR_SIGMOID;
    sg.in0 = x.id;
    values_[n.output(0)] = value{add(n, sg, at(x.id).c, at(x.id).h, at(x.id).w), x.dims, false};
    return;
  }
  if (op == "GlobalAveragePool" || op == "GlobalMaxPool" || op == "ReduceMean" || op == "ReduceMax") {
    const value x = need(n, 0);
    if (x.nhwc || x.dims.size() != 4) refuse(n, "its input is not a 4-d NCHW tensor");
    bool keep = true;
    if (op == "ReduceMean" || op == "ReduceMax") {
      // Over height and width only: global pooling.
      std::vector<int64_t> axes = attr_ints(n, "axes");
      if (!attr(n, "axes") && n.input_size() > 1 && !n.input(1).empty()) {
        const constant *c = const_input(n, 1);
        if (!c) refuse(n, "the axes must be constant");
        for (double v : c->v) axes.push_back(v >= -4 && v <= 3 && v == floor(v) ? static_cast<int64_t>(v) : 99);
      }
      for (int64_t &a : axes)
        if (a < 0) a += 4;
      std::sort(axes.begin(), axes.end());
      if (axes != std::vector<int64_t>{2, 3})
        refuse(n, "only the reduction over height and width (axes 2, 3: global pooling) is supported");
      keep = attr_int(n, "keepdims", 1) != 0;
    }
    const ir_op &xi = at(x.id);
    const uint32_t k = std::max(xi.h, xi.w);
    if (k > 256) refuse(n, "the input is larger than the engine's pooling window of 256");
    ir_op pl;
    pl.kind = op == "GlobalMaxPool" || op == "ReduceMax" ? IR_MAXPOOL : IR_AVGPOOL;
    pl.in0 = x.id;
    pl.k = k;
    pl.stride = 1;
    pl.pad = 0;
    pl.ceil = true;
    const int64_t c = xi.c;  // (the reference does not outlive the layer added next)
    const int id = add(n, pl, xi.c, engine_pool_size(xi.h, k, 1, 0, true), engine_pool_size(xi.w, k, 1, 0, true));
    values_[n.output(0)] = keep ? value{id, {1, c, 1, 1}, false} : value{id, {1, c}, false};
    return;
  }
  if (op == "Upsample" || op == "Resize") {
    const value x = need(n, 0);
    if (x.nhwc || x.dims.size() != 4) refuse(n, "its input is not a 4-d NCHW tensor");
    const ir_op &xi = at(x.id);
    const std::string mode = attr_str(n, "mode", "nearest");
    const bool linear = mode == "linear" || mode == "bilinear";
    if (mode != "nearest" && !linear) refuse(n, "mode \"" + mode + "\" is not supported (nearest and linear are)");
    std::vector<double> sc;
    // Output size from sizes when given, else floor(in x scale); the
    // coordinate rule (Upsample's is asymmetric with floor).
    uint32_t oh = 0, ow = 0;
    std::string ct = "asymmetric", nm = "floor";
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
        if (!(z->v[2] >= 1 && z->v[2] <= zelk_nnie::MAX_DIM && z->v[3] >= 1 && z->v[3] <= zelk_nnie::MAX_DIM) ||
            z->v[2] != floor(z->v[2]) || z->v[3] != floor(z->v[3]))
          refuse(n, "sizes must be whole numbers from 1 to " + std::to_string(zelk_nnie::MAX_DIM));
        oh = static_cast<uint32_t>(z->v[2]);
        ow = static_cast<uint32_t>(z->v[3]);
        sc = {1, 1, z->v[2] / xi.h, z->v[3] / xi.w};
      } else {
        refuse(n, "scales or sizes must be constant");
      }
      ct = attr_str(n, "coordinate_transformation_mode", "half_pixel");
      nm = attr_str(n, "nearest_mode", "round_prefer_floor");
    }
    if (sc.size() != 4 || sc[0] != 1 || sc[1] != 1) refuse(n, "it may scale only height and width");
    if (!(sc[2] > 0 && sc[3] > 0 && sc[2] <= 4096 && sc[3] <= 4096)) refuse(n, "its scales must lie in (0, 4096]");
    if (oh == 0) {
      const double h = floor(xi.h * sc[2]), w = floor(xi.w * sc[3]);
      if (!(h >= 1 && w >= 1 && h <= zelk_nnie::MAX_DIM && w <= zelk_nnie::MAX_DIM))
        refuse(n, "its output size is beyond 1 ... " + std::to_string(zelk_nnie::MAX_DIM));
      oh = static_cast<uint32_t>(h);
      ow = static_cast<uint32_t>(w);
    }
    // With an integer factor f these modes pick source pixel floor(x / f):
    // the engine's upsampling.
    const bool same = ((ct == "half_pixel" || ct == "pytorch_half_pixel") &&
                       (nm == "round_prefer_floor" || nm == "round_prefer_ceil")) ||
                      (ct == "asymmetric" && nm == "floor");
    if (!linear && same && sc[2] == sc[3] && sc[2] >= 1 && sc[2] <= 64 && sc[2] == floor(sc[2]) &&
        oh == xi.h * sc[2] && ow == xi.w * sc[3]) {
      ir_op up;
      up.kind = IR_UPSAMPLE;
      up.in0 = x.id;
      up.factor = static_cast<uint32_t>(sc[2]);
      set(n, add(n, up, xi.c, xi.h * up.factor, xi.w * up.factor));
      return;
    }
    static const std::set<std::string> coords = {"half_pixel", "pytorch_half_pixel", "align_corners", "asymmetric",
                                                 "tf_half_pixel_for_nn"};
    static const std::set<std::string> nearest = {"round_prefer_floor", "round_prefer_ceil", "floor", "ceil"};
    if (!coords.count(ct)) refuse(n, "coordinate_transformation_mode \"" + ct + "\" is not supported");
    if (!linear && !nearest.count(nm)) refuse(n, "nearest_mode \"" + nm + "\" is not supported");
    // Per output row, then per column: the two source pixels and the
    // weight of the second, as the operator's definition gives them (D-304).
    ir_op rs;
    rs.kind = IR_RESIZE;
    rs.in0 = x.id;
    auto axis = [&](uint32_t in, uint32_t out, double scale) {
      for (uint32_t i = 0; i < out; ++i) {
        double s;
        if (ct == "half_pixel") s = (i + 0.5) / scale - 0.5;
        else if (ct == "pytorch_half_pixel") s = out > 1 ? (i + 0.5) / scale - 0.5 : 0;
        else if (ct == "align_corners") s = out == 1 ? 0 : static_cast<double>(i) * (in - 1) / (out - 1);
        else if (ct == "tf_half_pixel_for_nn") s = (i + 0.5) / scale;
        else s = i / scale;
        int64_t i0, i1;
        double w1 = 0;
        if (linear) {
          s = std::min(std::max(s, 0.0), static_cast<double>(in - 1));
          i0 = static_cast<int64_t>(floor(s));
          i1 = std::min<int64_t>(i0 + 1, in - 1);
          w1 = i1 == i0 ? 0 : s - static_cast<double>(i0);
        } else {
          const double f = floor(s);
          if (nm == "floor") i0 = static_cast<int64_t>(f);
          else if (nm == "ceil") i0 = static_cast<int64_t>(ceil(s));
          else if (s - f == 0.5) i0 = static_cast<int64_t>(nm == "round_prefer_floor" ? f : f + 1);
          else i0 = static_cast<int64_t>(floor(s + 0.5));
          i0 = std::min<int64_t>(std::max<int64_t>(i0, 0), in - 1);
          i1 = i0;
        }
        rs.src.push_back(static_cast<int>(i0));
        rs.src.push_back(static_cast<int>(i1));
        rs.g.push_back(w1);
      }
    };
    // Scales as the operator uses them: given, or out / in for sizes.
    axis(xi.h, oh, sc[2]);
    axis(xi.w, ow, sc[3]);
    set(n, add(n, rs, xi.c, oh, ow));
    return;
    ir_op up;
    up.kind = IR_UPSAMPLE;
    up.in0 = x.id;
    up.factor = static_cast<uint32_t>(sc[2]);
    set(n, add(n, up, xi.c, xi.h * up.factor, xi.w * up.factor));
    return;
  }
  if (op == "Concat") {
    int64_t axis = attr_int(n, "axis", 1);
    if (axis < 0) axis += 4;
    if (axis != 1) refuse(n, "only concatenation along channels (axis 1) is supported");
    if (n.input_size() < 1) refuse(n, "it has no inputs");
    // Constant inputs (channel padding, as exports write it: ConstantOfShape
    // and Concat) are found before any layer is added.
    std::vector<const constant *> cs(static_cast<size_t>(n.input_size()));
    std::vector<int> vals;
    for (int i = 0; i < n.input_size(); ++i) {
      cs[i] = const_input(n, i);
      if (!cs[i]) vals.push_back(i);
    }
    if (vals.empty()) refuse(n, "it has no computed input");
    int t = -1;
    size_t next = 1;
    const auto joined = joined_.find(&n);
    if (joined != joined_.end()) {
      t = joined->second.first;
      next = static_cast<size_t>(joined->second.second);
    } else {
      const value first = need(n, vals[0]);
      if (first.nhwc || first.dims.size() != 4) refuse(n, "its inputs must be 4-d NCHW tensors");
      t = first.id;
    }
    for (size_t k = next; k < vals.size(); ++k) {
      joined_[&n] = {t, static_cast<int>(k)};
      const value v = need(n, vals[k]);
      if (v.nhwc || v.dims.size() != 4 || at(v.id).h != at(t).h || at(v.id).w != at(t).w)
        refuse(n, "inputs differ in height or width");
      ir_op cat;
      cat.kind = IR_CONCAT;
      cat.in0 = t;
      cat.in1 = v.id;
      t = add(n, cat, at(t).c + at(v.id).c, at(t).h, at(t).w);
    }
    joined_.erase(&n);
    if (vals.size() < cs.size()) {
      // The joined values' channels in order, the constants' channels as
      // the bias of a 1x1 convolution (which must make them one value each).
      std::vector<int> src;
      std::vector<double> fill;
      int from = 0;
      for (size_t i = 0; i < cs.size(); ++i) {
        if (!cs[i]) {
          // Each computed input's channels, in order, from the joined value.
          const int c = static_cast<int>(at(values_.at(n.input(static_cast<int>(i))).id).c);
          for (int j = 0; j < c; ++j) {
            src.push_back(from + j);
            fill.push_back(0.0);
          }
          from += c;
          continue;
        }
        const constant &k = *cs[i];
        if (k.dims.size() != 4 || k.dims[0] != 1 || k.dims[2] != at(t).h || k.dims[3] != at(t).w)
          refuse(n, "constant input \"" + n.input(static_cast<int>(i)) + "\" is not of shape [1, C, " +
                        std::to_string(at(t).h) + ", " + std::to_string(at(t).w) + "]");
        const size_t plane = static_cast<size_t>(at(t).h) * at(t).w;
        for (int64_t ch = 0; ch < k.dims[1]; ++ch) {
          const double v0 = k.v[static_cast<size_t>(ch) * plane];
          for (size_t p = 1; p < plane; ++p)
            if (k.v[static_cast<size_t>(ch) * plane + p] != v0)
              refuse(n, "constant input \"" + n.input(static_cast<int>(i)) +
                            "\" varies within a channel (the engine has no constant tensors; only one value per channel is supported)");
          src.push_back(-1);
          fill.push_back(v0);
        }
      }
      t = select(n, t, src, fill);
    }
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
    if (x.nhwc && perm == std::vector<int64_t>{0, 3, 1, 2}) {
      const ir_op &xi = at(x.id);
      values_[n.output(0)] = value{x.id, {1, xi.c, xi.h, xi.w}, false};
      return;
    }
    bool identity = perm.size() == x.dims.size();
    for (size_t i = 0; i < perm.size() && identity; ++i) identity = perm[i] == static_cast<int64_t>(i);
    if (identity) {
      values_[n.output(0)] = x;
      return;
    }
    refuse(n, "only the transpose to channels-last (perm 0,2,3,1) and back (0,3,1,2) is supported");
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
      // Squeeze/Unsqueeze: axes as an attribute (before operator set 13) or
      // as a constant input.
      std::vector<int64_t> axes = attr_ints(n, "axes");
      const bool given = attr(n, "axes") != nullptr || (n.input_size() > 1 && !n.input(1).empty());
      if (!attr(n, "axes") && n.input_size() > 1 && !n.input(1).empty()) {
        const constant *c = const_input(n, 1);
        if (!c) refuse(n, "the axes must be constant");
        for (double v : c->v) {
          if (!(fabs(v) <= 64 && v == floor(v))) refuse(n, "axis " + number(v) + " is out of range");
          axes.push_back(static_cast<int64_t>(v));
        }
      }
      const int64_t rank = static_cast<int64_t>(x.dims.size()) + (op == "Unsqueeze" ? static_cast<int64_t>(axes.size()) : 0);
      std::set<int64_t> at_axes;
      for (int64_t a : axes) {
        if (a < -rank || a >= rank) refuse(n, "axis " + std::to_string(a) + " is out of range");
        if (!at_axes.insert(a < 0 ? a + rank : a).second) refuse(n, "an axis is given twice");
      }
      if (op == "Unsqueeze") {
        if (!given) refuse(n, "the axes are missing");
        size_t from = 0;
        for (int64_t i = 0; i < rank; ++i) d.push_back(at_axes.count(i) ? 1 : x.dims[from++]);
      } else {
        for (size_t i = 0; i < x.dims.size(); ++i) {
          const bool drop = given ? at_axes.count(static_cast<int64_t>(i)) > 0 : x.dims[i] == 1;
          if (drop && x.dims[i] != 1) refuse(n, "dimension " + std::to_string(i) + " is " + std::to_string(x.dims[i]) + ", not 1");
          if (!drop) d.push_back(x.dims[i]);
        }
      }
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
  refuse(n, "operator \"" + op + "\" is not supported (the engine has no layer for it)");
}

value importer::through_pad(const onnx::NodeProto &n, std::vector<int64_t> *extra) {
  extra->clear();
  auto p = n.input_size() > 0 ? producer_.find(n.input(0)) : producer_.end();
  if (p != producer_.end() && p->second->op_type() == "Pad" && !const_names_.count(n.input(0))) {
    const onnx::NodeProto &pad = *p->second;
    std::vector<int64_t> pads;
    bool zero = attr_str(pad, "mode", "constant") == "constant";
    if (opset_ < 11) {
      pads = attr_ints(pad, "pads");
      zero = zero && attr_float(pad, "value", 0) == 0;
    } else {
      const constant *pc = const_input(pad, 1), *vc = const_input(pad, 2);
      zero = zero && pc && !(pad.input_size() > 2 && !pad.input(2).empty() && (!vc || vc->v.size() != 1 || vc->v[0] != 0)) &&
             !(pad.input_size() > 3 && !pad.input(3).empty());
      if (pc)
        for (double v : pc->v) pads.push_back(v >= 0 && v <= 64 && v == floor(v) ? static_cast<int64_t>(v) : -1);
    }
    bool ok = zero && pads.size() == 8 && pads[0] == 0 && pads[1] == 0 && pads[4] == 0 && pads[5] == 0;
    for (int64_t v : pads) ok = ok && v >= 0;
    if (ok) {
      const value x = need(pad, 0);
      if (!x.nhwc && x.dims.size() == 4) {
        *extra = {pads[2], pads[3], pads[6], pads[7]};
        return x;
      }
    }
  }
  return need(n, 0);
}

int importer::select(const onnx::NodeProto &n, int in, const std::vector<int> &src, const std::vector<double> &fill) {
  const uint32_t ci = at(in).c, co = static_cast<uint32_t>(src.size());
  if (ci > zn::MAX_QCONV_TERMS || static_cast<uint64_t>(ci) * co > kMaxConvWeights)
    refuse(n, "rearranging " + std::to_string(ci) + " channels into " + std::to_string(co) +
                  " exceeds the engine's limits of a 1x1 convolution");
  ir_op cv;
  cv.kind = IR_CONV;
  cv.in0 = in;
  cv.wt.assign(static_cast<size_t>(co) * ci, 0.0);
  cv.bias = fill;
  for (uint32_t j = 0; j < co; ++j)
    if (src[j] >= 0) {
      cv.wt[static_cast<size_t>(j) * ci + static_cast<uint32_t>(src[j])] = 1.0;
      cv.bias[j] = 0.0;
    }
  return add(n, cv, co, at(in).h, at(in).w);
}

int importer::pad_layer(const onnx::NodeProto &n, int in, int64_t top, int64_t left, int64_t bottom, int64_t right) {
  // A K x K kernel with padding P (below K, the engine's rule) grows each
  // side by 2P + 1 - K; its one tap at (P - top, P - left) puts the input
  // where the pads leave it.
  const int64_t grow = top + bottom;
  if (left + right != grow)
    refuse(n, "height and width padded by different amounts (" + std::to_string(grow) + ", " +
                  std::to_string(left + right) + ") are supported only before a convolution");
  for (int64_t p = 0; p <= 64; ++p) {
    const int64_t k = 2 * p + 1 - grow, ty = p - top, tx = p - left;
    if (k < 1 || k > 64 || p >= k || ty < 0 || tx < 0 || ty >= k || tx >= k) continue;
    const uint32_t c = at(in).c;
    ir_op cv;
    cv.kind = IR_CONV;
    cv.in0 = in;
    cv.k = static_cast<uint32_t>(k);
    cv.pad = static_cast<uint32_t>(p);
    cv.groups = c;
    cv.wt.assign(static_cast<size_t>(c) * k * k, 0.0);
    for (uint32_t ch = 0; ch < c; ++ch) cv.wt[(static_cast<size_t>(ch) * k + ty) * k + tx] = 1.0;
    cv.bias.assign(c, 0.0);
    return add(n, cv, c, at(in).h + static_cast<uint32_t>(grow), at(in).w + static_cast<uint32_t>(grow));
  }
  refuse(n, "its pads have no form of one engine padding");
}

std::vector<int64_t> importer::slice_indices(const onnx::NodeProto &n, int64_t axis, size_t rank, int64_t len) {
  // starts, ends, axes and steps in either form (attributes before operator
  // set 10, constant inputs after).
  std::vector<double> lists[4];
  bool have[4] = {false, false, false, false};
  if (opset_ < 10) {
    const char *names[3] = {"starts", "ends", "axes"};
    for (int k = 0; k < 3; ++k)
      if (attr(n, names[k])) {
        for (int64_t v : attr_ints(n, names[k])) lists[k].push_back(static_cast<double>(v));
        have[k] = true;
      }
  } else {
    for (int k = 0; k < 4; ++k) {
      if (k + 1 >= n.input_size() || n.input(k + 1).empty()) continue;
      const constant *c = const_input(n, k + 1);
      if (!c) refuse(n, "its starts, ends, axes and steps must be constant");
      lists[k] = c->v;
      have[k] = true;
    }
  }
  if (!have[0] || !have[1]) refuse(n, "its starts and ends are missing");
  if (!have[2])
    for (size_t i = 0; i < lists[0].size(); ++i) lists[2].push_back(static_cast<double>(i));
  if (!have[3]) lists[3].assign(lists[0].size(), 1.0);
  for (int k = 1; k < 4; ++k)
    if (lists[k].size() != lists[0].size()) refuse(n, "starts, ends, axes and steps differ in length");
  std::vector<int64_t> r;
  for (size_t i = 0; i < lists[0].size(); ++i) {
    double a = lists[2][i];
    if (a < 0) a += static_cast<double>(rank);
    if (!(a >= 0 && a < static_cast<double>(rank))) refuse(n, "axis " + number(lists[2][i]) + " is out of range");
    if (static_cast<int64_t>(a) != axis) continue;
    if (!r.empty()) refuse(n, "an axis is given twice");
    // The entry evaluated on the indices 0 .. len - 1.
    constant idx, st, en, ax, sp;
    idx.dims = {len};
    for (int64_t j = 0; j < len; ++j) idx.v.push_back(static_cast<double>(j));
    st.dims = en.dims = ax.dims = sp.dims = {1};
    st.v = {lists[0][i]};
    en.v = {lists[1][i]};
    ax.v = {0};
    sp.v = {lists[3][i]};
    onnx::NodeProto one;
    one.set_op_type("Slice");
    constant out;
    std::string why;
    if (!fold_node(one, 13, {&idx, &st, &en, &ax, &sp}, &out, &why)) refuse(n, why);
    for (double v : out.v) r.push_back(static_cast<int64_t>(v));
    if (r.empty()) refuse(n, "it keeps nothing of dimension " + std::to_string(axis));
  }
  if (r.empty())
    for (int64_t j = 0; j < len; ++j) r.push_back(j);
  return r;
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
  mark_constants();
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
  // Channels first ([1, C, H, W]) unless told otherwise or unless only the
  // last dimension can be the channels ([1, H, W, C], as TensorFlow exports
  // write it). The engine's planes are the same either way: a channels-last
  // input is their channels-last view, and the Transpose to channels-first
  // that follows it in such exports costs nothing.
  auto is_chn = [](int64_t d) { return d == 1 || d == 3; };
  const bool nhwc = opt_.layout == layout_nhwc || (opt_.layout == layout_auto && !is_chn(dim(1)) && is_chn(dim(3)));
  const int ci = nhwc ? 3 : 1, hi = nhwc ? 1 : 2, wi = nhwc ? 2 : 3;
  const int64_t c = dim(ci);
  int64_t h = opt_.height ? opt_.height : dim(hi), w = opt_.width ? opt_.width : dim(wi);
  if (opt_.height && dim(hi) > 0 && dim(hi) != h) throw refusal("input \"" + in->name() + "\" is fixed at height " + std::to_string(dim(hi)));
  if (opt_.width && dim(wi) > 0 && dim(wi) != w) throw refusal("input \"" + in->name() + "\" is fixed at width " + std::to_string(dim(wi)));
  if (c != 1 && c != 3) {
    std::string shape;
    for (int i = 0; i < 4; ++i) shape += (i ? "," : "") + (dim(i) > 0 ? std::to_string(dim(i)) : std::string("?"));
    throw refusal("input \"" + in->name() + "\" must have 1 or 3 channels; its shape [" + shape + "] has " +
                  (c > 0 ? std::to_string(c) : std::string("no fixed number of")) + " in dimension " +
                  std::to_string(ci) + (nhwc ? " (channels last)" : " (channels first; --layout nhwc reads it channels last)"));
  }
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
  values_[in->name()] = nhwc ? value{t, {1, h, w, c}, true} : value{t, {1, c, h, w}, false};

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

// The ops the outputs depend on.
std::vector<bool> live_ops(const ir_net &net) {
  std::vector<bool> live(net.ops.size(), false);
  live[0] = true;
  for (const auto &o : net.outputs) live[o.second] = true;
  for (size_t v = net.ops.size(); v-- > 0;)
    if (live[v]) {
      if (net.ops[v].in0 >= 0) live[net.ops[v].in0] = true;
      if (net.ops[v].in1 >= 0) live[net.ops[v].in1] = true;
    }
  return live;
}

// A 1x1 convolution that only copies channels of its input or makes zero
// channels (channel padding): for each output channel the input channel it
// copies, or -1.
bool copies_channels(const ir_net &net, const ir_op &o, std::vector<int> *src) {
  if (o.kind != IR_CONV || o.k != 1 || o.stride != 1 || o.pad != 0 || o.groups != 1) return false;
  const uint32_t ci = net.ops[o.in0].c;
  src->assign(o.c, -1);
  for (uint32_t j = 0; j < o.c; ++j) {
    if (o.bias[j] != 0) return false;
    for (uint32_t i = 0; i < ci; ++i) {
      const double w = o.wt[static_cast<size_t>(j) * ci + i];
      if (w == 0) continue;
      if (w != 1 || (*src)[j] >= 0) return false;
      (*src)[j] = static_cast<int>(i);
    }
  }
  return true;
}

// Channel padding read only by ungrouped convolutions becomes part of them:
// a zero channel adds nothing to a convolution (its zero padding included),
// so each reader reads the unpadded input with the copied channels' weights.
// Only where the input has no more channels than the padded value (a slice
// stays a layer of its own: reading the whole would cost more work).
void fold_channel_copies(ir_net *net) {
  const std::vector<bool> live = live_ops(*net);
  std::vector<std::vector<int>> readers(net->ops.size());
  for (size_t i = 0; i < net->ops.size(); ++i) {
    if (!live[i]) continue;
    const ir_op &o = net->ops[i];
    if (o.in0 >= 0) readers[o.in0].push_back(static_cast<int>(i));
    if (o.in1 >= 0) readers[o.in1].push_back(static_cast<int>(i));
  }
  std::vector<bool> is_output(net->ops.size(), false);
  for (const auto &o : net->outputs) is_output[o.second] = true;
  for (size_t v = 0; v < net->ops.size(); ++v) {
    const ir_op &s = net->ops[v];
    std::vector<int> src;
    if (!live[v] || is_output[v] || readers[v].empty() || !copies_channels(*net, s, &src)) continue;
    const uint32_t ci = net->ops[s.in0].c;
    if (ci > s.c) continue;
    bool all = true;
    for (int r : readers[v]) {
      const ir_op &cv = net->ops[r];
      all = all && cv.kind == IR_CONV && cv.groups == 1 && cv.in0 == static_cast<int>(v) &&
            static_cast<uint64_t>(ci) * cv.k * cv.k <= zn::MAX_QCONV_TERMS;
    }
    if (!all) continue;
    for (int r : readers[v]) {
      ir_op &cv = net->ops[r];
      const size_t kk = static_cast<size_t>(cv.k) * cv.k;
      std::vector<double> wt(static_cast<size_t>(cv.c) * ci * kk, 0.0);
      for (uint32_t o = 0; o < cv.c; ++o)
        for (uint32_t j = 0; j < s.c; ++j) {
          if (src[j] < 0) continue;
          for (size_t t = 0; t < kk; ++t)
            wt[(static_cast<size_t>(o) * ci + static_cast<uint32_t>(src[j])) * kk + t] +=
                cv.wt[(static_cast<size_t>(o) * s.c + j) * kk + t];
        }
      cv.wt = std::move(wt);
      cv.in0 = s.in0;
    }
  }
}

// Folds the input normalisation's scale into the convolution that is its
// only reader (exact in real arithmetic: the convolution's zero padding is a
// zero of the scaled and of the unscaled value alike), so that the scale
// costs no 8-bit weight of its own.
void fold_norm_scale(ir_net *net) {
  const std::vector<bool> live = live_ops(*net);
  for (size_t v = 0; v < net->ops.size(); ++v) {
    ir_op &nm = net->ops[v];
    if (nm.kind != IR_NORM) continue;
    int reader = -1, readers = 0;
    for (size_t i = 0; i < net->ops.size(); ++i) {
      if (!live[i]) continue;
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

// Resizes a picture to the network's input by bilinear interpolation, aligned at pixel centres,
// and splits the packed B, G, R into planes. At equal sizes the weights are 0 and the bytes are
// copied unchanged. With a channel count other than 3, the grey value goes to the first plane.
std::vector<uint8_t> input_planes(const picture &pic, uint32_t channels, uint32_t width, uint32_t height) {
  std::vector<uint8_t> out(static_cast<size_t>(channels) * width * height, 0);
  // A picture without a size, or with fewer bytes than its size needs, gives all-zero planes; the
  // loops below index the pixels without further checks.
  if (pic.width <= 0 || pic.height <= 0 || pic.bgr.size() < static_cast<size_t>(pic.width) * pic.height * 3) return out;
  const double sx = static_cast<double>(pic.width) / width, sy = static_cast<double>(pic.height) / height;
  const size_t plane = static_cast<size_t>(width) * height;
  for (uint32_t y = 0; y < height; ++y) {
    // Halving 640 columns to 320 puts column 0 at 0.5 * 2 - 0.5 = 0.5, midway between source
    // columns 0 and 1. When enlarging, the first position falls below 0 and the last beyond the
    // final pixel, so positions are clamped to the edge.
    double fy = (y + 0.5) * sy - 0.5;
    fy = std::min(std::max(fy, 0.0), pic.height - 1.0);
    // At the last row the lower neighbour would lie outside the picture; it is set to the row
    // itself, where its weight is 0 anyway.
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
    fold_channel_copies(&net);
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
