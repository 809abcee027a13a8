// Both analysis libraries through their C interfaces, once with every
// reference forced (the libraries' switch and the simulated engine's) and
// once with every fast path on: the detection library's results and tracks
// and the face-mask classes, cycle by cycle, must be the same bytes. Scenes
// of the colour-keyed test networks (persons with bare and masked faces, a
// car) in every frame type (classified from chip and from ordinary memory), at sizes
// that take every number of halvings the detection library makes. Built on
// every target (the camera simulator's own comparison is host-only).
#include <gtest/gtest.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "fp_rules.h"
#include "fp_scene.h"
#include "fp_test_models.h"
#include "zelk_face_mask.h"
#include "force_references.h"
#include "zelk_fp_detect.h"
#include "zelk_sim_mmz.h"
#include "zelk_sim_nnie.h"
#include "zelk_test_networks.h"

namespace {

using zelk_test_networks::picture;

using fastpath_test::force_every_reference;

void append(std::string &out, const void *p, size_t n) { out.append(static_cast<const char *>(p), n); }

// Analysis image 320 x 240 (the face network's scale 1): at cycle f a
// person walking right with its face above its head, bare on even cycles
// and masked on odd ones, and a car. Frame of 320 m x 240 m.
picture scene(int32_t m, int f) {
  picture pic(static_cast<uint32_t>(320 * m), static_cast<uint32_t>(240 * m));
  auto fill = [&](int32_t x, int32_t y, int32_t w, int32_t h, zelk_test_networks::bgr c) {
    pic.fill(x * m, y * m, w * m, h * m, c);
  };
  fill(40 + 40 * f, 40, 40, 94, zelk_test_networks::kGreen);
  // Both halves blue enough for the face network; the classifier compares
  // their brightness: a bare face lighter below, a masked one lighter above.
  const zelk_test_networks::bgr light = {255, 130, 130};
  fill(48 + 40 * f, 16, 24, 12, f % 2 == 1 ? light : zelk_test_networks::kBlue);
  fill(48 + 40 * f, 28, 24, 12, f % 2 == 1 ? zelk_test_networks::kBlue : light);
  fill(200, 150, 80, 48, zelk_test_networks::kRed);
  return pic;
}

struct counts {
  size_t faces = 0, objects = 0, classified = 0, masked = 0;
};

// One channel over `cycles` frames of scene(m) as `type` in chip memory:
// every cycle's status, result nodes (up to their link), tracks, and the
// face-mask classes of its faces from the frame and from a copy of the
// picture in ordinary memory (the classifier's CPU crop).
std::string run(int32_t m, uint32_t type, int cycles, int mask_handle, counts &n) {
  std::string rec;
  int ch = -1;
  EXPECT_EQ(zelk_fp_detect_start(&ch), FP_OK);
  const fp_rule all = fp_rules::whole_picture(OBJ_FACE | OBJ_PERSON | OBJ_CAR);
  EXPECT_EQ(zelk_fp_detect_set_object_detect(ch, 0, &all), FP_OK);
  for (int f = 0; f < cycles; ++f) {
    const picture pic = scene(m, f);
    fp_scene::frame fr(pic, type, true);
    EXPECT_TRUE(fr.ok());
    const int st = zelk_fp_detect_set_frame(ch, fr.image());
    EXPECT_EQ(st, FP_OK);
    append(rec, &st, sizeof st);
    fp_result *list = nullptr;
    int count = 0;
    EXPECT_EQ(zelk_fp_detect_get_result_list(ch, &list, &count), FP_OK);
    append(rec, &count, sizeof count);
    std::vector<mask_face> faces;
    for (const fp_result *r = list; r != nullptr; r = r->next) {
      append(rec, r, offsetof(fp_result, next));
      if (r->type == OBJ_FACE) {
        mask_face mf;
        memset(&mf, 0, sizeof mf);
        mf.rect = r->rect;
        memcpy(mf.landmarks, r->u.face.landmarks, sizeof mf.landmarks);
        faces.push_back(mf);
        ++n.faces;
      } else {
        ++n.objects;
      }
    }
    if (!faces.empty()) {
      fp_scene::frame cpu(pic, type, false);
      EXPECT_TRUE(cpu.ok());
      for (const fp_scene::frame *from : {&fr, &cpu}) {
        std::vector<int> classes(faces.size(), -1);
        const int ms = ZELK_FaceMask_Predict(mask_handle, &from->image(), faces.data(),
                                             static_cast<int>(faces.size()), classes.data(),
                                             static_cast<int>(classes.size()));
        EXPECT_EQ(ms, 0);
        append(rec, &ms, sizeof ms);
        append(rec, classes.data(), classes.size() * sizeof(int));
        n.classified += faces.size();
        for (int c : classes) n.masked += c == 1;
      }
    }
    EXPECT_EQ(zelk_fp_detect_release_result_list(ch, list), FP_OK);
    fp_track *tracks = nullptr;
    EXPECT_EQ(zelk_fp_detect_get_track_list(ch, &tracks, &count), FP_OK);
    append(rec, &count, sizeof count);
    for (const fp_track *t = tracks; t != nullptr; t = t->next) append(rec, t, sizeof(fp_track_info));
    EXPECT_EQ(zelk_fp_detect_release_track_list(ch, tracks), FP_OK);
  }
  EXPECT_EQ(zelk_fp_detect_stop(ch), FP_OK);
  return rec;
}

class FastPathsLibraries : public testing::Test {
 protected:
  void SetUp() override {
    zelk_sim_mmz_reset();
    ASSERT_EQ(zelk_fp_detect_init(fp_test_models::directory()), FP_OK);
    mask_dir_ = testing::TempDir() + "fast_paths_mask/";
    ASSERT_EQ(system(("mkdir -p '" + mask_dir_ + "'").c_str()), 0);
    ASSERT_TRUE(zelk_test_networks::write_model_file(mask_dir_ + "face_mask.bin",
                                                     zelk_test_networks::face_mask_network()));
    ASSERT_EQ(ZELK_FaceMask_Init(mask_dir_.c_str()), 0);
    ASSERT_EQ(ZELK_FaceMask_Start(&mask_), 0);
  }
  void TearDown() override {
    force_every_reference(false);
    ZELK_FaceMask_Stop(mask_);
    ZELK_FaceMask_UnInit();
    zelk_fp_detect_uninit();
    remove((mask_dir_ + "face_mask.bin").c_str());
  }
  std::string mask_dir_;
  int mask_ = -1;
};

TEST_F(FastPathsLibraries, EveryFrameTypeAndSizeGivesTheSameBytes) {
  const uint32_t types[] = {IMG_YVU420SP, IMG_GRAY, IMG_RGB888, IMG_BGR888};
  // Frames of 320 x 240 (no halving), 640 x 480 (one), 1280 x 960 (two) and
  // 2560 x 1920 (three).
  const int32_t scales[] = {1, 2, 4, 8};
  counts n;
  for (int32_t m : scales)
    for (uint32_t type : types)
      {
        SCOPED_TRACE(testing::Message() << 320 * m << "x" << 240 * m << " type " << type);
        const int cycles = m >= 8 ? 2 : 3;  // quick under an emulator
        force_every_reference(true);
        ASSERT_TRUE(fastpath_test::every_reference_forced());
        counts unused;
        const std::string ref = run(m, type, cycles, mask_, n);
        force_every_reference(false);
        const std::string fast = run(m, type, cycles, mask_, unused);
        ASSERT_FALSE(ref.empty());
        EXPECT_EQ(ref.size(), fast.size());
        EXPECT_TRUE(ref == fast) << "first difference at byte "
                                 << std::mismatch(ref.begin(), ref.end(), fast.begin(), fast.end()).first - ref.begin();
      }
  // The scenes reach the detectors and the classifier.
  EXPECT_GT(n.faces, 0u);
  EXPECT_GT(n.objects, 0u);
  EXPECT_GT(n.classified, 0u);
  EXPECT_GT(n.masked, 0u);
  EXPECT_LT(n.masked, n.classified);
}

}  // namespace
