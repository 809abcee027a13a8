// The built-in demo of the camera simulator: small networks made for the
// simulator (not trained models) packed into model files, a generated scene
// of a few seconds, and a run over it with annotated frames.
#pragma once

#include <cstdio>
#include <string>

#include "sim_run.h"

namespace camera_sim {

// Where the demo's model files are: beside an installed program (the
// install's share/zelk-camera/demo_models, found from the program's own path,
// `program` or else /proc/self/exe) when all three are there, else the build
// tree's folder they were packed into.
std::string demo_models_dir(const std::string &program = std::string());

// Runs the demo; `dir` receives the annotated frames (PNG) and the report
// (empty: a new directory under the system's temporary directory). `o`
// gives the output's name, the class names and the default-area choice; the
// demo sets its own annotation and report. Returns an exit status.
int run_demo(const std::string &dir, run_options o, FILE *out, FILE *err);

}  // namespace camera_sim
