// The two generated detector networks (onnx_detector_nets, detector_nets.h)
// as a user runs networks of their own: model_import turns each ONNX file
// into a model file, cutting the graph at the per-stride heads and naming
// them as the detectors expect, and camera_sim runs a generated recording
// (PNG frames, and a video drawn by ffmpeg's filters) through the detection
// library with those models, also with the networks' weights rounded to 8
// bits. The boxes,
// types and landmarks the networks were made to give come out in its JSON
// lines; frames without the key colours, or with them at other sizes, give
// no detection.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "detector_nets.h"
#include "image_io.h"
#include "program.h"

namespace fs = std::filesystem;
using camera_sim_test::program_run;
using camera_sim_test::quote;
using camera_sim_test::run_program;
using nlohmann::json;
using namespace detector_nets;

namespace {

// Frames of 480 x 270: the library analyses them at full size, the person
// network sees them 1:1 (above a cleared border of 18 rows), the face
// network at 2/3 (320 x 180), so a face is a 36-pixel square at multiples
// of 12 pixels.
const int kW = 480, kH = 270;
const int kPersonW = kPersonCellsW * kPersonStride, kPersonH = kPersonCellsH * kPersonStride;  // 96 x 224
const int kCarW = kCarCellsW * kCarStride, kCarH = kCarCellsH * kCarStride;                      // 80 x 48
const int kFrameFace = kFaceSide * 3 / 2;                                                         // 36
// Boxes are exact in float arithmetic; the engine's fixed point moves the
// decoded coordinates by far less than a pixel, and the 2/3 resize of the
// face network's input blurs the square's edges by one input pixel. Box
// corners and sizes, and landmarks, are checked within 2 frame pixels.
const int kTolerance = 2;

struct colour {
  uint8_t b, g, r;
};
const colour kGrey{128, 128, 128}, kGreen{0, 255, 0}, kRed{0, 0, 255}, kBlue{255, 0, 0};
const colour kYellow{0, 255, 255}, kMagenta{255, 0, 255}, kCyan{255, 255, 0};

struct rect {
  int x, y, w, h;
};

struct frame_picture {
  std::vector<uint8_t> bgr = std::vector<uint8_t>(static_cast<size_t>(kW) * kH * 3);
  frame_picture() { fill({0, 0, kW, kH}, kGrey); }
  void fill(const rect &r, colour c) {
    for (int y = r.y; y < r.y + r.h; ++y)
      for (int x = r.x; x < r.x + r.w; ++x) {
        uint8_t *p = &bgr[(static_cast<size_t>(y) * kW + x) * 3];
        p[0] = c.b;
        p[1] = c.g;
        p[2] = c.r;
      }
  }
};

// What positive frame k shows: a person (its corner on the 32-pixel grid)
// with its face in the head (on the 12-pixel grid), and a car (on the
// 16-pixel grid) to its right.
rect person_at(int k) { return {96 * (k + 1), 32, kPersonW, kPersonH}; }
rect face_at(int k) { return {person_at(k).x + 24, 36, kFrameFace, kFrameFace}; }
rect car_at(int k) { return {320 + 32 * k, 192, kCarW, kCarH}; }
const int kFrames = 3;
// The networks as generated, and with their weights rounded to 8 bits per
// layer (their margins are made for a coarser fixed point).
const char *const kVariants[] = {"", "_w8"};

fs::path work_dir() { return fs::path(testing::TempDir()) / "detector_nets"; }

void write_frame(const fs::path &dir, int i, const frame_picture &f) {
  fs::create_directories(dir);
  char name[32];
  std::snprintf(name, sizeof name, "f%02d.png", i);
  camera_sim::write_png((dir / name).string(), kW, kH, f.bgr.data());
}

std::string import_command(const std::string &onnx, const std::string &net, const std::string &model,
                           const std::string &options, const char *const *outputs, int n) {
  std::string cmd = std::string(MODEL_IMPORT_EXE) + " " + quote(std::string(DETECTOR_NETS) + "/" + onnx) + " " +
                    quote(net) + " --model " + quote(model) + " " + options;
  for (int i = 0; i < n; ++i) cmd += std::string(" --output ") + outputs[i];
  return cmd;
}

class DetectorNets : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    const fs::path d = work_dir();
    fs::remove_all(d);
    // The README's commands: the face network takes B, G, R minus the mean,
    // the person network R, G, B divided by 255.
    for (const std::string v : kVariants) {
      const fs::path models = d / ("models" + v);
      fs::create_directories(models);
      const std::string face = import_command("face_net" + v + ".onnx", (d / ("face" + v + ".net")).string(),
                                              (models / "face_detect.bin").string(), "--mean 104,117,123",
                                              kFaceOutputs, 12);
      const std::string person = import_command("person_net" + v + ".onnx", (d / ("object" + v + ".net")).string(),
                                                (models / "obj_detect.bin").string(),
                                                "--channels rgb --scale 0.00392156862745098", kPersonOutputs, 3);
      for (const std::string &cmd : {face, person}) {
        const std::string log = (d / "import.log").string();
        const int st = std::system((cmd + " >" + quote(log) + " 2>&1").c_str());
        ASSERT_EQ(camera_sim_test::shell_status(st), 0) << cmd << "\n" << camera_sim_test::slurp(log);
      }
    }
    for (int k = 0; k < kFrames; ++k) {
      frame_picture f;
      f.fill(person_at(k), kGreen);
      f.fill(face_at(k), kBlue);
      f.fill(car_at(k), kRed);
      write_frame(d / "scene", k, f);
    }
    // No detections: grey only; the shapes in colours half-way to the keys;
    // the key colours in shapes of other sizes (wide green rectangles, an
    // upright red one, a blue square of twice the face's side).
    write_frame(d / "empty", 0, frame_picture());
    frame_picture off;
    off.fill(person_at(0), kYellow);
    off.fill(face_at(0), kCyan);
    off.fill(car_at(0), kMagenta);
    write_frame(d / "empty", 1, off);
    // The first frame's scene drawn by ffmpeg as a video of 10 frames: H.264
    // in 4:2:0, so the colours are near the keys, not exact.
    const rect p = person_at(0), fc = face_at(0), c = car_at(0);
    char filter[512];
    std::snprintf(filter, sizeof filter,
                  "color=c=gray:s=%dx%d:r=10:d=1,drawbox=x=%d:y=%d:w=%d:h=%d:c=0x00FF00:t=fill,"
                  "drawbox=x=%d:y=%d:w=%d:h=%d:c=0x0000FF:t=fill,drawbox=x=%d:y=%d:w=%d:h=%d:c=0xFF0000:t=fill",
                  kW, kH, p.x, p.y, p.w, p.h, fc.x, fc.y, fc.w, fc.h, c.x, c.y, c.w, c.h);
    const std::string video = "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i " + quote(filter) +
                              " -c:v libx264 -pix_fmt yuv420p " + quote((d / "scene.mp4").string());
    ASSERT_EQ(std::system(video.c_str()), 0) << video;
    frame_picture sizes;
    sizes.fill({32, 32, 160, 96}, kGreen);
    sizes.fill({400, 32, 48, 112}, kRed);
    sizes.fill({192, 160, 160, 96}, kGreen);
    sizes.fill({240, 144, 2 * kFrameFace, 2 * kFrameFace}, kBlue);
    write_frame(d / "empty", 2, sizes);
  }

  static program_run run(const std::string &variant, const char *recording) {
    return run_program("--models " + quote((work_dir() / ("models" + variant)).string()) + " --no-classify " +
                       quote((work_dir() / recording).string()));
  }
};

