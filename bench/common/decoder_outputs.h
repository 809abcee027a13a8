// Network outputs for the decoder benchmarks: blobs in the chip's layout
// (rows padded to 16 bytes) filled from a fixed pseudo-random sequence, so
// every run decodes the same values.
#ifndef ZELK_BENCH_DECODER_OUTPUTS_H
#define ZELK_BENCH_DECODER_OUTPUTS_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "fp_detect/detect/face_detect/face_nnie_detect.h"
#include "fp_detect/detect/person_detect/i_person_detect.h"

namespace bench_decoder {

inline uint32_t next(uint32_t &seed) {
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
  int32_t get(int32_t p, int32_t r, int32_t c) const {
    return data[(static_cast<size_t>(p) * height + r) * (stride / 4) + c];
  }
  ZELK_NS::blob_view view() {
    return ZELK_NS::blob_view{reinterpret_cast<uint8_t *>(data.data()), width, height, stride, chn, stride * height};
  }
};

// The face network's outputs over `priors`: per stride a box, a score and a
// landmark blob. About `per_mille` of the score rows are faces, with the
// score `face_score(seed)`; the rest score below the threshold.
template <class FaceScore>
void fill_face_blobs(const std::vector<ZELK_NS::anchor_box> (&priors)[ZELK_NS::FACE_STRIDE_COUNT],
                     uint32_t per_mille, uint32_t &seed, FaceScore face_score, std::vector<plane_blob> &blobs) {
  const int32_t values[3] = {4, 2, 10};
  for (int n = 0; n < ZELK_NS::FACE_LAYER_COUNT; ++n) {
    blobs.emplace_back(values[n % 3], static_cast<int32_t>(priors[n / 3].size()), 1);
    plane_blob &b = blobs.back();
    for (int32_t r = 0; r < b.height; ++r) {
      for (int32_t c = 0; c < b.width; ++c) b.at(0, r, c) = static_cast<int32_t>(next(seed) % 8192) - 4096;
      if (n % 3 == 1) {
        const bool face = next(seed) % 1000 < per_mille;
        b.at(0, r, 0) = 0;
        b.at(0, r, 1) = face ? face_score(seed) : -static_cast<int32_t>(next(seed) % 8000);
      }
    }
  }
}

// The person network's three grids for `param`. About `per_mille` of the
// anchors are objects, with the objectness `object_score(seed)` and one
// class of the first eight; the rest score below every threshold.
template <class ObjectScore>
void fill_person_grids(const ZELK_NS::yolo_param &param, uint32_t per_mille, uint32_t &seed, ObjectScore object_score,
                       std::vector<plane_blob> &grids) {
  for (int s = 0; s < ZELK_NS::PERSON_SCALES; ++s) {
    grids.emplace_back(param.grid_cols[s], param.grid_rows[s], ZELK_NS::PERSON_PLANES);
    plane_blob &g = grids.back();
    for (int32_t r = 0; r < g.height; ++r)
      for (int32_t c = 0; c < g.width; ++c)
        for (int k = 0; k < ZELK_NS::PERSON_ANCHORS; ++k) {
          const int base = ZELK_NS::PERSON_PLANES_PER_ANCHOR * k;
          for (int p = 0; p < 4; ++p) g.at(base + p, r, c) = static_cast<int32_t>(next(seed) % 4096) - 2048;
          const bool object = next(seed) % 1000 < per_mille;
          g.at(base + 4, r, c) = object ? object_score(seed) : -12000 - static_cast<int32_t>(next(seed) % 8000);
          for (int j = 0; j < ZELK_NS::PERSON_CLASSES; ++j)
            g.at(base + 5 + j, r, c) = -8000 - static_cast<int32_t>(next(seed) % 8000);
          if (object) g.at(base + 5 + static_cast<int32_t>(next(seed) % 8), r, c) = 12000;
        }
  }
}

}  // namespace bench_decoder

#endif
