// The fast quantised convolution (qconv, every kernel set, every split)
// against its definition (qconv_reference), byte for byte, over random
// shapes and values and a table of edge cases; its inner loops against the
// plain ones; its refusals; concurrent callers.
#include <sched.h>
#include <stdint.h>
#include <stdlib.h>

#include <atomic>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "nnie_qconv.h"
#include "nnie_qconv_fast.h"
#include "zelk_sim_nnie.h"

// Every allocation of the process through operator new (the library's
// included) is counted. GCC cannot see that these replace the global pair.
std::atomic<long> g_allocations{0};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
__attribute__((noinline)) void *operator new(size_t n) {
  g_allocations.fetch_add(1);
  if (void *p = malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
__attribute__((noinline)) void operator delete(void *p) noexcept { free(p); }
__attribute__((noinline)) void operator delete(void *p, size_t) noexcept { free(p); }
#pragma GCC diagnostic pop

namespace {

using namespace zelk_nnie;

const int32_t GUARD = 0x5a5a5a5a;

enum values { V_RANDOM, V_EXTREME, V_SPARSE };

struct layer_data {
  qconv_shape s;
  std::vector<int32_t> block, in;
};

// Weights, biases, shifts and limit of a shape; inputs. V_EXTREME puts
// inputs beyond 16 bits (read saturated), weights at +-127, biases at the
// ends of 32 bits and the shift and limit at their ends.
layer_data make_layer(qconv_shape s, values v, std::mt19937 &rng) {
  auto pick = [&](int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng); };
  s.out_h = qconv_out_size(s.in_h, s.kernel, s.stride, s.pad, s.dilation);
  s.out_w = qconv_out_size(s.in_w, s.kernel, s.stride, s.pad, s.dilation);
  layer_data d;
  d.s = s;
  const size_t nw = static_cast<size_t>(s.out_c) * (s.in_c / s.groups) * s.kernel * s.kernel;
  d.block.resize(qconv_block_words(s));
  for (size_t i = 0; i < nw; ++i) {
    if (v == V_EXTREME) d.block[i] = pick(0, 3) == 0 ? 127 : -127;
    else if (v == V_SPARSE) d.block[i] = pick(0, 3) == 0 ? static_cast<int32_t>(pick(-127, 127)) : 0;
    else d.block[i] = static_cast<int32_t>(pick(-127, 127));
  }
  for (uint32_t oc = 0; oc < s.out_c; ++oc) {
    int32_t &b = d.block[nw + oc];
    int32_t &sh = d.block[nw + s.out_c + oc];
    if (v == V_EXTREME) {
      b = pick(0, 1) ? INT32_MAX : INT32_MIN;
      sh = pick(0, 1) ? 31 : static_cast<int32_t>(pick(0, 2));
    } else {
      b = static_cast<int32_t>(pick(-5000000, 5000000));
      sh = static_cast<int32_t>(pick(0, 31));
    }
  }
  const int32_t limits[] = {1, 7, 32767, 1 << 20, INT32_MAX};
  d.block[nw + 2 * s.out_c] = limits[pick(0, 4)];
  d.in.resize(static_cast<size_t>(s.in_c) * s.in_h * s.in_w);
  for (int32_t &x : d.in) {
    if (v == V_EXTREME) {
      const int32_t ends[] = {INT32_MIN, -32769, -32768, 32767, 32768, INT32_MAX};
      x = ends[pick(0, 5)];
    } else {
      x = static_cast<int32_t>(pick(-40000, 40000));
    }
  }
  return d;
}

std::string describe(const qconv_shape &s) {
  return std::to_string(s.in_c) + "x" + std::to_string(s.in_h) + "x" + std::to_string(s.in_w) + " -> " +
         std::to_string(s.out_c) + "x" + std::to_string(s.out_h) + "x" + std::to_string(s.out_w) + " k" +
         std::to_string(s.kernel) + " s" + std::to_string(s.stride) + " p" + std::to_string(s.pad) + " g" +
         std::to_string(s.groups) + " d" + std::to_string(s.dilation);
}

std::vector<const qconv_kernels *> all_sets() {
  std::vector<const qconv_kernels *> v = {&qconv_kernels_reference};
  for (const qconv_kernels *k : qconv_kernel_sets()) v.push_back(k);
  return v;
}

// Every kernel set, split into 1, 2, 3 and 7 parts, run in turn and on the
// pool, and qconv() itself: the reference's bytes, guards past the end untouched.
void expect_same_bits(const layer_data &d) {
  SCOPED_TRACE(describe(d.s));
  const size_t n = static_cast<size_t>(d.s.out_c) * d.s.out_h * d.s.out_w;
  std::vector<int32_t> ref(n + 4, GUARD);
  qconv_reference(d.s, d.block.data(), d.in.data(), ref.data());
  qconv_prepared p;
  ASSERT_EQ(qconv_prepare(d.s, d.block.data(), &p), 0);
  for (const qconv_kernels *k : all_sets()) {
    SCOPED_TRACE(k->name);
    for (uint32_t parts : {1u, 2u, 3u, 7u})
      for (bool pooled : {false, true}) {
        if (pooled && parts == 1) continue;
        SCOPED_TRACE(testing::Message() << parts << " parts" << (pooled ? " pooled" : ""));
        std::vector<unsigned char> scratch(qconv_scratch_bytes(p, parts) + 16, 0xa5);
        void *base = reinterpret_cast<void *>((reinterpret_cast<uintptr_t>(scratch.data()) + 15) & ~uintptr_t(15));
        std::vector<int32_t> out(n + 4, GUARD);
        ASSERT_EQ(qconv_run(p, d.in.data(), out.data(), *k, parts, base, pooled), 0);
        ASSERT_EQ(out, ref);
      }
  }
  qconv_workspace ws;
  ws.reserve(p);
  std::vector<int32_t> out(n + 4, GUARD);
  ASSERT_EQ(qconv(p, d.in.data(), out.data(), ws), 0);
  ASSERT_EQ(out, ref);
  std::vector<int32_t> own(n + 4, GUARD);
  ASSERT_EQ(qconv(p, d.in.data(), own.data()), 0);
  ASSERT_EQ(own, ref);
}

qconv_shape shape(uint32_t ic, uint32_t h, uint32_t w, uint32_t oc, uint32_t k, uint32_t s, uint32_t pad, uint32_t g,
                  uint32_t dil) {
  qconv_shape r{};
  r.in_c = ic;
  r.in_h = h;
  r.in_w = w;
  r.out_c = oc;
  r.kernel = k;
  r.stride = s;
  r.pad = pad;
  r.groups = g;
  r.dilation = dil;
  return r;
}

TEST(NnieQconvFast, SameBitsAsTheReferenceOverRandomShapes) {
  std::mt19937 rng(1917);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  const uint32_t kernels[] = {1, 3, 5, 7};
  int done = 0;
  for (int round = 0; done < 120 && round < 2000; ++round) {
    const uint32_t k = kernels[pick(0, 3)], st = pick(1, 2), dil = pick(1, 2), pad = pick(0, k);
    const int gmode = pick(0, 2);  // dense, two groups, depthwise (with a multiplier now and then)
    uint32_t ic = pick(1, 70), oc = pick(1, 70), g = 1;
    if (gmode == 1) {
      ic = 2 * pick(1, 35);
      oc = 2 * pick(1, 35);
      g = 2;
    } else if (gmode == 2) {
      g = ic;
      oc = ic * (pick(0, 3) == 0 ? pick(2, 5) : 1);
    }
    const uint32_t h = pick(1, 21), w = 2 * pick(0, 11) + 1;  // odd widths
    const qconv_shape s = shape(ic, h, w, oc, k, st, pad, g, dil);
    if (qconv_out_size(h, k, st, pad, dil) == 0 || qconv_out_size(w, k, st, pad, dil) == 0) continue;
    // Products of one case bounded, so the reference stays quick under emulation.
    const uint64_t macs = uint64_t(oc) * (ic / g) * k * k * qconv_out_size(h, k, st, pad, dil) *
                          qconv_out_size(w, k, st, pad, dil);
    if (macs > 400000) continue;
    const values v = round % 5 == 0 ? V_EXTREME : (round % 7 == 0 ? V_SPARSE : V_RANDOM);
    expect_same_bits(make_layer(s, v, rng));
    if (HasFatalFailure()) return;
    ++done;
  }
  EXPECT_EQ(done, 120);
}

struct edge_case {
  const char *what;
  qconv_shape s;
  values v;
};

TEST(NnieQconvFast, SameBitsAsTheReferenceOnEdgeCases) {
  const edge_case cases[] = {
      // 32-bit lanes widened: more than one block of tap pairs, all products at their largest.
      {"1x1 over 1100 channels", shape(1100, 3, 5, 6, 1, 1, 0, 1, 1), V_EXTREME},
      {"3x3 over 70 channels", shape(70, 5, 7, 9, 3, 1, 1, 1, 1), V_EXTREME},
      {"1x1 stride 2", shape(600, 7, 9, 5, 1, 2, 0, 1, 1), V_RANDOM},
      {"1x1 padded", shape(9, 4, 6, 7, 1, 1, 2, 1, 1), V_RANDOM},
      {"depthwise 3x3 stride 2", shape(16, 17, 21, 16, 3, 2, 1, 16, 1), V_EXTREME},
      {"depthwise multiplier 3", shape(5, 9, 11, 15, 3, 1, 1, 5, 2), V_RANDOM},
      {"depthwise 23x23: more taps than the direct loops take", shape(3, 24, 25, 3, 23, 1, 11, 3, 1), V_EXTREME},
      {"two groups of 4 outputs and more", shape(12, 8, 9, 10, 3, 1, 1, 2, 1), V_RANDOM},
      {"pad beyond the kernel", shape(3, 4, 5, 5, 3, 2, 5, 1, 1), V_RANDOM},
      {"kernel the size of the input", shape(7, 7, 7, 33, 7, 1, 0, 1, 1), V_RANDOM},
      {"one row, one column", shape(4, 1, 1, 5, 1, 1, 0, 1, 1), V_EXTREME},
      {"dilation 2 stride 2 kernel 5", shape(6, 19, 23, 7, 5, 2, 3, 1, 2), V_SPARSE},
      {"wide rows", shape(3, 5, 301, 8, 3, 1, 1, 1, 1), V_RANDOM},
      {"positions beyond one chunk, odd taps", shape(1, 40, 47, 21, 3, 2, 0, 1, 1), V_EXTREME},
  };
  std::mt19937 rng(5);
  for (const edge_case &c : cases) {
    SCOPED_TRACE(c.what);
    expect_same_bits(make_layer(c.s, c.v, rng));
    if (HasFatalFailure()) return;
  }
}

// Each shift from 0 to 31 on sums that reach the 64-bit range of the
// accumulator's rounding (bias at its ends) and on small sums of both signs.
TEST(NnieQconvFast, EveryShift) {
  std::mt19937 rng(31);
  for (int32_t sh = 0; sh <= 31; ++sh) {
    SCOPED_TRACE(sh);
    layer_data d = make_layer(shape(3, 6, 7, 8, 3, 1, 1, 1, 1), sh % 2 ? V_EXTREME : V_RANDOM, rng);
    const size_t nw = static_cast<size_t>(8) * 3 * 9;
    for (uint32_t oc = 0; oc < 8; ++oc) d.block[nw + 8 + oc] = sh;
    d.block[nw + 16] = INT32_MAX;
    expect_same_bits(d);
    if (HasFatalFailure()) return;
  }
}

// The inner loops of every vector set against the plain ones.
TEST(NnieQconvFast, VectorLoopsMatchThePlainLoops) {
  std::mt19937 rng(8);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  const qconv_kernels &c = qconv_kernels_reference;
  ASSERT_EQ(c.nr, 8u);
  for (const qconv_kernels *k : qconv_kernel_sets()) {
    SCOPED_TRACE(k->name);
    for (int round = 0; round < 40; ++round) {
      const bool extreme = round % 3 == 0;
      auto v16 = [&]() { return static_cast<int16_t>(extreme ? (pick(0, 1) ? -32768 : 32767) : pick(-32768, 32767)); };
      auto w8 = [&]() { return static_cast<int16_t>(extreme ? (pick(0, 1) ? -127 : 127) : pick(-127, 127)); };
      // Tiles, up to the most pairs a block holds: the plain 8-column tile on each 8 columns.
      const uint32_t pairs = round == 0 ? QCONV_PAIRS_PER_BLOCK : pick(1, QCONV_PAIRS_PER_BLOCK);
      const size_t bstride = 2 * k->nr + 2 * 16 * pick(0, 2);
      std::vector<int16_t> a(2 * QCONV_MR * pairs), b(pairs * bstride);
      for (int16_t &x : a) x = w8();
      for (int16_t &x : b) x = v16();
      if (round == 0) {  // every product at its largest, of one sign
        for (int16_t &x : a) x = -127;
        for (int16_t &x : b) x = -32768;
      }
      std::vector<int32_t> got(QCONV_MR * k->nr), want(QCONV_MR * k->nr), half(QCONV_MR * 8);
      k->tile(a.data(), b.data(), bstride, pairs, got.data());
      for (uint32_t h = 0; h < k->nr / 8; ++h) {
        c.tile(a.data(), b.data() + 16 * h, bstride, pairs, half.data());
        for (uint32_t m = 0; m < QCONV_MR; ++m)
          for (uint32_t x = 0; x < 8; ++x) want[m * k->nr + 8 * h + x] = half[m * 8 + x];
      }
      ASSERT_EQ(got, want) << "tile, " << pairs << " pairs";
      if (round == 0) {
        ASSERT_EQ(got[0], 2 * 256 * 32768 * 127);
      }
      // Zips, saturation and tap sums at lengths around the vector widths.
      const uint32_t n = pick(0, 53);
      std::vector<int16_t> r0(n), r1(n);
      for (int16_t &x : r0) x = v16();
      for (int16_t &x : r1) x = v16();
      for (bool second : {true, false}) {
        std::vector<int16_t> zg(2 * n + 3, 7), zw(2 * n + 3, 7);
        k->zip(r0.data(), second ? r1.data() : nullptr, n, zg.data());
        c.zip(r0.data(), second ? r1.data() : nullptr, n, zw.data());
        ASSERT_EQ(zg, zw) << "zip, n " << n;
      }
      std::vector<int32_t> wide(n);
      for (int32_t &x : wide) x = extreme ? (pick(0, 1) ? INT32_MIN + pick(0, 3) : INT32_MAX - pick(0, 3)) : pick(-70000, 70000);
      std::vector<int16_t> sg(n + 3, 7), sw(n + 3, 7);
      k->sat16(wide.data(), sg.data(), n);
      c.sat16(wide.data(), sw.data(), n);
      ASSERT_EQ(sg, sw) << "sat16, n " << n;
      std::vector<int32_t> wide2(2 * n);
      for (int32_t &x : wide2) x = extreme ? (pick(0, 1) ? INT32_MIN + pick(0, 3) : INT32_MAX - pick(0, 3)) : pick(-70000, 70000);
      std::vector<int16_t> eg(n + 3, 7), og(n + 3, 7), ew(n + 3, 7), ow(n + 3, 7);
      k->deal2(wide2.data(), eg.data(), og.data(), n);
      c.deal2(wide2.data(), ew.data(), ow.data(), n);
      ASSERT_EQ(eg, ew) << "deal2 even, n " << n;
      ASSERT_EQ(og, ow) << "deal2 odd, n " << n;
      const uint32_t taps = round == 1 ? 2 * QCONV_PAIRS_PER_BLOCK : pick(1, 50);
      std::vector<std::vector<int16_t>> rows(taps, std::vector<int16_t>(n + 1));
      std::vector<const int16_t *> ptr(taps);
      std::vector<int16_t> tw(taps);
      for (uint32_t t = 0; t < taps; ++t) {
        for (int16_t &x : rows[t]) x = round == 1 ? -32768 : v16();
        ptr[t] = rows[t].data();
        tw[t] = round == 1 ? -127 : w8();
      }
      std::vector<int32_t> tg(n + 2, GUARD), tw2(n + 2, GUARD);
      k->taps(ptr.data(), tw.data(), taps, n, tg.data());
      c.taps(ptr.data(), tw.data(), taps, n, tw2.data());
      ASSERT_EQ(tg, tw2) << "taps " << taps << ", n " << n;
      // The last step, on sums and biases up to the ends of 32 bits, every shift, small and large limits.
      std::vector<int32_t> sums(n);
      for (int32_t &x : sums)
        x = extreme ? (pick(0, 1) ? INT32_MIN + pick(0, 2) : INT32_MAX - pick(0, 2)) : pick(-3000000, 3000000);
      const int32_t bias = extreme ? (pick(0, 1) ? INT32_MIN : INT32_MAX) : pick(-100000, 100000);
      const int32_t limit = pick(0, 2) == 0 ? INT32_MAX : pick(1, 70000);
      for (int32_t sh = 0; sh <= 31; ++sh) {
        std::vector<int32_t> fg(n + 2, GUARD), fw(n + 2, GUARD);
        k->finish(sums.data(), n, bias, sh, limit, fg.data());
        c.finish(sums.data(), n, bias, sh, limit, fw.data());
        ASSERT_EQ(fg, fw) << "finish, shift " << sh << ", limit " << limit << ", n " << n;
      }
    }
  }
}

TEST(NnieQconvFast, VectorSetsFollowTheCpuAndTheBuild) {
#if defined(__x86_64__)
  // SSE2 is part of x86-64; AVX2 is picked exactly when the CPU has it.
  ASSERT_NE(qconv_kernels_sse2(), nullptr);
  ASSERT_NE(qconv_kernels_avx2(), nullptr);
  EXPECT_EQ(qconv_kernels_neon(), nullptr);
  __builtin_cpu_init();
  const bool avx2 = __builtin_cpu_supports("avx2") != 0;
  EXPECT_EQ((zelk_fastpath::cpu_features() & zelk_fastpath::CPU_AVX2) != 0, avx2);
  EXPECT_STREQ(qconv_best_kernels().name, avx2 ? "avx2" : "sse2");
  EXPECT_EQ(qconv_kernel_sets().size(), avx2 ? 2u : 1u);
#elif defined(__ARM_NEON) || defined(__ARM_NEON__)
  ASSERT_NE(qconv_kernels_neon(), nullptr);
  EXPECT_EQ(qconv_kernels_sse2(), nullptr);
  EXPECT_STREQ(qconv_best_kernels().name, "neon");
  EXPECT_EQ(qconv_kernel_sets().size(), 1u);
#else
  GTEST_SKIP() << "no vector set on this target";
#endif
  // Forced references (the engine's switch): the reference set, whatever the CPU.
  zelk_sim_nnie_set_reference(1);
  EXPECT_EQ(zelk_sim_nnie_reference(), 1);
  EXPECT_EQ(&qconv_best_kernels(), &qconv_kernels_reference);
  zelk_sim_nnie_set_reference(0);
  EXPECT_EQ(zelk_sim_nnie_reference(), 0);
  EXPECT_NE(&qconv_best_kernels(), &qconv_kernels_reference);
}

TEST(NnieQconvFast, RefusesInvalidLayers) {
  std::mt19937 rng(2);
  const layer_data good = make_layer(shape(4, 6, 6, 6, 3, 1, 1, 2, 1), V_RANDOM, rng);
  const size_t nw = static_cast<size_t>(6) * 2 * 9;
  qconv_prepared p;
  ASSERT_EQ(qconv_prepare(good.s, good.block.data(), &p), 0);
  struct bad {
    const char *what;
    size_t word;  // changed word of the block, or SIZE_MAX
    int32_t value;
    qconv_shape s;
  };
  qconv_shape groups3 = good.s, wrong_h = good.s, no_stride = good.s;
  groups3.groups = 3;
  wrong_h.out_h += 1;
  no_stride.stride = 0;
  const bad cases[] = {
      {"weight 128", 5, 128, good.s},
      {"weight -128", nw - 1, -128, good.s},
      {"shift 32", nw + 6 + 2, 32, good.s},
      {"shift -1", nw + 6, -1, good.s},
      {"limit 0", nw + 12, 0, good.s},
      {"groups not dividing the channels", SIZE_MAX, 0, groups3},
      {"output height not the shape's", SIZE_MAX, 0, wrong_h},
      {"stride 0", SIZE_MAX, 0, no_stride},
  };
  for (const bad &b : cases) {
    SCOPED_TRACE(b.what);
    std::vector<int32_t> block = good.block;
    if (b.word != SIZE_MAX) block[b.word] = b.value;
    EXPECT_EQ(qconv_prepare(b.s, block.data(), &p), -1);
  }
  EXPECT_EQ(qconv_prepare(good.s, nullptr, &p), -1);
  // A plane of 2^32 - 2^17 + 1 positions: more than the loops count.
  qconv_shape huge = shape(1, 65535, 65535, 1, 1, 1, 0, 1, 1);
  huge.out_h = huge.out_w = 65535;
  const int32_t block[] = {1, 0, 0, 1};  // weight, bias, shift, limit
  EXPECT_EQ(qconv_prepare(huge, block, &p), -1);
  qconv_shape fits = shape(1, 3, 3, 1, 1, 1, 0, 1, 1);
  fits.out_h = fits.out_w = 3;
  EXPECT_EQ(qconv_prepare(fits, block, &p), 0);
}

TEST(NnieQconvFast, RunWithoutWorkspaceIsRefused) {
  std::mt19937 rng(3);
  const layer_data d = make_layer(shape(8, 9, 9, 8, 3, 1, 1, 1, 1), V_RANDOM, rng);
  qconv_prepared p;
  ASSERT_EQ(qconv_prepare(d.s, d.block.data(), &p), 0);
  const size_t n = static_cast<size_t>(8) * 9 * 9;
  std::vector<int32_t> out(n, GUARD);
  qconv_workspace none;
  EXPECT_EQ(qconv(p, d.in.data(), out.data(), none), -1);
  EXPECT_EQ(out, std::vector<int32_t>(n, GUARD));
  // A workspace reserved for a smaller layer is refused as well.
  const layer_data small = make_layer(shape(1, 3, 3, 1, 1, 1, 0, 1, 1), V_RANDOM, rng);
  qconv_prepared ps;
  ASSERT_EQ(qconv_prepare(small.s, small.block.data(), &ps), 0);
  qconv_workspace tiny;
  tiny.reserve(ps, 1);
  EXPECT_EQ(qconv(p, d.in.data(), out.data(), tiny), -1);
  EXPECT_EQ(out, std::vector<int32_t>(n, GUARD));
  qconv_workspace ws;
  ws.reserve(p);
  EXPECT_EQ(qconv(p, nullptr, out.data(), ws), -1);
  EXPECT_EQ(qconv_run(p, d.in.data(), out.data(), qconv_kernels_reference, 1, nullptr, false), -1);
}

// The pool follows the worker setting; several threads convolving at once
// (taking turns on the pool, running alone, waiting), in workspaces of
// their own and in the scratch qconv_prepare reserved, all get the
// reference's bytes.
TEST(NnieQconvFast, WorkerSettingAndConcurrentCallers) {
  std::mt19937 rng(4);
  std::vector<layer_data> layers;
  layers.push_back(make_layer(shape(32, 20, 24, 40, 3, 1, 1, 1, 1), V_RANDOM, rng));
  layers.push_back(make_layer(shape(24, 19, 23, 24, 3, 2, 1, 24, 1), V_EXTREME, rng));
  layers.push_back(make_layer(shape(300, 6, 7, 20, 1, 1, 0, 1, 1), V_RANDOM, rng));
  std::vector<qconv_prepared> prep(layers.size());
  std::vector<std::vector<int32_t>> ref(layers.size());
  for (size_t i = 0; i < layers.size(); ++i) {
    const qconv_shape &s = layers[i].s;
    ASSERT_EQ(qconv_prepare(s, layers[i].block.data(), &prep[i]), 0);
    ref[i].resize(static_cast<size_t>(s.out_c) * s.out_h * s.out_w);
    qconv_reference(s, layers[i].block.data(), layers[i].in.data(), ref[i].data());
  }
  const uint32_t before = qconv_workers();
  for (uint32_t workers : {1u, 2u, 5u}) {
    qconv_set_workers(workers);
    ASSERT_EQ(qconv_workers(), workers);
    // Eight callers: four without a workspace of their own, more than the
    // pool and its two reserved scratch areas serve at once.
    std::vector<std::thread> threads;
    std::vector<int> failures(8, 0);
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&, t]() {
        qconv_workspace ws;
        for (const qconv_prepared &p : prep) ws.reserve(p);
        for (int rep = 0; rep < 15; ++rep) {
          const size_t i = (t + rep) % layers.size();
          std::vector<int32_t> out(ref[i].size(), GUARD);
          const int r = t % 2 ? qconv(prep[i], layers[i].in.data(), out.data())
                              : qconv(prep[i], layers[i].in.data(), out.data(), ws);
          if (r != 0 || out != ref[i]) ++failures[t];
        }
      });
    for (std::thread &th : threads) th.join();
    EXPECT_EQ(failures, std::vector<int>(8, 0)) << workers << " workers";
  }
  qconv_set_workers(before);
  EXPECT_EQ(qconv_workers(), before);
}

