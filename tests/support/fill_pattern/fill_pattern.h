// A deterministic byte pattern for the image engine tests.
#ifndef TESTS_SUPPORT_FILL_PATTERN_H
#define TESTS_SUPPORT_FILL_PATTERN_H

#include <cstdint>

inline void fill_pattern(uint8_t *p, uint32_t n, uint32_t seed) {
  uint32_t x = seed * 2654435761u + 1u;
  for (uint32_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    p[i] = static_cast<uint8_t>(x >> 16);
  }
}

#endif
