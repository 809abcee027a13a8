// The program's errors: each refusal has its own exit status and message,
// and nothing is written for a run that cannot start.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

namespace fs = std::filesystem;

namespace {

// Runs the camera_sim executable through a shell and checks its exit status together with a piece
// of its message. The tables of cases expect status 2 for bad arguments or settings contents, 3
// for inputs that cannot be read, 4 for models and 5 for outputs. Each test empties its own folder
// under the test temp directory first, so files of an earlier run cannot decide the outcome.
// Commands go through run(), and grey_frames() supplies a small valid input, so that a case fails
// only for the fault it names.
struct result {
  // -1 when the shell could not be started or did not exit normally, which matches no status a
  // case expects.
  int status;
  std::string output;  // stdout and stderr
};

// `prefix` goes before the program; with `merge` false, `args` carry the redirections.
result run(const std::string &args, const std::string &prefix = "", bool merge = true) {
  // The shell splits this line, so arguments with spaces, such as "0,0 1,0", carry their own
  // quotes. The merge comes last and sends stderr to wherever stdout points by then.
  std::string cmd = prefix + " " + std::string(CAMERA_SIM_EXE) + " " + args + (merge ? " 2>&1" : "");
  // popen captures stdout alone; stderr reaches the result only through a redirection in the
  // command.
  FILE *p = popen(cmd.c_str(), "r");
  result r{-1, {}};
  if (!p) return r;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) r.output.append(buf.data(), n);
  // Called after the loop has read to end of file. Closing sooner could end a program that is
  // still writing with SIGPIPE and change its status.
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

}  // namespace

TEST(Program, RefusalsHaveTheirOwnStatusAndMessage) {
  const fs::path d = fs::path(testing::TempDir()) / "camera_sim_prog";
  fs::remove_all(d);
  // The folder stays empty, yet most cases expect 2 or 3. Arguments, settings and input must
  // therefore be checked before the models are loaded.
  fs::create_directories(d / "models");
  // One byte is a sixteenth of a 4x4 grey frame, hence "not a whole number", but exactly one 1x1
  // frame. The --annotate case thus has good input and fails on the models.
  std::ofstream(d / "frame.gray").put('x');
  struct Case {
    std::string args;
    int status;
    const char *says;
  } cases[] = {
      {"--models " + (d / "models").string() + " " + (d / "nope.bmp").string(), 3, "missing input file"},
      {"--models " + (d / "models").string() + " --raw 4x4:gray " + (d / "frame.gray").string(), 3,
       "not a whole number"},
      {"--models " + (d / "models").string() + " --raw 4x4 " + (d / "frame.gray").string(), 2, "bad raw format"},
      {"--models " + (d / "models").string() + " --area \"0,0 1,0\" x.bmp", 2, "3 to 20 points"},
      {"--models " + (d / "models").string() + " --area \"0,0 2,0 1,1\" x.bmp", 2, "0 … 1"},
      {"--models " + (d / "models").string() + " --settings " + (d / "none.json").string() + " x.bmp", 3,
       "cannot open settings"},
      {"--models " + (d / "models").string() + " --annotate " + (d / "out").string() + " --raw 1x1:gray " +
           (d / "frame.gray").string(),
       4, "face_detect.bin"},
      {"--bogus", 2, "bogus"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.args);
    result r = run(c.args);
    EXPECT_EQ(r.status, c.status) << r.output;
    EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
  }
  // Only the --annotate case names this folder. It is refused with status 4, so the folder must
  // not have been made beforehand.
  EXPECT_FALSE(fs::exists(d / "out")) << "a run that cannot start writes nothing";
}

namespace {

std::string demo_models() { return std::string(ZELK_DEMO_MODELS_DIR); }

// A raw grey frame file of `frames` frames of 64 x 48.
fs::path grey_frames(const fs::path &dir, int frames) {
  fs::create_directories(dir);
  const fs::path p = dir / "grey.raw";
  // One byte per pixel: a frame is 64 * 48 = 3072 bytes, three frames 9216. The temporary stream
  // closes at the end of the statement, so the file is complete before a program reads it.
  std::ofstream(p, std::ios::binary) << std::string(static_cast<size_t>(64 * 48 * frames), '\x60');
  return p;
}

}  // namespace

