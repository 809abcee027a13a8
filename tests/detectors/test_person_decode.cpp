// Person and vehicle decoding on output grids written value by value:
// objectness first, the class scan and its limit, the label table, the
// thresholds, box arithmetic, scale order, the grid check, and the removal of
// group boxes.
#include <gtest/gtest.h>

#include <string.h>

#include <random>
#include <vector>

#include "blob_util.h"
#include "fp_detect/detect/fixed_exp.h"
#include "fp_detect/detect/nms_boxes.h"
#include "fp_detect/detect/person_detect/i_person_detect.h"
#include "test_boxes.h"
#include "zelk_fastpath.h"

namespace {

using namespace ZELK_NS;
using test_blobs::blob;

const int32_t kW = 480, kH = 288;
const int32_t kNoObject = -40960;  // objectness ~ 0

// Three grids of a 480 x 288 input (9 x 15, 18 x 30, 36 x 60), nothing in them.
struct person_outputs {
  std::vector<blob> grids;
  yolo_param param;
  person_outputs() {
    fill_yolo_param(param, kW, kH);
    for (int s = 0; s < PERSON_SCALES; ++s) {
      grids.emplace_back(param.grid_cols[s], param.grid_rows[s], PERSON_PLANES, 0);
      for (int k = 0; k < 3; ++k)
        for (int32_t r = 0; r < param.grid_rows[s]; ++r)
          for (int32_t c = 0; c < param.grid_cols[s]; ++c) grids[s].at(85 * k + 4, r, c) = kNoObject;
    }
  }
  // Anchor k of cell (r, c) of scale s: objectness, then class scores by index.
  void set(int s, int32_t r, int32_t c, int k, int32_t objectness, std::vector<std::pair<int, int32_t>> classes,
           int32_t tx = 0, int32_t ty = 0, int32_t tw = 0, int32_t th = 0) {
    blob &g = grids[s];
    const int base = 85 * k;
    g.at(base + 0, r, c) = tx;
    g.at(base + 1, r, c) = ty;
    g.at(base + 2, r, c) = tw;
    g.at(base + 3, r, c) = th;
    g.at(base + 4, r, c) = objectness;
    for (int j = 0; j < 80; ++j) g.at(base + 5 + j, r, c) = -40960;
    for (const auto &cl : classes) g.at(base + 5 + cl.first, r, c) = cl.second;
  }
  std::vector<detect_box> decode() {
    blob_view views[PERSON_SCALES];
    for (int s = 0; s < PERSON_SCALES; ++s) views[s] = grids[s].view();
    std::vector<detect_box> out;
    decode_objects(views, kW, kH, param, out);
    return out;
  }
};

TEST(YoloParam, GridsAnchorsAndLimits) {
  yolo_param p;
  fill_yolo_param(p, 480, 288);
  const int32_t rows[3] = {9, 18, 36}, cols[3] = {15, 30, 60};
  for (int s = 0; s < 3; ++s) {
    EXPECT_EQ(p.grid_rows[s], rows[s]);
    EXPECT_EQ(p.grid_cols[s], cols[s]);
  }
  EXPECT_FLOAT_EQ(p.nms_threshold, 0.45f);
  EXPECT_EQ(p.class_limit, 9);
  EXPECT_FLOAT_EQ(p.anchors[0][2][0], 186.5f);
  EXPECT_FLOAT_EQ(p.anchors[1][0][1], 30.5f);
  EXPECT_FLOAT_EQ(p.anchors[2][1][1], 15.0f);
  // Truncating divisions: 300 / 32 = 9, 300 / 8 = 37.
  fill_yolo_param(p, 300, 100);
  EXPECT_EQ(p.grid_cols[0], 9);
  EXPECT_EQ(p.grid_rows[2], 12);
}

TEST(PersonDecode, BoxFromCellAnchorAndSizes) {
  person_outputs o;
  // Scale 16, anchor 0 (15, 30.5), cell row 5 column 10: centre (168, 88).
  o.set(1, 5, 10, 0, 16384, {{0, 16384}});
  const std::vector<detect_box> out = o.decode();
  ASSERT_EQ(out.size(), 1u);
  const detect_box &b = out[0];
  EXPECT_EQ(b.x1, 154);  // (int)(168 - 14.5 + 0.5)
  EXPECT_EQ(b.x2, 183);  // (int)(168 + 14.5 + 0.5)
  EXPECT_EQ(b.y1, 58);   // (int)(88 - 30 + 0.5)
  EXPECT_EQ(b.y2, 118);
  EXPECT_EQ(b.area, 30 * 61);
  EXPECT_EQ(b.label, 2);
  const float conf = sigmoid_q12(16384) * sigmoid_q12(16384);
  EXPECT_EQ(b.score, static_cast<int32_t>(conf * 4096.0f + 0.5f));
  // Fields the person detector does not use are zero.
  EXPECT_EQ(b.id, 0);
  for (int k = 0; k < 5; ++k) EXPECT_EQ(b.lm_x[k] + b.lm_y[k], 0.0f);
}

TEST(PersonDecode, OffsetsAndSizeExponentials) {
  person_outputs o;
  // Scale 32, anchor 1 (78, 99) at cell (2, 4): tx = ty = 4096, tw = -4096, th = 4096.
  o.set(0, 2, 4, 1, 16384, {{7, 16384}}, 4096, 4096, -4096, 4096);
  const std::vector<detect_box> out = o.decode();
  ASSERT_EQ(out.size(), 1u);
  const float cx = (sigmoid_q12(4096) + 4.0f) * 32.0f, cy = (sigmoid_q12(4096) + 2.0f) * 32.0f;
  const float hw = 78.0f * exp_q12(-4096) - 0.5f, hh = 99.0f * exp_q12(4096) - 0.5f;
  EXPECT_EQ(out[0].x1, static_cast<int32_t>(cx - hw + 0.5f));
  EXPECT_EQ(out[0].x2, static_cast<int32_t>(cx + hw + 0.5f));
  EXPECT_EQ(out[0].y1, static_cast<int32_t>(cy - hh + 0.5f));
  EXPECT_EQ(out[0].y2, static_cast<int32_t>(cy + hh + 0.5f));
  EXPECT_EQ(out[0].label, 64);  // truck
}

TEST(PersonDecode, LabelTable) {
  struct label_case {
    int cls;
    int32_t label;  // 0: dropped
  };
  const label_case cases[] = {{0, 2}, {1, 4}, {2, 16}, {3, 8}, {4, 0}, {5, 32}, {6, 0}, {7, 64}, {8, 0}};
  for (const label_case &c : cases) {
    person_outputs o;
    o.set(2, 10, 20, 2, 20000, {{c.cls, 20000}});
    const std::vector<detect_box> out = o.decode();
    if (c.label == 0) {
      EXPECT_TRUE(out.empty()) << "class " << c.cls;
    } else {
      ASSERT_EQ(out.size(), 1u) << "class " << c.cls;
      EXPECT_EQ(out[0].label, c.label) << "class " << c.cls;
    }
  }
}

TEST(PersonDecode, LeadingClassAtOrAboveNineDropsTheAnchor) {
  person_outputs o;
  o.set(1, 3, 3, 0, 20000, {{0, 12000}, {12, 16000}});  // class 12 leads: dropped
  o.set(1, 3, 8, 0, 20000, {{0, 16000}, {12, 12000}});  // class 0 leads: a person
  o.set(1, 3, 13, 0, 20000, {{2, 12000}, {9, 12001}});  // class 9 edges ahead: dropped
  o.set(1, 3, 18, 0, 20000, {{0, 12000}, {79, 12000}}); // equal later class does not lead
  const std::vector<detect_box> out = o.decode();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].label, 2);
  EXPECT_EQ(out[1].label, 2);
  EXPECT_LT(out[0].x1, 8 * 16 + 8);
  EXPECT_GT(out[1].x1, 13 * 16);
}

