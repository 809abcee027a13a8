// Network runner, in the library build this binary is made for (detection
// library, or face-mask library with ZELK_FACE_MASK_BUILD), over the
// simulated network engine and chip memory.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "hi_mpi_sys.h"
#include "hisi/hisi_nnie.h"
#include "hisi/hisi_engine_wait.h"
#include "zelk_nnie_builder.h"
#include "zelk_sim_mmz.h"
#include "engine_wait_bound.h"
#include "zelk_sim_nnie.h"

using namespace ZELK_NS;
using zelk_nnie::builder;
using zelk_nnie::tensor;

namespace {

// Scale of the network's 32-bit values: an input byte v comes out as v * 4096, so 11 is read as
// 45056. Weights use the same scale, which is why 2 * Q doubles and Q copies.
const int32_t Q = 4096;

#ifdef ZELK_FACE_MASK_BUILD
#define TAG "FD"
// What load gives when the file was read in full but the network is turned down, either by the
// engine or because it has two segments. The two libraries report this with different numbers, so
// the tests compare with this constant.
const int kLoadRefused = 1;
#else
#define TAG "fp_detect"
const int kLoadRefused = 21;
#endif

// Returns a copy of the counters as they stand now. A saved copy does not move on, so a test that
// wants a difference keeps one value from before the step and calls again afterwards.
zelk_sim_nnie_counters nnie_counters() {
  zelk_sim_nnie_counters c;
  zelk_sim_nnie_get_counters(&c);
  return c;
}
zelk_sim_mmz_counters mmz_counters() {
  zelk_sim_mmz_counters c;
  zelk_sim_mmz_get_counters(&c);
  return c;
}

// A temporary file holding `bytes`, positioned at its start.
struct model_file {
  FILE *f;
  explicit model_file(const std::vector<uint8_t> &bytes) : f(tmpfile()) {
    // The write is skipped for an empty vector, whose data() may be null. The rewind is needed in
    // either case: after writing, the position is at the end of the file, and C requires a
    // repositioning between writing and reading the same stream.
    if (!bytes.empty()) fwrite(bytes.data(), 1, bytes.size(), f);
    rewind(f);
  }
  ~model_file() { fclose(f); }
};

// Loads `img` into the runner (slot 0 of the detection library).
int load(const std::vector<uint8_t> &img, uint32_t length) {
  // The file is closed again when this function returns, so a later inference cannot depend on it.
  // `length` is passed apart from the vector's size so that a test can announce more bytes than
  // the file holds.
  model_file mf(img);
#ifdef ZELK_FACE_MASK_BUILD
  return hisi_nnie::load_model(mf.f, length);
#else
  return hisi_nnie::init(0, mf.f, length);
#endif
}
// The usual case: the announced length is exactly the size of the image.
int load(const std::vector<uint8_t> &img) { return load(img, static_cast<uint32_t>(img.size())); }
int unload() {
#ifdef ZELK_FACE_MASK_BUILD
  return hisi_nnie::destroy();
#else
  return hisi_nnie::destroy(0);
#endif
}
// The description can still be read after unload; the tests then expect zeroed fields behind this
// pointer, not a null pointer.
const SVP_NNIE_MODEL_S *model() {
#ifdef ZELK_FACE_MASK_BUILD
  return hisi_nnie::get_model();
#else
  return hisi_nnie::get_model(0);
#endif
}
// Prepares record p for `batch` images per blob on the network that load put in place. Each record
// started here is later given to hisi_nnie::stop, except where start itself has already released
// everything.
int start(nnie_param *p, uint32_t batch) {
#ifdef ZELK_FACE_MASK_BUILD
  return hisi_nnie::start(p, SVP_NNIE_ID_0, batch);
#else
  return hisi_nnie::start(p, 0, SVP_NNIE_ID_0, batch);
#endif
}
int forward(nnie_param *p) {
#ifdef ZELK_FACE_MASK_BUILD
  return hisi_nnie::forward(p);
#else
  return hisi_nnie::forward(p, 0, true);
#endif
}

// The blob stores its CPU address as a 64-bit integer. Going through uintptr_t first gives an
// integer of pointer width, so the conversion also compiles cleanly where pointers have 32 bits.
uint8_t *cpu(const SVP_BLOB_S &b) { return reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(b.u64VirAddr)); }

// Values of one image of blob b whose rows start at `base`.
std::vector<int32_t> blob_values(const SVP_BLOB_S &b, const uint8_t *base) {
  // Rows follow one another channel by channel, and the padding behind each row is left out of the
  // result. For a 1 x 2 x 3 blob with a stride of 16, the six values come from byte offsets 0, 4,
  // 8, 16, 20 and 24.
  std::vector<int32_t> v;
  for (uint32_t r = 0; r < b.u32Chn * b.u32Height; ++r)
    for (uint32_t x = 0; x < b.u32Width; ++x) {
      int32_t e;
      // Copied byte by byte because `base` is a plain byte pointer; this needs no alignment and
      // breaks no aliasing rule.
      memcpy(&e, base + r * b.u32Stride + 4 * x, 4);
      v.push_back(e);
    }
  return v;
}

// Values of blob b, image n, as the CPU reads them.
std::vector<int32_t> read_output(const SVP_BLOB_S &b, uint32_t n = 0) {
  // One image takes channels * height * stride bytes, so image n starts n times that far in: with
  // 1 x 2 rows of stride 16, image 3 starts at byte 96. The cast makes the product size_t before
  // it can grow past 32 bits.
  return blob_values(b, cpu(b) + static_cast<size_t>(n) * b.u32Chn * b.u32Height * b.u32Stride);
}

// Writes image n through the CPU address only; the engine sees it once the range has been flushed,
// which forward does before it submits. `chw` is packed without padding and must hold channels *
// height * width bytes: for 1 x 2 x 3, bytes 0 to 2 go to offset 0 and bytes 3 to 5 to offset
// u32Stride.
void write_input(const SVP_BLOB_S &b, uint32_t n, const std::vector<uint8_t> &chw) {
  uint8_t *base = cpu(b) + static_cast<size_t>(n) * b.u32Chn * b.u32Height * b.u32Stride;
  for (uint32_t r = 0; r < b.u32Chn * b.u32Height; ++r) memcpy(base + r * b.u32Stride, &chw[r * b.u32Width], b.u32Width);
}

// Two inputs a (1 x 2 x 3) and b (1 x 2 x 3); outputs a + b and 2a.
std::vector<uint8_t> two_by_two_net() {
  builder b;
  // The order of the calls fixes the order of the blobs: "a" is source 0 and "b" source 1, "sum"
  // is destination 0 and "twice" destination 1. The tests index the blobs by these positions.
  const tensor x = b.input("a", 1, 2, 3), y = b.input("b", 1, 2, 3);
  b.output(b.add(x, y), "sum");
  b.output(b.conv(x, 1, 1, 1, 0, {2 * Q}, {0}), "twice");
  return b.image();
}

// Gives each test freshly reset simulators and checks afterwards that the test left no network,
// task memory or chip memory behind. A test therefore has to stop its records and unload its
// network itself. A failing ASSERT leaves the test body early, so the checks in TearDown may then
// fail as a mere consequence.
struct Runner : ::testing::Test {
  void SetUp() override {
    zelk_sim_mmz_reset();
    zelk_sim_nnie_reset();
  }
  void TearDown() override {
    EXPECT_EQ(nnie_counters().models_live, 0u);
    EXPECT_EQ(nnie_counters().tsk_bufs_live, 0u);
    // Called with no array, the function only returns how many blocks are live.
    EXPECT_EQ(zelk_sim_mmz_live_blocks(nullptr, 0), 0u);
  }
  // Ends the capture and returns what was printed, so each call needs its own CaptureStdout before
  // it. GoogleTest allows one stdout capture at a time; starting a second one without collecting
  // the first aborts the run.
  std::string out() {
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
  }
};

