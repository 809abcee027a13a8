/*
 * Builds one HTML page as text in memory from a run's tracks, moments, pictures and JSON summary,
 * and writes it out in a single call at the end. The small helpers turn numbers, colours, bytes
 * and names into text that fits HTML or SVG; write_report first decides which tracks are drawn and
 * on which scale, then appends the sections in page order. The C++ side and the embedded script
 * are tied together by data attributes and element ids: the script filters and sorts by them, so a
 * change on one side needs the same change on the other. Names from outside go through esc before
 * they reach the page.
 */
#include "report.h"

#include "host/output_file/output_file.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>

namespace camera_sim {

using nlohmann::json;

namespace {

// The mask keeps the value to six hex digits, so '#', the digits and the closing zero fill the 8
// byte buffer exactly. 0x1B9E77 becomes "#1B9E77", and 0xFF becomes "#0000FF" through the zero
// padding.
std::string hex(uint32_t rgb) {
  char b[8];
  std::snprintf(b, sizeof b, "#%06X", rgb & 0xFFFFFF);
  return b;
}

// Works character by character, so an '&' put in by a replacement is not escaped again. The quote
// is covered as well because the results are also used inside double-quoted attributes; an
// attribute written with single quotes would need one more case.
std::string esc(const std::string &s) {
  std::string o;
  for (char c : s) {
    switch (c) {
      case '<': o += "&lt;"; break;
      case '>': o += "&gt;"; break;
      case '&': o += "&amp;"; break;
      case '"': o += "&quot;"; break;
      default: o += c;
    }
  }
  return o;
}

// Rounds to one decimal to keep the many SVG coordinates short: 12.345 becomes 123.45, then 123,
// then "12.3". A whole number prints without a decimal point, so 12.0 gives "12".
std::string num(double v) {
  std::ostringstream o;
  o << std::round(v * 10) / 10;
  return o.str();
}

// A JSON string is returned without the quotes that dump() would put around it; other values come
// back as their JSON text. The result is still raw, so callers pass it through esc.
std::string str(const json &j) { return j.is_string() ? j.get<std::string>() : j.dump(); }

}  // namespace

// Colours repeat after eight ids, so tracks 1 and 9 look the same and the number beside the colour
// is what tells them apart. The cast to unsigned keeps the index in range for a negative id: -1
// becomes 4294967295, which gives index 7.
uint32_t track_colour(int track_id) {
  // Bright colours apart from the area (yellow), mask (magenta) and line (cyan) colours; no black.
  static const uint32_t colours[] = {0xFF8C00, 0x00C8FF, 0xFFFFFF, 0xFF5FA2, 0x7CFC00, 0xB388FF, 0xFF4040, 0x40E0A0};
  return colours[static_cast<unsigned>(track_id) % 8];
}

// The lookup is by exact name, and a type that is not in the table gets grey 0x666666 instead of
// an error, so a new type still shows up in the lanes.
uint32_t type_colour(const std::string &type) {
  static const std::map<std::string, uint32_t> colours = {
      {"person", 0x1B9E77}, {"face", 0x7570B3}, {"car", 0xD95F02},   {"bus", 0xE7298A},
      {"truck", 0x66A61E},  {"bicycle", 0xE6AB02}, {"motorbike", 0xA6761D}};
  auto it = colours.find(type);
  return it == colours.end() ? 0x666666 : it->second;
}

// Packs three bytes into 24 bits and emits them as four characters of 6 bits each. Missing bytes
// in the last group count as zero and their characters become '='. The single byte 0x4D gives v =
// 0x4D0000, indices 19 and 16, and so "TQ==". Empty input gives an empty string.
std::string base64(const std::vector<uint8_t> &b) {
  static const char *t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string o;
  // Rounds up to whole groups, since padding always fills the last one: 4 bytes give (4 + 2) / 3 *
  // 4 = 8 characters.
  o.reserve((b.size() + 2) / 3 * 4);
  for (size_t i = 0; i < b.size(); i += 3) {
    const uint32_t v = (uint32_t(b[i]) << 16) | (i + 1 < b.size() ? uint32_t(b[i + 1]) << 8 : 0) |
                       (i + 2 < b.size() ? uint32_t(b[i + 2]) : 0);
    o += t[(v >> 18) & 63];
    o += t[(v >> 12) & 63];
    o += i + 1 < b.size() ? t[(v >> 6) & 63] : '=';
    o += i + 2 < b.size() ? t[v & 63] : '=';
  }
  return o;
}

namespace {

// " (12.34 s)" for a time known, else nothing.
std::string seconds(double t) {
  // A negative time is the mark for "not known" throughout the report data, so zero is a real time
  // and is printed.
  if (t < 0) return std::string();
  char buf[48];
  std::snprintf(buf, sizeof buf, " (%.2f s)", t);
  return buf;
}

// Keeps trailing zeros, unlike num, so table columns and sort values have an even number of
// decimals: fixed(1.2, 2) gives "1.20".
std::string fixed(double v, int digits) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.*f", digits, v);
  return buf;
}

// "1.20 s" when the time is known, else "frame 12".
std::string when(size_t frame, double t) { return t >= 0 ? fixed(t, 2) + " s" : "frame " + std::to_string(frame); }

// Filters and sorting. Every row, lane, card and path that can be filtered
// carries data-type and data-places (or data-place); sortable ones carry
// data-t (seconds, or the frame when times are not known), data-track and
// data-type. The form stays hidden until this runs, so that without it the
// page shows everything.
const char *kScript = R"js(
(function () {
  var form = document.getElementById('filters');
  if (!form) return;
  form.hidden = false;
  var type = document.getElementById('f-type'), place = document.getElementById('f-place'),
      kind = document.getElementById('f-kind'), sort = document.getElementById('f-sort'),
      shown = document.getElementById('f-shown');
  function match(el) {
    var d = el.dataset;
    if (type.value && d.type !== type.value) return false;
    if (kind.value && d.kind !== undefined && d.kind !== kind.value) return false;
    if (place.value) {
      var places = d.place !== undefined ? [d.place] : (d.places || '').split('\t');
      if (places.indexOf(place.value) < 0) return false;
    }
    return true;
  }
  function key(el) {
    var d = el.dataset, k = sort.value;
    if (k === 'track') return [Number(d.track), Number(d.t)];
    if (k === 'type') return [d.type || '', Number(d.t)];
    if (k === 'place') return [d.place !== undefined ? d.place : (d.places || ''), Number(d.t)];
    return [Number(d.t), Number(d.track)];
  }
  function before(a, b) {
    for (var i = 0; i < a.length; ++i) if (a[i] !== b[i]) return a[i] < b[i] ? -1 : 1;
    return 0;
  }
  function apply() {
    var rows = 0;
    document.querySelectorAll('[data-type]').forEach(function (el) {
      var ok = match(el);
      el.style.display = ok ? '' : 'none';
      if (ok && el.dataset.kind !== undefined) ++rows;
    });
    // The lanes shown move up over the hidden ones.
    var lane = 0;
    document.querySelectorAll('#timeline .lane').forEach(function (g, i) {
      g.setAttribute('transform', 'translate(0,' + (lane - i) * Number(g.parentNode.dataset.lane) + ')');
      if (g.style.display !== 'none') ++lane;
    });
    shown.textContent = rows + ' of ' + document.querySelectorAll('#moments [data-kind]').length + ' moments shown';
    document.querySelectorAll('.sortable').forEach(function (box) {
      var items = Array.prototype.slice.call(box.querySelectorAll(':scope > [data-t]'));
      items.sort(function (a, b) { return before(key(a), key(b)); });
      items.forEach(function (el) { box.appendChild(el); });
    });
  }
  // The choice lives in the address too (#type=car&place=road&sort=track),
  // so that a filtered view can be linked to and opened again.
  var fields = {type: type, place: place, kind: kind, sort: sort};
  location.hash.replace(/^#/, '').split('&').forEach(function (kv) {
    var i = kv.indexOf('='), f = i > 0 ? fields[kv.slice(0, i)] : null;
    if (!f) return;
    var v = decodeURIComponent(kv.slice(i + 1));
    for (var j = 0; j < f.options.length; ++j) if (f.options[j].value === v) f.value = v;
  });
  form.addEventListener('change', function () {
    var q = [];
    Object.keys(fields).forEach(function (k) {
      if (fields[k].value && !(k === 'sort' && fields[k].value === 'time')) q.push(k + '=' + encodeURIComponent(fields[k].value));
    });
    try { history.replaceState(null, '', q.length ? '#' + q.join('&') : location.pathname); } catch (e) {}
    apply();
  });
  form.addEventListener('submit', function (e) { e.preventDefault(); });
  apply();
})();
)js";

