// The drawing of annotated frames, in the process: the legend band below the
// frame, names of areas, lines and privacy masks, labels that never overlap,
// the counting lines' arrows against the analytics' forward direction, and
// the FreeType text.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "analytics.h"
#include "annotate.h"
#include "draw.h"
#include "report.h"
#include "settings.h"
#include "text.h"

namespace {

using camera_sim::annotation_layout;
using camera_sim::canvas;
using camera_sim::drawn_label;

// A scene with no flat part: every pixel differs from its neighbours.
canvas scene(int w, int h) {
  canvas c;
  c.width = w;
  c.height = h;
  c.bgr.resize(static_cast<size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int k = 0; k < 3; ++k)
        c.bgr[(static_cast<size_t>(y) * w + x) * 3 + k] = static_cast<uint8_t>((x * 7 + y * 13 + k * 50) & 0x7F);
  return c;
}

uint32_t rgb_at(const canvas &c, int x, int y) {
  const uint8_t *q = c.bgr.data() + (static_cast<size_t>(y) * c.width + x) * 3;
  return (uint32_t(q[2]) << 16) | (uint32_t(q[1]) << 8) | q[0];
}

fp_ratio ratio(int n, int d) { return fp_ratio{static_cast<int16_t>(n), static_cast<int16_t>(d)}; }

// Results as the library lists them, boxes in frame pixels.
struct result_list {
  std::vector<fp_result> r;
  void add(uint32_t type, int id, int x, int y, int w, int h, int fw, int fh, unsigned score = 873) {
    fp_result e;
    std::memset(&e, 0, sizeof e);
    e.type = type;
    e.rect = fp_rect{ratio(x, fw), ratio(y, fh), ratio(w, fw), ratio(h, fh)};
    if (type == OBJ_FACE) {
      e.u.face.score = score;
      e.u.face.track_id = id;
    } else {
      e.u.object.class_bits = type;
      e.u.object.score = score;
      e.u.object.track_id = id;
    }
    r.push_back(e);
  }
  const fp_result *head() {
    for (size_t i = 0; i + 1 < r.size(); ++i) r[i].next = &r[i + 1];
    if (!r.empty()) r.back().next = nullptr;
    return r.empty() ? nullptr : &r[0];
  }
};

camera_sim::area_setting area(const std::string &name, double x0, double y0, double x1, double y1) {
  camera_sim::area_setting a;
  a.name = name;
  a.points = {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
  return a;
}

camera_sim::line_setting line(const std::string &name, double ax, double ay, double bx, double by) {
  camera_sim::line_setting l;
  l.name = name;
  l.a = {ax, ay};
  l.b = {bx, by};
  return l;
}

bool meet(const drawn_label &a, const drawn_label &b) {
  return a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;
}

// Every label inside the frame, clear of the legend band, and of every other label.
void expect_apart(const annotation_layout &L) {
  for (size_t i = 0; i < L.labels.size(); ++i) {
    const drawn_label &a = L.labels[i];
    SCOPED_TRACE(a.text);
    EXPECT_GE(a.x, 0);
    EXPECT_GE(a.y, 0);
    EXPECT_LE(a.x + a.w, L.scene_width);
    EXPECT_LE(a.y + a.h, L.scene_height);
    EXPECT_LE(a.y + a.h, L.band_y) << "above the band";
    EXPECT_FALSE(a.x < L.legend_x + L.legend_w && L.legend_x < a.x + a.w && a.y < L.legend_y + L.legend_h &&
                 L.legend_y < a.y + a.h)
        << "clear of the legend";
    for (size_t j = i + 1; j < L.labels.size(); ++j)
      EXPECT_FALSE(meet(a, L.labels[j])) << "overlaps '" << L.labels[j].text << "'";
  }
}

const drawn_label *find_label(const annotation_layout &L, drawn_label::kind_t kind, const std::string &text) {
  for (auto &l : L.labels)
    if (l.kind == kind && l.text == text) return &l;
  return nullptr;
}

// Pixels of the label's tab: its colour, and text in the contrasting colour.
void expect_tab_drawn(const canvas &c, const canvas &before, const drawn_label &l) {
  size_t differ = 0, tab = 0, ink = 0;
  const uint32_t text = camera_sim::contrast_colour(l.colour);
  for (int y = l.y; y < l.y + l.h; ++y)
    for (int x = l.x; x < l.x + l.w; ++x) {
      differ += rgb_at(c, x, y) != rgb_at(before, x, y);
      tab += rgb_at(c, x, y) == l.colour;
      ink += rgb_at(c, x, y) == text;
    }
  const size_t all = static_cast<size_t>(l.w) * l.h;
  EXPECT_GT(differ * 10, all * 9) << l.text << ": the tab hides the scene";
  EXPECT_GT(tab * 2, all) << l.text << ": mostly its colour";
  EXPECT_GT(ink, 4 * l.text.size()) << l.text << ": its text";
}

}  // namespace

// The frame's pixels stay where they are, unchanged where nothing is drawn;
// the legend lies in a band below them; the picture's sides are even.
TEST(Annotate, LegendIsInABandBelowTheUntouchedScene) {
  struct Case {
    int w, h;
  } cases[] = {{640, 360}, {641, 361}, {320, 241}, {960, 540}};
  for (auto &k : cases) {
    SCOPED_TRACE(std::to_string(k.w) + " x " + std::to_string(k.h));
    const canvas before = scene(k.w, k.h);
    camera_sim::settings s;
    camera_sim::analytics an(s, k.w, k.h);
    canvas c = before;
    annotation_layout L;
    annotate_frame(c, s, an, nullptr, nullptr, {}, {}, &L);
    EXPECT_EQ(c.width % 2, 0);
    EXPECT_EQ(c.height % 2, 0);
    EXPECT_EQ(c.width, k.w + k.w % 2);
    EXPECT_EQ(L.scene_width, k.w);
    EXPECT_EQ(L.scene_height, k.h);
    EXPECT_EQ(L.band_y, k.h);
    EXPECT_EQ(c.height, k.h + L.band_h);
    ASSERT_GT(L.legend_w, 0);
    EXPECT_GE(L.legend_y, L.band_y) << "the legend is in the band";
    EXPECT_LE(L.legend_y + L.legend_h, c.height);
    EXPECT_LE(L.legend_x + L.legend_w, c.width);
    size_t changed = 0;
    for (int y = 0; y < k.h; ++y)
      for (int x = 0; x < k.w; ++x) changed += rgb_at(c, x, y) != rgb_at(before, x, y);
    EXPECT_EQ(changed, 0u) << "nothing to draw on the scene";
    std::set<uint32_t> colours;
    for (int y = L.legend_y; y < L.legend_y + L.legend_h; ++y)
      for (int x = L.legend_x; x < L.legend_x + L.legend_w; ++x) colours.insert(rgb_at(c, x, y));
    EXPECT_GT(colours.size(), 5u) << "swatches and anti-aliased text in the band";
    EXPECT_TRUE(colours.count(camera_sim::track_colour(1))) << "the track swatch";
    // Drawn again (the band from its cache), the picture is the same; with
    // a line, the legend gains its key.
    canvas again = before;
    annotate_frame(again, s, an, nullptr, nullptr, {}, {}, nullptr);
    EXPECT_EQ(again.bgr, c.bgr);
    camera_sim::settings with_line;
    with_line.lines = {line("gate", 0.5, 0, 0.5, 1)};
    camera_sim::analytics an_line(with_line, k.w, k.h);
    canvas lined = before;
    annotation_layout LL;
    annotate_frame(lined, with_line, an_line, nullptr, nullptr, {}, {}, &LL);
    EXPECT_TRUE(LL.legend_w > L.legend_w || LL.legend_h > L.legend_h) << "one key more";
    EXPECT_NE(std::vector<uint8_t>(lined.bgr.begin() + static_cast<long>(k.h) * lined.width * 3, lined.bgr.end()),
              std::vector<uint8_t>(c.bgr.begin() + static_cast<long>(k.h) * c.width * 3, c.bgr.end()));
  }

  // With boxes: a pixel of the scene changes only inside a box (its outline
  // one pixel out) or under a label.
  const int w = 640, h = 360;
  const canvas before = scene(w, h);
  camera_sim::settings s;
  camera_sim::analytics an(s, w, h);
  result_list r;
  r.add(OBJ_PERSON, 3, 100, 120, 60, 160, w, h);
  r.add(OBJ_CAR, 4, 400, 200, 150, 80, w, h);
  r.add(OBJ_FACE, 3, 115, 130, 30, 30, w, h);
  canvas c = before;
  annotation_layout L;
  annotate_frame(c, s, an, r.head(), nullptr, {}, {}, &L);
  ASSERT_EQ(L.labels.size(), 3u);
  size_t changed = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      if (rgb_at(c, x, y) == rgb_at(before, x, y)) continue;
      ++changed;
      bool explained = false;
      for (auto &e : r.r) {
        const int bx = e.rect.x.numerator, by = e.rect.y.numerator, bw = e.rect.w.numerator, bh = e.rect.h.numerator;
        explained = explained || (x >= bx - 1 && x <= bx + bw && y >= by - 1 && y <= by + bh);
      }
      for (auto &l : L.labels) explained = explained || (x >= l.x && x < l.x + l.w && y >= l.y && y < l.y + l.h);
      if (!explained) ADD_FAILURE() << "pixel " << x << ", " << y << " changed outside the boxes and labels";
      if (!explained) return;
    }
  EXPECT_GT(changed, 1000u) << "the boxes and labels were drawn";
}

