// Network runner, in the library build this binary is made for (detection
// or face-mask library), over the simulated network engine and chip memory:
// what both builds do, with their differences in codes and log lines. What
// only one build has is in test_hisi_nnie_detect.cpp and
// test_hisi_nnie_face_mask.cpp.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "hi_mpi_sys.h"
#include "hisi/hisi_engine_wait.h"
#include "runner_test.h"
#include "engine_wait_bound.h"  // after hisi_engine_wait.h

using namespace nnie_test;

namespace {

TEST_F(Runner, StrideRule) {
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
    SVP_SRC_BLOB_S *src = src_blobs(&p, &n_src);
    SVP_DST_BLOB_S *dst = dst_blobs(&p, &n_dst);
    EXPECT_EQ(src, p.src_blob);
    EXPECT_EQ(dst, p.dst_blob);
    ASSERT_EQ(n_src, 2u);
    ASSERT_EQ(n_dst, 2u);
    for (int round = 0; round < 2; ++round) {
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
  EXPECT_EQ(unload(), 0);
  EXPECT_EQ(model()->u32ModelId, 0u) << "the description is zeroed";
}

TEST_F(Runner, AShortPayloadFailsAndFreesTheFileBlock) {
  std::vector<uint8_t> img = two_by_two_net();
  const uint32_t length = static_cast<uint32_t>(img.size());
  img.resize(img.size() - 10);
  testing::internal::CaptureStdout();
  EXPECT_EQ(load(img, length), 1);
  const std::string log = out();
  if (k_face_mask_build) {
    EXPECT_TRUE(has(log, "[FD: hisi/hisi_nnie: load_model] ")) << log;
  } else {
    EXPECT_TRUE(has(log, "ERR. [fp_detect: hisi/hisi_nnie::init : ")) << log;
    EXPECT_TRUE(has(log, "Error,read model file failed!")) << log;
  }
  EXPECT_EQ(nnie_counters().loads + nnie_counters().load_failures, 0u);
  testing::internal::CaptureStdout();
  EXPECT_EQ(load(nullptr, length), 1) << "no file reads as a short read";
  out();
}

TEST_F(Runner, ARefusedNetworkFailsAndFreesTheFileBlock) {
  std::vector<uint8_t> img = two_by_two_net();
  img[0] ^= 0xFF;
  testing::internal::CaptureStdout();
  EXPECT_EQ(load(img), load_refused());
  const std::string log = out();
  if (k_face_mask_build) {
    EXPECT_TRUE(has(log, "ERR. [FD: hisi/hisi_nnie::load_model : ")) << log;
    EXPECT_TRUE(has(log, "HI_MPI_SVP_NNIE_LoadModel failed, ret = 0xa0338042\n")) << log;
  } else {
    EXPECT_TRUE(has(log, "ERR. [fp_detect: hisi/hisi_nnie::init : ")) << log;
    EXPECT_TRUE(has(log, "Error,HI_MPI_SVP_NNIE_LoadModel failed!")) << log;
  }
  EXPECT_EQ(nnie_counters().load_failures, 1u);
}

TEST_F(Runner, ANetworkOfTwoSegmentsIsRefusedAndUnloaded) {
  builder b;
  b.output(b.input("a", 1, 1, 1), "x");
  b.new_segment();
  b.output(b.input("b", 1, 1, 1), "y");
  testing::internal::CaptureStdout();
  EXPECT_EQ(load(b.image()), load_refused());
  const std::string log = out();
  EXPECT_TRUE(has(log, "Error,the network has 2 segments, only 1 is supported!\n")) << log;
  EXPECT_EQ(nnie_counters().loads, 1u);
  EXPECT_EQ(nnie_counters().unloads, 1u);
  EXPECT_EQ(model()->u32NetSegNum, 0u);
}

TEST_F(Runner, AFileBlockThatCannotBeAllocatedFailsTheLoad) {
  zelk_sim_mmz_fail_alloc(1, static_cast<int32_t>(0xA002800C));
  testing::internal::CaptureStdout();
  const int r = load(two_by_two_net());
  const std::string log = out();
  if (k_face_mask_build) {
    EXPECT_EQ(r, 1);
    EXPECT_TRUE(has(log, "[FD: hisi/hisi_nnie: load_model] ")) << log;
  } else {
    EXPECT_EQ(r, 10);
    EXPECT_TRUE(has(log, "ERR. [fp_detect: hisi/hisi_nnie::svp_malloc : ")) << log;
    EXPECT_TRUE(has(log, "Error,HI_MPI_SYS_MmzAlloc_Cached failed!")) << log;
    EXPECT_TRUE(has(log, "Error(0xa),Malloc memory failed!\n")) << log;
  }
}

TEST_F(Runner, TheSystemTimeOutResubmitsTheInference) {
  ASSERT_EQ(load(two_by_two_net()), 0);
  {
    nnie_param p;
    ASSERT_EQ(start(&p, 1), 0);
    write_input(p.src_blob[0], 0, {1, 2, 3, 4, 5, 6});
    write_input(p.src_blob[1], 0, {1, 1, 1, 1, 1, 1});
    zelk_sim_nnie_sys_timeout(2);
    EXPECT_EQ(forward(&p), 0);
    EXPECT_EQ(nnie_counters().forwards, 3u) << "submitted again after each system time-out";
    EXPECT_EQ(read_output(p.dst_blob[0]), (std::vector<int32_t>{2 * Q, 3 * Q, 4 * Q, 5 * Q, 6 * Q, 7 * Q}));
    zelk_sim_nnie_reset();
    zelk_sim_nnie_query_timeout(3);
    EXPECT_EQ(forward(&p), 0);
    EXPECT_EQ(nnie_counters().forwards, 1u) << "a query time-out only asks again";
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
    zelk_sim_nnie_fail_forward(1, 0x555);
    testing::internal::CaptureStdout();
    EXPECT_EQ(forward(&p), 21);
    std::string log = out();
    EXPECT_TRUE(has(log, "ERR. [" + tag() + ": hisi/hisi_nnie::forward : ")) << log;
    EXPECT_TRUE(has(log, "HI_MPI_SVP_NNIE_Forward failed, ret = 0x555\n")) << log;
    zelk_sim_nnie_fail_query(1, 0x777);
    testing::internal::CaptureStdout();
    EXPECT_EQ(forward(&p), 1);
    log = out();
    EXPECT_TRUE(has(log, "ERR. [" + tag() + ": hisi/hisi_nnie::query_nnie_finish : ")) << log;
    EXPECT_TRUE(has(log, "HI_MPI_SVP_NNIE_Query failed, ret = 0x777\n")) << log;
    EXPECT_TRUE(has(log, "[" + tag() + ": hisi/hisi_nnie: forward] ")) << log;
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
    // Face-mask library: one per input blob; detection library: one range
    // over both inputs.
    const uint32_t input_flushes = k_face_mask_build ? 2 : 1;
    for (uint32_t nth = 1; nth <= input_flushes + 1; ++nth) {
      zelk_sim_nnie_reset();
      zelk_sim_mmz_fail_flush(nth, 0x99);
      testing::internal::CaptureStdout();
      EXPECT_EQ(forward(&p), 1) << nth;
      const std::string log = out();
      if (k_face_mask_build) {
        EXPECT_TRUE(has(log, "HI_MPI_SYS_MmzFlushCache failed, ret = 0x99\n")) << log;
      } else {
        EXPECT_TRUE(has(log, "ERR. [fp_detect: hisi/hisi_nnie::svp_flush : ")) << log;
        EXPECT_TRUE(has(log, "Error, HI_MPI_SYS_MmzFlushCache failed!")) << log;
      }
      EXPECT_TRUE(has(log, "[" + tag() + ": hisi/hisi_nnie: forward] ")) << log;
      EXPECT_EQ(nnie_counters().forwards, nth <= input_flushes ? 0u : 1u) << nth;
    }
    zelk_sim_mmz_reset();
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
  EXPECT_EQ(engine_wait_bound_ms(), ENGINE_WAIT_DEFAULT_MS);
  ASSERT_EQ(load(two_by_two_net()), 0);
  {
    nnie_param p;
    ASSERT_EQ(start(&p, 1), 0);
    write_input(p.src_blob[0], 0, {1, 2, 3, 4, 5, 6});
    write_input(p.src_blob[1], 0, {1, 1, 1, 1, 1, 1});
    const std::vector<int32_t> sum{2 * Q, 3 * Q, 4 * Q, 5 * Q, 6 * Q, 7 * Q};
    zelk_sim_nnie_sys_timeout(3);
    EXPECT_EQ(forward(&p), 0) << "the third resubmission is still made";
    EXPECT_EQ(nnie_counters().forwards, 4u);
    EXPECT_EQ(read_output(p.dst_blob[0]), sum);

    zelk_sim_nnie_reset();
    zelk_sim_nnie_sys_timeout(1000000);
    testing::internal::CaptureStdout();
    EXPECT_EQ(forward(&p), 7);
    std::string log = out();
    EXPECT_EQ(nnie_counters().forwards, 4u);
    EXPECT_TRUE(has(log, "HI_MPI_SVP_NNIE_Query failed, ret = 0xa0338040\n")) << log;
    EXPECT_TRUE(has(log, "[" + tag() + ": hisi/hisi_nnie: forward] ")) << log;
    EXPECT_EQ(p.abandoned, 0) << "a lost inference holds nothing";

    // "Still running" 20 times, then finished, within the default bound: the
    // wait sleeps between the queries (back to back they would pass in
    // microseconds) and succeeds.
    zelk_sim_nnie_reset();
    zelk_sim_nnie_query_timeout(20);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(forward(&p), 0);
    EXPECT_GE(seconds_since(t0), pause_schedule_seconds(20));
    EXPECT_EQ(nnie_counters().forwards, 1u) << "a query time-out only asks again";
    EXPECT_EQ(nnie_counters().queries, 21u);
    EXPECT_EQ(read_output(p.dst_blob[0]), sum);

    // An inference that outlasts a (shortened) bound: 7 once the bound has
    // passed, after a few spaced queries.
    const ShortBound bound(60);
    zelk_sim_nnie_reset();
    zelk_sim_nnie_query_timeout(1000000);
    t0 = std::chrono::steady_clock::now();
    testing::internal::CaptureStdout();
    EXPECT_EQ(forward(&p), 7);
    log = out();
    const double seconds = seconds_since(t0);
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
    EXPECT_EQ(forward(&p), 0);
    EXPECT_EQ(nnie_counters().forwards, 2u);
    EXPECT_EQ(p.abandoned, 0);
    hisi_nnie::stop(&p);
  }
  unload();
}

// Engine-side view of a blob's first image (behind the CPU cache).
std::vector<int32_t> engine_output(const SVP_BLOB_S &b) {
  const uint8_t *base = zelk_sim_mmz_engine_view(b.u64PhyAddr, b.u32Chn * b.u32Height * b.u32Stride);
  return base == nullptr ? std::vector<int32_t>() : blob_values(b, base);
}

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
    const SVP_NNIE_HANDLE given_up = p.abandoned;
    ASSERT_NE(given_up, 0);

    // The caller writes its next input while the engine still holds the
    // first inference; the outputs carry a mark the engine has not touched.
    const std::vector<int32_t> mark(6, 0x5A5A5A5A);
    const uint32_t out_bytes = p.dst_blob[0].u32Chn * p.dst_blob[0].u32Height * p.dst_blob[0].u32Stride;
    uint8_t *o = zelk_sim_mmz_engine_view(p.dst_blob[0].u64PhyAddr, out_bytes);
    ASSERT_NE(o, nullptr);
    memset(o, 0x5A, out_bytes);
    write_input(p.src_blob[0], 0, {10, 20, 30, 40, 50, 60});
    flush_input(p.src_blob[0]);
    const uint32_t flushes = mmz_counters().flushes;
    testing::internal::CaptureStdout();
    EXPECT_EQ(forward(&p), 7);
    const std::string log = out();
    EXPECT_TRUE(has(log, "still runs on the engine")) << log;
    EXPECT_TRUE(has(log, "[" + tag() + ": hisi/hisi_nnie: forward] ")) << log;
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
    EXPECT_EQ(engine_output(p.dst_blob[0]), (std::vector<int32_t>{11 * Q, 21 * Q, 31 * Q, 41 * Q, 51 * Q, 61 * Q}));

    // Seen finished by the next query: the record runs its next inference.
    write_input(p.src_blob[1], 0, {2, 2, 2, 2, 2, 2});
    EXPECT_EQ(forward(&p), 0);
    EXPECT_EQ(nnie_counters().forwards, 3u);
    EXPECT_EQ(p.abandoned, 0);
    EXPECT_EQ(nnie_counters().task_failures, 0u);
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
  const zelk_sim_mmz_counters before = mmz_counters();
  for (const bool finishes_during_stop : {true, false}) {
    SCOPED_TRACE(finishes_during_stop ? "the engine finishes it during stop" : "the engine still runs it");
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
      if (finishes_during_stop) zelk_sim_nnie_query_timeout(0);
      const auto t0 = std::chrono::steady_clock::now();
      testing::internal::CaptureStdout();
      EXPECT_EQ(hisi_nnie::stop(&p), 0);
      const std::string log = out();
      EXPECT_EQ(p.abandoned, 0);
      EXPECT_EQ(has(log, "its memory is freed"), !finishes_during_stop) << log;
      if (!finishes_during_stop) {
        EXPECT_GE(seconds_since(t0), 0.040) << "stop waits once more, bounded";
      }
      EXPECT_EQ(nnie_counters().tsk_bufs_live, task_bufs + 1) << "only the other record's task memory";
      // Whatever is still queued runs now; the inference that ended during
      // stop ran on live memory.
      zelk_sim_nnie_query_timeout(0);
      ASSERT_EQ(forward(&other), 0);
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
  for (const uint32_t batch : {1u, 4u}) {
    SCOPED_TRACE(batch);
    const uint64_t base = mmz_counters().bytes_live;
    const SVP_NNIE_SEG_S &seg = model()->astSeg[0];
    uint64_t blobs = 0;
    for (int dir = 0; dir < 2; ++dir)
      for (uint32_t i = 0; i < (dir == 0 ? seg.u16SrcNum : seg.u16DstNum); ++i) {
        const SVP_NNIE_NODE_S &n = dir == 0 ? seg.astSrcNode[i] : seg.astDstNode[i];
        const uint32_t elem = n.enType == SVP_BLOB_TYPE_U8 ? 1 : 4;
        blobs += static_cast<uint64_t>((n.u32Width * elem + 15) / 16 * 16) * batch * n.u32Height * n.u32Chn;
      }
    HI_U32 task = 0;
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
  zelk_sim_mmz_fail_flush(1, 0x99);
  testing::internal::CaptureStdout();
  EXPECT_EQ(load(two_by_two_net()), 1);
  const std::string log = out();
  EXPECT_TRUE(has(log, "HI_MPI_SYS_MmzFlushCache failed")) << log;
  EXPECT_EQ(nnie_counters().loads, 0u);
  EXPECT_EQ(zelk_sim_mmz_live_blocks(nullptr, 0), live);
  ASSERT_EQ(load(two_by_two_net()), 0);
  unload();
}

TEST_F(Runner, TheStandAloneQueryReportsTheSystemTimeOut) {
  ASSERT_EQ(load(two_by_two_net()), 0);
  {
    nnie_param p;
    ASSERT_EQ(start(&p, 1), 0);
    SVP_NNIE_HANDLE h = 0;
    ASSERT_EQ(HI_MPI_SVP_NNIE_Forward(&h, p.src_blob, model(), p.dst_blob, &p.forward_ctrl, HI_TRUE), HI_SUCCESS);
    EXPECT_EQ(hisi_nnie::query_nnie_finish(SVP_NNIE_ID_0, h), 0);
    ASSERT_EQ(HI_MPI_SVP_NNIE_Forward(&h, p.src_blob, model(), p.dst_blob, &p.forward_ctrl, HI_TRUE), HI_SUCCESS);
    zelk_sim_nnie_sys_timeout(1);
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
    const int r = start(&p, SVP_NNIE_MAX_BATCH_NUM + 1);
    const std::string log = out();
    if (k_face_mask_build) {
      EXPECT_EQ(r, 1);
      EXPECT_TRUE(has(log, "HI_MPI_SVP_NNIE_GetTskBufSize failed, ret = 0xa0338003\n")) << log;
    } else {
      EXPECT_EQ(r, 21);
      EXPECT_TRUE(has(log, "hisi/hisi_nnie::get_task_and_blob_buf_size : ")) << log;
      EXPECT_TRUE(has(log, "Error,HI_MPI_SVP_NNIE_GetTskBufSize failed!")) << log;
      EXPECT_TRUE(has(log, "Error,get_task_and_blob_buf_size failed!")) << log;
    }
    EXPECT_EQ(tmp_bytes(p), 0u) << "no temporary memory is held";
    EXPECT_EQ(zelk_sim_mmz_live_blocks(nullptr, 0), 1u) << "only the file block";
    hisi_nnie::stop(&p);
  }
  unload();
}

}  // namespace
