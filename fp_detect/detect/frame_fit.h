// A frame fitted into a detector's network input: resized with its aspect
// ratio kept into the input's top-left corner, the rest of the input zero,
// and boxes found in the input mapped back to frame pixels.
//
// The fitted size is kept from frame to frame. The border (the input outside
// the fit) is cleared only when the fitted size changes and leaves a border,
// so a stream of frames of one size costs one clear, and a frame that fills
// the whole input costs none (the resize writes every byte a clear would). (D-267)
#ifndef ZELK_DETECT_FRAME_FIT_H
#define ZELK_DETECT_FRAME_FIT_H

#include <stdint.h>

#include "fp_detect/detect/bilinear_resizer.h"
#include "fp_detect/detect/blob_info.h"
#include "fp_detect/detect/detect_box.h"
#include "hisi_image.h"

namespace ZELK_NS {

class frame_fit {
 public:
  frame_fit() : width_(0), height_(0), sx_(1.0f), sy_(1.0f) {}

  // Forgets the fitted size: the next frame clears its border.
  void reset() {
    width_ = 0;
    height_ = 0;
  }

  // Resizes all of `frame` (at least 2 x 2 pixels) into `input` through
  // `resizer`. Returns 0, or the resizer's status, having written nothing.
  int place(bilinear_resizer &resizer, const hisi_image &frame, const blob_info &input);

  // Maps the corners of a box in input pixels to frame pixels (rounded to
  // the nearest); the other fields stay as they are.
  void to_frame(detect_box &b) const {
    b.x1 = static_cast<int32_t>(sx_ * static_cast<float>(b.x1) + 0.5f);
    b.y1 = static_cast<int32_t>(sy_ * static_cast<float>(b.y1) + 0.5f);
    b.x2 = static_cast<int32_t>(sx_ * static_cast<float>(b.x2) + 0.5f);
    b.y2 = static_cast<int32_t>(sy_ * static_cast<float>(b.y2) + 0.5f);
  }

  // The fitted size in input pixels (0 before the first frame).
  int32_t width() const { return width_; }
  int32_t height() const { return height_; }
  // Frame pixels per input pixel across and down, for the last frame placed.
  float scale_x() const { return sx_; }
  float scale_y() const { return sy_; }

 private:
  int32_t width_;
  int32_t height_;
  float sx_;
  float sy_;
};

}  // namespace ZELK_NS

#endif
