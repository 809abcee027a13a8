// Several threads using the library, the pool and the lock at once. Run
// under ThreadSanitizer as well (label concurrency).
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <thread>
#include <vector>

#include "fast_sleep.h"
#include "fp_test_models.h"
#include "fp_detect/memory_pool.h"
#include "fp_detect/mutex.h"
#include "fp_detect/thread.h"
#include "hi_mpi_sys.h"
#include "log_lines.h"
#include "zelk_fp_detect.h"
#include "zelk_sim_mmz.h"

using namespace fp_entry_test;
using ZELK_NS::CAutoMutex;
using ZELK_NS::CMutex;
using ZELK_NS::CThread;
using ZELK_NS::memory_pool;

namespace {

::testing::Environment *const kFastSleep = ::testing::AddGlobalTestEnvironment(new FastSleep);

TEST(Concurrency, ThreadsStartUseAndStopTheirOwnChannels) {
  ASSERT_EQ(zelk_fp_detect_init(fp_test_models::directory()), FP_OK);
  const int kThreads = 6;
  const int kRounds = 5;  // each round starts a channel with both detectors and runs full cycles
  std::atomic<int> owner[FP_MAX_CHANNELS];
  for (auto &o : owner) o.store(0);
  std::atomic<int> failures(0);
  auto worker = [&](int id) {
    // The frame lies in chip memory, where the image engine reads it.
    uint64_t phys = 0;
    void *virt = nullptr;
    if (HI_MPI_SYS_MmzAlloc(&phys, &virt, nullptr, nullptr, 320 * 240 * 3 / 2) != 0) {
      failures.fetch_add(1);
      return;
    }
    uint8_t *pixels = static_cast<uint8_t *>(virt);
    memset(pixels, 0x40, 320 * 240 * 3 / 2);
    hisi_image frame;
    memset(&frame, 0, sizeof(frame));
    frame.phys[0] = static_cast<uint32_t>(phys);
    frame.phys[1] = static_cast<uint32_t>(phys) + 320 * 240;
    frame.type = id % 2 == 0 ? IMG_YVU420SP : IMG_GRAY;
    frame.width = 320;
    frame.height = 240;
    frame.virt[0] = pixels;
    frame.virt[1] = pixels + 320 * 240;
    frame.stride[0] = frame.stride[1] = 320;
    fp_rule rule;
    memset(&rule, 0, sizeof(rule));
    rule.point_count = 3;
    for (int i = 0; i < 3; ++i) {  // a triangle of ratios, so the rule engine can place it
      rule.points[i].x.numerator = static_cast<int16_t>(i == 1 ? 100 : 0);
      rule.points[i].x.denominator = 100;
      rule.points[i].y.numerator = static_cast<int16_t>(i == 2 ? 100 : 0);
      rule.points[i].y.denominator = 100;
    }
    fp_mask mask;
    memset(&mask, 0, sizeof(mask));
    mask.point_count = 4;
    auto check = [&](bool ok) {
      if (!ok) failures.fetch_add(1);
    };
    for (int r = 0; r < kRounds; ++r) {
      int ch = -1;
      if (zelk_fp_detect_start(&ch) != FP_OK) {
        failures.fetch_add(1);
        continue;
      }
      check(owner[ch].exchange(id + 1) == 0);  // no number is handed out twice
      check(zelk_fp_detect_set_object_detect(ch, r % 4, &rule) == FP_OK);
      check(zelk_fp_detect_set_mask(ch, r % 4, &mask) == FP_OK);
      for (int f = 0; f < 2; ++f) {
        check(zelk_fp_detect_set_frame(ch, frame) == FP_OK);
        fp_result *results = nullptr;
        int count = -1;
        check(zelk_fp_detect_get_result_list(ch, &results, &count) == FP_OK && count == 0);
        check(zelk_fp_detect_release_result_list(ch, results) == FP_OK);
        fp_track *tracks = nullptr;
        check(zelk_fp_detect_get_track_list(ch, &tracks, &count) == FP_OK);
        check(zelk_fp_detect_release_track_list(ch, tracks) == FP_OK);
        fp_track_info info;
        check(zelk_fp_detect_get_track_info(ch, f, &info) == FP_ERR_NOT_FOUND);
      }
      check(owner[ch].exchange(0) == id + 1);
      check(zelk_fp_detect_stop(ch) == FP_OK);
    }
    HI_MPI_SYS_MmzFree(phys, virt);
  };
  std::string out = captured([&] {
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) threads.emplace_back(worker, i);
    for (auto &t : threads) t.join();
  });
  EXPECT_EQ(failures.load(), 0) << out;
  EXPECT_EQ(out.find("WARN"), std::string::npos) << out;
  EXPECT_EQ(out.find("Create] 38"), std::string::npos) << "no start met an old channel lock\n" << out;
  EXPECT_EQ(zelk_fp_detect_uninit(), FP_OK);
  EXPECT_EQ(zelk_sim_mmz_live_blocks(nullptr, 0), 0u);
}

TEST(Concurrency, PoolUsersAndTheCleaningThreadNeverShareANode) {
  memory_pool pool;
  CThread cleaner;
  ASSERT_EQ(pool.init_pool(cleaner, 0), 0);
  std::atomic<int> failures(0);
  auto user = [&](int id) {
    for (int r = 0; r < 300; ++r) {
      const int k = (r + id) % 2;
      std::vector<uint8_t *> held;
      for (int i = 0; i < 1 + (r % 11); ++i) {
        uint8_t *n = static_cast<uint8_t *>(pool.acquire(k));
        if (n == nullptr) {
          failures.fetch_add(1);
          continue;
        }
        memset(n, id + 1, memory_pool::node_size(k));
        held.push_back(n);
      }
      for (uint8_t *n : held) {
        for (uint32_t b = 0; b < memory_pool::node_size(k); ++b) {
          if (n[b] != id + 1) {
            failures.fetch_add(1);
            break;
          }
        }
        if (pool.destroy(k, n) != 0) failures.fetch_add(1);
      }
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back(user, i);
  for (auto &t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  captured([&] { EXPECT_EQ(pool.destroy_pool(cleaner), 0); });
}

TEST(Concurrency, TheLockExcludes) {
  CMutex m;
  ASSERT_EQ(m.Create(), 0);
  long counter = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 20000; ++j) {
        CAutoMutex guard(&m);
        ++counter;
      }
    });
  }
  for (auto &t : threads) t.join();
  EXPECT_EQ(counter, 80000);
}

}  // namespace
