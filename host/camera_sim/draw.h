// The drawing of an annotated frame: areas, privacy masks, counting lines
// with their forward arrows, every track's box and trajectory, the event
// boxes, the names and labels placed apart from each other, and a legend
// in a band below the frame.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "analytics.h"
#include "annotate.h"
#include "settings.h"
#include "zelk_fp_detect.h"

namespace camera_sim {

// A label as drawn: its tab, in picture pixels.
struct drawn_label {
  enum kind_t { event, line, area, privacy_mask } kind = event;
  std::string text;        // what the tab reads: the full text or a shorter form of it
  bool shortened = false;  // no place was free for the full text
  uint32_t colour = 0;     // the tab's (0xRRGGBB); the text is black or white on it
  int x = 0, y = 0, w = 0, h = 0;
};

// A counting line's arrow: from the line's middle to its tip, which points
// to the side a forward crossing goes to.
struct drawn_arrow {
  std::string line;
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

// Where annotate_frame put things.
struct annotation_layout {
  int scene_width = 0, scene_height = 0;  // the frame's pixels: the top left of the picture
  int band_y = 0, band_h = 0;             // the band below them, the picture's whole width
  int legend_x = 0, legend_y = 0, legend_w = 0, legend_h = 0;  // the legend's keys in the band (0 × 0: none)
  std::vector<drawn_label> labels;
  std::vector<drawn_arrow> arrows;
  size_t dropped = 0;  // labels left out: not even their shortest form found a free place
};

// Annotates the frame held in `c` (as canvas::load left it): the picture
// grows by the legend band below the frame and, for a frame of odd width,
// by a column on the right, so that its width and height are even.
// `layout` (when given) receives where the labels, arrows and legend went.
void annotate_frame(canvas &c, const settings &s, const analytics &an, const fp_result *results, const fp_track *tracks,
                    const std::map<const fp_result *, int> &mask_of, const std::vector<std::string> &class_names,
                    annotation_layout *layout = nullptr);

}  // namespace camera_sim
