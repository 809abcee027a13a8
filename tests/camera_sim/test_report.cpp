// The HTML report as an event view: thumbnails of the frames where things
// happen, one snapshot per track cropped from its largest box, a time axis
// with one lane per track, trajectories with a legend; and its size over a
// long run. (In the browser: test_report_browser.cpp.)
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

#include "demo_scene.h"
#include "image_io.h"
#include "report.h"
#include "report_page.h"

using namespace report_page;

namespace {
namespace demo = camera_sim::demo;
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
    // The annotated frame with its legend band below it, shrunk alike.
    EXPECT_GT(p.height, demo::kHeight / 3);
    EXPECT_LT(p.height, demo::kHeight / 2);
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
