#include <string.h>

#include <vector>

#include <gtest/gtest.h>

#include "alloc_counter.h"
#include "fp_detect/face_person_match.h"
#include "fp_detect/include/zelk_fp_detect.h"
#include "test_boxes.h"

using namespace zelk_fp_detect;

namespace {

detect_box box(int32_t x1, int32_t y1, int32_t x2, int32_t y2, int32_t label = 0, int32_t score = 3000) {
  test_boxes::box_builder b = test_boxes::make_box(x1, y1, x2, y2).id(-1).score(score).label(label);
  for (int k = 0; k < 5; ++k) b.landmark(k, 1.5f * static_cast<float>(k + x1), 2.5f * static_cast<float>(k + y1));
  return b;
}

detect_box person(int32_t x1, int32_t y1, int32_t x2, int32_t y2) { return box(x1, y1, x2, y2, OBJ_PERSON); }

bool same_box(const detect_box &a, const detect_box &b) { return memcmp(&a, &b, sizeof(a)) == 0; }

bool all_zero(const detect_box &b) {
  detect_box z;
  memset(&z, 0, sizeof(z));
  return same_box(b, z);
}

struct head_case {
  detect_box person;
  int32_t side, left, top, right, bottom, cx, cy;
};

TEST(FacePersonMatch, HeadBoxIsTheTopThirdSquareCentredOverThePerson) {
  // Width 32 as an example: the side is 11, the centre 15.5 rounds to 16 and half the side, 5.5,
  // rounds to 6. The left edge is then 16 - 6 = 10 and the inclusive right edge 10 + 11 - 1 = 20.
  const head_case cases[] = {
      {person(0, 0, 29, 89), 10, 10, 0, 19, 9, 15, 5},
      {person(10, 20, 39, 100), 10, 20, 20, 29, 29, 25, 25},
      {person(0, 0, 31, 90), 11, 10, 0, 20, 10, 16, 6},   // width 32: one third rounded up
      {person(5, 7, 7, 20), 1, 5, 7, 5, 7, 6, 8},         // width 3
  };
  for (const head_case &c : cases) {
    const head_box h = person_head_box(c.person);
    EXPECT_EQ(h.side, c.side);
    EXPECT_EQ(h.left, c.left);
    EXPECT_EQ(h.top, c.top);
    EXPECT_EQ(h.right, c.right);
    EXPECT_EQ(h.bottom, c.bottom);
    EXPECT_EQ(h.centre_x, c.cx);
    EXPECT_EQ(h.centre_y, c.cy);
  }
}

struct fit_case {
  const char *what;
  detect_box face;
  int32_t cost;  // NO_MATCH_COST when it does not fit
};

TEST(FacePersonMatch, FaceFitsHeadBySizeAndNearness) {
  // Head of person (0, 0, 29, 89): side 10, box (10, 0, 19, 9), centre (15, 5).
  const head_box head = person_head_box(person(0, 0, 29, 89));
  // A face fits when each side is between half and double the head side, here 5 to 20, and the gap
  // to the head is at most one face size. The cost is the offset of the centres plus the
  // difference in width: the 5 wide face has its centre at 14, 1 from the head's 15, and is 5
  // narrower, which makes 6. The face at 29 has its centre at 34 and costs 19.
  const fit_case cases[] = {
      {"exact", box(10, 0, 19, 9), 0},
      {"width 4 too narrow", box(13, 0, 16, 9), NO_MATCH_COST},
      {"width 5 at the lower size limit", box(12, 0, 16, 9), 1 + 5},
      {"width 20 at the upper size limit", box(5, 0, 24, 9), 10},
      {"width 21 too wide", box(5, 0, 25, 9), NO_MATCH_COST},
      {"height 4 too low", box(10, 0, 19, 3), NO_MATCH_COST},
      {"height 21 too tall", box(10, 0, 19, 20), NO_MATCH_COST},
      {"one face width to the right", box(29, 0, 38, 9), 19},
      {"more than a face width to the right", box(30, 0, 39, 9), NO_MATCH_COST},
      {"one face width to the left", box(-9, 0, 0, 9), 19},
      {"more than a face width to the left", box(-10, 0, -1, 9), NO_MATCH_COST},
      {"one face height below", box(10, 19, 19, 28), 19},
      {"more than a face height below", box(10, 20, 19, 29), NO_MATCH_COST},
  };
  for (const fit_case &c : cases) {
    EXPECT_EQ(face_fits_head(c.face, head), c.cost != NO_MATCH_COST) << c.what;
    EXPECT_EQ(face_head_cost(c.face, head), c.cost) << c.what;
  }
}

TEST(FacePersonMatch, NoDetectionsGiveAnEmptyList) {
  face_person_match m;
  // Three old records go in, so an empty result shows that build replaces the contents of its
  // output.
  std::vector<detection_record> objects(3);
  EXPECT_EQ(m.build({}, {}, objects), 0);
  EXPECT_TRUE(objects.empty());
}

TEST(FacePersonMatch, FacesAloneBecomeFaceRecords) {
  face_person_match m;
  const std::vector<detect_box> faces = {box(1, 2, 11, 12), box(50, 60, 70, 80)};
  std::vector<detection_record> objects;
  ASSERT_EQ(m.build(faces, {}, objects), 0);
  ASSERT_EQ(objects.size(), 2u);
  // A face without a person fills both boxes of its record, so object is valid for every record
  // here.
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(objects[i].type, static_cast<uint32_t>(OBJ_FACE));
    EXPECT_TRUE(same_box(objects[i].object, faces[i]));
    EXPECT_TRUE(same_box(objects[i].face, faces[i]));
  }
}

