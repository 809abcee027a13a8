// Constants of an ONNX graph and the evaluation of the nodes that compute
// them: the shape arithmetic exports write (Shape, Gather, Unsqueeze, Concat
// ... feeding a Reshape or a Resize), padding tensors (ConstantOfShape) and
// weights computed from weights. Once the input size is fixed every such
// node has one value, which the importer computes before the conversion
// needs it.
#ifndef ZELK_HOST_MODEL_IMPORT_FOLD_H
#define ZELK_HOST_MODEL_IMPORT_FOLD_H

#include <stdint.h>

#include <string>
#include <vector>

#include <onnx/onnx_pb.h>

namespace model_import {

// A constant tensor: its dimensions and values in row-major order (as doubles,
// which hold every int32 and every int64 shape value exactly). `integral`:
// of an integer or boolean type, which decides how Div and Cast round.
struct constant {
  std::vector<int64_t> dims;
  std::vector<double> v;
  bool integral = false;
};

// The most values one computed constant may hold.
const uint64_t kMaxConstantValues = 1ull << 24;

// Reads an initializer or a Constant node's tensor. False when it is not a
// tensor of numbers of its stated shape (or holds a non-finite value).
bool read_tensor(const onnx::TensorProto &t, constant *out);

// The operators whose outputs are constants when their inputs are (Shape
// and Size: when the shape of their input is known). Constant has no input.
bool foldable_operator(const std::string &op);

// Evaluates node `n` on constant inputs (`in[i]` null for a left-out
// optional input). Shape and Size are the caller's (they read shapes, not
// values). False and the reason (without the node's name) when the node
// cannot be evaluated.
bool fold_node(const onnx::NodeProto &n, int opset, const std::vector<const constant *> &in, constant *out,
               std::string *why);

}  // namespace model_import

#endif
