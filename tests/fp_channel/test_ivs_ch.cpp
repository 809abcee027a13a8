// The analysis channel on its own: frame preparation for every frame type
// on the image engine and on the CPU, the cache discipline of the chip
// buffers, grow-only chip memory, the trace lines of failing steps, the
// rule object's life, result conversion and the track records.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "fp_detect/detect/detect_ctrl.h"
#include "fp_detect/ivs_ch.h"
#include "fp_scene.h"
#include "fp_test_models.h"
#include "log_lines.h"
#include "zelk_sim_ive.h"
#include "zelk_sim_mmz.h"

namespace {

using fp_entry_test::captured;
using fp_entry_test::trace;
using fp_scene::frame;
using zelk_test_networks::picture;
using ZELK_NS::detect_ctrl;
using ZELK_NS::ivs_ch;
using ZELK_NS::track;

// A picture of pseudo-random pixels (no two neighbours alike), so a wrong
// sampling position or a stale byte shows.
picture noise(uint32_t w, uint32_t h, uint32_t seed) {
  picture pic(w, h);
  uint32_t v = seed;
  for (uint32_t y = 0; y < h; ++y) {
    uint8_t *row = pic.data() + static_cast<size_t>(y) * pic.stride;
    for (uint32_t x = 0; x < 3 * w; ++x) {
      v = v * 1664525u + 1013904223u;
      row[x] = static_cast<uint8_t>(v >> 24);
    }
  }
  return pic;
}

// The B, G, R conversion of one Y, U, V triple with tables of 16 fractional
// bits computed in single precision and rounded to nearest.
void reference_bgr(int y, int u, int v, uint8_t out[3]) {
  auto entry = [](float k, int i, int centre) {
    return static_cast<int32_t>(nearbyintf(k * static_cast<float>(i - centre) * 65536.0f));
  };
  auto clamp = [](int32_t x) { return static_cast<uint8_t>(x < 0 ? 0 : (x > 255 ? 255 : x)); };
  const int32_t t = entry(1.164f, y, 16);
  out[0] = clamp((t + entry(2.114f, u, 128) + 32768) >> 16);
  out[1] = clamp((t + entry(-0.213f, u, 128) + entry(-0.534f, v, 128) + 32768) >> 16);
  out[2] = clamp((t + entry(1.792f, v, 128) + 32768) >> 16);
}

class Channel : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(detect_ctrl::init(fp_test_models::directory()), 0);
    model_blocks = zelk_sim_mmz_live_blocks(nullptr, 0);
  }
  static void TearDownTestSuite() { detect_ctrl::uninit(); }
  void SetUp() override {
    zelk_sim_mmz_reset();
    zelk_sim_ive_reset();
    ASSERT_EQ(ch.start(), 0);
  }
  void TearDown() override { ch.stop(); }

  zelk_sim_ive_counters ive() const {
    zelk_sim_ive_counters c;
    zelk_sim_ive_get_counters(&c);
    return c;
  }

  // Largest difference between the analysis image and what sub-sampling
  // (and, for YVU frames, the colour conversion) of `f` gives.
  int worst_difference(const frame &f) const {
    const hisi_image &src = f.image();
    const hisi_image &a = ch.analysis_image();
    const int s = ch.scale_shift();
    int worst = 0;
    for (int32_t y = 0; y < a.height; ++y) {
      for (int32_t x = 0; x < a.width; ++x) {
        const uint8_t *got = a.virt[0] + static_cast<size_t>(y) * a.stride[0] + 3 * x;
        uint8_t want[3];
        const size_t sx = static_cast<size_t>(x) << s, sy = static_cast<size_t>(y) << s;
        if (src.type == IMG_RGB888 || src.type == IMG_BGR888) {
          memcpy(want, src.virt[0] + sy * src.stride[0] + 3 * sx, 3);
        } else if (src.type == IMG_GRAY) {
          want[0] = want[1] = want[2] = src.virt[0][sy * src.stride[0] + sx];
        } else {
          const uint8_t *vu = src.virt[1] + (static_cast<size_t>(y / 2) << s) * src.stride[1] +
                              2 * (static_cast<size_t>(x / 2) << s);
          reference_bgr(src.virt[0][sy * src.stride[0] + sx], vu[1], vu[0], want);
        }
        for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(got[c] - want[c]));
      }
    }
    return worst;
  }

  ivs_ch ch;
  static uint32_t model_blocks;  // chip blocks of the loaded models
};

