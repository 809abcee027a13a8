// Grow-only chip-memory holder, in the library build this binary is made for.
#include <gtest/gtest.h>

#include <string>

#include "hisi/hisi_mmz_mem.h"
#include "zelk_sim_mmz.h"

using ZELK_NS::hisi_mmz_mem;

namespace {

zelk_sim_mmz_counters counters() {
  zelk_sim_mmz_counters c;
  zelk_sim_mmz_get_counters(&c);
  return c;
}

struct MmzMem : ::testing::Test {
  void SetUp() override { zelk_sim_mmz_reset(); }
  void TearDown() override { EXPECT_EQ(zelk_sim_mmz_live_blocks(nullptr, 0), 0u); }
};

TEST_F(MmzMem, GrowsOnlyAndKeepsTheBlockWhateverTheCacheMode) {
  hisi_mmz_mem m;
  EXPECT_EQ(m.alloc_mmz(0, true), 0);
  EXPECT_EQ(counters().allocs, 0u) << "size 0 on an empty holder allocates nothing";
  ASSERT_EQ(m.alloc_mmz(1000, true), 0);
  const uint64_t phys = m.phys();
  EXPECT_NE(phys, 0u);
  EXPECT_EQ(m.size(), 1000u);
  EXPECT_EQ(m.alloc_mmz(1000, false), 0);
  EXPECT_EQ(m.alloc_mmz(10, false), 0);
  EXPECT_EQ(m.phys(), phys);
  EXPECT_EQ(counters().allocs, 1u);
  ASSERT_EQ(m.alloc_mmz(5000, false), 0);
  EXPECT_EQ(m.size(), 5000u);
  EXPECT_EQ(counters().frees, 1u) << "the old block is freed before the larger one is made";
  zelk_sim_mmz_block b;
  ASSERT_EQ(zelk_sim_mmz_live_blocks(&b, 1), 1u);
  EXPECT_EQ(b.cached, 0);
}

TEST_F(MmzMem, FailedAllocationLeavesItEmptyAndLogsTheLibrarysLine) {
  hisi_mmz_mem m;
  zelk_sim_mmz_fail_alloc(1, static_cast<int32_t>(0xA002800C));
  testing::internal::CaptureStdout();
  EXPECT_EQ(m.alloc_mmz(64, true), 1);
  fflush(stdout);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(m.size(), 0u);
  EXPECT_EQ(m.virt(), nullptr);
  if (ZELK_NS::k_face_mask_build) {
    EXPECT_NE(out.find("ERR. [FD: hisi/hisi_mmz_mem::alloc_mmz : "), std::string::npos) << out;
    EXPECT_NE(out.find("HI_MPI_SYS_MmzAlloc failed, ret = 0xa002800c, u32Len = 64\n"), std::string::npos) << out;
  } else {
    EXPECT_NE(out.find("ERR. [fp_detect: hisi/hisi_mmz_mem::alloc_mmz : "), std::string::npos) << out;
    EXPECT_NE(out.find("HI_MPI_SYS_MmzAlloc failed, ret = a002800c\n"), std::string::npos) << out;
  }
  EXPECT_EQ(m.alloc_mmz(64, true), 0) << "the next call retries";
}

TEST_F(MmzMem, FlushCoversTheWholeBlockForZeroOrOversizedLengths) {
  hisi_mmz_mem m;
  EXPECT_EQ(m.flush_mmz(0), 0);
  EXPECT_EQ(counters().flushes, 0u) << "an empty holder makes no platform call";
  ASSERT_EQ(m.alloc_mmz(256, true), 0);
  m.data()[200] = 3;
  EXPECT_EQ(m.flush_mmz(9999), 0);
  EXPECT_EQ(zelk_sim_mmz_engine_view(m.phys() + 200, 1)[0], 3);
  m.data()[255] = 4;
  EXPECT_EQ(m.flush_mmz(0), 0);
  EXPECT_EQ(zelk_sim_mmz_engine_view(m.phys() + 255, 1)[0], 4);
  zelk_sim_mmz_fail_flush(1, 77);
  testing::internal::CaptureStdout();
  EXPECT_EQ(m.flush_mmz(0), 1);
  fflush(stdout);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find(ZELK_NS::k_face_mask_build ? "HI_MPI_SYS_MmzFlushCache failed, ret = 0x4d\n"
                                        : "HI_MPI_SYS_MmzFlushCache failed, ret = 4d\n"),
            std::string::npos)
      << out;
}

TEST_F(MmzMem, ReleaseAndInit) {
  hisi_mmz_mem m;
  EXPECT_EQ(m.release(), 0);
  EXPECT_EQ(counters().frees, 0u);
  ASSERT_EQ(m.alloc_mmz(100, false), 0);
  EXPECT_EQ(m.init(50), 0);
  EXPECT_EQ(counters().allocs, 1u);
  ASSERT_EQ(m.init(200), 0);
  EXPECT_EQ(counters().frees, 1u);
  zelk_sim_mmz_block b;
  ASSERT_EQ(zelk_sim_mmz_live_blocks(&b, 1), 1u);
  EXPECT_EQ(b.cached, 1) << "init re-creates as cached";
  zelk_sim_mmz_fail_alloc(1, 5);
  testing::internal::CaptureStdout();
  EXPECT_EQ(m.init(400), 1);
  fflush(stdout);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find(ZELK_NS::k_face_mask_build ? "[FD: detect/../hisi/hisi_mmz_mem: init] 62 entered \n"
                                        : "[fp_detect: hisi/hisi_mmz_mem: init] 65 entered \n"),
            std::string::npos)
      << out;
  EXPECT_EQ(zelk_sim_mmz_live_blocks(nullptr, 0), 0u);
}

TEST_F(MmzMem, DestructionFreesTheBlock) {
  {
    hisi_mmz_mem m;
    ASSERT_EQ(m.alloc_mmz(64, true), 0);
  }
  EXPECT_EQ(counters().frees, 1u);
}

}  // namespace