bool has(const std::string &s, const std::string &part) { return s.find(part) != std::string::npos; }

TEST_F(Runner, StrideRule) {
  // The row's bytes are rounded up to a multiple of 16. Types 0, 4 and 5 count four bytes per
  // element, so 7 elements are 28 bytes and become 32; type 1 counts one byte, so 300 becomes 304.
  // Rows that already fit, such as 4 * 4 = 16, stay as they are.
  EXPECT_EQ(hisi_nnie::blob_stride(0, 7), 32u);
  EXPECT_EQ(hisi_nnie::blob_stride(1, 300), 304u);
  EXPECT_EQ(hisi_nnie::blob_stride(4, 7), 32u);
  EXPECT_EQ(hisi_nnie::blob_stride(5, 4), 16u);
  EXPECT_EQ(hisi_nnie::blob_stride(2, 16), 16u);
}

TEST_F(Runner, LoadsRunsAndUnloadsANetworkWithKnownOutputs) {
  ASSERT_EQ(load(two_by_two_net()), 0);
  zelk_sim_mmz_block blk;
  ASSERT_EQ(zelk_sim_mmz_live_blocks(&blk, 1), 1u);
  EXPECT_EQ(blk.cached, 1) << "the file block is cached and written back before loading";
  EXPECT_EQ(model()->u32NetSegNum, 1u);
  {
    nnie_param p;
    ASSERT_EQ(start(&p, 1), 0);
    uint32_t n_src = 0, n_dst = 0;
#ifdef ZELK_FACE_MASK_BUILD
    SVP_SRC_BLOB_S *src = hisi_nnie::get_src_blob(&p, &n_src);
    SVP_DST_BLOB_S *dst = hisi_nnie::get_dst_blob(&p, &n_dst);
#else
    SVP_SRC_BLOB_S *src = hisi_nnie::get_src_blob(&p, 0, &n_src);
    SVP_DST_BLOB_S *dst = hisi_nnie::get_dst_blob(&p, 0, &n_dst);
#endif
    ASSERT_EQ(n_src, 2u);
    ASSERT_EQ(n_dst, 2u);
    // The second round changes values in both inputs while the buffers stay the same. If an input
    // or output flush were left out, data of the first round could show up in the second.
    for (int round = 0; round < 2; ++round) {
      // With k = 10 the first elements are 11 and 10, so the sum is 21 * Q = (11 + k) * Q and the
      // doubled value is 22 * Q = (2 + 2 * k) * Q. The elements without k must come out unchanged.
      const uint8_t k = static_cast<uint8_t>(round * 10);
      write_input(src[0], 0, {uint8_t(1 + k), uint8_t(2 + k), 3, 4, 5, 6});
      write_input(src[1], 0, {10, 20, 30, 40, 50, uint8_t(60 + k)});
      ASSERT_EQ(forward(&p), 0);
      EXPECT_EQ(read_output(dst[0]), (std::vector<int32_t>{(11 + k) * Q, (22 + k) * Q, 33 * Q, 44 * Q, 55 * Q,
                                                           (66 + k) * Q}));
      EXPECT_EQ(read_output(dst[1]), (std::vector<int32_t>{(2 + 2 * k) * Q, (4 + 2 * k) * Q, 6 * Q, 8 * Q, 10 * Q,
                                                           12 * Q}));
    }
    EXPECT_EQ(nnie_counters().forwards, 2u);
    EXPECT_EQ(hisi_nnie::stop(&p), 0);
  }
  // The record was stopped, and its block left, before the network it was started on goes away.
  // The tests that start a record keep to this order.
  EXPECT_EQ(unload(), 0);
  EXPECT_EQ(model()->u32ModelId, 0u) << "the description is zeroed";
}

TEST_F(Runner, AShortPayloadFailsAndFreesTheFileBlock) {
  std::vector<uint8_t> img = two_by_two_net();
  // The length is taken before the vector is cut, so load is told to expect ten bytes more than
  // the file can deliver.
  const uint32_t length = static_cast<uint32_t>(img.size());
  img.resize(img.size() - 10);
  testing::internal::CaptureStdout();
  EXPECT_EQ(load(img, length), 1);
  const std::string log = out();
#ifdef ZELK_FACE_MASK_BUILD
  EXPECT_TRUE(has(log, "[FD: hisi/hisi_nnie: load_model] ")) << log;
#else
  EXPECT_TRUE(has(log, "ERR. [fp_detect: hisi/hisi_nnie::init : ")) << log;
  EXPECT_TRUE(has(log, "Error,read model file failed!")) << log;
#endif
  // Both counters are unsigned, so a sum of 0 means both are 0: the engine was never asked to load
  // the incomplete network. That the block was freed is checked in TearDown.
  EXPECT_EQ(nnie_counters().loads + nnie_counters().load_failures, 0u);
  testing::internal::CaptureStdout();
#ifdef ZELK_FACE_MASK_BUILD
  EXPECT_EQ(hisi_nnie::load_model(nullptr, length), 1) << "no file reads as a short read";
#else
  EXPECT_EQ(hisi_nnie::init(0, nullptr, length), 1) << "no file reads as a short read";
#endif
  out();
}

TEST_F(Runner, ARefusedNetworkFailsAndFreesTheFileBlock) {
  std::vector<uint8_t> img = two_by_two_net();
  // Flipping all bits guarantees a changed byte whatever its value was. The size stays right, so
  // reading succeeds and the refusal has to come from the engine.
  img[0] ^= 0xFF;
  testing::internal::CaptureStdout();
  EXPECT_EQ(load(img), kLoadRefused);
  const std::string log = out();
#ifdef ZELK_FACE_MASK_BUILD
  EXPECT_TRUE(has(log, "ERR. [FD: hisi/hisi_nnie::load_model : ")) << log;
  EXPECT_TRUE(has(log, "HI_MPI_SVP_NNIE_LoadModel failed, ret = 0xa0338042\n")) << log;
#else
  EXPECT_TRUE(has(log, "ERR. [fp_detect: hisi/hisi_nnie::init : ")) << log;
  EXPECT_TRUE(has(log, "Error,HI_MPI_SVP_NNIE_LoadModel failed!")) << log;
#endif
  // One refused load shows that the network did reach the engine, unlike after a short read.
  EXPECT_EQ(nnie_counters().load_failures, 1u);
}

TEST_F(Runner, ANetworkOfTwoSegmentsIsRefusedAndUnloaded) {
  builder b;
  b.output(b.input("a", 1, 1, 1), "x");
  b.new_segment();
  b.output(b.input("b", 1, 1, 1), "y");
  testing::internal::CaptureStdout();
  // The engine itself accepts this network; the runner refuses it afterwards on the segment count.
  // That is why one load and one unload are counted below, and why the description must be zeroed
  // again.
  EXPECT_EQ(load(b.image()), kLoadRefused);
  const std::string log = out();
  EXPECT_TRUE(has(log, "Error,the network has 2 segments, only 1 is supported!\n")) << log;
  EXPECT_EQ(nnie_counters().loads, 1u);
  EXPECT_EQ(nnie_counters().unloads, 1u);
  EXPECT_EQ(model()->u32NetSegNum, 0u);
}

