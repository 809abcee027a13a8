#include "face_mask/FaceMaskManager.h"

namespace ZELK_NS {

namespace {

// Fixed trace line numbers of the prediction: not in use, no object, failed.
constexpr op_lines k_lines_detect = {136, 143, 150};

}  // namespace

int FaceMaskManager::Detect(int h, const hisi_image &picture, const mask_face *faces, int face_count,
                            int *results) {
  return run(h, "Detect", k_lines_detect, 4,
             [&](FaceMask &fm) { return fm.detect(picture, faces, face_count, results); });
}

}  // namespace ZELK_NS
