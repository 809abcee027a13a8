// Running built networks on the simulated network engine through its
// platform calls, with every blob in chip memory.
#ifndef ZELK_TESTS_NNIE_TEST_UTIL_H
#define ZELK_TESTS_NNIE_TEST_UTIL_H

#include <stdint.h>
#include <string.h>

#include <vector>

#include "chip_memory.h"
#include "hi_mpi_nnie.h"
#include "hi_mpi_sys.h"
#include "zelk_sim_mmz.h"

namespace nnie_test {

inline uint32_t stride_of(uint32_t type, uint32_t width) {
  const uint32_t e = type == 0 || type == 4 || type == 5 ? 4u : 1u;
  return (width * e + 15u) / 16u * 16u;
}

// One chip-memory block (uncached unless asked).
using block = zelk_host::chip_memory;

// A block as the engine's calls take it.
inline SVP_MEM_INFO_S mem_info(const block &b) {
  SVP_MEM_INFO_S m = {b.phys(), static_cast<HI_U64>(reinterpret_cast<uintptr_t>(b.data())), b.size(), 0};
  return m;
}

// A loaded network with its image block.
struct loaded {
  block image;
  SVP_NNIE_MODEL_S model;
  HI_S32 load_ret = -1;
  explicit loaded(const std::vector<uint8_t> &bytes) : image(static_cast<uint32_t>(bytes.empty() ? 1 : bytes.size())) {
    memset(&model, 0, sizeof(model));
    if (!bytes.empty()) memcpy(image.data(), bytes.data(), bytes.size());
    SVP_MEM_INFO_S m = mem_info(image);
    m.u32Size = static_cast<uint32_t>(bytes.size());
    load_ret = HI_MPI_SVP_NNIE_LoadModel(&m, &model);
  }
  ~loaded() {
    if (load_ret == HI_SUCCESS) HI_MPI_SVP_NNIE_UnloadModel(&model);
  }
};

// Blobs of segment 0 for `num` images, each in its own uncached block, plus
// temporary and registered task memory; `run` fills inputs and submits.
struct session {
  const SVP_NNIE_MODEL_S &model;
  uint32_t num;
  std::vector<SVP_BLOB_S> src, dst;
  std::vector<block> mem;
  block tmp, task;
  SVP_NNIE_FORWARD_CTRL_S ctrl;

  session(const SVP_NNIE_MODEL_S &m, uint32_t n) : model(m), num(n) {
    const SVP_NNIE_SEG_S &seg = m.astSeg[0];
    for (int dir = 0; dir < 2; ++dir) {
      const SVP_NNIE_NODE_S *nodes = dir == 0 ? seg.astSrcNode : seg.astDstNode;
      const uint32_t count = dir == 0 ? seg.u16SrcNum : seg.u16DstNum;
      for (uint32_t i = 0; i < count; ++i) {
        SVP_BLOB_S b;
        memset(&b, 0, sizeof(b));
        b.enType = nodes[i].enType;
        b.u32Width = nodes[i].u32Width;
        b.u32Height = nodes[i].u32Height;
        b.u32Chn = nodes[i].u32Chn;
        b.u32Num = n;
        b.u32Stride = stride_of(b.enType, b.u32Width);
        const uint32_t bytes = b.u32Stride * b.u32Chn * b.u32Height * n;
        mem.emplace_back(bytes == 0 ? 16 : bytes);
        b.u64PhyAddr = mem.back().phys();
        b.u64VirAddr = static_cast<HI_U64>(reinterpret_cast<uintptr_t>(mem.back().data()));
        (dir == 0 ? src : dst).push_back(b);
      }
    }
    tmp = block(m.u32TmpBufSize == 0 ? 16 : m.u32TmpBufSize);
    HI_U32 sizes[SVP_NNIE_MAX_NET_SEG_NUM] = {0};
    HI_MPI_SVP_NNIE_GetTskBufSize(n, 0, &m, sizes, m.u32NetSegNum);
    task = block(sizes[0]);
    const SVP_MEM_INFO_S t = mem_info(task);
    HI_MPI_SVP_NNIE_AddTskBuf(&t);
    memset(&ctrl, 0, sizeof(ctrl));
    ctrl.u32SrcNum = seg.u16SrcNum;
    ctrl.u32DstNum = seg.u16DstNum;
    ctrl.enNnieId = SVP_NNIE_ID_0;
    ctrl.stTmpBuf = mem_info(tmp);
    ctrl.stTskBuf = mem_info(task);
  }
  ~session() {
    const SVP_MEM_INFO_S t = mem_info(task);
    HI_MPI_SVP_NNIE_RemoveTskBuf(&t);
  }
  session(const session &) = delete;
  session &operator=(const session &) = delete;

  // Plane p (channel) of image n of input i, row-major height x width.
  void set_input(uint32_t i, uint32_t n, const std::vector<uint8_t> &chw) {
    const SVP_BLOB_S &b = src[i];
    uint8_t *base = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(b.u64VirAddr)) +
                    static_cast<size_t>(n) * b.u32Chn * b.u32Height * b.u32Stride;
    for (uint32_t r = 0; r < b.u32Chn * b.u32Height; ++r)
      memcpy(base + r * b.u32Stride, chw.data() + r * b.u32Width, b.u32Width);
  }
  // Submits and waits; the HI_S32 of the first failing call.
  HI_S32 run() {
    SVP_NNIE_HANDLE h = 0;
    HI_S32 r = HI_MPI_SVP_NNIE_Forward(&h, src.data(), &model, dst.data(), &ctrl, HI_TRUE);
    if (r != HI_SUCCESS) return r;
    HI_BOOL fin = HI_FALSE;
    return HI_MPI_SVP_NNIE_Query(SVP_NNIE_ID_0, h, &fin, HI_TRUE);
  }
  // Values of output i, image n, as c x h x w int32.
  std::vector<int32_t> output(uint32_t i, uint32_t n = 0) const {
    const SVP_BLOB_S &b = dst[i];
    const uint8_t *base = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(b.u64VirAddr)) +
                          static_cast<size_t>(n) * b.u32Chn * b.u32Height * b.u32Stride;
    std::vector<int32_t> v;
    for (uint32_t r = 0; r < b.u32Chn * b.u32Height; ++r)
      for (uint32_t x = 0; x < b.u32Width; ++x) {
        int32_t e;
        memcpy(&e, base + r * b.u32Stride + 4 * x, 4);
        v.push_back(e);
      }
    return v;
  }
};

}  // namespace nnie_test

#endif
