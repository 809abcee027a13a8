// Multi-object tracker: a greedy, gated nearest-box associator with a
// constant-velocity predictor. Once per detection cycle it matches the
// cycle's detection records to its tracks, creates tracks for what matched
// nothing, retires tracks that left the picture or were lost, numbers them,
// keeps a box history and a smoothed trajectory, and predicts the next box.
// Coordinates are pixels of the analysis image given to update().
#ifndef ZELK_OBJECT_TRACKER_H
#define ZELK_OBJECT_TRACKER_H

#include <stdint.h>

#include <map>
#include <vector>

#include "fp_detect/face_person_match.h"
#include "hisi_image.h"

namespace ZELK_NS {

enum track_state {
  TRACK_NEW = 0,     // created this cycle
  TRACK_LOST = 1,    // not matched this cycle
  TRACK_MATCHED = 2  // matched this cycle
};

// A box of a track, inclusive, in the order left, right, top, bottom (unlike
// the left, top, right, bottom of detect_box).
struct track_box {
  int32_t left;
  int32_t right;
  int32_t top;
  int32_t bottom;
};

struct track {
  int32_t state;               // track_state
  track_box box;               // current box
  track_box predicted_box;     // box expected in the next cycle
  int32_t velocity_x;          // displacement of the box centre per cycle
  int32_t velocity_y;
  float width_change;          // mean relative change of width per cycle
  float height_change;
  int32_t age;                 // cycles since creation, the creation cycle counting 1
  int32_t misses;              // consecutive cycles without a match
  std::vector<track_box> history;    // last boxes, oldest first, at most 15
  std::vector<track_box> trajectory; // smoothed boxes, oldest first, at most 30
  int32_t id;                  // -1 until one is assigned
  int32_t score;               // object score of the last detection taken
  uint32_t type;               // type of the last detection taken
  float speed;                 // size-normalised speed
  track_box face_box;          // attached face of the last face-bearing detection
  float face_landmarks[10];    // its lm_x then lm_y, relative to the face box's top-left corner
  int32_t face_score;
};

// Candidates of one track (detections) or of one detection (tracks).
struct candidate_list {
  int32_t count;
  int32_t index[20];
  uint8_t matched;
};

const int32_t TRACK_HISTORY_MAX = 15;
const int32_t TRACK_TRAJECTORY_MAX = 30;
const int32_t TRACK_CANDIDATES_MAX = 20;
// The largest identifier handed out; the next one after it is 0.
const int32_t TRACK_ID_MAX = 2147483646;

class object_tracker {
 public:
  object_tracker();

  // Scales the frame-count parameters to the camera's cycle rate and fills
  // the size-factor maps. Called once after construction.
  int setup();
  // One detection cycle. Always 0.
  int update(const hisi_image &frame, const std::vector<detection_record> &detections);
  // Appends deep copies of the reportable tracks (age >= min_age, id set), in
  // track order, their boxes clamped to the frame; with wanted_id >= 0 only
  // the track bearing it. Always 0.
  int get_tracks(std::vector<track> &out, int32_t wanted_id) const;
  // Drops all tracks; identifiers keep counting.
  void clear();

  // Gate test of track t against detection d (class, size ratio, overlap).
  bool gate(const track &t, const detection_record &d) const;

  int32_t next_id;
  hisi_image frame;
  std::vector<track> tracks;
  const std::vector<detection_record> *detections;
  std::vector<candidate_list> detection_candidates;
  std::vector<candidate_list> track_candidates;
  int32_t gate_margin;
  float rate_factor;
  int32_t min_age;
  int32_t max_misses;
  // Cost matrix of the current neighbourhood (rows: tracks, columns:
  // detections). Only the first row_tracks.size() rows and
  // column_detections.size() columns are in use; the storage only grows.
  std::vector<std::vector<int32_t> > cost;
  std::vector<int32_t> row_tracks;
  std::vector<int32_t> column_detections;
  std::map<int32_t, int32_t> size_factor_edge;
  std::map<int32_t, int32_t> size_factor_inside;

 private:
  void gate_all();
  void match_neighbourhood(int32_t a);
  void take_detection(track &t, const detection_record &d);
  void new_track(const detection_record &d);
  bool leaves_frame(const track &t) const;
  void motion_update(track &t);
  void assign_id(track &t);
};

}  // namespace ZELK_NS

#endif
