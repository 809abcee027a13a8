// An imported network of the face detector's input size (320 x 240, a small
// strided backbone and three heads, seeded random weights) run by the
// engine's layer arithmetic (fast convolution, and the reference) and by
// OpenCV's DNN module on one thread, on the same input; the outputs are
// checked to agree within 0.05 before timing, and the ratios printed.
#include <math.h>
#include <stdio.h>

#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <onnx/onnx_pb.h>
#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>

#include "host/model_import/model_import.h"
#include "nnie_net.h"

namespace {

// Compares the speed of two engines on one generated network, after checking that they compute the
// same thing. A maker assembles the ONNX model in memory; the fixture serialises it once and gives
// the same bytes to the importer and to OpenCV, then compares the outputs on one random input.
// That fixture is built on first use and shared by the benchmarks and by main, which takes its own
// timings at the end for the printed ratios. When the import or the comparison fails, ok stays
// false and nothing is timed.
const int kW = 320, kH = 240;

struct maker {
  onnx::ModelProto m;
  // Points into m, so a copied maker would still write to the graph of the one it was copied from.
  onnx::GraphProto *g;
  // Fixed seed, so each run builds the same weights.
  std::mt19937 rng{3};
  int n = 0;
  std::vector<int64_t> cur{1, 3, kH, kW};
  maker() {
    m.set_ir_version(7);
    m.add_opset_import()->set_version(13);
    g = m.mutable_graph();
    auto *i = g->add_input();
    i->set_name("input");
    auto *tt = i->mutable_type()->mutable_tensor_type();
    tt->set_elem_type(onnx::TensorProto::FLOAT);
    for (int64_t d : cur) tt->mutable_shape()->add_dim()->set_dim_value(d);
  }
  // Appends a convolution without bias, and a Relu if asked, and returns the name of the last
  // output for the next call to take as x. The shape is both input and result: it comes in as the
  // shape of x and leaves as that of the output. The counter n numbers weights and nodes alike, so
  // the first call makes w0, c1 and r2.
  std::string conv(const std::string &x, std::vector<int64_t> &shape, int oc, int k, int s, bool relu) {
    const int ic = static_cast<int>(shape[1]);
    const std::string w = "w" + std::to_string(n++), out = "c" + std::to_string(n++);
    auto *t = g->add_initializer();
    t->set_name(w);
    t->set_data_type(onnx::TensorProto::FLOAT);
    for (int64_t d : {oc, ic, k, k}) t->add_dims(d);
    // A deviation of one over the root of the tap count keeps the values from growing or fading
    // from layer to layer. Rounding to 1/4096 matches the step in which the engine's outputs are
    // read below.
    std::normal_distribution<float> d(0.0f, 1.0f / sqrtf(static_cast<float>(ic * k * k)));
    for (int i = 0; i < oc * ic * k * k; ++i) t->add_float_data(roundf(d(rng) * 4096) / 4096);
    auto *nd = g->add_node();
    nd->set_op_type("Conv");
    nd->set_name(out);
    nd->add_input(x);
    nd->add_input(w);
    nd->add_output(out);
    auto *a = nd->add_attribute();
    a->set_name("kernel_shape");
    a->set_type(onnx::AttributeProto::INTS);
    a->add_ints(k);
    a->add_ints(k);
    a = nd->add_attribute();
    a->set_name("pads");
    a->set_type(onnx::AttributeProto::INTS);
    for (int i = 0; i < 4; ++i) a->add_ints(k / 2);
    a = nd->add_attribute();
    a->set_name("strides");
    a->set_type(onnx::AttributeProto::INTS);
    a->add_ints(s);
    a->add_ints(s);
    // Padding by k / 2 on each side keeps the size at stride 1 for odd kernels. At stride 2 a
    // height of 15 gives (15 + 2 - 3) / 2 + 1 = 8.
    shape = {1, oc, (shape[2] + 2 * (k / 2) - k) / s + 1, (shape[3] + 2 * (k / 2) - k) / s + 1};
    if (!relu) return out;
    const std::string r = "r" + std::to_string(n++);
    auto *rn = g->add_node();
    rn->set_op_type("Relu");
    rn->set_name(r);
    rn->add_input(out);
    rn->add_output(r);
    return r;
  }
  void output(const std::string &x, const std::vector<int64_t> &shape) {
    auto *o = g->add_output();
    o->set_name(x);
    auto *tt = o->mutable_type()->mutable_tensor_type();
    tt->set_elem_type(onnx::TensorProto::FLOAT);
    for (int64_t d : shape) tt->mutable_shape()->add_dim()->set_dim_value(d);
  }
};

struct fixture {
  std::string onnx_bytes;
  zelk_nnie::network net;
  std::vector<uint8_t> planes;
  cv::Mat blob;
  cv::dnn::Net ref;
  std::vector<std::string> names;
  bool ok = false;

