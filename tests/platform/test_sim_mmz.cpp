// The memory simulator: addresses, registry checks, the cache model and the
// control interface.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "hi_mpi_sys.h"
#include "zelk_sim_mmz.h"

namespace {

struct Mmz : ::testing::Test {
  void SetUp() override { zelk_sim_mmz_reset(); }
  void TearDown() override { EXPECT_EQ(zelk_sim_mmz_live_blocks(nullptr, 0), 0u) << "a test leaked a block"; }
};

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

TEST_F(Mmz, EnginesSeeCachedCpuWritesOnlyAfterAFlush) {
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

TEST_F(Mmz, DirtyLineFlushedAfterAnEngineWriteOverwritesIt) {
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
TEST_F(Mmz, FlushMatchesTheLineByLineModelOverRandomOperations) {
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

}  // namespace
