// The face detector's frame handling with a stand-in network: fit size and
// border clearing, mapping to frame pixels, landmark offsets, the size
// range, keep_largest, and the start and stop paths.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "fp_detect/detect/face_detect/i_face_detect.h"
#include "test_boxes.h"

namespace {

using namespace ZELK_NS;

// An i_face_detect whose "network" is a 320 x 240 input blob in ordinary
// memory and a list of boxes (input pixels) that detect() reports.
class fake_face : public i_face_detect {
 public:
  static const int32_t W = 320, H = 240, S = 320;
  std::vector<uint8_t> blob = std::vector<uint8_t>(static_cast<size_t>(S) * H * 3, 0);
  std::vector<detect_box> boxes;
  int start_result = 0, stop_result = 0, detect_calls = 0;

  int start() override { return start_result; }
  int stop() override { return stop_result; }
  int detect(const blob_info &, float threshold, std::vector<detect_box> &out) override {
    ++detect_calls;
    EXPECT_FLOAT_EQ(threshold, 0.7f);
    out.insert(out.end(), boxes.begin(), boxes.end());
    return 0;
  }
  int get_input_blob(blob_info &info) override {
    info.virt = blob.data();
    info.width = W;
    info.height = H;
    info.chn = 3;
    info.stride = S;
    info.plane_size = S * H;
    info.total_size = S * H * 3;
    return 0;
  }
  uint8_t &at(int plane, int row, int col) { return blob[static_cast<size_t>(plane) * S * H + row * S + col]; }
  bool has_buffers() const { return resizer_.coeff != nullptr && resizer_.rows != nullptr; }
  size_t prior_total() const {
    size_t n = 0;
    for (const auto &p : priors_) n += p.size();
    return n;
  }
  void make_priors() { ensure_priors(W, H); }
};

// A packed B, G, R frame of one colour.
struct frame_buf {
  std::vector<uint8_t> bytes;
  hisi_image img;
  frame_buf(int32_t w, int32_t h, uint8_t b = 10, uint8_t g = 20, uint8_t r = 30) {
    const uint32_t stride = ((3u * static_cast<uint32_t>(w) + 15u) / 16u) * 16u;
    bytes.assign(static_cast<size_t>(stride) * static_cast<uint32_t>(h > 0 ? h : 1), 0);
    for (int32_t y = 0; y < h; ++y)
      for (int32_t x = 0; x < w; ++x) {
        uint8_t *p = &bytes[static_cast<size_t>(y) * stride + 3u * static_cast<uint32_t>(x)];
        p[0] = b;
        p[1] = g;
        p[2] = r;
      }
    memset(&img, 0, sizeof(img));
    img.type = IMG_BGR888;
    img.width = w;
    img.height = h;
    uint8_t *base = bytes.data();
    img.virt[0] = base;
    img.virt[1] = base + 1;
    img.virt[2] = base + 2;
    img.stride[0] = img.stride[1] = img.stride[2] = stride;
  }
};

detect_box face_box(int32_t x1, int32_t y1, int32_t x2, int32_t y2, int32_t score = 3500) {
  test_boxes::box_builder b = test_boxes::make_box(x1, y1, x2, y2).id(-1).score(score);
  for (int k = 0; k < 5; ++k) b.landmark(k, static_cast<float>(x1 + 2 * k + 1), static_cast<float>(y1 + 3 * k + 2));
  return b;
}

int run(fake_face &f, frame_buf &fr, std::vector<detect_box> &out, int keep_largest = 0) {
  testing::internal::CaptureStdout();
  const int rc = f.do_detect(fr.img, out, keep_largest);
  testing::internal::GetCapturedStdout();
  return rc;
}

class FaceFrame : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(f.detect_start(), 0); }
  void TearDown() override { f.detect_stop(); }
  fake_face f;
  std::vector<detect_box> out;
};

TEST_F(FaceFrame, FrameOfTheInputSizeIsCopiedWithoutBorderFill) {
  memset(f.blob.data(), 0x55, f.blob.size());
  frame_buf fr(320, 240);
  ASSERT_EQ(run(f, fr, out), 0);
  // The whole blob now holds the frame: the fit size is the whole input.
  EXPECT_EQ(f.fit_width(), 320);
  EXPECT_EQ(f.fit_height(), 240);
  for (int p = 0; p < 3; ++p) {
    EXPECT_EQ(f.at(p, 0, 0), 10 * (p + 1));
    EXPECT_EQ(f.at(p, 239, 319), 10 * (p + 1));
  }
}

