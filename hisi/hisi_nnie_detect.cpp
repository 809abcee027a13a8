// The network runner of the detection library: two model slots (0 face,
// 1 person), and one cached pool per nnie_param holding its blobs back to
// back (see hisi_nnie.h).
#include "hisi/hisi_nnie.h"

#include <string.h>

#include "hi_mpi_sys.h"
#include "hisi/hisi_nnie_internal.h"
#include "hisi/zelk_log.h"

namespace ZELK_NS {

using nnie_internal::element_size;
using nnie_internal::kModule;
using nnie_internal::round_up;
using nnie_internal::used_bytes;

// Zero addresses mark the three memory blocks as not allocated. svp_free returns 0 for such a
// record without calling the system, so stop may hand it a block that start never reached.
nnie_param::nnie_param() : forward_ctrl(), src_blob(), dst_blob(), abandoned(0) {
  memset(&task_buf, 0, sizeof(task_buf));
  memset(&tmp_buf, 0, sizeof(tmp_buf));
  memset(&blob_buf, 0, sizeof(blob_buf));
}

// Models and their file buffers are static: each nnie_param run on a slot shares them, while task
// memory, temporary memory and blobs belong to the nnie_param. A slot's buffer stays allocated as
// long as its model is loaded.
SVP_NNIE_MODEL_S hisi_nnie::m_stModel[hisi_nnie::MODEL_SLOTS];
mem_info hisi_nnie::m_stModelBuf[hisi_nnie::MODEL_SLOTS];

namespace {
bool slot_ok(int model_idx) { return model_idx >= 0 && model_idx < hisi_nnie::MODEL_SLOTS; }
}  // namespace

// Fills *mem only on success; after a failure (code 10) the record keeps what it held before.
// Memory taken with cached = true needs svp_flush whenever the CPU and the engine hand data to
// each other.
int hisi_nnie::svp_malloc(const char *name, mem_info *mem, uint32_t size, bool cached) {
  HI_U64 phys = 0;
  HI_VOID *virt = nullptr;
  const HI_S32 ret = cached ? HI_MPI_SYS_MmzAlloc_Cached(&phys, &virt, name, nullptr, size)
                            : HI_MPI_SYS_MmzAlloc(&phys, &virt, name, nullptr, size);
  if (ret != HI_SUCCESS) {
    ZELK_ERR(kModule, "svp_malloc", __LINE__, "Error,HI_MPI_SYS_MmzAlloc_Cached failed!\n");
    return 10;
  }
  mem->u64PhyAddr = phys;
  mem->u64VirAddr = static_cast<HI_U64>(reinterpret_cast<uintptr_t>(virt));
  mem->u32Size = size;
  return 0;
}

int hisi_nnie::svp_free(mem_info *mem) {
  // A zero in either address means nothing is held, which counts as success.
  if (mem->u64PhyAddr == 0 || mem->u64VirAddr == 0) return 0;
  const HI_S32 ret =
      HI_MPI_SYS_MmzFree(mem->u64PhyAddr, reinterpret_cast<HI_VOID *>(static_cast<uintptr_t>(mem->u64VirAddr)));
  if (ret != HI_SUCCESS) {
    ZELK_ERR(kModule, "svp_free", __LINE__, "Error,HI_MPI_SYS_MmzFree failed!\n");
    return 1;
  }
  // Clearing the record makes a second svp_free on it harmless. After a failed free it is left as
  // it was, so the addresses are not lost.
  memset(mem, 0, sizeof(*mem));
  return 0;
}

int hisi_nnie::svp_flush(const mem_info *mem) {
  const HI_S32 ret = HI_MPI_SYS_MmzFlushCache(
      mem->u64PhyAddr, reinterpret_cast<HI_VOID *>(static_cast<uintptr_t>(mem->u64VirAddr)), mem->u32Size);
  if (ret != HI_SUCCESS) {
    ZELK_ERR(kModule, "svp_flush", __LINE__, "Error, HI_MPI_SYS_MmzFlushCache failed!\n");
    return 1;
  }
  return 0;
}

int hisi_nnie::get_blob_size(SVP_BLOB_S *blobs, uint32_t count, uint32_t align, uint32_t sizes[]) {
  // Any align other than 16 is treated as 32. A row of 100 one-byte elements gets a stride of 112
  // with align 16 and of 128 otherwise. The stride is also stored in the blob, because used_bytes
  // multiplies by it on the next step.
  const uint32_t a = align == 16 ? 16u : 32u;
  for (uint32_t i = 0; i < count; ++i) {
    SVP_BLOB_S &b = blobs[i];
    b.u32Stride = round_up(b.u32Width * element_size(static_cast<uint32_t>(b.enType)), a);
    sizes[i] = static_cast<uint32_t>(used_bytes(b));
  }
  return 0;
}

// Allocates, reads, flushes and loads, in that order, and each failure after the allocation frees
// the buffer again. Returns 8 for a bad slot, 10 for no memory, 1 for a failed read or flush, and
// 21 when the engine refuses the network or its segment count is not 1.
int hisi_nnie::init(int model_idx, FILE *file, uint32_t length) {
  if (!slot_ok(model_idx)) {
    ZELK_ERR(kModule, "init", __LINE__, "Error,model index %d out of range!\n", model_idx);
    return 8;
  }
  mem_info &buf = m_stModelBuf[model_idx];
  buf.u32Size = length;
  if (svp_malloc("SAMPLE_NNIE_MODEL", &buf, length, true) != 0) {
    ZELK_ERR(kModule, "init", __LINE__, "Error(%#x),Malloc memory failed!\n", 10u);
    return 10;
  }
  void *virt = reinterpret_cast<void *>(static_cast<uintptr_t>(buf.u64VirAddr));
  // A short read is a failure too: length must not exceed what the file still holds from its
  // current position.
  if (file == nullptr || fread(virt, 1, length, file) != length) {
    ZELK_ERR(kModule, "init", __LINE__, "Error,read model file failed!\n");
    svp_free(&buf);
    return 1;
  }
  // The engine reads the network through memory: unflushed, it would load
  // whatever the block held before.
  if (svp_flush(&buf) != 0) {
    ZELK_TRACE(kModule, "init", __LINE__);
    svp_free(&buf);
    return 1;
  }
  SVP_NNIE_MODEL_S &model = m_stModel[model_idx];
  memset(&model, 0, sizeof(model));
  if (HI_MPI_SVP_NNIE_LoadModel(&buf, &model) != HI_SUCCESS) {
    ZELK_ERR(kModule, "init", __LINE__, "Error,HI_MPI_SVP_NNIE_LoadModel failed!\n");
    svp_free(&buf);
    return 21;
  }
  if (model.u32NetSegNum != 1) {
    // Only single-segment networks are run: refuse the others at once.
    ZELK_ERR(kModule, "init", __LINE__, "Error,the network has %u segments, only 1 is supported!\n",
             static_cast<unsigned>(model.u32NetSegNum));
    (void)HI_MPI_SVP_NNIE_UnloadModel(&model);
    // UnloadModel's result is ignored here, so the slot is cleared by hand; get_model then shows a
    // zeroed model instead of the refused one.
    memset(&model, 0, sizeof(model));
    svp_free(&buf);
    return 21;
  }
  return 0;
}

int hisi_nnie::destroy(int model_idx) {
  if (!slot_ok(model_idx)) {
    ZELK_TRACE(kModule, "destroy", __LINE__);
    return 8;
  }
  // The model is unloaded before its buffer is freed, as the loaded network lives in that memory.
  // If unloading fails, both the model record and the buffer are kept and 1 is returned.
  if (HI_MPI_SVP_NNIE_UnloadModel(&m_stModel[model_idx]) != HI_SUCCESS) {
    ZELK_TRACE(kModule, "destroy", __LINE__);
    return 1;
  }
  memset(&m_stModel[model_idx], 0, sizeof(m_stModel[model_idx]));
  svp_free(&m_stModelBuf[model_idx]);
  return 0;
}

// Null means a bad index, not an empty slot: a slot without a model yields a pointer to a zeroed
// record.
const SVP_NNIE_MODEL_S *hisi_nnie::get_model(int model_idx) {
  return slot_ok(model_idx) ? &m_stModel[model_idx] : nullptr;
}

// Besides the three sizes, this writes the stride of each blob, which start needs afterwards to
// place the blobs. It expects type, shape and u32Num to be filled in already and model_idx to be
// checked, both of which start does first.
int hisi_nnie::get_task_and_blob_buf_size(nnie_param *param, int model_idx, uint32_t *task_size, uint32_t *tmp_size,
                                          uint32_t *total) {
  const SVP_NNIE_MODEL_S &model = m_stModel[model_idx];
  const SVP_NNIE_SEG_S &seg = model.astSeg[0];
  HI_U32 sizes[SVP_NNIE_MAX_NET_SEG_NUM] = {0};
  const HI_S32 ret =
      HI_MPI_SVP_NNIE_GetTskBufSize(param->src_blob[0].u32Num, 0, &model, sizes, model.u32NetSegNum);
  if (ret != HI_SUCCESS) {
    ZELK_ERR(kModule, "get_task_and_blob_buf_size", __LINE__, "Error,HI_MPI_SVP_NNIE_GetTskBufSize failed!\n");
    return 21;
  }
  *task_size = sizes[0];
  *tmp_size = model.u32TmpBufSize;
  // The pool holds the blobs only: the task and temporary memory are blocks
  // of their own (uncached, as the engine writes them). (D-112)
  uint64_t sum = 0;
  // The first pass takes the inputs, the second the outputs. The stride has to be set before
  // used_bytes reads it: 2 images of 3 channels, 300 rows and a stride of 304 add 2 x 3 x 300 x
  // 304 = 547200 bytes.
  for (int dir = 0; dir < 2; ++dir) {
    SVP_BLOB_S *blobs = dir == 0 ? param->src_blob : param->dst_blob;
    const uint32_t n = dir == 0 ? seg.u16SrcNum : seg.u16DstNum;
    for (uint32_t i = 0; i < n && i < NNIE_MAX_BLOBS; ++i) {
      blobs[i].u32Stride = blob_stride(static_cast<uint32_t>(blobs[i].enType), blobs[i].u32Width);
      sum += used_bytes(blobs[i]);
    }
  }
  // The sum is kept in 64 bits because the allocator takes a 32-bit size: a larger total would
  // wrap in the cast below and give a pool smaller than its blobs.
  if (sum > 0xFFFFFFFFull) {  // D-103
    ZELK_ERR(kModule, "get_task_and_blob_buf_size", __LINE__, "Error,blob memory too large!\n");
    return 10;
  }
  *total = static_cast<uint32_t>(sum);
  return 0;
}

// Prepares a param for forward: copies the blob shapes from the loaded model, has them sized,
// allocates the three blocks, places the blobs and fills the control record. init must have loaded
// the slot before. The pool is sized for batch images per blob.
int hisi_nnie::start(nnie_param *param, int model_idx, SVP_NNIE_ID_E nnie_id, uint32_t batch) {
  if (!slot_ok(model_idx)) {
    ZELK_TRACE(kModule, "start", __LINE__);
    return 8;
  }
  const SVP_NNIE_SEG_S &seg = m_stModel[model_idx].astSeg[0];
  // The same cap as in get_task_and_blob_buf_size, so the blobs placed below are exactly those
  // counted in the pool's size.
  const uint32_t src_num = seg.u16SrcNum < NNIE_MAX_BLOBS ? seg.u16SrcNum : NNIE_MAX_BLOBS;
  const uint32_t dst_num = seg.u16DstNum < NNIE_MAX_BLOBS ? seg.u16DstNum : NNIE_MAX_BLOBS;
  for (int dir = 0; dir < 2; ++dir) {
    const SVP_NNIE_NODE_S *nodes = dir == 0 ? seg.astSrcNode : seg.astDstNode;
    SVP_BLOB_S *blobs = dir == 0 ? param->src_blob : param->dst_blob;
    for (uint32_t i = 0; i < (dir == 0 ? src_num : dst_num); ++i) {
      blobs[i].enType = nodes[i].enType;
      blobs[i].u32Width = nodes[i].u32Width;
      blobs[i].u32Height = nodes[i].u32Height;
      blobs[i].u32Chn = nodes[i].u32Chn;
      blobs[i].u32Num = batch;
    }
  }
  uint32_t task_size = 0, tmp_size = 0, total = 0;
  int ret = get_task_and_blob_buf_size(param, model_idx, &task_size, &tmp_size, &total);
  if (ret != 0) {
    ZELK_ERR(kModule, "start", __LINE__, "Error,get_task_and_blob_buf_size failed!\n");
    return ret;
  }
  // The pool is cached, as the CPU fills the inputs and reads the outputs; this is why forward
  // flushes on both sides of the run.
  if (svp_malloc(nullptr, &param->blob_buf, total, true) != 0) {
    ZELK_ERR(kModule, "start", __LINE__, "Error, Malloc memory failed!\n");
    return 10;
  }
  if (svp_malloc(nullptr, &param->task_buf, task_size, false) != 0) {
    ZELK_ERR(kModule, "start", __LINE__, "Error, Malloc memory failed!\n");
    return 10;
  }
  (void)HI_MPI_SVP_NNIE_AddTskBuf(&param->task_buf);
  if (svp_malloc(nullptr, &param->tmp_buf, tmp_size, false) != 0) {
    ZELK_ERR(kModule, "start", __LINE__, "Error, Malloc memory failed!\n");
    return 10;
  }
  // Inputs, then outputs, back to back from the start of the pool.
  uint64_t phys = param->blob_buf.u64PhyAddr, virt = param->blob_buf.u64VirAddr;
  // Physical and CPU address advance by the same step, so both name the same byte. If the first
  // input takes 547200 bytes, the next blob starts at offset 547200. forward relies on this
  // packing to flush a whole direction as one range.
  for (int dir = 0; dir < 2; ++dir) {
    SVP_BLOB_S *blobs = dir == 0 ? param->src_blob : param->dst_blob;
    for (uint32_t i = 0; i < (dir == 0 ? src_num : dst_num); ++i) {
      blobs[i].u64PhyAddr = phys;
      blobs[i].u64VirAddr = virt;
      phys += used_bytes(blobs[i]);
      virt += used_bytes(blobs[i]);
    }
  }
  // The control record holds copies of the temporary and task memory records, so it is filled
  // after both allocations. A later change to param->tmp_buf or param->task_buf would not reach
  // it.
  SVP_NNIE_FORWARD_CTRL_S &ctrl = param->forward_ctrl;
  ctrl.u32SrcNum = src_num;
  ctrl.u32DstNum = dst_num;
  ctrl.u32NetSegId = 0;
  ctrl.enNnieId = nnie_id;
  ctrl.stTmpBuf = param->tmp_buf;
  ctrl.stTskBuf = param->task_buf;
  return 0;
}

// The task buffer is deregistered before it is freed, while its record still holds the addresses:
// svp_free clears them. Afterwards the control record and blobs are zero, and start can fill the
// param again.
int hisi_nnie::stop(nnie_param *param) {
  release_abandoned(param);
  (void)HI_MPI_SVP_NNIE_RemoveTskBuf(&param->task_buf);
  svp_free(&param->task_buf);
  svp_free(&param->tmp_buf);
  svp_free(&param->blob_buf);
  memset(&param->forward_ctrl, 0, sizeof(param->forward_ctrl));
  memset(param->src_blob, 0, sizeof(param->src_blob));
  memset(param->dst_blob, 0, sizeof(param->dst_blob));
  return 0;
}

// Settles any abandoned run, flushes the inputs, runs the network and flushes the outputs. The
// param must have been started on the same slot, since its blob shapes and buffers come from that
// model.
int hisi_nnie::forward(nnie_param *param, int model_idx, bool instant) {
  if (!slot_ok(model_idx)) {
    ZELK_TRACE(kModule, "forward", __LINE__);
    return 8;
  }
  const SVP_NNIE_FORWARD_CTRL_S &ctrl = param->forward_ctrl;
  // This comes before the input flush: a non-zero result ends the call with that code, and nothing
  // new is handed to the engine.
  const int settled = settle_abandoned(param, "forward");
  if (settled != 0) {
    ZELK_TRACE(kModule, "forward", __LINE__);
    return settled;
  }
  // One range per direction: the blobs of each direction are contiguous. A
  // failed flush fails the inference: the engine would read the previous
  // input, or the CPU the previous output. (D-113)
  mem_info in = {param->src_blob[0].u64PhyAddr, param->src_blob[0].u64VirAddr, 0, 0};
  uint64_t n = 0;
  for (uint32_t i = 0; i < ctrl.u32SrcNum && i < NNIE_MAX_BLOBS; ++i) n += used_bytes(param->src_blob[i]);
  in.u32Size = static_cast<uint32_t>(n);
  if (svp_flush(&in) != 0) {
    ZELK_TRACE(kModule, "forward", __LINE__);
    return 1;
  }
  // The outputs are flushed only after a successful run; otherwise its code goes straight to the
  // caller and the output blobs hold no result of this call.
  const int ret = run_inference(param, &m_stModel[model_idx], instant);
  if (ret != 0) return ret;
  mem_info out = {param->dst_blob[0].u64PhyAddr, param->dst_blob[0].u64VirAddr, 0, 0};
  n = 0;
  for (uint32_t i = 0; i < ctrl.u32DstNum && i < NNIE_MAX_BLOBS; ++i) n += used_bytes(param->dst_blob[i]);
  out.u32Size = static_cast<uint32_t>(n);
  if (svp_flush(&out) != 0) {
    ZELK_TRACE(kModule, "forward", __LINE__);
    return 1;
  }
  return 0;
}

// The count comes from the model and the array from the param, so model_idx must be the slot the
// param was started with. The array stays owned by the param, and its addresses are zero again
// after stop.
SVP_SRC_BLOB_S *hisi_nnie::get_src_blob(nnie_param *param, int model_idx, uint32_t *count) {
  if (!slot_ok(model_idx)) {
    *count = 0;
    return nullptr;
  }
  *count = m_stModel[model_idx].astSeg[0].u16SrcNum;
  return param->src_blob;
}

SVP_DST_BLOB_S *hisi_nnie::get_dst_blob(nnie_param *param, int model_idx, uint32_t *count) {
  if (!slot_ok(model_idx)) {
    *count = 0;
    return nullptr;
  }
  *count = m_stModel[model_idx].astSeg[0].u16DstNum;
  return param->dst_blob;
}

}  // namespace ZELK_NS