TEST_F(Runner, AFileBlockThatCannotBeAllocatedFailsTheLoad) {
  // Makes the first allocation from here on fail, which is the block for the file. The code does
  // not fit a signed 32-bit literal, hence the cast.
  zelk_sim_mmz_fail_alloc(1, static_cast<int32_t>(0xA002800C));
  testing::internal::CaptureStdout();
  const int r = load(two_by_two_net());
  const std::string log = out();
#ifdef ZELK_FACE_MASK_BUILD
  // The face-mask library folds a failed allocation into the same result 1 as a short read, while
  // the detection library passes on the allocator's own result, 10.
  EXPECT_EQ(r, 1);
  EXPECT_TRUE(has(log, "[FD: hisi/hisi_nnie: load_model] ")) << log;
#else
  EXPECT_EQ(r, 10);
  EXPECT_TRUE(has(log, "ERR. [fp_detect: hisi/hisi_nnie::svp_malloc : ")) << log;
  EXPECT_TRUE(has(log, "Error,HI_MPI_SYS_MmzAlloc_Cached failed!")) << log;
  EXPECT_TRUE(has(log, "Error(0xa),Malloc memory failed!\n")) << log;
#endif
}

TEST_F(Runner, TheSystemTimeOutResubmitsTheInference) {
  ASSERT_EQ(load(two_by_two_net()), 0);
  {
    nnie_param p;
    ASSERT_EQ(start(&p, 1), 0);
    write_input(p.src_blob[0], 0, {1, 2, 3, 4, 5, 6});
    write_input(p.src_blob[1], 0, {1, 1, 1, 1, 1, 1});
    // The next two queries report the inference as lost. With the first submission that makes
    // three: two lost, the third one finished.
    zelk_sim_nnie_sys_timeout(2);
    EXPECT_EQ(forward(&p), 0);
    EXPECT_EQ(nnie_counters().forwards, 3u) << "submitted again after each system time-out";
    EXPECT_EQ(read_output(p.dst_blob[0]), (std::vector<int32_t>{2 * Q, 3 * Q, 4 * Q, 5 * Q, 6 * Q, 7 * Q}));
    // Restarts the counts, so the numbers below belong to the next inference alone. The loaded
    // network and the started record stay usable across this reset.
    zelk_sim_nnie_reset();
    zelk_sim_nnie_query_timeout(3);
    EXPECT_EQ(forward(&p), 0);
    EXPECT_EQ(nnie_counters().forwards, 1u) << "a query time-out only asks again";
    // Three answers of "still running" and a fourth that reports the end.
    EXPECT_EQ(nnie_counters().queries, 4u);
    hisi_nnie::stop(&p);
  }
  unload();
}

TEST_F(Runner, EngineFailuresAreLoggedAndReturned) {
  ASSERT_EQ(load(two_by_two_net()), 0);
  {
    nnie_param p;
    ASSERT_EQ(start(&p, 1), 0);
    // The submission itself is refused, so there is no inference to wait for and forward gives 21
    // at once.
    zelk_sim_nnie_fail_forward(1, 0x555);
    testing::internal::CaptureStdout();
    EXPECT_EQ(forward(&p), 21);
    std::string log = out();
    EXPECT_TRUE(has(log, "ERR. [" TAG ": hisi/hisi_nnie::forward : ")) << log;
    EXPECT_TRUE(has(log, "HI_MPI_SVP_NNIE_Forward failed, ret = 0x555\n")) << log;
    // Here the submission succeeds and the query fails with a code that is not one of the
    // time-outs. Such a code is not retried; forward gives 1, and both the query and forward leave
    // a line in the log.
    zelk_sim_nnie_fail_query(1, 0x777);
    testing::internal::CaptureStdout();
    EXPECT_EQ(forward(&p), 1);
    log = out();
    EXPECT_TRUE(has(log, "ERR. [" TAG ": hisi/hisi_nnie::query_nnie_finish : ")) << log;
    EXPECT_TRUE(has(log, "HI_MPI_SVP_NNIE_Query failed, ret = 0x777\n")) << log;
    EXPECT_TRUE(has(log, "[" TAG ": hisi/hisi_nnie: forward] ")) << log;
    hisi_nnie::stop(&p);
  }
  unload();
}

// A flush that fails before the inference would let the engine read the
// previous input, one after it the CPU the previous output: either fails
// the inference with 1.
TEST_F(Runner, AFailedFlushFailsTheInference) {
  ASSERT_EQ(load(two_by_two_net()), 0);
  {
    nnie_param p;
    ASSERT_EQ(start(&p, 1), 0);
#ifdef ZELK_FACE_MASK_BUILD
    const uint32_t input_flushes = 2;  // one per input blob
#else
    const uint32_t input_flushes = 1;  // one range over both inputs
#endif
    // Goes through the flushes of one inference in order, failing one per round. The face-mask
    // library has two before the submission and one after it, so nth runs from 1 to 3; the
    // detection library has one and one, so nth runs to 2.
    for (uint32_t nth = 1; nth <= input_flushes + 1; ++nth) {
      // Sets the submission count back to 0, so the check at the end of the round sees this
      // round's forward only.
      zelk_sim_nnie_reset();
      zelk_sim_mmz_fail_flush(nth, 0x99);
      testing::internal::CaptureStdout();
      EXPECT_EQ(forward(&p), 1) << nth;
      const std::string log = out();
#ifdef ZELK_FACE_MASK_BUILD
      EXPECT_TRUE(has(log, "HI_MPI_SYS_MmzFlushCache failed, ret = 0x99\n")) << log;
#else
      EXPECT_TRUE(has(log, "ERR. [fp_detect: hisi/hisi_nnie::svp_flush : ")) << log;
      EXPECT_TRUE(has(log, "Error, HI_MPI_SYS_MmzFlushCache failed!")) << log;
#endif
      EXPECT_TRUE(has(log, "[" TAG ": hisi/hisi_nnie: forward] ")) << log;
      // A failed input flush must stop forward before it submits, giving 0 submissions. When only
      // the last flush fails, the inference has already run, giving 1.
      EXPECT_EQ(nnie_counters().forwards, nth <= input_flushes ? 0u : 1u) << nth;
    }
    zelk_sim_mmz_reset();
    // The failures have not spoiled the record: the same buffers run an inference without a new
    // start.
    EXPECT_EQ(forward(&p), 0);
    hisi_nnie::stop(&p);
  }
  unload();
}

using test_wait::pause_schedule_seconds;
using test_wait::seconds_since;
using test_wait::ShortBound;