TEST(Program, SettingsErrorsNameTheirField) {
  const fs::path d = fs::path(testing::TempDir()) / "camera_sim_settings_errors";
  fs::remove_all(d);
  const fs::path frames = grey_frames(d, 1);
  struct Case {
    const char *json;
    const char *says;
  } cases[] = {
      {R"({"area": []})", "area: unknown key"},
      {R"({"areas": [{"points": [[0,0],[1,0],[1,1]], "sensitivty": 2}]})", "areas[0].sensitivty: unknown key"},
      {R"({"areas": [{"points": [[0,0],[1,0],[1,1]]}, {"points": [[0,0],[1,0],[1,1]], "sensitivity": 2.7}]})",
       "areas[1].sensitivity: expected an integer 0..4, got 2.7"},
      {R"({"areas": [{"points": [[0,0],[1,0],[1,1]], "sensitivity": "2"}]})",
       "areas[0].sensitivity: expected an integer 0..4, got \"2\""},
      {R"({"areas": [{"points": [[0,0],[1,0],[1,1]], "moving_only": 1}]})", "areas[0].moving_only: expected true or false"},
      {R"({"areas": [{"points": [[0,0],[1,0],"x"]}]})", "areas[0].points[2]: expected [x, y]"},
      {R"({"areas": [{"points": [[0,0],[1,0],[1,1]], "types": ["person", "dog"]}]})", "areas[0].types: unknown object type 'dog'"},
      {R"({"areas": [{"types": ["person"]}]})", "areas[0].points: missing"},
      {R"({"masks": [{"points": [[0,0],[1,0],[1,1]], "name": "m"}]})", "masks[0].name: unknown key"},
      {R"({"lines": [{"points": [[0,0],[1,0],[1,1]]}]})", "lines[0].points: expected two points"},
      {R"({"models": 3})", "models: expected a string, got 3"},
      {R"({"units": "inches"})", "units: expected \"ratio\" or \"pixels\""},
      {R"([{"areas": []}])", "settings: expected an object"},
      {R"({"units": "ratio"} trailing)", "not valid JSON"},
      {R"({"units": "ratio"})" "\n}", "not valid JSON"},
  };
  // Numbers the files s0.json, s1.json and so on, so the check for the file's name can match only
  // the current case's file.
  int n = 0;
  for (auto &c : cases) {
    SCOPED_TRACE(c.json);
    const fs::path file = d / ("s" + std::to_string(n++) + ".json");
    std::ofstream(file) << c.json;
    // Models and frames are valid here, which leaves the settings file as the only reason for a
    // refusal.
    result r = run("--models " + demo_models() + " --settings " + file.string() + " --raw 64x48:gray " + frames.string());
    EXPECT_EQ(r.status, 2) << r.output;
    EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
    EXPECT_NE(r.output.find(file.string()), std::string::npos) << "names the file: " << r.output;
  }
  // The same kinds of fault given on the command line, where there is no settings file to name. A
  // sensitivity of 2.5 must be refused, not cut to 2, and in "0,0 2,1" the x of 2 lies outside 0 …
  // 1.
  struct Arg {
    std::string args;
    const char *says;
  } args[] = {
      {"--area \"0,0 1,0 1,1;sens=2.5\"", "sensitivity: expected an integer 0..4, got 2.5"},
      {"--line \"0,0 1,1 0,1\"", "a line needs two points"},
      {"--line \"0,0 2,1\"", "0 … 1"},
  };
  for (auto &a : args) {
    SCOPED_TRACE(a.args);
    result r = run("--models " + demo_models() + " " + a.args + " --raw 64x48:gray " + frames.string());
    EXPECT_EQ(r.status, 2) << r.output;
    EXPECT_NE(r.output.find(a.says), std::string::npos) << r.output;
  }
}

