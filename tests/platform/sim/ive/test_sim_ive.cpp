// The simulated image engine: its checks, task order, cache behaviour, fault
// injection and the pixel work of each operation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include <unistd.h>

#include "chip_memory.h"
#include "fill_pattern.h"
#include "hi_mpi_ive.h"
#include "zelk_sim_ive.h"
#include "zelk_sim_mmz.h"

using zelk_host::chip_memory;

namespace {

// Returns a snapshot by value. The tests compare it with absolute counts, so they rely on the
// reset made before each test.
zelk_sim_ive_counters counters() {
  zelk_sim_ive_counters c;
  zelk_sim_ive_get_counters(&c);
  return c;
}

// The engine is held until a query (deferred mode), so each test sees the
// state before a task ran.
struct SimIve : ::testing::Test {
  // Counters, faults and memory blocks belong to the simulator rather than to the fixture, so they
  // are reset here before each test and not rebuilt with it.
  void SetUp() override {
    zelk_sim_ive_reset();
    zelk_sim_mmz_reset();
    zelk_sim_ive_set_deferred(1);
  }
  // Runs after the test body's locals are destroyed, so every chip_memory block must be gone by
  // now. A buffer that leaks its block fails the test here.
  void TearDown() override { EXPECT_EQ(zelk_sim_mmz_live_blocks(nullptr, 0), 0u); }
};

// Describes part of a block for the DMA and fill calls, with width, stride and offset in bytes.
// The offset moves the physical and the virtual address alike, so both name the same byte. Nothing
// is checked against the block's size, which lets a test describe more than the block holds. The
// descriptor keeps addresses only, so the buffer must outlive the task.
IVE_DATA_S data(const chip_memory &b, uint32_t w, uint32_t h, uint32_t stride, uint32_t offset = 0) {
  IVE_DATA_S d{};
  d.u64PhyAddr = b.phys() + offset;
  d.u64VirAddr = reinterpret_cast<uintptr_t>(b.data() + offset);
  d.u32Stride = stride;
  d.u32Width = w;
  d.u32Height = h;
  return d;
}

// Like data(), but the stride counts pixels while the offset still counts bytes: a 64 wide U32C1
// image passes 64 although its rows take 256 bytes. Only plane 0 is filled in, and a two-plane
// image adds the other itself.
IVE_IMAGE_S image(const chip_memory &b, uint32_t type, uint32_t w, uint32_t h, uint32_t stride_px,
                  uint32_t offset = 0) {
  IVE_IMAGE_S i{};
  i.au64PhyAddr[0] = b.phys() + offset;
  i.au64VirAddr[0] = reinterpret_cast<uintptr_t>(b.data() + offset);
  i.au32Stride[0] = stride_px;
  i.u32Width = w;
  i.u32Height = h;
  i.enType = type;
  return i;
}

// Blocking query that hands back only its return code and drops the done flag. In deferred mode
// this is the call that lets queued tasks run, so results are read after it.
HI_S32 wait(IVE_HANDLE h) {
  HI_BOOL done = HI_FALSE;
  return HI_MPI_IVE_Query(h, &done, HI_TRUE);
}

IVE_DMA_CTRL_S copy_ctrl() {
  IVE_DMA_CTRL_S c{};
  c.enMode = IVE_DMA_MODE_DIRECT_COPY;
  return c;
}

// Chains a to b to c and waits for the second task alone. c can equal a only if the first copy ran
// before the second, and the executed count of 2 shows that one wait ran both.
TEST_F(SimIve, QueuedTaskRunsOnlyWhenWaitedForAndInSubmissionOrder) {
  chip_memory a(64 * 4), b(64 * 4), c(64 * 4);
  fill_pattern(a.data(), a.size(), 1);
  const IVE_DMA_CTRL_S ctrl = copy_ctrl();
  const IVE_DATA_S da = data(a, 64, 4, 64), db = data(b, 64, 4, 64), dc = data(c, 64, 4, 64);
  IVE_HANDLE h1 = 0, h2 = 0;
  ASSERT_EQ(HI_MPI_IVE_DMA(&h1, &da, &db, &ctrl, HI_FALSE), 0);
  ASSERT_EQ(HI_MPI_IVE_DMA(&h2, &db, &dc, &ctrl, HI_FALSE), 0);
  EXPECT_EQ(b.data()[5], 0) << "a result read before any wait is stale";
  EXPECT_EQ(counters().pending, 2u);
  ASSERT_EQ(wait(h2), 0);
  EXPECT_EQ(std::memcmp(c.data(), a.data(), a.size()), 0) << "the second copy saw the first one's output";
  EXPECT_EQ(counters().executed[ZELK_SIM_IVE_DMA], 2u);
  EXPECT_EQ(wait(h1), 0) << "a finished task answers finished";
  EXPECT_EQ(wait(h2 + 5), HI_ERR_IVE_ILLEGAL_PARAM) << "a handle never issued";
}

// Queues the first copy without the instant flag and the second with it. The second submission
// releases the first task, but not itself.
TEST_F(SimIve, InstantSubmissionLetsWhatWasQueuedBeforeItStart) {
  chip_memory a(64), b(64), c(64), d(64);
  fill_pattern(a.data(), 64, 2);
  fill_pattern(c.data(), 64, 3);
  const IVE_DMA_CTRL_S ctrl = copy_ctrl();
  const IVE_DATA_S da = data(a, 64, 1, 64), db = data(b, 64, 1, 64), dc = data(c, 64, 1, 64),
                   dd = data(d, 64, 1, 64);
  IVE_HANDLE h1 = 0, h2 = 0;
  ASSERT_EQ(HI_MPI_IVE_DMA(&h1, &da, &db, &ctrl, HI_FALSE), 0);
  ASSERT_EQ(HI_MPI_IVE_DMA(&h2, &dc, &dd, &ctrl, HI_TRUE), 0);
  // The first task now runs on a worker without being queried.
  for (int i = 0; i < 2000 && counters().executed[ZELK_SIM_IVE_DMA] == 0; ++i) usleep(1000);
  // Exactly 1 matters here: 0 means the first task never started within the polling time, and 2
  // means the instant task ran before its query.
  EXPECT_EQ(counters().executed[ZELK_SIM_IVE_DMA], 1u);
  EXPECT_EQ(std::memcmp(b.data(), a.data(), 64), 0);
  EXPECT_EQ(d.data()[0], 0) << "the instant task itself waits for its query";
  ASSERT_EQ(wait(h2), 0);
  EXPECT_EQ(std::memcmp(d.data(), c.data(), 64), 0);
}

// Runs the same copy twice over cached buffers, flushing one side at a time, so each missing flush
// shows up by itself.
TEST_F(SimIve, UnflushedCpuWritesAreInvisibleToTheEngineAndItsOutputToTheCpu) {
  chip_memory src(64, chip_memory::cached), dst(64, chip_memory::cached);
  std::memset(src.data(), 7, 64);  // in the CPU cache only
  const IVE_DMA_CTRL_S ctrl = copy_ctrl();
  const IVE_DATA_S ds = data(src, 64, 1, 64), dd = data(dst, 64, 1, 64);
  IVE_HANDLE h = 0;
  ASSERT_EQ(HI_MPI_IVE_DMA(&h, &ds, &dd, &ctrl, HI_TRUE), 0);
  ASSERT_EQ(wait(h), 0);
  // Without this flush a 0 would prove nothing, as it could be the CPU's stale view of dst. After
  // it, the 0 is what the engine really wrote.
  dst.flush();
  EXPECT_EQ(dst.data()[10], 0) << "the engine read memory behind the cache";
  // Makes the sevens visible to the engine, so the second run copies 7 and any 0 still read from
  // dst comes from the CPU cache.
  src.flush();
  ASSERT_EQ(HI_MPI_IVE_DMA(&h, &ds, &dd, &ctrl, HI_TRUE), 0);
  ASSERT_EQ(wait(h), 0);
  EXPECT_EQ(dst.data()[10], 0) << "the engine's output is not seen before a flush";
  dst.flush();
  EXPECT_EQ(dst.data()[10], 7);
}

// Each refusal breaks one rule on purpose and must neither queue a task nor count as submitted.
// The buffers are sized so that the intended rule decides the code.
TEST_F(SimIve, RefusesWhatTheEngineCannotTake) {
  chip_memory a(4096), b(4096);
  const IVE_DMA_CTRL_S copy = copy_ctrl();
  // The first five rows break rules of shape, the last one asks for 64 x 100 = 6400 bytes of a
  // 4096 byte block. The row with 1081 lines also exceeds its block (34592 bytes) yet expects the
  // parameter error, so shape is checked before memory.
  struct Case {
    const char *what;
    IVE_DATA_S src, dst;
    HI_S32 code;
  } cases[] = {
      {"stride not a multiple of 16", data(a, 40, 4, 40), data(b, 40, 4, 48), HI_ERR_IVE_ILLEGAL_PARAM},
      {"width below 32", data(a, 31, 4, 32), data(b, 31, 4, 32), HI_ERR_IVE_ILLEGAL_PARAM},
      {"width above 1920", data(a, 1936, 1, 1936), data(b, 1936, 1, 1936), HI_ERR_IVE_ILLEGAL_PARAM},
      {"height above 1080", data(a, 32, 1081, 32), data(b, 32, 1081, 32), HI_ERR_IVE_ILLEGAL_PARAM},
      {"destination smaller", data(a, 64, 4, 64), data(b, 48, 4, 64), HI_ERR_IVE_ILLEGAL_PARAM},
      {"beyond the block", data(a, 64, 100, 64), data(b, 64, 100, 64), HI_ERR_IVE_NOMEM},
  };
  // Keeps a valid virtual address and clears only the physical one, so the refusal can come from
  // the physical address alone.
  IVE_DATA_S cpu_src = data(a, 64, 4, 64);
  cpu_src.u64PhyAddr = 0;
  uint32_t refused = 0;
  for (const Case &c : cases) {
    IVE_HANDLE h = 0;
    EXPECT_EQ(HI_MPI_IVE_DMA(&h, &c.src, &c.dst, &copy, HI_TRUE), c.code) << c.what;
    ++refused;
  }
  IVE_HANDLE h = 0;
  const IVE_DATA_S db = data(b, 64, 4, 64);
  EXPECT_EQ(HI_MPI_IVE_DMA(&h, &cpu_src, &db, &copy, HI_TRUE), HI_ERR_IVE_NOMEM) << "CPU memory has no physical address";
  ++refused;
  // Seven in all: the six rows of the table and the source without a physical address.
  EXPECT_EQ(counters().refused[ZELK_SIM_IVE_DMA], refused);
  EXPECT_EQ(counters().submitted[ZELK_SIM_IVE_DMA], 0u);
  EXPECT_EQ(counters().pending, 0u);

  // Image operations: address alignment, size limits and types.
  IVE_IMAGE_S s = image(a, IVE_IMAGE_TYPE_U8C1, 64, 66, 64), d = image(b, IVE_IMAGE_TYPE_U8C1, 64, 66, 64);
  IVE_DILATE_CTRL_S dil;
  std::memset(dil.au8Mask, 255, 25);
  EXPECT_EQ(HI_MPI_IVE_Dilate(&h, &s, &d, &dil, HI_TRUE), HI_ERR_IVE_NOMEM) << "64 x 66 does not fit 4096 bytes";
  // 64 x 1088 = 69632 bytes, enough for the 1026 lines tried below (65664 bytes), so that case is
  // refused for its height and not for lack of memory.
  chip_memory big(64 * 1088), big2(64 * 1088);
  s = image(big, IVE_IMAGE_TYPE_U8C1, 64, 64, 64, 8);
  d = image(big2, IVE_IMAGE_TYPE_U8C1, 64, 64, 64);
  EXPECT_EQ(HI_MPI_IVE_Dilate(&h, &s, &d, &dil, HI_TRUE), HI_ERR_IVE_ILLEGAL_PARAM) << "address not 16-aligned";
  s = image(big, IVE_IMAGE_TYPE_U8C1, 64, 1026, 64);
  d = image(big2, IVE_IMAGE_TYPE_U8C1, 64, 1026, 64);
  EXPECT_EQ(HI_MPI_IVE_Dilate(&h, &s, &d, &dil, HI_TRUE), HI_ERR_IVE_ILLEGAL_PARAM) << "height above 1024";
  s = image(big, IVE_IMAGE_TYPE_U8C1, 64, 64, 64);
  d = image(big2, IVE_IMAGE_TYPE_U8C3_PACKAGE, 64, 64, 64);
  EXPECT_EQ(HI_MPI_IVE_Dilate(&h, &s, &d, &dil, HI_TRUE), HI_ERR_IVE_ILLEGAL_PARAM) << "destination type";
  // Restores a valid destination type, so that the mask entry changed next is the only thing
  // wrong.
  d = image(big2, IVE_IMAGE_TYPE_U8C1, 64, 64, 64);
  dil.au8Mask[3] = 100;
  EXPECT_EQ(HI_MPI_IVE_Dilate(&h, &s, &d, &dil, HI_TRUE), HI_ERR_IVE_ILLEGAL_PARAM) << "mask entries are 0 or 255";
  // One count for each Dilate call above: block too small, address, height, destination type and
  // mask.
  EXPECT_EQ(counters().refused[ZELK_SIM_IVE_DILATE], 5u);

  IVE_RESIZE_CTRL_S rc{};
  chip_memory work(IVE_RESIZE_WORK_SIZE(1));
  rc.enMode = IVE_RESIZE_MODE_LINEAR;
  rc.stMem.u64PhyAddr = work.phys();
  rc.stMem.u32Size = work.size();
  rc.u16Num = 1;
  // 544 / 32 = 17 is just past the largest reduction taken. The source of 512 below gives exactly
  // 16 and is accepted, which pins the limit from both sides.
  s = image(big, IVE_IMAGE_TYPE_U8C1, 544, 64, 544);
  d = image(big2, IVE_IMAGE_TYPE_U8C1, 32, 64, 32);
  EXPECT_EQ(HI_MPI_IVE_Resize(&h, &s, &d, &rc, HI_TRUE), HI_ERR_IVE_ILLEGAL_PARAM) << "scaled by 17";
  s = image(big, IVE_IMAGE_TYPE_U8C1, 512, 64, 512);
  EXPECT_EQ(HI_MPI_IVE_Resize(&h, &s, &d, &rc, HI_TRUE), 0) << "scaled by 16";
  // The accepted task is run to its end before the buffers it points to are destroyed.
  EXPECT_EQ(wait(h), 0);
}

// The two kinds of injected fault count differently: a submit fault names which submission fails,
// a query fault how many queries in a row fail.
TEST_F(SimIve, InjectedFaults) {
  chip_memory a(64), b(64);
  fill_pattern(a.data(), 64, 4);
  const IVE_DMA_CTRL_S ctrl = copy_ctrl();
  const IVE_DATA_S da = data(a, 64, 1, 64), db = data(b, 64, 1, 64);
  IVE_HANDLE h = 0;
  // Armed for the second DMA submission: the first succeeds, the second returns 0x1234 and the
  // third succeeds again, because the fault fires once. The handle waited for below is that of the
  // third.
  zelk_sim_ive_fail_submit(ZELK_SIM_IVE_DMA, 2, 0x1234);
  EXPECT_EQ(HI_MPI_IVE_DMA(&h, &da, &db, &ctrl, HI_TRUE), 0);
  EXPECT_EQ(HI_MPI_IVE_DMA(&h, &da, &db, &ctrl, HI_TRUE), 0x1234);
  EXPECT_EQ(HI_MPI_IVE_DMA(&h, &da, &db, &ctrl, HI_FALSE), 0);

  // The next two queries time out and the third one succeeds. A time-out leaves the task in the
  // queue, so repeating the wait is enough to get the result.
  zelk_sim_ive_fail_query(2, HI_ERR_IVE_QUERY_TIMEOUT);
  EXPECT_EQ(wait(h), HI_ERR_IVE_QUERY_TIMEOUT);
  EXPECT_EQ(wait(h), HI_ERR_IVE_QUERY_TIMEOUT);
  EXPECT_EQ(b.data()[0], 0) << "the task still runs";
  EXPECT_EQ(wait(h), 0);
  EXPECT_EQ(std::memcmp(b.data(), a.data(), 64), 0);

  // Cleared so that a run of the next task would be seen: b already holds a's bytes, and a second
  // copy would leave no trace.
  std::memset(b.data(), 0, 64);
  ASSERT_EQ(HI_MPI_IVE_DMA(&h, &da, &db, &ctrl, HI_TRUE), 0);
  zelk_sim_ive_fail_query(1, HI_ERR_IVE_SYS_TIMEOUT);
  EXPECT_EQ(wait(h), HI_ERR_IVE_SYS_TIMEOUT);
  // The query after a system time-out returns 0 although the copy never happened, so a success
  // code here does not mean that the output was written.
  EXPECT_EQ(wait(h), 0);
  EXPECT_EQ(b.data()[0], 0) << "a task lost to a system time-out never runs";
  const zelk_sim_ive_counters c = counters();
  EXPECT_EQ(c.sys_timeouts, 1u);
  EXPECT_EQ(c.query_timeouts, 2u);
  // Submissions one, three and four were accepted; the second is counted as refused only.
  EXPECT_EQ(c.submitted[ZELK_SIM_IVE_DMA], 3u);
  EXPECT_EQ(c.executed[ZELK_SIM_IVE_DMA], 2u) << "the first two; the last was lost";
  EXPECT_EQ(c.refused[ZELK_SIM_IVE_DMA], 1u);
}

// An interval copy keeps the first u8ElemSize bytes of each u8HorSegSize byte segment, and only
// the first of each u8VerSegRows rows. Here 96 / 6 = 16 segments of 2 bytes give 32 bytes a row,
// and rows 0, 4 and 8 of the 9 give 3 rows.
TEST_F(SimIve, DmaIntervalCopyAndFills) {
  const uint32_t w = 96, h = 9;
  chip_memory src(w * h), dst(32 * 3), fill(64 * 2);
  fill_pattern(src.data(), src.size(), 5);
  IVE_DMA_CTRL_S ctrl{};
  ctrl.enMode = IVE_DMA_MODE_INTERVAL_COPY;
  ctrl.u8HorSegSize = 6;
  ctrl.u8ElemSize = 2;
  ctrl.u8VerSegRows = 4;
  const IVE_DATA_S ds = data(src, w, h, w);
  IVE_DATA_S dd = data(dst, 32, 3, 32);
  IVE_HANDLE hd = 0;
  ASSERT_EQ(HI_MPI_IVE_DMA(&hd, &ds, &dd, &ctrl, HI_TRUE), 0);
  ASSERT_EQ(wait(hd), 0);
  // Traced for r = 1, k = 2, e = 1: destination byte 32 + 4 + 1 = 37 comes from source byte 4 * 96
  // + 12 + 1 = 397.
  for (uint32_t r = 0; r < 3; ++r)
    for (uint32_t k = 0; k < 16; ++k)
      for (uint32_t e = 0; e < 2; ++e)
        ASSERT_EQ(dst.data()[r * 32 + k * 2 + e], src.data()[r * 4 * w + k * 6 + e]) << r << "," << k;
  // The segments give 32 bytes a row, so 30 is refused rather than cut short.
  dd.u32Width = 30;
  EXPECT_EQ(HI_MPI_IVE_DMA(&hd, &ds, &dd, &ctrl, HI_TRUE), HI_ERR_IVE_ILLEGAL_PARAM)
      << "the destination must be what the segments give";

  IVE_DMA_CTRL_S set{};
  set.enMode = IVE_DMA_MODE_SET_8BYTE;
  // The low byte goes to memory first, so byte x of a row reads x % 8 + 1: 1 to 8, then 1 again.
  set.u64Val = 0x0807060504030201ull;
  const IVE_DATA_S df = data(fill, 40, 2, 64);
  // A fill has no source, so a null source descriptor is accepted in the set modes.
  ASSERT_EQ(HI_MPI_IVE_DMA(&hd, nullptr, &df, &set, HI_TRUE), 0);
  ASSERT_EQ(wait(hd), 0);
  for (uint32_t x = 0; x < 40; ++x) ASSERT_EQ(fill.data()[64 + x], (x % 8) + 1);
  // Byte 40 of the first row lies between the width of 40 and the stride of 64.
  EXPECT_EQ(fill.data()[40], 0) << "only the width is filled";
  // Uses the same u64Val, of which only the low three bytes count: 1, 2, 3, 1 and so on.
  set.enMode = IVE_DMA_MODE_SET_3BYTE;
  ASSERT_EQ(HI_MPI_IVE_DMA(&hd, nullptr, &df, &set, HI_TRUE), 0);
  ASSERT_EQ(wait(hd), 0);
  for (uint32_t x = 0; x < 40; ++x) ASSERT_EQ(fill.data()[x], (x % 3) + 1);
}

// YUV frame with a stride of 64 over one block: luma rows, then chroma rows.
struct Yuv {
  chip_memory buf;
  uint32_t w, h;
  // Luma takes w * h bytes and chroma half as much, so w and h must be even. The size is computed
  // from the parameters because buf is declared before w and h and is initialised while they are
  // still unset.
  Yuv(uint32_t w_, uint32_t h_) : buf(w_ * h_ * 3 / 2), w(w_), h(h_) {}
  IVE_IMAGE_S desc() const {
    IVE_IMAGE_S i = image(buf, IVE_IMAGE_TYPE_YUV420SP, w, h, w);
    // The chroma plane follows the luma directly, at byte 4096 for 64 x 64. Only its physical
    // address is set; the virtual one stays 0.
    i.au64PhyAddr[1] = buf.phys() + w * h;
    i.au32Stride[1] = w;
    return i;
  }
  // Writes one luma byte and the chroma pair, V before U, shared by the pixel's 2 x 2 block. The
  // last call for a block decides its chroma. For x = 3, y = 5 the pair is at w * h + 2 * w + 2.
  void set(uint32_t x, uint32_t y, uint8_t Y, uint8_t U, uint8_t V) {
    buf.data()[y * w + x] = Y;
    buf.data()[w * h + (y / 2) * w + (x / 2) * 2] = V;
    buf.data()[w * h + (y / 2) * w + (x / 2) * 2 + 1] = U;
  }
};

// Converts one frame in three modes into the same output buffer, so each group of checks must come
// after its own wait and before the next conversion.
TEST_F(SimIve, ColourConversionModes) {
  Yuv yuv(64, 64);
  // Grey ramp: luma 16 + x*3, neutral chroma; one saturated 2 x 2 block.
  for (uint32_t y = 0; y < 64; ++y)
    for (uint32_t x = 0; x < 64; ++x) yuv.set(x, y, static_cast<uint8_t>(16 + x * 3), 128, 128);
  // Only the two upper pixels get the new luma. The two below keep the ramp's luma but share the
  // new chroma.
  yuv.set(0, 0, 81, 90, 240);
  yuv.set(1, 0, 81, 90, 240);
  chip_memory out(64 * 64 * 3);
  const IVE_IMAGE_S s = yuv.desc();
  const IVE_IMAGE_S d = image(out, IVE_IMAGE_TYPE_U8C3_PACKAGE, 64, 64, 64);
  IVE_CSC_CTRL_S ctrl{};
  IVE_HANDLE h = 0;
  auto px = [&](uint32_t x, uint32_t y, int c) { return out.data()[(y * 64 + x) * 3 + c]; };

  ctrl.enMode = IVE_CSC_MODE_PIC_BT709_YUV2RGB;
  ASSERT_EQ(HI_MPI_IVE_CSC(&h, &s, &d, &ctrl, HI_TRUE), 0);
  ASSERT_EQ(wait(h), 0);
  for (uint32_t x = 2; x < 64; ++x) {
    // With neutral chroma the three bytes are equal and depend on luma alone. At x = 10 luma is
    // 46, 30 above black, and 1.164 * 30 = 34.92 rounds to 35.
    const int grey = std::min(255, static_cast<int>(std::floor(1.164f * static_cast<float>(x * 3) + 0.5f)));
    ASSERT_EQ(px(x, 5, 0), grey);
    ASSERT_EQ(px(x, 5, 1), grey);
    ASSERT_EQ(px(x, 5, 2), grey);
  }
  EXPECT_GT(px(0, 0, 2), 200) << "a red pixel: R in byte 2";
  EXPECT_LT(px(0, 0, 0), 60) << "B in byte 0";

  ctrl.enMode = IVE_CSC_MODE_PIC_BT709_YUV2HSV;
  ASSERT_EQ(HI_MPI_IVE_CSC(&h, &s, &d, &ctrl, HI_TRUE), 0);
  ASSERT_EQ(wait(h), 0);
  EXPECT_EQ(px(10, 5, 1), 0) << "grey has no saturation";
  EXPECT_EQ(px(10, 5, 2), std::floor(1.164f * 30.0f + 0.5f)) << "value = the grey level";
  EXPECT_GT(px(0, 0, 1), 150) << "the red block is saturated";
  // Hue is circular, so a value close to red may lie at either end of the byte's range.
  EXPECT_TRUE(px(0, 0, 0) < 20 || px(0, 0, 0) > 235) << "red hue is near 0";

  ctrl.enMode = IVE_CSC_MODE_PIC_BT709_YUV2LAB;
  ASSERT_EQ(HI_MPI_IVE_CSC(&h, &s, &d, &ctrl, HI_TRUE), 0);
  ASSERT_EQ(wait(h), 0);
  for (uint32_t x = 3; x < 64; ++x) {
    // a and b are stored with an offset of 128, so a colourless pixel reads 128 in both, give or
    // take one for rounding.
    ASSERT_NEAR(px(x, 5, 1), 128, 1);
    ASSERT_NEAR(px(x, 5, 2), 128, 1);
    ASSERT_GE(px(x, 5, 0), px(x - 1, 5, 0)) << "lightness grows with luma";
  }
  EXPECT_GT(px(0, 0, 1), 160) << "red lies on the +a side";

  ctrl.enMode = 0;
  EXPECT_EQ(HI_MPI_IVE_CSC(&h, &s, &d, &ctrl, HI_TRUE), HI_ERR_IVE_NOT_SUPPORT);
  const zelk_sim_ive_counters c = counters();
  // The three accepted conversions count once each under their own mode.
  EXPECT_EQ(c.csc_mode[3], 1u);
  EXPECT_EQ(c.csc_mode[5], 1u);
  EXPECT_EQ(c.csc_mode[7], 1u);
}

// Runs four operations over the same buffers, each step using what the one before left behind, so
// their order matters.
TEST_F(SimIve, IntegralMorphologyAndFilter) {
  const uint32_t w = 64, h = 64;
  chip_memory src(w * h), dst(w * h), sums(w * h * 4);
  fill_pattern(src.data(), src.size(), 6);
  IVE_HANDLE hd = 0;
  const IVE_IMAGE_S s = image(src, IVE_IMAGE_TYPE_U8C1, w, h, w);
  const IVE_IMAGE_S d = image(dst, IVE_IMAGE_TYPE_U8C1, w, h, w);
  const IVE_IMAGE_S q = image(sums, IVE_IMAGE_TYPE_U32C1, w, h, w);
  IVE_INTEG_CTRL_S ic{};
  ic.enOutCtrl = IVE_INTEG_OUT_CTRL_SUM;
  ASSERT_EQ(HI_MPI_IVE_Integ(&hd, &s, &q, &ic, HI_TRUE), 0);
  ASSERT_EQ(wait(hd), 0);
  // Entry (x, y) must be the sum of all pixels from the top left corner to (x, y), both included;
  // at (0, 0) that is the first pixel itself. The largest possible sum, 64 * 64 * 255 = 1044480,
  // fits 32 bits easily.
  for (uint32_t y : {0u, 1u, 17u, 63u}) {
    for (uint32_t x : {0u, 5u, 40u, 63u}) {
      uint32_t sum = 0;
      for (uint32_t j = 0; j <= y; ++j)
        for (uint32_t i = 0; i <= x; ++i) sum += src.data()[j * w + i];
      uint32_t got;
      std::memcpy(&got, sums.data() + (y * w + x) * 4, 4);
      ASSERT_EQ(got, sum) << x << "," << y;
    }
  }

  // A lone bright pixel: dilation grows it to the mask's shape, erosion removes it.
  std::memset(src.data(), 0, src.size());
  src.data()[20 * w + 30] = 200;
  IVE_DILATE_CTRL_S dc{};
  for (int r = 1; r < 4; ++r)
    for (int c = 0; c < 5; ++c) dc.au8Mask[r * 5 + c] = 255;  // 5 wide, 3 high
  ASSERT_EQ(HI_MPI_IVE_Dilate(&hd, &s, &d, &dc, HI_TRUE), 0);
  ASSERT_EQ(wait(hd), 0);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      // The mask reaches one row and two columns each way from the pixel at (30, 20), hence rows
      // 19 to 21 and columns 28 to 32.
      const bool in = y >= 19 && y <= 21 && x >= 28 && x <= 32;
      ASSERT_EQ(dst.data()[y * w + x], in ? 200 : 0) << x << "," << y;
    }
  IVE_ERODE_CTRL_S ec;
  std::memset(ec.au8Mask, 255, 25);
  // Source and destination swap roles: the dilated patch in dst is eroded into src. That also
  // leaves src all zero, which the impulse test below needs.
  ASSERT_EQ(HI_MPI_IVE_Erode(&hd, &d, &s, &ec, HI_TRUE), 0);
  ASSERT_EQ(wait(hd), 0);
  EXPECT_EQ(*std::max_element(src.data(), src.data() + src.size()), 0) << "a 5 x 3 patch does not survive a 5 x 5 erosion";

