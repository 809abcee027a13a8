// The control entries of the thermal core: defect pixels, firmware version
// and serial, picture settings, the temperature, and the empty slots.
#include <gmock/gmock.h>

#include <cstdlib>
#include <cstring>

#include "thermal_fixture.h"

using fake::Call;
using fake::control;
using fake::host;
using fake::named;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

const char *kCtrl = "tiny1_b_ctrl";

// The pipe is the only argument the fake logs for this service. The width and height it answers
// with come from host().width and host().height, 256 by 192 unless a test changes them.
Call resolution(int pipe) { return named("sensor_resolution_get", {pipe}); }

// Both limits are exclusive. The case {256, 0} breaks only the x limit and {0, 192} only the y
// limit, so each comparison is tested on its own.
TEST_F(ThermalTest, DefectPixelOutsideThePictureIsRefusedWithItsLine) {
  make_ready();
  struct Case {
    uint16_t x, y;
  } cases[] = {{256, 0}, {0, 192}, {65535, 65535}};
  for (const Case &c : cases) {
    defect_pixel_req req{DEFECT_PIXEL_MARK, c.x, c.y};
    capture();
    EXPECT_EQ(lib.defect_pixel(3, &req), -1);
    EXPECT_EQ(captured(), err(kCtrl, "thermal_defect_pixel_process", 366,
                              " set coordinate " + std::to_string(c.x) + ", " + std::to_string(c.y) +
                                  " higher than 256*192 \n"));
    // The resolution lookup is the only call logged, so a refused pixel sends nothing to the core.
    // Because take() clears the log, each case sees just its own calls.
    EXPECT_THAT(host().take(), ElementsAre(resolution(3)));
  }
}

TEST_F(ThermalTest, DefectPixelOnTheLastColumnIsMarkedAndFinished) {
  make_ready();
  defect_pixel_req req{DEFECT_PIXEL_MARK, 255, 191};
  // This goes through the table slot, while other tests call the exported function. The row (191)
  // is sent before the column (255), each as two bytes, then command 0x0446 and last 0x0442.
  EXPECT_EQ(lib.ctrl->pfnDefectPixelProcess(0, &req), 0);
  EXPECT_THAT(host().take(),
              ElementsAre(resolution(0), control(0x41, 0x20, 0x0200, 0x04C5, {191, 0}, 2),
                          control(0x41, 0x20, 0x0201, 0x04C5, {255, 0}, 2), control(0x41, 0x20, 0, 0x0446, {}, 0),
                          control(0x41, 0x20, 0, 0x0442, {}, 0)));
}

TEST_F(ThermalTest, DefectPixelCoordinatesGoLittleEndian) {
  make_ready();
  // The picture has to grow first: 0x0123 is 291 and 0x01AB is 427, and both would be refused at
  // 256 by 192.
  host().width = 640;
  host().height = 512;
  defect_pixel_req req{DEFECT_PIXEL_MARK, 0x0123, 0x01AB};
  EXPECT_EQ(lib.defect_pixel(0, &req), 0);
  std::vector<Call> calls = host().take();
  ASSERT_EQ(calls.size(), 5u);
  // Entry 0 is the resolution lookup, so entry 1 carries y and entry 2 carries x, low byte first.
  EXPECT_EQ(calls[1].data, (std::vector<uint8_t>{0xAB, 0x01}));
  EXPECT_EQ(calls[2].data, (std::vector<uint8_t>{0x23, 0x01}));
}

TEST_F(ThermalTest, DefectPixelFailuresAreOredAndAFailedMarkSkipsTheFinalCommand) {
  make_ready();
  // Both coordinate writes use index 0x04C5, so they are scripted by index and value together. The
  // results 1 and 2 have no bit in common, and only combining them gives 3.
  host().control_result_value[0x04C5u << 16 | 0x0200] = 1;
  host().control_result_value[0x04C5u << 16 | 0x0201] = 2;
  defect_pixel_req req{DEFECT_PIXEL_MARK, 1, 1};
  EXPECT_EQ(lib.defect_pixel(0, &req), 3);
  std::vector<Call> calls = host().take();
  ASSERT_EQ(calls.size(), 4u) << "no final command after a failure";
  // Command 0x0446 still goes out after both coordinate writes failed. Only 0x0442 is held back.
  EXPECT_EQ(calls.back(), control(0x41, 0x20, 0, 0x0446, {}, 0));
}

