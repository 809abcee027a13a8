// The program against bad outputs, hostile and empty inputs, closed readers
// and interrupts: each gives its status and a message naming what failed,
// and leaves on disk only what it should.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "frames.h"
#include "image_io.h"
#include "program.h"
#include "video.h"

namespace fs = std::filesystem;
using camera_sim_test::program_run;
using camera_sim_test::quote;
using camera_sim_test::run_program;
using camera_sim_test::slurp;

// Drives the program with failing outputs, damaged or oversized inputs, a reader that leaves early
// and signals, then checks its status, its messages and the files that remain. The table test
// builds all its inputs in one folder, several of them by damaging a good file, and runs its cases
// in order against that shared folder. The other two tests start the process themselves because
// they need control over its pipes: one uses a bash pipeline, the other posix_spawn with standard
// input held open. Each test begins with fresh(), so what it finds on disk comes from its own
// runs.
extern char **environ;

namespace {

std::string models() { return std::string(ZELK_DEMO_MODELS_DIR); }

// Deletes what an earlier call with the same name left. The interrupt test relies on this to start
// each signal with an empty folder.
fs::path fresh(const char *name) {
  const fs::path d = fs::path(testing::TempDir()) / name;
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

// Binary mode keeps the bytes as given, and the temporary stream closes before the function
// returns, so the next command sees the whole file.
void put(const fs::path &p, const std::string &bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// The ASSERT returns from this helper only, not from the test that called it, and needs the helper
// to return void. -nostdin keeps ffmpeg off the test's input, and -y lets it overwrite without
// asking.
void ffmpeg(const std::string &args) {
  const std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y " + args;
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// What a case leaves at a path.
enum class left { nothing, regular_file, symlink_to_file, symlink_to_device };

struct on_disk {
  fs::path path;
  left what;
};

void expect_left(const on_disk &d) {
  SCOPED_TRACE(d.path.string());
  // symlink_status looks at the link itself, while the fs::status calls below follow it. Both are
  // needed to tell a link that was written through from one replaced by a plain file.
  const fs::file_status st = fs::symlink_status(d.path);
  switch (d.what) {
    // Since links are not followed here, even a dangling link counts as something left behind.
    case left::nothing: EXPECT_FALSE(fs::exists(st)); break;
    case left::regular_file: EXPECT_TRUE(fs::is_regular_file(st)); break;
    case left::symlink_to_file:
      EXPECT_TRUE(fs::is_symlink(st));
      EXPECT_TRUE(fs::is_regular_file(fs::status(d.path)));
      EXPECT_NE(slurp(d.path).find("<html"), std::string::npos) << "the link's target holds the report";
      break;
    case left::symlink_to_device:
      EXPECT_TRUE(fs::is_symlink(st));
      EXPECT_TRUE(fs::is_character_file(fs::status(d.path)));
      break;
  }
}

}  // namespace

TEST(Reliability, EachFaultGivesItsStatusMessageAndFiles) {
  const fs::path d = fresh("camera_sim_reliability");
  const std::string m = "--models " + models() + " ";
  // Three grey frames, a picture, and the inputs made from it.
  put(d / "grey.raw", std::string(64 * 48 * 3, '\x60'));
  const std::string raw = "--raw 64x48:gray " + quote((d / "grey.raw").string()) + " ";
  const std::vector<uint8_t> bgr(64 * 48 * 3, 0x80);
  camera_sim::write_png((d / "p.png").string(), 64, 48, bgr.data());
  ffmpeg("-f lavfi -i testsrc=size=320x240 -frames:v 1 -q:v 2 " + quote((d / "p.jpg").string()));
  {
    const std::string jpg = slurp(d / "p.jpg");
    // The headers at the start survive, so the fault shows only once the picture data runs out.
    put(d / "half.jpg", jpg.substr(0, jpg.size() / 2));
    // A progressive frame header claiming 65,500 x 65,500: the decoder's
    // start would reserve its whole coefficient image (over 1.5 GB).
    std::string huge = jpg;
    // FF C0 is the JPEG marker of a baseline frame header; changing its second byte to C2 makes
    // the header progressive.
    const size_t sof = huge.find("\xFF\xC0");
    ASSERT_NE(sof, std::string::npos);
    huge[sof + 1] = '\xC2';
    // From the marker, two bytes of marker, two of length and one of precision come first, so
    // height and width start at offset 5, two bytes each. FF DC is 65500 in big-endian order.
    huge.replace(sof + 5, 4, "\xFF\xDC\xFF\xDC");
    put(d / "huge.jpg", huge);
  }
  // The address space the huge header may not reach (the sanitizers reserve far more themselves).
  const std::string bounded = camera_sim_test::sanitized() ? "" : "ulimit -v 1500000;";
  // Two seconds at 10 frames a second give the 20 frames that the message for the cut file must
  // quote.
  ffmpeg("-f lavfi -i testsrc=size=320x240:rate=10 -frames:v 20 -c:v mpeg4 -q:v 2 " + quote((d / "v.avi").string()));
  // Matroska states a length but no frame count.
  ffmpeg("-f lavfi -i testsrc=size=320x240:rate=10 -frames:v 20 -c:v mpeg4 -q:v 2 " + quote((d / "v.mkv").string()));
  for (const char *v : {"avi", "mkv"}) {
    const std::string whole = slurp(d / (std::string("v.") + v));
    // Keeps the first 60 percent: of 100,000 bytes, 60,000 remain. The length declared at the
    // start then promises more than the file holds.
    put(d / (std::string("cut.") + v), whole.substr(0, whole.size() * 6 / 10));
  }
  put(d / "empty.lst", "# nothing listed\n\n");
  fs::create_directories(d / "folder");
  // The brackets balance, so the text is well-formed JSON and only its depth can be the reason for
  // refusal.
  put(d / "deep.json", "{\"areas\": " + std::string(70000, '[') + std::string(70000, ']') + "}");
  {
    // A point of 5,000 numbers: the message quotes its start.
    std::string pts = "[[";
    // Builds [[0,1,2 and so on up to 4999, about 23,900 characters. Quoted whole, it would break
    // the limit on message size checked for each case below.
    for (int i = 0; i < 5000; ++i) pts += (i ? "," : "") + std::to_string(i);
    put(d / "wide.json", "{\"areas\": [{\"points\": " + pts + "]]}]}");
  }
  // A model folder whose detection model is a raw network image.
  fs::create_directories(d / "raw_models");
  for (const char *n : {"obj_detect.bin", "face_mask.bin"}) fs::copy_file(models() + "/" + n, d / "raw_models" / n);
  // The other two models are good copies, so the refusal must name this one.
  fs::copy_file(models() + "/face.net", d / "raw_models" / "face_detect.bin");
  // Frames too large for the analysis image.
  put(d / "big.raw", std::string(4000 * 3000, '\x40'));
  // The target does not exist yet and is relative to the link's folder. The report run has to
  // create d/linked.html through the link.
  fs::create_symlink("linked.html", d / "report_link.html");
  // The full device through a link of the test's own: a program that
  // replaced the path would replace the link, not the system's device.
  fs::create_symlink("/dev/full", d / "full");
  // The .mp4 ending lets this case get past the choice of container, which v.nosuch fails, and on
  // to the write itself.
  fs::create_symlink("/dev/full", d / "full.mp4");

  struct Case {
    // The prefix goes to the shell ahead of the program; the huge JPEG case uses it to set its
    // memory limit.
    std::string name, args, prefix;
    int status;
    // Every one of these must appear in stderr, in no particular order.
    std::vector<std::string> says;
    std::vector<on_disk> files;
    int reached;  // 0: refused before the first frame, 1: frames run, 2: the summary written too
  } cases[] = {
      {"report on a full device", m + raw + "--report " + quote((d / "full").string()), "", 5,
       {"report: cannot write '" + (d / "full").string() + "'", "No space left on device"},
       {{d / "full", left::symlink_to_device}}, 1},
      {"report through a link", m + raw + "--report " + quote((d / "report_link.html").string()), "", 0, {},
       {{d / "report_link.html", left::symlink_to_file}}, 1},
      {"report in a missing folder", m + raw + "--report " + quote((d / "no" / "r.html").string()), "", 5,
       {"report: cannot write", (d / "no" / "r.html").string()}, {{d / "no", left::nothing}}, 0},
      {"video in a missing folder",
       m + raw + "--report " + quote((d / "r1.html").string()) + " --annotate-video " +
           quote((d / "no" / "v.mp4").string()),
       "", 5, {"annotated video", (d / "no" / "v.mp4").string()}, {{d / "r1.html", left::nothing}}, 0},
      {"video of no container", m + raw + "--annotate-video " + quote((d / "v.nosuch").string()), "", 5,
       {"no container", "v.nosuch"}, {{d / "v.nosuch", left::nothing}}, 0},
      {"frames under a file", m + raw + "--annotate " + quote((d / "p.png" / "frames").string()), "", 5,
       {"annotated frames", "is not a folder"}, {}, 0},
      {"video on a full device", m + raw + "--annotate-video " + quote((d / "full.mp4").string()), "", 5,
       {"cannot write video", "full.mp4", "No space left on device"}, {{d / "full.mp4", left::symlink_to_device}},
       1},
      {"log on a full device", m + raw + "--log /dev/full", "", 5, {"log lines", "/dev/full"}, {}, 2},
      {"log in a missing folder", m + raw + "--log " + quote((d / "no" / "log").string()), "", 5,
       {"log file", (d / "no" / "log").string()}, {}, 0},
      {"records into a folder", m + raw + "--output " + quote((d / "folder").string()), "", 5,
       {"cannot write", (d / "folder").string(), "Is a directory"}, {}, 0},
      {"records of a run that fails are not left",
       m + "--output " + quote((d / "cut.jsonl").string()) + " " + quote((d / "cut.avi").string()), "", 3,
       {"cut.avi", "ends early", "of the 20 frames it declares"}, {{d / "cut.jsonl", left::nothing}}, 1},
      {"video cut short without a frame count", m + quote((d / "cut.mkv").string()), "", 3,
       {"cut.mkv", "ends early", "of the 2.00 s it declares"}, {}, 1},
      {"empty list", m + "@" + quote((d / "empty.lst").string()), "", 3, {"empty.lst", "names no frames"}, {}, 0},
      {"folder as a list", m + "@" + quote((d / "folder").string()), "", 3, {"folder", "is a folder"}, {}, 0},
      {"empty standard input", m + "--raw 64x48:gray -", "", 3, {"standard input holds no frames"}, {}, 0},
      {"JPEG cut in half", m + quote((d / "half.jpg").string()), "", 3, {"half.jpg", "Premature end"}, {}, 0},
      {"JPEG header of 65500 x 65500", m + quote((d / "huge.jpg").string()), bounded, 3,
       {"huge.jpg", "65500 x 65500 is not a frame size"}, {}, 0},
      {"settings nested 70,000 deep", m + raw + "--settings " + quote((d / "deep.json").string()), "", 2,
       {"deep.json", "nested deeper than"}, {}, 0},
      {"settings value quoted short", m + raw + "--settings " + quote((d / "wide.json").string()), "", 2,
       {"areas[0].points[0]", "…"}, {}, 0},
      {"settings folder", m + raw + "--settings " + quote((d / "folder").string()), "", 3,
       {"settings file", "folder", "is a folder"}, {}, 0},
      {"raw network image as a model", "--models " + quote((d / "raw_models").string()) + " " + raw, "", 4,
       {"face_detect.bin", "raw network image", "model_pack", "--model"}, {}, 0},
      {"frame too large", m + "--raw 4000x3000:gray " + quote((d / "big.raw").string()), "", 3,
       {"big.raw#0", "code 13: frame too large", "4000 x 3000", "500 x 375"}, {}, 1},
      {"frame rate out of range", m + raw + "--fps 1e-300", "", 2, {"--fps", "not in range"}, {}, 0},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    program_run r = run_program(c.args, c.prefix);
    EXPECT_EQ(r.status, c.status) << r.err;
    for (auto &s : c.says) EXPECT_NE(r.err.find(s), std::string::npos) << "'" << s << "' in\n" << r.err;
    // Guards against echoing the input: the 70,000 brackets or the 5,000 numbers would exceed this
    // on their own.
    EXPECT_LT(r.err.size(), 4000u) << "messages stay short";
    for (auto &f : c.files) expect_left(f);
    if (c.reached == 0) {
      EXPECT_TRUE(r.frames().empty()) << "refused before the first frame";
    }
    // The full log device case has reached set to 2, since its summary may already be out when the
    // log fails. The linked report case ends with 0 and is not checked here.
    if (c.status != 0 && c.reached < 2) {
      EXPECT_TRUE(r.summary.is_null()) << "no summary record for a failed run";
    }
  }
  // p.png is a regular file, so nothing may appear to exist beneath it.
  EXPECT_FALSE(fs::exists(d / "p.png" / "frames"));
  // No files beside the outputs are left behind.
  for (auto &e : fs::directory_iterator(d))
    EXPECT_EQ(e.path().filename().string().find(".part"), std::string::npos) << e.path();
}

// A reader that closes the pipe early: the program stops with a message and
// status 5, not silently by SIGPIPE.
TEST(Reliability, AReaderThatClosesEarlyIsAWriteError) {
  const fs::path d = fresh("camera_sim_closed_reader");
  // 200 frames leave many records still to be written after head has taken the first line and
  // gone.
  put(d / "grey.raw", std::string(64 * 48 * 200, '\x60'));
  const std::string err = (d / "err").string();
  // pipefail makes the pipeline report the program's failure; without it the status would be
  // head's, which is 0. bash is named because a plain sh may lack the option, and quote() hands it
  // the whole script as one argument.
  const std::string cmd = "bash -c " +
                          quote("set -o pipefail; " + std::string(CAMERA_SIM_EXE) + " --models " + models() +
                                " --raw 64x48:gray " + (d / "grey.raw").string() + " 2>" + err + " | head -1 >/dev/null");
  const int st = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 5) << slurp(err);
  EXPECT_NE(slurp(err).find("cannot write the records to standard output: Broken pipe"), std::string::npos)
      << slurp(err);
}

// SIGINT and SIGTERM during a run on a pipe held open: the run stops after
// the frames sent, the annotated video is finished (every frame decodes),
// the summary record and line and the report are written, and the status
// is 128 + the signal.
TEST(Reliability, AnInterruptFinishesTheOutputsForTheFramesDone) {
  // The messages checked below spell out "6 frames", so a change here must be made there too.
  const int kFrames = 6;
  struct Case {
    int sig;
    const char *name;
    // 128 + 2 for SIGINT and 128 + 15 for SIGTERM.
    int status;
  } cases[] = {{SIGINT, "SIGINT", 130}, {SIGTERM, "SIGTERM", 143}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path d = fresh("camera_sim_interrupt");
    const std::string out = (d / "out.jsonl").string(), err = (d / "err").string();
    const std::string video = (d / "v.mp4").string(), report = (d / "r.html").string();
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, pipe_fds[0], STDIN_FILENO);
    // If the child kept its copy of the write end, its standard input could never reach end of
    // file.
    posix_spawn_file_actions_addclose(&fa, pipe_fds[1]);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const std::string models_dir = models();
    // Owns the strings that argv points into, so it must outlive the spawn and must not change
    // once argv is filled.
    std::vector<std::string> args = {CAMERA_SIM_EXE, "--models", models_dir, "--raw", "64x48:gray", "-",
                                     "--annotate-video", video, "--report", report, "--fps", "10"};
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(&a[0]);
    // The argument list has to end with a null pointer.
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn returns the error number itself, with 0 for success. The child gets the test's
    // own environment.
    ASSERT_EQ(posix_spawn(&pid, CAMERA_SIM_EXE, &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    // Leaves the child as the only reader of the pipe.
    close(pipe_fds[0]);
    const std::string frames(64 * 48 * kFrames, '\x60');
    // 6 * 3072 = 18,432 bytes fit in a Linux pipe's default 65,536, so a single write takes them
    // all without waiting for the program to read.
    ASSERT_EQ(write(pipe_fds[1], frames.data(), frames.size()), static_cast<ssize_t>(frames.size()));
    // The pipe stays open: the program waits for more once it has run these.
    for (int i = 0; i < 1200; ++i) {
      // 1200 turns of 50 ms allow up to 60 seconds for slow builds. The loop ends early once the
      // file has six lines, one for each frame's record.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const std::string o = slurp(out);
      if (std::count(o.begin(), o.end(), '\n') >= kFrames) break;
    }
    // Gives the program time to go back to waiting for input, so the signal arrives during a read
    // and not just after the last record.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(kill(pid, c.sig), 0);
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    // Closed only after the program has ended. Closing it earlier would offer end of file as a
    // second reason to stop, and the signal would no longer be what was tested.
    close(pipe_fds[1]);
    // A shell shows 130 both for exit(130) and for death by SIGINT; only the wait status tells
    // them apart.
    ASSERT_TRUE(WIFEXITED(st)) << "ended by the signal itself";
    EXPECT_EQ(WEXITSTATUS(st), c.status) << slurp(err);

    const std::string e = slurp(err);
    EXPECT_NE(e.find(std::string("stopped by ") + c.name + " after 6 frames"), std::string::npos) << e;
    EXPECT_NE(e.find("summary: 6 frames"), std::string::npos) << e;
    std::istringstream lines(slurp(out));
    std::string line;
    std::vector<nlohmann::json> recs;
    while (std::getline(lines, line)) recs.push_back(nlohmann::json::parse(line));
    // Six frame records and the summary, which must come last.
    ASSERT_EQ(recs.size(), static_cast<size_t>(kFrames + 1));
    ASSERT_TRUE(recs.back().contains("summary"));
    EXPECT_EQ(recs.back()["summary"]["frames"], kFrames);
    EXPECT_EQ(recs.back()["summary"]["stopped_by"], c.name);
    EXPECT_NE(slurp(report).find("</html>"), std::string::npos) << "the report is written whole";
    // The video plays: its trailer is there and every frame decodes.
    auto v = camera_sim::open_video_frames(video);
    hisi_image f;
    std::string name;
    // Counts what can be decoded, not what the file declares, so a frame lost at the end shows up.
    int decoded = 0;
    while (v->next(f, name)) ++decoded;
    EXPECT_EQ(decoded, kFrames);
    // The .part check covers the video and the report, which must stand under their final names
    // even after an interrupt.
    for (auto &entry : fs::directory_iterator(d))
      EXPECT_EQ(entry.path().filename().string().find(".part"), std::string::npos) << entry.path();
  }
}
