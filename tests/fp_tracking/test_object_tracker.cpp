/*
 * Feeds hand-made detection lists and frame sizes to the tracker's update and checks the tracks
 * that come out: numbering, matching, retirement, motion and memory use. A tracker carries its
 * tracks, its next identifier and the last frame size from one update to the next, so the order of
 * updates inside a test is part of what is tested. Results are read as clamped copies through
 * get_tracks, or directly from the tracks member where the stored values matter. The gate tests
 * skip update and compare one built track with one detection.
 */
#include <math.h>
#include <string.h>

#include <vector>

#include <gtest/gtest.h>

#include "alloc_counter.h"
#include "fp_detect/include/zelk_fp_detect.h"
#include "fp_detect/object_tracker.h"
#include "test_boxes.h"

using namespace zelk_fp_detect;

namespace {

// Only type, width and height are filled in; the other fields stay zero, so no pixels are
// attached. The tests rely on update working from the frame size and the boxes alone.
hisi_image frame_of(int32_t w, int32_t h) {
  hisi_image f;
  memset(&f, 0, sizeof(f));
  f.type = IMG_BGR888;
  f.width = w;
  f.height = h;
  return f;
}

// No area: the tracker takes boxes as the channel hands them over.
detect_box dbox(int32_t x1, int32_t y1, int32_t x2, int32_t y2, int32_t score) {
  return test_boxes::make_box(x1, y1, x2, y2).score(score).area(0);
}

// Corners are inclusive, so a box from 50 to 69 is 20 pixels wide.
detection_record det(uint32_t type, int32_t x1, int32_t y1, int32_t x2, int32_t y2, int32_t score = 3000) {
  detection_record d;
  memset(&d, 0, sizeof(d));
  d.type = type;
  d.object = dbox(x1, y1, x2, y2, score);
  // Only a pure face gets its face box from the object box. For a mask such as OBJ_PERSON |
  // OBJ_FACE the face part stays zero unless the test fills it in.
  if (type == OBJ_FACE) d.face = d.object;
  return d;
}

// A person (20 x 40) whose box starts at (x, y).
detection_record person_at(int32_t x, int32_t y, uint32_t type = OBJ_PERSON) {
  return det(type, x, y, x + 19, y + 39);
}

// Builds a track for calling gate directly. The box and the predicted box are equal, so the result
// doesn't depend on which of them gate reads, and the change rates of 1 are those a new track
// starts with.
track make_track(uint32_t type, int32_t l, int32_t t, int32_t r, int32_t b) {
  track tr = track();
  tr.type = type;
  tr.box.left = tr.predicted_box.left = l;
  tr.box.right = tr.predicted_box.right = r;
  tr.box.top = tr.predicted_box.top = t;
  tr.box.bottom = tr.predicted_box.bottom = b;
  tr.width_change = tr.height_change = 1.0f;
  return tr;
}

// A tracker with the setup values: min_age 0 gives a track its identifier in its first update, and
// max_misses 1 retires it at its first miss. Tests that need lost tracks to stay use a plain
// object_tracker, which allows ten misses.
struct ready_tracker : object_tracker {
  ready_tracker() { setup(); }
};

// An id of -1 selects all tracks. get_tracks appends, so the result starts from an empty vector.
std::vector<track> reported(const object_tracker &t, int32_t id = -1) {
  std::vector<track> out;
  t.get_tracks(out, id);
  return out;
}

TEST(ObjectTracker, ConstructionAndSetupValues) {
  object_tracker t;
  EXPECT_EQ(t.next_id, 0);
  EXPECT_EQ(t.min_age, 1);
  EXPECT_EQ(t.max_misses, 10);
  EXPECT_EQ(t.rate_factor, 1.0f);
  EXPECT_TRUE(t.size_factor_inside.empty());
  ASSERT_EQ(t.setup(), 0);
  EXPECT_EQ(t.min_age, 0);
  EXPECT_EQ(t.max_misses, 1);
  // This compares floats exactly, so even a neighbouring float value fails.
  EXPECT_EQ(t.rate_factor, 0.13333334f);
  const int32_t keys[8] = {0, 1, 2, 4, 8, 16, 32, 64};
  const int32_t inside[8] = {4, 1, 5, 3, 3, 4, 10, 10};
  const int32_t edge[8] = {2, 1, 2, 2, 2, 5, 8, 8};
  // The size is checked before the lookups below, because indexing a map with a missing key would
  // insert it and hide the gap.
  EXPECT_EQ(t.size_factor_inside.size(), 8u);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(t.size_factor_inside[keys[i]], inside[i]) << keys[i];
    EXPECT_EQ(t.size_factor_edge[keys[i]], edge[i]) << keys[i];
  }
}