// Names of areas, lines and privacy masks are drawn on tabs; a face's mask
// class and a privacy mask read apart.
TEST(Annotate, NamesOfAreasLinesAndPrivacyMasksAreDrawn) {
  const int w = 960, h = 540;
  camera_sim::settings s;
  s.areas = {area("people", 0, 0, 0.5, 1), area("road", 0.5, 0.55, 1, 1)};
  camera_sim::mask_setting m;
  m.points = {{0.8, 0.05}, {0.95, 0.05}, {0.95, 0.3}, {0.8, 0.3}};
  s.masks = {m};
  s.lines = {line("gate", 0.6, 0.1, 0.6, 0.9)};
  camera_sim::analytics an(s, w, h);
  result_list r;
  r.add(OBJ_FACE, 2, 200, 100, 40, 40, w, h);
  const fp_result *head = r.head();
  const std::map<const fp_result *, int> mask_of{{head, 1}};
  const canvas before = scene(w, h);
  canvas c = before;
  annotation_layout L;
  annotate_frame(c, s, an, head, nullptr, mask_of, {"no_mask", "mask"}, &L);
  expect_apart(L);
  EXPECT_EQ(L.dropped, 0u);
  struct Want {
    drawn_label::kind_t kind;
    const char *text;
  } wants[] = {{drawn_label::area, "people"},
               {drawn_label::area, "road"},
               {drawn_label::line, "gate"},
               {drawn_label::privacy_mask, "privacy mask"},
               {drawn_label::event, "#2 face 87%, face mask: mask"}};
  for (auto &want : wants) {
    SCOPED_TRACE(want.text);
    const drawn_label *l = find_label(L, want.kind, want.text);
    ASSERT_NE(l, nullptr);
    EXPECT_FALSE(l->shortened);
    expect_tab_drawn(c, before, *l);
  }
  // Inside its area, near the area's top-left corner.
  const drawn_label *road = find_label(L, drawn_label::area, "road");
  EXPECT_GE(road->x, 480);
  EXPECT_GE(road->y, 297);
  EXPECT_LT(road->y, 297 + 2 * road->h);
}