TEST_F(ThermalTest, DefectPixelModesOtherThanMark) {
  make_ready();
  // The result 4 is scripted for 0x0442 alone, so getting 4 back shows that the final command's
  // result is returned.
  host().control_result[0x0442] = 4;
  defect_pixel_req final_only{DEFECT_PIXEL_FINAL, 10, 10};
  EXPECT_EQ(lib.defect_pixel(0, &final_only), 4);
  EXPECT_THAT(host().take(), ElementsAre(resolution(0), control(0x41, 0x20, 0, 0x0442, {}, 0)));

  defect_pixel_req other{2, 10, 10};
  EXPECT_EQ(lib.defect_pixel(0, &other), 0);
  EXPECT_THAT(host().take(), ElementsAre(resolution(0))) << "mode 2 sends nothing";
}

TEST_F(ThermalTest, CoreCommandsDoNothingBeforeTheLinkIsReady) {
  // One frame short of the 500 that make the link ready, which is the closest a not-ready link can
  // get.
  for (int i = 0; i < 499; ++i) ASSERT_EQ(fetch(), 0);
  uint8_t version[7], serial[16];
  // The 0xA5 fill makes any write visible, including one that only clears the buffer.
  std::memset(version, 0xA5, sizeof(version));
  std::memset(serial, 0xA5, sizeof(serial));
  defect_pixel_req req{DEFECT_PIXEL_MARK, 1, 1};
  // Each command would fail if it were sent, so the zero results below, together with the empty
  // log, show that the commands return before they reach the host.
  host().control_result[0x0345] = host().control_result[0x0B81] = host().control_result[0x0B82] = 1;
  host().control_result[0x0446] = 1;

  capture();
  EXPECT_EQ(lib.ctrl->pfnShutterAdjustSet(0, 1), 0);
  EXPECT_EQ(lib.defect_pixel(0, &req), 0);
  EXPECT_EQ(lib.ctrl->pfnMcuVersionGet(0, version), 0);
  EXPECT_EQ(lib.ctrl->pfnMcuSerialGet(0, serial), 0);
  EXPECT_EQ(captured(), "");
  EXPECT_THAT(host().take(), IsEmpty());
  for (uint8_t b : version) EXPECT_EQ(b, 0xA5);
  for (uint8_t b : serial) EXPECT_EQ(b, 0xA5);
}

// The firmware gives its version and serial without a terminator: the
// buffers are exactly 7 and 16 bytes, and printing must stay inside them.
TEST_F(ThermalTest, FirmwareVersionIsSevenBytesPrintedBounded) {
  make_ready();
  // The reply fills the whole 20-byte request, but only its first 7 bytes, "V1.2.3-", may reach
  // the caller and the printed line.
  const std::string reply = "V1.2.3-ABCDEFGHIJKLM";  // 20 bytes, no terminator
  host().control_reply.assign(reply.begin(), reply.end());
  host().control_result[0x0B81] = 5;
  // A heap block of exactly 7 bytes lets a memory checker catch a write or a print that runs past
  // the end. A larger buffer would hide it.
  uint8_t *version = static_cast<uint8_t *>(std::malloc(7));
  capture();
  // The scripted failure 5 is returned, yet the version is still copied and printed.
  EXPECT_EQ(lib.ctrl->pfnMcuVersionGet(0, version), 5);
  EXPECT_EQ(captured(), "[ia info]: f:thermal_mcu_version_get l:419  mcu version V1.2.3- \n");
  EXPECT_EQ(std::string(reinterpret_cast<char *>(version), 7), "V1.2.3-");
  std::free(version);
  std::vector<Call> calls = host().take();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], control(0xC1, 0x19, 0x0400, 0x0B81, {}, 20));
  EXPECT_EQ(host().unzeroed_buffers, 0);
}