uint32_t Channel::model_blocks = 0;

struct PrepCase {
  const char *name;
  uint32_t type;
  uint32_t w, h;
  bool in_chip;
  uint32_t dma_tasks, csc_tasks;  // engine tasks the preparation submits
  int tolerance;                  // the engine's colour conversion may differ by one
  uint32_t analysis_type;
};

class Preparation : public Channel, public ::testing::WithParamInterface<PrepCase> {};

TEST_P(Preparation, AnalysisImageIsTheSampledConvertedFrame) {
  const PrepCase c = GetParam();
  frame f(noise(c.w, c.h, 7), c.type, c.in_chip);
  ASSERT_TRUE(f.ok());
  ASSERT_EQ(ch.detect(f.image()), 0);
  int s = 0;
  int32_t aw = 0, ah = 0;
  ASSERT_EQ(ivs_ch::analysis_size(static_cast<int32_t>(c.w), static_cast<int32_t>(c.h), &s, &aw, &ah), 0);
  EXPECT_EQ(ch.scale_shift(), s);
  EXPECT_EQ(ch.analysis_image().width, aw);
  EXPECT_EQ(ch.analysis_image().height, ah);
  EXPECT_EQ(ch.analysis_image().stride[0], 3u * ((static_cast<uint32_t>(aw) + 15u) & ~15u));
  EXPECT_EQ(ch.work_image().width, aw);
  EXPECT_EQ(ch.work_image().type, c.type == IMG_GRAY ? static_cast<uint32_t>(IMG_GRAY)
                                                     : static_cast<uint32_t>(IMG_YVU420SP));
  EXPECT_EQ(ch.analysis_image().type, c.analysis_type);
  EXPECT_LE(worst_difference(f), c.tolerance);
  EXPECT_EQ(ive().submitted[ZELK_SIM_IVE_DMA], c.dma_tasks);
  EXPECT_EQ(ive().submitted[ZELK_SIM_IVE_CSC], c.csc_tasks);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, Preparation,
    ::testing::Values(
        // 640 x 480: one halving, every plane on the engine.
        PrepCase{"Yvu640x480", IMG_YVU420SP, 640, 480, true, 2, 1, 1, IMG_BGR888},
        PrepCase{"Gray640x480", IMG_GRAY, 640, 480, true, 1, 0, 0, IMG_RGB888},
        PrepCase{"Rgb640x480", IMG_RGB888, 640, 480, true, 1, 0, 0, IMG_RGB888},
        PrepCase{"Bgr640x480", IMG_BGR888, 640, 480, true, 1, 0, 0, IMG_BGR888},
        // 1920 x 1080: packed rows of 5760 bytes exceed the engine: CPU.
        PrepCase{"Yvu1920x1080", IMG_YVU420SP, 1920, 1080, true, 2, 1, 1, IMG_BGR888},
        PrepCase{"Bgr1920x1080", IMG_BGR888, 1920, 1080, true, 0, 0, 0, IMG_BGR888},
        // 3840 x 272 in CPU memory (three halvings to 480 x 34): rows wider
        // than the engine's and too low for its conversion: all on the CPU.
        PrepCase{"Yvu3840x272Cpu", IMG_YVU420SP, 3840, 272, false, 0, 0, 0, IMG_BGR888},
        PrepCase{"Gray3840x272Cpu", IMG_GRAY, 3840, 272, false, 0, 0, 0, IMG_RGB888},
        // 480 x 60: no halving, and an image too low for the engine's
        // conversion: the CPU converts with the tables, exactly.
        PrepCase{"Yvu480x60", IMG_YVU420SP, 480, 60, true, 2, 0, 0, IMG_BGR888}),
    [](const ::testing::TestParamInfo<PrepCase> &i) { return std::string(i.param.name); });

