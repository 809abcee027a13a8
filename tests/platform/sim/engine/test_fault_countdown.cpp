// The simulator's countdown fault: which call of a run of calls fails, and
// that a fault fires once, is replaced by a new arm and is disarmed.
#include <gtest/gtest.h>

#include <vector>

#include "platform/sim/engine/fault_countdown.h"

using zelk_sim_engine::fault_countdown;

namespace {

// The calls (1-based) of `calls` calls that fire after arm(nth, code).
std::vector<int> firing_calls(uint32_t nth, int calls) {
  fault_countdown f;
  f.arm(nth, 7);
  std::vector<int> fired;
  for (int i = 1; i <= calls; ++i)
    if (f.fires()) fired.push_back(i);
  return fired;
}

TEST(FaultCountdown, FiresOnceAtTheNthCall) {
  struct row {
    uint32_t nth;
    std::vector<int> fired;
  };
  const row rows[] = {{0, {}}, {1, {1}}, {2, {2}}, {5, {5}}, {9, {}}};
  for (const row &r : rows) EXPECT_EQ(firing_calls(r.nth, 8), r.fired) << "nth " << r.nth;
}

TEST(FaultCountdown, KeepsItsCodeAndIsSpentAfterFiring) {
  fault_countdown f;
  EXPECT_FALSE(f.armed());
  EXPECT_FALSE(f.fires()) << "a fault never armed";
  f.arm(2, -12345);
  EXPECT_TRUE(f.armed());
  EXPECT_FALSE(f.fires());
  EXPECT_TRUE(f.armed()) << "one call left";
  EXPECT_TRUE(f.fires());
  EXPECT_EQ(f.code(), -12345);
  EXPECT_FALSE(f.armed());
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(f.fires()) << "spent";
}

TEST(FaultCountdown, ANewArmReplacesTheOldAndDisarmStopsIt) {
  fault_countdown f;
  f.arm(3, 1);
  EXPECT_FALSE(f.fires());
  f.arm(1, 2);  // counts from now, with the new code
  EXPECT_TRUE(f.fires());
  EXPECT_EQ(f.code(), 2);
  f.arm(2, 3);
  EXPECT_FALSE(f.fires());
  f.disarm();
  EXPECT_FALSE(f.armed());
  EXPECT_FALSE(f.fires());
  f.arm(0, 4);
  EXPECT_FALSE(f.armed()) << "0 disarms";
  EXPECT_FALSE(f.fires());
}

}  // namespace
