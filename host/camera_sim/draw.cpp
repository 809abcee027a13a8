#include "draw.h"

#include <algorithm>
#include <cmath>

#include "report.h"
#include "sim_run.h"

namespace camera_sim {

namespace {

int px(const fp_ratio &r, int ref) { return r.denominator == 0 ? 0 : r.numerator * ref / r.denominator; }

// A point of a polygon or line: ratio 1 is the last column or row, not one past it.
int px_point(const fp_ratio &r, int ref) {
  const int v = px(r, ref);
  return v < 0 ? 0 : v >= ref ? ref - 1 : v;
}

const uint32_t kAreaColour = 0xFFFF00, kMaskColour = 0xFF00FF, kLineColour = 0x00FFFF;

}  // namespace

// Draws the frame's areas, lines, masks, tracks, event boxes with their labels and a legend.
void annotate_frame(canvas &c, const settings &s, const analytics &an, const fp_result *results, const fp_track *tracks,
                    const std::map<const fp_result *, int> &mask_of, const std::vector<std::string> &class_names) {
  const int width = c.width, height = c.height;
  const int scale = canvas::font_scale(width, height), thick = scale + 1;
  for (size_t i = 0; i < s.areas.size(); ++i) {
    fp_rule r = to_rule(s.areas[i], s.coords, width, height);
    std::vector<std::pair<int, int>> pts;
    for (int k = 0; k < r.point_count; ++k)
      pts.emplace_back(px_point(r.points[k].x, width), px_point(r.points[k].y, height));
    c.polygon(pts, kAreaColour, scale);
  }
  for (size_t i = 0; i < s.masks.size(); ++i) {
    fp_rule r;  // the mask's vertices as the user gave them, in picture coordinates
    area_setting a;
    a.points = s.masks[i].points;
    r = to_rule(a, s.coords, width, height);
    std::vector<std::pair<int, int>> pts;
    for (int k = 0; k < r.point_count; ++k)
      pts.emplace_back(px_point(r.points[k].x, width), px_point(r.points[k].y, height));
    c.polygon(pts, kMaskColour, scale);
  }
  for (auto &l : an.lines()) {
    auto clampi = [](double v, int ref) { int i = static_cast<int>(std::lround(v)); return i < 0 ? 0 : i >= ref ? ref - 1 : i; };
    c.line(clampi(l.ax, width), clampi(l.ay, height), clampi(l.bx, width), clampi(l.by, height), kLineColour, thick);
    c.label(clampi(l.ax, width), clampi(l.ay, height), l.name, kLineColour, scale);
  }
  for (const fp_track *t = tracks; t; t = t->next) {
    const uint32_t col = track_colour(t->track_id);
    if (t->point_count > 0) {  // every track, reported or not: a thin box
      const fp_rect &last = t->points[std::min(t->point_count, FP_TRACK_POINTS) - 1];
      c.rect(px(last.x, width), px(last.y, height), px(last.w, width), px(last.h, height), col, 1);
    }
    for (int i = 1; i < t->point_count && i < FP_TRACK_POINTS; ++i) {
      const fp_rect &a = t->points[i - 1], &b = t->points[i];
      c.line(px(a.x, width) + px(a.w, width) / 2, px(a.y, height) + px(a.h, height) - 1,
             px(b.x, width) + px(b.w, width) / 2, px(b.y, height) + px(b.h, height) - 1, col, scale);
    }
  }
  for (const fp_result *r = results; r; r = r->next) {
    const bool face = r->type == OBJ_FACE;
    const int id = face ? r->u.face.track_id : r->u.object.track_id;
    const uint32_t col = face ? 0xFFFFFF : track_colour(id);
    const int x = px(r->rect.x, width), y = px(r->rect.y, height);
    c.outlined_rect(x, y, px(r->rect.w, width), px(r->rect.h, height), col, thick);
    const unsigned score = face ? r->u.face.score : r->u.object.score;
    std::string label = "#" + std::to_string(id) + " " + (face ? std::string("face") : object_type_name(r->type)) +
                        " " + std::to_string((score + 5) / 10) + "%";
    auto m = mask_of.find(r);
    if (m != mask_of.end()) label += " " + mask_class_name(class_names, m->second);
    const int h = canvas::text_height(scale) + 2 * (scale + 1);
    c.label(x, y - h >= 0 ? y - h : y + px(r->rect.h, height), label, col, scale);
  }
  // Legend: what each colour stands for, top right.
  std::vector<std::pair<std::string, uint32_t>> keys;
  if (!s.areas.empty()) keys.emplace_back("area", kAreaColour);
  if (!s.masks.empty()) keys.emplace_back("mask", kMaskColour);
  if (!an.lines().empty()) keys.emplace_back("line", kLineColour);
  keys.emplace_back("face", 0xFFFFFF);
  keys.emplace_back("track: #id type score", track_colour(1));
  int w = 0;
  for (auto &k : keys) w = std::max(w, canvas::text_width(k.first, scale));
  if (4 * (w + 4 * scale + 6) > 3 * width) return;  // a picture this small keeps its pixels
  int y = 2;
  const int x = width - w - 4 * scale - 6;
  for (auto &k : keys) y += c.label(x, y, k.first, k.second, scale) + 1;
}

}  // namespace camera_sim
