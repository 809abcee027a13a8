// The detection library end to end through its C interface, with the
// colour-keyed test networks: short scenes of a person (with and without
// its face) and a car moving across the picture, and what the result list,
// the track list and the track info report for them.
//
// Geometry of the scenes. The person network finds a green 48 x 112 and a
// red 80 x 48 rectangle of its input whose corner lies on its 16-pixel grid,
// the face network (8-pixel stride) a blue 24 x 24 square on its 8-pixel
// grid, each box exactly the shape. A 16:9 frame gives a 480 x 270 analysis
// image that the person network takes at scale 1; a 4:3 frame of 640 x 480
// gives 320 x 240, which the face network takes at scale 1 and the person
// network at 1.2. The scenes below place the shapes accordingly; expected
// boxes are the painted rectangles in frame pixels.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fp_detect/detect/model_file.h"
#include "fp_detect/global_object.h"
#include "fp_detect/ivs_ch.h"
#include "fp_rules.h"
#include "fp_scene.h"
#include "fp_test_models.h"
#include "hi_mpi_sys.h"
#include "zelk_fp_detect.h"
#include "zelk_sim_mmz.h"
#include "zelk_test_networks.h"

namespace {

using fp_scene::frame;
using zelk_test_networks::face_landmark_fx;
using zelk_test_networks::face_landmark_fy;
using zelk_test_networks::kBlue;
using zelk_test_networks::kGreen;
using zelk_test_networks::kRed;
using zelk_test_networks::picture;

struct rect {
  int32_t x, y, w, h;
  bool operator==(const rect &o) const { return x == o.x && y == o.y && w == o.w && h == o.h; }
};

std::ostream &operator<<(std::ostream &os, const rect &r) {
  return os << "(" << r.x << "," << r.y << " " << r.w << "x" << r.h << ")";
}

rect scaled(const rect &r, int32_t k) { return rect{r.x * k, r.y * k, r.w * k, r.h * k}; }

// What the tests read back from a result node or a track point.
rect numerators(const fp_rect &r) { return rect{r.x.numerator, r.y.numerator, r.w.numerator, r.h.numerator}; }

struct result {
  fp_result node;
  rect box;
};

using fp_rules::area;
using fp_rules::ratio;

const uint32_t kAllTypes = OBJ_FACE | OBJ_PERSON | OBJ_BICYCLE | OBJ_MOTORBIKE | OBJ_CAR | OBJ_BUS | OBJ_TRUCK;

// A mask around an analysis-pixel rectangle (mask vertices are analysis
// pixels; the denominators, the analysis size, are stored only).
fp_mask mask_around(const rect &a, int32_t aw, int32_t ah) {
  fp_mask m;
  memset(&m, 0, sizeof(m));
  const int32_t xs[4] = {a.x, a.x + a.w, a.x + a.w, a.x}, ys[4] = {a.y, a.y, a.y + a.h, a.y + a.h};
  for (int i = 0; i < 4; ++i) {
    m.points[i].x = ratio(xs[i], aw);
    m.points[i].y = ratio(ys[i], ah);
  }
  m.point_count = 4;
  return m;
}

// ---- scenes ----

// 16:9 frame of W = 480 k: at cycle f a person (48 x 112 analysis pixels)
// at (32 + 16 f, 48) and a car (80 x 48) at (160 + 16 f, 160), both moving
// one grid cell to the right per cycle.
rect wide_person(int f) { return rect{32 + 16 * f, 48, 48, 112}; }
rect wide_car(int f) { return rect{160 + 16 * f, 160, 80, 48}; }

picture wide_scene(int32_t k, int f, bool person, bool car) {
  picture pic(static_cast<uint32_t>(480 * k), static_cast<uint32_t>(270 * k));
  const rect p = scaled(wide_person(f), k), c = scaled(wide_car(f), k);
  if (person) pic.fill(p.x, p.y, p.w, p.h, kGreen);
  if (car) pic.fill(c.x, c.y, c.w, c.h, kRed);
  return pic;
}

// 640 x 480 frame (analysis 320 x 240): a person walking right by one
// person width (40 analysis pixels, 48 of the person network) per cycle,
// optionally with its face (24 x 24) just above its head.
rect tall_person(int f) { return rect{80 + 80 * f, 80, 80, 188}; }
rect tall_face(int f) { return rect{96 + 80 * f, 32, 48, 48}; }

picture tall_scene(int f, bool with_face) {
  picture pic(640, 480);
  const rect p = tall_person(f), q = tall_face(f);
  pic.fill(p.x, p.y, p.w, p.h, kGreen);
  if (with_face) pic.fill(q.x, q.y, q.w, q.h, kBlue);
  return pic;
}

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    zelk_sim_mmz_reset();
    ASSERT_EQ(zelk_fp_detect_init(fp_test_models::directory()), FP_OK);
    ASSERT_EQ(zelk_fp_detect_start(&ch_), FP_OK);
  }
  void TearDown() override {
    EXPECT_EQ(zelk_fp_detect_stop(ch_), FP_OK);
    EXPECT_EQ(zelk_fp_detect_uninit(), FP_OK);
    EXPECT_EQ(zelk_sim_mmz_live_blocks(nullptr, 0), 0u) << "chip memory left";
  }

  int set_area(int index, const fp_rule &r) { return zelk_fp_detect_set_object_detect(ch_, index, &r); }

  int run(const picture &pic, uint32_t type, bool in_chip = true) {
    frame f(pic, type, in_chip);
    EXPECT_TRUE(f.ok());
    return zelk_fp_detect_set_frame(ch_, f.image());
  }

  std::vector<result> results() {
    fp_result *list = nullptr;
    int count = -1;
    EXPECT_EQ(zelk_fp_detect_get_result_list(ch_, &list, &count), FP_OK);
    std::vector<result> out;
    for (fp_result *n = list; n != nullptr; n = n->next) out.push_back(result{*n, numerators(n->rect)});
    EXPECT_EQ(static_cast<int>(out.size()), count);
    return out;
  }

  std::vector<fp_track> tracks() {
    fp_track *list = nullptr;
    int count = -1;
    EXPECT_EQ(zelk_fp_detect_get_track_list(ch_, &list, &count), FP_OK);
    std::vector<fp_track> out;
    for (fp_track *n = list; n != nullptr; n = n->next) out.push_back(*n);
    EXPECT_EQ(static_cast<int>(out.size()), count);
    EXPECT_EQ(zelk_fp_detect_release_track_list(ch_, list), FP_OK);
    return out;
  }

  int ch_ = -1;
};