// Crowds: labels move, then shorten, and never overlap one another, the
// names, or the legend; every label is drawn or counted as left out.
TEST(Annotate, LabelsNeverOverlapOnCrowdedScenes) {
  struct Case {
    int w, h, objects;
    unsigned seed;
    int spread;  // pixels: how far apart the objects lie
  } cases[] = {{960, 540, 12, 1, 900}, {960, 540, 40, 2, 300}, {640, 360, 60, 3, 200}, {1920, 1080, 80, 4, 1800},
               {320, 240, 30, 5, 120}};
  for (auto &k : cases) {
    SCOPED_TRACE("seed " + std::to_string(k.seed));
    camera_sim::settings s;
    s.areas = {area("entrance hall", 0.05, 0.05, 0.6, 0.7), area("car park", 0.4, 0.5, 0.95, 0.95)};
    s.lines = {line("crossing", 0.5, 0.02, 0.5, 0.98), line("exit", 0.1, 0.6, 0.9, 0.62)};
    camera_sim::mask_setting m;
    m.points = {{0.7, 0.1}, {0.9, 0.1}, {0.9, 0.3}};
    s.masks = {m};
    camera_sim::analytics an(s, k.w, k.h);
    std::mt19937 rng(k.seed);
    result_list r;
    const int cx = k.w / 2, cy = k.h / 2;
    for (int i = 0; i < k.objects; ++i) {
      const int bw = 20 + static_cast<int>(rng() % 60), bh = 30 + static_cast<int>(rng() % 90);
      int x = cx - k.spread / 2 + static_cast<int>(rng() % static_cast<unsigned>(k.spread));
      int y = cy - k.spread / 3 + static_cast<int>(rng() % static_cast<unsigned>(k.spread * 2 / 3));
      x = std::max(0, std::min(x, k.w - bw));
      y = std::max(0, std::min(y, k.h - bh));
      const uint32_t types[] = {OBJ_PERSON, OBJ_CAR, OBJ_FACE, OBJ_BICYCLE};
      r.add(types[i % 4], 10 + i, x, y, bw, bh, k.w, k.h, 500 + rng() % 500);
    }
    const fp_result *head = r.head();
    std::map<const fp_result *, int> mask_of;
    for (auto &e : r.r)
      if (e.type == OBJ_FACE) mask_of[&e] = static_cast<int>(rng() % 3);
    canvas c = scene(k.w, k.h);
    annotation_layout L;
    annotate_frame(c, s, an, head, nullptr, mask_of, {"no_mask", "mask", "mask_worn_wrongly"}, &L);
    expect_apart(L);
    EXPECT_EQ(L.labels.size() + L.dropped, r.r.size() + 2 + 2 + 1) << "each label drawn or left out";
    size_t events = 0;
    for (auto &l : L.labels) events += l.kind == drawn_label::event;
    EXPECT_GT(events, 0u);
    // A label's shorter text is its track tag first: "#id ...".
    for (auto &l : L.labels)
      if (l.kind == drawn_label::event) {
        EXPECT_EQ(l.text[0], '#') << l.text;
      }
    // The names come before the events: they are always there.
    for (const char *name : {"crossing", "exit"}) {
      bool seen = false;
      for (auto &l : L.labels) seen = seen || (l.kind == drawn_label::line && l.text.find(std::string(name).substr(0, 2)) == 0);
      EXPECT_TRUE(seen) << name;
    }
    if (k.seed == 1) {
      EXPECT_EQ(L.dropped, 0u) << "a dozen objects far apart: room for all";
    }
    if (k.seed == 3) {
      size_t shortened = 0;
      for (auto &l : L.labels) shortened += l.shortened;
      EXPECT_GT(shortened + L.dropped, 0u) << "sixty objects on 640 x 360: some labels give way";
    }
  }
}