// Waits are bounded by time: a lost inference is submitted again at most
// three times; one still running is queried again after a growing pause
// until the bound passes, then forward gives 7.
TEST_F(Runner, TimeOutsAreRetriedWithinBoundsThenGive7) {
  // The first parts below count on the default bound. A shorter one left over from elsewhere could
  // end the wait for twenty queries too early.
  EXPECT_EQ(engine_wait_bound_ms(), ENGINE_WAIT_DEFAULT_MS);
  ASSERT_EQ(load(two_by_two_net()), 0);
  {
    nnie_param p;
    ASSERT_EQ(start(&p, 1), 0);
    write_input(p.src_blob[0], 0, {1, 2, 3, 4, 5, 6});
    write_input(p.src_blob[1], 0, {1, 1, 1, 1, 1, 1});
    const std::vector<int32_t> sum{2 * Q, 3 * Q, 4 * Q, 5 * Q, 6 * Q, 7 * Q};
    // Three lost inferences use up the allowed resubmissions exactly: 1 + 3 = 4 submissions, and
    // the last one succeeds.
    zelk_sim_nnie_sys_timeout(3);
    EXPECT_EQ(forward(&p), 0) << "the third resubmission is still made";
    EXPECT_EQ(nnie_counters().forwards, 4u);
    EXPECT_EQ(read_output(p.dst_blob[0]), sum);

    zelk_sim_nnie_reset();
    // More losses than could ever be retried. Forward stops after the same four submissions and
    // gives 7.
    zelk_sim_nnie_sys_timeout(1000000);
    testing::internal::CaptureStdout();
    EXPECT_EQ(forward(&p), 7);
    std::string log = out();
    EXPECT_EQ(nnie_counters().forwards, 4u);
    EXPECT_TRUE(has(log, "HI_MPI_SVP_NNIE_Query failed, ret = 0xa0338040\n")) << log;
    EXPECT_TRUE(has(log, "[" TAG ": hisi/hisi_nnie: forward] ")) << log;
    EXPECT_EQ(p.abandoned, 0) << "a lost inference holds nothing";

    // "Still running" 20 times, then finished, within the default bound: the
    // wait sleeps between the queries (back to back they would pass in
    // microseconds) and succeeds.
    zelk_sim_nnie_reset();
    zelk_sim_nnie_query_timeout(20);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(forward(&p), 0);
    // Only a lower limit is checked: the pauses may take longer on a busy machine, but never less
    // than the sum of the scheduled ones.
    EXPECT_GE(seconds_since(t0), pause_schedule_seconds(20));
    EXPECT_EQ(nnie_counters().forwards, 1u) << "a query time-out only asks again";
    EXPECT_EQ(nnie_counters().queries, 21u);
    EXPECT_EQ(read_output(p.dst_blob[0]), sum);

    // An inference that outlasts a (shortened) bound: 7 once the bound has
    // passed, after a few spaced queries.
    const ShortBound bound(60);
    // The bound is now 60 ms and the engine answers "still running" for as long as the test asks.
    // Unlike a lost inference, this one is not submitted again, so the count stays at 1.
    zelk_sim_nnie_reset();
    zelk_sim_nnie_query_timeout(1000000);
    t0 = std::chrono::steady_clock::now();
    testing::internal::CaptureStdout();
    EXPECT_EQ(forward(&p), 7);
    log = out();
    const double seconds = seconds_since(t0);
    // The wait must use up its whole bound before it gives up. The upper limit is far above 60 ms
    // and only catches a wait that does not end in reasonable time.
    EXPECT_GE(seconds, 0.060);
    EXPECT_LT(seconds, 5.0);
    EXPECT_EQ(nnie_counters().forwards, 1u);
    EXPECT_GE(nnie_counters().queries, 2u);
    EXPECT_LE(nnie_counters().queries, 30u) << "queries are spaced by the pauses";
    EXPECT_TRUE(has(log, "HI_MPI_SVP_NNIE_Query failed, ret = 0xa0338041\n")) << log;
    EXPECT_NE(p.abandoned, 0) << "the inference given up is remembered";

    // The engine answers again (and has finished the inference given up):
    // the next inference runs.
    zelk_sim_nnie_query_timeout(0);
    // Forward first asks about the inference given up, sees it finished, clears `abandoned` and
    // only then submits. The count of 2 is the one given up plus this one.
    EXPECT_EQ(forward(&p), 0);
    EXPECT_EQ(nnie_counters().forwards, 2u);
    EXPECT_EQ(p.abandoned, 0);
    hisi_nnie::stop(&p);
  }
  unload();
}

// Engine-side view of a blob's first image (behind the CPU cache).
std::vector<int32_t> engine_output(const SVP_BLOB_S &b) {
  // Reads the memory as the engine sees it, so bytes the CPU has written but not flushed do not
  // appear. If the range has no such view, the empty result makes the caller's comparison fail
  // instead of reading through null.
  const uint8_t *base = zelk_sim_mmz_engine_view(b.u64PhyAddr, b.u32Chn * b.u32Height * b.u32Stride);
  return base == nullptr ? std::vector<int32_t>() : blob_values(b, base);
}

// Brings a written input to the engine's memory without forward. The test below needs this because
// forward turns back before its own flushes while an earlier inference still runs. A failing
// ASSERT in here ends only this helper, not the calling test.
void flush_input(const SVP_BLOB_S &b) {
  ASSERT_EQ(HI_MPI_SYS_MmzFlushCache(b.u64PhyAddr, cpu(b), b.u32Chn * b.u32Height * b.u32Stride), HI_SUCCESS);
}

// An inference given up at the bound keeps running on the engine, which then
// writes into the record's blobs: the next forward on that record submits
// nothing while it runs (7), and once the engine has finished it inferences
// go on with the same buffers.
TEST_F(Runner, AnInferenceGivenUpKeepsItsBuffersUntilTheEngineHasFinishedIt) {
  ASSERT_EQ(load(two_by_two_net()), 0);
  {
    // Both records run on the same network but have their own buffers. `other` provides the later
    // inference that makes the simulated engine work off the one given up by `p`.
    nnie_param p, other;
    ASSERT_EQ(start(&p, 1), 0);
    ASSERT_EQ(start(&other, 1), 0);
    const ShortBound bound(40);
    zelk_sim_nnie_set_deferred(1);  // an inference starts only once a query asks for it (or a later one)
    zelk_sim_nnie_query_timeout(1000000);
    write_input(p.src_blob[0], 0, {1, 2, 3, 4, 5, 6});
    write_input(p.src_blob[1], 0, {1, 1, 1, 1, 1, 1});
    testing::internal::CaptureStdout();
    ASSERT_EQ(forward(&p), 7);
    out();
    ASSERT_EQ(nnie_counters().forwards, 1u);
    // Kept to show that the refused forward further down leaves the record waiting for this same
    // inference. Zero stands for "none given up".
    const SVP_NNIE_HANDLE given_up = p.abandoned;
    ASSERT_NE(given_up, 0);

    // The caller writes its next input while the engine still holds the
    // first inference; the outputs carry a mark the engine has not touched.
    const std::vector<int32_t> mark(6, 0x5A5A5A5A);
    const uint32_t out_bytes = p.dst_blob[0].u32Chn * p.dst_blob[0].u32Height * p.dst_blob[0].u32Stride;
    uint8_t *o = zelk_sim_mmz_engine_view(p.dst_blob[0].u64PhyAddr, out_bytes);
    ASSERT_NE(o, nullptr);
    // Filled through the engine's view, past the CPU cache. Four bytes of 0x5A read as one 32-bit
    // value give the 0x5A5A5A5A in `mark`.
    memset(o, 0x5A, out_bytes);
    write_input(p.src_blob[0], 0, {10, 20, 30, 40, 50, 60});
    flush_input(p.src_blob[0]);
    // Taken after the test's own flush, so a difference later on could only come from forward.
    const uint32_t flushes = mmz_counters().flushes;
    testing::internal::CaptureStdout();
    EXPECT_EQ(forward(&p), 7);
    const std::string log = out();
    EXPECT_TRUE(has(log, "still runs on the engine")) << log;
    EXPECT_TRUE(has(log, "[" TAG ": hisi/hisi_nnie: forward] ")) << log;
    EXPECT_EQ(nnie_counters().forwards, 1u) << "no new inference on buffers the engine still uses";
    EXPECT_EQ(mmz_counters().flushes, flushes) << "nothing flushed either";
    EXPECT_EQ(p.abandoned, given_up);
    EXPECT_EQ(engine_output(p.dst_blob[0]), mark);

    // The engine runs the inference given up (a later one of another record
    // is asked for): it writes the record's outputs, from the inputs it
    // finds there.
    zelk_sim_nnie_query_timeout(0);
    ASSERT_EQ(forward(&other), 0);
    EXPECT_EQ(nnie_counters().forwards, 2u);
    // The late inference reads its inputs when it runs, not when it was submitted: it finds 10 to
    // 60, flushed in the meantime, in the first input and still 1 in the second. The first output
    // is therefore (10 + 1) * Q and not (1 + 1) * Q.
    EXPECT_EQ(engine_output(p.dst_blob[0]), (std::vector<int32_t>{11 * Q, 21 * Q, 31 * Q, 41 * Q, 51 * Q, 61 * Q}));

    // Seen finished by the next query: the record runs its next inference.
    write_input(p.src_blob[1], 0, {2, 2, 2, 2, 2, 2});
    EXPECT_EQ(forward(&p), 0);
    EXPECT_EQ(nnie_counters().forwards, 3u);
    EXPECT_EQ(p.abandoned, 0);
    EXPECT_EQ(nnie_counters().task_failures, 0u);
    // Twos in the second input set this result apart from the late one: 10 + 2 = 12 where the late
    // inference wrote 11.
    EXPECT_EQ(read_output(p.dst_blob[0]), (std::vector<int32_t>{12 * Q, 22 * Q, 32 * Q, 42 * Q, 52 * Q, 62 * Q}));
    EXPECT_EQ(hisi_nnie::stop(&p), 0);
    EXPECT_EQ(hisi_nnie::stop(&other), 0);
  }
  unload();
}

