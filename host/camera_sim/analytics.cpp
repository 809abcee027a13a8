/*
 * Turns per-frame track lists into line crossings, area visits and per-track totals, reported as
 * JSON. The constructor converts the configured lines and areas to pixels; frame then compares
 * each track's position with them, returns what happened in that frame and adds it to the running
 * state. event adds to a track that frame has already recorded, finish closes the visits still
 * open, and summary reads the collected state without changing it. Frames must be passed in order,
 * since crossings and path lengths compare a position with an earlier one.
 */
#include "analytics.h"

#include <algorithm>
#include <cmath>

#include "sim_run.h"

namespace camera_sim {

using nlohmann::json;

namespace {

// The product is formed in double, so no fraction is lost: 1/4 of 1920 is 480. A zero denominator
// gives 0 instead of a division by zero.
double px_of(const fp_ratio &r, int ref) { return r.denominator == 0 ? 0 : double(r.numerator) * ref / r.denominator; }

// Ratios are scaled by the frame size, so 0.5 of 1920 becomes 960; other units pass through
// unchanged.
double coord(double v, units u, int ref) { return u == units::ratio ? v * ref : v; }

// The sign tells on which side of the line through a and b the point lies, and 0 means on it. For
// a = (0,0), b = (10,0) and p = (5,3) it is 10 x 3 - 0 x 5 = 30.
double cross(double ax, double ay, double bx, double by, double px, double py) {
  return (bx - ax) * (py - ay) - (by - ay) * (px - ax);
}

// Whether segment p→q meets segment a→b (touching counts).
bool segments_meet(double px, double py, double qx, double qy, const analytics::line_px &l) {
  // Each segment's ends must lie on opposite sides of the other segment, or on it. The second pair
  // of tests rejects a track that passes beyond the end of the drawn line.
  const double d1 = cross(l.ax, l.ay, l.bx, l.by, px, py), d2 = cross(l.ax, l.ay, l.bx, l.by, qx, qy);
  const double d3 = cross(px, py, qx, qy, l.ax, l.ay), d4 = cross(px, py, qx, qy, l.bx, l.by);
  return ((d1 <= 0 && d2 >= 0) || (d1 >= 0 && d2 <= 0)) && ((d3 <= 0 && d4 >= 0) || (d3 >= 0 && d4 <= 0));
}

}  // namespace

// Casts a ray to the right and flips the result at each edge it meets. For the square (0,0) to
// (10,10) and the point (5,5), only the edge at x = 10 counts, so the point is inside. An empty
// list gives false, as the loop does not run.
bool inside_polygon(const std::vector<std::pair<double, double>> &pts, double x, double y) {
  bool in = false;
  for (size_t i = 0, j = pts.size() - 1; i < pts.size(); j = i++) {
    const double xi = pts[i].first, yi = pts[i].second, xj = pts[j].first, yj = pts[j].second;
    // The first test is true only if the edge's ends differ in y, so the division is never by
    // zero. Its strict comparison also counts a corner shared by two edges on the way up or down
    // once.
    if ((yi > y) != (yj > y) && x < (xj - xi) * (y - yi) / (yj - yi) + xi) in = !in;
  }
  return in;
}

analytics::analytics(const settings &s, int width, int height) : width_(width), height_(height) {
  for (size_t i = 0; i < s.lines.size(); ++i) {
    const line_setting &l = s.lines[i];
    lines_.push_back(line_px{l.name.empty() ? "line" + std::to_string(i) : l.name, coord(l.a.x, s.coords, width),
                             coord(l.a.y, s.coords, height), coord(l.b.x, s.coords, width),
                             coord(l.b.y, s.coords, height)});
  }
  for (size_t i = 0; i < s.areas.size(); ++i) {
    const area_setting &a = s.areas[i];
    area_px p{a.name.empty() ? "area" + std::to_string(i) : a.name, {}, a.object_types, a.center_point};
    for (auto &pt : a.points) p.pts.emplace_back(coord(pt.x, s.coords, width), coord(pt.y, s.coords, height));
    areas_.push_back(p);
  }
  // Counts and visits are matched to lines and areas by index, so these lists must keep the same
  // order and length.
  counts_.resize(lines_.size());
  visits_.resize(areas_.size());
}

json analytics::frame(size_t index, const fp_track *tracks) {
  json crossings = json::array(), entries = json::array(), exits = json::array();
  last_index_ = index;
  std::map<size_t, std::vector<int>> present;  // area → tracks inside this frame
  for (const fp_track *t = tracks; t; t = t->next) {
    if (t->point_count <= 0) continue;
    // Takes the last stored point; the min keeps the index below FP_TRACK_POINTS when point_count
    // is larger.
    const fp_rect &b = t->points[std::min(t->point_count, FP_TRACK_POINTS) - 1];
    const double bx = px_of(b.x, width_), by = px_of(b.y, height_), bw = px_of(b.w, width_), bh = px_of(b.h, height_);
    // The foot, the middle of the box's lower edge, is used for lines and paths; the centre serves
    // only areas set to use it.
    const double fx = bx + bw / 2, fy = by + bh, cx = bx + bw / 2, cy = by + bh / 2;
    // The face bit is dropped from the name if another type bit is set; a track that is only a
    // face keeps it.
    const std::string type = type_name(t->type & ~static_cast<uint32_t>(OBJ_FACE) ? t->type & ~static_cast<uint32_t>(OBJ_FACE) : t->type);

    track_summary &ts = tracks_[t->track_id];
    if (ts.frames == 0) {
      ts.id = t->track_id;
      ts.first = index;
    } else if (!ts.feet.empty()) {
      ts.path += std::hypot(fx - ts.feet.back().first, fy - ts.feet.back().second);
    }
    ts.type |= t->type;
    ts.last = index;
    ++ts.frames;
    // When the list is full, every second foot is dropped: of 5 entries, 0, 2 and 4 stay. The path
    // length was added up beforehand, so thinning does not shorten it, and the new foot is
    // appended afterwards.
    if (ts.feet.size() >= track_summary::kMaxFeet) {
      size_t kept = 0;
      for (size_t i = 0; i < ts.feet.size(); i += 2) ts.feet[kept++] = ts.feet[i];
      ts.feet.resize(kept);
    }
    ts.feet.emplace_back(static_cast<int>(std::lround(fx)), static_cast<int>(std::lround(fy)));

    for (size_t i = 0; i < lines_.size(); ++i) {
      const line_px &l = lines_[i];
      const double c = cross(l.ax, l.ay, l.bx, l.by, fx, fy);
      // A foot exactly on the line changes nothing: the last side and position off the line are
      // kept. For a line from (0,0) to (10,0), feet at (5,-1), (5,0) and (5,1) thus give one
      // crossing, backward, on the third frame.
      if (c == 0) continue;
      const int side = c > 0 ? 1 : -1;
      const auto key = std::make_pair(i, t->track_id);
      auto it = side_.find(key);
      if (it != side_.end() && it->second != side) {
        const auto &from = side_at_[key];
        if (segments_meet(from.first, from.second, fx, fy, l)) {
          const bool forward = it->second > 0;  // positive to negative: clockwise around the first point
          counts_[i][type][forward ? 0 : 1]++;
          crossings.push_back(json{{"line", l.name}, {"track_id", t->track_id}, {"type", type},
                                   {"direction", forward ? "forward" : "backward"}});
        }
      }
      // Stored even if the segments did not meet, so a track that walks around the line's end
      // changes side without being counted.
      side_[key] = side;
      side_at_[key] = {fx, fy};
    }
    for (size_t i = 0; i < areas_.size(); ++i) {
      const area_px &a = areas_[i];
      if (!(t->type & a.types)) continue;
      const bool in = a.centre ? inside_polygon(a.pts, cx, cy) : inside_polygon(a.pts, fx, fy);
      if (in) present[i].push_back(t->track_id);
    }
  }
  for (size_t i = 0; i < areas_.size(); ++i) {
    // Indexing creates an empty list for an area without tracks, so its open visits still end
    // below.
    const auto &now = present[i];
    // Visits that end: open, and their track is not inside this frame.
    for (auto it = inside_.begin(); it != inside_.end();) {
      if (it->first.first == i && std::find(now.begin(), now.end(), it->first.second) == now.end()) {
        visit &v = visits_[i][it->second];
        v.open = false;
        exits.push_back(json{{"area", areas_[i].name}, {"track_id", v.track}, {"frames_inside", v.frames}});
        it = inside_.erase(it);
      } else {
        ++it;
      }
    }
    for (int id : now) {
      const auto key = std::make_pair(i, id);
      auto it = inside_.find(key);
      // A track absent for a single frame has lost its entry here, so its return starts a new
      // visit. inside_ holds an index into visits_, which stays valid when the vector grows.
      if (it == inside_.end()) {
        visits_[i].push_back(visit{id, tracks_[id].type, index, index, 1, true});
        inside_[key] = visits_[i].size() - 1;
        entries.push_back(json{{"area", areas_[i].name}, {"track_id", id}});
      } else {
        visit &v = visits_[i][it->second];
        v.exit = index;
        ++v.frames;
        v.type |= tracks_[id].type;
      }
    }
  }
  return json{{"crossings", crossings}, {"entries", entries}, {"exits", exits}};
}

// Events of a track that frame has not seen are ignored. A negative mask_class still counts as an
// event but adds to no class.
void analytics::event(int track_id, int mask_class) {
  auto it = tracks_.find(track_id);
  if (it == tracks_.end()) return;
  ++it->second.events;
  if (mask_class >= 0) it->second.mask_classes[mask_class]++;
}

// Call after the last frame, or summary reports the remaining visits as still inside. No exit
// entries are produced for them.
void analytics::finish() {
  for (auto &kv : inside_) visits_[kv.first.first][kv.second].open = false;
  inside_.clear();
}

json analytics::summary(double fps) const {
  // Seconds are rounded to three decimals, so 10 frames at 30 fps give 0.333; without a positive
  // fps the value is null.
  auto secs = [fps](size_t frames) { return fps > 0 ? json(std::round(frames / fps * 1000) / 1000) : json(nullptr); };
  json jl = json::array();
  for (size_t i = 0; i < lines_.size(); ++i) {
    json by_type = json::object();
    size_t fwd = 0, back = 0;
    for (auto &kv : counts_[i]) {
      by_type[kv.first] = json{{"forward", kv.second[0]}, {"backward", kv.second[1]}};
      fwd += kv.second[0];
      back += kv.second[1];
    }
    jl.push_back(json{{"name", lines_[i].name}, {"forward", fwd}, {"backward", back}, {"by_type", by_type}});
  }
  json ja = json::array();
  for (size_t i = 0; i < areas_.size(); ++i) {
    json visits = json::array();
    size_t total = 0;
    for (const visit &v : visits_[i]) {
      total += v.frames;
      visits.push_back(json{{"track_id", v.track},
                            {"type", type_name(v.type & ~static_cast<uint32_t>(OBJ_FACE) ? v.type & ~static_cast<uint32_t>(OBJ_FACE) : v.type)},
                            {"entry_frame", v.entry},
                            {"exit_frame", v.exit},
                            {"frames_inside", v.frames},
                            {"seconds_inside", secs(v.frames)},
                            {"still_inside", v.open}});
    }
    ja.push_back(json{{"name", areas_[i].name}, {"visits", visits}, {"frames_inside", total}});
  }
  json jt = json::array();
  for (auto &kv : tracks_) {
    const track_summary &t = kv.second;
    json mc = json::object();
    for (auto &m : t.mask_classes) mc[std::to_string(m.first)] = m.second;
    const uint32_t obj = t.type & ~static_cast<uint32_t>(OBJ_FACE);
    jt.push_back(json{{"id", t.id},
                      {"type", type_name(obj ? obj : t.type)},
                      {"first_frame", t.first},
                      {"last_frame", t.last},
                      {"frames", t.frames},
                      {"duration_frames", t.last - t.first + 1},
                      {"duration_seconds", secs(t.last - t.first + 1)},
                      {"path_length", std::round(t.path * 10) / 10},
                      {"events", t.events},
                      {"mask_classes", mc}});
  }
  return json{{"lines", jl}, {"areas", ja}, {"tracks", jt}};
}

}  // namespace camera_sim
