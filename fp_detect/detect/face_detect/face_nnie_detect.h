// Face detector on the NNIE engine: the network of model slot 0, decoded at
// strides 8, 16, 32 and 64 against the prior boxes.
#ifndef ZELK_DETECT_FACE_NNIE_DETECT_H
#define ZELK_DETECT_FACE_NNIE_DETECT_H

#include <stdint.h>
#include <stdio.h>

#include <vector>

#include "fp_detect/detect/face_detect/i_face_detect.h"
#include "fp_detect/detect/nms_boxes.h"
#include "hisi/hisi_nnie.h"

namespace ZELK_NS {

enum {
  FACE_MODEL_SLOT = 0,
  FACE_LAYER_COUNT = 12,
  FACE_BOX_VALUES = 4,    // dx, dy, dw, dh
  FACE_SCORE_VALUES = 2,  // background, face
  FACE_MARK_VALUES = 10   // five landmark pairs
};

// Output layer names, stride by stride: boxes, scores, landmarks.
extern const char *const face_layer_names[FACE_LAYER_COUNT];

class face_nnie_detect : public i_face_detect {
 public:
  face_nnie_detect();
  ~face_nnie_detect() override;

  int start() override;
  int stop() override;
  int detect(const blob_info &input, float threshold, std::vector<detect_box> &out) override;
  int get_input_blob(blob_info &info) override;

  // Reads and checks the model header of `file` (the model file `path`,
  // named in messages) and loads the network into slot 0.
  static int init(FILE *file, const char *path);
  static int deinit();

 private:
  // The engine's records hold 64-bit addresses at 4-byte packing; keeping the
  // record 8-aligned keeps those fields naturally aligned for the engine.
  alignas(8) nnie_param param_;
  nms_scratch nms_scratch_;  // suppression's working vectors, kept between frames
};

// Decodes the candidates of the four strides: views[3 * s + 0, 1, 2] are the
// boxes, scores and landmarks of stride index s, one row per prior box of
// priors[s]. Boxes whose face confidence exceeds `threshold` are appended to
// `out` (network-input pixels, square, not yet suppressed).
// The fast form skips rows below face_score_cut without the exponential;
// its boxes are decode_faces_reference's (every row's confidence computed),
// which it runs instead when the references are forced (zelk_fastpath).
void decode_faces(const blob_view views[FACE_LAYER_COUNT], const std::vector<anchor_box> priors[FACE_STRIDE_COUNT],
                  float threshold, std::vector<detect_box> &out);
void decode_faces_reference(const blob_view views[FACE_LAYER_COUNT],
                            const std::vector<anchor_box> priors[FACE_STRIDE_COUNT], float threshold,
                            std::vector<detect_box> &out);

// The face confidence of one row of raw scores (background s0, face s1):
// 0 when s0 > s1, 1/2 when equal, else the logistic of the difference (the
// reference by exp_q12_reference).
float face_confidence(int32_t s0, int32_t s1);
float face_confidence_reference(int32_t s0, int32_t s1);

// A row whose difference s1 - s0 lies below the cut has a confidence of at
// most `threshold`, so decode_faces skips it without the exponential; rows
// at or above the cut are tested exactly.
int64_t face_score_cut(float threshold);

// Checks that the twelve outputs can be read for a width x height input: 4,
// 2 and 10 values per row and one row per prior box of their stride within
// the blob's bytes (rows of one plane, or planes of one row). Returns -1
// when they can, else the index of the first one that cannot.
int check_face_outputs(const blob_view views[FACE_LAYER_COUNT], int32_t width, int32_t height);

}  // namespace ZELK_NS

#endif
