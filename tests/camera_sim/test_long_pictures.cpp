// camera_sim over one 960 x 540 PNG listed thousands of times in an @list file.
#include <fstream>
#include <string>
#include <vector>

#include "image_io.h"
#include "long_runs.h"

using namespace long_runs;

TEST(LongRuns, OnePictureListedThousandsOfTimes) {
  const size_t n = kSanitized ? 1000 : 5000;
  const fs::path d = fresh("camera_sim_long_pictures");
  std::vector<uint8_t> bgr(960 * 540 * 3);
  for (size_t i = 0; i < bgr.size(); ++i) bgr[i] = static_cast<uint8_t>((i / 3 % 960) * 255 / 959);
  camera_sim::write_png((d / "p.png").string(), 960, 540, bgr.data());
  {
    std::ofstream list(d / "pictures.lst");
    for (size_t i = 0; i < n; ++i) list << "p.png\n";
  }
  expect_every_record(run_program("--models " + std::string(ZELK_DEMO_MODELS_DIR) + " --no-default-area @" +
                                  quote((d / "pictures.lst").string())),
                      n);
}
