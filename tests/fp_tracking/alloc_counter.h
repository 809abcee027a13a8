// Counts the heap allocations of the test program (global operator new is
// replaced in alloc_counter.cpp), so a test can show that a warmed-up
// operation allocates nothing.
#ifndef ZELK_TEST_ALLOC_COUNTER_H
#define ZELK_TEST_ALLOC_COUNTER_H

#include <stdint.h>

namespace alloc_counter {
// Allocations made since the program started.
uint64_t count();
}  // namespace alloc_counter

#endif
