// Faults the simulator must catch. Each case plants one fault in a runner
// that otherwise does what the libraries do (write the input, flush it,
// submit, wait - submitting again after a lost task - flush the output,
// read it) and shows that the simulator gives a wrong result or an error
// code for it, while the same runner without the fault gets the right
// result under the same settings.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fill_pattern.h"
#include "chip_memory.h"
#include "hi_mpi_ive.h"
#include "nnie_test_util.h"
#include "zelk_nnie_builder.h"
#include "zelk_sim_ive.h"
#include "zelk_sim_mmz.h"
#include "zelk_sim_nnie.h"

using nnie_test::block;
using nnie_test::mem_info;
using zelk_host::chip_memory;
using nnie_test::loaded;

namespace {

const int32_t Q = 4096;
const uint32_t W = 64, H = 64;  // the input: one 64 x 64 plane, 64 cache lines

// out = 2 x in + 1, pointwise.
std::vector<uint8_t> net_image() {
  zelk_nnie::builder b;
  b.output(b.conv(b.input("data", 1, H, W), 1, 1, 1, 0, {2 * Q}, {Q}), "out");
  return b.image();
}

std::vector<uint8_t> frame(uint32_t seed) {
  std::vector<uint8_t> f(W * H);
  fill_pattern(f.data(), W * H, seed);
  return f;
}

std::vector<int32_t> expected(const std::vector<uint8_t> &in) {
  std::vector<int32_t> v;
  for (uint8_t x : in) v.push_back((2 * x + 1) * Q);
  return v;
}

// The libraries' layout: input and output blob back to back at the start of
// one cached pool (sized, as theirs, with room for temporary and task memory),
// temporary and task memory in uncached blocks of their own.
struct rig {
  loaded net;
  block pool, tmp, task;
  SVP_BLOB_S src{}, dst{};
  SVP_NNIE_FORWARD_CTRL_S ctrl{};

  explicit rig(const std::vector<uint8_t> &image = net_image()) : net(image) {
    const uint32_t in_bytes = W * H, out_bytes = 4 * W * H;
    pool = block(in_bytes + out_bytes + net.model.u32TmpBufSize, block::cached);
    tmp = block(net.model.u32TmpBufSize);
    HI_U32 sizes[SVP_NNIE_MAX_NET_SEG_NUM] = {0};
    HI_MPI_SVP_NNIE_GetTskBufSize(1, 0, &net.model, sizes, 1);
    task = block(sizes[0]);
    const SVP_MEM_INFO_S t = mem_info(task);
    HI_MPI_SVP_NNIE_AddTskBuf(&t);
    src.enType = SVP_BLOB_TYPE_U8;
    src.u32Width = W;
    src.u32Height = H;
    src.u32Chn = 1;
    src.u32Num = 1;
    src.u32Stride = W;
    src.u64PhyAddr = pool.phys();
    src.u64VirAddr = reinterpret_cast<uintptr_t>(pool.data());
    dst = src;
    dst.enType = SVP_BLOB_TYPE_S32;
    dst.u32Stride = 4 * W;
    dst.u64PhyAddr = pool.phys() + in_bytes;
    dst.u64VirAddr = reinterpret_cast<uintptr_t>(pool.data() + in_bytes);
    ctrl.u32SrcNum = ctrl.u32DstNum = 1;
    ctrl.enNnieId = SVP_NNIE_ID_0;
    ctrl.stTmpBuf = mem_info(tmp);
    ctrl.stTskBuf = mem_info(task);
  }
  ~rig() {
    const SVP_MEM_INFO_S t = mem_info(task);
    HI_MPI_SVP_NNIE_RemoveTskBuf(&t);
  }

