// The built-in demo, run as a user runs it: its events, track ids, mask
// classes, analytics, summary and annotated frames follow the scene it
// draws, and its standard output is JSON lines only.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <sys/wait.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "demo.h"
#include "demo_scene.h"
#include "program.h"
#include "settings.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

struct demo_run {
  int status = -1;
  std::vector<json> frames;
  json summary;
  std::string err;
  std::vector<std::string> not_json;  // stdout lines that are not JSON objects
};

demo_run run_demo(const fs::path &dir) {
  demo_run r;
  const std::string cmd =
      std::string(CAMERA_SIM_EXE) + " --demo-dir " + dir.string() + " 2>" + (dir / "stderr.txt").string();
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return r;
  std::string out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  const int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  // Every line of stdout is one JSON object: frame records, then the summary.
  size_t pos = 0;
  while (pos < out.size()) {
    size_t end = out.find('\n', pos);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(pos, end - pos);
    json j = json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object())
      r.not_json.push_back(line);
    else if (j.contains("summary"))
      r.summary = j["summary"];
    else
      r.frames.push_back(j);
    pos = end + 1;
  }
  FILE *e = fopen((dir / "stderr.txt").string().c_str(), "r");
  if (e) {
    while ((n = fread(buf.data(), 1, buf.size(), e)) > 0) r.err.append(buf.data(), n);
    fclose(e);
  }
  return r;
}

std::vector<json> events_of(const json &frame, const char *kind) {
  std::vector<json> out;
  for (auto &e : frame["events"])
    if (e["kind"] == kind) out.push_back(e);
  return out;
}

}  // namespace

