// The drawing of an annotated frame: areas, masks, lines, every track's box
// and trajectory, the event boxes with their labels, and a legend.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "analytics.h"
#include "annotate.h"
#include "settings.h"
#include "zelk_fp_detect.h"

namespace camera_sim {

void annotate_frame(canvas &c, const settings &s, const analytics &an, const fp_result *results, const fp_track *tracks,
                    const std::map<const fp_result *, int> &mask_of, const std::vector<std::string> &class_names);

}  // namespace camera_sim
