// Runs the camera_sim program as a user does, through the shell, with its
// standard output and standard error kept apart.
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace camera_sim_test {

struct program_run {
  int status = -1;
  std::string out, err;
  std::vector<nlohmann::json> records;  // stdout lines that parse as JSON objects
  std::vector<std::string> not_json;    // stdout lines that do not
  nlohmann::json summary;               // the summary record's content
  std::vector<nlohmann::json> frames() const {
    std::vector<nlohmann::json> f;
    for (auto &r : records)
      if (!r.contains("summary")) f.push_back(r);
    return f;
  }
};

inline std::string slurp(const std::filesystem::path &p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

inline int shell_status(int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : -1; }

// `prefix` goes before the program (e.g. "cat f |"), `args` after it.
inline program_run run_program(const std::string &args, const std::string &prefix = "") {
  static int n = 0;
  const std::filesystem::path dir = std::filesystem::path(testing::TempDir()) / "camera_sim_runs";
  std::filesystem::create_directories(dir);
  const std::string base = (dir / std::to_string(++n)).string();
  const std::string cmd = prefix + " " + CAMERA_SIM_EXE + " " + args + " >" + base + ".out 2>" + base + ".err";
  program_run r;
  r.status = shell_status(std::system(cmd.c_str()));
  r.out = slurp(base + ".out");
  r.err = slurp(base + ".err");
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
      r.not_json.push_back(line);
      continue;
    }
    if (j.contains("summary")) r.summary = j["summary"];
    r.records.push_back(j);
  }
  return r;
}

inline std::string quote(const std::string &s) { return "'" + s + "'"; }

// True in a sanitizer build (the program is built alike): runs there are
// several times slower and reserve far more address space.
inline bool sanitized() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  return true;
#else
  return false;
#endif
#else
  return false;
#endif
}

}  // namespace camera_sim_test
