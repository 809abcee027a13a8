// Every input kind through the program: BMP (the library's reader), PNG,
// JPEG, a video made with ffmpeg, raw frames from a file and from a pipe,
// pictures found through directories, glob patterns and @list files; frame
// selection; and standard output that is JSON lines only, with or without
// the libraries' own messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "annotate.h"
#include "demo_scene.h"
#include "image_io.h"
#include "program.h"

namespace fs = std::filesystem;
using camera_sim_test::program_run;
using camera_sim_test::quote;
using camera_sim_test::run_program;
using nlohmann::json;

namespace {

namespace demo = camera_sim::demo;

const int kFirst = 2, kCount = 4;  // demo frames 2 … 5: person A walking, bare face, no mask set

fs::path inputs_dir() { return fs::path(testing::TempDir()) / "camera_sim_inputs_kinds"; }

std::string models() { return std::string("--models ") + ZELK_DEMO_MODELS_DIR; }

std::vector<uint8_t> scene(int i) {
  std::vector<uint8_t> bgr(static_cast<size_t>(demo::kWidth) * demo::kHeight * 3);
  demo::paint(demo::frame_shapes(i), bgr.data());
  return bgr;
}

class Inputs : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    const fs::path d = inputs_dir();
    fs::remove_all(d);
    for (const char *sub : {"png", "bmp", "jpg"}) fs::create_directories(d / sub);
    std::ofstream raw(d / "frames.bgr", std::ios::binary);
    for (int k = 0; k < kCount; ++k) {
      const std::vector<uint8_t> bgr = scene(kFirst + k);
      char name[32];
      std::snprintf(name, sizeof name, "f%02d", k);
      camera_sim::write_png((d / "png" / (std::string(name) + ".png")).string(), demo::kWidth, demo::kHeight,
                            bgr.data());
      camera_sim::canvas c;
      c.width = demo::kWidth;
      c.height = demo::kHeight;
      c.bgr = bgr;
      c.write_bmp((d / "bmp" / (std::string(name) + ".bmp")).string());
      raw.write(reinterpret_cast<const char *>(bgr.data()), static_cast<std::streamsize>(bgr.size()));
    }
    raw.close();
    const std::string ff = "ffmpeg -nostdin -hide_banner -loglevel error -y ";
    for (int k = 0; k < kCount; ++k) {
      char cmd[512];
      std::snprintf(cmd, sizeof cmd, "%s-i %s/png/f%02d.png -q:v 2 %s/jpg/f%02d.jpg", ff.c_str(), d.c_str(), k,
                    d.c_str(), k);
      ASSERT_EQ(std::system(cmd), 0) << cmd;
    }
    const std::string video = ff + "-framerate 10 -i " + (d / "png" / "f%02d.png").string() +
                              " -c:v libx264 -pix_fmt yuv420p " + (d / "walk.mp4").string();
    ASSERT_EQ(std::system(video.c_str()), 0) << video;
  }
};

// Person A in each frame, at the box the scene draws it (lossy inputs within a few pixels).
void expect_person_a(const program_run &r, int tolerance, const std::string &what) {
  SCOPED_TRACE(what);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.not_json.empty()) << r.not_json[0];
  const auto frames = r.frames();
  ASSERT_EQ(frames.size(), static_cast<size_t>(kCount)) << r.out;
  std::set<int> ids;
  for (int k = 0; k < kCount; ++k) {
    const auto shape = demo::frame_shapes(kFirst + k)[0];
    int persons = 0;
    for (auto &e : frames[k]["events"])
      if (e["type_name"] == "person") {
        ++persons;
        EXPECT_NEAR(e["box"]["x"].get<int>(), shape.x, tolerance) << "frame " << k;
        EXPECT_NEAR(e["box"]["w"].get<int>(), shape.w, tolerance + 4) << "frame " << k;
        ids.insert(e["track_id"].get<int>());
      }
    EXPECT_EQ(persons, 1) << "frame " << k;
  }
  EXPECT_EQ(ids.size(), 1u) << "one track across the frames";
  EXPECT_EQ(r.summary["frames"], kCount);
}

}  // namespace

