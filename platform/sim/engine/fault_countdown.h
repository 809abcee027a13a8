// A fault armed for the nth call of one kind from now: each call that can
// fail asks `fires()` once; the armed call gets true (and its code from
// `code()`), every other call false. The fault fires once and is then spent.
// Not locked: the engine or zone that holds it guards it with its own lock.
#ifndef ZELK_SIM_ENGINE_FAULT_COUNTDOWN_H
#define ZELK_SIM_ENGINE_FAULT_COUNTDOWN_H

#include <stdint.h>

namespace zelk_sim_engine {

class fault_countdown {
 public:
  // The nth call from now (1 = the next) fails with `code`; 0 disarms.
  void arm(uint32_t nth, int32_t code) {
    left_ = nth;
    code_ = code;
  }
  void disarm() { left_ = 0; }
  bool armed() const { return left_ != 0; }
  // Counts one call; true for the armed one.
  bool fires() { return left_ != 0 && --left_ == 0; }
  int32_t code() const { return code_; }

 private:
  uint32_t left_ = 0;
  int32_t code_ = 0;
};

}  // namespace zelk_sim_engine

#endif
