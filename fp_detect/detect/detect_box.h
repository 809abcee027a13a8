// The detection record of both detectors, copied by value (72 bytes).
#ifndef ZELK_DETECT_BOX_H
#define ZELK_DETECT_BOX_H

#include <stdint.h>

namespace ZELK_NS {

struct detect_box {
  int32_t id;     // -1 from the face detector
  int32_t score;  // confidence x 4096, rounded, 0..4096
  int32_t x1;     // inclusive corners
  int32_t y1;
  int32_t x2;
  int32_t y2;
  int32_t area;   // (x2 - x1 + 1) * (y2 - y1 + 1) in network-input pixels; not updated by mapping
  int32_t label;  // object-type bit, set by the person detector only
  float lm_x[5];  // face landmarks, relative to x1, y1 once detection returns
  float lm_y[5];
};

static_assert(sizeof(detect_box) == 72, "detect_box is 18 words");

}  // namespace ZELK_NS

#endif