TEST(ObjectTracker, FirstUpdateNumbersEveryDetectionExceptOneInTheRim) {
  ready_tracker t;
  // The car ends at right 2, inside the 3-pixel rim, so it leaves no track. It uses up no number
  // either: the face after it gets 1, not 2.
  const std::vector<detection_record> dets = {person_at(50, 50), det(OBJ_CAR, 0, 10, 2, 30),
                                              det(OBJ_FACE, 200, 20, 219, 39)};
  ASSERT_EQ(t.update(frame_of(320, 240), dets), 0);
  const std::vector<track> out = reported(t);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].id, 0);
  EXPECT_EQ(out[0].type, static_cast<uint32_t>(OBJ_PERSON));
  EXPECT_EQ(out[1].id, 1);
  EXPECT_EQ(out[1].type, static_cast<uint32_t>(OBJ_FACE));
  for (const track &tr : out) {
    EXPECT_EQ(tr.state, TRACK_NEW);
    EXPECT_EQ(tr.age, 1);
    EXPECT_EQ(tr.misses, 0);
    EXPECT_EQ(tr.score, 3000);
  }
  // The box is reordered to left, right, top, bottom.
  EXPECT_EQ(out[0].box.left, 50);
  EXPECT_EQ(out[0].box.right, 69);
  EXPECT_EQ(out[0].box.top, 50);
  EXPECT_EQ(out[0].box.bottom, 89);
  EXPECT_EQ(t.next_id, 2);
}

TEST(ObjectTracker, NewTrackStartsStill) {
  ready_tracker t;
  t.update(frame_of(320, 240), {person_at(50, 50)});
  const track &tr = t.tracks.at(0);
  EXPECT_EQ(tr.velocity_x, 0);
  EXPECT_EQ(tr.velocity_y, 0);
  EXPECT_EQ(tr.width_change, 1.0f);
  EXPECT_EQ(tr.height_change, 1.0f);
  EXPECT_EQ(tr.speed, 0.0f);
  EXPECT_EQ(tr.history.size(), 1u);
  // With no motion known yet, the prediction is the box itself; memcmp compares all of its bytes.
  EXPECT_EQ(memcmp(&tr.predicted_box, &tr.box, sizeof(track_box)), 0);
}

TEST(ObjectTracker, MatchedTrackKeepsItsIdentifier) {
  ready_tracker t;
  const hisi_image f = frame_of(320, 240);
  t.update(f, {person_at(50, 50), person_at(150, 50)});
  // The detections come in the opposite order to the tracks. The reported order follows the
  // tracks, so identifier 0 stays first although its detection is listed second.
  t.update(f, {person_at(154, 52), person_at(53, 50)});
  const std::vector<track> out = reported(t);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].id, 0);
  EXPECT_EQ(out[0].box.left, 53);
  EXPECT_EQ(out[1].id, 1);
  EXPECT_EQ(out[1].box.left, 154);
  EXPECT_EQ(out[1].box.top, 52);
  for (const track &tr : out) {
    EXPECT_EQ(tr.state, TRACK_MATCHED);
    EXPECT_EQ(tr.age, 2);
  }
  EXPECT_EQ(t.next_id, 2);
}

TEST(ObjectTracker, FarDetectionStartsANewTrackAndTheOldOneRetires) {
  ready_tracker t;
  const hisi_image f = frame_of(320, 240);  // gate margin 20
  t.update(f, {person_at(50, 50)});
  // The old track misses once and is retired in the same update that starts the new one, so a
  // single track is left, with identifier 1.
  t.update(f, {person_at(69 + 21, 50)});  // right 69, next left 90: beyond the margin
  const std::vector<track> out = reported(t);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].id, 1);
  EXPECT_EQ(out[0].state, TRACK_NEW);

  t.update(f, {person_at(109 + 20, 50)});  // right 109, next left 129: at the margin, matched
  const std::vector<track> next = reported(t);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].id, 1);
  EXPECT_EQ(next[0].state, TRACK_MATCHED);
}