// The object event of `type`, or null.
const result *event_of(const std::vector<result> &rs, uint32_t type) {
  for (const result &r : rs)
    if (r.node.type == type) return &r;
  return nullptr;
}

void expect_denominators(const fp_rect &r, int32_t W, int32_t H) {
  EXPECT_EQ(r.x.denominator, W);
  EXPECT_EQ(r.w.denominator, W);
  EXPECT_EQ(r.y.denominator, H);
  EXPECT_EQ(r.h.denominator, H);
}

TEST_F(EndToEnd, PersonWithItsFaceWalksAcross) {
  ASSERT_EQ(set_area(0, area(0, 0, 100, 100, kAllTypes)), FP_OK);
  int32_t id = -1;
  std::vector<rect> boxes;
  for (int f = 0; f < 4; ++f) {
    SCOPED_TRACE("cycle " + std::to_string(f));
    ASSERT_EQ(run(tall_scene(f, true), IMG_BGR888), FP_OK);
    const std::vector<result> rs = results();
    ASSERT_EQ(rs.size(), 2u) << "one object event and one face event";
    const result *person = event_of(rs, OBJ_PERSON);
    const result *face = event_of(rs, OBJ_FACE);
    ASSERT_NE(person, nullptr);
    ASSERT_NE(face, nullptr);
    EXPECT_EQ(person->box, tall_person(f));
    expect_denominators(person->node.rect, 640, 480);
    EXPECT_EQ(person->node.u.object.class_bits, static_cast<uint32_t>(OBJ_PERSON));
    EXPECT_GE(person->node.u.object.score, 900u);
    EXPECT_LE(person->node.u.object.score, 1000u);
    EXPECT_EQ(face->box, tall_face(f));
    expect_denominators(face->node.rect, 640, 480);
    EXPECT_GE(face->node.u.face.score, 900u);
    EXPECT_LE(face->node.u.face.score, 1000u);
    // Landmarks relative to the face box, at the network's fractions of the
    // 24-pixel analysis side from its centre, in frame pixels (x 2), to one
    // analysis pixel.
    for (int k = 0; k < 5; ++k) {
      const cordi &lm = face->node.u.face.landmarks[k];
      EXPECT_NEAR(lm.x.numerator, 2 * (12 + face_landmark_fx[k] * 24), 2.0) << "landmark " << k;
      EXPECT_NEAR(lm.y.numerator, 2 * (12 + face_landmark_fy[k] * 24), 2.0) << "landmark " << k;
      EXPECT_EQ(lm.x.denominator, 640);
      EXPECT_EQ(lm.y.denominator, 480);
    }
    if (f == 0) id = person->node.u.object.track_id;
    EXPECT_EQ(person->node.u.object.track_id, id) << "one track all along";
    EXPECT_EQ(face->node.u.face.track_id, id) << "the face event names the person's track";
    boxes.push_back(person->box);

    const std::vector<fp_track> ts = tracks();
    ASSERT_EQ(ts.size(), 1u);
    EXPECT_EQ(ts[0].track_id, id);
    EXPECT_EQ(ts[0].type, static_cast<uint32_t>(OBJ_PERSON | OBJ_FACE));
    ASSERT_EQ(ts[0].point_count, f + 1) << "one trajectory box per cycle";
    for (int i = 0; i <= f; ++i) {
      EXPECT_EQ(numerators(ts[0].points[i]), boxes[static_cast<size_t>(i)]) << "trajectory box " << i;
      expect_denominators(ts[0].points[i], 640, 480);
    }
    fp_track_info info;
    memset(&info, 0xA5, sizeof(info));
    ASSERT_EQ(zelk_fp_detect_get_track_info(ch_, id, &info), FP_OK);
    EXPECT_EQ(memcmp(&info, &ts[0], sizeof(info)), 0) << "track info is the track list's record";
  }
  fp_track_info info;
  EXPECT_EQ(zelk_fp_detect_get_track_info(ch_, id + 1, &info), FP_ERR_NOT_FOUND);
}

