/*
 * Checks how a rule object turns tracks into events: which tracks an area reports, what an event
 * carries, and the order in which events come out. Areas go in through set_ch_rule as ratios, and
 * process converts them to pixels of the reference size it is given before it judges the tracks.
 * The helpers write ratios over 480 and 270, the usual reference size, so conversion leaves their
 * numbers unchanged and the tests can reason in pixels. An area, once converted, stays in the
 * rule, so table-driven tests build a fresh rule object for each row, while the fixture's rule
 * keeps its state across runs within one test.
 */
#include <stddef.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "fp_detect/include/zelk_fp_detect.h"
#include "fp_detect/rule/i_rule.h"

using namespace zelk_fp_detect;

namespace {

// Also the denominators that area() and pt() write: a vertex at 110/480 converts to (240 + 480 *
// 110) / 480 = 110.
const int32_t kW = 480;
const int32_t kH = 270;

typedef std::vector<std::pair<int, int> > poly;

// Only the size is filled in; the rest is zero, so the rule is run here without any picture data.
hisi_image reference(int32_t w, int32_t h) {
  hisi_image f;
  memset(&f, 0, sizeof(f));
  f.width = w;
  f.height = h;
  return f;
}

// Both parts are cut to 16 bits, so a position such as 48000 pixels can't be written over kW;
// tests that need one use a ratio like 100/1.
fp_ratio r(int n, int d) {
  fp_ratio v;
  v.numerator = static_cast<int16_t>(n);
  v.denominator = static_cast<int16_t>(d);
  return v;
}

// An area in reference pixels, reporting every size.
fp_rule area(const poly &pts, uint32_t types, int32_t sensitivity = 2) {
  fp_rule a;
  // Zeroing also leaves center_point and moving_only off; tests that want them set them
  // afterwards.
  memset(&a, 0, sizeof(a));
  // The loop has no bound of its own, so pts must fit in the points array. An empty pts gives an
  // area without vertices, which some tests then fill by hand.
  for (size_t i = 0; i < pts.size(); ++i) {
    a.points[i].x = r(pts[i].first, kW);
    a.points[i].y = r(pts[i].second, kH);
  }
  a.point_count = static_cast<int32_t>(pts.size());
  a.sensitivity = sensitivity;
  a.object_types = types;
  // A minimum of 0 and a maximum of the full picture let any box that fits the picture pass the
  // size check.
  a.min_width = r(0, kW);
  a.min_height = r(0, kH);
  a.max_width = r(kW, kW);
  a.max_height = r(kH, kH);
  return a;
}

// The corners are the last pixels, 479 and 269, not 480 and 270. Edges count as inside, so the
// whole picture is still covered.
const poly kWhole = {{0, 0}, {kW - 1, 0}, {kW - 1, kH - 1}, {0, kH - 1}};

poly rect_poly(int l, int t, int rt, int b) { return {{l, t}, {rt, t}, {rt, b}, {l, b}}; }

// Box edges are inclusive: left 100 and right 119 make a width of 20. Scores are on a scale of
// 4096, and the default 3000 lies above the strictest threshold, 2294, so it passes at every
// sensitivity. Tests that expect a face event fill in face_box themselves.
track make_track(int32_t id, uint32_t type, int32_t l, int32_t t, int32_t rt, int32_t b, int32_t score = 3000) {
  track tr = track();
  tr.state = TRACK_MATCHED;
  tr.id = id;
  tr.type = type;
  tr.score = score;
  tr.box.left = l;
  tr.box.right = rt;
  tr.box.top = t;
  tr.box.bottom = b;
  // With both boxes equal, a result can't depend on which of the two is read.
  tr.predicted_box = tr.box;
  return tr;
}

// Holds one initialised rule with the masks and objects it points to. The rule stores only their
// addresses, so they live beside it in the fixture, and a test may edit a mask slot between two
// runs.
struct rule_fixture : ::testing::Test {
  rule_object rule;
  std::vector<detection_record> objects;
  fp_mask masks[FP_MAX_MASKS];

