// The image engine wrappers in the library build this binary is made for:
// engine or CPU per condition, the CPU paths, submission and waiting, the
// log lines and the builds' differences.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "chip_memory.h"
#include "fill_pattern.h"
#include "zelk_fastpath.h"
#include "hisi/hisi_engine_wait.h"
#include "hisi/hisi_ive_func.h"
#include "zelk_sim_ive.h"
#include "zelk_sim_mmz.h"
#include "engine_wait_bound.h"

using zelk_host::chip_memory;

using namespace ZELK_NS;

namespace {

// Selects the expected results for the build under test. It is an ordinary constant, so both
// branches of each `if (kFaceMask)` compile in either binary and just one of them runs.
const bool kFaceMask = k_face_mask_build;
// Leading tag of the wrappers' log lines. The tests search for it together with the function name,
// so a change to the log format breaks the string checks below, not the pixel checks.
const std::string kTag = kFaceMask ? "FD" : "fp_detect";

// Returns a snapshot by value. A copy kept in a variable goes stale once another task is
// submitted, so checks after a further wrapper call need a fresh call.
zelk_sim_ive_counters counters() {
  zelk_sim_ive_counters c;
  zelk_sim_ive_get_counters(&c);
  return c;
}

bool has(const std::string &out, const std::string &what) { return out.find(what) != std::string::npos; }

// An image laid over its own block of chip memory (or CPU memory when `chip` is false).
struct Image {
  // Stays empty for an image in CPU memory. Either this block or `cpu` owns the pixels while `img`
  // merely points into them, so a copied `hisi_image` must not outlive its Image.
  std::unique_ptr<chip_memory> chip;
  std::vector<uint8_t> cpu;
  hisi_image img{};