TEST(FacePersonMatch, PersonTakesTheFaceAtItsHead) {
  face_person_match m;
  const std::vector<detect_box> persons = {person(0, 0, 29, 89)};
  const std::vector<detect_box> faces = {box(10, 0, 19, 9)};
  std::vector<detection_record> objects;
  ASSERT_EQ(m.build(faces, persons, objects), 0);
  ASSERT_EQ(objects.size(), 1u);
  // The type is the union of both bits; object holds the person and face holds the face.
  EXPECT_EQ(objects[0].type, static_cast<uint32_t>(OBJ_PERSON | OBJ_FACE));
  EXPECT_TRUE(same_box(objects[0].object, persons[0]));
  EXPECT_TRUE(same_box(objects[0].face, faces[0]));
}

TEST(FacePersonMatch, TooSmallFaceStaysAlone) {
  face_person_match m;
  const std::vector<detect_box> persons = {person(0, 0, 29, 89)};
  // The head side is 10 and this face is 4 wide, below the lower limit of 5, though it lies inside
  // the head box.
  const std::vector<detect_box> faces = {box(13, 0, 16, 9)};
  std::vector<detection_record> objects;
  ASSERT_EQ(m.build(faces, persons, objects), 0);
  ASSERT_EQ(objects.size(), 2u);
  EXPECT_EQ(objects[0].type, static_cast<uint32_t>(OBJ_PERSON));
  EXPECT_TRUE(all_zero(objects[0].face));  // no face: the face bytes are cleared
  EXPECT_EQ(objects[1].type, static_cast<uint32_t>(OBJ_FACE));
  EXPECT_TRUE(same_box(objects[1].object, faces[0]));
}

TEST(FacePersonMatch, VehiclesNeverTakeFaces) {
  face_person_match m;
  // The faces sit exactly where a person's head would be and would cost 0. Only the labels keep
  // them from being joined.
  const std::vector<detect_box> objects_in = {box(0, 0, 29, 89, OBJ_CAR), box(100, 0, 129, 89, OBJ_BICYCLE)};
  const std::vector<detect_box> faces = {box(10, 0, 19, 9), box(110, 0, 119, 9)};
  std::vector<detection_record> objects;
  ASSERT_EQ(m.build(faces, objects_in, objects), 0);
  ASSERT_EQ(objects.size(), 4u);
  EXPECT_EQ(objects[0].type, static_cast<uint32_t>(OBJ_CAR));
  EXPECT_EQ(objects[1].type, static_cast<uint32_t>(OBJ_BICYCLE));
  EXPECT_EQ(objects[2].type, static_cast<uint32_t>(OBJ_FACE));
  EXPECT_TRUE(same_box(objects[2].object, faces[0]));
  EXPECT_EQ(objects[3].type, static_cast<uint32_t>(OBJ_FACE));
  EXPECT_TRUE(same_box(objects[3].object, faces[1]));
}