TEST(Demo, FindsWhatTheSceneShows) {
  namespace demo = camera_sim::demo;
  const fs::path dir = fs::path(testing::TempDir()) / "camera_sim_demo_test";
  fs::remove_all(dir);
  fs::create_directories(dir);
  demo_run r = run_demo(dir);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.not_json.empty()) << "first non-JSON line on stdout: " << r.not_json[0];
  EXPECT_NE(r.err.find("INFO.[fp_detect:"), std::string::npos) << "the libraries' own lines go to stderr";
  ASSERT_EQ(r.frames.size(), static_cast<size_t>(demo::kFrames));
  EXPECT_NE(r.err.find("not trained models"), std::string::npos) << "the demo says what its networks are";

  std::map<std::string, std::set<int>> ids;  // part of the scene → track ids of its events
  for (int i = 0; i < demo::kFrames; ++i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    const json &f = r.frames[i];
    EXPECT_EQ(f["status"], 0);
    EXPECT_EQ(f["width"], demo::kWidth);
    const auto persons = events_of(f, "object");
    const auto faces = events_of(f, "face");
    const auto shapes = demo::frame_shapes(i);
    const bool person_visible = !shapes.empty() && shapes[0].kind == demo::shape::person;
    // A person whose box lies wholly inside the masked region is not reported.
    const bool masked = person_visible && shapes[0].x + shapes[0].w <= 0.36 * demo::kWidth;
    if (i < 24 && person_visible && !masked) {
      ASSERT_EQ(persons.size(), 1u);
      ASSERT_EQ(faces.size(), 1u);
      EXPECT_EQ(persons[0]["type"], OBJ_PERSON);
      EXPECT_EQ(persons[0]["rect"]["x"][0], shapes[0].x);  // frame pixels
      EXPECT_EQ(persons[0]["rect"]["x"][1], demo::kWidth);
      EXPECT_EQ(persons[0]["box"]["x"], shapes[0].x);
      EXPECT_EQ(persons[0]["type_name"], "person");
      EXPECT_EQ(faces[0]["type_name"], "face");
      // Landmarks in frame pixels lie inside the face box.
      const json &fb = faces[0]["box"];
      for (auto &lm : faces[0]["landmarks_px"]) {
        EXPECT_GE(lm[0].get<int>(), fb["x"].get<int>());
        EXPECT_LT(lm[0].get<int>(), fb["x"].get<int>() + fb["w"].get<int>());
        EXPECT_GE(lm[1].get<int>(), fb["y"].get<int>());
        EXPECT_LT(lm[1].get<int>(), fb["y"].get<int>() + fb["h"].get<int>());
      }
      EXPECT_EQ(faces[0]["mask_class_name"], i >= 12 ? "mask" : "no_mask");
      EXPECT_EQ(faces[0]["track_id"], persons[0]["track_id"]) << "the face belongs to its person";
      EXPECT_EQ(faces[0]["landmarks"].size(), 5u);
      const bool b = i >= 12;
      EXPECT_EQ(faces[0]["mask_class"], b ? 1 : 0);
      ids[b ? "B" : "A"].insert(persons[0]["track_id"].get<int>());
    } else if (i >= 24) {
      EXPECT_TRUE(faces.empty());
      const bool car = shapes.size() > 1;
      ASSERT_EQ(persons.size(), car ? 1u : 0u) << "person C stands in the masked region";
      if (car) {
        EXPECT_EQ(persons[0]["type"], OBJ_CAR);
        EXPECT_EQ(persons[0]["rect"]["x"][0], shapes[1].x);
        ids["car"].insert(persons[0]["track_id"].get<int>());
      }
      EXPECT_FALSE(f["tracks"].empty()) << "the masked person is still tracked";
    } else {
      EXPECT_TRUE(persons.empty());
      EXPECT_TRUE(faces.empty());
    }
  }
  // One identifier per part of the scene, all different.
  ASSERT_EQ(ids["A"].size(), 1u);
  ASSERT_EQ(ids["B"].size(), 1u);
  ASSERT_EQ(ids["car"].size(), 1u);
  EXPECT_NE(*ids["A"].begin(), *ids["B"].begin());
  EXPECT_NE(*ids["B"].begin(), *ids["car"].begin());
  // Trajectories grow while a track lives.
  EXPECT_EQ(r.frames[9]["tracks"][0]["count"], 10);
  for (int i = 0; i < demo::kFrames; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "frame_%05d.png", i);
    EXPECT_TRUE(fs::is_regular_file(dir / "frames" / name)) << name;
  }
  EXPECT_NE(r.err.find("faces of class 1"), std::string::npos) << r.err;

  // The summary record counts what the frame records hold.
  const json &sum = r.summary;
  ASSERT_TRUE(sum.is_object()) << "no summary record";
  EXPECT_EQ(sum["frames"], demo::kFrames);
  std::map<std::string, int> events;
  for (auto &f : r.frames)
    for (auto &e : f["events"]) events[e["type_name"].get<std::string>()]++;
  for (auto &kv : events) EXPECT_EQ(sum["events"][kv.first], kv.second) << kv.first;
  EXPECT_EQ(sum["track_count"], 4) << "persons A, B, C and the car";

  // The counting line across the road: the car crosses it once, left to
  // right over a line drawn downwards (forward), between frames 25 and 26.
  ASSERT_EQ(sum["lines"].size(), 1u);
  EXPECT_EQ(sum["lines"][0]["name"], "crossing");
  EXPECT_EQ(sum["lines"][0]["by_type"]["car"]["forward"], 1);
  EXPECT_EQ(sum["lines"][0]["by_type"]["car"]["backward"], 0);
  // Person A walks across it to the right, person B to the left.
  EXPECT_EQ(sum["lines"][0]["by_type"]["person"]["forward"], 1);
  EXPECT_EQ(sum["lines"][0]["by_type"]["person"]["backward"], 1);
  int crossing_frame = -1;
  for (auto &f : r.frames)
    for (auto &c : f["analytics"]["crossings"])
      if (c["type"] == "car") crossing_frame = f["frame"].get<int>();
  const int car_x25 = demo::frame_shapes(25)[1].x, car_x26 = demo::frame_shapes(26)[1].x;
  ASSERT_LT(car_x25 + demo::kCarW / 2, 0.6 * demo::kWidth);
  ASSERT_GT(car_x26 + demo::kCarW / 2, 0.6 * demo::kWidth);
  EXPECT_EQ(crossing_frame, 26);

  // Dwell: person A is in the "people" area for every frame the scene
  // shows it (the masked region does not stop tracking), the car on the
  // road for every frame it is drawn.
  int a_frames = 0, car_frames = 0;
  for (int i = 0; i < demo::kFrames; ++i) {
    const auto sh = demo::frame_shapes(i);
    if (i < 12 && !sh.empty()) ++a_frames;
    if (sh.size() > 1 && sh[1].kind == demo::shape::car) ++car_frames;
  }
  ASSERT_EQ(sum["areas"].size(), 2u);
  const json &people = sum["areas"][0], &road = sum["areas"][1];
  EXPECT_EQ(people["name"], "people");
  ASSERT_EQ(people["visits"].size(), 3u) << people.dump();
  EXPECT_EQ(people["visits"][0]["track_id"], *ids["A"].begin());
  EXPECT_EQ(people["visits"][0]["entry_frame"], 0);
  EXPECT_EQ(people["visits"][0]["exit_frame"], a_frames - 1);
  EXPECT_EQ(people["visits"][0]["frames_inside"], a_frames);
  ASSERT_EQ(road["visits"].size(), 1u) << road.dump();
  EXPECT_EQ(road["visits"][0]["track_id"], *ids["car"].begin());
  EXPECT_EQ(road["visits"][0]["frames_inside"], car_frames);
  EXPECT_EQ(road["visits"][0]["entry_frame"], 24);

  // Per-track summaries: the car's foot point moves 64 pixels a frame.
  bool car_seen = false;
  for (auto &t : sum["tracks"])
    if (t["id"] == *ids["car"].begin()) {
      car_seen = true;
      EXPECT_EQ(t["type"], "car");
      EXPECT_EQ(t["first_frame"], 24);
      EXPECT_EQ(t["last_frame"], 24 + car_frames - 1);
      EXPECT_DOUBLE_EQ(t["path_length"].get<double>(), 64.0 * (car_frames - 1));
    } else if (t["id"] == *ids["B"].begin()) {
      EXPECT_EQ(t["mask_classes"], json({{"1", sum["mask_classes"]["mask"]}})) << "every face of B is masked";
    }
  EXPECT_TRUE(car_seen);
  EXPECT_TRUE(fs::is_regular_file(dir / "report.html"));
}

