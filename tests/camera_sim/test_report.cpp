// The HTML report as an event view: thumbnails of the frames where things
// happen, one snapshot per track cropped from its largest box, a time axis
// with one lane per track, trajectories with a legend, and the filters and
// sorting of its inline script, checked in the file and in headless
// Chromium; and its size over a long run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "browser.h"
#include "demo_scene.h"
#include "image_io.h"
#include "program.h"
#include "report.h"

namespace fs = std::filesystem;
using camera_sim_test::program_run;
using camera_sim_test::quote;
using camera_sim_test::run_program;
using camera_sim_test::slurp;
using nlohmann::json;

namespace {

namespace demo = camera_sim::demo;

fs::path scratch(const std::string &name) {
  const fs::path d = fs::path(testing::TempDir()) / name;
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

// A data URL's JPEG, decoded by coreutils' base64 and read back as a picture.
camera_sim::picture decode_jpeg(const fs::path &work, const std::string &b64) {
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

mean_bgr mean_of(const camera_sim::picture &p) {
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

happenings happenings_of(const program_run &r) {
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

std::vector<thumb> thumbs_of(const std::string &html) {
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

std::vector<snapshot> snapshots_of(const std::string &html) {
  static const std::regex re(
      "<img class=\"snapshot\" alt=\"track #(\\d+)\" width=\"(\\d+)\" height=\"(\\d+)\" "
      "src=\"data:image/jpeg;base64,([A-Za-z0-9+/=]+)\"");
  std::vector<snapshot> out;
  for (std::sregex_iterator it(html.begin(), html.end(), re), end; it != end; ++it)
    out.push_back(snapshot{std::stoi((*it)[1]), std::stoi((*it)[2]), std::stoi((*it)[3]), (*it)[4]});
  return out;
}

size_t count(const std::string &s, const std::string &what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

// The part of the page from the element with this id to the end of that element's kind.
std::string section(const std::string &html, const std::string &open_tag, const std::string &close) {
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

const demo_report &demo_run() {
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

}  // namespace

TEST(Report, ThumbnailsAreOfTheFramesWhereThingsHappen) {
  const demo_report &d = demo_run();
  ASSERT_EQ(d.run.status, 0) << d.run.err;
  const happenings h = happenings_of(d.run);
  ASSERT_GE(h.moments.size(), 5u) << "the demo has crossings, entries and exits";
  const std::vector<thumb> thumbs = thumbs_of(d.html);
  ASSERT_FALSE(thumbs.empty());
  std::set<size_t> shown;
  size_t event_only = 0;
  for (const thumb &t : thumbs) {
    SCOPED_TRACE(t.frame);
    EXPECT_TRUE(shown.insert(t.frame).second) << "one thumbnail per frame";
    char cap[64];
    std::snprintf(cap, sizeof cap, "frame %zu (%.2f s)", t.frame, t.frame / 10.0);
    EXPECT_EQ(t.caption, cap);
    auto m = h.moments.find(t.frame);
    if (m != h.moments.end()) {
      EXPECT_EQ(t.why, m->second) << "the caption says what happened";
    } else {
      ASSERT_TRUE(h.events.count(t.frame)) << "a thumbnail of a frame where nothing happened";
      EXPECT_EQ(t.why.rfind("events of #", 0), 0u) << t.why;
      ++event_only;
    }
    const camera_sim::picture p = decode_jpeg(d.dir, t.b64);
    EXPECT_EQ(p.width, demo::kWidth / 3);
    EXPECT_EQ(p.height, demo::kHeight / 3);
  }
  // Fewer crossings, entries and exits than there is room for: each has its picture.
  for (auto &m : h.moments) EXPECT_TRUE(shown.count(m.first)) << "frame " << m.first << ": " << m.second;
  // The room left goes to frames with events only.
  EXPECT_EQ(thumbs.size(), 12u);
  EXPECT_GE(event_only, 1u);
  EXPECT_TRUE(std::is_sorted(thumbs.begin(), thumbs.end(),
                             [](const thumb &a, const thumb &b) { return a.frame < b.frame; }));
}

TEST(Report, EachTrackHasItsLargestBoxAsSnapshotAndItsTimes) {
  const demo_report &d = demo_run();
  ASSERT_EQ(d.run.status, 0) << d.run.err;
  // The largest box of each track in the records.
  std::map<int, json> largest;
  for (auto &f : d.run.frames())
    for (auto &t : f["tracks"]) {
      if (!t.contains("box")) continue;
      const int id = t["id"];
      const double area = t["box"]["w"].get<double>() * t["box"]["h"].get<double>();
      if (!largest.count(id) || area > largest[id]["w"].get<double>() * largest[id]["h"].get<double>())
        largest[id] = t["box"];
    }
  const std::vector<snapshot> snaps = snapshots_of(d.html);
  ASSERT_EQ(snaps.size(), d.run.summary["tracks"].size());
  std::map<int, std::string> type_of;
  for (auto &t : d.run.summary["tracks"]) type_of[t["id"]] = t["type"];
  for (const snapshot &s : snaps) {
    SCOPED_TRACE(s.track);
    ASSERT_TRUE(largest.count(s.track));
    const camera_sim::picture p = decode_jpeg(d.dir, s.b64);
    ASSERT_EQ(p.width, s.w);
    ASSERT_EQ(p.height, s.h);
    EXPECT_LE(p.width, 96);
    EXPECT_LE(p.height, 128);
    // The crop has the box's shape and shows what the track is: the demo
    // paints persons green and cars red.
    const double box_aspect = largest[s.track]["w"].get<double>() / largest[s.track]["h"].get<double>();
    EXPECT_NEAR(double(p.width) / p.height, box_aspect, 0.1 * box_aspect + 0.05);
    const mean_bgr m = mean_of(p);
    if (type_of[s.track] == "car") {
      EXPECT_GT(m.r, m.g + 80);
      EXPECT_GT(m.r, m.b + 80);
    } else {
      EXPECT_EQ(type_of[s.track], "person");
      EXPECT_GT(m.g, m.r + 80);
      EXPECT_GT(m.g, m.b + 40);
    }
  }
  // First and last time on each card, from the frame rate.
  for (auto &t : d.run.summary["tracks"]) {
    const size_t first = t["first_frame"], last = t["last_frame"];
    char want[96];
    std::snprintf(want, sizeof want, "<br>first %.2f s (frame %zu)<br>last %.2f s (frame %zu)", first / 10.0, first,
                  last / 10.0, last);
    EXPECT_NE(d.html.find(want), std::string::npos) << want;
  }
}

TEST(Report, TimeAxisInSecondsWithALanePerTrack) {
  const demo_report &d = demo_run();
  ASSERT_EQ(d.run.status, 0) << d.run.err;
  const std::string timeline = section(d.html, "<svg id=\"timeline\"", "</svg>");
  ASSERT_FALSE(timeline.empty());
  const happenings h = happenings_of(d.run);
  for (auto &t : d.run.summary["tracks"]) {
    SCOPED_TRACE(t.dump());
    const std::string lane = "<g class=\"lane\" data-type=\"" + t["type"].get<std::string>() + "\"";
    EXPECT_NE(timeline.find(lane), std::string::npos);
    EXPECT_NE(timeline.find("data-track=\"" + std::to_string(t["id"].get<int>()) + "\""), std::string::npos);
  }
  EXPECT_EQ(count(timeline, "<g class=\"lane\""), d.run.summary["tracks"].size());
  // One mark per crossing, entry and exit, with its time in seconds.
  EXPECT_EQ(count(timeline, "<path d="), h.rows.size());
  for (auto &row : h.rows) {
    char at[48];
    std::snprintf(at, sizeof at, " at %.2f s</title>", row["frame"].get<size_t>() / 10.0);
    EXPECT_NE(timeline.find(row["kind"].get<std::string>() + " " + row["place"].get<std::string>()), std::string::npos);
    EXPECT_NE(timeline.find(at), std::string::npos) << at;
  }
  // Ticks every half second over 0 … 3.1 s, labelled in seconds.
  static const std::regex tick("<text class=\"tick\" x=\"[0-9.]+\" y=\"[0-9]+\" text-anchor=\"middle\">([0-9.]+)</text>");
  std::vector<std::string> ticks;
  for (std::sregex_iterator it(timeline.begin(), timeline.end(), tick), end; it != end; ++it) ticks.push_back((*it)[1]);
  EXPECT_EQ(ticks, (std::vector<std::string>{"0.0", "0.5", "1.0", "1.5", "2.0", "2.5", "3.0"}));
  EXPECT_NE(timeline.find(">seconds</text>"), std::string::npos);
  EXPECT_NE(timeline.find("frame 31 (3.10 s)</text>"), std::string::npos);

  // Without times the axis counts frames.
  const fs::path dir = scratch("camera_sim_report_frames");
  program_run r = run_program("--demo-dir " + quote(dir.string()));
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string plain = section(slurp(dir / "report.html"), "<svg id=\"timeline\"", "</svg>");
  EXPECT_NE(plain.find(">frame</text>"), std::string::npos);
  EXPECT_EQ(plain.find(">seconds</text>"), std::string::npos);
  EXPECT_NE(plain.find("text-anchor=\"middle\">30</text>"), std::string::npos);
  EXPECT_NE(plain.find(" at frame 7</title>"), std::string::npos) << "the crossing of track 0";
}

TEST(Report, MomentsTableTrajectoriesAndLegend) {
  const demo_report &d = demo_run();
  ASSERT_EQ(d.run.status, 0) << d.run.err;
  const happenings h = happenings_of(d.run);
  static const std::regex row("<tr data-kind=\"([a-z]+)\" data-type=\"([a-z]+)\" data-place=\"([^\"]+)\" data-track=\"(\\d+)\"");
  const std::string table = section(d.html, "<table id=\"moments\"", "</table>");
  std::vector<json> rows;
  for (std::sregex_iterator it(table.begin(), table.end(), row), end; it != end; ++it)
    rows.push_back(json{{"kind", (*it)[1]}, {"track", std::stoi((*it)[4])}, {"place", (*it)[3]}});
  ASSERT_EQ(rows.size(), h.rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i]["kind"], h.rows[i]["kind"]) << i;
    EXPECT_EQ(rows[i]["track"], h.rows[i]["track"]) << i;
    EXPECT_EQ(rows[i]["place"], h.rows[i]["place"]) << i;
  }
  // The overview map: one path per track of three frames or more, no labels
  // over it; the legend names each with its colour.
  const std::string map = section(d.html, "<svg id=\"trajectories\"", "</svg>");
  const std::string legend = section(d.html, "<ul class=\"legend\"", "</ul>");
  size_t long_tracks = 0;
  for (auto &t : d.run.summary["tracks"]) {
    if (t["frames"].get<size_t>() < 3) continue;
    ++long_tracks;
    const int id = t["id"];
    char swatch[96];
    std::snprintf(swatch, sizeof swatch, "<b style=\"background:#%06X\"></b>#%d %s, %zu frames",
                  camera_sim::track_colour(id), id, t["type"].get<std::string>().c_str(), t["frames"].get<size_t>());
    EXPECT_NE(legend.find(swatch), std::string::npos) << swatch;
  }
  EXPECT_EQ(count(map, "<g class=\"track\""), long_tracks);
  EXPECT_EQ(count(map, "<text"), 0u);
  // Each track's own small map.
  EXPECT_EQ(count(section(d.html, "<div class=\"cards sortable\"", "<h2>"), "<figure class=\"card\""),
            d.run.summary["tracks"].size());
}

TEST(Report, LongRunStaysSmallWithEveryFrameDrawn) {
  // The demo's 32 frames over and over: new tracks each time, their events,
  // crossings, entries and exits; every frame is drawn for the video.
  const bool slow = camera_sim_test::sanitized();
  const int rounds = slow ? 4 : 36;  // 1152 frames, more tracks than the page draws
  const fs::path d = scratch("camera_sim_report_long");
  for (int i = 0; i < demo::kFrames; ++i) {
    std::vector<uint8_t> bgr(static_cast<size_t>(demo::kWidth) * demo::kHeight * 3);
    demo::paint(demo::frame_shapes(i), bgr.data());
    camera_sim::write_png((d / ("f" + std::to_string(i) + ".png")).string(), demo::kWidth, demo::kHeight, bgr.data());
  }
  {
    std::ofstream list(d / "frames.lst");
    for (int r = 0; r < rounds; ++r)
      for (int i = 0; i < demo::kFrames; ++i) list << "f" << i << ".png\n";
  }
  const fs::path report = d / "r.html";
  program_run r = run_program(
      std::string("--models ") + ZELK_DEMO_MODELS_DIR +
      " --area '0,0 1,0 1,1 0,1;types=person,face;name=people' --area '0,0.55 1,0.55 1,1 0,1;types=car;name=road'"
      " --mask '0,0 0.36,0 0.36,1 0,1' --line '0.6,0.55 0.6,1;crossing' --fps 25 --report " +
      quote(report.string()) + " --annotate-video " + quote((d / "v.mp4").string()) + " @" +
      quote((d / "frames.lst").string()));
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(r.frames().size(), static_cast<size_t>(rounds * demo::kFrames));
  const size_t tracks = r.summary["tracks"].size();
  ASSERT_GE(tracks, static_cast<size_t>(rounds * 3)) << "tracks start over each round";
  const std::string html = slurp(report);
  EXPECT_LT(html.size(), 3u << 20) << "a few MB at most";
  EXPECT_NE(html.find("</html>"), std::string::npos);

  const happenings h = happenings_of(r);
  const std::vector<thumb> thumbs = thumbs_of(html);
  size_t of_moments = 0, of_events = 0;
  std::vector<size_t> moment_frames;
  for (auto &m : h.moments) moment_frames.push_back(m.first);
  std::vector<size_t> kept;
  for (const thumb &t : thumbs) {
    if (h.moments.count(t.frame)) {
      ++of_moments;
      kept.push_back(std::lower_bound(moment_frames.begin(), moment_frames.end(), t.frame) - moment_frames.begin());
    } else {
      EXPECT_TRUE(h.events.count(t.frame)) << "frame " << t.frame << " has nothing to show";
      ++of_events;
    }
  }
  EXPECT_LE(of_moments + of_events, 12u) << "though every frame is drawn for the video";
  EXPECT_GE(of_moments, 6u);
  EXPECT_GE(of_events, 1u);
  // Spread evenly over the frames where things happen: the same step
  // between the kept ones, from the first of them.
  ASSERT_GE(kept.size(), 2u);
  EXPECT_EQ(kept[0], 0u);
  for (size_t i = 1; i < kept.size(); ++i) EXPECT_EQ(kept[i] - kept[i - 1], kept[1] - kept[0]) << i;
  EXPECT_GE(kept.back() + 2 * (kept[1] - kept[0]), moment_frames.size()) << "up to the end of the run";

  // A snapshot and a lane for each of the longest tracks, a line for the rest.
  const size_t drawn = std::min(tracks, camera_sim::kReportCards);
  EXPECT_EQ(snapshots_of(html).size(), drawn);
  EXPECT_EQ(count(html, "<g class=\"lane\""), drawn);
  if (!slow) {
    EXPECT_GT(tracks, camera_sim::kReportCards);
  }
  if (tracks > drawn) {
    EXPECT_NE(html.find("<p>" + std::to_string(tracks - drawn) + " shorter tracks are not drawn"), std::string::npos);
  }
  EXPECT_EQ(count(section(html, "<table id=\"tracks\"", "</table>"), "<tr data-type"), tracks) << "the table lists all";
}

// Opens the demo's report in headless Chromium with a filter in its address;
// returns the DOM after the script ran.
class ReportInBrowser : public testing::Test {
 protected:
  void SetUp() override {
    if (camera_sim_test::chromium().empty())
      GTEST_SKIP() << "SKIPPED: Chromium is not installed (Debian package chromium, or set ZELK_CHROMIUM)";
    ASSERT_EQ(demo_run().run.status, 0) << demo_run().run.err;
    work_ = scratch("camera_sim_report_browser");
  }
  std::string dom(const std::string &hash, const std::string &options = "") {
    camera_sim_test::browser_run b =
        camera_sim_test::headless(work_, "file://" + demo_run().file.string() + hash, "--dump-dom " + options);
    EXPECT_EQ(b.status, 0) << b.log;
    const auto console = camera_sim_test::console_lines(b.log);
    EXPECT_TRUE(console.empty()) << console[0];
    return slurp(work_ / "dom.html");
  }
  fs::path work_;
};

struct shown_rows {
  std::vector<json> visible, hidden;
};

shown_rows moment_rows(const std::string &dom) {
  static const std::regex row(
      "<tr data-kind=\"([a-z]+)\" data-type=\"([a-z]+)\" data-place=\"([^\"]+)\" data-track=\"(\\d+)\" "
      "data-t=\"([0-9.]+)\"([^>]*)>");
  shown_rows s;
  const std::string table = section(dom, "<table id=\"moments\"", "</table>");
  for (std::sregex_iterator it(table.begin(), table.end(), row), end; it != end; ++it) {
    json j{{"kind", (*it)[1]}, {"type", (*it)[2]}, {"place", (*it)[3]}, {"track", std::stoi((*it)[4])},
           {"t", std::stod((*it)[5])}};
    ((*it)[6].str().find("display: none") != std::string::npos ? s.hidden : s.visible).push_back(j);
  }
  return s;
}

// Track ids of the lanes (or cards) shown and hidden.
std::pair<std::set<int>, std::set<int>> tracks_shown(const std::string &part) {
  static const std::regex el("<(g|figure) class=\"(lane|card)\"[^>]*>"), id("data-track=\"(\\d+)\"");
  std::pair<std::set<int>, std::set<int>> s;
  for (std::sregex_iterator it(part.begin(), part.end(), el), end; it != end; ++it) {
    const std::string tag = (*it)[0];
    std::smatch m;
    if (!std::regex_search(tag, m, id)) continue;
    (tag.find("display: none") != std::string::npos ? s.second : s.first).insert(std::stoi(m[1]));
  }
  return s;
}

TEST_F(ReportInBrowser, FiltersHideAndShowRowsLanesAndCards) {
  const demo_report &d = demo_run();
  const size_t all = happenings_of(d.run).rows.size();
  std::map<int, std::string> type_of;
  for (auto &t : d.run.summary["tracks"]) type_of[t["id"]] = t["type"];
  struct Case {
    std::string hash;
    size_t visible;
    std::string kind, type, place;  // what every visible row has (empty: anything)
    std::set<int> lanes;            // tracks whose lanes and cards show
  } cases[] = {
      {"", all, "", "", "", {0, 1, 2, 3}},
      {"#kind=crossing", 3, "crossing", "", "", {0, 1, 2, 3}},
      {"#type=car", 3, "", "car", "", {3}},
      {"#place=people", 5, "", "person", "people", {0, 1, 2}},  // three entries, two exits: #2 stays
      {"#place=road&kind=exit", 1, "exit", "car", "road", {3}},
      {"#type=person&place=crossing", 2, "crossing", "person", "crossing", {0, 1}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.hash);
    const std::string tree = dom(c.hash);
    ASSERT_NE(tree.find("<form id=\"filters\">"), std::string::npos) << "the script shows the form";
    const shown_rows rows = moment_rows(tree);
    EXPECT_EQ(rows.visible.size(), c.visible);
    EXPECT_EQ(rows.visible.size() + rows.hidden.size(), all);
    for (auto &v : rows.visible) {
      if (!c.kind.empty()) {
        EXPECT_EQ(v["kind"], c.kind) << v;
      }
      if (!c.type.empty()) {
        EXPECT_EQ(v["type"], c.type) << v;
      }
      if (!c.place.empty()) {
        EXPECT_EQ(v["place"], c.place) << v;
      }
    }
    EXPECT_NE(tree.find(std::to_string(c.visible) + " of " + std::to_string(all) + " moments shown"), std::string::npos);
    // The lanes shown stack from the top: each moves up by the hidden ones before it.
    static const std::regex lane("<g class=\"lane\"[^>]*>"), shift("transform=\"translate\\(0,(-?\\d+)\\)\"");
    const std::string timeline = section(tree, "<svg id=\"timeline\"", "</svg>");
    int index = 0, shown_before = 0, lanes = 0;
    for (std::sregex_iterator it(timeline.begin(), timeline.end(), lane), end; it != end; ++it, ++index, ++lanes) {
      const std::string tag = (*it)[0];
      std::smatch m;
      ASSERT_TRUE(std::regex_search(tag, m, shift)) << tag;
      EXPECT_EQ(std::stoi(m[1]), (shown_before - index) * 18) << "lane " << index;
      if (tag.find("display: none") == std::string::npos) ++shown_before;
    }
    EXPECT_EQ(lanes, static_cast<int>(type_of.size()));
    for (const char *part : {"<svg id=\"timeline\"", "<div class=\"cards sortable\""}) {
      const auto s = tracks_shown(section(tree, part, part[1] == 's' ? "</svg>" : "<h2>"));
      EXPECT_EQ(s.first, c.lanes) << part;
      EXPECT_EQ(s.first.size() + s.second.size(), type_of.size()) << part;
    }
  }
}

TEST_F(ReportInBrowser, SortsByTrackTypeAndPlace) {
  const demo_report &d = demo_run();
  const size_t all = happenings_of(d.run).rows.size();
  struct Case {
    std::string hash;
    bool (*before)(const json &, const json &);  // the order the rows must keep
  } cases[] = {
      {"", [](const json &a, const json &b) { return a["t"] < b["t"]; }},
      {"#sort=track", [](const json &a, const json &b) { return a["track"] < b["track"]; }},
      {"#sort=type", [](const json &a, const json &b) { return a["type"] < b["type"]; }},
      {"#sort=place", [](const json &a, const json &b) { return a["place"] < b["place"]; }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.hash);
    const shown_rows rows = moment_rows(dom(c.hash));
    ASSERT_EQ(rows.visible.size(), all);
    for (size_t i = 1; i < rows.visible.size(); ++i) {
      EXPECT_FALSE(c.before(rows.visible[i], rows.visible[i - 1])) << rows.visible[i - 1] << " then " << rows.visible[i];
      // Ties keep time order.
      if (!c.before(rows.visible[i - 1], rows.visible[i])) {
        EXPECT_LE(rows.visible[i - 1]["t"], rows.visible[i]["t"]);
      }
    }
  }
  // Sorted by type, the car's rows come before the persons' though they are the last in time.
  const shown_rows by_type = moment_rows(dom("#sort=type"));
  EXPECT_EQ(by_type.visible.front()["type"], "car");
  EXPECT_EQ(moment_rows(dom("")).visible.front()["type"], "person");
}

TEST_F(ReportInBrowser, WithoutTheScriptEverythingShows) {
  // The same page under a policy that runs no script, as a viewer that
  // blocks scripts shows it (Chromium cannot dump a page with scripts off).
  const demo_report &d = demo_run();
  std::string html = d.html;
  const std::string allow = "script-src 'unsafe-inline'";
  const size_t at = html.find(allow);
  ASSERT_NE(at, std::string::npos);
  html.replace(at, allow.size(), "script-src 'none'");
  const fs::path blocked = work_ / "no_script.html";
  std::ofstream(blocked) << html;
  camera_sim_test::browser_run b = camera_sim_test::headless(work_, "file://" + blocked.string() + "#type=car", "--dump-dom");
  ASSERT_EQ(b.status, 0) << b.log;
  bool refused = false;
  for (auto &l : camera_sim_test::console_lines(b.log)) refused = refused || (l.find("inline script") != std::string::npos && l.find("blocked") != std::string::npos);
  EXPECT_TRUE(refused) << "the script did not run:\n" << b.log;
  const std::string tree = slurp(work_ / "dom.html");
  EXPECT_NE(tree.find("<form id=\"filters\" hidden=\"\">"), std::string::npos) << "no controls that do nothing";
  EXPECT_EQ(tree.find("display: none"), std::string::npos);
  EXPECT_EQ(moment_rows(tree).visible.size(), happenings_of(d.run).rows.size());
  EXPECT_EQ(snapshots_of(tree).size(), d.run.summary["tracks"].size());
  EXPECT_EQ(thumbs_of(tree).size(), thumbs_of(d.html).size());
  EXPECT_EQ(count(tree, "<g class=\"lane\""), d.run.summary["tracks"].size());
  // The page as written, its script running: the filter in the address applies.
  EXPECT_EQ(moment_rows(dom("#type=car")).visible.size(), 3u);
}

// The report's pictures are JPEG: a picture comes back close to what was
// encoded, at its size; a picture of no pixels is refused.
TEST(ReportPictures, JpegKeepsThePictureAndRefusesAnEmptyOne) {
  const fs::path d = scratch("camera_sim_report_jpeg");
  struct Case {
    int w, h;
  } cases[] = {{1, 1}, {17, 9}, {320, 180}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    std::vector<uint8_t> bgr(static_cast<size_t>(c.w) * c.h * 3);
    for (int y = 0; y < c.h; ++y)
      for (int x = 0; x < c.w; ++x) {
        uint8_t *p = bgr.data() + (static_cast<size_t>(y) * c.w + x) * 3;
        p[0] = static_cast<uint8_t>(40 + x * 150 / c.w);  // smooth ramps: JPEG keeps them well
        p[1] = static_cast<uint8_t>(200 - y * 120 / c.h);
        p[2] = 90;
      }
    const std::vector<uint8_t> jpeg = camera_sim::encode_jpeg(c.w, c.h, bgr.data(), 90);
    ASSERT_GT(jpeg.size(), 2u);
    EXPECT_EQ(jpeg[0], 0xFF);
    EXPECT_EQ(jpeg[1], 0xD8);
    const fs::path f = d / ("p" + std::to_string(c.w) + ".jpg");
    std::ofstream(f, std::ios::binary).write(reinterpret_cast<const char *>(jpeg.data()), jpeg.size());
    const camera_sim::picture back = camera_sim::read_picture(f.string());
    ASSERT_EQ(back.width, c.w);
    ASSERT_EQ(back.height, c.h);
    double err = 0;
    for (size_t i = 0; i < bgr.size(); ++i) err = std::max(err, std::abs(double(back.bgr[i]) - bgr[i]));
    EXPECT_LE(err, 12) << "largest difference";
  }
  const uint8_t px[3] = {1, 2, 3};
  EXPECT_THROW(camera_sim::encode_jpeg(0, 1, px), std::runtime_error);
  EXPECT_THROW(camera_sim::encode_jpeg(1, 0, px), std::runtime_error);
}
