// The simulated network engine's switch: ZELK_SIM_REFERENCE=1 in the
// environment turns it on at load (this program runs once without and once
// with it), and its control call turns it on and off.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include "zelk_sim_nnie.h"

namespace {

TEST(SimReference, FollowsTheEnvironmentAtLoadAndTheControlCall) {
  const char *v = getenv("ZELK_SIM_REFERENCE");
  const int from_env = v != nullptr && strcmp(v, "1") == 0 ? 1 : 0;
  printf("ZELK_SIM_REFERENCE=%s\n", v != nullptr ? v : "(unset)");
  EXPECT_EQ(zelk_sim_nnie_reference(), from_env);
  zelk_sim_nnie_reset();  // leaves the switch alone
  EXPECT_EQ(zelk_sim_nnie_reference(), from_env);
  zelk_sim_nnie_set_reference(1 - from_env);
  EXPECT_EQ(zelk_sim_nnie_reference(), 1 - from_env);
  zelk_sim_nnie_set_reference(7);  // any non-zero value is on
  EXPECT_EQ(zelk_sim_nnie_reference(), 1);
  zelk_sim_nnie_set_reference(from_env);
  EXPECT_EQ(zelk_sim_nnie_reference(), from_env);
}

}  // namespace
