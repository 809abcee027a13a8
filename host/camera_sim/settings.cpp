#include "settings.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace camera_sim {

namespace {

std::vector<std::string> split(const std::string &s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  std::istringstream in(s);
  while (std::getline(in, cur, sep))
    if (!cur.empty()) out.push_back(cur);
  return out;
}

std::string trim(const std::string &s) {
  size_t b = s.find_first_not_of(" \t"), e = s.find_last_not_of(" \t");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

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

point json_pair(const nlohmann::json &j, const char *what) {
  if (!j.is_array() || j.size() != 2 || !j[0].is_number() || !j[1].is_number())
    throw std::invalid_argument(std::string("settings: ") + what + " must be [x, y]");
  point p{j[0].get<double>(), j[1].get<double>()};
  if (p.x < 0 || p.y < 0) throw std::invalid_argument(std::string("settings: negative ") + what);
  return p;
}

std::vector<point> json_points(const nlohmann::json &j) {
  if (!j.is_array()) throw std::invalid_argument("settings: points must be a list of [x, y]");
  std::vector<point> out;
  for (auto &p : j) out.push_back(json_pair(p, "point"));
  return out;
}

int16_t clamp16(double v) {
  double r = std::floor(v + 0.5);
  if (r > 32767) r = 32767;
  if (r < -32768) r = -32768;
  return static_cast<int16_t>(r);
}

// A coordinate as a ratio of `ref`: ratios keep three decimals over 1000,
// pixels are numerators over the frame size itself.
fp_ratio ratio(double v, units u, int ref) {
  if (u == units::pixels) return fp_ratio{clamp16(v), static_cast<int16_t>(ref)};
  return fp_ratio{clamp16(v * 1000.0), 1000};
}

}  // namespace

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
      unsigned long v = std::strtoul(name.c_str(), &end, 0);
      if (name.empty() || *end != '\0' || v == 0 || v > 127)
        throw std::invalid_argument("unknown object type '" + name + "'");
      bits |= static_cast<uint32_t>(v);
    }
  }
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
    std::string val = kv.find('=') == std::string::npos ? "" : kv.substr(kv.find('=') + 1);
    if (key == "types") a.object_types = parse_types(val);
    else if (key == "sens") a.sensitivity = static_cast<int>(number(val, "sensitivity"));
    else if (key == "min") a.min_size = pair(val, "min size");
    else if (key == "max") a.max_size = pair(val, "max size");
    else if (key == "moving" && val.empty()) a.moving_only = true;
    else if (key == "center" && val.empty()) a.center_point = true;
    else throw std::invalid_argument("unknown area setting '" + kv + "'");
  }
  return a;
}

mask_setting parse_mask(const std::string &text) { return mask_setting{points(trim(text))}; }

void load_settings_file(const std::string &path, settings &s) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open settings file '" + path + "'");
  nlohmann::json j;
  try {
    in >> j;
  } catch (const nlohmann::json::exception &e) {
    throw std::invalid_argument("settings file '" + path + "': " + e.what());
  }
  try {
    if (j.contains("models")) s.model_dir = j.at("models").get<std::string>();
    if (j.contains("units")) {
      std::string u = j.at("units").get<std::string>();
      if (u != "ratio" && u != "pixels") throw std::invalid_argument("settings: units must be \"ratio\" or \"pixels\"");
      s.coords = u == "ratio" ? units::ratio : units::pixels;
    }
    if (j.contains("areas")) {
      s.areas.clear();
      for (auto &ja : j.at("areas")) {
        area_setting a;
        a.points = json_points(ja.at("points"));
        if (ja.contains("types")) {
          auto &t = ja.at("types");
          std::string joined;
          if (t.is_array())
            for (auto &n : t) joined += n.get<std::string>() + ",";
          else
            joined = t.is_number() ? std::to_string(t.get<unsigned>()) : t.get<std::string>();
          a.object_types = parse_types(joined);
        }
        if (ja.contains("sensitivity")) a.sensitivity = ja.at("sensitivity").get<int>();
        if (ja.contains("min")) a.min_size = json_pair(ja.at("min"), "min");
        if (ja.contains("max")) a.max_size = json_pair(ja.at("max"), "max");
        a.moving_only = ja.value("moving_only", false);
        a.center_point = ja.value("center_point", false);
        s.areas.push_back(a);
      }
    }
    if (j.contains("masks")) {
      s.masks.clear();
      for (auto &jm : j.at("masks")) s.masks.push_back(mask_setting{json_points(jm.at("points"))});
    }
  } catch (const nlohmann::json::exception &e) {
    throw std::invalid_argument("settings file '" + path + "': " + e.what());
  }
}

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
  if (s.coords == units::ratio) {
    auto check = [](const point &p) {
      if (p.x > 1.0 || p.y > 1.0) throw std::invalid_argument("ratio coordinates must lie in 0 … 1 (use --pixels)");
    };
    for (auto &a : s.areas) for (auto &p : a.points) check(p);
    for (auto &m : s.masks) for (auto &p : m.points) check(p);
  }
}

int analysis_shift(int width, int height) {
  for (int s = 0; s <= 3; ++s) {
    long w = width >> s, h = height >> s;
    if (w <= 480 && h <= 480 && w * h <= 230400) return s;
  }
  return -1;
}

fp_rule to_rule(const area_setting &a, units u, int width, int height) {
  fp_rule r;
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
  const int shift = analysis_shift(width, height) < 0 ? 3 : analysis_shift(width, height);
  const double aw = (width >> shift) & ~1, ah = (height >> shift) & ~1;
  for (size_t i = 0; i < m.points.size(); ++i) {
    double x = u == units::ratio ? m.points[i].x * aw : m.points[i].x / (1 << shift);
    double y = u == units::ratio ? m.points[i].y * ah : m.points[i].y / (1 << shift);
    k.points[i].x = fp_ratio{clamp16(x), static_cast<int16_t>(aw)};
    k.points[i].y = fp_ratio{clamp16(y), static_cast<int16_t>(ah)};
  }
  k.point_count = static_cast<uint32_t>(m.points.size());
  return k;
}

}  // namespace camera_sim
