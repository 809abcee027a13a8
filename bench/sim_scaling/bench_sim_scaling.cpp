// N channels on N threads through the detection library's C interface, on
// the simulated engines: throughput against N times that of one channel on
// one thread ("scaling", 1.0 = linear). Run with the engines' default
// workers (as many as cores: the simulator as a PC's engine) and with one
// worker per engine (the chip's single engine of each kind).
//
// By default the N threads run detection cycles without pause, and each
// iteration is a pair of 100 ms windows: one in which all N channels run,
// one in which only the first runs while the others wait. The completed
// cycles of each window give the throughput of N channels and of one
// channel measured side by side, so the scaling figure compares the two
// under the same conditions of the host (on a shared machine the speed of
// one channel drifts by tens of percent over a run; measured once at the
// start, as the first form of this benchmark did, the drift went into the
// figure). With ZELK_BENCH_CYCLES=n each iteration instead starts N threads
// that run n cycles each and joins them, and the scaling is against the
// one-channel row: an iteration then lasts as long as its slowest thread.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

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
  std::atomic<bool> all_run{true};     // false: only the first channel runs
  std::atomic<int> in_cycle{0};        // threads inside a cycle
  std::atomic<int64_t> done{0}, done_first{0};
  std::mutex pause_lock;
  std::condition_variable resume;
  auto set_all_run = [&](bool v) {
    {
      std::lock_guard<std::mutex> l(pause_lock);
      all_run = v;
    }
    if (v) resume.notify_all();
  };
  std::vector<std::thread> running;
  if (per_thread == 0)
    for (size_t i = 0; i < ch.size(); ++i)
      running.emplace_back([&, i]() {
        const int c = ch[i];
        while (!stop.load(std::memory_order_relaxed)) {
          if (i != 0 && !all_run.load()) {
            // Asleep until the next window of all channels, so that waiting
            // costs the first channel nothing.
            std::unique_lock<std::mutex> l(pause_lock);
            resume.wait(l, [&]() { return all_run.load() || stop.load(); });
            continue;
          }
          in_cycle.fetch_add(1);
          if (i != 0 && !all_run.load()) {  // paused meanwhile
            in_cycle.fetch_sub(1);
            continue;
          }
          cycles(c, 1);
          in_cycle.fetch_sub(1);
          done.fetch_add(1);
          if (i == 0) done_first.fetch_add(1);
        }
      });
  double total = 0, all_s = 0, first_cycles = 0, first_s = 0, cpu_s = 0;
  using clock = std::chrono::steady_clock;
  auto seconds_since = [](clock::time_point t) { return std::chrono::duration<double>(clock::now() - t).count(); };
  for (auto _ : state) {
    if (per_thread == 0) {
      // All N channels.
      set_all_run(true);
      const double cpu0 = process_cpu_s();
      const int64_t before = done.load();
      const clock::time_point t0 = clock::now();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      total += static_cast<double>(done.load() - before);
      all_s += seconds_since(t0);
      cpu_s += process_cpu_s() - cpu0;
      if (n == 1) continue;
      // The first channel alone, once the others have ended their cycles.
      set_all_run(false);
      while (in_cycle.load() > 1) std::this_thread::sleep_for(std::chrono::microseconds(100));
      const int64_t first_before = done_first.load();
      const clock::time_point t1 = clock::now();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      first_cycles += static_cast<double>(done_first.load() - first_before);
      first_s += seconds_since(t1);
      continue;
    }
    const double cpu0 = process_cpu_s();
    const clock::time_point t0 = clock::now();
    std::vector<std::thread> threads;
    for (int c : ch) threads.emplace_back(cycles, c, per_thread);
    for (std::thread &t : threads) t.join();
    all_s += seconds_since(t0);
    cpu_s += process_cpu_s() - cpu0;
    total += static_cast<double>(n) * per_thread;
  }
  {
    std::lock_guard<std::mutex> l(pause_lock);
    stop = true;
  }
  resume.notify_all();
  for (std::thread &t : running) t.join();
  state.SetItemsProcessed(static_cast<int64_t>(total));
  {
    QuietStdout quiet;
    zelk_fp_detect_uninit();
  }
  zelk_sim_ive_set_workers(0);
  zelk_sim_nnie_set_workers(0);
  const double rate = all_s > 0 ? total / all_s : 0;
  state.counters["cycles_per_s"] = rate;
  state.counters["workers"] = workers == 0 ? zelk_sim_nnie_workers() : workers;
  state.counters["channels"] = n;
  if (per_thread == 0) {
    // One channel, in the windows beside those of N channels.
    const double one = n == 1 ? rate : first_s > 0 ? first_cycles / first_s : 0;
    state.counters["one_channel_per_s"] = one;
    state.counters["scaling"] = one > 0 ? rate / (n * one) : 0;
  }
  // Where the time goes, in the windows of N channels: the process's
  // processor time per cycle (against one channel's, it shows what running
  // side by side costs each cycle) and the processors it kept busy (against
  // N, the time its threads waited).
  state.counters["cpu_ms_per_cycle"] = total > 0 ? 1e3 * cpu_s / total : 0;
  state.counters["busy_cpus"] = all_s > 0 ? cpu_s / all_s : 0;
}

