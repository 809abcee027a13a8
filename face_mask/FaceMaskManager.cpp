/*
 * Wraps a prediction in a lambda for the inherited run, which picks the FaceMask belonging to
 * handle h.
 */
#include "face_mask/FaceMaskManager.h"

namespace ZELK_NS {

int FaceMaskManager::Detect(int h, const hisi_image &picture, const mask_face *faces, int face_count,
                            int *results) {
  return run(h, "Detect", 136, 143, 4, 150,
             [&](FaceMask &fm) { return fm.detect(picture, faces, face_count, results); });
}

}  // namespace ZELK_NS
