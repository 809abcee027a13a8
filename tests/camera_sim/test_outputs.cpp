// What camera_sim writes besides its records: annotated frames (PNG by
// default, BMP on request) with legible labels and exact edge pixels, an
// annotated video, and the HTML report, checked in headless Chromium.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "annotate.h"
#include "browser.h"
#include "demo_scene.h"
#include "image_io.h"
#include "program.h"
#include "report.h"
#include "video.h"

namespace fs = std::filesystem;
using camera_sim_test::program_run;
using camera_sim_test::quote;
using camera_sim_test::run_program;
using nlohmann::json;

namespace {

namespace demo = camera_sim::demo;

// Old output must go first: a frame file left by an earlier run would satisfy the existence checks
// even if the program wrote nothing.
fs::path scratch(const char *name) {
  const fs::path d = fs::path(testing::TempDir()) / name;
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

std::string models() { return std::string("--models ") + ZELK_DEMO_MODELS_DIR; }

// Rows are packed without padding and pixels are stored B, G, R; the result is 0xRRGGBB. Bytes 00
// FF FF give 0xFFFF00, yellow. The caller keeps x and y inside the picture, as nothing is checked
// here.
uint32_t rgb_at(const camera_sim::picture &p, int x, int y) {
  const uint8_t *q = p.bgr.data() + (static_cast<size_t>(y) * p.width + x) * 3;
  return (uint32_t(q[2]) << 16) | (uint32_t(q[1]) << 8) | q[0];
}

// Counts exact matches, so blended pixels at the edges of text and lines are left out. Callers
// therefore compare against lower bounds, not exact totals.
size_t count_colour(const camera_sim::picture &p, uint32_t rgb) {
  size_t n = 0;
  for (int y = 0; y < p.height; ++y)
    for (int x = 0; x < p.width; ++x) n += rgb_at(p, x, y) == rgb;
  return n;
}

// Demo frames 3 and 4 as PNG files.
fs::path scene_pngs(const fs::path &d) {
  // The inputs get a folder of their own, so passing it to the program doesn't pick up output
  // written elsewhere under d.
  fs::create_directories(d / "in");
  // The names sort in frame order: the program's frame 0 is demo frame 3 and its frame 1 is demo
  // frame 4.
  for (int i : {3, 4}) {
    std::vector<uint8_t> bgr(static_cast<size_t>(demo::kWidth) * demo::kHeight * 3);
    demo::paint(demo::frame_shapes(i), bgr.data());
    camera_sim::write_png((d / "in" / ("f" + std::to_string(i) + ".png")).string(), demo::kWidth, demo::kHeight,
                          bgr.data());
  }
  return d / "in";
}

}  // namespace

TEST(Canvas, LabelsReadOnEveryBackgroundAndTheFontScales) {
  // Light tabs expect black text and dark ones white, with saturated colours on both sides of the
  // switch.
  struct Case {
    uint32_t bg, text;
  } cases[] = {{0xFFFF00, 0x000000}, {0xFFFFFF, 0x000000}, {0x00C8FF, 0x000000},
               {0x0000FF, 0xFFFFFF}, {0x000000, 0xFFFFFF}, {0x8000FF, 0xFFFFFF}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.bg);
    camera_sim::canvas cv;
    cv.width = 80;
    cv.height = 30;
    cv.bgr.assign(80 * 30 * 3, 0x80);
    // The label is over 12 pixels high, so from row 25 it would run past row 29. It has to end at
    // the bottom right corner instead, starting at column 80 - w and row 30 - h, which the checks
    // below use.
    const int h = cv.label(70, 25, "#7 car", c.bg, 12);  // pushed back inside the picture
    EXPECT_EQ(h, camera_sim::canvas::label_height(12));
    EXPECT_GT(h, 12);
    camera_sim::picture p{cv.width, cv.height, cv.bgr};
    const int w = camera_sim::canvas::label_width("#7 car", 12);
    EXPECT_EQ(rgb_at(p, 80 - w, 30 - h), c.bg) << "the tab's corner";
    EXPECT_EQ(rgb_at(p, 79, 29), c.bg);
    // Anti-aliased: the text's pixels are those nearer its colour than the tab's.
    size_t ink = 0;
    for (int y = 30 - h; y < 30; ++y)
      for (int x = 80 - w; x < 80; ++x) {
        const uint32_t v = rgb_at(p, x, y);
        int to_text = 0, to_tab = 0;
        // Sums the absolute differences of the three channels. On a yellow tab with black text,
        // pixel 0x404000 is 128 from the text and 382 from the tab, so it counts as ink.
        for (int s : {0, 8, 16}) {
          const int ch = (v >> s) & 0xFF;
          to_text += std::abs(ch - static_cast<int>((c.text >> s) & 0xFF));
          to_tab += std::abs(ch - static_cast<int>((c.bg >> s) & 0xFF));
        }
        // A pixel equally far from both colours counts as tab.
        ink += to_text < to_tab;
      }
    EXPECT_GT(ink, 20u) << "the text in the contrasting colour";
    EXPECT_GT(count_colour(p, c.text), 0u) << "its strokes' cores at full strength";
  }
  EXPECT_LT(camera_sim::canvas::font_scale(640, 360), camera_sim::canvas::font_scale(1920, 1080));
  // Small pictures stop at a floor, scale 1 here and size 12 below, while larger frames get larger
  // values.
  EXPECT_EQ(camera_sim::canvas::font_scale(320, 240), 1);
  EXPECT_LT(camera_sim::canvas::font_size(640, 360), camera_sim::canvas::font_size(1920, 1080));
  EXPECT_EQ(camera_sim::canvas::font_size(320, 240), 12) << "the smallest text stays legible";
}

