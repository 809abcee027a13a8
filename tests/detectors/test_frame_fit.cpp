// The frame fit both detectors share: the fitted size and scales, the input
// written byte for byte as a clear and the plain resizer would leave it, the
// border cleared only when the fit changes and leaves one, boxes mapped back
// to frame pixels; and the detectors' trace lines around it.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "fp_detect/detect/frame_fit.h"
#include "fp_detect/detect/person_detect/i_person_detect.h"
#include "test_boxes.h"

namespace {

using namespace ZELK_NS;

const int32_t W = 480, H = 288, S = 496;  // the person network's input, rows padded

struct blob_buf {
  std::vector<uint8_t> bytes = std::vector<uint8_t>(static_cast<size_t>(S) * H * 3, 0);
  blob_info info() {
    blob_info b;
    b.virt = bytes.data();
    b.width = W;
    b.height = H;
    b.chn = 3;
    b.stride = S;
    b.plane_size = S * H;
    b.total_size = S * H * 3;
    return b;
  }
  uint8_t &at(int plane, int row, int col) { return bytes[static_cast<size_t>(plane) * S * H + row * S + col]; }
};

// A packed B, G, R frame with a gradient, so that the resize has work to do.
struct frame_buf {
  std::vector<uint8_t> bytes;
  hisi_image img;
  frame_buf(int32_t w, int32_t h, uint8_t seed = 0) {
    const uint32_t stride = ((3u * static_cast<uint32_t>(w) + 15u) / 16u) * 16u;
    bytes.assign(static_cast<size_t>(stride) * static_cast<uint32_t>(h), 0);
    for (int32_t y = 0; y < h; ++y)
      for (int32_t x = 0; x < 3 * w; ++x)
        bytes[static_cast<size_t>(y) * stride + static_cast<uint32_t>(x)] = static_cast<uint8_t>(x * 7 + y * 3 + seed);
    memset(&img, 0, sizeof(img));
    img.type = IMG_BGR888;
    img.width = w;
    img.height = h;
    img.virt[0] = bytes.data();
    img.stride[0] = stride;
  }
};

class FrameFit : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(resizer_alloc(resizer), 0); }
  void TearDown() override {
    resizer_free(resizer);
    resizer_free(reference_resizer);
  }
  // The input as the plain resizer writes `frame` at `rw` x `rh` into a blob
  // holding `before`, cleared first when `clear`.
  std::vector<uint8_t> expected(const std::vector<uint8_t> &before, const frame_buf &frame, int32_t rw, int32_t rh,
                                bool clear) {
    blob_buf b;
    b.bytes = before;
    blob_info whole = b.info();
    if (clear) clear_blob(whole);
    blob_info target = whole;
    target.width = rw;
    target.height = rh;
    EXPECT_EQ(resizer_alloc(reference_resizer), 0);
    EXPECT_EQ(resize_into_blob_reference(reference_resizer, frame.img, 0, frame.img.width - 1, 0,
                                         frame.img.height - 1, target),
              0);
    return b.bytes;
  }
  bilinear_resizer resizer, reference_resizer;
  frame_fit fit;
  blob_buf blob;
};

TEST_F(FrameFit, SizeAndScalesFollowTheFrameShape) {
  struct row {
    int32_t fw, fh, rw, rh;
  };
  const row rows[] = {{480, 288, 480, 288}, {1920, 1080, 480, 270}, {640, 480, 384, 288},
                      {960, 576, 480, 288}, {300, 900, 96, 288},    {2, 2, 288, 288}};
  for (const row &r : rows) {
    frame_buf fr(r.fw, r.fh);
    ASSERT_EQ(fit.place(resizer, fr.img, blob.info()), 0) << r.fw << "x" << r.fh;
    EXPECT_EQ(fit.width(), r.rw) << r.fw << "x" << r.fh;
    EXPECT_EQ(fit.height(), r.rh) << r.fw << "x" << r.fh;
    EXPECT_EQ(fit.scale_x(), static_cast<float>(r.fw) / static_cast<float>(r.rw));
    EXPECT_EQ(fit.scale_y(), static_cast<float>(r.fh) / static_cast<float>(r.rh));
  }
}

TEST_F(FrameFit, InputBytesAreThoseOfAClearAndThePlainResizer) {
  // Garbage everywhere first, stride padding included: a new fit with a
  // border clears it; the padding beyond the width is never written.
  memset(blob.bytes.data(), 0xA5, blob.bytes.size());
  frame_buf wide(1920, 1080, 1);
  std::vector<uint8_t> want = expected(blob.bytes, wide, 480, 270, true);
  ASSERT_EQ(fit.place(resizer, wide.img, blob.info()), 0);
  EXPECT_TRUE(blob.bytes == want) << "fit 480 x 270 after garbage";
  EXPECT_EQ(blob.at(0, 280, 10), 0);
  EXPECT_EQ(blob.at(2, 100, 490), 0xA5) << "padding";

  // The same fit again: no clear, a mark in the border survives.
  blob.at(1, 275, 3) = 0x77;
  frame_buf wide2(1920, 1080, 9);
  want = expected(blob.bytes, wide2, 480, 270, false);
  ASSERT_EQ(fit.place(resizer, wide2.img, blob.info()), 0);
  EXPECT_TRUE(blob.bytes == want) << "same fit";
  EXPECT_EQ(blob.at(1, 275, 3), 0x77);

  // A frame filling the whole input writes every byte a clear would.
  frame_buf full(480, 288, 5);
  want = expected(blob.bytes, full, 480, 288, false);
  ASSERT_EQ(fit.place(resizer, full.img, blob.info()), 0);
  EXPECT_TRUE(blob.bytes == want) << "whole input";

  // Wide again: a new fit with a border, so the full frame's rows below it go.
  want = expected(blob.bytes, wide, 480, 270, true);
  ASSERT_EQ(fit.place(resizer, wide.img, blob.info()), 0);
  EXPECT_TRUE(blob.bytes == want) << "wide after whole";
  EXPECT_EQ(blob.at(0, 287, 479), 0);
}