  // Filter: an impulse spreads into the mask, scaled by the shift with rounding.
  src.data()[10 * w + 10] = 160;
  IVE_FILTER_CTRL_S fc{};
  // The 3 x 3 kernel goes to the middle of the 5 x 5 mask, its first entry at index 6, and the
  // outer ring stays 0. Its entries add up to 16, which a shift of 4 divides out again.
  const int8_t k[9] = {1, 2, 1, 2, 4, 2, 1, 2, 1};
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) fc.as8Mask[(r + 1) * 5 + c + 1] = k[r * 3 + c];
  fc.u8Norm = 4;
  ASSERT_EQ(HI_MPI_IVE_Filter(&hd, &s, &d, &fc, HI_TRUE), 0);
  ASSERT_EQ(wait(hd), 0);
  // The output pixel at offset (-r, -c) from the impulse sees it through mask entry (r, c), hence
  // the minus signs. The centre gives (160 * 4 + 8) >> 4 = 40 and a corner (160 + 8) >> 4 = 10.
  for (int r = -1; r <= 1; ++r)
    for (int c = -1; c <= 1; ++c)
      EXPECT_EQ(dst.data()[(10 - r) * w + 10 - c], (160 * k[(r + 1) * 3 + c + 1] + 8) >> 4);
  // Two columns away the impulse meets only the mask's zero outer ring.
  EXPECT_EQ(dst.data()[10 * w + 12], 0);
  fc.u8Norm = 14;
  EXPECT_EQ(HI_MPI_IVE_Filter(&hd, &s, &d, &fc, HI_TRUE), HI_ERR_IVE_ILLEGAL_PARAM);
}