// Persons A (head 10..19) and B (head 30..39) side by side.
const detect_box kA = person(0, 0, 29, 89);
const detect_box kB = person(20, 0, 49, 89);

struct compete_case {
  const char *what;
  std::vector<detect_box> persons;
  detect_box face;
  // Also the index of the winner's record, since persons come first in the output and keep their
  // order.
  int winner;  // index into persons
};

// The faces are as wide as the heads, so the cost is just the distance of the centres. The face at
// 16..25 has its centre at 21, against 15 for A and 35 for B. The face at 20..29 has its centre at
// 25, midway between them.
TEST(FacePersonMatch, CompetingPersonsLowerCostThenFirstWins) {
  const compete_case cases[] = {
      {"A nearer", {kA, kB}, box(16, 0, 25, 9), 0},        // costs A 6, B 14
      {"A nearer, listed second", {kB, kA}, box(16, 0, 25, 9), 1},
      {"equal cost, A first", {kA, kB}, box(20, 0, 29, 9), 0},  // costs 10 and 10
      {"equal cost, B first", {kB, kA}, box(20, 0, 29, 9), 0},
  };
  for (const compete_case &c : cases) {
    face_person_match m;
    std::vector<detection_record> objects;
    ASSERT_EQ(m.build({c.face}, c.persons, objects), 0);
    ASSERT_EQ(objects.size(), 2u) << c.what;
    for (int i = 0; i < 2; ++i) {
      // The person that loses keeps its record, with the person bit alone.
      const uint32_t want = i == c.winner ? OBJ_PERSON | OBJ_FACE : OBJ_PERSON;
      EXPECT_EQ(objects[i].type, want) << c.what << " record " << i;
    }
    EXPECT_TRUE(same_box(objects[c.winner].face, c.face)) << c.what;
  }
}

TEST(FacePersonMatch, GroupAssignmentTakesTheCheapestPairFirst) {
  // f0 costs A 6 and B 14; f1 costs A 18 and B 2. Person A comes first, but
  // the cheapest pair (B, f1) is assigned first, leaving f0 to A.
  face_person_match m;
  // The centres lie at 21 and 33, which gives the four costs against the head centres 15 and 35.
  const std::vector<detect_box> faces = {box(16, 0, 25, 9), box(28, 0, 37, 9)};
  std::vector<detection_record> objects;
  ASSERT_EQ(m.build(faces, {kA, kB}, objects), 0);
  ASSERT_EQ(objects.size(), 2u);
  EXPECT_EQ(objects[0].type, static_cast<uint32_t>(OBJ_PERSON | OBJ_FACE));
  EXPECT_TRUE(same_box(objects[0].face, faces[0]));
  EXPECT_EQ(objects[1].type, static_cast<uint32_t>(OBJ_PERSON | OBJ_FACE));
  EXPECT_TRUE(same_box(objects[1].face, faces[1]));
}

TEST(FacePersonMatch, FaceKeepsOnlyItsFirstFivePersons) {
  // Five persons at cost 1 come first; the sixth would fit at cost 0 but is
  // not among the face's candidates, so the first person takes the face.
  std::vector<detect_box> persons(5, person(1, 0, 30, 89));
  // The five persons before it have their head centre at 16, one pixel from the face centre at 15;
  // this one is exactly on it.
  persons.push_back(person(0, 0, 29, 89));
  const std::vector<detect_box> faces = {box(10, 0, 19, 9)};
  face_person_match m;
  std::vector<detection_record> objects;
  ASSERT_EQ(m.build(faces, persons, objects), 0);
  ASSERT_EQ(objects.size(), 6u);
  EXPECT_EQ(objects[0].type, static_cast<uint32_t>(OBJ_PERSON | OBJ_FACE));
  for (size_t i = 1; i < 6; ++i) EXPECT_EQ(objects[i].type, static_cast<uint32_t>(OBJ_PERSON)) << i;
  // The slots can still be read after build, and the count stops at the limit although six persons
  // fit.
  EXPECT_EQ(m.face_slots[0].count, 5);
}