TEST_F(FaceFrame, AFrameOfTheInputSizeBetweenTwoOfOneFitLeavesNoStaleBorder) {
  // Wide (fit 320 x 180, border cleared), then a frame of the input size
  // (whole blob written), then wide again: the rows below the fit are the
  // previous frame's pixels unless the border is cleared again.
  frame_buf wide(480, 270);
  ASSERT_EQ(run(f, wide, out), 0);
  frame_buf full(320, 240, 200, 201, 202);
  ASSERT_EQ(run(f, full, out), 0);
  EXPECT_EQ(f.at(0, 200, 100), 200);
  ASSERT_EQ(run(f, wide, out), 0);
  EXPECT_EQ(f.fit_width(), 320);
  EXPECT_EQ(f.fit_height(), 180);
  for (int p = 0; p < 3; ++p) {
    EXPECT_EQ(f.at(p, 179, 319), 10 * (p + 1));
    for (int row = 180; row < 240; row += 13) EXPECT_EQ(f.at(p, row, 7 * (row - 180)), 0) << p << " " << row;
    EXPECT_EQ(f.at(p, 239, 319), 0);
  }
  // Two frames of the input size in a row need no clearing either way.
  ASSERT_EQ(run(f, full, out), 0);
  ASSERT_EQ(run(f, full, out), 0);
  EXPECT_EQ(f.at(2, 239, 319), 202);
}

TEST_F(FaceFrame, WideFrameFillsTheWidthAndTheBorderIsClearedOncePerFitSize) {
  memset(f.blob.data(), 0x55, f.blob.size());
  frame_buf wide(480, 270);
  ASSERT_EQ(run(f, wide, out), 0);
  EXPECT_EQ(f.fit_width(), 320);
  EXPECT_EQ(f.fit_height(), 180);
  for (int p = 0; p < 3; ++p) {
    EXPECT_EQ(f.at(p, 179, 319), 10 * (p + 1));
    EXPECT_EQ(f.at(p, 180, 0), 0);
    EXPECT_EQ(f.at(p, 239, 319), 0);
  }
  // Same fit size again: no clearing.
  f.at(1, 200, 100) = 0x77;
  ASSERT_EQ(run(f, wide, out), 0);
  EXPECT_EQ(f.at(1, 200, 100), 0x77);
  // A tall frame: new fit size 180 x 240, so the blob is cleared first.
  f.at(0, 100, 250) = 0x66;
  frame_buf tall(300, 400);
  ASSERT_EQ(run(f, tall, out), 0);
  EXPECT_EQ(f.fit_width(), 180);
  EXPECT_EQ(f.fit_height(), 240);
  EXPECT_EQ(f.at(0, 100, 250), 0);
  EXPECT_EQ(f.at(1, 200, 100), 20);
}

TEST_F(FaceFrame, BoxesAndLandmarksAreMappedToTheFrame) {
  f.boxes = {face_box(10, 20, 41, 51)};
  frame_buf fr(480, 270);  // 1.5 x the 320 x 180 fit
  ASSERT_EQ(run(f, fr, out), 0);
  ASSERT_EQ(out.size(), 1u);
  const detect_box &b = out[0];
  EXPECT_EQ(b.x1, 15);
  EXPECT_EQ(b.y1, 30);
  EXPECT_EQ(b.x2, 62);  // (int)(61.5 + 0.5)
  EXPECT_EQ(b.y2, 77);
  EXPECT_EQ(b.area, 32 * 32);  // still in input pixels
  EXPECT_EQ(b.score, 3500);
  for (int k = 0; k < 5; ++k) {
    EXPECT_FLOAT_EQ(b.lm_x[k], 1.5f * static_cast<float>(10 + 2 * k + 1) - 15.0f);
    EXPECT_FLOAT_EQ(b.lm_y[k], 1.5f * static_cast<float>(20 + 3 * k + 2) - 30.0f);
  }
}

