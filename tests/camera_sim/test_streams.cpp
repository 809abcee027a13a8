// Stream inputs through the program: a video served on loopback by ffmpeg
// (MPEG-TS over TCP, camera_sim connecting), a y4m on standard input, a
// network read that blocks until SIGINT ends it, and raw 4:2:0 frames in
// the I420 and NV12 layouts beside YVU420SP and BGR. Each finds the demo
// scene's person; `t` follows the video's own timestamps.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <set>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "demo_scene.h"
#include "program.h"

namespace fs = std::filesystem;
using camera_sim_test::program_run;
using camera_sim_test::quote;
using camera_sim_test::run_program;
using nlohmann::json;

namespace {

namespace demo = camera_sim::demo;

const int kFirst = 2, kCount = 6;  // demo frames 2 … 7: person A walking
const std::string kFF = "ffmpeg -nostdin -hide_banner -loglevel error -y ";

fs::path dir() { return fs::path(testing::TempDir()) / "camera_sim_streams"; }
std::string models() { return std::string("--models ") + ZELK_DEMO_MODELS_DIR + " --no-classify"; }

// A loopback port nobody listens on (bound and released: a small window).
int free_port() {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
    close(s);
    return -1;
  }
  close(s);
  return ntohs(a.sin_port);
}

// Whether something listens on 127.0.0.1:port (a connect would be taken
// as the server's one client, so the kernel's table is read instead).
bool listening(int port) {
  std::ifstream f("/proc/net/tcp");
  std::string line;
  char want[32];
  std::snprintf(want, sizeof want, "0100007F:%04X", port);
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state;
    in >> slot >> local >> remote >> state;
    if (local == want && state == "0A") return true;
  }
  return false;
}

class Streams : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    const fs::path d = dir();
    fs::remove_all(d);
    fs::create_directories(d);
    std::ofstream raw(d / "frames.bgr", std::ios::binary);
    std::vector<uint8_t> bgr(static_cast<size_t>(demo::kWidth) * demo::kHeight * 3);
    for (int k = 0; k < kCount; ++k) {
      demo::paint(demo::frame_shapes(kFirst + k), bgr.data());
      raw.write(reinterpret_cast<const char *>(bgr.data()), static_cast<std::streamsize>(bgr.size()));
    }
    raw.close();
    const std::string in = "-f rawvideo -pix_fmt bgr24 -video_size 960x540 -framerate 10 -i " +
                           quote((d / "frames.bgr").string()) + " ";
    // One conversion from BGR to I420; NV12 and YVU420SP are the same
    // samples repacked.
    std::string cmd = kFF + in + "-f rawvideo -pix_fmt yuv420p " + quote((d / "frames.i420").string());
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    for (const char *pix : {"nv12", "nv21"}) {
      cmd = kFF + "-f rawvideo -pix_fmt yuv420p -video_size 960x540 -i " + quote((d / "frames.i420").string()) +
            " -f rawvideo -pix_fmt " + pix + " " + quote((d / ("frames." + std::string(pix))).string());
      ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
    const std::string video = kFF + in + "-c:v libx264 -pix_fmt yuv420p " + quote((d / "walk.mp4").string());
    ASSERT_EQ(std::system(video.c_str()), 0) << video;
  }
};

// The video's own frame times, from ffprobe, from its first frame on.
std::vector<double> probe_times(const fs::path &video) {
  const fs::path out = dir() / "times.txt";
  const std::string cmd = "ffprobe -v error -select_streams v -show_entries frame=best_effort_timestamp_time -of "
                          "csv=p=0 " + quote(video.string()) + " > " + quote(out.string());
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::ifstream f(out);
  std::vector<double> t;
  for (std::string line; std::getline(f, line);)  // "0.100000", or "0.000000," with side data after it
    if (!line.empty() && (std::isdigit(static_cast<unsigned char>(line[0])) || line[0] == '-'))
      t.push_back(std::strtod(line.c_str(), nullptr));
  for (size_t i = t.size(); i-- > 0;) t[i] -= t[0];
  return t;
}

