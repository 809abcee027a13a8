// Detector support on the per-frame path: the input resizer, the table
// exponential against the library one, and overlap suppression.
#include <benchmark/benchmark.h>
#include <stdint.h>

#include <cmath>
#include <vector>

#include "fp_detect/detect/bilinear_resizer.h"
#include "fp_detect/detect/fixed_exp.h"
#include "fp_detect/detect/nms_boxes.h"

namespace {

using namespace ZELK_NS;

// Advances the caller's seed modulo 2^32 and drops the low eight bits, which repeat with short
// periods in such a generator. The result has 24 bits.
uint32_t next(uint32_t &seed) {
  seed = seed * 1664525u + 1013904223u;
  return seed >> 8;
}

// A packed B, G, R frame of sw x sh into the top-left dw x dh of a 480 x 288
// planar network input.
void BM_ResizeIntoBlob(benchmark::State &state) {
  const int32_t sw = static_cast<int32_t>(state.range(0)), sh = static_cast<int32_t>(state.range(1));
  const int32_t dw = static_cast<int32_t>(state.range(2)), dh = static_cast<int32_t>(state.range(3));
  fill_saturation_tables();
  // Rows are padded to a multiple of 16 bytes; 480 pixels take 1440 bytes, which already is one.
  const uint32_t src_stride = static_cast<uint32_t>((sw * 3 + 15) / 16 * 16);
  std::vector<uint8_t> src(static_cast<size_t>(src_stride) * sh);
  uint32_t seed = 1;
  for (auto &b : src) b = static_cast<uint8_t>(next(seed));
  hisi_image frame{};
  frame.type = IMG_BGR888;
  frame.width = sw;
  frame.height = sh;
  frame.virt[0] = src.data();
  frame.stride[0] = src_stride;
  std::vector<uint8_t> input(480 * 288 * 3);
  // The stride stays 480 even when the picture is narrower, so a 384-pixel row leaves 96 bytes
  // untouched before the next.
  blob_info target{input.data(), dw, dh, 3, 480, 480 * 288, 480 * 288 * 3};
  bilinear_resizer r;
  if (resizer_alloc(r) != 0) state.SkipWithError("no memory");
  for (auto _ : state) {
    resize_into_blob(r, frame, 0, sw - 1, 0, sh - 1, target);
    benchmark::DoNotOptimize(input.data());
    // Makes the compiler treat the written pixels as observed, so the stores cannot be dropped.
    benchmark::ClobberMemory();
  }
  resizer_free(r);
  // Items are target pixels, so rates are comparable between cases of different output size.
  state.SetItemsProcessed(state.iterations() * dw * dh);
}
BENCHMARK(BM_ResizeIntoBlob)
    ->Args({480, 270, 480, 270})   // 16:9 analysis image, fit 480 x 270 (1:1)
    ->Args({480, 360, 384, 288})   // 4:3 analysis image, downscaled
    ->Args({320, 180, 480, 270});  // small frame, upscaled

// The fixed seed gives both exponential benchmarks identical inputs, so their times can be
// compared directly.
std::vector<int32_t> exp_inputs() {
  std::vector<int32_t> v(4096);
  uint32_t seed = 7;
  for (auto &x : v) x = static_cast<int32_t>(next(seed) % (32u * 4096u)) - 16 * 4096;  // |x| < 16
  return v;
}

void BM_ExpQ12(benchmark::State &state) {
  const std::vector<int32_t> in = exp_inputs();
  for (auto _ : state) {
    float sum = 0.0f;
    // Summing uses each result, which keeps the calls from being optimised away; the library loop
    // below carries the same extra addition.
    for (int32_t v : in) sum += exp_q12(v);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(in.size()));
}
BENCHMARK(BM_ExpQ12);

void BM_StdExp(benchmark::State &state) {
  const std::vector<int32_t> in = exp_inputs();
  for (auto _ : state) {
    float sum = 0.0f;
    // Inputs have 12 fraction bits: 4096 stands for 1.0, 2048 for 0.5.
    for (int32_t v : in) sum += std::exp(static_cast<float>(v) / 4096.0f);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(in.size()));
}
BENCHMARK(BM_StdExp);

// 1,000 candidate boxes scattered over a 480 x 288 input, many overlapping.
void BM_NmsBoxes(benchmark::State &state) {
  std::vector<detect_box> boxes(static_cast<size_t>(state.range(0)));
  uint32_t seed = 3;
  for (auto &b : boxes) {
    b = detect_box{};
    // Widths run from 8 to 87 and heights from 8 to 127, so the moduli below stay positive and
    // each box lies inside the input.
    const int32_t w = 8 + static_cast<int32_t>(next(seed) % 80), h = 8 + static_cast<int32_t>(next(seed) % 120);
    b.x1 = static_cast<int32_t>(next(seed) % (480 - w));
    b.y1 = static_cast<int32_t>(next(seed) % (288 - h));
    // Corners are inclusive: x1 = 10 with w = 8 gives x2 = 17, and the area is still w * h.
    b.x2 = b.x1 + w - 1;
    b.y2 = b.y1 + h - 1;
    b.area = w * h;
    b.score = 2048 + static_cast<int32_t>(next(seed) % 2049);
  }
  size_t kept = 0;
  for (auto _ : state) {
    // Suppression shrinks the vector in place, so each iteration needs a fresh copy; its cost is
    // part of the measured time.
    std::vector<detect_box> work = boxes;
    nms_boxes(work, 0.45f);
    kept = work.size();
    benchmark::DoNotOptimize(work.data());
  }
  state.counters["kept"] = static_cast<double>(kept);
}
BENCHMARK(BM_NmsBoxes)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
