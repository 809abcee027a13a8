// The chip-memory owner of the host programs and tests: allocation and its
// refusal, freeing on destruction, moves, release and the cache flush, seen
// through the simulated memory zone's live blocks and counters.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "chip_memory.h"
#include "zelk_sim_mmz.h"

using zelk_host::chip_memory;

namespace {

// Drives chip_memory through its constructors, allocate, moves, reset, release and flush, and
// checks the owner's own answers against what the simulator reports. live() gives the number of
// outstanding blocks and counters() a snapshot of the running totals. The fixture resets the
// simulator and notes the live count in base_ before a test, so expectations read as base_ plus
// the blocks the test itself holds. Failures are armed just before the call that has to meet them.
uint32_t live() { return zelk_sim_mmz_live_blocks(nullptr, 0); }

zelk_sim_mmz_counters counters() {
  zelk_sim_mmz_counters c;
  zelk_sim_mmz_get_counters(&c);
  return c;
}

class ChipMemory : public testing::Test {
 protected:
  void SetUp() override {
    zelk_sim_mmz_reset();
    base_ = live();
  }
  // Runs after the test body's locals are destroyed, so a block still counted here has lost its
  // owner. The comparison comes before the reset so that it sees the state the test left behind.
  void TearDown() override {
    EXPECT_EQ(live(), base_) << "a block outlived its owner";
    zelk_sim_mmz_reset();
  }
  uint32_t base_ = 0;
};

TEST_F(ChipMemory, AllocatesTheBlockItNamesAndFreesItOnDestruction) {
  struct row {
    uint32_t size;
    chip_memory::cache_mode mode;
  };
  // Neither 1 nor 100000 is a multiple of 4096, so size() has to give back the requested size and
  // not a rounded one.
  const row rows[] = {{1, chip_memory::uncached}, {4096, chip_memory::cached}, {100000, chip_memory::cached}};
  for (const row &r : rows) {
    {
      chip_memory m(r.size, r.mode);
      ASSERT_FALSE(m.empty()) << r.size;
      EXPECT_TRUE(static_cast<bool>(m));
      EXPECT_EQ(m.status(), 0);
      EXPECT_EQ(m.size(), r.size);
      EXPECT_EQ(m.is_cached(), r.mode == chip_memory::cached);
      EXPECT_EQ(m.phys32(), static_cast<uint32_t>(m.phys()));
      EXPECT_EQ(zelk_sim_mmz_cpu_address(m.phys()), m.data()) << "CPU address and physical address of one block";
      zelk_sim_mmz_block b;
      // There is room for one entry, while the return value counts all live blocks. The entry is
      // sure to be this test's block only if nothing was live before, hence the check of base_
      // below.
      ASSERT_EQ(zelk_sim_mmz_live_blocks(&b, 1), base_ + 1);
      if (base_ == 0) {
        EXPECT_EQ(b.size, r.size);
        EXPECT_EQ(b.cached != 0, r.mode == chip_memory::cached);
      }
      std::memset(m.data(), 0x5A, r.size);  // the whole block is the caller's
    }
    EXPECT_EQ(live(), base_) << r.size;
  }
  EXPECT_EQ(counters().frees, 3u);
}

TEST_F(ChipMemory, ARefusedAllocationLeavesAnEmptyOwnerWithTheCode) {
  // The armed refusal is used up by the first allocation: the zero-sized one further down gets the
  // platform's own code instead.
  zelk_sim_mmz_fail_alloc(1, static_cast<int32_t>(0xA002800C));
  chip_memory m(64, chip_memory::cached);
  EXPECT_TRUE(m.empty());
  EXPECT_FALSE(static_cast<bool>(m));
  EXPECT_EQ(m.status(), static_cast<int32_t>(0xA002800C));
  EXPECT_EQ(m.data(), nullptr);
  EXPECT_EQ(m.size(), 0u);
  EXPECT_EQ(m.flush(), HI_ERR_SYS_NULL_PTR);
  EXPECT_EQ(counters().flush_failures + counters().flushes, 0u) << "an empty owner does not call the platform";

  chip_memory zero(0);  // the platform refuses an empty block
  EXPECT_TRUE(zero.empty());
  EXPECT_EQ(zero.status(), HI_ERR_SYS_ILLEGAL_PARAM);

  // An owner that never asked for memory is empty with status 0, so status() alone does not tell
  // whether there is a block.
  chip_memory none;
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(none.status(), 0);
}

TEST_F(ChipMemory, AllocateThrowsNamingTheSize) {
  zelk_sim_mmz_fail_alloc(1, static_cast<int32_t>(0xA002800C));
  try {
    chip_memory m = chip_memory::allocate(12345, chip_memory::cached);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error &e) {
    EXPECT_EQ(std::string(e.what()), "cannot allocate 12345 bytes of chip memory");
  }
  chip_memory ok = chip_memory::allocate(16, chip_memory::uncached);
  EXPECT_FALSE(ok.empty());
  EXPECT_FALSE(ok.is_cached());
}

TEST_F(ChipMemory, MovesHandTheBlockOverAndFreeItOnce) {
  chip_memory a(256, chip_memory::cached);
  uint8_t *const p = a.data();
  const uint64_t phys = a.phys();
  chip_memory b(std::move(a));
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(b.data(), p);
  EXPECT_EQ(b.phys(), phys);
  EXPECT_EQ(b.size(), 256u);
  EXPECT_TRUE(b.is_cached());
  EXPECT_EQ(live(), base_ + 1);

  chip_memory c(32);
  // Two blocks are live before this line, 256 and 32 bytes, and one after it.
  c = std::move(b);  // c's own block goes first
  EXPECT_EQ(live(), base_ + 1);
  EXPECT_EQ(c.data(), p);
  EXPECT_TRUE(b.empty());

  std::vector<chip_memory> v;
  for (int i = 0; i < 5; ++i) v.emplace_back(64);  // growth moves the owners
  // Five blocks in the vector and the one c took over make six; a moved-from owner that still
  // freed its block would lower the count or raise free_failures.
  EXPECT_EQ(live(), base_ + 6);
  v.clear();
  c.reset();
  EXPECT_TRUE(c.empty());
  EXPECT_EQ(live(), base_);
  EXPECT_EQ(counters().free_failures, 0u);
}

TEST_F(ChipMemory, ReleaseLeavesTheBlockToTheCaller) {
  chip_memory m(128);
  // The physical address is read before release() empties the owner, because the free below needs
  // both addresses.
  const uint64_t phys = m.phys();
  void *v = m.release();
  EXPECT_TRUE(m.empty());
  EXPECT_EQ(live(), base_ + 1);
  EXPECT_EQ(HI_MPI_SYS_MmzFree(phys, v), HI_SUCCESS);
}

TEST_F(ChipMemory, FlushShowsCpuWritesToTheEngines) {
  zelk_sim_mmz_set_eviction(0, 0);  // the unflushed writes must stay in the cache
  chip_memory m(256, chip_memory::cached);
  uint8_t *engine = zelk_sim_mmz_engine_view(m.phys(), m.size());
  ASSERT_NE(engine, nullptr);
  m.data()[0] = 7;
  m.data()[200] = 9;
  EXPECT_EQ(engine[0], 0) << "not flushed yet";
  // Covers bytes 0 to 63, so byte 0 reaches the engine's view and byte 200 waits for the full
  // flush.
  ASSERT_EQ(m.flush(0, 64), HI_SUCCESS);
  EXPECT_EQ(engine[0], 7);
  EXPECT_EQ(engine[200], 0) << "outside the flushed range";
  ASSERT_EQ(m.flush(), HI_SUCCESS);
  EXPECT_EQ(engine[200], 9);
  zelk_sim_mmz_fail_flush(1, 0x321);
  EXPECT_EQ(m.flush(), 0x321) << "the platform's code";
}

}  // namespace