// Stopping a record whose inference was given up: one more bounded wait,
// then everything is freed - whether the engine finishes the inference
// during that wait or still runs it.
TEST_F(Runner, StopAfterAnInferenceGivenUpFreesEverything) {
  ASSERT_EQ(load(two_by_two_net()), 0);
  // Taken with the network loaded and no record started, so it stands for the file block alone.
  // Both rounds must come back to this number of bytes.
  const zelk_sim_mmz_counters before = mmz_counters();
  for (const bool finishes_during_stop : {true, false}) {
    SCOPED_TRACE(finishes_during_stop ? "the engine finishes it during stop" : "the engine still runs it");
    // Both resets happen while the network is loaded. The comparison with `before` and the
    // expected single live block count on live memory being kept across them.
    zelk_sim_nnie_reset();
    zelk_sim_mmz_reset();
    {
      const uint32_t task_bufs = nnie_counters().tsk_bufs_live;
      nnie_param p, other;
      ASSERT_EQ(start(&other, 1), 0);
      ASSERT_EQ(start(&p, 1), 0);
      const ShortBound bound(40);
      zelk_sim_nnie_set_deferred(1);
      zelk_sim_nnie_query_timeout(1000000);
      testing::internal::CaptureStdout();
      ASSERT_EQ(forward(&p), 7);
      out();
      // Set after forward gave up and before stop: the first query made by stop's wait then finds
      // the inference finished. Without it the wait runs into its 40 ms bound.
      if (finishes_during_stop) zelk_sim_nnie_query_timeout(0);
      const auto t0 = std::chrono::steady_clock::now();
      testing::internal::CaptureStdout();
      EXPECT_EQ(hisi_nnie::stop(&p), 0);
      const std::string log = out();
      EXPECT_EQ(p.abandoned, 0);
      // The log line is expected exactly when stop had to free memory with the inference still on
      // the engine.
      EXPECT_EQ(has(log, "its memory is freed"), !finishes_during_stop) << log;
      if (!finishes_during_stop) {
        EXPECT_GE(seconds_since(t0), 0.040) << "stop waits once more, bounded";
      }
      EXPECT_EQ(nnie_counters().tsk_bufs_live, task_bufs + 1) << "only the other record's task memory";
      // Whatever is still queued runs now; the inference that ended during
      // stop ran on live memory.
      zelk_sim_nnie_query_timeout(0);
      ASSERT_EQ(forward(&other), 0);
      // Checked for this case only. In the other one the queued inference runs after its record
      // was freed, so its outcome is left open.
      if (finishes_during_stop) {
        EXPECT_EQ(nnie_counters().task_failures, 0u);
      }
      EXPECT_EQ(mmz_counters().frees_while_pinned, 0u);
      EXPECT_EQ(hisi_nnie::stop(&other), 0);
    }
    zelk_sim_mmz_counters after;
    zelk_sim_mmz_get_counters(&after);
    EXPECT_EQ(after.bytes_live, before.bytes_live) << "only the file block is left";
    EXPECT_EQ(zelk_sim_mmz_live_blocks(nullptr, 0), 1u);
  }
  unload();
}

// Each piece of a record's chip memory is allocated once: the blobs, the
// temporary memory and the task memory the network declares, exactly.
TEST_F(Runner, ARecordHoldsExactlyTheMemoryItsNetworkNeeds) {
  builder b;
  b.set_tmp_size(8000);
  const tensor a = b.input("a", 3, 8, 10), c = b.input("c", 1, 4, 300);
  b.output(b.conv(c, 1, 1, 1, 0, {Q}, {0}), "o0");
  b.output(b.max_pool(a, 2, 2), "o1");
  ASSERT_EQ(load(b.image()), 0);
  // Blob memory grows with the batch. By the sum below, one image takes 384 + 1216 bytes of inputs
  // and 4800 + 384 bytes of outputs, 6784 in all, and four images take 27136. The temporary memory
  // is the same for both batches.
  for (const uint32_t batch : {1u, 4u}) {
    SCOPED_TRACE(batch);
    // Taken anew for each batch, with the file block already counted in it, so the difference is
    // what start alone allocates.
    const uint64_t base = mmz_counters().bytes_live;
    const SVP_NNIE_SEG_S &seg = model()->astSeg[0];
    uint64_t blobs = 0;
    for (int dir = 0; dir < 2; ++dir)
      for (uint32_t i = 0; i < (dir == 0 ? seg.u16SrcNum : seg.u16DstNum); ++i) {
        const SVP_NNIE_NODE_S &n = dir == 0 ? seg.astSrcNode[i] : seg.astDstNode[i];
        // Byte inputs take one byte per element and the other nodes four. The row is then rounded
        // up to 16 bytes: 300 bytes become 304, while 300 values of four bytes are 1200 and stay.
        const uint32_t elem = n.enType == SVP_BLOB_TYPE_U8 ? 1 : 4;
        blobs += static_cast<uint64_t>((n.u32Width * elem + 15) / 16 * 16) * batch * n.u32Height * n.u32Chn;
      }
    HI_U32 task = 0;
    // Asks the engine with the record's own batch; the expected task memory is whatever it
    // answers, not a number fixed in this test.
    ASSERT_EQ(HI_MPI_SVP_NNIE_GetTskBufSize(batch, 0, model(), &task, 1), HI_SUCCESS);
    nnie_param p;
    ASSERT_EQ(start(&p, batch), 0);
    EXPECT_EQ(mmz_counters().bytes_live - base, blobs + model()->u32TmpBufSize + task);
    hisi_nnie::stop(&p);
    EXPECT_EQ(mmz_counters().bytes_live, base);
  }
  unload();
}

// The engine reads the network through memory: a network block whose flush
// failed is not loaded, and its block is freed.
TEST_F(Runner, AFailedFlushOfTheNetworkFailsTheLoad) {
  const uint32_t live = zelk_sim_mmz_live_blocks(nullptr, 0);
  // The first flush of a load is the one that writes the network back for the engine.
  zelk_sim_mmz_fail_flush(1, 0x99);
  testing::internal::CaptureStdout();
  EXPECT_EQ(load(two_by_two_net()), 1);
  const std::string log = out();
  EXPECT_TRUE(has(log, "HI_MPI_SYS_MmzFlushCache failed")) << log;
  EXPECT_EQ(nnie_counters().loads, 0u);
  EXPECT_EQ(zelk_sim_mmz_live_blocks(nullptr, 0), live);
  // Only one flush was set to fail. A second load has to succeed, so the failed one left nothing
  // in the way.
  ASSERT_EQ(load(two_by_two_net()), 0);
  unload();
}

