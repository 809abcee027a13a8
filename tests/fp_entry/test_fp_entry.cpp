// Calling order, codes and trace lines of the exported functions and of the
// channel manager behind them.
#include <gtest/gtest.h>
#include <pthread.h>
#include <string.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "chip_memory.h"
#include "fast_sleep.h"
#include "fp_scene.h"
#include "fp_test_models.h"
#include "fp_detect/detect/detect_ctrl.h"
#include "fp_detect/global_object.h"
#include "hi_mpi_sys.h"
#include "log_lines.h"
#include "zelk_fp_detect.h"
#include "zelk_sim_mmz.h"

using namespace fp_entry_test;
using ZELK_NS::CThread;
using ZELK_NS::global_object;
using ZELK_NS::ivs_ch;
using ZELK_NS::ivs_ch_mngr;

namespace {

::testing::Environment *const kFastSleep = ::testing::AddGlobalTestEnvironment(new FastSleep);

// Module name in the trace lines of the exported functions. A call that fails deeper down prints
// its inner lines first and ends with a line of this module.
const std::string kApi = "zelk_fp_detect";
// Module name in the channel manager's trace lines. Tests that call the manager directly expect no
// line of the exported layer after it.
const std::string kMngr = "ivs_ch_mngr";
// Printed by a channel's pool thread when the channel stops.
const std::string kQuit = info("thread", "ThreadFunc", 208, "quit thread object");

// The tests look through this reference at the manager's own tables (busy, channels,
// channel_locks), to check state that the return codes alone do not show.
ivs_ch_mngr &manager() { return global_object::instance().manager; }

// A frame in chip memory, where frames come from (the image engine reads
// them by physical address): every plane the type has (3 bytes per pixel
// covers all), filled with 0x80.
struct Frame {
  // Holds the memory that the addresses in `image` point into, so the Frame has to outlive every
  // use of the pixels. In a call such as set_frame(c, Frame(64, 48).image) the temporary lives
  // until the whole expression ends, which covers the call.
  zelk_host::chip_memory block;
  hisi_image image;
  Frame(int32_t w, int32_t h, uint32_t type = IMG_GRAY) {
    // Rows are rounded up to a multiple of 16 bytes: width 64 stays 64, 1000 becomes 1008 and 1
    // becomes 16. A width of zero or less counts as 1, so the block still gets a valid size while
    // `image` keeps the odd value.
    const uint32_t stride = (static_cast<uint32_t>(w > 0 ? w : 1) + 15u) & ~15u;
    const uint32_t rows = static_cast<uint32_t>(h > 0 ? h : 1);
    // 64x48 gives 64 * 48 * 3 = 9216 bytes.
    const uint32_t bytes = stride * rows * 3;
    block = zelk_host::chip_memory(bytes);
    // gtest's ASSERT macros return from the function and so cannot be used in a constructor. A
    // failed allocation is only recorded here, which is why the fill below checks for an empty
    // block itself.
    EXPECT_EQ(block.status(), 0);
    if (!block.empty()) memset(block.data(), 0x80, bytes);
    uint8_t *pixels = block.data();
    memset(&image, 0, sizeof(image));
    image.type = type;
    image.width = w;
    image.height = h;
    image.phys[0] = block.phys32();
    // Plane 1 starts right after the rows of plane 0, and the virtual address below uses the same
    // offset. The two address sets have to agree, or the image engine and the CPU would look at
    // different bytes.
    image.phys[1] = block.phys32() + stride * rows;
    image.virt[0] = pixels;
    image.virt[1] = pixels + static_cast<size_t>(stride) * rows;
    // The packed RGB and BGR types hold three bytes per pixel in plane 0, so a row is three times
    // as long: 64 pixels give 192 bytes. The other types use the rounded width for both planes.
    image.stride[0] = image.stride[1] = type == IMG_RGB888 || type == IMG_BGR888 ? 3 * stride : stride;
  }
};

// A rule that passes the argument checks: 4 points lie within 3 to 20, and sensitivity 2 within 0
// to 4. The points themselves stay all zero, so this rule serves tests of codes and calling order,
// not of where an object is found.
fp_rule valid_rule() {
  fp_rule r;
  memset(&r, 0, sizeof(r));
  r.point_count = 4;
  r.sensitivity = 2;
  r.object_types = OBJ_PERSON;
  return r;
}

// A mask with three distinct points. Point 1 is x 11/100, y 22/100 and point 2 is x 21/100, y
// 42/100; the copy test compares against these values, so a change here has to be made there too.
fp_mask valid_mask() {
  fp_mask m;
  memset(&m, 0, sizeof(m));
  m.point_count = 3;
  for (int i = 0; i < 3; ++i) {
    m.points[i].x.numerator = static_cast<int16_t>(10 * i + 1);
    m.points[i].x.denominator = 100;
    m.points[i].y.numerator = static_cast<int16_t>(20 * i + 2);
    m.points[i].y.denominator = 100;
  }
  return m;
}

// Fixture for tests through the exported functions. They all share the one library singleton of
// the process, so each test has to start with the library uninitialised and leave it that way.
struct Entry : ::testing::Test {
  void SetUp() override {
    // A fatal failure here skips the test body, so no test runs on state left over from another
    // one.
    ASSERT_FALSE(global_object::instance().initialised);
    zelk_sim_mmz_reset();
  }
  void TearDown() override {
    // Most tests return without calling uninit, and a failed ASSERT can leave a test early, so the
    // library is shut down here whenever it still runs. Frames local to the test body are gone by
    // now, so the block count below can be compared with zero.
    if (global_object::instance().initialised) zelk_fp_detect_uninit();
    EXPECT_EQ(zelk_sim_mmz_live_blocks(nullptr, 0), 0u) << "chip memory left after uninit";
  }
  // Starts a channel and returns its number. ASSERT macros need a function returning void, so a
  // failed start is recorded as a plain failure and -1 comes back.
  int started() {
    int ch = -1;
    EXPECT_EQ(zelk_fp_detect_start(&ch), FP_OK);
    return ch;
  }
};

// One exported channel call, for the tables below.
struct Call {
  const char *name;
  // Takes the channel as its argument, so that one table can be run against numbers out of range
  // and against a valid number not in use.
  std::function<int(int channel)> run;
};

// Builds the table of channel calls with arguments that are valid apart from the channel. Two
// tests pair it by index with their own tables of line numbers, so an entry added, removed or
// moved here has to be matched in both.
std::vector<Call> channel_calls() {
  // These variables are static because the lambdas capture nothing and run after this function has
  // returned. Automatic variables could not be used in that way.
  static fp_rule rule = valid_rule();
  static fp_mask mask = valid_mask();
  static fp_result *results;
  static fp_track *tracks;
  static fp_track_info track_info;
  static int count;
  return {
      {"zelk_fp_detect_set_frame", [](int c) { return zelk_fp_detect_set_frame(c, Frame(64, 48).image); }},
      {"zelk_fp_detect_set_object_detect", [](int c) { return zelk_fp_detect_set_object_detect(c, 0, &rule); }},
      {"zelk_fp_detect_get_result_list", [](int c) { return zelk_fp_detect_get_result_list(c, &results, &count); }},
      {"zelk_fp_detect_release_result_list", [](int c) { return zelk_fp_detect_release_result_list(c, nullptr); }},
      {"zelk_fp_detect_set_mask", [](int c) { return zelk_fp_detect_set_mask(c, 0, &mask); }},
      {"zelk_fp_detect_get_track_list", [](int c) { return zelk_fp_detect_get_track_list(c, &tracks, &count); }},
      {"zelk_fp_detect_release_track_list", [](int c) { return zelk_fp_detect_release_track_list(c, nullptr); }},
      {"zelk_fp_detect_get_track_info", [](int c) { return zelk_fp_detect_get_track_info(c, 1, &track_info); }},
  };
}

// The missing init is reported ahead of other argument errors: several entries pass null pointers
// that are refused or given a meaning once the library runs, yet each gives the same code here.
TEST_F(Entry, EveryCallBeforeInitGives2WithItsTraceLine) {
  struct Case {
    const char *name;
    // The line number that the library prints in its trace. It is part of the expected text, so
    // moving code in the library means updating these tables.
    int line;
    std::function<int()> run;
  };
  fp_result *results = nullptr;
  fp_track *tracks = nullptr;
  fp_track_info track_info;
  int ch = -1;
  const std::vector<Case> cases = {
      {"zelk_fp_detect_uninit", 54, [] { return zelk_fp_detect_uninit(); }},
      {"zelk_fp_detect_start", 83, [&] { return zelk_fp_detect_start(&ch); }},
      {"zelk_fp_detect_stop", 109, [] { return zelk_fp_detect_stop(0); }},
      {"zelk_fp_detect_set_frame", 134, [] { return zelk_fp_detect_set_frame(0, Frame(8, 8).image); }},
      {"zelk_fp_detect_set_object_detect", 165, [] { return zelk_fp_detect_set_object_detect(0, 0, nullptr); }},
      {"zelk_fp_detect_get_result_list", 205, [&] { return zelk_fp_detect_get_result_list(0, &results, nullptr); }},
      {"zelk_fp_detect_release_result_list", 234, [] { return zelk_fp_detect_release_result_list(0, nullptr); }},
      {"zelk_fp_detect_set_mask", 259, [] { return zelk_fp_detect_set_mask(0, 0, nullptr); }},
      {"zelk_fp_detect_get_track_list", 288, [&] { return zelk_fp_detect_get_track_list(0, &tracks, nullptr); }},
      {"zelk_fp_detect_release_track_list", 316, [] { return zelk_fp_detect_release_track_list(0, nullptr); }},
      {"zelk_fp_detect_get_track_info", 339, [&] { return zelk_fp_detect_get_track_info(0, 1, &track_info); }},
  };
  for (const Case &c : cases) {
    // Preset to a value other than the expected code, so the check below cannot pass unless the
    // call stored its result.
    int ret = -1;
    EXPECT_EQ(captured([&] { ret = c.run(); }), trace(kApi, c.name, c.line)) << c.name;
    EXPECT_EQ(ret, FP_ERR_NOT_INIT) << c.name;
  }
  // The refused start stored no channel number.
  EXPECT_EQ(ch, -1);
}

TEST_F(Entry, VersionNeedsNoInitAndIsZelkV100) {
  fp_version v;
  // The struct is filled with a pattern first, so any byte the library leaves unwritten shows up
  // in the comparison of the whole struct below.
  memset(&v, 0xAB, sizeof(v));
  ASSERT_EQ(zelk_fp_detect_get_version(&v), FP_OK);
  fp_version expected;
  // Everything after the 4 bytes of the tag and the 6 bytes of the version has to be zero, which
  // also ends both strings.
  memset(&expected, 0, sizeof(expected));
  memcpy(expected.tag, "zelk", 4);
  memcpy(expected.version, "v1.0.0", 6);
  EXPECT_EQ(memcmp(&v, &expected, sizeof(v)), 0) << v.tag << " " << v.version;
  int ret = 0;
  // A null pointer is refused with the parameter code even though nothing was initialised; this
  // function has no init check in front of it.
  EXPECT_EQ(captured([&] { ret = zelk_fp_detect_get_version(nullptr); }), trace(kApi, "zelk_fp_detect_get_version", 68));
  EXPECT_EQ(ret, FP_ERR_PARAM);
}

TEST_F(Entry, SecondInitGives3AndKeepsTheChannels) {
  ASSERT_EQ(zelk_fp_detect_init(fp_test_models::directory()), FP_OK);
  const int ch = started();
  int ret = 0;
  // The different directory has no effect: the call is refused with one trace line, and the
  // running channel and its busy mark stay as they were.
  EXPECT_EQ(captured([&] { ret = zelk_fp_detect_init("/other"); }), trace(kApi, "zelk_fp_detect_init", 34));
  EXPECT_EQ(ret, FP_ERR_EXIST);
  EXPECT_EQ(manager().busy[ch], 1);
  // Clearing a mask slot succeeds only on a running channel, so it serves as a cheap sign of life.
  EXPECT_EQ(zelk_fp_detect_set_mask(ch, 0, nullptr), FP_OK) << "the channel still runs";
}

TEST_F(Entry, StartWithNullGives8) {
  ASSERT_EQ(zelk_fp_detect_init(fp_test_models::directory()), FP_OK);
  int ret = 0;
  EXPECT_EQ(captured([&] { ret = zelk_fp_detect_start(nullptr); }), trace(kApi, "zelk_fp_detect_start", 88));
  EXPECT_EQ(ret, FP_ERR_PARAM);
  // The null pointer is refused before a number is taken, so the first slot is still free.
  EXPECT_EQ(manager().busy[0], 0);
}

TEST_F(Entry, ChannelsMinus1And64Give9) {
  ASSERT_EQ(zelk_fp_detect_init(fp_test_models::directory()), FP_OK);
  // Trace line of the range check in each function, in the order of channel_calls().
  const std::vector<std::pair<const char *, int>> lines = {
      {"zelk_fp_detect_set_frame", 141},          {"zelk_fp_detect_set_object_detect", 171},
      {"zelk_fp_detect_get_result_list", 216},    {"zelk_fp_detect_release_result_list", 240},
      {"zelk_fp_detect_set_mask", 265},           {"zelk_fp_detect_get_track_list", 294},
      {"zelk_fp_detect_release_track_list", 322}, {"zelk_fp_detect_get_track_info", 345},
  };
  const std::vector<Call> calls = channel_calls();
  // The loop below indexes both tables with one counter, so unequal sizes have to end the test
  // here instead of reading past the shorter table.
  ASSERT_EQ(calls.size(), lines.size());
  // The numbers just outside the valid range 0 to 63 on both sides, and the most negative int.
  // Each gives only the exported function's own line: the manager is not reached.
  for (int channel : {-1, 64, static_cast<int>(0x80000000u)}) {
    for (size_t i = 0; i < calls.size(); ++i) {
      int ret = 0;
      EXPECT_EQ(captured([&] { ret = calls[i].run(channel); }), trace(kApi, lines[i].first, lines[i].second))
          << calls[i].name << " " << channel;
      EXPECT_EQ(ret, FP_ERR_CHANNEL) << calls[i].name << " " << channel;
    }
    int ret = 0;
    // Stop is not in channel_calls() because it differs from the other calls on an unused number,
    // where it succeeds; out of range it fails just as they do.
    EXPECT_EQ(captured([&] { ret = zelk_fp_detect_stop(channel); }), trace(kApi, "zelk_fp_detect_stop", 115));
    EXPECT_EQ(ret, FP_ERR_CHANNEL);
  }
}

TEST_F(Entry, UnusedChannelGives4AndStoppingItGives0) {
  ASSERT_EQ(zelk_fp_detect_init(fp_test_models::directory()), FP_OK);
  // `op` and `not_busy` describe the manager's trace line, `api` the exported function's line that
  // follows it. The manager's name for an operation can differ from the exported one, as with
  // PersonDetectYuv420 for set_frame.
  struct Lines {
    const char *op;
    int not_busy;
    int api;
  };
  const std::vector<Lines> lines = {
      {"PersonDetectYuv420", 137, 154}, {"set_object_detect", 177, 193},  {"get_result_list", 201, 222},
      {"release_result_list", 225, 246}, {"set_mask", 248, 277},           {"get_track_list", 270, 305},
      {"release_track_list", 292, 328},  {"get_track_info", 315, 355},
  };
  const std::vector<Call> calls = channel_calls();
  for (size_t i = 0; i < calls.size(); ++i) {
    int ret = 0;
    // Channel 5 is in range but was not started. The expected text is two lines from the inside
    // out: first the manager finds the number unused, then the exported function reports the code
    // it got back.
    EXPECT_EQ(captured([&] { ret = calls[i].run(5); }),
              trace(kMngr, lines[i].op, lines[i].not_busy) + trace(kApi, calls[i].name, lines[i].api))
        << calls[i].name;
    EXPECT_EQ(ret, FP_ERR_NOT_STARTED) << calls[i].name;
  }
  // The number's lock exists from init on, so the stop takes it quietly; the
  // manager's line says there was nothing to stop.
  int ret = -1;
  EXPECT_EQ(captured([&] { ret = zelk_fp_detect_stop(5); }), trace(kMngr, "Stop", 127));
  EXPECT_EQ(ret, FP_OK);
  EXPECT_EQ(manager().busy[5], 0);
}

TEST_F(Entry, SixtyFourChannelsInOrderThen11ThenTheFreedNumber) {
  ASSERT_EQ(zelk_fp_detect_init(fp_test_models::directory()), FP_OK);
  for (int i = 0; i < FP_MAX_CHANNELS; ++i) ASSERT_EQ(started(), i);
  int ch = 1234;
  int ret = 0;
  // The 65th start. The expected order shows how a start proceeds: the channel object and its pool
  // thread already run when no number can be found, so the quit line of that thread appears
  // between the manager's line and the exported function's line.
  EXPECT_EQ(captured([&] { ret = zelk_fp_detect_start(&ch); }),
            trace("handle_dispather", "CreateHandle", 87) + trace(kMngr, "Start", 76) + kQuit +
                trace(kApi, "zelk_fp_detect_start", 97))
      << "the new channel is stopped before the start fails";
  EXPECT_EQ(ret, FP_ERR_NO_CHANNEL);
  EXPECT_EQ(ch, 1234) << "a failed start leaves *channel unchanged";
  EXPECT_EQ(captured([] { EXPECT_EQ(zelk_fp_detect_stop(7), FP_OK); }), kQuit);
  // After a stop the object is gone and the number is closed, but its lock remains, because other
  // threads may still be calling in with this number.
  EXPECT_EQ(manager().channels[7], nullptr);
  EXPECT_TRUE(manager().channel_locks[7].IsCreated()) << "the lock outlives the channel";
  EXPECT_FALSE(manager().is_open(7));
  // The other 63 numbers are in use, so the freed one is the only one a start can give. The same
  // holds for number 3 below.
  EXPECT_EQ(started(), 7);
  EXPECT_EQ(zelk_fp_detect_stop(3), FP_OK);
  EXPECT_EQ(started(), 3);
}

TEST_F(Entry, UninitStopsEveryChannelAndInitStartsOver) {
  ASSERT_EQ(zelk_fp_detect_init(fp_test_models::directory()), FP_OK);
  for (int i = 0; i < FP_MAX_CHANNELS; ++i) ASSERT_EQ(started(), i);
  for (int i = 0; i < FP_MAX_CHANNELS; ++i) {
    // Leaves the first, one middle and the last number running, so uninit has to go through the
    // whole table, gaps included, to find them.
    if (i != 0 && i != 5 && i != 63) {
      ASSERT_EQ(zelk_fp_detect_stop(i), FP_OK);
    }
  }
  // A frame makes each remaining channel allocate its buffers in chip memory, so the check after
  // uninit covers those blocks as well as the models.
  for (int ch : {0, 5, 63}) ASSERT_EQ(zelk_fp_detect_set_frame(ch, Frame(640, 480, IMG_YVU420SP).image), FP_OK);
  EXPECT_GT(zelk_sim_mmz_live_blocks(nullptr, 0), 0u);
  // One quit line for each of the three running channels and nothing for the 61 stopped ones.
  EXPECT_EQ(captured([] { EXPECT_EQ(zelk_fp_detect_uninit(), FP_OK); }), kQuit + kQuit + kQuit);
  EXPECT_FALSE(global_object::instance().initialised);
  for (int i = 0; i < FP_MAX_CHANNELS; ++i) {
    EXPECT_EQ(manager().busy[i], 0) << i;
    EXPECT_EQ(manager().channels[i], nullptr) << i;
    EXPECT_FALSE(manager().channel_locks[i].IsCreated()) << i;
  }
  EXPECT_FALSE(manager().lock.IsCreated());
  EXPECT_EQ(zelk_sim_mmz_live_blocks(nullptr, 0), 0u);
  int ret = -1;
  const std::string out = captured([&] { ret = zelk_fp_detect_init(fp_test_models::directory()); });
  EXPECT_EQ(ret, FP_OK);
  // A lock still created would make init print a trace line and fail, as the manager's own test of
  // a second Init shows. Empty output therefore means that every lock was closed.
  EXPECT_EQ(out, "") << "no CreateMutex failed after a clean uninit";
  EXPECT_EQ(started(), 0);
}

// Each case breaks one argument while the channel is started and valid, so the code can only come
// from that argument's check. Every refusal has to end in the exported function with a single
// trace line.
TEST_F(Entry, ArgumentChecksRefuseBeforeAnyWork) {
  ASSERT_EQ(zelk_fp_detect_init(fp_test_models::directory()), FP_OK);
  const int ch = started();
  struct Case {
    const char *what;
    const char *func;
    int line;
    std::function<int()> run;
  };
  fp_rule rule = valid_rule();
  fp_mask mask = valid_mask();
  // Changes only the two checked fields of a valid rule. Accepted are 3 to 20 points and a
  // sensitivity of 0 to 4; the cases use 2 and 21 points, and 5 and -1.
  auto rule_with = [](int points, int sensitivity) {
    fp_rule r = valid_rule();
    r.point_count = points;
    r.sensitivity = sensitivity;
    return r;
  };
  // Masks are limited to 3 or 4 points, so 2 and 5 are the nearest refused counts.
  auto mask_with = [](uint32_t points) {
    fp_mask m = valid_mask();
    m.point_count = points;
    return m;
  };
  // Starts from a valid frame and spoils its size or its first plane. The Frame ends with this
  // lambda, so the returned image suits only calls that are refused before any pixel is read.
  auto frame_with = [](int32_t w, int32_t h, bool plane) {
    Frame f(64, 48);
    f.image.width = w;
    f.image.height = h;
    if (!plane) f.image.virt[0] = nullptr;
    return f.image;
  };
  const char *sf = "zelk_fp_detect_set_frame";
  const char *so = "zelk_fp_detect_set_object_detect";
  const char *sm = "zelk_fp_detect_set_mask";
  const std::vector<Case> cases = {
      {"width 0", sf, 147, [&] { return zelk_fp_detect_set_frame(ch, frame_with(0, 48, true)); }},
      {"height 0", sf, 147, [&] { return zelk_fp_detect_set_frame(ch, frame_with(64, 0, true)); }},
      {"negative width", sf, 147, [&] { return zelk_fp_detect_set_frame(ch, frame_with(-64, 48, true)); }},
      {"negative height", sf, 147, [&] { return zelk_fp_detect_set_frame(ch, frame_with(64, -2, true)); }},
      {"no plane 0", sf, 147, [&] { return zelk_fp_detect_set_frame(ch, frame_with(64, 48, false)); }},
      {"area 4", so, 177, [&] { return zelk_fp_detect_set_object_detect(ch, 4, &rule); }},
      {"area -1", so, 177, [&] { return zelk_fp_detect_set_object_detect(ch, -1, &rule); }},
      {"2 points", so, 186, [&] { fp_rule r = rule_with(2, 0); return zelk_fp_detect_set_object_detect(ch, 0, &r); }},
      {"21 points", so, 186, [&] { fp_rule r = rule_with(21, 0); return zelk_fp_detect_set_object_detect(ch, 0, &r); }},
      {"INT_MIN points", so, 186,
       [&] { fp_rule r = rule_with(static_cast<int>(0x80000000u), 0); return zelk_fp_detect_set_object_detect(ch, 0, &r); }},
      {"sensitivity 5", so, 186, [&] { fp_rule r = rule_with(3, 5); return zelk_fp_detect_set_object_detect(ch, 0, &r); }},
      {"sensitivity -1", so, 186, [&] { fp_rule r = rule_with(3, -1); return zelk_fp_detect_set_object_detect(ch, 0, &r); }},
      {"mask index 4", sm, 271, [&] { return zelk_fp_detect_set_mask(ch, 4, &mask); }},
      {"mask index -1", sm, 271, [&] { return zelk_fp_detect_set_mask(ch, -1, nullptr); }},
      {"mask of 5 points", sm, 271, [&] { fp_mask m = mask_with(5); return zelk_fp_detect_set_mask(ch, 0, &m); }},
      {"mask of 2 points", sm, 271, [&] { fp_mask m = mask_with(2); return zelk_fp_detect_set_mask(ch, 0, &m); }},
      {"null result list", "zelk_fp_detect_get_result_list", 210,
       [&] { return zelk_fp_detect_get_result_list(ch, nullptr, nullptr); }},
      {"null track list", "zelk_fp_detect_get_track_list", 299,
       [&] { return zelk_fp_detect_get_track_list(ch, nullptr, nullptr); }},
  };
  for (const Case &c : cases) {
    int ret = 0;
    EXPECT_EQ(captured([&] { ret = c.run(); }), trace(kApi, c.func, c.line)) << c.what;
    EXPECT_EQ(ret, FP_ERR_PARAM) << c.what;
  }
  // The channel's frame width is still zero, as before its first frame.
  EXPECT_EQ(manager().channels[ch]->frame_width(), 0) << "no refused frame reached the channel";
  fp_track_info info;
  int ret = 0;
  // Unlike the cases above, a bad id or a null output pointer for get_track_info gives the
  // parameter code without any trace line, so these two calls stay outside the table.
  EXPECT_EQ(captured([&] { ret = zelk_fp_detect_get_track_info(ch, -1, &info); }), "");
  EXPECT_EQ(ret, FP_ERR_PARAM);
  EXPECT_EQ(captured([&] { ret = zelk_fp_detect_get_track_info(ch, 1, nullptr); }), "");
  EXPECT_EQ(ret, FP_ERR_PARAM);
  // The limits themselves pass.
  for (auto pc : {std::make_pair(3, 4), std::make_pair(20, 0)}) {
    // The two pairs cover both ends of both ranges in two calls: 3 points with sensitivity 4, then
    // 20 points with sensitivity 0. Area 3 and mask slot 3 are the highest indexes allowed.
    fp_rule r = rule_with(pc.first, pc.second);
    EXPECT_EQ(zelk_fp_detect_set_object_detect(ch, 3, &r), FP_OK) << pc.first;
  }
  fp_mask four = mask_with(4);
  EXPECT_EQ(zelk_fp_detect_set_mask(ch, 3, &four), FP_OK);
}

TEST_F(Entry, RuleAreasSetAndClearedAndClearingWithoutRuleGives4) {
  ASSERT_EQ(zelk_fp_detect_init(fp_test_models::directory()), FP_OK);
  const int ch = started();
  // The failure passes through four layers, each adding its line on the way out: do_rule, the
  // channel's set_object_detect, the manager, and the exported function.
  const std::string without_rule = trace("ivs_ch", "do_rule", 407) + trace("ivs_ch", "set_object_detect", 440) +
                                   trace(kMngr, "set_object_detect", 189) +
                                   trace(kApi, "zelk_fp_detect_set_object_detect", 193);
  int ret = 0;
  // A null rule means clearing the area. With no rule set on the channel there is nothing to
  // clear, and the code is the one also used for a channel not started, although this channel
  // runs.
  EXPECT_EQ(captured([&] { ret = zelk_fp_detect_set_object_detect(ch, 0, nullptr); }), without_rule);
  EXPECT_EQ(ret, FP_ERR_NOT_STARTED);
  fp_rule rule = valid_rule();
  EXPECT_EQ(zelk_fp_detect_set_object_detect(ch, 1, &rule), FP_OK);
  EXPECT_EQ(zelk_fp_detect_set_object_detect(ch, 2, &rule), FP_OK);
  // Clearing area 1 leaves area 2 set, so the next clear succeeds as well. With both gone the
  // channel is back where it began, and one more clear fails with the same four lines as the
  // first.
  EXPECT_EQ(zelk_fp_detect_set_object_detect(ch, 1, nullptr), FP_OK);
  EXPECT_EQ(zelk_fp_detect_set_object_detect(ch, 2, nullptr), FP_OK) << "the last area";
  EXPECT_EQ(captured([&] { ret = zelk_fp_detect_set_object_detect(ch, 2, nullptr); }), without_rule);
  EXPECT_EQ(ret, FP_ERR_NOT_STARTED);
}

TEST_F(Entry, MaskIsCopiedAndANullMaskClearsTheSlot) {
  ASSERT_EQ(zelk_fp_detect_init(fp_test_models::directory()), FP_OK);
  const int ch = started();
  fp_mask mask = valid_mask();
  ASSERT_EQ(zelk_fp_detect_set_mask(ch, 2, &mask), FP_OK);
  // Spoils the caller's point after the call. If the channel had kept only a pointer, the slot
  // would now read 0x5555 where 11 is expected.
  memset(&mask.points[1], 0x55, sizeof(cordi));
  // A reference into the channel, not a copy, so the comparison after the clearing call below sees
  // the changed slot.
  const fp_mask &slot = manager().channels[ch]->mask(2);
  EXPECT_EQ(slot.point_count, 3u);
  EXPECT_EQ(slot.points[1].x.numerator, 11) << "the channel keeps its own copy";
  EXPECT_EQ(slot.points[2].y.denominator, 100);
  ASSERT_EQ(zelk_fp_detect_set_mask(ch, 2, nullptr), FP_OK);
  const fp_mask zero = {};
  // Compares the whole struct, so the points have to be zeroed along with the count.
  EXPECT_EQ(memcmp(&slot, &zero, sizeof(zero)), 0);
}

TEST_F(Entry, ListsBeforeAnyFrameAreEmptyAndStaleReleasesAreTraced) {
  ASSERT_EQ(zelk_fp_detect_init(fp_test_models::directory()), FP_OK);
  const int ch = started();
  // Starts out as a non-null pointer on purpose: the call has to store null itself for an empty
  // list. `tracks` further down is prepared in the same way.
  fp_result *results = reinterpret_cast<fp_result *>(&results);
  int count = -1;
  EXPECT_EQ(captured([&] { EXPECT_EQ(zelk_fp_detect_get_result_list(ch, &results, &count), FP_OK); }), "");
  EXPECT_EQ(results, nullptr);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(zelk_fp_detect_get_result_list(ch, &results, nullptr), FP_OK) << "count is optional";

  fp_result stale;
  // A result list that is not the channel's current one is reported with a trace line, yet the
  // call still returns FP_OK. Releasing null is quiet.
  EXPECT_EQ(captured([&] { EXPECT_EQ(zelk_fp_detect_release_result_list(ch, &stale), FP_OK); }),
            trace("ivs_ch", "release_result_list", 525));
  EXPECT_EQ(captured([&] { EXPECT_EQ(zelk_fp_detect_release_result_list(ch, nullptr), FP_OK); }), "");

  fp_track *tracks = reinterpret_cast<fp_track *>(&tracks);
  count = -1;
  EXPECT_EQ(zelk_fp_detect_get_track_list(ch, &tracks, &count), FP_OK);
  EXPECT_EQ(tracks, nullptr);
  EXPECT_EQ(count, 0);
  // A node that never came from the pool is reported and not read: the walk
  // ends there, so the node it seems to lead to is never reached.
  fp_track foreign[2];
  foreign[0].next = &foreign[1];
  foreign[1].next = nullptr;
  EXPECT_EQ(captured([&] { EXPECT_EQ(zelk_fp_detect_release_track_list(ch, &foreign[0]), FP_OK); }),
            invalid_object(&foreign[0]));

  fp_track_info info;
  int ret = 0;
  // The channel runs but has no track 7. The manager reports the miss and the exported function
  // adds its line, in contrast to the quiet refusal of an invalid id.
  EXPECT_EQ(captured([&] { ret = zelk_fp_detect_get_track_info(ch, 7, &info); }),
            trace(kMngr, "get_track_info", 327) + trace(kApi, "zelk_fp_detect_get_track_info", 355));
  EXPECT_EQ(ret, FP_ERR_NOT_FOUND);
}

// A track list given back twice: its first node is free again, and its
// stale `next` leads to a node the pool has since handed out in a newer
// list. The release refuses the free node without following it, so the
// newer list keeps its node.
TEST_F(Entry, AReleasedTrackListGivenBackAgainLeavesANewerListAlone) {
  ASSERT_EQ(zelk_fp_detect_init(fp_test_models::directory()), FP_OK);
  const int ch = started();
  // Draws one green figure, or two well apart, so the detector yields one track or two.
  auto persons = [](bool second) {
    zelk_test_networks::picture pic(320, 240);
    pic.fill(40, 40, 40, 94, zelk_test_networks::kGreen);
    if (second) pic.fill(200, 40, 40, 94, zelk_test_networks::kGreen);
    return pic;
  };
  fp_scene::frame two(persons(true), IMG_YVU420SP), one(persons(false), IMG_YVU420SP);
  ASSERT_EQ(zelk_fp_detect_set_frame(ch, two.image()), FP_OK);
  fp_track *old_list = nullptr;
  int count = 0;
  ASSERT_EQ(zelk_fp_detect_get_track_list(ch, &old_list, &count), FP_OK);
  ASSERT_EQ(count, 2);
  // Saved before the release, since the list may not be read once its nodes are back in the pool.
  fp_track *const second = old_list->next;
  EXPECT_EQ(captured([&] { EXPECT_EQ(zelk_fp_detect_release_track_list(ch, old_list), FP_OK); }), "");
  // The last node given back is the next one handed out.
  ASSERT_EQ(zelk_fp_detect_set_frame(ch, one.image()), FP_OK);
  fp_track *newer = nullptr;
  ASSERT_EQ(zelk_fp_detect_get_track_list(ch, &newer, &count), FP_OK);
  ASSERT_EQ(count, 1);
  // The premise of the test: the node behind the old list's first one is now in use again. Without
  // this the second release could not do any harm, and the test would prove nothing.
  ASSERT_EQ(newer, second);
  ZELK_NS::memory_pool &pool = manager().channels[ch]->pool();
  // Counted while the newer list is out. The count has to stay the same across the repeated
  // release and rise by exactly one when the newer list is given back.
  const size_t free_nodes = pool.free_count(ZELK_NS::memory_pool::kTrackNode);
  EXPECT_EQ(captured([&] { EXPECT_EQ(zelk_fp_detect_release_track_list(ch, old_list), FP_OK); }),
            invalid_object(old_list));
  // Had the release followed the old `next`, this node would have gone back to the pool while the
  // caller still holds it, and a later frame could have overwritten it.
  EXPECT_TRUE(pool.handed_out(ZELK_NS::memory_pool::kTrackNode, newer)) << "the newer list keeps its node";
  EXPECT_EQ(pool.free_count(ZELK_NS::memory_pool::kTrackNode), free_nodes);
  EXPECT_EQ(captured([&] { EXPECT_EQ(zelk_fp_detect_release_track_list(ch, newer), FP_OK); }), "");
  EXPECT_EQ(pool.free_count(ZELK_NS::memory_pool::kTrackNode), free_nodes + 1);
}

TEST_F(Entry, FrameSizeDecidesTheHalvings) {
  struct Case {
    int32_t w, h;
    // The number of halvings. The expected sizes are the frame's sides shifted right by this and
    // rounded down to even numbers: 481x10 with shift 1 gives 240x5, which becomes 240x4, and 1x1
    // with shift 0 becomes 0x0.
    int shift;
    int32_t aw, ah;
  };
  const std::vector<Case> cases = {
      {1920, 1080, 2, 480, 270}, {640, 480, 1, 320, 240}, {480, 480, 0, 480, 480},
      {1000, 1001, 2, 250, 250}, {481, 10, 1, 240, 4},    {3840, 2160, 3, 480, 270},
      {1, 1, 0, 0, 0},
  };
  for (const Case &c : cases) {
    // The outputs are preset to -1 so that values left unwritten cannot match the table.
    int s = -1;
    int32_t aw = -1, ah = -1;
    ASSERT_EQ(ivs_ch::analysis_size(c.w, c.h, &s, &aw, &ah), 0) << c.w << "x" << c.h;
    EXPECT_EQ(s, c.shift) << c.w << "x" << c.h;
    EXPECT_EQ(aw, c.aw) << c.w << "x" << c.h;
    EXPECT_EQ(ah, c.ah) << c.w << "x" << c.h;
  }
  int s = -1;
  int32_t aw = -1, ah = -1;
  // Three halvings are the most allowed: 3840 / 8 = 480 still fits, while 3848 / 8 = 481 is one
  // too many. The call after it tries the largest int for both sides.
  EXPECT_EQ(ivs_ch::analysis_size(3848, 2160, &s, &aw, &ah), FP_ERR_FRAME_SIZE);
  EXPECT_EQ(ivs_ch::analysis_size(0x7fffffff, 0x7fffffff, &s, &aw, &ah), FP_ERR_FRAME_SIZE);
  EXPECT_EQ(s, -1) << "nothing stored on refusal";

  ASSERT_EQ(zelk_fp_detect_init(fp_test_models::directory()), FP_OK);
  const int ch = started();
  ASSERT_EQ(zelk_fp_detect_set_frame(ch, Frame(3840, 2160, IMG_YVU420SP).image), FP_OK);
  // The same limit reached through the exported call: the largest width passes with shift 3, and
  // the wider frame below is refused inside the channel's preprocess step, with one line from each
  // layer above it.
  EXPECT_EQ(manager().channels[ch]->scale_shift(), 3);
  int ret = 0;
  EXPECT_EQ(captured([&] { ret = zelk_fp_detect_set_frame(ch, Frame(3848, 2160).image); }),
            trace("ivs_ch", "preprocess", 206) + trace("ivs_ch", "detect", 122) +
                trace(kMngr, "PersonDetectYuv420", 150) + trace(kApi, "zelk_fp_detect_set_frame", 154));
  EXPECT_EQ(ret, FP_ERR_FRAME_SIZE);
}

TEST_F(Entry, ChipMemoryGrowsOnlyAndAnAllocationFailureStopsTheCycle) {
  ASSERT_EQ(zelk_fp_detect_init(fp_test_models::directory()), FP_OK);
  // The models stay loaded until uninit; the channels' own blocks go at stop.
  const uint32_t model_blocks = zelk_sim_mmz_live_blocks(nullptr, 0);
  const int ch = started();
  Frame big(1920, 1080, IMG_YVU420SP);
  Frame small(640, 480);
  zelk_sim_mmz_reset();  // count the cycles' allocations, not those of init, start and the frames
  ASSERT_EQ(zelk_fp_detect_set_frame(ch, big.image), FP_OK);
  zelk_sim_mmz_counters c;
  zelk_sim_mmz_get_counters(&c);
  // The first cycle allocates one block for each of the two buffers, both of them cached. Later
  // cycles reuse them as long as they are large enough, so the counters below must not move.
  EXPECT_EQ(c.allocs, 2u) << "work and analysis buffers";
  EXPECT_EQ(c.allocs_cached, 2u);
  ASSERT_EQ(zelk_fp_detect_set_frame(ch, big.image), FP_OK);
  ASSERT_EQ(zelk_fp_detect_set_frame(ch, small.image), FP_OK);
  zelk_sim_mmz_get_counters(&c);
  EXPECT_EQ(c.allocs, 2u) << "the same or a smaller size allocates nothing";

  // A fresh channel is needed for the failure, because the first one already holds its buffers and
  // would not allocate again for the same frame.
  const int other = started();
  zelk_sim_mmz_fail_alloc(1, -1);
  int ret = 0;
  const std::string out = captured([&] { ret = zelk_fp_detect_set_frame(other, big.image); });
  // Only the end of the output is compared, since the memory holder prints a line of its own
  // first. These lines follow the error from the buffer's init up to the exported function.
  const std::string tail = trace("hisi/hisi_mmz_mem", "init", 65) + trace("ivs_ch", "detect", 122) +
                           trace(kMngr, "PersonDetectYuv420", 150) + trace(kApi, "zelk_fp_detect_set_frame", 154);
  // Keeps the subtraction below from wrapping around: both sizes are unsigned, so output shorter
  // than the tail would give a huge start position.
  ASSERT_GE(out.size(), tail.size()) << out;
  EXPECT_EQ(out.substr(out.size() - tail.size()), tail) << "after the memory holder's own line:\n" << out;
  EXPECT_EQ(ret, FP_ERR_FAIL);
  // The failed cycle did not stop the channel. Its number is still in use and has to be stopped
  // like any other.
  EXPECT_EQ(zelk_fp_detect_stop(other), FP_OK);
  EXPECT_EQ(zelk_fp_detect_stop(ch), FP_OK);
  EXPECT_EQ(zelk_sim_mmz_live_blocks(nullptr, 0), model_blocks + 2) << "stop gives the chip memory back (the two frames stay)";
}

// Stands in for pthread_create: it starts no thread and returns a non-zero code, which is how
// pthread_create signals failure.
int failing_create(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *) { return 11; }

TEST_F(Entry, AChannelWhoseThreadCannotStartLeavesTheNumberFree) {
  ASSERT_EQ(zelk_fp_detect_init(fp_test_models::directory()), FP_OK);
  // set_hooks replaces both hooks at once, so the short sleep has to be passed again here and when
  // the hook is taken back. A null first argument brings back normal thread creation, which the
  // last start of this test relies on.
  CThread::set_hooks(failing_create, one_ms_sleep);
  int ch = 99;
  int ret = 0;
  const std::string out = captured([&] { ret = zelk_fp_detect_start(&ch); });
  CThread::set_hooks(nullptr, one_ms_sleep);
  // The lines run from the thread's own message up through the pool, the channel and the manager
  // to the exported function. No line of CreateHandle appears: the failure comes before a number
  // is taken.
  EXPECT_EQ(out, info("thread", "Start", 104, "pthread_create failed") + trace("memory_pool", "init_pool", 46) +
                     trace("ivs_ch", "start", 52) + trace(kMngr, "Start", 66) + trace(kApi, "zelk_fp_detect_start", 97));
  EXPECT_EQ(ret, FP_ERR_FAIL);
  EXPECT_EQ(ch, 99);
  EXPECT_EQ(manager().busy[0], 0);
  EXPECT_EQ(started(), 0);
}

// The manager on its own, outside the library singleton.
struct Manager : ::testing::Test {
  // gtest builds a new fixture object for each test, so every test gets its own manager, not yet
  // initialised.
  ivs_ch_mngr m;
  // Channels start their detectors, which need the models loaded.
  void SetUp() override { ASSERT_EQ(ZELK_NS::detect_ctrl::init(fp_test_models::directory()), 0); }
  void TearDown() override {
    // The channels go first, because their detectors use the models that the next line unloads.
    m.Uninit();
    ZELK_NS::detect_ctrl::uninit();
  }
};

TEST_F(Manager, InitWithTheLockStillCreatedReturns1) {
  ASSERT_EQ(m.Init(), 0);
  EXPECT_EQ(m.count, FP_MAX_CHANNELS);
  int ret = 0;
  // The second Init finds the manager's lock already created. The mutex, the handle table and the
  // manager each print a line, and the result is 1 instead of an FP code.
  EXPECT_EQ(captured([&] { ret = m.Init(); }), trace("mutex", "Create", 38) +
                                                   info("handle_dispather", "Init", 45, "CreateMutex failed ") +
                                                   trace(kMngr, "Init", 24));
  EXPECT_EQ(ret, 1);
}

TEST_F(Manager, HandleTableRangeChecksAndAFullTable) {
  // The table's count starts at 128 and is set to 64 by Init, so the range checks below are tested
  // only after Init.
  EXPECT_EQ(m.count, 128) << "before Init";
  ASSERT_EQ(m.Init(), 0);
  bool busy = true;
  // An out-of-range number is reported and counts as not busy; -1 and 64 are the nearest ones
  // outside 0 to 63.
  EXPECT_EQ(captured([&] { busy = m.IsHandleBusy(-1); }), trace("handle_dispather", "IsHandleBusy", 110));
  EXPECT_FALSE(busy);
  EXPECT_EQ(captured([&] { busy = m.IsHandleBusy(64); }), trace("handle_dispather", "IsHandleBusy", 110));
  EXPECT_FALSE(busy);
  EXPECT_EQ(captured([&] { m.DestroyHandle(64); }), trace("handle_dispather", "DestroyHandle", 98));
  int h = -1;
  ASSERT_EQ(m.CreateHandle(&h), 0);
  EXPECT_EQ(h, 0);
  EXPECT_TRUE(m.IsHandleBusy(0));
  m.DestroyHandle(0);
  EXPECT_FALSE(m.IsHandleBusy(0));
  // An empty range makes CreateHandle find no free number, which tests the full-table path without
  // starting 64 channels.
  m.count = 0;
  int ret = 0;
  EXPECT_EQ(captured([&] { ret = m.CreateHandle(&h); }), trace("handle_dispather", "CreateHandle", 87));
  EXPECT_EQ(ret, FP_ERR_NO_CHANNEL);
  // Restored because TearDown still runs Uninit on this manager.
  m.count = FP_MAX_CHANNELS;
}

TEST_F(Manager, TheNumberLocksLiveFromInitToUninit) {
  for (int i = 0; i < FP_MAX_CHANNELS; ++i) ASSERT_FALSE(m.channel_locks[i].IsCreated()) << i;
  ASSERT_EQ(m.Init(), 0);
  for (int i = 0; i < FP_MAX_CHANNELS; ++i) ASSERT_TRUE(m.channel_locks[i].IsCreated()) << i;
  int h = -1;
  // An ASSERT inside a lambda leaves only the lambda, so a failure in here is recorded but the
  // checks below still run. The same goes for the other captured calls in these tests.
  std::string out = captured([&] {
    ASSERT_EQ(m.Start(&h), 0);
    ASSERT_EQ(m.Stop(h), 0);
    ASSERT_EQ(m.Start(&h), 0);
  });
  // The single stop accounts for the only line. Any lock created twice would have added a trace
  // line from the mutex.
  EXPECT_EQ(out, kQuit) << "no lock is created or closed by a start or a stop";
  EXPECT_EQ(h, 0);
  EXPECT_TRUE(m.is_open(0));
  EXPECT_TRUE(m.channel_locks[0].IsCreated());
  // A second Init changes nothing: the channel runs on under its lock.
  captured([&] { EXPECT_EQ(m.Init(), 1); });
  EXPECT_TRUE(m.is_open(0));
  EXPECT_EQ(m.set_mask(0, 1, nullptr), 0);
  // Uninit stops the one running channel itself, hence one quit line, before the locks are closed.
  EXPECT_EQ(captured([&] { m.Uninit(); }), kQuit);
  for (int i = 0; i < FP_MAX_CHANNELS; ++i) EXPECT_FALSE(m.channel_locks[i].IsCreated()) << i;
  EXPECT_FALSE(m.lock.IsCreated());
  // Init after Uninit creates them again, quietly.
  EXPECT_EQ(captured([&] { EXPECT_EQ(m.Init(), 0); }), "");
  for (int i = 0; i < FP_MAX_CHANNELS; ++i) EXPECT_TRUE(m.channel_locks[i].IsCreated()) << i;
}

// The pool thread's sleep slices, held while `g_hold` is set: a Stop that
// joins the thread then waits between closing the number and freeing it.
std::atomic<bool> g_hold(false);
// Runs in the pool thread while the test thread changes `g_hold`, which is why the flag is atomic.
void held_sleep(int) {
  while (g_hold.load()) one_ms_sleep(1);
  // With the hold released the hook still sleeps a slice like one_ms_sleep, so the pool thread
  // does not spin.
  one_ms_sleep(1);
}

// A call that takes the number's lock after a Stop took the channel, while
// the number is still marked busy, goes as on a number not in use: 4 and the
// not-in-use line, never the missing-channel code.
TEST_F(Manager, ACallThatFindsTheNumberStoppedUnderItsLockGives4) {
  ASSERT_EQ(m.Init(), 0);
  // Installed, with the hold set, before the channel starts, so its pool thread sleeps in
  // held_sleep from the beginning.
  CThread::set_hooks(nullptr, held_sleep);
  g_hold.store(true);
  int h = -1;
  captured([&] { ASSERT_EQ(m.Start(&h), 0); });
  // Stop has to run in a thread of its own: it joins the pool thread and so cannot return until
  // the hold is released further down.
  std::thread stopper([&] { m.Stop(h); });
  while (m.is_open(h)) std::this_thread::yield();
  // The state under test: the number is closed but still marked busy. A call therefore passes the
  // busy check and learns only under the lock that the channel is gone.
  ASSERT_TRUE(m.IsHandleBusy(h)) << "the stop waits for the pool thread before it frees the number";
  Frame frame(64, 48);
  fp_result *results = nullptr;
  fp_track *tracks = nullptr;
  fp_track_info track_info;
  struct Case {
    const char *op;
    int line;
    std::function<int()> run;
  };
  const std::vector<Case> cases = {
      {"PersonDetectYuv420", 137, [&] { return m.PersonDetectYuv420(h, frame.image); }},
      {"set_object_detect", 177, [&] { return m.set_object_detect(h, 0, nullptr); }},
      {"get_result_list", 201, [&] { return m.get_result_list(h, &results, nullptr); }},
      {"release_result_list", 225, [&] { return m.release_result_list(h, nullptr); }},
      {"set_mask", 248, [&] { return m.set_mask(h, 0, nullptr); }},
      {"get_track_list", 270, [&] { return m.get_track_list(h, &tracks, nullptr); }},
      {"release_track_list", 292, [&] { return m.release_track_list(h, nullptr); }},
      {"get_track_info", 315, [&] { return m.get_track_info(h, 1, &track_info); }},
  };
  for (const Case &c : cases) {
    int ret = 0;
    // The calls go to the manager directly, so exactly one line is expected. Its line number is
    // the same as for a number that was not started at all.
    EXPECT_EQ(captured([&] { ret = c.run(); }), trace(kMngr, c.op, c.line)) << c.op;
    EXPECT_EQ(ret, FP_ERR_NOT_STARTED) << c.op;
  }
  // A second Stop meanwhile finds nothing to stop and leaves the number to
  // the first, which frees it.
  EXPECT_EQ(captured([&] { EXPECT_EQ(m.Stop(h), 0); }), trace(kMngr, "Stop", 127));
  // The second Stop returned without freeing the number. Freeing it here would let a start take it
  // while the first Stop is still at work on it.
  EXPECT_TRUE(m.IsHandleBusy(h));
  // The hold has to end before the join: the stopper waits for the pool thread, which waits for
  // this flag. The join is captured to keep the quit line out of the test's output.
  g_hold.store(false);
  captured([&] { stopper.join(); });
  CThread::set_hooks(nullptr, one_ms_sleep);
  EXPECT_FALSE(m.IsHandleBusy(h));
  // Once the first Stop is through, the number can be given out again, and the next start gets it.
  int again = -1;
  captured([&] { ASSERT_EQ(m.Start(&again), 0); });
  EXPECT_EQ(again, h);
}

TEST_F(Manager, ALeftoverObjectIsDestroyedAndTheNumberStaysBusy) {
  ASSERT_EQ(m.Init(), 0);
  // Builds the odd state by hand: a running channel sits in slot 0 although number 0 is not marked
  // busy. From the assignment on the manager owns the object, and the test must not touch
  // `leftover` after the Start below.
  ivs_ch *leftover = new ivs_ch();
  ASSERT_EQ(leftover->start(), 0);
  m.channels[0] = leftover;
  int h = -1;
  ASSERT_EQ(m.Start(&h), 0);
  EXPECT_EQ(h, 0);
  EXPECT_TRUE(m.IsHandleBusy(0));
  // The slot has to hold a started channel after the old object was destroyed; the busy mark, the
  // lock and the mask call check that the number is fully usable.
  ASSERT_NE(m.channels[0], nullptr);
  EXPECT_TRUE(m.channels[0]->is_started());
  EXPECT_TRUE(m.channel_locks[0].IsCreated());
  EXPECT_EQ(m.set_mask(0, 1, nullptr), 0) << "the new channel answers under its number";
}

TEST_F(Manager, ChannelCallsOnAMissingObjectGiveTheirCodes) {
  ASSERT_EQ(m.Init(), 0);
  int h = -1;
  ASSERT_EQ(m.Start(&h), 0);
  // Keeps the object reachable while its slot is emptied. Until del_ivs_ch takes it back at the
  // end, the test is the only one holding it.
  ivs_ch *ch = m.channels[h];
  // The number stays busy and open, with only the object missing. That separates this case from a
  // number being stopped: the calls get past the not-in-use check and fail at a later one, with
  // other line numbers.
  m.channels[h] = nullptr;
  Frame frame(64, 48);
  fp_result *results = nullptr;
  fp_track *tracks = nullptr;
  fp_track_info track_info;
  struct Case {
    const char *op;
    int line;
    // A column of its own, because the calls do not agree: PersonDetectYuv420 gives the
    // not-started code, the other seven the general failure.
    int code;
    std::function<int()> run;
  };
  const std::vector<Case> cases = {
      {"PersonDetectYuv420", 144, FP_ERR_NOT_STARTED, [&] { return m.PersonDetectYuv420(h, frame.image); }},
      {"set_object_detect", 183, FP_ERR_FAIL, [&] { return m.set_object_detect(h, 0, nullptr); }},
      {"get_result_list", 207, FP_ERR_FAIL, [&] { return m.get_result_list(h, &results, nullptr); }},
      {"release_result_list", 231, FP_ERR_FAIL, [&] { return m.release_result_list(h, nullptr); }},
      {"set_mask", 254, FP_ERR_FAIL, [&] { return m.set_mask(h, 0, nullptr); }},
      {"get_track_list", 276, FP_ERR_FAIL, [&] { return m.get_track_list(h, &tracks, nullptr); }},
      {"release_track_list", 298, FP_ERR_FAIL, [&] { return m.release_track_list(h, nullptr); }},
      {"get_track_info", 321, FP_ERR_FAIL, [&] { return m.get_track_info(h, 1, &track_info); }},
  };
  for (const Case &c : cases) {
    int ret = 0;
    EXPECT_EQ(captured([&] { ret = c.run(); }), trace(kMngr, c.op, c.line)) << c.op;
    EXPECT_EQ(ret, c.code) << c.op;
  }
  // Destroys the object that was taken out of its slot. The manager can no longer find it there,
  // so its memory would otherwise still be held after Uninit.
  EXPECT_EQ(m.del_ivs_ch(ch), 0);
  int ret = 0;
  EXPECT_EQ(captured([&] { ret = m.del_ivs_ch(nullptr); }), trace(kMngr, "del_ivs_ch", 342));
  EXPECT_EQ(ret, FP_ERR_PARAM);
}

// Null and an empty string stay empty instead of becoming "/", which would point to the root
// directory. A trailing backslash counts as a separator too, so nothing is added after it.
TEST(ModelDirectory, SlashIsAppendedUnlessPresent) {
  EXPECT_EQ(global_object::model_directory(nullptr), "");
  EXPECT_EQ(global_object::model_directory(""), "");
  EXPECT_EQ(global_object::model_directory("/opt/models"), "/opt/models/");
  EXPECT_EQ(global_object::model_directory("/opt/models/"), "/opt/models/");
  EXPECT_EQ(global_object::model_directory("C:\\models\\"), "C:\\models\\");
  EXPECT_EQ(global_object::model_directory("m"), "m/");
}

}  // namespace
