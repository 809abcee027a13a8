// The digit display tool, both builds, against the fake CH455 driver.
#include "tool_runner.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

using namespace tool_test;

namespace {

// Segment patterns of the glyphs the display shows: 0-9, A-F, blank, minus, all.
const uint8_t kPattern[19] = {0x3F, 0x06, 0x5B, 0x4F, 0x66, 0x6D, 0x7D, 0x07, 0x7F, 0x6F,
                              0x77, 0x7C, 0x58, 0x5E, 0x79, 0x71, 0x00, 0x40, 0xFF};
// These three are indices into kPattern, not segment bits, so the glyph lists below can mix them
// with plain digits: the digit 8 is index 8 (0x7F), while A selects 0xFF, which lights the decimal
// point bit too.
const int B = 16; // blank
const int M = 17; // minus
const int A = 18; // everything lit

const char *tool_for(int digits) { return digits == 4 ? TOOL_DD4 : TOOL_DD3; }

// The fake driver logs the argument bytes in memory order, so the word has to be spelled the same
// way: 0x0401 appears as 01040000. A result other than the default needs the form the fake writes,
// such as "-1 5".
std::string cmd_line(uint32_t word, const char *result = "0") {
  return "ioctl ch455 0x40044902 " + hex_le32(word) + " -> " + result;
}

// What the driver sees up to and including the 100 ms pause.
std::vector<std::string> setup_log(uint32_t luma_word) {
  // The first word is the same in each run and only the second carries the brightness. The order
  // matters because the tests compare the whole log.
  return {"open /dev/ch455 rdwr -> ok", cmd_line(0x0401), cmd_line(luma_word), "sleep 100000"};
}

// The position goes in the second byte and the segments in the low byte, with 0x80 added for the
// decimal point. For position 2, glyph 2 and a point: 0x1400 + 0x200 = 0x1600, then | 0x5B | 0x80
// gives 0x16DB.
uint32_t digit_word(int pos, int glyph, int dp) {
  return (0x1400u + (uint32_t(pos) << 8)) | kPattern[glyph] | (dp ? 0x80u : 0u);
}

// Rebuilds a trace line of the tool, for example "[main 256]: idx: 16 1 2 3" for a blank followed
// by 1, 2, 3. The number in the prefix is part of the tool's output, so it must match exactly.
std::string list_line(int line, const char *what, const std::vector<int> &v) {
  std::string s = "[main " + std::to_string(line) + "]: " + what + ":";
  for (int x : v) s += " " + std::to_string(x);
  return s + "\n";
}

// The "error with" line for the value as the tool reads it (single precision).
std::string error_line(int digits, const char *arg) {
  // The detour through float matters for the printed digits: "-99.99995" becomes -99.999947 in
  // single precision, while a plain double would print -99.999950.
  char buf[96];
  std::snprintf(buf, sizeof buf, "[main %d]: error with: %f\n", digits == 4 ? 252 : 219,
                double(float(std::atof(arg))));
  return buf;
}

// One run and what it must show. The vectors glyphs and dp run from position 0, the leftmost, and
// both need at least as many entries as digits, because the test indexes them without a check.
struct shown_case {
  int digits;
  std::vector<std::string> args;
  std::vector<int> glyphs;
  std::vector<int> dp;
  // The second set-up command expected for the brightness argument, or for its absence.
  uint32_t luma_word;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// shown_case; without it a failing case would be printed as raw bytes.
void PrintTo(const shown_case &c, std::ostream *os) {
  *os << c.digits << " digits:";
  for (const std::string &a : c.args) *os << " \"" << a << '"';
}

class DigitDisplayShows : public ::testing::TestWithParam<shown_case> {};

TEST_P(DigitDisplayShows, SendsSetupAndOneCommandPerDigit) {
  const shown_case &c = GetParam();
  const tool_result r = run_tool(tool_for(c.digits), c.args);
  ASSERT_EQ(r.status, 0) << r.out;

  // The full log is compared, so an extra, missing or reordered command fails the test just as a
  // wrong word does.
  std::vector<std::string> expected = setup_log(c.luma_word);
  for (int i = 0; i < c.digits; ++i) expected.push_back(cmd_line(digit_word(i, c.glyphs[i], c.dp[i])));
  expected.push_back("close ch455");
  EXPECT_EQ(r.log, expected) << r.out;

  // The two builds print different numbers in the prefix. Joining both lines into one search
  // string also demands that dpFlag follows idx directly.
  const int idx_line = c.digits == 4 ? 256 : 223;
  EXPECT_NE(r.out.find(list_line(idx_line, "idx", c.glyphs) + list_line(idx_line + 1, "dpFlag", c.dp)),
            std::string::npos)
      << r.out;
}

// The word when no level is given and for levels 8 and up. Levels 1 to 7 add the level shifted
// left by four bits, so 5 gives 0x0451; 0 and negative levels are raised to 1, hence 0x0411.
const uint32_t L8 = 0x0401;

// The position of the point depends on the rounded value, not the typed one. With four digits
// 12.25 rounds to 12.3 and keeps its point at position 2, while 999.97 becomes 1000 and loses it.
// A minus sign takes a position, so -123.4 has no room for a decimal. 99999, 88888 and 77777 are
// special values that fill the display with minus signs, lit segments or blanks.
INSTANTIATE_TEST_SUITE_P(
    Values, DigitDisplayShows,
    ::testing::Values(
        // 4 digits
        shown_case{4, {"12.34"}, {B, 1, 2, 3}, {0, 0, 1, 0}, L8},
        shown_case{4, {"12.25"}, {B, 1, 2, 3}, {0, 0, 1, 0}, L8},
        shown_case{4, {"0.05"}, {B, B, 0, 1}, {0, 0, 1, 0}, L8},
        shown_case{4, {"5"}, {B, B, 5, 0}, {0, 0, 1, 0}, L8},
        shown_case{4, {"-5.5"}, {B, M, 5, 5}, {0, 0, 1, 0}, L8},
        shown_case{4, {"-12.34"}, {M, 1, 2, 3}, {0, 0, 1, 0}, L8},
        shown_case{4, {"-123.4"}, {M, 1, 2, 3}, {0, 0, 0, 0}, L8},
        shown_case{4, {"567.89"}, {5, 6, 7, 9}, {0, 0, 1, 0}, L8},
        shown_case{4, {"1234.5"}, {1, 2, 3, 5}, {0, 0, 0, 0}, L8},
        shown_case{4, {"0"}, {B, B, B, 0}, {0, 0, 0, 0}, L8},
        shown_case{4, {"not a number"}, {B, B, B, 0}, {0, 0, 0, 0}, L8},
        shown_case{4, {"99999"}, {M, M, M, M}, {0, 0, 0, 0}, L8},
        shown_case{4, {"88888"}, {A, A, A, A}, {0, 0, 0, 0}, L8},
        shown_case{4, {"77777"}, {B, B, B, B}, {0, 0, 0, 0}, L8},
        // brightness levels
        shown_case{4, {"12.34", "0"}, {B, 1, 2, 3}, {0, 0, 1, 0}, 0x0411},
        shown_case{4, {"12.34", "-3"}, {B, 1, 2, 3}, {0, 0, 1, 0}, 0x0411},
        shown_case{4, {"12.34", "5"}, {B, 1, 2, 3}, {0, 0, 1, 0}, 0x0451},
        shown_case{4, {"12.34", "7"}, {B, 1, 2, 3}, {0, 0, 1, 0}, 0x0471},
        shown_case{4, {"12.34", "8"}, {B, 1, 2, 3}, {0, 0, 1, 0}, L8},
        shown_case{4, {"12.34", "9"}, {B, 1, 2, 3}, {0, 0, 1, 0}, L8},
        shown_case{3, {"12.34", "5"}, {1, 2, 3}, {0, 1, 0}, 0x0451},
        // rounding that carries past the top of a band shows the band it reached
        shown_case{4, {"999.97"}, {1, 0, 0, 0}, {0, 0, 0, 0}, L8},
        shown_case{4, {"99.97"}, {1, 0, 0, 0}, {0, 0, 1, 0}, L8},
        shown_case{4, {"9.97"}, {B, 1, 0, 0}, {0, 0, 1, 0}, L8},
        shown_case{4, {"-9.97"}, {M, 1, 0, 0}, {0, 0, 1, 0}, L8},
        shown_case{4, {"-99.97"}, {M, 1, 0, 0}, {0, 0, 0, 0}, L8},
        shown_case{3, {"99.97"}, {1, 0, 0}, {0, 0, 0}, L8},
        shown_case{3, {"-9.97"}, {M, 1, 0}, {0, 0, 0}, L8},
        // just below a carry past the last band
        shown_case{4, {"9999.4"}, {9, 9, 9, 9}, {0, 0, 0, 0}, L8},
        shown_case{4, {"-999.4"}, {M, 9, 9, 9}, {0, 0, 0, 0}, L8},
        shown_case{3, {"-99.4"}, {M, 9, 9}, {0, 0, 0}, L8},
        // 3 digits
        shown_case{3, {"12.34"}, {1, 2, 3}, {0, 1, 0}, L8},
        shown_case{3, {"-5.5"}, {M, 5, 5}, {0, 1, 0}, L8},
        shown_case{3, {"-12.6"}, {M, 1, 3}, {0, 0, 0}, L8},
        shown_case{3, {"123.4"}, {1, 2, 3}, {0, 0, 0}, L8},
        shown_case{3, {"999"}, {9, 9, 9}, {0, 0, 0}, L8},
        shown_case{3, {"0"}, {B, B, 0}, {0, 0, 0}, L8},
        shown_case{3, {"x"}, {B, B, 0}, {0, 0, 0}, L8},
        shown_case{3, {"99999"}, {M, M, M}, {0, 0, 0}, L8},
        shown_case{3, {"88888"}, {A, A, A}, {0, 0, 0}, L8},
        shown_case{3, {"77777"}, {B, B, B}, {0, 0, 0}, L8}));

// Values that pass the range check but cannot be shown: the set-up commands
// are sent, then the "error with" line and status -1; no digit command.
struct unshown_case {
  int digits;
  // Handed to the tool as typed and parsed again by error_line, so both start from the same text.
  // The out-of-range suite reuses the struct for values that are refused earlier.
  const char *value;
};

void PrintTo(const unshown_case &c, std::ostream *os) { *os << c.digits << " digits: " << c.value; }

class DigitDisplayNoBand : public ::testing::TestWithParam<unshown_case> {};

TEST_P(DigitDisplayNoBand, ReportsAndSendsNoDigit) {
  const unshown_case &c = GetParam();
  const tool_result r = run_tool(tool_for(c.digits), {c.value});
  // A status of -1 reaches the parent as 255, since only the low eight bits of an exit status
  // survive.
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.out.find(error_line(c.digits, c.value)), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("idx:"), std::string::npos) << r.out;
  std::vector<std::string> expected = setup_log(L8);
  // The device is open by the time the value is found unshowable, so the close must still appear.
  expected.push_back("close ch455");
  EXPECT_EQ(r.log, expected);
}

// With three digits, 999.5 and 999.9 pass the range check but round to 1000, which would need a
// fourth position; 1000 itself is refused by that check.
INSTANTIATE_TEST_SUITE_P(Values, DigitDisplayNoBand,
                         ::testing::Values(unshown_case{4, "0.00005"}, unshown_case{3, "0.00005"},
                                           unshown_case{4, "-99.99995"}, unshown_case{4, "-9.9995"},
                                           unshown_case{3, "999.5"}, unshown_case{3, "999.9"}));

class DigitDisplayOutOfRange : public ::testing::TestWithParam<unshown_case> {};

TEST_P(DigitDisplayOutOfRange, RefusesBeforeTouchingTheDevice) {
  const unshown_case &c = GetParam();
  const tool_result r = run_tool(tool_for(c.digits), {c.value});
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.out.find("display value is out of the range.[-99, 999]\n"), std::string::npos) << r.out;
  // An empty log means that not even the open happened, so the range check has to stay ahead of
  // any device access.
  EXPECT_TRUE(r.log.empty());
}