TEST(Program, RelativeModelsPathIsTakenFromTheSettingsFile) {
  const fs::path d = fs::path(testing::TempDir()) / "camera_sim_settings_rel";
  fs::remove_all(d);
  const fs::path frames = grey_frames(d / "in", 1);
  fs::create_directories(d / "conf");
  // The link sits beside s.json and nowhere else. Looking for "models" in the working directory
  // would miss it.
  fs::create_directory_symlink(demo_models(), d / "conf" / "models");
  std::ofstream(d / "conf" / "s.json") << R"({"models": "models", "areas": [{"points": [[0,0],[1,0],[1,1]]}]})";
  result r = run("--settings " + (d / "conf" / "s.json").string() + " --raw 64x48:gray " + frames.string());
  EXPECT_EQ(r.status, 0) << r.output;
  // The cd affects only the shell that popen starts, not the test process. From d, "models" would
  // mean d/models, which does not exist, so success shows that conf/ was used.
  r = run("--settings conf/s.json --raw 64x48:gray in/grey.raw", "cd " + d.string() + " &&");
  EXPECT_EQ(r.status, 0) << "relative settings path, run from its parent: " << r.output;
}

TEST(Program, WithoutAreasTheWholePictureIsOneAreaAndTheRunSaysSo) {
  const fs::path d = fs::path(testing::TempDir()) / "camera_sim_default_area";
  fs::remove_all(d);
  const fs::path frames = grey_frames(d, 1);
  const std::string base = "--models " + demo_models() + " --raw 64x48:gray " + frames.string();
  struct Case {
    std::string args;
    bool announced;
    size_t areas;
  } cases[] = {{"", true, 1}, {"--no-default-area", false, 0}, {"--area \"0,0 1,0 1,1\"", false, 1}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.args);
    // Merging is off because the command has its own redirection; the notice on stderr must not
    // mix with the JSON records.
    result r = run(base + " " + c.args + " 2>/dev/null", "", false);  // stdout only
    ASSERT_EQ(r.status, 0) << r.output;
    // The summary is the last record, so the text from its last occurrence to the end parses as
    // one JSON object.
    const size_t at = r.output.rfind("{\"summary\"");
    ASSERT_NE(at, std::string::npos) << r.output;
    const auto sum = nlohmann::json::parse(r.output.substr(at))["summary"];
    EXPECT_EQ(sum["areas"].size(), c.areas);
    // The order matters: stderr is first pointed at the pipe, then stdout is dropped. The other
    // way round both would go to /dev/null.
    r = run(base + " " + c.args + " 2>&1 >/dev/null", "", false);  // stderr only
    EXPECT_EQ(r.output.find("no area given: the whole picture") != std::string::npos, c.announced) << r.output;
  }
}

TEST(Program, WriteFailuresStopTheRunWithTheirOwnStatus) {
  const fs::path d = fs::path(testing::TempDir()) / "camera_sim_write_fail";
  fs::remove_all(d);
  const fs::path frames = grey_frames(d, 3);
  const std::string base = "--models " + demo_models() + " --raw 64x48:gray " + frames.string();
  struct Case {
    std::string args;
    const char *says;
  } cases[] = {
      {"--output /dev/full", "cannot write the records to '/dev/full': No space left on device"},
      {"2>&1 >/dev/full", "cannot write the records to standard output: No space left on device"},
      {"--output " + (d / "no" / "such" / "dir.jsonl").string(), "cannot write '"},
      {"--report /dev/full/r.html", "report: cannot write '/dev/full/r.html'"},
      {"--annotate-video " + (d / "out.nosuchformat").string(), "cannot write video"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.args);
    // The standard output case redirects for itself. A further 2>&1 after its >/dev/full would
    // send the message to the full device too, and nothing would be left to check.
    result r = run(base + " " + c.args, "", c.args.find("2>") == std::string::npos);
    EXPECT_EQ(r.status, 5) << r.output;
    EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
  }
  // The summary on stderr counts only the frames whose record was written.
  result r = run(base + " --output /dev/full");
  EXPECT_NE(r.output.find("summary: 0 frames"), std::string::npos) << r.output;
}