namespace {

void touch(const fs::path &p) {
  fs::create_directories(p.parent_path());
  std::FILE *f = std::fopen(p.c_str(), "wb");
  ASSERT_NE(f, nullptr) << p;
  std::fclose(f);
}

}  // namespace

// An installed program (PREFIX/bin/camera_sim) takes the demo models
// installed under its own prefix once all three are there; otherwise, and
// for the program in the build tree, the build tree's.
TEST(Demo, FindsItsModelsBesideAnInstalledProgram) {
  const fs::path prefix = fs::path(testing::TempDir()) / "camera_sim_installed" / "usr";
  fs::remove_all(prefix);
  const std::string program = (prefix / "bin" / "camera_sim").string();
  const fs::path models = (prefix / "bin" / ZELK_DEMO_MODELS_FROM_BIN).lexically_normal();
  touch(models / "face_detect.bin");
  touch(models / "obj_detect.bin");
  EXPECT_EQ(camera_sim::demo_models_dir(program), ZELK_DEMO_MODELS_DIR) << "face_mask.bin is missing";
  touch(models / "face_mask.bin");
  EXPECT_EQ(camera_sim::demo_models_dir(program), models.string());
  EXPECT_EQ(models.parent_path().filename(), "zelk-camera");
  EXPECT_EQ(camera_sim::demo_models_dir(), ZELK_DEMO_MODELS_DIR) << "this test runs from the build tree";
}

namespace {

camera_sim_test::program_run run_args(const std::string &args, const std::string &prefix = "") {
  return camera_sim_test::run_program(args, prefix);
}

// Each frame's findings, without the name of where the frame came from.
std::vector<json> findings(const std::vector<json> &frames) {
  std::vector<json> out;
  for (auto f : frames) {
    f.erase("source");
    f.erase("t");
    out.push_back(f);
  }
  return out;
}

}  // namespace

// The demo takes the options of what it shows and writes; those that would
// replace its scene are refused with a message, not passed over.
TEST(Demo, OptionsApplyOrAreRefused) {
  const fs::path d = fs::path(testing::TempDir()) / "camera_sim_demo_options";
  fs::remove_all(d);
  fs::create_directories(d);
  auto r = run_args("--demo-dir " + (d / "own").string() + " --line '0.2,0 0.2,1;gate' --annotate " +
                    (d / "frames").string() + " --report " + (d / "r.html").string() + " --annotate-video " +
                    (d / "v.mp4").string() + " --frames 10");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.frames().size(), 10u);
  ASSERT_EQ(r.summary["lines"].size(), 1u);
  EXPECT_EQ(r.summary["lines"][0]["name"], "gate");
  EXPECT_EQ(r.summary["lines"][0]["forward"], 1) << "person A walks left to right over x = 0.2";
  size_t pictures = 0;
  for (auto &e : fs::directory_iterator(d / "frames")) pictures += e.path().extension() == ".png";
  EXPECT_EQ(pictures, 10u);
  EXPECT_TRUE(fs::is_regular_file(d / "r.html"));
  EXPECT_GT(fs::file_size(d / "v.mp4"), 0u);
  EXPECT_FALSE(fs::exists(d / "own" / "frames")) << "--annotate takes the demo folder's place";
  EXPECT_FALSE(fs::exists(d / "own" / "report.html"));

  for (const char *refused : {"--demo --raw 8x8:gray -", "--demo x.png", "--demo --pixels", "--demo --models /tmp"}) {
    SCOPED_TRACE(refused);
    r = run_args(refused);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("does not apply to it"), std::string::npos) << r.err;
    EXPECT_TRUE(r.frames().empty());
  }
  r = run_args("--demo --line '0.2,0'");
  EXPECT_EQ(r.status, 2) << r.err;
}