TEST_F(ThermalTest, FirmwareSerialIsFourPartsOfFourBytesPrintedBounded) {
  make_ready();
  const std::string reply = "SN01SN02SN03SN04";
  host().control_reply.assign(reply.begin(), reply.end());
  // Parts 1 and 3 fail with different bits, and 2 | 8 gives 10. A failed part stops neither the
  // later reads nor the copy and the print.
  host().control_result_value[0x0B82u << 16 | 0x0401] = 2;
  host().control_result_value[0x0B82u << 16 | 0x0403] = 8;
  uint8_t *serial = static_cast<uint8_t *>(std::malloc(16));
  capture();
  EXPECT_EQ(lib.ctrl->pfnMcuSerialGet(0, serial), 10);
  EXPECT_EQ(captured(), "[ia info]: f:thermal_mcu_serial_get l:437  mcu serial SN01SN02SN03SN04 \n");
  EXPECT_EQ(std::string(reinterpret_cast<char *>(serial), 16), reply);
  std::free(serial);
  EXPECT_THAT(host().take(),
              ElementsAre(control(0xC1, 0x19, 0x0400, 0x0B82, {}, 4), control(0xC1, 0x19, 0x0401, 0x0B82, {}, 4),
                          control(0xC1, 0x19, 0x0402, 0x0B82, {}, 4), control(0xC1, 0x19, 0x0403, 0x0B82, {}, 4)));
  EXPECT_EQ(host().unzeroed_buffers, 0);
}

TEST_F(ThermalTest, PictureSettingsAndTemperatureReachTheHost) {
  // The host's results are treated differently by slot: brightness and contrast drop the 7 and
  // return 0, while sharpness and noise reduction pass their result on. The link is never made
  // ready here, so these entries do not depend on it.
  host().result["ir_isp_set_brightness"] = 7;
  host().result["ir_isp_set_contrast"] = 7;
  host().result["ir_isp_set_sharpness"] = 7;
  host().result["ir_isp_set_2d_nr"] = -2;
  host().result["platform_tmp116_get"] = 4;
  EXPECT_EQ(lib.ctrl->pfnBrightnessSet(1, 200), 0);
  EXPECT_EQ(lib.ctrl->pfnContrastSet(1, 201), 0);
  EXPECT_EQ(lib.ctrl->pfnSharpnessSet(1, 202), 7);
  EXPECT_EQ(lib.ctrl->pfn2dNrSet(1, 203), -2);
  float t = 0;
  // The value is stored even though the service returns 4. The service receives 0x49 as its
  // argument and not the pipe number 1.
  EXPECT_EQ(lib.ctrl->pfnTemperatureGet(1, &t), 4);
  EXPECT_EQ(t, 36.5f);
  EXPECT_THAT(host().take(), ElementsAre(named("ir_isp_set_brightness", {1, 200}), named("ir_isp_set_contrast", {1, 201}),
                                         named("ir_isp_set_sharpness", {1, 202}), named("ir_isp_set_2d_nr", {1, 203}),
                                         named("platform_tmp116_get", {0x49})));
}

TEST_F(ThermalTest, EmptyAndIdleSlotsOfTheControlTable) {
  const tiny1_b_ctrl_table &c = *lib.ctrl;
  tiny1_b_ctrl_noop idle[] = {c.pfnNoop2,  c.pfnNoop4,  c.pfnNoop5,  c.pfnNoop7,  c.pfnNoop8,  c.pfnNoop10,
                              c.pfnNoop11, c.pfnNoop24, c.pfnNoop25, c.pfnNoop29, c.pfnNoop30, c.pfnNoop32};
  for (tiny1_b_ctrl_noop f : idle) {
    // The check has to stop the test, because the next line calls through the pointer.
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f(0, 5), 0);
  }
  for (tiny1_b_ctrl_noop f : c.apfnNoop13) {
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f(0, 5), 0);
  }
  EXPECT_EQ(c.pRsv31, nullptr);
  for (const void *p : c.apRsv33) EXPECT_EQ(p, nullptr);
  EXPECT_EQ(c.pRsv37, nullptr);
  // The table slot and the exported name must be one and the same function, so the defect pixel
  // tests above may call either.
  EXPECT_EQ(reinterpret_cast<void *>(c.pfnDefectPixelProcess), reinterpret_cast<void *>(lib.defect_pixel));
  EXPECT_THAT(host().take(), IsEmpty());
}

}  // namespace