// The network engine's worker setting is the convolutions' thread count too.
TEST(NnieQconvFast, FollowsTheEnginesWorkerSetting) {
  const uint32_t before = zelk_sim_nnie_workers();
  zelk_sim_nnie_set_workers(3);
  EXPECT_EQ(qconv_workers(), 3u);
  zelk_sim_nnie_set_workers(1);
  EXPECT_EQ(qconv_workers(), 1u);
  zelk_sim_nnie_set_workers(0);  // the default
  EXPECT_EQ(qconv_workers(), zelk_sim_nnie_workers());
  zelk_sim_nnie_set_workers(before);
  EXPECT_EQ(qconv_workers(), before);
}

// By default the engine has as many workers as the cores the process may
// run on: under a one-core affinity, one (unless ZELK_SIM_WORKERS says otherwise).
TEST(NnieQconvFast, DefaultWorkersFollowTheCpuAffinity) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof(all), &all), 0);
  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
  const uint32_t before = zelk_sim_nnie_workers();
  zelk_sim_nnie_set_workers(0);
  const char *env = getenv("ZELK_SIM_WORKERS");
  const uint32_t want = env != nullptr && atoi(env) > 0 ? static_cast<uint32_t>(atoi(env)) : 1u;
  EXPECT_EQ(zelk_sim_nnie_workers(), want);
  EXPECT_EQ(qconv_workers(), want);
  ASSERT_EQ(sched_setaffinity(0, sizeof(all), &all), 0);
  zelk_sim_nnie_set_workers(0);
  const uint32_t cores = static_cast<uint32_t>(CPU_COUNT(&all));
  EXPECT_EQ(zelk_sim_nnie_workers(), env != nullptr && atoi(env) > 0 ? want : cores);
  zelk_sim_nnie_set_workers(before);
}