TEST_F(Inputs, EveryKindOfInputFindsThePerson) {
  const fs::path d = inputs_dir();
  struct Case {
    const char *what;
    std::string prefix, args;
    int tolerance;
  } cases[] = {
      {"PNG folder", "", quote((d / "png").string()), 0},
      {"BMP folder (the library's reader)", "", quote((d / "bmp").string()), 0},
      {"JPEG glob", "", quote((d / "jpg" / "*.jpg").string()), 6},
      {"video", "", quote((d / "walk.mp4").string()), 6},
      {"raw file", "", "--raw 960x540:bgr " + quote((d / "frames.bgr").string()), 0},
      {"raw from a pipe on stdin", "cat " + quote((d / "frames.bgr").string()) + " |", "--raw 960x540:bgr -", 0},
      {"raw from a named pipe", "", "", 0},
  };
  for (auto &c : cases) {
    if (c.args.empty()) {
      const fs::path fifo = d / "fifo";
      fs::remove(fifo);
      ASSERT_EQ(std::system(("mkfifo " + fifo.string()).c_str()), 0);
      c.prefix = "(cat " + quote((d / "frames.bgr").string()) + " > " + fifo.string() + " &);";
      c.args = "--raw 960x540:bgr " + fifo.string();
    }
    program_run r = run_program(models() + " " + c.args, c.prefix);
    expect_person_a(r, c.tolerance, c.what);
  }
}

TEST_F(Inputs, VideoFramesAreTheCamerasOwnTypeAndCarryTheRate) {
  program_run r = run_program(models() + " " + quote((inputs_dir() / "walk.mp4").string()));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.summary["fps"], 10.0);
  const auto frames = r.frames();
  ASSERT_FALSE(frames.empty());
  EXPECT_NE(frames[0]["source"].get<std::string>().find("walk.mp4#0"), std::string::npos);
  EXPECT_EQ(frames[0]["width"], demo::kWidth);
  // Durations in seconds follow the rate: the track lives 4 frames at 10 per second.
  ASSERT_EQ(r.summary["tracks"].size(), 1u);
  EXPECT_DOUBLE_EQ(r.summary["tracks"][0]["duration_seconds"].get<double>(), 0.4);
}

TEST_F(Inputs, ListFilesAreTrimmedAndTakenFromTheirFolder) {
  const fs::path d = inputs_dir();
  {
    std::ofstream list(d / "list.txt", std::ios::binary);
    list << "# the PNG frames, CRLF lines, names relative to this file\r\n";
    for (int k = 0; k < kCount; ++k) list << "  png/f0" << k << ".png \r\n";
    list << "\r\n";
  }
  // Run from another folder: the names are the list's, not the working directory's.
  program_run r = run_program(models() + " @" + quote((d / "list.txt").string()), "cd / &&");
  expect_person_a(r, 0, "@list");
  // glob(3) patterns match folders too.
  r = run_program(models() + " " + quote((d / "p?g" / "f0[0-3].png").string()));
  expect_person_a(r, 0, "glob over folders");
}

TEST_F(Inputs, FrameSelection) {
  const fs::path raw = inputs_dir() / "frames.bgr";
  struct Case {
    std::string args;
    std::vector<std::string> sources;
  } cases[] = {
      {"--start 1", {"#1", "#2", "#3"}},
      {"--frames 2", {"#0", "#1"}},
      {"--every 2", {"#0", "#2"}},
      {"--start 1 --every 2 --frames 1", {"#1"}},
      {"--start 9", {}},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.args);
    program_run r = run_program(models() + " --raw 960x540:bgr " + c.args + " " + quote(raw.string()));
    ASSERT_EQ(r.status, 0) << r.err;
    const auto frames = r.frames();
    ASSERT_EQ(frames.size(), c.sources.size());
    for (size_t i = 0; i < frames.size(); ++i) {
      const std::string src = frames[i]["source"];
      EXPECT_EQ(src.substr(src.find('#')), c.sources[i]);
      EXPECT_EQ(frames[i]["frame"], i) << "records count the frames analysed";
    }
    EXPECT_EQ(r.summary["frames"], c.sources.size());
  }
}