  void SetUp() override {
    // A slot with point_count 0 masks nothing, so tests start without masks.
    memset(masks, 0, sizeof(masks));
    ASSERT_EQ(rule.init(), 0);
  }
  // Runs one cycle at 480 x 270 and returns only that cycle's events, since the vector starts
  // empty each time. Conversions made by the call remain in the rule for the next one.
  std::vector<rule_event> run(const std::vector<track> &tracks) {
    std::vector<rule_event> events;
    rule.masks = masks;
    EXPECT_EQ(rule.process(&objects, tracks, reference(kW, kH), events), 0);
    return events;
  }
};

// point_in_polygon is called directly, with no reference size and no conversion step, so vertices
// are given in pixels from the start.
cordi pt(int x, int y) {
  cordi c;
  c.x = r(x, kW);
  c.y = r(y, kH);
  return c;
}

std::vector<cordi> cordis(const poly &p) {
  std::vector<cordi> v;
  for (const auto &q : p) v.push_back(pt(q.first, q.second));
  return v;
}

TEST(RuleEngine, ScoreThresholdPerSensitivity) {
  // The values are 0.56, 0.53, 0.50, 0.47 and 0.44 of 4096, rounded: 0.56 * 4096 = 2293.76 gives
  // 2294. A higher sensitivity accepts a lower score.
  const int32_t want[5] = {2294, 2171, 2048, 1925, 1802};
  for (int s = 0; s < 5; ++s) EXPECT_EQ(rule_score_threshold(s), want[s]) << s;
}

struct pip_case {
  int x, y;
  bool inside;
};

TEST(RuleEngine, PointInPolygonCountsEdgesAndVerticesAsInside) {
  const std::vector<cordi> square = cordis(rect_poly(10, 10, 20, 20));
  // Points such as (25, 10) and (10, 5) lie on the line through an edge but past its ends. They
  // fail an implementation that checks only for collinearity and not for the edge's extent.
  const pip_case cases[] = {
      {15, 15, true},  {10, 15, true},  {20, 15, true},  {15, 10, true},  {15, 20, true},
      {10, 10, true},  {20, 20, true},  {9, 15, false},  {21, 15, false}, {15, 21, false},
      {15, 9, false},  {25, 10, false}, {5, 10, false},  {10, 25, false}, {10, 5, false},
      {20, 21, false},
  };
  for (const pip_case &c : cases) {
    EXPECT_EQ(point_in_polygon(c.x, c.y, square.data(), 4), c.inside) << c.x << "," << c.y;
  }
  // With fewer than three vertices the answer is false, even for a point that the full square
  // holds.
  EXPECT_FALSE(point_in_polygon(15, 15, square.data(), 2));
  EXPECT_FALSE(point_in_polygon(15, 15, square.data(), 0));
}

TEST(RuleEngine, TriangleWindingDirectionDoesNotMatter) {
  const std::vector<cordi> ccw = cordis({{0, 0}, {0, 40}, {40, 0}});
  const std::vector<cordi> cw = cordis({{0, 0}, {40, 0}, {0, 40}});
  // The slanted side is x + y = 40: (20, 20) and (39, 1) lie on it and count as inside, while (21,
  // 20) and (39, 2) add up to 41 and fall just outside.
  const pip_case cases[] = {{5, 5, true},  {20, 20, true},  {21, 20, false}, {0, 40, true}, {-1, 5, false},
                            {41, 0, false}, {0, 41, false}, {39, 1, true},   {39, 2, false}};
  for (const pip_case &c : cases) {
    EXPECT_EQ(point_in_polygon(c.x, c.y, ccw.data(), 3), c.inside) << c.x << "," << c.y;
    EXPECT_EQ(point_in_polygon(c.x, c.y, cw.data(), 3), c.inside) << c.x << "," << c.y;
  }
}

TEST(RuleEngine, ConcavePolygonNotchIsOutside) {
  // A U shape open at the top between x 10 and 20.
  const std::vector<cordi> u = cordis({{0, 0}, {10, 0}, {10, 20}, {20, 20}, {20, 0}, {30, 0}, {30, 30}, {0, 30}});
  // This point is inside the bounding box and the convex hull, so only a test that follows the
  // actual outline rejects it.
  EXPECT_FALSE(point_in_polygon(15, 10, u.data(), 8));
  EXPECT_TRUE(point_in_polygon(5, 10, u.data(), 8));
  EXPECT_TRUE(point_in_polygon(25, 10, u.data(), 8));
  EXPECT_TRUE(point_in_polygon(15, 25, u.data(), 8));
  // On the floor of the notch, which is itself an edge and so counts as inside.
  EXPECT_TRUE(point_in_polygon(15, 20, u.data(), 8));
}

TEST_F(rule_fixture, ConstructionState) {
  // Never initialised, unlike the fixture's rule, so these values come from construction alone.
  rule_object fresh;
  EXPECT_EQ(fresh.ref_width, 0);
  EXPECT_EQ(fresh.ref_height, 0);
  EXPECT_EQ(fresh.rule_count(), 0);
  // Not the value used for moving-only areas: once the rule is initialised and such an area is
  // set, the threshold reads 0.5.
  EXPECT_FLOAT_EQ(fresh.speed_threshold, 0.1f);
  EXPECT_EQ(fresh.masks, nullptr);
  EXPECT_EQ(fresh.objects, nullptr);
}

TEST_F(rule_fixture, RatiosAreConvertedOnceToTheReferenceSize) {
  fp_rule a = area({}, OBJ_PERSON);
  const int pts[4][2] = {{10, 20}, {90, 20}, {90, 80}, {10, 80}};
  for (int i = 0; i < 4; ++i) {
    a.points[i].x = r(pts[i][0], 100);
    a.points[i].y = r(pts[i][1], 100);
  }
  a.point_count = 4;
  // A denominator of 3 checks that the rounding term is the integer half, 1, and that size limits
  // are converted as vertices are.
  a.max_width = r(1, 3);
  ASSERT_EQ(rule.set_ch_rule(0, &a), 0);
  EXPECT_EQ(rule.areas[0].points[0].x.denominator, 100);  // no reference size yet

  // The first process call supplies the reference size and rewrites the stored area in place,
  // replacing the denominators too.
  run({});
  const fp_rule &c = rule.areas[0];
  EXPECT_EQ(c.points[0].x.numerator, 48);   // (50 + 480 * 10) / 100
  EXPECT_EQ(c.points[0].y.numerator, 54);   // (50 + 270 * 20) / 100
  EXPECT_EQ(c.points[2].x.numerator, 432);
  EXPECT_EQ(c.points[2].y.numerator, 216);
  EXPECT_EQ(c.points[0].x.denominator, kW);
  EXPECT_EQ(c.points[0].y.denominator, kH);
  EXPECT_EQ(c.max_width.numerator, 160);    // (1 + 480) / 3
  EXPECT_EQ(c.max_width.denominator, kW);

  run({});  // same size: nothing changes
  EXPECT_EQ(rule.areas[0].points[0].x.numerator, 48);
  EXPECT_EQ(rule.areas[0].max_width.numerator, 160);

  // The reference size is known by now, so set_ch_rule converts at once; the values are checked
  // without another run.
  ASSERT_EQ(rule.set_ch_rule(0, &a), 0);  // set again: converted from the ratios given
  EXPECT_EQ(rule.areas[0].points[0].x.numerator, 48);
  EXPECT_EQ(rule.areas[0].points[0].y.numerator, 54);
  // Setting an occupied slot replaces its area and does not add to the count.
  EXPECT_EQ(rule.rule_count(), 1);

  std::vector<rule_event> events;
  // Called directly because run() always uses 480 x 270. The original ratios are gone after the
  // first conversion, so rounding already done carries over into the new size.
  rule.process(&objects, {}, reference(240, 135), events);  // a new size converts the current values
  EXPECT_EQ(rule.areas[0].points[0].x.numerator, 24);  // (240 + 240 * 48) / 480
  EXPECT_EQ(rule.areas[0].points[0].y.numerator, 27);  // (135 + 135 * 54) / 270
  EXPECT_EQ(rule.areas[0].points[0].x.denominator, 240);
}

TEST_F(rule_fixture, ZeroVertexDenominatorWarnsAndLandsAtZero) {
  fp_rule a = area(rect_poly(10, 10, 100, 100), OBJ_PERSON);
  a.points[1].x = r(40, 0);
  // A negative denominator is treated like zero, with the same warning.
  a.points[2].y = r(40, -3);
  ASSERT_EQ(rule.set_ch_rule(1, &a), 0);
  // Capture starts after set_ch_rule because no reference size is known there yet; conversion, and
  // with it the warnings, happens in the run. The output is compared whole, so there must be one
  // warning for each bad coordinate, in vertex order, and nothing else.
  testing::internal::CaptureStdout();
  run({});
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "WARN.[fp_detect: rule/i_rule::trans_cordinator : 85] \ncordi.x.denominator is zero !!!\n"
            "WARN.[fp_detect: rule/i_rule::trans_cordinator : 100] \ncordi.y.denominator is zero !!!\n");
  // The bad ratio is stored as 0/480, which is a valid ratio from then on, and the area stays in
  // use.
  EXPECT_EQ(rule.areas[1].points[1].x.numerator, 0);
  EXPECT_EQ(rule.areas[1].points[1].x.denominator, kW);
  EXPECT_EQ(rule.areas[1].points[2].y.numerator, 0);
  EXPECT_EQ(rule.areas[1].points[2].y.denominator, kH);
  EXPECT_EQ(rule.areas[1].points[1].y.numerator, 10);  // the other coordinate is untouched
  EXPECT_EQ(rule.rule_count(), 1);
}

