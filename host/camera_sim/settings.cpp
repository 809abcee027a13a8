/*
 * Turns the settings of a run, given as short option texts or as a JSON file, into checked values
 * and then into the fixed-size rules and masks that the detector interface takes. The text parsers
 * and the file loader fill the same structures, and the loader reuses parse_types so that both
 * accept the same type names. Bad input is reported by exceptions whose message names the field
 * and quotes the value. Limits that hold for both sources are checked in validate, which has to
 * run before to_rule and to_mask because those copy the points into fixed arrays without checking
 * the count.
 */
#include "settings.h"

#include <cmath>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace camera_sim {

namespace {

// Empty pieces are dropped, so doubled or trailing separators do no harm: "a;;b;" gives "a" and
// "b". A text made only of separators gives an empty list, which callers test for.
std::vector<std::string> split(const std::string &s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  std::istringstream in(s);
  while (std::getline(in, cur, sep))
    if (!cur.empty()) out.push_back(cur);
  return out;
}

// A text of blanks only has no first character to keep, and it returns empty rather than calling
// substr with an invalid position.
std::string trim(const std::string &s) {
  size_t b = s.find_first_not_of(" \t"), e = s.find_last_not_of(" \t");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// Accepts a text only if all of it is one finite number of at least 0. For "12px" stod stops after
// 2 of 4 characters, so it is refused. An empty text or one out of range makes stod throw, and the
// handler turns that into the same message.
double number(const std::string &s, const char *what) {
  size_t used = 0;
  double v = 0;
  try {
    v = std::stod(s, &used);
  } catch (const std::exception &) {
    used = 0;
  }
  if (used == 0 || used != s.size() || !std::isfinite(v) || v < 0)
    throw std::invalid_argument(std::string("bad ") + what + " '" + s + "'");
  return v;
}

// Blanks around either number are trimmed here, so "min=0.1, 0.2" works. In a list of points the
// blank separates points, so "0.1, 0.2" there becomes "0.1," and "0.2", and the first of them
// fails.
point pair(const std::string &s, const char *what) {
  auto xy = split(s, ',');
  if (xy.size() != 2) throw std::invalid_argument(std::string("bad ") + what + " '" + s + "' (want x,y)");
  return point{number(trim(xy[0]), what), number(trim(xy[1]), what)};
}

std::vector<point> points(const std::string &s) {
  std::vector<point> out;
  for (auto &p : split(s, ' ')) out.push_back(pair(p, "point"));
  return out;
}

// Rounds halves upward and limits the value before the cast, because converting a double that does
// not fit in 16 bits is undefined. 125.4 becomes 125 and 40000 becomes 32767.
int16_t clamp16(double v) {
  double r = std::floor(v + 0.5);
  if (r > 32767) r = 32767;
  if (r < -32768) r = -32768;
  return static_cast<int16_t>(r);
}

// A coordinate as a ratio of `ref`: ratios keep three decimals over 1000,
// pixels are numerators over the frame size itself.
fp_ratio ratio(double v, units u, int ref) {
  // The middle of a 1920 wide frame is 960/1920 when given in pixels and 500/1000 when given as
  // the ratio 0.5. Both describe the same place, so later code need not know which unit was used.
  if (u == units::pixels) return fp_ratio{clamp16(v), static_cast<int16_t>(ref)};
  return fp_ratio{clamp16(v * 1000.0), 1000};
}

}  // namespace

// Each piece between commas is a name or a number, and their bits are combined, so "car,bus"
// selects both and naming a type twice changes nothing.
uint32_t parse_types(const std::string &text) {
  static const struct { const char *name; uint32_t bit; } names[] = {
      {"face", OBJ_FACE}, {"person", OBJ_PERSON}, {"bicycle", OBJ_BICYCLE}, {"motorbike", OBJ_MOTORBIKE},
      {"car", OBJ_CAR},   {"bus", OBJ_BUS},       {"truck", OBJ_TRUCK}};
  uint32_t bits = 0;
  for (auto &t : split(text, ',')) {
    std::string name = trim(t);
    bool found = false;
    for (auto &n : names)
      if (name == n.name) bits |= n.bit, found = true;
    if (!found) {
      char *end = nullptr;
      // Base 0 lets numbers be written in decimal or with a 0x prefix, so "0x10" means 16. The end
      // pointer must reach the end of the text, which refuses "12abc", and a number too large for
      // the type comes back as the maximum and fails the upper limit.
      unsigned long v = std::strtoul(name.c_str(), &end, 0);
      if (name.empty() || *end != '\0' || v == 0 || v > 127)
        throw std::invalid_argument("unknown object type '" + name + "'");
      bits |= static_cast<uint32_t>(v);
    }
  }
  // Reached with no bits when the text was empty or held only commas, since split returns nothing
  // for those.
  if (bits == 0) throw std::invalid_argument("no object types given");
  return bits;
}

area_setting parse_area(const std::string &text) {
  auto parts = split(text, ';');
  if (parts.empty()) throw std::invalid_argument("empty area");
  area_setting a;
  a.points = points(trim(parts[0]));
  for (size_t i = 1; i < parts.size(); ++i) {
    std::string kv = trim(parts[i]);
    std::string key = kv.substr(0, kv.find('='));
    // Cuts at the first '=' only, so "name=a=b" gives the name "a=b". Without an '=' the value is
    // empty, which is what the flags "moving" and "center" require; "moving=1" is refused as
    // unknown.
    std::string val = kv.find('=') == std::string::npos ? "" : kv.substr(kv.find('=') + 1);
    if (key == "types") a.object_types = parse_types(val);
    else if (key == "sens") {
      const double v = number(val, "sensitivity");
      // Only the upper limit and the fraction are tested, because number() has already refused
      // negative values.
      if (v != std::floor(v) || v > 4) throw std::invalid_argument("sensitivity: expected an integer 0..4, got " + val);
      a.sensitivity = static_cast<int>(v);
    }
    else if (key == "min") a.min_size = pair(val, "min size");
    else if (key == "max") a.max_size = pair(val, "max size");
    else if (key == "moving" && val.empty()) a.moving_only = true;
    else if (key == "center" && val.empty()) a.center_point = true;
    else if (key == "name" && !val.empty()) a.name = val;
    else throw std::invalid_argument("unknown area setting '" + kv + "'");
  }
  return a;
}

// Only the form of the points is checked here; how many there may be is checked in validate.
mask_setting parse_mask(const std::string &text) { return mask_setting{points(trim(text))}; }

// The count of two is checked here and not in validate, because the structure holds exactly two
// ends and could not show a wrong number later. The name is optional.
line_setting parse_line(const std::string &text) {
  auto parts = split(text, ';');
  if (parts.empty()) throw std::invalid_argument("empty line");
  auto pts = points(trim(parts[0]));
  if (pts.size() != 2) throw std::invalid_argument("a line needs two points 'x,y x,y', got '" + parts[0] + "'");
  line_setting l;
  l.a = pts[0];
  l.b = pts[1];
  if (parts.size() > 2) throw std::invalid_argument("bad line '" + text + "' (want \"x,y x,y;name\")");
  if (parts.size() == 2) l.name = trim(parts[1]);
  return l;
}

// The corners go around the picture from the origin, in the unit given: 1 by 1 for ratios, and the
// frame size for pixels. With the wrong unit, the later conversion would read the numbers on
// another scale.
area_setting whole_picture_area(units u, int width, int height) {
  area_setting a;
  a.name = "whole picture";
  const double w = u == units::ratio ? 1.0 : width, h = u == units::ratio ? 1.0 : height;
  a.points = {{0, 0}, {w, 0}, {w, h}, {0, h}};
  a.object_types = kAllTypes;
  return a;
}

namespace {

using nlohmann::json;

// Deepest nesting of objects and lists a settings file may have (its own
// deepest is 4: areas, an area, its points, a point).
const int kMaxSettingsDepth = 32;

// The value a message quotes: its first 80 characters at most.
std::string quoted(const json &got) {
  const size_t kMax = 80;
  // The replace handler matters because dump() otherwise throws on text that is not valid UTF-8,
  // and this function runs while an error message is being built.
  std::string text = got.dump(-1, ' ', false, json::error_handler_t::replace);
  if (text.size() <= kMax) return text;
  // Steps back while the byte at the cut is a continuation byte. If a three-byte character fills
  // positions 79 to 81, the cut moves from 80 to 79 and the whole character is left out.
  size_t cut = kMax;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // not inside a UTF-8 character
  return text.substr(0, cut) + "…";
}

// Marked as never returning, so the readers below can use the value right after their check. A
// message looks like "areas[0].sensitivity: expected an integer 0..4, got 7".
[[noreturn]] void field_error(const std::string &field, const std::string &what, const json &got) {
  throw std::invalid_argument(field + ": expected " + what + ", got " + quoted(got));
}

// Refuses unknown keys, so a misspelt setting is reported with the list of known ones instead of
// being silently ignored. An empty field name stands for the top level. Missing keys are not
// looked for here; the caller tests those it needs.
void only_keys(const json &j, const std::string &field, std::initializer_list<const char *> keys) {
  if (!j.is_object()) field_error(field.empty() ? "settings" : field, "an object", j);
  for (auto it = j.begin(); it != j.end(); ++it) {
    bool known = false;
    for (const char *k : keys) known = known || it.key() == k;
    if (!known) {
      std::string list;
      for (const char *k : keys) list += std::string(list.empty() ? "" : ", ") + k;
      throw std::invalid_argument((field.empty() ? "" : field + ".") + it.key() + ": unknown key (known: " + list +
                                  ")");
    }
  }
}

std::string get_string(const json &j, const std::string &field) {
  if (!j.is_string()) field_error(field, "a string", j);
  return j.get<std::string>();
}

bool get_bool(const json &j, const std::string &field) {
  if (!j.is_boolean()) field_error(field, "true or false", j);
  return j.get<bool>();
}

// An integer in lo … hi: 2.0 is taken, 2.7 and "2" are not.
int get_int(const json &j, const std::string &field, int lo, int hi) {
  const std::string what = "an integer " + std::to_string(lo) + ".." + std::to_string(hi);
  if (!j.is_number()) field_error(field, what, j);
  // Read as a double so that 2.0 passes and 2.7 can be told apart. The range is tested before the
  // cast, so a number like 1e30 never reaches the conversion to int.
  const double v = j.get<double>();
  if (v != std::floor(v) || v < lo || v > hi) field_error(field, what, j);
  return static_cast<int>(v);
}

point get_pair(const json &j, const std::string &field) {
  // The tests run from left to right and stop at the first failure, so the elements are looked at
  // only once the list is known to have two.
  if (!j.is_array() || j.size() != 2 || !j[0].is_number() || !j[1].is_number())
    field_error(field, "[x, y] with two numbers", j);
  point p{j[0].get<double>(), j[1].get<double>()};
  if (p.x < 0 || p.y < 0) field_error(field, "numbers of at least 0", j);
  return p;
}

std::vector<point> get_points(const json &j, const std::string &field) {
  if (!j.is_array()) field_error(field, "a list of [x, y]", j);
  std::vector<point> out;
  // The index goes into the field name, so an error points at the exact entry, such as
  // "areas[1].points[2]".
  for (size_t i = 0; i < j.size(); ++i) out.push_back(get_pair(j[i], field + "[" + std::to_string(i) + "]"));
  return out;
}

// Hands back the same object it was given, not a copy, so the result is valid only as long as the
// parsed document lives.
const json &get_list(const json &j, const std::string &field) {
  if (!j.is_array()) field_error(field, "a list", j);
  return j;
}

}  // namespace

// Changes only what the file mentions: an absent key leaves the value in s alone, while a list
// that is present replaces the old one completely. The fields are set one after another as they
// are read, so s is complete only after a normal return.
void load_settings_file(const std::string &path, settings &s) {
  std::error_code ec;
  // On some systems a folder can be opened like a file and fails only when read, so it is tested
  // first to give a clear message. With the error code argument a missing path does not throw here
  // and is reported by the open below.
  if (std::filesystem::is_directory(path, ec))
    throw std::runtime_error("cannot read settings file '" + path + "': it is a folder");
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open settings file '" + path + "'");
  std::string text;
  try {
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (const std::exception &) {
    // Brings a read that threw and a read that only set the stream's state to the same check
    // below.
    in.setstate(std::ios::badbit);
  }
  if (in.bad()) throw std::runtime_error("cannot read settings file '" + path + "'");
  json j;
  try {
    // The whole file: text after the object is an error. Settings nest a
    // few levels; a deeper file is refused while it is read, before a value
    // that deep is built.
    int depth = 0;
    const json::parser_callback_t bound = [&](int, json::parse_event_t event, json &) {
      if (event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) {
        // The depth goes up at each opening bracket and down at each closing one, so the 33rd open
        // level stops the parser. The exception is not one of the JSON library's own, so it passes
        // the handler below with its message unchanged.
        if (++depth > kMaxSettingsDepth)
          throw std::invalid_argument("settings file '" + path + "': nested deeper than " +
                                      std::to_string(kMaxSettingsDepth) + " levels");
      } else if (event == json::parse_event_t::object_end || event == json::parse_event_t::array_end) {
        --depth;
      }
      return true;
    };
    j = json::parse(text, bound);
  } catch (const json::exception &e) {
    std::string why = e.what();
    // The library starts its messages with a tag in square brackets. The text after "] " is what
    // helps the user, and the full message is kept if that mark is not found.
    const size_t colon = why.find("] ");
    throw std::invalid_argument("settings file '" + path + "': not valid JSON: " +
                                (colon == std::string::npos ? why : why.substr(colon + 2)));
  }
  try {
    only_keys(j, "", {"models", "units", "areas", "masks", "lines"});
    if (j.contains("models")) {
      std::filesystem::path m = get_string(j["models"], "models");
      // A relative folder is taken from where the settings file lies, not from the working
      // directory: "../m" in "cfg/site.json" becomes "cfg/../m" and then "m".
      if (m.is_relative()) m = std::filesystem::path(path).parent_path() / m;
      s.model_dir = m.lexically_normal().string();
    }
    if (j.contains("units")) {
      std::string u = get_string(j["units"], "units");
      if (u != "ratio" && u != "pixels") field_error("units", "\"ratio\" or \"pixels\"", j["units"]);
      s.coords = u == "ratio" ? units::ratio : units::pixels;
    }
    if (j.contains("areas")) {
      // Clearing first means that an empty list in the file removes areas set earlier, while
      // leaving the key out keeps them.
      s.areas.clear();
      const json &list = get_list(j["areas"], "areas");
      for (size_t i = 0; i < list.size(); ++i) {
        const std::string f = "areas[" + std::to_string(i) + "]";
        const json &ja = list[i];
        only_keys(ja, f, {"name", "points", "types", "sensitivity", "min", "max", "moving_only", "center_point"});
        area_setting a;
        if (!ja.contains("points")) throw std::invalid_argument(f + ".points: missing");
        a.points = get_points(ja["points"], f + ".points");
        if (ja.contains("name")) a.name = get_string(ja["name"], f + ".name");
        if (ja.contains("types")) {
          const json &t = ja["types"];
          // A list, a number and a text are all brought to the comma form that parse_types reads.
          // ["car", "bus"] becomes "car,bus,", and the last comma is harmless because split drops
          // empty pieces.
          std::string joined;
          if (t.is_array()) {
            for (size_t k = 0; k < t.size(); ++k)
              joined += get_string(t[k], f + ".types[" + std::to_string(k) + "]") + ",";
          } else if (t.is_number()) {
            joined = std::to_string(get_int(t, f + ".types", 1, static_cast<int>(kAllTypes)));
          } else {
            joined = get_string(t, f + ".types");
          }
          try {
            a.object_types = parse_types(joined);
          } catch (const std::invalid_argument &e) {
            // Adds the field to the message. The outer handler then adds the file name, so the
            // user sees both.
            throw std::invalid_argument(f + ".types: " + e.what());
          }
        }
        if (ja.contains("sensitivity")) a.sensitivity = get_int(ja["sensitivity"], f + ".sensitivity", 0, 4);
        if (ja.contains("min")) a.min_size = get_pair(ja["min"], f + ".min");
        if (ja.contains("max")) a.max_size = get_pair(ja["max"], f + ".max");
        if (ja.contains("moving_only")) a.moving_only = get_bool(ja["moving_only"], f + ".moving_only");
        if (ja.contains("center_point")) a.center_point = get_bool(ja["center_point"], f + ".center_point");
        s.areas.push_back(a);
      }
    }
    if (j.contains("masks")) {
      s.masks.clear();
      const json &list = get_list(j["masks"], "masks");
      for (size_t i = 0; i < list.size(); ++i) {
        const std::string f = "masks[" + std::to_string(i) + "]";
        only_keys(list[i], f, {"points"});
        if (!list[i].contains("points")) throw std::invalid_argument(f + ".points: missing");
        s.masks.push_back(mask_setting{get_points(list[i]["points"], f + ".points")});
      }
    }
    if (j.contains("lines")) {
      s.lines.clear();
      const json &list = get_list(j["lines"], "lines");
      for (size_t i = 0; i < list.size(); ++i) {
        const std::string f = "lines[" + std::to_string(i) + "]";
        only_keys(list[i], f, {"name", "points"});
        if (!list[i].contains("points")) throw std::invalid_argument(f + ".points: missing");
        auto pts = get_points(list[i]["points"], f + ".points");
        if (pts.size() != 2) field_error(f + ".points", "two points", list[i]["points"]);
        line_setting l;
        l.a = pts[0];
        l.b = pts[1];
        if (list[i].contains("name")) l.name = get_string(list[i]["name"], f + ".name");
        s.lines.push_back(l);
      }
    }
  } catch (const std::invalid_argument &e) {
    throw std::invalid_argument("settings file '" + path + "': " + e.what());
  }
}

// Applies to settings from either source. A count above these limits would run past the fixed
// arrays that to_rule and to_mask fill.
void validate(const settings &s) {
  if (s.areas.size() > FP_MAX_AREAS) throw std::invalid_argument("at most 4 areas");
  if (s.masks.size() > FP_MAX_MASKS) throw std::invalid_argument("at most 4 masks");
  for (auto &a : s.areas) {
    if (a.points.size() < 3 || a.points.size() > FP_MAX_POINTS)
      throw std::invalid_argument("an area needs 3 to 20 points");
    if (a.sensitivity < 0 || a.sensitivity > 4) throw std::invalid_argument("sensitivity must be 0 to 4");
  }
  for (auto &m : s.masks)
    if (m.points.size() < 3 || m.points.size() > 4) throw std::invalid_argument("a mask needs 3 or 4 points");
  // Only ratios can be checked here, since pixel limits depend on a frame size this function does
  // not get. Negative values have already been refused by the readers.
  if (s.coords == units::ratio) {
    auto check = [](const point &p) {
      if (p.x > 1.0 || p.y > 1.0) throw std::invalid_argument("ratio coordinates must lie in 0 … 1 (use --pixels)");
    };
    for (auto &l : s.lines) check(l.a), check(l.b);
    for (auto &a : s.areas) for (auto &p : a.points) check(p);
    for (auto &m : s.masks) for (auto &p : m.points) check(p);
  }
}

// Finds the smallest number of halvings that brings the frame within the limits, or -1 if three
// are not enough. 1920 by 1080 needs 2, giving 480 by 270; 4096 wide is still 512 after three and
// gives -1.
int analysis_shift(int width, int height) {
  for (int s = 0; s <= 3; ++s) {
    long w = width >> s, h = height >> s;
    if (w <= 480 && h <= 480 && w * h <= 230400) return s;
  }
  return -1;
}

fp_rule to_rule(const area_setting &a, units u, int width, int height) {
  fp_rule r;
  // Clears the whole structure first, so the point slots beyond point_count hold zeros and not
  // leftover memory.
  std::memset(&r, 0, sizeof r);
  for (size_t i = 0; i < a.points.size(); ++i) {
    r.points[i].x = ratio(a.points[i].x, u, width);
    r.points[i].y = ratio(a.points[i].y, u, height);
  }
  r.point_count = static_cast<int32_t>(a.points.size());
  r.sensitivity = a.sensitivity;
  r.object_types = a.object_types;
  r.min_width = ratio(a.min_size.x, u, width);
  r.min_height = ratio(a.min_size.y, u, height);
  // Without a maximum the full frame is the limit, written in the unit of the other values: 1
  // becomes 1000/1000, and 1920 pixels become 1920/1920.
  point max = a.max_size ? *a.max_size : (u == units::ratio ? point{1, 1} : point{double(width), double(height)});
  r.max_width = ratio(max.x, u, width);
  r.max_height = ratio(max.y, u, height);
  r.moving_only = a.moving_only ? 1 : 0;
  r.center_point = a.center_point ? 1 : 0;
  return r;
}

fp_mask to_mask(const mask_setting &m, units u, int width, int height) {
  fp_mask k;
  std::memset(&k, 0, sizeof k);
  // Masks are expressed on the reduced picture, not on the full frame. When no shift fits, the
  // largest one, 3, is used so that the conversion still has a defined scale.
  const int shift = analysis_shift(width, height) < 0 ? 3 : analysis_shift(width, height);
  // Clearing the lowest bit makes both sides even, so a reduced height of 135 counts as 134.
  const double aw = (width >> shift) & ~1, ah = (height >> shift) & ~1;
  for (size_t i = 0; i < m.points.size(); ++i) {
    // Both units end on the same grid: at 1920 wide the shift is 2 and the grid 480, so the ratio
    // 0.5 gives 0.5 * 480 = 240 and pixel 960 gives 960 / 4 = 240.
    double x = u == units::ratio ? m.points[i].x * aw : m.points[i].x / (1 << shift);
    double y = u == units::ratio ? m.points[i].y * ah : m.points[i].y / (1 << shift);
    k.points[i].x = fp_ratio{clamp16(x), static_cast<int16_t>(aw)};
    k.points[i].y = fp_ratio{clamp16(y), static_cast<int16_t>(ah)};
  }
  k.point_count = static_cast<uint32_t>(m.points.size());
  return k;
}

}  // namespace camera_sim
