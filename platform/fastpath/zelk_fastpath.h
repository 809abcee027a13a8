// Fast paths beside their reference: how a hot routine picks its variant.
//
// Every hot routine X has X_reference, the plain definition, and a table of
// variants by instruction set. The choice is made from one CPU-feature probe
// (x86: at run time, through the compiler's cpuid built-ins; ARM: at build
// time, from the target's flags) and one switch that forces the reference
// everywhere in the program's module (tests set it; the simulator also reads
// ZELK_SIM_REFERENCE=1 at load; the analysis libraries read no environment).
// (D-273, D-274)
//
// Vector rows follow one tail rule: a vector row handles a whole multiple of
// its width, and the wrapper runs the reference row on the remainder, so a
// variant gives the reference's bytes at every width without tail code of
// its own.
//
// C++14, standard library only; state is one word per module (linked as a
// static library with hidden symbols into each module that uses it).
#ifndef ZELK_FASTPATH_H
#define ZELK_FASTPATH_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>

namespace zelk_fastpath {

// Instruction-set extensions a variant may need.
enum cpu_feature : uint32_t {
  CPU_SSE2 = 1u << 0,
  CPU_SSSE3 = 1u << 1,
  CPU_SSE41 = 1u << 2,
  CPU_AVX2 = 1u << 3,
  CPU_NEON = 1u << 4,
};

// What this CPU and build offer (probed once; never masked by the switch).
uint32_t cpu_features();

namespace detail {
extern std::atomic<bool> forced;  // the module's switch (zelk_fastpath.cpp)
}  // namespace detail

// The switch: true runs every routine's reference. Off by default. Read
// inline (one relaxed load), so that a routine called per value can test it.
inline bool reference_forced() { return detail::forced.load(std::memory_order_relaxed); }
void force_reference(bool on);

// One entry of a variant table: the variant, its name, and the features it
// needs. Tables list the best variant first; an entry with fn null ends
// nothing and is skipped (a variant compiled out of this build).
template <class Fn>
struct variant {
  const char *name;
  uint32_t needs;
  Fn fn;
};

// The first variant of `table` this CPU runs, or `reference` when the switch
// is on or none fits. Whether a routine has a fast form at all is a property
// of its table: an empty table (n == 0) always gives the reference.
template <class Fn>
Fn pick(const variant<Fn> *table, size_t n, Fn reference) {
  if (reference_forced()) return reference;
  const uint32_t have = cpu_features();
  for (size_t i = 0; i < n; ++i)
    if (table[i].fn != Fn() && (table[i].needs & have) == table[i].needs) return table[i].fn;
  return reference;
}

// The name of the variant pick() gives ("reference" for the reference).
template <class Fn>
const char *picked_name(const variant<Fn> *table, size_t n, Fn reference) {
  const Fn f = pick(table, n, reference);
  for (size_t i = 0; i < n; ++i)
    if (table[i].fn == f && f != reference) return table[i].name;
  return "reference";
}

// The tail rule: the part of n a vector row of `width` values takes (the
// largest multiple of width not above n); the reference row takes the rest.
template <class T>
constexpr T vector_part(T n, T width) {
  return n - n % width;
}

}  // namespace zelk_fastpath

#endif
