// Headless Chromium for the report's tests: a page loaded from a file, its
// DOM after the scripts ran (or a screenshot), and the console messages it
// logged.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "program.h"

namespace camera_sim_test {

// The browser to run: $ZELK_CHROMIUM, else chromium on the PATH; empty when there is none.
inline std::string chromium() {
  const char *set = std::getenv("ZELK_CHROMIUM");
  if (set && *set) return set;
  for (const char *c : {"chromium", "chromium-browser"}) {
    const std::string probe = std::string("command -v ") + c + " >/dev/null 2>&1";
    if (std::system(probe.c_str()) == 0) return c;
  }
  return "";
}

struct browser_run {
  int status;
  std::string log;  // Chromium's stderr, console messages included
};

// Loads `url` with the options `what` (e.g. --dump-dom); stdout goes to
// work/dom.html. A fresh profile each time, nothing fetched in the background.
inline browser_run headless(const std::filesystem::path &work, const std::string &url, const std::string &what) {
  static int n = 0;
  const std::filesystem::path profile = work / ("profile" + std::to_string(++n));
  std::filesystem::remove_all(profile);
  const std::filesystem::path log = work / ("chromium" + std::to_string(n) + ".log");
  const std::string cmd = chromium() +
                          " --headless --disable-gpu --disable-quic --no-first-run --disable-background-networking"
                          " --disable-component-update --disable-sync --user-data-dir=" + profile.string() +
                          (geteuid() == 0 ? " --no-sandbox" : "") + " --enable-logging=stderr --v=0 " + what + " '" +
                          url + "' >" + (work / "dom.html").string() + " 2>" + log.string();
  browser_run r;
  r.status = shell_status(std::system(cmd.c_str()));
  r.log = slurp(log);
  return r;
}

// The console messages and uncaught errors in a run's log.
inline std::vector<std::string> console_lines(const std::string &log) {
  std::vector<std::string> out;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line))
    if (line.find(":CONSOLE") != std::string::npos || line.find("Uncaught") != std::string::npos) out.push_back(line);
  return out;
}

}  // namespace camera_sim_test