TEST_F(rule_fixture, VerticesBeyondTheSixteenBitRangeAreHeldAtItsLimit) {
  // The right edge 100 picture widths out (48000 pixels) and the top 200
  // heights above (-54000): held at 32767 and -32768, the area still covers
  // the picture. Wrapped, the right edge would land at -17536 and the area
  // would lie left of the picture.
  fp_rule a = area({}, OBJ_PERSON);
  const fp_ratio xs[4] = {r(0, 100), r(100, 1), r(100, 1), r(0, 100)};
  const fp_ratio ys[4] = {r(-200, 1), r(-200, 1), r(100, 100), r(100, 100)};
  for (int i = 0; i < 4; ++i) {
    a.points[i].x = xs[i];
    a.points[i].y = ys[i];
  }
  a.point_count = 4;
  ASSERT_EQ(rule.set_ch_rule(0, &a), 0);
  const std::vector<rule_event> events = run({make_track(3, OBJ_PERSON, 200, 100, 239, 199)});
  const fp_rule &c = rule.areas[0];
  EXPECT_EQ(c.points[1].x.numerator, 32767);
  EXPECT_EQ(c.points[2].x.numerator, 32767);
  EXPECT_EQ(c.points[0].y.numerator, -32768);
  // 100/100 gives 270, one row below the last, which is in range and therefore not held.
  EXPECT_EQ(c.points[3].y.numerator, kH);
  EXPECT_EQ(c.points[1].x.denominator, kW);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].u.object.track_id, 3);
}

