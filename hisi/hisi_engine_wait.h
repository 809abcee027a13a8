// Bounds on waiting for the chip's engines (image engine and network
// engine), shared by their wrappers.
//
// An engine that reports time-outs is asked again, but not forever:
//  - a task the engine lost (system time-out) is submitted again at most
//    ENGINE_MAX_RESUBMITS times;
//  - a task whose query timed out is queried again at most
//    ENGINE_MAX_QUERY_TIMEOUTS times in all;
//  - and a task (with its resubmissions) is waited for at most
//    ENGINE_MAX_WAIT_MS milliseconds of monotonic time from its first
//    submission.
// When a bound is reached the wrapper logs the engine's last code and
// returns 7, the engine time-out code of the accelerator layer.
#ifndef HISI_ENGINE_WAIT_H
#define HISI_ENGINE_WAIT_H

#include <stdint.h>
#include <time.h>

namespace ZELK_NS {

const int ENGINE_MAX_RESUBMITS = 3;
const uint32_t ENGINE_MAX_QUERY_TIMEOUTS = 1000;
const uint32_t ENGINE_MAX_WAIT_MS = 1000;
// Result of an operation whose engine kept timing out.
const int ENGINE_TIMEOUT = 7;

// The waiting budget of one task: started at its first submission.
class engine_wait {
 public:
  engine_wait() : start_ns_(now_ns()), resubmits_(0), query_timeouts_(0) {}

  // A system time-out: true when the task may be submitted again.
  bool may_resubmit() {
    if (resubmits_ >= ENGINE_MAX_RESUBMITS || out_of_time()) return false;
    ++resubmits_;
    return true;
  }
  // A query time-out: true when the task may be queried again.
  bool may_query_again() {
    if (query_timeouts_ >= ENGINE_MAX_QUERY_TIMEOUTS || out_of_time()) return false;
    ++query_timeouts_;
    return true;
  }

 private:
  static uint64_t now_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
  }
  bool out_of_time() const { return now_ns() - start_ns_ > static_cast<uint64_t>(ENGINE_MAX_WAIT_MS) * 1000000ull; }

  uint64_t start_ns_;
  int resubmits_;
  uint32_t query_timeouts_;
};

}  // namespace ZELK_NS

#endif
