/*
 * Starts a tool in a child process with a controlled environment and turns what it leaves behind
 * into a tool_result. Each run gets its own temporary directory, where the child's standard output
 * and the fake drivers' log are written; both are read back once the child has ended, and then
 * removed. The parent polls for the end of the child so that it can enforce the time limit. The
 * hex helpers build the byte strings that tests compare with log entries, independent of the
 * host's byte order.
 */
#include "tool_runner.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

namespace tool_test {

namespace {

// Empty parts are dropped, so "a||b" gives two parts and an empty string gives none. run_tool
// relies on the latter to recognise a run without an emulator.
std::vector<std::string> split(const std::string &s, char sep) {
  std::vector<std::string> parts;
  std::string cur;
  for (char c : s) {
    if (c == sep) {
      if (!cur.empty()) parts.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) parts.push_back(cur);
  return parts;
}

// A file that cannot be opened reads as an empty string, so a run that logged nothing yields an
// empty log and not an error.
std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool starts_with(const std::string &s, const char *prefix) {
  return s.compare(0, std::strlen(prefix), prefix) == 0;
}

void sleep_ms(int ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);
}

} // namespace

tool_result run_tool(const std::string &tool, const std::vector<std::string> &args,
                     const env_list &env, bool preload, int timeout_ms) {
  tool_result result;

  // mkdtemp rewrites the X characters in place, so this must be a writable array, and dir points
  // into it.
  char dir_template[] = "/tmp/zelk_tool_XXXXXX";
  const char *dir = mkdtemp(dir_template);
  if (!dir) return result;
  const std::string out_path = std::string(dir) + "/out";
  const std::string log_path = std::string(dir) + "/log";

  const std::vector<std::string> emulator = split(TOOL_EMULATOR, '|');
  std::vector<std::string> argv_s = emulator;
  // Under an emulator the library must be loaded into the emulated tool and not into the emulator
  // itself, so it is passed with -E. Native runs set LD_PRELOAD in the environment further down.
  if (preload && !emulator.empty()) {
    argv_s.push_back("-E");
    argv_s.push_back(std::string("LD_PRELOAD=") + TOOL_FAKE_DRIVERS);
  }
  argv_s.push_back(tool);
  argv_s.insert(argv_s.end(), args.begin(), args.end());

  // The child's environment: ours without any fake-driver settings, plus the
  // case's own.
  std::vector<std::string> env_s;
  // Without this option AddressSanitizer refuses to start when another library is preloaded ahead
  // of its runtime. It is appended to the caller's own options, which are kept.
  std::string asan_options = "verify_asan_link_order=0";
  for (char **e = environ; *e; ++e) {
    const std::string entry(*e);
    if (starts_with(entry, "FAKE_") || starts_with(entry, "LD_PRELOAD=")) continue;
    if (starts_with(entry, "ASAN_OPTIONS=")) {
      asan_options = entry.substr(13) + ":" + asan_options;
      continue;
    }
    env_s.push_back(entry);
  }
  env_s.push_back("ASAN_OPTIONS=" + asan_options);
  if (preload) {
    env_s.push_back("FAKE_LOG=" + log_path);
    if (emulator.empty()) env_s.push_back(std::string("LD_PRELOAD=") + TOOL_FAKE_DRIVERS);
  }
  for (const auto &kv : env) env_s.push_back(kv.first + "=" + kv.second);

  std::vector<char *> argv_p;
  // These pointers borrow the strings' storage, so argv_s and env_s must not change from here
  // until the spawn.
  for (auto &s : argv_s) argv_p.push_back(&s[0]);
  argv_p.push_back(nullptr);
  std::vector<char *> env_p;
  for (auto &s : env_s) env_p.push_back(&s[0]);
  env_p.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

  pid_t pid = -1;
  // If the spawn fails, the loop is skipped and the status stays at its initial -1.
  const int rc = posix_spawnp(&pid, argv_p[0], &actions, nullptr, argv_p.data(), env_p.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc == 0) {
    int status = 0;
    int waited = 0;
    for (;;) {
      const pid_t w = waitpid(pid, &status, WNOHANG);
      if (w == pid) {
        // An exit status is at most 255, so adding 1000 keeps signals apart: signal 11 gives 1011.
        if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
        else if (WIFSIGNALED(status)) result.status = 1000 + WTERMSIG(status);
        break;
      }
      if (w < 0 && errno != EINTR) break;
      if (waited >= timeout_ms) {
        kill(pid, SIGKILL);
        // Waiting without WNOHANG reaps the killed child, so it has stopped writing before its
        // files are read.
        waitpid(pid, &status, 0);
        result.status = -1;
        break;
      }
      sleep_ms(2);
      // Only the requested sleep time is counted, so the real limit is somewhat longer than
      // timeout_ms.
      waited += 2;
    }
  }

  result.out = read_file(out_path);
  std::istringstream log(read_file(log_path));
  for (std::string line; std::getline(log, line);) result.log.push_back(line);
  unlink(out_path.c_str());
  unlink(log_path.c_str());
  // rmdir removes only an empty directory, so both files have to be unlinked first.
  rmdir(dir);
  return result;
}

std::string hex_bytes(const uint8_t *bytes, size_t n) {
  std::string s;
  char buf[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", bytes[i]);
    s += buf;
  }
  return s;
}

std::string hex_le32(uint32_t v) {
  const uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
  return hex_bytes(b, 4);
}

std::string hex_le16(uint16_t v) {
  const uint8_t b[2] = {uint8_t(v), uint8_t(v >> 8)};
  return hex_bytes(b, 2);
}

// Matches do not overlap: "aa" occurs once in "aaa". The needle must not be empty, because the
// search moves on by its length.
size_t count_of(const std::string &hay, const std::string &needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + needle.size())) ++n;
  return n;
}

} // namespace tool_test
