// The memory simulator: addresses, registry checks, the cache model and the
// control interface.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <map>
#include <random>
#include <vector>

#include "hi_mpi_sys.h"
#include "zelk_sim_mmz.h"

namespace {

struct Mmz : ::testing::Test {
  void SetUp() override { zelk_sim_mmz_reset(); }
  void TearDown() override {
    EXPECT_EQ(zelk_sim_mmz_live_blocks(nullptr, 0), 0u) << "a test leaked a block";
    zelk_sim_mmz_reset();
  }
};

// Tests of the cache model itself, which assert that an unflushed write stays
// where it is: eviction (ZELK_SIM_EVICT over the whole suite) would write
// lines back at random moments, so it is off for them.
struct MmzCache : Mmz {
  void SetUp() override {
    Mmz::SetUp();
    zelk_sim_mmz_set_eviction(0, 0);
  }
};

constexpr uint64_t kPage = ZELK_SIM_MMZ_PAGE;
constexpr uint64_t kMiB = 1u << 20;

uint64_t page_span(uint64_t len) { return (len + kPage - 1) / kPage * kPage; }

struct Held {
  HI_U64 phys;
  void *virt;
  uint32_t len;
  uint8_t fill;
};

// Every live block of the registry against the blocks a test holds: the same
// set, no two sharing a page, each still holding what was written into it.
void expect_registry_matches(const std::vector<Held> &held) {
  std::vector<zelk_sim_mmz_block> live(held.size() + 4);
  const uint32_t n = zelk_sim_mmz_live_blocks(live.data(), static_cast<uint32_t>(live.size()));
  ASSERT_EQ(n, held.size());
  live.resize(n);
  for (uint32_t i = 1; i < n; ++i)
    EXPECT_GE(live[i].phys, live[i - 1].phys + page_span(live[i - 1].size)) << "blocks " << i - 1 << " and " << i << " share addresses";
  for (const Held &h : held) {
    auto it = std::find_if(live.begin(), live.end(), [&](const zelk_sim_mmz_block &b) { return b.phys == h.phys; });
    ASSERT_NE(it, live.end()) << "a block the allocator returned is not in the registry";
    EXPECT_EQ(it->virt, h.virt);
    EXPECT_EQ(it->size, h.len);
    const uint8_t *p = static_cast<const uint8_t *>(h.virt);
    EXPECT_TRUE(std::all_of(p, p + h.len, [&](uint8_t c) { return c == h.fill; })) << "block at " << std::hex << h.phys;
  }
}

TEST_F(Mmz, BlocksArePageAlignedWithDistinct32BitAddresses) {
  HI_U64 p1 = 0, p2 = 0;
  void *v1 = nullptr, *v2 = nullptr;
  ASSERT_EQ(HI_MPI_SYS_MmzAlloc(&p1, &v1, nullptr, nullptr, 100), 0);
  ASSERT_EQ(HI_MPI_SYS_MmzAlloc_Cached(&p2, &v2, nullptr, nullptr, 5000), 0);
  EXPECT_EQ(p1 % ZELK_SIM_MMZ_PAGE, 0u);
  EXPECT_EQ(p2 % ZELK_SIM_MMZ_PAGE, 0u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(v1) % ZELK_SIM_MMZ_PAGE, 0u);
  EXPECT_LE(p2 + 5000, 0xFFFFFFFFull);
  EXPECT_GE(p2, p1 + 100);
  zelk_sim_mmz_block blocks[4];
  ASSERT_EQ(zelk_sim_mmz_live_blocks(blocks, 4), 2u);
  EXPECT_EQ(blocks[0].phys, p1);
  EXPECT_EQ(blocks[0].cached, 0);
  EXPECT_EQ(blocks[1].size, 5000u);
  EXPECT_EQ(blocks[1].cached, 1);
  EXPECT_EQ(HI_MPI_SYS_MmzFree(p1, v1), 0);
  EXPECT_EQ(HI_MPI_SYS_MmzFree(p2, v2), 0);
  zelk_sim_mmz_counters c;
  zelk_sim_mmz_get_counters(&c);
  EXPECT_EQ(c.allocs, 2u);
  EXPECT_EQ(c.allocs_cached, 1u);
  EXPECT_EQ(c.frees, 2u);
  EXPECT_EQ(c.bytes_live, 0u);
}

TEST_F(Mmz, FreeingUnknownOrFreedBlocksFails) {
  HI_U64 p = 0;
  void *v = nullptr;
  ASSERT_EQ(HI_MPI_SYS_MmzAlloc(&p, &v, nullptr, nullptr, 64), 0);
  EXPECT_NE(HI_MPI_SYS_MmzFree(p + 4096, v), 0);          // unknown address
  EXPECT_NE(HI_MPI_SYS_MmzFree(p, static_cast<char *>(v) + 1), 0);  // wrong CPU address
  EXPECT_EQ(HI_MPI_SYS_MmzFree(p, v), 0);
  EXPECT_NE(HI_MPI_SYS_MmzFree(p, v), 0);                 // double free
  EXPECT_EQ(zelk_sim_mmz_engine_view(p, 1), nullptr);     // stale address reaches nothing
  zelk_sim_mmz_counters c;
  zelk_sim_mmz_get_counters(&c);
  EXPECT_EQ(c.free_failures, 3u);
}

TEST_F(Mmz, FlushOutsideTheBlockFails) {
  HI_U64 p = 0;
  void *v = nullptr;
  ASSERT_EQ(HI_MPI_SYS_MmzAlloc_Cached(&p, &v, nullptr, nullptr, 256), 0);
  EXPECT_EQ(HI_MPI_SYS_MmzFlushCache(p, v, 256), 0);
  EXPECT_NE(HI_MPI_SYS_MmzFlushCache(p, v, 257), 0);
  EXPECT_NE(HI_MPI_SYS_MmzFlushCache(p + 8, v, 8), 0);  // addresses that do not correspond
  EXPECT_EQ(HI_MPI_SYS_MmzFlushCache(p + 8, static_cast<char *>(v) + 8, 8), 0);
  EXPECT_NE(HI_MPI_SYS_MmzFlushCache(0x1000, v, 8), 0);
  EXPECT_EQ(HI_MPI_SYS_MmzFree(p, v), 0);
}

TEST_F(MmzCache, EnginesSeeCachedCpuWritesOnlyAfterAFlush) {
  HI_U64 p = 0;
  void *v = nullptr;
  ASSERT_EQ(HI_MPI_SYS_MmzAlloc_Cached(&p, &v, nullptr, nullptr, 256), 0);
  uint8_t *cpu = static_cast<uint8_t *>(v);
  uint8_t *eng = zelk_sim_mmz_engine_view(p, 256);
  ASSERT_NE(eng, nullptr);
  std::memset(cpu, 7, 256);
  EXPECT_EQ(eng[0], 0) << "unflushed CPU write reached the engine";
  ASSERT_EQ(HI_MPI_SYS_MmzFlushCache(p, v, 256), 0);
  EXPECT_EQ(eng[255], 7);
  // Engine output stays invisible until a flush invalidates the lines.
  std::memset(eng, 9, 256);
  EXPECT_EQ(cpu[0], 7);
  ASSERT_EQ(HI_MPI_SYS_MmzFlushCache(p, v, 0 + 256), 0);
  EXPECT_EQ(cpu[0], 9);
  EXPECT_EQ(HI_MPI_SYS_MmzFree(p, v), 0);
}

TEST_F(MmzCache, DirtyLineFlushedAfterAnEngineWriteOverwritesIt) {
  HI_U64 p = 0;
  void *v = nullptr;
  ASSERT_EQ(HI_MPI_SYS_MmzAlloc_Cached(&p, &v, nullptr, nullptr, 128), 0);
  uint8_t *cpu = static_cast<uint8_t *>(v);
  uint8_t *eng = zelk_sim_mmz_engine_view(p, 128);
  cpu[3] = 1;                 // dirties line 0 only
  std::memset(eng, 5, 128);   // engine writes both lines
  ASSERT_EQ(HI_MPI_SYS_MmzFlushCache(p, v, 128), 0);
  EXPECT_EQ(eng[3], 1) << "the dirty line is written back over the engine's data";
  EXPECT_EQ(eng[0], 0);
  EXPECT_EQ(cpu[64], 5) << "the clean line is refilled with the engine's data";
  EXPECT_EQ(HI_MPI_SYS_MmzFree(p, v), 0);
}

TEST_F(Mmz, UncachedBlocksAreCoherent) {
  HI_U64 p = 0;
  void *v = nullptr;
  ASSERT_EQ(HI_MPI_SYS_MmzAlloc(&p, &v, nullptr, nullptr, 64), 0);
  static_cast<uint8_t *>(v)[10] = 42;
  EXPECT_EQ(zelk_sim_mmz_engine_view(p + 10, 1)[0], 42);
  EXPECT_EQ(zelk_sim_mmz_cpu_address(p + 10), static_cast<uint8_t *>(v) + 10);
  EXPECT_EQ(zelk_sim_mmz_engine_view(p, 65), nullptr) << "range past the block";
  EXPECT_EQ(HI_MPI_SYS_MmzFree(p, v), 0);
}

TEST_F(Mmz, InjectedFailuresHitTheNthCall) {
  HI_U64 p[3] = {};
  void *v[3] = {};
  zelk_sim_mmz_fail_alloc(2, static_cast<int32_t>(0xA002800C));
  EXPECT_EQ(HI_MPI_SYS_MmzAlloc(&p[0], &v[0], nullptr, nullptr, 16), 0);
  EXPECT_EQ(HI_MPI_SYS_MmzAlloc(&p[1], &v[1], nullptr, nullptr, 16), static_cast<HI_S32>(0xA002800C));
  EXPECT_EQ(HI_MPI_SYS_MmzAlloc(&p[2], &v[2], nullptr, nullptr, 16), 0);
  zelk_sim_mmz_fail_flush(1, 123);
  EXPECT_EQ(HI_MPI_SYS_MmzFlushCache(p[0], v[0], 16), 123);
  EXPECT_EQ(HI_MPI_SYS_MmzFlushCache(p[0], v[0], 16), 0);
  zelk_sim_mmz_counters c;
  zelk_sim_mmz_get_counters(&c);
  EXPECT_EQ(c.allocs, 2u);
  EXPECT_EQ(c.alloc_failures, 1u);
  EXPECT_EQ(c.flushes, 1u);
  EXPECT_EQ(c.flush_failures, 1u);
  EXPECT_EQ(HI_MPI_SYS_MmzFree(p[0], v[0]), 0);
  EXPECT_EQ(HI_MPI_SYS_MmzFree(p[2], v[2]), 0);
}


// The flush copies only the lines it changes, a line at a time as it
// compares them; this replays random CPU writes, engine writes and flushes of
// random ranges on blocks of random sizes against the cache model written
// line by line (a dirty line is written back, then every line of the range
// is refilled from memory) and compares both views after every step.
TEST_F(MmzCache, FlushMatchesTheLineByLineModelOverRandomOperations) {
  std::mt19937 rng(20261218);
  auto below = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  const uint32_t L = ZELK_SIM_CACHE_LINE;
  for (int round = 0; round < 12; ++round) {
    const uint32_t size = 1 + below(20 * L);  // a short last line too
    HI_U64 phys = 0;
    void *virt = nullptr;
    ASSERT_EQ(HI_MPI_SYS_MmzAlloc_Cached(&phys, &virt, nullptr, nullptr, size), 0);
    uint8_t *cpu = static_cast<uint8_t *>(virt);
    uint8_t *mem = zelk_sim_mmz_engine_view(phys, size);
    ASSERT_NE(mem, nullptr);
    std::vector<uint8_t> m_cpu(size, 0), m_mem(size, 0), m_clean(size, 0);
    for (int step = 0; step < 300; ++step) {
      const uint32_t off = below(size);
      const uint32_t len = 1 + below(size - off);
      // Few distinct values, so writes often leave a line as it was.
      const uint8_t value = static_cast<uint8_t>(below(3));
      switch (below(3)) {
        case 0:  // the CPU writes a run
          for (uint32_t i = off; i < off + len; ++i) cpu[i] = m_cpu[i] = static_cast<uint8_t>(value + (i & 1));
          break;
        case 1:  // an engine writes a run
          for (uint32_t i = off; i < off + len; ++i) mem[i] = m_mem[i] = static_cast<uint8_t>(value * 3 + (i & 1));
          break;
        default: {  // a flush of the range, in the model line by line
          ASSERT_EQ(HI_MPI_SYS_MmzFlushCache(phys + off, cpu + off, len), 0);
          const uint32_t first = off / L * L;
          const uint32_t end = std::min(size, (off + len + L - 1) / L * L);
          for (uint32_t line = first; line < end; line += L) {
            const uint32_t n = std::min(L, end - line);
            if (memcmp(&m_cpu[line], &m_clean[line], n) != 0) {
              memcpy(&m_mem[line], &m_cpu[line], n);
              memcpy(&m_clean[line], &m_cpu[line], n);
            }
            memcpy(&m_cpu[line], &m_mem[line], n);
            memcpy(&m_clean[line], &m_mem[line], n);
          }
        }
      }
      ASSERT_EQ(memcmp(cpu, m_cpu.data(), size), 0) << "CPU view, size " << size << " step " << step;
      ASSERT_EQ(memcmp(mem, m_mem.data(), size), 0) << "memory, size " << size << " step " << step;
    }
    ASSERT_EQ(HI_MPI_SYS_MmzFree(phys, virt), 0);
  }
}

// Once the search has come round to the zone's base, blocks are placed only
// in gaps between live blocks: a block at the base and one near the top stay
// live while the allocations wrap. Each block returned must be in the
// registry, alone on its pages and usable; the last allocation, for which
// no gap is left, fails with NOMEM.
TEST_F(Mmz, AllocationsAfterTheWrapAvoidLiveBlocks) {
  zelk_sim_mmz_set_zone_size(16 * kMiB);
  const HI_U64 base = ZELK_SIM_MMZ_BASE;
  std::vector<Held> held;
  auto alloc = [&](uint32_t len, uint8_t fill) {
    Held h{0, nullptr, len, fill};
    const HI_S32 r = HI_MPI_SYS_MmzAlloc(&h.phys, &h.virt, nullptr, nullptr, len);
    if (r == 0) {
      std::memset(h.virt, fill, len);
      held.push_back(h);
    }
    return r;
  };
  ASSERT_EQ(alloc(100, 1), 0);  // the block at the base
  EXPECT_EQ(held[0].phys, base);
  ASSERT_EQ(alloc(6 * kMiB, 2), 0);  // two fillers, freed
  ASSERT_EQ(alloc(6 * kMiB, 3), 0);
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(HI_MPI_SYS_MmzFree(held.back().phys, held.back().virt), 0);
    held.pop_back();
  }
  ASSERT_EQ(alloc(3 * kMiB, 4), 0);  // near the top
  EXPECT_EQ(held[1].phys, base + kPage + 12 * kMiB);
  ASSERT_EQ(alloc(2 * kMiB, 5), 0);  // does not fit above: wraps to the gap after the first block
  EXPECT_EQ(held[2].phys, base + kPage);
  ASSERT_EQ(alloc(6 * kMiB, 6), 0);
  ASSERT_EQ(alloc(4 * kMiB, 7), 0);  // ends where the block near the top starts
  ASSERT_EQ(alloc(kMiB / 2, 8), 0);  // goes above the block near the top
  EXPECT_EQ(held.back().phys, base + kPage + 15 * kMiB);
  expect_registry_matches(held);
  HI_U64 p = 0;
  void *v = nullptr;
  EXPECT_EQ(HI_MPI_SYS_MmzAlloc(&p, &v, nullptr, nullptr, kMiB), HI_ERR_SYS_NOMEM) << "no gap of 1 MiB is left";
  expect_registry_matches(held);
  zelk_sim_mmz_counters c;
  zelk_sim_mmz_get_counters(&c);
  EXPECT_EQ(c.allocs, 8u);
  EXPECT_EQ(c.alloc_failures, 1u);
  uint64_t bytes = 0;
  for (const Held &h : held) bytes += h.len;
  EXPECT_EQ(c.bytes_live, bytes);
  for (const Held &h : held) EXPECT_EQ(HI_MPI_SYS_MmzFree(h.phys, h.virt), 0);
}

