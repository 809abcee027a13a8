// The reader against an independent decoder (OpenCV's imread) on the
// generated suite, in the library build this binary is made for: 8-bit files
// decoded as gray, 24-bit files decoded as B, G, R and converted with the
// reader's own per-pixel formulas. The reader takes an 8-bit file's indices
// as gray levels where OpenCV applies the palette, so each index the reader
// gives is put through the file's palette (the colours of the reference
// picture) before the comparison.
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
  // Index -> gray level OpenCV gives its colour, from the reference
  // picture and the indices the generator wrote.
  int gray_of_index[256];
  for (int &g : gray_of_index) g = -1;
  if (e.bits == 8) {
    const bmp_suite::picture ref = bmp_suite::read_reference(e), indices = bmp_suite::read_indices(e);
    ASSERT_EQ(indices.rgb.size(), static_cast<size_t>(e.width) * static_cast<size_t>(e.height));
    ASSERT_EQ(ref.rgb.size(), 3 * indices.rgb.size());
    for (size_t i = 0; i < indices.rgb.size(); ++i) {
      const uint8_t *c = &ref.rgb[3 * i];
      gray_of_index[indices.rgb[i]] = bmp_suite::gray_of(c[0], c[1], c[2]);
    }
  }
  int differ = 0;
  for (int y = 0; y < e.height; ++y) {
    for (int x = 0; x < e.width; ++x) {
      if (e.bits == 8) {
        differ += gray_of_index[img.virt[0][y * img.stride[0] + x]] != peer.at<uint8_t>(y, x);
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
