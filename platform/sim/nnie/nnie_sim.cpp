// Simulated network engine: the HI_MPI_SVP_NNIE_* calls over the network
// images of nnie_net, with memory reached by physical address through the
// chip-memory simulator (so a missing cache flush shows in the results).
//
// An inference runs to completion inside HI_MPI_SVP_NNIE_Forward, image by
// image; HI_MPI_SVP_NNIE_Query reports it finished (or an injected
// time-out). Everything a caller passes is checked as the engine would:
// model handle, segment, blob types, shapes, strides, alignment, batch size,
// that every blob, the temporary and the task memory lie in live chip memory,
// and that the task memory was registered.
#include <string.h>

#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "hi_mpi_nnie.h"
#include "nnie_net.h"
#include "zelk_sim_mmz.h"
#include "zelk_sim_nnie.h"

namespace {

using zelk_nnie::network;
using zelk_nnie::segment;

struct model_entry {
  network net;
  uint64_t base_phys;
  uint32_t base_size;
};

struct engine {
  std::mutex lock;
  std::map<uint32_t, model_entry> models;
  uint32_t next_model = 1;
  std::map<uint64_t, uint32_t> tsk_bufs;  // phys -> size
  std::set<SVP_NNIE_HANDLE> pending;      // submitted, not yet reported
  SVP_NNIE_HANDLE next_handle = 1;
  zelk_sim_nnie_counters counters{};
  uint32_t load_countdown = 0;
  int32_t load_code = 0;
  uint32_t forward_countdown = 0;
  int32_t forward_code = 0;
  uint32_t query_countdown = 0;
  int32_t query_code = 0;
  uint32_t sys_timeouts = 0;
  uint32_t query_timeouts = 0;
};

engine &eng() {
  static engine *e = new engine;  // never destroyed: callers may unload from exit handlers
  return *e;
}

uint32_t element_size(uint32_t type) { return type == 0 || type == 4 || type == 5 ? 4u : 1u; }

// Task memory one segment needs for `num` images.
uint32_t task_size(const segment &s, uint32_t num) {
  const uint32_t n = 4096u + 64u * static_cast<uint32_t>(s.layers.size()) + 256u * num;
  return (n + 15u) & ~15u;
}

bool mem_live(const SVP_MEM_INFO_S &m) {
  return m.u32Size != 0 && m.u64PhyAddr != 0 && zelk_sim_mmz_engine_view(m.u64PhyAddr, m.u32Size) != nullptr;
}

// Checks one blob against its node; gives the engine's view of its data.
HI_S32 check_blob(const SVP_BLOB_S &b, const zelk_nnie::node &n, uint32_t num, uint8_t **view) {
  if (static_cast<uint32_t>(b.enType) != n.type || b.u32Width != n.width || b.u32Height != n.height ||
      b.u32Chn != n.chn || b.u32Num != num)
    return HI_ERR_SVP_NNIE_ILLEGAL_PARAM;
  const uint64_t row = static_cast<uint64_t>(b.u32Width) * element_size(n.type);
  if (b.u32Stride < row || b.u32Stride % SVP_NNIE_ALIGN != 0 || b.u64PhyAddr % SVP_NNIE_ALIGN != 0)
    return HI_ERR_SVP_NNIE_ILLEGAL_PARAM;
  const uint64_t bytes = static_cast<uint64_t>(num) * b.u32Chn * b.u32Height * b.u32Stride;
  if (bytes == 0 || bytes > 0xFFFFFFFFull) return HI_ERR_SVP_NNIE_ILLEGAL_PARAM;
  *view = zelk_sim_mmz_engine_view(b.u64PhyAddr, static_cast<uint32_t>(bytes));
  return *view == nullptr ? HI_ERR_SVP_NNIE_BAD_ADDR : HI_SUCCESS;
}

void store_le32(uint8_t *p, int32_t v) {
  const uint32_t u = static_cast<uint32_t>(v);
  p[0] = static_cast<uint8_t>(u);
  p[1] = static_cast<uint8_t>(u >> 8);
  p[2] = static_cast<uint8_t>(u >> 16);
  p[3] = static_cast<uint8_t>(u >> 24);
}

}  // namespace

