#include "draw.h"

#include <algorithm>
#include <cmath>
#include <cstring>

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

const uint32_t kAreaColour = 0xFFFF00, kMaskColour = 0xFF00FF, kLineColour = 0x00FFFF, kFaceColour = 0xFFFFFF;
const uint32_t kBandColour = 0x202020, kBandText = 0xFFFFFF;
const char *const kEllipsis = "\xE2\x80\xA6";

// A label to place: its texts from the fullest to the shortest, and the box
// it belongs beside.
struct label_request {
  drawn_label::kind_t kind;
  std::vector<std::string> texts;
  int ax, ay, aw, ah;
  uint32_t bg;
  bool inside_first;  // an area's name: inside its top-left corner first
};

bool overlaps(const drawn_label &a, int x, int y, int w, int h) {
  return x < a.x + a.w && a.x < x + w && y < a.y + a.h && a.y < y + h;
}

// A name and shorter forms of it: the first half and a third, each ended by an ellipsis.
std::vector<std::string> name_forms(const std::string &name) {
  std::vector<std::string> out{name};
  // Cut at a character boundary (UTF-8 continuation bytes are 10xxxxxx).
  auto cut = [&](size_t n) {
    while (n > 0 && n < name.size() && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
    return name.substr(0, n) + kEllipsis;
  };
  for (size_t n : {name.size() / 2, name.size() / 3})
    if (n >= 1 && n + 1 < name.size()) out.push_back(cut(n));
  return out;
}

// Places each label where it overlaps no label placed before it, inside the
// frame: beside its box in one of a few positions, with the full text first,
// then the shorter forms; for the shortest form, then, on a widening ring of
// positions around the box. A label with no free place is left out.
class label_placer {
 public:
  label_placer(int w, int h, int font_px, std::vector<drawn_label> &placed)
      : w_(w), h_(h), px_(font_px), placed_(placed) {}

  bool place(const label_request &r) {
    const int lh = canvas::label_height(px_);
    if (lh > h_) return false;
    for (size_t k = 0; k < r.texts.size(); ++k) {
      const int lw = canvas::label_width(r.texts[k], px_);
      if (lw > w_) continue;
      const int xs[] = {r.ax, r.ax, r.ax, r.ax + r.aw - lw, r.ax + r.aw - lw, r.ax + r.aw, r.ax - lw, r.ax};
      const int ys[] = {r.ay - lh, r.ay + r.ah, r.ay, r.ay - lh, r.ay + r.ah, r.ay, r.ay, r.ay + r.ah - lh};
      const int order_outside[] = {0, 1, 2, 3, 4, 5, 6, 7}, order_inside[] = {2, 7, 0, 1, 3, 4, 5, 6};
      for (int i : r.inside_first ? order_inside : order_outside)
        if (try_at(r, k, xs[i], ys[i], lw, lh)) return true;
      if (k + 1 < r.texts.size()) continue;
      for (int ring = 1; ring <= 12; ++ring)
        for (int dy = -ring; dy <= ring; ++dy)
          for (int dx = -ring; dx <= ring; ++dx)
            if ((std::abs(dx) == ring || std::abs(dy) == ring) &&
                try_at(r, k, r.ax + dx * lh, r.ay - lh + dy * lh, lw, lh))
              return true;
    }
    return false;
  }

 private:
  bool try_at(const label_request &r, size_t k, int x, int y, int lw, int lh) {
    x = std::max(0, std::min(x, w_ - lw));
    y = std::max(0, std::min(y, h_ - lh));
    for (const drawn_label &p : placed_)
      if (overlaps(p, x, y, lw, lh)) return false;
    drawn_label d;
    d.kind = r.kind;
    d.text = r.texts[k];
    d.shortened = k > 0;
    d.colour = r.bg;
    d.x = x;
    d.y = y;
    d.w = lw;
    d.h = lh;
    placed_.push_back(std::move(d));
    return true;
  }

  int w_, h_, px_;
  std::vector<drawn_label> &placed_;
};

// The picture grows to w × h (w ≥ its width, h ≥ its height), the frame's
// rows kept at the top left, the new column (if any) in the band's colour.
void grow(canvas &c, int w, int h) {
  const int ow = c.width, oh = c.height;
  c.bgr.resize(static_cast<size_t>(w) * h * 3);
  if (w != ow) {
    // Backwards: a row's new place starts at or after its old one.
    for (int y = oh - 1; y > 0; --y)
      std::memmove(c.bgr.data() + static_cast<size_t>(y) * w * 3, c.bgr.data() + static_cast<size_t>(y) * ow * 3,
                   static_cast<size_t>(ow) * 3);
  }
  c.width = w;
  c.height = h;
  c.clip_w = c.clip_h = 0;
  if (w != ow) c.fill(ow, 0, w - ow, oh, kBandColour);
}

struct legend_key {
  std::string text;
  uint32_t colour;
};

// The legend's keys in rows across the band: a swatch, then the text.
struct legend_layout {
  int rows = 0, x = 0, y = 0, w = 0, h = 0;
  std::vector<std::pair<int, int>> at;  // each key's swatch position
};

legend_layout lay_out_legend(const std::vector<legend_key> &keys, int width, int font_px, int band_y) {
  legend_layout l;
  const int margin = canvas::label_pad(font_px) + 2, row_h = canvas::label_height(font_px);
  const int swatch = font_px, gap = font_px;
  int x = margin, y = band_y + margin, right = 0;
  for (size_t i = 0; i < keys.size(); ++i) {
    const int kw = swatch + canvas::label_pad(font_px) + canvas::text_width(keys[i].text, font_px);
    if (margin + kw + margin > width) return legend_layout();  // a picture this narrow has no legend
    if (x > margin && x + kw + margin > width) {
      x = margin;
      y += row_h;
    }
    l.at.emplace_back(x, y);
    right = std::max(right, x + kw);
    x += kw + gap;
  }
  l.rows = keys.empty() ? 0 : (y - band_y - margin) / row_h + 1;
  l.x = margin;
  l.y = band_y + margin;
  l.w = right - margin;
  l.h = l.rows * row_h;
  return l;
}

// The band as last drawn, reused while the keys and size stay the same.
struct band_cache {
  std::vector<legend_key> keys;
  int width = 0, band_h = 0, font_px = 0;
  legend_layout legend;
  std::vector<uint8_t> pixels;
};

bool same_keys(const std::vector<legend_key> &a, const std::vector<legend_key> &b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].text != b[i].text || a[i].colour != b[i].colour) return false;
  return true;
}

