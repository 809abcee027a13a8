// Image operations from several threads at once: each call waits on its own
// task while the engine serves the others in submission order.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "chip_memory.h"
#include "fill_pattern.h"
#include "hisi/hisi_ive_func.h"
#include "zelk_sim_ive.h"
#include "zelk_sim_mmz.h"

using zelk_host::chip_memory;

using namespace ZELK_NS;

namespace {

TEST(IveThreads, ConcurrentCallsEachGetTheirOwnResult) {
  zelk_sim_ive_reset();
  const int kThreads = 4, kRounds = 50;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      chip_memory src(128 * 8), dst(64 * 4);
      hisi_image s{}, d{};
      hisi_image_over_block(&s, 128, 8, 128, src.phys32(), src.data(), IMG_GRAY);
      hisi_image_over_block(&d, 64, 4, 64, dst.phys32(), dst.data(), IMG_GRAY);
      for (int r = 0; r < kRounds; ++r) {
        fill_pattern(src.data(), src.size(), static_cast<uint32_t>(t * 1000 + r));
        // A submission not waited for, then a waited one: both finished on return.
        if (do_ive_set(nullptr, d, static_cast<uint8_t>(r), false) != 0 ||
            do_ive_resize(nullptr, s, d, 2, 2, 1, true) != 0) {
          failures++;
          continue;
        }
        for (int y = 0; y < 4; ++y)
          for (int x = 0; x < 64; ++x)
            if (dst.data()[y * 64 + x] != src.data()[2 * y * 128 + 2 * x]) failures++;
      }
    });
  }
  for (std::thread &th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  zelk_sim_ive_counters c;
  zelk_sim_ive_get_counters(&c);
  EXPECT_EQ(c.submitted[ZELK_SIM_IVE_DMA], static_cast<uint32_t>(2 * kThreads * kRounds));
  EXPECT_EQ(c.pending, 0u);
  EXPECT_EQ(zelk_sim_mmz_live_blocks(nullptr, 0), 0u);
}

}  // namespace
