// Areas for the detection library's tests: ratios and four-cornered areas
// given as percentages of the picture, with no size limits (smallest 0,
// largest the whole picture) and the centre point deciding what lies inside.
#ifndef ZELK_TESTS_FP_RULES_H
#define ZELK_TESTS_FP_RULES_H

#include <stdint.h>
#include <string.h>

#include "zelk_fp_detect.h"

namespace fp_rules {

inline fp_ratio ratio(int32_t n, int32_t d) {
  fp_ratio r;
  r.numerator = static_cast<int16_t>(n);
  r.denominator = static_cast<int16_t>(d);
  return r;
}

// The rectangle (x0, y0) - (x1, y1) in percent of the picture, reporting `types`.
inline fp_rule area(int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint32_t types) {
  fp_rule r;
  memset(&r, 0, sizeof(r));
  const int32_t xs[4] = {x0, x1, x1, x0}, ys[4] = {y0, y0, y1, y1};
  for (int i = 0; i < 4; ++i) {
    r.points[i].x = ratio(xs[i], 100);
    r.points[i].y = ratio(ys[i], 100);
  }
  r.point_count = 4;
  r.sensitivity = 2;
  r.object_types = types;
  r.min_width = r.min_height = ratio(0, 100);
  r.max_width = r.max_height = ratio(100, 100);
  r.center_point = 1;
  return r;
}

// The whole picture, reporting `types`.
inline fp_rule whole_picture(uint32_t types) { return area(0, 0, 100, 100, types); }

}  // namespace fp_rules

#endif
