// Whole detections through the simulated network engine with the
// colour-keyed test networks.
#include <gtest/gtest.h>

#include "zelk_test_networks.h"

TEST(TestNetworks, BuildInTheLayouts) {
  EXPECT_FALSE(zelk_test_networks::face_network().empty());
  EXPECT_FALSE(zelk_test_networks::person_network().empty());
}