TEST_F(EndToEnd, PersonWithoutFaceGivesObjectEventsOnly) {
  ASSERT_EQ(set_area(2, area(0, 0, 100, 100, kAllTypes)), FP_OK);
  for (int f = 0; f < 3; ++f) {
    ASSERT_EQ(run(tall_scene(f, false), IMG_BGR888), FP_OK);
    const std::vector<result> rs = results();
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_EQ(rs[0].node.type, static_cast<uint32_t>(OBJ_PERSON));
    EXPECT_EQ(rs[0].box, tall_person(f));
    const std::vector<fp_track> ts = tracks();
    ASSERT_EQ(ts.size(), 1u);
    EXPECT_EQ(ts[0].type, static_cast<uint32_t>(OBJ_PERSON)) << "no face attached";
  }
}

// The person and the car of the wide scene, for each frame type and size.
struct WideCase {
  const char *name;
  uint32_t type;
  int32_t k;  // frame pixels per analysis pixel
  bool in_chip;
  int cycles;
};

class WideScene : public EndToEnd, public ::testing::WithParamInterface<WideCase> {};

TEST_P(WideScene, PersonAndCarCrossWithTheirOwnTracks) {
  const WideCase c = GetParam();
  const int32_t W = 480 * c.k, H = 270 * c.k;
  ASSERT_EQ(set_area(1, area(0, 0, 100, 100, kAllTypes)), FP_OK);
  int32_t person_id = -1, car_id = -1;
  for (int f = 0; f < c.cycles; ++f) {
    SCOPED_TRACE("cycle " + std::to_string(f));
    ASSERT_EQ(run(wide_scene(c.k, f, true, true), c.type, c.in_chip), FP_OK);
    const std::vector<result> rs = results();
    ASSERT_EQ(rs.size(), 2u);
    const result *person = event_of(rs, OBJ_PERSON);
    const result *car = event_of(rs, OBJ_CAR);
    ASSERT_NE(person, nullptr);
    ASSERT_NE(car, nullptr);
    EXPECT_EQ(person->box, scaled(wide_person(f), c.k));
    EXPECT_EQ(car->box, scaled(wide_car(f), c.k));
    expect_denominators(person->node.rect, W, H);
    expect_denominators(car->node.rect, W, H);
    EXPECT_EQ(car->node.u.object.class_bits, static_cast<uint32_t>(OBJ_CAR));
    if (f == 0) {
      person_id = person->node.u.object.track_id;
      car_id = car->node.u.object.track_id;
      EXPECT_NE(person_id, car_id);
    }
    EXPECT_EQ(person->node.u.object.track_id, person_id);
    EXPECT_EQ(car->node.u.object.track_id, car_id);
    const std::vector<fp_track> ts = tracks();
    ASSERT_EQ(ts.size(), 2u);
    for (const fp_track &t : ts) {
      const bool is_car = t.track_id == car_id;
      EXPECT_EQ(t.type, static_cast<uint32_t>(is_car ? OBJ_CAR : OBJ_PERSON));
      ASSERT_EQ(t.point_count, f + 1);
      for (int i = 0; i <= f; ++i)
        EXPECT_EQ(numerators(t.points[i]), scaled(is_car ? wide_car(i) : wide_person(i), c.k)) << "point " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Frames, WideScene,
    ::testing::Values(WideCase{"Yvu1920x1080", IMG_YVU420SP, 4, true, 3}, WideCase{"Bgr1920x1080", IMG_BGR888, 4, true, 3},
                      WideCase{"Rgb3840x2160", IMG_RGB888, 8, true, 2}, WideCase{"Yvu3840x2160", IMG_YVU420SP, 8, true, 2},
                      WideCase{"Yvu3840x2160InCpuMemory", IMG_YVU420SP, 8, false, 2}),
    [](const ::testing::TestParamInfo<WideCase> &i) { return std::string(i.param.name); });

TEST_F(EndToEnd, AreasAndMasksDecideWhatIsReported) {
  // An area over the left half reports persons only; the car stays in the
  // track list. A mask around the person's third position hides it there.
  ASSERT_EQ(set_area(0, area(0, 0, 50, 100, OBJ_PERSON)), FP_OK);
  const rect hidden = wide_person(2);
  const fp_mask m = mask_around(rect{hidden.x - 2, hidden.y - 2, hidden.w + 3, hidden.h + 3}, 480, 270);
  ASSERT_EQ(zelk_fp_detect_set_mask(ch_, 3, &m), FP_OK);
  for (int f = 0; f < 3; ++f) {
    SCOPED_TRACE("cycle " + std::to_string(f));
    ASSERT_EQ(run(wide_scene(4, f, true, true), IMG_YVU420SP), FP_OK);
    const std::vector<result> rs = results();
    if (f < 2) {
      ASSERT_EQ(rs.size(), 1u);
      EXPECT_EQ(rs[0].node.type, static_cast<uint32_t>(OBJ_PERSON));
      EXPECT_EQ(rs[0].box, scaled(wide_person(f), 4));
    } else {
      EXPECT_TRUE(rs.empty()) << "the person lies wholly inside the mask";
    }
    EXPECT_EQ(tracks().size(), 2u) << "masks and areas do not touch the track list";
  }
  // Without the mask the person is reported again, and a second area over
  // the right half reports the car, whose centre has crossed into it.
  ASSERT_EQ(zelk_fp_detect_set_mask(ch_, 3, nullptr), FP_OK);
  ASSERT_EQ(set_area(1, area(50, 0, 100, 100, OBJ_CAR)), FP_OK);
  ASSERT_EQ(run(wide_scene(4, 3, true, true), IMG_YVU420SP), FP_OK);
  const std::vector<result> rs = results();
  ASSERT_EQ(rs.size(), 2u);
  ASSERT_NE(event_of(rs, OBJ_PERSON), nullptr);
  ASSERT_NE(event_of(rs, OBJ_CAR), nullptr);
  EXPECT_EQ(event_of(rs, OBJ_CAR)->box, scaled(wide_car(3), 4));
}

TEST_F(EndToEnd, MaskedTrackIsJudgedByItsOwnBox) {
  // The car appears first, so its track comes first in the track list while
  // the detector lists the person first; the mask covers the car only.
  ASSERT_EQ(set_area(0, area(0, 0, 100, 100, kAllTypes)), FP_OK);
  const rect car = wide_car(0);
  const fp_mask m = mask_around(rect{car.x - 4, car.y - 4, car.w + 7, car.h + 7}, 480, 270);
  ASSERT_EQ(zelk_fp_detect_set_mask(ch_, 0, &m), FP_OK);
  ASSERT_EQ(run(wide_scene(4, 0, false, true), IMG_BGR888), FP_OK);
  EXPECT_TRUE(results().empty());
  for (int f = 0; f < 2; ++f) {
    ASSERT_EQ(run(wide_scene(4, f, true, f == 0), IMG_BGR888), FP_OK);
    const std::vector<result> rs = results();
    ASSERT_EQ(rs.size(), 1u) << "cycle " << f;
    EXPECT_EQ(rs[0].node.type, static_cast<uint32_t>(OBJ_PERSON));
  }
}

TEST_F(EndToEnd, ResultListReadsTheSameTwiceAndGoesBackOnRelease) {
  ASSERT_EQ(set_area(0, area(0, 0, 100, 100, kAllTypes)), FP_OK);
  ASSERT_EQ(run(wide_scene(4, 0, true, true), IMG_YVU420SP), FP_OK);
  const std::vector<result> a = results();
  const std::vector<result> b = results();
  ASSERT_EQ(a.size(), 2u);
  ASSERT_EQ(b.size(), a.size());
  for (size_t i = 0; i < a.size(); ++i) EXPECT_EQ(memcmp(&a[i].node, &b[i].node, 72), 0) << i;
  fp_result *list = nullptr;
  ASSERT_EQ(zelk_fp_detect_get_result_list(ch_, &list, nullptr), FP_OK);
  ASSERT_EQ(zelk_fp_detect_release_result_list(ch_, list), FP_OK);
  EXPECT_TRUE(results().empty());
}

TEST_F(EndToEnd, WithoutAreasTheResultListStaysEmptyButTracksFill) {
  ASSERT_EQ(run(wide_scene(4, 0, true, true), IMG_RGB888), FP_OK);
  EXPECT_TRUE(results().empty());
  EXPECT_EQ(tracks().size(), 2u);
}

TEST_F(EndToEnd, MovingOnlyAreasReportWhatTheTrackersSpeedsCallMoving) {
  // Area 0 wants moving persons and cars, area 1 every car. The person walks
  // one grid cell (16 analysis pixels) per cycle for three cycles and then
  // stands; the car stands throughout. The tracker's speed of a 48 x 112
  // person moving 16 pixels a cycle is 0.13333 x 4 x 16 / sqrt(22) = 1.82;
  // it is 0 in the first cycle (one box of history), half that (8 pixels a
  // cycle over its two-cycle window) in the first cycle standing, and 0 from
  // the second. The moving threshold is 0.5.
  fp_rule moving = area(0, 0, 100, 100, OBJ_PERSON | OBJ_CAR);
  moving.moving_only = 1;
  ASSERT_EQ(set_area(0, moving), FP_OK);
  ASSERT_EQ(set_area(1, area(0, 0, 100, 100, OBJ_CAR)), FP_OK);
  const int where[6] = {0, 1, 2, 3, 3, 3};
  const bool person_reported[6] = {false, true, true, true, true, false};
  for (int c = 0; c < 6; ++c) {
    SCOPED_TRACE("cycle " + std::to_string(c));
    picture pic(1920, 1080);
    const rect p = scaled(wide_person(where[c]), 4), q = scaled(wide_car(0), 4);
    pic.fill(p.x, p.y, p.w, p.h, kGreen);
    pic.fill(q.x, q.y, q.w, q.h, kRed);
    ASSERT_EQ(run(pic, IMG_YVU420SP), FP_OK);
    const std::vector<result> rs = results();
    ASSERT_EQ(rs.size(), person_reported[c] ? 2u : 1u);
    if (person_reported[c]) {
      EXPECT_EQ(rs[0].node.type, static_cast<uint32_t>(OBJ_PERSON)) << "area 0 first";
      EXPECT_EQ(rs[0].box, p);
    }
    EXPECT_EQ(rs.back().node.type, static_cast<uint32_t>(OBJ_CAR)) << "the standing car, by area 1 only";
    EXPECT_EQ(rs.back().box, q);
  }
}

TEST_F(EndToEnd, ATrackMissingFromTheLastCycleHasNoInfo) {
  // The channel's tracker retires a track at its first miss, so the person's
  // track would simply be gone; with three allowed misses it is still held,
  // lost, and the track list and track info must leave it out.
  ZELK_NS::ivs_ch *channel = ZELK_NS::global_object::instance().manager.channels[ch_];
  ASSERT_NE(channel, nullptr);
  const_cast<ZELK_NS::object_tracker &>(channel->tracker()).max_misses = 3;
  ASSERT_EQ(run(wide_scene(4, 0, true, true), IMG_YVU420SP), FP_OK);
  std::vector<fp_track> ts = tracks();
  ASSERT_EQ(ts.size(), 2u);
  const int32_t first = ts[0].track_id, second = ts[1].track_id;
  fp_track_info info;
  ASSERT_EQ(zelk_fp_detect_get_track_info(ch_, first, &info), FP_OK);
  ASSERT_EQ(zelk_fp_detect_get_track_info(ch_, second, &info), FP_OK);
  // Next cycle only the car: the person's track was not matched.
  ASSERT_EQ(run(wide_scene(4, 1, false, true), IMG_YVU420SP), FP_OK);
  ts = tracks();
  ASSERT_EQ(ts.size(), 1u);
  EXPECT_EQ(ts[0].type, static_cast<uint32_t>(OBJ_CAR));
  const int32_t car = ts[0].track_id, person = car == first ? second : first;
  std::vector<ZELK_NS::track> held;
  channel->tracker().get_tracks(held, person);
  ASSERT_EQ(held.size(), 1u) << "the person's track is still held";
  EXPECT_EQ(held[0].state, ZELK_NS::TRACK_LOST);
  EXPECT_EQ(zelk_fp_detect_get_track_info(ch_, person, &info), FP_ERR_NOT_FOUND);
  EXPECT_EQ(zelk_fp_detect_get_track_info(ch_, car, &info), FP_OK);
  // A track the tracker no longer holds at all gives the same code.
  EXPECT_EQ(zelk_fp_detect_get_track_info(ch_, car + person + 100, &info), FP_ERR_NOT_FOUND);
}

TEST_F(EndToEnd, GrayFramesFindNoColourAndTheNextColourFrameIsIntact) {
  ASSERT_EQ(set_area(0, area(0, 0, 100, 100, kAllTypes)), FP_OK);
  ASSERT_EQ(run(wide_scene(4, 0, true, true), IMG_GRAY), FP_OK);
  EXPECT_TRUE(results().empty()) << "no colour key fires on grey";
  EXPECT_TRUE(tracks().empty());
  // The gray cycle's copy into the colour image went through the CPU; the
  // next engine-made colour image must not be overwritten by it.
  ASSERT_EQ(run(wide_scene(4, 1, true, true), IMG_YVU420SP), FP_OK);
  const std::vector<result> rs = results();
  ASSERT_EQ(rs.size(), 2u);
  EXPECT_EQ(event_of(rs, OBJ_PERSON)->box, scaled(wide_person(1), 4));
  EXPECT_EQ(event_of(rs, OBJ_CAR)->box, scaled(wide_car(1), 4));
}

TEST_F(EndToEnd, FrameTheEngineCannotReadFailsAndKeepsThePreviousResults) {
  ASSERT_EQ(set_area(0, area(0, 0, 100, 100, kAllTypes)), FP_OK);
  ASSERT_EQ(run(wide_scene(4, 0, true, true), IMG_YVU420SP), FP_OK);
  const std::vector<result> before = results();
  ASSERT_EQ(before.size(), 2u);
  // In CPU memory (physical address 0) a 1920 x 1080 frame suits the engine,
  // which cannot reach it: the cycle fails with the engine's code.
  EXPECT_EQ(run(wide_scene(4, 1, true, true), IMG_YVU420SP, false), FP_ERR_FAIL);
  const std::vector<result> after = results();
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i].box, before[i].box);
}