  // `stride` is in bytes, whatever the pixel format. For YVU the chroma rows follow the luma rows:
  // 8 luma rows give 8 * 3 / 2 = 12 rows in all. The 64 extra bytes let a test look just past
  // stride x height without leaving the block.
  Image(int w, int h, uint32_t type, uint32_t stride, bool in_chip = true, bool cached = false) {
    const uint32_t rows = type == IMG_YVU420SP ? static_cast<uint32_t>(h) * 3 / 2 : static_cast<uint32_t>(h);
    const uint32_t size = stride * rows + 64;
    uint8_t *virt;
    // Remains 0 for CPU memory, which is how a wrapper can tell that the engine has no address for
    // the image.
    uint32_t phys = 0;
    if (in_chip) {
      chip.reset(new chip_memory(size, cached ? chip_memory::cached : chip_memory::uncached));
      virt = chip->data();
      phys = chip->phys32();
    } else {
      cpu.assign(size, 0);
      virt = cpu.data();
    }
    hisi_image_over_block(&img, w, h, stride, phys, virt, type);
  }
  // The row is counted within the plane, so for a YVU image plane 1 takes half as many rows as
  // plane 0. The pointer is writable even from a const Image, since constness covers the record
  // and not the pixels.
  uint8_t *row(int y, int plane = 0) const { return img.virt[plane] + static_cast<uint32_t>(y) * img.stride[plane]; }
  // Fills the stride padding along with the pixels, but not the 64 spare bytes. Tests that compare
  // two images filled from one seed rely on the same seed giving the same bytes. A cached block is
  // flushed so that the engine reads what the CPU has just written.
  void pattern(uint32_t seed) {
    const uint32_t rows = img.type == IMG_YVU420SP ? static_cast<uint32_t>(img.height) * 3 / 2
                                                   : static_cast<uint32_t>(img.height);
    fill_pattern(img.virt[0], img.stride[0] * rows, seed);
    if (chip && chip->cached) chip->flush();
  }
};

// Both simulators start from a clean state, so counters can be compared with absolute numbers. The
// images are locals of the test body and are gone before TearDown runs, so a block still live
// there was leaked by a wrapper or a test.
struct IveFunc : ::testing::Test {
  void SetUp() override {
    zelk_sim_ive_reset();
    zelk_sim_mmz_reset();
  }
  void TearDown() override { EXPECT_EQ(zelk_sim_mmz_live_blocks(nullptr, 0), 0u); }
};

// Must be paired with capture_end before the next capture starts, because gtest allows one stdout
// capture at a time. The returned string is empty and the callers ignore it.
std::string capture_begin() {
  testing::internal::CaptureStdout();
  return std::string();
}
// Flushes stdio first so that log text still buffered by printf belongs to this capture and not to
// a later one.
std::string capture_end() {
  fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

TEST_F(IveFunc, CompanionFunctionsLayImagesOverBlocks) {
  // Rows are rounded up to the next multiple of 16: 641 becomes 41 * 16 = 656, while 16 stays as
  // it is.
  EXPECT_EQ(hisi_aligned_row(1), 16);
  EXPECT_EQ(hisi_aligned_row(16), 16);
  EXPECT_EQ(hisi_aligned_row(641), 656);
  uint32_t stride = 0;
  EXPECT_EQ(hisi_image_size(641, 480, IMG_YVU420SP, &stride), 656u * 480 * 3 / 2);
  EXPECT_EQ(stride, 656u);
  EXPECT_EQ(hisi_image_size(641, 480, IMG_GRAY, &stride), 656u * 480);
  EXPECT_EQ(stride, 656u);
  EXPECT_EQ(hisi_image_size(641, 480, IMG_RGB888, &stride), 656u * 480 * 3);
  EXPECT_EQ(stride, 656u * 3);
  // The width is aligned in pixels before it is multiplied by the 3 bytes per pixel: 20 becomes
  // 32, so a row takes 96 bytes. Aligning the 60 bytes of the row instead would give 64. The
  // stride argument may be left out.
  EXPECT_EQ(hisi_image_size(20, 2, IMG_BGR888), 32u * 2 * 3);

  uint8_t block[64];
  hisi_image img;
  // A recognisable filler shows which fields the call leaves alone. The test compares addresses
  // and reads no pixel, so plane 1 may start at the very end of the 64-byte block.
  std::memset(&img, 0xEE, sizeof img);
  hisi_image_over_block(&img, 8, 4, 16, 0x80001000u, block, IMG_YVU420SP);
  // The chroma plane starts after stride x height = 16 * 4 = 64 bytes.
  EXPECT_EQ(img.phys[1], 0x80001000u + 64);
  uint8_t *plane1 = img.virt[1];  // copied out: the record's pointers are 4-byte aligned on 64-bit hosts
  EXPECT_EQ(plane1, block + 64);
  EXPECT_EQ(img.stride[1], 16u);
  EXPECT_EQ(img.stride[2], 0xEEEEEEEEu) << "plane 2 is not set for YVU";
  EXPECT_EQ(img.reserved, static_cast<int32_t>(0xEEEEEEEE));
  hisi_image_over_block(&img, 8, 4, 48, 0x80002000u, block, IMG_RGB888);
  // Packed colour uses three planes that start one byte apart and share one stride, so plane 2
  // lies 2 bytes after the base address.
  EXPECT_EQ(img.phys[2], 0x80002002u);
  plane1 = img.virt[1];
  EXPECT_EQ(plane1, block + 1);
  EXPECT_EQ(img.stride[2], 48u);
  // The record is deliberately not cleared between the calls: plane 1 still holds the address from
  // the RGB call, which shows that the gray case does not write it.
  hisi_image_over_block(&img, 8, 4, 16, 0x80003000u, block, IMG_GRAY);
  EXPECT_EQ(img.type, static_cast<uint32_t>(IMG_GRAY));
  EXPECT_EQ(img.phys[1], 0x80002001u) << "gray sets plane 0 only";
}

// One image size with the path it should take. `engine` is the expected choice, checked through
// the submission counters because the copied pixels look the same on both paths.
struct Geometry {
  const char *what;
  int w, h;
  uint32_t stride;
  bool engine;
};

// Each entry after the first breaks one condition and keeps the others, so a wrong choice points
// to a single limit. For example 2000 is a multiple of 16 and fails on width alone, and 31 bytes
// wide keeps a stride of 32.
const Geometry kGeometries[] = {
    {"eligible", 64, 8, 64, true},
    {"2000 bytes wide", 2000, 2, 2000, false},
    {"stride not a multiple of 16", 64, 8, 72, false},
    {"1081 rows", 32, 1081, 32, false},
    {"31 bytes wide", 31, 4, 32, false},
};

TEST_F(IveFunc, CopyAndFillTakeTheEngineOnlyWhenItCanTakeThem) {
  for (const Geometry &g : kGeometries) {
    SCOPED_TRACE(g.what);
    // Restarts the counters for this geometry, so the totals below do not depend on how many
    // entries ran before.
    zelk_sim_ive_reset();
    Image src(g.w, g.h, IMG_GRAY, g.stride), dst(g.w, g.h, IMG_GRAY, g.stride);
    src.pattern(7);
    ASSERT_EQ(do_ive_copy(nullptr, src.img, dst.img, true), 0);
    for (int y = 0; y < g.h; ++y) ASSERT_EQ(std::memcmp(dst.row(y), src.row(y), static_cast<size_t>(g.w)), 0) << y;
    EXPECT_EQ(counters().submitted[ZELK_SIM_IVE_DMA], g.engine ? 1u : 0u);
    // The CPU path fills the byte itself; the engine's 8-byte pattern is all
    // ones for 255 and zero for any other byte, so 128 and 3 fill 0 there.
    for (uint8_t fill : {128, 255, 0, 3}) {
      ASSERT_EQ(do_ive_set(nullptr, dst.img, fill, true), 0);
      const uint8_t want = g.engine ? (fill == 255 ? 255 : 0) : fill;
      for (int y = 0; y < g.h; ++y)
        for (int x = 0; x < g.w; ++x) ASSERT_EQ(dst.row(y)[x], want) << x << "," << y;
    }
    // One copy plus four fills make five DMA tasks on the engine path. On the CPU path the count
    // stays at 0, which shows that the engine was not asked at all.
    EXPECT_EQ(counters().submitted[ZELK_SIM_IVE_DMA], g.engine ? 5u : 0u);
    EXPECT_EQ(counters().dma_mode[IVE_DMA_MODE_SET_8BYTE], g.engine ? 4u : 0u);
  }
}

TEST_F(IveFunc, CpuFillCoversTheWholeStride) {
  Image img(40, 3, IMG_GRAY, 40);  // stride not a multiple of 16: CPU
  ASSERT_EQ(do_ive_set(nullptr, img.img, 128, true), 0);
  for (uint32_t i = 0; i < 40 * 3; ++i) ASSERT_EQ(img.img.virt[0][i], 128) << i;
  // Byte 120 lies in the 64 spare bytes that Image adds, so the read is in bounds, and it still
  // has the zero of a fresh block.
  EXPECT_EQ(img.img.virt[0][40 * 3], 0) << "nothing beyond stride x height";
}

// Reference of the subsampling copy.
void expect_subsampled(const Image &src, const Image &dst, int seg, int rows, int elem) {
  // Destination byte x belongs to element x / elem, and elements start `seg` bytes apart in the
  // source. With seg 4 and elem 2, byte 5 is the second byte of element 2 and comes from source
  // byte 2 * 4 + 1 = 9. Destination row r comes from source row r * rows.
  for (int r = 0; r < dst.img.height; ++r)
    for (int x = 0; x < dst.img.width; ++x)
      ASSERT_EQ(dst.row(r)[x], src.row(r * rows)[(x / elem) * seg + x % elem]) << "row " << r << " byte " << x;
}

TEST_F(IveFunc, SubsamplingParameterSetsOnBothPaths) {
  struct Case {
    const char *what;
    int seg_base, elem;  // segment = seg_base * 2^s; rows = 2^s
    int w, h;            // destination width in bytes, height
  } cases[] = {
      {"luma", 1, 1, 64, 8},
      {"chroma", 2, 2, 64, 4},
      {"packed", 3, 3, 96, 6},
  };
  for (const Case &c : cases) {
    for (int s = 1; s <= 2; ++s) {
      for (bool aligned : {true, false}) {
        SCOPED_TRACE(std::string(c.what) + " s=" + std::to_string(s) + (aligned ? " aligned" : " unaligned"));
        zelk_sim_ive_reset();
        // The source size is worked back from the destination. For the packed case with s = 2 the
        // segment is 3 << 2 = 12 and rows is 4, so a 96 x 6 destination needs a source of 96 / 3 *
        // 12 = 384 bytes by 24 rows.
        const int seg = c.seg_base << s, rows = 1 << s;
        const int sw = c.w / c.elem * seg, sh = c.h * rows;
        // Adding 8 to an aligned stride gives one that is not a multiple of 16. That alone moves
        // the work to the CPU while the picture size stays the same.
        const uint32_t pad = aligned ? 0 : 8;
        Image src(sw, sh, IMG_GRAY, static_cast<uint32_t>(hisi_aligned_row(sw)) + pad);
        Image dst(c.w, c.h, IMG_GRAY, static_cast<uint32_t>(hisi_aligned_row(c.w)) + pad);
        src.pattern(static_cast<uint32_t>(s * 10 + c.elem));
        ASSERT_EQ(do_ive_resize(nullptr, src.img, dst.img, seg, rows, c.elem, true), 0);
        expect_subsampled(src, dst, seg, rows, c.elem);
        // The face-mask build takes the engine only for segments 2, 3, 4, 8 and 16.
        const bool seg_ok = !kFaceMask || seg == 2 || seg == 3 || seg == 4 || seg == 8 || seg == 16;
        // The source widths here run from 128 to 384 bytes, so the width limits do not decide any
        // case. Alignment and the segment do: the packed case has segments 6 and 12, which the
        // face-mask build leaves to the CPU even when the strides are aligned.
        const bool engine = aligned && sw >= 32 && sw <= 1920 && seg_ok;
        EXPECT_EQ(counters().dma_mode[IVE_DMA_MODE_INTERVAL_COPY], engine ? 1u : 0u);
      }
    }
  }
}

TEST_F(IveFunc, SubsamplingOfEqualSizesIsADirectCopy) {
  Image src(64, 4, IMG_GRAY, 64), dst(64, 4, IMG_GRAY, 64);
  src.pattern(9);
  // Segment, rows and element of 1 mean that nothing is skipped. The counter shows that this
  // becomes a direct copy and not an interval copy with a step of one.
  ASSERT_EQ(do_ive_resize(nullptr, src.img, dst.img, 1, 1, 1, true), 0);
  EXPECT_EQ(std::memcmp(dst.img.virt[0], src.img.virt[0], 64 * 4), 0);
  EXPECT_EQ(counters().dma_mode[IVE_DMA_MODE_DIRECT_COPY], 1u);
}

TEST_F(IveFunc, SubsamplingNotWaitedForIsFinishedByTheNextWaitedTask) {
  // The frame preparation's pattern: luma submitted, chroma waited for. The
  // engine is held until a wait, so the state before it is seen.
  zelk_sim_ive_set_deferred(1);
  Image src(128, 16, IMG_YVU420SP, 128), dst(64, 8, IMG_YVU420SP, 64);
  src.pattern(11);
  // The planes are passed as separate one-plane images. `sc` and `dc` put the chroma address into
  // plane 0 and halve the height. Stride 0 needs no change because both planes use the same
  // stride.
  hisi_image sl = src.img, sc = src.img, dl = dst.img, dc = dst.img;
  sc.virt[0] = src.img.virt[1];
  sc.phys[0] = src.img.phys[1];
  sc.height = 8;
  dc.virt[0] = dst.img.virt[1];
  dc.phys[0] = dst.img.phys[1];
  dc.height = 4;
  ASSERT_EQ(do_ive_resize(nullptr, sl, dl, 2, 2, 1, false), 0);
  EXPECT_EQ(counters().pending, 1u) << "submitted only";
  EXPECT_EQ(dst.row(0)[1], 0) << "stale before any wait";
  // V and U must stay together, so an element is 2 bytes and every second pair is taken: segment
  // 4. Tasks finish in the order of submission, so waiting for this one also completes the luma
  // task, and pending drops to 0.
  ASSERT_EQ(do_ive_resize(nullptr, sc, dc, 4, 2, 2, true), 0);
  EXPECT_EQ(counters().pending, 0u);
  for (int r = 0; r < 8; ++r)
    for (int x = 0; x < 64; ++x) ASSERT_EQ(dst.row(r)[x], src.row(2 * r)[2 * x]);
  // Chroma byte 3 is the second byte of pair 1, so it comes from source byte 1 * 4 + 1 = 5.
  for (int r = 0; r < 4; ++r)
    for (int x = 0; x < 64; ++x) ASSERT_EQ(dst.row(r, 1)[x], src.row(2 * r, 1)[(x / 2) * 4 + x % 2]);
}

TEST_F(IveFunc, EngineFailureOfTheSubsampling) {
  Image src(128, 8, IMG_GRAY, 128), dst(64, 4, IMG_GRAY, 64);
  src.pattern(12);
  // Just one submission fails. The strides are multiples of 16 and the segment is 2, so both
  // builds try the engine first and the difference lies in what they do after the failure.
  zelk_sim_ive_fail_submit(ZELK_SIM_IVE_DMA, 1, static_cast<int32_t>(0xA01D8003));
  capture_begin();
  const int ret = do_ive_resize(nullptr, src.img, dst.img, 2, 2, 1, true);
  const std::string out = capture_end();
  EXPECT_TRUE(has(out, "ERR. [" + kTag + ": hisi/hisi_ive_func::hisi_ive_dma : ")) << out;
  EXPECT_TRUE(has(out, "HI_MPI_IVE_DMA failed, ret = a01d8003\n")) << out;
  if (kFaceMask) {
    EXPECT_EQ(ret, 0) << "the face-mask build falls back to the CPU";
    // A failure that the CPU path makes good leaves the log line of the engine call but adds no
    // trace line of the outer wrapper.
    EXPECT_FALSE(has(out, "do_ive_resize")) << out;
    expect_subsampled(src, dst, 2, 2, 1);
  } else {
    EXPECT_EQ(ret, 1);
    EXPECT_TRUE(has(out, "[" + kTag + ": hisi/hisi_ive_func: do_ive_resize] ")) << out;
    // The engine did not run and nothing was copied, so the destination still has the zeros of a
    // fresh block.
    EXPECT_EQ(dst.row(1)[1], 0);
  }
}

TEST_F(IveFunc, ImageInCpuMemory) {
  // No physical address: the face-mask build copies on the CPU, the detection
  // build hands it to the engine, which refuses it.
  Image src(64, 4, IMG_GRAY, 64, false), dst(64, 4, IMG_GRAY, 64, false);
  src.pattern(13);
  capture_begin();
  const int ret = do_ive_copy(nullptr, src.img, dst.img, true);
  const std::string out = capture_end();
  if (kFaceMask) {
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(std::memcmp(dst.img.virt[0], src.img.virt[0], 64 * 4), 0);
    // Zero refusals show that the missing address was noticed before the engine call, not after a
    // failed one.
    EXPECT_EQ(counters().refused[ZELK_SIM_IVE_DMA], 0u);
    EXPECT_EQ(out, "");
  } else {
    EXPECT_EQ(ret, 1);
    EXPECT_EQ(counters().refused[ZELK_SIM_IVE_DMA], 1u);
    EXPECT_TRUE(has(out, "HI_MPI_IVE_DMA failed, ret = a01d800c\n")) << out;
  }
}

TEST_F(IveFunc, CpuCopyStaysInsideBothImages) {
  // The source stride of 40 is not a multiple of 16, so the detection build takes the CPU path
  // here as well, unlike in the previous test. The different sizes and strides show that the copy
  // uses each image's own stride and the smaller extent.
  Image src(40, 2, IMG_GRAY, 40, false), dst(48, 4, IMG_GRAY, 48, false);
  src.pattern(14);
  ASSERT_EQ(do_ive_copy(nullptr, src.img, dst.img, true), 0);
  EXPECT_EQ(std::memcmp(dst.row(1), src.row(1), 40), 0);
  EXPECT_EQ(dst.row(1)[40], 0) << "only the bytes the source has";
  EXPECT_EQ(dst.row(2)[0], 0) << "only the rows the source has";
}

TEST_F(IveFunc, SystemTimeOutSubmitsTheTaskAgain) {
  Image src(64, 4, IMG_GRAY, 64), dst(64, 4, IMG_GRAY, 64);
  src.pattern(15);
  // The first query reports a system time-out, which is treated as a lost task. It is submitted
  // again, hence two submissions but one execution.
  zelk_sim_ive_fail_query(1, static_cast<int32_t>(0xA01D8040));
  ASSERT_EQ(do_ive_copy(nullptr, src.img, dst.img, true), 0);
  EXPECT_EQ(std::memcmp(dst.img.virt[0], src.img.virt[0], 64 * 4), 0);
  zelk_sim_ive_counters c = counters();
  EXPECT_EQ(c.submitted[ZELK_SIM_IVE_DMA], 2u);
  EXPECT_EQ(c.executed[ZELK_SIM_IVE_DMA], 1u);

  zelk_sim_ive_reset();
  // This code means that the task is still running, so it must not be submitted twice. Three
  // failed queries and the one that succeeds make the four counted below.
  zelk_sim_ive_fail_query(3, static_cast<int32_t>(0xA01D8041));
  ASSERT_EQ(do_ive_set(nullptr, dst.img, 255, true), 0);
  c = counters();
  EXPECT_EQ(c.submitted[ZELK_SIM_IVE_DMA], 1u) << "a query time-out only queries again";
  EXPECT_EQ(c.queries, 4u);
  EXPECT_EQ(dst.img.virt[0][100], 255);

  // The stand-alone wait leaves the decision to the caller.
  zelk_sim_ive_reset();
  ASSERT_EQ(do_ive_copy(nullptr, src.img, dst.img, false), 0);
  zelk_sim_ive_fail_query(1, static_cast<int32_t>(0xA01D8040));
  // This wait has no task parameters to submit again with, so a lost task comes back to the caller
  // as 7.
  EXPECT_EQ(query_ive_finish(1), 7);
}

using test_wait::pause_schedule_seconds;
using test_wait::seconds_since;
using test_wait::ShortBound;

// Waits are bounded by time: a lost task is submitted again at most three
// times; a task still running is queried again after a growing pause until
// the bound passes, then the wrapper fails with 7.
TEST_F(IveFunc, TimeOutsAreRetriedWithinBoundsThenGive7) {
  // Checks that no shortened bound is in force, since the timing checks further down depend on the
  // default one.
  EXPECT_EQ(engine_wait_bound_ms(), ENGINE_WAIT_DEFAULT_MS);
  Image src(64, 4, IMG_GRAY, 64), dst(64, 4, IMG_GRAY, 64);
  src.pattern(16);
  // Three losses are the most that is survived: the first submission and three repeats make four.
  zelk_sim_ive_fail_query(3, static_cast<int32_t>(0xA01D8040));
  ASSERT_EQ(do_ive_copy(nullptr, src.img, dst.img, true), 0) << "the third resubmission is still made";
  EXPECT_EQ(std::memcmp(dst.img.virt[0], src.img.virt[0], 64 * 4), 0);
  EXPECT_EQ(counters().submitted[ZELK_SIM_IVE_DMA], 4u);

  zelk_sim_ive_reset();
  // The count is far more than a wait uses up, so the wrapper has to stop by its own limit. The
  // fourth loss ends it with 7, again after four submissions.
  zelk_sim_ive_fail_query(1000000, static_cast<int32_t>(0xA01D8040));
  capture_begin();
  EXPECT_EQ(do_ive_copy(nullptr, src.img, dst.img, true), 7);
  std::string out = capture_end();
  EXPECT_EQ(counters().submitted[ZELK_SIM_IVE_DMA], 4u);
  EXPECT_TRUE(has(out, "HI_MPI_IVE_Query failed, ret = a01d8040\n")) << out;
  EXPECT_TRUE(has(out, "[" + kTag + ": hisi/hisi_ive_func: hisi_ive_dma] ")) << out;

  // A task that answers "still running" 20 times, then finishes, within the
  // default bound: the wait sleeps between the queries (back to back they
  // would pass in microseconds) and succeeds.
  zelk_sim_ive_reset();
  // The earlier copy left the right picture here. Without clearing it, the comparison below would
  // pass even if this copy did nothing.
  std::memset(dst.img.virt[0], 0, 64 * 4);
  zelk_sim_ive_fail_query(20, static_cast<int32_t>(0xA01D8041));
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(do_ive_copy(nullptr, src.img, dst.img, true), 0);
  // Twenty unfinished answers mean twenty pauses, so the elapsed time cannot be less than their
  // sum. No upper limit is checked, as a busy host may sleep longer.
  EXPECT_GE(seconds_since(t0), pause_schedule_seconds(20));
  EXPECT_EQ(counters().queries, 21u);
  EXPECT_EQ(counters().submitted[ZELK_SIM_IVE_DMA], 1u) << "a query time-out only queries again";
  EXPECT_EQ(std::memcmp(dst.img.virt[0], src.img.virt[0], 64 * 4), 0);

  // A task that outlasts a (shortened) bound: 7 once the bound has passed,
  // after a few spaced queries.
  const ShortBound bound(60);
  // Round 0 lets the copy wait for itself. Round 1 submits without waiting and then waits
  // separately, and both must obey the same bound.
  for (int wrapper = 0; wrapper < 2; ++wrapper) {
    SCOPED_TRACE(wrapper == 0 ? "waiting wrapper" : "stand-alone wait");
    zelk_sim_ive_reset();
    if (wrapper == 1) {
      ASSERT_EQ(do_ive_copy(nullptr, src.img, dst.img, false), 0);
    }
    zelk_sim_ive_fail_query(1000000, static_cast<int32_t>(0xA01D8041));
    t0 = std::chrono::steady_clock::now();
    capture_begin();
    EXPECT_EQ(wrapper == 0 ? do_ive_copy(nullptr, src.img, dst.img, true) : query_ive_finish(1), 7);
    out = capture_end();
    const double seconds = seconds_since(t0);
    // The wait must not give up before its 60 ms. The limit of 5 seconds is wide so that a slow
    // host does not fail the test, yet it still catches a wait that ignores the bound.
    EXPECT_GE(seconds, 0.060);
    EXPECT_LT(seconds, 5.0);
    // A task that may still be running is not submitted again, even when the wait gives up on it.
    EXPECT_EQ(counters().submitted[ZELK_SIM_IVE_DMA], 1u);
    EXPECT_GE(counters().queries, 2u);
    EXPECT_LE(counters().queries, 30u) << "queries are spaced by the pauses";
    EXPECT_TRUE(has(out, "HI_MPI_IVE_Query failed, ret = a01d8041\n")) << out;
  }
  // Runs while src and dst still exist, since the tasks given up on refer to their memory.
  zelk_sim_ive_reset();
}

TEST_F(IveFunc, QueryFailureIsLoggedWithTheWrappersTrace) {
  Image src(64, 4, IMG_GRAY, 64), dst(64, 4, IMG_GRAY, 64);
  // Not one of the two time-out codes, so there is no retry: the first such answer ends the wait
  // with 1. The failure is used up by this query, which is why it is armed again for the colour
  // conversion.
  zelk_sim_ive_fail_query(1, static_cast<int32_t>(0xA01D8003));
  capture_begin();
  EXPECT_EQ(do_ive_copy(nullptr, src.img, dst.img, true), 1);
  std::string out = capture_end();
  EXPECT_TRUE(has(out, "ERR. [" + kTag + ": hisi/hisi_ive_func::query_ive_finish : ")) << out;
  EXPECT_TRUE(has(out, "HI_MPI_IVE_Query failed, ret = a01d8003\n")) << out;
  EXPECT_TRUE(has(out, "[" + kTag + ": hisi/hisi_ive_func: hisi_ive_dma] ")) << out;

  Image yuv(64, 64, IMG_YVU420SP, 64), bgr(64, 64, IMG_BGR888, 192);
  zelk_sim_ive_fail_query(1, static_cast<int32_t>(0xA01D8003));
  capture_begin();
  EXPECT_EQ(do_ive_color_trans(nullptr, yuv.img, bgr.img, 1, true), 1);
  out = capture_end();
  EXPECT_TRUE(has(out, "HI_MPI_IVE_Query failed, ret = a01d8003\n")) << out;
  EXPECT_FALSE(has(out, ": hisi_ive_color_trans] ")) << "the engine conversion prints no trace line";
  EXPECT_TRUE(has(out, "[" + kTag + ": hisi/hisi_ive_func: do_ive_color_trans] ")) << out;
}

TEST_F(IveFunc, ColourConversionSizeMismatch) {
  // The records have no pixels at all. That works because the sizes are compared before a plane is
  // touched, and an equal width with a different height is enough for 8.
  hisi_image a{}, b{};
  a.width = b.width = 640;
  a.height = 480;
  b.height = 360;
  capture_begin();
  EXPECT_EQ(do_ive_color_trans(nullptr, a, b, 1, true), 8);
  const std::string out = capture_end();
  EXPECT_TRUE(has(out, "ERR. [" + kTag + ": hisi/hisi_ive_func::do_ive_color_trans : ")) << out;
  EXPECT_TRUE(has(out, "img_h = 480, dst_h = 360, img_w = 640, dst_w = 640\n")) << out;
  EXPECT_EQ(counters().refused[ZELK_SIM_IVE_CSC] + counters().submitted[ZELK_SIM_IVE_CSC], 0u);
}

TEST_F(IveFunc, ColourConversionEngineAndCpuAgree) {
  Image yuv(64, 64, IMG_YVU420SP, 64, true, true);
  // The second image is 62 pixels wide but keeps the stride of 192, so rows of the two results
  // line up and the bytes after pixel 61 can be checked for stray writes.
  Image engine(64, 64, IMG_BGR888, 192, true, true), cpu(62, 64, IMG_BGR888, 192);
  yuv.pattern(16);
  ASSERT_EQ(do_ive_color_trans(nullptr, yuv.img, engine.img, 1, true), 0);
  // The engine wrote to chip memory behind the CPU's cache, so the cached block is flushed before
  // the CPU reads the result.
  engine.chip->flush();
  EXPECT_EQ(counters().csc_mode[3], 1u);
  // Shares the pixels of `yuv` and changes just the width, so both paths convert the same input.
  hisi_image narrow = yuv.img;
  narrow.width = 62;  // below the engine's 64: the CPU converts
  ASSERT_EQ(do_ive_color_trans(nullptr, narrow, cpu.img, 1, true), 0);
  // The count has not moved since the first conversion, which shows that the narrow one ran on the
  // CPU.
  EXPECT_EQ(counters().submitted[ZELK_SIM_IVE_CSC], 1u);
  int worst = 0;
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 62 * 3; ++x) worst = std::max(worst, std::abs(engine.row(y)[x] - cpu.row(y)[x]));
  EXPECT_LE(worst, 1) << "both convert BT.709 studio range to B, G, R";
  EXPECT_EQ(cpu.row(0)[62 * 3], 0) << "nothing written beyond the width";

  capture_begin();
  // The CPU path refuses selector 0 with 6 and prints the trace line. The same selector succeeds
  // below on the 64-pixel image, where the engine converts.
  EXPECT_EQ(do_ive_color_trans(nullptr, narrow, cpu.img, 0, true), 6);
  const std::string out = capture_end();
  EXPECT_TRUE(has(out, "[" + kTag + ": hisi/hisi_ive_func: do_ive_color_trans] ")) << out;

  ASSERT_EQ(do_ive_color_trans(nullptr, yuv.img, engine.img, 2, true), 0);
  ASSERT_EQ(do_ive_color_trans(nullptr, yuv.img, engine.img, 0, true), 0);
  EXPECT_EQ(counters().csc_mode[5], 1u);
  EXPECT_EQ(counters().csc_mode[7], 1u);
  EXPECT_EQ(hisi_ive_color_trans(nullptr, yuv.img, engine.img, 9, true), 1) << "selector 9 gives a mode the engine lacks";
}

TEST_F(IveFunc, CpuColourConversionUsesTheTables) {
  // Four luma values share one chroma pair, so this smallest picture shows that a pair is applied
  // to both rows and both columns.
  Image yuv(2, 2, IMG_YVU420SP, 16, false), bgr(2, 2, IMG_BGR888, 16, false);
  const uint8_t ys[4] = {16, 100, 200, 235};
  for (int i = 0; i < 4; ++i) yuv.row(i / 2)[i % 2] = ys[i];
  yuv.row(0, 1)[0] = 200;  // V
  yuv.row(0, 1)[1] = 60;   // U
  ASSERT_EQ(do_ive_color_trans(nullptr, yuv.img, bgr.img, 1, true), 0);
  const hisi_colour_tables &t = hisi_colour_table();
  auto clamp = [](int v) { return v < 0 ? 0 : (v > 255 ? 255 : v); };
  for (int i = 0; i < 4; ++i) {
    const uint8_t *px = bgr.row(i / 2) + 3 * (i % 2);
    // With V - 128 = 72 and U - 128 = -68, luma 100 gives y = 97.8. Blue is 97.8 - 143.8, clamped
    // to 0; green is 97.8 + 14.5 - 38.4 = 74; red is 97.8 + 129.0 = 227. The tolerance of 1 allows
    // for rounding in the table entries.
    const float y = 1.164f * static_cast<float>(ys[i] - 16);
    EXPECT_NEAR(px[0], clamp(static_cast<int>(std::lround(y + 2.114f * -68.0f))), 1) << i;
    EXPECT_NEAR(px[1], clamp(static_cast<int>(std::lround(y - 0.213f * -68.0f - 0.534f * 72.0f))), 1) << i;
    EXPECT_NEAR(px[2], clamp(static_cast<int>(std::lround(y + 1.792f * 72.0f))), 1) << i;
  }
  EXPECT_EQ(t.clamp[0], 0);
  // The clamp table is shifted by 384 so that negative sums can index it: entry 0 stands for -384
  // and entry 1023 for 639.
  EXPECT_EQ(t.clamp[384 + 17], 17);
  EXPECT_EQ(t.clamp[1023], 255);
  // Luma 16 is black in studio range and chroma 128 is neutral, so both table entries must be
  // exactly 0.
  EXPECT_EQ(t.ty[16], 0);
  EXPECT_EQ(t.tub[128], 0);
}

TEST_F(IveFunc, CpuColourConversionOfOddSizesLeavesTheLastRowAndColumn) {
  Image yuv(3, 3, IMG_YVU420SP, 16, false), bgr(3, 3, IMG_BGR888, 16, false);
  // Luma 120 with neutral chroma makes the three channels equal: 1.164 * (120 - 16) = 121.06,
  // rounded to 121. A single expected value then covers every converted byte.
  std::memset(yuv.img.virt[0], 120, 16 * 3);
  std::memset(yuv.img.virt[1], 128, 16);
  std::memset(bgr.img.virt[0], 0xAB, 16 * 3);
  ASSERT_EQ(do_ive_color_trans(nullptr, yuv.img, bgr.img, 1, true), 0);
  const int grey = static_cast<int>(std::lround(1.164f * 104.0f));
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 3; ++x)
      for (int c = 0; c < 3; ++c)
        ASSERT_EQ(bgr.row(y)[3 * x + c], x < 2 && y < 2 ? grey : 0xAB) << x << "," << y;
}

