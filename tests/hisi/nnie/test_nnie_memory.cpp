// Chip memory a started channel of the detection library holds, counted by
// the simulator, against what its networks declare: the blobs (by the stride
// rule), the temporary memory of the loaded network and the task memory the
// engine asks for - each once - and the frame buffers of its analysis image.
// The face-mask library's handle: test_nnie_memory_face_mask.cpp.
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "chip_memory.h"
#include "hi_mpi_nnie.h"
#include "hi_mpi_sys.h"
#include "hisi_image.h"
#include "hisi/hisi_nnie.h"
#include "zelk_sim_mmz.h"
#include "fast_sleep.h"
#include "fp_test_models.h"
#include "nnie_need.h"
#include "zelk_fp_detect.h"

using namespace ZELK_NS;

namespace {

using nnie_need::live_bytes;
using nnie_need::network_need;
using nnie_need::round16;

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

}  // namespace
