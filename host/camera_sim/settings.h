// Rule areas and masks of the camera simulator: parsed from the command line
// or a JSON settings file, turned into the detection library's records once
// the frame size is known.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "zelk_fp_detect.h"

namespace camera_sim {

// Coordinates given as ratios of the picture (0 … 1) or as frame pixels.
enum class units { ratio, pixels };

struct point {
  double x = 0, y = 0;
};

struct area_setting {
  std::string name;            // empty: "area<index>"
  std::vector<point> points;   // 3 … 20
  uint32_t object_types = OBJ_PERSON | OBJ_FACE;
  int sensitivity = 2;         // 0 … 4
  point min_size{0, 0};        // width, height
  std::optional<point> max_size;  // unset: the whole picture
  bool moving_only = false;
  bool center_point = false;
};

struct mask_setting {
  std::vector<point> points;  // 3 or 4
};

// A counting line: a segment crossed by track foot points (bottom centre).
struct line_setting {
  std::string name;  // empty: "line<index>"
  point a, b;
};

struct settings {
  std::string model_dir;
  units coords = units::ratio;
  std::vector<area_setting> areas;  // up to 4
  std::vector<mask_setting> masks;  // up to 4
  std::vector<line_setting> lines;  // any number; computed by camera_sim, not the library
};

// Every object type: the filter of the whole-picture area used when none is given.
const uint32_t kAllTypes = OBJ_FACE | OBJ_PERSON | OBJ_BICYCLE | OBJ_MOTORBIKE | OBJ_CAR | OBJ_BUS | OBJ_TRUCK;
// The whole picture as one area for every type.
area_setting whole_picture_area(units u, int width, int height);

// "x,y x,y x,y[;types=person,face][;sens=2][;min=W,H][;max=W,H][;moving][;center]"
// Throws std::invalid_argument with a message naming what is wrong.
area_setting parse_area(const std::string &text);
// "x,y x,y x,y[ x,y]"
mask_setting parse_mask(const std::string &text);
// "x,y x,y[;name]"
line_setting parse_line(const std::string &text);
// Object-type names (face, person, bicycle, motorbike, car, bus, truck) or a number.
uint32_t parse_types(const std::string &text);
// Reads a JSON settings file into `s` (fields present in the file replace
// those of `s`). Unknown keys, wrong types and trailing text are errors that
// name the field ("areas[1].sensitivity: expected an integer 0..4, got 2.7");
// a relative "models" path is taken from the settings file's folder.
// Throws std::invalid_argument (bad content) / std::runtime_error (unreadable).
void load_settings_file(const std::string &path, settings &s);
// Checks counts and ranges; throws std::invalid_argument.
void validate(const settings &s);

// The analysis size the library works at for a frame (halved until each side
// is at most 480 and the area at most 230400 pixels): the scale shift, or -1
// when more than three halvings would be needed.
int analysis_shift(int width, int height);

// The library's records for a frame of width × height.
fp_rule to_rule(const area_setting &a, units u, int width, int height);
// Mask vertices are compared with analysis-picture pixels by their numerators.
fp_mask to_mask(const mask_setting &m, units u, int width, int height);

}  // namespace camera_sim
