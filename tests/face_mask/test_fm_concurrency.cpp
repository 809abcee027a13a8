// Predictions on different handles run in parallel in their callers'
// threads; calls on one handle are serialised by its lock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "face_mask/globalObj.h"
#include "fm_test_util.h"
#include "wait_beyond.h"
#include "zelk_face_mask.h"

using namespace fm_test;

namespace {

// Mixes both uses in one run: threads 1 to 3 have a handle to themselves, while thread 0 and
// threads 4 to 7 share handle 0.
TEST(FaceMaskConcurrency, HandlesPredictInParallelAndOneHandleIsShared) {
  TempDir dir;
  dir.write_model("face_mask.bin", lower_darker_net());
  ASSERT_EQ(ZELK_FaceMask_Init(dir.path().c_str()), 0);
  Picture pic(kGridW, kGridH, IMG_GRAY, true);
  pic.fill(128);
  const int kFacesPerCall = 12;
  // Paints 48 faces, twelve for each slice, with odd numbers darker below and so of class 1.
  for (int k = 0; k < 4 * kFacesPerCall; ++k) paint_grid_face(pic, k, k % 2);
  pic.flush();

  const int kThreads = 4, kRounds = 6;
  std::vector<int> handles(kThreads);
  for (int t = 0; t < kThreads; ++t) ASSERT_EQ(ZELK_FaceMask_Start(&handles[t]), 0);
  // One counter per thread. Each thread writes only its own element and the main thread reads
  // after the joins, so no lock is needed.
  std::vector<int> wrong(kThreads * 2, 0);
  std::vector<std::thread> threads;
  // Threads 0 .. 3 on their own handles, 4 .. 7 all on handle 0.
  for (int t = 0; t < 2 * kThreads; ++t) {
    // The thread number is copied because the loop goes on changing it. Everything else is used by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      const int h = t < kThreads ? handles[t] : handles[0];
      // Thread 1 and thread 5 both get first = 12 and so faces 12 to 23, one on its own handle and
      // the other on the shared one.
      const int first = (t % kThreads) * kFacesPerCall;
      std::vector<mask_face> faces;
      for (int k = 0; k < kFacesPerCall; ++k) faces.push_back(grid_face(first + k));
      for (int r = 0; r < kRounds; ++r) {
        std::vector<int> results(kFacesPerCall, -1);
        if (ZELK_FaceMask_Predict(h, &pic.img, faces.data(), kFacesPerCall, results.data(), kFacesPerCall) != 0) {
          ++wrong[t];
          continue;
        }
        for (int k = 0; k < kFacesPerCall; ++k) wrong[t] += results[k] != (first + k) % 2;
      }
    });
  }
  // All predictions must have ended before the counters are read and the handles stopped.
  for (std::thread &th : threads) th.join();
  for (int t = 0; t < 2 * kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(ZELK_FaceMask_Stop(handles[t]), 0);
  EXPECT_EQ(ZELK_FaceMask_UnInit(), 0);
}

using test_wait::wait_beyond;

// One thread stops and restarts a handle while three others keep predicting
// on its number: each prediction either runs on a started handle (right
// classes) or finds the handle not in use (4); nothing crashes, deadlocks or
// uses a lock uncreated.
TEST(FaceMaskConcurrency, StopAndStartRacePredictionsOnTheSameHandle) {
  TempDir dir;
  dir.write_model("face_mask.bin", lower_darker_net());
  ASSERT_EQ(ZELK_FaceMask_Init(dir.path().c_str()), 0);
  Picture pic(kGridW, kGridH, IMG_GRAY, true);
  pic.fill(128);
  const int kFaces = 4;
  for (int k = 0; k < kFaces; ++k) paint_grid_face(pic, k, k % 2);
  pic.flush();
  std::vector<mask_face> faces;
  for (int k = 0; k < kFaces; ++k) faces.push_back(grid_face(k));
  int h = -1;
  ASSERT_EQ(ZELK_FaceMask_Start(&h), 0);

  const int kRounds = 12, kCallers = 3;
  std::atomic<bool> done(false);
  std::atomic<int> ran(0), not_started(0);
  std::mutex wrong_guard;
  std::string wrong;
  // Sorts each prediction into one of three outcomes. A return of 0 with a wrong class counts as
  // wrong, just like an unexpected code.
  auto caller = [&] {
    while (!done.load()) {
      int results[kFaces] = {-1, -1, -1, -1};
      const int ret = ZELK_FaceMask_Predict(h, &pic.img, faces.data(), kFaces, results, kFaces);
      bool right = ret == 0;
      for (int k = 0; k < kFaces && right; ++k) right = results[k] == k % 2;
      if (right) {
        ran.fetch_add(1);
      } else if (ret == 4) {
        not_started.fetch_add(1);
      } else {
        // Several callers may append to the same string at once.
        std::lock_guard<std::mutex> g(wrong_guard);
        wrong += "predict gave " + std::to_string(ret) + " classes " + std::to_string(results[0]) +
                 std::to_string(results[1]) + std::to_string(results[2]) + std::to_string(results[3]) + "\n";
      }
    }
  };
  bool waited = true;
  std::vector<int> handles;
  // No ASSERT inside: it would return before the joins, and destroying a running std::thread ends
  // the process. Failures are kept in waited and handles and checked afterwards.
  const std::string out = captured([&] {
    std::vector<std::thread> threads;
    for (int t = 0; t < kCallers; ++t) threads.emplace_back(caller);
    for (int r = 0; r < kRounds; ++r) {
      // Waits until a prediction has succeeded since this point, so the stop meets callers at
      // work. The wait stands left of && so that it still runs after an earlier one has failed.
      waited = wait_beyond(ran, ran.load()) && waited;
      // The extra -2 makes the list differ from the expected one, which reports the failed Stop.
      if (ZELK_FaceMask_Stop(h) != 0) handles.push_back(-2);
      waited = wait_beyond(not_started, not_started.load()) && waited;
      // A separate variable, because the callers read h all the time without a lock and it must
      // not be written.
      int again = -1;
      if (ZELK_FaceMask_Start(&again) != 0) again = -3;
      handles.push_back(again);
    }
    // Must precede the joins, as the callers loop until they see it.
    done.store(true);
    for (std::thread &th : threads) th.join();
  });
  EXPECT_EQ(wrong, "");
  EXPECT_TRUE(waited) << "predictions met both the started and the stopped handle";
  EXPECT_EQ(handles, std::vector<int>(kRounds, h)) << "each start took the freed handle again";
  EXPECT_FALSE(contains(out, "WARN")) << out;
  EXPECT_EQ(ZELK_FaceMask_Stop(h), 0);
  EXPECT_EQ(ZELK_FaceMask_UnInit(), 0);
}

}  // namespace
