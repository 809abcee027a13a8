// Shared helpers of the face-mask tests: model files made from builder
// networks, pictures in chip or CPU memory, faces in the form the detection
// library reports them, and expected log lines.
#ifndef ZELK_TESTS_FACE_MASK_FM_TEST_UTIL_H
#define ZELK_TESTS_FACE_MASK_FM_TEST_UTIL_H

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "chip_memory.h"
#include "fp_detect/detect/model_file.h"
#include "hi_mpi_sys.h"
#include "hisi_image.h"
#include "zelk_face_mask.h"
#include "zelk_nnie_builder.h"

namespace fm_test {

using zelk_nnie::q12;

// ---- log lines ----
inline std::string trace(const std::string &module, const std::string &func, int line) {
  return "[FD: " + module + ": " + func + "] " + std::to_string(line) + " entered \n";
}
inline std::string err(const std::string &module, const std::string &func, int line, const std::string &msg) {
  return "ERR. [FD: " + module + "::" + func + " : " + std::to_string(line) + "] \n" + msg + "\n";
}
template <typename F>
std::string captured(F f) {
  fflush(stdout);
  testing::internal::CaptureStdout();
  f();
  fflush(stdout);
  return testing::internal::GetCapturedStdout();
}
inline bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// ---- temporary model directories ----
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/zelk_fm_XXXXXX";
    const char *p = mkdtemp(tmpl);
    path_ = p != nullptr ? p : "/tmp";
  }
  ~TempDir() {
    for (const std::string &f : files_) unlink(f.c_str());
    rmdir(path_.c_str());
  }
  const std::string &path() const { return path_; }
  // Writes `bytes` to path()/name.
  void write(const std::string &name, const std::vector<uint8_t> &bytes) {
    const std::string p = path_ + "/" + name;
    FILE *f = fopen(p.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    if (!bytes.empty()) {
      ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    }
    fclose(f);
    files_.push_back(p);
  }
  // A model file: the library's scrambled header, then the network image.
  void write_model(const std::string &name, const std::vector<uint8_t> &net) {
    ASSERT_FALSE(net.empty()) << "builder refused the network";
    std::vector<uint8_t> file(ZELK_NS::MODEL_HEADER_SIZE);
    ZELK_NS::model_make_header(static_cast<uint32_t>(net.size()), "face_mask", file.data());
    file.insert(file.end(), net.begin(), net.end());
    write(name, file);
  }

 private:
  std::string path_;
  std::vector<std::string> files_;
};

// ---- networks ----
const uint32_t kNetSide = 32;

// Input one grey plane of 32 x 32; output (mean of the lower half, mean of
// the upper half): class 1 exactly when the lower half is darker.
inline std::vector<uint8_t> lower_darker_net() {
  zelk_nnie::builder b;
  const zelk_nnie::tensor in = b.input("data", 1, kNetSide, kNetSide);
  const zelk_nnie::tensor halves = b.avg_pool(in, kNetSide / 2, kNetSide / 2);  // 2 x 2 quarter means
  const int32_t h = q12(0.5);
  // weights [out][in][ky][kx]: out 0 the lower row of quarters, out 1 the upper row.
  const zelk_nnie::tensor pair = b.conv(halves, 2, 2, 1, 0, {0, 0, h, h, h, h, 0, 0}, {0, 0});
  b.output(b.reshape(pair, 1, 1, 2), "prob");
  return b.image();
}

// Output row `values` (raw Q12 numbers) for every face, whatever the input.
inline std::vector<uint8_t> constant_net(const std::vector<int32_t> &values, uint32_t side = 16) {
  zelk_nnie::builder b;
  const zelk_nnie::tensor in = b.input("data", 1, side, side);
  const zelk_nnie::tensor one = b.avg_pool(in, side, side);
  const std::vector<int32_t> zero(values.size(), 0);
  const zelk_nnie::tensor out = b.conv(one, static_cast<uint32_t>(values.size()), 1, 1, 0, zero, values);
  b.output(b.reshape(out, 1, 1, static_cast<uint32_t>(values.size())), "prob");
  return b.image();
}