TEST_F(Inputs, StdoutIsJsonLinesWithAndWithoutLibraryMessages) {
  const fs::path d = inputs_dir();
  const std::string in = quote((d / "png").string());
  // The libraries print their lines (here the node pool's "quit thread" information line) to stdout;
  // camera_sim sends them to stderr, or to --log.
  program_run r = run_program(models() + " " + in);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.not_json.empty());
  EXPECT_NE(r.err.find("INFO.[fp_detect:"), std::string::npos) << r.err;
  const fs::path log = d / "lib.log";
  fs::remove(log);
  r = run_program(models() + " --log " + quote(log.string()) + " " + in);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.not_json.empty());
  EXPECT_EQ(r.err.find("INFO.[fp_detect:"), std::string::npos) << r.err;
  EXPECT_NE(camera_sim_test::slurp(log).find("INFO.[fp_detect:"), std::string::npos);
  // A BMP file the library's reader refuses: its reason (printed on stdout by the reader) and the
  // file name reach stderr, the records of the frames before it stay whole on stdout.
  const std::string bad = std::string(ZELK_TEST_DATA_DIR) + "/bmp/pal4_7x5.bmp";
  r = run_program(models() + " " + in + " " + quote(bad));
  EXPECT_EQ(r.status, 3);
  EXPECT_TRUE(r.not_json.empty()) << r.not_json[0];
  EXPECT_EQ(r.frames().size(), static_cast<size_t>(kCount));
  EXPECT_NE(r.err.find("unsupported bmp format: bits = 4"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("cannot read BMP frame '" + bad + "'"), std::string::npos) << r.err;
  // And jq reads it, as a user pipes it.
  const std::string cmd = std::string(CAMERA_SIM_EXE) + " " + models() + " " + in +
                          " 2>/dev/null | jq -e -s 'length == 5 and (.[4].summary.frames == 4)' >/dev/null";
  EXPECT_EQ(camera_sim_test::shell_status(std::system(cmd.c_str())), 0) << cmd;
  // --output writes the same records to a file and leaves stdout empty.
  const fs::path out = d / "records.jsonl";
  r = run_program(models() + " --output " + quote(out.string()) + " " + in);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.empty());
  const std::string text = camera_sim_test::slurp(out);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5);
}

TEST_F(Inputs, UnreadableInputsSayWhyWithTheFileName) {
  const fs::path d = inputs_dir() / "bad";
  fs::create_directories(d);
  std::ofstream(d / "text.png") << "not a picture";
  {
    // A PNG cut short after its header.
    const std::string png = camera_sim_test::slurp(inputs_dir() / "png" / "f00.png");
    std::ofstream(d / "cut.png", std::ios::binary) << png.substr(0, 100);
    const std::string jpg = camera_sim_test::slurp(inputs_dir() / "jpg" / "f00.jpg");
    std::ofstream(d / "cut.jpg", std::ios::binary) << jpg.substr(0, 200);
  }
  std::ofstream(d / "clip.mp4") << "no video here";
  std::ofstream(d / "half.bgr", std::ios::binary) << std::string(960 * 540 * 3 / 2, '\x10');
  struct Case {
    std::string args, prefix;
    int status;
    std::string says;
  } cases[] = {
      {(d / "text.png").string(), "", 3, "'" + (d / "text.png").string() + "': neither a PNG nor a JPEG"},
      {(d / "cut.png").string(), "", 3, "cannot read PNG '" + (d / "cut.png").string() + "'"},
      {(d / "cut.jpg").string(), "", 3, "cannot read JPEG '" + (d / "cut.jpg").string() + "'"},
      {(d / "clip.mp4").string(), "", 3, "'" + (d / "clip.mp4").string() + "'"},
      {"-", "echo no video here |", 3, "cannot open video '-'"},  // stdin without --raw: no container found
      {"--raw 960x540:bgr -", "cat " + (d / "half.bgr").string() + " |", 3, "'-' ends inside a frame"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.args);
    program_run r = run_program(models() + " " + c.args, c.prefix);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_TRUE(r.not_json.empty());
  }
}