TEST(Outputs, AnnotatedFramesArePngByDefaultAndBmpOnRequest) {
  const fs::path d = scratch("camera_sim_annotate");
  const fs::path in = scene_pngs(d);
  program_run r = run_program(models() + " --annotate " + quote((d / "png").string()) + " " + quote(in.string()));
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(fs::is_regular_file(d / "png" / "frame_00001.png"));
  const camera_sim::picture p = camera_sim::read_picture((d / "png" / "frame_00001.png").string());
  EXPECT_EQ(p.width, demo::kWidth);
  EXPECT_GT(p.height, demo::kHeight) << "the legend's band below the frame";
  EXPECT_EQ(p.height % 2, 0);
  // The person's label sits on a tab of its track's colour just above the box.
  const json frame = r.frames()[1];
  // Points into frame, which is a local copy, so the pointer stays valid for the rest of the test.
  const json *person = nullptr;
  for (auto &e : frame["events"])
    if (e["type_name"] == "person") person = &e;
  ASSERT_NE(person, nullptr) << frame.dump();
  // The font size follows the frame's own dimensions, not those of p, whose height includes the
  // legend.
  const int tab = camera_sim::canvas::label_height(camera_sim::canvas::font_size(demo::kWidth, demo::kHeight));
  const int x = (*person)["box"]["x"], y = (*person)["box"]["y"];
  const uint32_t colour = camera_sim::track_colour((*person)["track_id"]);
  // The frame sits at the picture's top left, so box coordinates from the records index p
  // directly. The tab's first row is tab rows above the box.
  EXPECT_EQ(rgb_at(p, x, y - tab), colour);
  EXPECT_EQ(rgb_at(p, x, y), colour) << "the box itself";
  // One column left of the box and tab + 1 rows below its top edge, which keeps the sample clear
  // of the label above.
  EXPECT_EQ(rgb_at(p, x - 1, y - 1 + tab + 2), camera_sim::contrast_colour(colour)) << "its dark outline";
  size_t text = 0;
  // Searches the tab's rows over 200 columns for the exact text colour.
  for (int yy = y - tab; yy < y; ++yy)
    for (int xx = x; xx < x + 200; ++xx) text += rgb_at(p, xx, yy) == camera_sim::contrast_colour(colour);
  EXPECT_GT(text, 100u) << "label text drawn on the tab";

  r = run_program(models() + " --annotate-format bmp --annotate " + quote((d / "bmp").string()) + " " +
                  quote(in.string()));
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string bmp = camera_sim_test::slurp(d / "bmp" / "frame_00000.bmp");
  // 54 bytes are the 14-byte file header and the 40-byte info header, so there must be pixel data
  // after them.
  ASSERT_GT(bmp.size(), 54u);
  EXPECT_EQ(bmp.substr(0, 2), "BM");
  EXPECT_LT(fs::file_size(d / "png" / "frame_00000.png") * 10, bmp.size()) << "PNG is the smaller";
}

