// Output blobs in ordinary memory, written value by value by the tests.
#ifndef ZELK_TESTS_DETECTORS_BLOB_UTIL_H
#define ZELK_TESTS_DETECTORS_BLOB_UTIL_H

#include <stdint.h>
#include <string.h>

#include <vector>

#include "fp_detect/detect/blob_info.h"

namespace test_blobs {

// chn planes of height rows of width int32 values, rows padded to 16 bytes.
struct blob {
  int32_t width, height, chn, stride;
  std::vector<int32_t> data;
  blob(int32_t w, int32_t h, int32_t c = 1, int32_t fill = 0)
      : width(w), height(h), chn(c), stride(((4 * w + 15) / 16) * 16) {
    data.assign(static_cast<size_t>(stride / 4) * h * c, fill);
  }
  int32_t &at(int32_t plane, int32_t row, int32_t col) {
    return data[(static_cast<size_t>(plane) * height + row) * (stride / 4) + col];
  }
  ZELK_NS::blob_view view() {
    ZELK_NS::blob_view v;
    v.virt = reinterpret_cast<uint8_t *>(data.data());
    v.width = width;
    v.height = height;
    v.stride = stride;
    v.chn = chn;
    v.plane_size = stride * height;
    return v;
  }
};

}  // namespace test_blobs

#endif