void draw_arrow(canvas &c, double x0, double y0, double nx, double ny, int length, int thick, drawn_arrow &a) {
  const double tx = x0 + nx * length, ty = y0 + ny * length;
  a.x0 = static_cast<int>(std::lround(x0));
  a.y0 = static_cast<int>(std::lround(y0));
  a.x1 = static_cast<int>(std::lround(tx));
  a.y1 = static_cast<int>(std::lround(ty));
  c.line(a.x0, a.y0, a.x1, a.y1, kLineColour, thick);
  // The head: two strokes back from the tip, 30 degrees either side.
  const double head = std::max(3.0, length * 0.4), cs = std::cos(0.5236), sn = std::sin(0.5236);
  for (int side : {-1, 1}) {
    const double bx = -nx * cs + side * -ny * sn, by = -ny * cs + side * nx * sn;
    c.line(a.x1, a.y1, static_cast<int>(std::lround(tx + bx * head)), static_cast<int>(std::lround(ty + by * head)),
           kLineColour, thick);
  }
}

}  // namespace

// Draws the frame's areas, privacy masks, lines, tracks, event boxes, the
// labels and the legend band.
void annotate_frame(canvas &c, const settings &s, const analytics &an, const fp_result *results, const fp_track *tracks,
                    const std::map<const fp_result *, int> &mask_of, const std::vector<std::string> &class_names,
                    annotation_layout *layout) {
  thread_local annotation_layout own;
  thread_local std::vector<label_request> requests;
  thread_local band_cache band;
  annotation_layout &L = layout ? *layout : own;
  L.labels.clear();
  L.arrows.clear();
  L.dropped = 0;
  requests.clear();

  const int width = c.width, height = c.height;
  const int scale = canvas::font_scale(width, height), thick = scale + 1, font_px = canvas::font_size(width, height);

  // The legend: what each colour stands for; laid out again only when the
  // keys or the size change.
  thread_local std::vector<legend_key> keys;
  thread_local legend_layout legend;
  thread_local int legend_for[4] = {-1, -1, -1, -1};  // width, height, text size, which keys
  const bool areas = !s.areas.empty(), masks = !s.masks.empty(), lines = !an.lines().empty();
  const int which = areas | masks << 1 | lines << 2;
  if (legend_for[0] != width || legend_for[1] != height || legend_for[2] != font_px || legend_for[3] != which) {
    keys.clear();
    if (areas) keys.push_back({"area", kAreaColour});
    if (masks) keys.push_back({"privacy mask", kMaskColour});
    if (lines) keys.push_back({"counting line, arrow to the forward side", kLineColour});
    keys.push_back({"face: #track score, face mask class", kFaceColour});
    keys.push_back({"track: #id type score", track_colour(1)});
    legend = lay_out_legend(keys, width + (width & 1), font_px, height);
    legend_for[0] = width, legend_for[1] = height, legend_for[2] = font_px, legend_for[3] = which;
  }
  int band_h = legend.rows > 0 ? legend.h + 2 * (canvas::label_pad(font_px) + 2) : 0;
  if ((height + band_h) & 1) ++band_h;
  grow(c, width + (width & 1), height + band_h);
  L.scene_width = width;
  L.scene_height = height;
  L.band_y = height;
  L.band_h = band_h;
  L.legend_x = legend.x;
  L.legend_y = legend.y;
  L.legend_w = legend.w;
  L.legend_h = legend.h;

  c.clip_w = width;
  c.clip_h = height;
  for (size_t i = 0; i < s.areas.size(); ++i) {
    fp_rule r = to_rule(s.areas[i], s.coords, width, height);
    std::vector<std::pair<int, int>> pts;
    int x0 = width, y0 = height, x1 = 0, y1 = 0;
    for (int k = 0; k < r.point_count; ++k) {
      pts.emplace_back(px_point(r.points[k].x, width), px_point(r.points[k].y, height));
      x0 = std::min(x0, pts.back().first), y0 = std::min(y0, pts.back().second);
      x1 = std::max(x1, pts.back().first), y1 = std::max(y1, pts.back().second);
    }
    c.polygon(pts, kAreaColour, scale);
    const std::string name = s.areas[i].name.empty() ? "area" + std::to_string(i) : s.areas[i].name;
    requests.push_back({drawn_label::area, name_forms(name), x0 + scale, y0 + scale, x1 - x0, y1 - y0, kAreaColour, true});
  }
  for (size_t i = 0; i < s.masks.size(); ++i) {
    area_setting a;  // the mask's vertices as the user gave them, in picture coordinates
    a.points = s.masks[i].points;
    const fp_rule r = to_rule(a, s.coords, width, height);
    std::vector<std::pair<int, int>> pts;
    int x0 = width, y0 = height, x1 = 0, y1 = 0;
    for (int k = 0; k < r.point_count; ++k) {
      pts.emplace_back(px_point(r.points[k].x, width), px_point(r.points[k].y, height));
      x0 = std::min(x0, pts.back().first), y0 = std::min(y0, pts.back().second);
      x1 = std::max(x1, pts.back().first), y1 = std::max(y1, pts.back().second);
    }
    c.polygon(pts, kMaskColour, scale);
    const std::string name = s.masks.size() > 1 ? "privacy mask " + std::to_string(i + 1) : "privacy mask";
    requests.push_back({drawn_label::privacy_mask, {name}, x0 + scale, y0 + scale, x1 - x0, y1 - y0, kMaskColour, true});
  }
  for (auto &l : an.lines()) {
    auto clampi = [](double v, int ref) { int i = static_cast<int>(std::lround(v)); return i < 0 ? 0 : i >= ref ? ref - 1 : i; };
    const int ax = clampi(l.ax, width), ay = clampi(l.ay, height), bx = clampi(l.bx, width), by = clampi(l.by, height);
    c.line(ax, ay, bx, by, kLineColour, thick);
    // The analytics count a crossing forward when the foot point goes from
    // the side where (b − a) × (p − a) > 0 to the side where it is < 0: the
    // arrow takes the normal (dy, −dx) of the line's direction (dx, dy).
    const double dx = l.bx - l.ax, dy = l.by - l.ay, len = std::hypot(dx, dy);
    if (len > 0) {
      L.arrows.emplace_back();
      L.arrows.back().line = l.name;
      const int arrow = std::max(2 * font_px, static_cast<int>(std::min(len / 3, 3.0 * font_px)));
      draw_arrow(c, (ax + bx) / 2.0, (ay + by) / 2.0, dy / len, -dx / len, arrow, thick, L.arrows.back());
    }
    // The name a quarter of the way from the first point.
    const int nx = static_cast<int>(std::lround(ax + (bx - ax) * 0.25)), ny = static_cast<int>(std::lround(ay + (by - ay) * 0.25));
    requests.push_back({drawn_label::line, name_forms(l.name), nx + thick, ny, 0, 0, kLineColour, false});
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
    const uint32_t col = face ? kFaceColour : track_colour(id);
    const int x = px(r->rect.x, width), y = px(r->rect.y, height), w = px(r->rect.w, width), h = px(r->rect.h, height);
    c.outlined_rect(x, y, w, h, col, thick);
    const unsigned score = face ? r->u.face.score : r->u.object.score;
    const std::string tag = "#" + std::to_string(id), pct = std::to_string((score + 5) / 10) + "%";
    label_request q{drawn_label::event, {}, x, y, w, h, col, false};
    auto m = mask_of.find(r);
    if (face && m != mask_of.end()) {
      const std::string cls = mask_class_name(class_names, m->second);
      q.texts = {tag + " face " + pct + ", face mask: " + cls, tag + " face mask: " + cls, tag + " " + cls, tag};
    } else {
      const std::string type = face ? std::string("face") : object_type_name(r->type);
      q.texts = {tag + " " + type + " " + pct, tag + " " + type, tag};
    }
    requests.push_back(std::move(q));
  }
  label_placer placer(width, height, font_px, L.labels);
  for (const label_request &q : requests) L.dropped += placer.place(q) ? 0 : 1;
  for (const drawn_label &d : L.labels) c.label(d.x, d.y, d.text, d.colour, font_px);
  c.clip_w = c.clip_h = 0;

  // The band: drawn once, then copied while the keys and the size stay.
  uint8_t *band_px = c.bgr.data() + static_cast<size_t>(height) * c.width * 3;
  const size_t band_bytes = static_cast<size_t>(band_h) * c.width * 3;
  if (band.width != c.width || band.band_h != band_h || band.font_px != font_px || !same_keys(band.keys, keys)) {
    c.fill(0, height, c.width, band_h, kBandColour);
    for (size_t i = 0; i < legend.at.size(); ++i) {
      const int x = legend.at[i].first, y = legend.at[i].second, pad = canvas::label_pad(font_px);
      const int sw = font_px, sy = y + (canvas::label_height(font_px) - sw) / 2;
      c.fill(x, sy, sw, sw, keys[i].colour);
      c.text(x + sw + pad, y + pad, keys[i].text, kBandText, font_px);
    }
    band.keys = keys;
    band.width = c.width;
    band.band_h = band_h;
    band.font_px = font_px;
    band.pixels.assign(band_px, band_px + band_bytes);
  } else if (band_bytes) {
    std::memcpy(band_px, band.pixels.data(), band_bytes);
  }
}

}  // namespace camera_sim
