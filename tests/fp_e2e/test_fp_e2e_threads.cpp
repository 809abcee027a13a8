// The detection library under concurrent callers: all 64 channels driven
// from several threads at once, each with a scene of its own, and several
// threads whose frames meet on one channel. Every result list must be the
// complete result of one of the frames given to that channel.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fp_rules.h"
#include "fp_scene.h"
#include "fp_test_models.h"
#include "zelk_fp_detect.h"
#include "zelk_sim_mmz.h"

#include <dirent.h>

#include "executor.h"

namespace {

using fp_scene::frame;
using zelk_test_networks::picture;

// 320 x 240 frames (analysis size = frame size; the person network sees
// them at scale 1.2): a person of 40 x 94 pixels at x = 40 * slot, so the
// slot (0 ... 5) is read back from the reported box.
const int kSlots = 6;

picture person_at(int slot) {
  picture pic(320, 240);
  pic.fill(40 * slot, 40, 40, 94, zelk_test_networks::kGreen);
  return pic;
}

fp_rule whole_picture() { return fp_rules::whole_picture(OBJ_PERSON); }

// The slot of a result list holding exactly one person event of a slot's
// box, or -1.
int slot_of(const fp_result *list, int count) {
  if (list == nullptr || count != 1 || list->next != nullptr || list->type != OBJ_PERSON) return -1;
  const fp_rect &r = list->rect;
  if (r.y.numerator != 40 || r.w.numerator != 40 || r.h.numerator != 94) return -1;
  if (r.x.denominator != 320 || r.y.denominator != 240 || r.x.numerator % 40 != 0) return -1;
  return r.x.numerator / 40;
}

class Threads : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(zelk_fp_detect_init(fp_test_models::directory()), FP_OK);
    for (int s = 0; s < kSlots; ++s) frames.emplace_back(new frame(person_at(s), IMG_YVU420SP));
  }
  void TearDown() override {
    frames.clear();
    EXPECT_EQ(zelk_fp_detect_uninit(), FP_OK);
    EXPECT_EQ(zelk_sim_mmz_live_blocks(nullptr, 0), 0u);
  }
  std::vector<std::unique_ptr<frame>> frames;
};