// Person A in every frame at the box the scene draws it (lossy: a few
// pixels), one track; `t` as the video's frames are timed.
void expect_walk(const program_run &r, const std::vector<double> &times, const std::string &what) {
  SCOPED_TRACE(what);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.not_json.empty());
  const auto frames = r.frames();
  ASSERT_EQ(frames.size(), static_cast<size_t>(kCount)) << r.err;
  ASSERT_EQ(times.size(), static_cast<size_t>(kCount));
  std::set<int> ids;
  for (int k = 0; k < kCount; ++k) {
    const auto shape = demo::frame_shapes(kFirst + k)[0];
    int persons = 0;
    for (auto &e : frames[k]["events"])
      if (e["type_name"] == "person") {
        ++persons;
        EXPECT_NEAR(e["box"]["x"].get<int>(), shape.x, 4) << "frame " << k;
        ids.insert(e["track_id"].get<int>());
      }
    EXPECT_EQ(persons, 1) << "frame " << k;
    ASSERT_TRUE(frames[k]["t"].is_number()) << frames[k]["t"];
    EXPECT_NEAR(frames[k]["t"].get<double>(), times[k], 1e-6) << "frame " << k;
  }
  EXPECT_EQ(ids.size(), 1u);
}

TEST_F(Streams, VideoServedOnLoopbackOverTcp) {
  const int port = free_port();
  ASSERT_GT(port, 0);
  const fs::path pid = dir() / "server.pid";
  const std::string url = "tcp://127.0.0.1:" + std::to_string(port);
  const std::string serve = kFF + "-i " + quote((dir() / "walk.mp4").string()) + " -c copy -f mpegts '" + url +
                            "?listen=1' >/dev/null 2>&1 & echo $! > " + quote(pid.string());
  ASSERT_EQ(std::system(serve.c_str()), 0);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!listening(port) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(listening(port)) << "ffmpeg does not listen on " << url;
  program_run r = run_program(models() + " " + url);
  std::system(("kill $(cat " + quote(pid.string()) + ") 2>/dev/null").c_str());
  expect_walk(r, probe_times(dir() / "walk.mp4"), "tcp");
  EXPECT_NE(r.frames()[0]["source"].get<std::string>().find(url), std::string::npos);
  EXPECT_EQ(r.summary["fps"], 10.0);
}

TEST_F(Streams, Y4mOnStandardInputIsFoundByItsFormat) {
  const fs::path y4m = dir() / "walk.y4m";
  const std::string cmd = kFF + "-i " + quote((dir() / "walk.mp4").string()) + " -f yuv4mpegpipe " + quote(y4m.string());
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const fs::path report = dir() / "y4m.html";
  program_run r = run_program(models() + " --report " + quote(report.string()) + " -", "cat " + quote(y4m.string()) + " |");
  expect_walk(r, {0, 0.1, 0.2, 0.3, 0.4, 0.5}, "y4m on stdin");
  // The report gives the frames' times: the timeline's end and each thumbnail.
  const std::string html = camera_sim_test::slurp(report);
  EXPECT_NE(html.find("frame 5 (0.50 s)</text>"), std::string::npos);
  EXPECT_NE(html.find("<figcaption>frame 3 (0.30 s)</figcaption>"), std::string::npos);
  // Raw bytes on standard input without --raw: no format is found.
  r = run_program(models() + " -", "cat " + quote((dir() / "frames.bgr").string()) + " |");
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_NE(r.err.find("cannot open video '-'"), std::string::npos) << r.err;
}