// What the host itself allows: the same work on N threads against one
// thread, measured in pairs as above (each iteration one thread, then N).
// Arithmetic: independent multiply chains, no memory. Copy: each thread
// copies a 32 MB buffer of its own, beyond the caches (up to 8 threads). The detection cycle is
// a mix of both, so its scaling cannot exceed what these reach on the host.
void BM_HostCeiling(benchmark::State &state) {
  const int n = static_cast<int>(state.range(0));
  const bool copy = state.range(1) != 0;
  const size_t bytes = size_t(32) << 20;
  std::vector<std::vector<uint8_t>> from(static_cast<size_t>(n)), to(static_cast<size_t>(n));
  if (copy)
    for (int i = 0; i < n; ++i) {
      from[static_cast<size_t>(i)].assign(bytes, static_cast<uint8_t>(i));
      to[static_cast<size_t>(i)].assign(bytes, 0);
    }
  std::atomic<uint64_t> sink{0};
  auto work = [&](int i) {
    if (copy) {
      for (int r = 0; r < 4; ++r) memcpy(to[static_cast<size_t>(i)].data(), from[static_cast<size_t>(i)].data(), bytes);
      sink += to[static_cast<size_t>(i)][static_cast<size_t>(i)];
      return;
    }
    uint64_t a = static_cast<uint64_t>(i) + 1, b = 3, c = 5, d = 7, e = 0;
    for (int k = 0; k < 20000000; ++k) {
      a = a * 6364136223846793005ull + 1;
      b = b * 2862933555777941757ull + 3;
      c = c * 3202034522624059733ull + 5;
      d = d * 6364136223846793005ull + 7;
      e += (a ^ b) >> 7 ^ (c ^ d) >> 9;
    }
    sink += e;
  };
  auto timed = [&](int threads) {
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> ts;
    for (int i = 0; i < threads; ++i) ts.emplace_back(work, i);
    for (std::thread &t : ts) t.join();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };
  double one = 0, all = 0;
  for (auto _ : state) {
    one += timed(1);
    all += timed(n);
  }
  benchmark::DoNotOptimize(sink.load());
  state.counters["threads"] = n;
  state.counters["scaling"] = all > 0 ? one / all : 0;
}

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  // Custom reporting: with ZELK_BENCH_CYCLES the scaling figure needs the
  // one-channel row of each setting.
  struct reporter : benchmark::ConsoleReporter {
    std::map<int, double> one;
    void ReportRuns(const std::vector<Run> &runs) override {
      std::vector<Run> out(runs);
      for (Run &r : out) {
        if (r.counters.count("scaling") != 0) continue;  // measured beside one channel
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
          ->MinTime(2.0);
  for (int copy : {0, 1})
    for (int n : {1, 2, 4, 8, 16}) {
      if (copy != 0 && n > 8) continue;  // 64 MB a thread
      benchmark::RegisterBenchmark(copy == 0 ? "HostCeiling/arithmetic" : "HostCeiling/copy", BM_HostCeiling)
          ->Args({n, copy})
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime()
          ->MinTime(1.0);
    }
  benchmark::RunSpecifiedBenchmarks(&rep);
  benchmark::Shutdown();
  return 0;
}
