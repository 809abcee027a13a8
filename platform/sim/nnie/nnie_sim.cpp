// Simulated network engine: the HI_MPI_SVP_NNIE_* calls over the network
// images of nnie_net, with memory reached by physical address through the
// chip-memory simulator (so a missing cache flush shows in the results).
//
// HI_MPI_SVP_NNIE_Forward checks everything a caller passes as the engine
// would - model handle, segment, blob types, shapes, strides, alignment,
// batch size, that every blob, the temporary and the task memory lie in live
// chip memory and overlap neither each other nor the model, that the task
// memory was registered and is not in use by a task of another thread - and
// queues the inference. The engine's worker threads (task_engine.h) run it
// image by image, reading the inputs and writing the outputs as the engine
// does; HI_MPI_SVP_NNIE_Query reports it finished once it ran (or an injected
// time-out). Before and after a run the model's chip memory is compared with
// the image that was validated at load: a changed model fails the task.
#include <stdlib.h>
#include <string.h>

#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <vector>

#include "../engine/fault_countdown.h"
#include "../engine/task_engine.h"
#include "../engine/task_pins.h"

#include "hi_mpi_nnie.h"
#include "nnie_net.h"
#include "zelk_sim_mmz.h"
#include "zelk_fastpath.h"
#include "zelk_sim_nnie.h"

