// The HTML report of a run: one self-contained file (pictures embedded as
// data URLs, drawings as inline SVG, no script, nothing fetched) with the
// summary, an event timeline, each track's trajectory over a frame, counts
// per line and area, and thumbnails of annotated frames.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "analytics.h"

namespace camera_sim {

struct report_data {
  int width = 0, height = 0;          // frame size
  std::vector<uint8_t> background;    // PNG of the first frame, shrunk
  double last_t = -1;                 // seconds of the last frame; < 0 when not known
  struct event {
    size_t frame;
    std::string type;
    int track_id;
  };
  std::vector<event> events;
  struct thumb {
    size_t frame;
    std::vector<uint8_t> png;
    double t;  // seconds; < 0 when not known
  };
  std::vector<thumb> thumbs;
};

// Colour of a track (0xRRGGBB), the same in annotated frames and the report.
uint32_t track_colour(int track_id);
// Colour of an object type in the report's timeline and the legend.
uint32_t type_colour(const std::string &type);

// Throws std::runtime_error when the file cannot be written.
void write_report(const std::string &path, const report_data &d, const analytics &a, const nlohmann::json &summary);

std::string base64(const std::vector<uint8_t> &bytes);

}  // namespace camera_sim
