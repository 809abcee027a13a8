/*
 * Pairs detected faces with persons by comparing each face with a square head box estimated from
 * the person box. build() first collects the fitting pairs in both directions, then links pairs
 * that have no rival directly and leaves contested ones to assign_group(), which picks the
 * cheapest pairs first. Both steps record a link in the match fields of both slot lists, where -1
 * means free, and the output records are written from those fields only after all persons have
 * been handled.
 */
#include "fp_detect/face_person_match.h"

#include <string.h>

#include <algorithm>

#include "fp_detect/include/zelk_fp_detect.h"

namespace ZELK_NS {

namespace {

// Must not exceed the length of match_slot::candidates, since add_candidate() relies on it as the
// only bound.
const int32_t kMaxCandidates = 5;

// resize() leaves existing elements as they were, so the previous cycle's links have to be cleared
// here. Old candidate values remain, but only the first count entries are ever read.
void reset_slots(std::vector<match_slot> &slots, size_t n) {
  slots.resize(n);
  for (size_t i = 0; i < n; ++i) {
    slots[i].count = 0;
    slots[i].match = -1;
  }
}

// Once the slot is full, further indexes are dropped silently. One side of a pair may therefore
// list the other without being listed in return.
void add_candidate(match_slot &slot, int32_t index) {
  if (slot.count < kMaxCandidates) slot.candidates[slot.count++] = index;
}

int32_t abs32(int32_t v) { return v < 0 ? -v : v; }

// Appends `value` to the ascending list `list` unless it is there already.
void insert_sorted_unique(std::vector<int32_t> &list, int32_t value) {
  std::vector<int32_t>::iterator it = std::lower_bound(list.begin(), list.end(), value);
  if (it != list.end() && *it == value) return;
  list.insert(it, value);
}

}  // namespace

// Corners are inclusive. For x1 = 100, x2 = 189, y1 = 50 the side is 91 / 3 = 30, left is 145 - 15
// = 130, right 159, bottom 79, and the centre is (145, 65).
head_box person_head_box(const detect_box &person) {
  head_box h;
  h.side = (person.x2 - person.x1 + 2) / 3;
  h.left = ((person.x1 + person.x2 + 1) >> 1) - ((h.side + 1) >> 1);
  h.right = h.left + h.side - 1;
  h.top = person.y1;
  h.bottom = person.y1 + h.side - 1;
  h.centre_x = h.left + (h.side + 1) / 2;
  h.centre_y = h.top + (h.side + 1) / 2;
  return h;
}

bool face_fits_head(const detect_box &face, const head_box &head) {
  const int32_t fw = face.x2 - face.x1 + 1;
  const int32_t fh = face.y2 - face.y1 + 1;
  const float e = static_cast<float>(head.side);
  const float w = static_cast<float>(fw);
  const float h = static_cast<float>(fh);
  // Each face side must be between half and twice the head side, limits included: a head side of
  // 30 accepts 15 to 60.
  if (!(2.0f * w >= e && w <= 2.0f * e)) return false;
  if (!(2.0f * h >= e && h <= 2.0f * e)) return false;
  // The face may lie apart from the head by less than one face width across
  // and one face height down.
  if (std::min(face.x2, head.right) - std::max(face.x1, head.left) < -fw) return false;
  // A negative difference is a gap. With fh = 30, a difference of -30 still passes (29 empty rows
  // between the boxes) and -31 fails, whether the face is below or above the head.
  if (std::min(face.y2, head.bottom) - std::max(face.y1, head.top) < -fh) return false;
  return true;
}

// Sums the centre offsets and size differences, so 0 is a perfect fit. For the head centred at
// (145, 65) with side 30, a face at x 132..159, y 52..83 costs 1 + 2 + 3 + 2 = 8.
int32_t face_head_cost(const detect_box &face, const head_box &head) {
  if (!face_fits_head(face, head)) return NO_MATCH_COST;
  const int32_t fw = face.x2 - face.x1 + 1;
  const int32_t fh = face.y2 - face.y1 + 1;
  const int32_t cx = (face.x1 + face.x2 + 1) >> 1;
  const int32_t cy = (face.y1 + face.y2 + 1) >> 1;
  return abs32(head.centre_x - cx) + abs32(head.side - fw) + abs32(head.centre_y - cy) +
         abs32(head.side - fh);
}

// Resolves one contested group greedily. The given person may already be matched by an earlier
// group; its remaining free faces are then still offered to the other persons who list them.
void face_person_match::assign_group(int32_t person, const std::vector<detect_box> &face_boxes,
                                     const std::vector<detect_box> &person_boxes) {
  // Faces: the person's candidates still free (appended in ascending order).
  column_face.clear();
  const match_slot &ps = person_slots[person];
  for (int32_t i = 0; i < ps.count; ++i) {
    const int32_t f = ps.candidates[i];
    if (face_slots[f].match == -1) insert_sorted_unique(column_face, f);
  }
  // Persons: the free candidates of those faces.
  row_person.clear();
  for (size_t c = 0; c < column_face.size(); ++c) {
    const match_slot &fs = face_slots[column_face[c]];
    for (int32_t i = 0; i < fs.count; ++i) {
      const int32_t p = fs.candidates[i];
      if (person_slots[p].match == -1) insert_sorted_unique(row_person, p);
    }
  }
  if (column_face.empty() || row_person.empty()) return;

  const size_t rows = row_person.size();
  const size_t cols = column_face.size();
  if (cost.size() < rows) cost.resize(rows);
  for (size_t r = 0; r < rows; ++r) {
    std::vector<int32_t> &row = cost[r];
    if (row.size() < cols) row.resize(cols);
    const head_box head = person_head_box(person_boxes[row_person[r]]);
    // Costs come from the boxes, not the candidate lists, so a pair dropped by the five-entry
    // limit can still be matched here.
    for (size_t c = 0; c < cols; ++c) row[c] = face_head_cost(face_boxes[column_face[c]], head);
  }

  // Each round fixes one pair, so rows rounds are enough. Taking the cheapest pair first need not
  // give the lowest total: costs {10, 12} and {11, 40} yield 10 + 40, not 12 + 11.
  for (size_t round = 0; round < rows; ++round) {
    int32_t best = NO_MATCH_COST;
    size_t best_r = 0, best_c = 0;
    for (size_t r = 0; r < rows; ++r) {
      for (size_t c = 0; c < cols; ++c) {
        if (cost[r][c] < best) {  // first strict minimum: lower row, then lower column
          best = cost[r][c];
          best_r = r;
          best_c = c;
        }
      }
    }
    if (best >= NO_MATCH_COST) break;
    const int32_t p = row_person[best_r];
    const int32_t f = column_face[best_c];
    person_slots[p].match = f;
    face_slots[f].match = p;
    // Striking out the row and column keeps the matching one-to-one; once no usable pair is left,
    // best stays at NO_MATCH_COST and the loop ends.
    for (size_t c = 0; c < cols; ++c) cost[best_r][c] = NO_MATCH_COST;
    for (size_t r = 0; r < rows; ++r) cost[r][best_c] = NO_MATCH_COST;
  }
}

int face_person_match::build(const std::vector<detect_box> &face_boxes,
                             const std::vector<detect_box> &person_boxes,
                             std::vector<detection_record> &objects) {
  objects.clear();
  const int32_t n_faces = static_cast<int32_t>(face_boxes.size());
  const int32_t n_persons = static_cast<int32_t>(person_boxes.size());
  reset_slots(face_slots, face_boxes.size());
  reset_slots(person_slots, person_boxes.size());

  // Candidates: only persons get faces; each side keeps its first five.
  for (int32_t p = 0; p < n_persons; ++p) {
    // Other labels keep an empty slot, so they are skipped below but still get a record.
    if (person_boxes[p].label != OBJ_PERSON) continue;
    const head_box head = person_head_box(person_boxes[p]);
    for (int32_t f = 0; f < n_faces; ++f) {
      if (!face_fits_head(face_boxes[f], head)) continue;
      add_candidate(person_slots[p], f);
      add_candidate(face_slots[f], p);
    }
  }

  if (n_persons > 0) {
    for (int32_t p = 0; p < n_persons; ++p) {
      match_slot &ps = person_slots[p];
      if (ps.count == 0) continue;
      if (ps.count == 1) {
        const int32_t f = ps.candidates[0];
        match_slot &fs = face_slots[f];
        // Neither side has a rival, and the fit was already checked, so no cost is needed.
        if (fs.count == 1 && fs.candidates[0] == p) {
          ps.match = f;
          fs.match = p;
          continue;
        }
      }
      assign_group(p, face_boxes, person_boxes);
    }
  }

  for (int32_t p = 0; p < n_persons; ++p) {
    detection_record rec;
    // Keeps the face member zero when no face is attached.
    memset(&rec, 0, sizeof(rec));
    rec.type = static_cast<uint32_t>(person_boxes[p].label);
    rec.object = person_boxes[p];
    const int32_t f = person_slots[p].match;
    if (f >= 0) {
      rec.type |= OBJ_FACE;
      rec.face = face_boxes[f];
    }
    objects.push_back(rec);
  }
  for (int32_t f = 0; f < n_faces; ++f) {
    // Matched faces already went out in their person's record; skipping them avoids reporting them
    // twice.
    if (face_slots[f].match != -1) continue;
    detection_record rec;
    rec.type = OBJ_FACE;
    rec.object = face_boxes[f];
    rec.face = face_boxes[f];
    objects.push_back(rec);
  }
  return 0;
}

}  // namespace ZELK_NS