TEST(ObjectTracker, UpdateWithoutDetectionsRetiresEveryTrack) {
  ready_tracker t;
  const hisi_image f = frame_of(320, 240);
  t.update(f, {person_at(50, 50), person_at(150, 50)});
  t.update(f, {});
  EXPECT_TRUE(t.tracks.empty());
  EXPECT_TRUE(reported(t).empty());
}

TEST(ObjectTracker, UnmatchedTrackIsLostAndFollowsItsPrediction) {
  object_tracker t;  // construction values: ten misses allowed
  const hisi_image f = frame_of(320, 240);
  t.update(f, {person_at(50, 50)});
  t.update(f, {person_at(54, 50)});
  // Age counts the missed cycle too: 1 at creation, 2 after the match, 3 here. The centre moved by
  // 4 in the second update, so the box goes on from 54 to 58.
  t.update(f, {});
  const std::vector<track> out = reported(t);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].state, TRACK_LOST);
  EXPECT_EQ(out[0].misses, 1);
  EXPECT_EQ(out[0].age, 3);
  EXPECT_EQ(out[0].box.left, 58);  // moved on by its velocity of 4
}

// Both tracks are equally young and both miss the second update. Only the type differs, so it is
// type 0 that makes the first one go while the person stays as lost.
TEST(ObjectTracker, YoungUnclassifiedLostTrackIsRetired) {
  object_tracker t;
  t.min_age = 5;
  const hisi_image f = frame_of(320, 240);
  t.update(f, {det(0, 50, 50, 69, 89), person_at(150, 50)});
  EXPECT_EQ(t.tracks.size(), 2u);
  EXPECT_EQ(t.tracks[0].id, -1);  // too young for an identifier
  t.update(f, {});
  ASSERT_EQ(t.tracks.size(), 1u);
  EXPECT_EQ(t.tracks[0].type, static_cast<uint32_t>(OBJ_PERSON));
  EXPECT_EQ(t.tracks[0].state, TRACK_LOST);
}

TEST(ObjectTracker, NewFrameSizeDropsTracksButIdentifiersContinue) {
  ready_tracker t;
  t.update(frame_of(320, 240), {person_at(50, 50), person_at(150, 50)});
  // The width, and with it the gate margin, is unchanged and the first box is identical, so it
  // would have matched. Only the new height explains the new identifier 2.
  t.update(frame_of(320, 180), {person_at(50, 50)});
  const std::vector<track> out = reported(t);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].id, 2);
  EXPECT_EQ(out[0].state, TRACK_NEW);
}

// One box, as left, top, right and bottom, and whether its track is still there after the update
// that created it.
struct rim_case {
  int32_t l, t, r, b;
  bool survives;
};

TEST(ObjectTracker, BoxesThatLeaveTheFrameUpToTheRimAreRetired) {
  // Frame 100 x 100: retired when left >= 97, right < 3, top >= 97, bottom < 3.
  const rim_case cases[] = {
      {96, 40, 99, 60, true},  {97, 40, 99, 60, false}, {0, 40, 3, 60, true}, {0, 40, 2, 60, false},
      {40, 96, 60, 99, true},  {40, 97, 60, 99, false}, {40, 0, 60, 3, true}, {40, 0, 60, 2, false},
      {0, 0, 30, 30, true},    {-5, -5, 20, 20, true},
  };
  for (const rim_case &c : cases) {
    ready_tracker t;
    t.update(frame_of(100, 100), {det(OBJ_CAR, c.l, c.t, c.r, c.b)});
    EXPECT_EQ(t.tracks.size(), c.survives ? 1u : 0u) << c.l << "," << c.t << "," << c.r << "," << c.b;
  }
}

// The gap from right 95 to left 97 is 2, within the margin of 100 / 16, about 6, so the detection
// matches. The rim test then runs on the new box, whose left of 97 is at the limit for a width of
// 100.
TEST(ObjectTracker, MatchedTrackLeavingTheFrameIsRetired) {
  ready_tracker t;
  const hisi_image f = frame_of(100, 100);
  t.update(f, {det(OBJ_CAR, 80, 40, 95, 60)});
  t.update(f, {det(OBJ_CAR, 97, 40, 112, 60)});
  EXPECT_TRUE(t.tracks.empty());
  EXPECT_EQ(t.next_id, 1);  // the matched detection did not start a track
}

