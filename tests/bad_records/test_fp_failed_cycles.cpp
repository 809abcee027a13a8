// A cycle whose flush or inference fails reports the failure's code and
// leaves the previous result list and the tracks as they were: the next
// good frame continues the same track under the same identifier.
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
#include "zelk_sim_nnie.h"

namespace {

using fp_entry_test::captured;
using zelk_test_networks::kGreen;
using zelk_test_networks::picture;

// 480 x 270 (the analysis size): a person one grid cell further right per frame.
picture walking(int f) {
  picture pic(480, 270);
  pic.fill(32 + 16 * f, 48, 48, 112, kGreen);
  return pic;
}

struct failure_case {
  const char *what;
  std::function<void()> arm;
  int status;
};

TEST(FailedCycles, KeepTheResultListAndTheTracks) {
  ASSERT_EQ(zelk_fp_detect_init(fp_test_models::directory()), FP_OK);
  int ch = -1;
  ASSERT_EQ(zelk_fp_detect_start(&ch), FP_OK);
  const fp_rule rule = fp_rules::whole_picture(OBJ_PERSON);
  ASSERT_EQ(zelk_fp_detect_set_object_detect(ch, 0, &rule), FP_OK);

  const failure_case cases[] = {
      {"refused person inference", [] { zelk_sim_nnie_fail_forward(1, static_cast<int32_t>(0xA0338003u)); }, 21},
      {"refused face inference", [] { zelk_sim_nnie_fail_forward(2, static_cast<int32_t>(0xA0338003u)); }, 21},
      {"failed inference query", [] { zelk_sim_nnie_fail_query(1, static_cast<int32_t>(0xA0338003u)); }, 1},
      {"engine that keeps losing the inference", [] { zelk_sim_nnie_sys_timeout(100); }, 7},
      {"failed flush of the analysis image", [] { zelk_sim_mmz_fail_flush(2, -1); }, 1},
  };
  int f = 0;
  fp_scene::frame first(walking(f), IMG_YVU420SP);
  ASSERT_EQ(zelk_fp_detect_set_frame(ch, first.image()), FP_OK);
  for (const failure_case &c : cases) {
    fp_result *list = nullptr;
    int count = 0;
    ASSERT_EQ(zelk_fp_detect_get_result_list(ch, &list, &count), FP_OK);
    ASSERT_EQ(count, 1) << c.what;
    const fp_result kept = *list;
    fp_track_info info;
    ASSERT_EQ(zelk_fp_detect_get_track_info(ch, kept.u.object.track_id, &info), FP_OK) << c.what;

    fp_scene::frame next(walking(f + 1), IMG_YVU420SP);
    zelk_sim_nnie_reset();
    zelk_sim_mmz_reset();
    c.arm();
    int status = -1;
    captured([&] { status = zelk_fp_detect_set_frame(ch, next.image()); });
    zelk_sim_nnie_reset();
    zelk_sim_mmz_reset();
    EXPECT_EQ(status, c.status) << c.what;
    ASSERT_EQ(zelk_fp_detect_get_result_list(ch, &list, &count), FP_OK);
    ASSERT_EQ(count, 1) << c.what;
    EXPECT_EQ(memcmp(list, &kept, offsetof(fp_result, next)), 0) << c.what << ": the result list changed";
    fp_track_info again;
    ASSERT_EQ(zelk_fp_detect_get_track_info(ch, kept.u.object.track_id, &again), FP_OK) << c.what;
    EXPECT_EQ(memcmp(&again, &info, sizeof(info)), 0) << c.what << ": the track changed";

    // The same frame again, now without the fault: the same track goes on.
    ASSERT_EQ(zelk_fp_detect_set_frame(ch, next.image()), FP_OK) << c.what;
    ++f;
    ASSERT_EQ(zelk_fp_detect_get_result_list(ch, &list, &count), FP_OK);
    ASSERT_EQ(count, 1) << c.what;
    EXPECT_EQ(list->u.object.track_id, kept.u.object.track_id) << c.what;
    EXPECT_EQ(list->rect.x.numerator, 32 + 16 * f) << c.what;
  }
  EXPECT_EQ(zelk_fp_detect_stop(ch), FP_OK);
  EXPECT_EQ(zelk_fp_detect_uninit(), FP_OK);
}

}  // namespace