  void write_input(const std::vector<uint8_t> &f) { memcpy(pool.data(), f.data(), f.size()); }
  void flush_input() { HI_MPI_SYS_MmzFlushCache(pool.phys(), pool.data(), W * H); }
  void flush_output() { HI_MPI_SYS_MmzFlushCache(dst.u64PhyAddr, pool.data() + W * H, 4 * W * H); }
  HI_S32 submit(SVP_NNIE_HANDLE *h) { return HI_MPI_SVP_NNIE_Forward(h, &src, &net.model, &dst, &ctrl, HI_TRUE); }
  HI_S32 wait(SVP_NNIE_HANDLE h) {
    HI_BOOL fin = HI_FALSE;
    return HI_MPI_SVP_NNIE_Query(SVP_NNIE_ID_0, h, &fin, HI_TRUE);
  }
  std::vector<int32_t> output() const {
    std::vector<int32_t> v(W * H);
    memcpy(v.data(), pool.data() + W * H, 4 * W * H);
    return v;
  }
  // The libraries' order.
  HI_S32 run(const std::vector<uint8_t> &f) {
    write_input(f);
    flush_input();
    for (;;) {
      SVP_NNIE_HANDLE h = 0;
      HI_S32 r = submit(&h);
      if (r != HI_SUCCESS) return r;
      r = wait(h);
      if (r == HI_ERR_SVP_NNIE_SYS_TIMEOUT) continue;
      if (r != HI_SUCCESS) return r;
      break;
    }
    flush_output();
    return HI_SUCCESS;
  }
};

struct fault_case {
  const char *fault;
  std::function<void()> settings;  // for both runs
  std::function<HI_S32(rig &, const std::vector<uint8_t> &)> faulty;
  HI_S32 code;  // what the simulator answers; 0: it answers success, but the output is wrong
};

std::vector<fault_case> cases() {
  std::vector<fault_case> v;
  v.push_back({"output read before the wait", [] { zelk_sim_nnie_set_deferred(1); },
               [](rig &r, const std::vector<uint8_t> &f) {
                 r.write_input(f);
                 r.flush_input();
                 SVP_NNIE_HANDLE h = 0;
                 HI_S32 ret = r.submit(&h);
                 if (ret != HI_SUCCESS) return ret;
                 r.flush_output();
                 const std::vector<int32_t> early = r.output();
                 ret = r.wait(h);
                 memcpy(r.pool.data() + W * H, early.data(), 4 * W * H);  // what the runner uses
                 return ret;
               },
               0});
  v.push_back({"no resubmission after a lost task", [] { zelk_sim_nnie_sys_timeout(1); },
               [](rig &r, const std::vector<uint8_t> &f) {
                 r.write_input(f);
                 r.flush_input();
                 SVP_NNIE_HANDLE h = 0;
                 HI_S32 ret = r.submit(&h);
                 if (ret != HI_SUCCESS) return ret;
                 (void)r.wait(h);  // the time-out is taken for completion
                 r.flush_output();
                 return HI_S32(HI_SUCCESS);
               },
               0});
  v.push_back({"temporary memory over the blob pool", [] {},
               [](rig &r, const std::vector<uint8_t> &f) {
                 r.ctrl.stTmpBuf.u64PhyAddr = r.pool.phys() + W * H;
                 r.ctrl.stTmpBuf.u32Size = r.net.model.u32TmpBufSize;
                 return r.run(f);
               },
               HI_ERR_SVP_NNIE_ILLEGAL_PARAM});
  v.push_back({"output blob over the input blob", [] {},
               [](rig &r, const std::vector<uint8_t> &f) {
                 r.dst.u64PhyAddr = r.src.u64PhyAddr + 16;
                 return r.run(f);
               },
               HI_ERR_SVP_NNIE_ILLEGAL_PARAM});
  v.push_back({"task memory over the blob pool", [] {},
               [](rig &r, const std::vector<uint8_t> &f) {
                 // A registered task buffer placed over the output blob.
                 SVP_MEM_INFO_S t = r.ctrl.stTskBuf;
                 t.u64PhyAddr = r.dst.u64PhyAddr;
                 t.u64VirAddr = r.dst.u64VirAddr;
                 HI_MPI_SVP_NNIE_AddTskBuf(&t);
                 const SVP_MEM_INFO_S saved = r.ctrl.stTskBuf;
                 r.ctrl.stTskBuf = t;
                 const HI_S32 ret = r.run(f);
                 HI_MPI_SVP_NNIE_RemoveTskBuf(&t);
                 r.ctrl.stTskBuf = saved;
                 return ret;
               },
               HI_ERR_SVP_NNIE_ILLEGAL_PARAM});
  v.push_back({"model memory changed after loading", [] {},
               [](rig &r, const std::vector<uint8_t> &f) {
                 r.net.image.data()[r.net.image.size() - 8] ^= 1;  // a weight, in uncached memory
                 return r.run(f);
               },
               HI_ERR_SVP_NNIE_BAD_MODEL});
  v.push_back({"next input written before the wait, unflushed, under eviction",
               [] {
                 zelk_sim_nnie_set_deferred(1);
                 zelk_sim_mmz_set_eviction(12345, 1000);
               },
               [](rig &r, const std::vector<uint8_t> &f) {
                 r.write_input(f);
                 r.flush_input();
                 SVP_NNIE_HANDLE h = 0;
                 HI_S32 ret = r.submit(&h);
                 if (ret != HI_SUCCESS) return ret;
                 r.write_input(frame(99));  // relies on staying in the cache until its flush
                 ret = r.wait(h);
                 r.flush_output();
                 return ret;
               },
               0});
  return v;
}

struct SimFaults : ::testing::Test {
  void SetUp() override { reset(); }
  void TearDown() override {
    reset();
    EXPECT_EQ(zelk_sim_mmz_live_blocks(nullptr, 0), 0u);
  }
  static void reset() {
    zelk_sim_nnie_reset();
    zelk_sim_ive_reset();
    zelk_sim_mmz_reset();
    zelk_sim_mmz_set_eviction(0, 0);
  }
};

TEST_F(SimFaults, EachPlantedFaultIsCaughtWhileTheSoundRunnerPasses) {
  const std::vector<uint8_t> f = frame(7);
  const std::vector<int32_t> want = expected(f);
  for (const fault_case &c : cases()) {
    SCOPED_TRACE(c.fault);
    reset();
    c.settings();
    {
      rig sound;
      ASSERT_EQ(sound.net.load_ret, HI_SUCCESS);
      EXPECT_EQ(sound.run(f), HI_SUCCESS);
      EXPECT_EQ(sound.output(), want) << "the runner without the fault";
    }
    reset();
    c.settings();
    {
      rig faulty;
      ASSERT_EQ(faulty.net.load_ret, HI_SUCCESS);
      const HI_S32 ret = c.faulty(faulty, f);
      EXPECT_EQ(ret, c.code);
      if (c.code == HI_SUCCESS) {
        EXPECT_NE(faulty.output(), want) << "the fault passed unnoticed";
      }
    }
  }
}

TEST_F(SimFaults, WithoutEvictionAnUnflushedEarlyWriteGoesUnnoticed) {
  // The reason eviction exists: the fault of the last case passes without it.
  zelk_sim_nnie_set_deferred(1);
  const std::vector<uint8_t> f = frame(7);
  rig r;
  r.write_input(f);
  r.flush_input();
  SVP_NNIE_HANDLE h = 0;
  ASSERT_EQ(r.submit(&h), HI_SUCCESS);
  r.write_input(frame(99));
  ASSERT_EQ(r.wait(h), HI_SUCCESS);
  r.flush_output();
  EXPECT_EQ(r.output(), expected(f));
  zelk_sim_mmz_counters c;
  zelk_sim_mmz_get_counters(&c);
  EXPECT_EQ(c.evictions, 0u);
}

TEST_F(SimFaults, AModelChangedAfterLoadingFailsTheTaskWithItsCode) {
  rig r;
  ASSERT_EQ(r.run(frame(1)), HI_SUCCESS);
  r.net.image.data()[40] ^= 0x10;
  EXPECT_EQ(r.run(frame(1)), HI_ERR_SVP_NNIE_BAD_MODEL);
  zelk_sim_nnie_counters c;
  zelk_sim_nnie_get_counters(&c);
  EXPECT_EQ(c.task_failures, 1u);
  r.net.image.data()[40] ^= 0x10;
  EXPECT_EQ(r.run(frame(1)), HI_SUCCESS) << "the model as it was loaded runs again";
}

TEST_F(SimFaults, TaskMemoryOfAnotherThreadsPendingInferenceIsRefused) {
  zelk_sim_nnie_set_deferred(1);
  rig r;
  r.write_input(frame(3));
  r.flush_input();
  SVP_NNIE_HANDLE h = 0;
  ASSERT_EQ(r.submit(&h), HI_SUCCESS);  // held: pending
  // Another thread submits the same inference (same temporary and task memory)
  // into blobs of its own.
  HI_S32 other = 0;
  std::thread t([&] {
    block pool2(5 * W * H, block::cached);
    SVP_BLOB_S s2 = r.src, d2 = r.dst;
    s2.u64PhyAddr = pool2.phys();
    d2.u64PhyAddr = pool2.phys() + W * H;
    SVP_NNIE_HANDLE h2 = 0;
    other = HI_MPI_SVP_NNIE_Forward(&h2, &s2, &r.net.model, &d2, &r.ctrl, HI_TRUE);
  });
  t.join();
  EXPECT_EQ(other, HI_ERR_SVP_NNIE_NOT_PERM);
  SVP_NNIE_HANDLE h3 = 0;
  EXPECT_EQ(r.submit(&h3), HI_SUCCESS) << "the same thread's next task runs after its first";
  EXPECT_EQ(r.wait(h), HI_SUCCESS);
  EXPECT_EQ(r.wait(h3), HI_SUCCESS);
}

TEST_F(SimFaults, ACpuWriteRacingAPendingImageEngineTaskShowsInItsOutput) {
  zelk_sim_ive_set_deferred(1);
  chip_memory src(W * H, chip_memory::cached), dst(W * H, chip_memory::cached);
  IVE_DATA_S s{}, d{};
  s.u64PhyAddr = src.phys();
  s.u32Width = W;
  s.u32Height = H;
  s.u32Stride = W;
  d = s;
  d.u64PhyAddr = dst.phys();
  IVE_DMA_CTRL_S ctrl{};
  ctrl.enMode = IVE_DMA_MODE_DIRECT_COPY;
  struct race_case {
    const char *what;
    bool write_before_wait;
  } races[] = {{"the next frame written after the wait", false}, {"the next frame written before the wait", true}};
  for (const race_case &c : races) {
    SCOPED_TRACE(c.what);
    fill_pattern(src.data(), W * H, 1);
    src.flush();
    std::vector<uint8_t> submitted(src.data(), src.data() + W * H);
    IVE_HANDLE h = 0;
    ASSERT_EQ(HI_MPI_IVE_DMA(&h, &s, &d, &ctrl, HI_FALSE), HI_SUCCESS);
    auto next_frame = [&] {
      fill_pattern(src.data(), W * H, 2);
      src.flush();
    };
    if (c.write_before_wait) next_frame();
    HI_BOOL fin = HI_FALSE;
    ASSERT_EQ(HI_MPI_IVE_Query(h, &fin, HI_TRUE), HI_SUCCESS);
    if (!c.write_before_wait) next_frame();
    dst.flush();
    const bool same = memcmp(dst.data(), submitted.data(), W * H) == 0;
    EXPECT_EQ(same, !c.write_before_wait) << "the task reads its source when it runs";
  }
}

TEST_F(SimFaults, QueryWithoutBlockingReportsATaskNotYetRun) {
  zelk_sim_nnie_set_deferred(1);
  zelk_sim_ive_set_deferred(1);
  rig r;
  r.write_input(frame(5));
  r.flush_input();
  SVP_NNIE_HANDLE h = 0;
  ASSERT_EQ(r.submit(&h), HI_SUCCESS);
  r.flush_output();
  EXPECT_EQ(r.output()[0], 0) << "held until a query asks for it";
  HI_BOOL fin = HI_TRUE;
  // The first poll lets the held task start; poll until it has run.
  ASSERT_EQ(HI_MPI_SVP_NNIE_Query(SVP_NNIE_ID_0, h, &fin, HI_FALSE), HI_SUCCESS);
  int polls = 1;
  while (fin != HI_TRUE && polls < 10000000) {
    ASSERT_EQ(HI_MPI_SVP_NNIE_Query(SVP_NNIE_ID_0, h, &fin, HI_FALSE), HI_SUCCESS);
    ++polls;
  }
  EXPECT_EQ(fin, HI_TRUE);
  r.flush_output();
  EXPECT_EQ(r.output(), expected(frame(5)));
  EXPECT_EQ(HI_MPI_SVP_NNIE_Query(SVP_NNIE_ID_0, h, &fin, HI_FALSE), HI_ERR_SVP_NNIE_ILLEGAL_PARAM)
      << "a reported task is forgotten";

  chip_memory a(W * H), b(W * H);
  IVE_DATA_S s{};
  s.u64PhyAddr = a.phys();
  s.u32Width = W;
  s.u32Height = H;
  s.u32Stride = W;
  IVE_DATA_S d = s;
  d.u64PhyAddr = b.phys();
  IVE_DMA_CTRL_S ctrl{};
  ctrl.enMode = IVE_DMA_MODE_DIRECT_COPY;
  IVE_HANDLE ih = 0;
  ASSERT_EQ(HI_MPI_IVE_DMA(&ih, &s, &d, &ctrl, HI_FALSE), HI_SUCCESS);
  fin = HI_TRUE;
  zelk_sim_ive_counters ic;
  zelk_sim_ive_get_counters(&ic);
  EXPECT_EQ(ic.pending, 1u);
  ASSERT_EQ(HI_MPI_IVE_Query(ih, &fin, HI_FALSE), HI_SUCCESS);
  while (fin != HI_TRUE) ASSERT_EQ(HI_MPI_IVE_Query(ih, &fin, HI_FALSE), HI_SUCCESS);
  zelk_sim_ive_get_counters(&ic);
  EXPECT_EQ(ic.executed[ZELK_SIM_IVE_DMA], 1u);
}

TEST_F(SimFaults, WithOneWorkerTasksOfSeveralThreadsCompleteInSubmissionOrder) {
  zelk_sim_ive_set_workers(1);
  EXPECT_EQ(zelk_sim_ive_workers(), 1u);
  zelk_sim_ive_set_deferred(1);
  // Tasks from four threads, each copying into the same destination: with
  // one in-order engine the last submitted is the one left.
  chip_memory dst(W);
  std::vector<chip_memory> srcs;
  for (int i = 0; i < 4; ++i) {
    srcs.emplace_back(W);
    memset(srcs.back().data(), i + 1, W);
  }
  IVE_HANDLE hs[4] = {0, 0, 0, 0};
  for (int i = 0; i < 4; ++i) {
    std::thread t([&, i] {
      IVE_DATA_S s{};
      s.u64PhyAddr = srcs[i].phys();
      s.u32Width = W;
      s.u32Height = 1;
      s.u32Stride = W;
      IVE_DATA_S d = s;
      d.u64PhyAddr = dst.phys();
      IVE_DMA_CTRL_S ctrl{};
      ctrl.enMode = IVE_DMA_MODE_DIRECT_COPY;
      HI_MPI_IVE_DMA(&hs[i], &s, &d, &ctrl, HI_FALSE);
    });
    t.join();
  }
  HI_BOOL fin = HI_FALSE;
  ASSERT_EQ(HI_MPI_IVE_Query(hs[3], &fin, HI_TRUE), HI_SUCCESS);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(HI_MPI_IVE_Query(hs[i], &fin, HI_TRUE), HI_SUCCESS);
  EXPECT_EQ(dst.data()[0], 4);
  zelk_sim_ive_set_workers(0);
}

}  // namespace