// ---- pictures ----
// A picture of `type` in chip memory (cached, flushed by flush()) or in
// ordinary CPU memory (physical address 0).
class Picture {
 public:
  Picture(int32_t w, int32_t h, uint32_t type, bool chip) : chip_(chip) {
    const uint32_t a = (static_cast<uint32_t>(w) + 15u) & ~15u;
    const bool packed = type == IMG_RGB888 || type == IMG_BGR888;
    stride_ = packed ? 3 * a : a;
    bytes_ = stride_ * static_cast<uint32_t>(h) * (type == IMG_YVU420SP ? 3u : 2u) / 2u;
    memset(&img, 0, sizeof(img));
    uint8_t *virt = nullptr;
    if (chip) {
      block_ = zelk_host::chip_memory(bytes_, zelk_host::chip_memory::cached);
      EXPECT_EQ(block_.status(), 0);
      virt = block_.data();
      img.phys[0] = block_.phys32();
    } else {
      cpu_.assign(bytes_, 0);
      virt = cpu_.data();
    }
    img.type = type;
    img.width = w;
    img.height = h;
    img.virt[0] = virt;
    img.stride[0] = stride_;
    if (packed) {
      img.virt[1] = virt + 1;
      img.virt[2] = virt + 2;
      img.stride[1] = img.stride[2] = stride_;
    } else if (type == IMG_YVU420SP) {
      img.virt[1] = virt + static_cast<size_t>(stride_) * h;
      img.stride[1] = stride_;
      if (chip) img.phys[1] = img.phys[0] + stride_ * static_cast<uint32_t>(h);
    }
  }
  Picture(const Picture &) = delete;
  Picture &operator=(const Picture &) = delete;

  bool packed() const { return img.type == IMG_RGB888 || img.type == IMG_BGR888; }
  // Sets pixel (x, y): grey value, or (r, g, b) for the packed types.
  void set(int32_t x, int32_t y, uint8_t r, uint8_t g, uint8_t b) {
    uint8_t *p = img.virt[0] + static_cast<size_t>(y) * stride_;
    if (!packed()) {
      p[x] = r;
      return;
    }
    p += 3 * x;
    if (img.type == IMG_RGB888) {
      p[0] = r, p[1] = g, p[2] = b;
    } else {
      p[0] = b, p[1] = g, p[2] = r;
    }
  }
  void set_grey(int32_t x, int32_t y, uint8_t v) { set(x, y, v, v, v); }
  void fill(uint8_t v) {
    for (int32_t y = 0; y < img.height; ++y)
      for (int32_t x = 0; x < img.width; ++x) set_grey(x, y, v);
  }
  // Makes CPU writes visible to the engines.
  void flush() {
    if (chip_) {
      EXPECT_EQ(block_.flush(), 0);
    }
  }

  hisi_image img;

 private:
  bool chip_;
  zelk_host::chip_memory block_;
  uint32_t stride_ = 0, bytes_ = 0;
  std::vector<uint8_t> cpu_;
};

// ---- faces ----
struct Point {
  int32_t x, y;
};

inline fp_ratio ratio(int32_t n, int32_t d) {
  fp_ratio r;
  r.numerator = static_cast<int16_t>(n);
  r.denominator = static_cast<int16_t>(d);
  return r;
}

// A face as the detection library's face events give it: box in picture
// pixels (denominators the picture width and height), landmarks relative to
// the box's top-left corner, in picture pixels too.
inline mask_face face_px(int32_t x, int32_t y, int32_t w, int32_t h, const Point lm[5], int32_t W, int32_t H) {
  mask_face f;
  memset(&f, 0, sizeof(f));
  f.rect.x = ratio(x, W);
  f.rect.y = ratio(y, H);
  f.rect.w = ratio(w, W);
  f.rect.h = ratio(h, H);
  for (int k = 0; k < 5; ++k) {
    f.landmarks[k].x = ratio(lm[k].x, W);
    f.landmarks[k].y = ratio(lm[k].y, H);
  }
  return f;
}

// Landmarks of a 40 x 40 face box whose lower-face region (rows 8 .. 42 and
// columns -5 .. 45 of the box) stays inside the margin-widened crop.
const Point kFace40[5] = {{12, 14}, {28, 14}, {20, 22}, {14, 26}, {26, 26}};

// A grid of 40 x 40 faces, one per 80 x 80 cell (box at +20, +20 of the
// cell), in a picture of 1280 x 720: 16 columns, 9 rows. Face k of class 1
// has its cell bright above box row 25 and dark below; class 0 the reverse.
const int32_t kGridW = 1280, kGridH = 720, kCell = 80, kGridCols = 16;

inline mask_face grid_face(int k) {
  const int32_t cx = (k % kGridCols) * kCell, cy = (k / kGridCols) * kCell;
  return face_px(cx + 20, cy + 20, 40, 40, kFace40, kGridW, kGridH);
}

inline void paint_grid_face(Picture &p, int k, int cls) {
  const int32_t cx = (k % kGridCols) * kCell, cy = (k / kGridCols) * kCell;
  const uint8_t bright = 200, dark = 40;
  for (int32_t y = 0; y < kCell; ++y) {
    const bool upper = y < 20 + 25;
    const uint8_t v = (upper == (cls == 1)) ? bright : dark;
    for (int32_t x = 0; x < kCell; ++x) p.set_grey(cx + x, cy + y, v);
  }
}

}  // namespace fm_test

#endif
