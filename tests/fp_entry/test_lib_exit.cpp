// A host process that exits with both analysis libraries still initialised:
// a detection channel has analysed frames and holds a track, a second
// channel and a face-mask handle are open. The libraries' singletons stop
// all of it from the process's exit handlers. The scenario runs in a child
// process, whose own exit handler - registered before any library call, so
// run after the libraries' - reports what the chip still holds.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

// The detection library's header first: it defines the coordinate records.
#include "zelk_fp_detect.h"
#include "zelk_face_mask.h"
#include "fm_test_util.h"
#include "fp_scene.h"
#include "zelk_sim_mmz.h"
#include "zelk_sim_nnie.h"
#include "zelk_test_networks.h"

using namespace fm_test;

namespace {

void report_after_the_libraries() {
  zelk_sim_nnie_counters n;
  zelk_sim_nnie_get_counters(&n);
  printf("after exit: chip blocks %u, networks %u, task buffers %u\n", zelk_sim_mmz_live_blocks(nullptr, 0),
         n.models_live, n.tsk_bufs_live);
  fflush(stdout);
}

// The child's scenario; any unexpected status ends the child with 3.
void scenario(const std::string &models) {
  auto need = [](bool ok, const char *what) {
    if (!ok) {
      printf("FAILED: %s\n", what);
      fflush(stdout);
      _exit(3);
    }
  };
  atexit(report_after_the_libraries);
  need(zelk_fp_detect_init(models.c_str()) == FP_OK, "fp init");
  need(ZELK_FaceMask_Init(models.c_str()) == 0, "fm init");
  int ch = -1, idle = -1, handle = -1;
  need(zelk_fp_detect_start(&ch) == FP_OK && zelk_fp_detect_start(&idle) == FP_OK, "fp start");
  need(ZELK_FaceMask_Start(&handle) == 0, "fm start");
  {
    zelk_test_networks::picture pic(320, 240);
    pic.fill(80, 40, 40, 94, zelk_test_networks::kGreen);
    fp_scene::frame frame(pic, IMG_YVU420SP);
    for (int i = 0; i < 2; ++i) need(zelk_fp_detect_set_frame(ch, frame.image()) == FP_OK, "set_frame");
    fp_track_info info;
    fp_track *tracks = nullptr;
    int count = 0;
    need(zelk_fp_detect_get_track_list(ch, &tracks, &count) == FP_OK && count == 1, "one track");
    need(zelk_fp_detect_get_track_info(ch, tracks->track_id, &info) == FP_OK, "track info");
    need(zelk_fp_detect_release_track_list(ch, tracks) == FP_OK, "release tracks");

    Picture faces_pic(kGridW, kGridH, IMG_GRAY, true);
    faces_pic.fill(128);
    paint_grid_face(faces_pic, 0, 1);
    faces_pic.flush();
    const mask_face face = grid_face(0);
    int cls = -1;
    need(ZELK_FaceMask_Predict(handle, &faces_pic.img, &face, 1, &cls, 1) == 0 && cls == 1, "predict");
  }  // the caller's pictures go back to the chip
  printf("scenario done\n");
  fflush(stdout);
  exit(0);
}

size_t occurrences(const std::string &text, const std::string &part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

TEST(LibraryExit, AProcessExitingInitialisedStopsEverythingAndLeavesTheChipEmpty) {
  TempDir dir;
  dir.write_model("face_mask.bin", lower_darker_net());
  ASSERT_TRUE(zelk_test_networks::write_detector_models(dir.path() + "/"));
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  fflush(stdout);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(out[0]);
    dup2(out[1], STDOUT_FILENO);
    close(out[1]);
    scenario(dir.path());
  }
  close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // Under the sanitizers a leak at exit makes the status non-zero as well.
  ASSERT_TRUE(WIFEXITED(status)) << text;
  EXPECT_EQ(WEXITSTATUS(status), 0) << text;
  const size_t done = text.find("scenario done\n");
  ASSERT_NE(done, std::string::npos) << text;
  const std::string at_exit = text.substr(done);
  EXPECT_EQ(occurrences(at_exit, "quit thread object"), 2u) << "both channels' pool threads ended\n" << at_exit;
  EXPECT_NE(at_exit.find("after exit: chip blocks 0, networks 0, task buffers 0\n"), std::string::npos) << at_exit;
  EXPECT_EQ(at_exit.find("WARN"), std::string::npos) << at_exit;
}

}  // namespace
