// Channels start node-pool cleaning threads that sleep in 100 ms slices;
// stopping one waits for the slice in progress. The entry tests start and
// stop many channels, so their threads sleep 1 ms per slice instead.
#ifndef ZELK_TESTS_FP_ENTRY_FAST_SLEEP_H
#define ZELK_TESTS_FP_ENTRY_FAST_SLEEP_H

#include <gtest/gtest.h>
#include <time.h>

#include "fp_detect/thread.h"

namespace fp_entry_test {

inline void one_ms_sleep(int) {
  struct timespec ts = {0, 1000000};
  nanosleep(&ts, nullptr);
}

struct FastSleep : ::testing::Environment {
  void SetUp() override { ZELK_NS::CThread::set_hooks(nullptr, one_ms_sleep); }
  void TearDown() override { ZELK_NS::CThread::set_hooks(nullptr, nullptr); }
};

}  // namespace fp_entry_test

#endif
