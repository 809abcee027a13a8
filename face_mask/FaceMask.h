// One classifier handle: its network runtime record and its face
// preprocessing, used under the handle's lock.
#ifndef ZELK_FACE_MASK_FACEMASK_H
#define ZELK_FACE_MASK_FACEMASK_H

#include "face_mask/detect/predict_nnie.h"
#include "face_mask/detect/preprocess.h"
#include "hisi/hisi_nnie.h"
#include "zelk_face_mask.h"

namespace ZELK_NS {

class FaceMask {
 public:
  FaceMask() : started_(false) {}
  ~FaceMask();
  FaceMask(const FaceMask &) = delete;
  FaceMask &operator=(const FaceMask &) = delete;

  // Class level: loads the process-wide network from `model_dir`.
  static int init(const char *model_dir);
  // Class level: unloads it.
  static void uninit();

  // Prepares the runtime record (batch 64) and the preprocessing.
  int start();
  // Releases both; always 0.
  int stop();
  bool is_started() const { return started_; }
  // Classes of faces[0 .. face_count-1] into results.
  int detect(const hisi_image &picture, const mask_face *faces, int face_count, int *results);

  nnie_param param;
  mask_preprocess preprocess;

 private:
  bool started_;
};

}  // namespace ZELK_NS

#endif