extern "C" {

HI_S32 HI_MPI_SVP_NNIE_LoadModel(const SVP_SRC_MEM_INFO_S *pstModelBuf, SVP_NNIE_MODEL_S *pstModel) {
  engine &e = eng();
  std::lock_guard<std::mutex> g(e.lock);
  if (e.load_countdown != 0 && --e.load_countdown == 0) {
    e.counters.load_failures++;
    return e.load_code;
  }
  if (pstModelBuf == nullptr || pstModel == nullptr) {
    e.counters.load_failures++;
    return HI_ERR_SVP_NNIE_NULL_PTR;
  }
  const uint8_t *data = pstModelBuf->u32Size == 0 || pstModelBuf->u64PhyAddr == 0
                            ? nullptr
                            : zelk_sim_mmz_engine_view(pstModelBuf->u64PhyAddr, pstModelBuf->u32Size);
  if (data == nullptr) {
    e.counters.load_failures++;
    return HI_ERR_SVP_NNIE_BAD_ADDR;
  }
  model_entry m;
  const zelk_nnie::parse_result r = zelk_nnie::parse_network(data, pstModelBuf->u32Size, &m.net);
  if (r != zelk_nnie::PARSE_OK) {
    e.counters.load_failures++;
    return r == zelk_nnie::PARSE_UNSUPPORTED ? HI_ERR_SVP_NNIE_NOT_SUPPORT : HI_ERR_SVP_NNIE_BAD_MODEL;
  }
  m.base_phys = pstModelBuf->u64PhyAddr;
  m.base_size = pstModelBuf->u32Size;

  memset(pstModel, 0, sizeof(*pstModel));
  pstModel->u32TmpBufSize = m.net.tmp_size;
  pstModel->u32NetSegNum = static_cast<HI_U32>(m.net.segs.size());
  for (size_t i = 0; i < m.net.segs.size(); ++i) {
    const segment &s = m.net.segs[i];
    SVP_NNIE_SEG_S &d = pstModel->astSeg[i];
    d.enNetType = SVP_NNIE_NET_TYPE_CNN;
    d.u16SrcNum = static_cast<HI_U16>(s.src.size());
    d.u16DstNum = static_cast<HI_U16>(s.dst.size());
    d.u32LayerNum = static_cast<HI_U32>(s.layers.size());
    for (int dir = 0; dir < 2; ++dir) {
      const std::vector<zelk_nnie::node> &nodes = dir == 0 ? s.src : s.dst;
      SVP_NNIE_NODE_S *out = dir == 0 ? d.astSrcNode : d.astDstNode;
      for (size_t j = 0; j < nodes.size(); ++j) {
        out[j].enType = static_cast<SVP_BLOB_TYPE_E>(nodes[j].type);
        out[j].u32Width = nodes[j].width;
        out[j].u32Height = nodes[j].height;
        out[j].u32Chn = nodes[j].chn;
        out[j].u32NodeId = nodes[j].node_id;
        memcpy(out[j].szName, nodes[j].name, SVP_NNIE_NODE_NAME_LEN);
      }
    }
  }
  pstModel->stBase = *pstModelBuf;
  uint32_t id = e.next_model++;
  if (id == 0) id = e.next_model++;
  pstModel->u32ModelId = id;
  e.models.emplace(id, std::move(m));
  e.counters.loads++;
  e.counters.models_live++;
  return HI_SUCCESS;
}

HI_S32 HI_MPI_SVP_NNIE_UnloadModel(SVP_NNIE_MODEL_S *pstModel) {
  engine &e = eng();
  std::lock_guard<std::mutex> g(e.lock);
  if (pstModel == nullptr) return HI_ERR_SVP_NNIE_NULL_PTR;
  auto it = e.models.find(pstModel->u32ModelId);
  if (it == e.models.end()) return HI_ERR_SVP_NNIE_UNEXIST;
  e.models.erase(it);
  pstModel->u32ModelId = 0;
  e.counters.unloads++;
  e.counters.models_live--;
  return HI_SUCCESS;
}

HI_S32 HI_MPI_SVP_NNIE_GetTskBufSize(HI_U32 u32MaxInputNum, HI_U32 u32MaxBboxNum, const SVP_NNIE_MODEL_S *pstModel,
                                     HI_U32 au32TskBufSize[], HI_U32 u32NetSegNum) {
  (void)u32MaxBboxNum;  // no region-of-interest layers here
  engine &e = eng();
  std::lock_guard<std::mutex> g(e.lock);
  if (pstModel == nullptr || au32TskBufSize == nullptr) return HI_ERR_SVP_NNIE_NULL_PTR;
  auto it = e.models.find(pstModel->u32ModelId);
  if (it == e.models.end()) return HI_ERR_SVP_NNIE_UNEXIST;
  const network &net = it->second.net;
  if (u32MaxInputNum == 0 || u32MaxInputNum > SVP_NNIE_MAX_BATCH_NUM || u32NetSegNum != net.segs.size())
    return HI_ERR_SVP_NNIE_ILLEGAL_PARAM;
  for (HI_U32 i = 0; i < u32NetSegNum; ++i) au32TskBufSize[i] = task_size(net.segs[i], u32MaxInputNum);
  return HI_SUCCESS;
}

HI_S32 HI_MPI_SVP_NNIE_AddTskBuf(const SVP_MEM_INFO_S *pstTskBuf) {
  engine &e = eng();
  std::lock_guard<std::mutex> g(e.lock);
  if (pstTskBuf == nullptr) return HI_ERR_SVP_NNIE_NULL_PTR;
  if (!mem_live(*pstTskBuf)) return HI_ERR_SVP_NNIE_BAD_ADDR;
  // Copied out: the record is packed, so its 64-bit field may be misaligned.
  const HI_U64 phys = pstTskBuf->u64PhyAddr;
  if (e.tsk_bufs.count(phys) != 0) return HI_ERR_SVP_NNIE_EXIST;
  e.tsk_bufs[phys] = pstTskBuf->u32Size;
  e.counters.tsk_bufs_added++;
  e.counters.tsk_bufs_live++;
  return HI_SUCCESS;
}

HI_S32 HI_MPI_SVP_NNIE_RemoveTskBuf(const SVP_MEM_INFO_S *pstTskBuf) {
  engine &e = eng();
  std::lock_guard<std::mutex> g(e.lock);
  if (pstTskBuf == nullptr) return HI_ERR_SVP_NNIE_NULL_PTR;
  const HI_U64 phys = pstTskBuf->u64PhyAddr;  // packed record: copy before binding a reference
  auto it = e.tsk_bufs.find(phys);
  if (it == e.tsk_bufs.end()) return HI_ERR_SVP_NNIE_UNEXIST;
  e.tsk_bufs.erase(it);
  e.counters.tsk_bufs_removed++;
  e.counters.tsk_bufs_live--;
  return HI_SUCCESS;
}

HI_S32 HI_MPI_SVP_NNIE_Forward(SVP_NNIE_HANDLE *phSvpNnieHandle, const SVP_SRC_BLOB_S astSrc[],
                               const SVP_NNIE_MODEL_S *pstModel, const SVP_DST_BLOB_S astDst[],
                               const SVP_NNIE_FORWARD_CTRL_S *pstForwardCtrl, HI_BOOL bInstant) {
  (void)bInstant;  // the task finishes inside the call either way
  engine &e = eng();
  std::lock_guard<std::mutex> g(e.lock);
  auto refuse = [&](HI_S32 code) {
    e.counters.forward_failures++;
    return code;
  };
  if (e.forward_countdown != 0 && --e.forward_countdown == 0) return refuse(e.forward_code);
  if (phSvpNnieHandle == nullptr || astSrc == nullptr || pstModel == nullptr || astDst == nullptr ||
      pstForwardCtrl == nullptr)
    return refuse(HI_ERR_SVP_NNIE_NULL_PTR);
  const SVP_NNIE_FORWARD_CTRL_S &ctrl = *pstForwardCtrl;
  if (ctrl.enNnieId != SVP_NNIE_ID_0) return refuse(HI_ERR_SVP_NNIE_ILLEGAL_PARAM);
  auto it = e.models.find(pstModel->u32ModelId);
  if (it == e.models.end()) return refuse(HI_ERR_SVP_NNIE_UNEXIST);
  const model_entry &m = it->second;
  // The engine works from the block the network was loaded from.
  if (pstModel->stBase.u64PhyAddr != m.base_phys ||
      zelk_sim_mmz_engine_view(m.base_phys, m.base_size) == nullptr)
    return refuse(HI_ERR_SVP_NNIE_BAD_ADDR);
  if (ctrl.u32NetSegId >= m.net.segs.size()) return refuse(HI_ERR_SVP_NNIE_ILLEGAL_PARAM);
  const segment &seg = m.net.segs[ctrl.u32NetSegId];
  if (ctrl.u32SrcNum != seg.src.size() || ctrl.u32DstNum != seg.dst.size()) return refuse(HI_ERR_SVP_NNIE_ILLEGAL_PARAM);
  const uint32_t num = astSrc[0].u32Num;
  if (num == 0 || num > SVP_NNIE_MAX_BATCH_NUM) return refuse(HI_ERR_SVP_NNIE_ILLEGAL_PARAM);
  if (m.net.tmp_size != 0) {
    if (ctrl.stTmpBuf.u32Size < m.net.tmp_size || !mem_live(ctrl.stTmpBuf)) return refuse(HI_ERR_SVP_NNIE_BAD_ADDR);
  }
  const HI_U64 tsk_phys = ctrl.stTskBuf.u64PhyAddr;  // packed record: copy first
  auto tb = e.tsk_bufs.find(tsk_phys);
  if (tb == e.tsk_bufs.end() || !mem_live(ctrl.stTskBuf)) return refuse(HI_ERR_SVP_NNIE_NOT_PERM);
  if (ctrl.stTskBuf.u32Size < task_size(seg, num) || tb->second < task_size(seg, num))
    return refuse(HI_ERR_SVP_NNIE_NOMEM);

  std::vector<uint8_t *> src_view(seg.src.size()), dst_view(seg.dst.size());
  for (size_t i = 0; i < seg.src.size(); ++i) {
    const HI_S32 r = check_blob(astSrc[i], seg.src[i], num, &src_view[i]);
    if (r != HI_SUCCESS) return refuse(r);
  }
  for (size_t i = 0; i < seg.dst.size(); ++i) {
    const zelk_nnie::node &n = seg.dst[i];
    if (n.type != 0 && n.type != 4) return refuse(HI_ERR_SVP_NNIE_NOT_SUPPORT);
    const zelk_nnie::shape &s = seg.shapes[n.tensor];
    if (s.c != n.chn || s.h != n.height || s.w != n.width) return refuse(HI_ERR_SVP_NNIE_ILLEGAL_PARAM);
    const HI_S32 r = check_blob(astDst[i], n, num, &dst_view[i]);
    if (r != HI_SUCCESS) return refuse(r);
  }

  std::vector<const uint8_t *> in(seg.src.size());
  std::vector<uint32_t> in_stride(seg.src.size());
  std::vector<std::vector<int32_t>> out;
  for (uint32_t img = 0; img < num; ++img) {
    for (size_t i = 0; i < seg.src.size(); ++i) {
      const SVP_BLOB_S &b = astSrc[i];
      in[i] = src_view[i] + static_cast<size_t>(img) * b.u32Chn * b.u32Height * b.u32Stride;
      in_stride[i] = b.u32Stride;
    }
    zelk_nnie::run_segment(seg, in.data(), in_stride.data(), &out);
    for (size_t i = 0; i < seg.dst.size(); ++i) {
      const SVP_BLOB_S &b = astDst[i];
      uint8_t *base = dst_view[i] + static_cast<size_t>(img) * b.u32Chn * b.u32Height * b.u32Stride;
      const std::vector<int32_t> &v = out[i];
      size_t at = 0;
      for (uint32_t r = 0; r < b.u32Chn * b.u32Height; ++r)
        for (uint32_t x = 0; x < b.u32Width; ++x) store_le32(base + static_cast<size_t>(r) * b.u32Stride + 4u * x, v[at++]);
    }
  }

  SVP_NNIE_HANDLE h = e.next_handle;
  e.next_handle = e.next_handle == 0x7FFFFFFF ? 1 : e.next_handle + 1;
  e.pending.insert(h);
  *phSvpNnieHandle = h;
  e.counters.forwards++;
  e.counters.images += num;
  e.counters.last_num = num;
  return HI_SUCCESS;
}

HI_S32 HI_MPI_SVP_NNIE_Query(SVP_NNIE_ID_E enNnieId, SVP_NNIE_HANDLE hSvpNnieHandle, HI_BOOL *pbFinish,
                             HI_BOOL bBlock) {
  (void)bBlock;
  engine &e = eng();
  std::lock_guard<std::mutex> g(e.lock);
  e.counters.queries++;
  if (pbFinish == nullptr) return HI_ERR_SVP_NNIE_NULL_PTR;
  if (enNnieId != SVP_NNIE_ID_0) return HI_ERR_SVP_NNIE_ILLEGAL_PARAM;
  auto it = e.pending.find(hSvpNnieHandle);
  if (it == e.pending.end()) return HI_ERR_SVP_NNIE_ILLEGAL_PARAM;
  *pbFinish = HI_FALSE;
  if (e.query_countdown != 0 && --e.query_countdown == 0) {
    e.pending.erase(it);
    return e.query_code;
  }
  if (e.query_timeouts != 0) {
    e.query_timeouts--;
    e.counters.query_timeouts++;
    return HI_ERR_SVP_NNIE_QUERY_TIMEOUT;
  }
  e.pending.erase(it);
  if (e.sys_timeouts != 0) {
    e.sys_timeouts--;
    e.counters.sys_timeouts++;
    return HI_ERR_SVP_NNIE_SYS_TIMEOUT;
  }
  *pbFinish = HI_TRUE;
  return HI_SUCCESS;
}

void zelk_sim_nnie_reset(void) {
  engine &e = eng();
  std::lock_guard<std::mutex> g(e.lock);
  const uint32_t models = e.counters.models_live, bufs = e.counters.tsk_bufs_live;
  e.counters = zelk_sim_nnie_counters{};
  e.counters.models_live = models;
  e.counters.tsk_bufs_live = bufs;
  e.load_countdown = e.forward_countdown = e.query_countdown = 0;
  e.sys_timeouts = e.query_timeouts = 0;
}

void zelk_sim_nnie_fail_load(uint32_t nth, int32_t code) {
  engine &e = eng();
  std::lock_guard<std::mutex> g(e.lock);
  e.load_countdown = nth;
  e.load_code = code;
}

void zelk_sim_nnie_fail_forward(uint32_t nth, int32_t code) {
  engine &e = eng();
  std::lock_guard<std::mutex> g(e.lock);
  e.forward_countdown = nth;
  e.forward_code = code;
}

void zelk_sim_nnie_fail_query(uint32_t nth, int32_t code) {
  engine &e = eng();
  std::lock_guard<std::mutex> g(e.lock);
  e.query_countdown = nth;
  e.query_code = code;
}

void zelk_sim_nnie_sys_timeout(uint32_t k) {
  engine &e = eng();
  std::lock_guard<std::mutex> g(e.lock);
  e.sys_timeouts = k;
}

void zelk_sim_nnie_query_timeout(uint32_t k) {
  engine &e = eng();
  std::lock_guard<std::mutex> g(e.lock);
  e.query_timeouts = k;
}

void zelk_sim_nnie_get_counters(zelk_sim_nnie_counters *out) {
  engine &e = eng();
  std::lock_guard<std::mutex> g(e.lock);
  if (out) *out = e.counters;
}

}  // extern "C"
