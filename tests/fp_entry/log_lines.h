// Expected log lines of the analysis libraries (tag k_log_tag of the
// build under test), built the way the library prints them, and stdout
// capture around a call.
#ifndef ZELK_TESTS_FP_ENTRY_LOG_LINES_H
#define ZELK_TESTS_FP_ENTRY_LOG_LINES_H

#include <gtest/gtest.h>
#include <stdio.h>

#include <string>

#include "hisi/build_setting.h"

namespace fp_entry_test {

inline std::string trace(const std::string &module, const std::string &func, int line) {
  return std::string("[") + ZELK_NS::k_log_tag + ": " + module + ": " + func + "] " + std::to_string(line) +
         " entered \n";
}

inline std::string warn(const std::string &module, const std::string &func, int line, const std::string &msg) {
  return std::string("WARN.[") + ZELK_NS::k_log_tag + ": " + module + "::" + func + " : " + std::to_string(line) +
         "] \n" + msg + "\n";
}

inline std::string info(const std::string &module, const std::string &func, int line, const std::string &msg) {
  return std::string("INFO.[") + ZELK_NS::k_log_tag + ": " + module + "::" + func + ": " + std::to_string(line) +
         "] \n" + msg + "\n";
}

inline std::string err(const std::string &module, const std::string &func, int line, const std::string &msg) {
  return std::string("ERR. [") + ZELK_NS::k_log_tag + ": " + module + "::" + func + " : " + std::to_string(line) +
         "] \n" + msg + "\n";
}

inline std::string invalid_object(const void *p) {
  char text[64];
  snprintf(text, sizeof(text), "the object is invalid, %p", p);
  return err("memory_pool", "destroy", 122, text);
}

// What `f` prints to stdout.
template <typename F>
std::string captured(F f) {
  fflush(stdout);
  testing::internal::CaptureStdout();
  f();
  fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

}  // namespace fp_entry_test

#endif