// A freed range is not handed out again while a gap lies ahead of the last
// block placed, so a stale physical address reaches nothing.
TEST_F(Mmz, FreedRangeIsNotReusedAtOnce) {
  HI_U64 p1 = 0, p2 = 0;
  void *v1 = nullptr, *v2 = nullptr;
  ASSERT_EQ(HI_MPI_SYS_MmzAlloc(&p1, &v1, nullptr, nullptr, 8192), 0);
  ASSERT_EQ(HI_MPI_SYS_MmzFree(p1, v1), 0);
  ASSERT_EQ(HI_MPI_SYS_MmzAlloc(&p2, &v2, nullptr, nullptr, 8192), 0);
  EXPECT_GE(p2, p1 + 8192);
  EXPECT_EQ(zelk_sim_mmz_engine_view(p1, 1), nullptr);
  EXPECT_EQ(HI_MPI_SYS_MmzFree(p2, v2), 0);
}

// The allocator against an interval model over a long random sequence of
// allocations (cached and uncached, sizes from one byte to a megabyte and
// whole pages) and frees in a small zone, in phases that fill it and drain
// it: every success lies in the zone, page-aligned, on pages no live block
// holds, at the first gap from the end of the last block placed (else from
// the base), and is usable over its whole length; NOMEM comes only when no
// gap of the zone fits; the registry and the byte counter match the model.
TEST_F(Mmz, AllocatorMatchesAnIntervalModel) {
  const uint64_t zone_size = 8 * kMiB;
  const uint64_t lo = ZELK_SIM_MMZ_BASE, hi = lo + zone_size;
  zelk_sim_mmz_set_zone_size(static_cast<uint32_t>(zone_size));
  std::mt19937 rng(20261230);
  auto below = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  std::map<uint64_t, uint64_t> model;  // live blocks: start -> end of their pages
  uint64_t cursor = lo;
  // The model's next fit: the first gap of `span` bytes at or after `from`.
  auto fit_from = [&](uint64_t from, uint64_t span, uint64_t *at) {
    uint64_t a = from;
    for (const auto &kv : model) {
      if (kv.second <= a) continue;
      if (a + span <= kv.first) break;
      a = std::max(a, kv.second);
    }
    if (a + span > hi) return false;
    *at = a;
    return true;
  };
  std::vector<Held> held;
  uint64_t bytes = 0;
  int successes = 0, nomems = 0, frees = 0, wraps = 0;
  const int steps = 6000;
  for (int step = 0; step < steps; ++step) {
    const bool filling = (step / 400) % 2 == 0;
    if (held.empty() || below(100) < (filling ? 70u : 35u)) {
      uint32_t len = 0;
      switch (below(4)) {
        case 0: len = 1 + below(4096); break;
        case 1: len = 1 + below(64 * 1024); break;
        case 2: len = 1 + below(kMiB); break;
        default: len = (1 + below(64)) * static_cast<uint32_t>(kPage); break;
      }
      const bool cached = below(2) == 0;
      const uint64_t span = page_span(len);
      uint64_t expect_at = 0;
      const bool fits = fit_from(cursor, span, &expect_at) || fit_from(lo, span, &expect_at);
      Held h{0, nullptr, len, static_cast<uint8_t>(1 + step % 251)};
      const HI_S32 r = cached ? HI_MPI_SYS_MmzAlloc_Cached(&h.phys, &h.virt, nullptr, nullptr, len)
                              : HI_MPI_SYS_MmzAlloc(&h.phys, &h.virt, nullptr, nullptr, len);
      if (r != 0) {
        ASSERT_EQ(r, HI_ERR_SYS_NOMEM) << "step " << step;
        ASSERT_FALSE(fits) << "NOMEM for " << len << " bytes with a gap at " << std::hex << expect_at << ", step " << std::dec << step;
        ++nomems;
        continue;
      }
      ASSERT_TRUE(fits) << "a block of " << len << " bytes with no gap for it, step " << step;
      ASSERT_EQ(h.phys % kPage, 0u);
      ASSERT_GE(h.phys, lo);
      ASSERT_LE(h.phys + span, hi);
      auto next = model.lower_bound(h.phys);
      if (next != model.end()) {
        ASSERT_LE(h.phys + span, next->first) << "overlaps a live block, step " << step;
      }
      if (next != model.begin()) {
        ASSERT_LE(std::prev(next)->second, h.phys) << "overlaps a live block, step " << step;
      }
      ASSERT_EQ(h.phys, expect_at) << "not the next fit, step " << step;
      uint8_t *p = static_cast<uint8_t *>(h.virt);
      ASSERT_NE(p, nullptr);
      ASSERT_EQ(zelk_sim_mmz_cpu_address(h.phys + len - 1), p + len - 1);
      ASSERT_TRUE(std::all_of(p, p + len, [](uint8_t c) { return c == 0; })) << "new blocks are zeroed";
      std::memset(p, h.fill, len);
      model.emplace(h.phys, h.phys + span);
      if (h.phys < cursor) ++wraps;
      cursor = h.phys + span;
      held.push_back(h);
      bytes += len;
      ++successes;
    } else {
      const size_t i = below(static_cast<uint32_t>(held.size()));
      const Held h = held[i];
      const uint8_t *p = static_cast<const uint8_t *>(h.virt);
      ASSERT_TRUE(std::all_of(p, p + h.len, [&](uint8_t c) { return c == h.fill; })) << "step " << step;
      ASSERT_EQ(HI_MPI_SYS_MmzFree(h.phys, h.virt), 0);
      model.erase(h.phys);
      held[i] = held.back();
      held.pop_back();
      bytes -= h.len;
      ++frees;
    }
    if (step % 500 == 0) {
      expect_registry_matches(held);
      if (HasFatalFailure()) return;
    }
  }
  expect_registry_matches(held);
  zelk_sim_mmz_counters c;
  zelk_sim_mmz_get_counters(&c);
  EXPECT_EQ(c.bytes_live, bytes);
  EXPECT_EQ(c.allocs, static_cast<uint32_t>(successes));
  EXPECT_EQ(c.alloc_failures, static_cast<uint32_t>(nomems));
  // The sequence must have reached every case it checks.
  EXPECT_GT(nomems, 50);
  EXPECT_GT(frees, 1000);
  EXPECT_GT(wraps, 20) << "the search came round to the base";
  for (const Held &h : held) ASSERT_EQ(HI_MPI_SYS_MmzFree(h.phys, h.virt), 0);
}

}  // namespace