TEST_F(FaceFrame, SizeRangeFiltersInFramePixelsKeepingOrder) {
  // Frame 640 x 480: twice the input. Sizes in the frame (x2 maps to 2 x x2):
  // 19, 39 and 79.
  f.boxes = {face_box(0, 0, 9, 9), face_box(50, 50, 69, 69), face_box(100, 100, 139, 119)};
  frame_buf fr(640, 480);
  struct range_case {
    int32_t min, max;
    std::vector<int32_t> kept_x1;  // frame pixels
  };
  const range_case cases[] = {
      {0, 480, {0, 100, 200}},
      {20, 480, {100, 200}},
      {19, 78, {0, 100}},
      {39, 39, {100}},
      {0, 18, {}},
  };
  for (const range_case &c : cases) {
    f.set_size_range(c.min, c.max);
    out.clear();
    ASSERT_EQ(run(f, fr, out), 0);
    std::vector<int32_t> x1;
    for (const detect_box &b : out) x1.push_back(b.x1);
    EXPECT_EQ(x1, c.kept_x1) << "range " << c.min << ".." << c.max;
  }
}

TEST_F(FaceFrame, KeepLargestKeepsTheFirstOfTheLargest) {
  f.boxes = {face_box(0, 0, 9, 9), face_box(20, 0, 39, 19, 3000), face_box(50, 0, 69, 19, 2900),
             face_box(80, 0, 89, 9)};
  frame_buf fr(320, 240);
  ASSERT_EQ(run(f, fr, out, 1), 0);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].x1, 20);
  out.clear();
  ASSERT_EQ(run(f, fr, out, 0), 0);
  EXPECT_EQ(out.size(), 4u);
}

TEST_F(FaceFrame, FramesTooSmallAreRefusedBeforeTheNetwork) {
  f.set_size_range(120, 480);
  f.boxes = {face_box(0, 0, 199, 199)};
  out.push_back(face_box(1, 1, 2, 2));
  frame_buf narrow(100, 300);
  testing::internal::CaptureStdout();
  EXPECT_EQ(f.do_detect(narrow.img, out, 0), 8);
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("[fp_detect: detect/face_detect/i_face_detect: do_detect]"), std::string::npos) << log;
  EXPECT_EQ(out.size(), 1u);
  f.set_size_range(0, 480);
  frame_buf tiny(1, 1);
  EXPECT_EQ(run(f, tiny, out), 8);
  EXPECT_EQ(f.detect_calls, 0);
}

TEST(FaceStartStop, StartFailureIsTracedAndReturned) {
  fake_face f;
  f.start_result = 21;
  testing::internal::CaptureStdout();
  EXPECT_EQ(f.detect_start(), 21);
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("[fp_detect: detect/face_detect/i_face_detect: detect_start]"), std::string::npos);
  EXPECT_FALSE(f.has_buffers());
}

TEST(FaceStartStop, StopFreesBuffersAndPriorsEvenWhenTheNetworkStopFails) {
  fake_face f;
  ASSERT_EQ(f.detect_start(), 0);
  EXPECT_TRUE(f.has_buffers());
  f.make_priors();
  EXPECT_EQ(f.prior_total(), 3600u + 600u + 160u + 60u);
  f.stop_result = 1;
  testing::internal::CaptureStdout();
  EXPECT_EQ(f.detect_stop(), 0);
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("i_face_detect: detect_stop]"), std::string::npos);
  EXPECT_FALSE(f.has_buffers());
  EXPECT_EQ(f.prior_total(), 0u);
  EXPECT_EQ(f.min_size(), 0);
  EXPECT_EQ(f.max_size(), 480);
}

}  // namespace

namespace {

TEST_F(FaceFrame, RefusedFramesGiveTheirTraceLines) {
  struct row {
    int32_t min_size, w, h;
    int rc;
    const char *line;
  };
  const row rows[] = {{120, 100, 300, 8, "[fp_detect: detect/face_detect/i_face_detect: do_detect] 125 entered \n"},
                      {0, 1, 1, 8, "[fp_detect: detect/face_detect/i_face_detect: do_detect] 131 entered \n"}};
  for (const row &r : rows) {
    f.set_size_range(r.min_size, 480);
    frame_buf fr(r.w, r.h);
    testing::internal::CaptureStdout();
    EXPECT_EQ(f.do_detect(fr.img, out, 0), r.rc);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), r.line);
  }
  EXPECT_EQ(f.detect_calls, 0);
}

}  // namespace
