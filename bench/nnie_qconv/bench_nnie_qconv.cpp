// The convolution layers of a person-sized network (a YOLO-style backbone
// with three heads of 255 planes at strides 32, 16 and 8, input 480 x 288)
// and of a face-sized one (depthwise and pointwise blocks with heads at four
// strides, input 320 x 240), random weights, each layer through the engine's
// fast quantised convolution (qconv) and through OpenCV's DNN Convolution
// layer in float, at the same thread count: all workers, and one.
//
// Checks before timing:
//   - every layer's inputs are kept small enough that each of OpenCV's float
//     sums is an integer below 2^24, so exact whatever its order; the
//     quantised output must then be the float output divided by 2^shift
//     within half an output step (the rounding), i.e. exactly its rounding;
//   - qconv against qconv_reference, equal, on a small layer of each kind.
// After the Google Benchmark runs, both are timed in one loop (alternating,
// network by network) and the ratio OpenCV time / ours printed.
#include <math.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>

#include "nnie_qconv.h"
#include "nnie_qconv_fast.h"

namespace {

using namespace zelk_nnie;

struct conv_def {
  uint32_t in_c, in_h, in_w, out_c, k, s, groups;
};

// Person network, 480 x 288: stride-2 3x3 convolutions down to stride 32,
// 1024 channels at 3x3 there, then the three heads; the layers after an
// upsample and concatenation take the concatenated channel count.
const conv_def kPerson[] = {
    {3, 288, 480, 16, 3, 1, 1},    {16, 288, 480, 32, 3, 2, 1},  {32, 144, 240, 64, 3, 2, 1},
    {64, 72, 120, 128, 3, 2, 1},   {128, 36, 60, 256, 3, 2, 1},  {256, 18, 30, 512, 3, 2, 1},
    {512, 9, 15, 1024, 3, 1, 1},   {1024, 9, 15, 512, 3, 1, 1},  {512, 9, 15, 256, 1, 1, 1},
    {256, 9, 15, 512, 3, 1, 1},    {512, 9, 15, 255, 1, 1, 1},   // head, stride 32
    {256, 9, 15, 128, 1, 1, 1},    {384, 18, 30, 256, 3, 1, 1},  {256, 18, 30, 255, 1, 1, 1},  // head, stride 16
    {256, 18, 30, 64, 1, 1, 1},    {192, 36, 60, 128, 3, 1, 1},  {128, 36, 60, 255, 1, 1, 1},  // head, stride 8
};

// Face network, 320 x 240: depthwise 3x3 + pointwise 1x1 blocks; per head a
// 3x3 convolution giving (2 scores + 4 offsets + 10 landmarks) x priors.
const conv_def kFace[] = {
    {3, 240, 320, 16, 3, 2, 1},    {16, 120, 160, 16, 3, 1, 16},  {16, 120, 160, 32, 1, 1, 1},
    {32, 120, 160, 32, 3, 2, 32},  {32, 60, 80, 32, 1, 1, 1},     {32, 60, 80, 32, 3, 1, 32},
    {32, 60, 80, 32, 1, 1, 1},     {32, 60, 80, 32, 3, 2, 32},    {32, 30, 40, 64, 1, 1, 1},
    {64, 30, 40, 64, 3, 1, 64},    {64, 30, 40, 64, 1, 1, 1},     {64, 30, 40, 64, 3, 1, 64},
    {64, 30, 40, 64, 1, 1, 1},     {64, 30, 40, 48, 3, 1, 1},     // head, stride 8
    {64, 30, 40, 64, 3, 2, 64},    {64, 15, 20, 128, 1, 1, 1},    {128, 15, 20, 128, 3, 1, 128},
    {128, 15, 20, 128, 1, 1, 1},   {128, 15, 20, 128, 3, 1, 128}, {128, 15, 20, 128, 1, 1, 1},
    {128, 15, 20, 32, 3, 1, 1},    // head, stride 16
    {128, 15, 20, 128, 3, 2, 128}, {128, 8, 10, 256, 1, 1, 1},    {256, 8, 10, 256, 3, 1, 256},
    {256, 8, 10, 256, 1, 1, 1},    {256, 8, 10, 32, 3, 1, 1},     // head, stride 32
    {256, 8, 10, 64, 1, 1, 1},     {64, 8, 10, 64, 3, 2, 64},     {64, 4, 5, 256, 1, 1, 1},
    {256, 4, 5, 48, 3, 1, 1},      // head, stride 64
};

const int32_t kShift = 6;

struct layer {
  qconv_shape s;
  std::vector<int32_t> block, in, out;
  qconv_prepared prep;
  cv::dnn::Net net;
  cv::Mat blob, result;
  uint64_t macs;
};

struct network {
  const char *name;
  std::vector<std::unique_ptr<layer>> layers;
  uint64_t macs = 0;
};

qconv_shape shape_of(const conv_def &d) {
  qconv_shape s{};
  s.in_c = d.in_c;
  s.in_h = d.in_h;
  s.in_w = d.in_w;
  s.out_c = d.out_c;
  s.kernel = d.k;
  s.stride = d.s;
  s.pad = d.k / 2;
  s.groups = d.groups;
  s.dilation = 1;
  s.out_h = qconv_out_size(s.in_h, s.kernel, s.stride, s.pad, s.dilation);
  s.out_w = qconv_out_size(s.in_w, s.kernel, s.stride, s.pad, s.dilation);
  return s;
}

// Random weights and biases; inputs within +-xmax, where xmax keeps every
// float partial sum an integer below 2^24 (taps x 127 x xmax + |bias| < 2^24).
void fill(layer &l, std::mt19937 &rng) {
  const qconv_shape &s = l.s;
  const uint32_t taps = s.in_c / s.groups * s.kernel * s.kernel;
  const size_t nw = static_cast<size_t>(s.out_c) * taps;
  l.block.assign(qconv_block_words(s), 0);
  std::uniform_int_distribution<int> w(-127, 127), b(-4096, 4096);
  for (size_t i = 0; i < nw; ++i) l.block[i] = w(rng);
  for (uint32_t oc = 0; oc < s.out_c; ++oc) {
    l.block[nw + oc] = b(rng);
    l.block[nw + s.out_c + oc] = kShift;
  }
  l.block[nw + 2 * s.out_c] = INT32_MAX;
  const int xmax = std::max(1, std::min(32767, static_cast<int>(((1 << 24) - 8192) / (127 * taps))));
  std::uniform_int_distribution<int> x(-xmax, xmax);
  l.in.resize(static_cast<size_t>(s.in_c) * s.in_h * s.in_w);
  for (int32_t &v : l.in) v = x(rng);
  l.out.resize(static_cast<size_t>(s.out_c) * s.out_h * s.out_w);
  l.macs = static_cast<uint64_t>(nw) * s.out_h * s.out_w;
}

void make_opencv(layer &l) {
  const qconv_shape &s = l.s;
  const uint32_t gin = s.in_c / s.groups;
  cv::dnn::LayerParams lp;
  lp.name = "conv";
  lp.type = "Convolution";
  lp.set("kernel_size", static_cast<int>(s.kernel));
  lp.set("stride", static_cast<int>(s.stride));
  lp.set("pad", static_cast<int>(s.pad));
  lp.set("dilation", static_cast<int>(s.dilation));
  lp.set("group", static_cast<int>(s.groups));
  lp.set("num_output", static_cast<int>(s.out_c));
  lp.set("bias_term", true);
  const int wdims[] = {static_cast<int>(s.out_c), static_cast<int>(gin), static_cast<int>(s.kernel),
                       static_cast<int>(s.kernel)};
  cv::Mat w(4, wdims, CV_32F), b(1, static_cast<int>(s.out_c), CV_32F);
  const size_t nw = static_cast<size_t>(s.out_c) * gin * s.kernel * s.kernel;
  for (size_t i = 0; i < nw; ++i) w.ptr<float>()[i] = static_cast<float>(l.block[i]);
  for (uint32_t oc = 0; oc < s.out_c; ++oc) b.ptr<float>()[oc] = static_cast<float>(l.block[nw + oc]);
  lp.blobs.push_back(w);
  lp.blobs.push_back(b);
  l.net.addLayerToPrev(lp.name, lp.type, lp);
  l.net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
  l.net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
  const int idims[] = {1, static_cast<int>(s.in_c), static_cast<int>(s.in_h), static_cast<int>(s.in_w)};
  l.blob.create(4, idims, CV_32F);
  for (size_t i = 0; i < l.in.size(); ++i) l.blob.ptr<float>()[i] = static_cast<float>(l.in[i]);
  l.net.setInput(l.blob);
}

network build(const char *name, const conv_def *defs, size_t n, std::mt19937 &rng) {
  network net;
  net.name = name;
  for (size_t i = 0; i < n; ++i) {
    std::unique_ptr<layer> l(new layer);
    l->s = shape_of(defs[i]);
    fill(*l, rng);
    if (qconv_prepare(l->s, l->block.data(), &l->prep) != 0) {
      fprintf(stderr, "%s layer %zu: not a valid layer\n", name, i);
      exit(1);
    }
    make_opencv(*l);
    net.macs += l->macs;
    net.layers.push_back(std::move(l));
  }
  return net;
}

void run_ours(network &net) {
  for (auto &l : net.layers) qconv(l->prep, l->in.data(), l->out.data());
}

void run_theirs(network &net) {
  for (auto &l : net.layers) l->result = l->net.forward();
}

// Quantised against float: with exact float sums f, out must be
// floor(f / 2^shift + 1/2), within half a step of f / 2^shift.
bool check_against_float(network &net) {
  run_ours(net);
  run_theirs(net);
  bool ok = true;
  for (size_t i = 0; i < net.layers.size(); ++i) {
    layer &l = *net.layers[i];
    const float *f = l.result.ptr<float>();
    double worst = 0;
    for (size_t j = 0; j < l.out.size(); ++j)
      worst = std::max(worst, fabs(l.out[j] - static_cast<double>(f[j]) / (1 << kShift)));
    if (l.result.total() != l.out.size() || worst > 0.5) {
      fprintf(stderr, "%s layer %zu: quantised output %.3f steps from float\n", net.name, i, worst);
      ok = false;
    }
  }
  return ok;
}

// qconv and its definition on a small layer of each kind: equal.
bool check_against_reference() {
  std::mt19937 rng(11);
  const conv_def small[] = {{3, 30, 41, 16, 3, 2, 1}, {24, 17, 23, 24, 3, 1, 24}, {300, 9, 11, 40, 1, 1, 1},
                            {520, 5, 7, 33, 3, 1, 1}};
  for (const conv_def &d : small) {
    layer l;
    l.s = shape_of(d);
    fill(l, rng);
    for (int32_t &v : l.in) v = static_cast<int32_t>(rng()) >> (rng() % 24);  // beyond 16 bits too
    std::vector<int32_t> ref(l.out.size());
    qconv_reference(l.s, l.block.data(), l.in.data(), ref.data());
    if (qconv_prepare(l.s, l.block.data(), &l.prep) != 0) return false;
    if (qconv(l.prep, l.in.data(), l.out.data()) != 0 || l.out != ref) {
      fprintf(stderr, "qconv differs from qconv_reference on %ux%ux%u -> %u k%u\n", d.in_c, d.in_h, d.in_w, d.out_c,
              d.k);
      return false;
    }
  }
  return true;
}

uint32_t g_all = 1;
std::vector<network> *g_nets = nullptr;

void set_threads(uint32_t n) {
  qconv_set_workers(n);
  cv::setNumThreads(static_cast<int>(n));
}

void bm_net(benchmark::State &st, size_t net_index, bool ours, uint32_t threads) {
  network &net = (*g_nets)[net_index];
  set_threads(threads);
  for (auto _ : st) {
    if (ours) run_ours(net);
    else run_theirs(net);
  }
  st.counters["GMAC/s"] = benchmark::Counter(static_cast<double>(net.macs) * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

template <class F>
double seconds(F fn) {
  const auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Per layer, the best of `rounds` alternating runs.
void print_layers(network &net, uint32_t threads, int rounds) {
  set_threads(threads);
  for (size_t i = 0; i < net.layers.size(); ++i) {
    layer &l = *net.layers[i];
    double ours = 1e9, theirs = 1e9;
    for (int r = 0; r < rounds; ++r) {
      ours = std::min(ours, seconds([&] { qconv(l.prep, l.in.data(), l.out.data()); }));
      theirs = std::min(theirs, seconds([&] { l.result = l.net.forward(); }));
    }
    printf("  %s %2zu  %4ux%3ux%3u -> %4u k%u s%u g%-4u  qconv %7.3f ms  OpenCV %7.3f ms  ratio %.2f\n", net.name, i,
           l.s.in_c, l.s.in_h, l.s.in_w, l.s.out_c, l.s.kernel, l.s.stride, l.s.groups, ours * 1e3, theirs * 1e3,
           theirs / ours);
  }
}

// Both in one loop, per network: rounds of three back-to-back runs of each,
// alternating; the best round's mean.
void print_ratios(std::vector<network> &nets, uint32_t threads, int rounds) {
  set_threads(threads);
  double ours_total = 0, theirs_total = 0;
  for (network &net : nets) {
    double ours = 1e9, theirs = 1e9;
    run_ours(net);
    run_theirs(net);
    for (int r = 0; r < rounds; ++r) {
      ours = std::min(ours, seconds([&] {
                              for (int i = 0; i < 3; ++i) run_ours(net);
                            }) / 3);
      theirs = std::min(theirs, seconds([&] {
                              for (int i = 0; i < 3; ++i) run_theirs(net);
                            }) / 3);
    }
    printf("%-7s %2u thread(s): qconv %8.2f ms  OpenCV %8.2f ms  OpenCV/qconv %.2f  (%.2f GMAC)\n", net.name,
           threads, ours * 1e3, theirs * 1e3, theirs / ours, net.macs * 1e-9);
    ours_total += ours;
    theirs_total += theirs;
  }
  printf("total   %2u thread(s): qconv %8.2f ms  OpenCV %8.2f ms  OpenCV/qconv %.2f\n", threads, ours_total * 1e3,
         theirs_total * 1e3, theirs_total / ours_total);
}

uint32_t all_threads() {
  if (const char *v = getenv("ZELK_SIM_WORKERS")) {
    const long n = strtol(v, nullptr, 10);
    if (n > 0 && n <= 256) return static_cast<uint32_t>(n);
  }
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<uint32_t>(std::max(1, CPU_COUNT(&set)));
  return qconv_workers();
}

}  // namespace

// --per_layer: also each layer's times.
int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  bool per_layer = false;
  for (int i = 1; i < argc; ++i) per_layer = per_layer || std::string(argv[i]) == "--per_layer";
  g_all = all_threads();
  std::mt19937 rng(2024);
  std::vector<network> nets;
  nets.push_back(build("person", kPerson, sizeof kPerson / sizeof kPerson[0], rng));
  nets.push_back(build("face", kFace, sizeof kFace / sizeof kFace[0], rng));
  g_nets = &nets;
  set_threads(g_all);
  bool ok = check_against_reference();
  for (network &net : nets) ok = check_against_float(net) && ok;
  if (!ok) return 1;
  printf("checks passed: qconv equals qconv_reference; quantised outputs within half a step of float\n");
  printf("kernels %s, all threads = %u\n", qconv_best_kernels().name, g_all);
  for (size_t i = 0; i < nets.size(); ++i)
    for (uint32_t t : {g_all, 1u}) {
      for (bool ours : {true, false}) {
        const std::string name = std::string(nets[i].name) + (ours ? "/qconv" : "/opencv") + "/threads:" + std::to_string(t);
        benchmark::RegisterBenchmark(name.c_str(), bm_net, i, ours, t)->Unit(benchmark::kMillisecond)->UseRealTime();
      }
    }
  benchmark::RunSpecifiedBenchmarks();
  if (per_layer)
    for (uint32_t t : {g_all, 1u})
      for (network &net : nets) {
        printf("%s, %u thread(s), per layer:\n", net.name, t);
        print_layers(net, t, 5);
      }
  print_ratios(nets, g_all, 5);
  print_ratios(nets, 1, 3);
  benchmark::Shutdown();
  return 0;
}