// The neighbours of the special values matter here: 88887.9 would round to 88888 but is still
// refused, so the special values must be matched before rounding. The carry cases pair with those
// shown above: 9999.4 still fits four digits, 9999.5 would become 10000.
INSTANTIATE_TEST_SUITE_P(Values, DigitDisplayOutOfRange,
                         ::testing::Values(unshown_case{3, "1234.5"}, unshown_case{3, "1000"},
                                           unshown_case{3, "-123.4"}, unshown_case{4, "10000"},
                                           unshown_case{4, "-1000"}, unshown_case{4, "99999.01"},
                                           unshown_case{4, "88887.9"},
                                           // rounding that carries past the last band: nothing
                                           // to show, so the display keeps what it shows
                                           unshown_case{4, "9999.5"}, unshown_case{4, "9999.7"},
                                           unshown_case{4, "9999.8"}, unshown_case{4, "-999.5"},
                                           unshown_case{4, "-999.6"}, unshown_case{3, "-99.5"},
                                           unshown_case{3, "-99.7"}));

TEST(DigitDisplay, PrintsUsageTheValueAndTheRoundingTrace) {
  const tool_result r = run_tool(TOOL_DD4, {"1234.5", "3"});
  ASSERT_EQ(r.status, 0);
  // Searching backwards from position 0 can only match at the start, so this checks that the
  // output begins with the text. The first decimal of 1234.5 is 5, which rounds the value up to
  // 1235.
  EXPECT_EQ(r.out.rfind(std::string("Usage: ") + TOOL_DD4 + " [display_value] [luma_level 1~8]\n"
                        "[main 66]display_value: 1234.500000, luma_level: 3\n"
                        "-----------\nnInteger=1234\nfDecimals=0.500000\nnValue=5\nfValueRet=1235.000000\n",
                        0),
            0u)
      << r.out;

  // Three digits leave one decimal for 12.25, so rounding works on 122.5 and carries 122 up to
  // 123. The tail of 12.300005 comes from single-precision arithmetic, so reordering those
  // calculations can change this text. Level -1 is already printed as 1.
  const tool_result t = run_tool(TOOL_DD3, {"12.25", "-1"});
  ASSERT_EQ(t.status, 0);
  EXPECT_NE(t.out.find("[main 66]display_value: 12.250000, luma_level: 1\n"
                       "-----------\nnInteger=122\nfDecimals=0.500000\nnValue=5\nfValueRet=12.300005\n"),
            std::string::npos)
      << t.out;
}