TEST(ObjectTracker, GetTracksClampsCopiesAndSelectsByIdentifier) {
  ready_tracker t;
  const hisi_image f = frame_of(100, 100);
  t.update(f, {det(OBJ_CAR, -5, -6, 20, 20), det(OBJ_BUS, 50, 50, 110, 120)});
  std::vector<track> out(1);  // appended to, not replaced
  t.get_tracks(out, -1);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[1].box.left, 0);
  EXPECT_EQ(out[1].box.top, 0);
  EXPECT_EQ(out[2].box.right, 99);
  EXPECT_EQ(out[2].box.bottom, 99);
  EXPECT_EQ(t.tracks[0].box.left, -5);  // the stored track keeps its box
  EXPECT_EQ(t.tracks[1].box.right, 110);

  const std::vector<track> one = reported(t, 1);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].type, static_cast<uint32_t>(OBJ_BUS));
  // An identifier that no track has gives an empty result.
  EXPECT_TRUE(reported(t, 7).empty());
}

// 2147483646 is the last identifier before the count returns to 0. Wrapping there keeps numbers
// out of the negative range, where -1 marks a track without an identifier and asks get_tracks for
// all of them.
TEST(ObjectTracker, IdentifiersWrapAfterTheLargest) {
  ready_tracker t;
  t.next_id = 2147483645;
  t.update(frame_of(320, 240), {person_at(10, 10), person_at(100, 10), person_at(200, 10)});
  ASSERT_EQ(t.tracks.size(), 3u);
  EXPECT_EQ(t.tracks[0].id, 2147483645);
  EXPECT_EQ(t.tracks[1].id, 2147483646);
  EXPECT_EQ(t.tracks[2].id, 0);
  EXPECT_EQ(t.next_id, 1);
}

TEST(ObjectTracker, ClearDropsTracksAndKeepsCounting) {
  ready_tracker t;
  const hisi_image f = frame_of(320, 240);
  t.update(f, {person_at(10, 10)});
  t.clear();
  EXPECT_TRUE(t.tracks.empty());
  t.update(f, {person_at(10, 10)});
  EXPECT_EQ(t.tracks.at(0).id, 1);
}

// Types are bit masks, and 0 stands for an unclassified object, which passes against 16 from
// either side.
struct class_case {
  uint32_t track_type, det_type;
  bool passes;
};

// The order of track and detection counts: a type 5 track refuses a type 4 detection, while a type
// 4 track accepts a type 5 one. A change that makes the gate symmetric fails here.
TEST(ObjectTracker, ClassGate) {
  const class_case cases[] = {
      {1, 2, true},   {3, 1, true},   {2, 3, true},  {2, 4, false},  {4, 8, true},  {8, 4, true},
      {4, 2, false},  {16, 64, true}, {32, 16, true}, {16, 4, false}, {0, 16, true}, {16, 0, true},
      {5, 4, false},  {4, 5, true},   {1, 6, false}, {3, 6, true},
  };
  ready_tracker t;
  for (const class_case &c : cases) {
    // The track and the detection have the same box, so neither distance nor size can reject the
    // pair and the type alone decides.
    const track tr = make_track(c.track_type, 100, 100, 119, 139);
    const detection_record d = det(c.det_type, 100, 100, 119, 139);
    EXPECT_EQ(t.gate(tr, d), c.passes) << c.track_type << " vs " << c.det_type;
  }
}

struct size_case {
  uint32_t det_type;
  int32_t w, h;
  bool passes;
};

// The limit bounds the size ratio in both directions. For the same type, widths 80 (80 / 20 = 4)
// and 5 (20 / 5 = 4) pass, while 81 and 4 (20 / 4 = 5) fail. For a face the limit is 8: width 3
// gives 6.7 and passes, width 2 gives 10 and fails.
TEST(ObjectTracker, SizeGateDoublesForDifferentTypes) {
  // Track 20 x 40 with change rates 1: width limit 4 (8 across types),
  // height limit 5 (10 across types).
  const size_case cases[] = {
      {OBJ_PERSON, 80, 40, true},  {OBJ_PERSON, 81, 40, false}, {OBJ_PERSON, 5, 40, true},
      {OBJ_PERSON, 4, 40, false},  {OBJ_PERSON, 20, 200, true}, {OBJ_PERSON, 20, 201, false},
      {OBJ_PERSON, 20, 8, true},   {OBJ_PERSON, 20, 7, false},  {OBJ_FACE, 160, 40, true},
      {OBJ_FACE, 161, 40, false},  {OBJ_FACE, 3, 40, true},     {OBJ_FACE, 2, 40, false},
      {OBJ_FACE, 20, 400, true},   {OBJ_FACE, 20, 401, false},
  };
  ready_tracker t;
  const track tr = make_track(OBJ_PERSON, 100, 100, 119, 139);
  for (const size_case &c : cases) {
    // The detection shares its top left corner with the track, so the boxes overlap at any size
    // and distance plays no part.
    const detection_record d = det(c.det_type, 100, 100, 100 + c.w - 1, 100 + c.h - 1);
    EXPECT_EQ(t.gate(tr, d), c.passes) << c.det_type << " " << c.w << "x" << c.h;
  }
}

