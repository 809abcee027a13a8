// What both fault sweeps share: the loop over kinds and call numbers, and
// the checks after each run (no chip block left, no network or task memory
// left in the engine, no heap leak).
#ifndef ZELK_TESTS_SWEEP_UTIL_H
#define ZELK_TESTS_SWEEP_UTIL_H

#include <gtest/gtest.h>
#include <stdio.h>

#include <functional>
#include <string>
#include <vector>

#include "fault_plan.h"
#include "zelk_sim_mmz.h"
#include "zelk_sim_nnie.h"

#if defined(__SANITIZE_ADDRESS__)
#define ZELK_SWEEP_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZELK_SWEEP_LSAN 1
#endif
#endif
#ifdef ZELK_SWEEP_LSAN
#include <sanitizer/lsan_interface.h>
#endif

namespace sweep {

// One public call of a scenario: its name, status and what it handed back.
struct step {
  std::string call;
  int status;
  std::string output;
  bool operator==(const step &o) const { return call == o.call && status == o.status && output == o.output; }
};

inline std::string describe(const std::vector<step> &steps) {
  std::string s;
  for (const step &st : steps) s += "  " + st.call + " -> " + std::to_string(st.status) + " " + st.output + "\n";
  return s;
}

// The index of the first step with a non-zero status, or steps.size().
inline size_t first_failure(const std::vector<step> &steps) {
  size_t i = 0;
  while (i < steps.size() && steps[i].status == 0) ++i;
  return i;
}

inline uint32_t live_blocks() { return zelk_sim_mmz_live_blocks(nullptr, 0); }

// Fails call n = 1, 2, ... of every kind in turn over `scenario`, until the
// scenario runs without reaching call n. `scenario` returns its steps;
// `check` judges a faulty run against the reference (it may add failures).
// Returns the number of runs with an injected fault.
inline int run_sweep(const std::vector<step> &reference, uint32_t frame_blocks,
                     const std::function<std::vector<step>()> &scenario,
                     const std::function<void(const std::vector<step> &, const std::string &)> &check) {
  int runs = 0;
  for (int k = 0; k < fault_plan::KIND_COUNT; ++k) {
    const fault_plan::kind kind = static_cast<fault_plan::kind>(k);
    for (uint32_t n = 1;; ++n) {
      fault_plan::arm(kind, n);
      const std::vector<step> got = scenario();
      const bool fired = fault_plan::fired();
      fault_plan::disarm();
      const size_t fail = first_failure(got);
      const std::string where = std::string(fault_plan::name(kind)) + " call " + std::to_string(n);
      zelk_sim_nnie_counters nc;
      zelk_sim_nnie_get_counters(&nc);
      const uint32_t blocks = live_blocks();
      printf("[sweep] %-20s n=%-3u %s: %s, live blocks %u, networks %u, task buffers %u\n", fault_plan::name(kind), n,
             fired ? "failed" : "not reached",
             fail < got.size() ? (got[fail].call + " -> " + std::to_string(got[fail].status)).c_str()
                               : (got == reference ? "result unchanged" : "RESULT CHANGED"),
             blocks - frame_blocks, nc.models_live, nc.tsk_bufs_live);
      EXPECT_EQ(blocks, frame_blocks) << where << ": chip memory left";
      EXPECT_EQ(nc.models_live, 0u) << where << ": network left loaded";
      EXPECT_EQ(nc.tsk_bufs_live, 0u) << where << ": task memory left registered";
#ifdef ZELK_SWEEP_LSAN
      EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << where << ": heap leak";
#endif
      if (!fired) {
        EXPECT_EQ(got, reference) << where << " (no fault reached):\n" << describe(got);
        break;
      }
      ++runs;
      check(got, where);
      // Every run starts in the state the previous one left: the next run
      // must match the reference up to its own fault, and the run that
      // reaches no fault (which ends each kind) must match it wholly.
      if (n > 2000) {
        ADD_FAILURE() << fault_plan::name(kind) << ": no end after 2000 calls";
        break;
      }
    }
  }
  return runs;
}

// The rule of every faulty run: up to the first non-zero status each step
// is the reference's; with no non-zero status the whole run is.
inline void expect_code_or_unchanged(const std::vector<step> &reference, const std::vector<step> &got,
                                     const std::string &where) {
  const size_t fail = first_failure(got);
  if (fail == got.size()) {
    EXPECT_EQ(got, reference) << where << ": status 0 with a changed result:\n" << describe(got);
    return;
  }
  ASSERT_LE(fail, reference.size()) << where;
  for (size_t i = 0; i < fail; ++i) EXPECT_EQ(got[i], reference[i]) << where << ", step " << i;
  if (fail < reference.size()) {
    EXPECT_EQ(got[fail].call, reference[fail].call) << where;
  }
}

}  // namespace sweep

#endif
