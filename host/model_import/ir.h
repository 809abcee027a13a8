// The importer's own layer list: what an ONNX graph becomes before it is
// quantised. Values are real numbers; the list is evaluated in double
// precision (the float reference of calibration and of the error report),
// bounded from the weights, and lowered to the engine's version-2 layers.
#ifndef ZELK_HOST_MODEL_IMPORT_IR_H
#define ZELK_HOST_MODEL_IMPORT_IR_H

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

#include "host/model_import/model_import.h"

namespace model_import {

enum ir_kind {
  IR_INPUT,     // the engine's input planes: byte b is the value b
  IR_NORM,      // out[i] = (in[src[i]] - a[i]) * g[i]   (channel order, mean, scale)
  IR_CONV,      // k x k, stride, pad, groups, dilation; wt [c][in_c / groups][k][k], bias [c]
  IR_RELU,
  IR_LEAKY,     // alpha
  IR_MAXPOOL,   // k, stride, pad, ceil (the engine's window rule)
  IR_AVGPOOL,   // as IR_MAXPOOL, divides by the in-bounds count
  IR_UPSAMPLE,  // factor, nearest
  IR_CONCAT,    // in0, in1 along channels
  IR_ADD,       // in0 + in1
  IR_RESHAPE,   // to c x h x w; hwc: read position by position
  IR_CLIP,      // min(max(x, lo), hi); lo may be -inf, hi +inf
  IR_MUL,       // x * mul (one constant)
  IR_AFFINE,    // x[i] * g[i] + a[i] per channel
  IR_PRELU,     // x >= 0 ? x : g[i] x
  IR_SIGMOID,   // 1 / (1 + e^-x)
  IR_PRODUCT,   // in0 x in1; per_chn: in1 holds one value per channel (c x 1 x 1)
  IR_SOFTMAX,   // over the channels at each position
  IR_RESIZE     // per output row y: src[2y], src[2y + 1] weighted 1 - g[y], g[y]; then per column (after the rows)
};

struct ir_op {
  ir_kind kind = IR_INPUT;
  int in0 = -1, in1 = -1;  // values (indices of the ops that define them)
  uint32_t c = 0, h = 0, w = 0;  // the shape of this op's value
  uint32_t k = 1, stride = 1, pad = 0, groups = 1, dil = 1;
  bool ceil = false, hwc = false, per_chn = false;
  uint32_t factor = 1;
  double alpha = 0, lo = 0, hi = 0, mul = 1;
  std::vector<double> wt, bias, g, a;
  std::vector<int> src;
  std::string label;  // the node ("Conv node \"x\"") for messages
  std::string tensor; // the ONNX tensor it defines, when it defines one
};

struct ir_net {
  std::vector<ir_op> ops;  // in evaluation order; op i defines value i
  std::vector<std::pair<std::string, int>> outputs;  // output name, value
  uint64_t elems(int v) const { return static_cast<uint64_t>(ops[v].c) * ops[v].h * ops[v].w; }
};

// Evaluates the list on one input (the engine's planes) in double precision.
// `max_abs` (when given, one per value) is raised to each value's largest
// magnitude; `outputs` receives the output values.
void evaluate(const ir_net &net, const std::vector<uint8_t> &planes, std::vector<double> *max_abs,
              std::vector<std::vector<double>> *outputs);

// Quantises the list into a version-2 network image (throws `lowering_error`
// with a message naming the node when a value has no fixed-point form).
// `range` holds the magnitude to provide for per value (the weights' bound,
// or the calibrated range within it); `bound_lo`/`bound_hi` the weights'
// per-channel intervals, from which the error bounds are derived.
struct lowering_error {
  std::string msg;
};
struct interval {
  double lo, hi;
};
std::vector<std::vector<interval>> weight_bounds(const ir_net &net);
std::vector<uint8_t> lower_v2(const ir_net &net, const std::vector<std::vector<interval>> &bounds,
                              const std::vector<double> &range, report *rep);

}  // namespace model_import

#endif
