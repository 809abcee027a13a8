// The reader on the generated suite of BMP layouts (make_bmp_suite), in the
// library build this binary is made for: every pixel against the picture the
// file encodes, and every byte of the result as the engines see it.
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include "bmp_suite.h"
#include "hisi/bmp_file.h"
#include "zelk_sim_mmz.h"

using ZELK_NS::bmp_file;

namespace {

class BmpSuite : public ::testing::TestWithParam<bmp_suite::entry> {
 protected:
  void SetUp() override { zelk_sim_mmz_reset(); }
  void TearDown() override { EXPECT_EQ(zelk_sim_mmz_live_blocks(nullptr, 0), 0u); }
};

// What an engine reads of [phys, phys + len) equals what the CPU holds there.
void expect_flushed(uint32_t phys, const uint8_t *virt, uint32_t len) {
  const uint8_t *mem = zelk_sim_mmz_engine_view(phys, len);
  ASSERT_NE(mem, nullptr);
  for (uint32_t i = 0; i < len; ++i) ASSERT_EQ(mem[i], virt[i]) << "byte " << i << " of " << len << " not flushed";
}

TEST_P(BmpSuite, ReadsThePictureTheFileEncodes) {
  const bmp_suite::entry &e = GetParam();
  const bmp_suite::picture ref = bmp_suite::read_reference(e);
  ASSERT_EQ(ref.w, e.width) << "the generator wrote " << bmp_suite::path(e, ".ppm");
  ASSERT_EQ(ref.h, e.height);
  ASSERT_EQ(ref.rgb.size(), 3u * e.width * e.height);

  bmp_file bmp;
  hisi_image img;
  ASSERT_EQ(bmp.read_bmp(bmp_suite::path(e, ".bmp").c_str(), &img), 0);
  ASSERT_EQ(img.width, e.width);
  ASSERT_EQ(img.height, e.height);
  EXPECT_EQ(img.reserved, -1);
  const uint32_t w = static_cast<uint32_t>(e.width), h = static_cast<uint32_t>(e.height);
  if (e.bits == 8) {
    // Each palette index is taken as the gray level; the palette only moves
    // the rows.
    const bmp_suite::picture indices = bmp_suite::read_indices(e);
    ASSERT_EQ(indices.rgb.size(), static_cast<size_t>(w) * h) << "the generator wrote " << bmp_suite::path(e, ".pgm");
    ASSERT_EQ(img.type, static_cast<uint32_t>(IMG_GRAY));
    ASSERT_EQ(img.stride[0], bmp_file::row_size(w, 8));
    for (uint32_t y = 0; y < h; ++y) {
      for (uint32_t x = 0; x < w; ++x) {
        ASSERT_EQ(img.virt[0][y * img.stride[0] + x], indices.rgb[y * w + x]) << x << "," << y;
      }
    }
    expect_flushed(img.phys[0], img.virt[0], img.stride[0] * h);
    return;
  }
  ASSERT_EQ(img.type, static_cast<uint32_t>(IMG_YVU420SP));
  ASSERT_EQ(img.stride[0], w);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      const uint8_t *c = &ref.rgb[3 * (y * w + x)];
      ASSERT_EQ(img.virt[0][y * w + x], bmp_file::luma(c[0], c[1], c[2])) << x << "," << y;
      if (y % 2 != 0) continue;
      const uint8_t want = x % 2 == 0 ? bmp_file::chroma_v(c[0], c[1], c[2]) : bmp_file::chroma_u(c[0], c[1], c[2]);
      ASSERT_EQ(img.virt[1][(y / 2) * w + x], want) << x << "," << y;
    }
  }
  // Luma and every chroma row, the last one of an odd height included.
  expect_flushed(img.phys[0], img.virt[0], w * h + w * ((h + 1) / 2));
}

INSTANTIATE_TEST_SUITE_P(Generated, BmpSuite, ::testing::ValuesIn(bmp_suite::kFiles),
                         [](const ::testing::TestParamInfo<bmp_suite::entry> &i) { return std::string(i.param.name); });

// Files whose rows lie past what the file holds, or whose palette is cut
// short by the end of the file, fail as short files.
TEST(BmpSuiteDamaged, CutFilesFailAsShortFiles) {
  zelk_sim_mmz_reset();
  const bmp_suite::entry &e = bmp_suite::kFiles[2];  // pal8_252
  ASSERT_STREQ(e.name, "pal8_252");
  std::ifstream in(bmp_suite::path(e, ".bmp"), std::ios::binary);
  std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(file.size(), 54u + 252 * 4 + 32 * 9);
  const std::string cut = "/tmp/zelk_bmp_cut_" + std::to_string(getpid()) + ".bmp";
  struct {
    size_t keep;
    std::string line;
  } cases[] = {
      {54 + 100 * 4, "read bmp header failed: " + cut + "\n"},
      {54 + 252 * 4 + 32 * 8 + 31, "read bmp data failed, width = 31, widthstep = 32\n"},
  };
  for (const auto &c : cases) {
    FILE *f = fopen(cut.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fwrite(file.data(), 1, c.keep, f), c.keep);
    fclose(f);
    bmp_file bmp;
    hisi_image img;
    memset(&img, 0x5a, sizeof(img));
    testing::internal::CaptureStdout();
    EXPECT_EQ(bmp.read_bmp(cut.c_str(), &img), 1);
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line);
  }
  remove(cut.c_str());
}

}  // namespace
