// Test fixture: a fresh fake host and a freshly loaded library per test.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "fake_host.h"

class ThermalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::host().reset();
    std::string error;
    ASSERT_TRUE(lib.load(&error)) << error;
  }
  void TearDown() override { EXPECT_TRUE(lib.unload()) << "the library stayed loaded: its state would leak"; }

  static void capture() { testing::internal::CaptureStdout(); }
  static std::string captured() {
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
  }

  int fetch(int pipe = 0) { return lib.ctrl->pfnUvcFrmGet(pipe, frame); }
  int poll(int pipe = 0) { return lib.ctrl->pfnStatusGet(pipe); }

  // Brings the link to ready: 500 good frames, then the poll that sends
  // the start-up configuration. The log is cleared afterwards.
  void make_ready() {
    for (int i = 0; i < 500; ++i) ASSERT_EQ(fetch(), 0);
    ASSERT_EQ(poll(), 0);
    fake::host().take();
  }

  // Whether the link counts as ready: the shutter entry only talks to the
  // core when it is.
  bool link_ready() {
    fake::host().take();
    lib.ctrl->pfnShutterAdjustSet(0, 0);
    return !fake::host().take().empty();
  }

  // The error line of the library, head and message.
  static std::string err(const char *module, const char *func, int line, const std::string &msg) {
    return "\n[ia err]: file:" + std::string(module) + "  f:" + func + " l:" + std::to_string(line) + " " + msg;
  }

  static int count(const std::string &text, const std::string &what) {
    int n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + what.size())) ++n;
    return n;
  }

  fake::Library lib;
  uint8_t frame[64] = {};
};