// The region count is the number of regions kept, not the number of slots used: the kept ones here
// are in slots 0 and 2. A reader must look for slots with a nonzero area and not stop at the
// count.
TEST_F(SimIve, LabellingKeepsSlotsOfDroppedRegions) {
  const uint32_t w = 64, h = 64;
  chip_memory src(w * h), blob(sizeof(IVE_CCBLOB_S));
  // Both corners are included, so (2, 2) to (5, 4) is 4 x 3 = 12 pixels.
  auto rect = [&](uint32_t l, uint32_t t, uint32_t r, uint32_t b) {
    for (uint32_t y = t; y <= b; ++y)
      for (uint32_t x = l; x <= r; ++x) src.data()[y * w + x] = 255;
  };
  rect(2, 2, 5, 4);      // area 12
  rect(20, 6, 21, 6);    // area 2: below the threshold
  rect(30, 10, 31, 11);  // area 4, joined diagonally to the next
  rect(32, 12, 33, 13);
  const IVE_IMAGE_S s = image(src, IVE_IMAGE_TYPE_U8C1, w, h, w);
  IVE_MEM_INFO_S m{};
  m.u64PhyAddr = blob.phys();
  m.u32Size = blob.size();
  IVE_CCL_CTRL_S c{};
  c.enMode = IVE_CCL_MODE_8C;
  c.u16InitAreaThr = 4;
  c.u16Step = 2;
  IVE_HANDLE hd = 0;
  ASSERT_EQ(HI_MPI_IVE_CCL(&hd, &s, &m, &c, HI_TRUE), 0);
  ASSERT_EQ(wait(hd), 0);
  IVE_CCBLOB_S r;
  std::memcpy(&r, blob.data(), sizeof r);
  EXPECT_EQ(r.u8RegionNum, 2);
  EXPECT_EQ(r.u16CurAreaThr, 4);
  EXPECT_EQ(r.astRegion[0].u32Area, 12u);
  EXPECT_EQ(r.astRegion[0].u16Right, 5);
  EXPECT_EQ(r.astRegion[0].u16Bottom, 4);
  EXPECT_EQ(r.astRegion[1].u32Area, 0u) << "the dropped speck keeps its slot";
  EXPECT_EQ(r.astRegion[2].u32Area, 8u) << "8-connected diagonal squares are one region";
  EXPECT_EQ(r.astRegion[2].u16Left, 30);
  EXPECT_EQ(r.astRegion[2].u16Bottom, 13);
  c.enMode = IVE_CCL_MODE_4C;
  ASSERT_EQ(HI_MPI_IVE_CCL(&hd, &s, &m, &c, HI_TRUE), 0);
  ASSERT_EQ(wait(hd), 0);
  // The areas are now 12, 4 and 4 besides the dropped speck. A region whose area equals the
  // threshold of 4 is therefore kept.
  EXPECT_EQ(blob.data()[3], 3) << "4-connected, the squares are apart";

  // More than 254 regions: the threshold rises by the step until 254 remain.
  std::memset(src.data(), 0, src.size());
  // A grid of 20 columns, 3 pixels apart, and 15 rows, 4 apart. The widest region is 2 x 2, so at
  // least one empty pixel separates neighbours and none join, even diagonally. The last one ends
  // at row 57, inside the image.
  for (uint32_t i = 0; i < 300; ++i) {
    const uint32_t x = (i % 20) * 3, y = (i / 20) * 4;
    rect(x, y, x + (i < 100 ? 1 : 0), y + 1);  // 100 of area 4, 200 of area 2
  }
  c.enMode = IVE_CCL_MODE_8C;
  // At threshold 1 all 300 regions qualify, which is too many. One step of 2 raises it to 3, which
  // drops the 200 of area 2 and keeps the 100 of area 4.
  c.u16InitAreaThr = 1;
  ASSERT_EQ(HI_MPI_IVE_CCL(&hd, &s, &m, &c, HI_TRUE), 0);
  ASSERT_EQ(wait(hd), 0);
  std::memcpy(&r, blob.data(), sizeof r);
  EXPECT_EQ(r.u16CurAreaThr, 3);
  EXPECT_EQ(r.u8RegionNum, 100);
  // The larger regions fill the first five grid rows and so take slots 0 to 99. Slot 100 belongs
  // to the first dropped one.
  EXPECT_EQ(r.astRegion[99].u32Area, 4u);
  EXPECT_EQ(r.astRegion[100].u32Area, 0u);
}

