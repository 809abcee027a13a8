// Bounds on waiting for the chip's engines (image engine and network
// engine), shared by their wrappers.
//
// A task is waited for by time, not by a count of queries:
//  - every query blocks (the engine's blocking mode); when the engine answers
//    "query timed out" (the task still runs) the wrapper sleeps a short
//    interval that doubles from ENGINE_PAUSE_FIRST_US up to
//    ENGINE_PAUSE_MAX_US, and queries again;
//  - a task the engine lost (system time-out) is submitted again at most
//    ENGINE_MAX_RESUBMITS times;
//  - the whole wait of a task, its resubmissions included, ends once
//    engine_wait_bound_ms() milliseconds of monotonic time have passed since
//    its first submission (default ENGINE_WAIT_DEFAULT_MS). (D-084)
// When the bound is reached the wrapper logs the engine's last code and
// returns 7, the engine time-out code of the accelerator layer. A task given
// up that way may still be running on the engine: the network runner keeps
// its handle and does not hand its buffers to a new task before a query has
// seen it end (hisi_nnie.h).
//
// The default bound: one wait covers a task queued behind a full engine
// queue. With 64 channels each thread has at most one task of its own on
// the engine (it waits for each), so a task waits behind at most 63 others;
// the largest network the camera runs takes some tens of milliseconds on the
// chip, so a full queue drains in about two seconds. Five seconds leave
// more than twice that. (D-086)
#ifndef HISI_ENGINE_WAIT_H
#define HISI_ENGINE_WAIT_H

#include <stdint.h>
#include <time.h>

#include <atomic>

namespace ZELK_NS {

const int ENGINE_MAX_RESUBMITS = 3;
const uint32_t ENGINE_WAIT_DEFAULT_MS = 5000;
const uint32_t ENGINE_PAUSE_FIRST_US = 100;
const uint32_t ENGINE_PAUSE_MAX_US = 5000;
// Result of an operation whose engine kept timing out.
const int ENGINE_TIMEOUT = 7;

namespace engine_wait_detail {
inline std::atomic<uint32_t> &bound_ms() {
  static std::atomic<uint32_t> ms(ENGINE_WAIT_DEFAULT_MS);
  return ms;
}
}  // namespace engine_wait_detail

// The bound of every wait that starts from now on, in milliseconds; 0
// restores the default. A setting for tests (the libraries read no
// configuration): a test shortens the bound to see a time-out quickly.
inline void engine_wait_set_bound_ms(uint32_t ms) {
  engine_wait_detail::bound_ms().store(ms != 0 ? ms : ENGINE_WAIT_DEFAULT_MS, std::memory_order_relaxed);
}
inline uint32_t engine_wait_bound_ms() { return engine_wait_detail::bound_ms().load(std::memory_order_relaxed); }

// The waiting budget of one task: started at its first submission.
class engine_wait {
 public:
  engine_wait()
      : start_ns_(now_ns()),
        bound_ns_(static_cast<uint64_t>(engine_wait_bound_ms()) * 1000000ull),
        resubmits_(0),
        pause_us_(ENGINE_PAUSE_FIRST_US) {}

  // A system time-out: true when the task may be submitted again.
  bool may_resubmit() {
    if (resubmits_ >= ENGINE_MAX_RESUBMITS || out_of_time()) return false;
    ++resubmits_;
    return true;
  }
  // A query time-out: sleeps the next interval of the schedule (never past
  // the bound) and returns true, or returns false at once when the bound has
  // passed.
  bool pause_before_next_query() {
    const uint64_t elapsed = now_ns() - start_ns_;
    if (elapsed >= bound_ns_) return false;
    uint64_t ns = static_cast<uint64_t>(pause_us_) * 1000ull;
    if (ns > bound_ns_ - elapsed) ns = bound_ns_ - elapsed;
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(ns / 1000000000ull);
    ts.tv_nsec = static_cast<long>(ns % 1000000000ull);
    (void)nanosleep(&ts, nullptr);  // an interrupted sleep only queries sooner
    pause_us_ = pause_us_ * 2 > ENGINE_PAUSE_MAX_US ? ENGINE_PAUSE_MAX_US : pause_us_ * 2;
    return true;
  }

 private:
  static uint64_t now_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
  }
  bool out_of_time() const { return now_ns() - start_ns_ >= bound_ns_; }

  uint64_t start_ns_;
  uint64_t bound_ns_;
  int resubmits_;
  uint32_t pause_us_;
};

}  // namespace ZELK_NS

#endif
