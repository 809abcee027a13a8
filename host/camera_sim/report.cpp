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

std::string hex(uint32_t rgb) {
  char b[8];
  std::snprintf(b, sizeof b, "#%06X", rgb & 0xFFFFFF);
  return b;
}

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

std::string num(double v) {
  std::ostringstream o;
  o << std::round(v * 10) / 10;
  return o.str();
}

std::string str(const json &j) { return j.is_string() ? j.get<std::string>() : j.dump(); }

}  // namespace

uint32_t track_colour(int track_id) {
  // Bright colours apart from the area (yellow), mask (magenta) and line (cyan) colours; no black.
  static const uint32_t colours[] = {0xFF8C00, 0x00C8FF, 0xFFFFFF, 0xFF5FA2, 0x7CFC00, 0xB388FF, 0xFF4040, 0x40E0A0};
  return colours[static_cast<unsigned>(track_id) % 8];
}

uint32_t type_colour(const std::string &type) {
  static const std::map<std::string, uint32_t> colours = {
      {"person", 0x1B9E77}, {"face", 0x7570B3}, {"car", 0xD95F02},   {"bus", 0xE7298A},
      {"truck", 0x66A61E},  {"bicycle", 0xE6AB02}, {"motorbike", 0xA6761D}};
  auto it = colours.find(type);
  return it == colours.end() ? 0x666666 : it->second;
}

std::string base64(const std::vector<uint8_t> &b) {
  static const char *t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string o;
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
  if (t < 0) return std::string();
  char buf[48];
  std::snprintf(buf, sizeof buf, " (%.2f s)", t);
  return buf;
}

}  // namespace