TEST_F(Runner, TheStandAloneQueryReportsTheSystemTimeOut) {
  ASSERT_EQ(load(two_by_two_net()), 0);
  {
    nnie_param p;
    ASSERT_EQ(start(&p, 1), 0);
    SVP_NNIE_HANDLE h = 0;
    // Submitted straight to the engine, without the flushes that forward makes. Only the waiting
    // is tested here, so the outputs are not read.
    ASSERT_EQ(HI_MPI_SVP_NNIE_Forward(&h, p.src_blob, model(), p.dst_blob, &p.forward_ctrl, HI_TRUE), HI_SUCCESS);
    EXPECT_EQ(hisi_nnie::query_nnie_finish(SVP_NNIE_ID_0, h), 0);
    ASSERT_EQ(HI_MPI_SVP_NNIE_Forward(&h, p.src_blob, model(), p.dst_blob, &p.forward_ctrl, HI_TRUE), HI_SUCCESS);
    zelk_sim_nnie_sys_timeout(1);
    // This function has just an engine number and a handle, so it cannot submit again as forward
    // does; it reports the lost inference as 7 at once.
    EXPECT_EQ(hisi_nnie::query_nnie_finish(SVP_NNIE_ID_0, h), 7);
    hisi_nnie::stop(&p);
  }
  unload();
}

TEST_F(Runner, TaskSizingFailureIsReported) {
  ASSERT_EQ(load(two_by_two_net()), 0);
  {
    nnie_param p;
    testing::internal::CaptureStdout();
    // One image more than the engine allows, which its sizing call turns down.
    const int r = start(&p, SVP_NNIE_MAX_BATCH_NUM + 1);
    const std::string log = out();
#ifdef ZELK_FACE_MASK_BUILD
    EXPECT_EQ(r, 1);
    EXPECT_TRUE(has(log, "HI_MPI_SVP_NNIE_GetTskBufSize failed, ret = 0xa0338003\n")) << log;
    EXPECT_EQ(p.tmp_mem.size(), 0u) << "the temporary memory is released";
#else
    EXPECT_EQ(r, 21);
    EXPECT_TRUE(has(log, "hisi/hisi_nnie::get_task_and_blob_buf_size : ")) << log;
    EXPECT_TRUE(has(log, "Error,HI_MPI_SVP_NNIE_GetTskBufSize failed!")) << log;
    EXPECT_TRUE(has(log, "Error,get_task_and_blob_buf_size failed!")) << log;
#endif
    // Stop is also valid on a record whose start failed. TearDown then finds nothing left over.
    hisi_nnie::stop(&p);
  }
  unload();
}

#ifndef ZELK_FACE_MASK_BUILD
// ---- Detection library ----------------------------------------------------

TEST_F(Runner, ThePoolHoldsThreeInputsThenTwoOutputsBackToBack) {
  // The three inputs differ in channels, height and width, so a mistake in any one factor of a
  // blob's size would shift the addresses of the blobs behind it.
  builder b;
  b.set_tmp_size(8000);  // above the engine's working memory for this network
  const tensor a = b.input("a", 3, 8, 10), c = b.input("c", 1, 4, 300), d = b.input("d", 2, 2, 7);
  b.output(b.conv(d, 1, 1, 1, 0, {Q, Q}, {0}), "o0");  // 1 x 2 x 7: stride 32
  b.output(b.max_pool(a, 2, 2), "o1");                 // 3 x 4 x 5: stride 32
  (void)c;
  ASSERT_EQ(load(b.image()), 0);
  {
    nnie_param p;
    ASSERT_EQ(start(&p, 2), 0);
    const SVP_BLOB_S *s = p.src_blob, *o = p.dst_blob;
    EXPECT_EQ(s[0].u32Stride, 16u);
    EXPECT_EQ(s[1].u32Stride, 304u);
    EXPECT_EQ(s[2].u32Stride, 16u);
    EXPECT_EQ(o[0].u32Stride, 32u);
    EXPECT_EQ(o[1].u32Stride, 32u);
    // The bytes are stride * batch * height * channels: 768, 2432 and 128 for the inputs, then 128
    // and 768 for the outputs. The blobs thus start at offsets 0, 768, 3200, 3328 and 3456, and
    // the pool ends at 4224.
    const uint64_t s0 = 16ull * 2 * 8 * 3, s1 = 304ull * 2 * 4, s2 = 16ull * 2 * 2 * 2;
    const uint64_t t0 = 32ull * 2 * 2, t1 = 32ull * 2 * 4 * 3;
    EXPECT_EQ(s[0].u64PhyAddr, p.blob_buf.u64PhyAddr);
    EXPECT_EQ(s[1].u64PhyAddr, s[0].u64PhyAddr + s0);
    EXPECT_EQ(s[2].u64PhyAddr, s[1].u64PhyAddr + s1);
    EXPECT_EQ(o[0].u64PhyAddr, s[2].u64PhyAddr + s2);
    EXPECT_EQ(o[1].u64PhyAddr, o[0].u64PhyAddr + t0);
    // The distance between two blobs is the same for the CPU and for the engine, as both addresses
    // of a blob are offsets into one pool.
    EXPECT_EQ(o[1].u64VirAddr - s[0].u64VirAddr, o[1].u64PhyAddr - s[0].u64PhyAddr);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(s[i].u32Num, 2u);
    HI_U32 task = 0;
    ASSERT_EQ(HI_MPI_SVP_NNIE_GetTskBufSize(2, 0, model(), &task, 1), HI_SUCCESS);
    EXPECT_EQ(p.blob_buf.u32Size, s0 + s1 + s2 + t0 + t1) << "the pool holds the blobs and nothing else";
    EXPECT_EQ(p.task_buf.u32Size, task);
    EXPECT_EQ(p.tmp_buf.u32Size, 8000u);
    EXPECT_EQ(p.forward_ctrl.u32SrcNum, 3u);
    EXPECT_EQ(p.forward_ctrl.u32DstNum, 2u);
    EXPECT_EQ(p.forward_ctrl.stTskBuf.u64PhyAddr, p.task_buf.u64PhyAddr);
    zelk_sim_mmz_block blocks[4];
    ASSERT_EQ(zelk_sim_mmz_live_blocks(blocks, 4), 4u);  // file, pool, task, temporary
    int cached = 0;
    for (const zelk_sim_mmz_block &blk : blocks) cached += blk.cached;
    EXPECT_EQ(cached, 2) << "file block and pool cached, task and temporary memory not";
    EXPECT_EQ(nnie_counters().tsk_bufs_live, 1u);
    // Stop must also clear the addresses copied into the blobs and the control record, not only
    // those of the three buffers.
    EXPECT_EQ(hisi_nnie::stop(&p), 0);
    EXPECT_EQ(p.blob_buf.u64PhyAddr, 0u);
    EXPECT_EQ(p.src_blob[1].u64PhyAddr, 0u) << "no stale addresses after stop";
    EXPECT_EQ(p.forward_ctrl.stTskBuf.u64PhyAddr, 0u);
  }
  unload();
}

