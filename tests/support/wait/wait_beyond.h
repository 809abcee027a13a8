// Waiting in the concurrency tests for another thread's progress.
#ifndef ZELK_TESTS_WAIT_BEYOND_H
#define ZELK_TESTS_WAIT_BEYOND_H

#include <atomic>
#include <chrono>
#include <thread>

namespace test_wait {

// Waits until `counter` exceeds `seen` (at most 20 s, so a fault shows as a
// failed check rather than a hung test); true when it did.
inline bool wait_beyond(const std::atomic<int> &counter, int seen) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (counter.load() <= seen) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

}  // namespace test_wait

#endif