// A car right where a line's name would go: both are drawn, apart, the
// line's name in full; the car's label moves off its first place.
TEST(Annotate, AnObjectLabelDoesNotHideALineName) {
  const int w = 640, h = 360;
  camera_sim::settings s;
  s.lines = {line("gate", 0.5, 0.1, 0.5, 0.9)};  // name near (320, 108)
  camera_sim::analytics an(s, w, h);
  canvas probe = scene(w, h);
  annotation_layout first;
  annotate_frame(probe, s, an, nullptr, nullptr, {}, {}, &first);
  const drawn_label *name = find_label(first, drawn_label::line, "gate");
  ASSERT_NE(name, nullptr);
  // A car box whose first label place (just above it) is the name's place.
  result_list r;
  r.add(OBJ_CAR, 7, name->x, name->y + name->h, 120, 60, w, h);
  canvas c = scene(w, h);
  annotation_layout L;
  annotate_frame(c, s, an, r.head(), nullptr, {}, {}, &L);
  expect_apart(L);
  const drawn_label *gate = find_label(L, drawn_label::line, "gate");
  ASSERT_NE(gate, nullptr);
  EXPECT_EQ(gate->x, name->x);
  EXPECT_EQ(gate->y, name->y);
  const drawn_label *car = find_label(L, drawn_label::event, "#7 car 87%");
  ASSERT_NE(car, nullptr);
  EXPECT_NE(car->y, name->y) << "the car's label took another place";
}