TEST(DigitDisplay, WithoutValuePrintsUsageOnly) {
  for (int digits : {4, 3}) {
    const tool_result r = run_tool(tool_for(digits), {});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, std::string("Usage: ") + tool_for(digits) + " [display_value] [luma_level 1~8]\n");
    EXPECT_TRUE(r.log.empty());
  }
}

struct failure_case {
  int digits;
  // Counted from 1 over the requests of the run: 1 and 2 are the set-up commands, 3 is the digit
  // at position 0.
  const char *fail_call;   // which request fails
  const char *message;     // printed for it
  // Also tells the test whether the run goes on after the failure: 0 means the remaining digits
  // are still sent.
  int status;
};

void PrintTo(const failure_case &c, std::ostream *os) {
  *os << c.digits << " digits, request " << c.fail_call << " fails";
}

class DigitDisplayFailingCommand : public ::testing::TestWithParam<failure_case> {};

TEST_P(DigitDisplayFailingCommand, ReportsIt) {
  const failure_case &c = GetParam();
  const tool_result r = run_tool(tool_for(c.digits), {"12.34"}, {{"FAKE_FAIL_CALLS", c.fail_call}});
  EXPECT_EQ(r.status, c.status);
  EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
  EXPECT_EQ(count_of(r.out, "ioctl failed"), 1u) << r.out;

  const int failed = std::atoi(c.fail_call);
  int requests = 0;
  for (const std::string &line : r.log) {
    if (line.rfind("ioctl ", 0) != 0) continue;
    ++requests;
    // EIO is what the fake reports when FAKE_FAIL_ERRNO is not set.
    const std::string failure = " -> -1 " + std::to_string(EIO);
    // The size comparison comes first because the subtraction in the next step is unsigned and
    // would wrap on a shorter line.
    const bool line_failed = line.size() > failure.size() &&
                             line.compare(line.size() - failure.size(), failure.size(), failure) == 0;
    EXPECT_EQ(line_failed, requests == failed) << line;
  }
  // A failed set-up command ends the run; a failed digit command is skipped.
  EXPECT_EQ(requests, c.status == 0 ? 2 + c.digits : failed);
  // Calling back() on an empty vector is undefined, so the test has to stop here if nothing was
  // logged.
  ASSERT_FALSE(r.log.empty());
  EXPECT_EQ(r.log.back(), "close ch455");
}

