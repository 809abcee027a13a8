// One inference of the colour-keyed face, person and mask networks on the
// simulated network engine, at the input sizes the detectors and the
// classifier use.
#include <benchmark/benchmark.h>

#include "nnie_test_util.h"
#include "zelk_nnie_builder.h"

namespace {

// Each benchmark builds its network image in memory and passes it to run(), which loads it once,
// sets up one session and times only the repeated inferences. A failed load or inference marks
// that benchmark as an error.
const zelk_nnie::colour_key kGreen = {-0.5f, 1.0f, -0.5f, -32.0f};

void run(benchmark::State &state, const std::vector<uint8_t> &image, uint32_t num) {
  nnie_test::loaded net(image);
  if (net.load_ret != HI_SUCCESS) {
    state.SkipWithError("load failed");
    // Leaves before a session is built on a model that did not load.
    return;
  }
  nnie_test::session s(net.model, num);
  for (auto _ : state) {
    if (s.run() != HI_SUCCESS) {
      state.SkipWithError("inference failed");
      // SkipWithError does not end a range-for loop that has already started, so the break must.
      break;
    }
  }
  // Items are inputs, not runs: 10 iterations with num = 64 count as 640 faces.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * num);
}

void BM_FaceNet320x240(benchmark::State &state) {
  zelk_nnie::face_net_desc d = {320, 240, {3, 2, 2, 3}, kGreen, 1.0f,
                                {"416", "426", "436", "446", "457", "467", "477", "487", "498", "508", "518", "528"}};
  run(state, zelk_nnie::colour_face_net(d), 1);
}
BENCHMARK(BM_FaceNet320x240)->Unit(benchmark::kMillisecond);

void BM_PersonNet480x288(benchmark::State &state) {
  zelk_nnie::person_net_desc d = {480, 288, kGreen, 1.0f, 0.0f, 0, -8 * 4096, {nullptr, nullptr, nullptr}};
  run(state, zelk_nnie::colour_person_net(d), 1);
}
BENCHMARK(BM_PersonNet480x288)->Unit(benchmark::kMillisecond);

void BM_MaskNet64Faces(benchmark::State &state) {
  run(state, zelk_nnie::colour_mask_net(64, 64, {kGreen, kGreen}, 1.0f), 64);
}
BENCHMARK(BM_MaskNet64Faces)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