TEST(Outputs, AreasReachTheExactEdgePixels) {
  const fs::path d = scratch("camera_sim_edges");
  // One frame of 76800 bytes. Grey 0x40 comes out as 0x404040, a colour the yellow outline can't
  // be confused with.
  std::ofstream(d / "grey.raw", std::ios::binary) << std::string(320 * 240, '\x40');
  program_run r = run_program(models() + " --no-classify --area \"0,0 1,0 1,1 0,1\" --annotate " +
                              quote((d / "out").string()) + " --raw 320x240:gray " + quote((d / "grey.raw").string()));
  ASSERT_EQ(r.status, 0) << r.err;
  const camera_sim::picture p = camera_sim::read_picture((d / "out" / "frame_00000.png").string());
  const uint32_t yellow = 0xFFFF00, grey = 0x404040;
  // Ratio 1 times 320 would be column 320, outside the picture, so it has to land on 319. Rows
  // work the same way: 240 becomes 239.
  EXPECT_EQ(rgb_at(p, 319, 120), yellow) << "ratio 1 is the last column";
  EXPECT_EQ(rgb_at(p, 0, 120), yellow);
  EXPECT_EQ(rgb_at(p, 160, 239), yellow) << "ratio 1 is the last row";
  EXPECT_EQ(rgb_at(p, 160, 0), yellow);
  // The neighbouring column must be untouched, which shows that the line is neither thicker nor
  // shifted inwards.
  EXPECT_EQ(rgb_at(p, 318, 120), grey) << "one pixel wide at this size";
}

TEST(Outputs, AnnotatedVideoHoldsEveryFrame) {
  const fs::path d = scratch("camera_sim_video_out");
  const fs::path in = scene_pngs(d);
  // PNG files carry no frame rate, so it is given here and read back from the video below.
  program_run r = run_program(models() + " --fps 5 --annotate-video " + quote((d / "out.mp4").string()) + " " +
                              quote(in.string()));
  ASSERT_EQ(r.status, 0) << r.err;
  auto v = camera_sim::open_video_frames((d / "out.mp4").string());
  EXPECT_DOUBLE_EQ(v->fps(), 5.0);
  hisi_image f;
  std::string name;
  int n = 0;
  // Decodes to the end instead of trusting a frame count; two input pictures must give two frames.
  while (v->next(f, name)) {
    EXPECT_EQ(f.type, static_cast<uint32_t>(IMG_YVU420SP));
    EXPECT_EQ(f.width, demo::kWidth);
    ++n;
  }
  EXPECT_EQ(n, 2);
}

// A frame of odd sides: the annotated picture (frame, legend band, a column
// more) has even sides, and the video holds all of it.
TEST(Outputs, OddFramesGiveEvenPicturesAndTheVideoKeepsThemWhole) {
  const fs::path d = scratch("camera_sim_odd_sides");
  // Two grey frames of 77361 bytes each. Grey has no subsampled chroma, so odd sides are accepted.
  std::ofstream(d / "grey.raw", std::ios::binary) << std::string(321 * 241 * 2, '\x40');
  program_run r = run_program(models() + " --no-classify --annotate " + quote((d / "out").string()) +
                              " --annotate-video " + quote((d / "v.mp4").string()) + " --raw 321x241:gray " +
                              quote((d / "grey.raw").string()));
  ASSERT_EQ(r.status, 0) << r.err;
  const camera_sim::picture p = camera_sim::read_picture((d / "out" / "frame_00001.png").string());
  EXPECT_EQ(p.width, 322);
  EXPECT_GT(p.height, 241);
  EXPECT_EQ(p.height % 2, 0);
  // PNG is lossless, so an undrawn pixel can be compared exactly.
  EXPECT_EQ(rgb_at(p, 160, 120), 0x404040u) << "the frame where nothing is drawn";
  // The frame's last column is 320; column 321 exists only because the width was rounded up to
  // 322.
  EXPECT_NE(rgb_at(p, 321, 120), 0x404040u) << "the added column is the band's";
  // The band's colour is sampled from the added column and then used to recognise the band below
  // the frame.
  const uint32_t band = rgb_at(p, 321, 120);
  size_t band_pixels = 0;
  for (int y = 241; y < p.height; ++y)
    for (int x = 0; x < p.width; ++x) band_pixels += rgb_at(p, x, y) == band;
  // More than half of the area must be plain band; the legend's own drawing may take the rest.
  EXPECT_GT(band_pixels * 2, static_cast<size_t>(p.height - 241) * p.width) << "the band below the frame";
  // Row 241 is the first below the frame. ASSERT stops at the first wrong column instead of
  // reporting up to 322 of them.
  for (int x = 0; x < p.width; ++x) ASSERT_EQ(rgb_at(p, x, 241), band) << "the band's first row, column " << x;
  auto v = camera_sim::open_video_frames((d / "v.mp4").string());
  hisi_image f;
  std::string name;
  int n = 0;
  while (v->next(f, name)) {
    // Equal sizes show that the encoder got the enlarged picture without losing a row or column.
    EXPECT_EQ(f.width, p.width);
    EXPECT_EQ(f.height, p.height);
    ++n;
  }
  EXPECT_EQ(n, 2);
}

