// camera_sim over a raw pipe of ten thousand small grey frames.
#include <algorithm>
#include <fstream>
#include <string>

#include "long_runs.h"

using namespace long_runs;

TEST(LongRuns, RawPipeOfTenThousandFrames) {
  const size_t n = kSanitized ? 500 : 10000;
  const fs::path d = fresh("camera_sim_long_pipe");
  // Frames that differ: a bright square stepping across a grey 64 x 48 picture.
  {
    std::ofstream raw(d / "frames.raw", std::ios::binary);
    std::string f(64 * 48, '\x60');
    for (size_t i = 0; i < n; ++i) {
      std::fill(f.begin(), f.end(), '\x60');
      const int x0 = static_cast<int>(i % 48);
      for (int y = 16; y < 32; ++y)
        for (int x = x0; x < x0 + 16; ++x) f[static_cast<size_t>(y) * 64 + x] = '\xE0';
      raw << f;
    }
  }
  expect_every_record(run_program("--models " + std::string(ZELK_DEMO_MODELS_DIR) + " --raw 64x48:gray -",
                                  "cat " + quote((d / "frames.raw").string()) + " |"),
                      n);
}