TEST_F(Channel, CpuWritesIntoTheColourImageNeverOverwriteALaterEngineResult) {
  // A gray cycle fills the colour image with the CPU; the next cycles have
  // the engine write the same block. Each must show its own frame.
  const std::vector<uint32_t> after = {IMG_YVU420SP, IMG_GRAY, IMG_RGB888, IMG_GRAY, IMG_BGR888};
  frame gray(noise(640, 480, 1), IMG_GRAY);
  ASSERT_EQ(ch.detect(gray.image()), 0);
  ASSERT_EQ(worst_difference(gray), 0);
  uint32_t seed = 2;
  for (uint32_t type : after) {
    frame f(noise(640, 480, seed++), type);
    ASSERT_EQ(ch.detect(f.image()), 0);
    EXPECT_LE(worst_difference(f), type == IMG_YVU420SP ? 1 : 0) << "type " << type;
  }
}

TEST_F(Channel, ChipMemoryGrowsOnlyWithTheAnalysisSize) {
  struct Step {
    uint32_t w, h;
    uint32_t new_blocks;
  };
  // 1920 x 1080 and 3840 x 2160 share the 480 x 270 analysis size; 640 x
  // 480 is smaller; 480 x 480 is larger and re-creates both blocks.
  const std::vector<Step> steps = {{1920, 1080, 2}, {1920, 1080, 0}, {3840, 2160, 0},
                                   {640, 480, 0},   {480, 480, 2},   {1920, 1080, 0}};
  for (const Step &st : steps) {
    frame f(picture(st.w, st.h), IMG_YVU420SP);
    zelk_sim_mmz_counters before, after;
    zelk_sim_mmz_get_counters(&before);
    ASSERT_EQ(ch.detect(f.image()), 0);
    zelk_sim_mmz_get_counters(&after);
    EXPECT_EQ(after.allocs - before.allocs, st.new_blocks) << st.w << "x" << st.h;
    EXPECT_EQ(after.allocs_cached - before.allocs_cached, st.new_blocks) << "cached blocks";
    const uint32_t row = (static_cast<uint32_t>(ch.analysis_image().width) + 15u) & ~15u;
    EXPECT_GE(ch.work_memory().size(), row * static_cast<uint32_t>(ch.analysis_image().height) * 3 / 2);
    EXPECT_GE(ch.analysis_memory().size(), row * static_cast<uint32_t>(ch.analysis_image().height) * 3);
  }
  ch.stop();
  EXPECT_EQ(ch.work_memory().size(), 0u);
  EXPECT_EQ(ch.analysis_memory().size(), 0u);
}

