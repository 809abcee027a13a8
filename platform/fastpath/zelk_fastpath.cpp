#include "zelk_fastpath.h"

#include <atomic>

namespace zelk_fastpath {

namespace {

uint32_t probe() {
  uint32_t f = 0;
#if defined(__ARM_NEON) || defined(__ARM_NEON__)
  f |= CPU_NEON;  // the target's flags include NEON: every CPU the build runs on has it
#endif
#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
  __builtin_cpu_init();  // may run from a static initialiser, before the runtime's own
  if (__builtin_cpu_supports("sse2")) f |= CPU_SSE2;
  if (__builtin_cpu_supports("ssse3")) f |= CPU_SSSE3;
  if (__builtin_cpu_supports("sse4.1")) f |= CPU_SSE41;
  if (__builtin_cpu_supports("avx2")) f |= CPU_AVX2;
#endif
  return f;
}

}  // namespace

namespace detail {
std::atomic<bool> forced{false};
}  // namespace detail

uint32_t cpu_features() {
  static const uint32_t features = probe();
  return features;
}

void force_reference(bool on) { detail::forced.store(on, std::memory_order_relaxed); }

}  // namespace zelk_fastpath
