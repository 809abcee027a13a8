// The program's errors: each refusal has its own exit status and message,
// and nothing is written for a run that cannot start.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>

namespace fs = std::filesystem;

namespace {

struct result {
  int status;
  std::string output;  // stdout and stderr
};

result run(const std::string &args) {
  std::string cmd = std::string(CAMERA_SIM_EXE) + " " + args + " 2>&1";
  FILE *p = popen(cmd.c_str(), "r");
  result r{-1, {}};
  if (!p) return r;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) r.output.append(buf.data(), n);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

}  // namespace

TEST(Program, RefusalsHaveTheirOwnStatusAndMessage) {
  const fs::path d = fs::path(testing::TempDir()) / "camera_sim_prog";
  fs::remove_all(d);
  fs::create_directories(d / "models");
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
  EXPECT_FALSE(fs::exists(d / "out")) << "a run that cannot start writes nothing";
}
