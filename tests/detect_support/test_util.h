// Helpers of the detector-support tests: images and blobs in CPU memory,
// temporary files.
#ifndef ZELK_TEST_DETECT_SUPPORT_UTIL_H
#define ZELK_TEST_DETECT_SUPPORT_UTIL_H

#include <stdint.h>
#include <stdio.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fp_detect/detect/blob_info.h"
#include "hisi_image.h"

namespace test_util {

// A packed (3 bytes per pixel) or one-plane image with a padded stride.
struct image {
  std::vector<uint8_t> data;
  hisi_image rec{};
  image(uint32_t type, int32_t w, int32_t h) {
    const int32_t bpp = (type == IMG_RGB888 || type == IMG_BGR888) ? 3 : 1;
    // Rounds the row up to 16 bytes and adds 16 more, so rows are never contiguous: 37 pixels of 3
    // bytes take 111, rounded to 112, giving a stride of 128.
    const uint32_t stride = static_cast<uint32_t>((w * bpp + 15) / 16 * 16 + 16);
    data.assign(static_cast<size_t>(stride) * static_cast<size_t>(h), 0);
    rec.type = type;
    rec.width = w;
    rec.height = h;
    // The record borrows the vector's buffer, so data must not be resized and the image must
    // outlive any use of rec.
    rec.virt[0] = data.data();
    rec.stride[0] = stride;
  }
  uint8_t &at(int32_t x, int32_t y, int32_t ch = 0) {
    const int32_t bpp = (rec.type == IMG_RGB888 || rec.type == IMG_BGR888) ? 3 : 1;
    return data[static_cast<size_t>(y) * rec.stride[0] + static_cast<size_t>(x * bpp + ch)];
  }
};

// A three-plane network input blob filled with a sentinel byte.
struct blob {
  std::vector<uint8_t> data;
  ZELK_NS::blob_info info{};
  blob(int32_t w, int32_t h, int32_t stride, uint8_t fill = 0xEE) {
    data.assign(static_cast<size_t>(stride) * static_cast<size_t>(h) * 3u, fill);
    info.virt = data.data();
    info.width = w;
    info.height = h;
    info.chn = 3;
    info.stride = stride;
    // Planes lie back to back at the constructed height. A test that lowers info.height later
    // leaves this distance as it was, and at() still finds each plane.
    info.plane_size = stride * h;
    info.total_size = info.plane_size * 3;
  }
  uint8_t at(int p, int32_t x, int32_t y) const {
    // For a blob of 8 x 5 with stride 16 a plane is 80 bytes, so at(2, 3, 1) reads byte 160 + 16 +
    // 3 = 179.
    return data[static_cast<size_t>(p * info.plane_size + y * info.stride + x)];
  }
};

// A fresh path in the test's temporary directory.
inline std::string temp_path(const std::string &name) {
  // The counter separates repeated names within a process, the process id separates parallel runs.
  // The file itself is not created here.
  static int counter = 0;
  return testing::TempDir() + "zelk_ds_" + std::to_string(getpid()) + "_" +
         std::to_string(counter++) + "_" + name;
}

// An ASSERT needs a void function and leaves only this one, so the caller carries on after a
// failure. An existing file is replaced, and empty input leaves an empty file.
inline void write_file(const std::string &path, const std::vector<uint8_t> &bytes) {
  FILE *f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  if (!bytes.empty()) {
    ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  }
  fclose(f);
}

inline std::vector<uint8_t> read_file(const std::string &path) {
  std::vector<uint8_t> out;
  FILE *f = fopen(path.c_str(), "rb");
  // A file that cannot be opened gives the same empty result as an empty file.
  if (f == nullptr) return out;
  // Held as int so that the byte 0xFF stays distinct from EOF.
  int c;
  while ((c = fgetc(f)) != EOF) out.push_back(static_cast<uint8_t>(c));
  fclose(f);
  return out;
}

inline bool file_exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

}  // namespace test_util

#endif
