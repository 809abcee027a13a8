// A network image made with the network builder, packed by model_pack, loads
// into the engine through the header reader and the network runner.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "fp_detect/detect/model_file.h"
#include "hisi/hisi_nnie.h"
#include "host/model_pack/model_pack.h"
#include "test_util.h"
#include "zelk_nnie_builder.h"

namespace {

using namespace ZELK_NS;
using test_util::read_file;
using test_util::temp_path;
using test_util::write_file;

// Makes the input both tests pack: a network with a single output. The name "score" is compared
// with the loaded model's destination node in the first test, so the two must change together.
std::vector<uint8_t> small_network() {
  zelk_nnie::builder b;
  const zelk_nnie::tensor in = b.input("data", 3, 8, 8);
  const zelk_nnie::tensor out =
      b.conv(in, 1, 1, 1, 0, {zelk_nnie::q12(0.25), zelk_nnie::q12(0.5), zelk_nnie::q12(0.25)}, {0});
  b.output(out, "score");
  return b.image();
}

int pack(const std::string &in, const std::string &out) {
  // The argument vector needs writable char pointers, so the strings are copied into locals that
  // outlive the call; a null pointer ends the list as it does for main.
  std::string a0 = "model_pack", a1 = in, a2 = out;
  char *argv[] = {&a0[0], &a1[0], &a2[0], nullptr};
  testing::internal::CaptureStdout();
  const int rc = model_pack_run(3, argv);
  testing::internal::GetCapturedStdout();
  return rc;
}

// Opens a model file, reads its header and loads the payload into slot 0.
int load(const std::string &path) {
  FILE *f = fopen(path.c_str(), "rb");
  // A failed open gives -1, which differs from the read error 1 that the truncation test expects.
  if (f == nullptr) return -1;
  model_header h;
  int rc = model_read_header(f, &h);
  if (rc == 0) {
    testing::internal::CaptureStdout();
    // The runner gets the same stream with no seek in between, so it reads on from where
    // model_read_header left the position.
    rc = hisi_nnie::init(0, f, model_payload_length(h));
    testing::internal::GetCapturedStdout();
  }
  fclose(f);
  return rc;
}

TEST(ModelPackLoad, PackedNetworkLoadsIntoTheEngine) {
  const std::vector<uint8_t> net = small_network();
  ASSERT_FALSE(net.empty());
  const std::string in = temp_path("net.img");
  const std::string out = temp_path("face_detect.bin");
  write_file(in, net);
  ASSERT_EQ(pack(in, out), 0);

  ASSERT_EQ(load(out), 0);
  const SVP_NNIE_MODEL_S *model = hisi_nnie::get_model(0);
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(model->u32NetSegNum, 1u);
  ASSERT_EQ(model->astSeg[0].u16DstNum, 1u);
  EXPECT_STREQ(model->astSeg[0].astDstNode[0].szName, "score");
  EXPECT_EQ(hisi_nnie::destroy(0), 0);
}

TEST(ModelPackLoad, TruncatedPayloadFailsTheLoad) {
  const std::string in = temp_path("net.img");
  const std::string out = temp_path("cut.bin");
  write_file(in, small_network());
  ASSERT_EQ(pack(in, out), 0);
  std::vector<uint8_t> bytes = read_file(out);
  // The header still states the full payload length, so the runner asks for one byte more than the
  // file holds.
  bytes.pop_back();
  write_file(out, bytes);
  EXPECT_EQ(load(out), 1);  // the runner's read error
  // After a failed load the slot still yields a model that can be dereferenced, with no segments
  // in it.
  EXPECT_EQ(hisi_nnie::get_model(0)->u32NetSegNum, 0u);
}

}  // namespace
