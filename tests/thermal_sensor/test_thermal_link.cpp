// The link state of the thermal core: frame fetch counters, the status
// poll, the start-up configuration and the reset by power cycle.
#include <gmock/gmock.h>

#include "thermal_fixture.h"

using fake::Call;
using fake::control;
using fake::gpio;
using fake::host;
using fake::named;
using fake::sleep_for;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

namespace {

const char *kCtrl = "tiny1_b_ctrl";

// What the poll sends once when the link becomes ready: two one-byte settings and a pause, then
// command 0x0345 with a 2 second pause, the same pair that pfnShutterAdjustSet produces.
std::vector<Call> startup_sequence() {
  return {control(0x41, 0x20, 0x0100, 0x03C4, {0}, 1), control(0x41, 0x20, 0x0400, 0x0AC4, {80}, 1), sleep_for(1),
          control(0x41, 0x20, 0, 0x0345, {}, 0), sleep_for(2)};
}

// The full reset in order: three closing calls, pin 4 of group 11 high for 5 seconds, low for 15
// seconds, then the four opening calls. The pauses are only recorded, so the test does not wait 20
// seconds. Opening and starting must both carry the 12 bytes of the fake's device.
std::vector<Call> reset_sequence() {
  Call open = named("uvc_camera_open");
  open.data.assign(host().device, host().device + 12);
  Call start = named("uvc_camera_stream_start", {256, 384, 196608, 25, 40, 0});
  start.data = open.data;
  start.text = "YUY2";
  return {named("uvc_camera_stream_close"), named("uvc_camera_close"), named("uvc_camera_release"),
          gpio(11, 4, 1), sleep_for(5), gpio(11, 4, 0), sleep_for(15),
          named("uvc_camera_init"), named("uvc_camera_list"), open, start};
}

TEST_F(ThermalTest, FiveHundredGoodFramesMakeTheLinkReadyAndThePollConfiguresTheCore) {
  for (int i = 0; i < 499; ++i) ASSERT_EQ(fetch(), 0);
  EXPECT_FALSE(link_ready());
  EXPECT_EQ(poll(), 0);
  EXPECT_THAT(host().take(), IsEmpty()) << "not ready yet: the poll sends nothing";

  ASSERT_EQ(fetch(), 0);  // the 500th
  EXPECT_EQ(poll(), 0);
  EXPECT_THAT(host().take(), ElementsAreArray(startup_sequence()));
  // The first byte of the frame holds the low byte of the 0-based fetch number. The 500th fetch
  // has number 499, which gives 243.
  EXPECT_EQ(frame[0], uint8_t(499 & 0xFF)) << "the caller's frame buffer reaches uvc_frame_get";

  // Only the poll that sees the link become ready configures the core.
  EXPECT_EQ(poll(), 0);
  EXPECT_THAT(host().take(), IsEmpty());
  EXPECT_TRUE(link_ready());
}

TEST_F(ThermalTest, TenConsecutiveFailuresRequestAResetThatTheNextPollCarriesOut) {
  make_ready();
  int n = 0;
  host().frame_result = [&](uint64_t) { return 1; };

  capture();
  // Nine failures are one short of the limit, so each prints its own line and nothing else
  // happens.
  for (n = 0; n < 9; ++n) EXPECT_EQ(fetch(), -1);
  std::string out = captured();
  EXPECT_EQ(out, [] {
    std::string s;
    for (int i = 0; i < 9; ++i) s += err(kCtrl, "thermal_uvc_frm_get", 321, " uvc_frame_get overtime !!!!!!\n");
    return s;
  }());
  // Nine failures change nothing but the count.
  EXPECT_EQ(poll(), 0);
  EXPECT_THAT(host().take(), IsEmpty());
  EXPECT_TRUE(link_ready());

  capture();
  // The tenth failure prints the usual line first and then the reset line. The fetch only files
  // the request and clears the ready flag, and the camera is not touched until a poll runs.
  EXPECT_EQ(fetch(), -1);  // the tenth
  EXPECT_EQ(captured(), err(kCtrl, "thermal_uvc_frm_get", 321, " uvc_frame_get overtime !!!!!!\n") +
                            err(kCtrl, "thermal_uvc_frm_get", 344, " uvc_frame_reset !!!!!!\n"));
  EXPECT_FALSE(link_ready());

  capture();
  // The result -9 tells the host that this poll has just carried out a reset.
  EXPECT_EQ(poll(), -9);
  EXPECT_EQ(captured(), "[ia ok]: uvc_camera open succeed\n");
  EXPECT_THAT(host().take(), ElementsAreArray(reset_sequence()));
  EXPECT_EQ(poll(), 0) << "the request is taken by one poll";
  EXPECT_THAT(host().take(), IsEmpty());

  // The countdown starts again at 500 after the reset.
  host().frame_result = nullptr;
  for (int i = 0; i < 499; ++i) ASSERT_EQ(fetch(), 0);
  EXPECT_FALSE(link_ready());
  EXPECT_EQ(poll(), 0);
  EXPECT_THAT(host().take(), IsEmpty());
  ASSERT_EQ(fetch(), 0);
  EXPECT_EQ(poll(), 0);
  EXPECT_THAT(host().take(), ElementsAreArray(startup_sequence()));
}

// A reset request clears the ready flag but leaves the countdown at zero, so the next fetch sets
// the flag again even if it fails. Only the poll that carries out the reset puts the countdown
// back to 500, and it leaves the flag as it is.
TEST_F(ThermalTest, AFetchAfterTheResetRequestMarksTheLinkReadyUntilThePollRestartsTheCountdown) {
  make_ready();
  host().frame_result = [](uint64_t) { return 1; };
  for (int i = 0; i < 10; ++i) ASSERT_EQ(fetch(), -1);
  EXPECT_FALSE(link_ready());
  EXPECT_EQ(fetch(), -1);  // the countdown is still spent
  EXPECT_TRUE(link_ready());
  EXPECT_EQ(poll(), -9);
  // Drops the reset calls from the log so that the last check covers only what follows.
  host().take();
  EXPECT_EQ(fetch(), -1);
  EXPECT_TRUE(link_ready()) << "the reset does not clear the ready flag by itself";
  host().frame_result = nullptr;
  EXPECT_EQ(fetch(), 0);
  EXPECT_EQ(poll(), 0);
  // The flag stayed set through the reset, so this poll sends no start-up commands.
  EXPECT_THAT(host().take(), IsEmpty());
}

TEST_F(ThermalTest, AGoodFrameClearsTheFailureCount) {
  make_ready();
  // 9 failures, a good frame, 9 failures: never ten in a row.
  host().frame_result = [](uint64_t n) { return (n >= 500 && n != 509) ? 1 : 0; };
  capture();
  for (int i = 0; i < 19; ++i) fetch();
  std::string out = captured();
  EXPECT_EQ(count(out, "l:344 "), 0);
  EXPECT_EQ(count(out, "l:321 "), 18);
  EXPECT_EQ(poll(), 0);
  EXPECT_TRUE(link_ready());
}

TEST_F(ThermalTest, ThreeHundredFailuresReportAnAbnormalLinkWithoutAReset) {
  // The failures start with the first fetch, so the link never becomes ready in this test.
  host().frame_result = [](uint64_t) { return -1; };
  capture();
  for (int i = 0; i < 299; ++i) ASSERT_EQ(fetch(), -1);
  std::string out = captured();
  EXPECT_EQ(count(out, " uvc abnormal!!!!!!\n"), 0);
  // The request is made at the tenth failure in a row only. It does not come back at the 20th or
  // 30th.
  EXPECT_EQ(count(out, err(kCtrl, "thermal_uvc_frm_get", 344, " uvc_frame_reset !!!!!!\n")), 1);

  capture();
  EXPECT_EQ(fetch(), -1);  // the 300th
  EXPECT_EQ(captured(), err(kCtrl, "thermal_uvc_frm_get", 321, " uvc_frame_get overtime !!!!!!\n") +
                            err(kCtrl, "thermal_uvc_frm_get", 337, " uvc abnormal!!!!!!\n"));
  // The reset requested at the tenth failure was never polled. The abnormal state has taken its
  // place, so this poll returns -8 and makes no host call.
  EXPECT_EQ(poll(), -8);
  EXPECT_THAT(host().take(), IsEmpty()) << "an abnormal link is reported, not reset";
  EXPECT_EQ(poll(), 0);

  capture();
  EXPECT_EQ(fetch(), -1);  // every further failure reports it again
  EXPECT_EQ(count(captured(), "l:337 "), 1);
  EXPECT_EQ(poll(), -8);
}

TEST_F(ThermalTest, ShutterAdjustmentFailureIsPrintedAndStillPauses) {
  make_ready();
  host().control_result[0x0345] = -5;
  capture();
  EXPECT_EQ(lib.ctrl->pfnShutterAdjustSet(2, 7), 0);
  // The 7 in the message is the second argument of the call, not the host's result -5, and the
  // caller still gets 0.
  EXPECT_EQ(captured(), err(kCtrl, "thermal_shutter_adjust_set", 215, " thermal_shutter_adjust_set failed 7 \n"));
  EXPECT_THAT(host().take(), ElementsAre(control(0x41, 0x20, 0, 0x0345, {}, 0), sleep_for(2)));
}

TEST_F(ThermalTest, ResetPrintsCloseFailuresAndStillPowerCyclesAndReopens) {
  host().result["uvc_camera_stream_close"] = -1;
  host().result["uvc_camera_close"] = -2;
  host().result["uvc_camera_release"] = -3;
  host().result["uvc_camera_stream_start"] = 6;
  capture();
  // A failed closing step is printed and the next step runs anyway. The positive result 6 from the
  // stream start counts as success, so the success line appears and 6 is returned.
  EXPECT_EQ(lib.ctrl->pfnReset(1), 6) << "the result of reopening the core";
  std::string out = captured();
  EXPECT_EQ(out, err(kCtrl, "thermal_reset", 266, " uvc_camera_stream_close:-1\n") +
                     err(kCtrl, "thermal_reset", 271, " uvc_camera_close:-2\n") +
                     err(kCtrl, "thermal_reset", 276, " uvc_camera_release:-3\n") +
                     "[ia ok]: uvc_camera open succeed\n");
  EXPECT_THAT(host().take(), ElementsAreArray(reset_sequence()));
}

// One step of opening the core that can fail: the service, the source line its message names, and
// how many calls the log holds once opening has stopped there.
struct OpenFailure {
  const char *service;
  int line;
  size_t calls_made;
};

class OpenFailures : public ThermalTest, public ::testing::WithParamInterface<OpenFailure> {};

TEST_P(OpenFailures, FirstFailureIsPrintedAndTheOpenStillReturnsZero) {
  const OpenFailure &f = GetParam();
  host().result[f.service] = -7;
  capture();
  // Opening stops at the first failing service, so that service is the last one in the log. The
  // failure shows only in the printed text, because the result is 0 and not -7.
  EXPECT_EQ(lib.sensor->pfnInit(0), 0);
  EXPECT_EQ(captured(), err("tiny1_b_cfg", "sensor_cfg_init", f.line, " " + std::string(f.service) + ":-7\n") + "\n");
  std::vector<Call> calls = host().take();
  ASSERT_EQ(calls.size(), f.calls_made);
  EXPECT_EQ(calls.back().name, f.service);
}

INSTANTIATE_TEST_SUITE_P(EachStep, OpenFailures,
                         ::testing::Values(OpenFailure{"uvc_camera_init", 54, 1}, OpenFailure{"uvc_camera_list", 61, 2},
                                           OpenFailure{"uvc_camera_open", 76, 3},
                                           OpenFailure{"uvc_camera_stream_start", 91, 4}));

TEST_F(ThermalTest, OpenHandsTheFirstListedDeviceAndZeroedRecordsAndReturnsTheStreamResult) {
  host().result["uvc_camera_stream_start"] = 9;
  capture();
  EXPECT_EQ(lib.sensor->pfnInit(0), 9);
  EXPECT_EQ(captured(), "[ia ok]: uvc_camera open succeed\n");
  std::vector<Call> calls = host().take();
  std::vector<Call> expected = reset_sequence();
  // The first seven entries are the three closing calls, two pin changes and two pauses. What
  // remains is init, list, open and start, which is all that opening alone may do.
  expected.erase(expected.begin(), expected.begin() + 7);
  EXPECT_THAT(calls, ElementsAreArray(expected));
  EXPECT_EQ(host().unzeroed_buffers, 0);
}

}  // namespace