// Maps a moment to a horizontal position. Callers pass both the frame and the time, and the flag
// picks one of them, so v0 and v1 must be in the unit that the flag selects.
struct axis {
  double v0 = 0, v1 = 1;  // the values at the ends
  double x0 = 0, x1 = 1;  // their x
  bool seconds = true;
  double value(size_t frame, double t) const { return seconds ? t : double(frame); }
  double x(size_t frame, double t) const {
    const double v = value(frame, t);
    // Linear between the two ends: with values 0 to 10 on x 130 to 890, the value 5 lands at 510.
    // When the range is empty, as in a run of one frame, everything sits at x0 and the division by
    // zero is avoided.
    return v1 > v0 ? x0 + (v - v0) / (v1 - v0) * (x1 - x0) : x0;
  }
};

// A step of 1, 2 or 5 times a power of ten giving about `n` ticks over `span`.
double tick_step(double span, int n, bool whole) {
  // An empty or negative span has no logarithm to work with. The step of 1 also keeps the tick
  // loop moving forward.
  if (span <= 0) return 1;
  // mag is the power of ten at or below the raw step, so r lies between 1 and 10. For a span of 47
  // and 8 ticks, raw is 5.875, mag is 1 and r is 5.875, which picks a step of 5.
  const double raw = span / n, mag = std::pow(10.0, std::floor(std::log10(raw))), r = raw / mag;
  double step = mag * (r < 1.5 ? 1 : r < 3.5 ? 2 : r < 7.5 ? 5 : 10);
  // Frame numbers have no fractions. A span of 3 frames gives a step of 0.5, which is raised to 1
  // here so that no label is printed twice.
  if (whole) step = std::max(1.0, std::round(step));
  return step;
}