// The arrow on each line points to the side a forward crossing ends on, as
// the analytics count it: a track whose foot point goes from behind the
// arrow to its tip crosses forward, the other way backward.
TEST(Annotate, ArrowPointsToTheForwardSide) {
  const int w = 960, h = 540;
  struct Case {
    const char *name;
    double ax, ay, bx, by;
  } cases[] = {{"top to bottom", 0.5, 0.1, 0.5, 0.9}, {"bottom to top", 0.5, 0.9, 0.5, 0.1},
               {"left to right", 0.1, 0.5, 0.9, 0.5}, {"right to left", 0.9, 0.5, 0.1, 0.5},
               {"diagonal", 0.2, 0.2, 0.8, 0.7},      {"steep", 0.45, 0.95, 0.55, 0.05}};
  for (auto &k : cases) {
    SCOPED_TRACE(k.name);
    camera_sim::settings s;
    s.lines = {line(k.name, k.ax, k.ay, k.bx, k.by)};
    camera_sim::analytics probe(s, w, h);
    canvas c = scene(w, h);
    annotation_layout L;
    annotate_frame(c, s, probe, nullptr, nullptr, {}, {}, &L);
    ASSERT_EQ(L.arrows.size(), 1u);
    const camera_sim::drawn_arrow &a = L.arrows[0];
    const int dx = a.x1 - a.x0, dy = a.y1 - a.y0;
    ASSERT_GT(dx * dx + dy * dy, 16 * 16) << "an arrow long enough to see";
    EXPECT_EQ(rgb_at(c, a.x1, a.y1), 0x00FFFFu) << "its tip is drawn";
    // The tip stands off the line: on its normal.
    const double lx = (k.bx - k.ax) * w, ly = (k.by - k.ay) * h;
    EXPECT_LT(std::abs(dx * lx + dy * ly), 0.2 * std::hypot(dx, dy) * std::hypot(lx, ly));
    for (int way : {1, -1}) {
      camera_sim::analytics an(s, w, h);
      fp_track t;
      std::memset(&t, 0, sizeof t);
      t.track_id = 5;
      t.type = OBJ_PERSON;
      t.point_count = 1;
      const int bw = 20, bh = 40;
      for (int step = 0; step < 2; ++step) {
        // The foot point (bottom centre) behind the arrow's base, then at its tip (or the reverse).
        const int side = (step == 0 ? -1 : 1) * way;
        const int fx = a.x0 + side * dx, fy = a.y0 + side * dy;
        t.points[0] = fp_rect{ratio(fx - bw / 2, w), ratio(fy - bh, h), ratio(bw, w), ratio(bh, h)};
        const nlohmann::json rec = an.frame(static_cast<size_t>(step), &t);
        if (step == 0) {
          EXPECT_TRUE(rec["crossings"].empty());
        } else {
          ASSERT_EQ(rec["crossings"].size(), 1u) << rec.dump();
          EXPECT_EQ(rec["crossings"][0]["direction"], way == 1 ? "forward" : "backward");
        }
      }
    }
  }
}