struct limit_case {
  const char *what;
  fp_ratio min_w, min_h, max_w, max_h;
  bool reported;  // for a 20 x 40 box
};

// Limits are inclusive on both sides. The box spans 100 to 119 and 100 to 139, so it is 20 x 40.
TEST_F(rule_fixture, SizeLimits) {
  // A bad denominator converts to 0, which as a minimum excludes nothing and as a maximum excludes
  // every box. The last two rows need the 16-bit hold: 200 picture heights are 54000, which would
  // wrap to -11536 and reject the box, and -54000 would wrap to 11536, a minimum far above 40.
  const limit_case cases[] = {
      {"open", r(0, kW), r(0, kH), r(kW, kW), r(kH, kH), true},
      {"min width met", r(20, kW), r(0, kH), r(kW, kW), r(kH, kH), true},
      {"too narrow", r(21, kW), r(0, kH), r(kW, kW), r(kH, kH), false},
      {"too low", r(0, kW), r(41, kH), r(kW, kW), r(kH, kH), false},
      {"max width met", r(0, kW), r(0, kH), r(20, kW), r(40, kH), true},
      {"too wide", r(0, kW), r(0, kH), r(19, kW), r(kH, kH), false},
      {"too tall", r(0, kW), r(0, kH), r(kW, kW), r(39, kH), false},
      {"ratio limits", r(1, 24), r(4, 27), r(1, 1), r(1, 1), true},  // 20 and 40 pixels
      {"zero min denominator means no minimum", r(400, 0), r(400, -1), r(kW, kW), r(kH, kH), true},
      {"zero max denominator rejects everything", r(0, kW), r(0, kH), r(kW, 0), r(kH, kH), false},
      {"negative max denominator rejects everything", r(0, kW), r(0, kH), r(kW, kW), r(kH, -2), false},
      {"a maximum of 200 pictures is held at 32767", r(0, kW), r(0, kH), r(200, 1), r(200, 1), true},
      {"a minimum of -200 pictures is held at -32768", r(-200, 1), r(-200, 1), r(kW, kW), r(kH, kH), true},
  };
  for (const limit_case &c : cases) {
    fp_rule a = area(kWhole, OBJ_PERSON);
    a.min_width = c.min_w;
    a.min_height = c.min_h;
    a.max_width = c.max_w;
    a.max_height = c.max_h;
    // A new object for each row, so neither the area nor the reference size of an earlier row is
    // carried over.
    rule_object fresh;
    fresh.init();
    fresh.set_ch_rule(0, &a);
    std::vector<rule_event> events;
    fresh.process(&objects, {make_track(1, OBJ_PERSON, 100, 100, 119, 139)}, reference(kW, kH), events);
    EXPECT_EQ(events.size(), c.reported ? 1u : 0u) << c.what;
  }
}

