// The importer on graphs made to break it: chains of thousands of nodes
// (converted without a stack frame per node), cycles, and shape values whose
// conversion or product would overflow. Each is imported or refused with a
// message naming the node; none crashes.
#include <stdint.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <onnx/onnx_pb.h>

#include "host/model_import/model_import.h"
#include "nnie_net.h"
#include "onnx_nodes.h"

namespace {

// input "x" [1,3,8,8] -> Conv "c" (4 channels, 3x3, pads 1) -> [1,4,8,8];
// `tail` adds nodes after "c" and returns the graph's output.
std::string model(const std::function<std::string(onnx::GraphProto *)> &tail) {
  onnx::ModelProto m;
  m.set_ir_version(7);
  m.add_opset_import()->set_version(13);
  auto *g = m.mutable_graph();
  onnx_nodes::input(g, "x", 3, 8, 8);
  std::vector<float> w(4 * 27);
  for (size_t i = 0; i < w.size(); ++i) w[i] = static_cast<float>(static_cast<int>(i % 9) - 4) / 64;
  onnx_nodes::floats(g, "w", {4, 3, 3, 3}, w);
  onnx_nodes::ints(onnx_nodes::add(g, "Conv", {"x", "w"}, "c"), "pads", {1, 1, 1, 1});
  g->add_output()->set_name(tail(g));
  return m.SerializeAsString();
}

std::string conv_only() {
  return model([](onnx::GraphProto *) { return std::string("c"); });
}

// `n` nodes of `op` after the convolution, each reading the one before; in
// the file in reverse order when `reversed` (the conversion follows the
// dependencies, not the file).
std::string chain(const char *op, int n, bool reversed) {
  return model([=](onnx::GraphProto *g) {
    std::vector<onnx::NodeProto> nodes;
    for (int i = 0; i < n; ++i) {
      onnx::NodeProto nd;
      nd.set_op_type(op);
      nd.set_name("n" + std::to_string(i));
      nd.add_input(i == 0 ? std::string("c") : "n" + std::to_string(i - 1));
      nd.add_output("n" + std::to_string(i));
      nodes.push_back(nd);
    }
    if (reversed) std::reverse(nodes.begin(), nodes.end());
    for (const onnx::NodeProto &nd : nodes) *g->add_node() = nd;
    return "n" + std::to_string(n - 1);
  });
}

struct imported {
  int rc = -1;
  std::string error;
  std::vector<uint8_t> image;
};

imported import(const std::string &bytes) {
  imported r;
  model_import::options opt;
  r.rc = model_import::import_onnx(bytes, opt, &r.image, &r.error);
  return r;
}

// The engine's outputs of an image on one input of 3 x 8 x 8 bytes.
std::vector<std::vector<int32_t>> run(const std::vector<uint8_t> &image, const std::vector<uint8_t> &planes) {
  zelk_nnie::network net;
  EXPECT_EQ(zelk_nnie::parse_network(image.data(), static_cast<uint32_t>(image.size()), &net), zelk_nnie::PARSE_OK);
  const uint8_t *inputs[1] = {planes.data()};
  const uint32_t stride[1] = {8};
  std::vector<std::vector<int32_t>> out;
  zelk_nnie::run_segment(net.segs[0], inputs, stride, &out);
  return out;
}

struct chain_case {
  const char *op;
  int length;
  bool reversed;
  const char *refusal;  // part of the message, or nullptr: imports
};

// Long chains import (Identity adds no layer; a thousand ReLUs are within the
// engine's 1024 tensors) or are refused at the engine's limit; before, the
// conversion recursed once per node and overflowed the stack (5,000 nodes,
// 1,000 under AddressSanitizer).
TEST(HostileGraphs, LongChainsImportOrMeetTheLayerLimit) {
  const chain_case cases[] = {
      {"Identity", 5000, false, nullptr},
      {"Identity", 5000, true, nullptr},
      {"Relu", 1000, true, nullptr},
      {"Relu", 5000, false, "the network needs more than the engine's 1024 tensors (its limit of layers)"},
  };
  std::mt19937 rng(3);
  std::vector<uint8_t> planes(3 * 8 * 8);
  for (uint8_t &b : planes) b = static_cast<uint8_t>(rng());
  const imported plain = import(conv_only());
  ASSERT_EQ(plain.rc, 0) << plain.error;
  const imported one_relu = import(chain("Relu", 1, false));
  ASSERT_EQ(one_relu.rc, 0) << one_relu.error;
  for (const chain_case &c : cases) {
    SCOPED_TRACE(std::string(c.op) + " x " + std::to_string(c.length) + (c.reversed ? " reversed" : ""));
    const imported r = import(chain(c.op, c.length, c.reversed));
    if (c.refusal) {
      EXPECT_EQ(r.rc, 1);
      EXPECT_NE(r.error.find("Relu node \"n"), std::string::npos) << r.error;
      EXPECT_NE(r.error.find(c.refusal), std::string::npos) << r.error;
      EXPECT_TRUE(r.image.empty());
      continue;
    }
    ASSERT_EQ(r.rc, 0) << r.error;
    if (std::string(c.op) == "Identity") {
      // Nothing but the convolution, under the chain's last name.
      const std::vector<std::vector<int32_t>> want = run(plain.image, planes), got = run(r.image, planes);
      EXPECT_EQ(got, want);
    } else {
      // ReLU after ReLU is the one ReLU.
      EXPECT_EQ(run(r.image, planes), run(one_relu.image, planes));
    }
  }
}

// A cycle is refused naming a node on it, however long it is.
TEST(HostileGraphs, CyclesAreRefused) {
  for (int length : {1, 2, 5000}) {
    SCOPED_TRACE(length);
    const std::string bytes = model([=](onnx::GraphProto *g) {
      // n0 reads c and the last node; n_i reads n_(i-1).
      auto *first = onnx_nodes::add(g, "Add", {"c", "n" + std::to_string(length - 1)}, "n0");
      (void)first;
      for (int i = 1; i < length; ++i) onnx_nodes::add(g, "Relu", {"n" + std::to_string(i - 1)}, "n" + std::to_string(i));
      return "n" + std::to_string(length - 1);
    });
    const imported r = import(bytes);
    EXPECT_EQ(r.rc, 1);
    EXPECT_NE(r.error.find("the graph has a cycle through \"n"), std::string::npos) << r.error;
  }
}

// The engine's outputs are found by name: a name the graph lists twice is refused.
TEST(HostileGraphs, AnOutputNameTwiceIsRefused) {
  const std::string bytes = model([](onnx::GraphProto *g) {
    onnx_nodes::add(g, "Relu", {"c"}, "r");
    g->add_output()->set_name("r");
    return std::string("r");
  });
  const imported r = import(bytes);
  EXPECT_EQ(r.rc, 1);
  EXPECT_NE(r.error.find("output name \"r\" is given twice"), std::string::npos) << r.error;
}

// input "x" [1,3,1,1] -> Conv of `oc` 1x1 kernels with pads 0, 0, 63, 63
// and stride `stride` -> "c", then `tail`.
std::string padded_conv(int64_t oc, int64_t stride, const std::function<std::string(onnx::GraphProto *)> &tail) {
  onnx::ModelProto m;
  m.set_ir_version(7);
  m.add_opset_import()->set_version(13);
  auto *g = m.mutable_graph();
  onnx_nodes::input(g, "x", 3, 1, 1);
  onnx_nodes::floats(g, "w", {oc, 3, 1, 1}, std::vector<float>(static_cast<size_t>(oc) * 3, 0.25f));
  auto *cv = onnx_nodes::add(g, "Conv", {"x", "w"}, "c");
  onnx_nodes::ints(cv, "pads", {0, 0, 63, 63});
  onnx_nodes::ints(cv, "strides", {stride, stride});
  g->add_output()->set_name(tail(g));
  return m.SerializeAsString();
}

// Layers whose engine form needs far more weights than the file holds are
// refused before those weights are allocated: a 1x1 kernel with pads 0 and
// 63 becomes a kernel of about 64x64 (65,535 of them from 786 kB: 5.8 GB of
// doubles), a PRelu becomes a 1x1 convolution of c x 2c weights.
TEST(HostileGraphs, OversizedEngineFormsAreRefusedBeforeTheirAllocation) {
  struct oversized_case {
    const char *what;
    std::string bytes;
    const char *refusal;
  };
  const auto conv_out = [](onnx::GraphProto *) { return std::string("c"); };
  const auto prelu = [](onnx::GraphProto *g) {
    onnx_nodes::floats(g, "slope", {1}, {0.25f});
    onnx_nodes::add(g, "PRelu", {"c", "slope"}, "p");
    return std::string("p");
  };
  const oversized_case cases[] = {
      {"1x1 kernel with pads 0 and 63", padded_conv(65535, 4, conv_out),
       "Conv node \"c\": 731567205 weights as a 61x61 kernel exceed the importer's limit of 16777216 per convolution"},
      {"PRelu over 32768 channels", padded_conv(32768, 64, prelu),
       "PRelu node \"p\": over 32768 channels it needs 2147483648 weights, beyond the importer's limit of 16777216"},
  };
  for (const oversized_case &c : cases) {
    SCOPED_TRACE(c.what);
    const imported r = import(c.bytes);
    EXPECT_EQ(r.rc, 1);
    EXPECT_NE(r.error.find(c.refusal), std::string::npos) << r.error;
  }
}

// Reshape's shape: values beyond int64 (a float tensor), not whole, below
// -1, or whose product overflows 64 bits are refused naming the node; a
// sound shape still imports.
TEST(HostileGraphs, ReshapeShapeValuesAreCheckedBeforeTheirUse) {
  struct shape_case {
    const char *what;
    bool floats;
    std::vector<double> shape;
    const char *refusal;  // nullptr: imports
  };
  std::vector<double> wide = {-1};
  for (int i = 0; i < 17; ++i) wide.push_back(255);  // 255^17 is beyond 2^64
  const shape_case cases[] = {
      {"sound", false, {1, -1}, nullptr},
      {"sound with a zero", false, {0, 4, 64}, nullptr},
      {"float beyond int64", true, {1, 3e38}, "shape value 3.00000001e+38 is not"},
      {"float beyond int64, negative", true, {-3e38, 1}, "shape value -3.00000001e+38 is not"},
      {"float not whole", true, {2.5, -1}, "shape value 2.5 is not -1, 0 or a dimension"},
      {"below -1", false, {-2, 128}, "shape value -2 is not -1, 0 or a dimension"},
      {"beyond the values", false, {1, 257}, "shape value 257 is not -1, 0 or a dimension within the input's 256"},
      {"product overflowing", false, wide, "the new shape has more values than the input's 256"},
      {"product beyond the values", false, {16, 16, 16}, "the new shape has more values than the input's 256"},
  };
  for (const shape_case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string bytes = model([&](onnx::GraphProto *g) {
      auto *t = g->add_initializer();
      t->set_name("shape");
      t->set_data_type(c.floats ? onnx::TensorProto::FLOAT : onnx::TensorProto::INT64);
      t->add_dims(static_cast<int64_t>(c.shape.size()));
      for (double v : c.shape) {
        if (c.floats) t->add_float_data(static_cast<float>(v));
        else t->add_int64_data(static_cast<int64_t>(v));
      }
      onnx_nodes::add(g, "Reshape", {"c", "shape"}, "r");
      return std::string("r");
    });
    const imported r = import(bytes);
    if (!c.refusal) {
      EXPECT_EQ(r.rc, 0) << r.error;
      continue;
    }
    EXPECT_EQ(r.rc, 1);
    EXPECT_NE(r.error.find(std::string("Reshape node \"r\": ") + c.refusal), std::string::npos) << r.error;
    EXPECT_TRUE(r.image.empty());
  }
}

}  // namespace