// The text is FreeType's, anti-aliased, in either case, clipped to its box.
TEST(Annotate, TextIsAntiAliasedInAnyCaseAndClipped) {
  std::string error;
  camera_sim::text_font *f = camera_sim::annotation_font(error);
  ASSERT_NE(f, nullptr) << error;
  const int px = 16, w = 60, h = 24;
  auto render = [&](const std::string &s, int x, int y) {
    std::vector<uint8_t> buf(static_cast<size_t>(w) * h * 3 + 64, 0);  // 64 guard bytes after the picture
    f->draw(buf.data(), static_cast<size_t>(w) * 3, w, h, x, y, s, 0xFFFFFF, px);
    return buf;
  };
  const std::vector<uint8_t> upper = render("Ag", 2, 2), lower = render("ag", 2, 2);
  EXPECT_NE(upper, lower) << "a lower-case letter has its own glyph";
  std::set<uint8_t> levels(upper.begin(), upper.end());
  EXPECT_TRUE(levels.count(0) && levels.count(255));
  EXPECT_GT(levels.size(), 6u) << "edge pixels take levels between black and white";
  EXPECT_GT(f->width("mask", px), f->width("m", px));
  EXPECT_EQ(f->width("", px), 0);
  EXPECT_GT(f->line_height(32), f->line_height(12));
  EXPECT_GT(f->width("\xC3\xA9t\xC3\xA9", px), 0) << "UTF-8 text";
  EXPECT_GT(f->width("bad \xFF byte", px), f->width("bad  byte", px)) << "a stray byte shows as a replacement mark";
  // Drawn past every edge: nothing lands outside the box.
  for (auto at : {std::make_pair(-10, -8), std::make_pair(50, 16), std::make_pair(-3, 20)}) {
    const std::vector<uint8_t> b = render("WWW", at.first, at.second);
    EXPECT_TRUE(std::all_of(b.end() - 64, b.end(), [](uint8_t v) { return v == 0; }));
  }
  const std::vector<uint8_t> off = render("Hello", w + 5, 0);
  EXPECT_TRUE(std::all_of(off.begin(), off.end(), [](uint8_t v) { return v == 0; })) << "wholly outside: nothing";
}

TEST(Annotate, AMissingFontIsAClearError) {
  camera_sim::text_font f;
  std::string error;
  EXPECT_FALSE(f.open("/nonexistent/fonts/NoSuch.ttf", error));
  EXPECT_FALSE(f.is_open());
  EXPECT_NE(error.find("/nonexistent/fonts/NoSuch.ttf"), std::string::npos) << error;
  // A file that is not a font is refused as well.
  EXPECT_FALSE(f.open("/etc/hostname", error));
  EXPECT_NE(error.find("/etc/hostname"), std::string::npos) << error;
  ASSERT_TRUE(f.open(camera_sim::kAnnotationFontPath, error)) << error;
  EXPECT_GT(f.width("ok", 12), 0);
}

// A track that lasts a long live run keeps a bounded, evenly thinned path:
// its first and latest foot points, never more than the cap, and the path
// length of every step.
TEST(Analytics, ALongTrackKeepsABoundedPath) {
  const int w = 960, h = 540;
  camera_sim::settings s;
  camera_sim::analytics an(s, w, h);
  fp_track t;
  std::memset(&t, 0, sizeof t);
  t.track_id = 9;
  t.type = OBJ_PERSON;
  t.point_count = 1;
  const size_t frames = 3 * camera_sim::track_summary::kMaxFeet + 17;
  size_t most = 0;
  for (size_t i = 0; i < frames; ++i) {
    const int x = static_cast<int>(i % 800);  // walks right one pixel a frame, then starts again
    t.points[0] = fp_rect{ratio(x + 40, w), ratio(100, h), ratio(20, w), ratio(40, h)};
    an.frame(i, &t);
    most = std::max(most, an.tracks().at(9).feet.size());
  }
  const camera_sim::track_summary &ts = an.tracks().at(9);
  EXPECT_EQ(ts.frames, frames);
  EXPECT_LE(most, camera_sim::track_summary::kMaxFeet);
  EXPECT_GT(ts.feet.size(), camera_sim::track_summary::kMaxFeet / 4);
  EXPECT_EQ(ts.feet.front(), std::make_pair(50, 140)) << "the first foot point";
  const int last = static_cast<int>((frames - 1) % 800);
  EXPECT_EQ(ts.feet.back(), std::make_pair(last + 50, 140)) << "the latest foot point";
  for (size_t i = 1; i < ts.feet.size(); ++i)
    ASSERT_NE(ts.feet[i - 1], ts.feet[i]) << "points of distinct frames, in order, at " << i;
  // 1 px a frame, and a jump of 799 px back at every restart.
  const size_t restarts = (frames - 1) / 800;
  EXPECT_NEAR(ts.path, static_cast<double>(frames - 1 - restarts) + 799.0 * static_cast<double>(restarts), 1e-6);
}
