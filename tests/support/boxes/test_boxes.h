// Detection boxes for tests: corners, the area they span, and only the
// fields a test names; every other byte zero (boxes are compared bytewise).
//
//   detect_box b = test_boxes::make_box(10, 20, 41, 51).id(-1).score(3500);
#ifndef ZELK_TESTS_TEST_BOXES_H
#define ZELK_TESTS_TEST_BOXES_H

#include <stdint.h>
#include <string.h>

#include "fp_detect/detect/detect_box.h"

namespace test_boxes {

class box_builder {
 public:
  // Corners inclusive; area (x2 - x1 + 1) * (y2 - y1 + 1).
  box_builder(int32_t x1, int32_t y1, int32_t x2, int32_t y2) {
    memset(&b_, 0, sizeof(b_));
    b_.x1 = x1;
    b_.y1 = y1;
    b_.x2 = x2;
    b_.y2 = y2;
    b_.area = (x2 - x1 + 1) * (y2 - y1 + 1);
  }
  box_builder &id(int32_t v) {
    b_.id = v;
    return *this;
  }
  box_builder &score(int32_t v) {
    b_.score = v;
    return *this;
  }
  box_builder &label(int32_t v) {
    b_.label = v;
    return *this;
  }
  // Another area than the corners' (0 for a box whose area is never read).
  box_builder &area(int32_t v) {
    b_.area = v;
    return *this;
  }
  box_builder &landmark(int k, float x, float y) {
    b_.lm_x[k] = x;
    b_.lm_y[k] = y;
    return *this;
  }
  ZELK_NS::detect_box get() const { return b_; }
  operator ZELK_NS::detect_box() const { return b_; }

 private:
  ZELK_NS::detect_box b_;
};

inline box_builder make_box(int32_t x1, int32_t y1, int32_t x2, int32_t y2) { return box_builder(x1, y1, x2, y2); }

}  // namespace test_boxes

#endif