void write_report(const std::string &path, const report_data &d, const analytics &a, const json &sum) {
  std::ostringstream h;
  h << "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
       "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; img-src data:; style-src 'unsafe-inline'\">"
       "<title>camera_sim report</title><style>"
       "body{font-family:sans-serif;margin:16px;background:#fafafa;color:#222}"
       "table{border-collapse:collapse;margin:8px 0}td,th{border:1px solid #bbb;padding:2px 8px;text-align:right}"
       "th{background:#eee}h2{margin:18px 0 6px}.thumbs img{margin:4px;border:1px solid #999}"
       ".thumbs figure{display:inline-block;margin:0}"
       "</style></head><body>\n<h1>camera_sim report</h1>\n";
  // Summary.
  h << "<h2>Summary</h2><table id=\"summary\"><tr><th>frames</th><td>" << sum["frames"] << "</td></tr>"
    << "<tr><th>tracks</th><td>" << sum["track_count"] << "</td></tr>";
  for (auto it = sum["events"].begin(); it != sum["events"].end(); ++it)
    h << "<tr><th>" << esc(it.key()) << " events</th><td>" << it.value() << "</td></tr>";
  for (auto it = sum["mask_classes"].begin(); it != sum["mask_classes"].end(); ++it)
    h << "<tr><th>faces: " << esc(it.key()) << "</th><td>" << it.value() << "</td></tr>";
  h << "</table>\n";

  // Timeline: one row per type, one bar per frame with events of that type.
  const size_t frames = sum["frames"].get<size_t>();
  std::map<std::string, std::map<size_t, int>> rows;
  for (auto &e : d.events) rows[e.type][e.frame]++;
  const int tw = 900, lw = 90, rh = 26;
  const double fw = frames ? double(tw - lw) / frames : 1;
  h << "<h2>Event timeline</h2><svg id=\"timeline\" width=\"" << tw
    << "\" height=\"" << (rows.size() * rh + 24) << "\">";
  int r = 0;
  for (auto &row : rows) {
    const int y = r * rh;
    h << "<text x=\"0\" y=\"" << y + 17 << "\" font-size=\"13\">" << esc(row.first) << "</text>";
    for (auto &f : row.second)
      h << "<rect x=\"" << num(lw + f.first * fw) << "\" y=\"" << y + 3 << "\" width=\"" << num(std::max(fw - 1, 1.0))
        << "\" height=\"" << rh - 6 << "\" fill=\"" << hex(type_colour(row.first)) << "\"><title>frame " << f.first
        << ": " << f.second << " " << esc(row.first) << " event(s)</title></rect>";
    ++r;
  }
  h << "<line x1=\"" << lw << "\" y1=\"" << r * rh + 4 << "\" x2=\"" << tw << "\" y2=\"" << r * rh + 4
    << "\" stroke=\"#444\"/><text x=\"" << lw << "\" y=\"" << r * rh + 20 << "\" font-size=\"12\">frame 0"
    << (d.last_t >= 0 ? " (0 s)" : "") << "</text>"
    << "<text x=\"" << tw << "\" text-anchor=\"end\" y=\"" << r * rh + 20 << "\" font-size=\"12\">frame "
    << (frames ? frames - 1 : 0) << seconds(d.last_t) << "</text></svg>\n";

  // Trajectories over the first frame, with the lines and areas.
  const int sw = 640, shh = d.width ? sw * d.height / d.width : 360;
  const double k = d.width ? double(sw) / d.width : 1;
  h << "<h2>Trajectories</h2><svg id=\"trajectories\" width=\"" << sw
    << "\" height=\"" << shh << "\" viewBox=\"0 0 " << sw << " " << shh << "\">";
  if (!d.background.empty())
    h << "<image href=\"data:image/png;base64," << base64(d.background) << "\" x=\"0\" y=\"0\" width=\"" << sw
      << "\" height=\"" << shh << "\" opacity=\"0.6\"/>";
  for (auto &ar : a.areas()) {
    h << "<polygon fill=\"none\" stroke=\"#C0A000\" stroke-width=\"2\" points=\"";
    for (auto &p : ar.pts) h << num(p.first * k) << "," << num(p.second * k) << " ";
    h << "\"><title>area " << esc(ar.name) << "</title></polygon>";
  }
  for (auto &l : a.lines())
    h << "<line x1=\"" << num(l.ax * k) << "\" y1=\"" << num(l.ay * k) << "\" x2=\"" << num(l.bx * k) << "\" y2=\""
      << num(l.by * k) << "\" stroke=\"#008B8B\" stroke-width=\"3\" stroke-dasharray=\"8 4\"><title>line "
      << esc(l.name) << "</title></line>";
  for (auto &kv : a.tracks()) {
    const track_summary &t = kv.second;
    if (t.feet.empty()) continue;
    const std::string col = hex(track_colour(t.id));
    h << "<polyline class=\"track\" fill=\"none\" stroke=\"" << col << "\" stroke-width=\"5\" points=\"";
    for (auto &p : t.feet) h << num(p.first * k) << "," << num(p.second * k) << " ";
    h << "\"><title>track " << t.id << "</title></polyline>";
    h << "<circle cx=\"" << num(t.feet.back().first * k) << "\" cy=\"" << num(t.feet.back().second * k)
      << "\" r=\"6\" fill=\"" << col << "\"/><text x=\"" << num(t.feet.back().first * k + 8) << "\" y=\""
      << num(t.feet.back().second * k) << "\" font-size=\"14\" fill=\"#000\">#" << t.id << "</text>";
  }
  h << "</svg>\n";

  // Tracks.
  h << "<h2>Tracks</h2><table id=\"tracks\"><tr><th>track</th><th>type</th><th>first frame</th><th>last frame</th>"
       "<th>frames</th><th>duration (s)</th><th>path (px)</th><th>events</th></tr>";
  for (auto &t : sum["tracks"])
    h << "<tr><td style=\"color:" << hex(track_colour(t["id"].get<int>())) << ";background:#333\">#" << t["id"]
      << "</td><td>" << esc(str(t["type"])) << "</td><td>" << t["first_frame"] << "</td><td>" << t["last_frame"]
      << "</td><td>" << t["frames"] << "</td><td>" << (t["duration_seconds"].is_null() ? "–" : t["duration_seconds"].dump())
      << "</td><td>" << t["path_length"] << "</td><td>" << t["events"] << "</td></tr>";
  h << "</table>\n";

  // Lines and areas.
  h << "<h2>Counting lines</h2><table id=\"lines\"><tr><th>line</th><th>type</th><th>forward</th><th>backward</th></tr>";
  for (auto &l : sum["lines"]) {
    h << "<tr><td>" << esc(str(l["name"])) << "</td><td>all</td><td>" << l["forward"] << "</td><td>" << l["backward"]
      << "</td></tr>";
    for (auto it = l["by_type"].begin(); it != l["by_type"].end(); ++it)
      h << "<tr><td></td><td>" << esc(it.key()) << "</td><td>" << it.value()["forward"] << "</td><td>"
        << it.value()["backward"] << "</td></tr>";
  }
  h << "</table>\n<h2>Areas</h2><table id=\"areas\"><tr><th>area</th><th>track</th><th>type</th><th>entry frame</th>"
       "<th>exit frame</th><th>frames inside</th><th>seconds inside</th></tr>";
  for (auto &ar : sum["areas"]) {
    if (ar["visits"].empty())
      h << "<tr><td>" << esc(str(ar["name"])) << "</td><td colspan=\"6\">no visits</td></tr>";
    for (auto &v : ar["visits"])
      h << "<tr><td>" << esc(str(ar["name"])) << "</td><td>#" << v["track_id"] << "</td><td>" << esc(str(v["type"]))
        << "</td><td>" << v["entry_frame"] << "</td><td>" << v["exit_frame"] << "</td><td>" << v["frames_inside"]
        << "</td><td>" << (v["seconds_inside"].is_null() ? "–" : v["seconds_inside"].dump()) << "</td></tr>";
  }
  h << "</table>\n";

  // Thumbnails.
  h << "<h2>Annotated frames</h2><div class=\"thumbs\">";
  for (auto &t : d.thumbs)
    h << "<figure><img alt=\"frame " << t.frame << "\" src=\"data:image/png;base64," << base64(t.png)
      << "\"><figcaption>frame " << t.frame << seconds(t.t) << "</figcaption></figure>";
  h << "</div>\n</body></html>\n";

  const std::string text = h.str();
  std::string error;
  if (!host_output::write_file(path, text.data(), text.size(), error)) throw std::runtime_error("report: " + error);
}

}  // namespace camera_sim
