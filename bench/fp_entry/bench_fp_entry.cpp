// Costs of the detection library's entry machinery: how long stopping a
// channel's cleaning thread takes with its ten-minute interval (the goal is
// at most about 100 ms, one sleep slice), a node taken and given back, and
// a channel started and stopped through the interface.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <unistd.h>

#include <vector>

#include "fp_detect/memory_pool.h"
#include "fp_detect/thread.h"
#include "quiet_stdout.h"
#include "zelk_fp_detect.h"

using ZELK_NS::CThread;
using ZELK_NS::memory_pool;

namespace {

void BM_ThreadStopDuringTenMinuteInterval(benchmark::State &state) {
  QuietStdout quiet;
  memory_pool pool;
  pool.lock().Create();
  for (auto _ : state) {
    state.PauseTiming();
    CThread t;
    t.Start(&pool, memory_pool::kCleanIntervalMs);
    usleep(static_cast<useconds_t>(state.range(0)) * 1000);  // somewhere inside a slice
    state.ResumeTiming();
    t.Stop();
  }
}
BENCHMARK(BM_ThreadStopDuringTenMinuteInterval)->Arg(0)->Arg(30)->Arg(250)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_PoolAcquireDestroy(benchmark::State &state) {
  memory_pool pool;
  pool.lock().Create();
  const int k = static_cast<int>(state.range(0));
  std::vector<void *> held(static_cast<size_t>(state.range(1)));
  for (auto _ : state) {
    for (auto &n : held) n = pool.acquire(k);
    for (auto n : held) pool.destroy(k, n);
  }
  state.SetItemsProcessed(state.iterations() * state.range(1));
}
BENCHMARK(BM_PoolAcquireDestroy)->Args({0, 1})->Args({0, 32})->Args({1, 32});

void BM_ChannelStartStop(benchmark::State &state) {
  QuietStdout quiet;
  zelk_fp_detect_init(nullptr);
  for (auto _ : state) {
    int ch = -1;
    zelk_fp_detect_start(&ch);
    zelk_fp_detect_stop(ch);
  }
  zelk_fp_detect_uninit();
}
BENCHMARK(BM_ChannelStartStop)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