TEST(ObjectTracker, GateMarginIsASixteenthOfTheWidthUpToTwentyObjects) {
  ready_tracker t;
  std::vector<detection_record> dets;
  // A grid of two rows of ten boxes, each 20 x 40, with 2 pixels between columns and 10 between
  // rows, so no two overlap.
  for (int i = 0; i < 20; ++i) dets.push_back(det(OBJ_CAR, 5 + 22 * (i % 10), 5 + 50 * (i / 10), 24 + 22 * (i % 10), 44 + 50 * (i / 10)));
  t.update(frame_of(328, 240), dets);
  EXPECT_EQ(t.gate_margin, 21);  // 328 / 16 = 20.5, rounded
  // The twenty-first object switches the margin off altogether; it doesn't just shrink it.
  dets.push_back(det(OBJ_CAR, 5, 150, 24, 189));
  t.update(frame_of(328, 240), dets);
  EXPECT_EQ(t.gate_margin, 0);
}

TEST(ObjectTracker, CheapestPairWinsInsideANeighbourhood) {
  ready_tracker t;
  const hisi_image f = frame_of(320, 240);
  // The detection at 110 is 10 pixels from this track and the one at 103 is 3. Taking the first
  // that gates would move the track to 110; instead the remaining detection starts a track of its
  // own.
  t.update(f, {person_at(100, 50)});
  // Both detections gate; the one listed second is nearer.
  t.update(f, {person_at(110, 50), person_at(103, 50)});
  ASSERT_EQ(t.tracks.size(), 2u);
  EXPECT_EQ(t.tracks[0].id, 0);
  EXPECT_EQ(t.tracks[0].box.left, 103);
  EXPECT_EQ(t.tracks[1].box.left, 110);
  EXPECT_EQ(t.tracks[1].state, TRACK_NEW);
}

TEST(ObjectTracker, CheaperTrackWinsACompetedDetection) {
  ready_tracker t;
  const hisi_image f = frame_of(320, 240);
  t.update(f, {person_at(100, 50), person_at(112, 50)});
  t.update(f, {person_at(108, 50)});  // costs 8 from the first track, 4 from the second
  ASSERT_EQ(t.tracks.size(), 1u);  // the loser is retired at its first miss
  EXPECT_EQ(t.tracks[0].id, 1);
  EXPECT_EQ(t.tracks[0].box.left, 108);
}

TEST(ObjectTracker, DetectionKeepsOnlyItsFirstTwentyTracks) {
  // Twenty tracks one pixel off and a twenty-first exactly on the
  // detection: the detection lists only the first twenty, so the first of
  // them takes it.
  ready_tracker t;
  const hisi_image f = frame_of(320, 240);
  // Identical detections are not merged: the twenty copies become tracks 0 to 19 and the exact box
  // becomes track 20. If the list had no limit, track 20 would win at no distance at all.
  std::vector<detection_record> first(20, person_at(101, 50));
  first.push_back(person_at(100, 50));
  t.update(f, first);
  ASSERT_EQ(t.tracks.size(), 21u);
  t.update(f, {person_at(100, 50)});
  ASSERT_EQ(t.tracks.size(), 1u);
  EXPECT_EQ(t.tracks[0].id, 0);
  EXPECT_EQ(t.tracks[0].state, TRACK_MATCHED);
}

TEST(ObjectTracker, FaceAndPersonTracksTakeEachOther) {
  const uint32_t pairs[][2] = {{OBJ_PERSON, OBJ_FACE}, {OBJ_FACE, OBJ_PERSON}, {OBJ_PERSON | OBJ_FACE, OBJ_FACE},
                               {OBJ_FACE, OBJ_PERSON | OBJ_FACE}};
  for (const auto &p : pairs) {
    ready_tracker t;
    const hisi_image f = frame_of(320, 240);
    t.update(f, {person_at(100, 50, p[0])});
    t.update(f, {person_at(102, 52, p[1])});
    ASSERT_EQ(t.tracks.size(), 1u) << p[0] << " then " << p[1];
    EXPECT_EQ(t.tracks[0].id, 0);
    // The track takes over the detection's type as it is. A person-and-face track matched by a
    // face becomes a face, not the union of both.
    EXPECT_EQ(t.tracks[0].type, p[1]);
  }
}

