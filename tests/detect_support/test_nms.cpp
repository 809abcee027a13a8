// Overlap suppression of detection records.
#include <gtest/gtest.h>

#include <vector>

#include "fp_detect/detect/nms_boxes.h"
#include "test_boxes.h"

namespace {

using namespace ZELK_NS;

detect_box box(int32_t id, int32_t score, int32_t x1, int32_t y1, int32_t x2, int32_t y2) {
  return test_boxes::make_box(x1, y1, x2, y2).id(id).score(score);
}

std::vector<int32_t> ids(const std::vector<detect_box> &v) {
  std::vector<int32_t> out;
  for (const detect_box &b : v) out.push_back(b.id);
  return out;
}

TEST(NmsBoxes, FewerThanTwoBoxesStayAsTheyAre) {
  std::vector<detect_box> none;
  nms_boxes(none, 0.4f);
  EXPECT_TRUE(none.empty());
  std::vector<detect_box> one = {box(7, 10, 5, 5, 1, 1)};
  nms_boxes(one, 0.4f);
  EXPECT_EQ(ids(one), (std::vector<int32_t>{7}));
}

TEST(NmsBoxes, OrdersByScoreAndKeepsListOrderOnTies) {
  std::vector<detect_box> v = {box(0, 500, 0, 0, 9, 9), box(1, 900, 20, 0, 29, 9),
                               box(2, 500, 40, 0, 49, 9), box(3, 700, 60, 0, 69, 9)};
  nms_boxes(v, 0.4f);
  EXPECT_EQ(ids(v), (std::vector<int32_t>{1, 3, 0, 2}));
}

TEST(NmsBoxes, IdenticalBoxesKeepTheFirst) {
  std::vector<detect_box> v = {box(0, 800, 3, 3, 12, 12), box(1, 800, 3, 3, 12, 12)};
  nms_boxes(v, 0.45f);
  EXPECT_EQ(ids(v), (std::vector<int32_t>{0}));
}

// Boxes sharing one column overlap by 10 pixels: union 190, and at a
// threshold of 0.04 (int)(190 * 0.04 + 0.5) = 8 < 10 removes the second.
TEST(NmsBoxes, BoxesTouchingAtOneColumnOverlap) {
  std::vector<detect_box> touching = {box(0, 900, 0, 0, 9, 9), box(1, 800, 9, 0, 18, 9)};
  nms_boxes(touching, 0.04f);
  EXPECT_EQ(ids(touching), (std::vector<int32_t>{0}));
  std::vector<detect_box> apart = {box(0, 900, 0, 0, 9, 9), box(1, 800, 10, 0, 19, 9)};
  nms_boxes(apart, 0.04f);
  EXPECT_EQ(ids(apart), (std::vector<int32_t>{0, 1}));
}

// Intersection 50, union 150: removed only when (int)(150 * t + 0.5) < 50.
TEST(NmsBoxes, ThresholdComparisonIsStrictAfterRounding) {
  struct threshold_case { float t; bool removed; };
  for (const threshold_case c : {threshold_case{0.32f, true}, threshold_case{0.329f, true},
                                 threshold_case{0.334f, false}, threshold_case{0.5f, false}}) {
    std::vector<detect_box> v = {box(0, 900, 0, 0, 9, 9), box(1, 800, 0, 5, 9, 14)};
    nms_boxes(v, c.t);
    EXPECT_EQ(v.size(), c.removed ? 1u : 2u) << c.t;
  }
}

TEST(NmsBoxes, UsesStoredAreas) {
  std::vector<detect_box> v = {box(0, 900, 0, 0, 9, 9), box(1, 800, 0, 0, 9, 9)};
  v[1].area = 100000;  // union 100000: the overlap no longer counts as large
  nms_boxes(v, 0.4f);
  EXPECT_EQ(ids(v), (std::vector<int32_t>{0, 1}));
}

// Boxes at the decoders' corner clamp (+-16384): each area is 2^30, two of
// them sum past 32 bits while the union fits. Under the undefined-behaviour
// sanitizer an overflowing sum stops the test.
TEST(NmsBoxes, AreasAtTheCornerClampGiveTheirUnionWithoutOverflow) {
  const int32_t lo = -16384, hi = 16383;
  struct clamp_case {
    detect_box second;
    std::vector<int32_t> kept;
  };
  const clamp_case cases[] = {
      {box(1, 800, lo, lo, hi, hi), {0}},             // the same box: union 2^30, suppressed
      {box(1, 800, lo, lo, hi, -1), {0, 1}},          // half of it: 2^29 / 2^30 < 0.6, kept
      {box(1, 800, lo, lo, hi, 6000), {0}},           // most of it: suppressed
      {box(1, 800, 0, 0, 9, 9), {0, 1}},              // a small box inside: kept
  };
  for (const clamp_case &c : cases) {
    std::vector<detect_box> v = {box(0, 900, lo, lo, hi, hi), c.second};
    nms_boxes(v, 0.6f);
    EXPECT_EQ(ids(v), c.kept) << c.second.y2;
  }
}

// A removed box suppresses nothing: C survives although it overlaps B.
TEST(NmsBoxes, OnlyKeptBoxesSuppress) {
  std::vector<detect_box> v = {box(2, 700, 12, 0, 21, 9), box(0, 900, 0, 0, 9, 9),
                               box(1, 800, 6, 0, 15, 9)};
  nms_boxes(v, 0.2f);
  EXPECT_EQ(ids(v), (std::vector<int32_t>{0, 2}));
}

}  // namespace