// Runs allocate nothing: the weights are packed and the scratch reserved by
// qconv_prepare (or a workspace's reserve), the pool's threads started.
TEST(NnieQconvFast, RunsAllocateNothing) {
  std::mt19937 rng(6);
  std::vector<layer_data> layers;
  layers.push_back(make_layer(shape(64, 20, 24, 48, 3, 1, 1, 1, 1), V_RANDOM, rng));   // split across the pool
  layers.push_back(make_layer(shape(600, 5, 6, 8, 3, 2, 1, 1, 1), V_RANDOM, rng));     // 64-bit sums
  layers.push_back(make_layer(shape(32, 30, 31, 32, 3, 2, 1, 32, 1), V_RANDOM, rng));  // depthwise
  std::vector<qconv_prepared> prep(layers.size());
  qconv_workspace ws;
  std::vector<std::vector<int32_t>> out(layers.size());
  for (size_t i = 0; i < layers.size(); ++i) {
    ASSERT_EQ(qconv_prepare(layers[i].s, layers[i].block.data(), &prep[i]), 0);
    ws.reserve(prep[i]);
    out[i].resize(static_cast<size_t>(layers[i].s.out_c) * layers[i].s.out_h * layers[i].s.out_w);
  }
  const long before = g_allocations.load();
  int failures = 0;
  for (int rep = 0; rep < 5; ++rep)
    for (size_t i = 0; i < layers.size(); ++i) {
      failures += qconv(prep[i], layers[i].in.data(), out[i].data()) != 0;
      failures += qconv(prep[i], layers[i].in.data(), out[i].data(), ws) != 0;
    }
  const long during = g_allocations.load() - before;
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(during, 0);
}

}  // namespace
