// The two decoders on full-size network outputs, the CPU part of a detection
// after the network has run: the face decoder over the 4420 prior boxes of a
// 320 x 240 input, the person decoder over the three grids of a 480 x 288
// input, each with suppression (and, for persons, the group-box pass).
// The argument is the share, in per mille, of rows or anchors that pass the
// first score test.
#include <benchmark/benchmark.h>
#include <stdint.h>

#include <vector>

#include "decoder_outputs.h"
#include "fp_detect/detect/face_detect/face_nnie_detect.h"
#include "fp_detect/detect/nms_boxes.h"
#include "fp_detect/detect/person_detect/i_person_detect.h"

namespace {

using namespace ZELK_NS;

using bench_decoder::plane_blob;

void BM_FaceDecode(benchmark::State &state) {
  const uint32_t per_mille = static_cast<uint32_t>(state.range(0));
  std::vector<anchor_box> priors[FACE_STRIDE_COUNT];
  make_face_priors(320, 240, priors);
  std::vector<plane_blob> blobs;
  uint32_t seed = 7;
  bench_decoder::fill_face_blobs(
      priors, per_mille, seed, [](uint32_t &s) { return 8000 + static_cast<int32_t>(bench_decoder::next(s) % 8000); },
      blobs);
  blob_view views[FACE_LAYER_COUNT];
  for (int n = 0; n < FACE_LAYER_COUNT; ++n) views[n] = blobs[n].view();
  std::vector<detect_box> out;
  size_t found = 0;
  for (auto _ : state) {
    out.clear();
    decode_faces(views, priors, 0.7f, out);
    nms_boxes(out, 0.4f);
    found = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["kept"] = static_cast<double>(found);
}
BENCHMARK(BM_FaceDecode)->Arg(0)->Arg(1)->Arg(10)->Arg(100);

void BM_PersonDecode(benchmark::State &state) {
  const uint32_t per_mille = static_cast<uint32_t>(state.range(0));
  yolo_param param;
  fill_yolo_param(param, 480, 288);
  std::vector<plane_blob> grids;
  uint32_t seed = 11;
  bench_decoder::fill_person_grids(param, per_mille, seed, [](uint32_t &) { return 12000; }, grids);
  blob_view views[PERSON_SCALES];
  for (int s = 0; s < PERSON_SCALES; ++s) views[s] = grids[s].view();
  std::vector<detect_box> out;
  size_t found = 0;
  for (auto _ : state) {
    out.clear();
    decode_objects(views, 480, 288, param, out);
    nms_boxes(out, param.nms_threshold);
    remove_group_boxes(out, 480);
    found = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["kept"] = static_cast<double>(found);
}
BENCHMARK(BM_PersonDecode)->Arg(0)->Arg(1)->Arg(10)->Arg(100);

}  // namespace

BENCHMARK_MAIN();