TEST_F(Channel, AFailingPreparationStepPrintsItsLineAndKeepsTheResults) {
  struct Case {
    const char *name;
    uint32_t type;
    bool memory;  // an allocation fails: a channel that never had a frame
    std::function<void()> inject;
    int line;     // the channel's own line before ("ivs_ch", "detect", 122)
  };
  const std::vector<Case> cases = {
      {"luma", IMG_YVU420SP, false, [] { zelk_sim_ive_fail_submit(ZELK_SIM_IVE_DMA, 1, -1); }, 263},
      {"chroma", IMG_YVU420SP, false, [] { zelk_sim_ive_fail_submit(ZELK_SIM_IVE_DMA, 2, -1); }, 274},
      {"conversion", IMG_YVU420SP, false, [] { zelk_sim_ive_fail_submit(ZELK_SIM_IVE_CSC, 1, -1); }, 284},
      {"rgb", IMG_RGB888, false, [] { zelk_sim_ive_fail_submit(ZELK_SIM_IVE_DMA, 1, -1); }, 227},
      {"gray", IMG_GRAY, false, [] { zelk_sim_ive_fail_submit(ZELK_SIM_IVE_DMA, 1, -1); }, 245},
      {"work memory", IMG_YVU420SP, true, [] { zelk_sim_mmz_fail_alloc(1, -1); }, 0},
      {"analysis memory", IMG_YVU420SP, true, [] { zelk_sim_mmz_fail_alloc(2, -1); }, 0},
  };
  // An area over the whole picture, so the good frame leaves a result list.
  fp_rule everywhere;
  memset(&everywhere, 0, sizeof(everywhere));
  const int xs[4] = {0, 1, 1, 0}, ys[4] = {0, 0, 1, 1};
  for (int i = 0; i < 4; ++i) {
    everywhere.points[i].x.numerator = static_cast<int16_t>(xs[i]);
    everywhere.points[i].x.denominator = 1;
    everywhere.points[i].y.numerator = static_cast<int16_t>(ys[i]);
    everywhere.points[i].y.denominator = 1;
  }
  everywhere.point_count = 4;
  everywhere.object_types = OBJ_PERSON;
  everywhere.max_width.numerator = everywhere.max_width.denominator = 1;
  everywhere.max_height = everywhere.max_width;
  picture pic(640, 480);
  pic.fill(80, 80, 80, 188, zelk_test_networks::kGreen);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ivs_ch fresh;
    ASSERT_EQ(fresh.start(), 0);
    ASSERT_EQ(fresh.do_rule(0, &everywhere), 0);
    fp_result *before = nullptr;
    int before_count = -1;
    if (!c.memory) {
      frame good(pic, IMG_YVU420SP);
      ASSERT_EQ(fresh.detect(good.image()), 0);
      ASSERT_EQ(fresh.get_result_list(&before, &before_count), 0) << "the good frame reports the person";
    }
    frame f(pic, c.type);
    c.inject();
    int ret = 0;
    const std::string out = captured([&] { ret = fresh.detect(f.image()); });
    EXPECT_EQ(ret, FP_ERR_FAIL);
    const std::string lines = (c.memory ? trace("hisi/hisi_mmz_mem", "init", 65) : trace("ivs_ch", "preprocess", c.line)) +
                              trace("ivs_ch", "detect", 122);
    ASSERT_GE(out.size(), lines.size()) << out;
    EXPECT_EQ(out.substr(out.size() - lines.size()), lines) << out;
    fp_result *now = nullptr;
    int now_count = -1;
    fresh.get_result_list(&now, &now_count);
    EXPECT_EQ(now, before) << "the previous result list stays";
    EXPECT_EQ(now_count, c.memory ? 0 : before_count);
    zelk_sim_mmz_reset();
    zelk_sim_ive_reset();
  }
}

TEST_F(Channel, RuleObjectLivesFromTheFirstAreaToTheLastCleared) {
  fp_rule r;
  memset(&r, 0, sizeof(r));
  r.point_count = 3;
  for (int i = 0; i < 3; ++i) {
    r.points[i].x.denominator = 100;
    r.points[i].y.denominator = 100;
  }
  EXPECT_EQ(ch.rule(), nullptr);
  ASSERT_EQ(ch.do_rule(1, &r), 0);
  ASSERT_NE(ch.rule(), nullptr);
  const void *object = ch.rule();
  ASSERT_EQ(ch.do_rule(3, &r), 0);
  EXPECT_EQ(ch.rule(), object) << "one rule object for all areas";
  ASSERT_EQ(ch.do_rule(1, nullptr), 0);
  EXPECT_EQ(ch.rule(), object) << "area 3 is still set";
  ASSERT_EQ(ch.do_rule(3, nullptr), 0);
  EXPECT_EQ(ch.rule(), nullptr) << "destroyed with the last area";
  int ret = 0;
  EXPECT_EQ(captured([&] { ret = ch.do_rule(3, nullptr); }),
            trace("ivs_ch", "do_rule", 407) + trace("ivs_ch", "set_object_detect", 440));
  EXPECT_EQ(ret, FP_ERR_NOT_STARTED);
}