namespace {

// ZELK_SIM_REFERENCE=1 runs every layer by its reference from the start (the
// simulator reads its environment; the analysis libraries do not).
const bool g_reference_from_env = []() {
  const char *v = getenv("ZELK_SIM_REFERENCE");
  const bool on = v != nullptr && strcmp(v, "1") == 0;
  if (on) zelk_fastpath::force_reference(true);
  return on;
}();

using zelk_nnie::network;
using zelk_nnie::segment;

struct model_entry {
  network net;
  uint64_t base_phys;
  uint32_t base_size;
  std::vector<uint8_t> image;  // the bytes validated at load
};

// Memory a queued or running inference works on, for the checks of later submissions.
struct busy_range {
  uint64_t phys, end;
  uint64_t stream;
};

// The engine's own state; its task queue's lock guards it (core().lock()).
struct engine {
  std::map<uint32_t, std::shared_ptr<const model_entry>> models;
  uint32_t next_model = 1;
  std::map<uint64_t, uint32_t> tsk_bufs;  // phys -> size
  std::map<SVP_NNIE_HANDLE, std::vector<busy_range>> busy;  // temporary and task memory of unfinished tasks
  SVP_NNIE_HANDLE next_handle = 1;
  zelk_sim_nnie_counters counters{};
  zelk_sim_engine::fault_countdown load_fault;
  zelk_sim_engine::fault_countdown forward_fault;
  zelk_sim_engine::fault_countdown query_fault;
  uint32_t sys_timeouts = 0;
  uint32_t query_timeouts = 0;
};

// The layer arithmetic's per-thread scratch, made ready for every network
// loaded so far; a thread without memory for it grows it when a layer needs it.
void ready_thread_scratch() {
  try {
    zelk_nnie::reserve_thread_scratch();
  } catch (const std::bad_alloc &) {
  }
}

using task_engine = zelk_sim_engine::task_engine<engine>;

task_engine *make_engine() {
  // Every thread that may run a task gets the scratch ready before its first.
  zelk_sim_engine::executor::shared().add_thread_start(ready_thread_scratch);
  return new task_engine(false);
}

task_engine &core() {
  static task_engine *e = make_engine();  // never destroyed: callers may unload from exit handlers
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

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
const bool kHostLittleEndian = true;  // a tensor's values are the blob's bytes
#else
const bool kHostLittleEndian = false;
#endif

// Writes `rows` rows of `width` values from `v` (rows contiguous) to `out`,
// one row every `stride` bytes, as little-endian 32-bit words.
void store_rows(uint8_t *out, uint32_t stride, const int32_t *v, uint32_t rows, uint32_t width) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  // The host's own order is the blob's: whole rows are copied.
  for (uint32_t r = 0; r < rows; ++r) memcpy(out + static_cast<size_t>(r) * stride, v + static_cast<size_t>(r) * width, 4u * width);
#else
  auto store_le32 = [](uint8_t *p, int32_t val) {
    const uint32_t u = static_cast<uint32_t>(val);
    p[0] = static_cast<uint8_t>(u);
    p[1] = static_cast<uint8_t>(u >> 8);
    p[2] = static_cast<uint8_t>(u >> 16);
    p[3] = static_cast<uint8_t>(u >> 24);
  };
  for (uint32_t r = 0; r < rows; ++r)
    for (uint32_t x = 0; x < width; ++x) store_le32(out + static_cast<size_t>(r) * stride + 4u * x, v[static_cast<size_t>(r) * width + x]);
#endif
}

uint64_t blob_bytes(const SVP_BLOB_S &b) {
  return static_cast<uint64_t>(b.u32Num) * b.u32Chn * b.u32Height * b.u32Stride;
}

// Pins what a task works on; the pins go when the task ends.
using pins = zelk_sim_engine::task_pins;

// One inference on an engine worker. 0, or the error code the task ends with.
int32_t run_inference(const model_entry &m, uint32_t seg_id, uint32_t num, const std::vector<SVP_BLOB_S> &src,
                      const std::vector<SVP_BLOB_S> &dst, const SVP_MEM_INFO_S &tmp, const SVP_MEM_INFO_S &task) {
  zelk_sim_mmz_evict_moment();
  pins pn;
  const uint8_t *model = pn.view(m.base_phys, m.image.size());
  uint8_t *tmp_view = pn.view(tmp.u64PhyAddr, tmp.u32Size);
  if (model == nullptr || tmp_view == nullptr || pn.view(task.u64PhyAddr, task.u32Size) == nullptr)
    return HI_ERR_SVP_NNIE_BAD_ADDR;  // freed while the task waited
  // The engine runs the network from its chip memory: a changed image is a fault.
  if (memcmp(model, m.image.data(), m.image.size()) != 0) return HI_ERR_SVP_NNIE_BAD_MODEL;
  const segment &seg = m.net.segs[seg_id];
  std::vector<uint8_t *> src_view(src.size()), dst_view(dst.size());
  for (size_t i = 0; i < src.size(); ++i)
    if ((src_view[i] = pn.view(src[i].u64PhyAddr, blob_bytes(src[i]))) == nullptr) return HI_ERR_SVP_NNIE_BAD_ADDR;
  for (size_t i = 0; i < dst.size(); ++i)
    if ((dst_view[i] = pn.view(dst[i].u64PhyAddr, blob_bytes(dst[i]))) == nullptr) return HI_ERR_SVP_NNIE_BAD_ADDR;
  // Intermediate results go to the temporary memory, as on the chip.
  int32_t *arena = reinterpret_cast<int32_t *>(tmp_view);
  std::vector<const uint8_t *> in(seg.src.size());
  std::vector<uint32_t> in_stride(seg.src.size());
  // An output whose blob rows follow each other without padding is written
  // by its layer straight into the blob, as the engine writes it; the others
  // are made in the temporary memory and copied row by row.
  std::vector<int32_t *> where(seg.shapes.size(), nullptr);
  std::vector<bool> direct(seg.dst.size(), false);
  for (uint32_t img = 0; img < num; ++img) {
    for (size_t i = 0; i < seg.src.size(); ++i) {
      const SVP_BLOB_S &b = src[i];
      in[i] = src_view[i] + static_cast<size_t>(img) * b.u32Chn * b.u32Height * b.u32Stride;
      in_stride[i] = b.u32Stride;
    }
    for (size_t i = 0; i < seg.dst.size(); ++i) {
      const SVP_BLOB_S &b = dst[i];
      const uint32_t t = seg.dst[i].tensor;
      if (img == 0) direct[i] = kHostLittleEndian && b.u32Stride == 4u * b.u32Width && where[t] == nullptr;
      if (direct[i])
        where[t] = reinterpret_cast<int32_t *>(dst_view[i] + static_cast<size_t>(img) * b.u32Chn * b.u32Height * b.u32Stride);
    }
    // Every layer of a parsed model runs; a refusal would be a model the
    // parser let through unprepared.
    if (zelk_nnie::run_segment_in(seg, in.data(), in_stride.data(), arena, where.data()) != 0)
      return HI_ERR_SVP_NNIE_BAD_MODEL;
    for (size_t i = 0; i < seg.dst.size(); ++i) {
      if (direct[i]) continue;
      const SVP_BLOB_S &b = dst[i];
      uint8_t *base = dst_view[i] + static_cast<size_t>(img) * b.u32Chn * b.u32Height * b.u32Stride;
      const uint32_t t = seg.dst[i].tensor;
      const int32_t *v = where[t] != nullptr ? where[t] : zelk_nnie::tensor_at(seg, arena, t);
      store_rows(base, b.u32Stride, v, b.u32Chn * b.u32Height, b.u32Width);
    }
  }
  // A change of the model while the task ran is caught as well.
  if (memcmp(model, m.image.data(), m.image.size()) != 0) return HI_ERR_SVP_NNIE_BAD_MODEL;
  return 0;
}

}  // namespace

