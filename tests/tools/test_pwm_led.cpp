// The illuminator tool against the fake PWM driver.
#include "tool_runner.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

using namespace tool_test;

namespace {

// The 16-byte setting record as the driver receives it.
std::string record(uint8_t channel, uint32_t duty, uint8_t enable) {
  // The channel is byte 0, the duty bytes 4 to 7, the constant 500 bytes 8 to 11 and the enable
  // flag byte 12; the rest stays zero. Both numbers are little-endian, so a duty of 275 (0x113)
  // becomes 13 01 00 00.
  uint8_t b[16] = {};
  b[0] = channel;
  for (int i = 0; i < 4; ++i) {
    b[4 + i] = uint8_t(duty >> (8 * i));
    b[8 + i] = uint8_t(500u >> (8 * i));
  }
  b[12] = enable;
  return "ioctl pwm 0x1 " + hex_bytes(b, 16) + " -> 0";
}

std::string settings(int chn, int lum, int flag, int interval) {
  return "m_pwm_num: " + std::to_string(chn) + "\nluminance: " + std::to_string(lum) +
         "\nm_nLedFlickerFlag: " + std::to_string(flag) + "\nm_nLedFlickerInterval: " +
         std::to_string(interval) + "\n";
}

// The tool prints this at the start of accepted runs too, so those tests expect it in front of the
// settings. The name in it is the path that run_tool starts.
std::string usage() {
  const std::string t = TOOL_PWM_LED;
  return "Usage: " + t + " pwm_chn luminance(0~100) [Flicker] [FlickerInterval(ms)]\n"
         "example: " + t + " 1 100\nexample: " + t + " 1 100 1 200\n";
}

// In the cases below luminance 0 gives duty 0 with enable 0, and 100 gives the full 500. Between
// them the duty is 150 + 2.5 * luminance with halves rounded up: 25 gives 212.5, so 213, and 99
// gives 397.5, so 398.
struct steady_case {
  std::vector<std::string> args;
  uint8_t channel;
  uint32_t duty;
  uint8_t enable;
  int flag_shown;
  int interval_shown;
};

// GoogleTest finds this overload by argument-dependent lookup and shows the command line in place
// of a raw byte dump of the struct.
void PrintTo(const steady_case &c, std::ostream *os) {
  for (const std::string &a : c.args) *os << a << ' ';
}

class PwmLedSteady : public ::testing::TestWithParam<steady_case> {};

TEST_P(PwmLedSteady, SendsOneRecordAndCloses) {
  const steady_case &c = GetParam();
  const tool_result r = run_tool(TOOL_PWM_LED, c.args);
  EXPECT_EQ(r.status, 0);
  // The settings show the numbers as parsed, before they are narrowed for the record: channel 300
  // is printed as 300 but sent as 300 & 0xFF = 44.
  EXPECT_EQ(r.out, usage() + settings(std::atoi(c.args[0].c_str()), std::atoi(c.args[1].c_str()),
                                      c.flag_shown, c.interval_shown));
  const std::vector<std::string> expected = {"open /dev/pwm rdwr -> ok", record(c.channel, c.duty, c.enable),
                                             "close pwm"};
  EXPECT_EQ(r.log, expected);
}

// Flicker needs both the flag and the interval. With the flag alone the tool shows flag 0 and
// interval 200, while "0 20" keeps the given interval but still sends a single steady record.
INSTANTIATE_TEST_SUITE_P(
    Values, PwmLedSteady,
    ::testing::Values(steady_case{{"1", "100"}, 1, 500, 1, 0, 200},
                      steady_case{{"1", "0"}, 1, 0, 0, 0, 200},
                      steady_case{{"2", "50", "1"}, 2, 275, 1, 0, 200}, // flag without interval: steady
                      steady_case{{"3", "50", "0", "20"}, 3, 275, 1, 0, 20},
                      steady_case{{"1", "1"}, 1, 153, 1, 0, 200},
                      steady_case{{"1", "10"}, 1, 175, 1, 0, 200},
                      steady_case{{"1", "25"}, 1, 213, 1, 0, 200},
                      steady_case{{"1", "75"}, 1, 338, 1, 0, 200},
                      steady_case{{"1", "99"}, 1, 398, 1, 0, 200},
                      steady_case{{"300", "50"}, 300 & 0xFF, 275, 1, 0, 200}));

// pause_us is the argument in milliseconds times 1000, kept as text because it is compared with a
// log entry.
struct flicker_case {
  std::vector<std::string> args;
  uint8_t channel;
  uint32_t duty;
  const char *pause_us;
};

void PrintTo(const flicker_case &c, std::ostream *os) {
  for (const std::string &a : c.args) *os << a << ' ';
}

class PwmLedFlicker : public ::testing::TestWithParam<flicker_case> {};

TEST_P(PwmLedFlicker, AlternatesOnAndOffWithTheInterval) {
  const flicker_case &c = GetParam();
  // The flicker loop does not end by itself, so the fake sleep ends the process at the fourth
  // pause, with status 42 to tell this exit from other results.
  const tool_result r = run_tool(TOOL_PWM_LED, c.args, {{"FAKE_SLEEP_LIMIT", "4"}, {"FAKE_SLEEP_EXIT", "42"}});
  EXPECT_EQ(r.status, 42);
  const std::string pause = std::string("sleep ") + c.pause_us;
  // Four pauses cover two on/off rounds. The device is opened once for all of them, and the off
  // half clears both duty and enable.
  const std::vector<std::string> expected = {
      "open /dev/pwm rdwr -> ok", record(c.channel, c.duty, 1), pause, record(c.channel, 0, 0), pause,
      record(c.channel, c.duty, 1), pause, record(c.channel, 0, 0), pause, "exit 42"};
  EXPECT_EQ(r.log, expected);
}

// Flag 7 shows that a nonzero value other than 1 also starts the flicker, and interval 0 still
// alternates, with pauses of zero length.
INSTANTIATE_TEST_SUITE_P(Values, PwmLedFlicker,
                         ::testing::Values(flicker_case{{"1", "100", "1", "200"}, 1, 500, "200000"},
                                           flicker_case{{"4", "50", "7", "0"}, 4, 275, "0"},
                                           // longer than 2^31 microseconds
                                           flicker_case{{"1", "10", "1", "3000000"}, 1, 175, "3000000000"}));

TEST(PwmLed, FlickerPrintsSettingsBeforeItLoops) {
  // The device is made to fail so that each pass leaves a message: two pauses give two messages,
  // and both must come after the settings.
  const tool_result r = run_tool(TOOL_PWM_LED, {"1", "100", "1", "200"},
                                 {{"FAKE_SLEEP_LIMIT", "2"}, {"FAKE_SLEEP_HARD", "1"},
                                  {"FAKE_FAIL_OPEN", std::to_string(ENOENT)}});
  EXPECT_EQ(r.status, 77);
  EXPECT_EQ(r.out, usage() + settings(1, 100, 1, 200) + "open pwm dev failed!\nopen pwm dev failed!\n");
}

TEST(PwmLed, FlickerKeepsTryingWhenTheDeviceDoesNotOpen) {
  const tool_result r = run_tool(TOOL_PWM_LED, {"2", "50", "1", "30"},
                                 {{"FAKE_FAIL_OPEN", std::to_string(ENOENT)}, {"FAKE_SLEEP_LIMIT", "4"}});
  EXPECT_EQ(r.status, 77);
  EXPECT_EQ(count_of(r.out, "open pwm dev failed!\n"), 4u) << r.out;
  const std::string failed_open = "open /dev/pwm rdwr -> -1 " + std::to_string(ENOENT);
  // A failed open is tried again on each pass, and the pause is kept between attempts, so the loop
  // does not spin. 30 ms is logged as 30000.
  const std::vector<std::string> expected = {failed_open, "sleep 30000", failed_open, "sleep 30000",
                                             failed_open, "sleep 30000", failed_open, "sleep 30000",
                                             "exit 77"};
  EXPECT_EQ(r.log, expected);
}

TEST(PwmLed, SteadyRunWithoutDeviceStillSucceeds) {
  const tool_result r = run_tool(TOOL_PWM_LED, {"1", "100"}, {{"FAKE_FAIL_OPEN", std::to_string(EACCES)}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, usage() + settings(1, 100, 0, 200) + "open pwm dev failed!\n");
  // The failed open is the only entry: without a descriptor neither a request nor a close may
  // follow.
  EXPECT_EQ(r.log.size(), 1u);
}

TEST(PwmLed, FailingRequestIsNotReported) {
  const tool_result r = run_tool(TOOL_PWM_LED, {"1", "50"}, {{"FAKE_FAIL_CALLS", "1"}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, usage() + settings(1, 50, 0, 200));
  // The output matches that of a successful run, so the log has to show that the device is still
  // closed. The size is asserted first because entry 2 is read next.
  ASSERT_EQ(r.log.size(), 3u);
  EXPECT_EQ(r.log[2], "close pwm");
}

TEST(PwmLed, TooFewArgumentsPrintUsageOnly) {
  for (const std::vector<std::string> &args : {std::vector<std::string>{}, std::vector<std::string>{"1"}}) {
    const tool_result r = run_tool(TOOL_PWM_LED, args);
    // An exit status keeps only eight bits, so a process that returns -1 is seen as 255.
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, usage());
    EXPECT_TRUE(r.log.empty());
  }
}

struct refused_case {
  std::vector<std::string> args;
  const char *message;
};

void PrintTo(const refused_case &c, std::ostream *os) {
  for (const std::string &a : c.args) *os << a << ' ';
}

class PwmLedRefuses : public ::testing::TestWithParam<refused_case> {};

// The empty log proves that the arguments are checked before the device is touched. The message is
// searched for within the output, so other text around it does not matter.
TEST_P(PwmLedRefuses, BeforeOpeningTheDevice) {
  const refused_case &c = GetParam();
  const tool_result r = run_tool(TOOL_PWM_LED, c.args);
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
  EXPECT_TRUE(r.log.empty());
}

// 101 and -1 are the nearest values outside the accepted range. The third case shows that the
// luminance is checked in flicker mode as well.
INSTANTIATE_TEST_SUITE_P(
    Values, PwmLedRefuses,
    ::testing::Values(refused_case{{"1", "101"}, "luminance 101 is out of the range 0~100\n"},
                      refused_case{{"1", "-1"}, "luminance -1 is out of the range 0~100\n"},
                      refused_case{{"1", "500", "1", "200"}, "luminance 500 is out of the range 0~100\n"},
                      refused_case{{"1", "50", "1", "-5"}, "FlickerInterval -5 must not be negative\n"}));

} // namespace