TEST(ResultConversion, BoxesAreCutToTheFrameAndLandmarksClamped) {
  struct Case {
    int shift;
    int32_t W, H;
    int16_t x, y, w, h;
    int16_t ex, ey, ew, eh;
  };
  const std::vector<Case> cases = {
      {2, 1920, 1080, 10, 20, 30, 40, 40, 80, 120, 160},     // inside: times four
      {2, 1922, 1080, 470, 0, 12, 10, 1880, 0, 42, 40},      // beyond the right edge: cut at the width
      {2, 1920, 1080, -3, 5, 10, 10, 0, 20, 28, 40},         // left of the frame: starts at 0
      {1, 640, 480, 300, -1, 20, 5, 600, 0, 40, 8},          // above the frame
      {0, 480, 270, 400, 260, 100, 20, 400, 260, 80, 10},    // right and bottom cut
      {3, 3840, 2160, 0, 0, 480, 270, 0, 0, 3840, 2160},     // the whole picture
  };
  for (const Case &c : cases) {
    fp_result n;
    memset(&n, 0, sizeof(n));
    n.type = OBJ_PERSON;
    n.rect.x.numerator = c.x;
    n.rect.y.numerator = c.y;
    n.rect.w.numerator = c.w;
    n.rect.h.numerator = c.h;
    ivs_ch::result_to_frame(&n, c.shift, c.W, c.H);
    EXPECT_EQ(n.rect.x.numerator, c.ex) << c.x;
    EXPECT_EQ(n.rect.y.numerator, c.ey) << c.y;
    EXPECT_EQ(n.rect.w.numerator, c.ew) << c.x;
    EXPECT_EQ(n.rect.h.numerator, c.eh) << c.y;
    EXPECT_EQ(n.rect.x.denominator, c.W);
    EXPECT_EQ(n.rect.w.denominator, c.W);
    EXPECT_EQ(n.rect.y.denominator, c.H);
    EXPECT_EQ(n.rect.h.denominator, c.H);
  }
  fp_result face;
  memset(&face, 0, sizeof(face));
  face.type = OBJ_FACE;
  const int16_t lx[5] = {0, 7, 319, 400, -2}, ly[5] = {0, 3, 239, -1, 300};
  for (int k = 0; k < 5; ++k) {
    face.u.face.landmarks[k].x.numerator = lx[k];
    face.u.face.landmarks[k].y.numerator = ly[k];
  }
  face.u.face.score = 987;
  ivs_ch::result_to_frame(&face, 1, 640, 480);
  const int16_t ex[5] = {0, 14, 638, 639, 0}, ey[5] = {0, 6, 478, 0, 479};
  for (int k = 0; k < 5; ++k) {
    EXPECT_EQ(face.u.face.landmarks[k].x.numerator, ex[k]) << k;
    EXPECT_EQ(face.u.face.landmarks[k].y.numerator, ey[k]) << k;
    EXPECT_EQ(face.u.face.landmarks[k].x.denominator, 640);
    EXPECT_EQ(face.u.face.landmarks[k].y.denominator, 480);
  }
  EXPECT_EQ(face.u.face.score, 987u) << "only coordinates change";
  // Face and object events alike: right and bottom are cut at the frame's W
  // and H, not at the analysis image, so a frame whose size is not a
  // multiple of the analysis size keeps its boxes (before, face boxes were
  // cut to the analysis image first: the "before" column). Malformed boxes
  // are held inside the frame: they start at most at W, H and end no
  // earlier than they start.
  struct Conversion {
    const char *what;
    int shift;
    int32_t W, H;
    int16_t x, y, w, h;
    std::vector<int> want, before;  // x, y, w, h in frame pixels
  };
  const std::vector<Conversion> conversions = {
      {"inside", 2, 1920, 1080, 10, 20, 30, 40, {40, 80, 120, 160}, {40, 80, 120, 160}},
      {"1920 x 1084: 40 x 44 at the bottom", 2, 1920, 1084, 100, 260, 10, 11, {400, 1040, 40, 44}, {400, 1040, 40, 40}},
      {"1922 x 1081: cut at the frame", 2, 1922, 1081, 470, 260, 20, 20, {1880, 1040, 42, 41}, {1880, 1040, 40, 40}},
      {"left of and above the picture", 1, 640, 480, -10, -6, 24, 20, {0, 0, 28, 28}, {0, 0, 28, 28}},
      {"starting past the right edge", 1, 640, 480, 330, 100, 20, 20, {640, 200, 0, 40}, {640, 200, 0, 40}},
      {"starting past both edges", 2, 1920, 1080, 500, 300, 8, 8, {1920, 1080, 0, 0}, {1920, 1080, 0, 0}},
      {"wholly left of and below it", 1, 640, 480, -30, 250, 20, 20, {0, 480, 0, 0}, {0, 480, 0, 0}},
      {"negative size", 1, 640, 480, 100, 50, -8, -30, {200, 100, 0, 0}, {200, 100, 0, 0}},
      {"negative width, right of the frame", 0, 480, 270, 490, 10, -20, 5, {480, 10, 0, 5}, {480, 10, 0, 5}},
  };
  for (const uint32_t type : {static_cast<uint32_t>(OBJ_FACE), static_cast<uint32_t>(OBJ_PERSON)}) {
    for (const Conversion &c : conversions) {
      fp_result n;
      memset(&n, 0, sizeof(n));
      n.type = type;
      n.rect.x.numerator = c.x;
      n.rect.y.numerator = c.y;
      n.rect.w.numerator = c.w;
      n.rect.h.numerator = c.h;
      ivs_ch::result_to_frame(&n, c.shift, c.W, c.H);
      EXPECT_EQ((std::vector<int>{n.rect.x.numerator, n.rect.y.numerator, n.rect.w.numerator, n.rect.h.numerator}),
                c.want)
          << c.what << (type == OBJ_FACE ? " (face" : " (object") << "; before, a face gave " << c.before[2] << "x"
          << c.before[3] << ")";
      EXPECT_EQ(n.rect.w.denominator, c.W);
      EXPECT_EQ(n.rect.h.denominator, c.H);
    }
  }
  fp_result object = face;
  object.type = OBJ_CAR;
  object.u.object.score = 5;
  const fp_result copy = object;
  ivs_ch::result_to_frame(&object, 1, 640, 480);
  EXPECT_EQ(memcmp(&object.u, &copy.u, sizeof(object.u)), 0) << "an object event's payload has no coordinates";
}