TEST_F(IveFunc, NeighbourhoodOperationsRefuseWhatTheEngineCannotTake) {
  Image src(64, 1080, IMG_GRAY, 64), dst(64, 1080, IMG_GRAY, 64), sums(64, 1080, IMG_GRAY, 256);
  // At 1080 rows these three operations return 6. The two cases after them set the height to 63
  // and 64, so that this height is not what gets them refused.
  EXPECT_EQ(hisi_ive_integ(nullptr, src.img, sums.img, true), 6);
  EXPECT_EQ(hisi_ive_dilate(nullptr, src.img, dst.img, true), 6);
  EXPECT_EQ(hisi_ive_erode(nullptr, src.img, dst.img, true), 6);
  hisi_image odd = src.img;
  odd.height = 63;
  EXPECT_EQ(hisi_ive_dilate(nullptr, odd, odd, true), 6);
  hisi_image misaligned = src.img;
  misaligned.height = 64;
  // Only the physical address moves, by 8 bytes, and the CPU pointer stays. The refusal therefore
  // comes from the alignment of the address that the engine would use.
  misaligned.phys[0] += 8;
  EXPECT_EQ(hisi_ive_dilate(nullptr, misaligned, dst.img, true), 6);
  const zelk_sim_ive_counters c = counters();
  // Accepted and engine-refused calls are added up, so 0 means that the wrappers decided without
  // calling the engine.
  EXPECT_EQ(c.submitted[ZELK_SIM_IVE_INTEG] + c.submitted[ZELK_SIM_IVE_DILATE] + c.submitted[ZELK_SIM_IVE_ERODE] +
                c.refused[ZELK_SIM_IVE_INTEG] + c.refused[ZELK_SIM_IVE_DILATE] + c.refused[ZELK_SIM_IVE_ERODE],
            0u);
}

