// Chip memory the networks of a started channel or face-mask handle
// declare, and what the simulator counts as live.
#ifndef ZELK_TESTS_HISI_NNIE_NNIE_NEED_H
#define ZELK_TESTS_HISI_NNIE_NNIE_NEED_H

#include <gtest/gtest.h>
#include <stdint.h>

#include "hi_mpi_nnie.h"
#include "zelk_sim_mmz.h"

namespace nnie_need {

inline uint64_t live_bytes() {
  zelk_sim_mmz_counters c;
  zelk_sim_mmz_get_counters(&c);
  return c.bytes_live;
}

inline uint32_t round16(uint32_t v) { return (v + 15u) / 16u * 16u; }

// Bytes one record of `model` needs for `batch` images: every input and
// output blob (rows of width x element size rounded up to 16 bytes), the
// network's temporary memory and the engine's task memory.
inline uint64_t network_need(const SVP_NNIE_MODEL_S &model, uint32_t batch) {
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

}  // namespace nnie_need

#endif
