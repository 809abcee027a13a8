// Several threads using the library, the pool and the lock at once. Run
// under ThreadSanitizer as well (label concurrency).
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "chip_memory.h"
#include "fast_sleep.h"
#include "fp_scene.h"
#include "fp_test_models.h"
#include "fp_detect/memory_pool.h"
#include "fp_detect/mutex.h"
#include "fp_detect/thread.h"
#include "hi_mpi_sys.h"
#include "log_lines.h"
#include "wait_beyond.h"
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
    const zelk_host::chip_memory block(320 * 240 * 3 / 2);
    if (block.empty()) {
      failures.fetch_add(1);
      return;
    }
    uint8_t *pixels = block.data();
    memset(pixels, 0x40, 320 * 240 * 3 / 2);
    hisi_image frame;
    memset(&frame, 0, sizeof(frame));
    frame.phys[0] = block.phys32();
    frame.phys[1] = block.phys32() + 320 * 240;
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

using test_wait::wait_beyond;

// One thread stops and restarts a channel while three others keep calling
// into its number. Every call either runs on a started channel (its usual
// code) or finds the number not in use (4); nothing crashes, deadlocks,
// uses the lock uncreated or leaves chip memory behind.
TEST(Concurrency, StopAndStartRaceCallsOnTheSameNumber) {
  ASSERT_EQ(zelk_fp_detect_init(fp_test_models::directory()), FP_OK);
  int ch = -1;
  ASSERT_EQ(zelk_fp_detect_start(&ch), FP_OK);
  const int kRounds = 8, kCallers = 3;
  fp_rule rule;
  memset(&rule, 0, sizeof(rule));
  rule.point_count = 4;
  rule.object_types = OBJ_PERSON;
  const int xs[4] = {0, 100, 100, 0}, ys[4] = {0, 0, 100, 100};
  for (int i = 0; i < 4; ++i) {
    rule.points[i].x.numerator = static_cast<int16_t>(xs[i]);
    rule.points[i].x.denominator = 100;
    rule.points[i].y.numerator = static_cast<int16_t>(ys[i]);
    rule.points[i].y.denominator = 100;
  }
  rule.max_width.numerator = rule.max_width.denominator = 100;
  rule.max_height = rule.max_width;
  fp_mask mask;
  memset(&mask, 0, sizeof(mask));
  mask.point_count = 3;
  // A person in every frame, so the cycles produce events and tracks.
  zelk_test_networks::picture pic(320, 240);
  pic.fill(80, 40, 40, 94, zelk_test_networks::kGreen);
  std::vector<std::unique_ptr<fp_scene::frame>> frames;
  for (int t = 0; t < kCallers; ++t) frames.emplace_back(new fp_scene::frame(pic, IMG_YVU420SP));

  std::atomic<bool> done(false);
  std::atomic<int> ran(0), not_started(0);
  std::mutex wrong_guard;
  std::string wrong;
  auto caller = [&](int t) {
    const hisi_image &image = frames[static_cast<size_t>(t)]->image();
    for (int i = 0; !done.load(); ++i) {
      // The calls a caller makes at will; the list calls of caller 2 only, so
      // no caller gives back another's track nodes.
      int ret = 0, expected = FP_OK;
      const char *what = "";
      switch ((i + t) % 7) {
        case 0:
          what = "set_frame";
          ret = zelk_fp_detect_set_frame(ch, image);
          break;
        case 1: {
          what = "get_result_list";
          fp_result *list = nullptr;
          int count = -1;
          ret = zelk_fp_detect_get_result_list(ch, &list, &count);
          // The list is not read: a Stop may free it at once.
          if (ret == FP_OK && count < 0) ret = -1;
          break;
        }
        case 2:
          what = "release_result_list";
          ret = zelk_fp_detect_release_result_list(ch, nullptr);
          break;
        case 3:
          what = "set_object_detect";
          ret = zelk_fp_detect_set_object_detect(ch, t, &rule);
          break;
        case 4:
          what = "set_mask";
          ret = zelk_fp_detect_set_mask(ch, t, &mask);
          break;
        case 5: {
          what = "get_track_info";
          fp_track_info info;
          ret = zelk_fp_detect_get_track_info(ch, 1000, &info);
          expected = FP_ERR_NOT_FOUND;
          break;
        }
        default: {
          if (t != 2) continue;
          what = "get_track_list";
          fp_track *tracks = nullptr;
          int count = -1;
          ret = zelk_fp_detect_get_track_list(ch, &tracks, &count);
          // Given back at once; a Stop in between frees the nodes, and the
          // restarted channel refuses them (an error line) without reading them.
          if (ret == FP_OK) ret = zelk_fp_detect_release_track_list(ch, tracks);
          break;
        }
      }
      if (ret == expected) {
        ran.fetch_add(1);
      } else if (ret == FP_ERR_NOT_STARTED) {
        not_started.fetch_add(1);
      } else {
        std::lock_guard<std::mutex> g(wrong_guard);
        wrong += std::string(what) + " gave " + std::to_string(ret) + "\n";
      }
    }
  };
  bool waited = true;
  std::vector<int> numbers;
  const std::string out = captured([&] {
    std::vector<std::thread> threads;
    for (int t = 0; t < kCallers; ++t) threads.emplace_back(caller, t);
    for (int r = 0; r < kRounds; ++r) {
      // Let calls meet the started channel, stop it while they go on, let
      // them meet the stopped number, start it again.
      waited = wait_beyond(ran, ran.load()) && waited;
      if (zelk_fp_detect_stop(ch) != FP_OK) numbers.push_back(-2);
      waited = wait_beyond(not_started, not_started.load()) && waited;
      int again = -1;
      if (zelk_fp_detect_start(&again) != FP_OK) again = -3;
      numbers.push_back(again);
    }
    done.store(true);
    for (std::thread &th : threads) th.join();
  });
  EXPECT_EQ(wrong, "");
  EXPECT_TRUE(waited) << "calls met both the started and the stopped number";
  EXPECT_EQ(numbers, std::vector<int>(kRounds, ch)) << "each start took the freed number again";
  EXPECT_EQ(out.find("WARN"), std::string::npos) << out;
  EXPECT_EQ(zelk_fp_detect_stop(ch), FP_OK);
  frames.clear();
  captured([] { EXPECT_EQ(zelk_fp_detect_uninit(), FP_OK); });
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
