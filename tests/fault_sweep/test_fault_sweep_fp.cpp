// The detection library's fault sweep: every platform call of one scenario
// (initialise, start, an area, two frames with their result and track
// lists, stop, uninitialise) is failed in turn, kind by kind. For every
// failed call a public call must return a non-zero code, or the scenario's
// results must be exactly those of a run without faults; nothing may leak
// or stay in chip memory, and the scenario must run cleanly afterwards in
// the same process. A frame that fails must leave the previous result list
// and the tracks as they were.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "fault_plan.h"
#include "fp_detect/thread.h"
#include "fp_rules.h"
#include "fp_scene.h"
#include "sweep_util.h"
#include "zelk_fp_detect.h"

namespace {

// Each channel stop waits for its pool thread's sleep slice; the sweep stops
// a channel per run, so the slices are 1 ms instead of 100.
void one_ms_sleep(int) {
  struct timespec ts = {0, 1000000};
  nanosleep(&ts, nullptr);
}

struct FastSleep : ::testing::Environment {
  void SetUp() override { ZELK_NS::CThread::set_hooks(nullptr, one_ms_sleep); }
  void TearDown() override { ZELK_NS::CThread::set_hooks(nullptr, nullptr); }
};
::testing::Environment *const fast_sleep = ::testing::AddGlobalTestEnvironment(new FastSleep);

using sweep::step;
using zelk_test_networks::kBlue;
using zelk_test_networks::kGreen;
using zelk_test_networks::kRed;
using zelk_test_networks::picture;

std::string hex(const void *p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  const uint8_t *b = static_cast<const uint8_t *>(p);
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[b[i] >> 4];
    s += digits[b[i] & 15];
  }
  return s;
}

// The whole picture, every type.
fp_rule whole_picture() {
  return fp_rules::whole_picture(OBJ_FACE | OBJ_PERSON | OBJ_BICYCLE | OBJ_MOTORBIKE | OBJ_CAR | OBJ_BUS | OBJ_TRUCK);
}

// 512 x 320 (analysis 256 x 160, the networks' own input size): a person
// with its face walking right, and a car; frame f moves both.
picture scene(int f) {
  picture pic(512, 320);
  pic.fill(64 + 64 * f, 64, 96, 224, kGreen);
  pic.fill(96 + 64 * f, 16, 48, 48, kBlue);
  pic.fill(288 + 32 * f, 224, 160, 96, kRed);
  return pic;
}

std::string result_list(int ch, int *status) {
  fp_result *list = nullptr;
  int count = -1;
  *status = zelk_fp_detect_get_result_list(ch, &list, &count);
  std::string s = std::to_string(count) + ":";
  for (fp_result *n = list; n != nullptr; n = n->next) s += hex(n, offsetof(fp_result, next)) + ";";
  return s;
}

std::string track_list(int ch, int *status) {
  fp_track *list = nullptr;
  int count = -1;
  *status = zelk_fp_detect_get_track_list(ch, &list, &count);
  std::string s = std::to_string(count) + ":";
  for (fp_track *n = list; n != nullptr; n = n->next) s += hex(n, offsetof(fp_track, next)) + ";";
  if (*status == 0) *status = zelk_fp_detect_release_track_list(ch, list);
  return s;
}

class Sweep : public ::testing::Test {
 protected:
  static const int kFrames = 2;

  static void SetUpTestSuite() {
    // Networks of a third of the usual input keep the many runs short.
    char tmpl[] = "/tmp/zelk_sweep_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = std::string(tmpl) + "/";
    zelk_test_networks::face_options faces;
    faces.width = 256;
    faces.height = 160;
    faces.stride = 8;
    zelk_test_networks::person_options persons;
    persons.width = 256;
    persons.height = 160;
    ASSERT_TRUE(zelk_test_networks::write_model_file(dir_ + "face_detect.bin", zelk_test_networks::face_network(faces)));
    ASSERT_TRUE(
        zelk_test_networks::write_model_file(dir_ + "obj_detect.bin", zelk_test_networks::person_network(persons)));
  }
  static void TearDownTestSuite() {
    unlink((dir_ + "face_detect.bin").c_str());
    unlink((dir_ + "obj_detect.bin").c_str());
    rmdir(dir_.c_str());
  }

