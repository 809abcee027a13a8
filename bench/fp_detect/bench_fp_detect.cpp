// One detection cycle of a channel on a 1920 x 1080 frame (a person and a
// car of the colour-keyed test networks, an area over the whole picture),
// with the time the caller spends submitting and waiting for the network
// engine's inferences (the simulated engine runs them on its worker
// threads) reported apart from the caller's own CPU time; and the throughput of N channels on N threads against one
// channel on one thread.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "bench_scene.h"
#include "fp_detect/detect/detect_ctrl.h"
#include "fp_detect/ivs_ch.h"
#include "fp_rules.h"
#include "fp_scene.h"
#include "fp_test_models.h"
#include "hi_mpi_nnie.h"
#include "quiet_stdout.h"

namespace {

double thread_cpu_seconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

double wall_seconds() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// Wall time and CPU time this thread spent in the network engine's calls.
thread_local double t_network_seconds = 0.0;
thread_local double t_network_cpu_seconds = 0.0;

typedef HI_S32 (*forward_fn)(SVP_NNIE_HANDLE *, const SVP_SRC_BLOB_S *, const SVP_NNIE_MODEL_S *,
                             const SVP_DST_BLOB_S *, const SVP_NNIE_FORWARD_CTRL_S *, HI_BOOL);
typedef HI_S32 (*query_fn)(SVP_NNIE_ID_E, SVP_NNIE_HANDLE, HI_BOOL *, HI_BOOL);

struct network_call {
  double wall = wall_seconds(), cpu = thread_cpu_seconds();
  ~network_call() {
    t_network_seconds += wall_seconds() - wall;
    t_network_cpu_seconds += thread_cpu_seconds() - cpu;
  }
};

}  // namespace

// The library's inference calls come here and go on to the engine.
extern "C" HI_S32 HI_MPI_SVP_NNIE_Forward(SVP_NNIE_HANDLE *handle, const SVP_SRC_BLOB_S src[],
                                          const SVP_NNIE_MODEL_S *model, const SVP_DST_BLOB_S dst[],
                                          const SVP_NNIE_FORWARD_CTRL_S *ctrl, HI_BOOL instant) {
  static const forward_fn engine = reinterpret_cast<forward_fn>(dlsym(RTLD_NEXT, "HI_MPI_SVP_NNIE_Forward"));
  network_call timed;
  return engine(handle, src, model, dst, ctrl, instant);
}

// The waits for them, too.
extern "C" HI_S32 HI_MPI_SVP_NNIE_Query(SVP_NNIE_ID_E id, SVP_NNIE_HANDLE handle, HI_BOOL *finish, HI_BOOL block) {
  static const query_fn engine = reinterpret_cast<query_fn>(dlsym(RTLD_NEXT, "HI_MPI_SVP_NNIE_Query"));
  network_call timed;
  return engine(id, handle, finish, block);
}

namespace {

using ZELK_NS::ivs_ch;
using zelk_test_networks::picture;

struct Library {
  Library() { ZELK_NS::detect_ctrl::init(fp_test_models::directory()); }
  ~Library() { ZELK_NS::detect_ctrl::uninit(); }
};
Library &library() {
  static Library l;
  return l;
}

picture scene(int32_t w, int32_t h) { return bench_scene::person_and_car(w, h); }

// The reference point of a box is near its bottom (center_point 0).
fp_rule whole_picture() {
  fp_rule r = fp_rules::whole_picture(OBJ_PERSON | OBJ_CAR);
  r.center_point = 0;
  return r;
}

void BM_Cycle1920x1080(benchmark::State &state) {
  library();
  fp_scene::frame f(scene(1920, 1080), IMG_YVU420SP);
  ivs_ch ch;
  if (ch.start() != 0) {
    state.SkipWithError("channel start failed");
    return;
  }
  const fp_rule area = whole_picture();
  ch.do_rule(0, &area);
  ch.detect(f.image());  // buffers grown
  t_network_seconds = t_network_cpu_seconds = 0.0;
  const double cpu_start = thread_cpu_seconds();
  int events = 0;
  for (auto _ : state) {
    ch.detect(f.image());
    fp_result *list = nullptr;
    int count = 0;
    ch.get_result_list(&list, &count);
    events += count;
  }
  const double cpu = thread_cpu_seconds() - cpu_start;
  const double n = static_cast<double>(state.iterations());
  // network_ms: wall time in the engine's calls; rest_ms: the caller's CPU time outside them.
  state.counters["caller_cpu_ms"] = 1e3 * cpu / n;
  state.counters["network_ms"] = 1e3 * t_network_seconds / n;
  state.counters["rest_ms"] = 1e3 * (cpu - t_network_cpu_seconds) / n;
  state.counters["events"] = static_cast<double>(events) / n;
  QuietStdout quiet;
  ch.stop();
}
BENCHMARK(BM_Cycle1920x1080)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// N channels on N threads, each thread its own channel and frame.
void BM_ChannelsOnThreads(benchmark::State &state) {
  library();
  fp_scene::frame f(scene(1920, 1080), IMG_YVU420SP);
  ivs_ch ch;
  if (ch.start() != 0) {
    state.SkipWithError("channel start failed");
    return;
  }
  const fp_rule area = whole_picture();
  ch.do_rule(0, &area);
  ch.detect(f.image());
  for (auto _ : state) ch.detect(f.image());
  state.SetItemsProcessed(state.iterations());  // cycles
  ch.stop();  // its one line is left in the report: redirecting stdout from several threads would race
}
BENCHMARK(BM_ChannelsOnThreads)->Unit(benchmark::kMillisecond)->UseRealTime()->ThreadRange(1, 8);

}  // namespace

BENCHMARK_MAIN();