// The wrapper's engine condition is on the records' byte strides, multiples
// of 16, as for every neighbourhood operation; it hands the engine the sums'
// stride in 32-bit pixels. Byte strides of 16 x odd or 32 x odd (272, 288)
// now reach the engine instead of 6 without a call; the simulated engine,
// which wants 16-pixel strides, refuses them there (1, its error line).
TEST_F(IveFunc, IntegralImageStrideIsCheckedInBytes) {
  Image src(64, 64, IMG_GRAY, 64);
  src.pattern(18);
  struct stride_case {
    uint32_t bytes;
    int result;          // what the wrapper gives
    uint32_t engine;     // engine calls (accepted or refused)
    int before;          // what it gave checking the stride in pixels
  };
  // A sum takes 4 bytes, so 64 of them need at least 256. Strides 256 and 320 are 64 and 80
  // pixels, both multiples of 16. Strides 272 and 288 are multiples of 16 in bytes but give 68 and
  // 72 pixels. Strides 258 and 264 already fail the byte check.
  const stride_case cases[] = {
      {256, 0, 1, 0}, {320, 0, 1, 0}, {272, 1, 1, 6}, {288, 1, 1, 6}, {258, 6, 0, 6}, {264, 6, 0, 6},
  };
  for (const stride_case &c : cases) {
    Image sums(64, 64, IMG_GRAY, c.bytes);
    zelk_sim_ive_reset();
    capture_begin();
    EXPECT_EQ(hisi_ive_integ(nullptr, src.img, sums.img, true), c.result) << c.bytes << " (before: " << c.before << ")";
    const std::string out = capture_end();
    const zelk_sim_ive_counters k = counters();
    EXPECT_EQ(k.submitted[ZELK_SIM_IVE_INTEG] + k.refused[ZELK_SIM_IVE_INTEG], c.engine) << c.bytes;
    // Only the engine's refusal is logged; a 6 from the wrapper's own check is silent.
    EXPECT_EQ(out.empty(), c.result != 1) << c.bytes << ": " << out;
    if (c.result == 0) {
      uint32_t got;
      // The last entry is the sum of the whole picture, so one value depends on every source
      // pixel. At most 64 * 64 * 255 = 1044480 is reached, which fits into 32 bits.
      std::memcpy(&got, sums.row(63) + 4 * 63, 4);
      uint32_t want = 0;
      for (int j = 0; j < 64; ++j)
        for (int i = 0; i < 64; ++i) want += src.row(j)[i];
      EXPECT_EQ(got, want) << c.bytes;
    }
  }
}

