// The report page of the tests: the demo's report at 10 frames per second,
// run once per test program, and readers of its parts (thumbnails,
// snapshots, sections) and of what the run's records say happened.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "image_io.h"
#include "program.h"

namespace report_page {

namespace fs = std::filesystem;
using camera_sim_test::program_run;
using camera_sim_test::quote;
using camera_sim_test::run_program;
using camera_sim_test::slurp;
using nlohmann::json;

inline fs::path scratch(const std::string &name) {
  const fs::path d = fs::path(testing::TempDir()) / name;
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

// A data URL's JPEG, decoded by coreutils' base64 and read back as a picture.
inline camera_sim::picture decode_jpeg(const fs::path &work, const std::string &b64) {
  static int n = 0;
  const fs::path in = work / ("b64_" + std::to_string(++n)), out = work / ("pic_" + std::to_string(n) + ".jpg");
  std::ofstream(in) << b64;
  const std::string cmd = "base64 -d " + quote(in.string()) + " >" + quote(out.string());
  if (std::system(cmd.c_str()) != 0) return {};
  return camera_sim::read_picture(out.string());
}

struct mean_bgr {
  double b = 0, g = 0, r = 0;
};

inline mean_bgr mean_of(const camera_sim::picture &p) {
  mean_bgr m;
  const size_t n = static_cast<size_t>(p.width) * p.height;
  for (size_t i = 0; i < n; ++i) {
    m.b += p.bgr[i * 3];
    m.g += p.bgr[i * 3 + 1];
    m.r += p.bgr[i * 3 + 2];
  }
  if (n) m.b /= n, m.g /= n, m.r /= n;
  return m;
}

// What a run's records say happened: per frame, its crossings, entries and
// exits in words (as the report words them), and whether it had events.
struct happenings {
  std::map<size_t, std::string> moments;  // frame → "entry people #0, ..."
  std::set<size_t> events;                // frames with face or object events
  std::vector<json> rows;                 // every crossing, entry and exit: {kind, track, place, frame}
};

inline happenings happenings_of(const program_run &r) {
  happenings h;
  for (auto &f : r.frames()) {
    const size_t frame = f["frame"];
    std::string why;
    for (auto &l : {std::make_pair("crossings", "crossing"), std::make_pair("entries", "entry"),
                    std::make_pair("exits", "exit")})
      for (auto &m : f["analytics"][l.first]) {
        const std::string place = m.contains("line") ? m["line"] : m["area"];
        why += (why.empty() ? "" : ", ") + std::string(l.second) + " " + place + " #" +
               std::to_string(m["track_id"].get<int>()) +
               (m.contains("direction") ? " " + m["direction"].get<std::string>() : "");
        h.rows.push_back(json{{"kind", l.second}, {"track", m["track_id"]}, {"place", place}, {"frame", frame}});
      }
    if (!why.empty()) h.moments[frame] = why;
    if (!f["events"].empty()) h.events.insert(frame);
  }
  return h;
}

struct thumb {
  size_t frame;
  std::string caption, why, b64;
};

inline std::vector<thumb> thumbs_of(const std::string &html) {
  static const std::regex re(
      "<figure><img alt=\"frame (\\d+)\" src=\"data:image/jpeg;base64,([A-Za-z0-9+/=]+)\"><figcaption>([^<]*)"
      "</figcaption><p>([^<]*)</p></figure>");
  std::vector<thumb> out;
  for (std::sregex_iterator it(html.begin(), html.end(), re), end; it != end; ++it)
    out.push_back(thumb{std::stoul((*it)[1]), (*it)[3], (*it)[4], (*it)[2]});
  return out;
}

struct snapshot {
  int track, w, h;
  std::string b64;
};

inline std::vector<snapshot> snapshots_of(const std::string &html) {
  static const std::regex re(
      "<img class=\"snapshot\" alt=\"track #(\\d+)\" width=\"(\\d+)\" height=\"(\\d+)\" "
      "src=\"data:image/jpeg;base64,([A-Za-z0-9+/=]+)\"");
  std::vector<snapshot> out;
  for (std::sregex_iterator it(html.begin(), html.end(), re), end; it != end; ++it)
    out.push_back(snapshot{std::stoi((*it)[1]), std::stoi((*it)[2]), std::stoi((*it)[3]), (*it)[4]});
  return out;
}

inline size_t count(const std::string &s, const std::string &what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

// The part of the page from the element with this id to the end of that element's kind.
inline std::string section(const std::string &html, const std::string &open_tag, const std::string &close) {
  const size_t a = html.find(open_tag);
  if (a == std::string::npos) return std::string();
  const size_t b = html.find(close, a);
  return html.substr(a, b == std::string::npos ? std::string::npos : b - a);
}

// The demo at 10 frames per second: times are known.
struct demo_report {
  fs::path dir, file;
  program_run run;
  std::string html;
};

inline const demo_report &demo_run() {
  static demo_report d = [] {
    demo_report r;
    r.dir = scratch("camera_sim_report_demo");
    r.file = r.dir / "report.html";
    r.run = run_program("--demo-dir " + quote(r.dir.string()) + " --fps 10");
    r.html = slurp(r.file);
    return r;
  }();
  return d;
}


}  // namespace report_page
