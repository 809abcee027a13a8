// Analytics computed by camera_sim from the track lists the detection
// library hands out (none of the libraries does this): crossings of
// counting lines per direction and type, dwell time per rule area (entry,
// exit, frames inside) and a summary per track.
//
// A track's position is its foot point: the bottom centre of its newest
// trajectory box (the box centre for an area set to test centre points).
// A line is crossed "forward" when the foot moves clockwise around the
// line's first point: left to right over a line drawn top to bottom, top to
// bottom over a line drawn right to left; the other way is "backward".
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "settings.h"
#include "zelk_fp_detect.h"

namespace camera_sim {

struct track_summary {
  int id = 0;
  uint32_t type = 0;
  size_t first = 0, last = 0, frames = 0;  // first and last frame index, frames listed
  double path = 0;                          // foot point path length, frame pixels
  // Foot points of the listed frames, oldest first, the latest last (D-309). A live
  // input runs for days: at kMaxFeet points every other older point is
  // dropped (the first kept), so a track holds at most kMaxFeet of them,
  // evenly thinned, whatever its length.
  static constexpr size_t kMaxFeet = 4096;
  std::vector<std::pair<int, int>> feet;
  std::map<int, size_t> mask_classes;       // class → face events
  size_t events = 0;
};

class analytics {
 public:
  // Lines and areas in the run's units, turned into frame pixels for a
  // frame of width × height.
  analytics(const settings &s, int width, int height);
  // One frame's track list: returns {"crossings": [...], "entries": [...],
  // "exits": [...]} for the frame record (empty lists when nothing happened).
  nlohmann::json frame(size_t index, const fp_track *tracks);
  // A face or object event of a track (for the per-track summary).
  void event(int track_id, int mask_class);
  // Ends the visits still open (the run is over at frame `index`, exclusive).
  void finish();
  // "lines", "areas" and "tracks" of the summary record; durations in
  // seconds as well when fps > 0.
  nlohmann::json summary(double fps) const;

  struct line_px {
    std::string name;
    double ax, ay, bx, by;
  };
  struct area_px {
    std::string name;
    std::vector<std::pair<double, double>> pts;
    uint32_t types;
    bool centre;
  };
  struct visit {
    int track;
    uint32_t type;
    size_t entry, exit, frames;  // exit: the last frame inside
    bool open;
  };
  const std::vector<line_px> &lines() const { return lines_; }
  const std::vector<area_px> &areas() const { return areas_; }
  const std::map<int, track_summary> &tracks() const { return tracks_; }
  // Crossings of line i by type: [forward, backward].
  const std::map<std::string, std::array<size_t, 2>> &crossings(size_t i) const { return counts_[i]; }
  const std::vector<visit> &visits(size_t i) const { return visits_[i]; }

 private:
  std::vector<line_px> lines_;
  std::vector<area_px> areas_;
  std::vector<std::map<std::string, std::array<size_t, 2>>> counts_;
  std::vector<std::vector<visit>> visits_;
  std::map<int, track_summary> tracks_;
  std::map<std::pair<size_t, int>, int> side_;  // (line, track) → last side (−1, 1)
  std::map<std::pair<size_t, int>, std::pair<double, double>> side_at_;  // where that side was seen
  std::map<std::pair<size_t, int>, size_t> inside_;  // (area, track) → open visit index
  size_t last_index_ = 0;
  int width_, height_;
};

// Point in polygon (even-odd rule).
bool inside_polygon(const std::vector<std::pair<double, double>> &pts, double x, double y);

}  // namespace camera_sim