// Polyline points of foot points scaled by k, leaving out those under 2
// pixels from the last one kept (the last is always kept).
std::string path_points(const std::vector<std::pair<int, int>> &feet, double k) {
  std::string o;
  // Starts far outside any picture, so the first point is always kept.
  double lx = -1e9, ly = -1e9;
  for (size_t i = 0; i < feet.size(); ++i) {
    const double x = feet[i].first * k, y = feet[i].second * k;
    // The distance is measured from the last point kept, not from the previous one, so slow
    // movement adds up. With points at 0, 1 and 2 pixels the middle one is dropped and the third
    // is kept, being exactly 2 away.
    if (i + 1 < feet.size() && std::hypot(x - lx, y - ly) < 2) continue;
    o += num(x) + "," + num(y) + " ";
    lx = x;
    ly = y;
  }
  return o;
}

// The tab is the separator that the script splits data-places on, so both must change together.
// The set has already removed duplicates and put the names in order.
std::string join_places(const std::set<std::string> &places) {
  std::string o;
  for (auto &p : places) o += (o.empty() ? "" : "\t") + p;
  return o;
}

// The lines and areas of the scene, scaled by k.
void scene(std::ostringstream &h, const analytics &a, double k, double width) {
  // Areas are outlines without a fill so that the picture beneath stays visible. The title element
  // gives the name as a tooltip. The factor k must be the same one used for the foot points drawn
  // on top, or paths and areas no longer line up.
  for (auto &ar : a.areas()) {
    h << "<polygon fill=\"none\" stroke=\"#C0A000\" stroke-width=\"" << width << "\" points=\"";
    for (auto &p : ar.pts) h << num(p.first * k) << "," << num(p.second * k) << " ";
    h << "\"><title>area " << esc(ar.name) << "</title></polygon>";
  }
  for (auto &l : a.lines())
    h << "<line x1=\"" << num(l.ax * k) << "\" y1=\"" << num(l.ay * k) << "\" x2=\"" << num(l.bx * k) << "\" y2=\""
      << num(l.by * k) << "\" stroke=\"#008B8B\" stroke-width=\"" << width + 1
      << "\" stroke-dasharray=\"8 4\"><title>line " << esc(l.name) << "</title></line>";
}

}  // namespace

