// Chip memory a started face-mask handle holds, counted by the simulator,
// against what its network declares: the blobs (by the stride rule), the
// temporary memory of the loaded network and the task memory the engine asks
// for - each once.
#include <gtest/gtest.h>

#include "hisi/hisi_nnie.h"
#include "nnie_need.h"
#include "fm_test_util.h"
#include "zelk_face_mask.h"

using namespace ZELK_NS;
using nnie_need::live_bytes;
using nnie_need::network_need;

namespace {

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

}  // namespace
