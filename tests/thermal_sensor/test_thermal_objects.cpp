// The sensor objects as the host's ISP framework finds them: descriptor,
// configuration entries, ISP registration and callbacks, default ISP
// parameters, image description and calibration tables.
#include <gmock/gmock.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

#include "thermal_fixture.h"

using fake::host;
using fake::named;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// Copies a structure into 32-bit words so that it can be checked by position, including words
// without a known field. The size must be a multiple of four, since the vector holds bytes / 4
// words while the copy moves every byte.
std::vector<int32_t> words(const void *p, size_t bytes) {
  std::vector<int32_t> w(bytes / 4);
  std::memcpy(w.data(), p, bytes);
  return w;
}

// Checks the shape every image-pipe curve shares: non-decreasing to 4095 at
// entry 1024, then a 0.
void expect_curve_shape(const tiny1_b_curve *c) {
  // A fatal check inside a helper leaves only the helper. The calling test goes on, so it must not
  // count on the curve being valid afterwards.
  ASSERT_NE(c, nullptr);
  for (int i = 0; i < 1024; ++i) ASSERT_LE(c->au16Value[i], c->au16Value[i + 1]) << "entry " << i;
  EXPECT_EQ(c->au16Value[1024], 4095);
  EXPECT_EQ(c->au16Value[1025], 0);
}

TEST_F(ThermalTest, DescriptorPointsAtTheOtherObjects) {
  const tiny1_b_sensor &s = *lib.sensor;
  EXPECT_EQ(s.s32Id, 1);
  EXPECT_EQ(s.pstAdjMap, lib.adj);
  EXPECT_EQ(s.pstImage, lib.image);
  EXPECT_EQ(s.pstIspObj, lib.isp);
  EXPECT_EQ(s.pstIpipe, lib.ipipe);
  EXPECT_EQ(lib.ipipe->pstCtrl, lib.ctrl);
  ASSERT_NE(s.pstCfg, nullptr);
  std::vector<int32_t> cfg = words(s.pstCfg, sizeof(*s.pstCfg));
  // The size is pinned first, because the word positions below mean nothing if the layout changes.
  ASSERT_EQ(cfg.size(), 52u);
  // Words 7 and 20 are the only ones set. They agree with each other: 25 frames a second makes
  // 1000000 / 25 = 40000 microseconds a frame.
  for (size_t i = 0; i < cfg.size(); ++i) EXPECT_EQ(cfg[i], i == 7 ? 25 : i == 20 ? 40000 : 0) << "word " << i;
  EXPECT_EQ(s.pfnExit(0), 0);
  EXPECT_EQ(s.pfnDeinit(0), 0);
  EXPECT_THAT(host().take(), IsEmpty());
}

TEST_F(ThermalTest, ParamSetWritesItsFourWordsOnly) {
  const tiny1_b_sensor &s = *lib.sensor;
  // Both words are spoiled first. Without this the test could not tell a call that writes 25 and
  // 40000 from one that leaves the old values in place.
  s.pstCfg->s32FrameRate = 99;
  s.pstCfg->s32FramePeriodUs = 1;
  EXPECT_EQ(s.pfnParamSet(-3, 1234), 0);
  std::vector<int32_t> cfg = words(s.pstCfg, sizeof(*s.pstCfg));
  for (size_t i = 0; i < cfg.size(); ++i) {
    // Words 5 and 6 take the two arguments unchanged, negative values included, and all words
    // outside these four must still be 0.
    int32_t expected = i == 5 ? -3 : i == 6 ? 1234 : i == 7 ? 25 : i == 20 ? 40000 : 0;
    EXPECT_EQ(cfg[i], expected) << "word " << i;
  }
}

