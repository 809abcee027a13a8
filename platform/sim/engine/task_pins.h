// The chip-memory blocks a running engine task works on, pinned until the
// task ends: a block freed meanwhile keeps its memory until then. Shared by
// the image and network engine simulators.
#ifndef ZELK_SIM_TASK_PINS_H
#define ZELK_SIM_TASK_PINS_H

#include <stdint.h>

#include <vector>

#include "zelk_sim_mmz.h"

namespace zelk_sim_engine {
namespace {

struct task_pins {
  std::vector<zelk_sim_mmz_pin *> held;
  task_pins() = default;
  task_pins(const task_pins &) = delete;
  task_pins &operator=(const task_pins &) = delete;
  ~task_pins() {
    for (zelk_sim_mmz_pin *p : held) zelk_sim_mmz_engine_unpin(p);
  }
  // The engine's view of [phys, phys + len), pinned; null when the range is
  // empty, too long or not inside one block.
  uint8_t *view(uint64_t phys, uint64_t len) {
    if (len == 0 || len > 0xFFFFFFFFull) return nullptr;
    uint8_t *v = nullptr;
    zelk_sim_mmz_pin *p = zelk_sim_mmz_engine_pin(phys, static_cast<uint32_t>(len), &v);
    if (p != nullptr) held.push_back(p);
    return v;
  }
};

}  // namespace
}  // namespace zelk_sim_engine

#endif
