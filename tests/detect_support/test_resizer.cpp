// The bilinear resizer into the planar network input, and clear_blob.
#include <gtest/gtest.h>
#include <math.h>

#include "fp_detect/detect/bilinear_resizer.h"
#include "test_util.h"

namespace {

using namespace ZELK_NS;
using test_util::blob;
using test_util::image;

const bool kGrayToAllPlanes = !k_face_mask_build;

class Resizer : public testing::Test {
 protected:
  void SetUp() override {
    fill_saturation_tables();
    ASSERT_EQ(resizer_alloc(r), 0);
  }
  void TearDown() override { resizer_free(r); }
  int resize(const image &src, blob &dst) {
    return resize_into_blob(r, src.rec, 0, src.rec.width - 1, 0, src.rec.height - 1, dst.info);
  }
  bilinear_resizer r;
};

TEST(SaturationTables, ClampIndexMinus128) {
  fill_saturation_tables();
  for (int t = 0; t < SATURATION_TABLE_COUNT; ++t) {
    EXPECT_EQ(saturation_tables[t][0], 0);
    EXPECT_EQ(saturation_tables[t][128], 0);
    EXPECT_EQ(saturation_tables[t][200], 72);
    EXPECT_EQ(saturation_tables[t][383], 255);
    EXPECT_EQ(saturation_tables[t][511], 255);
  }
}

TEST(ResizerBuffers, AllocatedOnlyWhenAbsentAndFreedToNull) {
  bilinear_resizer r;
  EXPECT_EQ(r.coeff, nullptr);
  EXPECT_EQ(r.rows, nullptr);
  ASSERT_EQ(resizer_alloc(r), 0);
  void *coeff = r.coeff;
  int32_t *rows = r.rows;
  ASSERT_NE(coeff, nullptr);
  ASSERT_NE(rows, nullptr);
  ASSERT_EQ(resizer_alloc(r), 0);
  EXPECT_EQ(r.coeff, coeff);
  EXPECT_EQ(r.rows, rows);
  resizer_free(r);
  EXPECT_EQ(r.coeff, nullptr);
  EXPECT_EQ(r.rows, nullptr);
}

// Equal source and destination sizes copy exactly; each byte order lands
// as planes B, G, R; nothing right of or below the destination is written.
TEST_F(Resizer, SameSizeIsAnExactCopyInPlanesBGR) {
  for (uint32_t type : {uint32_t(IMG_BGR888), uint32_t(IMG_RGB888), uint32_t(IMG_GRAY),
                        uint32_t(IMG_YVU420SP)}) {
    const bool colour = type == IMG_BGR888 || type == IMG_RGB888;
    image src(type, 37, 23);
    for (int32_t y = 0; y < 23; ++y)
      for (int32_t x = 0; x < 37; ++x)
        for (int ch = 0; ch < (colour ? 3 : 1); ++ch)
          src.at(x, y, ch) = static_cast<uint8_t>((x * 7 + y * 13 + ch * 101) & 0xFF);
    blob dst(37, 30, 64);  // blob taller and wider than the destination
    dst.info.height = 23;
    ASSERT_EQ(resize(src, dst), 0);
    for (int p = 0; p < 3; ++p) {
      for (int32_t y = 0; y < 30; ++y) {
        for (int32_t x = 0; x < 64; ++x) {
          const uint8_t got = dst.data[static_cast<size_t>(p * 64 * 30 + y * 64 + x)];
          uint8_t want = 0xEE;
          if (x < 37 && y < 23) {
            if (colour) {
              want = src.at(x, y, type == IMG_RGB888 ? 2 - p : p);
            } else if (p == 0 || kGrayToAllPlanes) {
              want = src.at(x, y);
            }
          }
          ASSERT_EQ(got, want) << "type " << type << " plane " << p << " at " << x << "," << y;
        }
      }
    }
  }
}

// An inner source rectangle starts at its own corner of the frame.
TEST_F(Resizer, SourceRectangleOffsetsAreHonoured) {
  image src(IMG_BGR888, 20, 12);
  for (int32_t y = 0; y < 12; ++y)
    for (int32_t x = 0; x < 20; ++x)
      for (int ch = 0; ch < 3; ++ch) src.at(x, y, ch) = static_cast<uint8_t>(x * 10 + y + ch * 3);
  blob dst(8, 5, 16);
  ASSERT_EQ(resize_into_blob(r, src.rec, 3, 10, 2, 6, dst.info), 0);
  for (int p = 0; p < 3; ++p)
    for (int32_t y = 0; y < 5; ++y)
      for (int32_t x = 0; x < 8; ++x) ASSERT_EQ(dst.at(p, x, y), src.at(x + 3, y + 2, p));
}

// Halving averages each 2 x 2 block, rounded half up.
TEST_F(Resizer, HalvingAveragesBlocks) {
  image src(IMG_RGB888, 16, 10);
  uint32_t seed = 12345;
  for (auto &b : src.data) {
    seed = seed * 1103515245u + 12345u;
    b = static_cast<uint8_t>(seed >> 24);
  }
  blob dst(8, 5, 16);
  ASSERT_EQ(resize(src, dst), 0);
  for (int p = 0; p < 3; ++p) {
    const int ch = 2 - p;  // RGB source, planar B, G, R
    for (int32_t y = 0; y < 5; ++y) {
      for (int32_t x = 0; x < 8; ++x) {
        const int sum = src.at(2 * x, 2 * y, ch) + src.at(2 * x + 1, 2 * y, ch) +
                        src.at(2 * x, 2 * y + 1, ch) + src.at(2 * x + 1, 2 * y + 1, ch);
        ASSERT_EQ(dst.at(p, x, y), (sum + 2) / 4) << p << " " << x << "," << y;
      }
    }
  }
}

// A linear ramp stays linear through any scale (within the rounding of the
// 11-bit weights); this covers the reuse of interpolated rows when source
// rows are skipped or shared between destination rows.
TEST_F(Resizer, LinearRampSurvivesUpAndDownScaling) {
  struct size_case { int32_t sw, sh, dw, dh; };
  for (const size_case s : {size_case{61, 47, 23, 17}, size_case{23, 17, 61, 47},
                            size_case{100, 9, 31, 40}}) {
    image src(IMG_GRAY, s.sw, s.sh);
    for (int32_t y = 0; y < s.sh; ++y)
      for (int32_t x = 0; x < s.sw; ++x) src.at(x, y) = static_cast<uint8_t>(2 * x + y);
    blob dst(s.dw, s.dh, (s.dw + 15) / 16 * 16);
    ASSERT_EQ(resize(src, dst), 0);
    const float kx = static_cast<float>(s.sw) / s.dw, ky = static_cast<float>(s.sh) / s.dh;
    for (int32_t y = 0; y < s.dh; ++y) {
      for (int32_t x = 0; x < s.dw; ++x) {
        // Sample position, clamped like the resizer: extrapolation only
        // before the first sample, the last one repeats at the far edge.
        const float fx = std::min((x + 0.5f) * kx - 0.5f, float(s.sw - 1));
        const float fy = std::min((y + 0.5f) * ky - 0.5f, float(s.sh - 1));
        const float want = 2 * fx + fy;
        ASSERT_NEAR(dst.at(0, x, y), std::max(want, 0.0f), 1.01f)
            << s.sw << "x" << s.sh << "->" << s.dw << "x" << s.dh << " at " << x << "," << y;
      }
    }
  }
}

// Upscaling puts the first destination column before the first source
// column: the weights (2815, -767) extrapolate, and the result is clamped.
TEST_F(Resizer, UpscalingUsesNegativeWeightsAndClamps) {
  image src(IMG_GRAY, 2, 2);
  src.at(0, 0) = 200;  src.at(1, 0) = 100;  // extrapolates up: 200 + 0.375 * 100
  src.at(0, 1) = 50;   src.at(1, 1) = 250;  // extrapolates below 0: 50 - 0.375 * 200
  blob dst(8, 2, 16);
  ASSERT_EQ(resize(src, dst), 0);
  EXPECT_EQ(dst.at(0, 0, 0), 237);  // (2815 * 200 - 767 * 100 + 1024) >> 11
  EXPECT_EQ(dst.at(0, 1, 0), 212);  // (2303 * 200 - 255 * 100 + 1024) >> 11
  EXPECT_EQ(dst.at(0, 7, 0), 100);  // past the last source column: weights (0, 2048)
  EXPECT_EQ(dst.at(0, 0, 1), 0);    // -25 clamps to 0
  EXPECT_EQ(dst.at(0, 7, 1), 250);
}

// Strong upscaling of a high-contrast corner: the exact sum before the
// final shift exceeds 31 bits and must still clamp to 255, not wrap.
TEST_F(Resizer, ExtrapolatedCornerDoesNotOverflow) {
  image src(IMG_BGR888, 2, 2);
  for (int ch = 0; ch < 3; ++ch) {
    src.at(0, 0, ch) = 255;
    src.at(1, 1, ch) = 255;
  }
  blob dst(8, 8, 16);
  ASSERT_EQ(resize(src, dst), 0);
  for (int p = 0; p < 3; ++p) {
    EXPECT_EQ(dst.at(p, 0, 0), 255);  // 518 before the clamp
    EXPECT_EQ(dst.at(p, 7, 0), 0);
    EXPECT_EQ(dst.at(p, 7, 7), 255);
  }
}

// Refused requests write nothing.
TEST_F(Resizer, RefusesSourcesBelow2PixelsAndDestinationsBeyondTheBuffers) {
  const int32_t max_colour_width = RESIZER_ROW_INTS / 3;  // 480 (face-mask build 256)
  struct refusal { uint32_t type; int32_t sw, sh, dw, dh; int status; };
  const refusal cases[] = {
      {IMG_GRAY, 1, 10, 5, 5, 8},                                   // source one column wide
      {IMG_GRAY, 10, 1, 5, 5, 8},                                   // source one row high
      {IMG_BGR888, 10, 10, 0, 5, 8},                                // empty destination
      {IMG_BGR888, 10, 10, max_colour_width + 1, 2, 8},             // row slots too small
      {IMG_GRAY, 10, 10, RESIZER_ROW_INTS + 1, 2, 8},
      {IMG_GRAY, 10, 10, RESIZER_MAX_DIM_SUM / 2, RESIZER_MAX_DIM_SUM / 2 + 1, 8},  // coefficients
      {IMG_BGR888, 10, 10, max_colour_width, RESIZER_MAX_DIM_SUM - max_colour_width, 0},
      {IMG_GRAY, 2, 2, 3, 3, 0},
  };
  for (const refusal &c : cases) {
    image src(c.type, c.sw, c.sh);
    for (auto &b : src.data) b = 77;
    const int32_t stride = std::max(c.dw, 1);
    blob dst(c.dw, c.dh, stride);
    ASSERT_EQ(resize(src, dst), c.status) << c.sw << "x" << c.sh << "->" << c.dw << "x" << c.dh;
    const uint8_t want = c.status == 0 ? 77 : 0xEE;
    EXPECT_EQ(dst.at(0, 0, 0), want);
    if (c.status != 0) {
      for (uint8_t b : dst.data) ASSERT_EQ(b, 0xEE);
    }
  }
  bilinear_resizer empty;  // buffers absent
  image src(IMG_GRAY, 4, 4);
  blob dst(2, 2, 16);
  EXPECT_EQ(resize_into_blob(empty, src.rec, 0, 3, 0, 3, dst.info), 8);
  for (uint8_t b : dst.data) ASSERT_EQ(b, 0xEE);
}

// clear_blob zeroes only the first W bytes of each row; the face-mask build
// clears plane 0 alone unless the blob has three channels.
TEST(ClearBlob, ZeroesFirstWidthBytesOfEachRowOnly) {
  for (int32_t chn : {3, 1}) {
    blob b(20, 6, 32);
    b.info.chn = chn;
    clear_blob(b.info);
    const int planes = k_face_mask_build && chn != 3 ? 1 : 3;
    for (int p = 0; p < 3; ++p)
      for (int32_t y = 0; y < 6; ++y)
        for (int32_t x = 0; x < 32; ++x)
          ASSERT_EQ(b.at(p, x, y), (p < planes && x < 20) ? 0 : 0xEE)
              << "chn " << chn << " plane " << p << " at " << x << "," << y;
  }
}

}  // namespace