TEST_F(EndToEnd, FrameTooLargeGives13AndLeavesResultsAndTracks) {
  ASSERT_EQ(set_area(0, area(0, 0, 100, 100, kAllTypes)), FP_OK);
  ASSERT_EQ(run(wide_scene(4, 0, true, false), IMG_YVU420SP), FP_OK);
  const std::vector<fp_track> before = tracks();
  ASSERT_EQ(before.size(), 1u);
  picture big(3848, 2160);
  EXPECT_EQ(run(big, IMG_YVU420SP), FP_ERR_FRAME_SIZE);
  ASSERT_EQ(results().size(), 1u);
  const std::vector<fp_track> after = tracks();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(memcmp(&after[0], &before[0], offsetof(fp_track, next)), 0)
      << "the tracks keep the coordinates of their own frame";
}

TEST_F(EndToEnd, FrameSizeChangingMidStream) {
  ASSERT_EQ(set_area(0, area(0, 0, 100, 100, kAllTypes)), FP_OK);
  ASSERT_EQ(run(wide_scene(4, 0, true, false), IMG_YVU420SP), FP_OK);
  ASSERT_EQ(run(wide_scene(4, 1, true, false), IMG_YVU420SP), FP_OK);
  const int32_t wide_id = results().at(0).node.u.object.track_id;
  // The same analysis size from a 3840 x 2160 frame: the track goes on, in
  // the new frame's pixels.
  ASSERT_EQ(run(wide_scene(8, 2, true, false), IMG_YVU420SP), FP_OK);
  std::vector<result> rs = results();
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].node.u.object.track_id, wide_id);
  EXPECT_EQ(rs[0].box, scaled(wide_person(2), 8));
  expect_denominators(rs[0].node.rect, 3840, 2160);
  std::vector<fp_track> ts = tracks();
  ASSERT_EQ(ts.size(), 1u);
  ASSERT_EQ(ts[0].point_count, 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(numerators(ts[0].points[i]), scaled(wide_person(i), 8)) << i;
  // Another analysis size: the old tracks belong to another picture and are
  // dropped; the person of the 640 x 480 scene gets a new track.
  ASSERT_EQ(run(tall_scene(0, false), IMG_YVU420SP), FP_OK);
  rs = results();
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].box, tall_person(0));
  expect_denominators(rs[0].node.rect, 640, 480);
  EXPECT_NE(rs[0].node.u.object.track_id, wide_id);
  ts = tracks();
  ASSERT_EQ(ts.size(), 1u);
  EXPECT_EQ(ts[0].point_count, 1);
  EXPECT_EQ(numerators(ts[0].points[0]), tall_person(0));
}