namespace {

TEST_F(SimFaults, ABlobInsideTheModelsBlockIsRefused) {
  // The network loaded from a block larger than its image: the rest of the
  // block still belongs to the model.
  const std::vector<uint8_t> img = net_image();
  block model(2 * W * H + 4096);
  memcpy(model.data(), img.data(), img.size());
  SVP_NNIE_MODEL_S m;
  const SVP_MEM_INFO_S info = mem_info(model);
  ASSERT_EQ(HI_MPI_SVP_NNIE_LoadModel(&info, &m), HI_SUCCESS);
  {
    rig r;
    r.src.u64PhyAddr = model.phys() + 4096;
    r.src.u64VirAddr = reinterpret_cast<uintptr_t>(model.data() + 4096);
    SVP_NNIE_HANDLE h = 0;
    EXPECT_EQ(HI_MPI_SVP_NNIE_Forward(&h, &r.src, &m, &r.dst, &r.ctrl, HI_TRUE), HI_ERR_SVP_NNIE_ILLEGAL_PARAM);
  }
  EXPECT_EQ(HI_MPI_SVP_NNIE_UnloadModel(&m), HI_SUCCESS);
}

}  // namespace

namespace {

TEST_F(SimFaults, IntermediateResultsAreHeldInTheTemporaryMemory) {
  // out = 2 x in + 1 again, by a 3 x 3 kernel whose only tap is its centre:
  // a convolution that reads its input as 32-bit values (a pointwise one
  // reads the input's bytes straight from the blob).
  zelk_nnie::builder b;
  b.output(b.conv(b.input("data", 1, H, W), 1, 3, 1, 1, {0, 0, 0, 0, 2 * Q, 0, 0, 0, 0}, {Q}), "out");
  rig r(b.image());
  // The convolution reads the input tensor while it writes its output: both
  // are held at once.
  EXPECT_GE(r.net.model.u32TmpBufSize, 2u * 4 * W * H);
  const std::vector<uint8_t> f = frame(11);
  ASSERT_EQ(r.run(f), HI_SUCCESS);
  const std::vector<int32_t> out = expected(f);
  std::vector<int32_t> in_q12;
  for (uint8_t x : f) in_q12.push_back(x * Q);
  const uint8_t *tmp = r.tmp.data();
  const uint8_t *end = tmp + r.tmp.size();
  auto holds = [&](const std::vector<int32_t> &v) {
    const uint8_t *b = reinterpret_cast<const uint8_t *>(v.data());
    return std::search(tmp, end, b, b + 4 * v.size()) != end;
  };
  EXPECT_TRUE(holds(in_q12)) << "the input, in fixed point";
  // The output blob's rows follow each other without padding: the layer
  // writes the output straight into it, not into the temporary memory.
  ASSERT_EQ(r.dst.u32Stride, 4 * W);
  EXPECT_FALSE(holds(out)) << "the output tensor";
}

}  // namespace