std::vector<json> events_named(const json &frame, const char *type_name) {
  std::vector<json> out;
  for (auto &e : frame["events"])
    if (e["type_name"] == type_name) out.push_back(e);
  return out;
}

void expect_box(const json &e, const rect &r) {
  EXPECT_NEAR(e["box"]["x"].get<int>(), r.x, kTolerance) << e.dump();
  EXPECT_NEAR(e["box"]["y"].get<int>(), r.y, kTolerance) << e.dump();
  EXPECT_NEAR(e["box"]["w"].get<int>(), r.w, kTolerance) << e.dump();
  EXPECT_NEAR(e["box"]["h"].get<int>(), r.h, kTolerance) << e.dump();
}

// Frame i of the run shows positive frame scene[i].
void expect_scene(const program_run &r, const std::vector<int> &scene) {
  ASSERT_EQ(r.status, 0) << r.err;
  const auto frames = r.frames();
  ASSERT_EQ(frames.size(), scene.size()) << r.out;
  for (size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    const int k = scene[i];
    const json &f = frames[i];
    EXPECT_EQ(f["status"], 0);
    const auto persons = events_named(f, "person"), cars = events_named(f, "car"), faces = events_named(f, "face");
    EXPECT_EQ(f["events"].size(), 3u) << f["events"].dump();
    ASSERT_EQ(persons.size(), 1u);
    ASSERT_EQ(cars.size(), 1u);
    ASSERT_EQ(faces.size(), 1u);
    expect_box(persons[0], person_at(k));
    expect_box(cars[0], car_at(k));
    const rect face = face_at(k);
    expect_box(faces[0], face);
    EXPECT_EQ(faces[0]["track_id"], persons[0]["track_id"]) << "the face belongs to its person";
    // Landmarks at the chosen fractions of the side from the square's centre.
    ASSERT_EQ(faces[0]["landmarks_px"].size(), 5u);
    for (int j = 0; j < 5; ++j) {
      SCOPED_TRACE("landmark " + std::to_string(j));
      const double cx = face.x + face.w / 2.0, cy = face.y + face.h / 2.0;
      EXPECT_NEAR(faces[0]["landmarks_px"][j][0].get<int>(), cx + kLandmarkFx[j] * face.w, kTolerance);
      EXPECT_NEAR(faces[0]["landmarks_px"][j][1].get<int>(), cy + kLandmarkFy[j] * face.h, kTolerance);
    }
    // The scores keep a margin over the detectors' thresholds (0.7 for
    // faces, 0.5 for objects) through the fixed point and the video's
    // colours: about 0.99 and 0.97 from PNG frames, 0.94 for the video's
    // person; per mille here.
    EXPECT_GT(faces[0]["score"].get<int>(), 800);
    EXPECT_GT(persons[0]["score"].get<int>(), 800);
    EXPECT_GT(cars[0]["score"].get<int>(), 800);
  }
  EXPECT_EQ(r.summary["track_count"], 2) << "one track for the person, one for the car";
}