TEST_F(Channel, TrackRecordsAreTheTrackersTracksInFramePixels) {
  // Three cycles of a person and a car in a 1920 x 1080 frame, then one
  // without the person: its track is lost and left out. The channel's
  // tracker retires a track at its first miss (one allowed miss), so it
  // would never hold a lost track; with three allowed misses it holds the
  // person's track lost, and the track list and track info must skip it.
  const_cast<ZELK_NS::object_tracker &>(ch.tracker()).max_misses = 3;
  auto scene = [](int f, bool person) {
    picture pic(1920, 1080);
    if (person) pic.fill(4 * (32 + 16 * f), 192, 192, 448, zelk_test_networks::kGreen);
    pic.fill(4 * (160 + 16 * f), 640, 320, 192, zelk_test_networks::kRed);
    return pic;
  };
  for (int f = 0; f < 4; ++f) {
    frame fr(scene(f, f < 3), IMG_YVU420SP);
    ASSERT_EQ(ch.detect(fr.image()), 0);
  }
  std::vector<track> copies;
  ch.tracker().get_tracks(copies, -1);
  ASSERT_EQ(copies.size(), 2u) << "the car and the person's lost track";
  size_t reportable = 0, lost = 0;
  for (const track &t : copies) {
    reportable += t.state != ZELK_NS::TRACK_LOST ? 1 : 0;
    lost += t.state == ZELK_NS::TRACK_LOST && t.type == OBJ_PERSON ? 1 : 0;
  }
  ASSERT_EQ(reportable, 1u) << "the car";
  ASSERT_EQ(lost, 1u) << "the person, held but lost";

  fp_track *list = nullptr;
  int count = -1;
  ASSERT_EQ(ch.get_track_list(&list, &count), 0);
  ASSERT_EQ(count, 1);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->next, nullptr);
  for (const track &t : copies) {
    fp_track_info info;
    const int ret = ch.get_track_info(t.id, &info);
    if (t.state == ZELK_NS::TRACK_LOST) {
      EXPECT_EQ(ret, FP_ERR_NOT_FOUND);
      continue;
    }
    ASSERT_EQ(ret, 0);
    EXPECT_EQ(list->track_id, t.id);
    EXPECT_EQ(list->type, t.type);
    ASSERT_EQ(list->point_count, static_cast<int32_t>(t.trajectory.size()));
    for (size_t i = 0; i < t.trajectory.size(); ++i) {
      const ZELK_NS::track_box &b = t.trajectory[i];
      const fp_rect &p = list->points[i];
      EXPECT_EQ(p.x.numerator, b.left * 4);
      EXPECT_EQ(p.y.numerator, b.top * 4);
      EXPECT_EQ(p.w.numerator, (b.right - b.left + 1) * 4);
      EXPECT_EQ(p.h.numerator, (b.bottom - b.top + 1) * 4);
      EXPECT_EQ(p.x.denominator, 1920);
      EXPECT_EQ(p.h.denominator, 1080);
    }
    for (int i = list->point_count; i < FP_TRACK_POINTS; ++i)
      EXPECT_EQ(list->points[i].w.denominator, 0) << "unused points are zero";
    EXPECT_EQ(memcmp(&info, list, sizeof(info)), 0);
  }
  EXPECT_EQ(ch.release_track_list(list), 0);
  EXPECT_EQ(ch.pool().free_count(ZELK_NS::memory_pool::kTrackNode),
            ch.pool().block_count(ZELK_NS::memory_pool::kTrackNode) * ZELK_NS::memory_pool::kGrowCount)
      << "every node went back";
}

