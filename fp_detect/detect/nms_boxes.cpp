#include "fp_detect/detect/nms_boxes.h"

#include <stdint.h>

#include <algorithm>

namespace ZELK_NS {

int nms_boxes(std::vector<detect_box> &boxes, float threshold) {
  nms_scratch scratch;
  return nms_boxes(boxes, threshold, scratch);
}

int nms_boxes(std::vector<detect_box> &boxes, float threshold, nms_scratch &scratch) {
  const size_t n = boxes.size();
  if (n < 2) return 0;

  // Candidates as indices, best score first; equal scores keep their list
  // order (the index breaks the tie, so the sort needs no buffer of its own).
  std::vector<uint32_t> &order = scratch.order;
  order.resize(n);
  for (size_t i = 0; i < n; ++i) order[i] = static_cast<uint32_t>(i);
  std::sort(order.begin(), order.end(), [&boxes](uint32_t a, uint32_t b) {
    return boxes[a].score > boxes[b].score || (boxes[a].score == boxes[b].score && a < b);
  });

  std::vector<uint8_t> &removed = scratch.removed;
  removed.assign(n, 0);
  std::vector<detect_box> &kept = scratch.kept;
  kept.clear();
  for (size_t i = 0; i < n; ++i) {
    if (removed[i]) continue;
    const detect_box &a = boxes[order[i]];
    kept.push_back(a);
    for (size_t j = i + 1; j < n; ++j) {
      if (removed[j]) continue;
      const detect_box &b = boxes[order[j]];
      const int32_t iw = std::min(a.x2, b.x2) - std::max(a.x1, b.x1) + 1;
      if (iw <= 0) continue;
      const int32_t ih = std::min(a.y2, b.y2) - std::max(a.y1, b.y1) + 1;
      if (ih <= 0) continue;
      const int32_t inter = iw * ih;
      // Two areas of boxes at the +-16384 corner clamp sum past 32 bits,
      // though the union itself fits: the sum is taken in 64 bits and the
      // union saturated to 32 bits, so every union that fits is unchanged. (D-151)
      const int64_t uni64 = static_cast<int64_t>(a.area) + b.area - inter;
      const int32_t uni = uni64 > INT32_MAX ? INT32_MAX
                                            : (uni64 < INT32_MIN ? INT32_MIN : static_cast<int32_t>(uni64));
      if (static_cast<int32_t>(static_cast<float>(uni) * threshold + 0.5f) < inter) removed[j] = 1;
    }
  }
  boxes.assign(kept.begin(), kept.end());  // keeps the list's capacity
  return 0;
}

}  // namespace ZELK_NS