TEST_F(rule_fixture, ScoreThresholdAppliesToObjectsButNotToFacesAlone) {
  const fp_rule a = area(kWhole, OBJ_PERSON | OBJ_FACE, 2);
  rule.set_ch_rule(0, &a);
  // Sensitivity 2 asks for 2048, and a score equal to it passes. Track 3 has only the face bit and
  // is reported with score 0, while track 4 also has the person bit and, at 2047, gives neither an
  // object nor a face event.
  std::vector<track> tracks = {make_track(1, OBJ_PERSON, 10, 10, 29, 49, 2047),
                               make_track(2, OBJ_PERSON, 50, 10, 69, 49, 2048),
                               make_track(3, OBJ_FACE, 90, 10, 99, 19, 0),
                               make_track(4, OBJ_PERSON | OBJ_FACE, 120, 10, 139, 49, 2047)};
  tracks[2].face_box = tracks[2].box;
  const std::vector<rule_event> events = run(tracks);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].type, static_cast<uint32_t>(OBJ_PERSON));
  EXPECT_EQ(events[0].u.object.track_id, 2);
  EXPECT_EQ(events[1].type, static_cast<uint32_t>(OBJ_FACE));
  EXPECT_EQ(events[1].u.face.track_id, 3);
}

TEST_F(rule_fixture, PersonWithFaceGivesObjectThenFaceEvent) {
  fp_rule a = area(kWhole, OBJ_PERSON | OBJ_FACE);
  rule.set_ch_rule(0, &a);
  track t = make_track(7, OBJ_PERSON | OBJ_FACE, 100, 50, 139, 149, 3000);
  t.face_box.left = 110;
  t.face_box.right = 129;
  t.face_box.top = 52;
  t.face_box.bottom = 71;
  t.face_score = 4096;
  // The first five values are the x coordinates and the last five the y coordinates, not x, y
  // pairs. The factor 2.9 gives fractions that show truncation: 2.9 * 2 = 5.8 becomes 5.
  for (int k = 0; k < 10; ++k) t.face_landmarks[k] = 2.9f * static_cast<float>(k);
  const std::vector<rule_event> events = run({t});
  ASSERT_EQ(events.size(), 2u);

  const rule_event &o = events[0];
  EXPECT_EQ(o.type, static_cast<uint32_t>(OBJ_PERSON));
  // The face bit is taken out of the object event although the track carries both.
  EXPECT_EQ(o.u.object.class_bits, static_cast<uint32_t>(OBJ_PERSON));
  EXPECT_EQ(o.rect.x.numerator, 100);
  EXPECT_EQ(o.rect.y.numerator, 50);
  // Right minus left plus one: 139 - 100 + 1 = 40.
  EXPECT_EQ(o.rect.w.numerator, 40);
  EXPECT_EQ(o.rect.h.numerator, 100);
  EXPECT_EQ(o.rect.x.denominator, kW);
  EXPECT_EQ(o.rect.w.denominator, kW);
  EXPECT_EQ(o.rect.y.denominator, kH);
  EXPECT_EQ(o.rect.h.denominator, kH);
  EXPECT_EQ(o.u.object.score, 732u);  // (3000 * 1000 + 2048) / 4096
  EXPECT_EQ(o.u.object.track_id, 7);

  const rule_event &f = events[1];
  EXPECT_EQ(f.type, static_cast<uint32_t>(OBJ_FACE));
  // The face event takes its rectangle from face_box, not from the track's box.
  EXPECT_EQ(f.rect.x.numerator, 110);
  EXPECT_EQ(f.rect.y.numerator, 52);
  EXPECT_EQ(f.rect.w.numerator, 20);
  EXPECT_EQ(f.rect.h.numerator, 20);
  EXPECT_EQ(f.rect.h.denominator, kH);
  const int want_x[5] = {0, 2, 5, 8, 11};     // integer parts of 2.9 k
  const int want_y[5] = {14, 17, 20, 23, 26};  // of 2.9 (5 + k)
  for (int k = 0; k < 5; ++k) {
    EXPECT_EQ(f.u.face.landmarks[k].x.numerator, want_x[k]) << k;
    EXPECT_EQ(f.u.face.landmarks[k].y.numerator, want_y[k]) << k;
    EXPECT_EQ(f.u.face.landmarks[k].x.denominator, kW);
    EXPECT_EQ(f.u.face.landmarks[k].y.denominator, kH);
  }
  // Scores are scaled from 4096 to 1000: (4096 * 1000 + 2048) / 4096 is 1000 after truncation.
  EXPECT_EQ(f.u.face.score, 1000u);
  EXPECT_EQ(f.u.face.track_id, 7);
}

struct filter_case {
  uint32_t area_types, track_type;
  std::vector<uint32_t> events;  // event types in order
};