TEST_F(Channel, ASecondStartGives3) {
  int ret = 0;
  EXPECT_EQ(captured([&] { ret = ch.start(); }), trace("ivs_ch", "start", 44));
  EXPECT_EQ(ret, FP_ERR_EXIST);
  EXPECT_TRUE(ch.is_started());
}

TEST_F(Channel, StopFreesTheBuffersAndClearsTheMasks) {
  fp_mask m;
  memset(&m, 0x11, sizeof(m));
  m.point_count = 4;
  ASSERT_EQ(ch.set_mask(2, &m), 0);
  frame f(picture(640, 480), IMG_YVU420SP);
  const uint32_t started = zelk_sim_mmz_live_blocks(nullptr, 0);
  ASSERT_EQ(ch.detect(f.image()), 0);
  EXPECT_EQ(zelk_sim_mmz_live_blocks(nullptr, 0), started + 2) << "the work and analysis buffers";
  ASSERT_EQ(ch.stop(), 0);
  EXPECT_FALSE(ch.is_started());
  EXPECT_EQ(zelk_sim_mmz_live_blocks(nullptr, 0), model_blocks + 1) << "the models and the frame are left";
  EXPECT_EQ(ch.mask(2).point_count, 0u);
  EXPECT_EQ(ch.detectors().person, nullptr);
  EXPECT_EQ(ch.detectors().face, nullptr);
}

}  // namespace
