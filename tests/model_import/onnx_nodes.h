// Pieces of ONNX graphs for the test-graph generators: inputs,
// initialisers, nodes with one output and integer attributes.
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

// A float input of shape 1 x c x h x w.
inline void input(onnx::GraphProto *g, const std::string &name, int c, int h, int w) {
  auto *i = g->add_input();
  i->set_name(name);
  auto *tt = i->mutable_type()->mutable_tensor_type();
  tt->set_elem_type(onnx::TensorProto::FLOAT);
  for (int d : {1, c, h, w}) tt->mutable_shape()->add_dim()->set_dim_value(d);
}

// Initialisers: float values of shape `dims`, and a 1-d list of int64 values.
inline void floats(onnx::GraphProto *g, const std::string &name, const std::vector<int64_t> &dims,
                   const std::vector<float> &v) {
  auto *t = g->add_initializer();
  t->set_name(name);
  t->set_data_type(onnx::TensorProto::FLOAT);
  for (int64_t d : dims) t->add_dims(d);
  for (float f : v) t->add_float_data(f);
}

inline void int64s(onnx::GraphProto *g, const std::string &name, const std::vector<int64_t> &v) {
  auto *t = g->add_initializer();
  t->set_name(name);
  t->set_data_type(onnx::TensorProto::INT64);
  t->add_dims(static_cast<int64_t>(v.size()));
  for (int64_t x : v) t->add_int64_data(x);
}

// A model of one graph under construction (IR 7, operator set 13), with
// numbered names for what its generator adds: initialisers "w<n>" and "k<n>",
// nodes as the generator names them from n_.
class model {
 protected:
  model(const char *producer, const char *graph_name) {
    m_.set_ir_version(7);
    m_.set_producer_name(producer);
    opset_ = m_.add_opset_import();
    opset_->set_domain("");
    opset_->set_version(13);
    g_ = m_.mutable_graph();
    g_->set_name(graph_name);
  }

 public:
  std::string init(const std::vector<int64_t> &dims, const std::vector<float> &v) {
    const std::string name = "w" + std::to_string(n_++);
    floats(g_, name, dims, v);
    return name;
  }
  std::string init_i64(const std::vector<int64_t> &v) {
    const std::string name = "k" + std::to_string(n_++);
    int64s(g_, name, v);
    return name;
  }

 protected:
  onnx::ModelProto m_;
  onnx::OperatorSetIdProto *opset_;
  onnx::GraphProto *g_;
  int n_ = 0;
};

}  // namespace onnx_nodes

#endif