TEST(FacePersonMatch, PersonKeepsOnlyItsFirstFiveFaces) {
  // Faces 0..4 cost 1, face 5 would cost 0 but is the sixth candidate.
  std::vector<detect_box> faces(5, box(11, 0, 20, 9));
  // Its centre is at 15, the same as the head's, while the other five have theirs at 16.
  faces.push_back(box(10, 0, 19, 9));
  face_person_match m;
  std::vector<detection_record> objects;
  ASSERT_EQ(m.build(faces, {person(0, 0, 29, 89)}, objects), 0);
  ASSERT_EQ(objects.size(), 6u);
  EXPECT_EQ(objects[0].type, static_cast<uint32_t>(OBJ_PERSON | OBJ_FACE));
  EXPECT_TRUE(same_box(objects[0].face, faces[0]));
  // Record 0 is the person with face 0, so the five faces left over happen to have the same index
  // as their records.
  for (size_t i = 1; i < 6; ++i) {
    EXPECT_EQ(objects[i].type, static_cast<uint32_t>(OBJ_FACE));
    EXPECT_TRUE(same_box(objects[i].object, faces[i])) << i;
  }
}

TEST(FacePersonMatch, NothingOfOneCycleLeaksIntoTheNext) {
  face_person_match m;
  std::vector<detection_record> objects;
  ASSERT_EQ(m.build({box(16, 0, 25, 9), box(28, 0, 37, 9)}, {kA, kB}, objects), 0);
  // This face is far from B and must stay alone. Slots or candidates kept from the first cycle
  // would show up as a wrong pair or as extra slots.
  ASSERT_EQ(m.build({box(200, 0, 209, 9)}, {kB}, objects), 0);
  ASSERT_EQ(objects.size(), 2u);
  EXPECT_EQ(objects[0].type, static_cast<uint32_t>(OBJ_PERSON));
  EXPECT_EQ(objects[1].type, static_cast<uint32_t>(OBJ_FACE));
  EXPECT_EQ(m.person_slots.size(), 1u);
  EXPECT_EQ(m.face_slots.size(), 1u);
}

TEST(FacePersonMatch, WarmedUpCyclesAllocateNothing) {
  // Two scenes of different group sizes, alternated: after the first cycles
  // the working vectors hold enough capacity for both.
  std::vector<detect_box> crowd(5, person(1, 0, 30, 89));
  crowd.push_back(person(0, 0, 29, 89));
  // The first two faces fit the crowd's heads and the third, at 300, fits none, so both the joined
  // and the lone path are warmed up.
  const std::vector<detect_box> crowd_faces = {box(10, 0, 19, 9), box(11, 0, 20, 9), box(300, 0, 309, 9)};
  const std::vector<detect_box> pair = {kA, kB};
  const std::vector<detect_box> pair_faces = {box(16, 0, 25, 9), box(28, 0, 37, 9)};
  face_person_match m;
  std::vector<detection_record> objects;
  // Includes the empty scene, so the measured loop does nothing that was not done here before.
  for (int i = 0; i < 3; ++i) {
    m.build(crowd_faces, crowd, objects);
    m.build(pair_faces, pair, objects);
    m.build({}, {}, objects);
  }
  // The input vectors were all built earlier, so what is counted from here on is the work of build
  // and the growth of its output.
  const uint64_t before = alloc_counter::count();
  for (int i = 0; i < 50; ++i) {
    m.build(crowd_faces, crowd, objects);
    m.build(pair_faces, pair, objects);
    m.build({}, {}, objects);
  }
  // Read before the assertion, so that nothing the assertion allocates is counted.
  const uint64_t after = alloc_counter::count();
  EXPECT_EQ(after - before, 0u);
  // The last cycle was the empty one; the pair scene still associates fully.
  m.build(pair_faces, pair, objects);
  ASSERT_EQ(objects.size(), 2u);
  // The two types are ANDed, so a bit missing from either record makes this fail.
  EXPECT_EQ(objects[0].type & objects[1].type, static_cast<uint32_t>(OBJ_PERSON | OBJ_FACE));

  // The counter is live: a larger scene than any before grows the vectors.
  const std::vector<detect_box> many_faces(40, box(10, 0, 19, 9));
  const uint64_t grow = alloc_counter::count();
  // Each face lists persons 0..4 and each of these lists faces 0..4, so five pairs form. The sixth
  // person stays without a face, and 40 - 5 = 35 faces are left over.
  m.build(many_faces, crowd, objects);
  EXPECT_GT(alloc_counter::count(), grow);
  EXPECT_EQ(objects.size(), 6u + 35u);  // persons 0..4 each take one of faces 0..4
}

}  // namespace
