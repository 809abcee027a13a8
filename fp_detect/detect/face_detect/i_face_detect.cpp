#include "fp_detect/detect/face_detect/i_face_detect.h"

#include <math.h>
#include <string.h>

#include <string>

#include "fp_detect/detect/face_detect/face_nnie_detect.h"
#include "hisi/zelk_log.h"

namespace ZELK_NS {

namespace {

const char kModule[] = "detect/face_detect/i_face_detect";

// Sizes used per stride; the zeros padding kSizes lie beyond these counts and are not read.
const int32_t kSizeCount[FACE_STRIDE_COUNT] = {3, 2, 2, 3};
const int32_t kSizes[FACE_STRIDE_COUNT][3] = {{10, 16, 24}, {32, 48, 0}, {64, 96, 0}, {128, 192, 256}};

// Rounds up so that a partial cell at the right or bottom edge still gets priors: 100 pixels at
// stride 8 give 13 cells, not 12.
int32_t cells(int32_t n, int32_t s) {
  return static_cast<int32_t>(ceilf(static_cast<float>(n) / static_cast<float>(s)));
}

}  // namespace

const int32_t face_strides[FACE_STRIDE_COUNT] = {8, 16, 32, 64};

int32_t face_prior_count(int s, int32_t width, int32_t height) {
  return cells(height, face_strides[s]) * cells(width, face_strides[s]) * kSizeCount[s];
}

// The nesting of rows, columns and sizes fixes each prior's index. decode_faces pairs prior k with
// row k of the network's outputs, so another order would apply offsets to the wrong boxes.
void make_face_priors(int32_t width, int32_t height, std::vector<anchor_box> priors[FACE_STRIDE_COUNT]) {
  for (int s = 0; s < FACE_STRIDE_COUNT; ++s) {
    const int32_t step = face_strides[s];
    const int32_t rows = cells(height, step), cols = cells(width, step);
    std::vector<anchor_box> &p = priors[s];
    p.clear();
    p.reserve(static_cast<size_t>(face_prior_count(s, width, height)));
    for (int32_t r = 0; r < rows; ++r) {
      for (int32_t c = 0; c < cols; ++c) {
        for (int32_t k = 0; k < kSizeCount[s]; ++k) {
          anchor_box a;
          a.cx = (static_cast<float>(c) + 0.5f) * static_cast<float>(step);
          a.cy = (static_cast<float>(r) + 0.5f) * static_cast<float>(step);
          a.w = static_cast<float>(kSizes[s][k]);
          a.h = a.w;
          p.push_back(a);
        }
      }
    }
  }
}

i_face_detect::i_face_detect()
    : prior_width_(0),
      prior_height_(0),
      min_size_(0),
      max_size_(480),
      score_threshold_(0.7f) {}

// The resizer buffers are freed by detect_stop, not here.
i_face_detect::~i_face_detect() {}

int i_face_detect::init(const char *directory) {
  const std::string path = std::string(directory != nullptr ? directory : "") + "face_detect.bin";
  FILE *file = fopen(path.c_str(), "rb");
  if (file == nullptr) {
    ZELK_ERR(kModule, "init", __LINE__, "open model file failed: %s\n", path.c_str());
    return 8;
  }
  const int ret = face_nnie_detect::init(file, path.c_str());
  fclose(file);
  if (ret != 0) {
    ZELK_TRACE(kModule, "init", k_line_init_load);
    return ret;
  }
  return 0;
}

int i_face_detect::deinit() { return face_nnie_detect::deinit(); }

int i_face_detect::detect_start() {
  int ret = start();
  if (ret != 0) {
    ZELK_TRACE(kModule, "detect_start", k_line_detect_start_runner);
    return ret;
  }
  ret = resizer_alloc(resizer_);
  if (ret != 0) {
    ZELK_TRACE(kModule, "detect_start", k_line_detect_start_resizer);
    return ret;
  }
  fit_.reset();
  return 0;
}

int i_face_detect::detect_stop() {
  if (stop() != 0) ZELK_TRACE(kModule, "detect_stop", k_line_detect_stop_runner);
  resizer_free(resizer_);
  for (int s = 0; s < FACE_STRIDE_COUNT; ++s) priors_[s].clear();
  prior_width_ = 0;
  prior_height_ = 0;
  return 0;
}

int i_face_detect::set_size_range(int32_t min, int32_t max) {
  min_size_ = min;
  max_size_ = max;
  return 0;
}

void i_face_detect::ensure_priors(int32_t width, int32_t height) {
  if (width == prior_width_ && height == prior_height_) return;
  make_face_priors(width, height, priors_);
  prior_width_ = width;
  prior_height_ = height;
}

int i_face_detect::do_detect(const hisi_image &frame, std::vector<detect_box> &out, int keep_largest) {
  const uint32_t fw = static_cast<uint32_t>(frame.width), fh = static_cast<uint32_t>(frame.height);
  if (fw < static_cast<uint32_t>(min_size_) || fh < static_cast<uint32_t>(min_size_)) {
    ZELK_TRACE(kModule, "do_detect", k_line_do_detect_min_size);
    return 8;
  }
  // The resizer needs two source rows and columns; this also keeps the fit
  // computation below from dividing by zero.
  if (frame.width < 2 || frame.height < 2) {
    ZELK_TRACE(kModule, "do_detect", k_line_do_detect_tiny_frame);
    return 8;
  }
  blob_info input;
  get_input_blob(input);
  const int ret = fit_.place(resizer_, frame, input);
  if (ret != 0) {
    // Nothing was written: running the network would report the previous frame.
    ZELK_TRACE(kModule, "do_detect", k_line_do_detect_fit);
    return ret;
  }
  // A failed inference is no empty picture: its status is the frame's.
  const int inferred = detect(input, score_threshold_, out);
  if (inferred != 0) {
    out.clear();
    ZELK_TRACE(kModule, "do_detect", k_line_do_detect_inference);
    return inferred;
  }

  const float sx = fit_.scale_x(), sy = fit_.scale_y();
  size_t kept = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    detect_box b = out[i];
    fit_.to_frame(b);
    const int32_t dx = b.x2 - b.x1, dy = b.y2 - b.y1;
    const int32_t size = (dx > dy ? dx : dy) + 1;
    if (size < min_size_ || size > max_size_) continue;
    for (int k = 0; k < 5; ++k) {
      b.lm_x[k] = sx * b.lm_x[k] - static_cast<float>(b.x1);
      b.lm_y[k] = sy * b.lm_y[k] - static_cast<float>(b.y1);
    }
    out[kept++] = b;
  }
  out.resize(kept);

  if (keep_largest != 0 && out.size() >= 2) {
    size_t best = 0;
    for (size_t i = 1; i < out.size(); ++i) {
      if (out[i].area > out[best].area) best = i;
    }
    out[0] = out[best];
    out.resize(1);
  }
  return 0;
}

}  // namespace ZELK_NS
