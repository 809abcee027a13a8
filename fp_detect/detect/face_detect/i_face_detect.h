// Face detector: finds faces with five landmarks in a frame. The abstract
// class does the frame handling (fit, border, mapping to frame pixels, size
// filter); its NNIE implementation (face_nnie_detect) runs the network and
// decodes its outputs against the prior boxes held here.
#ifndef ZELK_DETECT_I_FACE_DETECT_H
#define ZELK_DETECT_I_FACE_DETECT_H

#include <stdint.h>
#include <stdio.h>

#include <vector>

#include "fp_detect/detect/bilinear_resizer.h"
#include "fp_detect/detect/blob_info.h"
#include "fp_detect/detect/detect_box.h"
#include "fp_detect/detect/frame_fit.h"
#include "hisi_image.h"

namespace ZELK_NS {

// A prior box in network-input pixels: centre and size.
struct anchor_box {
  float cx;
  float cy;
  float w;
  float h;
};

enum { FACE_STRIDE_COUNT = 4 };

class i_face_detect {
 public:
  i_face_detect();
  virtual ~i_face_detect();

  // Starts the network (start) and allocates the resizer buffers.
  virtual int detect_start();
  // Stops the network, frees the resizer buffers and drops the prior boxes.
  virtual int detect_stop();
  // Faces of `frame` in frame pixels into `out` (emptied by the caller);
  // keep_largest non-zero keeps only the largest. 0, or 8 when the frame is
  // smaller than min_size or too small to be resized.
  virtual int do_detect(const hisi_image &frame, std::vector<detect_box> &out, int keep_largest);
  virtual int set_size_range(int32_t min, int32_t max);

  virtual int start() = 0;
  virtual int stop() = 0;
  // Runs the network on the input already in the blob and appends the
  // decoded, suppressed faces in network-input pixels.
  virtual int detect(const blob_info &input, float threshold, std::vector<detect_box> &out) = 0;
  virtual int get_input_blob(blob_info &info) = 0;

  // Loads "face_detect.bin" from `directory` (ending with a separator) into
  // model slot 0.
  static int init(const char *directory);
  static int deinit();

  i_face_detect(const i_face_detect &) = delete;
  i_face_detect &operator=(const i_face_detect &) = delete;

  // Read by tests and by the decoder.
  int32_t fit_width() const { return fit_.width(); }
  int32_t fit_height() const { return fit_.height(); }
  int32_t min_size() const { return min_size_; }
  int32_t max_size() const { return max_size_; }

 protected:
  // Rebuilds the prior boxes when the input size differs from theirs.
  void ensure_priors(int32_t width, int32_t height);

  bilinear_resizer resizer_;
  std::vector<anchor_box> priors_[FACE_STRIDE_COUNT];
  int32_t prior_width_;
  int32_t prior_height_;
  frame_fit fit_;  // where the frame lies in the input, kept between frames
  int32_t min_size_;
  int32_t max_size_;
  float score_threshold_;

 private:
  // Trace line numbers that are fixed: the log prints these numbers, not
  // the line a call sits on, because callers and tests match them. They
  // are kept here so that i_face_detect.cpp keeps its lines, which its
  // __LINE__ calls print.
  static constexpr int k_line_init_load = 76;
  static constexpr int k_line_detect_start_runner = 87;
  static constexpr int k_line_detect_start_resizer = 92;
  static constexpr int k_line_detect_stop_runner = 101;
  static constexpr int k_line_do_detect_min_size = 125;
  static constexpr int k_line_do_detect_tiny_frame = 131;
  static constexpr int k_line_do_detect_fit = 160;
  static constexpr int k_line_do_detect_inference = 167;
};

// Strides of the four prior-box sets and their box sizes.
extern const int32_t face_strides[FACE_STRIDE_COUNT];
// Number of prior boxes of stride index `s` for a width x height input.
int32_t face_prior_count(int s, int32_t width, int32_t height);
// Prior boxes of all four strides for a width x height input.
void make_face_priors(int32_t width, int32_t height, std::vector<anchor_box> priors[FACE_STRIDE_COUNT]);

}  // namespace ZELK_NS

#endif
