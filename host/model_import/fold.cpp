// Evaluation of constant nodes (fold.h). Every result is checked: its
// dimensions (non-negative, at most kMaxConstantValues values) and its values
// (finite), so a hostile graph cannot make the importer allocate without
// bound or carry a NaN into the weights.
#include "host/model_import/fold.h"

#include <math.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <set>
#include <stdexcept>

namespace model_import {

namespace {

// Computes the value of ONNX nodes whose inputs are already known, and decodes ONNX tensors into
// the same form: doubles plus dimensions. fold_node is the entry for nodes: it calls evaluate,
// which picks a branch by operator name, fetches inputs through arg and builds a new constant.
// Broadcasting operators share elementwise, while shape changes copy the values and replace the
// dimensions. Problems below fold_node are thrown with fail and become false plus a reason there.
// read_tensor reports by its return value instead, and evaluate turns a false from it into a
// failure.
const onnx::AttributeProto *find_attr(const onnx::NodeProto &n, const char *name) {
  for (const auto &a : n.attribute())
    if (a.name() == name) return &a;
  return nullptr;
}

// Values of `dims` in total, or -1 when negative or beyond `limit`.
int64_t count(const std::vector<int64_t> &dims, uint64_t limit = kMaxConstantValues) {
  // Starting from 1 makes an empty `dims` (a scalar) count as one value. A dimension of 0 makes
  // the total 0.
  uint64_t n = 1;
  for (int64_t d : dims) {
    // Both factors are held to `limit` before they are multiplied. With the larger limit of 2^26
    // the product stays within 2^52, so the 64-bit multiplication cannot wrap and slip past the
    // next test.
    if (d < 0 || static_cast<uint64_t>(d) > limit) return -1;
    n *= static_cast<uint64_t>(d);
    if (n > limit) return -1;
  }
  return static_cast<int64_t>(n);
}

// The most values one initializer may hold (256 MB of floats).
const uint64_t kMaxInitializerValues = 1ull << 26;

// Carries the reason out of any depth of evaluation. As a type of its own, it lets fold_node catch
// these refusals without catching unrelated exceptions.
struct failure {
  std::string why;
};

// Being noreturn, it lets cast_to and evaluate end in a call to it without a return value.
[[noreturn]] void fail(const std::string &why) { throw failure{why}; }

// Treats an input list that is too short and a null entry (an optional input left out) alike: both
// are refused. Branches with optional inputs test `in` themselves instead.
const constant &arg(const std::vector<const constant *> &in, size_t i) {
  if (i >= in.size() || !in[i]) fail("input " + std::to_string(i) + " is missing");
  return *in[i];
}

// A whole number from a constant's value (shapes, axes, indices).
int64_t whole(double x) {
  // The negated comparison also refuses NaN, and the bound refuses infinity. 9.0e15 lies below
  // 2^53, so each accepted number is exact as a double and fits int64_t.
  if (!(x == floor(x)) || fabs(x) > 9.0e15) fail("a shape or index value is not a whole number within range");
  return static_cast<int64_t>(x);
}

// Slice's starts and ends: whole numbers, the largest (exports write
// INT64_MAX for "to the end") clamped to +-2^53.
std::vector<int64_t> limits(const constant &c) {
  std::vector<int64_t> r;
  for (double x : c.v) {
    // No range test here, unlike whole: INT64_MAX becomes 2^63 as a double, which is one too large
    // for int64_t. Clamping before the cast keeps the conversion defined, and a bound this large
    // is still beyond the end of a dimension.
    if (!(x == floor(x))) fail("a start or end is not a whole number");
    r.push_back(static_cast<int64_t>(std::min(std::max(x, -9007199254740992.0), 9007199254740992.0)));
  }
  return r;
}

std::vector<int64_t> wholes(const constant &c) {
  std::vector<int64_t> r;
  for (double x : c.v) r.push_back(whole(x));
  return r;
}

// Maps a negative axis to its place from the end: -1 with 4 dimensions gives 3, and -5 is refused.
// With rank 0 no axis is accepted. Callers index with the result unchecked.
int64_t axis_of(int64_t a, size_t rank) {
  const int64_t r = static_cast<int64_t>(rank);
  if (a < -r || a >= r) fail("axis " + std::to_string(a) + " is out of range for " + std::to_string(rank) + " dimensions");
  return a < 0 ? a + r : a;
}

// `present` tells a missing attribute from one holding an empty list; both return an empty vector.
std::vector<int64_t> ints_attr(const onnx::NodeProto &n, const char *name, bool *present) {
  const auto *a = find_attr(n, name);
  *present = a != nullptr;
  if (!a) return {};
  return std::vector<int64_t>(a->ints().begin(), a->ints().end());
}

int64_t int_attr(const onnx::NodeProto &n, const char *name, int64_t def) {
  const auto *a = find_attr(n, name);
  return a ? a->i() : def;
}

// Axes given as an attribute (older operator sets) or as input `input`.
std::vector<int64_t> axes_of(const onnx::NodeProto &n, const std::vector<const constant *> &in, size_t input,
                             bool *given) {
  bool attr = false;
  std::vector<int64_t> a = ints_attr(n, "axes", &attr);
  *given = attr;
  // The attribute wins when both forms are there. A null input leaves `given` false, which Squeeze
  // reads as "drop the dimensions of 1" and Unsqueeze refuses.
  if (!attr && input < in.size() && in[input]) {
    a = wholes(*in[input]);
    *given = true;
  }
  return a;
}

// Steps in the flat value array for moving by one along each dimension, last dimension fastest:
// dims 2, 3, 4 give 12, 4, 1.
std::vector<int64_t> strides_of(const std::vector<int64_t> &dims) {
  std::vector<int64_t> s(dims.size(), 1);
  for (size_t i = dims.size(); i-- > 1;) s[i - 1] = s[i] * dims[i];
  return s;
}

// Numpy broadcasting of the inputs' shapes.
std::vector<int64_t> broadcast_dims(const std::vector<const constant *> &ins) {
  size_t rank = 0;
  for (const constant *c : ins) rank = std::max(rank, c->dims.size());
  std::vector<int64_t> out(rank, 1);
  for (const constant *c : ins)
    for (size_t i = 0; i < c->dims.size(); ++i) {
      // Shapes are aligned at their last dimension. For 3x1 and 4 the result starts as 1x1,
      // becomes 3x1 from the first input, and the second input's 4 lands on the last place, giving
      // 3x4.
      int64_t &o = out[rank - c->dims.size() + i];
      const int64_t d = c->dims[i];
      if (o == 1) o = d;
      else if (d != 1 && d != o) fail("the shapes do not broadcast");
    }
  return out;
}

// Element-wise fn over the broadcast inputs.
constant elementwise(const std::vector<const constant *> &ins, const std::function<double(const double *)> &fn) {
  constant out;
  out.dims = broadcast_dims(ins);
  const int64_t total = count(out.dims);
  if (total < 0) fail("the result would exceed the importer's limit of constant values");
  const size_t rank = out.dims.size();
  // Each input's stride along each output dimension (0 where broadcast).
  std::vector<std::vector<int64_t>> st(ins.size(), std::vector<int64_t>(rank, 0));
  for (size_t k = 0; k < ins.size(); ++k) {
    const std::vector<int64_t> s = strides_of(ins[k]->dims);
    const size_t off = rank - ins[k]->dims.size();
    // A stride of 0 reads the same value again as the output index moves. With a result of 3x4, an
    // input of 3x1 gets strides 1, 0 and an input of 4 gets 0, 1.
    for (size_t i = 0; i < ins[k]->dims.size(); ++i) st[k][off + i] = ins[k]->dims[i] == 1 ? 0 : s[i];
  }
  out.v.resize(static_cast<size_t>(total));
  std::vector<int64_t> idx(rank, 0);
  std::vector<double> args(ins.size());
  for (int64_t e = 0; e < total; ++e) {
    for (size_t k = 0; k < ins.size(); ++k) {
      int64_t at = 0;
      for (size_t i = 0; i < rank; ++i) at += idx[i] * st[k][i];
      args[k] = ins[k]->v[static_cast<size_t>(at)];
    }
    out.v[static_cast<size_t>(e)] = fn(args.data());
    // Advances the index like an odometer: the last dimension counts up, and on reaching its size
    // returns to 0 and carries into the one before. The output order therefore stays row-major.
    for (size_t i = rank; i-- > 0;) {
      if (++idx[i] < out.dims[i]) break;
      idx[i] = 0;
    }
  }
  return out;
}

// Dimensions after a Reshape of `in` to `shape` (0 copies, -1 is inferred). (D-135)
std::vector<int64_t> reshaped(const std::vector<int64_t> &in, const std::vector<int64_t> &shape, bool allowzero) {
  const int64_t total = count(in);
  std::vector<int64_t> d;
  int minus = -1;
  int64_t known = 1;
  for (size_t i = 0; i < shape.size(); ++i) {
    int64_t v = shape[i];
    // With `allowzero` a 0 is kept as a real dimension of no values; otherwise position i must
    // exist in the input for it to be copied.
    if (v == 0 && !allowzero) {
      if (i >= in.size()) fail("a 0 in the shape has no input dimension");
      v = in[i];
    }
    if (v == -1) {
      if (minus >= 0) fail("more than one -1 in the shape");
      minus = static_cast<int>(i);
    } else if (v < 0 || v > total) {
      fail("the shape has a dimension beyond the input's values");
    } else {
      // `known` is the product of the dimensions other than -1. It and `v` are each held to
      // `total`, so the product cannot overflow before it is tested.
      known *= v;
      if (known > total) fail("the new shape has more values than the input");
    }
    d.push_back(v);
  }
  if (minus >= 0) {
    // With a known product of 0 any size would fit the -1, so it is refused; this test also guards
    // the division after it.
    if (known == 0 || total % known != 0) fail("the shape does not divide the input");
    d[minus] = total / known;
  }
  if (count(d) != total) fail("the new shape has another number of values");
  return d;
}

// `to` is an ONNX element type number. The value stays a double, so a cast changes it just by
// rounding it: to float precision, to 0 or 1, or towards zero (-2.7 gives -2).
double cast_to(double x, int to) {
  switch (to) {
    case onnx::TensorProto::FLOAT:
    case onnx::TensorProto::FLOAT16:
      return static_cast<double>(static_cast<float>(x));
    case onnx::TensorProto::DOUBLE:
      return x;
    case onnx::TensorProto::BOOL:
      return x != 0 ? 1 : 0;
    case onnx::TensorProto::INT8: case onnx::TensorProto::UINT8: case onnx::TensorProto::INT16:
    case onnx::TensorProto::UINT16: case onnx::TensorProto::INT32: case onnx::TensorProto::UINT32:
    case onnx::TensorProto::INT64: case onnx::TensorProto::UINT64:
      // Written as a negation so that NaN is refused as well.
      if (!(fabs(x) < 9.0e15)) fail("a value is beyond the integer type it is cast to");
      return trunc(x);
    default:
      fail("cast to element type " + std::to_string(to) + " is not supported");
  }
}

// Each operator branch returns its own result, and the inputs stay unchanged. `integral` must be
// carried along with the values, because a later Div truncates according to it. Finiteness and the
// match of values to dimensions are left to fold_node.
constant evaluate(const onnx::NodeProto &n, int opset, const std::vector<const constant *> &in) {
  const std::string &op = n.op_type();
  constant out;
  if (op == "Constant") {
    if (const auto *a = find_attr(n, "value")) {
      if (!a->has_t() || !read_tensor(a->t(), &out)) fail("only a tensor value of numbers is supported");
    } else if (const auto *f = find_attr(n, "value_float")) {
      // `dims` stays empty: one value in a scalar shape, which count takes as 1. The list forms
      // below set one dimension instead.
      out.v = {f->f()};
    } else if (const auto *i = find_attr(n, "value_int")) {
      out.v = {static_cast<double>(i->i())};
      out.integral = true;
    } else if (const auto *fs = find_attr(n, "value_floats")) {
      out.dims = {fs->floats_size()};
      for (float x : fs->floats()) out.v.push_back(x);
    } else if (const auto *is = find_attr(n, "value_ints")) {
      out.dims = {is->ints_size()};
      for (int64_t x : is->ints()) out.v.push_back(static_cast<double>(x));
      out.integral = true;
    } else {
      fail("only a tensor value of numbers is supported");
    }
    return out;
  }
  if (op == "Identity") return arg(in, 0);
  if (op == "Cast") {
    const constant &x = arg(in, 0);
    const int to = static_cast<int>(int_attr(n, "to", onnx::TensorProto::FLOAT));
    out = x;
    for (double &v : out.v) v = cast_to(v, to);
    out.integral = to != onnx::TensorProto::FLOAT && to != onnx::TensorProto::FLOAT16 && to != onnx::TensorProto::DOUBLE;
    return out;
  }
  if (op == "Gather") {
    const constant &x = arg(in, 0), &ix = arg(in, 1);
    if (x.dims.empty()) fail("the data has no dimension to gather from");
    const int64_t axis = axis_of(int_attr(n, "axis", 0), x.dims.size());
    const int64_t len = x.dims[axis];
    // The indexed dimension is replaced by all the dimensions of the indices: 2x3x4 on axis 1 with
    // 5 indices gives 2x5x4. A scalar index has none, so the axis disappears.
    out.dims.assign(x.dims.begin(), x.dims.begin() + axis);
    out.dims.insert(out.dims.end(), ix.dims.begin(), ix.dims.end());
    out.dims.insert(out.dims.end(), x.dims.begin() + axis + 1, x.dims.end());
    if (count(out.dims) < 0) fail("the result would exceed the importer's limit of constant values");
    // `outer` counts the positions before the axis and `inner` the values copied per index. For
    // 2x3x4 on axis 1 they are 2 and 4, and o=1, k=2, i=3 reads (1*3+2)*4+3 = 23, the last value.
    int64_t outer = 1, inner = 1;
    for (int64_t i = 0; i < axis; ++i) outer *= x.dims[i];
    for (size_t i = static_cast<size_t>(axis) + 1; i < x.dims.size(); ++i) inner *= x.dims[i];
    out.integral = x.integral;
    for (int64_t o = 0; o < outer; ++o)
      for (double iv : ix.v) {
        int64_t k = whole(iv);
        if (k < -len || k >= len) fail("index " + std::to_string(k) + " is out of range");
        if (k < 0) k += len;
        for (int64_t i = 0; i < inner; ++i) out.v.push_back(x.v[static_cast<size_t>((o * len + k) * inner + i)]);
      }
    return out;
  }
  if (op == "Unsqueeze" || op == "Squeeze") {
    const constant &x = arg(in, 0);
    bool given = false;
    std::vector<int64_t> axes = axes_of(n, in, 1, &given);
    out = x;
    if (op == "Unsqueeze") {
      if (!given) fail("the axes are missing");
      // Axes of Unsqueeze refer to the result's rank, not the input's: 3x4 with axes 0 and -1 has
      // rank 4 and becomes 1x3x4x1.
      const size_t rank = x.dims.size() + axes.size();
      // The axes must differ. Then exactly x.dims.size() places are left for the input's own
      // dimensions, and `from` cannot run past their end.
      std::set<int64_t> at;
      for (int64_t a : axes)
        if (!at.insert(axis_of(a, rank)).second) fail("an axis is given twice");
      out.dims.clear();
      size_t from = 0;
      for (size_t i = 0; i < rank; ++i) out.dims.push_back(at.count(static_cast<int64_t>(i)) ? 1 : x.dims[from++]);
    } else {
      std::set<int64_t> at;
      for (int64_t a : axes) at.insert(axis_of(a, x.dims.size()));
      out.dims.clear();
      for (size_t i = 0; i < x.dims.size(); ++i) {
        // Without axes, each dimension of 1 goes. With axes, just the named ones go, and naming
        // one that is not 1 fails, since dropping it would change the number of values.
        const bool drop = given ? at.count(static_cast<int64_t>(i)) > 0 : x.dims[i] == 1;
        if (drop && x.dims[i] != 1) fail("a squeezed dimension is not 1");
        if (!drop) out.dims.push_back(x.dims[i]);
      }
    }
    return out;
  }
  if (op == "Reshape" || op == "Flatten") {
    const constant &x = arg(in, 0);
    out = x;
    if (op == "Reshape") {
      out.dims = reshaped(x.dims, wholes(arg(in, 1)), int_attr(n, "allowzero", 0) != 0);
    } else {
      int64_t axis = int_attr(n, "axis", 1);
      if (axis < 0) axis += static_cast<int64_t>(x.dims.size());
      // The axis may equal the rank here, which axis_of would refuse. For 2x3x4, axis 3 gives
      // 24x1, axis 2 gives 6x4 and axis 0 gives 1x24.
      if (axis < 0 || axis > static_cast<int64_t>(x.dims.size())) fail("axis out of range");
      int64_t a = 1;
      for (int64_t i = 0; i < axis; ++i) a *= x.dims[i];
      out.dims = {a, a == 0 ? 0 : static_cast<int64_t>(x.v.size()) / a};
    }
    return out;
  }
  if (op == "Concat") {
    if (in.empty()) fail("it has no inputs");
    const constant &first = arg(in, 0);
    if (first.dims.empty()) fail("scalars cannot be concatenated");
    const int64_t axis = axis_of(int_attr(n, "axis", 0), first.dims.size());
    out.dims = first.dims;
    // The axis starts at 0 and grows by each input's size, the first included. The other
    // dimensions come from the first input, and the rest must match them.
    out.dims[axis] = 0;
    out.integral = true;
    for (size_t k = 0; k < in.size(); ++k) {
      // arg refuses a null input here, so the copying loop below may use in[k] directly.
      const constant &c = arg(in, k);
      if (c.dims.size() != first.dims.size()) fail("the inputs differ in rank");
      for (size_t i = 0; i < c.dims.size(); ++i)
        if (static_cast<int64_t>(i) != axis && c.dims[i] != first.dims[i]) fail("the inputs differ beside the axis");
      out.dims[axis] += c.dims[axis];
      out.integral = out.integral && c.integral;
    }
    if (count(out.dims) < 0) fail("the result would exceed the importer's limit of constant values");
    int64_t outer = 1;
    for (int64_t i = 0; i < axis; ++i) outer *= first.dims[i];
    for (int64_t o = 0; o < outer; ++o)
      for (size_t k = 0; k < in.size(); ++k) {
        // Each input adds one contiguous block per outer position. Joining 2x3 and 2x1 on axis 1
        // gives blocks of 3 and 1, laid out as 3, 1, 3, 1 for a 2x4 result.
        const size_t block = outer == 0 ? 0 : in[k]->v.size() / static_cast<size_t>(outer);
        out.v.insert(out.v.end(), in[k]->v.begin() + static_cast<std::ptrdiff_t>(o * block),
                     in[k]->v.begin() + static_cast<std::ptrdiff_t>((o + 1) * block));
      }
    return out;
  }
  if (op == "Slice") {
    const constant &x = arg(in, 0);
    std::vector<int64_t> starts, ends, axes, steps;
    bool have_axes = false;
    // Before operator set 10 the bounds are attributes and there is no step; from 10 on they are
    // inputs, with axes and steps optional.
    if (opset < 10) {
      bool p = false;
      starts = ints_attr(n, "starts", &p);
      ends = ints_attr(n, "ends", &p);
      axes = ints_attr(n, "axes", &have_axes);
    } else {
      // Bounds go through limits because open-ended ones may exceed what whole accepts; axes and
      // steps must pass whole.
      starts = limits(arg(in, 1));
      ends = limits(arg(in, 2));
      if (in.size() > 3 && in[3]) {
        axes = wholes(*in[3]);
        have_axes = true;
      }
      if (in.size() > 4 && in[4]) steps = wholes(*in[4]);
    }
    if (!have_axes)
      for (size_t i = 0; i < starts.size(); ++i) axes.push_back(static_cast<int64_t>(i));
    if (steps.empty()) steps.assign(starts.size(), 1);
    // The loop below indexes all four lists by the same i, so unequal lengths have to stop here.
    if (ends.size() != starts.size() || axes.size() != starts.size() || steps.size() != starts.size())
      fail("starts, ends, axes and steps differ in length");
    const size_t rank = x.dims.size();
    // Start and step per dimension of the input. A dimension that no axis names keeps 0 and 1 and
    // is copied whole.
    std::vector<int64_t> b(rank, 0), s(rank, 1);
    out.dims = x.dims;
    for (size_t i = 0; i < starts.size(); ++i) {
      const int64_t a = axis_of(axes[i], rank), len = x.dims[a], st = steps[i];
      if (st == 0) fail("a step is 0");
      int64_t lo = starts[i] < 0 ? starts[i] + len : starts[i];
      int64_t hi = ends[i] < 0 ? ends[i] + len : ends[i];
      if (st > 0) {
        lo = std::min(std::max<int64_t>(lo, 0), len);
        hi = std::min(std::max<int64_t>(hi, 0), len);
        // Rounds up so that a last partial step counts: from 1 to 6 by 2 gives (5+2-1)/2 = 3
        // values, at 1, 3 and 5.
        out.dims[a] = hi > lo ? (hi - lo + st - 1) / st : 0;
      } else {
        // Walking backwards, the end is exclusive too, so -1 stands for "just before the first
        // value" and is not counted from the end again. From 4 to -1 by -2 gives (4+1+2-1)/2 = 3
        // values, at 4, 2 and 0.
        lo = std::min(std::max<int64_t>(lo, -1), len - 1);
        hi = std::min(std::max<int64_t>(hi, -1), len - 1);
        out.dims[a] = lo > hi ? (lo - hi - st - 1) / -st : 0;
      }
      b[a] = lo;
      s[a] = st;
    }
    // A total of -1 (too many values) runs no loop and leaves `v` empty; the size check in
    // fold_node then refuses the result.
    const int64_t total = count(out.dims);
    const std::vector<int64_t> xs = strides_of(x.dims);
    std::vector<int64_t> idx(rank, 0);
    out.integral = x.integral;
    for (int64_t e = 0; e < total; ++e) {
      int64_t at = 0;
      for (size_t i = 0; i < rank; ++i) at += (b[i] + idx[i] * s[i]) * xs[i];
      out.v.push_back(x.v[static_cast<size_t>(at)]);
      for (size_t i = rank; i-- > 0;) {
        if (++idx[i] < out.dims[i]) break;
        idx[i] = 0;
      }
    }
    return out;
  }
  if (op == "Range") {
    // at() throws std::out_of_range for an input without values, which fold_node catches and
    // reports.
    const double start = arg(in, 0).v.at(0), limit = arg(in, 1).v.at(0), delta = arg(in, 2).v.at(0);
    if (delta == 0) fail("the step is 0");
    // From 1 to 10 by 3 gives 3 values: 1, 4, 7. A step pointing away from the limit gives a
    // negative quotient, hence an empty range.
    const double len = std::max(ceil((limit - start) / delta), 0.0);
    // Tested as a double before the cast to an integer; the negated form also refuses NaN, and
    // infinity fails the comparison.
    if (!(len <= static_cast<double>(kMaxConstantValues))) fail("the range would exceed the importer's limit of constant values");
    out.dims = {static_cast<int64_t>(len)};
    // Multiplying by i instead of adding the step repeatedly keeps rounding errors from building
    // up along the range.
    for (int64_t i = 0; i < out.dims[0]; ++i) out.v.push_back(start + static_cast<double>(i) * delta);
    out.integral = arg(in, 0).integral;
    return out;
  }
  if (op == "ConstantOfShape") {
    out.dims = wholes(arg(in, 0));
    const int64_t total = count(out.dims);
    if (total < 0) fail("the shape would exceed the importer's limit of constant values");
    double fill = 0;
    if (const auto *a = find_attr(n, "value")) {
      constant c;
      if (!a->has_t() || !read_tensor(a->t(), &c) || c.v.size() != 1) fail("the value must be one number");
      fill = c.v[0];
      out.integral = c.integral;
    }
    out.v.assign(static_cast<size_t>(total), fill);
    return out;
  }
  if (op == "Expand") {
    const constant &x = arg(in, 0);
    constant shape;
    shape.dims = wholes(arg(in, 1));
    if (count(shape.dims) < 0) fail("the shape would exceed the importer's limit of constant values");
    // Expand broadcasts against a stand-alone shape. elementwise reads a value from each input
    // even though the function uses just the first, so the shape needs its full set of zeros.
    shape.v.assign(static_cast<size_t>(count(shape.dims)), 0.0);
    out = elementwise({&x, &shape}, [](const double *a) { return a[0]; });
    out.integral = x.integral;
    return out;
  }
  if (op == "Where") {
    out = elementwise({&arg(in, 0), &arg(in, 1), &arg(in, 2)}, [](const double *a) { return a[0] != 0 ? a[1] : a[2]; });
    // The condition chooses between the values but has no say in their type. Both pointers were
    // checked by arg in the call above.
    out.integral = in[1]->integral && in[2]->integral;
    return out;
  }
  // The last else below computes Reciprocal, so a name added here also needs a branch of its own.
  // The square root of a negative number and 1/0 are not tested here: fold_node refuses the
  // non-finite result.
  static const std::set<std::string> unary = {"Floor", "Ceil", "Neg", "Abs", "Sqrt", "Not", "Reciprocal"};
  if (unary.count(op)) {
    const constant &x = arg(in, 0);
    out = x;
    for (double &v : out.v) {
      if (op == "Floor") v = floor(v);
      else if (op == "Ceil") v = ceil(v);
      else if (op == "Neg") v = -v;
      else if (op == "Abs") v = fabs(v);
      else if (op == "Sqrt") v = sqrt(v);
      else if (op == "Not") v = v == 0 ? 1 : 0;
      else v = 1.0 / v;
    }
    if (op == "Sqrt" || op == "Reciprocal") out.integral = false;
    return out;
  }
  // As with the unary set, the final else serves the last remaining name, Or: adding a name here
  // without a branch would compute Or for it.
  static const std::set<std::string> binary = {"Add", "Sub", "Mul", "Div", "Pow", "Equal", "Less", "Greater",
                                                "LessOrEqual", "GreaterOrEqual", "And", "Or", "Mod"};
  if (binary.count(op)) {
    const constant &a = arg(in, 0), &b = arg(in, 1);
    const bool ints = a.integral && b.integral;
    std::function<double(const double *)> fn;
    if (op == "Add") fn = [](const double *x) { return x[0] + x[1]; };
    else if (op == "Sub") fn = [](const double *x) { return x[0] - x[1]; };
    else if (op == "Mul") fn = [](const double *x) { return x[0] * x[1]; };
    else if (op == "Div")
      fn = [ints](const double *x) {
        // Integer division truncates towards zero (-7 / 2 gives -3) and names a zero divisor
        // itself. A real division by zero becomes infinite or NaN and is refused by fold_node.
        if (ints && x[1] == 0) fail("integer division by zero");
        return ints ? trunc(x[0] / x[1]) : x[0] / x[1];
      };
    else if (op == "Mod")
      fn = [](const double *x) {
        if (x[1] == 0) fail("division by zero");
        // The floor makes the remainder take the divisor's sign: -7 mod 3 is -7 - 3 * -3 = 2.
        return x[0] - x[1] * floor(x[0] / x[1]);
      };
    else if (op == "Pow") fn = [](const double *x) { return pow(x[0], x[1]); };
    else if (op == "Equal") fn = [](const double *x) { return x[0] == x[1] ? 1.0 : 0.0; };
    else if (op == "Less") fn = [](const double *x) { return x[0] < x[1] ? 1.0 : 0.0; };
    else if (op == "Greater") fn = [](const double *x) { return x[0] > x[1] ? 1.0 : 0.0; };
    else if (op == "LessOrEqual") fn = [](const double *x) { return x[0] <= x[1] ? 1.0 : 0.0; };
    else if (op == "GreaterOrEqual") fn = [](const double *x) { return x[0] >= x[1] ? 1.0 : 0.0; };
    else if (op == "And") fn = [](const double *x) { return x[0] != 0 && x[1] != 0 ? 1.0 : 0.0; };
    else fn = [](const double *x) { return x[0] != 0 || x[1] != 0 ? 1.0 : 0.0; };
    out = elementwise({&a, &b}, fn);
    // Comparisons, And and Or yield 0 or 1, so their result is integral whatever the inputs were.
    const bool logical = op != "Add" && op != "Sub" && op != "Mul" && op != "Div" && op != "Pow" && op != "Mod";
    out.integral = logical || (ints && op != "Pow");
    return out;
  }
  if (op == "Min" || op == "Max") {
    std::vector<const constant *> all;
    for (size_t i = 0; i < in.size(); ++i) all.push_back(&arg(in, i));
    if (all.empty()) fail("it has no inputs");
    const size_t k = all.size();
    const bool mx = op == "Max";
    // `k` is captured because the function receives a bare pointer, without the number of inputs.
    out = elementwise(all, [k, mx](const double *x) {
      double r = x[0];
      for (size_t i = 1; i < k; ++i) r = mx ? std::max(r, x[i]) : std::min(r, x[i]);
      return r;
    });
    out.integral = true;
    for (const constant *c : all) out.integral = out.integral && c->integral;
    return out;
  }
  // Reached by names no branch above handles, Shape and Size among them.
  fail("operator \"" + op + "\" cannot be computed on constants");
}

}  // namespace

// Uses the larger initializer limit, not the one for computed constants. `out` is filled as it
// goes, so after a false its content must not be used.
bool read_tensor(const onnx::TensorProto &t, constant *out) {
  out->dims.assign(t.dims().begin(), t.dims().end());
  // Counting first bounds `n`, so the byte sizes computed below (n * 8 at most) cannot wrap and
  // match a short buffer.
  const int64_t total = count(out->dims, kMaxInitializerValues);
  if (total < 0) return false;
  const uint64_t n = static_cast<uint64_t>(total);
  out->v.clear();
  out->integral = t.data_type() != onnx::TensorProto::FLOAT && t.data_type() != onnx::TensorProto::DOUBLE;
  const bool raw = t.has_raw_data();
  const std::string &r = t.raw_data();
  switch (t.data_type()) {
    case onnx::TensorProto::FLOAT:
      if (raw) {
        if (r.size() != n * 4) return false;
        for (uint64_t i = 0; i < n; ++i) {
          float f;
          // memcpy because the raw bytes sit in a string, which promises no alignment for the
          // number type.
          memcpy(&f, r.data() + 4 * i, 4);
          out->v.push_back(f);
        }
      } else {
        if (static_cast<uint64_t>(t.float_data_size()) != n) return false;
        for (float f : t.float_data()) out->v.push_back(f);
      }
      break;
    case onnx::TensorProto::DOUBLE:
      if (raw) {
        if (r.size() != n * 8) return false;
        for (uint64_t i = 0; i < n; ++i) {
          double f;
          memcpy(&f, r.data() + 8 * i, 8);
          out->v.push_back(f);
        }
      } else {
        if (static_cast<uint64_t>(t.double_data_size()) != n) return false;
        for (double f : t.double_data()) out->v.push_back(f);
      }
      break;
    case onnx::TensorProto::INT64:
      if (raw) {
        if (r.size() != n * 8) return false;
        for (uint64_t i = 0; i < n; ++i) {
          int64_t x;
          memcpy(&x, r.data() + 8 * i, 8);
          // Beyond 2^53 a double rounds the integer; INT64_MAX arrives as 2^63, a case that limits
          // clamps for Slice.
          out->v.push_back(static_cast<double>(x));
        }
      } else {
        if (static_cast<uint64_t>(t.int64_data_size()) != n) return false;
        for (int64_t x : t.int64_data()) out->v.push_back(static_cast<double>(x));
      }
      break;
    case onnx::TensorProto::INT32:
    case onnx::TensorProto::BOOL:
      if (raw) {
        // Raw booleans take one byte each, raw INT32 four. In the typed form both are stored in
        // int32_data, so the branch below needs no such distinction.
        const size_t each = t.data_type() == onnx::TensorProto::BOOL ? 1 : 4;
        if (r.size() != n * each) return false;
        for (uint64_t i = 0; i < n; ++i) {
          int32_t x = 0;
          if (each == 1) x = static_cast<uint8_t>(r[i]) != 0;
          else memcpy(&x, r.data() + 4 * i, 4);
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

// Keep this set in step with evaluate's branches. Shape and Size are listed although evaluate has
// no branch for them.
bool foldable_operator(const std::string &op) {
  static const std::set<std::string> ops = {
      "Constant", "Shape", "Size", "Gather", "Unsqueeze", "Squeeze", "Concat", "Cast", "Slice", "Range",
      "ConstantOfShape", "Expand", "Where", "Identity", "Reshape", "Flatten", "Floor", "Ceil", "Neg", "Abs",
      "Sqrt", "Not", "Reciprocal", "Add", "Sub", "Mul", "Div", "Pow", "Equal", "Less", "Greater", "LessOrEqual",
      "GreaterOrEqual", "And", "Or", "Mod", "Min", "Max"};
  return ops.count(op) > 0;
}

bool fold_node(const onnx::NodeProto &n, int opset, const std::vector<const constant *> &in, constant *out,
               std::string *why) {
  try {
    // Built in a local, so `*out` is left untouched when anything fails; `*why` is written just on
    // failure.
    constant r = evaluate(n, opset, in);
    // The larger limit is needed because a Constant node may hold as many values as an
    // initializer. An invalid shape counts as -1, which no size equals.
    if (count(r.dims, kMaxInitializerValues) != static_cast<int64_t>(r.v.size())) fail("the result does not fill its shape");
    for (double x : r.v)
      if (!std::isfinite(x)) fail("a computed value is not finite");
    *out = std::move(r);
    return true;
  } catch (const failure &f) {
    *why = f.why;
    return false;
  } catch (const std::out_of_range &) {
    *why = "an input has no value where one is needed";
    return false;
  }
}

}  // namespace model_import