struct tie_case {
  const char *what;
  uint32_t first_type, second_type;
  int32_t taken_left;  // left of the detection the track takes
};

// Both detections lie 2 pixels from the track, so distance can't decide. The bits compared are
// those of the track and of the detection: since the track is a person, a person detection shares
// a bit with it and a face shares none.
TEST(ObjectTracker, EqualCostTieRule) {
  // A person track at 100 and two detections at the same cost, at 98 and 102.
  const tie_case cases[] = {
      {"same types: the first in detection order", OBJ_PERSON, OBJ_PERSON, 98},
      {"a pair sharing no bit displaces one sharing a bit", OBJ_PERSON, OBJ_FACE, 102},
      {"a pair sharing a bit does not displace one sharing none", OBJ_FACE, OBJ_PERSON, 98},
      {"neither shares a bit: the first stays", OBJ_FACE, OBJ_FACE, 98},
  };
  for (const tie_case &c : cases) {
    ready_tracker t;
    const hisi_image f = frame_of(320, 240);
    t.update(f, {person_at(100, 50)});
    t.update(f, {person_at(98, 50, c.first_type), person_at(102, 50, c.second_type)});
    // The detection that loses the tie is not dropped but starts a second track, behind the one
    // with identifier 0.
    ASSERT_EQ(t.tracks.size(), 2u) << c.what;
    EXPECT_EQ(t.tracks[0].id, 0) << c.what;
    EXPECT_EQ(t.tracks[0].state, TRACK_MATCHED) << c.what;
    EXPECT_EQ(t.tracks[0].box.left, c.taken_left) << c.what;
  }
}

TEST(ObjectTracker, FaceFieldsFollowFaceBearingDetections) {
  ready_tracker t;
  const hisi_image f = frame_of(320, 240);
  detection_record with_face = person_at(100, 50, OBJ_PERSON | OBJ_FACE);
  with_face.face = dbox(105, 50, 114, 59, 3500);
  for (int k = 0; k < 5; ++k) {
    with_face.face.lm_x[k] = 1.0f + k;
    with_face.face.lm_y[k] = 2.0f + k;
  }
  t.update(f, {with_face, person_at(200, 50)});
  ASSERT_EQ(t.tracks.size(), 2u);
  // a and b refer to elements of t.tracks, which an update may change or move. The checks after
  // the next update therefore index the vector again.
  const track &a = t.tracks[0];
  EXPECT_EQ(a.face_box.left, 105);
  EXPECT_EQ(a.face_box.right, 114);
  EXPECT_EQ(a.face_box.top, 50);
  EXPECT_EQ(a.face_box.bottom, 59);
  EXPECT_EQ(a.face_score, 3500);
  // The landmarks are stored as five x values followed by five y values, so index 5 is lm_y[0] = 2
  // and index 9 is lm_y[4] = 6. With x and y interleaved, index 5 would hold lm_y[2] = 4.
  EXPECT_EQ(a.face_landmarks[0], 1.0f);
  EXPECT_EQ(a.face_landmarks[5], 2.0f);
  EXPECT_EQ(a.face_landmarks[9], 6.0f);
  const track &b = t.tracks[1];
  EXPECT_EQ(b.face_score, 0);
  EXPECT_EQ(b.face_box.right, 0);
  EXPECT_EQ(b.face_landmarks[0], 0.0f);

  // A later detection without a face keeps the face fields.
  t.update(f, {person_at(101, 50), person_at(200, 50)});
  EXPECT_EQ(t.tracks[0].type, static_cast<uint32_t>(OBJ_PERSON));
  EXPECT_EQ(t.tracks[0].face_score, 3500);
  EXPECT_EQ(t.tracks[0].face_box.left, 105);
}