TEST_F(IveFunc, IntegralImageOnTheEngine) {
  Image src(64, 64, IMG_GRAY, 64), sums(64, 64, IMG_GRAY, 256);
  src.pattern(17);
  ASSERT_EQ(hisi_ive_integ(nullptr, src.img, sums.img, true), 0);
  // An entry includes its own row and column: the one at 0,0 equals the first pixel. The sampled
  // positions cover the corners, the edges and the inside.
  for (int y : {0, 9, 63}) {
    for (int x : {0, 31, 63}) {
      uint32_t want = 0;
      for (int j = 0; j <= y; ++j)
        for (int i = 0; i <= x; ++i) want += src.row(j)[i];
      uint32_t got;
      std::memcpy(&got, sums.row(y) + 4 * x, 4);
      EXPECT_EQ(got, want) << x << "," << y;
    }
  }
  zelk_sim_ive_fail_submit(ZELK_SIM_IVE_INTEG, 1, 0x77);
  capture_begin();
  EXPECT_EQ(hisi_ive_integ(nullptr, src.img, sums.img, true), 1);
  const std::string out = capture_end();
  const std::string location = "ERR. [" + kTag + ": hisi/hisi_ive_func::hisi_ive_integ : ";
  // Has to stop the test on failure, because `out.back()` below is undefined for an empty string.
  ASSERT_TRUE(has(out, location)) << out;
  EXPECT_EQ(out.back(), '\n');
  // The first line break is also the last character, so exactly one line was printed.
  EXPECT_EQ(out.find('\n'), out.size() - 1) << "the location line alone: " << out;
}

