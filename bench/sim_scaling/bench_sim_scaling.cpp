// N channels on N threads through the detection library's C interface, on
// the simulated engines: throughput against N times that of one channel on
// one thread ("scaling", 1.0 = linear). Run with the engines' default
// workers (as many as cores: the simulator as a PC's engine) and with one
// worker per engine (the chip's single engine of each kind).
//
// By default the N threads run detection cycles without pause for the whole
// benchmark, and each iteration is a 100 ms window in which the completed
// cycles are counted: the steady throughput of N channels. With
// ZELK_BENCH_CYCLES=n each iteration instead starts N threads that run n
// cycles each and joins them (the first form of this benchmark used 3): an
// iteration then lasts as long as its slowest thread, so on a shared host
// the figure measures the spread of the threads' times as much as the
// throughput.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "bench_scene.h"
#include "fp_scene.h"
#include "fp_test_models.h"
#include "quiet_stdout.h"
#include "zelk_fp_detect.h"
#include "zelk_sim_ive.h"
#include "zelk_sim_nnie.h"

namespace {

using zelk_test_networks::picture;

// Processor time of the whole process (every thread), in seconds.
double process_cpu_s() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + 1e-6 * static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

picture scene(int32_t w, int32_t h) { return bench_scene::person_and_car(w, h); }

// Cycles per thread and iteration (ZELK_BENCH_CYCLES), or 0: continuous.
int cycles_per_thread() {
  const char *v = getenv("ZELK_BENCH_CYCLES");
  const int n = v != nullptr ? atoi(v) : 0;
  return n > 0 ? n : 0;
}

// Args: channels (= threads), workers per engine (0: the default).
void BM_ChannelsOnThreads(benchmark::State &state) {
  const int n = static_cast<int>(state.range(0));
  const int workers = static_cast<int>(state.range(1));
  zelk_sim_ive_set_workers(static_cast<uint32_t>(workers));
  zelk_sim_nnie_set_workers(static_cast<uint32_t>(workers));
  static fp_scene::frame *f = new fp_scene::frame(scene(1920, 1080), IMG_YVU420SP);
  std::vector<int> ch(static_cast<size_t>(n), -1);
  {
    QuietStdout quiet;
    if (zelk_fp_detect_init(fp_test_models::directory()) != FP_OK) {
      state.SkipWithError("init failed");
      return;
    }
    for (int &c : ch)
      if (zelk_fp_detect_start(&c) != FP_OK) {
        state.SkipWithError("start failed");
        zelk_fp_detect_uninit();
        return;
      }
  }
  auto cycles = [&](int c, int k) {
    for (int i = 0; i < k; ++i) {
      zelk_fp_detect_set_frame(c, f->image());
      fp_result *list = nullptr;
      int count = 0;
      if (zelk_fp_detect_get_result_list(c, &list, &count) == FP_OK) zelk_fp_detect_release_result_list(c, list);
    }
  };
  for (int c : ch) cycles(c, 1);  // buffers grown
  const int per_thread = cycles_per_thread();
  std::atomic<bool> stop{false};
  std::atomic<int64_t> done{0};
  std::vector<std::thread> running;
  if (per_thread == 0)
    for (int c : ch)
      running.emplace_back([&, c]() {
        while (!stop.load(std::memory_order_relaxed)) {
          cycles(c, 1);
          done.fetch_add(1, std::memory_order_relaxed);
        }
      });
  double total = 0;
  const double cpu0 = process_cpu_s();
  const auto wall0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (per_thread == 0) {
      const int64_t before = done.load();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      total += static_cast<double>(done.load() - before);
      continue;
    }
    std::vector<std::thread> threads;
    for (int c : ch) threads.emplace_back(cycles, c, per_thread);
    for (std::thread &t : threads) t.join();
    total += static_cast<double>(n) * per_thread;
  }
  const double cpu_s = process_cpu_s() - cpu0;
  const double wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  stop = true;
  for (std::thread &t : running) t.join();
  state.SetItemsProcessed(static_cast<int64_t>(total));
  {
    QuietStdout quiet;
    zelk_fp_detect_uninit();
  }
  zelk_sim_ive_set_workers(0);
  zelk_sim_nnie_set_workers(0);
  state.counters["cycles_per_s"] = benchmark::Counter(total, benchmark::Counter::kIsRate);
  state.counters["workers"] = workers == 0 ? zelk_sim_nnie_workers() : workers;
  state.counters["channels"] = n;
  // Where the time goes: the process's processor time per cycle (against
  // one channel's, it shows what running side by side costs each cycle) and
  // the processors it kept busy (against N, the time its threads waited).
  state.counters["cpu_ms_per_cycle"] = total > 0 ? 1e3 * cpu_s / total : 0;
  state.counters["busy_cpus"] = wall_s > 0 ? cpu_s / wall_s : 0;
}

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  // Custom reporting: the scaling figure needs the one-channel rate of each setting.
  struct reporter : benchmark::ConsoleReporter {
    std::map<int, double> one;
    void ReportRuns(const std::vector<Run> &runs) override {
      std::vector<Run> out(runs);
      for (Run &r : out) {
        const int n = static_cast<int>(r.counters["channels"].value);
        const int w = static_cast<int>(r.counters["workers"].value);
        const double rate = r.counters["cycles_per_s"].value;
        if (n == 1) one[w] = rate;
        if (one.count(w) != 0 && one[w] > 0) r.counters["scaling"] = rate / (n * one[w]);
      }
      ConsoleReporter::ReportRuns(out);
    }
  } rep;
  for (int w : {0, 1})
    for (int n : {1, 2, 4, 8, 16})
      benchmark::RegisterBenchmark(w == 0 ? "ChannelsOnThreads/default_workers" : "ChannelsOnThreads/one_worker",
                                   BM_ChannelsOnThreads)
          ->Args({n, w})
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime()
          ->MinTime(1.0);
  benchmark::RunSpecifiedBenchmarks(&rep);
  benchmark::Shutdown();
  return 0;
}
