// The built-in demo of the camera simulator: small networks made for the
// simulator (not trained models) packed into model files, a generated scene
// of a few seconds, and a run over it with annotated frames.
#pragma once

#include <cstdio>
#include <string>

#include "settings.h"
#include "sim_run.h"

namespace camera_sim {

// Where the demo's model files are: beside an installed program (the
// install's share/zelk-camera/demo_models, found from the program's own path,
// `program` or else /proc/self/exe) when all three are there, else the build
// tree's folder they were packed into.
std::string demo_models_dir(const std::string &program = std::string());

// What the user changes of the demo: areas, masks and lines (each list
// replaces the scene's own when given; ratios of the picture, as the
// scene's), and the frames taken.
struct demo_choices {
  std::vector<area_setting> areas;
  std::vector<mask_setting> masks;
  std::vector<line_setting> lines;
  size_t start = 0, limit = 0, every = 1;
};

// Runs the demo; `dir` receives the annotated frames (PNG) and the report
// where `o` names none (empty `dir`: a new directory under the system's
// temporary directory). Every other choice of `o` applies as in a run of
// recorded frames. Returns an exit status.
int run_demo(const std::string &dir, run_options o, const demo_choices &c, FILE *out, FILE *err);

}  // namespace camera_sim
