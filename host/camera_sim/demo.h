// The built-in demo of the camera simulator: small networks made for the
// simulator (not trained models) packed into model files, a generated scene
// of a few seconds, and a run over it with annotated frames.
#pragma once

#include <cstdio>
#include <string>

namespace camera_sim {

// Runs the demo; `dir` receives the model files and the annotated frames
// (empty: a new directory under the system's temporary directory). Returns
// an exit status.
int run_demo(const std::string &dir, FILE *out, FILE *err);

}  // namespace camera_sim