TEST_F(DetectorNets, ImportedNetworksFindTheShapesTheyWereMadeFor) {
  for (const std::string v : kVariants) {
    SCOPED_TRACE("networks" + v);
    expect_scene(run(v, "scene"), {0, 1, 2});
  }
}

TEST_F(DetectorNets, AVideoOfTheSceneGivesTheSameDetections) {
  for (const std::string v : kVariants) {
    SCOPED_TRACE("networks" + v);
    expect_scene(run(v, "scene.mp4"), std::vector<int>(10, 0));
  }
}

TEST_F(DetectorNets, FramesWithoutTheKeyedShapesGiveNoDetection) {
  for (const std::string v : kVariants) {
    SCOPED_TRACE("networks" + v);
    const program_run r = run(v, "empty");
    ASSERT_EQ(r.status, 0) << r.err;
    const auto frames = r.frames();
    ASSERT_EQ(frames.size(), 3u) << r.out;
    for (size_t k = 0; k < frames.size(); ++k) {
      SCOPED_TRACE("frame " + std::to_string(k));
      EXPECT_EQ(frames[k]["status"], 0);
      EXPECT_TRUE(frames[k]["events"].empty()) << frames[k]["events"].dump();
      EXPECT_TRUE(frames[k]["tracks"].empty()) << frames[k]["tracks"].dump();
    }
    EXPECT_EQ(r.summary["track_count"], 0);
  }
}

}  // namespace
