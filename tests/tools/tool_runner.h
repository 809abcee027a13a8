// Runs a device tool as a child process, optionally with the fake drivers
// preloaded, and collects its exit status, its output and the drivers' log.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tool_test {

struct tool_result {
  int status = -1;              // exit status; 1000 + signal; -1 on time-out
  std::string out;              // standard output
  std::vector<std::string> log; // lines written by the fake drivers
};

using env_list = std::vector<std::pair<std::string, std::string>>;

// Runs `tool args...` with the extra environment `env`. With `preload` the
// fake drivers are loaded in front of the C library (through the emulator on
// cross builds). The child is killed after `timeout_ms`.
tool_result run_tool(const std::string &tool, const std::vector<std::string> &args,
                     const env_list &env = {}, bool preload = true, int timeout_ms = 20000);

// Lower-case hex of `n` bytes, as the fake drivers log argument bytes.
std::string hex_bytes(const uint8_t *bytes, size_t n);
// Hex of a 32-bit value in little-endian byte order.
std::string hex_le32(uint32_t v);
std::string hex_le16(uint16_t v);

// Number of times `needle` occurs in `hay`.
size_t count_of(const std::string &hay, const std::string &needle);

} // namespace tool_test