TEST_F(ThermalTest, VersionGetFillsTheFourBuffers) {
  // Each buffer has exactly the length of its string plus the terminator, for example 14 + 1 for
  // the platform name, so there is no room for a longer write.
  char platform[15], sensor[8], version[7], build[21];
  std::memset(platform, 'x', sizeof(platform));
  std::memset(sensor, 'x', sizeof(sensor));
  std::memset(version, 'x', sizeof(version));
  std::memset(build, 'x', sizeof(build));
  EXPECT_EQ(lib.sensor->pfnVersionGet(platform, sensor, version, build), 0);
  // Building both strings with an explicit length brings the final zero byte into the comparison,
  // so a missing terminator fails the test.
  EXPECT_EQ(std::string(platform, sizeof(platform)), std::string("hisi3519a_v100", 15));
  EXPECT_EQ(std::string(sensor, sizeof(sensor)), std::string("tiny1_b", 8));
  EXPECT_EQ(std::string(version, sizeof(version)), std::string("c00009", 7));
  EXPECT_EQ(std::string(build, sizeof(build)), std::string("Nov 26 2021_16:03:14", 21));
}

TEST_F(ThermalTest, PlatformCheckWantsTheOtherVersion) {
  struct Case {
    const char *platform, *version;
    int result;
  } cases[] = {{"hisi3519a_v100", "c00010", 0},
               {"hisi3519a_v100", "c00009", -1},  // the library's own version does not pass
               {"hisi3516a_v100", "c00010", -1},
               {"", "", -1}};
  for (const Case &c : cases) {
    capture();
    // Both strings have to match. A mismatch in either gives -1 and prints nothing, so the result
    // is the only sign of it.
    EXPECT_EQ(lib.sensor->pfnPlatCheck(c.platform, c.version), c.result) << c.platform << " " << c.version;
    EXPECT_EQ(captured(), c.result == 0 ? "[ia ok]: libthermal_sensor.so check plat version: match\n" : "");
  }
}

TEST_F(ThermalTest, IspObjectSlotsAndBusInfo) {
  const tiny1_b_isp_obj &o = *lib.isp;
  ASSERT_NE(o.pfnRegisterCallback, nullptr);
  ASSERT_NE(o.pfnUnregisterCallback, nullptr);
  ASSERT_NE(o.pfnSlot9, nullptr);
  EXPECT_EQ(o.pfnSlot9(2), 0);
  for (const void *p : o.apRsv2) EXPECT_EQ(p, nullptr);
  for (const void *p : o.apRsv10) EXPECT_EQ(p, nullptr);
  // Zero, negative and very large numbers are all accepted with result 0, and none of them leads
  // to a host call.
  EXPECT_EQ(lib.set_bus_info(0, 0), 0);
  EXPECT_EQ(lib.set_bus_info(-1, 0x7FFFFFFF), 0);
  EXPECT_EQ(lib.set_bus_info(3, -5), 0);
  EXPECT_THAT(host().take(), IsEmpty());
}

TEST_F(ThermalTest, RegistrationHandsTheCallbackTableToTheIsp) {
  capture();
  // The two pointer arguments may be null. The log shows the pipe and the value 1 handed on to the
  // ISP.
  EXPECT_EQ(lib.isp->pfnRegisterCallback(2, nullptr, nullptr), 0);
  EXPECT_EQ(lib.isp->pfnUnregisterCallback(2, nullptr, nullptr), 0);
  EXPECT_EQ(captured(), "");
  EXPECT_THAT(host().take(), ElementsAre(named("HI_MPI_ISP_SensorRegCallBack", {2, 1}),
                                         named("HI_MPI_ISP_SensorUnRegCallBack", {2, 1})));

  // The fake holds its own copy of the table, so the callbacks can still be read and called here
  // after the unregister call above.
  const ISP_SENSOR_EXP_FUNC_S &t = host().registered;
  ASSERT_NE(t.pfnSensorInit, nullptr);
  ASSERT_NE(t.pfnSensorExit, nullptr);
  ASSERT_NE(t.pfnSensorGlobalInit, nullptr);
  // These callbacks have nothing to do for this sensor. The empty log at the end and the record
  // that stays 0 show that they have no visible effect.
  t.pfnSensorInit(2);
  t.pfnSensorExit(2);
  t.pfnSensorGlobalInit(2);
  int record = 0;
  EXPECT_EQ(t.pfnSetImageMode(2, &record), 0);
  EXPECT_EQ(t.pfnSetMode(2, 3), 0);
  EXPECT_EQ(t.pfnGetRecord(2, &record), 0);
  EXPECT_EQ(record, 0);
  t.pfnSetFlag(2, HI_TRUE);
  EXPECT_NE(t.pfnGetIspDefault, nullptr);
  EXPECT_NE(t.pfnGetSnsRegInfo, nullptr);
  EXPECT_EQ(t.pfnReserved, nullptr);
  EXPECT_THAT(host().take(), IsEmpty());
}