TEST(Demo, VersionIsTheProjects) {
  auto r = run_args("--version");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "camera_sim " ZELK_VERSION "\n");
}

// examples/settings.json holds every field the settings reader takes, and
// they are the demo scene's: run over the scene's frames, it finds exactly
// what the demo finds.
TEST(Demo, ExampleSettingsHoldEveryFieldAndAreTheScenes) {
  namespace demo = camera_sim::demo;
  std::ifstream in(ZELK_EXAMPLE_SETTINGS);
  const json j = json::parse(in);
  for (const char *key : {"models", "units", "areas", "masks", "lines"}) EXPECT_TRUE(j.contains(key)) << key;
  for (const char *key : {"name", "points", "types", "sensitivity", "min", "max", "moving_only", "center_point"})
    EXPECT_TRUE(j["areas"][0].contains(key)) << key;
  EXPECT_TRUE(j["masks"][0].contains("points"));
  EXPECT_TRUE(j["lines"][0].contains("name") && j["lines"][0].contains("points"));

  camera_sim::settings s;
  camera_sim::load_settings_file(ZELK_EXAMPLE_SETTINGS, s);
  const camera_sim::settings scene = demo::scene_settings("");
  ASSERT_EQ(s.areas.size(), scene.areas.size());
  for (size_t i = 0; i < s.areas.size(); ++i) {
    EXPECT_EQ(s.areas[i].name, scene.areas[i].name);
    EXPECT_EQ(s.areas[i].object_types, scene.areas[i].object_types);
  }
  ASSERT_EQ(s.masks.size(), 1u);
  ASSERT_EQ(s.lines.size(), 1u);
  EXPECT_EQ(s.lines[0].name, "crossing");

  const fs::path d = fs::path(testing::TempDir()) / "camera_sim_example_settings";
  fs::remove_all(d);
  fs::create_directories(d);
  json local = j;
  local["models"] = ZELK_DEMO_MODELS_DIR;
  std::ofstream(d / "settings.json") << local.dump(2);
  const int n = 28;  // the car crosses the line at frame 24 or later
  {
    std::ofstream raw(d / "scene.bgr", std::ios::binary);
    std::vector<uint8_t> bgr(static_cast<size_t>(demo::kWidth) * demo::kHeight * 3);
    for (int i = 0; i < n; ++i) {
      demo::paint(demo::frame_shapes(i), bgr.data());
      raw.write(reinterpret_cast<const char *>(bgr.data()), static_cast<std::streamsize>(bgr.size()));
    }
  }
  auto mine = run_args("--settings " + (d / "settings.json").string() + " --raw 960x540:bgr " +
                       (d / "scene.bgr").string());
  auto theirs = run_args("--demo --demo-dir " + (d / "demo").string() + " --frames " + std::to_string(n));
  ASSERT_EQ(mine.status, 0) << mine.err;
  ASSERT_EQ(theirs.status, 0) << theirs.err;
  ASSERT_EQ(mine.frames().size(), static_cast<size_t>(n));
  // Progress (stderr is no terminal: a line each 25 frames and at the end),
  // with the rate and, the length being known, the time left.
  EXPECT_NE(mine.err.find("progress: 25/28 frames, "), std::string::npos) << mine.err;
  EXPECT_NE(mine.err.find(" frames/s, "), std::string::npos) << mine.err;
  EXPECT_NE(mine.err.find(" s left\n"), std::string::npos) << mine.err;
  EXPECT_EQ(findings(mine.frames()), findings(theirs.frames()));
  EXPECT_EQ(mine.summary["lines"], theirs.summary["lines"]);
  EXPECT_EQ(mine.summary["areas"], theirs.summary["areas"]);
}