extern "C" {

HI_S32 HI_MPI_SVP_NNIE_LoadModel(const SVP_SRC_MEM_INFO_S *pstModelBuf, SVP_NNIE_MODEL_S *pstModel) {
  task_engine::access g = core().lock();
  engine &e = *g;
  if (e.load_fault.fires()) {
    e.counters.load_failures++;
    return e.load_fault.code();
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
  std::shared_ptr<model_entry> mp = std::make_shared<model_entry>();
  model_entry &m = *mp;
  const zelk_nnie::parse_result r = zelk_nnie::parse_network(data, pstModelBuf->u32Size, &m.net);
  if (r != zelk_nnie::PARSE_OK) {
    e.counters.load_failures++;
    return r == zelk_nnie::PARSE_UNSUPPORTED ? HI_ERR_SVP_NNIE_NOT_SUPPORT : HI_ERR_SVP_NNIE_BAD_MODEL;
  }
  m.base_phys = pstModelBuf->u64PhyAddr;
  m.base_size = pstModelBuf->u32Size;
  // The temporary memory holds the intermediate results of one image: the
  // engine asks for the larger of that and what the image asks for.
  const uint32_t working = zelk_nnie::working_bytes(m.net);
  if (m.net.tmp_size < working) m.net.tmp_size = working;
  m.image.assign(data, data + m.net.image_size);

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
  e.models.emplace(id, std::move(mp));
  e.counters.loads++;
  e.counters.models_live++;
  return HI_SUCCESS;
}

HI_S32 HI_MPI_SVP_NNIE_UnloadModel(SVP_NNIE_MODEL_S *pstModel) {
  task_engine::access g = core().lock();
  engine &e = *g;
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
  task_engine::access g = core().lock();
  engine &e = *g;
  if (pstModel == nullptr || au32TskBufSize == nullptr) return HI_ERR_SVP_NNIE_NULL_PTR;
  auto it = e.models.find(pstModel->u32ModelId);
  if (it == e.models.end()) return HI_ERR_SVP_NNIE_UNEXIST;
  const network &net = it->second->net;
  if (u32MaxInputNum == 0 || u32MaxInputNum > SVP_NNIE_MAX_BATCH_NUM || u32NetSegNum != net.segs.size())
    return HI_ERR_SVP_NNIE_ILLEGAL_PARAM;
  for (HI_U32 i = 0; i < u32NetSegNum; ++i) au32TskBufSize[i] = task_size(net.segs[i], u32MaxInputNum);
  return HI_SUCCESS;
}

HI_S32 HI_MPI_SVP_NNIE_AddTskBuf(const SVP_MEM_INFO_S *pstTskBuf) {
  task_engine::access g = core().lock();
  engine &e = *g;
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
  task_engine::access g = core().lock();
  engine &e = *g;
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
  (void)bInstant;  // every task starts as soon as a worker is free
  // The caller may run its task itself (task_engine's wait): its scratch is
  // made ready here, at the submission, not in the run.
  ready_thread_scratch();
  task_engine::access g = core().lock();
  engine &e = *g;
  auto refuse = [&](HI_S32 code) {
    e.counters.forward_failures++;
    return code;
  };
  if (e.forward_fault.fires()) return refuse(e.forward_fault.code());
  if (phSvpNnieHandle == nullptr || astSrc == nullptr || pstModel == nullptr || astDst == nullptr ||
      pstForwardCtrl == nullptr)
    return refuse(HI_ERR_SVP_NNIE_NULL_PTR);
  const SVP_NNIE_FORWARD_CTRL_S ctrl = *pstForwardCtrl;
  if (ctrl.enNnieId != SVP_NNIE_ID_0) return refuse(HI_ERR_SVP_NNIE_ILLEGAL_PARAM);
  auto it = e.models.find(pstModel->u32ModelId);
  if (it == e.models.end()) return refuse(HI_ERR_SVP_NNIE_UNEXIST);
  const std::shared_ptr<const model_entry> model = it->second;
  const model_entry &m = *model;
  // The engine works from the block the network was loaded from.
  if (pstModel->stBase.u64PhyAddr != m.base_phys ||
      zelk_sim_mmz_engine_view(m.base_phys, m.base_size) == nullptr)
    return refuse(HI_ERR_SVP_NNIE_BAD_ADDR);
  if (ctrl.u32NetSegId >= m.net.segs.size()) return refuse(HI_ERR_SVP_NNIE_ILLEGAL_PARAM);
  const uint32_t seg_id = ctrl.u32NetSegId;
  const segment &seg = m.net.segs[seg_id];
  if (ctrl.u32SrcNum != seg.src.size() || ctrl.u32DstNum != seg.dst.size()) return refuse(HI_ERR_SVP_NNIE_ILLEGAL_PARAM);
  const uint32_t num = astSrc[0].u32Num;
  if (num == 0 || num > SVP_NNIE_MAX_BATCH_NUM) return refuse(HI_ERR_SVP_NNIE_ILLEGAL_PARAM);
  if (ctrl.stTmpBuf.u32Size < m.net.tmp_size || !mem_live(ctrl.stTmpBuf)) return refuse(HI_ERR_SVP_NNIE_BAD_ADDR);
  if (ctrl.stTmpBuf.u64PhyAddr % SVP_NNIE_ALIGN != 0) return refuse(HI_ERR_SVP_NNIE_ILLEGAL_PARAM);
  const HI_U64 tsk_phys = ctrl.stTskBuf.u64PhyAddr;  // packed record: copy first
  auto tb = e.tsk_bufs.find(tsk_phys);
  if (tb == e.tsk_bufs.end() || !mem_live(ctrl.stTskBuf)) return refuse(HI_ERR_SVP_NNIE_NOT_PERM);
  if (ctrl.stTskBuf.u32Size < task_size(seg, num) || tb->second < task_size(seg, num))
    return refuse(HI_ERR_SVP_NNIE_NOMEM);

  std::vector<SVP_BLOB_S> src(astSrc, astSrc + seg.src.size()), dst(astDst, astDst + seg.dst.size());
  uint8_t *view = nullptr;
  for (size_t i = 0; i < seg.src.size(); ++i) {
    const HI_S32 r = check_blob(src[i], seg.src[i], num, &view);
    if (r != HI_SUCCESS) return refuse(r);
  }
  for (size_t i = 0; i < seg.dst.size(); ++i) {
    const zelk_nnie::node &n = seg.dst[i];
    if (n.type != 0 && n.type != 4) return refuse(HI_ERR_SVP_NNIE_NOT_SUPPORT);
    const zelk_nnie::shape &sh = seg.shapes[n.tensor];
    if (sh.c != n.chn || sh.h != n.height || sh.w != n.width) return refuse(HI_ERR_SVP_NNIE_ILLEGAL_PARAM);
    const HI_S32 r = check_blob(dst[i], n, num, &view);
    if (r != HI_SUCCESS) return refuse(r);
  }
  // No two of the blobs, the temporary memory, the task memory and the model
  // may share a byte: the engine writes outputs, intermediate results and its
  // own state while it reads the rest.
  struct range {
    uint64_t phys, end;
  };
  std::vector<range> ranges;
  for (const SVP_BLOB_S &b : src) ranges.push_back(range{b.u64PhyAddr, b.u64PhyAddr + blob_bytes(b)});
  for (const SVP_BLOB_S &b : dst) ranges.push_back(range{b.u64PhyAddr, b.u64PhyAddr + blob_bytes(b)});
  const uint64_t tmp_phys = ctrl.stTmpBuf.u64PhyAddr;
  ranges.push_back(range{tmp_phys, tmp_phys + ctrl.stTmpBuf.u32Size});
  ranges.push_back(range{tsk_phys, tsk_phys + ctrl.stTskBuf.u32Size});
  ranges.push_back(range{m.base_phys, m.base_phys + m.base_size});
  for (size_t i = 0; i < ranges.size(); ++i)
    for (size_t j = i + 1; j < ranges.size(); ++j)
      if (ranges[i].phys < ranges[j].end && ranges[j].phys < ranges[i].end) return refuse(HI_ERR_SVP_NNIE_ILLEGAL_PARAM);
  // Temporary and task memory in use by an unfinished task of another thread
  // would be overwritten while that task runs.
  const uint64_t stream = zelk_sim_engine::this_stream();
  std::vector<busy_range> mine;
  mine.push_back(busy_range{tmp_phys, tmp_phys + ctrl.stTmpBuf.u32Size, stream});
  mine.push_back(busy_range{tsk_phys, tsk_phys + ctrl.stTskBuf.u32Size, stream});
  for (const auto &kv : e.busy)
    for (const busy_range &o : kv.second)
      for (const busy_range &r : mine)
        if (o.stream != stream && o.phys < r.end && r.phys < o.end) return refuse(HI_ERR_SVP_NNIE_NOT_PERM);

  SVP_NNIE_HANDLE h = e.next_handle;
  e.next_handle = e.next_handle == 0x7FFFFFFF ? 1 : e.next_handle + 1;
  bool doomed = false;  // lost to an injected system time-out: it never runs
  if (e.sys_timeouts != 0) {
    e.sys_timeouts--;
    doomed = true;
  }
  e.busy[h] = mine;
  g.enqueue(static_cast<uint32_t>(h), [model, seg_id, num, src, dst, ctrl]() -> int32_t {
    return run_inference(*model, seg_id, num, src, dst, ctrl.stTmpBuf, ctrl.stTskBuf);
  }, doomed);
  *phSvpNnieHandle = h;
  e.counters.forwards++;
  e.counters.images += num;
  e.counters.last_num = num;
  return HI_SUCCESS;
}

HI_S32 HI_MPI_SVP_NNIE_Query(SVP_NNIE_ID_E enNnieId, SVP_NNIE_HANDLE hSvpNnieHandle, HI_BOOL *pbFinish,
                             HI_BOOL bBlock) {
  task_engine::access g = core().lock();
  engine &e = *g;
  e.counters.queries++;
  if (pbFinish == nullptr) return HI_ERR_SVP_NNIE_NULL_PTR;
  if (enNnieId != SVP_NNIE_ID_0) return HI_ERR_SVP_NNIE_ILLEGAL_PARAM;
  const uint32_t id = static_cast<uint32_t>(hSvpNnieHandle);
  const zelk_sim_engine::task *t = g.find(id);
  if (hSvpNnieHandle <= 0 || t == nullptr) return HI_ERR_SVP_NNIE_ILLEGAL_PARAM;
  *pbFinish = HI_FALSE;
  // The task leaves the engine: dropped if it has not started, forgotten once it ended.
  auto forget = [&]() {
    g.cancel(id);
    if (g.find(id)->state == zelk_sim_engine::TASK_RUNNING) {
      g.wait(id);
    }
    g.forget(id);
    e.busy.erase(hSvpNnieHandle);
  };
  if (e.query_fault.fires()) {
    forget();
    return e.query_fault.code();
  }
  if (e.query_timeouts != 0) {
    e.query_timeouts--;
    e.counters.query_timeouts++;
    return HI_ERR_SVP_NNIE_QUERY_TIMEOUT;
  }
  if (t->doomed) {
    forget();
    e.counters.sys_timeouts++;
    return HI_ERR_SVP_NNIE_SYS_TIMEOUT;
  }
  if (e.sys_timeouts != 0) {
    // Armed after the task was submitted: it is lost if it has not started.
    e.sys_timeouts--;
    forget();
    e.counters.sys_timeouts++;
    return HI_ERR_SVP_NNIE_SYS_TIMEOUT;
  }
  if (g.deferred()) g.release_upto(id);
  if (bBlock != HI_TRUE && t->state != zelk_sim_engine::TASK_DONE) return HI_SUCCESS;
  g.wait(id);
  const int32_t result = g.find(id)->result;
  forget();
  if (result != 0) {
    e.counters.task_failures++;
    return result;
  }
  *pbFinish = HI_TRUE;
  return HI_SUCCESS;
}

void zelk_sim_nnie_reset(void) {
  task_engine::access g = core().lock();
  engine &e = *g;
  g.drop_queued();
  g.wait_idle();
  g.forget_all();
  e.busy.clear();
  g.set_deferred(false);
  const uint32_t models = e.counters.models_live, bufs = e.counters.tsk_bufs_live;
  e.counters = zelk_sim_nnie_counters{};
  e.counters.models_live = models;
  e.counters.tsk_bufs_live = bufs;
  e.load_fault.disarm();
  e.forward_fault.disarm();
  e.query_fault.disarm();
  e.sys_timeouts = e.query_timeouts = 0;
}

void zelk_sim_nnie_set_workers(uint32_t n) {
  uint32_t workers;
  {
    task_engine::access g = core().lock();
    g.set_workers(n);
    workers = g.workers();
  }
  // A task's convolutions split across as many threads as the engine has workers.
  zelk_nnie::qconv_set_workers(workers);
}

uint32_t zelk_sim_nnie_workers(void) {
  task_engine::access g = core().lock();
  return g.workers();
}

void zelk_sim_nnie_set_deferred(int on) {
  task_engine::access g = core().lock();
  g.set_deferred(on != 0);
}

void zelk_sim_nnie_set_reference(int on) { zelk_fastpath::force_reference(on != 0); }

int zelk_sim_nnie_reference(void) {
  (void)g_reference_from_env;  // applied at load
  return zelk_fastpath::reference_forced() ? 1 : 0;
}

void zelk_sim_nnie_fail_load(uint32_t nth, int32_t code) {
  task_engine::access g = core().lock();
  engine &e = *g;
  e.load_fault.arm(nth, code);
}

void zelk_sim_nnie_fail_forward(uint32_t nth, int32_t code) {
  task_engine::access g = core().lock();
  engine &e = *g;
  e.forward_fault.arm(nth, code);
}

void zelk_sim_nnie_fail_query(uint32_t nth, int32_t code) {
  task_engine::access g = core().lock();
  engine &e = *g;
  e.query_fault.arm(nth, code);
}

void zelk_sim_nnie_sys_timeout(uint32_t k) {
  task_engine::access g = core().lock();
  engine &e = *g;
  e.sys_timeouts = k;
}

void zelk_sim_nnie_query_timeout(uint32_t k) {
  task_engine::access g = core().lock();
  engine &e = *g;
  e.query_timeouts = k;
}

void zelk_sim_nnie_get_counters(zelk_sim_nnie_counters *out) {
  task_engine::access g = core().lock();
  engine &e = *g;
  if (out) *out = e.counters;
}

}  // extern "C"
