// Pieces of ONNX graphs for the test-graph generators: a node with one
// output and integer attributes.
#ifndef ZELK_TESTS_ONNX_NODES_H
#define ZELK_TESTS_ONNX_NODES_H

#include <stdint.h>

#include <string>
#include <vector>

#include <onnx/onnx_pb.h>

namespace onnx_nodes {

// A node `op` named `out` whose one output is `out`.
inline onnx::NodeProto *add(onnx::GraphProto *g, const std::string &op, const std::vector<std::string> &in,
                            const std::string &out) {
  auto *nd = g->add_node();
  nd->set_op_type(op);
  nd->set_name(out);
  for (const auto &s : in) nd->add_input(s);
  nd->add_output(out);
  return nd;
}

inline void ints(onnx::NodeProto *n, const char *name, const std::vector<int64_t> &v) {
  auto *a = n->add_attribute();
  a->set_name(name);
  a->set_type(onnx::AttributeProto::INTS);
  for (int64_t x : v) a->add_ints(x);
}

inline void integer(onnx::NodeProto *n, const char *name, int64_t v) {
  auto *a = n->add_attribute();
  a->set_name(name);
  a->set_type(onnx::AttributeProto::INT);
  a->set_i(v);
}

}  // namespace onnx_nodes

#endif