TEST_F(Runner, AllocationFailuresInStartGiveTenAndStopFreesWhatWasObtained) {
  ASSERT_EQ(load(two_by_two_net()), 0);
  // Start makes three allocations: pool, task and temporary memory. When number nth fails, nth - 1
  // have succeeded, and with the file block that makes nth live blocks; stop must bring this back
  // to 1.
  for (uint32_t nth = 1; nth <= 3; ++nth) {
    SCOPED_TRACE(nth);
    nnie_param p;
    zelk_sim_mmz_fail_alloc(nth, static_cast<int32_t>(0xA002800C));
    testing::internal::CaptureStdout();
    EXPECT_EQ(start(&p, 1), 10);
    const std::string log = out();
    EXPECT_TRUE(has(log, "Error,HI_MPI_SYS_MmzAlloc_Cached failed!")) << log;
    EXPECT_TRUE(has(log, "ERR. [fp_detect: hisi/hisi_nnie::start : ")) << log;
    EXPECT_TRUE(has(log, "Error, Malloc memory failed!")) << log;
    EXPECT_EQ(zelk_sim_mmz_live_blocks(nullptr, 0), nth) << "the file block and what start obtained";
    hisi_nnie::stop(&p);
    EXPECT_EQ(zelk_sim_mmz_live_blocks(nullptr, 0), 1u);
  }
  unload();
}

TEST_F(Runner, SlotNumbersAreChecked) {
  std::vector<uint8_t> img = two_by_two_net();
  model_file mf(img);
  testing::internal::CaptureStdout();
  // Only slots 0 and 1 exist. A number outside them gives 8 on either side of the range, while
  // slot 1 is a valid number that holds no network and gives 1.
  EXPECT_EQ(hisi_nnie::init(2, mf.f, static_cast<uint32_t>(img.size())), 8);
  EXPECT_EQ(hisi_nnie::init(-1, mf.f, static_cast<uint32_t>(img.size())), 8);
  EXPECT_EQ(hisi_nnie::destroy(2), 8);
  EXPECT_EQ(hisi_nnie::destroy(1), 1) << "an empty slot cannot be unloaded";
  nnie_param p;
  EXPECT_EQ(hisi_nnie::start(&p, 2, SVP_NNIE_ID_0, 1), 8);
  EXPECT_EQ(hisi_nnie::forward(&p, -1, true), 8);
  // Starts at a value other than 0, so the check below shows that the count was written.
  uint32_t n = 5;
  EXPECT_EQ(hisi_nnie::get_src_blob(&p, 2, &n), nullptr);
  EXPECT_EQ(n, 0u);
  const std::string log = out();
  EXPECT_TRUE(has(log, "[fp_detect: hisi/hisi_nnie: destroy] ")) << log;
  EXPECT_TRUE(has(log, "ERR. [fp_detect: hisi/hisi_nnie::init : ")) << log;
  EXPECT_EQ(hisi_nnie::get_model(2), nullptr);
  // The slot number is checked before memory is requested, even when the file and its length are
  // valid.
  EXPECT_EQ(mmz_counters().allocs, 0u);
}

TEST_F(Runner, APoolAboveFourGigabytesFailsInsteadOfWrapping) {
  builder b;
  // Only a placeholder; the first round of the loop replaces it with the tensor of input 0.
  tensor first{-1, 0, 0, 0};
  // One image of an input is 2048 * 2048 bytes, or 4 MiB. With 64 images and 16 inputs that is
  // exactly 2^32 bytes, which in 32 bits would wrap to 0 and leave a pool sized for the output
  // alone.
  for (int i = 0; i < 16; ++i) {
    const tensor t = b.input("in" + std::to_string(i), 1, 2048, 2048);
    if (i == 0) first = t;
  }
  b.output(first, "copy");
  ASSERT_EQ(load(b.image()), 0);
  {
    nnie_param p;
    testing::internal::CaptureStdout();
    EXPECT_EQ(start(&p, 64), 10);
    const std::string log = out();
    EXPECT_TRUE(has(log, "Error,get_task_and_blob_buf_size failed!")) << log;
    EXPECT_EQ(zelk_sim_mmz_live_blocks(nullptr, 0), 1u) << "nothing allocated";
    hisi_nnie::stop(&p);
  }
  unload();
}

TEST_F(Runner, BothSlotsHoldTheirOwnNetworks) {
  std::vector<uint8_t> one = two_by_two_net();
  builder b;
  b.output(b.input("solo", 1, 1, 4), "copy");
  std::vector<uint8_t> two = b.image();
  model_file f0(one), f1(two);
  ASSERT_EQ(hisi_nnie::init(0, f0.f, static_cast<uint32_t>(one.size())), 0);
  ASSERT_EQ(hisi_nnie::init(1, f1.f, static_cast<uint32_t>(two.size())), 0);
  // The output names tell the two networks apart. Slot 0 is looked at after slot 1 was loaded, so
  // the second load must not have replaced the first description.
  EXPECT_STREQ(hisi_nnie::get_model(1)->astSeg[0].astDstNode[0].szName, "copy");
  EXPECT_STREQ(hisi_nnie::get_model(0)->astSeg[0].astDstNode[0].szName, "sum");
  {
    nnie_param p;
    ASSERT_EQ(hisi_nnie::start(&p, 1, SVP_NNIE_ID_0, 1), 0);
    // The network has one input, wired straight to its output, so the bytes come back multiplied
    // by Q.
    write_input(p.src_blob[0], 0, {9, 8, 7, 6});
    ASSERT_EQ(hisi_nnie::forward(&p, 1, false), 0);
    EXPECT_EQ(read_output(p.dst_blob[0]), (std::vector<int32_t>{9 * Q, 8 * Q, 7 * Q, 6 * Q}));
    hisi_nnie::stop(&p);
  }
  EXPECT_EQ(hisi_nnie::destroy(1), 0);
  EXPECT_EQ(hisi_nnie::destroy(0), 0);
}

TEST_F(Runner, BlobSizingWithSixteenOrThirtyTwoByteRows) {
  SVP_BLOB_S blobs[2];
  memset(blobs, 0, sizeof(blobs));
  blobs[0].enType = SVP_BLOB_TYPE_U8;
  blobs[0].u32Width = 20;
  blobs[0].u32Height = 3;
  blobs[0].u32Chn = 2;
  blobs[0].u32Num = 4;
  blobs[1].enType = SVP_BLOB_TYPE_S32;
  blobs[1].u32Width = 5;
  blobs[1].u32Height = 1;
  blobs[1].u32Chn = 1;
  blobs[1].u32Num = 1;
  uint32_t sizes[2];
  // The third argument is the row alignment. A row of 20 bytes becomes 32 with an alignment of 16,
  // and so does a row of five 4-byte values.
  ASSERT_EQ(hisi_nnie::get_blob_size(blobs, 2, 16, sizes), 0);
  EXPECT_EQ(blobs[0].u32Stride, 32u);
  EXPECT_EQ(sizes[0], 32u * 4 * 2 * 3);
  EXPECT_EQ(blobs[1].u32Stride, 32u);
  // An alignment of 64 would give a stride of 64; the expected 32 shows that a value other than 16
  // or 32 is not applied as given.
  ASSERT_EQ(hisi_nnie::get_blob_size(blobs, 2, 64, sizes), 0);
  EXPECT_EQ(blobs[0].u32Stride, 32u);
  // A width of 33 tells the two alignments apart: 64 with 32-byte rows, 48 with 16-byte rows. A
  // width of 20 gives 32 with both.
  blobs[0].u32Width = 33;
  ASSERT_EQ(hisi_nnie::get_blob_size(blobs, 1, 32, sizes), 0);
  EXPECT_EQ(blobs[0].u32Stride, 64u);
  ASSERT_EQ(hisi_nnie::get_blob_size(blobs, 1, 16, sizes), 0);
  EXPECT_EQ(blobs[0].u32Stride, 48u);
}

