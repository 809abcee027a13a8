// Every reference of a test program on or off: the switch of the program's
// own module (the libraries' objects it links) and the simulated network
// engine's, which lives in libnnie.so.
#ifndef ZELK_TESTS_FORCE_REFERENCES_H
#define ZELK_TESTS_FORCE_REFERENCES_H

#include "zelk_fastpath.h"
#include "zelk_sim_nnie.h"

namespace fastpath_test {

inline void force_every_reference(bool on) {
  zelk_fastpath::force_reference(on);
  zelk_sim_nnie_set_reference(on ? 1 : 0);
}

// True when both switches are on.
inline bool every_reference_forced() { return zelk_fastpath::reference_forced() && zelk_sim_nnie_reference() == 1; }

}  // namespace fastpath_test

#endif
