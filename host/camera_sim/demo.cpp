#include "demo.h"

#include "sim_run.h"

namespace camera_sim {

int run_demo(const std::string &, FILE *, FILE *err) {
  // The demo needs the colour-keyed networks of the detector tests.
  std::fprintf(err, "camera_sim: this build has no demo networks; give --models DIR and input frames\n");
  return EXIT_MODELS;
}

}  // namespace camera_sim
