/*
 * Follows detected objects from one cycle to the next. update() gates each track's predicted box
 * against each detection, which fills candidate lists on both sides, then resolves these lists
 * neighbourhood by neighbourhood with a greedy lowest-cost choice. Unmatched tracks become lost
 * and unmatched detections become tracks; the survivors of the retirement step are then numbered
 * and pass through motion_update(), whose predicted box feeds the next cycle's gate. The steps
 * share the candidate lists, which are indexed by position in the track and detection vectors, so
 * neither may be reordered during matching. setup() has to run once before the first update().
 */
#include "fp_detect/object_tracker.h"

#include <math.h>
#include <stddef.h>
#include <string.h>

#include <algorithm>

#include "fp_detect/include/zelk_fp_detect.h"

namespace ZELK_NS {

namespace {

const float kRateFactor = 0.13333334f;

int32_t abs32(int32_t v) { return v < 0 ? -v : v; }

// Keeps the list ascending and free of duplicates. Several detections can list the same track, and
// a track entered as two matrix rows could take two detections, since only one row is wiped after
// a match.
void insert_sorted_unique(std::vector<int32_t> &list, int32_t value) {
  std::vector<int32_t>::iterator it = std::lower_bound(list.begin(), list.end(), value);
  if (it != list.end() && *it == value) return;
  list.insert(it, value);
}

track_box box_of(const detect_box &b) {
  track_box t;
  t.left = b.x1;
  t.right = b.x2;
  t.top = b.y1;
  t.bottom = b.y2;
  return t;
}

// Candidates past the twentieth are dropped silently, which keeps the fixed index array within
// bounds.
void add_candidate(candidate_list &list, int32_t index) {
  if (list.count < TRACK_CANDIDATES_MAX) list.index[list.count++] = index;
}

bool is_human(uint32_t type) { return type == 1 || type == 2 || type == 3; }
bool is_two_wheeler(uint32_t type) { return type == 4 || type == 8; }
bool is_motor_vehicle(uint32_t type) { return type == 16 || type == 32 || type == 64; }

// Type 0 on either side agrees with anything. Otherwise the detection's group decides: a detection
// of type 2 accepts a track of type 1, 2 or 3, but not one of type 4. A type outside the three
// groups needs a common bit, so detection type 5 agrees with track type 4.
bool classes_agree(uint32_t track_type, uint32_t det_type) {
  if (track_type == 0 || det_type == 0) return true;
  if (is_human(det_type)) return is_human(track_type);
  if (is_two_wheeler(det_type)) return is_two_wheeler(track_type);
  if (is_motor_vehicle(det_type)) return is_motor_vehicle(track_type);
  return (track_type & det_type) != 0;
}

// Sum of the differences in centre position, width and height, in pixels. Two boxes of equal size
// and height position spanning columns 0..9 and 10..19 have centres 5 and 15, so they cost 10. The
// +1 in the sizes is there because both edges belong to the box.
int32_t box_cost(const track_box &a, const track_box &b) {
  const int32_t acx = (a.left + a.right + 1) >> 1, bcx = (b.left + b.right + 1) >> 1;
  const int32_t acy = (a.top + a.bottom + 1) >> 1, bcy = (b.top + b.bottom + 1) >> 1;
  const int32_t aw = a.right - a.left + 1, bw = b.right - b.left + 1;
  const int32_t ah = a.bottom - a.top + 1, bh = b.bottom - b.top + 1;
  return abs32(acx - bcx) + abs32(aw - bw) + abs32(acy - bcy) + abs32(ah - bh);
}

}  // namespace

object_tracker::object_tracker()
    : next_id(0),
      detections(NULL),
      gate_margin(0),
      rate_factor(1.0f),
      min_age(1),
      max_misses(10) {
  memset(&frame, 0, sizeof(frame));
}

int object_tracker::setup() {
  rate_factor = kRateFactor;
  // Scales in place, so a second call would scale again. From the constructor's values, min_age 1
  // becomes 0 (0.13 + 0.5 truncated) and max_misses 10 becomes 1 (1.33 + 0.5 truncated).
  min_age = static_cast<int32_t>(static_cast<float>(min_age) * kRateFactor + 0.5f);
  max_misses = static_cast<int32_t>(static_cast<float>(max_misses) * kRateFactor + 0.5f);
  static const int32_t keys[8] = {0, 1, 2, 4, 8, 16, 32, 64};
  static const int32_t inside[8] = {4, 1, 5, 3, 3, 4, 10, 10};
  static const int32_t edge[8] = {2, 1, 2, 2, 2, 5, 8, 8};
  for (int i = 0; i < 8; ++i) {
    size_factor_inside[keys[i]] = inside[i];
    size_factor_edge[keys[i]] = edge[i];
  }
  return 0;
}

// Reads the predicted box and not the current one, so a moving track is compared where it should
// be by now.
bool object_tracker::gate(const track &t, const detection_record &d) const {
  if (!classes_agree(t.type, d.type)) return false;

  const track_box &tb = t.predicted_box;
  const track_box db = box_of(d.object);
  // Largest size ratio allowed in either direction. A new track has a change of 1.0, giving limits
  // of 4 in width and 5 in height; a steady one approaches 3 and 4. Differing types that still
  // agree double the limits.
  float wl = t.width_change + 3.0f;
  float hl = t.height_change + 4.0f;
  if (t.type != d.type) {
    wl *= 2.0f;
    hl *= 2.0f;
  }
  const float tw = static_cast<float>(tb.right - tb.left + 1);
  const float th = static_cast<float>(tb.bottom - tb.top + 1);
  const float dw = static_cast<float>(db.right - db.left + 1);
  const float dh = static_cast<float>(db.bottom - db.top + 1);
  if (tw > wl * dw || dw > wl * tw) return false;
  if (th > hl * dh || dh > hl * th) return false;

  // A negative difference is the gap between the boxes. With a margin of 40 they may lie up to 40
  // pixels apart on an axis; with 0 they must share at least one column and one row.
  if (std::min(tb.right, db.right) - std::max(tb.left, db.left) < -gate_margin) return false;
  if (std::min(tb.bottom, db.bottom) - std::max(tb.top, db.top) < -gate_margin) return false;
  return true;
}

void object_tracker::gate_all() {
  const std::vector<detection_record> &dets = *detections;
  const size_t n_tracks = tracks.size();
  const size_t n_dets = dets.size();
  // One sixteenth of the frame width, rounded: 40 pixels at width 640. In crowded scenes the
  // margin drops to 0, which keeps the candidate lists short.
  gate_margin = static_cast<int32_t>(static_cast<float>(frame.width) * 0.0625f + 0.5f);
  if (n_tracks > 20 || n_dets > 20) gate_margin = 0;
  // The lists are resized, not rebuilt, between cycles, so old counts and matched flags must be
  // reset here.
  for (size_t i = 0; i < n_tracks; ++i) {
    track_candidates[i].count = 0;
    track_candidates[i].matched = 0;
  }
  for (size_t i = 0; i < n_dets; ++i) {
    detection_candidates[i].count = 0;
    detection_candidates[i].matched = 0;
  }
  for (size_t t = 0; t < n_tracks; ++t) {
    for (size_t d = 0; d < n_dets; ++d) {
      if (!gate(tracks[t], dets[d])) continue;
      add_candidate(track_candidates[t], static_cast<int32_t>(d));
      add_candidate(detection_candidates[d], static_cast<int32_t>(t));
    }
  }
}

void object_tracker::take_detection(track &t, const detection_record &d) {
  t.state = TRACK_MATCHED;
  t.box = box_of(d.object);
  t.misses = 0;
  t.type = d.type;
  t.score = d.object.score;
  t.age += 1;
  // Without a face in this detection the earlier face data stays on the track.
  if (d.type & OBJ_FACE) {
    t.face_box = box_of(d.face);
    memcpy(t.face_landmarks, d.face.lm_x, sizeof(d.face.lm_x));
    memcpy(t.face_landmarks + 5, d.face.lm_y, sizeof(d.face.lm_y));
    t.face_score = d.face.score;
  }
}

void object_tracker::match_neighbourhood(int32_t a) {
  const std::vector<detection_record> &dets = *detections;
  candidate_list &al = track_candidates[a];

  // When each side lists only the other, there is nothing to weigh and the cost matrix is skipped.
  if (al.count == 1 && !al.matched) {
    candidate_list &dl = detection_candidates[al.index[0]];
    if (dl.count == 1 && !dl.matched) {
      take_detection(tracks[a], dets[al.index[0]]);
      al.matched = 1;
      dl.matched = 1;
      return;
    }
  }

  // Free detections of a's list (ascending, as gated), and every free track
  // that any of them lists.
  column_detections.clear();
  // Track a may already have been matched through an earlier neighbourhood; its remaining free
  // detections are still offered to the other free tracks that list them.
  for (int32_t i = 0; i < al.count; ++i) {
    if (!detection_candidates[al.index[i]].matched) column_detections.push_back(al.index[i]);
  }
  row_tracks.clear();
  for (size_t c = 0; c < column_detections.size(); ++c) {
    const candidate_list &dl = detection_candidates[column_detections[c]];
    for (int32_t i = 0; i < dl.count; ++i) {
      if (!track_candidates[dl.index[i]].matched) insert_sorted_unique(row_tracks, dl.index[i]);
    }
  }
  if (row_tracks.empty() || column_detections.empty()) return;

  const size_t rows = row_tracks.size();
  const size_t cols = column_detections.size();
  if (cost.size() < rows) cost.resize(rows);
  for (size_t r = 0; r < rows; ++r) {
    std::vector<int32_t> &row = cost[r];
    if (row.size() < cols) row.resize(cols);
    const track &t = tracks[row_tracks[r]];
    for (size_t c = 0; c < cols; ++c) {
      const detection_record &d = dets[column_detections[c]];
      // The gate is repeated because rows and columns are gathered from different lists, so a
      // given pair need not have passed it.
      row[c] = gate(t, d) ? box_cost(t.predicted_box, box_of(d.object)) : NO_MATCH_COST;
    }
  }

  // Each round takes the cheapest remaining pair, without minimising the total. With rows {5, 9}
  // and {4, 6} it takes 4 first and is then left with 9. The loop ends early once no cell is below
  // NO_MATCH_COST.
  for (size_t round = 0; round < rows; ++round) {
    int32_t best = NO_MATCH_COST;
    bool found = false;
    size_t best_r = 0, best_c = 0;
    for (size_t r = 0; r < rows; ++r) {
      const uint32_t track_type = tracks[row_tracks[r]].type;
      for (size_t c = 0; c < cols; ++c) {
        const int32_t v = cost[r][c];
        if (v < best) {
          best = v;
          best_r = r;
          best_c = c;
          found = true;
        } else if (found && v == best && best <= NO_MATCH_COST - 1) {
          // At equal cost a pair whose classes share no bit displaces a best
          // pair whose classes do share one; otherwise the earlier pair stays.
          const bool scanned_share = (track_type & dets[column_detections[c]].type) != 0;
          if (!scanned_share) {
            const bool best_share =
                (tracks[row_tracks[best_r]].type & dets[column_detections[best_c]].type) != 0;
            if (best_share) {
              best_r = r;
              best_c = c;
            }
          }
        }
      }
    }
    if (!found) break;
    // Wiping the row and the column keeps the track and the detection from being chosen again in
    // later rounds.
    for (size_t c = 0; c < cols; ++c) cost[best_r][c] = NO_MATCH_COST;
    for (size_t r = 0; r < rows; ++r) cost[r][best_c] = NO_MATCH_COST;
    const int32_t t = row_tracks[best_r];
    const int32_t d = column_detections[best_c];
    take_detection(tracks[t], dets[d]);
    track_candidates[t].matched = 1;
    detection_candidates[d].matched = 1;
  }
}

void object_tracker::new_track(const detection_record &d) {
  tracks.push_back(track());
  track &t = tracks.back();
  t.state = TRACK_NEW;
  t.box = box_of(d.object);
  // With no motion known yet, the next cycle looks for the object where it was first seen.
  t.predicted_box = t.box;
  t.velocity_x = 0;
  t.velocity_y = 0;
  t.width_change = 1.0f;
  t.height_change = 1.0f;
  t.age = 1;
  t.misses = 0;
  // Both vectors are capped, so reserving them once makes the track's
  // whole life allocation-free.
  t.history.reserve(TRACK_HISTORY_MAX);
  t.trajectory.reserve(TRACK_TRAJECTORY_MAX);
  t.id = -1;
  t.score = d.object.score;
  t.type = d.type;
  t.speed = 0.0f;
  memset(&t.face_box, 0, sizeof(t.face_box));
  memset(t.face_landmarks, 0, sizeof(t.face_landmarks));
  t.face_score = 0;
  if (d.type & OBJ_FACE) {
    t.face_box = box_of(d.face);
    memcpy(t.face_landmarks, d.face.lm_x, sizeof(d.face.lm_x));
    memcpy(t.face_landmarks + 5, d.face.lm_y, sizeof(d.face.lm_y));
    t.face_score = d.face.score;
  }
}

// A box counts as gone once it lies wholly outside the picture or reaches into it by no more than
// a 3-pixel border strip: at width 640, left at 637 or more, or right below 3.
bool object_tracker::leaves_frame(const track &t) const {
  return t.box.left >= frame.width - 3 || t.box.right < 3 || t.box.top >= frame.height - 3 ||
         t.box.bottom < 3;
}

// 0 is a valid identifier, also after the wrap, which is why -1 marks a track without one.
void object_tracker::assign_id(track &t) {
  t.id = next_id;
  next_id = next_id >= TRACK_ID_MAX ? 0 : next_id + 1;
}

void object_tracker::motion_update(track &t) {
  // Dropping the oldest box first keeps the history within its reserved capacity.
  if (static_cast<int32_t>(t.history.size()) >= TRACK_HISTORY_MAX) t.history.erase(t.history.begin());
  t.history.push_back(t.box);

  const int32_t len = static_cast<int32_t>(t.history.size());
  if (len >= 2) {
    // Number of cycle-to-cycle steps averaged: with the factor from setup(), 1.6 + 0.5 truncates
    // to 2, so at most the newest three boxes count.
    const int32_t n_max = static_cast<int32_t>(rate_factor * 12.0f + 0.5f);
    int32_t n = len - 1;
    if (n_max > 0 && n_max < n) n = n_max;
    float sum_dcx = 0.0f, sum_dcy = 0.0f;
    int32_t sum_dw = 0, sum_dh = 0, sum_w = 0, sum_h = 0;
    for (int32_t k = 0; k < n; ++k) {
      const track_box &newer = t.history[len - 1 - k];
      const track_box &older = t.history[len - 2 - k];
      sum_dcx += static_cast<float>(newer.left + newer.right) / 2.0f -
                 static_cast<float>(older.left + older.right) / 2.0f;
      sum_dcy += static_cast<float>(newer.top + newer.bottom) / 2.0f -
                 static_cast<float>(older.top + older.bottom) / 2.0f;
      const int32_t wn = newer.right - newer.left + 1, wo = older.right - older.left + 1;
      const int32_t hn = newer.bottom - newer.top + 1, ho = older.bottom - older.top + 1;
      sum_dw += abs32(wn - wo);
      sum_dh += abs32(hn - ho);
      sum_w += wo;
      sum_h += ho;
    }
    float vx = sum_dcx / static_cast<float>(n);
    float vy = sum_dcy / static_cast<float>(n);
    // Adding half a pixel away from zero makes the truncating cast round to nearest: 2.6 gives 3
    // and -2.6 gives -3.
    vx += vx < 0.0f ? -0.5f : 0.5f;
    vy += vy < 0.0f ? -0.5f : 0.5f;
    t.velocity_x = static_cast<int32_t>(vx);
    t.velocity_y = static_cast<int32_t>(vy);
    // Total width change over total older width: a step from 50 to 55 gives 0.1, so the next gate
    // allows a ratio of 3.1.
    t.width_change = static_cast<float>(sum_dw) / static_cast<float>(sum_w);
    t.height_change = static_cast<float>(sum_dh) / static_cast<float>(sum_h);

    const int32_t key = (t.type & OBJ_PERSON) ? static_cast<int32_t>(OBJ_PERSON) : static_cast<int32_t>(t.type);
    int32_t size = 0;
    // Away from the top and bottom edges the height sets the size. At an edge the box may be cut
    // off vertically, so the width is used instead. An unknown key makes the map return 0, which
    // the div test catches.
    if (t.box.top > 0 && t.box.bottom < frame.height - 1) {
      const int32_t div = n * size_factor_inside[key];
      size = div != 0 ? sum_h / div : 0;
    } else {
      const int32_t div = n * size_factor_edge[key];
      size = div != 0 ? sum_w / div : 0;
    }
    // A size below 1 (an unknown type, a tiny box) would make the speed
    // infinite or undefined; such an object counts as one pixel in size.
    if (size < 1) size = 1;
    // Dividing by the root of the size makes near and far objects comparable. For key 2 inside the
    // frame, two older heights of 80 give 160 / (2 * 5) = 16; a velocity of 6 and 0 then yields
    // 0.133 * 4 * 6 / 4, about 0.8.
    t.speed = rate_factor * 4.0f * static_cast<float>(abs32(t.velocity_x) + abs32(t.velocity_y)) /
              sqrtf(static_cast<float>(size));

    t.predicted_box.left = t.box.left + t.velocity_x;
    t.predicted_box.right = t.box.right + t.velocity_x;
    t.predicted_box.top = t.box.top + t.velocity_y;
    t.predicted_box.bottom = t.box.bottom + t.velocity_y;
  }

  // With the factor from setup() this is 0.8 + 0.5 truncated to 1, so a box joins the trajectory
  // every cycle. The test for a positive period also protects the modulo from a zero divisor.
  const int32_t period = static_cast<int32_t>(rate_factor * 6.0f + 0.5f);
  if (period > 0 && t.age % period == 0) {
    // Average the newest `period` boxes, or all the history holds when it
    // is shorter.
    const int32_t count = std::min(period, static_cast<int32_t>(t.history.size()));
    int32_t l = 0, r = 0, tp = 0, b = 0;
    for (int32_t k = 0; k < count; ++k) {
      const track_box &h = t.history[t.history.size() - 1 - k];
      l += h.left;
      r += h.right;
      tp += h.top;
      b += h.bottom;
    }
    track_box avg;
    // Adding half the count rounds a positive average to nearest: a sum of 11 over 3 boxes gives
    // 12 / 3 = 4.
    avg.left = (l + count / 2) / count;
    avg.right = (r + count / 2) / count;
    avg.top = (tp + count / 2) / count;
    avg.bottom = (b + count / 2) / count;
    if (static_cast<int32_t>(t.trajectory.size()) >= TRACK_TRAJECTORY_MAX) t.trajectory.erase(t.trajectory.begin());
    t.trajectory.push_back(avg);
  }
}

int object_tracker::update(const hisi_image &image, const std::vector<detection_record> &dets) {
  // Stored boxes are in pixels of the old image size and mean nothing in the new one.
  if (image.width != frame.width || image.height != frame.height) tracks.clear();
  frame = image;
  detections = &dets;

  track_candidates.resize(tracks.size());
  detection_candidates.resize(dets.size());
  gate_all();

  // Fixed before new tracks are appended, because the candidate lists cover only the tracks that
  // existed at gating.
  const int32_t n_tracks = static_cast<int32_t>(tracks.size());
  for (int32_t a = 0; a < n_tracks; ++a) {
    if (track_candidates[a].count > 0) match_neighbourhood(a);
  }

  for (int32_t a = 0; a < n_tracks; ++a) {
    if (track_candidates[a].matched) continue;
    track &t = tracks[a];
    t.state = TRACK_LOST;
    t.age += 1;
    t.misses += 1;
    // A lost track coasts along its prediction, and the leaves_frame test below sees that moved
    // position.
    t.box = t.predicted_box;
  }

  for (size_t d = 0; d < dets.size(); ++d) {
    if (!detection_candidates[d].matched) new_track(dets[d]);
  }

  // Erasing shifts the next track into slot i, so i advances only when the track is kept. From
  // here on the candidate lists no longer line up with the tracks.
  for (size_t i = 0; i < tracks.size();) {
    track &t = tracks[i];
    // With max_misses at 1 after setup(), the first missed cycle already retires a track.
    bool retire = leaves_frame(t) || (t.misses > 0 && t.misses >= max_misses);
    if (!retire && t.type == 0 && t.state == TRACK_LOST && t.age < min_age) retire = true;
    if (retire) {
      tracks.erase(tracks.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    // Numbering follows retirement, so a track dropped in its first cycle uses up no identifier.
    if (t.id == -1 && t.age >= min_age && t.state != TRACK_LOST) assign_id(t);
    motion_update(t);
    ++i;
  }
  // The pointer refers to the caller's vector and must not outlive this call.
  detections = NULL;
  return 0;
}

int object_tracker::get_tracks(std::vector<track> &out, int32_t wanted_id) const {
  for (size_t i = 0; i < tracks.size(); ++i) {
    const track &t = tracks[i];
    if (t.age < min_age || t.id == -1) continue;
    if (wanted_id >= 0 && t.id != wanted_id) continue;
    out.push_back(t);
    // Only the copy is clamped; the tracker's own box keeps its true position for leaves_frame and
    // the motion estimate.
    track_box &b = out.back().box;
    if (b.left < 0) b.left = 0;
    if (b.right >= frame.width) b.right = frame.width - 1;
    if (b.top < 0) b.top = 0;
    if (b.bottom >= frame.height) b.bottom = frame.height - 1;
    if (wanted_id >= 0) break;
  }
  return 0;
}

void object_tracker::clear() { tracks.clear(); }

}  // namespace ZELK_NS