TEST_F(Threads, SixtyFourChannelsFromEightThreads) {
  int channels[FP_MAX_CHANNELS];
  const fp_rule area = whole_picture();
  for (int i = 0; i < FP_MAX_CHANNELS; ++i) {
    ASSERT_EQ(zelk_fp_detect_start(&channels[i]), FP_OK);
    ASSERT_EQ(zelk_fp_detect_set_object_detect(channels[i], 0, &area), FP_OK);
  }
  const int kThreads = 8, kCycles = 2;
  // The second cycle only for the first channel of each thread: the track
  // goes on there; the others show the channels apart (few cycles: TSan).
  std::atomic<int> failures(0);
  auto worker = [&](int t) {
    // Thread t drives channels t, t + 8, ...; channel c sees the person in
    // slot c % 5, then one slot further right (the same track).
    for (int cycle = 0; cycle < kCycles; ++cycle) {
      for (int c = t; c < (cycle == 0 ? FP_MAX_CHANNELS : t + 1); c += kThreads) {
        const int slot = c % (kSlots - 1) + cycle;
        if (zelk_fp_detect_set_frame(channels[c], frames[static_cast<size_t>(slot)]->image()) != FP_OK) {
          failures.fetch_add(1);
          continue;
        }
        fp_result *list = nullptr;
        int count = -1;
        if (zelk_fp_detect_get_result_list(channels[c], &list, &count) != FP_OK || slot_of(list, count) != slot)
          failures.fetch_add(1);
        fp_track *tracks = nullptr;
        if (zelk_fp_detect_get_track_list(channels[c], &tracks, &count) != FP_OK || count != 1 ||
            tracks->point_count != cycle + 1)
          failures.fetch_add(1);
        zelk_fp_detect_release_track_list(channels[c], tracks);
        zelk_fp_detect_release_result_list(channels[c], list);
      }
    }
    for (int c = t; c < FP_MAX_CHANNELS; c += kThreads)
      if (zelk_fp_detect_stop(channels[c]) != FP_OK) failures.fetch_add(1);
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(worker, t);
  for (std::thread &th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

// The threads of this process (its entries in /proc/self/task).
int threads_now() {
  DIR *d = opendir("/proc/self/task");
  if (d == nullptr) return -1;
  int n = 0;
  while (const dirent *e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n;
}

// The simulator's engines and the convolutions' split share one set of
// threads: channels driven from eight threads at once leave no thread but
// the executor's, and never more than its size.
TEST_F(Threads, EnginesShareOneSetOfThreads) {
  zelk_sim_engine::executor &ex = zelk_sim_engine::executor::shared();
  const int before = threads_now();
  const uint32_t ex_before = ex.threads();
  ASSERT_GT(before, 0);
  const int kThreads = 8;
  int channels[kThreads];
  const fp_rule area = whole_picture();
  for (int &c : channels) {
    ASSERT_EQ(zelk_fp_detect_start(&c), FP_OK);
    ASSERT_EQ(zelk_fp_detect_set_object_detect(c, 0, &area), FP_OK);
  }
  std::atomic<int> failures(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int cycle = 0; cycle < 2; ++cycle) {
        const int slot = t % (kSlots - 1) + cycle;
        fp_result *list = nullptr;
        int count = -1;
        if (zelk_fp_detect_set_frame(channels[t], frames[static_cast<size_t>(slot)]->image()) != FP_OK ||
            zelk_fp_detect_get_result_list(channels[t], &list, &count) != FP_OK || slot_of(list, count) != slot)
          failures.fetch_add(1);
        zelk_fp_detect_release_result_list(channels[t], list);
      }
    });
  for (std::thread &th : threads) th.join();
  // A channel's own cleaning thread ends with the channel; the engines' stay.
  for (int c : channels) EXPECT_EQ(zelk_fp_detect_stop(c), FP_OK);
  const int after = threads_now();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(ex.threads(), ex.size());
  EXPECT_LE(after - before, static_cast<int>(ex.threads() - ex_before)) << "threads other than the executor's";
  EXPECT_LE(after - before, static_cast<int>(ex.size()));
}

// Threads that wait for each other: every one returns from wait() once all
// `n` have called it (any number of times over).
class rendezvous {
 public:
  explicit rendezvous(int n) : n_(n) {}
  void wait() {
    std::unique_lock<std::mutex> g(m_);
    const long round = round_;
    if (++arrived_ == n_) {
      arrived_ = 0;
      ++round_;
      cv_.notify_all();
    } else {
      cv_.wait(g, [&] { return round_ != round; });
    }
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  const int n_;
  int arrived_ = 0;
  long round_ = 0;
};

TEST_F(Threads, SeveralThreadsShareOneChannel) {
  int ch = -1;
  ASSERT_EQ(zelk_fp_detect_start(&ch), FP_OK);
  const fp_rule area = whole_picture();
  ASSERT_EQ(zelk_fp_detect_set_object_detect(ch, 0, &area), FP_OK);
  const int kThreads = 4, kRounds = 3;
  // Each thread its own frame of the same scene (the person of slot 2).
  std::vector<std::unique_ptr<frame>> own;
  for (int t = 0; t < kThreads; ++t) own.emplace_back(new frame(person_at(2), IMG_YVU420SP));
  // In each round all threads give their frames to the channel at once, so
  // the frames meet at the channel lock. Between rounds no frame is in
  // flight, and one thread reads the lists, as the interface asks (a result
  // list is valid until the next frame).
  rendezvous all(kThreads);
  std::atomic<int> failures(0), overlaps(0), in_flight(0);
  std::vector<std::string> wrong(kRounds);
  int track_id = -1;
  auto worker = [&](int t) {
    for (int r = 0; r < kRounds; ++r) {
      all.wait();
      if (in_flight.fetch_add(1) > 0) overlaps.fetch_add(1);
      const int ret = zelk_fp_detect_set_frame(ch, own[static_cast<size_t>(t)]->image());
      in_flight.fetch_sub(1);
      if (ret != FP_OK) failures.fetch_add(1);
      all.wait();
      if (t != r % kThreads) continue;
      // Every frame ran a whole cycle of its own: the track has one box per
      // frame given so far, and the list holds the one person.
      fp_result *list = nullptr;
      int count = -1;
      if (zelk_fp_detect_get_result_list(ch, &list, &count) != FP_OK || slot_of(list, count) != 2)
        wrong[static_cast<size_t>(r)] += "result list; ";
      zelk_fp_detect_release_result_list(ch, list);
      fp_track *tracks = nullptr;
      if (zelk_fp_detect_get_track_list(ch, &tracks, &count) != FP_OK || count != 1) {
        wrong[static_cast<size_t>(r)] += "track count " + std::to_string(count) + "; ";
      } else {
        if (tracks->point_count != (r + 1) * kThreads)
          wrong[static_cast<size_t>(r)] += "boxes " + std::to_string(tracks->point_count) + "; ";
        if (r == 0) track_id = tracks->track_id;
        if (tracks->track_id != track_id) wrong[static_cast<size_t>(r)] += "another track; ";
      }
      zelk_fp_detect_release_track_list(ch, tracks);
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(worker, t);
  for (std::thread &th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(wrong, std::vector<std::string>(kRounds)) << "per round";
  EXPECT_GT(overlaps.load(), 0) << "frames of several threads were given to the channel at the same time";
  EXPECT_EQ(zelk_fp_detect_stop(ch), FP_OK);
}

}  // namespace
