#include "fp_detect/detect/frame_fit.h"

namespace ZELK_NS {

int frame_fit::place(bilinear_resizer &resizer, const hisi_image &frame, const blob_info &input) {
  const uint32_t fw = static_cast<uint32_t>(frame.width), fh = static_cast<uint32_t>(frame.height);
  const uint32_t w = static_cast<uint32_t>(input.width), h = static_cast<uint32_t>(input.height);
  int32_t rw, rh;
  if (fw == w && fh == h) {
    rw = input.width;
    rh = input.height;
  } else {
    fit_size(fw, fh, w, h, rw, rh);
  }
  if (rw != width_ || rh != height_) {
    // A smaller fit after a larger one would leave the larger frame's pixels
    // around it. (D-149)
    if (rw < input.width || rh < input.height) clear_blob(input);
    width_ = rw;
    height_ = rh;
  }
  sx_ = static_cast<float>(fw) / static_cast<float>(rw);
  sy_ = static_cast<float>(fh) / static_cast<float>(rh);
  blob_info target = input;
  target.width = rw;
  target.height = rh;
  return resize_into_blob(resizer, frame, 0, frame.width - 1, 0, frame.height - 1, target);
}

}  // namespace ZELK_NS