TEST_F(rule_fixture, TypeFilters) {
  // An event needs a bit that the area and the track share, and it carries the track's type, so a
  // car-or-bus area reports a bus as a bus. A track with type 0 matches nothing, even with all
  // seven low bits set in the area.
  const filter_case cases[] = {
      {OBJ_PERSON | OBJ_FACE, OBJ_PERSON | OBJ_FACE, {OBJ_PERSON, OBJ_FACE}},
      {OBJ_PERSON, OBJ_PERSON | OBJ_FACE, {OBJ_PERSON}},
      {OBJ_FACE, OBJ_PERSON | OBJ_FACE, {OBJ_FACE}},
      {OBJ_CAR, OBJ_PERSON | OBJ_FACE, {}},
      {OBJ_CAR | OBJ_BUS, OBJ_BUS, {OBJ_BUS}},
      {OBJ_FACE, OBJ_PERSON, {}},
      {0x7F, 0, {}},
  };
  for (const filter_case &c : cases) {
    rule_object fresh;
    fresh.init();
    fp_rule a = area(kWhole, c.area_types);
    fresh.set_ch_rule(0, &a);
    track t = make_track(1, c.track_type, 100, 100, 139, 179);
    // Gives each track a usable face box, so a face event that doesn't appear was held back by the
    // types.
    t.face_box = t.box;
    std::vector<rule_event> events;
    fresh.process(&objects, {t}, reference(kW, kH), events);
    // Must be an ASSERT, because the loop below indexes the expected list by the number of events
    // received.
    ASSERT_EQ(events.size(), c.events.size()) << c.area_types << " / " << c.track_type;
    for (size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].type, c.events[i]);
  }
}

struct point_case {
  const char *what;
  uint8_t center_point;
  int32_t top, bottom;
  int32_t py;  // the expected reference row
};

TEST_F(rule_fixture, ReferencePointNearTheFeetOrAtTheCentre) {
  // Seven eighths down a box from 10 to 90 is 10 + 70 = 80. The row is never lower than kH - 5 =
  // 265: a computed 268 moves up to 265, while 264 stays as it is.
  const point_case cases[] = {
      {"seven eighths down", 0, 10, 90, 80},
      {"centre", 1, 10, 90, 50},
      {"near the bottom edge, moved up", 0, 261, 269, kH - 5},  // computes to 268
      {"centre near the bottom edge", 1, 263, 269, kH - 5},     // computes to 266
      {"just above the clamp", 0, 257, 265, 264},
  };
  // Areas one and two agree only if the row is exactly py, and areas one and three only if the
  // column is exactly 110. The last two confirm both from the opposite sides.
  for (const point_case &c : cases) {
    // px = (100 + 119 + 1) >> 1 = 110. An area ending at row py holds the
    // point on its edge; one ending a row higher misses it; likewise for x.
    const struct { poly p; bool inside; } areas[] = {
        {rect_poly(110, 0, 200, c.py), true},
        {rect_poly(110, 0, 200, c.py - 1), false},
        {rect_poly(111, 0, 200, c.py), false},
        {rect_poly(0, c.py, 110, kH - 1), true},
        {rect_poly(0, c.py + 1, 110, kH - 1), false},
    };
    for (const auto &ar : areas) {
      rule_object fresh;
      fresh.init();
      fp_rule a = area(ar.p, OBJ_PERSON);
      a.center_point = c.center_point;
      fresh.set_ch_rule(0, &a);
      std::vector<rule_event> events;
      fresh.process(&objects, {make_track(1, OBJ_PERSON, 100, c.top, 119, c.bottom)}, reference(kW, kH), events);
      EXPECT_EQ(events.size(), ar.inside ? 1u : 0u) << c.what << " area top-left " << ar.p[0].first << ","
                                                   << ar.p[0].second;
    }
  }
}

TEST_F(rule_fixture, MovingOnlyAreasWantTheSpeedThreshold) {
  fp_rule a = area(kWhole, OBJ_PERSON);
  a.moving_only = 1;
  rule.set_ch_rule(0, &a);
  // The speed is compared inclusively with this value: 0.49 is dropped and 0.5 is reported.
  EXPECT_FLOAT_EQ(rule.speed_threshold, 0.5f);
  std::vector<track> tracks = {make_track(1, OBJ_PERSON, 10, 10, 29, 49), make_track(2, OBJ_PERSON, 50, 10, 69, 49),
                               make_track(3, OBJ_PERSON, 90, 10, 109, 49)};
  tracks[0].speed = 0.49f;
  tracks[1].speed = 0.5f;
  tracks[2].speed = 3.0f;
  const std::vector<rule_event> events = run(tracks);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].u.object.track_id, 2);
  EXPECT_EQ(events[1].u.object.track_id, 3);

  a.moving_only = 0;  // without the option the still track counts too
  rule.set_ch_rule(0, &a);
  EXPECT_EQ(run(tracks).size(), 3u);
}

