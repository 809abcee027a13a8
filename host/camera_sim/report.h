// The HTML report of a run: one self-contained file (pictures embedded as
// data URLs, drawings as inline SVG, one inline script, nothing fetched).
// It shows the summary; a time axis with one lane per track and marks for
// its events, line crossings and area entries and exits; each track's best
// snapshot and first and last time; the trajectories (all long tracks over
// the first frame with a legend, and one small map per track); counts per
// line and area; a table of what happened; and thumbnails of annotated
// frames where things happened. The script only filters and sorts: without
// it the page shows everything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "analytics.h"

namespace camera_sim {

struct report_data {
  int width = 0, height = 0;          // frame size
  std::vector<uint8_t> background;    // PNG of the first frame, shrunk
  size_t frames = 0;                  // frames analysed
  double first_t = -1, last_t = -1;   // seconds of the first and last frame
  bool times_known = true;            // every frame had its time: the axis is in seconds

  // Something that happened to a track: a crossing, an area entry or exit.
  struct moment {
    size_t frame;
    double t;           // seconds; < 0 when not known
    std::string kind;   // "crossing", "entry", "exit"
    int track_id;
    std::string type;   // the track's object type
    std::string place;  // the line or area
    std::string detail; // "forward" / "backward" for a crossing, else empty
  };
  std::vector<moment> moments;

  struct track {
    int id = 0;
    std::string type;
    size_t first = 0, last = 0;    // frame indices
    double first_t = -1, last_t = -1;
    size_t events = 0;             // face and object events
    // Runs of consecutive frames with events, both ends inclusive.
    struct run {
      size_t first, last;
      double first_t, last_t;
    };
    std::vector<run> event_runs;
    // The crop of the track's largest box so far (JPEG), where and when it was seen.
    std::vector<uint8_t> snapshot;
    int snap_w = 0, snap_h = 0;
    double snap_area = 0;          // frame pixels
    size_t snap_frame = 0;
    double snap_t = -1;
  };
  std::map<int, track> tracks;

  struct thumb {
    size_t frame;
    std::vector<uint8_t> jpeg;
    double t;                 // seconds; < 0 when not known
    std::string why;          // what happened there, e.g. "entry people #0"
  };
  std::vector<thumb> thumbs;  // in frame order
};

// Colour of a track (0xRRGGBB), the same in annotated frames and the report.
uint32_t track_colour(int track_id);
// Colour of an object type in the report's legend.
uint32_t type_colour(const std::string &type);

// Bounds of the page for long runs.
const size_t kReportCards = 100;      // track cards and lanes drawn, the longest tracks first
const int kTrajectoryMinFrames = 3;   // shorter tracks are left out of the overview map

// Throws std::runtime_error when the file cannot be written.
void write_report(const std::string &path, const report_data &d, const analytics &a, const nlohmann::json &summary);

std::string base64(const std::vector<uint8_t> &bytes);

}  // namespace camera_sim