#else
// ---- Face-mask library ------------------------------------------------------

TEST_F(Runner, MallocBlobSizesEachTypeAndRefusesOthers) {
  // The last three numbers are what malloc_blob must produce for a batch of 4. Types 2 and 3
  // record 3 channels whatever was passed and take 3/2 and 2 times the plain image: 768 and 1024
  // bytes for 20 x 4. Type 4 uses its channel count in the size, 16 * 4 * 5 = 320, but records 1.
  struct row {
    uint32_t type, chn, width, height;
    uint32_t stride, chn_recorded, size;
  } rows[] = {
      {0, 2, 7, 3, 32, 2, 32 * 4 * 2 * 3},
      {1, 3, 300, 2, 304, 3, 304 * 4 * 3 * 2},
      {2, 1, 20, 4, 32, 3, 32 * 4 * 1 * 4 * 3 / 2},
      {3, 1, 20, 4, 32, 3, 32 * 4 * 1 * 4 * 2},
      {4, 5, 3, 1, 16, 1, 16 * 4 * 5 * 1},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.type);
    // Declared inside the loop and never released by hand: the memory must go with the holder,
    // which TearDown confirms.
    hisi_mmz_mem holder;
    SVP_BLOB_S blob;
    memset(&blob, 0, sizeof(blob));
    ASSERT_EQ(hisi_nnie::malloc_blob(&holder, &blob, r.type, 4, r.chn, r.width, r.height, true), 0);
    EXPECT_EQ(blob.u32Stride, r.stride);
    EXPECT_EQ(blob.u32Chn, r.chn_recorded);
    EXPECT_EQ(blob.u32Num, 4u);
    EXPECT_EQ(holder.size(), r.size);
    EXPECT_EQ(blob.u64PhyAddr, holder.phys());
  }
  hisi_mmz_mem holder;
  SVP_BLOB_S blob;
  testing::internal::CaptureStdout();
  // Type 5 is known but has to be allocated in another way, so it gives 6 with its own message. A
  // number that is no type at all gives 8.
  EXPECT_EQ(hisi_nnie::malloc_blob(&holder, &blob, 5, 1, 1, 8, 8, true), 6);
  std::string log = out();
  EXPECT_TRUE(has(log, "ERR. [FD: hisi/hisi_nnie::malloc_blob : ")) << log;
  EXPECT_TRUE(has(log, "enType SEQ_S32 should invoke SvpSampleMallocSeqBlob!")) << log;
  testing::internal::CaptureStdout();
  EXPECT_EQ(hisi_nnie::malloc_blob(&holder, &blob, 9, 1, 1, 8, 8, true), 8);
  log = out();
  EXPECT_TRUE(has(log, "[FD: hisi/hisi_nnie: malloc_blob] ")) << log;
  EXPECT_EQ(holder.size(), 0u);
  testing::internal::CaptureStdout();
  EXPECT_EQ(hisi_nnie::malloc_blob_checked(&holder, &blob, 0, 1, 1, 0, 8, true), 8);
  EXPECT_EQ(hisi_nnie::malloc_blob_checked(&holder, &blob, 1, 1, 0, 8, 8, true), 8);
  // Zero channels make the size 0, so the call succeeds without an allocation. For type 1, just
  // above, the same count is an error.
  EXPECT_EQ(hisi_nnie::malloc_blob_checked(&holder, &blob, 4, 1, 0, 8, 8, true), 0) << "type 4 needs no channels";
  out();
  hisi_mmz_mem huge;
  testing::internal::CaptureStdout();
  // A row of 65536 values is 2^18 bytes; times 64 images and 256 channels that is 2^32, which a
  // 32-bit size would hold as 0.
  EXPECT_EQ(hisi_nnie::malloc_blob(&huge, &blob, 0, 64, 256, 65536, 1, true), 1) << "4 GiB: refused, not wrapped";
  out();
  EXPECT_EQ(mmz_counters().allocs, 5u) << "refused blobs allocate nothing (nor does a 0-channel vector)";
}

TEST_F(Runner, AnOutputNodeOfWidthZeroFailsStartAndReleasesEverything) {
  builder b;
  const tensor x = b.input("a", 1, 2, 3);
  b.output(b.add(x, x), "ok");
  // Declares an output of width 0 behind a valid one. Loading accepts it, so the fault shows only
  // when start allocates the blobs, after earlier ones have been obtained.
  b.output_declared(x, "broken", 0, 1, 2, 0);
  ASSERT_EQ(load(b.image()), 0);
  {
    nnie_param p;
    testing::internal::CaptureStdout();
    EXPECT_EQ(start(&p, 64), 8);
    const std::string log = out();
    const size_t m = log.find("[FD: hisi/hisi_nnie: malloc_blob] ");
    ASSERT_NE(m, std::string::npos) << log;
    // Searching from m on checks the order too: the inner function logs first, then start.
    EXPECT_NE(log.find("[FD: hisi/hisi_nnie: start] ", m), std::string::npos) << log;
    EXPECT_EQ(zelk_sim_mmz_live_blocks(nullptr, 0), 1u) << "only the file block is left";
    EXPECT_EQ(nnie_counters().tsk_bufs_live, 0u);
    // Stop is not called in this test, so start must have released the blobs and cleared their
    // addresses itself before returning 8.
    EXPECT_EQ(p.src_blob[0].u64PhyAddr, 0u);
  }
  unload();
}

TEST_F(Runner, ABatchSmallerThanSixtyFourFlushesOnlyItsImages) {
  // One image of the input is 4 rows of 16 bytes: exactly one cache line.
  // The images past the batch must stay unflushed, so no eviction here.
  zelk_sim_mmz_set_eviction(0, 0);
  builder b;
  b.output(b.conv(b.input("a", 1, 4, 16), 1, 1, 1, 0, {Q}, {0}), "same");
  ASSERT_EQ(load(b.image()), 0);
  {
    nnie_param p;
    ASSERT_EQ(start(&p, 64), 0);
    const SVP_BLOB_S &in = p.src_blob[0];
    ASSERT_EQ(in.u32Stride * in.u32Height, ZELK_SIM_CACHE_LINE);
    // Image n is filled with n + 1, which is never 0. A 0 in the engine's view therefore means
    // that this image was not flushed.
    for (uint32_t n = 0; n < 64; ++n) write_input(in, n, std::vector<uint8_t>(64, static_cast<uint8_t>(n + 1)));
    // The buffers keep their room for 64 images; only the count of images to run is lowered, and
    // forward must take its flush ranges from it.
    p.src_blob[0].u32Num = p.dst_blob[0].u32Num = 5;
    const uint32_t flushes = mmz_counters().flushes;
    ASSERT_EQ(forward(&p), 0);
    EXPECT_EQ(mmz_counters().flushes - flushes, 2u) << "one range per blob";
    const uint8_t *engine = zelk_sim_mmz_engine_view(in.u64PhyAddr, 64 * 64);
    ASSERT_NE(engine, nullptr);
    // Images are 64 bytes apart, so this is the first byte of image n: 1 to 5 for the images in
    // the batch and 0 from image 5 on.
    for (uint32_t n = 0; n < 64; ++n) EXPECT_EQ(engine[n * 64], n < 5 ? n + 1 : 0) << n;
    for (uint32_t n = 0; n < 5; ++n) EXPECT_EQ(read_output(p.dst_blob[0], n), std::vector<int32_t>(64, int32_t(n + 1) * Q));
    EXPECT_EQ(nnie_counters().last_num, 5u);
    hisi_nnie::stop(&p);
  }
  unload();
}
#endif

}  // namespace
