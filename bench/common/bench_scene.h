// The detection benchmarks' scene: a person and a car in analysis pixels
// (480 x 270 for 16:9), scaled to the frame. Needs the test networks'
// pictures (zelk_test_networks).
#ifndef ZELK_BENCH_SCENE_H
#define ZELK_BENCH_SCENE_H

#include <stdint.h>

#include "zelk_test_networks.h"

namespace bench_scene {

inline zelk_test_networks::picture person_and_car(int32_t w, int32_t h) {
  const int32_t k = w / 480;
  zelk_test_networks::picture pic(static_cast<uint32_t>(w), static_cast<uint32_t>(h));
  pic.fill(k * 32, k * 48, k * 48, k * 112, zelk_test_networks::kGreen);
  pic.fill(k * 160, k * 160, k * 80, k * 48, zelk_test_networks::kRed);
  return pic;
}

}  // namespace bench_scene

#endif
