// The face-mask library's fault sweep: every platform call of one scenario
// (initialise, start, two pictures of faces - grey and packed colour -
// classified, stop, uninitialise) is failed in turn, kind by kind. For every
// failed call a public call must return a non-zero code, or the classes
// must be exactly those of a run without faults; nothing may leak or stay in
// chip memory or the engine, and the scenario must run cleanly afterwards.
#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "fault_plan.h"
#include "fm_test_util.h"
#include "sweep_util.h"
#include "zelk_face_mask.h"

namespace {

using namespace fm_test;
using sweep::step;

const int kFaces = 7;

// Class of grid face k; face 6 lies outside the picture (a black slot).
int expected_class(int k) { return k % 3 == 1 ? 1 : 0; }

class Sweep : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.write_model("face_mask.bin", lower_darker_net());
    const uint32_t types[2] = {IMG_GRAY, IMG_BGR888};
    for (uint32_t t : types) {
      pictures_.emplace_back(new Picture(kGridW, kGridH, t, true));
      Picture &p = *pictures_.back();
      p.fill(128);
      for (int k = 0; k < kFaces - 1; ++k) paint_grid_face(p, k, expected_class(k));
      p.flush();
    }
    for (int k = 0; k < kFaces - 1; ++k) faces_.push_back(grid_face(k));
    faces_.push_back(face_px(kGridW + 10, 20, 40, 40, kFace40, kGridW, kGridH));
    picture_blocks_ = sweep::live_blocks();
  }

  std::vector<step> scenario() {
    std::vector<step> steps;
    fault_plan::scope counting;
    bool initialised = false;
    int h = -1;
    auto add = [&](const std::string &call, int status, const std::string &output = std::string()) {
      steps.push_back(step{call, status, output});
      return status == 0;
    };
    do {
      initialised = add("Init", ZELK_FaceMask_Init(dir_.path().c_str()));
      if (!initialised) break;
      if (!add("Start", ZELK_FaceMask_Start(&h))) {
        h = -1;
        break;
      }
      for (size_t i = 0; i < pictures_.size(); ++i) {
        std::vector<int> results(kFaces, -1);
        const int s = ZELK_FaceMask_Predict(h, &pictures_[i]->img, faces_.data(), kFaces, results.data(), kFaces);
        std::string out;
        for (int r : results) out += std::to_string(r) + ",";
        if (!add("Predict#" + std::to_string(i), s, out)) break;
      }
    } while (false);
    if (h >= 0) ZELK_FaceMask_Stop(h);
    if (initialised) ZELK_FaceMask_UnInit();
    return steps;
  }

  TempDir dir_;
  std::vector<std::unique_ptr<Picture>> pictures_;
  std::vector<mask_face> faces_;
  uint32_t picture_blocks_ = 0;
};

TEST_F(Sweep, EveryPlatformFailureGivesACodeOrUnchangedClasses) {
  const std::vector<step> reference = scenario();
  ASSERT_EQ(sweep::first_failure(reference), reference.size()) << sweep::describe(reference);
  ASSERT_EQ(reference.size(), 4u);
  std::string want;
  for (int k = 0; k < kFaces; ++k) want += std::to_string(k < kFaces - 1 ? expected_class(k) : 0) + ",";
  EXPECT_EQ(reference[2].output, want);
  EXPECT_EQ(reference[3].output, want);

  const int runs = sweep::run_sweep(reference, picture_blocks_, [this] { return scenario(); },
                                    [&](const std::vector<step> &got, const std::string &where) {
                                      sweep::expect_code_or_unchanged(reference, got, where);
                                    });
  printf("[sweep] %d runs with a failed platform call\n", runs);
  EXPECT_GT(runs, 20);
}

}  // namespace