namespace {

// Shape arithmetic made to break the constant folding: a chain of 5,000
// constant Adds computing a Reshape's shape (in file order and reversed:
// computed without a stack frame per node), a ConstantOfShape of 2^40
// values (refused before any allocation), a cycle through shape arithmetic.
TEST(HostileGraphs, ConstantChainsAreComputedAndHugeConstantsRefused) {
  for (bool reversed : {false, true}) {
    SCOPED_TRACE(reversed ? "reversed" : "in order");
    const std::string bytes = model([=](onnx::GraphProto *g) {
      // shape = [1, 4, 64] + 0 + 0 ... (5,000 Adds of a zero vector)
      onnx_nodes::int64s(g, "base", {1, 4, 64});
      onnx_nodes::int64s(g, "zero", {0, 0, 0});
      std::vector<onnx::NodeProto> nodes;
      for (int i = 0; i < 5000; ++i) {
        onnx::NodeProto nd;
        nd.set_op_type("Add");
        nd.set_name("s" + std::to_string(i));
        nd.add_input(i == 0 ? std::string("base") : "s" + std::to_string(i - 1));
        nd.add_input("zero");
        nd.add_output("s" + std::to_string(i));
        nodes.push_back(nd);
      }
      if (reversed) std::reverse(nodes.begin(), nodes.end());
      for (const onnx::NodeProto &nd : nodes) *g->add_node() = nd;
      onnx_nodes::add(g, "Reshape", {"c", "s4999"}, "rows");
      return std::string("rows");
    });
    const imported r = import(bytes);
    ASSERT_EQ(r.rc, 0) << r.error;
    // The same values as the convolution's (a reshape keeps their order).
    std::vector<uint8_t> planes(3 * 8 * 8);
    for (size_t i = 0; i < planes.size(); ++i) planes[i] = static_cast<uint8_t>(i * 11);
    const imported plain = import(conv_only());
    ASSERT_EQ(plain.rc, 0) << plain.error;
    EXPECT_EQ(run(r.image, planes), run(plain.image, planes));
  }
  const std::string huge = model([](onnx::GraphProto *g) {
    onnx_nodes::int64s(g, "dims", {1, 1 << 20, 1 << 20, 1});
    onnx_nodes::add(g, "ConstantOfShape", {"dims"}, "zeros");
    onnx_nodes::add(g, "Concat", {"c", "zeros"}, "cat");
    return std::string("cat");
  });
  imported r = import(huge);
  EXPECT_EQ(r.rc, 1);
  EXPECT_NE(r.error.find("ConstantOfShape node \"zeros\": the shape would exceed the importer's limit of constant values"),
            std::string::npos)
      << r.error;
  const std::string cycle = model([](onnx::GraphProto *g) {
    onnx_nodes::int64s(g, "one", {1});
    onnx_nodes::add(g, "Add", {"one", "b"}, "a");
    onnx_nodes::add(g, "Add", {"a", "one"}, "b");
    onnx_nodes::add(g, "Reshape", {"c", "b"}, "rows");
    return std::string("rows");
  });
  // Never computed (no node of the cycle has all its inputs constant): the
  // Reshape finds its shape is not a constant.
  r = import(cycle);
  EXPECT_EQ(r.rc, 1);
  EXPECT_NE(r.error.find("Reshape node \"rows\": the shape must be constant"), std::string::npos) << r.error;
}

}  // namespace
