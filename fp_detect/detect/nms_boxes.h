// Non-maximum suppression over detection records in network-input pixels.
#ifndef ZELK_DETECT_NMS_BOXES_H
#define ZELK_DETECT_NMS_BOXES_H

#include <stdint.h>

#include <vector>

#include "fp_detect/detect/detect_box.h"

namespace ZELK_NS {

// Keeps the boxes that survive, highest score first (equal scores keep their
// list order). A box is dropped when it overlaps an already kept box with
// (int)(union * threshold + 0.5) < intersection, where the union uses the
// stored `area` fields. Returns 0.
int nms_boxes(std::vector<detect_box> &boxes, float threshold);

// Working vectors of the suppression, kept by a caller from call to call so
// that a detection cycle allocates nothing once they have grown.
struct nms_scratch {
  std::vector<uint32_t> order;
  std::vector<uint8_t> removed;
  std::vector<detect_box> kept;
};
int nms_boxes(std::vector<detect_box> &boxes, float threshold, nms_scratch &scratch);

}  // namespace ZELK_NS

#endif