TEST(ObjectTracker, MotionFromTheNewestTwoPairs) {
  ready_tracker t;
  const hisi_image f = frame_of(320, 240);
  t.update(f, {person_at(100, 50)});
  // With two boxes there is one pair, so the velocity is that step alone. The change rates become
  // relative differences, 22 / 20 - 1 = 0.1, in place of the starting 1. The prediction shifts
  // both sides by 5 and keeps the width of 22: 104 to 109 and 125 to 130.
  t.update(f, {det(OBJ_PERSON, 104, 50, 125, 89)});  // centre +5, width 20 -> 22
  const track &a = t.tracks.at(0);
  EXPECT_EQ(a.velocity_x, 5);
  EXPECT_EQ(a.velocity_y, 0);
  EXPECT_FLOAT_EQ(a.width_change, 0.1f);
  EXPECT_FLOAT_EQ(a.height_change, 0.0f);
  EXPECT_EQ(a.predicted_box.left, 109);
  EXPECT_EQ(a.predicted_box.right, 130);
  // Person inside the frame: size = height 40 / 5 = 8.
  EXPECT_NEAR(a.speed, 0.13333334 * 4 * 5 / sqrt(8.0), 1e-5);

  t.update(f, {det(OBJ_PERSON, 111, 50, 132, 89)});  // centre +7: mean of 5 and 7
  EXPECT_EQ(t.tracks.at(0).velocity_x, 6);
  t.update(f, {det(OBJ_PERSON, 111, 50, 132, 89)});  // still: mean of 7 and 0, half away from zero
  EXPECT_EQ(t.tracks.at(0).velocity_x, 4);
  EXPECT_EQ(t.tracks.at(0).history.size(), 4u);
}

// Two successive moves in pixels and the velocity expected from their mean.
struct rounding_case {
  int32_t step1, step2;
  int32_t velocity;
};

// The signs tell rounding methods apart. The mean of -1 and -2 is -1.5 and must give -2, where
// adding a half and taking the floor gives -1. The mean of 2 and -3 is -0.5 and must give -1,
// where integer division gives 0.
TEST(ObjectTracker, VelocityRoundsHalfAwayFromZero) {
  const rounding_case cases[] = {{1, 2, 2}, {-1, -2, -2}, {0, 1, 1}, {0, -1, -1}, {2, -3, -1}, {3, -2, 1}};
  for (const rounding_case &c : cases) {
    ready_tracker t;
    const hisi_image f = frame_of(320, 240);
    t.update(f, {det(OBJ_CAR, 100, 100, 119, 119)});
    // x and y move by the same step, so each case checks both velocities.
    t.update(f, {det(OBJ_CAR, 100 + c.step1, 100 + c.step1, 119 + c.step1, 119 + c.step1)});
    const int32_t x = 100 + c.step1 + c.step2;
    t.update(f, {det(OBJ_CAR, x, x, x + 19, x + 19)});
    EXPECT_EQ(t.tracks.at(0).velocity_x, c.velocity) << c.step1 << "," << c.step2;
    EXPECT_EQ(t.tracks.at(0).velocity_y, c.velocity) << c.step1 << "," << c.step2;
  }
}

// The box is 40 wide and 30 high, so a size taken from the height would give a different speed
// from the one expected.
TEST(ObjectTracker, EdgeBoxSizeComesFromItsWidth) {
  ready_tracker t;
  const hisi_image f = frame_of(320, 240);
  t.update(f, {det(OBJ_CAR, 100, 0, 139, 29)});  // touches the top: size = width 40 / 5
  t.update(f, {det(OBJ_CAR, 103, 0, 142, 29)});
  EXPECT_NEAR(t.tracks.at(0).speed, 0.13333334 * 4 * 3 / sqrt(8.0), 1e-5);
}

TEST(ObjectTracker, SpeedOfTinyOrUnknownObjectsIsFinite) {
  // A 3-pixel-high person has a size of 0; type 5 has no size factor.
  struct { uint32_t type; int32_t height; int32_t step; float speed; } cases[] = {
      {OBJ_PERSON, 3, 0, 0.0f}, {OBJ_PERSON, 3, 2, 0.13333334f * 4 * 2}, {5, 30, 0, 0.0f},
      {5, 30, 1, 0.13333334f * 4}};
  // The size is an integer, so 3 / 5 gives 0. Dividing by its root would give NaN for a step of 0
  // and infinity for a step of 2. The expected speeds are the plain products without that
  // division: 0 and about 1.07.
  for (const auto &c : cases) {
    ready_tracker t;
    const hisi_image f = frame_of(320, 240);
    t.update(f, {det(c.type, 100, 100, 119, 100 + c.height - 1)});
    t.update(f, {det(c.type, 100 + c.step, 100, 119 + c.step, 100 + c.height - 1)});
    const float s = t.tracks.at(0).speed;
    EXPECT_TRUE(isfinite(s)) << c.type << " " << c.step;
    EXPECT_NEAR(s, c.speed, 1e-5) << c.type << " " << c.step;
  }
}

