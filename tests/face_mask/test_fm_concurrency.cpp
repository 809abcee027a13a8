// Predictions on different handles run in parallel in their callers'
// threads; calls on one handle are serialised by its lock.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "face_mask/globalObj.h"
#include "fm_test_util.h"
#include "zelk_face_mask.h"

using namespace fm_test;

namespace {

TEST(FaceMaskConcurrency, HandlesPredictInParallelAndOneHandleIsShared) {
  TempDir dir;
  dir.write_model("face_mask.bin", lower_darker_net());
  ASSERT_EQ(ZELK_FaceMask_Init(dir.path().c_str()), 0);
  Picture pic(kGridW, kGridH, IMG_GRAY, true);
  pic.fill(128);
  const int kFacesPerCall = 12;
  for (int k = 0; k < 4 * kFacesPerCall; ++k) paint_grid_face(pic, k, k % 2);
  pic.flush();

  const int kThreads = 4, kRounds = 6;
  std::vector<int> handles(kThreads);
  for (int t = 0; t < kThreads; ++t) ASSERT_EQ(ZELK_FaceMask_Start(&handles[t]), 0);
  std::vector<int> wrong(kThreads * 2, 0);
  std::vector<std::thread> threads;
  // Threads 0 .. 3 on their own handles, 4 .. 7 all on handle 0.
  for (int t = 0; t < 2 * kThreads; ++t) {
    threads.emplace_back([&, t] {
      const int h = t < kThreads ? handles[t] : handles[0];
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
  for (std::thread &th : threads) th.join();
  for (int t = 0; t < 2 * kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(ZELK_FaceMask_Stop(handles[t]), 0);
  EXPECT_EQ(ZELK_FaceMask_UnInit(), 0);
}

}  // namespace