  fixture() {
    maker mk;
    std::vector<int64_t> s = mk.cur;
    std::string x = mk.conv("input", s, 16, 3, 2, true);  // 160 x 120
    x = mk.conv(x, s, 32, 3, 2, true);                    // 80 x 60
    x = mk.conv(x, s, 32, 3, 1, true);
    x = mk.conv(x, s, 64, 3, 2, true);                    // 40 x 30
    std::vector<int64_t> s1 = s;
    const std::string h1 = mk.conv(x, s1, 32, 1, 1, false);
    mk.output(h1, s1);
    x = mk.conv(x, s, 64, 3, 2, true);                    // 20 x 15
    std::vector<int64_t> s2 = s;
    const std::string h2 = mk.conv(x, s2, 32, 1, 1, false);
    mk.output(h2, s2);
    x = mk.conv(x, s, 64, 3, 2, true);                    // 10 x 8
    std::vector<int64_t> s3 = s;
    const std::string h3 = mk.conv(x, s3, 32, 1, 1, false);
    mk.output(h3, s3);
    names = {h1, h2, h3};
    onnx_bytes = mk.m.SerializeAsString();
    model_import::options opt;
    for (float &v : opt.scale) v = 1.0f / 256;
    // Scales from calibration frames (random pictures like the input): the
    // weights' bound of a network this deep is far too loose for 16 bits.
    std::mt19937 crng(9);
    for (int f = 0; f < 4; ++f) {
      model_import::picture p;
      p.width = kW;
      p.height = kH;
      p.bgr.resize(static_cast<size_t>(kW) * kH * 3);
      for (uint8_t &v : p.bgr) v = static_cast<uint8_t>(crng());
      opt.calibration.push_back(std::move(p));
    }
    std::vector<uint8_t> image;
    std::string err;
    if (model_import::import_onnx(onnx_bytes, opt, &image, &err) != 0) {
      fprintf(stderr, "import failed: %s\n", err.c_str());
      return;
    }
    if (zelk_nnie::parse_network(image.data(), static_cast<uint32_t>(image.size()), &net) != zelk_nnie::PARSE_OK) return;
    std::mt19937 rng(5);
    planes.resize(3 * kW * kH);
    for (uint8_t &p : planes) p = static_cast<uint8_t>(rng());
    const int dims[4] = {1, 3, kH, kW};
    blob.create(4, dims, CV_32F);
    for (size_t i = 0; i < planes.size(); ++i) blob.ptr<float>()[i] = planes[i] / 256.0f;
    ref = cv::dnn::readNetFromONNX(onnx_bytes.data(), onnx_bytes.size());
    ref.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    // Agreement before timing.
    std::vector<std::vector<int32_t>> ours;
    run_ours(&ours);
    std::vector<cv::Mat> theirs = run_theirs();
    double worst = 0;
    for (size_t k = 0; k < names.size(); ++k) {
      if (theirs[k].total() != ours[k].size()) return;
      for (size_t i = 0; i < ours[k].size(); ++i)
        worst = std::max(worst, fabs(ours[k][i] / 4096.0 - theirs[k].ptr<float>()[i]));
    }
    printf("largest difference from OpenCV: %.5f\n", worst);
    ok = worst < 0.05;
  }
  void run_ours(std::vector<std::vector<int32_t>> *out) const {
    const uint8_t *in[1] = {planes.data()};
    const uint32_t stride[1] = {kW};
    zelk_nnie::run_segment(net.segs[0], in, stride, out);
  }
  void run_reference(std::vector<int32_t> *arena) const {
    const zelk_nnie::segment &seg = net.segs[0];
    arena->resize(seg.arena_bytes / 4);
    const uint8_t *in[1] = {planes.data()};
    const uint32_t stride[1] = {kW};
    zelk_nnie::place_inputs(seg, in, stride, arena->data());
    for (const zelk_nnie::layer &l : seg.layers) {
      const zelk_nnie::op_info *info = zelk_nnie::find_op(l.op);
      const bool binary = info && info->binary;  // the format's table says which ops read a second tensor
      zelk_nnie::run_layer_reference(seg, l, arena->data() + seg.place[l.in0] / 4,
                                     binary ? arena->data() + seg.place[l.in1] / 4 : nullptr,
                                     arena->data() + seg.place[l.out] / 4);
    }
  }
  std::vector<cv::Mat> run_theirs() {
    ref.setInput(blob);
    std::vector<cv::Mat> out;
    ref.forward(out, names);
    return out;
  }
};

// The first caller pays for the import and the check, before its timing loop starts; later callers
// get the same object.
fixture &fx() {
  static fixture f;
  return f;
}

double g_ours = 0, g_ref = 0, g_cv = 0;

void BM_Engine(benchmark::State &st) {
  fixture &f = fx();
  if (!f.ok) {
    st.SkipWithError("outputs disagree or import failed");
    return;
  }
  // Kept outside the loop so that its storage can be reused between iterations.
  std::vector<std::vector<int32_t>> out;
  for (auto _ : st) {
    f.run_ours(&out);
    benchmark::DoNotOptimize(out.data());
  }
}

void BM_EngineReference(benchmark::State &st) {
  fixture &f = fx();
  if (!f.ok) {
    st.SkipWithError("outputs disagree or import failed");
    return;
  }
  std::vector<int32_t> arena;
  for (auto _ : st) {
    f.run_reference(&arena);
    benchmark::DoNotOptimize(arena.data());
  }
}

void BM_OpenCvDnn(benchmark::State &st) {
  fixture &f = fx();
  if (!f.ok) {
    st.SkipWithError("outputs disagree or import failed");
    return;
  }
  cv::setNumThreads(1);
  for (auto _ : st) {
    std::vector<cv::Mat> out = f.run_theirs();
    benchmark::DoNotOptimize(out.data());
  }
}

// Seconds per call, measured in one run after the benchmarks.
double time_of(const std::function<void()> &fn) {
  fn();
  const auto t0 = std::chrono::steady_clock::now();
  int n = 0;
  do {
    fn();
    ++n;
  } while (std::chrono::steady_clock::now() - t0 < std::chrono::milliseconds(500));
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / n;
}

BENCHMARK(BM_Engine)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EngineReference)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenCvDnn)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
  // Both on one thread: the engine's convolutions would otherwise split
  // across as many threads as the machine has cores.
  zelk_nnie::qconv_set_workers(1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  fixture &f = fx();
  // A failed check also fails the program, as skipped benchmarks alone would not.
  if (!f.ok) return 1;
  // Set again because a benchmark filter may have left BM_OpenCvDnn out.
  cv::setNumThreads(1);
  std::vector<std::vector<int32_t>> out;
  std::vector<int32_t> arena;
  g_ours = time_of([&] { f.run_ours(&out); });
  g_ref = time_of([&] { f.run_reference(&arena); });
  g_cv = time_of([&] { f.run_theirs(); });
  // The first two ratios are inverses: 10 ms against OpenCV's 20 ms prints 0.50 and 2.00.
  printf("face-sized network 320x240, one thread: engine %.2f ms, reference %.2f ms, OpenCV DNN %.2f ms; "
         "engine/OpenCV %.2f (vs_opencv %.2f), reference/engine %.2f\n",
         g_ours * 1e3, g_ref * 1e3, g_cv * 1e3, g_ours / g_cv, g_cv / g_ours, g_ref / g_ours);
  benchmark::Shutdown();
  return 0;
}