TEST_F(FrameFit, ResetMakesTheNextFrameClearItsBorder) {
  frame_buf tall(300, 900);
  ASSERT_EQ(fit.place(resizer, tall.img, blob.info()), 0);
  blob.at(0, 10, 200) = 0x33;  // right of the 96-pixel fit
  ASSERT_EQ(fit.place(resizer, tall.img, blob.info()), 0);
  EXPECT_EQ(blob.at(0, 10, 200), 0x33);
  fit.reset();
  EXPECT_EQ(fit.width(), 0);
  EXPECT_EQ(fit.height(), 0);
  ASSERT_EQ(fit.place(resizer, tall.img, blob.info()), 0);
  EXPECT_EQ(blob.at(0, 10, 200), 0);
}

TEST_F(FrameFit, ARefusedResizeReturnsItsStatusAndWritesNoPixel) {
  bilinear_resizer none;  // no work buffers: the resizer refuses with 8
  frame_buf wide(1920, 1080);
  ASSERT_EQ(fit.place(resizer, wide.img, blob.info()), 0);
  const std::vector<uint8_t> before = blob.bytes;
  EXPECT_EQ(fit.place(none, wide.img, blob.info()), 8);
  EXPECT_TRUE(blob.bytes == before);
}

TEST_F(FrameFit, BoxCornersAreMappedAndRoundedToFramePixels) {
  frame_buf fr(720, 432);  // 1.5 x the input
  ASSERT_EQ(fit.place(resizer, fr.img, blob.info()), 0);
  struct row {
    int32_t in[4], out[4];
  };
  const row rows[] = {{{0, 0, 0, 0}, {0, 0, 0, 0}},
                      {{10, 20, 41, 51}, {15, 30, 62, 77}},  // 61.5 and 76.5 round up
                      {{1, 3, 479, 287}, {2, 5, 719, 431}},
                      {{-4, -5, 2, 2}, {-5, -7, 3, 3}}};   // truncation towards zero after the +0.5
  for (const row &r : rows) {
    detect_box b = test_boxes::make_box(r.in[0], r.in[1], r.in[2], r.in[3]).area(1234).score(99);
    fit.to_frame(b);
    EXPECT_EQ(b.x1, r.out[0]);
    EXPECT_EQ(b.y1, r.out[1]);
    EXPECT_EQ(b.x2, r.out[2]);
    EXPECT_EQ(b.y2, r.out[3]);
    EXPECT_EQ(b.area, 1234) << "the area stays in input pixels";
    EXPECT_EQ(b.score, 99);
  }
}

// A person detector over the blob above whose network finds nothing.
class fake_person : public i_person_detect {
 public:
  blob_buf blob;
  int detect_calls = 0;
  int start() override { return 0; }
  int stop() override { return 0; }
  int detect() override {
    ++detect_calls;
    return 0;
  }
  int get_input_blob(blob_info &info) override {
    info = blob.info();
    return 0;
  }
  int get_output_blobs(blob_view views[PERSON_SCALES]) override {
    memset(views, 0, sizeof(blob_view) * PERSON_SCALES);
    return 1;  // no outputs: the frame yields nothing
  }
  void drop_resizer_buffers() { resizer_free(resizer_); }
};

std::string captured_detect(fake_person &p, const frame_buf &fr, int *rc) {
  std::vector<detect_box> out;
  testing::internal::CaptureStdout();
  *rc = p.do_detect(fr.img, out);
  return testing::internal::GetCapturedStdout();
}

TEST(PersonFrameFit, TheBorderOfAFrameBetweenTwoOfOneFitIsClearedAgain) {
  fake_person p;
  ASSERT_EQ(p.detect_start(), 0);
  int rc = -1;
  frame_buf wide(960, 540), full(480, 288, 40);
  captured_detect(p, wide, &rc);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(p.fit_width(), 480);
  EXPECT_EQ(p.fit_height(), 270);
  captured_detect(p, full, &rc);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(p.fit_height(), 288);
  EXPECT_EQ(p.blob.at(0, 280, 5), full.bytes[280 * full.img.stride[0] + 15]);
  captured_detect(p, wide, &rc);
  ASSERT_EQ(rc, 0);
  for (int plane = 0; plane < 3; ++plane) EXPECT_EQ(p.blob.at(plane, 280, 5), 0) << plane;
  EXPECT_EQ(p.detect_calls, 3);
  p.detect_stop();
}

TEST(PersonFrameFit, TooSmallAndRefusedFramesGiveTheirTraceLines) {
  fake_person p;
  ASSERT_EQ(p.detect_start(), 0);
  int rc = -1;
  frame_buf tiny(1, 5);
  EXPECT_EQ(captured_detect(p, tiny, &rc), "[fp_detect: detect/person_detect/i_person_detect: do_detect] 209 entered \n");
  EXPECT_EQ(rc, 8);
  frame_buf fr(64, 48);
  p.drop_resizer_buffers();  // the resizer refuses with 8
  const std::string log = captured_detect(p, fr, &rc);
  EXPECT_EQ(rc, 8);
  EXPECT_EQ(log, "[fp_detect: detect/person_detect/i_person_detect: do_detect] 229 entered \n");
  EXPECT_EQ(p.detect_calls, 0);
  p.detect_stop();
}

}  // namespace