TEST(Models, MissingModelsLetInitSucceedAndStartsGive10) {
  const std::string empty = std::string(fp_test_models::directory()) + "no_such_dir/";
  ASSERT_EQ(zelk_fp_detect_init(empty.c_str()), FP_OK);
  fflush(stdout);
  testing::internal::CaptureStdout();
  int ch = -1;
  const int ret = zelk_fp_detect_start(&ch);
  fflush(stdout);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(ret, FP_ERR_RESOURCE);
  EXPECT_EQ(ch, -1);
  // In this order, among the detectors' own lines.
  const std::vector<std::string> lines = {
      "[fp_detect: detect/detect_ctrl: detect_start] 74 entered \n", "[fp_detect: ivs_ch: start] 59 entered \n",
      "[fp_detect: ivs_ch_mngr: Start] 66 entered \n", "[fp_detect: zelk_fp_detect: zelk_fp_detect_start] 97 entered \n"};
  size_t at = 0;
  for (const std::string &line : lines) {
    const size_t found = out.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "in\n" << out;
    at = found + line.size();
  }
  EXPECT_EQ(zelk_fp_detect_uninit(), FP_OK);
  EXPECT_EQ(zelk_sim_mmz_live_blocks(nullptr, 0), 0u);
}

void write_bytes(const std::string &path, const std::vector<uint8_t> &bytes) {
  FILE *f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  fclose(f);
}