// A stream that connects and then sends nothing: the read blocks inside
// FFmpeg until SIGINT, whose interrupt callback ends it; the run finishes
// with its summary and status 130.
TEST_F(Streams, InterruptEndsABlockedNetworkRead) {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  ASSERT_EQ(listen(s, 1), 0);  // the connection completes in the backlog; nothing is ever sent
  ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr *>(&a), &len), 0);
  const std::string url = "tcp://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  const fs::path out = dir() / "blocked.out";
  const int wait_s = camera_sim_test::sanitized() ? 4 : 1;
  const std::string cmd = "sh -c '" + std::string(CAMERA_SIM_EXE) + " " + models() + " " + url + " >" + out.string() +
                          " 2>/dev/null & p=$!; sleep " + std::to_string(wait_s) +
                          "; kill -INT $p; (sleep 20; kill -KILL $p 2>/dev/null) & w=$!; wait $p; s=$?; kill $w; exit $s'";
  const auto t0 = std::chrono::steady_clock::now();
  const int status = camera_sim_test::shell_status(std::system(cmd.c_str()));
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  close(s);
  EXPECT_EQ(status, 130);
  EXPECT_LT(took, wait_s + 10.0);
  const std::string text = camera_sim_test::slurp(out);
  EXPECT_NE(text.find("\"stopped_by\":\"SIGINT\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"frames\":0"), std::string::npos) << text;
}

// The same frames as I420, NV12 and YVU420SP (one conversion from BGR by
// ffmpeg) give the very same records; against the BGR frames themselves,
// the same objects at the same boxes (the shapes are flat colours on whole
// chroma blocks, so only scores may move by the conversion's rounding).
TEST_F(Streams, RawI420AndNv12GiveTheRecordsOfTheSameFrames) {
  auto records = [](const std::string &type, const std::string &ext) {
    program_run r = run_program(models() + " --raw 960x540:" + type + " " + quote((dir() / ("frames." + ext)).string()));
    EXPECT_EQ(r.status, 0) << type << ": " << r.err;
    std::vector<json> events;
    for (auto &f : r.frames()) events.push_back(f["events"]);
    EXPECT_EQ(events.size(), static_cast<size_t>(kCount)) << type;
    return events;
  };
  const auto nv21 = records("yvu420sp", "nv21"), i420 = records("i420", "i420"), nv12 = records("nv12", "nv12");
  const auto bgr = records("bgr", "bgr");
  EXPECT_EQ(i420, nv21);
  EXPECT_EQ(nv12, nv21);
  ASSERT_EQ(bgr.size(), nv21.size());
  for (size_t k = 0; k < bgr.size(); ++k) {
    ASSERT_EQ(bgr[k].size(), nv21[k].size()) << "frame " << k;
    ASSERT_GE(bgr[k].size(), 1u) << "frame " << k;
    for (size_t i = 0; i < bgr[k].size(); ++i) {
      EXPECT_EQ(bgr[k][i]["type_name"], nv21[k][i]["type_name"]) << "frame " << k;
      EXPECT_EQ(bgr[k][i]["box"], nv21[k][i]["box"]) << "frame " << k;
      EXPECT_EQ(bgr[k][i]["track_id"], nv21[k][i]["track_id"]) << "frame " << k;
    }
  }
}

}  // namespace

namespace {

// Pictures are written on worker threads: one that cannot be written still
// fails the run (5), named, on a later frame or at the end (so how many
// records went out first is not fixed), and leaves no partial file.
TEST_F(Streams, APictureWrittenLateStillFailsTheRun) {
  const fs::path out = dir() / "pictures";
  fs::remove_all(out);
  fs::create_directories(out / "frame_00002.png");  // a folder where the picture goes
  program_run r = run_program(models() + " --annotate " + quote(out.string()) + " --raw 960x540:bgr " +
                              quote((dir() / "frames.bgr").string()));
  EXPECT_EQ(r.status, 5) << r.err;
  EXPECT_NE(r.err.find("cannot write '" + (out / "frame_00002.png").string() + "'"), std::string::npos) << r.err;
  EXPECT_TRUE(r.summary.is_null()) << "a failed run writes no summary";
  for (auto &e : fs::directory_iterator(out))
    EXPECT_EQ(e.path().string().find(".part"), std::string::npos) << e.path();
}

}  // namespace
