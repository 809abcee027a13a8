// The lock and the handle table as the face-mask library builds them: its
// tag and its module name for the table.
#include <gtest/gtest.h>

#include "fp_detect/handle_dispather.h"
#include "fp_detect/mutex.h"
#include "log_lines.h"

using namespace fp_entry_test;

namespace {

struct Item {};

TEST(SharedFaceMaskBuild, LockAndTableCarryTheFaceMaskNames) {
  static_assert(ZELK_NS::k_face_mask_build, "built as the face-mask library");
  EXPECT_STREQ(ZELK_NS::k_log_tag, "FD");
  ZELK_NS::handle_dispather<Item, 64> table;
  ASSERT_EQ(table.Init(), 0);
  int ret = 0;
  EXPECT_EQ(captured([&] { ret = table.Init(); }),
            "[FD: mutex: Create] 38 entered \nINFO.[FD: handledispather::Init: 45] \nCreateMutex failed \n");
  EXPECT_EQ(ret, 1);
  bool busy = true;
  EXPECT_EQ(captured([&] { busy = table.IsHandleBusy(64); }), "[FD: handledispather: IsHandleBusy] 110 entered \n");
  EXPECT_FALSE(busy);
  int h = -1;
  ASSERT_EQ(table.CreateHandle(&h), 0);
  EXPECT_EQ(h, 0);
  ZELK_NS::CMutex m;
  EXPECT_EQ(captured([&] { m.Wait(); }), "WARN.[FD: mutex::Wait : 80] \nmutex not create\n");
  EXPECT_EQ(captured([&] { m.Release(); }), warn("mutex", "Release", 116, "mutex not create"));
  table.lock.Close();
}

}  // namespace
