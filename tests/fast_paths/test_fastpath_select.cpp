// The shared selection: the probe, the variant tables, the switch and the
// tail rule.
#include <gtest/gtest.h>

#include "zelk_fastpath.h"

namespace {

using zelk_fastpath::variant;

// The tests compare these functions by address and never call them, so an entry may name any
// feature without its instructions having to run. Their bodies differ, so they stay distinct even
// where a linker folds identical functions.
int ref_fn(int x) { return x; }
int neon_fn(int x) { return x + 1; }
int avx2_fn(int x) { return x + 2; }
int sse2_fn(int x) { return x + 3; }
using fn = int (*)(int);

TEST(FastpathSelect, ProbeMatchesTheBuildAndTheCpu) {
  const uint32_t f = zelk_fastpath::cpu_features();
  EXPECT_EQ(f, zelk_fastpath::cpu_features());  // probed once, stable
#if defined(__ARM_NEON) || defined(__ARM_NEON__)
  EXPECT_NE(f & zelk_fastpath::CPU_NEON, 0u);
#else
  EXPECT_EQ(f & zelk_fastpath::CPU_NEON, 0u);
#endif
#if defined(__x86_64__)
  __builtin_cpu_init();
  EXPECT_NE(f & zelk_fastpath::CPU_SSE2, 0u);  // part of x86-64
  // The mask test and the builtin may each give any non-zero value for yes, so both sides are
  // reduced to bool before they are compared.
  EXPECT_EQ((f & zelk_fastpath::CPU_SSE41) != 0, __builtin_cpu_supports("sse4.1") != 0);
  EXPECT_EQ((f & zelk_fastpath::CPU_AVX2) != 0, __builtin_cpu_supports("avx2") != 0);
#else
  EXPECT_EQ(f & (zelk_fastpath::CPU_SSE2 | zelk_fastpath::CPU_SSE41 | zelk_fastpath::CPU_AVX2), 0u);
#endif
}

// The first entry whose needs the CPU meets, skipping entries compiled out;
// the reference when none fits, when the table is empty, or when forced.
TEST(FastpathSelect, PickTakesTheFirstRunnableEntryOrTheReference) {
  const uint32_t have = zelk_fastpath::cpu_features();
  // The null entry needs no feature, so its mask test passes on every CPU and only the check for a
  // null function can skip it.
  const variant<fn> table[] = {
      {"impossible", 0x80000000u, avx2_fn},  // a feature no CPU reports
      {"compiled out", 0, nullptr},
      {"neon", zelk_fastpath::CPU_NEON, neon_fn},
      {"sse2", zelk_fastpath::CPU_SSE2, sse2_fn},
  };
  // Follows the table's order: with CPU_SSE2 but no CPU_NEON the expected pick is sse2_fn, with
  // neither bit it stays ref_fn.
  fn want = ref_fn;
  const char *name = "reference";
  if (have & zelk_fastpath::CPU_NEON) {
    want = neon_fn;
    name = "neon";
  } else if (have & zelk_fastpath::CPU_SSE2) {
    want = sse2_fn;
    name = "sse2";
  }
  EXPECT_EQ(zelk_fastpath::pick<fn>(table, 4, ref_fn), want);
  EXPECT_STREQ(zelk_fastpath::picked_name<fn>(table, 4, ref_fn), name);
  // A count of 2 stops before the neon and sse2 entries, leaving nothing runnable.
  EXPECT_EQ(zelk_fastpath::pick<fn>(table, 2, ref_fn), ref_fn);
  EXPECT_EQ(zelk_fastpath::pick<fn>(table, 0, ref_fn), ref_fn);
  // Needing nothing, this entry wins on every CPU, so the effect of the switch below shows even
  // where the larger table already falls back to ref_fn.
  const variant<fn> always[] = {{"any", 0, avx2_fn}};
  EXPECT_EQ(zelk_fastpath::pick<fn>(always, 1, ref_fn), avx2_fn);

  EXPECT_FALSE(zelk_fastpath::reference_forced());
  zelk_fastpath::force_reference(true);
  EXPECT_TRUE(zelk_fastpath::reference_forced());
  EXPECT_EQ(zelk_fastpath::pick<fn>(always, 1, ref_fn), ref_fn);
  EXPECT_EQ(zelk_fastpath::pick<fn>(table, 4, ref_fn), ref_fn);
  EXPECT_STREQ(zelk_fastpath::picked_name<fn>(always, 1, ref_fn), "reference");
  EXPECT_EQ(zelk_fastpath::cpu_features(), have);  // the probe is not masked
  // The switch outlives this test, so it must be turned off again; the EXPECT checks above do not
  // return on failure, so this line is still reached.
  zelk_fastpath::force_reference(false);
  EXPECT_EQ(zelk_fastpath::pick<fn>(always, 1, ref_fn), avx2_fn);
}

TEST(FastpathSelect, TailRuleGivesTheLargestMultiple) {
  struct {
    // For example, 47 items at width 16 hold two full vectors, 32 items, and leave 15 for the
    // tail.
    int32_t n, width, part;
  } cases[] = {{0, 16, 0}, {1, 16, 0}, {15, 16, 0}, {16, 16, 16}, {17, 16, 16}, {47, 16, 32}, {48, 16, 48},
               {49, 16, 48}, {7, 8, 0}, {9, 8, 8}, {1000, 1, 1000}};
  for (const auto &c : cases) EXPECT_EQ(zelk_fastpath::vector_part(c.n, c.width), c.part) << c.n << " / " << c.width;
  static_assert(zelk_fastpath::vector_part(33u, 16u) == 32u, "usable in constant expressions");
}

}  // namespace
