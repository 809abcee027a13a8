/*
 * Tests each cycle's tracks against polygon areas and appends events for those that match.
 * process() first rescales the stored areas if the reference size changed, then check_areas()
 * filters the tracks, so box edges and area numerators are compared in the same pixels.
 * set_ch_rule() stores or clears one area through set_rule() and converts it at once when a size
 * is known; otherwise its fractions wait for process(). The mask pointer is borrowed and must stay
 * valid while check_areas() runs.
 */
#include "fp_detect/rule/i_rule.h"

#include <string.h>

#include <algorithm>
#include <new>

#include "hisi/zelk_log.h"

namespace ZELK_NS {

namespace {

const char kModule[] = "rule/i_rule";

// Trace line numbers that are fixed: the log prints these numbers, not the
// line a call sits on, because callers and tests match them. Calls that
// print __LINE__ report their own source line.
constexpr int k_line_trans_x_denominator = 85;
constexpr int k_line_trans_y_denominator = 100;
constexpr int k_line_set_ch_rule_failed = 56;

int32_t side_of(int32_t vy, int32_t y) { return vy > y ? 1 : (vy < y ? -1 : 0); }

// (half + size x numerator) / denominator as a 16-bit numerator: a ratio
// far beyond the picture (more than about 68 widths of 480 pixels) is held
// at the 16-bit limit on its side instead of wrapping to the other. (D-172)
int16_t scaled_numerator(int32_t half, int32_t size, int32_t numerator, int32_t denominator) {
  // Adding half the denominator rounds to nearest: 2/3 of 640 gives (1 + 1280) / 3 = 427.
  const int64_t v = (static_cast<int64_t>(half) + static_cast<int64_t>(size) * numerator) / denominator;
  return static_cast<int16_t>(v > INT16_MAX ? INT16_MAX : (v < INT16_MIN ? INT16_MIN : v));
}

// A size limit in pixels of `size`; a denominator below 1 makes it 0.
void convert_limit(fp_ratio &r, int32_t size) {
  // Running this again on a limit already in pixels of the same size leaves a zero or positive
  // value unchanged, because the added half is lost in the division.
  if (r.denominator >= 1) {
    r.numerator = scaled_numerator(r.denominator / 2, size, r.numerator, r.denominator);
  } else {
    r.numerator = 0;
  }
  r.denominator = static_cast<int16_t>(size);
}

fp_ratio ratio(int32_t numerator, int32_t denominator) {
  fp_ratio r;
  r.numerator = static_cast<int16_t>(numerator);
  r.denominator = static_cast<int16_t>(denominator);
  return r;
}

// Rescales a score where 4096 means 1.0 to parts per thousand: 2294 becomes 560.
int32_t thousandths(int32_t score) {
  return static_cast<int32_t>((static_cast<int64_t>(score) * 1000 + 2048) / 4096);
}

}  // namespace

// Sums the signed crossings of the row y by edges on one side of the point. Around (5,5) in the
// square (0,0), (10,0), (10,10), (0,10), only the left edge counts and w ends at -2; the opposite
// vertex order gives +2, so either direction works. For (15,5) the left edge adds -2 and the right
// edge +2, which cancel to outside.
bool point_in_polygon(int32_t x, int32_t y, const cordi *vertices, int32_t n) {
  if (n <= 2) return false;
  // Starting from the last vertex includes the closing edge, so callers need not repeat the first
  // vertex.
  int32_t px = vertices[n - 1].x.numerator;
  int32_t py = vertices[n - 1].y.numerator;
  int32_t ps = side_of(py, y);
  int32_t w = 0;
  for (int32_t i = 0; i < n; ++i) {
    const int32_t qx = vertices[i].x.numerator;
    const int32_t qy = vertices[i].y.numerator;
    const int32_t qs = side_of(qy, y);
    // A full crossing counts 2. A vertex exactly on row y has side 0, so the edges that meet there
    // contribute 1 each and the crossing is not counted twice.
    const int32_t d = qs - ps;
    const float a = static_cast<float>(static_cast<int64_t>(qx - x) * (py - y));
    const float b = static_cast<float>(static_cast<int64_t>(px - x) * (qy - y));
    // Comparing the two products tells on which side of the edge the point lies without dividing;
    // equality means it is on the edge's line, and the range test then decides whether it is on
    // the edge itself.
    if (a > b) {
      if (d > 0) w += d;
    } else if (a < b) {
      if (d < 0) w += d;
    } else if (std::min(px, qx) <= x && x <= std::max(px, qx) && std::min(py, qy) <= y &&
               y <= std::max(py, qy)) {
      return true;  // on the edge
    }
    px = qx;
    py = qy;
    ps = qs;
  }
  return w != 0;
}

// Higher sensitivity lowers the bar by 0.03 per step: 0 gives 2294, 2 gives 2048 and 4 gives 1802.
int32_t rule_score_threshold(int32_t sensitivity) {
  return static_cast<int32_t>(4096.0f * (0.5f + 0.03f * static_cast<float>(2 - sensitivity)) + 0.5f);
}

void trans_cordinator(cordi *points, int32_t n, int32_t width, int32_t height) {
  for (int32_t i = 0; i < n; ++i) {
    fp_ratio &x = points[i].x;
    // A denominator equal to the target marks a vertex as already in pixels, so repeated calls
    // with one size do not alter it.
    if (x.denominator != width) {
      if (x.denominator < 1) {
        ZELK_WARN(kModule, "trans_cordinator", k_line_trans_x_denominator, "cordi.x.denominator is zero !!!\n");
        x.numerator = 0;
      } else {
        x.numerator = scaled_numerator(x.denominator >> 1, width, x.numerator, x.denominator);
      }
      x.denominator = static_cast<int16_t>(width);
    }
    fp_ratio &y = points[i].y;
    if (y.denominator != height) {
      if (y.denominator < 1) {
        ZELK_WARN(kModule, "trans_cordinator", k_line_trans_y_denominator, "cordi.y.denominator is zero !!!\n");
        y.numerator = 0;
      } else {
        y.numerator = scaled_numerator(y.denominator >> 1, height, y.numerator, y.denominator);
      }
      y.denominator = static_cast<int16_t>(height);
    }
  }
}

// ---- i_rule

i_rule::i_rule() : ref_width(0), ref_height(0), area_count(0), speed_threshold(0.1f), objects(NULL) {}

i_rule::~i_rule() {}

int i_rule::init() { return on_init(); }

int i_rule::uninit() { return on_uninit(); }

int i_rule::rule_count() { return area_count; }

int i_rule::process(const std::vector<detection_record> *cycle_objects, const std::vector<track> &tracks,
                    const hisi_image &reference, std::vector<rule_event> &events) {
  // The stored size starts at 0 x 0, so the first real image also converts areas that were set
  // before it.
  if (reference.width != ref_width || reference.height != ref_height) {
    ref_width = reference.width;
    ref_height = reference.height;
    translate(-1);
  }
  objects = cycle_objects;
  return check_areas(tracks, events);
}

int i_rule::set_ch_rule(int32_t area, const fp_rule *record) {
  const int r = set_rule(area, record);
  if (r != 0) {
    ZELK_TRACE(kModule, "set_ch_rule", k_line_set_ch_rule_failed);
    return r;
  }
  // Converting with a size of 0 would turn the fractions into 0 and lose them, hence the wait for
  // a known size.
  if (record != NULL && ref_width > 0 && ref_height > 0) translate(area);
  // One threshold serves all areas; the constructor's 0.1 holds only until the first successful
  // call.
  speed_threshold = 0.5f;
  return 0;
}

// ---- rule_object

rule_object::rule_object() : masks(NULL) { memset(areas, 0, sizeof(areas)); }

rule_object::~rule_object() {}

int rule_object::on_init() {
  memset(areas, 0, sizeof(areas));
  area_count = 0;
  return 0;
}

// Only the borrowed mask pointer is dropped; the areas and area_count stay until on_init() resets
// them together.
int rule_object::on_uninit() {
  masks = NULL;
  return 0;
}

// The index is not checked here, so it must be 0 to FP_MAX_AREAS - 1. point_count marks a slot as
// used: replacing a used area or clearing an empty one leaves area_count alone. A record needs a
// nonzero point_count, or it would be counted yet skipped as unused.
int rule_object::set_rule(int32_t area, const fp_rule *record) {
  fp_rule &a = areas[area];
  if (record != NULL) {
    if (a.point_count == 0) area_count += 1;
    memcpy(&a, record, sizeof(fp_rule));
  } else {
    if (a.point_count > 0) area_count -= 1;
    memset(&a, 0, sizeof(fp_rule));
  }
  return 0;
}

// Works in place and keeps no original fractions, so a later size change rescales the already
// rounded pixels.
int rule_object::translate(int32_t which) {
  for (int32_t i = 0; i < FP_MAX_AREAS; ++i) {
    if (which >= 0 && i != which) continue;
    fp_rule &a = areas[i];
    if (a.point_count == 0) continue;
    trans_cordinator(a.points, a.point_count, ref_width, ref_height);
    convert_limit(a.min_width, ref_width);
    convert_limit(a.max_width, ref_width);
    convert_limit(a.min_height, ref_height);
    convert_limit(a.max_height, ref_height);
  }
  return 0;
}

bool rule_object::masked(const track_box &box) const {
  if (masks == NULL) return false;
  for (int32_t m = 0; m < FP_MAX_MASKS; ++m) {
    const fp_mask &mask = masks[m];
    if (mask.point_count == 0) continue;
    const int32_t n = static_cast<int32_t>(mask.point_count);
    // All corners must fall in the same mask; a partly covered box, or one covered by two masks
    // together, is still reported.
    if (point_in_polygon(box.left, box.top, mask.points, n) &&
        point_in_polygon(box.right, box.top, mask.points, n) &&
        point_in_polygon(box.right, box.bottom, mask.points, n) &&
        point_in_polygon(box.left, box.bottom, mask.points, n)) {
      return true;
    }
  }
  return false;
}

// Events come out grouped by area, then in track order. A track inside two areas is reported once
// for each.
int rule_object::check_areas(const std::vector<track> &tracks, std::vector<rule_event> &events) {
  // Each track is judged against the masks by its own box, once per cycle.
  masked_flags.assign(tracks.size(), 0);
  for (size_t p = 0; p < tracks.size(); ++p) masked_flags[p] = masked(tracks[p].box) ? 1 : 0;

  const uint32_t not_face = ~static_cast<uint32_t>(OBJ_FACE);
  for (int32_t ai = 0; ai < FP_MAX_AREAS; ++ai) {
    const fp_rule &area = areas[ai];
    if (area.point_count == 0) continue;
    const int32_t threshold = rule_score_threshold(area.sensitivity);
    const int32_t min_w = area.min_width.numerator, min_h = area.min_height.numerator;
    // A maximum of 0 does not mean unlimited: it rejects every box at least one pixel in size.
    const int32_t max_w = area.max_width.numerator, max_h = area.max_height.numerator;

    for (size_t p = 0; p < tracks.size(); ++p) {
      const track &t = tracks[p];
      if (t.state == TRACK_LOST) continue;
      if (t.score < threshold && (t.type & not_face) != 0) continue;  // a face alone is exempt
      if (masked_flags[p]) continue;
      if (t.type == 0 || (t.type & area.object_types) == 0) continue;
      if (area.moving_only && t.speed < speed_threshold) continue;
      const track_box &b = t.box;
      // Box edges are inclusive: left 10 and right 19 make a width of 10.
      const int32_t w = b.right - b.left + 1;
      const int32_t h = b.bottom - b.top + 1;
      if (h < min_h || w < min_w || h > max_h || w > max_w) continue;

      const int32_t px = (b.left + b.right + 1) >> 1;
      // The default point lies seven eighths of the way down, near the feet: top 100 and bottom
      // 180 give 170, while the centre option gives 140.
      int32_t py = area.center_point ? (b.top + b.bottom + 1) >> 1 : (b.top + 7 * b.bottom + 4) >> 3;
      // Keeps the point off the bottom rows: at height 480, row 479 becomes 475, so an area ending
      // at row 476 still catches it.
      if (py >= ref_height - 4) py = ref_height - 5;
      if (!point_in_polygon(px, py, area.points, area.point_count)) continue;

      if ((t.type & not_face) != 0 && (area.object_types & not_face & t.type) != 0) {
        rule_event ev;
        memset(&ev, 0, sizeof(ev));
        // Carries all of the track's non-face bits, not just those the area asked for.
        ev.type = t.type & not_face;
        ev.rect.x = ratio(b.left, ref_width);
        ev.rect.y = ratio(b.top, ref_height);
        ev.rect.w = ratio(b.right + 1 - b.left, ref_width);
        ev.rect.h = ratio(b.bottom + 1 - b.top, ref_height);
        ev.u.object.class_bits = ev.type;
        ev.u.object.score = static_cast<uint32_t>(thousandths(t.score));
        ev.u.object.track_id = t.id;
        events.push_back(ev);
      }
      // Independent of the object event, so one track can yield both. The filters above used the
      // track's box; only the reported rectangle comes from the face box.
      if ((t.type & OBJ_FACE) != 0 && (area.object_types & OBJ_FACE) != 0) {
        const track_box &f = t.face_box;
        rule_event ev;
        memset(&ev, 0, sizeof(ev));
        ev.type = OBJ_FACE;
        ev.rect.x = ratio(f.left, ref_width);
        ev.rect.y = ratio(f.top, ref_height);
        ev.rect.w = ratio(f.right + 1 - f.left, ref_width);
        ev.rect.h = ratio(f.bottom + 1 - f.top, ref_height);
        for (int k = 0; k < 5; ++k) {
          // The array holds five x values, then five y values: landmark 2 reads elements 2 and 7.
          // The cast drops any fraction.
          ev.u.face.landmarks[k].x = ratio(static_cast<int32_t>(t.face_landmarks[k]), ref_width);
          ev.u.face.landmarks[k].y = ratio(static_cast<int32_t>(t.face_landmarks[5 + k]), ref_height);
        }
        ev.u.face.score = static_cast<uint32_t>(thousandths(t.face_score));
        ev.u.face.track_id = t.id;
        events.push_back(ev);
      }
    }
  }
  return 0;
}

rule_object *create_rule_object() { return new (std::nothrow) rule_object(); }

void destroy_rule_object(rule_object *rule) { delete rule; }

}  // namespace ZELK_NS