// The history and the trajectory have separate limits. After 35 updates the history holds the last
// 15 boxes, from i = 20 on, and the trajectory the last 30, from i = 5 on. With the setup rate
// factor a point is added in each cycle and equals that cycle's box.
TEST(ObjectTracker, TrajectoryFollowsEveryCycleAndHoldsThirty) {
  ready_tracker t;
  const hisi_image f = frame_of(480, 270);
  for (int i = 0; i < 35; ++i) t.update(f, {person_at(50 + 2 * i, 60)});
  const track &a = t.tracks.at(0);
  EXPECT_EQ(a.age, 35);
  EXPECT_EQ(a.history.size(), 15u);
  ASSERT_EQ(a.trajectory.size(), 30u);
  EXPECT_EQ(a.trajectory.front().left, 50 + 2 * 5);  // the five oldest were dropped
  EXPECT_EQ(a.trajectory.back().left, 50 + 2 * 34);
  EXPECT_EQ(a.trajectory.back().bottom, 99);
  EXPECT_EQ(a.history.front().left, 50 + 2 * 20);
}

TEST(ObjectTracker, TrajectoryPeriodLongerThanTheHistoryAveragesWhatItHolds) {
  // A rate factor of 3 gives a period of 18 cycles, more than the 15 boxes a
  // history holds: the average is taken over those 15.
  object_tracker t;
  // Set on a tracker without setup, since setup would replace the rate factor with its own value.
  t.rate_factor = 3.0f;
  const hisi_image f = frame_of(480, 270);
  // The eighteenth update completes the first period, so there is exactly one point. The 15 boxes
  // held are those of i = 3 to 17, whose left sides add up to 450, and 450 / 15 = 30. Dividing by
  // the period of 18 would give 25.
  for (int i = 0; i < 18; ++i) t.update(f, {det(OBJ_CAR, 10 + 2 * i, 50, 29 + 2 * i, 69)});
  const track &a = t.tracks.at(0);
  ASSERT_EQ(a.age, 18);
  ASSERT_EQ(a.trajectory.size(), 1u);
  EXPECT_EQ(a.trajectory[0].left, 30);  // mean of 16, 18, ..., 44
  EXPECT_EQ(a.trajectory[0].right, 49);
  EXPECT_EQ(a.trajectory[0].top, 50);
  EXPECT_EQ(a.trajectory[0].bottom, 69);
}

TEST(ObjectTracker, SteadySceneAllocatesNothing) {
  ready_tracker t;
  const hisi_image f = frame_of(480, 270);
  // Filled in place by scene, because a detection list built anew for each call would allocate and
  // be counted against the tracker.
  std::vector<detection_record> dets(3);
  auto scene = [&](int i) {
    dets[0] = person_at(20 + i, 40);
    dets[1] = det(OBJ_CAR, 150, 100 + i / 2, 219, 139 + i / 2);
    dets[2] = det(OBJ_FACE, 300 - i, 30, 319 - i, 49);
  };
  int i = 0;
  // Forty cycles are more than the 15 boxes of a history and the 30 points of a trajectory, so
  // both are full and already dropping old entries when counting starts. The second loop goes on
  // with the same i, so the objects don't jump between the two.
  for (; i < 40; ++i) {
    scene(i);
    t.update(f, dets);
  }
  const uint64_t before = alloc_counter::count();
  for (; i < 100; ++i) {
    scene(i);
    t.update(f, dets);
  }
  // Read before the checks, so that nothing they allocate is counted.
  const uint64_t after = alloc_counter::count();
  EXPECT_EQ(after - before, 0u);
  ASSERT_EQ(t.tracks.size(), 3u);
  EXPECT_EQ(t.tracks[0].id, 0);
  EXPECT_EQ(t.tracks[2].id, 2);
  EXPECT_EQ(t.tracks[0].age, 100);

  // The counter is live: a new track reserves its history.
  dets.push_back(det(OBJ_BUS, 300, 150, 379, 229));
  // Read after the push_back above, which may itself allocate, so the increase comes from update.
  const uint64_t grow = alloc_counter::count();
  t.update(f, dets);
  EXPECT_GT(alloc_counter::count(), grow);
  EXPECT_EQ(t.tracks.size(), 4u);
}

}  // namespace