// The digit commands report prefix numbers seven apart for each position, so request 6 with four
// digits gives 276 + 3 * 7 = 297.
INSTANTIATE_TEST_SUITE_P(Values, DigitDisplayFailingCommand,
                         ::testing::Values(failure_case{4, "1", "[main 103]ioctl failed\n", 255},
                                           failure_case{4, "2", "[main 110]ioctl failed\n", 255},
                                           failure_case{3, "2", "[main 110]ioctl failed\n", 255},
                                           failure_case{4, "3", "[main 276]: ioctl failed\n", 0},
                                           failure_case{4, "4", "[main 283]: ioctl failed\n", 0},
                                           failure_case{4, "6", "[main 297]: ioctl failed\n", 0},
                                           failure_case{3, "3", "[main 240]: ioctl failed\n", 0},
                                           failure_case{3, "5", "[main 254]: ioctl failed\n", 0}));

TEST(DigitDisplay, FailingOpenNamesTheDeviceAndTheError) {
  const tool_result r = run_tool(TOOL_DD3, {"1.5"}, {{"FAKE_FAIL_OPEN", std::to_string(EACCES)}});
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.out.find(std::string("/dev/ch455 failed: ") + std::strerror(EACCES) + "\n"), std::string::npos)
      << r.out;
  // The failed open must be the only entry: without a handle there is nothing to configure or
  // close.
  EXPECT_EQ(r.log, std::vector<std::string>{"open /dev/ch455 rdwr -> -1 " + std::to_string(EACCES)});
}

TEST(DigitDisplay, WithoutTheDriverTheSystemErrorIsShown) {
  // With a real device node the open could succeed and the run would drive actual hardware, so the
  // test is skipped there.
  if (access("/dev/ch455", F_OK) == 0) GTEST_SKIP() << "this machine has a CH455 driver";
  const tool_result r = run_tool(TOOL_DD4, {"1.5"}, {}, /*preload=*/false);
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.out.find(std::string("/dev/ch455 failed: ") + std::strerror(ENOENT) + "\n"), std::string::npos)
      << r.out;
}

} // namespace
