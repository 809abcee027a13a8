// Frame records the detection library must refuse before reading them:
// planes the type needs without an address, strides shorter than a row.
// Each gives 8 with the interface's frame-check trace line and nothing
// else, and leaves the channel's result list as it was. Frames wider than
// the image engine takes (read by the CPU) are among them.
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "fp_rules.h"
#include "fp_scene.h"
#include "fp_test_models.h"
#include "log_lines.h"
#include "zelk_fp_detect.h"
#include "zelk_sim_mmz.h"

namespace {

using fp_entry_test::captured;
using fp_entry_test::trace;
using zelk_test_networks::kGreen;
using zelk_test_networks::picture;

fp_rule whole_picture() { return fp_rules::whole_picture(OBJ_PERSON); }

// A 16:9 picture with one person the person network finds.
picture person_scene(uint32_t k) {
  picture pic(480 * k, 270 * k);
  pic.fill(32 * static_cast<int32_t>(k), 48 * static_cast<int32_t>(k), 48 * static_cast<int32_t>(k),
           112 * static_cast<int32_t>(k), kGreen);
  return pic;
}

class FrameRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(zelk_fp_detect_init(fp_test_models::directory()), FP_OK);
    ASSERT_EQ(zelk_fp_detect_start(&ch_), FP_OK);
    const fp_rule rule = whole_picture();
    ASSERT_EQ(zelk_fp_detect_set_object_detect(ch_, 0, &rule), FP_OK);
  }
  void TearDown() override {
    EXPECT_EQ(zelk_fp_detect_stop(ch_), FP_OK);
    EXPECT_EQ(zelk_fp_detect_uninit(), FP_OK);
  }
  std::vector<std::string> results() {
    fp_result *list = nullptr;
    int count = 0;
    EXPECT_EQ(zelk_fp_detect_get_result_list(ch_, &list, &count), FP_OK);
    std::vector<std::string> out;
    for (fp_result *n = list; n != nullptr; n = n->next)
      out.push_back(std::string(reinterpret_cast<const char *>(n), offsetof(fp_result, next)));
    return out;
  }
  int ch_ = -1;
};

struct record_case {
  const char *what;
  uint32_t type;
  uint32_t scale;  // frame of 480 x 270 times this
  std::function<void(hisi_image &)> spoil;
};

TEST_F(FrameRecords, MissingPlanesAndShortStridesGive8WithTheFrameCheckLine) {
  // A good frame first: its result list must survive every refusal.
  fp_scene::frame good(person_scene(1), IMG_YVU420SP);
  ASSERT_EQ(zelk_fp_detect_set_frame(ch_, good.image()), FP_OK);
  const std::vector<std::string> before = results();
  ASSERT_EQ(before.size(), 1u);

  const record_case cases[] = {
      {"YVU without the V,U plane", IMG_YVU420SP, 1, [](hisi_image &f) { f.virt[1] = nullptr; }},
      {"YVU wider than the engine, without the V,U plane", IMG_YVU420SP, 8, [](hisi_image &f) { f.virt[1] = nullptr; }},
      {"type 7 (read as YVU) without the V,U plane", IMG_YVU420SP, 1,
       [](hisi_image &f) {
         f.type = 7;
         f.virt[1] = nullptr;
       }},
      {"YVU luma stride under the width", IMG_YVU420SP, 1, [](hisi_image &f) { f.stride[0] = f.width - 1; }},
      {"YVU chroma stride under the width", IMG_YVU420SP, 8, [](hisi_image &f) { f.stride[1] = f.width - 2; }},
      {"gray stride under the width", IMG_GRAY, 1, [](hisi_image &f) { f.stride[0] = f.width - 1; }},
      {"BGR stride of the width only", IMG_BGR888, 1, [](hisi_image &f) { f.stride[0] = f.width; }},
      {"RGB stride one byte short", IMG_RGB888, 8, [](hisi_image &f) { f.stride[0] = 3 * f.width - 1; }},
      {"stride 0", IMG_GRAY, 1, [](hisi_image &f) { f.stride[0] = 0; }},
  };
  for (const record_case &c : cases) {
    fp_scene::frame fr(person_scene(c.scale), c.type);
    ASSERT_TRUE(fr.ok()) << c.what;
    hisi_image img = fr.image();
    c.spoil(img);
    int status = -1;
    const std::string out = captured([&] { status = zelk_fp_detect_set_frame(ch_, img); });
    EXPECT_EQ(status, FP_ERR_PARAM) << c.what;
    EXPECT_EQ(out, trace("zelk_fp_detect", "zelk_fp_detect_set_frame", 147)) << c.what;
    EXPECT_EQ(results(), before) << c.what;
  }
}

TEST_F(FrameRecords, StridesOfExactlyARowAndPlanesTheTypeDoesNotNeedAreAccepted) {
  const record_case cases[] = {
      {"gray, stride = width, no plane 1", IMG_GRAY, 1,
       [](hisi_image &f) {
         f.stride[0] = static_cast<uint32_t>(f.width);
         f.virt[1] = nullptr;
       }},
      {"BGR, no planes 1 and 2", IMG_BGR888, 1,
       [](hisi_image &f) {
         f.virt[1] = f.virt[2] = nullptr;
         f.stride[1] = f.stride[2] = 0;
       }},
      {"YVU, chroma stride = width", IMG_YVU420SP, 1, [](hisi_image &) {}},
  };
  for (const record_case &c : cases) {
    fp_scene::frame fr(person_scene(c.scale), c.type);
    ASSERT_TRUE(fr.ok()) << c.what;
    hisi_image img = fr.image();
    c.spoil(img);
    int status = -1;
    captured([&] { status = zelk_fp_detect_set_frame(ch_, img); });
    EXPECT_EQ(status, FP_OK) << c.what;
  }
  // 480 is a multiple of 16: the YVU frame above had stride = width exactly.
  EXPECT_EQ(results().size(), 1u);
}

// A frame whose analysis image has under 2 x 2 pixels holds nothing the
// detectors can take: 8 from the detectors, the previous list kept.
TEST_F(FrameRecords, FramesOfOnePixelWidthOrHeightGive8) {
  fp_scene::frame good(person_scene(1), IMG_YVU420SP);
  ASSERT_EQ(zelk_fp_detect_set_frame(ch_, good.image()), FP_OK);
  const std::vector<std::string> before = results();
  const uint32_t sizes[2][2] = {{1, 64}, {64, 1}};
  for (const auto &wh : sizes) {
    fp_scene::frame tiny(picture(wh[0], wh[1]), IMG_GRAY);
    ASSERT_TRUE(tiny.ok());
    int status = -1;
    const std::string out = captured([&] { status = zelk_fp_detect_set_frame(ch_, tiny.image()); });
    EXPECT_EQ(status, FP_ERR_PARAM) << wh[0] << "x" << wh[1];
    EXPECT_NE(out.find(trace("zelk_fp_detect", "zelk_fp_detect_set_frame", 154)), std::string::npos) << out;
    EXPECT_EQ(results(), before);
  }
}

}  // namespace
