// The two decoders on full-size network outputs, the CPU part of a detection
// after the network has run: the face decoder over the 4420 prior boxes of a
// 320 x 240 input, the person decoder over the three grids of a 480 x 288
// input, each with suppression (and, for persons, the group-box pass).
// The argument is the share, in per mille, of rows or anchors that pass the
// first score test.
#include <benchmark/benchmark.h>
#include <stdint.h>

#include <vector>

#include "fp_detect/detect/face_detect/face_nnie_detect.h"
#include "fp_detect/detect/nms_boxes.h"
#include "fp_detect/detect/person_detect/i_person_detect.h"

namespace {

using namespace ZELK_NS;

uint32_t next(uint32_t &seed) {
  seed = seed * 1664525u + 1013904223u;
  return seed >> 8;
}

struct plane_blob {
  int32_t width, height, chn, stride;
  std::vector<int32_t> data;
  plane_blob(int32_t w, int32_t h, int32_t c) : width(w), height(h), chn(c), stride((4 * w + 15) / 16 * 16) {
    data.assign(static_cast<size_t>(stride / 4) * h * c, 0);
  }
  int32_t &at(int32_t p, int32_t r, int32_t c) { return data[(static_cast<size_t>(p) * height + r) * (stride / 4) + c]; }
  blob_view view() {
    return blob_view{reinterpret_cast<uint8_t *>(data.data()), width, height, stride, chn, stride * height};
  }
};

void BM_FaceDecode(benchmark::State &state) {
  const uint32_t per_mille = static_cast<uint32_t>(state.range(0));
  std::vector<anchor_box> priors[FACE_STRIDE_COUNT];
  make_face_priors(320, 240, priors);
  std::vector<plane_blob> blobs;
  uint32_t seed = 7;
  const int32_t values[3] = {4, 2, 10};
  for (int n = 0; n < FACE_LAYER_COUNT; ++n) {
    blobs.emplace_back(values[n % 3], static_cast<int32_t>(priors[n / 3].size()), 1);
    plane_blob &b = blobs.back();
    for (int32_t r = 0; r < b.height; ++r) {
      for (int32_t c = 0; c < b.width; ++c) b.at(0, r, c) = static_cast<int32_t>(next(seed) % 8192) - 4096;
      if (n % 3 == 1) {
        const bool face = next(seed) % 1000 < per_mille;
        b.at(0, r, 0) = 0;
        b.at(0, r, 1) = face ? 8000 + static_cast<int32_t>(next(seed) % 8000) : -static_cast<int32_t>(next(seed) % 8000);
      }
    }
  }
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
  for (int s = 0; s < PERSON_SCALES; ++s) {
    grids.emplace_back(param.grid_cols[s], param.grid_rows[s], PERSON_PLANES);
    plane_blob &g = grids.back();
    for (int32_t r = 0; r < g.height; ++r)
      for (int32_t c = 0; c < g.width; ++c)
        for (int k = 0; k < PERSON_ANCHORS; ++k) {
          const int base = PERSON_PLANES_PER_ANCHOR * k;
          for (int p = 0; p < 4; ++p) g.at(base + p, r, c) = static_cast<int32_t>(next(seed) % 4096) - 2048;
          const bool object = next(seed) % 1000 < per_mille;
          g.at(base + 4, r, c) = object ? 12000 : -12000 - static_cast<int32_t>(next(seed) % 8000);
          for (int j = 0; j < PERSON_CLASSES; ++j) g.at(base + 5 + j, r, c) = -8000 - static_cast<int32_t>(next(seed) % 8000);
          if (object) g.at(base + 5 + static_cast<int32_t>(next(seed) % 8), r, c) = 12000;
        }
  }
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