// A model file whose header declares `length` bytes, followed by `image`.
std::vector<uint8_t> packed(const std::vector<uint8_t> &image, uint32_t length) {
  std::vector<uint8_t> file(ZELK_NS::MODEL_HEADER_SIZE);
  ZELK_NS::model_make_header(length, "net", file.data());
  file.insert(file.end(), image.begin(), image.end());
  return file;
}

// A model file that is not what its header (or its place) says is named in
// a line that says what is wrong, before any chip memory is asked for; the
// model is not loaded (init still succeeds, starting a channel gives 10).
// Before, the lines were the allocator's ("HI_MPI_SYS_MmzAlloc_Cached
// failed!", "Malloc memory failed!") or the engine's, naming no file.
TEST(Models, ABadModelFileIsNamedBeforeAnyChipMemoryIsAllocated) {
  const std::vector<uint8_t> face = zelk_test_networks::face_network(), person = zelk_test_networks::person_network();
  ASSERT_FALSE(face.empty());
  ASSERT_FALSE(person.empty());
  const uint32_t fs = static_cast<uint32_t>(face.size()), ps = static_cast<uint32_t>(person.size());
  const std::string raw =
      " is a network image, not a model file: pack it into one with model_pack (or write it with model_import --model)!";
  struct Case {
    const char *what;
    const char *file;  // the bad one; the other is a good model file
    std::vector<uint8_t> bytes;
    std::string line;  // after the file's path
    const char *before;
  };
  std::vector<uint8_t> cut = packed(face, fs);
  cut.resize(cut.size() - 100);
  const std::vector<Case> cases = {
      {"a raw network image", "face_detect.bin", face, raw,
       "\"HI_MPI_SYS_MmzAlloc_Cached failed!\", \"Error(0xa),Malloc memory failed!\""},
      {"a raw network image", "obj_detect.bin", person, raw,
       "\"HI_MPI_SYS_MmzAlloc_Cached failed!\", \"Error(0xa),Malloc memory failed!\""},
      {"a header longer than the file", "face_detect.bin", cut,
       " is short: its header declares a network image of " + std::to_string(fs) + " bytes, " +
           std::to_string(fs - 100) + " follow it!",
       "\"Error,read model file failed!\" after allocating"},
      {"a header length of 4 GiB", "obj_detect.bin", packed(person, 0xFFFFFFF0u),
       " is short: its header declares a network image of 4294967280 bytes, " + std::to_string(ps) + " follow it!",
       "\"HI_MPI_SYS_MmzAlloc_Cached failed!\""},
      {"an image longer than its header says", "face_detect.bin", packed(face, fs - 64),
       " is corrupt: its network image declares " + std::to_string(fs) + " bytes, the header " +
           std::to_string(fs - 64) + "!",
       "\"HI_MPI_SVP_NNIE_LoadModel failed!\" after allocating"},
  };
  const char *tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/fp_bad_models_XXXXXX";
  ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
  const std::string dir = pattern + "/";
  for (const Case &c : cases) {
    const bool face_bad = std::string(c.file) == "face_detect.bin";
    write_bytes(dir + "face_detect.bin", face_bad ? c.bytes : packed(face, fs));
    write_bytes(dir + "obj_detect.bin", face_bad ? packed(person, ps) : c.bytes);
    zelk_sim_mmz_reset();
    fflush(stdout);
    testing::internal::CaptureStdout();
    const int ret = zelk_fp_detect_init(dir.c_str());
    fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(ret, FP_OK) << c.what;
    EXPECT_NE(out.find(dir + c.file + c.line + "\n"), std::string::npos) << c.what << " (before: " << c.before << ")\n"
                                                                          << out;
    EXPECT_EQ(out.find("MmzAlloc"), std::string::npos) << out;
    zelk_sim_mmz_counters k;
    zelk_sim_mmz_get_counters(&k);
    EXPECT_EQ(k.allocs + k.alloc_failures, 1u) << c.what << ": the good model's block only";
    int ch = -1;
    fflush(stdout);
    testing::internal::CaptureStdout();
    EXPECT_EQ(zelk_fp_detect_start(&ch), FP_ERR_RESOURCE) << c.what;
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(zelk_fp_detect_uninit(), FP_OK);
    EXPECT_EQ(zelk_sim_mmz_live_blocks(nullptr, 0), 0u);
  }
  // The good files of the table load and start.
  write_bytes(dir + "face_detect.bin", packed(face, fs));
  write_bytes(dir + "obj_detect.bin", packed(person, ps));
  ASSERT_EQ(zelk_fp_detect_init(dir.c_str()), FP_OK);
  int ch = -1;
  EXPECT_EQ(zelk_fp_detect_start(&ch), FP_OK);
  EXPECT_EQ(zelk_fp_detect_uninit(), FP_OK);
  unlink((dir + "face_detect.bin").c_str());
  unlink((dir + "obj_detect.bin").c_str());
  rmdir(dir.c_str());
}

}  // namespace