TEST(PersonDecode, ThresholdsAtOneHalfPass) {
  // Objectness exactly 0.5 (raw 0) and a class at 1.0 give confidence 0.5: kept.
  person_outputs a;
  a.set(2, 0, 0, 0, 0, {{0, INT32_MAX}});
  const std::vector<detect_box> out = a.decode();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].score, 2048);
  // Objectness just below 0.5 is skipped.
  person_outputs b;
  b.set(2, 0, 0, 0, -1, {{0, INT32_MAX}});
  EXPECT_TRUE(b.decode().empty());
  // Objectness 0.5 with a class just below 1: confidence below 0.5.
  person_outputs c;
  c.set(2, 0, 0, 0, 0, {{0, 40960}});
  EXPECT_TRUE(c.decode().empty());
}

TEST(PersonDecode, ScalesInOrder32Then16Then8) {
  person_outputs o;
  o.set(2, 0, 0, 0, 20000, {{0, 20000}});
  o.set(0, 8, 14, 2, 20000, {{2, 20000}});
  o.set(1, 0, 0, 1, 20000, {{1, 20000}});
  o.set(1, 0, 0, 0, 20000, {{3, 20000}});
  const std::vector<detect_box> out = o.decode();
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].label, 16);
  EXPECT_EQ(out[1].label, 8);  // anchor 0 before anchor 1 of the same cell
  EXPECT_EQ(out[2].label, 4);
  EXPECT_EQ(out[3].label, 2);
  // Equal scores, no overlaps: suppression keeps the decoding order.
  std::vector<detect_box> kept = out;
  nms_boxes(kept, o.param.nms_threshold);
  ASSERT_EQ(kept.size(), 4u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(kept[i].label, out[i].label);
}

