// The reader against an independent decoder (OpenCV's imread) on the
// generated suite, in the library build this binary is made for: 8-bit files
// decoded as gray, 24-bit files decoded as B, G, R and converted with the
// reader's own per-pixel formulas.
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include "bmp_suite.h"
#include "hisi/bmp_file.h"
#include "zelk_sim_mmz.h"

using ZELK_NS::bmp_file;

namespace {

class BmpOpenCv : public ::testing::TestWithParam<bmp_suite::entry> {};

TEST_P(BmpOpenCv, ReaderAgreesWithOpenCv) {
  const bmp_suite::entry &e = GetParam();
  const std::string file = bmp_suite::path(e, ".bmp");
  const cv::Mat peer = cv::imread(file, e.bits == 8 ? cv::IMREAD_GRAYSCALE : cv::IMREAD_COLOR);
  if (std::string(e.name) == "pal8_oversize_palette") {
    // OpenCV refuses a colour count above 256; the reader uses the first 256.
    EXPECT_TRUE(peer.empty());
    return;
  }
  ASSERT_FALSE(peer.empty()) << "OpenCV cannot read " << file;
  ASSERT_EQ(peer.cols, e.width);
  ASSERT_EQ(peer.rows, e.height);

  zelk_sim_mmz_reset();
  bmp_file bmp;
  hisi_image img;
  ASSERT_EQ(bmp.read_bmp(file.c_str(), &img), 0);
  ASSERT_EQ(img.width, e.width);
  ASSERT_EQ(img.height, e.height);
  int differ = 0;
  for (int y = 0; y < e.height; ++y) {
    for (int x = 0; x < e.width; ++x) {
      if (e.bits == 8) {
        differ += img.virt[0][y * img.stride[0] + x] != peer.at<uint8_t>(y, x);
        continue;
      }
      const cv::Vec3b bgr = peer.at<cv::Vec3b>(y, x);
      differ += img.virt[0][y * e.width + x] != bmp_file::luma(bgr[2], bgr[1], bgr[0]);
      if (y % 2 == 0) {
        const uint8_t c = x % 2 == 0 ? bmp_file::chroma_v(bgr[2], bgr[1], bgr[0]) : bmp_file::chroma_u(bgr[2], bgr[1], bgr[0]);
        differ += img.virt[1][(y / 2) * e.width + x] != c;
      }
    }
  }
  EXPECT_EQ(differ, 0) << "bytes that differ from OpenCV's decoding of " << file;
}

INSTANTIATE_TEST_SUITE_P(Generated, BmpOpenCv, ::testing::ValuesIn(bmp_suite::kFiles),
                         [](const ::testing::TestParamInfo<bmp_suite::entry> &i) { return std::string(i.param.name); });

}  // namespace
