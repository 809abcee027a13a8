// The camera simulator run as a program on one 300-frame video of the demo
// scene (960 x 540, 10 frames per second): a plain run, a run writing every
// annotated frame as PNG, and a run writing the report. Each case prints its
// wall time, frames per second and its cost over the plain run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "demo_scene.h"

namespace fs = std::filesystem;

namespace {

const int kFrames = 300;
double plain_seconds = 0;  // the plain case's time per run, for the ratios

const fs::path &work_dir() {
  static const fs::path d = [] {
    const fs::path p = fs::temp_directory_path() / ("bench_camera_sim_" + std::to_string(::getpid()));
    fs::create_directories(p);
    return p;
  }();
  return d;
}

// The demo scene's 32 frames over and over, encoded once.
const std::string &video() {
  static const std::string file = [] {
    namespace demo = camera_sim::demo;
    const std::string out = (work_dir() / "scene.mp4").string();
    const std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y -f rawvideo -pix_fmt bgr24 -video_size " +
                            std::to_string(demo::kWidth) + "x" + std::to_string(demo::kHeight) +
                            " -framerate 10 -i - -c:v libx264 -preset veryfast -pix_fmt yuv420p " + out;
    FILE *p = popen(cmd.c_str(), "w");
    std::vector<uint8_t> bgr(static_cast<size_t>(demo::kWidth) * demo::kHeight * 3);
    for (int i = 0; p && i < kFrames; ++i) {
      demo::paint(demo::frame_shapes(i % demo::kFrames), bgr.data());
      std::fwrite(bgr.data(), 1, bgr.size(), p);
    }
    if (!p || pclose(p) != 0) return std::string();
    return out;
  }();
  return file;
}

void run_case(benchmark::State &state, const std::string &extra, bool plain) {
  if (video().empty()) {
    state.SkipWithError("ffmpeg could not make the video");
    return;
  }
  const std::string cmd = std::string(CAMERA_SIM_EXE) + " --models " + ZELK_DEMO_MODELS_DIR + " " + extra + " " +
                          video() + " >/dev/null 2>&1";
  double total = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const int rc = std::system(cmd.c_str());
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (rc != 0) {
      state.SkipWithError(("camera_sim failed: " + cmd).c_str());
      return;
    }
    state.SetIterationTime(s);
    total += s;
  }
  const double per_run = total / static_cast<double>(state.iterations());
  if (plain) plain_seconds = per_run;
  state.counters["frames_per_s"] = kFrames / per_run;
  if (plain_seconds > 0) state.counters["x_plain"] = per_run / plain_seconds;
}

void BM_Plain(benchmark::State &state) { run_case(state, "", true); }
void BM_Annotate(benchmark::State &state) {
  fs::remove_all(work_dir() / "frames");
  run_case(state, "--annotate " + (work_dir() / "frames").string(), false);
}
void BM_Report(benchmark::State &state) {
  run_case(state, "--report " + (work_dir() / "report.html").string(), false);
}

// Plain first: the others are shown against it.
BENCHMARK(BM_Plain)->UseManualTime()->Unit(benchmark::kSecond)->MinTime(3.0);
BENCHMARK(BM_Annotate)->UseManualTime()->Unit(benchmark::kSecond)->MinTime(3.0);
BENCHMARK(BM_Report)->UseManualTime()->Unit(benchmark::kSecond)->MinTime(3.0);

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::remove_all(work_dir());
  return 0;
}
