// Events through an MQTT broker: Debian's mosquitto started on a free
// loopback port, a subscriber on it, and camera_sim publishing with --mqtt.
// Every event, crossing, entry and exit of a run reaches the subscriber
// once and in order, as the frame records have them; a broker that goes
// away mid-run and comes back loses nothing; one that is not there has its
// messages counted as dropped, the oldest first when the queue is full.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "demo_scene.h"
#include "program.h"
#include "sim_run.h"
#include "sinks.h"

namespace fs = std::filesystem;
using camera_sim_test::program_run;
using camera_sim_test::quote;
using camera_sim_test::run_program;
using camera_sim_test::slurp;
using nlohmann::json;

extern char **environ;

namespace {

namespace demo = camera_sim::demo;
using clock_type = std::chrono::steady_clock;

fs::path fresh(const std::string &name) {
  const fs::path d = fs::path(testing::TempDir()) / ("camera_sim_broker_" + name);
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

// Polls `done` every 20 ms for up to `seconds`.
template <typename F>
bool wait_until(double seconds, F done) {
  const auto end = clock_type::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (clock_type::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::string mosquitto_program() {
  for (const char *p : {"/usr/sbin/mosquitto", "/usr/bin/mosquitto", "/usr/local/sbin/mosquitto"})
    if (access(p, X_OK) == 0) return p;
  return std::string();
}

// A loopback port nothing listens on (as the kernel hands it out now).
int free_port() {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  int port = -1;
  if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(s);
  return port;
}

bool port_open(int port) {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

pid_t spawn(const std::vector<std::string> &args, const fs::path &log) {
  std::vector<char *> argv;
  for (auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

// A mosquitto broker on 127.0.0.1:port, its configuration and log in `dir`.
// Persistent, it keeps its sessions (a subscriber's subscription and the
// messages queued for it) in `dir` across a restart, as a broker an NVR
// relies on does; otherwise it keeps nothing.
class broker {
 public:
  // With a password file, only its users may connect.
  broker(const fs::path &dir, int port, bool persistent, const fs::path &passwords = fs::path())
      : dir_(dir), port_(port) {
    std::ofstream c(dir / "mosquitto.conf");
    c << "listener " << port << " 127.0.0.1\n";
    if (passwords.empty())
      c << "allow_anonymous true\n";
    else
      c << "allow_anonymous false\npassword_file " << passwords.string() << "\n";
    if (persistent)
      c << "persistence true\npersistence_location " << dir.string() << "/\nautosave_interval 0\n";
    else
      c << "persistence false\n";
    // Started by root, mosquitto would switch to its own user, which may
    // not read or write in the test's folder.
    if (geteuid() == 0) c << "user root\n";
  }
  ~broker() { stop(); }
  // Starts the broker and waits until it takes connections.
  bool start(std::string &why) {
    pid_ = spawn({mosquitto_program(), "-c", (dir_ / "mosquitto.conf").string()}, dir_ / "mosquitto.log");
    if (pid_ < 0) {
      why = "cannot start " + mosquitto_program();
      return false;
    }
    bool exited = false;
    const bool up = wait_until(10, [&] {
      int st;
      if (waitpid(pid_, &st, WNOHANG) == pid_) return exited = true;
      return port_open(port_);
    });
    if (exited) pid_ = -1;
    if (!up || exited) {
      why = "mosquitto did not come up on port " + std::to_string(port_) + ": " + slurp(dir_ / "mosquitto.log");
      stop();
      return false;
    }
    return true;
  }
  // Stops it as its service manager does (SIGTERM: a persistent broker saves its sessions).
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int st;
    waitpid(pid_, &st, 0);
    pid_ = -1;
  }
  // Has a persistent broker write its sessions to disk now, and waits
  // until the file is whole (written beside its name, then renamed).
  bool save() {
    const fs::path db = dir_ / "mosquitto.db", part = dir_ / "mosquitto.db.new";
    std::error_code ec;
    fs::remove(db, ec);
    return pid_ > 0 && kill(pid_, SIGUSR1) == 0 &&
           wait_until(10, [&] { return fs::exists(db, ec) && !fs::exists(part, ec); });
  }
  // Freezes it: connections stay open, nothing is read or acknowledged.
  void freeze() {
    if (pid_ > 0) kill(pid_, SIGSTOP);
  }
  // Kills it without a word: what it had not read is gone, and so is every
  // session change since its last save.
  void kill_hard() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int st;
    waitpid(pid_, &st, 0);
    pid_ = -1;
  }
  std::string log() const { return slurp(dir_ / "mosquitto.log"); }

 private:
  fs::path dir_;
  int port_;
  pid_t pid_ = -1;
};

// A libmosquitto subscriber of one topic at QoS 1 on its own network
// thread, reconnecting by itself. With an id its session is kept by the
// broker (clean session off): what is published while it is away waits.
class subscriber {
 public:
  subscriber(int port, const std::string &topic, const char *id, const char *user = nullptr,
             const char *password = nullptr)
      : topic_(topic) {
    mosquitto_lib_init();
    std::signal(SIGPIPE, SIG_IGN);  // a write to a broker that went away is an error, not the end of the tests
    mosq_ = mosquitto_new(id, id == nullptr, this);
    if (user) mosquitto_username_pw_set(mosq_, user, password);
    mosquitto_connect_callback_set(mosq_, [](mosquitto *m, void *self, int rc) {
      if (rc == 0) mosquitto_subscribe(m, nullptr, static_cast<subscriber *>(self)->topic_.c_str(), 1);
    });
    mosquitto_subscribe_callback_set(mosq_, [](mosquitto *, void *self, int, int, const int *) {
      auto *me = static_cast<subscriber *>(self);
      std::lock_guard<std::mutex> lk(me->m_);
      ++me->subscribed_;
    });
    mosquitto_message_callback_set(mosq_, [](mosquitto *, void *self, const mosquitto_message *msg) {
      auto *me = static_cast<subscriber *>(self);
      std::lock_guard<std::mutex> lk(me->m_);
      me->got_.emplace_back(static_cast<const char *>(msg->payload), static_cast<size_t>(msg->payloadlen));
    });
    mosquitto_reconnect_delay_set(mosq_, 1, 1, false);
    connected_ = mosquitto_connect(mosq_, "127.0.0.1", port, 30) == MOSQ_ERR_SUCCESS &&
                 mosquitto_loop_start(mosq_) == MOSQ_ERR_SUCCESS;
  }
  ~subscriber() {
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, false);
    mosquitto_destroy(mosq_);
    mosquitto_lib_cleanup();
  }
  // Whether the n-th subscription (counting those after reconnections) has been granted.
  bool wait_subscribed(size_t n, double seconds) {
    return connected_ && wait_until(seconds, [&] {
             std::lock_guard<std::mutex> lk(m_);
             return subscribed_ >= n;
           });
  }
  size_t count() {
    std::lock_guard<std::mutex> lk(m_);
    return got_.size();
  }
  bool wait_count(size_t n, double seconds) {
    return wait_until(seconds, [&] { return count() >= n; });
  }
  std::vector<json> messages() {
    std::lock_guard<std::mutex> lk(m_);
    std::vector<json> out;
    for (auto &p : got_) out.push_back(json::parse(p, nullptr, false));
    return out;
  }

 private:
  std::string topic_;
  mosquitto *mosq_ = nullptr;
  bool connected_ = false;
  std::mutex m_;
  size_t subscribed_ = 0;
  std::vector<std::string> got_;
};

// What the subscriber should receive for these frame records: each event,
// then each crossing, entry and exit (with its kind), each with the frame
// index and, when known, the frame's time.
std::vector<json> expected_messages(const std::vector<json> &frames) {
  std::vector<json> out;
  for (auto &f : frames) {
    auto add = [&](json m) {
      m["frame"] = f["frame"];
      if (!f["t"].is_null()) m["t"] = f["t"];
      out.push_back(m);
    };
    for (auto &e : f["events"]) add(e);
    for (auto k : {std::make_pair("crossings", "crossing"), std::make_pair("entries", "entry"),
                   std::make_pair("exits", "exit")})
      for (auto &e : f["analytics"][k.first]) {
        json m = e;
        m["kind"] = k.second;
        add(m);
      }
  }
  return out;
}

std::set<std::string> kinds(const std::vector<json> &msgs) {
  std::set<std::string> k;
  for (auto &m : msgs) k.insert(m.value("kind", "?"));
  return k;
}

// The frame records of a program's output file.
std::vector<json> records_in(const fs::path &out) {
  std::vector<json> r;
  std::istringstream in(slurp(out));
  std::string line;
  while (std::getline(in, line)) {
    json j = json::parse(line, nullptr, false);
    if (j.is_object()) r.push_back(j);
  }
  return r;
}

// camera_sim through the shell, in the background, output to files.
struct background_run {
  pid_t pid = -1;
  fs::path out, err;
  int wait() {
    int st = 0;
    if (pid > 0 && waitpid(pid, &st, 0) == pid) return camera_sim_test::shell_status(st);
    return -1;
  }
};

background_run start_program(const std::string &args, const fs::path &dir) {
  background_run r;
  r.out = dir / "records.jsonl";
  r.err = dir / "stderr.txt";
  const std::string cmd = std::string("exec ") + CAMERA_SIM_EXE + " " + args + " >" + quote(r.out.string()) + " 2>" +
                          quote(r.err.string());
  r.pid = spawn({"/bin/sh", "-c", cmd}, dir / "shell.log");
  return r;
}

#define NEED_MOSQUITTO()                                                                  \
  do {                                                                                    \
    if (mosquitto_program().empty())                                                      \
      GTEST_SKIP() << "mosquitto (Debian package mosquitto) is not installed: no broker"; \
  } while (0)

// The demo's settings as a settings file for a run of its frames as raw input.
fs::path scene_settings_file(const fs::path &dir) {
  const camera_sim::settings s = demo::scene_settings(ZELK_DEMO_MODELS_DIR);
  json j{{"models", s.model_dir}, {"units", "ratio"}};
  auto pts = [](const std::vector<camera_sim::point> &p) {
    json a = json::array();
    for (auto &q : p) a.push_back({q.x, q.y});
    return a;
  };
  j["areas"] = json::array();
  for (auto &a : s.areas) {
    json types = json::array();
    for (uint32_t bit = 1; bit; bit <<= 1)
      if (a.object_types & bit) types.push_back(camera_sim::type_name(bit));
    j["areas"].push_back({{"name", a.name}, {"points", pts(a.points)}, {"types", types}});
  }
  j["masks"] = json::array();
  for (auto &m : s.masks) j["masks"].push_back({{"points", pts(m.points)}});
  j["lines"] = json::array();
  for (auto &l : s.lines) j["lines"].push_back({{"name", l.name}, {"points", pts({l.a, l.b})}});
  const fs::path p = dir / "scene.json";
  std::ofstream(p) << j.dump();
  return p;
}

}  // namespace

TEST(BrokerUrl, PartsDefaultsAndRefusals) {
  struct good {
    const char *url, *host;
    int port;
    const char *topic;
  } goods[] = {
      {"mqtt://127.0.0.1:1884/cam/door", "127.0.0.1", 1884, "cam/door"},
      {"mqtt://nvr.local", "nvr.local", 1883, camera_sim::kDefaultBrokerTopic},
      {"mqtt://nvr.local/", "nvr.local", 1883, camera_sim::kDefaultBrokerTopic},
      {"MQTT://nvr:65535/a", "nvr", 65535, "a"},
      {"mqtt://[::1]:1999/x/y/z", "::1", 1999, "x/y/z"},
      {"mqtt://[fe80::1]/t", "fe80::1", 1883, "t"},
  };
  for (auto &g : goods) {
    SCOPED_TRACE(g.url);
    const camera_sim::broker_target t = camera_sim::parse_broker_url(g.url);
    EXPECT_EQ(t.host, g.host);
    EXPECT_EQ(t.port, g.port);
    EXPECT_EQ(t.topic, g.topic);
  }
  struct bad {
    const char *url, *why;
  } bads[] = {
      {"http://host/t", "not an mqtt:// URL"},
      {"host:1883/t", "not an mqtt:// URL"},
      {"mqtts://host/t", "TLS"},
      {"mqtt://", "no host"},
      {"mqtt://:1883/t", "no host"},
      {"mqtt://host:/t", "empty port"},
      {"mqtt://host:0/t", "port '0'"},
      {"mqtt://host:65536/t", "port '65536'"},
      {"mqtt://host:18x3/t", "port '18x3'"},
      {"mqtt://host:-1/t", "port '-1'"},
      {"mqtt://user:secret@host/t", "ZELK_MQTT_USER"},
      {"mqtt://host/cam/+", "wildcards"},
      {"mqtt://host/cam/#", "wildcards"},
      {"mqtt://host/t?qos=2", "query"},
      {"mqtt://[::1/t", "unclosed"},
      {"mqtt://[::1]x/t", "after the host"},
  };
  for (auto &b : bads) {
    SCOPED_TRACE(b.url);
    try {
      camera_sim::parse_broker_url(b.url);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument &e) {
      EXPECT_NE(std::string(e.what()).find(b.why), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("mqtt://HOST[:PORT][/TOPIC]"), std::string::npos) << e.what();
    }
  }
}

TEST(BrokerMessages, OnePerEventCrossingEntryAndExitWithFrameAndTime) {
  const json ev1{{"kind", "face"}, {"track_id", 3}, {"score", 900}};
  const json ev2{{"kind", "object"}, {"type_name", "car"}, {"track_id", 4}};
  const json cr{{"line", "door"}, {"track_id", 4}, {"type", "car"}, {"direction", "forward"}};
  const json en{{"area", "yard"}, {"track_id", 3}};
  const json ex{{"area", "yard"}, {"track_id", 1}, {"frames_inside", 7}};
  json rec{{"frame", 12}, {"t", 1.2}, {"source", "a.mp4#12"}, {"events", {ev1, ev2}},
           {"analytics", {{"crossings", {cr}}, {"entries", {en}}, {"exits", {ex}}}}};
  std::vector<json> m = camera_sim::broker_messages(rec);
  ASSERT_EQ(m.size(), 5u);
  json want = ev1;
  want["frame"] = 12;
  want["t"] = 1.2;
  EXPECT_EQ(m[0], want);
  want = ev2;
  want["frame"] = 12;
  want["t"] = 1.2;
  EXPECT_EQ(m[1], want);
  want = cr;
  want["kind"] = "crossing";
  want["frame"] = 12;
  want["t"] = 1.2;
  EXPECT_EQ(m[2], want);
  EXPECT_EQ(m[3]["kind"], "entry");
  EXPECT_EQ(m[3]["area"], "yard");
  EXPECT_EQ(m[4]["kind"], "exit");
  EXPECT_EQ(m[4]["frames_inside"], 7);
  // An unknown time is left out; a frame with nothing has no message.
  rec["t"] = nullptr;
  m = camera_sim::broker_messages(rec);
  ASSERT_EQ(m.size(), 5u);
  for (auto &x : m) {
    EXPECT_FALSE(x.contains("t")) << x;
    EXPECT_EQ(x["frame"], 12);
  }
  const json empty{{"frame", 3}, {"t", 0.3}, {"events", json::array()},
                   {"analytics", {{"crossings", json::array()}, {"entries", json::array()}, {"exits", json::array()}}}};
  EXPECT_TRUE(camera_sim::broker_messages(empty).empty());
}

TEST(BrokerProgram, MalformedUrlsAreUsageErrors) {
  const fs::path d = fresh("usage");
  struct bad {
    const char *args, *message;
  } cases[] = {
      {"--mqtt http://127.0.0.1/t", "not an mqtt:// URL"},
      {"--mqtt mqtt://127.0.0.1:99999/t", "port '99999'"},
      {"--mqtt mqtt://me:pw@127.0.0.1/t", "ZELK_MQTT_USER"},
      {"--mqtt 'mqtt://127.0.0.1/a/#'", "wildcards"},
  };
  for (auto &c : cases)
    for (const std::string &mode : {"--demo --demo-dir " + quote((d / "demo").string()),
                                   std::string("--models ") + ZELK_DEMO_MODELS_DIR + " no_such_input.png"}) {
      SCOPED_TRACE(std::string(c.args) + " " + mode);
      const program_run r = run_program(mode + " " + c.args);
      EXPECT_EQ(r.status, camera_sim::EXIT_USAGE) << r.err;
      EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
      EXPECT_TRUE(r.records.empty()) << r.out;
    }
  // The queue and the wait apply to a broker only; a queue of nothing holds nothing.
  for (const char *args : {"--demo --mqtt-queue 10", "--demo --mqtt-wait 1",
                           "--demo --mqtt mqtt://127.0.0.1/t --mqtt-queue 0",
                           "--demo --mqtt mqtt://127.0.0.1/t --mqtt-wait -1"}) {
    SCOPED_TRACE(args);
    const program_run r = run_program(args);
    EXPECT_EQ(r.status, camera_sim::EXIT_USAGE) << r.err;
    EXPECT_NE(r.err.find("--mqtt"), std::string::npos) << r.err;
    EXPECT_TRUE(r.records.empty()) << r.out;
  }
  // The password is never echoed back.
  const program_run r = run_program("--demo --mqtt mqtt://me:secret@127.0.0.1/t");
  EXPECT_EQ(r.err.find("secret"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("mqtt://***@127.0.0.1/t"), std::string::npos) << r.err;
}

TEST(BrokerRun, SubscriberReceivesEveryDemoEventOnceInOrder) {
  NEED_MOSQUITTO();
  const fs::path d = fresh("demo");
  const int port = free_port();
  ASSERT_GT(port, 0);
  broker b(d, port, false);
  std::string why;
  ASSERT_TRUE(b.start(why)) << why;
  subscriber sub(port, "site/cam1/events", nullptr);
  ASSERT_TRUE(sub.wait_subscribed(1, 10)) << b.log();

  const program_run r = run_program("--demo --demo-dir " + quote((d / "out").string()) + " --mqtt mqtt://127.0.0.1:" +
                                    std::to_string(port) + "/site/cam1/events");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<json> want = expected_messages(r.frames());
  // The demo's scene has every kind of message.
  EXPECT_EQ(kinds(want), (std::set<std::string>{"face", "object", "crossing", "entry", "exit"}));
  EXPECT_EQ(r.summary["mqtt"], (json{{"published", want.size()}, {"dropped", 0}}));
  ASSERT_TRUE(sub.wait_count(want.size(), 20)) << sub.count() << " of " << want.size();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a message twice would come by now
  const std::vector<json> got = sub.messages();
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << "message " << i;
  // A run that stays connected says nothing about the broker.
  EXPECT_EQ(r.err.find("camera_sim: mqtt:"), std::string::npos) << r.err;
}

TEST(BrokerRun, BrokerRestartedMidRunLosesNothing) {
  NEED_MOSQUITTO();
  const fs::path d = fresh("restart");
  const int port = free_port();
  ASSERT_GT(port, 0);
  broker b(d, port, true);
  std::string why;
  ASSERT_TRUE(b.start(why)) << why;
  subscriber sub(port, "cam/events", "camera-sim-test-restart");
  ASSERT_TRUE(sub.wait_subscribed(1, 10)) << b.log();

  // The demo's frames through a named pipe, written a part at a time: the
  // broker is frozen after the first part, so that the second part's
  // messages are sent and never acknowledged, then killed and restarted.
  const fs::path fifo = d / "frames.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  background_run run = start_program("--raw 960x540:bgr --fps 10 --settings " +
                                         quote(scene_settings_file(d).string()) + " --mqtt mqtt://127.0.0.1:" +
                                         std::to_string(port) + "/cam/events --mqtt-wait 60 " + quote(fifo.string()),
                                     d);
  ASSERT_GT(run.pid, 0);
  int fd = -1;
  ASSERT_TRUE(wait_until(20, [&] { return (fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; }))
      << slurp(run.err);
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  std::vector<uint8_t> bgr(static_cast<size_t>(demo::kWidth) * demo::kHeight * 3);
  auto feed = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      demo::paint(demo::frame_shapes(i), bgr.data());
      ASSERT_EQ(write(fd, bgr.data(), bgr.size()), static_cast<ssize_t>(bgr.size()));
    }
  };
  auto records_done = [&](size_t n) { return wait_until(60, [&] { return records_in(run.out).size() >= n; }); };

  feed(0, 10);
  ASSERT_TRUE(records_done(10)) << slurp(run.err);
  const size_t first_part = expected_messages(records_in(run.out)).size();
  ASSERT_GT(first_part, 0u);
  ASSERT_TRUE(sub.wait_count(first_part, 20)) << sub.count() << " of " << first_part;
  ASSERT_TRUE(b.save()) << b.log();  // the subscriber's session outlives the kill
  b.freeze();

  feed(10, 22);  // published to the frozen broker, which takes none of them
  ASSERT_TRUE(records_done(22)) << slurp(run.err);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the messages are on their way
  b.kill_hard();
  feed(22, 26);  // published while no broker listens
  ASSERT_TRUE(records_done(26)) << slurp(run.err);
  ASSERT_TRUE(b.start(why)) << why;
  feed(26, demo::kFrames);
  close(fd);
  ASSERT_EQ(run.wait(), 0) << slurp(run.err);

  const std::vector<json> recs = records_in(run.out);
  ASSERT_FALSE(recs.empty());
  const json summary = recs.back()["summary"];
  std::vector<json> frames(recs.begin(), recs.end() - 1);
  ASSERT_EQ(frames.size(), static_cast<size_t>(demo::kFrames));
  const std::vector<json> want = expected_messages(frames);
  ASSERT_GT(want.size(), first_part + 5) << "messages after the broker stopped";
  EXPECT_EQ(kinds(want), (std::set<std::string>{"face", "object", "crossing", "entry", "exit"}));
  EXPECT_EQ(want.front()["t"], 0.0);
  EXPECT_EQ(summary["mqtt"], (json{{"published", want.size()}, {"dropped", 0}}));

  ASSERT_TRUE(sub.wait_count(want.size(), 30)) << sub.count() << " of " << want.size() << "\n" << b.log();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // At least once: a message under way when the broker stopped may come
  // twice; leaving those aside, the messages are the records' own, in order.
  std::vector<json> got;
  for (auto &m : sub.messages())
    if (std::find(got.begin(), got.end(), m) == got.end()) got.push_back(m);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << "message " << i;
  const std::string err = slurp(run.err);
  EXPECT_NE(err.find("camera_sim: mqtt: lost the broker at 127.0.0.1:" + std::to_string(port)), std::string::npos)
      << err;
  EXPECT_NE(err.find("camera_sim: mqtt: connected to the broker at 127.0.0.1:" + std::to_string(port)),
            std::string::npos)
      << err;
}

TEST(BrokerRun, NoBrokerCountsEveryMessageDroppedAndTheEndWaitsOnlyAsLongAsAsked) {
  const fs::path d = fresh("none");
  const int port = free_port();
  ASSERT_GT(port, 0);
  const std::string demo = "--demo --demo-dir " + quote((d / "out").string());
  auto t0 = clock_type::now();
  ASSERT_EQ(run_program(demo).status, 0);
  const double plain = std::chrono::duration<double>(clock_type::now() - t0).count();
  t0 = clock_type::now();
  const program_run r = run_program(demo + " --mqtt mqtt://127.0.0.1:" + std::to_string(port) + "/t --mqtt-wait 0.5");
  const double took = std::chrono::duration<double>(clock_type::now() - t0).count();
  ASSERT_EQ(r.status, 0) << r.err;
  const size_t n = expected_messages(r.frames()).size();
  ASSERT_GT(n, 0u);
  EXPECT_EQ(r.summary["mqtt"], (json{{"published", 0}, {"dropped", n}}));
  EXPECT_NE(r.err.find("cannot reach the broker at 127.0.0.1:" + std::to_string(port) + ": Connection refused"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("waiting up to 0.5 s for " + std::to_string(n) + " messages"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(std::to_string(n) + " messages not confirmed"), std::string::npos) << r.err;
  EXPECT_LT(took, plain + 5.0) << "the end waits --mqtt-wait (0.5 s), not the default 10 s; a plain run took "
                                << plain << " s";
}

TEST(BrokerRun, FullQueueKeepsTheNewestMessagesForALateBroker) {
  NEED_MOSQUITTO();
  const fs::path d = fresh("late");
  const int port = free_port();
  ASSERT_GT(port, 0);
  broker b(d, port, true);
  std::string why;
  // The subscriber's session is made, then the broker goes away before the run.
  ASSERT_TRUE(b.start(why)) << why;
  subscriber sub(port, "late/events", "camera-sim-test-late");
  ASSERT_TRUE(sub.wait_subscribed(1, 10)) << b.log();
  b.stop();

  const size_t queue = 5;
  background_run run = start_program("--demo --demo-dir " + quote((d / "out").string()) +
                                         " --mqtt mqtt://127.0.0.1:" + std::to_string(port) +
                                         "/late/events --mqtt-wait 60 --mqtt-queue " + std::to_string(queue),
                                     d);
  ASSERT_GT(run.pid, 0);
  // The frames are done and the end waits for the broker: it comes now.
  const auto waiting = [&] { return slurp(run.err).find("waiting up to 60 s for 5 messages") != std::string::npos; };
  ASSERT_TRUE(wait_until(60, waiting)) << slurp(run.err);
  ASSERT_TRUE(b.start(why)) << why;
  ASSERT_EQ(run.wait(), 0) << slurp(run.err);

  std::vector<json> recs = records_in(run.out);
  ASSERT_FALSE(recs.empty());
  const json summary = recs.back()["summary"];
  recs.pop_back();
  const std::vector<json> want = expected_messages(recs);
  ASSERT_GT(want.size(), queue);
  EXPECT_EQ(summary["mqtt"], (json{{"published", queue}, {"dropped", want.size() - queue}}));
  ASSERT_TRUE(sub.wait_count(queue, 30)) << sub.count() << "\n" << b.log();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::vector<json> got = sub.messages();
  ASSERT_EQ(got.size(), queue);
  for (size_t i = 0; i < queue; ++i) EXPECT_EQ(got[i], want[want.size() - queue + i]) << "message " << i;
}

TEST(BrokerRun, CredentialsComeFromTheEnvironment) {
  NEED_MOSQUITTO();
  if (access("/usr/bin/mosquitto_passwd", X_OK) != 0) GTEST_SKIP() << "mosquitto_passwd is not installed";
  const fs::path d = fresh("auth");
  const std::string passwords = (d / "passwords").string();
  ASSERT_EQ(std::system(("/usr/bin/mosquitto_passwd -b -c " + quote(passwords) + " camera s3cret-pw").c_str()), 0);
  const int port = free_port();
  ASSERT_GT(port, 0);
  broker b(d, port, false, passwords);
  std::string why;
  ASSERT_TRUE(b.start(why)) << why;
  subscriber sub(port, "auth/events", nullptr, "camera", "s3cret-pw");
  ASSERT_TRUE(sub.wait_subscribed(1, 10)) << b.log();
  const std::string args = "--demo --demo-dir " + quote((d / "out").string()) + " --mqtt mqtt://127.0.0.1:" +
                           std::to_string(port) + "/auth/events --mqtt-wait 0.5";

  const program_run refused = run_program(args);
  ASSERT_EQ(refused.status, 0) << refused.err;
  const size_t n = expected_messages(refused.frames()).size();
  EXPECT_EQ(refused.summary["mqtt"], (json{{"published", 0}, {"dropped", n}}));
  EXPECT_NE(refused.err.find("cannot reach the broker at 127.0.0.1:" + std::to_string(port) +
                            ": connection refused (not authorised); reconnecting"),
            std::string::npos)
      << refused.err;

  const program_run r = run_program(args, "ZELK_MQTT_USER=camera ZELK_MQTT_PASSWORD=s3cret-pw");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<json> want = expected_messages(r.frames());
  EXPECT_EQ(r.summary["mqtt"], (json{{"published", want.size()}, {"dropped", 0}}));
  EXPECT_EQ(r.err.find("s3cret"), std::string::npos) << r.err;
  ASSERT_TRUE(sub.wait_count(want.size(), 20)) << sub.count() << " of " << want.size();
  EXPECT_EQ(sub.messages(), want);
}