TEST_F(SimIve, ResizeIsBilinearWithAlignedCentres) {
  chip_memory src(64 * 16), dst(32 * 16), work(IVE_RESIZE_WORK_SIZE(1));
  // Every row is the same ramp, so the change of height from 16 to 12 cannot alter a value and the
  // check sees the horizontal step alone. The largest value, 63 * 4 = 252, fits a byte.
  for (uint32_t y = 0; y < 16; ++y)
    for (uint32_t x = 0; x < 64; ++x) src.data()[y * 64 + x] = static_cast<uint8_t>(x * 4);
  IVE_RESIZE_CTRL_S rc{};
  rc.enMode = IVE_RESIZE_MODE_LINEAR;
  rc.stMem.u64PhyAddr = work.phys();
  rc.stMem.u32Size = work.size();
  rc.u16Num = 1;
  const IVE_IMAGE_S s = image(src, IVE_IMAGE_TYPE_U8C1, 64, 16, 64);
  const IVE_IMAGE_S d = image(dst, IVE_IMAGE_TYPE_U8C1, 32, 12, 32);
  IVE_HANDLE h = 0;
  ASSERT_EQ(HI_MPI_IVE_Resize(&h, &s, &d, &rc, HI_TRUE), 0);
  ASSERT_EQ(wait(h), 0);
  // Halving the width: destination x sits between source 2x and 2x + 1.
  for (uint32_t x = 0; x < 32; ++x) ASSERT_EQ(dst.data()[7 * 32 + x], 8 * x + 2) << x;
  // One byte less than the work size for a single image is already refused.
  rc.stMem.u32Size = IVE_RESIZE_WORK_SIZE(1) - 1;
  EXPECT_EQ(HI_MPI_IVE_Resize(&h, &s, &d, &rc, HI_TRUE), HI_ERR_IVE_ILLEGAL_PARAM) << "work memory too small";
}

}  // namespace