TEST_F(ThermalTest, RegistrationFailuresArePrintedAndReturned) {
  // The results are one positive and one negative, so any non-zero value must count as a failure
  // and come back unchanged. The printed lines do not contain the code.
  host().result["HI_MPI_ISP_SensorRegCallBack"] = 0x1234;
  host().result["HI_MPI_ISP_SensorUnRegCallBack"] = -77;
  capture();
  EXPECT_EQ(lib.isp->pfnRegisterCallback(0, nullptr, nullptr), 0x1234);
  EXPECT_EQ(lib.isp->pfnUnregisterCallback(0, nullptr, nullptr), -77);
  EXPECT_EQ(captured(), "sensor register callback function failed!\nsensor unregister callback function failed!\n");
}

// A span of bytes inside a record. The offset is part of it, and offset + size is the first byte
// after it.
struct Range {
  size_t offset, size;
};

TEST_F(ThermalTest, IspDefaultsOnARecordFullOfOnes) {
  // Registration must come first, because it hands the fake the table through which the callback
  // is reached.
  ASSERT_EQ(lib.isp->pfnRegisterCallback(0, nullptr, nullptr), 0);
  ISP_CMOS_DEFAULT_S def;
  // With every bit set beforehand, a field the callback forgets reads as ones and cannot pass for
  // a zero it wrote.
  std::memset(&def, 0xFF, sizeof(def));
  ASSERT_EQ(host().registered.pfnGetIspDefault(0, &def), 0);

  EXPECT_EQ(def.au8Key[0], 0x18);
  EXPECT_EQ(def.au8Key[1], 0x20);
  EXPECT_EQ(def.au8Key[2], 0);
  EXPECT_EQ(def.s32Enable700, 1);
  EXPECT_EQ(def.s32Enable708, 1);
  EXPECT_THAT(def.au8Order, ElementsAre(16, 0, 1, 2));
  EXPECT_EQ(def.s32Enable716, 1);
  EXPECT_THAT(def.as16Step720, ElementsAre(2, 2));
  EXPECT_EQ(def.s32Mask724, 0xFFFF);
  EXPECT_THAT(def.as32Enable728, ElementsAre(1, 1, 1, 1));
  EXPECT_THAT(def.as16Step744, ElementsAre(2, 2));
  EXPECT_THAT(def.au8Order748, ElementsAre(0, 1, 1, 2));

  // Every byte outside the listed fields is 0.
  const Range listed[] = {
      {offsetof(ISP_CMOS_DEFAULT_S, au8Key), 3},
      {offsetof(ISP_CMOS_DEFAULT_S, pGammaCurve), sizeof(void *)},
      {offsetof(ISP_CMOS_DEFAULT_S, pParamTableB), sizeof(void *)},
      {offsetof(ISP_CMOS_DEFAULT_S, pParamTableA), sizeof(void *)},
      {offsetof(ISP_CMOS_DEFAULT_S, stNoiseProfile), sizeof(ISP_NOISE_PROFILE_S)},
      {offsetof(ISP_CMOS_DEFAULT_S, s32Enable700), 4},
      {offsetof(ISP_CMOS_DEFAULT_S, s32Enable708), 4},
      {offsetof(ISP_CMOS_DEFAULT_S, au8Order), 4},
      {offsetof(ISP_CMOS_DEFAULT_S, s32Enable716), 4},
      {offsetof(ISP_CMOS_DEFAULT_S, as16Step720), 4},
      {offsetof(ISP_CMOS_DEFAULT_S, s32Mask724), 4},
      {offsetof(ISP_CMOS_DEFAULT_S, as32Enable728), 16},
      {offsetof(ISP_CMOS_DEFAULT_S, as16Step744), 4},
      {offsetof(ISP_CMOS_DEFAULT_S, au8Order748), 4},
  };
  const uint8_t *bytes = reinterpret_cast<const uint8_t *>(&def);
  // Goes through the record byte by byte, so padding and fields without a check of their own are
  // covered too. Only the first three key bytes are listed, which means any further key bytes must
  // be 0.
  for (size_t i = 0; i < sizeof(def); ++i) {
    bool in_listed = false;
    for (const Range &r : listed) in_listed |= i >= r.offset && i < r.offset + r.size;
    if (!in_listed) {
      EXPECT_EQ(bytes[i], 0) << "byte " << i;
    }
  }

  // The noise profile: 12 ascending triples, then zeros.
  const ISP_NOISE_PROFILE_S &np = def.stNoiseProfile;
  EXPECT_EQ(np.u32Count, 12u);
  EXPECT_THAT(np.afTriple[0], ElementsAre(106.0f, 0.017536f, 0.024127f));
  EXPECT_THAT(np.afTriple[1], ElementsAre(117.0f, 0.01939f, 0.025791f));
  EXPECT_THAT(np.afTriple[2], ElementsAre(227.0f, 0.037736f, 0.040171f));
  EXPECT_THAT(np.afTriple[11], ElementsAre(238817.0f, 28.774143f, 257.811096f));
  // Twelve entries make eleven neighbouring pairs, so the loop ends at 11. The first value of each
  // triple must rise strictly, with no duplicates.
  for (int i = 0; i < 11; ++i) {
    EXPECT_LT(np.afTriple[i][0], np.afTriple[i + 1][0]);
  }
  for (int i = 12; i < ISP_NOISE_PROFILE_MAX; ++i) EXPECT_THAT(np.afTriple[i], ElementsAre(0.0f, 0.0f, 0.0f));

  // The gamma curve and its telling rows.
  const tiny1_b_curve *gamma = static_cast<const tiny1_b_curve *>(def.pGammaCurve);
  expect_curve_shape(gamma);
  EXPECT_THAT(std::vector<uint16_t>(gamma->au16Value, gamma->au16Value + 10),
              ElementsAre(0, 11, 20, 29, 37, 44, 52, 59, 66, 73));
  // The curve ends with 4095 at entry 1024, and entry 1025 is the closing 0.
  EXPECT_THAT(std::vector<uint16_t>(gamma->au16Value + 1022, gamma->au16Value + 1026),
              ElementsAre(4078, 4085, 4095, 0));
  // Stricter than the shared shape check, which allows equal neighbours: the gamma curve has to
  // rise at every step up to entry 1024.
  for (int i = 0; i < 1024; ++i) ASSERT_LT(gamma->au16Value[i], gamma->au16Value[i + 1]) << "entry " << i;

  const tiny1_b_param_table_a *a = static_cast<const tiny1_b_param_table_a *>(def.pParamTableA);
  // The table is read as bytes because the positions themselves are under test. A 4-byte switch is
  // followed by 13 zero bytes, and then rows of 16 bytes start at 17, 33 and 49.
  const uint8_t *ab = reinterpret_cast<const uint8_t *>(a);
  EXPECT_EQ(a->s32Enable, 1);
  for (int i = 4; i < 17; ++i) EXPECT_EQ(ab[i], 0) << "byte " << i;
  EXPECT_THAT(std::vector<uint8_t>(ab + 17, ab + 17 + 16),
              ElementsAre(50, 53, 45, 40, 40, 40, 40, 40, 40, 40, 40, 40, 40, 40, 40, 40));
  // Only the first nine bytes of this row and of the next are compared. The other seven of each
  // are not checked here.
  EXPECT_THAT(std::vector<uint8_t>(ab + 33, ab + 33 + 9), ElementsAre(1, 1, 1, 1, 2, 2, 2, 3, 3));
  EXPECT_THAT(std::vector<uint8_t>(ab + 49, ab + 49 + 9), ElementsAre(0, 0, 0, 0, 1, 1, 1, 2, 2));

  const tiny1_b_param_table_b *b = static_cast<const tiny1_b_param_table_b *>(def.pParamTableB);
  const uint8_t *bb = reinterpret_cast<const uint8_t *>(b);
  EXPECT_THAT(std::vector<uint8_t>(bb, bb + 4), ElementsAre(100, 135, 128, 150));
  for (int i = 4; i < 36; ++i) EXPECT_EQ(bb[i], 127) << "byte " << i;
  // After 4 single values and 32 bytes of 127, the rest of the table is 16-bit values from byte 36
  // on. They are copied out so that they can be searched like a list.
  std::vector<uint16_t> rows((sizeof(*b) - 36) / 2);
  std::memcpy(rows.data(), bb + 36, rows.size() * 2);
  EXPECT_THAT(std::vector<uint16_t>(rows.begin(), rows.begin() + 13),
              ElementsAre(128, 256, 400, 400, 380, 380, 380, 380, 380, 330, 330, 330, 300));
  // Later in the first row: 290, then 270, 270, 250, 250 and the next row's 380, 380, 380, 390, 400.
  const std::vector<uint16_t> tail = {270, 270, 250, 250, 380, 380, 380, 390, 400};
  // The search starts behind the 13 values already compared. The exact place of 290 is not fixed
  // by this test, only that it occurs and that the run in tail follows somewhere after it.
  auto at290 = std::find(rows.begin() + 13, rows.end(), 290);
  ASSERT_NE(at290, rows.end());
  EXPECT_NE(std::search(at290, rows.end(), tail.begin(), tail.end()), rows.end());
}