TEST_F(IveFunc, DilationMaskOfTheBuild) {
  Image src(64, 64, IMG_GRAY, 64), dst(64, 64, IMG_GRAY, 64);
  // One bright pixel on a zeroed block makes the result a picture of the mask itself.
  src.row(30)[30] = 255;
  ASSERT_EQ(hisi_ive_dilate(nullptr, src.img, dst.img, true), 0);
  // A reach of 1 gives a 3 x 3 square and a reach of 2 gives 5 x 5. The window checked below
  // extends 5 pixels each way, so a larger mask would show up as well.
  const int reach = kFaceMask ? 1 : 2;
  for (int y = 25; y < 36; ++y)
    for (int x = 25; x < 36; ++x) {
      const bool in = std::abs(x - 30) <= reach && std::abs(y - 30) <= reach;
      ASSERT_EQ(dst.row(y)[x], in ? 255 : 0) << x << "," << y;
    }
}

// Erosion, filter and labelling are built into both libraries (the detection
// library uses them), the engine resize too (the face-mask library uses it).
TEST_F(IveFunc, ErosionRemovesWhatTheFullMaskDoesNotCover) {
  Image src(64, 64, IMG_GRAY, 64), dst(64, 64, IMG_GRAY, 64);
  // The square covers 10 to 15 both ways. A pixel survives a 5 x 5 mask if two bright pixels lie
  // on each side of it, which leaves 12 and 13. A 3 x 3 mask would keep 11 to 14.
  for (int y = 10; y < 16; ++y) std::memset(src.row(y) + 10, 255, 6);  // 6 x 6
  ASSERT_EQ(hisi_ive_erode(nullptr, src.img, dst.img, true), 0);
  for (int y = 8; y < 18; ++y)
    for (int x = 8; x < 18; ++x) ASSERT_EQ(dst.row(y)[x], (x == 12 || x == 13) && (y == 12 || y == 13) ? 255 : 0);
}