namespace {

// The interval copy's definition, byte by byte.
void interval_reference(const uint8_t *src, uint32_t sstride, uint8_t *dst, uint32_t dstride, uint32_t seg,
                        uint32_t elem, uint32_t rows, uint32_t out_w, uint32_t out_h) {
  // x / elem picks the segment and x % elem the byte within it. With seg 6 and elem 2, x = 5 reads
  // byte 2 * 6 + 1 = 13 of the source row. Bytes past out_w are left alone.
  for (uint32_t r = 0; r < out_h; ++r)
    for (uint32_t x = 0; x < out_w; ++x) dst[r * dstride + x] = src[r * rows * sstride + (x / elem) * seg + x % elem];
}

TEST_F(SimIve, IntervalCopyMatchesItsDefinitionOverRandomShapes) {
  // The fixed seed gives the same 40 shapes on every run, so a failing round can be repeated.
  // next() takes the upper half of the state because the low bits of such a generator repeat after
  // short periods.
  uint32_t rng = 77;
  auto next = [&](uint32_t n) {
    rng = rng * 1103515245u + 12345u;
    return (rng >> 16) % n;
  };
  for (int round = 0; round < 40; ++round) {
    // elem is drawn from 1 to seg, so an element never reaches past its segment, and elem equal to
    // seg copies whole segments.
    const uint32_t seg = 2 + next(15), elem = 1 + next(seg), rows = 1 + next(4);
    const uint32_t w = 32 + next(300), h = 1 + next(40);
    // Rounds up to the stride multiple of 16 that the engine demands: a width of 33 gets a stride
    // of 48.
    const uint32_t sstride = (w + 15) / 16 * 16;
    // A last segment that is incomplete is dropped, while a last group of rows that is incomplete
    // still gives its first row. Width 35 with seg 10 and elem 3 gives 9 bytes; height 9 with rows
    // 4 gives 3 rows.
    const uint32_t out_w = w / seg * elem, out_h = (h + rows - 1) / rows;
    if (out_w == 0) continue;
    const uint32_t dstride = (out_w + 15) / 16 * 16;
    SCOPED_TRACE(::testing::Message() << "seg " << seg << " elem " << elem << " rows " << rows << " " << w << "x" << h);
    chip_memory src(sstride * h), dst(dstride * out_h);
    fill_pattern(src.data(), src.size(), static_cast<uint32_t>(round));
    // Starts at zero and is compared over the whole block, so a stray write into the padding after
    // a row fails as well as a wrong byte.
    std::vector<uint8_t> want(dst.size(), 0);
    interval_reference(src.data(), sstride, want.data(), dstride, seg, elem, rows, out_w, out_h);
    IVE_DMA_CTRL_S ctrl{};
    ctrl.enMode = IVE_DMA_MODE_INTERVAL_COPY;
    ctrl.u8HorSegSize = static_cast<HI_U8>(seg);
    ctrl.u8ElemSize = static_cast<HI_U8>(elem);
    ctrl.u8VerSegRows = static_cast<HI_U8>(rows);
    const IVE_DATA_S ds = data(src, w, h, sstride), dd = data(dst, out_w, out_h, dstride);
    IVE_HANDLE hd = 0;
    ASSERT_EQ(HI_MPI_IVE_DMA(&hd, &ds, &dd, &ctrl, HI_FALSE), 0);
    ASSERT_EQ(wait(hd), 0);
    ASSERT_EQ(std::memcmp(dst.data(), want.data(), dst.size()), 0);
  }
}

// Compares each output byte with the same conversion done in double precision. The tolerance of
// one leaves room for the engine's fixed-point rounding.
TEST_F(SimIve, FixedPointColourConversionStaysWithinOneOfTheFormula) {
  Yuv yuv(64, 64);
  fill_pattern(yuv.buf.data(), yuv.buf.size(), 5);
  chip_memory out(64 * 64 * 3);
  const IVE_IMAGE_S s = yuv.desc();
  const IVE_IMAGE_S d = image(out, IVE_IMAGE_TYPE_U8C3_PACKAGE, 64, 64, 64);
  IVE_CSC_CTRL_S ctrl{};
  ctrl.enMode = IVE_CSC_MODE_PIC_BT709_YUV2RGB;
  IVE_HANDLE h = 0;
  ASSERT_EQ(HI_MPI_IVE_CSC(&h, &s, &d, &ctrl, HI_FALSE), 0);
  ASSERT_EQ(wait(h), 0);
  // Rounds to the nearest whole number first and then limits the result to 0 to 255.
  auto clamp = [](double v) { return std::min(255.0, std::max(0.0, std::floor(v + 0.5))); };
  for (uint32_t y = 0; y < 64; ++y)
    for (uint32_t x = 0; x < 64; ++x) {
      // Points to the V, U pair of the pixel's 2 x 2 block, so c[0] is V and c[1] is U.
      const uint8_t *c = yuv.buf.data() + 64 * 64 + (y / 2) * 64 + (x / 2) * 2;
      const double Y = 1.164 * (yuv.buf.data()[y * 64 + x] - 16), v = c[0] - 128.0, u = c[1] - 128.0;
      // In output byte order: blue, green, red. Luma 81 with U 90 and V 240 gives Y = 75.66, u =
      // -38 and v = 112: blue is -4.67 and becomes 0, green is 23.95 and becomes 24, red is 276.4
      // and becomes 255.
      const double bgr[3] = {clamp(Y + 2.114 * u), clamp(Y - 0.213 * u - 0.534 * v), clamp(Y + 1.792 * v)};
      for (int k = 0; k < 3; ++k)
        ASSERT_NEAR(out.data()[(y * 64 + x) * 3 + k], bgr[k], 1.0) << x << "," << y << " byte " << k;
    }
}

}  // namespace
