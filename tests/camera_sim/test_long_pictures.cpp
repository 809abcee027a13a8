// camera_sim over one 960 x 540 PNG listed thousands of times in an @list file.
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <png.h>

#include "long_runs.h"

using namespace long_runs;

TEST(LongRuns, OnePictureListedThousandsOfTimes) {
  const size_t n = kSanitized ? 400 : 5000;
  const fs::path d = fresh("camera_sim_long_pictures");
  std::vector<uint8_t> bgr(960 * 540 * 3);
  for (size_t i = 0; i < bgr.size(); ++i) bgr[i] = static_cast<uint8_t>((i / 3 % 960) * 255 / 959);
  // Written for fast reading (zlib's fastest level, no row filters): the run
  // is about the frames, not about inflating one file 5,000 times.
  png_image im;
  std::memset(&im, 0, sizeof im);
  im.version = PNG_IMAGE_VERSION;
  im.width = 960;
  im.height = 540;
  im.format = PNG_FORMAT_BGR;
  im.flags = PNG_IMAGE_FLAG_FAST;
  ASSERT_TRUE(png_image_write_to_file(&im, (d / "p.png").c_str(), 0, bgr.data(), 0, nullptr)) << im.message;
  {
    std::ofstream list(d / "pictures.lst");
    for (size_t i = 0; i < n; ++i) list << "p.png\n";
  }
  expect_every_record(run_program("--models " + std::string(ZELK_DEMO_MODELS_DIR) + " --no-default-area @" +
                                  quote((d / "pictures.lst").string())),
                      n);
}