  void SetUp() override {
    models_ = dir_.c_str();
    const uint32_t types[kFrames] = {IMG_YVU420SP, IMG_BGR888};
    for (int f = 0; f < kFrames; ++f) {
      frames_.emplace_back(new fp_scene::frame(scene(f), types[f]));
      ASSERT_TRUE(frames_.back()->ok());
    }
    frame_blocks_ = sweep::live_blocks();
  }

  // The scenario; it stops at the first non-zero status (after a failed
  // frame it reads the lists once more) and always cleans up.
  std::vector<step> scenario() {
    std::vector<step> steps;
    fault_plan::scope counting;
    bool initialised = false;
    int ch = -1;
    auto add = [&](const std::string &call, int status, const std::string &output = std::string()) {
      steps.push_back(step{call, status, output});
      return status == 0;
    };
    do {
      initialised = add("init", zelk_fp_detect_init(models_));
      if (!initialised) break;
      if (!add("start", zelk_fp_detect_start(&ch))) {
        ch = -1;
        break;
      }
      const fp_rule rule = whole_picture();
      if (!add("set_object_detect", zelk_fp_detect_set_object_detect(ch, 0, &rule))) break;
      bool ok = true;
      for (int f = 0; f < kFrames && ok; ++f) {
        const std::string n = "#" + std::to_string(f);
        if (!add("set_frame" + n, zelk_fp_detect_set_frame(ch, frames_[f]->image()))) {
          int s = 0;
          const std::string results = result_list(ch, &s);
          add("kept results" + n, s, results);
          const std::string tracks = track_list(ch, &s);
          add("kept tracks" + n, s, tracks);
          ok = false;
          break;
        }
        int s = 0;
        const std::string results = result_list(ch, &s);
        ok = add("results" + n, s, results);
        if (!ok) break;
        const std::string tracks = track_list(ch, &s);
        ok = add("tracks" + n, s, tracks);
      }
    } while (false);
    if (ch >= 0) zelk_fp_detect_stop(ch);
    if (initialised) zelk_fp_detect_uninit();
    return steps;
  }

  static std::string dir_;
  const char *models_ = nullptr;
  std::vector<std::unique_ptr<fp_scene::frame>> frames_;
  uint32_t frame_blocks_ = 0;
};

std::string Sweep::dir_;

// The output of `call` in the reference, or `absent` when it has none.
std::string output_of(const std::vector<step> &ref, const std::string &call, const std::string &absent) {
  for (const step &s : ref)
    if (s.call == call) return s.output;
  return absent;
}

TEST_F(Sweep, EveryPlatformFailureGivesACodeOrAnUnchangedResult) {
  const std::vector<step> reference = scenario();
  ASSERT_EQ(sweep::first_failure(reference), reference.size()) << sweep::describe(reference);
  ASSERT_EQ(reference.size(), 3u + 3u * kFrames);
  // The scene is found: both lists of every frame hold nodes.
  for (const step &s : reference) {
    if (s.call.compare(0, 7, "results") == 0 || s.call.compare(0, 6, "tracks") == 0) {
      ASSERT_NE(s.output.compare(0, 2, "0:"), 0) << s.call << " is empty";
    }
  }

  int failed_frames = 0;
  const int runs = sweep::run_sweep(reference, frame_blocks_, [this] { return scenario(); },
                                    [&](const std::vector<step> &got, const std::string &where) {
                                      sweep::expect_code_or_unchanged(reference, got, where);
                                      const size_t fail = sweep::first_failure(got);
                                      if (fail == got.size() || got[fail].call.compare(0, 9, "set_frame") != 0) return;
                                      // A failed frame keeps the previous lists.
                                      ++failed_frames;
                                      const std::string f = got[fail].call.substr(9);
                                      const int prev = std::stoi(f.substr(1)) - 1;
                                      const std::string p = "#" + std::to_string(prev);
                                      ASSERT_EQ(got.size(), fail + 3) << where;
                                      EXPECT_EQ(got[fail + 1].status, 0) << where;
                                      EXPECT_EQ(got[fail + 1].output, output_of(reference, "results" + p, "0:"))
                                          << where << ": the previous result list changed";
                                      EXPECT_EQ(got[fail + 2].status, 0) << where;
                                      EXPECT_EQ(got[fail + 2].output, output_of(reference, "tracks" + p, "0:"))
                                          << where << ": the tracks changed";
                                    });
  printf("[sweep] %d runs with a failed platform call, %d of them failed a frame\n", runs, failed_frames);
  EXPECT_GT(runs, 50);
  EXPECT_GT(failed_frames, 10);
}

}  // namespace