TEST_F(rule_fixture, LostAndUntypedTracksAreSkipped) {
  fp_rule a = area(kWhole, 0x7F);
  rule.set_ch_rule(0, &a);
  std::vector<track> tracks = {make_track(1, OBJ_PERSON, 10, 10, 29, 49), make_track(2, 0, 50, 10, 69, 49),
                               make_track(3, OBJ_CAR, 90, 10, 109, 49)};
  // Type, place and score of this track would all pass, so only its state keeps it out. A track in
  // state TRACK_NEW is reported without waiting for a later match.
  tracks[0].state = TRACK_LOST;
  tracks[2].state = TRACK_NEW;
  const std::vector<rule_event> events = run(tracks);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].u.object.track_id, 3);
}

TEST_F(rule_fixture, EventsInAreaOrderThenTrackOrder) {
  fp_rule left = area(rect_poly(0, 0, 200, kH - 1), OBJ_PERSON | OBJ_FACE);
  fp_rule all = area(kWhole, OBJ_PERSON);
  // Slot 2 is set before slot 1 on purpose: events follow the slot index, not the order of the
  // calls.
  rule.set_ch_rule(2, &all);
  rule.set_ch_rule(1, &left);
  // Track 1 has its reference column at (300 + 319 + 1) >> 1 = 310, right of the left area's edge
  // at 200. Track 2 lies in both areas and is reported once for each.
  std::vector<track> tracks = {make_track(1, OBJ_PERSON | OBJ_FACE, 300, 10, 319, 49),
                               make_track(2, OBJ_PERSON | OBJ_FACE, 50, 10, 69, 49)};
  for (track &t : tracks) t.face_box = t.box;
  const std::vector<rule_event> events = run(tracks);
  // Area 1 (only track 2 inside): object, face; area 2: track 1, track 2.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].type, static_cast<uint32_t>(OBJ_PERSON));
  EXPECT_EQ(events[0].u.object.track_id, 2);
  EXPECT_EQ(events[1].type, static_cast<uint32_t>(OBJ_FACE));
  EXPECT_EQ(events[1].u.face.track_id, 2);
  EXPECT_EQ(events[2].u.object.track_id, 1);
  EXPECT_EQ(events[3].u.object.track_id, 2);
}

// The denominator is free because masks, unlike areas, are not converted: the numerators must
// already be pixels of the reference size.
fp_mask mask_of(const poly &p, int denominator) {
  fp_mask m;
  memset(&m, 0, sizeof(m));
  for (size_t i = 0; i < p.size(); ++i) {
    m.points[i].x = r(p[i].first, denominator);
    m.points[i].y = r(p[i].second, denominator);
  }
  m.point_count = static_cast<uint32_t>(p.size());
  return m;
}

TEST_F(rule_fixture, TrackWhollyInsideAMaskIsNotReported) {
  fp_rule a = area(kWhole, OBJ_PERSON);
  rule.set_ch_rule(0, &a);
  // Mask numerators are analysis pixels whatever their denominators say.
  masks[3] = mask_of(rect_poly(100, 100, 200, 200), 1000);
  const std::vector<track> tracks = {
      make_track(1, OBJ_PERSON, 100, 100, 200, 200),  // corners on the mask's edges: masked
      make_track(2, OBJ_PERSON, 150, 150, 201, 190),  // one side sticks out
      make_track(3, OBJ_PERSON, 300, 100, 320, 140),  // elsewhere
      make_track(4, OBJ_PERSON, 120, 120, 140, 160),  // inside
  };
  std::vector<rule_event> events = run(tracks);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].u.object.track_id, 2);
  EXPECT_EQ(events[1].u.object.track_id, 3);

  masks[3].point_count = 0;  // an empty slot masks nothing
  EXPECT_EQ(run(tracks).size(), 4u);
  // The slanted side is x + y = 300. Track 4's far corner (140, 160) adds up to exactly 300 and is
  // still inside; track 1's corner (200, 200) is outside, so that track is reported again.
  masks[3] = mask_of({{100, 100}, {200, 100}, {100, 200}}, 1);  // triangle: track 4 inside, 1 not
  events = run(tracks);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2].u.object.track_id, 3);
  rule.masks = nullptr;
  std::vector<rule_event> unmasked;
  // run() would set the mask pointer again, so process is called directly to test a rule without
  // masks.
  rule.process(&objects, tracks, reference(kW, kH), unmasked);
  EXPECT_EQ(unmasked.size(), 4u);
}

