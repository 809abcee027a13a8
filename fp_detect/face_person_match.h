// Face-to-person association: attaches to each person at most one face that
// sits where the person's head should be and turns one detection cycle into
// a single list of detection records (persons and vehicles first, with their
// faces, then the faces that belong to no person).
#ifndef ZELK_FACE_PERSON_MATCH_H
#define ZELK_FACE_PERSON_MATCH_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "fp_detect/detect/detect_box.h"

namespace ZELK_NS {

// Cost of an impossible pair and the starting minimum of the assignment
// searches: the largest pixel count of an analysis image.
const int32_t NO_MATCH_COST = 230400;

// One object of a detection cycle (148 bytes).
struct detection_record {
  uint32_t type;     // OBJ_* bits: the object's label, plus OBJ_FACE when a face is attached; 1 for a face alone
  detect_box object; // person/vehicle box, or the face box for a face alone
  detect_box face;   // the attached face (valid when type has OBJ_FACE); a copy of the face for a face alone;
                     // all zero for an object without a face
};

static_assert(sizeof(detection_record) == 148, "detection_record is 148 bytes");
static_assert(offsetof(detection_record, object) == 4, "detection_record.object");
static_assert(offsetof(detection_record, face) == 76, "detection_record.face");

// Candidates of one box in the other list (28 bytes).
struct match_slot {
  int32_t count;         // 0..5
  int32_t candidates[5]; // indexes into the other list
  int32_t match;         // index of the associated box of the other list, -1 when none
};

static_assert(sizeof(match_slot) == 28, "match_slot is 28 bytes");

// Square head box of a person box, inclusive corners.
struct head_box {
  int32_t left;
  int32_t top;
  int32_t right;
  int32_t bottom;
  int32_t side;     // one third of the person's width, rounded up
  int32_t centre_x;
  int32_t centre_y;
};

head_box person_head_box(const detect_box &person);
// True when the face fits the head box by size and lies near it.
bool face_fits_head(const detect_box &face, const head_box &head);
// Cost of attaching the face to the head; NO_MATCH_COST when it does not fit.
int32_t face_head_cost(const detect_box &face, const head_box &head);

class face_person_match {
 public:
  // Fills `objects` (cleared first) from the cycle's two lists. Always 0.
  int build(const std::vector<detect_box> &face_boxes, const std::vector<detect_box> &person_boxes,
            std::vector<detection_record> &objects);

  // Working state, kept from cycle to cycle for its capacity.
  std::vector<match_slot> face_slots;
  std::vector<match_slot> person_slots;
  // Cost matrix of the current group: rows are persons, columns faces. Only
  // the first row_person.size() rows and column_face.size() columns are in
  // use; the storage only grows, so a steady scene allocates nothing.
  std::vector<std::vector<int32_t> > cost;
  std::vector<int32_t> row_person;
  std::vector<int32_t> column_face;

 private:
  void assign_group(int32_t person, const std::vector<detect_box> &face_boxes,
                    const std::vector<detect_box> &person_boxes);
};

}  // namespace ZELK_NS

#endif
