// The detection library and the face-mask library loaded into one process,
// each with its own singleton, handles and chip memory, used side by side:
// faces in the form of the detection library's face events are classified
// by the face-mask library while a detection channel runs.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

// The detection library's header first: it defines the coordinate records.
#include "zelk_fp_detect.h"
#include "zelk_face_mask.h"
#include "fm_test_util.h"
#ifdef ZELK_FM_HAVE_TEST_NETWORKS
#include "zelk_test_networks.h"
#endif

using namespace fm_test;

namespace {

template <typename F>
F sym(void *lib, const char *name) {
  void *p = dlsym(lib, name);
  EXPECT_NE(p, nullptr) << name;
  return reinterpret_cast<F>(p);
}

// Opened for the rest of the process, as a host program keeps them: each
// library's singleton lives until the process exits.
struct Library {
  explicit Library(const char *path) : handle(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {
    EXPECT_NE(handle, nullptr) << path << ": " << dlerror();
  }
  void *handle;
};

// The face event of a detection result list, as the detection library
// fills it: box in frame pixels, landmarks relative to the box.
fp_result face_event(int32_t x, int32_t y, int32_t w, int32_t h, const Point lm[5], int32_t W, int32_t H) {
  fp_result r;
  memset(&r, 0, sizeof(r));
  r.type = OBJ_FACE;
  r.rect.x = ratio(x, W);
  r.rect.y = ratio(y, H);
  r.rect.w = ratio(w, W);
  r.rect.h = ratio(h, H);
  for (int k = 0; k < 5; ++k) {
    r.u.face.landmarks[k].x = ratio(lm[k].x, W);
    r.u.face.landmarks[k].y = ratio(lm[k].y, H);
  }
  return r;
}

TEST(BothLibraries, WorkSideBySideInOneProcess) {
  Library fp(ZELK_FP_DETECT_LIB);
  Library fm(ZELK_FACE_MASK_LIB);
  ASSERT_NE(fp.handle, nullptr);
  ASSERT_NE(fm.handle, nullptr);

  auto fp_init = sym<int (*)(const char *)>(fp.handle, "zelk_fp_detect_init");
  auto fp_uninit = sym<int (*)()>(fp.handle, "zelk_fp_detect_uninit");
  auto fp_get_version = sym<int (*)(fp_version *)>(fp.handle, "zelk_fp_detect_get_version");
  auto fp_stop = sym<int (*)(int)>(fp.handle, "zelk_fp_detect_stop");
  auto fp_set_frame = sym<int (*)(int, hisi_image)>(fp.handle, "zelk_fp_detect_set_frame");
  auto fm_init = sym<int (*)(const char *)>(fm.handle, "ZELK_FaceMask_Init");
  auto fm_uninit = sym<int (*)()>(fm.handle, "ZELK_FaceMask_UnInit");
  auto fm_get_version = sym<int (*)(fm_version *)>(fm.handle, "ZELK_FaceMask_GetVersion");
  auto fm_start = sym<int (*)(int *)>(fm.handle, "ZELK_FaceMask_Start");
  auto fm_stop = sym<int (*)(int)>(fm.handle, "ZELK_FaceMask_Stop");
  auto fm_predict =
      sym<int (*)(int, const hisi_image *, const mask_face *, int, int *, int)>(fm.handle, "ZELK_FaceMask_Predict");
  // Neither library carries the other's functions.
  EXPECT_EQ(dlsym(fp.handle, "ZELK_FaceMask_Init"), nullptr);
  EXPECT_EQ(dlsym(fm.handle, "zelk_fp_detect_init"), nullptr);

  fp_version v1;
  fm_version v2;
  ASSERT_EQ(fp_get_version(&v1), 0);
  ASSERT_EQ(fm_get_version(&v2), 0);
  EXPECT_STREQ(v1.version, "v1.0.0");
  EXPECT_STREQ(v2.version, "v1.1.1");

  TempDir dir;
  dir.write_model("face_mask.bin", lower_darker_net());
  std::string out = captured([&] {
    EXPECT_EQ(fp_init(dir.path().c_str()), 0);
    EXPECT_EQ(fm_init(dir.path().c_str()), 0);
    // Each library knows only its own initialisation.
    EXPECT_EQ(fm_init(dir.path().c_str()), 3);
  });
  int mask = -1;
  ASSERT_EQ(fm_start(&mask), 0);
  EXPECT_EQ(mask, 0);

  // Two faces of a 1280 x 720 frame: the first darker below, the second above.
  Picture frame(kGridW, kGridH, IMG_BGR888, true);
  frame.fill(128);
  paint_grid_face(frame, 0, 1);
  paint_grid_face(frame, 5, 0);
  frame.flush();
  const fp_result events[2] = {face_event(20, 20, 40, 40, kFace40, kGridW, kGridH),
                               face_event(5 * kCell + 20, 20, 40, 40, kFace40, kGridW, kGridH)};
  std::vector<mask_face> faces(2);
  memset(faces.data(), 0, faces.size() * sizeof(mask_face));
  for (size_t i = 0; i < 2; ++i) {
    faces[i].rect = events[i].rect;
    memcpy(faces[i].landmarks, events[i].u.face.landmarks, sizeof(faces[i].landmarks));
  }
  int classes[2] = {-1, -1};
  ASSERT_EQ(fm_predict(mask, &frame.img, faces.data(), 2, classes, 2), 0);
  EXPECT_EQ(classes[0], 1);
  EXPECT_EQ(classes[1], 0);

  // The detection library's handles are its own: channel 0 is not started
  // there although face-mask handle 0 is.
  out = captured([&] {
    EXPECT_EQ(fp_set_frame(0, frame.img), 4);
    EXPECT_EQ(fp_stop(0), 0);
  });
  EXPECT_TRUE(contains(out, "[fp_detect: ivs_ch_mngr: PersonDetectYuv420] 137 entered \n")) << out;

  // Uninitialising one library leaves the other working.
  EXPECT_EQ(fp_uninit(), 0);
  classes[0] = classes[1] = -1;
  ASSERT_EQ(fm_predict(mask, &frame.img, faces.data(), 2, classes, 2), 0);
  EXPECT_EQ(classes[0], 1);
  EXPECT_EQ(classes[1], 0);
  EXPECT_EQ(fm_stop(mask), 0);
  EXPECT_EQ(fm_uninit(), 0);
  EXPECT_EQ(captured([&] { EXPECT_EQ(fm_uninit(), 2); }), trace("faceMaskApi", "ZELK_FaceMask_UnInit", 55));
}

#ifdef ZELK_FM_HAVE_TEST_NETWORKS
// The whole road: the detection library finds two blue faces in a frame and
// reports them as face events; their boxes and landmarks go unchanged to the
// face-mask library. Below the first face the frame is black, below the
// second white, so the lower half of the first face's region is the darker.
TEST(BothLibraries, FacesFoundByTheDetectionLibraryAreClassified) {
  Library fp(ZELK_FP_DETECT_LIB);
  Library fm(ZELK_FACE_MASK_LIB);
  ASSERT_NE(fp.handle, nullptr);
  ASSERT_NE(fm.handle, nullptr);
  auto fp_init = sym<int (*)(const char *)>(fp.handle, "zelk_fp_detect_init");
  auto fp_uninit = sym<int (*)()>(fp.handle, "zelk_fp_detect_uninit");
  auto fp_start = sym<int (*)(int *)>(fp.handle, "zelk_fp_detect_start");
  auto fp_stop = sym<int (*)(int)>(fp.handle, "zelk_fp_detect_stop");
  auto fp_set_frame = sym<int (*)(int, hisi_image)>(fp.handle, "zelk_fp_detect_set_frame");
  auto fp_set_rule = sym<int (*)(int, int, const fp_rule *)>(fp.handle, "zelk_fp_detect_set_object_detect");
  auto fp_results = sym<int (*)(int, fp_result **, int *)>(fp.handle, "zelk_fp_detect_get_result_list");
  auto fp_release = sym<int (*)(int, fp_result *)>(fp.handle, "zelk_fp_detect_release_result_list");
  auto fm_init = sym<int (*)(const char *)>(fm.handle, "ZELK_FaceMask_Init");
  auto fm_uninit = sym<int (*)()>(fm.handle, "ZELK_FaceMask_UnInit");
  auto fm_start = sym<int (*)(int *)>(fm.handle, "ZELK_FaceMask_Start");
  auto fm_stop = sym<int (*)(int)>(fm.handle, "ZELK_FaceMask_Stop");
  auto fm_predict =
      sym<int (*)(int, const hisi_image *, const mask_face *, int, int *, int)>(fm.handle, "ZELK_FaceMask_Predict");

  TempDir dir;
  dir.write_model("face_mask.bin", lower_darker_net());
  ASSERT_TRUE(zelk_test_networks::write_detector_models(dir.path() + "/"));
  captured([&] {
    ASSERT_EQ(fp_init(dir.path().c_str()), 0);
    ASSERT_EQ(fm_init(dir.path().c_str()), 0);
  });
  int channel = -1, mask = -1;
  captured([&] {
    ASSERT_EQ(fp_start(&channel), 0);
    ASSERT_EQ(fm_start(&mask), 0);
  });

  // 640 x 480: analysed at 320 x 240, the network's input, so a face square
  // of 48 analysis pixels at a multiple of 16 is 96 frame pixels at a
  // multiple of 32.
  const int32_t W = 640, H = 480, side = 96;
  const int32_t xs[2] = {96, 416}, y0 = 96;
  Picture frame(W, H, IMG_BGR888, true);
  frame.fill(128);
  for (int f = 0; f < 2; ++f) {
    const uint8_t below = f == 0 ? 0 : 255;
    for (int32_t y = y0 + side; y < y0 + side + 48; ++y)
      for (int32_t x = xs[f] - 24; x < xs[f] + side + 24; ++x) frame.set_grey(x, y, below);
    for (int32_t y = y0; y < y0 + side; ++y)
      for (int32_t x = xs[f]; x < xs[f] + side; ++x) frame.set(x, y, 0, 0, 255);
  }
  frame.flush();

  fp_rule rule;
  memset(&rule, 0, sizeof(rule));
  const int32_t corners[4][2] = {{0, 0}, {W - 1, 0}, {W - 1, H - 1}, {0, H - 1}};
  for (int k = 0; k < 4; ++k) {
    rule.points[k].x = ratio(corners[k][0], W);
    rule.points[k].y = ratio(corners[k][1], H);
  }
  rule.point_count = 4;
  rule.sensitivity = 2;
  rule.object_types = OBJ_FACE;
  rule.max_width = ratio(W, W);
  rule.max_height = ratio(H, H);
  rule.center_point = 1;
  ASSERT_EQ(fp_set_rule(channel, 0, &rule), 0);

  std::vector<mask_face> faces;
  for (int cycle = 0; cycle < 6 && faces.size() < 2; ++cycle) {
    captured([&] { ASSERT_EQ(fp_set_frame(channel, frame.img), 0); });
    fp_result *list = nullptr;
    int count = 0;
    ASSERT_EQ(fp_results(channel, &list, &count), 0);
    faces.clear();
    for (fp_result *r = list; r != nullptr; r = r->next) {
      if (r->type != OBJ_FACE) continue;
      mask_face m;
      memset(&m, 0, sizeof(m));
      m.rect = r->rect;
      memcpy(m.landmarks, r->u.face.landmarks, sizeof(m.landmarks));
      faces.push_back(m);
    }
    if (list != nullptr) fp_release(channel, list);
  }
  ASSERT_EQ(faces.size(), 2u) << "the detection library reports both faces";
  if (faces[0].rect.x.numerator > faces[1].rect.x.numerator) std::swap(faces[0], faces[1]);
  EXPECT_NEAR(faces[0].rect.x.numerator, xs[0], 4);
  EXPECT_EQ(faces[0].rect.x.denominator, W);

  int classes[3] = {-1, -1, -1};
  ASSERT_EQ(fm_predict(mask, &frame.img, faces.data(), 2, classes, 3), 0);
  EXPECT_EQ(classes[0], 1);
  EXPECT_EQ(classes[1], 0);
  EXPECT_EQ(classes[2], -1);

  captured([&] {
    EXPECT_EQ(fp_stop(channel), 0);
    EXPECT_EQ(fm_stop(mask), 0);
    EXPECT_EQ(fp_uninit(), 0);
    EXPECT_EQ(fm_uninit(), 0);
  });
}
#endif

}  // namespace
