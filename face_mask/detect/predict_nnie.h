// The mask classifier: the process-wide face-mask network (loaded once from
// "face_mask.bin"), and per FaceMask the classification of a list of faces
// in groups of up to 64 per engine run.
#ifndef ZELK_FACE_MASK_PREDICT_NNIE_H
#define ZELK_FACE_MASK_PREDICT_NNIE_H

#include <stdint.h>

#include "face_mask/detect/preprocess.h"
#include "hisi/hisi_nnie.h"
#include "zelk_face_mask.h"

namespace ZELK_NS {

class predict_nnie {
 public:
  // Faces per engine run: the batch every runtime record is prepared for.
  static const int kBatch = 64;

  // Loads <model_dir>/face_mask.bin ("./" for null or ""). 0; 8 when the file
  // cannot be opened or its header is short; the runner's code otherwise.
  static int init(const char *model_dir);
  // Unloads the network (also when none is loaded).
  static void unload();

  // Prepares the runtime record for batches of 64 and the preprocessing. A
  // runner failure unloads the network for every handle and is returned; so
  // is a network whose input the resizer cannot fill (width + height above
  // 512 or width x channels above 768), with 1.
  static int predict_start(nnie_param *param, mask_preprocess *pre);
  static int predict_stop(nnie_param *param, mask_preprocess *pre);
  // Classes of faces[0 .. face_count-1] into results[...]; 0, the runner's
  // failure, or 1 when a face's preparation met a platform failure (results
  // of earlier groups stay written). Faces that cannot be prepared from the
  // picture are classified from a black slot.
  static int detect(nnie_param *param, mask_preprocess *pre, const hisi_image &picture, const mask_face *faces,
                    int face_count, int *results);

  // The class of one face from its g output values: the number of pairs
  // (v[2k], v[2k+1]) whose second value is the larger, when that is 1 or 2;
  // otherwise 0. An odd last value has no partner and is not read.
  static int class_of(const int32_t *values, uint32_t g);

 private:
  // Trace line numbers that are fixed: the log prints these numbers, not
  // the line a call sits on, because callers and tests match them. They
  // are kept here so that predict_nnie.cpp keeps its lines, which its
  // __LINE__ calls print.
  static constexpr int k_line_init_open = 25;
  static constexpr int k_line_init_header = 35;
  static constexpr int k_line_init_load = 46;
  static constexpr int k_line_predict_start_failed = 70;
  static constexpr int k_line_detect_prepare = 141;
  static constexpr int k_line_detect_forward = 148;
};

}  // namespace ZELK_NS

#endif