TEST(PersonDecode, DecodingRewritesTheParametersForTheInput) {
  person_outputs o;
  yolo_param p;
  fill_yolo_param(p, 320, 160);
  blob_view views[PERSON_SCALES];
  for (int s = 0; s < PERSON_SCALES; ++s) views[s] = o.grids[s].view();
  std::vector<detect_box> out;
  decode_objects(views, kW, kH, p, out);
  EXPECT_EQ(p.grid_cols[2], 60);
  EXPECT_EQ(p.grid_rows[0], 9);
  EXPECT_TRUE(out.empty());
}

TEST(PersonGeometry, GridsMustHoldEveryCellAndPlane) {
  person_outputs o;
  blob_view views[PERSON_SCALES];
  for (int s = 0; s < PERSON_SCALES; ++s) views[s] = o.grids[s].view();
  EXPECT_EQ(check_person_outputs(views, o.param), -1);
  struct bad_case {
    int scale;
    int32_t width, height, chn;
  };
  const bad_case cases[] = {{0, 15, 9, 254}, {1, 29, 18, 255}, {2, 60, 35, 255}};
  for (const bad_case &c : cases) {
    blob_view v[PERSON_SCALES] = {views[0], views[1], views[2]};
    v[c.scale].width = c.width;
    v[c.scale].height = c.height;
    v[c.scale].chn = c.chn;
    EXPECT_EQ(check_person_outputs(v, o.param), c.scale);
  }
  views[2].stride = 224;  // 60 values need 240 bytes
  EXPECT_EQ(check_person_outputs(views, o.param), 2);
}

detect_box box(int32_t x1, int32_t y1, int32_t x2, int32_t y2, int32_t score = 4000) {
  return test_boxes::make_box(x1, y1, x2, y2).score(score);
}

// A wide box of `width` (frame 100: 80 % = 80, 60 % = 60, 40 % = 40) and
// `inside` boxes within it, the first sharing its left, top and bottom edges.
std::vector<detect_box> group(int32_t width, int inside, int32_t score = 4000) {
  std::vector<detect_box> v;
  v.push_back(box(0, 0, width - 1, 50, score));
  for (int i = 0; i < inside; ++i) v.push_back(box(i * 4, i == 0 ? 0 : 10, i * 4 + 3, i == 0 ? 50 : 20));
  return v;
}

TEST(GroupBoxes, Rules) {
  struct group_case {
    int32_t width;
    int inside;
    int32_t score;
    bool removed;
  };
  const group_case cases[] = {
      {81, 0, 3481, true},   // wider than 80 %, score at most 3481
      {81, 0, 3482, false},  // ... score above: judged by the other rules
      {80, 0, 0, false},     // exactly 80 % is not wider
      {61, 5, 4000, true},   // wider than 60 % enclosing 5
      {61, 4, 4000, false},
      {60, 5, 4000, false},  // not wider than 60 %: needs 9
      {41, 9, 4000, true},
      {41, 8, 4000, false},
      {40, 9, 4000, false},  // not wider than 40 %
  };
  for (const group_case &c : cases) {
    std::vector<detect_box> v = group(c.width, c.inside, c.score);
    const size_t before = v.size();
    remove_group_boxes(v, 100);
    const bool removed = v.size() == before - 1;
    EXPECT_EQ(removed, c.removed) << "width " << c.width << " inside " << c.inside << " score " << c.score;
    EXPECT_EQ(v.size() + (c.removed ? 1 : 0), before);
    if (removed && !v.empty()) {
      EXPECT_EQ(v[0].x2, 3);  // the others keep their order
    }
  }
}

