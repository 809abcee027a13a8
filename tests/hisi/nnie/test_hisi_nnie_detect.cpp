// Network runner of the detection library: its blob pool, its two model
// slots and its blob sizing.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "runner_test.h"

using namespace nnie_test;

namespace {

// The inputs are declared a, c, d, while the outputs come from d and then a, so the address checks
// pin declaration order. Each blob must start exactly where the one before it ends, inputs first,
// with no padding between them.
TEST_F(Runner, ThePoolHoldsThreeInputsThenTwoOutputsBackToBack) {
  builder b;
  b.set_tmp_size(8000);  // above the engine's working memory for this network
  // No layer reads c, yet it still takes its place in the pool as source blob 1.
  const tensor a = b.input("a", 3, 8, 10), c = b.input("c", 1, 4, 300), d = b.input("d", 2, 2, 7);
  b.output(b.conv(d, 1, 1, 1, 0, {Q, Q}, {0}), "o0");  // 1 x 2 x 7: stride 32
  b.output(b.max_pool(a, 2, 2), "o1");                 // 3 x 4 x 5: stride 32
  (void)c;
  ASSERT_EQ(load(b.image()), 0);
  {
    nnie_param p;
    ASSERT_EQ(start(&p, 2), 0);
    const SVP_BLOB_S *s = p.src_blob, *o = p.dst_blob;
    // Input rows hold one byte per element and are rounded up to 16: widths 10, 300 and 7 give 16,
    // 304 and 16. Output rows hold four bytes per element, so widths 7 and 5 take 28 and 20 bytes,
    // and both become 32.
    EXPECT_EQ(s[0].u32Stride, 16u);
    EXPECT_EQ(s[1].u32Stride, 304u);
    EXPECT_EQ(s[2].u32Stride, 16u);
    EXPECT_EQ(o[0].u32Stride, 32u);
    EXPECT_EQ(o[1].u32Stride, 32u);
    // Each size is stride x batch x height x channels, with the batch of 2 given to start. That
    // makes 768 + 2432 + 128 for the inputs and 128 + 768 for the outputs, 4224 bytes in all.
    const uint64_t s0 = 16ull * 2 * 8 * 3, s1 = 304ull * 2 * 4, s2 = 16ull * 2 * 2 * 2;
    const uint64_t t0 = 32ull * 2 * 2, t1 = 32ull * 2 * 4 * 3;
    EXPECT_EQ(s[0].u64PhyAddr, p.blob_buf.u64PhyAddr);
    EXPECT_EQ(s[1].u64PhyAddr, s[0].u64PhyAddr + s0);
    EXPECT_EQ(s[2].u64PhyAddr, s[1].u64PhyAddr + s1);
    EXPECT_EQ(o[0].u64PhyAddr, s[2].u64PhyAddr + s2);
    EXPECT_EQ(o[1].u64PhyAddr, o[0].u64PhyAddr + t0);
    // Virtual and physical addresses must advance in step, because the CPU fills a blob through
    // one and the engine reads it through the other.
    EXPECT_EQ(o[1].u64VirAddr - s[0].u64VirAddr, o[1].u64PhyAddr - s[0].u64PhyAddr);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(s[i].u32Num, 2u);
    HI_U32 task = 0;
    // The expected task size is asked of the engine for the same batch of 2, so the test carries
    // no number of its own for it.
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
    EXPECT_EQ(hisi_nnie::stop(&p), 0);
    EXPECT_EQ(p.blob_buf.u64PhyAddr, 0u);
    EXPECT_EQ(p.src_blob[1].u64PhyAddr, 0u) << "no stale addresses after stop";
    EXPECT_EQ(p.forward_ctrl.stTskBuf.u64PhyAddr, 0u);
  }
  unload();
}

// A failed start does not clean up after itself: the caller must still call stop, which has to
// cope with a partly filled parameter block.
TEST_F(Runner, AllocationFailuresInStartGiveTenAndStopFreesWhatWasObtained) {
  ASSERT_EQ(load(two_by_two_net()), 0);
  for (uint32_t nth = 1; nth <= 3; ++nth) {
    SCOPED_TRACE(nth);
    nnie_param p;
    // The nth allocation from here on fails. Start makes three, so the loop breaks each of them
    // once.
    zelk_sim_mmz_fail_alloc(nth, static_cast<int32_t>(0xA002800C));
    testing::internal::CaptureStdout();
    EXPECT_EQ(start(&p, 1), 10);
    const std::string log = out();
    EXPECT_TRUE(has(log, "Error,HI_MPI_SYS_MmzAlloc_Cached failed!")) << log;
    EXPECT_TRUE(has(log, "ERR. [fp_detect: hisi/hisi_nnie::start : ")) << log;
    EXPECT_TRUE(has(log, "Error, Malloc memory failed!")) << log;
    // With nth = 3, two allocations succeeded before the failure; together with the file block
    // that leaves 3 live.
    EXPECT_EQ(zelk_sim_mmz_live_blocks(nullptr, 0), nth) << "the file block and what start obtained";
    hisi_nnie::stop(&p);
    EXPECT_EQ(zelk_sim_mmz_live_blocks(nullptr, 0), 1u);
  }
  unload();
}

// Valid slots are 0 and 1. A number outside them gives 8, or a null pointer from the getters,
// whereas a valid slot with nothing loaded gives 1.
TEST_F(Runner, SlotNumbersAreChecked) {
  std::vector<uint8_t> img = two_by_two_net();
  model_file mf(img);
  testing::internal::CaptureStdout();
  EXPECT_EQ(hisi_nnie::init(2, mf.f, static_cast<uint32_t>(img.size())), 8);
  EXPECT_EQ(hisi_nnie::init(-1, mf.f, static_cast<uint32_t>(img.size())), 8);
  EXPECT_EQ(hisi_nnie::destroy(2), 8);
  EXPECT_EQ(hisi_nnie::destroy(1), 1) << "an empty slot cannot be unloaded";
  nnie_param p;
  EXPECT_EQ(hisi_nnie::start(&p, 2, SVP_NNIE_ID_0, 1), 8);
  EXPECT_EQ(hisi_nnie::forward(&p, -1, true), 8);
  // Starts non-zero so that the 0 checked below must have been written by get_src_blob on its
  // error path.
  uint32_t n = 5;
  EXPECT_EQ(hisi_nnie::get_src_blob(&p, 2, &n), nullptr);
  EXPECT_EQ(n, 0u);
  const std::string log = out();
  EXPECT_TRUE(has(log, "[fp_detect: hisi/hisi_nnie: destroy] ")) << log;
  EXPECT_TRUE(has(log, "ERR. [fp_detect: hisi/hisi_nnie::init : ")) << log;
  EXPECT_EQ(hisi_nnie::get_model(2), nullptr);
  // The slot number must be refused before any chip memory is taken for the model file.
  EXPECT_EQ(mmz_counters().allocs, 0u);
}

// The sizes are chosen so that a 32-bit sum would wrap to a believable value, not to an obvious
// zero.
TEST_F(Runner, APoolAboveFourGigabytesFailsInsteadOfWrapping) {
  builder b;
  tensor first{-1, 0, 0, 0};
  for (int i = 0; i < 16; ++i) {
    // One input takes 2048 x 2048 x 64 = 256 MiB, so sixteen make exactly 4 GiB, or 0 in 32 bits.
    // The four-byte output adds 1 GiB, and a wrapped total would ask for just that 1 GiB.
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

// Slot 1 is loaded after slot 0 and must not replace it; the output node names tell the two
// networks apart.
TEST_F(Runner, BothSlotsHoldTheirOwnNetworks) {
  std::vector<uint8_t> one = two_by_two_net();
  builder b;
  b.output(b.input("solo", 1, 1, 4), "copy");
  std::vector<uint8_t> two = b.image();
  model_file f0(one), f1(two);
  ASSERT_EQ(hisi_nnie::init(0, f0.f, static_cast<uint32_t>(one.size())), 0);
  ASSERT_EQ(hisi_nnie::init(1, f1.f, static_cast<uint32_t>(two.size())), 0);
  EXPECT_STREQ(hisi_nnie::get_model(1)->astSeg[0].astDstNode[0].szName, "copy");
  EXPECT_STREQ(hisi_nnie::get_model(0)->astSeg[0].astDstNode[0].szName, "sum");
  {
    nnie_param p;
    ASSERT_EQ(hisi_nnie::start(&p, 1, SVP_NNIE_ID_0, 1), 0);
    // Slot 1 only copies its input, so the output shows the same numbers scaled by Q, which the
    // network in slot 0 would not give.
    write_input(p.src_blob[0], 0, {9, 8, 7, 6});
    ASSERT_EQ(hisi_nnie::forward(&p, 1, false), 0);
    EXPECT_EQ(read_output(p.dst_blob[0]), (std::vector<int32_t>{9 * Q, 8 * Q, 7 * Q, 6 * Q}));
    hisi_nnie::stop(&p);
  }
  EXPECT_EQ(hisi_nnie::destroy(1), 0);
  EXPECT_EQ(hisi_nnie::destroy(0), 0);
}

// get_blob_size fills in each blob's stride and writes its byte size to the matching entry of the
// array.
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
  ASSERT_EQ(hisi_nnie::get_blob_size(blobs, 2, 16, sizes), 0);
  // Width 20 at one byte rounds up to 32, and so does width 5 at four bytes.
  EXPECT_EQ(blobs[0].u32Stride, 32u);
  EXPECT_EQ(sizes[0], 32u * 4 * 2 * 3);
  EXPECT_EQ(blobs[1].u32Stride, 32u);
  // An alignment of 64 is not taken literally: 20 bytes would then need a stride of 64, but it
  // stays 32.
  ASSERT_EQ(hisi_nnie::get_blob_size(blobs, 2, 64, sizes), 0);
  EXPECT_EQ(blobs[0].u32Stride, 32u);
  // Width 20 gives 32 under either rule. Width 33 separates them: 64 with 32-byte rows, 48 with
  // 16-byte rows.
  blobs[0].u32Width = 33;
  ASSERT_EQ(hisi_nnie::get_blob_size(blobs, 1, 32, sizes), 0);
  EXPECT_EQ(blobs[0].u32Stride, 64u);
  ASSERT_EQ(hisi_nnie::get_blob_size(blobs, 1, 16, sizes), 0);
  EXPECT_EQ(blobs[0].u32Stride, 48u);
}

}  // namespace
