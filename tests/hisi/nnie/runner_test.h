// What the network runner's tests share: the runner's calls as the library
// under test spells them (runner_calls_*.cpp, one per library build), blob
// access through the CPU, a small network with known outputs and the
// fixture that checks nothing is left loaded or allocated.
#ifndef ZELK_TESTS_HISI_NNIE_RUNNER_TEST_H
#define ZELK_TESTS_HISI_NNIE_RUNNER_TEST_H

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "hisi/build_setting.h"
#include "hisi/hisi_nnie.h"
#include "zelk_nnie_builder.h"
#include "zelk_sim_mmz.h"
#include "zelk_sim_nnie.h"

namespace nnie_test {

using namespace ZELK_NS;
using zelk_nnie::builder;
using zelk_nnie::tensor;

// The runner's calls of the library under test (model slot 0 in the
// detection library).
int load(FILE *file, uint32_t length);
int unload();
const SVP_NNIE_MODEL_S *model();
int start(nnie_param *p, uint32_t batch);
int forward(nnie_param *p);
SVP_SRC_BLOB_S *src_blobs(nnie_param *p, uint32_t *count);
SVP_DST_BLOB_S *dst_blobs(nnie_param *p, uint32_t *count);
// Bytes of temporary memory the record holds.
uint32_t tmp_bytes(const nnie_param &p);

const int32_t Q = 4096;

// The result of a network the engine refuses: 1 in the face-mask library, 21
// in the detection library.
inline int load_refused() { return k_face_mask_build ? 1 : 21; }

// The tag of the library's log lines.
inline std::string tag() { return k_face_mask_build ? "FD" : "fp_detect"; }

inline zelk_sim_nnie_counters nnie_counters() {
  zelk_sim_nnie_counters c;
  zelk_sim_nnie_get_counters(&c);
  return c;
}
inline zelk_sim_mmz_counters mmz_counters() {
  zelk_sim_mmz_counters c;
  zelk_sim_mmz_get_counters(&c);
  return c;
}

// A temporary file holding `bytes`, positioned at its start.
struct model_file {
  FILE *f;
  explicit model_file(const std::vector<uint8_t> &bytes) : f(tmpfile()) {
    if (!bytes.empty()) fwrite(bytes.data(), 1, bytes.size(), f);
    rewind(f);
  }
  ~model_file() { fclose(f); }
};

// Loads network image `img` (of `length` bytes by its header) into the runner.
inline int load(const std::vector<uint8_t> &img, uint32_t length) {
  model_file mf(img);
  return load(mf.f, length);
}
inline int load(const std::vector<uint8_t> &img) { return load(img, static_cast<uint32_t>(img.size())); }

inline uint8_t *cpu(const SVP_BLOB_S &b) { return reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(b.u64VirAddr)); }

// Values of one image of blob b whose rows start at `base`.
inline std::vector<int32_t> blob_values(const SVP_BLOB_S &b, const uint8_t *base) {
  std::vector<int32_t> v;
  for (uint32_t r = 0; r < b.u32Chn * b.u32Height; ++r)
    for (uint32_t x = 0; x < b.u32Width; ++x) {
      int32_t e;
      memcpy(&e, base + r * b.u32Stride + 4 * x, 4);
      v.push_back(e);
    }
  return v;
}

// Values of blob b, image n, as the CPU reads them.
inline std::vector<int32_t> read_output(const SVP_BLOB_S &b, uint32_t n = 0) {
  return blob_values(b, cpu(b) + static_cast<size_t>(n) * b.u32Chn * b.u32Height * b.u32Stride);
}

inline void write_input(const SVP_BLOB_S &b, uint32_t n, const std::vector<uint8_t> &chw) {
  uint8_t *base = cpu(b) + static_cast<size_t>(n) * b.u32Chn * b.u32Height * b.u32Stride;
  for (uint32_t r = 0; r < b.u32Chn * b.u32Height; ++r) memcpy(base + r * b.u32Stride, &chw[r * b.u32Width], b.u32Width);
}

// Two inputs a (1 x 2 x 3) and b (1 x 2 x 3); outputs a + b and 2a.
inline std::vector<uint8_t> two_by_two_net() {
  builder b;
  const tensor x = b.input("a", 1, 2, 3), y = b.input("b", 1, 2, 3);
  b.output(b.add(x, y), "sum");
  b.output(b.conv(x, 1, 1, 1, 0, {2 * Q}, {0}), "twice");
  return b.image();
}

struct Runner : ::testing::Test {
  void SetUp() override {
    zelk_sim_mmz_reset();
    zelk_sim_nnie_reset();
  }
  void TearDown() override {
    EXPECT_EQ(nnie_counters().models_live, 0u);
    EXPECT_EQ(nnie_counters().tsk_bufs_live, 0u);
    EXPECT_EQ(zelk_sim_mmz_live_blocks(nullptr, 0), 0u);
  }
  std::string out() {
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
  }
};

inline bool has(const std::string &s, const std::string &part) { return s.find(part) != std::string::npos; }

}  // namespace nnie_test

#endif
