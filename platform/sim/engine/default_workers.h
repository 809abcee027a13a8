// The engines' default number of worker threads: ZELK_SIM_WORKERS from the
// environment (1 ... 256), else as many as the cores this process may run
// on (its CPU affinity, so a run under taskset gets as many workers as it
// has cores), else the machine's.
//
// Header-only and in an unnamed namespace: each engine library has its own copy.
#ifndef ZELK_SIM_DEFAULT_WORKERS_H
#define ZELK_SIM_DEFAULT_WORKERS_H

#include <sched.h>
#include <stdint.h>
#include <stdlib.h>

#include <thread>

namespace zelk_sim_engine {
namespace {

inline uint32_t default_workers() {
  const char *v = getenv("ZELK_SIM_WORKERS");
  if (v != nullptr) {
    const long n = strtol(v, nullptr, 10);
    if (n > 0 && n <= 256) return static_cast<uint32_t>(n);
  }
#ifdef CPU_COUNT
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<uint32_t>(n > 256 ? 256 : n);
  }
#endif
  const unsigned c = std::thread::hardware_concurrency();
  return c == 0 ? 1u : c;
}

}  // namespace
}  // namespace zelk_sim_engine

#endif
