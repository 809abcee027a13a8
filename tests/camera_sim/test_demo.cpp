// The built-in demo, run as a user runs it: its events, track ids, mask
// classes and annotated frames follow the scene it draws.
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

#include "demo_scene.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

struct demo_run {
  int status = -1;
  std::vector<json> frames;
  std::string err;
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
  // The libraries' own trace lines share stdout; the JSON objects are whole lines.
  size_t pos = 0;
  while (pos < out.size()) {
    size_t end = out.find('\n', pos);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(pos, end - pos);
    if (!line.empty() && line[0] == '{') r.frames.push_back(json::parse(line));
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
    std::snprintf(name, sizeof name, "frame_%05d.bmp", i);
    EXPECT_TRUE(fs::is_regular_file(dir / "frames" / name)) << name;
  }
  EXPECT_NE(r.err.find("faces of class 1"), std::string::npos) << r.err;
}
