// Network runner of the face-mask library: one chip-memory holder per blob,
// sized by blob type.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "runner_test.h"

using namespace nnie_test;

namespace {

// Also fixes the error codes: 6 for type 5, 8 for an unknown type or a zero dimension in the
// checked variant, and 1 for a size that does not fit.
TEST_F(Runner, MallocBlobSizesEachTypeAndRefusesOthers) {
  struct row {
    uint32_t type, chn, width, height;
    // The channel count recorded in the blob can differ from the one passed in: types 2 and 3
    // always record 3, and type 4 records 1 although its size still counts all 5. For type 0,
    // width 7 at four bytes gives stride 32, and 32 x 4 x 2 x 3 = 768 bytes.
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
  // One holder serves all the refused calls, so its size of 0 further down shows that none of them
  // left memory in it.
  hisi_mmz_mem holder;
  SVP_BLOB_S blob;
  testing::internal::CaptureStdout();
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
  // With 0 channels the size comes to 0, so the call succeeds without allocating.
  EXPECT_EQ(hisi_nnie::malloc_blob_checked(&holder, &blob, 4, 1, 0, 8, 8, true), 0) << "type 4 needs no channels";
  out();
  hisi_mmz_mem huge;
  testing::internal::CaptureStdout();
  // A row is 65536 x 4 = 262144 bytes; times 64 images and 256 channels that is exactly 2^32,
  // which would become 0 in 32 bits.
  EXPECT_EQ(hisi_nnie::malloc_blob(&huge, &blob, 0, 64, 256, 65536, 1, true), 1) << "4 GiB: refused, not wrapped";
  out();
  // The five allocations are the five table rows.
  EXPECT_EQ(mmz_counters().allocs, 5u) << "refused blobs allocate nothing (nor does a 0-channel vector)";
}

// The input and the first output are valid, so start has already obtained memory when the second
// output fails. Here start itself must give it back: the checks run without any call to stop.
TEST_F(Runner, AnOutputNodeOfWidthZeroFailsStartAndReleasesEverything) {
  builder b;
  const tensor x = b.input("a", 1, 2, 3);
  b.output(b.add(x, x), "ok");
  b.output_declared(x, "broken", 0, 1, 2, 0);
  ASSERT_EQ(load(b.image()), 0);
  {
    nnie_param p;
    testing::internal::CaptureStdout();
    EXPECT_EQ(start(&p, 64), 8);
    const std::string log = out();
    // The search for the second message begins at the first, which fixes the order: the inner
    // malloc_blob error is logged before the one from start.
    const size_t m = log.find("[FD: hisi/hisi_nnie: malloc_blob] ");
    ASSERT_NE(m, std::string::npos) << log;
    EXPECT_NE(log.find("[FD: hisi/hisi_nnie: start] ", m), std::string::npos) << log;
    EXPECT_EQ(zelk_sim_mmz_live_blocks(nullptr, 0), 1u) << "only the file block is left";
    EXPECT_EQ(nnie_counters().tsk_bufs_live, 0u);
    EXPECT_EQ(p.src_blob[0].u64PhyAddr, 0u);
  }
  unload();
}

// Start sizes the blobs for 64 images, and the caller may then lower u32Num for a smaller batch.
// Forward must flush by that lowered count, not by the capacity.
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
    // Image n is filled with n + 1, so even image 0 differs from the zeros the engine sees where
    // nothing was flushed.
    for (uint32_t n = 0; n < 64; ++n) write_input(in, n, std::vector<uint8_t>(64, static_cast<uint8_t>(n + 1)));
    // Source and destination must carry the same count, as both describe one batch.
    p.src_blob[0].u32Num = p.dst_blob[0].u32Num = 5;
    const uint32_t flushes = mmz_counters().flushes;
    ASSERT_EQ(forward(&p), 0);
    EXPECT_EQ(mmz_counters().flushes - flushes, 2u) << "one range per blob";
    // This is memory as the engine sees it, without what is still in the CPU cache. Images 0 to 4
    // read 1 to 5 and the others 0.
    const uint8_t *engine = zelk_sim_mmz_engine_view(in.u64PhyAddr, 64 * 64);
    ASSERT_NE(engine, nullptr);
    for (uint32_t n = 0; n < 64; ++n) EXPECT_EQ(engine[n * 64], n < 5 ? n + 1 : 0) << n;
    for (uint32_t n = 0; n < 5; ++n) EXPECT_EQ(read_output(p.dst_blob[0], n), std::vector<int32_t>(64, int32_t(n + 1) * Q));
    EXPECT_EQ(nnie_counters().last_num, 5u);
    hisi_nnie::stop(&p);
  }
  unload();
}

}  // namespace