TEST(GroupBoxes, MarksAreDecidedOnTheWholeListAndASecondPassChangesNothing) {
  // A wide confident box enclosing a wider-than-80 % low-score box and 4
  // small ones: it encloses 5, so it goes, although removing the low-score
  // box first would leave it with 4.
  std::vector<detect_box> v;
  v.push_back(box(0, 0, 89, 60, 4000));
  v.push_back(box(1, 1, 82, 55, 3000));
  for (int i = 0; i < 4; ++i) v.push_back(box(2 + i * 5, 10, 5 + i * 5, 20));
  remove_group_boxes(v, 100);
  ASSERT_EQ(v.size(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(v[static_cast<size_t>(i)].x1, 2 + i * 5);
  const std::vector<detect_box> once = v;
  remove_group_boxes(v, 100);
  EXPECT_EQ(v.size(), once.size());
  // Rounding of the limits: frame 101 gives 80 % = (int)(80.8 + 0.5) = 81.
  std::vector<detect_box> w = {box(0, 0, 80, 10, 0)};
  remove_group_boxes(w, 101);
  EXPECT_EQ(w.size(), 1u);
}

}  // namespace

namespace {

// Random grids whose objectness values sit around 0 and whose class values
// crowd within a few units of each other (ties, near ties, leaders a gap
// apart), including values at the ends of the 32-bit range.
TEST(PersonDecode, RawValuePreTestsChangeNothing) {
  std::mt19937 rng(31);
  auto pick = [&](int32_t lo, int32_t hi) { return std::uniform_int_distribution<int32_t>(lo, hi)(rng); };
  for (int round = 0; round < 12; ++round) {
    person_outputs o;
    for (int s = 0; s < PERSON_SCALES; ++s) {
      blob &g = o.grids[s];
      for (int32_t r = 0; r < o.param.grid_rows[s]; ++r)
        for (int32_t c = 0; c < o.param.grid_cols[s]; ++c)
          for (int k = 0; k < PERSON_ANCHORS; ++k) {
            const int base = PERSON_PLANES_PER_ANCHOR * k;
            for (int p = 0; p < 4; ++p) g.at(base + p, r, c) = pick(-8192, 8192);
            const int32_t ends[] = {INT32_MIN, INT32_MAX, -1, 0, 1};
            g.at(base + 4, r, c) = pick(0, 9) == 0 ? ends[pick(0, 4)] : pick(-40, 40) * (pick(0, 1) ? 1 : 300);
            const int32_t centre = pick(-3000, 12000);
            for (int j = 0; j < PERSON_CLASSES; ++j) {
              const int mode = pick(0, 9);
              g.at(base + 5 + j, r, c) = mode == 0   ? ends[pick(0, 4)]
                                         : mode < 5  ? centre + pick(-2 * EXP_Q12_ORDER_GAP, 2 * EXP_Q12_ORDER_GAP)
                                                     : centre - pick(0, 20000);
            }
          }
    }
    blob_view views[PERSON_SCALES];
    for (int s = 0; s < PERSON_SCALES; ++s) views[s] = o.grids[s].view();
    std::vector<detect_box> fast, ref;
    yolo_param pa = o.param, pb = o.param;
    decode_objects(views, kW, kH, pa, fast);
    decode_objects_reference(views, kW, kH, pb, ref);
    ASSERT_EQ(fast.size(), ref.size()) << round;
    EXPECT_GT(fast.size(), 0u) << round;
    for (size_t i = 0; i < fast.size(); ++i) {
      ASSERT_EQ(memcmp(&fast[i], &ref[i], sizeof(detect_box)), 0) << round << " box " << i;
    }
    // With the references forced the decoder takes the reference's way.
    std::vector<detect_box> forced;
    yolo_param pc = o.param;
    zelk_fastpath::force_reference(true);
    decode_objects(views, kW, kH, pc, forced);
    zelk_fastpath::force_reference(false);
    ASSERT_EQ(forced.size(), ref.size()) << round;
    for (size_t i = 0; i < forced.size(); ++i) {
      ASSERT_EQ(memcmp(&forced[i], &ref[i], sizeof(detect_box)), 0) << round << " box " << i;
    }
  }
}

}  // namespace