TEST_F(IveFunc, CpuFilterLeavesTheBorder) {
  // 2 pixels wide: nothing at all.
  Image thin(2, 5, IMG_GRAY, 16, false), thin_out(2, 5, IMG_GRAY, 16, false);
  thin.pattern(18);
  std::memset(thin_out.img.virt[0], 0xAB, 16 * 5);
  ASSERT_EQ(hisi_ive_filter(nullptr, thin.img, thin_out.img, true), 0);
  for (int i = 0; i < 16 * 5; ++i) ASSERT_EQ(thin_out.img.virt[0][i], 0xAB);

  Image src(5, 5, IMG_GRAY, 16, false), dst(5, 5, IMG_GRAY, 16, false);
  src.pattern(19);
  std::memset(dst.img.virt[0], 0xAB, 16 * 5);
  ASSERT_EQ(hisi_ive_filter(nullptr, src.img, dst.img, true), 0);
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 5; ++x) {
      if (y == 0 || y == 4 || x == 0 || x == 4) {
        ASSERT_EQ(dst.row(y)[x], 0xAB) << x << "," << y;
        continue;
      }
      int sum = 0;
      const int k[3][3] = {{1, 2, 1}, {2, 4, 2}, {1, 2, 1}};
      for (int j = -1; j <= 1; ++j)
        for (int i = -1; i <= 1; ++i) sum += k[j + 1][i + 1] * src.row(y + j)[x + i];
      // The weights add up to 16, so the shift by 4 divides by their sum and the added 8 rounds to
      // nearest. A flat area of value 10 gives (160 + 8) >> 4 = 10 and is left unchanged.
      ASSERT_EQ(dst.row(y)[x], (sum + 8) >> 4) << x << "," << y;
    }
  EXPECT_EQ(counters().submitted[ZELK_SIM_IVE_FILTER], 0u);
}

TEST_F(IveFunc, FilterEngineMatchesTheCpuInside) {
  Image src(64, 64, IMG_GRAY, 64), eng(64, 64, IMG_GRAY, 64);
  // The stride of 72 keeps this pair off the engine. Because the strides differ from the source's,
  // the pixels are copied row by row and not as one block.
  Image cpu_src(64, 64, IMG_GRAY, 72, false), cpu(64, 64, IMG_GRAY, 72, false);
  src.pattern(20);
  for (int y = 0; y < 64; ++y) std::memcpy(cpu_src.row(y), src.row(y), 64);
  ASSERT_EQ(hisi_ive_filter(nullptr, src.img, eng.img, true), 0);
  ASSERT_EQ(hisi_ive_filter(nullptr, cpu_src.img, cpu.img, true), 0);
  EXPECT_EQ(counters().submitted[ZELK_SIM_IVE_FILTER], 1u);
  // Leaves out the first and last row and column, which the CPU filter does not write: 62 bytes
  // starting at column 1.
  for (int y = 1; y < 63; ++y) ASSERT_EQ(std::memcmp(eng.row(y) + 1, cpu.row(y) + 1, 62), 0) << y;
  EXPECT_NE(eng.row(0)[0], 0) << "the engine writes the border too";
}

TEST_F(IveFunc, LabellingAppendsTheRegionsItCounts) {
  Image src(64, 64, IMG_GRAY, 64);
  // Both corners belong to the rectangle, so 2,2 to 5,4 is 4 x 3 = 12 pixels.
  auto rect = [&](int l, int t, int r, int b) {
    for (int y = t; y <= b; ++y) std::memset(src.row(y) + l, 255, static_cast<size_t>(r - l + 1));
  };
  rect(2, 2, 5, 4);      // area 12
  rect(20, 6, 21, 6);    // area 2: dropped, its slot stays with area 0
  // Pixels 31,11 and 32,12 touch only at a corner. A 4-connected labelling would report two
  // regions of 4 pixels; here they become one of area 8 bounded by 30,10 and 33,13.
  rect(30, 10, 31, 11);  // 8-connected with the next: area 8
  rect(32, 12, 33, 13);
  hisi_mmz_mem result;
  ASSERT_EQ(result.alloc_mmz(kCclResultBytes, true), 0);
  // The area of 99 marks an entry from before the call, so the test can tell appending from
  // overwriting.
  std::vector<ccl_region> regions(1, ccl_region{0, 99, 0, 0, 0, 0});
  ASSERT_EQ(hisi_ive_ccl(nullptr, src.img, result, regions), 0);
  ASSERT_EQ(regions.size(), 3u) << "appended to what was there";
  EXPECT_EQ(regions[0].area, 99u);
  EXPECT_EQ(regions[1].area, 12u);
  EXPECT_EQ(regions[1].left, 2u);
  EXPECT_EQ(regions[1].right, 5u);
  EXPECT_EQ(regions[1].top, 2u);
  EXPECT_EQ(regions[1].bottom, 4u);
  EXPECT_EQ(regions[2].area, 8u);
  EXPECT_EQ(regions[2].left, 30u);
  EXPECT_EQ(regions[2].bottom, 13u);
  EXPECT_EQ(regions[2].reserved, 0u);

  // Fewer regions into the same block: the entry left from before is not read.
  for (int y = 10; y < 14; ++y) std::memset(src.row(y) + 30, 0, 4);
  regions.clear();
  ASSERT_EQ(hisi_ive_ccl(nullptr, src.img, result, regions), 0);
  ASSERT_EQ(result.data()[3], 1);
  // The result starts with a 4-byte header, whose last byte is the region count, followed by
  // entries of 12 bytes. The third entry thus begins at byte 28. This check makes sure that a
  // stale region is really there to be ignored.
  ASSERT_NE(result.data()[4 + 2 * 12], 0) << "the third entry still holds the old region";
  ASSERT_EQ(regions.size(), 1u);
  EXPECT_EQ(regions[0].area, 12u);

  hisi_mmz_mem small;
  // 64 bytes cannot hold the result block, so the engine refuses the call and `regions` keeps the
  // entry of the previous run.
  ASSERT_EQ(small.alloc_mmz(64, true), 0);
  capture_begin();
  EXPECT_EQ(hisi_ive_ccl(nullptr, src.img, small, regions), 1);
  const std::string out = capture_end();
  EXPECT_TRUE(has(out, "HI_MPI_IVE_CCL failed, ret = a01d8003\n")) << out;
  EXPECT_EQ(regions.size(), 1u) << "a failed labelling appends nothing";

  // The result is read only after a successful flush: a failed one gives 1
  // and appends nothing.
  zelk_sim_mmz_fail_flush(1, -1);
  capture_begin();
  EXPECT_EQ(hisi_ive_ccl(nullptr, src.img, result, regions), 1);
  const std::string flushed = capture_end();
  EXPECT_TRUE(has(flushed, "[" + kTag + ": hisi/hisi_ive_func: hisi_ive_ccl] ")) << flushed;
  EXPECT_EQ(regions.size(), 1u);
}