using camera_sim_test::browser_run;
using camera_sim_test::chromium;
using camera_sim_test::console_lines;
using camera_sim_test::headless;

TEST(Outputs, ReportOpensInHeadlessChromium) {
  // Without a browser the test fails rather than being skipped.
  ASSERT_FALSE(chromium().empty()) << "Chromium is needed for this test (Debian package chromium, or ZELK_CHROMIUM)";
  const fs::path d = scratch("camera_sim_report");
  // This one run gives both the report and the summary that is used at the end to find the car's
  // track.
  program_run r = run_program("--demo-dir " + quote(d.string()));
  ASSERT_EQ(r.status, 0) << r.err;
  const fs::path report = d / "report.html";
  const std::string html = camera_sim_test::slurp(report);
  ASSERT_FALSE(html.empty());
  // Self-contained: nothing is fetched; its one script is inline.
  for (const char *ext : {"http://", "https://", "<link", "<script src", "url("})
    EXPECT_EQ(html.find(ext), std::string::npos) << ext;
  EXPECT_NE(html.find("<script>"), std::string::npos);
  // The search resumes one character past the first tag, so a second script is found whatever
  // attributes it has.
  EXPECT_EQ(html.find("<script", html.find("<script>") + 1), std::string::npos) << "one script";
  EXPECT_NE(html.find("content=\"default-src 'none'; img-src data:;"), std::string::npos) << "the page may fetch nothing";
  // A handful of thumbnails, though the demo annotates every frame.
  size_t thumbs = 0;
  // Moves one character past each hit, so every thumbnail is counted once.
  for (size_t at = html.find("<figure><img"); at != std::string::npos; at = html.find("<figure><img", at + 1)) ++thumbs;
  EXPECT_GT(thumbs, 0u);
  EXPECT_LE(thumbs, 12u);

  // The console check catches errors: a page that logs one is seen.
  std::ofstream(d / "probe.html") << "<!DOCTYPE html><html><body><script>console.error('probe-error-42')</script>"
                                     "</body></html>";
  // Runs before the report is opened, because an empty list of console lines proves nothing until
  // a known error has been seen to arrive in the log.
  browser_run probe = headless(d, "file://" + (d / "probe.html").string(), "--dump-dom");
  ASSERT_EQ(probe.status, 0) << probe.log;
  bool seen = false;
  for (auto &l : console_lines(probe.log)) seen = seen || l.find("probe-error-42") != std::string::npos;
  ASSERT_TRUE(seen) << "console messages do not reach the log:\n" << probe.log;

  browser_run dom = headless(d, "file://" + report.string(), "--dump-dom");
  ASSERT_EQ(dom.status, 0) << dom.log;
  // The message after << is evaluated only when the check fails, so index 0 is read only from a
  // list that has an entry.
  EXPECT_TRUE(console_lines(dom.log).empty()) << console_lines(dom.log)[0];
  const std::string tree = camera_sim_test::slurp(d / "dom.html");
  EXPECT_NE(tree.find("id=\"timeline\""), std::string::npos);
  EXPECT_NE(tree.find("id=\"trajectories\""), std::string::npos);
  EXPECT_NE(tree.find("<td>crossing</td>"), std::string::npos) << "counts per line";
  EXPECT_NE(tree.find("<td>people</td>"), std::string::npos) << "dwell per area";
  EXPECT_NE(tree.find("alt=\"frame 0\""), std::string::npos) << "thumbnails: the first entry is at frame 0";

  const fs::path shot = d / "shot.png";
  // The screenshot holds what fits in a 1000 x 900 window, so the timeline and the trajectories
  // must both appear within it for the colour counts below.
  browser_run s = headless(d, "file://" + report.string(), "--window-size=1000,900 --screenshot=" + shot.string());
  ASSERT_EQ(s.status, 0) << s.log;
  EXPECT_TRUE(console_lines(s.log).empty()) << console_lines(s.log)[0];
  const camera_sim::picture p = camera_sim::read_picture(shot.string());
  // The timeline's bars in the type colours, the car's trajectory in its track colour.
  EXPECT_GT(count_colour(p, camera_sim::type_colour("person")), 2000u) << "timeline";
  EXPECT_GT(count_colour(p, camera_sim::type_colour("car")), 1000u) << "timeline";
  // The trajectory's colour depends on the track id, which is looked up in the run's summary. -1
  // means that no car was tracked, and the assertion below stops the test then.
  int car = -1;
  for (auto &t : r.summary["tracks"])
    if (t["type"] == "car") car = t["id"];
  ASSERT_GE(car, 0);
  EXPECT_GT(count_colour(p, camera_sim::track_colour(car)), 300u) << "trajectory";
}
