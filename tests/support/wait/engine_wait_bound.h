// The engine wrappers' time bound in tests: a shortened bound for one test,
// and the least time a run of query time-outs keeps a wait going. Included
// after hisi/hisi_engine_wait.h, in either library build's namespace.
#ifndef ZELK_TESTS_ENGINE_WAIT_BOUND_H
#define ZELK_TESTS_ENGINE_WAIT_BOUND_H

#include <stdint.h>

#include <algorithm>
#include <chrono>

namespace test_wait {

// Shortest time k query time-outs in a row keep a wait going: the pauses
// between the queries double from the first to the longest.
inline double pause_schedule_seconds(uint32_t k) {
  double total = 0, us = ZELK_NS::ENGINE_PAUSE_FIRST_US;
  for (uint32_t i = 0; i < k; ++i) {
    total += us;
    us = std::min<double>(us * 2, ZELK_NS::ENGINE_PAUSE_MAX_US);
  }
  return total * 1e-6;
}

inline double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// A shortened wait bound for one test; the default comes back at the end.
struct ShortBound {
  explicit ShortBound(uint32_t ms) { ZELK_NS::engine_wait_set_bound_ms(ms); }
  ~ShortBound() { ZELK_NS::engine_wait_set_bound_ms(0); }
};

}  // namespace test_wait

#endif
