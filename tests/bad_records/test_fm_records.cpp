// The face-mask library refuses pictures whose stride is shorter than a row
// (8, the picture-check trace line, results untouched), refuses at start a
// network whose input the resizer cannot fill, and fails Predict with the
// code of a platform failure met while preparing a face.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "fm_test_util.h"
#include "zelk_face_mask.h"
#include "zelk_sim_mmz.h"
#include "zelk_sim_nnie.h"

namespace {

using namespace fm_test;

struct FmRecords : ::testing::Test {
  void SetUp() override {
    zelk_sim_mmz_reset();
    zelk_sim_nnie_reset();
  }
  void TearDown() override {
    captured([] { ZELK_FaceMask_UnInit(); });
    zelk_sim_nnie_counters c;
    zelk_sim_nnie_get_counters(&c);
    EXPECT_EQ(c.models_live, 0u);
    EXPECT_EQ(c.tsk_bufs_live, 0u);
  }
  TempDir dir;
};

TEST_F(FmRecords, StrideShorterThanARowIsRefused) {
  dir.write_model("face_mask.bin", lower_darker_net());
  ASSERT_EQ(ZELK_FaceMask_Init(dir.path().c_str()), 0);
  int h = -1;
  ASSERT_EQ(ZELK_FaceMask_Start(&h), 0);
  struct stride_case {
    uint32_t type;
    int32_t width;
    uint32_t stride;
    int status;
  };
  const stride_case cases[] = {
      {IMG_BGR888, 160, 160, 8},     {IMG_RGB888, 160, 479, 8}, {IMG_GRAY, 160, 159, 8},
      {IMG_YVU420SP, 160, 100, 8},   {IMG_BGR888, 160, 480, 0}, {IMG_GRAY, 160, 160, 0},
  };
  for (const stride_case &c : cases) {
    Picture pic(c.width, 160, c.type, true);
    pic.fill(128);
    pic.flush();
    hisi_image img = pic.img;
    img.stride[0] = c.stride;
    const mask_face face = face_px(50, 40, 40, 40, kFace40, c.width, 160);
    int results[1] = {-7};
    int status = -1;
    const std::string out =
        captured([&] { status = ZELK_FaceMask_Predict(h, &img, &face, 1, results, 1); });
    EXPECT_EQ(status, c.status) << c.type << " stride " << c.stride;
    if (c.status != 0) {
      EXPECT_EQ(out, trace("faceMaskApi", "ZELK_FaceMask_Predict", 148)) << c.type << " stride " << c.stride;
      EXPECT_EQ(results[0], -7);
    }
  }
  EXPECT_EQ(ZELK_FaceMask_Stop(h), 0);
}

// Networks whose input exceeds the resizer (width + height above 512, or
// width x channels above 768) are refused at start, as the detectors refuse
// theirs; the model is unloaded as for any failed start.
TEST_F(FmRecords, NetworkInputBeyondTheResizerIsRefusedAtStart) {
  struct net_case {
    uint32_t chn, height, width;
    bool fits;
  };
  const net_case cases[] = {{1, 256, 256, true}, {1, 200, 313, false}, {2, 100, 384, true}, {2, 100, 385, false}};
  for (const net_case &c : cases) {
    zelk_nnie::builder b;
    const zelk_nnie::tensor in = b.input("data", c.chn, c.height, c.width);
    const zelk_nnie::tensor cells = b.avg_pool(in, 8, 8);
    const zelk_nnie::tensor one = b.conv(cells, 1, 1, 1, 0, std::vector<int32_t>(c.chn, 0), {0});
    b.output(b.reshape(one, 1, 1, (c.height / 8) * (c.width / 8)), "prob");
    const std::vector<uint8_t> net = b.image();
    ASSERT_FALSE(net.empty()) << c.width << "x" << c.height;
    TempDir d;
    d.write_model("face_mask.bin", net);
    ASSERT_EQ(ZELK_FaceMask_Init(d.path().c_str()), 0);
    int h = 42;
    int status = -1;
    const std::string out = captured([&] { status = ZELK_FaceMask_Start(&h); });
    if (c.fits) {
      EXPECT_EQ(status, 0) << c.width << "x" << c.height << "x" << c.chn;
      EXPECT_EQ(ZELK_FaceMask_Stop(h), 0);
    } else {
      EXPECT_EQ(status, 1) << c.width << "x" << c.height << "x" << c.chn;
      EXPECT_EQ(h, 42);
      EXPECT_TRUE(contains(out, "does not fit: width + height <= 512 and width x channels <= 768 needed!\n")) << out;
      EXPECT_TRUE(contains(out, trace("detect/predict_nnie", "predict_start", 70) + trace("FaceMask", "start", 69)))
          << out;
      zelk_sim_nnie_counters n;
      zelk_sim_nnie_get_counters(&n);
      EXPECT_EQ(n.models_live, 0u);
      EXPECT_EQ(n.tsk_bufs_live, 0u);
    }
    captured([] { ZELK_FaceMask_UnInit(); });
  }
}

// A crop buffer that cannot be allocated, or a flush that fails, is no
// property of the face: Predict fails with 1 and writes no class.
TEST_F(FmRecords, PlatformFailuresWhilePreparingFailPredict) {
  dir.write_model("face_mask.bin", lower_darker_net());
  ASSERT_EQ(ZELK_FaceMask_Init(dir.path().c_str()), 0);
  Picture pic(kGridW, kGridH, IMG_BGR888, true);
  pic.fill(128);
  paint_grid_face(pic, 0, 1);
  paint_grid_face(pic, 1, 1);
  pic.flush();
  const mask_face faces[2] = {grid_face(0), grid_face(1)};
  for (int fault = 0; fault < 3; ++fault) {
    int h = -1;
    ASSERT_EQ(ZELK_FaceMask_Start(&h), 0);  // fresh crop buffers
    if (fault == 0) zelk_sim_mmz_fail_alloc(1, static_cast<int32_t>(0xA002800Cu));
    if (fault == 1) zelk_sim_mmz_fail_flush(1, -1);  // the colour crop
    if (fault == 2) zelk_sim_mmz_fail_flush(2, -1);  // the grey crop
    int results[2] = {-7, -7};
    int status = -1;
    const std::string out = captured([&] { status = ZELK_FaceMask_Predict(h, &pic.img, faces, 2, results, 2); });
    EXPECT_EQ(status, 1) << fault;
    EXPECT_EQ(results[0], -7) << fault;
    EXPECT_EQ(results[1], -7) << fault;
    EXPECT_TRUE(contains(out, trace("detect/predict_nnie", "detect", 141) + trace("FaceMask", "detect", 91)))
        << out;
    zelk_sim_mmz_reset();
    ASSERT_EQ(ZELK_FaceMask_Predict(h, &pic.img, faces, 2, results, 2), 0);
    EXPECT_EQ(results[0], 1);
    EXPECT_EQ(results[1], 1);
    EXPECT_EQ(ZELK_FaceMask_Stop(h), 0);
  }
}

}  // namespace
