// Frame records the detection library must refuse before reading them:
// planes the type needs without the address their reader uses, strides
// shorter than a row. Each gives 8 with the interface's frame-check trace
// line and nothing else, and leaves the channel's result list as it was.
// Frames wider than the image engine takes (read by the CPU) are among
// them. And frames it must take: chip-memory frames whose V,U plane has
// only its physical address where the engine reads it, frames too small to
// hold anything.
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
using zelk_test_networks::kBlue;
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
      {"YVU without either address of the V,U plane", IMG_YVU420SP, 1,
       [](hisi_image &f) {
         f.virt[1] = nullptr;
         f.phys[1] = 0;
       }},
      {"YVU wider than the engine (CPU sub-sampling), without the V,U plane's CPU address", IMG_YVU420SP, 8,
       [](hisi_image &f) { f.virt[1] = nullptr; }},
      {"type 7 (read as YVU) wider than the engine, without the V,U plane's CPU address", IMG_YVU420SP, 8,
       [](hisi_image &f) {
         f.type = 7;
         f.virt[1] = nullptr;
       }},
      {"YVU with a V,U stride the engine cannot take, without its CPU address", IMG_YVU420SP, 1,
       [](hisi_image &f) {
         f.stride[1] += 4;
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

// A chip-memory frame is read by the image engine through its physical
// addresses: where the engine sub-samples the V,U plane, its CPU address
// may be null. Such frames are analysed as the full record is.
TEST_F(FrameRecords, AVUPlaneTheEngineReadsNeedsOnlyItsPhysicalAddress) {
  // A person with its face above (640 x 480: analysis 320 x 240, which the
  // face network takes 1:1), and the person scene at 1920 x 1080.
  picture tall(640, 480);
  tall.fill(80, 80, 80, 188, kGreen);
  tall.fill(96, 32, 48, 48, kBlue);
  const fp_rule everything = fp_rules::whole_picture(OBJ_FACE | OBJ_PERSON);
  ASSERT_EQ(zelk_fp_detect_set_object_detect(ch_, 1, &everything), FP_OK);
  struct Case {
    const char *what;
    picture pic;
    uint32_t found;  // an event of each of these types
    int before;      // the status before: virt[1] was required
  };
  const Case cases[] = {
      {"640 x 480 with a face", tall, OBJ_FACE | OBJ_PERSON, FP_ERR_PARAM},
      {"1920 x 1080", person_scene(4), OBJ_PERSON, FP_ERR_PARAM},
  };
  for (const Case &c : cases) {
    fp_scene::frame fr(c.pic, IMG_YVU420SP);
    ASSERT_TRUE(fr.ok()) << c.what;
    ASSERT_EQ(zelk_fp_detect_set_frame(ch_, fr.image()), FP_OK) << c.what;
    const std::vector<std::string> whole = results();
    uint32_t types = 0;
    for (const std::string &r : whole) types |= reinterpret_cast<const fp_result *>(r.data())->type;
    ASSERT_EQ(types & c.found, c.found) << c.what << ": the full record finds them";

    hisi_image img = fr.image();
    img.virt[1] = nullptr;
    int status = -1;
    const std::string out = captured([&] { status = zelk_fp_detect_set_frame(ch_, img); });
    EXPECT_EQ(status, FP_OK) << c.what << " (before: " << c.before << ")";
    EXPECT_EQ(out, "") << c.what;
    EXPECT_EQ(results(), whole) << c.what << ": the same events as with the CPU address";
  }
}

// A frame whose analysis image has under 2 x 2 pixels holds nothing to
// detect: 0 with an empty result list (the previous list goes back, as
// after every prepared frame), and the tracker is not advanced, so the
// next frame continues the same tracks. Before: 8, with the list kept.
TEST_F(FrameRecords, FramesUnderTwoByTwoAnalysisPixelsGive0AndAnEmptyList) {
  struct Case {
    uint32_t w, h, type;
    bool tracks_kept;  // false: the frame is analysed (and finds nothing)
  };
  const Case cases[] = {
      {1, 1, IMG_GRAY, true},     {2, 1, IMG_YVU420SP, true}, {1, 64, IMG_GRAY, true},
      {64, 1, IMG_BGR888, true},  {2, 3000, IMG_YVU420SP, true}, {3000, 2, IMG_RGB888, true},
      {3, 3000, IMG_GRAY, true},  {4, 4, IMG_YVU420SP, false},
  };
  // As the first frames of a channel, before it has any chip memory.
  for (const Case &c : cases) {
    if (!c.tracks_kept) continue;
    fp_scene::frame tiny(picture(c.w, c.h), c.type);
    ASSERT_TRUE(tiny.ok());
    int status = -1;
    captured([&] { status = zelk_fp_detect_set_frame(ch_, tiny.image()); });
    EXPECT_EQ(status, FP_OK) << c.w << " x " << c.h << " first";
  }
  EXPECT_TRUE(results().empty());
  for (const Case &c : cases) {
    const std::string what = std::to_string(c.w) + " x " + std::to_string(c.h) + " type " + std::to_string(c.type);
    fp_scene::frame good(person_scene(1), IMG_YVU420SP);
    ASSERT_EQ(zelk_fp_detect_set_frame(ch_, good.image()), FP_OK) << what;
    ASSERT_EQ(results().size(), 1u) << what;
    fp_track_info info;
    fp_result *list = nullptr;
    ASSERT_EQ(zelk_fp_detect_get_result_list(ch_, &list, nullptr), FP_OK);
    const int32_t id = list->u.object.track_id;
    ASSERT_EQ(zelk_fp_detect_get_track_info(ch_, id, &info), FP_OK) << what;

    fp_scene::frame tiny(picture(c.w, c.h), c.type);
    ASSERT_TRUE(tiny.ok()) << what;
    int status = -1;
    const std::string out = captured([&] { status = zelk_fp_detect_set_frame(ch_, tiny.image()); });
    EXPECT_EQ(status, FP_OK) << what << " (before: 8)\n" << out;
    int count = -1;
    EXPECT_EQ(zelk_fp_detect_get_result_list(ch_, &list, &count), FP_OK);
    EXPECT_EQ(list, nullptr) << what;
    EXPECT_EQ(count, 0) << what;
    fp_track_info after;
    const int held = zelk_fp_detect_get_track_info(ch_, id, &after);
    if (!c.tracks_kept) {
      EXPECT_EQ(held, FP_ERR_NOT_FOUND) << what << ": an analysed empty frame ends the track";
      continue;
    }
    ASSERT_EQ(held, FP_OK) << what << ": the track is still the last cycle's";
    EXPECT_EQ(memcmp(&after, &info, sizeof(info)), 0) << what << ": in its own frame's pixels";
    // The next frame matches the same track, one trajectory box further on.
    ASSERT_EQ(zelk_fp_detect_set_frame(ch_, good.image()), FP_OK) << what;
    ASSERT_EQ(zelk_fp_detect_get_track_info(ch_, id, &after), FP_OK) << what;
    EXPECT_EQ(after.point_count, info.point_count + 1) << what;
  }
}

}  // namespace