TEST_F(ThermalTest, IspCallbacksReportNullRecords) {
  ASSERT_EQ(lib.isp->pfnRegisterCallback(0, nullptr, nullptr), 0);
  // These two messages go to standard error, so they are captured separately from the text the
  // other tests collect.
  testing::internal::CaptureStderr();
  // The two callbacks refuse a null record with different codes: the ISP's null pointer error
  // here, and a plain -1 from the register callback.
  EXPECT_EQ(host().registered.pfnGetIspDefault(0, nullptr), HI_ERR_ISP_NULL_PTR);
  EXPECT_EQ(uint32_t(HI_ERR_ISP_NULL_PTR), 0xA01C8006u);
  EXPECT_EQ(host().registered.pfnGetSnsRegInfo(0, nullptr), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[Func]:cmos_get_isp_default [Line]:24 [Info]:Null Pointer!\nnull pointer when get sns reg info!\n");
}

TEST_F(ThermalTest, SensorRegisterRecordIsZeroed) {
  ASSERT_EQ(lib.isp->pfnRegisterCallback(0, nullptr, nullptr), 0);
  ISP_SNS_REGS_INFO_S regs;
  // Filled with ones so that a word left untouched shows up as non-zero.
  std::memset(&regs, 0xFF, sizeof(regs));
  EXPECT_EQ(host().registered.pfnGetSnsRegInfo(0, &regs), 0);
  for (uint32_t w : regs.au32Word) ASSERT_EQ(w, 0u);
}

TEST_F(ThermalTest, ImagePipeCurvesAndTables) {
  const tiny1_b_ipipe &p = *lib.ipipe;
  // The default record is fetched here only for its gamma curve, which two of the image-pipe
  // curves must equal.
  ISP_CMOS_DEFAULT_S def;
  ASSERT_EQ(lib.isp->pfnRegisterCallback(0, nullptr, nullptr), 0);
  ASSERT_EQ(host().registered.pfnGetIspDefault(0, &def), 0);

  for (const tiny1_b_curve *c : {p.pstCurve0, p.pstCurve2, p.pstCurve4, p.pstCurve6, p.pstCurve7, p.pstCurve9})
    expect_curve_shape(c);
  EXPECT_THAT(std::vector<uint16_t>(p.pstCurve0->au16Value, p.pstCurve0->au16Value + 5),
              ElementsAre(0, 261, 329, 376, 413));
  // The contents are compared and not the addresses, so the curves may be separate copies. All
  // entries count, the closing 0 included.
  EXPECT_EQ(0, std::memcmp(p.pstCurve2, def.pGammaCurve, sizeof(tiny1_b_curve)));
  EXPECT_EQ(0, std::memcmp(p.pstCurve6, def.pGammaCurve, sizeof(tiny1_b_curve)));
  EXPECT_THAT(std::vector<uint16_t>(p.pstCurve7->au16Value, p.pstCurve7->au16Value + 5),
              ElementsAre(0, 12, 25, 38, 53));
  // A curve that starts with a run of zeros. The value in zeros is also the index of the first
  // entry above 0: with 19, entries 0 to 18 are 0 and entry 19 is not.
  struct Toe {
    const tiny1_b_curve *c;
    int zeros;
  } toes[] = {{p.pstCurve4, 19}, {p.pstCurve9, 28}};
  for (const Toe &t : toes) {
    for (int i = 0; i < t.zeros; ++i) EXPECT_EQ(t.c->au16Value[i], 0) << "entry " << i;
    EXPECT_GT(t.c->au16Value[t.zeros], 0);
  }
  for (const void *r : {p.pRsv1, p.pRsv3, p.pRsv5, p.pRsv8, p.pRsv10, p.pRsv14, p.pRsv15}) EXPECT_EQ(r, nullptr);

  ASSERT_NE(p.pfnTable11, nullptr);
  const void *t11 = p.pfnTable11(0);
  // Arguments 0 and 5 give the same address, so callers share one table and a change made through
  // it would be seen by all of them.
  EXPECT_EQ(t11, p.pfnTable11(5)) << "the arguments are ignored";
  ASSERT_NE(t11, nullptr);
  const uint8_t *t12 = static_cast<const uint8_t *>(p.pfnTable12(0));
  const uint8_t *t13 = static_cast<const uint8_t *>(p.pfnTable13(0));
  ASSERT_NE(t12, nullptr);
  ASSERT_NE(t13, nullptr);
  // The returned address must point to at least as many bytes as the table type has, since the
  // loop reads all of them. It stops at the first byte that is not 0.
  for (size_t i = 0; i < sizeof(tiny1_b_table_1456); ++i) ASSERT_EQ(t12[i], 0);
  for (size_t i = 0; i < sizeof(tiny1_b_table_1120); ++i) ASSERT_EQ(t13[i], 0);
}

TEST_F(ThermalTest, GainStepsAndImageDescription) {
  // The steps double from 128 at entry 0 to 8192 at entry 6, which is 128 * 64, and stay at 8192
  // through entry 15.
  EXPECT_THAT(lib.adj->as32GainStep,
              ElementsAre(128, 256, 512, 1024, 2048, 4096, 8192, 8192, 8192, 8192, 8192, 8192, 8192, 8192, 8192, 8192));
  const tiny1_b_image_desc &d = *lib.image;
  EXPECT_THAT(d.as32Flag, ElementsAre(1, 0, 0, 0, 0, 0, 1, 0, 1, 1));
  // The nested pointers are checked with a fatal assertion, because the lines after it read
  // through them.
  ASSERT_NE(d.pstPicture, nullptr);
  const tiny1_b_picture &pic = *d.pstPicture;
  EXPECT_EQ(pic.s32X, 0);
  EXPECT_EQ(pic.s32Y, 0);
  EXPECT_EQ(pic.u32Width, 256u);
  EXPECT_EQ(pic.u32Height, 192u);
  EXPECT_EQ(pic.u32OutWidth, 256u);
  EXPECT_EQ(pic.u32OutHeight, 192u);
  // The rate is a float here and an integer in u32Fps below. Both must stay at 25, the same rate
  // the configuration record holds in word 7.
  EXPECT_EQ(pic.f32Fps, 25.0f);
  ASSERT_NE(d.pstInput, nullptr);
  EXPECT_EQ(d.pstInput->u32Width, 256u);
  EXPECT_EQ(d.pstInput->u32Height, 192u);
  // The size is held in the picture, in the input and again in the description itself, so a change
  // of resolution has to be made in all three places.
  EXPECT_EQ(d.u32Width, 256u);
  EXPECT_EQ(d.u32Height, 192u);
  EXPECT_EQ(d.u32Fps, 25u);
}

}  // namespace