// Nothing touches the disk until the whole page has been put together, so an exception while
// building it leaves a file already at this path as it was.
void write_report(const std::string &path, const report_data &d, const analytics &a, const json &sum) {
  // Which tracks touched which lines and areas; the tracks drawn (the
  // longest kReportCards), in the order they appeared.
  std::map<int, std::set<std::string>> places;
  std::set<std::string> all_places, all_types;
  // Collects the place names per track for the data-places attributes, and all names together for
  // the filter list.
  for (auto &m : d.moments) {
    places[m.track_id].insert(m.place);
    all_places.insert(m.place);
  }
  // Lines and areas where nothing happened are added too, so the filter offers every configured
  // name. The set merges those already found in the moments.
  for (auto &l : a.lines()) all_places.insert(l.name);
  for (auto &ar : a.areas()) all_places.insert(ar.name);
  std::vector<const report_data::track *> drawn;
  for (auto &kv : d.tracks) {
    drawn.push_back(&kv.second);
    all_types.insert(kv.second.type);
  }
  // The longest tracks come first so that the cut below takes the shortest. The sort is stable, so
  // tracks of equal length keep the order of the map and the same data always gives the same
  // choice.
  std::stable_sort(drawn.begin(), drawn.end(), [](const report_data::track *x, const report_data::track *y) {
    return x->last - x->first > y->last - y->first;
  });
  // With a limit of 100, 130 tracks leave out 30. The subtraction is made only when there are more
  // than the limit, because these sizes are unsigned and would wrap around.
  const size_t left_out = drawn.size() > kReportCards ? drawn.size() - kReportCards : 0;
  drawn.resize(drawn.size() - left_out);
  // After the cut, the order changes from length to first appearance, with the id settling ties.
  // Lanes, legend entries and cards all follow this order.
  std::sort(drawn.begin(), drawn.end(), [](const report_data::track *x, const report_data::track *y) {
    return x->first != y->first ? x->first < y->first : x->id < y->id;
  });
  // A run without frames has no times to span, so it falls back to frame numbers. This one flag
  // decides the unit for the axis, the tick labels and the sort values.
  const bool secs = d.times_known && d.frames > 0;
  // Every data-t on the page comes from here, so the script compares numbers of one unit and never
  // mixes seconds with frames.
  auto sort_value = [secs](size_t frame, double t) { return secs ? fixed(t, 3) : std::to_string(frame); };
  // Gives lanes, paths, legend entries, cards and table rows the same attributes, so one filter
  // choice hides or shows a track everywhere. Looking up places by id adds an empty set for a
  // track without moments, which yields an empty data-places.
  auto track_attrs = [&](const report_data::track &t) {
    return "data-type=\"" + esc(t.type) + "\" data-places=\"" + esc(join_places(places[t.id])) + "\" data-track=\"" +
           std::to_string(t.id) + "\" data-t=\"" + sort_value(t.first, t.first_t) + "\"";
  };

  // The summary is read through a const reference, and reading a missing key that way is undefined
  // in this JSON library. The keys used below must therefore all be present, even when their lists
  // are empty.
  std::ostringstream h;
  // The policy tells the browser to refuse everything except data: images and inline style and
  // script. A picture, font or script loaded from elsewhere would not show unless the policy is
  // changed too.
  h << "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
       "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; img-src data:; "
       "style-src 'unsafe-inline'; script-src 'unsafe-inline'\">"
       "<title>camera_sim report</title><style>"
       "body{font-family:sans-serif;margin:16px;background:#fafafa;color:#222}"
       "table{border-collapse:collapse;margin:8px 0}td,th{border:1px solid #bbb;padding:2px 8px;text-align:right}"
       "th{background:#eee}h2{margin:18px 0 6px}.thumbs img{margin:4px;border:1px solid #999}"
       ".thumbs figure{display:inline-block;margin:0 4px 8px 0;vertical-align:top;max-width:330px}"
       ".thumbs p{margin:0 4px;font-size:12px;color:#555}#summary td,#summary th{padding:1px 6px}"
       "#filters{position:sticky;top:0;background:#eee;padding:6px;border:1px solid #bbb;z-index:1}"
       "#filters label{margin-right:12px}.legend{list-style:none;padding:0;margin:4px 0;max-width:900px}"
       ".legend li{display:inline-block;margin:0 12px 4px 0;font-size:13px}"
       ".legend b{display:inline-block;width:24px;height:6px;margin-right:4px;vertical-align:middle;"
       "border:1px solid #444}.cards{display:flex;flex-wrap:wrap;gap:8px}"
       ".card{border:1px solid #bbb;background:#fff;margin:0;padding:4px;width:270px;font-size:12px}"
       ".card img{float:left;margin-right:6px;border:1px solid #999}.card svg{display:block;clear:both}"
       ".card .id{font-weight:bold;padding:0 4px;background:#333}"
       "</style></head><body>\n<h1>camera_sim report</h1>\n";
  // Summary.
  h << "<h2>Summary</h2><table id=\"summary\"><tr><th>frames</th><td>" << sum["frames"] << "</td>"
    << "<th>tracks</th><td>" << sum["track_count"] << "</td>";
  if (d.times_known && d.last_t >= 0) h << "<th>seconds</th><td>" << fixed(d.last_t - d.first_t, 2) << "</td>";
  h << "</tr><tr>";
  // The events and mask classes are walked as key and value pairs, so a new key in the summary
  // gets its own cell without a change here. The keys are escaped, while the values are written as
  // JSON text.
  for (auto it = sum["events"].begin(); it != sum["events"].end(); ++it)
    h << "<th>" << esc(it.key()) << " events</th><td>" << it.value() << "</td>";
  for (auto it = sum["mask_classes"].begin(); it != sum["mask_classes"].end(); ++it)
    h << "<th>faces: " << esc(it.key()) << "</th><td>" << it.value() << "</td>";
  h << "</tr></table>\n";

  // Filters: shown by the script.
  h << "<form id=\"filters\" hidden><label>type <select id=\"f-type\"><option value=\"\">all</option>";
  // An option without a value attribute uses its text as its value, and that is what the script
  // compares with data-type. The types come from all tracks, including those that are not drawn,
  // because the tables list those as well.
  for (auto &t : all_types) h << "<option>" << esc(t) << "</option>";
  h << "</select></label><label>line or area <select id=\"f-place\"><option value=\"\">all</option>";
  for (auto &p : all_places) h << "<option>" << esc(p) << "</option>";
  h << "</select></label><label>what <select id=\"f-kind\"><option value=\"\">all</option><option>crossing</option>"
       "<option>entry</option><option>exit</option></select></label><label>sort by <select id=\"f-sort\">"
       "<option value=\"time\">time</option><option value=\"track\">track</option><option value=\"type\">type</option>"
       "<option value=\"place\">line or area</option></select></label><output id=\"f-shown\"></output></form>\n";

  // The time axis: one lane per track, its life as a thin bar, its event
  // runs as thick ones, its crossings, entries and exits as marks.
  axis ax;
  // The flag and both ends are set from the same test, since the axis must not mix units. A run of
  // one frame, or none, gives v0 = v1 = 0 in frame mode, and all marks then sit at the left end.
  ax.seconds = secs;
  ax.v0 = secs ? d.first_t : 0;
  ax.v1 = secs ? d.last_t : (d.frames ? double(d.frames - 1) : 0);
  const int tw = 900, lw = 130, lane = 18, top = 4;
  // The first 130 pixels are left for the track labels, and 10 pixels stay free at the right so
  // that marks at the end are not cut off.
  ax.x0 = lw;
  ax.x1 = tw - 10;
  // The axis line lies below the last lane: three lanes give 4 + 3 * 18 + 4 = 62, and the drawing
  // becomes 102 high to leave room for two rows of text.
  const int axis_y = top + static_cast<int>(drawn.size()) * lane + 4;
  h << "<h2>Time axis</h2><svg id=\"timeline\" width=\"" << tw << "\" height=\"" << axis_y + 40
    << "\" font-size=\"12\" data-lane=\"" << lane << "\">";
  // Groups the moments by track once, so each lane need not search the whole list. The pointers
  // refer into d.moments, which does not change while the report is written.
  std::map<int, std::vector<const report_data::moment *>> moments_of;
  for (auto &m : d.moments) moments_of[m.track_id].push_back(&m);
  for (size_t i = 0; i < drawn.size(); ++i) {
    const report_data::track &t = *drawn[i];
    const int y = top + static_cast<int>(i) * lane;
    const std::string tc = hex(type_colour(t.type));
    // Each lane is one group, so hiding it or moving it up takes its label, bars and marks along.
    // The script moves lanes by the height in data-lane, which must equal the spacing used for y.
    h << "<g class=\"lane\" " << track_attrs(t) << "><rect x=\"2\" y=\"" << y + 3 << "\" width=\"10\" height=\"10\" fill=\""
      << hex(track_colour(t.id)) << "\" stroke=\"#333\"/><text x=\"16\" y=\"" << y + 12 << "\">#" << t.id << " "
      << esc(t.type) << "</text>";
    const double a0 = ax.x(t.first, t.first_t), a1 = ax.x(t.last, t.last_t);
    // The width is at least 1 pixel, so a track seen in a single frame still shows. The event bars
    // below use 2 pixels for the same reason.
    h << "<rect x=\"" << num(a0) << "\" y=\"" << y + 7 << "\" width=\"" << num(std::max(a1 - a0, 1.0))
      << "\" height=\"3\" fill=\"#999\"><title>#" << t.id << " " << esc(t.type) << ": " << when(t.first, t.first_t)
      << " to " << when(t.last, t.last_t) << "</title></rect>";
    // Event runs are drawn over the thin life bar, because SVG paints later elements on top, and
    // the marks for the moments come after both.
    for (auto &r : t.event_runs) {
      const double r0 = ax.x(r.first, r.first_t), r1 = ax.x(r.last, r.last_t);
      h << "<rect x=\"" << num(r0) << "\" y=\"" << y + 2 << "\" width=\"" << num(std::max(r1 - r0, 2.0))
        << "\" height=\"13\" fill=\"" << tc << "\"><title>#" << t.id << " events " << when(r.first, r.first_t) << " to "
        << when(r.last, r.last_t) << "</title></rect>";
    }
    for (const report_data::moment *m : moments_of[t.id]) {
      const double x = ax.x(m->frame, m->t);
      const int cy = y + 8;
      // The tag is put together in pieces: each branch completes the d attribute and adds its
      // fill, and the statement after them closes the tag. A crossing is a diamond, an entry
      // points right, and any other kind takes the last branch and points left.
      h << "<path d=\"";
      if (m->kind == "crossing")
        h << "M" << num(x) << " " << cy - 7 << "l6 7l-6 7l-6 -7z\" fill=\"#008B8B\"";
      else if (m->kind == "entry")
        h << "M" << num(x - 5) << " " << cy - 7 << "l10 7l-10 7z\" fill=\"#C0A000\"";
      else
        h << "M" << num(x + 5) << " " << cy - 7 << "l-10 7l10 7z\" fill=\"#8B4513\"";
      h << " stroke=\"#000\"><title>" << esc(m->kind) << " " << esc(m->place) << (m->detail.empty() ? "" : " ")
        << esc(m->detail) << " at " << when(m->frame, m->t) << "</title></path>";
    }
    h << "</g>";
  }
  // Ticks.
  h << "<line x1=\"" << lw << "\" y1=\"" << axis_y << "\" x2=\"" << ax.x1 << "\" y2=\"" << axis_y << "\" stroke=\"#444\"/>";
  const double step = tick_step(ax.v1 - ax.v0, 8, !secs);
  // Starts at the first multiple of the step that is not below v0, so labels are round numbers:
  // from 3.2 with step 5 the first tick is at 5. The small allowance at the end keeps the last
  // tick when repeated addition has landed slightly above v1.
  for (double v = std::ceil(ax.v0 / step) * step; v <= ax.v1 + step * 1e-6; v += step) {
    const double x = ax.v1 > ax.v0 ? ax.x0 + (v - ax.v0) / (ax.v1 - ax.v0) * (ax.x1 - ax.x0) : ax.x0;
    // The number of decimals follows the step, so neighbouring labels differ: a step of 0.05 shows
    // two, 0.5 shows one, and 1 or more shows none.
    h << "<line x1=\"" << num(x) << "\" y1=\"" << axis_y << "\" x2=\"" << num(x) << "\" y2=\"" << axis_y + 5
      << "\" stroke=\"#444\"/><text class=\"tick\" x=\"" << num(x) << "\" y=\"" << axis_y + 17
      << "\" text-anchor=\"middle\">" << (secs ? fixed(v, step < 1 ? (step < 0.1 ? 2 : 1) : 0) : fixed(v, 0))
      << "</text>";
  }
  // The second row of text names the first and last frame under the two ends of the axis, so a
  // reader can convert between frames and seconds.
  h << "<text x=\"2\" y=\"" << axis_y + 17 << "\">" << (secs ? "seconds" : "frame") << "</text>"
    << "<text x=\"" << lw << "\" y=\"" << axis_y + 34 << "\">frame 0" << (secs ? seconds(d.first_t) : "") << "</text>"
    << "<text x=\"" << ax.x1 << "\" text-anchor=\"end\" y=\"" << axis_y + 34 << "\">frame "
    << (d.frames ? d.frames - 1 : 0) << seconds(d.last_t) << "</text></svg>\n";
  if (left_out)
    h << "<p>" << left_out << " shorter tracks are not drawn; the tables list every track.</p>\n";

  // Trajectories over the first frame, with the lines and areas: the tracks
  // of kTrajectoryMinFrames frames or more, told apart by the legend.
  const int sw = 640, shh = d.width ? sw * d.height / d.width : 360;
  // Scales frame pixels to the 640 wide map. A frame of 1920 by 1080 gives a factor of one third
  // and a height of 640 * 1080 / 1920 = 360. Without a known width the factor is 1 and the height
  // 360, which avoids dividing by zero.
  const double k = d.width ? double(sw) / d.width : 1;
  h << "<h2>Trajectories</h2><svg id=\"trajectories\" width=\"" << sw << "\" height=\"" << shh << "\" viewBox=\"0 0 "
    << sw << " " << shh << "\">";
  if (!d.background.empty())
    h << "<image href=\"data:image/jpeg;base64," << base64(d.background) << "\" x=\"0\" y=\"0\" width=\"" << sw
      << "\" height=\"" << shh << "\" opacity=\"0.6\"/>";
  // Comes after the background and before the paths, because the order in the text is the order of
  // painting.
  scene(h, a, k, 2);
  // The legend is filled in the same loop as the paths, so both hold the same tracks, but it is
  // kept apart because it is HTML and has to follow the closing svg tag.
  std::ostringstream legend;
  size_t short_tracks = 0;
  for (const report_data::track *dt : drawn) {
    auto it = a.tracks().find(dt->id);
    // The foot points come from the analytics object, which is looked up by track id. Tracks
    // without any points are skipped here, so front() and back() below have something to return;
    // they do not count as short tracks.
    if (it == a.tracks().end() || it->second.feet.empty()) continue;
    const track_summary &t = it->second;
    if (t.frames < static_cast<size_t>(kTrajectoryMinFrames)) {
      ++short_tracks;
      continue;
    }
    const std::string col = hex(track_colour(t.id));
    // The small circle marks where the track began and the large one where it ended. The colour is
    // worked out from the id, so it matches the lane, the card and the table row.
    h << "<g class=\"track\" " << track_attrs(*dt) << "><polyline fill=\"none\" stroke=\"" << col
      << "\" stroke-width=\"5\" stroke-linejoin=\"round\" points=\"" << path_points(t.feet, k) << "\"/><circle cx=\""
      << num(t.feet.front().first * k) << "\" cy=\"" << num(t.feet.front().second * k) << "\" r=\"3\" fill=\"" << col
      << "\" stroke=\"#000\"/><circle cx=\"" << num(t.feet.back().first * k) << "\" cy=\""
      << num(t.feet.back().second * k) << "\" r=\"6\" fill=\"" << col << "\" stroke=\"#000\"/><title>track #" << t.id
      << " " << esc(dt->type) << "</title></g>";
    legend << "<li " << track_attrs(*dt) << "><b style=\"background:" << col << "\"></b>#" << t.id << " "
           << esc(dt->type) << ", " << t.frames << " frames</li>";
  }
  h << "</svg>\n<ul class=\"legend\" id=\"legend\">" << legend.str() << "</ul>";
  if (short_tracks)
    h << "<p>" << short_tracks << " tracks of fewer than " << kTrajectoryMinFrames
      << " frames are left out of this map.</p>";
  h << "\n";

  // Thumbnails.
  h << "<h2>Frames where things happen</h2><div class=\"thumbs\" id=\"thumbs\">";
  for (auto &t : d.thumbs)
    h << "<figure><img alt=\"frame " << t.frame << "\" src=\"data:image/jpeg;base64," << base64(t.jpeg)
      << "\"><figcaption>frame " << t.frame << seconds(t.t) << "</figcaption><p>" << esc(t.why) << "</p></figure>";
  if (d.thumbs.empty()) h << "<p>Nothing happened: no events, crossings, entries or exits.</p>";
  h << "</div>\n";

  // One card per track: its best snapshot, times, and its own small map.
  const int cw = 260, chh = d.width ? cw * d.height / d.width : 146;
  // The cards have their own scale: 1920 by 1080 becomes 260 by 146. The foot points are scaled
  // again from frame pixels, not from the larger map, so nothing is rounded twice.
  const double ck = d.width ? double(cw) / d.width : 1;
  h << "<h2>Tracks</h2><div class=\"cards sortable\" id=\"cards\">";
  for (const report_data::track *dt : drawn) {
    const report_data::track &t = *dt;
    h << "<figure class=\"card\" " << track_attrs(t) << ">";
    if (!t.snapshot.empty())
      h << "<img class=\"snapshot\" alt=\"track #" << t.id << "\" width=\"" << t.snap_w << "\" height=\"" << t.snap_h
        << "\" src=\"data:image/jpeg;base64," << base64(t.snapshot) << "\" title=\"largest box, "
        << when(t.snap_frame, t.snap_t) << "\">";
    // The frame number is added in brackets only when the time is known. Otherwise when() has
    // already written the frame, and it would appear twice.
    h << "<figcaption><span class=\"id\" style=\"color:" << hex(track_colour(t.id)) << "\">#" << t.id << "</span> "
      << esc(t.type) << "<br>first " << when(t.first, t.first_t) << (t.first_t >= 0 ? " (frame " + std::to_string(t.first) + ")" : "")
      << "<br>last " << when(t.last, t.last_t) << (t.last_t >= 0 ? " (frame " + std::to_string(t.last) + ")" : "")
      << "<br>" << t.events << " events";
    for (auto &p : places[t.id]) h << "<br>" << esc(p);
    h << "</figcaption>";
    auto it = a.tracks().find(t.id);
    if (it != a.tracks().end() && !it->second.feet.empty()) {
      const auto &feet = it->second.feet;
      const std::string col = hex(track_colour(t.id));
      h << "<svg width=\"" << cw << "\" height=\"" << chh << "\" style=\"background:#555\">";
      // The areas are drawn again in every card, since each small map is a separate drawing with
      // its own scale.
      scene(h, a, ck, 1);
      h << "<polyline fill=\"none\" stroke=\"" << col << "\" stroke-width=\"3\" points=\"" << path_points(feet, ck)
        << "\"/><circle cx=\"" << num(feet.front().first * ck) << "\" cy=\"" << num(feet.front().second * ck)
        << "\" r=\"2\" fill=\"" << col << "\"/><circle cx=\"" << num(feet.back().first * ck) << "\" cy=\""
        << num(feet.back().second * ck) << "\" r=\"4\" fill=\"" << col << "\"/></svg>";
    }
    h << "</figure>";
  }
  h << "</div>\n";

  // What happened, one row each.
  h << "<h2>Crossings, entries and exits</h2><table id=\"moments\"><thead><tr><th>time</th><th>frame</th><th>what</th>"
       "<th>track</th><th>type</th><th>line or area</th><th>direction</th></tr></thead><tbody class=\"sortable\">";
  // These rows carry data-kind, which the other filtered elements do not. The script counts the
  // visible ones for its "shown" text and applies the kind filter to them alone. They use
  // data-place because a moment belongs to exactly one place.
  for (auto &m : d.moments)
    h << "<tr data-kind=\"" << esc(m.kind) << "\" data-type=\"" << esc(m.type) << "\" data-place=\"" << esc(m.place)
      << "\" data-track=\"" << m.track_id << "\" data-t=\"" << sort_value(m.frame, m.t) << "\"><td>"
      << (m.t >= 0 ? fixed(m.t, 2) : "–") << "</td><td>" << m.frame << "</td><td>" << esc(m.kind) << "</td><td>#"
      << m.track_id << "</td><td>" << esc(m.type) << "</td><td>" << esc(m.place) << "</td><td>" << esc(m.detail)
      << "</td></tr>";
  h << "</tbody></table>\n";
  if (d.moments.empty()) h << "<p>No crossings, entries or exits.</p>\n";

  // Tracks.
  std::map<int, const report_data::track *> seen;
  // Covers all tracks, not just those drawn, because the table below lists the whole summary.
  for (auto &kv : d.tracks) seen[kv.first] = &kv.second;
  h << "<h2>All tracks</h2><table id=\"tracks\"><thead><tr><th>track</th><th>type</th><th>first frame</th>"
       "<th>last frame</th><th>first (s)</th><th>last (s)</th><th>frames</th><th>duration (s)</th><th>path (px)</th>"
       "<th>events</th></tr></thead><tbody class=\"sortable\">";
  for (auto &t : sum["tracks"]) {
    const int id = t["id"].get<int>();
    auto s = seen.find(id);
    // Stays null when the summary has a track that the report data lacks. Its row is then written
    // without data attributes, so the script neither hides nor sorts it, and its times show as a
    // dash.
    const report_data::track *rt = s == seen.end() ? nullptr : s->second;
    h << "<tr";
    if (rt) h << " " << track_attrs(*rt);
    h << "><td style=\"color:" << hex(track_colour(id)) << ";background:#333\">#" << id << "</td><td>"
      << esc(str(t["type"])) << "</td><td>" << t["first_frame"] << "</td><td>" << t["last_frame"] << "</td><td>"
      << (rt && rt->first_t >= 0 ? fixed(rt->first_t, 2) : "–") << "</td><td>"
      << (rt && rt->last_t >= 0 ? fixed(rt->last_t, 2) : "–") << "</td><td>" << t["frames"] << "</td><td>"
      << (t["duration_seconds"].is_null() ? "–" : t["duration_seconds"].dump()) << "</td><td>" << t["path_length"]
      << "</td><td>" << t["events"] << "</td></tr>";
  }
  h << "</tbody></table>\n";

  // Lines and areas.
  h << "<h2>Counting lines</h2><table id=\"lines\"><tr><th>line</th><th>type</th><th>forward</th><th>backward</th></tr>";
  // Each line gets a row with its totals, followed by one row per type. The type rows leave the
  // name empty so that they read as part of the line above.
  for (auto &l : sum["lines"]) {
    h << "<tr><td>" << esc(str(l["name"])) << "</td><td>all</td><td>" << l["forward"] << "</td><td>" << l["backward"]
      << "</td></tr>";
    for (auto it = l["by_type"].begin(); it != l["by_type"].end(); ++it)
      h << "<tr><td></td><td>" << esc(it.key()) << "</td><td>" << it.value()["forward"] << "</td><td>"
        << it.value()["backward"] << "</td></tr>";
  }
  h << "</table>\n<h2>Areas</h2><table id=\"areas\"><tr><th>area</th><th>track</th><th>type</th><th>entry frame</th>"
       "<th>exit frame</th><th>frames inside</th><th>seconds inside</th></tr>";
  // An area nobody visited still gets a row, so that it can be told from an area that was never
  // set up. Six columns are spanned because the table has seven.
  for (auto &ar : sum["areas"]) {
    if (ar["visits"].empty())
      h << "<tr><td>" << esc(str(ar["name"])) << "</td><td colspan=\"6\">no visits</td></tr>";
    for (auto &v : ar["visits"])
      h << "<tr><td>" << esc(str(ar["name"])) << "</td><td>#" << v["track_id"] << "</td><td>" << esc(str(v["type"]))
        << "</td><td>" << v["entry_frame"] << "</td><td>" << v["exit_frame"] << "</td><td>" << v["frames_inside"]
        << "</td><td>" << (v["seconds_inside"].is_null() ? "–" : v["seconds_inside"].dump()) << "</td></tr>";
  }
  // The script stands at the end because it looks up its elements as soon as it runs, and they
  // must already exist by then. Its text goes in unescaped, so it must not contain a closing
  // script tag.
  h << "</table>\n<script>" << kScript << "</script>\n</body></html>\n";

  const std::string text = h.str();
  std::string error;
  if (!host_output::write_file(path, text.data(), text.size(), error)) throw std::runtime_error("report: " + error);
}

}  // namespace camera_sim