TEST_F(IveFunc, EngineResize) {
  Image src(128, 32, IMG_GRAY, 128), dst(64, 16, IMG_GRAY, 64);
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 128; ++x) src.row(y)[x] = static_cast<uint8_t>(x * 2);
  hisi_mmz_mem work;
  ASSERT_EQ(work.alloc_mmz(IVE_RESIZE_WORK_SIZE(1), false), 0);
  // The engine resize follows the same rule as the DMA tasks: a lost task is submitted again
  // inside the wrapper.
  zelk_sim_ive_fail_query(1, static_cast<int32_t>(0xA01D8040));
  ASSERT_EQ(hisi_ive_resize(nullptr, src.img, dst.img, work, true), 0);
  EXPECT_EQ(counters().submitted[ZELK_SIM_IVE_RESIZE], 2u) << "submitted again after the system time-out";
  // Halving averages neighbours: source columns 2x and 2x + 1 hold 4x and 4x + 2, with a mean of
  // 4x + 1. The rows are identical, so the vertical step changes nothing, and the largest source
  // value, 254, does not wrap.
  for (int x = 0; x < 64; ++x) ASSERT_EQ(dst.row(5)[x], 4 * x + 1) << x;

  struct Case {
    const char *what;
    int sw, sh, dw, dh;
  } refused[] = {
      {"scaled by more than 16", 544, 32, 32, 32},
      {"odd width", 63, 32, 64, 32},
      {"height below 12", 64, 10, 64, 12},
      {"width above 1920", 1936, 16, 1920, 16},
  };
  for (const Case &c : refused) {
    Image s(c.sw, c.sh, IMG_GRAY, static_cast<uint32_t>(hisi_aligned_row(c.sw)));
    Image d(c.dw, c.dh, IMG_GRAY, static_cast<uint32_t>(hisi_aligned_row(c.dw)));
    EXPECT_EQ(hisi_ive_resize(nullptr, s.img, d.img, work, true), 6) << c.what;
  }
  Image cpu_src(128, 32, IMG_GRAY, 128, false);
  EXPECT_EQ(hisi_ive_resize(nullptr, cpu_src.img, dst.img, work, true), 6) << "no physical address";
  EXPECT_EQ(counters().submitted[ZELK_SIM_IVE_RESIZE], 2u);
}

}  // namespace

namespace {

// Advances the caller's state and relies on unsigned wrap-around. The low 8 bits are dropped
// because they repeat quickly in such a generator. A fixed seed makes a reported case number
// reproducible.
uint32_t next_random(uint32_t &s) {
  s = s * 1664525u + 1013904223u;
  return s >> 8;
}

}  // namespace

// The fast CPU subsampling against the element-by-element reference, over
// random sizes, strides, segments, rows and element sizes, with source and
// destination apart and overlapping in one block (the reference's memmove
// order then decides), and with cut last elements.
TEST_F(IveFunc, FastCpuSubsamplingMatchesTheReference) {
  uint32_t seed = 2024;
  const size_t block = 1 << 14;
  std::vector<uint8_t> init(block), fast(block), ref(block);
  int overlapping = 0, cut = 0;
  for (int n = 0; n < 3000; ++n) {
    for (auto &b : init) b = static_cast<uint8_t>(next_random(seed));
    const int element = 1 + static_cast<int>(next_random(seed) % 6);
    const int segment = static_cast<int>(next_random(seed) % 9);    // 0: taken as 1
    const int rows = static_cast<int>(next_random(seed) % 4);       // 0: taken as 1
    hisi_image s{}, d{};
    s.width = static_cast<int>(next_random(seed) % 80);
    s.height = static_cast<int>(next_random(seed) % 12);
    s.stride[0] = static_cast<uint32_t>(s.width) + next_random(seed) % 20;
    d.width = static_cast<int>(next_random(seed) % 80);
    d.height = static_cast<int>(next_random(seed) % 12);
    // One destination in three has a stride of about half its width, so its rows overlap each
    // other and the order of writing shows in the result.
    d.stride[0] = next_random(seed) % 3 == 0 ? static_cast<uint32_t>(d.width) / 2 + 1
                                             : static_cast<uint32_t>(d.width) + next_random(seed) % 20;
    const bool overlap = next_random(seed) % 4 == 0;
    const size_t so = next_random(seed) % 4096;
    // An overlapping destination starts 0 to 95 bytes after the source, within the span of its
    // first rows. A separate one starts at 8192 or later, beyond the largest source.
    const size_t dof = overlap ? so + next_random(seed) % 64 - (next_random(seed) % 2 ? 32 : 0) + 32
                               : 8192 + next_random(seed) % 2048;
    if (overlap) ++overlapping;
    // Counts destinations whose width ends inside an element: width 7 with 3-byte elements leaves
    // 1 byte for the last one.
    if (element > 1 && d.width % element != 0) ++cut;
    fast = init;
    ref = init;
    // Source and destination are offsets into one buffer, and the reference gets the same offsets
    // in its own copy. Both therefore start from equal bytes with equal overlap.
    s.virt[0] = fast.data() + so;
    d.virt[0] = fast.data() + dof;
    hisi_cpu_subsample(s, d, segment, rows, element);
    s.virt[0] = ref.data() + so;
    d.virt[0] = ref.data() + dof;
    hisi_cpu_subsample_reference(s, d, segment, rows, element);
    if (n % 8 == 0) {
      // With the references forced the fast form is the reference.
      std::vector<uint8_t> forced = init;
      s.virt[0] = forced.data() + so;
      d.virt[0] = forced.data() + dof;
      zelk_fastpath::force_reference(true);
      hisi_cpu_subsample(s, d, segment, rows, element);
      // The switch is global, so it is turned off before the assertion. A failing ASSERT returns
      // at once and would otherwise leave later tests on the reference code.
      zelk_fastpath::force_reference(false);
      ASSERT_EQ(forced, ref) << "forced, case " << n;
    }
    // Compares the whole 16 KiB block, so a byte written outside the destination is found too. The
    // message holds the parameters needed to repeat the case alone.
    ASSERT_EQ(fast, ref) << "case " << n << ": src " << s.width << "x" << s.height << "/" << s.stride[0] << " dst "
                         << d.width << "x" << d.height << "/" << d.stride[0] << " segment " << segment << " rows "
                         << rows << " element " << element << " offsets " << so << " " << dof;
  }
  // Guards the coverage of the test itself: about a quarter of the 3000 cases should overlap, and
  // a changed generator or range could silently remove them.
  EXPECT_GT(overlapping, 300);
  EXPECT_GT(cut, 300);
}

// The face-mask crop's parameter sets on the CPU path (a picture in
// ordinary memory, which the face-mask build copies on the CPU): contiguous
// colour and grey rows and every power-of-two step, the result byte for
// byte that of the reference.
TEST_F(IveFunc, CpuSubsamplingOfCropParameterSets) {
  for (int bpp : {1, 3}) {
    for (int step : {1, 2, 4, 8}) {
      Image src(150 * step * bpp, 40 * step, IMG_GRAY, static_cast<uint32_t>(160 * step * bpp), false);
      Image fast(150 * bpp, 40, IMG_GRAY, 160 * bpp, false), ref(150 * bpp, 40, IMG_GRAY, 160 * bpp, false);
      src.pattern(static_cast<uint32_t>(step * bpp));
      // Both destinations start with the same filler, so the comparison of the full buffers also
      // covers the row padding and the spare bytes at the end.
      fast.pattern(99);
      ref.pattern(99);
      // The detection build would hand a picture in CPU memory to the engine, which refuses it, so
      // there the CPU function is called directly.
      if (kFaceMask)
        ASSERT_EQ(do_ive_resize(nullptr, src.img, fast.img, bpp * step, step, bpp, true), 0);
      else
        hisi_cpu_subsample(src.img, fast.img, bpp * step, step, bpp);
      hisi_cpu_subsample_reference(src.img, ref.img, bpp * step, step, bpp);
      EXPECT_EQ(fast.cpu, ref.cpu) << "bpp " << bpp << " step " << step;
      // An anchor independent of the reference: with 3 bytes per pixel and step 4, the second
      // pixel of row 3 must come from byte 12 of source row 12. Two functions that both did
      // nothing would pass the comparison above.
      EXPECT_EQ(fast.row(3)[bpp], src.row(3 * step)[bpp * step]) << "bpp " << bpp << " step " << step;
    }
  }
}
