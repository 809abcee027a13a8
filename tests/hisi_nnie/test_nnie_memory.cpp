// Chip memory a started channel (detection library) or handle (face-mask
// library) holds, counted by the simulator, against what its networks
// declare: the blobs (by the stride rule), the temporary memory of the
// loaded network and the task memory the engine asks for - each once - and,
// for a channel, the frame buffers of its analysis image.
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "chip_memory.h"
#include "hi_mpi_nnie.h"
#include "hi_mpi_sys.h"
#include "hisi_image.h"
#include "hisi/hisi_nnie.h"
#include "zelk_sim_mmz.h"

#ifdef ZELK_FACE_MASK_BUILD
#include "fm_test_util.h"
#include "zelk_face_mask.h"
#else
#include "fast_sleep.h"
#include "fp_test_models.h"
#include "zelk_fp_detect.h"
#endif

using namespace ZELK_NS;

namespace {

uint64_t live_bytes() {
  zelk_sim_mmz_counters c;
  zelk_sim_mmz_get_counters(&c);
  return c.bytes_live;
}

uint32_t round16(uint32_t v) { return (v + 15u) / 16u * 16u; }

// Bytes one record of `model` needs for `batch` images: every input and
// output blob (rows of width x element size rounded up to 16 bytes), the
// network's temporary memory and the engine's task memory.
uint64_t network_need(const SVP_NNIE_MODEL_S &model, uint32_t batch) {
  const SVP_NNIE_SEG_S &seg = model.astSeg[0];
  uint64_t bytes = model.u32TmpBufSize;
  for (int dir = 0; dir < 2; ++dir)
    for (uint32_t i = 0; i < (dir == 0 ? seg.u16SrcNum : seg.u16DstNum); ++i) {
      const SVP_NNIE_NODE_S &n = dir == 0 ? seg.astSrcNode[i] : seg.astDstNode[i];
      EXPECT_TRUE(n.enType == SVP_BLOB_TYPE_S32 || n.enType == SVP_BLOB_TYPE_U8) << "other types size otherwise";
      const uint32_t elem = n.enType == SVP_BLOB_TYPE_U8 ? 1u : 4u;
      bytes += static_cast<uint64_t>(round16(n.u32Width * elem)) * batch * n.u32Height * n.u32Chn;
    }
  HI_U32 task = 0;
  EXPECT_EQ(HI_MPI_SVP_NNIE_GetTskBufSize(batch, 0, &model, &task, 1), HI_SUCCESS);
  return bytes + task;
}

#ifndef ZELK_FACE_MASK_BUILD

// Stopping a channel waits for its cleaning thread's sleep: 1 ms slices here.
::testing::Environment *const kFastSleep = ::testing::AddGlobalTestEnvironment(new fp_entry_test::FastSleep);

// A grey frame of w x h pixels in chip memory, 16-byte rows.
struct Frame {
  zelk_host::chip_memory block;
  hisi_image image;
  Frame(int32_t w, int32_t h) : block(round16(static_cast<uint32_t>(w)) * static_cast<uint32_t>(h)) {
    const uint32_t stride = round16(static_cast<uint32_t>(w));
    EXPECT_EQ(block.status(), 0);
    memset(block.data(), 0x80, stride * static_cast<uint32_t>(h));
    memset(&image, 0, sizeof(image));
    image.type = IMG_GRAY;
    image.width = w;
    image.height = h;
    image.phys[0] = block.phys32();
    image.virt[0] = block.data();
    image.stride[0] = stride;
  }
};

// Frame buffers of a channel for an analysis image of w x h: the sub-sampled
// YVU 4:2:0 picture and its packed three-byte conversion, rows aligned.
uint64_t frame_buffers(uint32_t w, uint32_t h) { return round16(w) * h * 3 / 2 + round16(w) * h * 3; }

TEST(ChipMemory, AChannelHoldsWhatItsNetworksAndItsAnalysisImageNeed) {
  const uint64_t idle = live_bytes();
  ASSERT_EQ(zelk_fp_detect_init(fp_test_models::directory()), 0);
  const uint64_t loaded = live_bytes();
  const uint64_t per_channel = network_need(*hisi_nnie::get_model(0), 1) + network_need(*hisi_nnie::get_model(1), 1);

  int ch = -1;
  ASSERT_EQ(zelk_fp_detect_start(&ch), 0);
  EXPECT_EQ(live_bytes() - loaded, per_channel);
  {
    // 640 x 480 is analysed at 320 x 240 (halved until within 480 a side
    // and 230,400 pixels).
    Frame frame(640, 480);
    const uint64_t with_frame = live_bytes();
    ASSERT_EQ(zelk_fp_detect_set_frame(ch, frame.image), 0);
    EXPECT_EQ(live_bytes() - with_frame, frame_buffers(320, 240));
  }
  ASSERT_EQ(zelk_fp_detect_stop(ch), 0);
  EXPECT_EQ(live_bytes(), loaded);

  // Every channel holds the same: 64 channels, 64 times as much.
  std::vector<int> chans;
  for (int i = 0; i < 64; ++i) {
    ASSERT_EQ(zelk_fp_detect_start(&ch), 0);
    chans.push_back(ch);
  }
  EXPECT_EQ(live_bytes() - loaded, 64 * per_channel);
  for (int c : chans) EXPECT_EQ(zelk_fp_detect_stop(c), 0);
  ASSERT_EQ(zelk_fp_detect_uninit(), 0);
  EXPECT_EQ(live_bytes(), idle);
}

#else

TEST(ChipMemory, AHandleHoldsWhatItsNetworkNeeds) {
  fm_test::TempDir dir;
  dir.write_model("face_mask.bin", fm_test::lower_darker_net());
  const uint64_t idle = live_bytes();
  ASSERT_EQ(ZELK_FaceMask_Init(dir.path().c_str()), 0);
  const uint64_t loaded = live_bytes();
  const uint64_t per_handle = network_need(*hisi_nnie::get_model(), 64);  // a batch of up to 64 faces
  int h = -1;
  ASSERT_EQ(ZELK_FaceMask_Start(&h), 0);
  EXPECT_EQ(live_bytes() - loaded, per_handle);
  ASSERT_EQ(ZELK_FaceMask_Stop(h), 0);
  EXPECT_EQ(live_bytes(), loaded);
  ASSERT_EQ(ZELK_FaceMask_UnInit(), 0);
  EXPECT_EQ(live_bytes(), idle);
}

#endif

}  // namespace