TEST_F(rule_fixture, MaskJudgesEachTrackByItsOwnBox) {
  // The cycle's objects are in another order than the tracks: object 0 lies
  // in the mask, but it is track 1 that does.
  fp_rule a = area(kWhole, OBJ_PERSON);
  rule.set_ch_rule(0, &a);
  masks[0] = mask_of(rect_poly(100, 100, 200, 200), kW);
  objects.resize(2);
  memset(objects.data(), 0, sizeof(detection_record) * 2);
  objects[0].type = OBJ_PERSON;
  objects[0].object.x1 = 120;
  objects[0].object.y1 = 120;
  objects[0].object.x2 = 140;
  objects[0].object.y2 = 160;
  objects[1].type = OBJ_PERSON;
  objects[1].object.x1 = 300;
  objects[1].object.y1 = 100;
  objects[1].object.x2 = 320;
  objects[1].object.y2 = 140;
  const std::vector<track> tracks = {make_track(5, OBJ_PERSON, 300, 100, 320, 140),
                                     make_track(6, OBJ_PERSON, 120, 120, 140, 160)};
  const std::vector<rule_event> events = run(tracks);
  ASSERT_EQ(events.size(), 1u);
  // Track 5 shares index 0 with the masked object, so looking up the box by index would have
  // dropped this track and kept track 6.
  EXPECT_EQ(events[0].u.object.track_id, 5);
  // process keeps the address of the vector it was given, so the caller's vector has to outlive
  // any later use through the rule.
  EXPECT_EQ(rule.objects, &objects);
}

TEST_F(rule_fixture, AreaCountFollowsSetAndClear) {
  fp_rule a = area(kWhole, OBJ_PERSON);
  EXPECT_EQ(rule.set_ch_rule(0, &a), 0);
  EXPECT_EQ(rule.set_ch_rule(0, &a), 0);
  EXPECT_EQ(rule.rule_count(), 1);
  EXPECT_EQ(rule.set_ch_rule(3, &a), 0);
  EXPECT_EQ(rule.rule_count(), 2);
  // Clearing a slot that was never set succeeds and must not lower the count.
  EXPECT_EQ(rule.set_ch_rule(1, nullptr), 0);  // never set
  EXPECT_EQ(rule.rule_count(), 2);
  EXPECT_EQ(rule.set_ch_rule(0, nullptr), 0);
  EXPECT_EQ(rule.set_ch_rule(3, nullptr), 0);
  EXPECT_EQ(rule.rule_count(), 0);
  // Clearing also empties the stored area, and the run that follows reports nothing.
  EXPECT_EQ(rule.areas[3].point_count, 0);
  EXPECT_TRUE(run({make_track(1, OBJ_PERSON, 10, 10, 29, 49)}).empty());

  rule.set_ch_rule(2, &a);
  rule.masks = masks;
  EXPECT_EQ(rule.init(), 0);  // init starts over
  EXPECT_EQ(rule.rule_count(), 0);
  EXPECT_EQ(rule.uninit(), 0);
  // After init and uninit the rule no longer points to the fixture's array.
  EXPECT_EQ(rule.masks, nullptr);
}

TEST(RuleEngine, ChannelLifecycleOfARuleObject) {
  rule_object *rule = create_rule_object();
  ASSERT_NE(rule, nullptr);
  // The calls below go through the interface pointer, so they need nothing of the concrete type
  // except its creation and destruction.
  i_rule *base = rule;
  EXPECT_EQ(base->init(), 0);
  const fp_rule a = area(kWhole, OBJ_CAR);
  EXPECT_EQ(base->set_ch_rule(0, &a), 0);
  EXPECT_EQ(base->rule_count(), 1);
  std::vector<detection_record> objects;
  std::vector<rule_event> events;
  EXPECT_EQ(base->process(&objects, {make_track(4, OBJ_CAR, 10, 10, 49, 39)}, reference(kW, kH), events), 0);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].u.object.track_id, 4);
  EXPECT_EQ(base->set_ch_rule(0, nullptr), 0);
  EXPECT_EQ(base->rule_count(), 0);
  EXPECT_EQ(base->uninit(), 0);
  // An object from create_rule_object is given back here, after uninit; neither pointer may be
  // used afterwards.
  destroy_rule_object(rule);
}

// With rect and u at the same offsets in both structures, a plain byte copy of an event's first
// RULE_EVENT_COPY_BYTES bytes into a result puts them in place. A change to either structure that
// moves these members has to be matched in the other.
TEST(RuleEvent, LayoutMatchesTheResultNode) {
  EXPECT_EQ(offsetof(rule_event, rect), offsetof(fp_result, rect));
  EXPECT_EQ(offsetof(rule_event, u), offsetof(fp_result, u));
  EXPECT_EQ(offsetof(rule_event, u.face.track_id) + 4, RULE_EVENT_COPY_BYTES);
  // The copied range ends before next, so such a copy leaves a result's link untouched.
  EXPECT_LE(RULE_EVENT_COPY_BYTES, offsetof(fp_result, next));
}

}  // namespace
